#include "statgraph/numeric/guarded.h"

#include <cmath>

#include "statgraph/numeric/small.h"

namespace statgraph {

double divide(double a, double b) {
  using series_guard::clamp;
  if (wzmis(a) || wzmis(b)) return missing_value();
  if (b <= -1.0 || b >= 1.0) return a / b;
  // |b| < 1 here, so |a| < |b| * clamp keeps |a / b| below the clamp.
  if (std::fabs(a) < std::fabs(b) * clamp) return a / b;
  if (a == 0.0) return 0.0;
  // The sign of a * b, taken from the signs so that a product too small for
  // a double cannot turn it to 0.
  const bool positive = b == 0.0 ? a > 0.0 : (a > 0.0) == (b > 0.0);
  return positive ? clamp : -clamp;
}

}  // namespace statgraph
