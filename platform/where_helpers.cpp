// WHERE helpers of the stand-in host (host table 275, host/where_helpers.h).
//
// LIKE and sounds-like matching. Both work on untrusted texts: a null text
// or a negative length is empty, and LIKE runs in time bounded by the
// product of the two lengths (one backtracking point, the last "%").
#include "platform/matching.h"

#include <vector>

#include "host/where_helpers.h"
#include "platform/host.h"
#include "runtime/support/plain_text.h"

namespace platform {

namespace {

// Blanks only: a NUL at the end of a value is part of the value here, where
// kiv::trimmed_length would take it for padding.
std::int32_t trimmed(const char* text, std::int32_t length) {
  if (text == nullptr || length < 0) return 0;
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

std::int32_t like_match(const char* value, std::int32_t value_length, const char* pattern,
                        std::int32_t pattern_length, const char* escape) {
  std::int32_t n = trimmed(value, value_length);
  std::int32_t m = trimmed(pattern, pattern_length);
  // Escaped trailing blanks belong to the pattern: give back a blank that
  // follows an escape character.
  if (escape != nullptr && m < pattern_length && pattern != nullptr) {
    std::int32_t k = 0;
    while (k < m) k += (pattern[k] == *escape) ? 2 : 1;
    if (k > m) m = k;
  }
  // The pattern as (character, is-wildcard) elements.
  struct element {
    char c;
    char kind;  // 'c' literal, '_' any one, '%' any run
  };
  std::vector<element> p;
  p.reserve(static_cast<std::size_t>(m));
  for (std::int32_t i = 0; i < m; ++i) {
    char c = pattern[i];
    if (escape != nullptr && c == *escape) {
      if (i + 1 >= m) return 0;  // escape with nothing after it
      p.push_back({pattern[++i], 'c'});
    } else if (c == '%') {
      p.push_back({c, '%'});
    } else if (c == '_') {
      p.push_back({c, '_'});
    } else {
      p.push_back({c, 'c'});
    }
  }
  std::size_t vi = 0, pi = 0, star = SIZE_MAX, resume = 0;
  std::size_t vn = static_cast<std::size_t>(n);
  while (vi < vn) {
    if (pi < p.size() && p[pi].kind != '%' && (p[pi].kind == '_' || p[pi].c == value[vi])) {
      ++vi;
      ++pi;
    } else if (pi < p.size() && p[pi].kind == '%') {
      star = pi++;
      resume = vi;
    } else if (star != SIZE_MAX) {
      pi = star + 1;
      vi = ++resume;
    } else {
      return 0;
    }
  }
  while (pi < p.size() && p[pi].kind == '%') ++pi;
  return pi == p.size() ? 1 : 0;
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
