// The summary statistics against formulas computed here: moments from
// their sums, percentiles by the empirical distribution with averaging,
// the t probability by integrating the t density, each read back as the
// scalar the published table carries.
#include <algorithm>
#include <numeric>

#include "platform/supervisor/options.h"
#include "platform/objects/stat_summary.h"
#include "tests/statgraph/operator_fixture.h"

namespace {

using namespace operator_fixture;
using platform::graph_argument;

const double m = std::nan("");

double percentile(std::vector<double> x, double p) {
  std::sort(x.begin(), x.end());
  const double np = static_cast<double>(x.size()) * p;
  const auto j = static_cast<std::size_t>(std::floor(np));
  if (np == std::floor(np)) return (x[j - 1] + x[j]) / 2;
  return x[j];
}

// P(|T| > t) with df degrees of freedom, by Simpson's rule over the density.
double t_tail(double t, double df) {
  const double c = std::exp(std::lgamma((df + 1) / 2) - std::lgamma(df / 2)) / std::sqrt(df * 3.14159265358979323846);
  auto f = [&](double u) { return c * std::pow(1 + u * u / df, -(df + 1) / 2); };
  const int steps = 20000;
  const double h = std::fabs(t) / steps;
  double s = f(0) + f(std::fabs(t));
  for (int i = 1; i < steps; ++i) s += f(i * h) * (i % 2 == 1 ? 4 : 2);
  return 1 - 2 * s * h / 3;
}

struct expected_statistic {
  int code;
  const char* name;
  double value;  // NaN: the ordinary missing value
};

// Every statistic of values x (NaN: missing) computed directly.
std::vector<expected_statistic> statistics_of(const std::vector<double>& all) {
  std::vector<double> x;
  for (double v : all)
    if (v == v) x.push_back(v);
  const double n = static_cast<double>(x.size());
  const double sum = std::accumulate(x.begin(), x.end(), 0.0);
  const double mean = n > 0 ? sum / n : m;
  double css = 0, uss = 0;
  for (double v : x) css += (v - mean) * (v - mean), uss += v * v;
  const double var = n > 1 ? css / (n - 1) : m, sd = std::sqrt(var), se = sd / std::sqrt(n);
  double m3 = 0, m4 = 0;
  for (double v : x) m3 += std::pow((v - mean) / sd, 3), m4 += std::pow((v - mean) / sd, 4);
  const double skew = n > 2 && sd > 0 ? n / ((n - 1) * (n - 2)) * m3 : m;
  const double kurt = n > 3 && sd > 0 ? n * (n + 1) / ((n - 1) * (n - 2) * (n - 3)) * m4 -
                                            3 * (n - 1) * (n - 1) / ((n - 2) * (n - 3))
                                      : m;
  // t(0.975) for 9 degrees of freedom, from the tables.
  const double t975 = n == 10 ? 2.2621571627982 : m;
  auto p = [&](double q) { return n > 0 ? percentile(x, q) : m; };
  return {
      {OPERATOR_N, "N", n},
      {OPERATOR_NMISS, "NMISS", static_cast<double>(all.size() - x.size())},
      {OPERATOR_SUMWGT, "SUMWGT", n},
      {OPERATOR_MIN, "MIN", n > 0 ? *std::min_element(x.begin(), x.end()) : m},
      {OPERATOR_MAX, "MAX", n > 0 ? *std::max_element(x.begin(), x.end()) : m},
      {OPERATOR_RANGE, "RANGE", n > 0 ? *std::max_element(x.begin(), x.end()) - *std::min_element(x.begin(), x.end()) : m},
      {OPERATOR_SUM, "SUM", n > 0 ? sum : m},
      {OPERATOR_MEAN, "MEAN", mean},
      {OPERATOR_USS, "USS", n > 0 ? uss : m},
      {OPERATOR_CSS, "CSS", n > 0 ? css : m},
      {OPERATOR_VAR, "VAR", var},
      {OPERATOR_STDDEV, "STDDEV", sd},
      {OPERATOR_STDERR, "STDERR", se},
      {OPERATOR_CV, "CV", n > 1 && mean != 0 ? 100 * sd / mean : m},
      {OPERATOR_SKEWNESS, "SKEWNESS", skew},
      {OPERATOR_KURTOSIS, "KURTOSIS", kurt},
      {OPERATOR_T, "T", n > 1 && sd > 0 ? mean / se : m},
      {OPERATOR_PROBT, "PROBT", n > 1 && sd > 0 ? t_tail(mean / se, n - 1) : m},
      {OPERATOR_LCLM, "LCLM", mean - t975 * se},
      {OPERATOR_UCLM, "UCLM", mean + t975 * se},
      {OPERATOR_P1, "P1", p(0.01)},
      {OPERATOR_P5, "P5", p(0.05)},
      {OPERATOR_P25, "Q1", p(0.25)},
      {OPERATOR_P50, "MEDIAN", p(0.5)},
      {OPERATOR_P75, "Q3", p(0.75)},
      {OPERATOR_P90, "P90", p(0.9)},
      {OPERATOR_P95, "P95", p(0.95)},
      {OPERATOR_P99, "P99", p(0.99)},
      {OPERATOR_QRANGE, "QRANGE", n > 0 ? p(0.75) - p(0.25) : m},
  };
}

class summary_operator_test : public operator_test {
 protected:
  void SetUp() override {
    operator_test::SetUp();
    platform::install_stat_summary(host());
  }

