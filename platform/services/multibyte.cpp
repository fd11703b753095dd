// Double-byte text services of the stand-in host (host table 4,
// host/multibyte.h).
#include "platform/services/text_services.h"

#include <bit>
#include <cstring>

#include "host/kernel_text.h"
#include "host/multibyte.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/host.h"

namespace platform {

namespace {

const std::uint8_t* upper() { return host::current().gcb().upper_case; }

// The cast to unsigned keeps bytes above 127 from becoming negative indexes. Without a table,
// bytes compare as they are.
std::uint8_t fold(const std::uint8_t* up, char c) {
  auto u = static_cast<std::uint8_t>(c);
  return up == nullptr ? u : up[u];
}

// Compares as if the shorter text were padded with blanks, and returns the 1-based position of the
// first difference, negative when a is lower. With no upper-case table, "AB" against "AC" gives
// -2, and "A" against "A  " gives 0.
std::int32_t wzsxcmn(const char* a, std::int32_t a_length, const char* b, std::int32_t b_length) {
  ++host::current().area<multibyte_state>().compare_calls;
  if (a == nullptr || a_length < 0) a_length = 0;
  if (b == nullptr || b_length < 0) b_length = 0;
  const std::uint8_t* up = upper();
  std::int32_t n = a_length > b_length ? a_length : b_length;
  for (std::int32_t i = 0; i < n; ++i) {
    std::uint8_t ca = fold(up, i < a_length ? a[i] : ' ');
    std::uint8_t cb = fold(up, i < b_length ? b[i] : ' ');
    if (ca != cb) return ca > cb ? i + 1 : -(i + 1);
  }
  return 0;
}

std::int32_t wzsxeqn(const char* a, std::int32_t a_length, const char* b, std::int32_t b_length) {
  ++host::current().area<multibyte_state>().equal_calls;
  if (a == nullptr || a_length < 0) a_length = 0;
  if (b == nullptr || b_length < 0) b_length = 0;
  // No blank padding here, unlike wzsxcmn: "A" and "A " are unequal.
  if (a_length != b_length) return 0;
  const std::uint8_t* up = upper();
  for (std::int32_t i = 0; i < a_length; ++i)
    if (fold(up, a[i]) != fold(up, b[i])) return 0;
  return 1;
}

// Returns the width of the character that starts at offset, or 0 when offset is outside the text
// or inside a character. For a double-byte character followed by a single byte, offsets 0, 1 and 2
// give 2, 0 and 1.
std::int32_t wzsxoff(const std::uint8_t* text, std::int32_t length, std::int32_t offset) {
  auto& s = host::current().area<multibyte_state>();
  ++s.offset_calls;
  if (text == nullptr || offset < 0 || offset >= length) return 0;
  // Characters are found by walking from the start of the text.
  std::int32_t at = 0;
  for (;;) {
    // A lead byte in the last position counts as one byte, so the walk never steps past the end.
    std::int32_t width = s.lead_byte[text[at]] && at + 1 < length ? 2 : 1;
    if (at == offset) return width;
    if (at + width > offset) return 0;
    at += width;
  }
}

// The result is a byte position from the start of the text, not from the cursor's offset; -1 means
// no match and an empty pattern gives 0.
std::int32_t wzsxndx(const ::host::text_cursor* text, std::int32_t limit, const ::host::text_cursor* pattern) {
  auto& s = host::current().area<multibyte_state>();
  ++s.index_calls;
  if (text == nullptr || pattern == nullptr) return -1;
  std::int32_t n = pattern->length > pattern->offset ? pattern->length - pattern->offset : 0;
  if (n == 0) return 0;
  if (text->text == nullptr || pattern->text == nullptr) return -1;
  const char* p = pattern->text + pattern->offset;
  std::int32_t end = text->length;
  // limit counts bytes from the cursor's offset, and a negative one sets no bound. The whole match
  // must fit: offset 2 with limit 3 ends at 5, so a two-byte pattern starts at 3 at the latest.
  if (limit >= 0 && text->offset + limit < end) end = text->offset + limit;
  // Characters are found by walking from the start of the text, so that a
  // trailing byte is never taken for the start of a character.
  const auto* t = reinterpret_cast<const std::uint8_t*>(text->text);
  std::int32_t at = 0;
  while (at < text->offset && at < text->length) at += s.lead_byte[t[at]] && at + 1 < text->length ? 2 : 1;
  for (; at + n <= end; at += s.lead_byte[t[at]] && at + 1 < text->length ? 2 : 1) {
    if (std::memcmp(text->text + at, p, static_cast<std::size_t>(n)) != 0) continue;
    // The match must end on a character boundary too.
    std::int32_t stop = at;
    while (stop < at + n) stop += s.lead_byte[t[stop]] && stop + 1 < text->length ? 2 : 1;
    // If the last matched byte is the lead byte of a double-byte character in the text, stop lands
    // one past at + n and the search goes on.
    if (stop == at + n) return at;
  }
  return -1;
}

void wzsxlow(char* text, std::int32_t length) {
  auto& s = host::current().area<multibyte_state>();
  ++s.lower_calls;
  if (text == nullptr) return;
  for (std::int32_t at = 0; at < length;) {
    const auto c = static_cast<std::uint8_t>(text[at]);
    // Double-byte characters are skipped whole, since a trailing byte can have the value of a
    // letter A to Z and changing it would make another character.
    if (s.lead_byte[c] && at + 1 < length) {
      at += 2;
      continue;
    }
    if (c >= 'A' && c <= 'Z') text[at] = static_cast<char>(c - 'A' + 'a');
    ++at;
  }
}

installer install_text_services([](host& h) {
  h.set<::host::wzsxcmn_slot>(&wzsxcmn);
  h.set<::host::wzsxlow_slot>(&wzsxlow);
  h.set<::host::wzsxeqn_slot>(&wzsxeqn);
  h.set<::host::wzsxoff_slot>(&wzsxoff);
  h.set<::host::wzsxndx_slot>(&wzsxndx);
});

}  // namespace

}  // namespace platform
