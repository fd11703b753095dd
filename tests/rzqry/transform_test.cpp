// The whole-tree operations of an instance: truth value, literal true, AND.
#include <functional>
#include <vector>

#include "tests/rzqry/rzqry_fixture.h"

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
