// Vector kernels, host table 11: arithmetic on vectors of doubles. Strides
// count elements; n is the element count. A host table is indexed by its
// slot number.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"

namespace host {

// Vector kernels, table 11.
// Σ x[i]·y[i].
KIV_STUB(tables::VECTOR_KERNELS, 3, double, zinner, (const double* x, const double* y, std::int32_t n),
         (x, y, n))

// Σ x[i·sx]·y[i].
KIV_STUB(tables::VECTOR_KERNELS, 4, double, zvdotj1,
         (const double* x, std::int32_t sx, const double* y, std::int32_t n), (x, sx, y, n))

// Σ x[i].
KIV_STUB(tables::VECTOR_KERNELS, 6, double, zvsum, (const double* x, std::int32_t n), (x, n))

// The largest |x[i·sx]|.
KIV_STUB(tables::VECTOR_KERNELS, 19, double, zvamxj, (const double* x, std::int32_t sx, std::int32_t n),
         (x, sx, n))

// y[i] = a·x[i]; x may be y.
KIV_STUB(tables::VECTOR_KERNELS, 30, void, zvscl11, (const double* x, double* y, std::int32_t n, double a),
         (x, y, n, a))

// d[i] = x[i] + a·y[i]; d may be x.
KIV_STUB(tables::VECTOR_KERNELS, 35, void, zvaxpy,
         (double* d, const double* x, const double* y, std::int32_t n, double a), (d, x, y, n, a))

// The Euclidean norm of x[0], x[sx], ... x[(n-1)·sx], without overflow for
// large components.
KIV_STUB(tables::VECTOR_KERNELS, 43, double, zvenorm, (std::int32_t n, std::int32_t sx, const double* x),
         (n, sx, x))

}  // namespace host
