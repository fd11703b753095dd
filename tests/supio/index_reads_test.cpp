// Members with indexes: adds through the indexes, reads through an index
// cursor and a candidate WHERE plan, and the batch's index pass.
#include <algorithm>
#include <functional>

#include "host/kernel_members.h"
#include "host/message_lists.h"
#include "platform/message_lists.h"
#include "platform/messages.h"
#include "platform/storage/storage_engine_index.h"
#include "tests/supio/records_fixture.h"

namespace {

class index_test : public records_test {
 protected:
  // X, the record's leading double.
  const std::vector<platform::index_key_field> by_x{{0, 8, true}};

  static std::vector<std::uint8_t> key(double x) {
    std::uint8_t record[RECORD] = {};
    std::memcpy(record, &x, 8);
    return platform::index_key_of({{0, 8, true}}, record);
  }
  // Reads on with kind until the end; the X values met.
  std::vector<double> read_on(std::int32_t first_kind, std::int32_t kind, status_t* last = nullptr) {
    std::vector<double> seen;
    auto q = request(first_kind);
    for (;;) {
      status_t st = recs::e7oget(&q);
      if (st != ST_OK) {
        if (last != nullptr) *last = st;
        break;
      }
      seen.push_back(x_of(q.record));
      q.kind = kind;
    }
    return seen;
  }
  void TearDown() override {
    if (m_ != nullptr) platform::close_index_cursor(host(), m_);
    records_test::TearDown();
  }
};

TEST_F(index_test, an_index_cursor_reads_in_key_order_and_sees_later_adds) {
  for (int i : {5, 3, 9, 1, 7}) ASSERT_EQ(add(i), ST_OK);
  ASSERT_EQ(platform::create_index(host(), m_, "X", by_x), ST_OK);
  EXPECT_EQ(shared()->index_count, 1u);
  // Adds of an indexed member go through the indexes.
  for (int i : {4, 8}) ASSERT_EQ(add(i), ST_OK);
  EXPECT_EQ(platform::index_entries(host(), m_, "X").size(), 7u);
  ASSERT_EQ(platform::open_index_cursor(host(), m_, "X", {}, false), ST_OK);
  status_t end = 0;
  const std::vector<double> ordered{1, 3, 4, 5, 7, 8, 9};
  EXPECT_EQ(read_on(host::GET_FIRST, host::GET_SEQUENCE, &end), ordered);
  EXPECT_EQ(end, host::RS_END);
  // Kind 1 starts the cursor again; so does a point of kind 1 followed by
  // reads in sequence.
  auto p = request(host::GET_FIRST);
  ASSERT_EQ(recs::e7opnt(&p), ST_OK);
  EXPECT_EQ(read_on(host::GET_NOTED, host::GET_SEQUENCE), ordered);
  // The last record read through the index is the saved one (kind 101).
  auto q = request(host::GET_FIRST);
  ASSERT_EQ(recs::e7oget(&q), ST_OK);
  q.kind = host::GET_SAVED;
  ASSERT_EQ(recs::e7oget(&q), ST_OK);
  EXPECT_EQ(x_of(q.record), 1);
}

TEST_F(index_test, an_index_cursor_refuses_positions_it_cannot_follow) {
  add_records(5);
  ASSERT_EQ(platform::create_index(host(), m_, "X", by_x), ST_OK);
  ASSERT_EQ(platform::open_index_cursor(host(), m_, "X", {}, false), ST_OK);
  struct case_t {
    const char* name;
    std::int32_t kind;
    bool point;
    status_t status;
  };
  const case_t cases[] = {
      {"get by number", host::GET_BY_NUMBER, false, host::RS_NOT_SUPPORTED},
      {"get by id", host::GET_BY_ID, false, host::RS_NOT_SUPPORTED},
      {"get last", host::GET_LAST, false, host::RS_NOT_SUPPORTED},
      {"point by number", host::GET_BY_NUMBER, true, host::RS_NOT_SUPPORTED},
      {"point last", host::GET_LAST, true, host::RS_NOT_SUPPORTED},
      {"point in sequence", host::GET_SEQUENCE, true, ST_OK},
  };
  std::uint8_t id[8];
  big_endian(2, 1, id);
  for (const auto& c : cases) {
    auto q = request(c.kind);
    q.number = 1;
    q.id_in = id;
    EXPECT_EQ(c.point ? recs::e7opnt(&q) : recs::e7oget(&q), c.status) << c.name;
  }
}

TEST_F(index_test, a_candidate_plan_reads_its_ranges_in_turn) {
  for (int i : {6, 2, 10, 4, 8, 1, 9}) ASSERT_EQ(add(i), ST_OK);
  ASSERT_EQ(platform::create_index(host(), m_, "X", by_x), ST_OK);
  // 2 <= X <= 4, then X >= 8, then an empty range.
  const std::vector<platform::index_key_range> ranges{{key(2), key(4)}, {key(8), {}}, {key(20), key(30)}};
  ASSERT_EQ(platform::open_index_cursor(host(), m_, "X", ranges, true), ST_OK);
  status_t end = 0;
  const std::vector<double> expected{2, 4, 8, 9, 10};
  EXPECT_EQ(read_on(host::GET_FIRST, host::GET_SEQUENCE, &end), expected);
  EXPECT_EQ(end, host::RS_END);
  // A second pass rewinds the plan to its first range.
  EXPECT_EQ(read_on(host::GET_FIRST, host::GET_SEQUENCE), expected);
}

TEST_F(index_test, an_index_entry_naming_a_deleted_record_marks_the_indexes_damaged) {
  add_records(3);
  ASSERT_EQ(platform::create_index(host(), m_, "X", by_x), ST_OK);
  ASSERT_EQ(platform::open_index_cursor(host(), m_, "X", {}, false), ST_OK);
  delete_position(2, 2);  // record 2, still in the index
  status_t end = 0;
  EXPECT_EQ(read_on(host::GET_FIRST, host::GET_SEQUENCE, &end), std::vector<double>{1});
  EXPECT_EQ(st_code(end), st_code(host::SE_DELETED_RECORD));
  EXPECT_NE(shared()->state & host::MS_DAMAGED_INDEX, 0u);
  auto q = request(host::GET_FIRST);
  EXPECT_EQ(recs::e7oget(&q), host::RS_DAMAGED);
  shared()->state = 0;  // let the close go through
}

class batch_index_test : public index_test {
 protected:
  status_t bracket(std::int32_t operation, std::int64_t* rejected = nullptr) {
    host::batch_request r{};
    r.open = &m_->open;
    r.operation = operation;
    status_t st = recs::e7obat(&r);
    if (rejected != nullptr) *rejected = r.rejected;
    return st;
  }
  void append(const std::vector<int>& xs) {
    using add_routine = status_t(host::record_add_request*);
    for (int i : xs) {
      fill_record(m_->open.record, i);
      host::record_add_request r{};
      r.open = &m_->open;
      auto cell = reinterpret_cast<add_routine*>(m_->cells.cells[host::CELL_ADD_NEXT]);
      ASSERT_EQ(cell(&r), ST_OK) << i;
    }
  }
  // Names the open's member in its member-name block: library, member at
  // +0x16, type at +0x36, blank-filled; the block as a message shows it.
  std::string name_member() {
    char* b = m_->engine.member_name;
    std::memset(b, ' ', host::MEMBER_NAME_BLOCK);
    std::memcpy(b, "WORK", 4);
    std::memcpy(b + 0x16, "TRIAL", 5);
    std::memcpy(b + host::MEMBER_TYPE_OFFSET, "DATA", 4);
    return std::string(b, host::MEMBER_NAME_BLOCK);
  }
  // C's leading byte, "R" in every record.
  const std::vector<platform::index_key_field> by_c_lead{{8, 1, false}};
  // Members 1 and 5, two unique indexes checking the batch (A on X, then B
  // on C's leading byte, which holds every record's "R" already), and a
  // batch begun.
  void two_indexes_and_a_batch(const std::vector<platform::index_key_field>& b_key) {
    for (int i : {1, 5}) ASSERT_EQ(add(i), ST_OK);
    ASSERT_EQ(platform::create_index(host(), m_, "A", by_x, true), ST_OK);
    ASSERT_EQ(platform::create_index(host(), m_, "B", b_key, true), ST_OK);
    m_->engine.transfer_flags = host::EF_MANY;
    ASSERT_EQ(bracket(host::BATCH_BEGIN), ST_OK);
  }
  void two_indexes_and_a_batch() { two_indexes_and_a_batch(by_c_lead); }
  // The X values of the member's live records, in member order.
  std::vector<double> member_xs() {
    std::vector<double> xs;
    std::uint8_t byte = host::POS_FIRST;
    for (;;) {
      host::record_id at{0, 0, 0, byte};
      byte = host::POS_NEXT;
      std::uint8_t* record = nullptr;
      std::int32_t length = RECORD;
      if (host::yzread(handle(), &at, &record, &length) != ST_OK) return xs;
      xs.push_back(x_of(record));
    }
  }
  std::vector<platform::raised_message>& raised() { return host().area<platform::message_state>().raised; }
};

// Each reject message waits in a list until the next one issues it; the
// last one is the end's result and the host's current message, so the
// host reports it with the result.
TEST_F(batch_index_test, with_rejects_in_two_indexes_the_first_message_is_issued_and_the_second_is_the_result) {
  const std::string member = name_member();
  two_indexes_and_a_batch();
  // A rejects the second 5 and the second 2, which leave the member; B is
  // told of the one appended record left, the first 2, and rejects it.
  append({5, 2, 2});
  const std::size_t before = raised().size();
  std::int64_t rejected = 0;
  EXPECT_EQ(bracket(host::BATCH_END, &rejected), host::RS_INDEX_REJECTS | 0x40000000u);
  EXPECT_EQ(rejected, 3);
  ASSERT_EQ(raised().size(), before + 1);
  const platform::raised_message& issued = raised().back();
  EXPECT_EQ(issued.status, host::RS_INDEX_REJECTS | 0x40000000u);
  EXPECT_EQ(issued.values, (std::vector<std::string>{"A", member, "2"}));
  EXPECT_NE(issued.text.find("index A"), std::string::npos) << issued.text;
  const auto& log = host().area<platform::log_state>().lines[0];
  EXPECT_NE(std::find(log.begin(), log.end(), issued.text), log.end());
  EXPECT_EQ(host().area<platform::message_state>().substitutions, (std::vector<std::string>{"B", member, "1"}));
  // Every appended record was rejected: the member and A are as before.
  EXPECT_EQ(member_xs(), (std::vector<double>{1, 5}));
  EXPECT_EQ(platform::index_entries(host(), m_, "A").size(), 2u);
  EXPECT_EQ(shared()->record_count - shared()->deleted_count, 2u);
}

// A list routine that fails ends the end with its status: the lists and
// the batch block are freed, and the member and its audit member are
// marked damaged. The audit member is marked open for writing by the
// begin like the member, and left sound by an end that does not fail.
TEST_F(batch_index_test, a_failing_list_routine_ends_the_batch_and_marks_the_member_and_its_audit_member_damaged) {
  constexpr status_t broken = 0x80007777;
  static const auto fail_wrinlf = +[](void**, std::int32_t, void*) -> status_t { return broken; };
  static const auto fail_wrcpl = +[](status_t, void*) -> status_t { return broken; };
  static const auto fail_wradle = +[](status_t) -> status_t { return broken; };
  // The host's pass of the second index fails.
  static host::yzipop_slot::type* first_pass = nullptr;
  static const auto fail_second_pass = +[](host::index_pass_block* pass) -> status_t {
    auto* pass_once = first_pass;
    first_pass = nullptr;
    return pass_once != nullptr ? pass_once(pass) : broken;
  };
  struct case_t {
    const char* name;
    std::function<void(platform::host&)> fail;
    status_t result;
    std::int64_t rejected;  // the counts reported before the failure
    status_t issued;        // the message that reached the log at the end (0: none)
  };
  const case_t cases[] = {
      {"none fails", [](platform::host&) {}, host::RS_INDEX_REJECTS | 0x40000000u, 3,
       host::RS_INDEX_REJECTS | 0x40000000u},
      {"creating a list", [](platform::host& h) { h.set<host::wrinlf_slot>(fail_wrinlf); }, broken | 0x40000000u, 0,
       0},
      {"queuing the first message", [](platform::host& h) { h.set<host::wrcpl_slot>(fail_wrcpl); },
       broken | 0x40000000u, 0, 0},
      {"issuing the first message", [](platform::host& h) { h.set<host::wradle_slot>(fail_wradle); },
       broken | 0x40000000u, 2, 0},
      // Not a list failure: the message queued goes to the task's trail.
      {"the second index's pass",
       [](platform::host& h) {
         first_pass = reinterpret_cast<host::yzipop_slot::type*>(
             h.gcb().vector_tables[host::yzipop_slot::table][host::yzipop_slot::index]);
         h.set<host::yzipop_slot>(fail_second_pass);
       },
       broken | 0x40000000u, 2, host::RS_INDEX_REJECTS},
  };
  routine* kernel = host().gcb().vector_tables[tables::KERNEL];
  const std::vector<routine> saved(kernel, kernel + 160);
  routine* indexes = host().gcb().vector_tables[host::yzipop_slot::table];
  const routine saved_pass = indexes[host::yzipop_slot::index];
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    path_ = (dir_ / ("member" + std::to_string(++round) + ".kivstore")).string();
    if (round > 1) {
      ASSERT_EQ(platform::close_member(host(), m_), ST_OK);
      ASSERT_EQ(platform::create_member(host(), path_, RECORD, "X:8,C:$25", PAGE, m_), ST_OK);
    }
    platform::member_open* audit = nullptr;
    ASSERT_EQ(platform::create_member(host(), (dir_ / ("audit" + std::to_string(round) + ".kivstore")).string(),
                                      RECORD, "X:8,C:$25", PAGE, audit),
              ST_OK);
    handle()->audit_handle = &audit->handle;
    two_indexes_and_a_batch();
    EXPECT_EQ(audit->handle.shared->state & 0x41u, 0x41u);
    append({5, 2, 2});
    c.fail(host());
    const std::size_t before = raised().size();
    std::int64_t rejected = 0;
    EXPECT_EQ(bracket(host::BATCH_END, &rejected), c.result);
    std::copy(saved.begin(), saved.end(), kernel);
    indexes[host::yzipop_slot::index] = saved_pass;
    EXPECT_EQ(rejected, c.rejected);
    ASSERT_EQ(raised().size(), before + (c.issued != 0 ? 1 : 0));
    if (c.issued != 0) {
      EXPECT_EQ(raised().back().status, c.issued);
      EXPECT_EQ(raised().back().values.front(), "A");
    }
    EXPECT_EQ(handle()->batch, nullptr);
    EXPECT_EQ(platform::open_message_lists(host()), 0u);
    const std::uint32_t marks = host::MS_DAMAGED | host::MS_DAMAGED_INDEX;
    if (st_failed(c.result)) {
      EXPECT_EQ(shared()->state & marks, marks);
      EXPECT_EQ(audit->handle.shared->state & marks, host::MS_DAMAGED);  // it has no index
    } else {
      EXPECT_EQ(shared()->state, 0u);
      EXPECT_EQ(audit->handle.shared->state, 0u);
    }
    shared()->state = audit->handle.shared->state = 0;
    handle()->audit_handle = nullptr;
    ASSERT_EQ(platform::close_member(host(), audit), ST_OK);
  }
}

