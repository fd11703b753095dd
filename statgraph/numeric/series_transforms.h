// Functional transformations of series values, LOG, SQRT, LOGIT and
// BOXCOX, forward and inverse, for single values and vectors; the
// back-transformation of a normal mean and standard deviation on the
// transformed scale into the median, mean and standard deviation on the
// original scale; and the guarded power function. Where a routine has no
// result it writes the host's ordinary missing value. Nothing allocates.
//
// Element results: 0 done; 1 outside the transform's domain or overflow
// (output missing); -1 missing input (output missing).
// Parameter a: the shift of LOG and SQRT (x + a, missing means 0), the scale
// of LOGIT (a x, missing means 1), the exponent lambda of BOXCOX (missing
// makes it the identity).
#pragma once

#include <cstdint>

namespace statgraph {

// Transform type codes; any other code is the identity.
enum series_transform : std::int32_t {
  TRANSFORM_LOG = 1,
  TRANSFORM_SQRT = 2,
  TRANSFORM_LOGIT = 3,
  TRANSFORM_BOXCOX = 4
};

std::int32_t ztstlf(double x, double a, double* out);
std::int32_t ztstli(double y, double a, double* out);
std::int32_t ztstsf(double x, double a, double* out);
std::int32_t ztstsi(double y, double a, double* out);
std::int32_t ztstgf(double x, double a, double* out);
std::int32_t ztstgi(double y, double a, double* out);
std::int32_t ztstbf(double x, double lambda, double* out);
std::int32_t ztstbi(double y, double lambda, double* out);

// Forward and inverse by type; the identity copies the value (0, or -1 for
// a missing value).
std::int32_t ztstf(double x, std::int32_t type, double a, double* out);
std::int32_t ztsti(double y, std::int32_t type, double a, double* out);

// Vector forms: -1 when n < 1; 1 when some element answered 1; else 0.
std::int32_t ztstfv(const double* x, std::int32_t n, std::int32_t type, double a, double* out);
std::int32_t ztstiv(const double* y, std::int32_t n, std::int32_t type, double a, double* out);

// Normal quadrature weights w[0..k]: w[j] = h phi(j h), h = 1 / m, phi the
// standard normal density. -1 when k < 1 or m < 1.
std::int32_t ztstniw(std::int32_t k, std::int32_t m, double* w);

// Estimates on the original scale from the mean mu and standard deviation
// sigma on the transformed scale: median, mean and standard deviation.
// mu missing: all missing, -1; sigma missing: the median only, -1; 1 when a
// result would overflow (the results not set are missing). LOGIT and BOXCOX
// integrate with k quadrature points on each side, step sigma / m, weights
// w[0..k] from ztstniw; a sigma too small to spread the values (at most
// |mu| times the fuzz) gives mean = median and sd = 0.
std::int32_t ztstle(double mu, double sigma, double a, double* median, double* mean, double* sd);
std::int32_t ztstse(double mu, double sigma, double a, double* median, double* mean, double* sd);
std::int32_t ztstge(double mu, double sigma, double a, std::int32_t k, std::int32_t m, const double* w,
                    double* median, double* mean, double* sd);
std::int32_t ztstbe(double mu, double sigma, double lambda, std::int32_t k, std::int32_t m, const double* w,
                    double* median, double* mean, double* sd);

// The median and the root mean squared error of the median,
// sqrt((mean - median)^2 + sd^2), from the matching estimate.
std::int32_t ztstlm(double mu, double sigma, double a, double* median, double* rmse);
std::int32_t ztstsm(double mu, double sigma, double a, double* median, double* rmse);
std::int32_t ztstgm(double mu, double sigma, double a, std::int32_t k, std::int32_t m, const double* w,
                    double* median, double* rmse);
std::int32_t ztstbm(double mu, double sigma, double lambda, std::int32_t k, std::int32_t m, const double* w,
                    double* median, double* rmse);

// Estimate dispatch by type. For LOGIT and BOXCOX, w (k + 1 doubles) is
// filled first when its first element is missing. The identity type gives
// mu and sigma, result 0.
std::int32_t ztste(double mu, double sigma, std::int32_t type, double a, std::int32_t k, std::int32_t m,
                   double* w, double* mean, double* sd);
std::int32_t ztstm(double mu, double sigma, std::int32_t type, double a, std::int32_t k, std::int32_t m,
                   double* w, double* median, double* rmse);

// Vector estimates over arrays of mu and sigma: -1 when n < 1 or, for LOGIT
// and BOXCOX, w is absent; else 1 when some element answered a positive
// (ztstev) or any non-zero (ztstmv) result; else 0.
std::int32_t ztstev(const double* mu, const double* sigma, std::int32_t n, std::int32_t type, double a,
                    std::int32_t k, std::int32_t m, double* w, double* mean, double* sd);
std::int32_t ztstmv(const double* mu, const double* sigma, std::int32_t n, std::int32_t type, double a,
                    std::int32_t k, std::int32_t m, double* w, double* median, double* rmse);

// Keyword lookups on at most 8 characters, blank-filled, case kept:
// "LOG" 1, "SQRT" 2, "LOGIT" 3, "BOXCOX" 4, else 0; and "INVERSE" 1,
// "MEAN" 2, "MEDIAN" 3, else 0.
std::int32_t ztstnm(const char* name, std::int32_t length);
std::int32_t ztstopt(const char* name, std::int32_t length);

// The LOGIT scale that maps the data into (0, 1): 0.999999 / 10^e, e the
// base-10 logarithm of the largest value rounded up. -1 (a missing) when no
// value is above the underflow limit.
std::int32_t ztstgp(const double* x, std::int32_t n, double* a);

// Series factor of the BOXCOX mean, E[(1 + q Z)^r] for r = 1 / lambda a
// positive integer, Z standard normal and q = sigma / mu per element:
// 1 + sum over j of g(j) q^(2j), g(j) = C(r, 2j) (2j - 1)!!, at most k terms
// and no more than r / 2. coefficients receives g(0..k). -1 for k < 1,
// n < 1, |lambda| below the fuzz or 1 / lambda not a positive integer.
std::int32_t ztstbe1(const double* mu, const double* sigma, std::int32_t n, std::int32_t k, double lambda,
                     double* coefficients, double* out);

// x to the power y, guarded: *error 0, or 1 overflow, 2 a negative x with
// a non-integer y, 3 zero to a power <= 0 (the result is then missing).
double zpower(double x, double y, std::int32_t* error);

}  // namespace statgraph
