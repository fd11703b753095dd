// The number token of the statement tokenizer's number reader (xtoknum) and
// the display manager's colours (wuggdmc).
#pragma once

#include <cstdint>

// A number token as the tokenizer hands it to its number reader (124 bytes
// in the host; in memory only). Only the fields named here are read; the
// rest is zero.
struct number_token {
  std::uint32_t words0_1[2];
  std::int16_t kind;  // byte 8: 4 an integer, 5 a number with a decimal point
  std::int16_t spare10;
  std::uint32_t word3;
  const char* text;  // byte 16: the number text, NUL-terminated after length bytes
  std::int16_t spare20;
  std::int16_t length;     // byte 22
  const char* text_again;  // byte 24: the same address
  std::uint32_t rest[23];
};

// The display manager's resource, opened around a colour query when the
// display manager itself is not running.
struct display_resource;

// Number of display-manager colour numbers (1 to 15).
constexpr std::int32_t DM_COLOURS = 15;
