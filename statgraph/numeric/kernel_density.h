// Kernel density estimate of the distribution-fit engine: the values are
// binned linearly onto an equally spaced grid, the binned density is
// transformed with a real fast Fourier transform, multiplied by the Fourier
// transform of the kernel and transformed back, which gives the estimate
// on the whole grid in one pass, for a normal, triangular or quadratic
// kernel.
#pragma once

#include <cstdint>

#include "statgraph/numeric/fit.h"

namespace statgraph {

enum kernel_shape : std::int32_t { KERNEL_NORMAL = 1, KERNEL_TRIANGULAR = 2, KERNEL_QUADRATIC = 3 };

// The curve of a KERNEL fit into the block: 0, FIT_NO_MEMORY, or -1 when
// binning or smoothing rejects the grid.
std::int32_t fitkernel(fit_work* work);

// Bins values (weights and frequencies optional, null = all 1) onto the M
// grid points x (optional) from lo with step (hi - lo)/M and leaves the
// forward transform of the binned density in y. 0; 1 when M is not a power
// of two of at least 8; 2 when a value lies a cell width or more outside.
std::int32_t zkerset(const double* values, const double* weights, const double* frequencies, std::int32_t n,
                     double lo, double hi, double* x, double* y, std::int32_t M);
// Smooths the transform with the kernel of bandwidth h and leaves the
// estimate on the grid in y. 0, or 1 when M is not a power of two of at
// least 8.
std::int32_t zkerfit(std::int32_t kernel, double h, double lo, double hi, const double* transform, double* y,
                     std::int32_t M);
// Reflects the estimate's mass beyond the support bounds a and b (missing =
// none) back inside. 0, or 1 when the two reflections would overlap.
std::int32_t zkermod(std::int32_t kernel, double h, double smallest, double largest, double a, double b,
                     const double* x, double* y, std::int32_t M);

// Real transform of M = 2^k values in place. Forward: coefficients
// X_j = (1/M) Σ y_t e^(-2πi jt/M); the real parts of X_0 .. X_(M/2) go to
// 0 .. M/2 and the imaginary parts of X_1 .. X_(M/2-1) to M/2+1 .. M-1.
// zkerfti is its exact inverse.
void zkerft(double* y, std::int32_t M, std::int32_t k);
void zkerfti(double* y, std::int32_t M, std::int32_t k);
// Complex transform of n = 2^k points: sign >= 0 forward (divided by n),
// sign < 0 reverse (undivided).
void fastg(double* re, double* im, std::int32_t n, std::int32_t sign);
// Bit-reversal permutation of n = 2^k doubles.
void scrag(double* y, std::int32_t n, std::int32_t k);

}  // namespace statgraph
