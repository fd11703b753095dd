// Many records per call: runs handed out from the pinned page by e7ogmny,
// records copied into page positions by e7opmny, and their qualification.
#include <cmath>

#include "host/libraries.h"
#include "host/where_node.h"
#include "platform/messages.h"
#include "platform/storage/storage_engine.h"
#include "platform/storage/storage_engine_index.h"
#include "tests/supio/records_fixture.h"

namespace {

class many_records_test : public records_test {
 protected:
  host::many_record_request request(std::int32_t kind) {
    host::many_record_request q{};
    q.open = &m_->open;
    q.kind = kind;
    return q;
  }
  void qualify_put() {
    m_->engine.transfer_flags = host::EF_MANY;
    auto q = request(host::MANY_QUALIFY);
    ASSERT_EQ(recs::e7opmny(&q), ST_OK);
  }
  void qualify_get() {
    m_->engine.transfer_flags = host::EF_MANY;
    auto q = request(host::MANY_QUALIFY);
    ASSERT_EQ(recs::e7ogmny(&q), ST_OK);
  }
  // Records first to first + n - 1, back to back.
  std::vector<std::uint8_t> records(int first, int n) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n) * RECORD);
    for (int i = 0; i < n; ++i) fill_record(out.data() + static_cast<std::size_t>(i) * RECORD, first + i);
    return out;
  }
  status_t put(std::vector<std::uint8_t>& buffer, std::int64_t& count) {
    auto q = request(0);
    q.address = buffer.data();
    q.count = count;
    status_t st = recs::e7opmny(&q);
    count = q.count;
    return st;
  }
  // Every record through the one-record reads.
  std::vector<double> read_all() {
    std::vector<double> seen;
    host::record_get_request q{};
    q.open = &m_->open;
    q.kind = host::GET_SEQUENCE;
    while (recs::e7oget(&q) == ST_OK) seen.push_back(x_of(q.record));
    return seen;
  }
  // Every run through the many-record get: (first x, length) pairs.
  std::vector<std::pair<double, std::int64_t>> runs(std::int32_t first_kind) {
    std::vector<std::pair<double, std::int64_t>> out;
    auto q = request(first_kind);
    while (recs::e7ogmny(&q) == ST_OK) {
      out.emplace_back(x_of(q.address), q.count);
      for (std::int64_t i = 0; i < q.count; ++i)
        EXPECT_EQ(x_of(q.address + i * RECORD), out.back().first + static_cast<double>(i));
      q.kind = host::GET_SEQUENCE;
    }
    return out;
  }
};

TEST_F(many_records_test, a_put_fills_the_page_left_and_goes_on_on_the_positions_the_host_hands_out) {
  // Packed pages hold 30 records (pages 2 to 6, 20 on the last); bitmap
  // pages 28 from slot 5 on (pages 2 to 6, the last one full at slot 32).
  const struct {
    bool bitmap_pages;
    std::uint16_t last_slot;
  } kinds[] = {{false, 20}, {true, 32}};
  for (const auto& k : kinds) {
    if (k.bitmap_pages) fresh_member(1, true);
    add_records(20);  // positions left on page 2
    qualify_put();
    auto buffer = records(21, 120);
    std::int64_t count = 120;
    ASSERT_EQ(put(buffer, count), ST_OK);
    EXPECT_EQ(shared()->record_count, 140u);
    EXPECT_EQ(shared()->last_page, 6u);
    EXPECT_EQ(shared()->last_slot, k.last_slot);
    reopen(false);
    std::vector<double> seen = read_all();
    ASSERT_EQ(seen.size(), 140u);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<double>(i + 1));
  }
}

// A put that meets the count limit of a member without indexes stores every
// record with the count turned unknown, as a single add does (it used to
// stop at the limit and answer success).
TEST_F(many_records_test, a_put_past_the_count_limit_of_a_member_without_indexes_stores_every_record) {
  qualify_put();
  handle()->count_limit = 50;
  auto buffer = records(1, 100);
  std::int64_t count = 100;
  ASSERT_EQ(put(buffer, count), ST_OK);
  EXPECT_EQ(shared()->record_count, host::UNKNOWN_COUNT);
  EXPECT_EQ(shared()->options & host::MO_NUMBERING, 0u);
  reopen(false);
  EXPECT_EQ(read_all().size(), 100u);
}

