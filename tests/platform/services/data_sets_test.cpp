#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "host/data_sets.h"
#include "host/missing.h"
#include "host/open_data_sets.h"
#include "platform/services/data_sets.h"
#include "platform/messages.h"
#include "tests/support/host_fixture.h"

class data_sets : public host_test {
 protected:
  void TearDown() override {
    ds.reset();
    host_test::TearDown();
  }
  status_t read(const std::string& text) { return platform::data_set::read(host(), text, ds); }
  double number(const char* name) {
    std::int32_t n;
    variable_information info{};
    EXPECT_EQ(host::xvfind(&ds->record(), name, static_cast<std::int32_t>(std::strlen(name)), &n, &info), 0u);
    double v;
    std::memcpy(&v, ds->record().observation + info.offset, 8);
    return v;
  }
  std::string text(const char* name) {
    std::int32_t n;
    variable_information info{};
    EXPECT_EQ(host::xvfind(&ds->record(), name, static_cast<std::int32_t>(std::strlen(name)), &n, &info), 0u);
    return std::string(reinterpret_cast<const char*>(ds->record().observation + info.offset),
                       static_cast<std::size_t>(info.length));
  }
  std::unique_ptr<platform::data_set> ds;
};

TEST_F(data_sets, type_inference_and_descriptions) {
  struct {
    const char* csv;
    std::int32_t type, length;
  } cases[] = {
      {"X\n1\n2.5\n", VARIABLE_NUMERIC, 8},
      {"X\n1\n.\n.A\n._\n\n", VARIABLE_NUMERIC, 8},     // missing values and an empty row-less tail
      {"X\n1\n\n2\n", VARIABLE_NUMERIC, 8},              // the blank line is no observation
      {"X,Y\n1,\n", VARIABLE_NUMERIC, 8},                // empty field: missing
      {"X\n1\nabc\n", VARIABLE_CHARACTER, 3},
      {"X\n.AB\n", VARIABLE_CHARACTER, 3},
      {"X:$12\n1\n", VARIABLE_CHARACTER, 12},
      {"X:$\n1\n22\n", VARIABLE_CHARACTER, 2},
      {"X:8\n3\n", VARIABLE_NUMERIC, 8},
      {"X::DATE9.\n15MAR2012\n", VARIABLE_NUMERIC, 8},
      {"X::$5.\n123\n", VARIABLE_CHARACTER, 3},
      {"X\n\"a,b\"\n", VARIABLE_CHARACTER, 3},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(read(c.csv), 0u) << c.csv;
    EXPECT_EQ(ds->variables()[0].type, c.type) << c.csv;
    EXPECT_EQ(ds->variables()[0].length, c.length) << c.csv;
    ds.reset();
  }
}

TEST_F(data_sets, observation_buffer_and_xvfind) {
  ASSERT_EQ(read("name:$6,age,born::DATE9.,note\r\nAnn,12,15MAR2012,\"say \"\"hi\"\"\"\r\nBo,.B,.,x\r\n"), 0u);
  EXPECT_EQ(ds->observations(), 2);
  open_data_set& rec = ds->record();
  ASSERT_EQ(rec.variable_count, 4);
  // Numerics first, then character variables in column order.
  EXPECT_EQ(rec.variables[1].offset, 0);
  EXPECT_EQ(rec.variables[2].offset, 8);
  EXPECT_EQ(rec.variables[0].offset, 16);
  EXPECT_EQ(rec.variables[3].offset, 22);
  EXPECT_EQ(rec.observation_length, 16 + 6 + 8);

  std::int32_t n = 0;
  variable_information info{};
  ASSERT_EQ(host::xvfind(&rec, "AGE", 3, &n, &info), 0u);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(info.offset, 0);
  EXPECT_EQ(info.length, 8);
  EXPECT_EQ(info.type, 1);
  EXPECT_EQ(host::xvfind(&rec, "NOTE  ", 6, &n, &info), 0u);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(host::xvfind(&rec, "HEIGHT", 6, &n, &info), DS_UNKNOWN_VARIABLE);
  EXPECT_EQ(host::xvfind(&rec, nullptr, 3, &n, &info), DS_UNKNOWN_VARIABLE);
  open_data_set stranger{};
  EXPECT_EQ(host::xvfind(&stranger, "AGE", 3, &n, &info), ST_NOT_FOUND);

  ASSERT_EQ(ds->read_observation(0), 0u);
  EXPECT_EQ(number("age"), 12);
  EXPECT_EQ(number("born"), 19067);
  EXPECT_EQ(text("name"), "Ann   ");
  EXPECT_EQ(text("note"), "say \"hi\"");
  EXPECT_EQ(ds->shown(2), "15MAR2012");
  ASSERT_EQ(ds->read_observation(1), 0u);
  EXPECT_EQ(missing::letter(number("age")), 'B');
  EXPECT_EQ(missing::code(number("born")), 2);
  EXPECT_EQ(text("note"), "x       ");
  EXPECT_EQ(ds->read_observation(2), DS_NO_OBSERVATION);
  EXPECT_EQ(ds->read_observation(-1), DS_NO_OBSERVATION);
}

