// Free pages, free-space tables, slotted pages and pins.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "host/block_records.h"
#include "host/kernel_tasks.h"
#include "host/libraries.h"
#include "host/status.h"
#include "itemstore/free_space.h"
#include "itemstore/pins.h"
#include "itemstore/slotted_pages.h"
#include "platform/messages.h"
#include "runtime/support/bytes.h"
#include "tests/itemstore/store_fixture.h"

using namespace pages;

namespace {

constexpr std::uint32_t P = 4096;
constexpr std::uint32_t T = P - 16;

std::uint32_t u16(const page_record* r, std::uint32_t at) { return kiv::load_u16(r->buffer + at); }
std::uint32_t u32(const page_record* r, std::uint32_t at) { return kiv::load_u32(r->buffer + at); }

class pages_test : public store_test {
 protected:
  void SetUp() override {
    store_test::SetUp();
    os_ = open_store_file(P, true);
    ASSERT_NE(os_, nullptr);
  }
  // A claimed empty slotted page of class 1.
  page_record* claimed_page() {
    std::uint32_t n = 0;
    page_record* r = nullptr;
    EXPECT_EQ(getspc(os_, SPACE_ENTRIES, P - 28, &n, &r), ST_OK);  // only an empty page has that
    return r;
  }
  std::uint16_t segment(page_record* r, std::uint32_t size) {
    std::uint16_t slot = 0;
    std::uint8_t* at = nullptr;
    EXPECT_EQ(getpseg(os_, 0, size, r, &at, &slot), ST_OK);
    return slot;
  }
  std::uint32_t seg_offset(page_record* r, std::uint16_t slot) { return u16(r, T - 4 * slot); }
  std::uint32_t seg_length(page_record* r, std::uint16_t slot) { return u16(r, T - 4 * slot + 2); }
  std::uint32_t free_bytes(page_record* r) { return u16(r, T + 2); }
};

TEST_F(pages_test, first_space_of_a_new_file_is_page_three_an_empty_slotted_page) {
  page_record* r = claimed_page();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->page, 3u);
  EXPECT_EQ(page_type(r), TYPE_SLOTTED_1);
  EXPECT_EQ(u16(r, PAGE_CLAIMS), 1u);
  EXPECT_EQ(free_bytes(r), P - 28);
  EXPECT_EQ(u16(r, T + 8), 1u);
  EXPECT_EQ(u16(r, T + 10), 1u);
  EXPECT_EQ(u16(r, T + 12), 8u);
  EXPECT_EQ(u16(r, PAGE_BODY), T);
  EXPECT_EQ(u16(r, PAGE_BODY + 2), P - 28);
  // Empty when the claim is dropped: back on the free chain.
  EXPECT_EQ(retspc(os_, SPACE_ENTRIES, r), ST_OK);
  EXPECT_EQ(page_type(r), TYPE_FREE);
  EXPECT_EQ(u32(os_->header[0], H1_FIRST_FREE), 3u);
  EXPECT_EQ(rlsall(os_), ST_OK);
  EXPECT_TRUE(check_store(os_).empty());
}

TEST_F(pages_test, retpage_chains_a_run_lowest_first_and_getpage_reuses_it) {
  page_record* r = nullptr;
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(getpage(os_, &r), ST_OK);
    kiv::store_u16(r->buffer + PAGE_TYPE, TYPE_DATA);
  }
  ASSERT_EQ(rlsall(os_), ST_OK);
  ASSERT_EQ(retpage(os_, nullptr, 5, 1), ST_OK);
  ASSERT_EQ(retpage(os_, nullptr, 10, 3), ST_OK);
  EXPECT_EQ(u32(os_->header[0], H1_FIRST_FREE), 10u);
  EXPECT_EQ(u32(os_->header[0], H1_FREE_COUNT), 4u);
  std::vector<std::uint32_t> order;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(getpage(os_, &r), ST_OK);
    kiv::store_u16(r->buffer + PAGE_TYPE, TYPE_DATA);
    order.push_back(r->page);
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{10, 11, 12, 5, 15}));
  EXPECT_EQ(retpage(os_, nullptr, 2, 1), ST_IS_DAMAGED);  // header pages never go on the chain
  EXPECT_EQ(rlsall(os_), ST_OK);
  EXPECT_TRUE(check_store(os_).empty());
}

