#include <gtest/gtest.h>

#include <cstring>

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
