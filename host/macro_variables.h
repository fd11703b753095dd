// Macro variables of the host: the symbol tables of an owner (or the current
// statement's anchor) and the lookup of one symbol's value, which the host
// allocates and the caller gives back with xjsymfr.
#pragma once

#include "host/stub.h"
#include "host/tables.h"

namespace host {

// The current statement's symbol anchor.
KIV_STUB(tables::STATEMENT, 276, void*, xtanch, (), ())
// The symbol tables that an owner (task or session record) sees.
KIV_STUB(tables::STATEMENT, 277, void*, yalanch, (void* owner), (owner))
// The value of symbol name (case ignored): *value_out receives a host-owned
// copy of the value (not NUL-terminated) and *length_out its length; mode 78
// ('N') asks for the value as stored. ST_NOT_FOUND when there is no such
// symbol.
KIV_STUB(tables::SYMBOLS, 28, status_t, xjsymgc,
         (void* symbol_tables, const char* name, std::int32_t name_length, char** value_out,
          std::int32_t* length_out, std::int32_t mode, std::int32_t flags),
         (symbol_tables, name, name_length, value_out, length_out, mode, flags))
// Gives back a value that xjsymgc handed out.
KIV_STUB(tables::STATEMENT, 94, status_t, xjsymfr, (void* symbol_tables, char* value), (symbol_tables, value))

}  // namespace host
