// Stored WHERE trees in item stores: trees written into an item, the store
// closed and reopened, read back and printed; literal conversion to string
// indexes and back; damaged items.
#include "runtime/stored_where.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/item_store_services.h"
#include "host/status.h"
#include "host/types.h"
#include "host/where_callbacks.h"
#include "host/where_node.h"
#include "host/where_table.h"
#include "platform/pools.h"
#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/string_tables.h"
#include "tests/runtime/qis_fixture.h"
#include "where/session.h"
#include "where/tree_streams.h"

// kivqis reads these two records of the WHERE module through its own views.
static_assert(offsetof(filtr::where_session, owner) == offsetof(where_session_head, owner) &&
              offsetof(filtr::where_session, pool) == offsetof(where_session_head, pool));
// Here the total size is compared as well as the offsets, so a block that grows on one side only
// stops the build.
static_assert(sizeof(filtr::tree_block) == sizeof(stored_tree_block) &&
              offsetof(filtr::tree_block, used) == offsetof(stored_tree_block, used) &&
              offsetof(filtr::tree_block, capacity) == offsetof(stored_tree_block, capacity));

namespace {

using qis::string_table_record;
using qis::tag_stream;
using qis_fixture::where_module;

// Low byte first, and bits above the sixteenth are dropped: 0x1234 gives the bytes 34 12.
std::string le16(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
// The low half goes first, so 0xFFFFFFF0 becomes F0 FF FF FF. Together with le16 this builds the
// headers of the damaged items below.
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// The stream borrows the string's bytes, so the string must outlive it and stay unchanged.
// Zero-initialising the record also starts the read position at the first byte.
tag_stream over(const std::string& bytes) {
  tag_stream s{};
  s.content = reinterpret_cast<const std::uint8_t*>(bytes.data());
  s.content_length = static_cast<std::uint32_t>(bytes.size());
  return s;
}

// A text of n letters.
std::string letters(std::size_t n) {
  std::string t;
  // The alphabet repeats after 26 letters, so letters(48) ends in 'v' (47 % 26 = 21). A lost or
  // shifted byte therefore changes the text and not just its length.
  for (std::size_t i = 0; i < n; ++i) t += static_cast<char>('a' + i % 26);
  return t;
}

// Every leaf of a tree, in order (children past 15 through the continuation).
void leaves(where_node* n, std::vector<where_node*>& out) {
  // A null node adds nothing, and an operator is walked through but not listed itself. The
  // pointers collected belong to the tree and die with it. For name = 'abc' the list holds the
  // column first and the literal second, which is why tests below look at all[1].
  if (n == nullptr) return;
  if (!where_is_operator(n->type)) {
    out.push_back(n);
    return;
  }
  for (std::int32_t i = 0; i < n->op.count; ++i) leaves(host::xowgetf(n, i), out);
}

// Holds a store, a WHERE module and a pool for one test, with helpers that carry a tree through
// the item named "tree". Tables obtained from table() have to be given back with release() before
// the store is reopened, as write() does.
class stored_where_test : public qis_test {
 protected:
  qis_fixture::test_store store;
  where_module where;
  host_pool* pool = nullptr;
  void* manager = nullptr;

  void SetUp() override {
    // The base fixture comes up first, because the calls after it need its host and session. A
    // failing ASSERT leaves SetUp at once, in which case pool is still null when TearDown runs.
    qis_test::SetUp();
    manager = qis::qisgsm();
    ASSERT_NE(qis::qisggcb(nullptr), nullptr);
    ASSERT_EQ(store.start(host()), ST_OK);
    ASSERT_EQ(store.create(), ST_OK);
    ASSERT_EQ(where.start(host()), ST_OK);
    pool = platform::create_pool(host(), nullptr, "stored trees", false);
  }
  void TearDown() override {
    where.stop(host());
    // The store and the pool are given back while the host still exists; the base fixture goes
    // down last.
    store.stop(host());
    platform::delete_pool(host(), pool);
    qis_test::TearDown();
  }
  // Opens the string table "_strings_" under the store's root. The tests use mode 2 where literals
  // are turned into indexes and mode 1 where indexes are turned back. The call's status is not
  // looked at; the table comes back through the first item.
  string_table_record* table(std::int32_t mode) {
    argument_item items[4] = {make_result_item(), make_address_item(0, ITEM_ADDRESS, store.root),
                              make_text_item(0, "_strings_", 9), make_int_item(0, mode)};
    qis::wobmth(manager, nullptr, OM_STRING_TABLE, 4, items);
    return static_cast<string_table_record*>(items[0].address);
  }
  void release(string_table_record* t) {
    // Null is accepted because read() opens no table when it does not convert.
    if (t == nullptr) return;
    argument_item item = make_address_item(0, ITEM_ADDRESS, t);
    qis::wobmth(manager, nullptr, OM_DEL_STRING_TABLE, 1, &item);
  }
  // Writes the tree into item "tree", closes and reopens the store.
  status_t write(where_node* tree, std::int32_t convert) {
    // The table is opened here even when convert is 0, unlike in read().
    string_table_record* t = table(2);
    void* token = nullptr;
    status_t st = host::xysopen(store.root, &token, "tree", 4, nullptr, 16, 2, nullptr);
    if (st_failed(st)) return st;
    // The status is held back while the item is closed, the table released and the store reopened,
    // so these steps run after a failed write too.
    st = qis::qissw(tree, pool, token, t, convert);
    host::xysclos(token, 1);
    release(t);
    status_t reopened = store.reopen(qis_fixture::STORE_UPDATE_OPEN);
    // A failed write takes precedence over the result of reopening.
    return st_failed(st) ? st : reopened;
  }
  // Reads item "tree" back.
  status_t read(where_node** tree, std::int32_t convert, std::uint32_t* end = nullptr) {
    // Without conversion the reader gets a null table, so a plain item must be readable from its
    // own bytes alone.
    string_table_record* t = convert != 0 ? table(1) : nullptr;
    void* token = nullptr;
    tag_stream s{};
    status_t st = host::xysopen(store.root, &token, "tree", 4, nullptr, 16, 0x40001, &s);
    if (st_failed(st)) return st;
    // This member serves as the read position. Zero makes the reader start at the item's first
    // byte.
    s.generations = 0;
    st = qis::qisrw(tree, pool, &s, t, convert);
    // Length minus position is the number of bytes the reader left over; 0 means that it consumed
    // the whole item.
    if (end != nullptr) *end = s.content_length - s.generations;
    host::xysclos(token, 0);
    release(t);
    return st;
  }
  // Reads a tree from bytes handed in directly.
  status_t read_bytes(const std::string& bytes, where_node** tree) {
    // No store and no table take part, so the outcome depends on the bytes alone.
    tag_stream s = over(bytes);
    return qis::qisrw(tree, pool, &s, nullptr, 0);
  }
};

TEST_F(stored_where_test, trees_round_trip_through_a_reopened_store) {
  struct round_trip {
    std::string clause;
    std::int32_t convert;
  };
  const std::string many = [] {
    std::string t = "x in (";
    // Sixty different literals, 'abcde0' to 'abcde59', joined by commas with none before the
    // first.
    for (int i = 0; i < 60; ++i) t += (i ? ", '" : "'") + letters(5) + std::to_string(i) + "'";
    return t + ")";
  }();
  // The list covers an empty literal, lengths on both sides of the 47-byte inline limit, one text
  // used twice in a clause ('x'), and a long list both converted and plain.
  const std::vector<round_trip> cases = {
      {"x = 1", 1},
      {"name = 'abc' and y < 3", 1},
      {"name = 'abc' and y < 3", 0},
      {"name = '' or name = 'b'", 1},
      {"name = '" + letters(47) + "'", 1},
      {"name = '" + letters(48) + "'", 1},
      {"name = '" + letters(300) + "'", 0},
      {"a = 'x' or b = 'x' or c = 'yy'", 1},
      {many, 1},  // a stream of several blocks
      {many, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clause + (c.convert ? " (converted)" : " (as texts)"));
    where_node* tree = where_module::parse(c.clause);
    ASSERT_NE(tree, nullptr);
    // Printed before the write, so the comparison does not depend on what writing leaves in the
    // tree.
    const std::string printed = where_module::print(tree);
    ASSERT_EQ(write(tree, c.convert), ST_OK);
    where_node* back = nullptr;
    // Starts at 1 so that a read which never reports its end cannot pass the check for 0.
    std::uint32_t left = 1;
    ASSERT_EQ(read(&back, c.convert, &left), ST_OK);
    EXPECT_EQ(left, 0u) << "the reader ends where the writer did";
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(where_module::print(back), printed);
    host::xowrfret(where_module::owner(), &tree);
    host::xowrfret(where_module::owner(), &back);
  }
}

TEST_F(stored_where_test, converted_items_hold_indexes_and_plain_items_hold_the_texts) {
  for (std::int32_t convert : {1, 0}) {
    where_node* tree = where_module::parse("name = 'distinctive'");
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(write(tree, convert), ST_OK);
    const std::string bytes = store.bytes("tree");
    // One comparison covers both directions: with convert 1 the text must be missing from the
    // item, with convert 0 it must be there.
    EXPECT_EQ(bytes.find("distinctive") != std::string::npos, convert == 0);
    host::xowrfret(where_module::owner(), &tree);
  }
}

TEST_F(stored_where_test, a_one_block_tree_is_one_chunk_whose_length_is_the_total) {
  where_node* tree = where_module::parse("x = 1");
  ASSERT_EQ(write(tree, 0), ST_OK);
  const std::string b = store.bytes("tree");
  // The length words at offsets 4, 8 and 12 are read next, which takes 16 bytes.
  ASSERT_GE(b.size(), 16u);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  // The count is put together low byte first. The casts to unsigned char keep a byte above 127
  // from being sign-extended.
  EXPECT_EQ(static_cast<unsigned char>(b[0]) | static_cast<unsigned char>(b[1]) << 8, 1);
  // The header takes 12 bytes: the count in the first two, the total at 4 and the first chunk's
  // length at 8. An item of 60 bytes would have total 48, chunk length 48, and 44 in the stream's
  // own length word, which does not count itself.
  EXPECT_EQ(u32(4), b.size() - 12) << "total";
  EXPECT_EQ(u32(8), u32(4)) << "the one chunk is the whole stream";
  EXPECT_EQ(u32(12), u32(4) - 4) << "the stream's own length word";
  host::xowrfret(where_module::owner(), &tree);
}

TEST_F(stored_where_test, conversion_skips_empty_literals_and_reaches_children_past_the_fifteenth) {
  std::string clause = "x in ('', ";
  // Adds the twenty literals 'a' to 't' after the empty one, more than the fifteen children
  // reached without the continuation.
  for (int i = 0; i < 20; ++i) clause += (i ? ", '" : "'") + std::string(1, static_cast<char>('a' + i)) + "'";
  clause += ")";
  where_node* tree = where_module::parse(clause);
  ASSERT_NE(tree, nullptr);
  const std::string printed = where_module::print(tree);
  string_table_record* t = table(2);
  // Conversion works on the tree in place: literal nodes become WN_JTAG leaves holding an index
  // into the table.
  ASSERT_EQ(qis::qisswi(tree, t, 1, where_module::owner()), ST_OK);
  std::vector<where_node*> all;
  leaves(tree, all);
  std::int32_t tags = 0, empty_texts = 0;
  for (where_node* n : all) {
    if (n->type == WN_JTAG) ++tags;
    if (n->type == WN_LITC && n->litc.length == 0) ++empty_texts;
  }
  // The twenty letters became tags, while the empty literal is still a WN_LITC node of length 0
  // and took no index.
  EXPECT_EQ(tags, 20);
  EXPECT_EQ(empty_texts, 1);
  // Back from the strings the table wrote.
  void* token = nullptr;
  ASSERT_EQ(host::xysopen(store.root, &token, "pad", 3, nullptr, 16, 2, nullptr), ST_OK);
  host::xysclos(token, 1);
  // The writing table is released before the store is reopened, so the second table can only know
  // the strings that reached the store.
  release(t);
  ASSERT_EQ(store.reopen(qis_fixture::STORE_UPDATE_OPEN), ST_OK);
  t = table(1);
  // A last-but-one argument of 0 runs the conversion backwards, again in place, and the tree must
  // print as it did before either step.
  ASSERT_EQ(qis::qisswi(tree, t, 0, where_module::owner()), ST_OK);
  EXPECT_EQ(where_module::print(tree), printed);
  release(t);
  host::xowrfret(where_module::owner(), &tree);
  EXPECT_EQ(qis::qisswi(nullptr, nullptr, 1, nullptr), ST_OK) << "a null tree";
}

TEST_F(stored_where_test, restored_texts_of_up_to_47_bytes_sit_inside_the_node) {
  for (std::size_t n : {std::size_t{47}, std::size_t{48}}) {
    where_node* tree = where_module::parse("name = '" + letters(n) + "'");
    ASSERT_EQ(write(tree, 1), ST_OK);
    where_node* back = nullptr;
    ASSERT_EQ(read(&back, 1), ST_OK);
    std::vector<where_node*> all;
    leaves(back, all);
    ASSERT_EQ(all.size(), 2u);
    // all[0] is the column name, so the literal is the second leaf.
    where_node* literal = all[1];
    ASSERT_EQ(literal->type, WN_LITC);
    EXPECT_EQ(std::string(literal->litc.text, static_cast<std::size_t>(literal->litc.length)), letters(n));
    // The text pointer equals the node's own buffer for 47 bytes and must point elsewhere for 48.
    // Code that copies or moves such a node has to keep this self-pointer in mind.
    EXPECT_EQ(literal->litc.text == literal->litc.inline_text, n == 47) << n;
    host::xowrfret(where_module::owner(), &tree);
    host::xowrfret(where_module::owner(), &back);
  }
}

TEST_F(stored_where_test, tag_leaves_with_indexes_the_table_lacks_are_refused) {
  where_node* tree = where_module::parse("name = 'abc'");
  string_table_record* w = table(2);
  // Only the strings go to the store here; the tree with its tag stays in memory and is edited
  // below.
  ASSERT_EQ(qis::qisswi(tree, w, 1, where_module::owner()), ST_OK);
  release(w);
  ASSERT_EQ(store.reopen(qis_fixture::STORE_UPDATE_OPEN), ST_OK);
  std::vector<where_node*> all;
  leaves(tree, all);
  where_node* tag = all[1];
  ASSERT_EQ(tag->type, WN_JTAG);
  string_table_record* r = table(1);
  // The table was filled from a single literal, so 0 is the only index it holds. The values tried
  // are a negative one, one just out of reach, the largest 16-bit value and one wider than 16
  // bits.
  for (std::int32_t index : {-1, 5, 0xFFFF, 0x12345}) {
    SCOPED_TRACE(index);
    tag->jtag.first = index;
    EXPECT_EQ(qis::qisswi(tree, r, 0, where_module::owner()), ST_BAD_STREAM);
    // A refused index leaves the node a tag, so the same tree can be tried with the next value and
    // still be converted with index 0 afterwards.
    EXPECT_EQ(tag->type, WN_JTAG);
  }
  tag->jtag.first = 0;
  EXPECT_EQ(qis::qisswi(tree, r, 0, where_module::owner()), ST_OK);
  EXPECT_EQ(where_module::print(tree), where_module::print(where_module::parse("name = 'abc'")));
  release(r);
  host::xowrfret(where_module::owner(), &tree);
}

TEST_F(stored_where_test, damaged_items_give_a_status_and_no_tree) {
  where_node* tree = where_module::parse("name = 'abc' and x in (1, 2, 3)");
  ASSERT_EQ(write(tree, 0), ST_OK);
  host::xowrfret(where_module::owner(), &tree);
  const std::string good = store.bytes("tree");
  // More than 40 bytes means a total above 28, so the unsigned subtractions and substr calls below
  // stay in range.
  ASSERT_GT(good.size(), 40u);
  const std::uint32_t total = static_cast<std::uint32_t>(good.size() - 12);
  // The tree fits in one chunk, so everything after the 12-byte header is that chunk, beginning
  // with the stream's own length word.
  const std::string chunk = good.substr(12);
  // Changes one byte in a copy; good itself stays intact. The offset 12 + 4 + 1 used below skips
  // the header, the stream's length word and one byte more.
  auto with_byte = [&](std::size_t at, char v) {
    std::string b = good;
    b[at] = v;
    return b;
  };
  struct damaged {
    const char* what;
    std::string bytes;
    status_t expected;
  };
  // Two kinds of damage are told apart. ST_FAIL is expected where the bytes end before what the
  // header announces, ST_BAD_STREAM where the bytes are present but the lengths contradict each
  // other, such as chunks adding up to total + 4 under a header that says total.
  const std::vector<damaged> cases = {
      {"empty item", "", ST_FAIL},
      {"count only", le16(1), ST_FAIL},
      {"cut inside the chunk", good.substr(0, good.size() - 5), ST_FAIL},
      {"total past the end", le16(1) + le16(0) + le32(total + 5) + le32(total) + chunk, ST_FAIL},
      {"huge total", le16(1) + le16(0) + le32(0xFFFFFFF0u) + le32(total) + chunk, ST_FAIL},
      {"no chunks", le16(0) + le16(0) + le32(total) + le32(total) + chunk, ST_BAD_STREAM},
      {"total below a length word", le16(1) + le16(0) + le32(3) + le32(3) + chunk.substr(0, 3),
       ST_BAD_STREAM},
      {"chunks longer than the total",
       le16(2) + le16(0) + le32(total) + le32(total) + chunk + le32(4) + "abcd", ST_BAD_STREAM},
      {"chunks shorter than the total",
       le16(1) + le16(0) + le32(total - 4) + le32(total - 8) + chunk.substr(0, total - 8) + "pad!",
       ST_BAD_STREAM},
      {"stream length word past the chunks", good.substr(0, 12) + le32(total) + chunk.substr(4),
       ST_BAD_STREAM},
      {"wrong tag", with_byte(12 + 4 + 1, 'X'), 0x8001D00E},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    where_node* out = nullptr;
    EXPECT_EQ(read_bytes(c.bytes, &out), c.expected);
    EXPECT_EQ(out, nullptr);
  }
  where_node* out = nullptr;
  // The same route accepts the unchanged bytes, so the refusals above come from the damage and not
  // from the way the bytes are handed in.
  ASSERT_EQ(read_bytes(good, &out), ST_OK) << "the undamaged bytes read";
  host::xowrfret(where_module::owner(), &out);
}

}  // namespace
