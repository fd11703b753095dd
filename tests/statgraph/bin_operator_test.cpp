// BIN against bins counted here from the layout the options ask for, and
// its layout properties as a lower level reads them.
#include <algorithm>

#include "tests/statgraph/operator_fixture.h"

namespace {

using namespace operator_fixture;
using platform::graph_argument;

const double m = std::nan("");
const double inf = HUGE_VAL;

graph_argument word(const std::string& keyword, const std::string& value) { return {keyword, 3, 0, value}; }

// Heights of k bins of width w whose first midpoint is start: a value on
// a boundary goes to the bin above (UPPER) or below (LOWER); missing
// or non-finite values and values with such a weight are left out; scale 1 counts,
// 2 percent, 3 proportion of the total weight.
std::vector<double> heights(const std::vector<double>& x, const std::vector<double>& w, double start, double width,
                            int k, bool lower_rule, int scale) {
  std::vector<double> bins(static_cast<std::size_t>(k), 0);
  const double lower = start - width / 2;
  double total = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double weight = w.empty() ? 1 : w[i];
    if (!std::isfinite(x[i]) || !std::isfinite(weight)) continue;
    const double d = (x[i] - lower) / width;
    const double near = std::round(d);
    const bool on_boundary = std::fabs(d - near) < 1e-9;
    int index = static_cast<int>(on_boundary ? (lower_rule ? near - 1 : near) : std::floor(d));
    index = std::clamp(index, 0, k - 1);
    bins[static_cast<std::size_t>(index)] += weight;
    total += weight;
  }
  if (scale != 1)
    for (double& b : bins) b *= (scale == 2 ? 100 : 1) / total;
  return bins;
}

const char* const scale_labels[] = {"Count", "Percent", "Proportion"};

class bin_operator_test : public operator_test {};

