// The autocorrelation and cross-correlation engines and their building
// blocks, checked against direct formulas, a Yule-Walker solve, known AR(1)
// and white-noise behaviour, and the engines' edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "platform/messages.h"
#include "platform/pools.h"
#include "statgraph/numeric/autocorrelation.h"
#include "statgraph/numeric/cross_correlation.h"
#include "statgraph/numeric/small.h"
#include "tests/support/host_fixture.h"

namespace {

using statgraph::autocorrelation_engine;
using statgraph::autocorrelation_options;
using statgraph::cross_correlation_engine;
using statgraph::cross_correlation_options;

bool is_missing(double x) { return statgraph::wzmis(x) != 0; }

// ---- independent references

double mean_of(const std::vector<double>& x) {
  double s = 0;
  for (double v : x) s += v;
  return s / static_cast<double>(x.size());
}

// r_k = sum (x_t - m)(x_t+k - m) / sum (x_t - m)^2 over a complete series.
std::vector<double> direct_acf(const std::vector<double>& x, int lags) {
  const double m = mean_of(x);
  const int n = static_cast<int>(x.size());
  std::vector<double> r(lags + 1);
  for (int k = 0; k <= lags; ++k) {
    double s = 0;
    for (int t = 0; t + k < n; ++t) s += (x[t] - m) * (x[t + k] - m);
    r[k] = s;
  }
  for (int k = lags; k >= 0; --k) r[k] /= r[0];
  return r;
}

// Solves the Yule-Walker equations of order p by Gaussian elimination:
// coefficients phi[1..p] (phi[0] unused).
std::vector<double> yule_walker(const std::vector<double>& r, int p) {
  std::vector<std::vector<double>> a(p, std::vector<double>(p + 1));
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < p; ++j) a[i][j] = r[std::abs(i - j)];
    a[i][p] = r[i + 1];
  }
  for (int c = 0; c < p; ++c) {
    for (int i = c + 1; i < p; ++i) {
      const double f = a[i][c] / a[c][c];
      for (int j = c; j <= p; ++j) a[i][j] -= f * a[c][j];
    }
  }
  std::vector<double> phi(p + 1);
  for (int i = p - 1; i >= 0; --i) {
    double s = a[i][p];
    for (int j = i + 1; j < p; ++j) s -= a[i][j] * phi[j + 1];
    phi[i + 1] = s / a[i][i];
  }
  return phi;
}

// True when the Toeplitz matrix of r[0..p] is positive definite (Cholesky).
bool positive_definite(const std::vector<double>& r, int p) {
  const int m = p + 1;
  std::vector<double> l(m * m, 0.0);
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j <= i; ++j) {
      double s = r[std::abs(i - j)];
      for (int k = 0; k < j; ++k) s -= l[i * m + k] * l[j * m + k];
      if (i == j) {
        if (s <= 0) return false;
        l[i * m + i] = std::sqrt(s);
      } else {
        l[i * m + j] = s / l[j * m + j];
      }
    }
  }
  return true;
}

// Upper-tail chi-square probabilities with 1, 2 and 3 degrees of freedom.
double chi_square_upper(double q, int df) {
  if (df == 1) return std::erfc(std::sqrt(q / 2));
  if (df == 2) return std::exp(-q / 2);
  return std::erfc(std::sqrt(q / 2)) + std::sqrt(2 * q / M_PI) * std::exp(-q / 2);
}

std::vector<double> noise(int n, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<double> d(0.0, 1.0);
  std::vector<double> x(n);
  for (double& v : x) v = d(g);
  return x;
}

std::vector<double> ar1(int n, double phi, unsigned seed) {
  std::vector<double> e = noise(n + 100, seed), x(n);
  double v = 0;
  for (int t = 0; t < n + 100; ++t) {
    v = phi * v + e[t];
    if (t >= 100) x[t - 100] = v;
  }
  return x;
}

autocorrelation_options all_outputs() {
  autocorrelation_options o{};
  o.use = 1;
  o.lag_numbers = 1;
  o.covariances[0] = o.covariances[1] = 1;
  for (auto* f : {&o.acf, &o.pacf, &o.iacf}) *f = {1, 1, 1, 1, 1, 1};
  o.wn = o.wn_prob = o.wn_logprob = 1;
  return o;
}

class correlation_fixture : public host_test {
 protected:
  void SetUp() override {
    host_test::SetUp();
    pool_ = platform::create_pool(host(), host().gcb().default_pool, "correlation", false);
  }
  void TearDown() override {
    EXPECT_EQ(platform::pool_blocks(pool_), 0u) << "an engine left blocks in its pool";
    platform::delete_pool(host(), pool_);
    host_test::TearDown();
  }
  void fail_after(std::int64_t n) { host().area<platform::pool_state>().fail_after = n; }
  std::size_t notes() { return host().area<platform::message_state>().raised.size(); }
  host_pool* pool_ = nullptr;
};

using autocorrelation = correlation_fixture;
using cross_correlation = correlation_fixture;

// ---------------------------------------------------------------- autocorrelation

