/*
 * Computes autocovariances and autocorrelations of a series, then partial and inverse
 * autocorrelations and a cumulative white-noise statistic, with standard errors and probabilities
 * where asked. ztssci turns the options into stage flags and allocates arrays for them, ztsscc
 * runs the stages on one series, and ztssct frees the engine. Each stage reads the one before:
 * covariances give correlations, and these feed both the partial and inverse recursion and the
 * white-noise sums. The engine's arrays are shared by all stages and are reset at each run, so
 * results must be read before the next ztsscc. Missing values pass through as missing instead of
 * stopping a run.
 */
#include "statgraph/numeric/autocorrelation.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "host/supervisor_memory.h"
#include "host/types.h"
#include "host/vector_kernels.h"
#include "runtime/support/text.h"
#include "statgraph/numeric/gamma.h"
#include "statgraph/numeric/normal.h"
#include "statgraph/numeric/small.h"

namespace statgraph {

namespace {

// About the square root of the largest double; divide answers this magnitude where a quotient by a
// small divisor would reach it or pass it.
constexpr double clamp = 1.3407807929943e154;
constexpr double ln10 = 2.302585092994046;
constexpr double ln2 = 0.6931471805599453;
// Below this a double loses digits and finally becomes 0, so probabilities smaller than this are
// put on the log scale by way of a tail logarithm instead.
constexpr double smallest_normal = std::numeric_limits<double>::min();
// Largest lag count whose 3 x (lags + 1) work arrays can still be counted in
// a 32-bit integer.
constexpr std::uint32_t lag_bound = 715827882;
// zposdef halves its damping interval each round; after this many rounds
// every factor a double can hold has been tried.
constexpr int shrink_rounds = 1100;

bool missing(double x) { return wzmis(x) != 0; }

bool any(const correlation_output_flags& f) {
  return f.values || f.se || f.indicator || f.normal || f.prob || f.logprob;
}
// Leaves out the values flag: each of these outputs is worked out from the standard error, so one
// of them is enough to make allocate provide the se array.
bool any_derived(const correlation_output_flags& f) {
  return f.se || f.indicator || f.normal || f.prob || f.logprob;
}

// The pool call takes a 32-bit size. A larger request is refused here because the cast would cut
// it down: 4294967304 bytes would become a request for 8.
void* take(autocorrelation_engine* e, std::uint64_t bytes) {
  if (bytes > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  return kiv::vmalcp_handler(e->pool, static_cast<std::uint32_t>(bytes), 0);
}

void give_back(host_pool* pool, void* block) {
  if (block != nullptr) kiv::vmfree_handler(pool, block, 0, 4);
}

// Takes the pointer by reference and nulls it, so releasing the same array twice does nothing the
// second time.
template <typename T>
void release(host_pool* pool, T*& array) {
  give_back(pool, array);
  array = nullptr;
}

void release_family(host_pool* pool, correlation_family& f) {
  release(pool, f.values);
  release(pool, f.se);
  release(pool, f.indicator);
  release(pool, f.normal);
  release(pool, f.prob);
  release(pool, f.logprob);
}

// Frees every array; the engine then holds nothing and has capacity 0.
void deallocate(autocorrelation_engine* e) {
  release(e->pool, e->lag_numbers);
  release(e->pool, e->pair_counts);
  release(e->pool, e->autocovariances);
  release_family(e->pool, e->acf);
  release_family(e->pool, e->pacf);
  release_family(e->pool, e->iacf);
  release(e->pool, e->wn);
  release(e->pool, e->wn_prob);
  release(e->pool, e->wn_logprob);
  release(e->pool, e->partial_work);
  release(e->pool, e->inverse_work);
  e->capacity = 0;
}

// Allocates the arrays that the options ask for, for lags 0 to capacity. On
// failure everything is freed again, the host's memory error is added to the
// shortfall and *refused receives the size of the refused request.
bool allocate(autocorrelation_engine* e, std::int32_t capacity, std::uint64_t* refused) {
  // The old arrays go first, so enlarging an engine loses its earlier results, and a failure
  // leaves no arrays at all. ztsscc checks for that state.
  deallocate(e);
  const std::uint64_t entries = static_cast<std::uint64_t>(capacity) + 1;
  // Once one request fails, the later ones do nothing, so *refused keeps the size of the first
  // refused request.
  bool ok = true;
  auto get = [&](auto*& array, bool wanted, std::uint64_t count) {
    if (!ok || !wanted) return;
    const std::uint64_t bytes = count * sizeof(*array);
    array = static_cast<std::remove_reference_t<decltype(array)>>(take(e, bytes));
    if (array == nullptr) {
      ok = false;
      *refused = bytes;
    }
  };
  // The values array comes with the stage even if the caller did not ask for it, because later
  // stages read it. The se array comes with any derived output, and its presence is what ztsscc
  // tests before calling related.
  auto get_family = [&](correlation_family& f, const correlation_output_flags& o, bool stage) {
    get(f.values, stage, entries);
    get(f.se, stage && any_derived(o), entries);
    get(f.indicator, stage && o.indicator, entries);
    get(f.normal, stage && o.normal, entries);
    get(f.prob, stage && o.prob, entries);
    get(f.logprob, stage && o.logprob, entries);
  };
  const autocorrelation_options& o = e->options;
  get(e->lag_numbers, o.lag_numbers != 0, entries);
  get(e->pair_counts, e->covariance_stage != 0, entries);
  get(e->autocovariances, e->covariance_stage != 0, entries);
  get_family(e->acf, o.acf, e->correlation_stage != 0);
  get_family(e->pacf, o.pacf, e->partial_stage != 0);
  get_family(e->iacf, o.iacf, e->inverse_stage != 0);
  get(e->wn, e->white_noise_stage != 0, entries);
  get(e->wn_prob, e->white_noise_stage && (o.wn_prob || o.wn_logprob), entries);
  get(e->wn_logprob, e->white_noise_stage && o.wn_logprob, entries);
  const bool work = e->partial_stage || e->inverse_stage;
  get(e->partial_work, work, 3 * entries);
  get(e->inverse_work, work, 3 * entries);
  // Arrays obtained before the failing one are still held at this point and are given back
  // together.
  if (!ok) {
    e->memory_shortfall |= host::xmemdef();
    deallocate(e);
    return false;
  }
  // Set only after every request succeeded; reset relies on it for the length of the arrays.
  e->capacity = capacity;
  if (e->lag_numbers != nullptr) {
    for (std::int32_t k = 0; k <= capacity; ++k) e->lag_numbers[k] = k;
  }
  return true;
}

// A null array is one the options did not ask for and is passed over, so reset can name every
// array without checking flags.
void fill(double* array, std::uint64_t count, double value) {
  if (array == nullptr) return;
  for (std::uint64_t i = 0; i < count; ++i) array[i] = value;
}

void reset_family(correlation_family& f, std::uint64_t count, double m) {
  fill(f.values, count, m);
  fill(f.se, count, m);
  fill(f.indicator, count, m);
  fill(f.normal, count, m);
  fill(f.prob, count, m);
  fill(f.logprob, count, m);
}

// Every result to missing, pair counts to 0.
void reset(autocorrelation_engine* e) {
  const double m = missing_value();
  // Covers the whole capacity, not just the lags of the coming run, so nothing from an earlier,
  // longer run remains beyond the last lag.
  const std::uint64_t entries = static_cast<std::uint64_t>(e->capacity) + 1;
  if (e->pair_counts != nullptr) std::memset(e->pair_counts, 0, entries * sizeof(std::int32_t));
  fill(e->autocovariances, entries, m);
  reset_family(e->acf, entries, m);
  reset_family(e->pacf, entries, m);
  reset_family(e->iacf, entries, m);
  fill(e->wn, entries, m);
  fill(e->wn_prob, entries, m);
  fill(e->wn_logprob, entries, m);
  fill(e->partial_work, 3 * entries, m);
  fill(e->inverse_work, 3 * entries, m);
  e->last_lag = 0;
  e->status = 0;
}

// Standard errors of a partial or inverse family: 1/sqrt(m) from lag 1 to
// last, 0 at lag 0, and missing on the trailing lags whose value is missing.
void family_errors(const correlation_family& f, std::int32_t last, std::int32_t m) {
  if (f.se == nullptr) return;
  const double se = 1.0 / std::sqrt(static_cast<double>(m));
  for (std::int32_t k = 0; k <= last; ++k) f.se[k] = se;
  f.se[0] = 0.0;
  // Walks back from the last lag and stops at the first value present. When the recursion gave
  // nothing, all values are missing and even the 0 at lag 0 becomes missing.
  for (std::int32_t k = last; k >= 0 && missing(f.values[k]); --k) f.se[k] = missing_value();
}

void related(const correlation_family& f, std::int32_t k) {
  correlation_internal::getrelated(f.values[k], f.se[k], k, f.indicator, f.normal, f.prob, f.logprob);
}

// The reflection coefficients of (1, d[1..p]) by Durbin's recursion; true
// when every one is below 1 in magnitude. b receives the prediction
// coefficients reached, next is scratch; both hold p doubles.
bool reflections_inside(const double* d, std::int32_t p, double* b, double* next) {
  double v = 1.0;
  for (std::int32_t k = 1; k <= p; ++k) {
    double s = d[k];
    for (std::int32_t i = 0; i <= k - 2; ++i) s += b[i] * d[k - 1 - i];
    const double a = -s / v;
    // Written as a negated test so that a NaN is rejected too. It also keeps v above 0, since the
    // next line multiplies v by 1 - a * a in effect.
    if (!(std::fabs(a) < 1.0)) return false;
    v += s * a;
    for (std::int32_t i = 0; i <= k - 2; ++i) next[i] = b[i] + a * b[k - 2 - i];
    next[k - 1] = a;
    // The new coefficients are built in next because each one needs two old entries of b, which an
    // update in place would already have overwritten.
    std::memcpy(b, next, static_cast<std::size_t>(k) * sizeof(double));
  }
  return true;
}

}  // namespace

namespace correlation_internal {

// A quotient that cannot overflow or grow past the clamp is returned as it is. Otherwise 0 over 0
// gives 0, another number over 0 gives missing, and the rest get the clamp with the quotient's
// sign: 1e200 over 1e-10 gives the positive clamp.
double divide(double a, double b) {
  if (missing(a) || missing(b)) return missing_value();
  if (std::fabs(b) >= 1.0) return a / b;
  if (std::fabs(a) < std::fabs(b) * clamp) return a / b;
  if (a == 0.0) return 0.0;
  if (b == 0.0) return missing_value();
  return (a > 0.0) == (b > 0.0) ? clamp : -clamp;
}

void getrelated(double value, double se, std::int32_t k, double* indicator, double* normal, double* prob,
                double* logprob) {
  const double m = missing_value();
  if (missing(value) || missing(se)) {
    for (double* a : {indicator, normal, prob, logprob}) {
      if (a != nullptr) a[k] = m;
    }
    return;
  }
  if (indicator != nullptr) {
    // Tells whether the value lies more than two standard errors from 0, and on which side. With
    // se = 0.2, a value of 0.5 gives 1 and -0.3 gives 0.
    indicator[k] = value - 2.0 * se > 0.0 ? 1.0 : value + 2.0 * se < 0.0 ? -1.0 : 0.0;
  }
  if (normal == nullptr && prob == nullptr && logprob == nullptr) return;
  // A standard error of 0, as at lag 0, makes z missing for a nonzero value, so normal, prob and
  // logprob are missing there while the indicator is still set.
  const double z = divide(value, se);
  if (missing(z)) {
    for (double* a : {normal, prob, logprob}) {
      if (a != nullptr) a[k] = m;
    }
    return;
  }
  // The two-sided tail 2 Phi(-|z|) from the lower tail itself: 1 - Phi(|z|)
  // cancels every digit of a small p. Where p underflows, -log10 p comes
  // from the tail's logarithm.
  const double x = -std::fabs(z);
  const double p = 2.0 * zprbnrm(x);
  if (normal != nullptr) normal[k] = z;
  if (prob != nullptr) prob[k] = p;
  if (logprob != nullptr) {
    double log_cdf = 0.0, log_survival = 0.0, log_density = 0.0;
    if (p >= smallest_normal) {
      logprob[k] = -std::log10(p);
    } else {
      // log_cdf is the natural logarithm of the lower tail; adding ln2 doubles the tail, and
      // dividing by ln10 turns the result into base 10.
      logprob[k] = zlognrm(x, &log_cdf, &log_survival, &log_density) == 0 ? -(ln2 + log_cdf) / ln10 : m;
    }
  }
}

// Returns -log10 of the chi-square tail p of q. When p is too small to use, the same tail is taken
// as a gamma tail with shape df / 2 at q / 2, whose logarithm does not underflow.
double white_noise_log_tail(double q, double p, std::int32_t df) {
  if (missing(p) || missing(q)) return missing_value();
  if (p >= smallest_normal) return -std::log10(p);
  gamma_log_request request{};
  request.flags = 1;
  request.x = q / 2.0;
  request.a = df / 2.0;
  if (zloggam(&request) != 0) return missing_value();
  return -request.log_q / ln10;
}

int scale_exponent(const double* x, std::int32_t n) {
  double largest = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (!missing(x[i]) && std::fabs(x[i]) > largest) largest = std::fabs(x[i]);
  }
  if (!(largest > 0.0) || !std::isfinite(largest)) return 0;
  // Data of ordinary size get 0, so scaling leaves them unchanged; within 2^-256 to 2^256 the
  // products of two values stay far from the double limits. A largest value of 1000 has exponent 9
  // and gives 0, while 1e100 has exponent 332 and gives 332.
  const int e = std::ilogb(largest);
  return e < -256 || e > 256 ? e : 0;
}

// Subtracts the mean of the values present and returns how many there were. out may be the same
// array as x, since each element is read before it is written. Missing elements are copied as they
// are, and with no values at all the mean is missing.
std::int32_t meancorrect(const double* x, std::int32_t n, double* out, double* mean) {
  // Summed at a scale where n values near the largest double cannot overflow.
  const int e = scale_exponent(x, n);
  double sum = 0.0;
  std::int32_t count = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (!missing(x[i])) sum += std::ldexp(x[i], -e), ++count;
  }
  const double mu = count > 0 ? std::ldexp(sum / count, e) : missing_value();
  if (mean != nullptr) *mean = mu;
  for (std::int32_t i = 0; i < n; ++i) out[i] = missing(x[i]) ? x[i] : x[i] - mu;
  return count;
}

}  // namespace correlation_internal

