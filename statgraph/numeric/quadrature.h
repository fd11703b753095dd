// Accurate logarithms of 1 + x and of a sum of two exponentials, and an
// adaptive trapezoidal quadrature after an exponential change of variable
// (whole line, half line or a finite interval), with optional log scaling
// so that integrands far outside the double range can be integrated.
#pragma once

#include <cstdint>

namespace statgraph {

// ln(1 + x), accurate for small |x|.
double zln1px(double x);

// ln(e^a + e^b) without overflow.
double zlnSumOfExp(double a, double b);

// Integrand of the quadrature: writes f(t) (with log scaling: f(t) divided by
// base^E, E the request's running exponent, which the integrand may raise)
// and answers 0, or any other value to fail the integration.
using quadrature_integrand = int (*)(double t, void* context, double* value);

// Control block of zhrdys, filled by the caller; fields marked internal are
// working storage of the routine.
struct quadrature_request {
  double level_sum;             // internal: running sum of the current level
  double tolerance;             // relative tolerance r
  double tolerance_third;       // internal: r/3
  double last_value;            // internal: last value an integrand step returned
  double check_value;           // internal: scale of the end-of-range test
  double lower;                 // a
  double upper;                 // b (range kind 3)
  double width;                 // internal: b - a
  double integral;              // T, the result
  std::int32_t negative_count;  // internal: points per level walking down
  std::int32_t positive_count;  // internal: points per level walking up
  std::int32_t overflow;        // set when a level sum left the double range
  std::int32_t end_status;      // answer of a significant step onto an end of the range
  double centre;                // point of the range the walk starts from
  double initial_step;          // h0
  double step;                  // internal: current step
  double half_step;             // internal
  std::int32_t max_halvings;
  std::int32_t halvings;          // internal
  std::int32_t range_kind;        // 1 whole line, 2 [a, infinity), 3 [a, b]
  std::int32_t test_mode;         // 0 absolute-or-relative, 1 relative
  double relative_change;         // internal: of the last level
  double log_base;                // base of the log scaling
  double inverse_log_base;        // internal: 1/ln(base)
  std::int32_t scaled_exponent;   // internal: power of the base the sums are divided by
  std::int32_t running_exponent;  // E, raised by the integrand
  std::int32_t log_scaling;       // 1 on
  void* context;                  // handed to the integrand
  quadrature_integrand integrand;
  std::int32_t max_evaluations;   // per direction; at least 32767 is used
  std::int32_t small_value_stop;  // with test mode 1 and log scaling
  std::int32_t mode;              // 1234567 selects the stricter convergence factor
  double magnitude_1;             // internal: the last two |values| of a walk
  double magnitude_2;
};

// Integrates the request's integrand over its range. Answers 0 with the
// integral in *result and in the request (with log scaling in units of
// base^E, E read from the request), or 1 on overflow, integrand failure, too
// many halvings or too many points.
std::int32_t zhrdys(quadrature_request* request, double* result);

}  // namespace statgraph
