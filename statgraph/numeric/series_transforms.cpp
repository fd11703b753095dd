/*
 * Applies the log, square-root, logit and Box-Cox transforms to single values or whole series,
 * inverts them, and estimates the median, mean, standard deviation and root mean squared error of
 * an inverted normal variable. Dispatchers switch on the transform type to one routine per
 * transform, and the array versions loop over the dispatchers. Log and square root have
 * closed-form moments, while logit and Box-Cox sum over a grid of normal weights that the caller
 * owns and that must exist before the first estimate. Scalar routines answer 0 for success, -1 for
 * missing or unusable input and 1 for a value outside the domain or numeric range.
 */
#include "statgraph/numeric/series_transforms.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "statgraph/numeric/guarded.h"
#include "statgraph/numeric/small.h"

namespace statgraph {

namespace {

using series_guard::clamp;
using series_guard::exp_high;
using series_guard::exp_low;
using series_guard::fuzz;
using series_guard::half_max;
using series_guard::underflow;

// 1 / sqrt(2 pi), the standard normal density at 0.
constexpr double normal_density_0 = 0.3989422804014327;
// Below this |lambda| BOXCOX is the logarithm.
constexpr double boxcox_log_limit = 1e-8;
// Largest |y log x| whose power repeated squaring computes exactly enough.
constexpr double squaring_limit = 72.0873067782343;
// The logarithm is enlarged by this factor so that a power just below the
// overflow bound is still refused.
constexpr double log_margin = 1.0000000000000007;

// Writes the missing value and hands the code back, so a failing transform can fill its output and
// leave in one statement.
std::int32_t set_missing(double* out, std::int32_t code) {
  *out = missing_value();
  return code;
}

// The bound keeps the later cast of the exponent in range. A larger whole number counts as
// non-integer, so a negative base with such an exponent is refused.
bool is_integer(double y) { return std::fabs(y) < 2147483647.0 && y == std::round(y); }

bool clamped(double v) { return v <= -clamp || v >= clamp; }

// The inverse of a transform as the quadrature uses it.
using inverse_fn = std::int32_t (*)(double, double, double*);

// Median, mean and standard deviation of inverse(Y), Y normal (mu, sigma),
// by quadrature over mu +- j sigma / m, j = 0..k; positive_only limits the
// lower points to those above 0.
std::int32_t quadrature_estimate(inverse_fn inverse, bool positive_only, double mu, double sigma, double a,
                                 std::int32_t k, std::int32_t m, const double* w, double* median,
                                 double* mean, double* sd) {
  const double missing = missing_value();
  *median = *mean = *sd = missing;
  if (wzmis(mu)) return -1;
  // A failure here leaves mean and sd missing. Later failures keep the median, which is already
  // stored, and still leave the other two missing.
  if (inverse(mu, a, median) != 0) return 1;
  if (wzmis(sigma) || w == nullptr || k < 1 || m < 1) return -1;
  const double spread = std::fabs(sigma);
  // Written as a negated comparison so that mu and sigma both 0 also take this branch.
  if (!(spread > std::fabs(mu) * fuzz)) {
    // No spread worth integrating: every point is the median.
    *mean = *median;
    *sd = 0.0;
    return 0;
  }
  // The grid must match the weights from ztstniw, whose spacing is 1 / m standard deviations. With
  // m = 10 and k = 50 the points reach five standard deviations on either side of mu.
  const double step = spread / m;
  double sum = *median * w[0];
  // The second moment is collected beside the first: weight times value squared, here for the
  // centre point.
  double squares = sum * *median;
  for (std::int32_t j = 1; j <= k; ++j) {
    double up = 0, down = 0;
    if (inverse(mu + j * step, a, &up) != 0) return 1;
    const double above = up * w[j];
    double below = 0;
    // With positive_only a lower point at or below 0 is not evaluated and adds nothing to either
    // sum, while its upper partner still counts.
    if (!positive_only || mu - j * step > 0) {
      if (inverse(mu - j * step, a, &down) != 0) return 1;
      below = down * w[j];
    }
    sum += above + below;
    squares += above * up + below * down;
    // The negated test also stops a sum that has become NaN, which an ordinary greater-than would
    // let through.
    if (!(squares <= half_max) || below > half_max) return 1;
    // Ends the loop early once both new contributions fall under a k-th part of the rounding
    // tolerance of the sum.
    const double small = sum * fuzz / k;
    if (std::fabs(above) < small && std::fabs(below) < small) break;
  }
  *mean = sum;
  // Mean of the squares minus the square of the mean. Rounding can push it slightly below 0 when
  // the spread is tiny, hence the test before the root.
  const double variance = squares - sum * sum;
  *sd = variance > 0 ? std::sqrt(variance) : 0.0;
  return 0;
}

// The root mean squared error of a median given mean and sd.
void rmse_of(double median, double mean, double sd, double* rmse) {
  if (wzmis(median) || wzmis(mean) || wzmis(sd)) {
    *rmse = missing_value();
    return;
  }
  // Squared bias of the median plus the variance. Median 2, mean 5 and sd 4 give 9 + 16 = 25, so
  // the result is 5.
  const double v = (mean - median) * (mean - median) + sd * sd;
  *rmse = v > 0 ? std::sqrt(v) : 0.0;
}

// Pads the name with blanks to 8 bytes, compares it case-sensitively and returns the 1-based
// position in the list, or 0 without a match. Only the first 8 characters of a longer name take
// part.
std::int32_t keyword(const char* name, std::int32_t length, const char* const* words, std::int32_t count) {
  char field[8];
  std::memset(field, ' ', sizeof field);
  if (name != nullptr && length > 0) std::memcpy(field, name, static_cast<std::size_t>(std::min(length, 8)));
  for (std::int32_t i = 0; i < count; ++i) {
    if (std::memcmp(field, words[i], 8) == 0) return i + 1;
  }
  return 0;
}

}  // namespace

// Power with the special cases settled before any logarithm is taken. The error is 1 for overflow,
// 2 for a negative base with a non-integer exponent and 3 for base 0 with an exponent at or below
// 0. Base 0 is tested first, so 0 to the power 0 is an error and not 1. Underflow is no error and
// gives 0.
double zpower(double x, double y, std::int32_t* error) {
  *error = 0;
  if (x == 0) {
    if (y > 0) return 0.0;
    *error = 3;
    return missing_value();
  }
  if (y == 0) return 1.0;
  if (y == 1) return x;
  bool negate = false;
  if (x < 0) {
    if (!is_integer(y)) {
      *error = 2;
      return missing_value();
    }
    // The rest works on the absolute base and an odd exponent restores the sign at the end: -2 to
    // the power 3 becomes 8, then -8.
    negate = std::fmod(y, 2.0) != 0;
    x = -x;
  }
  if (x == 1) return negate ? -1.0 : 1.0;
  // An exponent this large is decided by direction alone, without multiplying it by the logarithm:
  // a base below 1 with a positive exponent, or above 1 with a negative one, vanishes, and the
  // other pairs overflow.
  if (std::fabs(y) >= clamp) {
    if ((x <= 1 && y > 0) || (x > 1 && y <= 0)) return 0.0;
    *error = 1;
    return missing_value();
  }
  const double t = y * std::log(x) * log_margin;
  if (t >= exp_high) {
    *error = 1;
    return missing_value();
  }
  if (t <= exp_low) return 0.0;
  double result;
  // Repeated squaring reads the exponent bit by bit. For 3 to the power 5 the result becomes 3,
  // the base goes to 9 and then 81, and the last bit gives 3 * 81 = 243.
  if (is_integer(y) && std::fabs(t) < squaring_limit) {
    auto e = static_cast<std::uint64_t>(std::fabs(y));
    double base = x;
    result = 1.0;
    while (e != 0) {
      if (e & 1) result *= base;
      e >>= 1;
      // No squaring after the last bit, since that product would not be used.
      if (e != 0) base *= base;
    }
    // A negative exponent was computed with its absolute value, so the reciprocal is taken once at
    // the end.
    if (y < 0) result = 1.0 / result;
  } else {
    result = std::pow(x, y);
  }
  return negate ? -result : result;
}

std::int32_t ztstlf(double x, double a, double* out) {
  if (wzmis(x)) return set_missing(out, -1);
  if (wzmis(a)) a = 0;
  // A missing shift was taken as 0 above. The shifted value must be strictly positive, whereas
  // ztstsf also accepts 0.
  if (x + a <= 0) return set_missing(out, 1);
  *out = std::log(x + a);
  return 0;
}

std::int32_t ztstli(double y, double a, double* out) {
  if (wzmis(y)) return set_missing(out, -1);
  if (wzmis(a)) a = 0;
  // Only the upper end needs a guard, because a very negative y makes the exponential vanish and
  // leaves -a.
  if (y > exp_high) return set_missing(out, 1);
  *out = std::exp(y) - a;
  return 0;
}

std::int32_t ztstsf(double x, double a, double* out) {
  if (wzmis(x)) return set_missing(out, -1);
  if (wzmis(a)) a = 0;
  if (x + a < 0) return set_missing(out, 1);
  *out = std::sqrt(x + a);
  return 0;
}

std::int32_t ztstsi(double y, double a, double* out) {
  if (wzmis(y)) return set_missing(out, -1);
  if (wzmis(a)) a = 0;
  // The magnitude is tested before squaring. The sign of y is lost: 3 and -3 both return 9 - a.
  if (std::fabs(y) > clamp) return set_missing(out, 1);
  *out = y * y - a;
  return 0;
}

// LOGIT keeps a missing input's own code in its output.
std::int32_t ztstgf(double x, double a, double* out) {
  if (wzmis(x)) {
    *out = x;
    return -1;
  }
  if (wzmis(a)) a = 1;
  // The factor a scales x into the interval from 0 to 1, and the odds p / (1 - p) are then logged.
  // With a = 1, x = 0.8 gives odds 4 and the result 1.386. A p of 0 or below, or above 1, gives
  // odds that are not positive and ends with code 1.
  const double p = a * x;
  const double q = divide(p, 1 - p);
  if (wzmis(q) || q <= 0) return set_missing(out, 1);
  *out = std::log(q);
  return 0;
}

std::int32_t ztstgi(double y, double a, double* out) {
  if (wzmis(y)) {
    *out = y;
    return -1;
  }
  if (wzmis(a)) a = 1;
  const double t = -y;
  double logistic;
  // Outside the range of the exponential the logistic curve is flat, so its limits 1 and 0 are
  // used and the exponential is not evaluated.
  if (t < exp_low) {
    logistic = 1.0;
  } else if (t > exp_high) {
    logistic = 0.0;
  } else {
    logistic = 1.0 / (std::exp(t) + 1.0);
  }
  *out = divide(logistic, a);
  return 0;
}

std::int32_t ztstbf(double x, double lambda, double* out) {
  if (wzmis(x)) return set_missing(out, -1);
  // A missing lambda means no transform: the value passes through unchanged, and ztstbi mirrors
  // this.
  if (wzmis(lambda)) {
    *out = x;
    return 0;
  }
  // The Box-Cox formula tends to the logarithm as lambda nears 0, where subtracting 1 from a power
  // close to 1 would lose its digits. The inverse switches at the same limit, so the pair stays
  // consistent.
  if (std::fabs(lambda) < boxcox_log_limit) return ztstlf(x, 0.0, out);
  std::int32_t error = 0;
  // With lambda 0.5, x = 9 gives (3 - 1) / 0.5 = 4. For positive lambda x = 0 is accepted and
  // gives -1 / lambda.
  const double p = zpower(x, lambda, &error);
  if (error != 0) return set_missing(out, 1);
  const double q = divide(p - 1, lambda);
  if (clamped(q)) return set_missing(out, 1);
  *out = q;
  return 0;
}

std::int32_t ztstbi(double y, double lambda, double* out) {
  if (wzmis(y)) return set_missing(out, -1);
  if (wzmis(lambda)) {
    *out = y;
    return 0;
  }
  if (std::fabs(lambda) < boxcox_log_limit) return ztstli(y, 0.0, out);
  std::int32_t error = 0;
  // Solves the forward formula for x: lambda 0.5 and y = 4 give 3 to the power 2, which is 9.
  const double v = zpower(lambda * y + 1, 1 / lambda, &error);
  if (error != 0) return set_missing(out, 1);
  *out = v;
  return 0;
}

std::int32_t ztstf(double x, std::int32_t type, double a, double* out) {
  switch (type) {
    case TRANSFORM_LOG:
      return ztstlf(x, a, out);
    case TRANSFORM_SQRT:
      return ztstsf(x, a, out);
    case TRANSFORM_LOGIT:
      return ztstgf(x, a, out);
    case TRANSFORM_BOXCOX:
      return ztstbf(x, a, out);
    // An unknown type is the identity, but a missing value still reports -1.
    default:
      *out = x;
      return wzmis(x) ? -1 : 0;
  }
}

std::int32_t ztsti(double y, std::int32_t type, double a, double* out) {
  switch (type) {
    case TRANSFORM_LOG:
      return ztstli(y, a, out);
    case TRANSFORM_SQRT:
      return ztstsi(y, a, out);
    case TRANSFORM_LOGIT:
      return ztstgi(y, a, out);
    case TRANSFORM_BOXCOX:
      return ztstbi(y, a, out);
    default:
      *out = y;
      return wzmis(y) ? -1 : 0;
  }
}

std::int32_t ztstfv(const double* x, std::int32_t n, std::int32_t type, double a, double* out) {
  if (n < 1 || x == nullptr || out == nullptr) return -1;
  std::int32_t result = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    // One failure does not stop the loop, and a missing input is no failure for the series. Each
    // value is read before its output is written, so x and out may be the same array.
    if (ztstf(x[i], type, a, &out[i]) == 1) result = 1;
  }
  return result;
}