// ---------------------------------------------------------------- building blocks

namespace {

// The autocovariances of ztsscov computed on x scaled by 2^-e (*exponent
// receives e), so each one is 2^-2e times its true value: at any magnitude of
// the data they stay finite and keep their ratios. The answer is ztsscov's.
std::int32_t scaled_autocovariances(double* x, std::int32_t n, std::int32_t maxlag, double* mean, double* cov,
                                    std::int32_t* counts, int* exponent) {
  *exponent = 0;
  if (maxlag < 0) return 0;
  std::int32_t m = 0;
  for (std::int32_t i = 0; i < n; ++i) m += missing(x[i]) ? 0 : 1;
  // A null mean means the series is taken as already centred, and x is then only read. Otherwise x
  // is centred in place and the caller's data are overwritten.
  if (mean != nullptr) {
    if (m < 2) {
      // Too few values to centre: nothing is computed, and nothing is left
      // holding what the caller's arrays held before.
      for (std::int32_t k = 0; k <= maxlag; ++k) cov[k] = missing_value(), counts[k] = 0;
      return m;
    }
    correlation_internal::meancorrect(x, n, x, mean);
  }
  const int e = correlation_internal::scale_exponent(x, n);
  *exponent = e;
  for (std::int32_t k = 0; k <= maxlag; ++k) {
    double sum = 0.0;
    std::int32_t p = 0;
    bool broken = false;
    // At a lag of n or more this loop has no pairs, which leaves the covariance missing and the
    // count 0.
    for (std::int32_t i = 0; i < n - k; ++i) {
      const double a = x[i], b = x[i + k];
      if (missing(a) || missing(b)) {
        broken = true;
      } else {
        sum += std::ldexp(a, -e) * std::ldexp(b, -e);
        ++p;
      }
    }
    if (p == 0) {
      cov[k] = missing_value();
      counts[k] = 0;
    } else {
      // A lag whose pairs are all present is divided by the full n, not by the number of pairs;
      // with a gap the divisor is the pairs found. For n = 10 and lag 3, seven complete pairs are
      // divided by 10, but if one pair is broken the divisor is 6.
      cov[k] = broken ? sum / p : sum / n;
      counts[k] = p;
    }
  }
  return missing(cov[0]) ? 0 : m;
}

// Scaled autocovariances back to their true values (infinite where the true
// value lies beyond the double range).
void unscale(double* cov, std::int32_t maxlag, int exponent) {
  if (exponent == 0) return;
  for (std::int32_t k = 0; k <= maxlag; ++k) {
    // The exponent is doubled because each covariance is a sum of products of two values that were
    // both scaled by 2^-e.
    if (!missing(cov[k])) cov[k] = std::ldexp(cov[k], 2 * exponent);
  }
}

}  // namespace

