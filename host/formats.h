// Function, format and informat lookup by name, formatting, and today's
// date: supervisor table 30, slots 160-191; formatting without a format
// (zfmt, zfmtw): table 30, slots 352-383; hexadecimal digits (wzfmhc):
// kernel table 0, slots 352-383.
//
// xfrname looks a name up in one of three catalogues, by kind:
//   NAME_FUNCTION (85)  functions, called through yfxfn (host/host_functions.h)
//   NAME_FORMAT (70)    formats, applied by xffmt (PUT)
//   NAME_INFORMAT (73)  informats, applied by xffmt (INPUT)
// The handle it answers is opaque; it stays valid while the host lives.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"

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

namespace host {

// Looks name (name_length bytes, case ignored) up in the catalogue of kind.
KIV_STUB(tables::SUPERVISOR, 160, status_t, xfrname,
         (task_control_record * owner, const char* name, std::int32_t name_length, std::int32_t kind,
          name_descriptor* descriptor, const void** handle),
         (owner, name, name_length, kind, descriptor, handle))
// Applies the format or informat of handle to the request.
KIV_STUB(tables::SUPERVISOR, 161, status_t, xffmt, (format_request_block * request, const void* handle),
         (request, handle))
// Today's date: days since 1960-01-01.
KIV_STUB(tables::SUPERVISOR, 162, double, ztoday, (), ())
// A text value (xfxpc) or a number (xpfs) through the format of handle into
// width bytes at output, blank-padded.
KIV_STUB(tables::SUPERVISOR, 163, status_t, xfxpc,
         (const void* handle, const char* text, std::int32_t length, char* output, std::int32_t width),
         (handle, text, length, output, width))
KIV_STUB(tables::SUPERVISOR, 164, status_t, xpfs,
         (const void* handle, double value, char* output, std::int32_t width), (handle, value, output, width))

// Formats the double of a request without a format, by its decimals:
// 0 to 31 fixed point, negative: scientific notation with that many
// decimals, 99: the best fit in the width. The output holds the width,
// right-aligned; a value that does not fit shows as asterisks.
KIV_STUB(tables::SUPERVISOR, 352, status_t, zfmt, (format_request_block * request), (request))
// The width that shows value with digits decimals (at most 32); the
// decimals to use are stored at decimals_out.
KIV_STUB(tables::SUPERVISOR, 353, std::int32_t, zfmtw,
         (double value, std::int32_t digits, std::int32_t* decimals_out), (value, digits, decimals_out))
// Writes two upper-case hexadecimal digits per byte, in memory order, at
// digits (2 * length bytes).
KIV_STUB(tables::KERNEL, 352, status_t, wzfmhc, (const void* bytes, std::int32_t length, char* digits),
         (bytes, length, digits))

}  // namespace host
