// Time-series routines of the numerical library: the guarded quotient, the
// Hodrick-Prescott filter, moving-window statistics and the series
// transformations with the guarded power.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "host/missing.h"
#include "platform/services/debug_trace.h"
#include "statgraph/numeric/guarded.h"
#include "statgraph/numeric/hp_filter.h"
#include "statgraph/numeric/moving_window.h"
#include "statgraph/numeric/rescale.h"
#include "statgraph/numeric/series_transforms.h"
#include "statgraph/numeric/small.h"
#include "tests/support/host_fixture.h"

namespace {

using namespace statgraph;

// The comparisons in these tests treat this as a wish for a missing value with no particular code,
// because they go through is_missing and do not compare it with ==.
const double M = missing::standard;
// The magnitude the guarded quotient is expected to return, with a sign, for a zero divisor or a
// quotient that grows too large. weighted_moving_sums also expects an oversized weight to be cut
// to it.
constexpr double K = 1.3407807929943e154;

bool is_missing(double v) { return wzmis(v) != 0; }

// Element-wise comparison where a missing expectation asks for a missing value.
void expect_series(const std::vector<double>& got, const std::vector<double>& want,
                   double tolerance = 1e-12) {
  // A length mismatch ends this helper before the loop can index past the shorter vector.
  // ASSERT_EQ returns from the helper only, so the calling test carries on with its next
  // statement.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Only the fact of being missing is compared, not the code. A test that cares about the code
    // has to read it itself, as element_transforms does with missing::code.
    if (is_missing(want[i])) {
      EXPECT_TRUE(is_missing(got[i])) << "position " << i << " holds " << got[i];
    } else {
      // The bound is absolute up to a magnitude of 1 and relative above it. With the default
      // tolerance, an expected 0.001 allows an error of 1e-12 and an expected 1e10 allows 0.01.
      EXPECT_NEAR(got[i], want[i], tolerance * std::max(1.0, std::fabs(want[i]))) << "position " << i;
    }
  }
}

class series_test : public host_test {};

// ---------------------------------------------------------------- divide

TEST_F(series_test, guarded_quotient) {
  struct quotient {
    double a, b, want;
  };
  // The quotients are chosen around the clamp. 1e-160 / 1e-320 is about 1e160, which a double
  // could hold, but it exceeds K and so K is expected.
  const quotient cases[] = {
      {6, 3, 2},
      {6, -1, -6},
      {1, 0.5, 2},
      {0, 0, 0},
      {0, 1e-300, 0},
      {1, 0, K},
      {-1, 0, -K},
      {1e200, 1e-200, K},
      {-1e200, 1e-200, -K},
      {1e200, -1e-200, -K},
      {1e-160, 1e-320, K},  // the product of the two underflows; the sign still counts
  };
  // The match is exact: a clamped quotient must be K itself, and 0 / 0 must give a plain 0 and not
  // the clamp.
  for (const quotient& c : cases) EXPECT_EQ(divide(c.a, c.b), c.want) << c.a << " / " << c.b;
  EXPECT_TRUE(is_missing(divide(M, 1)));
  // A lettered missing value as divisor must be recognised too, not only the standard one used in
  // the line above.
  EXPECT_TRUE(is_missing(divide(1, missing::of_code(5))));
}

// ---------------------------------------------------------------- Hodrick-Prescott

// (I + lambda K'K) trend = series solved densely by Gaussian elimination.
std::vector<double> dense_trend(const std::vector<double>& x, double lambda) {
  const int n = static_cast<int>(x.size());
  // Each row carries its right-hand side in the extra column n, so the elimination below updates
  // the matrix and the series together.
  std::vector<std::vector<double>> a(n, std::vector<double>(n + 1, 0.0));
  for (int i = 0; i < n; ++i) {
    a[i][i] = 1;
    a[i][n] = x[i];
  }
  // With fewer than three values the loop does not run. The matrix stays the identity and the
  // trend equals the series, which is the same result the filter gives for runs of one or two.
  for (int r = 0; r + 2 < n; ++r) {  // row r of K: (1, -2, 1) at r, r + 1, r + 2
    const int c[3] = {r, r + 1, r + 2};
    const double k[3] = {1, -2, 1};
    // Adds lambda times the outer product of row r with itself. For n = 3 the matrix becomes I +
    // lambda * (1 -2 1; -2 4 -2; 1 -2 1); for longer series neighbouring blocks overlap and
    // accumulate into five bands.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) a[c[i]][c[j]] += lambda * k[i] * k[j];
  }
  // No row exchange is needed: for lambda >= 0 the matrix is the identity plus a positive
  // semidefinite part, so no pivot falls below 1 in exact arithmetic and the division is well
  // defined.
  for (int p = 0; p < n; ++p) {
    for (int r = p + 1; r < n; ++r) {
      const double f = a[r][p] / a[p][p];
      // Running c up to and including n carries the right-hand side along; stopping at n - 1 would
      // leave the series out of step with the reduced matrix.
      for (int c = p; c <= n; ++c) a[r][c] -= f * a[p][c];
    }
  }
  std::vector<double> t(n);
  // Back substitution has to go from the last row upwards, since t[r] uses the values t[r + 1] to
  // t[n - 1] that are already solved.
  for (int r = n - 1; r >= 0; --r) {
    double s = a[r][n];
    for (int c = r + 1; c < n; ++c) s -= a[r][c] * t[c];
    t[r] = s / a[r][r];
  }
  return t;
}

// Compares the banded filter with the dense reference. The two share no code, so an error in the
// band handling shows up as a difference in the trend.
TEST_F(series_test, hp_filter_matches_a_dense_solve) {
  const std::vector<double> base = {3, 7, 2, 9, 4, 11, 6, 5, 12, 8, 15, 10, 9, 14, 20, 13};
  // Three is the shortest run with a second difference. At 3 and 4 no matrix row has its full five
  // entries, at 5 only the middle one has, and 16 has a long regular interior.
  for (std::size_t n : {3u, 4u, 5u, 16u}) {
    for (double lambda : {1.0, 1600.0, 14400.0}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " lambda " << lambda);
      const std::vector<double> x(base.begin(), base.begin() + static_cast<long>(n));
      std::vector<double> work(3 * n), trend(n), cycle(n);
      // Starting from -1 proves that the filter writes the count even when nothing fails.
      std::int32_t failed = -1;
      ASSERT_EQ(ztshpfm(x.data(), static_cast<std::int32_t>(n), lambda, work.data(), trend.data(),
                        cycle.data(), &failed),
                0);
      EXPECT_EQ(failed, 0);
      const std::vector<double> want = dense_trend(x, lambda);
      expect_series(trend, want, 1e-9);
      for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(cycle[i], x[i] - trend[i], 1e-12);
    }
  }
}

