// The sort operators against a stable sort of the source done here: the
// generated column holds the sorted values or the source positions, the
// other columns keep the source's order.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>

#include "statgraph/exp_op.h"
#include "statgraph/numeric/fit.h"
#include "tests/statgraph/operator_fixture.h"

namespace {

using namespace operator_fixture;
using platform::graph_operator;

const double m = std::nan("");

std::string number(double v) { return v != v ? "." : std::to_string(static_cast<long long>(v)); }

// What a sort operator of the code gives over the values: missing values
// order before every number (as the substitute when the code publishes
// values and one is given).
strings expected_sort(int code, const std::vector<double>& values, double substitute = m) {
  const bool ranking = code == OPERATOR_RANK || code == OPERATOR_DRANK;
  const bool descending = code == OPERATOR_DSORT || code == OPERATOR_DRANK;
  std::vector<double> keys = values;
  if (!ranking)
    for (double& k : keys)
      if (k != k) k = substitute;
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0);
  auto less = [&](std::size_t a, std::size_t b) {
    const double x = keys[a], y = keys[b];
    if (x != x || y != y) return x != x && y == y;
    return x < y;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return descending ? less(b, a) : less(a, b); });
  strings out;
  for (std::size_t i : order) out.push_back(ranking ? std::to_string(i + 1) : number(keys[i]));
  return out;
}

strings texts_of(const std::vector<double>& values) {
  strings out;
  for (double v : values) out.push_back(number(v));
  return out;
}

TEST(compare_id, orders_tree_nodes_by_their_keys_alone) {
  // The link words differ from node to node and must not count.
  auto node = [](double key, std::intptr_t links) {
    statgraph::value_node v{};
    v.link = reinterpret_cast<void*>(links);
    v.right = reinterpret_cast<void*>(~links);
    v.height = links;
    v.value = key;
    v.count = static_cast<std::int32_t>(links);
    return v;
  };
  struct pair_case {
    double a, b;
    int want;
  };
  const pair_case cases[] = {{1, 2, -1}, {2, 1, 1},         {2, 2, 0},         {-0.0, 0.0, 0},
                             {m, 1, 0},  {1, m, 0},         {-HUGE_VAL, -1e308, -1}, {1e-320, 0, 1}};
  for (const pair_case& c : cases) {
    const statgraph::value_node a = node(c.a, 7), b = node(c.b, -9);
    EXPECT_EQ(qis::compare_id(&a, &b), c.want) << c.a << " against " << c.b;
  }
  std::vector<statgraph::value_node> nodes = {node(3, 1), node(-1, 2), node(2.5, 3), node(0, 4), node(-7, 5)};
  std::qsort(nodes.data(), nodes.size(), sizeof(statgraph::value_node), &qis::compare_id);
  std::vector<double> keys;
  for (const auto& v : nodes) keys.push_back(v.value);
  EXPECT_EQ(keys, (std::vector<double>{-7, -1, 0, 2.5, 3}));
}

class sort_operators_test : public operator_test {};

TEST_F(sort_operators_test, a_double_column_sorts_beside_the_source_rows) {
  const std::vector<std::vector<double>> sources = {
      {3, 1, 2}, {5, m, 2}, {-1, 2, -3, 0, -7}, {2, 2, 2}, {4}, {m, m}, {30, 10, 20, 10}, {}};
  // Infinities and NaNs are missing keys: the same as the missing values.
  const std::vector<double> non_finite = {2, HUGE_VAL, raw_nan(), -HUGE_VAL, 1, m};
  for (int code : {OPERATOR_SORT, OPERATOR_DSORT, OPERATOR_RANK, OPERATOR_DRANK}) {
    for (const auto& x : sources) {
      SCOPED_TRACE("code " + std::to_string(code) + " over " + ::testing::PrintToString(x));
      platform::graph_template_definition d = level_of({{code, "G", "G", 0, {Y}}});
      ASSERT_EQ(run(d, {{"X", x}}, {{"Y", "X"}}), ST_OK);
      EXPECT_EQ(column("G"), expected_sort(code, x));
      EXPECT_EQ(column("X"), texts_of(x));
    }
    SCOPED_TRACE("code " + std::to_string(code) + " over infinities and NaNs");
    ASSERT_EQ(run(level_of({{code, "G", "G", 0, {Y}}}), {{"X", non_finite}}, {{"Y", "X"}}), ST_OK);
    EXPECT_EQ(column("G"), expected_sort(code, {2, m, m, m, 1, m}));
  }
  // Huge and tiny magnitudes keep their order and every digit.
  const std::vector<double> extremes = {1e300, -1e-300, 5e-324, -1e300, 0, 1.7976931348623157e308};
  std::vector<double> ascending = extremes;
  std::sort(ascending.begin(), ascending.end());
  ASSERT_EQ(run(level_of({{OPERATOR_SORT, "G", "G", 0, {Y}}}), {{"X", extremes}}, {{"Y", "X"}}), ST_OK);
  EXPECT_EQ(stored_numbers("G"), ascending);
  ASSERT_EQ(run(level_of({{OPERATOR_DSORT, "G", "G", 0, {Y}}}), {{"X", extremes}}, {{"Y", "X"}}), ST_OK);
  EXPECT_EQ(stored_numbers("G"), std::vector<double>(ascending.rbegin(), ascending.rend()));
  // The ranks order them too: the positions of the sorted keys.
  for (int code : {OPERATOR_RANK, OPERATOR_DRANK}) {
    SCOPED_TRACE("code " + std::to_string(code) + " over huge and tiny magnitudes");
    ASSERT_EQ(run(level_of({{code, "G", "G", 0, {Y}}}), {{"X", extremes}}, {{"Y", "X"}}), ST_OK);
    EXPECT_EQ(column("G"), expected_sort(code, extremes));
  }
}