// Returns the number of values present, or 0 when there is no lag-0 covariance, so callers treat
// an answer below 1 as failure.
std::int32_t ztsscov(double* x, std::int32_t n, std::int32_t maxlag, double* mean, double* cov,
                     std::int32_t* counts) {
  int e = 0;
  const std::int32_t rc = scaled_autocovariances(x, n, maxlag, mean, cov, counts, &e);
  unscale(cov, maxlag, e);
  return rc;
}

std::int32_t ztsscor(double* x, std::int32_t n, std::int32_t maxlag, double* mean, double* cov,
                     std::int32_t* counts, double* acf, double* se) {
  // A series too short to centre leaves no lag-0 covariance to divide by.
  int e = 0;
  if (scaled_autocovariances(x, n, maxlag, mean, cov, counts, &e) < 1 || missing(cov[0])) return -10;
  acf[0] = 1.0;
  for (std::int32_t k = 1; k <= maxlag; ++k) {
    acf[k] = missing(cov[k]) ? missing_value() : correlation_internal::divide(cov[k], cov[0]);
  }
  // Must come after the ratios above: unscaled covariances can be infinite, and their quotient
  // would then be lost. The scale cancels in the ratio.
  unscale(cov, maxlag, e);
  if (se != nullptr) {
    const double root = std::sqrt(static_cast<double>(n));
    se[0] = 0.0;
    if (maxlag >= 1) se[1] = 1.0 / root;
    double squares = 0.0;
    for (std::int32_t k = 2; k <= maxlag; ++k) {
      if (!missing(acf[k - 1])) squares += acf[k - 1] * acf[k - 1];
      // The error at lag k grows with the squared correlations of the lags before it, a missing
      // one adding nothing. For n = 100 and acf[1] = 0.5, se[1] is 0.1 and se[2] is sqrt(1.5) /
      // 10, about 0.122.
      se[k] = std::sqrt(1.0 + 2.0 * squares) / root;
    }
  }
  return 0;
}

