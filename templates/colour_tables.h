// The static tables of colour names: basic names, display-manager names,
// the words of descriptive names and the abbreviated colour codes. Tables
// searched by bisection are sorted by their blank-padded keys (byte order).
#pragma once

#include <cstdint>

namespace tmpl {

// A basic name: 8 characters blank-padded, of which 7 are compared.
struct basic_colour {
  char name[8];
  std::uint8_t red, green, blue;
};
constexpr std::int32_t BASIC_COLOURS = 41;
constexpr std::int32_t BASIC_NAME_COMPARED = 7;
extern const basic_colour spcols[BASIC_COLOURS];

// A display-manager name: 8 characters, the host's colour number and the
// row of spcols used when the display manager cannot be asked.
struct display_colour {
  char name[8];
  std::int32_t colour_number;
  std::int32_t fallback;  // index into spcols
};
constexpr std::int32_t DISPLAY_COLOURS = 15;
extern const display_colour DMclrs[DISPLAY_COLOURS];

// A word of a descriptive name and its value (lightness, saturation or hue
// angle with blue at 0).
struct colour_word {
  const char* text;
  std::int32_t length;
  double value;
};
constexpr std::int32_t LITE_WORDS = 9, SAT_WORDS = 5, HUE_WORDS = 7;
extern const colour_word lite_names[LITE_WORDS];
extern const colour_word sat_names[SAT_WORDS];
extern const colour_word hue_names[HUE_WORDS];
extern const colour_word huish_names[HUE_WORDS];

// Abbreviated colour codes: prefixes and hues numbered from 1 in table
// order, each at most 4 characters NUL-terminated.
constexpr std::int32_t CODE_PREFIXES = 13, CODE_HUES = 15;
extern const char prefix[CODE_PREFIXES][5];
extern const char hue[CODE_HUES][5];

// A code packed into two bytes: prefix * 16 + first hue, second hue * 16 +
// third hue (an absent part is 0); rows sorted by the two bytes.
struct colour_code {
  std::uint8_t code[2];
  std::uint8_t red, green, blue;
};
constexpr std::int32_t COLOUR_CODES = 266;
extern const colour_code colcode[COLOUR_CODES];

}  // namespace tmpl
