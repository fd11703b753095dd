// Gamma-function routines: ln Gamma with its Stirling remainder, the
// regularized incomplete gamma functions P(a, x) and Q(a, x) with the gamma
// density, the Wilson-Hilferty approximation and the upper-tail chi-square
// probability.
#pragma once

#include <cstdint>

#include "statgraph/numeric/double_double.h"

namespace statgraph {

// ln Gamma(x); -99.0 for x <= 0.
double zlgamma(double x);
// ln Gamma(x) - ((x - 0.5) ln x - x + ln sqrt(2 pi)) by its asymptotic series.
double zlgbern(double x);

// P(a, x), Q(a, x) and the gamma density at x. 0; 1 for a < 0, x < 0 or
// no convergence, with P = Q = -2.0 and density 0.
std::int32_t zigamma(double x, double a, double* p, double* q, double* density);

// P(a, x) by the Wilson-Hilferty approximation; Q into *q.
double wilhil(double a, double x, double* q);

// Q(n/2, x/2); the ordinary missing value when it cannot be computed.
double zpgx2(double x, std::int32_t n);
double zpgx2f(double x, double n);

// Control block of zloggam.
struct gamma_log_request {
  std::int32_t flags;  // 1 distribution function, 2 log density, 4 quantile (alone)
  double p;            // probability of a quantile request
  double x;            // the point; the quantile on return of a quantile request
  double a;            // the shape
  double log_p;        // results: log P(a, x), log Q(a, x), log density
  double log_q;
  double log_density;
  double tolerance;  // relative; raised to at least 8.881784197001256e-16
  double floor;      // absolute; raised to at least 2.225073858507202e-305/tolerance
  double a_minus_1;  // internal
  double grow;       // internal: search factors of the quantile bracket
  double shrink;
};

// Log-scale distribution function, log density or quantile of the gamma
// distribution. 0, or 1 for invalid arguments or failure.
std::int32_t zloggam(gamma_log_request* request);

namespace detail {
// ln(1 + t) - t for t > -1, without the cancellation of the two terms near 0.
double log1pmx(double t);
// ln Gamma(1 + a) for 0 <= a, to about 1e-16 of itself below 1/4.
double log_gamma_1p(double a);
// ln Gamma(s) for s = hi + lo > 0 as a pair, to about 1e-16 absolute: for
// s >= 15 Stirling's form in pairs, below it the double result corrected
// by digamma(s) lo.
dd log_gamma_dd(dd s);
}  // namespace detail

}  // namespace statgraph
