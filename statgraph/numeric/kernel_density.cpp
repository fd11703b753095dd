// Binned kernel density estimate. The values are spread linearly over a
// grid of G = 256 (or 512) cells, so the cost is one pass over the values
// and two real transforms of G points whatever the number of values. The
// kernel acts as one multiplication per Fourier coefficient; the normal
// kernel's multipliers are skipped once exp would underflow.
//
// Layout of a real transform of M = 2^k points (N = M/2), after zkerft:
//   y[0 .. N]        real parts of X_0 .. X_N
//   y[N+1 .. M-1]    imaginary parts of X_1 .. X_(N-1)
// X_0 and X_N of real data are real, and X_(M-j) = conj(X_j), so these M
// numbers are the whole transform.
#include "statgraph/numeric/kernel_density.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include "host/vector_kernels.h"
#include "runtime/support/text.h"
#include "statgraph/numeric/small.h"

namespace statgraph {

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double EPSILON = 1.110223024625157e-16;
constexpr double SQRT_EPSILON = 1.053671212772351e-08;
// Natural logarithm of DBL_MAX; zkerfit uses it to bound the exponent a * j * j of the normal
// kernel.
constexpr double EXP_LIMIT = 709.78271289339;

struct kernel_constants {
  double c;   // default bandwidth constant
  double k1;  // second moment
  double k2;  // roughness
};

// Indexed directly by kernel_shape, so the order must follow that enum. Row 0 only fills the gap,
// because fitkernel forces the kernel into 1 to 3 before the lookup.
constexpr kernel_constants KERNELS[4] = {
    {0, 0, 0},
    {0.78520352, 1.0, 0.28209479177387814},
    {1.9096135, 0.16666666666666666, 0.6666666666666666},
    {1.738287, 0.2, 0.6},
};

bool present(double v) { return wzmis(v) == 0 && !std::isnan(v); }

// log2 of M when M is a power of two of at least 8, else -1.
std::int32_t grid_order(std::int32_t M) {
  if (M < 8 || (M & (M - 1)) != 0) return -1;
  std::int32_t k = 0;
  while ((1 << k) < M) ++k;
  return k;
}

// Linear interpolation between points i - 1 and i, so i must be at least 1 and the two x values
// must differ.
double interpolate(const double* x, const double* y, std::int32_t i, double at) {
  return y[i - 1] + (at - x[i - 1]) / (x[i] - x[i - 1]) * (y[i] - y[i - 1]);
}

}  // namespace