TEST_F(autocorrelation, matches_direct_formulas_yule_walker_and_ljung_box) {
  const std::vector<double> x = {2.1, 3.4, 1.9, 5.6, 4.2, 3.3, 6.1, 5.0, 4.4, 7.2, 6.3, 5.9};
  const int n = 12, lags = 4;
  autocorrelation_options o = all_outputs();
  autocorrelation_engine* e = nullptr;
  ASSERT_EQ(statgraph::ztssci(pool_, lags, 1, &o, &e), 0);
  ASSERT_EQ(statgraph::ztsscc(e, x.data(), n, 0, lags), 0);
  EXPECT_EQ(e->last_lag, lags);
  EXPECT_NEAR(e->mean, mean_of(x), 1e-12);
  const std::vector<double> r = direct_acf(x, lags);
  double squares = 0;
  for (int k = 0; k <= lags; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(e->lag_numbers[k], k);
    EXPECT_EQ(e->pair_counts[k], n - k);
    EXPECT_NEAR(e->acf.values[k], r[k], 1e-12);
    // Bartlett standard errors.
    const double se = k == 0 ? 0.0 : std::sqrt(1 + 2 * squares) / std::sqrt(n);
    if (k >= 1) squares += r[k] * r[k];
    EXPECT_NEAR(e->acf.se[k], se, 1e-12);
    if (k == 0) continue;
    const double z = r[k] / se;
    EXPECT_NEAR(e->acf.normal[k], z, 1e-10);
    EXPECT_NEAR(e->acf.prob[k], std::erfc(std::fabs(z) / std::sqrt(2.0)), 1e-9);
    EXPECT_NEAR(e->acf.logprob[k], -std::log10(e->acf.prob[k]), 1e-9);
    EXPECT_EQ(e->acf.indicator[k], r[k] - 2 * se > 0 ? 1.0 : r[k] + 2 * se < 0 ? -1.0 : 0.0);
    // The partial autocorrelation is the last coefficient of the order-k
    // Yule-Walker fit.
    EXPECT_NEAR(e->pacf.values[k], yule_walker(r, k)[k], 1e-10);
    EXPECT_NEAR(e->pacf.se[k], 1 / std::sqrt(12.0), 1e-12);
  }
  // Inverse autocorrelations from the AR(min(p, n/2)) = AR(4) fit.
  std::vector<double> phi = yule_walker(r, lags);
  phi[0] = -1;
  double s0 = 0;
  for (double v : phi) s0 += v * v;
  for (int j = 1; j <= lags; ++j) {
    double s = 0;
    for (int i = 0; i + j <= lags; ++i) s += phi[i] * phi[i + j];
    EXPECT_NEAR(e->iacf.values[j], s / s0, 1e-10) << j;
  }
  // Ljung-Box: Q(k) = n (n + 2) sum r_j^2 / (n - j), chi-square with k df.
  double q = 0;
  for (int k = 1; k <= 3; ++k) {
    q += n * (n + 2.0) * r[k] * r[k] / (n - k);
    EXPECT_NEAR(e->wn[k], q, 1e-9) << k;
    EXPECT_NEAR(e->wn_prob[k], chi_square_upper(q, k), 1e-6) << k;
    EXPECT_NEAR(e->wn_logprob[k], -std::log10(e->wn_prob[k]), 1e-6) << k;
  }
  // Lag 0: value 1 over a standard error of 0.
  for (const auto* f : {&e->acf, &e->pacf, &e->iacf}) {
    EXPECT_EQ(f->values[0], 1.0);
    EXPECT_EQ(f->se[0], 0.0);
    EXPECT_EQ(f->indicator[0], 1.0);
    EXPECT_TRUE(is_missing(f->normal[0]) && is_missing(f->prob[0]) && is_missing(f->logprob[0]));
  }
  EXPECT_TRUE(is_missing(e->wn[0]) && is_missing(e->wn_prob[0]));

  // Without centring the caller's mean stays in: compare with raw moments.
  autocorrelation_engine* raw = nullptr;
  ASSERT_EQ(statgraph::ztssci(pool_, lags, 0, nullptr, &raw), 0);
  ASSERT_EQ(statgraph::ztsscc(raw, x.data(), n, 0, 2), 0);
  double c0 = 0, c1 = 0;
  for (int t = 0; t < n; ++t) c0 += x[t] * x[t], c1 += t + 1 < n ? x[t] * x[t + 1] : 0;
  EXPECT_EQ(raw->mean, 0.0);
  EXPECT_NEAR(raw->autocovariances[0], c0 / n, 1e-12);
  EXPECT_NEAR(raw->acf.values[1], c1 / c0, 1e-12);
  statgraph::ztssct(&raw);
  statgraph::ztssct(&e);
  EXPECT_EQ(e, nullptr);
}

TEST_F(autocorrelation, known_processes) {
  const int n = 4000, lags = 10;
  autocorrelation_options o = all_outputs();
  autocorrelation_engine* e = nullptr;
  ASSERT_EQ(statgraph::ztssci(pool_, lags, 1, &o, &e), 0);

  // AR(1) with phi 0.6: rho_k = 0.6^k, one partial autocorrelation, and the
  // inverse autocorrelation of lag 1 is -phi/(1 + phi^2).
  const std::vector<double> a = ar1(n, 0.6, 7);
  ASSERT_EQ(statgraph::ztsscc(e, a.data(), n, 0, lags), 0);
  for (int k = 1; k <= lags; ++k) {
    EXPECT_NEAR(e->acf.values[k], std::pow(0.6, k), 0.08) << k;
    if (k >= 2) {
      EXPECT_NEAR(e->pacf.values[k], 0.0, 0.08) << k;
      EXPECT_NEAR(e->iacf.values[k], 0.0, 0.08) << k;
    }
    EXPECT_LT(e->wn_prob[k], 1e-6) << k;
  }
  EXPECT_NEAR(e->pacf.values[1], 0.6, 0.05);
  EXPECT_NEAR(e->iacf.values[1], -0.6 / 1.36, 0.05);
  EXPECT_EQ(e->acf.indicator[1], 1.0);

  // White noise: every autocorrelation inside a few standard errors, and
  // the white-noise test does not reject.
  const std::vector<double> w = noise(n, 11);
  ASSERT_EQ(statgraph::ztsscc(e, w.data(), n, 0, lags), 0);
  int outside = 0;
  for (int k = 1; k <= lags; ++k) {
    EXPECT_LT(std::fabs(e->acf.values[k]), 4 / std::sqrt(double(n))) << k;
    outside += e->acf.indicator[k] != 0.0;
  }
  EXPECT_LE(outside, 2);
  EXPECT_GT(e->wn_prob[lags], 0.001);
  statgraph::ztssct(&e);
}

