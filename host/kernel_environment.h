// Kernel, host table 0: the running system and the session's symbols. The
// system's identification, an operating-system environment variable, and
// setting host symbols (macro variables) from a module: a text value or a
// number. The option word of the setters is the host's own; modules setting
// a cell value for a dynamic style expression pass 0x47.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// The running system's identification: two 8-character fields, blank-padded,
// written at out (16 bytes).
KIV_STUB(tables::KERNEL, 392, status_t, wzosinf, (char* out), (out))

// Copies the value of environment variable name (name_length bytes, case
// kept) into buffer, at most capacity bytes; *length_out receives the
// number of bytes copied. ST_NOT_FOUND when the variable is not set.
KIV_STUB(tables::KERNEL, 403, status_t, wzosvar,
         (const char* name, std::int32_t name_length, char* buffer, std::int32_t capacity,
          std::int32_t* length_out),
         (name, name_length, buffer, capacity, length_out))

// Sets symbol name (name_length bytes, case ignored) to length bytes of text.
KIV_STUB(tables::KERNEL, 404, status_t, xjsympc,
         (void* symbol_tables, const char* name, std::int32_t name_length, const char* value,
          std::int32_t length, std::int32_t options),
         (symbol_tables, name, name_length, value, length, options))

// Sets symbol name to the text of a number.
KIV_STUB(tables::KERNEL, 405, status_t, xjsympn,
         (void* symbol_tables, const char* name, std::int32_t name_length, double value, std::int32_t options),
         (symbol_tables, name, name_length, value, options))

// The host's default device for new files: its name, blank-padded to 8
// characters, written at out (8 bytes).
KIV_STUB(tables::KERNEL, 406, status_t, wzxdevq, (char* out), (out))

// Answers 1 when name (length bytes) is a valid name of the given kind, 0
// otherwise. Kind NAME_KIND_MEMBER: a member name (a letter or "_", then
// letters, digits and "_", 32 at most).
constexpr std::int32_t NAME_KIND_MEMBER = 3;
KIV_STUB(tables::KERNEL, 407, std::int32_t, znamver, (const char* name, std::int32_t length, std::int32_t kind),
         (name, length, kind))

}  // namespace host
