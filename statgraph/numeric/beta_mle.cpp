#include "statgraph/numeric/beta_mle.h"

#include <cmath>
#include <cstdint>

#include "statgraph/numeric/double_double.h"
#include "statgraph/numeric/small.h"

namespace statgraph {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double largest = 1.7976931348623157e308;
constexpr int grid_size = 35;

// The grid of shape values the solution is bracketed on.
constexpr double grid[grid_size] = {0.001, 0.01, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9,
                                    1,     2,    3,    4,   5,   6,   7,   8,   9,   10,  20,  30,
                                    40,    50,   60,   70,  80,  90,  100, 200, 400, 800, 1000};

// psi at each grid value, to six decimals.
constexpr double grid_digamma[grid_size] = {
    -1000.575572, -100.560885, -20.497845, -10.423755, -5.289040, -3.502524, -2.561385, -1.963510, -1.540619,
    -1.220024,    -0.965009,   -0.754927,  -0.577216,  0.422784,  0.922784,  1.256118,  1.506118,  1.706118,
    1.872784,     2.015641,    2.140641,   2.251753,   2.970524,  3.384438,  3.676327,  3.901990,  4.085988,
    4.241335,     4.375764,    4.494244,   4.600162,   5.295815,  5.990214,  6.683987,  6.907255};

// psi(2x) - psi(x) at each grid value, to six figures; the last entry is 0.
constexpr double grid_digamma_doubling[grid_size] = {
    500.002,  50.0161,  10.0741,  5.13472,  2.72766,  1.96191,  1.59638,  1.38629,  1.25158,
    1.15864,  1.09106,  1.03992,  1,        0.833333, 0.783333, 0.759524, 0.745635, 0.736544,
    0.730134, 0.725372, 0.721695, 0.718771, 0.705803, 0.70155,  0.699436, 0.698172, 0.697331,
    0.696731, 0.696282, 0.695933, 0.695653, 0.694399, 0.693773, 0.69346,  0};

int sign(double v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }

// Newton's method on psi(p + q) - psi(q) = g2 for q, from `start`.
double intrp2(double start, double p, double g2, double eps, double* residual) {
  double q = start;
  std::int32_t fault = 0;
  for (int step = 0; step < 50; ++step) {
    const double r = digam(p + q) - digam(q) - g2;
    *residual = std::fabs(r);
    if (*residual < eps) return q;
    const double slope = ztigama(p + q, &fault) - ztigama(q, &fault);
    q -= r / slope;
    if (q < 0) {
      *residual = largest;
      return q;
    }
  }
  *residual = std::fabs(digam(p + q) - digam(q) - g2);
  return q;
}

// psi(2x) - psi(x) = g1 between a and b, whose residuals differ in sign:
// secant steps, bisection where the secant point sits on an end. The
// residual falls with x, so bisection alone closes the bracket; the count
// bounds the work when the tolerance is below what doubles resolve.
int intrp3(double a, double b, double g1, double eps, double* root, double* residual) {
  const double root_eps = std::sqrt(eps);
  double ra = digam(2 * a) - digam(a) - g1, rb = digam(2 * b) - digam(b) - g1;
  for (int step = 0; step < 2000; ++step) {
    double c = a - (a - b) * ra / (ra - rb);
    if (std::fabs(c - a) < 1e-12 || std::fabs(c - b) < 1e-12 || a == 0.01 || !std::isfinite(c)) {
      c = (a + b) / 2;
    }
    const double rc = digam(2 * c) - digam(c) - g1;
    if (std::fabs(rc) <= root_eps) {
      *root = c;
      *residual = rc;
      return 0;
    }
    if (sign(rc) == sign(ra)) {
      a = c;
      ra = rc;
    } else {
      b = c;
      rb = rc;
    }
  }
  return 1;
}

// Newton's method on both likelihood equations from (p, q); leaves the point
// in (*p_out, *q_out) and answers its residual.
double solv(double p, double q, double g1, double g2, double eps, double* p_out, double* q_out) {
  std::int32_t fault = 0;
  double before_p = p, before_q = q, before_f = fval(p, q, g1, g2);
  for (int step = 0; step < 50; ++step) {
    const double s = p + q;
    const double r1 = digam(p) + g1 - digam(s), r2 = digam(q) + g2 - digam(s);
    const double c = ztigama(s, &fault);
    const double a = c - ztigama(p, &fault), b = c - ztigama(q, &fault);
    const double det = a * b - c * c;
    const double next_p = p + (b * r1 - c * r2) / det, next_q = q + (a * r2 - c * r1) / det;
    const double f = fval(next_p, next_q, g1, g2);
    if (f < eps) {
      *p_out = next_p;
      *q_out = next_q;
      return f;
    }
    before_p = p;
    before_q = q;
    p = next_p;
    q = next_q;
    before_f = fval(before_p, before_q, g1, g2);
  }
  *p_out = before_p;
  *q_out = before_q;
  return before_f;
}

double interpolate(double v, int j, const double* values) {
  return grid[j] + (v - values[j]) * (grid[j + 1] - grid[j]) / (values[j + 1] - values[j]);
}

std::int32_t symmetric_mode(double g1, double eps, double* p, double* q, double* residual) {
  if (g1 < grid_digamma_doubling[grid_size - 1]) return 1;
  const double r0 = grid_digamma_doubling[0] - g1;
  for (int i = 1; i < grid_size; ++i) {
    const double ri = grid_digamma_doubling[i] - g1;
    if (std::fabs(ri) < std::sqrt(eps)) {
      *p = *q = grid[i];
      *residual = ri * ri;
      return 0;
    }
    if (sign(ri) == sign(r0)) continue;
    // The last table entry is 0 rather than psi(2000) - psi(1000): refine
    // only a bracket whose computed ends really differ in sign.
    const double ra = digam(2 * grid[i - 1]) - digam(grid[i - 1]) - g1;
    const double rb = digam(2 * grid[i]) - digam(grid[i]) - g1;
    if (sign(ra) == sign(rb)) return 1;
    double root = 0, r = 0;
    if (intrp3(grid[i - 1], grid[i], g1, eps, &root, &r) != 0) return 1;
    *p = *q = root;
    *residual = 2 * r * r;
    return 0;
  }
  return 1;
}

std::int32_t general_mode(double g1, double g2, double eps, double* p_out, double* q_out, double* residual) {
  double p = 0, q = 0;
  bool solved_once = false;
  std::int32_t status = 1;
  int i = 1;
  while (i < grid_size) {
    if (p + q > grid[i]) {
      int j = i + 1;
      while (j < grid_size && grid[j] < p + q) ++j;
      if (j >= grid_size) break;
      i = j;
    }
    const double t = grid[i];
    const double c1 = grid_digamma[i] - g1, c2 = grid_digamma[i] - g2;
    int k = 1;
    while (k <= i && sign(c1 - grid_digamma[k]) == sign(c1 - grid_digamma[0])) ++k;
    if (k > i) {
      ++i;
      continue;
    }
    const double p0 = interpolate(c1, k - 1, grid_digamma);
    const double lowest = t - grid[k] > 0.001 ? t - grid[k] : 0.001;
    int m = 1;
    while (m <= i && !(grid[m - 1] <= lowest && lowest <= grid[m])) ++m;
    if (m > i) {
      ++i;
      continue;
    }
    const double highest = t - grid[k - 1];
    for (int j = m - 1; j <= i - 1; ++j) {
      if (!(grid[j] <= highest && highest <= grid[j + 1])) continue;
      if (!(grid_digamma[j] < c2 && c2 < grid_digamma[j + 1])) continue;
      const double q0 = interpolate(c2, j, grid_digamma);
      const double f = solv(p0, q0, g1, g2, eps, &p, &q);
      solved_once = true;
      *residual = f;
      if (f < eps) {
        status = 0;
        break;
      }
    }
    if (status == 0) break;
    ++i;
  }
  if (solved_once) {
    *p_out = p;
    *q_out = q;
  }
  return status;
}

// The integer nearest x, ties to even, as in the default rounding mode, but
// without a library call: adding and taking away 1.5 2^52 leaves
// no fraction bits. From 2^52 on every double is an integer already.
double nearest_integer(double x) {
  constexpr double shift = 6755399441055744.0;
  if (!(std::fabs(x) < 4503599627370496.0)) return x;
  return (x + shift) - shift;
}

// sin(pi y) and cos(pi y) for |y| <= 1/4 by their Taylor series in
// v = pi y, |v| <= pi/4 (the first terms left out are below 1e-16 of the
// sums), each evaluated by powers of v^4 so that its steps overlap. The
// reflections below need only these, after an exact reduction.
void sin_cos_pi(double y, double* s, double* c) {
  const double v = pi * y, v2 = v * v, v4 = v2 * v2, v8 = v4 * v4;
  const double s_low = (1.0 - 0.16666666666666667 * v2) + v4 * (0.0083333333333333333 - 0.00019841269841269841 * v2);
  const double s_high = (2.7557319223985891e-6 - 2.5052108385441719e-8 * v2) +
                        v4 * (1.6059043836821615e-10 - 7.6471637318198165e-13 * v2) + v8 * 2.8114572543455208e-15;
  *s = v * (s_low + v8 * s_high);
  const double c_low = (1.0 - 0.5 * v2) + v4 * (0.041666666666666667 - 0.0013888888888888889 * v2);
  const double c_high = (2.4801587301587302e-5 - 2.7557319223985891e-7 * v2) +
                        v4 * (2.0876756987868099e-9 - 1.1470745597729725e-11 * v2) +
                        v8 * (4.7794773323873853e-14 - 1.5619206968586226e-16 * v2);
  *c = c_low + v8 * c_high;
}

// cot(pi t) and sin(pi t)^2 for |t| <= 1/2: beyond 1/4 through u = +-1/2 - t
// (exact), where cot(pi t) = tan(pi u) and sin(pi t)^2 = cos(pi u)^2.
double cot_pi(double t) {
  double s, c;
  if (std::fabs(t) <= 0.25) {
    sin_cos_pi(t, &s, &c);
    return c / s;
  }
  sin_cos_pi(std::copysign(0.5, t) - t, &s, &c);
  return s / c;
}

double sin_pi(double t) {
  double s, c;
  if (std::fabs(t) <= 0.25) {
    sin_cos_pi(t, &s, &c);
    return s;
  }
  sin_cos_pi(std::copysign(0.5, t) - t, &s, &c);
  return std::copysign(c, t);
}

// ln y of a pair y >= 1 to about 1e-32 of it (the library's pair logarithm
// keeps 1e-25): y = 2^e m with m within a factor sqrt 2 of 1, and
// ln m = 2 atanh z, z = (m - 1)/(m + 1), |z| < 0.18, by its series.
detail::dd log_pair(detail::dd y) {
  using detail::dd;
  const dd ln2{0.6931471805599453, 2.3190468138462996e-17};
  int e = std::ilogb(y.hi);
  dd m{std::scalbn(y.hi, -e), std::scalbn(y.lo, -e)};
  if (m.hi > 1.4142135623730951) m = m * 0.5, ++e;
  const dd z = (m - 1.0) / (m + 1.0), z2 = z * z;
  dd sum = z, power = z;
  for (int n = 1; n <= 24; ++n) {
    power = power * z2;
    sum = sum + power / static_cast<double>(2 * n + 1);
  }
  return ln2 * static_cast<double>(e) + sum * 2.0;
}

// psi(x) for x < 0 as a pair, by the reflection psi(1 - x) - pi cot(pi x)
// taken wholly in pairs. Next to the zeros of psi on the negative axis the
// two terms, each of order ln |x|, cancel to the result: in doubles their
// roundings (1e-16 ln |x|) would be all of it within about 1e-4 of a zero.
detail::dd digamma_reflected_pair(double x) {
  using detail::dd;
  const dd pi_pair{3.141592653589793, 1.2246467991473532e-16};
  // psi(y), y = 1 - x >= 1 exactly: steps 1/y up to 40, then the
  // asymptotic series, whose terms through y^-24 reach 1e-35 there.
  dd y = detail::two_sum(1.0, -x), steps{0, 0};
  while (y.hi < 40) {
    steps = steps + dd{1, 0} / y;
    y = y + 1.0;
  }
  static constexpr double numerators[] = {1,      -1,     1,       -1,     1,       -691,
                                          1,      -3617,  43867,   -174611, 77683,  -236364091};
  static constexpr double denominators[] = {12, 120, 252, 240, 132, 32760, 12, 8160, 14364, 6600, 276, 65520};
  const dd inverse_square = dd{1, 0} / (y * y);
  dd series{0, 0}, power = inverse_square;
  for (int k = 0; k < 12; ++k) {
    series = series + power * dd{numerators[k], 0} / denominators[k];
    power = power * inverse_square;
  }
  const dd psi_y = log_pair(y) - dd{0.5, 0} / y - series - steps;
  // cot(pi t) = cos/sin of v = pi t, t = x less its nearest integer (exact),
  // |v| <= pi/2, by their Taylor series to 1e-33.
  const dd v = pi_pair * (x - nearest_integer(x)), v2 = v * v;
  dd sine = v, cosine{1, 0}, s_term = v, c_term{1, 0};
  for (int n = 1; n <= 20; ++n) {
    s_term = -s_term * v2 / static_cast<double>((2 * n) * (2 * n + 1));
    c_term = -c_term * v2 / static_cast<double>((2 * n - 1) * (2 * n));
    sine = sine + s_term;
    cosine = cosine + c_term;
  }
  return psi_y - pi_pair * cosine / sine;
}

}  // namespace

