// kivhost recs as a person runs it: the real program with the real modules,
// a member made from the shipped data set, read back whole, by number and
// id, and through WHERE clauses (to the same rows as kivhost where eval);
// damaged members give a status and a message, never a crash.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct result {
  int code = -1;  // exit status; 128 + signal when killed
  std::string out, err;
};

class kivhost_recs_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kivhost-recs-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    member_ = dir_ + "/class.kivstore";
    csv_ = std::string(KIV_EXAMPLES_DIR) + "/class.csv";
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  result run(const std::string& args) {
    std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
    std::string command = std::string(KIVHOST) + " " + args + " >'" + out + "' 2>'" + err + "'";
    int status = std::system(command.c_str());
    result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << args << "\n" << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << args << "\n" << r.err;
    return r;
  }
  result recs(const std::string& args, const std::string& file = "") {
    return run("recs '" + (file.empty() ? member_ : file) + "' " + args);
  }
  void patch(std::size_t offset, const std::string& bytes, const std::string& file) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string dir_, member_, csv_;
};

TEST_F(kivhost_recs_test, a_member_made_from_the_data_set_reads_back_as_where_eval_shows_it) {
  result made = recs("create --from '" + csv_ + "'");
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_NE(made.out.find("12 records of 41 bytes"), std::string::npos) << made.out;
  const char* clauses[] = {"1", "age > 13 and sex = 'F'", "weight = .", "name like 'J%' or height < 55",
                           "birth >= '01JAN2000'd"};
  for (const char* clause : clauses) {
    result expected = run(std::string("where eval \"") + clause + "\" '" + csv_ + "'");
    ASSERT_EQ(expected.code, 0) << clause << expected.err;
    result got = recs(std::string("read --where \"") + clause + "\"");
    EXPECT_EQ(got.code, 0) << clause << got.err;
    EXPECT_EQ(got.out, expected.out) << clause;
  }
  result all = recs("read");
  EXPECT_EQ(all.out, run("where eval \"1\" '" + csv_ + "'").out);
}

// A member on bitmap pages reads as the packed one does: every row, by
// number, threaded, after a delete; info names the page kind.
TEST_F(kivhost_recs_test, a_bitmap_page_member_reads_as_the_packed_one) {
  const std::string packed = dir_ + "/packed.kivstore";
  ASSERT_EQ(recs("create --from '" + csv_ + "'", packed).code, 0);
  result made = recs("create --from '" + csv_ + "' --bitmap-pages");
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_NE(made.out.find("12 records of 41 bytes"), std::string::npos) << made.out;
  result info = recs("info");
  EXPECT_EQ(info.code, 0) << info.err;
  EXPECT_NE(info.out.find("bitmap pages, alignment byte"), std::string::npos) << info.out;
  EXPECT_NE(recs("info", packed).out.find("packed pages"), std::string::npos);
  for (const char* args : {"read", "read --where \"age > 13\"", "read --from 5 --count 4", "read --threads 3"}) {
    result got = recs(args), expected = recs(args, packed);
    EXPECT_EQ(got.code, 0) << args << got.err;
    EXPECT_EQ(got.out, expected.out) << args;
  }
  // Record 7 lies past the page's directory of four slots.
  result seventh = recs("get '#7'");
  EXPECT_NE(seventh.out.find("record 7 at 2:11"), std::string::npos) << seventh.out;
  EXPECT_EQ(seventh.out.substr(0, seventh.out.find("record 7")),
            recs("get '#7'", packed).out.substr(0, seventh.out.find("record 7")));
  ASSERT_EQ(recs("delete '#3'").code, 0);
  ASSERT_EQ(recs("delete '#3'", packed).code, 0);
  EXPECT_EQ(recs("read").out, recs("read", packed).out);
  EXPECT_EQ(recs("read --threads 2").out, recs("read", packed).out);
  EXPECT_NE(recs("info").out.find("deleted records 1"), std::string::npos);
  EXPECT_EQ(recs("create --from '" + csv_ + "' --bitmap").code, 2);
}

