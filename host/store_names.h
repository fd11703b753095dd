// What the host's data-set rename (xdren2) takes for the old and for the
// new name of a member.
#pragma once

#include <cstdint>

#include "host/types.h"

// What the host's data-set rename takes for the old and for the new name of
// a member (in memory only; the host reads the fields by name).
struct store_name_block {
  char library[8];              // library reference, blank-filled
  void* library_session;        // word 12 of the library information block
  std::int32_t library_word8;   // word 8
  std::uint32_t library_word7;  // word 7 (flags byte and the three after it)
  std::int16_t member_length;
  char member[32];
  char member_type[8];  // "ITEMSTOR"
  std::uint8_t spare[2];
};

// Status of a rename whose new member already exists.
constexpr status_t ST_MEMBER_EXISTS = 0x80003810;
