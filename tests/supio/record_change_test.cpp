#include <string>
#include <vector>

#include "host/kernel_members.h"
#include "platform/messages.h"
#include "runtime/instance_lock.h"
#include "tests/supio/records_fixture.h"

namespace {

class record_change_test : public records_test {
 protected:
  // Makes record number n current.
  void position(std::int64_t n) {
    auto q = request(host::GET_BY_NUMBER);
    q.number = n;
    ASSERT_EQ(recs::e7oget(&q), ST_OK) << n;
  }
  std::vector<int> all_x() {
    std::vector<int> out;
    for (auto q = request(host::GET_FIRST); recs::e7oget(&q) == ST_OK; q = request(host::GET_NEXT))
      out.push_back(static_cast<int>(x_of(q.record)));
    return out;
  }
  static std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
  }
  // Lets the stand-in finish an open the module has closed, and opens the
  // member again.
  void finish_and_reopen() {
    ASSERT_EQ(platform::close_member(host(), m_), ST_OK);
    m_ = nullptr;
    ASSERT_EQ(platform::open_member(host(), path_, true, m_), ST_OK);
  }
  host::record_id last_id() const {
    return {m_->handle.shared->last_page, m_->handle.shared->last_slot, 0, 0};
  }
};

TEST_F(record_change_test, update_rewrites_in_place_and_refuses_other_lengths) {
  add_records(40);
  position(35);
  std::vector<std::uint8_t> r(RECORD);
  fill_record(r.data(), 350);
  const std::uint32_t before = shared()->update_count;
  ASSERT_EQ(recs::yzrupdt(handle(), r.data(), RECORD), ST_OK);
  EXPECT_EQ(shared()->update_count, before + 1);
  EXPECT_EQ(
      platform::engine_record(host()).counts["yzrrabg"] + platform::engine_record(host()).counts["yzrramv"],
      0);
  position(35);
  auto q = request(host::GET_BY_NUMBER);
  q.number = 35;
  ASSERT_EQ(recs::e7oget(&q), ST_OK);
  EXPECT_EQ(x_of(q.record), 350);
  // A position holds one record length; a negative length is refused first.
  EXPECT_EQ(recs::yzrupdt(handle(), r.data(), RECORD - 1), static_cast<status_t>(0x8042100c));
  EXPECT_EQ(recs::yzrupdt(handle(), r.data(), -5), host::RS_FORMAT);
  EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u);
}

TEST_F(record_change_test, delete_marks_counts_once_and_refuses_bad_ids) {
  add_records(40);  // pages 2 (30 records) and 3 (10)
  position(31);     // page 3, slot 1: a page edge
  ASSERT_EQ(recs::yzrdlet(handle()), ST_OK);
  EXPECT_EQ(recs::yzrdlet(handle()), host::RS_DELETED);
  EXPECT_EQ(shared()->record_count, 39u);
  EXPECT_EQ(shared()->deleted_count, 0u);
  std::vector<int> expected = range(1, 40);
  expected.erase(expected.begin() + 30);
  EXPECT_EQ(all_x(), expected);

  // Deleted records that stay counted raise the deleted count instead.
  shared()->count_options |= 0x02;
  position(30);
  ASSERT_EQ(recs::yzrdlet(handle()), ST_OK);
  EXPECT_EQ(shared()->record_count, 39u);
  EXPECT_EQ(shared()->deleted_count, 1u);
  shared()->count_options = 0;

  const struct {
    std::uint32_t page;
    std::uint16_t slot;
    status_t expected;
  } bad[] = {
      {0, 1, host::RS_NOT_SUPPORTED},            // page 0
      {4, 1, host::RS_NOT_SUPPORTED},            // past the last page
      {0x80000002u, 1, host::RS_NOT_SUPPORTED},  // a page number with the top bit set
      {2, 0, host::RS_OUT_OF_RANGE},             // slot 0: inside the page header
      {3, 11, host::RS_OUT_OF_RANGE},            // past the page's slots
      {1, 1, host::RS_OUT_OF_RANGE},             // the member header page
  };
  for (const auto& c : bad) {
    host::record_id id{c.page, c.slot, 0, 0};
    EXPECT_EQ(recs::yzrupdp(handle(), &id, nullptr, 0, 0), c.expected) << c.page << ":" << c.slot;
  }
  EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u);
  reopen(false);
  EXPECT_EQ(shared()->record_count, 39u) << "the counts reach the member header";
  EXPECT_EQ(all_x().size(), 38u);
}

TEST_F(record_change_test, delete_mode_truncates_with_sound_last_ids_and_counts) {
  add_records(31);  // page 3 holds one record
  handle()->state |= host::HS_DELETE_MODE;
  position(31);
  ASSERT_EQ(recs::yzrdlet(handle()), ST_OK);
  EXPECT_EQ(last_id().page, 2u);
  EXPECT_EQ(last_id().slot, 30u);
  EXPECT_EQ(handle()->current.page, 0u);
  EXPECT_EQ(handle()->current.slot, host::SLOT_AFTER_LAST);
  EXPECT_EQ(shared()->record_count, 30u);
  EXPECT_EQ(shared()->deleted_count, 0u) << "never turned unknown";
  // Truncate page 2's last record too, then refill page 3's first slot and
  // truncate it again: the last id comes from the pages (page 2 now ends at
  // slot 29), not from a figure the first truncation left behind.
  handle()->state |= host::HS_DELETE_MODE;
  position(30);
  ASSERT_EQ(recs::yzrdlet(handle()), ST_OK);
  EXPECT_EQ(last_id().slot, 29u);
  ASSERT_EQ(add(32), ST_OK);
  EXPECT_EQ(last_id().page, 3u);
  EXPECT_EQ(last_id().slot, 1u);
  handle()->state |= host::HS_DELETE_MODE;
  handle()->current = host::record_id{3, 1, 0, 0};
  ASSERT_EQ(recs::yzrdlet(handle()), ST_OK);
  EXPECT_EQ(last_id().page, 2u);
  EXPECT_EQ(last_id().slot, 29u);
  EXPECT_EQ(shared()->record_count, 29u);
  EXPECT_EQ(all_x(), range(1, 29));
}

