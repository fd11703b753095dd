// Record reads and positioning: e7oget by kind, the sequential read with
// its fast get-next routines, skips, e7opnt, e7onote, e7on2rd, and the
// record numbers of yzrrd2n.
#include <algorithm>
#include <vector>

#include "host/libraries.h"
#include "runtime/support/bytes.h"
#include "host/where_node.h"
#include "tests/supio/records_fixture.h"

namespace {

using get_routine = status_t(host::record_get_request*);

// 70 records over pages 2 (1-30), 3 (31-60) and 4 (61-70), read back by
// an input open.
class reads_test : public records_test {
 protected:
  void SetUp() override {
    records_test::SetUp();
    add_records(70);
    reopen(false);
  }

  // Reads through the get-next cell as the host's loop does.
  status_t next(host::record_get_request& q) {
    q.kind = host::GET_SEQUENCE;
    return reinterpret_cast<get_routine*>(m_->cells.cells[host::CELL_GET_NEXT])(&q);
  }
};

TEST_F(reads_test, a_sequential_read_delivers_every_record_in_order_with_ids_and_numbers) {
  auto q = request(host::GET_SEQUENCE);
  std::vector<double> seen;
  bool fast_seen = false;
  for (;;) {
    status_t st = next(q);
    if (st != ST_OK) {
      EXPECT_EQ(st, host::RS_END);
      break;
    }
    seen.push_back(x_of(q.record));
    const int n = static_cast<int>(seen.size());
    EXPECT_EQ(q.number, n);
    host::record_id id = recs::from_caller(q.id_out);
    EXPECT_EQ(id.page, 2u + static_cast<unsigned>((n - 1) / 30));
    EXPECT_EQ(id.slot, 1 + (n - 1) % 30);
    fast_seen = fast_seen || m_->cells.cells[host::CELL_GET_NEXT] == m_->file_block.fast_get_next;
  }
  ASSERT_EQ(seen.size(), 70u);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i + 1);
  EXPECT_TRUE(fast_seen);  // packed pages are walked in place
}

TEST_F(reads_test, deleted_records_are_passed_over_by_the_fast_walk_and_the_host_reader) {
  delete_position(2, 3);
  delete_position(2, 29);
  delete_position(2, 30);  // the page's tail is deleted: yoegtnd resets the cell
  delete_position(3, 1);
  auto q = request(host::GET_SEQUENCE);
  std::vector<double> seen;
  while (next(q) == ST_OK) {
    seen.push_back(x_of(q.record));
    EXPECT_EQ(q.number, x_of(q.record));  // deleted records keep their numbers
  }
  EXPECT_EQ(seen.size(), 66u);
  for (double gone : {3.0, 29.0, 30.0, 31.0}) EXPECT_EQ(std::count(seen.begin(), seen.end(), gone), 0);
  EXPECT_EQ(seen[2], 4);
  EXPECT_EQ(seen[27], 32);
}

// Kind 101 reads back the last record read in sequence, whether the
// regular routine or a fast one (a page with or without deleted records)
// delivered it.
TEST_F(reads_test, the_saved_id_is_the_last_record_read_in_sequence) {
  const struct {
    int reads;
    double last;
  } cases[] = {{1, 1}, {5, 5}, {30, 30}, {33, 33}, {40, 41}};
  for (const auto& c : cases) {
    reopen(false);
    delete_position(3, 10);  // page 3 is walked by the routine for deleted records
    auto q = request(host::GET_SEQUENCE);
    for (int n = 1; n <= c.reads; ++n) ASSERT_EQ(next(q), ST_OK) << n;
    ASSERT_EQ(x_of(q.record), c.last);
    auto saved = request(host::GET_SAVED);
    ASSERT_EQ(recs::e7oget(&saved), ST_OK) << c.reads;
    EXPECT_EQ(x_of(saved.record), c.last) << "after " << c.reads << " reads";
  }
}

struct read_case {
  const char* what;
  std::int32_t kind;
  std::uint32_t page;  // for kinds 2 and 102
  std::uint16_t slot;
  std::int64_t number;  // for kind 4
  std::uint32_t flags;
  status_t status;
  double x;  // the record delivered when the status delivers one
};