TEST_F(autocorrelation, trimming_short_series_and_lags_beyond_n) {
  const double m = statgraph::missing_value();
  autocorrelation_options o = all_outputs();
  autocorrelation_engine* e = nullptr;
  ASSERT_EQ(statgraph::ztssci(pool_, 2, 1, &o, &e), 0);

  // Leading and trailing missing values never count.
  const std::vector<double> core = {1, 4, 2, 8, 5, 7};
  const std::vector<double> padded = {m, m, 1, 4, 2, 8, 5, 7, m};
  ASSERT_EQ(statgraph::ztsscc(e, core.data(), 6, 0, 2), 0);
  const std::vector<double> expected(e->acf.values, e->acf.values + 3);
  ASSERT_EQ(statgraph::ztsscc(e, padded.data(), 9, 0, 2), 0);
  for (int k = 0; k <= 2; ++k) EXPECT_DOUBLE_EQ(e->acf.values[k], expected[k]);
  EXPECT_EQ(e->pair_counts[0], 6);

  // One value: lag 0 is 1.0 from one pair, lag 1 is a row of missing
  // values, and the white-noise values are all missing.
  const double one[] = {m, 5.0, m};
  ASSERT_EQ(statgraph::ztsscc(e, one, 3, 0, 2), 1);
  EXPECT_EQ(e->last_lag, 1);
  EXPECT_EQ(e->status, 1);
  EXPECT_EQ(e->pair_counts[0], 1);
  EXPECT_EQ(e->acf.values[0], 1.0);
  EXPECT_TRUE(is_missing(e->acf.values[1]));
  for (int k = 0; k <= 2; ++k) EXPECT_TRUE(is_missing(e->wn[k]) && is_missing(e->wn_prob[k])) << k;

  // lags >= N: the arrays grow, L = N, and the row for lag N stays with a
  // missing autocorrelation (also after the partial stage ran), missing
  // partial and inverse values and missing derived values.
  const std::vector<double> five = {3, 1, 4, 1, 5};
  ASSERT_EQ(statgraph::ztsscc(e, five.data(), 5, 0, 7), 1);
  EXPECT_GE(e->capacity, 7);
  EXPECT_EQ(e->last_lag, 5);
  EXPECT_EQ(e->pair_counts[5], 0);
  for (const auto* f : {&e->acf, &e->pacf, &e->iacf}) {
    EXPECT_TRUE(is_missing(f->values[5]));
    EXPECT_TRUE(is_missing(f->indicator[5]) && is_missing(f->normal[5]) && is_missing(f->prob[5]));
  }
  EXPECT_TRUE(is_missing(e->pacf.se[5]));
  EXPECT_FALSE(is_missing(e->pacf.values[4]));
  EXPECT_FALSE(is_missing(e->pacf.se[4]));
  EXPECT_TRUE(is_missing(e->acf.values[6]) && is_missing(e->wn[6]));
  EXPECT_EQ(statgraph::ztsscc(e, five.data(), 5, 0, 5), 0);
  EXPECT_EQ(statgraph::ztsscc(e, five.data(), 5, 0, 0), 0);
  EXPECT_EQ(e->last_lag, 0);

  // No value at all.
  const double none[] = {m, m};
  EXPECT_EQ(statgraph::ztsscc(e, none, 2, 0, 1), -10);
  EXPECT_TRUE(is_missing(e->acf.values[0]));
  statgraph::ztssct(&e);
}

TEST_F(autocorrelation, interior_missing_values_switch_divisors) {
  const double m = statgraph::missing_value();
  // Not centred, so the sums can be written down by hand.
  const double x[] = {1, 2, m, 4, 5, 3};
  autocorrelation_options o = all_outputs();
  autocorrelation_engine* e = nullptr;
  ASSERT_EQ(statgraph::ztssci(pool_, 3, 0, &o, &e), 0);
  ASSERT_EQ(statgraph::ztsscc(e, x, 6, 0, 3), 0);
  // Every lag has a broken pair, so every divisor is its pair count.
  const double c0 = (1 + 4 + 16 + 25 + 9) / 5.0;
  const double c1 = (1 * 2 + 4 * 5 + 5 * 3) / 3.0;
  const double c2 = (2 * 4 + 4 * 3) / 2.0;
  const double c3 = (1 * 4 + 2 * 5) / 2.0;
  const int counts[] = {5, 3, 2, 2};
  const double cov[] = {c0, c1, c2, c3};
  double q = 0;
  for (int k = 0; k <= 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(e->pair_counts[k], counts[k]);
    EXPECT_NEAR(e->autocovariances[k], cov[k], 1e-12);
    // Lag 1 comes out above 1 and is clipped afterwards.
    EXPECT_NEAR(e->acf.values[k], std::min(1.0, cov[k] / c0), 1e-12);
    if (k == 0) continue;
    // The white-noise statistic takes the pair-count form, from the
    // unclipped values.
    q += cov[k] / c0 * cov[k] / c0 * counts[k];
    EXPECT_NEAR(e->wn[k], q, 1e-12);
  }
  EXPECT_EQ(e->status, 2);
  statgraph::ztssct(&e);

  // Without a missing value a lag divides by N even where it has fewer pairs.
  const double y[] = {1, 2, 4, 5};
  double scratch[4], covariances[3];
  std::int32_t pairs[3];
  std::copy(y, y + 4, scratch);
  EXPECT_EQ(statgraph::ztsscov(scratch, 4, 2, nullptr, covariances, pairs), 4);
  EXPECT_NEAR(covariances[2], (1 * 4 + 2 * 5) / 4.0, 1e-12);
  EXPECT_EQ(pairs[2], 2);

  // Asked to centre a single value, nothing is computed: no correlation
  // comes out of covariances that were never formed.
  double single[] = {4.0}, mean = 0, acf[2], se[2];
  EXPECT_EQ(statgraph::ztsscor(single, 1, 1, &mean, covariances, pairs, acf, se), -10);
  EXPECT_TRUE(is_missing(covariances[0]));
  EXPECT_EQ(pairs[0], 0);
}

TEST_F(autocorrelation, clipping_is_recorded_in_the_status) {
  const double m = statgraph::missing_value();
  // Pairwise divisors can push a correlation past 1: lag 1 has the single
  // pair (10, 10) over a lag-0 mean square of about 66.7.
  const double x[] = {10, 10, m, 0.1};
  autocorrelation_engine* e = nullptr;
  autocorrelation_options o = all_outputs();
  ASSERT_EQ(statgraph::ztssci(pool_, 3, 0, &o, &e), 0);
  ASSERT_EQ(statgraph::ztsscc(e, x, 4, 0, 3), 0);
  EXPECT_EQ(e->status, 2);
  EXPECT_EQ(e->acf.values[1], 1.0);
  // Derived statistics were taken from the unclipped value.
  const double unclipped = 100 / (200.01 / 3);
  EXPECT_NEAR(e->acf.normal[1], unclipped / e->acf.se[1], 1e-9);
  statgraph::ztssct(&e);
}

