// Kernels on packed matrices and strided updates, host table 12. Strides
// count elements; n is the element count. A host table is indexed by its
// slot number.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"

namespace host {

// Kernels on packed matrices and strided updates, table 12.
// Row j of the symmetric matrix whose packed lower triangle (rows from 0)
// starts at a, times v: Σ over k < n of a(j, k)·v[k]; the elements with
// k > j are read from row k by symmetry.
KIV_STUB(tables::PACKED_KERNELS, 3, double, zvdots1,
         (const double* a, std::int32_t j, const double* v, std::int32_t n), (a, j, v, n))

// d[i] += a·s[i].
KIV_STUB(tables::PACKED_KERNELS, 22, void, zvxay11, (double* d, const double* s, std::int32_t n, double a),
         (d, s, n, a))

// x[i·sx] += a·y[i].
KIV_STUB(tables::PACKED_KERNELS, 23, void, zvxayj1,
         (double* x, std::int32_t sx, const double* y, std::int32_t n, double a), (x, sx, y, n, a))

// x[i] += a·y[i·sy].
KIV_STUB(tables::PACKED_KERNELS, 24, void, zvxay1j,
         (double* x, const double* y, std::int32_t sy, std::int32_t n, double a), (x, y, sy, n, a))

// x[i] = x0[i] + a·d[i]; x may be x0.
KIV_STUB(tables::PACKED_KERNELS, 38, void, zvz111,
         (double* x, const double* x0, const double* d, std::int32_t n, double a), (x, x0, d, n, a))

}  // namespace host
