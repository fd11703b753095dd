// Node memory and tree utilities of kivfiltr.
#include <gtest/gtest.h>

#include "platform/messages.h"
#include "platform/pools.h"
#include "platform/tasks.h"
#include "platform/supervisor/supervisor_tasks.h"
#include "tests/support/host_fixture.h"
#include "tests/where/where_test_support.h"
#include "where/parse.h"

namespace {

using namespace filtr;

// Runs each test against the session that yowinit sets up for the current task. The helpers build
// small trees whose numeric leaves show where each child ended up.
class where_nodes : public host_test {
 protected:
  void SetUp() override {
    host_test::SetUp();
    s = yowinit(0);
  }
  where_node* leaf(int tag) {
    where_node* n = yowralc(s, WN_LITN);
    n->litn.value = tag;
    return n;
  }
  // Tags of the children, -1 for a null child.
  std::vector<int> tags(const where_node* n) {
    std::vector<int> out;
    for (int i = 0; i < n->op.count; ++i) {
      where_node* c = yowgetf(n, i);
      out.push_back(c == nullptr ? -1 : static_cast<int>(c->litn.value));
    }
    return out;
  }
  // A free node's first bytes hold the link to the next free node, so its old contents can't be
  // relied on. Only addresses are compared, which lets a test pass a pointer to a node already
  // released.
  bool on_free_list(const where_node* n) {
    for (where_node* f = s->free_list; f != nullptr; f = *reinterpret_cast<where_node**>(f))
      if (f == n) return true;
    return false;
  }
  where_node* with_children(int n) {
    where_node* op = yowralc(s, WN_LAND);
    // Index -1 makes yowrset append, so the leaves go in as 0, 1, 2 and so on, and each leaf's
    // value equals its index.
    for (int i = 0; i < n; ++i) yowrset(s, op, -1, leaf(i));
    return op;
  }
  where_session* s = nullptr;
};

TEST_F(where_nodes, session_is_created_on_first_use_and_kept_across_term) {
  task_control_record* owner = current_owner();
  EXPECT_EQ(std::string(s->eye_catcher, 6), "YOWSTR");
  EXPECT_EQ(yowrgcb(owner), s);
  host_pool* pool = s->pool;
  ASSERT_NE(pool, nullptr);
  // Ending the session drops its pool but keeps the session block, so s can still be read and the
  // next yowrinit returns the same address with a new pool. Code 666 instead leaves both pool and
  // free list null.
  yowrterm(owner);
  EXPECT_EQ(s->pool, nullptr);
  EXPECT_EQ(yowrinit(owner, 0), s);
  EXPECT_NE(s->pool, nullptr);
  yowrinit(owner, 666);
  EXPECT_EQ(s->pool, nullptr);
  EXPECT_EQ(s->free_list, nullptr);
}

TEST_F(where_nodes, owner_without_where_has_no_session) {
  // The session belongs to the task that asked for it. SetUp made one for the test's own task, so
  // a second task finds none.
  platform::run_task("other", [] { EXPECT_EQ(yowrgcb(current_owner()), nullptr); });
}

TEST_F(where_nodes, free_list_refills_twenty_five_at_a_time) {
  // The free list starts empty here, so the first request takes one pool block and cuts it into 25
  // nodes. The 25th request uses the last of them.
  std::size_t blocks = platform::pool_blocks(s->pool);
  for (int i = 0; i < 25; ++i) yowralc(s, WN_NULL);
  EXPECT_EQ(platform::pool_blocks(s->pool), blocks + 1);
  EXPECT_EQ(s->free_list, nullptr);
  where_node* n = yowralc(s, WN_NAME);  // the 26th refills a second time
  EXPECT_EQ(platform::pool_blocks(s->pool), blocks + 2);
  EXPECT_EQ(n->type, WN_NAME);
  yowrfre(s, &n);
  EXPECT_EQ(n, nullptr);
}

TEST_F(where_nodes, set_beyond_the_count_grows_a_chain) {
  where_node* op = with_children(3);
  // A node holds 15 children, so index 20 falls in the first continuation at slot 20 - 15 = 5. The
  // count becomes 21, and the skipped indexes 3 to 19 read as null.
  yowrset(s, op, 20, leaf(20));
  EXPECT_EQ(op->op.count, 21);
  std::vector<int> want = {0, 1, 2};
  want.resize(20, -1);
  want.push_back(20);
  EXPECT_EQ(tags(op), want);
  ASSERT_NE(op->op.continuation, nullptr);
  EXPECT_EQ(op->op.continuation->type, WN_NULL);
  EXPECT_EQ(op->op.continuation->op.child[5]->litn.value, 20);
}

TEST_F(where_nodes, append_sixteen) {
  where_node* op = with_children(16);
  EXPECT_EQ(op->op.count, 16);
  EXPECT_EQ(op->op.continuation->op.child[0]->litn.value, 15);
  // Reading outside 0 to count - 1 gives null. Here -1 is simply out of range, unlike in yowrset,
  // where it means append.
  EXPECT_EQ(yowgetf(op, 16), nullptr);
  EXPECT_EQ(yowgetf(op, -1), nullptr);
}

TEST_F(where_nodes, appending_starts_from_the_tail_not_the_head) {
  where_node* op = yowralc(s, WN_LOR);
  // The tail remembers the last chunk and the child count it was valid for, so that an append need
  // not walk the chain. 31 children fill 15 + 15 + 1 slots and leave it on the third chunk.
  chain_tail tail;
  for (int i = 0; i < 31; ++i) append_child(s, op, leaf(i), tail);
  ASSERT_EQ(tail.count, 31);
  where_node* third = op->op.continuation->op.continuation;
  EXPECT_EQ(tail.holder, third);
  // With the head's link cut, an append that walked from the head would
  // make a new chunk there; from the tail it lands in the third chunk.
  where_node* second = op->op.continuation;
  op->op.continuation = nullptr;
  append_child(s, op, leaf(31), tail);
  EXPECT_EQ(op->op.continuation, nullptr);
  EXPECT_EQ(third->op.child[1]->litn.value, 31);
  // The link has to be back before the children are read, since yowgetf reaches the later chunks
  // through it.
  op->op.continuation = second;
  std::vector<int> want;
  for (int i = 0; i < 32; ++i) want.push_back(i);
  EXPECT_EQ(tags(op), want);
  // A tail left behind by a delete no longer matches the count: the chain is
  // walked again and the append still lands after the last child.
  yowrdlt(s, op, 0);
  yowrdlt(s, op, 0);
  yowrdlt(s, op, 0);
  append_child(s, op, leaf(99), tail);
  want.erase(want.begin(), want.begin() + 3);
  want.push_back(99);
  EXPECT_EQ(tags(op), want);
  EXPECT_EQ(tail.holder, op->op.continuation);
}

TEST_F(where_nodes, long_lists_parse_in_order_and_leave_no_list_state_behind) {
  // The parser keeps each list's tail in the list while it is built; the
  // finished nodes carry no trace of it.
  std::string ors = "x = 0", in = "x in (0";
  for (int i = 1; i < 100; ++i) {
    ors += " or x = " + std::to_string(i);
    in += ", " + std::to_string(i);
  }
  in += ")";
  where_node* tree = nullptr;
  ASSERT_EQ(yowpars(ors.data(), static_cast<std::int32_t>(ors.size()), &tree), 0u);
  ASSERT_EQ(tree->type, WN_LOR);
  ASSERT_EQ(tree->op.count, 100);
  EXPECT_EQ(tree->work, nullptr);
  EXPECT_EQ(tree->function_flags, 0u);
  // Child i of the "or" is the comparison x = i, and its child 1 is the literal. 100 children need
  // seven chunks, so the order is checked across six links.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(yowgetf(yowgetf(tree, i), 1)->litn.value, i) << i;
  ASSERT_EQ(yowpars(in.data(), static_cast<std::int32_t>(in.size()), &tree), 0u);
  where_node* set = yowgetf(tree, 1);
  ASSERT_EQ(set->op.count, 100);
  EXPECT_EQ(set->work, nullptr);
  EXPECT_EQ(set->function_flags, 0u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(yowgetf(set, i)->litn.value, i) << i;
}

TEST_F(where_nodes, delete_across_continuations) {
  where_node* op = with_children(16);
  where_node* cont = op->op.continuation;
  // Index 15 is the continuation's only child. Deleting it empties that chunk, which is unlinked
  // and goes back to the free list.
  yowrdlt(s, op, 15);
  EXPECT_EQ(op->op.count, 15);
  EXPECT_EQ(op->op.continuation, nullptr);
  EXPECT_TRUE(on_free_list(cont));

  where_node* op2 = with_children(16);
  // Deleting inside the head shifts later children down across the link: child 15 moves from the
  // continuation to slot 14 of the head, and the emptied chunk is dropped.
  yowrdlt(s, op2, 3);
  EXPECT_EQ(op2->op.count, 15);
  EXPECT_EQ(op2->op.child[14]->litn.value, 15);
  EXPECT_EQ(op2->op.continuation, nullptr);

  // 40 children take chunks of 15, 15 and 10, so deleting the first one has to carry a child over
  // two links.
  where_node* op3 = with_children(40);
  yowrdlt(s, op3, 0);
  std::vector<int> want;
  for (int i = 1; i < 40; ++i) want.push_back(i);
  EXPECT_EQ(tags(op3), want);
}

TEST_F(where_nodes, null_removal) {
  where_node* op = yowralc(s, WN_LOR);
  yowrset(s, op, 0, leaf(1));
  yowrset(s, op, 1, nullptr);
  yowrset(s, op, 2, leaf(2));
  yowrset(s, op, 3, nullptr);
  yowrcln(s, op);
  EXPECT_EQ(tags(op), (std::vector<int>{1, 2}));

  where_node* big = with_children(20);
  // Nulling the even indexes leaves ten children. 15, 17 and 19 move from the continuation to head
  // slots 7 to 9, so the continuation is no longer needed and is released.
  for (int i = 0; i < 20; i += 2) yowrset(s, big, i, nullptr);
  where_node* cont = big->op.continuation;
  yowrcln(s, big);
  EXPECT_EQ(tags(big), (std::vector<int>{1, 3, 5, 7, 9, 11, 13, 15, 17, 19}));
  EXPECT_EQ(big->op.continuation, nullptr);
  EXPECT_TRUE(on_free_list(cont));
}

TEST_F(where_nodes, tree_free_returns_every_node) {
  where_node* tree = with_children(31);  // three nodes in the chain, 31 leaves
  // The subtree replaces leaf 0 before the free list is first counted, so that leaf plays no part
  // in the difference. What is freed is 3 chain nodes, 30 leaves, and the subtree's operator with
  // its 2 leaves: 36 in all.
  yowrset(s, tree, 0, with_children(2));
  std::size_t before = 0;
  for (where_node* f = s->free_list; f != nullptr; f = *reinterpret_cast<where_node**>(f)) ++before;
  yowrfrt(s, &tree);
  EXPECT_EQ(tree, nullptr);
  std::size_t after = 0;
  for (where_node* f = s->free_list; f != nullptr; f = *reinterpret_cast<where_node**>(f)) ++after;
  EXPECT_EQ(after - before, 3u + 30u + 1u + 2u);
}

TEST_F(where_nodes, deep_copy_owns_its_texts) {
  where_node* tree = nullptr;
  // The "or" gets 17 operands, two more than one node holds, so the copy has to follow a
  // continuation as well.
  std::string text = "x = 'abc' or y in ('" + std::string(60, 'q') + "')" + " or " +
                     std::string(
                         "z = 1 or z = 2 or z = 3 or z = 4 or z = 5 or z = 6 or z = 7 or z = 8 or z = 9 or "
                         "z = 10 or z = 11 or z = 12 or z = 13 or z = 14 or z = 15");
  ASSERT_EQ(yowpars(text.data(), static_cast<std::int32_t>(text.size()), &tree), 0u);
  where_node* copy = yowrcpt(s, tree);
  EXPECT_EQ(compact(copy), compact(tree));
  EXPECT_NE(copy->op.continuation, nullptr);
  where_node* abc = yowgetf(yowgetf(copy, 0), 1);
  // A short text lies inside its node, so the copy's pointer must lead to the copy's own buffer.
  // Copied unchanged, it would still point into the source node, and the write below would show up
  // in the original tree.
  EXPECT_EQ(abc->litc.text, abc->litc.inline_text);
  abc->litc.inline_text[0] = 'Z';
  EXPECT_EQ(compact(yowgetf(yowgetf(tree, 0), 1)), "LITC:'abc'");
}

TEST_F(where_nodes, copy_for_another_owner_outlives_the_source) {
  task_control_record* main_owner = current_owner();
  where_node* copy = nullptr;
  std::string text = "y = '" + std::string(60, 'q') + "'";
  platform::run_task("source", [&] {
    where_node* tree = nullptr;
    ASSERT_EQ(yowpars(text.data(), static_cast<std::int32_t>(text.size()), &tree), 0u);
    // The copy is made for the main task's owner while the source task is running. Ending the
    // source session then shows that neither nodes nor the 60-character text still depend on its
    // pool.
    copy = yowrcpyt(main_owner, tree);
    yowrterm(current_owner());  // the source's pool goes
  });
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(compact(copy), "CEQ(NAME:y,LITC:'" + std::string(60, 'q') + "')");
}

TEST_F(where_nodes, code_names) {
  EXPECT_STREQ(yowrcod(s, 7), "007");
  // Without a name table the code is given as three digits, zero filled, and only the last three
  // are kept: 1260 gives 260.
  EXPECT_STREQ(yowrcod(s, 1260), "260");
  static const code_name table[] = {{{'C', 'E', 'Q', ' ', ' ', ' '}, 260}, {{}, 999}};
  // With a table set, a listed code gives its name and an unlisted one, such as 261, still gives
  // digits. Names are blank padded to six characters, so only the first three are compared.
  s->code_names = table;
  EXPECT_EQ(std::string(yowrcod(s, 260), 3), "CEQ");
  EXPECT_STREQ(yowrcod(s, 261), "261");
  s->code_names = nullptr;
}

TEST_F(where_nodes, allocation_failure_ends_the_step) {
  // A pool that refuses every block.
  host_pool refusing{[](host_pool*, std::uint32_t, std::uint32_t) -> void* { return nullptr; },
                     [](host_pool*, void*, std::uint32_t, std::uint32_t) -> std::int32_t { return 0; }};
  host_pool* saved = s->pool;
  where_node* keep = s->free_list;
  s->pool = &refusing;
  // An empty free list forces yowralc to ask the pool for a block; with nodes left on it, the
  // refusing pool would never be called.
  s->free_list = nullptr;
  EXPECT_EQ(platform::run_step([&] { yowralc(s, WN_NAME); }), ST_NO_MEMORY);
  // The refusing pool is a local of this test, so the session must get its own pool and list back
  // before the test returns.
  s->pool = saved;
  s->free_list = keep;
  auto& lines = host().area<platform::log_state>().lines[0];
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "%1zwhere clause processing could not obtain memory.");
}

}  // namespace
