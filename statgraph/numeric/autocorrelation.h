// Autocorrelation engine: for one numeric series, the sample autocovariances
// and autocorrelations (ACF) at lags 0 to L, the partial (PACF) and inverse
// (IACF) autocorrelations, the white-noise (Ljung-Box) statistics, and for
// each correlation family its standard errors, two-standard-error
// indicators, normal scores, two-sided p-values and minus log10 p-values.
//
// Engine style: ztssci creates the engine from the caller's pool, ztsscc
// computes into the engine's arrays (readable until the next ztsscc or
// ztssct), ztssct frees it. Wherever the engine has no value it writes the
// host's ordinary missing value; any double whose top 16 bits are all ones
// counts as missing on input.
//
// ztssci: 0; -99 no pool or no out pointer (nothing written); -2 maximum
// lags above 715827882 or negative; -1 out of memory (the host's memory note
// is written, the out pointer is null).
// ztsscc: 0 every requested lag has results; 1 fewer lags than requested
// (status 1); -99 bad arguments; -10 no non-missing value; -1 the arrays
// could not be enlarged or the centred copy not taken. The status field also
// records 2 when an autocorrelation was clipped to +-1.
#pragma once

#include <cstdint>

#include "host/types.h"

namespace statgraph {

// The six outputs of one correlation family, one flag byte each.
struct correlation_output_flags {
  std::uint8_t values;     // the correlations themselves
  std::uint8_t se;         // standard errors
  std::uint8_t indicator;  // +1 / 0 / -1 against two standard errors
  std::uint8_t normal;     // normal scores value / se
  std::uint8_t prob;       // two-sided p-values
  std::uint8_t logprob;    // minus log10 p-values
};
static_assert(sizeof(correlation_output_flags) == 6);

// 25 flag bytes, nonzero = on. With use 0 (or no block) the defaults apply:
// lag numbers, both covariance outputs, ACF with standard errors, PACF and
// IACF with standard errors, white-noise statistics with p-values.
struct autocorrelation_options {
  std::uint8_t use;               // byte 0
  std::uint8_t lag_numbers;       // byte 1
  std::uint8_t covariances[2];    // bytes 2, 3: either runs the covariance stage
  correlation_output_flags acf;   // bytes 4 to 9
  correlation_output_flags pacf;  // bytes 10 to 15
  correlation_output_flags iacf;  // bytes 16 to 21
  std::uint8_t wn;                // byte 22: white-noise statistics
  std::uint8_t wn_prob;           // byte 23
  std::uint8_t wn_logprob;        // byte 24
};
static_assert(sizeof(autocorrelation_options) == 25);

// The arrays of one correlation family; absent (null) when not asked for.
struct correlation_family {
  double* values;
  double* se;
  double* indicator;
  double* normal;
  double* prob;
  double* logprob;
};

// The engine. Every array holds capacity + 1 entries (lags 0 to capacity)
// except the two work arrays, which hold 3 x (capacity + 1).
struct autocorrelation_engine {
  host_pool* pool;            // every allocation of the engine
  status_t memory_shortfall;  // the host's memory error, accumulated
  std::int32_t capacity;      // largest lag the arrays hold
  autocorrelation_options options;
  std::uint8_t centre;  // subtract the mean before computing
  std::uint8_t covariance_stage;
  std::uint8_t correlation_stage;
  std::uint8_t partial_stage;
  std::uint8_t inverse_stage;
  std::uint8_t white_noise_stage;
  double mean;                // the mean removed (0.0 when not centred)
  std::int32_t* lag_numbers;  // 0, 1, ..., capacity
  std::int32_t* pair_counts;  // non-missing pairs used per lag
  double* autocovariances;
  correlation_family acf;
  correlation_family pacf;
  correlation_family iacf;
  double* wn;  // cumulated white-noise statistics
  double* wn_prob;
  double* wn_logprob;
  double* partial_work;
  double* inverse_work;
  std::int32_t nparms;   // fitted parameters, off the WN degrees of freedom
  const double* series;  // the series in use during a compute
  std::int32_t requested_lags;
  std::int32_t last_lag;  // L: the largest lag that has results
  std::int32_t status;    // 0; 1 fewer lags; 2 an ACF was clipped
};

std::int32_t ztssci(host_pool* pool, std::int32_t max_lags, std::int32_t centre,
                    const autocorrelation_options* options, autocorrelation_engine** out);
std::int32_t ztsscc(autocorrelation_engine* engine, const double* series, std::int32_t n, std::int32_t nparms,
                    std::int32_t lags);
// Frees the arrays and the handle and nulls *engine; null does nothing.
void ztssct(autocorrelation_engine** engine);

// Autocovariances of x[0..n-1] at lags 0 to maxlag into cov and counts
// (maxlag + 1 entries each). With mean given the non-missing values of x are
// centred in place first (and nothing is computed when fewer than 2 exist:
// cov is then missing, counts 0). A lag's divisor is n, or its pair count
// when a missing value broke one of its pairs. Answers the non-missing count
// when cov[0] has a value, else 0.
std::int32_t ztsscov(double* x, std::int32_t n, std::int32_t maxlag, double* mean, double* cov,
                     std::int32_t* counts);
// ztsscov, then the autocorrelations and (se given) their Bartlett standard
// errors. 0, or -10 when there is no lag-0 covariance.
std::int32_t ztsscor(double* x, std::int32_t n, std::int32_t maxlag, double* mean, double* cov,
                     std::int32_t* counts, double* acf, double* se);
// Cumulated white-noise statistics q[0..maxlag] and (prob given) their
// upper-tail chi-square probabilities with k - nparms degrees of freedom.
// Answers the first lag whose cumulated statistic is missing (maxlag when
// none is).
std::int32_t ztsslbw(const double* acf, const std::int32_t* counts, std::int32_t maxlag, std::int32_t n,
                     std::int32_t use_counts, std::int32_t nparms, double* q, double* prob);
// Partial autocorrelations pacf[1..p] and inverse autocorrelations
// (iacf[j - 1] is lag j, j = 1 to p) from acf[0..p]; pacf and work hold
// 3(p + 1) doubles each. A missing acf[k] counts as 0 in the recursion (acf
// itself is not changed). 0, or 1 when the autocorrelations cannot be made
// positive definite.
std::int32_t ztsspcr(const double* acf, std::int32_t n, std::int32_t p, double* pacf, double* iacf,
                     double* work);
// Inverse autocorrelations of the AR(k) coefficients phi[1..k] (phi[0] is
// set to -1): iacf[j - 1] is lag j for j = 1 to k, lags k + 1 to p missing.
void pinv(double* phi, std::int32_t k, std::int32_t p, double* iacf);
// Damping factor f in (0, 1] such that r[j] f^j (r[0] = 1, j = 1 to p) is
// positive definite: 1.0 when r already is, else the largest f found to
// within 0.05; 0.0 when no factor could be found. work holds 3p doubles and
// receives the last prediction coefficients in work[0..p-1].
double zposdef(const double* r, std::int32_t p, double* work);

// Helpers shared by the two correlation engines.
namespace correlation_internal {
// a / b kept finite: missing when either is missing; 0/0 = 0.0; a nonzero
// quotient by 0 is missing; otherwise the quotient clamped to +-1.3407807929943e154.
double divide(double a, double b);
// Indicator, normal score, p-value and minus log10 p-value of value at lag k
// into the arrays given (null arrays are skipped). p is the two-sided normal
// tail 2 Phi(-|z|), exact to rounding however small; -log10 p keeps its
// digits where p underflows.
void getrelated(double value, double se, std::int32_t k, double* indicator, double* normal, double* prob,
                double* logprob);
// -log10 of the white-noise p-value p = Q(df/2, q/2) of a cumulated
// statistic q, from the tail's logarithm where p is below the normal
// doubles; missing when p or q is.
double white_noise_log_tail(double q, double p, std::int32_t df);
// out = x less the mean of its non-missing values (missing values copied);
// answers the non-missing count; the mean is missing when there is none.
std::int32_t meancorrect(const double* x, std::int32_t n, double* out, double* mean);
// The power of two e that brings the largest magnitude among the non-missing
// values of x to [1, 2) when it lies outside [2^-256, 2^256], else 0. Sums of
// values, and of products of two values, scaled by 2^-e neither overflow nor
// underflow; the scaling is exact, so ordinary data is summed as it is.
int scale_exponent(const double* x, std::int32_t n);
}  // namespace correlation_internal

}  // namespace statgraph