std::int32_t zdigama(double x, double* result) {
  const double given = x;
  double reflection = 0;
  if (x < 0.5) {
    const double t = std::fabs(x - nearest_integer(x));
    if (x < -2147483647.0 || t < (x <= -1 ? 1e-12 * std::fabs(x) : 1e-12)) {
      *result = missing_value();
      return 1;
    }
  }
  if (x < -1) {
    // pi x is reduced by its period first: x less the nearest integer is
    // exact, where the rounding of pi x itself would be multiplied by
    // |x| / t near a pole and by |x| at a large |x|. (Above -1 the steps
    // 1/x below serve, without the tangent: at most two, and next to the
    // poles at 0 and -1 the step 1/x is the value to rounding.)
    reflection = -pi * cot_pi(x - nearest_integer(x));
    x = 1 - x;
  }
  double value;
  // The asymptotic series (through x^-22) is exact to rounding from 7 on
  // (the first term left out is below 2e-17 there), which spares the
  // reduction all but five steps of 1/x; its terms are summed by powers of
  // y^2 so that they are not one chain of dependent steps.
  if (x >= 7) {
    const double inverse = 1 / x, y = inverse * inverse, y2 = y * y, y4 = y2 * y2;
    const double low = (0.08333333333333333 - 0.008333333333333333 * y) +
                       y2 * (0.003968253968253968 - 0.004166666666666667 * y);
    const double middle = (0.007575757575757576 - 0.021092796092796094 * y) +
                          y2 * (0.08333333333333333 - 0.4432598039215686 * y);
    const double high = (3.0539543302701198 - 26.456212121212122 * y) + y2 * 281.46014492753625;
    value = std::log(x) - 0.5 * inverse - y * (low + y4 * (middle + y4 * high));
  } else {
    // The sum of the 1/x steps is kept as one fraction, and added to the
    // rational below over a common denominator: a single division.
    double numerator = 0, denominator = 1;
    while (x > 2) {
      x -= 1;
      numerator = numerator * x + denominator;
      denominator *= x;
    }
    while (x < 1) {
      numerator = numerator * x - denominator;
      denominator *= x;
      x += 1;
    }
    // z is measured from the positive root x0 of psi, held as a pair: psi
    // is about 0.97 (x - x0) there, and x0 rounded to one double would
    // leave an absolute error of 9e-17 in it (x - hi is exact, x within a
    // factor 2 of hi).
    const double z = (x - 1.4616321449683622) - 9.549995429965697e-17;
    const double n = ((((((4.6358835743887255e-7 * z + 2.457423193842438e-4) * z + 8.905175232167111e-3) * z +
                         0.10584618401804752) *
                            z +
                        0.5378360457327382) *
                           z +
                       1.204498326430075) *
                          z +
                      0.9676722454476212);
    const double d = ((((((5.07487259536148e-5 * z + 2.693446899164847e-3) * z + 0.04399281485507783) * z +
                         0.31252643484142645) *
                            z +
                        1.067560678680108) *
                           z +
                       1.7022927992025696) *
                          z +
                      1);
    // z n/d + numerator/denominator with one division.
    value = (z * n * denominator + numerator * d) / (d * denominator);
  }
  *result = value + reflection;
  // Near a zero on the negative axis the reflection is taken again in
  // pairs: its roundings, about 3e-16 (1 + ln(1 - x)), would pass 1e-13 of
  // psi below a third of the bound here (at most 0.23, which spares most
  // points the logarithm).
  if (given < 0 && std::fabs(*result) < 0.23 && std::fabs(*result) < 0.01 * (1 + std::log1p(-given))) {
    *result = digamma_reflected_pair(given).hi;
  }
  return 0;
}