// Bins the sorted values with zkerset, smooths them with zkerfit, then copies the wanted stretch
// into a curve allocated from the block's pool. The curve and points fields are set only on
// success, whereas weight and amise may already have changed when a failure is returned.
std::int32_t fitkernel(fit_work* work) {
  fit_block* b = work->block;
  if (b->weight < KERNEL_NORMAL || b->weight > KERNEL_QUADRATIC) b->weight = KERNEL_NORMAL;
  const std::int32_t kernel = b->weight;
  const bool normal = kernel == KERNEL_NORMAL;
  const kernel_constants& k = KERNELS[kernel];
  const double C = present(b->param1) ? b->param1 : k.c;
  // A missing bound becomes the extreme that loses in the later std::min or std::max, so it has no
  // effect on the curve's range.
  const double lower = present(b->lower) ? b->lower : DBL_MAX;
  const double upper = present(b->upper) ? b->upper : -DBL_MAX;
  const double n = b->n, min = b->min, max = b->max;

  double Q = work->iqr > 0 ? work->iqr : work->range;
  double R = max - min;
  std::int32_t G = 256, P = 64;
  double d;
  if (!(R > 0)) {
    // With all values equal, a range is made up from their magnitude: for values of 5, R is 5 and
    // the grid runs from 0 to 10.
    R = std::fabs(min) >= 1 ? std::fabs(min) : 1.0;
    Q = R;
    d = R;
  } else {
    d = R / 2;
  }
  double lo = min - d, hi = max + d;
  // The span is 2R over 256 cells here, and 4R over 512 cells after the widening below, so delta
  // holds for both grids.
  const double delta = 2 * R / 256;
  const double h = C * Q / std::pow(n, 0.2);
  // A bandwidth that is no positive number smooths nothing into anything.
  if (!(h > 0) || !std::isfinite(h)) return 1;
  // The transform treats the grid as periodic, so kernel mass running off one end would reappear
  // at the other. The margin d must therefore cover the kernel's reach. For values 0 to 10 with Q
  // = 6 and n = 100, the normal h is about 1.88 and 3h exceeds d = 5, so the grid grows from [-5,
  // 15] to [-15, 25].
  if (normal ? d < 3 * h : d < h) {
    lo -= R;
    hi += R;
    G = 512;
    P = 192;
  }
  const double reach = normal ? 2.5 * h : h;
  const double m = std::min(std::ceil(reach / delta), static_cast<double>(P - 1));
  // A given bound can only widen the curve beyond the kernel's reach, never narrow it; the
  // clipping below then holds it to the grid.
  const double xlo = std::min(lower, min - m * delta);
  const double xhi = std::max(upper, max + m * delta);

  double s = work->iqr;
  if (!(s > 0)) s = work->range;
  if (!(s > 0)) s = 1 / std::pow(n, 0.2);
  const double t = k.k1 * C * C;
  // The first term is the variance part, falling as C grows; the second is the squared bias,
  // growing with the fourth power of C.
  b->amise = (k.k2 / C + 0.236278331 * t * t) / (s * std::pow(n, 0.8));

  // One allocation holds the three arrays x, y and transform, so a single free releases them all
  // on each exit path.
  const auto bytes = static_cast<std::uint32_t>(3 * G * sizeof(double));
  auto* grid = static_cast<double*>(kiv::vmalcp_handler(b->pool, bytes, POOL_ZERO_FILL));
  if (grid == nullptr) return FIT_NO_MEMORY;
  double* x = grid;
  double* y = grid + G;
  double* transform = grid + 2 * G;
  std::int32_t st = zkerset(work->sorted, nullptr, nullptr, work->sorted_count, lo, hi, x, transform, G);
  if (st == 0) st = zkerfit(kernel, h, lo, hi, transform, y, G);
  if (st != 0) {
    kiv::vmfree_handler(b->pool, grid, 0, 4);
    return -1;
  }

  // Clip the grid to [a, bb], with interpolated end points where the
  // range ends between grid points.
  const double a = std::max(xlo, lo), bb = std::min(xhi, hi);
  std::int32_t i0 = 0;
  while (i0 < G && x[i0] < a) ++i0;
  // Counted from the top end and stopped at G - i0, so the two clipped parts cannot overlap and
  // the number of kept points cannot go negative.
  std::int32_t j0 = 0;
  while (j0 < G - i0 && x[G - 1 - j0] > bb) ++j0;
  // An end on a grid point needs no interpolated point.
  const bool first = i0 > 0 && i0 < G && x[i0] > a;
  // Requiring a kept grid point, and j0 > 0, makes both neighbours used by the interpolation, G -
  // j0 - 1 and G - j0, valid indices.
  const bool last = j0 > 0 && G - j0 - 1 >= i0 && x[G - j0 - 1] < bb;
  const std::int32_t count = (first ? 1 : 0) + (G - i0 - j0) + (last ? 1 : 0);
  auto* curve = static_cast<fit_curve_point*>(kiv::vmalcp_handler(
      b->pool, static_cast<std::uint32_t>(std::max(count, 1) * sizeof(fit_curve_point)), 0));
  if (curve == nullptr) {
    kiv::vmfree_handler(b->pool, grid, 0, 4);
    return FIT_NO_MEMORY;
  }
  // Turns the density into an expected count per interval of the given width.
  const double scale = n * b->width;
  std::int32_t c = 0;
  if (first) curve[c++] = {a, interpolate(x, y, i0, a) * scale};
  for (std::int32_t i = i0; i < G - j0; ++i) curve[c++] = {x[i], y[i] * scale};
  if (last) curve[c++] = {bb, interpolate(x, y, G - j0, bb) * scale};
  b->curve = curve;
  b->points = c;
  kiv::vmfree_handler(b->pool, grid, 0, 4);
  return 0;
}

