/*
 * Checks the insert routine of a height-balanced binary tree whose nodes sit inside the caller's
 * records. A test links records into a tree through ztrebdf and then walks the links itself to
 * check key order, heights and balances. Snapshots taken before and after a call show that a
 * duplicate or a refused insert changes nothing. Refusals are also looked up in the host's debug
 * texts, which is why the tree tests run on the host fixture.
 */
#include "runtime/support/balanced_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platform/services/debug_trace.h"
#include "tests/support/host_fixture.h"

namespace {

// The link must stay the first member: rec casts a node pointer straight to a record, and the key
// offsets are counted from the node's address.
struct record {
  kiv::tree_node link;
  std::int32_t key;
  double value;
  unsigned char bytes[3];
};
constexpr std::int32_t key_at = offsetof(record, key);
constexpr std::int32_t value_at = offsetof(record, value);
constexpr std::int32_t bytes_at = offsetof(record, bytes);

// Three-way comparison of the int at offset in both records; the length argument is ignored.
// Comparing instead of subtracting avoids overflow for keys far apart.
std::int32_t by_key(const void* a, const void* b, std::int32_t, std::int32_t offset) {
  std::int32_t x, y;
  std::memcpy(&x, static_cast<const char*>(a) + offset, sizeof x);
  std::memcpy(&y, static_cast<const char*>(b) + offset, sizeof y);
  return x < y ? -1 : x > y ? 1 : 0;
}

const record* rec(const kiv::tree_node* n) { return reinterpret_cast<const record*>(n); }

// Height of the subtree, checking at every node that the balance is the
// height difference and in -1..1.
int checked_height(const kiv::tree_node* n, bool& ok) {
  // An empty subtree has height 0, so a leaf has height 1 and must have balance 0.
  if (n == nullptr) return 0;
  int l = checked_height(n->left, ok), r = checked_height(n->right, ok);
  // Balance is right minus left. ok is only ever cleared, so the caller must start it as true.
  if (n->balance != r - l || n->balance < -1 || n->balance > 1) ok = false;
  return 1 + std::max(l, r);
}

// Left, node, right: the keys come out ascending exactly when the tree is ordered.
void in_order(const kiv::tree_node* n, std::vector<std::int32_t>& keys) {
  if (n == nullptr) return;
  in_order(n->left, keys);
  keys.push_back(rec(n)->key);
  in_order(n->right, keys);
}

// Every node's links and balance, in preorder.
using shape = std::vector<std::tuple<const void*, const void*, const void*, int>>;
void snapshot(const kiv::tree_node* n, shape& s) {
  // The cap ends the walk if the links form a cycle.
  if (n == nullptr || s.size() > 10000) return;
  s.emplace_back(n, n->left, n->right, n->balance);
  snapshot(n->left, s);
  snapshot(n->right, s);
}
shape snapshot(const kiv::tree_node* root) {
  shape s;
  snapshot(root, s);
  return s;
}

class balanced_tree : public host_test {
 protected:
  // Sized once and never grown, because the tree holds pointers into it. Keys double as indexes,
  // so they must be 0 to 63; at() throws for others.
  std::vector<record> nodes = std::vector<record>(64);
  kiv::tree_node* root = nullptr;

  record& node(std::int32_t key) {
    record& r = nodes.at(static_cast<std::size_t>(key));
    r.key = key;
    return r;
  }
  kiv::tree_node* insert(std::int32_t key) {
    return kiv::ztrebdf(&root, &node(key).link, 4, key_at, &by_key);
  }
};

TEST_F(balanced_tree, three_keys_in_any_order_give_the_same_balanced_tree) {
  // Between them these orders need a single rotation each way (1 2 3 and 3 2 1), a double rotation
  // each way (1 3 2 and 3 1 2) and none at all (2 1 3).
  const std::vector<std::vector<std::int32_t>> orders = {
      {1, 2, 3}, {3, 1, 2}, {3, 2, 1}, {1, 3, 2}, {2, 1, 3}};
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    // Only the root is reset. The nodes keep their links from the previous order, so the insert
    // cannot count on new nodes arriving cleared.
    root = nullptr;
    for (auto k : order) EXPECT_EQ(insert(k), &node(k).link);
    ASSERT_EQ(root, &node(2).link);
    EXPECT_EQ(root->left, &node(1).link);
    EXPECT_EQ(root->right, &node(3).link);
    for (std::int32_t k : {1, 2, 3}) EXPECT_EQ(node(k).link.balance, 0);
    EXPECT_EQ(node(1).link.left, nullptr);
    EXPECT_EQ(node(3).link.right, nullptr);
  }
}