std::int32_t ztstiv(const double* y, std::int32_t n, std::int32_t type, double a, double* out) {
  if (n < 1 || y == nullptr || out == nullptr) return -1;
  std::int32_t result = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (ztsti(y[i], type, a, &out[i]) == 1) result = 1;
  }
  return result;
}

std::int32_t ztstniw(std::int32_t k, std::int32_t m, double* w) {
  // The array w must hold k + 1 doubles, the centre weight and one for each step, each step weight
  // serving both sides of mu.
  if (k < 1 || m < 1 || w == nullptr) return -1;
  const double h = 1.0 / m;
  w[0] = h * normal_density_0;
  for (std::int32_t j = 1; j <= k; ++j) {
    const double z = j * h;
    // Normal density times the step width, so the centre weight plus twice the others comes close
    // to 1. For m = 1 and k = 3 they are 0.3989, 0.2420, 0.0540 and 0.0044, in total about 0.9997.
    w[j] = h * normal_density_0 * std::exp(-z * z / 2);
  }
  return 0;
}

// Closed-form moments of a shifted lognormal variable. Each output is stored once it is known, so
// an early return leaves the later ones missing. For mu 0, sigma 1 and a 0 the median is 1, the
// mean 1.6487 and the sd about 2.161.
std::int32_t ztstle(double mu, double sigma, double a, double* median, double* mean, double* sd) {
  const double missing = missing_value();
  *median = *mean = *sd = missing;
  if (wzmis(mu)) return -1;
  if (wzmis(a)) a = 0;
  if (mu > exp_high) return 1;
  const double level = std::exp(mu);
  *median = level - a;
  if (wzmis(sigma)) return -1;
  const double s = sigma * sigma / 2;
  if (s > exp_high) return 1;
  const double e = std::exp(s);
  if (level > clamp || e > clamp) return 1;
  *mean = level * e - a;
  if (level * e > clamp) return 1;
  // Since e is the exponential of half the variance, its square minus 1 is the squared ratio of sd
  // to unshifted mean.
  const double spread = e * e - 1;
  *sd = spread <= 0 ? 0.0 : level * e * std::sqrt(spread);
  return 0;
}