// Covers the inputs where the answer is known without a solve, the splitting at missing values,
// the optional outputs and the refused arguments.
TEST_F(series_test, hp_filter_edge_cases) {
  // lambda 0: the series is its own trend.
  const std::vector<double> x = {1, 5, 2, 8};
  std::vector<double> work(12), trend(4), cycle(4);
  // The work array holds three doubles per value, here 12 for 4. The null last argument shows that
  // the failure count is optional.
  ASSERT_EQ(ztshpfm(x.data(), 4, 0.0, work.data(), trend.data(), cycle.data(), nullptr), 0);
  expect_series(trend, x);
  expect_series(cycle, {0, 0, 0, 0});

  // A linear series is its own trend for any lambda.
  const std::vector<double> line = {2, 5, 8, 11, 14, 17, 20};
  work.assign(21, 0);
  trend.assign(7, 0);
  cycle.assign(7, 0);
  // The second differences of 2, 5, 8, ... are 0, so the penalty adds nothing however large lambda
  // is. What remains is rounding, magnified by lambda = 1e6, hence the looser bounds that follow.
  ASSERT_EQ(ztshpf(line.data(), 7, 1e6, work.data(), trend.data(), cycle.data()), 0);
  expect_series(trend, line, 1e-9);
  for (double c : cycle) EXPECT_NEAR(c, 0, 1e-8);

  // An all-zero run: tolerance 0, trend 0.
  const std::vector<double> zeros(6, 0.0);
  // Filled with 1 so that a trend left unwritten cannot pass for the expected zeros.
  trend.assign(6, 1);
  ASSERT_EQ(ztshpf(zeros.data(), 6, 1600, work.data(), trend.data(), nullptr), 0);
  expect_series(trend, zeros);

  // Runs of 1 and 2 values pass unchanged; missing values stay missing; a
  // cycle alone can be asked for.
  const std::vector<double> runs = {4, M, 1, 2, M, M, 3, 9, 4, 7, 1};
  std::vector<double> only_cycle(runs.size());
  work.assign(3 * runs.size(), 0);
  trend.assign(runs.size(), 0);
  std::int32_t failed = -1;
  // The trend and the cycle are requested in separate calls, each with the other output null, to
  // show that neither result depends on the other being stored.
  ASSERT_EQ(ztshpfm(runs.data(), 11, 1600, work.data(), trend.data(), nullptr, &failed), 0);
  ASSERT_EQ(ztshpfm(runs.data(), 11, 1600, work.data(), nullptr, only_cycle.data(), &failed), 0);
  EXPECT_EQ(failed, 0);
  // Only the last five values form a run long enough to be smoothed. They are solved on their own
  // because a missing value ends a run and nothing carries across the gap.
  const std::vector<double> tail = dense_trend({3, 9, 4, 7, 1}, 1600);
  expect_series(trend, {4, M, 1, 2, M, M, tail[0], tail[1], tail[2], tail[3], tail[4]}, 1e-9);
  expect_series(only_cycle,
                {0, M, 0, 0, M, M, 3 - tail[0], 9 - tail[1], 4 - tail[2], 7 - tail[3], 1 - tail[4]}, 1e-9);

  // Bad arguments.
  EXPECT_EQ(ztshpfm(nullptr, 4, 1, work.data(), trend.data(), cycle.data(), &failed), -99);
  EXPECT_EQ(ztshpfm(x.data(), 0, 1, work.data(), trend.data(), cycle.data(), &failed), -99);
  EXPECT_EQ(ztshpfm(x.data(), 4, -1, work.data(), trend.data(), cycle.data(), &failed), -99);
  EXPECT_EQ(ztshpfm(x.data(), 4, 1, work.data(), nullptr, nullptr, &failed), -99);
  EXPECT_EQ(ztshpf(x.data(), 4, std::numeric_limits<double>::quiet_NaN(), work.data(), trend.data(), nullptr),
            -99);
  EXPECT_EQ(ztshpf(x.data(), 4, 1, nullptr, trend.data(), nullptr), -99);
}

// The filter is linear, so the trend of a scaled series is the scaled trend. The test uses this to
// check three very different magnitudes against one reference computed near 1.
TEST_F(series_test, hp_filter_handles_series_of_any_magnitude) {
  // Values near 1e13 (a national account in currency units) are as
  // solvable as values near 1: the pivots do not depend on the data.
  for (double scale : {1e-20, 1e13, 1e200}) {
    std::vector<double> x(30);
    for (int i = 0; i < 30; ++i) x[i] = scale * (1 + 0.1 * std::sin(i));
    std::vector<double> work(90), trend(30);
    std::int32_t failed = -1;
    ASSERT_EQ(ztshpfm(x.data(), 30, 1600, work.data(), trend.data(), nullptr, &failed), 0);
    EXPECT_EQ(failed, 0) << scale;
    std::vector<double> unit(30);
    // Dividing the stored values back, instead of recomputing the sine, gives the reference nearly
    // the same rounding as the filter's own input.
    for (int i = 0; i < 30; ++i) unit[i] = x[i] / scale;
    const std::vector<double> want = dense_trend(unit, 1600);
    for (int i = 0; i < 30; ++i) EXPECT_NEAR(trend[i] / scale, want[i], 1e-9) << scale;
  }
}

// A failed factorisation must stay confined to its run. ztshpfm then still returns 0 and reports
// through the count, while ztshpf, which handles a single run, returns -1.
TEST_F(series_test, hp_filter_failed_factorisation_blanks_the_run_and_counts_it) {
  // A lambda so large that the pivots vanish beside the diagonal: the run
  // of 6 fails and is counted, the run of 2 passes unchanged.
  const std::vector<double> x = {1, 4, 2, 8, 5, 7, M, 3, 6};
  std::vector<double> work(27), trend(9, 0), cycle(9, 0);
  std::int32_t failed = 0;
  // At 1e300 the added 1 is lost in every diagonal entry. What is left is lambda K'K, which for 6
  // values has rank 4 only, so the last pivots are nothing but rounding.
  ASSERT_EQ(ztshpfm(x.data(), 9, 1e300, work.data(), trend.data(), cycle.data(), &failed), 0);
  // The count is in values, not in runs: one failed run of six values gives 6. The missing value
  // at position 6 is not included.
  EXPECT_EQ(failed, 6);
  expect_series(trend, {M, M, M, M, M, M, M, 3, 6});
  expect_series(cycle, {M, M, M, M, M, M, M, 0, 0});
  EXPECT_EQ(ztshpf(x.data(), 6, 1e300, work.data(), trend.data(), nullptr), -1);

  // A pivot tolerance above every pivot (they are all at least 1) makes the
  // factorisation fail: drive it directly.
  std::vector<double> d = {2, 2, 2}, s1 = {-1, -1, M}, s2 = {0.5, M, M};
  double* band[3] = {d.data(), s1.data(), s2.data()};
  EXPECT_EQ(lrbchol(band, 3, 2, 100.0), 1);
  // All three bands are set again so that the second factorisation starts from known values,
  // whatever the failed call left in them.
  d = {2, 2, 2};
  s1 = {-1, -1, M};
  s2 = {0, M, M};
  // An ASSERT, because the two solve steps that follow need a valid factor in the bands.
  ASSERT_EQ(lrbchol(band, 3, 2, 1e-12), 0);
  std::vector<double> b = {1, 0, 1};  // tridiagonal (2, -1): solution (1, 1, 1)
  // The order is fixed: lrbchol factorises the bands, then lrbchl2 and lbbksub turn b into the
  // solution in place. Check with (1, 1, 1): the rows give 2 - 1 = 1, -1 + 2 - 1 = 0 and -1 + 2 =
  // 1.
  lrbchl2(band, b.data(), 3, 2);
  lbbksub(band, b.data(), 3, 2);
  expect_series(b, {1, 1, 1});
}