// A put that passes the count limit of an indexed member stops at the limit
// with the count put and the limit status; the member is not marked damaged.
TEST_F(many_records_test, a_put_past_the_count_limit_of_an_indexed_member_stops_there_undamaged) {
  qualify_put();
  shared()->index_count = 1;
  handle()->count_limit = 50;
  auto buffer = records(1, 100);
  std::int64_t count = 100;
  EXPECT_EQ(put(buffer, count), host::RS_LIMIT_INDEXES);
  EXPECT_EQ(count, 50);
  EXPECT_EQ(shared()->record_count, 50u);
  EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u);
  shared()->index_count = 0;
  reopen(false);
  EXPECT_EQ(read_all().size(), 50u);
}

// Meeting the count limit of a member without indexes keeps the count and
// the numbering (as a single add does, which turns the count unknown only
// when it passes the limit); the next put passes it and every record stays.
TEST_F(many_records_test, a_put_that_meets_the_count_limit_keeps_the_count_until_one_passes_it) {
  qualify_put();
  handle()->count_limit = 50;
  const std::uint32_t numbering = shared()->options & host::MO_NUMBERING;
  auto first = records(1, 50);
  std::int64_t count = 50;
  ASSERT_EQ(put(first, count), ST_OK);
  EXPECT_EQ(shared()->record_count, 50u);
  EXPECT_EQ(shared()->options & host::MO_NUMBERING, numbering);
  auto more = records(51, 10);
  count = 10;
  ASSERT_EQ(put(more, count), ST_OK);
  EXPECT_EQ(shared()->record_count, host::UNKNOWN_COUNT);
  reopen(false);
  std::vector<double> seen = read_all();
  ASSERT_EQ(seen.size(), 60u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<double>(i + 1));
}

// A count not kept has no limit: every record of the put is stored and the
// result is plain success. An indexed member's host hears of every run; a
// member without indexes that still keeps a record-number index flushes it
// once per run.
TEST_F(many_records_test, a_put_while_the_count_is_unknown_stores_every_record_and_tells_the_host_per_run) {
  auto& engine = platform::engine_record(host());
  qualify_put();
  const struct {
    std::uint32_t indexes;
    bool number_index;
    std::vector<std::int32_t> limit_codes;
    int flushes;
  } cases[] = {
      {1, false, {1, 1, 1, 1}, 0},  // runs on pages 2 to 5
      {0, true, {}, 4},
      {0, false, {}, 0},
  };
  int first = 1;
  for (const auto& c : cases) {
    engine.limit_codes.clear();
    engine.counts.clear();
    shared()->index_count = c.indexes;
    shared()->options = c.number_index ? shared()->options | host::MO_NUMBER_INDEX
                                       : shared()->options & ~host::MO_NUMBER_INDEX;
    shared()->record_count = host::UNKNOWN_COUNT;
    shared()->record_count64 = ~0ull;
    handle()->count_limit = 50;
    auto buffer = records(first, 100);
    std::int64_t count = 100;
    EXPECT_EQ(put(buffer, count), ST_OK) << c.indexes << c.number_index;
    EXPECT_EQ(count, 100) << c.indexes << c.number_index;
    EXPECT_EQ(shared()->record_count, host::UNKNOWN_COUNT);
    EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u);
    EXPECT_EQ(engine.limit_codes, c.limit_codes) << c.indexes << c.number_index;
    EXPECT_EQ(engine.counts["yziradc"], c.flushes) << c.indexes << c.number_index;
    first += 100;
  }
  shared()->index_count = 0;
  shared()->options &= ~host::MO_NUMBER_INDEX;
  reopen(false);
  std::vector<double> seen = read_all();
  ASSERT_EQ(seen.size(), 300u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<double>(i + 1));
}

TEST_F(many_records_test, qualification_refuses_what_the_fast_path_cannot_serve) {
  auto q = request(0);
  EXPECT_EQ(recs::e7opmny(&q), host::RS_NOT_SUPPORTED);  // mode off
  EXPECT_EQ(recs::e7ogmny(&q), host::RS_NOT_SUPPORTED);
  q.kind = host::MANY_QUALIFY;
  EXPECT_EQ(recs::e7ogmny(&q), host::RS_USE_SINGLE);  // nobody asked
  m_->open.host_flags = host::HO_MANY_PUT;            // the host asks for put only
  EXPECT_EQ(recs::e7ogmny(&q), host::RS_USE_SINGLE);
  shared()->index_count = 1;
  EXPECT_EQ(recs::e7opmny(&q), host::RS_USE_SINGLE);  // indexes outside a batch
  shared()->index_count = 0;
  EXPECT_EQ(recs::e7opmny(&q), ST_OK);
  EXPECT_NE(shared()->state & host::MS_WRITE_OPEN, 0u);
}

