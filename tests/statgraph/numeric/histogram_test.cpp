// The histogram binning engine: layouts from options and the automatic
// rule, boundaries, weights, scales and the failure paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "host/missing.h"
#include "platform/pools.h"
#include "statgraph/numeric/histogram.h"
#include "tests/support/host_fixture.h"

namespace {

// Drives the binning engine with small in-memory streams and checks the layout, bin contents and
// return code it answers. A stream holds its values, weights, read position and the failures it
// should play; two callbacks reach it through the block's context pointer, one delivering values
// in batches and one starting it again. The fixture builds a block with nothing chosen, and a test
// then sets only the options it is about before it calls zbin. The stream must outlive the block
// that points to it, and bins are read between a successful zbin and zbintrm.
struct data {
  explicit data(std::vector<double> v = {}, std::vector<double> w = {}) : values(std::move(v)), weights(std::move(w)) {}
  std::vector<double> values, weights;
  std::size_t next = 0;
  std::int32_t fail_at_call = -1, calls = 0, rewinds = 0;
  bool never_ends = false;  // delivers nothing, never the end mark
};

// On entry count is the room in both arrays, on return the number of values delivered. The end
// mark 0x801 comes together with the last values, so a caller must use the batch before it acts on
// the code. An empty stream answers the mark at once with a count of 0.
std::int32_t get(statgraph::bin_block* b, double* values, double* weights, std::int32_t* count) {
  auto* d = static_cast<data*>(b->context);
  // The index is zero-based and compared before the increment, so -1 never matches. A rewind does
  // not reset the call count, which therefore runs on over both passes.
  if (d->calls++ == d->fail_at_call) return static_cast<std::int32_t>(0x80000805);
  if (d->never_ends) {
    *count = 0;
    return 0;
  }
  std::int32_t n = 0;
  while (n < *count && d->next < d->values.size()) {
    values[n] = d->values[d->next];
    // Without weights each value weighs 1, so the weight array is filled in unweighted runs too.
    weights[n] = d->weights.empty() ? 1 : d->weights[d->next];
    ++d->next, ++n;
  }
  *count = n;
  return d->next >= d->values.size() ? 0x801 : 0;
}

void rewind(statgraph::bin_block* b) {
  auto* d = static_cast<data*>(b->context);
  d->next = 0;
  ++d->rewinds;
}

// Evenly spaced values with both ends included; n must be at least 2, because n - 1 is the
// divisor.
std::vector<double> spread(double lo, double hi, int n) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(lo + (hi - lo) * i / (n - 1));
  return v;
}

class histogram_test : public host_test {
 protected:
  // The layout fields start as missing and nbins as 0, which leaves the choice to the engine. The
  // block keeps a pointer to d, not a copy.
  statgraph::bin_block block(data& d, std::uint8_t xvalues = statgraph::BIN_MIDPOINTS) {
    statgraph::bin_block b{};
    b.get = &get;
    b.rewind = &rewind;
    b.context = &d;
    b.xvalues = xvalues;
    b.n = missing::standard;
    b.start = missing::standard;
    b.width = missing::standard;
    b.minimum = missing::standard;
    b.maximum = missing::standard;
    return b;
  }
  // Copies the bins into a vector for comparison; called only after zbin has answered 0.
  static std::vector<double> bins(const statgraph::bin_block& b) { return {b.bins, b.bins + b.nbins}; }
};

TEST_F(histogram_test, automatic_layouts) {
  // What start means depends on xvalues: the middle, left edge or right edge of the first bin.
  // With 7 bins of width 1.5, midpoints from 0.75 span 0 to 10.5, while left points from -0.75 and
  // right points from 0.75 both span -0.75 to 9.75.
  struct {
    std::vector<double> values;
    std::uint8_t xvalues;
    std::int32_t bins;
    double start, width;
  } cases[] = {
      {std::vector<double>(10, 5.0), statgraph::BIN_MIDPOINTS, 3, 0, 5},   // degenerate: midpoints 0 5 10
      {spread(0.3, 9.7, 100), statgraph::BIN_MIDPOINTS, 7, 0.75, 1.5},
      {spread(0.3, 9.7, 100), statgraph::BIN_LEFTPOINTS, 7, -0.75, 1.5},
      {spread(0.3, 9.7, 100), statgraph::BIN_RIGHTPOINTS, 7, 0.75, 1.5},
  };
  for (const auto& c : cases) {
    data d{c.values};
    statgraph::bin_block b = block(d, c.xvalues);
    ASSERT_EQ(statgraph::zbin(&b), 0);
    EXPECT_EQ(b.nbins, c.bins);
    EXPECT_NEAR(b.start, c.start, 1e-12);
    EXPECT_NEAR(b.width, c.width, 1e-12);
    // The first pass finds the range and the second fills the bins, with one rewind between them.
    EXPECT_EQ(d.rewinds, 1);
    EXPECT_EQ(b.n, static_cast<double>(c.values.size()));
    EXPECT_NEAR(std::accumulate(b.bins, b.bins + b.nbins, 0.0), 100, 1e-9);  // PERCENT by default
    statgraph::zbintrm(&b);
  }
  // All values equal: everything in the middle bin.
  data d{std::vector<double>(4, 5.0)};
  statgraph::bin_block b = block(d);
  b.scale = statgraph::BIN_COUNT;
  ASSERT_EQ(statgraph::zbin(&b), 0);
  // The midpoints 0, 5 and 10 put the edges at -2.5, 2.5, 7.5 and 12.5, so all four values fall in
  // the second bin.
  EXPECT_EQ(bins(b), (std::vector<double>{0, 4, 0}));
  statgraph::zbintrm(&b);
}

