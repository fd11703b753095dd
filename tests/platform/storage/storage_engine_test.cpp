// Contract tests of the stand-in's storage engine: the packed page layout,
// member headers that must agree with their file, space for records with
// the page lock left held, reads by positioning byte, and the
// record-number index.
#include "host/storage_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "host/kernel_tasks.h"
#include "host/libraries.h"
#include "platform/storage/storage_engine.h"
#include "runtime/support/bytes.h"
#include "tests/support/host_fixture.h"

namespace {

using host::record_id;

TEST(packed_layout, positions_fill_the_page_and_one_more_would_not_fit) {
  const struct {
    std::uint32_t record, page, positions, data_offset;
  } cases[] = {
      {40, 4096, 101, 40}, {33, 1024, 30, 32}, {8, 1024, 123, 40},
      {1, 1024, 888, 136}, {1000, 1024, 0, 0}, {0, 1024, 0, 0},
  };
  for (const auto& c : cases) {
    platform::packed_layout l{};
    bool ok = platform::layout_for(c.record, c.page, l);
    EXPECT_EQ(ok, c.positions != 0) << c.record;
    if (!ok) continue;
    EXPECT_EQ(l.positions, c.positions) << c.record;
    EXPECT_EQ(l.data_offset, c.data_offset) << c.record;
    EXPECT_EQ(l.data_offset % 8, 0u);
    EXPECT_LE(l.data_offset + l.positions * c.record, c.page);
    EXPECT_GT(((24 + (l.positions + 8) / 8 + 7) & ~7u) + (l.positions + 1) * c.record, c.page) << c.record;
  }
}

// One read by positioning byte from a current record: the status, and the
// record (its double) when the status delivers one.
struct read_case {
  const char* what;
  record_id current;
  record_id target;
  status_t status;
  double x;
};

void expect_reads(host::record_layer_handle* h, const std::vector<read_case>& cases) {
  for (const auto& c : cases) {
    h->current = c.current;
    std::uint8_t* record = nullptr;
    std::int32_t length = 8;
    EXPECT_EQ(host::yzread(h, &c.target, &record, &length), c.status) << c.what;
    if (c.status == ST_OK || c.status == host::SE_DELETED_RECORD) {
      ASSERT_NE(record, nullptr) << c.what;
      double x;
      std::memcpy(&x, record, 8);
      EXPECT_EQ(x, c.x) << c.what;
      EXPECT_EQ(length, 8) << c.what;
    }
    if (c.status == host::RS_END) {
      EXPECT_EQ(h->current.page, 0u) << c.what;
    }
  }
}

class engine_test : public host_test {
 protected:
  void SetUp() override {
    host_test::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("kiv_engine_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "m.kivstore").string();
  }
  void TearDown() override {
    if (m_ != nullptr) {
      EXPECT_EQ(platform::close_member(host(), m_), ST_OK);
    }
    host_test::TearDown();
    std::filesystem::remove_all(dir_);
  }

  // A member of n 8-byte records (the doubles 1 to n), 123 to a page,
  // placed with yzraloc as the record layer does.
  void make(int n, bool bitmap_pages = false) {
    ASSERT_EQ(platform::create_member(host(), path_, 8, "X:8", 1024, m_, bitmap_pages), ST_OK);
    host::record_layer_handle* h = &m_->handle;
    for (int i = 1; i <= n; ++i) {
      std::uint8_t* to = nullptr;
      record_id id{};
      ASSERT_EQ(host::yzraloc(h, 8, nullptr, &id, &to), ST_OK);
      double x = i;
      std::memcpy(to, &x, 8);
      ASSERT_NE(h->lock_bits & host::HL_PAGE_LOCK, 0);  // left held for the layer
      ASSERT_EQ(host::vtsfr(&h->pinned->lock), ST_OK);
      --h->pinned->exclusive_holders;
      h->lock_bits = 0;
      if (h->shared->first_page == 0) {
        h->shared->first_page = id.page;
        h->shared->first_slot = id.slot;
      }
      ++h->shared->record_count;
    }
  }
  void reopen(bool update) {
    ASSERT_EQ(platform::close_member(host(), m_), ST_OK);
    m_ = nullptr;
    ASSERT_EQ(platform::open_member(host(), path_, update, m_), ST_OK);
  }
  // Rewrites bytes of the closed member's file.
  void patch(std::size_t offset, const std::vector<std::uint8_t>& bytes) {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  std::filesystem::path dir_;
  std::string path_;
  platform::member_open* m_ = nullptr;
};

TEST_F(engine_test, space_is_handed_out_position_by_position_and_a_full_page_opens_the_next) {
  make(126);
  const host::member_shared_block& s = *m_->handle.shared;
  EXPECT_EQ(s.positions_per_page, 123);
  EXPECT_EQ(s.last_page, 3u);
  EXPECT_EQ(s.last_slot, 3u);
  EXPECT_EQ(platform::member_pages(m_), 3u);
  const std::uint8_t* page = m_->handle.page_buffer;
  EXPECT_EQ(kiv::load_u16(page + 18), 3);  // slot count of page 3
  EXPECT_EQ(page[17], 0x01);               // packed
  EXPECT_EQ(kiv::load_u32(page + 12), 1024u - s.data_offset - 3 * 8u);
}

TEST_F(engine_test, the_member_header_survives_a_close_and_an_open) {
  make(130);
  reopen(false);
  const host::member_shared_block& s = *m_->handle.shared;
  EXPECT_EQ(s.record_count, 130u);
  EXPECT_EQ(s.first_page, 2u);
  EXPECT_EQ(s.last_page, 3u);
  EXPECT_EQ(s.last_slot, 7u);
  EXPECT_EQ(s.record_length, 8u);
  EXPECT_EQ(platform::member_description(m_), "X:8");
  std::uint8_t* to = nullptr;
  record_id id{};
  EXPECT_EQ(host::yzraloc(&m_->handle, 8, nullptr, &id, &to), host::ST_FILE_READ_ONLY);  // an input open
}

// What each open of the engine tells the record layer in its state bits:
// the open that creates a member has it to itself (no page locks, so the
// record module lays down a new header directory); opens of a member that
// exists lock pages; an update open's close forces it. No open keeps header
// records among its data records (0x80): every member is of type 0.
TEST_F(engine_test, opens_set_the_layer_state_their_kind_calls_for) {
  make(3);
  struct {
    const char* what;
    int open;  // 0 the create open, 1 update, 2 input
    std::uint16_t set, clear;
  } const cases[] = {
      {"create", 0, host::HS_FORCE_AT_CLOSE, host::HS_LOCK_PAGES | host::HS_CHANGES},
      {"update", 1, host::HS_FORCE_AT_CLOSE | host::HS_LOCK_PAGES, host::HS_CHANGES},
      {"input", 2, host::HS_LOCK_PAGES, host::HS_FORCE_AT_CLOSE | host::HS_CHANGES},
  };
  for (const auto& c : cases) {
    if (c.open != 0) reopen(c.open == 1);
    const std::uint16_t state = m_->handle.state;
    EXPECT_EQ(state & c.set, c.set) << c.what;
    EXPECT_EQ(state & c.clear, 0) << c.what;
  }
}

TEST_F(engine_test, a_member_header_that_does_not_agree_with_its_file_is_refused) {
  make(130);
  ASSERT_EQ(platform::close_member(host(), m_), ST_OK);
  m_ = nullptr;
  const std::uint8_t u16max[] = {0xFF, 0xFF};
  const struct {
    const char* what;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
    status_t status;
  } cases[] = {
      {"magic", 8, {'X'}, platform::SE_NOT_MEMBER},
      {"record length", 16, {9}, platform::SE_BAD_HEADER},
      {"record length 0", 16, {0, 0, 0, 0}, platform::SE_BAD_HEADER},
      {"options", 28, {0x21}, platform::SE_BAD_HEADER},
      {"first after last", 32, {4}, platform::SE_BAD_HEADER},
      {"last page past the data pages", 40, {9}, platform::SE_BAD_HEADER},
      {"first slot past the positions", 36, {u16max[0], u16max[1]}, platform::SE_BAD_HEADER},
      {"count above the positions", 20, {0, 0, 1, 0}, platform::SE_BAD_HEADER},
      {"data pages past the file", 60, {7}, platform::SE_BAD_HEADER},
      {"description past the page", 64, {0xF0, 0x03}, platform::SE_BAD_HEADER},
  };
  std::vector<std::uint8_t> original(1024);
  {
    std::ifstream f(path_, std::ios::binary);
    f.read(reinterpret_cast<char*>(original.data()), 1024);
  }
  for (const auto& c : cases) {
    patch(0, original);
    patch(c.offset, c.bytes);
    platform::member_open* m = nullptr;
    EXPECT_EQ(platform::open_member(host(), path_, false, m), c.status) << c.what;
    EXPECT_EQ(m, nullptr) << c.what;
  }
  patch(0, original);
  ASSERT_EQ(platform::open_member(host(), path_, false, m_), ST_OK);
}

TEST_F(engine_test, a_damaged_data_page_fails_the_read_that_meets_it_and_marks_the_member) {
  make(130);
  ASSERT_EQ(platform::close_member(host(), m_), ST_OK);
  m_ = nullptr;
  patch(1024 * 2 + 17, {0x07});  // page 3's flags B
  ASSERT_EQ(platform::open_member(host(), path_, false, m_), ST_OK);
  host::record_layer_handle* h = &m_->handle;
  std::uint8_t* record = nullptr;
  std::int32_t length = 8;
  record_id last{0, 0, 0, host::POS_LAST};
  EXPECT_EQ(host::yzread(h, &last, &record, &length), host::SE_DAMAGED_PAGE);
  EXPECT_NE(h->shared->state & host::MS_DAMAGED, 0u);
  record_id first{0, 0, 0, host::POS_FIRST};
  EXPECT_EQ(host::yzread(h, &first, &record, &length), host::RS_DAMAGED);
}

// Reads by positioning byte over records 1 to 130 on pages 2 (123) and 3
// (7), with record 5 and the whole of page 3 but record 126 (slot 3)
// deleted.
TEST_F(engine_test, the_positioning_byte_selects_the_record_read) {
  make(130);
  host::record_layer_handle* h = &m_->handle;
  auto delete_record = [&](std::uint32_t page, std::uint16_t slot) {
    host::page_record* r = nullptr;
    ASSERT_EQ(host::yzbread(h->file, static_cast<std::int32_t>(page), 0, &r), ST_OK);
    std::uint32_t i = slot - 1u;
    r->buffer[24 + (i >> 3)] |= static_cast<std::uint8_t>(0x80u >> (i & 7));
    ASSERT_EQ(host::yzbrlsp(h->file, r), ST_OK);
  };
  delete_record(2, 5);
  for (std::uint16_t s : {1, 2, 4, 5, 6, 7}) delete_record(3, s);
  const record_id before{0, host::SLOT_BEFORE_FIRST, 0, 0}, after{0, host::SLOT_AFTER_LAST, 0, 0};
  expect_reads(
      h,
      {
          {"first", before, {0, 0, 0, host::POS_FIRST}, ST_OK, 1},
          {"last", before, {0, 0, 0, host::POS_LAST}, ST_OK, 126},
          {"next from before the first", before, {0, 0, 0, host::POS_NEXT}, ST_OK, 1},
          {"next over a deleted record", {2, 4, 0, 0}, {0, 0, 0, host::POS_NEXT}, ST_OK, 6},
          {"next across pages", {2, 123, 0, 0}, {0, 0, 0, host::POS_SEQUENCE}, ST_OK, 126},
          {"next after the last", {3, 3, 0, 0}, {0, 0, 0, host::POS_NEXT}, host::RS_END, 0},
          {"next from after the last", after, {0, 0, 0, host::POS_NEXT}, host::RS_END, 0},
          {"previous from after the last", after, {0, 0, 0, host::POS_PREVIOUS}, ST_OK, 126},
          {"previous across pages", {3, 3, 0, 0}, {0, 0, 0, host::POS_PREVIOUS}, ST_OK, 123},
          {"previous over a deleted record", {2, 6, 0, 0}, {0, 0, 0, host::POS_PREVIOUS}, ST_OK, 4},
          {"previous of the first", {2, 1, 0, 0}, {0, 0, 0, host::POS_PREVIOUS}, host::RS_END, 0},
          {"equal", before, {2, 7, 0, host::POS_EQUAL}, ST_OK, 7},
          {"equal, deleted", before, {2, 5, 0, host::POS_EQUAL}, host::SE_DELETED_RECORD, 5},
          {"exact", before, {3, 3, 0, host::POS_EXACT}, ST_OK, 126},
          {"at or after, deleted", before, {2, 5, 0, host::POS_AT_OR_AFTER}, ST_OK, 6},
          {"after", before, {2, 123, 0, host::POS_AFTER}, ST_OK, 126},
          {"after the last", before, {3, 3, 0, host::POS_AFTER}, host::RS_END, 0},
          {"slot 0", before, {3, 0, 0, host::POS_EQUAL}, host::SE_BAD_ID, 0},
          {"slot past the last record", before, {3, 8, 0, host::POS_EQUAL}, host::SE_BAD_ID, 0},
          // A caller's slot past a full page's positions is a bad id: the
          // member stays sound for the reads that follow.
          {"slot past a full page", before, {2, 124, 0, host::POS_EQUAL}, host::SE_BAD_ID, 0},
          {"page 1 (the header)", before, {1, 1, 0, host::POS_EQUAL}, host::SE_BAD_ID, 0},
          {"page past the end", before, {4, 1, 0, host::POS_EXACT}, host::SE_BAD_ID, 0},
          {"past the end", before, {0, 0, 0, host::POS_PAST_END}, host::RS_END, 0},
          {"index position without index", before, {0, 0, 0, host::POS_INDEX_LOW}, host::RS_NOT_SUPPORTED, 0},
          {"unknown byte", before, {0, 0, 0, 'Z'}, host::RS_NOT_SUPPORTED, 0},
      });
  // Without an id the read goes on from the noted position: "3" reads the
  // record after the current one, a noted id is read by its own byte.
  h->current = record_id{2, 9, 0, 0};
  h->noted = record_id{0, 0, 0, host::POS_SEQUENCE};
  double copy = 0;
  auto* into = reinterpret_cast<std::uint8_t*>(&copy);
  std::int32_t length = 8;
  ASSERT_EQ(host::yzread(h, nullptr, &into, &length), ST_OK);
  EXPECT_EQ(copy, 10);  // copied into the caller's buffer
  h->noted = record_id{2, 20, 0, host::POS_EQUAL};
  ASSERT_EQ(host::yzread(h, nullptr, &into, &length), ST_OK);
  EXPECT_EQ(copy, 20);
  EXPECT_EQ(h->current.page, 2u);
  EXPECT_EQ(h->current.slot, 20u);
}

TEST_F(engine_test, the_record_number_index_maps_numbers_to_ids) {
  make(1);
  void* index = m_->handle.number_index;
  auto key = [](std::uint32_t n, std::uint8_t out[4]) {
    out[0] = static_cast<std::uint8_t>(n >> 24);
    out[1] = static_cast<std::uint8_t>(n >> 16);
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
  };
  std::uint8_t k10[4], k12[4], k25[4];
  key(10, k10);
  key(12, k12);
  key(25, k25);
  host::number_index_entry page2{2, 10, 0}, page3{3, 2, 0}, page4{4, 13, 0};
  ASSERT_EQ(host::yziinsv(index, k10, 4, &page2), ST_OK);
  ASSERT_EQ(host::yziinsv(index, k12, 4, &page3), ST_OK);
  // Page 4 grows: its entry moves from key 12 + 1 to 25.
  std::uint8_t k13[4];
  key(13, k13);
  host::number_index_entry page4_one{4, 1, 0};
  ASSERT_EQ(host::yziinsv(index, k13, 4, &page4_one), ST_OK);
  ASSERT_EQ(host::yzirepv(index, k13, 4, &page4, k25), ST_OK);
  const struct {
    std::uint32_t n, page;
    std::uint16_t slot;
    std::uint8_t position;
  } cases[] = {{1, 2, 1, host::POS_INDEX_EQUAL},
               {10, 2, 10, host::POS_INDEX_EQUAL},
               {11, 3, 1, host::POS_INDEX_EQUAL},
               {13, 4, 1, host::POS_INDEX_EQUAL},
               {25, 4, 13, host::POS_INDEX_EQUAL},
               {26, 0, host::SLOT_AFTER_LAST, host::POS_PAST_END},
               {0, 0, host::SLOT_AFTER_LAST, host::POS_PAST_END}};
  for (const auto& c : cases) {
    record_id id{};
    ASSERT_EQ(host::yziradx(&m_->handle, c.n, &id), ST_OK) << c.n;
    EXPECT_EQ(id.page, c.page) << c.n;
    EXPECT_EQ(id.slot, c.slot) << c.n;
    EXPECT_EQ(id.position, c.position) << c.n;
  }
  EXPECT_EQ(host::yziinsv(index, k10, 3, &page2), host::SE_DAMAGED_PAGE);  // key width 4 or 8 only
}

TEST_F(engine_test, member_files_must_be_named_dir_name_kivstore) {
  for (const char* bad : {"m.csv", "M.kivstore", "a-b.kivstore", ".kivstore"}) {
    platform::member_open* m = nullptr;
    EXPECT_EQ(platform::open_member(host(), (dir_ / bad).string(), false, m), platform::SE_BAD_NAME) << bad;
  }
  platform::member_open* m = nullptr;
  EXPECT_EQ(platform::open_member(host(), path_, false, m), host::ST_FILE_ABSENT);
}

}  // namespace

namespace {

// Truncation in the block service: the argument 1 - last names the last page
// kept; pages cut off are forgotten with their buffers, a pinned page past
// the cut refuses the call, and a file closed after the cut is that long.
TEST_F(engine_test, the_block_service_cuts_a_file_after_the_page_named) {
  make(130);  // pages 1 to 3; the handle pins page 3
  void* file = m_->handle.file;
  for (int i = 0; i < 2; ++i) {
    host::page_record* r = nullptr;
    ASSERT_EQ(host::yzbread(file, host::NEW_PAGE, 0, &r), ST_OK);
    std::memset(r->buffer + 8, 0xAB, 64);
    ASSERT_EQ(host::yzbrlsp(file, r), ST_OK);
  }
  const struct {
    std::int32_t argument;
    status_t status;
  } refused[] = {
      {1, host::ST_BAD_PAGE_NUMBER},      // only the negative form names a page
      {1 - 2, host::ST_BAD_PAGE_NUMBER},  // page 3 is pinned past the cut
  };
  for (const auto& c : refused) EXPECT_EQ(host::yzbtrnc(file, c.argument), c.status) << c.argument;
  EXPECT_EQ(host::yzbtrnc(file, -10), ST_OK);  // no longer than page 11: nothing to cut
  ASSERT_EQ(host::yzbtrnc(file, 1 - 3), ST_OK);
  host::page_record* r = nullptr;
  EXPECT_EQ(host::yzbread(file, 4, 0, &r), host::ST_BAD_PAGE_NUMBER);
  ASSERT_EQ(host::yzbread(file, host::NEW_PAGE, 0, &r), ST_OK);
  EXPECT_EQ(r->page, 4u);  // the next page appended takes the first number cut
  EXPECT_EQ(r->buffer[8], 0);
  ASSERT_EQ(host::yzbrlsp(file, r), ST_OK);
  ASSERT_EQ(host::yzbtrnc(file, 1 - 3), ST_OK);
  reopen(false);
  EXPECT_EQ(std::filesystem::file_size(path_), 3u * 1024u);
  EXPECT_EQ(m_->handle.shared->record_count, 130u);
  EXPECT_EQ(host::yzbtrnc(m_->handle.file, 1 - 2), host::ST_FILE_READ_ONLY);
}

// Bitmap pages: the directory (three empty bitmap slots and the entry that
// points at the records), the deleted bitmap just below the records, and
// an alignment byte that puts the records on a multiple of 8.
TEST(bitmap_layout, the_directory_bitmap_and_records_fit_and_one_more_position_would_not) {
  for (std::uint32_t record : {1u, 8u, 33u, 40u, 200u, 900u}) {
    for (std::uint32_t page : {1024u, 4096u, 32768u}) {
      platform::packed_layout l{};
      ASSERT_TRUE(platform::layout_for(record, page, l, true)) << record << " " << page;
      const std::uint32_t entries_end = 24 + 12 * (platform::BITMAP_SLOTS + 1);
      const std::uint32_t bytes = (l.positions + 7) / 8;
      EXPECT_EQ(l.bitmap_bytes, bytes);
      EXPECT_NE(l.alignment, 0);
      EXPECT_EQ(l.data_offset, l.alignment + 11u + 24u + 12u * platform::BITMAP_SLOTS);
      EXPECT_EQ(l.data_offset % 8, 0u);
      EXPECT_GE(l.data_offset - bytes, entries_end) << record << " " << page;
      EXPECT_LE(l.data_offset + l.positions * record, page);
      // One position more: either the records pass the page or the
      // bitmap needs an alignment byte above 255.
      const std::uint32_t more = l.positions + 1, more_bytes = (more + 7) / 8;
      std::uint32_t a = more_bytes + 1;
      while ((a + 11 + 24 + 12 * platform::BITMAP_SLOTS) % 8 != 0) ++a;
      EXPECT_TRUE(a > 255 || a + 11 + 24 + 12 * platform::BITMAP_SLOTS + more * record > page)
          << record << " " << page;
    }
  }
}

TEST_F(engine_test, a_bitmap_page_member_is_stored_byte_exact_and_read_past_its_directory) {
  make(120, true);  // 117 to a page: page 2 full, 3 records on page 3
  const host::member_shared_block& s = *m_->handle.shared;
  EXPECT_EQ(s.positions_per_page, 117);
  EXPECT_EQ(s.alignment, 17);
  EXPECT_EQ(s.bitmap_data_offset, 88u);
  EXPECT_EQ(s.bitmap_page_offset, 73u);
  EXPECT_EQ(s.first_slot, 5u);  // slots 1 to 4 are the directory
  EXPECT_EQ(s.last_page, 3u);
  EXPECT_EQ(s.last_slot, 7u);
  host::record_layer_handle* h = &m_->handle;
  // Record 1 deleted by its bit in page 2's bitmap (byte 73, bit 0x80).
  host::page_record* r = nullptr;
  ASSERT_EQ(host::yzbread(h->file, 2, 0, &r), ST_OK);
  r->buffer[73] |= 0x80;
  r->buffer[16] |= 0x80;
  r->dirty = 1;
  ASSERT_EQ(host::yzbrlsp(h->file, r), ST_OK);
  reopen(false);
  h = &m_->handle;
  std::vector<std::uint8_t> file(4 * 1024);
  {
    std::ifstream f(path_, std::ios::binary);
    f.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  const std::uint8_t* header = file.data();
  EXPECT_EQ(kiv::load_u32(header + 28), 0x1011u);  // packed, numbers, bitmap pages
  EXPECT_EQ(header[38], 17);
  EXPECT_EQ(kiv::load_u16(header + 48), 117);
  EXPECT_EQ(kiv::load_u16(header + 50), 15);
  EXPECT_EQ(kiv::load_u32(header + 52), 88u);
  for (int p = 2; p <= 3; ++p) {
    const std::uint8_t* page = file.data() + 1024 * (p - 1);
    const std::uint32_t positions = p == 2 ? 117 : 3;
    EXPECT_EQ(page[17], 0x02) << p;
    EXPECT_EQ(kiv::load_u16(page + 18), 4 + positions) << p;
    EXPECT_EQ(kiv::load_u16(page + 20), 4) << p;
    for (int b = 24; b < 60; ++b) EXPECT_EQ(page[b], 0) << p << " " << b;
    EXPECT_EQ(kiv::load_u32(page + 60), 88u) << p;
    EXPECT_EQ(kiv::load_u32(page + 64), 117u * 8u) << p;
    EXPECT_EQ(kiv::load_u32(page + 12), 1024u - 88u - positions * 8u) << p;
    double x;
    std::memcpy(&x, page + 88, 8);
    EXPECT_EQ(x, p == 2 ? 1 : 118) << p;
  }
  EXPECT_EQ(file[1024 + 16], 0x80);
  EXPECT_EQ(file[1024 + 73], 0x80);
  const record_id before{0, host::SLOT_BEFORE_FIRST, 0, 0};
  expect_reads(
      h, {
             {"first passes over the deleted first record", before, {0, 0, 0, host::POS_FIRST}, ST_OK, 2},
             {"last", before, {0, 0, 0, host::POS_LAST}, ST_OK, 120},
             {"next across pages", {2, 121, 0, 0}, {0, 0, 0, host::POS_NEXT}, ST_OK, 118},
             {"previous across pages", {3, 5, 0, 0}, {0, 0, 0, host::POS_PREVIOUS}, ST_OK, 117},
             {"previous of the first live", {2, 6, 0, 0}, {0, 0, 0, host::POS_PREVIOUS}, host::RS_END, 0},
             {"equal", before, {3, 6, 0, host::POS_EQUAL}, ST_OK, 119},
             {"equal, deleted", before, {2, 5, 0, host::POS_EQUAL}, host::SE_DELETED_RECORD, 1},
             {"at or after a directory slot", before, {3, 2, 0, host::POS_AT_OR_AFTER}, ST_OK, 118},
             {"directory slot 4", before, {3, 4, 0, host::POS_EQUAL}, host::SE_BAD_ID, 0},
             {"directory slot 1", before, {2, 1, 0, host::POS_EXACT}, host::SE_BAD_ID, 0},
             {"slot 0", before, {3, 0, 0, host::POS_EQUAL}, host::SE_BAD_ID, 0},
             {"slot past the last record", before, {3, 8, 0, host::POS_EQUAL}, host::SE_BAD_ID, 0},
         });
  std::uint64_t deleted = 0;
  ASSERT_EQ(platform::count_deleted_records(m_, deleted), ST_OK);
  EXPECT_EQ(deleted, 1u);
}

TEST_F(engine_test, a_damaged_bitmap_member_gets_a_status) {
  make(120, true);
  ASSERT_EQ(platform::close_member(host(), m_), ST_OK);
  m_ = nullptr;
  std::vector<std::uint8_t> original(3 * 1024);
  {
    std::ifstream f(path_, std::ios::binary);
    f.read(reinterpret_cast<char*>(original.data()), static_cast<std::streamsize>(original.size()));
  }
  const struct {
    const char* what;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
    status_t open;  // the open's status, then (when it opens) the first read's
    status_t read;
  } cases[] = {
      {"alignment byte 0", 38, {0}, platform::SE_BAD_HEADER, 0},
      {"alignment byte off its layout", 38, {25}, platform::SE_BAD_HEADER, 0},
      {"bitmap option dropped", 29, {0}, platform::SE_BAD_HEADER, 0},
      {"first slot inside the directory", 36, {4, 0}, platform::SE_BAD_HEADER, 0},
      {"records pointed past the page", 1024 + 60, {0xF0, 0xFF, 0, 0}, ST_OK, host::SE_DAMAGED_PAGE},
      {"directory entries", 1024 + 20, {9, 0}, ST_OK, host::SE_DAMAGED_PAGE},
      {"more positions than fit", 1024 + 18, {0xFF, 0}, ST_OK, host::SE_DAMAGED_PAGE},
      {"packed flags on a bitmap member", 1024 + 17, {0x01}, ST_OK, host::SE_DAMAGED_PAGE},
  };
  for (const auto& c : cases) {
    patch(0, original);
    patch(c.offset, c.bytes);
    platform::member_open* m = nullptr;
    EXPECT_EQ(platform::open_member(host(), path_, false, m), c.open) << c.what;
    if (m == nullptr) continue;
    std::uint8_t* record = nullptr;
    std::int32_t length = 8;
    record_id first{0, 0, 0, host::POS_FIRST};
    EXPECT_EQ(host::yzread(&m->handle, &first, &record, &length), c.read) << c.what;
    EXPECT_EQ(platform::close_member(host(), m), ST_OK) << c.what;
  }
}

}  // namespace
