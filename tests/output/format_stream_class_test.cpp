// FORMAT.STREAM: formats saved into items of a real item store and read
// back into one control data set, submitted once.
#include <gtest/gtest.h>

#include "host/item_store_services.h"
#include "host/status.h"
#include "host/types.h"
#include "output/format_stream.h"
#include "runtime/support/bytes.h"
#include "tests/output/format_fixture.h"

namespace {

using format_fixture::rows_added;
using format_fixture::submitted;

// Saves a format into an item of the store, reads it back through the stream object, and compares
// both the stored bytes and the rows that come out. Saving goes through a load and then OM_WRITE;
// reading goes through OM_READ or the two restore methods; put_raw bypasses the object so that a
// test can store bytes of its own choosing. The fixture's rows_added shows what a read produced,
// and submitted shows when those rows were handed on. Rows gather over several reads and go out
// together, at the next load or at the object's delete.
class format_stream_class_test : public format_test {
 protected:
  qis_fixture::test_store store;
  void SetUp() override {
    format_test::SetUp();
    ASSERT_EQ(store.start(host()), ST_OK);
    ASSERT_EQ(store.create(), ST_OK);
  }
  void TearDown() override {
    store.stop(host());
    format_test::TearDown();
  }
  status_t save(void* s, const char* format, const char* item) {
    // A format that cannot be loaded returns here, before anything is written under the item name.
    if (status_t st = load(s, format); st_failed(st)) return st;
    argument_item items[3] = {make_text_item(KEY_NAME, item, static_cast<std::uint16_t>(std::strlen(item))),
                              make_address_item(KEY_PARENT_NODE, ITEM_REFERENCE, store.root),
                              make_int_item(KEY_POSITION, 0)};
    return qis::wobmth(s, nullptr, OM_WRITE, 3, items);
  }
  status_t read(void* s, const char* item) {
    argument_item items[3] = {make_text_item(KEY_NAME, item, static_cast<std::uint16_t>(std::strlen(item))),
                              make_address_item(KEY_PARENT_NODE, ITEM_REFERENCE, store.root),
                              make_int_item(KEY_POSITION, 0)};
    return qis::wobmth(s, nullptr, OM_READ, 3, items);
  }
  status_t put_raw(const char* item, const std::string& bytes) {
    void* t = nullptr;
    if (status_t st = host::xysopen(store.root, &t, item, static_cast<std::int32_t>(std::strlen(item)), nullptr,
                                    16, 2, nullptr);
        st_failed(st))
      return st;
    status_t st = host::xyswrit(t, "*S", static_cast<int>(bytes.size()), bytes.data());
    // The item is closed even after a failed write, so it does not stay open; the write's status
    // then wins over the close's.
    status_t c = host::xysclos(t, 1);
    return st_failed(st) ? st : c;
  }
};

TEST_F(format_stream_class_test, a_saved_format_is_one_range_per_row_in_the_stream_layout) {
  void* s = create("format", "stream");
  ASSERT_EQ(save(s, "AGES", "AGES"), ST_OK);
  std::string bytes = store.bytes("AGES");
  // A 28-byte header and 148 bytes per range: 28 + 6 * 148 = 916.
  ASSERT_EQ(bytes.size(), 28u + 6 * 148);  // five ranges and OTHER
  auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  EXPECT_EQ(kiv::load_u32(b), 4u);
  EXPECT_EQ(kiv::load_u16(b + 6), 40);
  EXPECT_EQ(b[20], 'N');
  EXPECT_EQ(kiv::load_u32(b + 24), 6u);
  // Each text stands behind a 4-byte count, so the first START begins at 28 + 4 and is
  // blank-filled to 16.
  EXPECT_EQ(bytes.substr(28 + 4, 16), "1" + std::string(15, ' '));
  // The second range begins at 28 + 148 = 176; its HLO count is at 104 within the range and the
  // text at 108.
  EXPECT_EQ(bytes.substr(28 + 148 + 108, 11), "SL" + std::string(9, ' '));  // HLO of LOW-0

  // A format without ranges keeps its blank row.
  ASSERT_EQ(save(s, "EMPTY", "EMPTY"), ST_OK);
  bytes = store.bytes("EMPTY");
  ASSERT_EQ(bytes.size(), 28u + 148);
  EXPECT_EQ(bytes.substr(28 + 108, 11), "N" + std::string(10, ' '));
  EXPECT_EQ(destroy(s), ST_OK);
  EXPECT_TRUE(submitted.empty());
}

TEST_F(format_stream_class_test, formats_read_back_make_one_data_set_submitted_once_at_delete) {
  void* s = create("format", "stream");
  ASSERT_EQ(save(s, "AGES", "@$AGES"), ST_OK);
  ASSERT_EQ(save(s, "OUTER", "OUTER"), ST_OK);
  // The writing object is gone before the reading starts, so the rows below can come only from the
  // store.
  EXPECT_EQ(destroy(s), ST_OK);

  void* r = create("format", "stream");
  ASSERT_EQ(read(r, "@$AGES"), ST_OK);
  ASSERT_EQ(read(r, "OUTER"), ST_OK);
  // Six rows from AGES and then one from OUTER, which makes index 6 the OUTER row.
  ASSERT_EQ(rows_added.size(), 7u);
  EXPECT_EQ(field(rows_added[0].fmtname, 32), "AGES");  // marks dropped
  EXPECT_EQ(field(rows_added[0].label, 40), "low");
  EXPECT_EQ(rows_added[0].maximum, 40);
  EXPECT_EQ(field(rows_added[6].fmtname, 32), "OUTER");
  EXPECT_EQ(field(rows_added[6].start, 16) + "-" + field(rows_added[6].end, 16), "a-m");
  EXPECT_EQ(field(rows_added[6].label, 40), "INNER6.");
  EXPECT_TRUE(submitted.empty());
  EXPECT_EQ(destroy(r), ST_OK);
  EXPECT_EQ(submitted, std::vector<std::string>{"MAKEFORMATS CNTLIN=WORK.DATA1"});
}

TEST_F(format_stream_class_test, a_cut_item_restores_the_ranges_before_the_cut) {
  void* s = create("format", "stream");
  ASSERT_EQ(save(s, "AGES", "AGES"), ST_OK);
  std::string whole = store.bytes("AGES");
  // Keeps 28 + 296 + 60 = 384 bytes: the header, two whole ranges and 60 bytes of the third.
  ASSERT_EQ(put_raw("CUT", whole.substr(0, 28 + 2 * 148 + 60)), ST_OK);
  // The counts below are absolute, so rows of earlier calls have to go first.
  rows_added.clear();
  EXPECT_EQ(read(s, "CUT"), ST_FAIL);
  EXPECT_EQ(rows_added.size(), 2u);
  // Both read paths give the same rows for the same item.
  rows_added.clear();
  argument_item restore[4] = {make_address_item(0, ITEM_REFERENCE, store.root), make_text_item(0, "AGES", 4),
                              make_int_item(0, 0), make_address_item(0, ITEM_REFERENCE, nullptr)};
  ASSERT_EQ(qis::wobmth(s, nullptr, OM_MINI_RESTORE, 4, restore), ST_OK);
  ASSERT_EQ(qis::wobmth(s, nullptr, OM_RESTORE, 4, restore), ST_OK);
  ASSERT_EQ(rows_added.size(), 12u);
  // Rows 0 to 5 come from the first restore and 6 to 11 from the second; comparing whole rows
  // covers the fields no other test names.
  for (std::size_t k = 0; k < 6; ++k)
    EXPECT_EQ(std::memcmp(&rows_added[k], &rows_added[6 + k], sizeof rows_added[k]), 0) << k;
  // A loaded format submits what was read first.
  ASSERT_EQ(load(s, "OUTER"), ST_OK);
  // The rows read so far were still pending, and loading another format sends them out; the delete
  // below then has nothing left to submit.
  EXPECT_EQ(submitted.size(), 1u);
  EXPECT_EQ(destroy(s), ST_OK);
  EXPECT_EQ(submitted.size(), 1u);
}

}  // namespace
