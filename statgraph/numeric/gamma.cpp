#include "statgraph/numeric/gamma.h"

#include <cmath>
#include <cstdint>

#include "statgraph/numeric/normal.h"
#include "statgraph/numeric/quadrature.h"
#include "statgraph/numeric/small.h"

namespace statgraph {

namespace {

constexpr double epsilon = 1.110223024625157e-16;
constexpr double log_sqrt_2pi = 0.9189385332046728;
constexpr double clamp_limit = 1.3407807929943e154;
constexpr double underflow_limit = 1.491668147e-154;
constexpr double fraction_tolerance = 5.551115123125785e-16;

// Forward recurrence of a continued fraction 1 + e1/(1 + e2/(1 + ...)):
// numerator and denominator of the last two approximants. Both are rescaled
// by a power of two, which changes no approximant, when the older numerator
// leaves [underflow_limit, clamp_limit].
struct convergents {
  double a_older, a_old, b_older, b_old;
  void next(double e) {
    const double a = a_old + e * a_older, b = b_old + e * b_older;
    a_older = a_old;
    a_old = a;
    b_older = b_old;
    b_old = b;
    const double magnitude = std::fabs(a_older);
    if (magnitude > clamp_limit || (magnitude < underflow_limit && magnitude > 0)) {
      const int exponent = std::ilogb(a_older);
      a_older = std::scalbn(a_older, -exponent);
      a_old = std::scalbn(a_old, -exponent);
      b_older = std::scalbn(b_older, -exponent);
      b_old = std::scalbn(b_old, -exponent);
    }
  }
  double value() const { return a_old / b_old; }
};

// G of the lower tail for huge a: (x/a)/(1 + e1/(1 + e2/...)). 1 when it
// does not settle.
int fraction_for_p(double x, double a, double* g, int fraction_limit) {
  const double e1 = -x / (a + 1.0);
  convergents c{x / a, x / a, 1.0, 1.0 + e1};
  double previous = c.value();
  for (int n = 2; n <= fraction_limit; ++n) {
    const double k = n / 2;
    const double e =
        n % 2 == 0 ? k * x / ((a + 2 * k - 1) * (a + 2 * k)) : -(a + k) * x / ((a + 2 * k) * (a + 2 * k + 1));
    c.next(e);
    const double current = c.value();
    if (std::fabs(current - previous) < fraction_tolerance * std::fabs(current)) {
      *g = current;
      return 0;
    }
    previous = current;
  }
  return 1;
}

// G of the upper tail: Legendre's fraction 1/(1 + e1/(1 + e2/...)).
int fraction_for_q(double x, double a, double* g, int fraction_limit) {
  convergents c{0.0, 1.0, 1.0, 1.0};
  double previous = 1.0;
  for (int n = 1; n <= fraction_limit; ++n) {
    const int j = (n - 1) / 2;
    const double e = n % 2 == 1 ? (j + 1 - a) / x : (j + 1) / x;
    c.next(e);
    const double current = c.value();
    if (std::fabs(current - previous) < fraction_tolerance * std::fabs(current)) {
      *g = current;
      return 0;
    }
    previous = current;
  }
  return 1;
}

int series(double x, double a, double* g, double tolerance) {
  double term = 1.0 / a, sum = 1.0 / a;
  for (int n = 1; n <= 2000; ++n) {
    term = term * x / (a + n);
    sum += term;
    if (term / sum <= tolerance) {
      *g = x * sum;
      return 0;
    }
  }
  return 1;
}

// ln of the gamma density at x > 0; Stirling's form near the mode of a large
// shape keeps the cancellation of ln x^(a-1) against ln Gamma(a) out.
double gamma_log_density(double x, double a) {
  if (a >= 10.0 && std::fabs(x / a - 1.0) <= 0.3) {
    return (a - 1.0) * std::log(x / a) - 0.5 * std::log(a) + a - x - zlgbern(a) - log_sqrt_2pi;
  }
  return (a - 1.0) * std::log(x) - x - zlgamma(a);
}

std::int32_t fail(double* p, double* q, double* density) {
  *p = -2.0;
  *q = -2.0;
  *density = 0.0;
  return 1;
}

}  // namespace

double zlgbern(double x) {
  const double u = 1.0 / x, u2 = u * u;
  return u *
         (1.0 / 12 + u2 * (-1.0 / 360 +
                           u2 * (1.0 / 1260 + u2 * (-1.0 / 1680 + u2 * (1.0 / 1188 - u2 * 691.0 / 360360)))));
}

double zlgamma(double x) {
  if (!(x > 0)) return -99.0;
  if (std::fabs(x - 1.0) < epsilon || std::fabs(x - 2.0) < epsilon) return 0.0;
  if (x >= 15.0) return (x - 0.5) * std::log(x) - x + log_sqrt_2pi + zlgbern(x);
  double t = x, m = 1.0;
  while (t < 1.0) {
    m /= t;
    t += 1.0;
  }
  while (t > 2.0) {
    t -= 1.0;
    m *= t;
  }
  if (std::fabs(x - std::floor(x) - 0.5) < epsilon) return std::log(m) - 0.12078223763524522;
  if (t < 1.5) {
    const double z = t - 1.0;
    const double n =
        -0.5772156649015329 +
        z * (-0.8017986934675778 +
             z * (0.2079812846119617 +
                  z * (0.7494577256954738 +
                       z * (0.36252537533106266 + z * (0.05692342633165193 + z * 0.002126546376940967)))));
    const double d =
        1.0 +
        z * (2.8139668163177345 +
             z * (2.9550965510668346 +
                  z * (1.4276752135116328 +
                       z * (0.31469269123782706 + z * (0.026724016735058816 + z * 0.0005124543681927987)))));
    return std::log(m) + z * n / d;
  }
  const double z = t - 2.0;
  const double n =
      0.42278433509846713 +
      z * (0.9712118746069075 +
           z * (0.8058203645027399 +
                z * (0.3098673634213962 +
                     z * (0.05678875296955259 + z * (0.004410493669232917 + z * 9.627912858833401e-05)))));
  const double d =
      1.0 +
      z * (1.5344580849517535 +
           z * (0.8949255863507323 +
                z * (0.24611091348667924 +
                     z * (0.03194668377437606 + z * (0.0016767266689027731 + z * 2.1326962979603636e-05)))));
  return std::log(m) + z * n / d;
}

double wilhil(double a, double x, double* q) {
  const double r = x / a;
  if (r > 1000.0) {
    *q = 0.0;
    return 1.0;
  }
  if (r < 0.001) {
    *q = 1.0;
    return 0.0;
  }
  const double nine_a = 9.0 * a, root = std::sqrt(nine_a);
  const double z = (std::cbrt(r) - (1.0 - 1.0 / nine_a)) * root;
  const double z2 = z * z;
  const double k = 0.3989422804014327 * std::exp(-z2 / 2.0) *
                   ((z2 / 3.0 - 1.0) * z / 4.0 - (7.0 - (z2 + 4.0) * z2) / (15.0 * root)) / nine_a;
  const double t = zprbnrm(-std::fabs(z));
  double p;
  if (z <= 0) {
    p = t + k;
    *q = 1.0 - p;
  } else {
    *q = t - k;
    p = 1.0 - *q;
  }
  return p;
}

std::int32_t zigamma(double x, double a, double* p, double* q, double* density) {
  if (a < 0 || x < 0) return fail(p, q, density);
  if (a == 0) {
    *p = 1.0;
    *q = 0.0;
    *density = 0.0;
    return 0;
  }
  if (x == 0) {
    *p = 0.0;
    *q = 1.0;
    *density = a == 1.0 ? 1.0 : 0.0;
    return 0;
  }
  const bool shifted = a < 1.0;
  const double aw = shifted ? a + 1.0 : a;
  const double log_density = gamma_log_density(x, aw);
  const bool lower_side = x <= aw || x <= 1.0;
  double g = 0;
  int rc;
  if (aw >= 1e9) {
    if (std::fabs(x - aw) <= 0.7 * std::sqrt(aw) + 0.02 * aw) {
      double wq = 0;
      const double wp = wilhil(aw, x, &wq);
      if (wp <= wq) {
        *p = wp;
        *q = 1.0 - wp;
      } else {
        *q = wq;
        *p = 1.0 - wq;
      }
      *density = std::exp(log_density);
      return 0;
    }
    rc = lower_side ? fraction_for_p(x, aw, &g, 1001) : fraction_for_q(x, aw, &g, 1001);
  } else {
    rc = lower_side ? series(x, aw, &g, fraction_tolerance) : fraction_for_q(x, aw, &g, 1001);
  }
  if (rc != 0) return fail(p, q, density);

  double tail = std::exp(std::log(g) + log_density);
  double d = log_density < -709.78271289339  ? 0.0
             : log_density > 709.78271289339 ? 1.7976931348623157e308
                                             : std::exp(log_density);
  if (shifted) {
    tail = lower_side ? tail + d : tail - d;
    d = (aw - 1.0) / x * d;
  }
  if (tail < 0) tail = 0;
  if (tail > 1) tail = 1;
  if (lower_side) {
    *p = tail;
    *q = 1.0 - tail;
  } else {
    *q = tail;
    *p = 1.0 - tail;
  }
  *density = d;
  return 0;
}

double zpgx2f(double x, double n) {
  double p, q, d;
  if (zigamma(x / 2.0, n / 2.0, &p, &q, &d) != 0) return missing_value();
  return q;
}

double zpgx2(double x, std::int32_t n) { return zpgx2f(x, static_cast<double>(n)); }

// ------------------------------------------------------------------
// Log-scale front end. Probabilities are carried as logarithms so that
// tails far below the smallest double keep their value.

namespace {

constexpr double largest = 1.7976931348623157e308;

// ln(1 - e^t) for a log probability t.
double log_complement(double t) { return zln1px(-std::exp(t)); }

// ln of e^t - e^d, for a log tail t above d.
double log_difference(double t, double d) { return t + zln1px(-std::exp(d - t)); }

// The log density with its limits at x = 0.
std::int32_t zldngam(double x, double a, double* log_density) {
  if (!(a > 0) || !(x >= 0)) return 1;
  if (x == 0) {
    *log_density = a > 1 ? -largest : a == 1 ? 0.0 : largest;
    return 0;
  }
  *log_density = gamma_log_density(x, a);
  return 0;
}

// Q by its asymptotic series for x far above a.
std::int32_t zasgam(double x, double a, double* log_p, double* log_q) {
  double term = 1, sum = 1;
  for (int k = 1; k <= 100; ++k) {
    term *= (a - k) / x;
    sum += term;
    if (std::fabs(term) <= 1e-12 * std::fabs(sum)) {
      *log_q = gamma_log_density(x, a) + std::log(sum);
      *log_p = log_complement(*log_q);
      return 0;
    }
  }
  return 1;
}

// Wilson-Hilferty in logarithms.
void lwilhil(double a, double x, double* log_p, double* log_q) {
  const double r = x / a;
  if (r > 1000.0) {
    *log_p = 0;
    *log_q = -largest;
    return;
  }
  if (r < 0.001) {
    *log_p = -largest;
    *log_q = 0;
    return;
  }
  const double nine_a = 9.0 * a, root = std::sqrt(nine_a);
  const double z = (std::cbrt(r) - (1.0 - 1.0 / nine_a)) * root;
  const double z2 = z * z;
  double lc = 0, ls = 0, ld = 0;
  zlognrm(-std::fabs(z), &lc, &ls, &ld);
  const double k =
      std::exp(ld) * ((z2 / 3.0 - 1.0) * z / 4.0 - (7.0 - (z2 + 4.0) * z2) / (15.0 * root)) / nine_a;
  if (z <= 0) {
    *log_p = lc + zln1px(k / std::exp(lc));
    *log_q = log_complement(*log_p);
  } else {
    *log_q = lc + zln1px(-k / std::exp(lc));
    *log_p = log_complement(*log_q);
  }
}

// The branches of zigamma with the prefactor taken as its logarithm.
std::int32_t zbsgam(double x, double a, double tolerance, double* log_p, double* log_q) {
  const bool shifted = a < 1.0;
  const double aw = shifted ? a + 1.0 : a;
  const double log_density = gamma_log_density(x, aw);
  const bool lower_side = x <= aw || x <= 1.0;
  double g = 0;
  int rc;
  if (aw >= 1e9) {
    if (std::fabs(x - aw) <= 0.7 * std::sqrt(aw) + 0.02 * aw) {
      lwilhil(aw, x, log_p, log_q);
      return 0;
    }
    rc = lower_side ? fraction_for_p(x, aw, &g, 1000) : fraction_for_q(x, aw, &g, 1000);
  } else {
    rc = lower_side ? series(x, aw, &g, tolerance) : fraction_for_q(x, aw, &g, 1000);
  }
  if (rc != 0 || !(g > 0)) return 1;
  double tail = std::log(g) + log_density;
  if (shifted) tail = lower_side ? zlnSumOfExp(tail, log_density) : log_difference(tail, log_density);
  if (lower_side) {
    *log_p = tail;
    *log_q = log_complement(tail);
  } else {
    *log_q = tail;
    *log_p = log_complement(tail);
  }
  return 0;
}

struct gamma_integrand_context {
  double shape;
  quadrature_request* request;
};

// t^(a-1) e^-t divided by e^E, raising E as the values grow.
int fntrgam(double t, void* context, double* value) {
  auto* c = static_cast<gamma_integrand_context*>(context);
  const double v = (c->shape - 1.0) * std::log(t) - t;
  if (v > c->request->running_exponent) {
    if (!(std::fabs(v) <= 2147483647.0)) return 1;
    c->request->running_exponent = static_cast<std::int32_t>(v);
  }
  *value = std::exp(v - c->request->running_exponent);
  return 0;
}

// log Q by integrating the density over [x, infinity).
std::int32_t zintgam(double x, double a, double tolerance, double* log_p, double* log_q) {
  const bool shifted = a < 1.0;
  const double aw = shifted ? a + 1.0 : a;
  quadrature_request rq{};
  gamma_integrand_context context{aw, &rq};
  rq.tolerance = tolerance;
  rq.lower = x;
  rq.range_kind = 2;
  rq.test_mode = 1;
  rq.max_halvings = 30;
  rq.log_scaling = 1;
  rq.log_base = 2.718281828459045;
  rq.running_exponent = -2147483647;
  rq.scaled_exponent = -2147483647;
  rq.small_value_stop = 1;
  rq.end_status = 1;
  rq.initial_step = 1.0 / (std::log(aw) > 1.0 ? std::log(aw) : 1.0);
  double centre = aw - 1.0 > 0 ? aw - 1.0 : 0.0;
  if (centre < x) centre = x * (1.0 + 1.0 / aw);
  rq.centre = centre;
  rq.integrand = fntrgam;
  rq.context = &context;
  double integral = 0;
  if (zhrdys(&rq, &integral) != 0 || !(integral > 0)) return 1;
  double tail = std::log(integral) + rq.running_exponent - zlgamma(aw);
  if (shifted) tail = log_difference(tail, gamma_log_density(x, aw));
  *log_q = tail;
  *log_p = log_complement(tail);
  return 0;
}

std::int32_t ComputeTheProbability(gamma_log_request* rq) {
  const double x = rq->x, a = rq->a;
  if (!(x >= 0) || !(a > 1e-9)) return 1;
  if (x == 0) {
    rq->log_p = -largest;
    rq->log_q = 0;
    return zldngam(0, a, &rq->log_density);
  }
  const double tolerance = rq->tolerance > 5.551115123125785e-16 ? rq->tolerance : 5.551115123125785e-16;
  double lp = 0, lq = 0;
  bool done = x / a >= 100 && a >= 0.5 && zasgam(x, a, &lp, &lq) == 0;
  if (!done) done = zbsgam(x, a, tolerance, &lp, &lq) == 0;
  if (!done && zintgam(x, a, tolerance, &lp, &lq) != 0) return 1;
  if (lp > 0 || lq > 0 || std::isnan(lp) || std::isnan(lq)) return 1;
  rq->log_p = lp;
  rq->log_q = lq;
  return 0;
}

double ComputeTheInitialGuess(double p, double a) {
  const double u = 1.0 - 1.0 / (9.0 * a) + zprobit(p) / std::sqrt(9.0 * a);
  return u <= 0 ? 1.0 : a * u * u * u;
}

std::int32_t ComputeTheQuantile(gamma_log_request* rq) {
  const double a = rq->a, p = rq->p;
  if (!(a > 1e-9) || !(p > 0 && p <= 0.9999999894632878)) return 1;
  const double log_p = std::log(p), target = std::log(p / (1.0 - p));
  double x = ComputeTheInitialGuess(p, a);
  rq->x = x;
  if (ComputeTheProbability(rq) != 0) return 1;
  // Bracket: A the point before the last factor, B the last point.
  double xa = x, ga = rq->log_p - rq->log_q;
  const bool below = rq->log_p < log_p;
  for (int step = 0; step < 50 && (rq->log_p < log_p) == below; ++step) {
    xa = x;
    ga = rq->log_p - rq->log_q;
    x *= below ? rq->grow : rq->shrink;
    rq->x = x;
    if (ComputeTheProbability(rq) != 0) return 1;
  }
  double xb = x, gb = rq->log_p - rq->log_q;
  for (int step = 0; step < 70; ++step) {
    const double la = std::log(xa), lb = std::log(xb);
    const double next = std::exp(lb + (target - gb) * (lb - la) / (gb - ga));
    if (!(next >= 2.225073858507202e-308)) return 1;
    rq->x = next;
    if (ComputeTheProbability(rq) != 0) return 1;
    const double scale = std::fabs(next) > rq->floor ? std::fabs(next) : rq->floor;
    if (std::fabs(next - xb) < scale * 1e-7) return 0;
    xa = xb;
    ga = gb;
    xb = next;
    gb = rq->log_p - rq->log_q;
  }
  return 1;
}

}  // namespace

std::int32_t zloggam(gamma_log_request* rq) {
  if (rq->flags < 1 || rq->flags > 7) return 1;
  if (rq->tolerance < 8.881784197001256e-16 || !(rq->tolerance == rq->tolerance))
    rq->tolerance = 8.881784197001256e-16;
  const double floor = 2.225073858507202e-305 / rq->tolerance;
  if (!(rq->floor >= floor)) rq->floor = floor;
  rq->a_minus_1 = rq->a - 1.0;
  rq->grow = 1.5;
  rq->shrink = 0.7;
  if ((rq->flags & 4) != 0) return ComputeTheQuantile(rq);
  if ((rq->flags & 1) != 0 && ComputeTheProbability(rq) != 0) return 1;
  if ((rq->flags & 2) != 0 && zldngam(rq->x, rq->a, &rq->log_density) != 0) return 1;
  return 0;
}

}  // namespace statgraph
