/*
 * Checks kiv::zlkupc2, a search in a sorted table of fixed-stride entries. A hit answers the
 * entry's index, and a miss answers minus the insertion point minus one, so the sign alone tells
 * them apart. The tests cover blank-padded entries, NUL-terminated entries, a comparison against
 * std::lower_bound, and tables that cannot be searched.
 */
#include "runtime/support/sorted_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(sorted_table, finds_the_entry_or_the_insertion_point) {
  const char table[] = "B  D  F  ";  // three blank-padded entries of 3 bytes
  const struct {
    const char* key;
    std::int32_t found;
  } cases[] = {{"A", -1}, {"B", 0},  {"C", -2},  {"D", 1}, {"E", -3},
               {"F", 2},  {"G", -4}, {"D  ", 1}, {"", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Blanks at the end do not count, so "D" and "D  " both find entry 1. "C" would go in at index
    // 1 and answers -1 - 1 = -2.
    EXPECT_EQ(kiv::zlkupc2(c.key, static_cast<std::int32_t>(std::strlen(c.key)), table, 3, 3, 3), c.found);
  }
}

TEST(sorted_table, nul_terminated_keys_stay_inside_their_entries) {
  // Stride 5; the last entry fills its stride with no NUL, and the buffer
  // ends right after it.
  std::vector<char> table = {'a', 'p', 'e', 0, 'x', 'c', 'a', 't', 0, 0, 'd', 'o', 'g', 'g', 'o'};
  EXPECT_EQ(kiv::zlkupc2("ape", 3, table.data(), 3, -1, 5), 0);
  EXPECT_EQ(kiv::zlkupc2("cat", 3, table.data(), 3, -1, 5), 1);
  EXPECT_EQ(kiv::zlkupc2("doggo", 5, table.data(), 3, -1, 5), 2);
  // An entry length of -1 means the entry ends at a NUL or at its stride. "dog" sorts before
  // "doggo" at index 2, hence -3.
  EXPECT_EQ(kiv::zlkupc2("dog", 3, table.data(), 3, -1, 5), -3);
  EXPECT_EQ(kiv::zlkupc2("zebra", 5, table.data(), 3, -1, 5), -4);
}

TEST(sorted_table, agrees_with_lower_bound_on_every_key) {
  // Even numbers 0..198 as 4-digit keys; look up every number 0..200.
  std::string table;
  std::vector<std::string> keys;
  for (int i = 0; i < 200; i += 2) {
    char k[5];
    // Zero padding makes text order equal number order, which the sorted table needs.
    std::snprintf(k, sizeof k, "%04d", i);
    keys.emplace_back(k);
    table += k;
  }
  for (int i = 0; i <= 200; ++i) {
    char k[5];
    std::snprintf(k, sizeof k, "%04d", i);
    auto at = std::lower_bound(keys.begin(), keys.end(), std::string(k)) - keys.begin();
    bool found = at < static_cast<long>(keys.size()) && keys[at] == k;
    // For 0003 the lower bound is index 2, so -3 is wanted; for 0200 it is 100, so -101.
    std::int32_t want = found ? static_cast<std::int32_t>(at) : -static_cast<std::int32_t>(at) - 1;
    EXPECT_EQ(kiv::zlkupc2(k, 4, table.data(), static_cast<std::int32_t>(keys.size()), 4, 4), want) << k;
  }
}

TEST(sorted_table, empty_or_bad_tables_answer_minus_one) {
  const char table[] = "B  ";
  EXPECT_EQ(kiv::zlkupc2("B", 1, table, 0, 3, 3), -1);
  EXPECT_EQ(kiv::zlkupc2("B", 1, table, -5, 3, 3), -1);
  EXPECT_EQ(kiv::zlkupc2("B", 1, nullptr, 3, 3, 3), -1);
  EXPECT_EQ(kiv::zlkupc2("B", 1, table, 3, 3, -3), -1);
  // Here -1 is the ordinary miss at insertion point 0, the same value that an unusable table
  // gives.
  EXPECT_EQ(kiv::zlkupc2(nullptr, 4, table, 1, 3, 3), -1) << "a null key is empty: before B";
}

}  // namespace