TEST_F(batch_index_test, the_index_pass_takes_the_appended_records_and_reports_the_rejected) {
  struct case_t {
    const char* name;
    std::vector<int> before, appended;
    status_t result;
    std::int64_t rejected;
    std::vector<double> in_key_order;
  };
  const case_t cases[] = {
      {"all accepted", {1, 5}, {3, 4, 6}, ST_OK, 0, {1, 3, 4, 5, 6}},
      {"duplicates rejected", {1, 5}, {5, 2, 2, 1}, host::RS_INDEX_REJECTS | 0x40000000u, 3, {1, 2, 5}},
      {"an empty member", {}, {7, 7, 8}, host::RS_INDEX_REJECTS | 0x40000000u, 1, {7, 8}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (round++ > 0) {
      platform::close_index_cursor(host(), m_);
      ASSERT_EQ(platform::close_member(host(), m_), ST_OK);
      m_ = nullptr;
      path_ = (dir_ / ("member" + std::to_string(round) + ".kivstore")).string();
      ASSERT_EQ(platform::create_member(host(), path_, RECORD, "X:8,C:$25", PAGE, m_), ST_OK);
    }
    for (int i : c.before) ASSERT_EQ(add(i), ST_OK);
    ASSERT_EQ(platform::create_index(host(), m_, "X", by_x, true), ST_OK);
    m_->engine.transfer_flags = host::EF_MANY;
    ASSERT_EQ(bracket(host::BATCH_BEGIN), ST_OK);
    // The index checks the batch at its end: the per-record checks are off
    // and the fast add takes the records.
    EXPECT_NE(handle()->request_state & host::RQ_NO_CONSTRAINTS, 0u);
    append(c.appended);
    std::int64_t rejected = 0;
    EXPECT_EQ(bracket(host::BATCH_END, &rejected), c.result);
    EXPECT_EQ(rejected, c.rejected);
    EXPECT_EQ(shared()->state, 0u);  // a note leaves the member sound
    EXPECT_EQ(handle()->request_state & host::RQ_NO_CONSTRAINTS, 0u);
    ASSERT_EQ(platform::open_index_cursor(host(), m_, "X", {}, false), ST_OK);
    EXPECT_EQ(read_on(host::GET_FIRST, host::GET_SEQUENCE), c.in_key_order);
  }
}

// Two unique indexes on X: a record A rejects leaves the member unless the
// member logs changes to its record areas, so that B, reading on from the
// batch start, meets exactly the records it is told of; a logged member
// keeps it, and B is told of it and rejects it too.
TEST_F(batch_index_test, the_index_pass_removes_a_rejected_record_unless_record_area_changes_are_logged) {
  struct case_t {
    const char* name;
    std::uint32_t options;
    std::int64_t rejected;
    std::vector<double> member;
    std::uint32_t deleted;
  };
  const case_t cases[] = {
      {"not logged", 0, 2, {1, 5, 2}, 2},
      {"logged", host::MO_LOGGED_AREAS, 4, {1, 5, 5, 2, 2}, 0},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (round++ > 0) {
      ASSERT_EQ(platform::close_member(host(), m_), ST_OK);
      m_ = nullptr;
      path_ = (dir_ / ("member" + std::to_string(round) + ".kivstore")).string();
      ASSERT_EQ(platform::create_member(host(), path_, RECORD, "X:8,C:$25", PAGE, m_), ST_OK);
    }
    shared()->options |= c.options;
    two_indexes_and_a_batch(by_x);
    const std::uint32_t deleted_before = shared()->deleted_count;
    append({5, 2, 2});
    std::int64_t rejected = 0;
    EXPECT_EQ(bracket(host::BATCH_END, &rejected), host::RS_INDEX_REJECTS | 0x40000000u);
    EXPECT_EQ(rejected, c.rejected);
    EXPECT_EQ(member_xs(), c.member);
    EXPECT_EQ(shared()->deleted_count - deleted_before, c.deleted);
    // Each index holds 1, 2 and 5 once, and each entry names a live record.
    for (const char* name : {"A", "B"}) {
      SCOPED_TRACE(name);
      ASSERT_EQ(platform::open_index_cursor(host(), m_, name, {}, false), ST_OK);
      EXPECT_EQ(read_on(host::GET_FIRST, host::GET_SEQUENCE), (std::vector<double>{1, 2, 5}));
      platform::close_index_cursor(host(), m_);
    }
    shared()->options &= ~c.options;
  }
}

}  // namespace
