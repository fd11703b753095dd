// The call block of host functions called by handle (yfxfn,
// host/function_calls.h).
//
// The call block handed to yfxfn (in-memory record):
//   owner           the calling task's owner (null: the current task)
//   marker_1        the byte 1
//   marker_72       the byte 72
//   argument_count  n
//   arguments       n entries {kind byte, pointer to the value slot}
// Value slots: a numeric argument is an 8-byte double; a character argument
// is a text_slot whose text follows it. A character result is written into a
// text_slot too; a numeric result into a double.
#pragma once

#include <cstdint>

#include "host/types.h"

// Argument kinds.
constexpr std::uint8_t ARGUMENT_KIND_NUMERIC = 1;
constexpr std::uint8_t ARGUMENT_KIND_NUMERIC_LITERAL = 5;
constexpr std::uint8_t ARGUMENT_KIND_CHARACTER = 2;
constexpr std::uint8_t ARGUMENT_KIND_CHARACTER_LITERAL = 6;

// A character value: capacity bytes at text (normally just after the slot),
// the first length of them in use.
struct text_slot {
  std::int16_t capacity;
  std::int16_t length;
  char* text;
};

struct function_argument {
  std::uint8_t kind;
  void* value;  // double* or text_slot*
};

struct function_argument_block {
  task_control_record* owner;
  std::uint8_t marker_1;
  std::uint8_t marker_72;
  std::int32_t argument_count;
  function_argument* arguments;
};

// A call the function cannot serve (wrong count or kind of arguments, null
// block or target); an argument outside the function's domain.
constexpr status_t FN_BAD_CALL = 0x8020D201;
constexpr status_t FN_BAD_ARGUMENT = 0x8020D202;
