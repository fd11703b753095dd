// Row buffers, readers and flushes of QIS.DATA: buffer sizing, the put of
// each storage type and source kind, readers that take part of what they
// are offered, pause and unregister during their call, BY-group and final
// terminations, self-deletion, and reader failures.
#include "data/rows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/host_variables.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/kernel/kernel_data_access.h"
#include "platform/host.h"
#include "platform/pools.h"
#include "tests/data/data_fixture.h"

namespace {

// A reader of family "rtest": records what each call offered and answers
// as its script says.
struct offered_call {
  std::vector<std::int32_t> values;  // the first int of every row offered
  // The count as offered. It is kept apart from values, which stays empty when a call brings no
  // row address.
  std::int32_t count;
  std::int32_t mode;
  // Set when the call has a null row address, which is how a reader is told that a run of rows has
  // ended.
  bool closing;
};

// The upper fields steer what reader_rows answers, and calls collects what it was offered. A test
// may change the script between flushes; the next call follows the new values.
struct reader_script {
  void* data = nullptr;          // the object read
  void* registration = nullptr;  // its registration there
  std::int32_t record = 4;       // bytes between rows
  std::int32_t consume = -1;     // -1 all; -2 half of each offer (rounded up)
  // Goes back to the data object in items[4] and decides what happens to the reader's position
  // after the call. With 0 the reader stays at the row it was offered.
  std::int32_t move = qis::MOVE_ADVANCE;
  bool unregister = false;  // drops its own registration during the call
  // When set, reader_rows returns it before writing any answer item.
  status_t fail = ST_OK;
  std::vector<offered_call> calls;
};

// Keyed by the reader object, so one method can serve several readers, each with a script of its
// own. The keys also serve as the list of readers that TearDown destroys.
std::map<void*, reader_script> scripts;

// Records the offer first and then answers from the script. Since the record is made before the
// failure check, refused offers show up in calls too.
status_t reader_rows(void* object, const method_context*, std::int32_t, std::int32_t count,
                     argument_item* items) {
  reader_script& s = scripts[object];
  EXPECT_EQ(count, 6);
  offered_call c{{}, items[1].value, items[2].value, items[0].address == nullptr};
  for (std::int32_t i = 0; i < items[1].value && items[0].address != nullptr; ++i) {
    std::int32_t v = 0;
    std::memcpy(&v, static_cast<const char*>(items[0].address) + static_cast<std::ptrdiff_t>(i) * s.record,
                4);
    c.values.push_back(v);
  }
  s.calls.push_back(c);
  if (s.fail != ST_OK) return s.fail;
  // Half is rounded up, so a reader that is offered rows takes at least one and the offers come to
  // an end: 4 rows give 2, then 2 give 1, then 1 gives 1.
  if (s.consume == -2)
    items[3].value = (items[1].value + 1) / 2;
  else
    items[3].value = s.consume;
  items[4].value = s.move;
  // The registration is dropped while the data object is still in the middle of its flush, which
  // is the case these tests want. The vector is a temporary that lives until the call has
  // returned.
  if (s.unregister)
    return qis::wobmth(s.data, nullptr, OM_TERM_TRANSFER, 1,
                       std::vector<argument_item>{make_address_item(0, ITEM_ADDRESS, s.registration)}.data());
  return ST_OK;
}

// Defines the class for any request, without looking at the operation. OM_NOTE is the method under
// which reader_rows is reached, and the registrations below name the same id.
status_t reader_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  static const qis::class_declaration decl{"RTEST", "READER", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0,
                                           0,       0};
  static const method_declaration_row rows[] = {{.method_id = OM_NOTE}};
  static const qis::method_to_bind binds[] = {{OM_NOTE, &reader_rows, BIND_INSTANCE_METHOD}};
  qis::class_definition d{&decl, rows, {}, 8, {}, binds};
  return qis::define_class(r, d);
}

