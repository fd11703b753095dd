// Beta-distribution routines: the regularized incomplete beta function
// I_x(a, b) with the beta density, ln B(a, b), the inverse of I_x, and the
// quantiles of the F distribution derived from it.
#pragma once

#include <cstdint>

#include "statgraph/numeric/quadrature.h"

namespace statgraph {

// I_x(a, b) and the beta density at x. 0; 1 when a or b exceeds 2147483647
// (outputs untouched); -1 for invalid arguments or no convergence
// (probability -1.0, density 0).
std::int32_t zibeta(double x, double a, double b, double* probability, double* density);

// ln B(a, b); 99.0 when a <= 0 or b <= 0.
double zlbeta(double a, double b);

// x with I_x(a, b) = p. 0; 1 on failure (x -1.0 when the iteration failed).
std::int32_t zprobin(double p, double a, double b, double* x);

// The F(d1, d2) value exceeded with probability p; -1.0 for invalid
// arguments or a failed inversion.
double zqunf(double p, double d1, double d2);

// The F(d1, d2) quantile at lower-tail probability p into *value; 1 when it
// could not be computed (value negative), else 0.
std::int32_t zqf(double p, double d1, double d2, double* value);

// Control block of zlogbet.
struct beta_log_request {
  std::uint8_t flags;  // 1 distribution function, 2 log density, 4 quantile;
                       // none means 1; of several only the first of 1, 4, 2 is served
  double x;            // the point; the quantile on return of a quantile request
  double a;            // shapes
  double b;
  double log_p;  // results: log I_x(a, b), log(1 - I_x(a, b)), log density
  double log_q;
  double log_density;
  double tolerance;  // relative; raised to at least 5.551115123125785e-16
  double floor;      // absolute; raised to at least 1.491668147e-154
  double p;          // probability of a quantile request
  double mean;       // internal: of the beta, computed once
  double deviation;
  std::int32_t moments_known;
  quadrature_request quadrature;  // internal: work block of the integration
  double bracket_low;             // internal: bracket of the quantile search
  double bracket_high;
};

// Log-scale distribution function, log density or quantile of the beta
// distribution. 0, or 1 for invalid arguments or failure.
std::int32_t zlogbet(beta_log_request* request);

}  // namespace statgraph