TEST_F(record_change_test, delete_mode_truncation_of_the_only_record_empties_the_member) {
  add_records(1);
  handle()->state |= host::HS_DELETE_MODE;
  position(1);
  ASSERT_EQ(recs::yzrdlet(handle()), ST_OK);
  EXPECT_EQ(shared()->first_page, 0u);
  EXPECT_EQ(shared()->last_page, 0u);
  EXPECT_EQ(shared()->record_count, 0u);
  EXPECT_TRUE(all_x().empty());
  ASSERT_EQ(add(7), ST_OK);
  EXPECT_EQ(all_x(), std::vector<int>{7});
}

TEST_F(record_change_test, close_keeps_the_priority_and_skips_shared_work_without_the_member_lock) {
  add_records(3);
  auto& calls = platform::engine_record(host());
  // A force failure outranks a header-update failure.
  calls.force_status = 0x80001234;
  calls.header_update_status = 0x80005678;
  EXPECT_EQ(recs::e7oclos(&m_->open, 0), static_cast<status_t>(0x80001234));
  EXPECT_EQ(recs::e7oclos(&m_->open, 0), ST_OK) << "a closed block answers 0";
  calls.force_status = calls.header_update_status = 0;
  finish_and_reopen();

  // A member lock the close cannot take: no header update, no force.
  ASSERT_EQ(qis::lock_acquire(&shared()->member_lock), ST_OK);
  calls.counts.clear();
  status_t st = recs::e7oclos(&m_->open, 0);
  EXPECT_TRUE(st_failed(st));
  EXPECT_EQ(calls.counts["yoeuhdr"], 0);
  EXPECT_EQ(calls.counts["yzrforc"], 0);
  qis::lock_release(&shared()->member_lock);
  finish_and_reopen();
}

TEST_F(record_change_test, failures_naming_the_member_get_its_name_and_lose_the_flag) {
  add_records(1);
  auto& calls = platform::engine_record(host());
  auto& messages = host().area<platform::message_state>();
  std::memset(m_->engine.member_name, ' ', sizeof m_->engine.member_name);
  std::memcpy(m_->engine.member_name, "WORK    SALES", 13);
  std::memcpy(m_->engine.member_name + host::MEMBER_TYPE_OFFSET, "DATA    ", 8);
  const struct {
    status_t injected;
    std::uint32_t state;
    status_t expected;
    const char* type;
  } cases[] = {
      {static_cast<status_t>(0x80421040), host::MS_DAMAGED_INDEX, static_cast<status_t>(0x80021040), "INDEX   "},
      {static_cast<status_t>(0x80421040), 0, static_cast<status_t>(0x80021040), "DATA    "},
      {static_cast<status_t>(0x80401234), host::MS_DAMAGED_INDEX, static_cast<status_t>(0x80001234), "DATA    "},
  };
  for (const auto& c : cases) {
    messages.substitutions.clear();
    calls.force_status = c.injected;
    shared()->state = c.state;
    EXPECT_EQ(recs::e7oclos(&m_->open, 0), c.expected);
    ASSERT_EQ(messages.substitutions.size(), 1u);
    EXPECT_EQ(messages.substitutions[0].substr(0, 13), "WORK    SALES");
    EXPECT_EQ(messages.substitutions[0].substr(host::MEMBER_TYPE_OFFSET, 8), c.type);
    calls.force_status = 0;
    shared()->state = 0;
    finish_and_reopen();
    std::memcpy(m_->engine.member_name, "WORK    SALES", 13);
    std::memcpy(m_->engine.member_name + host::MEMBER_TYPE_OFFSET, "DATA    ", 8);
  }
  // A plain failure names nothing.
  messages.substitutions.clear();
  calls.force_status = 0x80001234;
  EXPECT_EQ(recs::e7oclos(&m_->open, 0), static_cast<status_t>(0x80001234));
  EXPECT_TRUE(messages.substitutions.empty());
  calls.force_status = 0;
  finish_and_reopen();
}

TEST_F(record_change_test, companions_go_only_with_the_last_open) {
  auto& calls = platform::engine_record(host());
  platform::member_open* second = nullptr;
  ASSERT_EQ(platform::open_member(host(), path_, false, second), ST_OK);
  calls.companions = {"AUDIT   ", "BACKUP  "};
  second->engine.flags |= host::EF_DELETE_COMPANIONS;
  ASSERT_EQ(platform::close_member(host(), second), ST_OK);
  EXPECT_EQ(calls.companions.size(), 2u) << "another open still uses the member";
  m_->engine.flags |= host::EF_DELETE_COMPANIONS;
  // The final-close flag at a non-last open is dropped and answered 0x382f.
  ASSERT_EQ(platform::open_member(host(), path_, false, second), ST_OK);
  EXPECT_EQ(recs::e7oclos(&second->open, host::CLOSE_FINAL), host::RS_FINAL_IGNORED);
  ASSERT_EQ(platform::close_member(host(), second), ST_OK);
  reopen(true);
  m_->engine.flags |= host::EF_DELETE_COMPANIONS;
  calls.companions = {"AUDIT   "};
  ASSERT_EQ(platform::close_member(host(), m_), ST_OK);
  m_ = nullptr;
  EXPECT_TRUE(calls.companions.empty());
}

}  // namespace
