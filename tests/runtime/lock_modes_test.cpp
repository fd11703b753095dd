// Lock modes of the task locks: shared holders hold a lock together, on the
// fast path and through the host alike; an exclusive holder excludes every
// other; while the host has granted a lock of the lightweight kind, its
// owner word names a record, so that the fast path never slips in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "host/kernel_tasks.h"
#include "host/lock_owners.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/tasks.h"
#include "runtime/instance_lock.h"
#include "tests/support/host_fixture.h"

namespace {

class lock_modes_test : public host_test {
 protected:
  void SetUp() override {
    host_test::SetUp();
    ASSERT_EQ(qis::lock_init(&lock_), ST_OK);
  }

  // Waits (bounded, so that a fault fails instead of hanging) until flag is
  // set by another task.
  static bool eventually(const std::atomic<bool>& flag) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flag.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load();
  }
  // Gives another task time to get somewhere it must not get.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

  lock_owner_record* owner() {
    return static_cast<lock_owner_record*>(std::atomic_ref<void*>(lock_.owner).load());
  }

  host_lock lock_{};
};

// The fast path records the mode in the owner record; a record back on the
// free list reads as shared with no holds.
TEST_F(lock_modes_test, the_fast_path_records_the_mode_and_a_released_record_reads_shared) {
  const struct {
    std::int32_t asked, recorded;
  } cases[] = {{LOCK_MODE_EXCLUSIVE, LOCK_MODE_EXCLUSIVE},
               {LOCK_MODE_SHARED, LOCK_MODE_SHARED},
               {1, LOCK_MODE_SHARED}};
  for (const auto& c : cases) {
    ASSERT_EQ(qis::lock_acquire(&lock_, c.asked), ST_OK) << c.asked;
    lock_owner_record* r = owner();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->mode, c.recorded) << c.asked;
    EXPECT_EQ(r->hold_count, 1);
    EXPECT_EQ(r->state, OWNER_HELD_FAST);
    // One task does not take a lock it holds on the fast path again.
    EXPECT_EQ(qis::lock_acquire(&lock_, LOCK_MODE_SHARED), qis::ST_LOCK_TAKEN_TWICE);
    ASSERT_EQ(qis::lock_release(&lock_), ST_OK);
    EXPECT_EQ(owner(), nullptr);
    EXPECT_EQ(r->mode, LOCK_MODE_SHARED);
    EXPECT_EQ(r->hold_count, 0);
  }
}

// The fast path answers the lock's status word. A failing word fails the
// acquire, and a failed acquire holds nothing: the caller, who never
// releases after a failure, must not leave the lock taken.
TEST_F(lock_modes_test, a_failing_status_word_fails_the_acquire_and_leaves_the_lock_free) {
  for (std::int32_t mode : {LOCK_MODE_EXCLUSIVE, LOCK_MODE_SHARED}) {
    lock_.status = static_cast<status_t>(0x80001234);
    EXPECT_EQ(qis::lock_acquire(&lock_, mode), static_cast<status_t>(0x80001234)) << mode;
    EXPECT_EQ(owner(), nullptr) << mode;
    lock_.status = ST_OK;
    ASSERT_EQ(qis::lock_acquire(&lock_, mode), ST_OK) << mode;
    ASSERT_EQ(qis::lock_release(&lock_), ST_OK);
  }
}

// A shared acquire joins a shared holder of the fast path at once; when
// the fast holder leaves first, the owner word still names a record while
// the other holds, so an exclusive acquire waits for the last one out.
TEST_F(lock_modes_test, shared_holders_hold_together_and_the_word_stays_named_until_the_last_leaves) {
  ASSERT_EQ(qis::lock_acquire(&lock_, LOCK_MODE_SHARED), ST_OK);  // fast path
  std::atomic<bool> reader_in{false}, reader_go{false}, reader_out{false};
  std::atomic<bool> writer_in{false};
  std::thread reader([&] {
    platform::run_task("READER", [&] {
      EXPECT_EQ(qis::lock_acquire(&lock_, LOCK_MODE_SHARED), ST_OK);
      reader_in = true;
      while (!reader_go.load()) std::this_thread::yield();
      EXPECT_EQ(qis::lock_release(&lock_), ST_OK);
      reader_out = true;
    });
  });
  ASSERT_TRUE(eventually(reader_in));  // while the fast holder still holds it
  EXPECT_EQ(qis::lock_release(&lock_), ST_OK);
  ASSERT_NE(owner(), nullptr);  // the reader still holds it
  std::thread writer([&] {
    platform::run_task("WRITER", [&] {
      EXPECT_EQ(qis::lock_acquire(&lock_, LOCK_MODE_EXCLUSIVE), ST_OK);
      // The reader may not have said it left yet, but it was told to go.
      EXPECT_TRUE(reader_go.load());
      writer_in = true;
      EXPECT_EQ(qis::lock_release(&lock_), ST_OK);
    });
  });
  settle();
  EXPECT_FALSE(writer_in.load());
  reader_go = true;
  reader.join();
  writer.join();
  EXPECT_TRUE(reader_out.load());
  EXPECT_TRUE(writer_in.load());
  EXPECT_EQ(owner(), nullptr);
  EXPECT_TRUE(host().leaks().empty());
}

