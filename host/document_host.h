// Host services of the output directory, document and translation-table
// area, host table 30, slots 408-415: writing catalog entries (the reading
// side, xhoopen, xhoread and xhoclos, is in host/catalog.h).
#pragma once

#include <cstdint>

#include "host/catalog.h"
#include "host/stub.h"
#include "host/tables.h"

// Open mode of xhowopn that replaces the entry's records.
constexpr std::int32_t CATALOG_WRITE = 2;

namespace host {

// Opens the entry for writing in mode CATALOG_WRITE: its records are
// replaced by those written through the handle, which xhowcls releases.
KIV_STUB(tables::SUPERVISOR, 408, status_t, xhowopn,
         (const catalog_entry_block* entry, std::int32_t mode, void** handle), (entry, mode, handle))
// Appends one record of length bytes.
KIV_STUB(tables::SUPERVISOR, 409, status_t, xhowrit, (void* handle, const void* record, std::int32_t length),
         (handle, record, length))
// Closes a writing handle; the entry holds what was written.
KIV_STUB(tables::SUPERVISOR, 410, status_t, xhowcls, (void* handle), (handle))

}  // namespace host