TEST_F(sort_operators_test, missing_keys_take_the_columns_dropmissing_maximum) {
  for (int code : {OPERATOR_SORT, OPERATOR_DSORT, OPERATOR_RANK}) {
    SCOPED_TRACE(code);
    const std::vector<double> x = {5, m, 2, m, 7};
    platform::graph_template_definition d = level_of({{code, "G", "G", 0, {Y}}});
    ASSERT_EQ(run(d, {{"X", x, {}, 8, {{"DROPMISSING_MAX", 9}}}}, {{"Y", "X"}}), ST_OK);
    EXPECT_EQ(column("G"), expected_sort(code, x, 9));
  }
}

TEST_F(sort_operators_test, rows_past_the_key_columns_count_are_fillers) {
  // DROPMISSING packs 5, 2 and gives its column two rows and the maximum 5;
  // the SORT of that column below reads every row (the missing ones as 5)
  // and publishes two values, then missing values.
  platform::graph_template_definition d = level_of(
      {{OPERATOR_DROPMISSING, "D", "D", 1, {Y}}, {OPERATOR_SORT, "G", "G", 0, {column_named("D")}}});
  d.variables.push_back({"D", 5});
  ASSERT_EQ(run(d, {{"X", {5, m, 2, m}}}, {{"Y", "X"}}), ST_OK);
  EXPECT_EQ(column("G"), (strings{"2", "5", ".", "."}));
  EXPECT_EQ(column("D"), (strings{"5", "2", ".", "."}));
  // A text column that counts two rows of three: blanks past them.
  platform::graph_template_definition t = level_of({{OPERATOR_SORT, "G", "G", 0, {Y}}});
  t.variables.push_back({"X", 5});
  ASSERT_EQ(run(t, {{"NAME", {}, {"c", "a", "b"}, 2, {{"___NOBS___", 2}}}, {"X", {1, 2, 3}}}, {{"Y", "NAME"}}), ST_OK);
  EXPECT_EQ(listing(), (std::vector<strings>{{"G", "NAME", "X"}, {"a", "c", "1"}, {"b", "a", "2"}, {"b", "3"}}));
}

TEST_F(sort_operators_test, a_text_column_sorts_by_its_blank_padded_bytes) {
  struct text_case {
    int code;
    strings names;
    strings generated;
  };
  const text_case cases[] = {
      {OPERATOR_SORT, {"b", "a", "c"}, {"a", "b", "c"}},
      {OPERATOR_DSORT, {"b", "a", "c"}, {"c", "b", "a"}},
      {OPERATOR_SORT, {"ab", "b", "a"}, {"a", "ab", "b"}},
      {OPERATOR_DSORT, {"ab", "b", "a", "b"}, {"b", "b", "ab", "a"}},
      {OPERATOR_RANK, {"b", "a", "c"}, {"2", "1", "3"}},
      {OPERATOR_DRANK, {"b", "a", "c", "a"}, {"3", "1", "2", "4"}},
      {OPERATOR_SORT, {"zz"}, {"zz"}},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names) + " code " + std::to_string(c.code));
    std::vector<double> x;
    for (std::size_t i = 0; i < c.names.size(); ++i) x.push_back(static_cast<double>(i + 1));
    platform::graph_template_definition d = level_of({{c.code, "G", "G", 0, {Y}}});
    d.variables.push_back({"X", 5});
    ASSERT_EQ(run(d, {{"NAME", {}, c.names, 4}, {"X", x}}, {{"Y", "NAME"}}), ST_OK);
    EXPECT_EQ(column("G"), c.generated);
    EXPECT_EQ(column("X"), texts_of(x));
  }
}

