// Maximum-likelihood shapes of a beta distribution on (0, 1), and the
// digamma and trigamma functions it is built on.
#pragma once

#include <cstdint>

namespace statgraph {

// Solves psi(p) - psi(p + q) = -g1 and psi(q) - psi(p + q) = -g2, g1 and g2
// the sample means of -ln u and -ln(1 - u). When *p is not missing on entry
// only q is estimated. 0 with p, q and the final equation error in
// *residual, or 1 when no solution was found.
std::int32_t zbtamle(double g1, double g2, double* p, double* q, double eps, double* residual);

// psi(x) into *result: 0, or 1 with the ordinary missing value at a pole or
// for x below -2147483647.
std::int32_t zdigama(double x, double* result);

// psi'(x); *fault 0, or 1 with the result -1e35 at a pole.
double ztigama(double x, std::int32_t* fault);

// psi(x), or -1000.0 for x < 0.001.
double digam(double x);

// Sum of the squared errors of the two likelihood equations at (p, q).
double fval(double p, double q, double g1, double g2);

}  // namespace statgraph