std::int32_t zkerset(const double* values, const double* weights, const double* frequencies, std::int32_t n,
                     double lo, double hi, double* x, double* y, std::int32_t M) {
  const std::int32_t k = grid_order(M);
  if (k < 0) return 1;
  // The grid is periodic, so its last point is hi - delta and not hi.
  const double delta = (hi - lo) / M;
  double xi = lo;
  for (std::int32_t i = 0; i < M; ++i) {
    if (x != nullptr) x[i] = xi;
    xi += delta;
  }
  std::fill(y, y + M, 0.0);
  // The divisor counts observations or frequencies; weights scale the mass in the cells but do not
  // enter this total.
  double total = n;
  if (frequencies != nullptr) {
    total = 0;
    for (std::int32_t i = 0; i < n; ++i) total += frequencies[i];
  }
  for (std::int32_t i = 0; i < n; ++i) {
    const double t = (values[i] - lo) / delta;
    // Written as negated comparisons so that a NaN position is rejected too.
    if (!(t > -1) || !(t < M + 1.0)) return 2;
    const auto j = static_cast<std::int32_t>(t);
    const double w =
        (weights != nullptr ? weights[i] : 1.0) * (frequencies != nullptr ? frequencies[i] : 1.0);
    // A value's mass is shared between its two neighbouring grid points by closeness: at t = 3.25,
    // point 3 gets 0.75 of w and point 4 gets 0.25.
    const double f = t - std::floor(t);
    if (j < M - 1) {
      y[j] += w * (1 - f);
      y[j + 1] += w * f;
    }
  }
  // The factor makes the cells a density: with unit weights and all values binned, their sum times
  // delta is 1.
  host::zvscl11(y, y, M, 1 / (delta * total));
  zkerft(y, M, k);
  return 0;
}

std::int32_t zkerfit(std::int32_t kernel, double h, double lo, double hi, const double* transform, double* y,
                     std::int32_t M) {
  const std::int32_t k = grid_order(M);
  if (k < 0) return 1;
  std::fill(y, y + M, 0.0);
  // The kernel integrates to 1, so its multiplier at frequency 0 is 1 and the total mass is kept.
  y[0] = transform[0];
  const std::int32_t J = M / 2;
  auto apply = [&](std::int32_t j, double f) {
    y[j] = f * transform[j];
    // X_J is real and has no imaginary slot; without the test, j = J would write to y[M], past the
    // array.
    if (j < J) y[J + j] = f * transform[J + j];
  };
  if (kernel == KERNEL_NORMAL) {
    const double alpha = PI * h / (hi - lo);
    const double a = 2 * alpha * alpha;
    // Largest j for which a * j * j stays within the limit. With h a tenth of the span, a is about
    // 0.197 and reach is 59, so for M = 256 the coefficients 60 to 127 keep the zeros filled in
    // above.
    const double reach = a > 0 ? std::trunc(std::sqrt(EXP_LIMIT / a)) : static_cast<double>(J - 1);
    const auto last = static_cast<std::int32_t>(std::min(static_cast<double>(J - 1), reach));
    for (std::int32_t j = 1; j <= last; ++j) apply(j, std::exp(-a * j * j));
    y[J] = std::exp(-a * J * static_cast<double>(J)) * transform[J];
  } else if (kernel == KERNEL_TRIANGULAR) {
    const double alpha = 2 * PI * h / (hi - lo);
    // For an enormous bandwidth all coefficients but X_0 stay zero, and the estimate is flat at
    // the mean density.
    if (alpha * 10 * EPSILON < 1) {
      for (std::int32_t j = 1; j <= J; ++j) {
        const double t = alpha * j / 2;
        const double r = t == 0 ? 1.0 : std::sin(t) / t;
        apply(j, r * r);
      }
    }
  } else if (kernel == KERNEL_QUADRATIC) {
    const double alpha = 2 * PI * h / (hi - lo);
    if (alpha * 3 * SQRT_EPSILON < 1) {
      for (std::int32_t j = 1; j <= J; ++j) {
        const double t = alpha * j;
        // The quotient is 0/0 at t = 0, where its limit is 1.
        apply(j, t == 0 ? 1.0 : 3 * (std::sin(t) - t * std::cos(t)) / (t * t * t));
      }
    }
  }
  zkerfti(y, M, k);
  // The truncated transform rings where the density is near 0: clear the
  // sign changes of the ringing, then whatever is still negative.
  std::int32_t s = 0;
  // s is the sign of the stretch being followed, or 0 between stretches. A stretch starts only at
  // a point whose next two neighbours do not change sign: 0.1, -0.2, 0.3, 0.5, 0.4 becomes 0, 0,
  // 0.3, 0.5, 0.4.
  for (std::int32_t i = 0; i < M; ++i) {
    const bool has_next = i + 1 < M;
    if (s == 0) {
      if (!has_next || y[i] * y[i + 1] < 0 || (i + 2 < M && y[i] * y[i + 2] < 0)) {
        y[i] = 0;
      } else if (y[i] > 0) {
        s = 1;
      } else if (y[i] < 0) {
        s = -1;
      }
    } else if (y[i] == 0) {
      s = 0;
    } else if (has_next && y[i] * y[i + 1] < 0 && (y[i] > 0 ? 1 : -1) != s) {
      y[i] = 0;
      s = 0;
    }
  }
  for (std::int32_t i = 0; i < M; ++i)
    if (y[i] < 0) y[i] = 0;
  return 0;
}

