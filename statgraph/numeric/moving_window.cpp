#include "statgraph/numeric/moving_window.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/debug_trace.h"
#include "host/types.h"
#include "statgraph/numeric/guarded.h"
#include "statgraph/numeric/small.h"

namespace statgraph {

namespace {

using series_guard::clamp;
using series_guard::underflow;

// A checked window with its cut sizes.
struct window {
  std::int32_t k;
  std::int32_t lead;
  std::int32_t lag;
  std::int32_t weight_offset;  // added to a position's index within its window to find its weight

  std::int32_t first(std::int32_t t) const { return t - lag < 0 ? 0 : t - lag; }
  std::int32_t last(std::int32_t t, std::int32_t n) const {
    return static_cast<std::int64_t>(t) + lead > n - 1 ? n - 1 : t + lead;
  }
  std::int32_t weight_index(std::int32_t t, std::int32_t p) const { return p - (t - lag) + weight_offset; }
};

// Checks k >= 1, lead >= 0 and lag >= 0 and cuts the window to the series.
// An invalid window is an internal error of the caller: it is reported on
// the host's debug trace.
bool make_window(const char* routine, std::int32_t n, std::int32_t k, std::int32_t lead, window* w) {
  const std::int64_t lag = static_cast<std::int64_t>(k) - lead - 1;
  if (k < 1 || lead < 0 || lag < 0) {
    char text[160];
    std::snprintf(text, sizeof text, "exptran: %s: window size k=%i lead=%i lag=%i", routine,
                  static_cast<int>(k), static_cast<int>(lead), static_cast<int>(lag));
    host::xebug(text, static_cast<std::int32_t>(std::strlen(text)));
    return false;
  }
  *w = window{k, lead, static_cast<std::int32_t>(lag), 0};
  if (k > n) {
    w->k = n;
    if (w->lead > n - 1) w->lead = n - 1;
    if (w->lag > n - 1) w->lag = n - 1;
    w->weight_offset = static_cast<std::int32_t>(lag) - w->lag;
  }
  return true;
}

// A window yields no value when it is empty or, under a strict flag, when
// it is not complete (and any flag other than 0 and 1 yields nothing).
bool window_missing(std::int32_t count, std::int32_t expected, std::int32_t strict) {
  return (count < 1 || strict != 0) && (count != expected || strict != 1);
}

// A weight as used: magnitudes beyond the clamp are the clamp, sign kept.
double weight_at(const double* weights, std::int32_t j) {
  const double w = weights[j];
  if (w > clamp) return clamp;
  if (w < -clamp) return -clamp;
  return w;
}

double transformed(double v, std::int32_t transform) {
  if (transform == 1) return v * v;
  if (transform == 2) return std::fabs(v);
  return v;
}

// Sum of the weights of a whole window; about 0 makes every weighted mean
// meaningless.
bool weights_vanish(const double* weights, std::int32_t k) {
  double sum = 0;
  for (std::int32_t j = 0; j < k; ++j) sum += weight_at(weights, j);
  return sum > -underflow && sum < underflow;
}

// Sums of one window: count of present values, weighted sums of the
// transformed values and of their squares, and of the weights used.
struct window_sums {
  std::int32_t count = 0;
  std::int32_t expected = 0;
  double sum = 0;
  double squares = 0;
  double weight = 0;
};

window_sums sum_window(const double* x, std::int32_t n, const double* weights, const window& w,
                       std::int32_t t, std::int32_t transform) {
  window_sums s;
  const std::int32_t first = w.first(t), last = w.last(t, n);
  s.expected = last - first + 1;
  for (std::int32_t p = first; p <= last; ++p) {
    if (wzmis(x[p])) continue;
    const double v = transformed(x[p], transform);
    const double wt = weights != nullptr ? weight_at(weights, w.weight_index(t, p)) : 1.0;
    s.sum += wt * v;
    s.squares += wt * v * v;
    s.weight += wt;
    ++s.count;
  }
  return s;
}

void fill_missing(double* out, std::int32_t n) {
  const double missing = missing_value();
  for (std::int32_t t = 0; t < n; ++t) out[t] = missing;
}

}  // namespace

// Windows are filled from the last position to the first, so that with
// lead 0 out may be x itself: a window never reads a position after its own.
std::int32_t ztsmsum(const double* x, std::int32_t n, const double* weights, std::int32_t k,
                     std::int32_t lead, std::int32_t strict, std::int32_t d, std::int32_t transform,
                     double* out) {
  if (n < 1) return 0;
  if (x == nullptr || out == nullptr) return n;
  window w;
  if (!make_window("ztsmsum", n, k, lead, &w)) return n;
  const double missing = missing_value();
  if (w.k == 1) {
    for (std::int32_t t = n - 1; t >= 0; --t) out[t] = wzmis(x[t]) ? missing : transformed(x[t], transform);
    return 0;
  }
  if (weights != nullptr && d >= -1 && weights_vanish(weights, k)) {
    fill_missing(out, n);
    return n;
  }
  std::int32_t result = 0;
  for (std::int32_t t = n - 1; t >= 0; --t) {
    window_sums s = sum_window(x, n, weights, w, t, transform);
    double value = s.sum;
    bool empty = false;
    if (weights != nullptr && d >= -1) {
      if (s.weight > -underflow && s.weight < underflow) {
        empty = true;
      } else {
        value = s.sum / s.weight;
      }
    }
    if (empty || window_missing(s.count, s.expected, strict)) {
      value = missing;
    } else if (d >= 0) {
      value = s.count > d ? value / (s.count - d) : 0.0;
    } else if (d == -1 && weights == nullptr) {
      value = value * w.k / s.count;
    }
    const bool input_present = !wzmis(x[t]);
    out[t] = value;
    if (input_present && wzmis(value)) ++result;
  }
  return result;
}

std::int32_t ztsmcsm(const double* x, std::int32_t n, const double* weights, std::int32_t k,
                     std::int32_t lead, std::int32_t strict, std::int32_t d, std::int32_t mode, double* out) {
  if (n < 1) return 0;
  if (x == nullptr || out == nullptr) return n;
  window w;
  if (!make_window("ztsmcsm", n, k, lead, &w)) return n;
  if (w.k == 1) {
    for (std::int32_t t = n - 1; t >= 0; --t) out[t] = 0.0;
    return 0;
  }
  if (weights != nullptr && d >= -1 && weights_vanish(weights, k)) {
    fill_missing(out, n);
    return n;
  }
  const double missing = missing_value();
  std::int32_t result = 0;
  for (std::int32_t t = n - 1; t >= 0; --t) {
    const window_sums s = sum_window(x, n, weights, w, t, 0);
    const double m = weights != nullptr ? s.weight : s.count;
    double value = missing;
    const bool empty = weights != nullptr && m > -underflow && m < underflow;
    if (!empty && !window_missing(s.count, s.expected, strict)) {
      const double css = s.squares - (s.sum / m) * s.sum;
      if (d < 0) {
        value = m < 2 ? 0.0 : (d == -1 ? css * w.k / m : css);
      } else {
        value = m > d ? css / (m - d) : 0.0;
      }
      if (mode == 2) {
        const double mean = s.sum / m;
        value = value < underflow ? missing : m * mean * mean / value;
      }
    }
    const bool input_present = !wzmis(x[t]);
    out[t] = value;
    if (input_present && wzmis(value)) ++result;
  }
  return result;
}

double minmax(const double* x, std::int32_t first, std::int32_t last, std::int32_t statistic,
              std::int32_t* index) {
  auto better = [statistic](double a, double b) { return statistic == 0 ? a < b : a > b; };
  std::int32_t at = *index;
  if (at < first || at > last) {
    // The extreme has left the window (or there was none): scan it afresh.
    at = -1;
    for (std::int32_t p = first; p <= last; ++p) {
      if (!wzmis(x[p]) && (at < 0 || better(x[p], x[at]))) at = p;
    }
  } else if (!wzmis(x[first]) && !better(x[at], x[first])) {
    // The entering value; on a tie the earlier position stays longer.
    at = first;
  }
  *index = at;
  return at < 0 ? missing_value() : x[at];
}

double median(const double* x, const std::int32_t* sorted, std::int32_t count, std::int32_t tie) {
  if (count < 1) return missing_value();
  if (count % 2 == 1) return x[sorted[count / 2]];
  const double lower = x[sorted[count / 2 - 1]], upper = x[sorted[count / 2]];
  if ((tie == 2 || tie == -2) && count == 2) tie /= 2;
  switch (tie) {
    case -1:
      return lower;
    case 1:
      return upper;
    case 2:
    case -2: {
      double sum = 0;
      for (std::int32_t i = 0; i < count; ++i) sum += x[sorted[i]];
      const double mean = sum / count;
      const double below = std::fabs(mean - lower), above = std::fabs(upper - mean);
      if (below < above) return lower;
      if (above < below) return upper;
      return tie == 2 ? upper : lower;
    }
    default:
      return (lower + upper) / 2;
  }
}

namespace {

// The present values of a window as positions in value order.
struct sorted_positions {
  std::int32_t* index;
  std::int32_t count = 0;

