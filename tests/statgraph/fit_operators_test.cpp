// The density fits against densities computed here: a normal curve is
// n·width·φ((x − μ)/σ)/σ at each of its x values (n·width and the scale:
// count, percent 100·width, proportion width), and every curve has about
// the area of the histogram it is drawn over.
#include <algorithm>
#include <numeric>

#include "tests/statgraph/operator_fixture.h"

namespace {

using namespace operator_fixture;
using platform::graph_argument;

const double m = std::nan("");
const double pi = 3.14159265358979323846;

graph_argument word(const std::string& keyword, const std::string& value) { return {keyword, 3, 0, value}; }

// The curve's points (rows whose x is missing are the source's extra rows).
struct curve {
  std::vector<double> x, y;
};

double normal_density(double x, double mu, double sigma) {
  const double z = (x - mu) / sigma;
  return std::exp(-z * z / 2) / (sigma * std::sqrt(2 * pi));
}

double mean_of(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }
double std_of(const std::vector<double>& v) {
  const double mean = mean_of(v);
  double ss = 0;
  for (double x : v) ss += (x - mean) * (x - mean);
  return std::sqrt(ss / (v.size() - 1));
}

// The area under the curve by trapezoids.
double area(const curve& c) {
  double a = 0;
  for (std::size_t i = 1; i < c.x.size(); ++i) a += (c.x[i] - c.x[i - 1]) * (c.y[i] + c.y[i - 1]) / 2;
  return a;
}

const std::vector<double> sample = {2.1, 3.4, 1.9, 5.2, 4.4, 3.3, 2.8, 3.9, 4.1, 2.5, 3.0, 6.1, 1.4, 3.6, 2.2, 4.8};

class fit_operator_test : public operator_test {
 protected:
  // Runs one fit operator "F" over column X (properties as given) and
  // reads its curve from the columns headed x_heading and y_heading.
  status_t fit(int code, std::vector<graph_argument> options, const std::vector<double>& x,
               const std::map<std::string, double>& properties, const std::string& y_heading, curve* out) {
    std::vector<graph_argument> arguments = {column_named("X")};
    arguments.insert(arguments.end(), options.begin(), options.end());
    platform::graph_template_definition d = level_of({{code, "F", "Fx", 0, arguments}});
    d.variables = {{"X", 5}};
    source_column c{"X", x};
    c.properties = properties;
    const status_t st = run(d, {c});
    const strings xs = column("Fx"), ys = column(y_heading);
    out->x.clear();
    out->y.clear();
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
      if (xs[i] == "." || xs[i] == "?") continue;
      out->x.push_back(std::stod(xs[i]));
      out->y.push_back(ys[i] == "." ? m : std::stod(ys[i]));
    }
    return st;
  }
};

TEST_F(fit_operator_test, a_normal_curve_has_the_height_of_the_bars) {
  const std::map<std::string, double> count_bins = {
      {"BIN_LOWER_BOUND", 0.5}, {"BIN_INCREMENT", 1}, {"BIN_UPPER_BOUND", 6.5}, {"BIN_SCALE", 1}};
  const std::map<std::string, double> no_scale = {{"BIN_LOWER_BOUND", 0.5}, {"BIN_INCREMENT", 0.5}};
  struct normal_case {
    const char* name;
    std::vector<graph_argument> options;
    std::map<std::string, double> properties;
    const char* label;
    double mu, sigma, factor;  // NaN mu/sigma: the sample's
  };
  const double n = static_cast<double>(sample.size());
  const normal_case cases[] = {
      {"COUNT bins, mu and sigma given", {keyword("MU", 3), keyword("SIGMA", 1)}, count_bins, "Count", 3, 1, n},
      {"estimated from the sample", {}, count_bins, "Count", m, m, n},
      {"H replaces the bar width", {keyword("H", 2)}, count_bins, "Count", m, m, 2 * n},
      {"no BIN_SCALE: percent of the bar width", {}, no_scale, "Percent", m, m, 100 * 0.5},
      {"SCALE PROPORTION over the bins' scale", {word("SCALE", "PROPORTION")}, count_bins, "Proportion", m, m, 1},
      // A column that was never binned has no properties at all: a bar
      // width of 1 and percent.
      {"no properties", {}, {}, "Percent", m, m, 100},
      {"WEIGHT has no effect on NORMAL", {word("WEIGHT", "QUADRATIC")}, {}, "Percent", m, m, 100},
  };
  for (const normal_case& c : cases) {
    SCOPED_TRACE(c.name);
    curve got;
    ASSERT_EQ(fit(OPERATOR_NORMAL, c.options, sample, c.properties, c.label, &got), ST_OK);
    ASSERT_GE(got.x.size(), 100u);
    const double mu = c.mu == c.mu ? c.mu : mean_of(sample);
    const double sigma = c.sigma == c.sigma ? c.sigma : std_of(sample);
    for (std::size_t i = 0; i < got.x.size(); ++i) {
      const double want = c.factor * normal_density(got.x[i], mu, sigma);
      EXPECT_NEAR(got.y[i], want, 1e-4 * std::max(1.0, want)) << "x " << got.x[i];
    }
    EXPECT_LE(got.x.front(), mu - 2.9 * sigma);
    EXPECT_GE(got.x.back(), mu + 2.9 * sigma);
  }
}