// A qualified put on an open that changes the member removes the open's
// record locks once (a refusal ends the qualification); another open asks
// the host about the sort indicator instead.
TEST_F(many_records_test, a_qualified_put_removes_the_record_locks_of_an_open_that_changes_the_member) {
  auto& engine = platform::engine_record(host());
  shared()->sort_stamp = 5;
  m_->engine.transfer_flags = host::EF_MANY;
  const struct {
    bool changes;
    status_t removal;
    status_t expected;
    int removals, infos;
  } cases[] = {
      {true, ST_OK, ST_OK, 1, 0},
      {true, 0x80001234, 0x80001234, 1, 0},
      {false, 0x80001234, ST_OK, 0, 1},
  };
  for (const auto& c : cases) {
    engine.counts.clear();
    engine.lock_removal_status = c.removal;
    handle()->state = static_cast<std::uint16_t>(c.changes ? handle()->state | host::HS_CHANGES
                                                           : handle()->state & ~host::HS_CHANGES);
    auto q = request(host::MANY_QUALIFY);
    EXPECT_EQ(recs::e7opmny(&q), c.expected) << c.changes << " " << c.removal;
    EXPECT_EQ(engine.counts["yzrlrem"], c.removals) << c.changes << " " << c.removal;
    EXPECT_EQ(engine.counts["e7oinfo"], c.infos) << c.changes << " " << c.removal;
  }
  engine.lock_removal_status = ST_OK;
  handle()->state |= host::HS_CHANGES;
  shared()->sort_stamp = 0;
}

TEST_F(many_records_test, runs_split_at_deleted_records_and_pages) {
  add_records(40);
  reopen(false);
  delete_position(2, 4);  // positions 3 and 4 of page 2
  delete_position(2, 5);
  qualify_get();
  const std::vector<std::pair<double, std::int64_t>> expected = {{1, 3}, {6, 25}, {31, 10}};
  EXPECT_EQ(runs(host::GET_FIRST), expected);
}

// A data page flagged as holding no records that is not one of the
// member's header pages is damage: the get answers it, rather than hand
// out the runs around it as the whole member.
TEST_F(many_records_test, a_data_page_typed_as_a_header_page_is_damage) {
  add_records(70);
  reopen(false);
  host::page_record* r = nullptr;
  ASSERT_EQ(host::yzbread(handle()->file, 3, 0, &r), ST_OK);
  r->buffer[17] = 0x04;
  ASSERT_EQ(host::yzbrlsp(handle()->file, r), ST_OK);
  qualify_get();
  auto q = request(host::GET_FIRST);
  status_t st = ST_OK;
  std::int64_t delivered = 0;
  while ((st = recs::e7ogmny(&q)) == ST_OK) {
    delivered += q.count;
    q.kind = host::GET_SEQUENCE;
  }
  EXPECT_EQ(st, host::SE_DAMAGED_PAGE);
  EXPECT_EQ(delivered, 30) << "page 2's records, then the damage";
  EXPECT_NE(shared()->state & host::MS_DAMAGED, 0u);
  shared()->state &= ~host::MS_DAMAGED;  // the fixture closes the member
}

// The start number of an open is placed even while the member's count is
// unknown (every start number used to answer the end).
TEST_F(many_records_test, a_start_number_is_placed_while_the_count_is_unknown) {
  add_records(40);
  reopen(false);
  qualify_get();
  for (bool unknown : {false, true}) {
    shared()->record_count = unknown ? host::UNKNOWN_COUNT : 40;
    m_->open.first_number = 35;
    const std::vector<std::pair<double, std::int64_t>> expected = {{35, 6}};
    EXPECT_EQ(runs(host::GET_BY_NUMBER), expected) << unknown;
  }
  shared()->record_count = 40;
  m_->open.first_number = 41;
  auto q = request(host::GET_BY_NUMBER);
  EXPECT_EQ(recs::e7ogmny(&q), host::RS_END);
}

