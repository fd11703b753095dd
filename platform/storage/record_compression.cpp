// Compressed members of the stand-in engine: see record_compression.h.
#include "platform/storage/record_compression.h"
#include "platform/storage/storage_engine_areas.h"

#include <algorithm>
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
  // The page that took a member's last moved record, by shared block.
  std::map<const void*, std::uint32_t> copy_pages;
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

// Whether page p is one of the header-extension pages the member's header
// page table lists.
bool listed_in_header_table(const ::host::member_shared_block& s, std::uint32_t p) {
  for (std::int32_t i = 0; s.header_pages != nullptr && i < s.header_page_count; ++i)
    if (s.header_pages[i] == p) return true;
  return false;
}

// Enters page p in the number index as holding the records numbered up to
// last.
bool enter_page(::host::record_layer_handle& h, std::uint32_t p, std::uint32_t on_page, std::uint32_t last) {
  ::host::member_shared_block& s = *h.shared;
  const ::host::number_index_entry entry{p, static_cast<std::uint16_t>(on_page), 0};
  std::uint8_t key[4] = {static_cast<std::uint8_t>(last >> 24), static_cast<std::uint8_t>(last >> 16),
                         static_cast<std::uint8_t>(last >> 8), static_cast<std::uint8_t>(last)};
  if (st_failed(host_call<::host::yziinsv_slot>(h.number_index, key, 4, &entry))) return false;
  s.previous_entry = s.current_entry;
  s.current_entry = entry;
  return true;
}

}  // namespace

// The record-number index of a member opened again: the engine keeps it in
// memory only, so the first open rebuilds it from the pages, one entry per
// page keyed by the number of its last record (deleted records keep their
// numbers; entries in the second state have none). A page that cannot be
// read, is not a sound slotted page, or says it holds no records without
// being one of the member's header pages is damage: its records cannot be
// counted, so every number from there on is given to that page, where a read
// is refused as damaged instead of landing on a later record.
void number_compressed_member(member_open* m) {
  ::host::record_layer_handle& h = m->handle;
  ::host::member_shared_block& s = *h.shared;
  if (!compressed_member(s) || (s.options & ::host::MO_NUMBER_INDEX) == 0 || s.first_page == 0 ||
      s.current_entry.page != 0 || s.record_count == ::host::UNKNOWN_COUNT)
    return;
  std::uint32_t numbered = 0;
  for (std::uint32_t p = s.first_page; p <= s.last_page; ++p) {
    ::host::page_record* r = nullptr;
    bool damaged = st_failed(host_call<::host::yzbread_slot>(h.file, static_cast<std::int32_t>(p), 0u, &r));
    std::uint32_t on_page = 0;
    if (!damaged) {
      const std::uint8_t* page = r->buffer;
      const bool no_records = (page[17] & 0x04) != 0;
      // Without the header page table no such page can be judged: it is
      // passed over as the header page it says it is.
      if (no_records)
        damaged = s.header_tables_loaded && !listed_in_header_table(s, p);
      else
        damaged = !sound_slotted_page(s, page);
      for (std::uint32_t i = 1; !no_records && !damaged && i < slots(page); ++i) {
        const std::uint8_t flags = entry_of(page, i)[8];
        if ((flags & 0x03) != 0x02 && (flags & 0x08) == 0) ++on_page;
      }
      host_call<::host::yzbrlsp_slot>(h.file, r);
    }
    if (damaged) {
      s.state |= ::host::MS_DAMAGED;
      const std::uint32_t last = std::max(s.record_count, numbered + 1);
      enter_page(h, p, last - numbered, last);
      return;
    }
    if (on_page == 0) continue;
    numbered += on_page;
    if (!enter_page(h, p, on_page, numbered)) return;
  }
}

void open_compression(member_open* m) {
  ::host::record_layer_handle& h = m->handle;
  if (!compressed_member(*h.shared)) return;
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
    if (i < n && (e[8] & 0x03) == 0x03) {
      // A moved record keeps no area: its entry names its copy.
      if (length != 0) return false;
      continue;
    }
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
  return (flags & 0x03) == 0x01 || (flags & 0x03) == 0x02 || (flags & 0x08) != 0;
}

