// Function, format and informat lookup by name and formatting
// (host/supervisor_formats.h): the name descriptors and the flags of
// functions and their arguments.
//
// xfrname looks a name up in one of three catalogues, by kind:
//   NAME_FUNCTION (85)  functions, called through yfxfn (host/host_functions.h)
//   NAME_FORMAT (70)    formats, applied by xffmt (PUT)
//   NAME_INFORMAT (73)  informats, applied by xffmt (INPUT)
// The handle it answers is opaque; it stays valid while the host lives.
#pragma once

#include <cstdint>

#include "host/types.h"

constexpr std::int32_t NAME_FUNCTION = 85;
constexpr std::int32_t NAME_FORMAT = 70;
constexpr std::int32_t NAME_INFORMAT = 73;

// What xfrname answers. Functions fill the first four fields, formats and
// informats the width and decimals fields.
struct name_descriptor {
  std::int16_t minimum_arguments;
  std::int16_t maximum_arguments;  // below the minimum: no upper limit
  std::uint32_t flags;             // FUNCTION_... bits
  std::uint32_t argument_types;    // 3 bits an argument, the last group applies to the rest
  std::int32_t minimum_width, maximum_width, default_width;
  std::int32_t minimum_decimals, maximum_decimals, default_decimals;
};

// Function flag bits.
constexpr std::uint32_t FUNCTION_NOT_IN_WHERE = 1u << 0;   // with bits 2 and 16: not usable in a clause
constexpr std::uint32_t FUNCTION_CHARACTER = 1u << 1;      // character result (else numeric)
constexpr std::uint32_t FUNCTION_LENGTH_200 = 1u << 3;     // character result of 200 bytes
constexpr std::uint32_t FUNCTION_LENGTH_OF_FIRST = 1u << 4; // character result as long as argument 1
constexpr std::uint32_t FUNCTION_LENGTH_1 = 1u << 7;
constexpr std::uint32_t FUNCTION_LENGTH_20 = 1u << 8;
// Argument-type groups.
constexpr std::uint32_t ARGUMENT_NUMERIC = 1;
constexpr std::uint32_t ARGUMENT_CHARACTER = 2;
constexpr std::uint32_t ARGUMENT_ANY = 3;

// The request xffmt works on (in-memory record; zeroed when made).
//   PUT:   value is the 8-byte double (value_length 8) for a numeric format,
//          the text for a "$" format; output receives output_capacity bytes
//          (the width, right- or left-aligned and blank-padded) and
//          output_length their number.
//   INPUT: value is the text; a numeric informat stores a double at output
//          (output_capacity 8), a "$" informat the text, blank-padded.
struct format_request_block {
  std::int32_t width;
  std::int32_t decimals;
  const void* value;
  std::int32_t value_length;
  void* output;
  std::int32_t output_capacity;
  std::int16_t output_length;
  task_control_record* owner;
  std::uint32_t flags;  // FORMAT_FLAG_2: set by callers whose session flag 0x400 is clear
};

constexpr std::uint32_t FORMAT_FLAG_2 = 2;

// A format reference: a multiple of 100 (100 to 32700) that names a host
// format without a lookup. Where a format handle is taken, the reference
// value itself serves as the handle; the host tells the two apart.
inline const void* format_reference_handle(std::int32_t reference) {
  return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(reference));
}

// Unknown name; request the format cannot serve; text an informat cannot read.
constexpr status_t FMT_NOT_FOUND = 0x8020D101;
constexpr status_t FMT_BAD_REQUEST = 0x8020D102;
constexpr status_t FMT_INVALID_DATA = 0x8020D103;