// Free-space entry arithmetic: the entry a request starts at and where a page
// with F free bytes is filed.
TEST_F(pages_test, free_space_entry_arithmetic) {
  struct row {
    std::uint32_t used;    // bytes taken on a fresh class-1 page
    std::uint32_t entry;   // where retspc files it
  };
  // free after a segment of s bytes and its slot: P-28 - s - 4 (one new slot).
  for (row c : {row{P - 28 - 4 - 300, 288}, row{P - 28 - 4 - 272, 272}, row{P - 28 - 4 - 256, 256}}) {
    page_record* r = claimed_page();
    segment(r, c.used);
    std::uint32_t page = r->page;
    ASSERT_EQ(retspc(os_, SPACE_ENTRIES, r), ST_OK);
    EXPECT_EQ(u16(os_->header[0], c.entry + 2), 1u) << c.entry;
    EXPECT_EQ(u32(os_->header[0], c.entry + 4), page);
    EXPECT_EQ(rlsall(os_), ST_OK);
  }
  // A request of 273 bytes (276) starts at 288: the 272-page does not serve it.
  std::uint32_t n = 0;
  page_record* r = nullptr;
  ASSERT_EQ(getspc(os_, SPACE_ENTRIES, 273, &n, &r), ST_OK);
  EXPECT_EQ(slotted_room(page_bytes(os_, r)), 300u - (300u % 4));
  EXPECT_EQ(u16(os_->header[0], 288 + 2), 0u);
  EXPECT_EQ(u16(os_->header[0], 272 + 2), 1u);
  ASSERT_EQ(retspc(os_, SPACE_ENTRIES, r), ST_OK);
  // A request of exactly 272 takes the 272-page.
  n = 0;
  ASSERT_EQ(getspc(os_, SPACE_ENTRIES, 272, &n, &r), ST_OK);
  EXPECT_EQ(slotted_room(page_bytes(os_, r)), 272u);
  ASSERT_EQ(retspc(os_, SPACE_ENTRIES, r), ST_OK);
  // 1 to 3 bytes ask for 4.
  n = 0;
  ASSERT_EQ(getspc(os_, SPACE_TAILS, 1, &n, &r), ST_OK);
  std::uint16_t slot = 0;
  ASSERT_EQ(getpseg(os_, 0, 1, r, nullptr, &slot), ST_OK);
  EXPECT_EQ(seg_length(r, slot), 4u);
  ASSERT_EQ(retspc(os_, SPACE_TAILS, r), ST_OK);
  EXPECT_EQ(rlsall(os_), ST_OK);
  EXPECT_TRUE(check_store(os_).empty());
}

