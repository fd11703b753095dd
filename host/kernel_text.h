// Kernel, host table 0: text and numbers. Number reading and writing, the
// portable forms of integers, doubles and characters, casing, hexadecimal
// digits, the session's character set and transcoders, widening of
// shortened numerics, statement positions and date-time values.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Number conversion: wzrlchr reads a decimal integer (optional sign) at the
// start of a text and answers the characters it used (0: no number); wzcedbl
// writes a double's portable 8-byte form (IEEE 754, most significant byte
// first).
KIV_STUB(tables::KERNEL, 16, std::int32_t, wzrlchr, (const char* text, std::int32_t length, std::int32_t* value),
         (text, length, value))
KIV_STUB(tables::KERNEL, 17, status_t, wzcedbl,
         (double value, std::uint8_t* buffer, std::int32_t length, std::int32_t mode),
         (value, buffer, length, mode))

// Now as a host date-time value: seconds since the start of 1960, with
// fractions.
KIV_STUB(tables::KERNEL, 64, status_t, wzdttme, (double* now), (now))

// Low 16 bits nonzero when the session character set is not the native one.
KIV_STUB(tables::KERNEL, 97, std::uint32_t, wztxdotr, (), ())

// Upper- and lower-case length bytes of text in place.
KIV_STUB(tables::KERNEL, 331, void, wzstrup, (char* text, std::int32_t length), (text, length))
KIV_STUB(tables::KERNEL, 330, void, wzstrlo, (char* text, std::int32_t length), (text, length))

// Widens a numeric stored in its n high-order bytes (n below 8) into a
// double: the low 8 - n bytes become 0. Answers 0.
KIV_STUB(tables::KERNEL, 318, std::int32_t, wzrftrc, (const void* stored, std::int32_t n, double* value),
         (stored, n, value))

// The session's text-encoding mode.
KIV_STUB(tables::KERNEL, 226, std::int32_t, wztxdqis, (), ())

KIV_STUB(tables::KERNEL, 227, std::int32_t, xhqtrl, (void* anchor, std::int32_t position), (anchor, position))

// Writes two upper-case hexadecimal digits per byte, in memory order, at
// digits (2 * length bytes).
KIV_STUB(tables::KERNEL, 352, status_t, wzfmhc, (const void* bytes, std::int32_t length, char* digits),
         (bytes, length, digits))

// Transport forms: 4 bytes for an integer, 8 bytes for a double, one byte per
// character. The host fixes the byte layout; writers and readers of stored
// streams only go through these routines.
KIV_STUB(tables::KERNEL, 384, status_t, wzctint, (std::int32_t value, std::uint8_t* out), (value, out))
KIV_STUB(tables::KERNEL, 385, status_t, wzrtint, (const std::uint8_t* in, std::int32_t* value), (in, value))
KIV_STUB(tables::KERNEL, 386, status_t, wzctdbl, (double value, std::uint8_t* out), (value, out))
KIV_STUB(tables::KERNEL, 387, status_t, wzrtdbl, (const std::uint8_t* in, double* value), (in, value))
KIV_STUB(tables::KERNEL, 388, status_t, wzctchr, (const char* in, std::int32_t length, char* out),
         (in, length, out))
KIV_STUB(tables::KERNEL, 389, status_t, wzrtchr, (const char* in, std::int32_t length, char* out),
         (in, length, out))

// Character copy from the session encoding into the stored character form
// (wzsxcch) and back (wzsxrch); length bytes in, length bytes out.
KIV_STUB(tables::KERNEL, 390, status_t, wzsxcch, (const char* in, std::int32_t length, char* out),
         (in, length, out))
KIV_STUB(tables::KERNEL, 391, status_t, wzsxrch, (const char* in, std::int32_t length, char* out),
         (in, length, out))

// Reads 2 * count hexadecimal digits into count bytes; a character that is
// not a hexadecimal digit answers a failure (bytes then undefined).
KIV_STUB(tables::KERNEL, 397, status_t, wzifmhc, (const char* digits, std::int32_t count, void* bytes),
         (digits, count, bytes))

KIV_STUB(tables::KERNEL, 394, status_t, wztrcrt, (std::int32_t from, std::int32_t to, void** handle),
         (from, to, handle))
KIV_STUB(tables::KERNEL, 395, status_t, wztrcnv,
         (void* handle, const char* in, std::int32_t length, char* out, std::int32_t capacity,
          std::int32_t* out_length),
         (handle, in, length, out, capacity, out_length))
KIV_STUB(tables::KERNEL, 396, status_t, wztrdel, (void* handle), (handle))

// Reads length characters as a number (leading and trailing blanks
// ignored; "." alone is the ordinary missing value). Nonzero status when the
// text is not a number; *value_out is then 0.
KIV_STUB(tables::KERNEL, 402, status_t, xfxin, (const char* text, std::int32_t length, double* value_out),
         (text, length, value_out))

// For each of count doubles at values (missing values are skipped): widens
// *running_width and *running_decimals so that the value prints in full
// with at most `decimals` decimals (a negative `decimals`: as many as it
// needs, up to 9) and a width of at least `width`. Answers 0.
KIV_STUB(tables::KERNEL, 416, std::int32_t, zfmtv,
         (const double* values, std::int32_t count, std::int32_t decimals, std::int32_t width,
          std::int32_t* running_width, std::int32_t* running_decimals),
         (values, count, decimals, width, running_width, running_decimals))

// The decimals a magnitude can show in a width next to its integer digits
// and the decimal point; negative when the integer digits alone do not fit
// (exponent notation, with that many decimals negated).
KIV_STUB(tables::KERNEL, 417, std::int32_t, zpfmt, (double value, std::int32_t width), (value, width))

// Turns the 8-byte double at key into a key whose bytes compare, as
// unsigned bytes from the first, in the double's numeric order: most
// significant byte first, the sign bit set for positive values and every
// bit complemented for negative ones (missing values, whose high bits are
// all ones, come before every number).
KIV_STUB(tables::KERNEL, 283, void, wzcsdbl, (void* key), (key))

// The host's standard numeric input: reads request->length characters at
// request->text as a number into *request->value (request->value_length
// must be 8), leaving the value as the caller preset it when the text is
// not a number. Answers 0 when it read one.
struct numeric_input_request {
  std::int32_t length;
  const char* text;
  std::int32_t width;
  double* value;
  std::int32_t value_length;
};
KIV_STUB(tables::KERNEL, 18, status_t, wzifmn, (numeric_input_request * request), (request))

}  // namespace host
