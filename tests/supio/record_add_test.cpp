// Record adds: e7oadd and the record layer's yzradd, the locate-mode adds
// yzraddl and yzradlf, and the lock fast path they share.
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "host/kernel_tasks.h"
#include "runtime/support/bytes.h"
#include "platform/storage/storage_engine_close.h"
#include "tests/supio/records_fixture.h"

namespace {

using add_routine = status_t(host::record_add_request*);

TEST_F(records_test, the_first_add_sets_first_and_last_id_and_later_adds_move_only_the_last) {
  shared()->update_count = 0xFFFFFFFFu;
  ASSERT_EQ(add(1), ST_OK);
  EXPECT_EQ(shared()->update_count, 1u);  // wraps to 1, never 0
  EXPECT_EQ(shared()->first_page, 2u);
  EXPECT_EQ(shared()->first_slot, 1u);
  EXPECT_EQ(shared()->last_slot, 1u);
  for (int i = 2; i <= 31; ++i) ASSERT_EQ(add(i), ST_OK);
  // 30 positions a page: record 31 opens page 3.
  EXPECT_EQ(shared()->first_page, 2u);
  EXPECT_EQ(shared()->first_slot, 1u);
  EXPECT_EQ(shared()->last_page, 3u);
  EXPECT_EQ(shared()->last_slot, 1u);
  EXPECT_EQ(shared()->record_count, 31u);
  EXPECT_EQ(shared()->record_count64, 31u);
  EXPECT_EQ(handle()->number, 31);
  EXPECT_EQ(handle()->lock_bits & host::HL_PAGE_LOCK, 0);  // the page lock the allocation took is released
}

TEST_F(records_test, an_add_hands_back_the_big_endian_id_and_the_number_unless_the_caller_wants_none) {
  add_records(30);
  fill_record(m_->open.record, 31);
  host::record_add_request r{};
  r.open = &m_->open;
  ASSERT_EQ(recs::e7oadd(&r), ST_OK);
  const std::uint8_t expected[8] = {0, 0, 0, 3, 0, 1, 0, 0};
  ASSERT_NE(r.id, nullptr);
  EXPECT_EQ(std::memcmp(r.id, expected, 8), 0);
  EXPECT_EQ(r.number, 31);

  m_->open.options = host::HO_NO_IDS;
  host::record_add_request quiet{};
  quiet.open = &m_->open;
  ASSERT_EQ(recs::e7oadd(&quiet), ST_OK);
  EXPECT_EQ(quiet.id, nullptr);
  EXPECT_EQ(quiet.number, 0);
}

TEST_F(records_test, reaching_the_count_limit_turns_the_count_unknown_and_numbers_minus_one) {
  add_records(3);
  handle()->count_limit = 3;
  shared()->options |= host::MO_NUMBER_INDEX;
  host::record_add_request r{};
  r.open = &m_->open;
  fill_record(m_->open.record, 4);
  ASSERT_EQ(recs::e7oadd(&r), ST_OK);
  EXPECT_EQ(shared()->record_count, host::UNKNOWN_COUNT);
  EXPECT_EQ(shared()->record_count64, ~0ull);
  EXPECT_EQ(shared()->options & host::MO_NUMBERING, 0u);  // dropped for good
  EXPECT_EQ(r.number, -1);
  ASSERT_EQ(add(5), ST_OK);
  EXPECT_EQ(shared()->record_count, host::UNKNOWN_COUNT);
}

TEST_F(records_test, a_member_with_indexes_at_its_count_limit_refuses_the_add) {
  add_records(2);
  handle()->count_limit = 2;
  shared()->index_count = 1;
  EXPECT_EQ(add(3), host::RS_LIMIT_INDEXES);
  EXPECT_EQ(shared()->record_count, 2u);
  EXPECT_EQ(platform::engine_record(host()).limit_codes, std::vector<std::int32_t>{1});
  EXPECT_EQ(platform::engine_record(host()).recorded.back(), host::RS_LIMIT_INDEXES);  // recorded with yoerc
  shared()->index_count = 0;
}

// A record transform that fails fails the add: nothing is stored or
// counted (the untransformed record used to be stored with success).
TEST_F(records_test, a_failing_record_transform_fails_the_add) {
  static const host::transform_descriptor transform{12, 4, 0, 0};
  shared()->member_type = '2';
  shared()->transform = &transform;
  shared()->transform_flags |= host::TF_TRANSFORM;
  platform::engine_record(host()).transform_status = 0x80001234;
  EXPECT_EQ(add(1), 0x80001234u);
  EXPECT_EQ(shared()->first_other_page, 0u);
  EXPECT_EQ(platform::engine_record(host()).counts["yzraloc"], 0);
  // A transform that succeeds without output stores the record as given.
  platform::engine_record(host()).transform_status = 0;
  EXPECT_EQ(add(1), ST_OK);
  EXPECT_EQ(shared()->first_other_page, 2u);
  shared()->member_type = 0;
}

// The audit trail's answer: a failure becomes the add's result, the add's
// own status logged first; a positive answer is logged; a failure other than
// the two that keep the member marks it damaged.
TEST_F(records_test, the_audit_answer_is_logged_and_a_failure_becomes_the_result) {
  shared()->read_options |= host::RO_AUDIT;
  auto& close_calls = platform::engine_close_record(host()).calls;
  const struct {
    status_t audit;
    status_t result;
    bool logged, damaged;
  } cases[] = {
      {0, ST_OK, false, false},
      {0x1234, ST_OK, true, false},
      {static_cast<status_t>(0x8001f853), static_cast<status_t>(0x8001f853), true, false},
      {static_cast<status_t>(0x80005555), static_cast<status_t>(0x80005555), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.audit);
    close_calls.clear();
    platform::engine_record(host()).audit_status = c.audit;
    EXPECT_EQ(add(1), c.result);
    EXPECT_EQ(std::count(close_calls.begin(), close_calls.end(), "yprrlog"), c.logged ? 1 : 0);
    EXPECT_EQ((shared()->state & host::MS_DAMAGED) != 0, c.damaged);
  }
  platform::engine_record(host()).audit_status = 0;
  shared()->state &= ~host::MS_DAMAGED;
  shared()->read_options &= ~host::RO_AUDIT;
}

TEST_F(records_test, an_open_that_takes_no_member_lock_adds_while_another_task_holds_it) {
  // The other task always answers, so that a failed take ends the test
  // instead of leaving this one waiting for a hold that never comes.
  std::atomic<bool> answered{false}, done{false};
  std::atomic<status_t> took{ST_OK};
  std::thread other([&] {
    took = recs::take_lock(&shared()->member_lock);
    answered = true;
    while (!done) std::this_thread::yield();
    if (took == ST_OK) recs::give_lock(&shared()->member_lock);
  });
  while (!answered) std::this_thread::yield();
  EXPECT_EQ(took.load(), ST_OK);
  if (took.load() == ST_OK) {
    handle()->lock_bits = host::HL_NO_MEMBER_LOCK;  // this open takes no member lock
    EXPECT_EQ(add(1), ST_OK);
    handle()->lock_bits = 0;
  }
  done = true;
  other.join();
}

// Several tasks adding to one member: the member lock's fast path takes
// ownership with one compare-and-swap, so no two adds run together and no
// count is lost.
TEST_F(records_test, adds_from_several_tasks_under_the_member_lock_lose_no_record) {
  constexpr int TASKS = 4, EACH = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  std::atomic<std::uint64_t> inside{0};
  for (int t = 0; t < TASKS; ++t)
    tasks.emplace_back([&] {
      for (int i = 0; i < EACH; ++i) {
        if (recs::take_lock(&shared()->member_lock) != ST_OK) {
          ++failures;
          continue;
        }
        if (inside.fetch_add(1) != 0) ++failures;  // two holders at once
        shared()->record_count = shared()->record_count + 1;
        inside.fetch_sub(1);
        recs::give_lock(&shared()->member_lock);
      }
    });
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(shared()->record_count, static_cast<std::uint32_t>(TASKS * EACH));
  shared()->record_count = 0;
}

class locate_test : public records_test {
 protected:
  // Runs the add-next cell as the host's add loop does: the first call
  // hands out a position, each later one commits the record written there.
  status_t add_next(int i, std::uint8_t flags = 0) {
    if (m_->open.record != nullptr) fill_record(m_->open.record, i);
    host::record_add_request r{};
    r.open = &m_->open;
    r.add_flags = flags;
    auto cell = reinterpret_cast<add_routine*>(m_->cells.cells[host::CELL_ADD_NEXT]);
    status_t st = cell(&r);
    last_number_ = r.number;
    return st;
  }
  std::int64_t last_number_ = 0;
};

TEST_F(locate_test, locate_mode_fills_pages_through_the_fast_add_and_changes_page_when_full) {
  ASSERT_EQ(platform::begin_locate(host(), m_), ST_OK);
  ASSERT_EQ(add_next(0), ST_OK);  // hands out the first position
  ASSERT_NE(m_->open.record, nullptr);
  for (int i = 1; i <= 70; ++i) {
    ASSERT_EQ(add_next(i), ST_OK) << i;
    EXPECT_EQ(last_number_, i);
  }
  // Mid-page the fast add is in the cell; the page's last position went
  // through the regular add again.
  ASSERT_EQ(platform::end_locate(host(), m_), ST_OK);
  EXPECT_EQ(shared()->record_count, 70u);
  EXPECT_EQ(shared()->first_page, 2u);
  EXPECT_EQ(shared()->last_page, 4u);
  EXPECT_EQ(shared()->last_slot, 10u);
  reopen(false);
  auto q = request(host::GET_BY_NUMBER);
  for (int n : {1, 30, 31, 60, 70}) {
    q.kind = host::GET_BY_NUMBER;
    q.number = n;
    ASSERT_EQ(recs::e7oget(&q), ST_OK) << n;
    EXPECT_EQ(x_of(q.record), n);
  }
}

// A deleted-state add marks its position in the page's bitmap whichever
// routine commits it: the regular locate add or the fast add (which used
// to store such records as live ones).
TEST_F(locate_test, deleted_state_adds_are_honoured_by_the_fast_add) {
  shared()->count_options = 0x02;  // deleted records stay counted
  ASSERT_EQ(platform::begin_locate(host(), m_), ST_OK);
  ASSERT_EQ(add_next(0), ST_OK);
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(m_->cells.cells[host::CELL_ADD_NEXT], m_->file_block.fast_add_next) << i;
    ASSERT_EQ(add_next(i, i % 3 == 0 ? host::ADD_DELETED : 0), ST_OK) << i;
  }
  ASSERT_EQ(platform::end_locate(host(), m_), ST_OK);
  EXPECT_EQ(shared()->deleted_count, 3u);
  std::uint64_t deleted = 0;
  ASSERT_EQ(platform::count_deleted_records(m_, deleted), ST_OK);
  EXPECT_EQ(deleted, 3u);
  reopen(false);
  std::vector<double> seen;
  auto q = request(host::GET_SEQUENCE);
  while (recs::e7oget(&q) == ST_OK) seen.push_back(x_of(q.record));
  EXPECT_EQ(seen, (std::vector<double>{1, 2, 4, 5, 7, 8, 10}));
}

