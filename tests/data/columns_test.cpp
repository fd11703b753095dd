// Columns of QIS.DATA: the row-record layout, declaration errors, default
// strides and counters, changes, deletion with re-layout, queries and
// properties, and the object's pool on construction and deletion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_variables.h"
#include "host/missing.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/host.h"
#include "platform/pools.h"
#include "tests/data/data_fixture.h"

namespace {

using qis::data_column;

// Declares, changes, queries and deletes columns by sending messages to a data object, then checks
// both the returned status and the records left in the object's block. SetUp starts the session
// through the base fixture before it makes the object, and TearDown destroys the object before the
// session goes. The tests lean on two helpers: one sends a declaration with its name attached, the
// other walks the linked column list to reach the record that resulted. Tests that need a fresh
// layout or another pool make extra objects of their own and destroy them themselves.
class columns_test : public data_test {
 protected:
  void SetUp() override {
    data_test::SetUp();
    data_ = make_data();
    ASSERT_NE(data_, nullptr);
  }
  void TearDown() override {
    // A fatal failure in SetUp skips the test body but still runs TearDown, so data_ can be null
    // here.
    if (data_ != nullptr) destroy(data_);
    data_test::TearDown();
  }
  // Takes the items by value, so adding the name as the last item leaves the caller's list alone.
  // The status is returned unchecked because many tests expect a refusal.
  status_t column(const char* name, std::vector<argument_item> items) {
    items.push_back(handle_item(KEY_NAME, handle(name)));
    return send(data_, OM_NEW_COL, items);
  }
  // Counts from 1: nth(1) takes no step and nth(3) takes two. Past the end of the list it returns
  // null, and most callers dereference at once, so check the declarations before using it.
  data_column* nth(std::int32_t n) {
    data_column* c = block(data_)->data.first;
    for (std::int32_t i = 1; i < n && c != nullptr; ++i) c = c->next;
    return c;
  }
  void* data_ = nullptr;
};

TEST_F(columns_test, lays_values_out_at_the_end_of_the_row_record) {
  ASSERT_EQ(column("B", {make_int_item(KEY_TYPE, 1)}), ST_OK);
  ASSERT_EQ(column("D", {make_int_item(KEY_TYPE, 5), make_int_item(KEY_LENGTH, 8)}), ST_OK);
  ASSERT_EQ(column("S", {make_int_item(KEY_TYPE, 2)}), ST_OK);
  ASSERT_EQ(column("T", {make_int_item(KEY_TYPE, 20), make_int_item(KEY_LENGTH, 10)}), ST_OK);
  EXPECT_EQ(nth(1)->row_offset, 0);
  // B ends at byte 1 and the 8-byte double starts at 4, so a double is aligned to 4 here and not
  // to 8.
  EXPECT_EQ(nth(2)->row_offset, 4);
  EXPECT_EQ(nth(3)->row_offset, 12);
  // S ends at 14. The length word of the counted text moves up to 16, and its characters start at
  // 16 + 4 = 20.
  EXPECT_EQ(nth(4)->row_offset, 20);  // after its length word at 16
  // 20 + 10 = 30: the record ends with the last character, without padding up to a multiple of 4.
  EXPECT_EQ(block(data_)->data.record_length, 30);
  EXPECT_EQ(block(data_)->data.column_count, 4);
  EXPECT_EQ(nth(4)->number, 4);
  // The tail pointer is kept apart from the links, so it is compared with the record found by
  // walking the list.
  EXPECT_EQ(block(data_)->data.last, nth(4));
}

TEST_F(columns_test, declared_lengths_by_type) {
  // `record` is the length of the whole row record. Each case has an object of its own, so it is
  // also what the one column takes: text of 6 gives 4 + 6 = 10, because its row value has a length
  // word although it is stored as type 6.
  struct length_case {
    const char* what;
    std::vector<argument_item> items;
    std::int32_t length, record, type, storage;
  } cases[] = {
      {"double of 12 becomes 8", {make_int_item(KEY_TYPE, 5), make_int_item(KEY_LENGTH, 12)}, 8, 8, 5, 5},
      {"double of -4 becomes 4", {make_int_item(KEY_TYPE, 5), make_int_item(KEY_LENGTH, -4)}, 4, 4, 5, 5},
      {"double of 1 becomes 8", {make_int_item(KEY_TYPE, 5), make_int_item(KEY_LENGTH, 1)}, 8, 8, 5, 5},
      {"type defaults to double", {}, 8, 8, 5, 5},
      {"int ignores a length", {make_int_item(KEY_TYPE, 3), make_int_item(KEY_LENGTH, 99)}, 4, 4, 3, 3},
      {"fixed text is reported counted",
       {make_int_item(KEY_TYPE, 6), make_int_item(KEY_LENGTH, -6)},
       6,
       10,
       20,
       6},
      {"pooled text keeps a pointer",
       {make_int_item(KEY_TYPE, 6), make_int_item(KEY_LENGTH, 0)},
       0,
       4 + static_cast<std::int32_t>(sizeof(void*)),
       20,
       6},
  };
  // By reference, because the name is added to the case's own items before they are sent.
  for (auto& c : cases) {
    void* d = make_data();
    c.items.push_back(handle_item(KEY_NAME, handle("X")));
    EXPECT_EQ(send(d, OM_NEW_COL, c.items), ST_OK) << c.what;
    data_column* col = block(d)->data.first;
    ASSERT_NE(col, nullptr) << c.what;
    EXPECT_EQ(col->length, c.length) << c.what;
    EXPECT_EQ(block(d)->data.record_length, c.record) << c.what;
    EXPECT_EQ(col->type, c.type) << c.what;
    EXPECT_EQ(col->storage_type, c.storage) << c.what;
    destroy(d);
  }
  void* d = make_data();
  // The same two items are refused without KEY_NAME and accepted with it, so the name is what
  // ST_BAD_NAME asks for.
  EXPECT_EQ(send(d, OM_NEW_COL, {make_int_item(KEY_TYPE, 6), make_int_item(KEY_LENGTH, 0)}), ST_BAD_NAME);
  ASSERT_EQ(
      send(d, OM_NEW_COL,
           {make_int_item(KEY_TYPE, 6), make_int_item(KEY_LENGTH, 0), handle_item(KEY_NAME, handle("P"))}),
      ST_OK);
  // The pointer follows the 4-byte length word directly. With 8-byte pointers the record is 4 + 8
  // = 12 long, and the pointer is not on an 8-byte boundary within it.
  EXPECT_EQ(block(d)->data.first->row_offset, 4);
  EXPECT_EQ(block(d)->data.first->nul_terminated, 1);
  // This flag belongs to the object, while nul_terminated belongs to the column: one text column
  // of length 0 is enough to set it.
  EXPECT_EQ(block(d)->data.clear_pooled_pointers, 1);
  destroy(d);
}

TEST_F(columns_test, refused_declarations_leave_the_columns_unchanged) {
  // An accepted column of 4 bytes gives the checks after the loop something that a half-made
  // column would disturb.
  ASSERT_EQ(column("KEEP", {make_int_item(KEY_TYPE, 3)}), ST_OK);
  int value = 0;
  // The counter cases pass their start as a double so that it can exceed the column's integer
  // type: 1.63502e9 fits 32 bits but not the 16 of type 2, and -1e300 fits neither.
  struct refusal {
    const char* what;
    std::vector<argument_item> items;
    status_t status;
  } cases[] = {
      {"text without a length", {make_int_item(KEY_TYPE, 6)}, ST_TOO_FEW_ITEMS},
      {"counted text without a length", {make_int_item(KEY_TYPE, 20)}, ST_TOO_FEW_ITEMS},
      {"type 7", {make_int_item(KEY_TYPE, 7)}, qis::ST_BAD_COLUMN_TYPE},
      {"type 0", {make_int_item(KEY_TYPE, 0)}, qis::ST_BAD_COLUMN_TYPE},
      {"address and counter",
       {make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &value), make_int_item(KEY_COUNTER_START, 1)},
       qis::ST_SOURCE_CONFLICT},
      {"address and pointer",
       {make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &value),
        make_address_item(KEY_SOURCE_POINTER, ITEM_ADDRESS, &value)},
       qis::ST_SOURCE_CONFLICT},
      {"two offsets",
       {make_int_item(KEY_OFFSET, 4), make_address_item(KEY_OFFSET_POINTER, ITEM_ADDRESS, &value)},
       qis::ST_SOURCE_CONFLICT},
      {"a counter cannot count text",
       {make_int_item(KEY_TYPE, 17), make_int_item(KEY_LENGTH, 4), make_int_item(KEY_COUNTER_START, 1)},
       qis::ST_BAD_COLUMN_TYPE},
      {"a 16-bit counter cannot start past its range",
       {make_int_item(KEY_TYPE, 2), double_item(KEY_COUNTER_START, 1.63502e9)}, ST_BAD_ARGUMENT},
      {"a 32-bit counter cannot start past its range",
       {make_int_item(KEY_TYPE, 4), double_item(KEY_COUNTER_START, -1e300)}, ST_BAD_ARGUMENT},
  };
  for (auto& c : cases) {
    // The description doubles as the column name. It differs from case to case, so no refusal can
    // come from a duplicate name, and the same names are declared again further down.
    c.items.push_back(handle_item(KEY_NAME, handle(c.what)));
    EXPECT_EQ(send(data_, OM_NEW_COL, c.items), c.status) << c.what;
  }
  // Count, list ends and record length are separate fields, so each is checked for traces of a
  // refused column.
  EXPECT_EQ(block(data_)->data.column_count, 1);
  EXPECT_EQ(block(data_)->data.first, block(data_)->data.last);
  EXPECT_EQ(block(data_)->data.record_length, 4);
  // The other eight refusals only return their status and add no argument failure.
  EXPECT_EQ(platform::argument_failures(host()).size(), 2u);  // the two missing lengths
  // A refused declaration leaves its name free for the next one.
  for (const auto& c : cases) EXPECT_EQ(column(c.what, {make_int_item(KEY_TYPE, 3)}), ST_OK) << c.what;

  // Setting the state by hand moves the object past the stage where columns may be declared,
  // without sending OM_INIT. The declaration below has nothing else wrong with it.
  block(data_)->super.progress = qis::PROGRESS_INITIALISED;
  EXPECT_EQ(column("LATE", {}), ST_WRONG_STATE);
}

