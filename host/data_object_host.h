// Host services of the data objects (kernel table 0, slots 416-431): the
// numeric formatting decisions behind best column widths, and the record a
// host hands over to describe one of its variables.
//
//   416  zfmtv   widens a running width and decimals so that values fit
//   417  zpfmt   the decimals a value needs in a width
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"

// A host variable as a producer hands it over when it declares a column
// from it (in memory only). Texts are (pointer, length); a null pointer or
// a length of 0 means none.
struct host_variable_descriptor {
  const char* name = nullptr;
  std::int32_t name_length = 0;
  const char* label = nullptr;
  std::int32_t label_length = 0;
  std::uint8_t type = 0;              // 1 numeric, 2 character
  std::int32_t length = 0;            // stored length in bytes
  std::int32_t character_length = 0;  // characters of a character variable; 0: the length
  const char* format = nullptr;       // format name
  std::int32_t format_length = 0;
  std::int32_t width = 0;  // 0 when the format gives none
  std::int32_t decimals = 0;
};

namespace host {

// For each of count doubles at values (missing values are skipped): widens
// *running_width and *running_decimals so that the value prints in full
// with at most `decimals` decimals (a negative `decimals`: as many as it
// needs, up to 9) and a width of at least `width`. Answers 0.
KIV_STUB(tables::KERNEL, 416, std::int32_t, zfmtv,
         (const double* values, std::int32_t count, std::int32_t decimals, std::int32_t width,
          std::int32_t* running_width, std::int32_t* running_decimals),
         (values, count, decimals, width, running_width, running_decimals))
// The decimals a magnitude can show in a width next to its integer digits
// and the decimal point; negative when the integer digits alone do not fit
// (exponent notation, with that many decimals negated).
KIV_STUB(tables::KERNEL, 417, std::int32_t, zpfmt, (double value, std::int32_t width), (value, width))

}  // namespace host