// Fills q with running sums of the Ljung-Box terms, or of r * r * counts[k] when use_counts is set
// because the series has gaps. The answer is the first lag from 2 on whose sum is missing, or
// maxlag when there is none.
std::int32_t ztsslbw(const double* acf, const std::int32_t* counts, std::int32_t maxlag, std::int32_t n,
                     std::int32_t use_counts, std::int32_t nparms, double* q, double* prob) {
  if (maxlag < 0) return maxlag;
  const double m = missing_value();
  if (n <= 1 || counts[0] <= 1) {
    for (std::int32_t k = 0; k <= maxlag; ++k) {
      q[k] = m;
      if (prob != nullptr) prob[k] = m;
    }
    return 0;
  }
  q[0] = m;
  const double nn = n;
  for (std::int32_t k = 1; k <= maxlag; ++k) {
    const double r = acf[k];
    if (missing(r)) {
      q[k] = m;
    } else if (use_counts) {
      q[k] = r * r * counts[k];
    } else {
      // For n = 50, r = 0.2 and k = 1 the term is 0.04 * 52 * 50 / 49, about 2.12. Lags of n or
      // more have no term, which also avoids dividing by 0.
      q[k] = k < n ? r * r * (nn + 2.0) * nn / (nn - k) : m;
    }
  }
  std::int32_t first_missing = maxlag;
  for (std::int32_t k = 2; k <= maxlag; ++k) {
    // A missing term makes the sums of all later lags missing as well, since they would lack a
    // part.
    if (missing(q[k]) || missing(q[k - 1])) {
      q[k] = m;
      if (first_missing == maxlag) first_missing = k;
    } else {
      q[k] += q[k - 1];
    }
  }
  if (prob != nullptr) {
    prob[0] = m;
    for (std::int32_t k = 1; k <= maxlag; ++k) {
      // The upper tail is taken directly at every Q, however large, so a
      // strongly significant lag keeps the digits of its small p.
      prob[k] = missing(q[k]) || k <= nparms ? m : zpgx2(q[k], max(1, k - nparms));
    }
  }
  return first_missing;
}

