// Operators on data at the ends of the double range (values near 1e300 and
// near 1e-300), on infinities and NaNs, and on sizes a producer or a
// template gives. The reference moments were computed outside the project
// in exact rational arithmetic from the very doubles the tests feed
// (1.5 * 1e300 and so on, each rounded as C++ rounds it), square roots and
// quotients to 50 digits, and are recorded here to 17.
#include <cfloat>

#include "platform/objects/stat_summary.h"
#include "tests/statgraph/operator_fixture.h"

namespace {

using namespace operator_fixture;
using platform::graph_argument;

const double inf = HUGE_VAL;

// Six values at the scale given: their mean and spread are the scale times
// those of {1.5, 3.25, 2, 4.75, 1, 0.5}.
std::vector<double> six_at(double scale) {
  std::vector<double> x;
  for (double v : {1.5, 3.25, 2.0, 4.75, 1.0, 0.5}) x.push_back(v * scale);
  return x;
}

struct scaled_reference {
  const char* name;
  double scale;
  double mean, sd, se;  // of six_at(scale)
};

// The moments that scale with the data; the ratios (CV 72.853910723394307,
// t 3.3621939007271662, skewness 0.914779001158223, kurtosis
// 0.028103712486437511) are the same at every scale.
const scaled_reference scales[] = {
    {"ordinary", 1, 2.1666666666666665, 1.5785013990068766, 0.64442049763937348},
    {"near 1e300", 1e300, 2.1666666666666668e+300, 1.5785013990068766e+300, 6.4442049763937349e+299},
    {"near 1e-300", 1e-300, 2.1666666666666668e-300, 1.5785013990068766e-300, 6.4442049763937354e-301},
};

void expect_relative(double got, double want, double tolerance) {
  ASSERT_TRUE(std::isfinite(got)) << got;
  EXPECT_LE(std::fabs(got - want), tolerance * std::fabs(want)) << got << " against " << want;
}

class extreme_values_test : public operator_test {
 protected:
  void SetUp() override {
    operator_test::SetUp();
    platform::install_stat_summary(host());
  }
};

TEST_F(extreme_values_test, box_mean_and_deviation_keep_their_digits_at_any_magnitude) {
  for (const scaled_reference& s : scales) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(run(level_of({{OPERATOR_BOX, "G", "G", 0, {Y}}}), {{"X", six_at(s.scale)}}, {{"Y", "X"}}), ST_OK);
    const strings statistics = column("G_ST");
    const std::vector<double> values = stored_numbers("G__Y");
    ASSERT_GE(values.size(), 8u);
    ASSERT_EQ(statistics[5], "Mean");
    ASSERT_EQ(statistics[6], "StdDev");
    expect_relative(values[5], s.mean, 1e-15);
    expect_relative(values[6], s.sd, 1e-15);
    EXPECT_EQ(values[7], 6);
    // The order statistics are values of the data themselves.
    EXPECT_EQ(values[2], 1.75 * s.scale);
  }
}

TEST_F(extreme_values_test, box_of_values_spread_past_the_doubles_leaves_the_deviation_missing) {
  // The standard deviation of {-DBL_MAX, DBL_MAX} is DBL_MAX * sqrt(2): no
  // double holds it. The mean (0) does not overflow.
  ASSERT_EQ(run(level_of({{OPERATOR_BOX, "G", "G", 0, {Y}}}), {{"X", {-DBL_MAX, DBL_MAX}}}, {{"Y", "X"}}), ST_OK);
  const std::vector<double> values = stored_numbers("G__Y");
  ASSERT_GE(values.size(), 8u);
  EXPECT_EQ(values[5], 0);
  EXPECT_NE(values[6], values[6]);
  EXPECT_EQ(values[7], 2);
}

struct summary_reference {
  int code;
  const char* name;
  double value;  // the same at every scale
};