// ---------------------------------------------------------------- moving windows

// Independent window sums: the mean, sum or scaled sum of the present values.
// k scales the sum for d = -1.
std::vector<double> brute_sum(const std::vector<double>& x, int k, int lead, int lag, int strict, int d,
                              int transform) {
  const int n = static_cast<int>(x.size());
  // Starting from missing lets the loop skip a position with continue whenever its window gives no
  // result.
  std::vector<double> out(n, M);
  for (int t = 0; t < n; ++t) {
    double s = 0;
    int count = 0, expected = 0;
    for (int p = t - lag; p <= t + lead; ++p) {
      // Positions beyond either end are not expected at all, so a window cut by the edge of the
      // series can still count as complete under strict = 1.
      if (p < 0 || p >= n) continue;
      ++expected;
      if (is_missing(x[p])) continue;
      const double v = transform == 1 ? x[p] * x[p] : transform == 2 ? std::fabs(x[p]) : x[p];
      s += v;
      ++count;
    }
    // strict = 1 asks for a present value at each position of the cut window. A strict above 1 is
    // never met, so the whole output is missing.
    if (count == 0 || (strict == 1 && count != expected) || strict > 1) continue;
    // d picks the divisor. -2 or less keeps the sum; -1 scales it up to a full window, so 1 and 2
    // found with k = 3 give 3 * 3 / 2 = 4.5; 0 or more divides by count - d, with 0 when too few
    // values remain.
    out[t] = d <= -2 ? s : d == -1 ? s * k / count : (count > d ? s / (count - d) : 0.0);
  }
  return out;
}

// The value the window routines are expected to return: positions that had an input but got no
// result. A position whose input was missing is not counted.
int present_but_missing(const std::vector<double>& x, const std::vector<double>& out) {
  int c = 0;
  for (std::size_t i = 0; i < x.size(); ++i) c += !is_missing(x[i]) && is_missing(out[i]);
  return c;
}

TEST_F(series_test, moving_sums_documented_cases) {
  std::vector<double> out(5);
  const std::vector<double> x = {1, 2, 3, 4, 5};
  EXPECT_EQ(ztsmsum(x.data(), 5, nullptr, 3, 1, 0, 0, 0, out.data()), 0);
  // The end windows hold two values and divide by two: (1 + 2) / 2 = 1.5 and (4 + 5) / 2 = 4.5.
  expect_series(out, {1.5, 2, 3, 4, 4.5});

  const std::vector<double> gap = {1, 2, M, 4, 5};
  // Under strict = 1 the gap blanks positions 1 to 3, but the result is 2 because position 2 had
  // no input to lose.
  EXPECT_EQ(ztsmsum(gap.data(), 5, nullptr, 3, 1, 1, 0, 0, out.data()), 2);
  expect_series(out, {1.5, M, M, M, 4.5});

  // k = 4, lead 1 (lag 2): the first position averages x[0..1], the second x[0..2].
  EXPECT_EQ(ztsmsum(x.data(), 5, nullptr, 4, 1, 0, 0, 0, out.data()), 0);
  expect_series(out, {1.5, 2, 2.5, 3.5, 4});

  // Trailing windows (lead 0) may be computed in place.
  std::vector<double> in_place = {4, M, 1, 7, 2, 9};
  std::vector<double> separate(6);
  // The separate result has to be computed first, since the next call overwrites its own input.
  // The first value is 4 * 3 / 1 = 12: one value scaled to a window of three.
  EXPECT_EQ(ztsmsum(in_place.data(), 6, nullptr, 3, 0, 1, -1, 0, separate.data()), 2);
  EXPECT_EQ(ztsmsum(in_place.data(), 6, nullptr, 3, 0, 1, -1, 0, in_place.data()), 2);
  expect_series(in_place, separate);
  expect_series(separate, {12, M, M, M, 10, 18});  // the cut first window is complete
}

TEST_F(series_test, moving_sums_agree_with_direct_window_sums) {
  const std::vector<double> x = {3, M, -2, 7, 7, M, M, 1, 4, -6, 9, 2, M, 5};
  const int n = static_cast<int>(x.size());
  std::vector<double> out(x.size());
  // The sizes 13, 14 and 20 lie just below, at and above the series length of 14, where the
  // cutting of windows begins to matter.
  for (int k : {1, 2, 3, 5, 13, 14, 20}) {
    for (int lead = 0; lead < std::min(k, 4); ++lead) {
      for (int strict : {0, 1, 2}) {
        for (int d : {-3, -1, 0, 1, 3}) {
          for (int transform : {0, 1, 2}) {
            // For real windows the squares and absolute values are tried with the plain mean only;
            // the other divisors are covered with untransformed values.
            if (k > 1 && (transform != 0 && d != 0)) continue;
            SCOPED_TRACE(::testing::Message() << "k " << k << " lead " << lead << " strict " << strict
                                              << " d " << d << " transform " << transform);
            const std::int32_t r = ztsmsum(x.data(), n, nullptr, k, lead, strict, d, transform, out.data());
            // A window of one value returns the transformed input whatever strict and d say, so
            // brute_sum, which does apply them, cannot serve as the reference here.
            if (k == 1) {
              std::vector<double> want(x.size());
              for (int i = 0; i < n; ++i)
                want[i] = is_missing(x[i]) ? M
                          : transform == 1 ? x[i] * x[i]
                          : transform == 2 ? std::fabs(x[i])
                                           : x[i];
              expect_series(out, want);
              EXPECT_EQ(r, 0);
              continue;
            }
            // A window longer than the series is cut to it: k = n, lead and
            // lag at most n - 1.
            const int cut_lead = std::min(lead, n - 1), cut_lag = std::min(k - lead - 1, n - 1);
            expect_series(out, brute_sum(x, std::min(k, n), cut_lead, cut_lag, strict, d, transform));
            EXPECT_EQ(r, present_but_missing(x, out));
          }
        }
      }
    }
  }
}