// Finds a factor f, at most 1, such that r[j] * f^j passes reflections_inside; 1 means no damping
// is needed and 0 that none was found. work must hold 3 * p doubles.
double zposdef(const double* r, std::int32_t p, double* work) {
  if (p < 1) return 1.0;
  double* b = work;
  double* next = work + p;
  double* damped = work + 2 * p - 1;  // damped[1..p]
  double f = 1.0, upper = 1.0, lower = 0.0;
  for (int round = 0; round < shrink_rounds; ++round) {
    double power = 1.0;
    for (std::int32_t j = 1; j <= p; ++j) {
      power *= f;
      damped[j] = power * r[j];
    }
    if (reflections_inside(damped, p, b, next)) {
      // Accepts a passing factor only within 0.05 of the smallest one known to fail. If the limit
      // were 0.6, the tries would be 1, 0.5, 0.75, 0.625, 0.5625 and 0.59375, and the last is
      // returned. An undamped pass returns 1 at once.
      if (std::fabs(f - upper) <= 0.05) return f;
      lower = f;
      f = (f + upper) / 2.0;
    } else {
      upper = f;
      f = (f + lower) / 2.0;
    }
  }
  return 0.0;
}

// Treats -1, phi[1..k] as one coefficient sequence and relates it to itself shifted by j, over its
// value at shift 0. Writing phi[0] does not disturb the caller's recursion, which reads from index
// 1. Lag j goes to iacf[j - 1], and lags above k are missing.
void pinv(double* phi, std::int32_t k, std::int32_t p, double* iacf) {
  phi[0] = -1.0;
  const double s0 = host::zinner(phi, phi, k + 1);
  for (std::int32_t j = 1; j <= k; ++j) iacf[j - 1] = host::zinner(phi, phi + j, k - j + 1) / s0;
  for (std::int32_t j = k + 1; j <= p; ++j) iacf[j - 1] = missing_value();
}

