// The record layer's close gives back every area an open and, at its last
// open, its member hold: the stand-in's pools account for each block (a
// second free is an error), and the host's leak check at the end of every
// test reports an area or a handle the close kept. The truncating delete of
// a member with a deferred record-number index flushes the index's cache.
#include <cstdint>
#include <vector>

#include "host/record_areas.h"
#include "platform/pools.h"
#include "platform/storage/record_compression.h"
#include "platform/storage/storage_engine_areas.h"
#include "platform/storage/storage_engine_close.h"
#include "runtime/instance_lock.h"
#include "runtime/support/text.h"
#include "tests/supio/records_fixture.h"

namespace {

class record_close_test : public records_test {
 protected:
  platform::engine_close_calls& calls() { return platform::engine_close_record(host()); }
  int called(const std::string& name) {
    int n = 0;
    for (const auto& c : calls().calls) n += c == name ? 1 : 0;
    return n;
  }
  // An area of n bytes from pool p, zero-filled.
  static void* area(host_pool* p, std::uint32_t n) { return kiv::vmalcp_handler(p, n, POOL_ZERO_FILL); }
  // Gives the open every area of its own the close frees: a record buffer,
  // change counters, a heap work area and a private page copy with a
  // transform key.
  void equip(platform::member_open* m) {
    host::record_layer_handle& h = m->handle;
    h.own_buffer = static_cast<std::uint8_t*>(area(h.pool, 40));
    h.record_buffer_size = 40;
    h.changes = static_cast<host::change_counters*>(area(h.pool, host::CHANGE_COUNTERS_SIZE));
    h.heap_work = area(host::yymheap(), 24);
    h.heap_work_size = 24;
    h.private_page = static_cast<std::uint8_t*>(area(h.pool, PAGE));
    h.private_page_size = PAGE;
    h.transform_key = &key_;
    h.page_mode |= host::PM_PRIVATE_COPY;
  }
  // Closes the open in the module and lets the stand-in finish it.
  void close(platform::member_open*& m, status_t expected = ST_OK) {
    EXPECT_EQ(recs::e7oclos(&m->open, 0), expected);
    ASSERT_EQ(platform::close_member(host(), m), ST_OK);
    m = nullptr;
  }
  int key_ = 0;
};

TEST_F(record_close_test, each_close_frees_its_open_and_the_last_one_the_member) {
  add_records(3);
  platform::member_open* second = nullptr;
  ASSERT_EQ(platform::open_member(host(), path_, false, second), ST_OK);
  equip(second);
  equip(m_);
  shared()->changes = static_cast<host::change_counters*>(area(host::yymheap(), host::CHANGE_COUNTERS_SIZE));
  auto& engine = platform::engine_record(host());
  const int transforms = engine.counts["yzrtran"];

  // Not the last open: the open's areas and handle go, the member's stay.
  ASSERT_EQ(recs::e7oclos(&second->open, 0), ST_OK);
  EXPECT_TRUE(platform::handle_given_back(host(), second));
  EXPECT_EQ(second->engine.handle, nullptr);
  EXPECT_EQ(second->handle.page_mode & host::PM_PRIVATE_COPY, 0u) << "the private copy's key is released";
  EXPECT_EQ(second->handle.transform_key, nullptr);
  EXPECT_EQ(engine.counts["yzrtran"], transforms + 1);
  EXPECT_EQ(called("yzrvfre"), 1);
  EXPECT_EQ(called("ympoold"), 0);
  EXPECT_NE(shared()->work_pool, nullptr);
  EXPECT_NE(shared()->changes, nullptr);
  EXPECT_EQ(shared()->in_use, 1);
  ASSERT_EQ(platform::close_member(host(), second), ST_OK);

  // The last open: the member's work pool, counters and in-use byte too.
  ASSERT_EQ(recs::e7oclos(&m_->open, 0), ST_OK);
  EXPECT_TRUE(platform::handle_given_back(host(), m_));
  EXPECT_EQ(called("yzrvfre"), 2);
  EXPECT_EQ(called("ympoold"), 1);
  EXPECT_EQ(shared()->work_pool, nullptr);
  EXPECT_EQ(shared()->changes, nullptr);
  EXPECT_EQ(shared()->in_use, 0);
  EXPECT_EQ(platform::pool_blocks(host::yymheap()), 0u) << "the header tables and every heap area given back";
  ASSERT_EQ(platform::close_member(host(), m_), ST_OK);
  m_ = nullptr;
  // The areas of a new open are its own again.
  ASSERT_EQ(platform::open_member(host(), path_, true, m_), ST_OK);
  EXPECT_NE(shared()->work_pool, nullptr);
}

// The close goes on past each failure and answers the first one; the file's
// close replaces it; the handle goes back whatever failed.
TEST_F(record_close_test, failures_do_not_stop_the_close) {
  const struct {
    std::map<std::string, status_t> failing;
    status_t expected;
  } cases[] = {
      {{{"yzrvfre", 0x80000b01}}, 0x80000b01},
      {{{"ympoold", 0x80000b02}, {"yzrvfre", 0x80000b01}}, 0x80000b02},
      {{{"yzcunld", 0x80000b03}, {"ympoold", 0x80000b02}}, 0x80000b03},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    fresh_member(++n);
    ASSERT_EQ(platform::make_compressed_member(m_), ST_OK);
    calls().answers = c.failing;
    calls().calls.clear();
    EXPECT_EQ(recs::e7oclos(&m_->open, 0), c.expected);
    EXPECT_TRUE(platform::handle_given_back(host(), m_));
    EXPECT_EQ(called("yzcunld"), 1) << "a compressed open unloads its compression area";
    EXPECT_EQ(handle()->state & host::HS_COMPRESSION, 0);
    EXPECT_EQ(called("ympoold"), 1);
    calls().answers.clear();
  }
}

TEST_F(record_close_test, the_second_to_last_close_closes_the_members_second_file) {
  ASSERT_EQ(platform::give_second_file(host(), m_), ST_OK);
  std::vector<platform::member_open*> others(2, nullptr);
  for (auto*& o : others) ASSERT_EQ(platform::open_member(host(), path_, false, o), ST_OK);
  void* second_file = shared()->second_file;
  ASSERT_NE(second_file, nullptr);
  close(others[0]);
  EXPECT_EQ(shared()->second_file, second_file) << "three opens were left";
  close(others[1]);
  EXPECT_EQ(shared()->second_file, nullptr) << "closed as the second-to-last open went";
}

// A close refused the member lock answers the refusal but goes on: the
// last open still frees the member's areas, which nothing else would.
TEST_F(record_close_test, a_close_refused_the_member_lock_still_frees_what_it_holds) {
  equip(m_);
  ASSERT_EQ(qis::lock_acquire(&shared()->member_lock), ST_OK);
  EXPECT_TRUE(st_failed(recs::e7oclos(&m_->open, 0)));
  qis::lock_release(&shared()->member_lock);
  EXPECT_TRUE(platform::handle_given_back(host(), m_));
  EXPECT_EQ(called("ympoold"), 1);
  EXPECT_EQ(shared()->work_pool, nullptr);
  EXPECT_EQ(shared()->in_use, 0);
  EXPECT_EQ(platform::pool_blocks(host::yymheap()), 0u) << "the header tables given back";
  ASSERT_EQ(platform::close_member(host(), m_), ST_OK);
  m_ = nullptr;
}

// An open whose shared block is gone gives back its handle and its areas,
// answers 0, and a second close of it finds no handle.
TEST_F(record_close_test, an_open_without_member_gives_back_its_handle) {
  platform::member_open* other = nullptr;
  ASSERT_EQ(platform::open_member(host(), path_, false, other), ST_OK);
  equip(other);
  host::member_shared_block* s = other->handle.shared;
  other->handle.shared = nullptr;
  EXPECT_EQ(recs::yzrclos(&other->open, 0), ST_OK);
  EXPECT_TRUE(platform::handle_given_back(host(), other));
  EXPECT_EQ(recs::yzrclos(&other->open, 0), ST_OK) << "no handle is left to free twice";
  other->handle.shared = s;
  other->engine.flags |= host::EF_CLOSED;
  ASSERT_EQ(platform::close_member(host(), other), ST_OK);
}

// Truncating the last records of a member whose record-number index is
// deferred flushes the index's cache up to the new last number each time;
// an immediate index writes through and is not flushed. A failing flush is
// damage and leaves the page as it was.
TEST_F(record_close_test, a_deferred_number_index_is_flushed_after_each_truncation) {
  int n = 0;
  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "immediate");
    fresh_member(++n);
    shared()->options |= host::MO_NUMBER_INDEX | (deferred ? 0x80u : 0u);
    add_records(35);  // page 2 full, page 3 holds 31 to 35
    calls().flushed_numbers.clear();
    for (int i = 0; i < 7; ++i) {
      handle()->state |= host::HS_DELETE_MODE;
      handle()->current = host::record_id{shared()->last_page, shared()->last_slot, 0, 0};
      ASSERT_EQ(recs::yzrdlet(handle()), ST_OK) << i;
    }
    const std::vector<std::uint32_t> expected =
        deferred ? std::vector<std::uint32_t>{34, 33, 32, 31, 30, 29, 28} : std::vector<std::uint32_t>{};
    EXPECT_EQ(calls().flushed_numbers, expected);
    if (!deferred) continue;
    calls().answers["yziradf"] = host::SE_DAMAGED_PAGE;
    const host::record_id last{shared()->last_page, shared()->last_slot, 0, 0};
    handle()->state |= host::HS_DELETE_MODE;
    handle()->current = last;
    EXPECT_EQ(recs::yzrdlet(handle()), host::SE_DAMAGED_PAGE);
    EXPECT_NE(shared()->state & host::MS_DAMAGED, 0u);
    EXPECT_EQ(shared()->last_page, last.page);
    EXPECT_EQ(shared()->last_slot, last.slot);
    EXPECT_EQ(shared()->record_count, 28u);
    calls().answers.clear();
  }
}

}  // namespace
