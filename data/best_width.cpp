/*
 * Finds a display width and number of decimals that suit a column of doubles, which may arrive in
 * several calls. One kind passes each value to zfmtv and lets it update a running width and
 * decimals; the others reduce the values to a minimum and maximum and derive the result from those
 * two bounds. The optional state carries the bounds, the running results and the first call's
 * width and decimals between calls, so its initialised field must be zero before the first one.
 */
#include "data/best_width.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "host/kernel_text.h"
#include "host/stub.h"
#include "host/types.h"

namespace qis {

namespace {

// Tests only the top 16 bits, so missing values that differ in their lower bits all count, while
// the usual quiet NaN (0x7FF8 on top) does not.
bool is_missing(double v) { return (std::bit_cast<std::uint64_t>(v) >> 48) == 0xFFFF; }

double ordinary_missing() {
  return v_global_gcb_anchor != nullptr ? v_global_gcb_anchor->standard_missing
                                        : std::bit_cast<double>(std::uint64_t{0xFFFFFE0000000000});
}

// The value at p: a full double, or the high-order bytes of one.
double value_at(const std::uint8_t* p, std::int32_t length) {
  double v = 0;
  if (length >= 8) {
    std::memcpy(&v, p, sizeof v);
  } else {
    host::wzrftrc(p, length, &v);
  }
  return v;
}

// Digits of a bound for the digit-count kind: the integer digits of its
// magnitude, one more for a minus sign.
std::int32_t digits_of(double v) {
  // Adding 0.5 makes 99.6 count as 3 digits, and fabs around the logarithm gives 0 one digit
  // (log10(0.5) is about -0.3). For -12 the result is 2 + 1 = 3.
  auto d = static_cast<std::int32_t>(std::ceil(std::fabs(std::log10(std::fabs(v) + 0.5))));
  return v < 0 ? d + 1 : d;
}

}  // namespace

extern "C" void zvbest(std::int32_t kind, const void* first, std::int32_t length, std::int32_t distance,
                       std::int32_t count, std::int32_t* width, std::int32_t* decimals,
                       best_width_state* state) {
  if (kind < BEST_MAGNITUDE || kind > BEST_DIGITS || width == nullptr || decimals == nullptr) return;

  // Start: the first call's width and decimals are the base of every call.
  double maximum = ordinary_missing(), minimum = ordinary_missing();
  std::int32_t running_decimals = 0;
  std::int32_t w = *width, d = *decimals;
  const bool restored = state != nullptr && state->initialised != 0;
  if (restored) {
    minimum = state->minimum;
    maximum = state->maximum;
    running_decimals = state->running_decimals;
    // On later calls the caller's width and decimals may hold the previous result, so the saved
    // first ones replace them. Only the format kind goes on from the last width.
    w = state->first_width;
    d = state->first_decimals;
    *width = w;
    *decimals = d;
    if (kind == BEST_FORMAT) w = state->last_width;
  } else {
    if (state != nullptr) {
      state->first_width = w;
      state->first_decimals = d;
    }
    if (kind == BEST_FORMAT) w = 1;
  }
  if (length <= 0 || length > 8) length = 8;
  if (distance == 0) distance = 8;
  const auto* p = static_cast<const std::uint8_t*>(first);
  // A null pointer or negative count means no values, yet the results and the state are still
  // written.
  const std::int32_t n = p == nullptr ? 0 : std::max(count, 0);

  if (kind == BEST_FORMAT) {
    for (std::int32_t i = 0; i < n; ++i) {
      double v = value_at(p + static_cast<std::ptrdiff_t>(i) * distance, length);
      host::zfmtv(&v, 1, *decimals, *width, &w, &running_decimals);
    }
    // Only the result is capped; the state keeps the uncapped running decimals.
    d = std::min(running_decimals, BEST_MAX_DECIMALS);
  } else if (w >= 0) {
    // A minimum that is not missing means an earlier call already found values, so the bounds go
    // on from there.
    bool seen = !is_missing(minimum);
    for (std::int32_t i = 0; i < n; ++i) {
      double v = value_at(p + static_cast<std::ptrdiff_t>(i) * distance, length);
      if (is_missing(v)) continue;
      if (!seen || v > maximum) maximum = v;
      if (!seen || v < minimum) minimum = v;
      seen = true;
    }
    if (seen) {
      const double a = maximum, b = minimum;
      if (kind == BEST_DIGITS) {
        w = std::max({w, digits_of(a), digits_of(b)});
      } else {
        // The signed kinds divide a positive maximum by 10 to weigh it against a negative minimum,
        // whose minus sign takes a column: 500 and -80 give max(50, 80) = 80.
        double magnitude = 0;
        if (kind == BEST_MAGNITUDE)
          magnitude = std::max(std::fabs(a), std::fabs(b));
        else if (kind == BEST_TENTH)
          magnitude = a / 10;
        else if (a < 0)
          magnitude = std::fabs(b);
        else if (b >= 0)
          magnitude = a / 10;
        else
          magnitude = std::max(a / 10, std::fabs(b));
        d = std::min(host::zpfmt(magnitude, w), BEST_MAX_DECIMALS);
        // With width 8 and 6 decimals, a negative value has room only for the sign and the point;
        // 5 decimals leave a column for the leading digit.
        if ((kind == BEST_SIGNED || kind == BEST_SIGNED_CAPPED) && d == w - 2 && b < 0) --d;
        // *decimals still holds the first call's value here and serves as the upper limit.
        if (kind == BEST_SIGNED_CAPPED && *decimals < d && d <= w) d = *decimals;
      }
    }
  }

  *width = w;
  *decimals = d;
  // Set even if all values were missing; the minimum then stays missing, and the next call starts
  // its bounds afresh.
  if (state != nullptr) {
    state->minimum = minimum;
    state->maximum = maximum;
    state->running_decimals = running_decimals;
    state->last_width = w;
    state->initialised = 1;
  }
}

}  // namespace qis