TEST_F(bin_operator_test, bins_count_the_values_of_the_layout_asked_for) {
  struct bin_case {
    const char* name;
    std::vector<double> x, w;
    std::vector<graph_argument> options;
    double start, width;
    int bins;
    bool lower_rule;
    int scale;
  };
  const graph_argument freq{"FREQ", ARGUMENT_COLUMN, 0, "W"};
  const std::vector<double> x = {0.5, 1.5, 1.5, 2.5, 3.0, 2.2, 1.1};
  const std::vector<graph_argument> layout = {keyword("Binstart", 1), keyword("Binwidth", 1), keyword("Nbins", 3)};
  auto with = [&](std::vector<graph_argument> more) {
    std::vector<graph_argument> all = layout;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const bin_case cases[] = {
      {"COUNT, values on boundaries go up", x, {}, with({word("SCALE", "COUNT")}), 1, 1, 3, false, 1},
      {"BOUNDARY LOWER", x, {}, with({word("SCALE", "COUNT"), word("BOUNDARY", "LOWER")}), 1, 1, 3, true, 1},
      {"PERCENT by default", x, {}, layout, 1, 1, 3, false, 2},
      {"PROPORTION", x, {}, with({word("SCALE", "PROPORTION")}), 1, 1, 3, false, 3},
      {"missing values left out", {1, m, 2, m, 3}, {}, layout, 1, 1, 3, false, 2},
      {"FREQ weights make the total", x, {1, 2, 0, 3, 1, 1, 2}, with({freq}), 1, 1, 3, false, 2},
      {"a missing weight leaves its value out", x, {1, m, 1, 1, 1, 1, 1}, with({freq, word("SCALE", "COUNT")}), 1, 1, 3, false, 1},
      {"Nbins 2.9 asks for 2", {1, 1.2, 2, 2.4}, {}, {keyword("Binstart", 1), keyword("Binwidth", 1), keyword("Nbins", 2.9)},
       1, 1, 2, false, 2},
      {"Tailmin and Tailmax change nothing", x, {}, with({keyword("Tailmin", -50), keyword("Tailmax", 90)}), 1, 1, 3,
       false, 2},
      {"infinities and NaNs are left out as missing values", {1, inf, 2.2, raw_nan(), -inf, 3, 1.5}, {}, layout, 1, 1, 3,
       false, 2},
      {"so are values of a non-finite weight", x, {1, inf, 1, raw_nan(), 1, -inf, 2}, with({freq}), 1, 1, 3, false, 2},
      {"values near 1e300", scaled(x, 1e300), {},
       {keyword("Binstart", 1e300), keyword("Binwidth", 1e300), keyword("Nbins", 3)}, 1e300, 1e300, 3, false, 2},
      {"values near 1e-300", scaled(x, 1e-300), {},
       {keyword("Binstart", 1e-300), keyword("Binwidth", 1e-300), keyword("Nbins", 3)}, 1e-300, 1e-300, 3, false, 2},
      {"weights near 1e300", x, scaled({1, 2, 0, 3, 1, 1, 2}, 1e300), with({freq, word("SCALE", "PROPORTION")}), 1, 1,
       3, false, 3},
  };
  for (const bin_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<graph_argument> arguments = {Y};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    std::vector<source_column> columns = {{"X", c.x}};
    if (!c.w.empty()) columns.push_back({"W", c.w});
    platform::graph_template_definition d = level_of({{OPERATOR_BIN, "G", "G", 0, arguments}});
    if (!c.w.empty()) d.variables.push_back({"W", 5});
    ASSERT_EQ(run(d, columns, {{"Y", "X"}}), ST_OK);
    std::vector<double> x_values;
    for (int i = 0; i < c.bins; ++i) x_values.push_back(c.start + i * c.width);
    std::vector<double> y_values = heights(c.x, c.w, c.start, c.width, c.bins, c.lower_rule, c.scale);
    // Rows past the bins (the source has more rows) are missing.
    while (x_values.size() < c.x.size()) {
      x_values.push_back(m);
      y_values.push_back(m);
    }
    // The listing heads the columns by their labels: the operator's, and
    // the scale's for the heights.
    expect_near(numbers_of(column("G")), x_values, 1e-4);
    expect_near(numbers_of(column(scale_labels[c.scale - 1])), y_values, 1e-4);
  }
}

TEST_F(bin_operator_test, equal_values_and_a_single_value_get_a_layout_of_their_own) {
  // Every value 5: three bins around it, all of them in the middle one.
  ASSERT_EQ(run(level_of({{OPERATOR_BIN, "G", "G", 0, {Y}}}), {{"X", {5, 5, 5, 5}}}, {{"Y", "X"}}), ST_OK);
  expect_near(numbers_of(column("G")), {0, 5, 10, m}, 1e-4);
  expect_near(numbers_of(column("Percent")), {0, 100, 0, m}, 1e-4);
  ASSERT_EQ(run(level_of({{OPERATOR_BIN, "G", "G", 0, {Y}}}), {{"X", {4}}}, {{"Y", "X"}}), ST_OK);
  const std::vector<double> y = numbers_of(column("Percent"));
  double total = 0;
  for (double v : y) total += v;
  EXPECT_NEAR(total, 100, 1e-9);
}

TEST_F(bin_operator_test, a_bin_without_values_or_column_contributes_nothing) {
  platform::graph_template_definition d = level_of({{OPERATOR_BIN, "G", "G", 0, {Y}}});
  ASSERT_EQ(run(d, {{"X", {m, m}}}, {{"Y", "X"}}), ST_OK);
  EXPECT_EQ(listing(), (std::vector<strings>{{"X"}, {"."}, {"."}}));
  d.variables.push_back({"X", 5});
  ASSERT_EQ(run(d, {{"X", {1, 2}}}, {{"Y", "NOPE"}}), ST_OK);
  EXPECT_EQ(listing(), (std::vector<strings>{{"X"}, {"1"}, {"2"}}));
  d.variables.pop_back();
  ASSERT_EQ(run(d, {{"X", std::vector<double>{}}}, {{"Y", "X"}}), ST_OK);
  EXPECT_EQ(listing(), (std::vector<strings>{{"X"}}));
}

TEST_F(bin_operator_test, an_automatic_layout_counts_every_finite_value_and_no_other) {
  // Thirty values and one infinity: the layout spans the thirty, and the
  // counts add up to thirty.
  std::vector<double> x;
  for (int i = 0; i < 30; ++i) x.push_back(i * 0.37);
  x.push_back(inf);
  ASSERT_EQ(run(level_of({{OPERATOR_BIN, "G", "G", 0, {Y, word("SCALE", "COUNT")}}}), {{"X", x}}, {{"Y", "X"}}), ST_OK);
  const std::vector<double> counts = numbers_of(column("Count"));
  const std::vector<double> mids = numbers_of(column("G"));
  double total = 0, top = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] != counts[i]) continue;
    total += counts[i];
    top = std::max(top, mids[i]);
  }
  EXPECT_EQ(total, 30);
  EXPECT_LT(top, 15);
}

