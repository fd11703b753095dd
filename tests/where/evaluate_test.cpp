// Resolution, function calls, evaluation and printing of WHERE trees, over a
// small record: X and Y numeric (8 bytes at 0 and 8), C5 a 5-byte and C2 a
// 2-byte text (at 16 and 21), L30 and M30 30-byte texts (at 24 and 54), IND
// a text reached through a pointer (at 88) with a 32-bit length before it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/status.h"
#include "host/where_callbacks.h"
#include "platform/services/host_functions.h"
#include "platform/messages.h"
#include "platform/pools.h"
#include "platform/services/text_services.h"
#include "tests/support/host_fixture.h"
#include "tests/where/where_test_support.h"
#include "where/evaluate.h"
#include "where/parse.h"

namespace {

struct record {
  double x = 0, y = 0;
  char c5[5] = {' ', ' ', ' ', ' ', ' '};
  char c2[2] = {' ', ' '};
  char pad1 = 0;
  char l30[30] = {};
  char m30[30] = {};
  char pad2[4] = {};
  const void* ind = nullptr;
};
static_assert(offsetof(record, c5) == 16 && offsetof(record, c2) == 21 && offsetof(record, l30) == 24 &&
              offsetof(record, m30) == 54 && offsetof(record, ind) == 88);

void text(char* field, std::size_t n, const std::string& v) {
  std::memset(field, ' ', n);
  std::memcpy(field, v.data(), std::min(n, v.size()));
}

status_t bind(where_node* leaf, void*) {
  static const struct {
    const char* name;
    std::int16_t la;
    std::int32_t offset;
    std::int32_t indirection;
  } vars[] = {{"X", -8, 0, 0},   {"Y", -8, 8, 0},   {"C5", 5, 16, 0}, {"C2", 2, 21, 0},
              {"L30", 30, 24, 0}, {"M30", 30, 54, 0}, {"IND", 4, 88, 4}};
  std::string n(leaf->name.name, leaf->name.name_length);
  for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& v : vars) {
    if (n != v.name) continue;
    leaf->length_attribute = v.la;
    leaf->name.value_length = static_cast<std::int16_t>(std::abs(v.la));
    leaf->name.offset = v.offset;
    leaf->name.indirection = v.indirection;
    leaf->name.variable_number = 1;
    return 0;
  }
  return filtr::ST_WHERE_UNKNOWN_VARIABLE;
}

class where_eval : public host_test {
 protected:
  // Parses and resolves text; status of the first failing stage.
  status_t compile(const std::string& text, where_node*& tree) {
    tree = nullptr;
    status_t st = filtr::yowpars(text.data(), static_cast<std::int32_t>(text.size()), &tree);
    if (st_failed(st)) return st;
    return filtr::yowcusr(tree, &bind, nullptr);
  }
  int truth(const std::string& text, const record& r) {
    where_node* tree;
    status_t st = compile(text, tree);
    EXPECT_FALSE(st_failed(st)) << text << " status " << std::hex << st;
    if (st_failed(st)) return -1;
    where_node result{};
    return filtr::yoweval(tree, &r, &result);
  }
  // X IN set, built by hand as the optimiser or a caller leaves it.
  static where_node* in_over_x(where_node* set) {
    where_node* in = filtr::yowaloc(WN_IN);
    where_node* x = filtr::yowaloc(WN_NAME);
    std::memcpy(x->name.name, "X", 1);
    x->name.name_length = 1;
    x->length_attribute = -8;
    filtr::yowset(in, 0, x);
    filtr::yowset(in, 1, set);
    return in;
  }
  std::string print(where_node* tree, std::int32_t size = 512) {
    host_pool* pool = platform::create_pool(host(), nullptr, "print", false);
    std::int32_t count = 0;
    say_chunk* first = nullptr;
    status_t st = filtr::yowrsod(nullptr, pool, tree, size, size, &count, &first);
    std::string out;
    for (say_chunk* c = first; c != nullptr; c = c->next) out.append(c->text(), c->used);
    platform::delete_pool(host(), pool);
    return st == 0 ? out : "status " + std::to_string(st);
  }
  std::string print(const std::string& text, bool resolve = false) {
    where_node* tree = nullptr;
    status_t st = resolve ? compile(text, tree)
                          : filtr::yowpars(text.data(), static_cast<std::int32_t>(text.size()), &tree);
    if (st_failed(st)) return "failed";
    return print(tree);
  }
  void TearDown() override {
    filtr::yowrterm(nullptr);
    host_test::TearDown();
  }
};

