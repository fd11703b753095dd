// Normal-distribution routines: the error function and its complement, the
// standard normal distribution function with its logarithms and density, the
// Mills ratio, the standard normal quantile, the distribution function of the
// standard inverse Gaussian, and a finite normal mixture.
#pragma once

#include <cstdint>

namespace statgraph {

double zferf(double x);
double zferfc(double x);
// kind 0: erf(x), kind 1: erfc(x), into *result.
void calerf(double x, double* result, std::int32_t kind);

// Phi(x).
double zprbnrm(double x);

// ln Phi(x), ln(1 - Phi(x)) and ln phi(x). 1 when the Mills ratio failed
// (the two probability outputs are then left as they were).
std::int32_t zlognrm(double x, double* log_cdf, double* log_survival, double* log_density);

// (1 - Phi(x))/phi(x). 1 when the continued fraction did not settle.
std::int32_t zmillsr(double x, double* ratio);
std::int32_t zcnfmill(double x, double* ratio);

// The standard normal quantile; the ordinary missing value for p outside
// [0, 1] or not a number.
double zprobit(double p);
// The quantile for p below 1e-16, by Newton's method on the log scale.
double szprobit(double p);

// Distribution function at x of the inverse Gaussian with mean 1 and shape lambda.
double zprbigs(double x, double lambda);

// Control block of zmxnorm.
struct normal_mixture_request {
  std::uint32_t state;  // bit 0: the components passed validation
  std::uint8_t flags;   // bit 1 (2): compute the quantile
  std::int32_t phase;   // internal: 1 lower tail, 2 between means, 3 upper tail
  double x;             // the point; the quantile on return of a quantile request
  double target;        // internal: log probability aimed at
  double p;             // probability of a quantile request
  std::int32_t k;       // number of components
  double* weights;      // k each, caller-owned; a quantile request sorts
  double* means;        //   all three by mean, in place
  double* deviations;
  double log_cdf;  // results: log F(x), log(1 - F(x)), log f(x)
  double log_survival;
  double log_density;
};

// Distribution and density (or, with flag 2, the quantile) of a normal
// mixture. 0; j + k for a bad weight j, j + 2k for a negative deviation j,
// 10 k for weights not summing to 1; 1 for a failed evaluation or search.
std::int32_t zmxnorm(normal_mixture_request* request);

namespace detail {
// The asymptotic rational R(1/y^2) of erfc for large y (y > 4).
double erfc_asymptotic(double inverse_square);
// erfc(y) e^(y^2) for y >= 0: the scaled complement, free of the exponential
// whose argument's rounding a caller may want to keep out.
double erfcx(double y);
}  // namespace detail

}  // namespace statgraph
