// The ellipse engine keeps the complete pairs in buffers of a pool of its
// own (grown 512 pairs at a time), centres them, and takes the axes from the
// eigen decomposition of their 2 x 2 covariance matrix (divisor n), scaled
// by the F quantile with 2 and n - 2 degrees of freedom.
#include "statgraph/numeric/ellipse.h"

#include <algorithm>
#include <cmath>

#include "host/supervisor_memory.h"
#include "host/types.h"
#include "statgraph/numeric/beta.h"
#include "statgraph/numeric/eigen.h"
#include "statgraph/numeric/small.h"

namespace statgraph {

namespace {

constexpr std::int32_t END_OF_DATA = 0x801;
constexpr std::int32_t NO_MEMORY = 1016;
constexpr std::int32_t GROWTH = 512;

// The engine's pool goes with it on every return.
class pair_buffers {
 public:
  ~pair_buffers() {
    if (pool_ != nullptr) host::xmpoold(pool_);
  }
  // Room for at least needed pairs; false when memory runs out.
  bool reserve(std::int64_t needed) {
    if (needed <= capacity_) return true;
    std::int64_t grown = capacity_;
    while (grown < needed) grown += GROWTH;
    if (grown > (std::int64_t{1} << 26)) return false;
    if (pool_ == nullptr && (pool_ = host::xmpoolc(0, 1024, 4096)) == nullptr) return false;
    const auto bytes = static_cast<std::uint32_t>(grown * 8);
    auto* nx = static_cast<double*>(host::xmrealc(pool_, x, -1, bytes, 0));
    if (nx == nullptr) return false;
    x = nx;
    auto* ny = static_cast<double*>(host::xmrealc(pool_, y, -1, bytes, 0));
    if (ny == nullptr) return false;
    y = ny;
    capacity_ = grown;
    return true;
  }
  double* x = nullptr;
  double* y = nullptr;

 private:
  host_pool* pool_ = nullptr;
  std::int64_t capacity_ = 0;
};

}  // namespace

std::int32_t zcnfell(ellipse_block* b) {
  if (b == nullptr || b->get == nullptr) return 1;
  b->x_centre = b->y_centre = b->major = b->angle = b->angle_degrees = 0;
  if (wzmis(b->confidence) != 0) b->confidence = 0.95;
  if (!(b->confidence > 0 && b->confidence < 1)) return 1;
  if (b->type != 1) b->type = 0;
  pair_buffers kept;
  std::int64_t n = 0;
  double chunk_x[ELLIPSE_CHUNK], chunk_y[ELLIPSE_CHUNK];
  for (;;) {
    std::int32_t count = ELLIPSE_CHUNK;
    const std::int32_t st = b->get(b, chunk_x, chunk_y, &count);
    if (st < 0) return st;
    if (count < 0) count = 0;
    if (count > ELLIPSE_CHUNK) count = ELLIPSE_CHUNK;
    if (!kept.reserve(n + count)) return NO_MEMORY;
    for (std::int32_t i = 0; i < count; ++i) {
      if (wzmis(chunk_x[i]) != 0 || wzmis(chunk_y[i]) != 0) continue;
      kept.x[n] = chunk_x[i];
      kept.y[n] = chunk_y[i];
      ++n;
    }
    // The end mark, or a get with nothing more to give.
    if (st == END_OF_DATA || count == 0) break;
  }
  if (n <= 2) return 1;
  // The pairs are taken in units of a power of two near their largest
  // magnitude (exactly): sums and squares of values near 1e200 would pass
  // the largest double, those of values near 1e-200 vanish.
  double largest = 0;
  for (std::int64_t i = 0; i < n; ++i) largest = std::max({largest, std::fabs(kept.x[i]), std::fabs(kept.y[i])});
  const int unit = largest > 0 && std::isfinite(largest) ? std::ilogb(largest) : 0;
  double sx = 0, sy = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    kept.x[i] = std::scalbn(kept.x[i], -unit);
    kept.y[i] = std::scalbn(kept.y[i], -unit);
    sx += kept.x[i];
    sy += kept.y[i];
  }
  const double mx = sx / static_cast<double>(n), my = sy / static_cast<double>(n);
  double sxx = 0, sxy = 0, syy = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double dx = kept.x[i] - mx, dy = kept.y[i] - my;
    sxx += dx * dx;
    sxy += dx * dy;
    syy += dy * dy;
  }
  const auto dn = static_cast<double>(n);
  double packed[3] = {sxx / dn, sxy / dn, syy / dn};
  double values[2], vectors[4], work[18];
  const std::int32_t e = zeigen2(2, packed, values, 2, vectors, work);
  if (e < -20 || e > 0) return e;
  for (double& v : values)
    if (v < 0) v = 0;
  double f = 0;
  const std::int32_t q = zqf(b->confidence, 2, dn - 2, &f);
  if (q != 0) return q;
  const double k = b->type == 1 ? 2 * f * (dn + 1) / (dn - 2) : 2 * f / (dn - 2);
  b->x_centre = std::scalbn(mx, unit);
  b->y_centre = std::scalbn(my, unit);
  b->major = std::scalbn(std::sqrt(k * values[0]), unit);
  b->minor = std::scalbn(std::sqrt(k * values[1]), unit);
  b->slope = vectors[1] / vectors[0];
  b->angle = std::atan2(b->slope, 1.0);
  b->angle_degrees = b->angle * 180 / 3.141592653589793;
  return 0;
}

}  // namespace statgraph
