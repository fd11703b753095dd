// Number conversion and text services of the stand-in host: wzrlchr and
// wzcedbl (kernel table) and the double-byte text services of table 4.
//
// The stand-in has no real double-byte character set. Its table 4 routines
// compare like a single-byte session (case-blind through the session's
// upper-case table) and answer every position as a one-byte character,
// unless a test marks some byte values as lead bytes: a lead byte then starts
// a two-byte character. The state counts the calls so that a test can see
// which path a routine took.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace platform {

struct multibyte_state {
  std::array<bool, 256> lead_byte{};
  std::atomic<int> compare_calls{0};  // wzsxcmn
  std::atomic<int> equal_calls{0};    // wzsxeqn
  std::atomic<int> offset_calls{0};   // wzsxoff
  std::atomic<int> lower_calls{0};    // wzsxlow
  std::atomic<int> index_calls{0};    // wzsxndx
};

}  // namespace platform
