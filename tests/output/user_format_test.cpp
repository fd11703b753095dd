// QIS.FORMAT: loading a user format, its ranges handed out one at a time,
// rows of the control data set, the catalog search and the submission of
// the control data set.
#include <gtest/gtest.h>

#include "host/format_definitions.h"
#include "host/supervisor_formats.h"
#include "tests/output/format_fixture.h"

namespace {

using format_fixture::rows_added;
using format_fixture::submitted;

// A copy of one map record's texts and flags. Copying matters because the record belongs to the
// format and is gone once the ranges run out. The defaulted comparison lets whole lists be checked
// at once.
struct range_seen {
  std::string start, end, label;
  std::uint16_t flags;
  bool operator==(const range_seen&) const = default;
};

// Drains the format through OM_NEXT. The same item goes into each call: null at first, then
// carrying the record handed out before, until a status other than ST_OK ends the loop. A second
// call on the same load would find nothing left.
std::vector<range_seen> all_ranges(void* f) {
  std::vector<range_seen> out;
  argument_item item = make_address_item(KEY_MAP_RECORD, ITEM_REFERENCE, nullptr);
  while (qis::wobmth(f, nullptr, OM_NEXT, 1, &item) == ST_OK) {
    auto* r = static_cast<qis::format_map_record*>(item.address);
    // Each text is built from its stored length, so nothing depends on a terminating NUL.
    out.push_back({std::string(r->start.text, r->start.length), std::string(r->end.text, r->end.length),
                   std::string(r->label_text, static_cast<std::size_t>(r->label_length)), r->flags});
    // Ends a loop that would never finish. It breaks with 21 entries and the record still in the
    // item, so the null check below fails as well.
    if (out.size() > 20) break;
  }
  EXPECT_EQ(item.address, nullptr);  // the record passed in was freed at the end
  return out;
}

TEST_F(format_test, ranges_are_handed_out_in_order_with_multi_labels_and_other) {
  void* f = create("qis", "format");
  ASSERT_EQ(load(f, "ages"), ST_OK);
  qis::format_block* b = qis::format_of(f);
  EXPECT_EQ(b->fields.type, qis::FORMAT_NUMERIC);
  EXPECT_EQ(b->fields.entry_count, 6);  // five ranges and OTHER
  EXPECT_EQ(b->fields.flags, qis::FORMAT_FLAG_08);
  using qis::MAP_END_EXCLUDED, qis::MAP_LOW, qis::MAP_OTHER, qis::MAP_SAME;
  const std::vector<range_seen> expected = {
      {"1", "5", "low", 0},
      {"LOW", "0", "negative", MAP_LOW | MAP_END_EXCLUDED},
      {"7", "7", "first", 0},  // kind 2 takes no range flags, so no multi-label flag either
      {".A", ".A", "12", 0},
      {"9", "9", "_SAME_", MAP_SAME},
      {"OTHER", "", "other", MAP_OTHER},
  };
  EXPECT_EQ(all_ranges(f), expected);
  // Asking again after the end gives the same answer; the walk does not start over.
  EXPECT_EQ(qis::wobmth(f, nullptr, OM_NEXT, 0, nullptr), qis::ST_NO_MORE_RANGES);
  EXPECT_EQ(destroy(f), ST_OK);
}

TEST_F(format_test, a_multi_label_range_is_handed_out_once_per_label) {
  // Points into the fixture's shared table, not at a copy, so the change is made before the format
  // is loaded.
  format_range* r = &format_fixture::age_ranges[2];
  r->kind = 1;  // a numeric range takes its flags, multi-label among them
  r->end = 7;
  void* f = create("qis", "format");
  ASSERT_EQ(load(f, "AGES"), ST_OK);
  std::vector<range_seen> got = all_ranges(f);
  // Put back before the size assertion, which leaves the test when it fails and would let the
  // changed kind reach other tests.
  r->kind = 2;
  // AGES has six entries. The 7 to 7 range now comes out three times, once per label, and the
  // other five once: 5 + 3 = 8.
  ASSERT_EQ(got.size(), 8u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[2 + i].start, "7");
    EXPECT_EQ(got[2 + i].end, "7");
    EXPECT_EQ(got[2 + i].flags, qis::MAP_MULTI_LABEL);
  }
  EXPECT_EQ(got[2].label + got[3].label + got[4].label, "firstsecondthird");
  // The .A range stood at index 3 in the plain list; the two extra labels move it to 5.
  EXPECT_EQ(got[5].label, "12");
  EXPECT_EQ(destroy(f), ST_OK);
}