TEST_F(columns_test, a_length_over_the_limit_is_cut_and_the_column_made) {
  // The status is not ST_OK although the column exists afterwards, so a caller must not take
  // ST_LENGTH_CUT for a refusal.
  EXPECT_EQ(column("BIG", {make_int_item(KEY_TYPE, 17), make_int_item(KEY_LENGTH, 40000)}),
            qis::ST_LENGTH_CUT);
  ASSERT_EQ(block(data_)->data.column_count, 1);
  EXPECT_EQ(nth(1)->length, qis::MAX_COLUMN_LENGTH);
  // The record uses the cut length, not the 40000 asked for, plus the 4-byte length word in front
  // of the text.
  EXPECT_EQ(block(data_)->data.record_length, 4 + qis::MAX_COLUMN_LENGTH);
}

TEST_F(columns_test, default_strides_by_source) {
  int value = 0;
  int* pointer = &value;
  // Builds a declaration with a direct source and no KEY_STRIDE, which leaves the stride to be
  // derived from type and length.
  auto direct = [&](std::int32_t type, std::int32_t length) {
    return std::vector<argument_item>{make_int_item(KEY_TYPE, type), make_int_item(KEY_LENGTH, length),
                                      make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &value)};
  };
  // The expected stride depends on what the source holds, not just on the length: type 66 steps by
  // a pointer although its length is 4, and counted text of 10 steps by its source structure. A
  // counter on a column of the default type gets 4, and a column without a source keeps -1.
  struct stride_case {
    const char* what;
    std::vector<argument_item> items;
    std::int32_t stride, kind;
  } cases[] = {
      {"byte", direct(1, 1), 1, qis::SOURCE_DIRECT},
      {"short", direct(2, 2), 2, qis::SOURCE_DIRECT},
      {"int", direct(3, 4), 4, qis::SOURCE_DIRECT},
      {"handle", direct(66, 4), static_cast<std::int32_t>(sizeof(void*)), qis::SOURCE_DIRECT},
      {"short double", direct(5, 6), 6, qis::SOURCE_DIRECT},
      {"fixed text", direct(6, 10), 10, qis::SOURCE_DIRECT},
      {"counted text", direct(20, 10), static_cast<std::int32_t>(sizeof(qis::counted_text_source)),
       qis::SOURCE_DIRECT},
      {"pointer",
       {make_address_item(KEY_SOURCE_POINTER, ITEM_ADDRESS, &pointer)},
       static_cast<std::int32_t>(sizeof(void*)),
       qis::SOURCE_POINTER},
      {"counter", {make_int_item(KEY_COUNTER_START, 1)}, 4, qis::SOURCE_COUNTER},
      {"no source", {}, -1, qis::SOURCE_NONE},
      {"stride given",
       {make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &value), make_int_item(KEY_STRIDE, 24)},
       24,
       qis::SOURCE_DIRECT},
  };
  std::int32_t n = 0;
  for (auto& c : cases) {
    c.items.push_back(handle_item(KEY_NAME, handle(c.what)));
    // The columns pile up in one object and n follows them. A refused declaration would make
    // nth(n) return null or the wrong column, hence the fatal check.
    ASSERT_EQ(send(data_, OM_NEW_COL, c.items), ST_OK) << c.what;
    data_column* col = nth(++n);
    EXPECT_EQ(col->stride, c.stride) << c.what;
    EXPECT_EQ(col->source_kind, c.kind) << c.what;
  }
}

