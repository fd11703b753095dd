// Case mapping of 4-byte characters through block tables.
//
// metatable: one int16 per block of 128 code points below 0x10000, the start
//   of the block's 128 deltas in upshift/downshift, or -1 for a block with
//   no case mapping.
// upshift, downshift: 19 blocks of 128 signed 8-bit deltas; a delta of -128
//   sends the character to the exception pairs.
// upaux, downaux: exception pairs {from, to} (a mapping whose delta does not
//   fit in 8 bits), ended by {0, 0}.
//
// The tables are built once from the simple case pairs of the 19 mapped
// blocks (U+0000, 0080, 0100, 0180, 0200, 0280, 0380, 0400, 0480, 0500, 0580,
// 1080, 1E00, 1E80, 1F00, 1F80, 2100, 2480, FF00), listed below as rules.
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "where/rzqry/support.h"

namespace rzq {

namespace {

constexpr char32_t MAPPED_BLOCKS[19] = {0x0000, 0x0080, 0x0100, 0x0180, 0x0200, 0x0280, 0x0380,
                                        0x0400, 0x0480, 0x0500, 0x0580, 0x1080, 0x1E00, 0x1E80,
                                        0x1F00, 0x1F80, 0x2100, 0x2480, 0xFF00};

// A rule maps the lower-case letters first, first + step, ... up to last to
// their upper-case letters at delta; "pair" rules also map back.
struct case_rule {
  char32_t first, last;
  std::int32_t step, delta;
  bool pair;
};

constexpr case_rule RULES[] = {
    {0x0061, 0x007A, 1, -32, true},    // a-z
    {0x00E0, 0x00F6, 1, -32, true},    // Latin-1 letters
    {0x00F8, 0x00FE, 1, -32, true},
    {0x00FF, 0x00FF, 1, 0x0178 - 0x00FF, true},
    {0x0101, 0x012F, 2, -1, true},     // Latin Extended-A, even upper, odd lower
    {0x0133, 0x0137, 2, -1, true},
    {0x013A, 0x0148, 2, -1, true},     // odd upper, even lower
    {0x014B, 0x0177, 2, -1, true},
    {0x017A, 0x017E, 2, -1, true},
    {0x017F, 0x017F, 1, 0x0053 - 0x017F, false},  // long s upper-cases to S
    {0x0258, 0x0258, 1, 0x018E - 0x0258, true},   // reversed E
    {0x0253, 0x0253, 1, 0x0181 - 0x0253, true},
    {0x0254, 0x0254, 1, 0x0186 - 0x0254, true},
    {0x0259, 0x0259, 1, 0x018F - 0x0259, true},
    {0x025B, 0x025B, 1, 0x0190 - 0x025B, true},
    {0x01CE, 0x01DC, 2, -1, true},
    {0x01DF, 0x01EF, 2, -1, true},
    {0x01F9, 0x021F, 2, -1, true},
    {0x03AC, 0x03AC, 1, 0x0386 - 0x03AC, true},   // Greek
    {0x03AD, 0x03AF, 1, -37, true},
    {0x03B1, 0x03C1, 1, -32, true},
    {0x03C3, 0x03CB, 1, -32, true},
    {0x03CC, 0x03CC, 1, -64, true},
    {0x03CD, 0x03CE, 1, -63, true},
    {0x0430, 0x044F, 1, -32, true},    // Cyrillic
    {0x0450, 0x045F, 1, -80, true},
    {0x0461, 0x0481, 2, -1, true},
    {0x0491, 0x04BF, 2, -1, true},
    {0x0561, 0x0586, 1, -48, true},    // Armenian
    {0x10D0, 0x10F5, 1, -48, true},    // Georgian
    {0x1E01, 0x1E95, 2, -1, true},     // Latin Extended Additional
    {0x1EA1, 0x1EF9, 2, -1, true},
    {0x1F00, 0x1F07, 1, 8, true},      // Greek Extended
    {0x1F10, 0x1F15, 1, 8, true},
    {0x1F20, 0x1F27, 1, 8, true},
    {0x1F30, 0x1F37, 1, 8, true},
    {0x1F40, 0x1F45, 1, 8, true},
    {0x1F51, 0x1F57, 2, 8, true},
    {0x1F60, 0x1F67, 1, 8, true},
    {0x1F80, 0x1F87, 1, 8, true},
    {0x1F90, 0x1F97, 1, 8, true},
    {0x1FA0, 0x1FA7, 1, 8, true},
    {0x2170, 0x217F, 1, -16, true},    // Roman numerals
    {0x24D0, 0x24E9, 1, -26, true},    // circled letters
    {0xFF41, 0xFF5A, 1, -32, true},    // fullwidth letters
};

struct case_tables {
  std::array<std::int16_t, 512> metatable;
  std::array<std::int8_t, 19 * 128> upshift{}, downshift{};
  std::vector<std::pair<char32_t, char32_t>> upaux, downaux;  // ended by {0, 0}

  case_tables() {
    metatable.fill(-1);
    for (int b = 0; b < 19; ++b) metatable[MAPPED_BLOCKS[b] / 128] = static_cast<std::int16_t>(b * 128);
    std::map<char32_t, char32_t> up, down;
    for (const auto& r : RULES)
      for (char32_t c = r.first; c <= r.last; c += static_cast<char32_t>(r.step)) {
        char32_t u = static_cast<char32_t>(static_cast<std::int32_t>(c) + r.delta);
        up[c] = u;
        if (r.pair) down[u] = c;
      }
    fill(up, upshift, upaux);
    fill(down, downshift, downaux);
  }

  void fill(const std::map<char32_t, char32_t>& map, std::array<std::int8_t, 19 * 128>& shift,
            std::vector<std::pair<char32_t, char32_t>>& aux) {
    for (const auto& [from, to] : map) {
      std::int16_t k = metatable[from / 128];
      if (k < 0) continue;
      std::int32_t delta = static_cast<std::int32_t>(to) - static_cast<std::int32_t>(from);
      if (delta > -128 && delta <= 127) {
        shift[static_cast<std::size_t>(k + static_cast<std::int32_t>(from % 128))] = static_cast<std::int8_t>(delta);
      } else {
        shift[static_cast<std::size_t>(k + static_cast<std::int32_t>(from % 128))] = -128;
        aux.emplace_back(from, to);
      }
    }
    aux.emplace_back(0, 0);
  }
};

const case_tables& tables() {
  static const case_tables t;
  return t;
}

char32_t map_one(char32_t u, const std::array<std::int8_t, 19 * 128>& shift,
                 const std::vector<std::pair<char32_t, char32_t>>& aux) {
  if (u >= 0x10000) return u;
  std::int16_t k = tables().metatable[u / 128];
  if (k < 0) return u;
  std::int32_t delta = shift[static_cast<std::size_t>(k + static_cast<std::int32_t>(u % 128))];
  if (delta == -128) {
    for (const auto& [from, to] : aux) {
      if (from == 0) break;
      if (from == u) return to;
    }
    return u;
  }
  return static_cast<char32_t>(static_cast<std::int32_t>(u) + delta);
}

}  // namespace

char32_t upper_of(char32_t c) { return map_one(c, tables().upshift, tables().upaux); }
char32_t lower_of(char32_t c) { return map_one(c, tables().downshift, tables().downaux); }

}  // namespace rzq
