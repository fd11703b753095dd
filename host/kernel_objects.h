// Kernel, host table 0: facts about argument items and object stores. The
// size of the data a counted item points at, the name of an item type, and
// the store description of an item store named LIBRARY.MEMBER.
#pragma once

#include <cstdint>

#include "host/item_store_records.h"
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

// Fills a store description for the item store named "LIBRARY.MEMBER"
// (library and member as given; the member at most 32 characters), so that
// its attributes can be asked for (xysattr). ST_BAD_NAME for a text of
// another form, ST_NOT_FOUND for a library the session does not know.
KIV_STUB(tables::KERNEL, 496, status_t, xosreq,
         (const char* name, std::int32_t length, store_open_request* request), (name, length, request))

}  // namespace host