TEST_F(columns_test, counters_hold_their_start_by_type) {
  ASSERT_EQ(column("S", {make_int_item(KEY_TYPE, 2), make_int_item(KEY_COUNTER_START, 5)}), ST_OK);
  ASSERT_EQ(column("I", {make_int_item(KEY_TYPE, 4), make_int_item(KEY_COUNTER_START, -7)}), ST_OK);
  ASSERT_EQ(column("D", {double_item(KEY_COUNTER_START, 2.5)}), ST_OK);
  // The source of a counting column points at its counter record, and the column type decides
  // which member holds the count. The cast is valid only while source_kind is SOURCE_COUNTER. The
  // column is looked up on each call, so a column added later can be reached too.
  auto counter = [&](std::int32_t n) { return static_cast<qis::column_counter*>(nth(n)->source); };
  EXPECT_EQ(counter(1)->count16, 5);
  EXPECT_EQ(counter(2)->count32, -7);
  // With no type given the column is a double, so the start keeps its fraction.
  EXPECT_EQ(counter(3)->count_double, 2.5);
  EXPECT_EQ(nth(3)->offset_kind, qis::OFFSET_NONE);

  // A new start resets the count; a column that did not count starts to.
  counter(1)->count16 = 40;
  EXPECT_EQ(
      send(data_, OM_SET_COL, {make_int_item(KEY_COLUMN_NUMBER, 1), make_int_item(KEY_COUNTER_START, 10)}),
      ST_OK);
  // The count was 40, and the new start replaces it rather than adding to it, which would give 50.
  EXPECT_EQ(counter(1)->count16, 10);
  // T is declared fourth and without a source, so number 4 below selects it and its counter has to
  // be made by OM_SET_COL.
  ASSERT_EQ(column("T", {make_int_item(KEY_TYPE, 3)}), ST_OK);
  EXPECT_EQ(
      send(data_, OM_SET_COL, {make_int_item(KEY_COLUMN_NUMBER, 4), make_int_item(KEY_COUNTER_START, 3)}),
      ST_OK);
  EXPECT_EQ(nth(4)->source_kind, qis::SOURCE_COUNTER);
  EXPECT_EQ(counter(4)->count32, 3);
}

