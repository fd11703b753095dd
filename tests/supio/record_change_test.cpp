#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/kernel_members.h"
#include "platform/messages.h"
#include "platform/storage/storage_engine_close.h"
#include "runtime/support/bytes.h"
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
  // The engine's members keep deleted records counted: the record keeps its
  // position and its number, and the deleted count takes it.
  EXPECT_EQ(shared()->record_count, 40u);
  EXPECT_EQ(shared()->deleted_count, 1u);
  std::vector<int> expected = range(1, 40);
  expected.erase(expected.begin() + 30);
  EXPECT_EQ(all_x(), expected);

  // Without that option a delete takes the record out of the record count.
  shared()->count_options = 0;
  position(30);
  ASSERT_EQ(recs::yzrdlet(handle()), ST_OK);
  EXPECT_EQ(shared()->record_count, 39u);
  EXPECT_EQ(shared()->deleted_count, 1u);
  shared()->count_options = host::CO_DELETED_COUNTED;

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
  // The next add follows the last record (page 2 has room again), not the
  // page the truncation emptied: no short page is left in the middle.
  ASSERT_EQ(add(32), ST_OK);
  EXPECT_EQ(last_id().page, 2u);
  EXPECT_EQ(last_id().slot, 30u);
  handle()->state |= host::HS_DELETE_MODE;
  handle()->current = host::record_id{2, 30, 0, 0};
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
  EXPECT_EQ(m_->open.engine, nullptr) << "the open no longer reaches its block";
  EXPECT_EQ(recs::e7oclos(&m_->open, 0), host::RS_BAD_CODE) << "a second close of the open is refused";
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
  int added = 1;
  for (const auto& c : cases) {
    // A change since the open: its close forces it.
    ASSERT_EQ(add(++added), ST_OK);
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
  ASSERT_EQ(add(++added), ST_OK);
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

// The record-number index a member must hold, computed from where its
// records lie (ids in reading order): each page's last number keys its page
// and the records on it; deferred mode keeps the last page's entry out of
// the index.
std::map<std::uint32_t, std::pair<std::uint32_t, std::uint16_t>> expected_number_index(
    const std::vector<host::record_id>& ids, bool deferred) {
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint16_t>> out;
  for (std::uint32_t n = 1; n <= ids.size(); ++n) {
    const std::uint32_t page = ids[n - 1].page;
    if (n < ids.size() && ids[n].page == page) continue;  // not the page's last record
    if (deferred && n == ids.size()) break;
    std::uint16_t on_page = 0;
    for (const auto& id : ids) on_page = static_cast<std::uint16_t>(on_page + (id.page == page));
    out[n] = {page, on_page};
  }
  return out;
}

TEST_F(record_change_test, truncation_keeps_the_number_index_to_the_records_left) {
  using index_map = std::map<std::uint32_t, host::number_index_entry>;
  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "immediate");
    ASSERT_EQ(platform::close_member(host(), m_), ST_OK);
    ASSERT_EQ(platform::create_member(host(), path_, RECORD, "X:8,C:$25", PAGE, m_), ST_OK);
    shared()->options |= host::MO_NUMBER_INDEX | (deferred ? 0x40u : 0u);
    auto* index = static_cast<index_map*>(handle()->number_index);
    ASSERT_NE(index, nullptr);
    index->clear();
    auto check = [&](std::uint32_t c) {
      ASSERT_EQ(shared()->record_count, c);
      std::vector<host::record_id> ids;
      for (auto q = request(host::GET_FIRST); recs::e7oget(&q) == ST_OK; q = request(host::GET_NEXT))
        ids.push_back(handle()->current);
      ASSERT_EQ(ids.size(), c);
      std::map<std::uint32_t, std::pair<std::uint32_t, std::uint16_t>> held;
      for (const auto& [key, v] : *index) held[key] = {v.page, v.records};
      EXPECT_EQ(held, expected_number_index(ids, deferred)) << "count " << c;
      if (deferred) return;
      for (std::uint32_t n = 1; n <= c; ++n) {
        host::record_id id{};
        ASSERT_EQ(recs::place_number(handle(), n, id), ST_OK) << n;
        EXPECT_EQ(id.page, ids[n - 1].page) << n;
        EXPECT_EQ(id.slot, ids[n - 1].slot) << n;
      }
    };
    add_records(65);  // pages 2 and 3 full, page 4 holds 61 to 65
    check(65);
    // Truncate one record at a time across both page edges.
    for (std::uint32_t c = 65; c > 29; --c) {
      handle()->state |= host::HS_DELETE_MODE;
      handle()->current = last_id();
      ASSERT_EQ(recs::yzrdlet(handle()), ST_OK) << c;
      check(c - 1);
    }
    // Adds after the truncations carry on from the repaired index.
    for (int i = 30; i <= 62; ++i) ASSERT_EQ(add(i), ST_OK);
    check(62);
    EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u);
  }
}