TEST_F(autocorrelation, positive_definiteness_shrink) {
  // A positive definite sequence is left alone.
  std::vector<double> work(3 * 3);
  const double good[] = {1.0, 0.5, 0.2, 0.1};
  EXPECT_EQ(statgraph::zposdef(good, 3, work.data()), 1.0);
  EXPECT_EQ(statgraph::zposdef(good, 0, work.data()), 1.0);

  // 1, 0.9, 0.1 is not: the factor found damps it just inside the boundary.
  const std::vector<double> bad = {1.0, 0.9, 0.1};
  ASSERT_FALSE(positive_definite(bad, 2));
  const double f = statgraph::zposdef(bad.data(), 2, work.data());
  ASSERT_GT(f, 0.0);
  ASSERT_LT(f, 1.0);
  auto damped = [&](double g) { return std::vector<double>{1.0, g * 0.9, g * g * 0.1}; };
  EXPECT_TRUE(positive_definite(damped(f), 2));
  EXPECT_FALSE(positive_definite(damped(f + 0.05), 2));

  // The partial autocorrelations then come from the damped values.
  const double acf[] = {1.0, 0.9, 0.1};
  std::vector<double> pacf(9), pwork(9), iacf(2);
  ASSERT_EQ(statgraph::ztsspcr(acf, 100, 2, pacf.data(), iacf.data(), pwork.data()), 0);
  const std::vector<double> phi = yule_walker(damped(f), 2);
  EXPECT_NEAR(pacf[1], f * 0.9, 1e-12);
  EXPECT_NEAR(pacf[2], phi[2], 1e-12);
  EXPECT_EQ(acf[1], 0.9);

  // Values no factor can repair end the search instead of looping.
  const double broken[] = {1.0, std::nan("")};
  EXPECT_EQ(statgraph::zposdef(broken, 1, work.data()), 0.0);
  EXPECT_EQ(statgraph::ztsspcr(broken, 10, 1, pacf.data(), iacf.data(), pwork.data()), 1);

  // A missing autocorrelation counts as 0 in the recursion but stays
  // missing in the caller's array.
  const double m = statgraph::missing_value();
  double holes[] = {1.0, 0.5, m};
  ASSERT_EQ(statgraph::ztsspcr(holes, 100, 2, pacf.data(), iacf.data(), pwork.data()), 0);
  EXPECT_TRUE(is_missing(holes[2]));
  EXPECT_NEAR(pacf[2], yule_walker({1.0, 0.5, 0.0}, 2)[2], 1e-12);
  // Inverse autocorrelations need an AR order of at least 2 (n/2 >= 2).
  iacf.assign(2, 0.0);
  ASSERT_EQ(statgraph::ztsspcr(holes, 3, 2, pacf.data(), iacf.data(), pwork.data()), 0);
  EXPECT_EQ(iacf[0], 0.0);
}

TEST_F(autocorrelation, white_noise_test_edges) {
  const double acf[] = {1.0, 0.99, 0.1, 0.05, 0.02};
  const std::int32_t counts[] = {1000, 999, 998, 997, 996};
  double q[5], prob[5];
  // A Q far out in the tail keeps the digits of its p-value (references to
  // 50 digits at Q(3) = 991.5924 with 1 and Q(4) = 991.9908 with 2 degrees
  // of freedom); lags up to NParms have none.
  EXPECT_EQ(statgraph::ztsslbw(acf, counts, 4, 1000, 1, 2, q, prob), 4);
  EXPECT_NEAR(q[1], 0.99 * 0.99 * 999, 1e-9);
  EXPECT_TRUE(is_missing(prob[0]) && is_missing(prob[1]) && is_missing(prob[2]));
  EXPECT_NEAR(prob[3] / 1.2072098771625466963e-217, 1.0, 1e-11);
  EXPECT_NEAR(prob[4] / 3.9078216137717615391e-216, 1.0, 1e-11);
  const double small_acf[] = {1.0, 0.05, 0.02, 0.01};
  EXPECT_EQ(statgraph::ztsslbw(small_acf, counts, 3, 100, 0, 1, q, prob), 3);
  const double q3 = 100 * 102.0 * (0.05 * 0.05 / 99 + 0.02 * 0.02 / 98 + 0.01 * 0.01 / 97);
  EXPECT_NEAR(q[3], q3, 1e-12);
  EXPECT_NEAR(prob[3], chi_square_upper(q3, 2), 1e-6);
  // A missing autocorrelation makes every later statistic missing.
  const double m = statgraph::missing_value();
  const double gap[] = {1.0, 0.1, m, 0.1};
  EXPECT_EQ(statgraph::ztsslbw(gap, counts, 3, 100, 0, 0, q, nullptr), 2);
  EXPECT_FALSE(is_missing(q[1]));
  EXPECT_TRUE(is_missing(q[2]) && is_missing(q[3]));
  // Lags at or beyond n have no statistic; a series of one has none at all.
  EXPECT_EQ(statgraph::ztsslbw(small_acf, counts, 3, 3, 0, 0, q, prob), 3);
  EXPECT_FALSE(is_missing(q[2]));
  EXPECT_TRUE(is_missing(q[3]) && is_missing(prob[3]));
  EXPECT_EQ(statgraph::ztsslbw(small_acf, counts, 3, 1, 0, 0, q, prob), 0);
  for (int k = 0; k <= 3; ++k) EXPECT_TRUE(is_missing(q[k]) && is_missing(prob[k]));
}

// The two-sided normal p-value and its -log10 keep their digits however
// far out the score lies: below the normal doubles p is subnormal or 0,
// and -log10 p still has a value. References to 50 digits.
TEST(correlation_p_values, normal_tails_down_to_the_smallest_doubles) {
  struct row {
    double value, se, p, minus_log10_p;
  };
  const row rows[] = {
      {0.375, 0.0625, 1.9731752900753962814e-9, 8.704834331812723014},  // z = 6
      {0.75, 0.0625, 3.5529642241553579954e-33, 32.449409165527879436},
      {1.125, 0.0625, 1.9481897837874300965e-72, 71.710368738403545713},
      {2.375, 0.0625, 5.7708567201375686167e-316, 315.2387597082985267},  // p subnormal
      {2.5, 0.0625, 0.0, 349.13597646368186089},  // p = 7.3e-350 underflows
      {-0.75, 0.015625, 0.0, 502.086732620211131},
      {0.9990234375, 0.0001220703125, 0.0, 14544060.646280869125},  // z = 8184
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value / r.se);
    double indicator[1], normal[1], prob[1], logprob[1];
    statgraph::correlation_internal::getrelated(r.value, r.se, 0, indicator, normal, prob, logprob);
    EXPECT_EQ(normal[0], r.value / r.se);
    if (r.p >= 2.2250738585072014e-308) {
      EXPECT_NEAR(prob[0] / r.p, 1.0, 1e-13);
    } else {
      EXPECT_NEAR(prob[0], r.p, 1e-323);
    }
    EXPECT_NEAR(logprob[0] / r.minus_log10_p, 1.0, 1e-13);
  }
}

