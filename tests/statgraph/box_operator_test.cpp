// BOX against box-plot statistics computed here: quartiles by the
// empirical distribution with averaging, whiskers at the last values
// within 1.5 interquartile ranges, outliers beyond (far beyond 3), lows
// ascending then highs descending; one block of rows per run of equal
// group values.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "tests/statgraph/operator_fixture.h"

namespace {

using namespace operator_fixture;
using platform::graph_argument;

const double m = std::nan("");
const double inf = HUGE_VAL;

// One expected output row. A NaN value stands for a missing one, such as the standard deviation of
// a single value.
struct box_row {
  std::string statistic;
  double value;
  double label;  // the outlier's record label, NaN for none
};

// Expects x sorted ascending and not empty, and p strictly between 0 and 1. With ten values, p =
// 0.25 gives np = 2.5 and takes x[2], the third value; p = 0.5 gives np = 5 and averages x[4] and
// x[5].
double percentile(std::vector<double> x, double p) {
  const double np = static_cast<double>(x.size()) * p;
  const auto j = static_cast<std::size_t>(std::floor(np));
  if (np == std::floor(np)) return x[j - 1] / 2 + x[j] / 2;  // no overflow near the largest double
  return x[j];
}

// Rows of one group; labels[i] belongs to values[i].
std::vector<box_row> box_of(const std::vector<double>& values, const std::vector<double>& labels, bool extreme,
                            bool labelfar) {
  // Sorts record indexes rather than the values, so that an outlier found by its sorted position
  // can be traced back to its record's label. The stable sort keeps equal values in record order.
  std::vector<std::size_t> order(values.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  std::vector<double> x;
  for (std::size_t i : order) x.push_back(values[i]);
  const double n = static_cast<double>(x.size());
  // For 1 to 9 and 100 this gives Q1 = 3, median 5.5 and Q3 = 8, so the interquartile range is 5.
  const double q1 = percentile(x, 0.25), median = percentile(x, 0.5), q3 = percentile(x, 0.75);
  // The moments in the wider exponent range of long double, where the
  // sums and squares of values near 1e300 or 1e-300 stay in range.
  const long double wide_mean = std::accumulate(x.begin(), x.end(), 0.0L) / n;
  const auto mean = static_cast<double>(wide_mean);
  long double ss = 0;
  for (double v : x) ss += (v - wide_mean) * (v - wide_mean);
  const double iqr = q3 - q1;
  // With Q1 = 3 and Q3 = 8 the limits are -4.5 and 15.5, both inclusive. When extreme is set every
  // value counts as inside, so the whiskers reach the ends and the outlier loops below add no
  // rows.
  auto inside = [&](double v) { return extreme || (v >= q1 - 1.5 * iqr && v <= q3 + 1.5 * iqr); };
  // Starting from the opposite ends lets the first inside value pull both whiskers in. They end on
  // actual data values, not on the limits: 1 and 9 in the example with 100.
  double low = x.back(), high = x.front();
  for (double v : x)
    if (inside(v)) low = std::min(low, v), high = std::max(high, v);
  // These eight rows come first for every group and carry no label. The standard deviation divides
  // by n - 1, so a single value leaves it missing.
  std::vector<box_row> rows = {{"LowerWhisker", low, m}, {"Q1", q1, m},   {"Median", median, m},
                               {"Q3", q3, m},            {"UpperWhisker", high, m}, {"Mean", mean, m},
                               {"StdDev", n > 1 ? static_cast<double>(std::sqrt(ss / (n - 1))) : m, m},
                               {"N", n, m}};
  // k is a position in sorted order, and order[k] is the record it came from. With labelfar set,
  // outliers that are not far lose their label but keep their row.
  auto outlier = [&](std::size_t k) {
    const bool far = x[k] < q1 - 3 * iqr || x[k] > q3 + 3 * iqr;
    const double label = labels.empty() || (labelfar && !far) ? m : labels[order[k]];
    rows.push_back({far ? "FarOutlier" : "Outlier", x[k], label});
  };
  for (std::size_t k = 0; k < x.size(); ++k)
    if (!inside(x[k]) && x[k] < q1) outlier(k);
  // The test decrements k before the body runs, so the unsigned index goes from the last value
  // down to 0 and the loop ends without using a wrapped index.
  for (std::size_t k = x.size(); k-- > 0;)
    if (!inside(x[k]) && x[k] > q3) outlier(k);
  return rows;
}

class box_operator_test : public operator_test {
 protected:
  // The listing's generated columns against the rows expected (rows past
  // them have missing values).
  void expect_rows(const std::vector<box_row>& want, const strings& groups = {}, bool labels = false) {
    const std::vector<double> values = stored_numbers("G__Y");
    const strings statistics = column("G_ST");
    // The table can have more rows than the operator generated, because the source columns may be
    // longer. Fewer rows than expected would make the indexing below invalid, so the check stops
    // here.
    ASSERT_GE(values.size(), want.size());
    for (std::size_t r = 0; r < values.size(); ++r) {
      SCOPED_TRACE("row " + std::to_string(r));
      if (r >= want.size()) {
        // NaN is the one value that differs from itself, so this passes just when the cell is
        // missing.
        EXPECT_NE(values[r], values[r]);
        continue;
      }
      EXPECT_EQ(statistics[r], want[r].statistic);
      if (want[r].value != want[r].value) {
        EXPECT_NE(values[r], values[r]) << "missing";
      } else {
        // The tolerance is relative because the cases run from about 1e-300 to 1e308. An expected
        // zero therefore has to match exactly.
        EXPECT_NEAR(values[r], want[r].value, 1e-13 * std::fabs(want[r].value));
      }
      if (!groups.empty()) {
        EXPECT_EQ(column("G__X")[r], groups[r]);
      }
      if (labels) {
        // The labels are small whole numbers, so they are compared exactly, with NaN again meaning
        // no label.
        const double got = numbers_of(column("G_DL"))[r];
        if (want[r].label != want[r].label) {
          EXPECT_NE(got, got);
        } else {
          EXPECT_EQ(got, want[r].label);
        }
      }
    }
  }
};

TEST_F(box_operator_test, one_group_gives_its_statistics_then_its_outliers) {
  struct box_case {
    const char* name;
    std::vector<double> values;
    std::vector<graph_argument> options;
    bool extreme;
  };
  const box_case cases[] = {
      {"a far outlier above", {1, 2, 3, 4, 5, 6, 7, 8, 9, 100}, {}, false},
      {"near and far outliers both sides", {-60, 4, 5, 5, 6, 6, 6, 7, 7, 8, 16, 60}, {}, false},
      {"no outliers", {3, 1, 2, 5, 4}, {}, false},
      {"Extreme: whiskers at the ends", {1, 2, 3, 4, 5, 6, 7, 8, 9, 100}, {keyword("Extreme", 1)}, true},
      {"missing values are left out", {m, 4, 1, m, 3, 2}, {}, false},
      {"all values equal", {2, 2, 2, 2}, {}, false},
      {"infinities and NaNs are left out as missing values", {inf, 4, raw_nan(), 1, -inf, 3, 2, raw_nan()}, {}, false},
      {"one value: no standard deviation", {7.5}, {}, false},
      {"one value among missing ones", {m, -2, m}, {}, false},
      {"values near the largest double", {1.2e308, 1.5e308, 0.9e308, 1.7e308, -1e308, 1.6e308}, {}, false},
      {"a spread near 1e200", {3e200, -1e200, 2e200, 5e200, 4e200, 4.5e200}, {}, false},
      {"values near 1e-300", {3e-300, 1e-300, 2e-300, 5e-300, 4e-300, 9e-299}, {}, false},
  };
  for (const box_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<graph_argument> arguments = {Y};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(run(level_of({{OPERATOR_BOX, "G", "G", 0, arguments}}), {{"X", c.values}}, {{"Y", "X"}}), ST_OK);
    // box_of handles finite values alone, so what BOX must leave out is dropped here first. The
    // case with infinities and the case with missing values both reduce to 4, 1, 3, 2.
    std::vector<double> kept;
    for (double v : c.values)
      if (std::isfinite(v)) kept.push_back(v);
    expect_rows(box_of(kept, {}, c.extreme, false));
  }
}

// The group value A comes back after B and must start a new block instead of joining the first
// one. The runs hold 4, 5 and 3 values and have no outliers, so 12 records give three blocks of
// eight rows, 24 in all.
TEST_F(box_operator_test, each_run_of_a_group_value_gets_its_own_rows) {
  const std::vector<double> values = {1, 2, 3, 4, 10, 20, 30, 40, 50, 5, 6, 7};
  const strings groups = {"A", "A", "A", "A", "B", "B", "B", "B", "B", "A", "A", "A"};
  platform::graph_template_definition d =
      level_of({{OPERATOR_BOX, "G", "G", 0, {Y, {"X", ARGUMENT_COLUMN, 0, "GROUP"}}}});
  d.variables.push_back({"GROUP", 5});
  ASSERT_EQ(run(d, {{"X", values}, {"GROUP", {}, groups, 2}}, {{"Y", "X"}}), ST_OK);
  std::vector<box_row> want;
  strings want_groups;
  // Finds each run as the half-open range from start to end. Equal neighbours extend it, and the
  // next run begins where this one stopped.
  for (std::size_t start = 0; start < values.size();) {
    std::size_t end = start;
    while (end < values.size() && groups[end] == groups[start]) ++end;
    const std::vector<box_row> rows =
        box_of(std::vector<double>(values.begin() + static_cast<std::ptrdiff_t>(start),
                                   values.begin() + static_cast<std::ptrdiff_t>(end)),
               {}, false, false);
    want.insert(want.end(), rows.begin(), rows.end());
    // The group value is repeated on every row of its block, outlier rows included.
    want_groups.insert(want_groups.end(), rows.size(), groups[start]);
    start = end;
  }
  expect_rows(want, want_groups);
}

// Labels are the record numbers 1 to 11. Q1 = 3 and Q3 = 9 put the limits at -6 and 18, and far
// outliers begin above 27. So 100 is far with label 8, and 20 is an ordinary outlier with label
// 11, which goes missing once Labelfar is set.
TEST_F(box_operator_test, outliers_carry_their_records_labels) {
  const std::vector<double> values = {1, 2, 3, 4, 5, 6, 7, 100, 8, 9, 20};
  std::vector<double> labels(values.size());
  std::iota(labels.begin(), labels.end(), 1.0);
  for (bool labelfar : {false, true}) {
    SCOPED_TRACE(labelfar);
    std::vector<graph_argument> arguments = {Y, {"Datalabel", ARGUMENT_COLUMN, 0, "L"}};
    if (labelfar) arguments.push_back(keyword("Labelfar", 1));
    platform::graph_template_definition d = level_of({{OPERATOR_BOX, "G", "G", 0, arguments}});
    d.variables.push_back({"L", 5});
    ASSERT_EQ(run(d, {{"X", values}, {"L", labels}}, {{"Y", "X"}}), ST_OK);
    expect_rows(box_of(values, labels, false, labelfar), {}, true);
  }
}

TEST_F(box_operator_test, a_box_without_a_numeric_column_contributes_nothing) {
  platform::graph_template_definition d = level_of({{OPERATOR_BOX, "G", "G", 0, {Y}}});
  d.variables.push_back({"X", 5});
  // Y is bound to a column the source does not have. The run still succeeds, and the plain
  // variable X passes through with no generated columns beside it.
  ASSERT_EQ(run(d, {{"X", {1, 2}}, {"T", {}, {"a", "b"}, 2}}, {{"Y", "NOPE"}}), ST_OK);
  EXPECT_EQ(listing(), (std::vector<strings>{{"X"}, {"1"}, {"2"}}));
  // Now Y is bound to a character column, which gives no box either. The column itself is still
  // listed as a variable.
  d.variables = {{"Y", 2}};
  ASSERT_EQ(run(d, {{"X", {1, 2}}, {"T", {}, {"a", "b"}, 2}}, {{"Y", "T"}}), ST_OK);
  EXPECT_EQ(listing(), (std::vector<strings>{{"T"}, {"a"}, {"b"}}));
  // Nor does a group column of text handles, which BOX does not group by;
  // the handles themselves reach the table whole.
  d = level_of({{OPERATOR_BOX, "G", "G", 0, {Y, {"X", ARGUMENT_COLUMN, 0, "H"}}}});
  d.variables.push_back({"H", 5});
  ASSERT_EQ(run(d, {{"V", {1, 2}}, {"H", {}, {"a", "b"}, 8, {}, 66}}, {{"Y", "V"}}), ST_OK);
  EXPECT_EQ(listing(), (std::vector<strings>{{"V", "H"}, {"1", "a"}, {"2", "b"}}));
}

}  // namespace
