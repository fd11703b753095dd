#include "statgraph/numeric/normal.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "statgraph/numeric/quadrature.h"
#include "statgraph/numeric/small.h"

namespace statgraph {

namespace {

constexpr double exp_floor = -708.3964185;
constexpr double erfc_zero_beyond = 1003.7843389118009;
constexpr double inverse_sqrt_pi = 0.5641895835477563;
constexpr double inverse_sqrt_2 = 0.7071067811865476;
constexpr double log_sqrt_2pi = 0.9189385332046728;

// Rational Chebyshev approximations of erf on |x| <= 0.46875 (in x^2),
// erfc on (0.46875, 4] (in |x|) and erfc beyond 4 (in 1/x^2).
constexpr double erf_a[5] = {3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02,
                             3.20937758913846947e03, 1.85777706184603153e-1};
constexpr double erf_b[4] = {2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03,
                             2.84423683343917062e03};
constexpr double erfc_c[9] = {5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
                              2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03,
                              2.05107837782607147e03, 1.23033935479799725e03, 2.15311535474403846e-8};
constexpr double erfc_d[8] = {1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02,
                              1.62138957456669019e03, 3.29079923573345963e03, 4.36261909014324716e03,
                              3.43936767414372164e03, 1.23033935480374942e03};
constexpr double erfc_p[6] = {3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
                              1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2};
constexpr double erfc_q[5] = {2.56852019228982242e00, 1.87295284992346725e00, 5.27905102951428412e-1,
                              6.05183413124413191e-2, 2.33520497626869185e-3};

// r e^(-q) e^(-del), q exact: the exponential in two factors keeps the
// rounding of a square out of the result. Where e^-q is below the normal
// range the product is formed at a scale of 2^64 from two normal halves, so
// a result among the subnormal numbers is rounded once.
double times_exp(double r, double q, double del) {
  if (q < 700.0) return r * std::exp(-q) * std::exp(-del);
  const double half = std::exp(-q / 2.0);
  return std::ldexp(half * (half * std::exp(-del) * std::ldexp(r, 64)), -64);
}

// The rational approximations of the standard normal quantile in
// u = sqrt(-2 ln q) - sqrt(2 ln 2), for q > 0.01 and for q <= 0.01.
double central_quantile(double u) {
  const double num =
      1.4756646266356057 +
      u * (3.827787912267809 +
           u * (3.926527220876258 + u * (2.0524292014826053 +
                                         u * (0.5906175347671243 + u * (0.09433047102597236 +
                                                                        u * (0.007748014532123519 +
                                                                             u * 0.00023850990628812184))))));
  const double den =
      1.0 + u * (2.757985744718407 +
                 u * (3.0193046324086072 +
                      u * (1.6853868285749263 +
                           u * (0.5155497927835685 +
                                u * (0.08675117268832777 +
                                     u * (0.007472090148248392 + u * 0.00023846672191006805))))));
  return u * num / den;
}

// u N(1/u)/D(1/u) of degrees 8 and 7 in 1/u, multiplied through by u^8: the
// same rational in u with the coefficients reversed, one division and no
// reciprocal. Every coefficient is positive, so nothing cancels for u > 0.
double tail_quantile(double u) {
  const double num =
      2.2366406817573622e-7 +
      u * (1.4756630668977935 +
           u * (2.9349133839409465 +
                u * (2.302486886454419 +
                     u * (0.9208235553699621 +
                          u * (0.1971184884114817 +
                               u * (0.021322238814693088 + u * (0.0009933095513250212 + u * 1.3896718225467155e-5)))))));
  const double den =
      1.0 + u * (2.152916059924272 +
                 u * (1.8195065884540687 +
                      u * (0.7785719242838022 +
                           u * (0.1775558927085442 +
                                u * (0.020255719894916695 + u * (0.000977052221781334 + u * 1.389640654034189e-5))))));
  return num / den;
}

// The quantile z of p = e^-L for L from 32 to 1024 (p from 1.3e-14 down
// past the smallest subnormal double), in x = sqrt(2L): z + x is about
// (ln x + ln sqrt(2 pi))/x, small and slowly varying, so a polynomial of it
// per octave of L needs only about 1e-14 relative to make z exact to a few
// units in the last place. In octave k (L in [2^(k+5), 2^(k+6))), x lies in
// [sqrt 2, 2] times 2^((k+6)/2), mapped onto t in [-1, 1] by
// t = x scale - (3 + 2 sqrt 2); coefficients ascend in t. They interpolate
// z + x at the Chebyshev points of each octave, z from Newton steps on
// ln Phi in extended precision.
struct far_tail_octave {
  double scale;
  double coefficient[14];
};
constexpr far_tail_octave far_tail[5] = {
    {0.60355339059327373,
     {0.33325625965904221, -0.040125402301368879, 0.005490623900896793, -0.0007901752791639804,
      0.00011692398218490664, -1.7613214138207443e-05, 2.6866889880160152e-06, -4.1367747075194356e-07,
      6.4167709088696379e-08, -1.0012635822636323e-08, 1.5650794063515328e-09, -2.4652717764020847e-10,
      4.2775733352254772e-11, -6.7936608719573349e-12}},
    {0.42677669529663687,
     {0.26018355350971378, -0.032414508902096482, 0.0045475480357853358, -0.00066829961392073599,
      0.00010075489362080567, -1.5441800147185346e-05, 2.3940995382111258e-06, -3.7438375169018129e-07,
      5.8940184183435747e-08, -9.3282281492444516e-09, 1.4776823376028148e-09, -2.3575899764173766e-10,
      4.1487781464257163e-11, -6.6619606656611757e-12}},
    {0.30177669529663687,
     {0.20152994528210619, -0.02584848609008154, 0.0037031274255785629, -0.00055372193461988297,
      8.4764186295865931e-05, -1.317305710610571e-05, 2.0690530179554815e-06, -3.2756462569310339e-07,
      5.2182370793703107e-08, -8.3534436942669729e-09, 1.3377792474979421e-09, -2.1574619149731878e-10,
      3.8440966679661617e-11, -6.2345138972043554e-12}},
    {0.21338834764831843,
     {0.15501379488849643, -0.020384038311814713, 0.0029724560471510266, -0.00045097109741760284,
      6.9914819336958491e-05, -1.099019209247643e-05, 1.7444978822533583e-06, -2.7892911012280096e-07,
      4.4854464821082341e-08, -7.2454286005905042e-09, 1.1703364180548625e-09, -1.9034651930046768e-10,
      3.4253578148505224e-11, -5.6004090254191397e-12}},
    {0.15088834764831843,
     {0.11850450951089125, -0.01592089599917753, 0.0023568391955459036, -0.00036198631364233597,
      5.6719326880189058e-05, -9.0013456543927585e-06, 1.4413402619080108e-06, -2.3233848043297772e-07,
      3.7649577479024141e-08, -6.1260505384981373e-09, 9.9635056331362886e-10, -1.6314222344081053e-10,
      2.9588026968983632e-11, -4.8682427137133494e-12}},
};
constexpr double far_tail_shift = 5.8284271247461898;

// The Mills ratio (1 - Phi(t))/phi(t) for t > 4 sqrt 2 from the asymptotic
// rational of erfc: erfc(y) = e^(-y^2)/y (1/sqrt(pi) - R(1/y^2)), y = t/sqrt 2.
double mills_asymptotic(double t) {
  const double w = 1.0 / t;
  return (1.0 - 1.7724538509055160 * detail::erfc_asymptotic(2.0 * w * w)) * w;
}

}  // namespace

namespace detail {

double erfc_asymptotic(double ysq) {
  double num = erfc_p[5] * ysq, den = ysq;
  for (int i = 0; i < 4; ++i) {
    num = (num + erfc_p[i]) * ysq;
    den = (den + erfc_q[i]) * ysq;
  }
  return ysq * (num + erfc_p[4]) / (den + erfc_q[4]);
}

double erfcx(double y) {
  if (y <= 0.46875) return zferfc(y) * std::exp(y * y);
  if (y <= 4.0) {
    double num = erfc_c[8] * y, den = y;
    for (int i = 0; i < 7; ++i) {
      num = (num + erfc_c[i]) * y;
      den = (den + erfc_d[i]) * y;
    }
    return (num + erfc_c[7]) / (den + erfc_d[7]);
  }
  return (inverse_sqrt_pi - erfc_asymptotic(1.0 / (y * y))) / y;
}

}  // namespace detail

void calerf(double x, double* result, std::int32_t kind) {
  const double y = std::fabs(x);
  double r;
  if (y <= 0.46875) {
    const double ysq = y > 4.2e-16 ? y * y : 0.0;
    double num = erf_a[4] * ysq, den = ysq;
    for (int i = 0; i < 3; ++i) {
      num = (num + erf_a[i]) * ysq;
      den = (den + erf_b[i]) * ysq;
    }
    r = x * (num + erf_a[3]) / (den + erf_b[3]);
    *result = kind == 0 ? r : 1.0 - r;
    return;
  }
  if (y <= 4.0) {
    r = detail::erfcx(y);
    // exp(-y^2) in two factors keeps the rounding of y^2 out of the result.
    const double ysq = std::trunc(y * 16.0) / 16.0;
    const double del = (y - ysq) * (y + ysq);
    r = std::exp(-ysq * ysq) * std::exp(-del) * r;
  } else if (y > erfc_zero_beyond) {
    r = 0.0;
  } else {
    // exp(-y^2) in two factors as above; the value reaches into the
    // subnormal numbers (erfc is 0 in doubles only beyond about 27.3).
    r = detail::erfcx(y);
    const double ysq = std::trunc(y * 16.0) / 16.0;
    r = times_exp(r, ysq * ysq, (y - ysq) * (y + ysq));
  }
  if (kind == 0) {
    r = (0.5 - r) + 0.5;
    *result = x < 0 ? -r : r;
  } else {
    *result = x < 0 ? 2.0 - r : r;
  }
}

double zferf(double x) {
  double r;
  calerf(x, &r, 0);
  return r;
}

double zferfc(double x) {
  double r;
  calerf(x, &r, 1);
  return r;
}

double zprbnrm(double x) {
  if (x > 0) return std::ldexp(1.0 + zferf(x * inverse_sqrt_2), -1);
  // Beyond the rational range of erfc the tail is formed from x itself:
  // the rounding of x/sqrt 2 would be multiplied by 2 y^2 in exp(-y^2).
  if (x < -4.0 * 1.4142135623730951 && x >= -erfc_zero_beyond) {
    const double t = -x, ts = std::trunc(t * 16.0) / 16.0;
    const double r = mills_asymptotic(t) * 0.3989422804014327;
    return times_exp(r, ts * ts / 2.0, (t - ts) * (t + ts) / 2.0);
  }
  return std::ldexp(zferfc(-x * inverse_sqrt_2), -1);
}

std::int32_t zcnfmill(double x, double* ratio) {
  // R(x) = (1/x) / (1 + y/(1 + 2y/(1 + 3y/(1 + ...)))), y = 1/x^2: the
  // convergents P/Q of the fraction follow P(n) = P(n-1) + n y P(n-2).
  const double y = 1.0 / (x * x);
  double p_older = 1.0, p_old = 1.0, q_older = 0.0, q_old = 1.0;
  double previous = q_old / p_old / x;
  for (int n = 1; n <= 100; ++n) {
    const double c = n * y;
    const double p = p_old + c * p_older, q = q_old + c * q_older;
    p_older = p_old;
    p_old = p;
    q_older = q_old;
    q_old = q;
    const double current = q / p / x;
    if (std::fabs(current - previous) <= 5.551115123125785e-16 * std::fabs(current)) {
      *ratio = current;
      return 0;
    }
    previous = current;
  }
  *ratio = previous;
  return 1;
}

std::int32_t zmillsr(double x, double* ratio) {
  if (x >= 5.0) return zcnfmill(x, ratio);
  const double scale = std::exp(x * x / 2.0 + log_sqrt_2pi);
  *ratio = x >= -10.0 ? scale * zprbnrm(-x) : scale;
  return 0;
}

std::int32_t zlognrm(double x, double* log_cdf, double* log_survival, double* log_density) {
  *log_density = -x * x / 2.0 - log_sqrt_2pi;
  const double y = std::fabs(x);
  double t;
  if (y < 5.0) {
    t = std::log(std::ldexp(zferfc(y * inverse_sqrt_2), -1));
  } else {
    double ratio = 0;
    if (zmillsr(y, &ratio) != 0) return 1;
    t = std::log(ratio) + *log_density;
  }
  if (x > 0) {
    *log_survival = t;
    *log_cdf = zln1px(-std::exp(t));
  } else {
    *log_cdf = t;
    *log_survival = zln1px(-std::exp(t));
  }
  return 0;
}

double szprobit(double p) {
  const double target = std::log(p);
  const double floor_value = -std::sqrt(-2.0 * std::log(2.225073858507202e-306));
  if (!(p > 0)) return floor_value;
  if (target <= -32.0) {
    // -ln p is below 745 for every positive double: octaves 0 to 4.
    const double minus_log_p = -target;
    const int octave = static_cast<int>(std::bit_cast<std::uint64_t>(minus_log_p) >> 52) - 1023 - 5;
    const far_tail_octave& piece = far_tail[octave];
    const double x = std::sqrt(2.0 * minus_log_p);
    const double t = x * piece.scale - far_tail_shift;
    // By powers t^2, t^4, t^8 (Estrin): the partial sums are independent,
    // so the polynomial is not one chain of 13 dependent steps.
    const double* c = piece.coefficient;
    const double t2 = t * t, t4 = t2 * t2;
    const double a0 = c[0] + c[1] * t, a1 = c[2] + c[3] * t, a2 = c[4] + c[5] * t, a3 = c[6] + c[7] * t,
                 a4 = c[8] + c[9] * t, a5 = c[10] + c[11] * t, a6 = c[12] + c[13] * t;
    const double b0 = a0 + a1 * t2, b1 = a2 + a3 * t2, b2 = a4 + a5 * t2;
    return (b0 + b1 * t4) + (b2 + a6 * t4) * (t4 * t4) - x;
  }
  // Above e^-32 (a direct call; zprobit takes this path only below 1e-16),
  // start from the tail rational of zprobit and take Halley steps on f(z) = ln Phi(z) - ln p.
  // Below -4 sqrt 2, ln Phi(z) = ln M(-z) - z^2/2 - ln sqrt(2 pi) with the Mills
  // ratio M from the asymptotic rational of erfc; f' = g = 1/M and
  // f'' = -g (z + g), so a step costs one rational and one logarithm, and
  // with its cubic convergence one step from that start is exact to rounding.
  double z = -tail_quantile(std::sqrt(-2.0 * target) - 1.1774100225154747);
  for (int step = 0; step < 29; ++step) {
    if (!(z < -4.0 * 1.4142135623730951)) return floor_value;
    const double m = mills_asymptotic(-z);
    const double f = std::log(m) - z * z / 2.0 - log_sqrt_2pi - target;
    const double move = f * m / (1.0 + f * (m * z + 1.0) / 2.0);  // f / (g + f (z + g)/2)
    z -= move;
    if (std::fabs(move) <= 1e-5 * std::fabs(z)) return z;
  }
  return floor_value;
}

double zprobit(double p) {
  // Outside [0, 1] there is no quantile; a logarithm of a negative number
  // or a plausible-looking tail value must not stand in for one.
  if (!(p >= 0.0 && p <= 1.0)) return missing_value();
  if (p == 0.0) return -std::sqrt(1416.792837);
  if (p == 1.0) return 7.941345326170997;
  if (p < 1e-16) return szprobit(p);
  // The centre, |p - 1/2| <= 0.425: a rational of degree 7 in
  // r = 0.180625 - (p - 1/2)^2 times p - 1/2, good to about 1e-16, with
  // no logarithm or root. p - 1/2 is exact for p >= 1/4; below, its rounding
  // moves z by under an ulp.
  const double centred = p - 0.5;
  if (std::fabs(centred) <= 0.425) {
    const double r = 0.180625 - centred * centred;
    const double num =
        ((((((2509.0809287301226727 * r + 33430.575583588128105) * r + 67265.770927008700853) * r +
            45921.953931549871457) * r + 13731.693765509461125) * r + 1971.5909503065514427) * r +
         133.14166789178437745) * r + 3.3871328727963666080;
    const double den =
        ((((((5226.4952788528545610 * r + 28729.085735721942674) * r + 39307.895800092710610) * r +
            21213.794301586595867) * r + 5394.1960214247511077) * r + 687.18700749205790830) * r +
         42.313330701600911252) * r + 1.0;
    return centred * num / den;
  }
  const double q = p > 0.5 ? 1.0 - p : p;
  // q < 0.075 here, so sqrt(-2 ln q) - sqrt(2 ln 2) does not cancel.
  const double u = std::sqrt(-2.0 * std::log(q)) - 1.1774100225154747;
  const double z = q > 0.01 ? central_quantile(u) : tail_quantile(u);
  return p <= 0.5 ? -z : z;
}

double zprbigs(double x, double lambda) {
  if (x == 0.0) return 0.0;
  const double s = std::sqrt(x);
  const double root_lambda = std::sqrt(lambda);
  const double w = (s + 1.0 / s) * root_lambda * inverse_sqrt_2;
  double second;
  if (w <= 4.0) {
    second = std::exp(2.0 * lambda) * zferfc(w) / 2.0;
  } else {
    const double exponent = 2.0 * lambda - w * w;
    second = exponent < exp_floor
                 ? 0.0
                 : std::exp(exponent) / w * (inverse_sqrt_pi - detail::erfc_asymptotic(1.0 / (w * w))) / 2.0;
  }
  return zprbnrm((s - 1.0 / s) * root_lambda) + second;
}

}  // namespace statgraph
