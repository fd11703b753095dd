// The session's character tables: upper case, character classes, the
// locale record (a single-byte session unless a test turns double-byte on)
// and the five translation tables. Tests may change them through the area.
#pragma once

#include <array>
#include <cstdint>

#include "host/types.h"

namespace platform {

struct session_tables {
  std::array<std::uint8_t, 256> upper_case{};
  std::array<std::uint8_t, 256> character_class{};
  std::array<std::array<std::uint8_t, 256>, 5> translation{};
  locale_session_info session_info{};
  locale_record locale{};
  translation_record translations{};
  encoding_record encoding{};
  session_tables();
};

}  // namespace platform
