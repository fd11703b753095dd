// The WHERE optimiser: the rewrites of the passes, the combination of tests
// under AND and OR, the mended faults, and a randomized check that an
// optimised clause selects exactly the observations its source selects.
//
// Record: X and Y numeric (8 bytes at 0 and 8), C2 a 2-byte and C5 a 5-byte
// text (at 16 and 18).
#include "where/optimise.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>

#include "host/missing.h"
#include "platform/messages.h"
#include "platform/supervisor/supervisor_tasks.h"
#include "tests/support/host_fixture.h"
#include "tests/where/where_test_support.h"
#include "where/evaluate.h"
#include "where/parse.h"

namespace {

using namespace filtr;

struct record {
  double x = 0, y = 0;
  char c2[2] = {' ', ' '};
  char c5[5] = {' ', ' ', ' ', ' ', ' '};
};
static_assert(offsetof(record, c2) == 16 && offsetof(record, c5) == 18);

status_t bind(where_node* leaf, void*) {
  static const struct {
    const char* name;
    std::int16_t la;
    std::int32_t offset;
  } vars[] = {{"X", -8, 0}, {"Y", -8, 8}, {"C2", 2, 16}, {"C5", 5, 18}};
  std::string n(leaf->name.name, leaf->name.name_length);
  for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& v : vars) {
    if (n != v.name) continue;
    leaf->length_attribute = v.la;
    leaf->name.value_length = static_cast<std::int16_t>(v.la < 0 ? -v.la : v.la);
    leaf->name.offset = v.offset;
    leaf->name.variable_number = 1;
    return 0;
  }
  return ST_WHERE_UNKNOWN_VARIABLE;
}

class where_opt : public host_test {
 protected:
  void SetUp() override {
    host_test::SetUp();
    s = yowinit(0);
  }
  void TearDown() override {
    yowrterm(nullptr);
    host_test::TearDown();
  }
  // Parses and resolves text.
  where_node* compile(const std::string& text) {
    where_node* tree = nullptr;
    status_t st = yowpars(text.data(), static_cast<std::int32_t>(text.size()), &tree);
    EXPECT_FALSE(st_failed(st)) << text;
    if (st_failed(st)) return nullptr;
    st = yowcusr(tree, &bind, nullptr);
    EXPECT_FALSE(st_failed(st)) << text << " " << std::hex << st;
    return tree;
  }
  std::string optimised(const std::string& text) {
    where_node* tree = compile(text);
    yowrtrn(s, tree, nullptr);
    return compact(tree);
  }
  where_session* s = nullptr;
};

struct rewrite {
  const char* text;
  const char* tree;
};

