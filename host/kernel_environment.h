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

}  // namespace host
