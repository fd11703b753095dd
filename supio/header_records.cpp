// Header records of a member: typed, variable-length records kept beside the
// data records, on the member header page (page 1 from slot 4 up to the
// boundary id) and on header-extension pages appended to the member file.
// An open that keeps them among its data records (layer state 0x80, on a
// member of a type other than 0) has the record layer store them as records
// of type "3" (header_service.cpp); only the type table follows them there.
//
// A stored header record is its slot's record area:
//
//   offset      width   field
//   0           4       header record type (signed, machine order)
//   4           n       the caller's record
//   4 + n       8       reserved, zero
//
// A member whose records pass through a record transform frames them in the
// transform's widths instead (prefix: the descriptor's key width, suffix:
// its suffix width) and stores them as the transform encodes them; the
// type word is then read by decoding the first four bytes, and a record is
// handed out decoded and without its frame. Its header pages charge the
// descriptor's slot entry size for each slot, and a new page's free area
// starts at the descriptor's first free offset.
//
// A header-extension page is a slotted page: the 24-byte page header (+8
// the count of deleted slots that can be reused, +12 free bytes, +17 flags B
// 0x04, +18 the slot count including the free-area entry, 0xFFFF when the
// page takes no new slot, +20 a copy of the slot count), then 12-byte slot
// entries {u32 offset, u32 length, flags, generation, 2 bytes}; the last
// entry describes the free area, and record areas fill the page from its
// end downward.
//
// The boundary id of the member (shared block boundary_page and
// boundary_slot) is the end of the header area of page 1: header records
// live at or before it on page 1 and on the extension pages above it; data
// records lie after it, so none of them is ever read as a header record and
// every one of them can be deleted.
//
// The member's two tables (the extension pages with their free figures, the
// type descriptors with their first and last ids) live in the shared block
// and are changed only under the member lock, or by an open that does not
// take it.
#include "supio/header_records.h"

#include <cstring>

#include "host/libraries.h"
#include "host/status.h"
#include "host/storage_engine.h"
#include "runtime/support/bytes.h"

