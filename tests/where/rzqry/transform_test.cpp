// The whole-tree operations of an instance: truth value, literal true, AND.
#include <functional>
#include <string>
#include <vector>

#include "tests/where/rzqry/rzqry_fixture.h"

namespace {

using rzqry_transform = rzqry_test;

TEST_F(rzqry_transform, truth_of_the_root) {
  struct row {
    const char* what;
    std::function<where_node*(RZQRYInstance*)> tree;
    std::int32_t truth;
  };
  const std::vector<row> rows = {
      {"no root", [](RZQRYInstance*) { return nullptr; }, 2},
      {"one", [](RZQRYInstance* in) { return number(in, 1); }, 1},
      {"zero", [](RZQRYInstance* in) { return number(in, 0); }, 0},
      {"missing", [](RZQRYInstance* in) { return number(in, qjmissv_struct[2]); }, 0},
      {"blank text", [](RZQRYInstance* in) { return text(in, U"   "); }, 0},
      {"empty text", [](RZQRYInstance* in) { return text(in, U""); }, 0},
      {"text", [](RZQRYInstance* in) { return text(in, U"  a"); }, 1},
      {"blank beside a character above U+00FF", [](RZQRYInstance* in) { return text(in, U" \u0120"); }, 1},
      {"comparison", [](RZQRYInstance* in) { return op(in, WN_CGT, {name_leaf(in, "X"), number(in, 1)}); }, 2},
  };
  for (const row& r : rows) {
    RZQRYInstance* in = create();
    in->root = r.tree(in);
    EXPECT_EQ(RZQRYTruthOf(in), r.truth) << r.what;
    EXPECT_EQ(in->truth_of(in), r.truth) << r.what;
    RZQRYDestroy(in);
  }
  EXPECT_EQ(RZQRYTruthOf(nullptr), 2);
}

TEST_F(rzqry_transform, make_true_frees_children_and_clears_the_node) {
  RZQRYInstance* in = create();
  where_node* o = RZQRYNewOp(in, WN_LOR);
  for (int k = 0; k < 20; ++k) RZQRYSet(in, o, -1, number(in, k));
  o->push_kind = 77;
  RZQRYMakeTrue(in, o);
  EXPECT_EQ(o->type, WN_LITN);
  EXPECT_EQ(o->litn.value, 1.0);
  EXPECT_EQ(o->push_kind, 0);
  EXPECT_EQ(o->length_attribute, -8);
  int freed = 0;
  for (where_node* n = in->free_list; n != nullptr; n = n->op.continuation) ++freed;
  EXPECT_EQ(freed, 21);  // 20 children and one continuation node
  RZQRYDestroy(in);
}

TEST_F(rzqry_transform, and_of_two_instances) {
  RZQRYInstance* a = create(RZQRY_OPTION_ESC);
  RZQRYInstance* b = create();
  // Without a tree of its own, the copy becomes the root.
  b->root = op(b, WN_CEQ, {name_leaf(b, "Y"), number(b, 2)});
  EXPECT_EQ(RZQRYAnd(a, b), 0u);
  ASSERT_NE(a->root, nullptr);
  EXPECT_NE(a->root, b->root);
  EXPECT_EQ(a->root->type, WN_CEQ);

  where_node* first = a->root;
  a->esc = op(a, WN_ESC, {first, reinterpret_cast<where_node*>(a)});
  EXPECT_EQ(RZQRYAnd(a, b), 0u);
  EXPECT_EQ(a->root->type, WN_LAND);
  EXPECT_EQ(RZQRYGet(a, a->root, 0), first);
  where_node* copy = RZQRYGet(a, a->root, 1);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, b->root);
  EXPECT_EQ(RZQRYGet(a, copy, 1)->litn.value, 2.0);
  EXPECT_EQ(RZQRYGet(a, a->esc, 0), a->root);  // the wrapper follows the root
  EXPECT_EQ(b->root->type, WN_CEQ);           // the other tree is untouched

  // Node memory refused: the answer says so and the root stays.
  // The current block is used up, so the next node needs a new block.
  while (a->arena_free >= static_cast<std::int32_t>(sizeof(where_node))) RZQRYNewOp(a, WN_LITN);
  where_node* before = a->root;
  kernel.fail_after = 0;
  EXPECT_EQ(RZQRYAnd(a, b), RZQRY_NO_MEMORY);
  kernel.fail_after = -1;
  EXPECT_EQ(a->root, before);
  RZQRYDestroy(b);
  RZQRYDestroy(a);
}

}  // namespace

namespace {

using rzqry_tran = rzqry_test;

// A tree the optimiser cannot rewrite (a truncated IN whose list holds a
// name) answers a status and keeps the root; a sound tree is optimised.
TEST_F(rzqry_tran, internal_error_answers_a_status_and_keeps_the_root) {
  RZQRYInstance* in = create();
  where_node* x = name_leaf(in, "X");
  x->length_attribute = 8;
  in->root = op(in, WN_TIN, {x, op(in, WN_SET, {text(in, U"a"), name_leaf(in, "Y")})});
  where_node* before = in->root;
  journal.clear();
  EXPECT_EQ(RZQRYTran(in, &journal), RZQRY_INTERNAL_ERROR);
  EXPECT_EQ(in->root, before);
  EXPECT_EQ(in->root->type, WN_TIN);
  EXPECT_NE(journal.text().find("FATAL WHERE CLAUSE ERROR"), std::string::npos) << journal.text();

  // NOT (X > 1) becomes X <= 1 on the same instance.
  in->root = op(in, WN_LNOT, {op(in, WN_CGT, {name_leaf(in, "X"), number(in, 1)})});
  EXPECT_EQ(RZQRYTran(in, &journal), 0u);
  ASSERT_NE(in->root, nullptr);
  EXPECT_EQ(in->root->type, WN_CLE);
  EXPECT_EQ(RZQRYTran(nullptr, &journal), 0u);
  RZQRYDestroy(in);
}

}  // namespace

