/*
 * Lagged products of two series are summed in both directions, turned into covariances and
 * correlations, and from these into per-lag statistics. A handle is created by ztsscci, used by
 * any number of ztssccc calls and released by ztsscct; its pool arrays are shared state that each
 * successful pass overwrites. A ztssccc call trims the series, enlarges the arrays if needed,
 * resets them, optionally copies and centres the data, and then runs either ztssccf or ztssccv.
 * Both rest on scaled_covariances, which works on data scaled by powers of two, and undo that
 * scale only as their last step. The two standardize functions stand apart from the engine.
 */
#include "statgraph/numeric/cross_correlation.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "host/supervisor_memory.h"
#include "host/types.h"
#include "runtime/support/text.h"
#include "statgraph/numeric/autocorrelation.h"
#include "statgraph/numeric/small.h"

namespace statgraph {

namespace {

using correlation_internal::getrelated;

// About the square root of the smallest normal double. It serves as an absolute floor for scaled
// deviations and as a factor relative to the largest magnitude elsewhere.
constexpr double underflow = 1.491668147e-154;
// Largest lag capacity whose arrays can still be counted in 32 bits.
constexpr std::uint32_t lag_bound = 715827882;

bool missing(double x) { return wzmis(x) != 0; }

// The pool takes a 32-bit size, so a larger request is answered with null and handled as out of
// memory. Without the test, 536870912 doubles (2^32 bytes) would be cut to a request for 0 bytes.
void* take(cross_correlation_engine* e, std::uint64_t bytes) {
  if (bytes > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  return kiv::vmalcp_handler(e->pool, static_cast<std::uint32_t>(bytes), 0);
}

// The pointer is taken by reference and nulled, so releasing twice is harmless: ztsscct can run
// after a failed allocate has already freed the arrays.
template <typename T>
void release(host_pool* pool, T*& array) {
  if (array != nullptr) kiv::vmfree_handler(pool, array, 0, 4);
  array = nullptr;
}

void release_family(host_pool* pool, cross_correlation_family& f) {
  release(pool, f.lag_numbers);
  release(pool, f.pair_counts);
  release(pool, f.covariances);
  release(pool, f.correlations);
  release(pool, f.se);
  release(pool, f.indicator);
  release(pool, f.normal);
  release(pool, f.prob);
  release(pool, f.logprob);
}

// Frees every array; both capacities become 0.
void deallocate(cross_correlation_engine* e) {
  release_family(e->pool, e->positive);
  release_family(e->pool, e->negative);
  release(e->pool, e->x_copy);
  release(e->pool, e->y_copy);
  e->series_capacity = 0;
  e->lag_capacity = 0;
}

// Allocates what the options ask for. On failure everything is freed again,
// the host's memory error is added to the shortfall and *refused receives
// the size of the refused request.
bool allocate(cross_correlation_engine* e, std::int32_t series_capacity, std::int32_t lag_capacity,
              std::uint64_t* refused) {
  // The old arrays go first, because the requests below overwrite their pointers and would leak
  // them. Earlier results are therefore lost even when the new allocation fails.
  deallocate(e);
  const cross_correlation_options& o = e->options;
  const bool both_negative = series_capacity < 0 && lag_capacity < 0;
  // One entry more than the largest lag, for lag 0. The sum is formed in 64 bits, so a capacity of
  // 2147483647 does not overflow before take refuses the size.
  const std::uint64_t entries = lag_capacity < 0 ? 0 : static_cast<std::uint64_t>(lag_capacity) + 1;
  const std::uint64_t copy_entries =
      series_capacity > 0 && static_cast<std::uint64_t>(series_capacity) > entries ? series_capacity
                                                                                   : entries;
  bool ok = true;
  // The element size follows from the array's type: a lag capacity of 24 asks for 25 entries, 100
  // bytes of pair counts or 200 bytes of covariances. After the first refusal ok stays false and
  // the remaining requests are skipped, so *refused keeps the size that failed.
  auto get = [&](auto*& array, bool wanted, std::uint64_t count) {
    if (!ok || !wanted || both_negative) return;
    const std::uint64_t bytes = count * sizeof(*array);
    array = static_cast<std::remove_reference_t<decltype(array)>>(take(e, bytes));
    if (array == nullptr) {
      ok = false;
      *refused = bytes;
    }
  };
  // The derived statistics are computed from the standard error, so its array is needed when one
  // of them is on, even with the se option off.
  const bool se = o.se || o.indicator || o.normal || o.prob || o.logprob;
  // Covariances and pair counts depend on the stage, not on their own flags, since the correlation
  // step needs both as working arrays and rejects null.
  for (cross_correlation_family* f : {&e->positive, &e->negative}) {
    get(f->lag_numbers, o.lag_numbers != 0, entries);
    get(f->pair_counts, e->covariance_stage != 0, entries);
    get(f->covariances, e->covariance_stage != 0, entries);
    get(f->correlations, e->correlation_stage != 0, entries);
    get(f->se, se, entries);
    get(f->indicator, o.indicator != 0, entries);
    get(f->normal, o.normal != 0, entries);
    get(f->prob, o.prob != 0, entries);
    get(f->logprob, o.logprob != 0, entries);
  }
  get(e->x_copy, o.centre != 0, copy_entries);
  get(e->y_copy, o.centre != 0, copy_entries);
  if (!ok) {
    e->memory_shortfall |= host::xmemdef();
    deallocate(e);
    return false;
  }
  e->series_capacity = series_capacity;
  e->lag_capacity = lag_capacity;
  // One option governs the lag numbers of both families, so testing the positive array is enough.
  if (e->positive.lag_numbers != nullptr) {
    for (std::int32_t k = 0; k <= lag_capacity; ++k) {
      e->positive.lag_numbers[k] = k;
      e->negative.lag_numbers[k] = -k;
    }
  }
  return true;
}

// A null array is accepted, which lets callers pass optional outputs without testing them.
void fill(double* array, std::int64_t count, double value) {
  if (array == nullptr) return;
  for (std::int64_t i = 0; i < count; ++i) array[i] = value;
}

// Every result to missing, pair counts to 0.
void reset(cross_correlation_engine* e) {
  const double m = missing_value();
  // The whole capacity is cleared, not just the lags of this call: after a run with 24 lags, one
  // with 5 must not leave old values in entries 6 to 24.
  const std::int64_t entries = static_cast<std::int64_t>(e->lag_capacity) + 1;
  for (cross_correlation_family* f : {&e->positive, &e->negative}) {
    if (f->pair_counts != nullptr) {
      std::memset(f->pair_counts, 0, static_cast<std::size_t>(entries) * sizeof(std::int32_t));
    }
    for (double* a : {f->covariances, f->correlations, f->se, f->indicator, f->normal, f->prob, f->logprob}) {
      fill(a, entries, m);
    }
  }
  // Bounded by n so that the fill stays inside the copies when the series is shorter than the lag
  // range.
  const std::int64_t copied = e->n < entries + 1 ? e->n : entries + 1;
  fill(e->x_copy, copied, m);
  fill(e->y_copy, copied, m);
  e->x_mean = e->x_spare = e->y_mean = e->y_spare = m;
  e->last_lag = 0;
  e->error = 0;
  e->status = 0;
}

// Centres s in place by the mean of its non-missing values. False when it
// has none; *pairwise is set when a missing value lies between its first
// and last value.
bool centre(double* s, std::int32_t n, double* mean, bool* pairwise) {
  std::int32_t lead = 0, trail = 0;
  while (lead < n && missing(s[lead])) ++lead;
  // This return also protects the next loop, which has no bound of its own and stops only because
  // a value exists.
  if (lead == n) return false;
  while (missing(s[n - 1 - trail])) ++trail;
  const std::int32_t count = correlation_internal::meancorrect(s, n, s, mean);
  // Missing values at the ends do not count as gaps. For (missing, 1, missing, 3, missing) n is 5
  // and lead and trail are 1, leaving 3 positions for 2 values, so pairwise is set.
  if (n - lead - trail > count) *pairwise = true;
  return true;
}

// Sums of the products of the complete pairs (a[i+k] 2^-ea, b[i] 2^-eb) for
// k = 0 to lags, their numbers into counts; the largest absolute product into
// *largest.
void lagged_sums(const double* a, const double* b, std::int32_t n, std::int32_t lags, int ea, int eb,
                 double* sums, std::int32_t* counts, double* largest) {
  for (std::int32_t k = 0; k <= lags; ++k) {
    double sum = 0.0;
    std::int32_t p = 0;
    // For k >= n the loop does not run, which leaves sum 0 and count 0; the caller turns that
    // count into a missing covariance.
    for (std::int32_t i = 0; i < n - k; ++i) {
      const double u = a[i + k], v = b[i];
      if (missing(u) || missing(v)) continue;
      // Each factor is scaled before the multiplication, because a product such as 1e200 times
      // 1e200 would already be infinite if scaled afterwards.
      const double product = std::ldexp(u, -ea) * std::ldexp(v, -eb);
      sum += product;
      ++p;
      if (std::fabs(product) > *largest) *largest = std::fabs(product);
    }
    sums[k] = sum;
    counts[k] = p;
  }
}

// The covariances of ztssccv computed on x scaled by 2^-ex and y by 2^-ey
// (the exponents come back), so each one is 2^-(ex+ey) times its true value:
// at any magnitude of the data they stay finite and keep their ratios. The
// answer is ztssccv's.
std::int32_t scaled_covariances(double* x, double* y, std::int32_t n, std::int32_t lags, double* x_mean,
                                double* y_mean, double* pos_cov, std::int32_t* pos_counts, double* neg_cov,
                                std::int32_t* neg_counts, int* ex, int* ey) {
  *ex = *ey = 0;
  if (x == nullptr || y == nullptr || n < 1 || lags < 0 || pos_cov == nullptr || pos_counts == nullptr ||
      neg_cov == nullptr || neg_counts == nullptr) {
    return -99;
  }
  bool pairwise = false;
  // Centring comes before the exponents are chosen, so that the scale fits the deviations and not
  // the raw values. A series without a mean pointer is left as it is and never sets pairwise.
  if (x_mean != nullptr && !centre(x, n, x_mean, &pairwise)) return -10;
  if (y_mean != nullptr && !centre(y, n, y_mean, &pairwise)) return -10;
  *ex = correlation_internal::scale_exponent(x, n);
  *ey = correlation_internal::scale_exponent(y, n);

  double largest = 0.0;
  lagged_sums(x, y, n, lags, *ex, *ey, pos_cov, pos_counts, &largest);
  // The series and their exponents swap roles: at k = 1 the first call starts with x[1] y[0], this
  // one with y[1] x[0]. The largest product carries over, so it covers both directions.
  lagged_sums(y, x, n, lags, *ey, *ex, neg_cov, neg_counts, &largest);
  const std::int32_t p0 = pos_counts[0];
  bool any_pair = false;
  // With 4 complete pairs at lag 0 and no gap, the 3 products of lag 1 are divided by 4, not 3.
  // When pairwise is set, each lag uses its own count instead.
  for (auto [cov, counts] : {std::pair{pos_cov, pos_counts}, std::pair{neg_cov, neg_counts}}) {
    for (std::int32_t k = 0; k <= lags; ++k) {
      const std::int32_t p = counts[k];
      if (p == 0) {
        cov[k] = missing_value();
        continue;
      }
      any_pair = true;
      // Without a complete lag-0 pair there is no common divisor: each lag
      // is then divided by its own pair count.
      cov[k] /= pairwise || p0 == 0 ? p : p0;
    }
  }
  if (!any_pair) return -11;
  if (p0 < 1) return 2;
  // Written as a negation so that NaN, and the case where all products are 0, also give 3. The
  // covariances are still delivered with this warning.
  if (!(pos_cov[0] > largest * underflow)) return 3;
  return 0;
}

// Scaled covariances back to their true values (infinite or 0 where the true
// value lies beyond the double range).
void unscale(double* cov, std::int32_t lags, int exponent) {
  if (exponent == 0) return;
  for (std::int32_t k = 0; k <= lags; ++k) {
    // Missing entries are skipped so that their marker stays as written.
    if (!missing(cov[k])) cov[k] = std::ldexp(cov[k], exponent);
  }
}

}  // namespace

// ---------------------------------------------------------------- building blocks

std::int32_t ztssccv(double* x, double* y, std::int32_t n, std::int32_t lags, double* x_mean, double* y_mean,
                     double* pos_cov, std::int32_t* pos_counts, double* neg_cov, std::int32_t* neg_counts) {
  int ex = 0, ey = 0;
  const std::int32_t rc =
      scaled_covariances(x, y, n, lags, x_mean, y_mean, pos_cov, pos_counts, neg_cov, neg_counts, &ex, &ey);
  // Warnings 2 and 3 come with usable covariances, so these are unscaled too. The exponents add
  // because each product carried both scales.
  if (rc >= 0) {
    unscale(pos_cov, lags, ex + ey);
    unscale(neg_cov, lags, ex + ey);
  }
  return rc;
}

// Divides the scaled covariances by the product of the equally scaled root mean squares. The
// factor 2^-(ex+ey) is in both and cancels, so the correlations need no unscaling.
std::int32_t ztssccf(double* x, double* y, std::int32_t n, std::int32_t lags, double* x_mean, double* y_mean,
                     double* pos_cov, std::int32_t* pos_counts, double* pos_ccf, double* pos_se,
                     double* neg_cov, std::int32_t* neg_counts, double* neg_ccf, double* neg_se) {
  if (x == nullptr || y == nullptr || n < 1 || lags < 0 || pos_ccf == nullptr || neg_ccf == nullptr)
    return -99;
  const double m = missing_value();
  // Done before the covariance step, so that a later failure leaves missing values here and not
  // old results.
  for (double* a : {pos_ccf, neg_ccf, pos_se, neg_se}) {
    if (a != nullptr) fill(a, static_cast<std::int64_t>(lags) + 1, m);
  }
  int ex = 0, ey = 0;
  const std::int32_t rc =
      scaled_covariances(x, y, n, lags, x_mean, y_mean, pos_cov, pos_counts, neg_cov, neg_counts, &ex, &ey);
  if (rc == -99) return -99;
  if (rc < 0) return -12;

  // The deviations are taken one by one, at the scale of the covariances,
  // so their product neither overflows nor underflows before the root.
  double sxx = 0.0, syy = 0.0;
  std::int32_t cx = 0, cy = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (!missing(x[i])) {
      const double u = std::ldexp(x[i], -ex);
      sxx += u * u, ++cx;
    }
    if (!missing(y[i])) {
      const double v = std::ldexp(y[i], -ey);
      syy += v * v, ++cy;
    }
  }
  if (cx == 0 || cy == 0) return -10;
  // Each root mean square uses all values of its own series, not only those in complete pairs.
  // With missing values a correlation can therefore leave [-1, 1]: uncentred x = (2, 0) and y =
  // (2, missing) give covariance 4/1 and s = sqrt(2) * 2, hence about 1.41.
  const double dx = std::sqrt(sxx / cx), dy = std::sqrt(syy / cy);
  const double s = dx * dy;
  const std::int32_t p0 = pos_counts[0];
  // One value serves all lags: 100 complete pairs at lag 0 give 0.1, also at lag 24 where fewer
  // pairs remain.
  const double se = p0 > 0 ? 1.0 / std::sqrt(static_cast<double>(p0)) : m;
  // A constant series has only zero deviations once centred. The loop is then skipped and the
  // correlations stay missing.
  const bool no_variance = dx < underflow || dy < underflow;
  for (std::int32_t k = 0; k <= lags && !no_variance; ++k) {
    pos_ccf[k] = missing(pos_cov[k]) ? m : pos_cov[k] / s;
    neg_ccf[k] = missing(neg_cov[k]) ? m : neg_cov[k] / s;
    if (pos_se != nullptr) pos_se[k] = se;
    if (neg_se != nullptr) neg_se[k] = se;
  }
  // Must follow the division above, which needs the scaled values. It also runs without variance,
  // so the covariances are true even when the answer is -12.
  unscale(pos_cov, lags, ex + ey);
  unscale(neg_cov, lags, ex + ey);
  return no_variance ? -12 : 0;
}

std::int32_t standardize(const double* x, std::int32_t n, double* out, double* mean, double* sd) {
  const double m = missing_value();
  std::int32_t count = 0;
  double sum = 0.0, largest = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (missing(x[i])) continue;
    ++count;
    sum += x[i];
    if (std::fabs(x[i]) > largest) largest = std::fabs(x[i]);
  }
  if (count == 0) {
    if (mean != nullptr) *mean = m;
    if (sd != nullptr) *sd = m;
    return 0;
  }
  const double mu = sum / count;
  if (mean != nullptr) *mean = mu;
  if (count == 1) {
    if (sd != nullptr) *sd = m;
    fill(out, n, m);
    return 1;
  }
  // A second pass over the deviations avoids the cancellation of subtracting two large sums. For
  // 2, 4, 6 the mean is 4, squares 8, variance 8/2 = 4 and deviation 2, so out becomes -1, 0, 1.
  double squares = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (!missing(x[i])) squares += (x[i] - mu) * (x[i] - mu);
  }
  const double variance = squares / (count - 1);
  const double deviation = variance > 0.0 ? std::sqrt(variance) : 0.0;
  if (sd != nullptr) *sd = deviation;
  // A deviation of 0 counts as too small, also for a series of zeros.
  if (!(deviation > largest * underflow)) {
    fill(out, n, m);
  } else {
    for (std::int32_t i = 0; i < n; ++i) {
      if (!missing(x[i])) out[i] = (x[i] - mu) / deviation;
    }
  }
  return count;
}