// The summary statistics' scalars, read whole from the stored table.
TEST_F(extreme_values_test, summary_moments_keep_their_digits_at_any_magnitude) {
  const summary_reference statistics[] = {
      {OPERATOR_CV, "CV", 72.853910723394307},
      {OPERATOR_T, "T", 3.3621939007271662},
      {OPERATOR_SKEWNESS, "SKEWNESS", 0.914779001158223},
      {OPERATOR_KURTOSIS, "KURTOSIS", 0.028103712486437511},
  };
  for (const scaled_reference& s : scales) {
    SCOPED_TRACE(s.name);
    std::vector<platform::graph_operator> operators = {{OPERATOR_MEAN, "MEAN", "", 0, {column_named("X")}},
                                                       {OPERATOR_STDDEV, "STDDEV", "", 0, {column_named("X")}},
                                                       {OPERATOR_STDERR, "STDERR", "", 0, {column_named("X")}},
                                                       {OPERATOR_SUM, "SUM", "", 0, {column_named("X")}},
                                                       {OPERATOR_RANGE, "RANGE", "", 0, {column_named("X")}}};
    for (const summary_reference& r : statistics) operators.push_back({r.code, r.name, "", 0, {column_named("X")}});
    platform::graph_template_definition d = level_with(operators, {"X"});
    ASSERT_EQ(run(d, {{"X", six_at(s.scale)}}), ST_OK);
    expect_relative(document_scalar(host(), "MEAN"), s.mean, 1e-15);
    expect_relative(document_scalar(host(), "STDDEV"), s.sd, 1e-15);
    expect_relative(document_scalar(host(), "STDERR"), s.se, 1e-15);
    expect_relative(document_scalar(host(), "SUM"), 6 * s.mean, 1e-15);
    expect_relative(document_scalar(host(), "RANGE"), 4.25 * s.scale, 1e-15);
    for (const summary_reference& r : statistics) {
      SCOPED_TRACE(r.name);
      // The kurtosis is a difference of two terms near 2.4: its last digits
      // go in the cancellation.
      expect_relative(document_scalar(host(), r.name), r.value, 1e-11);
    }
  }
}

TEST_F(extreme_values_test, a_summary_no_double_can_hold_is_missing) {
  // The sums of squares of values near 1e300 lie near 1e600.
  platform::graph_template_definition d = level_with({{OPERATOR_USS, "USS", "", 0, {column_named("X")}},
                                                      {OPERATOR_VAR, "VAR", "", 0, {column_named("X")}},
                                                      {OPERATOR_MEAN, "MEAN", "", 0, {column_named("X")}}},
                                                     {"X"});
  ASSERT_EQ(run(d, {{"X", six_at(1e300)}}), ST_OK);
  const double uss = document_scalar(host(), "USS"), var = document_scalar(host(), "VAR");
  EXPECT_NE(uss, uss);
  EXPECT_NE(var, var);
  expect_relative(document_scalar(host(), "MEAN"), 2.1666666666666668e+300, 1e-15);
}

// The median of an even count averages the middle two: near the largest
// double their sum would overflow.
TEST_F(extreme_values_test, a_median_between_two_values_near_the_largest_double_is_their_mean) {
  const double big = 1.5e308;
  platform::graph_template_definition d =
      level_with({{OPERATOR_P50, "MEDIAN", "", 0, {column_named("X")}}}, {"X"});
  ASSERT_EQ(run(d, {{"X", {big, big * 0.5, big, big * 0.5}}}), ST_OK);
  expect_relative(document_scalar(host(), "MEDIAN"), big * 0.75, 1e-15);
  ASSERT_EQ(run(d, {{"X", {3e-320, 1e-320}}}), ST_OK);
  EXPECT_EQ(document_scalar(host(), "MEDIAN"), 2e-320);
}