namespace {

class rzqry_cost : public rzqry_test {
 protected:
  // A text name of n characters (4n bytes).
  static where_node* text_name(RZQRYInstance* in, const char* name, std::int16_t characters) {
    where_node* n = name_leaf(in, name);
    n->length_attribute = static_cast<std::int16_t>(4 * characters);
    n->name.value_length = n->length_attribute;
    return n;
  }
};

// The last pass orders the children of AND and OR by cost, cheapest first
// and equal costs in their order; a node's cost is its children's (an IN
// list also its value's once per further member) and each child's cost
// word is cleared once added; the root keeps its cost.
TEST_F(rzqry_cost, and_or_children_are_ordered_by_cost) {
  RZQRYInstance* in = create();
  // X IN (1, 2, 3) costs 2 + 6 + 2 x 2 = 12, Y = 5 costs 4.
  in->root = op(in, WN_LAND,
                {op(in, WN_IN, {name_leaf(in, "X"), op(in, WN_SET, {number(in, 1), number(in, 2), number(in, 3)})}),
                 op(in, WN_CEQ, {name_leaf(in, "Y"), number(in, 5)})});
  ASSERT_EQ(RZQRYTran(in, &journal), 0u);
  where_node* first = RZQRYGet(in, in->root, 0);
  where_node* second = RZQRYGet(in, in->root, 1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->type, WN_CEQ);
  EXPECT_EQ(second->type, WN_IN);
  EXPECT_EQ(in->root->push_kind, 16);
  EXPECT_EQ(first->push_kind, 0);
  EXPECT_EQ(second->push_kind, 0);

  // An OR of a text test on a 10-character name (10 + 3), X > 1 (4), Z > 1
  // (4) and a bare name T of 2 characters (2): T, X > 1, Z > 1 (kept in
  // order), then the text test.
  in->root = op(in, WN_LOR,
                {op(in, WN_CEQ, {text_name(in, "N", 10), text(in, U"abc")}),
                 op(in, WN_CGT, {name_leaf(in, "X"), number(in, 1)}),
                 op(in, WN_CGT, {name_leaf(in, "Z"), number(in, 1)}), text_name(in, "T", 2)});
  ASSERT_EQ(RZQRYTran(in, &journal), 0u);
  ASSERT_EQ(in->root->op.count, 4);
  std::vector<std::string> order;
  for (std::int32_t k = 0; k < 4; ++k) {
    where_node* c = RZQRYGet(in, in->root, k);
    const where_node* leaf = where_is_operator(c->type) ? RZQRYGet(in, c, 0) : c;
    order.emplace_back(leaf->name.name, static_cast<std::size_t>(leaf->name.name_length));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"T", "X", "Z", "N"}));
  EXPECT_EQ(in->root->push_kind, 2 + 4 + 4 + 13);
  RZQRYDestroy(in);
}

// The cost saturates at 32767.
TEST_F(rzqry_cost, cost_is_capped) {
  RZQRYInstance* in = create();
  where_node* set = op(in, WN_SET, {});
  for (int k = 0; k < 40; ++k) RZQRYSet(in, set, k, text(in, std::u32string(1, static_cast<char32_t>(U'a' + k))));
  in->root = op(in, WN_IN, {text_name(in, "N", 1000), set});
  ASSERT_EQ(RZQRYTran(in, &journal), 0u);
  EXPECT_EQ(in->root->push_kind, 32767);
  RZQRYDestroy(in);
}

// An empty leaf is the literal true under an AND and false under an OR, so
// both reduce to their other child.
TEST_F(rzqry_cost, empty_leaf_is_neutral_under_and_and_or) {
  RZQRYInstance* in = create();
  for (std::int32_t type : {WN_LAND, WN_LOR}) {
    in->root = op(in, type, {op(in, WN_CGT, {name_leaf(in, "X"), number(in, 1)}), RZQRYNewOp(in, WN_NULL)});
    ASSERT_EQ(RZQRYTran(in, &journal), 0u);
    EXPECT_EQ(in->root->type, WN_CGT) << type;
  }
  // Alone under an AND it is true, under an OR false.
  const double record = 0;
  for (std::int32_t type : {WN_LAND, WN_LOR}) {
    in->root = op(in, type, {RZQRYNewOp(in, WN_NULL), RZQRYNewOp(in, WN_NULL)});
    ASSERT_EQ(RZQRYTran(in, &journal), 0u);
    EXPECT_EQ(RZQRYEval(in, &record, nullptr, nullptr), type == WN_LAND ? 1 : 0) << type;
  }
  RZQRYDestroy(in);
}

}  // namespace
