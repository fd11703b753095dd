// Format-specification texts, attribute hand-over and model item names.
#include "runtime/format_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/ids.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "platform/objects/object_system.h"
#include "runtime/class_definition.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "tests/runtime/qis_fixture.h"

namespace {

class format_texts_test : public qis_test {};

// Each row sends one text through qissplf and checks the four results together with the status. A
// width or decimals of -1 marks a part that is absent: "date" gives -1 and -1, ".5" gives -1 and
// 5. Once a width is present, missing decimals read as 0, as in "BEST12".
TEST_F(format_texts_test, specifications_split_into_name_width_and_decimals) {
  struct row {
    const char* text;
    const char* name;
    std::int32_t width, decimals;
    bool found;
  };
  const row rows[] = {
      {"DATE9.", "DATE", 9, 0, true}, {"date", "DATE", -1, -1, true},  // a bare name gains "."
      {"8.2", "", 8, 2, false},  // a blank name, looked up with length 1: the stand-in has none {"$12.", "$",
                                 // 12, 0, true},
      {".5", "", -1, 5, false},       {"BEST12", "BEST", 12, 0, true}, {"NOSUCH5.", "NOSUCH", 5, 0, false},
  };
  for (const row& r : rows) {
    char name[32];
    const void* format = nullptr;
    std::int32_t w = 0, d = 0;
    status_t st = qis::qissplf(nullptr, r.text, -1, name, nullptr, &format, &w, &d);
    // The name is compared by the length wzstrip finds in the 32-byte field, not as a terminated
    // string.
    EXPECT_EQ(std::string(name, static_cast<std::size_t>(kiv::wzstrip(name, 32))), r.name) << r.text;
    EXPECT_EQ(w, r.width) << r.text;
    EXPECT_EQ(d, r.decimals) << r.text;
    // A failed lookup still delivers the split parts: "NOSUCH5." returns NOSUCH, 5 and 0 beside a
    // failing status and a null format.
    EXPECT_EQ(!st_failed(st), r.found) << r.text;
    EXPECT_EQ(format != nullptr, r.found) << r.text;
  }
  // Without a format cell there is no lookup, and every out argument may be null.
  EXPECT_EQ(qis::qissplf(nullptr, "NOSUCH5.", -1, nullptr, nullptr, nullptr, nullptr, nullptr), ST_OK);
  // The length of the name is checked even when no lookup is requested, so 47 letters fail where
  // "NOSUCH5." just passed.
  EXPECT_EQ(
      qis::qissplf(nullptr, std::string(47, 'A').c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr),
      ST_BAD_NAME);
}

// qissplf supplies the format pointers that qiscrtf turns back into text, so this test depends on
// both directions.
TEST_F(format_texts_test, specifications_are_built_back_without_default_width_and_decimals) {
  const void* date = nullptr;
  const void* fixed = nullptr;
  ASSERT_EQ(qis::qissplf(nullptr, "DATE9.", -1, nullptr, nullptr, &date, nullptr, nullptr), ST_OK);
  ASSERT_EQ(qis::qissplf(nullptr, "f8.2", -1, nullptr, nullptr, &fixed, nullptr, nullptr), ST_OK);
  struct row {
    const void* format;
    std::int32_t width, decimals;
    const char* expected;
  };
  // A width of 0 is dropped like the default one, and the decimals go with it: date with 0 and 2
  // gives "DATE.". Decimals of 99 are dropped alone, leaving "F8.".
  const row rows[] = {
      {date, 9, 0, "DATE9."}, {date, 7, 0, "DATE."},  // the default width is left out
      {date, 0, 2, "DATE."},  {fixed, 8, 2, "F8.2"}, {fixed, 8, 99, "F8."}, {fixed, 12, 0, "F."},
  };
  for (const row& r : rows) {
    char buffer[qis::FORMAT_TEXT_BYTES];
    std::int32_t n = 0;
    EXPECT_EQ(qis::qiscrtf(nullptr, r.format, r.width, r.decimals, buffer, &n), ST_OK);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), r.expected);
  }
  // With a null format the buffer and its length are also input: "6.1" is appended after the 5
  // characters already there, giving "MYFMT6.1".
  char buffer[qis::FORMAT_TEXT_BYTES] = "MYFMT";
  std::int32_t n = 5;
  EXPECT_EQ(qis::qiscrtf(nullptr, nullptr, 6, 1, buffer, &n), ST_OK);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "MYFMT6.1");
  n = qis::FORMAT_TEXT_BYTES - 1;  // no room for "6.1"
  EXPECT_EQ(qis::qiscrtf(nullptr, nullptr, 6, 1, buffer, &n), ST_FIELD_OVERFLOW);
}

