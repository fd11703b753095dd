// Path-element splitting, display-case names, object deletion with a status,
// item-store delete and rename by LIBRARY.MEMBER, formatting with a named
// format, and wildcard matching.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/block_records.h"
#include "host/formats.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/libraries.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/store_names.h"
#include "host/types.h"
#include "platform/storage/block_io.h"
#include "platform/objects/object_system.h"
#include "runtime/name_utilities.h"
#include "runtime/support/dispatch.h"
#include "tests/runtime/qis_fixture.h"

namespace {

// Checks the name utilities mostly through tables of input and expected output, followed by the
// null, empty and negative-length cases. Splitting, casing, formatting and wildcard matching work
// on caller buffers with explicit lengths. Store deletion runs against fake open and close
// functions that share one global record, so each case resets it first. Renaming works on real
// files in a temporary directory assigned as a library for each test.
class name_utilities_test : public qis_test {};

struct split {
  std::int32_t number;
  std::string name, rest;
};

// Calls qisext and copies the two pieces it points out into strings, so that rows can be compared
// by value. A null piece reads as empty.
split run_qisext(std::int32_t mode, const std::string& text, std::int32_t length) {
  split s{};
  const char* name = nullptr;
  const char* rest = nullptr;
  // If a piece were returned without its length, -7 would turn into a huge size and the string
  // constructor would throw instead of passing unnoticed.
  std::int32_t name_length = -7, rest_length = -7;
  EXPECT_EQ(qis::qisext(mode, text.data(), length, &s.number, &name, &name_length, &rest, &rest_length), ST_OK);
  s.name = name == nullptr ? "" : std::string(name, static_cast<std::size_t>(name_length));
  s.rest = rest == nullptr ? "" : std::string(rest, static_cast<std::size_t>(rest_length));
  return s;
}

// In mode 0 the element ends at the last "." and starts after the separator before it. For
// "Table12.xml" it is "Table12": the digits give 12, the name is what precedes them and the rest
// what follows. Without digits the number is -1 and the name runs to the end of the element, so
// "a/b.c" gives "a/b" and ".c". Digits outside the element do not count, as the "d1" of "d1/x.y.z"
// shows.
TEST_F(name_utilities_test, qisext_splits_the_element_each_mode_selects) {
  struct row {
    std::int32_t mode;
    const char* text;
    std::int32_t number;
    const char* name;
    const char* rest;
  } rows[] = {
      {0, "Table12.xml", 12, "Table", ".xml"},
      {0, "a/b.c", -1, "a/b", ".c"},
      {2, "Run1234567890", 234567890, "Run1", ""},  // only the last nine digits count
      {0, "  Out3  ", 3, "Out", "  "},                // leading blanks skipped, trailing kept in the rest
      {0, "ab12cd.x", 12, "ab", "cd.x"},
      {0, "dir/file7", 7, "dir/file", ""},
      {0, "d1/x.y.z", -1, "d1/x.y", ".z"},            // the element is "y": no digit
      {0, "x7\\b", 7, "x", "\\b"},                    // mode 0: "\" is no separator
      {1, "x7\\b", -1, "x7\\b", ""},                  // mode 1: the element is "b"
      {3, "lib9.member", 9, "lib", ".member"},
      {3, "abc5", 5, "abc", ""},                      // no ".": the whole text
      {7, "v2.w", 2, "v", ".w"},                      // other modes: the whole text
      {0, "", -1, "", ""},
  };
  for (const row& r : rows) {
    split s = run_qisext(r.mode, r.text, static_cast<std::int32_t>(std::strlen(r.text)));
    EXPECT_EQ(s.number, r.number) << r.mode << " " << r.text;
    EXPECT_EQ(s.name, r.name) << r.mode << " " << r.text;
    EXPECT_EQ(s.rest, r.rest) << r.mode << " " << r.text;
  }
}

TEST_F(name_utilities_test, qisext_takes_negative_lengths_and_null_outputs) {
  // A length of -11 gives the same split as 11, the real length of the text.
  split s = run_qisext(0, "Table12.xml", -11);
  EXPECT_EQ(s.number, 12);
  EXPECT_EQ(s.name, "Table");
  EXPECT_EQ(s.rest, ".xml");
  EXPECT_EQ(qis::qisext(0, "Table12.xml", 11, nullptr, nullptr, nullptr, nullptr, nullptr), ST_OK);
  // Preset to values that no empty result has, so the next call must visibly reset all three
  // outputs when the text is null.
  std::int32_t number = 5;
  const char* name = "x";
  std::int32_t name_length = 3;
  EXPECT_EQ(qis::qisext(0, nullptr, 4, &number, &name, &name_length, nullptr, nullptr), ST_OK);
  EXPECT_EQ(number, -1);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(name_length, 0);
  // Only blanks: no element, nothing named.
  EXPECT_EQ(qis::qisext(0, "    ", 4, &number, &name, &name_length, nullptr, nullptr), ST_OK);
  EXPECT_EQ(number, -1);
  EXPECT_EQ(name_length, 0);
}

// Parts are separated by "." when case is applied. In "a\b.c" the first part is therefore "a\b",
// which becomes "A\b"; turning the backslash into "." afterwards leaves the b small.
TEST_F(name_utilities_test, qisnorm_puts_each_part_into_display_case) {
  struct row {
    const char* in;
    std::int32_t flag;
    const char* out;
  } rows[] = {
      {"PRINT.bygroup1", 0, "Print.Bygroup1"},
      {"PRINT.ByGroup", 0, "Print.ByGroup"},  // a mixed-case part is left alone
      {"html.xml.Pdf", 0, "HTML.XML.PDF"},    // acronyms take their own form
      {"1abc.report", 0, "1abc.Report"},      // a part starting with a non-letter is left alone
      {"a\\b.c", 1, "A.b.C"},                 // "\" becomes "." after the parts are done
      {"a\\b.c", 0, "A\\b.C"},
      {"x..y", 0, "X..Y"},
  };
  for (const row& r : rows) {
    // The name is changed in place and keeps its length, so each row works on its own writable
    // copy.
    std::string name = r.in;
    qis::qisnorm(name.data(), static_cast<std::int32_t>(name.size()), r.flag);
    EXPECT_EQ(name, r.out) << r.in;
  }
  // A null name or a negative length is a no-op; the character below must stay as it was.
  qis::qisnorm(nullptr, 4, 1);
  char one = 'q';
  qis::qisnorm(&one, -1, 0);
  EXPECT_EQ(one, 'q');
}

TEST_F(name_utilities_test, qiskill_deletes_the_object_and_passes_the_status_through) {
  object_header* root = nullptr;
  ASSERT_EQ(host::xobinit(&root, nullptr), ST_OK);
  // Counted after the root is created, so the check measures the deletion alone whatever else is
  // alive.
  std::size_t live = platform::live_objects(host());
  // A failing status is passed in to show that the object is deleted all the same and that the
  // caller's status comes back unchanged.
  EXPECT_EQ(qis::qiskill(root, 0x80122006), 0x80122006u);
  EXPECT_EQ(platform::live_objects(host()), live - 1);
  EXPECT_EQ(qis::qiskill(nullptr, ST_OK), ST_OK);
}

// Table 374 stand-ins that record what qisdels asks for.
struct store_calls {
  std::string name;
  // close_options starts at 99, a value no case expects from a close, so "never closed" can be
  // told from "closed with options 0".
  std::uint32_t kind = 0, flags = 0, close_options = 99;
  status_t open_status = ST_OK, close_status = ST_OK;
  // Its address serves as the open handle, which lets fake_close check that it was given what
  // fake_open handed out.
  int token = 0;
} calls;

status_t fake_open(void* parent, void** token, const char* name, std::int32_t length, std::int32_t* number,
                   std::uint32_t kind, std::uint32_t flags, host::item_attribute_block* attributes) {
  EXPECT_EQ(parent, nullptr);
  EXPECT_EQ(number, nullptr);
  EXPECT_EQ(attributes, nullptr);
  // Copied by length, so the check covers the length qisdels passes as well as the characters.
  calls.name.assign(name, static_cast<std::size_t>(length));
  calls.kind = kind;
  calls.flags = flags;
  *token = st_failed(calls.open_status) ? nullptr : &calls.token;
  return calls.open_status;
}

status_t fake_close(void* token, std::uint32_t options) {
  EXPECT_EQ(token, &calls.token);
  calls.close_options = options;
  return calls.close_status;
}

TEST_F(name_utilities_test, qisdels_opens_the_root_for_reading_and_closes_it_with_delete) {
  host().set<host::xysopen_slot>(&fake_open);
  host().set<host::xysclos_slot>(&fake_close);
  calls = store_calls{};
  // A nonzero status that is not a failure: the answer must be the status of the close, not the
  // ST_OK of the open.
  calls.close_status = 0x1F8AF;
  EXPECT_EQ(qis::qisdels("WORK.results", 12), 0x1F8AFu);
  EXPECT_EQ(calls.name, "WORK.results");
  EXPECT_EQ(calls.kind, 1u);
  EXPECT_EQ(calls.flags, 1u);
  EXPECT_EQ(calls.close_options, 4u);

  calls = store_calls{};
  calls.open_status = 0x8001F8A1;
  EXPECT_EQ(qis::qisdels("WORK.none", 9), 0x8001F8A1u);
  EXPECT_EQ(calls.close_options, 99u);  // nothing to close

  // A note from the open: returned, and the root closed without deleting.
  calls = store_calls{};
  calls.open_status = 0x1F801;
  EXPECT_EQ(qis::qisdels("WORK.noted", 10), 0x1F801u);
  EXPECT_EQ(calls.close_options, 0u);

  EXPECT_EQ(qis::qisdels(nullptr, 3), ST_BAD_NAME);
  EXPECT_EQ(qis::qisdels("WORK.x", 0), ST_BAD_NAME);
}

// Gives each test an empty directory of its own, assigned as LIBA under number 41, the number
// path() uses to find member files.
class store_rename_test : public name_utilities_test {
 protected:
  void SetUp() override {
    name_utilities_test::SetUp();
    // A writable array, because mkdtemp replaces the X's in place; directory_ then copies the
    // result before the array goes out of scope.
    char pattern[] = "/tmp/kiv-rename-XXXXXX";
    directory_ = ::mkdtemp(pattern);
    platform::assign_library(host(), 41, "LIBA", directory_);
  }
  void TearDown() override {
    std::filesystem::remove_all(directory_);
    name_utilities_test::TearDown();
  }
  std::string path(const std::string& member) { return platform::member_path(host(), 41, member); }
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before a rename looks for it.
  void make(const std::string& member) { std::ofstream(path(member)) << "store"; }
  std::string directory_;
};

// Passes each name with its length. Inside this namespace it hides the C library's rename, so
// calls with string literals reach qisrens too.
status_t rename(const std::string& from, const std::string& to) {
  return qis::qisrens(from.data(), static_cast<std::int32_t>(from.size()), to.data(),
                      static_cast<std::int32_t>(to.size()));
}

TEST_F(store_rename_test, qisrens_renames_the_member_inside_the_old_library) {
  make("old");
  // The library part of the new name does not move the member: despite "OTHER", the file turns up
  // as newname in LIBA.
  EXPECT_EQ(rename("LIBA.old", "OTHER.newname"), ST_OK);
  EXPECT_FALSE(std::filesystem::exists(path("old")));
  EXPECT_TRUE(std::filesystem::exists(path("newname")));

  EXPECT_EQ(rename("LIBA.gone", "LIBA.other"), host::ST_FILE_ABSENT);
  make("taken");
  // An existing target is refused rather than overwritten, and the source keeps its name.
  EXPECT_EQ(rename("LIBA.newname", "LIBA.taken"), ST_MEMBER_EXISTS);
  EXPECT_TRUE(std::filesystem::exists(path("newname")));
}

TEST_F(store_rename_test, qisrens_refuses_names_that_do_not_fit_their_fields) {
  make("kept");
  const std::string long_member(33, 'm');
  // Each pair breaks one rule: no ".", an empty library or member, a library name of 9 characters,
  // or a member name of 33. The faults appear on both the old and the new side, since each name is
  // checked.
  const std::pair<std::string, std::string> bad[] = {
      {"LIBAkept", "LIBA.x"},     {".kept", "LIBA.x"},           {"LIBA.", "LIBA.x"},
      {"LIBRARY99.kept", "LIBA.x"}, {"LIBA.kept", "LIBA"},          {"LIBA.kept", "LIBA."},
      {"LIBA.kept", "LIBA." + long_member}, {"LIBA." + long_member, "LIBA.x"}};
  for (const auto& [from, to] : bad) EXPECT_EQ(rename(from, to), ST_BAD_NAME) << from << " -> " << to;
  // A member the host would not take as one file name.
  EXPECT_EQ(rename("LIBA.kept", "LIBA.../x"), ST_BAD_ITEM);
  EXPECT_EQ(qis::qisrens(nullptr, 4, "A.b", 3), ST_BAD_NAME);
  EXPECT_TRUE(std::filesystem::exists(path("kept")));
}

// The field argument works both ways: it brings in the width to fill with blanks and takes back
// the length of the text. Here 10 goes in and 4, the length of "3.14", comes out. The target size
// is passed separately and limits what is written.
TEST_F(name_utilities_test, fmt_dbl_formats_left_justifies_and_answers_the_length) {
  char target[24];
  // The filler shows how far the call wrote: the byte just past the field must still be '#'.
  std::memset(target, '#', sizeof target);
  std::int32_t field = 10;
  ASSERT_EQ(qis::fmt_dbl(3.14159, 10, 2, 10, "F", 1, target, &field), ST_OK);
  EXPECT_EQ(std::string(target, 10), "3.14      ");
  EXPECT_EQ(field, 4);
  EXPECT_EQ(target[10], '#');

  // A field longer than the target stops at the target.
  std::memset(target, '#', sizeof target);
  field = 24;
  ASSERT_EQ(qis::fmt_dbl(42, 6, 0, 6, "F", 1, target, &field), ST_OK);
  EXPECT_EQ(std::string(target, 6), "42    ");
  EXPECT_EQ(field, 2);
  EXPECT_EQ(target[6], '#');

  field = 6;
  EXPECT_EQ(qis::fmt_dbl(1, 6, 0, 6, "NOSUCHFMT", 9, target, &field), FMT_NOT_FOUND);
  EXPECT_EQ(qis::fmt_dbl(1, 6, 0, 6, "F", 1, target, nullptr), ST_BAD_ARGUMENT);
  EXPECT_EQ(qis::fmt_dbl(1, 6, 0, 0, "F", 1, target, &field), ST_BAD_ARGUMENT);

  // The object store's date and size texts; a text format is no number format.
  struct shown {
    double value;
    std::int32_t width;
    const char* format;
    const char* text;
  };
  // Both format names have 7 characters, matching the fixed name length in the call. 1647426600
  // seconds are 19067 days and 37800 seconds, which from 1 January 1960 gives 10:30 on 15 March
  // 2012; 1536 is 1.5 * 1024.
  for (const shown& c : {shown{1647426600, 19, "MDYAMPM", "03/15/2012 10:30 AM"}, shown{1536, 8, "SIZEKMG", "1.5KB"}}) {
    field = c.width;
    ASSERT_EQ(qis::fmt_dbl(c.value, c.width, 0, 24, c.format, 7, target, &field), ST_OK) << c.format;
    EXPECT_EQ(std::string(target, static_cast<std::size_t>(field)), c.text);
  }
  field = 6;
  EXPECT_TRUE(st_failed(qis::fmt_dbl(1, 6, 0, 6, "$", 1, target, &field)));
}

// A match must cover the whole text, so "a*b*c" fails on "aXbYcZ" because of the trailing Z. A
// star may take nothing, but in "*ab" against "aab" it has to take one a more after the first try
// fails at the b.
TEST_F(name_utilities_test, qiswcrd_matches_stars_and_question_marks_without_regard_to_case) {
  struct row {
    const char* pattern;
    const char* text;
    std::int32_t match;
  } rows[] = {
      {"T*e", "TABLE", 1}, {"T?BLE", "table", 1}, {"T*", "", 0},      {"*", "", 1},
      {"", "", 1},         {"", "a", 0},          {"a*b*c", "aXbYc", 1}, {"a*b*c", "aXbYcZ", 0},
      {"*c", "abcabc", 1}, {"?", "", 0},          {"**a**", "a", 1},  {"a?c", "ac", 0},
      {"*ab", "aab", 1},   {"Table*", "Table12.xml", 1},
  };
  for (const row& r : rows)
    EXPECT_EQ(qis::qiswcrd(r.pattern, static_cast<std::int32_t>(std::strlen(r.pattern)), r.text,
                           static_cast<std::int32_t>(std::strlen(r.text))),
              r.match)
        << r.pattern << " / " << r.text;
  // A negative pattern length or a null pattern matches nothing, while a null text of length 0
  // counts as empty and so matches "*".
  EXPECT_EQ(qis::qiswcrd("a", -1, "a", 1), 0);
  EXPECT_EQ(qis::qiswcrd(nullptr, 2, "a", 1), 0);
  EXPECT_EQ(qis::qiswcrd("*", 1, nullptr, 0), 1);
}

TEST_F(name_utilities_test, qiswcrd_answers_hostile_patterns_without_backtracking_blowup) {
  // Recursive matching would try every split of the text among the stars.
  std::string pattern;
  // Builds 30 pairs of "*a" and a final "*b", 62 characters in all. The text of 20000 a's
  // satisfies every pair and fails at the missing b, the point where a recursive matcher would go
  // back through the earlier stars.
  for (int i = 0; i < 30; ++i) pattern += "*a";
  pattern += "*b";
  const std::string text(20000, 'a');
  EXPECT_EQ(qis::qiswcrd(pattern.data(), static_cast<std::int32_t>(pattern.size()), text.data(),
                         static_cast<std::int32_t>(text.size())),
            0);
  // One b at the end makes the same pattern match, so the 0 above comes from the missing letter
  // and not from giving up on long input.
  const std::string matching = text + "b";
  EXPECT_EQ(qis::qiswcrd(pattern.data(), static_cast<std::int32_t>(pattern.size()), matching.data(),
                         static_cast<std::int32_t>(matching.size())),
            1);
}

}  // namespace
