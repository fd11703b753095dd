#include "statgraph/numeric/beta.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "statgraph/numeric/double_double.h"
#include "statgraph/numeric/gamma.h"
#include "statgraph/numeric/normal.h"
#include "statgraph/numeric/quadrature.h"
#include "statgraph/numeric/small.h"

namespace statgraph {

namespace {

constexpr double largest_int = 2147483647.0;
constexpr double exp_floor = -708.3964185;
constexpr double largest = 1.7976931348623157e308;

// Whether shapes are large enough for the cube-root normal approximation.
bool large_shapes(double a, double b) { return (a > 5000 && b > 100) || (b > 5000 && a > 100); }

// z of the cube-root normal approximation of I_x(a, b).
double cube_root_normal(double x, double a, double b) {
  const double w = std::cbrt(b * x / (a * (1.0 - x)));
  return (w * (1.0 - 1.0 / (9.0 * b)) - (1.0 - 1.0 / (9.0 * a))) /
         std::sqrt(w * w / (9.0 * b) + 1.0 / (9.0 * a));
}

// The continued fraction 1/(1 + c1/(1 + c2/(1 + ...))) of the incomplete
// beta function, given x/(1 - x) as qh + ql. 1 when the passes do not
// settle it.
int beta_fraction(double qh, double ql, double a, double b, double* f, int passes, double tolerance) {
  double a_older = 0.0, a_old = 1.0, b_older = 1.0, b_old = 1.0;
  double previous = largest;
  for (int k = 1; k <= passes; ++k) {
    const double go = (a + k - 1) * (k - b) / ((a + 2 * k - 2) * (a + 2 * k - 1));
    const double ge = k * (a + b + k - 1) / ((a + 2 * k - 1) * (a + 2 * k));
    const double odd = go * qh + go * ql, even = ge * qh + ge * ql;
    double an = a_old + odd * a_older, bn = b_old + odd * b_older;
    a_older = a_old;
    b_older = b_old;
    a_old = an;
    b_old = bn;
    an = a_old + even * a_older;
    bn = b_old + even * b_older;
    a_older = a_old;
    b_older = b_old;
    a_old = an;
    b_old = bn;
    const double current = b_old == 0 ? largest : a_old / b_old;
    if (b_old != 0) {
      const int exponent = std::ilogb(b_old);
      if (exponent > 354 || exponent < -354) {
        a_older = std::scalbn(a_older, -exponent);
        a_old = std::scalbn(a_old, -exponent);
        b_older = std::scalbn(b_older, -exponent);
        b_old = std::scalbn(b_old, -exponent);
      }
    }
    if (std::fabs(current - previous) < tolerance * std::fabs(current)) {
      *f = current;
      return 0;
    }
    previous = current;
  }
  return 1;
}

// ln(1 + t) - t, where 1 + t = ratio is at hand exactly to rounding.
double log_ratio_less(double t, double ratio) {
  return t >= -0.5 && t < 1.0 ? detail::log1pmx(t) : std::log(ratio) - t;
}

// log of x^(a-1) (1-x)^(b-1) / B(a, b), the beta density at x. For two large
// shapes the terms a ln x, b ln(1 - x) and ln B(a, b) are each of order a + b
// and cancel to a small result: Stirling's form measures x from x0 = a/s
// instead, s = a + b:
//   ln x^a (1-x)^b / B = a (ln(1+t1) - t1) + b (ln(1+t2) - t2) + (a t1 + b t2)
//                        + ln sqrt(a b/(2 pi s)) + r(s) - r(a) - r(b)
// with t1 = (x - x0)/x0, t2 = (x0 - x)/(1 - x0), r the Stirling remainder
// (up to F(x0), which is of second order in the rounding of x0). The linear
// term is (x - x0)(a - s x0)/(x0 (1 - x0)), its numerator formed exactly from
// the remainder of the division and the rounding of the sum.
// The parts of that form that depend on the shapes alone.
struct stirling_beta {
  double a, b, x0, y0, slope, constant;
};

stirling_beta stirling_setup(double a, double b) {
  const double s = a + b;
  const double carry = a >= b ? b - (s - a) : a - (s - b);  // (a + b) - s exactly
  const double x0 = a / s, y0 = 1.0 - x0;
  const double remainder = std::fma(-s, x0, a) - carry * x0;  // a - (a + b) x0
  return {a,
          b,
          x0,
          y0,
          remainder / (x0 * y0),
          0.5 * std::log(a * b / (2.0 * 3.141592653589793 * s)) + zlgbern(s) - zlgbern(a) - zlgbern(b)};
}

// The log density at x = x0 + d, given both (x is only used where its
// rounding does not matter; far below x0, x0 + d may have lost x). The
// point enters through d, so a point given as its distance from x0 keeps
// that distance to the rounding of d, not of x: the density moves by a
// relative sqrt(a + b) times a change of x measured in units of x.
// The core is ln of x^a (1-x)^b/(x0^a y0^b), the part of the log density
// that depends on x; at most 0.
double stirling_core(const stirling_beta& w, double d, double x) {
  return w.a * log_ratio_less(d / w.x0, x / w.x0) + w.b * log_ratio_less(-d / w.y0, (1.0 - x) / w.y0) + d * w.slope;
}

// ln of x^p w^q/B(p, q) for p < 15 <= q, s = p + q, v s given exactly as a
// pair, w = 1 - v: with Stirling's form for Gamma(q)/Gamma(s) and
// t = (w s - q)/q = (p - v s)/q,
//   p ln(v s) - v s + q (ln(1 + t) - t) + ln(q/s)/2 - ln Gamma(p) + r(s) - r(q),
// the large terms q ln w and ln Gamma(q) - ln Gamma(s) cancelled in closed form.
detail::dd one_large_shape(detail::dd vs, detail::dd ws, double p, double q) {
  const double rest = 0.5 * zln1px(-p / (p + q)) - zlgamma(p) + zlgbern(p + q) - zlgbern(q);
  return detail::log_dd(vs) * p - vs + detail::log_ratio_excess(ws / q) * q + rest;
}

// shape ln v, v = 1 - x given as x, as a pair; where the product is below
// 1/4 the double ln(1 - x) is close enough, and spares the series.
detail::dd shape_log_complement(double shape, double x, detail::dd v) {
  if (x <= 0.5) {
    const double l = zln1px(-x);
    if (std::fabs(shape * l) < 0.25) return detail::two_prod(shape, l);
  }
  return detail::log_dd(v) * shape;
}

// ln of x^a y^b/B(a, b), y = 1 - x taken exactly as the pair y, as a pair:
// near 1e-300 one rounding of a logarithm near -690 would be 7e-14 of the
// density, which is e^this/(x y). For two large shapes, with s = a + b,
// t1 = (x s - a)/a, t2 = (y s - b)/b (a t1 + b t2 = 0):
//   ln x^a y^b/B(a, b) = a (ln(1+t1) - t1) + b (ln(1+t2) - t2)
//                        + ln sqrt(a b/(2 pi s)) + r(s) - r(a) - r(b),
// r the Stirling remainder; x s and y s are formed exactly, so nothing of
// order a + b is rounded.
detail::dd log_beta_scaled(double x, detail::dd y, double a, double b) {
  using detail::dd;
  const dd s = detail::two_sum(a, b);
  if (a < 15.0 && b < 15.0) {
    // ln Gamma(a + b), up to 60 here, as a pair.
    const dd log_beta = detail::log_gamma_dd(s) - zlgamma(a) - zlgamma(b);
    return shape_log_complement(a, y.hi, dd{x, 0}) + shape_log_complement(b, x, y) + log_beta;
  }
  const dd xs = s * x, ys = s * y;
  if (a < 15.0) return one_large_shape(xs, ys, a, b);
  if (b < 15.0) return one_large_shape(ys, xs, b, a);
  const dd core = detail::log_ratio_excess(xs / a) * a + detail::log_ratio_excess(ys / b) * b;
  const double constant =
      0.5 * std::log(a * b / (2.0 * 3.141592653589793 * s.hi)) + zlgbern(s.hi) - zlgbern(a) - zlgbern(b);
  return core + constant;
}

double log_beta_density(double x, double a, double b) {
  return log_beta_scaled(x, detail::two_sum(1.0, -x), a, b).hi - std::log(x) - zln1px(-x);
}

// The density e^scaled/(x y) at 0 < x < 1 from the scaled logarithm above.
double beta_density(double x, detail::dd y, detail::dd scaled) {
  const double xy = x * y.hi;
  if (xy > 1e-300) return detail::exp_dd(scaled, 1.0 / xy * (1.0 - y.lo / y.hi));
  return detail::exp_dd(scaled - detail::log_dd(x) - detail::log_dd(y));
}

// The arguments the continued fraction is taken at for I_x(a, b): a and b
// exchanged and x mirrored (swapped) where the fraction converges faster for
// the other tail, and a raised by one where it is below 1 (shifted). shape is
// the first shape before the shift. complement is 1 - x and qh + ql is
// x/(1 - x) at the mirrored x, both from the exact 1 - x: near the centre of
// large shapes the fraction moves with x by the density times the change,
// a relative sqrt(a + b) times the rounding of 1 - x.
struct fraction_setup {
  double a, b, x, shape, complement, qh, ql;
  bool swapped, shifted;
};

// orientation 0 or 1 forces the fraction unswapped or swapped.
fraction_setup setup_fraction(double x, double a, double b, int orientation = -1) {
  fraction_setup w{a, b, x, a, 0, 0, 0, false, false};
  const double s = a + b;
  w.swapped = orientation >= 0 ? orientation == 1
                               : s * x > a + 2.0 * std::sqrt(a * b / (s + 1.0)) || (s + 6.0) * x > a + 3.0;
  // 1 - x = high + low exactly (0 < x < 1).
  const double high = 1.0 - x, low = (1.0 - high) - x;
  if (w.swapped) {
    w.a = b;
    w.b = a;
    w.shape = b;
    w.x = high;
    w.complement = x;
    w.qh = high / x;
    w.ql = (std::fma(-w.qh, x, high) + low) / x;
  } else {
    w.complement = high;
    w.qh = x / high;
    w.ql = (std::fma(-w.qh, high, x) - w.qh * low) / high;
  }
  w.shifted = w.a < 1.0;
  if (w.shifted) w.a += 1.0;
  return w;
}

// Passes the fraction may take. Next to the centre of large shapes it needs
// a few times the square root of the larger shape.
int fraction_passes(double a, double b) {
  const double larger = a > b ? a : b;
  return larger > 2e4 ? 399 + static_cast<int>(4.0 * std::sqrt(larger)) : 399;
}

// Starting value of the inversion for p <= 0.5.
double GetTheInitialGuess(double p, double a, double b) {
  double y = std::sqrt(-2.0 * std::log(p));
  y = y - (2.30753 + 0.27061 * y) / (1.0 + (0.99229 + 0.04481 * y) * y);
  if (a <= 1 || b <= 1) {
    const double x = a / (a + b) - y * std::sqrt(a * b / ((a + b + 1.0) * (a + b) * (a + b)));
    return x < 1e-9 ? std::exp(std::log(p) / a) : x;
  }
  const double l = (y * y - 3.0) / 6.0, r = 1.0 / (2.0 * a - 1.0), t = 1.0 / (2.0 * b - 1.0);
  const double h = 2.0 / (r + t);
  const double w = y * std::sqrt(h + l) / h - (t - r) * (l + 0.8333 - 0.6666 / h);
  return a / (a + b * std::exp(2.0 * w));
}

// The 8-point Gauss-Legendre rule on [-1, 1]: its positive nodes and their
// weights (mpmath, 30 digits).
constexpr double legendre_nodes[4] = {0.1834346424956498, 0.52553240991632899, 0.79666647741362674,
                                      0.96028985649753623};
constexpr double legendre_weights[4] = {0.36268378337836198, 0.31370664587788729, 0.22238103445337447,
                                        0.10122853629037626};

// Whether the tail at x of two large shapes is taken by the expansion below:
// within a few deviations of the mean the continued fraction's value is of
// order sqrt(a b/(a + b)) and formed by cancelling steps, which cost it up
// to 1e-13 at shapes of 1e6; the density itself is exact to rounding there.
// Below shapes of 2e4 the fraction stays within about 1e-14 and is faster.
bool centre_of_large_shapes(double x, double a, double b, double* deviation) {
  if (!(a >= 2e4 && b >= 2e4)) return false;
  const double s = a + b;
  *deviation = std::sqrt(a * b / (s + 1.0)) / s;
  return std::fabs(x - a / s) <= 6.0 * *deviation;
}

// The tail of I_x(a, b) from x towards the nearer end (direction -1 below
// the mean, +1 above) for two large shapes. With s = a + b and eta given by
//   -s eta^2/2 = core(x),   sign(eta) = sign(x - x0),
// the density is C e^(-s eta^2/2)/(x (1 - x)), C = e^constant, and
// substituting eta turns C h0 e^(-s eta^2/2) eta'(x), h0 = 1/sqrt(x0 y0),
// into a normal density in eta whose tail is K erfc(|eta| sqrt(s/2))/2 with
// K = C h0 sqrt(2 pi/s) = e^(r(s) - r(a) - r(b)). The tail is that term plus
// the integral of the difference
//   C e^(-s eta^2/2) (1/(x (1 - x)) - h0 eta'(x)),
// which is of order 1/sqrt(s) of the tail and smooth, so an 8-point rule on
// four panels takes it to the rounding. The panels span the range over which
// the density falls by e^-38 from x: L deviations with z L + L^2/2 = 38, z
// the distance of x from the mean in deviations.
double centre_expansion(double x, double a, double b, double deviation, double direction) {
  constexpr double edges[5] = {0.0, 0.12, 0.3, 0.6, 1.0};
  const stirling_beta w = stirling_setup(a, b);
  const double s = a + b;
  const double d = x - w.x0;  // exact: x lies within a factor 2 of x0
  const double core = stirling_core(w, d, x);
  const double eta = core < 0 ? std::sqrt(-2.0 * core / s) : 0.0;  // |eta|
  const double leading = std::exp(zlgbern(s) - zlgbern(a) - zlgbern(b)) * 0.5 * zferfc(eta * std::sqrt(0.5 * s));
  // h0 from the shapes themselves: 1 - x0 of a rounded x0 near 1 keeps
  // only the digits of its distance from 1, and the correction below would
  // take the scale's error into the tail (1e-13 at shapes 3e8 and 3e4).
  const double h0 = s / std::sqrt(a * b);
  const double z = std::fabs(d) / deviation, range = (std::sqrt(z * z + 76.0) - z) * deviation;
  double total = 0.0;
  for (int panel = 0; panel < 4; ++panel) {
    const double half = 0.5 * (edges[panel + 1] - edges[panel]) * range;
    const double middle = 0.5 * (edges[panel + 1] + edges[panel]) * range;
    double sum = 0.0;
    for (int i = 0; i < 4; ++i) {
      const double offset = half * legendre_nodes[i];
      for (const double t : {d + direction * (middle - offset), d + direction * (middle + offset)}) {
        const double xt = w.x0 + t, yt = w.y0 - t;
        const double c = stirling_core(w, t, xt);
        if (!(c < 0)) continue;  // within rounding of the mean: the difference vanishes there
        // eta'(x) = -core'(x)/(s eta), core'(x) = slope - t (a/(x0 x) + b/(y0 (1 - x))).
        const double eta_t = std::copysign(std::sqrt(-2.0 * c / s), t);
        const double slope = t * (w.a / (w.x0 * xt) + w.b / (w.y0 * yt)) - w.slope;
        sum += legendre_weights[i] * std::exp(c) * (1.0 / (xt * yt) - h0 * slope / (s * eta_t));
      }
    }
    total += half * sum;
  }
  return leading + std::exp(w.constant) * total;
}

}  // namespace

double zlbeta(double a, double b) {
  if (!(a > 0) || !(b > 0)) return 99.0;
  const double p = a < b ? a : b, q = a < b ? b : a, s = p + q;
  if (q < 15.0) return zlgamma(p) + zlgamma(q) - zlgamma(s);
  return zlgamma(p) + (s - 0.5) * zln1px(-p / s) - p * std::log(q) + p + zlgbern(q) - zlgbern(s);
}

namespace {

double unit_clamp(double v) { return v < 0 ? 0.0 : v > 1 ? 1.0 : v; }

// ln Gamma(a + b) - ln Gamma(a) for 0 < b < 1, to about 1e-16 of b: the
// difference of the two logarithms would keep 1e-16 of ln Gamma(a), which
// is far above b ln a for a large a or a tiny b. Below 15, a is raised by
// steps ln Gamma(s + b) - ln Gamma(s) = ln(1 + b/s) + (the same at s + 1);
// from 15 on, Stirling's form with t = b/s:
//   (s - 1/2) ln(1 + t) + b ln(s + b) - b + r(s + b) - r(s),
// where (s - 1/2) ln(1 + t) - b = s (ln(1 + t) - t) - ln(1 + t)/2.
detail::dd log_gamma_step(double a, double b) {
  double s = a;
  // A first step ln(1 + b/a) from a below 0.1 is taken as a pair: it
  // exceeds b by up to 1/a, and a quantile of a small shape b moves by 1/b
  // times its rounding.
  detail::dd large_step{0, 0};
  if (a < 0.1) {
    large_step = detail::log_dd(detail::two_sum(a, b)) - detail::log_dd(a);
    s += 1.0;
  }
  // The other steps as one logarithm of their product, less 1 carried as
  // (1 + e)(1 + t) - 1 = e + t + e t: terms of one sign.
  double product_less_1 = 0;
  for (; s < 15.0; s += 1.0) {
    const double t = b / s;
    product_less_1 += t + product_less_1 * t;
  }
  const double steps = std::log1p(product_less_1);
  const double t = b / s, log_ratio = std::log1p(t);
  // r(s + b) - r(s), about -b/(12 s^2), term by term of the Stirling series
  // c_k x^-m: c_k s^-m expm1(-m ln(1 + t)). As the difference of r at the
  // two points it would keep only the rounding of r(s), 1e-5 of it for
  // b = 1e-10. expm1(-m ln(1 + t)) for odd m by
  // expm1(u + v) = expm1(u) + expm1(v) + expm1(u) expm1(v), terms of one sign.
  static constexpr double stirling[] = {1.0 / 12, -1.0 / 360, 1.0 / 1260, -1.0 / 1680, 1.0 / 1188, -691.0 / 360360};
  const double first = -t / (1.0 + t), second = first * (2.0 + first);
  const double inverse_square = 1.0 / (s * s);
  double remainder = 0, power = 1.0 / s, e = first;
  for (int k = 0; k < 6; ++k) {
    remainder += stirling[k] * power * e;
    power *= inverse_square;
    e += second + e * second;
  }
  return -large_step + (s * detail::log1pmx(t) - 0.5 * log_ratio + b * std::log(s + b) + remainder - steps);
}

// 1 - I_z(p, q), the tail beyond z next to the end 0 of a small shape
// p < 1, z = hi + lo <= 1/2. By the series
//   I_z(p, q) = u (1 + p T),  u = z^p/(p B(p, q)) = z^p Gamma(p + q)/(Gamma(q) Gamma(1 + p)),
//   T = sum over n >= 1 of (1 - q)_n z^n/(n! (p + n)),
// the tail is -expm1(ln u) - u p T: for a small p both terms are of order p
// and nothing of order 1 cancels. The terms of T grow to about e^(q z); past
// q z = 4 they would cost the sum its digits, and the fraction serves there.
// false where the series does not apply.
bool end_tail(detail::dd z, double p, double q, double* tail) {
  if (!(p < 1.0 && z.hi <= 0.5 && q * z.hi <= 4.0)) return false;
  const double log_u = p * (std::log(z.hi) + z.lo / z.hi) + (log_gamma_step(q, p) - detail::log_gamma_1p(p)).hi;
  double t = 0, term = 1;
  for (int n = 1; n <= 400; ++n) {
    term *= (n - q) * z.hi / n;
    const double add = term / (p + n);
    t += add;
    if (std::fabs(add) <= 1e-17 * std::fabs(t)) break;
  }
  const double one_minus_u = -std::expm1(log_u), rest = -std::exp(log_u) * p * t;
  *tail = one_minus_u + rest;
  // Where the two terms cancel to less than 1/50 of their size, the other
  // tail's complement is as good.
  return *tail > 0 && std::fabs(one_minus_u) + std::fabs(rest) <= 50.0 * *tail;
}

// Both tails of the beta distribution at 0 < x < 1 and the density. The
// tail the caller needs (wanted_upper) is formed directly where it is the
// smaller, so 1 - I_x keeps its digits where I_x is near 1; the other may
// be the complement. 0, or -1 when the continued fraction does not settle.
std::int32_t beta_tails(double x, double a, double b, double* lower, double* upper, double* density,
                        bool wanted_upper) {
  const detail::dd y = detail::two_sum(1.0, -x);
  const detail::dd scaled = log_beta_scaled(x, y, a, b);
  // The log density is scaled - ln(x y) >= scaled.
  if (scaled.hi < exp_floor && scaled.hi - std::log(x) - zln1px(-x) < exp_floor) {
    *density = 0.0;
    *lower = x <= a / (a + b) ? 0.0 : 1.0;
    *upper = 1.0 - *lower;
    return 0;
  }
  const double d = beta_density(x, y, scaled);
  double deviation = 0, tail = 0;
  bool tail_is_upper = false;
  if (centre_of_large_shapes(x, a, b, &deviation)) {
    tail_is_upper = x > a / (a + b);
    tail = centre_expansion(x, a, b, deviation, tail_is_upper ? 1.0 : -1.0);
  } else {
    // The tail the fraction gives for one orientation; false when it does
    // not settle.
    auto fraction_tail = [&](const fraction_setup& w, double* value) {
      double f = 0;
      if (beta_fraction(w.qh, w.ql, w.a, w.b, &f, fraction_passes(a, b), 8.881784197001256e-16) != 0) return false;
      *value = w.shifted ? (w.complement + f * w.x * (w.a + w.b - 1.0) / w.a) * w.x * d / w.shape
                         : f * w.x * d / w.a;
      return true;
    };
    const fraction_setup w = setup_fraction(x, a, b);
    tail_is_upper = w.swapped;
    // The orientation is chosen for speed; next to an end with a small
    // shape there (a first shape of 1e-5 and x = 2e-5) the chosen fraction
    // may not settle where the other one does.
    bool tried_other = false;
    if (!fraction_tail(w, &tail)) {
      tried_other = true;
      tail_is_upper = !w.swapped;
      if (!fraction_tail(setup_fraction(x, a, b, tail_is_upper ? 1 : 0), &tail)) {
        if (!large_shapes(a, b)) return -1;
        const double z = cube_root_normal(x, a, b);
        *lower = zprbnrm(z);
        *upper = zprbnrm(-z);
        *density = d;
        return 0;
      }
    }
    if (tail > 0.5 && wanted_upper != tail_is_upper) {
      // The other tail, as 1 - tail, would keep only the digits of the
      // difference (1.1e-13 for I = 1.5e-3 at x = 0.948, shapes (49, 0.06)).
      // The other orientation forms it directly where the fraction is sound
      // there: its point below (first shape + 1)/(a + b + 2). Past that the
      // small tail lies next to the end of a small shape, where its series
      // forms it.
      double other = 0;
      const bool other_sound =
          tail_is_upper ? x < (a + 1.0) / (a + b + 2.0) : 1.0 - x < (b + 1.0) / (a + b + 2.0);
      if (!tried_other && other_sound &&
          fraction_tail(setup_fraction(x, a, b, tail_is_upper ? 0 : 1), &other) && other <= 0.5) {
        tail = other;
        tail_is_upper = !tail_is_upper;
      } else if (tail_is_upper ? end_tail(y, b, a, &other) : end_tail(detail::dd{x, 0}, a, b, &other)) {
        tail = unit_clamp(other);
        tail_is_upper = !tail_is_upper;
      }
    }
  }
  tail = unit_clamp(tail);
  *lower = tail_is_upper ? 1.0 - tail : tail;
  *upper = tail_is_upper ? tail : 1.0 - tail;
  *density = d;
  return 0;
}

}  // namespace

std::int32_t zibeta(double x, double a, double b, double* probability, double* density) {
  if (a > largest_int || b > largest_int) return 1;
  if (!(x >= 0 && x <= 1 && a > 0 && b > 0)) {
    *probability = -1.0;
    *density = 0.0;
    return -1;
  }
  if (x == 0 || x == 1) {
    *probability = x;
    *density = 0.0;
    return 0;
  }
  double lower = 0, upper = 0, d = 0;
  if (beta_tails(x, a, b, &lower, &upper, &d, false) != 0) {
    *probability = -1.0;
    *density = 0.0;
    return -1;
  }
  *probability = unit_clamp(lower);
  *density = d;
  return 0;
}

namespace {

constexpr double smallest_normal = 2.2250738585072014e-308;

// A point of the quantile search: s is x itself on the lower half
// (upper_side false) and 1 - x on the upper half, so that whichever of x
// and 1 - x is small is held to its last digit (near 1, x as a double would
// round 1 - x away).
struct search_point {
  bool upper_side;
  double s;
  // ln(x/(1 - x)) to a few units of rounding, or NaN until it is needed:
  // the variable the search moves in; the tails are smooth in it from the
  // smallest x to the smallest 1 - x, near linear in their logarithms at
  // both ends.
  double z;
  double logit() {
    if (std::isnan(z)) {
      const double l = std::log(s) - std::log1p(-s);
      z = upper_side ? -l : l;
    }
    return z;
  }
  double x() const { return upper_side ? 1.0 - s : s; }
  double y() const { return upper_side ? s : 1.0 - s; }
  bool below(const search_point& o) const {
    if (upper_side != o.upper_side) return !upper_side;
    return upper_side ? s > o.s : s < o.s;
  }
};

search_point point_at(double z) {
  const double e = std::exp(-std::fabs(z));
  return {z > 0, e / (1.0 + e), z};
}

search_point point_of(bool upper_side, double s) { return {upper_side, s, std::nan("")}; }

// ln of the leading-term quantile of the lower tail, I_x(a, b) about
// x^a/(a B(a, b)) for a small x; below about -7 it is the logit of the
// quantile to a few digits, and below the smallest normal double it is the
// answer.
double leading_log_quantile(double log_p, double a, double log_beta) {
  return (log_p + std::log(a) + log_beta) / a;
}

// The point at which the search starts, for the lower tail p <= 1/2 (l its
// leading-term log quantile), on the lower half where upper is false and
// mirrored to the upper half where it is true.
search_point start_point(double p, double a, double b, double l, bool upper) {
  const double x = l < -7.0 ? 0.0 : GetTheInitialGuess(p, a, b);
  if (!(x > 0 && x < 1)) {
    const double z = l < -708.0 ? -708.0 : l < 0 ? l : 0.0;
    return point_at(upper ? -z : z);
  }
  const bool far_half = x > 0.5;
  return point_of(upper != far_half, far_half ? 1.0 - x : x);
}

// For a small first shape a the quantile near 0 moves by 1/a times the
// relative change of I: one rounding of I, or of ln p, would cost it
// 1e-16/a (below a = 0.1, where that passes 1e-15). There, with the series I_s(a, b) = s^a S/(a B(a, b)),
//   S = 1 + a sum over n >= 1 of (1 - b)_n s^n/(n! (a + n)),
//   ln s = (ln p + ln Gamma(1 + a) - (ln Gamma(a + b) - ln Gamma(b)) - ln S)/a,
// ln p taken as a pair and the rest, of order a, as doubles: a fixed point
// that S, near 1, makes settle in two passes. p is the pair target.
// *log_s is ln s as a pair where the fixed point formed it. Below the
// normal doubles (beyond true) s itself has lost digits, and its logarithm
// is formed for every shape.
void refine_small_shape_quantile(double a, double b, detail::dd p, double* s, detail::dd* log_s, bool beyond) {
  if (!((a < 0.1 || beyond) && *s < 0.01 && b * *s < 1.0 && *s > 0)) return;
  const detail::dd log_p = detail::log_dd(p);
  const detail::dd constant = -log_gamma_step(b, a) + detail::log_gamma_1p(a);
  for (int pass = 0; pass < 2; ++pass) {
    double t = 0, term = 1;
    for (int n = 1; n <= 200; ++n) {
      term *= (n - b) * *s / n;
      const double add = term / (a + n);
      t += add;
      if (std::fabs(add) <= 1e-17 * std::fabs(t)) break;
    }
    const detail::dd log_refined = (log_p + constant - std::log1p(a * t)) / a;
    const double refined = detail::exp_dd(log_refined);
    if (!(refined > 0)) return;
    *s = refined;
    *log_s = log_refined;
  }
}

// x with I_x(a, b) = p for 0 < p < 1, and 1 - x, each to its last digits
// where it is the smaller. The tail with the smaller target is matched (the
// lower tail to p, or the upper tail to 1 - p, both exact there), by
// Newton's steps on g = ln(tail/target) in the logit z of x, with
// g' = f x (1 - x)/tail, f the density. Every evaluation narrows a bracket
// of the root; a step that leaves it, or that did not halve |g|, bisects
// it instead (in z while its ends are far apart, in s once they are
// close). A step within the last place of s ends the search. Quantiles
// beyond the smallest normal double are the leading term of the tail. 0, or
// 1 when an evaluation fails.
// *log_small, when given, receives ln of the smaller of x and 1 - x as a
// pair, which keeps its digits where that lies below the normal doubles.
std::int32_t beta_quantile(double p, double a, double b, double* x_out, double* y_out,
                           detail::dd* log_small = nullptr) {
  const bool match_upper = p > 0.5;
  const double target = match_upper ? 1.0 - p : p;
  search_point lo = point_of(false, smallest_normal), hi = point_of(true, smallest_normal);
  // g at a point, and its slope in z; false when the evaluation fails.
  auto evaluate = [&](const search_point& at, double* g, double* slope) {
    double lower = 0, upper = 0, f = 0;
    const std::int32_t status =
        at.upper_side ? beta_tails(at.s, b, a, &upper, &lower, &f, !match_upper)
                      : beta_tails(at.s, a, b, &lower, &upper, &f, match_upper);
    if (status != 0) return false;
    const double tail = match_upper ? upper : lower;
    if (!(tail > 0)) {
      *g = match_upper ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
      *slope = 0;
      return true;
    }
    const double r = (tail - target) / target;
    // ln(1 + r) by its series where that is exact to rounding (the last
    // steps), sparing the call.
    const double g_tail = std::fabs(r) < 1e-4   ? r * (1.0 - r * (0.5 - r * (1.0 / 3.0 - 0.25 * r)))
                          : std::fabs(r) < 0.5 ? zln1px(r)
                                               : std::log(tail / target);
    *g = match_upper ? -g_tail : g_tail;
    *slope = f * at.s * (1.0 - at.s) / tail;
    return true;
  };
  auto finish = [&](search_point at, bool beyond = false) {
    detail::dd log_s{std::nan(""), 0};
    if (at.upper_side) {
      refine_small_shape_quantile(b, a, detail::two_sum(1.0, -p), &at.s, &log_s, beyond);
    } else {
      refine_small_shape_quantile(a, b, detail::dd{p, 0}, &at.s, &log_s, beyond);
    }
    *x_out = at.x();
    *y_out = at.y();
    if (log_small != nullptr && at.s < smallest_normal) {
      *log_small = std::isnan(log_s.hi) && at.s > 0 ? detail::log_dd(at.s) : log_s;
    }
    return 0;
  };
  // A quantile beyond the smallest normal double at either end is the
  // leading term there.
  const double log_p = match_upper ? zln1px(-target) : std::log(p);
  const double log_q = match_upper ? std::log(target) : zln1px(-p);
  const double log_beta = zlbeta(a, b);
  // At the end whose target is above 1/2 the leading term stays above
  // e^(-1 - ln(a + b)) unless that end's shape is below 1.
  const double leading[2] = {
      match_upper && a >= 1.0 ? 0.0 : leading_log_quantile(log_p, a, log_beta),
      !match_upper && b >= 1.0 ? 0.0 : leading_log_quantile(log_q, b, log_beta)};
  for (const search_point& end : {lo, hi}) {
    if (!(leading[end.upper_side] < -700.0)) continue;
    double g = 0, slope = 0;
    if (!evaluate(end, &g, &slope)) return 1;
    if (end.upper_side ? g <= 0 : g >= 0) {
      return finish({end.upper_side, std::exp(leading[end.upper_side]), 0}, true);
    }
  }
  search_point at =
      match_upper ? start_point(target, b, a, leading[1], true) : start_point(target, a, b, leading[0], false);
  double previous_g = std::numeric_limits<double>::infinity();
  for (int step = 0; step < 300; ++step) {
    double g = 0, slope = 0;
    if (!evaluate(at, &g, &slope)) return 1;
    if (g == 0) return finish(at);
    (g < 0 ? lo : hi) = at;
    search_point next = at;
    // Within the rounding of the tail (a few units of 1e-16 in g) the
    // steps only follow its noise: there a step of that size ends the search.
    const bool at_noise = std::fabs(g) <= 4e-15;
    bool newton = slope > 0 && std::isfinite(g) && (at_noise || std::fabs(g) <= 0.5 * std::fabs(previous_g));
    if (newton) {
      // Halley's step: with g' = f x y/tail, g''/g' = a y - b x - g' for
      // the lower tail (+ g' for the upper), from f'/f = (a - 1)/x - (b - 1)/y.
      const double newton_dz = -g / slope;
      const double curvature = a * at.y() - b * at.x() + (match_upper ? slope : -slope);
      const double halley = 1.0 + 0.5 * newton_dz * curvature;
      const double dz = halley > 0.5 && halley < 2.0 ? newton_dz / halley : newton_dz;
      if (std::fabs(dz) < 0.5) {
        // Within half a unit of z the step is taken on s itself, so that s
        // keeps its digits: d ln s = (1 - s) dz on the lower half and
        // -(1 - s) dz on the upper.
        const double d = (at.upper_side ? -dz : dz) * (1.0 - at.s);
        // e^d by its series where that is exact to rounding (the last
        // steps), sparing the call.
        next.s = at.s * (std::fabs(d) < 1e-4 ? 1.0 + d * (1.0 + d * (0.5 + d / 6.0)) : std::exp(d));
        next.z = std::isnan(at.z) ? at.z : at.z + dz;
        if (!(next.s < 0.5)) next = point_at(at.logit() + dz);
      } else {
        next = point_at(at.logit() + dz);
      }
      if (next.upper_side == at.upper_side && std::fabs(next.s - at.s) <= (at_noise ? 8e-15 : 4e-16) * at.s) {
        return finish(next);
      }
      newton = lo.below(next) && next.below(hi);
      // A step this short leaves an error of order dz^3 (Halley) or
      // curvature dz^2 (Newton), both below the rounding of s: the point it
      // reaches is taken without one more evaluation to confirm it.
      if (newton && std::fabs(dz) <= 1e-7 && std::fabs(dz * curvature) <= 1e-7) return finish(next);
    }
    if (!newton) {
      if (lo.upper_side == hi.upper_side && (lo.upper_side ? lo.s < 4 * hi.s : hi.s < 4 * lo.s)) {
        next = point_of(lo.upper_side, lo.s + (hi.s - lo.s) / 2);
      } else {
        next = point_at(0.5 * (lo.logit() + hi.logit()));
      }
    }
    previous_g = std::isfinite(g) ? g : std::numeric_limits<double>::infinity();
    const bool narrow = lo.upper_side == hi.upper_side && std::fabs(hi.s - lo.s) <= 4e-16 * lo.s;
    if (narrow || !(lo.below(next) && next.below(hi))) return finish(at);
    at = next;
  }
  return 1;
}

}  // namespace

std::int32_t zprobin(double p, double a, double b, double* x_out) {
  if (p == 0) {
    *x_out = 0;
    return 0;
  }
  if (p == 1) {
    *x_out = 1;
    return 0;
  }
  *x_out = -1.0;
  if (!(p > 0 && p < 1 && a > 0 && b > 0) || a > largest_int || b > largest_int) return 1;
  double y = 0;
  return beta_quantile(p, a, b, x_out, &y);
}

// (d2/d1) v/u for a beta quantile u and v = 1 - u; where the smaller of
// the two (log_small, as a pair) lies below the normal doubles the ratio is
// formed from its logarithm. A ratio beyond the largest double (u = 0
// among them) is the largest double, the value that stands for an F
// quantile out of range, never an infinity.
double f_ratio(double u, double v, detail::dd log_small, double d1, double d2) {
  const double smaller = u < v ? u : v;
  double ratio;
  if (smaller >= smallest_normal) {
    ratio = v * d2 / (d1 * u);
  } else if (!(smaller > 0)) {
    ratio = u == 0 ? largest : 0.0;
  } else {
    const double rest = std::log((u < v ? v : u) * d2 / d1);
    ratio = detail::exp_dd(u < v ? -log_small + rest : log_small + rest);
  }
  return ratio < largest ? ratio : largest;
}

double zqunf(double p, double d1, double d2) {
  if (!(d1 > 0 && d2 > 0 && p > 0 && p <= 1)) return -1.0;
  if (p == 1) return 0.0;
  if (d1 / 2.0 > largest_int || d2 / 2.0 > largest_int) return -1.0;
  // F = (d2/d1) (1 - b)/b with b the beta (d2/2, d1/2) quantile at p: 1 - b
  // comes from the search as it is, not from b, which can lie next to 1
  // when one degree of freedom far exceeds the other.
  double b = 0, complement = 0;
  detail::dd log_small{};
  if (beta_quantile(p, d2 / 2.0, d1 / 2.0, &b, &complement, &log_small) != 0) return -1.0;
  return f_ratio(b, complement, log_small, d1, d2);
}

std::int32_t zqf(double p, double d1, double d2, double* value) {
  // F = (d2/d1) u/(1 - u) with u of the beta (d1/2, d2/2) distribution. In
  // the lower half u is found directly; through 1 - p and the
  // complementary beta (zqunf) 1 - p would round p away.
  if (p <= 0.5 && d1 > 0 && d2 > 0 && p >= 0) {
    double u = 0, complement = 1;
    detail::dd log_small{};
    if (p > 0 && (d1 / 2.0 > largest_int || d2 / 2.0 > largest_int ||
                  beta_quantile(p, d1 / 2.0, d2 / 2.0, &u, &complement, &log_small) != 0)) {
      *value = -1.0;
      return 1;
    }
    *value = p > 0 ? f_ratio(complement, u, log_small, d1, d2) : 0.0;
    return 0;
  }
  *value = zqunf(1.0 - p, d1, d2);
  return *value < 0 ? 1 : 0;
}

// ------------------------------------------------------------------
// Log-scale front end.

namespace {

constexpr double lowest_point = 2.225073858507202e-293;
constexpr double highest_point = 0.9999999999999889;

double log_complement(double t) { return zln1px(-std::exp(t)); }

// The log density; 1 for invalid arguments.
std::int32_t zldnbet(double x, double a, double b, double* log_density) {
  if (!(x >= 0 && x <= 1) || !(a > 0) || !(b > 0)) return 1;
  if (x > 0 && x < 1) {
    *log_density = (a - 1) * std::log(x) + (b - 1) * std::log(1 - x) - zlbeta(a, b);
  } else if (x == 0 && a == 1) {
    *log_density = std::log(b);
  } else if (x == 1 && b == 1) {
    *log_density = std::log(a);
  } else {
    *log_density = missing_value();
  }
  return 0;
}

// The tails by the continued fraction, its prefactor taken in logarithms.
std::int32_t BetaContinuedFraction(double x, double a, double b, double tolerance, double* log_p,
                                   double* log_q) {
  const double log_density = log_beta_density(x, a, b);
  const fraction_setup w = setup_fraction(x, a, b);
  double f = 0;
  if (beta_fraction(w.qh, w.ql, w.a, w.b, &f, 400, tolerance) != 0 || !(f > 0)) return 1;
  const double tail = w.shifted ? std::log(w.complement + f * w.x * (w.a + w.b - 1.0) / w.a) + std::log(w.x) +
                                      log_density - std::log(w.shape)
                                : std::log(f) + std::log(w.x) + log_density - std::log(w.a);
  if (std::isnan(tail) || tail > 0) return 1;
  if (w.swapped) {
    *log_q = tail;
    *log_p = log_complement(tail);
  } else {
    *log_p = tail;
    *log_q = log_complement(tail);
  }
  return 0;
}

struct beta_integrand_context {
  double a, b;
  quadrature_request* request;
};

// In the odds s = u/(1 - u) the upper tail of the beta density is the
// integral of s^(a-1)/(1 + s)^(a+b) over [x/(1 - x), infinity); values are
// divided by e^E, E raised as they grow.
int BetaIntegrand(double s, void* context, double* value) {
  auto* c = static_cast<beta_integrand_context*>(context);
  const double v = (c->a - 1) * std::log(s) - (c->a + c->b) * zln1px(s);
  if (v > c->request->running_exponent) {
    if (!(std::fabs(v) <= 2147483647.0)) return 1;
    c->request->running_exponent = static_cast<std::int32_t>(v);
  }
  *value = std::exp(v - c->request->running_exponent);
  return 0;
}

// The smaller tail by integration, the other as its complement.
std::int32_t BetaIntegration(beta_log_request* rq) {
  const bool lower = rq->x < rq->mean;
  // The lower tail of (a, b) at x is the upper tail of (b, a) at 1 - x.
  const double a = lower ? rq->b : rq->a, b = lower ? rq->a : rq->b, x = lower ? 1 - rq->x : rq->x;
  quadrature_request& q = rq->quadrature;
  q = quadrature_request{};
  beta_integrand_context context{a, b, &q};
  q.tolerance = 1e-13;
  q.lower = x / (1 - x);
  q.range_kind = 2;
  q.test_mode = 1;
  q.max_halvings = 10;
  q.initial_step = 1;
  q.log_scaling = 1;
  q.log_base = 2.718281828459045;
  q.running_exponent = -2147483647;
  q.scaled_exponent = -2147483647;
  q.integrand = BetaIntegrand;
  q.context = &context;
  const double mode = a > 1 ? (a - 1) / (b + 1) : 0.0;
  q.centre = mode > q.lower ? mode : q.lower;
  double integral = 0;
  if (zhrdys(&q, &integral) != 0 || !(integral > 0)) return 1;
  const double tail = std::log(integral) + q.running_exponent - zlbeta(a, b);
  if (std::isnan(tail) || tail > 0) return 1;
  if (lower) {
    rq->log_p = tail;
    rq->log_q = log_complement(tail);
  } else {
    rq->log_q = tail;
    rq->log_p = log_complement(tail);
  }
  return 0;
}

void CalculateTheMeanAndStdDeviation(beta_log_request* rq) {
  if (rq->moments_known != 0) return;
  const double s = rq->a + rq->b;
  rq->mean = rq->a / s;
  rq->deviation = std::sqrt(rq->a * rq->b / (s * s * (s + 1)));
  rq->moments_known = 1;
}

std::int32_t ComputeTheProbability(beta_log_request* rq) {
  const double x = rq->x, a = rq->a, b = rq->b;
  if (a > largest_int || b > largest_int) return 1;
  if (x == 0) {
    rq->log_p = -largest;
    rq->log_q = 0;
    return 0;
  }
  if (x == 1) {
    rq->log_p = 0;
    rq->log_q = -largest;
    return 0;
  }
  CalculateTheMeanAndStdDeviation(rq);
  // Where the smaller tail is a normal double, the logarithms of the tails
  // zibeta forms (the smaller one directly): the fraction below, at the
  // request's tolerance, loses up to 2e-5 of the log of a tail (a second
  // shape of 1e-10 next to x = 1), and gives up on some shapes near 1e-10.
  double lower = 0, upper = 0, density = 0, unused = 0;
  if (beta_tails(x, a, b, &unused, &upper, &density, true) == 0 &&
      beta_tails(x, a, b, &lower, &unused, &density, false) == 0) {
    const bool upper_smaller = upper < lower;
    const double smaller = upper_smaller ? upper : lower;
    if (smaller >= smallest_normal) {
      const double log_smaller = std::log(smaller), log_larger = std::log1p(-smaller);
      rq->log_p = upper_smaller ? log_larger : log_smaller;
      rq->log_q = upper_smaller ? log_smaller : log_larger;
      return 0;
    }
  }
  if (BetaContinuedFraction(x, a, b, rq->tolerance, &rq->log_p, &rq->log_q) == 0) return 0;
  if (BetaIntegration(rq) == 0) return 0;
  if (!large_shapes(a, b)) return 1;
  double lc = 0, ls = 0, ld = 0;
  if (zlognrm(cube_root_normal(x, a, b), &lc, &ls, &ld) != 0) return 1;
  rq->log_p = lc;
  rq->log_q = ls;
  return 0;
}

// log P at x; 1 on failure.
std::int32_t ComputeTheBetaFunctionForQ(beta_log_request* rq, double x) {
  rq->x = x;
  return ComputeTheProbability(rq);
}

std::int32_t CheckBoundsQ(beta_log_request* rq, double log_p) {
  if (ComputeTheBetaFunctionForQ(rq, lowest_point) != 0 || rq->log_p >= log_p) return 2;
  if (ComputeTheBetaFunctionForQ(rq, highest_point) != 0 || rq->log_p < log_p) return 3;
  return 0;
}

// Secant steps on w = -ln(-ln x) towards ln(p/(1 - p)).
std::int32_t UseLogScaleMethod(beta_log_request* rq, double x0) {
  const double p = rq->p;
  if (!(rq->a >= 0.001 && rq->b >= 0.001 && p > 0 && p <= 0.9999999894632878)) return 1;
  const double log_p = std::log(p), target = std::log(p / (1 - p));
  // Evaluates at w; 1 when the point clamps to a bound that cannot hold the quantile.
  auto evaluate = [&](double w, double* g) -> std::int32_t {
    double x = std::exp(-std::exp(-w));
    bool low = false, high = false;
    if (!(x >= lowest_point)) {
      x = lowest_point;
      low = true;
    } else if (x > highest_point) {
      x = highest_point;
      high = true;
    }
    if (ComputeTheBetaFunctionForQ(rq, x) != 0) return 1;
    if ((low && rq->log_p >= log_p) || (high && rq->log_p < log_p)) return 1;
    *g = rq->log_p - rq->log_q;
    return 0;
  };
  double wa = -std::log(-std::log(x0)), ga = 0;
  if (evaluate(wa, &ga) != 0) return 1;
  if (rq->log_p == log_p) return 0;
  const bool above = rq->log_p > log_p;
  double wb = wa, gb = ga;
  for (int step = 0; step < 30; ++step) {
    wa = wb;
    ga = gb;
    wb += above ? -1.0 : 1.0;
    if (evaluate(wb, &gb) != 0) return 1;
    if (above ? rq->log_p <= log_p : rq->log_p >= log_p) break;
  }
  for (int step = 0; step < 30; ++step) {
    if (std::fabs(gb - ga) < rq->tolerance * std::fabs(target)) return 0;
    const double w = wa + (target - ga) * (wb - wa) / (gb - ga);
    double g = 0;
    if (evaluate(w, &g) != 0) return 1;
    if (std::fabs(w - wa) < 1e-7 * std::fabs(w)) return 0;
    wb = wa;
    gb = ga;
    wa = w;
    ga = g;
  }
  return 1;
}

std::int32_t ComputeTheQuantile(beta_log_request* rq) {
  const double p = rq->p;
  if (p == 0 || p == 1) {
    rq->x = p;
    return 0;
  }
  const double log_p = std::log(p);
  if (CheckBoundsQ(rq, log_p) != 0) return 1;
  const bool swapped = p > 0.5;
  const double x0 =
      swapped ? 1 - GetTheInitialGuess(1 - p, rq->b, rq->a) : GetTheInitialGuess(p, rq->a, rq->b);
  double x = -1;
  if (zprobin(p, rq->a, rq->b, &x) == 0 && x > 0 && x < 1) {
    rq->bracket_low = rq->bracket_high = x;
    if (ComputeTheBetaFunctionForQ(rq, x) == 0) return 0;
  }
  const double start = x0 > 0 && x0 < 1 ? x0 : rq->mean;
  return UseLogScaleMethod(rq, start);
}

}  // namespace

std::int32_t zlogbet(beta_log_request* rq) {
  std::uint8_t flags = rq->flags & 7u;
  if (flags == 0) flags = 1;
  if (!(rq->a > 0) || !(rq->b > 0)) return 1;
  if ((flags & 1) != 0 && !(rq->x >= 0 && rq->x <= 1)) return 1;
  if ((flags & 1) == 0 && (flags & 4) != 0 && !(rq->p >= 0 && rq->p <= 1)) return 1;
  if (!(rq->tolerance >= 5.551115123125785e-16)) rq->tolerance = 5.551115123125785e-16;
  if (!(rq->floor >= 1.491668147e-154)) rq->floor = 1.491668147e-154;
  rq->moments_known = 0;
  CalculateTheMeanAndStdDeviation(rq);
  if ((flags & 1) != 0) return ComputeTheProbability(rq);
  if ((flags & 4) != 0) return ComputeTheQuantile(rq);
  return zldnbet(rq->x, rq->a, rq->b, &rq->log_density);
}

}  // namespace statgraph