TEST_F(columns_test, set_col_changes_the_selected_column) {
  int value = 0;
  ASSERT_EQ(column("A", {make_int_item(KEY_TYPE, 3)}), ST_OK);
  ASSERT_EQ(column("B", {make_int_item(KEY_TYPE, 5), make_int_item(KEY_LENGTH, 6)}), ST_OK);
  // One item selects the column and the others carry the changes, all applied by a single message.
  EXPECT_EQ(send(data_, OM_SET_COL,
                 {handle_item(KEY_COLUMN_NAME, handle("B")), make_int_item(KEY_WIDTH, 9),
                  make_int_item(KEY_DECIMALS, 2), make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &value),
                  make_int_item(KEY_COLUMN_FLAG, 3), make_int_item(KEY_REPEAT_COUNT, 4),
                  make_int_item(KEY_345, 1)}),
            ST_OK);
  data_column* b = nth(2);
  EXPECT_EQ(b->width, 9);
  // The effective values follow the new ones at once, with no OM_INIT in between.
  EXPECT_EQ(b->effective_width, 9);
  EXPECT_EQ(b->decimals, 2);
  EXPECT_EQ(b->effective_decimals, 2);
  EXPECT_EQ(b->source_kind, qis::SOURCE_DIRECT);
  // The address came without a stride, so the default is derived from the length B was declared
  // with, not from the size of `value`.
  EXPECT_EQ(b->stride, 6);  // the column length
  EXPECT_EQ(b->best_kind, 3);
  // This setting is held once for the object, unlike best_kind, which belongs to the column.
  EXPECT_EQ(block(data_)->data.best_widths, 1);
  EXPECT_EQ(b->repeat_count, 4);
  EXPECT_EQ(b->repeat_counter, 1);
  EXPECT_EQ(nth(1)->width, -1);  // the other column is untouched

  // The object has two columns, so 3 is the first number out of range.
  EXPECT_EQ(send(data_, OM_SET_COL, {make_int_item(KEY_COLUMN_NUMBER, 3), make_int_item(KEY_WIDTH, 1)}),
            qis::ST_NO_SUCH_COLUMN);
  EXPECT_EQ(send(data_, OM_SET_COL, {handle_item(KEY_COLUMN_NAME, handle("NONE"))}), qis::ST_NO_SUCH_COLUMN);
  EXPECT_EQ(send(data_, OM_SET_COL, {make_int_item(KEY_COLUMN_NUMBER, 1), make_int_item(KEY_POOL, 1)}),
            ST_UNKNOWN_KEY);
  // Without a number or a name the message fails; it does not fall back to some column or to all
  // of them.
  EXPECT_EQ(send(data_, OM_SET_COL, {make_int_item(KEY_WIDTH, 1)}), qis::ST_NO_SUCH_COLUMN);
}

