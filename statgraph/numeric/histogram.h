// Histogram binning engine: a stream of values, optionally weighted, into a
// row of equal-width bins laid out from the caller's options or by an
// automatic rule with nice widths.
#pragma once

#include <cstdint>

#include "host/types.h"

namespace statgraph {

struct bin_block;

// Delivers up to *count values (at most 100) and weights; 0x801 marks the
// end of the data (the values delivered with it still count).
using bin_get = std::int32_t (*)(bin_block* block, double* values, double* weights, std::int32_t* count);
using bin_rewind = void (*)(bin_block* block);

enum bin_boundary : std::uint8_t { BIN_LOWER = 1, BIN_UPPER = 2 };
enum bin_xvalues : std::uint8_t { BIN_LEFTPOINTS = 1, BIN_MIDPOINTS = 2, BIN_RIGHTPOINTS = 3 };
enum bin_scale : std::uint8_t { BIN_COUNT = 1, BIN_PERCENT = 2, BIN_PROPORTION = 3 };

// Filled by the caller (zero-filled first); a missing double means "not
// given". bins and pool belong to the engine from zbin until zbintrm.
struct bin_block {
  bin_get get;
  bin_rewind rewind;
  void* context;
  std::uint8_t weighted;
  std::uint8_t boundary;     // BIN_LOWER, BIN_UPPER (anything else: UPPER)
  std::uint8_t xvalues;      // BIN_LEFTPOINTS ... (anything else: MIDPOINTS)
  std::uint8_t range_given;  // n, minimum and maximum are vouched for
  std::uint8_t scale;        // BIN_COUNT ... (anything else: PERCENT)
  double n;                  // in: values to read; out: the total weight
  double minimum, maximum;
  double start;              // x value of the first bin
  double width;
  std::int32_t nbins;
  double lower_bound, upper_bound;
  double* bins;
  host_pool* pool;
};

constexpr double BIN_FUZZ = 1.053671212772351e-08;
constexpr std::int32_t BIN_CHUNK = 100;
// The most bins a layout may have.
constexpr std::int32_t BIN_MAX_BINS = 1 << 24;

// 0; 1 when there is no data, a total weight of 0 or less, no usable
// layout, a given nbins above BIN_MAX_BINS or no memory; or the failing
// status of get. Missing and non-finite values (and values of such a
// weight) are left out; a value beyond the layout (a vouched-for range that
// does not hold it) counts in the bin at that end.
std::int32_t zbin(bin_block* block);
// Frees the bins and deletes the engine's pool.
void zbintrm(bin_block* block);
// Automatic layouts of total n over [a, b]: out[0] the first midpoint
// (zhist) or boundary (zhist2), out[1] the width; answer the bin count.
std::int32_t zhist(double n, double a, double b, double* out);
std::int32_t zhist2(double n, double a, double b, double* out);

}  // namespace statgraph