// Moments of the square of a normal variable: the mean is mu squared plus the variance v, and the
// variance of the square is 2 v v + 4 mu2 v. For mu 3, sigma 1 and a 0 the mean is 10 and the sd
// the root of 38, about 6.16. The median output is the inverse taken at mu.
std::int32_t ztstse(double mu, double sigma, double a, double* median, double* mean, double* sd) {
  const double missing = missing_value();
  *median = *mean = *sd = missing;
  if (wzmis(mu)) return -1;
  if (wzmis(a)) a = 0;
  if (std::fabs(mu) > clamp) return 1;
  const double mu2 = mu * mu;
  *median = mu2 - a;
  if (wzmis(sigma)) return -1;
  if (std::fabs(sigma) > clamp) return 1;
  const double v = sigma * sigma;
  if (mu2 > half_max || v > half_max) return 1;
  *mean = mu2 + v - a;
  constexpr double square_limit = 1.3407807929942597e152;
  // Keeps the product under the root finite: with both terms at the limit it is about 1.1e305. The
  // mean is already stored and stays valid.
  if (mu2 > square_limit || v > square_limit) return 1;
  *sd = std::sqrt((2 * v + 4 * mu2) * v);
  return 0;
}

std::int32_t ztstge(double mu, double sigma, double a, std::int32_t k, std::int32_t m, const double* w,
                    double* median, double* mean, double* sd) {
  return quadrature_estimate(&ztstgi, false, mu, sigma, a, k, m, w, median, mean, sd);
}