// Supplies data objects with one int column whose values equal their row numbers, and readers that
// follow a script. With that, an expected result can be written as a range of numbers.
class rows_test : public data_test {
 protected:
  void SetUp() override {
    data_test::SetUp();
    scripts.clear();
    platform::register_module_entry(host(), "rtest", &reader_entry);
  }
  void TearDown() override {
    for (void* d : owned_) destroy(d);
    // Runs after the data objects are gone, because those still hold references to their readers.
    // A test must not destroy a reader made by reader() itself, as its key would still be in the
    // map here.
    for (auto& [reader, s] : scripts) destroy(reader);
    scripts.clear();
    data_test::TearDown();
  }
  // The attribute fields of the buffer sizes and modes (the stand-in's
  // object system sets no attributes).
  static status_t set_attribute(void* d, argument_item item) {
    qis::data_fields& f = block(d)->data;
    switch (item.key) {
      case KEY_333:
        f.rows_per_buffer = item.value;
        return ST_OK;
      case KEY_BUFFER_BYTES:
        f.bytes_per_buffer = item.value;
        return ST_OK;
      case KEY_332:
        f.row_at_a_time = item.value;
        return ST_OK;
      case KEY_KEEP_ALL_ROWS:
        f.keep_all_rows = item.value;
        return ST_OK;
      default:
        return ST_UNKNOWN_KEY;
    }
  }
  // A data object with one int column read from `values` (4-byte rows).
  void* int_data(const std::vector<argument_item>& attributes = {}) {
    void* d = make_data();
    EXPECT_EQ(send(d, OM_NEW_COL,
                   {make_int_item(KEY_TYPE, 3), make_address_item(KEY_ADDRESS, ITEM_ADDRESS, values_),
                    handle_item(KEY_NAME, handle("V"))}),
              ST_OK);
    for (const argument_item& a : attributes) EXPECT_EQ(set_attribute(d, a), ST_OK);
    return d;
  }
  // Puts n rows: values_ gets next_value_ ... first.
  status_t put(void* d, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) values_[i] = next_value_++;
    return send(d, OM_PUT, {make_int_item(KEY_ROW_COUNT, n)});
  }
  // Makes a reader, registers it with d and gives it a script. The first item goes in with key 0
  // and comes back as KEY_TRANSFER with the address of the registration, which later calls use to
  // pause or drop it.
  void* reader(void* d, std::vector<argument_item> extra = {}) {
    argument_item make[3] = {make_text_item(KEY_FAMILY, "rtest", 5), make_text_item(KEY_CLASS, "reader", 6),
                             make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    EXPECT_EQ(qis::wobmth(session_->root, nullptr, OM_NEW_INSTANCE, 3, make), ST_OK);
    void* r = make[2].address;
    std::vector<argument_item> items = {make_address_item(0, ITEM_ADDRESS, nullptr),
                                        make_address_item(KEY_READER, ITEM_OBJECT, r),
                                        make_int_item(KEY_READER_METHOD, OM_NOTE)};
    items.insert(items.end(), extra.begin(), extra.end());
    EXPECT_EQ(send_items(d, OM_INIT_TRANSFER, items), ST_OK);
    EXPECT_EQ(items[0].key, KEY_TRANSFER);
    reader_script& s = scripts[r];
    s.data = d;
    s.registration = items[0].address;
    return r;
  }
  // Joins the rows the reader took, leaving out those it was offered but left. Offers of 1 to 4,
  // then 3 and 4, then 4 give a half taker 1, 2, then 3, then 4. Calls without rows add nothing,
  // since the count is limited to the values recorded. The result is meaningful for consume -1 and
  // -2.
  std::vector<std::int32_t> all_values(void* r) {
    std::vector<std::int32_t> out;
    for (const offered_call& c : scripts[r].calls) {
      std::int32_t taken = scripts[r].consume == -2 ? (c.count + 1) / 2 : c.count;
      out.insert(out.end(), c.values.begin(),
                 c.values.begin() + std::min<std::size_t>(taken, c.values.size()));
    }
    return out;
  }
  static std::vector<std::int32_t> range(std::int32_t from, std::int32_t to) {
    std::vector<std::int32_t> v;
    for (std::int32_t i = from; i <= to; ++i) v.push_back(i);
    return v;
  }
  // The memory behind the column of int_data. A put of n rows overwrites the first n places, so
  // rows already put must have been copied into the buffer.
  std::int32_t values_[64] = {};
  std::int32_t next_value_ = 1;
  std::vector<void*> owned_;
};

// Each case names one rule. A row count of 10 gives 11 rows, 11 * 4 = 44 bytes. Without sizes the
// page decides: 60 lines of 24 bytes are 1440. The caps come next: 500 lines become 200 rows, and
// 200 * 100 = 20000 bytes exceed 16384, which leaves 163 whole rows or 16300 bytes.
TEST_F(rows_test, buffers_are_sized_from_the_page_or_the_attributes) {
  struct sizing_case {
    const char* what;
    std::int32_t columns;  // 4-byte columns: the record length is 4 times this
    std::vector<argument_item> attributes;
    std::int32_t page;
    status_t status;
    // The values expected in the block after OM_INIT. A byte size is fitted to whole records: 3
    // bytes grow to one record of 8, and 20 bytes shrink to two records, 16. In the conflict case
    // the fields keep what the test set.
    std::int32_t rows, bytes;
  } cases[] = {
      {"10 rows per buffer hold 11", 1, {make_int_item(KEY_333, 10)}, 60, ST_OK, 11, 44},
      {"page of 60 lines, 24-byte record", 6, {}, 60, ST_OK, 60, 1440},
      {"page of 500 lines is capped at 200 rows", 1, {}, 500, ST_OK, 200, 800},
      {"200 rows of 100 bytes are capped at 16384 bytes", 25, {}, 500, ST_OK, 163, 16300},
      {"bytes below one record grow to one", 2, {make_int_item(KEY_BUFFER_BYTES, 3)}, 60, ST_OK, 1, 8},
      {"bytes are cut to whole records", 2, {make_int_item(KEY_BUFFER_BYTES, 20)}, 60, ST_OK, 2, 16},
      {"row at a time holds one record", 3, {make_int_item(KEY_332, 1)}, 60, ST_OK, 1, 12},
      {"both sizes conflict",
       1,
       {make_int_item(KEY_333, 10), make_int_item(KEY_BUFFER_BYTES, 100)},
       60,
       qis::ST_BUFFER_SIZE_CONFLICT,
       10,
       100},
  };
  for (auto& c : cases) {
    // Set before OM_INIT, which takes the page size from here when no buffer size was given.
    host().area<platform::data_rows_state>().page_size = c.page;
    void* d = make_data();
    for (std::int32_t i = 0; i < c.columns; ++i)
      ASSERT_EQ(send(d, OM_NEW_COL,
                     {make_int_item(KEY_TYPE, 3),
                      handle_item(KEY_NAME, handle(("C" + std::to_string(i)).c_str()))}),
                ST_OK);
    for (const argument_item& a : c.attributes) ASSERT_EQ(set_attribute(d, a), ST_OK);
    EXPECT_EQ(send(d, OM_INIT, {}), c.status) << c.what;
    EXPECT_EQ(block(d)->data.rows_per_buffer, c.rows) << c.what;
    EXPECT_EQ(block(d)->data.bytes_per_buffer, c.bytes) << c.what;
    // This holds for the conflict case as well: the call reports the clash, yet the object counts
    // as initialised.
    EXPECT_EQ(block(d)->super.progress, qis::PROGRESS_INITIALISED) << c.what;
    destroy(d);
  }
}

