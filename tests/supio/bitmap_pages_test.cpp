// Members on bitmap pages through every read path of the record module:
// the slot directory that opens each page (three bitmap slots and the
// entry that points at the records) holds no records, so record number n
// lies at slot 5 + (n - 1) % 28 of page 2 + (n - 1) / 28 (28 records of 33
// bytes from offset 80 of a 1024-byte page, the deleted bitmap in the 4
// bytes below them).
#include <algorithm>
#include <set>

#include "host/libraries.h"
#include "host/where_node.h"
#include "runtime/support/bytes.h"
#include "tests/supio/records_fixture.h"

namespace {

constexpr int PER_PAGE = 28;
constexpr std::uint16_t FIRST_SLOT = 5;

host::record_id id_of(int n) {
  return host::record_id{2u + static_cast<std::uint32_t>((n - 1) / PER_PAGE),
                         static_cast<std::uint16_t>(FIRST_SLOT + (n - 1) % PER_PAGE), 0, 0};
}

class bitmap_pages_test : public records_test {
 protected:
  void SetUp() override {
    records_test::SetUp();
    fresh_member(1, true);
  }
  // n records, then the numbers in gone deleted through yzrdlet (deleted
  // records stay counted, so every number up to n stays in range).
  void fill(int n, const std::set<int>& gone) {
    add_records(n);
    shared()->count_options |= 0x02;
    for (int g : gone) {
      auto q = request(host::GET_BY_NUMBER);
      q.number = g;
      ASSERT_EQ(recs::e7oget(&q), ST_OK) << g;
      ASSERT_EQ(recs::yzrdlet(handle()), ST_OK) << g;
    }
  }
  std::vector<int> live(int n, const std::set<int>& gone) {
    std::vector<int> out;
    for (int i = 1; i <= n; ++i)
      if (gone.count(i) == 0) out.push_back(i);
    return out;
  }
  status_t next(host::record_get_request& q) {
    q.kind = host::GET_SEQUENCE;
    return reinterpret_cast<status_t (*)(host::record_get_request*)>(m_->cells.cells[host::CELL_GET_NEXT])(
        &q);
  }
};

TEST_F(bitmap_pages_test, the_member_places_records_past_the_directory_and_deletes_by_bitmap_bit) {
  const host::member_shared_block* s = shared();
  ASSERT_NE(s->options & host::MO_BITMAP_PAGES, 0u);
  EXPECT_EQ(s->positions_per_page, PER_PAGE);
  EXPECT_EQ(s->bitmap_data_offset, 80u);
  EXPECT_EQ(s->bitmap_page_offset, 76u);
  fill(60, {1, 30});
  EXPECT_EQ(s->first_page, 2u);
  EXPECT_EQ(s->first_slot, FIRST_SLOT);
  EXPECT_EQ(s->last_page, id_of(60).page);
  EXPECT_EQ(s->last_slot, id_of(60).slot);
  EXPECT_EQ(s->record_count, 60u);
  EXPECT_EQ(s->deleted_count, 2u);
  // The bits of records 1 (page 2, index 0) and 30 (page 3, index 1).
  host::page_record* r = nullptr;
  ASSERT_EQ(host::yzbread(handle()->file, 2, 0, &r), ST_OK);
  EXPECT_EQ(r->buffer[76], 0x80);
  EXPECT_EQ(r->buffer[16] & 0x80, 0x80);
  ASSERT_EQ(host::yzbrlsp(handle()->file, r), ST_OK);
  ASSERT_EQ(host::yzbread(handle()->file, 3, 0, &r), ST_OK);
  EXPECT_EQ(r->buffer[76], 0x40);
  EXPECT_EQ(x_of(r->buffer + 80 + 2 * RECORD), 31);
  ASSERT_EQ(host::yzbrlsp(handle()->file, r), ST_OK);
  // A second delete of a deleted record is refused by its bit.
  host::record_id gone = id_of(30);
  EXPECT_EQ(recs::yzrupdp(handle(), &gone, nullptr, 0, 0), host::RS_DELETED);
  // Directory slots and slot 0 name no record to change.
  for (std::uint16_t slot : {0, 1, 4}) {
    host::record_id id{3, slot, 0, 0};
    EXPECT_EQ(recs::yzrupdp(handle(), &id, nullptr, 0, 0), host::RS_OUT_OF_RANGE) << slot;
  }
}

// An add in the deleted state sets the record's bit and counts it deleted
// (deleted records stay counted) before anything else can see it.
TEST_F(bitmap_pages_test, a_deleted_state_add_sets_the_bit_of_its_position) {
  shared()->count_options |= 0x02;
  add_records(3);
  ASSERT_EQ(add(4, host::ADD_DELETED), ST_OK);
  ASSERT_EQ(add(5), ST_OK);
  EXPECT_EQ(shared()->record_count, 5u);
  EXPECT_EQ(shared()->deleted_count, 1u);
  std::vector<double> seen;
  for (auto q = request(host::GET_FIRST); recs::e7oget(&q) == ST_OK; q = request(host::GET_NEXT))
    seen.push_back(x_of(q.record));
  EXPECT_EQ(seen, (std::vector<double>{1, 2, 3, 5}));
  std::uint64_t deleted = 0;
  ASSERT_EQ(platform::count_deleted_records(m_, deleted), ST_OK);
  EXPECT_EQ(deleted, 1u);
}

TEST_F(bitmap_pages_test, sequential_reads_walk_the_pages_in_place_with_ids_and_numbers) {
  const std::set<int> gone = {3, 27, 28, 29, 56, 70};
  fill(70, gone);
  reopen(false);
  std::vector<int> seen;
  bool fast_seen = false;
  auto q = request(host::GET_SEQUENCE);
  while (next(q) == ST_OK) {
    const int n = static_cast<int>(x_of(q.record));
    seen.push_back(n);
    EXPECT_EQ(q.number, n);
    host::record_id id = recs::from_caller(q.id_out);
    EXPECT_EQ(id.page, id_of(n).page) << n;
    EXPECT_EQ(id.slot, id_of(n).slot) << n;
    fast_seen = fast_seen || m_->cells.cells[host::CELL_GET_NEXT] != m_->file_block.regular_get_next;
  }
  EXPECT_EQ(seen, live(70, gone));
  EXPECT_TRUE(fast_seen);
}

TEST_F(bitmap_pages_test, ids_and_numbers_convert_both_ways_and_directory_slots_name_no_record) {
  fill(70, {35});
  reopen(false);
  for (int n = 1; n <= 70; ++n) {
    std::uint8_t id[8];
    auto q = request(0);
    q.number = n;
    q.id_out = id;
    ASSERT_EQ(recs::e7on2rd(&q), ST_OK) << n;
    host::record_id r = recs::from_caller(id);
    EXPECT_EQ(r.page, id_of(n).page) << n;
    EXPECT_EQ(r.slot, id_of(n).slot) << n;
    std::int32_t back = 0;
    ASSERT_EQ(recs::yzrrd2n(handle(), id, nullptr, &back), ST_OK) << n;
    EXPECT_EQ(back, n);
  }
  const struct {
    const char* what;
    std::int32_t kind;
    std::uint32_t page;
    std::uint16_t slot;
    std::int64_t number;
    status_t status;
    double x;
  } cases[] = {
      {"by id", host::GET_BY_ID, 3, 9, 0, ST_OK, 33},
      {"exact id", host::GET_EXACT, 4, 18, 0, ST_OK, 70},
      {"by id, deleted", host::GET_BY_ID, 3, 11, 0, host::SE_DELETED_RECORD, 0},
      {"slot 0", host::GET_BY_ID, 3, 0, 0, host::SE_BAD_ID, 0},
      {"bitmap slot 1", host::GET_BY_ID, 3, 1, 0, host::SE_BAD_ID, 0},
      {"the entry after the bitmap slots", host::GET_BY_ID, 3, 4, 0, host::SE_BAD_ID, 0},
      {"past the page's positions", host::GET_BY_ID, 2, 33, 0, host::SE_BAD_ID, 0},
      {"by number", host::GET_BY_NUMBER, 0, 0, 57, ST_OK, 57},
      {"by number past the end", host::GET_BY_NUMBER, 0, 0, 71, host::RS_END, 0},
  };
  for (const auto& c : cases) {
    // Each id twice: once through the host reader, once from the pinned
    // page that the first read left.
    for (int pass = 0; pass < 2; ++pass) {
      auto q = request(c.kind);
      std::uint8_t id[8];
      big_endian(c.page, c.slot, id);
      q.id_in = id;
      q.number = c.number;
      EXPECT_EQ(recs::e7oget(&q), c.status) << c.what << " " << pass;
      if (c.status == ST_OK) {
        ASSERT_NE(q.record, nullptr) << c.what;
        EXPECT_EQ(x_of(q.record), c.x) << c.what;
        EXPECT_EQ(q.number, c.x) << c.what;
      } else {
        EXPECT_EQ(q.record, nullptr) << c.what << " " << pass;
      }
    }
  }
  // Directory slots have no number either.
  std::uint8_t id[8];
  std::int32_t n = -1;
  big_endian(3, 2, id);
  EXPECT_EQ(recs::yzrrd2n(handle(), id, nullptr, &n), host::RS_OUT_OF_RANGE);
}

TEST_F(bitmap_pages_test, many_record_runs_are_cut_from_the_deleted_bitmap) {
  fill(70, {3, 4, 28, 29, 60});
  reopen(false);
  m_->engine.transfer_flags = host::EF_MANY;
  host::many_record_request q{};
  q.open = &m_->open;
  q.kind = host::MANY_QUALIFY;
  ASSERT_EQ(recs::e7ogmny(&q), ST_OK);
  std::vector<std::pair<double, std::int64_t>> got;
  q.kind = host::GET_FIRST;
  while (recs::e7ogmny(&q) == ST_OK) {
    got.emplace_back(x_of(q.address), q.count);
    for (std::int64_t i = 0; i < q.count; ++i)
      EXPECT_EQ(x_of(q.address + i * RECORD), got.back().first + static_cast<double>(i));
    q.kind = host::GET_SEQUENCE;
  }
  // Runs end at deleted records and at page ends (28, 56).
  const std::vector<std::pair<double, std::int64_t>> expected = {
      {1, 2}, {5, 23}, {30, 27}, {57, 3}, {61, 10}};
  EXPECT_EQ(got, expected);
  // From a start number on the second page.
  m_->open.first_number = 40;
  q.kind = host::GET_BY_NUMBER;
  ASSERT_EQ(recs::e7ogmny(&q), ST_OK);
  EXPECT_EQ(x_of(q.address), 40);
  EXPECT_EQ(q.count, 17);
}

// A WHERE over the plain read: only live records that qualify (here the
// host's evaluator picks even x), in order, across the pages.
TEST_F(bitmap_pages_test, a_where_read_delivers_the_qualifying_live_records) {
  const std::set<int> gone = {10, 20, 41, 56};
  fill(70, gone);
  reopen(false);
  use_where(&even_x, true);
  std::vector<int> seen;
  auto q = request(host::GET_SEQUENCE);
  while (next(q) == ST_OK) seen.push_back(static_cast<int>(x_of(q.record)));
  std::vector<int> expected;
  for (int n : live(70, gone))
    if (n % 2 == 0) expected.push_back(n);
  EXPECT_EQ(seen, expected);
  end_where();
}

// A bitmap page the record module cannot place answers a status, never a
// read past the page.
TEST_F(bitmap_pages_test, bitmap_pages_that_cannot_be_placed_get_a_status) {
  fill(40, {});
  const struct {
    const char* what;
    std::uint8_t alignment;
    std::uint32_t records_at;  // the directory's last entry's offset field
    std::uint16_t slots;
    status_t status;
  } cases[] = {
      {"sound", 9, 80, 4 + 28, ST_OK},
      {"alignment byte 0", 0, 80, 4 + 28, host::RS_FORMAT},
      {"bitmap offset past the page", 9, 0x10000, 4 + 28, host::RS_FORMAT},
      {"bitmap offset below the directory", 9, 70, 4 + 28, host::RS_FORMAT},
      {"bitmap offset under its bytes", 9, 2, 4 + 28, host::RS_FORMAT},
      {"slot count inside the directory", 9, 80, 3, host::SE_DAMAGED_PAGE},
      {"more positions than the page holds", 9, 80, 4 + 29, host::SE_DAMAGED_PAGE},
  };
  std::vector<std::uint8_t> page(PAGE);
  host::page_record* r = nullptr;
  ASSERT_EQ(host::yzbread(handle()->file, 2, 0, &r), ST_OK);
  std::memcpy(page.data(), r->buffer, PAGE);
  ASSERT_EQ(host::yzbrlsp(handle()->file, r), ST_OK);
  host::member_shared_block s = *shared();
  for (const auto& c : cases) {
    std::vector<std::uint8_t> p = page;
    s.alignment = c.alignment;
    kiv::store_u32(p.data() + 60, c.records_at);
    kiv::store_u16(p.data() + 18, c.slots);
    recs::page_layout l{};
    EXPECT_EQ(recs::locate_page(&s, p.data(), l), c.status) << c.what;
    if (c.status != ST_OK) continue;
    EXPECT_EQ(l.records, 80u);
    EXPECT_EQ(l.bitmap, 76u);
    EXPECT_EQ(l.directory, 4u);
    EXPECT_EQ(l.positions, 28u);
  }
  // Through the entries: without an alignment byte the many-record get and
  // the delete answer the format error and touch nothing.
  reopen(true);
  shared()->alignment = 0;
  m_->engine.transfer_flags = host::EF_MANY;
  host::many_record_request q{};
  q.open = &m_->open;
  q.kind = host::MANY_QUALIFY;
  ASSERT_EQ(recs::e7ogmny(&q), ST_OK);
  q.kind = host::GET_FIRST;
  EXPECT_EQ(recs::e7ogmny(&q), host::RS_FORMAT);
  host::record_id id = id_of(7);
  EXPECT_EQ(recs::yzrupdp(handle(), &id, nullptr, 0, 0), host::RS_FORMAT);
  EXPECT_EQ(shared()->record_count, 40u);
  shared()->alignment = 9;
}

}  // namespace