std::int32_t ztstbe(double mu, double sigma, double lambda, std::int32_t k, std::int32_t m, const double* w,
                    double* median, double* mean, double* sd) {
  // Lambda travels in the parameter slot that carries the scale factor for the logit.
  return quadrature_estimate(&ztstbi, true, mu, sigma, lambda, k, m, w, median, mean, sd);
}

std::int32_t ztstlm(double mu, double sigma, double a, double* median, double* rmse) {
  double mean, sd;
  const std::int32_t result = ztstle(mu, sigma, a, median, &mean, &sd);
  // The error becomes missing as soon as one moment is, while the median can still hold a value.
  rmse_of(*median, mean, sd, rmse);
  return result;
}

std::int32_t ztstsm(double mu, double sigma, double a, double* median, double* rmse) {
  double mean, sd;
  const std::int32_t result = ztstse(mu, sigma, a, median, &mean, &sd);
  rmse_of(*median, mean, sd, rmse);
  return result;
}

std::int32_t ztstgm(double mu, double sigma, double a, std::int32_t k, std::int32_t m, const double* w,
                    double* median, double* rmse) {
  double mean, sd;
  const std::int32_t result = ztstge(mu, sigma, a, k, m, w, median, &mean, &sd);
  rmse_of(*median, mean, sd, rmse);
  return result;
}

