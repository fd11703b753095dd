// The stand-in host's core services as the modules see them: through the
// stubs of the host interface.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/kernel_memory.h"
#include "host/kernel_messages.h"
#include "host/kernel_tables.h"
#include "host/kernel_tasks.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/types.h"
#include "platform/messages.h"
#include "platform/pools.h"
#include "platform/tasks.h"
#include "tests/support/host_fixture.h"

namespace {

using pool_test = host_test;

TEST_F(pool_test, blocks_are_accounted_and_zero_filled_on_request) {
  host_pool* p = nullptr;
  ASSERT_EQ(host::wmrpc(&p, nullptr, 1024, 128, 0), ST_OK);
  auto* a = static_cast<unsigned char*>(p->allocate(p, 64, 0x2000 | POOL_ZERO_FILL));
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(a[i], 0);
  // Taken without POOL_ZERO_FILL, so the test counts this block but does not read its bytes.
  void* b = p->allocate(p, 16, 0x2000);
  EXPECT_EQ(platform::pool_blocks(p), 2u);
  // Release takes either the block's length with a last argument of 0, or length 0 with 4. Either
  // way one block leaves the count, here 2 to 0.
  EXPECT_EQ(p->release(p, a, 64, 0), 0);
  EXPECT_EQ(p->release(p, b, 0, 4), 0);
  EXPECT_EQ(platform::pool_blocks(p), 0u);
  EXPECT_EQ(host::wmpoolr(p), ST_OK);
  EXPECT_TRUE(leaks().empty());
}

TEST_F(pool_test, leak_double_free_and_undeleted_pool_are_reported) {
  host_pool* p = nullptr;
  ASSERT_EQ(host::wmrpc(&p, nullptr, 0, 1024, 0), ST_OK);
  void* a = p->allocate(p, 8, 0);
  EXPECT_EQ(p->release(p, a, 8, 0), 0);
  EXPECT_NE(p->release(p, a, 8, 0), 0);  // second free of the same block
  p->allocate(p, 8, 0);                  // never freed
  // Read before the pool is deleted, because the outstanding block is reported only while its pool
  // exists. The double free comes first in the list.
  auto found = leaks();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_NE(found[0].find("double free"), std::string::npos);
  // The refused second release must not change the count: 1 for the first block, 0 after its
  // release, still 0 after the double free, 1 after the last allocate.
  EXPECT_NE(found[1].find("still holds 1 blocks"), std::string::npos);
  host::wmpoolr(p);
  EXPECT_TRUE(leaks().empty());
}

TEST_F(pool_test, deleting_a_pool_deletes_the_pools_below_it) {
  host_pool *parent = nullptr, *child = nullptr;
  ASSERT_EQ(host::wmrpc(&parent, nullptr, 0, 0, 0), ST_OK);
  ASSERT_EQ(host::wmrpc(&child, parent, 0, 0, 0), ST_OK);
  // Left allocated on purpose: deleting the parent has to give back this block along with the
  // child pool.
  child->allocate(child, 100, 0);
  EXPECT_EQ(host::wmpoolr(parent), ST_OK);
  EXPECT_TRUE(leaks().empty());
}

using lock_test = host_test;

TEST_F(lock_test, exclusive_lock_excludes_another_task_and_is_seen_by_its_holder) {
  host_lock l{};
  ASSERT_EQ(host::wtsini(&l), ST_OK);
  EXPECT_EQ(l.kind, LOCK_KIND);
  // Mode 0 takes the lock exclusively; the next test passes 1 to share it.
  ASSERT_EQ(host::vtsgt(&l, 0), ST_OK);
  EXPECT_EQ(st_code(host::wtstid(&l, 1)), ST_LOCK_HELD_BY_CALLER);
  // Taking it twice would wait for ourselves: refused.
  EXPECT_TRUE(st_failed(host::vtsgt(&l, 0)));

  std::atomic<bool> acquired{false};
  // A real thread is needed because vtsgt blocks there until this task frees the lock; run on this
  // thread, it would wait forever.
  std::thread other([&] {
    platform::run_task("OTHER", [&] {
      // ST_OK even while the first task has the lock: the answer is about the calling task, not
      // about whether anyone holds it.
      EXPECT_EQ(host::wtstid(&l, 1), ST_OK);
      EXPECT_EQ(host::vtsgt(&l, 0), ST_OK);
      acquired = true;
      EXPECT_EQ(host::vtsfr(&l), ST_OK);
    });
  });
  // Gives the other task time to reach its vtsgt. If it starts late, acquired is still false, so a
  // slow machine cannot fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(acquired.load());
  EXPECT_EQ(host::vtsfr(&l), ST_OK);
  // The thread uses l and acquired by reference, so it must end before they go out of scope and
  // before the final check.
  other.join();
  EXPECT_TRUE(acquired.load());
}

TEST_F(lock_test, shared_holders_coexist_and_a_held_lock_is_a_leak) {
  host_lock l{};
  host::wtsini(&l);
  ASSERT_EQ(host::vtsgt(&l, 1), ST_OK);
  platform::run_task("READER", [&] {
    EXPECT_EQ(host::vtsgt(&l, 1), ST_OK);
    EXPECT_EQ(host::vtsfr(&l), ST_OK);
  });
  // The reader freed its own hold, so the one entry is the hold this task still has.
  auto found = host().leaks();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].find("lock still held"), std::string::npos);
  EXPECT_EQ(host::vtsfr(&l), ST_OK);
  EXPECT_TRUE(leaks().empty());
}