TEST_F(kivhost_recs_test, records_are_read_by_number_id_and_range) {
  ASSERT_EQ(recs("create --from '" + csv_ + "'").code, 0);
  const std::string header = "NAME,SEX,AGE,HEIGHT,WEIGHT,BIRTH\n";
  const struct {
    std::string args;
    int code;
    std::string out;  // after the header row, when the command succeeds
  } cases[] = {
      {"get '#3'", 0, "Barbara,F,13,65.3,98,.\nrecord 3 at 2:3\n"},
      {"get 2:12", 0, "Judy,F,14,64.3,90,11DEC1997\nrecord 12 at 2:12\n"},
      {"read --from 11", 0, "Joyce,F,11,51.3,50.5,29FEB2000\nJudy,F,14,64.3,90,11DEC1997\n"},
      {"read --from 2 --count 1", 0, "Alice,F,13,56.5,84,02JUL1999\n"},
      {"read --from 13", 0, ""},
      {"get '#0'", 1, ""},
      {"get '#13'", 1, ""},
      {"get 2:0", 1, ""},
      {"get 2:13", 1, ""},
      {"get 7:1", 1, ""},
      {"get 1:1", 1, ""},
      {"get x", 2, ""},
  };
  for (const auto& c : cases) {
    result r = recs(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.err;
    if (c.code == 0) {
      EXPECT_EQ(r.out, header + c.out) << c.args;
    } else if (c.code == 1) {
      EXPECT_NE(r.err.find("status 0x"), std::string::npos) << c.args << "\n" << r.err;
    }
  }
  result info = recs("info");
  EXPECT_EQ(info.code, 0);
  EXPECT_NE(info.out.find("records 12\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("deleted records 0\n"), std::string::npos) << info.out;
}

TEST_F(kivhost_recs_test, damaged_and_foreign_files_get_a_status_and_a_message) {
  ASSERT_EQ(recs("create --from '" + csv_ + "'").code, 0);
  const std::string bitmap_member = dir_ + "/bitmap.kivstore";
  ASSERT_EQ(recs("create --from '" + csv_ + "' --bitmap-pages", bitmap_member).code, 0);
  const std::string original = slurp(member_), bitmap_original = slurp(bitmap_member);
  const struct {
    const char* what;
    bool bitmap_pages;
    std::size_t offset;
    std::string bytes;
    const char* args;
    const char* status;
  } cases[] = {
      {"not a member", false, 8, "XXXX", "info", "0x8001F860"},
      {"record length", false, 16, std::string("\x07\x00\x00\x00", 4), "read", "0x8001F861"},
      {"last page past the file", false, 40, "\x09", "info", "0x8001F861"},
      {"data page flags", false, 4096 + 17, "\x05", "read", "0x8001F853"},
      {"data page slot count", false, 4096 + 18, "\xff\xff", "get '#5'", "0x8001F853"},
      // Bitmap pages: the alignment byte, the entry that points at the
      // records, the directory and the positions must fit the page.
      {"alignment byte 0", true, 38, std::string("\x00", 1), "info", "0x8001F861"},
      {"records pointed past the page", true, 4096 + 60, "\xff\xff", "read", "0x8001F853"},
      {"directory entries", true, 4096 + 20, "\x09", "read --threads 2", "0x803FC003"},
      {"more positions than fit", true, 4096 + 18, "\xff", "get '#5'", "0x8001F853"},
      {"bitmap flags on a packed member", false, 4096 + 17, "\x02", "read", "0x8001F853"},
      // A data page flagged as holding no records, in a member that lists
      // no header pages, is damage: no read passes over its records.
      {"data page typed as a header page", false, 4096 + 17, "\x04", "read", "0x8001F853"},
      {"data page typed as a header page, threads", false, 4096 + 17, "\x04", "read --threads 2", "0x8001F853"},
      {"data page typed as a header page, info", false, 4096 + 17, "\x04", "info", "0x8001F853"},
      {"bitmap page typed as a header page", true, 4096 + 17, "\x04", "read --threads 2", "0x8001F853"},
      {"bitmap page typed as a header page, get", true, 4096 + 17, "\x04", "get '#3'", "0x8001F853"},
      // A last id past the positions its page handed out names no record.
      {"last slot past the page's positions", false, 44, "\x0d", "read", "0x8001F853"},
      {"last slot past the page's positions, get", false, 44, "\x0d", "get 2:13", "0x8001F853"},
      {"last slot past the bitmap page's positions", true, 44, "\x11", "read", "0x8001F853"},
  };
  for (const auto& c : cases) {
    std::string copy = dir_ + "/damaged.kivstore";
    std::ofstream(copy, std::ios::binary) << (c.bitmap_pages ? bitmap_original : original);
    patch(c.offset, c.bytes, copy);
    result r = recs(c.args, copy);
    EXPECT_EQ(r.code, 1) << c.what << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.status), std::string::npos) << c.what << "\n" << r.err;
  }
  // A compressed member numbers its records through an index built from
  // its pages at the open: a damaged data page there must refuse numbers,
  // not give the next page's records the damaged page's numbers.
  const std::string big_csv = dir_ + "/big.csv", compressed = dir_ + "/compressed.kivstore";
  {
    std::ofstream out(big_csv);
    out << "NAME,SEX,AGE,HEIGHT\n";
    for (int i = 0; i < 1000; ++i) out << "N" << i << "," << "MF"[i % 2] << "," << 10 + i % 7 << "," << 50 + i % 20 << "\n";
  }
  ASSERT_EQ(recs("create --from '" + big_csv + "' --compress", compressed).code, 0);
  const std::string compressed_original = slurp(compressed);
  ASSERT_GT(compressed_original.size(), 4u * 4096);
  const struct {
    const char* what;
    std::size_t offset;
    std::string bytes;
    const char* args;
  } numbered[] = {
      {"first data page typed as a header page", 4096 + 17, "\x04", "get '#1'"},
      {"second data page typed as a header page", 2 * 4096 + 17, "\x04", "get '#300'"},
      {"second data page typed as a header page, read from", 2 * 4096 + 17, "\x04", "read --from 600"},
      {"second data page's slot count", 2 * 4096 + 18, "\xa0\x0f", "get '#130'"},
  };
  for (const auto& c : numbered) {
    std::ofstream(compressed, std::ios::binary) << compressed_original;
    patch(c.offset, c.bytes, compressed);
    result r = recs(c.args, compressed);
    EXPECT_EQ(r.code, 1) << c.what << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.find("\nN"), std::string::npos) << c.what << "\n" << r.out;  // no record row
  }
  std::ofstream(dir_ + "/text.kivstore") << "not a page file at all";
  EXPECT_EQ(recs("info", dir_ + "/text.kivstore").code, 1);
  EXPECT_EQ(recs("info", dir_ + "/absent.kivstore").code, 1);
  EXPECT_EQ(recs("info", dir_ + "/Upper.kivstore").code, 1);
  EXPECT_EQ(recs("create --from '" + dir_ + "/absent.csv'", dir_ + "/new.kivstore").code, 1);
}

}  // namespace

