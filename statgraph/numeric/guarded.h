// Guarded arithmetic shared by the time-series routines: the limits their
// guards use, written exactly as the routines compare against them, and the
// guarded quotient that never overflows.
#pragma once

namespace statgraph {

namespace series_guard {
// Clamp of quotients and squares; a result at or beyond it is "too large".
inline constexpr double clamp = 1.3407807929943e154;
// Values closer to 0 than this count as 0 in denominators and scales.
inline constexpr double underflow = 1.491668147e-154;
// Square root of the double epsilon: relative tolerance of comparisons.
inline constexpr double fuzz = 1.053671212772351e-8;
// Half the largest double: bound of sums that must stay finite.
inline constexpr double half_max = 8.988465674311578e307;
// exp overflows above exp_high and underflows to 0 below exp_low.
inline constexpr double exp_high = 709.78271289339;
inline constexpr double exp_low = -708.3964185;
}  // namespace series_guard

// a / b, kept finite: missing when a or b is missing; the plain quotient
// whenever it stays below the clamp in magnitude; otherwise 0 for a = 0 and
// +clamp or -clamp by the sign of a * b (of a alone when b is 0). Callers that
// must not keep a clamped value treat a result at or beyond +-clamp as
// missing.
double divide(double a, double b);

}  // namespace statgraph