void compact_slotted(std::uint8_t* page, std::uint32_t page_size) {
  const std::uint32_t n = slots(page);
  std::vector<std::uint8_t*> kept;
  for (std::uint32_t i = 1; i < n; ++i) {
    std::uint8_t* e = entry_of(page, i);
    if (kiv::load_u32(e + 4) == 0) continue;
    if ((e[8] & 0x03) == 0x01) {
      kiv::store_u32(e, page_size);  // a deleted record's bytes become free space
      kiv::store_u32(e + 4, 0);
      continue;
    }
    kept.push_back(e);
  }
  // Highest area first: each moves up to just below the one placed before
  // it, over its own old place or space already given up.
  std::sort(kept.begin(), kept.end(),
            [](const std::uint8_t* a, const std::uint8_t* b) { return kiv::load_u32(a) > kiv::load_u32(b); });
  std::uint32_t top = page_size;
  for (std::uint8_t* e : kept) {
    const std::uint32_t length = kiv::load_u32(e + 4);
    std::memmove(page + top - length, page + kiv::load_u32(e), length);
    top -= length;
    kiv::store_u32(e, top);
  }
  std::uint8_t* f = entry_of(page, n);
  kiv::store_u32(f + 4, top - kiv::load_u32(f));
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

namespace {

// A record of length stored bytes as the member means it: plain where it
// lies, or expanded into the open's read buffer.
status_t stored_record(::host::record_layer_handle* h, const std::uint8_t* stored, std::uint32_t length,
                       bool compressed, std::uint8_t*& record) {
  const ::host::member_shared_block& s = *h->shared;
  if (!compressed) {
    if (length != s.record_length) return ::host::RS_TOO_LONG;
    record = const_cast<std::uint8_t*>(stored);
    return ST_OK;
  }
  if (length >= s.record_length) return ::host::RS_TOO_LONG;
  open_buffers& b = buffers_of(h->engine_private);
  b.expanded.assign(s.record_length, 0);
  ::host::compression_request c{};
  c.operation = 3;
  c.length_in = static_cast<std::int32_t>(s.record_length);
  c.length_out = static_cast<std::int32_t>(length);
  c.input = const_cast<std::uint8_t*>(stored);
  c.output = b.expanded.data();
  status_t st = record_compression(&c);
  if (st_failed(st)) return st;
  // Tokens that make fewer bytes than a record are damage too.
  if (c.length_out != static_cast<std::int32_t>(s.record_length)) return ST_COMPRESSION_DAMAGED;
  record = b.expanded.data();
  return ST_OK;
}

// A moved record's entry (state 3) keeps no area: its offset field names
// the page of the record's copy, its last two bytes the copy's slot. The
// copy is a second-state entry (no record of its own: reads, numbering and
// counts pass it by) on a page of copies after the member's data pages.
void copy_named(const std::uint8_t* e, std::uint32_t& page, std::uint16_t& slot) {
  page = kiv::load_u32(e);
  slot = kiv::load_u16(e + 10);
}

void name_copy(std::uint8_t* e, std::uint32_t page, std::uint16_t slot, std::int32_t z) {
  kiv::store_u32(e, page);
  kiv::store_u32(e + 4, 0);
  kiv::store_u16(e + 10, slot);
  e[8] = static_cast<std::uint8_t>((e[8] & ~0x07) | 0x03 | (z >= 0 ? 0x04 : 0));
}

// The copy page p pinned when it is one (a sound slotted page), else null.
::host::page_record* copy_page(::host::record_layer_handle* h, std::uint32_t p) {
  ::host::page_record* pr = nullptr;
  if (st_failed(host_call<::host::yzbread_slot>(h->file, static_cast<std::int32_t>(p), 0u, &pr))) return nullptr;
  if ((pr->buffer[17] & 0x07) == 0 && sound_slotted_page(*h->shared, pr->buffer)) return pr;
  host_call<::host::yzbrlsp_slot>(h->file, pr);
  return nullptr;
}

std::uint32_t& remembered_copy_page(const ::host::member_shared_block* s) {
  auto& c = host::current().area<compression_state>();
  std::lock_guard<std::mutex> g(c.lock);
  return c.copy_pages[s];
}

// Stores the n bytes of a moved record (z not negative: stored compressed)
// on the member's copy page, or on a new one when that page is full.
status_t place_copy(::host::record_layer_handle* h, const std::uint8_t* r, std::int32_t n, std::int32_t z,
                    std::uint32_t& page, std::uint16_t& slot) {
  ::host::member_shared_block& s = *h->shared;
  std::uint32_t& remembered = remembered_copy_page(&s);
  const auto length = static_cast<std::uint32_t>(n);
  ::host::page_record* pr = remembered != 0 ? copy_page(h, remembered) : nullptr;
  if (pr != nullptr) {
    const std::uint8_t* p = pr->buffer;
    if (slots(p) >= 0xFFFE ||
        static_cast<std::uint64_t>(length) + ENTRY > kiv::load_u32(entry_of(p, slots(p)) + 4)) {
      host_call<::host::yzbrlsp_slot>(h->file, pr);
      pr = nullptr;
    }
  }
  if (pr == nullptr) {
    status_t st = host_call<::host::yzbread_slot>(h->file, ::host::NEW_PAGE, 0u, &pr);
    if (st_failed(st)) return st;
    init_slotted_page(s, pr->buffer);
    if (pr->page > s.file_last_page) s.file_last_page = pr->page;
    remembered = pr->page;
  }
  std::uint8_t* entry = nullptr;
  std::uint8_t* area = nullptr;
  place_slotted(pr->buffer, length, slot, entry, area);
  std::memcpy(area, r, length);
  entry[8] = static_cast<std::uint8_t>(0x02 | (z >= 0 ? 0x04 : 0));
  pr->dirty = 1;
  page = pr->page;
  return host_call<::host::yzbrlsp_slot>(h->file, pr);
}

// The copy a moved record's entry names, sound and in the second state.
std::uint8_t* named_copy(::host::page_record* pr, std::uint16_t slot) {
  std::uint8_t* p = pr->buffer;
  if (slot < 1 || slot >= slots(p)) return nullptr;
  std::uint8_t* c = entry_of(p, slot);
  return (c[8] & 0x0B) == 0x02 ? c : nullptr;
}

// Gives up the copy of a moved record: its area freed, its entry deleted
// in the second state. False when the entry names no copy.
bool drop_copy(::host::record_layer_handle* h, const std::uint8_t* e) {
  std::uint32_t cp = 0;
  std::uint16_t cs = 0;
  copy_named(e, cp, cs);
  ::host::page_record* pr = copy_page(h, cp);
  if (pr == nullptr) return false;
  std::uint8_t* c = named_copy(pr, cs);
  bool ok = c != nullptr && !st_failed(host_call<::host::yzrramv_slot>(c, 0, pr->buffer));
  if (ok) {
    c[8] = static_cast<std::uint8_t>((c[8] & ~0x03) | 0x01 | 0x08);
    pr->dirty = 1;
  }
  host_call<::host::yzbrlsp_slot>(h->file, pr);
  return ok;
}

// A moved record, read from its copy into the open's read buffer (the
// copy's page is not kept pinned).
status_t moved_record(::host::record_layer_handle* h, const std::uint8_t* e, std::uint8_t*& record) {
  std::uint32_t cp = 0;
  std::uint16_t cs = 0;
  copy_named(e, cp, cs);
  ::host::page_record* pr = copy_page(h, cp);
  if (pr == nullptr) return ::host::SE_DAMAGED_PAGE;
  const std::uint8_t* c = named_copy(pr, cs);
  status_t st = ::host::SE_DAMAGED_PAGE;
  if (c != nullptr) {
    std::uint8_t* copy = nullptr;
    st = stored_record(h, pr->buffer + kiv::load_u32(c), kiv::load_u32(c + 4), (c[8] & 0x04) != 0, copy);
    open_buffers& b = buffers_of(h->engine_private);
    if (!st_failed(st) && copy != b.expanded.data()) b.expanded.assign(copy, copy + h->shared->record_length);
    record = b.expanded.data();
  }
  host_call<::host::yzbrlsp_slot>(h->file, pr);
  return st;
}

}  // namespace

status_t slotted_record(::host::record_layer_handle* h, std::uint8_t* page, std::uint32_t slot,
                        std::uint8_t*& record) {
  const ::host::member_shared_block& s = *h->shared;
  if (slot < 1 || slot >= slots(page)) return ::host::SE_BAD_ID;
  const std::uint8_t* e = entry_of(page, slot);
  if ((e[8] & 0x03) == 0x03) return moved_record(h, e, record);
  const std::uint32_t offset = kiv::load_u32(e), length = kiv::load_u32(e + 4);
  if (static_cast<std::uint64_t>(offset) + length > s.page_size) return ::host::SE_DAMAGED_PAGE;
  return stored_record(h, page + offset, length, (e[8] & 0x04) != 0, record);
}

status_t move_slotted_record(::host::record_layer_handle* h, const std::uint8_t* r, std::int32_t n,
                             std::int32_t z, const ::host::record_id& id) {
  ::host::member_shared_block& s = *h->shared;
  if (r == nullptr || n <= 0 || static_cast<std::uint32_t>(n) > s.record_length) return ::host::RS_NOT_SUPPORTED;
  ::host::page_record* pr = copy_page(h, id.page);
  if (pr == nullptr) return ::host::SE_BAD_ID;
  std::uint8_t* page = pr->buffer;
  if (id.slot < 1 || id.slot >= slots(page) || (entry_of(page, id.slot)[8] & 0x0B) != 0) {
    host_call<::host::yzbrlsp_slot>(h->file, pr);
    return ::host::SE_BAD_ID;
  }
  std::uint32_t cp = 0;
  std::uint16_t cs = 0;
  status_t st = place_copy(h, r, n, z, cp, cs);
  std::uint8_t* e = entry_of(page, id.slot);
  if (!st_failed(st)) st = host_call<::host::yzrramv_slot>(e, 0, page);
  if (!st_failed(st)) {
    name_copy(e, cp, cs, z);
    pr->dirty = 1;
  }
  status_t released = host_call<::host::yzbrlsp_slot>(h->file, pr);
  return st_failed(st) ? st : released;
}

status_t change_moved_record(::host::record_layer_handle* h, std::uint8_t* page, std::uint32_t slot,
                             const std::uint8_t* r, std::int32_t n, std::int32_t z) {
  const ::host::member_shared_block& s = *h->shared;
  if (slot < 1 || slot >= slots(page) || (entry_of(page, slot)[8] & 0x03) != 0x03) return ::host::SE_BAD_ID;
  if (r != nullptr && (n <= 0 || static_cast<std::uint32_t>(n) > s.record_length)) return ::host::RS_NOT_SUPPORTED;
  std::uint8_t* e = entry_of(page, slot);
  if (!drop_copy(h, e)) return ::host::SE_DAMAGED_PAGE;
  if (r == nullptr) {
    // Deleted where it was, with an empty area at the free area's end.
    const std::uint8_t* f = entry_of(page, slots(page));
    kiv::store_u32(e, kiv::load_u32(f) + kiv::load_u32(f + 4));
    kiv::store_u32(e + 4, 0);
    kiv::store_u16(e + 10, 0);
    e[8] = static_cast<std::uint8_t>((e[8] & ~0x03) | 0x01);
    page[16] |= 0x80;
    return ST_OK;
  }
  std::uint32_t cp = 0;
  std::uint16_t cs = 0;
  status_t st = place_copy(h, r, n, z, cp, cs);
  if (!st_failed(st)) name_copy(e, cp, cs, z);
  return st;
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