std::int32_t zkermod(std::int32_t kernel, double h, double smallest, double largest, double a, double b,
                     const double* x, double* y, std::int32_t M) {
  if (M < 2) return 0;
  const double delta = x[1] - x[0];
  if (!(delta > 0)) return 0;
  bool lower = present(a) && a > x[0];
  bool upper = present(b) && b < x[M - 1];
  if (!lower && !upper) return 0;
  const double reach = kernel == KERNEL_NORMAL ? 3 * h : h;
  // L and U are where the estimate is taken to end, so a bound at or beyond them has nothing to
  // reflect.
  const double L = smallest - reach, U = largest + reach;
  if (lower && upper) {
    if (a <= L) {
      lower = false;
    } else if (b >= U) {
      upper = false;
    } else if (!(2 * a - L <= b && 2 * b - U >= a)) {
      // The mirror of L in a must not pass b, nor the mirror of U in b pass a. This keeps the
      // lower reflection from altering cells that the upper one reads. With L = -2, U = 12, a = 4
      // and b = 6, L mirrors to 10, past b, and y is left as it was.
      return 1;
    }
  }
  auto index = [&](double v) {
    const double t = std::trunc((v - x[0]) / delta);
    return static_cast<std::int32_t>(std::clamp(t, 0.0, static_cast<double>(M - 1)));
  };
  if (lower) {
    std::int32_t ia = index(a);
    while (ia < M - 1 && x[ia] < a) ++ia;
    const std::int32_t i0 = index(L);
    const double f = (x[ia] - a) / delta;
    if (f <= 1.110223024625157e-13) {
      // The bound lies on a grid point, so mirrored points match exactly and the point at the
      // bound is doubled.
      for (std::int32_t s = ia, t = ia; s >= i0 && t < M; --s, ++t) y[t] += y[s];
    } else {
      // The mirror of grid point t lies 2f cells below point s = ia - (t - ia).
      const double g = f < 0.5 ? 2 * f : 2 * f - 1;
      // For f = 0.3 the mirror is 0.6 of a cell below ia; for f = 0.8 it is 1.6 cells below, hence
      // the start at ia - 1 with g = 0.6. Reads move down while writes move up, so no written cell
      // is read again later.
      for (std::int32_t s = f < 0.5 ? ia : ia - 1, t = ia; s - 1 >= 0 && s >= i0 && t < M; --s, ++t)
        y[t] += (1 - g) * y[s] + g * y[s - 1];
    }
    std::fill(y, y + ia, 0.0);
  }
  if (upper) {
    std::int32_t ib = index(b);
    while (ib > 0 && x[ib] > b) --ib;
    // index truncates, so one more point is taken to cover the cell that contains U.
    const std::int32_t iu = std::min(index(U) + 1, M - 1);
    const double f = (b - x[ib]) / delta;
    if (f <= 1.110223024625157e-13) {
      for (std::int32_t s = ib, t = ib; s <= iu && t >= 0; ++s, --t) y[t] += y[s];
    } else {
      const double g = f < 0.5 ? 2 * f : 2 * f - 1;
      for (std::int32_t s = f < 0.5 ? ib : ib + 1, t = ib; s + 1 < M && s <= iu && t >= 0; ++s, --t)
        y[t] += (1 - g) * y[s] + g * y[s + 1];
    }
    std::fill(y + ib + 1, y + M, 0.0);
  }
  return 0;
}

void scrag(double* y, std::int32_t n, std::int32_t k) {
  for (std::int32_t i = 0; i < n; ++i) {
    std::int32_t r = 0;
    for (std::int32_t bit = 0; bit < k; ++bit)
      if ((i >> bit) & 1) r |= 1 << (k - 1 - bit);
    // Swapping only when r > i handles each pair once; otherwise the second visit would undo the
    // first. For n = 8, 1 trades with 4 and 3 with 6. Applying the permutation twice restores the
    // order.
    if (r > i) std::swap(y[i], y[r]);
  }
}

