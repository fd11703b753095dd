// The engine WHERE program evaluator: plain and removing comparisons,
// in_list searches and trims, the removal of decided nodes, the one rule for
// missing values, and a differential test against kivfiltr's evaluator on
// random clauses and records (programs built by the stand-in's yoewevi).
#include "supio/where_program.h"

#include <cmath>
#include <limits>
#include <random>

#include "host/missing.h"
#include "host/where_node.h"
#include "platform/storage/engine_trace.h"
#include "platform/messages.h"
#include "tests/supio/records_fixture.h"
#include "tests/supio/where_random.h"
#include "where/evaluate.h"
#include "where/parse.h"
#include "where/session.h"

namespace {

using host::engine_where_node;
using host::engine_where_program;
using evaluator = recs::where_evaluator<recs::silent_where_policy>;

const double MISS = missing::standard;
const double MISS_A = missing::of_letter('A');
const double MISS_B = missing::of_letter('B');
const double MISS_U = missing::of_letter('_');

// A program of the given nodes; node i is live with both exits at n + 1
// unless set otherwise.
struct program {
  engine_where_program p{};
  std::vector<engine_where_node> nodes;
  explicit program(std::size_t n) : nodes(n) {
    for (std::size_t i = 0; i < n; ++i) {
      nodes[i].program = &p;
      nodes[i].state = static_cast<std::int32_t>(i);
      nodes[i].next_true = nodes[i].next_false = static_cast<std::int32_t>(n + 1);
    }
    p.nodes = nodes.data();
    p.node_count = static_cast<std::int32_t>(n);
  }
  int run(double x) {
    std::uint8_t record[8];
    std::memcpy(record, &x, 8);
    return evaluator::walk(&p, record);
  }
};

// Numeric case of op (0 EQ ... 5 GE), key order (0 plain, 1 ascending, 2
// descending) and form (0 against a number, 1 against a missing code).
std::int32_t numeric_case(int op, int key, int form) { return 54 + 16 * op + 4 * key + form; }

double with_code_byte(std::uint8_t byte5) {
  std::uint64_t bits = 0xFFFF000000000000ull | (static_cast<std::uint64_t>(byte5) << 40);
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

TEST(where_program, plain_numeric_comparisons_order_missing_values_below_numbers) {
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    int op, form;
    double constant;
    int code;
    double field;
    int expected;
  } cases[] = {
      {2, 0, 4, 0, MISS, 1},  // every missing value is below every number
      {2, 0, 4, 0, MISS_U, 1},
      {4, 0, 4, 0, MISS, 0},
      {0, 0, 4, 0, 4, 1},
      {4, 1, 0, 3, 7, 1},       // GT .A: every number
      {4, 1, 0, 3, MISS_B, 1},  // and .B to .Z
      {4, 1, 0, 3, MISS_A, 0},
      {0, 1, 0, 2, 2.0, 0},  // a number is never EQ a missing value
      {0, 1, 0, 2, MISS, 1},
      // Byte 5 = 0 is a missing value too (one rule for every reader).
      {0, 1, 0, 2, with_code_byte(0), 1},
      {2, 0, 4, 0, with_code_byte(0), 1},
      // Unordered values: every test false but NE.
      {0, 0, 4, 0, NaN, 0},
      {1, 0, 4, 0, NaN, 1},
      {2, 0, 4, 0, NaN, 0},
      {5, 0, 4, 0, NaN, 0},
  };
  for (const auto& c : cases) {
    program g(1);
    g.nodes[0].case_number = numeric_case(c.op, 0, c.form);
    g.nodes[0].constant = c.constant;
    g.nodes[0].missing_code = c.code;
    g.nodes[0].field_length = 8;
    EXPECT_EQ(g.run(c.field), c.expected) << c.op << " " << c.form << " " << c.field;
  }
}

TEST(where_program, character_variants_and_truncated_numerics) {
  const struct {
    std::int32_t case_number;
    const char* field;
    const char* constant;
    std::int32_t k;
    int expected;
  } cases[] = {
      {1, "ABCD", "ABCE", 2, 1},                              // EQ, first k bytes
      {0, "AB  ", "AB", 0, 1},                                // EQ, blank-padded
      {0, "AB  ", "ABC", 0, 0},   {2, "ABCD", "ABCE", 2, 0},  // EQ, k bytes then the padded rest: differ
      {27, "ABCD", "ABCE", 0, 1},                             // LT
      {150, "ABCD", "AB", 0, 1},                              // prefix EQ over the constant's length
      {153, "ABCD", "AC", 0, 1},
  };
  for (const auto& c : cases) {
    program g(1);
    engine_where_node& n = g.nodes[0];
    n.case_number = c.case_number;
    n.text = c.constant;
    n.text_length = static_cast<std::int32_t>(std::strlen(c.constant));
    n.compare_length = c.k;
    n.field_length = 4;
    std::uint8_t record[4];
    std::memcpy(record, c.field, 4);
    EXPECT_EQ(evaluator::walk(&g.p, record), c.expected) << c.case_number << " " << c.field;
  }
  // A truncated numeric is widened at the high-order end: 00 00 F0 3F is 1.
  program g(1);
  g.nodes[0].case_number = numeric_case(0, 0, 2);
  g.nodes[0].constant = 1.0;
  g.nodes[0].field_length = 4;
  const std::uint8_t record[4] = {0x00, 0x00, 0xF0, 0x3F};
  EXPECT_EQ(evaluator::walk(&g.p, record), 1);
}

// A case number the evaluator does not serve cannot judge the record: the
// node answers 1 and the walk follows its true edge, so a later node still
// decides (the threaded reads used to drop such records). The plain reader
// writes its line; the silent one writes none.
TEST_F(records_test, an_unknown_case_answers_1_and_the_walk_goes_on_along_the_true_edge) {
  using reported = recs::where_evaluator<recs::host_where_policy>;
  auto& lines = host().area<platform::log_state>().lines[0];
  const struct {
    std::int32_t case_number;
    std::uint32_t flags;
    const char* line;
  } cases[] = {
      {200, 0, "wheval error: no case 200 in node 0"},
      {66, 0, "wheval error: no case 66 in node 0"},
      {-1, 0, "wheval error: no case -1 in node 0"},
      {3, 0, "wheval error: no case 3 in node 0"},  // a removing case on a plain node
      {54, host::EWN_REMOVING, "whevals error: no case 54 in node 0"},  // a plain case on a removing node
  };
  for (const auto& c : cases) {
    for (double x : {4.0, 5.0}) {
      // Node 0 the unknown case, true edge to node 1 (x EQ 4), false edge
      // past the end.
      program g(2);
      g.nodes[0].case_number = c.case_number;
      g.nodes[0].flags = c.flags;
      g.nodes[0].next_true = 1;
      g.nodes[1].case_number = numeric_case(0, 0, 0);
      g.nodes[1].constant = 4;
      g.nodes[1].field_length = 8;
      EXPECT_EQ(g.run(x), x == 4.0 ? 1 : 0) << c.case_number << " " << x;
      lines.clear();
      std::uint8_t record[8];
      std::memcpy(record, &x, 8);
      EXPECT_EQ(reported::walk(&g.p, record), x == 4.0 ? 1 : 0) << c.case_number;
      ASSERT_EQ(lines.size(), 1u) << c.case_number;
      EXPECT_EQ(lines[0], c.line);
    }
    // Alone, the node lets the record qualify.
    program g(1);
    g.nodes[0].case_number = c.case_number;
    g.nodes[0].flags = c.flags;
    EXPECT_EQ(g.run(1.0), 1) << c.case_number;
  }
}

struct list {
  std::vector<std::uint32_t> kinds;
  std::vector<double> doubles;
  std::vector<std::int32_t> codes;
  void add(std::uint32_t kind, double value, std::int32_t code = 0) {
    kinds.push_back(kind);
    doubles.push_back(value);
    codes.push_back(code);
  }
  void attach(engine_where_node& n) {
    n.in_kinds = kinds.data();
    n.in_doubles = doubles.data();
    n.in_codes = codes.data();
    n.in_count = static_cast<std::int32_t>(kinds.size());
    n.flags |= host::EWN_IN_STORED;
    n.field_length = 8;
  }
};

TEST(where_program, in_lists_find_single_values_and_ranges_but_never_an_unordered_value) {
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::uint32_t range_start;  // 13 inclusive, 25 high exclusive
    double field;
    int in;
  } cases[] = {
      {13, 3, 1},   {25, 3, 0},      {13, 4, 0},    {13, 5, 1},   {13, 1, 1},
      {13, 0.5, 0}, {13, MISS_A, 1}, {13, MISS, 0}, {13, NaN, 0},
  };
  for (const auto& c : cases) {
    list l;
    l.add(10, 0, 3);  // .A
    l.add(c.range_start, 1);
    l.add(c.range_start + 6, 3);
    l.add(9, 5);
    program g(1);
    g.nodes[0].case_number = 168;
    l.attach(g.nodes[0]);
    EXPECT_EQ(g.run(c.field), c.in) << c.range_start << " " << c.field;
    g.nodes[0].case_number = 169;
    EXPECT_EQ(g.run(c.field), 1 - c.in) << c.range_start << " " << c.field;
  }
}

