// The host's vector kernels, ordered tree and callback sort, and the memory
// notes of the supervisor, as the numerical library reaches them: through the
// host stubs.
#include "host/vector_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/callback_sort.h"
#include "host/kernel_tables.h"
#include "host/ordered_tree.h"
#include "host/packed_kernels.h"
#include "host/sort_records.h"
#include "host/status.h"
#include "host/supervisor_memory.h"
#include "host/types.h"
#include "platform/messages.h"
#include "platform/pools.h"
#include "tests/support/host_fixture.h"

namespace {

class vector_kernels : public host_test {};

TEST_F(vector_kernels, reductions_match_plain_loops) {
  // The alternating signs tell a signed sum, -3, from a largest magnitude, 6.
  const double x[] = {1, -2, 3, -4, 5, -6};
  const double y[] = {0.5, 0.25, -1, 2, 4, 8};
  EXPECT_DOUBLE_EQ(::host::zinner(x, y, 6), 0.5 - 0.5 - 3 - 8 + 20 - 48);
  EXPECT_DOUBLE_EQ(::host::zinner(x, y, 0), 0.0);
  // x[0], x[2], x[4] against y[0..3).
  EXPECT_DOUBLE_EQ(::host::zvdotj1(x, 2, y, 3), 1 * 0.5 + 3 * 0.25 + 5 * -1);
  EXPECT_DOUBLE_EQ(::host::zvsum(x, 6), -3.0);
  EXPECT_DOUBLE_EQ(::host::zvamxj(x, 1, 6), 6.0);
  // The stride comes before the count here: 3 and 2 select 1 and -4, whose larger magnitude is 4.
  EXPECT_DOUBLE_EQ(::host::zvamxj(x, 3, 2), 4.0);  // x[0], x[3]
  // This kernel takes the count first, then the stride, then the vector: x[0] and x[3] give 1 + 16
  // = 17 under the root.
  EXPECT_DOUBLE_EQ(::host::zvenorm(2, 3, x), std::sqrt(17.0));
  // No overflow of the squares.
  const double big[] = {3e200, 4e200};
  // Squaring 3e200 directly would pass the largest double, so the kernel has to scale the values
  // to reach 5e200.
  EXPECT_DOUBLE_EQ(::host::zvenorm(2, 1, big), 5e200);
  EXPECT_DOUBLE_EQ(::host::zvenorm(0, 1, big), 0.0);
}

TEST_F(vector_kernels, updates_work_strided_and_in_place) {
  std::vector<double> x = {1, 2, 3, 4};
  const std::vector<double> y = {10, 20, 30, 40};
  ::host::zvscl11(x.data(), x.data(), 4, 2.0);  // in place
  EXPECT_EQ(x, (std::vector<double>{2, 4, 6, 8}));
  // The target receives x plus the factor times y, starting with 2 + 0.5 * 10 = 7.
  std::vector<double> d(4);
  ::host::zvaxpy(d.data(), x.data(), y.data(), 4, 0.5);
  EXPECT_EQ(d, (std::vector<double>{7, 14, 21, 28}));
  ::host::zvaxpy(x.data(), x.data(), y.data(), 4, -1.0);  // d = x
  EXPECT_EQ(x, (std::vector<double>{-8, -16, -24, -32}));
  // Here the first vector is both input and target: 1 + 0.1 * 40 = 5 for the last element.
  std::vector<double> s = {1, 1, 1, 1};
  ::host::zvxay11(s.data(), y.data(), 4, 0.1);
  EXPECT_DOUBLE_EQ(s[3], 5.0);
  // With a target stride of 2, the zeros between the updated elements must survive.
  std::vector<double> strided = {0, 0, 0, 0, 0, 0};
  ::host::zvxayj1(strided.data(), 2, y.data(), 3, 1.0);
  EXPECT_EQ(strided, (std::vector<double>{10, 0, 20, 0, 30, 0}));
  // The source is strided instead: 1 + 2 * 10 = 21 and 1 + 2 * 30 = 61 go to neighbouring
  // elements, and the third stays untouched.
  std::vector<double> gathered = {1, 1, 1};
  ::host::zvxay1j(gathered.data(), y.data(), 2, 2, 2.0);  // y[0], y[2]
  EXPECT_EQ(gathered, (std::vector<double>{21, 61, 1}));
  // The factor applies to the third argument, so this computes y - d, beginning with 10 - 7 = 3.
  std::vector<double> z(4);
  ::host::zvz111(z.data(), y.data(), d.data(), 4, -1.0);
  EXPECT_EQ(z, (std::vector<double>{3, 6, 9, 12}));
}

TEST_F(vector_kernels, packed_row_product_uses_both_halves_of_the_triangle) {
  // Symmetric 3 x 3 {{1, 2, 4}, {2, 3, 5}, {4, 5, 6}} packed by rows.
  const double a[] = {1, 2, 3, 4, 5, 6};
  // Powers of ten keep the three products in separate digits, so a wrongly picked element shows in
  // the sum.
  const double v[] = {1, 10, 100};
  // Row 0 has one stored element; the other two come from column 0 of the later rows, a[1] and
  // a[3], giving 1 * 1 + 2 * 10 + 4 * 100.
  EXPECT_DOUBLE_EQ(::host::zvdots1(a, 0, v, 3), 1 + 20 + 400);
  EXPECT_DOUBLE_EQ(::host::zvdots1(a, 1, v, 3), 2 + 30 + 500);
  EXPECT_DOUBLE_EQ(::host::zvdots1(a, 2, v, 3), 4 + 50 + 600);
  // Only the leading block of order 2.
  EXPECT_DOUBLE_EQ(::host::zvdots1(a, 0, v, 2), 1 + 20);
}

struct value_node {
  ::host::ordered_tree_links links;
  // The tree finds the key through the byte offset passed to ztrebld, which must lie beyond the
  // links.
  double key;
  // Used by the test alone, to count how often a key was offered.
  int count;
};

TEST_F(vector_kernels, tree_keeps_one_node_per_key_and_lists_ascending) {
  const double keys[] = {5, 3, 8, 3, 1, 9, 8, 2, 7, 5, -4, 6, 0};
  // Sized once, because the tree stores the addresses of these nodes and a reallocation would
  // break its links.
  std::vector<value_node> nodes(std::size(keys));
  void* root = nullptr;
  int distinct = 0;
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    nodes[i] = value_node{{}, keys[i], 1};
    // The answer is the node that holds the key: the one offered if the key is new, otherwise the
    // one already in the tree, in which case the offered node is not linked.
    auto* holder = static_cast<value_node*>(::host::ztrebld(
        &root, &nodes[i], ::host::TREE_KEY_DOUBLE, static_cast<std::int32_t>(offsetof(value_node, key))));
    ASSERT_NE(holder, nullptr);
    if (holder == &nodes[i]) {
      ++distinct;
    } else {
      EXPECT_EQ(holder->key, keys[i]);
      ++holder->count;
    }
  }
  // Thirteen keys go in, and 3, 8 and 5 occur twice, which leaves ten.
  EXPECT_EQ(distinct, 10);
  ::host::ztrelst(&root);
  std::vector<double> listed;
  std::vector<int> counts;
  // After ztrelst, root is the first node of a list in ascending order and links.link leads to the
  // next, ending in null.
  for (auto* n = static_cast<value_node*>(root); n != nullptr; n = static_cast<value_node*>(n->links.link)) {
    listed.push_back(n->key);
    counts.push_back(n->count);
  }
  EXPECT_EQ(listed, (std::vector<double>{-4, 0, 1, 2, 3, 5, 6, 7, 8, 9}));
  EXPECT_EQ(counts, (std::vector<int>{1, 1, 1, 1, 2, 2, 1, 1, 2, 1}));
}