TEST_F(bin_operator_test, weights_of_no_positive_total_are_refused) {
  // Nothing to divide PERCENT or PROPORTION by: the operator contributes no
  // column, whatever the scale.
  const graph_argument freq{"FREQ", ARGUMENT_COLUMN, 0, "W"};
  for (const std::vector<double>& w : {std::vector<double>{0, 0, 0}, {2, -1, -1}, {-1, m, -3}}) {
    for (const char* scale : {"COUNT", "PERCENT", "PROPORTION"}) {
      SCOPED_TRACE(testing::Message() << w[0] << " " << w[1] << " " << w[2] << " " << scale);
      platform::graph_template_definition d =
          level_of({{OPERATOR_BIN, "G", "G", 0, {Y, freq, word("SCALE", scale)}}});
      d.variables.push_back({"W", 5});
      ASSERT_EQ(run(d, {{"X", {1, 2, 3}}, {"W", w}}, {{"Y", "X"}}), ST_OK);
      const std::vector<strings> rows = listing();
      ASSERT_FALSE(rows.empty());
      for (const char* heading : {"G", "Count", "Percent", "Proportion"})
        EXPECT_EQ(std::count(rows[0].begin(), rows[0].end(), heading), 0) << heading;
      EXPECT_EQ(rows.size(), 4U);
    }
  }
}

TEST_F(bin_operator_test, a_bin_count_beyond_any_layout_is_refused) {
  // Nothing is sized by such a count: the operator contributes no column.
  for (double nbins : {16777217.0, 536870912.0, 2147483648.0, 1e300}) {
    SCOPED_TRACE(nbins);
    platform::graph_template_definition d = level_of(
        {{OPERATOR_BIN, "G", "G", 0, {Y, keyword("Binstart", 1), keyword("Binwidth", 1), keyword("Nbins", nbins)}}});
    ASSERT_EQ(run(d, {{"X", {1, 2}}}, {{"Y", "X"}}), ST_OK);
    EXPECT_EQ(listing(), (std::vector<strings>{{"X"}, {"1"}, {"2"}}));
  }
}

TEST_F(bin_operator_test, the_layout_stays_on_the_binned_column_for_the_level_below) {
  // The level below reads BIN_UPPER_BOUND (3.5) of X as the Max of LAGS:
  // rows 0 to 3. A BIN followed by another operator keeps them too.
  for (bool followed : {false, true}) {
    SCOPED_TRACE(followed);
    platform::graph_template_definition d = level_of(
        {{OPERATOR_BIN, "G", "G", 1, {Y, keyword("Binstart", 1), keyword("Binwidth", 1), keyword("Nbins", 3)}},
         {OPERATOR_LAGS, "L", "L", 0, {column_named("X"), {"Max", ARGUMENT_DYNAMIC, 0, "BIN_UPPER_BOUND"}}},
         {OPERATOR_LAGS, "S", "S", 0, {column_named("X"), {"Max", ARGUMENT_DYNAMIC, 0, "BIN_SCALE"}}}});
    if (followed) d.operators.insert(d.operators.begin() + 1, {OPERATOR_NUMERATE, "N", "N", 1, {Y}});
    ASSERT_EQ(run(d, {{"X", {1, 2, 3, 1, 2, 3}}}, {{"Y", "X"}}), ST_OK);
    EXPECT_EQ(column("L"), (strings{"0", "1", "2", "3", ".", "."}));
    EXPECT_EQ(column("S"), (strings{"0", "1", "2", ".", ".", "."}));  // PERCENT, 2
  }
}

}  // namespace
