// Library information of a session (xhlinf2, xhlcnf2): the name and path
// of the library that output-delivery work files go to.
#pragma once

#include <cstdint>

// The 27-word block the host fills (in memory only): words 0 and 1 the
// library name (8 characters, blank-padded), word 4 the library's path with
// its length in word 6, byte 28 flags (bit value 1: the library is a
// concatenation, to be described by xhlcnf2 instead), word 12 the host
// session.
struct library_information {
  char name[8];
  std::int32_t words2_3[2];
  const char* path;
  std::int32_t word5;
  std::int32_t path_length;
  std::uint8_t flags;  // byte 28
  std::uint8_t bytes29_31[3];
  std::int32_t words8_11[4];
  void* session;
  std::int32_t words13_26[14];
};

constexpr std::uint8_t LIBRARY_CONCATENATED = 1;

// Word 7 (byte 28 and the three bytes after it) read as the library's flags.
constexpr std::uint32_t library_flags(const library_information& b) {
  return static_cast<std::uint32_t>(b.flags) | static_cast<std::uint32_t>(b.bytes29_31[0]) << 8 |
         static_cast<std::uint32_t>(b.bytes29_31[1]) << 16 | static_cast<std::uint32_t>(b.bytes29_31[2]) << 24;
}
// The library takes no writes.
constexpr std::uint32_t LIBRARY_READ_ONLY = 0x1000;
// The library takes no new members (read-only, or closed to new members).
constexpr std::uint32_t LIBRARY_NO_NEW_MEMBERS = 0x1400;
