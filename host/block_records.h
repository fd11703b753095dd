// The records of block I/O by page (host table 39, host/libraries.h).
#pragma once

#include "host/types.h"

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
  // +0x48, +0x4c: the host's transformed copy of the page (the page as the
  // member's transform decodes it; 0 when there is none) and its length.
  std::uint8_t* transformed_copy;
  std::uint32_t transformed_length;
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
// Another process has the file open for update, or for input when an update
// is asked for: each opening holds an advisory lock on the file (shared for
// input, exclusive for update), and a conflicting one is refused at once.
constexpr status_t ST_FILE_IN_USE = 0x80003816;
// The name is that of a directory, a FIFO, a device or another file that is
// not a regular file; it is never opened.
constexpr status_t ST_NOT_REGULAR_FILE = 0x80003817;
// An existing file whose first page does not give a page size the service
// writes: it is not a page file.
constexpr status_t ST_NOT_PAGE_FILE = 0x80003818;
// Output validation: the library's directory does not exist.
constexpr status_t ST_LIBRARY_ABSENT = 0x8000381A;

}  // namespace host
