// Beta fit. With the threshold and scale given only the shapes are
// estimated, by the shape estimator on (0, 1). Otherwise the free
// parameters are fitted by the bounded Newton optimiser on the negative
// log-likelihood, started from the beta shapes whose skewness and
// kurtosis match the sample's.
//
// Parameter vector of the optimiser: x[0] alpha, x[1] beta, x[2] theta,
// x[3] sigma. Its Hessian is the packed lower triangle
//   (a,a) (b,a) (b,b) (t,a) (t,b) (t,t) (s,a) (s,b) (s,t) (s,s).
#include "statgraph/numeric/beta_fit.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "runtime/support/text.h"
#include "statgraph/numeric/beta_mle.h"
#include "statgraph/numeric/gamma.h"
#include "statgraph/numeric/small.h"

namespace statgraph {

namespace {

// Turns a sorted sample into four beta parameters, a curve constant and the peak of the fitted
// curve. fitbeta treats absent parameters as free and takes one of three routes: nothing free goes
// straight to the checks, a known support leads to the shape equations, and a free threshold or
// scale leads to fit_all. fit_all hands the optimiser two callbacks, which read the trial point
// from the newton_block and the sample from the fit_work behind its context. These indices order
// the parameter, bound, flag and gradient arrays alike. betaplot reads the fields fitbeta stores
// near its end, so it needs a successful fit first.
enum : std::int32_t { ALPHA = 0, BETA = 1, THETA = 2, SIGMA = 3 };

// A NaN counts as absent too, so a parameter passed as NaN is estimated rather than held fixed.
bool present(double v) { return wzmis(v) == 0 && !std::isnan(v); }

// Works in logs so that large shapes do not overflow or underflow the separate powers. The caller
// must keep x strictly inside (t, t + s).
double log_density(const fit_work* w, double x) {
  const double a = w->beta_alpha, b = w->beta_beta, t = w->beta_theta, s = w->beta_sigma;
  return std::log(w->c) + (a - 1) * std::log(x - t) + (b - 1) * std::log(t + s - x) -
         (a + b - 1) * std::log(s);
}

// Moment starts and bounds of the four-parameter estimate, then the
// optimiser; 0, 1 or FIT_NO_MEMORY.
std::int32_t fit_all(fit_work* w, double* p, const std::int32_t* free) {
  fit_block* b = w->block;
  const double range = w->range, min = b->min, max = b->max;
  // The negated comparisons also reject NaN; a constant sample stops here.
  if (!(b->std > 0) || !(range > 0)) return 1;
  const double b1 = w->skewness * w->skewness, b2 = w->kurtosis + 3;
  // r estimates alpha + beta. A uniform sample has b1 = 0 and b2 = 1.8, so r = 6 * 0.8 / 2.4 = 2,
  // D = 48 and both shapes start at 1. The absolute value keeps r usable when the sample moments
  // lie outside the beta region.
  double r = std::fabs(6 * (b2 - b1 - 1) / (6 + 3 * b1 - 2 * b2));
  if (r < 1e-6) r = 0.1;
  const double D = (r + 2) * (r + 2) * b1 + 16 * (r + 1);
  // Normal moments (b1 = 0, b2 = 3) make the divisor of r zero, and the infinite r ends the fit
  // here.
  if (!std::isfinite(r) || !std::isfinite(D)) return 1;
  const double t = (r + 2) * std::sqrt(b1 / D);
  const double m1 = r * (1 - t) / 2, m2 = r * (1 + t) / 2;
  double start[4], lower[4], upper[4];
  // Positive skewness means a long right tail, which needs alpha to be the smaller shape.
  start[ALPHA] = w->skewness > 0 ? m1 : m2;
  start[BETA] = w->skewness > 0 ? m2 : m1;
  lower[ALPHA] = lower[BETA] = 0.001;
  upper[ALPHA] = upper[BETA] = DBL_MAX;
  for (int i : {ALPHA, BETA})
    if (!free[i]) start[i] = p[i];
  double s0 = free[SIGMA] ? 0.5 * b->std * std::sqrt(D) : p[SIGMA];
  if (free[SIGMA] && s0 < range) s0 = range + 0.1;
  // The scale can't be less than the range of the data. The margin shrinks with the start: range
  // 10 and s0 10.01 give a lower bound of 10.001.
  lower[SIGMA] = range + std::min(0.002, (s0 - range) / 10);
  upper[SIGMA] = DBL_MAX;
  // Solves mean = theta + sigma * alpha / (alpha + beta) for theta, then moves it below the
  // smallest value if needed.
  double t0 = free[THETA] ? b->mean - s0 * start[ALPHA] / (start[ALPHA] + start[BETA]) : p[THETA];
  if (free[THETA] && t0 > min) t0 = min - 0.1;
  lower[THETA] = -DBL_MAX;
  upper[THETA] = min - std::min(0.001, (min - t0) / 10);
  // The support must also reach the largest value. With the scale fixed, theta may lie between max
  // - s0 and min, and the midpoint is taken: min 2, max 9 and scale 8 give 1.5.
  if (t0 + s0 < max) {
    if (free[SIGMA])
      s0 = max - t0 + 0.1;
    else if (free[THETA])
      t0 = (max - s0 + min) / 2;
  }
  start[THETA] = t0;
  start[SIGMA] = s0;
  for (int i = 0; i < 4; ++i) {
    if (!free[i]) {
      // Equal bounds pin a fixed parameter at the given value.
      start[i] = lower[i] = upper[i] = p[i];
    } else {
      // A start outside its own bounds would stop the optimiser at once.
      start[i] = std::clamp(start[i], lower[i], std::max(lower[i], upper[i]));
    }
    if (!std::isfinite(start[i])) return 1;
  }

  auto* vectors = static_cast<double*>(kiv::vmalcp_handler(b->pool, 12 * sizeof(double), POOL_ZERO_FILL));
  if (vectors == nullptr) return FIT_NO_MEMORY;
  // Four gradient entries followed by the ten of the packed Hessian.
  auto* derivatives = static_cast<double*>(kiv::vmalcp_handler(b->pool, 14 * sizeof(double), POOL_ZERO_FILL));
  if (derivatives == nullptr) {
    kiv::vmfree_handler(b->pool, vectors, 0, 4);
    return FIT_NO_MEMORY;
  }
  std::int32_t flags[4] = {free[0], free[1], free[2], free[3]};
  newton_block nb{};
  nb.n = 4;
  nb.iteration_limit = 50;
  nb.free_flags = flags;
  nb.tolerance = 1e-8;
  nb.x = vectors;
  nb.lower = vectors + 4;
  nb.upper = vectors + 8;
  nb.gradient = derivatives;
  nb.hessian = derivatives + 4;
  nb.context = w;
  nb.pool = b->pool;
  std::copy(start, start + 4, nb.x);
  std::copy(lower, lower + 4, nb.lower);
  std::copy(upper, upper + 4, nb.upper);
  const std::int32_t st = NewtonRaphson(&nb, betaNegLogLike, betaDerNegLogLike);
  // p is left as it was unless the optimiser succeeds.
  if (st == 0)
    for (int i = 0; i < 4; ++i)
      if (free[i]) p[i] = nb.x[i];
  kiv::vmfree_handler(b->pool, derivatives, 0, 4);
  kiv::vmfree_handler(b->pool, vectors, 0, 4);
  return st == 0 ? 0 : 1;
}

}  // namespace

std::int32_t fitbeta(fit_work* w) {
  fit_block* b = w->block;
  w->density = betaplot;
  double p[4] = {b->param3, b->param4, b->param1, b->param2};
  std::int32_t free[4];
  for (int i = 0; i < 4; ++i) free[i] = present(p[i]) ? 0 : 1;
  const double n = b->n;
  // With all four parameters given, neither branch runs and only the checks below apply.
  if (!free[THETA] && !free[SIGMA] && (free[ALPHA] || free[BETA])) {
    const double theta = p[THETA], sigma = p[SIGMA];
    if (!(sigma > 0)) return 1;
    double ga = 0, gb = 0;
    for (std::int32_t i = 0; i < w->sorted_count; ++i) {
      const double u = w->sorted[i] - theta, v = theta + sigma - w->sorted[i];
      // A value on or outside the given support has no likelihood.
      if (!(u > 0) || !(v > 0)) return 1;
      // ga and gb become the negated mean logs of the scaled distances to the two ends, the form
      // zbtamle expects.
      ga -= std::log(u / sigma);
      gb -= std::log(v / sigma);
    }
    ga /= n;
    gb /= n;
    double residual = 0;
    double alpha = free[ALPHA] ? missing_value() : p[ALPHA];
    double beta = free[BETA] ? missing_value() : p[BETA];
    // zbtamle treats a present first shape as known and solves for the second, so a given beta has
    // to go first, with ga and gb swapped to match. If both are free, the missing alpha selects
    // the joint solution.
    const std::int32_t st = free[BETA] ? zbtamle(ga, gb, &alpha, &beta, 1e-12, &residual)
                                       : zbtamle(gb, ga, &beta, &alpha, 1e-12, &residual);
    if (st != 0) return 1;
    p[ALPHA] = alpha;
    p[BETA] = beta;
  } else if (free[0] || free[1] || free[2] || free[3]) {
    const std::int32_t st = fit_all(w, p, free);
    if (st != 0) return st;
  }
  const double alpha = p[ALPHA], beta = p[BETA], theta = p[THETA], sigma = p[SIGMA];
  if (!(alpha > 0) || !(beta > 0) || !(sigma > 0) || !std::isfinite(theta) || !std::isfinite(sigma)) return 1;
  // These fields and c must be set before the peak is computed, because log_density reads them.
  w->beta_theta = theta;
  w->beta_sigma = sigma;
  w->beta_alpha = alpha;
  w->beta_beta = beta;
  // Leaves out the power of sigma, which log_density supplies.
  w->c = n * b->width * std::exp(zlgamma(alpha + beta) - zlgamma(alpha) - zlgamma(beta));
  // Without histogram boundaries the curve spans the fitted support.
  w->xlo = present(b->lower) ? b->lower : theta;
  w->xhi = present(b->upper) ? b->upper : theta + sigma;
  // Only a density with an interior mode has a peak point; a flat one
  // (alpha = beta = 1) has none to insert.
  w->peak_x = -1;
  w->peak_y = -1;
  if (alpha > 1 && beta > 1) {
    // Theta 10, sigma 20, alpha 2 and beta 5 put the mode at 10 + 20 * 1 / 5 = 14.
    const double m = theta + sigma * (alpha - 1) / (alpha + beta - 2);
    w->peak_x = m;
    w->peak_y = std::exp(log_density(w, m));
  }
  return 0;
}

double betaplot(double x, fit_work* w) {
  const double t = w->beta_theta, top = w->beta_theta + w->beta_sigma;
  // Points outside the support or within a relative 1e-7 of an end give 0, which keeps the logs
  // finite and hides the infinite ends of shapes below 1.
  if (!(x - t > 1e-7 * std::fabs(t)) || !(top - x > 1e-7 * std::fabs(top))) return 0;
  return std::exp(log_density(w, x));
}

double betaNegLogLike(newton_block* nb) {
  ++nb->evaluations;
  const auto* w = static_cast<const fit_work*>(nb->context);
  const double a = nb->x[ALPHA], b = nb->x[BETA], t = nb->x[THETA], s = nb->x[SIGMA];
  // theta + sigma >= max ties two parameters together, so separate bounds can't express it; the
  // huge value makes such a point lose any comparison.
  if (t + s < w->block->max || !(a > 0) || !(b > 0) || !(s > 0)) return DBL_MAX;
  double s1 = 0, s2 = 0;
  for (std::int32_t i = 0; i < w->sorted_count; ++i) {
    const double u = w->sorted[i] - t, v = t + s - w->sorted[i];
    if (u > 0) s1 += std::log(u);
    if (v > 0) s2 += std::log(v);
  }
  const double n = w->block->n;
  const double f = n * (zlgamma(a) + zlgamma(b) - zlgamma(a + b) + (a + b - 1) * std::log(s)) - (a - 1) * s1 -
                   (b - 1) * s2;
  nb->objective = f;
  return f;
}

std::int32_t betaDerNegLogLike(newton_block* nb) {
  const auto* w = static_cast<const fit_work*>(nb->context);
  const double a = nb->x[ALPHA], b = nb->x[BETA], t = nb->x[THETA], s = nb->x[SIGMA];
  const double n = w->block->n;
  double s1 = 0, s2 = 0, r1 = 0, q1 = 0, r2 = 0, q2 = 0;
  for (std::int32_t i = 0; i < w->sorted_count; ++i) {
    const double u = w->sorted[i] - t, v = t + s - w->sorted[i];
    // Drops the whole observation, since the reciprocals below need both distances positive.
    if (!(u > 0) || !(v > 0)) continue;
    s1 += std::log(u);
    s2 += std::log(v);
    r1 += 1 / u;
    q1 += 1 / (u * u);
    r2 += 1 / v;
    q2 += 1 / (v * v);
  }
  const std::int32_t* free = nb->free_flags;
  double psi_a = 0, psi_b = 0, psi_ab = 0, tri_a = 0, tri_b = 0, tri_ab = 0;
  // With both shapes fixed the zeros left here do no harm: the entries that use them are
  // overwritten in the final loop.
  if (free[ALPHA] || free[BETA]) {
    std::int32_t fault = 0;
    zdigama(a, &psi_a);
    zdigama(b, &psi_b);
    zdigama(a + b, &psi_ab);
    tri_a = ztigama(a, &fault);
    tri_b = ztigama(b, &fault);
    tri_ab = ztigama(a + b, &fault);
  }
  const double ls = std::log(s);
  // Theta moves both distances, u down and v up, while sigma moves only v; hence r1 is absent from
  // the sigma entry.
  const double g[4] = {n * (psi_a - psi_ab + ls) - s1, n * (psi_b - psi_ab + ls) - s2,
                       (a - 1) * r1 - (b - 1) * r2, n * (a + b - 1) / s - (b - 1) * r2};
  // Only the lower triangle is filled, and the loop below reads no other part.
  double h[4][4];
  h[ALPHA][ALPHA] = n * (tri_a - tri_ab);
  h[BETA][BETA] = n * (tri_b - tri_ab);
  h[BETA][ALPHA] = -n * tri_ab;
  h[THETA][ALPHA] = r1;
  h[THETA][BETA] = -r2;
  h[THETA][THETA] = (a - 1) * q1 + (b - 1) * q2;
  h[SIGMA][ALPHA] = n / s;
  h[SIGMA][BETA] = n / s - r2;
  h[SIGMA][THETA] = (b - 1) * q2;
  h[SIGMA][SIGMA] = (b - 1) * q2 - n * (a + b - 1) / (s * s);
  for (std::int32_t i = 0; i < 4; ++i) {
    nb->gradient[i] = free[i] ? g[i] : 0.0;
    for (std::int32_t j = 0; j <= i; ++j) {
      double v = h[i][j];
      // The unit diagonal keeps the matrix from being singular, and with the zero gradient it
      // gives a fixed parameter a Newton step of zero.
      if (!free[i] || !free[j]) v = i == j ? 1.0 : 0.0;
      nb->hessian[zisub(i, j)] = v;
    }
  }
  return 0;
}

}  // namespace statgraph
