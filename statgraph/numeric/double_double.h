// Unevaluated sums of two doubles (hi + lo, |lo| <= ulp(hi)/2), for the few
// places where a logarithm of several hundred must keep its last digits:
// e^L for L near -700 multiplies the rounding of L (6e-14 there) into the
// result. About 106 bits; no special values beyond what the parts carry.
#pragma once

#include <cmath>

namespace statgraph::detail {

struct dd {
  double hi = 0, lo = 0;
};

// a + b exactly.
inline dd two_sum(double a, double b) {
  const double s = a + b, v = s - a;
  return {s, (a - (s - v)) + (b - v)};
}

// a + b exactly where |a| >= |b| or a is 0.
inline dd fast_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

// a and b halves of 26 bits each (Veltkamp), for products formed exactly
// without a fused multiply-add, which the target may only have as a call.
// |v| below 2^995.
inline dd split(double v) {
  const double c = 134217729.0 * v;  // 2^27 + 1
  const double high = c - (c - v);
  return {high, v - high};
}

// a b exactly (Dekker), for |a|, |b| below 2^995 and a b not subnormal.
inline dd two_prod(double a, double b) {
  const double p = a * b;
  const dd x = split(a), y = split(b);
  return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

inline dd operator+(dd a, dd b) {
  dd s = two_sum(a.hi, b.hi);
  s.lo += a.lo + b.lo;
  return fast_two_sum(s.hi, s.lo);
}

inline dd operator+(dd a, double b) {
  dd s = two_sum(a.hi, b);
  s.lo += a.lo;
  return fast_two_sum(s.hi, s.lo);
}

inline dd operator-(dd a) { return {-a.hi, -a.lo}; }
inline dd operator-(dd a, dd b) { return a + (-b); }
inline dd operator-(dd a, double b) { return a + (-b); }

inline dd operator*(dd a, dd b) {
  dd p = two_prod(a.hi, b.hi);
  p.lo += a.hi * b.lo + a.lo * b.hi;
  return fast_two_sum(p.hi, p.lo);
}

inline dd operator*(dd a, double b) {
  dd p = two_prod(a.hi, b);
  p.lo += a.lo * b;
  return fast_two_sum(p.hi, p.lo);
}

inline dd operator/(dd a, dd b) {
  const double q = a.hi / b.hi;
  // a - q b, its leading part exact.
  const dd r = a - b * q;
  return fast_two_sum(q, (r.hi + r.lo) / b.hi);
}

// By a double: one division, for 1/b, which does not wait for a; the
// correction uses it too (its rounding is of second order there).
inline dd operator/(dd a, double b) {
  const double inverse = 1.0 / b, q = a.hi * inverse;
  const dd r = a - two_prod(q, b);
  return fast_two_sum(q, (r.hi + r.lo) * inverse);
}

// ln v for v > 0 (finite), to about 1e-32 of max(1, |ln v|).
dd log_dd(double v);
// ln(hi + lo) for a positive pair.
dd log_dd(dd v);

// ln r - (r - 1) for a ratio r > 0 given as a pair, to about 1e-32
// absolute (near r = 1 the difference keeps its digits down to r - 1 near
// 1e-15; its absolute error is what a shape multiplies).
inline dd log_ratio_excess(dd r) { return log_dd(r) - (r - 1.0); }

// e^(hi + lo) times factor, 0 when it lies below the subnormal numbers.
double exp_dd(dd v, double factor = 1.0);

}  // namespace statgraph::detail