TEST_F(format_test, load_failures_search_and_the_permanent_attribute) {
  void* f = create("qis", "format");
  EXPECT_EQ(load(f, "BEST"), qis::ST_NOT_USER_FORMAT);
  EXPECT_EQ(load(f, "NOSUCH"), 0x80001111u);  // the host's status as it is
  // Neither failed load leaves a usable format behind, so stepping through ranges and asking for
  // permanence are both refused.
  EXPECT_EQ(qis::wobmth(f, nullptr, OM_NEXT, 0, nullptr), qis::ST_FORMAT_NOT_LOADED);
  std::int32_t permanent = -1;
  EXPECT_EQ(qis::format_permanent(f, &permanent), qis::ST_FORMAT_NOT_LOADED);
  // One item is passed, but its type is not a text, so it does not count as the name that the load
  // needs.
  argument_item wrong{};
  wrong.type = ITEM_DOUBLE;
  EXPECT_EQ(qis::wobmth(f, nullptr, OM_LOAD, 1, &wrong), ST_TOO_FEW_ITEMS);

  // AGES is found in WORK, the first library of the search list.
  ASSERT_EQ(load(f, "AGES"), ST_OK);
  format_search_text library{}, second{};
  // The first two items lend buffers that the search fills. The third goes in as an integer and
  // comes back as a double, so its type must be checked before its value is read.
  argument_item search[3] = {make_address_item(KEY_LIBREF, ITEM_REFERENCE, &library),
                             make_address_item(KEY_SEARCH_ENTRY, ITEM_REFERENCE, &second),
                             make_int_item(KEY_3552, 0)};
  ASSERT_EQ(qis::wobmth(f, nullptr, OM_SEARCH, 3, search), ST_OK);
  EXPECT_EQ(std::string(library.text, static_cast<std::size_t>(library.length)), "WORK");
  EXPECT_EQ(search[2].type, ITEM_DOUBLE);
  EXPECT_EQ(search[2].real, 1.0);
  EXPECT_EQ(qis::format_permanent(f, &permanent), ST_OK);
  EXPECT_EQ(permanent, 0);
  // The answer is remembered as a flag in the format's block.
  EXPECT_NE(qis::format_of(f)->fields.flags & qis::FORMAT_PERMANENT_KNOWN, 0);

  // INNER lies in MYLIB: permanent.
  ASSERT_EQ(load(f, "INNER"), ST_OK);
  EXPECT_EQ(qis::format_permanent(f, &permanent), ST_OK);
  EXPECT_EQ(permanent, 1);

  // The search takes a name of its own here, so it fails for GONE although INNER is loaded.
  argument_item missing_name = make_text_item(KEY_FORMAT_SPEC, "GONE", 4);
  EXPECT_EQ(qis::wobmth(f, nullptr, OM_SEARCH, 1, &missing_name), qis::ST_FORMAT_NOT_FOUND);
  EXPECT_EQ(destroy(f), ST_OK);
}

TEST_F(format_test, export_writes_rows_and_submits_them_as_one_statement) {
  void* f = create("qis", "format");
  ASSERT_EQ(load(f, "AGES"), ST_OK);
  // These items carry key 0 and are told apart by position: library, member, then the place where
  // the row's address is returned.
  argument_item open[3] = {make_text_item(0, "", 0), make_text_item(0, "AGEROWS", 7),
                           make_address_item(0, ITEM_REFERENCE, nullptr)};
  ASSERT_EQ(qis::wobmth(f, nullptr, OM_OPEN_CNTLIN, 3, open), ST_OK);
  auto* row = static_cast<qis::format_control_row*>(open[2].address);
  ASSERT_NE(row, nullptr);
  argument_item next = make_address_item(KEY_MAP_RECORD, ITEM_REFERENCE, nullptr);
  // The third item of OM_EXPORT_MAP is 1 for the first range and 0 for the later ones.
  bool first = true;
  while (qis::wobmth(f, nullptr, OM_NEXT, 1, &next) == ST_OK) {
    argument_item map[3] = {make_address_item(0, ITEM_REFERENCE, next.address),
                            make_address_item(0, ITEM_REFERENCE, row), make_int_item(0, first ? 1 : 0)};
    ASSERT_EQ(qis::wobmth(f, nullptr, OM_EXPORT_MAP, 3, map), ST_OK);
    // Every export fills the same row buffer, so each row has to be written before the next range
    // is exported.
    ASSERT_EQ(qis::wobmth(f, nullptr, OM_WRITE_CNTLIN, 0, nullptr), ST_OK);
    first = false;
  }
  ASSERT_EQ(qis::wobmth(f, nullptr, OM_CLOSE_CNTLIN, 0, nullptr), ST_OK);
  ASSERT_EQ(rows_added.size(), 6u);
  const auto& r0 = rows_added[0];
  EXPECT_EQ(field(r0.fmtname, 32), "AGES");
  EXPECT_EQ(field(r0.start, 16) + "|" + field(r0.end, 16) + "|" + field(r0.label, 40), "1|5|low");
  EXPECT_EQ(field(r0.hlo, 11), "S");
  // The exclusion fields are single characters without a terminator, so the length is given.
  EXPECT_EQ(std::string(r0.start_exclusion, 1) + std::string(r0.end_exclusion, 1), "NN");
  const auto& r1 = rows_added[1];
  EXPECT_EQ(field(r1.start, 16), "LOW");
  // The range kind is appended to the S that the plain range has: L for a LOW start here, O for
  // OTHER in the last row.
  EXPECT_EQ(field(r1.hlo, 11), "SL");
  EXPECT_EQ(r1.end_exclusion[0], 'Y');
  EXPECT_EQ(field(rows_added[3].start, 16), ".A");
  EXPECT_EQ(std::string(rows_added[3].label + 38, 2), "12");  // a number label is right-aligned
  EXPECT_EQ(field(rows_added[5].hlo, 11), "SO");

  // The statement names the data set made; plain names only.
  argument_item names[2] = {make_text_item(KEY_LIBREF, "WORK", 4), make_text_item(KEY_MEMBER, "AGEROWS", 7)};
  ASSERT_EQ(qis::wobmth(f, nullptr, OM_SUBMIT_CNTLIN, 2, names), ST_OK);
  EXPECT_EQ(submitted, std::vector<std::string>{"MAKEFORMATS CNTLIN=WORK.AGEROWS"});
  // None of these is a plain name: a semicolon and a blank, a dot, no text, a leading digit, a
  // comment opener. Pasted into the statement, the first would end it early and start another.
  const char* hostile[] = {"A; RUN", "A.B", "", "1ABC", "X/*"};
  for (const char* h : hostile) {
    names[1] = make_text_item(KEY_MEMBER, h, static_cast<std::uint16_t>(std::strlen(h)));
    EXPECT_EQ(qis::wobmth(f, nullptr, OM_SUBMIT_CNTLIN, 2, names), ST_BAD_NAME) << h;
  }
  // Still the one statement from before: the names were refused before anything reached the host.
  EXPECT_EQ(submitted.size(), 1u);
  // The host's status of the statement: 5 and above is a failure.
  format_fixture::submit_answer = 5;
  // The loop left its last bad name in the item. Without a plain name the call would stop at
  // ST_BAD_NAME and never see the host's answer.
  names[1] = make_text_item(KEY_MEMBER, "AGEROWS", 7);
  EXPECT_EQ(qis::wobmth(f, nullptr, OM_SUBMIT_CNTLIN, 2, names), qis::ST_SUBMIT_FAILED);
  EXPECT_EQ(destroy(f), ST_OK);
}

