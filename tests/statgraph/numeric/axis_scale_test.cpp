// The nice axis scale: about-n and exactly-N axes under every anchoring,
// degenerate ranges and the failure codes.
#include "statgraph/numeric/axis_scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using statgraph::axis_scale;
using statgraph::zqscale;

const double nice5[] = {1, 2, 2.5, 5, 10};

struct axis_case {
  double lo, hi;
  int n;
  char mode;
  int result;
  double step, low, high;
};

TEST(axis_scale, table_of_axes) {
  const axis_case cases[] = {
      {0.3, 9.7, -6, 'X', 6, 2, 0, 12},   // 0..10 needs 5; stretched to 6
      {0.3, 9.7, -6, 'E', 6, 2, -1, 11},  // the spare step split on both sides
      {0.3, 9.7, -3, 'X', 3, 5, 0, 15},   // 2.5 needs 4, 5 needs 2
      {0.3, 9.7, -3, 'L', 3, 5, 0.3, 15.3}, {0.3, 9.7, -3, 'U', 3, 5, -5.3, 9.7},
      {0.3, 9.7, 5, 'X', 5, 2, 0, 10},      {0.3, 9.7, 5, 'L', 5, 2, 0.3, 10.3},
      {0.3, 9.7, 5, 'E', 5, 2, 0, 10},      {0.3, 9.7, 5, 'U', 5, 2, -0.3, 9.7},
      {0, 1000, -2, 'X', 2, 500, 0, 1000},  // ends on multiples stay put
      {5, 5, 4, 'X', 4, 2.5, 0, 10},        // empty range widened by |a + b| / 2
      {0, 0, 4, 'X', 4, 0.5, -1, 1},        // ... or by 1 around 0
      {9.7, 0.3, 5, 'X', 5, 2, 0, 10},      // ends in either order
      {-9.7, -0.3, 5, 'X', 5, 2, -10, 0},   {0.3, 9.7, -1, 'X', 1, 10, 0, 10},
      {1, 1 + 1e-13, 4, 'X', 4, 0.5, 0, 2},  // too narrow beside its ends: widened by 1
  };
  for (const axis_case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.lo << ".." << c.hi << " n " << c.n << " mode " << c.mode);
    axis_scale out{};
    EXPECT_EQ(zqscale(c.lo, c.hi, c.n, 5, nice5, &out, 'S', c.mode), c.result);
    EXPECT_NEAR(out.step, c.step, 1e-12);
    EXPECT_NEAR(out.low, c.low, 1e-12);
    EXPECT_NEAR(out.high, c.high, 1e-12);
  }
}

TEST(axis_scale, narrow_empty_ranges_widen_toward_the_anchor) {
  axis_scale out{};
  ASSERT_EQ(zqscale(5, 5, 4, 5, nice5, &out, 'S', 'L'), 4);  // widened to 5..15
  EXPECT_DOUBLE_EQ(out.low, 5);
  EXPECT_DOUBLE_EQ(out.step, 2.5);
  EXPECT_DOUBLE_EQ(out.high, 15);
  ASSERT_EQ(zqscale(5, 5, 4, 5, nice5, &out, 'S', 'U'), 4);  // widened to -5..5
  EXPECT_DOUBLE_EQ(out.high, 5);
  EXPECT_DOUBLE_EQ(out.low, -5);
}

TEST(axis_scale, exact_count_takes_the_finest_step_that_fits_the_range_itself) {
  // 5.1..9.9 in 2 intervals: step 2 needs 4..10 (3), step 2.5 needs 5..10
  // (2). Rounding 2.5 from the already rounded 4..10 would wrongly give 3
  // intervals and push the axis to step 5.
  axis_scale out{};
  ASSERT_EQ(zqscale(5.1, 9.9, -2, 5, nice5, &out, 'S', 'X'), 2);
  EXPECT_DOUBLE_EQ(out.step, 2.5);
  EXPECT_DOUBLE_EQ(out.low, 5);
  EXPECT_DOUBLE_EQ(out.high, 10);
  EXPECT_EQ(out.index, 2);
}

TEST(axis_scale, unsorted_lists_are_sorted_in_a_copy_and_single_values_doubled) {
  const double shuffled[] = {5, 1, 10, 2.5, 2};
  const std::vector<double> before(shuffled, shuffled + 5);
  axis_scale out{};
  ASSERT_EQ(zqscale(0.3, 9.7, -3, 5, shuffled, &out, 'N', 'X'), 3);
  EXPECT_DOUBLE_EQ(out.step, 5);
  EXPECT_EQ(std::vector<double>(shuffled, shuffled + 5), before);

  const double one[] = {2};
  ASSERT_EQ(zqscale(0, 9, 5, 1, one, &out, 'S', 'X'), 5);
  EXPECT_DOUBLE_EQ(out.step, 2);
  EXPECT_DOUBLE_EQ(out.high, 10);

  // Values past the tenth are ignored, even invalid ones.
  const double long_list[] = {1, 1, 1, 1, 1, 2, 2, 2, 5, 10, 99};
  EXPECT_GT(zqscale(0, 9, 5, 11, long_list, &out, 'S', 'X'), 0);
}

