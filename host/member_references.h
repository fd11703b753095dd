// A member reference as the host compares them (xdcomp).
#pragma once

#include <cstdint>

// A member reference as the host compares them: an 8-character blank-padded
// library reference, the member name and an 8-character member type.
struct member_reference {
  char library[8];
  const char* member;
  std::int32_t member_length;
  char type[8];
};