namespace recs {

using host::header_record_state;
using host::header_type_descriptor;

namespace {

constexpr std::uint32_t SLOT_ENTRY = 12;
constexpr std::uint32_t FIRST_ENTRY = 24;
constexpr std::uint32_t NEW_PAGE_FREE_OFFSET = 36;
constexpr std::int32_t MOST_TYPES = 32764;
constexpr std::int32_t MOST_PAGES = 32763;

// Slot entry s (1-based) of a slotted page.
std::uint8_t* entry(std::uint8_t* page, std::uint32_t s) { return page + FIRST_ENTRY + SLOT_ENTRY * (s - 1); }
std::uint32_t entry_offset(const std::uint8_t* e) { return kiv::load_u32(e); }
std::uint32_t entry_length(const std::uint8_t* e) { return kiv::load_u32(e + 4); }

// The slot count of a header page: +18, or its copy at +20 when the page
// takes no new slot.
std::uint32_t slot_total(const std::uint8_t* page) {
  std::uint16_t n = kiv::load_u16(page + 18);
  return n == 0xFFFF ? kiv::load_u16(page + 20) : n;
}

bool extension_page(const member_shared_block* s, std::uint32_t page) { return page > s->boundary_page; }

// A page past the boundary that is no listed header page, where a member
// of a type other than 0 may keep header records among its data records:
// the walk does not read data pages, and an id there is no damage.
bool data_page_of_headers(const member_shared_block* s, std::uint32_t page) {
  return s->member_type != 0 && page > s->boundary_page && header_page_index(s, page) < 0;
}

}  // namespace

bool transformed(const member_shared_block* s) {
  return (s->transform_flags & host::TF_TRANSFORM) != 0 && s->transform != nullptr;
}

header_widths widths_of(const member_shared_block* s) {
  header_widths w{PREFIX, SUFFIX, SLOT_ENTRY, NEW_PAGE_FREE_OFFSET};
  if (!transformed(s)) return w;
  // A descriptor's widths are used only within bounds that keep a slot's
  // frame and the page's directory inside the page.
  const host::transform_descriptor* t = s->transform;
  if (t->key_width == 4 || t->key_width == 8) w.prefix = static_cast<std::uint32_t>(t->key_width);
  if (t->suffix_width >= 0 && t->suffix_width <= 64) w.suffix = static_cast<std::uint32_t>(t->suffix_width);
  if (t->slot_entry_size >= 12 && t->slot_entry_size <= 64) w.overhead = static_cast<std::uint32_t>(t->slot_entry_size);
  if (t->first_free >= static_cast<std::int32_t>(FIRST_ENTRY + w.overhead) && t->first_free <= 256)
    w.first_free = static_cast<std::uint32_t>(t->first_free);
  return w;
}

namespace {

// Runs the four bytes of word through the member's transform by kind; they
// stay as they are when the transform gives nothing back.
status_t transform_word(record_layer_handle* h, std::int32_t kind, std::uint8_t word[4]) {
  std::uint8_t in[4];
  std::memcpy(in, word, 4);
  host::transform_request tr{};
  tr.handle_or_output = h;
  tr.input = in;
  tr.length = 4;
  tr.kind = kind;
  tr.flags_or_length = host::TRANSFORM_TYPE_WORD;
  status_t r = host::yzrtran(&tr);
  if (st_failed(r)) return r;
  if (tr.output != nullptr) std::memcpy(word, tr.output, 4);
  return ST_OK;
}

}  // namespace

bool stored_head(record_layer_handle* h, const std::uint8_t* stored, std::uint8_t head[4]) {
  std::memcpy(head, stored, 4);
  return !transformed(h->shared) || !st_failed(transform_word(h, host::TRANSFORM_DECODE, head));
}

status_t write_type_word(record_layer_handle* h, std::uint8_t* at, std::int32_t type) {
  kiv::store_u32(at, static_cast<std::uint32_t>(type));
  return transformed(h->shared) ? transform_word(h, host::TRANSFORM_RECORD, at) : ST_OK;
}

bool id_lower(const record_id& a, const record_id& b) {
  return a.page < b.page || (a.page == b.page && a.slot < b.slot);
}

std::int32_t header_page_index(const member_shared_block* s, std::uint32_t page) {
  for (std::int32_t i = 0; i < s->header_page_count; ++i)
    if (s->header_pages[i] == page) return i;
  return -1;
}

// A header page is sound when its slot entries lie within the page, the
// free area (the last entry) lies between them and the page end, and every
// record area lies inside the page above the free area; anything else is
// damage, answered before any field is used. A record area reaching into
// the free area would be moved over by the next grow or shrink.
bool sound_header_page(const member_shared_block* s, const std::uint8_t* page) {
  const std::uint32_t n = slot_total(page);
  const std::uint64_t entries_end = FIRST_ENTRY + static_cast<std::uint64_t>(SLOT_ENTRY) * n;
  if (n < 1 || entries_end > s->page_size) return false;
  auto* p = const_cast<std::uint8_t*>(page);
  const std::uint8_t* f = entry(p, n);
  const std::uint64_t free_end = static_cast<std::uint64_t>(entry_offset(f)) + entry_length(f);
  if (entry_offset(f) < entries_end || free_end > s->page_size) return false;
  for (std::uint32_t i = 1; i < n; ++i) {
    const std::uint8_t* e = entry(p, i);
    const std::uint64_t end = static_cast<std::uint64_t>(entry_offset(e)) + entry_length(e);
    if (end > s->page_size) return false;
    if (entry_length(e) != 0 && entry_offset(e) < free_end) return false;
  }
  return true;
}

status_t release_header_lock(record_layer_handle* h, bool changed) {
  header_record_state* st = h->header;
  if ((st->flags & host::HC_PAGE_LOCKED) == 0) return ST_OK;
  if (changed) st->pinned->dirty = 1;
  --st->pinned->exclusive_holders;
  st->flags = static_cast<std::uint16_t>(st->flags & ~host::HC_PAGE_LOCKED);
  return give_lock(&st->pinned->lock);
}

status_t lock_header_page(record_layer_handle* h) {
  header_record_state* st = h->header;
  if ((h->state & host::HS_LOCK_PAGES) == 0 || (st->flags & host::HC_PAGE_LOCKED) != 0) return ST_OK;
  status_t r = take_lock(&st->pinned->lock);
  if (st_failed(r)) return r;
  ++st->pinned->exclusive_holders;
  st->flags = static_cast<std::uint16_t>(st->flags | host::HC_PAGE_LOCKED);
  return ST_OK;
}

const std::uint8_t* page_view(const member_shared_block* s, const host::page_record* pcb) {
  if (transformed(s) && pcb->transformed_copy != nullptr && pcb->transformed_length == s->page_size)
    return pcb->transformed_copy;
  return pcb->buffer;
}

bool private_copy(const record_layer_handle* h) { return (h->page_mode & host::PM_PRIVATE_COPY) != 0; }

// The private copy goes back into the page buffer through the member's
// transform (kind 136). Only a working copy apart from the page buffer is
// written back: one that is the page buffer itself holds every change
// already, and encoding it onto itself would code it twice.
status_t yzrhbrl(record_layer_handle* h) {
  header_record_state* st = h->header;
  if (st == nullptr || st->page == 0 || st->pinned == nullptr || st->work == nullptr || st->work == st->buffer)
    return ST_OK;
  st->pinned->dirty = 1;
  const bool locked_here = (st->flags & host::HC_PAGE_LOCKED) == 0;
  status_t r = lock_header_page(h);
  if (!st_failed(r)) {
    host::transform_request tr{};
    tr.handle_or_output = h;
    tr.key = const_cast<void*>(h->transform_key);
    tr.output = st->buffer;
    tr.input = st->work;
    tr.length = static_cast<std::int32_t>(h->shared->page_size);
    tr.kind = host::TRANSFORM_PAGE;
    r = host::yzrtran(&tr);
    if (locked_here) {
      status_t released = release_header_lock(h, true);
      if (!st_failed(r) && st_failed(released)) r = released;
    }
  }
  if (st_failed(r)) mark_damaged(h->shared);
  return r;
}

status_t unpin_header_page(record_layer_handle* h) {
  header_record_state* st = h->header;
  if (st->page == 0) return ST_OK;
  status_t r = release_header_lock(h, true);
  status_t written = private_copy(h) ? yzrhbrl(h) : ST_OK;
  if (!st_failed(r)) r = written;
  status_t released = host::yzbrlsp(h->file, st->pinned);
  if (io_failure(released)) mark_damaged(h->shared);
  st->page = 0;
  st->pinned = nullptr;
  st->buffer = st->work = nullptr;
  st->work_length = 0;
  return st_failed(r) ? r : released;
}

status_t pin_header_page(record_layer_handle* h, std::uint32_t page) {
  header_record_state* st = h->header;
  member_shared_block* s = h->shared;
  if (st->page == page) return ST_OK;
  status_t r = unpin_header_page(h);
  if (st_failed(r)) return r;
  host::page_record* pcb = nullptr;
  r = host::yzbread(h->file, static_cast<std::int32_t>(page), 32, &pcb);
  if (st_failed(r)) {
    if (io_failure(r)) mark_damaged(s);
    return r;
  }
  // A page that cannot be worked on is not kept pinned: a later call for
  // the same page would take it as checked.
  auto refuse = [&](status_t why, bool damaged) {
    if (damaged) mark_damaged(s);
    host::yzbrlsp(h->file, pcb);
    return why;
  };
  const std::uint8_t* work = pcb->buffer;
  std::uint32_t work_length = 0;
  if (transformed(s) && pcb->transformed_copy != nullptr) {
    // The host's copy must be a whole page: the slot directory and record
    // areas are read from it at page offsets.
    if (pcb->transformed_length != s->page_size) return refuse(host::SE_DAMAGED_PAGE, true);
    work = pcb->transformed_copy;
    work_length = pcb->transformed_length;
    if (private_copy(h) && (st->private_buffer == nullptr || st->private_size < s->page_size))
      return refuse(host::RS_NOT_SUPPORTED, false);
  }
  if ((extension_page(s, page) && (work[17] & 0x04) == 0) || !sound_header_page(s, work))
    return refuse(host::SE_DAMAGED_PAGE, true);
  st->page = page;
  st->pinned = pcb;
  st->buffer = st->work = pcb->buffer;
  st->work_length = work_length;
  if (work != pcb->buffer) {
    st->work = pcb->transformed_copy;
    if (private_copy(h)) {
      std::memcpy(st->private_buffer, pcb->transformed_copy, s->page_size);
      st->work = st->private_buffer;
    }
  }
  return ST_OK;
}

status_t pin_header_record(record_layer_handle* h, const record_id& id, std::uint8_t** record,
                           std::uint32_t* length) {
  member_shared_block* s = h->shared;
  if (id.page <= s->boundary_page || id.slot < 1) return host::RS_FORMAT;
  // The page is looked at before it is pinned: a link to a page that is no
  // header page is a format error of the link, not damage of the page.
  host::page_record* pcb = nullptr;
  status_t r = host::yzbread(h->file, static_cast<std::int32_t>(id.page), 32, &pcb);
  if (st_failed(r)) return r;
  const std::uint8_t* view = page_view(s, pcb);
  const bool header = (view[17] & 0x04) != 0 && sound_header_page(s, view);
  host::yzbrlsp(h->file, pcb);
  if (!header) return host::RS_FORMAT;
  if (st_failed(r = pin_header_page(h, id.page))) return r;
  std::uint8_t* page = h->header->work;
  if (id.slot >= slot_total(page)) return host::RS_FORMAT;
  std::uint8_t* e = entry(page, id.slot);
  if ((e[8] & 3) != 0) return host::RS_FORMAT;
  *record = page + entry_offset(e);
  *length = entry_length(e);
  return ST_OK;
}

status_t yzrhgps(member_shared_block* s) {
  if (s->header_page_count > MOST_PAGES) return host::RS_INCONSISTENT;
  host_pool* p = pool();
  const std::uint32_t n = static_cast<std::uint32_t>(s->header_page_count) + 4;
  auto* pages = p == nullptr ? nullptr : static_cast<std::uint32_t*>(p->allocate(p, 4 * n, POOL_ZERO_FILL));
  auto* free = p == nullptr ? nullptr : static_cast<std::int32_t*>(p->allocate(p, 4 * n, POOL_ZERO_FILL));
  if (pages == nullptr || free == nullptr) {
    if (pages != nullptr) p->release(p, pages, 4 * n, 0);
    if (free != nullptr) p->release(p, free, 4 * n, 0);
    mark_damaged(s);
    return ST_NO_MEMORY;
  }
  const std::uint32_t old = static_cast<std::uint32_t>(s->header_page_count + s->header_page_spare);
  if (s->header_page_count > 0) {
    std::memcpy(pages, s->header_pages, 4u * static_cast<std::uint32_t>(s->header_page_count));
    std::memcpy(free, s->header_free, 4u * static_cast<std::uint32_t>(s->header_page_count));
  }
  if (s->header_pages != nullptr) p->release(p, s->header_pages, 4 * old, 0);
  if (s->header_free != nullptr) p->release(p, s->header_free, 4 * old, 0);
  s->header_pages = pages;
  s->header_free = free;
  s->header_page_spare = 4;
  return ST_OK;
}

status_t append_header_page(member_shared_block* s, std::uint32_t page, std::int32_t free) {
  if (s->header_page_spare <= 0) {
    status_t r = yzrhgps(s);
    if (st_failed(r)) return r;
  }
  s->header_pages[s->header_page_count] = page;
  s->header_free[s->header_page_count] = free;
  ++s->header_page_count;
  --s->header_page_spare;
  return ST_OK;
}

void free_header_tables(member_shared_block* s) {
  host_pool* p = pool();
  if (p == nullptr) return;
  const std::uint32_t pages = static_cast<std::uint32_t>(s->header_page_count + s->header_page_spare);
  if (s->header_pages != nullptr) p->release(p, s->header_pages, 4 * pages, 0);
  if (s->header_free != nullptr) p->release(p, s->header_free, 4 * pages, 0);
  const std::uint32_t types = static_cast<std::uint32_t>(s->type_count + s->type_spare);
  if (s->types != nullptr) p->release(p, s->types, sizeof(header_type_descriptor) * types, 0);
  s->header_pages = nullptr;
  s->header_free = nullptr;
  s->types = nullptr;
  s->header_page_count = s->header_page_spare = s->type_count = s->type_spare = 0;
  s->header_tables_loaded = false;
}

bool holds_member(const record_layer_handle* h) {
  return (h->lock_bits & (host::HL_MEMBER_LOCK | host::HL_NO_MEMBER_LOCK)) != 0;
}

status_t yzrhsui(record_layer_handle* h, std::int32_t type, std::int32_t* index, std::int32_t* added) {
  member_shared_block* s = h->shared;
  header_record_state* st = h->header;
  if (added != nullptr) *added = 0;
  if (!holds_member(h)) return host::RS_INCONSISTENT;
  std::int32_t i = 0;
  while (i < s->type_count && s->types[i].type != type) ++i;
  if (i == s->type_count) {
    if (s->type_spare <= 0) {
      if (s->type_count > MOST_TYPES) return host::RS_INCONSISTENT;
      host_pool* p = pool();
      const std::uint32_t n = static_cast<std::uint32_t>(s->type_count) + 3;
      auto* fresh = p == nullptr ? nullptr
                                 : static_cast<header_type_descriptor*>(
                                       p->allocate(p, sizeof(header_type_descriptor) * n, POOL_ZERO_FILL));
      if (fresh == nullptr) return ST_NO_MEMORY;
      std::memset(fresh, 0, sizeof(header_type_descriptor) * n);
      if (s->types != nullptr) {
        std::memcpy(fresh, s->types,
                    sizeof(header_type_descriptor) * static_cast<std::uint32_t>(s->type_count));
        p->release(p, s->types,
                   sizeof(header_type_descriptor) * static_cast<std::uint32_t>(s->type_count + s->type_spare),
                   0);
      }
      s->types = fresh;
      s->type_spare = 3;
    }
    s->types[i] = header_type_descriptor{type, {}, {}};
    ++s->type_count;
    --s->type_spare;
    if (added != nullptr) *added = 1;
  }
  *index = i;
  st->descriptor = i;
  st->current_type = type;
  return ST_OK;
}

void drop_descriptor(member_shared_block* s, std::int32_t i) {
  for (std::int32_t k = i; k + 1 < s->type_count; ++k) s->types[k] = s->types[k + 1];
  --s->type_count;
  s->types[s->type_count] = header_type_descriptor{};
  ++s->type_spare;
}

namespace {

bool skipped_record(const std::uint8_t* record, std::uint32_t length) {
  if (length < 4) return false;
  const std::uint8_t f7[4] = {0xF7, 0xF7, 0xF7, 0xF7};
  const std::uint8_t f6[4] = {0xF6, 0xF6, 0xF6, 0xF6};
  return std::memcmp(record, f7, 4) == 0 || std::memcmp(record, f6, 4) == 0;
}

// Where a walk stands: on page `page` at or below the boundary page
// (table index -1), or at table index `index`.
struct walk_place {
  std::uint32_t page;
  std::int32_t index;
};

// The next page of a walk: upward to the boundary page, then the extension
// pages in table order. False once the table is done.
bool next_walk_page(const member_shared_block* s, walk_place& at) {
  if (at.index < 0 && at.page < s->boundary_page) {
    ++at.page;
    return true;
  }
  at.index = at.index < 0 ? 0 : at.index + 1;
  if (at.index >= s->header_page_count) return false;
  at.page = s->header_pages[at.index];
  return true;
}

// A walk that delivered no record: a sequential walk of one type ends past
// the last record (noting the last one of its type it met); any other walk
// stands on the last record of the type it met, or past the end.
status_t settle_walk_end(member_shared_block* s, header_record_state* st, std::uint8_t kind, bool single,
                         std::int32_t d, record_id last_hit) {
  if (kind == host::POS_SEQUENCE && single) {
    if (last_hit.page != 0) s->types[d].last = last_hit;
  } else if (last_hit.page != 0 && d >= 0) {
    s->types[d].last = last_hit;
    st->current = record_id{last_hit.page, last_hit.slot, 0, st->current.position};
    return ST_OK;
  }
  st->current = record_id{0, host::SLOT_AFTER_LAST, 0, st->current.position};
  return host::RS_END;
}

}  // namespace

status_t yzrhkno(record_layer_handle* h, std::uint8_t kind, std::uint8_t** record, std::int32_t* length,
                 std::int32_t* page_index) {
  member_shared_block* s = h->shared;
  header_record_state* st = h->header;
  if (!holds_member(h)) return host::RS_INCONSISTENT;
  const header_widths widths = widths_of(s);
  const bool single =
      (st->flags & (host::HC_EVERY_TYPE | host::HC_FOUND_AT_POINT | host::HC_POINT_TO_ID)) == 0;
  const std::int32_t d = single ? st->descriptor : -1;
  if (single && (d < 0 || d >= s->type_count)) return host::RS_INCONSISTENT;
  if (page_index != nullptr) *page_index = -1;
  record_id last_hit{};
  if (kind == host::POS_SEQUENCE && single) last_hit = record_id{st->current.page, st->current.slot, 0, 0};

  std::uint32_t page = 1, slot = 4;
  bool pointed = false;
  if (kind == host::POS_SEQUENCE) {
    page = st->current.page;
    slot = st->current.slot + 1u;
  } else if ((st->flags & host::HC_EVERY_TYPE) == 0 && (st->flags & host::HC_POINT_TO_ID) != 0) {
    page = st->pointed.page;
    slot = st->pointed.slot;
    pointed = true;
  } else if ((st->flags & host::HC_EVERY_TYPE) == 0 && d >= 0 && s->types[d].first.page != 0 &&
             !data_page_of_headers(s, s->types[d].first.page)) {
    page = s->types[d].first.page;
    slot = s->types[d].first.slot;
  }
  walk_place at{page, -1};
  if (page > s->boundary_page) {
    at.index = header_page_index(s, page);
    if (at.index < 0) {
      mark_damaged(s);
      return host::RS_INCONSISTENT;
    }
  }

  status_t result = host::RS_END;
  bool returned = false;
  for (bool more = true; more && !returned;) {
    const bool on_boundary = at.index < 0 && at.page == s->boundary_page;
    if (pointed && on_boundary && slot > s->boundary_slot) return host::RS_OUT_OF_RANGE;
    std::uint32_t end = 0;  // last slot to walk
    bool walk_page = true;
    if (on_boundary) {
      end = s->boundary_slot;
      walk_page = slot <= end;
    }
    if (walk_page) {
      status_t r = pin_header_page(h, at.page);
      if (st_failed(r)) return r;
      const std::uint32_t n = slot_total(st->work);
      if (!on_boundary) end = n - 1;  // the free-area entry is never a record
      if (slot > end && pointed) return host::RS_OUT_OF_RANGE;
      for (; slot <= end; ++slot) {
        std::uint8_t* e = entry(st->work, slot);
        const std::uint8_t flags = e[8];
        std::uint8_t* stored = st->work + entry_offset(e);
        const std::uint32_t len = entry_length(e);
        if (pointed) {
          pointed = false;
          st->flags = static_cast<std::uint16_t>(st->flags & ~host::HC_POINT_TO_ID);
          if ((flags & 3) == 1 || (st->pointed.generation != 0 && st->pointed.generation != e[9]))
            return host::RS_DELETED;
          std::uint8_t head[4];
          if ((flags & 3) == 2 || len < widths.prefix) return host::RS_OUT_OF_RANGE;
          if (!stored_head(h, stored, head)) return host::RS_FORMAT;
          st->current_type = static_cast<std::int32_t>(kiv::load_u32(head));
          st->flags = static_cast<std::uint16_t>(st->flags | host::HC_FOUND_AT_POINT);
          *record = stored;
          *length = static_cast<std::int32_t>(len);
          st->current = record_id{at.page, static_cast<std::uint16_t>(slot), e[9], st->current.position};
          return ST_OK;
        }
        std::uint8_t head[4];
        // The markers lie in the stored bytes (a transformed member's
        // markers are not encoded); a decoded type word of marker bytes
        // is no type either.
        if ((flags & 3) != 0 || len < widths.prefix || skipped_record(stored, len)) continue;
        if (!stored_head(h, stored, head)) return host::RS_FORMAT;
        if (skipped_record(head, 4)) continue;
        const std::int32_t type = static_cast<std::int32_t>(kiv::load_u32(head));
        const record_id here{at.page, static_cast<std::uint16_t>(slot), 0, 0};
        std::int32_t hit = -1;
        if (single) {
          if (type == s->types[d].type) {
            hit = d;
            if (page_index != nullptr) *page_index = at.index;
          }
        } else if ((st->flags & host::HC_FOUND_AT_POINT) != 0 && (st->flags & host::HC_EVERY_TYPE) == 0) {
          if (type == st->current_type) {
            *record = stored;
            *length = static_cast<std::int32_t>(len);
            st->current = record_id{at.page, static_cast<std::uint16_t>(slot), e[9], st->current.position};
            return ST_OK;
          }
        } else if (type > 0 || ((st->flags & host::HC_REBUILD) != 0 && type > host::HDR_DIRECTORY_TYPE)) {
          std::int32_t added = 0;
          const std::int32_t keep = st->descriptor, keep_type = st->current_type;
          status_t r = yzrhsui(h, type, &hit, &added);
          st->descriptor = keep;
          st->current_type = keep_type;
          if (st_failed(r)) return r;
          if ((st->flags & host::HC_REBUILD) != 0) s->types[hit].last = here;
        }
        if (hit < 0) continue;
        if (s->types[hit].first.page == 0) s->types[hit].first = here;
        if (kind == host::POS_SEQUENCE || kind == host::POS_INDEX_LOW) {
          st->descriptor = hit;
          st->current_type = s->types[hit].type;
          *record = stored;
          *length = static_cast<std::int32_t>(len);
          st->current = record_id{at.page, static_cast<std::uint16_t>(slot), e[9], st->current.position};
          result = ST_OK;
          returned = true;
          break;
        }
        last_hit = here;
      }
    } else if (pointed) {
      return host::RS_OUT_OF_RANGE;
    }
    if (returned) break;
    slot = 1;
    more = next_walk_page(s, at);
  }
  if (!returned) result = settle_walk_end(s, st, kind, single, d, last_hit);
  for (std::int32_t i = 0; i < s->type_count; ++i)
    if (s->types[i].first.page == 0 && s->types[i].last.page != 0) s->types[i].first = s->types[i].last;
  return result;
}

namespace {

void format_extension_page(member_shared_block* s, std::uint8_t* page) {
  const std::uint32_t first = widths_of(s).first_free;
  std::memset(page + 4, 0, first - 4);
  const std::uint32_t free = s->page_size - first;
  kiv::store_u32(page + 12, free);
  page[17] = 0x04;
  kiv::store_u16(page + 18, 1);
  kiv::store_u16(page + 20, 1);
  std::uint8_t* e = entry(page, 1);
  kiv::store_u32(e, first);
  kiv::store_u32(e + 4, free);
  e[8] = 0x01;
  e[9] = 1;
}

}  // namespace

status_t yzrhgpg(record_layer_handle* h) {
  member_shared_block* s = h->shared;
  header_record_state* st = h->header;
  status_t r = unpin_header_page(h);
  if (st_failed(r)) {
    mark_damaged(s);
    return r;
  }
  host::page_record* pcb = nullptr;
  r = host::yzbread(h->file, host::NEW_PAGE, 0, &pcb);
  if (st_failed(r)) {
    mark_damaged(s);
    return r;
  }
  st->page = pcb->page;
  st->pinned = pcb;
  st->buffer = st->work = pcb->buffer;
  if (transformed(s)) {
    // A transformed member's new page is made in the host's copy when the
    // open locks pages and the host made one, else in the private buffer
    // of an open that works on a private copy; it starts from the block
    // service's first word and nothing else of what the buffer held.
    if ((h->state & host::HS_LOCK_PAGES) != 0 && pcb->transformed_copy != nullptr &&
        pcb->transformed_length == s->page_size) {
      st->work = pcb->transformed_copy;
      st->work_length = pcb->transformed_length;
    } else if (private_copy(h)) {
      if (st->private_buffer == nullptr || st->private_size < s->page_size) {
        mark_damaged(s);
        return host::RS_NOT_SUPPORTED;
      }
      st->work = st->private_buffer;
      std::memset(st->work, 0, s->page_size);
    }
    if (st->work != pcb->buffer) std::memcpy(st->work, pcb->buffer, 4);
  }
  r = lock_header_page(h);
  if (st_failed(r)) return r;
  format_extension_page(s, st->work);
  pcb->dirty = 1;
  return append_header_page(s, pcb->page, static_cast<std::int32_t>(kiv::load_u32(st->work + 12)));
}

namespace {

status_t allocate(record_layer_handle* h, std::uint32_t size, std::int32_t type, record_id* id_out,
                  std::uint8_t** space, std::int32_t* added, bool reuse) {
  member_shared_block* s = h->shared;
  header_record_state* st = h->header;
  const std::uint32_t overhead = widths_of(s).overhead;
  s->transform_flags |= host::TF_DIRECTORY_CHANGED;
  st->flags = static_cast<std::uint16_t>(st->flags & ~(host::HC_EVERY_TYPE | host::HC_FOUND_AT_POINT));
  std::int32_t d = -1;
  status_t r = yzrhsui(h, type, &d, added);
  if (st_failed(r)) return r;

  std::int32_t start = 0;
  if (s->types[d].first.page == 0 || s->types[d].last.page == 0) {
    std::uint8_t* rec = nullptr;
    std::int32_t len = 0, index = -1;
    const record_id keep = st->current;
    r = yzrhkno(h, host::POS_LAST, &rec, &len, &index);
    st->current = keep;
    if (st_failed(r)) return r;
    start = r == ST_OK && index >= 0 ? index : 0;
  } else if (s->types[d].last.page > s->boundary_page && !data_page_of_headers(s, s->types[d].last.page)) {
    start = header_page_index(s, s->types[d].last.page);
    if (start < 0) return host::RS_INCONSISTENT;
  }
  if (reuse) start = 0;

  bool found = false;
  std::uint32_t extra = overhead;
  for (std::int32_t i = start; i < s->header_page_count && !found; ++i) {
    if (s->header_free[i] < static_cast<std::int64_t>(size) + 12) continue;
    r = pin_header_page(h, s->header_pages[i]);
    if (st_failed(r)) return r;
    const std::uint8_t* page = st->work;
    const bool reusable = reuse && kiv::load_u32(page + 8) != 0;
    extra = reusable ? 0 : overhead;
    if (!reusable && kiv::load_u16(page + 18) == 0xFFFF) continue;
    const std::uint8_t* free_entry = entry(st->work, slot_total(page));
    found = size + extra <= entry_length(free_entry);
  }
  if (!found) {
    r = yzrhgpg(h);
    if (st_failed(r)) return r;
    extra = overhead;
  }
  std::uint8_t* page = st->work;
  const std::uint32_t n = slot_total(page);
  std::uint8_t* free_entry = entry(page, n);
  if (entry_length(free_entry) < size) return host::RS_INCONSISTENT;
  std::uint32_t slot = 0;
  std::uint8_t* e = nullptr;
  if (reuse && extra == 0) {
    for (std::uint32_t k = 1; k < n && slot == 0; ++k)
      if ((entry(page, k)[8] & 3) == 1) slot = k;
    if (slot == 0) return host::RS_INCONSISTENT;
    e = entry(page, slot);
    if (entry_length(e) != 0) return host::RS_INCONSISTENT;
    r = lock_header_page(h);
    if (st_failed(r)) return r;
    kiv::store_u32(e, entry_offset(free_entry) + entry_length(free_entry));
    r = host::yzrrabg(e, static_cast<std::int32_t>(size), page, h);
    if (st_failed(r)) return r;
    e[9] = static_cast<std::uint8_t>(e[9] == 255 ? 1 : e[9] + 1);
    kiv::store_u32(page + 8, kiv::load_u32(page + 8) - 1);
  } else {
    if (n + 1 > 0xFFFE) return host::RS_INCONSISTENT;
    r = lock_header_page(h);
    if (st_failed(r)) return r;
    const std::uint32_t free_offset = entry_offset(free_entry) + overhead;
    const std::uint32_t free_length = entry_length(free_entry) - overhead - size;
    std::uint8_t* moved = entry(page, n + 1);
    kiv::store_u32(moved, free_offset);
    kiv::store_u32(moved + 4, free_length);
    moved[8] = 0x01;
    moved[9] = 1;
    e = free_entry;
    kiv::store_u32(e, free_offset + free_length);
    kiv::store_u32(e + 4, size);
    e[9] = 1;
    kiv::store_u32(page + 12, kiv::load_u32(page + 12) - (overhead + size));
    slot = n;
    kiv::store_u16(page + 18, static_cast<std::uint16_t>(n + 1));
  }
  st->pinned->dirty = 1;
  e[8] = 0;
  *id_out = record_id{st->page, static_cast<std::uint16_t>(slot), e[9], 0};
  kiv::store_u16(page + 20, static_cast<std::uint16_t>(slot_total(page)));
  *space = page + entry_offset(e);
  const std::int32_t index = header_page_index(s, st->page);
  if (index >= 0) s->header_free[index] = static_cast<std::int32_t>(kiv::load_u32(page + 12));
  const record_id plain{st->page, static_cast<std::uint16_t>(slot), 0, 0};
  header_type_descriptor& t = s->types[d];
  if (t.last.page == 0 || id_lower(t.last, plain)) t.last = plain;
  if (t.first.page == 0 || id_lower(plain, t.first)) t.first = plain;
  return ST_OK;
}

}  // namespace

status_t yzrhalo(record_layer_handle* h, std::uint32_t size, std::int32_t type, record_id* id_out,
                 std::uint8_t** space, std::int32_t* added, bool reuse) {
  if (!holds_member(h)) return host::RS_NOT_SUPPORTED;
  status_t r = allocate(h, size, type, id_out, space, added, reuse);
  if (st_failed(r)) mark_damaged(h->shared);
  return r;
}

}  // namespace recs
