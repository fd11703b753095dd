#include "statgraph/numeric/axis_scale.h"

#include <algorithm>
#include <cmath>

namespace statgraph {

namespace {

// Relative tolerance of the rounding: the square root of 2^-53.
constexpr double bin_fuzz = 1.053671212772351e-08;
constexpr std::int32_t max_nice = 10;
// Decades tried above the list before an exact count is given up.
constexpr std::int32_t max_retries = 5;

// Truncates toward zero; a value that is not a number or does not fit a
// 32-bit integer gives -1, which callers report as a negative count.
std::int32_t to_count(double v) {
  if (!(v > -2147483648.0 && v < 2147483648.0)) return -1;
  return static_cast<std::int32_t>(v);
}

}  // namespace

void multiples(double* values, std::int32_t count, std::int32_t factor) {
  for (std::int32_t i = 0; i < count; ++i) values[i] *= factor;
}

void bubbles(double* values, std::int32_t count) {
  // Each pass carries the largest remaining value to the end, so the next
  // pass is one comparison shorter; a pass without exchanges ends it.
  for (std::int32_t last = count - 1; last > 0; --last) {
    bool exchanged = false;
    for (std::int32_t i = 0; i < last; ++i) {
      if (values[i] > values[i + 1]) {
        std::swap(values[i], values[i + 1]);
        exchanged = true;
      }
    }
    if (!exchanged) break;
  }
}

double initscale(const double* nice, double* thresholds, std::int32_t m, axis_scale* out) {
  for (std::int32_t i = 0; i < m; ++i) thresholds[i] = std::sqrt(nice[i] * nice[i + 1]);
  const double d = (out->high - out->low) / out->step;
  const double p = std::pow(10.0, std::floor(std::log10(d)));
  std::int32_t index = m;
  for (std::int32_t i = 0; i < m; ++i) {
    if (d / p < thresholds[i]) {
      index = i;
      break;
    }
  }
  out->index = index;
  return p;
}

std::int32_t setscale(const double* nice, double p, double eps, axis_scale* out, double* k_lo) {
  const double step = p * nice[out->index];
  out->step = step;
  const double lo_multiple = std::floor((out->low + eps) / step);
  const double hi_multiple = std::ceil((out->high - eps) / step);
  out->low = lo_multiple * step;
  out->high = hi_multiple * step;
  *k_lo = lo_multiple;
  return to_count((hi_multiple - lo_multiple) * (1.0 + bin_fuzz));
}

std::int32_t round1(const double* nice, double eps, double* thresholds, char mode, axis_scale* out) {
  const double a = out->low, b = out->high;
  const std::int32_t nq = out->index;
  const double p = initscale(nice, thresholds, nq - 1, out);
  double k_lo = 0;
  const std::int32_t count = setscale(nice, p, eps, out, &k_lo);
  if (count < 0) return -5;
  const double span = count * out->step;
  switch (mode) {
    case 'L':
      out->low = a;
      out->high = a + span;
      break;
    case 'U':
      out->high = b;
      out->low = std::min(b - span, a);
      break;
    case 'E':
      out->low = std::min((a + b) / 2 - span / 2, a);
      out->high = std::max(out->low + span, b);
      break;
    default:
      break;
  }
  return count;
}

std::int32_t round2(double* nice, double eps, double* thresholds, axis_scale* out, char mode) {
  const double a = out->low, b = out->high;
  const std::int32_t nq = out->index;
  const std::int32_t wanted = to_count(out->step);
  const double p = initscale(nice, thresholds, nq - 1, out);
  std::int32_t retries = 0;
  double k_lo = 0;
  std::int32_t count = setscale(nice, p, eps, out, &k_lo);
  while (count > wanted) {
    if (out->index < nq - 1) {
      ++out->index;
    } else {
      if (retries == max_retries) return -4;
      multiples(nice, nq, 10);
      multiples(thresholds, nq - 1, 10);
      out->index = 0;
      ++retries;
    }
    // Every attempt rounds the range itself: rounding an already rounded
    // range to a coarser step can widen it past what that step needs.
    out->low = a;
    out->high = b;
    count = setscale(nice, p, eps, out, &k_lo);
  }
  if (count < 0) return -5;
  const double step = out->step;
  switch (mode) {
    case 'U':
      out->high = b;
      out->low = std::min(b - wanted * step, a);
      break;
    case 'L':
      out->low = a;
      out->high = a + wanted * step;
      break;
    case 'E':
      out->low = std::min(out->low - (wanted - count) * step / 2, a);
      out->high = std::max(out->low + wanted * step, b);
      break;
    default:
      out->low = k_lo * step;
      out->high = (k_lo + wanted) * step;
      break;
  }
  return wanted;
}

std::int32_t zqscale(double lo, double hi, std::int32_t n, std::int32_t nq, const double* nice,
                     axis_scale* out, char order, char mode) {
  if (out == nullptr) return -1;
  *out = axis_scale{lo, hi, (hi - lo) / 2, 2};
  if (n == 0) return -1;
  if (nice == nullptr || nq < 1) return -2;

  double values[max_nice];
  double thresholds[max_nice - 1];
  std::int32_t count = std::min(nq, max_nice);
  std::copy(nice, nice + count, values);
  if (count == 1) values[count++] = values[0];
  for (std::int32_t i = 0; i < count; ++i) {
    if (!(values[i] >= 1.0 && values[i] <= 10.0)) return -2;  // also rejects NaN
  }

  double a = std::min(lo, hi), b = std::max(lo, hi);
  double range = b - a;
  const double magnitude = std::max(std::fabs(a), std::fabs(b));
  if (magnitude + range * 0.0001 == magnitude) {
    // The range is empty or too narrow to be seen beside its ends.
    double c = std::fabs(a + b) / 2;
    if (c == 0) c = 1;
    if (mode == 'L') {
      b += 2 * c;
    } else if (mode == 'U') {
      a -= 2 * c;
    } else {
      a -= c;
      b += c;
    }
    range = c;
  }
  const double eps = range * bin_fuzz;
  if (order == 'N') bubbles(values, count);

  *out = axis_scale{a, b, std::fabs(static_cast<double>(n)), count};
  return n > 0 ? round1(values, eps, thresholds, mode, out) : round2(values, eps, thresholds, out, mode);
}

}  // namespace statgraph