double ztigama(double x, std::int32_t* fault) {
  *fault = 0;
  double reflection = 0;
  bool reflected = false;
  double z = x;
  if (x < 0.5) {
    // Above -1 the steps 1/z^2 below serve without the reflection (terms of
    // one sign, nothing cancels), and the pole test needs sin(pi t) only
    // where it is pi t to rounding.
    const double t = x - nearest_integer(x);  // exact reduction
    const double s = x > -1 ? pi * t : sin_pi(t);
    if (std::fabs(s) < 1e-12) {
      *fault = 1;
      return -1e35;
    }
    if (x < -1) {
      reflection = (pi / s) * (pi / s);
      reflected = true;
      z = 1 - x;
    }
  }
  double value;
  if (z > 1e35) {
    value = 1 / z;
  } else if (z >= 8) {
    // Through z^-23 the series is exact to rounding from 8 on (the first
    // term left out is below 2e-17 of the value there); by powers of y^2 as
    // in zdigama.
    const double y = 1 / z, y2 = y * y, y4 = y2 * y2, y8 = y4 * y4;
    const double low = (0.16666666666666666 - 0.03333333333333333 * y2) +
                       y4 * (0.023809523809523808 - 0.03333333333333333 * y2);
    const double middle = (0.07575757575757576 - 0.2531135531135531 * y2) +
                          y4 * (1.1666666666666667 - 7.092156862745098 * y2);
    const double high = (54.971177944862156 - 529.1242424242424 * y2) + y4 * 6192.123188405797;
    value = y * (1 + y * (0.5 + y * (low + y8 * (middle + y8 * high))));
  } else {
    // The sum of the 1/z^2 steps is kept as one fraction: a single division.
    double numerator = 0, denominator = 1;
    // Up to [5, 6) or down to it, the range of the rational below.
    while (z < 5) {
      const double square = z * z;
      numerator = numerator * square + denominator;
      denominator *= square;
      z += 1;
    }
    while (z >= 6) {
      z -= 1;
      const double square = z * z;
      numerator = numerator * square - denominator;
      denominator *= square;
    }
    const double accumulated = numerator / denominator;
    const double t = z - 6.5;
    const double n =
        (((((-1.3926211662443963e-15 * t + 8.552400851648394e-5) * t + 0.002253271559834363) * t +
           0.0223858766303939) *
              t +
          0.0993741848240434) *
             t +
         0.16628453574995825);
    const double d = ((((8.552400846207363e-5 * t + 0.002766415611841837) * t + 0.035912632976248214) * t +
                       0.23383445541222814) *
                          t +
                      0.7635231680342955) *
                         t +
                     1;
    value = n / d + accumulated;
  }
  return reflected ? reflection - value : value;
}

double digam(double x) {
  if (x < 0.001) return -1000.0;
  double result = 0;
  zdigama(x, &result);
  return result;
}

double fval(double p, double q, double g1, double g2) {
  const double s = digam(p + q);
  const double e1 = s - digam(p) - g1, e2 = s - digam(q) - g2;
  return e1 * e1 + e2 * e2;
}

std::int32_t zbtamle(double g1, double g2, double* p, double* q, double eps, double* residual) {
  if (wzmis(*p) == 0) {
    double r = 0;
    const double estimate = intrp2(0.001, *p, g2, eps, &r);
    if (!(r <= eps)) return 1;
    *q = estimate;
    *residual = r;
    return 0;
  }
  if (std::fabs(g1 - g2) <= eps) return symmetric_mode(g1, eps, p, q, residual);
  return general_mode(g1, g2, eps, p, q, residual);
}

}  // namespace statgraph