// A deleted-state add on a page without deleted bitmap is refused before
// the record is indexed or counted.
TEST_F(locate_test, a_deleted_state_add_without_bitmap_is_refused_before_it_is_counted) {
  ASSERT_EQ(platform::begin_locate(host(), m_), ST_OK);
  ASSERT_EQ(add_next(0), ST_OK);
  ASSERT_EQ(add_next(1), ST_OK);
  shared()->packed_bitmap_offset = 0;
  shared()->index_count = 1;
  handle()->request_state |= host::RQ_ADD_PLAIN;  // yzradd-style: no index call expected either way
  host::record_add_request r{};
  r.open = &m_->open;
  r.add_flags = host::ADD_DELETED;
  fill_record(m_->open.record, 2);
  EXPECT_EQ(recs::yzraddl(&r), host::RS_NOT_SUPPORTED);
  EXPECT_EQ(shared()->record_count, 1u);
  EXPECT_NE(m_->open.record, nullptr);  // the caller's position is left
  shared()->packed_bitmap_offset = platform::DATA_PAGE_HEADER;
  shared()->index_count = 0;
  handle()->request_state &= ~host::RQ_ADD_PLAIN;
  ASSERT_EQ(platform::end_locate(host(), m_), ST_OK);
}

TEST_F(locate_test, locate_mode_without_a_pinned_page_marks_the_member_damaged) {
  host::record_add_request r{};
  r.open = &m_->open;
  m_->open.record = nullptr;
  EXPECT_EQ(recs::yzraddl(&r), host::RS_DAMAGED);
  EXPECT_NE(shared()->state & host::MS_DAMAGED, 0u);
  m_->open.record = m_->record.data();
  EXPECT_EQ(add(1), host::RS_DAMAGED);  // every later add is refused
  EXPECT_EQ(shared()->record_count, 0u);
  shared()->state = 0;
}

}  // namespace

