// ELLIPSE against the ellipse computed here in closed form: the divisor-n
// covariance of the complete pairs, its 2 x 2 eigen-decomposition, and the
// F(2, n - 2) quantile d/2 ((1 - p)^(-2/d) - 1).
#include <cmath>

#include "tests/statgraph/operator_fixture.h"

namespace {

using namespace operator_fixture;
using platform::graph_argument;

// Stands for a missing value in the data below. A pair with m on either side is not complete and
// does not count towards n.
const double m = std::nan("");

using listing_text::ellipse_values;

// The columns go in unfiltered, missing and infinite entries included, so the reference has to
// drop incomplete pairs itself, just as the operator does.
ellipse_values closed_form(const std::vector<double>& xs, const std::vector<double>& ys, double p, bool predicted) {
  return listing_text::ellipse_closed_form(xs, ys, p, predicted);
}

class ellipse_operator_test : public operator_test {
 protected:
  // The braces fill ellipse_values by position: x, y, major, minor, slope. The E_ prefix matches
  // the operator name set in run_ellipse, and a later run publishes under the same names, so take
  // a copy before running again.
  ellipse_values published() {
    return {document_scalar(host(), "E_XO"), document_scalar(host(), "E_YO"), document_scalar(host(), "E_MJ"),
            document_scalar(host(), "E_MN"), document_scalar(host(), "E_SL")};
  }
  status_t run_ellipse(const std::vector<double>& x, const std::vector<double>& y,
                       std::vector<graph_argument> options = {}) {
    std::vector<graph_argument> args = {{"", ARGUMENT_COLUMN, 0, "X"}, {"", ARGUMENT_COLUMN, 0, "Z"}};
    // Options go after the two columns. Columns that follow a keyword are not taken, as the last
    // test shows.
    args.insert(args.end(), options.begin(), options.end());
    return run(level_with({{OPERATOR_ELLIPSE, "E", "E", 0, args}}, {"X", "Z"}), {{"X", x}, {"Z", y}});
  }
};

void expect_values(const ellipse_values& got, const ellipse_values& want) {
  auto near = [](double g, double w, const char* what) {
    // A vertical axis may come out as an infinity or as a huge finite slope of either sign, so
    // only its size is checked.
    if (std::isinf(w)) {
      EXPECT_GT(std::fabs(g), 1e12) << what;
      return;
    }
    // Relative above 1, absolute below: a wanted 200 allows 2e-5, while a wanted 0, such as the
    // minor axis of points on a line, still allows 1e-7.
    EXPECT_NEAR(g, w, 1e-7 * std::max(1.0, std::fabs(w))) << what;
  };
  near(got.x, want.x, "x centre");
  near(got.y, want.y, "y centre");
  near(got.major, want.major, "major");
  near(got.minor, want.minor, "minor");
  near(got.slope, want.slope, "slope");
}

TEST_F(ellipse_operator_test, publishes_the_ellipse_of_the_complete_pairs) {
  struct ellipse_case {
    const char* name;
    std::vector<double> x, y;
    std::vector<graph_argument> options;
    double confidence;
    bool predicted;
  };
  // The three-point case has d = 1, so its quantile is (0.05^-2 - 1) / 2 = 199.5. The
  // missing-value case keeps four pairs, and the one with infinities and NaNs keeps three: (1, 1),
  // (3, 4) and (5, 2).
  const ellipse_case cases[] = {
      {"a cloud, mean ellipse", {1, 2, 3, 4, 5, 6}, {2, 1, 4, 3, 7, 5}, {}, 0.95, false},
      {"a cloud, prediction ellipse at 90%", {1, 2, 3, 4, 5, 6}, {2, 1, 4, 3, 7, 5},
       {{"Type", 0, 0, "Predicted"}, keyword("Confidence", 0.9)}, 0.9, true},
      {"points on a line have no minor axis", {1, 2, 3, 4, 5}, {2, 4, 6, 8, 10}, {}, 0.95, false},
      {"three points: F with 2 and 1 degrees of freedom", {0, 1, 3}, {1, 0, 2}, {}, 0.95, false},
      {"pairs with a missing value are left out", {1, m, 2, 3, 4, 5}, {1, 9, m, 2, 5, 3}, {}, 0.95, false},
      {"so are pairs with an infinity or a NaN", {1, HUGE_VAL, 2, 3, raw_nan(), 5, 4}, {1, 9, -HUGE_VAL, 4, 5, 2, raw_nan()},
       {}, 0.95, false},
      {"many records come in several chunks",
       [] {
         std::vector<double> v;
         for (int i = 0; i < 250; ++i) v.push_back(i % 17);
         return v;
       }(),
       [] {
         std::vector<double> v;
         // This repeats every 23 records and x every 17, so a pair recurs only after 391: all 250
         // points differ.
         for (int i = 0; i < 250; ++i) v.push_back((i * 7) % 23);
         return v;
       }(),
       {}, 0.95, false},
  };
  for (const ellipse_case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run_ellipse(c.x, c.y, c.options), ST_OK);
    expect_values(published(), closed_form(c.x, c.y, c.confidence, c.predicted));
  }
}

