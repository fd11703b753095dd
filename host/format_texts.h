// The request of the host's splitting of a format-specification text such
// as "DATE9." or "8.2" into name, width and decimals (zspltfm).
#pragma once

#include <cstdint>

// What zspltfm splits.
struct format_split_request {
  const char* text;
  std::int32_t length;
};