struct truth_case {
  const char* clause;
  double x;
  const char* c5;
  const char* c2;
  int expected;
};

const double MISS = missing::standard;
const double MISS_A = missing::of_letter('A');
const double MISS_U = missing::of_letter('_');

const truth_case truth_cases[] = {
    // Comparisons, blank padding and truncation.
    {"c5 = 'AB'", 0, "AB", "", 1},
    {"c5 = 'AB '", 0, "AB", "", 1},
    {"c5 = 'ABC'", 0, "AB", "", 0},
    {"c2 < 'ABC'", 0, "", "AB", 1},
    {"c2 =: 'ABC'", 0, "", "AB", 1},
    {"c2 >: 'ABD'", 0, "", "AC", 1},
    {"c5 = ''", 0, "", "", 1},
    {"c5 > 'a'", 0, "\xE9", "", 1},  // unsigned bytes
    {"x = 3 and x ne 4", 3, "", "", 1},
    {"x <= 3 or x > 9", 5, "", "", 0},
    // Missing values in their order.
    {"x < 0", MISS, "", "", 1},
    {"x = .", MISS, "", "", 1},
    {"x = .", MISS_A, "", "", 0},
    {"x > .Z", MISS_A, "", "", 0},
    {"x < .A", MISS_U, "", "", 1},
    {"x < .", MISS_U, "", "", 1},
    {"x is missing", MISS_A, "", "", 1},
    {"-x = .A", MISS_A, "", "", 1},  // minus keeps which missing value it was
    {"-(-x) = x", MISS_A, "", "", 1},
    {"x is not missing", 0, "", "", 1},
    {"c5 is null", 0, "", "", 1},
    {".A < .B < .", 0, "", "", 0},
    // A NaN that is no missing value is not equal to every number.
    {"x = 5", std::numeric_limits<double>::quiet_NaN(), "", "", 0},
    {"x = .", std::numeric_limits<double>::quiet_NaN(), "", "", 1},
    // IN (any order of members), BETWEEN.
    {"x in (3, 1, 2)", 1, "", "", 1},
    {"x in (3, -1, 2)", -1, "", "", 1},
    {"x not in (3, 1, 2)", 4, "", "", 1},
    {"x in (., 1)", MISS, "", "", 1},
    {"c5 in ('B', 'A', 'C')", 0, "A", "", 1},
    {"c2 in: ('ABX', 'Q')", 0, "", "AB", 1},
    {"c5 in: ('ABX', 'Q')", 0, "AB", "", 0},  // "AB " against "ABX" over three bytes
    {"c5 in: ('A', 'A0', 'Z')", 0, "ABCDE", "", 1},  // 'A' matches though 'A0' sorts between
    {"c5 not in: ('A', 'A0', 'Z')", 0, "ABCDE", "", 0},
    {"x between 10 and 1", 5, "", "", 1},
    {"x between 1 and 5", MISS, "", "", 0},
    {"x not between 1 and 5", 6, "", "", 1},
    {"c5 between 'A' and 'B'", 0, "AZ", "", 1},
    // LIKE, CONTAINS, sounds-like.
    {"c5 like 'A%'", 0, "ABC", "", 1},
    {"c5 like '_B%'", 0, "ABC", "", 1},
    {"c5 like '_C%'", 0, "ABC", "", 0},
    {"c5 not like 'B%'", 0, "ABC", "", 1},
    {"c5 contains 'BC'", 0, "ABC", "", 1},
    {"c5 ? 'X'", 0, "ABC", "", 0},
    {"c5 =* 'Rupe'", 0, "Robe", "", 1},
    // Arithmetic, power, concatenation, MIN/MAX.
    {"x + 1 = 3", 2, "", "", 1},
    {"1 / 0 = .", 0, "", "", 1},
    {"x * 2 = .", MISS, "", "", 1},
    {"-x = .", MISS, "", "", 1},
    {"2 ** 3 ** 2 = 512", 0, "", "", 1},
    {"(-8) ** 2 = 64", 0, "", "", 1},
    {"c2 || 'C' = 'ABC'", 0, "", "AB", 1},
    {"(. min$ 3) = .", 0, "", "", 1},
    {"(. max$ 3) = 3", 0, "", "", 1},
    {"('AB' max$ 'ABC') = 'ABC'", 0, "", "", 1},
    // Functions through the host and folded ones.
    {"upcase(c5) = 'ABC'", 0, "abc", "", 1},
    {"trim(c5) || '!' = 'ab!'", 0, "ab", "", 1},
    {"abs(x) = 2", -2, "", "", 1},
    {"abs(x - 3) < 1", 2.5, "", "", 1},  // a call's argument that is arithmetic
    {"abs(x / 0) = .", 2, "", "", 1},
    {"max(x * 2, x + 1) = 5", 2.5, "", "", 1},
    {"c5 like c2 || '%'", 0, "ABC", "AB", 1},  // a pattern that is no literal
    {"put(x, 5.1) = '  2.5'", 2.5, "", "", 1},
    {"input(c5, 3.) = 12", 0, "12", "", 1},
    {"input(c5, ? 3.) = .", 0, "zz", "", 1},
    {"compress('a b c') = 'abc'", 0, "", "", 1},
    {"left('  ab') = 'ab'", 0, "", "", 1},
};