TEST(axis_scale, failures_leave_the_documented_record) {
  struct failure {
    int n;
    int nq;
    double bad;
    int result;
  };
  const failure cases[] = {{0, 5, 2, -1},  {4, 5, 0.5, -2},
                           {4, 5, 12, -2}, {4, 5, std::numeric_limits<double>::quiet_NaN(), -2},
                           {4, 0, 2, -2},  {4, -3, 2, -2}};
  for (const failure& f : cases) {
    const double nice[] = {1, 2, f.bad, 5, 10};
    axis_scale out{};
    EXPECT_EQ(zqscale(1, 7, f.n, f.nq, nice, &out, 'S', 'X'), f.result);
    EXPECT_DOUBLE_EQ(out.low, 1);
    EXPECT_DOUBLE_EQ(out.high, 7);
    EXPECT_DOUBLE_EQ(out.step, 3);
    EXPECT_EQ(out.index, 2);
  }
  EXPECT_EQ(zqscale(1, 7, 4, 5, nullptr, nullptr, 'S', 'X'), -1);
}

TEST(axis_scale, exact_counts_too_small_for_the_list_end_after_five_decades) {
  // One interval over a range inside a decade is found a decade up; one
  // interval across 0 never fits, however coarse the step: the search
  // stops after five decades above the list.
  axis_scale out{};
  EXPECT_EQ(zqscale(0.5, 9e8, -1, 5, nice5, &out, 'S', 'X'), 1);
  EXPECT_DOUBLE_EQ(out.step, 1e9);
  EXPECT_EQ(zqscale(-1e9, 1e9, -1, 5, nice5, &out, 'S', 'X'), -4);
  const double ones[] = {1};
  EXPECT_EQ(zqscale(-3, 4, -1, 1, ones, &out, 'S', 'X'), -4);
}

TEST(axis_scale, unrepresentable_ranges_fail_without_hanging) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  axis_scale out{};
  for (double hi : {inf, nan}) {
    for (int n : {5, -5}) {
      const int r = zqscale(0, hi, n, 5, nice5, &out, 'S', 'X');
      EXPECT_TRUE(r == -5 || r == -4 || r >= 0) << r;
    }
  }
  EXPECT_EQ(zqscale(-1.7e308, 1.7e308, 4, 5, nice5, &out, 'S', 'X'), -5);
  // A range of subnormal size: its decade underflows to a zero step.
  for (int n : {4, -4}) {
    const int r = zqscale(0, 1e-320, n, 5, nice5, &out, 'S', 'X');
    EXPECT_TRUE(r == -5 || r == -4 || r >= 0) << r;
  }
}

TEST(axis_scale, helpers) {
  double v[] = {3, 1, 2, 2, -1};
  statgraph::bubbles(v, 5);
  EXPECT_EQ(std::vector<double>(v, v + 5), (std::vector<double>{-1, 1, 2, 2, 3}));
  statgraph::multiples(v, 3, 10);
  EXPECT_EQ(std::vector<double>(v, v + 5), (std::vector<double>{-10, 10, 20, 2, 3}));

  double thresholds[4];
  axis_scale out{0, 94, 10, 0};  // raw step 9.4: decade 1, nearest nice value 10
  const double p = statgraph::initscale(nice5, thresholds, 4, &out);
  EXPECT_DOUBLE_EQ(p, 1);
  EXPECT_EQ(out.index, 4);
  EXPECT_NEAR(thresholds[0], std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(thresholds[3], std::sqrt(50.0), 1e-15);
  out = axis_scale{0, 10, 4, 0};  // raw step 2.5, below sqrt(2.5 * 5): the value 2.5
  statgraph::initscale(nice5, thresholds, 4, &out);
  EXPECT_EQ(out.index, 2);

  double k_lo = 0;
  out = axis_scale{0.3, 9.7, 0, 1};
  EXPECT_EQ(statgraph::setscale(nice5, 1, 1e-8, &out, &k_lo), 5);
  EXPECT_DOUBLE_EQ(k_lo, 0);
  EXPECT_DOUBLE_EQ(out.high, 10);
  out = axis_scale{2.0000000001, 3.9999999999, 0, 1};  // ends within eps of multiples
  EXPECT_EQ(statgraph::setscale(nice5, 1, 1e-8, &out, &k_lo), 1);
  EXPECT_DOUBLE_EQ(k_lo, 1);
}

}  // namespace
