// The open-addressed table shared by the stand-in's lock table and the block
// service's page table: insert, find, erase with backward shift across the
// end of the slots, and growth, checked against std::unordered_map.
#include "platform/open_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

// Key 0 marks an empty slot (as a null lock address does); the key is its
// own home, so keys one table size apart collide.
struct keyed_slots {
  using key_type = std::uint32_t;
  using mapped_type = int;
  static constexpr std::size_t first_slots = 8;
  static std::size_t hash(std::uint32_t k) { return k; }
  static bool vacant(std::uint32_t k, int) { return k == 0; }
};

// A null value marks an empty slot (as a page table's), so key 0 is a key
// like any other and erase hands the value back.
struct owned_slots {
  using key_type = std::uint32_t;
  using mapped_type = std::unique_ptr<int>;
  static constexpr std::size_t first_slots = 8;
  static std::size_t hash(std::uint32_t k) { return k; }
  static bool vacant(std::uint32_t, const std::unique_ptr<int>& v) { return v == nullptr; }
};

template <typename T>
std::vector<std::uint32_t> keys_in_slot_order(T& t) {
  std::vector<std::uint32_t> keys;
  for (auto& [k, v] : t) keys.push_back(k);
  return keys;
}

TEST(open_table, erase_shifts_a_run_that_wraps_past_the_last_slot) {
  platform::open_table<keyed_slots> t;
  // 7 and 15 have home slot 7 of 8: they take slots 7 and 0; 8 (home 0)
  // is pushed to slot 1, and 2 sits at its home, ending the run 7, 0, 1, 2.
  // Four entries fill the table to half: no growth.
  for (std::uint32_t k : {7u, 15u, 8u, 2u}) t.insert(k, static_cast<int>(k) * 10);
  EXPECT_EQ(t.capacity(), 8u);
  EXPECT_EQ(keys_in_slot_order(t), (std::vector<std::uint32_t>{15, 8, 2, 7}));

  ASSERT_TRUE(t.erase(7));
  // 15 moves back across the end into slot 7, 8 into slot 0; 2 stays at
  // its home.
  EXPECT_EQ(keys_in_slot_order(t), (std::vector<std::uint32_t>{8, 2, 15}));
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.find(7), nullptr);
  for (std::uint32_t k : {15u, 8u, 2u}) {
    ASSERT_NE(t.find(k), nullptr) << k;
    EXPECT_EQ(*t.find(k), static_cast<int>(k) * 10);
  }
  EXPECT_FALSE(t.erase(7));
  EXPECT_FALSE(t.erase(23));  // home 7, never held: the probe ends at slot 1
}

TEST(open_table, stays_at_most_half_full_and_keeps_its_entries_through_growth) {
  platform::open_table<owned_slots> t;
  EXPECT_EQ(t.capacity(), 0u);
  EXPECT_EQ(t.find(0), nullptr);
  for (std::uint32_t k = 0; k < 40; ++k) {
    t.insert(k * 8, std::make_unique<int>(static_cast<int>(k)));
    EXPECT_LE(2 * t.size(), t.capacity());
  }
  EXPECT_EQ(t.capacity(), 128u);
  for (std::uint32_t k = 0; k < 40; ++k) {
    ASSERT_NE(t.find(k * 8), nullptr);
    EXPECT_EQ(**t.find(k * 8), static_cast<int>(k));
  }
  std::unique_ptr<int> out;
  ASSERT_TRUE(t.erase(0, &out));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(*out, 0);
}

// Random inserts, finds and erases, compared after
// every step with std::unordered_map; phases that insert more than they
// erase grow the table, and the last phase empties most of it.
template <typename P, typename Make, typename Read>
void agrees_with_a_map(std::uint32_t first_key, Make make, Read read) {
  platform::open_table<P> t;
  std::unordered_map<std::uint32_t, int> model;
  std::mt19937 random(20261217);
  const int insert_percent[] = {70, 50, 65, 20};
  int value = 0;
  for (int phase = 0; phase < 4; ++phase) {
    // A pool of keys scattered over 24 bits: their homes fall anywhere,
    // runs form and wrap past the last slot as in a loaded table.
    std::uniform_int_distribution<std::uint32_t> index(0, (12u << 2 * phase) - 1);
    for (int step = 0; step < 5000; ++step) {
      std::uint32_t k = first_key + (index(random) * 2654435761u & 0xffffffu);
      int what = static_cast<int>(random() % 100);
      if (what < insert_percent[phase]) {
        if (model.count(k) == 0) {
          model[k] = ++value;
          t.insert(k, make(value));
        }
      } else if (what < insert_percent[phase] + 10) {
        auto* found = t.find(k);
        auto it = model.find(k);
        ASSERT_EQ(found != nullptr, it != model.end()) << k;
        if (found != nullptr) {
          EXPECT_EQ(read(*found), it->second);
        }
      } else {
        typename P::mapped_type out{};
        auto it = model.find(k);
        bool held = it != model.end();
        ASSERT_EQ(t.erase(k, &out), held) << k;
        if (held) {
          EXPECT_EQ(read(out), it->second);
          model.erase(it);
        }
      }
      ASSERT_EQ(t.size(), model.size());
      ASSERT_LE(2 * t.size(), t.capacity());
    }
    // Every entry is reachable from its home and visited once.
    std::unordered_map<std::uint32_t, int> seen;
    for (auto& [k, v] : t) EXPECT_TRUE(seen.emplace(k, read(v)).second) << k;
    EXPECT_EQ(seen, model);
    for (auto& [k, v] : model) {
      auto* found = t.find(k);
      ASSERT_NE(found, nullptr) << k;
      EXPECT_EQ(read(*found), v);
    }
  }
}

TEST(open_table, agrees_with_a_map_on_random_operations) {
  agrees_with_a_map<keyed_slots>(1, [](int v) { return v; }, [](int v) { return v; });
  agrees_with_a_map<owned_slots>(0, [](int v) { return std::make_unique<int>(v); },
                                 [](const std::unique_ptr<int>& v) { return *v; });
}

}  // namespace
