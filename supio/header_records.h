// The header-record layer of kivrecs: header pages, the member's page and
// type tables, the walk, allocation and the service yzrhset over them.
#pragma once

#include <cstdint>

#include "supio/records.h"

namespace recs {

using host::header_record_request;

// A stored header record: the type word, the caller's record, 8 zero bytes.
constexpr std::uint32_t PREFIX = 4;
constexpr std::uint32_t SUFFIX = 8;

// The frame of a stored header record and the room a header page gives a
// slot: a member whose records pass through a transform takes the
// transform's widths (descriptor key width as prefix, suffix width, slot
// entry size, first free offset of a new page), every other member 4, 8,
// 12 and 36.
struct header_widths {
  std::uint32_t prefix;
  std::uint32_t suffix;
  std::uint32_t overhead;
  std::uint32_t first_free;
};
bool transformed(const member_shared_block* s);
header_widths widths_of(const member_shared_block* s);
// The first four bytes of a stored header record as the member means them
// (decoded for a transformed member); false when the transform fails.
bool stored_head(record_layer_handle* h, const std::uint8_t* stored, std::uint8_t head[4]);
// Writes type as the first four bytes of a stored record (encoded for a
// transformed member).
status_t write_type_word(record_layer_handle* h, std::uint8_t* at, std::int32_t type);

// Ordered by page, then slot.
bool id_lower(const record_id& a, const record_id& b);
// Index of header-extension page `page` in the member's page table (-1).
std::int32_t header_page_index(const member_shared_block* s, std::uint32_t page);
bool sound_header_page(const member_shared_block* s, const std::uint8_t* page);

// The page a header-page reader sees: the host's transformed copy of a
// transformed member's page when the host made one of the page's size,
// otherwise the page buffer.
const std::uint8_t* page_view(const member_shared_block* s, const host::page_record* pcb);
// The open works on a private copy of the header page it pins.
bool private_copy(const record_layer_handle* h);

// Pinning, locking and releasing the service's header page. A transformed
// member's page is worked on in the host's transformed copy, copied first
// into the open's private buffer when the open works on a private copy;
// yzrhbrl encodes that private copy back into the page buffer, which
// unpinning does before the page is released.
status_t pin_header_page(record_layer_handle* h, std::uint32_t page);
status_t unpin_header_page(record_layer_handle* h);
status_t lock_header_page(record_layer_handle* h);
status_t release_header_lock(record_layer_handle* h, bool changed);
status_t yzrhbrl(record_layer_handle* h);

// The type descriptor of type (appended when missing); it becomes the
// cursor's current one.
status_t yzrhsui(record_layer_handle* h, std::int32_t type, std::int32_t* index, std::int32_t* added);
void drop_descriptor(member_shared_block* s, std::int32_t index);
// The walk over header records by position kind ("3", "[", "6", or 0 after
// a point to an id).
status_t yzrhkno(record_layer_handle* h, std::uint8_t kind, std::uint8_t** record, std::int32_t* length,
                 std::int32_t* page_index);
// Space for one stored header record of size bytes.
status_t yzrhalo(record_layer_handle* h, std::uint32_t size, std::int32_t type, record_id* id_out,
                 std::uint8_t** space, std::int32_t* added, bool reuse);
// A new header-extension page, pinned as the service's page.
status_t yzrhgpg(record_layer_handle* h);
// Four more entries in both arrays of the page table.
status_t yzrhgps(member_shared_block* s);
status_t append_header_page(member_shared_block* s, std::uint32_t page, std::int32_t free);
// Frees the member's tables (the last open's close).
void free_header_tables(member_shared_block* s);

// Pins the header page of id as the service's page and answers the record
// in its slot (a deleted or missing slot, or a page that is no sound header
// page, is a format error).
status_t pin_header_record(record_layer_handle* h, const record_id& id, std::uint8_t** record,
                           std::uint32_t* length);
bool holds_member(const record_layer_handle* h);

// The member lock held for the length of one call, when the open takes it
// and does not hold it already.
class member_lock {
 public:
  explicit member_lock(record_layer_handle* h) : h_(h) {}
  ~member_lock() { release(); }
  member_lock(const member_lock&) = delete;
  member_lock& operator=(const member_lock&) = delete;
  status_t take();
  void release();

 private:
  record_layer_handle* h_;
  bool taken_ = false;
};

// The header directory (header_directory.cpp): HDR_LOAD_DIRECTORY,
// HDR_SAVE_DIRECTORY and HDR_REGISTER.
status_t load_directory(record_layer_handle* h);
status_t save_directory(record_layer_handle* h);
status_t register_record(record_layer_handle* h, header_record_request* q);
// The tables rebuilt from the member's pages: a scan for header-extension
// pages and a walk of every header record.
status_t scan_directory(record_layer_handle* h);

extern "C" {
// Table 329 entry 31: the header-record service.
status_t yzrhset(header_record_request* request);
}

}  // namespace recs