// One table of every rewrite, by pass. Names are as written; the SETs are
// in normal form.
const rewrite rewrites[] = {
    // pass1: variable to the left, unary minus and plus.
    {"5 < x", "CGT(NAME:x,LITN:5)"},
    {"'A' = c2", "CEQ(NAME:c2,LITC:'A')"},
    {"1 < 2", "CLT(LITN:1,LITN:2)"},
    {"x = -3", "CEQ(NAME:x,LITN:-3)"},
    {"x = -(-y)", "CEQ(NAME:x,NAME:y)"},
    {"x = +y", "CEQ(NAME:x,NAME:y)"},
    {"x = -.", "CEQ(NAME:x,LITN:.)"},
    {"x = -.a", "CEQ(NAME:x,LITN:.A)"},
    // pass2a: NOT pushed down.
    {"not (x = 1 or y = 2)", "LAND(CNE(NAME:x,LITN:1),CNE(NAME:y,LITN:2))"},
    {"not (x = 1 and y < 2)", "LOR(CNE(NAME:x,LITN:1),CGE(NAME:y,LITN:2))"},
    {"not (x in (1, 2))", "NIN(NAME:x,SET(LITN:1,LITN:2))"},
    {"not (c5 like 'A%')", "NLKE(NAME:c5,LITC:'A%')"},
    {"not (not x)", "LNOT(LNOT(NAME:x))"},
    {"not (not (not x))", "LNOT(NAME:x)"},
    // pass2b: flattening.
    {"x and (y and (c2 and c5))", "LAND(NAME:x,NAME:y,NAME:c2,NAME:c5)"},
    // BETWEEN.
    {"x between 5 and 1", "IN(NAME:x,SET(RANB(LITN:1,LITN:5)))"},
    {"x between 3 and 3", "CEQ(NAME:x,LITN:3)"},
    {"x not between 3 and 3", "CNE(NAME:x,LITN:3)"},
    {"x between 1 and y", "BETW(NAME:x,LITN:1,NAME:y)"},
    // One-value lists.
    {"x in (4)", "CEQ(NAME:x,LITN:4)"},
    {"c2 not in ('A')", "CNE(NAME:c2,LITC:'A')"},
    {"x in (3, 1, 2, 1)", "IN(NAME:x,SET(LITN:1,LITN:2,LITN:3))"},
    {"x in (0, ., .a)", "IN(NAME:x,SET(LITN:.,LITN:.A,LITN:0))"},
    // Character literals longer than the variable (C2 holds 2 bytes).
    {"c2 = 'ABC'", "LITN:0"},
    {"c2 ne 'ABC'", "LITN:1"},
    {"c2 = 'AB  '", "CEQ(NAME:c2,LITC:'AB')"},
    {"c2 < 'ABC'", "CLE(NAME:c2,LITC:'AB')"},
    {"c2 >= 'ABC'", "CGT(NAME:c2,LITC:'AB')"},
    {"c2 in ('ABC', 'AB ')", "CEQ(NAME:c2,LITC:'AB')"},
    {"c2 in ('ABC')", "LITN:0"},
    {"c2 not in ('ABC')", "LITN:1"},
    // Truncated IN lists.
    {"c5 in: ('AB', 'ABC', 'A')", "TIN(NAME:c5,SET(LITC:'A'))"},
    {"c5 in: ('AB', 'AC')", "TIN(NAME:c5,SET(LITC:'AB',LITC:'AC'))"},
    // Texts equal but for trailing blanks: the shorter one stays, in either
    // order (it matches all the longer one matches).
    {"c5 in: ('AB   ', 'AB')", "TIN(NAME:c5,SET(LITC:'AB'))"},
    {"c5 in: ('AB', 'AB   ', 'C')", "TIN(NAME:c5,SET(LITC:'AB',LITC:'C'))"},
    {"c5 in ('AB   ', 'AB', 'C')", "IN(NAME:c5,SET(LITC:'AB',LITC:'C'))"},
    // AND of tests on one variable.
    {"x > 1 and x < 5", "IN(NAME:x,SET(RANN(LITN:1,LITN:5)))"},
    {"x >= 1 and x <= 5", "IN(NAME:x,SET(RANB(LITN:1,LITN:5)))"},
    {"x > 5 and x > 3", "CGT(NAME:x,LITN:5)"},
    {"x < 3 and x < 5", "CLT(NAME:x,LITN:3)"},
    {"x <= 3 and x >= 3", "CEQ(NAME:x,LITN:3)"},
    {"x <= 3 and x < 3", "CLT(NAME:x,LITN:3)"},
    {"x < 3 and x > 5", "LITN:0"},
    {"x = 3 and x = 4", "LITN:0"},
    {"x = 3 and x > 1", "CEQ(NAME:x,LITN:3)"},
    {"x < 3 and x ne 3", "CLT(NAME:x,LITN:3)"},
    {"x <= 3 and x ne 3", "CLT(NAME:x,LITN:3)"},
    {"x ne 1 and x ne 2", "NIN(NAME:x,SET(LITN:1,LITN:2))"},
    {"x ne 1 and x ne 1", "CNE(NAME:x,LITN:1)"},
    {"x in (1, 2, 3) and x in (2, 3, 4)", "IN(NAME:x,SET(LITN:2,LITN:3))"},
    {"x in (1, 2) and x in (3)", "LITN:0"},
    {"x in (1, 5, 9) and x > 4", "IN(NAME:x,SET(LITN:5,LITN:9))"},
    {"x in (1, 2, 3) and x not in (2)", "IN(NAME:x,SET(LITN:1,LITN:3))"},
    {"x > 1 and y < 5", "LAND(CGT(NAME:x,LITN:1),CLT(NAME:y,LITN:5))"},
    {"x > 1 and X < 5", "IN(NAME:x,SET(RANN(LITN:1,LITN:5)))"},
    {"x > 1 and 1", "CGT(NAME:x,LITN:1)"},
    {"0 and x", "LITN:0"},
    {"x and 1", "LAND(NAME:x,LITN:1)"},
    // OR of tests on one variable.
    {"x = 2 or x = 4", "IN(NAME:x,SET(LITN:2,LITN:4))"},
    {"x = 4 or x = 2", "IN(NAME:x,SET(LITN:2,LITN:4))"},
    {"x = 3 or x < 3", "CLE(NAME:x,LITN:3)"},
    {"x < 3 or x > 3", "CNE(NAME:x,LITN:3)"},
    {"x < 3 or x > 5", "NIN(NAME:x,SET(RANB(LITN:3,LITN:5)))"},
    {"x > 3 or x < 5", "LITN:1"},
    {"x ne 1 or x ne 2", "LITN:1"},
    {"x > 1 or x = 5", "CGT(NAME:x,LITN:1)"},
    {"x in (1, 2) or x = 3", "IN(NAME:x,SET(LITN:1,LITN:2,LITN:3))"},
    {"x not in (1, 2) or x not in (2, 3)", "CNE(NAME:x,LITN:2)"},
    {"x ne 1 or x in (1)", "LITN:1"},
    {"1 or x", "LITN:1"},
    // Date kinds: tests against different kinds are not combined.
    {"x < '03jan1960'd and x < 5", "LAND(CLT(NAME:x,LITN:2/1),CLT(NAME:x,LITN:5))"},
};

