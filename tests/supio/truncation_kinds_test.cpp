// Delete-mode truncation on members whose records are not plain packed
// positions: compressed records on slotted pages and positions on bitmap
// pages. The last records go, a later add takes their place, and every
// record left reads back as it was added.
#include <string>
#include <vector>

#include "platform/storage/record_compression.h"
#include "runtime/support/bytes.h"
#include "tests/supio/records_fixture.h"

namespace {

class truncation_kinds_test : public records_test {
 protected:
  std::vector<int> all_x() {
    std::vector<int> out;
    for (auto q = request(host::GET_FIRST); recs::e7oget(&q) == ST_OK; q = request(host::GET_NEXT)) {
      std::vector<std::uint8_t> want(RECORD);
      fill_record(want.data(), static_cast<int>(x_of(q.record)));
      EXPECT_EQ(std::vector<std::uint8_t>(q.record, q.record + RECORD), want);
      out.push_back(static_cast<int>(x_of(q.record)));
    }
    return out;
  }
  status_t truncate_last() {
    handle()->state |= host::HS_DELETE_MODE;
    handle()->current = host::record_id{shared()->last_page, shared()->last_slot, 0, 0};
    return recs::yzrdlet(handle());
  }
  // A slotted page's free bytes and its free entry agree, and the free area
  // starts where the slot directory ends.
  void expect_sound_slotted_page(std::uint32_t page) {
    host::page_record* r = nullptr;
    ASSERT_EQ(host::yzbread(handle()->file, static_cast<std::int32_t>(page), 0, &r), ST_OK);
    const std::uint8_t* p = r->buffer;
    const std::uint32_t slots = kiv::load_u16(p + 18);
    const std::uint8_t* f = p + 24 + 12 * (slots - 1);
    EXPECT_EQ(f[8] & 3, 1) << "the last entry is the free area";
    EXPECT_EQ(kiv::load_u32(f), 24 + 12 * slots);
    EXPECT_EQ(kiv::load_u32(f + 4), kiv::load_u32(p + 12));
    ASSERT_EQ(host::yzbrlsp(handle()->file, r), ST_OK);
  }
};

TEST_F(truncation_kinds_test, the_last_records_go_and_later_adds_take_their_place) {
  const struct {
    const char* kind;
    bool compressed, bitmap;
  } kinds[] = {{"compressed", true, false}, {"bitmap pages", false, true}};
  int n = 0;
  for (const auto& k : kinds) {
    fresh_member(++n, k.bitmap);
    if (k.compressed) {
      ASSERT_EQ(platform::make_compressed_member(m_), ST_OK);
    }
    add_records(45);
    // Two truncations in a row, then one across the page the last record
    // was added to (every record of that page goes).
    ASSERT_EQ(truncate_last(), ST_OK) << k.kind;
    ASSERT_EQ(truncate_last(), ST_OK) << k.kind;
    EXPECT_EQ(shared()->record_count, 43u) << k.kind;
    const std::uint32_t last_page = shared()->last_page;
    if (k.compressed) expect_sound_slotted_page(last_page);
    while (shared()->last_page == last_page) ASSERT_EQ(truncate_last(), ST_OK) << k.kind;
    const auto left = static_cast<int>(shared()->record_count);
    ASSERT_GT(left, 0);
    for (int i = left + 1; i <= left + 5; ++i) ASSERT_EQ(add(i), ST_OK) << k.kind;
    std::vector<int> want;
    for (int i = 1; i <= left + 5; ++i) want.push_back(i);
    EXPECT_EQ(all_x(), want) << k.kind;
    if (k.compressed) expect_sound_slotted_page(shared()->last_page);
    EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u) << k.kind;
  }
}


// A member whose last id does not name its page's last record is not
// truncated: the page does not match the member. Nothing moves, the member
// is marked damaged, and the page keeps its slots.
TEST_F(truncation_kinds_test, a_last_id_that_is_not_the_pages_last_record_is_damage) {
  const struct {
    const char* kind;
    bool compressed, bitmap;
    int last_slot_shift;      // the member's last slot, moved by this much
    bool free_entry_looks_live;  // the free entry's flags cleared
  } cases[] = {
      {"packed, a record after the last id", false, false, -1, false},
      {"bitmap pages, a record after the last id", false, true, -1, false},
      {"slotted, a live record after the last id", true, false, -1, false},
      {"slotted, the last id on the free entry", true, false, +1, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    fresh_member(++n, c.bitmap);
    if (c.compressed) {
      ASSERT_EQ(platform::make_compressed_member(m_), ST_OK);
    }
    add_records(12);
    const std::uint32_t page = shared()->last_page;
    host::page_record* r = nullptr;
    ASSERT_EQ(host::yzbread(handle()->file, static_cast<std::int32_t>(page), 0, &r), ST_OK);
    const std::uint16_t slots = kiv::load_u16(r->buffer + 18);
    const std::uint32_t free_bytes = kiv::load_u32(r->buffer + 12);
    if (c.free_entry_looks_live) r->buffer[24 + 12 * (slots - 1) + 8] &= ~3;
    ASSERT_EQ(host::yzbrlsp(handle()->file, r), ST_OK);
    shared()->last_slot = static_cast<std::uint16_t>(shared()->last_slot + c.last_slot_shift);
    const std::uint16_t last_slot = shared()->last_slot;

    EXPECT_EQ(truncate_last(), host::SE_DAMAGED_PAGE) << c.kind;
    EXPECT_NE(shared()->state & host::MS_DAMAGED, 0u) << c.kind;
    EXPECT_EQ(shared()->last_page, page) << c.kind;
    EXPECT_EQ(shared()->last_slot, last_slot) << c.kind;
    EXPECT_EQ(shared()->record_count, 12u) << c.kind;
    ASSERT_EQ(host::yzbread(handle()->file, static_cast<std::int32_t>(page), 0, &r), ST_OK);
    EXPECT_EQ(kiv::load_u16(r->buffer + 18), slots) << c.kind;
    EXPECT_EQ(kiv::load_u32(r->buffer + 12), free_bytes) << c.kind;
    ASSERT_EQ(host::yzbrlsp(handle()->file, r), ST_OK);
    shared()->state &= ~host::MS_DAMAGED;  // the fixture closes the member
  }
}

}  // namespace