std::int32_t x_above_32(where_node*, const void* record, where_node*) {
  double x;
  std::memcpy(&x, record, 8);
  return x > 32 ? 1 : 0;
}

TEST_F(many_records_test, a_where_that_rejects_a_whole_page_moves_the_get_to_the_next) {
  add_records(40);
  reopen(false);
  use_where(&x_above_32, false);
  qualify_get();
  const std::vector<std::pair<double, std::int64_t>> expected = {{33, 8}};
  EXPECT_EQ(runs(host::GET_FIRST), expected);
  end_where();
}

std::int32_t every_record(where_node*, const void*, where_node*) { return 1; }

// A filtered get on a handle that has no work map answers "no memory"
// instead of writing the page's map through a null pointer; with the map
// back the same get hands out the records.
TEST_F(many_records_test, a_filtered_get_without_a_work_map_answers_no_memory) {
  add_records(10);
  reopen(false);
  use_where(&every_record, false);
  qualify_get();
  std::uint8_t* map = handle()->work_map;
  handle()->work_map = nullptr;
  auto q = request(host::GET_FIRST);
  EXPECT_EQ(recs::e7ogmny(&q), ST_NO_MEMORY);
  EXPECT_EQ(q.address, nullptr);
  EXPECT_EQ(q.count, 0);
  handle()->work_map = map;
  const std::vector<std::pair<double, std::int64_t>> expected = {{1, 10}};
  EXPECT_EQ(runs(host::GET_FIRST), expected);
  end_where();
}

}  // namespace

namespace {

using engine_calls_message = platform::engine_calls::constraint_message;

class batch_test : public many_records_test {
 protected:
  status_t bracket(std::int32_t operation) {
    host::batch_request r{};
    r.open = &m_->open;
    r.operation = operation;
    return recs::e7obat(&r);
  }
  // Appends through the add-next cell as the host's loop does inside a
  // batch: each call commits the record written at the position handed out.
  void append(int first, int n) {
    using add_routine = status_t(host::record_add_request*);
    for (int i = first; i < first + n; ++i) {
      fill_record(m_->open.record, i);
      host::record_add_request r{};
      r.open = &m_->open;
      auto cell = reinterpret_cast<add_routine*>(m_->cells.cells[host::CELL_ADD_NEXT]);
      ASSERT_EQ(cell(&r), ST_OK) << i;
    }
  }
};

TEST_F(batch_test, a_batch_appends_on_the_last_page_and_gives_back_the_position_no_record_took) {
  // Packed pages: 30 a page, so record 45 is slot 15 of page 3; bitmap
  // pages: 28 a page past 4 directory slots, so it is slot 4 + 17 = 21.
  const struct {
    bool bitmap_pages;
    std::uint16_t last_slot;
  } kinds[] = {{false, 15}, {true, 21}};
  for (const auto& k : kinds) {
    if (k.bitmap_pages) fresh_member(1, true);
    add_records(20);
    m_->engine.transfer_flags = host::EF_MANY;
    ASSERT_EQ(bracket(host::BATCH_BEGIN), ST_OK);
    EXPECT_NE(handle()->batch, nullptr);
    append(21, 25);
    ASSERT_EQ(bracket(host::BATCH_END), ST_OK);
    EXPECT_EQ(handle()->batch, nullptr);
    EXPECT_EQ(shared()->record_count, 45u);
    EXPECT_EQ(shared()->last_page, 3u);
    EXPECT_EQ(shared()->last_slot, k.last_slot);
    // The position after the last record went back.
    EXPECT_EQ(recs::page_slots(handle()->page_buffer), k.last_slot);
    reopen(false);
    std::vector<double> seen = read_all();
    ASSERT_EQ(seen.size(), 45u);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<double>(i + 1));
  }
}