TEST_F(where_opt, rewrites_of_every_pass) {
  for (const auto& r : rewrites) EXPECT_EQ(optimised(r.text), r.tree) << r.text;
}

TEST_F(where_opt, long_or_chain_flattens_into_a_continuation_node) {
  std::string text = "x = 0";
  for (int i = 1; i <= 20; ++i) text = "(" + text + ") or y = " + std::to_string(i);
  where_node* tree = compile("c2 = 'A' or (" + text + ")");
  yowrtrn(s, tree, nullptr);
  // y's twenty tests merge into one IN list; the chain itself flattened.
  EXPECT_EQ(compact(tree).substr(0, 39), "LOR(CEQ(NAME:c2,LITC:'A'),CEQ(NAME:x,LI");
  where_node* flat = yowaloc(WN_LOR);
  where_node* nested = flat;
  for (int i = 0; i < 20; ++i) {
    where_node* inner = yowaloc(WN_LOR);
    yowset(nested, 0, inner);
    where_node* leaf = yowaloc(WN_NAME);
    leaf->name.name[0] = static_cast<char>('a' + i);
    leaf->name.name_length = 1;
    yowset(nested, 1, leaf);
    nested = inner;
  }
  where_node* last = yowaloc(WN_NAME);
  last->name.name[0] = 'z';
  last->name.name_length = 1;
  yowset(nested, 0, last);
  nested->op.count = 1;
  yowrtrn(s, flat, nullptr);
  ASSERT_EQ(flat->type, WN_LOR);
  EXPECT_EQ(flat->op.count, 21);
  ASSERT_NE(flat->op.continuation, nullptr);
  EXPECT_EQ(flat->op.continuation->op.continuation, nullptr);
}

