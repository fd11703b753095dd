// Libraries, members and files, host table 39: block I/O by page. Slots 1 to
// 127 belong to the item-store area; library and resource-lock routines take
// slots from 128 on.
#pragma once

#include "host/stub.h"
#include "host/tables.h"

namespace host {

// A pinned page as the block-I/O service hands it out (owned by the host).
// Every opening of one file that pins page n gets the same record and the same
// buffer; the lock word and the holder counters are kept by the callers.
struct page_record {
  std::uint8_t* buffer;              // page_size bytes
  std::uint32_t page;                // page number, from 1
  host_lock lock;                    // kind LOCK_KIND
  std::uint32_t dirty;               // nonzero: written back by force or close
  std::uint16_t exclusive_holders;
  std::uint16_t shared_holders;
};

// What the opener hands to yzbopen. Access 2 reads, 6 reads and writes; mode
// 1 input, 2 output (create, replacing any old file), 8 update (create when
// absent); the page size is asked for (0: the file's own, or the default) and
// answered; the page count is answered.
struct block_open_record {
  std::uint32_t access;
  const std::uint32_t* library_reference;  // five words; word 0 names the library
  std::uint32_t page_size;
  std::uint32_t page_count;
  std::uint32_t mode;
  host_pool* parent_pool;
  const char* device;
  std::int16_t name_length;
  char member_name[32];
  std::uint16_t options;  // 0x8000
};

constexpr std::uint32_t BLOCK_ACCESS_READ = 2;
constexpr std::uint32_t BLOCK_ACCESS_UPDATE = 6;
constexpr std::uint32_t BLOCK_MODE_INPUT = 1;
constexpr std::uint32_t BLOCK_MODE_OUTPUT = 2;
constexpr std::uint32_t BLOCK_MODE_UPDATE = 8;
constexpr std::int32_t NEW_PAGE = -1;

// Statuses of the block service.
constexpr status_t ST_FILE_ABSENT = 0x80003809;
constexpr status_t ST_FILE_READ_ONLY = 0x80003828;
constexpr status_t ST_BAD_PAGE_NUMBER = 0x80003811;
constexpr status_t ST_FILE_IO = 0x80003812;
constexpr status_t ST_BAD_FILE_HANDLE = 0x80003813;

KIV_STUB(tables::LIBRARIES, 1, status_t, yzbopen, (block_open_record* record, void** file_out), (record, file_out))
KIV_STUB(tables::LIBRARIES, 2, status_t, yzbropn, (void* file, std::int32_t mode), (file, mode))
KIV_STUB(tables::LIBRARIES, 3, status_t, yzbclos, (void* file, std::int32_t flag), (file, flag))
// Pins page (1 and above), or appends a zeroed page for NEW_PAGE.
KIV_STUB(tables::LIBRARIES, 4, status_t, yzbread,
         (void* file, std::int32_t page, std::uint32_t flags, page_record** record_out),
         (file, page, flags, record_out))
KIV_STUB(tables::LIBRARIES, 5, status_t, yzbrlsp, (void* file, page_record* record), (file, record))
// Forces one page (record given) or every dirty page of the file (null), then
// syncs the file.
KIV_STUB(tables::LIBRARIES, 6, status_t, yzbforc, (void* file, page_record* record, std::int32_t mode),
         (file, record, mode))
KIV_STUB(tables::LIBRARIES, 7, status_t, yzbcnob, (void* file, std::int32_t delta, std::int32_t flags),
         (file, delta, flags))
// The library's alias text for messages (at most capacity bytes copied).
KIV_STUB(tables::LIBRARIES, 8, status_t, yhlalia,
         (const std::uint32_t* library_reference, char* buffer, std::int32_t capacity, std::int32_t* length_out),
         (library_reference, buffer, capacity, length_out))

}  // namespace host