TEST_F(where_eval, every_operator_on_one_observation) {
  for (const auto& c : truth_cases) {
    record r;
    r.x = c.x;
    text(r.c5, 5, c.c5);
    text(r.c2, 2, c.c2);
    EXPECT_EQ(truth(c.clause, r), c.expected) << c.clause;
  }
}

// CONTAINS asks the host, which in a double-byte session matches whole
// characters only: with 0x81 a lead byte, "\x81A" is one character and
// holds no "A".
TEST_F(where_eval, contains_matches_whole_characters_of_a_double_byte_session) {
  struct contains_case {
    const char* clause;
    const char* c5;
    int single, double_byte;
  };
  const contains_case cases[] = {
      {"c5 contains 'A'", "\x81" "ABC", 1, 0},
      {"c5 contains 'BC'", "\x81" "ABC", 1, 1},
      {"c5 contains '\x81" "A'", "\x81" "ABC", 1, 1},
      {"c5 contains 'C'", "\x81\x81" "C", 1, 1},
      {"c5 contains 'C'", "\x81\x81\x81" "C", 1, 0},  // the third 0x81 leads "\x81" "C"
      {"c5 not contains 'A'", "\x81" "ABC", 0, 1},
      {"c5 contains ''", "ABC", 1, 1},
      {"c5 contains 'ABCDEF'", "ABC", 0, 0},
  };
  auto& mb = host().area<platform::multibyte_state>();
  for (bool double_byte : {false, true}) {
    mb.lead_byte[0x81] = double_byte;
    for (const contains_case& c : cases) {
      record r;
      text(r.c5, 5, c.c5);
      EXPECT_EQ(truth(c.clause, r), double_byte ? c.double_byte : c.single) << c.clause << " on " << c.c5;
    }
  }
  mb.lead_byte[0x81] = false;
  EXPECT_GT(mb.index_calls.load(), 0);
}

TEST_F(where_eval, empty_tree_is_true_and_blank_text_false) {
  where_node result{};
  EXPECT_EQ(filtr::yoweval(nullptr, nullptr, &result), 1);
  record r;
  where_node* tree;
  ASSERT_EQ(compile("c5", tree), 0u);
  EXPECT_EQ(filtr::yoweval(tree, &r, &result), 0);
}

