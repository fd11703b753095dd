// The host's registry of user preferences (host/supervisor_options.h) and
// the message values of the catalogue routines that go with it.
//
// The registry is a tree of keys; a key has named values of two types, 3
// (text) and 5 (32-bit number). Keys are opened by a backslash-separated path
// below a parent key (null: the root) and closed by their opener. Names of
// keys and values are compared without regard to case.
#pragma once

#include <cstdint>

#include "host/types.h"

// An open key: the host's; modules only pass it back.
struct registry_key;

constexpr std::int32_t REG_TEXT = 3;
constexpr std::int32_t REG_NUMBER = 5;

// xaaqval without a data buffer: the value exists / does not (masked).
constexpr status_t ST_REG_VALUE_EXISTS = 0x8001B008;
constexpr status_t ST_REG_NO_VALUE = 0x8001B009;
// A key or an enumeration index that does not exist.
constexpr status_t ST_REG_NO_KEY = 0x8001B00A;

// One substitution value of a message.
struct message_value {
  const char* text;
  std::int32_t length;
};
