// WHERE helpers of the stand-in host (host table 275, host/where_helpers.h).
//
// LIKE and sounds-like matching. Both work on untrusted texts: a null text
// or a negative length is empty, and LIKE runs in time bounded by the
// product of the two lengths (one backtracking point, the last "%").
#include "platform/services/matching.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "host/where_helpers.h"
#include "platform/host.h"
#include "runtime/support/plain_text.h"

namespace platform {

namespace {

// Blanks only: a NUL at the end of a value is part of the value here, where
// kiv::trimmed_length would take it for padding.
std::int32_t trimmed(const char* text, std::int32_t length) {
  if (text == nullptr || length < 0) return 0;
  // Eight bytes at a time from the end: a short value padded to its width
  // is mostly blanks. In the first word that is not all blanks, the last
  // byte that is not a blank is the highest byte of the word that differs
  // from a blank (the word is read little-endian).
  constexpr std::uint64_t BLANKS = 0x2020202020202020ull;
  if constexpr (std::endian::native == std::endian::little) {
    while (length >= 8) {
      std::uint64_t w;
      std::memcpy(&w, text + length - 8, sizeof w);
      const std::uint64_t differ = w ^ BLANKS;
      if (differ != 0) return length - 8 + (63 - std::countl_zero(differ)) / 8 + 1;
      length -= 8;
    }
  }
  while (length > 0 && text[length - 1] == ' ') --length;
  return length;
}

char soundex_digit(char c) {
  switch (c) {
    case 'B': case 'F': case 'P': case 'V': return '1';
    case 'C': case 'G': case 'J': case 'K': case 'Q': case 'S': case 'X': case 'Z': return '2';
    case 'D': case 'T': return '3';
    case 'L': return '4';
    case 'M': case 'N': return '5';
    case 'R': return '6';
    case 'H': case 'W': return 'h';  // no code, does not separate
    default: return '0';             // vowels: no code, separate
  }
}

}  // namespace

std::string soundex_code(const char* text, std::int32_t length) {
  std::string code;
  if (text == nullptr || length <= 0) return code;
  char previous = 0;
  for (std::int32_t i = 0; i < length && code.size() < 4; ++i) {
    char c = kiv::upper_ascii(text[i]);
    if (c < 'A' || c > 'Z') continue;
    char d = soundex_digit(c);
    if (code.empty()) {
      code.push_back(c);
      previous = d;
      continue;
    }
    if (d == 'h') continue;
    if (d == '0') {
      previous = '0';
      continue;
    }
    if (d != previous) code.push_back(d);
    previous = d;
  }
  if (!code.empty()) code.resize(4, '0');
  return code;
}

namespace {

// The walk of a pattern of m bytes over n bytes of value, both trimmed. The
// pattern is walked in place, one element at a time: an escape and the
// character after it are one literal, '_' is any one character, '%' any
// run (always one byte, so the element after it starts at the next byte).
// Without an escape every element is one byte, and the walk is compiled
// for that case of its own.
template <bool Escaped>
std::int32_t like_walk(const char* value, std::int32_t n, const char* pattern, std::int32_t m, const char* escape) {
  struct element {
    char c;
    char kind;  // 'c' literal, '_' any one, '%' any run
    std::int32_t width;
  };
  auto at = [&](std::int32_t j) -> element {
    char c = pattern[j];
    if (Escaped && c == *escape) return {pattern[j + 1], 'c', 2};
    if (c == '%' || c == '_') return {c, c, 1};
    return {c, 'c', 1};
  };
  std::int32_t vi = 0, pj = 0, star = -1, resume = 0;
  while (vi < n) {
    if (pj < m) {
      element e = at(pj);
      if (e.kind == '%') {
        star = pj++;
        resume = vi;
        continue;
      }
      if (e.kind == '_' || e.c == value[vi]) {
        ++vi;
        pj += e.width;
        continue;
      }
    }
    if (star < 0) return 0;
    pj = star + 1;
    vi = ++resume;
  }
  while (pj < m && at(pj).kind == '%') ++pj;
  return pj == m ? 1 : 0;
}

}  // namespace

std::int32_t like_match(const char* value, std::int32_t value_length, const char* pattern,
                        std::int32_t pattern_length, const char* escape) {
  std::int32_t n = trimmed(value, value_length);
  std::int32_t m = trimmed(pattern, pattern_length);
  if (escape == nullptr) return like_walk<false>(value, n, pattern, m, nullptr);
  // Escaped trailing blanks belong to the pattern: give back a blank that
  // follows an escape character. An escape with nothing after it matches
  // nothing.
  if (m > 0) {
    std::int32_t k = 0;
    while (k < m) k += (pattern[k] == *escape) ? 2 : 1;
    if (k > m) {
      if (m == pattern_length) return 0;
      m = k;
    }
  }
  return like_walk<true>(value, n, pattern, m, escape);
}

namespace {

std::int32_t yowlike_impl(const char* value, std::int32_t value_length, const char* pattern,
                          std::int32_t pattern_length, std::int32_t, void**, const char* escape) {
  return like_match(value, value_length, pattern, pattern_length, escape);
}

std::int32_t yowsndx_impl(const char* left, std::int32_t left_length, const char* right, std::int32_t right_length) {
  return soundex_code(left, left_length) == soundex_code(right, right_length) ? 1 : 0;
}

installer install_matching([](host& h) {
  h.set<::host::yowlike_slot>(&yowlike_impl);
  h.set<::host::yowsndx_slot>(&yowsndx_impl);
});

}  // namespace

}  // namespace platform