TEST_F(balanced_tree, an_equal_key_answers_the_node_already_there) {
  for (std::int32_t k : {5, 3, 8, 1}) insert(k);
  const shape before = snapshot(root);
  record twin{};
  twin.key = 3;
  // Links to itself and a balance of 7 are values an insert would overwrite, so a stray write to
  // the rejected node is noticed.
  twin.link.left = twin.link.right = reinterpret_cast<kiv::tree_node*>(&twin);
  twin.link.balance = 7;
  EXPECT_EQ(kiv::ztrebdf(&root, &twin.link, 4, key_at, &by_key), &node(3).link);
  EXPECT_EQ(snapshot(root), before);
  EXPECT_EQ(twin.link.left, &twin.link) << "the new node is left as it was";
  EXPECT_EQ(twin.link.balance, 7);
}

TEST_F(balanced_tree, stays_balanced_and_ordered_under_many_inserts) {
  std::vector<std::int32_t> keys(1000);
  std::iota(keys.begin(), keys.end(), 0);
  // A fixed seed keeps the shuffled order the same on each run.
  std::mt19937 rng(12345);
  std::vector<record> many(keys.size());
  for (const char* order : {"ascending", "descending", "shuffled"}) {
    SCOPED_TRACE(order);
    if (std::string(order) == "descending") std::reverse(keys.begin(), keys.end());
    if (std::string(order) == "shuffled") std::shuffle(keys.begin(), keys.end(), rng);
    root = nullptr;
    for (auto k : keys) {
      many[static_cast<std::size_t>(k)].key = k;
      ASSERT_EQ(kiv::ztrebdf(&root, &many[static_cast<std::size_t>(k)].link, 4, key_at, &by_key),
                &many[static_cast<std::size_t>(k)].link);
    }
    bool ok = true;
    int height = checked_height(root, ok);
    EXPECT_TRUE(ok);
    EXPECT_LE(height, 15);  // 1.44 log2(1000) and change
    std::vector<std::int32_t> seen;
    in_order(root, seen);
    // The keys are in insertion order here, so a sorted copy serves as the expected walk.
    std::vector<std::int32_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(seen, sorted);
  }
}

TEST_F(balanced_tree, built_in_comparisons_order_doubles_and_bytes) {
  // Doubles, NaN ordering after every number.
  const double values[] = {2.5, -1.0, std::numeric_limits<double>::quiet_NaN(), 0.0, 1e300, -1e300};
  // Full size from the start, so the nodes linked into the tree do not move.
  std::vector<record> recs(std::size(values));
  for (std::size_t i = 0; i < recs.size(); ++i) {
    recs[i].key = static_cast<std::int32_t>(i);
    recs[i].value = values[i];
    // Without a comparator the length picks the built-in comparison: -1 compares doubles, a
    // positive length compares that many bytes.
    EXPECT_EQ(kiv::ztrebdf(&root, &recs[i].link, -1, value_at, nullptr), &recs[i].link);
  }
  record nan_twin{};
  nan_twin.value = std::numeric_limits<double>::quiet_NaN();
  // NaN is not equal to itself in C++, but the tree treats two NaNs as the same key and answers
  // the node already there.
  EXPECT_EQ(kiv::ztrebdf(&root, &nan_twin.link, -1, value_at, nullptr), &recs[2].link);
  std::vector<std::int32_t> seen;
  in_order(root, seen);
  // By index this reads -1e300, -1.0, 0.0, 2.5, 1e300, NaN.
  EXPECT_EQ(seen, (std::vector<std::int32_t>{5, 1, 3, 0, 4, 2}));

  // Three bytes compared as unsigned values.
  root = nullptr;
  // With signed bytes the two keys starting with 0x80 would sort first instead of last.
  const unsigned char keys[][3] = {{0x80, 0, 0}, {0x01, 0xff, 0}, {0x80, 0, 1}, {0x7f, 0, 0}};
  std::vector<record> brecs(std::size(keys));
  for (std::size_t i = 0; i < brecs.size(); ++i) {
    brecs[i].key = static_cast<std::int32_t>(i);
    std::memcpy(brecs[i].bytes, keys[i], 3);
    kiv::ztrebdf(&root, &brecs[i].link, 3, bytes_at, nullptr);
  }
  seen.clear();
  in_order(root, seen);
  EXPECT_EQ(seen, (std::vector<std::int32_t>{1, 3, 0, 2}));
}

