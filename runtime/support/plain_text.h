// Text helpers that do not depend on the session, for the modules and the
// stand-in host alike: trimming a padded field and upper-casing by fixed
// rules. The session's own case rule (its upper-case table) is
// upper_session in runtime/support/text.h.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

// The length of a fixed field's text without the blanks and NULs that pad
// its end.
template <typename Length>
Length trimmed_length(const char* text, Length length) {
  while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\0')) --length;
  return length;
}

// The same text as a string of its own.
inline std::string trimmed(const char* text, std::size_t length) {
  return std::string(text, trimmed_length(text, length));
}

// a-z to A-Z; every other byte as it is.
inline char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string upper_ascii(std::string s) {
  for (char& c : s) c = upper_ascii(c);
  return s;
}

// A padded name field as one key: its text without the padding, a-z to
// A-Z; empty for a null or negative-length field.
inline std::string upper_trimmed(const char* text, long length) {
  if (text == nullptr || length <= 0) return {};
  return upper_ascii(trimmed(text, static_cast<std::size_t>(length)));
}

// Each byte through the C library's toupper.
inline std::string upper_ctype(std::string_view t) {
  std::string s(t);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace kiv