// An entry kind that does not exist ends the search as not found (it used
// to loop for ever).
TEST(where_program, an_in_list_kind_above_60_ends_the_search) {
  list l;
  l.add(9, 1);
  l.add(61, 2);
  l.add(9, 3);
  program g(1);
  g.nodes[0].case_number = 168;
  l.attach(g.nodes[0]);
  EXPECT_EQ(g.run(2), 0);
}

// The error line of an unknown entry kind names the search that met it:
// the plain search and an ascending trim, or a descending trim.
TEST_F(records_test, an_unknown_in_list_kind_is_reported_by_the_search_that_met_it) {
  using reported = recs::where_evaluator<recs::host_where_policy>;
  auto& lines = host().area<platform::log_state>().lines[0];
  const struct {
    std::int32_t case_number;
    std::uint32_t flags;
    const char* who;
  } cases[] = {{168, 0, "bineval"}, {170, host::EWN_REMOVING, "bineval"}, {172, host::EWN_REMOVING, "binsrch"}};
  for (const auto& c : cases) {
    lines.clear();
    list l;
    l.add(9, 1);
    l.add(61, 2);
    l.add(9, 3);
    program g(1);
    g.nodes[0].case_number = c.case_number;
    g.nodes[0].flags = c.flags;
    l.attach(g.nodes[0]);
    double x = 2;
    std::uint8_t record[8];
    std::memcpy(record, &x, 8);
    EXPECT_EQ(reported::walk(&g.p, record), 0) << c.case_number;
    ASSERT_EQ(lines.size(), 1u) << c.case_number;
    EXPECT_EQ(lines[0], std::string("wh eval ") + c.who + " error: no case 61, item 1 of in-list") << c.case_number;
  }
}

