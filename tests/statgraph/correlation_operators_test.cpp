// The correlation operators against sample autocorrelations,
// Ljung-Box statistics and cross-correlations computed here from their
// definitions (divisor n, series centred by their means).
#include <algorithm>
#include <cmath>
#include <numeric>

#include "tests/statgraph/operator_fixture.h"

namespace {

using namespace operator_fixture;
using platform::graph_argument;

// Runs graph templates through the ACF and CCF operators and compares the resulting table columns
// with values worked out by the helpers below. A test lists operator entries with their arguments,
// hands them to run() with source columns and a variable mapping, then reads the result either as
// rounded listing text (column with numbers_of) or as stored numbers, which allow much tighter
// tolerances. Messages gather in the host's message area, so tests that check them in a loop clear
// it before each run. A NaN stands for a missing value and is recognised by being unequal to
// itself.
const double m = std::nan("");

// An empty vector gives 0/0, and a NaN in x spreads to the mean and to everything built on it, so
// the helpers below need complete series.
double mean(const std::vector<double>& x) { return std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(x.size()); }

// Covariance of x[t + h] with y[t], divisor n.
double cross_covariance(const std::vector<double>& x, const std::vector<double>& y, std::size_t h) {
  // Both means come from the whole series, not from the overlapping part. y must be at least as
  // long as x, since y[t] is read without a check.
  const double mx = mean(x), my = mean(y);
  double s = 0;
  // The sum has n - h products but is still divided by n: for 10 values and h = 2, t runs from 0
  // to 7 and the 8 products are divided by 10. From h = n on the loop is empty and the result is
  // 0.
  for (std::size_t t = 0; t + h < x.size(); ++t) s += (x[t + h] - mx) * (y[t] - my);
  return s / static_cast<double>(x.size());
}

// A constant series gives 0/0 here, so the test of constant series states its wanted values as
// literals instead of calling this.
double acf(const std::vector<double>& x, std::size_t k) { return cross_covariance(x, x, k) / cross_covariance(x, x, 0); }

// A negative h swaps the series, because pairing x[t - 1] with y[t] is the same as pairing y[t +
// 1] with x[t]. That keeps the unsigned lag non-negative, and the scale is the same either way.
double ccf(const std::vector<double>& x, const std::vector<double>& y, int h) {
  const double scale = std::sqrt(cross_covariance(x, x, 0) * cross_covariance(y, y, 0));
  return h >= 0 ? cross_covariance(x, y, static_cast<std::size_t>(h)) / scale
                : cross_covariance(y, x, static_cast<std::size_t>(-h)) / scale;
}

// Mean 6.5 and variance 8.25 with divisor n; the series called other has mean 4.3 and variance
// 5.61. Keep the two equally long, as the cross-correlation helpers index both by the length of
// one.
const std::vector<double> series = {2, 4, 3, 7, 6, 5, 9, 8, 11, 10};
const std::vector<double> other = {1, 3, 2, 2, 5, 4, 4, 7, 6, 9};

class correlation_operator_test : public operator_test {
 protected:
  // Reads rounded listing text, hence the tolerance of 1e-4. The column may be longer than want,
  // because the table can have more rows than there are lags, but the surplus rows must be
  // missing, so one lag too many fails.
  void expect_column(const std::string& heading, const std::vector<double>& want) {
    const std::vector<double> got = numbers_of(column(heading));
    ASSERT_GE(got.size(), want.size()) << heading;
    for (std::size_t r = 0; r < got.size(); ++r) {
      SCOPED_TRACE(heading + " row " + std::to_string(r));
      const double w = r < want.size() ? want[r] : m;
      // Only a NaN differs from itself; EXPECT_NEAR could not match two NaNs, so a wanted missing
      // value takes its own branch.
      if (w != w) {
        EXPECT_NE(got[r], got[r]);
      } else {
        EXPECT_NEAR(got[r], w, 1e-4);
      }
    }
  }
  // Row 0 of the listing holds the headings. An empty listing counts as not having the column.
  bool has_column(const std::string& heading) {
    const std::vector<strings> t = listing();
    return !t.empty() && std::find(t[0].begin(), t[0].end(), heading) != t[0].end();
  }
};

TEST_F(correlation_operator_test, autocorrelations_and_white_noise_statistics_by_lag) {
  const std::size_t lags = 4;
  const double n = static_cast<double>(series.size());
  std::vector<double> r, q, se;
  double cumulated = 0, bartlett = 0;
  // The order within the loop matters: r[k] squared enters cumulated before q[k] is stored, but
  // enters bartlett only after se[k] is stored. Here r[1] = 41.25 / 82.5 = 0.5 and n = 10, so q[1]
  // = 120 * 0.25 / 9 = 3.33, se[1] = sqrt(0.1) = 0.316 and se[2] = sqrt(1.5 / 10) = 0.387.
  for (std::size_t k = 0; k <= lags; ++k) {
    r.push_back(acf(series, k));
    if (k > 0) cumulated += r[k] * r[k] / (n - static_cast<double>(k));
    q.push_back(k == 0 ? m : n * (n + 2) * cumulated);
    // Bartlett: se(k) = sqrt((1 + 2 sum_{j<k} r_j^2) / n), 0 at lag 0.
    se.push_back(k == 0 ? 0 : std::sqrt((1 + 2 * bartlett) / n));
    if (k > 0) bartlett += r[k] * r[k];
  }
  // 4.7 lags must act as 4: the wanted columns end at lag 4, and expect_column rejects a value in
  // the row after it.
  const std::vector<graph_argument> args = {Y, keyword("NLags", 4.7)};
  ASSERT_EQ(run(level_of({{OPERATOR_ACF, "ACF", "ACF", 0, args},
                          {OPERATOR_ACF + 1, "SE", "SE", 0, args},
                          {OPERATOR_ACF + 15, "WN", "WN", 0, args},
                          {OPERATOR_ACF + 16, "WNP", "WNP", 0, {Y, keyword("NLags", 4), keyword("NParms", 2)}}}),
                {{"X", series}}, {{"Y", "X"}}),
            ST_OK);
  expect_column("ACF", r);
  expect_column("SE", se);
  std::vector<double> wn = q;
  // Taking the operator's own lag-0 cell as the wanted one makes that row pass whether it is
  // missing or a number.
  wn[0] = numbers_of(column("WN"))[0];  // lag 0 carries no statistic of interest
  expect_column("WN", wn);
  // White-noise p-values with k - NParms degrees of freedom, none for k <= NParms.
  const std::vector<double> p = numbers_of(column("WNP"));
  // Rows 0 to 4 are indexed below. With NParms 2, lag 3 has 1 degree of freedom and lag 4 has 2.
  ASSERT_GE(p.size(), 5u);
  for (std::size_t k = 0; k <= 2; ++k) EXPECT_NE(p[k], p[k]) << k;
  // Upper tail of chi-square with 1 and 2 degrees of freedom in closed form.
  EXPECT_NEAR(p[3], std::erfc(std::sqrt(q[3] / 2)), 1e-4);
  EXPECT_NEAR(p[4], std::exp(-q[4] / 2), 1e-4);
  EXPECT_TRUE(raised_messages(host(), 719).empty());
}

// ln of the two-sided normal tail erfc(|z|/sqrt 2): directly where it is
// a normal double, else by the asymptotic series of erfc (|z| > 37).
double log_two_sided(double z) {
  // With y = |z|/sqrt 2 the wanted tail is erfc(y). At z = 45 it is about e^-1016.5, which a
  // double can only hold as 0, so the logarithm has to be formed without the tail itself.
  const double y = std::fabs(z) / std::sqrt(2.0);
  const double p = std::erfc(y);
  if (p > 1e-300) return std::log(p);
  // t equals 1/z^2. At |z| = 37 it is about 0.00073, and the first term left out of the sum, 10395
  // t^6, is about 1.6e-15, well within the 1e-10 that expect_tail asks for.
  const double t = 1 / (2 * y * y);
  // This local hides the file's sample data of the same name.
  const double series = 1 - t + 3 * t * t - 15 * t * t * t + 105 * t * t * t * t - 945 * std::pow(t, 5);
  return -y * y - std::log(y * std::sqrt(3.14159265358979323846)) + std::log(series);
}

// ln of the upper chi-square tail at q with an even number of degrees of
// freedom: e^(-q/2) times the sum of (q/2)^j / j! for j below df/2.
double log_chi_square_tail(double q, int df) {
  // q must be above 0, since log(0) times j = 0 is a NaN, and df must be even, since df / 2 drops
  // a half. For df = 2 the only term is 1 and the result is -q/2, the closed form used for lag 4
  // in the test above.
  const double h = q / 2;
  double top = -HUGE_VAL;
  std::vector<double> terms;
  for (int j = 0; j < df / 2; ++j) {
    // lgamma(j + 1) is ln j!, so this is the logarithm of (q/2)^j / j!.
    terms.push_back(j * std::log(h) - std::lgamma(j + 1.0));
    top = std::max(top, terms.back());
  }
  // The largest term is taken out before exp and added back as a logarithm, so the sum lies
  // between 1 and df/2. The factor e^(-q/2) stays a plain -h, as it would underflow to 0 for q
  // above about 1490.
  double sum = 0;
  for (double t : terms) sum += std::exp(t - top);
  return -h + top + std::log(sum);
}

// A p-value and its -log10 against the logarithm expected: p to 1e-10
// where it is a normal double (none below), -log10 p to 1e-10 always.
void expect_tail(double p, double minus_log10, double log_want, const std::string& where) {
  SCOPED_TRACE(where);
  // Underflows to 0 for very small tails, which sends them to the second branch: a log_want of
  // -1016.5 gives want 0 and a -log10 p of about 441.5.
  const double want = std::exp(log_want);
  if (want > 1e-300) {
    EXPECT_NEAR(p, want, 1e-10 * want);
  } else {
    // Accepts 0 or a tiny number, but not a NaN, for which the comparison is false.
    EXPECT_LT(p, 1e-300);
  }
  // Dividing by ln 10 turns natural logarithms into decimal ones. The tolerance is relative above
  // 1 and absolute below it, so p-values near 1 do not demand an impossible match near 0.
  EXPECT_NEAR(minus_log10, -log_want / std::log(10.0), 1e-10 * std::max(1.0, -log_want / std::log(10.0)));
}

TEST_F(correlation_operator_test, p_values_keep_their_digits_however_significant) {
  // Trends: every lag is strongly significant. Scores from 9 to 45 and
  // white-noise statistics far above 100 per lag: p from 1e-20 down past
  // the smallest doubles, where only -log10 p is left.
  for (int n : {60, 400, 2000}) {
    SCOPED_TRACE(n);
    std::vector<double> x;
    for (int t = 0; t < n; ++t) x.push_back(t + 0.5 * std::sin(t));
    const std::size_t lags = 6;
    std::vector<double> z, q;
    double bartlett = 0, cumulated = 0;
    for (std::size_t k = 0; k <= lags; ++k) {
      const double r = acf(x, k);
      // The score divides by the error built from earlier lags only, so bartlett is updated after
      // this line. Lag 0 has error 0 and is left missing.
      z.push_back(k == 0 ? m : r / std::sqrt((1 + 2 * bartlett) / n));
      if (k > 0) bartlett += r * r;
      if (k > 0) cumulated += r * r / (n - static_cast<double>(k));
      q.push_back(n * (n + 2.0) * cumulated);
    }
    const std::vector<graph_argument> args = {Y, keyword("NLags", static_cast<double>(lags))};
    // X and Z will hold the same data. One lag gives three rows, for lags -1, 0 and 1, so lag 0 is
    // row 1.
    const std::vector<graph_argument> cross = {Y, {"", ARGUMENT_COLUMN, 0, "Z"}, keyword("NLags", 1)};
    ASSERT_EQ(run(level_with({{OPERATOR_ACF + 3, "P", "P", 0, args},
                              {OPERATOR_ACF + 4, "LP", "LP", 0, args},
                              {OPERATOR_ACF + 16, "WP", "WP", 0, args},
                              {OPERATOR_ACF + 17, "WLP", "WLP", 0, args},
                              {OPERATOR_CCF + 4, "CP", "CP", 0, cross},
                              {OPERATOR_CCF + 5, "CLP", "CLP", 0, cross}},
                             {"Z"}),
                  {{"X", x}, {"Z", x}}, {{"Y", "X"}}),
              ST_OK);
    // Stored numbers are needed here, as the listing's rounded text could not meet a tolerance of
    // 1e-10.
    const std::vector<double> p = stored_numbers("P"), lp = stored_numbers("LP");
    const std::vector<double> wp = stored_numbers("WP"), wlp = stored_numbers("WLP");
    ASSERT_GE(p.size(), lags + 1);
    ASSERT_EQ(lp.size(), p.size());
    ASSERT_EQ(wp.size(), p.size());
    ASSERT_EQ(wlp.size(), p.size());
    for (std::size_t k = 1; k <= lags; ++k) {
      expect_tail(p[k], lp[k], log_two_sided(z[k]), "ACF lag " + std::to_string(k));
      // Without NParms the degrees of freedom equal the lag, and the closed form exists here for
      // even ones only, so odd lags go unchecked.
      if (k % 2 == 0) expect_tail(wp[k], wlp[k], log_chi_square_tail(q[k], static_cast<int>(k)), "WN lag " + std::to_string(k));
    }
    // A series with itself: lag 0 correlates fully, with standard error
    // 1/sqrt(n).
    const std::vector<double> cp = stored_numbers("CP"), clp = stored_numbers("CLP");
    ASSERT_GE(cp.size(), 3u);
    ASSERT_GE(clp.size(), 3u);
    // r = 1 over 1/sqrt(n) is a score of sqrt(n): about 7.7, 20 and 44.7 for the three lengths.
    expect_tail(cp[1], clp[1], log_two_sided(std::sqrt(static_cast<double>(n))), "CCF lag 0");
    // The partial and inverse families: their p-values against the tails
    // of their own normal scores.
    ASSERT_EQ(run(level_of({{OPERATOR_ACF + 7, "PZ", "PZ", 0, args},
                            {OPERATOR_ACF + 8, "PP", "PP", 0, args},
                            {OPERATOR_ACF + 9, "PLP", "PLP", 0, args},
                            {OPERATOR_ACF + 12, "IZ", "IZ", 0, args},
                            {OPERATOR_ACF + 13, "IP", "IP", 0, args},
                            {OPERATOR_ACF + 14, "ILP", "ILP", 0, args}}),
                  {{"X", x}}, {{"Y", "X"}}),
              ST_OK);
    // The letter is the prefix of the headings above, giving PZ, PP, PLP and IZ, IP, ILP.
    for (const char* family : {"P", "I"}) {
      const std::string f = family;
      const std::vector<double> fz = stored_numbers(f + "Z"), fp = stored_numbers(f + "P"), flp = stored_numbers(f + "LP");
      ASSERT_GE(fz.size(), lags + 1);
      std::size_t scored = 0;
      for (std::size_t k = 1; k <= lags; ++k) {
        // A lag may have no score and is then skipped; the counter makes sure that the loop has
        // not skipped them all.
        if (fz[k] != fz[k]) continue;
        ++scored;
        expect_tail(fp[k], flp[k], log_two_sided(fz[k]), f + "ACF lag " + std::to_string(k));
      }
      EXPECT_GT(scored, 0u) << f << "ACF has scores to check";
    }
  }
}

TEST_F(correlation_operator_test, more_lags_than_values_end_with_a_missing_row_and_a_note) {
  const std::vector<double> x = {1, 3, 2, 5};
  ASSERT_EQ(run(level_of({{OPERATOR_ACF, "ACF", "ACF", 0, {Y, keyword("NLags", 10)}}}), {{"X", x}}, {{"Y", "X"}}),
            ST_OK);
  const std::vector<double> got = numbers_of(column("ACF"));
  // Four values have lags 0 to 3, and one missing row follows, rather than a row for each of the
  // 10 lags asked for. The message carries the number of values, the lags requested and the
  // column.
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(got[k], acf(x, k), 1e-4) << k;
  EXPECT_NE(got[4], got[4]);
  EXPECT_EQ(raised_messages(host(), 719), (strings{"2060 4 10 X"}));
}

TEST_F(correlation_operator_test, a_series_without_values_gives_missing_values_never_zeros) {
  ASSERT_EQ(run(level_of({{OPERATOR_ACF, "ACF", "ACF", 0, {Y, keyword("NLags", 2)}}}), {{"X", {m, m, m}}},
                {{"Y", "X"}}),
            ST_OK);
  // Checked on its own because the loop below passes when there are no cells.
  ASSERT_TRUE(has_column("ACF"));
  for (const std::string& cell : column("ACF")) EXPECT_EQ(cell, ".");
  EXPECT_EQ(raised_messages(host(), 719), (strings{"2061 X", "2062 X"}));
}

TEST_F(correlation_operator_test, cross_correlations_run_from_lag_minus_l_to_l) {
  struct cross_case {
    const char* name;
    std::vector<double> x, y;
    double lags;
  };
  const cross_case cases[] = {
      {"two series, two lags", series, other, 2},
      {"lag 0 only is the correlation", series, other, 0},
      {"a series with itself is symmetric", series, series, 3},
  };
  for (const cross_case& c : cases) {
    SCOPED_TRACE(c.name);
    const int l = static_cast<int>(c.lags);
    std::vector<double> want;
    // Row h + l holds lag h, so two lags give five rows. NLags 0 is valid here and gives one row,
    // whereas the ACF operator produces no column for it.
    for (int h = -l; h <= l; ++h) want.push_back(ccf(c.x, c.y, h));
    platform::graph_template_definition d = level_with(
        {{OPERATOR_CCF, "CCF", "CCF", 0, {Y, {"", ARGUMENT_COLUMN, 0, "Z"}, keyword("NLags", c.lags)}}}, {"Z"});
    ASSERT_EQ(run(d, {{"X", c.x}, {"Z", c.y}}, {{"Y", "X"}}), ST_OK);
    expect_column("CCF", want);
  }
}

TEST_F(correlation_operator_test, cross_correlation_statistics_follow_from_the_correlations) {
  // Standard error 1/sqrt(n) at every lag; normal scores r/se; p-values
  // two-sided normal.
  const double n = static_cast<double>(series.size());
  // At lag 0 the correlation is 5.25 / sqrt(8.25 * 5.61), about 0.772, so the score is about 2.44
  // and the p-value about 0.015.
  const auto z = [&](int h) { return ccf(series, other, h) * std::sqrt(n); };
  std::vector<double> se, normal, prob;
  for (int h = -1; h <= 1; ++h) {
    se.push_back(1 / std::sqrt(n));
    normal.push_back(z(h));
    prob.push_back(std::erfc(std::fabs(z(h)) / std::sqrt(2.0)));
  }
  const std::vector<graph_argument> args = {Y, {"", ARGUMENT_COLUMN, 0, "Z"}, keyword("NLags", 1)};
  ASSERT_EQ(run(level_with({{OPERATOR_CCF + 1, "SE", "SE", 0, args},
                            {OPERATOR_CCF + 3, "NORM", "NORM", 0, args},
                            {OPERATOR_CCF + 4, "PROB", "PROB", 0, args}},
                           {"Z"}),
                {{"X", series}, {"Z", other}}, {{"Y", "X"}}),
            ST_OK);
  expect_column("SE", se);
  expect_column("NORM", normal);
  expect_column("PROB", prob);
}

TEST_F(correlation_operator_test, huge_tiny_and_non_finite_values) {
  // Correlations do not depend on the scale of a series, though the squares
  // of values near 1e200 (or 1e-200) leave the double range; an infinity or
  // a NaN is a missing value.
  std::vector<double> non_finite = series, as_missing = series;
  // The same rows are replaced in both copies, so the two runs may differ only in how the
  // operators treat an infinity or a NaN.
  non_finite[3] = HUGE_VAL, as_missing[3] = m;
  non_finite[6] = raw_nan(), as_missing[6] = m;
  struct pair_case {
    const char* name;
    std::vector<double> x, y, reference_x, reference_y;
  };
  const pair_case cases[] = {
      {"values near 1e200", scaled(series, 1e200), scaled(other, 1e200), series, other},
      {"values near 1e-200", scaled(series, 1e-200), scaled(other, 1e-200), series, other},
      {"one series huge, the other tiny", scaled(series, 1e250), scaled(other, 1e-250), series, other},
      {"an infinity and a NaN", non_finite, other, as_missing, other},
  };
  for (const pair_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<graph_argument> acf_args = {Y, keyword("NLags", 3)};
    const std::vector<graph_argument> ccf_args = {Y, {"", ARGUMENT_COLUMN, 0, "Z"}, keyword("NLags", 2)};
    // One template serves both runs of a case, so only the data change between reference and
    // result.
    const auto operators = [&] {
      return level_with({{OPERATOR_ACF, "ACF", "ACF", 0, acf_args}, {OPERATOR_CCF, "CCF", "CCF", 0, ccf_args}}, {"Z"});
    };
    ASSERT_EQ(run(operators(), {{"X", c.reference_x}, {"Z", c.reference_y}}, {{"Y", "X"}}), ST_OK);
    const std::vector<double> want_acf = stored_numbers("ACF"), want_ccf = stored_numbers("CCF");
    // Two empty columns would match each other and prove nothing.
    ASSERT_FALSE(want_acf.empty());
    ASSERT_EQ(run(operators(), {{"X", c.x}, {"Z", c.y}}, {{"Y", "X"}}), ST_OK);
    expect_near(stored_numbers("ACF"), want_acf, 1e-13);
    expect_near(stored_numbers("CCF"), want_ccf, 1e-13);
  }
  // The reference itself, for the scaled cases.
  ASSERT_EQ(run(level_of({{OPERATOR_ACF, "ACF", "ACF", 0, {Y, keyword("NLags", 3)}}}), {{"X", scaled(series, 1e200)}},
                {{"Y", "X"}}),
            ST_OK);
  // Ties the operator to the helper's arithmetic; the loop compares the operator only with itself
  // and would miss an error common to both runs. Four lags are followed by missing cells up to the
  // 10 source rows.
  expect_near(stored_numbers("ACF"), {acf(series, 0), acf(series, 1), acf(series, 2), acf(series, 3), m, m, m, m, m, m},
              1e-13);
}

TEST_F(correlation_operator_test, constant_series_and_a_single_value) {
  // A constant series has no variance: its correlations at lags 1 on are
  // 0/0, which the guarded division takes as 0. One value (alone or among
  // missing ones) has the lag-0 correlation only, and a note.
  struct short_case {
    const char* name;
    std::vector<double> x, acf;
    strings messages;
  };
  // The last two cases expect the same message, since its first number counts the values that are
  // not missing: 1 in both. The column still has a row for each source row, and at least the one
  // missing row after the last lag.
  const short_case cases[] = {
      {"constant", std::vector<double>(6, 4.0), {1, 0, 0, m, m, m}, {}},
      {"one row", {3.5}, {1, m}, {"2060 1 2 X"}},
      {"one value among missing ones", {m, 2, m}, {1, m, m}, {"2060 1 2 X"}},
  };
  for (const short_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one host, so an earlier case's messages would otherwise be counted again.
    host().area<platform::message_state>().raised.clear();
    ASSERT_EQ(run(level_of({{OPERATOR_ACF, "ACF", "ACF", 0, {Y, keyword("NLags", 2)}}}), {{"X", c.x}}, {{"Y", "X"}}),
              ST_OK);
    // Tolerance 0: the 1 at lag 0 and the zeros of the constant series must be exact.
    expect_near(stored_numbers("ACF"), c.acf, 0);
    EXPECT_EQ(raised_messages(host(), 719), c.messages);
  }
}

TEST_F(correlation_operator_test, bad_requests_generate_no_column) {
  struct bad_case {
    const char* name;
    int code;
    std::vector<graph_argument> arguments;
    std::vector<source_column> source;
  };
  const std::vector<source_column> numbers = {{"X", series}, {"Z", other}};
  const bad_case cases[] = {
      {"no lags", OPERATOR_ACF, {Y}, numbers},
      {"lags 0", OPERATOR_ACF, {Y, keyword("NLags", 0)}, numbers},
      {"no column", OPERATOR_ACF, {keyword("NLags", 2)}, numbers},
      {"a text column", OPERATOR_ACF, {Y, keyword("NLags", 2)}, {{"X", {}, {"a", "b", "c"}}}},
      {"one column for a cross-correlation", OPERATOR_CCF, {Y, keyword("NLags", 1)}, numbers},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    host().area<platform::message_state>().raised.clear();
    // A refused request does not fail the run: it still returns ST_OK, and only the absent column
    // shows the refusal, without a message.
    ASSERT_EQ(run(level_with({{c.code, "C", "C", 0, c.arguments}}, {"Z"}), c.source, {{"Y", "X"}}), ST_OK);
    EXPECT_FALSE(has_column("C"));
    EXPECT_TRUE(raised_messages(host(), 719).empty());
  }
}

}  // namespace