TEST_F(record_change_test, an_update_asked_to_reach_the_disk_forces_its_page_once) {
  add_records(3);  // page 2, positions 0 to 2
  // The bytes of record number n as the member file holds them now.
  // Page 2 is the file's second page; its data offset is in the member
  // header (page 1, offset 52).
  auto on_disk = [&](int n) {
    std::ifstream in(path_, std::ios::binary);
    std::uint8_t header[56];
    in.read(reinterpret_cast<char*>(header), sizeof header);
    std::vector<char> bytes(RECORD);
    in.seekg(static_cast<std::streamoff>(PAGE + kiv::load_u32(header + 52) + (n - 1) * RECORD));
    in.read(bytes.data(), RECORD);
    double x;
    std::memcpy(&x, bytes.data(), 8);
    return static_cast<int>(x);
  };
  ASSERT_EQ(host::yzbforc(handle()->file, nullptr, 2), ST_OK);  // every page on disk
  ASSERT_EQ(on_disk(2), 2);
  std::vector<std::uint8_t> r(RECORD);
  fill_record(r.data(), 20);
  position(2);
  ASSERT_EQ(recs::yzrupdt(handle(), r.data(), RECORD), ST_OK);
  EXPECT_EQ(on_disk(2), 2) << "a plain update stays in the page cache";
  fill_record(r.data(), 30);
  position(3);
  handle()->state |= host::HS_FORCE_PAGE;
  ASSERT_EQ(recs::yzrupdt(handle(), r.data(), RECORD), ST_OK);
  EXPECT_EQ(on_disk(3), 30);
  EXPECT_EQ(handle()->state & host::HS_FORCE_PAGE, 0);
}