  // Each statistic of column X as a scalar of level 1, read back at level
  // 0 as the Max of a SCALE of Z = {1} onto 0 .. the scalar: a single value
  // goes to the middle, half the scalar (no column at all when the scalar
  // is missing: SCALE then has no target).
  void run_all(const std::vector<double>& x, const std::vector<expected_statistic>& want) {
    std::vector<platform::graph_operator> operators;
    for (const expected_statistic& s : want) operators.push_back({s.code, s.name, "", 1, {column_named("X")}});
    for (const expected_statistic& s : want) {
      SCOPED_TRACE(s.name);
      platform::graph_template_definition d = level_of(operators);
      d.operators.push_back({OPERATOR_SCALE, "V", "V", 0,
                             {column_named("Z"), keyword("Min", 0), {"Max", ARGUMENT_DYNAMIC, 0, s.name}}});
      d.top_level = 1;
      d.variables = {{"X", 5}, {"Z", 5}};
      ASSERT_EQ(run(d, {{"X", x}, {"Z", {1}}}), ST_OK);
      const strings v = column("V");
      if (s.value != s.value) {
        EXPECT_TRUE(v.empty() || v[0] == "?") << v[0];
      } else {
        ASSERT_FALSE(v.empty() || v[0] == "?");
        EXPECT_NEAR(2 * std::stod(v[0]), s.value, 1e-6 * std::max(1.0, std::fabs(s.value)));
      }
    }
    EXPECT_TRUE(platform::assigned_libraries(host()).empty());
  }
};

TEST_F(summary_operator_test, every_statistic_matches_its_formula) {
  const std::vector<double> x = {4.2, 1.5, m, 7.7, 3.3, 3.3, 9.1, 0.4, 5.6, 2.8, 6.0};
  run_all(x, statistics_of(x));
}

TEST_F(summary_operator_test, small_and_degenerate_columns) {
  struct small_case {
    const char* name;
    std::vector<double> x;
  };
  const small_case cases[] = {
      {"one row", {3.5}},
      {"all equal", {2, 2, 2, 2}},
      {"all missing", {m, m, m}},
      {"two values", {1, 5}},
      {"values near 1e100", scaled({4.2, 1.5, m, 7.7, 3.3}, 1e100)},
      {"values near 1e-100", scaled({4.2, 1.5, m, 7.7, 3.3}, 1e-100)},
      {"a NaN is a missing value", {4.2, raw_nan(), 1.5, 3.3, 7.7}},
  };
  for (const small_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<expected_statistic> want = statistics_of(c.x);
    // The confidence limits need the t quantile of their own degrees of
    // freedom: checked above for 9.
    want.erase(std::remove_if(want.begin(), want.end(),
                              [](const expected_statistic& s) {
                                return s.code == OPERATOR_LCLM || s.code == OPERATOR_UCLM;
                              }),
               want.end());
    run_all(c.x, want);
  }
}

TEST_F(summary_operator_test, percentiles_and_moments_take_their_own_request_sequences) {
  platform::graph_template_definition d = level_of(
      {{OPERATOR_P50, "MEDIAN", "", 0, {column_named("X")}}, {OPERATOR_MEAN, "MEAN", "", 0, {column_named("X")}}});
  d.variables = {{"X", 5}};
  ASSERT_EQ(run(d, {{"X", {1, 2, 3}}}), ST_OK);
  const std::vector<std::string> calls = platform::summary_calls(host());
  // 1: the data set given as an attribute; 323: the run; 4: the delete.
  const std::vector<std::string> want = {
      // MEDIAN: statistic 44 through the percentile sequence
      "1", "1164", "1202", "1157", "1180", "1162", "1163 44", "1194", "1097 0", "323", "1205", "1206", "1211", "4",
      // MEAN: statistic 13 through the moment sequence
      "1", "1164", "1202", "1149", "1178", "1154", "1150", "1153 13", "1193", "1097 0", "323", "1205", "1206", "1211",
      "4"};
  EXPECT_EQ(calls, want);
}

TEST_F(summary_operator_test, threads_only_with_more_than_one_cpu) {
  struct threads_case {
    const char* threads;
    const char* cpus;
    const char* flag;
  };
  const threads_case cases[] = {{"4", "8", "1097 1"}, {"4", "1", "1097 0"}, {"0", "8", "1097 0"}};
  std::vector<std::string> want;
  for (const threads_case& c : cases) {
    platform::set_named_option(host(), "THREADS", c.threads);
    platform::set_named_option(host(), "CPUCOUNT", c.cpus);
    platform::graph_template_definition d = level_of({{OPERATOR_MEAN, "MEAN", "", 0, {column_named("X")}}});
    d.variables = {{"X", 5}};
    ASSERT_EQ(run(d, {{"X", {1, 2, 3}}}), ST_OK);
    want.push_back(c.flag);
  }
  std::vector<std::string> got;
  for (const std::string& call : platform::summary_calls(host()))
    if (call.rfind("1097", 0) == 0) got.push_back(call);
  EXPECT_EQ(got, want);
}

TEST_F(summary_operator_test, a_statistic_without_its_column_sets_no_scalar) {
  // Level 0 rescales X onto 0 .. M: without the scalar M, no column V.
  struct column_case {
    const char* name;
    const char* column;  // empty: no column argument
    strings v;
  };
  const column_case cases[] = {
      {"a column the source lacks", "NOPE", {"?", "?"}},
      {"a text column", "T", {"?", "?"}},
      {"no column argument", "", {"?", "?"}},
      {"a numeric column", "X", {"0", "1.5"}},
  };
  for (const column_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<graph_argument> arguments;
    if (*c.column != 0) arguments.push_back(column_named(c.column));
    platform::graph_template_definition d =
        level_of({{OPERATOR_MEAN, "M", "", 1, arguments},
                  {OPERATOR_SCALE, "V", "V", 0,
                   {column_named("X"), keyword("Min", 0), {"Max", ARGUMENT_DYNAMIC, 0, "M"}}}});
    d.variables = {{"X", 5}, {"NOPE", 5}, {"T", 5}};
    ASSERT_EQ(run(d, {{"X", {1, 2}}, {"T", {}, {"a", "b"}}}), ST_OK);
    EXPECT_EQ(column("V"), c.v);
    EXPECT_TRUE(platform::assigned_libraries(host()).empty());
  }
}

}  // namespace