// Solves for the partial autocorrelations lag by lag and derives the inverse ones at one chosen
// order. Returns 1 when the correlations cannot be made usable, with iacf untouched. work holds
// three runs of p + 1 doubles; pacf needs 3 * p doubles because it first serves as scratch for
// zposdef.
std::int32_t ztsspcr(const double* acf, std::int32_t n, std::int32_t p, double* pacf, double* iacf,
                     double* work) {
  if (p <= 0) return 0;
  double* phi = work;
  double* next = work + (p + 1);
  double* rho = work + 2 * (p + 1);
  // A missing autocorrelation counts as 0 here only; the caller's array
  // keeps it missing.
  rho[0] = 1.0;
  for (std::int32_t k = 1; k <= p; ++k) {
    const double r = missing(acf[k]) ? 0.0 : correlation_internal::divide(acf[k], acf[0]);
    rho[k] = missing(r) ? 0.0 : r;
  }
  double f = zposdef(rho, p, pacf);
  if (f <= 0.0) return 1;
  if (f < 1.0) {
    double power = 1.0;
    for (std::int32_t k = 1; k <= p; ++k) {
      power *= f;
      rho[k] *= power;
    }
    // The damped correlations are tested again and must now pass without further damping, or the
    // recursion below could divide by a value that is not positive.
    if (zposdef(rho, p, pacf) < 1.0) return 1;
  }
  // The order at which the inverse autocorrelations are taken: at most half the number of values,
  // even when more lags are computed.
  const std::int32_t q = p < n / 2 ? p : n / 2;
  phi[1] = rho[1];
  pacf[1] = phi[1];
  for (std::int32_t k = 2; k <= p; ++k) {
    double num = rho[k], den = rho[0];
    for (std::int32_t j = 1; j <= k - 1; ++j) {
      num -= phi[j] * rho[k - j];
      den -= phi[j] * rho[j];
    }
    // With rho[1] = 0.5 and rho[2] = 0.4, num is 0.4 - 0.25 = 0.15 and den is 0.75, so pacf[2] =
    // 0.2 and the first coefficient becomes 0.5 - 0.2 * 0.5 = 0.4.
    const double a = num / den;
    pacf[k] = a;
    for (std::int32_t j = 1; j <= k - 1; ++j) next[j] = phi[j] - a * phi[k - j];
    next[k] = a;
    // The two halves of work change roles, so the new coefficients are in phi for pinv and for the
    // next lag.
    std::swap(phi, next);
    if (k == q) pinv(phi, k, p, iacf);
  }
  return 0;
}

// ---------------------------------------------------------------- engine