std::int32_t ztstbm(double mu, double sigma, double lambda, std::int32_t k, std::int32_t m, const double* w,
                    double* median, double* rmse) {
  double mean, sd;
  const std::int32_t result = ztstbe(mu, sigma, lambda, k, m, w, median, &mean, &sd);
  rmse_of(*median, mean, sd, rmse);
  return result;
}

namespace {

// The weights of the quadrature types, filled when their first element is
// missing; false when there are none to use.
bool quadrature_weights(std::int32_t k, std::int32_t m, double* w) {
  if (w == nullptr) return false;
  // The filled table belongs to one pair of k and m. A caller that changes either must set the
  // first element to missing again, or the old weights are used with the new grid.
  if (wzmis(w[0]) && ztstniw(k, m, w) != 0) return false;
  return true;
}

}  // namespace

std::int32_t ztste(double mu, double sigma, std::int32_t type, double a, std::int32_t k, std::int32_t m,
                   double* w, double* mean, double* sd) {
  double median;
  switch (type) {
    case TRANSFORM_LOG:
      return ztstle(mu, sigma, a, &median, mean, sd);
    case TRANSFORM_SQRT:
      return ztstse(mu, sigma, a, &median, mean, sd);
    case TRANSFORM_LOGIT:
    case TRANSFORM_BOXCOX:
      if (!quadrature_weights(k, m, w)) {
        *mean = *sd = missing_value();
        return -1;
      }
      return type == TRANSFORM_LOGIT ? ztstge(mu, sigma, a, k, m, w, &median, mean, sd)
                                     : ztstbe(mu, sigma, a, k, m, w, &median, mean, sd);
    default:
      *mean = mu;
      *sd = sigma;
      return 0;
  }
}