TEST_F(histogram_test, inner_boundaries_by_rule_and_outer_edges_stay_inside) {
  for (std::uint8_t rule : {statgraph::BIN_UPPER, statgraph::BIN_LOWER}) {
    // Every value lies on an edge. Under BIN_UPPER 1, 2 and 3 go to the bin above, and 4 joins 3
    // in the last bin because no bin lies beyond it. Under BIN_LOWER they go to the bin below, and
    // 0 stays in the first bin beside 1.
    data d{{0, 1, 2, 3, 4}};
    statgraph::bin_block b = block(d, statgraph::BIN_LEFTPOINTS);
    b.boundary = rule;
    b.scale = statgraph::BIN_COUNT;
    b.start = 0, b.width = 1, b.nbins = 4;
    ASSERT_EQ(statgraph::zbin(&b), 0);
    EXPECT_EQ(b.lower_bound, 0);
    EXPECT_EQ(b.upper_bound, 4);
    EXPECT_EQ(bins(b), rule == statgraph::BIN_UPPER ? (std::vector<double>{1, 1, 1, 2})
                                                    : (std::vector<double>{2, 1, 1, 1}));
    statgraph::zbintrm(&b);
  }
}

TEST_F(histogram_test, option_layouts_cover_the_data) {
  // A width or nbins of 0 in this table means not given; the width is turned into a missing value
  // below, while nbins is passed on as 0.
  struct {
    std::uint8_t xvalues;
    double start, width;
    std::int32_t nbins;
  } cases[] = {
      {statgraph::BIN_MIDPOINTS, missing::standard, 2, 0},  // width only
      {statgraph::BIN_LEFTPOINTS, missing::standard, 2, 0},
      {statgraph::BIN_MIDPOINTS, missing::standard, 0, 6},  // count only
      {statgraph::BIN_LEFTPOINTS, 0, 0, 0},                 // start only
      {statgraph::BIN_MIDPOINTS, missing::standard, 1.3, 9},  // count and width: alignment search
      {statgraph::BIN_RIGHTPOINTS, missing::standard, 1.3, 9},
      {statgraph::BIN_LEFTPOINTS, 0, 0, 5},                 // start and count
      {statgraph::BIN_LEFTPOINTS, 0, 2.5, 0},               // start and width
  };
  for (const auto& c : cases) {
    data d{spread(0.3, 9.7, 100)};
    statgraph::bin_block b = block(d, c.xvalues);
    b.start = c.start, b.width = c.width > 0 ? c.width : missing::standard, b.nbins = c.nbins;
    b.scale = statgraph::BIN_COUNT;
    ASSERT_EQ(statgraph::zbin(&b), 0);
    // Distance from the lower bound to start, in bin widths. With midpoints and a width of 2, the
    // lower bound is start - 1.
    const double off = c.xvalues == statgraph::BIN_LEFTPOINTS ? 0 : c.xvalues == statgraph::BIN_MIDPOINTS ? 0.5 : 1;
    EXPECT_LE(b.lower_bound, 0.3);
    EXPECT_GE(b.upper_bound, 9.7);
    EXPECT_NEAR(b.lower_bound, b.start - off * b.width, 1e-12);
    if (c.width > 0) {
      // Exact equality: a width given by the caller must come back unchanged, not recomputed from
      // the range.
      EXPECT_EQ(b.width, c.width);
    }
    if (c.nbins > 0) {
      EXPECT_EQ(b.nbins, c.nbins);
    }
    // A total of exactly 100 shows that no value was dropped or counted twice.
    EXPECT_EQ(std::accumulate(b.bins, b.bins + b.nbins, 0.0), 100);
    statgraph::zbintrm(&b);
  }
  // All three given and covering the data: taken as they stand.
  data d{spread(0.3, 9.7, 100)};
  statgraph::bin_block b = block(d, statgraph::BIN_LEFTPOINTS);
  // These bins span 0 to 10 and so cover 0.3 to 9.7, which leaves no reason to adjust them.
  b.start = 0, b.width = 2, b.nbins = 5;
  ASSERT_EQ(statgraph::zbin(&b), 0);
  EXPECT_EQ(b.start, 0);
  EXPECT_EQ(b.nbins, 5);
  statgraph::zbintrm(&b);
}