TEST_F(extreme_values_test, summary_counts_infinities_and_nans_as_missing) {
  // Of {4, inf, 1, -inf, 7, NaN, 2}: the finite four, 3 missing.
  const std::vector<double> x = {4, inf, 1, -inf, 7, raw_nan(), 2};
  struct expected {
    int code;
    const char* name;
    double value;
  };
  const expected want[] = {
      {OPERATOR_N, "N", 4},       {OPERATOR_NMISS, "NMISS", 3}, {OPERATOR_MIN, "MIN", 1},
      {OPERATOR_MAX, "MAX", 7},   {OPERATOR_SUM, "SUM", 14},    {OPERATOR_MEAN, "MEAN", 3.5},
      {OPERATOR_CSS, "CSS", 21},  {OPERATOR_VAR, "VAR", 7},     {OPERATOR_P50, "MEDIAN", 3},
      {OPERATOR_STDDEV, "STDDEV", 2.6457513110645906},
  };
  std::vector<platform::graph_operator> operators;
  for (const expected& w : want) operators.push_back({w.code, w.name, "", 0, {column_named("X")}});
  ASSERT_EQ(run(level_with(operators, {"X"}), {{"X", x}}), ST_OK);
  for (const expected& w : want) {
    SCOPED_TRACE(w.name);
    expect_relative(document_scalar(host(), w.name), w.value, 1e-15);
  }
}

// NUMERATE and LAGS number no more rows than the source holds, whatever
// count the column's producer claims; a "Max" past the source and the
// sequence bound is refused, and the run goes on without the operator.
TEST_F(extreme_values_test, sequence_rows_stay_within_the_source) {
  const std::vector<double> five = {1, 2, 3, 4, 5};
  struct claimed_case {
    const char* name;
    int code;
    double nobs;
    strings generated;
  };
  const claimed_case claims[] = {
      {"NUMERATE, 200000 claimed", OPERATOR_NUMERATE, 200000, {"1", "2", "3", "4", "5"}},
      {"LAGS, 1e12 claimed", OPERATOR_LAGS, 1e12, {"0", "1", "2", "3", "4"}},
      {"NUMERATE, 3 claimed", OPERATOR_NUMERATE, 3, {"1", "2", "3", ".", "."}},
  };
  for (const claimed_case& c : claims) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run(level_of({{c.code, "G", "G", 0, {Y}}}), {{"X", five, {}, 8, {{"___NOBS___", c.nobs}}}},
                  {{"Y", "X"}}),
              ST_OK);
    EXPECT_EQ(column("G"), c.generated);
    EXPECT_EQ(column("X"), (strings{"1", "2", "3", "4", "5"}));
  }
  const std::pair<int, double> refused[] = {
      {OPERATOR_NUMERATE, 1e12}, {OPERATOR_LAGS, 1e12}, {OPERATOR_CLAGS, 1e12},
      {OPERATOR_NUMERATE, inf},  {OPERATOR_LAGS, 70000}, {OPERATOR_CLAGS, 40000},
  };
  for (const auto& [code, max] : refused) {
    SCOPED_TRACE(std::to_string(code) + " Max " + std::to_string(max));
    host().area<platform::message_state>().raised.clear();
    std::vector<graph_argument> arguments = {keyword("Max", max)};
    if (code != OPERATOR_CLAGS) arguments.insert(arguments.begin(), Y);
    ASSERT_EQ(run(level_of({{code, "G", "G", 0, arguments}}), {{"X", five}}, {{"Y", "X"}}), ST_OK);
    EXPECT_EQ(listing(), (std::vector<strings>{{"X"}, {"1"}, {"2"}, {"3"}, {"4"}, {"5"}}));
    const strings messages = raised_messages(host(), 580);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("737 G ", 0), 0u) << messages[0];
  }
  // A Max within the bound may reach past the source: its rows are there.
  ASSERT_EQ(run(level_of({{OPERATOR_LAGS, "G", "G", 0, {Y, keyword("Max", 6)}}}), {{"X", five}}, {{"Y", "X"}}),
            ST_OK);
  EXPECT_EQ(column("G"), (strings{"0", "1", "2", "3", "4", "5", "6"}));
}

