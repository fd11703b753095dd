// The tree dump: golden lines for a table of trees.
#include <functional>
#include <string>
#include <vector>

#include "tests/where/rzqry/rzqry_fixture.h"

namespace {

using rzqry_dump = rzqry_test;

std::vector<std::string> texts(const platform::kernel_journal& j) {
  std::vector<std::string> out;
  for (const auto& l : j.lines()) {
    // Each line must be at level 0. A wrong level fails the test but the lines are still
    // collected, so the text comparison runs as well.
    EXPECT_EQ(l.level, 0);
    out.push_back(l.text);
  }
  return out;
}

TEST_F(rzqry_dump, golden_dumps) {
  struct row {
    const char* what;
    // A function instead of a finished tree, because the nodes are made through an instance and
    // each row gets a new one.
    std::function<where_node*(RZQRYInstance*)> tree;
    std::vector<std::string> lines;
  };
  // The tree is drawn sideways: child 0 above its parent, the others below, each level 10 columns
  // further right. The leading number is four wide: 8 for 'ab', which is two 4-byte characters,
  // and -8 for numbers.
  const std::vector<row> rows = {
      {"empty root", [](RZQRYInstance*) { return nullptr; }, {"   0  --empty-"}},
      {"text literal",
       [](RZQRYInstance* in) { return text(in, U"ab"); },
       {"   8  --LITC---('ab' 6100000062000000)"}},
      {"date literal", [](RZQRYInstance* in) { return number(in, 100, 1); }, {"  -8  --LITN---(100 DATE)"}},
      {"code without a name",
       [](RZQRYInstance* in) { return RZQRYNewOp(in, 341); },
       {"   0  --341----|"}},
      {"comparison",
       [](RZQRYInstance* in) { return op(in, WN_CGT, {name_leaf(in, "X"), number(in, 1.5)}); },
       {"  -8            /-NAME---(X)", "   0  --CGT----|", "  -8            \\-LITN---(1.5)"}},
      {"one-child NOT has no bar below",
       [](RZQRYInstance* in) { return op(in, WN_LNOT, {op(in, WN_CEQ, {name_leaf(in, "A"), number(in, 2)})}); },
       {"  -8                      /-NAME---(A)", "   0            /-CEQ----|",
        "  -8           |          \\-LITN---(2)", "   0  --LNOT---|"}},
      {"middle children",
       [](RZQRYInstance* in) {
         // The null child keeps its place and prints as empty with 0. Only the last child gets the
         // backslash; those between first and last get a bar.
         return op(in, WN_LOR, {name_leaf(in, "A"), name_leaf(in, "B"), nullptr, name_leaf(in, "C")});
       },
       {"  -8            /-NAME---(A)", "   0  --LOR----|", "  -8           |--NAME---(B)",
        "   0           |--empty-", "  -8            \\-NAME---(C)"}},
      {"long text is cut",
       [](RZQRYInstance* in) { return text(in, std::u32string(31, U'z')); },
       {" 124  --LITC---('" + std::string(30, 'z') + "'... " + [] {
          std::string h;
          // A z is 0x7a, stored as four bytes with the low one first; the 30 characters kept give
          // 240 digits.
          for (int k = 0; k < 30; ++k) h += "7a000000";
          return h;
        }() + "...)"}},
  };
  for (const row& r : rows) {
    RZQRYInstance* in = create();
    in->root = r.tree(in);
    // The journal is shared by all rows, so it is emptied before each print.
    journal.clear();
    RZQRYPrint(in, &journal);
    EXPECT_EQ(texts(journal), r.lines) << r.what;
    RZQRYDestroy(in);
  }
}

// The 26th level shows the overflow text in place of its subtree.
TEST_F(rzqry_dump, deep_tree_overflows_at_the_26th_level) {
  RZQRYInstance* in = create();
  where_node* t = name_leaf(in, "X");
  // 30 NOTs over X make 31 levels. The top 25 print one line each and the 26th gives the overflow
  // line, 26 in all.
  for (int k = 0; k < 30; ++k) t = op(in, WN_LNOT, {t});
  in->root = t;
  RZQRYPrint(in, &journal);
  auto lines = texts(journal);
  ASSERT_EQ(lines.size(), 26u);
  // The overflow line comes first because a NOT's only child prints above it.
  EXPECT_EQ(lines[0], "...overflow tree print...");
  EXPECT_EQ(lines[1].substr(0, 5), "   0 ");
  // Depth 24 starts after the 5-character number field plus 10 * 24 + 1 columns.
  EXPECT_EQ(lines[1].substr(5 + 241), "/-LNOT---|");
  EXPECT_EQ(lines[25], "   0  --LNOT---|");
  RZQRYDestroy(in);
}

// A line longer than the 500-character line buffer is cut at its end.
TEST_F(rzqry_dump, long_line_is_cut_at_500_characters) {
  RZQRYInstance* in = create();
  where_node* t = text(in, std::u32string(29, U'q'));
  // 24 NOTs put the text on the 25th level, the last one shown. Its 29 characters escape the
  // 30-character cut, so only the line buffer shortens it: 246 + 11 + 29 + 2 + 232 + 1 = 521
  // characters.
  for (int k = 0; k < 24; ++k) t = op(in, WN_LNOT, {t});
  in->root = t;
  RZQRYPrint(in, &journal);
  auto lines = texts(journal);
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[0].size(), 500u);
  EXPECT_EQ(lines[0].substr(0, 5), " 116 ");
  EXPECT_EQ(lines[0].substr(5 + 241, 40), "/-LITC---('" + std::string(29, 'q'));
  RZQRYDestroy(in);
}

// The ESC wrapper's child 1 (the instance) is shown, not read as a node;
// Print itself dumps the root, not the wrapper.
TEST_F(rzqry_dump, esc_wrapper_and_null_journal) {
  RZQRYInstance* in = create(RZQRY_OPTION_ESC);
  in->root = name_leaf(in, "X");
  in->esc = op(in, WN_ESC, {in->root, reinterpret_cast<where_node*>(in)});
  EXPECT_EQ(RZQRYRoot(in), in->esc);
  RZQRYPrintSubtree(in, &journal, RZQRYRoot(in));
  EXPECT_EQ(texts(journal), (std::vector<std::string>{"  -8            /-NAME---(X)", "   0  --ESC----|",
                                                      "   0            \\-INST---"}));
  journal.clear();
  RZQRYPrint(in, &journal);
  EXPECT_EQ(texts(journal), (std::vector<std::string>{"  -8  --NAME---(X)"}));
  // A null journal must be accepted by both calls; returning normally is the whole check.
  RZQRYPrint(in, nullptr);
  RZQRYPrintSubtree(in, nullptr, in->root);
  RZQRYDestroy(in);
}

}  // namespace