TEST_F(reads_test, reads_by_kind_deliver_the_record_or_the_status) {
  const read_case cases[] = {
      {"first", host::GET_FIRST, 0, 0, 0, 0, ST_OK, 1},
      {"last", host::GET_LAST, 0, 0, 0, 0, ST_OK, 70},
      {"by id", host::GET_BY_ID, 3, 2, 0, 0, ST_OK, 32},
      {"exact id", host::GET_EXACT, 4, 10, 0, 0, ST_OK, 70},
      {"by id, deleted", host::GET_BY_ID, 3, 5, 0, 0, host::SE_DELETED_RECORD, 0},
      {"at or after a deleted id", host::GET_BY_ID, 3, 5, 0, host::GET_AT_OR_AFTER, ST_OK, 36},
      {"after an id", host::GET_BY_ID, 2, 30, 0, host::GET_AFTER, ST_OK, 31},
      {"slot 0 of a later page", host::GET_BY_ID, 3, 0, 0, 0, host::SE_BAD_ID, 0},
      {"slot past the last record", host::GET_BY_ID, 4, 11, 0, 0, host::SE_BAD_ID, 0},
      {"page past the end", host::GET_BY_ID, 9, 1, 0, 0, host::SE_BAD_ID, 0},
      {"page 0", host::GET_BY_ID, 0, 1, 0, 0, host::SE_BAD_ID, 0},
      {"by number", host::GET_BY_NUMBER, 0, 0, 61, 0, ST_OK, 61},
      {"number 0", host::GET_BY_NUMBER, 0, 0, 0, 0, host::RS_OUT_OF_RANGE, 0},
      {"negative number", host::GET_BY_NUMBER, 0, 0, -5, 0, host::RS_OUT_OF_RANGE, 0},
      {"number past the end", host::GET_BY_NUMBER, 0, 0, 71, 0, host::RS_END, 0},
      {"saved id before any read", host::GET_SAVED, 0, 0, 0, 0, host::RS_POSITIONED_BEFORE_FIRST, 0},
      {"past the end", host::GET_PAST_END, 0, 0, 0, 0, host::RS_END, 0},
      {"unknown kind", 42, 0, 0, 0, 0, host::RS_UNKNOWN_KIND, 0},
  };
  for (const auto& c : cases) {
    reopen(false);
    delete_position(3, 5);  // record 35
    auto q = request(c.kind);
    std::uint8_t id[8];
    big_endian(c.page, c.slot, id);
    q.id_in = id;
    q.number = c.number;
    q.flags = c.flags;
    EXPECT_EQ(recs::e7oget(&q), c.status) << c.what;
    EXPECT_EQ(q.kind, c.kind) << c.what;  // the caller's kind is restored
    if (c.status == ST_OK) {
      ASSERT_NE(q.record, nullptr) << c.what;
      EXPECT_EQ(x_of(q.record), c.x) << c.what;
      EXPECT_EQ(q.number, c.x) << c.what;
    } else {
      EXPECT_EQ(q.record, nullptr) << c.what;
    }
  }
}

// Reads by id are served from the pinned page when they can be; a caller's
// slot 0 names no record there either (it used to read inside the page
// header).
TEST_F(reads_test, ids_on_the_pinned_page_are_read_in_place_and_slot_0_is_refused) {
  auto q = request(host::GET_BY_ID);
  std::uint8_t id[8];
  big_endian(3, 4, id);
  q.id_in = id;
  ASSERT_EQ(recs::e7oget(&q), ST_OK);
  EXPECT_EQ(x_of(q.record), 34);
  const int host_reads = platform::engine_record(host()).counts["yzread"];
  big_endian(3, 7, id);
  ASSERT_EQ(recs::e7oget(&q), ST_OK);
  EXPECT_EQ(x_of(q.record), 37);
  EXPECT_EQ(platform::engine_record(host()).counts["yzread"], host_reads);  // from the pinned page
  big_endian(3, 0, id);
  EXPECT_EQ(recs::e7oget(&q), host::SE_BAD_ID);
  EXPECT_EQ(q.record, nullptr);
}