TEST_F(where_eval, set_with_ranges_is_searched_by_bisection) {
  // x IN {1, [5, 7)} and {1, (5, 7]} as the optimiser builds them.
  for (int type : {WN_RANL, WN_RANH}) {
    where_node* set = filtr::yowaloc(WN_SET);
    auto lit = [](double v) {
      where_node* n = filtr::yowaloc(WN_LITN);
      n->length_attribute = -8;
      n->litn.value = v;
      return n;
    };
    where_node* range = filtr::yowaloc(type);
    filtr::yowset(range, 0, lit(5));
    filtr::yowset(range, 1, lit(7));
    filtr::yowset(set, 0, lit(1));
    filtr::yowset(set, 1, range);
    where_node* in = in_over_x(set);
    for (double v : {1.0, 5.0, 6.0, 7.0, 8.0}) {
      record r;
      r.x = v;
      where_node result{};
      bool expect = v == 1 || v == 6 || (type == WN_RANL ? v == 5 : v == 7);
      EXPECT_EQ(filtr::yoweval(in, &r, &result), expect ? 1 : 0) << type << " " << v;
    }
    EXPECT_EQ(print(in), type == WN_RANL ? "(X=1 or (X>=5 and X<7))" : "(X=1 or (X>5 and X<=7))");
  }
}

// Lists that fill one chunk, spill into the next and outrun the chunks
// the search gathers at once: membership agrees with a plain lookup.
TEST_F(where_eval, in_lists_of_every_length_find_exactly_their_members) {
  for (int members : {1, 15, 16, 100, 240, 241, 400}) {
    std::string clause = "x in (";
    std::vector<bool> member(3 * members + 3, false);
    for (int i = 0; i < members; ++i) {
      int v = (i * 7) % (3 * members + 1);  // an order the optimiser must sort
      clause += (i ? ", " : "") + std::to_string(v);
      member[static_cast<std::size_t>(v)] = true;
    }
    where_node* tree;
    ASSERT_EQ(compile(clause + ")", tree), 0u) << members;
    for (int v = -1; v <= 3 * members + 1; ++v) {
      record r;
      r.x = v;
      where_node result{};
      bool expect = v >= 0 && member[static_cast<std::size_t>(v)];
      ASSERT_EQ(filtr::yoweval(tree, &r, &result), expect ? 1 : 0) << members << " members, x=" << v;
    }
  }
}

// Callers write a SET's members directly, so the search must answer as the
// plain bisection does even over a list that is not sorted or holds a member
// of another type (passed by moving right): checked against a model of that
// bisection over random lists of every length up to seven chunks.
TEST_F(where_eval, in_list_a_caller_rewrote_answers_as_a_plain_bisection) {
  std::mt19937 rng(7);
  for (int members : {1, 2, 3, 4, 6, 7, 14, 15, 16, 30, 31, 45, 64, 100}) {
    for (int round = 0; round < 40; ++round) {
      where_node* set = filtr::yowaloc(WN_SET);
      std::vector<int> values;  // -1: a member that is no number
      for (int i = 0; i < members; ++i) {
        const bool other = rng() % 8 == 0;
        const int v = other ? -1 : static_cast<int>(rng() % 12);
        // Mostly ascending with disorder: values near their position.
        const int value = other ? -1 : (round % 2 == 0 ? v : (i * 12 / members + v % 3));
        where_node* m = filtr::yowaloc(other ? WN_LITC : WN_LITN);
        if (other) {
          m->length_attribute = 1;
          m->litc.text = m->litc.inline_text;
          m->litc.inline_text[0] = 'A';
          m->litc.length = 1;
        } else {
          m->length_attribute = -8;
          m->litn.value = value;
        }
        filtr::yowset(set, i, m);
        values.push_back(value);
      }
      where_node* in = in_over_x(set);
      for (int v = -1; v <= 16; ++v) {
        bool expect = false;
        for (int lo = 0, hi = members - 1; lo <= hi;) {
          const int mid = (lo + hi) / 2;
          const int m = values[static_cast<std::size_t>(mid)];
          if (m >= 0 && m == v) {
            expect = true;
            break;
          }
          if (m >= 0 && v < m)
            hi = mid - 1;
          else
            lo = mid + 1;
        }
        record r;
        r.x = v;
        where_node result{};
        ASSERT_EQ(filtr::yoweval(in, &r, &result), expect ? 1 : 0) << members << " members, round " << round
                                                                    << ", x=" << v;
      }
    }
  }
}