TEST_F(histogram_test, weights_scales_and_the_data_range) {
  data d{{1, 2, 3, 4}, {1, missing::standard, 3, 4}};
  statgraph::bin_block b = block(d, statgraph::BIN_LEFTPOINTS);
  b.weighted = 1;
  b.scale = statgraph::BIN_PROPORTION;
  b.start = 1, b.width = 1, b.nbins = 3;
  b.minimum = -100, b.maximum = 100;  // replaced: range_given is not set
  ASSERT_EQ(statgraph::zbin(&b), 0);
  EXPECT_EQ(b.minimum, 1);
  EXPECT_EQ(b.maximum, 4);
  EXPECT_EQ(b.n, 8);  // the total weight, without the value of missing weight
  // The edges are 1, 2, 3 and 4. Value 2 has the missing weight, so its bin stays 0. Value 3 lies
  // on an inner edge and goes up under the default rule, joining 4 in the last bin: (3 + 4) / 8.
  EXPECT_EQ(bins(b), (std::vector<double>{1.0 / 8, 0, 7.0 / 8}));
  statgraph::zbintrm(&b);

  // A range the caller vouches for is not read; a value beyond the layout
  // it gives is held in the bin at that end (never mirrored about the lower
  // boundary, never past the array), so every value read is counted once.
  for (std::uint8_t rule : {statgraph::BIN_UPPER, statgraph::BIN_LOWER}) {
    SCOPED_TRACE(static_cast<int>(rule));
    // The edges are 5, 5.5 and 6. The first bin takes 5, 5.25 and -50, the second 5.75, 6 and 50.
    // No value lies on 5.5, so both rules give the same counts.
    data outside{{5, 50, -50, 6, 5.25, 5.75}};
    b = block(outside, statgraph::BIN_LEFTPOINTS);
    b.boundary = rule;
    b.range_given = 1;
    // With range_given set, n comes from the caller as well, and it counts the two values outside
    // the range.
    b.n = 6, b.minimum = 5, b.maximum = 6;
    b.scale = statgraph::BIN_COUNT;
    b.start = 5, b.width = 0.5, b.nbins = 2;
    ASSERT_EQ(statgraph::zbin(&b), 0);
    EXPECT_EQ(outside.rewinds, 0);
    EXPECT_EQ(bins(b), (std::vector<double>{3, 3}));
    statgraph::zbintrm(&b);
  }
}

