// Nice axis scale: rounds a numeric range outward to an axis of whole
// multiples of a step that is a "nice" value (from a short list between 1
// and 10) times a power of ten. No state is kept between calls.
#pragma once

#include <cstdint>

namespace statgraph {

// The axis a call produces. While the scaler works, step holds the
// requested interval count and index the number of nice values in use.
struct axis_scale {
  double low;
  double high;
  double step;
  std::int32_t index;  // nice value used, in the scaler's own copy of the list
};

// Axis over [lo, hi] (either order) with about n intervals (n > 0) or
// exactly -n intervals (n < 0). nice holds nq values in [1, 10] (only the
// first 10 are used; the caller's array is never changed); order 'N' asks
// for them to be sorted, any other character says they are ascending. mode
// anchors the axis: 'L' low end, 'U' high end, 'E' centred, any other
// character both ends on multiples of the step. Answers the interval count,
// or -1 (n is 0), -2 (a nice value outside [1, 10], or none given), -4 (no
// step coarse enough for exactly -n intervals), -5 (the count came out
// negative or unrepresentable). On -1 and -2, out holds (lo, hi, (hi - lo) / 2,
// 2).
std::int32_t zqscale(double lo, double hi, std::int32_t n, std::int32_t nq, const double* nice,
                     axis_scale* out, char order, char mode);

// About-n case: out holds (a, b, n, number of nice values). Answers the
// count or -5.
std::int32_t round1(const double* nice, double eps, double* thresholds, char mode, axis_scale* out);

// Exactly-N case: out holds (a, b, N, number of nice values); nice and
// thresholds are the scaler's own copies and may be multiplied by ten.
// Answers N, -4 or -5.
std::int32_t round2(double* nice, double eps, double* thresholds, axis_scale* out, char mode);

// Fills m thresholds (geometric means of neighbouring nice values), picks
// the decade p of the raw step (high - low) / step and the index of the
// nice value nearest to it on a log scale (a tie to the larger). Answers p.
double initscale(const double* nice, double* thresholds, std::int32_t m, axis_scale* out);

// Step = p * nice[out->index]; rounds out's range outward to multiples of
// it (an end within eps of a multiple counts as on it), stores the low
// multiple count in *k_lo and answers the interval count (-1 when it cannot
// be represented).
std::int32_t setscale(const double* nice, double p, double eps, axis_scale* out, double* k_lo);

// Multiplies count values in place by factor.
void multiples(double* values, std::int32_t count, std::int32_t factor);

// Sorts count values ascending in place by neighbour exchanges.
void bubbles(double* values, std::int32_t count);

}  // namespace statgraph