TEST_F(vector_kernels, tree_stays_shallow_on_sorted_input_and_refuses_bad_keys) {
  std::vector<value_node> nodes(10000);
  void* root = nullptr;
  // Ascending keys are the worst case for a tree that does not rebalance: it would become a chain
  // 10000 nodes long.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].key = static_cast<double>(i);
    ASSERT_EQ(::host::ztrebld(&root, &nodes[i], ::host::TREE_KEY_DOUBLE, offsetof(value_node, key)),
              &nodes[i]);
  }
  // Balanced: an AVL tree of 10000 nodes is at most 19 levels high.
  EXPECT_LE(static_cast<value_node*>(root)->links.height, 19);
  // A missing value is ordered after every number rather than breaking the tree.
  value_node missing{{}, 0, 1};
  // The bits are copied in as they stand, giving a NaN. Ordinary comparisons with it are all
  // false, so the tree needs a rule for it, and the rule here, last, differs from
  // missing::compare, which puts missing values first.
  const std::uint64_t bits = 0xFFFFFE0000000000ull;
  std::memcpy(&missing.key, &bits, sizeof bits);
  EXPECT_EQ(::host::ztrebld(&root, &missing, ::host::TREE_KEY_DOUBLE, offsetof(value_node, key)), &missing);
  ::host::ztrelst(&root);
  std::size_t count = 0;
  void* last = nullptr;
  for (void* n = root; n != nullptr; n = static_cast<value_node*>(n)->links.link) {
    ++count;
    last = n;
  }
  EXPECT_EQ(count, nodes.size() + 1);
  // Being at the end of the list confirms the place of the missing value after 9999.
  EXPECT_EQ(last, &missing);

  value_node other{{}, 1, 1};
  void* empty = nullptr;
  EXPECT_EQ(::host::ztrebld(&empty, &other, -1, offsetof(value_node, key)), nullptr);  // not a double key
  EXPECT_EQ(::host::ztrebld(&empty, &other, ::host::TREE_KEY_DOUBLE, 4), nullptr);     // key inside the links
  ::host::ztrelst(&empty);  // an empty tree stays empty
  // Null here also shows that neither of the two refused insertions linked its node.
  EXPECT_EQ(empty, nullptr);
}

