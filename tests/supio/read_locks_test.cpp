// Reads of members whose records can change under a reader, or that copy
// whole records: the record is copied into the open's buffer under the
// pinned page's shared lock. And long read loops that end and enter the
// engine call again, so that deferred task work runs between records.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/kernel_tasks.h"
#include "host/lock_owners.h"
#include "host/tables.h"
#include "platform/storage/resource_locks.h"
#include "platform/storage/storage_engine_index.h"
#include "platform/tasks.h"
#include "runtime/instance_lock.h"
#include "tests/supio/records_fixture.h"

namespace {

// 70 records over pages 2 (1-30), 3 (31-60) and 4 (61-70), read by an
// input open; page 2 is pinned by a first read.
class read_locks_test : public records_test {
 protected:
  void SetUp() override {
    records_test::SetUp();
    add_records(70);
    reopen(false);
    saved_options_ = shared()->options;
    saved_read_options_ = shared()->read_options;
    saved_length_ = m_->engine.record_length;
  }
  void TearDown() override {
    handle()->own_buffer = nullptr;
    shared()->options = saved_options_;
    shared()->read_options = saved_read_options_;
    m_->engine.record_length = saved_length_;
    records_test::TearDown();
  }

  // Pins page 2 through a host read of the first record.
  void pin_first_page() {
    auto q = request(host::GET_FIRST);
    ASSERT_EQ(recs::e7oget(&q), ST_OK);
    ASSERT_EQ(handle()->pinned_page, 2u);
    ASSERT_NE(handle()->pinned, nullptr);
  }
  // A member whose records change under a reader, read into a buffer of
  // the open's; its page 2 pinned.
  host::page_record* changing_member_on_its_first_page() {
    shared()->options = saved_options_ | host::MO_CHANGE_UNDER_READER;
    buffer_.assign(RECORD, '#');
    handle()->own_buffer = buffer_.data();
    pin_first_page();
    return handle()->pinned;
  }
  // Reads record page:slot by its id.
  status_t read_by_id(std::uint32_t page, std::uint16_t slot, host::record_get_request& q) {
    big_endian(page, slot, id_);
    q = request(host::GET_BY_ID);
    q.id_in = id_;
    return recs::e7oget(&q);
  }

  std::uint8_t id_[8] = {};
  std::vector<std::uint8_t> buffer_;
  std::uint32_t saved_options_ = 0;
  std::uint8_t saved_read_options_ = 0;
  std::uint32_t saved_length_ = 0;
};

// The direct read of a record of the pinned page: which members get a copy
// in the open's buffer, how much of it, and what the read answers.
TEST_F(read_locks_test, a_direct_read_copies_the_record_into_the_open_buffer_under_the_page_lock) {
  struct copy_case {
    const char* what;
    std::uint32_t options;
    std::uint8_t read_options;
    bool buffer;
    std::uint32_t open_length;  // the open's record length (the buffer's size)
    status_t status;
    bool copied;            // delivered from the open's buffer
    std::uint32_t written;  // bytes of the buffer that hold the record
  };
  const copy_case cases[] = {
      {"records that change under a reader", host::MO_CHANGE_UNDER_READER, 0, true, RECORD, ST_OK, true,
       RECORD},
      {"whole-record copies", 0, host::RO_WHOLE, true, RECORD, ST_OK, true, RECORD},
      {"a record longer than the open's", host::MO_CHANGE_UNDER_READER, 0, true, 20, host::RS_TOO_LONG, true,
       20},
      {"a whole record longer than the open's", 0, host::RO_WHOLE, true, 20, host::RS_TOO_LONG, true, 20},
      {"an open longer than the record", host::MO_CHANGE_UNDER_READER, 0, true, 40, ST_OK, true, RECORD},
      {"an ordinary member", 0, 0, true, RECORD, ST_OK, false, 0},
      {"no buffer of the open: the host reader", host::MO_CHANGE_UNDER_READER, 0, false, RECORD, ST_OK, false,
       0},
  };
  pin_first_page();
  std::uint16_t slot = 4;  // each case reads another record of page 2
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++slot;
    shared()->options = saved_options_ | c.options;
    shared()->read_options = static_cast<std::uint8_t>(saved_read_options_ | c.read_options);
    m_->engine.record_length = c.open_length;
    buffer_.assign(c.open_length, '#');
    handle()->own_buffer = c.buffer ? buffer_.data() : nullptr;
    host::record_get_request q{};
    ASSERT_EQ(read_by_id(2, slot, q), c.status);
    ASSERT_NE(q.record, nullptr);
    EXPECT_EQ(q.record == buffer_.data(), c.copied);
    std::vector<std::uint8_t> expected(c.open_length, '#');
    std::vector<std::uint8_t> record(RECORD);
    fill_record(record.data(), slot);
    std::copy(record.begin(), record.begin() + c.written, expected.begin());
    EXPECT_EQ(buffer_, expected);
    if (!c.copied) {
      EXPECT_EQ(x_of(q.record), slot);
    }
    EXPECT_EQ(handle()->current.slot, slot);
    ASSERT_NE(q.id_out, nullptr);
    EXPECT_EQ(recs::from_caller(q.id_out).slot, slot);
    EXPECT_EQ(handle()->pinned->shared_holders, 0);
    EXPECT_EQ(handle()->pinned->lock.owner, nullptr);
  }
}