TEST_F(columns_test, col_info_answers_in_place) {
  int value = 0;
  ASSERT_EQ(column("A", {make_int_item(KEY_TYPE, 6), make_int_item(KEY_LENGTH, 3),
                         make_int_item(KEY_WIDTH, 7), make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &value),
                         make_int_item(KEY_OFFSET, 12), make_int_item(KEY_COLUMN_FLAG, 6)}),
            ST_OK);
  ASSERT_EQ(column("B", {}), ST_OK);
  // The first item selects the column and each later key asks for one attribute; the zeros are
  // overwritten by the answers. Number 0 answers for the first column here, as the position 1 and
  // the name A below show.
  std::vector<argument_item> q = {make_int_item(KEY_COLUMN_NUMBER, 0),
                                  make_int_item(KEY_TYPE, 0),
                                  make_int_item(KEY_LENGTH, 0),
                                  make_int_item(KEY_WIDTH, 0),
                                  make_int_item(KEY_DECIMALS, 0),
                                  make_int_item(KEY_STRIDE, 0),
                                  make_int_item(KEY_OFFSET, 0),
                                  make_int_item(KEY_SOURCE_KIND, 0),
                                  make_int_item(KEY_OFFSET_KIND, 0),
                                  make_int_item(KEY_ROW_OFFSET, 0),
                                  make_int_item(KEY_COLUMN_POSITION, 0),
                                  make_int_item(KEY_COLUMN_FLAG, 0),
                                  make_int_item(KEY_ADDRESS, 0),
                                  make_int_item(KEY_DESCRIPTOR, 0),
                                  make_int_item(KEY_NAME, 0)};
  // Sent with send_items because the answers are written into the items; send would leave them in
  // its own copy.
  ASSERT_EQ(send_items(data_, OM_COL_INFO, q), ST_OK);
  EXPECT_EQ(q[1].value, 20);  // type 6 answers 20
  EXPECT_EQ(q[1].type, ITEM_INT);
  EXPECT_EQ(q[2].value, 3);
  EXPECT_EQ(q[3].value, 7);
  EXPECT_EQ(q[4].value, -1);
  // No stride was declared, so this is the default for fixed text, its length of 3.
  EXPECT_EQ(q[5].value, 3);
  EXPECT_EQ(q[6].value, 12);
  EXPECT_EQ(q[7].value, qis::SOURCE_DIRECT);
  EXPECT_EQ(q[8].value, qis::OFFSET_FIXED);
  // The first column's value starts at 4 and not at 0, because a length word precedes the text.
  EXPECT_EQ(q[9].value, 4);
  EXPECT_EQ(q[10].value, 1);
  EXPECT_EQ(q[11].value, 6);
  EXPECT_EQ(q[12].address, &value);
  // The question went in as an int item and comes back as an address. The answer sets the item's
  // type, so read that before choosing the member to read.
  EXPECT_EQ(q[12].type, ITEM_ADDRESS);
  // The descriptor is the live column record and not a copy, so it must not be used after the
  // column is gone.
  EXPECT_EQ(q[13].address, nth(1));
  EXPECT_EQ(q[14].type, ITEM_TEXT_HANDLE);
  EXPECT_EQ(text(static_cast<qis::text_handle>(q[14].address)), "A");

  std::vector<argument_item> by_name = {handle_item(KEY_COLUMN_NAME, handle("B")),
                                        make_int_item(KEY_COLUMN_POSITION, 0)};
  ASSERT_EQ(send_items(data_, OM_COL_INFO, by_name), ST_OK);
  EXPECT_EQ(by_name[1].value, 2);
  EXPECT_EQ(send(data_, OM_COL_INFO, {make_int_item(KEY_COLUMN_NUMBER, 3), make_int_item(KEY_TYPE, 0)}),
            qis::ST_NO_SUCH_COLUMN);
  // The column exists, so this refusal is about the key: KEY_POOL is not an attribute of a column.
  EXPECT_EQ(send(data_, OM_COL_INFO, {make_int_item(KEY_COLUMN_NUMBER, 1), make_int_item(KEY_POOL, 0)}),
            ST_UNKNOWN_KEY);
}