TEST_F(reads_test, previous_and_next_move_from_the_current_record) {
  auto q = request(host::GET_LAST);
  ASSERT_EQ(recs::e7oget(&q), ST_OK);
  for (double expected : {69.0, 68.0}) {
    q.kind = host::GET_PREVIOUS;
    ASSERT_EQ(recs::e7oget(&q), ST_OK);
    EXPECT_EQ(x_of(q.record), expected);
  }
  q.kind = host::GET_NEXT;
  ASSERT_EQ(recs::e7oget(&q), ST_OK);
  EXPECT_EQ(x_of(q.record), 69);
  q.kind = host::GET_FIRST;
  ASSERT_EQ(recs::e7oget(&q), ST_OK);
  q.kind = host::GET_PREVIOUS;
  EXPECT_EQ(recs::e7oget(&q), host::RS_END);
}

TEST_F(reads_test, a_skip_passes_over_count_records_and_reads_the_next) {
  const struct {
    std::int64_t count;
    status_t status;
    double x;
  } cases[] = {
      {0, ST_OK, 1},
      {5, ST_OK, 6},
      {65, ST_OK, 66},
      {70, host::RS_END, 0},
      {-1, host::RS_OUT_OF_RANGE, 0},
      // The whole count: 2^32 + 3 is not cut to 3.
      {(std::int64_t{1} << 32) + 3, host::RS_END, 0},
  };
  for (const auto& c : cases) {
    reopen(false);
    auto q = request(host::GET_SKIP);
    q.number = c.count;
    EXPECT_EQ(recs::e7oget(&q), c.status) << c.count;
    EXPECT_EQ(q.kind, host::GET_SKIP);
    if (c.status == ST_OK) {
      EXPECT_EQ(x_of(q.record), c.x) << c.count;
    }
  }
}

TEST_F(reads_test, a_point_by_number_is_read_by_the_noted_kind) {
  auto q = request(host::GET_BY_NUMBER);
  q.number = 45;
  ASSERT_EQ(recs::e7opnt(&q), ST_OK);
  q.kind = host::GET_NOTED;
  ASSERT_EQ(recs::e7oget(&q), ST_OK);
  EXPECT_EQ(x_of(q.record), 45);
  ASSERT_EQ(next(q), ST_OK);
  EXPECT_EQ(x_of(q.record), 46);
  // Past the last record the point notes "]".
  q.kind = host::GET_BY_NUMBER;
  q.number = 500;
  ASSERT_EQ(recs::e7opnt(&q), ST_OK);
  EXPECT_EQ(handle()->noted.position, host::POS_PAST_END);
}

TEST_F(reads_test, note_reports_the_current_id_or_where_the_open_stands) {
  std::uint8_t id[8] = {};
  auto q = request(0);
  q.id_out = id;
  EXPECT_EQ(recs::e7onote(&q), host::RS_BEFORE_FIRST);
  auto r = request(host::GET_BY_NUMBER);
  r.number = 33;
  ASSERT_EQ(recs::e7oget(&r), ST_OK);
  q.id_out = id;
  ASSERT_EQ(recs::e7onote(&q), ST_OK);
  EXPECT_EQ(recs::from_caller(id).page, 3u);
  EXPECT_EQ(recs::from_caller(id).slot, 3u);
  EXPECT_EQ(q.number, 33);
  r.kind = host::GET_PAST_END;
  EXPECT_EQ(recs::e7oget(&r), host::RS_END);
  EXPECT_EQ(recs::e7onote(&q), host::RS_AFTER_LAST);
  handle()->current = host::record_id{0, 2, 0, 0};
  EXPECT_EQ(recs::e7onote(&q), host::RS_NOT_SUPPORTED);
}

