// Missing numeric values. A missing value is a double whose high 32-bit word
// is 0xFFFFxx00 (a NaN pattern no arithmetic produces): xx = FF for "._",
// FE for ".", FD down to E4 for ".A" to ".Z"; the low word is 0. They order
// ._ < . < .A < ... < .Z < every number, and two missing values with the
// same code are equal.
#pragma once

#include <bit>
#include <cstdint>

namespace missing {

// The code of a double: 0 for a value that is not missing; 1 for "._", 2
// for ".", 3 to 28 for ".A" to ".Z". A code byte outside that range counts
// as the ordinary missing value.
constexpr int code(double value) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  std::uint32_t high = static_cast<std::uint32_t>(bits >> 32);
  if ((high & 0xFFFF0000u) != 0xFFFF0000u) return 0;
  int c = 256 - static_cast<int>((high >> 8) & 0xFF);
  return c >= 1 && c <= 28 ? c : 2;
}

constexpr bool is_missing(double value) { return code(value) != 0; }

// The missing value of a code (1 to 28; anything else gives ".").
constexpr double of_code(int c) {
  if (c < 1 || c > 28) c = 2;
  std::uint64_t high = 0xFFFF0000u | (static_cast<std::uint32_t>(256 - c) << 8);
  return std::bit_cast<double>(high << 32);
}

// The missing value written as letter: '.' (or ' '), '_', 'A' to 'Z' (or
// lower case). Any other letter gives ".".
constexpr double of_letter(char letter) {
  if (letter == '_') return of_code(1);
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter >= 'A' && letter <= 'Z') return of_code(3 + (letter - 'A'));
  return of_code(2);
}

// The letter that shows a missing value: '.', '_' or 'A' to 'Z'.
constexpr char letter(double value) {
  int c = code(value);
  if (c == 1) return '_';
  if (c >= 3) return static_cast<char>('A' + c - 3);
  return '.';
}

inline constexpr double standard = of_code(2);  // "."

// Total order over numbers and missing values: -1, 0 or 1.
constexpr int compare(double a, double b) {
  int ca = code(a), cb = code(b);
  if (ca != 0 || cb != 0) {
    if (ca == 0) return 1;   // only b missing
    if (cb == 0) return -1;  // only a missing
    return ca < cb ? -1 : ca > cb ? 1 : 0;
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace missing
