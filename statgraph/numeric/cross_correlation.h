// Cross-correlation engine: for two numeric series x and y of equal length,
// the sample cross-covariances and cross-correlations at lags -L to L, a
// standard error per lag, and from them two-standard-error indicators,
// normal scores, two-sided p-values and minus log10 p-values. The series are
// only centred, each by its own mean; there is no prewhitening.
//
// Lags: the value at lag h >= 0 comes from the pairs (x[i+h], y[i]), the
// value at lag -h from the pairs (x[i], y[i+h]). The positive family holds
// lags 0, 1, ..., L and the negative family lags 0, -1, ..., -L; both hold
// lag 0, with equal values.
//
// Engine style: ztsscci creates the engine from the caller's pool, ztssccc
// computes into its arrays (readable until the next ztssccc or ztsscct),
// ztsscct frees it. Where the engine has no value it writes the host's
// ordinary missing value.
//
// ztsscci: 0; -99 no pool or no out pointer; -2 lag capacity above
// 715827882 or negative; -1 out of memory (the host's memory note is
// written, the out pointer is null).
// ztssccc: 0 every requested lag has results; 1 fewer lags (status 1); -99
// bad arguments; -10 no position where x or y has a value; -1 out of memory;
// -10, -11, -12 from the covariance and correlation steps. The last negative
// result is kept in the error field.
#pragma once

#include <cstdint>

#include "host/types.h"

namespace statgraph {

// 11 flag bytes, nonzero = on. With use 0 (or no block) the defaults apply:
// centring, lag numbers, both covariance outputs, cross-correlations and
// standard errors.
struct cross_correlation_options {
  std::uint8_t use;             // byte 0
  std::uint8_t centre;          // byte 1: centre both series (owned copies)
  std::uint8_t lag_numbers;     // byte 2
  std::uint8_t covariances[2];  // bytes 3, 4: either runs the covariance stage
  std::uint8_t ccf;             // byte 5: cross-correlations
  std::uint8_t se;              // byte 6
  std::uint8_t indicator;       // byte 7
  std::uint8_t normal;          // byte 8
  std::uint8_t prob;            // byte 9
  std::uint8_t logprob;         // byte 10
};
static_assert(sizeof(cross_correlation_options) == 11);

// The arrays of one lag direction; absent (null) when not asked for.
struct cross_correlation_family {
  std::int32_t* lag_numbers;  // 0, 1, ..., L or 0, -1, ..., -L
  std::int32_t* pair_counts;
  double* covariances;
  double* correlations;
  double* se;
  double* indicator;
  double* normal;
  double* prob;
  double* logprob;
};

// The engine. Arrays hold lag capacity + 1 entries; each series copy holds
// max(series capacity, lag capacity + 1) doubles.
struct cross_correlation_engine {
  host_pool* pool;
  status_t memory_shortfall;     // the host's memory error, accumulated
  std::int32_t series_capacity;  // longest series the copies hold
  std::int32_t lag_capacity;     // largest lag the arrays hold
  cross_correlation_options options;
  std::uint8_t covariance_stage;
  std::uint8_t correlation_stage;
  cross_correlation_family positive;
  cross_correlation_family negative;
  double* x_copy;
  double* y_copy;
  std::int32_t nparms;  // kept; no result depends on it
  std::int32_t n;       // series length after trimming
  const double* x;      // the series in use (a copy or the caller's)
  double x_mean;
  double x_spare;  // only reset writes it
  const double* y;
  double y_mean;
  double y_spare;
  std::int32_t requested_lags;
  std::int32_t last_lag;  // L
  std::int32_t error;     // the last negative result
  std::int32_t status;    // 0; 1 fewer lags; 2 clipped to +-1; 2, 3 covariance warnings
};

std::int32_t ztsscci(host_pool* pool, std::int32_t series_capacity, std::int32_t lag_capacity,
                     const cross_correlation_options* options, cross_correlation_engine** out);
std::int32_t ztssccc(cross_correlation_engine* engine, const double* x, const double* y, std::int32_t n,
                     std::int32_t nparms, std::int32_t lags);
// Frees the arrays and the handle and nulls *engine; null does nothing.
void ztsscct(cross_correlation_engine** engine);

// Cross-covariances at lags 0 to L of both families (L + 1 entries in each
// output). A mean out given centres that series in place first; with an
// interior missing value in a centred series the divisors become the pair
// counts, otherwise the lag-0 pair count (the pair count where that is 0).
// 0; warnings 2 (no complete lag-0 pair) and 3 (lag-0 covariance not above
// the rounding level of the largest product, or negative); -99 bad
// arguments; -10 a series to centre has no value; -11 no complete pair at
// any lag.
std::int32_t ztssccv(double* x, double* y, std::int32_t n, std::int32_t lags, double* x_mean, double* y_mean,
                     double* pos_cov, std::int32_t* pos_counts, double* neg_cov, std::int32_t* neg_counts);
// ztssccv, then the cross-correlations and their standard errors 1/sqrt(p0)
// (missing when there is no complete lag-0 pair). 0; -99 bad arguments; -10
// a series entirely missing; -12 zero variance or a failed covariance step.
std::int32_t ztssccf(double* x, double* y, std::int32_t n, std::int32_t lags, double* x_mean, double* y_mean,
                     double* pos_cov, std::int32_t* pos_counts, double* pos_ccf, double* pos_se,
                     double* neg_cov, std::int32_t* neg_counts, double* neg_ccf, double* neg_se);

// out[i] = (x[i] - mean)/sd for the non-missing x[i] (out at missing
// positions is not written). With one value out is all missing; with none
// out is not written. Answers the non-missing count.
std::int32_t standardize(const double* x, std::int32_t n, double* out, double* mean, double* sd);
// The same without centring, by the root mean square sqrt(sum x^2/(m - 1));
// with fewer than two values out is all missing.
std::int32_t standardizeno(const double* x, std::int32_t n, double* out, double* rms);

}  // namespace statgraph