// The engine's white-noise -log10 p where p underflows: a strongly
// autocorrelated series has Q(1) and Q(2) beyond 1,500. With 2 degrees of
// freedom p = exp(-Q/2); with 1 it is erfc(sqrt(Q/2)), whose logarithm the
// asymptotic series gives to rounding this far out.
TEST_F(autocorrelation, white_noise_log_p_values_beyond_underflow) {
  const std::vector<double> x = ar1(2000, 0.95, 7);
  autocorrelation_options o{};
  o.use = 1;
  o.wn = o.wn_prob = o.wn_logprob = 1;
  autocorrelation_engine* e = nullptr;
  ASSERT_EQ(statgraph::ztssci(pool_, 2, 1, &o, &e), 0);
  ASSERT_EQ(statgraph::ztsscc(e, x.data(), 2000, 0, 2), 0);
  ASSERT_GT(e->wn[1], 1500.0);
  const double ln10 = std::log(10.0);
  const double u = e->wn[1] / 2, w = 1 / (2 * u);
  const double log_erfc = -u - 0.5 * std::log(M_PI * u) + std::log1p(-w + 3 * w * w - 15 * w * w * w);
  EXPECT_EQ(e->wn_prob[1], 0.0);
  EXPECT_NEAR(e->wn_logprob[1] / (-log_erfc / ln10), 1.0, 1e-13);
  EXPECT_NEAR(e->wn_logprob[2] / (e->wn[2] / 2 / ln10), 1.0, 1e-13);
  statgraph::ztssct(&e);
}

TEST_F(autocorrelation, bad_arguments_and_options) {
  autocorrelation_engine* e = reinterpret_cast<autocorrelation_engine*>(1);
  EXPECT_EQ(statgraph::ztssci(nullptr, 5, 1, nullptr, &e), -99);
  EXPECT_EQ(statgraph::ztssci(pool_, 5, 1, nullptr, nullptr), -99);
  EXPECT_EQ(e, reinterpret_cast<autocorrelation_engine*>(1));
  EXPECT_EQ(statgraph::ztssci(pool_, -1, 1, nullptr, &e), -2);
  EXPECT_EQ(statgraph::ztssci(pool_, 715827883, 1, nullptr, &e), -2);
  statgraph::ztssct(nullptr);

  // The defaults.
  ASSERT_EQ(statgraph::ztssci(pool_, 4, 1, nullptr, &e), 0);
  EXPECT_NE(e->lag_numbers, nullptr);
  EXPECT_NE(e->acf.se, nullptr);
  EXPECT_EQ(e->acf.indicator, nullptr);
  EXPECT_NE(e->pacf.se, nullptr);
  EXPECT_EQ(e->pacf.prob, nullptr);
  EXPECT_NE(e->wn_prob, nullptr);
  EXPECT_EQ(e->wn_logprob, nullptr);
  const double x[] = {1, 2, 3, 2, 1, 2, 3};
  EXPECT_EQ(statgraph::ztsscc(nullptr, x, 7, 0, 2), -99);
  EXPECT_EQ(statgraph::ztsscc(e, nullptr, 7, 0, 2), -99);
  EXPECT_EQ(statgraph::ztsscc(e, x, 0, 0, 2), -99);
  EXPECT_EQ(statgraph::ztsscc(e, x, 7, 0, -1), -99);
  statgraph::ztssct(&e);

  // Covariances only: the lags are cut at the first missing covariance.
  autocorrelation_options o{};
  o.use = 1;
  o.covariances[0] = 1;
  ASSERT_EQ(statgraph::ztssci(pool_, 4, 0, &o, &e), 0);
  EXPECT_EQ(e->acf.values, nullptr);
  EXPECT_EQ(statgraph::ztsscc(e, x, 7, 0, 2), 0);
  EXPECT_NEAR(e->autocovariances[0], (1 + 4 + 9 + 4 + 1 + 4 + 9) / 7.0, 1e-12);
  statgraph::ztssct(&e);

  // An options block asking for nothing computes nothing and touches no array.
  o = autocorrelation_options{};
  o.use = 1;
  ASSERT_EQ(statgraph::ztssci(pool_, 4, 1, &o, &e), 0);
  EXPECT_EQ(statgraph::ztsscc(e, x, 7, 0, 2), 0);
  statgraph::ztssct(&e);
}

TEST_F(autocorrelation, memory_shortage) {
  autocorrelation_engine* e = nullptr;
  const std::size_t before = notes();
  // The handle, then each array in turn.
  for (std::int64_t after : {0, 1, 3, 8, 13}) {
    fail_after(after);
    e = reinterpret_cast<autocorrelation_engine*>(1);
    EXPECT_EQ(statgraph::ztssci(pool_, 6, 1, nullptr, &e), -1) << after;
    fail_after(-1);
    EXPECT_EQ(e, nullptr);
  }
  EXPECT_EQ(notes(), before + 5);
  // A size that a 32-bit request cannot carry is refused, not attempted.
  EXPECT_EQ(statgraph::ztssci(pool_, 715827882, 0, nullptr, &e), -1);

  // A failed enlargement leaves the engine empty; the next compute with a
  // small lag count allocates again instead of writing through null arrays.
  ASSERT_EQ(statgraph::ztssci(pool_, 2, 1, nullptr, &e), 0);
  const double x[] = {1, 3, 2, 5, 4, 6, 5, 8};
  fail_after(0);
  EXPECT_EQ(statgraph::ztsscc(e, x, 8, 0, 5), -1);
  fail_after(-1);
  EXPECT_EQ(e->capacity, 0);
  EXPECT_EQ(e->autocovariances, nullptr);
  EXPECT_EQ(statgraph::ztsscc(e, x, 8, 0, 0), 0);
  EXPECT_EQ(e->acf.values[0], 1.0);
  // The centred copy failing is reported as no memory too.
  fail_after(0);
  EXPECT_EQ(statgraph::ztsscc(e, x, 8, 0, 0), -1);
  fail_after(-1);
  statgraph::ztssct(&e);
}

// Correlations do not depend on the unit of the data: the same series at
// any magnitude a double holds gives the same autocorrelations, including
// values near the largest double, where the centring sum and the products
// overflow unless they are scaled.
TEST_F(autocorrelation, same_correlations_at_every_magnitude) {
  const int n = 20, lags = 5;
  const std::vector<double> base = ar1(n, 0.6, 11);
  double top = 0;
  for (double v : base) top = std::max(top, std::fabs(v));
  const std::vector<double> want = direct_acf(base, lags);
  autocorrelation_engine* e = nullptr;
  ASSERT_EQ(statgraph::ztssci(pool_, lags, 1, nullptr, &e), 0);
  struct magnitude {
    double scale, offset;  // the series is scale * (offset + base / top)
  };
  const magnitude table[] = {{1e-300, 0}, {1e-150, 0}, {1e-80, 0},   {1, 0},     {1e100, 0},
                             {1e160, 0},  {1e300, 0},  {1.7e308, 0}, {1e307, 9}, {1e-300, 9}};
  for (const magnitude& t : table) {
    SCOPED_TRACE(testing::Message() << t.scale << " offset " << t.offset);
    std::vector<double> x(n);
    for (int i = 0; i < n; ++i) x[i] = t.scale * (t.offset + base[i] / top);
    ASSERT_EQ(statgraph::ztsscc(e, x.data(), n, 0, lags), 0);
    EXPECT_NEAR(e->mean, t.scale * (t.offset + mean_of(base) / top), std::fabs(t.scale) * 1e-14);
    for (int k = 0; k <= lags; ++k) EXPECT_NEAR(e->acf.values[k], want[k], 1e-13) << k;
    EXPECT_GT(e->wn_prob[lags], 0.0);
  }
  statgraph::ztssct(&e);
}

