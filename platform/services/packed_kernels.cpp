// Kernels on packed matrices and strided updates of the stand-in host: see
// host/packed_kernels.h.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "host/packed_kernels.h"
#include "platform/host.h"

namespace platform {

namespace {

// Computes the dot product of a vector with one row of a packed symmetric matrix, and adds scaled
// vectors with or without strides. The matrix holds just its lower triangle, row after row, so row
// j starts at j(j+1)/2 and elements right of the diagonal are read from their mirror places in
// column j.
double zvdots1(const double* a, std::int32_t j, const double* v, std::int32_t n) {
  const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(j) * (j + 1) / 2;
  double s = 0.0;
  const std::int32_t within = std::min(j + 1, n);
  for (std::int32_t k = 0; k < within; ++k) s += a[row + k] * v[k];
  // With j = 2 and n = 4 the loop above reads a[3] to a[5], and this one reads a[8], which is
  // element (3, 2).
  for (std::int32_t k = j + 1; k < n; ++k) s += a[static_cast<std::ptrdiff_t>(k) * (k + 1) / 2 + j] * v[k];
  return s;
}

void zvxay11(double* d, const double* s, std::int32_t n, double a) {
  for (std::int32_t i = 0; i < n; ++i) d[i] += a * s[i];
}

void zvxayj1(double* x, std::int32_t sx, const double* y, std::int32_t n, double a) {
  // The index is widened first, as i * sx may not fit in 32 bits.
  for (std::int32_t i = 0; i < n; ++i) x[static_cast<std::ptrdiff_t>(i) * sx] += a * y[i];
}

void zvxay1j(double* x, const double* y, std::int32_t sy, std::int32_t n, double a) {
  for (std::int32_t i = 0; i < n; ++i) x[i] += a * y[static_cast<std::ptrdiff_t>(i) * sy];
}

void zvz111(double* x, const double* x0, const double* d, std::int32_t n, double a) {
  for (std::int32_t i = 0; i < n; ++i) x[i] = x0[i] + a * d[i];
}

installer install_packed_kernels([](host& h) {
  h.set<::host::zvdots1_slot>(&zvdots1);
  h.set<::host::zvxay11_slot>(&zvxay11);
  h.set<::host::zvxayj1_slot>(&zvxayj1);
  h.set<::host::zvxay1j_slot>(&zvxay1j);
  h.set<::host::zvz111_slot>(&zvz111);
});

}  // namespace

}  // namespace platform
