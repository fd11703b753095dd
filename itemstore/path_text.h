// Small text routines of paths and messages: the position of a separator on
// a character boundary, justification with a pad byte, decimal digits, and
// the host's word for an entry kind.
#pragma once

#include <cstdint>

namespace pages {

// Position of the first occurrence of c that starts a character, or -1.
std::int32_t KStrPosition(const char* text, std::int32_t length, char c);
// Strips pad from both ends and justifies what is left in the field: 'C'/'c'
// centre (an odd difference puts the extra pad on the right), 'L'/'l' left,
// 'R'/'r' right, any other mode leaves the text where it is. Answers the
// trimmed length and the text's offset (0 and 0 for a field of pad only).
void wzbjls(char* text, std::int32_t length, char mode, std::int32_t* length_out, std::int32_t* offset_out,
            char pad);
// Decimal digits of value, a minus sign first when negative; answers the
// characters written (at most 11).
std::int32_t wzcichr(std::int32_t value, char* text);
// The host's word for an entry kind: 1 and 5 the store, 4 directory, 16 item,
// 64 link, other kinds a general word. Answers its length; *text points at
// the host's copy.
std::int32_t entstr(std::uint32_t kind, const char** text);

}  // namespace pages
