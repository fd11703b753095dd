// Hodrick-Prescott filter: splits a series into a smooth trend and a cycle
// (series minus trend) by solving (I + lambda K'K) trend = series, K being
// the second-difference operator, for each run of consecutive non-missing
// values. The pentadiagonal system is solved by a banded root-free Cholesky
// (LDL') factorisation in a work area the caller passes.
//
// Work area: 3n doubles, the band of the symmetric matrix as three
// diagonals: [0, n) the main diagonal, [n, 2n) the first subdiagonal
// (element (j + 1, j) at position j), [2n, 3n) the second subdiagonal
// (element (j + 2, j) at position j). Positions past the end of a
// subdiagonal hold the missing value and are never read.
#pragma once

#include <cstdint>

namespace statgraph {

// Filters every run of non-missing values of series[0..n) into trend and
// cycle (either may be null, not both); positions of missing values get the
// missing value. *failed (when given) receives the number of values in runs
// whose factorisation failed (their outputs are missing). 0, or -99 for bad
// arguments (no series or work area, n < 1, lambda < 0 or not a number, no
// output).
std::int32_t ztshpfm(const double* series, std::int32_t n, double lambda, double* work, double* trend,
                     double* cycle, std::int32_t* failed);

// Filters one run without missing values. 0, -99 bad arguments (as above),
// -1 the factorisation failed (the outputs are all missing).
std::int32_t ztshpf(const double* series, std::int32_t n, double lambda, double* work, double* trend,
                    double* cycle);

// In-place LDL' factorisation of the symmetric band matrix of half-bandwidth
// m held as m + 1 diagonal arrays (band[0] the main diagonal, band[d][j] the
// element (j + d, j)). Afterwards band[0] holds D and band[d] the unit lower
// factor. Answers 1 when a pivot fell below tolerance, else 0.
std::int32_t lrbchol(double** band, std::int32_t n, std::int32_t m, double tolerance);

// Forward substitution with the unit lower factor: b = L^-1 b.
void lrbchl2(double** band, double* b, std::int32_t n, std::int32_t m);

// Division by D, then back substitution with L': b = L'^-1 D^-1 b.
void lbbksub(double** band, double* b, std::int32_t n, std::int32_t m);

}  // namespace statgraph
