// Symmetric eigen solver: see eigen.h. The steps follow the classic
// tridiagonal family: Householder reduction of packed storage, implicit QL
// with block tags, bisection by Sturm counts, inverse iteration and the
// back-transformation, adapted to deliver eigenvalues in descending order.
#include "statgraph/numeric/eigen.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "host/packed_kernels.h"
#include "host/vector_kernels.h"

namespace statgraph {

namespace {

constexpr double EPS = 1.110223024625157e-16;      // machine epsilon
constexpr double SQRT_EPS = 1.053671212772351e-8;  // its square root
constexpr double TINY = 2.225073858507202e-308;    // smallest normal double
constexpr double UNDERFLOW = 1.491668147e-154;     // underflow threshold
constexpr double CLAMP = 1.3407807929943e154;      // overflow clamp of squares
constexpr double BISECT_WIDTH = 2.220446049250314e-16;
constexpr double CLUSTER = 1.110223024625157e-13;
constexpr double DEPENDENT = 2.2250738585072018e-307;
constexpr int QL_SWEEPS = 50;
// Bisection halves a double interval at most about 2100 times before the
// midpoint meets an end; the bound only guards against a broken count.
constexpr int BISECT_STEPS = 2200;

std::ptrdiff_t row_start(std::int32_t i) { return static_cast<std::ptrdiff_t>(i) * (i + 1) / 2; }

double* vector_of(double* z, std::int32_t n, std::int32_t j) {
  return z + static_cast<std::ptrdiff_t>(j) * n;
}

// q / divisor, taken as 0 when the divisor is too small to divide by.
double ratio(double q, double divisor) { return std::fabs(divisor) <= TINY ? 0.0 : q / divisor; }

// Number of eigenvalues of the block p..q below x (Sturm sequence).
std::int32_t sturm(const double* d, const double* e, const double* e2, std::int32_t p, std::int32_t q,
                   double x) {
  std::int32_t count = 0;
  double u = d[p] - x;
  if (u < 0.0) ++count;
  for (std::int32_t i = p + 1; i <= q; ++i) {
    const double previous = u == 0.0 ? std::fabs(e[i]) / EPS : u;
    u = d[i] - x - e2[i] / previous;
    if (u < 0.0) ++count;
  }
  return count;
}

// Gerschgorin interval of the block p..q; NaN ends when an element is not
// finite, so that no eigenvalue is reported for it.
void gersch(const double* d, const double* e, std::int32_t p, std::int32_t q, double& lower, double& upper) {
  lower = upper = d[p];
  for (std::int32_t i = p; i <= q; ++i) {
    double radius = 0.0;
    if (i > p) radius += std::fabs(e[i]);
    if (i < q) radius += std::fabs(e[i + 1]);
    if (!std::isfinite(d[i]) || !std::isfinite(radius)) {
      lower = upper = std::nan("");
      return;
    }
    lower = std::min(lower, d[i] - radius);
    upper = std::max(upper, d[i] + radius);
  }
}

// Eigenvalue k (ascending, from 0) of the block p..q by bisection of
// [lower, upper]; NaN when the interval or the counts are unusable.
double cut(const double* d, const double* e, const double* e2, std::int32_t p, std::int32_t q, std::int32_t k,
           double lower, double upper, double tolerance) {
  if (!std::isfinite(lower) || !std::isfinite(upper) || lower > upper) return std::nan("");
  for (int step = 0; step < BISECT_STEPS; ++step) {
    if (upper - lower <= BISECT_WIDTH * (std::fabs(lower) + std::fabs(upper)) + tolerance) break;
    const double middle = lower + 0.5 * (upper - lower);
    if (middle <= lower || middle >= upper) break;
    if (sturm(d, e, e2, p, q, middle) > k) {
      upper = middle;
    } else {
      lower = middle;
    }
  }
  return lower + 0.5 * (upper - lower);
}

// Last row of the unreduced block that starts at p: the block ends where
// e2 of the next row is 0.
std::int32_t block_end(const double* e2, std::int32_t n, std::int32_t p) {
  std::int32_t q = p;
  while (q + 1 < n && e2[q + 1] != 0.0) ++q;
  return q;
}

// Householder QR with column pivoting of the k x n matrix whose rows are
// the k vectors at x, in place: the vectors become the rows of the
// triangular factor with the columns back in their own places, an
// orthonormal basis of the same span. Scratch 4n doubles. 1 when a pivot
// column is dependent.
std::int32_t modqrd(std::int32_t n, std::int32_t k, double* x, double* scratch) {
  double* norms = scratch;
  double* first_norms = scratch + n;
  double* columns = scratch + 2 * n;  // the original column of each position
  double* row = scratch + 3 * n;
  auto at = [&](std::int32_t r, std::int32_t c) -> double& {
    return x[static_cast<std::ptrdiff_t>(r) * n + c];
  };
  auto column_norm = [&](std::int32_t c, std::int32_t from) {
    double s = 0.0;
    for (std::int32_t r = from; r < k; ++r) s += at(r, c) * at(r, c);
    return std::sqrt(s);
  };
  for (std::int32_t c = 0; c < n; ++c) {
    norms[c] = first_norms[c] = column_norm(c, 0);
    columns[c] = c;
  }
  for (std::int32_t l = 0; l < k; ++l) {
    std::int32_t pivot = l;
    for (std::int32_t c = l + 1; c < n; ++c)
      if (norms[c] > norms[pivot]) pivot = c;
    if (pivot != l) {
      for (std::int32_t r = 0; r < k; ++r) std::swap(at(r, l), at(r, pivot));
      std::swap(norms[l], norms[pivot]);
      std::swap(first_norms[l], first_norms[pivot]);
      std::swap(columns[l], columns[pivot]);
    }
    double length = column_norm(l, l);
    if (!(length > DEPENDENT)) return 1;
    if (l == k - 1) break;  // the last row needs no reflection
    if (at(l, l) < 0.0) length = -length;
    for (std::int32_t r = l; r < k; ++r) at(r, l) /= length;
    at(l, l) += 1.0;
    for (std::int32_t c = l + 1; c < n; ++c) {
      double t = 0.0;
      for (std::int32_t r = l; r < k; ++r) t -= at(r, l) * at(r, c);
      t /= at(l, l);
      for (std::int32_t r = l; r < k; ++r) at(r, c) += t * at(r, l);
      if (norms[c] == 0.0) continue;
      // Downdate the column norm; recompute it when the downdate has lost
      // all precision.
      const double q = std::fabs(at(l, c)) / norms[c];
      const double left = std::max(0.0, 1.0 - q * q);
      const double check = 1.0 + 0.05 * left * (norms[c] / first_norms[c]) * (norms[c] / first_norms[c]);
      if (check != 1.0) {
        norms[c] *= std::sqrt(left);
      } else {
        norms[c] = first_norms[c] = column_norm(c, l + 1);
      }
    }
    at(l, l) = -length;
  }
  for (std::int32_t r = 0; r < k; ++r) {
    for (std::int32_t c = 0; c < n; ++c) row[c] = c < r ? 0.0 : at(r, c);
    for (std::int32_t c = 0; c < n; ++c) at(r, static_cast<std::int32_t>(columns[c])) = row[c];
  }
  return 0;
}

// The power of two that brings the largest magnitude of the packed matrix
// into [1, 2); 0 for a zero matrix or one with an element that is not finite.
int matrix_exponent(std::int32_t n, const double* a) {
  const std::size_t packed = static_cast<std::size_t>(n) * (static_cast<std::size_t>(n) + 1) / 2;
  double largest = 0.0;
  for (std::size_t i = 0; i < packed; ++i) {
    if (!std::isfinite(a[i])) return 0;
    largest = std::max(largest, std::fabs(a[i]));
  }
  return largest > 0.0 ? std::ilogb(largest) : 0;
}

}  // namespace

void ztred3(std::int32_t n, double* a, double* work) {
  double* d = work;
  double* e = work + n;
  double* e2 = work + 2 * n;
  for (std::int32_t i = n - 1; i >= 0; --i) {
    const std::int32_t l = i;  // elements left of the diagonal in row i
    double* row = a + row_start(i);
    double h = 0.0, scale = 0.0;
    for (std::int32_t k = 0; k < l; ++k) {
      d[k] = row[k];
      scale += std::fabs(d[k]);
    }
    if (l < 1 || scale <= TINY) {
      e[i] = 0.0;
      e2[i] = 0.0;
      h = 0.0;
    } else {
      for (std::int32_t k = 0; k < l; ++k) {
        d[k] /= scale;
        h += d[k] * d[k];
      }
      e2[i] = scale * scale * h;
      double f = d[l - 1];
      double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
      e[i] = scale * g;
      h -= f * g;
      d[l - 1] = f - g;
      row[l - 1] = scale * d[l - 1];
      if (l > 1) {
        // p = A u / h in e, then q = p - (uᵀp / 2h) u, then A -= u qᵀ + q uᵀ.
        for (std::int32_t j = 0; j < l; ++j) e[j] = ::host::zvdots1(a, j, d, l);
        f = 0.0;
        for (std::int32_t j = 0; j < l; ++j) {
          e[j] /= h;
          f += e[j] * d[j];
        }
        const double hh = f / (h + h);
        for (std::int32_t j = 0; j < l; ++j) e[j] -= hh * d[j];
        for (std::int32_t j = 0; j < l; ++j) {
          double* rj = a + row_start(j);
          ::host::zvxay11(rj, e, j + 1, -d[j]);
          ::host::zvxay11(rj, d, j + 1, -e[j]);
        }
      }
    }
    d[i] = row[i];
    row[i] = scale * std::sqrt(h);
  }
}

std::int32_t zimtqlv(std::int32_t n, double* work, double* w, double* tags, double* r) {
  const double* d = work;
  const double* e = work + n;
  double* e2 = work + 2 * n;
  for (std::int32_t i = 0; i < n; ++i) {
    w[i] = d[i];
    if (i > 0) r[i - 1] = e[i];
  }
  r[n - 1] = 0.0;
  e2[0] = 0.0;
  std::int32_t last_split = -1, tag = 0;
  bool stalled = false;
  for (std::int32_t l = 0; l < n; ++l) {
    int sweeps = 0;
    double p;
    for (;;) {
      std::int32_t m = l;
      if (!stalled) {
        bool underflowed = false;
        for (; m < n - 1; ++m) {
          if (std::fabs(r[m]) <= EPS * (std::fabs(w[m]) + std::fabs(w[m + 1])) || std::fabs(r[m]) < UNDERFLOW)
            break;
          if (e2[m + 1] == 0.0) {
            underflowed = true;
            break;
          }
        }
        if (underflowed) {
          last_split = m;
          ++tag;
        } else if (m > last_split) {
          if (m != n - 1) e2[m + 1] = 0.0;
          last_split = m;
          ++tag;
        }
      } else {
        // The last sweep changed nothing: accept w(l) when its coupling is
        // negligible, else give up.
        stalled = false;
        if (std::fabs(r[l]) > UNDERFLOW &&
            (std::fabs(w[l]) > EPS || std::fabs(r[l]) > SQRT_EPS * std::fabs(w[l])))
          return -(l + 1);
        if (l > last_split) {
          if (l != n - 1) e2[l + 1] = 0.0;
          last_split = l;
          ++tag;
        }
      }
      p = w[l];
      if (m == l) break;
      if (sweeps == QL_SWEEPS) return -(l + 1);
      ++sweeps;
      // Shift by the eigenvalue of the leading 2 x 2 block nearer to w(l).
      double g = (w[l + 1] - p) / (2.0 * r[l]);
      double h = std::fabs(g) > 1.0 ? std::fabs(g) * std::sqrt(1.0 / (g * g) + 1.0) : std::sqrt(g * g + 1.0);
      g = w[m] - p + r[l] / (g + (g >= 0.0 ? h : -h));
      double s = 1.0, c = 1.0;
      p = 0.0;
      for (std::int32_t i = m - 1; i >= l; --i) {
        const double f = s * r[i];
        const double b = c * r[i];
        if (std::fabs(f) >= std::fabs(g)) {
          c = ratio(g, f);
          const double root = std::sqrt(c * c + 1.0);
          r[i + 1] = f * root;
          s = 1.0 / root;
          c *= s;
        } else {
          s = ratio(f, g);
          const double root = std::sqrt(s * s + 1.0);
          r[i + 1] = g * root;
          c = 1.0 / root;
          s *= c;
        }
        g = w[i + 1] - p;
        const double t = (w[i] - g) * s + 2.0 * c * b;
        p = s * t;
        w[i + 1] = g + p;
        g = c * t - b;
      }
      const double old = r[l];
      w[l] -= p;
      r[l] = g;
      r[m] = 0.0;
      if (std::fabs(p) <= TINY && std::fabs(r[l] - old) <= TINY) stalled = true;
    }
    // Insert w(l) among the converged values, keeping them descending.
    std::int32_t i = l;
    while (i > 0 && p > w[i - 1]) {
      w[i] = w[i - 1];
      tags[i] = tags[i - 1];
      --i;
    }
    w[i] = p;
    tags[i] = tag;
  }
  e2[0] = 2.0;
  return 0;
}

std::int32_t zbisect(std::int32_t n, std::int32_t m, double eps1, double* work, double* w, double* tags,
                     double*) {
  const double* d = work;
  const double* e = work + n;
  double* e2 = work + 2 * n;
  for (std::int32_t i = 1; i < n; ++i)
    if (std::fabs(e[i]) <= EPS * (std::fabs(d[i]) + std::fabs(d[i - 1]))) e2[i] = 0.0;
  double lower, upper;
  gersch(d, e, 0, n - 1, lower, upper);
  double widen = n * EPS * std::max(std::fabs(lower), std::fabs(upper));
  lower -= widen;
  upper += widen;

  std::int32_t found = 0, tag = 0;
  for (std::int32_t p = 0; p < n;) {
    const std::int32_t q = block_end(e2, n, p);
    ++tag;
    double low, high;
    gersch(d, e, p, q, low, high);
    widen = (q - p + 1) * EPS * std::max(std::fabs(low), std::fabs(high));
    low = std::max(low - widen, lower);
    high = std::min(high + widen, upper);
    const double tolerance = eps1 <= 0.0 ? widen : eps1;
    for (std::int32_t k = 0; k <= q - p; ++k) {
      const double x = cut(d, e, e2, p, q, k, low, high, tolerance);
      if (std::isnan(x)) continue;
      // Keep w descending; among equal values the later block goes last.
      std::int32_t i = found++;
      while (i > 0 && x > w[i - 1]) {
        w[i] = w[i - 1];
        tags[i] = tags[i - 1];
        --i;
      }
      w[i] = x;
      tags[i] = tag;
    }
    p = q + 1;
  }
  std::int32_t wanted = m >= 0 ? std::min(m, found) : std::min(-m, found);
  if (m < 0) {
    // The smallest come last: move them to the front, still descending.
    std::memmove(w, w + (found - wanted), sizeof(double) * static_cast<std::size_t>(wanted));
    std::memmove(tags, tags + (found - wanted), sizeof(double) * static_cast<std::size_t>(wanted));
  }
  e2[0] = 2.0;
  return wanted;
}

std::int32_t ztinvit(std::int32_t n, std::int32_t m, double* work, const double* w, const double* tags,
                     double* z, double* scratch) {
  const double* d = work;
  const double* e = work + n;
  const double* e2 = work + 2 * n;
  double* rv1 = scratch;
  double* rv2 = scratch + n;
  double* rv3 = scratch + 2 * n;
  double* rv4 = scratch + 3 * n;
  double* rv6 = scratch + 4 * n;
  if (m <= 0) return 0;
  std::int32_t result = 0;
  const double order = 1.0 - e2[0];  // -1 for descending eigenvalues
  std::int32_t tag = 0;
  for (std::int32_t p = 0; p < n;) {
    const std::int32_t q = block_end(e2, n, p);
    const std::int32_t size = q - p + 1;
    ++tag;
    bool first = true;
    double x0 = 0.0, eps2 = 0.0, eps3 = 0.0, eps4 = 0.0, start = 0.0;
    std::int32_t group = 0, moving = p;
    for (std::int32_t r = 0; r < m; ++r) {
      if (static_cast<std::int32_t>(tags[r]) != tag) continue;
      double x1 = w[r];
      double* zr = vector_of(z, n, r);
      std::fill(zr, zr + n, 0.0);
      if (size == 1) {
        zr[p] = 1.0;
        x0 = x1;
        continue;
      }
      if (first) {
        double norm = std::fabs(d[p]);
        for (std::int32_t i = p + 1; i <= q; ++i) norm += std::fabs(e[i]) + std::fabs(d[i]);
        eps2 = 1.0e-3 * norm;
        eps3 = EPS * norm;
        eps4 = size * eps3;
        start = eps4 / std::sqrt(static_cast<double>(size));
        moving = p;
        group = 0;
        first = false;
      } else if (std::fabs(x1 - x0) >= eps2) {
        group = 0;
      } else {
        ++group;
        if (order * (x1 - x0) <= 0.0) x1 = x0 + order * eps3;
      }

      // Factor the shifted matrix with partial pivoting.
      double u = 0.0, v = 0.0, xu = 0.0;
      for (std::int32_t i = p; i <= q; ++i) {
        rv6[i] = start;
        if (i != p) {
          if (std::fabs(e[i]) >= std::fabs(u)) {
            xu = u / e[i];
            rv4[i] = xu;
            rv1[i - 1] = e[i];
            rv2[i - 1] = d[i] - x1;
            rv3[i - 1] = i != q ? e[i + 1] : 0.0;
            u = v - xu * rv2[i - 1];
            v = -xu * rv3[i - 1];
            continue;
          }
          xu = e[i] / u;
          rv4[i] = xu;
          rv1[i - 1] = u;
          rv2[i - 1] = v;
          rv3[i - 1] = 0.0;
        }
        u = d[i] - x1 - xu * v;
        if (i != q) v = e[i + 1];
      }
      if (u == 0.0) u = eps3;
      rv1[q] = u;
      rv2[q] = 0.0;
      rv3[q] = 0.0;

      std::int32_t warning = 0;
      double length = 0.0;
      for (std::int32_t its = 1;; ++its) {
        for (std::int32_t i = q; i >= p; --i) {
          rv6[i] = (rv6[i] - u * rv2[i] - v * rv3[i]) / rv1[i];
          v = u;
          u = rv6[i];
        }
        // Orthogonalise against the earlier vectors of the group.
        std::int32_t j = r;
        for (std::int32_t k = 0; k < group; ++k) {
          do --j;
          while (static_cast<std::int32_t>(tags[j]) != tag);
          const double* zj = vector_of(z, n, j);
          const double dot = ::host::zinner(rv6 + p, zj + p, size);
          ::host::zvaxpy(rv6 + p, rv6 + p, zj + p, size, -dot);
        }
        length = 0.0;
        for (std::int32_t i = p; i <= q; ++i) length += std::fabs(rv6[i]);
        if (length >= 1.0) break;
        if (its > 2 && length >= 0.01) {
          warning = -10;
          break;
        }
        if (its > 9 && length >= 1.0e-4) {
          warning = -20;
          break;
        }
        if (its > 9 && length > 0.0) {
          warning = -30;
          break;
        }
        // A vector that stays 0 once the restart component has visited
        // every row of the block is given up: it is left 0.
        if (its > 9 + size) {
          warning = -30;
          break;
        }
        if (length == 0.0) {
          rv6[moving] = eps4;
          if (++moving > q) moving = p;
        } else {
          const double scale = eps4 / length;
          for (std::int32_t i = p; i <= q; ++i) rv6[i] *= scale;
        }
        // Apply the elimination to the next right-hand side.
        for (std::int32_t i = p + 1; i <= q; ++i) {
          double t = rv6[i];
          if (rv1[i - 1] == e[i]) {  // rows i - 1 and i were interchanged
            t = rv6[i - 1];
            rv6[i - 1] = rv6[i];
          }
          rv6[i] = t - rv4[i] * rv6[i - 1];
        }
      }
      result = std::min(result, warning);
      if (length > 0.0) {
        double largest = 0.0;
        for (std::int32_t i = p; i <= q; ++i) largest = std::max(largest, std::fabs(rv6[i]));
        if (largest > CLAMP / std::sqrt(static_cast<double>(size)))
          for (std::int32_t i = p; i <= q; ++i) rv6[i] /= largest;
        const double norm2 = std::sqrt(::host::zinner(rv6 + p, rv6 + p, size));
        for (std::int32_t i = p; i <= q; ++i) zr[i] = rv6[i] / norm2;
      }
      x0 = x1;
    }
    p = q + 1;
  }
  return result;
}

void ztrbak3(std::int32_t n, std::int32_t m, const double* a, double* z) {
  for (std::int32_t i = 1; i < n; ++i) {
    const double* row = a + row_start(i);
    const double h = row[i];
    if (!(std::fabs(h) > UNDERFLOW)) continue;
    for (std::int32_t j = 0; j < m; ++j) {
      double* zj = vector_of(z, n, j);
      const double s = ::host::zinner(row, zj, i) / h / h;
      ::host::zvaxpy(zj, zj, row, i, -s);
    }
  }
}

std::int32_t zeiggrp(std::int32_t n, std::int32_t m, const double* work, const double* w, double* z,
                     double* scratch) {
  const double* d = work;
  const double* e = work + n;
  double size = std::fabs(d[0]);
  for (std::int32_t i = 1; i < n; ++i) size += std::fabs(d[i]) + std::fabs(e[i]);
  const double tolerance = CLUSTER * size;
  for (std::int32_t i = 0; i < m;) {
    std::int32_t j = i;
    while (j + 1 < m && std::fabs(w[j] - w[j + 1]) < tolerance) ++j;
    if (j > i && modqrd(n, j - i + 1, vector_of(z, n, i), scratch) != 0) return 1;
    i = j + 1;
  }
  return 0;
}

void zeigref(std::int32_t n, std::int32_t m, double* z) {
  const double negligible = n * 1.110223024625157e-14;
  for (std::int32_t j = 0; j < m; ++j) {
    double* zj = vector_of(z, n, j);
    for (std::int32_t i = 0; i < n; ++i)
      if (std::fabs(zj[i]) <= negligible) zj[i] = 0.0;
    double s = ::host::zvsum(zj, n);
    if (std::fabs(s) < SQRT_EPS) {
      s = zj[0];
      for (std::int32_t i = 1; i < n; ++i)
        if (std::fabs(zj[i]) > std::fabs(s) + SQRT_EPS) s = zj[i];
    }
    if (s < 0.0) ::host::zvscl11(zj, zj, n, -1.0);
  }
}

std::int32_t zeigen2(std::int32_t n, double* a, double* w, std::int32_t m, double* z, double* work) {
  if (n < 1 || m < 0 || m > n || a == nullptr || w == nullptr || work == nullptr || (m > 0 && z == nullptr))
    return 99;
  double* tags = work + 3 * n;
  double* copy = work + 4 * n;
  const auto tridiagonal = static_cast<std::size_t>(3) * static_cast<std::size_t>(n);
  // The splitting and convergence limits of the steps are absolute: the
  // matrix is first brought to a largest element in [1, 2) by a power of two
  // (exact, and a no-op on the vectors), so that every finite matrix meets
  // them at the same place relative to its norm. `a` is overwritten anyway.
  const int exponent = matrix_exponent(n, a);
  if (exponent != 0) {
    const std::size_t packed = static_cast<std::size_t>(n) * (static_cast<std::size_t>(n) + 1) / 2;
    for (std::size_t i = 0; i < packed; ++i) a[i] = std::ldexp(a[i], -exponent);
  }
  const auto restore = [&](std::int32_t rc) {
    if (exponent != 0)
      for (std::int32_t i = 0; i < n; ++i) w[i] = std::ldexp(w[i], exponent);
    return rc;
  };
  ztred3(n, a, work);
  std::memcpy(copy, work, sizeof(double) * tridiagonal);
  const bool ql_failed = zimtqlv(n, work, w, tags, work + 7 * static_cast<std::ptrdiff_t>(n)) != 0;
  if (ql_failed) {
    std::memcpy(work, copy, sizeof(double) * tridiagonal);
    if (zbisect(n, n, 0.0, work, w, tags, work + 7 * static_cast<std::ptrdiff_t>(n)) < n) return 98;
  }
  if (m < 1 || z == nullptr) return restore(ql_failed ? -1 : 0);
  const std::int32_t result = ztinvit(n, m, work, w, tags, z, work + 4 * static_cast<std::ptrdiff_t>(n));
  ztrbak3(n, m, a, z);
  if (m > 1 && zeiggrp(n, m, work, w, z, work + 4 * static_cast<std::ptrdiff_t>(n)) != 0) return restore(97);
  zeigref(n, m, z);
  return restore(ql_failed ? result - 1 : result);
}

}  // namespace statgraph
