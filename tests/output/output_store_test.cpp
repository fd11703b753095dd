// An output persisted through an item store and restored into a new output
// object.
#include "tests/output/manager_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace manager_fixture;

// An output persisted through an item store and restored into a new output
// object; the store holds the output's part, the data object's reference
// and, in the store's own data directory, the data object's copy.
class output_store_test : public manager_test {
 protected:
  // The base set-up runs first because the store is started on the host it provides. A failed
  // assertion here returns from SetUp at once, so create is tried only on a store that did start.
  void SetUp() override {
    manager_test::SetUp();
    ASSERT_EQ(store_.start(host()), ST_OK);
    ASSERT_EQ(store_.create(), ST_OK);
  }
  // Undoes SetUp in reverse order, so the store is stopped while the host from the base set-up is
  // still in place.
  void TearDown() override {
    store_.stop(host());
    manager_test::TearDown();
  }
  // Opens a string table in directory and answers its address, which the manager writes back into
  // item 0. Each table opened here must go to drop_table before its directory is closed. The tests
  // pass mode 8 beside a directory opened for writing and TABLE_READ for the reading pass.
  void* string_table(void* manager, void* directory, std::int32_t mode) {
    argument_item open[4] = {make_address_item(0, ITEM_ADDRESS, nullptr), make_address_item(0, ITEM_ADDRESS, directory),
                             txt(0, "_strings_"), make_int_item(0, mode)};
    EXPECT_EQ(qis::wobmth(manager, nullptr, OM_STRING_TABLE, 4, open), ST_OK);
    return open[0].address;
  }
  void drop_table(void* manager, void* table) {
    argument_item t = make_address_item(0, ITEM_ADDRESS, table);
    EXPECT_EQ(qis::wobmth(manager, nullptr, OM_DEL_STRING_TABLE, 1, &t), ST_OK);
  }
  // A bare output in a pool of its own, as a reader of a store makes it.
  void* bare_output(qis::manager_block* mb, host_pool** pool) {
    // The pool must exist before the items below are built, since its address is copied into the
    // KEY_POOL item at that moment.
    EXPECT_EQ(host::wmrpc(pool, mb->task_pool, 1024, 1024, 128), ST_OK);
    argument_item make[3] = {object(0, nullptr), make_address_item(KEY_POOL, ITEM_ADDRESS, *pool),
                             object(KEY_STRING_MANAGER, mb->string_manager)};
    // The class's own cell is called directly, without going through a manager's method, so
    // nothing is added to the manager here. Item 0 goes in null and comes back holding the new
    // object.
    EXPECT_EQ(call_cell(mb->output_class->cells[CELL_NEW], mb->output_class, OM_NEW, 3, make), ST_OK);
    return make[0].address;
  }
  // Counterpart of bare_output: the pool travels as the one item of the delete call. The class is
  // taken from the first manager of the fixture, so at least one manager has to exist when this is
  // called.
  void drop_output(void* output, host_pool* pool) {
    argument_item del = make_address_item(0, ITEM_ADDRESS, pool);
    EXPECT_EQ(call_cell(qis::output_manager_of(managers.front())->output_class->cells[CELL_DELETE], output, OM_DELETE, 1,
                        &del),
              ST_OK);
  }
  qis_fixture::test_store store_;
};