// Tests on one variable combine wherever they lie in a long list: the
// pairing reads the children once and refreshes the places a pair changed.
TEST_F(where_opt, tests_far_apart_in_a_long_list_combine) {
  auto fillers = [](const char* op, const char* join) {
    std::string out;
    for (int i = 0; i < 40; ++i) out += std::string(join) + "c2 " + op + " '" + std::to_string(i) + "'";
    return out;
  };
  EXPECT_EQ(optimised("x < 40" + fillers("^=", " and ") + " and x > 50"), "LITN:0");
  const std::string ored = optimised("x = 1" + fillers("=", " or ") + " or x = 2 or y = 0 or x = 3");
  EXPECT_NE(ored.find("IN(NAME:x,SET(LITN:1,LITN:2,LITN:3))"), std::string::npos) << ored;
}

// Lists of 10,000 tests over a few variables, interleaved: each test still
// meets every test it can combine with, in list order, so the survivors and
// their places are those of a pairing that tries every pair. A test of a
// type outside the comparisons and IN (LIKE, CONTAINS) meets only its own
// type: duplicates go, others stay in place.
TEST_F(where_opt, ten_thousand_interleaved_tests_combine_as_every_pair_would) {
  constexpr int groups = 2500;
  std::string anded, ored;
  for (int k = 0; k < groups; ++k) {
    const std::string n = std::to_string(k);
    anded += (k > 0 ? " and " : "") + ("x > " + n) + " and c2 = 'A' and c5 like '%" + n + "' and y < " +
             std::to_string(groups - k);
    ored += (k > 0 ? " or " : "") + ("x = " + std::to_string(groups - 1 - k)) + " or y = 5 or c5 contains '" + n +
            "' or x = " + std::to_string(groups - 1 - k);
  }
  // x > k: each later test replaces the first in its place; y < n falling:
  // each later one drops the one before, so the last stays in its place.
  std::string expected_and = "LAND(CGT(NAME:x,LITN:" + std::to_string(groups - 1) + "),CEQ(NAME:c2,LITC:'A')";
  for (int k = 0; k < groups; ++k) expected_and += ",LIKE(NAME:c5,LITC:'%" + std::to_string(k) + "')";
  expected_and += ",CLT(NAME:y,LITN:1))";
  // x = n falling (each twice) gathers into one sorted IN list in the first
  // place; y = 5 once.
  std::string expected_or = "LOR(IN(NAME:x,SET(";
  for (int k = 0; k < groups; ++k) expected_or += (k > 0 ? ",LITN:" : "LITN:") + std::to_string(k);
  expected_or += ")),CEQ(NAME:y,LITN:5)";
  for (int k = 0; k < groups; ++k) expected_or += ",CONT(NAME:c5,LITC:'" + std::to_string(k) + "')";
  expected_or += ")";
  EXPECT_EQ(optimised(anded), expected_and);
  EXPECT_EQ(optimised(ored), expected_or);
}

// Evaluates a tree on a record.
int truth(where_node* tree, const record& r) {
  where_node result{};
  return yoweval(tree, &r, &result);
}

TEST_F(where_opt, negated_missing_literal_stays_missing) {
  // Flipping the sign bit of a missing value gives a NaN that is no longer
  // missing, which compares equal to every number.
  for (const char* text : {"x = -.", "x = -.a", "x in (-.a, 3)"}) {
    where_node* tree = compile(text);
    yowrtrn(s, tree, nullptr);
    record r;
    r.x = 7;
    EXPECT_EQ(truth(tree, r), 0) << text << " " << compact(tree);
    r.x = missing::of_letter(std::strchr(text, 'a') != nullptr ? 'A' : '.');
    EXPECT_EQ(truth(tree, r), 1) << text << " " << compact(tree);
  }
}

TEST_F(where_opt, long_literal_whose_tail_sorts_below_a_blank) {
  // C2 = 'AB' padded with a blank is above 'AB' followed by a byte below the
  // blank: every comparison must keep that meaning once the literal is cut.
  const char* ops[] = {"<", "<=", ">", ">="};
  for (const char* op : ops) {
    std::string text = std::string("c2 ") + op + " 'ABx'";
    where_node* before = compile(text);
    where_node* lit = yowgetf(before, 1);
    ASSERT_EQ(lit->type, WN_LITC);
    lit->litc.text[2] = '\x01';
    where_node* after = yowcpyt(before);
    yowrtrn(s, after, nullptr);
    for (const char* v : {"AA", "AB", "AC"}) {
      record r;
      std::memcpy(r.c2, v, 2);
      EXPECT_EQ(truth(after, r), truth(before, r)) << op << " " << v << " " << compact(after);
    }
  }
}

