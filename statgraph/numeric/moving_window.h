// Moving-window statistics over a series: sums and means, corrected sums of
// squares and variances, order statistics and the exponentially weighted
// moving average. Missing values are skipped; a window that yields nothing
// gets the host's ordinary missing value. The routines take no memory.
//
// The window of position t holds k positions: lag = k - lead - 1 before t
// and lead after it, [t - lag, t + lead], cut at both ends of the series.
// When k exceeds n, k becomes n and lead and lag are cut to n - 1; weight j
// still belongs to window position j counted from t - (uncut lag).
// Strict flag: 0, a window yields a value when it holds a present value;
// 1, only when every position of the cut window holds one; any other
// value, never.
#pragma once

#include <cstdint>

namespace statgraph {

// Windowed sums. weights (k doubles, or null) weigh window positions;
// magnitudes above the clamp count as the clamp with their sign (the
// caller's array is not changed). d, the divisor option: <= -2 the plain
// sum; -1 the sum scaled to the full window, sum * k / count; >= 0
// sum / (count - d) when count > d, else 0. With weights and d >= -1 the
// sum is first divided by the sum of the weights used. transform: 0 the
// values, 1 their squares, 2 their absolute values. Answers the number of
// positions whose input is present but whose output is missing; n when the
// window is invalid (a debug trace is written, out is untouched) or when
// the weights sum to about 0 with d >= -1 (out is then all missing).
std::int32_t ztsmsum(const double* x, std::int32_t n, const double* weights, std::int32_t k,
                     std::int32_t lead, std::int32_t strict, std::int32_t d, std::int32_t transform,
                     double* out);

// Windowed corrected sums of squares, css = q - (s / m) * s over the m
// present values (with weights: weighted sums, m the sum of the weights
// used). The value is css for d < 0 (0 when m < 2; d = -1 scales it by
// k / m), css / (m - d) for d >= 0 and m > d, else 0. Mode 2 then replaces
// a value v by m * mean^2 / v (missing when v is below the underflow
// limit). Windows, strictness and the answer as for ztsmsum; k = 1 gives
// all zeros.
std::int32_t ztsmcsm(const double* x, std::int32_t n, const double* weights, std::int32_t k,
                     std::int32_t lead, std::int32_t strict, std::int32_t d, std::int32_t mode, double* out);

// Windowed order statistic: 0 minimum, 1 maximum, 2 median (the mean of the
// two middle values for an even count), 3 range. work holds k integers (for
// the median, the indices of the window's present values in value order;
// for the extremes, the index of the current maximum and minimum). Answers
// as ztsmsum; n and out untouched for an unknown statistic.
std::int32_t ztsmord(const double* x, std::int32_t n, std::int32_t k, std::int32_t lead, std::int32_t* work,
                     std::int32_t strict, std::int32_t statistic, double* out);

// Extreme of the present values of x[first..last] (statistic 0 minimum, 1
// maximum); *index is the position of the current extreme or -1. The window
// is rescanned only when that position has left it; otherwise only the
// value entering at first is compared. Missing when no value is present.
double minmax(const double* x, std::int32_t first, std::int32_t last, std::int32_t statistic,
              std::int32_t* index);

// Median of the count values x[sorted[0..count)], the indices being in value
// order. tie, for an even count: 0 the mean of the two middle values; -1 the
// lower, 1 the upper; 2 and -2 the one nearer to the mean of the values, on
// a tie the upper for 2 and the lower for -2 (with two values 2 and -2 act
// as 1 and -1). Missing when count is 0.
double median(const double* x, const std::int32_t* sorted, std::int32_t count, std::int32_t tie);

// Exponentially weighted moving average with weight w of the newest value.
// Answers the number of outputs set missing after the first present value.
std::int32_t ztsmewa(const double* x, std::int32_t n, double w, std::int32_t strict, double* out);

}  // namespace statgraph