// A normal curve over values near 1e300 is drawn (the fit's sums are
// scaled); over values whose spread lies below the fit's smallest sigma it
// is not: the run says which operator has no result, and goes on.
TEST_F(extreme_values_test, normal_over_tiny_magnitudes_is_refused_with_a_message) {
  host().area<platform::message_state>().raised.clear();
  ASSERT_EQ(run(level_of({{OPERATOR_NORMAL, "G", "G", 0, {Y}}}), {{"X", six_at(1e300)}}, {{"Y", "X"}}), ST_OK);
  EXPECT_EQ(listing()[0], (strings{"G", "Percent", "X"}));
  EXPECT_TRUE(raised_messages(host(), 580).empty());
  ASSERT_EQ(run(level_of({{OPERATOR_NORMAL, "G", "G", 0, {Y}}}), {{"X", six_at(1e-300)}}, {{"Y", "X"}}), ST_OK);
  EXPECT_EQ(listing()[0], (strings{"X"}));
  const strings messages = raised_messages(host(), 580);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("737 G ", 0), 0u) << messages[0];
}

// The same operators over a series with infinities and NaNs, and over the
// series with those places missing: the columns agree digit for digit,
// the p-values included. stored(heading) reads each column whole.
TEST_F(extreme_values_test, correlations_and_decompositions_take_non_finite_values_as_missing) {
  const double gap = std::nan("");
  const std::vector<double> base = {10, 14, 8, 12, 11, 16, 9, 13, 12, 17, 10, 15, 13, 18, 11, 16};
  const std::vector<double> other = {1, 3, 2, 2, 5, 4, 4, 7, 6, 9, 8, 8, 10, 9, 12, 11};
  struct place {
    std::size_t at;
    double value;
  };
  const std::vector<std::vector<place>> cases = {
      {{5, inf}}, {{0, -inf}}, {{9, raw_nan()}}, {{2, inf}, {3, -inf}, {12, raw_nan()}}};
  const std::vector<graph_argument> lags = {Y, keyword("NLags", 5)};
  const std::vector<graph_argument> cross = {Y, column_named("Z"), keyword("NLags", 3)};
  const std::vector<graph_argument> season = {Y, keyword("Seasonality", 4), {"Mode", ARGUMENT_DYNAMIC, 0, "ADD"}};
  const platform::graph_template_definition d = level_with({{OPERATOR_ACF, "A", "A", 0, lags},
                                                            {OPERATOR_ACF + 3, "AP", "AP", 0, lags},
                                                            {OPERATOR_ACF + 4, "ALP", "ALP", 0, lags},
                                                            {OPERATOR_ACF + 5, "PA", "PA", 0, lags},
                                                            {OPERATOR_ACF + 16, "WP", "WP", 0, lags},
                                                            {OPERATOR_ACF + 17, "WLP", "WLP", 0, lags},
                                                            {OPERATOR_CCF, "C", "C", 0, cross},
                                                            {OPERATOR_CCF + 4, "CP", "CP", 0, cross},
                                                            {OPERATOR_DCOMP + 1, "TCC", "TCC", 0, season},
                                                            {OPERATOR_DCOMP + 3, "SC", "SC", 0, season},
                                                            {OPERATOR_DCOMP + 6, "SA", "SA", 0, season}},
                                                           {"Z"});
  const char* headings[] = {"A", "AP", "ALP", "PA", "WP", "WLP", "C", "CP", "TCC", "SC", "SA"};
  for (const auto& places : cases) {
    SCOPED_TRACE(places.size() == 1 ? std::to_string(places[0].value) + " at " + std::to_string(places[0].at)
                                    : std::string("three places"));
    std::vector<double> odd = base, missing = base;
    for (const place& p : places) odd[p.at] = p.value, missing[p.at] = gap;
    ASSERT_EQ(run(d, {{"X", missing}, {"Z", other}}, {{"Y", "X"}}), ST_OK);
    std::map<std::string, std::vector<double>> want;
    for (const char* h : headings) want[h] = stored_numbers(h);
    ASSERT_EQ(run(d, {{"X", odd}, {"Z", other}}, {{"Y", "X"}}), ST_OK);
    for (const char* h : headings) {
      SCOPED_TRACE(h);
      const std::vector<double> got = stored_numbers(h);
      ASSERT_FALSE(want[h].empty());
      ASSERT_EQ(got.size(), want[h].size());
      for (std::size_t r = 0; r < got.size(); ++r) {
        if (want[h][r] != want[h][r]) {
          EXPECT_NE(got[r], got[r]) << "row " << r;
        } else {
          EXPECT_EQ(got[r], want[h][r]) << "row " << r;
        }
      }
    }
  }
}