// e7on2rd answers an id that names a record, the pseudo id after the last,
// or a status: numbers below 1, and every number while the count is
// unknown, used to be answered with ids of no record and success.
TEST_F(reads_test, number_to_id_answers_a_record_id_or_a_status) {
  const struct {
    std::int64_t n;
    bool unknown_count;
    status_t status;
    std::uint32_t page;
    std::uint16_t slot;
    std::uint8_t position;
  } cases[] = {
      {1, false, ST_OK, 2, 1, 0},
      {30, false, ST_OK, 2, 30, 0},
      {31, false, ST_OK, 3, 1, 0},
      {70, false, ST_OK, 4, 10, 0},
      {71, false, ST_OK, 0, host::SLOT_AFTER_LAST, host::POS_PAST_END},
      {0, false, host::RS_OUT_OF_RANGE, 0, 0, 0},
      {-3, false, host::RS_OUT_OF_RANGE, 0, 0, 0},
      {5, true, host::RS_UNKNOWN_COUNT, 0, 0, 0},
  };
  for (const auto& c : cases) {
    shared()->record_count = c.unknown_count ? host::UNKNOWN_COUNT : 70;
    std::uint8_t id[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    auto q = request(0);
    q.number = c.n;
    q.id_out = id;
    EXPECT_EQ(recs::e7on2rd(&q), c.status) << c.n;
    if (c.status != ST_OK) continue;
    host::record_id r = recs::from_caller(id);
    EXPECT_EQ(r.page, c.page) << c.n;
    EXPECT_EQ(r.slot, c.slot) << c.n;
    EXPECT_EQ(r.position, c.position) << c.n;
  }
  shared()->record_count = 70;
}

TEST_F(reads_test, record_numbers_skip_header_extension_pages) {
  // 50 records a page, 20 on first page 3, page 5 is a header page: slot 4
  // of page 7 is record (7 - 1 - 3 - 1) * 50 + 20 + 4.
  static std::uint32_t header_pages[] = {5};
  host::member_shared_block saved = *shared();
  shared()->first_page = 3;
  shared()->first_slot = 11;
  shared()->last_page = 9;
  shared()->last_slot = 50;
  shared()->first_page_records = 20;
  shared()->records_per_page = 50;
  shared()->header_pages = header_pages;
  shared()->header_page_count = 1;
  std::uint8_t id[8];
  big_endian(7, 4, id);
  std::int32_t n = 0;
  EXPECT_EQ(recs::yzrrd2n(handle(), id, nullptr, &n), ST_OK);
  EXPECT_EQ(n, 124);
  big_endian(3, 12, id);
  EXPECT_EQ(recs::yzrrd2n(handle(), id, nullptr, &n), ST_OK);
  EXPECT_EQ(n, 2);
  shared()->record_count = 1000;
  host::record_id back{};
  ASSERT_EQ(recs::number_to_id(handle(), 124, back), ST_OK);
  EXPECT_EQ(back.page, 7u);
  EXPECT_EQ(back.slot, 4u);
  for (auto [page, slot] :
       {std::pair<std::uint32_t, std::uint16_t>{0, 1}, {3, 10}, {2, 1}, {9, 51}, {10, 1}}) {
    big_endian(page, slot, id);
    EXPECT_EQ(recs::yzrrd2n(handle(), id, nullptr, &n), host::RS_OUT_OF_RANGE) << page << ":" << slot;
  }
  *shared() = saved;
}

// A page numbered by live slots (negative base) whose stored slot count
// runs past the page: the count is not walked.
TEST_F(reads_test, numbering_by_live_slots_refuses_a_slot_count_past_the_page) {
  host::member_shared_block saved = *shared();
  shared()->options |= host::MO_NUMBER_INDEX;
  shared()->first_page = 3;
  shared()->first_slot = 1;
  shared()->last_page = 9;
  shared()->last_slot = 50;
  std::vector<std::uint8_t> page(shared()->page_size, 0);
  kiv::store_u32(page.data() + 8, static_cast<std::uint32_t>(-40));
  std::uint8_t id[8];
  big_endian(5, 60000, id);
  std::int32_t n = 0;
  shared()->last_slot = 60000;
  for (std::uint16_t slots : {std::uint16_t{3}, std::uint16_t{60000}}) {
    kiv::store_u16(page.data() + 18, slots);
    status_t st = recs::yzrrd2n(handle(), id, page.data(), &n);
    if (slots == 3) {
      EXPECT_EQ(st, ST_OK);
      EXPECT_EQ(n, 3 + 40 - 1);  // three live slots after 40 earlier records
    } else {
      EXPECT_EQ(st, host::SE_DAMAGED_PAGE);
    }
  }
  *shared() = saved;
}

TEST_F(reads_test, a_damaged_member_refuses_every_read) {
  shared()->state |= host::MS_DAMAGED;
  for (std::int32_t kind : {host::GET_FIRST, host::GET_SEQUENCE, host::GET_BY_NUMBER}) {
    auto q = request(kind);
    q.number = 3;
    EXPECT_EQ(recs::e7oget(&q), host::RS_DAMAGED) << kind;
  }
  // Positioning is refused too, whatever the kind.
  for (std::int32_t kind : {host::GET_FIRST, host::GET_LAST, host::GET_SEQUENCE, host::GET_PREVIOUS,
                            host::GET_BY_NUMBER}) {
    auto q = request(kind);
    q.number = 3;
    EXPECT_EQ(recs::e7opnt(&q), host::RS_DAMAGED) << kind;
  }
  shared()->state = 0;
}

// A fast get-next routine left in the cell by a read stops at a positioning
// of any kind: the next read starts where the open was positioned.
TEST_F(reads_test, positioning_takes_back_the_fast_get_next_routine) {
  auto q = request(host::GET_SEQUENCE);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(next(q), ST_OK);
  ASSERT_EQ(m_->cells.cells[host::CELL_GET_NEXT], m_->file_block.fast_get_next);
  auto first = request(host::GET_FIRST);
  ASSERT_EQ(recs::e7opnt(&first), ST_OK);
  EXPECT_NE(m_->cells.cells[host::CELL_GET_NEXT], m_->file_block.fast_get_next);
  auto again = request(host::GET_NOTED);
  ASSERT_EQ(recs::e7oget(&again), ST_OK);
  EXPECT_EQ(x_of(again.record), 1);
}

// The per-record WHERE through the WHERE module's evaluator (here a stand-in
// table that lets even x through).
TEST_F(reads_test, a_where_clause_delivers_only_records_that_qualify) {
  use_where(&even_x, true);
  auto q = request(host::GET_SEQUENCE);
  std::vector<double> seen;
  while (next(q) == ST_OK) seen.push_back(x_of(q.record));
  ASSERT_EQ(seen.size(), 35u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 2.0 * static_cast<double>(i + 1));
  // A read by id delivers a record that does not qualify, with the
  // rejection status.
  auto r = request(host::GET_BY_ID);
  std::uint8_t id[8];
  big_endian(2, 3, id);
  r.id_in = id;
  EXPECT_EQ(recs::e7oget(&r), host::RS_NOT_SUPPORTED);  // not with WHERE active
  r.kind = host::GET_EXACT;
  EXPECT_EQ(recs::e7oget(&r), ST_OK);  // the exact id is read without WHERE
  end_where();
}

}  // namespace