// A pool that refuses every block above a size, to see the buffer halved.
struct limited_pool : host_pool {
  // The pool that does the work. It is a separate pool, so the test can delete it once the objects
  // are gone.
  host_pool* real;
  std::uint32_t limit;
  static void* allocate_(host_pool* p, std::uint32_t size, std::uint32_t flags) {
    auto* self = static_cast<limited_pool*>(p);
    // A request of exactly the limit still passes. A refusal is a null address, which the caller
    // has to notice.
    return size > self->limit ? nullptr : self->real->allocate(self->real, size, flags);
  }
  static std::int32_t release_(host_pool* p, void* address, std::uint32_t size, std::uint32_t flags) {
    // The release names the real pool, because that is where the block was taken from.
    auto* self = static_cast<limited_pool*>(p);
    return self->real->release(self->real, address, size, flags);
  }
};

TEST_F(rows_test, a_buffer_that_cannot_be_had_is_halved_down_to_one_record) {
  limited_pool pool;
  pool.allocate = &limited_pool::allocate_;
  pool.release = &limited_pool::release_;
  pool.real = platform::create_pool(host(), v_global_gcb_anchor->default_pool, "limited", false);
  // The object itself also comes from this pool, so the limit must leave room for its blocks and
  // still refuse the full row buffer.
  pool.limit = 3000;
  struct halving_case {
    std::int32_t length;  // one fixed-text column: the record is length + 4
    status_t status;
    std::int32_t rows;
  } cases[] = {{96, ST_OK, 25}, {2000, ST_OBJ_NO_MEMORY, -1}};
  // First case: 101 records of 100 bytes are 10100; halving gives 5050, then 2525, which is below
  // 3000 and holds 25 rows. Second case: 101 * 2004 = 202404 is halved down to 3162, still too
  // much, and the next half, 1581, is smaller than one record, so the object gives up.
  for (const halving_case& c : cases) {
    void* d = make_data(&pool);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(send(d, OM_NEW_COL,
                   {make_int_item(KEY_TYPE, 17), make_int_item(KEY_LENGTH, c.length),
                    handle_item(KEY_NAME, handle("T"))}),
              ST_OK);
    // 100 rows: 101 records asked for, halved until the pool gives them.
    ASSERT_EQ(set_attribute(d, make_int_item(KEY_333, 100)), ST_OK);
    EXPECT_EQ(send(d, OM_INIT, {}), c.status) << c.length;
    if (c.status == ST_OK) {
      EXPECT_EQ(block(d)->data.rows_per_buffer, c.rows);
      // The byte size stays at the halved 2525 and is not cut back to 25 whole records, which
      // would be 2500.
      EXPECT_EQ(block(d)->data.bytes_per_buffer, 101 * 100 / 4);
    } else {
      EXPECT_EQ(send(d, OM_PUT, {}), ST_OBJ_NO_MEMORY);  // no buffer to put into
    }
    destroy(d);
  }
  // The real pool goes last, after each object drawn from it has been destroyed.
  platform::delete_pool(host(), pool.real);
}

// Builds one column for each kind of value, puts two rows and looks at the raw bytes in the
// buffer. The second row is needed for the counter column alone.
TEST_F(rows_test, values_are_stored_by_storage_type) {
  void* d = make_data();
  const char fixed[] = "AB      ";
  const char* c_string = "hello";
  // The length of 3 counts and not the end of the string, so "xyz" is what gets stored.
  qis::counted_text_source counted{0, 3, 0, "xyzzy"};
  qis::counted_text_source pooled{0, 5, 0, "abcde"};
  double number = 1.0;
  std::int16_t shorts = 7;
  host_variable_descriptor variable{};
  // The descriptor gives the variable a length of 4 while its value is a full double. The column
  // HIGH has no KEY_TYPE and takes its form from here.
  variable.name = "SHORTNUM";
  variable.name_length = 8;
  variable.length = 4;
  // Adds the name to the items and sends OM_NEW_COL. The order of these calls matters, because the
  // checks below find the columns by their position.
  auto column = [&](const char* name, std::vector<argument_item> items) {
    items.push_back(handle_item(KEY_NAME, handle(name)));
    EXPECT_EQ(send(d, OM_NEW_COL, items), ST_OK) << name;
  };
  column("F6", {make_int_item(KEY_TYPE, 6), make_int_item(KEY_LENGTH, 8),
                make_address_item(KEY_ADDRESS, ITEM_ADDRESS, const_cast<char*>(fixed))});
  column("F17", {make_int_item(KEY_TYPE, 17), make_int_item(KEY_LENGTH, 8),
                 make_address_item(KEY_ADDRESS, ITEM_ADDRESS, const_cast<char*>(fixed))});
  // A negative length marks a source that ends at its zero byte. The column is 10 wide, and
  // "hello" is padded with blanks to fill it.
  column("NUL", {make_int_item(KEY_TYPE, 6), make_int_item(KEY_LENGTH, -10),
                 make_address_item(KEY_ADDRESS, ITEM_ADDRESS, const_cast<char*>(c_string))});
  column("CNT", {make_int_item(KEY_TYPE, 20), make_int_item(KEY_LENGTH, 6),
                 make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &counted)});
  // With length 0 the row has no room for the text. It holds a pointer to a copy instead, with the
  // text's length in front.
  column("POOL", {make_int_item(KEY_TYPE, 20), make_int_item(KEY_LENGTH, 0),
                  make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &pooled)});
  column("SHORT", {make_int_item(KEY_TYPE, 2), make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &shorts)});
  column("HIGH", {make_address_item(KEY_VARIABLE, ITEM_ADDRESS, &variable),
                  make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &number)});
  // A counter needs no address: it starts at 5 and goes up by one with each row.
  column("N", {make_int_item(KEY_TYPE, 3), make_int_item(KEY_COUNTER_START, 5)});
  ASSERT_EQ(send(d, OM_INIT, {}), ST_OK);
  ASSERT_EQ(send(d, OM_PUT, {}), ST_OK);
  ASSERT_EQ(send(d, OM_PUT, {}), ST_OK);
  const std::uint8_t* row = block(d)->rows.first_buffer->address;
  std::int32_t record = block(d)->data.record_length;
  // Walks the column chain; the first column is number 1. n must not be larger than the number of
  // columns, since the walk does not stop at the end of the chain.
  auto at = [&](std::int32_t n) {
    qis::data_column* c = block(d)->data.first;
    for (std::int32_t i = 1; i < n; ++i) c = c->next;
    return c->row_offset;
  };
  // A text value has its length in the 4 bytes just before it. For the other columns those bytes
  // mean something else, so ask for text columns only.
  auto stored_length = [&](std::int32_t n) {
    std::int32_t v = 0;
    std::memcpy(&v, row + at(n) - 4, 4);
    return v;
  };
  auto text_at = [&](std::int32_t n, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(row + at(n)), length);
  };
  EXPECT_EQ(text_at(1, 8), fixed);
  EXPECT_EQ(stored_length(1), 2);  // without trailing blanks
  EXPECT_EQ(text_at(2, 8), fixed);
  EXPECT_EQ(stored_length(2), 8);  // type 17 keeps them
  EXPECT_EQ(text_at(3, 10), "hello     ");
  EXPECT_EQ(stored_length(3), 5);
  EXPECT_EQ(text_at(4, 6), "xyz   ");
  EXPECT_EQ(stored_length(4), 3);
  const char* copy = nullptr;
  std::memcpy(&copy, row + at(5), sizeof copy);
  ASSERT_NE(copy, nullptr);
  // The row must point at a copy of its own; otherwise a producer that changes its text after the
  // put would change the row as well.
  EXPECT_NE(copy, pooled.text);
  EXPECT_EQ(std::string(copy, 5), "abcde");
  EXPECT_EQ(stored_length(5), 5);
  std::int16_t s = 0;
  std::memcpy(&s, row + at(6), 2);
  EXPECT_EQ(s, 7);
  // A 4-byte numeric from a variable keeps the double's high-order bytes.
  std::uint8_t high[4];
  // Bytes 4 to 7 of the double are its high-order half where the low byte comes first. For 1.0
  // they are 00 00 F0 3F, while the lower half is zero, so mixing up the halves would show.
  std::memcpy(high, reinterpret_cast<const std::uint8_t*>(&number) + 4, 4);
  EXPECT_EQ(std::memcmp(row + at(7), high, 4), 0);
  std::int32_t n1 = 0, n2 = 0;
  std::memcpy(&n1, row + at(8), 4);
  std::memcpy(&n2, row + record + at(8), 4);
  EXPECT_EQ(n1, 5);
  EXPECT_EQ(n2, 6);
  destroy(d);
}