TEST_F(columns_test, properties_are_kept_per_column) {
  argument_item colour = make_int_item(KEY_VALUE, 42);
  // A property is a pair of items, KEY_SCALAR with the name followed by KEY_VALUE with the value.
  ASSERT_EQ(column("A", {handle_item(KEY_SCALAR, handle("COLOUR")), colour}), ST_OK);
  ASSERT_EQ(column("B", {}), ST_OK);
  data_column* a = nth(1);
  ASSERT_NE(a->properties, nullptr);
  EXPECT_EQ(a->has_properties, 1);
  auto& made = data_fixture::collections[a->properties];
  EXPECT_EQ(made.parameters[KEY_COLL_159], 3);
  EXPECT_EQ(made.parameters[KEY_COLL_160], 10);
  // The collection is made in the object's own pool, the same one the object was given at
  // construction.
  EXPECT_EQ(made.pool, block(data_)->super.pool);

  // Two name and value pairs in one message. Each value item is answered for the name before it,
  // so the answers are in q[2] and q[4].
  std::vector<argument_item> q = {make_int_item(KEY_COLUMN_NUMBER, 1),
                                  handle_item(KEY_SCALAR, handle("COLOUR")), make_int_item(KEY_VALUE, 0),
                                  handle_item(KEY_SCALAR, handle("SIZE")), double_item(KEY_VALUE, 1)};
  // SIZE was never set, yet the message succeeds: an absent property is reported in its value
  // item, not by the status.
  ASSERT_EQ(send_items(data_, OM_COL_INFO, q), ST_OK);
  EXPECT_EQ(q[2].key, KEY_VALUE);
  EXPECT_EQ(q[2].value, 42);
  EXPECT_TRUE(missing::is_missing(q[4].real));  // absent: the caller's double becomes missing

  // A query without a name, or on a column without properties, is refused.
  EXPECT_EQ(send(data_, OM_COL_INFO, {make_int_item(KEY_COLUMN_NUMBER, 1), make_int_item(KEY_VALUE, 0)}),
            ST_UNKNOWN_KEY);
  EXPECT_EQ(send(data_, OM_COL_INFO,
                 {make_int_item(KEY_COLUMN_NUMBER, 2), handle_item(KEY_SCALAR, handle("COLOUR")),
                  make_int_item(KEY_VALUE, 0)}),
            ST_UNKNOWN_KEY);
  // A value without a name is not stored.
  EXPECT_EQ(column("C", {make_int_item(KEY_VALUE, 1)}), qis::ST_SCALARS_FAILED);
  // The failure comes from storing the property, and column C is gone with it: A and B remain.
  EXPECT_EQ(block(data_)->data.column_count, 2);

  // Linked properties: a new collection handed to the given one.
  void* given = nullptr;
  ASSERT_EQ(qis::new_associative_array(reinterpret_cast<qis::dsuper_block*>(block(data_)), nullptr, 0, 0, 0,
                                       0, &given),
            ST_OK);
  ASSERT_EQ(column("D", {make_address_item(KEY_COLUMN_PROPERTIES, ITEM_OBJECT, given)}), ST_OK);
  EXPECT_NE(nth(3)->properties, nullptr);
  // The column does not take over the given collection. It has one of its own, which the given one
  // records as linked.
  EXPECT_EQ(data_fixture::collections[given].linked, nth(3)->properties);
  // The test made this collection, so it destroys it itself, before TearDown destroys the object
  // whose column was linked to it.
  destroy(given);
}