void fastg(double* re, double* im, std::int32_t n, std::int32_t sign) {
  if (n < 1 || (n & (n - 1)) != 0) return;
  std::int32_t k = 0;
  while ((1 << k) < n) ++k;
  // The reverse transform is the conjugate of the forward transform of the conjugated input, so
  // one set of butterflies serves both signs.
  if (sign < 0)
    for (std::int32_t i = 0; i < n; ++i) im[i] = -im[i];
  scrag(re, n, k);
  scrag(im, n, k);
  // Each pass joins transforms of length len / 2 into transforms of length len, which relies on
  // the bit-reversed order set up above.
  for (std::int32_t len = 2; len <= n; len <<= 1) {
    const std::int32_t half = len / 2;
    for (std::int32_t j = 0; j < half; ++j) {
      const double angle = -2 * PI * j / len;
      const double wr = std::cos(angle), wi = std::sin(angle);
      for (std::int32_t i = j; i < n; i += len) {
        const std::int32_t p = i + half;
        const double tr = wr * re[p] - wi * im[p];
        const double ti = wr * im[p] + wi * re[p];
        re[p] = re[i] - tr;
        im[p] = im[i] - ti;
        re[i] += tr;
        im[i] += ti;
      }
    }
  }
  if (sign >= 0) {
    for (std::int32_t i = 0; i < n; ++i) {
      re[i] /= n;
      im[i] /= n;
    }
  } else {
    for (std::int32_t i = 0; i < n; ++i) im[i] = -im[i];
  }
}

void zkerft(double* y, std::int32_t M, std::int32_t k) {
  if (M < 2 || k < 1) return;
  const std::int32_t N = M / 2;
  // Even samples to the first half and odd ones to the second, in order,
  // then one complex transform of evens + i·odds.
  scrag(y, M, k);
  // Reversing the whole and then each half separates the samples: for M = 8 the first step gives 0
  // 4 2 6 1 5 3 7, the halves then 0 2 4 6 and 1 3 5 7.
  scrag(y, N, k - 1);
  scrag(y + N, N, k - 1);
  fastg(y, y + N, N, 1);
  const double e0 = y[0], o0 = y[N];
  // fastg has divided by N = M/2, so a further halving gives the 1/M scale. X_N takes the slot
  // that held the imaginary part of element 0.
  y[0] = (e0 + o0) / 2;
  y[N] = (e0 - o0) / 2;
  for (std::int32_t j = 1; j <= N / 2; ++j) {
    // Elements j and N - j are read together before either is overwritten, since both results need
    // both inputs.
    const double a = y[j], b = y[N + j], c = y[N - j], d = y[2 * N - j];
    const double er = (a + c) / 2, ei = (b - d) / 2;    // E_j
    const double or_ = (b + d) / 2, oi = -(a - c) / 2;  // O_j
    const double angle = 2 * PI * j / M;
    const double wr = std::cos(angle), wi = -std::sin(angle);
    const double pr = wr * or_ - wi * oi, pi = wr * oi + wi * or_;
    y[j] = (er + pr) / 2;
    y[N + j] = (ei + pi) / 2;
    // At j = N/2 the pair is a single element, and the second store would overwrite the result
    // just written.
    if (j != N - j) {
      y[N - j] = (er - pr) / 2;
      y[2 * N - j] = -(ei - pi) / 2;
    }
  }
}

void zkerfti(double* y, std::int32_t M, std::int32_t k) {
  if (M < 2 || k < 1) return;
  const std::int32_t N = M / 2;
  const double x0 = y[0], xn = y[N];
  // No halving here: the forward transform already carries the whole factor 1/M, and fastg with a
  // negative sign does not divide.
  y[0] = x0 + xn;
  y[N] = x0 - xn;
  for (std::int32_t j = 1; j <= N / 2; ++j) {
    // At j = N/2 the pair is X_j with itself.
    const double a = y[j], b = y[N + j];
    const double c = y[N - j], d = y[2 * N - j];
    const double er = a + c, ei = b - d;  // E_j = X_j + conj(X_(N-j))
    const double dr = a - c, di = b + d;  // X_j - conj(X_(N-j))
    const double angle = 2 * PI * j / M;
    const double wr = std::cos(angle), wi = std::sin(angle);
    const double or_ = dr * wr - di * wi, oi = dr * wi + di * wr;  // O_j
    // Packs E_j + i·O_j back into one complex element, so that the reverse transform yields even
    // samples in the real half and odd ones in the imaginary half.
    y[j] = er - oi;
    y[N + j] = ei + or_;
    if (j != N - j) {
      y[N - j] = er + oi;
      y[2 * N - j] = -ei + or_;
    }
  }
  fastg(y, y + N, N, -1);
  // Undoes the separation of zkerft in the opposite order, halves first and then the whole; each
  // reversal is its own inverse.
  scrag(y, N, k - 1);
  scrag(y + N, N, k - 1);
  scrag(y, M, k);
}

}  // namespace statgraph