TEST_F(record_change_test, records_that_leave_or_live_off_their_page_go_to_the_host) {
  add_records(31);  // page 3 holds one record
  // Page 3 made a slotted page: slot 1 a record of 33 bytes at 900, slot 2
  // a record that lives elsewhere (its 8 bytes at 892), slot 3 the free
  // entry: 20 free bytes below them.
  host::page_record* r = nullptr;
  ASSERT_EQ(host::yzbread(handle()->file, 3, 0, &r), ST_OK);
  std::uint8_t* page = r->buffer;
  page[17] = 0;
  kiv::store_u16(page + 18, 3);
  kiv::store_u32(page + 12, 20);
  const std::uint32_t entries[3][3] = {{900, RECORD, 0}, {892, 8, 3}, {872, 20, 1}};
  for (int i = 0; i < 3; ++i) {
    kiv::store_u32(page + 24 + 12 * i, entries[i][0]);
    kiv::store_u32(page + 28 + 12 * i, entries[i][1]);
    page[32 + 12 * i] = static_cast<std::uint8_t>(entries[i][2]);
  }
  ASSERT_EQ(host::yzbrlsp(handle()->file, r), ST_OK);
  auto& moved = platform::engine_close_record(host());
  moved.calls.clear();
  moved.moved.clear();
  moved.elsewhere_deleted.clear();

  std::vector<std::uint8_t> record(RECORD + 30, 0x5a);
  const host::record_id slot1{3, 1, 0, 0}, slot2{3, 2, 0, 0};
  // Within the page's free bytes: rewritten in place through the grow.
  EXPECT_EQ(recs::yzrupdp(handle(), &slot1, record.data(), RECORD + 20, -1), ST_OK);
  EXPECT_TRUE(moved.moved.empty());
  // Past them: the page is given back unlocked and the host moves it.
  EXPECT_EQ(recs::yzrupdp(handle(), &slot1, record.data(), RECORD + 30, -1), ST_OK);
  ASSERT_EQ(moved.moved.count({3, 1}), 1u);
  EXPECT_EQ(moved.moved[std::make_pair(3u, std::uint16_t{1})], record);
  EXPECT_EQ(handle()->pinned, nullptr);
  EXPECT_EQ(handle()->lock_bits & host::HL_PAGE_LOCK, 0);
  // A record living elsewhere is changed and deleted by the host.
  EXPECT_EQ(recs::yzrupdp(handle(), &slot2, record.data(), 5, -1), ST_OK);
  EXPECT_EQ(moved.moved[std::make_pair(3u, std::uint16_t{2})].size(), 5u);
  EXPECT_EQ(recs::yzrupdp(handle(), &slot2, nullptr, 0, 0), ST_OK);
  ASSERT_EQ(moved.elsewhere_deleted.size(), 1u);
  EXPECT_EQ(moved.elsewhere_deleted[0], std::make_pair(3u, std::uint16_t{2}));
  EXPECT_EQ(handle()->lock_bits & host::HL_PAGE_LOCK, 0);
  // An open that locks records without a lock list may change neither.
  handle()->record_lock_level = 1;
  EXPECT_EQ(recs::yzrupdp(handle(), &slot2, nullptr, 0, 0), static_cast<status_t>(0x8041f836));
  handle()->record_lock_level = 0;
  EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u);
}

}  // namespace

namespace {

// An open with a record-lock level changes records only while it keeps a
// list of its locks, or in delete mode; a delete in delete mode hands the
// record back to the lock list, which only an open keeping one has.
TEST_F(record_change_test, record_locking_without_a_lock_list_refuses_changes_outside_delete_mode) {
  add_records(40);
  auto& engine = platform::engine_record(host());
  int list_entry = 0;
  const struct {
    std::uint16_t level;
    bool list, delete_mode;
    status_t expected;
    int unlocks;
  } cases[] = {
      {1, false, false, 0x8041f836, 0}, {1, true, false, ST_OK, 0}, {1, false, true, ST_OK, 0},
      {1, true, true, ST_OK, 1},        {0, false, false, ST_OK, 0},
  };
  std::vector<std::uint8_t> r(RECORD);
  std::uint16_t slot = 2;
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.level) + (c.list ? " list" : "") + (c.delete_mode ? " delete" : "");
    handle()->record_lock_level = c.level;
    handle()->record_locks = c.list ? &list_entry : nullptr;
    engine.counts.clear();
    const host::record_id id{2, slot, 0, 0};
    if (!c.delete_mode) {
      fill_record(r.data(), 500 + slot);
      EXPECT_EQ(recs::yzrupdp(handle(), &id, r.data(), RECORD, -1), c.expected) << name;
    }
    handle()->state = static_cast<std::uint16_t>(c.delete_mode ? handle()->state | host::HS_DELETE_MODE
                                                               : handle()->state & ~host::HS_DELETE_MODE);
    EXPECT_EQ(recs::yzrupdp(handle(), &id, nullptr, 0, 0), c.expected) << name;
    EXPECT_EQ(engine.counts["yzrunlk"], c.unlocks) << name;
    EXPECT_EQ(handle()->state & host::HS_DELETE_MODE, 0) << name;
    slot = static_cast<std::uint16_t>(slot + 2);
  }
  handle()->record_lock_level = 0;
  handle()->record_locks = nullptr;
  EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u);
  // The refused record stays; the others are gone.
  std::vector<int> left = all_x();
  EXPECT_EQ(std::count(left.begin(), left.end(), 2), 1);
  for (int gone : {4, 6, 8, 10}) EXPECT_EQ(std::count(left.begin(), left.end(), gone), 0) << gone;
}

}  // namespace
