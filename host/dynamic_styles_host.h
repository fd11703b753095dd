// Setting host symbols (macro variables) from a module: a text value or a
// number. The option word is the host's own; modules setting a cell value
// for a dynamic style expression pass 0x47.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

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