TEST_F(output_store_test, an_output_comes_back_from_a_store_with_its_texts_scalars_and_data_object) {
  void* m = new_manager();
  qis::manager_block* mb = qis::output_manager_of(m);
  void* d = data(m);
  // Item 0 receives the output and item 1 supplies its data object; the rest are told apart by
  // key. The scalar takes two items, its name N under KEY_SCALAR followed by its value 12 under
  // KEY_VALUE.
  argument_item items[8] = {object(0, nullptr), object(0, d), handle(KEY_NAME, "Table"),
                            handle(KEY_OUTPUT_VIEW, "TABLE_VIEW"), txt(KEY_426, "extra text"),
                            handle(KEY_SCALAR, "N"), make_int_item(KEY_VALUE, 12), handle(KEY_310, "Second")};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_ADD_OUTPUT, 8, items), ST_OK);
  void* out = items[0].address;
  ASSERT_NE(out, nullptr);
  data_of_[out] = d;

  void* dir = nullptr;
  // This variable is deliberately not reset later: the open of the reading pass hands it over
  // again, so that pass uses the number the first open left here.
  std::int32_t number = -1;
  ASSERT_EQ(host::xysopen(store_.root, &dir, "_out_", 5, &number, 4, 2, nullptr), ST_OK);
  void* data_dir = nullptr;
  std::int32_t data_number = -1;
  ASSERT_EQ(host::xysopen(dir, &data_dir, "_data_", 6, &data_number, 4, 2, nullptr), ST_OK);
  // The data directory is created inside the output's directory and closed at once. It only has to
  // be there before OM_PERSIST below writes the data object's copy.
  ASSERT_EQ(host::xysclos(data_dir, 1), ST_OK);
  void* table = string_table(mb->string_manager, dir, 8);
  ASSERT_NE(table, nullptr);
  void* item = nullptr;
  ASSERT_EQ(host::xysopen(dir, &item, "output", 6, nullptr, 16, 2, nullptr), ST_OK);
  argument_item persist[2] = {make_address_item(0, ITEM_ADDRESS, item), make_address_item(0, ITEM_ADDRESS, table)};
  ASSERT_EQ(qis::wobmth(out, nullptr, OM_PERSIST_YOURSELF, 2, persist), ST_OK);
  // The reference to the data object goes into the same item, right behind the output's own part.
  // The item therefore stays open across both writes and is closed only afterwards.
  ASSERT_EQ(qis::qisstob(item, d, nullptr), ST_OK);
  ASSERT_EQ(host::xysclos(item, 1), ST_OK);
  drop_table(mb->string_manager, table);
  // The last item is read again after the call: its value is handed to OM_RESTORE_YOURSELF as the
  // number that goes with the stored copy.
  argument_item copy[4] = {object(0, m), make_address_item(0, ITEM_ADDRESS, store_.root),
                           object(0, mb->string_manager), make_int_item(0, 0)};
  ASSERT_EQ(qis::wobmth(d, nullptr, OM_PERSIST, 4, copy), ST_OK);
  ASSERT_EQ(host::xysclos(dir, 1), ST_OK);
  // The original output is ended before anything is read, so the checks below look at a separately
  // built object.
  ASSERT_EQ(end(m, out), ST_OK);

  ASSERT_EQ(host::xysopen(store_.root, &dir, "_out_", 5, &number, 4, 1, nullptr), ST_OK);
  table = string_table(mb->string_manager, dir, qis::TABLE_READ);
  ASSERT_NE(table, nullptr);
  host::item_attribute_block cursor{};
  // Opening with a cursor gives the restore its input: the stream is read through this block
  // rather than through the item handle. The item stays open until the checks are done.
  ASSERT_EQ(host::xysopen(dir, &item, "output", 6, nullptr, 16, 0x40001, &cursor), ST_OK);
  cursor.generations = 0;
  host_pool* pool = nullptr;
  void* restored = bare_output(mb, &pool);
  ASSERT_NE(restored, nullptr);
  // Item 3 is left null and item 4 repeats the number from the persist call. The optional seventh
  // item overrides the stored name, which is why the output saved as "Table" is expected back as
  // "Again", while the view name keeps its stored value.
  argument_item restore[7] = {make_address_item(0, ITEM_ADDRESS, &cursor), make_address_item(0, ITEM_ADDRESS, table),
                              make_address_item(0, ITEM_ADDRESS, dir), object(0, nullptr),
                              make_int_item(0, copy[3].value), make_int_item(0, 0), handle(KEY_NAME, "Again")};
  ASSERT_EQ(qis::wobmth(restored, nullptr, OM_RESTORE_YOURSELF, 7, restore), ST_OK);
  qis::output_block* r = qis::output_of(restored);
  // A null handle or a failed lookup becomes an empty string, so a lost text shows up as an
  // ordinary mismatch and not as a crash.
  auto text = [&](qis::text_handle h) {
    const char* t = nullptr;
    std::int32_t n = 0;
    return h != nullptr && !st_failed(qis::qisgstr(mb->string_manager, h, &t, &n)) ? std::string(t, n) : std::string();
  };
  EXPECT_EQ(text(r->name), "Again");
  EXPECT_EQ(text(r->view_name), "TABLE_VIEW");
  EXPECT_EQ(std::string(r->text426.bytes, r->text426.length), "extra text");
  EXPECT_EQ(r->second_label_flag, 1);
  ASSERT_NE(r->scalars, nullptr);
  ASSERT_NE(r->data_object, nullptr);
  EXPECT_NE(r->data_directory_token, nullptr);
  auto* data_header = static_cast<object_header*>(r->data_object);
  // The data block lies inside the object at an offset that its class records, so the address is
  // computed from the object's own header.
  EXPECT_EQ(reinterpret_cast<qis::data_block*>(static_cast<char*>(r->data_object) + data_header->cls->module_block_offset)
                ->data.column_count,
            1);
  // Item and table were both opened from the directory, so they are let go before it. The restored
  // data object is then deleted on its own, ahead of the output and its pool.
  host::xysclos(item, 0);
  drop_table(mb->string_manager, table);
  host::xysclos(dir, 0);
  qis::delete_object(r->data_object);
  drop_output(restored, pool);
}