// Counting rows from 0, a repeat of 2 reads element i / 2, a cycle of 2 reads i % 2, and both
// together read (i / 2) % 2. Row 4 then gives 4 / 2 = 2 and 2 % 2 = 0, which is the first element,
// 10.
TEST_F(rows_test, sources_repeat_and_cycle) {
  std::int32_t source[4] = {10, 20, 30, 40};
  struct source_case {
    const char* what;
    std::vector<argument_item> items;
    std::vector<std::int32_t> expected;
  } cases[] = {
      {"direct", {}, {10, 20, 30, 40, 0, 0}},
      {"repeat 2", {make_int_item(KEY_REPEAT_COUNT, 2)}, {10, 10, 20, 20, 30, 30}},
      {"cycle 2", {make_int_item(KEY_REPEAT_CYCLE, 2)}, {10, 20, 10, 20, 10, 20}},
      {"repeat 2 cycle 2",
       {make_int_item(KEY_REPEAT_COUNT, 2), make_int_item(KEY_REPEAT_CYCLE, 2)},
       {10, 10, 20, 20, 10, 10}},
  };
  for (auto& c : cases) {
    // Six elements, so the direct case can read six rows without leaving the array. The last two
    // are the zeros it expects.
    std::int32_t wide[6] = {10, 20, 30, 40, 0, 0};
    void* d = make_data();
    c.items.push_back(make_int_item(KEY_TYPE, 3));
    c.items.push_back(make_address_item(KEY_ADDRESS, ITEM_ADDRESS, wide));
    c.items.push_back(handle_item(KEY_NAME, handle("V")));
    ASSERT_EQ(send(d, OM_NEW_COL, c.items), ST_OK);
    ASSERT_EQ(send(d, OM_INIT, {}), ST_OK);
    ASSERT_EQ(send(d, OM_PUT, {make_int_item(KEY_ROW_COUNT, 6)}), ST_OK) << c.what;
    std::vector<std::int32_t> got(6);
    std::memcpy(got.data(), block(d)->rows.first_buffer->address, 24);
    EXPECT_EQ(got, c.expected) << c.what;
    destroy(d);
  }
  // Columns without a source read the put's rows, KEY_STRIDE apart.
  void* d = make_data();
  ASSERT_EQ(send(d, OM_NEW_COL,
                 {make_int_item(KEY_TYPE, 3), make_int_item(KEY_OFFSET, 4),
                  handle_item(KEY_NAME, handle("SECOND"))}),
            ST_OK);
  ASSERT_EQ(send(d, OM_INIT, {}), ST_OK);
  // The column reads at offset 4 within rows 8 bytes apart. Row 0 starts at byte 0 and gives
  // source[1], 20; row 1 starts at byte 8 and gives source[3], 40.
  ASSERT_EQ(send(d, OM_PUT,
                 {make_address_item(KEY_ADDRESS, ITEM_ADDRESS, source), make_int_item(KEY_STRIDE, 8),
                  make_int_item(KEY_ROW_COUNT, 2)}),
            ST_OK);
  std::int32_t got[2];
  std::memcpy(got, block(d)->rows.first_buffer->address, 8);
  EXPECT_EQ(got[0], 20);
  EXPECT_EQ(got[1], 40);
  // Without an address there is nothing to read: refused, not read from 0.
  EXPECT_EQ(send(d, OM_PUT, {}), ST_BAD_ITEM);
  // The refused put added nothing; the count is still that of the put before it.
  EXPECT_EQ(block(d)->super.rows_put, 2);
  destroy(d);
}

