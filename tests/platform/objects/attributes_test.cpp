// The object system's own attribute methods over a class declared as a
// module declares one: every field type its rows may name, counted texts
// copied into the object's pool and released when replaced, and rows that
// point outside the object's block refused.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "host/ids.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "platform/objects/object_system.h"
#include "runtime/support/dispatch.h"
#include "tests/support/host_fixture.h"

namespace {

struct counted {
  std::uint16_t length;
  std::uint16_t length_again;
  char* bytes;
};

struct fields {
  std::uint8_t byte;
  std::int16_t half;
  std::uint32_t flags;
  double real;
  counted text;
  char fixed[32];
  void* object;
};

constexpr std::int32_t RW = ATTRIBUTE_READ_WRITE;
#define AT(f) static_cast<std::int32_t>(offsetof(fields, f))
const attribute_row rows[] = {
    {.keyword_id = 10, .block_offset = AT(byte), .access = RW, .type = ITEM_BYTE},
    {.keyword_id = 11, .block_offset = AT(half), .access = RW, .type = ITEM_SHORT},
    {.keyword_id = 12, .block_offset = AT(flags), .access = RW, .type = ITEM_INT},
    {.keyword_id = 13, .block_offset = AT(flags), .access = RW, .type = ITEM_BOOLEAN, .bit = 9},
    {.keyword_id = 14, .block_offset = AT(real), .access = RW, .type = ITEM_DOUBLE},
    {.keyword_id = 15, .block_offset = AT(text), .access = ATTRIBUTE_COUNTED_TEXT, .type = ITEM_TEXT},
    {.keyword_id = 16, .block_offset = AT(fixed), .access = RW, .type = ITEM_TEXT},
    {.keyword_id = 17, .block_offset = AT(object), .access = RW, .type = ITEM_OBJECT},
    // Declaration faults: a field running past the block, a negative bit.
    {.keyword_id = 20, .block_offset = sizeof(fields) - 2, .access = RW, .type = ITEM_INT},
    {.keyword_id = 21, .block_offset = AT(flags), .access = RW, .type = ITEM_BOOLEAN, .bit = -1},
};
#undef AT

const char* const libraries[] = {"TEST    "};
const char* const parents[] = {"BASE.OBJECT"};

status_t entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  class_definition_record d{};
  d.request = r;
  d.attributes = rows;
  d.library_names = libraries;
  d.parent_names = parents;
  d.family_name = "TEST";
  d.family_name_length = 4;
  d.class_name = "FIELDS";
  d.class_name_length = 6;
  d.library_count = 1;
  d.parent_count = 1;
  d.attribute_count = d.attribute_count_again = static_cast<std::int32_t>(std::size(rows));
  d.module_block_size = sizeof(fields);
  d.word24 = 701;
  d.row_size = 64;
  return host::xobmkcl(r, &d);
}

class object_attributes : public host_test {
 protected:
  void SetUp() override {
    host_test::SetUp();
    platform::register_module_entry(host(), "test", &entry);
    ASSERT_EQ(host::xobinit(&root_, nullptr), ST_OK);
    argument_item items[3] = {make_text_item(KEY_FAMILY, "test", 4), make_text_item(KEY_CLASS, "fields", 6),
                              make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    ASSERT_EQ(kiv::wobmth(root_, nullptr, OM_NEW_INSTANCE, 3, items), ST_OK);
    object_ = items[2].address;
  }
  void TearDown() override {
    // The class has no destructor of its own: its text goes first.
    set(make_text_item(15, nullptr, 0));
    for (void* o : {object_, static_cast<void*>(root_)})
      call_cell(static_cast<object_header*>(o)->cls->cells[CELL_DELETE], o, OM_DELETE, 0, nullptr);
    host_test::TearDown();
  }
  status_t set(argument_item item) { return kiv::wobmth(object_, nullptr, OM_SET_ATTRIBUTES, 1, &item); }
  argument_item get(std::uint16_t key, status_t* st = nullptr) {
    argument_item i{};
    i.key = key;
    status_t s = kiv::wobmth(object_, nullptr, OM_GET_ATTRIBUTES, 1, &i);
    if (st != nullptr) *st = s;
    return i;
  }

  object_header* root_ = nullptr;
  void* object_ = nullptr;
};

argument_item real_item(std::uint16_t key, double v) {
  argument_item i{};
  i.key = key;
  i.type = ITEM_DOUBLE;
  i.real = v;
  return i;
}

TEST_F(object_attributes, each_field_type_is_stored_and_answered) {
  EXPECT_EQ(set(make_int_item(10, 0x1FF)), ST_OK);  // a byte keeps its low 8 bits
  EXPECT_EQ(get(10).value, 0xFF);
  EXPECT_EQ(set(make_int_item(11, -2)), ST_OK);
  EXPECT_EQ(get(11).value, -2);
  EXPECT_EQ(get(11).type, ITEM_SHORT);
  EXPECT_EQ(set(real_item(14, 2.5)), ST_OK);
  EXPECT_EQ(get(14).real, 2.5);
  EXPECT_EQ(set(make_int_item(14, 3)), ST_OK);  // a whole number becomes a double
  EXPECT_EQ(get(14).real, 3.0);
  EXPECT_EQ(set(make_address_item(17, ITEM_OBJECT, root_)), ST_OK);
  EXPECT_EQ(get(17).address, root_);

  // Bit 9 of a flags word is mask 0x02 of its second byte: 0x200.
  EXPECT_EQ(set(make_int_item(12, 0x1)), ST_OK);
  EXPECT_EQ(set(make_boolean_item(13, true)), ST_OK);
  EXPECT_EQ(get(12).value, 0x201);
  EXPECT_EQ(get(13).boolean.bit, 1);
  EXPECT_EQ(set(make_boolean_item(13, false)), ST_OK);
  EXPECT_EQ(get(12).value, 0x1);

  // A fixed text field is blank-padded, answered without its blanks.
  EXPECT_EQ(set(make_text_item(16, "ABC", 3)), ST_OK);
  argument_item fixed = get(16);
  EXPECT_EQ(std::string(static_cast<const char*>(fixed.counted.address), fixed.counted.length), "ABC");
}

TEST_F(object_attributes, a_counted_text_is_the_objects_own_copy) {
  char text[] = "first";
  ASSERT_EQ(set(make_text_item(15, text, 5)), ST_OK);
  std::strcpy(text, "xxxxx");  // the caller's bytes are the caller's
  argument_item got = get(15);
  EXPECT_EQ(std::string(static_cast<const char*>(got.counted.address), got.counted.length), "first");
  // Replaced: the earlier copy is released (the fixture's pool check sees it).
  ASSERT_EQ(set(make_text_item(15, "second text", 11)), ST_OK);
  got = get(15);
  EXPECT_EQ(std::string(static_cast<const char*>(got.counted.address), got.counted.length), "second text");
  // A text item with a length and no bytes is refused.
  EXPECT_EQ(set(make_text_item(15, nullptr, 4)), ST_BAD_ITEM);
}

TEST_F(object_attributes, rows_that_point_outside_the_block_are_refused) {
  for (std::uint16_t key : {20, 21}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(set(make_int_item(key, -1)), ST_BAD_ITEM);
    status_t st = ST_OK;
    get(key, &st);
    EXPECT_EQ(st, ST_BAD_ITEM);
  }
  EXPECT_EQ(get(12).value, 0);
  EXPECT_EQ(get(14).real, 0.0);
}

}  // namespace
