// Vector kernels of the stand-in host: see host/vector_kernels.h.
#include "host/vector_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "platform/host.h"

namespace platform {

namespace {

// Adds in index order from 0.0, so a count of zero or less gives 0.0.
double zinner(const double* x, const double* y, std::int32_t n) {
  double s = 0.0;
  for (std::int32_t i = 0; i < n; ++i) s += x[i] * y[i];
  return s;
}

// Only x is strided; y is read densely. The index is widened before the multiplication because i *
// sx can pass 32 bits: 70000 * 40000 is 2800000000.
double zvdotj1(const double* x, std::int32_t sx, const double* y, std::int32_t n) {
  double s = 0.0;
  for (std::int32_t i = 0; i < n; ++i) s += x[static_cast<std::ptrdiff_t>(i) * sx] * y[i];
  return s;
}

double zvsum(const double* x, std::int32_t n) {
  double s = 0.0;
  for (std::int32_t i = 0; i < n; ++i) s += x[i];
  return s;
}

// The running maximum starts at 0.0, which is also the answer for an empty vector. A NaN component
// compares false in std::max and leaves m as it was.
double zvamxj(const double* x, std::int32_t sx, std::int32_t n) {
  double m = 0.0;
  for (std::int32_t i = 0; i < n; ++i) m = std::max(m, std::fabs(x[static_cast<std::ptrdiff_t>(i) * sx]));
  return m;
}

void zvscl11(const double* x, double* y, std::int32_t n, double a) {
  for (std::int32_t i = 0; i < n; ++i) y[i] = a * x[i];
}

// Element i is read before it is written, so d may be the same array as x or y.
void zvaxpy(double* d, const double* x, const double* y, std::int32_t n, double a) {
  for (std::int32_t i = 0; i < n; ++i) d[i] = x[i] + a * y[i];
}

// Scaled by the largest component so that squares neither overflow nor
// underflow.
double zvenorm(std::int32_t n, std::int32_t sx, const double* x) {
  const double scale = zvamxj(x, sx, n);
  // Returning here keeps 0/0 and infinity/infinity, both NaN, out of the loop below.
  if (scale == 0.0 || !std::isfinite(scale)) return scale;
  double s = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    const double v = x[static_cast<std::ptrdiff_t>(i) * sx] / scale;
    s += v * v;
  }
  // For (3, 4) the scale is 4, s is 0.5625 + 1 = 1.5625, and 4 * 1.25 gives 5.
  return scale * std::sqrt(s);
}

installer install_vector_kernels([](host& h) {
  h.set<::host::zinner_slot>(&zinner);
  h.set<::host::zvdotj1_slot>(&zvdotj1);
  h.set<::host::zvsum_slot>(&zvsum);
  h.set<::host::zvamxj_slot>(&zvamxj);
  h.set<::host::zvscl11_slot>(&zvscl11);
  h.set<::host::zvaxpy_slot>(&zvaxpy);
  h.set<::host::zvenorm_slot>(&zvenorm);
});

}  // namespace

}  // namespace platform