std::int32_t ztstm(double mu, double sigma, std::int32_t type, double a, std::int32_t k, std::int32_t m,
                   double* w, double* median, double* rmse) {
  switch (type) {
    case TRANSFORM_LOG:
      return ztstlm(mu, sigma, a, median, rmse);
    case TRANSFORM_SQRT:
      return ztstsm(mu, sigma, a, median, rmse);
    case TRANSFORM_LOGIT:
    case TRANSFORM_BOXCOX:
      if (!quadrature_weights(k, m, w)) {
        *median = *rmse = missing_value();
        return -1;
      }
      return type == TRANSFORM_LOGIT ? ztstgm(mu, sigma, a, k, m, w, median, rmse)
                                     : ztstbm(mu, sigma, a, k, m, w, median, rmse);
    // Without a transform mean and median of a normal variable coincide, so the root mean squared
    // error is just sigma.
    default:
      *median = mu;
      *rmse = sigma;
      return 0;
  }
}

std::int32_t ztstev(const double* mu, const double* sigma, std::int32_t n, std::int32_t type, double a,
                    std::int32_t k, std::int32_t m, double* w, double* mean, double* sd) {
  if (n < 1 || mu == nullptr || sigma == nullptr || mean == nullptr || sd == nullptr) return -1;
  // Tested once ahead of the loop, so the outputs stay untouched when the weights are absent. The
  // first element fills the table if needed and the others reuse it.
  if ((type == TRANSFORM_LOGIT || type == TRANSFORM_BOXCOX) && w == nullptr) return -1;
  std::int32_t result = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (ztste(mu[i], sigma[i], type, a, k, m, w, &mean[i], &sd[i]) > 0) result = 1;
  }
  return result;
}

std::int32_t ztstmv(const double* mu, const double* sigma, std::int32_t n, std::int32_t type, double a,
                    std::int32_t k, std::int32_t m, double* w, double* median, double* rmse) {
  if (n < 1 || mu == nullptr || sigma == nullptr || median == nullptr || rmse == nullptr) return -1;
  if ((type == TRANSFORM_LOGIT || type == TRANSFORM_BOXCOX) && w == nullptr) return -1;
  std::int32_t result = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (ztstm(mu[i], sigma[i], type, a, k, m, w, &median[i], &rmse[i]) != 0) result = 1;
  }
  return result;
}

std::int32_t ztstnm(const char* name, std::int32_t length) {
  // The position in this list is the returned code, so reordering the words changes the answers.
  // Each word is padded to the 8 bytes that keyword compares.
  static const char* const words[] = {"LOG     ", "SQRT    ", "LOGIT   ", "BOXCOX  "};
  return keyword(name, length, words, 4);
}

