#include "statgraph/numeric/rescale.h"

#include <cfloat>
#include <cmath>

#include "statgraph/numeric/small.h"

namespace statgraph {

namespace {

// Below this range (scaled by the target's width) a series counts as
// constant; above this factor the slope would overflow.
constexpr double TINY_RANGE = 1.491668147e-154;
constexpr double LARGE_FACTOR = 1.3407807929943e+154;

void fill(double* y, std::int32_t n, double v) {
  for (std::int32_t i = 0; i < n; ++i) y[i] = v;
}

}  // namespace

std::int32_t ztsmscl(const double* x, std::int32_t n, double a, double b, std::int32_t reject_missing, double* y,
                     std::int32_t* n_missing) {
  if (n_missing != nullptr) *n_missing = 0;
  if (x == nullptr || y == nullptr || n < 1 || wzmis(a) != 0 || wzmis(b) != 0) return -99;
  double min = DBL_MAX, max = -DBL_MAX;
  std::int32_t present = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (wzmis(x[i]) != 0) continue;
    ++present;
    if (x[i] < min) min = x[i];
    if (x[i] > max) max = x[i];
  }
  const double missing = missing_value();
  if (present == 0 || (present < n && reject_missing != 0)) {
    fill(y, n, missing);
    if (n_missing != nullptr) *n_missing = n - present;
    return 1;
  }
  const double r = max - min, d = b - a;
  if (r <= (std::fabs(d) + 1) * TINY_RANGE) {
    const double middle = (a + b) / 2;
    for (std::int32_t i = 0; i < n; ++i) y[i] = wzmis(x[i]) != 0 ? x[i] : middle;
    return 1;
  }
  if (r < 1 && std::fabs(d) >= r * LARGE_FACTOR) {
    fill(y, n, missing);
    if (n_missing != nullptr) *n_missing = n - present;
    return 1;
  }
  // The line is a + s (x - min): the offsets from min keep the digits that
  // s x + (a - s min) cancels away for values far from 0. A range beyond
  // the largest double is taken at half scale, exactly.
  const double half = std::isfinite(r) ? 1.0 : 0.5;
  const double s = d / (max * half - min * half), low = min * half;
  for (std::int32_t i = 0; i < n; ++i) y[i] = wzmis(x[i]) != 0 ? x[i] : a + s * (x[i] * half - low);
  return 0;
}

}  // namespace statgraph