TEST(tree_compare, compares_bytes_at_the_offset_as_unsigned) {
  const unsigned char a[] = {9, 1, 0x80}, b[] = {0, 1, 0x7f};
  // The arguments are length 2, then offset 1. The bytes at 1 are equal, so 0x80 against 0x7f
  // decides; signed bytes would give the opposite sign.
  EXPECT_EQ(kiv::ztrecc(a, b, 2, 1), 1);
  EXPECT_EQ(kiv::ztrecc(b, a, 2, 1), -1);
  EXPECT_EQ(kiv::ztrecc(a, b, 1, 1), 0);
  // Length 0 compares nothing and answers equal, although the first bytes differ.
  EXPECT_EQ(kiv::ztrecc(a, b, 0, 0), 0);
}

// A comparator that answers truly for its first `honest` calls and then
// either 0 or the opposite answer.
int honest_calls = 0;
bool flip_instead_of_zero = false;
std::int32_t unreliable(const void* a, const void* b, std::int32_t n, std::int32_t offset) {
  std::int32_t c = by_key(a, b, n, offset);
  // Counts down on each call: a start value of 3 gives three true answers and the fourth call is
  // the first false one. The counter is global, so it is set again before each insert under test.
  if (honest_calls-- > 0) return c;
  return flip_instead_of_zero ? -c : 0;
}

TEST_F(balanced_tree, an_inconsistent_comparator_leaves_the_tree_as_it_was) {
  for (bool flip : {false, true}) {
    for (std::int32_t late : {4, 0}) {
      SCOPED_TRACE(std::string(flip ? "flipped" : "zero") + " answer, inserting " + std::to_string(late));
      root = nullptr;
      // Root 2 (balance +1), children 1 and 3, 3 has child 5: inserting 4
      // walks 2, 3, 5 and ends in a double rotation at 3; inserting 0 walks
      // 2, 1.
      for (std::int32_t k : {2, 1, 3, 5}) insert(k);
      const shape before = snapshot(root);
      // The texts accumulate over the four rounds, so the check is for one more than before.
      const std::size_t texts = platform::debug_texts(host()).size();
      // The walk to 4 compares with 2, 3 and 5, the walk to 0 with 2 and 1, hence three and two
      // honest answers.
      honest_calls = late == 4 ? 3 : 2;  // the walk down is honest, the second look is not
      flip_instead_of_zero = flip;
      record& fresh = node(late);
      fresh.link.left = fresh.link.right = nullptr;
      EXPECT_EQ(kiv::ztrebdf(&root, &fresh.link, 4, key_at, &unreliable), nullptr);
      EXPECT_EQ(snapshot(root), before);
      auto reported = platform::debug_texts(host());
      ASSERT_EQ(reported.size(), texts + 1);
      EXPECT_EQ(reported.back(), "ztrebld: invalid compare");
    }
  }
}

TEST_F(balanced_tree, a_damaged_tree_is_refused_not_walked_forever) {
  insert(2);
  insert(1);
  // Key 0 is smaller than 1, so a walk without a limit would go left from node 1 to itself for
  // good.
  node(1).link.left = &node(1).link;  // a cycle: node 1 is its own left child
  EXPECT_EQ(insert(0), nullptr);
  EXPECT_EQ(platform::debug_texts(host()).back(), "ztrebld: invalid compare");
  node(1).link.left = nullptr;

  // A balance that claims a subtree where there is none.
  node(1).link.balance = -1;
  const shape before = snapshot(root);
  EXPECT_EQ(insert(0), nullptr);
  EXPECT_EQ(snapshot(root), before);
  // A balance outside -1 to 1 is refused as well.
  node(1).link.balance = 9;
  EXPECT_EQ(insert(0), nullptr);

  // Without a root slot or a new node there is nothing to link, and the answer is null.
  EXPECT_EQ(kiv::ztrebdf(nullptr, &node(7).link, 4, key_at, &by_key), nullptr);
  EXPECT_EQ(kiv::ztrebdf(&root, nullptr, 4, key_at, &by_key), nullptr);
}

}  // namespace