// Each failure gets a status and a report that says what is wrong and on
// which line (a quoted field may span lines: its row counts from where it
// starts).
TEST_F(data_sets, corrupt_input_gets_a_status_and_a_report_with_its_line) {
  std::string long_field(40000, 'x');
  struct {
    std::string csv;
    status_t status;
    std::string report;
  } cases[] = {
      {"", DS_BAD_HEADER, "Line 1: the header"},
      {"A,B\n1,2\n3\n", DS_RAGGED_ROW, "Line 3 has 1 fields, but the header names 2 variables."},
      {"A,B\n1,2,3\n", DS_RAGGED_ROW, "Line 2 has 3 fields"},
      {"A,B\n\"x\ny\",2\n3\n", DS_RAGGED_ROW, "Line 4 has 1 fields"},
      {"A\n1\n\"abc\n", DS_UNTERMINATED_QUOTE, "Line 3: a quoted field is not closed."},
      {"A\n\"ab\"c\n", DS_BAD_VALUE, "Line 2:"},
      {"A\n" + long_field + "\n", DS_FIELD_TOO_LONG, "Line 2: the field of field 1 is too long."},
      {"A\n\"" + long_field + "\"\n", DS_FIELD_TOO_LONG, "Line 2:"},
      {"A:$2\nab\nabc\n", DS_FIELD_TOO_LONG, "Line 3: the field of variable A is too long."},
      {"A,B:8\n1,2\n3,\"x\ny\"\n4,abc\n", DS_BAD_VALUE, "Line 3: the value of the numeric variable B is not a number: x"},
      {"A:4\n1\n", DS_BAD_HEADER, "Line 1: the header names no variable, or names one twice, or describes one badly: A:4"},
      {"A:$0\n1\n", DS_BAD_HEADER, "A:$0"},
      {"A:$99999999999\n1\n", DS_BAD_HEADER, "Line 1:"},
      {"A::NOTAFORMAT\n1\n", DS_BAD_HEADER, "A::NOTAFORMAT"},
      {"A,a\n1,2\n", DS_BAD_HEADER, "describes one badly: a"},
      {"1A\n1\n", DS_BAD_HEADER, "Line 1:"},
      {",B\n1,2\n", DS_BAD_HEADER, "Line 1:"},
      {"A:8:DATE9.\n1JAN2012\n31FEB2012\n", DS_BAD_VALUE, "Line 3: the value of the numeric variable A is not a number: 31FEB2012"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.csv), c.status) << c.csv.substr(0, 40);
    EXPECT_EQ(ds, nullptr);
    std::string report = platform::prepared_status_text(host(), c.status);
    EXPECT_NE(report.find(c.report), std::string::npos) << c.csv.substr(0, 40) << "\n" << report;
    ds.reset();
  }
  EXPECT_EQ(platform::data_set::open(host(), "/nonexistent/x.csv", ds), DS_CANNOT_OPEN);
  EXPECT_NE(platform::status_text(host(), DS_CANNOT_OPEN, {}).find("could not be opened"), std::string::npos);
}

TEST_F(data_sets, example_class_reads) {
  ASSERT_EQ(platform::data_set::open(host(), KIV_EXAMPLES_DIR "/class.csv", ds), 0u);
  EXPECT_EQ(ds->observations(), 12);
  EXPECT_EQ(ds->variables()[1].type, VARIABLE_CHARACTER);
  EXPECT_EQ(ds->variables()[4].type, VARIABLE_NUMERIC);
  ASSERT_EQ(ds->read_observation(7), 0u);
  EXPECT_EQ(missing::letter(number("BIRTH")), 'A');
}

