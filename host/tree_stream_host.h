// Host services of the stored WHERE tree streams: the transport forms of
// integers, doubles and characters, the character copy between the session
// encoding and the stored character form, the system identification, hex
// digits back to bytes, the kernel's text transcoders, and the protection
// service for table option values. Kernel table slots 384-415 and supervisor
// table slots 416-431 belong to this area.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"

namespace host {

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

// The running system's identification: two 8-character fields, blank-padded,
// written at out (16 bytes).
KIV_STUB(tables::KERNEL, 392, status_t, wzosinf, (char* out), (out))

// Reads 2 * count hexadecimal digits into count bytes; a character that is
// not a hexadecimal digit answers a failure (bytes then undefined).
KIV_STUB(tables::KERNEL, 393, status_t, wzifmhc, (const char* digits, std::int32_t count, void* bytes),
         (digits, count, bytes))

// Text transcoders between two encodings (by the host's encoding ids; 20 is
// UTF-8). wztrcrt answers 0 and a null handle when the two encodings need no
// conversion, 0 and a handle to release with wztrdel when it made one, and a
// failure when the host has no transcoder between them. wztrcnv converts
// length bytes into at most capacity bytes; ST_TRANSCODE_SHORT when the
// output does not fit (nothing usable is written then), another failure when
// the text cannot be represented in the target.
constexpr std::int32_t ENCODING_UTF8 = 20;
constexpr status_t ST_TRANSCODE_SHORT = 0x803FE807;
KIV_STUB(tables::KERNEL, 394, status_t, wztrcrt, (std::int32_t from, std::int32_t to, void** handle),
         (from, to, handle))
KIV_STUB(tables::KERNEL, 395, status_t, wztrcnv,
         (void* handle, const char* in, std::int32_t length, char* out, std::int32_t capacity,
          std::int32_t* out_length),
         (handle, in, length, out, capacity, out_length))
KIV_STUB(tables::KERNEL, 396, status_t, wztrdel, (void* handle), (handle))

// The protection service for a table option value about to be stored: may
// rewrite the length bytes at item in place.
KIV_STUB(tables::SUPERVISOR, 416, status_t, yhpwcrp, (void* item, std::int32_t length), (item, length))

}  // namespace host