// Goes through the calls that do not fit the object's state or items, first before and then after
// OM_INIT. Unless noted, a refusal leaves the object usable, so one object serves the whole list.
TEST_F(rows_test, refused_calls) {
  void* d = int_data();
  struct refusal {
    const char* what;
    std::int32_t id;
    std::vector<argument_item> items;
    status_t status;
  } before_init[] = {
      {"put before init", OM_PUT, {}, ST_WRONG_STATE},
      {"term before init: no buffer", OM_TERM, {}, ST_OBJ_NO_MEMORY},
      {"flush before init: no buffer", OM_FLUSH, {}, ST_OBJ_NO_MEMORY},
  };
  for (auto& c : before_init) EXPECT_EQ(send_items(d, c.id, c.items), c.status) << c.what;
  ASSERT_EQ(send(d, OM_INIT, {}), ST_OK);
  // Its address stands for a registration the object does not know. OM_TERM_TRANSFER reports that,
  // whereas OM_PAUSE_TRANSFER lets it pass with ST_OK.
  int other = 0;
  refusal after_init[] = {
      {"init twice", OM_INIT, {}, ST_WRONG_STATE},
      {"put with an unknown key", OM_PUT, {make_int_item(KEY_TYPE, 1)}, ST_UNKNOWN_KEY},
      {"register with two items",
       OM_INIT_TRANSFER,
       {make_int_item(0, 0), make_int_item(0, 0)},
       ST_TOO_FEW_ITEMS},
      {"register without a reader",
       OM_INIT_TRANSFER,
       {make_int_item(0, 0), make_address_item(0, ITEM_OBJECT, nullptr), make_int_item(0, OM_NOTE)},
       ST_BAD_ITEM},
      {"unregister a stranger",
       OM_TERM_TRANSFER,
       {make_address_item(0, ITEM_ADDRESS, &other)},
       qis::ST_UNKNOWN_TRANSFER},
      {"pause a stranger", OM_PAUSE_TRANSFER, {make_address_item(0, ITEM_ADDRESS, &other)}, ST_OK},
      {"note", OM_NOTE, {}, ST_OK},
      {"read", OM_READ, {}, ST_OK},
      {"new column after init", OM_NEW_COL, {make_int_item(KEY_TYPE, 3)}, ST_WRONG_STATE},
  };
  for (auto& c : after_init) EXPECT_EQ(send_items(d, c.id, c.items), c.status) << c.what;
  void* r = reader(d);
  // The first three items of a registration go by position, so their keys may be 0. From the
  // fourth on the key counts, and KEY_TYPE is not one that is accepted here.
  std::vector<argument_item> unknown = {make_int_item(0, 0), make_address_item(0, ITEM_OBJECT, r),
                                        make_int_item(0, OM_NOTE), make_int_item(KEY_TYPE, 1)};
  EXPECT_EQ(send_items(d, OM_INIT_TRANSFER, unknown), ST_UNKNOWN_KEY);
  destroy(d);
}

// Two readers share a buffer but advance separately. The flush keeps offering the rest to the slow
// one before the buffer is emptied, so its rows are not lost when the memory is used again.
TEST_F(rows_test, a_slow_reader_is_offered_the_rest_again_in_the_same_flush) {
  void* d = int_data({make_int_item(KEY_333, 3)});  // buffers of 4 rows
  ASSERT_EQ(send(d, OM_INIT, {}), ST_OK);
  void* fast = reader(d);
  void* slow = reader(d);
  scripts[slow].consume = -2;
  ASSERT_EQ(put(d, 4), ST_OK);  // fills the buffer: one flush
  ASSERT_EQ(scripts[fast].calls.size(), 1u);
  EXPECT_EQ(scripts[fast].calls[0].values, range(1, 4));
  ASSERT_EQ(scripts[slow].calls.size(), 3u);
  // Half of 4 leaves 2, half of 2 leaves 1, and the last row is taken whole: three calls in one
  // flush.
  EXPECT_EQ(scripts[slow].calls[0].count, 4);
  EXPECT_EQ(scripts[slow].calls[1].count, 2);
  EXPECT_EQ(scripts[slow].calls[2].count, 1);
  EXPECT_EQ(all_values(slow), range(1, 4));
  // The next buffer reuses the memory: row 5 is offered from its start.
  ASSERT_EQ(put(d, 4), ST_OK);
  EXPECT_EQ(all_values(fast), range(1, 8));
  EXPECT_EQ(all_values(slow), range(1, 8));
  // KEY_DELETE 0 keeps the object after termination, so that the test can destroy it itself.
  ASSERT_EQ(send(d, OM_TERM, {make_int_item(KEY_DELETE, 0)}), ST_OK);
  // Nothing new at the end: each reader gets one closing call of mode 1.
  ASSERT_FALSE(scripts[fast].calls.empty());
  EXPECT_TRUE(scripts[fast].calls.back().closing);
  EXPECT_EQ(scripts[fast].calls.back().mode, qis::FLUSH_FINAL);
  destroy(d);
}

// Buffers hold 4 rows, so 12 rows fill three and leave none waiting. With reuse, those rows are
// gone when the reader arrives and it begins at row 13. With all rows kept, it is given everything
// from row 1.
TEST_F(rows_test, late_readers_start_after_the_rows_put_unless_all_rows_are_kept) {
  struct late_case {
    const char* what;
    std::vector<argument_item> attributes;
    std::vector<std::int32_t> expected;
  } cases[] = {
      {"reuse", {make_int_item(KEY_333, 3)}, {13, 14}},
      {"keep all rows", {make_int_item(KEY_333, 3), make_int_item(KEY_KEEP_ALL_ROWS, 1)}, range(1, 14)},
  };
  for (auto& c : cases) {
    // Starts the numbering again for each object, so that values and row numbers agree in the
    // second case too.
    next_value_ = 1;
    void* d = int_data(c.attributes);
    ASSERT_EQ(send(d, OM_INIT, {}), ST_OK);
    ASSERT_EQ(put(d, 12), ST_OK);  // three full buffers, nobody reading
    void* r = reader(d);
    ASSERT_EQ(put(d, 2), ST_OK);
    ASSERT_EQ(send(d, OM_TERM, {make_int_item(KEY_DELETE, 0)}), ST_OK);
    EXPECT_EQ(all_values(r), c.expected) << c.what;
    destroy(d);
  }
}