// An invalid window returns n, writes nothing to the output and leaves one trace message. Here lag
// = k - lead - 1, and a negative lead or lag is refused.
TEST_F(series_test, invalid_windows_are_traced_and_leave_the_output) {
  const std::vector<double> x = {1, 2, 3};
  std::vector<double> out = {-7, -7, -7};
  std::vector<std::int32_t> work(4);
  EXPECT_EQ(ztsmsum(x.data(), 3, nullptr, 0, 0, 0, 0, 0, out.data()), 3);
  EXPECT_EQ(ztsmcsm(x.data(), 3, nullptr, 3, 3, 0, 0, 0, out.data()), 3);
  EXPECT_EQ(ztsmord(x.data(), 3, 2, -1, work.data(), 0, 0, out.data()), 3);
  expect_series(out, {-7, -7, -7});
  // Only the last three messages are examined, in call order, so earlier entries in the host's
  // trace do not disturb the test.
  const std::vector<std::string> texts = platform::debug_texts(host());
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[texts.size() - 3], "exptran: ztsmsum: window size k=0 lead=0 lag=-1");
  EXPECT_EQ(texts[texts.size() - 2], "exptran: ztsmcsm: window size k=3 lead=3 lag=-1");
  EXPECT_EQ(texts[texts.size() - 1], "exptran: ztsmord: window size k=2 lead=-1 lag=2");
}

TEST_F(series_test, weighted_moving_sums) {
  const std::vector<double> x = {1, 2, M, 4, 5};
  std::vector<double> out(5);
  // Weights (1, 2, 1) on a centred window, weighted mean (d = -1).
  const std::vector<double> w = {1, 2, 1};
  EXPECT_EQ(ztsmsum(x.data(), 5, w.data(), 3, 1, 0, -1, 0, out.data()), 0);
  // The divisor is the sum of the weights that met a present value. At position 0 only weights 2
  // and 1 apply: (2 * 1 + 1 * 2) / 3. At the gap the outer weights remain: (2 + 4) / 2.
  expect_series(out, {(2 * 1 + 2) / 3.0, 5 / 3.0, (2 + 4) / 2.0, (4 * 2 + 5) / 3.0, (4 + 5 * 2) / 3.0});
  // d <= -2: the weighted sum itself.
  EXPECT_EQ(ztsmsum(x.data(), 5, w.data(), 3, 1, 0, -2, 0, out.data()), 0);
  expect_series(out, {4, 5, 6, 13, 14});
  // Weights that sum to 0 with d >= -1: all missing, n.
  const std::vector<double> zero = {1, -2, 1};
  // The return value is the full n = 5, including the position whose input was missing, because
  // the weights as a whole are refused and not single windows.
  EXPECT_EQ(ztsmsum(x.data(), 5, zero.data(), 3, 1, 0, -1, 0, out.data()), 5);
  expect_series(out, {M, M, M, M, M});
  // Oversized weights count as the clamp with their sign, and the caller's
  // array stays as given.
  const std::vector<double> huge = {-1e300, 1, 1};
  std::vector<double> copy = huge;
  const std::vector<double> up = {1, 2, 3, 4, 5};
  EXPECT_EQ(ztsmsum(up.data(), 5, copy.data(), 3, 1, 0, -2, 0, out.data()), 0);
  EXPECT_EQ(copy, huge);
  // The first weight belongs to the oldest value of the window. Position 2 sees 2, 3 and 4, so the
  // clamped weight -K multiplies 2.
  EXPECT_DOUBLE_EQ(out[2], -K * 2 + 3 + 4);
  // A window whose own weights vanish is empty: the first sees weights
  // (-1, 1), the last (1, -1).
  const std::vector<double> mixed = {1, -1, 1};
  const std::vector<double> ones = {1, 1, 1, 1, 1};
  // Both end windows have weights summing to 0 and come out missing, which gives the result 2. The
  // inner windows have weight sum 1 and return the mean of the ones.
  EXPECT_EQ(ztsmsum(ones.data(), 5, mixed.data(), 3, 1, 0, -1, 0, out.data()), 2);
  expect_series(out, {M, 1, 1, 1, M});
}

TEST_F(series_test, moving_corrected_sums_of_squares) {
  const std::vector<double> x = {2, 4, M, 8, 3, 1};
  std::vector<double> out(6);
  // Variance with divisor m - 1 over a trailing window of 3.
  EXPECT_EQ(ztsmcsm(x.data(), 6, nullptr, 3, 0, 0, 1, 0, out.data()), 0);
  // Reference variance of a hand-picked window, with 0 for a single value. Multiplying it by the
  // number of values less one recovers the corrected sum used further down.
  auto var = [](std::vector<double> v) {
    double s = 0, q = 0;
    for (double e : v) s += e;
    const double mean = s / v.size();
    for (double e : v) q += (e - mean) * (e - mean);
    return v.size() > 1 ? q / (v.size() - 1) : 0.0;
  };
  // The gap is simply left out, so the windows at positions 1 and 2 both hold 2 and 4 and must
  // agree.
  expect_series(out, {0, var({2, 4}), var({2, 4}), var({4, 8}), var({8, 3}), var({8, 3, 1})});
  // d < 0: the corrected sum itself; 0 for a single value.
  EXPECT_EQ(ztsmcsm(x.data(), 6, nullptr, 3, 0, 0, -2, 0, out.data()), 0);
  expect_series(out, {0, 2, 2, 8, 12.5, 2 * var({8, 3, 1})});
  // Mode 2: m * mean^2 / value.
  EXPECT_EQ(ztsmcsm(x.data(), 6, nullptr, 3, 0, 0, -2, 2, out.data()), 1);
  expect_series(out, {M, 2 * 9 / 2.0, 2 * 9 / 2.0, 2 * 36 / 8.0, 2 * 5.5 * 5.5 / 12.5,
                      3 * 4 * 4 / (2 * var({8, 3, 1}))});
  // k = 1: zeros.
  EXPECT_EQ(ztsmcsm(x.data(), 6, nullptr, 1, 0, 0, 1, 0, out.data()), 0);
  expect_series(out, {0, 0, 0, 0, 0, 0});
}

