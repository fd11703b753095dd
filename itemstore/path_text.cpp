// Small text routines of paths and messages.
#include "itemstore/path_text.h"

#include <cstring>

#include "host/itemstore_anchor.h"
#include "host/kernel_tables.h"
#include "host/multibyte.h"
#include "host/stub.h"
#include "host/types.h"

namespace pages {

namespace {

// A null anywhere on the way to the session info counts as single-byte, so KStrPosition then takes
// the first matching byte without asking wzsxoff.
bool double_byte_session() {
  host_control_block* g = v_global_gcb_anchor;
  return g != nullptr && g->locale != nullptr && g->locale->session_info != nullptr &&
         g->locale->session_info->double_byte != 0;
}

}  // namespace

std::int32_t KStrPosition(const char* text, std::int32_t length, char c) {
  if (text == nullptr || length <= 0) return -1;
  bool boundaries = double_byte_session();
  for (std::int32_t i = 0; i < length; ++i) {
    if (text[i] != c) continue;
    // In a double-byte session a byte equal to c may be the second half of a character; such a
    // match is passed over and the scan goes on.
    if (!boundaries || host::wzsxoff(reinterpret_cast<const std::uint8_t*>(text), length, i) > 0) return i;
  }
  return -1;
}

void wzbjls(char* text, std::int32_t length, char mode, std::int32_t* length_out, std::int32_t* offset_out,
            char pad) {
  std::int32_t first = 0, last = length;
  while (first < length && text[first] == pad) ++first;
  while (last > first && text[last - 1] == pad) --last;
  std::int32_t n = last - first;
  // A field of pad only, or of length 0, is left untouched.
  if (n == 0) {
    *length_out = 0;
    *offset_out = 0;
    return;
  }
  std::int32_t to = first;
  switch (mode) {
    case 'C':
    case 'c':
      // A 3-byte text in a 10-byte field goes to offset 3, leaving 3 pads before it and 4 after.
      to = (length - n) / 2;
      break;
    case 'L':
    case 'l':
      to = 0;
      break;
    case 'R':
    case 'r':
      to = length - n;
      break;
    default:
      break;
  }
  if (to != first) {
    // Old and new positions may overlap, hence memmove, and the text must move before the fills,
    // which can overwrite its old place.
    std::memmove(text + to, text + first, static_cast<std::size_t>(n));
    std::memset(text, pad, static_cast<std::size_t>(to));
    std::memset(text + to + n, pad, static_cast<std::size_t>(length - to - n));
  }
  *length_out = n;
  *offset_out = to;
}

std::int32_t wzcichr(std::int32_t value, char* text) {
  char digits[12];
  std::int32_t n = 0;
  // Negating in unsigned arithmetic keeps the lowest value defined: -2147483648 gives magnitude
  // 2147483648, which a signed negation could not hold.
  std::uint32_t magnitude = value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
  // Digits come out lowest first and are copied back reversed; the body runs once even for 0,
  // giving "0". No zero byte is appended, so callers must use the returned length.
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  std::int32_t out = 0;
  if (value < 0) text[out++] = '-';
  while (n > 0) text[out++] = digits[--n];
  return out;
}

std::int32_t entstr(std::uint32_t kind, const char** text) {
  // Kinds are compared whole, not as bits, so 0 or a combination such as 16 + 64 gets the general
  // word.
  unsigned which = kind == 1 || kind == 5 ? host::KIND_WORD_STORE
                   : kind == 4           ? host::KIND_WORD_DIRECTORY
                   : kind == 16          ? host::KIND_WORD_ITEM
                   : kind == 64          ? host::KIND_WORD_LINK
                                         : host::KIND_WORD_GENERAL;
  host::itemstore_anchor* anchor = host::yhanchr();
  // Without an anchor the caller still gets a non-null pointer, with length 0, from which
  // kind_word can build its string.
  if (anchor == nullptr) {
    *text = "";
    return 0;
  }
  *text = anchor->kind_words[which].text;
  return anchor->kind_words[which].length;
}

}  // namespace pages