TEST_F(columns_test, names_are_unique_within_the_object) {
  ASSERT_EQ(column("A", {}), ST_OK);
  // A plain name used twice is refused; a unique-name variable gets a name
  // of its own; a templated column is not checked against the scope.
  EXPECT_EQ(column("A", {}), ST_DUPLICATE);
  // The count is checked before the next declarations so that a leftover from the refused one
  // cannot hide among them.
  EXPECT_EQ(block(data_)->data.column_count, 1);
  host_variable_descriptor a{.name = "A", .name_length = 1, .type = 1, .length = 8};
  ASSERT_EQ(send(data_, OM_NEW_COL, {make_address_item(KEY_VARIABLE_UNIQUE, ITEM_ADDRESS, &a)}), ST_OK);
  EXPECT_NE(text(nth(2)->name), "A");
  ASSERT_EQ(column("A", {handle_item(KEY_TEMPLATE, handle("T"))}), ST_OK);
  EXPECT_EQ(block(data_)->data.template_columns, 1);
  // The three are the first A, the variable under its generated name and the templated A; the
  // refused duplicate is not counted.
  EXPECT_EQ(block(data_)->data.column_count, 3);
}

TEST_F(columns_test, variables_describe_columns) {
  host_variable_descriptor name{.name = "NAME",
                                .name_length = 4,
                                .label = "Full name",
                                .label_length = 9,
                                .type = 2,
                                .length = 12,
                                .character_length = 10};
  host_variable_descriptor age{.name = "AGE",
                               .name_length = 3,
                               .type = 1,
                               .length = 8,
                               .format = "BEST",
                               .format_length = 4,
                               .width = 6,
                               .decimals = 1};
  // Neither message has a KEY_NAME item; the descriptor supplies the name along with the other
  // attributes.
  ASSERT_EQ(send(data_, OM_NEW_COL, {make_address_item(KEY_VARIABLE, ITEM_ADDRESS, &name)}), ST_OK);
  ASSERT_EQ(send(data_, OM_NEW_COL, {make_address_item(KEY_VARIABLE_UNIQUE, ITEM_ADDRESS, &age)}), ST_OK);
  data_column* n = nth(1);
  EXPECT_EQ(text(n->name), "NAME");
  EXPECT_EQ(text(n->label), "Full name");
  EXPECT_EQ(n->storage_type, 6);
  // The length comes from character_length, 10, and not from length, 12.
  EXPECT_EQ(n->length, 10);
  EXPECT_EQ(n->flags[0], qis::COLUMN_FROM_VARIABLE);
  EXPECT_EQ(n->width, -1);
  data_column* a = nth(2);
  EXPECT_EQ(a->storage_type, 5);
  EXPECT_EQ(a->length, 8);
  // Width and decimals come from the descriptor's own fields, since the format name BEST has
  // neither in it.
  EXPECT_EQ(a->width, 6);
  EXPECT_EQ(a->decimals, 1);
  EXPECT_EQ(text(a->format), "BEST");
  // The first flag byte tells which of the two keys the column was declared with.
  EXPECT_EQ(a->flags[0], qis::COLUMN_FROM_UNIQUE_VARIABLE);
}