TEST_F(histogram_test, non_finite_values_and_weights_are_left_out_as_missing_ones) {
  const double inf = HUGE_VAL, nan = std::nan("");
  struct {
    const char* name;
    std::vector<double> values, weights;
  } cases[] = {
      {"infinite values", {1, inf, 2, -inf, 3, 4}, {}},
      {"NaN values", {nan, 1, 2, 3, nan, 4}, {}},
      {"non-finite weights", {1, 9, 2, 3, -9, 4, 7}, {1, inf, 1, 1, nan, 1, -inf}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    data d{c.values, c.weights};
    statgraph::bin_block b = block(d, statgraph::BIN_LEFTPOINTS);
    b.weighted = c.weights.empty() ? 0 : 1;
    b.scale = statgraph::BIN_PERCENT;
    ASSERT_EQ(statgraph::zbin(&b), 0);
    // In the weighted case 9, -9 and 7 carry the non-finite weights. Had they entered the range,
    // it would run from -9 to 9 instead of 1 to 4.
    EXPECT_EQ(b.minimum, 1);
    EXPECT_EQ(b.maximum, 4);
    EXPECT_EQ(b.n, 4);
    EXPECT_NEAR(std::accumulate(b.bins, b.bins + b.nbins, 0.0), 100, 1e-12);
    statgraph::zbintrm(&b);
  }
}

TEST_F(histogram_test, a_total_weight_of_zero_or_less_is_refused) {
  // Percent and proportion would divide by the total; a count has no
  // distribution to show. Nothing is allocated.
  struct {
    // The totals are 0, 0, -2.75 and -1, so both the zero and the negative side of the condition
    // are met.
    const char* name;
    std::vector<double> weights;
  } cases[] = {
      {"all weights zero", {0, 0, 0, 0}},
      {"weights cancelling", {1, -1, 2, -2}},
      {"a negative total", {-1, -2, 0.5, -0.25}},
      {"a negative total besides a missing weight", {missing::standard, -1, 0, 0}},
  };
  for (const auto& c : cases) {
    for (std::uint8_t scale : {statgraph::BIN_COUNT, statgraph::BIN_PERCENT, statgraph::BIN_PROPORTION}) {
      SCOPED_TRACE(testing::Message() << c.name << " scale " << static_cast<int>(scale));
      data d{{1, 2, 3, 4}, c.weights};
      statgraph::bin_block b = block(d, statgraph::BIN_LEFTPOINTS);
      b.weighted = 1;
      b.scale = scale;
      b.start = 1, b.width = 1, b.nbins = 4;
      EXPECT_EQ(statgraph::zbin(&b), 1);
      // nbins went in as 4, so a 0 here shows that the refusal clears it.
      EXPECT_EQ(b.nbins, 0);
      EXPECT_EQ(b.bins, nullptr);
      EXPECT_EQ(b.pool, nullptr);
      statgraph::zbintrm(&b);
    }
  }
  // A positive total with a negative weight in it stands: the bins carry
  // the weights as they are.
  data d{{1, 2, 3, 4}, {2, -1, 1, 2}};
  statgraph::bin_block b = block(d, statgraph::BIN_LEFTPOINTS);
  b.weighted = 1;
  b.scale = statgraph::BIN_PROPORTION;
  b.start = 1, b.width = 1, b.nbins = 3;
  ASSERT_EQ(statgraph::zbin(&b), 0);
  EXPECT_EQ(b.n, 4);
  // Value 1 gives 2/4, value 2 gives -1/4, and 3 and 4 share the last bin with (1 + 2)/4.
  EXPECT_EQ(bins(b), (std::vector<double>{0.5, -0.25, 0.75}));
  statgraph::zbintrm(&b);
}

TEST_F(histogram_test, no_data_failures_and_memory) {
  // The only value is missing, so the stream delivers something but nothing is left to bin.
  data empty{{missing::standard}};
  statgraph::bin_block b = block(empty);
  EXPECT_EQ(statgraph::zbin(&b), 1);
  EXPECT_EQ(b.nbins, 0);
  EXPECT_EQ(b.pool, nullptr);

  data failing{spread(0, 1, 300)};
  // The second call fails, whether it falls in the first pass or after the rewind; the callback's
  // status must come back from zbin unchanged.
  failing.fail_at_call = 1;
  b = block(failing);
  EXPECT_EQ(statgraph::zbin(&b), static_cast<std::int32_t>(0x80000805));
  statgraph::zbintrm(&b);

  data silent;
  silent.never_ends = true;
  b = block(silent);
  EXPECT_EQ(statgraph::zbin(&b), 1);  // nothing delivered: no data, no endless loop

  data d{spread(0, 1, 10)};
  b = block(d);
  // At 0 the next pool allocation fails. The setting belongs to the host, not to the block, so it
  // is put back to -1 before the cases that follow.
  host().area<platform::pool_state>().fail_after = 0;
  EXPECT_EQ(statgraph::zbin(&b), 1);
  host().area<platform::pool_state>().fail_after = -1;
  statgraph::zbintrm(&b);

  // A given bin count above the largest layout is refused before anything
  // is allocated: 2^29 bins sized in 32 bits come to 0 bytes.
  for (const std::int32_t k : {statgraph::BIN_MAX_BINS + 1, 1 << 29, INT32_MAX}) {
    SCOPED_TRACE(k);
    data wide{spread(0, 1, 10)};
    b = block(wide);
    b.start = 0, b.width = 1, b.nbins = k;
    EXPECT_EQ(statgraph::zbin(&b), 1);
    EXPECT_EQ(b.nbins, 0);
    EXPECT_EQ(b.pool, nullptr);
  }

  // A tiny weighted total keeps a finite width.
  double out[2];
  EXPECT_GE(statgraph::zhist(0.3, 0, 1, out), 1);
  EXPECT_TRUE(std::isfinite(out[1]) && out[1] > 0);
  // A range without extent still needs a positive width: values at 3 give a width of 3, and values
  // at 0, which offer no size to take, give 1.
  EXPECT_EQ(statgraph::zhist(10, 3, 3, out), 1);
  EXPECT_EQ(out[1], 3);
  EXPECT_EQ(statgraph::zhist2(10, 0, 0, out), 1);
  EXPECT_EQ(out[1], 1);
}

}  // namespace