// Independent order statistics of a window.
std::vector<double> brute_order(const std::vector<double>& x, int k, int lead, int strict, int statistic) {
  const int n = static_cast<int>(x.size());
  const int lag = k - lead - 1;
  std::vector<double> out(n, M);
  for (int t = 0; t < n; ++t) {
    std::vector<double> v;
    int expected = 0;
    // The bounds are cut to the series before counting, so expected covers only real positions, as
    // in brute_sum.
    for (int p = std::max(0, t - lag); p <= std::min(n - 1, t + lead); ++p) {
      ++expected;
      if (!is_missing(x[p])) v.push_back(x[p]);
    }
    if (v.empty() || (strict == 1 && static_cast<int>(v.size()) != expected) || strict > 1) continue;
    std::sort(v.begin(), v.end());
    const std::size_t c = v.size();
    switch (statistic) {
      case 0:
        out[t] = v.front();
        break;
      case 1:
        out[t] = v.back();
        break;
      case 2:
        // An even count averages the two middle values: for 1, 3, 4, 9 the indices 1 and 2 give
        // 3.5.
        out[t] = c % 2 ? v[c / 2] : (v[c / 2 - 1] + v[c / 2]) / 2;
        break;
      default:
        out[t] = v.back() - v.front();
        break;
    }
  }
  return out;
}

TEST_F(series_test, moving_order_statistics_agree_with_sorting_each_window) {
  const std::vector<double> x = {5, 3, M, 9, 9, 1, M, M, 4, 7, 2, 8, 6, M, 0, 3};
  const int n = static_cast<int>(x.size());
  std::vector<double> out(x.size());
  std::vector<std::int32_t> work(16);
  for (int statistic = 0; statistic < 4; ++statistic) {
    for (int k : {2, 3, 4, 7}) {
      // The lead runs from 0, a purely trailing window, to k - 1, a purely leading one. The data
      // contain a tie (9, 9) and adjacent gaps that empty some of the short windows.
      for (int lead = 0; lead < k; ++lead) {
        for (int strict : {0, 1}) {
          SCOPED_TRACE(::testing::Message() << "statistic " << statistic << " k " << k << " lead " << lead
                                            << " strict " << strict);
          const std::int32_t r = ztsmord(x.data(), n, k, lead, work.data(), strict, statistic, out.data());
          expect_series(out, brute_order(x, k, lead, strict, statistic));
          EXPECT_EQ(r, present_but_missing(x, out));
        }
      }
    }
  }
  // One-value windows: the value, and a range of 0.
  EXPECT_EQ(ztsmord(x.data(), 3, 1, 0, work.data(), 0, 1, out.data()), 0);
  expect_series({out[0], out[1], out[2]}, {5, 3, M});
  EXPECT_EQ(ztsmord(x.data(), 3, 1, 0, work.data(), 0, 3, out.data()), 0);
  expect_series({out[0], out[1], out[2]}, {0, 0, M});
  // An unknown statistic touches nothing.
  out.assign(x.size(), -1);
  // The result n means that nothing was computed, and the -1 placed beforehand shows that the
  // output was not written.
  EXPECT_EQ(ztsmord(x.data(), n, 3, 1, work.data(), 0, 4, out.data()), n);
  EXPECT_EQ(out[0], -1);
}

// The fourth argument settles an even count: 0 averages the middle pair, -1 and 1 take the lower
// or upper one, and -2 and 2 take the one nearer to the mean, with the sign deciding a tie.
TEST_F(series_test, median_tie_options) {
  const std::vector<double> x = {1, 2, 10, 11};  // mean 6: nearer to 10 than 2? |6-2| = 4, |10-6| = 4: a tie
  // median reads the values through this list of positions in ascending order of value; x and y
  // are sorted already, so the identity order serves both.
  const std::int32_t sorted[] = {0, 1, 2, 3};
  EXPECT_DOUBLE_EQ(median(x.data(), sorted, 4, 0), 6);
  EXPECT_DOUBLE_EQ(median(x.data(), sorted, 4, -1), 2);
  EXPECT_DOUBLE_EQ(median(x.data(), sorted, 4, 1), 10);
  EXPECT_DOUBLE_EQ(median(x.data(), sorted, 4, 2), 10);
  EXPECT_DOUBLE_EQ(median(x.data(), sorted, 4, -2), 2);
  const std::vector<double> y = {1, 2, 3, 20};  // mean 6.5: 3 is nearer than 2
  EXPECT_DOUBLE_EQ(median(y.data(), sorted, 4, -2), 3);
  // The mean of two values lies midway between them, so options 2 and -2 meet a tie and the sign
  // alone decides.
  EXPECT_DOUBLE_EQ(median(y.data(), sorted, 2, 2), 2);  // two values: the upper
  EXPECT_DOUBLE_EQ(median(y.data(), sorted, 2, -2), 1);
  EXPECT_DOUBLE_EQ(median(y.data(), sorted, 3, 0), 2);
  EXPECT_TRUE(is_missing(median(y.data(), sorted, 0, 0)));
}

TEST_F(series_test, exponentially_weighted_average) {
  const std::vector<double> x = {M, 2, 4, M, 8};
  std::vector<double> out(5);
  EXPECT_EQ(ztsmewa(x.data(), 5, 0.5, 0, out.data()), 0);
  // The average starts at the first present value, 2. Then 0.5 * 2 + 0.5 * 4 = 3, the gap repeats
  // 3, and 0.5 * 3 + 0.5 * 8 = 5.5.
  expect_series(out, {M, 2, 3, 3, 5.5});
  // Under strict a result needs both the current and the preceding input, which only position 2
  // has. The 3 returned matches positions 1, 3 and 4; the leading gap has no average to lose.
  EXPECT_EQ(ztsmewa(x.data(), 5, 0.5, 1, out.data()), 3);
  expect_series(out, {M, M, 3, M, M});
  // A weight outside (-1, 1) copies the inputs; a weight of 0 repeats the start.
  EXPECT_EQ(ztsmewa(x.data(), 5, 1, 0, out.data()), 0);
  expect_series(out, {M, 2, 4, M, 8});
  EXPECT_EQ(ztsmewa(x.data(), 5, M, 0, out.data()), 0);
  expect_series(out, {M, 2, 4, M, 8});
  EXPECT_EQ(ztsmewa(x.data(), 5, 0, 1, out.data()), 1);
  expect_series(out, {M, M, 2, 2, 2});
  const std::vector<double> none = {M, M};
  EXPECT_EQ(ztsmewa(none.data(), 2, 0.5, 0, out.data()), 0);
  expect_series({out[0], out[1]}, {M, M});
}

// ---------------------------------------------------------------- transforms