// A resource block and the order its cleanup saw.
struct resource_probe {
  // Static because cleanup is a plain function with no object to record into. It outlives a test,
  // so each test clears it first.
  static inline std::vector<std::uint32_t> cleaned;
  static void cleanup(void* owner, std::uint32_t id) {
    auto* tcr = static_cast<task_control_record*>(owner);
    // The id must still resolve while cleanup runs, and the block is the cleanup's to release.
    auto* block = resource_block(tcr, id);
    cleaned.push_back(id);
    tcr->pool->release(tcr->pool, block, 0, 4);
  }
};

using resource_test = host_test;

TEST_F(resource_test, resources_are_found_by_id_and_cleaned_at_task_end_newest_first) {
  resource_probe::cleaned.clear();
  std::uint32_t first = 0, second = 0;
  platform::run_task("WORK", [&] {
    // Fetched inside the body, where the current task is WORK, so the resources belong to the task
    // that is about to end.
    task_control_record* tcr = v_global_gcb_anchor->current_task()->control;
    const host_descriptor* d = host::vir2g(as_routine(&resource_probe::cleanup), v_global_pidb_anchor);
    void* a = tcr->pool->allocate(tcr->pool, 16, 2);
    void* b = tcr->pool->allocate(tcr->pool, 16, 2);
    ASSERT_EQ(host::wtrscrt(tcr, &first, a, d), ST_OK);
    ASSERT_EQ(host::wtrscrt(tcr, &second, b, d), ST_OK);
    EXPECT_NE(first, second);
    EXPECT_EQ(resource_block(tcr, first), a);
    EXPECT_EQ(resource_block(tcr, second), b);
  });
  // Nothing deletes the resources explicitly, so both entries come from the end of the task, the
  // later registration first.
  EXPECT_EQ(resource_probe::cleaned, (std::vector<std::uint32_t>{second, first}));
}

TEST_F(resource_test, deleting_a_resource_runs_its_cleanup_once) {
  resource_probe::cleaned.clear();
  task_control_record* tcr = v_global_gcb_anchor->current_task()->control;
  const host_descriptor* d = host::vir2g(as_routine(&resource_probe::cleanup), v_global_pidb_anchor);
  std::uint32_t id = 0;
  ASSERT_EQ(host::wtrscrt(tcr, &id, tcr->pool->allocate(tcr->pool, 8, 0), d), ST_OK);
  EXPECT_EQ(host::wtrsdel(tcr, id), ST_OK);
  // The id is gone after the first delete, so the second finds nothing and does not run cleanup
  // again.
  EXPECT_EQ(host::wtrsdel(tcr, id), ST_NOT_FOUND);
  EXPECT_EQ(resource_block(tcr, id), nullptr);
  EXPECT_EQ(resource_probe::cleaned.size(), 1u);
}

using message_test = host_test;

TEST_F(message_test, substitution_values_go_with_the_reported_status) {
  // Each value is followed by its length, 9 and 6. The values wait until the next reported status
  // takes them, so this call comes before xprrlog.
  host::wrmksub(2, "statement", 9, "KIVQIS", 6);
  host::xprrlog(0, ST_NOT_IN_MODULE);
  auto& m = host().area<platform::message_state>();
  ASSERT_EQ(m.raised.size(), 1u);
  EXPECT_EQ(m.raised[0].status, ST_NOT_IN_MODULE);
  EXPECT_EQ(m.raised[0].values, (std::vector<std::string>{"statement", "KIVQIS"}));
  EXPECT_EQ(host().area<platform::log_state>().lines[0].back(), "ERROR: Class statement is not in module KIVQIS.");
}

TEST_F(message_test, catalogue_messages_substitute_their_values) {
  host().area<platform::message_state>().catalogue[{63, 12}] = "Member %1 not found.";
  host::xpmlog(63, 12, 4, "DATA");
  auto& m = host().area<platform::message_state>();
  ASSERT_EQ(m.raised.size(), 1u);
  EXPECT_EQ(m.raised[0].set, 63);
  EXPECT_EQ(m.raised[0].text, "Member DATA not found.");
}

using table_test = host_test;

TEST_F(table_test, stubs_reach_registered_tables_and_absent_slots_fail_cleanly) {
  // Static so that the table outlives its registration. Only slot 5 is filled, so an answer of 42
  // for 41 shows that own_entry(2) leads there.
  static routine own[6] = {};
  own[5] = as_routine(+[](std::int32_t x) -> status_t { return static_cast<status_t>(x + 1); });
  ASSERT_EQ(host::hiexprt(0x20123, own, nullptr), ST_OK);
  EXPECT_EQ(host::hiexprt(0x20123, own, nullptr), ST_TABLE_IN_USE);
  using entry5 = status_t(std::int32_t);
  // Looks the routine up on every call instead of keeping the pointer, so the same lambda sees the
  // table disappear after wideprt.
  auto call5 = [](std::int32_t x) {
    auto f = reinterpret_cast<entry5*>(host::slot_routine(0x123, tables::own_entry(2)));
    return f == nullptr ? ST_NO_ROUTINE : f(x);
  };
  EXPECT_EQ(call5(41), 42u);
  // Set by hand so that the clearing shows; the lookup below is made only for that effect and its
  // result is dropped.
  v_global_gcb_anchor->table_called[0x123] = 1;
  host::slot_routine(0x123, 5);
  EXPECT_EQ(v_global_gcb_anchor->table_called[0x123], 0);  // the stub clears the table's byte
  EXPECT_EQ(host::wideprt(0x20123), ST_OK);
  EXPECT_EQ(call5(41), ST_NO_ROUTINE);
  EXPECT_EQ(host::wideprt(0x20123), ST_NO_SUCH_TABLE);
}

}  // namespace
