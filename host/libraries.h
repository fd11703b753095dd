// Libraries, members and files, host table 39: block I/O by page (slots 1
// to 8), the item store's resource and member locks, output validation and
// library engines (9 to 13), library information (256 on) and catalog
// entries read (288 on).
#pragma once

#include <cstdint>

#include "host/block_records.h"
#include "host/catalog.h"
#include "host/item_store_records.h"
#include "host/library_info.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

KIV_STUB(tables::LIBRARIES, 1, status_t, yzbopen, (block_open_record* record, void** file_out), (record, file_out))
KIV_STUB(tables::LIBRARIES, 2, status_t, yzbropn, (void* file, std::int32_t mode), (file, mode))
KIV_STUB(tables::LIBRARIES, 3, status_t, yzbclos, (void* file, std::int32_t flag), (file, flag))

// Pins page (1 and above), or appends a zeroed page for NEW_PAGE.
KIV_STUB(tables::LIBRARIES, 4, status_t, yzbread,
         (void* file, std::int32_t page, std::uint32_t flags, page_record** record_out),
         (file, page, flags, record_out))
KIV_STUB(tables::LIBRARIES, 56, status_t, yzbrlsp, (void* file, page_record* record), (file, record))

// Forces one page (record given) or every dirty page of the file (null), then
// syncs the file.
KIV_STUB(tables::LIBRARIES, 6, status_t, yzbforc, (void* file, page_record* record, std::int32_t mode),
         (file, record, mode))
KIV_STUB(tables::LIBRARIES, 7, status_t, yzbcnob, (void* file, std::int32_t delta, std::int32_t flags),
         (file, delta, flags))

// Truncates the file after page 1 - last (last <= 0); the pages cut off
// must not be pinned.
KIV_STUB(tables::LIBRARIES, 57, status_t, yzbtrnc, (void* file, std::int32_t last), (file, last))

// The library's alias text for messages (at most capacity bytes copied).
KIV_STUB(tables::LIBRARIES, 8, status_t, yhlalia,
         (const std::uint32_t* library_reference, char* buffer, std::int32_t capacity, std::int32_t* length_out),
         (library_reference, buffer, capacity, length_out))

// Table 39 (slots 9 and on belong to the item-store area).
KIV_STUB(tables::LIBRARIES, 9, status_t, yzlrlok, (resource_lock_request * request), (request))
KIV_STUB(tables::LIBRARIES, 10, status_t, yzlrnlk, (resource_lock_request * request), (request))

// Member lock: operation 8 registers a new member, 4 gives a lock context
// (*context out), 2 releases the context with every lock inside it.
KIV_STUB(tables::LIBRARIES, 11, status_t, yyhlock,
         (std::int32_t operation, std::uint32_t flags, void* owner, const std::uint32_t* library_reference,
          void** context),
         (operation, flags, owner, library_reference, context))

// Output validation of a file reference: block size, largest and default page
// size; ST_FILE_READ_ONLY (0x80003828) when the library cannot be written.
KIV_STUB(tables::LIBRARIES, 12, status_t, wcvfout,
         (const std::uint32_t* library_reference, std::uint32_t* block_size, std::uint32_t* largest,
          std::uint32_t* default_size),
         (library_reference, block_size, largest, default_size))

// The library engine of a library reference (the host builds requests with it).
KIV_STUB(tables::LIBRARIES, 13, const library_engine*, yhlengn, (const std::uint32_t* library_reference),
         (library_reference))

// Fills the block for the library named in its first 8 bytes (blank: the
// task's session library); ST_LIBRARY_ABSENT when no library has that name.
KIV_STUB(tables::LIBRARIES, 256, status_t, xhlinf2, (void* task, library_information* block), (task, block))

// Fills the block for a concatenated library; out receives the number of
// members of the concatenation.
KIV_STUB(tables::LIBRARIES, 257, status_t, xhlcnf2,
         (void* task, std::int32_t* out, library_information* block), (task, out, block))

// Assigned libraries and their members. xhlnxt2 fills the 8-character
// blank-padded name of the next assigned library after *cursor (start at
// 0) and advances it; ST_NO_MORE_LIBRARIES after the last. xdname2 answers
// the members of one type (8 characters, blank-padded) of a library in
// batches of at most capacity names: *listing starts null and is kept
// between calls; the answer is MORE_MEMBERS (a note) while names remain
// after the batch, 0 with the last one. xdnamcl releases the listing.
constexpr status_t MORE_MEMBERS = 0x0001F820;
constexpr status_t ST_NO_MORE_LIBRARIES = 0x8001F821;
struct member_name {
  std::int16_t length;
  char name[32];
};
KIV_STUB(tables::LIBRARIES, 258, status_t, xhlnxt2, (std::int32_t * cursor, char* library_out),
         (cursor, library_out))
KIV_STUB(tables::LIBRARIES, 259, status_t, xdname2,
         (void** listing, const char* library, const char* type, member_name* names, std::int32_t capacity,
          std::int32_t* count_out),
         (listing, library, type, names, capacity, count_out))
KIV_STUB(tables::LIBRARIES, 260, status_t, xdnamcl, (void* listing), (listing))

// Opens an entry for reading; *handle is released by xhoclos.
KIV_STUB(tables::LIBRARIES, 288, status_t, xhoopen, (const catalog_entry_block* entry, void** handle),
         (entry, handle))

// Reads the next record into record (capacity bytes; a longer record is
// cut); *length receives the bytes read. CATALOG_END after the last.
KIV_STUB(tables::LIBRARIES, 289, status_t, xhoread,
         (void* handle, void* record, std::int32_t capacity, std::int32_t* length),
         (handle, record, capacity, length))
KIV_STUB(tables::LIBRARIES, 290, status_t, xhoclos, (void* handle), (handle))

// The library information of the library a file reference names, asked on
// behalf of an owner (the current task's owner word): whether the library is
// read-only (LIBRARY_READ_ONLY in library_flags).
KIV_STUB(tables::LIBRARIES, 14, status_t, yhlinf2,
         (void* owner, const std::uint32_t* library_reference, library_information* block),
         (owner, library_reference, block))
// Assigns a library reference (8 characters, blank-padded) to a path with
// the engine named (8 characters). A reference already assigned is left as
// it is: LIBRARY_ALREADY_ASSIGNED (a note) when it names that engine and
// path (the assignment stays its owner's to end), LIBRARY_IN_USE when it
// names another library. A blank or unprintable reference is
// ST_BAD_ARGUMENT. xhldas2 de-assigns it again (ST_NOT_FOUND: none).
constexpr status_t LIBRARY_ALREADY_ASSIGNED = 0x0001F830;
constexpr status_t LIBRARY_IN_USE = 0x8001F831;
KIV_STUB(tables::LIBRARIES, 103, status_t, xhlasn2,
         (void* library_table, const char* library_reference, const char* engine, const char* path,
          std::int32_t path_length, std::int32_t options, std::int32_t reserved),
         (library_table, library_reference, engine, path, path_length, options, reserved))
KIV_STUB(tables::LIBRARIES, 74, status_t, xhldas2, (void* library_table, const char* library_reference),
         (library_table, library_reference))

}  // namespace host
