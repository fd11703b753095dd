// The records of the user-format classes' host services
// (host/supervisor_formats.h): the compiled
// definition of a user format and the format catalogs on the session's
// format search list.
//
// The host's compiled definition is read in this host's own in-memory form
// (format_definition below): it stays owned by the host and valid while the
// host lives.
#pragma once

#include <cstdint>

#include "host/types.h"

// A label of a format range.
struct format_label {
  std::int32_t kind{};     // 5 number, 6 text, 7 text or special, 8 picture, 9 nested format, 12 extended picture
  std::int32_t special{};  // kinds 5 and 7: 1 "_SAME_", 2 "_ERROR_", else none
  double number{};         // kind 5
  const char* text{};      // kinds 6, 7: the label; 8, 12: the picture; 9: the format name
  std::int32_t text_length{};
  double multiplier{};     // pictures
  const char* prefix{};
  std::int32_t prefix_length{};
  char fill{};
  bool no_edit{};
  char digit_separator{};    // kind 12 (kind 8 always ",")
  char decimal_separator{};  // kind 12 (kind 8 always ".")
  std::int32_t datetime_kind{};  // kind 12: 0 none, 1 date, 2 time, 3 date and time
  const char* language{};
  std::int32_t language_length{};
  std::int32_t width{};     // kind 9
  std::int32_t decimals{};  // kind 9
};

// Range flags of a format_range.
constexpr std::uint8_t RANGE_LOW_OPEN = 1, RANGE_HIGH_OPEN = 2, RANGE_START_EXCLUDED = 4, RANGE_END_EXCLUDED = 8,
                       RANGE_MULTI_LABEL = 16;

// One range of a definition.
struct format_range {
  std::int32_t kind{};  // 1 numeric range, 2 numeric value, 3 character value, 4 character range,
                      // 10 short character value, 11 short character range
  std::uint8_t flags{};  // RANGE_...
  double start{}, end{};   // kinds 1, 2
  const char* start_text{};  // kinds 3, 4, 10, 11
  std::int32_t start_length{};
  const char* end_text{};  // kinds 4, 11
  std::int32_t end_length{};
  const format_label* const* labels{};  // one label, or the list of a multi-label range
  std::int32_t label_count{};
};

// The compiled definition of a user format.
struct format_definition {
  std::int32_t kind{};  // 1 numeric, 2 or 3 picture, 11 character, 20 numeric informat, 30 character informat
  std::int16_t minimum_width{}, maximum_width{}, default_width{}, length{};
  double fuzz{};
  bool flag_04{}, flag_08{}, flag_10{}, flag_20{}, flag_40{};  // the format-level options
  const format_range* ranges{};
  std::int32_t range_count{};
  const format_label* other{};  // the OTHER label, or null
};

// A text of a search-list entry: a 16-bit length and 32 characters.
struct format_search_text {
  std::int16_t length;
  char text[32];
};
static_assert(sizeof(format_search_text) == 34);

// An entry of the session's format search list: the library and a second
// text.
struct format_search_entry {
  format_search_text library;
  format_search_text second;
};

// What yfubfmt answers for a name that is no built-in format.
constexpr status_t YFUBFMT_USER = 0x8001D831;