// An AND or OR whose answer a plain comparison settles never evaluates a
// later child that has an effect: here a failing INPUT, which logs.
TEST_F(where_eval, a_settled_and_or_or_leaves_later_calls_alone) {
  const struct {
    const char* clause;
    double x;
    int expected;
    bool logs;
  } cases[] = {
      {"x > 5 and input(c5, 3.) = 1", 1, 0, false},
      {"x > 5 and input(c5, 3.) = 1", 9, 0, true},
      {"x > 5 and x < 3 and input(c5, 3.) = 1", 9, 0, false},  // the second comparison settles it
      {"x < 5 or input(c5, 3.) = 1", 1, 1, false},
      {"x < 5 or x = 7 or input(c5, 3.) = 1", 7, 1, false},
      {"x < 5 or input(c5, 3.) = 1", 9, 0, true},
      {"x > 0 and (x < 5 or input(c5, 3.) = 1) and x ne 2", 2, 0, false},
      {"x > 0 and (x < 5 or input(c5, 3.) = 1) and x ne 2", 8, 0, true},
  };
  auto& raised = host().area<platform::message_state>().raised;
  for (const auto& c : cases) {
    raised.clear();
    record r;
    r.x = c.x;
    text(r.c5, 5, "zz");
    EXPECT_EQ(truth(c.clause, r), c.expected) << c.clause << " x=" << c.x;
    EXPECT_EQ(!raised.empty(), c.logs) << c.clause << " x=" << c.x;
  }
}

TEST_F(where_eval, like_with_an_escape) {
  auto like = [](const char* pattern, const char* escape) {
    where_node* n = filtr::yowaloc(WN_LIKE);
    auto leaf = [](const char* t) {
      where_node* l = filtr::yowaloc(WN_LITC);
      l->litc.length = static_cast<std::int32_t>(std::strlen(t));
      std::memcpy(l->litc.inline_text, t, std::strlen(t));
      l->litc.text = l->litc.inline_text;
      l->length_attribute = static_cast<std::int16_t>(l->litc.length);
      return l;
    };
    filtr::yowset(n, 0, leaf("50% off"));
    filtr::yowset(n, 1, leaf(pattern));
    filtr::yowset(n, 2, leaf(escape));
    where_node result{};
    return filtr::yoweval(n, nullptr, &result);
  };
  EXPECT_EQ(like("50!%%", "!"), 1);
  EXPECT_EQ(like("5!%%", "!"), 0);
  EXPECT_EQ(like("50!%%", "!!"), 0);  // an escape must be one character
  EXPECT_FALSE(host().area<platform::message_state>().raised.empty());
}

TEST_F(where_eval, resolution_statuses) {
  const struct {
    const char* clause;
    status_t status;
    const char* tree;
  } cases[] = {
      {"nosuch = 1", filtr::ST_WHERE_UNKNOWN_VARIABLE, nullptr},
      {"x + 'A' = 1", filtr::ST_WHERE_NUMERIC_REQUIRED, nullptr},
      {"'A' || 1 = 'A'", filtr::ST_WHERE_CHARACTER_REQUIRED, nullptr},
      {"x = 'A'", filtr::ST_WHERE_MIXED_TYPES, nullptr},
      {"'ABC' =: x", filtr::ST_WHERE_MIXED_TYPES, nullptr},
      {"x =: 5", filtr::ST_WHERE_TRUNCATED_NUMERIC, "CEQ(NAME:x,LITN:5)"},
      {"x =: 5 and y = 1", filtr::ST_WHERE_TRUNCATED_NUMERIC, nullptr},  // the note survives a later child
      {"x = y = x", 0, "LAND(CEQ(NAME:x,NAME:y),CEQ(NAME:y,NAME:x))"},
      {"abs(x, 1) = 1", filtr::ST_WHERE_TOO_MANY_ARGUMENTS, nullptr},
      {"abs() = 1", filtr::ST_WHERE_TOO_FEW_ARGUMENTS, nullptr},
      {"abs(c5) = 1", filtr::ST_WHERE_NUMERIC_ARGUMENT_REQUIRED, nullptr},
      {"put(x, $char5.) = 'a'", filtr::ST_WHERE_CHARACTER_FORMAT_ON_NUMBER, nullptr},
      {"put(c5, 5.) = 'a'", filtr::ST_WHERE_NUMERIC_FORMAT_ON_TEXT, nullptr},
      {"input(x, 3.) = 1", filtr::ST_WHERE_INFORMAT_ON_NUMBER, nullptr},
      {"put(x, nosuch5.) = 'a'", filtr::ST_WHERE_FORMAT_NOT_FOUND, nullptr},
      {"upcase('abc') = c5", 0, "CEQ(LITC:'ABC',NAME:c5)"},
      {"compress('abcabc', 'ab') = c5", 0, "CEQ(LITC:'cc',NAME:c5)"},
      {"trim('   ') = c5", 0, "CEQ(LITC:' ',NAME:c5)"},
  };
  for (const auto& c : cases) {
    where_node* tree;
    EXPECT_EQ(compile(c.clause, tree), c.status) << c.clause;
    if (c.tree != nullptr) {
      EXPECT_EQ(compact(tree), c.tree) << c.clause;
    }
  }
  where_node* tree;
  ASSERT_EQ(compile("x = y = x", tree), 0u);
  EXPECT_NE(filtr::yowgetf(filtr::yowgetf(tree, 0), 1), filtr::yowgetf(filtr::yowgetf(tree, 1), 0));
  EXPECT_EQ(tree->length_attribute, -8);
}