// ---- Callback sort ----

// What a sort caller keeps: the records it delivers, what it was handed back.
struct sort_fixture_context {
  // Delivered one by one by test_get, in this order, with next marking the position.
  std::vector<std::vector<std::uint8_t>> records;
  std::size_t next = 0;
  std::vector<std::vector<std::uint8_t>> put;
  std::int16_t key_type = ::host::SORT_KEY_DOUBLE;
  std::int32_t key_length = 8;
  std::int32_t record_length = 16;
  // A nonzero value in either status makes the matching routine fail with it.
  status_t start_status = 0;
  status_t put_status = 0;
  int finished = 0;
  std::vector<std::string> calls;
  ::host::sort_key_entry key{};
};

sort_fixture_context* context_of(::host::sort_routine_area* area) {
  // run() stores the fixture in the area's context pointer, which is how the plain callback
  // functions reach their data without globals.
  return static_cast<sort_fixture_context*>(area->context);
}

status_t test_get(::host::sort_routine_area* area, void* record) {
  auto* c = context_of(area);
  // The end is reported by status before anything is copied, so the record buffer is left
  // untouched on that last call.
  if (c->next == c->records.size()) return ::host::SORT_END_OF_RECORDS;
  std::memcpy(record, c->records[c->next++].data(), static_cast<std::size_t>(c->record_length));
  ++area->records_read;
  return 0;
}

status_t test_put(::host::sort_routine_area* area, void* record) {
  auto* c = context_of(area);
  // The failure comes before the record is stored or counted.
  if (c->put_status != 0) return c->put_status;
  auto* bytes = static_cast<std::uint8_t*>(record);
  c->put.emplace_back(bytes, bytes + c->record_length);
  ++area->records_put;
  return 0;
}

status_t test_start(::host::sort_routine_area* area) {
  auto* c = context_of(area);
  c->calls.push_back("start");
  // Returning here leaves the area without keys and without get and put routines, so the sort
  // cannot go on.
  if (c->start_status != 0) return c->start_status;
  c->key = ::host::sort_key_entry{c->key_length, c->key_length, c->key_type, 1, {}};
  area->key_count = 1;
  // The area keeps a pointer, which is why the key entry lives in the context: a local variable
  // would be gone once this routine returns.
  area->keys = &c->key;
  area->key_length = area->key_area_length = c->key_length;
  area->sort_record_length = c->record_length;
  // The get and put routines become known to the sort here; run() supplies just start and finish.
  area->descriptors[::host::SORT_GET] = ::host::vir2g(as_routine(&test_get), nullptr);
  area->descriptors[::host::SORT_PUT] = ::host::vir2g(as_routine(&test_put), nullptr);
  return 0;
}

status_t test_finish(::host::sort_routine_area* area) {
  context_of(area)->calls.push_back("finish");
  ++context_of(area)->finished;
  return 0;
}

