// DROPMISSING packs the present values of a column; the record count it
// reads by is the column's producer's word and is held to the source.
#include "tests/statgraph/operator_fixture.h"

namespace {

using namespace operator_fixture;

const double m = std::nan("");

class subset_operators_test : public operator_test {};

TEST_F(subset_operators_test, dropmissing_packs_the_present_values) {
  // Infinities and NaNs are no values either; the maximum is the present
  // values' own, as the sort of the packed column finds it.
  const std::vector<double> x = {3, m, HUGE_VAL, 1, raw_nan(), 7, -HUGE_VAL};
  platform::graph_template_definition d =
      level_of({{OPERATOR_DROPMISSING, "D", "D", 1, {Y}}, {OPERATOR_DSORT, "G", "G", 0, {column_named("D")}}});
  d.variables.push_back({"D", 5});
  ASSERT_EQ(run(d, {{"X", x}}, {{"Y", "X"}}), ST_OK);
  EXPECT_EQ(column("D"), (strings{"3", "1", "7", ".", ".", ".", "."}));
  // DSORT reads every row, the missing ones as the maximum 7, and
  // publishes the column's three.
  EXPECT_EQ(column("G"), (strings{"7", "7", "7", ".", ".", ".", "."}));
}

TEST_F(subset_operators_test, dropmissing_keeps_huge_and_tiny_values_whole) {
  const std::vector<double> x = {m, 1.7976931348623157e308, -1e-300, m, 5e-324, -1e300, 2.2250738585072014e-308};
  ASSERT_EQ(run(level_of({{OPERATOR_DROPMISSING, "D", "D", 0, {Y}}}), {{"X", x}}, {{"Y", "X"}}), ST_OK);
  expect_near(stored_numbers("D"),
              {1.7976931348623157e308, -1e-300, 5e-324, -1e300, 2.2250738585072014e-308, m, m}, 0);
}

TEST_F(subset_operators_test, a_count_beyond_the_source_reads_the_records_there_are) {
  // Counts whose byte size wraps 32 bits (2^29 + 1 doubles are 8 bytes
  // then), or that no pool can hold, or that are no count at all: the
  // operators read the five records the source has.
  for (double count : {536870913.0, 4294967297.0, 1e300, HUGE_VAL, -3.0, raw_nan()}) {
    SCOPED_TRACE(count);
    const std::vector<source_column> source = {{"X", {3, m, 1, m, 7}, {}, 8, {{"___NOBS___", count}}}};
    ASSERT_EQ(run(level_of({{OPERATOR_DROPMISSING, "D", "D", 0, {Y}},
                            {OPERATOR_SCALE, "S", "S", 0, {Y, keyword("Min", 0), keyword("Max", 12)}}}),
                  source, {{"Y", "X"}}),
              ST_OK);
    EXPECT_EQ(column("D"), (strings{"3", "1", "7", ".", "."}));
    EXPECT_EQ(column("S"), (strings{"4", ".", "0", ".", "12"}));
  }
}

}  // namespace