// The sequential read of such a member: every record walked on a page is
// a copy in the open's buffer (cut to the open's record length and noted
// when the stored record is longer), and no fast get-next routine (which
// hands out the page's bytes unlocked) is installed.
TEST_F(read_locks_test, a_sequential_read_delivers_copies_and_never_installs_the_fast_walk) {
  const struct {
    const char* what;
    std::uint32_t options;
    std::uint8_t read_options;
    std::uint32_t open_length;
    status_t copy_status;
  } cases[] = {
      {"records that change under a reader", host::MO_CHANGE_UNDER_READER, 0, RECORD, ST_OK},
      {"whole records longer than the open's", 0, host::RO_WHOLE, 20, host::RS_TOO_LONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shared()->options = saved_options_ | c.options;
    shared()->read_options = static_cast<std::uint8_t>(saved_read_options_ | c.read_options);
    m_->engine.record_length = c.open_length;
    buffer_.assign(c.open_length, '#');
    handle()->own_buffer = buffer_.data();
    auto first = request(host::GET_FIRST);
    ASSERT_EQ(recs::e7opnt(&first), ST_OK);
    int n = 0, copies = 0;
    status_t st;
    for (;;) {
      auto q = request(host::GET_SEQUENCE);
      st = recs::e7oget(&q);
      if (st != ST_OK && st != c.copy_status) break;
      ++n;
      EXPECT_EQ(x_of(q.record), n);
      EXPECT_EQ(handle()->current.slot, (n - 1) % 30 + 1);
      if (q.record == buffer_.data()) {
        ++copies;
        EXPECT_EQ(st, c.copy_status) << n;
      } else {
        EXPECT_EQ(st, ST_OK) << n;
      }
      EXPECT_EQ(m_->cells.cells[host::CELL_GET_NEXT], m_->file_block.regular_get_next) << n;
    }
    EXPECT_EQ(st, host::RS_END);
    EXPECT_EQ(n, 70);
    EXPECT_EQ(copies, 70 - 3);  // the first record of each page comes from the host reader
  }
}

// A refused page lock ends the read with RS_LOCK_REFUSED and delivers
// nothing; the lock is asked for shared and is not left held. Refused on
// the fast path (the lock's status word) and by the host (a vtsgt slot
// that records what it is asked and refuses). A failing status word fails
// the read with that status, and leaves the lock free as well.
std::vector<std::int32_t> asked_modes;
status_t refusing_vtsgt(host_lock*, std::int32_t mode) {
  asked_modes.push_back(mode);
  return 0x3010;
}

TEST_F(read_locks_test, a_refused_page_lock_fails_the_read_and_is_not_left_held) {
  host::page_record* page = nullptr;
  ASSERT_NO_FATAL_FAILURE(page = changing_member_on_its_first_page());
  auto& slot = host().gcb().vector_tables[tables::KERNEL][host::vtsgt_slot::index];
  const auto original = slot;
  const struct {
    bool by_host;
    status_t word, read;
  } cases[] = {{false, 0x3010, host::RS_LOCK_REFUSED},
               {true, 0x3010, host::RS_LOCK_REFUSED},
               {false, 0x80001234, 0x80001234}};
  for (const auto& c : cases) {
    const bool by_host = c.by_host;
    SCOPED_TRACE(by_host ? "refused by the host" : "refused on the fast path");
    SCOPED_TRACE(c.word);
    asked_modes.clear();
    buffer_.assign(RECORD, '#');
    const std::uint32_t kind = page->lock.kind;
    if (by_host) {
      page->lock.kind = 0;  // not the lightweight kind: the host decides
      host().set<host::vtsgt_slot>(&refusing_vtsgt);
    } else {
      page->lock.status = c.word;
    }
    host::record_get_request q{};
    EXPECT_EQ(read_by_id(2, 5, q), c.read);
    EXPECT_EQ(q.record, nullptr);
    slot = original;
    page->lock.kind = kind;
    page->lock.status = 0;
    if (by_host) {
      EXPECT_EQ(asked_modes, std::vector<std::int32_t>{LOCK_MODE_SHARED});
    }
    EXPECT_EQ(page->lock.owner, nullptr);
    EXPECT_EQ(page->shared_holders, 0);
    EXPECT_EQ(std::string(buffer_.begin(), buffer_.end()), std::string(RECORD, '#'));
    // The lock given, the same read succeeds.
    ASSERT_EQ(read_by_id(2, 5, q), ST_OK);
    EXPECT_EQ(x_of(q.record), 5);
  }
}

// A writer task changes a record of the pinned page under the page's
// exclusive lock, byte by byte, while the open reads it again and again:
// every copy is one whole version of the record, never a mix of two.
TEST_F(read_locks_test, a_reader_never_copies_a_record_a_writer_is_changing) {
  host::page_record* page = nullptr;
  ASSERT_NO_FATAL_FAILURE(page = changing_member_on_its_first_page());
  std::uint8_t* record = handle()->first_record + 4 * RECORD;  // slot 5
  std::memset(record, 'a', RECORD);
  std::atomic<bool> done{false};
  std::atomic<int> writer_faults{0};
  std::thread writer([&] {
    platform::run_task("WRITER", [&] {
      for (int k = 0; !done.load(); ++k) {
        if (st_failed(qis::lock_acquire(&page->lock, LOCK_MODE_EXCLUSIVE))) {
          ++writer_faults;
          break;
        }
        for (std::uint32_t b = 0; b < RECORD; ++b) record[b] = static_cast<std::uint8_t>('a' + k % 26);
        if (st_failed(qis::lock_release(&page->lock))) ++writer_faults;
      }
    });
  });
  int torn = 0;
  for (int i = 0; i < 3000; ++i) {
    host::record_get_request q{};
    ASSERT_EQ(read_by_id(2, 5, q), ST_OK);
    ASSERT_EQ(q.record, buffer_.data());
    for (std::uint32_t b = 1; b < RECORD; ++b)
      if (buffer_[b] != buffer_[0]) {
        ++torn;
        break;
      }
  }
  done = true;
  writer.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(writer_faults.load(), 0);
  EXPECT_EQ(page->lock.owner, nullptr);
}

// A poll the host asks for while a read passes over rejected records runs
// at the next host read (the read ends and enters the engine call again),
// not only when the read returns; a skip, whose reads run inside the
// skipping call, leaves it to the skip's return. The evaluator rejects
// every record, asks for a poll at record ask_at and notes the polls run
// so far when it meets record look_at.
double ask_at = 0, look_at = 0;
std::int32_t polls_seen = -1;
std::int32_t reject_and_ask_for_a_poll(where_node*, const void* record, where_node*) {
  double x;
  std::memcpy(&x, record, 8);
  platform::host& h = platform::host::current();
  if (x == ask_at) platform::ask_task(h, host::TASK_POLL_PENDING);
  if (x == look_at) polls_seen = platform::resource_locks(h).polls;
  return 0;
}

TEST_F(read_locks_test, long_reads_run_deferred_polls_between_host_reads_but_not_inside_a_skip) {
  struct poll_case {
    const char* what;
    std::int32_t kind;
    std::int32_t polls_at_page_3;  // polls run when record 31 (page 3's first) is read
  };
  // The skip runs first, from the fresh open's start (a skip reads on
  // after the current record); the read in sequence is pointed at the
  // first record.
  const poll_case cases[] = {
      {"a skip", host::GET_SKIP, 0},
      {"a read in sequence", host::GET_SEQUENCE, 1},
  };
  use_where(&reject_and_ask_for_a_poll, true);
  ask_at = 5;
  look_at = 31;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = platform::resource_locks(host()).polls;
    polls_seen = -1;
    if (c.kind == host::GET_SEQUENCE) {
      auto first = request(host::GET_FIRST);
      ASSERT_EQ(recs::e7opnt(&first), ST_OK);
    }
    auto q = request(c.kind);
    q.number = 100;
    EXPECT_EQ(recs::e7oget(&q), host::RS_END);
    EXPECT_EQ(polls_seen - before, c.polls_at_page_3);
    EXPECT_EQ(platform::resource_locks(host()).polls - before, 1);  // asked once, run once
  }
  end_where();
}

// The index loop reads each id the cursor gives with the host reader: the
// poll asked for at one record runs before the next is read.
class index_read_polls_test : public records_test {
 protected:
  void TearDown() override {
    if (m_ != nullptr) platform::close_index_cursor(host(), m_);
    records_test::TearDown();
  }
};

TEST_F(index_read_polls_test, the_index_loop_runs_deferred_polls_between_reads) {
  for (int i : {5, 3, 9, 1, 7}) ASSERT_EQ(add(i), ST_OK);
  ASSERT_EQ(platform::create_index(host(), m_, "X", {{0, 8, true}}), ST_OK);
  ASSERT_EQ(platform::open_index_cursor(host(), m_, "X", {}, false), ST_OK);
  use_where(&reject_and_ask_for_a_poll, true);
  ask_at = 3;  // key order 1, 3, 5, 7, 9
  look_at = 5;
  polls_seen = -1;
  const int before = platform::resource_locks(host()).polls;
  auto q = request(host::GET_SEQUENCE);
  EXPECT_EQ(recs::e7oget(&q), host::RS_END);
  EXPECT_EQ(polls_seen - before, 1);
  EXPECT_EQ(platform::resource_locks(host()).polls - before, 1);
  end_where();
}

}  // namespace