TEST(where_program, an_ascending_eq_node_is_decided_false_once_the_key_has_passed) {
  for (bool false_ends : {false, true}) {
    program g(1);
    g.nodes[0].case_number = numeric_case(0, 1, 0);
    g.nodes[0].flags = host::EWN_REMOVING;
    g.nodes[0].constant = 5;
    g.nodes[0].field_length = 8;
    if (false_ends) g.p.flags = host::WP_FALSE_ENDS;
    EXPECT_EQ(g.run(3), 0);
    EXPECT_EQ(g.run(5), 1);
    EXPECT_EQ(g.p.flags & host::WP_NONE_LATER, 0u);
    EXPECT_EQ(g.run(7), 0);
    EXPECT_NE(g.p.flags & host::WP_NONE_LATER, 0u);
    EXPECT_EQ(g.nodes[0].state, false_ends ? 0 : -2);  // with flag 0x04 the node stays live
  }
}

TEST(where_program, a_decided_start_node_moves_the_start_and_its_predecessors_follow) {
  // 0: x >= 10 (ascending, removing) -> true: 1, false: exit
  // 1: x < 20 (plain)
  program g(2);
  g.nodes[0].case_number = numeric_case(5, 1, 0);
  g.nodes[0].flags = host::EWN_REMOVING;
  g.nodes[0].constant = 10;
  g.nodes[0].next_true = 1;
  g.nodes[1].case_number = numeric_case(2, 0, 0);
  g.nodes[1].constant = 20;
  EXPECT_EQ(g.run(9), 0);
  EXPECT_EQ(g.run(12), 1);  // decides node 0 true: the start moves to node 1
  EXPECT_EQ(g.nodes[0].state, -1);
  EXPECT_EQ(g.p.start, 1);
  EXPECT_EQ(g.p.default_result, 1);
  EXPECT_NE(g.p.flags & host::WP_REMOVED, 0u);
  EXPECT_EQ(g.run(25), 0);
  EXPECT_EQ(g.run(15), 1);
}

TEST(where_program, an_unordered_value_never_decides_a_removing_node) {
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  for (int op : {2, 3}) {  // ascending LT and LE
    program g(1);
    g.nodes[0].case_number = numeric_case(op, 1, 0);
    g.nodes[0].flags = host::EWN_REMOVING;
    g.nodes[0].constant = 5;
    EXPECT_EQ(g.run(NaN), 0);
    EXPECT_EQ(g.nodes[0].state, 0) << op;  // still live
    EXPECT_EQ(g.p.flags, 0u) << op;
    EXPECT_EQ(g.run(1), 1) << op;  // a later key still qualifies
  }
}

TEST(where_program, an_ascending_in_list_loses_the_entries_the_read_has_passed) {
  list l;
  l.add(13, 1);  // range 1 to 3
  l.add(19, 3);
  l.add(9, 5);
  for (int in : {1, 0}) {
    program g(1);
    g.nodes[0].case_number = in ? 170 : 171;
    g.nodes[0].flags = host::EWN_REMOVING;
    l.attach(g.nodes[0]);
    EXPECT_EQ(g.run(4), in ? 0 : 1);
    EXPECT_EQ(g.nodes[0].in_count, 1);  // the range lies behind the read
    EXPECT_EQ(g.run(6), in ? 0 : 1);
    EXPECT_EQ(g.nodes[0].in_count, 0);
    EXPECT_EQ(g.nodes[0].state, in ? -2 : -1);  // decided with the list's end result
  }
}