TEST_F(series_test, guarded_power) {
  struct power {
    double x, y, want;
    int error;
  };
  // Error 1 is overflow, 2 a negative base with a fractional exponent, 3 a zero base with an
  // exponent of 0 or less. Underflow is no error: 10^-400 is expected to be 0 with code 0.
  const power cases[] = {
      {-8, 1.0 / 3, M, 2}, {-2, 3, -8, 0},     {0, -1, M, 3},
      {0, 0, M, 3},        {0, 2.5, 0, 0},     {7, 0, 1, 0},
      {-7, 1, -7, 0},      {-1, 5, -1, 0},     {-1, 4, 1, 0},
      {2, -2, 0.25, 0},    {2, 10, 1024, 0},   {10, 400, M, 1},
      {10, -400, 0, 0},    {0.5, 2e154, 0, 0}, {2, -2e154, 0, 0},
      {2, 2e154, M, 1},    {-3, 4, 81, 0},     {2, 0.5, std::sqrt(2.0), 0},
      {-2, 3.5, M, 2},
  };
  for (const power& c : cases) {
    std::int32_t error = -1;
    const double got = zpower(c.x, c.y, &error);
    SCOPED_TRACE(::testing::Message() << c.x << " ^ " << c.y);
    EXPECT_EQ(error, c.error);
    if (is_missing(c.want)) {
      EXPECT_TRUE(is_missing(got)) << got;
    } else {
      // The tolerance is relative, so an expected 0 has to be met exactly.
      EXPECT_NEAR(got, c.want, 1e-15 * std::fabs(c.want));
    }
  }
  std::int32_t error = 0;
  EXPECT_NEAR(zpower(1.0001, 7000, &error), std::pow(1.0001, 7000), 1e-12 * std::pow(1.0001, 7000));
}