// ---------------------------------------------------------------- cross-correlation

cross_correlation_options all_cross_outputs() {
  cross_correlation_options o{};
  o.use = o.centre = o.lag_numbers = 1;
  o.covariances[0] = o.covariances[1] = 1;
  o.ccf = o.se = o.indicator = o.normal = o.prob = o.logprob = 1;
  return o;
}

// The cross-correlation at lag h of complete series: sum over the pairs
// (x[i+h], y[i]) (h >= 0) or (x[i], y[i-h]) (h < 0) of the centred
// products, over n times both standard deviations.
double direct_ccf(const std::vector<double>& x, const std::vector<double>& y, int h) {
  const double mx = mean_of(x), my = mean_of(y);
  const int n = static_cast<int>(x.size());
  double s = 0, sx = 0, sy = 0;
  for (int i = 0; i < n; ++i) sx += (x[i] - mx) * (x[i] - mx), sy += (y[i] - my) * (y[i] - my);
  for (int i = 0; i < n; ++i) {
    const int xi = h >= 0 ? i + h : i, yi = h >= 0 ? i : i - h;
    if (xi < n && yi < n) s += (x[xi] - mx) * (y[yi] - my);
  }
  return s / std::sqrt(sx * sy);
}

TEST_F(cross_correlation, matches_direct_formula_and_sign_convention) {
  const std::vector<double> x = {2.0, 3.5, 1.0, 4.0, 6.5, 5.0, 3.0, 7.5, 6.0, 8.0};
  const std::vector<double> y = {1.0, 2.5, 2.0, 1.5, 4.0, 5.5, 4.5, 3.0, 6.0, 7.0};
  const int n = 10, lags = 3;
  cross_correlation_options o = all_cross_outputs();
  cross_correlation_engine* e = nullptr;
  ASSERT_EQ(statgraph::ztsscci(pool_, n, lags, &o, &e), 0);
  ASSERT_EQ(statgraph::ztssccc(e, x.data(), y.data(), n, 0, lags), 0);
  EXPECT_EQ(e->last_lag, lags);
  EXPECT_NEAR(e->x_mean, mean_of(x), 1e-12);
  EXPECT_NEAR(e->y_mean, mean_of(y), 1e-12);
  for (int k = 0; k <= lags; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(e->positive.lag_numbers[k], k);
    EXPECT_EQ(e->negative.lag_numbers[k], -k);
    EXPECT_EQ(e->positive.pair_counts[k], n - k);
    EXPECT_NEAR(e->positive.correlations[k], direct_ccf(x, y, k), 1e-12);
    EXPECT_NEAR(e->negative.correlations[k], direct_ccf(x, y, -k), 1e-12);
    EXPECT_NEAR(e->positive.se[k], 1 / std::sqrt(10.0), 1e-12);
    const double r = e->positive.correlations[k], z = r * std::sqrt(10.0);
    EXPECT_NEAR(e->positive.normal[k], z, 1e-10);
    EXPECT_NEAR(e->positive.prob[k], std::erfc(std::fabs(z) / std::sqrt(2.0)), 1e-9);
    EXPECT_NEAR(e->positive.logprob[k], -std::log10(e->positive.prob[k]), 1e-9);
    EXPECT_EQ(e->positive.indicator[k], r - 2 / std::sqrt(10.0) > 0   ? 1.0
                                        : r + 2 / std::sqrt(10.0) < 0 ? -1.0
                                                                      : 0.0);
  }
  // The caller's series are left as they were.
  EXPECT_EQ(x[0], 2.0);

  // y is x shifted: y[i] = x[i + 3]. The positive family peaks at lag 3.
  const std::vector<double> w = noise(300, 5);
  const double m = statgraph::missing_value();
  std::vector<double> shifted(300, m);
  for (int i = 0; i + 3 < 300; ++i) shifted[i] = w[i + 3];
  ASSERT_EQ(statgraph::ztssccc(e, w.data(), shifted.data(), 300, 0, 6), 0);
  int best = 0;
  double top = -2;
  for (int k = 0; k <= 6; ++k) {
    if (e->positive.correlations[k] > top) top = e->positive.correlations[k], best = k;
    if (e->negative.correlations[k] > top) top = e->negative.correlations[k], best = -k;
  }
  EXPECT_EQ(best, 3);
  EXPECT_GT(top, 0.9);
  EXPECT_EQ(e->positive.indicator[3], 1.0);
  statgraph::ztsscct(&e);
  EXPECT_EQ(e, nullptr);
}