TEST_F(format_test, a_failed_row_write_is_reported_at_close) {
  void* f = create("qis", "format");
  ASSERT_EQ(load(f, "AGES"), ST_OK);
  argument_item open[3] = {make_text_item(0, "WORK", 4), make_text_item(0, "X", 1),
                           make_address_item(0, ITEM_REFERENCE, nullptr)};
  ASSERT_EQ(qis::wobmth(f, nullptr, OM_OPEN_CNTLIN, 3, open), ST_OK);
  // The stand-in refuses an observation that was never moved in.
  host().set<::host::xoadd_slot>(format_fixture::original_xoadd);
  // Reports success without moving any value, so the failure arises in the add step that follows.
  host().set<::host::xyvput_slot>([](void*) -> status_t { return ST_OK; });
  EXPECT_TRUE(st_failed(qis::wobmth(f, nullptr, OM_WRITE_CNTLIN, 0, nullptr)));
  // After the first failure the format stays in a failed state: a further write and the close both
  // answer ST_CNTLIN_WRITE_FAILED, so a caller that ignores the writes still learns of it at
  // close.
  EXPECT_EQ(qis::wobmth(f, nullptr, OM_WRITE_CNTLIN, 0, nullptr), qis::ST_CNTLIN_WRITE_FAILED);
  EXPECT_EQ(qis::wobmth(f, nullptr, OM_CLOSE_CNTLIN, 0, nullptr), qis::ST_CNTLIN_WRITE_FAILED);
  EXPECT_EQ(qis::wobmth(f, nullptr, OM_CLOSE_CNTLIN, 0, nullptr), ST_OK);  // the flag was cleared
  EXPECT_EQ(destroy(f), ST_OK);
}

TEST_F(format_test, a_format_without_ranges_exports_its_blank_row) {
  void* f = create("qis", "format");
  ASSERT_EQ(load(f, "EMPTY"), ST_OK);
  argument_item next = make_address_item(KEY_MAP_RECORD, ITEM_REFERENCE, nullptr);
  // With no ranges the first step already reports the end, so an export loop driven by OM_NEXT
  // would write no row at all.
  EXPECT_EQ(qis::wobmth(f, nullptr, OM_NEXT, 1, &next), qis::ST_NO_MORE_RANGES);
  qis::format_control_row row{};
  // A null map record asks for the row of a format without ranges. The row is the test's own here,
  // so the export works without OM_OPEN_CNTLIN.
  argument_item map[3] = {make_address_item(0, ITEM_REFERENCE, nullptr), make_address_item(0, ITEM_REFERENCE, &row),
                          make_int_item(0, 1)};
  ASSERT_EQ(qis::wobmth(f, nullptr, OM_EXPORT_MAP, 3, map), ST_OK);
  // N marks the row as having no ranges, while the format's name is filled in as usual.
  EXPECT_EQ(field(row.hlo, 11), "N");
  EXPECT_EQ(field(row.fmtname, 32), "EMPTY");
  EXPECT_EQ(destroy(f), ST_OK);
}

}  // namespace