TEST_F(where_opt, ranges_of_different_date_kinds_are_not_intersected) {
  // '01jan1960'd is day 0: [0, 4] as dates and [2, 10] as plain numbers.
  const char* text = "x between '01jan1960'd and '05jan1960'd and x between 2 and 10";
  std::string tree = optimised(text);
  EXPECT_EQ(tree, "LAND(IN(NAME:x,SET(RANB(LITN:0/1,LITN:4/1))),IN(NAME:x,SET(RANB(LITN:2,LITN:10))))");
  where_node* t = compile(text);
  yowrtrn(s, t, nullptr);
  for (double v : {1.0, 3.0, 7.0}) {
    record r;
    r.x = v;
    EXPECT_EQ(truth(t, r), v == 3.0 ? 1 : 0) << v;
  }
  // The same pairs under the SET rules of AND and OR, mixed with plain
  // comparisons, IN and NOT IN lists: left alone, never made false.
  for (const char* mixed :
       {"x in ('01jan1960'd, '03jan1960'd) and x in (2, 3)", "x in ('01jan1960'd, '03jan1960'd) and x > 1",
        "x not in ('01jan1960'd) and x in (0, 1)", "x = '03jan1960'd and x in (2, 3)",
        "x not in ('03jan1960'd) or x not in (2)"}) {
    where_node* m = compile(mixed);
    where_node* o = yowcpyt(m);
    yowrtrn(s, o, nullptr);
    EXPECT_EQ(o->type, WN_LAND + (std::strstr(mixed, " or ") != nullptr ? -1 : 0)) << mixed << compact(o);
    for (double v = 0; v <= 4; ++v) {
      record r;
      r.x = v;
      EXPECT_EQ(truth(o, r), truth(m, r)) << mixed << " x=" << v;
    }
  }
}

TEST_F(where_opt, routine_table_forms_use_their_sessions) {
  where_node* tree = compile("x > 1 and x < 5");
  yowtran(tree, nullptr);
  EXPECT_EQ(compact(tree), "IN(NAME:x,SET(RANN(LITN:1,LITN:5)))");
  tree = compile("x in (2)");
  yowrtran(current_owner(), tree, nullptr);
  EXPECT_EQ(compact(tree), "CEQ(NAME:x,LITN:2)");
  yowrtran(current_owner(), nullptr, nullptr);  // nothing to do
  where_node* lit = compile("3");
  yowrtrn(s, lit, nullptr);
  EXPECT_EQ(compact(lit), "LITN:3");
}

TEST_F(where_opt, truncated_list_with_a_member_that_is_not_text_ends_the_step) {
  where_node* tree = compile("c5 in: ('A', 'B')");
  where_node* list = yowgetf(tree, 1);
  yowgetf(list, 1)->type = WN_LITN;
  EXPECT_EQ(platform::run_step([&] { yowrtrn(s, tree, nullptr); }), 0x80000803u);
}

// ---------------------------------------------------------------------------
// Randomized equivalence: random clauses over X, Y (numbers with missing
// values of every kind, dates) and C2, C5 (texts), optimised, and evaluated
// before and after on random observations.

class clause_maker {
 public:
  explicit clause_maker(std::uint32_t seed) : rng_(seed) {}

  std::string clause(int depth) {
    int k = pick(depth > 0 ? 10 : 6);
    switch (k) {
      case 0:
      case 1:
      case 2:
        return test();
      case 3:
        return list_test();
      case 4:
        return between();
      case 5:
        return pick(8) == 0 ? (pick(2) ? "1" : "0") : test();
      case 6:
      case 7:
        return "(" + clause(depth - 1) + (pick(2) ? " and " : " or ") + clause(depth - 1) + ")";
      case 8:
        return "(" + clause(depth - 1) + " and " + clause(depth - 1) + " and " + clause(depth - 1) + ")";
      default:
        return "not (" + clause(depth - 1) + ")";
    }
  }