namespace {

// A first read with WHERE active starts the open again: a program one of
// whose nodes was removed is built afresh before it, as a point does. The
// stale program here says that no later record can qualify; read with it,
// the rejected record 1 would end the read.
TEST_F(reads_test, a_first_read_with_where_rebuilds_a_program_whose_node_was_removed) {
  use_where(&even_x, true);
  for (const bool point : {false, true}) {
    host::engine_where_program stale{};
    stale.tree = m_->engine.where_tree;
    stale.open = &m_->open;
    stale.flags = host::WP_REMOVED | host::WP_NONE_LATER;
    m_->engine.program = &stale;
    auto q = request(host::GET_FIRST);
    if (point) {
      ASSERT_EQ(recs::e7opnt(&q), ST_OK);
      q.kind = host::GET_NOTED;
    }
    ASSERT_EQ(recs::e7oget(&q), ST_OK) << point;
    EXPECT_NE(m_->engine.program, &stale) << point;
    EXPECT_EQ(x_of(q.record), 2) << point;
  }
  m_->engine.program = nullptr;
  end_where();
}

// The engine's request to reset the index state (E+0xf0 0x80) is served
// before a number is looked up in the record-number index, by a point as
// by a read; a point that looks no number up leaves it to the next read.
TEST_F(reads_test, a_point_by_number_resets_the_index_state_first) {
  shared()->options |= host::MO_NUMBER_INDEX;
  const struct {
    std::int32_t kind;
    std::uint8_t left;
  } cases[] = {{host::GET_BY_NUMBER, 0}, {host::GET_FIRST, 0x80}};
  for (const auto& c : cases) {
    m_->engine.index_flags = 0x80;
    auto q = request(c.kind);
    q.number = 5;
    recs::e7opnt(&q);
    EXPECT_EQ(m_->engine.index_flags, c.left) << c.kind;
  }
  auto q = request(host::GET_FIRST);
  recs::e7oget(&q);
  EXPECT_EQ(m_->engine.index_flags, 0);
}

}  // namespace

