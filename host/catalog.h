// Catalog entries, host table 39, slots 288-319: named entries of a type
// (for example "TRANTAB ", blank-padded to 8) holding records read in order.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"

// Names an entry to open (in-memory record; zeroed when made). The name is
// compared as given: callers upper-case it.
struct catalog_entry_block {
  std::uint16_t name_length;  // at most 32
  char name[32];
  char type[8];  // blank-padded
};

constexpr status_t CATALOG_NOT_FOUND = 0x8001C006;   // no entry of that name and type
constexpr status_t CATALOG_END = 0x0001C00A;         // no further record
constexpr status_t CATALOG_BAD_REQUEST = 0x8001C007; // null or unknown handle, bad length

namespace host {

// Opens an entry for reading; *handle is released by xhoclos.
KIV_STUB(tables::LIBRARIES, 288, status_t, xhoopen, (const catalog_entry_block* entry, void** handle),
         (entry, handle))
// Reads the next record into record (capacity bytes; a longer record is
// cut); *length receives the bytes read. CATALOG_END after the last.
KIV_STUB(tables::LIBRARIES, 289, status_t, xhoread,
         (void* handle, void* record, std::int32_t capacity, std::int32_t* length),
         (handle, record, capacity, length))
KIV_STUB(tables::LIBRARIES, 290, status_t, xhoclos, (void* handle), (handle))

}  // namespace host
