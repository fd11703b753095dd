// Best width of numeric columns: a running minimum and maximum (or a
// format-driven running width) per column over every flushed buffer, from
// which the width and decimals the column needs are derived.
#pragma once

#include <cstdint>

namespace qis {

// Running state of one column, zero-filled when made; kept in the column.
struct best_width_state {
  double minimum;                 // smallest value seen (the ordinary missing value until one is seen)
  double maximum;                 // largest value seen
  std::int32_t running_decimals;  // kind 5
  std::int32_t first_width;       // width given at the first call
  std::int32_t first_decimals;    // decimals given at the first call
  std::int32_t last_width;        // width computed at the last call
  std::int16_t initialised;
};

// Best-width kinds (the column's KEY_COLUMN_FLAG).
constexpr std::int32_t BEST_NONE = 0;
constexpr std::int32_t BEST_MAGNITUDE = 1;      // decimals from max(|max|, |min|)
constexpr std::int32_t BEST_TENTH = 2;          // from max / 10
constexpr std::int32_t BEST_SIGNED = 3;         // sign-aware
constexpr std::int32_t BEST_SIGNED_CAPPED = 4;  // sign-aware, never more decimals than given
constexpr std::int32_t BEST_FORMAT = 5;         // format-driven running width and decimals
constexpr std::int32_t BEST_DIGITS = 6;         // widens to the digits of max and min

// Largest decimals ever answered.
constexpr std::int32_t BEST_MAX_DECIMALS = 98;

// Derives *width and *decimals for count values starting at first, one
// every `distance` bytes (0: 8), each `length` bytes long (0 or above 8:
// 8; shorter values hold the high-order bytes of a double). Values whose
// top 16 bits are all ones are missing and are skipped. state, when given,
// carries the minimum, maximum and first-call width and decimals from one
// call to the next. Kind 0 and unknown kinds change nothing; a null first
// or a count below 1 reads nothing.
extern "C" void zvbest(std::int32_t kind, const void* first, std::int32_t length, std::int32_t distance,
                       std::int32_t count, std::int32_t* width, std::int32_t* decimals,
                       best_width_state* state);

}  // namespace qis