  record observation() {
    record r;
    r.x = number_value();
    r.y = number_value();
    std::string a = text_value(2), b = text_value(5);
    std::memcpy(r.c2, a.data(), 2);
    std::memcpy(r.c5, b.data(), 5);
    return r;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }
  bool numeric_now() { return pick(2) == 0; }
  std::string num_var() { return pick(2) ? "x" : "y"; }
  std::string text_var() { return pick(2) ? "c2" : "c5"; }

  std::string number_literal() {
    switch (pick(12)) {
      case 0:
        return ".";
      case 1:
        return ".a";
      case 2:
        return "._";
      case 3:
        return "-.";
      case 4:
        return "'0" + std::to_string(1 + pick(5)) + "jan1960'd";  // days 0 to 4
      default:
        return std::to_string(pick(7) - 1);
    }
  }
  double number_value() {
    switch (pick(10)) {
      case 0:
        return missing::of_letter('.');
      case 1:
        return missing::of_letter('A');
      case 2:
        return missing::of_letter('_');
      case 3:
        return missing::of_letter('B');
      case 4:
        return pick(8) - 1.5;
      default:
        return pick(7) - 1;
    }
  }
  std::string text_literal() {
    static const char* const texts[] = {"",    "A",    "B",   "AB", "AB ",    "ABC",
                                        "ABD", "B  C", "A B", " ",  "ABCDEF", "a"};
    return "'" + std::string(texts[pick(12)]) + "'";
  }
  std::string text_value(std::size_t n) {
    static const char* const texts[] = {"", "A", "B", "AB", "ABC", "ABD", "A B", "a", "BB"};
    std::string t = texts[pick(9)];
    t.resize(n, ' ');
    return t;
  }
  std::string op() {
    static const char* const ops[] = {"=", "ne", "<", "<=", ">", ">="};
    return ops[pick(6)];
  }
  std::string test() {
    if (numeric_now()) {
      if (pick(6) == 0) return number_literal() + " " + op() + " " + num_var();
      return num_var() + " " + op() + " " + number_literal();
    }
    return text_var() + " " + op() + " " + text_literal();
  }
  std::string list_test() {
    bool numeric = numeric_now();
    std::string out = (numeric ? num_var() : text_var()) + (pick(2) ? " in (" : " not in (");
    int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + (numeric ? number_literal() : text_literal());
    return out + ")";
  }
  std::string between() {
    if (numeric_now())
      return num_var() + (pick(3) ? " between " : " not between ") + number_literal() + " and " +
             number_literal();
    return text_var() + (pick(3) ? " between " : " not between ") + text_literal() + " and " + text_literal();
  }

  std::mt19937 rng_;
};

TEST_F(where_opt, optimised_clauses_select_the_same_observations) {
  clause_maker make(20240607);
  int compared = 0;
  for (int n = 0; n < 1500; ++n) {
    std::string text = make.clause(3);
    where_node* tree = nullptr;
    if (st_failed(yowpars(text.data(), static_cast<std::int32_t>(text.size()), &tree))) continue;
    if (st_failed(yowcusr(tree, &bind, nullptr))) continue;
    where_node* optimised = yowcpyt(tree);
    yowrtrn(s, optimised, nullptr);
    for (int k = 0; k < 40; ++k) {
      record r = make.observation();
      int want = truth(tree, r), got = truth(optimised, r);
      if (want != got) {
        ADD_FAILURE() << text << "\n  optimised " << compact(optimised) << "\n  x=" << r.x << " y=" << r.y
                      << " c2='" << std::string(r.c2, 2) << "' c5='" << std::string(r.c5, 5) << "' want "
                      << want;
        return;
      }
    }
    yowfret(&tree);
    yowfret(&optimised);
    ++compared;
  }
  EXPECT_GT(compared, 1000);  // the generator makes clauses the pipeline accepts
}

}  // namespace