// yoeweve: without a program, or with one built for another tree, the
// WHERE module's evaluator answers; a program the host rebuilds is checked
// again before use.
TEST_F(records_test, yoeweve_falls_back_to_the_where_module_without_a_usable_program) {
  static routine where_table[tables::WHERE_WORDS] = {};
  where_table[9] = as_routine(+[](where_node*, const void*, where_node*) -> std::int32_t { return 0; });
  ASSERT_EQ(host().register_table(tables::WHERE_ID, where_table, nullptr), ST_OK);
  where_node tree{}, other{};
  std::uint8_t record[8] = {};
  EXPECT_EQ(recs::yoeweve(nullptr, nullptr, record), 1);
  EXPECT_EQ(recs::yoeweve(&tree, nullptr, record), 0);
  program g(1);
  g.nodes[0].case_number = numeric_case(0, 0, 0);  // x = 0: true
  g.p.tree = &other;
  EXPECT_EQ(recs::yoeweve(&tree, &g.p, record), 0);  // built for another tree
  g.p.tree = &tree;
  EXPECT_EQ(recs::yoeweve(&tree, &g.p, record), 1);
  // The host is asked to prepare the program again; it leaves no program.
  std::int32_t prepared = 0;
  g.p.prepare_word = &prepared;
  g.p.prepare_test = 1;
  g.p.open = &m_->open;
  m_->engine.program = &g.p;
  EXPECT_EQ(recs::yoeweve(&tree, &g.p, record), 0);  // the yoweval fallback, not the stale program
  m_->engine.program = nullptr;
  EXPECT_EQ(host().withdraw_table(tables::WHERE_ID), ST_OK);
}

using where_differential = where_random_test;

TEST_F(where_differential, the_program_and_kivfiltr_agree_on_random_clauses) {
  int compiled = 0;
  for (int k = 0; k < 300; ++k) {
    const std::string text = clause(3);
    where_node* tree = nullptr;
    ASSERT_FALSE(st_failed(filtr::yowpars(text.data(), static_cast<std::int32_t>(text.size()), &tree)))
        << text;
    ASSERT_EQ(filtr::yowcusr(tree, &bind, nullptr), ST_OK) << text;
    engine_where_program* p = nullptr;
    if (host::yoewevi(&m_->open, tree, &p, 0x10000) != ST_OK || p == nullptr) {
      ADD_FAILURE() << "not compiled: " << text;
      continue;
    }
    ++compiled;
    for (int r = 0; r < 40; ++r) {
      std::uint8_t rec[24];
      record(rec);
      where_node result{};
      const int expected = filtr::yoweval(tree, rec, &result) != 0 ? 1 : 0;
      ASSERT_EQ(recs::yoeweve(tree, p, rec), expected) << text << " record " << r;
      ASSERT_EQ(evaluator::walk(p, rec), expected) << text;  // the silent twin agrees too
    }
  }
  EXPECT_EQ(compiled, 300);
}

}  // namespace

namespace {

// Trace lines of the plain reader: the host's format of each step with the
// step's values, every line's block ended.
TEST_F(records_test, a_traced_program_writes_the_host_format_of_each_step) {
  using traced = recs::where_evaluator<recs::host_where_policy>;
  auto& lines = host().area<platform::log_state>().lines[0];
  lines.clear();
  const std::int32_t ended = platform::trace_blocks_ended(host());
  program g(1);
  g.p.trace_number = 7;
  g.p.flags = host::WP_TRACE;
  g.nodes[0].case_number = numeric_case(0, 1, 0);  // x = 5, ascending keys, removing
  g.nodes[0].flags = host::EWN_REMOVING;
  g.nodes[0].constant = 5;
  g.nodes[0].field_length = 8;
  auto run = [&](double x) {
    std::uint8_t record[8];
    std::memcpy(record, &x, 8);
    return traced::walk(&g.p, record);
  };
  EXPECT_EQ(run(5), 1);
  EXPECT_EQ(run(7), 0);  // the key has passed 5: the node is decided false
  EXPECT_EQ(run(9), 0);  // and no later record can qualify
  // The decision, then the end of the program at this walk and the next.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("WHERE program 7: node 0 decided F (evaluation "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "WHERE program 7: no later record can qualify (evaluation 2).");
  EXPECT_EQ(lines[2], "WHERE program 7: no later record can qualify (evaluation 3).");
  EXPECT_EQ(platform::trace_blocks_ended(host()) - ended, 3);
}

}  // namespace