TEST_F(where_eval, concatenation_lengths_and_buffers) {
  where_node* tree;
  ASSERT_EQ(compile("l30 || m30 = 'a'", tree), 0u);
  where_node* conc = filtr::yowgetf(tree, 0);
  EXPECT_EQ(conc->length_attribute, 60);
  EXPECT_NE(conc->work, nullptr);
  ASSERT_EQ(compile("c5 || c2 = 'a'", tree), 0u);
  EXPECT_EQ(filtr::yowgetf(tree, 0)->work, nullptr);
  // A sum past what a length attribute holds fails instead of turning
  // negative (and numeric).
  std::string big = "l30";
  for (int i = 0; i < 1100; ++i) big += " || l30";
  EXPECT_EQ(compile(big + " = 'a'", tree), filtr::ST_WHERE_NO_MEMORY);
}

TEST_F(where_eval, long_indirect_texts_are_cut_to_the_buffers) {
  // IND claims 4 bytes; its stored text has 100. Copies into a
  // concatenation's buffer and a function's argument slot stop at their size.
  std::string stored(4, '\0');
  std::int32_t n = 100;
  std::memcpy(stored.data(), &n, 4);
  stored += std::string(100, 'q');
  record r;
  r.ind = stored.data();
  where_node* tree;
  ASSERT_EQ(compile("ind || c2", tree), 0u);
  where_node result{};
  filtr::yoweval(tree, &r, &result);
  EXPECT_EQ(result.litc.length, WHERE_INLINE_TEXT);
  ASSERT_EQ(compile("upcase(ind)", tree), 0u);
  filtr::yoweval(tree, &r, &result);
  EXPECT_EQ(std::string(result.litc.text, result.litc.length), "QQQQ");
}

TEST_F(where_eval, symget_folds_through_the_host) {
  platform::set_macro_variable(host(), "short", "abc");
  platform::set_macro_variable(host(), "long", std::string(300, 'v'));
  where_node* tree;
  ASSERT_EQ(compile("symget('short') = c5 and symget('long') = l30 and symget('nosuch') = c5", tree), 0u);
  ASSERT_EQ(filtr::yowrrclt(nullptr, nullptr, tree), 0u);
  where_node* a = filtr::yowgetf(filtr::yowgetf(tree, 0), 0);
  where_node* b = filtr::yowgetf(filtr::yowgetf(tree, 1), 0);
  where_node* c = filtr::yowgetf(filtr::yowgetf(tree, 2), 0);
  EXPECT_EQ(compact(a), "LITC:'abc'");
  ASSERT_EQ(b->type, WN_LITC);
  EXPECT_EQ(b->litc.length, 200);
  EXPECT_EQ(b->length_attribute, 200);  // the cut shows in the length attribute
  EXPECT_EQ(c->type, WN_FLST);          // a failed lookup leaves the call
}