// Return codes of the single-value transforms: 0 for a result, 1 for an input outside the domain
// or an overflow, -1 for a missing input. Both failures leave a missing output.
TEST_F(series_test, element_transforms) {
  double out = 0;
  EXPECT_EQ(ztstlf(0, 0, &out), 1);
  EXPECT_TRUE(is_missing(out));
  EXPECT_EQ(ztstsf(-1, 1, &out), 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(ztstsf(-1, 0.5, &out), 1);
  // e^710 exceeds the largest double, and the square of 2e154 in the next line, 4e308, does so
  // too.
  EXPECT_EQ(ztstli(710, 0, &out), 1);
  EXPECT_EQ(ztstsi(2e154, 0, &out), 1);
  EXPECT_EQ(ztstlf(M, 0, &out), -1);
  EXPECT_TRUE(is_missing(out));
  // LOGIT keeps the missing input's own code.
  const double lettered = missing::of_code(7);
  EXPECT_EQ(ztstgf(lettered, 1, &out), -1);
  EXPECT_EQ(missing::code(out), 7);
  EXPECT_EQ(ztstgf(0.25, 1, &out), 0);
  EXPECT_NEAR(out, std::log(1.0 / 3), 1e-15);
  EXPECT_EQ(ztstgf(2, 1, &out), 1);  // outside (0, 1)
  // Far out the inverse logit settles at exactly 1 or 0 and reports success; a large argument is
  // not an overflow here.
  EXPECT_EQ(ztstgi(800, 1, &out), 0);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(ztstgi(-800, 1, &out), 0);
  EXPECT_EQ(out, 0);

  // Forward then inverse returns the input, for every type.
  struct round_trip {
    int type;
    double a;
    std::vector<double> xs;
  };
  // Types 1 to 4 are log, square root, logit and Box-Cox. A missing parameter is accepted for
  // several of them, and the unknown type 9 acts as the identity.
  const round_trip trips[] = {
      {1, 3, {-2.5, 0, 1e-3, 7, 1e100}},
      {1, M, {1e-300, 1, 1e300}},
      {2, 1, {-1, 0, 4, 1e10}},
      {3, 0.1, {0.5, 3, 9.99}},
      {3, M, {1e-6, 0.5, 0.999}},
      {4, 0.5, {0.1, 2, 50}},
      {4, -1.5, {0.3, 1, 8}},
      {4, 1e-9, {0.2, 5}},
      {4, M, {-3, 4}},
      {9, 2, {-3, M, 4}},
  };
  for (const round_trip& r : trips) {
    for (double x : r.xs) {
      double y = 0, back = 0;
      SCOPED_TRACE(::testing::Message() << "type " << r.type << " a " << r.a << " x " << x);
      // An ASSERT, since y is the input of the inverse: going on after a failed forward step would
      // only report the same failure twice.
      ASSERT_EQ(ztstf(x, r.type, r.a, &y), is_missing(x) ? -1 : 0);
      ASSERT_EQ(ztsti(y, r.type, r.a, &back), is_missing(x) ? -1 : 0);
      if (is_missing(x)) {
        EXPECT_TRUE(is_missing(back));
      } else {
        EXPECT_NEAR(back, x, 1e-9 * std::max(1.0, std::fabs(x)));
      }
    }
  }
  // BOXCOX: tiny lambda is the logarithm; a clamped quotient is refused.
  EXPECT_EQ(ztstbf(std::exp(2.0), 1e-9, &out), 0);
  EXPECT_NEAR(out, 2, 1e-15);
  EXPECT_EQ(ztstbf(-2, 0.5, &out), 1);
  // The quotient (1e300 - 1) / 1 lies beyond the clamp K. Returning the clamp would pass off a
  // wrong number as a result, so error 1 and a missing value are expected.
  EXPECT_EQ(ztstbf(1e300, 1, &out), 1);
  EXPECT_TRUE(is_missing(out));
  EXPECT_EQ(ztstbi(-4, 0.4, &out), 1);  // (-0.6)^2.5
}

TEST_F(series_test, vector_transforms) {
  const std::vector<double> x = {1, 0, M, 4};
  std::vector<double> out(4), back(4);
  // The result counts the elements that failed, here the log of 0. The missing input gives a
  // missing output but is not counted.
  EXPECT_EQ(ztstfv(x.data(), 4, 1, 0, out.data()), 1);  // log 0
  expect_series(out, {0, M, M, std::log(4.0)});
  // The parameter 1 is added before the logarithm, so the zero becomes log 1 = 0 and the series
  // survives the way back.
  EXPECT_EQ(ztstfv(x.data(), 4, 1, 1, out.data()), 0);
  EXPECT_EQ(ztstiv(out.data(), 4, 1, 1, back.data()), 0);
  expect_series(back, x);
  EXPECT_EQ(ztstfv(x.data(), 4, 0, 1, out.data()), 0);  // identity copies
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(ztstfv(x.data(), 0, 1, 0, out.data()), -1);
  EXPECT_EQ(ztstiv(x.data(), -1, 1, 0, out.data()), -1);
}

TEST_F(series_test, keyword_lookups) {
  // The second argument is the length to read, so "LOG" with length 2 is not recognised. Trailing
  // blanks are ignored, but letter case and extra characters matter.
  EXPECT_EQ(ztstnm("LOG", 3), 1);
  EXPECT_EQ(ztstnm("SQRT", 4), 2);
  EXPECT_EQ(ztstnm("LOGIT   ", 8), 3);
  EXPECT_EQ(ztstnm("BOXCOX", 6), 4);
  EXPECT_EQ(ztstnm("log", 3), 0);
  EXPECT_EQ(ztstnm("LOGX", 4), 0);
  EXPECT_EQ(ztstnm("LOG", 2), 0);
  EXPECT_EQ(ztstnm(nullptr, 3), 0);
  EXPECT_EQ(ztstopt("INVERSE", 7), 1);
  EXPECT_EQ(ztstopt("MEAN", 4), 2);
  EXPECT_EQ(ztstopt("MEDIANXYZ", 9), 0);
  EXPECT_EQ(ztstopt("MEDIAN  trailing", 16), 3);  // only 8 characters count
}

TEST_F(series_test, back_transformed_estimates_of_log_and_sqrt) {
  double median, mean, sd;
  // Lognormal: median e^mu, mean e^(mu + s^2/2), sd mean * sqrt(e^(s^2) - 1).
  ASSERT_EQ(ztstle(1, 0.5, 2, &median, &mean, &sd), 0);
  EXPECT_NEAR(median, std::exp(1.0) - 2, 1e-14);
  EXPECT_NEAR(mean, std::exp(1.125) - 2, 1e-14);
  EXPECT_NEAR(sd, std::exp(1.125) * std::sqrt(std::exp(0.25) - 1), 1e-14);
  // Square of a normal: mean mu^2 + s^2, sd sqrt(2 s^4 + 4 mu^2 s^2).
  ASSERT_EQ(ztstse(3, 2, 1, &median, &mean, &sd), 0);
  // With mu 3, sigma 2 and shift 1 the median is 9 - 1 = 8 and the mean 9 + 4 - 1 = 12.
  EXPECT_DOUBLE_EQ(median, 8);
  EXPECT_DOUBLE_EQ(mean, 12);
  EXPECT_DOUBLE_EQ(sd, std::sqrt(2 * 16 + 4 * 9 * 4.0));
  double rmse;
  ASSERT_EQ(ztstsm(3, 2, 1, &median, &rmse), 0);
  // The rmse is taken about the median: its square is the variance 176 plus the squared distance
  // of mean and median, (12 - 8)^2 = 16.
  EXPECT_DOUBLE_EQ(rmse, std::sqrt(16 + 2 * 16 + 4 * 9 * 4.0));
  // Missing and overflowing arguments.
  EXPECT_EQ(ztstle(M, 1, 0, &median, &mean, &sd), -1);
  EXPECT_TRUE(is_missing(median) && is_missing(mean) && is_missing(sd));
  // The median needs mu only, so a missing sigma still yields it, while the mean and sd become
  // missing. The return value is -1 all the same.
  EXPECT_EQ(ztstle(1, M, 0, &median, &mean, &sd), -1);
  EXPECT_NEAR(median, std::exp(1.0), 1e-14);
  EXPECT_TRUE(is_missing(mean) && is_missing(sd));
  EXPECT_EQ(ztstle(800, 1, 0, &median, &mean, &sd), 1);
  EXPECT_TRUE(is_missing(median));
  // The mean would be e^(1 + 40^2 / 2) = e^801 and overflows, while the median e stays available
  // beside the error code.
  EXPECT_EQ(ztstle(1, 40, 0, &median, &mean, &sd), 1);
  EXPECT_FALSE(is_missing(median));
  EXPECT_TRUE(is_missing(mean) && is_missing(sd));
  EXPECT_EQ(ztstlm(1, M, 0, &median, &rmse), -1);
  EXPECT_TRUE(is_missing(rmse));
  EXPECT_EQ(ztstse(1e77, 1, 0, &median, &mean, &sd), 1);
  EXPECT_FALSE(is_missing(mean));
  EXPECT_TRUE(is_missing(sd));
}

TEST_F(series_test, back_transformed_estimates_by_quadrature) {
  std::vector<double> w(81);
  // 80 points at 10 per sigma give a step of 0.1. The array needs 81 entries, for the centre and
  // one side only.
  ASSERT_EQ(ztstniw(80, 10, w.data()), 0);  // points out to 8 sigma
  EXPECT_DOUBLE_EQ(w[0], 0.1 * 0.3989422804014327);
  double total = w[0];
  // Entries from 1 on stand for a point on each side of the centre and are therefore doubled; the
  // weights must then add up to nearly 1.
  for (int j = 1; j <= 80; ++j) total += 2 * w[j];
  EXPECT_NEAR(total, 1, 1e-9);
  EXPECT_EQ(ztstniw(0, 10, w.data()), -1);

  double median, mean, sd;
  // BOXCOX lambda 1 is y + 1: mean mu + 1, sd sigma.
  ASSERT_EQ(ztstbe(100, 2, 1, 80, 10, w.data(), &median, &mean, &sd), 0);
  EXPECT_NEAR(median, 101, 1e-12);
  EXPECT_NEAR(mean, 101, 1e-7);
  EXPECT_NEAR(sd, 2, 1e-6);
  // lambda 0.5 is (y / 2 + 1)^2: mean (mu / 2 + 1)^2 + sigma^2 / 4.
  ASSERT_EQ(ztstbe(10, 2, 0.5, 80, 10, w.data(), &median, &mean, &sd), 0);
  EXPECT_NEAR(median, 36, 1e-12);
  EXPECT_NEAR(mean, 37, 1e-6);
  // LOGIT around 0 is symmetric: mean 1/2; sd against a direct sum.
  ASSERT_EQ(ztstge(0, 1.5, 1, 80, 10, w.data(), &median, &mean, &sd), 0);
  EXPECT_DOUBLE_EQ(median, 0.5);
  EXPECT_NEAR(mean, 0.5, 1e-9);
  double m1 = 0, m2 = 0;
  // The reference sum runs to 200000 * 5e-5 = 10 sigma on either side, on a grid far finer than
  // the quadrature under test.
  for (int i = -200000; i <= 200000; ++i) {
    const double z = i * 5e-5, p = 1 / (1 + std::exp(-1.5 * z)),
                 f = 5e-5 * std::exp(-z * z / 2) / std::sqrt(2 * M_PI);
    m1 += p * f;
    m2 += p * p * f;
  }
  EXPECT_NEAR(sd, std::sqrt(m2 - m1 * m1), 1e-6);
  double rmse;
  ASSERT_EQ(ztstgm(0, 1.5, 1, 80, 10, w.data(), &median, &rmse), 0);
  // The distribution is symmetric here, so mean and median coincide and the error about the median
  // equals the sd.
  EXPECT_NEAR(rmse, sd, 1e-9);
  // No spread: the mean is the median and the sd 0.
  ASSERT_EQ(ztstge(2, 0, 1, 80, 10, w.data(), &median, &mean, &sd), 0);
  EXPECT_DOUBLE_EQ(mean, median);
  EXPECT_EQ(sd, 0);
  EXPECT_EQ(ztstge(2, M, 1, 80, 10, w.data(), &median, &mean, &sd), -1);
  EXPECT_FALSE(is_missing(median));
  EXPECT_TRUE(is_missing(mean) && is_missing(sd));
}

TEST_F(series_test, estimate_dispatch_and_vectors) {
  // The missing entries mark the weights as not yet computed. ztstev fills the array, and the
  // ztstge call below then reads it, so the order of the two calls matters.
  std::vector<double> w(41, M);  // filled on first use
  const std::vector<double> mu = {1, M, 2}, sigma = {0.5, 1, M};
  std::vector<double> mean(3), sd(3);
  EXPECT_EQ(ztstev(mu.data(), sigma.data(), 3, 3, 1, 40, 8, w.data(), mean.data(), sd.data()), 0);
  EXPECT_NEAR(w[0], 0.125 * 0.3989422804014327, 1e-17);
  double median, m1, s1;
  ASSERT_EQ(ztstge(1, 0.5, 1, 40, 8, w.data(), &median, &m1, &s1), 0);
  expect_series(mean, {m1, M, M});
  expect_series(sd, {s1, M, M});
  std::vector<double> medians(3), rmse(3);
  // The log type needs no quadrature, so null weights are accepted. The same pairs give 1 here and
  // 0 from ztstev, so the two return values cannot be read alike.
  EXPECT_EQ(ztstmv(mu.data(), sigma.data(), 3, 1, 0, 0, 0, nullptr, medians.data(), rmse.data()),
            1);  // -1 counts
  EXPECT_EQ(ztstev(mu.data(), sigma.data(), 3, 1, 0, 0, 0, nullptr, mean.data(), sd.data()),
            0);  // it does not
  // Type 4 does need the weights, and a null array is refused with -1.
  EXPECT_EQ(ztstev(mu.data(), sigma.data(), 3, 4, 1, 40, 8, nullptr, mean.data(), sd.data()), -1);
  EXPECT_EQ(ztstmv(mu.data(), sigma.data(), 0, 1, 0, 0, 0, nullptr, medians.data(), rmse.data()), -1);
  // The identity type hands mu and sigma back.
  EXPECT_EQ(ztstm(3, 2, 0, 0, 0, 0, nullptr, &median, &m1), 0);
  EXPECT_EQ(median, 3);
  EXPECT_EQ(m1, 2);
  EXPECT_EQ(ztste(3, 2, 7, 0, 0, 0, nullptr, &m1, &s1), 0);
  EXPECT_EQ(m1, 3);
}

TEST_F(series_test, logit_scale_and_boxcox_series_factor) {
  const std::vector<double> x = {0.2, M, 5, -40};
  double a = 0;
  ASSERT_EQ(ztstgp(x.data(), 4, &a), 0);
  // The largest value is 5, and 5 * 0.0999999 = 0.4999995 falls inside (0, 1) as the logit
  // requires. The missing value and the -40 do not prevent a scale.
  EXPECT_DOUBLE_EQ(a, 0.0999999);
  const std::vector<double> negative = {-1, M};
  // Without a positive value there is nothing to base a scale on: the result is -1 and the scale
  // is missing.
  EXPECT_EQ(ztstgp(negative.data(), 2, &a), -1);
  EXPECT_TRUE(is_missing(a));

  // E[(1 + qZ)^r]: r = 2 gives 1 + q^2, r = 3 gives 1 + 3q^2, r = 4 gives
  // 1 + 6q^2 + 3q^4.
  const std::vector<double> mu = {2, 2, M, 5}, sigma = {1, 0, 1, 1};
  std::vector<double> g(6), out(4);
  struct factor {
    double lambda;
    double want;  // at q = 1/2
  };
  // r is 1 / lambda, so the three cases are r = 2, 3 and 4. For r = 4 and q = 1/2 the sum is 1 +
  // 6/4 + 3/16.
  for (const factor& f : {factor{0.5, 1.25}, factor{1.0 / 3, 1.75}, factor{0.25, 1 + 1.5 + 3.0 / 16}}) {
    ASSERT_EQ(ztstbe1(mu.data(), sigma.data(), 4, 5, f.lambda, g.data(), out.data()), 0);
    EXPECT_NEAR(out[0], f.want, 1e-14);
    EXPECT_EQ(out[1], 1);  // no spread
    EXPECT_TRUE(is_missing(out[2]));
  }
  EXPECT_EQ(ztstbe1(mu.data(), sigma.data(), 4, 0, 0.5, g.data(), out.data()), -1);
  EXPECT_EQ(ztstbe1(mu.data(), sigma.data(), 4, 5, 1e-9, g.data(), out.data()), -1);
  EXPECT_EQ(ztstbe1(mu.data(), sigma.data(), 4, 5, 0.3, g.data(), out.data()), -1);  // 1/0.3 is no integer
}

// ---------------------------------------------------------------- rescale

// The rescaled values keep the digits of their offsets from the smallest
// value wherever the series lies, and a range beyond the largest double
// still maps onto the targets.
TEST_F(series_test, rescale_keeps_offsets_far_from_zero) {
  struct rescale_case {
    const char* name;
    std::vector<double> x;
    double a, b;
    std::vector<double> want;
  };
  // In the second case the offsets are 0, 64 and 16, so the last value maps to -1e6 + 16/64 * 2e6
  // = -5e5. In the third the range 3e308 is not representable, yet 7.5e307 must land at three
  // quarters, 3.
  const rescale_case cases[] = {
      {"near 1e15", {1e15 + 3, 1e15, 1e15 + 1, M}, 0, 1, {1, 0, 1.0 / 3, M}},
      {"near -1e17 onto a wide range", {-1e17, -1e17 + 64, -1e17 + 16}, -1e6, 1e6, {-1e6, 1e6, -5e5}},
      {"a range beyond the largest double", {-1.5e308, 1.5e308, 0, 7.5e307}, 0, 4, {0, 4, 2, 3}},
  };
  for (const rescale_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> y(c.x.size());
    ASSERT_EQ(ztsmscl(c.x.data(), static_cast<std::int32_t>(c.x.size()), c.a, c.b, 0, y.data(), nullptr), 0);
    expect_series(y, c.want, 1e-15);
  }
}

}  // namespace
