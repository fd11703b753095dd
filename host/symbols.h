// Symbols, host table 40: the value of a host symbol (macro variable),
// which the host allocates and the caller gives back with xjsymfr.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// The value of symbol name (case ignored): *value_out receives a host-owned
// copy of the value (not NUL-terminated) and *length_out its length; mode 78
// ('N') asks for the value as stored. ST_NOT_FOUND when there is no such
// symbol.
KIV_STUB(tables::SYMBOLS, 28, status_t, xjsymgc,
         (void* symbol_tables, const char* name, std::int32_t name_length, char** value_out,
          std::int32_t* length_out, std::int32_t mode, std::int32_t flags),
         (symbol_tables, name, name_length, value_out, length_out, mode, flags))

}  // namespace host
