/*
 * Integrates a function by the trapezoidal rule in a walking variable u, and holds two helpers for
 * logarithms. zhrdys sets up the request, has shaccum make the first estimate and fix how far each
 * walk goes, then halves the step until two successive estimates agree. Both stages sum through
 * add, which takes its points from map. All state travels in the request; on the half line and the
 * interval shaccum overwrites centre with its abscissa, so a reused request needs centre set
 * again.
 */
#include "statgraph/numeric/quadrature.h"

#include <cmath>
#include <cstdint>

namespace statgraph {

namespace {

// About the square root of the largest double; an abscissa or level sum beyond it ends the
// integration with 1.
constexpr double clamp_limit = 1.3407807929943e154;
constexpr double largest = 1.7976931348623157e308;
constexpr double centre_fuzz = 1.053671212772351e-8;

}  // namespace

// Near 0 the sum 1 + x would drop low digits of x, so a series in s = 2x / (2 + x) is used, from
// ln(1 + x) = 2·atanh(s / 2).
double zln1px(double x) {
  if (std::fabs(x) <= 0.03125) {
    const double s = x / (1.0 + x / 2.0);
    const double s2 = s * s;
    return s + s * s2 * (0.08333333333333427 - 0.0023812878804825234 * s2) / (1.0 - 0.178575454351365 * s2);
  }
  return std::log(1.0 + x);
}

// Equal arguments return early, which also keeps two equal infinities from giving NaN by
// subtraction. Otherwise the larger is factored out so that exp cannot overflow: 1000 and 999 give
// 1000 + ln(1 + e^-1), about 1000.313.
double zlnSumOfExp(double a, double b) {
  if (a == b) return a + 0.6931471805599453;
  const double larger = a > b ? a : b, smaller = a > b ? b : a;
  return larger + zln1px(std::exp(smaller - larger));
}

namespace {

// The abscissa a walk carries is the walking variable u itself on the whole
// line (steps add) and e^u on the half line and the interval (steps
// multiply); t is the point of the integration range.

// One integrand step: the value at the abscissa, then the abscissa moves on.
int map(double* value, double* abscissa, double step, quadrature_request* rq) {
  if (rq->range_kind == 1) {
    double v = 0;
    if (rq->integrand(*abscissa, rq->context, &v) != 0) return 1;
    *abscissa += step;
    if (std::fabs(*abscissa) > clamp_limit) return 1;
    *value = v;
    rq->last_value = v;
    return 0;
  }
  const double e = *abscissa;
  double t, weight;
  if (rq->range_kind == 2) {
    t = rq->lower + e;
    weight = e;
  } else {
    t = (rq->lower + rq->upper * e) / (1.0 + e);
    // This is dt/du without its constant factor upper - lower, which is applied to the sums later
    // as width.
    weight = e / ((1.0 + e) * (1.0 + e));
  }
  if (t == rq->lower || (rq->range_kind == 3 && t == rq->upper)) {
    // The walk has reached an end of the range in floating point: no point
    // further out exists. A still significant integrand there is the
    // caller's to judge.
    *value = 0;
    // The abscissa stays put here, so with an end_status of 0 the rest of the walk adds only
    // zeros.
    if (std::fabs(rq->last_value) > rq->tolerance * std::fabs(rq->check_value)) return rq->end_status;
    return 0;
  }
  double v = 0;
  if (rq->integrand(t, rq->context, &v) != 0) return 1;
  *abscissa *= step;
  if (*abscissa > clamp_limit) return 1;
  *value = weight * v;
  rq->last_value = *value;
  return 0;
}

// One walk of at most count + 1 points from the centre, the first at
// `first` from it; with `stop` it ends, setting count, once the last three
// values are negligible against the level sum.
int add(bool stop, std::int32_t* count, double first, double step, quadrature_request* rq) {
  double abscissa = rq->range_kind == 1 ? rq->centre + first : rq->centre * first;
  // Huge starting magnitudes hold the stop test back until three real values have been seen.
  rq->magnitude_1 = clamp_limit;
  rq->magnitude_2 = clamp_limit;
  const std::int64_t points = static_cast<std::int64_t>(*count) + 1;
  for (std::int64_t n = 1; n <= points; ++n) {
    double value = 0;
    if (map(&value, &abscissa, step, rq) != 0 || rq->overflow != 0) return 1;
    // The exponent has moved, so everything summed so far is brought to the new scale before the
    // value joins it: base 10 and a move from 3 to 5 multiply by 0.01.
    if (rq->log_scaling != 0 && rq->running_exponent != rq->scaled_exponent) {
      const double factor =
          std::pow(rq->log_base, -(static_cast<double>(rq->running_exponent) - rq->scaled_exponent));
      rq->level_sum *= factor;
      rq->integral *= factor;
      rq->magnitude_1 *= factor;
      rq->magnitude_2 *= factor;
      rq->scaled_exponent = rq->running_exponent;
    }
    rq->level_sum += value;
    if (stop) {
      const double magnitude = std::fabs(value);
      if (rq->magnitude_1 + rq->magnitude_2 + magnitude <= rq->tolerance_third * std::fabs(rq->level_sum)) {
        *count = static_cast<std::int32_t>(n);
        return 0;
      }
      rq->magnitude_2 = rq->magnitude_1;
      rq->magnitude_1 = magnitude;
    }
    if (std::fabs(rq->level_sum) > clamp_limit) {
      rq->overflow = 1;
      return 1;
    }
  }
  return 0;
}

double exponent_term(const quadrature_request* rq) {
  return rq->log_scaling != 0 ? static_cast<double>(rq->running_exponent) : 0.0;
}

// The first level: the centre, then a stopping walk each way.
int shaccum(quadrature_request* rq) {
  if (rq->range_kind == 2) {
    rq->centre -= rq->lower;
    if (!(rq->centre > 0)) rq->centre = rq->initial_step;
  } else if (rq->range_kind == 3) {
    // Inverts the interval mapping of map: for 0 to 4 with centre 1 the ratio is 1/3, and map
    // turns that back into 1. The fallback 1.0 is the midpoint.
    const double ratio = (rq->centre - rq->lower) / (rq->upper - rq->centre);
    if (std::fabs(rq->centre - rq->upper) < centre_fuzz * std::fabs(rq->upper) || !(ratio >= 0)) {
      rq->centre = 1.0;
    } else {
      rq->centre = ratio;
    }
  }
  const bool line = rq->range_kind == 1;
  const double h0 = rq->initial_step;
  rq->check_value = 1.0 + exponent_term(rq);
  double abscissa = rq->centre;
  double value = 0;
  // A step of 0 (or factor of 1) leaves the abscissa at the centre.
  if (map(&value, &abscissa, line ? 0.0 : 1.0, rq) != 0) return 1;
  rq->integral = value;
  if (rq->log_scaling != 0) rq->scaled_exponent = rq->running_exponent;
  // A centre value of 0, or one vanishingly small, counts as failure, so the centre must lie where
  // the integrand is significant.
  if (std::fabs(rq->integral) < 1.0 / (rq->tolerance * largest) || rq->overflow != 0) return 1;
  rq->level_sum = 0;
  if (add(true, &rq->positive_count, line ? h0 : std::exp(h0), line ? h0 : std::exp(h0), rq) != 0) return 1;
  rq->check_value = rq->level_sum + exponent_term(rq);
  if (add(true, &rq->negative_count, line ? -h0 : std::exp(-h0), line ? -h0 : std::exp(-h0), rq) != 0)
    return 1;
  const double estimate = h0 * (rq->level_sum + rq->integral);
  rq->check_value = estimate + exponent_term(rq);
  rq->integral = rq->range_kind == 3 ? estimate * rq->width : estimate;
  return 0;
}

double comparison_value(const quadrature_request* rq) {
  if (rq->log_scaling == 0) return rq->integral;
  return std::log(std::fabs(rq->integral)) * rq->inverse_log_base + rq->running_exponent;
}

}  // namespace

std::int32_t zhrdys(quadrature_request* rq, double* result) {
  const std::int64_t limit = rq->max_evaluations > 32767 ? rq->max_evaluations : 32767;
  rq->integral = 0;
  // Caps for the first walks; a walk that stops sooner replaces its cap with the points it used.
  rq->negative_count = 10000;
  rq->positive_count = 10000;
  rq->tolerance_third = rq->tolerance / 3.0;
  rq->width = rq->upper - rq->lower;
  rq->last_value = 0;
  rq->halvings = 0;
  // For smooth integrands a halving roughly squares the error, so a change near the square root of
  // the tolerance can suffice. With 1e-8 the factor is 1e-4, or 1e-6 in the other mode.
  const double factor = rq->mode == 1234567 ? std::pow(rq->tolerance, 0.75) : std::sqrt(rq->tolerance);
  if (rq->log_scaling != 0) rq->inverse_log_base = 1.0 / std::log(rq->log_base);
  rq->step = rq->initial_step;
  rq->half_step = rq->initial_step / 2.0;
  if (shaccum(rq) != 0) return 1;

  const bool line = rq->range_kind == 1;
  std::int64_t positive_total = rq->positive_count, negative_total = rq->negative_count;
  double old_value = comparison_value(rq);
  for (;;) {
    ++rq->halvings;
    if (rq->halvings > rq->max_halvings || rq->overflow != 0) return 1;
    const double h = rq->step;
    rq->level_sum = 0;
    // Starting half a step out and moving by whole steps visits only the midpoints of the previous
    // grid, so no point is evaluated twice.
    if (add(false, &rq->positive_count, line ? h / 2 : std::exp(h / 2), line ? h : std::exp(h), rq) != 0) {
      return 1;
    }
    if (add(false, &rq->negative_count, line ? -h / 2 : std::exp(-h / 2), line ? -h : std::exp(-h), rq) !=
        0) {
      return 1;
    }
    rq->level_sum *= h;
    if (rq->range_kind == 3) rq->level_sum *= rq->width;
    // The mean of the old estimate and the midpoint sum equals the trapezoidal estimate at half
    // the step.
    rq->integral = (rq->integral + rq->level_sum) / 2.0;
    rq->step /= 2.0;
    rq->half_step /= 2.0;
    // The totals are kept in 64 bits so that doubling never wraps before
    // the limit is seen.
    const std::int64_t positive = 2 * static_cast<std::int64_t>(rq->positive_count);
    const std::int64_t negative = 2 * static_cast<std::int64_t>(rq->negative_count);
    positive_total += positive;
    negative_total += negative;
    // The doubled counts belong to the next level, yet passing the limit fails before this level's
    // convergence is tested. From 100 points a side the total goes 100, 300, 700.
    if (positive_total > limit || negative_total > limit) return 1;
    rq->positive_count = static_cast<std::int32_t>(positive);
    rq->negative_count = static_cast<std::int32_t>(negative);

    // With log scaling this is the logarithm of the integral including its exponent, so changes of
    // scale between levels do not disturb the comparison.
    const double new_value = comparison_value(rq);
    const double change = std::fabs(old_value - new_value);
    rq->relative_change = new_value == 0 ? clamp_limit : change / std::fabs(new_value);
    bool converged;
    if (rq->test_mode == 0) {
      // The tolerance acts as an absolute floor, letting integrals near 0 converge.
      const double bound = std::fabs(factor * new_value);
      converged = change < (bound > rq->tolerance ? bound : rq->tolerance);
    } else {
      // Purely relative, so a new value of 0 passes only through the small-value stop.
      converged = change < std::fabs(factor * new_value) ||
                  (rq->log_scaling != 0 && rq->small_value_stop != 0 && std::fabs(new_value) < rq->tolerance);
    }
    if (converged) {
      *result = rq->integral;
      return 0;
    }
    old_value = new_value;
  }
}

}  // namespace statgraph
