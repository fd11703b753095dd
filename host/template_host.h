// Host services that the template classes read item and number facts
// through (table 0, slots 400 to 415; 403 to 415 are free): the size of the
// data a counted item points at, the name of an item type, and the reading
// of a text as a number.
#pragma once

#include <cstdint>

#include "host/items.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Bytes of the data a counted item (types 20 to 37) points at: its element
// count times the in-memory size of one element (item lists count whole
// argument items, object lists one address an element); 0 for a type that
// carries no elements.
KIV_STUB(tables::KERNEL, 400, std::uint32_t, xobszpb, (const argument_item* item), (item))
// The name of an item type ("INT", "DOUBLE", "CHAR" ...); *length_out
// receives its length. An unknown type answers "UNKNOWN".
KIV_STUB(tables::KERNEL, 401, const char*, wobprms, (std::int32_t type, std::int32_t* length_out),
         (type, length_out))
// Reads length characters as a number (leading and trailing blanks
// ignored; "." alone is the ordinary missing value). Nonzero status when the
// text is not a number; *value_out is then 0.
KIV_STUB(tables::KERNEL, 402, status_t, xfxin, (const char* text, std::int32_t length, double* value_out),
         (text, length, value_out))

}  // namespace host
