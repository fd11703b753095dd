// Series rescaling: maps a series linearly onto a target interval, so that
// its smallest present value goes to a and its largest to b.
#pragma once

#include <cstdint>

namespace statgraph {

// y[i] = a + (b - a) / (max - min) * (x[i] - min) for every present x[i];
// missing values are copied. Answers
//    0  rescaled;
//    1  degenerate, y filled all the same: no present value (or, with
//       reject_missing, a missing one): y all missing; a constant series:
//       every present value (a + b) / 2; a range so small that the factor
//       would overflow: y all missing;
//  -99  bad arguments: x or y absent, n < 1, a or b missing.
// *n_missing (when given) receives the number of missing values of y
// filled in for a series without present values, else 0.
std::int32_t ztsmscl(const double* x, std::int32_t n, double a, double b, std::int32_t reject_missing, double* y,
                     std::int32_t* n_missing);

}  // namespace statgraph
