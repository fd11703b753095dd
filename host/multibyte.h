// Double-byte text services, host table 4: used only when the session's
// locale says it has a double-byte character set.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"

namespace host {

KIV_STUB(tables::MULTIBYTE, 1, std::int32_t, wzsxcmn,
         (const char* a, std::int32_t a_length, const char* b, std::int32_t b_length), (a, a_length, b, b_length))
KIV_STUB(tables::MULTIBYTE, 2, std::int32_t, wzsxeqn,
         (const char* a, std::int32_t a_length, const char* b, std::int32_t b_length), (a, a_length, b, b_length))

// Lower-cases the one-byte characters of a text in place; the bytes of a
// double-byte character are left as they are.
KIV_STUB(tables::MULTIBYTE, 3, void, wzsxlow, (char* text, std::int32_t length), (text, length))

// Length in bytes of the character that starts at offset (1 for a one-byte
// character), or 0 when offset is inside a character.
KIV_STUB(tables::MULTIBYTE, 35, std::int32_t, wzsxoff, (const std::uint8_t* text, std::int32_t length, std::int32_t offset),
         (text, length, offset))

// A host text cursor: the text's length (twice: the whole and the part
// still ahead of the cursor), the text, the cursor's position (three 16-bit
// words: byte offset, character number and one spare, all zero at the start
// of the text) and a word the host keeps (zero).
struct text_cursor {
  std::uint16_t length;
  std::uint16_t remaining;
  const char* text;
  std::uint16_t offset;
  std::uint16_t character;
  std::uint16_t spare;
  std::uint32_t state;
};

// Byte offset in text at which the whole of pattern first occurs, searching
// from text's cursor over limit bytes (-1: to the end of the text); -1 when
// it does not occur; 0 for an empty pattern. A match starts and ends on
// whole characters: it never begins or ends inside a double-byte character.
KIV_STUB(tables::MULTIBYTE, 31, std::int32_t, wzsxndx, (const text_cursor* text, std::int32_t limit, const text_cursor* pattern),
         (text, limit, pattern))

}  // namespace host
