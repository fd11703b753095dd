// Host services of the data objects (kernel table 0, slots 416-431): the
// numeric formatting decisions behind best column widths.
#include "host/data_object_host.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "platform/host.h"

namespace platform {

namespace {

// Missing values are NaN patterns with the top 16 bits set, so the bits are tested, not the
// number.
bool missing_value(double v) { return (std::bit_cast<std::uint64_t>(v) >> 48) == 0xFFFF; }

// The negated test sends zero, fractions and NaN to 1 digit. For 1234 the logarithm is 3.09, which
// gives 3 + 1 = 4.
std::int32_t integer_digits(double magnitude) {
  if (!(magnitude >= 1.0)) return 1;
  return static_cast<std::int32_t>(std::floor(std::log10(magnitude))) + 1;
}

// Finds the fewest decimals that show each value exactly enough, and only ever raises the running
// results. For -12.25 that is 2 decimals and a width of 2 digits + sign + point and 2 decimals =
// 6.
std::int32_t zfmtv(const double* values, std::int32_t count, std::int32_t decimals, std::int32_t width,
                   std::int32_t* running_width, std::int32_t* running_decimals) {
  if (values == nullptr || running_width == nullptr || running_decimals == nullptr) return 0;
  const std::int32_t most = decimals < 0 ? 9 : std::min(decimals, 9);
  for (std::int32_t i = 0; i < count; ++i) {
    double v = values[i];
    if (missing_value(v) || !std::isfinite(v)) continue;
    double a = std::fabs(v);
    std::int32_t k = 0;
    double scale = 1.0;
    while (k < most && std::fabs(a * scale - std::round(a * scale)) > 1e-9 * std::max(1.0, a * scale)) {
      ++k;
      scale *= 10.0;
    }
    std::int32_t need = integer_digits(std::round(a * scale) / scale) + (v < 0 ? 1 : 0) + (k > 0 ? k + 1 : 0);
    *running_width = std::max({*running_width, need, width});
    *running_decimals = std::max(*running_decimals, k);
  }
  return 0;
}

// Gives the decimals that fit beside the integer part: 123.4 in width 8 leaves 8 - 3 - 1 = 4. A
// negative result means the integer part is too wide.
std::int32_t zpfmt(double value, std::int32_t width) {
  std::int32_t digits = integer_digits(std::fabs(value)) + (value < 0 ? 1 : 0);
  if (digits > width) return -std::max(width - 7, 1);
  return std::max(width - digits - 1, 0);
}

installer install_data_object_host([](host& h) {
  h.set<::host::zfmtv_slot>(&zfmtv);
  h.set<::host::zpfmt_slot>(&zpfmt);
});

}  // namespace

}  // namespace platform