// A batch that begins on a fresh page and fills pages exactly leaves the
// next position, given back at the end, on an empty page at the file's end:
// the end cuts it off, and a later add opens a page of its own again.
TEST_F(batch_test, a_batch_whose_last_page_is_left_empty_cuts_it_off_the_file) {
  add_records(30);  // page 2 full: the batch begins on page 3
  m_->engine.transfer_flags = host::EF_MANY;
  ASSERT_EQ(bracket(host::BATCH_BEGIN), ST_OK);
  append(31, 60);  // pages 3 and 4 full, the next position on page 5
  ASSERT_EQ(shared()->file_last_page, 5u);
  ASSERT_EQ(bracket(host::BATCH_END), ST_OK);
  EXPECT_EQ(shared()->last_page, 4u);
  EXPECT_EQ(shared()->last_slot, 30u);
  EXPECT_EQ(shared()->file_last_page, 4u);
  reopen(true);
  EXPECT_EQ(std::filesystem::file_size(path_), 4u * PAGE);
  ASSERT_EQ(read_all().size(), 90u);
  ASSERT_EQ(add(91), ST_OK);
  EXPECT_EQ(shared()->last_page, 5u);
  EXPECT_EQ(shared()->last_slot, 1u);
  reopen(false);
  EXPECT_EQ(std::filesystem::file_size(path_), 5u * PAGE);
  std::vector<double> seen = read_all();
  ASSERT_EQ(seen.size(), 91u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<double>(i + 1));
}

// With an index that checks the batch, the open's constraints are not
// checked record by record: the host counts what each rejects during the
// index pass, and the end reports the counts (the host's own message for
// check and reference constraints) and leaves the records stored.
TEST_F(batch_test, constraint_rejects_of_a_batch_are_counted_by_the_host_and_reported_at_the_end) {
  auto x_below = [](double limit) { return [limit](const std::uint8_t* r) { return x_of(r) < limit; }; };
  struct case_t {
    const char* name;
    status_t message_status;  // yoecmsg answers
    status_t result;
    std::int64_t rejected;
    std::vector<engine_calls_message> messages;
  };
  const case_t cases[] = {
      {"reported", 0, host::CS_MESSAGE_CHECK | 0x40000000u, 5, {{host::CS_MESSAGE_CHECK, "SMALL", 3}}},
      {"the host's message fails", 0x80005555, 0xc0005555, 2, {{host::CS_MESSAGE_CHECK, "SMALL", 3}}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (round++ > 0) fresh_member(round);
    auto& calls = platform::engine_record(host());
    calls.constraint_messages.clear();
    calls.constraint_message_status = c.message_status;
    add_records(3);
    ASSERT_EQ(platform::create_index(host(), m_, "X" + std::to_string(round), {{0, 8, true}}), ST_OK);
    platform::add_constraint(m_, "EVEN", 0x80001234, [](const std::uint8_t* r) {
      return std::fmod(x_of(r), 2.0) == 0;
    });
    platform::add_constraint(m_, "SMALL", host::CS_REJECT_CHECK, x_below(100));
    platform::add_constraint(m_, "NOT50", host::CS_REJECT_REFERENCE,
                             [](const std::uint8_t* r) { return x_of(r) != 50; });
    m_->engine.transfer_flags = host::EF_MANY;
    host::batch_request begin{};
    begin.open = &m_->open;
    begin.operation = host::BATCH_BEGIN;
    ASSERT_EQ(recs::e7obat(&begin), ST_OK);
    append(98, 5);  // 98 to 102: EVEN rejects 99 and 101, SMALL 100 to 102
    host::batch_request end{};
    end.open = &m_->open;
    end.operation = host::BATCH_END;
    auto& raised = host().area<platform::message_state>().raised;
    const std::size_t raised_before = raised.size();
    EXPECT_EQ(recs::e7obat(&end), c.result);
    // EVEN's message (records rejected by a constraint) is issued as
    // SMALL's is about to be queued.
    ASSERT_EQ(raised.size(), raised_before + 1);
    EXPECT_EQ(raised.back().status, host::RS_CONSTRAINT_REJECTS | 0x40000000u);
    EXPECT_EQ(raised.back().values, (std::vector<std::string>{"EVEN", "", "2"}));
    EXPECT_EQ(end.rejected, c.rejected);
    EXPECT_EQ(handle()->batch, nullptr);
    ASSERT_EQ(calls.constraint_messages.size(), c.messages.size());
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_EQ(calls.constraint_messages[i].code, c.messages[i].code);
      EXPECT_EQ(calls.constraint_messages[i].constraint, c.messages[i].constraint);
      EXPECT_EQ(calls.constraint_messages[i].count, c.messages[i].count);
    }
    EXPECT_EQ(shared()->record_count, 8u);  // reported, not undone
    EXPECT_EQ((shared()->state & host::MS_DAMAGED) != 0, st_failed(c.result));
    shared()->state = 0;
    calls.constraint_message_status = 0;
  }
  // Outside a batch the open checks each record as it is added (from the
  // open's own buffer again: the batch handed out positions in the page).
  m_->open.record = m_->record.data();
  EXPECT_EQ(add(100), host::CS_REJECT_CHECK);
  EXPECT_EQ(add(7), 0x80001234u);
  EXPECT_EQ(shared()->record_count, 8u);
  EXPECT_EQ(add(8), ST_OK);
  EXPECT_EQ(shared()->record_count, 9u);
}