// Every pairing of a holder and a contender in another task: a contender
// waits unless both are shared, and gets the lock once the holder leaves.
// The holder takes the lock on the fast path or, when the word is already
// named by the host's grant to a third task, through the host.
TEST_F(lock_modes_test, a_contender_waits_unless_both_share) {
  const struct {
    std::int32_t held, asked;
    bool through_host;
    bool waits;
  } cases[] = {
      {LOCK_MODE_EXCLUSIVE, LOCK_MODE_SHARED, false, true},
      {LOCK_MODE_EXCLUSIVE, LOCK_MODE_EXCLUSIVE, false, true},
      {LOCK_MODE_SHARED, LOCK_MODE_EXCLUSIVE, false, true},
      {LOCK_MODE_SHARED, LOCK_MODE_SHARED, false, false},
      {LOCK_MODE_EXCLUSIVE, LOCK_MODE_SHARED, true, true},
      {LOCK_MODE_SHARED, LOCK_MODE_EXCLUSIVE, true, true},
      {LOCK_MODE_SHARED, LOCK_MODE_SHARED, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << c.held << " asked " << c.asked << " host "
                                    << c.through_host);
    if (c.through_host) {
      ASSERT_EQ(host::vtsgt(&lock_, c.held), ST_OK);  // the host's grant names a record
      ASSERT_NE(owner(), nullptr);
      EXPECT_EQ(owner()->mode, c.held);
    } else {
      ASSERT_EQ(qis::lock_acquire(&lock_, c.held), ST_OK);
    }
    std::atomic<bool> got{false}, go{false};
    std::thread contender([&] {
      platform::run_task("CONTENDER", [&] {
        EXPECT_EQ(qis::lock_acquire(&lock_, c.asked), ST_OK);
        got = true;
        while (!go.load()) std::this_thread::yield();
        EXPECT_EQ(qis::lock_release(&lock_), ST_OK);
      });
    });
    if (c.waits) {
      settle();
      EXPECT_FALSE(got.load());
    } else {
      EXPECT_TRUE(eventually(got));
    }
    EXPECT_EQ(qis::lock_release(&lock_), ST_OK);
    EXPECT_TRUE(eventually(got));
    go = true;
    contender.join();
    EXPECT_EQ(owner(), nullptr);
    EXPECT_TRUE(host().leaks().empty());
  }
}

// Readers and writers of one lock in many tasks, each pair of fields
// written by writers only: no reader sees a writer's half-done change and
// no two writers overlap.
TEST_F(lock_modes_test, readers_never_meet_a_writer_under_load) {
  constexpr int tasks = 6, rounds = 3000;
  long a = 0, b = 0;  // a == b outside a writer's hold; guarded by the lock only
  std::atomic<int> writers_inside{0}, readers_inside{0};
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < tasks; ++t)
    threads.emplace_back([&, t] {
      platform::run_task("MIXED", [&] {
        for (int i = 0; i < rounds; ++i) {
          const bool write = (i + t) % 3 == 0;
          if (st_failed(qis::lock_acquire(&lock_, write ? LOCK_MODE_EXCLUSIVE : LOCK_MODE_SHARED))) {
            ++faults;
            continue;
          }
          if (write) {
            if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) ++faults;
            ++a;
            ++b;
            writers_inside.fetch_sub(1);
          } else {
            readers_inside.fetch_add(1);
            if (writers_inside.load() != 0 || a != b) ++faults;
            readers_inside.fetch_sub(1);
          }
          if (st_failed(qis::lock_release(&lock_))) ++faults;
        }
      });
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
  long writes = 0;
  for (int t = 0; t < tasks; ++t)
    for (int i = 0; i < rounds; ++i) writes += (i + t) % 3 == 0;
  EXPECT_EQ(a, writes);
  EXPECT_EQ(owner(), nullptr);
  EXPECT_TRUE(host().leaks().empty());
}

}  // namespace