// Ends a group twice, first with KEY_BY_END and then with KEY_FORCE, and compares a reader that
// has taken its rows with one that has not.
TEST_F(rows_test, by_group_ends_close_idle_readers_and_restart_the_rows) {
  void* d = int_data({make_int_item(KEY_333, 10)});
  ASSERT_EQ(send(d, OM_INIT, {}), ST_OK);
  void* idle = reader(d);
  ASSERT_EQ(put(d, 2), ST_OK);
  ASSERT_EQ(send(d, OM_FLUSH, {}), ST_OK);  // idle takes both rows now
  void* late = reader(d);
  // The reader still sees the rows, but its position does not move, so it counts as not having
  // taken them.
  scripts[late].move = 0;  // takes nothing: stays at row 3
  ASSERT_EQ(put(d, 1), ST_OK);
  ASSERT_EQ(send(d, OM_TERM, {make_int_item(KEY_BY_END, 1)}), ST_OK);
  // idle got row 3 in this flush with mode 2 and no closing call; late got
  // row 3 as well, offered with mode 2.
  EXPECT_EQ(scripts[idle].calls.back().mode, qis::FLUSH_BY_END);
  EXPECT_FALSE(scripts[idle].calls.back().closing);
  EXPECT_EQ(scripts[late].calls.back().values, range(3, 3));
  ASSERT_EQ(send(d, OM_TERM, {make_int_item(KEY_FORCE, 1)}), ST_OK);
  // Nothing was put since: both readers get a closing call of mode 3.
  EXPECT_TRUE(scripts[idle].calls.back().closing);
  EXPECT_EQ(scripts[idle].calls.back().mode, qis::FLUSH_FORCED);
  EXPECT_TRUE(scripts[late].calls.back().closing);
  // A forced end starts the row count again at 0 and leaves the object receiving, so more rows can
  // be put. Row 3, which the late reader never took, is not offered to it again.
  EXPECT_EQ(block(d)->super.rows_put, 0);
  EXPECT_EQ(block(d)->super.progress, qis::PROGRESS_RECEIVING);
  ASSERT_EQ(put(d, 1), ST_OK);
  EXPECT_EQ(block(d)->super.rows_put, 1);
  // A requested termination keeps rows and state.
  ASSERT_EQ(send(d, OM_TERM, {make_int_item(KEY_2670, 1)}), ST_OK);
  EXPECT_EQ(block(d)->super.rows_put, 1);
  EXPECT_EQ(block(d)->rows.rows_in_current, 1);
  destroy(d);
}

// Plays through three ways to end: no reader left, a reader that leaves later, and an object that
// is kept. Where the object deletes itself, d is dead afterwards and must not be destroyed again.
TEST_F(rows_test, a_terminated_object_deletes_itself_once_unkept_and_unread) {
  const std::size_t before = platform::live_objects(host());
  // No reader, not kept: gone at OM_TERM.
  void* d = int_data();
  ASSERT_EQ(send(d, OM_INIT, {}), ST_OK);
  ASSERT_EQ(send(d, OM_TERM, {make_int_item(KEY_DELETE, 1)}), ST_OK);
  EXPECT_EQ(platform::live_objects(host()), before);

  // A reader keeps it alive until it unregisters.
  d = int_data();
  ASSERT_EQ(send(d, OM_INIT, {}), ST_OK);
  void* r = reader(d);
  const std::size_t with_reader = platform::live_objects(host());
  ASSERT_EQ(send(d, OM_TERM, {}), ST_OK);
  EXPECT_EQ(platform::live_objects(host()), with_reader);
  ASSERT_EQ(send(d, OM_TERM_TRANSFER, {make_address_item(0, ITEM_ADDRESS, scripts[r].registration)}), ST_OK);
  // One object fewer: the data object went and the reader stayed. The reader's chain of references
  // is empty, so nothing in it leads to the deleted object.
  EXPECT_EQ(platform::live_objects(host()), with_reader - 1);
  EXPECT_EQ(static_cast<object_header*>(r)->references, nullptr);

  // Kept: survives the last reader too.
  d = int_data();
  ASSERT_EQ(send(d, OM_INIT, {}), ST_OK);
  r = reader(d);
  // KEY_DELETE 0 marks the object as kept. The last reader leaving no longer ends it, and
  // destroying it is up to the caller.
  ASSERT_EQ(send(d, OM_TERM, {make_int_item(KEY_DELETE, 0)}), ST_OK);
  ASSERT_EQ(send(d, OM_TERM_TRANSFER, {make_address_item(0, ITEM_ADDRESS, scripts[r].registration)}), ST_OK);
  EXPECT_EQ(block(d)->super.progress, qis::PROGRESS_TERMINATED);
  destroy(d);
}