TEST_F(where_eval, power_guards) {
  std::int32_t e;
  EXPECT_EQ(filtr::zpower(2, 10, &e), 1024);
  EXPECT_EQ(filtr::zpower(-2, 3, &e), -8);
  EXPECT_EQ(filtr::zpower(2, -2, &e), 0.25);
  EXPECT_TRUE(missing::is_missing(filtr::zpower(-8, 1.0 / 3, &e)));
  EXPECT_EQ(e, 2);
  EXPECT_TRUE(missing::is_missing(filtr::zpower(0, -1, &e)));
  EXPECT_EQ(e, 3);
  EXPECT_TRUE(missing::is_missing(filtr::zpower(10, 400, &e)));
  EXPECT_EQ(e, 1);
  EXPECT_EQ(filtr::zpower(-1, 3e9 + 1, &e), -1);
  double widened;
  const std::uint8_t high[3] = {0x00, 0x59, 0x40};  // 100.0 is 0x4059000000000000
  filtr::rzzrftrc(high, 3, &widened);
  EXPECT_EQ(widened, 100.0);
}

TEST_F(where_eval, printed_text_reads_back) {
  const struct {
    const char* clause;
    const char* text;
  } cases[] = {
      {"a = 1 and (b < 2 or z = 'X')", "(a=1) and ((b<2) or (z='X'))"},
      {"x = 1", "x=1"},
      {"not (x = 1)", "not (x=1)"},
      {"not (x like 'A%')", "not (x like 'A%')"},
      {"-(a + b) > 0", "-(a+b)>0"},
      {"x <= --2.5", "x<=+2.5"},
      {"x || y = 'a'", "(x||y)='a'"},
      {"a max$ b = 1", "(a max$ b)=1"},
      {"a min$ b = 1", "(a min$ b)=1"},
      {"x = 1234567", "x=1234567"},
      {"x = 0.1", "x=0.1"},
      {"x = 1e21", "x=1e+21"},
      {"x = .", "x=."},
      {"x = ._ or x = .B", "(x=._) or (x=.B)"},
      {"x = '01jan2004'd", "x='01JAN2004'D"},
      {"x = \"It's\"", "x=\"It's\""},
      {"x = 'a\"b''c'", "x=\"a\"\"b'c\""},
      {"x in (1, 2, 3)", "x in (1, 2, 3)"},
      {"'and'n = 1 and 'a b'n = 2", "('and'n=1) and ('a b'n=2)"},
      {"put(x, ? 5.2 -l) = 'a'", "PUT(x, ? 5.2 -l)='a'"},
      // Operands of the word predicates at the top keep their parentheses.
      {"(a and b) in (0)", "(a and b) in (0)"},
      {"x between (a = 1) and (b or d)", "x between (a=1) and (b or d)"},
      {"(a = 1) like 'x'", "(a=1) like 'x'"},
      {"(a < 1) contains 'x'", "(a<1) contains 'x'"},
      {"(a = 1) =* 'x'", "(a=1) =* 'x'"},
      // A comparison chain prints each of its operators.
      {"a = b < d", "a=b<d"},
      {"a < b >=: d ne e", "a<b>=:d not = e"},
      {"a = b =* d", "a=b =* d"},
      {"a = b = (d < e)", "a=b=(d<e)"},
      // Times and datetimes with part of a second keep their kind.
      {"x = '10:00:00.5't", "x='10:00:00.5'T"},
      {"x = '01jan2004:10:00:00.25'dt", "x='01JAN2004:10:00:00.25'DT"},
  };
  for (const auto& c : cases) EXPECT_EQ(print(c.clause), c.text) << c.clause;
  // An empty list is the constant it stands for.
  where_node* in = filtr::yowaloc(WN_IN);
  filtr::yowset(in, 0, filtr::yowaloc(WN_NAME));
  filtr::yowset(in, 1, filtr::yowaloc(WN_SET));
  EXPECT_EQ(print(in), "0");
  in->type = WN_NIN;
  EXPECT_EQ(print(in), "1");
}

TEST_F(where_eval, chunks_hold_whole_pieces) {
  where_node* tree;
  ASSERT_EQ(filtr::yowpars("nm = 'ABCDEFGHIJ'", 18, &tree), 0u);
  host_pool* pool = platform::create_pool(host(), nullptr, "print", false);
  std::int32_t count = 0;
  say_chunk* first = nullptr;
  ASSERT_EQ(filtr::yowrsod(nullptr, pool, tree, 8, 8, &count, &first), 0u);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first->text(), first->used), "nm=");
  ASSERT_NE(first->next, nullptr);
  EXPECT_EQ(std::string(first->next->text(), first->next->used), "'ABCDEFGHIJ'");
  EXPECT_EQ(first->next->capacity, 12);
  platform::delete_pool(host(), pool);
}