TEST_F(cross_correlation, edge_cases) {
  const double m = statgraph::missing_value();
  cross_correlation_options o = all_cross_outputs();
  cross_correlation_engine* e = nullptr;
  ASSERT_EQ(statgraph::ztsscci(pool_, 4, 2, &o, &e), 0);

  // x = y: equal families and a lag-0 correlation of 1.
  const std::vector<double> x = {1, 5, 2, 7, 3, 8, 4};
  ASSERT_EQ(statgraph::ztssccc(e, x.data(), x.data(), 7, 0, 3), 0);
  EXPECT_NEAR(e->positive.correlations[0], 1.0, 1e-12);
  for (int k = 0; k <= 3; ++k)
    EXPECT_DOUBLE_EQ(e->positive.correlations[k], e->negative.correlations[k]) << k;
  EXPECT_GE(e->series_capacity, 7);
  EXPECT_GE(e->lag_capacity, 3);

  // lags = 0: the single lag 0.
  ASSERT_EQ(statgraph::ztssccc(e, x.data(), x.data(), 7, 0, 0), 0);
  EXPECT_EQ(e->last_lag, 0);
  EXPECT_TRUE(is_missing(e->positive.correlations[1]));

  // Positions where only one series is missing survive the trimming; those
  // where both are go.
  const double xs[] = {m, m, 1, 2, 3, 4, m};
  const double ys[] = {m, 5, 1, 3, 2, m, m};
  ASSERT_EQ(statgraph::ztssccc(e, xs, ys, 7, 0, 1), 0);
  EXPECT_EQ(e->n, 5);
  EXPECT_EQ(e->positive.pair_counts[0], 3);
  EXPECT_EQ(e->positive.pair_counts[1], 4);  // x 1..4 against y 5, 1, 3, 2
  EXPECT_EQ(e->negative.pair_counts[1], 2);  // (x 1, y 3) (x 2, y 2)

  // Lags beyond N: the last lag has no pair, so L = N - 1.
  const double three[] = {1, 2, 4};
  const double other[] = {2, 1, 3};
  EXPECT_EQ(statgraph::ztssccc(e, three, other, 3, 0, 5), 1);
  EXPECT_EQ(e->last_lag, 2);
  EXPECT_EQ(e->status, 1);
  EXPECT_TRUE(is_missing(e->positive.correlations[3]));

  // A constant series has no variance.
  const double flat[] = {2, 2, 2, 2};
  EXPECT_EQ(statgraph::ztssccc(e, flat, three, 3, 0, 1), -12);
  EXPECT_EQ(e->error, -12);
  EXPECT_TRUE(is_missing(e->positive.correlations[0]) && is_missing(e->negative.correlations[1]));

  // Nothing anywhere.
  const double none[] = {m, m};
  EXPECT_EQ(statgraph::ztssccc(e, none, none, 2, 0, 1), -10);
  EXPECT_EQ(e->error, -10);

  // Bad arguments.
  EXPECT_EQ(statgraph::ztssccc(nullptr, three, other, 3, 0, 1), -99);
  EXPECT_EQ(statgraph::ztssccc(e, nullptr, other, 3, 0, 1), -99);
  EXPECT_EQ(statgraph::ztssccc(e, three, nullptr, 3, 0, 1), -99);
  EXPECT_EQ(statgraph::ztssccc(e, three, other, 0, 0, 1), -99);
  EXPECT_EQ(statgraph::ztssccc(e, three, other, 3, 0, -1), -99);
  statgraph::ztsscct(&e);
  statgraph::ztsscct(nullptr);
  EXPECT_EQ(statgraph::ztsscci(nullptr, 4, 2, nullptr, &e), -99);
  EXPECT_EQ(statgraph::ztsscci(pool_, 4, 2, nullptr, nullptr), -99);
  EXPECT_EQ(statgraph::ztsscci(pool_, 4, -1, nullptr, &e), -2);
  EXPECT_EQ(statgraph::ztsscci(pool_, 4, 715827883, nullptr, &e), -2);

  // The defaults: no indicators or scores; not centred, the means are 0.
  ASSERT_EQ(statgraph::ztsscci(pool_, 4, 2, nullptr, &e), 0);
  EXPECT_NE(e->x_copy, nullptr);
  EXPECT_NE(e->positive.se, nullptr);
  EXPECT_EQ(e->positive.indicator, nullptr);
  statgraph::ztsscct(&e);
  o = cross_correlation_options{};
  o.use = 1;
  o.covariances[0] = 1;
  ASSERT_EQ(statgraph::ztsscci(pool_, 4, 2, &o, &e), 0);
  EXPECT_EQ(statgraph::ztssccc(e, three, other, 3, 0, 1), 0);
  EXPECT_EQ(e->x_mean, 0.0);
  EXPECT_NEAR(e->positive.covariances[0], (2 + 2 + 12) / 3.0, 1e-12);
  EXPECT_NEAR(e->positive.covariances[1], (2 * 2 + 4 * 1) / 3.0, 1e-12);
  EXPECT_NEAR(e->negative.covariances[1], (1 * 1 + 3 * 2) / 3.0, 1e-12);
  statgraph::ztsscct(&e);
}

TEST_F(cross_correlation, covariance_step_warnings_and_divisors) {
  const double m = statgraph::missing_value();
  double pc[3], nc[3], pr[3], nr[3], ps[3], ns[3];
  std::int32_t pn[3], nn[3];
  // A negative lag-0 covariance is warning 3, which the correlation step drops.
  double x[] = {1, 2, 3, 4}, y[] = {4, 3, 2, 1};
  double mx, my;
  EXPECT_EQ(statgraph::ztssccv(x, y, 4, 2, &mx, &my, pc, pn, nc, nn), 3);
  EXPECT_EQ(mx, 2.5);
  EXPECT_EQ(x[0], -1.5);  // centred in place
  double x2[] = {1, 2, 3, 4}, y2[] = {4, 3, 2, 1};
  EXPECT_EQ(statgraph::ztssccf(x2, y2, 4, 2, &mx, &my, pc, pn, pr, ps, nc, nn, nr, ns), 0);
  EXPECT_NEAR(pr[0], -1.0, 1e-12);

  // No complete lag-0 pair: warning 2, and the other lags fall back to
  // their own pair counts instead of dividing by zero.
  double a[] = {1, 2, m, m}, b[] = {m, m, 3, 4};
  EXPECT_EQ(statgraph::ztssccv(a, b, 4, 2, nullptr, nullptr, pc, pn, nc, nn), 2);
  EXPECT_TRUE(is_missing(pc[0]));
  EXPECT_NEAR(nc[2], (3 * 1 + 4 * 2) / 2.0, 1e-12);
  EXPECT_EQ(nn[2], 2);
  EXPECT_EQ(statgraph::ztssccf(a, b, 4, 2, nullptr, nullptr, pc, pn, pr, ps, nc, nn, nr, ns), 0);
  EXPECT_TRUE(std::isfinite(nr[2]));
  EXPECT_TRUE(is_missing(ps[2]));  // no standard error without lag-0 pairs

  // An interior missing value in a centred series switches to pair counts.
  double c[] = {1, m, 3, 5, 2}, d[] = {2, 4, 1, 3, 5};
  EXPECT_EQ(statgraph::ztssccv(c, d, 5, 1, &mx, &my, pc, pn, nc, nn), 3);  // lag 0 is -0.25 / 4
  EXPECT_EQ(pn[0], 4);
  double expected = 0;
  for (int i : {0, 2, 3, 4}) expected += c[i] * d[i];
  EXPECT_NEAR(pc[0], expected / 4, 1e-12);

  // No complete pair at any lag; nothing to centre; bad arguments.
  double e1[] = {1, m}, f1[] = {m, 2};
  EXPECT_EQ(statgraph::ztssccv(e1, f1, 2, 0, nullptr, nullptr, pc, pn, nc, nn), -11);
  EXPECT_EQ(statgraph::ztssccf(e1, f1, 2, 0, nullptr, nullptr, pc, pn, pr, ps, nc, nn, nr, ns), -12);
  double g1[] = {m, m}, h1[] = {1, 2};
  EXPECT_EQ(statgraph::ztssccv(g1, h1, 2, 0, &mx, &my, pc, pn, nc, nn), -10);
  EXPECT_EQ(statgraph::ztssccv(nullptr, h1, 2, 0, nullptr, nullptr, pc, pn, nc, nn), -99);
  EXPECT_EQ(statgraph::ztssccv(h1, h1, 0, 0, nullptr, nullptr, pc, pn, nc, nn), -99);
  EXPECT_EQ(statgraph::ztssccf(h1, h1, 2, -1, nullptr, nullptr, pc, pn, pr, ps, nc, nn, nr, ns), -99);
}