std::vector<std::uint8_t> big_endian(std::uint64_t v, int bytes) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(bytes));
  // Fills from the last byte backwards, taking the lowest byte each time: -10 as a 32-bit value
  // becomes ff ff ff f6.
  for (int i = bytes - 1; i >= 0; --i, v >>= 8)
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

// A double as a byte-comparable key: the sign bit set for positives, every
// bit complemented for negatives, most significant byte first.
std::vector<std::uint8_t> double_key(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // Makes unsigned byte order follow numeric order: 2.0 turns from 40 00 into c0 00, and -1.5 from
  // bf f8 into 40 07. Complementing negatives also reverses them among themselves, so -7 (3f e3)
  // comes before -1.5.
  bits = (bits >> 63) != 0 ? ~bits : bits | (1ull << 63);
  return big_endian(bits, 8);
}

// Turns an ascending comparison into a descending one. It also works for signed integers, where ~v
// equals -v - 1: 30 becomes -31 and -300 becomes 299.
void complement(std::vector<std::uint8_t>& key) {
  for (auto& b : key) b = static_cast<std::uint8_t>(~b);
}

// Key, then a payload byte that names the source record.
std::vector<std::uint8_t> record(std::vector<std::uint8_t> key, std::uint8_t tag, std::size_t length) {
  // The length must exceed the key's, or the tag would overwrite the key's last byte; the bytes
  // between are zero.
  key.resize(length, 0);
  key.back() = tag;
  return key;
}

// Runs one whole sort with a fresh control block. The results stay in the caller's context, which
// can be inspected after a failure too.
status_t run(sort_fixture_context& c) {
  ::host::sort_control_block block{};
  block.area.context = &c;
  block.start_descriptor = ::host::vir2g(as_routine(&test_start), nullptr);
  block.finish_descriptor = ::host::vir2g(as_routine(&test_finish), nullptr);
  return ::host::zsortap(&block);
}

std::vector<int> tags_of(const sort_fixture_context& c) {
  std::vector<int> out;
  for (auto& r : c.put) out.push_back(r.back());
  return out;
}