std::int32_t ztstopt(const char* name, std::int32_t length) {
  static const char* const words[] = {"INVERSE ", "MEAN    ", "MEDIAN  "};
  return keyword(name, length, words, 3);
}

// Finds a logit scale that brings the largest value below 1 by dividing by the next power of ten.
// A maximum of 250 gives 0.999999 / 1000. A maximum of exactly 100 is scaled to 0.999999, which is
// why the numerator is not 1. Missing and non-positive values are ignored, and without a usable
// maximum a stays missing.
std::int32_t ztstgp(const double* x, std::int32_t n, double* a) {
  double largest = 0;
  for (std::int32_t i = 0; x != nullptr && i < n; ++i) {
    if (!wzmis(x[i]) && x[i] > largest) largest = x[i];
  }
  *a = missing_value();
  if (!(largest > underflow)) return -1;
  std::int32_t error = 0;
  const double power = zpower(10.0, std::ceil(std::log10(largest)), &error);
  if (error != 0) return -1;
  *a = 0.999999 / power;
  return 0;
}

// Computes the factor by which the mean of the r-th power of a normal variable exceeds mu to the
// power r, with r = 1 / lambda and q = sigma / mu. It needs r to be a positive whole number within
// rounding, so a negative lambda is refused. The coefficients array must hold k + 1 doubles.
std::int32_t ztstbe1(const double* mu, const double* sigma, std::int32_t n, std::int32_t k, double lambda,
                     double* coefficients, double* out) {
  if (k < 1 || n < 1 || mu == nullptr || sigma == nullptr || coefficients == nullptr || out == nullptr)
    return -1;
  if (wzmis(lambda) || !(std::fabs(lambda) >= fuzz)) return -1;
  const double r = std::round(1 / lambda);
  if (!(r >= 1 && r < 2147483647.0) || std::fabs(1 / lambda - r) > r * fuzz) return -1;
  // E[(1 + qZ)^r] keeps the even powers of Z: C(r, 2j) q^(2j) E[Z^(2j)],
  // E[Z^(2j)] = (2j - 1)!!, so g(j) = g(j - 1) (r - 2j + 2)(r - 2j + 1) / (2j).
  const auto terms = static_cast<std::int32_t>(std::min<double>(k, std::floor(r / 2)));
  coefficients[0] = 1;
  for (std::int32_t j = 1; j <= k; ++j) {
    // The expansion ends at r / 2, so later coefficients are 0. For r = 4 and k of at least 2 they
    // are 1, 6 and 3, and q = 0.5 gives 1 + 1.5 + 0.1875 = 2.6875.
    coefficients[j] = j <= terms ? coefficients[j - 1] * (r - 2 * j + 2) * (r - 2 * j + 1) / (2.0 * j) : 0.0;
  }
  const double missing = missing_value();
  for (std::int32_t i = 0; i < n; ++i) {
    if (wzmis(mu[i]) || wzmis(sigma[i])) {
      out[i] = missing;
      continue;
    }
    if (std::fabs(sigma[i]) < std::fabs(mu[i]) * fuzz) {
      out[i] = 1;  // no spread: the factor of a constant
      continue;
    }
    const double q = divide(sigma[i], mu[i]);
    if (clamped(q)) {
      out[i] = missing;
      continue;
    }
    const double q2 = q * q;
    double power = 1, sum = 1;
    for (std::int32_t j = 1; j <= terms; ++j) {
      power *= q2;
      const double term = coefficients[j] * power;
      sum += term;
      // Leaves on overflow or NaN, and the same test after the loop turns that sum into a missing
      // value.
      if (!(sum <= half_max)) break;
      if (std::fabs(term) < fuzz / k * sum) break;
    }
    out[i] = sum <= half_max ? sum : missing;
  }
  return 0;
}

}  // namespace statgraph