namespace {

// The number base stored in a data page's header (+8).
std::int32_t page_base(host::record_layer_handle* h, std::uint32_t page) {
  host::page_record* r = nullptr;
  if (host::yzbread(h->file, static_cast<std::int32_t>(page), 0, &r) != ST_OK) return 0x7fffffff;
  auto base = static_cast<std::int32_t>(kiv::load_u32(r->buffer + 8));
  host::yzbrlsp(h->file, r);
  return base;
}

using number_index = std::map<std::uint32_t, host::number_index_entry>;

}  // namespace

TEST_F(records_test, adds_of_a_numbered_member_keep_page_bases_and_the_number_index) {
  shared()->options |= host::MO_NUMBER_INDEX;
  auto* index = static_cast<number_index*>(handle()->number_index);
  ASSERT_NE(index, nullptr);
  // One record alone is found by number.
  ASSERT_EQ(add(1), ST_OK);
  ASSERT_EQ(index->size(), 1u);
  EXPECT_EQ(index->at(1).page, 2u);
  EXPECT_EQ(index->at(1).records, 1u);
  for (int i = 2; i <= 75; ++i) ASSERT_EQ(add(i), ST_OK);
  // 30 to a page: pages 2, 3 and 4 hold 1-30, 31-60 and 61-75. The first
  // data page has no base; each later page's base is its first number.
  struct expected_page {
    std::uint32_t page;
    std::int32_t base;
    std::uint32_t last;
    std::uint16_t records;
  };
  const expected_page pages[] = {{2, 0, 30, 30}, {3, 31, 60, 30}, {4, 61, 75, 15}};
  ASSERT_EQ(index->size(), 3u);
  for (const auto& p : pages) {
    EXPECT_EQ(page_base(handle(), p.page), p.base) << p.page;
    ASSERT_EQ(index->count(p.last), 1u) << p.page;
    EXPECT_EQ(index->at(p.last).page, p.page);
    EXPECT_EQ(index->at(p.last).records, p.records);
  }
  EXPECT_EQ(handle()->index_copy.page, 4u);
  EXPECT_EQ(handle()->index_count_copy, 75u);
  // Numbers computed from the bases, and ids found through the index,
  // agree with the order of the adds.
  for (int n : {1, 30, 31, 45, 60, 61, 75}) {
    auto q = request(host::GET_BY_NUMBER);
    q.number = n;
    ASSERT_EQ(recs::e7oget(&q), ST_OK) << n;
    EXPECT_EQ(x_of(q.record), n);
    std::int32_t number = 0;
    ASSERT_EQ(recs::yzrrd2n(handle(), nullptr, nullptr, &number), ST_OK) << n;
    EXPECT_EQ(number, n);
  }
}

TEST_F(records_test, a_gap_on_a_page_turns_its_base_negative) {
  shared()->options |= host::MO_NUMBER_INDEX;
  add_records(31);  // record 31 opens page 3 in slot 1: base 31
  ASSERT_EQ(page_base(handle(), 3), 31);
  // The index says page 3 holds one record; a record placed two slots on
  // leaves a slot without a number, so the base is negated.
  shared()->current_entry.records = 0;
  ASSERT_EQ(add(32), ST_OK);
  EXPECT_EQ(page_base(handle(), 3), -31);
}