// Data sets opened from a file: held in memory or streamed a block at a
// time, they read the same observations in any order, from any thread.
class data_set_files : public data_sets {
 protected:
  void SetUp() override {
    data_sets::SetUp();
    char pattern[] = "/tmp/kiv-data-sets-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override {
    data_sets::TearDown();
    std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& text) {
    const std::string path = dir_ + "/d" + std::to_string(files_++) + ".csv";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Every observation of a data set, read one by one in the order given.
  static std::vector<std::string> rows_of(platform::data_set& d, const std::vector<std::int32_t>& order) {
    std::vector<std::string> out;
    for (std::int32_t o : order) {
      EXPECT_EQ(d.read_observation(o), 0u) << "observation " << o;
      out.emplace_back(reinterpret_cast<const char*>(d.record().observation), d.observation_length());
    }
    return out;
  }
  std::string dir_;
  int files_ = 0;
};

// Rows that cross the reader's blocks and its marks: quoted fields with
// commas, doubled quotes and line ends, CR LF and CR endings, blank lines,
// fields long enough to straddle a 64 KiB block.
std::string awkward_csv(int rows) {
  std::string t = "ID,NAME,NOTE:$,X::DATE9.\r\n";
  for (int i = 0; i < rows; ++i) {
    t += std::to_string(i) + ",";
    t += i % 7 == 0 ? "\"n,\"\"" + std::to_string(i) + "\"\"\nz\"" : "n" + std::to_string(i);
    t += ",";
    t += i % 1000 == 3 ? std::string(5000 + i % 300, 'a' + i % 26) : std::string(i % 13, 'q');
    t += i % 5 == 0 ? ",." : ",1JAN2012";
    t += i % 11 == 0 ? "\r\n\n" : i % 3 == 0 ? "\r" : "\n";
  }
  return t;
}

TEST_F(data_set_files, streamed_and_held_read_the_same_observations_in_any_order) {
  constexpr int rows = 5000;
  const std::string path = write(awkward_csv(rows));
  std::unique_ptr<platform::data_set> held, streamed;
  ASSERT_EQ(platform::data_set::open(host(), path, held, platform::data_set_rows::held), 0u);
  ASSERT_EQ(platform::data_set::open(host(), path, streamed, platform::data_set_rows::streamed), 0u);
  ASSERT_EQ(streamed->observations(), rows);
  ASSERT_EQ(streamed->observation_length(), held->observation_length());
  for (std::size_t i = 0; i < held->variables().size(); ++i) {
    EXPECT_EQ(streamed->variables()[i].type, held->variables()[i].type);
    EXPECT_EQ(streamed->variables()[i].length, held->variables()[i].length);
  }
  std::vector<std::int32_t> in_order(rows), backwards, scattered;
  for (int i = 0; i < rows; ++i) in_order[i] = i;
  backwards.assign(in_order.rbegin(), in_order.rend());
  for (int i = 0; i < rows; ++i) scattered.push_back(static_cast<std::int32_t>((i * 2654435761u) % rows));
  // Sparse forward reads (as a print of the true rows makes) and repeats.
  std::vector<std::int32_t> sparse = {0, 0, 1, 255, 256, 257, 700, 4095, 4096, 4999, 4999, 3, 2};
  const auto expected = rows_of(*held, in_order);
  EXPECT_EQ(rows_of(*streamed, in_order), expected);
  const auto back = rows_of(*streamed, backwards);
  EXPECT_EQ(std::vector<std::string>(back.rbegin(), back.rend()), expected);
  const auto mixed = rows_of(*streamed, scattered);
  for (int i = 0; i < rows; ++i) ASSERT_EQ(mixed[i], expected[scattered[i]]) << "observation " << scattered[i];
  const auto few = rows_of(*streamed, sparse);
  for (std::size_t i = 0; i < sparse.size(); ++i) EXPECT_EQ(few[i], expected[sparse[i]]) << sparse[i];
  EXPECT_EQ(streamed->read_observation(rows), DS_NO_OBSERVATION);
  // The observation of row 7 as written: a quoted name with a comma, a
  // doubled quote and a line end.
  ASSERT_EQ(streamed->read_observation(7), 0u);
  EXPECT_EQ(streamed->shown(1).substr(0, 7), "n,\"7\"\nz");
}

TEST_F(data_set_files, threads_each_decode_their_own_blocks) {
  constexpr int rows = 20000;
  const std::string path = write(awkward_csv(rows));
  std::unique_ptr<platform::data_set> held, streamed;
  ASSERT_EQ(platform::data_set::open(host(), path, held), 0u);
  ASSERT_EQ(platform::data_set::open(host(), path, streamed, platform::data_set_rows::streamed), 0u);
  const std::size_t width = held->observation_length();
  std::vector<std::uint8_t> all(width * rows);
  ASSERT_EQ(held->read_observations(0, rows, all.data()), 0u);
  constexpr int threads = 4, block = 1000;  // not a multiple of the marks
  std::vector<int> wrong(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      std::vector<std::uint8_t> mine(width * block);
      for (int from = t * block; from < rows; from += threads * block) {
        const int n = std::min(block, rows - from);
        if (streamed->read_observations(from, n, mine.data()) != 0 ||
            std::memcmp(mine.data(), all.data() + from * width, n * width) != 0)
          ++wrong[t];
      }
    });
  for (auto& w : workers) w.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  std::vector<std::uint8_t> one(width);
  EXPECT_EQ(streamed->read_observations(rows - 1, 2, one.data()), DS_NO_OBSERVATION);
  EXPECT_EQ(streamed->read_observations(-1, 1, one.data()), DS_NO_OBSERVATION);
  EXPECT_EQ(streamed->read_observations(rows, 0, one.data()), 0u);
}

