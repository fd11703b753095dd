// LIKE and sounds-like matching (host table 275).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The four-character sounds-like code of a text ("" when it holds no
// letter): the first letter, then the digits of the following letters
// (B F P V 1; C G J K Q S X Z 2; D T 3; L 4; M N 5; R 6), a digit equal to the
// one before it dropped unless a vowel (A E I O U Y) came between them (H and
// W do not separate), padded with "0" to four.
std::string soundex_code(const char* text, std::int32_t length);

// yowlike and yowsndx.
std::int32_t like_match(const char* value, std::int32_t value_length, const char* pattern,
                        std::int32_t pattern_length, const char* escape);

}  // namespace platform