std::int32_t ztssci(host_pool* pool, std::int32_t max_lags, std::int32_t centre,
                    const autocorrelation_options* options, autocorrelation_engine** out) {
  if (pool == nullptr || out == nullptr) return -99;
  // The unsigned cast turns a negative lag count into a huge one, so one test refuses both.
  if (static_cast<std::uint32_t>(max_lags) > lag_bound) return -2;
  auto* e = static_cast<autocorrelation_engine*>(
      kiv::vmalcp_handler(pool, sizeof(autocorrelation_engine), POOL_ZERO_FILL));
  if (e == nullptr) {
    host::xmemmsg(host::xmemdef());
    *out = nullptr;
    return -1;
  }
  *e = autocorrelation_engine{};
  // Must be set before anything can fail, because allocate and ztssct take the pool from the
  // engine.
  e->pool = pool;
  *out = e;
  autocorrelation_options& o = e->options;
  // Options whose use flag is 0 count as not given and are replaced by the default set.
  if (options != nullptr && options->use != 0) {
    o = *options;
  } else {
    o = autocorrelation_options{};
    o.use = 1;
    o.lag_numbers = 1;
    o.covariances[0] = o.covariances[1] = 1;
    o.acf.values = o.acf.se = 1;
    o.pacf.values = o.pacf.se = 1;
    o.iacf.values = o.iacf.se = 1;
    o.wn = o.wn_prob = 1;
  }
  e->centre = centre != 0;
  // The flags are set from the last stage back to the first, since each reads those above it.
  // Partial and inverse go together because ztsspcr produces both in one recursion.
  e->partial_stage = e->inverse_stage = any(o.pacf) || any(o.iacf);
  e->white_noise_stage = o.wn || o.wn_prob || o.wn_logprob;
  e->correlation_stage = any(o.acf) || e->partial_stage || e->white_noise_stage;
  e->covariance_stage = o.lag_numbers || o.covariances[0] || o.covariances[1] || e->correlation_stage;
  std::uint64_t refused = 0;
  if (!allocate(e, max_lags, &refused)) {
    host::xmemmsg(e->memory_shortfall != 0 ? e->memory_shortfall : refused);
    ztssct(out);
    return -1;
  }
  return 0;
}

void ztssct(autocorrelation_engine** engine) {
  if (engine == nullptr || *engine == nullptr) return;
  autocorrelation_engine* e = *engine;
  deallocate(e);
  // The pool is read from the engine here, so the engine itself has to be the last block freed.
  // Setting the caller's pointer to null then makes a second call harmless.
  kiv::vmfree_handler(e->pool, e, 0, 4);
  *engine = nullptr;
}