// A file is checked whole before the open answers, however it is kept:
// each failure is found past the reader's first blocks and marks with the
// line it is on, and the order of the reports is that of a text read.
TEST_F(data_set_files, failures_deep_in_a_file_are_found_at_open_with_their_lines) {
  std::string body;
  for (int i = 0; i < 30000; ++i) body += std::to_string(i) + ",x" + std::to_string(i % 10) + "\n";  // lines 2..30001
  struct {
    std::string header, tail;
    status_t status;
    std::string report;
  } cases[] = {
      {"A,B\n", "1,2,3\n", DS_RAGGED_ROW, "Line 30002 has 3 fields"},
      {"A,B\n", "\"abc\n", DS_UNTERMINATED_QUOTE, "Line 30002: a quoted field is not closed."},
      {"A,B\n", "\"ab\"c,d\n", DS_BAD_VALUE, "Line 30002:"},
      {"A,B\n", "7," + std::string(40000, 'y') + "\n", DS_FIELD_TOO_LONG, "Line 30002: the field of field 2 is too long."},
      {"A:8,B\n", "abc,d\n", DS_BAD_VALUE, "Line 30002: the value of the numeric variable A is not a number: abc"},
      {"A,B:$2\n", "1,abc\n", DS_FIELD_TOO_LONG, "Line 30002: the field of variable B is too long."},
      // A bad value before a ragged row: the ragged row is reported.
      {"A:8,B\n", "abc,d\n1\n", DS_RAGGED_ROW, "Line 30003 has 1 fields"},
      // A bad header before a quote never closed: the quote is reported.
      {"A,A\n", "\"x,y\n", DS_UNTERMINATED_QUOTE, "Line 30002:"},
  };
  for (const auto& c : cases) {
    for (auto rows : {platform::data_set_rows::held, platform::data_set_rows::streamed}) {
      const std::string path = write(c.header + body + c.tail);
      EXPECT_EQ(platform::data_set::open(host(), path, ds, rows), c.status) << c.tail.substr(0, 20);
      EXPECT_EQ(ds, nullptr);
      std::string report = platform::prepared_status_text(host(), c.status);
      EXPECT_NE(report.find(c.report), std::string::npos) << c.tail.substr(0, 20) << "\n" << report;
      ds.reset();
    }
  }
}

TEST_F(data_set_files, a_file_changed_after_the_open_gives_a_status_not_stale_rows) {
  const std::string path = write(awkward_csv(3000));
  ASSERT_EQ(platform::data_set::open(host(), path, ds, platform::data_set_rows::streamed), 0u);
  ASSERT_EQ(ds->read_observation(0), 0u);
  // Cut short, then rewritten with other fields: reads past the cut or of
  // rows no longer shaped as scanned answer a status.
  ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
  EXPECT_NE(ds->read_observation(2900), 0u);
  std::vector<std::uint8_t> block(ds->observation_length() * 100);
  EXPECT_NE(ds->read_observations(2800, 100, block.data()), 0u);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(200000, ',') << "\n";
  EXPECT_NE(ds->read_observation(1000), 0u);
}

// Numeric fields read as the F informat reads them (to the nearest
// double), whichever way the reader takes: plain decimals, exponents,
// signs and long digit strings alike.
TEST_F(data_sets, numeric_fields_read_to_the_nearest_double) {
  const char* fields[] = {"0.1", "2.675", "-0", "1.", ".5", "-.5", "007", "9007199254740993",
                          "123456789012345678901234567890", "0.30000000000000004", "1e5", "+3", "-2.5E-3",
                          " 42 ", "1.7976931348623157"};
  std::string csv = "X\n";
  for (const char* f : fields) csv += std::string(f) + "\n";
  ASSERT_EQ(read(csv), 0u);
  ASSERT_EQ(ds->variables()[0].type, VARIABLE_NUMERIC);
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(std::size(fields)); ++i) {
    ASSERT_EQ(ds->read_observation(i), 0u);
    const double want = std::strtod(fields[i], nullptr);
    const double got = number("X");
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << fields[i] << ": " << got << " vs " << want;
  }
}