TEST_F(columns_test, flag_bytes_never_reach_past_the_flags_field) {
  const std::uint8_t bytes[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  argument_item flags = make_address_item(KEY_105, ITEM_ARRAY_1, nullptr);
  // Eight bytes are offered, more than the field has room for. The first four must arrive in order
  // and the surplus must be dropped.
  flags.counted.length = 8;
  flags.counted.address = bytes;
  ASSERT_EQ(column("F", {make_int_item(KEY_TYPE, 3), flags}), ST_OK);
  data_column* c = nth(1);
  EXPECT_EQ(c->flags[0], 0x11);
  EXPECT_EQ(c->flags[3], 0x44);
  EXPECT_EQ(c->storage_type, 3);  // the field after the flags is intact
}

TEST_F(columns_test, deleting_a_column_re_lays_the_record) {
  ASSERT_EQ(column("B", {make_int_item(KEY_TYPE, 1)}), ST_OK);
  ASSERT_EQ(column("D", {make_int_item(KEY_TYPE, 5)}), ST_OK);
  ASSERT_EQ(column("S", {make_int_item(KEY_TYPE, 2)}), ST_OK);
  // B takes byte 0, D starts at 4 and ends at 12, and S ends at 14.
  EXPECT_EQ(block(data_)->data.record_length, 14);
  EXPECT_EQ(send(data_, OM_DEL_COL, {handle_item(0, handle("d"))}), ST_OK);  // same text, any case
  EXPECT_EQ(block(data_)->data.column_count, 2);
  // With D gone, S moves from 12 to the next multiple of 2 after B's single byte, so the record
  // becomes 2 + 2 = 4.
  EXPECT_EQ(nth(2)->row_offset, 2);
  EXPECT_EQ(block(data_)->data.record_length, 4);
  EXPECT_EQ(send(data_, OM_DEL_COL, {handle_item(0, handle("S"))}), ST_OK);
  // Deleting the last column has to move the tail pointer back to B, or the next declaration would
  // be linked to a record no longer in the list.
  EXPECT_EQ(block(data_)->data.last, nth(1));
  EXPECT_EQ(block(data_)->data.record_length, 1);

  EXPECT_EQ(send(data_, OM_DEL_COL, {handle_item(0, handle("NONE"))}), ST_OK);
  EXPECT_EQ(send(data_, OM_DEL_COL, {handle_item(0, nullptr)}), ST_OK);
  // The first item names an existing column, but the surplus second item gets the whole message
  // refused, and B is still counted below.
  EXPECT_EQ(send(data_, OM_DEL_COL, {handle_item(0, handle("B")), make_int_item(0, 1)}), ST_UNKNOWN_KEY);
  EXPECT_EQ(block(data_)->data.column_count, 1);
  block(data_)->super.progress = qis::PROGRESS_INITIALISED;
  EXPECT_EQ(send(data_, OM_DEL_COL, {handle_item(0, handle("B"))}), ST_WRONG_STATE);
  EXPECT_EQ(block(data_)->data.column_count, 1);
}

TEST_F(columns_test, construction_sets_the_buffer_defaults_and_its_own_pool) {
  qis::data_block* b = block(data_);
  // -1 is the state before any buffer size is given.
  EXPECT_EQ(b->data.rows_per_buffer, -1);
  EXPECT_EQ(b->data.bytes_per_buffer, -1);
  // The object was made without a pool item, so it has a pool of its own, and both flags record
  // that.
  EXPECT_EQ(b->super.private_pool, 1);
  EXPECT_EQ(b->data.own_pool, 1);
  EXPECT_NE(b->super.pool, host().gcb().default_pool);
  // Deleting the object deletes its pool with everything in it; the
  // fixture fails the test if a block were left.
  ASSERT_EQ(column("A", {handle_item(KEY_SCALAR, handle("P")), make_int_item(KEY_VALUE, 1)}), ST_OK);
}

TEST_F(columns_test, a_lent_pool_survives_the_object) {
  // The pool is made by the test, so its lifetime does not depend on the object placed in it.
  host_pool* lent = platform::create_pool(host(), host().gcb().default_pool, "lent", false);
  void* d = make_data(lent);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(block(d)->super.pool, lent);
  EXPECT_EQ(block(d)->data.own_pool, 0);
  ASSERT_EQ(send(d, OM_NEW_COL, {handle_item(KEY_NAME, handle("A"))}), ST_OK);
  // A field elsewhere that names the object is cleared by the delete.
  void* registration = d;
  // The node holds the address of the field to clear and a null link that ends the list. It lives
  // on the stack, so it must outlast the destroy call below.
  reference_node cell{&registration, nullptr};
  static_cast<object_header*>(d)->references = &cell;
  EXPECT_EQ(destroy(d), ST_OK);
  EXPECT_EQ(registration, nullptr);
  EXPECT_GT(platform::pool_blocks(lent), 0u);  // the column records stay until the pool goes
  // The pool goes last, since the object was still using it until its delete.
  EXPECT_EQ(platform::delete_pool(host(), lent), ST_OK);
}

}  // namespace