TEST_F(pages_test, small_class_two_entries_hold_three_pages_and_class_one_entries_continue) {
  // Three class-2 pages with 100 bytes free in entry 96; a fourth is unlisted.
  std::vector<std::uint32_t> pages2;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t n = 0;
    page_record* r = nullptr;
    ASSERT_EQ(getspc(os_, SPACE_TAILS, P - 28 - 4 - 100, &n, &r), ST_OK);
    segment(r, P - 28 - 4 - 100);
    EXPECT_EQ(free_bytes(r), 100u);
    pages2.push_back(r->page);
  }
  for (std::uint32_t p : pages2) {
    page_record* r = nullptr;
    ASSERT_EQ(readpag(os_, static_cast<std::int32_t>(p), &r), ST_OK);
    ASSERT_EQ(retspc(os_, SPACE_TAILS, r), ST_OK);
  }
  EXPECT_EQ(u16(os_->header[1], 96 + 2), 3u);
  EXPECT_EQ(u32(os_->header[1], 96 + 4), pages2[0]);
  EXPECT_EQ(u32(os_->header[1], 96 + 12), pages2[2]);
  EXPECT_EQ(rlsall(os_), ST_OK);
  // Four class-1 pages with 300 free: the entry at 288 becomes continued and
  // its segment (on a page with 260 free, entry 256) lists all four in
  // ascending order.
  {
    std::uint32_t n = 0;
    page_record* r = nullptr;
    ASSERT_EQ(getspc(os_, SPACE_ENTRIES, P - 28, &n, &r), ST_OK);
    segment(r, P - 28 - 4 - 260);
    ASSERT_EQ(retspc(os_, SPACE_ENTRIES, r), ST_OK);
    EXPECT_EQ(u16(os_->header[0], 256 + 2), 1u);
  }
  std::vector<std::uint32_t> pages1;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t n = 0;
    page_record* r = nullptr;
    ASSERT_EQ(getspc(os_, SPACE_ENTRIES, P - 28 - 4 - 300, &n, &r), ST_OK);
    segment(r, P - 28 - 4 - 300);
    pages1.push_back(r->page);
  }
  for (auto it = pages1.rbegin(); it != pages1.rend(); ++it) {
    page_record* r = nullptr;
    ASSERT_EQ(readpag(os_, static_cast<std::int32_t>(*it), &r), ST_OK);
    ASSERT_EQ(retspc(os_, SPACE_ENTRIES, r), ST_OK);
  }
  const page_record* h = os_->header[0];
  ASSERT_EQ(h->buffer[288] & ENTRY_CONTINUED, ENTRY_CONTINUED);
  EXPECT_EQ(u16(h, 288 + 2), 2u);
  std::uint8_t* list = nullptr;
  std::uint32_t length = 0;
  ASSERT_EQ(readseg(os_, &list, &length, u32(h, 288 + 4), static_cast<std::uint16_t>(u32(h, 288 + 8))), ST_OK);
  EXPECT_EQ(length, 256u);
  ASSERT_EQ(kiv::load_u16(list + 2), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(kiv::load_u32(list + 4 + 4 * i), pages1[i]);
  pool_put(os_->pool, list, 256);
  EXPECT_EQ(rlsall(os_), ST_OK);
  EXPECT_TRUE(check_store(os_).empty()) << ::testing::PrintToString(check_store(os_));
  // Taking all four back empties the segment, clears the entry and frees it.
  std::vector<std::uint32_t> taken;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t n = 0;
    page_record* r = nullptr;
    ASSERT_EQ(getspc(os_, SPACE_ENTRIES, 288, &n, &r), ST_OK);
    taken.push_back(n);
  }
  EXPECT_EQ(taken, pages1);
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(h->buffer[288 + i], 0);
}