// Runs every enabled stage on one series. Returns 0 when all lags were reached, 1 when fewer were,
// -10 when the series has no usable values, -1 when memory runs out and -99 for bad arguments.
std::int32_t ztsscc(autocorrelation_engine* e, const double* series, std::int32_t n, std::int32_t nparms,
                    std::int32_t lags) {
  if (e == nullptr || series == nullptr || n < 1 || lags < 0) return -99;
  // After a failed enlargement the engine holds no arrays at all: allocate
  // again whatever the lag count.
  if (lags > e->capacity || (e->covariance_stage && e->autocovariances == nullptr)) {
    std::uint64_t refused = 0;
    if (!allocate(e, lags, &refused)) return -1;
  }
  e->nparms = nparms;
  e->requested_lags = lags;
  reset(e);

  std::int32_t first = 0, last = n - 1;
  while (first < n && missing(series[first])) ++first;
  // This check must precede the backward scan, which has no bound of its own and stops only at a
  // value that is present.
  if (first == n) return -10;
  while (missing(series[last])) --last;
  // Only the ends are trimmed; gaps inside stay. With values at positions 1, 2 and 4 of six, big_n
  // is 4 and the gap at 3 is kept.
  const std::int32_t big_n = last - first + 1;

  double* copy = nullptr;
  if (e->centre) {
    // Centring works on a copy so that the caller's series is not changed. The stages below then
    // get a null mean, which keeps them from centring again.
    copy = static_cast<double*>(take(e, static_cast<std::uint64_t>(big_n) * sizeof(double)));
    if (copy == nullptr) {
      e->memory_shortfall |= host::xmemdef();
      return -1;
    }
    correlation_internal::meancorrect(series + first, big_n, copy, &e->mean);
    e->series = copy;
  } else {
    e->mean = 0.0;
    e->series = series + first;
  }
  // Every exit from here on goes through this, or the copy would leak. It also clears e->series,
  // which would otherwise point at freed memory or at the caller's array.
  auto finish = [&](std::int32_t rc) {
    give_back(e->pool, copy);
    e->series = nullptr;
    return rc;
  };

  // Lag big_n itself is allowed although it has no pairs, so the last row may be missing: a series
  // of 5 asked for 10 lags stops at lag 5, whose correlation is missing.
  std::int32_t big_l = big_n < lags ? big_n : lags;
  if (!e->covariance_stage) {
    // Nothing was asked for that needs the series.
    e->last_lag = big_l;
    return finish(0);
  }
  // Without a mean to remove ztsscov only reads the series.
  double* x = const_cast<double*>(e->series);
  if (e->correlation_stage) {
    if (ztsscor(x, big_n, big_l, nullptr, e->autocovariances, e->pair_counts, e->acf.values, e->acf.se) !=
        0) {
      return finish(-10);
    }
  } else if (ztsscov(x, big_n, big_l, nullptr, e->autocovariances, e->pair_counts) < 1) {
    return finish(-10);
  }

  // The number of values present in the trimmed span, which is below big_n when there are gaps.
  // The partial and inverse errors rest on it.
  const std::int32_t m = e->pair_counts[0];
  const double* shown = e->correlation_stage ? e->acf.values : e->autocovariances;
  // Cuts the lags back to the one before the first missing result. The last lag is not tested and
  // may stay as a missing row.
  for (std::int32_t k = 0; k < big_l; ++k) {
    if (missing(shown[k])) {
      big_l = k - 1;
      break;
    }
  }

  if (e->partial_stage) {
    // The last lag may be a row without an autocorrelation (lags at or
    // beyond N); it takes no part in the recursion and stays missing.
    std::int32_t p = big_l;
    if (p >= 1 && missing(e->acf.values[p])) --p;
    if (ztsspcr(e->acf.values, m, p, e->partial_work, e->iacf.values + 1, e->inverse_work) == 0) {
      for (std::int32_t k = 0; k <= p; ++k) e->pacf.values[k] = e->partial_work[k];
      // ztsspcr fills pacf from lag 1 only, and entry 0 of the work array may still hold scratch
      // from zposdef, so lag 0 is set after the copy.
      e->pacf.values[0] = 1.0;
      e->iacf.values[0] = 1.0;
    }
    // Runs even when the recursion failed: the values are then still missing from reset, and the
    // errors become missing to match.
    family_errors(e->pacf, big_l, m);
    family_errors(e->iacf, big_l, m);
  }

  if (e->white_noise_stage) {
    // With gaps inside the series, big_n exceeds m and each term is weighted by its own pair count
    // instead of the formula for a full series.
    ztsslbw(e->acf.values, e->pair_counts, big_l, big_n, big_n > m, e->nparms, e->wn, e->wn_prob);
  }

  for (std::int32_t k = 0; k <= big_l; ++k) {
    if (e->lag_numbers != nullptr) e->lag_numbers[k] = k;
    if (e->acf.se != nullptr) related(e->acf, k);
    if (e->partial_stage && e->pacf.se != nullptr) related(e->pacf, k);
    if (e->inverse_stage && e->iacf.se != nullptr) related(e->iacf, k);
    if (e->wn_logprob != nullptr) {
      e->wn_logprob[k] = correlation_internal::white_noise_log_tail(e->wn[k], e->wn_prob[k],
                                                                    max(1, k - e->nparms));
    }
  }

  // Clipping to -1 and 1 comes last, so the recursion, the white-noise sums and the probabilities
  // have all used the unclipped values. Dividing by different pair counts can push a correlation
  // past 1 when there are gaps.
  if (e->correlation_stage) {
    for (std::int32_t k = 0; k <= big_l; ++k) {
      double& r = e->acf.values[k];
      if (missing(r)) continue;
      if (r > 1.0) r = 1.0, e->status = 2;
      if (r < -1.0) r = -1.0, e->status = 2;
    }
  }

  e->last_lag = big_l;
  if (lags > big_l) {
    // Replaces a status of 2 from the clipping above, so a shortened run reports 1 even if values
    // were clipped.
    e->status = 1;
    return finish(1);
  }
  return finish(0);
}

}  // namespace statgraph
