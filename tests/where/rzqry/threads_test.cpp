// Many threads on the lock-free stack and on one instance's work areas: an
// item or area is never held by two threads at once.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/where/rzqry/rzqry_fixture.h"

namespace {

// Few items and many threads make the ABA interleaving (pop reads the head
// and its link, others pop it and its successor and push it back, the first
// swap then succeeds with a stale link) frequent; a pop that is not safe
// against it hands one item to two threads.
TEST(rzqry_threads, marked_stack_never_hands_one_item_to_two_threads) {
  struct item {
    std::uintptr_t link;
    std::atomic<int> holders{0};
  };
  constexpr int ITEMS = 2, THREADS = 16, ROUNDS = 100000;
  std::vector<item> items(ITEMS);
  rz_stack_head head = 0;
  for (auto& i : items) rzAStackPush(&head, &i, 0);
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&] {
      for (int r = 0; r < ROUNDS; ++r) {
        auto* i = static_cast<item*>(rzAStackPop(&head, 0));
        if (i == nullptr) continue;
        if (i->holders.fetch_add(1) != 0) violations.fetch_add(1);
        // Holding the item now and then for a while lets other threads run
        // whole pop-pop-push sequences inside a pop's window.
        if (r % 64 == 0) std::this_thread::yield();
        i->holders.fetch_sub(1);
        rzAStackPush(&head, i, 0);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  // Every item is back exactly once (a broken list may hold a cycle, so
  // the count is bounded).
  int count = 0;
  while (count <= ITEMS && rzAStackPop(&head, 0) != nullptr) ++count;
  EXPECT_EQ(count, ITEMS);
}

// While a pop holds the head's mark, neither a push nor another pop can
// change the head: the holder unlinks its item from a link no one else can
// touch, which is what makes the pop safe against the ABA case.
TEST(rzqry_threads, push_waits_while_a_pop_holds_the_head) {
  struct item {
    std::uintptr_t link;
  } a{0}, b{0};
  rz_stack_head head = 0;
  rzAStackPush(&head, &a, 0);
  std::atomic_ref<rz_stack_head> shared(head);
  // A pop in progress: the head claimed with its mark.
  shared.store(reinterpret_cast<std::uintptr_t>(&a) | 1);
  std::atomic<bool> pushed{false}, popped{false};
  std::thread pusher([&] {
    rzAStackPush(&head, &b, 0);
    pushed = true;
  });
  std::thread popper([&] {
    while (rzAStackPop(&head, 0) == nullptr) std::this_thread::yield();
    popped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pushed.load());
  EXPECT_FALSE(popped.load());
  EXPECT_EQ(shared.load(), reinterpret_cast<std::uintptr_t>(&a) | 1);
  // The pop ends: its plain store of a's link clears the mark.
  shared.store(a.link);
  pusher.join();
  popper.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_TRUE(popped.load());
  // b went onto the stack the pop left (empty), never on top of a.
  EXPECT_EQ(b.link, 0u);
  EXPECT_EQ(shared.load(), 0u);
}

using rzqry_work_threads = rzqry_test;

TEST_F(rzqry_work_threads, each_evaluation_owns_its_area) {
  RZQRYInstance* in = create();
  ASSERT_NE(in, nullptr);
  rzq::size_work_areas(in, 5000);
  ASSERT_EQ(in->work_size, 8192);
  constexpr int THREADS = 8, ROUNDS = 20000;
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < ROUNDS; ++r) {
        EvalWorkArea* a = rzq::EvalWorkAlloc(in);
        if (a == nullptr) {
          violations.fetch_add(1);
          continue;
        }
        // The owner writes its mark over the area and finds it unchanged.
        auto* words = reinterpret_cast<std::int32_t*>(a);
        for (int k = 2; k < 2048; k += 97) words[k] = t;
        for (int k = 2; k < 2048; k += 97)
          if (words[k] != t) violations.fetch_add(1);
        rzq::EvalWorkFree(in, a);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  // No more areas than evaluations ran at once, all back on the list.
  std::size_t listed = 0;
  for (auto* a = reinterpret_cast<EvalWorkArea*>(in->work_list); a != nullptr;
       a = reinterpret_cast<EvalWorkArea*>(a->link))
    ++listed;
  EXPECT_GE(listed, 1u);
  EXPECT_LE(listed, static_cast<std::size_t>(THREADS));
  RZQRYDestroy(in);
}

}  // namespace