// A continued entry whose 256-byte segment is full grows it into a larger
// one before the page is filed: also when the old segment lies on the very
// page being filed (which is then filed under what it has once the old
// segment is gone), and when the larger segment lands on the old segment's
// page. No page is left out of the tables.
TEST_F(pages_test, a_full_continuation_grows_wherever_it_lies) {
  constexpr std::uint32_t ENTRY = 288, HELD = (256 - 4) / 4;
  for (bool on_filed_page : {true, false}) {
    SCOPED_TRACE(on_filed_page);
    close_store(os_);
    os_ = open_store_file(P, true);
    ASSERT_NE(os_, nullptr);
    // HELD pages with 300 bytes free, listed in a continuation segment of
    // entry 288 made by hand on page s.
    std::vector<std::uint32_t> listed;
    for (std::uint32_t i = 0; i < HELD; ++i) {
      page_record* r = claimed_page();
      segment(r, P - 28 - 4 - 300);
      kiv::store_u16(r->buffer + PAGE_CLAIMS, 0);
      drtypag(os_, r);
      listed.push_back(r->page);
    }
    page_record* s = claimed_page();
    std::uint16_t slot = segment(s, 256);
    std::uint8_t* list = s->buffer + seg_offset(s, slot);
    kiv::store_u16(list + 2, HELD);
    for (std::uint32_t i = 0; i < HELD; ++i) kiv::store_u32(list + 4 + 4 * i, listed[i]);
    page_record* h = os_->header[0];
    h->buffer[ENTRY] = ENTRY_CONTINUED;
    kiv::store_u16(h->buffer + ENTRY + 2, 2);
    kiv::store_u32(h->buffer + ENTRY + 4, s->page);
    kiv::store_u32(h->buffer + ENTRY + 8, slot);
    h->dirty = 1;
    page_record* filed = s;
    if (on_filed_page) {
      segment(s, P - 28 - 260 - 4 - 300);  // s itself has 300 free: it files into its own entry
    } else {
      // s keeps room for the larger segment and is listed under it; another
      // page with 300 free is filed.
      kiv::store_u16(s->buffer + PAGE_CLAIMS, 0);
      ASSERT_GE(free_bytes(s), 512u + 4);
      std::uint32_t at = free_bytes(s) / 16 * 16;
      kiv::store_u16(h->buffer + at + 2, 1);
      kiv::store_u32(h->buffer + at + 4, s->page);
      filed = claimed_page();
      segment(filed, P - 28 - 4 - 300);
    }
    drtypag(os_, s);
    EXPECT_EQ(free_bytes(filed), 300u);
    std::uint32_t filed_page = filed->page;
    ASSERT_EQ(retspc(os_, SPACE_ENTRIES, filed), ST_OK);
    ASSERT_EQ(rlsall(os_), ST_OK);
    EXPECT_EQ(check_store(os_), std::vector<std::string>{});
    // The entry's segment is now 512 bytes and lists every page of 300 free.
    ASSERT_EQ(h->buffer[ENTRY] & ENTRY_CONTINUED, ENTRY_CONTINUED);
    std::uint8_t* grown = nullptr;
    std::uint32_t length = 0;
    ASSERT_EQ(readseg(os_, &grown, &length, u32(h, ENTRY + 4), static_cast<std::uint16_t>(u32(h, ENTRY + 8))), ST_OK);
    EXPECT_EQ(length, 512u);
    std::vector<std::uint32_t> held;
    for (std::uint32_t i = 0; i < kiv::load_u16(grown + 2); ++i) held.push_back(kiv::load_u32(grown + 4 + 4 * i));
    pool_put(os_->pool, grown, length);
    std::vector<std::uint32_t> want = listed;
    if (!on_filed_page) want.push_back(filed_page);
    EXPECT_EQ(held, want);
    if (on_filed_page) {
      // Without the old segment page s has its 256 bytes back: listed
      // under that amount.
      page_record* again = nullptr;
      ASSERT_EQ(readpag(os_, static_cast<std::int32_t>(filed_page), &again), ST_OK);
      EXPECT_GE(free_bytes(again), 300u + 256);
      EXPECT_EQ(u32(h, free_bytes(again) / 16 * 16 + 4), filed_page);
      EXPECT_EQ(rlspage(os_, again), ST_OK);
    }
  }
}

TEST_F(pages_test, candidate_without_room_is_dropped_and_size_zero_claims_it) {
  page_record* r = claimed_page();
  segment(r, P - 28 - 4 - 40);
  std::uint32_t full = r->page;
  ASSERT_EQ(retspc(os_, SPACE_ENTRIES, r), ST_OK);
  std::uint32_t n = full;
  page_record* c = r;
  ASSERT_EQ(getspc(os_, SPACE_ENTRIES, 400, &n, &c), ST_OK);
  EXPECT_NE(n, full);
  ASSERT_EQ(retspc(os_, SPACE_ENTRIES, c), ST_OK);
  n = full;
  c = r;
  ASSERT_EQ(getspc(os_, SPACE_ENTRIES, 0, &n, &c), ST_OK);
  EXPECT_EQ(n, full);
  EXPECT_EQ(u16(c, PAGE_CLAIMS), 1u);
  ASSERT_EQ(retspc(os_, SPACE_ENTRIES, c), ST_OK);
  EXPECT_EQ(rlsall(os_), ST_OK);
}