TEST_F(vector_kernels, sort_puts_records_in_key_order_per_key_type) {
  struct sort_case {
    const char* name;
    std::int16_t type;
    std::int32_t key_length;
    bool descending;
    std::vector<std::vector<std::uint8_t>> keys;
    std::vector<int> order;  // source positions, in the order put
  };
  // Unlike the double keys, these keep their sign bit as it is, so negative values have the larger
  // bytes and the sort must use the key type to order them properly.
  auto integer = [](std::int32_t v) { return big_endian(static_cast<std::uint32_t>(v), 4); };
  auto text = [](const char* s) {
    // Padded with blanks to the key length of 4; the text may not be longer than that.
    std::vector<std::uint8_t> k(4, ' ');
    std::memcpy(k.data(), s, std::strlen(s));
    return k;
  };
  // The order lists source positions: among the doubles, -7 at position 3 comes first, then -1.5
  // at 1, 0 at 4, 2 at 2 and 3 at 0. In the text case both "a" keys stay in source order, 1 before
  // 4, which demands a stable sort.
  const std::vector<sort_case> cases = {
      {"double ascending",
       ::host::SORT_KEY_DOUBLE,
       8,
       false,
       {double_key(3), double_key(-1.5), double_key(2), double_key(-7), double_key(0)},
       {3, 1, 4, 2, 0}},
      {"double descending",
       ::host::SORT_KEY_DOUBLE,
       8,
       true,
       {double_key(3), double_key(-1.5), double_key(2), double_key(-7), double_key(0)},
       {0, 2, 4, 1, 3}},
      {"signed integers",
       ::host::SORT_KEY_INTEGER,
       4,
       false,
       {integer(30), integer(-10), integer(20), integer(-300), integer(0)},
       {3, 1, 4, 2, 0}},
      {"integers descending",
       ::host::SORT_KEY_INTEGER,
       4,
       true,
       {integer(30), integer(-10), integer(20), integer(-300), integer(0)},
       {0, 2, 4, 1, 3}},
      {"texts, equal keys keep their order",
       ::host::SORT_KEY_TEXT,
       4,
       false,
       {text("b"), text("a"), text("c"), text("ab"), text("a")},
       {1, 4, 3, 0, 2}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    sort_fixture_context c;
    c.key_type = k.type;
    c.key_length = k.key_length;
    // Twice the key length leaves room for the tag behind the key.
    c.record_length = 2 * k.key_length;
    for (std::size_t i = 0; i < k.keys.size(); ++i) {
      auto key = k.keys[i];
      if (k.descending) complement(key);
      c.records.push_back(
          record(key, static_cast<std::uint8_t>(i), static_cast<std::size_t>(c.record_length)));
    }
    ASSERT_EQ(run(c), 0u);
    EXPECT_EQ(tags_of(c), k.order);
    // Start and finish each run exactly once, in that order.
    EXPECT_EQ(c.calls, (std::vector<std::string>{"start", "finish"}));
  }
}

TEST_F(vector_kernels, sort_without_records_and_failing_routines) {
  sort_fixture_context empty;
  // No records is a success: nothing is put, and finish still runs.
  EXPECT_EQ(run(empty), 0u);
  EXPECT_TRUE(empty.put.empty());
  EXPECT_EQ(empty.finished, 1);

  // A failing start or put is answered, and finish still gives back what
  // start took.
  sort_fixture_context refused;
  // Even when start itself fails, finish is expected to run once.
  refused.start_status = ST_NO_MEMORY;
  EXPECT_EQ(run(refused), ST_NO_MEMORY);
  EXPECT_EQ(refused.finished, 1);

  sort_fixture_context put_fails;
  put_fails.records.push_back(record(double_key(1), 0, 16));
  put_fails.put_status = ST_FAIL;
  EXPECT_EQ(run(put_fails), ST_FAIL);
  EXPECT_EQ(put_fails.finished, 1);

  // A key the host cannot sort by.
  sort_fixture_context bad_key;
  bad_key.key_length = 32;  // longer than the record
  EXPECT_EQ(run(bad_key), ST_BAD_ITEM);
  EXPECT_EQ(bad_key.finished, 1);
  sort_fixture_context bad_type;
  // Not a key type the sort accepts, so it is refused after start has described the keys.
  bad_type.key_type = 7;
  EXPECT_EQ(run(bad_type), ST_BAD_ITEM);

  ::host::sort_control_block no_start{};
  // Without a start routine the sort is refused, just as it is for a null block.
  EXPECT_EQ(::host::zsortap(&no_start), ST_BAD_ITEM);
  EXPECT_EQ(::host::zsortap(nullptr), ST_BAD_ITEM);
}

// ---- Memory notes ----

TEST_F(vector_kernels, memory_status_follows_failed_allocations_and_the_note) {
  EXPECT_EQ(::host::xmemdef(), 0u);
  ::host::xmemmsg(4096);
  // Reporting a failed allocation also switches the status that xmemdef answers.
  EXPECT_EQ(::host::xmemdef(), ST_NO_MEMORY);
  // Held by reference, so the message raised by the second xmemmsg call below is visible through
  // it.
  auto& raised = host().area<platform::message_state>().raised;
  ASSERT_FALSE(raised.empty());
  EXPECT_EQ(raised.back().status, ST_NO_MEMORY);
  // The note names the number of bytes asked for, both in the raised message and in the log line
  // checked below.
  EXPECT_NE(raised.back().text.find("4096"), std::string::npos);
  auto& lines = host().area<platform::log_state>().lines[0];
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("4096"), std::string::npos);
  // A memory error code is written as the note of that code.
  ::host::xmemmsg(::host::xmemdef());
  EXPECT_EQ(raised.back().status, ST_NO_MEMORY);
  // The status code was taken as a code and not as a byte count, so the message carries no value.
  EXPECT_TRUE(raised.back().values.empty());
  EXPECT_EQ(raised.back().text, platform::status_text(host(), ST_NO_MEMORY, {}));
}

TEST_F(vector_kernels, memory_status_turns_on_when_the_pools_fail) {
  EXPECT_EQ(::host::xmemdef(), 0u);
  // With 0 the pools count as failing at once; the status turns on although the test attempts no
  // allocation of its own in between.
  host().area<platform::pool_state>().fail_after = 0;
  EXPECT_EQ(::host::xmemdef(), ST_NO_MEMORY);
  // Lifts the failure again, so the next check sees the remembered status and not a current one.
  host().area<platform::pool_state>().fail_after = -1;
  EXPECT_EQ(::host::xmemdef(), ST_NO_MEMORY);  // it stays for the life of the host
}

}  // namespace