TEST_F(ellipse_operator_test, huge_and_tiny_magnitudes_scale_the_ellipse_with_them) {
  // Scaling the data by k scales the centre and the axes by k and keeps the
  // slope; near 1e200 (or 1e-200) the squares of the data leave the double
  // range, the ellipse does not.
  const std::vector<double> x = {1, 2, 3, 4, 5, 6}, y = {2, 1, 4, 3, 7, 5};
  // With 8e307 / 7 the largest y, 7k, is still a double, but the plain sum of the y values, 22k or
  // about 2.5e308, is not. A mean taken from an unscaled sum would overflow.
  for (double k : {1e200, 1e-200, 8e307 / 7, 3e-300}) {
    SCOPED_TRACE(k);
    ASSERT_EQ(run_ellipse(scaled(x, k), scaled(y, k)), ST_OK);
    const ellipse_values got = published(), unit = closed_form(x, y, 0.95, false);
    // Dividing by k first keeps the comparison at ordinary magnitudes. The slope is a ratio of the
    // two scales, so it is compared as it stands.
    EXPECT_NEAR(got.x / k, unit.x, 1e-12 * unit.x);
    EXPECT_NEAR(got.y / k, unit.y, 1e-12 * unit.y);
    EXPECT_NEAR(got.major / k, unit.major, 1e-12 * unit.major);
    EXPECT_NEAR(got.minor / k, unit.minor, 1e-12 * unit.minor);
    EXPECT_NEAR(got.slope, unit.slope, 1e-12 * std::fabs(unit.slope));
  }
}

TEST_F(ellipse_operator_test, a_vertical_major_axis_has_an_infinite_slope) {
  // Equal x values make the x variance and the covariance 0, leaving all the spread along y.
  ASSERT_EQ(run_ellipse({2, 2, 2, 2}, {1, 5, 2, 7}), ST_OK);
  const ellipse_values got = published();
  EXPECT_TRUE(std::isinf(got.slope) || std::fabs(got.slope) > 1e12);
  EXPECT_NEAR(got.minor, 0, 1e-7);
}

TEST_F(ellipse_operator_test, prediction_axes_are_those_of_the_mean_times_root_n_plus_one) {
  const std::vector<double> x = {3, 1, 4, 1, 5, 9, 2}, y = {2, 7, 1, 8, 2, 8, 1};
  ASSERT_EQ(run_ellipse(x, y), ST_OK);
  const ellipse_values mean = published();
  ASSERT_EQ(run_ellipse(x, y, {{"Type", 0, 0, "Predicted"}}), ST_OK);
  const ellipse_values predicted = published();
  // Seven pairs, so the factor is sqrt(7 + 1). Both sides come from the operator, which makes this
  // check independent of the closed form.
  EXPECT_NEAR(predicted.major, mean.major * std::sqrt(8.0), 1e-9 * mean.major);
  // The tolerance follows the major axis, so the shorter axis is not held to a tighter absolute
  // error.
  EXPECT_NEAR(predicted.minor, mean.minor * std::sqrt(8.0), 1e-9 * mean.major);
}

TEST_F(ellipse_operator_test, too_few_pairs_publish_missing_values) {
  // Two complete pairs give no ellipse: nothing plausible-looking, such as
  // a centre at 0, is published.
  for (const auto& [x, y] : {std::pair<std::vector<double>, std::vector<double>>{{1, 2, m}, {4, 6, 8}},
                             {{3}, {5}},
                             {{m, 4, HUGE_VAL}, {1, 2, 3}}}) {
    // The first row keeps two complete pairs and the others one each, so n - 2 is never positive
    // and F has no second degree of freedom.
    SCOPED_TRACE(::testing::PrintToString(x));
    ASSERT_EQ(run_ellipse(x, y), ST_OK);
    const ellipse_values got = published();
    // Only a NaN differs from itself, so this passes just for missing values.
    for (double v : {got.x, got.y, got.major, got.minor, got.slope}) EXPECT_NE(v, v);
  }
}

TEST_F(ellipse_operator_test, a_confidence_outside_0_and_1_is_reported_and_replaced) {
  const std::vector<double> x = {1, 2, 3, 4, 5, 6}, y = {2, 1, 4, 3, 7, 5};
  ASSERT_EQ(run_ellipse(x, y, {keyword("Confidence", 1.5)}), ST_OK);
  // The run still returns ST_OK and uses 0.95, the same level as when no Confidence is given.
  expect_values(published(), closed_form(x, y, 0.95, false));
  EXPECT_EQ(raised_messages(host(), 580), (strings{"736"}));
}

TEST_F(ellipse_operator_test, without_two_numeric_columns_nothing_is_published) {
  struct bad_case {
    const char* name;
    std::vector<graph_argument> arguments;
  };
  // The last case names two good numeric columns and fails only by their order.
  const bad_case cases[] = {
      {"one column", {{"", ARGUMENT_COLUMN, 0, "X"}}},
      {"a column not in the source", {{"", ARGUMENT_COLUMN, 0, "X"}, {"", ARGUMENT_COLUMN, 0, "NOPE"}}},
      {"a text column", {{"", ARGUMENT_COLUMN, 0, "X"}, {"", ARGUMENT_COLUMN, 0, "T"}}},
      {"the columns after a keyword", {keyword("Confidence", 0.9), {"", ARGUMENT_COLUMN, 0, "X"},
                                       {"", ARGUMENT_COLUMN, 0, "Z"}}},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run(level_with({{OPERATOR_ELLIPSE, "E", "E", 0, c.arguments}}, {"X", "Z", "T"}),
                  {{"X", {1, 2, 3, 4}}, {"Z", {2, 1, 4, 3}}, {"T", {}, {"a", "b", "c", "d"}}}),
              ST_OK);
    EXPECT_NE(document_scalar(host(), "E_XO"), document_scalar(host(), "E_XO"));
  }
}

}  // namespace