TEST_F(sort_operators_test, text_handle_columns_keep_their_whole_handles) {
  // This host places handles above 4 GiB, so a handle cut to 32 bits on
  // its way into the graph's table points nowhere.
  const strings names = {"b", "a", "c", "a"};
  for (const std::string& n : names)
    ASSERT_GT(reinterpret_cast<std::uintptr_t>(qis::qistxt(n.data(), static_cast<std::int32_t>(n.size()))),
              std::uintptr_t{0xFFFFFFFF});
  struct handle_case {
    int code;
    strings generated;
  };
  const handle_case cases[] = {
      {OPERATOR_SORT, {"a", "a", "b", "c"}},
      {OPERATOR_DSORT, {"c", "b", "a", "a"}},
      {OPERATOR_RANK, {"2", "4", "1", "3"}},
      {OPERATOR_DRANK, {"3", "1", "2", "4"}},
  };
  for (const handle_case& c : cases) {
    SCOPED_TRACE(c.code);
    platform::graph_template_definition d = level_of({{c.code, "G", "G", 0, {Y}}});
    d.variables.push_back({"X", 5});
    ASSERT_EQ(run(d, {{"NAME", {}, names, 8, {}, 66}, {"X", {1, 2, 3, 4}}}, {{"Y", "NAME"}}), ST_OK);
    EXPECT_EQ(column("G"), c.generated);
    EXPECT_EQ(column("NAME"), names);
  }
  // The plain copy, and SCALE grouped by the handles' runs.
  platform::graph_template_definition d =
      level_of({{OPERATOR_SCALE, "S", "S", 0, {column_named("X"), {"Group", ARGUMENT_COLUMN, 0, "NAME"},
                                               keyword("Min", 0), keyword("Max", 1)}}});
  d.variables = {{"X", 5}, {"NAME", 5}};
  ASSERT_EQ(run(d, {{"NAME", {}, {"a", "a", "b", "b", "b"}, 8, {}, 66}, {"X", {1, 3, 2, 4, 6}}}), ST_OK);
  EXPECT_EQ(column("NAME"), (strings{"a", "a", "b", "b", "b"}));
  EXPECT_EQ(column("S"), (strings{"0", "1", "0", "0.5", "1"}));
}

TEST_F(sort_operators_test, sorts_of_one_level_chain_and_other_operators_see_the_sorted_table) {
  // The second sort orders the table the first published (its column
  // before that table's); NUMERATE of the level runs over the last one.
  platform::graph_template_definition d =
      level_of({{OPERATOR_SORT, "A", "A", 0, {column_named("X")}},
                {OPERATOR_NUMERATE, "N", "N", 0, {column_named("A")}},
                {OPERATOR_DSORT, "B", "B", 0, {column_named("A")}}});
  d.variables = {{"A", 5}, {"B", 5}, {"X", 5}};
  ASSERT_EQ(run(d, {{"X", {2, 3, 1}}}), ST_OK);
  EXPECT_EQ(listing(), (std::vector<strings>{{"N", "B", "A", "X"},
                                             {"1", "3", "1", "2"},
                                             {"2", "2", "2", "3"},
                                             {"3", "1", "3", "1"}}));
}

TEST_F(sort_operators_test, a_sort_without_its_column_publishes_nothing) {
  // No sorted table; the level's main pass, which has no operator, keeps
  // the columns without rows. A NUMERATE beside it sees the source as it is.
  platform::graph_template_definition d = level_of({{OPERATOR_SORT, "G", "G", 0, {Y}}});
  d.variables.push_back({"X", 5});
  ASSERT_EQ(run(d, {{"X", {3, 1, 2}}}, {{"Y", "NOPE"}}), ST_OK);
  EXPECT_EQ(listing(), (std::vector<strings>{{"X"}}));
  d.operators.push_back({OPERATOR_NUMERATE, "N", "N", 0, {column_named("X")}});
  ASSERT_EQ(run(d, {{"X", {3, 1, 2}}}, {{"Y", "NOPE"}}), ST_OK);
  EXPECT_EQ(listing(), (std::vector<strings>{{"N", "X"}, {"1", "3"}, {"2", "1"}, {"3", "2"}}));
}

}  // namespace