// Segment cuts and first-fit choices.
TEST_F(pages_test, segment_cuts_and_first_fit) {
  struct row {
    std::uint32_t request;
    std::uint32_t expect_offset_of;  // 0: the 100-byte block, 1: the 120-byte block
  };
  for (row c : {row{96, 1}, row{100, 0}, row{116, 1}}) {
    page_record* r = claimed_page();
    // Segments a(100) b(40) c(120) d(rest): free a and c to get blocks 100, 120.
    std::uint16_t a = segment(r, 100), b = segment(r, 40), cc = segment(r, 120);
    std::uint16_t d = segment(r, free_bytes(r) - 4);  // no block left behind c
    (void)b;
    (void)d;
    std::uint32_t at_a = seg_offset(r, a), at_c = seg_offset(r, cc);
    ASSERT_EQ(retpseg(os_, 0, r, a), ST_OK);
    ASSERT_EQ(retpseg(os_, 0, r, cc), ST_OK);
    std::uint16_t slot = 0;
    std::uint8_t* where = nullptr;
    ASSERT_EQ(getpseg(os_, 0, c.request, r, &where, &slot), ST_OK);
    EXPECT_EQ(seg_offset(r, slot), c.expect_offset_of == 0 ? at_a : at_c) << c.request;
    EXPECT_EQ(where, r->buffer + seg_offset(r, slot));
    ASSERT_EQ(retspc(os_, SPACE_ENTRIES, r), ST_OK);
    ASSERT_EQ(rlsall(os_), ST_OK);
  }
  EXPECT_TRUE(check_store(os_).empty()) << ::testing::PrintToString(check_store(os_));
}

TEST_F(pages_test, cuts_leave_a_block_or_a_fragment) {
  struct row {
    std::uint32_t request, block_left, free_left_in_chain;
  };
  for (row c : {row{100, 12, 1}, row{104, 8, 0}}) {
    page_record* r = claimed_page();
    std::uint16_t a = segment(r, 112);
    std::uint16_t keep = segment(r, 64);
    (void)keep;
    ASSERT_EQ(retpseg(os_, SEG_KEEP_SLOT, r, a), ST_OK);  // a 112-byte block at 8
    std::uint32_t before = free_bytes(r);
    std::uint16_t slot = 0;
    ASSERT_EQ(getpseg(os_, 0, c.request, r, nullptr, &slot), ST_OK);
    EXPECT_EQ(seg_offset(r, slot), 8u);
    EXPECT_EQ(free_bytes(r), before - c.request - (slot > 2 ? 4 : 0));
    bool chained = u16(r, T + 12) == 8 + c.request;
    EXPECT_EQ(chained, c.free_left_in_chain == 1) << c.request;
    if (chained) {
      EXPECT_EQ(u16(r, 8 + c.request + 2), c.block_left);
    }
    ASSERT_EQ(retspc(os_, SPACE_ENTRIES, r), ST_OK);
    ASSERT_EQ(rlsall(os_), ST_OK);
  }
}