// An object that records the attribute items it is handed.
std::vector<std::int32_t> handed;

// Clearing first lets a call with no items leave an empty list, which differs from no call at all.
status_t set_attributes(void*, const method_context*, std::int32_t, std::int32_t count,
                        argument_item* items) {
  handed.clear();
  for (std::int32_t i = 0; i < count; ++i) handed.push_back(items[i].value);
  return ST_OK;
}

// The marker's value is the number of following items to pass on. Zero or a negative value means
// all the rest, and items before the marker are never sent.
TEST_F(format_texts_test, attributes_after_the_marker_are_handed_over_never_past_the_items) {
  static const method_declaration_row rows[] = {{.method_id = OM_SET_ATTRIBUTES}};
  static const qis::method_to_bind binds[] = {{OM_SET_ATTRIBUTES, &set_attributes, BIND_INSTANCE_METHOD}};
  static const qis::class_declaration decl{"TEST", "ATTRS", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0, 0, 0};
  object_header* root = nullptr;
  ASSERT_EQ(host::xobinit(&root, nullptr), ST_OK);
  void* object = new_test_object(root, "attrs", decl, rows, binds);
  ASSERT_NE(object, nullptr);
  auto marker = [](std::int32_t v) { return make_int_item(KEY_ATTRIBUTES_FOLLOW, v); };
  struct row {
    std::vector<argument_item> items;
    std::vector<std::int32_t> expected;
  };
  const row table[] = {
      {{make_int_item(1, 10), marker(2), make_int_item(2, 20), make_int_item(3, 30), make_int_item(4, 40)},
       {20, 30}},
      {{marker(0), make_int_item(2, 20), make_int_item(3, 30)}, {20, 30}},
      {{marker(-1), make_int_item(2, 20)}, {20}},
      {{marker(9), make_int_item(2, 20)}, {20}},  // more than present: only what is there
      {{make_int_item(2, 20), marker(3)}, {}},
  };
  for (const row& r : table) {
    // The 99 survives only if the handler is not called, so the row expecting an empty list proves
    // a call with zero items.
    handed = {99};
    // The table is const while qissetp gets a pointer to modifiable items, hence the copy.
    std::vector<argument_item> items = r.items;
    EXPECT_EQ(qis::qissetp(object, items.data(), static_cast<std::int32_t>(items.size())), ST_OK);
    EXPECT_EQ(handed, r.expected);
  }
  argument_item nested[2] = {make_int_item(5, 50), make_int_item(6, 60)};
  // In this second form the marker carries the attributes itself, as a count and an address,
  // instead of preceding them.
  argument_item list = make_address_item(KEY_ATTRIBUTES_FOLLOW, ITEM_ITEM_LIST, nullptr);
  list.counted.length = 2;
  list.counted.address = nested;
  EXPECT_EQ(qis::qissetp(object, &list, 1), ST_OK);
  EXPECT_EQ(handed, (std::vector<std::int32_t>{50, 60}));
  handed = {99};
  argument_item none = make_int_item(2, 20);
  EXPECT_EQ(qis::qissetp(object, &none, 1), ST_OK);  // no marker: nothing sent
  EXPECT_EQ(handed, std::vector<std::int32_t>{99});
  // The object goes before the root it was created under.
  for (void* o : {object, static_cast<void*>(root)})
    call_cell(static_cast<object_header*>(o)->cls->cells[CELL_DELETE], o, OM_DELETE, 0, nullptr);
}

TEST_F(format_texts_test, model_item_names_join_the_four_numbers) {
  // 40000 does not fit a signed 16-bit integer, so narrowing the last number to one would change
  // the name.
  EXPECT_EQ(text(qis::qisiqnm(nullptr, 1, 2, 3, 40000)), "model#1_2_3_40000");
}

}  // namespace
