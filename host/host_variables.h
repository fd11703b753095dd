// The record a host hands over to describe one of its variables.
#pragma once

#include <cstdint>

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