TEST_F(fit_operator_test, a_normal_curve_about_a_given_mu_counts_only_the_present_values) {
  // The column counts its missing rows (and an infinity and a NaN, which
  // count as missing) in "___NOBS___"; with MU given and SIGMA not, sigma
  // is the deviation about MU over the 16 present values, and n (the
  // curve's height, the percent scale) is 16, not 20.
  std::vector<double> x = sample;
  x.insert(x.begin(), m);
  x.insert(x.begin() + 5, HUGE_VAL);
  x.insert(x.begin() + 9, m);
  x.insert(x.begin() + 13, raw_nan());
  const double mu = 3, n = static_cast<double>(sample.size());
  double ss = 0;
  for (double v : sample) ss += (v - mu) * (v - mu);
  const double sigma = std::sqrt(ss / (n - 1));
  struct scale_case {
    const char* scale;
    const char* label;
    double factor;
  };
  for (const scale_case& c : {scale_case{"COUNT", "Count", n}, scale_case{"PERCENT", "Percent", 100}}) {
    SCOPED_TRACE(c.scale);
    curve got;
    ASSERT_EQ(fit(OPERATOR_NORMAL, {keyword("MU", mu), word("SCALE", c.scale)}, x,
                  {{"___NOBS___", static_cast<double>(x.size())}, {"BIN_INCREMENT", 1}}, c.label, &got),
              ST_OK);
    ASSERT_GE(got.x.size(), 100u);
    for (std::size_t i = 0; i < got.x.size(); ++i) {
      const double want = c.factor * normal_density(got.x[i], mu, sigma);
      EXPECT_NEAR(got.y[i], want, 1e-4 * std::max(1.0, want)) << "x " << got.x[i];
    }
    EXPECT_NEAR(got.x.front(), mu - 3 * sigma, 1e-3);
    EXPECT_NEAR(got.x.back(), mu + 3 * sigma, 1e-3);
  }
}

TEST_F(fit_operator_test, a_normal_curve_scales_with_huge_and_tiny_data) {
  // Data and bars scaled by k: the curve's x values scale with them and its
  // heights (counts per bar) stay those of the unscaled sample, though the
  // squares of the data leave the double range (k = 1e200). A sigma below
  // 2^-53 is no spread to draw (k = 1e-200): no curve.
  const double n = static_cast<double>(sample.size()), mu = mean_of(sample), sigma = std_of(sample);
  for (double k : {1e200, 1e-12, 1e-200}) {
    SCOPED_TRACE(k);
    platform::graph_template_definition d = level_of({{OPERATOR_NORMAL, "F", "Fx", 0, {column_named("X")}}});
    d.variables = {{"X", 5}};
    source_column c{"X", scaled(sample, k)};
    c.properties = {{"BIN_LOWER_BOUND", 0.5 * k}, {"BIN_INCREMENT", k}, {"BIN_UPPER_BOUND", 6.5 * k}, {"BIN_SCALE", 1}};
    ASSERT_EQ(run(d, {c}), ST_OK);
    // The listing's six digits of x move the density by about 1e-5 of it.
    const std::vector<double> xs = numbers_of(column("Fx")), ys = numbers_of(column("Count"));
    ASSERT_EQ(xs.size(), ys.size());
    std::size_t points = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (xs[i] != xs[i]) continue;
      ++points;
      const double want = n * normal_density(xs[i] / k, mu, sigma);
      EXPECT_NEAR(ys[i], want, 1e-4 * want) << "x " << xs[i];
    }
    if (k > 1e-100) {
      EXPECT_GE(points, 100u);
    } else {
      EXPECT_EQ(points, 0u);
    }
  }
}

