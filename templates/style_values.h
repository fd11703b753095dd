// Style attribute values and their parser.
//
// A style element keeps each of its attributes as one style_attribute: the
// attribute is named by a keyword id (or, less often, by a name) and carries
// a value of one of twelve kinds. The parser turns the text of one value
// into a record; it exists as parseText for the style code of this module
// and as qispart for host callers (they differ in two ids of the kind table
// and in how blanks of a colour name are read). styalias maps alias ids to
// their canonical ids.
//
// The value part is handed out by pointer to destinations, so the member
// of each kind is a fixed interface: a font's size and a dimension are the
// same dimension_part at the same place, so a pointer to a font's size is a
// dimension.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/string_manager.h"

namespace tmpl {

enum style_kind : std::int32_t {
  STYLE_NONE = 0,
  STYLE_REF = 1,
  STYLE_COLOR = 2,
  STYLE_FONT = 3,
  STYLE_DIMENSION = 4,
  STYLE_TEXT = 5,
  STYLE_BOOLEAN = 6,
  STYLE_JUST = 7,
  STYLE_WEIGHT = 8,
  STYLE_FONT_STYLE = 9,
  STYLE_FONT_WIDTH = 10,
  STYLE_TEXT_REF = 11,
  STYLE_EMPTY = 12,
};

// Units of a dimension or a font size; 0 when the value has none.
enum style_unit : std::int32_t {
  UNIT_NONE = 0,
  UNIT_PT = 1,
  UNIT_IN = 2,
  UNIT_CM = 3,
  UNIT_PX = 4,
  UNIT_PERCENT = 5,
  UNIT_MM = 6,
  UNIT_SPX = 7,
  UNIT_EX = 8,
  UNIT_EM = 9,
  UNIT_PC = 10,
  UNIT_WT = 11,
};

struct style_attribute;

// A number with its unit and the number as written.
struct dimension_part {
  double number;
  std::int32_t unit;
  qis::text_handle text;
};

// STYLE_REF: sub-kind 0 to 6 says what word 1 names (an attribute, a host
// symbol (2), a macro expression (4), a dynamic variable (6)).
struct style_reference {
  qis::text_handle element;
  qis::text_handle attribute;
  std::int32_t attribute_id;  // when the referenced attribute is given by id
  std::int32_t sub_kind;
  style_attribute* scratch;  // holds the parsed value of a symbol
  void* expression;          // sub-kinds 4 and 5
};

// STYLE_COLOR: marker 0 when resolved ('#' and six upper-case hexadecimal
// digits then follow, without a terminator), COLOUR_UNRESOLVED otherwise.
struct style_colour {
  qis::text_handle written;
  std::uint8_t red, green, blue;
  std::uint8_t marker;
  char hex[7];
};
constexpr std::uint8_t COLOUR_UNRESOLVED = 'c';

// STYLE_FONT; STYLE_WEIGHT, STYLE_FONT_STYLE and STYLE_FONT_WIDTH use the
// last three fields alone.
struct style_font {
  qis::text_handle face;
  const char* face_text;  // filled when the style is restored
  std::int32_t face_length;
  dimension_part size;
  std::int32_t weight;
  std::int32_t style;
  std::int32_t width;
};

// STYLE_DIMENSION: the first three fields are unused and keep the number at
// the place of a font's size.
struct style_dimension {
  qis::text_handle spare_handle;
  const char* spare_text;
  std::int32_t spare_length;
  dimension_part dimension;
};

// STYLE_TEXT and STYLE_TEXT_REF.
struct style_text {
  qis::text_handle text;
  const char* pointer;  // filled when the style is restored
  std::int32_t length;
  std::uint8_t flag;  // 1 for the flagged text group
};

// STYLE_BOOLEAN (1 true, 0 false, -1 automatic) and STYLE_JUST (the letter).
struct style_word {
  std::int32_t value;
};

union style_value {
  style_reference reference;
  style_colour colour;
  style_font font;
  style_dimension dimension;
  style_text text;
  style_word word;
};

static_assert(offsetof(style_font, size) == offsetof(style_dimension, dimension));

// In memory only; owned by the style object's pool.
struct style_attribute {
  style_attribute* next;
  qis::text_handle name;  // 0 when given by id
  std::int32_t kind;
  std::int32_t id;        // 0 when given by name
  std::uint8_t local;     // applies to its own element only
  std::uint8_t resolved;  // a reference here was consumed or found unusable
  std::uint8_t in_progress;
  style_value value;
};

// Font weights, styles and widths.
enum font_weight : std::int32_t {
  WEIGHT_MEDIUM,
  WEIGHT_EXTRA_LIGHT,
  WEIGHT_LIGHT,
  WEIGHT_DEMI_LIGHT,
  WEIGHT_DEMI_BOLD,
  WEIGHT_BOLD,
  WEIGHT_EXTRA_BOLD,
  WEIGHT_BLACK
};
enum font_style : std::int32_t { FONT_ROMAN, FONT_ITALIC, FONT_SLANT };
enum font_width : std::int32_t {
  WIDTH_NORMAL,
  WIDTH_EXTRA_COMPRESSED,
  WIDTH_COMPRESSED,
  WIDTH_NARROW,
  WIDTH_WIDE,
  WIDTH_EXPANDED
};

// The longest number text a dimension may carry; a longer one is refused.
constexpr std::int32_t DIMENSION_NUMBER_MAX = 32;

// Which parser's kind table to use.
enum class parser_flavour { module, host };

// The kind an attribute id parses as, with the flag of the flagged text
// group; STYLE_NONE for an unknown id and -1 for KEY_FONT (never given as
// one text).
std::int32_t style_kind_of(std::int32_t id, parser_flavour flavour, bool* flagged_out);

// The caller passes a record with its id set (the rest zero for a fresh
// record); the parser writes kind and value and answers 0 (accepted) or 1
// (refused). The text is not changed; a null text or a length below 0 is an
// empty value. Text handles are made in the given string manager.
std::int32_t parseText(void* manager, style_attribute* record, const char* text, std::int32_t length);

// getcolor, and when that knows nothing of a name of at least four
// characters that begins with "DMS" in any case, once more with "DM" and
// the rest upper-cased (an old spelling of the display-manager names).
// result as getcolor's: at least 11 bytes, red, green, blue at 8 to 10.
std::int32_t lookup_colour(const char* name, std::int32_t length, std::uint8_t* result);

extern "C" {
std::int32_t qispart(void* manager, style_attribute* record, const char* text, std::int32_t length);
std::int32_t styalias(std::int32_t id);
}

}  // namespace tmpl