std::int32_t standardizeno(const double* x, std::int32_t n, double* out, double* rms) {
  const double m = missing_value();
  std::int32_t count = 0;
  double squares = 0.0, largest = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (missing(x[i])) continue;
    ++count;
    squares += x[i] * x[i];
    if (std::fabs(x[i]) > largest) largest = std::fabs(x[i]);
  }
  // Handled here because the divisor count - 1 below would be 0 for a single value.
  if (count <= 1) {
    if (rms != nullptr) *rms = m;
    fill(out, n, m);
    return count;
  }
  // For 3 and 4 this is sqrt(25/1) = 5, giving 0.6 and 0.8.
  const double r = std::sqrt(squares / (count - 1));
  if (rms != nullptr) *rms = r;
  if (!(r > largest * underflow)) {
    fill(out, n, m);
  } else {
    for (std::int32_t i = 0; i < n; ++i) {
      if (!missing(x[i])) out[i] = x[i] / r;
    }
  }
  return count;
}

// ---------------------------------------------------------------- engine

std::int32_t ztsscci(host_pool* pool, std::int32_t series_capacity, std::int32_t lag_capacity,
                     const cross_correlation_options* options, cross_correlation_engine** out) {
  if (pool == nullptr || out == nullptr) return -99;
  // The cast turns a negative capacity into a large number, -1 into 4294967295, so one comparison
  // rejects both ends. Like the return above, this one leaves *out untouched.
  if (static_cast<std::uint32_t>(lag_capacity) > lag_bound) return -2;
  auto* e = static_cast<cross_correlation_engine*>(
      kiv::vmalcp_handler(pool, sizeof(cross_correlation_engine), POOL_ZERO_FILL));
  if (e == nullptr) {
    host::xmemmsg(host::xmemdef());
    *out = nullptr;
    return -1;
  }
  *e = cross_correlation_engine{};
  // The pool and *out are set before allocate runs, since the failure path frees the engine
  // through ztsscct, which needs both.
  e->pool = pool;
  *out = e;
  cross_correlation_options& o = e->options;
  // The options are copied, so the caller's block is not needed after this call.
  if (options != nullptr && options->use != 0) {
    o = *options;
  } else {
    o = cross_correlation_options{};
    o.use = o.centre = o.lag_numbers = 1;
    o.covariances[0] = o.covariances[1] = 1;
    o.ccf = o.se = 1;
  }
  e->correlation_stage = o.ccf || o.se || o.indicator || o.normal || o.prob || o.logprob;
  // The correlation stage implies this one, because ztssccf cannot run without the covariance
  // arrays. Lag numbers alone also switch it on.
  e->covariance_stage = o.lag_numbers || o.covariances[0] || o.covariances[1] || e->correlation_stage;
  std::uint64_t refused = 0;
  if (!allocate(e, series_capacity, lag_capacity, &refused)) {
    host::xmemmsg(e->memory_shortfall != 0 ? e->memory_shortfall : refused);
    ztsscct(out);
    return -1;
  }
  return 0;
}