TEST_F(batch_test, an_empty_batch_restores_the_last_id_and_keeps_the_sort_indicator) {
  add_records(5);
  shared()->sort_stamp = 7;
  m_->engine.transfer_flags = host::EF_MANY;
  ASSERT_EQ(bracket(host::BATCH_BEGIN), ST_OK);
  ASSERT_EQ(bracket(host::BATCH_END), ST_OK);
  EXPECT_EQ(shared()->last_slot, 5u);
  EXPECT_EQ(recs::page_slots(handle()->page_buffer), 5);
  EXPECT_EQ(platform::engine_record(host()).counts["e7oinfo"], 0);
  shared()->sort_stamp = 0;
}

// The end clears the handle's batch word: a many-record put after the
// batch allocates its own first position instead of writing where the
// freed batch block said one was reserved.
TEST_F(batch_test, a_put_after_a_batch_does_not_take_the_ended_batch_for_a_running_one) {
  m_->engine.transfer_flags = host::EF_MANY;
  ASSERT_EQ(bracket(host::BATCH_BEGIN), ST_OK);
  append(1, 3);
  ASSERT_EQ(bracket(host::BATCH_END), ST_OK);
  qualify_put();
  auto buffer = records(4, 10);
  std::int64_t count = 10;
  ASSERT_EQ(put(buffer, count), ST_OK);
  reopen(false);
  std::vector<double> seen = read_all();
  ASSERT_EQ(seen.size(), 13u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<double>(i + 1));
}

TEST_F(batch_test, a_begin_that_fails_leaves_no_batch) {
  EXPECT_EQ(bracket(host::BATCH_BEGIN), host::RS_USE_SINGLE);  // the engine did not ask
  EXPECT_EQ(handle()->batch, nullptr);
  m_->engine.transfer_flags = host::EF_MANY;
  platform::engine_record(host()).wocb_status = 0x80001111;
  EXPECT_EQ(bracket(host::BATCH_BEGIN), 0x80001111u);
  EXPECT_EQ(handle()->batch, nullptr);
  platform::engine_record(host()).wocb_status = 0;
  // A begin that fails once it allowed locate-mode adds takes them back.
  shared()->transform_flags &= ~host::TF_LOCATE_MODE;
  platform::engine_record(host()).allocate_status = 0x80002222;
  EXPECT_EQ(bracket(host::BATCH_BEGIN), 0x80002222u);
  platform::engine_record(host()).allocate_status = 0;
  EXPECT_EQ(handle()->batch, nullptr);
  EXPECT_EQ(shared()->transform_flags & host::TF_LOCATE_MODE, 0);
  EXPECT_EQ(handle()->request_state & 0x80000u, 0u);
  shared()->transform_flags |= host::TF_LOCATE_MODE;
  EXPECT_EQ(bracket(host::BATCH_END), host::RS_NOT_SUPPORTED);
  EXPECT_EQ(bracket(7), host::RS_USE_SINGLE);
  // A request without an open, or an open without its engine blocks.
  EXPECT_EQ(recs::e7obat(nullptr), host::RS_BAD_CODE);
  host::batch_request no_open{};
  no_open.operation = host::BATCH_BEGIN;
  EXPECT_EQ(recs::e7obat(&no_open), host::RS_BAD_CODE);
  host::host_open_record bare{};
  no_open.open = &bare;
  EXPECT_EQ(recs::e7obat(&no_open), host::RS_BAD_CODE);
  host::member_shared_block* shared_block = handle()->shared;
  handle()->shared = nullptr;
  EXPECT_EQ(bracket(host::BATCH_BEGIN), host::RS_NO_SHARED_BLOCK);
  handle()->shared = shared_block;
}

}  // namespace