// The first reader in the chain removes itself while the flush is walking that chain. The walk
// must still reach the second reader, and the first one's position must stay as it was.
TEST_F(rows_test, a_reader_that_unregisters_in_its_call_is_not_advanced) {
  void* d = int_data({make_int_item(KEY_333, 10)});
  ASSERT_EQ(send(d, OM_INIT, {}), ST_OK);
  void* leaving = reader(d);
  void* staying = reader(d);
  scripts[leaving].unregister = true;
  ASSERT_EQ(put(d, 3), ST_OK);
  ASSERT_EQ(send(d, OM_FLUSH, {}), ST_OK);
  EXPECT_EQ(scripts[leaving].calls.size(), 1u);
  EXPECT_EQ(all_values(staying), range(1, 3));
  // The record can still be read after it was dropped: the reader is cleared and the position is
  // the one it had before the call.
  auto* t = static_cast<qis::data_transfer*>(scripts[leaving].registration);
  EXPECT_EQ(t->next_row, 1);  // not moved
  EXPECT_EQ(t->reader, nullptr);
  // The record that left is no longer at the head of the chain; the remaining reader took its
  // place.
  EXPECT_EQ(block(d)->rows.first_reader, scripts[staying].registration);

  // After termination the last reader leaving inside a flush ends the
  // object once the flush is over.
  const std::size_t before = platform::live_objects(host());
  scripts[staying].unregister = true;
  ASSERT_EQ(send(d, OM_TERM, {}), ST_OK);  // closing call: staying leaves; not yet terminated
  EXPECT_EQ(platform::live_objects(host()), before - 1);
}

// Here the object was already terminated when its last reader leaves from inside a call. Deleting
// it at that moment would pull it away from under the running flush, so it goes once the flush is
// over.
TEST_F(rows_test, the_last_reader_leaving_during_a_flush_after_termination_defers_the_delete) {
  void* d = int_data({make_int_item(KEY_333, 10)});
  ASSERT_EQ(send(d, OM_INIT, {}), ST_OK);
  void* r = reader(d);
  ASSERT_EQ(send(d, OM_TERM, {}), ST_OK);  // kept alive by the reader
  const std::size_t before = platform::live_objects(host());
  scripts[r].unregister = true;
  // A second OM_TERM on the terminated object still flushes, and since there are no rows the
  // reader gets a closing call. The object is gone when this returns, so d is not used again.
  ASSERT_EQ(send(d, OM_TERM, {make_int_item(KEY_BY_END, 1)}), ST_OK);  // closing call: leaves
  EXPECT_EQ(platform::live_objects(host()), before - 1);
}

// First a paused reader that is passed over, then failures, which reach both the sender of the
// flush and the host's signals.
TEST_F(rows_test, paused_readers_wait_and_reader_failures_signal_the_task) {
  void* d = int_data({make_int_item(KEY_333, 10), make_int_item(KEY_KEEP_ALL_ROWS, 1)});
  ASSERT_EQ(send(d, OM_INIT, {}), ST_OK);
  void* r = reader(d);
  ASSERT_EQ(send(d, OM_PAUSE_TRANSFER, {make_address_item(0, ITEM_ADDRESS, scripts[r].registration)}), ST_OK);
  ASSERT_EQ(put(d, 2), ST_OK);
  ASSERT_EQ(send(d, OM_TERM, {make_int_item(KEY_FORCE, 1)}), ST_OK);
  EXPECT_TRUE(scripts[r].calls.empty());  // paused: no rows, no closing call
  ASSERT_EQ(send(d, OM_RESUME_TRANSFER, {make_address_item(0, ITEM_ADDRESS, scripts[r].registration)}),
            ST_OK);

  auto& signals = host().area<platform::data_rows_state>().signals;
  // The code signalled depends on the status: the two out-of-memory statuses give 1016, the bad
  // item gives 1012. The status itself comes back from the flush unchanged, extra bits included.
  struct failure_case {
    status_t status;
    std::int32_t code;
  } cases[] = {{ST_BAD_ITEM, 1012}, {ST_OBJ_NO_MEMORY, 1016}, {ST_NO_MEMORY | 0x400000, 1016}};
  for (const failure_case& c : cases) {
    // Cleared for each case, so the size check counts the signals of this flush alone.
    signals.clear();
    scripts[r].fail = c.status;
    ASSERT_EQ(put(d, 1), ST_OK);
    EXPECT_EQ(send(d, OM_FLUSH, {}), c.status);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].second, c.code);
  }
  // The rows not taken are still there for the next flush.
  scripts[r].fail = ST_OK;
  scripts[r].calls.clear();
  ASSERT_EQ(send(d, OM_FLUSH, {}), ST_OK);
  ASSERT_EQ(scripts[r].calls.size(), 1u);
  // Three failed flushes left one new row each. The two rows put while the reader was paused are
  // not among them, because the forced termination started the rows again.
  EXPECT_EQ(scripts[r].calls[0].count, 3);
  destroy(d);
}

// A put after a flush its reader refused: the full buffer is offered again
// before the next row gets a place, never one row past its end, in every
// buffer mode.
TEST_F(rows_test, a_put_after_a_failed_flush_stays_inside_the_buffer) {
  struct mode_case {
    const char* name;
    std::vector<argument_item> attributes;
    std::vector<argument_item> reader_items;
  } cases[] = {
      {"reuse", {make_int_item(KEY_BUFFER_BYTES, 12)}, {}},
      {"keep all rows", {make_int_item(KEY_BUFFER_BYTES, 12), make_int_item(KEY_KEEP_ALL_ROWS, 1)}, {}},
      {"keep rows", {make_int_item(KEY_BUFFER_BYTES, 12)}, {make_int_item(KEY_KEEP_ROWS, 1)}},
  };
  for (const mode_case& c : cases) {
    SCOPED_TRACE(c.name);
    next_value_ = 1;
    void* d = int_data(c.attributes);
    ASSERT_EQ(send(d, OM_INIT, {}), ST_OK);
    ASSERT_EQ(block(d)->data.rows_per_buffer, 3);
    void* r = reader(d, c.reader_items);
    scripts[r].fail = ST_BAD_ITEM;
    // The put reports the reader's status, although its three rows are stored and stay in the
    // buffer.
    EXPECT_EQ(put(d, 3), ST_BAD_ITEM);
    // Refused again: the row is not stored and not counted.
    EXPECT_EQ(put(d, 1), ST_BAD_ITEM);
    EXPECT_EQ(block(d)->super.rows_put, 3);
    EXPECT_EQ(block(d)->rows.rows_in_current, 3);
    // The refused put used up the number 4 without storing a row. The count is set back so that
    // values and row numbers agree again.
    next_value_ = 4;
    scripts[r].fail = ST_OK;
    scripts[r].calls.clear();
    // The full buffer is offered first, now with success, which makes room for rows 4 and 5. The
    // checks below want each offer to stay within 3 rows and no row to be lost or given twice.
    EXPECT_EQ(put(d, 2), ST_OK);
    ASSERT_EQ(send(d, OM_FLUSH, {}), ST_OK);
    for (const offered_call& call : scripts[r].calls) EXPECT_LE(call.count, 3);
    EXPECT_EQ(all_values(r), range(1, 5));
    destroy(d);
  }
}