  void insert(const double* x, std::int32_t p) {
    std::int32_t i = count;
    while (i > 0 && x[index[i - 1]] > x[p]) {
      index[i] = index[i - 1];
      --i;
    }
    index[i] = p;
    ++count;
  }
  void remove(std::int32_t p) {
    std::int32_t i = 0;
    while (i < count && index[i] != p) ++i;
    if (i == count) return;
    for (; i + 1 < count; ++i) index[i] = index[i + 1];
    --count;
  }
};

}  // namespace

std::int32_t ztsmord(const double* x, std::int32_t n, std::int32_t k, std::int32_t lead, std::int32_t* work,
                     std::int32_t strict, std::int32_t statistic, double* out) {
  if (n < 1) return 0;
  if (x == nullptr || out == nullptr || work == nullptr) return n;
  window w;
  if (!make_window("ztsmord", n, k, lead, &w)) return n;
  if (statistic < 0 || statistic > 3) return n;
  const double missing = missing_value();
  if (w.k == 1) {
    // A one-value window: the value itself, and a range of 0.
    for (std::int32_t t = n - 1; t >= 0; --t) out[t] = statistic == 3 && !wzmis(x[t]) ? 0.0 : x[t];
    return 0;
  }
  // The window moves toward the start: position t + lead + 1 leaves it and
  // t - lag enters. present counts its present values.
  sorted_positions sorted{work};
  std::int32_t present = 0;
  if (statistic == 3) {
    work[0] = work[1] = -1;
  } else {
    work[0] = -1;
  }
  std::int32_t result = 0;
  for (std::int32_t t = n - 1; t >= 0; --t) {
    const std::int32_t first = w.first(t), last = w.last(t, n);
    if (t == n - 1) {
      for (std::int32_t p = first; p <= last; ++p) {
        if (wzmis(x[p])) continue;
        ++present;
        if (statistic == 2) sorted.insert(x, p);
      }
    } else {
      const std::int32_t leaving = t + w.lead + 1, entering = t - w.lag;
      if (leaving <= n - 1 && !wzmis(x[leaving])) {
        --present;
        if (statistic == 2) sorted.remove(leaving);
      }
      if (entering >= 0 && !wzmis(x[entering])) {
        ++present;
        if (statistic == 2) sorted.insert(x, entering);
      }
    }
    double value = missing;
    if (!window_missing(present, last - first + 1, strict)) {
      switch (statistic) {
        case 0:
        case 1:
          value = minmax(x, first, last, statistic, &work[0]);
          break;
        case 2:
          value = median(x, sorted.index, sorted.count, 0);
          break;
        default: {
          const double high = minmax(x, first, last, 1, &work[0]);
          const double low = minmax(x, first, last, 0, &work[1]);
          if (!wzmis(high)) value = high - low;
          break;
        }
      }
    } else if (statistic != 2) {
      // Keep the extremes' positions current for the next window.
      work[0] = -1;
      if (statistic == 3) work[1] = -1;
    }
    const bool input_present = !wzmis(x[t]);
    out[t] = value;
    if (input_present && wzmis(value)) ++result;
  }
  return result;
}

std::int32_t ztsmewa(const double* x, std::int32_t n, double w, std::int32_t strict, double* out) {
  if (x == nullptr || out == nullptr || n < 1) return 0;
  const double missing = missing_value();
  std::int32_t first = 0;
  while (first < n && wzmis(x[first])) out[first++] = missing;
  if (first == n) return 0;
  const double start = x[first];
  if (wzmis(w) || w <= -1 || w >= 1) {
    for (std::int32_t t = first; t < n; ++t) out[t] = x[t];
    return 0;
  }
  out[first] = strict != 0 ? missing : start;
  if (std::fabs(w) <= underflow) {
    for (std::int32_t t = first + 1; t < n; ++t) out[t] = start;
    return strict != 0 ? 1 : 0;
  }
  std::int32_t result = strict != 0 ? 1 : 0;
  double s = start;
  bool ended = false;
  for (std::int32_t t = first + 1; t < n; ++t) {
    if (ended || wzmis(x[t])) {
      if (strict != 0) {
        ended = true;
        out[t] = missing;
        ++result;
        continue;
      }
    } else {
      s = w * x[t] + (1 - w) * s;
    }
    out[t] = s;
  }
  return result;
}

}  // namespace statgraph
