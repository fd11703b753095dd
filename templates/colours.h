// Colour names and colour spaces.
//
// A colour is named in one of many notations: hexadecimal codes in several
// colour spaces ("#RRGGBB", "CXRRGGBB", "HhhhLLSS", "VhhhSSVV", "GRAYLL",
// eight CMYK digits), basic names, display-manager names, descriptive names
// made of lightness, saturation and hue words, abbreviated colour codes, and
// names that a user keeps in the host registry. ggcolor resolves a name into
// a colour_record of the colour space its caller asks for and answers which
// notation it recognised; getcolor is the short form yielding RGB bytes.
//
// Resolved names are remembered in a cache of the session (of the task when
// there is no session yet): a list of nodes held as a named task resource
// "__CCH_GRAPH" whose cleanup is ggcchln. The list only grows; a node is
// published by one atomic store after it is complete, so tasks of one
// session may look names up at the same time.
#pragma once

#include <cstdint>

#include "host/types.h"

namespace tmpl {

// Colour spaces of a colour_record.
enum colour_kind : std::int32_t {
  COLOUR_RGB = 0,
  COLOUR_CMY = 1,
  COLOUR_CMYK = 2,
  COLOUR_HLS = 3,
  COLOUR_HSV = 4,
  COLOUR_HSV_ALT = 5,
  COLOUR_GRAY = 6,
  COLOUR_RGB_BYTES = 7,
};

// In memory only; exchanged with callers. Components in 0 to 1 except hues
// (degrees). HLS puts blue at 0, red at 120, green at 240; HSV puts red at 0,
// green at 120, blue at 240. Kind 7 keeps red, green, blue as bytes 0 to 255
// in the first three bytes of the component area and leaves the rest alone.
struct colour_record {
  std::int32_t kind;        // the colour space the caller wants
  double black_generation;  // read for CMYK requests
  double c[4];
};

// The first three bytes of the component area (kind 7).
inline std::uint8_t* rgb_bytes(colour_record& r) { return reinterpret_cast<std::uint8_t*>(&r.c[0]); }

// Notation recognised (the answer of ggcolor).
enum colour_class : std::int32_t {
  CLASS_NONE = 0,
  CLASS_CX = 1,
  CLASS_HLS = 2,
  CLASS_GRAY = 3,
  CLASS_CMYK = 4,
  CLASS_HSV = 5,
  CLASS_DESCRIPTIVE = 6,
  CLASS_DISPLAY_MANAGER = 7,
  CLASS_BASIC = 8,
  CLASS_ABBREVIATED = 9,
  CLASS_HASH = 10,
  CLASS_REGISTRY = 11,
};

// The longest colour name looked at; a longer name is not recognised.
constexpr std::int32_t COLOUR_NAME_MAX = 80;

extern "C" {
// Resolves a name; with a record, fills its components in the record's
// colour space (kind and black-generation factor are left as they are).
// An unknown name answers 0 and gives gray 0.5.
std::int32_t ggcolor(const char* name, std::int32_t length, colour_record* record);
// ggcolor into RGB bytes: when the class is nonzero, result[8], result[9]
// and result[10] receive red, green and blue (the area is at least 11 bytes).
std::int32_t getcolor(const char* name, std::int32_t length, std::uint8_t* result);
// The value of count hexadecimal digits (the caller has checked them; any
// other character counts 0); count is at most 8.
std::int32_t gdcvhex(const char* text, std::int32_t count);
// Cleanup of the cache resource: frees every node.
void ggcchln(void* owner, std::uint32_t resource_id);
// A colour of the active set of user colour names in the registry: 1 and a
// kind-7 record, or 0.
std::int32_t regcolor(const char* name, std::int32_t length, colour_record* record);
}

// Colour-space conversions over records (components in 0 to 1). Each sets
// the record's kind to the space it produces.
void rgb2cmy(colour_record& r);  // also CMY to RGB
void rgb2cmyk(colour_record& r, double factor);
void cmyk2rgb(colour_record& r);
void gray2rgb(colour_record& r);
// With a name (length > 0), writes 249/121 when the colour was not a gray.
void rgb2gray(colour_record& r, const char* name, std::int32_t length);
void rgb2bytes(colour_record& r);
void hls2rgb(colour_record& r);
void rgb2hls(colour_record& r);
void hsv2rgb(colour_record& r);
void rgb2hsv(colour_record& r);

// Recognisers over an upper-cased name; each answers true and fills an RGB
// (or HLS) record when the name is of its notation.
bool is_DM_clr(const char* name, std::int32_t length, std::int32_t* row_out);
bool is_BASIC_clr(const char* name, std::int32_t length, std::int32_t* row_out);
bool is_CNS_clr(const char* name, std::int32_t length, std::uint32_t* packed_out);
bool is_ZELMOAT_clr(const char* name, std::int32_t length, std::int32_t* row_out);

}  // namespace tmpl