namespace {

TEST_F(kivhost_recs_test, update_delete_and_threaded_reads_as_a_person_runs_them) {
  ASSERT_EQ(recs("create --from '" + csv_ + "'").code, 0);
  result u = recs("update '#2' 'Bob,M,15,60,100,01JAN2000'");
  ASSERT_EQ(u.code, 0) << u.err;
  EXPECT_EQ(u.out, "updated record 2\n");
  ASSERT_EQ(recs("delete 2:3").code, 0);
  const struct {
    const char* args;
    int code;
  } refused[] = {
      {"delete 2:3", 1},                 // deleted already
      {"delete 2:0", 1},                 // slot 0
      {"delete '#99'", 1},               // past the end
      {"update '#1' 'too,few'", 1},      // a row that does not fit
      {"update '#1'", 2},                // no row
      {"read --threads 0", 2},           // no threads
      {"read --threads 2 --from 3", 2},  // not with a start
  };
  for (const auto& c : refused) {
    result r = recs(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.err;
  }
  result got = recs("get '#2'");
  ASSERT_EQ(got.code, 0);
  EXPECT_NE(got.out.find("Bob,M,15,60,100,01JAN2000"), std::string::npos) << got.out;
  // Numbers outlive the delete: the last record is still number 12, and a
  // read from it delivers it.
  got = recs("get '#12'");
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_NE(got.out.find("record 12 at 2:12\n"), std::string::npos) << got.out;
  result from = recs("read --from 12");
  ASSERT_EQ(from.code, 0) << from.err;
  EXPECT_EQ(std::count(from.out.begin(), from.out.end(), '\n'), 2) << from.out;
  for (const char* where : {"", "age > 13", "sex = 'F' or height < 60", "name like 'J%'"}) {
    const std::string clause = *where == 0 ? "" : std::string(" --where \"") + where + "\"";
    result plain = recs("read" + clause);
    ASSERT_EQ(plain.code, 0) << plain.err;
    for (int n : {1, 2, 4, 8}) {
      result threaded = recs("read --threads " + std::to_string(n) + clause);
      EXPECT_EQ(threaded.code, 0) << threaded.err;
      EXPECT_EQ(threaded.out, plain.out) << n << " threads" << clause;
    }
  }
  result info = recs("info");
  ASSERT_EQ(info.code, 0) << info.err;
  EXPECT_NE(info.out.find("records 11\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("deleted records 1\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("header records 0 on 0 header pages\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("index metadata records 0\n"), std::string::npos) << info.out;
}

// A member whose records are stored compressed (and whose header records
// would pass through the record transform) reads back as the plain one
// does, whole, by id, through WHERE and after an update and a delete; info
// counts the records stored compressed.
TEST_F(kivhost_recs_test, a_compressed_member_reads_back_like_a_plain_one) {
  result made = recs("create --from '" + csv_ + "' --compress --transform");
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string plain_file = dir_ + "/plain.kivstore";
  ASSERT_EQ(recs("create --from '" + csv_ + "'", plain_file).code, 0);
  for (const char* clause : {"1", "age > 13 and sex = 'F'", "name like 'J%' or height < 55"}) {
    result expected = run(std::string("where eval \"") + clause + "\" '" + csv_ + "'");
    result got = recs(std::string("read --where \"") + clause + "\"");
    EXPECT_EQ(got.code, 0) << clause << got.err;
    EXPECT_EQ(got.out, expected.out) << clause;
  }
  EXPECT_EQ(recs("get 2:12").out, "NAME,SEX,AGE,HEIGHT,WEIGHT,BIRTH\nJudy,F,14,64.3,90,11DEC1997\nrecord 12 at 2:12\n");
  EXPECT_EQ(recs("get '#3'").out, "NAME,SEX,AGE,HEIGHT,WEIGHT,BIRTH\nBarbara,F,13,65.3,98,.\nrecord 3 at 2:3\n");
  for (const char* change : {"update 2:2 'Bob,M,16,61,101,01JAN2000'", "delete 2:3"}) {
    EXPECT_EQ(recs(change).code, 0) << change;
    EXPECT_EQ(recs(change, plain_file).code, 0) << change;
  }
  EXPECT_EQ(recs("read").out, recs("read", plain_file).out);
  // The worker threads serve fixed-length pages only: a compressed member
  // is read one record at a time and gives the same rows.
  result threaded = recs("read --threads 3 --where \"age > 12\"");
  EXPECT_EQ(threaded.code, 0) << threaded.err;
  EXPECT_EQ(threaded.out, recs("read --where \"age > 12\"", plain_file).out);
  result info = recs("info");
  ASSERT_EQ(info.code, 0) << info.err;
  EXPECT_NE(info.out.find("records stored compressed "), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("record transform key"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("slotted pages"), std::string::npos) << info.out;
  EXPECT_EQ(recs("create --from '" + csv_ + "' --compress --compress").code, 2);
  EXPECT_EQ(recs("create --from '" + csv_ + "' --compress --bitmap-pages").code, 2);
  EXPECT_EQ(recs("create --from '" + csv_ + "' --squeeze").code, 2);
}

// Header records added one command at a time are listed by info, which
// also reads the stored header directory back: encoded for a transformed
// member (whose file then holds none of the texts in the clear), plain for
// another; both agree with the records listed.
TEST_F(kivhost_recs_test, header_records_and_the_directory_round_trip_through_info) {
  const std::string plain_file = dir_ + "/plain.kivstore";
  ASSERT_EQ(recs("create --from '" + csv_ + "' --compress --transform").code, 0);
  ASSERT_EQ(recs("create --from '" + csv_ + "'", plain_file).code, 0);
  for (const std::string& file : {member_, plain_file}) {
    EXPECT_NE(recs("info", file).out.find("header directory (stored " +
                                          std::string(file == member_ ? "encoded" : "plain") +
                                          "): 0 header records, 7 types, 0 header pages, 7 descriptors\n"),
              std::string::npos)
        << recs("info", file).out;
    for (const char* add : {"add-header 5 'fifth: first'", "add-header 42 'the answer'",
                            "add-header 5 'fifth: second'"}) {
      result added = recs(add, file);
      EXPECT_EQ(added.code, 0) << add << added.err;
    }
    result info = recs("info", file);
    ASSERT_EQ(info.code, 0) << info.err;
    EXPECT_NE(info.out.find("header records 3 on 1 header pages\n"
                            "  type 5: 2 records, first \"fifth: first\"\n"
                            "  type 42: 1 record, first \"the answer\"\n"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("header directory (stored " + std::string(file == member_ ? "encoded" : "plain") +
                            "): 3 header records, 9 types, 1 header pages, 9 descriptors\n"),
              std::string::npos)
        << info.out;
    // The records read back as before: header records live beside them.
    EXPECT_EQ(recs("read", file).out, run("where eval \"1\" '" + csv_ + "'").out);
  }
  const std::string stored = slurp(member_);
  for (const char* text : {"fifth: first", "the answer", "fifth: second"}) {
    EXPECT_EQ(stored.find(text), std::string::npos) << text << " lies in the clear";
    EXPECT_NE(slurp(plain_file).find(text), std::string::npos) << text;
  }
  const struct {
    const char* args;
    int code;
  } refused[] = {
      {"add-header 0 'zero'", 2},
      {"add-header -6 'index metadata'", 2},
      {"add-header 5", 2},
      {"add-header five 'x'", 2},
  };
  for (const auto& r : refused) EXPECT_EQ(recs(r.args).code, r.code) << r.args;
  result too_long = recs("add-header 7 '" + std::string(1989, 'x') + "'");
  EXPECT_EQ(too_long.code, 1);
  EXPECT_NE(too_long.err.find("0x8041F80D"), std::string::npos) << too_long.err;
  EXPECT_NE(recs("info").out.find("header records 3 on 1 header pages"), std::string::npos);
}

}  // namespace