// Restored texts of the persisted form whose counts run past the bytes
// that are there are refused, and the output lets go of what it read.
TEST_F(output_store_test, a_stream_whose_counts_run_past_its_end_is_refused) {
  void* m = new_manager();
  qis::manager_block* mb = qis::output_manager_of(m);
  void* dir = nullptr;
  std::int32_t number = -1;
  ASSERT_EQ(host::xysopen(store_.root, &dir, "_out_", 5, &number, 4, 2, nullptr), ST_OK);
  void* table = string_table(mb->string_manager, dir, 8);
  // Each row pairs a raw stream with a label; the label is printed when the expectation fails, so
  // the offending stream can be told from the others.
  struct stream_case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"a text count past the end", {4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b'}},
      {"a scalar count past the end", {4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0}},
      {"cut short", {4, 0, 0, 0, 0xFF, 0xFF}},
      {"a text, then nothing", {4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 'a', 'b'}},
  };
  for (const stream_case& c : cases) {
    // No stored item stands behind this cursor: it points straight at the row's bytes, which live
    // as long as the table of cases. The length is the exact vector size, so any count reaching
    // beyond it runs out of input.
    host::item_attribute_block cursor{};
    cursor.content = c.bytes.data();
    cursor.content_length = static_cast<std::uint32_t>(c.bytes.size());
    host_pool* pool = nullptr;
    // Every row gets a fresh output and pool, so nothing half read from one refused stream can
    // affect the next.
    void* restored = bare_output(mb, &pool);
    argument_item restore[6] = {make_address_item(0, ITEM_ADDRESS, &cursor), make_address_item(0, ITEM_ADDRESS, table),
                                make_address_item(0, ITEM_ADDRESS, dir), object(0, nullptr), make_int_item(0, 0),
                                make_int_item(0, 0)};
    EXPECT_EQ(qis::wobmth(restored, nullptr, OM_RESTORE_YOURSELF, 6, restore), ST_RESTORE_FAILED) << c.what;
    // This is a check as well as a clean-up: drop_output expects ST_OK, so an output must still be
    // deletable after its restore was refused.
    drop_output(restored, pool);
  }
  drop_table(mb->string_manager, table);
  host::xysclos(dir, 1);
}

}  // namespace
