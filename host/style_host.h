// Host routines behind style values and colours: the number reader of the
// statement tokenizer and the display manager's colours (table 30, slots 464
// to 479; slots 468 to 479 are free).
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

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

namespace host {

// Reads the token's number text as a double; nonzero when the text is not a
// number.
KIV_STUB(tables::SUPERVISOR, 464, status_t, xtoknum, (number_token * token, double* value_out),
         (token, value_out))
// The red, green and blue of a display-manager colour number as 16-bit
// intensities (0 to 65535); ST_NOT_FOUND for a number it does not know.
KIV_STUB(tables::SUPERVISOR, 465, status_t, wuggdmc,
         (display_resource * resource, std::int32_t colour, std::uint16_t* rgb_out),
         (resource, colour, rgb_out))
// Opens and closes the display manager's resource.
KIV_STUB(tables::SUPERVISOR, 466, status_t, xuropen, (display_resource * *resource_out), (resource_out))
KIV_STUB(tables::SUPERVISOR, 467, status_t, xurclos, (display_resource * resource), (resource))

}  // namespace host
