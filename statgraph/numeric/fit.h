// Distribution-fit engine: reads a stream of values, gathers the statistics
// a distribution needs, estimates its parameters and evaluates the density,
// multiplied by the number of values and the bar width, on a grid of x
// values, so that the curve has the height of the bars of a histogram of the
// same values.
#pragma once

#include <cstdint>

#include "host/types.h"

namespace statgraph {

struct fit_block;

// Delivers up to *count values (at most 100) and sets *count to the number
// delivered; 0x801 marks the end of the data (the values delivered with it
// still count). A failing status (high bit set) ends the reading.
using fit_get = std::int32_t (*)(fit_block* block, double* values, std::int32_t* count);
// Rewinds the value source to its first value.
using fit_reset = void (*)(fit_block* block);

enum fit_kind : std::int32_t {
  FIT_NORMAL = 0,
  FIT_EXPONENTIAL = 1,
  FIT_LOGNORMAL = 2,
  FIT_WEIBULL = 3,
  FIT_WEIBULL2 = 4,
  FIT_GAMMA = 5,
  FIT_BETA = 6,
  FIT_JOHNSON_SB = 7,
  FIT_JOHNSON_SU = 8,
  FIT_KERNEL = 9,
};

enum fit_scale : std::int32_t { FIT_COUNT = 1, FIT_PERCENT = 2, FIT_PROPORTION = 3 };

struct fit_curve_point {
  double x;
  double y;
};

// Filled by the caller (zero-filled first). A missing double means "not
// given" / "to be computed". curve and pool belong to the engine from zfit
// until zfittrm.
//
// Parameters by kind (param1 .. param4):
//   NORMAL       mu, sigma
//   EXPONENTIAL  threshold, scale
//   LOGNORMAL    threshold, sigma (of the logarithms), zeta (their mean)
//   WEIBULL(2)   threshold, scale, shape c
//   GAMMA        threshold, scale, shape alpha
//   BETA         threshold, scale, alpha, beta
//   JOHNSON SB   threshold, scale, delta, gamma
//   JOHNSON SU   location xi, scale lambda, delta, gamma
//   KERNEL       bandwidth constant C
struct fit_block {
  fit_get get;
  fit_reset reset;
  void* context;
  std::int32_t kind;
  double param1, param2, param3, param4;
  std::int32_t keep_array;  // 0: kept values go to a tree of distinct values
  std::int32_t weight;      // KERNEL: 1 normal, 2 triangular, 3 quadratic
  std::int32_t scale;       // fit_scale; anything else becomes FIT_PERCENT
  double lower;             // first histogram boundary
  double width;             // bar width; missing becomes 1.0
  double upper;             // last histogram boundary
  double n;
  double min, max, mean, std;
  double percentiles[9];  // 1 5 10 25 50 75 90 95 99 percent points (kept values only)
  double points;          // in: points wanted; out: points produced
  double amise;           // KERNEL: asymptotic mean integrated squared error
  fit_curve_point* curve;
  host_pool* pool;
};

struct fit_work;
using fit_density = double (*)(double x, fit_work* work);

// A distinct kept value. The first three words belong to the host's
// ordered-tree container (the first also chains free nodes).
struct value_node {
  void* link;
  void* right;
  std::intptr_t height;
  double value;  // the tree key
  std::int32_t count;
};

// The state of one zfit call, handed to the fit and density routines.
struct fit_work {
  fit_block* block;
  double c;  // curve constant (a logarithm for GAMMA)
  double normal_mu, normal_sigma;
  double expo_theta, expo_sigma;
  double logn_theta, logn_zeta, logn_sigma;
  double weib_theta, weib_c, weib_sigma;
  double gamma_theta, gamma_alpha, gamma_sigma;
  double beta_theta, beta_sigma, beta_alpha, beta_beta;
  double sb_theta, sb_sigma, sb_delta, sb_gamma;
  double su_xi, su_lambda, su_delta, su_gamma;
  double xlo, xhi;  // curve range
  double skewness, kurtosis;
  double peak_x, peak_y;  // peak_y below 0: no peak point
  double range;           // max - min
  double iqr;             // 75 % point - 25 % point
  double* sorted;         // kept values, ascending
  std::int32_t sorted_count;
  std::int32_t sorted_capacity;  // doubles allocated for sorted
  fit_density density;
  host_pool* tree_pool;
  std::int32_t key_offset;  // of value_node::value, for the tree container
  void* tree_root;
  value_node* next_free;
};

constexpr std::int32_t FIT_NO_MEMORY = 1016;
constexpr std::int32_t FIT_CHUNK = 100;

// 0; 1 for a kind outside 0 .. 9, fewer than 2 values or a failed fit;
// FIT_NO_MEMORY; -1 when the kernel estimate rejects its grid; or the
// failing status of get.
std::int32_t zfit(fit_block* block);
// Frees the curve and deletes the engine's pool.
void zfittrm(fit_block* block);

// Steps of zfit: 0 or FIT_NO_MEMORY.
std::int32_t treeit(fit_work* work, const double* buffer, std::int32_t count);
std::int32_t copytree(fit_work* work);
std::int32_t fitpoints(fit_work* work);
// Empirical distribution function with averaging: the p-point of n sorted
// values is (1 - w)·x[*lo] + w·x[*hi]; answers w.
double calcfrac(fit_work* work, std::int32_t* lo, std::int32_t* hi, double n, double p);

// Fit routines: 0, or 1 when the parameters cannot be had.
std::int32_t fitnormal(fit_work* work);
std::int32_t fitexponential(fit_work* work);
std::int32_t fitlognormal(fit_work* work);
std::int32_t fitweibull(fit_work* work);
std::int32_t fitweibull2(fit_work* work);
std::int32_t fitgamma(fit_work* work);
std::int32_t fitsb(fit_work* work);
std::int32_t fitsu(fit_work* work);

// Density routines: the curve's y at x, already multiplied by n·width.
double normalplot(double x, fit_work* work);
double expoplot(double x, fit_work* work);
double lognormplot(double x, fit_work* work);
double weibullplot(double x, fit_work* work);
double gammaplot(double x, fit_work* work);
double sbplot(double x, fit_work* work);
double suplot(double x, fit_work* work);

}  // namespace statgraph
