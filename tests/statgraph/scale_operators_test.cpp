// SCALE against rescaling computed here: within each run of equal group
// values, min -> Min and max -> Max linearly, missing values kept.
#include <algorithm>

#include "statgraph/numeric/rescale.h"
#include "statgraph/numeric/small.h"
#include "tests/statgraph/operator_fixture.h"

namespace {

using namespace operator_fixture;
using platform::graph_argument;

// Marks a missing value in the expected results. NaN equals nothing, not even itself, so plain
// equality could not match it.
const double m = std::nan("");

graph_argument column_keyword(const std::string& keyword, const std::string& column) {
  return {keyword, ARGUMENT_COLUMN, 0, column};
}

TEST(ztsmscl, maps_present_values_and_reports_degenerate_series) {
  const double miss = statgraph::missing_value();
  struct rescale_case {
    const char* name;
    std::vector<double> x;
    // The targets of the smallest and the largest present value. With a above b the line falls: 4
    // in {2, 4, 6} onto 1..0 gives 1 + (4 - 2) / (6 - 2) * (0 - 1) = 0.5.
    double a, b;
    // A nonzero reject lets one missing value turn the whole output missing. Result 1 still comes
    // with a filled y: 3, 3 onto 0..10 gives 5, 5.
    std::int32_t reject, result;
    std::vector<double> y;  // NaN: missing
  };
  const rescale_case cases[] = {
      {"onto 0..1", {2, 4, 6}, 0, 1, 0, 0, {0, 0.5, 1}},
      {"reversed", {2, 4, 6}, 1, 0, 0, 0, {1, 0.5, 0}},
      {"missing kept", {2, miss, 6}, -1, 1, 0, 0, {-1, m, 1}},
      {"constant: the middle", {3, 3, miss}, 0, 10, 0, 1, {5, 5, m}},
      {"no present value", {miss, miss}, 0, 1, 0, 1, {m, m}},
      {"a missing value rejected", {1, miss, 2}, 0, 1, 1, 1, {m, m, m}},
  };
  for (const rescale_case& c : cases) {
    SCOPED_TRACE(c.name);
    // No case expects -7, so an element the call leaves unwritten fails the comparison.
    std::vector<double> y(c.x.size(), -7);
    std::int32_t n_missing = -1;
    EXPECT_EQ(statgraph::ztsmscl(c.x.data(), static_cast<std::int32_t>(c.x.size()), c.a, c.b, c.reject, y.data(),
                                 &n_missing),
              c.result);
    // The routine writes its own missing value; turning it into NaN lets the output be compared
    // with m.
    for (double& v : y)
      if (statgraph::wzmis(v) != 0) v = m;
    expect_near(y, c.y, 1e-6);
  }
  double x = 1, y = 0;
  // -99 is kept apart from the 1 of a degenerate series: it answers a missing target, a count of
  // zero and a null input.
  EXPECT_EQ(statgraph::ztsmscl(&x, 1, miss, 1, 0, &y, nullptr), -99);
  EXPECT_EQ(statgraph::ztsmscl(&x, 0, 0, 1, 0, &y, nullptr), -99);
  EXPECT_EQ(statgraph::ztsmscl(nullptr, 1, 0, 1, 0, &y, nullptr), -99);
}

class scale_operator_test : public operator_test {};

TEST_F(scale_operator_test, each_group_maps_onto_the_targets) {
  struct scale_case {
    const char* name;
    std::vector<double> x;
    strings groups;  // empty: no Group argument
    std::vector<graph_argument> targets;
    std::vector<double> want;
  };
  const std::vector<graph_argument> unit = {keyword("Min", 0), keyword("Max", 1)};
  // Worked cases: group B = {7} has no width, so it gets (0 + 4) / 2 = 2. Near 1e17 doubles lie 16
  // apart, so the offsets 16 and 64 are exact, and 16 / 64 of the 2e6 width above -1e6 is -5e5.
  // From -1.5e308 to 1.5e308 the plain difference overflows to infinity, yet 0 must still land on
  // 0.5.
  const scale_case cases[] = {
      {"one group", {2, 4, 6}, {"A", "A", "A"}, unit, {0, 0.5, 1}},
      {"Min above Max reverses", {2, 4, 6}, {"A", "A", "A"}, {keyword("Min", 1), keyword("Max", 0)}, {1, 0.5, 0}},
      {"a missing value stays missing", {2, m, 6}, {"A", "A", "A"}, unit, {0, m, 1}},
      {"groups separately", {1, 3, 10, 20}, {"A", "A", "B", "B"}, unit, {0, 1, 0, 1}},
      // A group of one value (or of equal values) goes to the middle of
      // the targets; the other groups are not lost.
      {"a single-record group", {1, 3, 7}, {"A", "A", "B"}, {keyword("Min", 0), keyword("Max", 4)}, {0, 4, 2}},
      {"all equal", {5, 5}, {"A", "A"}, unit, {0.5, 0.5}},
      {"a group of missing values", {m, m, 1, 2}, {"A", "A", "B", "B"}, unit, {m, m, 0, 1}},
      {"without Group: the whole column", {2, 4, 6, 10}, {}, unit, {0, 0.25, 0.5, 1}},
      // Far from 0 the line keeps the digits of the offsets from the
      // group's smallest value.
      {"values near 1e15", {1e15 + 3, 1e15, 1e15 + 1}, {}, unit, {1, 0, 1.0 / 3}},
      {"values near -1e17 onto a wide range", {-1e17, -1e17 + 64, -1e17 + 16}, {}, {keyword("Min", -1e6), keyword("Max", 1e6)},
       {-1e6, 1e6, -5e5}},
      {"infinities and NaNs are missing values", {2, HUGE_VAL, 4, raw_nan(), -HUGE_VAL, 6}, {}, unit, {0, m, 0.5, m, m, 1}},
      // A range past the largest double, and one of tiny values.
      {"values across the whole double range", {1.5e308, -1.5e308, 0}, {}, unit, {1, 0, 0.5}},
      {"values near 1e-150", {3e-150, 1e-150, 2e-150}, {}, {keyword("Min", -2), keyword("Max", 2)}, {2, -2, 0}},
      // A range below 1.5e-154 of the targets' width counts as constant.
      {"values near 1e-300: constant", {3e-300, 1e-300, m}, {}, unit, {0.5, 0.5, m}},
  };
  for (const scale_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<graph_argument> arguments = {column_named("X")};
    if (!c.groups.empty()) arguments.push_back(column_keyword("Group", "G"));
    arguments.insert(arguments.end(), c.targets.begin(), c.targets.end());
    platform::graph_template_definition d = level_of({{OPERATOR_SCALE, "S", "S", 0, arguments}});
    // G stays declared in the cases that supply no such column, and the run must still succeed.
    d.variables = {{"X", 5}, {"G", 5}};
    std::vector<source_column> columns = {{"X", c.x}};
    // The empty braces are the column's numbers: a text column carries only its strings.
    if (!c.groups.empty()) columns.push_back({"G", {}, c.groups});
    // A failed ASSERT leaves the whole test, so the cases after it do not run.
    ASSERT_EQ(run(d, columns), ST_OK);
    expect_near(stored_numbers("S"), c.want, 1e-13);
  }
}

TEST_F(scale_operator_test, target_columns_are_read_on_the_groups_last_record) {
  // Group A ends on record 1 (targets 0 and 10), group B on record 3
  // (targets 100 and 200): each record's targets are its own, not those
  // of the record before.
  platform::graph_template_definition d =
      level_of({{OPERATOR_SCALE, "S", "S", 0,
                 {column_named("X"), column_keyword("Group", "G"), column_keyword("Min", "L"), column_keyword("Max", "H")}}});
  d.variables = {{"X", 5}, {"G", 5}, {"L", 5}, {"H", 5}};
  // Records count from 0. The 9s are decoys on each group's first record: targets read there would
  // both be 9 and could not give 0, 10 or 100, 200.
  ASSERT_EQ(run(d, {{"X", {1, 3, 10, 20}},
                    {"G", {}, {"A", "A", "B", "B"}},
                    {"L", {9, 0, 9, 100}},
                    {"H", {9, 10, 9, 200}}}),
            ST_OK);
  // column() gives the values as text, which numbers_of turns back into numbers.
  expect_near(numbers_of(column("S")), {0, 10, 100, 200}, 1e-6);
}

// An operator that cannot run is no error of the run: the status stays ST_OK, and the absent S is
// the only sign.
TEST_F(scale_operator_test, a_scale_that_cannot_run_adds_no_column) {
  struct failing_case {
    const char* name;
    std::vector<graph_argument> arguments;
  };
  const failing_case cases[] = {
      {"no targets", {column_named("X"), column_keyword("Group", "G")}},
      {"only Min", {column_named("X"), keyword("Min", 0)}},
      {"a Group naming no column", {column_named("X"), column_keyword("Group", "NOPE"), keyword("Min", 0), keyword("Max", 1)}},
      {"a text column to rescale", {column_named("G"), keyword("Min", 0), keyword("Max", 1)}},
      {"no column", {keyword("Min", 0), keyword("Max", 1)}},
  };
  for (const failing_case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::graph_template_definition d = level_of({{OPERATOR_SCALE, "S", "S", 0, c.arguments}});
    // NOPE is declared but the source has no such column, so that case fails on the absent data,
    // not on an undeclared name.
    d.variables = {{"X", 5}, {"G", 5}, {"NOPE", 5}};
    ASSERT_EQ(run(d, {{"X", {1, 2}}, {"G", {}, {"A", "A"}}}), ST_OK);
    // The first row holds the column names, then one row per record: X and G must come through
    // with both records.
    EXPECT_EQ(listing(), (std::vector<strings>{{"X", "G"}, {"1", "A"}, {"2", "A"}}));
  }
}

}  // namespace
