// The instance lock (fast path, host path, both forms, many tasks at once)
// and the trace lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/kernel_tasks.h"
#include "host/lock_owners.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/messages.h"
#include "platform/tasks.h"
#include "runtime/instance_lock.h"
#include "runtime/trace.h"
#include "tests/support/host_fixture.h"

namespace {

using instance_lock_test = host_test;

// Drives the instance lock through acquire and release, checking the owner word and the record it
// points to after each step. The first two tests stay in one task and follow a record from the
// host to the free list, then through nested reentrant calls. The next two add threads, one
// proving exclusion by counting and the other following a contender into the host. The trace test
// at the end compares whole log lines with expected text. Records are read after release, which
// works because a released record goes to the free list.
TEST_F(instance_lock_test, uncontended_take_and_release_recycle_the_owner_record) {
  host_lock lock{};
  ASSERT_EQ(qis::lock_init(&lock), ST_OK);
  ASSERT_EQ(qis::lock_acquire(&lock), ST_OK);  // the free list is empty: a record from the host
  auto* r = static_cast<lock_owner_record*>(lock.owner);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->self, r);
  EXPECT_EQ(r->hold_count, 1);
  EXPECT_EQ(r->state, OWNER_HELD_FAST);
  EXPECT_EQ(r->lock, &lock);
  // The plain form must not be taken twice by one task: an answer, not a hang.
  EXPECT_EQ(qis::lock_acquire(&lock), qis::ST_LOCK_TAKEN_TWICE);
  EXPECT_EQ(qis::lock_release(&lock), ST_OK);
  EXPECT_EQ(lock.owner, nullptr);
  EXPECT_EQ(r->state, OWNER_FREE);
  EXPECT_EQ(r->hold_count, 0);
  EXPECT_EQ(v_global_gcb_anchor->lock_owners->head, r);
  // A release by a task that does not hold it goes to the host, which refuses.
  EXPECT_TRUE(st_failed(qis::lock_release(&lock)));
}

TEST_F(instance_lock_test, reentrant_form_runs_inside_a_held_lock_without_taking_it) {
  host_lock lock{};
  ASSERT_EQ(qis::lock_init(&lock), ST_OK);
  // The flags start opposite to the answers expected, so a call that left its flag unwritten would
  // fail the checks below.
  bool outer = false, inner = true;
  ASSERT_EQ(qis::lock_acquire_reentrant(&lock, &outer), ST_OK);
  EXPECT_TRUE(outer);
  ASSERT_EQ(qis::lock_acquire_reentrant(&lock, &inner), ST_OK);
  EXPECT_FALSE(inner);
  // The flag from the acquire goes back to its own release: with false this call leaves the lock
  // alone, and the later one with true frees it.
  EXPECT_EQ(qis::lock_release_reentrant(&lock, inner), ST_OK);
  EXPECT_NE(lock.owner, nullptr);  // still held by the outer method
  EXPECT_EQ(qis::lock_release_reentrant(&lock, outer), ST_OK);
  EXPECT_EQ(lock.owner, nullptr);
}

TEST_F(instance_lock_test, many_tasks_never_hold_the_lock_together) {
  host_lock lock{};
  ASSERT_EQ(qis::lock_init(&lock), ST_OK);
  constexpr int tasks = 4, rounds = 5000;
  // A plain long on purpose: if two tasks ever held the lock together, increments could be lost
  // and the total would fall below 4 * 5000 = 20000.
  long counter = 0;  // guarded by the lock only
  std::atomic<int> inside{0}, overlaps{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < tasks; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        if (st_failed(qis::lock_acquire(&lock))) {
          ++failures;
          continue;
        }
        // fetch_add answers the value before the add, so anything but 0 means another task is
        // between acquire and release.
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++counter;
        // Must come before the release; otherwise the next holder could still see 1 and count an
        // overlap that never happened.
        inside.fetch_sub(1);
        if (st_failed(qis::lock_release(&lock))) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, long{tasks} * rounds);
  EXPECT_EQ(lock.owner, nullptr);
}