// A decomposition is linear in the data: at 1e300 and 1e-300 each
// component is the scale times that of the ordinary series, which the
// decomposition tests check against the classical formulas.
TEST_F(extreme_values_test, decompositions_scale_with_their_data) {
  const std::vector<double> base = {10, 14, 8, 12, 11, 16, 9, 13, 12, 17, 10, 15};
  const std::vector<graph_argument> season = {Y, keyword("Seasonality", 4), {"Mode", ARGUMENT_DYNAMIC, 0, "ADD"}};
  const std::vector<graph_argument> raw = {Y, keyword("Seasonality", 1), keyword("Lambda", 100),
                                           {"Mode", ARGUMENT_DYNAMIC, 0, "NONE"}};
  const platform::graph_template_definition additive = level_of({{OPERATOR_DCOMP + 1, "TCC", "TCC", 0, season},
                                                                 {OPERATOR_DCOMP + 3, "SC", "SC", 0, season},
                                                                 {OPERATOR_DCOMP + 5, "IC", "IC", 0, season},
                                                                 {OPERATOR_DCOMP + 6, "SA", "SA", 0, season}});
  const platform::graph_template_definition filtered =
      level_of({{OPERATOR_DCOMP + 7, "TC", "TC", 0, raw}, {OPERATOR_DCOMP + 8, "CC", "CC", 0, raw}});
  const std::pair<const platform::graph_template_definition*, std::vector<const char*>> runs[] = {
      {&additive, {"TCC", "SC", "IC", "SA"}}, {&filtered, {"TC", "CC"}}};
  for (const auto& [definition, headings] : runs) {
    ASSERT_EQ(run(*definition, {{"X", base}}, {{"Y", "X"}}), ST_OK);
    std::map<std::string, std::vector<double>> ordinary;
    for (const char* h : headings) ordinary[h] = stored_numbers(h);
    for (double scale : {1e300, 1e-300}) {
      SCOPED_TRACE(scale);
      std::vector<double> x;
      for (double v : base) x.push_back(v * scale);
      ASSERT_EQ(run(*definition, {{"X", x}}, {{"Y", "X"}}), ST_OK);
      for (const char* h : headings) {
        SCOPED_TRACE(h);
        const std::vector<double> got = stored_numbers(h);
        ASSERT_EQ(got.size(), ordinary[h].size());
        ASSERT_FALSE(got.empty());
        for (std::size_t r = 0; r < got.size(); ++r) {
          const double want = ordinary[h][r] * scale;
          if (want != want) {
            EXPECT_NE(got[r], got[r]) << "row " << r;
          } else {
            // Irregular and cycle components are small differences of the
            // series: their error is relative to the series' magnitude.
            EXPECT_LE(std::fabs(got[r] - want), 1e-12 * 20 * scale) << "row " << r << ": " << got[r];
          }
        }
      }
    }
  }
}

}  // namespace