namespace {

// A host reader that delivers every record with the note that keeps it
// from the WHERE (a status with bit 23, so the record is still delivered).
constexpr status_t UNJUDGED_NOTE = 0x81f836;
using yzread_routine = decltype(&host::yzread);
yzread_routine plain_yzread = nullptr;
status_t noting_yzread(host::record_layer_handle* h, const host::record_id* id, std::uint8_t** address,
                       std::int32_t* length) {
  status_t st = plain_yzread(h, id, address, length);
  return st == ST_OK ? UNJUDGED_NOTE : st;
}

// A read by the host reader is judged by the WHERE unless the reader's
// note says otherwise: such a record comes back with the reader's note,
// not as rejected.
TEST_F(reads_test, a_record_the_host_reader_delivers_with_the_unjudged_note_is_not_judged) {
  auto last = request(host::GET_LAST);
  ASSERT_EQ(recs::e7oget(&last), ST_OK);
  use_where([](where_node*, const void*, where_node*) -> std::int32_t { return 0; }, true);  // none qualifies
  auto& slot = host().gcb().vector_tables[host::yzread_slot::table][host::yzread_slot::index];
  const auto original = slot;
  const struct {
    bool noting;
    status_t status;
    double x;
  } cases[] = {{false, host::RS_REJECTED, 69}, {true, UNJUDGED_NOTE, 68}};
  for (const auto& c : cases) {
    plain_yzread = reinterpret_cast<yzread_routine>(original);
    if (c.noting) host().set<host::yzread_slot>(&noting_yzread);
    auto q = request(host::GET_PREVIOUS);
    EXPECT_EQ(recs::e7oget(&q), c.status) << c.noting;
    slot = original;
    ASSERT_NE(q.record, nullptr);
    EXPECT_EQ(x_of(q.record), c.x);
  }
  end_where();
}

}  // namespace

namespace {

// A request on an open whose engine block is gone (a closed open) reaches
// no block: every read entry refuses it instead of following the pointer.
TEST_F(reads_test, the_read_entries_refuse_an_open_without_its_engine_block) {
  host::host_open_record closed = m_->open;
  closed.engine = nullptr;
  using entry = status_t(host::record_get_request*);
  entry* const entries[] = {&recs::e7oget, &recs::e7opnt, &recs::e7onote, &recs::e7on2rd};
  std::uint8_t id[8] = {};
  for (entry* call : entries) {
    auto q = request(host::GET_FIRST);
    q.open = &closed;
    q.id_out = id;
    EXPECT_EQ(call(&q), host::RS_NO_SHARED_BLOCK);
    EXPECT_EQ(q.record, nullptr);
  }
  std::uint32_t word = 7;
  EXPECT_EQ(recs::e7owho(&closed, &word), host::RS_NO_SHARED_BLOCK);
  EXPECT_EQ(word, 0u);
}

}  // namespace
