// The open data set a WHERE clause is resolved and evaluated against, and
// its variables.
//
// An open data set (in-memory record shared by the host and the modules):
//   owner            the task that opened it
//   variable_count   number of variables
//   variables        variable_count entries of three 32-bit words; entry
//                    (variable number - 1) belongs to a variable; word 0 is
//                    the variable's offset in the observation buffer
//   observation      the current observation: numeric variables as 8-byte
//                    doubles, character variables blank-padded to their
//                    length, each at the offset its entry gives
//   observation_length  bytes in the observation buffer
//   observation_count   observations in the data set
//   current          0-based number of the observation in the buffer, -1
//                    before the first read
#pragma once

#include <cstdint>

#include "host/types.h"

// One variable entry of an open data set (three words).
struct variable_entry {
  std::int32_t offset;  // byte offset in the observation buffer
  std::int32_t length;  // stored length in bytes (8 for a numeric)
  std::int32_t type;    // VARIABLE_NUMERIC or VARIABLE_CHARACTER
};

constexpr std::int32_t VARIABLE_NUMERIC = 1;
constexpr std::int32_t VARIABLE_CHARACTER = 2;

// What xvfind answers about a variable.
struct variable_information {
  std::int32_t offset;  // byte offset in the observation buffer
  std::int16_t length;  // stored length in bytes
  std::uint8_t type;    // 1 numeric, 2 character
};

struct open_data_set {
  task_control_record* owner;
  std::int32_t variable_count;
  variable_entry* variables;
  std::uint8_t* observation;
  std::int32_t observation_length;
  std::int32_t observation_count;
  std::int32_t current;
};

// Unknown variable: the name is not in the data set.
constexpr status_t DS_UNKNOWN_VARIABLE = 0x8001D022;
// Statuses of reading a data set from its text file.
constexpr status_t DS_CANNOT_OPEN = 0x8020D001;        // file missing or unreadable
constexpr status_t DS_BAD_HEADER = 0x8020D002;         // empty, duplicate or bad column description
constexpr status_t DS_RAGGED_ROW = 0x8020D003;         // row with another number of fields
constexpr status_t DS_UNTERMINATED_QUOTE = 0x8020D004; // quoted field not closed
constexpr status_t DS_FIELD_TOO_LONG = 0x8020D005;     // field longer than a variable may be
constexpr status_t DS_BAD_VALUE = 0x8020D006;          // value of a numeric variable not a number
constexpr status_t DS_TOO_LARGE = 0x8020D007;          // too many variables or observations
constexpr status_t DS_NO_OBSERVATION = 0x8020D008;     // observation number outside the data set
constexpr status_t DS_NOT_IN_ORDER = 0x8020D009;       // observations cannot be read one after another
