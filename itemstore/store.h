// In-memory blocks of an open item store and the constants of its file
// layout that every routine family shares. The stored layouts themselves are
// drawn at the top of the file that owns each (free_space.cpp: header pages,
// page types, free-space tables; slotted_pages.cpp: slotted pages; pins.cpp:
// the pin table; item_contents.cpp: page lists and chunks).
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "host/block_records.h"
#include "host/compression.h"
#include "host/libraries.h"
#include "host/status.h"
#include "host/types.h"

namespace pages {

using host::page_record;

// Statuses of the item store.
constexpr status_t ST_IS_LOCK_LOST = 0x80003010;     // a page or header lock wait failed
constexpr status_t ST_IS_DAMAGED = 0x80000805;       // a page holds a value that cannot be right
constexpr status_t ST_IS_NOT_STORE = 0x8001F89C;
constexpr status_t ST_IS_EXISTS = 0x8001F89D;
constexpr status_t ST_IS_READ_ONLY = 0x8001F89E;
constexpr status_t ST_IS_BAD_PATH = 0x8001F8A0;
constexpr status_t ST_IS_NOT_FOUND = 0x8001F8A1;
constexpr status_t ST_IS_COMPRESS_FAILED = 0x8001F8AD;
constexpr status_t ST_IS_EXPAND_FAILED = 0x8001F8AE;
constexpr status_t ST_IS_END = 0x1F8AF;
constexpr status_t ST_IS_LIST_FULL = 0x8001F8D5;
constexpr status_t ST_IS_NO_GENERATION = 0x8001F8ED;
constexpr status_t ST_IS_EMPTY_LINK = 0x8001F8F6;
// Ours: a chain of links deeper than MAX_LINK_DEPTH (a cycle, or nearly one).
constexpr status_t ST_IS_LINK_TOO_DEEP = 0x8001F8FB;
constexpr unsigned MAX_LINK_DEPTH = 32;

// Common page header.
constexpr std::uint32_t PAGE_TYPE = 4;    // u16
constexpr std::uint32_t PAGE_CLAIMS = 6;  // u16
constexpr std::uint32_t PAGE_BODY = 8;

// Page types.
constexpr std::uint16_t TYPE_HEADER_1 = 1;
constexpr std::uint16_t TYPE_HEADER_2 = 2;
constexpr std::uint16_t TYPE_SLOTTED_1 = 4;
constexpr std::uint16_t TYPE_SLOTTED_2 = 8;
constexpr std::uint16_t TYPE_DIRECTORY = 16;
constexpr std::uint16_t TYPE_DATA = 32;
constexpr std::uint16_t TYPE_FREE = 64;

// Store lock recursion count that means "used without locking".
constexpr std::int32_t NO_LOCKING = -1;

struct open_store;
struct open_node;

// One per item-store file open anywhere in the host; shared by its openings.
struct store_block {
  store_block* next;
  open_store* first_opening;
  std::uint32_t flags;  // bit 0: force pages as they are released
  std::uint32_t identity;
  host_pool* pool;
  host_lock lock;
  void* lock_owner;
  std::int32_t lock_recursion;  // NO_LOCKING: locking is off for this store
  std::uint32_t page_size;      // P
  std::uint32_t data_body;      // P-8
  std::uint32_t slotted_free;   // P-28
  std::uint32_t control;        // P-16
  std::uint32_t item_tail;      // P-512
  std::uint32_t directory_tail; // P-512
  std::uint32_t buffer_size;    // min(P-8, 32767)
  open_node* root;
  std::int16_t name_length;
  char member_name[32];
  std::uint32_t kept_words[2];
  // Last closes that gave the store lock up to take the list lock: the block
  // is freed by the one that finds no opening and no other such close.
  std::uint32_t closers;
};

constexpr std::uint32_t STORE_FORCE = 1;

// Pin table entry: how many holders share the pin, how many lock levels this
// opening holds, bit 0 of flags = dirty, and how many of the pins are kept
// without a lock level (the pins left when unlkpag dropped the last level).
struct pin_entry {
  std::uint16_t use;
  std::uint16_t depth;
  std::uint32_t flags;
  page_record* record;
  std::uint16_t kept;
};

struct pin_table {
  std::uint32_t count;
  std::uint32_t capacity;
  pin_entry* entries;
};

constexpr std::uint32_t PIN_DIRTY = 1;

// Open flags of an opening.
constexpr std::uint32_t OPEN_EXTENDING = 1;     // a directory is being extended
constexpr std::uint32_t OPEN_NO_STAMPS = 2;     // no date stamps on entries
constexpr std::uint32_t OPEN_NEVER_INLINE = 4;  // never keep item data inline

// One per opening of a store.
struct open_store {
  store_block* store;
  open_store* next;
  host_pool* pool;
  page_record* header[2];          // header pages 1 and 2, pinned while open
  std::uint16_t header_locks[2];
  std::uint8_t header_dirty[2];
  pin_table pins;
  std::uint32_t flags;
  std::uint8_t read_only;
  void* file;                      // block-I/O handle
  std::uint32_t buffer_allowance;  // pinned pages above this ask for buffers
  char separator;
  char generation_marker;
  compression_request data_compression;
  compression_request directory_compression;
  std::uint32_t* compaction;       // colpseg work pairs
  std::uint32_t compaction_capacity;
  std::uint8_t* work;              // work buffer (2048 bytes, grows to 32767)
  std::uint32_t work_size;
  char* link_buffer;
  std::uint32_t link_size;
  std::uint32_t library_reference[5];
  std::int16_t name_length;
  char member_name[32];
  // Set by yseopis.
  std::uint32_t mode;              // 1 input, 2 output, 8 update
  void* member_owner;              // the request's lock owner word
  void* lock_context;              // member lock context: item locks are taken inside it
  std::uint32_t kept_words[2];
  // Device name for the block-I/O open: for output, the host's default
  // device (8 characters, blank-padded) and three cleared bytes behind it.
  char device[12];
  // Text buffers of yseinfo (valid until the next request of this opening).
  char* path_buffer;
  std::uint32_t path_size;
  char extension_buffer[255];
  char label_buffer[255];
};

// Pool helpers: blocks of a host pool by size.
void* pool_get(host_pool* pool, std::uint32_t size);
void pool_put(host_pool* pool, void* address, std::uint32_t size);

// The bytes of a pinned page as a checked view.
inline std::span<std::uint8_t> page_bytes(const open_store* os, const page_record* r) {
  return {r->buffer, os->store->page_size};
}
inline std::uint16_t page_type(const page_record* r) {
  return static_cast<std::uint16_t>(r->buffer[PAGE_TYPE] | (r->buffer[PAGE_TYPE + 1] << 8));
}

}  // namespace pages
