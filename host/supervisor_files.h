// Supervisor, host table 30: libraries, members and catalog entries. The
// session's default library and member comparison, member rename, and
// catalog entries written.
#pragma once

#include <cstdint>

#include "host/catalog.h"
#include "host/member_references.h"
#include "host/store_names.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Fills the 8-character blank-padded name of the session's default library.
KIV_STUB(tables::SUPERVISOR, 400, status_t, xhldflb, (char* name_out), (name_out))

// 0 when the two references name the same member, nonzero otherwise.
KIV_STUB(tables::SUPERVISOR, 401, std::int32_t, xdcomp,
         (const member_reference* a, const member_reference* b), (a, b))

// Opens the entry for writing in mode CATALOG_WRITE: its records are
// replaced by those written through the handle, which xhowcls releases.
KIV_STUB(tables::SUPERVISOR, 408, status_t, xhowopn,
         (const catalog_entry_block* entry, std::int32_t mode, void** handle), (entry, mode, handle))

// Appends one record of length bytes.
KIV_STUB(tables::SUPERVISOR, 409, status_t, xhowrit, (void* handle, const void* record, std::int32_t length),
         (handle, record, length))

// Closes a writing handle; the entry holds what was written.
KIV_STUB(tables::SUPERVISOR, 410, status_t, xhowcls, (void* handle), (handle))

// The member test: 0 when the member a name block names (library, member,
// member type) exists; ST_FILE_ABSENT when it does not.
KIV_STUB(tables::SUPERVISOR, 431, status_t, xdfxst2, (void* task, const store_name_block* name), (task, name))

KIV_STUB(tables::SUPERVISOR, 432, status_t, xdren2,
         (void* task, const store_name_block* old_name, const store_name_block* new_name, std::int32_t a,
          std::int32_t b, std::int32_t c, std::int32_t d),
         (task, old_name, new_name, a, b, c, d))

}  // namespace host
