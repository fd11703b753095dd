// The histogram engine reads the data twice through the caller's get
// routine (once for the range and the total, once to count), so it keeps no
// copy of the values. The layout settles between the two passes.
#include "statgraph/numeric/histogram.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "host/status.h"
#include "host/supervisor_memory.h"
#include "host/types.h"
#include "runtime/support/text.h"
#include "statgraph/numeric/axis_scale.h"
#include "statgraph/numeric/small.h"

namespace statgraph {

namespace {

constexpr std::int32_t END_OF_DATA = 0x801;
constexpr double NICE[11] = {1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10};
constexpr double SCALE_NICE[5] = {1, 2, 2.5, 5, 10};

// An infinity is no more a value to bin than a NaN: it would stretch the
// range past any layout.
bool present(double v) { return wzmis(v) == 0 && std::isfinite(v); }

// Brings a positive finite w into (1, 10] by factors of ten.
double decade_normal(double w) {
  double x = w;
  for (int i = 0; i < 400 && x <= 1; ++i) x *= 10;
  for (int i = 0; i < 400 && x > 10; ++i) x /= 10;
  return x;
}

// A bin count from a double, or -1 when it is no usable count.
std::int32_t count_of(double k) {
  if (!(k >= 1) || k > BIN_MAX_BINS) return -1;
  return static_cast<std::int32_t>(k);
}

// Bytes of k bins, counted in 64 bits. A layout has at most BIN_MAX_BINS
// bins, whose bytes the pool's 32-bit sizes hold.
std::uint64_t bin_bytes(std::int32_t k) { return static_cast<std::uint64_t>(k) * sizeof(double); }
static_assert(std::uint64_t{BIN_MAX_BINS} * sizeof(double) <= std::numeric_limits<std::uint32_t>::max());

struct pass_result {
  double count = 0, total = 0, minimum = DBL_MAX, maximum = -DBL_MAX;
  std::int32_t status = 0;  // a failing status of get
};

// One reading pass of at most limit values. visit(value, weight) sees each
// value kept: not missing, and with a present weight when weighted.
template <class Visit>
pass_result read_pass(bin_block* b, double limit, Visit visit) {
  pass_result r;
  double values[BIN_CHUNK], weights[BIN_CHUNK];
  while (r.count < limit) {
    const double room = std::min(static_cast<double>(BIN_CHUNK), limit - r.count);
    auto want = static_cast<std::int32_t>(room);
    if (want < 1) break;  // a fractional remainder asks for nothing more
    std::int32_t delivered = want;
    const std::int32_t st = b->get(b, values, weights, &delivered);
    const bool end = st == END_OF_DATA;
    if (!end && st_failed(static_cast<status_t>(st))) {
      r.status = st;
      break;
    }
    delivered = std::clamp(delivered, 0, want);
    for (std::int32_t i = 0; i < delivered && r.count < limit; ++i) {
      const double v = values[i];
      const double w = b->weighted != 0 ? weights[i] : 1;
      if (!present(v) || (b->weighted != 0 && !present(w))) continue;
      r.count += 1;
      r.minimum = std::min(r.minimum, v);
      r.maximum = std::max(r.maximum, v);
      r.total += w;
      visit(v, w);
    }
    // The end, or a get that has nothing more to give.
    if (end || delivered == 0) break;
  }
  return r;
}

struct layout {
  double start = 0, width = 0;
  std::int32_t bins = -1;
};

bool accepted(const layout& l, double off, double minimum, double maximum) {
  if (l.bins < 1 || !(l.width > 0) || !std::isfinite(l.width) || !std::isfinite(l.start)) return false;
  const double lower = l.start - off * l.width;
  return lower <= minimum && maximum <= lower + l.bins * l.width;
}

// K and W given without B: the start on a nice multiple near the minimum,
// else the K x W span centred on the data.
layout alignment_search(std::uint8_t xvalues, double off, double minimum, double maximum, double w,
                        std::int32_t k) {
  const double range = maximum - minimum;
  const double x = decade_normal(w);
  for (int i = 10; i >= 0; --i) {
    const double u = w * NICE[i] / x;
    double s;
    if (xvalues == BIN_LEFTPOINTS) {
      s = std::floor((minimum + range * BIN_FUZZ) / u) * u;
    } else if (xvalues == BIN_MIDPOINTS) {
      const double h = u / 2;
      s = std::floor((minimum + h + range * BIN_FUZZ) / h) * h;
    } else {
      s = std::ceil((minimum + u + range * BIN_FUZZ) / u) * u;
    }
    layout l{s, w, k};
    if (accepted(l, off, minimum, maximum)) return l;
  }
  const double lower = minimum - (k * w - range) / 2;
  return layout{lower + off * w, w, k};
}

// The layout the options ask for, or bins -1 when they ask for none.
layout from_options(const bin_block* b, double off, double total) {
  const double minimum = b->minimum, maximum = b->maximum, range = maximum - minimum;
  double start = b->start, width = b->width;
  const std::int32_t k = b->nbins;
  bool has_b = present(start), has_w = present(width) && width > 0 && std::isfinite(width);
  const bool has_k = k >= 1;
  if (has_b) {
    if (b->xvalues == BIN_LEFTPOINTS) {
      if (minimum < start) has_b = false;
    } else if (has_w && minimum < start - off * width) {
      has_w = false;
    }
  }
  if (has_k && has_w && k * width < range) has_w = false;
  axis_scale out{};
  if (has_k && has_b && has_w) return layout{start, width, k};
  if (has_k) {
    if (has_b) {
      zqscale(start, maximum, 1 - k, 5, SCALE_NICE, &out, 'S', 'L');
      return layout{out.low, out.step, k};
    }
    if (has_w) return alignment_search(b->xvalues, off, minimum, maximum, width, k);
    zqscale(minimum, maximum, 1 - k, 5, SCALE_NICE, &out, 'S', 'X');
    layout l{out.low, out.step, k};
    if (out.high > maximum + 2 * l.width && l.start < minimum + l.width) l.start -= l.width;
    return l;
  }
  if (has_b) {
    if (has_w) return layout{start, width, count_of(std::ceil((maximum - (start - off * width)) / width))};
    double unused[2];
    const std::int32_t c = zhist(total, std::min(minimum, start), maximum, unused);
    const std::int32_t r = zqscale(start, maximum, c, 5, SCALE_NICE, &out, 'S', 'L');
    layout l{out.low, out.step, r >= 0 ? r + 1 : -1};
    if (minimum < l.start - off * l.width && l.width > 0 && std::isfinite(l.width)) {
      const double u = std::pow(10.0, std::floor(std::log10(l.width)));
      l.width += std::ceil(2 * (l.start - off * l.width - minimum) / u) * u;
      l.bins = count_of(std::ceil((maximum - (l.start - off * l.width)) / l.width));
    }
    return l;
  }
  if (has_w) {
    const std::int32_t kk = count_of(std::ceil(range / width));
    zqscale(minimum, maximum, kk < 1 ? 1 : kk, 5, SCALE_NICE, &out, 'S', 'X');
    layout l{out.low, width, kk};
    if (minimum < l.start - off * width) l.start -= std::ceil((l.start - off * width - minimum) / width) * width;
    l.bins = count_of(std::ceil((maximum - (l.start - off * width)) / width));
    return l;
  }
  return layout{};
}

layout automatic(const bin_block* b, double off, double total) {
  double out[2];
  layout l;
  if (b->xvalues == BIN_MIDPOINTS) {
    const std::int32_t c = zhist(total, b->minimum, b->maximum, out);
    l = layout{out[0], out[1], c};
    if (c == 1) l.bins = 3, l.start = out[0] - out[1];
  } else {
    const std::int32_t c = zhist2(total, b->minimum, b->maximum, out);
    l = layout{out[0] + (b->xvalues == BIN_RIGHTPOINTS ? out[1] : 0), out[1], c};
    if (c == 1) l.bins = 2, l.start -= l.width / 2;
  }
  const double lower = l.start - off * l.width;
  if (b->boundary == BIN_LOWER) {
    if (b->minimum <= lower) l.start -= l.width, l.bins = l.bins < BIN_MAX_BINS ? l.bins + 1 : -1;
  } else {
    const double e = lower + l.bins * l.width;
    if (b->maximum >= e + std::fabs(e) * BIN_FUZZ) l.bins = l.bins < BIN_MAX_BINS ? l.bins + 1 : -1;
  }
  return l;
}

void out_of_memory() { host::xmemmsg(host::xmemdef()); }

// The width and first position shared by zhist and zhist2; false when the
// range is degenerate.
bool nice_width(double n, double lo, double hi, bool midpoints, double* w_out, double* eps_out) {
  if (!(n > 0) || !(hi - lo > BIN_FUZZ * (std::fabs(lo) + std::fabs(hi)) / 2)) return false;
  const double root = std::cbrt(2 * n);
  double k = root > 214748364 ? 214748364 : std::ceil(root);
  // A total of at most one half leaves one bin, whose midpoint layout would
  // divide by zero: it is laid out as two.
  if (midpoints && k < 2) k = 2;
  const double eps = (hi - lo) * BIN_FUZZ;
  double w0;
  if (midpoints) {
    const double h0 = (hi - lo) / (2 * k) - eps;
    w0 = ((hi - h0) - (lo + h0)) / (k - 1);
  } else {
    w0 = (hi - lo) / k;
  }
  if (!(w0 > 0) || !std::isfinite(w0)) return false;
  const double x = decade_normal(w0);
  double u = NICE[0];
  for (double v : NICE)
    if (v <= x + 0.0001) u = v;
  *w_out = w0 * u / x;
  *eps_out = eps;
  return true;
}

std::int32_t degenerate(double lo, double* out) {
  out[0] = lo;
  out[1] = lo == 0 ? 1 : std::fabs(lo);
  return 1;
}

std::int32_t half_count(double m, std::int32_t add) {
  if (!(m >= 0)) return 1;
  const double r = std::floor((m + add) / 2);
  return r > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(r);
}

}  // namespace

std::int32_t zhist(double n, double a, double b, double* out) {
  const double lo = std::min(a, b), hi = std::max(a, b);
  double w, eps;
  if (!nice_width(n, lo, hi, true, &w, &eps)) return degenerate(lo, out);
  const double h = w / 2;
  double s = std::floor((lo + h + eps) / h) * h;
  const double e = std::ceil((hi - h + eps) / h) * h;
  const double m = std::floor((e - s + eps) / h);
  if (std::fmod(m, 2) == 1 &&
      (s - lo) - (hi - e) > 1.110223024625157e-13 * std::max(std::fabs(s - lo), std::fabs(hi - e)))
    s -= h;
  out[0] = s;
  out[1] = w;
  return half_count(m, 3);
}

std::int32_t zhist2(double n, double a, double b, double* out) {
  const double lo = std::min(a, b), hi = std::max(a, b);
  double w, eps;
  if (!nice_width(n, lo, hi, false, &w, &eps)) return degenerate(lo, out);
  const double h = w / 2;
  double s = std::floor((lo + eps) / h) * h;
  const double e = std::ceil((hi + eps) / h) * h;
  const double m = std::floor((e - s + eps) / h);
  if (std::fmod(m, 2) == 1 && lo - s > e - hi) s -= h;
  out[0] = s;
  out[1] = w;
  return half_count(m, 1);
}

std::int32_t zbin(bin_block* b) {
  if (b == nullptr || b->get == nullptr) return 1;
  if (b->scale < BIN_COUNT || b->scale > BIN_PROPORTION) b->scale = BIN_PERCENT;
  if (b->xvalues < BIN_LEFTPOINTS || b->xvalues > BIN_RIGHTPOINTS) b->xvalues = BIN_MIDPOINTS;
  if (b->boundary != BIN_LOWER && b->boundary != BIN_UPPER) b->boundary = BIN_UPPER;
  const double off = b->xvalues == BIN_LEFTPOINTS ? 0 : b->xvalues == BIN_MIDPOINTS ? 0.5 : 1;
  // A bin count beyond the largest layout is refused, not replaced.
  if (b->nbins > BIN_MAX_BINS) {
    b->nbins = 0;
    return 1;
  }
  const bool n_given = present(b->n) && b->n > 0;
  const double limit = n_given ? b->n : DBL_MAX;
  double total;
  if (b->range_given != 0 && b->weighted == 0 && n_given && present(b->minimum) && present(b->maximum) &&
      b->minimum <= b->maximum) {
    total = b->n;
  } else {
    const pass_result r = read_pass(b, limit, [](double, double) {});
    if (r.status != 0) return r.status;
    b->n = r.count;
    b->minimum = r.minimum;
    b->maximum = r.maximum;
    total = r.total;
    if (b->rewind != nullptr) b->rewind(b);
  }
  if (b->n < 1 - BIN_FUZZ) {
    b->nbins = 0;
    return 1;
  }
  if (b->weighted == 0) total = b->n;
  // Weights that sum to nothing (or less) leave no distribution to lay out,
  // and PERCENT and PROPORTION would divide by that total.
  if (!(total > 0)) {
    b->nbins = 0;
    return 1;
  }
  layout l = from_options(b, off, total);
  if (!accepted(l, off, b->minimum, b->maximum)) l = automatic(b, off, total);
  if (l.bins < 1 || l.bins > BIN_MAX_BINS || !(l.width > 0) || !std::isfinite(l.width) ||
      !std::isfinite(l.start)) {
    b->nbins = 0;
    return 1;
  }
  const std::int32_t k = l.bins;
  const double lower = l.start - off * l.width, upper = lower + k * l.width;
  const auto bytes = static_cast<std::uint32_t>(bin_bytes(k));
  b->pool = host::xmpoolc(bytes, 1024, 4096);
  if (b->pool == nullptr) {
    out_of_memory();
    return 1;
  }
  auto* bins = static_cast<double*>(kiv::vmalcp_handler(b->pool, bytes, 0x2006));
  if (bins == nullptr) {
    out_of_memory();
    return 1;
  }
  std::fill(bins, bins + k, 0.0);
  const bool lower_rule = b->boundary == BIN_LOWER;
  const pass_result r = read_pass(b, b->n, [&](double v, double w) {
    // The distance is signed: a value below the layout (only a range the
    // caller vouches for can hold one) goes to the first bin, not to the
    // bin its mirror image would reach. Past either outer edge a value is
    // held in the bin at that edge, so every value read is counted once.
    const double d = (v - lower) / l.width;
    double index = lower_rule ? std::ceil(d - BIN_FUZZ) - 1 : std::floor(d + BIN_FUZZ);
    index = std::clamp(index, 0.0, static_cast<double>(k - 1));
    bins[static_cast<std::int32_t>(index)] += w;
  });
  if (r.status != 0) {
    kiv::vmfree_handler(b->pool, bins, bytes, 0);
    return r.status;
  }
  if (b->scale != BIN_COUNT) {
    const double factor = b->scale == BIN_PERCENT ? 100 / total : 1 / total;
    for (std::int32_t i = 0; i < k; ++i) bins[i] *= factor;
  }
  b->n = total;
  b->nbins = k;
  b->lower_bound = lower;
  b->upper_bound = upper;
  b->width = l.width;
  b->start = l.start;
  b->bins = bins;
  return 0;
}

void zbintrm(bin_block* b) {
  if (b == nullptr || b->pool == nullptr) return;
  if (b->bins != nullptr)
    kiv::vmfree_handler(b->pool, b->bins, static_cast<std::uint32_t>(bin_bytes(b->nbins)), 0);
  host::xmpoold(b->pool);
  b->bins = nullptr;
  b->pool = nullptr;
}

}  // namespace statgraph
