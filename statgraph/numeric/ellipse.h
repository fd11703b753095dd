// Confidence and prediction ellipses of a bivariate normal model around two
// columns: centre, semi-axes and orientation.
#pragma once

#include <cstdint>

namespace statgraph {

struct ellipse_block;

// Stores up to *count pairs (100 on entry), sets *count to the number
// stored; answers 0 when more may follow, 0x801 for the last chunk (its
// pairs still count), or a negative status.
using ellipse_get = std::int32_t (*)(ellipse_block* block, double* x, double* y, std::int32_t* count);

struct ellipse_block {
  ellipse_get get;
  void* context;
  double confidence;  // coverage probability; missing: 0.95
  std::int32_t type;  // 0 confidence ellipse of the mean, 1 prediction ellipse
  double x_centre, y_centre;
  double major, minor;  // semi-axes along the first and second eigenvector
  double angle, angle_degrees;
  double slope;  // dy/dx of the major axis
};

constexpr std::int32_t ELLIPSE_CHUNK = 100;

// 0; 1 for a confidence outside (0, 1) or fewer than 3 complete pairs; 1016
// out of memory; a negative status of get; otherwise the eigen solver's
// code when it is outside -20 to 0, or the F quantile's non-zero code.
std::int32_t zcnfell(ellipse_block* block);

}  // namespace statgraph
