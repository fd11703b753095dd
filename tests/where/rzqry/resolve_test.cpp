// Resolution: names bound by the caller's callback, chains split, operators
// type-checked with rzqry's statuses, offsets made positive once, and the
// work size set from the long concatenations.
#include <cstring>
#include <string>
#include <vector>

#include "tests/where/rzqry/rzqry_fixture.h"
#include "where/optimise_tree.h"

namespace {

// The variables of the tests: numbers X and Y (Y's offset given negative),
// texts N (10 characters), L (700) and M (550).
struct variable {
  const char* name;
  std::int16_t length_attribute;
  std::int32_t offset;
};
const variable variables[] = {
    {"X", -8, 0}, {"Y", -8, -8}, {"N", 40, 16}, {"L", 2800, 56}, {"M", 2200, 2856},
};
constexpr status_t UNKNOWN = 0x8001D022;

status_t bind(void*, where_node* leaf, rz_journal*) {
  for (const variable& v : variables) {
    if (std::strlen(v.name) != static_cast<std::size_t>(leaf->name.name_length) ||
        std::memcmp(v.name, leaf->name.name, std::strlen(v.name)) != 0)
      continue;
    leaf->length_attribute = v.length_attribute;
    leaf->name.value_length = static_cast<std::int16_t>(v.length_attribute < 0 ? 8 : v.length_attribute);
    leaf->name.offset = v.offset;
    leaf->name.variable_number = 1;
    return 0;
  }
  return UNKNOWN;
}

std::string shape(const where_node* n) {
  if (n == nullptr) return "-";
  if (n->type == WN_NAME) return std::string(n->name.name, static_cast<std::size_t>(n->name.name_length));
  if (n->type == WN_LITN) return std::to_string(static_cast<long>(n->litn.value));
  const char* name = where_node_name(n->type);
  std::string out = name != nullptr ? name : std::to_string(n->type);
  if (!where_is_operator(n->type)) return out;
  out += "(";
  for (std::int32_t i = 0; i < n->op.count; ++i) out += (i > 0 ? "," : "") + shape(filtr::opt_get(n, i));
  return out + ")";
}

class rzqry_resolve : public rzqry_test {
 protected:
  status_t compile(RZQRYInstance* in, const std::u32string& text) {
    status_t st = RZQRYParse(in, text.data(), static_cast<std::int32_t>(text.size()), &journal);
    if (st != 0) return st;
    return in->resolve(in, &journal, &bind, nullptr);
  }
};

TEST_F(rzqry_resolve, statuses_of_a_table_of_clauses) {
  struct row {
    std::u32string text;
    status_t status;
  };
  const std::vector<row> rows = {
      {U"X > 1 AND N = 'a'", 0},
      {U"X =: 5 OR Y > 1", RZQRY_TRUNCATED_NUMERIC},
      {U"X + 'a' > 1", RZQRY_NUMERIC_REQUIRED},
      {U"'a' || X = 'b'", RZQRY_CHARACTER_REQUIRED},
      {U"N LIKE X", RZQRY_CHARACTER_REQUIRED},
      {U"X = 'A'", RZQRY_MIXED_TYPES},
      {U"'ABC' =: X", RZQRY_MIXED_TYPES},
      {U"Z = 1", UNKNOWN},
      {U"ABS(X) > 1", RZQRY_FUNCTION_FAILED},
      {U"UPCASE(N) = 'A'", 0},
      {U"UPCASE(N || 'b') = 'A'", 0},
      {U"UPCASE(X) = 'A'", RZQRY_FUNCTION_FAILED},
      {U"UPCASE(5) = 'A'", RZQRY_FUNCTION_FAILED},
      {U"UPCASE(N, N) = 'A'", RZQRY_FUNCTION_FAILED},
      {U"LOWCASE(N) = 'a'", RZQRY_FUNCTION_FAILED},
      {U"UPCASE(N) = 1", RZQRY_MIXED_TYPES},
      {U"UPCASE(N) + 1 > 1", RZQRY_NUMERIC_REQUIRED},
      // A concatenation longer than a length attribute holds is refused, a
      // literal over 8,191 characters (its attribute capped) included.
      {U"('" + std::u32string(9000, U'a') + U"' || '') = N", RZQRY_NO_MEMORY},
      {U"(N || '" + std::u32string(8190, U'a') + U"') = N", RZQRY_NO_MEMORY},
      {U"('" + std::u32string(8000, U'a') + U"' || '') = N", 0},
  };
  for (const row& r : rows) {
    RZQRYInstance* in = create();
    EXPECT_EQ(compile(in, r.text), r.status) << std::string(r.text.begin(), r.text.end());
    RZQRYDestroy(in);
  }
  RZQRYInstance* in = create();
  EXPECT_EQ(compile(in, U"X = 1"), 0u);
  EXPECT_EQ(RZQRYResolve(in, &journal, nullptr, nullptr), RZQRY_NO_NAME_CALLBACK);
  RZQRYDestroy(in);
}

TEST_F(rzqry_resolve, chains_become_an_and_of_pairs) {
  RZQRYInstance* in = create();
  ASSERT_EQ(compile(in, U"X < Y <= 3 = N"), RZQRY_MIXED_TYPES);
  ASSERT_EQ(compile(in, U"X < Y <= 3"), 0u);
  EXPECT_EQ(shape(in->root), "LAND(CLT(X,Y),CLE(Y,3))");
  where_node* first = filtr::opt_get(in->root, 0);
  where_node* second = filtr::opt_get(in->root, 1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Each pair owns its operands: the Y of the second pair is a copy.
  EXPECT_NE(filtr::opt_get(first, 1), filtr::opt_get(second, 0));
  EXPECT_EQ(in->root->length_attribute, -8);
  RZQRYDestroy(in);
}

// The evaluation only reads the tree: a negative offset the callback gives
// is stored positive by the resolution.
TEST_F(rzqry_resolve, negative_offsets_are_made_positive_at_resolve_time) {
  RZQRYInstance* in = create();
  ASSERT_EQ(compile(in, U"Y > 1"), 0u);
  where_node* y = filtr::opt_get(in->root, 0);
  ASSERT_NE(y, nullptr);
  ASSERT_EQ(y->type, WN_NAME);
  EXPECT_EQ(y->name.offset, 8);
  RZQRYDestroy(in);
}

TEST_F(rzqry_resolve, work_size_follows_the_long_concatenations) {
  RZQRYInstance* in = create();
  struct step {
    std::u32string text;
    std::int32_t needed, size;
  };
  const std::vector<step> steps = {
      {U"L || M = N", 5000, 8192},
      {U"X > 1", 0, 0},
      {U"N || N || 'abcdefgh' = N", 112, 4096},
      {U"X > 1", 0, 4096},
      // A call's slice is four times its argument's length attribute (and
      // N || N, 80 bytes, has its own).
      {U"UPCASE(N) = 'A' AND UPCASE(N || N) = 'B'", 160 + 80 + 320, 4096},
      {U"UPCASE('abc') = N", 0, 4096},
  };
  for (const step& s : steps) {
    ASSERT_EQ(compile(in, s.text), 0u) << std::string(s.text.begin(), s.text.end());
    EXPECT_EQ(in->work_needed, s.needed) << std::string(s.text.begin(), s.text.end());
    EXPECT_EQ(in->work_size, s.size) << std::string(s.text.begin(), s.text.end());
  }
  RZQRYDestroy(in);
}

// UPCASE of a literal is folded at resolution into the upper-cased
// literal; of a name it stays a call over a bound FUNC leaf with the
// argument's length.
TEST_F(rzqry_resolve, upcase_is_folded_or_bound) {
  RZQRYInstance* in = create();
  ASSERT_EQ(compile(in, U"N = UPCASE('ab\u00e9')"), 0u);
  where_node* folded = filtr::opt_get(in->root, 1);
  ASSERT_NE(folded, nullptr);
  ASSERT_EQ(folded->type, WN_LITC);
  ASSERT_EQ(folded->litc.length, 12);
  EXPECT_EQ(folded->litc.text, folded->litc.inline_text);
  EXPECT_EQ(std::memcmp(folded->litc.text, U"AB\u00c9", 12), 0);

  ASSERT_EQ(compile(in, U"UPCASE(N) = 'A'"), 0u);
  where_node* call = filtr::opt_get(in->root, 0);
  ASSERT_NE(call, nullptr);
  ASSERT_EQ(call->type, WN_FLST);
  EXPECT_EQ(call->length_attribute, 40);
  where_node* leaf = filtr::opt_get(call, 0);
  ASSERT_EQ(leaf->type, WN_FUNC);
  EXPECT_EQ(std::string(leaf->func.name, static_cast<std::size_t>(leaf->func.name_length)), "UPCASE");
  EXPECT_EQ(leaf->func.result_kind, 2);
  journal.clear();
  RZQRYPrint(in, &journal);
  EXPECT_NE(journal.text().find("  40            /-FLST---|"), std::string::npos) << journal.text();
  EXPECT_NE(journal.text().find("  40                      /-FUNC---(UPCASE())"), std::string::npos) << journal.text();

  // Resolved again, and in the AND of two instances, the bound call keeps
  // its leaf and gets a slice of the new total.
  ASSERT_EQ(in->resolve(in, &journal, &bind, nullptr), 0u);
  EXPECT_EQ(in->work_needed, 160);
  RZQRYInstance* other = create();
  ASSERT_EQ(compile(other, U"UPCASE(N || N) = 'A'"), 0u);
  ASSERT_EQ(RZQRYAnd(in, other), 0u);
  ASSERT_EQ(in->resolve(in, &journal, &bind, nullptr), 0u) << journal.text();
  EXPECT_EQ(in->work_needed, 160 + 80 + 320);
  RZQRYDestroy(other);
  RZQRYDestroy(in);
}

}  // namespace

namespace {

// Node memory refused at every point of an optimiser run over a resolved
// tree (its node memory drained first): the answer is 0 or
// RZQRY_NO_MEMORY, never a crash, the root stays whole and evaluates as
// before, and the instance is destroyed without leaks.
TEST_F(rzqry_resolve, refused_node_memory_during_the_optimiser_answers_a_status) {
  int refused = 0, done = 0;
  // n more arena blocks and room for k nodes in the current one.
  for (std::int64_t n = 0; n < 4; ++n)
   for (std::int32_t k = 0; k < 14; ++k) {
    SCOPED_TRACE(std::to_string(n) + " blocks, " + std::to_string(k) + " nodes");
    RZQRYInstance* in = create();
    where_node* x = name_leaf(in, "X");
    where_node* tests[6];
    for (int k = 0; k < 6; ++k)
      tests[k] = op(in, k < 3 ? WN_CEQ : k < 5 ? WN_CNE : WN_CGT,
                    {k == 0 ? x : name_leaf(in, "X"), number(in, k < 5 ? k % 3 : 5)});
    in->root = op(in, WN_LOR,
                  {tests[0], tests[1], op(in, WN_LAND, {tests[3], tests[4], tests[5]}), tests[2]});
    const std::string before = shape(in->root);
    in->free_list = nullptr;
    const auto node_bytes = static_cast<std::int32_t>((sizeof(where_node) + 7) & ~std::size_t{7});
    RZQRYAlloc(in, in->arena_free);
    RZQRYAlloc(in, RZQRY_BLOCK - RZQRY_BLOCK_HEADER - k * node_bytes);
    kernel.fail_after = n;
    const status_t st = RZQRYTran(in, &journal);
    kernel.fail_after = -1;
    EXPECT_TRUE(st == 0 || st == RZQRY_NO_MEMORY) << st;
    if (st == 0) {
      ++done;
    } else {
      ++refused;
      EXPECT_EQ(shape(in->root), before);
    }
    const double values[] = {0, 1, 2, 3, 7};
    for (double v : values) {
      where_node r{};
      EXPECT_EQ(RZQRYEval(in, &v, &r, nullptr), v < 3 || v > 5 ? 1 : 0) << v;
    }
    RZQRYDestroy(in);
  }
  EXPECT_GT(refused, 1);
  EXPECT_GT(done, 0);
}

}  // namespace