TEST_F(pages_test, freeing_slots_shrinks_the_array_or_keeps_an_unused_slot) {
  page_record* r = claimed_page();
  std::uint16_t s1 = segment(r, 40), s2 = segment(r, 40), s3 = segment(r, 40);
  EXPECT_EQ((std::vector<int>{s1, s2, s3}), (std::vector<int>{1, 2, 3}));
  std::uint32_t count = u16(r, T + 10);
  EXPECT_EQ(count, 4u);  // three used and a fresh unused one on top
  ASSERT_EQ(retpseg(os_, 0, r, s2), ST_OK);  // middle: kept as unused, reused next
  EXPECT_EQ(u16(r, T + 8), 2u);
  EXPECT_EQ(segment(r, 40), 2);
  std::uint32_t free_before = free_bytes(r);
  ASSERT_EQ(retpseg(os_, 0, r, s3), ST_OK);  // top: entries above the last used go
  EXPECT_EQ(u16(r, T + 10), 3u);
  EXPECT_EQ(free_bytes(r), free_before + 44);  // 40 back, 2 entries dropped, 1 new
  ASSERT_EQ(trcpseg(os_, r, s1, 32), ST_OK);   // 8 bytes: nothing changes
  EXPECT_EQ(seg_length(r, s1), 40u);
  ASSERT_EQ(trcpseg(os_, r, s1, 28), ST_OK);
  EXPECT_EQ(seg_length(r, s1), 28u);
  std::vector<std::uint8_t> content(seg_length(r, 2));
  for (std::size_t i = 0; i < content.size(); ++i) r->buffer[seg_offset(r, 2) + i] = content[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_EQ(colpseg(os_, r), ST_OK);
  EXPECT_EQ(u16(r, T + 12), u16(r, T + 14));  // at most one free block
  EXPECT_EQ(std::vector<std::uint8_t>(r->buffer + seg_offset(r, 2), r->buffer + seg_offset(r, 2) + content.size()), content);
  ASSERT_EQ(retspc(os_, SPACE_ENTRIES, r), ST_OK);
  EXPECT_EQ(rlsall(os_), ST_OK);
  EXPECT_TRUE(check_store(os_).empty()) << ::testing::PrintToString(check_store(os_));
}

TEST_F(pages_test, a_page_without_an_unused_slot_is_full) {
  page_record* r = claimed_page();
  // Fill the page so that 8 bytes or fewer remain: the next-unused word becomes 0.
  std::uint16_t slot = segment(r, P - 28 - 4);
  (void)slot;
  EXPECT_EQ(u16(r, T + 8), 0u);
  EXPECT_EQ(slotted_room(page_bytes(os_, r)), 0u);
  std::uint16_t next = 0;
  EXPECT_EQ(getpseg(os_, 0, 4, r, nullptr, &next), ST_IS_PAGE_FULL);
  EXPECT_EQ(u16(r, T + 10), 1u);  // the trailer is untouched
  ASSERT_EQ(retspc(os_, SPACE_ENTRIES, r), ST_OK);
  EXPECT_EQ(rlsall(os_), ST_OK);
  EXPECT_TRUE(check_store(os_).empty());
}

TEST_F(pages_test, damaged_pages_give_a_status_not_a_stray) {
  struct row {
    const char* what;
    std::uint32_t at;
    std::uint16_t value;
  };
  for (row c : {row{"slot count past the page", T + 10, 2000}, row{"first block outside", T + 12, 4090},
                row{"segment past the array", T - 4 + 2, 4092}, row{"free bytes too many", T + 2, 5000},
                row{"next unused past the count", T + 8, 9}, row{"odd segment offset", T - 4, 10}}) {
    page_record* r = claimed_page();
    std::uint16_t s = segment(r, 40);
    (void)s;
    std::vector<std::uint8_t> saved(r->buffer, r->buffer + P);
    kiv::store_u16(r->buffer + c.at, c.value);
    std::uint16_t slot = 0;
    EXPECT_EQ(getpseg(os_, 0, 16, r, nullptr, &slot), ST_IS_DAMAGED) << c.what;
    EXPECT_EQ(retpseg(os_, 0, r, 1), ST_IS_DAMAGED) << c.what;
    EXPECT_EQ(colpseg(os_, r), ST_IS_DAMAGED) << c.what;
    EXPECT_EQ(trcpseg(os_, r, 1, 4), ST_IS_DAMAGED) << c.what;
    std::memcpy(r->buffer, saved.data(), P);
    ASSERT_EQ(retpseg(os_, 0, r, 1), ST_OK);
    ASSERT_EQ(retspc(os_, SPACE_ENTRIES, r), ST_OK);
    ASSERT_EQ(rlsall(os_), ST_OK);
  }
  // A free chain that loops: the walk stops at its budget with message 63/260.
  page_record* r = claimed_page();
  segment(r, 40);
  std::uint16_t b = segment(r, 40);
  segment(r, 40);
  ASSERT_EQ(retpseg(os_, SEG_KEEP_SLOT, r, b), ST_OK);
  std::uint32_t first = u16(r, T + 12);
  kiv::store_u16(r->buffer + first + 2, 40);
  kiv::store_u16(r->buffer + first, static_cast<std::uint16_t>(first + 40));  // chains to a segment
  std::uint16_t slot = 0;
  EXPECT_EQ(getpseg(os_, 0, 2000, r, nullptr, &slot), ST_IS_DAMAGED);
  // Header entries and free-chain words.
  kiv::store_u16(os_->header[0]->buffer + 288 + 2, 7);  // 7 pages in a 3-page entry
  std::uint32_t n = 0;
  page_record* other = nullptr;
  EXPECT_EQ(getspc(os_, SPACE_ENTRIES, 272, &n, &other), ST_IS_DAMAGED);
  kiv::store_u16(os_->header[0]->buffer + 288 + 2, 0);
  kiv::store_u32(os_->header[0]->buffer + H1_FIRST_FREE, 1);  // a header page on the chain
  EXPECT_EQ(getpage(os_, &other), ST_IS_DAMAGED);
  kiv::store_u32(os_->header[0]->buffer + H1_FIRST_FREE, 0);
  std::memset(r->buffer + PAGE_BODY, 0, P - PAGE_BODY);
  format_slotted(page_bytes(os_, r));
  kiv::store_u16(r->buffer + PAGE_CLAIMS, 0);
  EXPECT_EQ(rlsall(os_), ST_OK);
}

TEST_F(pages_test, pins_count_uses_and_lock_levels) {
  page_record* r = claimed_page();
  std::uint32_t n = r->page;
  ASSERT_EQ(rlsall(os_), ST_OK);
  page_record* a = nullptr;
  page_record* b = nullptr;
  ASSERT_EQ(readpag(os_, static_cast<std::int32_t>(n), &a), ST_OK);
  ASSERT_EQ(readpag(os_, static_cast<std::int32_t>(n), &b), ST_OK);
  EXPECT_EQ(a, b);
  pin_entry* e = find_pin(os_, a);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->use, 2);
  EXPECT_EQ(e->depth, 2);
  EXPECT_EQ(a->exclusive_holders, 1);
  kiv::store_u16(a->buffer + PAGE_CLAIMS, 5);
  ASSERT_EQ(rlspage(os_, a), ST_OK);
  EXPECT_EQ(u16(a, PAGE_CLAIMS), 5u);
  ASSERT_EQ(rlspage(os_, a), ST_OK);
  EXPECT_EQ(find_pin(os_, a), nullptr);
  // readpag(-1) appends.
  page_record* fresh = nullptr;
  ASSERT_EQ(readpag(os_, host::NEW_PAGE, &fresh), ST_OK);
  EXPECT_EQ(fresh->page, n + 1);
  kiv::store_u16(fresh->buffer + PAGE_TYPE, TYPE_DATA);
  drtypag(os_, fresh);
  ASSERT_EQ(rlsall(os_), ST_OK);
  // The claim word was cleared on the last release of page n.
  page_record* again = nullptr;
  ASSERT_EQ(readpag(os_, static_cast<std::int32_t>(n), &again), ST_OK);
  EXPECT_EQ(u16(again, PAGE_CLAIMS), 0u);
  ASSERT_EQ(rlsall(os_), ST_OK);
  EXPECT_EQ(readpag(os_, 999, &again), host::ST_BAD_PAGE_NUMBER);
  EXPECT_EQ(os_->pins.count, 0u);
}