TEST_F(fit_operator_test, a_kernel_curve_has_the_histograms_area) {
  for (const char* kernel : {"NORMAL", "TRIANGULAR", "QUADRATIC"}) {
    SCOPED_TRACE(kernel);
    curve got;
    ASSERT_EQ(fit(OPERATOR_KERNEL, {word("WEIGHT", kernel), word("SCALE", "PROPORTION")}, sample,
                  {{"BIN_INCREMENT", 0.5}}, "Proportion", &got),
              ST_OK);
    ASSERT_GE(got.x.size(), 10u);
    for (double y : got.y) EXPECT_GE(y, 0);
    // Proportion per bar: the area is the bar width.
    EXPECT_NEAR(area(got), 0.5, 0.05);
  }
}

TEST_F(fit_operator_test, every_fit_kind_draws_a_curve_of_the_histograms_area) {
  // Positive values of some spread: each parametric family can fit them.
  const std::vector<int> codes = {OPERATOR_NORMAL, OPERATOR_EXPONENTIAL, OPERATOR_GAMMA, OPERATOR_LOGNORMAL,
                                  OPERATOR_WEIBULL, OPERATOR_WEIBULL2, OPERATOR_BETA, OPERATOR_JOHNSONSU,
                                  OPERATOR_KERNEL};
  for (int code : codes) {
    SCOPED_TRACE(code);
    curve got;
    // The beta family lives between two bounds: skewed values of (0, 1)
    // binned by tenths, scaled to the same area as the others.
    const bool beta = code == OPERATOR_BETA;
    const double width = beta ? 0.1 : 1;
    const std::vector<double> x =
        beta ? std::vector<double>{0.05, 0.1, 0.12, 0.15, 0.18, 0.2, 0.22, 0.25, 0.3, 0.33, 0.4, 0.45, 0.5, 0.6, 0.7, 0.85}
             : sample;
    const status_t st =
        fit(code, {word("SCALE", "COUNT")}, x,
            {{"BIN_LOWER_BOUND", beta ? 0 : 0.5}, {"BIN_INCREMENT", width}, {"BIN_UPPER_BOUND", beta ? 1 : 6.5}},
            "Count", &got);
    for (double& y : got.y) y /= width;
    ASSERT_EQ(st, ST_OK);
    ASSERT_GE(got.x.size(), 10u);
    EXPECT_TRUE(std::is_sorted(got.x.begin(), got.x.end()));
    for (double y : got.y) EXPECT_TRUE(y >= 0 && std::isfinite(y));
    // n values, bars of width 1: an area of about n where the curve is
    // drawn over the data's range.
    EXPECT_GT(area(got), 0.5 * sample.size());
    EXPECT_LT(area(got), 1.1 * sample.size());
  }
}

TEST_F(fit_operator_test, a_fit_without_enough_values_adds_no_columns) {
  struct failing_case {
    const char* name;
    std::vector<double> x;
    bool column;
  };
  const failing_case cases[] = {
      {"no column argument", {1, 2, 3}, false},
      {"one value", {4}, true},
      {"one value among missing ones", {m, 4, m}, true},
      {"all values equal", {3, 3, 3}, true},
      {"an empty source", {}, true},
  };
  for (const failing_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<graph_argument> arguments;
    if (c.column) arguments.push_back(column_named("X"));
    platform::graph_template_definition d = level_of({{OPERATOR_NORMAL, "F", "Fx", 0, arguments}});
    d.variables = {{"X", 5}};
    ASSERT_EQ(run(d, {{"X", c.x}}), ST_OK);
    const std::vector<strings> table = listing();
    ASSERT_FALSE(table.empty());
    EXPECT_EQ(table[0], (strings{"X"}));
    EXPECT_EQ(table.size(), c.x.size() + 1);
  }
}

}  // namespace
