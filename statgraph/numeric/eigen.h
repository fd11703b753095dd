// Symmetric eigen solver: all eigenvalues, in descending order, and the
// eigenvectors of the largest of them, of a real symmetric matrix held as
// its packed lower triangle (element (i, j), j <= i, at i(i + 1)/2 + j).
// The matrix is reduced to tridiagonal form by Householder reflections, its
// eigenvalues found by implicit QL (bisection by Sturm counts when QL does
// not converge), its eigenvectors by inverse iteration and transformed back;
// vectors of clustered eigenvalues are re-orthogonalised and every vector
// gets a sign convention. No memory is taken: all scratch space is the
// caller's work area. Vector arithmetic goes to the host's vector kernels.
#pragma once

#include <cstdint>

namespace statgraph {

// Work area of zeigen2 for order n: 9n doubles.
//   [0, n)    d, the diagonal of the tridiagonal matrix
//   [n, 2n)   e, its subdiagonal (e[i] couples rows i - 1 and i; e[0] = 0)
//   [2n, 3n)  e2, the squares of e; a 0 past e2[0] marks a split of the
//             matrix into unreduced blocks, and e2[0] = 2.0 once the
//             eigenvalues stand in descending order
//   [3n, 4n)  the eigenvalue tags: the number (from 1) of the unreduced
//             block each eigenvalue of w belongs to, as whole doubles
//   [4n, 9n)  scratch
constexpr std::int32_t eigen_work_doubles(std::int32_t n) { return 9 * n; }

// Eigenvalues of a (order n, packed, overwritten) into w (n doubles,
// descending) and, for 0 < m <= n, the unit eigenvectors of w[0..m) into z
// (m vectors of n doubles, one after the other). Each vector has a positive
// component sum, or, when the sum is about 0, a positive dominant component.
// Answers 0; 99 bad arguments; 98 bisection found fewer than n eigenvalues;
// 97 the vectors of clustered eigenvalues were dependent; -1 QL failed and
// the eigenvalues come from bisection; -10, -20, -30 inverse iteration
// converged poorly (the worse, the lower), -11, -21, -31 the same after
// bisection.
std::int32_t zeigen2(std::int32_t n, double* a, double* w, std::int32_t m, double* z, double* work);

// The steps of zeigen2, for callers that run them one by one.
// Householder reduction of packed a to tridiagonal d, e, e2 (work layout
// above); a keeps the reflections for ztrbak3.
void ztred3(std::int32_t n, double* a, double* work);
// Eigenvalues of the tridiagonal matrix in work by implicit QL, descending,
// with their block tags; scratch n doubles. 0, or -(l + 1) when eigenvalue
// l does not converge within 50 sweeps.
std::int32_t zimtqlv(std::int32_t n, double* work, double* w, double* tags, double* scratch);
// The m largest (m > 0) or -m smallest (m < 0) eigenvalues of the
// tridiagonal matrix in work by bisection, descending, with tags; eps1 <= 0
// takes each block's own tolerance. Answers the number found.
std::int32_t zbisect(std::int32_t n, std::int32_t m, double eps1, double* work, double* w, double* tags,
                     double* scratch);
// Eigenvectors of the tridiagonal matrix for w[0..m) into z by inverse
// iteration; scratch 5n doubles. 0, or the worst warning -10, -20, -30.
std::int32_t ztinvit(std::int32_t n, std::int32_t m, double* work, const double* w, const double* tags,
                     double* z, double* scratch);
// Transforms m vectors of the tridiagonal matrix back to vectors of the
// matrix that ztred3 reduced.
void ztrbak3(std::int32_t n, std::int32_t m, const double* a, double* z);
// Re-orthogonalises the vectors of clustered eigenvalues; scratch 4n
// doubles. 0, or 1 when a cluster's vectors are dependent.
std::int32_t zeiggrp(std::int32_t n, std::int32_t m, const double* work, const double* w, double* z,
                     double* scratch);
// The sign convention of the vectors.
void zeigref(std::int32_t n, std::int32_t m, double* z);

}  // namespace statgraph