void ztsscct(cross_correlation_engine** engine) {
  if (engine == nullptr || *engine == nullptr) return;
  cross_correlation_engine* e = *engine;
  deallocate(e);
  // The handle lies in the caller's pool like its arrays and goes last, as the pool pointer is
  // read from it. The pool itself stays.
  kiv::vmfree_handler(e->pool, e, 0, 4);
  *engine = nullptr;
}

std::int32_t ztssccc(cross_correlation_engine* e, const double* x, const double* y, std::int32_t n,
                     std::int32_t nparms, std::int32_t lags) {
  if (e == nullptr || x == nullptr || y == nullptr || n < 1 || lags < 0) return -99;
  auto fail = [e](std::int32_t rc) {
    e->error = rc;
    return rc;
  };
  // A position is trimmed only when both series are missing there, so the pairs stay aligned. For
  // x = (missing, 1, 2) and y = (missing, missing, 3) the first position goes and big_n is 2.
  auto present = [&](std::int32_t i) { return !missing(x[i]) || !missing(y[i]); };
  std::int32_t first = 0, last = n - 1;
  while (first < n && !present(first)) ++first;
  if (first == n) return fail(-10);
  while (!present(last)) --last;
  const std::int32_t big_n = last - first + 1;

  // After a failed enlargement both capacities are 0, so this allocates again.
  if (big_n > e->series_capacity || lags > e->lag_capacity) {
    std::uint64_t refused = 0;
    // The lag capacity never shrinks here, while the series capacity is set to the current length.
    const std::int32_t lag_capacity = lags > e->lag_capacity ? lags : e->lag_capacity;
    if (!allocate(e, big_n, lag_capacity, &refused)) return fail(-1);
  }
  e->nparms = nparms;
  e->requested_lags = lags;
  e->n = big_n;
  // Needs the new e->n for its bounds, and must precede the copying below because it fills the
  // start of both copies with missing values.
  reset(e);

  const cross_correlation_options& o = e->options;
  double* xs;
  double* ys;
  double* x_mean = nullptr;
  double* y_mean = nullptr;
  // Centring changes the data in place, hence the copies. The non-null mean pointers are what
  // tells the covariance step to centre.
  if (o.centre) {
    std::memcpy(e->x_copy, x + first, static_cast<std::size_t>(big_n) * sizeof(double));
    std::memcpy(e->y_copy, y + first, static_cast<std::size_t>(big_n) * sizeof(double));
    xs = e->x_copy;
    ys = e->y_copy;
    x_mean = &e->x_mean;
    y_mean = &e->y_mean;
  } else {
    // Not centred: the covariance step only reads the caller's series.
    xs = const_cast<double*>(x + first);
    ys = const_cast<double*>(y + first);
    e->x_mean = e->y_mean = 0.0;
  }
  // Without centring these point into the caller's arrays, so they are valid only as long as those
  // are.
  e->x = xs;
  e->y = ys;

  // Lag big_n has no pairs and comes back missing, so the search below removes it: 5 complete
  // values with 10 requested lags start at 5 and end at 4.
  std::int32_t big_l = big_n < lags ? big_n : lags;
  cross_correlation_family& pos = e->positive;
  cross_correlation_family& neg = e->negative;
  if (e->correlation_stage || e->covariance_stage) {
    std::int32_t rc;
    const double* shown_pos;
    const double* shown_neg;
    if (e->correlation_stage) {
      rc = ztssccf(xs, ys, big_n, big_l, x_mean, y_mean, pos.covariances, pos.pair_counts, pos.correlations,
                   pos.se, neg.covariances, neg.pair_counts, neg.correlations, neg.se);
      shown_pos = pos.correlations;
      shown_neg = neg.correlations;
    } else {
      rc = ztssccv(xs, ys, big_n, big_l, x_mean, y_mean, pos.covariances, pos.pair_counts, neg.covariances,
                   neg.pair_counts);
      shown_pos = pos.covariances;
      shown_neg = neg.covariances;
    }
    if (rc < 0) return fail(rc);
    e->status = rc;
    for (std::int32_t k = 0; k <= big_l; ++k) {
      // Only a lag missing in both directions ends the range, and later lags are then dropped even
      // if they have values. When lag 0 itself is missing, big_l becomes -1 and the loops below do
      // nothing.
      if (missing(shown_pos[k]) && missing(shown_neg[k])) {
        big_l = k - 1;
        break;
      }
    }
  }

  for (std::int32_t k = 0; k <= big_l; ++k) {
    if (pos.lag_numbers != nullptr) pos.lag_numbers[k] = k, neg.lag_numbers[k] = -k;
    // Runs before the clipping below, so the derived statistics come from the unclipped
    // correlations.
    if (e->correlation_stage && pos.se != nullptr) {
      getrelated(pos.correlations[k], pos.se[k], k, pos.indicator, pos.normal, pos.prob, pos.logprob);
      getrelated(neg.correlations[k], neg.se[k], k, neg.indicator, neg.normal, neg.prob, neg.logprob);
    }
  }

  if (e->correlation_stage) {
    for (double* r : {pos.correlations, neg.correlations}) {
      for (std::int32_t k = 0; k <= big_l; ++k) {
        if (missing(r[k])) continue;
        if (r[k] > 1.0) r[k] = 1.0, e->status = 2;
        if (r[k] < -1.0) r[k] = -1.0, e->status = 2;
      }
    }
  }

  e->last_lag = big_l;
  if (lags > big_l) {
    // Fewer lags takes precedence: 1 replaces a covariance warning or the 2 of a clipped
    // correlation.
    e->status = 1;
    return 1;
  }
  return 0;
}

}  // namespace statgraph