// Random trees over X, Y, C5 and C2: printed, parsed again and resolved,
// both trees give the same truth on random observations.
class random_tree {
 public:
  explicit random_tree(unsigned seed) : rng_(seed) {}
  std::string clause(int depth) {
    int k = depth > 2 ? pick(4) : pick(12);
    switch (k) {
      case 0: return num() + cmp() + num();
      case 1: return chr() + (pick(2) ? " = " : " < ") + chr();
      case 2: return "x in (" + lit() + ", " + lit() + ", " + lit() + ")";
      case 3: return "c5 like '" + std::string(pick(2) ? "A%" : "_B%") + "'";
      case 4: return "(" + clause(depth + 1) + (pick(2) ? " and " : " or ") + clause(depth + 1) + ")";
      case 5: return "not (" + clause(depth + 1) + ")";
      case 6: return num() + " between " + lit() + " and " + lit();
      // Operators as operands of predicates, and comparison chains.
      case 7: return "(" + clause(depth + 1) + ") in (0, " + lit() + ")";
      case 8: return "(" + clause(depth + 1) + ") between " + lit() + " and (" + clause(depth + 1) + ")";
      case 9: return num() + cmp() + num() + cmp() + num();
      case 10: return "(" + chr() + ") " + (pick(2) ? "like 'A%'" : "contains 'B'");
      default: return "(" + clause(depth + 1) + ") is " + (pick(2) ? "missing" : "not missing");
    }
  }
  std::string num(int depth = 0) {
    int k = pick(depth > 1 ? 3 : 6);
    if (k == 0) return pick(2) ? "x" : "y";
    if (k == 1 || k == 2) return lit();
    if (k == 3) return "(" + num(depth + 1) + (pick(2) ? " + " : " * ") + num(depth + 1) + ")";
    if (k == 4) return "-" + num(depth + 1);
    return "(" + num(depth + 1) + " max$ " + num(depth + 1) + ")";
  }
  std::string chr() {
    static const char* const c[] = {"c5", "c2", "'AB'", "'A'", "''", "c5 || c2", "upcase(c2)"};
    return c[pick(7)];
  }
  std::string lit() {
    static const char* const l[] = {"0", "1", "-1", ".", ".A", "2.5", "1e300", "0.1", "-3"};
    return l[pick(9)];
  }
  std::string cmp() {
    static const char* const c[] = {" = ", " < ", " <= ", " > ", " >= ", " ne "};
    return c[pick(6)];
  }
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  record observation() {
    static const double v[] = {0, 1, -1, 2.5, 0.1, -3, 1e300};
    static const char* const t[] = {"", "A", "AB", "ABC", "B", "a"};
    record r;
    r.x = pick(5) == 0 ? (pick(2) ? MISS : MISS_A) : v[pick(7)];
    r.y = v[pick(7)];
    text(r.c5, 5, t[pick(6)]);
    text(r.c2, 2, t[pick(6)]);
    return r;
  }

 private:
  std::mt19937 rng_;
};

// Each random clause is printed twice, as parsed and once resolved; both
// texts, parsed and resolved again, give the clause's truth.
TEST_F(where_eval, random_trees_print_and_read_back_with_the_same_meaning) {
  random_tree g(20240611);
  for (int i = 0; i < 400; ++i) {
    std::string clause = g.clause(0);
    where_node* parsed = nullptr;
    ASSERT_FALSE(st_failed(filtr::yowpars(clause.data(), static_cast<std::int32_t>(clause.size()), &parsed)))
        << clause;
    std::string unresolved = print(parsed);
    where_node* original;
    ASSERT_FALSE(st_failed(compile(clause, original))) << clause;
    for (const std::string& printed : {unresolved, print(original)}) {
      where_node* again;
      ASSERT_FALSE(st_failed(compile(printed, again))) << clause << " printed as " << printed;
      for (int k = 0; k < 8; ++k) {
        record r = g.observation();
        where_node a{}, b{};
        ASSERT_EQ(filtr::yoweval(original, &r, &a), filtr::yoweval(again, &r, &b))
            << clause << " printed as " << printed;
      }
    }
  }
}

}  // namespace