// A registration links two objects, and either may go first. Each half of the test destroys one
// side and checks that the other no longer refers to it.
TEST_F(rows_test, deleting_a_reader_or_the_data_object_clears_the_registration) {
  void* d = int_data({make_int_item(KEY_333, 10)});
  ASSERT_EQ(send(d, OM_INIT, {}), ST_OK);
  // A data object as reader: deleting it clears its registration field.
  void* other = make_data();
  // OM_NOTE is a method a data object has too, so the registration is accepted although this
  // reader is not a scripted one.
  std::vector<argument_item> items = {make_int_item(0, 0), make_address_item(0, ITEM_OBJECT, other),
                                      make_int_item(0, OM_NOTE)};
  ASSERT_EQ(send_items(d, OM_INIT_TRANSFER, items), ST_OK);
  auto* t = static_cast<qis::data_transfer*>(items[0].address);
  destroy(other);
  EXPECT_EQ(t->reader, nullptr);
  ASSERT_EQ(put(d, 2), ST_OK);
  EXPECT_EQ(send(d, OM_FLUSH, {}), ST_OK);  // the cleared registration is skipped

  // Deleting the data object takes its cells out of the readers' chains.
  void* r = reader(d);
  // The registration has put a cell into the chain of the reader's header. It has to be taken out
  // when d goes, because TearDown destroys the reader afterwards and its chain must not lead to
  // freed memory.
  ASSERT_NE(static_cast<object_header*>(r)->references, nullptr);
  destroy(d);
  EXPECT_EQ(static_cast<object_header*>(r)->references, nullptr);
}

// In a column of length 0 the row holds a pointer to a copied text. Once the buffer is emptied
// that pointer must be null, or a later row could pick up a text that belonged to an earlier one.
TEST_F(rows_test, pooled_texts_are_cleared_when_the_buffer_is_reused) {
  void* d = make_data();
  qis::counted_text_source text{0, 2, 0, "hi"};
  ASSERT_EQ(send(d, OM_NEW_COL,
                 {make_int_item(KEY_TYPE, 20), make_int_item(KEY_LENGTH, 0),
                  make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &text), make_int_item(KEY_STRIDE, 0),
                  handle_item(KEY_NAME, handle("P"))}),
            ST_OK);
  // A row count of 1 gives a buffer of two rows, so the put of two rows below fills it exactly.
  // With a stride of 0 both rows read the same source text.
  ASSERT_EQ(set_attribute(d, make_int_item(KEY_333, 1)), ST_OK);
  ASSERT_EQ(send(d, OM_INIT, {}), ST_OK);
  ASSERT_EQ(send(d, OM_PUT, {make_int_item(KEY_ROW_COUNT, 2)}),
            ST_OK);  // one full buffer, flushed and emptied
  const std::uint8_t* row = block(d)->rows.first_buffer->address + block(d)->data.first->row_offset;
  const void* first = nullptr;
  std::memcpy(&first, row, sizeof first);
  EXPECT_EQ(first, nullptr);
  destroy(d);
}

}  // namespace

namespace {

// Drives one reader through three moves and follows next_row and mark in its registration after
// each flush.
TEST_F(rows_test, marks_are_set_and_returned_to_without_offering_rows_for_ever) {
  void* d = int_data({make_int_item(KEY_333, 10)});
  ASSERT_EQ(send(d, OM_INIT, {}), ST_OK);
  void* r = reader(d);
  auto* t = static_cast<qis::data_transfer*>(scripts[r].registration);
  scripts[r].consume = 1;
  scripts[r].move = qis::MOVE_ADVANCE_AND_MARK;
  ASSERT_EQ(put(d, 2), ST_OK);
  ASSERT_EQ(send(d, OM_FLUSH, {}), ST_OK);
  EXPECT_EQ(scripts[r].calls.size(), 2u);  // one row a call
  EXPECT_EQ(t->next_row, 3);
  // Each call took one row and marked it: row 1 in the first call, row 2 in the second. Going back
  // to the mark later means continuing with the row after it, row 3.
  EXPECT_EQ(t->mark, 2);
  // A reader that always goes back to its mark is offered its rows once
  // per flush, not for ever.
  scripts[r].consume = -1;
  scripts[r].move = qis::MOVE_TO_MARK;
  scripts[r].calls.clear();
  ASSERT_EQ(put(d, 1), ST_OK);
  ASSERT_EQ(send(d, OM_FLUSH, {}), ST_OK);
  // The reader took row 3 and then asked to go back, so that row is again the next one. The flush
  // must notice that the position made no progress and stop offering.
  EXPECT_EQ(scripts[r].calls.size(), 1u);
  EXPECT_EQ(t->next_row, 3);
  // A consumed count above the offer takes only what was offered.
  scripts[r].consume = 50;
  scripts[r].move = qis::MOVE_ADVANCE;
  ASSERT_EQ(send(d, OM_FLUSH, {}), ST_OK);
  // One row was on offer, row 3, so the position moves to 4 and not on by 50.
  EXPECT_EQ(t->next_row, 4);
  destroy(d);
}

}  // namespace
