#include "statgraph/numeric/hp_filter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "statgraph/numeric/guarded.h"
#include "statgraph/numeric/small.h"

namespace statgraph {

namespace {

bool bad_arguments(const double* series, std::int32_t n, double lambda, const double* work,
                   const double* trend, const double* cycle) {
  return series == nullptr || work == nullptr || n < 1 || !(lambda >= 0) ||
         (trend == nullptr && cycle == nullptr);
}

}  // namespace

std::int32_t lrbchol(double** band, std::int32_t n, std::int32_t m, double tolerance) {
  // A(i, k) for i - m <= k < i lives at band[i - k][k]; D(i) at band[0][i].
  auto at = [band](std::int32_t i, std::int32_t k) -> double& { return band[i - k][k]; };
  std::int32_t failed = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    const std::int32_t j0 = std::max(0, i - m);
    // Row i of L D: subtract the contributions of the earlier columns.
    for (std::int32_t k = j0; k < i; ++k) {
      double s = at(i, k);
      for (std::int32_t l = j0; l < k; ++l) s -= at(i, l) * at(k, l);
      at(i, k) = s;
    }
    // Scale by the pivots into L and form the new pivot.
    double d = band[0][i];
    for (std::int32_t k = j0; k < i; ++k) {
      const double t = std::fabs(band[0][k]) >= tolerance ? at(i, k) / band[0][k] : 0.0;
      d -= t * at(i, k);
      at(i, k) = t;
    }
    band[0][i] = d;
    if (!(d >= tolerance)) failed = 1;  // a pivot that is not a number is lost too
  }
  return failed;
}

void lrbchl2(double** band, double* b, std::int32_t n, std::int32_t m) {
  for (std::int32_t i = 0; i < n; ++i) {
    for (std::int32_t j = std::max(0, i - m); j < i; ++j) b[i] -= band[i - j][j] * b[j];
  }
}

void lbbksub(double** band, double* b, std::int32_t n, std::int32_t m) {
  for (std::int32_t i = 0; i < n; ++i) b[i] /= band[0][i];
  for (std::int32_t i = n - 1; i >= 0; --i) {
    const std::int32_t last = std::min(n - 1, i + m);
    for (std::int32_t j = i + 1; j <= last; ++j) b[i] -= band[j - i][i] * b[j];
  }
}

std::int32_t ztshpf(const double* series, std::int32_t n, double lambda, double* work, double* trend,
                    double* cycle) {
  if (bad_arguments(series, n, lambda, work, trend, cycle)) return -99;
  // Without a trend array the cycle array holds the trend during the solve.
  double* solution = trend != nullptr ? trend : cycle;
  if (lambda < series_guard::underflow || n <= 2) {
    for (std::int32_t i = 0; i < n; ++i) {
      if (trend != nullptr) trend[i] = series[i];
      if (cycle != nullptr) cycle[i] = 0.0;
    }
    return 0;
  }

  double* band[3] = {work, work + n, work + 2 * static_cast<std::ptrdiff_t>(n)};
  const double missing = missing_value();
  for (std::int32_t i = 0; i < n; ++i) solution[i] = series[i];
  if (n == 3) {
    band[0][0] = 1 + lambda;
    band[0][1] = 1 + 4 * lambda;
    band[0][2] = 1 + lambda;
    band[1][0] = band[1][1] = -2 * lambda;
    band[1][2] = missing;
    band[2][0] = lambda;
    band[2][1] = band[2][2] = missing;
  } else {
    for (std::int32_t i = 0; i < n; ++i) {
      band[0][i] = 1 + 6 * lambda;
      band[1][i] = -4 * lambda;
      band[2][i] = lambda;
    }
    band[0][0] = band[0][n - 1] = 1 + lambda;
    band[0][1] = band[0][n - 2] = 1 + 5 * lambda;
    band[1][0] = band[1][n - 2] = -2 * lambda;
    band[1][n - 1] = missing;
    band[2][n - 2] = band[2][n - 1] = missing;
  }

  // The matrix does not depend on the data and every pivot of I + lambda K'K
  // is at least 1 in exact arithmetic, so a pivot counts as lost relative to
  // the matrix's own scale (its largest diagonal element), never to the size
  // of the values: a series in the 1e13 range is as solvable as one near 1.
  const double largest = *std::max_element(band[0], band[0] + n);
  if (lrbchol(band, n, 2, largest * 1e-12) != 0) {
    for (std::int32_t i = 0; i < n; ++i) {
      if (trend != nullptr) trend[i] = missing;
      if (cycle != nullptr) cycle[i] = missing;
    }
    return -1;
  }
  lrbchl2(band, solution, n, 2);
  lbbksub(band, solution, n, 2);
  if (cycle != nullptr) {
    for (std::int32_t i = 0; i < n; ++i) cycle[i] = series[i] - solution[i];
  }
  return 0;
}

std::int32_t ztshpfm(const double* series, std::int32_t n, double lambda, double* work, double* trend,
                     double* cycle, std::int32_t* failed) {
  if (bad_arguments(series, n, lambda, work, trend, cycle)) return -99;
  if (failed != nullptr) *failed = 0;
  const double missing = missing_value();
  std::int32_t i = 0;
  while (i < n) {
    if (wzmis(series[i])) {
      if (trend != nullptr) trend[i] = missing;
      if (cycle != nullptr) cycle[i] = missing;
      ++i;
      continue;
    }
    std::int32_t end = i + 1;
    while (end < n && !wzmis(series[end])) ++end;
    const std::int32_t length = end - i;
    if (ztshpf(series + i, length, lambda, work, trend != nullptr ? trend + i : nullptr,
               cycle != nullptr ? cycle + i : nullptr) < 0 &&
        failed != nullptr) {
      *failed += length;
    }
    i = end;
  }
  return 0;
}

}  // namespace statgraph