// A pin kept without a lock level (as the opening keeps page 3) does not
// keep the levels of a later call: when the call's pins are released, every
// level it took goes, extra ones from lockpag too, and its claims are
// cleared; the kept pin stays until it is released itself.
TEST_F(pages_test, kept_pins_hold_no_levels_left_by_a_call) {
  page_record* r = claimed_page();
  std::uint32_t n = r->page;
  ASSERT_EQ(rlsall(os_), ST_OK);
  struct call {
    int pins;    // pins the call takes through separate record slots
    int levels;  // extra levels it takes with lockpag and leaves
  };
  for (call c : {call{1, 0}, call{1, 1}, call{2, 1}, call{1, 3}, call{3, 2}}) {
    SCOPED_TRACE(testing::Message() << c.pins << " pins, " << c.levels << " extra levels");
    page_record* kept = nullptr;
    ASSERT_EQ(readpag(os_, static_cast<std::int32_t>(n), &kept), ST_OK);
    ASSERT_EQ(unlkpag(os_, kept), ST_OK);
    std::vector<page_record*> slots(static_cast<std::size_t>(c.pins), nullptr);
    for (page_record*& slot : slots) ASSERT_EQ(readpag(os_, static_cast<std::int32_t>(n), &slot), ST_OK);
    for (int i = 0; i < c.levels; ++i) ASSERT_EQ(lockpag(os_, kept), ST_OK);
    kiv::store_u16(kept->buffer + PAGE_CLAIMS, 2);
    for (page_record* slot : slots) ASSERT_EQ(rlspage(os_, slot), ST_OK);
    pin_entry* e = find_pin(os_, kept);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->use, 1);
    EXPECT_EQ(e->depth, 0);
    EXPECT_EQ(kept->exclusive_holders, 0);
    EXPECT_EQ(u16(kept, PAGE_CLAIMS), 0u);
    // The page lock is free: another holder gets it at once.
    EXPECT_EQ(host::vtsgt(&kept->lock, 0), ST_OK);
    host::vtsfr(&kept->lock);
    // The next call locks the page again and lets it go the same way.
    page_record* next = nullptr;
    ASSERT_EQ(readpag(os_, static_cast<std::int32_t>(n), &next), ST_OK);
    EXPECT_EQ(find_pin(os_, kept)->depth, 1);
    EXPECT_EQ(kept->exclusive_holders, 1);
    ASSERT_EQ(rlspage(os_, next), ST_OK);
    EXPECT_EQ(find_pin(os_, kept)->depth, 0);
    ASSERT_EQ(rlspage(os_, kept), ST_OK);
    EXPECT_EQ(find_pin(os_, kept), nullptr);
  }
}

TEST_F(pages_test, a_failed_lock_wait_counts_no_level_and_leaves_no_pin) {
  page_record* r = claimed_page();
  std::uint32_t n = r->page;
  ASSERT_EQ(rlsall(os_), ST_OK);
  // Another holder has the page lock: the wait fails.
  page_record* held = nullptr;
  ASSERT_EQ(readpag(os_, static_cast<std::int32_t>(n), &held), ST_OK);
  ASSERT_EQ(unlkpag(os_, held), ST_OK);
  ASSERT_EQ(host::vtsgt(&held->lock, 0), ST_OK);
  page_record* second = nullptr;
  EXPECT_EQ(readpag(os_, static_cast<std::int32_t>(n), &second), ST_IS_LOCK_LOST);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(find_pin(os_, held)->use, 1);  // the pin just made was dropped
  EXPECT_EQ(lockpag(os_, held), ST_IS_LOCK_LOST);
  EXPECT_EQ(find_pin(os_, held)->depth, 0);  // the level that was not granted is not counted
  host::vtsfr(&held->lock);
  EXPECT_EQ(rlsall(os_), ST_OK);
}

}  // namespace
