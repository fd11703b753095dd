// Wildcard matching, path-element splitting and display-case names over
// arbitrary text. The matcher's answer is checked against a plain dynamic
// programme; qisext's outputs must stay inside the text; qisnorm must keep
// the length and touch nothing outside the name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/name_utilities.h"

namespace {

// Folds ASCII letters only; bytes of 128 and up pass unchanged, whatever the locale.
unsigned char fold(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

// match[i][j]: pattern[i..] matches text[j..].
int reference(const std::string& p, const std::string& t) {
  const std::size_t m = p.size(), n = t.size();
  // The extra row and column stand for a used-up pattern and a used-up text; the rest of the last
  // row stays 0, so leftover text is no match.
  std::vector<std::vector<char>> match(m + 1, std::vector<char>(n + 1, 0));
  match[m][n] = 1;
  // Runs backwards because a cell reads the row below and, for '*', the next column of its own
  // row.
  for (std::size_t i = m; i-- > 0;)
    for (std::size_t j = n + 1; j-- > 0;) {
      if (p[i] == '*') {
        // The star either matches nothing or takes one character and stays in force.
        match[i][j] = match[i + 1][j] || (j < n && match[i][j + 1]);
      } else if (j < n && (p[i] == '?' || fold(static_cast<unsigned char>(p[i])) ==
                                              fold(static_cast<unsigned char>(t[j])))) {
        match[i][j] = match[i + 1][j + 1];
      }
    }
  return match[0][0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 4096) return 0;
  // At most size - 2, so the text keeps at least one byte while the pattern may be empty: size 5
  // and first byte 7 give a 3-byte pattern and a 1-byte text.
  const std::size_t split = data[0] % (size - 1);
  const std::string pattern(reinterpret_cast<const char*>(data + 1), split);
  const std::string text(reinterpret_cast<const char*>(data + 1 + split), size - 1 - split);
  const auto p = static_cast<std::int32_t>(pattern.size());
  const auto t = static_cast<std::int32_t>(text.size());
  if (qis::qiswcrd(pattern.data(), p, text.data(), t) != reference(pattern, text)) std::abort();

  const std::int32_t mode = data[0] % 5;
  std::int32_t number = 0, name_length = 0, rest_length = 0;
  const char* name = nullptr;
  const char* rest = nullptr;
  const std::int32_t length = (data[0] & 0x80) != 0 ? -t : t;
  qis::qisext(mode, text.data(), length, &number, &name, &name_length, &rest, &rest_length);
  const char* begin = text.data();
  const char* end = begin + text.size();
  // An empty piece exactly at the end is accepted; a null pointer leaves its length unchecked.
  if (name != nullptr && (name < begin || name_length < 0 || name + name_length > end)) std::abort();
  if (rest != nullptr && (rest < begin || rest_length < 0 || rest + rest_length > end)) std::abort();
  if (number < -1) std::abort();

  // The marks on both sides reveal a write up to two bytes outside the name.
  std::string guarded = "##" + text + "##";
  qis::qisnorm(guarded.data() + 2, t, data[0] & 1);
  if (guarded.size() != text.size() + 4 || guarded.compare(0, 2, "##") != 0 ||
      guarded.compare(guarded.size() - 2, 2, "##") != 0)
    std::abort();
  return 0;
}
