// Case mapping of 4-byte characters through the block tables of
// case_tables.h (generated from Unicode's character data by
// tools/rzqry_case_gen: the simple case mappings of Unicode's early
// versions for the 19 mapped blocks U+0000, 0080, 0100, 0180, 0200, 0280,
// 0380, 0400, 0480, 0500, 0580, 1080, 1E00, 1E80, 1F00, 1F80, 2100, 2480
// and FF00).
#include "where/rzqry/case_tables.h"

#include <cstdint>

#include "where/rzqry/support.h"

namespace rzq {

namespace {

char32_t map_one(char32_t u, const std::int8_t* shift, const char32_t (*aux)[2]) {
  if (u >= 0x10000) return u;
  const std::int16_t k = case_data::metatable[u / 128];
  if (k < 0) return u;
  const std::int32_t delta = shift[k + static_cast<std::int32_t>(u % 128)];
  if (delta == -128) {
    for (std::int32_t i = 0; aux[i][0] != 0; ++i)
      if (aux[i][0] == u) return aux[i][1];
    return u;
  }
  return static_cast<char32_t>(static_cast<std::int32_t>(u) + delta);
}

}  // namespace

char32_t upper_of(char32_t c) { return map_one(c, case_data::upshift, case_data::upaux); }
char32_t lower_of(char32_t c) { return map_one(c, case_data::downshift, case_data::downaux); }

}  // namespace rzq