TEST_F(cross_correlation, standardize_and_scale) {
  const double m = statgraph::missing_value();
  const double x[] = {1, 2, m, 3, 6};
  double out[5] = {9, 9, 9, 9, 9}, mean = 0, sd = 0;
  EXPECT_EQ(statgraph::standardize(x, 5, out, &mean, &sd), 4);
  EXPECT_DOUBLE_EQ(mean, 3.0);
  EXPECT_NEAR(sd, std::sqrt((4 + 1 + 0 + 9) / 3.0), 1e-12);
  EXPECT_NEAR(out[0], -2 / sd, 1e-12);
  EXPECT_NEAR(out[4], 3 / sd, 1e-12);
  EXPECT_EQ(out[2], 9);  // missing positions are not written

  // One value; none; all zeros (a zero deviation gives no scaled values).
  const double one[] = {m, 7};
  EXPECT_EQ(statgraph::standardize(one, 2, out, &mean, &sd), 1);
  EXPECT_EQ(mean, 7);
  EXPECT_TRUE(is_missing(sd) && is_missing(out[0]) && is_missing(out[1]));
  out[0] = 9;
  const double none[] = {m};
  EXPECT_EQ(statgraph::standardize(none, 1, out, &mean, &sd), 0);
  EXPECT_TRUE(is_missing(mean) && is_missing(sd));
  EXPECT_EQ(out[0], 9);
  const double zeros[] = {0, 0, 0};
  EXPECT_EQ(statgraph::standardize(zeros, 3, out, &mean, &sd), 3);
  EXPECT_EQ(sd, 0.0);
  EXPECT_TRUE(is_missing(out[0]) && is_missing(out[2]));

  double rms = 0;
  EXPECT_EQ(statgraph::standardizeno(x, 5, out, &rms), 4);
  EXPECT_NEAR(rms, std::sqrt((1 + 4 + 9 + 36) / 3.0), 1e-12);
  EXPECT_NEAR(out[3], 3 / rms, 1e-12);
  EXPECT_EQ(statgraph::standardizeno(one, 2, out, &rms), 1);
  EXPECT_TRUE(is_missing(rms) && is_missing(out[1]));
  EXPECT_EQ(statgraph::standardizeno(zeros, 3, out, &rms), 3);
  EXPECT_TRUE(is_missing(out[1]));
}

TEST_F(cross_correlation, memory_shortage) {
  cross_correlation_engine* e = nullptr;
  const std::size_t before = notes();
  for (std::int64_t after : {0, 1, 4, 10}) {
    fail_after(after);
    e = reinterpret_cast<cross_correlation_engine*>(1);
    EXPECT_EQ(statgraph::ztsscci(pool_, 10, 3, nullptr, &e), -1) << after;
    fail_after(-1);
    EXPECT_EQ(e, nullptr);
  }
  EXPECT_EQ(notes(), before + 4);
  EXPECT_EQ(statgraph::ztsscci(pool_, 10, 715827882, nullptr, &e), -1);

  // A failed enlargement empties the engine; the next compute allocates again.
  ASSERT_EQ(statgraph::ztsscci(pool_, 2, 1, nullptr, &e), 0);
  const double x[] = {1, 3, 2, 5, 4, 6}, y[] = {2, 1, 4, 3, 6, 5};
  fail_after(0);
  EXPECT_EQ(statgraph::ztssccc(e, x, y, 6, 0, 1), -1);
  fail_after(-1);
  EXPECT_EQ(e->error, -1);
  EXPECT_EQ(e->x_copy, nullptr);
  EXPECT_EQ(statgraph::ztssccc(e, x, y, 6, 0, 1), 0);
  EXPECT_EQ(e->lag_capacity, 1);
  statgraph::ztsscct(&e);
}

// The cross-correlations of two series do not depend on their units:
// each at any magnitude a double holds, the two magnitudes far apart too,
// gives the same correlations and no zero-variance refusal.
TEST_F(cross_correlation, same_correlations_at_every_magnitude) {
  const int n = 20, lags = 3;
  const std::vector<double> x = ar1(n, 0.5, 21), e_noise = noise(n, 22);
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) y[i] = (i >= 1 ? 0.8 * x[i - 1] : 0.0) + 0.6 * e_noise[i];
  cross_correlation_engine* e = nullptr;
  ASSERT_EQ(statgraph::ztsscci(pool_, n, lags, nullptr, &e), 0);
  const double table[][2] = {{1e-300, 1e-300}, {1e-150, 1e-150}, {1e-80, 1e-80}, {1, 1},
                             {1e100, 1e100},   {1e150, 1e150},   {1e160, 1e160}, {1e300, 1e300},
                             {1e-300, 1e300},  {1e300, 1e-300},  {1e160, 1}};
  for (const auto& scales : table) {
    SCOPED_TRACE(testing::Message() << scales[0] << " and " << scales[1]);
    std::vector<double> xs(n), ys(n);
    for (int i = 0; i < n; ++i) xs[i] = scales[0] * x[i], ys[i] = scales[1] * y[i];
    ASSERT_EQ(statgraph::ztssccc(e, xs.data(), ys.data(), n, 0, lags), 0);
    for (int k = 0; k <= lags; ++k) {
      EXPECT_NEAR(e->positive.correlations[k], direct_ccf(x, y, k), 1e-13) << k;
      EXPECT_NEAR(e->negative.correlations[k], direct_ccf(x, y, -k), 1e-13) << k;
    }
  }
  // A constant series (its mean exact) still has no variance at any magnitude.
  for (int exponent : {-1000, 0, 1000}) {
    const std::vector<double> flat(n, std::ldexp(3, exponent));
    EXPECT_EQ(statgraph::ztssccc(e, flat.data(), y.data(), n, 0, lags), -12) << exponent;
    EXPECT_EQ(statgraph::ztssccc(e, y.data(), flat.data(), n, 0, lags), -12) << exponent;
  }
  statgraph::ztsscct(&e);
}

}  // namespace
