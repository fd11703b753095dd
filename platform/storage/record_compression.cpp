// Compressed members of the stand-in engine: see record_compression.h.
#include "platform/storage/record_compression.h"
#include "platform/storage/storage_engine_areas.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "host/compression.h"
#include "host/libraries.h"
#include "host/storage_engine.h"
#include "platform/storage/compression.h"
#include "platform/host.h"
#include "platform/storage/storage_engine.h"
#include "runtime/support/bytes.h"

namespace platform {

namespace {

constexpr std::uint32_t HEADER = 24;
constexpr std::uint32_t ENTRY = 12;

// Buffers of an open: the compressed form of the record being added (the
// handle's compression buffer) and the expanded record a read hands out.
struct open_buffers {
  std::vector<std::uint8_t> compressed;
  std::vector<std::uint8_t> expanded;
};

struct compression_state {
  std::mutex lock;
  std::map<const void*, open_buffers> buffers;
};

open_buffers& buffers_of(const void* open) {
  auto& s = host::current().area<compression_state>();
  std::lock_guard<std::mutex> g(s.lock);
  return s.buffers[open];
}

std::uint16_t slots(const std::uint8_t* page) { return kiv::load_u16(page + 18); }
std::uint8_t* entry_of(std::uint8_t* page, std::uint32_t s) { return page + HEADER + ENTRY * (s - 1); }
const std::uint8_t* entry_of(const std::uint8_t* page, std::uint32_t s) {
  return page + HEADER + ENTRY * (s - 1);
}

}  // namespace

bool compressed_member(const ::host::member_shared_block& s) {
  return (s.options & ::host::MO_PACKED) == 0 && (s.options & ::host::MO_SLOTS_WITH_FREE) != 0;
}

status_t make_compressed_member(member_open* m) {
  if (m == nullptr || !m->update) return ::host::RS_NOT_SUPPORTED;
  ::host::member_shared_block& s = *m->handle.shared;
  if (member_pages(m) >= FIRST_DATA_PAGE || s.first_page != 0) return ::host::RS_NOT_SUPPORTED;
  // Records per page vary with their stored lengths: numbers come from the
  // record-number index (one entry per page) and the pages' number bases.
  s.options = ::host::MO_SLOTS_WITH_FREE | ::host::MO_NUMBERS | ::host::MO_NUMBER_INDEX;
  s.packed_bitmap_offset = 0;  // slotted pages carry no bitmap
  open_compression(m);
  give_compression_buffer(m);
  return ST_OK;
}

namespace {

// The record-number index of a member opened again: the engine keeps it in
// memory only, so the first open rebuilds it from the pages, one entry per
// page keyed by the number of its last record (deleted records keep their
// numbers; entries in the second state have none).
void rebuild_number_index(member_open* m) {
  ::host::record_layer_handle& h = m->handle;
  ::host::member_shared_block& s = *h.shared;
  if ((s.options & ::host::MO_NUMBER_INDEX) == 0 || s.first_page == 0 || s.current_entry.page != 0 ||
      s.record_count == ::host::UNKNOWN_COUNT)
    return;
  std::uint32_t numbered = 0;
  for (std::uint32_t p = s.first_page; p <= s.last_page; ++p) {
    ::host::page_record* r = nullptr;
    if (st_failed(host_call<::host::yzbread_slot>(h.file, static_cast<std::int32_t>(p), 0u, &r))) return;
    const std::uint8_t* page = r->buffer;
    std::uint32_t on_page = 0;
    const bool data = (page[17] & 0x04) == 0 && sound_slotted_page(s, page);
    for (std::uint32_t i = 1; data && i < slots(page); ++i) {
      const std::uint8_t flags = entry_of(page, i)[8];
      if ((flags & 0x03) != 0x02 && (flags & 0x08) == 0) ++on_page;
    }
    host_call<::host::yzbrlsp_slot>(h.file, r);
    if (on_page == 0) continue;
    numbered += on_page;
    const ::host::number_index_entry entry{p, static_cast<std::uint16_t>(on_page), 0};
    std::uint8_t key[4] = {static_cast<std::uint8_t>(numbered >> 24), static_cast<std::uint8_t>(numbered >> 16),
                           static_cast<std::uint8_t>(numbered >> 8), static_cast<std::uint8_t>(numbered)};
    if (st_failed(host_call<::host::yziinsv_slot>(h.number_index, key, 4, &entry))) return;
    s.previous_entry = s.current_entry;
    s.current_entry = entry;
  }
}

}  // namespace

void open_compression(member_open* m) {
  ::host::record_layer_handle& h = m->handle;
  if (!compressed_member(*h.shared)) return;
  rebuild_number_index(m);
  open_buffers& b = buffers_of(m);
  b.compressed.assign(h.shared->record_length, 0);
  b.expanded.assign(h.shared->record_length, 0);
  h.compression_buffer = b.compressed.data();
  h.compression.callback = &record_compression;
  h.state = static_cast<std::uint16_t>(h.state | ::host::HS_COMPRESSION);
}

status_t record_compression(::host::compression_request* r) {
  if (r == nullptr) return ::host::RS_NOT_SUPPORTED;
  if (r->operation == 4) return ST_OK;
  if (r->length_in < 0 || r->length_out < 0 || (r->operation != 2 && r->operation != 3))
    return ::host::RS_NOT_SUPPORTED;
  // Compress: the record in, the member's record length as capacity.
  // Expand: the capacity in length_in, the stored length in length_out.
  const bool compress = r->operation == 2;
  ::compression_request c{};
  c.routine = &compression_service;
  c.operation = compress ? COMPRESS : EXPAND;
  c.input = r->input;
  c.input_length = static_cast<std::uint32_t>(compress ? r->length_in : r->length_out);
  c.output = r->output;
  c.output_length = static_cast<std::uint32_t>(compress ? r->length_out : r->length_in);
  status_t st = run_compression(&c);
  if (compress && st_code(st) == st_code(ST_NO_GAIN)) return ::host::RS_STORE_UNCOMPRESSED;
  if (st != ST_OK) return st;
  r->length_out = static_cast<std::int32_t>(c.output_length);
  return ST_OK;
}

void init_slotted_page(const ::host::member_shared_block& s, std::uint8_t* page) {
  std::memset(page + 8, 0, s.page_size - 8);
  const std::uint32_t free_offset = HEADER + ENTRY;
  kiv::store_u32(page + 12, s.page_size - free_offset);
  kiv::store_u16(page + 18, 1);
  std::uint8_t* e = entry_of(page, 1);
  kiv::store_u32(e, free_offset);
  kiv::store_u32(e + 4, s.page_size - free_offset);
  e[8] = 0x01;
}

// Every entry and area lies in the page, no area overlaps the directory, the
// free area follows the directory, and a live record's stored length fits
// its form: R bytes plain, 1 to R - 1 compressed.
bool sound_slotted_page(const ::host::member_shared_block& s, const std::uint8_t* page) {
  const std::uint32_t n = slots(page);
  if (page[17] != 0 || n < 1 || kiv::load_u16(page + 20) != 0) return false;
  const std::uint64_t directory_end = HEADER + static_cast<std::uint64_t>(ENTRY) * n;
  if (directory_end > s.page_size) return false;
  for (std::uint32_t i = 1; i <= n; ++i) {
    const std::uint8_t* e = entry_of(page, i);
    const std::uint32_t offset = kiv::load_u32(e), length = kiv::load_u32(e + 4);
    if (static_cast<std::uint64_t>(offset) + length > s.page_size) return false;
    if (i == n) {
      if (offset < directory_end) return false;
      continue;
    }
    if (length != 0 && offset < directory_end) return false;
    if (slotted_deleted(page, i)) continue;
    if ((e[8] & 0x04) != 0 ? length == 0 || length >= s.record_length : length != s.record_length)
      return false;
  }
  return true;
}

bool slotted_deleted(const std::uint8_t* page, std::uint32_t slot) {
  if (slot < 1 || slot >= slots(page)) return true;
  const std::uint8_t flags = entry_of(page, slot)[8];
  return (flags & 0x03) != 0 || (flags & 0x08) != 0;
}

bool slotted_room(const ::host::member_shared_block& s, const std::uint8_t* page, std::uint32_t length) {
  const std::uint32_t n = slots(page);
  if (n >= 0xFFFE) return false;
  // A record's worth of bytes stays free, so that an update of a record
  // that no longer compresses finds room on its page.
  return static_cast<std::uint64_t>(length) + ENTRY + s.record_length <= kiv::load_u32(entry_of(page, n) + 4);
}

void place_slotted(std::uint8_t* page, std::uint32_t length, std::uint16_t& slot, std::uint8_t*& entry,
                   std::uint8_t*& area) {
  const std::uint32_t n = slots(page);
  std::uint8_t* free_entry = entry_of(page, n);
  const std::uint32_t offset = kiv::load_u32(free_entry), free = kiv::load_u32(free_entry + 4);
  std::uint8_t* next = entry_of(page, n + 1);
  kiv::store_u32(next, offset + ENTRY);
  kiv::store_u32(next + 4, free - ENTRY - length);
  next[8] = 0x01;
  next[9] = 0;
  kiv::store_u32(free_entry, offset + free - length);
  kiv::store_u32(free_entry + 4, length);
  free_entry[8] = 0x01;  // the record layer clears it once the record is in
  free_entry[9] = 0;
  kiv::store_u16(page + 18, static_cast<std::uint16_t>(n + 1));
  kiv::store_u32(page + 12, kiv::load_u32(page + 12) - ENTRY - length);
  slot = static_cast<std::uint16_t>(n);
  entry = free_entry;
  area = page + offset + free - length;
}

status_t slotted_record(::host::record_layer_handle* h, std::uint8_t* page, std::uint32_t slot,
                        std::uint8_t*& record) {
  const ::host::member_shared_block& s = *h->shared;
  if (slot < 1 || slot >= slots(page)) return ::host::SE_BAD_ID;
  const std::uint8_t* e = entry_of(page, slot);
  const std::uint32_t offset = kiv::load_u32(e), length = kiv::load_u32(e + 4);
  if (static_cast<std::uint64_t>(offset) + length > s.page_size) return ::host::SE_DAMAGED_PAGE;
  if ((e[8] & 0x04) == 0) {
    if (length != s.record_length) return ::host::RS_TOO_LONG;
    record = page + offset;
    return ST_OK;
  }
  if (length >= s.record_length) return ::host::RS_TOO_LONG;
  open_buffers& b = buffers_of(h->engine_private);
  b.expanded.assign(s.record_length, 0);
  ::host::compression_request c{};
  c.operation = 3;
  c.length_in = static_cast<std::int32_t>(s.record_length);
  c.length_out = static_cast<std::int32_t>(length);
  c.input = page + offset;
  c.output = b.expanded.data();
  status_t st = record_compression(&c);
  if (st_failed(st)) return st;
  // Tokens that make fewer bytes than a record are damage too.
  if (c.length_out != static_cast<std::int32_t>(s.record_length)) return ST_COMPRESSION_DAMAGED;
  record = b.expanded.data();
  return ST_OK;
}

status_t count_compressed(member_open* m, std::uint64_t& compressed, std::uint64_t& plain) {
  compressed = plain = 0;
  const ::host::member_shared_block& s = *m->handle.shared;
  if (!compressed_member(s)) return ST_OK;
  for (std::uint32_t p = FIRST_DATA_PAGE; p <= member_pages(m); ++p) {
    ::host::page_record* r = nullptr;
    status_t st = host_call<::host::yzbread_slot>(m->handle.file, static_cast<std::int32_t>(p), 0u, &r);
    if (st_failed(st)) return st;
    const std::uint8_t* page = r->buffer;
    if ((page[17] & 0x04) == 0) {
      if (!sound_slotted_page(s, page)) {
        host_call<::host::yzbrlsp_slot>(m->handle.file, r);
        return ::host::SE_DAMAGED_PAGE;
      }
      for (std::uint32_t i = 1; i < slots(page); ++i) {
        if (slotted_deleted(page, i)) continue;
        ++((entry_of(page, i)[8] & 0x04) != 0 ? compressed : plain);
      }
    }
    host_call<::host::yzbrlsp_slot>(m->handle.file, r);
  }
  return ST_OK;
}

}  // namespace platform