TEST_F(instance_lock_test, a_contender_blocks_in_the_host_counted_in_the_holders_record) {
  host_lock lock{};
  ASSERT_EQ(qis::lock_init(&lock), ST_OK);
  ASSERT_EQ(qis::lock_acquire(&lock), ST_OK);  // on the fast path
  auto* held = static_cast<lock_owner_record*>(lock.owner);
  ASSERT_NE(held, nullptr);
  std::atomic<bool> got{false};
  // Needs no atomic: the contender writes it before it ends, and it is read here after join. A
  // value of -1 means no owner record was seen.
  std::int32_t state_when_got = -1;
  std::thread contender([&] {
    platform::run_task("CONTENDER", [&] {
      EXPECT_EQ(qis::lock_acquire(&lock), ST_OK);
      auto* mine = static_cast<lock_owner_record*>(lock.owner);
      // Read while the lock is still held, since the release gives the record up.
      state_when_got = mine == nullptr ? -1 : mine->state;
      got = true;
      EXPECT_EQ(qis::lock_release(&lock), ST_OK);
    });
  });
  // The host counts the waiter in the holder's record (a poller would not).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until the contender is known to be queued. Releasing earlier could let it take the lock
  // on the fast path, and the check for OWNER_HELD_HOST would fail.
  while (waiting_count(held).load() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(waiting_count(held).load(), 1);
  // Leaves a wrongly admitted contender time to set got before the check that it is still waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  // With a waiter counted the holder leaves through the host, which wakes it.
  EXPECT_EQ(qis::lock_release(&lock), ST_OK);
  contender.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(state_when_got, OWNER_HELD_HOST);
  EXPECT_EQ(lock.owner, nullptr);
  // The word carries the OWNER_LEAVING bit beside the count, so the bit is masked off before
  // checking that no waiter remains.
  EXPECT_EQ(waiting_count(held).load() & ~OWNER_LEAVING, 0);
  EXPECT_TRUE(host().leaks().empty());
}

class trace_test : public host_test {
 protected:
  std::string last_log_line() {
    auto& s = host().area<platform::log_state>();
    return s.lines[0].empty() ? std::string() : s.lines[0].back();
  }
  std::string name_of(void* task) {
    const char* n = nullptr;
    std::int32_t len = 0;
    // The name comes back as pointer and length, and the string is built from both, so no
    // terminator is relied on.
    host::wtinfo(task, &n, &len);
    return std::string(n, static_cast<std::size_t>(len));
  }
};

TEST_F(trace_test, trace_lines_name_tasks_class_and_method) {
  void* me = platform::current_task_record()->task;
  void* other = nullptr;
  // The worker has to run before the case table is built, because the table copies the value of
  // other.
  platform::run_task("WORKER", [&] { other = platform::current_task_record()->task; });
  std::string my_name = name_of(me);
  std::string long_name(300, 'X');
  class_record cls{};
  cls.name = "QIS.SERVER";
  cls.name_length = 10;
  class_record long_cls{};
  long_cls.name = long_name.c_str();
  long_cls.name_length = 300;

  struct trace_case {
    class_record* cls;
    void* task;
    std::int32_t id;
    const char* text;
    std::string expected;
  };
  // Null class, null task and id 0 each drop their part of the prefix. The calling task appears
  // alone, another task as caller->other, and a null format ends the line after the prefix,
  // without the colon.
  const trace_case cases[] = {
      {nullptr, nullptr, 0, "Entered.", "QIS: : Entered."},
      {nullptr, me, 0, "Entered.", "QIS: TASK(" + my_name + ") : Entered."},
      {nullptr, other, 0, "Exited.", "QIS: TASK(" + my_name + "->WORKER) : Exited."},
      {&cls, nullptr, 3, "Entered.", "QIS: OBJ(QIS.SERVER) OM_NEW(3) : Entered."},
      {nullptr, nullptr, 3, nullptr, "QIS: OM_NEW(3) "},
      {&long_cls, nullptr, 0, "x", "QIS: OBJ(" + std::string(qis::TRACE_NAME_LIMIT, 'X') + ") : x"},
  };
  for (const auto& c : cases) {
    if (c.text != nullptr)
      qis::qistrce(c.cls, c.task, c.id, "%s", c.text);
    else
      qis::qistrce(c.cls, c.task, c.id, nullptr);
    EXPECT_EQ(last_log_line(), c.expected);
  }
}

}  // namespace
