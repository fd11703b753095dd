// The distribution-fit engine, its kernel density estimate and the beta
// fit: statistics and percentiles, curves against closed forms and direct
// sums, parameter recovery from known samples, and the failure paths.
#include "statgraph/numeric/fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "host/missing.h"
#include "platform/pools.h"
#include "statgraph/numeric/beta_fit.h"
#include "statgraph/numeric/kernel_density.h"
#include "tests/support/host_fixture.h"

namespace {

using statgraph::fit_block;

// One sentinel serves two purposes: inside a sample it marks a value to be left out, and in a
// fit_block field it means the caller did not supply that input. Zero cannot play the second part,
// because several tests pass 0 as a real threshold or range end.
constexpr double MISSING = missing::standard;
// The cast makes this a negative status, distinct from 0 (done), 1 (nothing fitted) and 1016. The
// tests expect zfit to hand it back unchanged.
constexpr std::int32_t FAILING = static_cast<std::int32_t>(0x80000805);

// State behind the two callbacks, reached through the block's context pointer. The block holds the
// address only, so a source has to outlive each zfit call on its block. fail_at_call is a
// zero-based call index, and its default -1 matches no call because calls starts at 0.
struct source {
  explicit source(std::vector<double> v = {}) : values(std::move(v)) {}
  std::vector<double> values;
  std::size_t next = 0;
  std::int32_t calls = 0, resets = 0, fail_at_call = -1;
  bool never_ends = false;  // answers 0 with nothing, never the end mark
};

// The end mark comes with the last batch, not on an extra empty call. With room for 100, a sample
// of 150 gives 100 values and 0, then 50 values and 0x801, while a sample of exactly 100 gives
// everything and 0x801 at once. An empty sample answers count 0 with the end mark.
std::int32_t get(fit_block* b, double* values, std::int32_t* count) {
  auto* s = static_cast<source*>(b->context);
  if (s->calls++ == s->fail_at_call) return FAILING;
  if (s->never_ends) {
    *count = 0;
    return 0;
  }
  // On entry count is the room in the caller's buffer, and on return it is the number stored. The
  // engine is held to batches of at most 100, which the call numbers in the failure tests build
  // on.
  EXPECT_LE(*count, 100);
  std::int32_t n = 0;
  while (n < *count && s->next < s->values.size()) values[n++] = s->values[s->next++];
  *count = n;
  return s->next >= s->values.size() ? 0x801 : 0;
}

// Rewinds the data but leaves calls running, so call numbers continue across passes and
// fail_at_call can reach into a second pass. The resets counter is how the tests tell how many
// passes a fit took.
void reset(fit_block* b) {
  auto* s = static_cast<source*>(b->context);
  s->next = 0;
  ++s->resets;
}

// The fixed seed repeats the same sample on every run of one library. The standard does not
// prescribe the algorithm behind normal_distribution, so another library may draw other values,
// and expectations should be computed from the sample or given a tolerance.
std::vector<double> normal_sample(int n, double mu, double sigma, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d(mu, sigma);
  std::vector<double> v(static_cast<std::size_t>(n));
  for (double& x : v) x = d(rng);
  return v;
}

// If u and w are gamma variates with shapes a and b and equal scale, u / (u + w) has the beta
// distribution with shapes a and b. Scaling by sigma and shifting by theta then puts the sample on
// (theta, theta + sigma).
std::vector<double> beta_sample(int n, double a, double b, double theta, double sigma, unsigned seed = 11) {
  std::mt19937 rng(seed);
  std::gamma_distribution<double> ga(a, 1.0), gb(b, 1.0);
  std::vector<double> v(static_cast<std::size_t>(n));
  for (double& x : v) {
    const double u = ga(rng), w = gb(rng);
    x = theta + sigma * u / (u + w);
  }
  return v;
}

// The start value 0.0 makes accumulate add in double; an integer 0 would truncate every partial
// sum.
double mean_of(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }

// Uses the divisor n - 1, so at least two values are needed. For 1, 2, 3, 4, 10 the mean is 4, the
// squares add up to 9 + 4 + 1 + 0 + 36 = 50, and the result is sqrt(50 / 4), about 3.54.
double sd_of(const std::vector<double>& v) {
  const double m = mean_of(v);
  double ss = 0;
  for (double x : v) ss += (x - m) * (x - m);
  return std::sqrt(ss / (v.size() - 1));
}

// The p point of the sorted values by the averaging rule, computed
// directly: the ceil(pn)-th smallest, or the mean of the pn-th and the next
// when pn is whole.
double percent_point(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const double pn = p * v.size();
  const double r = std::round(pn);
  // The product p * n can miss a whole number by a rounding error, and ceil would then move one
  // rank too far, so anything within 1e-9 counts as whole.
  if (std::fabs(pn - r) < 1e-9) {
    const auto k = static_cast<std::size_t>(r);
    // Ranks count from 1 and indexes from 0, so the k-th value is v[k - 1] and the next is v[k].
    // Both are clamped to the ends for k = 0 and k = n. For 1, 2, 3, 4 and p = 0.25, k is 1 and
    // the result is (1 + 2) / 2 = 1.5.
    return (v[k == 0 ? 0 : k - 1] + v[std::min(k, v.size() - 1)]) / 2;
  }
  return v[static_cast<std::size_t>(std::ceil(pn)) - 1];
}

// Trapezoid sum that takes each step's own width, because the curve's points are not evenly spaced
// once a peak or an interpolated end joins the grid. Fewer than two points give 0.
double integral(const fit_block& b) {
  double s = 0;
  for (int i = 1; i < static_cast<int>(b.points); ++i)
    s += (b.curve[i].x - b.curve[i - 1].x) * (b.curve[i].y + b.curve[i - 1].y) / 2;
  return s;
}

class fit_test : public host_test {
 protected:
  // Starts from zeros and then marks each optional input as not given, so a test sets just what it
  // is about. keep_array and weight stay 0. The block points at s, and after a zfit that got as
  // far as making its pool the test has to call zfittrm.
  static fit_block block(source& s, std::int32_t kind) {
    fit_block b{};
    b.get = &get;
    b.reset = &reset;
    b.context = &s;
    b.kind = kind;
    b.param1 = b.param2 = b.param3 = b.param4 = MISSING;
    b.scale = statgraph::FIT_COUNT;
    b.lower = b.upper = b.width = b.n = MISSING;
    b.min = b.max = b.mean = b.std = MISSING;
    b.points = MISSING;
    return b;
  }
  // The strict comparison also catches a peak stored twice when it falls on a grid point. A
  // failing ASSERT here leaves this helper alone, and the calling test carries on.
  static void expect_ascending(const fit_block& b) {
    for (int i = 1; i < static_cast<int>(b.points); ++i) {
      ASSERT_LT(b.curve[i - 1].x, b.curve[i].x) << i;
      ASSERT_TRUE(std::isfinite(b.curve[i].y) && b.curve[i].y >= 0) << i;
    }
  }
};

// ------------------------------------------------------------ the engine

TEST_F(fit_test, statistics_percentiles_and_both_ways_of_keeping_values) {
  // 1, 2, 3, 4: the 25 % point (pn = 1, whole) is 1.5; the 10 % point is 1.
  for (std::int32_t keep : {0, 1}) {
    // The missing value must not count: n is 4 and the mean 10 / 4 = 2.5. For the 10 % point pn is
    // 0.4, whose ceiling 1 picks the smallest value, and for the median pn is 2, so the second and
    // third values average to 2.5.
    source s{{4, MISSING, 2, 3, 1}};
    fit_block b = block(s, statgraph::FIT_KERNEL);
    b.keep_array = keep;
    ASSERT_EQ(statgraph::zfit(&b), 0);
    EXPECT_EQ(b.n, 4);
    EXPECT_EQ(b.min, 1);
    EXPECT_EQ(b.max, 4);
    EXPECT_EQ(b.mean, 2.5);
    EXPECT_EQ(b.percentiles[3], 1.5);
    EXPECT_EQ(b.percentiles[2], 1);
    EXPECT_EQ(b.percentiles[4], 2.5);
    // Kernel fits keep the values they read, so one pass serves both the statistics and the
    // percentiles.
    EXPECT_EQ(s.resets, 1);
    statgraph::zfittrm(&b);
    EXPECT_EQ(b.pool, nullptr);
  }
  // A larger sample with many repeated values, arriving unsorted: every
  // percentile matches a sort, whether the values sit in the tree or in
  // the array (with and without n given).
  std::vector<double> v;
  std::mt19937 rng(3);
  // Rounding down to whole numbers creates the repeats. With 1237 values none of the nine
  // percentages gives a whole pn (the median's is 618.5), so this part exercises the ceiling rule,
  // while the small sample above covers the averaging rule.
  for (int i = 0; i < 1237; ++i) v.push_back(std::floor(std::normal_distribution<double>(50, 10)(rng)));
  const double percent[9] = {0.01, 0.05, 0.10, 0.25, 0.50, 0.75, 0.90, 0.95, 0.99};
  for (int mode = 0; mode < 3; ++mode) {
    source s{v};
    fit_block b = block(s, statgraph::FIT_KERNEL);
    // Mode 0 leaves the values in the tree, mode 1 fills the array without knowing the size
    // beforehand, and mode 2 fills it with n supplied.
    b.keep_array = mode == 0 ? 0 : 1;
    if (mode == 2) b.n = static_cast<double>(v.size());
    ASSERT_EQ(statgraph::zfit(&b), 0);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(b.percentiles[i], percent_point(v, percent[i])) << mode << " " << i;
    statgraph::zfittrm(&b);
  }
}

TEST_F(fit_test, normal_curve_has_the_height_of_the_bars) {
  const std::vector<double> v = normal_sample(2000, 10, 2);
  source s{v};
  fit_block b = block(s, statgraph::FIT_NORMAL);
  // On the count scale the curve encloses n times the bar width, here 2000 * 0.5 = 1000, so that
  // it lies over a histogram with bars that wide.
  b.width = 0.5;
  ASSERT_EQ(statgraph::zfit(&b), 0);
  EXPECT_EQ(b.n, 2000);
  EXPECT_NEAR(b.mean, mean_of(v), 1e-12);
  EXPECT_NEAR(b.std, sd_of(v), 1e-12);
  EXPECT_EQ(s.resets, 2);    // statistics pass, then the standard deviation pass
  EXPECT_EQ(b.points, 201);  // 200 grid points and the peak
  expect_ascending(b);
  EXPECT_NEAR(b.curve[0].x, b.mean - 3 * b.std, 1e-12);
  EXPECT_NEAR(b.curve[200].x, b.mean + 3 * b.std, 1e-12);
  // Over mu ± 3 sigma the normal holds 99.73 % of its mass.
  EXPECT_NEAR(integral(b), 2000 * 0.5 * 0.9973, 2);
  const auto peak = std::max_element(b.curve, b.curve + 201, [](auto& p, auto& q) { return p.y < q.y; });
  // Exact equality holds because the peak is a point of its own placed at the mean, not the
  // nearest grid point.
  EXPECT_EQ(peak->x, b.mean);
  EXPECT_NEAR(peak->y, 2000 * 0.5 / (b.std * std::sqrt(2 * M_PI)), 1e-9);
  statgraph::zfittrm(&b);
}

TEST_F(fit_test, normal_with_everything_given_reads_nothing) {
  source s{{1, 2, 3}};
  fit_block b = block(s, statgraph::FIT_NORMAL);
  // With mu, sigma and n all supplied there is nothing left to estimate. The range is 5 ± 3 * 2,
  // that is -1 to 11. No width is given and the expected height 100 / (2 * sqrt(2 pi)), about
  // 19.9, has no width factor, so a missing width counts as 1.
  b.param1 = 5, b.param2 = 2, b.n = 100;
  ASSERT_EQ(statgraph::zfit(&b), 0);
  EXPECT_EQ(s.calls, 0);
  EXPECT_EQ(b.points, 201);
  EXPECT_EQ(b.curve[0].x, -1);
  EXPECT_EQ(b.curve[200].x, 11);
  EXPECT_EQ(b.curve[100].x, 5);  // the peak, between grid points 99 and 100
  EXPECT_NEAR(b.curve[100].y, 100 / (2 * std::sqrt(2 * M_PI)), 1e-12);
  statgraph::zfittrm(&b);
  // Histogram boundaries wider than mu ± 3 sigma widen the curve.
  b = block(s, statgraph::FIT_NORMAL);
  // The lower boundary -4 lies 4.5 sigma below the mean, which is why the first ordinate is
  // expected to be exactly 0 and not merely tiny.
  b.param1 = 5, b.param2 = 2, b.n = 100, b.lower = -4, b.upper = 20;
  ASSERT_EQ(statgraph::zfit(&b), 0);
  EXPECT_EQ(b.curve[0].x, -4);
  EXPECT_EQ(b.curve[static_cast<int>(b.points) - 1].x, 20);
  EXPECT_EQ(b.curve[0].y, 0);  // beyond four sigma
  statgraph::zfittrm(&b);
}

TEST_F(fit_test, normal_with_mu_given_spreads_about_the_sample_mean) {
  const std::vector<double> v{1, 2, 3, 4, 10};
  source s{v};
  fit_block b = block(s, statgraph::FIT_NORMAL);
  // Without n the statistics pass runs and finds the sample mean 4. The spread is then taken about
  // that mean, sqrt(12.5) or about 3.54, although the curve is centred on the given 0 and ends
  // near ±10.6.
  b.param1 = 0;
  ASSERT_EQ(statgraph::zfit(&b), 0);
  EXPECT_EQ(b.mean, 4);
  EXPECT_NEAR(b.std, sd_of(v), 1e-12);
  EXPECT_NEAR(b.curve[0].x, -3 * sd_of(v), 1e-12);
  EXPECT_NEAR(b.curve[static_cast<int>(b.points) - 1].x, 3 * sd_of(v), 1e-12);
  statgraph::zfittrm(&b);
}

TEST_F(fit_test, normal_with_n_and_mu_given_spreads_about_mu_in_one_pass) {
  source s{{1, 2, 3, 4, 10}};
  fit_block b = block(s, statgraph::FIT_NORMAL);
  // Supplying n as well as mu makes the statistics pass unnecessary, so no sample mean exists and
  // the squares are taken about mu = 0: 1 + 4 + 9 + 16 + 100 = 130, over 4. Compare the preceding
  // test, where the same data spread about 4.
  b.param1 = 0, b.n = 5;
  ASSERT_EQ(statgraph::zfit(&b), 0);
  EXPECT_EQ(s.resets, 1);  // the standard deviation's pass alone
  EXPECT_NEAR(b.std, std::sqrt(130.0 / 4), 1e-12);
  EXPECT_NEAR(b.curve[0].x, -3 * std::sqrt(130.0 / 4), 1e-12);
  statgraph::zfittrm(&b);
}

TEST_F(fit_test, a_given_standard_deviation_is_never_recomputed) {
  // A pass runs for n (and the mean), but the caller's std stays.
  for (std::int32_t kind : {statgraph::FIT_NORMAL, statgraph::FIT_WEIBULL}) {
    source s{{1, 2, 3, 4, 10}};
    fit_block b = block(s, kind);
    b.std = 100;
    if (kind == statgraph::FIT_WEIBULL) b.param3 = 2;
    ASSERT_EQ(statgraph::zfit(&b), 0) << kind;
    EXPECT_EQ(b.std, 100) << kind;
    // One reset instead of the two that a normal fit with nothing given takes: the pass for the
    // standard deviation is dropped, not run and ignored.
    EXPECT_EQ(s.resets, 1) << kind;
    EXPECT_EQ(b.mean, 4) << kind;
    statgraph::zfittrm(&b);
  }
  source s{{1, 2, 3, 4, 10}};
  fit_block b = block(s, statgraph::FIT_NORMAL);
  b.std = 100;
  ASSERT_EQ(statgraph::zfit(&b), 0);
  EXPECT_NEAR(b.curve[0].x, 4 - 300, 1e-12);  // sigma in force is the given std
  statgraph::zfittrm(&b);
}

TEST_F(fit_test, scales_and_point_counts) {
  const std::vector<double> v = normal_sample(300, 0, 1);
  source s0{v};
  fit_block counts = block(s0, statgraph::FIT_NORMAL);
  ASSERT_EQ(statgraph::zfit(&counts), 0);
  // A scale of 7 is no known value; zfit treats it as percent and writes that back into the block.
  // Since the sample is the same, the grids agree point for point and each ordinate may differ by
  // the factor alone.
  struct {
    std::int32_t scale;
    double factor;
  } cases[] = {
      {7, 100.0 / 300}, {statgraph::FIT_PERCENT, 100.0 / 300}, {statgraph::FIT_PROPORTION, 1.0 / 300}};
  for (const auto& c : cases) {
    source s{v};
    fit_block b = block(s, statgraph::FIT_NORMAL);
    b.scale = c.scale;
    ASSERT_EQ(statgraph::zfit(&b), 0);
    EXPECT_EQ(b.scale, c.scale == 7 ? statgraph::FIT_PERCENT : c.scale);
    ASSERT_EQ(b.points, counts.points);
    for (int i = 0; i < static_cast<int>(b.points); ++i)
      EXPECT_NEAR(b.curve[i].y, counts.curve[i].y * c.factor, 1e-12);
    statgraph::zfittrm(&b);
  }
  statgraph::zfittrm(&counts);
  // A count below 1 or a missing one falls back to 200 grid points, and from 1 upwards the
  // fraction is dropped and at least 2 are used. An even number of points placed symmetrically
  // about the mean leaves the mean off the grid, so the peak always adds one here: 10 becomes 11.
  struct {
    double asked;
    double produced;  // grid points plus the peak at the mean
  } points[] = {{0.5, 201}, {MISSING, 201}, {1, 3}, {1.7, 3}, {2, 3}, {10, 11}};
  for (const auto& p : points) {
    source s{v};
    fit_block b = block(s, statgraph::FIT_NORMAL);
    b.points = p.asked;
    ASSERT_EQ(statgraph::zfit(&b), 0);
    EXPECT_EQ(b.points, p.produced) << p.asked;
    expect_ascending(b);
    statgraph::zfittrm(&b);
  }
}

TEST_F(fit_test, too_few_values_and_degenerate_samples_fail) {
  struct {
    std::vector<double> values;
    std::int32_t kind;
  } cases[] = {
      {{}, statgraph::FIT_NORMAL},
      {{3.5}, statgraph::FIT_NORMAL},
      {{MISSING, 3.5, MISSING}, statgraph::FIT_KERNEL},
      {{3.5}, statgraph::FIT_BETA},
      {{2, 2, 2, 2}, statgraph::FIT_NORMAL},       // std exactly 0
      {{2, 2, 2, 2}, statgraph::FIT_EXPONENTIAL},  // no scale: theta = min = mean
      {{2, 2, 2, 2}, statgraph::FIT_GAMMA},
      {{2, 2, 2, 2}, statgraph::FIT_LOGNORMAL},
      {{2, 2, 2, 2}, statgraph::FIT_WEIBULL},
      {{2, 2, 2, 2}, statgraph::FIT_JOHNSON_SB},
      {{2, 2, 2, 2}, statgraph::FIT_JOHNSON_SU},
      {{2, 2, 2, 2}, statgraph::FIT_BETA},
      {{-1, 2, 3}, statgraph::FIT_LOGNORMAL},  // values below the threshold 0
  };
  for (const auto& c : cases) {
    source s{c.values};
    fit_block b = block(s, c.kind);
    EXPECT_EQ(statgraph::zfit(&b), 1) << c.kind << " " << c.values.size();
    EXPECT_EQ(b.curve, nullptr);
    // This looks at the length of the list, not at the count of usable values, so the row with two
    // missing values around 3.5 is not checked for points.
    if (c.values.size() < 2) {
      EXPECT_EQ(b.points, 0);
    }
    if (c.values.size() == 4 && c.kind != statgraph::FIT_EXPONENTIAL) {
      EXPECT_EQ(b.std, 0.0);  // exactly, by the variance test
    }
    statgraph::zfittrm(&b);
  }
  source s{{1, 2}};
  // These kinds are turned down before a pool is made, so the pool pointer stays null and there is
  // nothing for zfittrm to release.
  for (std::int32_t kind : {-1, 10}) {
    fit_block b = block(s, kind);
    EXPECT_EQ(statgraph::zfit(&b), 1);
    EXPECT_EQ(b.pool, nullptr);
  }
}

TEST_F(fit_test, a_failing_or_stalled_source_ends_the_reading) {
  for (std::int32_t kind : {statgraph::FIT_NORMAL, statgraph::FIT_KERNEL, statgraph::FIT_BETA}) {
    // A sample of 500 needs at least five batches, so calls 0 and 1 both fall in the first pass,
    // one before any value has arrived and one in the middle of reading.
    for (std::int32_t at : {0, 1}) {
      source s{normal_sample(500, 0, 1)};
      s.fail_at_call = at;
      fit_block b = block(s, kind);
      EXPECT_EQ(statgraph::zfit(&b), FAILING);
      EXPECT_EQ(b.curve, nullptr);
      statgraph::zfittrm(&b);
    }
    // The standard deviation pass of a kind that keeps no values fails too.
    source s{normal_sample(150, 0, 1)};
    // In batches of 100 the first pass over 150 values uses calls 0 and 1, which makes call 2 the
    // first of the second pass. Changing the sample size or the batch size would move the failure
    // into another pass.
    s.fail_at_call = 2;
    fit_block b = block(s, statgraph::FIT_NORMAL);
    EXPECT_EQ(statgraph::zfit(&b), FAILING);
    statgraph::zfittrm(&b);
    source stalled;
    stalled.never_ends = true;
    b = block(stalled, kind);
    EXPECT_EQ(statgraph::zfit(&b), 1);
    // An empty batch without the end mark has to stop the reading at once; asking again would loop
    // forever on such a source. With no values read the fit then answers 1.
    EXPECT_EQ(stalled.calls, 1);
    statgraph::zfittrm(&b);
  }
}

TEST_F(fit_test, out_of_memory_anywhere_answers_1016_and_leaks_nothing) {
  auto& pools = host().area<platform::pool_state>();
  struct {
    std::int32_t kind;
    std::int32_t keep;
  } cases[] = {{statgraph::FIT_NORMAL, 0}, {statgraph::FIT_KERNEL, 0}, {statgraph::FIT_KERNEL, 1},
               {statgraph::FIT_BETA, 0},   {statgraph::FIT_BETA, 1},   {statgraph::FIT_JOHNSON_SU, 1}};
  const std::vector<double> v = beta_sample(1300, 2, 3, 0, 1);
  for (const auto& c : cases) {
    bool succeeded = false;
    // Each round lets the shortage strike later, until a run gets through. The limit of 40 keeps
    // the loop finite, and the check on succeeded after it fails if no round reached a complete
    // fit. For the beta kind an answer of 1 does not count as success, so the search goes on.
    for (std::int64_t k = 0; k < 40 && !succeeded; ++k) {
      source s{v};
      fit_block b = block(s, c.kind);
      b.keep_array = c.keep;
      pools.fail_after = k;
      const std::int32_t st = statgraph::zfit(&b);
      // Switched off straight after the call, so that the shortage cannot spill over into the
      // clean-up or the next round.
      pools.fail_after = -1;
      // The optimiser answers its own memory shortage as a failed fit.
      if (c.kind == statgraph::FIT_BETA)
        EXPECT_TRUE(st == 0 || st == 1 || st == statgraph::FIT_NO_MEMORY) << k << " " << st;
      else
        EXPECT_TRUE(st == 0 || st == statgraph::FIT_NO_MEMORY) << k << " " << st;
      if (k == 0) {
        EXPECT_EQ(st, statgraph::FIT_NO_MEMORY);
      }
      succeeded = st == 0;
      statgraph::zfittrm(&b);
    }
    EXPECT_TRUE(succeeded) << c.kind;
  }
}

// ------------------------------------------------- the other parametric kinds

TEST_F(fit_test, parametric_kinds_estimate_their_parameters_and_draw_over_the_data) {
  std::mt19937 rng(5);
  // The generator is captured by reference and shared, so each row that uses draw continues the
  // random sequence where the previous one stopped. Reordering those rows or changing a size
  // alters the samples after them. The two Johnson rows use helpers with their own seeds and are
  // not affected.
  auto draw = [&](auto dist, int n) {
    std::vector<double> v(static_cast<std::size_t>(n));
    for (double& x : v) x = dist(rng);
    return v;
  };
  struct {
    std::int32_t kind;
    std::vector<double> values;
    double tolerance;  // of the integral, relative to n·width
  } cases[] = {
      {statgraph::FIT_EXPONENTIAL, draw(std::exponential_distribution<double>(0.5), 3000), 0.05},
      {statgraph::FIT_LOGNORMAL, draw(std::lognormal_distribution<double>(1, 0.4), 3000), 0.05},
      {statgraph::FIT_WEIBULL, draw(std::weibull_distribution<double>(2, 3), 3000), 0.05},
      {statgraph::FIT_WEIBULL2, draw(std::weibull_distribution<double>(0.8, 1), 3000), 0.1},
      {statgraph::FIT_GAMMA, draw(std::gamma_distribution<double>(3, 2), 3000), 0.05},
      {statgraph::FIT_JOHNSON_SB, beta_sample(3000, 2, 3, 0, 1), 0.05},
      {statgraph::FIT_JOHNSON_SU, normal_sample(3000, 4, 1), 0.05},
  };
  for (const auto& c : cases) {
    source s{c.values};
    fit_block b = block(s, c.kind);
    b.width = 0.25;
    ASSERT_EQ(statgraph::zfit(&b), 0) << c.kind;
    EXPECT_GE(b.points, 200);
    expect_ascending(b);
    EXPECT_LE(b.curve[0].x, b.min) << c.kind;
    EXPECT_GE(b.curve[static_cast<int>(b.points) - 1].x, b.max) << c.kind;
    // The area is n times width, 3000 * 0.25 = 750, and the ratio must be near 1. A Weibull
    // density with shape 0.8 grows without bound at its threshold, where a trapezoid sum follows
    // it poorly, and that row has the wider tolerance.
    EXPECT_NEAR(integral(b) / (3000 * 0.25), 1, c.tolerance) << c.kind;
    statgraph::zfittrm(&b);
  }
}

TEST_F(fit_test, given_parameters_are_used_as_given) {
  // Gamma with threshold 0, scale 2, shape 3: the density at x is
  // x^2 e^(-x/2)/(2^3 Γ(3)), times n·width.
  source s{{1, 2, 3, 4, 5, 6}};
  fit_block b = block(s, statgraph::FIT_GAMMA);
  // The expected ordinate is 6 * x^2 * e^(-x/2) / 16, with n = 6, a width of 1, and 2^3 * 2 = 16
  // below the line. At x = 2 that is 24 / e / 16, about 0.55.
  b.param1 = 0, b.param2 = 2, b.param3 = 3, b.points = 7;
  ASSERT_EQ(statgraph::zfit(&b), 0);
  for (int i = 1; i < static_cast<int>(b.points); ++i) {
    const double x = b.curve[i].x;
    EXPECT_NEAR(b.curve[i].y, 6 * x * x * std::exp(-x / 2) / 16, 1e-12) << x;
  }
  statgraph::zfittrm(&b);
  // Exponential: the threshold is lowered to the smallest value; the peak
  // point (theta, C) sits at the threshold inside the histogram range.
  b = block(s, statgraph::FIT_EXPONENTIAL);
  b.param1 = 3, b.param2 = 2, b.lower = 0, b.upper = 8;
  ASSERT_EQ(statgraph::zfit(&b), 0);
  EXPECT_EQ(b.curve[0].x, 0);
  EXPECT_EQ(b.curve[static_cast<int>(b.points) - 1].x, 8);
  for (int i = 0; i < static_cast<int>(b.points); ++i) {
    const double z = (b.curve[i].x - 1) / 2;
    // The asked threshold 3 is above the smallest value 1, so the fit works from 1. The density
    // jumps there: 0 below, n / scale = 6 / 2 = 3 at the threshold itself, and 3 * e^(-z) beyond,
    // for example about 1.10 at x = 3.
    const double want = b.curve[i].x == 1 ? 3.0 : z > 0 ? 6 / 2.0 * std::exp(-z) : 0;
    EXPECT_NEAR(b.curve[i].y, want, 1e-12) << b.curve[i].x;
  }
  statgraph::zfittrm(&b);
}

// ------------------------------------------------------- kernel density

TEST(fit_transform, real_transform_layout_and_round_trip) {
  // k is the base-2 logarithm of the length M. The transform works in place and packs its result
  // into M numbers: real parts 0 to N, then imaginary parts 1 to N - 1. For M = 8 these are f[0]
  // to f[4] and f[5] to f[7]. The forward direction divides by M, so the inverse needs no factor.
  for (std::int32_t k : {3, 4, 9}) {
    const std::int32_t M = 1 << k, N = M / 2;
    std::vector<double> y(static_cast<std::size_t>(M));
    for (int t = 0; t < M; ++t) y[t] = std::sin(0.7 * t) + 0.1 * t * t - 3 * (t % 3);
    std::vector<double> f = y;
    statgraph::zkerft(f.data(), M, k);
    for (int j = 0; j <= N; ++j) {
      double re = 0, im = 0;
      for (int t = 0; t < M; ++t) {
        re += y[t] * std::cos(2 * M_PI * j * t / M) / M;
        im -= y[t] * std::sin(2 * M_PI * j * t / M) / M;
      }
      EXPECT_NEAR(f[j], re, 1e-9) << M << " re " << j;
      // The imaginary parts at 0 and N are zero for real input and have no slot. Without the
      // guard, j = 0 would compare against the real part in f[N], and j = N would read f[M], past
      // the end.
      if (j > 0 && j < N) {
        EXPECT_NEAR(f[N + j], im, 1e-9) << M << " im " << j;
      }
    }
    statgraph::zkerfti(f.data(), M, k);
    for (int t = 0; t < M; ++t) EXPECT_NEAR(f[t], y[t], 1e-9);
  }
}

// Density at x of the kernel estimate with bandwidth h, summed directly.
double direct_kernel(const std::vector<double>& v, std::int32_t kernel, double h, double x) {
  // Each kernel integrates to 1, so dividing by n * h makes the sum a density. Kernel 1 is the
  // normal curve, 2 the triangle and any other number the parabola; the last two are zero from a
  // distance of h onwards.
  double s = 0;
  for (double xi : v) {
    const double u = (x - xi) / h;
    if (kernel == 1)
      s += std::exp(-u * u / 2) / std::sqrt(2 * M_PI);
    else if (kernel == 2)
      s += std::fabs(u) < 1 ? 1 - std::fabs(u) : 0;
    else
      s += std::fabs(u) < 1 ? 0.75 * (1 - u * u) : 0;
  }
  return s / (v.size() * h);
}

TEST_F(fit_test, kernel_estimate_matches_a_direct_kernel_sum) {
  const std::vector<double> v = normal_sample(400, 3, 1.5, 21);
  // The index is the kernel number, hence the unused first entry. The bandwidth is constant * IQR
  // / n^0.2; for 400 values n^0.2 is about 3.31, so kernel 1 gets roughly 0.24 of the
  // interquartile range.
  const double constants[4] = {0, 0.78520352, 1.9096135, 1.738287};
  for (std::int32_t kernel : {1, 2, 3}) {
    source s{v};
    fit_block b = block(s, statgraph::FIT_KERNEL);
    b.weight = kernel;
    b.width = 0.5;
    ASSERT_EQ(statgraph::zfit(&b), 0);
    const double iqr = b.percentiles[5] - b.percentiles[3];
    const double h = constants[kernel] * iqr / std::pow(400.0, 0.2);
    expect_ascending(b);
    double peak = 0;
    for (int i = 0; i < static_cast<int>(b.points); ++i) peak = std::max(peak, b.curve[i].y);
    for (int i = 0; i < static_cast<int>(b.points); ++i) {
      const double want = 400 * 0.5 * direct_kernel(v, kernel, h, b.curve[i].x);
      // The engine bins the values on a grid and smooths through the transform, so it only
      // approximates the direct sum. The tolerance is 2 % of the peak and not of each ordinate,
      // since a relative test would be far too strict in the tails.
      ASSERT_NEAR(b.curve[i].y, want, 0.02 * peak) << kernel << " at " << b.curve[i].x;
    }
    EXPECT_NEAR(integral(b), 400 * 0.5, 400 * 0.5 * 0.01) << kernel;
    statgraph::zfittrm(&b);
  }
}

TEST_F(fit_test, kernel_grid_bandwidth_and_amise) {
  // 1000 standard normal values: h ≈ 0.197·IQR, far below a third of the
  // margin, so the grid has 256 points and the curve lies inside it.
  const std::vector<double> v = normal_sample(1000, 0, 1, 2);
  source s{v};
  fit_block b = block(s, statgraph::FIT_KERNEL);
  ASSERT_EQ(statgraph::zfit(&b), 0);
  const double iqr = b.percentiles[5] - b.percentiles[3];
  const double h = 0.78520352 * iqr / std::pow(1000.0, 0.2);
  EXPECT_NEAR(h, 0.27, 0.03);
  // At most the 256 grid points plus the two interpolated ends.
  EXPECT_LE(b.points, 258);
  const double R = b.max - b.min, delta = 2 * R / 256;
  // The ends reach ceil(2.5 h/delta) cells past the data and fall between
  // grid points, so they are interpolated points.
  const double m = std::ceil(2.5 * h / delta);
  EXPECT_NEAR(b.curve[0].x, b.min - m * delta, 1e-12);
  EXPECT_NEAR(b.curve[static_cast<int>(b.points) - 1].x, b.max + m * delta, 1e-12);
  EXPECT_NEAR(b.curve[1].x - b.curve[0].x, 0, (R * 2 / 256) + 1e-12);
  // The square of the bandwidth constant, squared again below to give its fourth power. Both terms
  // of the error share the factor n^-0.8, because h shrinks as n^-0.2 and the terms go with 1 / (n
  // * h) and h^4.
  const double t = 0.78520352 * 0.78520352;
  EXPECT_NEAR(b.amise,
              (0.28209479177387814 / 0.78520352 + 0.236278331 * t * t) / (iqr * std::pow(1000.0, 0.8)),
              1e-15);
  statgraph::zfittrm(&b);

  // All values equal: one peak at the value, the grid about [0, 10] for 5.
  for (double value : {5.0, 0.3}) {
    source e{std::vector<double>(50, value)};
    b = block(e, statgraph::FIT_KERNEL);
    ASSERT_EQ(statgraph::zfit(&b), 0) << value;
    expect_ascending(b);
    const auto top = std::max_element(b.curve, b.curve + static_cast<int>(b.points),
                                      [](auto& p, auto& q) { return p.y < q.y; });
    // Equal values have no range to build a grid from, so the value itself stands in when it is at
    // least 1, and 1 otherwise. For 5 a cell is 10 / 256, about 0.04, and the peak may miss the
    // value by one cell.
    const double R0 = value >= 1 ? value : 1.0;
    EXPECT_NEAR(top->x, value, 2 * R0 / 256 + 1e-12);
    EXPECT_GE(b.curve[0].x, value - 3 * R0 - 1e-12);
    // Cutting a normal kernel at 2.5 h loses about 1.2 % of its mass, some 0.6 of 50, which the
    // tolerance of 1 allows for.
    EXPECT_NEAR(integral(b), 50, 1.0);  // the curve reaches 2.5 h
    statgraph::zfittrm(&b);
  }

  // A bandwidth above the margin widens the grid to 512 points over three
  // times the range; a histogram range wider than the grid is clipped to it.
  source w{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
  b = block(w, statgraph::FIT_KERNEL);
  b.weight = 2;
  // The quartiles of 0 to 9 are 2 and 7, so the interquartile range is 5. The grid then runs from
  // -13.5 over a length of 36 in 512 steps, and its last point lies one step of 36 / 512 short of
  // 22.5. As the asked range is clipped to the grid, no interpolated ends are added.
  b.param1 = 5;  // h = 5·5/10^0.2 ≈ 15.8 > d = 4.5
  b.lower = -100, b.upper = 100;
  ASSERT_EQ(statgraph::zfit(&b), 0);
  EXPECT_EQ(b.points, 512);
  EXPECT_NEAR(b.curve[0].x, -9 - 4.5, 1e-9);
  EXPECT_NEAR(b.curve[511].x - b.curve[0].x, 3 * 9 + 9 - 36.0 / 512, 1e-9);
  statgraph::zfittrm(&b);

  // A bandwidth constant that is no positive number fits nothing.
  source z{{1, 2, 3, 4}};
  b = block(z, statgraph::FIT_KERNEL);
  b.param1 = 0;
  EXPECT_EQ(statgraph::zfit(&b), 1);
  statgraph::zfittrm(&b);
}

TEST_F(fit_test, kernel_binning_rejects_bad_grids_and_outside_values) {
  std::vector<double> x(16), y(16);
  const double v[3] = {0.5, 1.5, 2.5};
  // The grid size must be a power of two and 4 is too small, while 16 is accepted. A bad grid
  // answers 1 and a value off the grid answers 2, so callers can tell them apart.
  EXPECT_EQ(statgraph::zkerset(v, nullptr, nullptr, 3, 0, 4, x.data(), y.data(), 12), 1);
  EXPECT_EQ(statgraph::zkerset(v, nullptr, nullptr, 3, 0, 4, x.data(), y.data(), 4), 1);
  EXPECT_EQ(statgraph::zkerfit(1, 1, 0, 4, y.data(), x.data(), 12), 1);
  const double outside[2] = {1, 6};
  EXPECT_EQ(statgraph::zkerset(outside, nullptr, nullptr, 2, 0, 4, x.data(), y.data(), 16), 2);
  const double below[2] = {1, -0.3};
  EXPECT_EQ(statgraph::zkerset(below, nullptr, nullptr, 2, 0, 4, x.data(), y.data(), 16), 2);
  // Binned mass: the transform's zeroth coefficient is the mean of the
  // binned density, 1/(hi - lo) for mass entirely inside.
  ASSERT_EQ(statgraph::zkerset(v, nullptr, nullptr, 3, 0, 4, x.data(), y.data(), 16), 0);
  EXPECT_EQ(x[0], 0);
  // The step is 4 / 16 = 0.25 and the upper bound is not itself a grid point, so the last abscissa
  // is 3.75.
  EXPECT_EQ(x[15], 3.75);
  EXPECT_NEAR(y[0], 1 / 4.0, 1e-15);
  // Frequencies act as weights that add up to 4, and the result is divided by their total, so the
  // zeroth coefficient stays 1/4. This call also shows that the abscissas may be left out by
  // passing null.
  const double freq[3] = {1, 2, 1};
  ASSERT_EQ(statgraph::zkerset(v, nullptr, freq, 3, 0, 4, nullptr, y.data(), 16), 0);
  EXPECT_NEAR(y[0], 1 / 4.0, 1e-15);
}

TEST(fit_transform, reflection_at_a_support_bound_keeps_the_mass) {
  // A block of density next to the lower bound 1.0 (between grid points):
  // after reflection nothing lies below the bound and the mass is kept.
  const int M = 64;
  std::vector<double> x(M), y(M, 0.0);
  for (int i = 0; i < M; ++i) x[i] = i * 0.1;
  for (int i = 8; i < 20; ++i) y[i] = 1;
  const double before = std::accumulate(y.begin(), y.end(), 0.0);
  // The bound 1.05 lies halfway between points 10 and 11. The three cells below it, 1.0, 0.9 and
  // 0.8, fold onto 1.1, 1.2 and 1.3, which become 2 while points 14 to 19 keep 1, so the total
  // stays 12. A missing bound means that side is open.
  ASSERT_EQ(statgraph::zkermod(1, 0.1, 1.05, 1.6, 1.05, MISSING, x.data(), y.data(), M), 0);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(y[i], 0) << i;
  EXPECT_NEAR(std::accumulate(y.begin(), y.end(), 0.0), before, 1e-12);
  EXPECT_EQ(y[11], 2);  // 1.1 gains its mirror 1.0
  // Bounds whose reflections would overlap.
  EXPECT_EQ(statgraph::zkermod(1, 1, 2, 3, 1.5, 3.2, x.data(), y.data(), M), 1);
  // No bound inside the grid: nothing to do.
  EXPECT_EQ(statgraph::zkermod(1, 1, 2, 3, MISSING, MISSING, x.data(), y.data(), M), 0);
}

// ------------------------------------------------------------- beta fit

TEST_F(fit_test, beta_shapes_with_known_support) {
  struct {
    double a, b;
  } cases[] = {{2, 5}, {3, 3}, {0.8, 1.6}};
  for (const auto& c : cases) {
    source s{beta_sample(4000, c.a, c.b, 1, 3)};
    fit_block b = block(s, statgraph::FIT_BETA);
    b.param1 = 1, b.param2 = 3;
    ASSERT_EQ(statgraph::zfit(&b), 0) << c.a;
    EXPECT_EQ(b.curve[0].x, 1);  // no histogram boundaries: the support
    EXPECT_EQ(b.curve[static_cast<int>(b.points) - 1].x, 4);
    expect_ascending(b);
    // For alpha = 0.8 the density is unbounded at the lower end of the support, so the trapezoid
    // sum gets 10 % leeway there instead of 1 %.
    EXPECT_NEAR(integral(b), 4000, 4000 * (c.a < 1 ? 0.1 : 0.01)) << c.a;
    statgraph::zfittrm(&b);
  }
  // The shape estimates themselves, from the fit routine's work area.
  for (const auto& c : cases) {
    std::vector<double> v = beta_sample(4000, c.a, c.b, 1, 3);
    std::sort(v.begin(), v.end());
    source s;
    fit_block b = block(s, statgraph::FIT_BETA);
    b.param1 = 1, b.param2 = 3, b.width = 1;
    // fitbeta is called without zfit here, so the test has to supply what the reading pass would
    // have left behind: n, the extremes and the values in ascending order. The work area points
    // into v, which must stay alive and unchanged during the call.
    b.n = static_cast<double>(v.size()), b.min = v.front(), b.max = v.back();
    statgraph::fit_work w{};
    w.block = &b;
    w.sorted = v.data();
    w.sorted_count = static_cast<std::int32_t>(v.size());
    ASSERT_EQ(statgraph::fitbeta(&w), 0);
    EXPECT_NEAR(w.beta_alpha, c.a, 0.06 * c.a);
    EXPECT_NEAR(w.beta_beta, c.b, 0.06 * c.b);
    EXPECT_EQ(w.beta_theta, 1);
    EXPECT_EQ(w.beta_sigma, 3);
    EXPECT_EQ(w.xlo, 1);
    EXPECT_EQ(w.xhi, 4);
  }
  // A symmetric sample on (0, 1): alpha = beta.
  std::vector<double> sym;
  for (int i = 1; i < 200; ++i) sym.push_back(i / 200.0);
  source s{sym};
  fit_block b = block(s, statgraph::FIT_BETA);
  b.param1 = 0, b.param2 = 1;
  ASSERT_EQ(statgraph::zfit(&b), 0);
  EXPECT_NEAR(b.curve[0].y, 0, 1e-12);
  statgraph::zfittrm(&b);
  // A value outside the given support has no likelihood.
  source out{{0.2, 0.5, 1.4}};
  b = block(out, statgraph::FIT_BETA);
  b.param1 = 0, b.param2 = 1;
  EXPECT_EQ(statgraph::zfit(&b), 1);
  statgraph::zfittrm(&b);
}

TEST_F(fit_test, beta_four_parameter_estimate_recovers_a_known_sample) {
  const std::vector<double> v = beta_sample(3000, 2, 4, 10, 5, 17);
  source s{v};
  fit_block b = block(s, statgraph::FIT_BETA);
  // All four parameters are left to the fit. The boundaries reach one unit past the true support
  // (10, 15) on both sides, so the curve has to include stretches outside it.
  b.lower = 9, b.upper = 16, b.width = 0.5;
  ASSERT_EQ(statgraph::zfit(&b), 0);
  EXPECT_EQ(b.curve[0].x, 9);
  EXPECT_EQ(b.curve[static_cast<int>(b.points) - 1].x, 16);
  expect_ascending(b);
  EXPECT_NEAR(integral(b), 3000 * 0.5, 3000 * 0.5 * 0.01);
  // The curve against the true density: within a few percent of its peak.
  const double logc = std::lgamma(6) - std::lgamma(2) - std::lgamma(4);
  double peak = 0, worst = 0;
  for (int i = 0; i < static_cast<int>(b.points); ++i) {
    const double u = (b.curve[i].x - 10) / 5;
    // The exponent holds (a - 1) * log(u) + (b - 1) * log(1 - u), with factors 1 and 3, and
    // exp(logc) is 5! / (1! * 3!) = 20. The height is greatest at u = 1/4, about 633, so the
    // allowed deviation is near 51. The test on u keeps the logarithms away from zero and negative
    // arguments.
    const double truth = u > 0 && u < 1 ? 1500 * std::exp(logc + std::log(u) + 3 * std::log(1 - u)) / 5 : 0;
    peak = std::max(peak, truth);
    worst = std::max(worst, std::fabs(b.curve[i].y - truth));
  }
  EXPECT_LT(worst, 0.08 * peak);
  statgraph::zfittrm(&b);
}

TEST_F(fit_test, beta_with_all_parameters_given_and_the_flat_case) {
  source s{beta_sample(100, 2, 3, 0, 1)};
  fit_block b = block(s, statgraph::FIT_BETA);
  b.param1 = 0, b.param2 = 2, b.param3 = 2, b.param4 = 3, b.lower = 0, b.upper = 2, b.points = 5;
  ASSERT_EQ(statgraph::zfit(&b), 0);
  // Grid 0, 0.5, 1, 1.5, 2 and the mode theta + sigma·(a - 1)/(a + b - 2) = 2/3.
  ASSERT_EQ(b.points, 6);
  for (int i = 0; i < 6; ++i) {
    const double u = b.curve[i].x / 2;
    // 12 is 4! / (1! * 2!) for shapes 2 and 3, and the division by 2 is sigma. At x = 1, u is 0.5
    // and the height is 100 * 12 * 0.125 / 2 = 75.
    const double want = u > 0 && u < 1 ? 100 * 12 * u * (1 - u) * (1 - u) / 2 : 0;
    EXPECT_NEAR(b.curve[i].y, want, 1e-10) << b.curve[i].x;
  }
  EXPECT_NEAR(b.curve[2].x, 2.0 / 3, 1e-15);
  statgraph::zfittrm(&b);
  // alpha = beta = 1: flat at n·width/sigma, with no stray point at -1.
  b = block(s, statgraph::FIT_BETA);
  // With both shapes 1 the mode formula becomes 0 / 0, so no peak is added and the 8 grid points,
  // from -2 in steps of 2, are all there is. A point at -1 would not belong to this grid.
  b.param1 = 0, b.param2 = 10, b.param3 = 1, b.param4 = 1, b.lower = -2, b.upper = 12, b.points = 8;
  ASSERT_EQ(statgraph::zfit(&b), 0);
  EXPECT_EQ(b.points, 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_NE(b.curve[i].x, -1);
    const double x = b.curve[i].x;
    EXPECT_NEAR(b.curve[i].y, x > 0 && x < 10 ? 100 / 10.0 : 0, 1e-12) << x;
  }
  statgraph::zfittrm(&b);
}

TEST_F(fit_test, beta_derivatives_match_finite_differences) {
  std::vector<double> v = beta_sample(300, 2.5, 3.5, 1, 2);
  std::sort(v.begin(), v.end());
  fit_block b{};
  b.n = static_cast<double>(v.size());
  b.max = v.back();
  statgraph::fit_work w{};
  w.block = &b;
  w.sorted = v.data();
  w.sorted_count = static_cast<std::int32_t>(v.size());
  std::int32_t free[4] = {1, 1, 1, 1};
  // The order is alpha, beta, theta, sigma. The point is deliberately off the sample's own 2.5,
  // 3.5, 1, 2 so that the gradient is not close to zero, yet 0.9 to 3.2 still encloses all the
  // data, which the likelihood requires.
  double x[4] = {2.3, 3.1, 0.9, 2.3}, g[4], h[10];
  statgraph::newton_block nb{};
  nb.n = 4;
  nb.free_flags = free;
  nb.x = x;
  nb.gradient = g;
  nb.hessian = h;
  nb.context = &w;
  ASSERT_EQ(statgraph::betaDerNegLogLike(&nb), 0);
  const double f0 = statgraph::betaNegLogLike(&nb);
  EXPECT_EQ(nb.objective, f0);
  // Both functions have run on this block by now, yet the count is 1, so just one of them counts
  // as an evaluation.
  EXPECT_EQ(nb.evaluations, 1);
  // Working on a copy of the block with its own gradient and Hessian arrays keeps g and h intact
  // for the comparison. The copy still shares x, so the step is made there and undone from the
  // saved value, which restores it exactly where subtracting the step might not.
  auto at = [&](int i, double step) {
    double saved = x[i];
    x[i] += step;
    double gi[4], hi[10];
    statgraph::newton_block m = nb;
    m.gradient = gi;
    m.hessian = hi;
    const double f = statgraph::betaNegLogLike(&m);
    statgraph::betaDerNegLogLike(&m);
    x[i] = saved;
    return std::make_pair(f, std::vector<double>(gi, gi + 4));
  };
  for (int i = 0; i < 4; ++i) {
    const double e = 1e-6;
    auto [fp, gp] = at(i, e);
    auto [fm, gm] = at(i, -e);
    EXPECT_NEAR(g[i], (fp - fm) / (2 * e), 1e-4 * (1 + std::fabs(g[i]))) << i;
    for (int j = 0; j <= i; ++j) {
      const double fd = (gp[j] - gm[j]) / (2 * e);
      // The Hessian is stored as a packed lower triangle, row by row, so four parameters take 10
      // entries and element (2, 1) is at 2 * 3 / 2 + 1 = 4. It is checked against differences of
      // the gradient, which the line before the inner loop has itself checked against the
      // function.
      EXPECT_NEAR(h[i * (i + 1) / 2 + j], fd, 1e-4 * (1 + std::fabs(fd))) << i << "," << j;
    }
  }
  // Fixed parameters: zero gradient, unit diagonal, zero off-diagonals.
  free[2] = 0;
  ASSERT_EQ(statgraph::betaDerNegLogLike(&nb), 0);
  EXPECT_EQ(g[2], 0);
  EXPECT_EQ(h[3], 0);
  EXPECT_EQ(h[4], 0);
  EXPECT_EQ(h[5], 1);
  EXPECT_EQ(h[8], 0);
  // An infeasible vector: theta + sigma below the largest value.
  x[3] = 0.5;
  // The support now ends at 0.9 + 0.5 = 1.4, short of the largest value. DBL_MAX is a finite
  // answer worse than any feasible one, where the plain formula would take the logarithm of a
  // negative number.
  EXPECT_EQ(statgraph::betaNegLogLike(&nb), DBL_MAX);
}

}  // namespace
