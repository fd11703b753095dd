// Range and SET algebra: the normal form, adding members, and the SET
// operations, as tables over a small notation: "1 [2,5) (6,8] ." is a SET
// of the point 1, the ranges [2, 5) and (6, 8] and the missing value ".".
#include "where/set_algebra.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "host/missing.h"
#include "platform/supervisor/supervisor_tasks.h"
#include "tests/support/host_fixture.h"
#include "tests/where/where_test_support.h"

namespace {

using namespace filtr;

// Each test builds its nodes from strings, runs the algebra on the context c and compares show's
// string with the expected one. The set helper keeps members as written, so a sorted or merged
// result can only come from the code under test.
class set_algebra : public host_test {
 protected:
  void SetUp() override {
    host_test::SetUp();
    c = session_context(yowinit(0));
  }
  void TearDown() override {
    yowrterm(nullptr);
    host_test::TearDown();
  }
  where_node* number(const std::string& t) {
    where_node* n = c.new_node(c.memory, WN_LITN);
    n->length_attribute = -8;
    // A leading dot always means a missing value: "." takes the letter '.', ".A" takes 'A' and
    // "._" takes '_'. A fraction needs its leading zero, since ".5" would become a missing value
    // with the letter '5'.
    if (t[0] == '.')
      n->litn.value = missing::of_letter(t.size() > 1 ? t[1] : '.');
    else if (t[0] == '\'')  // 'text'
      return text(t.substr(1, t.size() - 2));
    else
      n->litn.value = std::stod(t);
    return n;
  }
  where_node* text(const std::string& t) {
    where_node* n = c.new_node(c.memory, WN_LITC);
    // litc.text points into the node itself, so a node copied by value would still refer to the
    // first node's buffer. No terminator is written: litc.length marks the end, and the text must
    // fit inline_text.
    n->litc.text = n->litc.inline_text;
    t.copy(n->litc.inline_text, t.size());
    n->litc.length = static_cast<std::int32_t>(t.size());
    n->length_attribute = static_cast<std::int16_t>(t.size());
    return n;
  }
  // A member: a point, or a range "[1,5)".
  where_node* member(const std::string& t) {
    if (t[0] != '[' && t[0] != '(') return number(t);
    std::size_t comma = t.find(',');
    // Bit 1 opens the low end and bit 2 the high end. "(6,8]" has its comma at index 2, so the
    // ends are "6" and "8" and bits is 1; "(1,5)" gives 3.
    int bits = (t[0] == '(' ? 1 : 0) | (t.back() == ')' ? 2 : 0);
    return make_range(c, number(t.substr(1, comma - 1)), number(t.substr(comma + 1, t.size() - comma - 2)),
                      bits);
  }
  where_node* set(const std::string& members) {
    // Index -1 appends, so order and duplicates stay until do_set runs. Members are split at white
    // space, so a text holding blanks must go through member directly. An empty string gives a SET
    // without members.
    where_node* s = c.new_node(c.memory, WN_SET);
    std::istringstream in(members);
    std::string t;
    while (in >> t) opt_set(c, s, -1, member(t));
    return s;
  }
  // The members of a SET (nulls skipped) in the notation above.
  static std::string show(const where_node* n) {
    // A null node shows as "none" and a SET without members as "", so a case that expects "" fails
    // if the operation returns null.
    if (n == nullptr) return "none";
    if (n->type != WN_SET) return show_member(n);
    std::string out;
    for (std::int32_t k = 0; k < n->op.count; ++k) {
      const where_node* m = opt_get(n, k);
      if (m == nullptr) continue;
      if (!out.empty()) out += " ";
      out += show_member(m);
    }
    return out;
  }
  static std::string show_member(const where_node* m) {
    // Dropping five characters removes the node tag, such as "LITN:" in "LITN:0"; substr would
    // throw on a shorter string.
    if (!is_range(m)) return compact(m).substr(5);
    int bits = range_bits(m->type);
    return std::string(bits & 1 ? "(" : "[") + compact(m->op.child[0]).substr(5) + "," +
           compact(m->op.child[1]).substr(5) + (bits & 2 ? ")" : "]");
  }
  std::string normal(const std::string& members) {
    where_node* s = set(members);
    do_set(c, s);
    return show(s);
  }
  opt_context c{};
};

struct case2 {
  const char* a;
  const char* b;
  const char* expected;
};

TEST_F(set_algebra, normal_form) {
  // (1,5) and (5,8) stay apart because neither holds 5, while [1,5) and [5,8] meet there. In the
  // last row 8 and 9 lie inside [7,9], and (9,10) joins at the closed 9, which gives [7,10).
  const case2 cases[] = {
      {"3 1 2 1", "", "1 2 3"},
      {"[1,5) [5,8]", "", "[1,8]"},
      {"(1,5) (5,8)", "", "(1,5) (5,8)"},
      {"[1,10] [2,3]", "", "[1,10]"},
      {"(1,5] [1,3]", "", "[1,5]"},
      {"[1,3] (1,5]", "", "[1,5]"},
      {"(1,5) 5", "", "(1,5]"},
      {"1 (1,5)", "", "[1,5)"},
      {"0 . .A", "", ". .A 0"},
      {"._ .Z .A 0 -1 .", "", "._ . .A .Z -1 0"},
      {"'AB' 'ABC' 'A' 'AB'", "", "'A' 'AB' 'ABC'"},
      {"(1,3) (2,5) [7,9] 8 9 (9,10)", "", "(1,5) [7,10)"},
  };
  for (const auto& k : cases) EXPECT_EQ(normal(k.a), k.expected) << k.a;
}

TEST_F(set_algebra, normal_form_across_continuation_nodes) {
  // 40 members in reverse order with duplicates and touching ranges: the
  // sort and merge work across the chain, and the result is compacted.
  std::string members;
  // i % 20 runs from 19 down to 0 twice: 40 points with 20 distinct values, and 43 members once
  // the three ranges are added.
  for (int i = 39; i >= 0; --i) members += std::to_string(i % 20) + " ";
  members += "[100,110) [110,120] (5,6)";
  std::string expected;
  // The open range (5,6) fuses with the points 5 and 6 into [5,6], so 5 is replaced and 6 left
  // out. The ranges that meet at 110 become [100,120].
  for (int i = 0; i < 20; ++i)
    if (i != 6) expected += (i == 5 ? "[5,6]" : std::to_string(i)) + " ";
  expected += "[100,120]";
  where_node* s = set(members);
  EXPECT_EQ(do_set(c, s), 1);
  EXPECT_EQ(show(s), expected);
  // 18 points, [5,6] and [100,120] make 20 members, which need just one continuation node; a
  // second one would mean the chain was not compacted.
  EXPECT_EQ(s->op.count, 20);
  ASSERT_NE(s->op.continuation, nullptr);
  EXPECT_EQ(s->op.continuation->op.continuation, nullptr);
  EXPECT_EQ(do_set(c, s), 0);  // already in normal form: no change
}

TEST_F(set_algebra, adding_members_keeps_the_normal_form) {
  // The same SET is used throughout: 3 closes the low end of (3,4], 2 closes the high end of
  // [1,2), and [2,3] bridges the two. do_set follows each add, so the checks cover the pair of
  // calls, not add_to_set alone.
  where_node* s = set("[1,2) (3,4]");
  add_to_set(c, s, member("3"));
  do_set(c, s);
  EXPECT_EQ(show(s), "[1,2) [3,4]");
  add_to_set(c, s, member("2"));
  do_set(c, s);
  EXPECT_EQ(show(s), "[1,2] [3,4]");
  add_to_set(c, s, member("[2,3]"));
  do_set(c, s);
  EXPECT_EQ(show(s), "[1,4]");
  const case2 cases[] = {
      {"1 5 9", "[4,6]", "1 [4,6] 9"},
      {"1 5 9", "(0,1)", "(0,1] 5 9"},
      {"[1,2] [5,6]", "[3,4]", "[1,2] [3,4] [5,6]"},
      {"[1,2] [5,6]", "(2,5)", "[1,6]"},
      {"1 3", "2", "1 2 3"},
      {"1 3", "3", "1 3"},
      {"(1,3)", "2", "(1,3)"},
  };
  for (const auto& k : cases) {
    where_node* t = set(k.a);
    add_to_set(c, t, member(k.b));
    do_set(c, t);
    EXPECT_EQ(show(t), k.expected) << k.a << " + " << k.b;
  }
}

TEST_F(set_algebra, union_intersection_and_difference) {
  // Results are shown without a do_set in between, so these operations must answer in normal form
  // themselves: [1,3) and [3,5] come back as the single range [1,5].
  const case2 unions[] = {{"1 2", "3", "1 2 3"}, {"[1,3)", "[3,5] 7", "[1,5] 7"}};
  for (const auto& k : unions) EXPECT_EQ(show(union_set(c, set(k.a), set(k.b))), k.expected) << k.a;
  const case2 intersections[] = {
      {"[1,10)", "[2,5]", "[2,5]"}, {"(0,10)", "[2,5]", "[2,5]"},        {"[1,3)", "[3,5]", ""},
      {"1 2 3", "2 3 4", "2 3"},    {"[1,5] 9", "3 [4,9]", "3 [4,5] 9"}, {"(1,5)", "1 5", ""},
  };
  for (const auto& k : intersections)
    EXPECT_EQ(show(intersect_sets(c, set(k.a), set(k.b))), k.expected) << k.a << " & " << k.b;
  // Each cut leaves an end opposite to the one removed: taking [3,4] from [1,10] leaves [1,3) and
  // (4,10], while taking (5,7) keeps 5 and 7.
  const case2 differences[] = {
      {"[1,10]", "[3,4]", "[1,3) (4,10]"},
      {"[1,10]", "10", "[1,10)"},
      {"[1,10]", "[0,20]", ""},
      {"[1,10]", "1", "(1,10]"},
      {"1 2 3", "2", "1 3"},
      {"[1,10]", "3 (5,7)", "[1,3) (3,5] [7,10]"},
      {"[1,5)", "", "[1,5)"},
  };
  for (const auto& k : differences)
    EXPECT_EQ(show(differ_sets(c, set(k.a), set(k.b))), k.expected) << k.a << " - " << k.b;
}

TEST_F(set_algebra, comparisons_against_ranges_and_sets) {
  struct ineq {
    std::int16_t op;
    const char* v;
    const char* members;
    const char* expected;
  } cases[] = {
      {WN_CGT, "3", "[1,5]", "(3,5]"},
      {WN_CNE, "3", "[1,5]", "[1,3) (3,5]"},
      {WN_CGE, "5", "[1,5]", "5"},
      {WN_CGE, "5", "[1,5)", ""},
      {WN_CLT, "1", "[1,5]", ""},
      {WN_CLE, "1", "[1,5]", "1"},
      {WN_CLE, "1", "(1,5]", ""},
      {WN_CNE, "1", "[1,5]", "(1,5]"},
      {WN_CLT, "9", "[1,5]", "[1,5]"},
      {WN_CGT, "4", "1 5 9", "5 9"},
      {WN_CNE, "5", "1 5 [7,9]", "1 [7,9]"},
      {WN_CLE, "7", "1 5 [7,9]", "1 5 7"},
  };
  for (const auto& k : cases) {
    where_node* cmp = c.new_node(c.memory, k.op);
    // Slot 0, the name's place in a comparison, stays null: the intersection has to work from the
    // operator and the value in slot 1 alone.
    opt_set(c, cmp, 0, nullptr);
    opt_set(c, cmp, 1, member(k.v));
    where_node* s = intersect_ineq_with_set(c, cmp, set(k.members));
    do_set(c, s);
    EXPECT_EQ(show(s), k.expected) << k.op << " " << k.v << " " << k.members;
  }
}

TEST_F(set_algebra, values_that_cannot_be_ordered_are_never_dropped) {
  // A date against plain numbers, a text against numbers: the pieces keep
  // the whole range or point rather than an empty answer.
  where_node* date = member("2");
  date->litn.date_kind = 1;
  where_node* cmp = c.new_node(c.memory, WN_CLT);
  opt_set(c, cmp, 1, member("'A'"));
  EXPECT_EQ(show(intersect_ineq_with_set(c, cmp, set("[1,5] 7"))), "[1,5] 7");
  where_node* plain = member("[1,5]");
  // Only the low end is a date here, and that is enough for the null answer and for the two sides
  // to count as not comparable.
  where_node* dated = make_range(c, date, member("9"), 0);
  EXPECT_EQ(intersect_ranges(c, plain, dated), nullptr);
  EXPECT_FALSE(literals_comparable(set("1 [2,3]"), dated));
  EXPECT_TRUE(literals_comparable(set("1 [2,3]"), member("4")));
  EXPECT_FALSE(literals_comparable(set("1"), member("'A'")));
}

TEST_F(set_algebra, literal_comparison) {
  // The third argument picks the question: 2 asks for the order, 1 answers 0 for these unequal
  // texts, and 0 asks only whether the kinds can be compared. Trailing blanks do not count, so
  // 'AB' equals 'AB  '.
  EXPECT_EQ(yowccmp(member("'AB'"), member("'AB  '"), 2, 0), CMP_EQUAL);
  EXPECT_EQ(yowccmp(member("'AB'"), member("'ABC'"), 2, 0), CMP_BELOW);
  EXPECT_EQ(yowccmp(member("'ABC'"), member("'AB'"), 2, 0), CMP_ABOVE);
  EXPECT_EQ(yowccmp(member("'ABC'"), member("'AB'"), 1, 0), 0);
  EXPECT_EQ(yowccmp(member(".A"), member("."), 2, 0), CMP_ABOVE);
  EXPECT_EQ(yowccmp(member("._"), member("-1e300"), 2, 0), CMP_BELOW);
  EXPECT_EQ(yowccmp(member("1"), member("'A'"), 0, 0), 0);
  EXPECT_EQ(yowccmp(member("1"), member("2"), 0, 0), CMP_COMPARABLE);
  where_node* date = member("1");
  date->litn.date_kind = 1;
  // The fourth argument decides whether a date and a plain number may meet: with 1 the answer is
  // 0, with 0 their values are compared.
  EXPECT_EQ(yowccmp(date, member("1"), 2, 1), 0);
  EXPECT_EQ(yowccmp(date, member("1"), 2, 0), CMP_EQUAL);
}

TEST_F(set_algebra, adding_a_member_of_another_kind_ends_the_step) {
  where_node* s = set("1");
  where_node* name = c.new_node(c.memory, WN_NAME);
  // add_to_set does not return for a node that is no literal; run_step turns the ended step into a
  // status the test can compare.
  EXPECT_EQ(platform::run_step([&] { add_to_set(c, s, name); }), 0x8001C80Bu);
}

}  // namespace
