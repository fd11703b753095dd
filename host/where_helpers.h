// WHERE helpers, host table 275: LIKE and sounds-like matching.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"

namespace host {

// 1 when value matches the LIKE pattern, else 0. In the pattern "%" matches
// any run of characters and "_" exactly one; escape (when not null) makes
// the character after it literal. Trailing blanks of value and pattern are
// ignored. literal and cache (the LIKE node's work pointer) are accepted for
// callers that compile a literal pattern once; the stand-in keeps nothing in
// the cache.
KIV_STUB(tables::WHERE_HELPERS, 7, std::int32_t, yowlike,
         (const char* value, std::int32_t value_length, const char* pattern, std::int32_t pattern_length,
          std::int32_t literal, void** cache, const char* escape),
         (value, value_length, pattern, pattern_length, literal, cache, escape))

// 1 when the two texts have the same sounds-like code, else 0.
KIV_STUB(tables::WHERE_HELPERS, 8, std::int32_t, yowsndx,
         (const char* left, std::int32_t left_length, const char* right, std::int32_t right_length),
         (left, left_length, right, right_length))

}  // namespace host
