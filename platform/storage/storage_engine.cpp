// The stand-in's storage engine (tables 328, 338, 344 and 454): member files
// of packed data pages through the block service, the blocks of an open,
// record reads by positioning byte, space for records, a record-number
// index kept as an ordered map, and recording stand-ins for the audit trail
// and constraints. The layouts are drawn in storage_engine.h.
#include "platform/storage/storage_engine.h"
#include "platform/storage/storage_engine_areas.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>

#include "host/kernel_members.h"
#include "host/kernel_tasks.h"
#include "host/libraries.h"
#include "host/status.h"
#include "host/storage_engine.h"
#include "platform/storage/block_io.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "platform/storage/open_logs.h"
#include "platform/storage/record_compression.h"
#include "platform/storage/record_transforms.h"
#include "runtime/support/bytes.h"

namespace platform {

using ::host::member_shared_block;
using ::host::record_id;
using ::host::record_layer_handle;

struct shared_member {
  std::string path;
  member_shared_block shared{};
  std::string description;
  std::uint32_t data_pages = 0;  // highest data page
  std::uint32_t file_pages = 0;  // pages of the file when it was opened
  int opens = 0;
  // The record-number index: number of the last record of a page -> entry.
  std::map<std::uint32_t, ::host::number_index_entry> number_index;
  // The name store (in memory): pages of names, and the variables' names.
  std::vector<std::unique_ptr<std::uint8_t[]>> name_pages;
  std::vector<std::uint8_t*> name_page_addresses;
  std::uint32_t name_used = 0;  // bytes used on the last page
  std::vector<::host::name_reference> variable_names;
  // Names stored encoded (added while the member was transformed), by
  // (page, offset), with the readable copy yzstmps handed out for each.
  std::map<std::pair<std::int16_t, std::int16_t>, std::vector<std::uint8_t>> encoded_names;
};

namespace {

constexpr std::uint32_t MAGIC = 0x4D52564B;  // "KVRM"
constexpr std::uint16_t VERSION = 1;
constexpr std::uint32_t COUNT_LIMIT = 0x7FFFFFFF;
constexpr std::uint32_t DESCRIPTION_OFFSET = 66;
constexpr std::uint32_t DEFAULT_YIELD = 4096;
constexpr std::uint32_t HEADER_FORMAT = 201;
constexpr status_t SE_FULL_NAMES = 0x8001f865;  // the name store has no room left

struct engine_state {
  std::mutex lock;
  std::map<std::string, std::unique_ptr<shared_member>> members;
  std::set<member_open*> opens;
  std::map<std::string, std::uint32_t> libraries;  // directory -> library id
  std::uint32_t next_library = 0x52430001;
  std::uint32_t next_identity = 1;
  engine_calls calls;
};

engine_state& state() { return host::current().area<engine_state>(); }

void count(const char* name) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  ++s.calls.counts[name];
}

// Page fields.
std::uint16_t slot_count(const std::uint8_t* page) { return kiv::load_u16(page + 18); }
bool deleted_at(const std::uint8_t* page, std::uint32_t bitmap_offset, std::uint32_t index) {
  // A slotted data page (a compressed member's, flags B 0) has no bitmap:
  // the slot entry says.
  if (page[17] == 0) return slotted_deleted(page, index + 1);
  return (page[bitmap_offset + (index >> 3)] & (0x80u >> (index & 7))) != 0;
}

// The member's pages in one place: slots before the first record position
// (the slot directory of a bitmap page), and where the records and the
// deleted bitmap lie.
bool bitmap_member(const member_shared_block& s) { return (s.options & ::host::MO_BITMAP_PAGES) != 0; }
std::uint32_t directory_slots(const member_shared_block& s) {
  return bitmap_member(s) ? s.boundary_slot + 1u : 0u;
}
std::uint32_t records_at(const member_shared_block& s) {
  return bitmap_member(s) ? s.bitmap_data_offset : s.data_offset;
}
std::uint32_t bitmap_at(const member_shared_block& s) {
  return bitmap_member(s) ? s.bitmap_page_offset : s.packed_bitmap_offset;
}
// Position index of slot s (the caller made sure s lies past the directory).
std::uint32_t index_of(const member_shared_block& s, std::uint32_t slot) {
  return slot - 1u - directory_slots(s);
}
bool deleted_slot(const member_shared_block& s, const std::uint8_t* page, std::uint32_t slot) {
  return deleted_at(page, bitmap_at(s), index_of(s, slot));
}

member_open* open_of(record_layer_handle* h) { return static_cast<member_open*>(h->engine_private); }

status_t release_pinned(record_layer_handle* h) {
  if (h->pinned == nullptr) return ST_OK;
  status_t st = host_call<::host::yzbrlsp_slot>(h->file, h->pinned);
  h->pinned = nullptr;
  h->pinned_page = 0;
  h->page_address = h->page_buffer = h->first_record = h->bitmap = nullptr;
  h->state = static_cast<std::uint16_t>(h->state & ~::host::HS_WALK_PAGE);
  return st;
}

// A data page that the record layer may read: of the member's kind (the
// engine writes no other), with no more positions than a page holds; a
// bitmap page's directory ends in the entry that points at the records.
bool sound_data_page(const member_shared_block& s, const std::uint8_t* page) {
  if (compressed_member(s)) return sound_slotted_page(s, page);
  const std::uint32_t directory = directory_slots(s);
  const std::uint8_t kind = bitmap_member(s) ? 0x02 : 0x01;
  if (page[17] != kind || (page[16] & 0x7f) != 0 || kiv::load_u16(page + 20) != directory) return false;
  if (slot_count(page) < directory || slot_count(page) - directory > s.positions_per_page) return false;
  if (directory == 0) return true;
  const std::uint8_t* entry = page + DATA_PAGE_HEADER + 12 * (directory - 1);
  return kiv::load_u32(entry) == s.bitmap_data_offset;
}

void mark_damaged(member_shared_block& s) { s.state |= ::host::MS_DAMAGED; }

// The member's first and last ids name positions that their pages handed
// out (a slotted page's last entry is its free area, no record): a header
// whose last slot lies past them would have reads deliver records that
// were never stored.
bool ids_on_page(const member_shared_block& s, std::uint32_t p, const std::uint8_t* page) {
  const std::uint32_t slots = slot_count(page), handed = compressed_member(s) && slots > 0 ? slots - 1 : slots;
  return !(p == s.last_page && s.last_slot > handed) && !(p == s.first_page && s.first_slot > handed);
}

bool listed_header_page(const member_shared_block& s, std::uint32_t page) {
  if (s.header_pages == nullptr) return false;
  for (std::int32_t i = 0; i < s.header_page_count && s.header_pages[i] <= page; ++i)
    if (s.header_pages[i] == page) return true;
  return false;
}

void point_at_page(record_layer_handle* h, ::host::page_record* r) {
  h->pinned = r;
  h->pinned_page = r->page;
  h->page_address = h->page_buffer = r->buffer;
  h->first_record = r->buffer + records_at(*h->shared);
  h->bitmap = r->buffer + bitmap_at(*h->shared);
}

// A batch end may cut empty data pages off the file's end; it lowers the
// shared block's file_last_page, and the highest data page is then the
// member's last page.
void settle_cut(shared_member& m) {
  if (m.shared.file_last_page < m.data_pages) m.data_pages = m.shared.last_page;
}

// Pins data page p in the handle (it stays pinned until another page is).
status_t pin(record_layer_handle* h, std::uint32_t p) {
  member_open* m = open_of(h);
  settle_cut(*m->member);
  if (p < FIRST_DATA_PAGE || p > m->member->data_pages) return ::host::SE_BAD_ID;
  if (h->pinned_page == p) return ST_OK;
  status_t st = release_pinned(h);
  if (st_failed(st)) return st;
  ::host::page_record* r = nullptr;
  st = host_call<::host::yzbread_slot>(h->file, static_cast<std::int32_t>(p), 0u, &r);
  if (st_failed(st)) return st;
  if ((r->buffer[17] & 0x05) == 0x04) {
    // A page that holds no records: one of the member's header-extension
    // pages, which readers pass over, or a data page whose flags lie.
    host_call<::host::yzbrlsp_slot>(h->file, r);
    if (listed_header_page(*h->shared, p)) return SE_HEADER_PAGE;
    mark_damaged(*h->shared);
    return ::host::SE_DAMAGED_PAGE;
  }
  point_at_page(h, r);
  if (!sound_data_page(*h->shared, r->buffer) || !ids_on_page(*h->shared, p, r->buffer)) {
    mark_damaged(*h->shared);
    return ::host::SE_DAMAGED_PAGE;
  }
  return ST_OK;
}

void init_data_page(const member_shared_block& s, std::uint8_t* page) {
  if (compressed_member(s)) return init_slotted_page(s, page);
  std::memset(page + 8, 0, s.page_size - 8);
  kiv::store_u32(page + 12, s.page_size - records_at(s));
  if (!bitmap_member(s)) {
    page[17] = 0x01;
    return;
  }
  // The bitmap slots stay empty; the entry after them points at the first
  // record and spans every position.
  const std::uint32_t directory = directory_slots(s);
  page[17] = 0x02;
  kiv::store_u16(page + 18, static_cast<std::uint16_t>(directory));
  kiv::store_u16(page + 20, static_cast<std::uint16_t>(directory));
  std::uint8_t* entry = page + DATA_PAGE_HEADER + 12 * (directory - 1);
  kiv::store_u32(entry, s.bitmap_data_offset);
  kiv::store_u32(entry + 4, static_cast<std::uint32_t>(s.positions_per_page) * s.record_length);
}

// Appends a fresh data page and pins it.
status_t fresh_page(record_layer_handle* h) {
  member_open* m = open_of(h);
  status_t st = release_pinned(h);
  if (st_failed(st)) return st;
  ::host::page_record* r = nullptr;
  st = host_call<::host::yzbread_slot>(h->file, ::host::NEW_PAGE, 0u, &r);
  if (st_failed(st)) return st;
  init_data_page(*h->shared, r->buffer);
  r->dirty = 1;
  h->shared->page_before_last = m->member->data_pages;
  m->member->data_pages = r->page;
  if (r->page > h->shared->file_last_page) h->shared->file_last_page = r->page;
  point_at_page(h, r);
  return ST_OK;
}

// Positions of the member in order: the live record at or after (p, s),
// or before it; false at the member's end.
bool live_at_or_after(record_layer_handle* h, std::uint32_t p, std::uint32_t s, record_id& out,
                      status_t& st) {
  const member_shared_block& sh = *h->shared;
  if (sh.first_page == 0) return false;
  if (p < sh.first_page || (p == sh.first_page && s < sh.first_slot)) {
    p = sh.first_page;
    s = sh.first_slot;
  }
  const std::uint32_t low = directory_slots(sh) + 1;
  if (s < low) s = low;
  for (; p <= sh.last_page; ++p, s = low) {
    st = pin(h, p);
    if (st == SE_HEADER_PAGE) {
      st = ST_OK;
      continue;
    }
    if (st_failed(st)) return false;
    std::uint32_t end = p == sh.last_page ? sh.last_slot : slot_count(h->page_buffer);
    for (; s <= end; ++s)
      if (!deleted_slot(sh, h->page_buffer, s)) {
        out = record_id{p, static_cast<std::uint16_t>(s), 0, 0};
        return true;
      }
  }
  return false;
}

bool live_at_or_before(record_layer_handle* h, std::uint32_t p, std::uint32_t s, record_id& out,
                       status_t& st) {
  const member_shared_block& sh = *h->shared;
  if (sh.first_page == 0 || p < sh.first_page) return false;
  if (p > sh.last_page || (p == sh.last_page && s > sh.last_slot)) {
    p = sh.last_page;
    s = sh.last_slot;
  }
  for (; p >= sh.first_page && p >= FIRST_DATA_PAGE; --p, s = 0xFFFF) {
    st = pin(h, p);
    if (st == SE_HEADER_PAGE) {
      st = ST_OK;
      continue;
    }
    if (st_failed(st)) return false;
    std::uint32_t count = slot_count(h->page_buffer);
    if (s > count) s = count;
    std::uint32_t low = p == sh.first_page ? sh.first_slot : directory_slots(sh) + 1;
    if (low <= directory_slots(sh)) low = directory_slots(sh) + 1;
    for (; s >= low; --s)
      if (!deleted_slot(sh, h->page_buffer, s)) {
        out = record_id{p, static_cast<std::uint16_t>(s), 0, 0};
        return true;
      }
    s = 0xFFFF;
  }
  return false;
}

bool in_member(const member_shared_block& sh, const record_id& id) {
  if (sh.first_page == 0 || id.page < sh.first_page || id.page > sh.last_page) return false;
  if (id.slot <= directory_slots(sh)) return false;
  if (id.page == sh.first_page && id.slot < sh.first_slot) return false;
  return !(id.page == sh.last_page && id.slot > sh.last_slot);
}

void set_current(record_layer_handle* h, std::uint32_t page, std::uint16_t slot, std::uint8_t position) {
  h->current = record_id{page, slot, 0, position};
  h->current_slot_copy = slot;
}

// yzread: reads the record the positioning byte of id names (id null: the
// noted id, whose byte "3" reads on after the current record).
status_t yzread(record_layer_handle* h, const record_id* id, std::uint8_t** address, std::int32_t* length) {
  count("yzread");
  if (h == nullptr || h->shared == nullptr || address == nullptr) return ::host::RS_NOT_SUPPORTED;
  member_shared_block& sh = *h->shared;
  if ((sh.state & (::host::MS_DAMAGED | ::host::MS_DAMAGED_INDEX)) != 0) return ::host::RS_DAMAGED;
  record_id target = id != nullptr ? *id : h->noted;
  const record_id cur = h->current;
  record_id found{};
  bool any = false;
  status_t st = ST_OK;
  bool exact = false;
  switch (target.position) {
    case ::host::POS_FIRST:
      any = live_at_or_after(h, sh.first_page, sh.first_slot, found, st);
      break;
    case ::host::POS_LAST:
      any = live_at_or_before(h, sh.last_page, sh.last_slot, found, st);
      break;
    case ::host::POS_NEXT:
    case ::host::POS_SEQUENCE:
    case ::host::POS_NOTED:
      if (target.position == ::host::POS_NOTED && id != nullptr &&
          h->noted.position != ::host::POS_SEQUENCE && h->noted.position != ::host::POS_NOTED)
        return ::platform::yzread(h, &h->noted, address, length);
      if (cur.page == 0 && cur.slot == ::host::SLOT_AFTER_LAST) break;
      if (cur.page == 0)
        any = live_at_or_after(h, sh.first_page, sh.first_slot, found, st);
      else
        any = live_at_or_after(h, cur.page, cur.slot + 1u, found, st);
      break;
    case ::host::POS_PREVIOUS:
      if (cur.page == 0 && cur.slot != ::host::SLOT_AFTER_LAST) break;
      if (cur.page == 0)
        any = live_at_or_before(h, sh.last_page, sh.last_slot, found, st);
      else if (cur.slot > 1)
        any = live_at_or_before(h, cur.page, cur.slot - 1u, found, st);
      else
        any = live_at_or_before(h, cur.page - 1u, 0xFFFF, found, st);
      break;
    case ::host::POS_EQUAL:
    case ::host::POS_INDEX_EQUAL:
    case ::host::POS_EXACT:
      if (!in_member(sh, target)) return ::host::SE_BAD_ID;
      st = pin(h, target.page);
      if (st_failed(st)) return st;
      // The page is sound (pin checked it): a slot past its positions is
      // the caller's bad id, not damage.
      if (target.slot > slot_count(h->page_buffer)) return ::host::SE_BAD_ID;
      found = record_id{target.page, target.slot, 0, 0};
      any = exact = true;
      break;
    case ::host::POS_AT_OR_AFTER:
    case ::host::POS_INDEX_AT_OR_AFTER:
      any = live_at_or_after(h, target.page, target.slot, found, st);
      break;
    case ::host::POS_AFTER:
    case ::host::POS_INDEX_AFTER:
      any = live_at_or_after(h, target.page, target.slot + 1u, found, st);
      break;
    case ::host::POS_PAST_END:
      break;
    default:
      return ::host::RS_NOT_SUPPORTED;
  }
  if (st_failed(st)) return st;
  if (!any) {
    bool before = target.position == ::host::POS_PREVIOUS;
    set_current(h, 0, before ? ::host::SLOT_BEFORE_FIRST : ::host::SLOT_AFTER_LAST,
                before ? 0 : ::host::POS_PAST_END);
    h->number = 0;
    return ::host::RS_END;
  }
  set_current(h, found.page, found.slot, 0);
  std::uint32_t index = index_of(sh, found.slot);
  // A compressed member has no fixed record area: its record is expanded
  // below into a buffer of its own.
  std::uint8_t* record =
      h->first_record ? h->first_record + static_cast<std::size_t>(index) * sh.record_length : nullptr;
  if (compressed_member(sh)) {
    // The one place a compressed member's records are expanded.
    if (exact && slotted_deleted(h->page_buffer, found.slot)) return ::host::SE_DELETED_RECORD;
    st = slotted_record(h, h->page_buffer, found.slot, record);
    if (st_failed(st)) return st;
  }
  h->state = static_cast<std::uint16_t>(h->state | ::host::HS_WALK_PAGE);
  h->fast_offset = static_cast<std::uint32_t>(record - h->page_buffer);
  if (*address == nullptr) {
    *address = record;
  } else {
    std::int32_t n =
        length != nullptr && *length >= 0 && static_cast<std::uint32_t>(*length) < sh.record_length
            ? *length
            : static_cast<std::int32_t>(sh.record_length);
    std::memcpy(*address, record, static_cast<std::size_t>(n));
  }
  if (length != nullptr) *length = static_cast<std::int32_t>(sh.record_length);
  if (exact && deleted_at(h->page_buffer, bitmap_at(sh), index)) return ::host::SE_DELETED_RECORD;
  return ST_OK;
}

status_t take_page_lock(record_layer_handle* h) {
  status_t refusal = state().calls.lock_refusal;
  if (refusal != 0) return refusal;
  status_t st = host_call<::host::vtsgt_slot>(&h->pinned->lock, 0);
  if (st_failed(st)) return st;
  h->lock_bits = static_cast<std::uint16_t>(h->lock_bits | ::host::HL_PAGE_LOCK);
  ++h->pinned->exclusive_holders;
  return ST_OK;
}

// Positions handed out on a pinned data page (a slotted page's last entry
// is its free area).
std::uint32_t positions_on(const member_shared_block& sh, const std::uint8_t* page) {
  const std::uint32_t n = slot_count(page), skipped = directory_slots(sh) + (compressed_member(sh) ? 1 : 0);
  return n > skipped ? n - skipped : 0;
}

bool room_on(const member_shared_block& sh, const std::uint8_t* page, std::uint32_t length) {
  return compressed_member(sh) ? slotted_room(sh, page, length) : positions_on(sh, page) < sh.positions_per_page;
}

// Pins the page the next record goes to: the page of the member's last
// record while it has room, else the first data page after it that holds
// no position (a truncation may have emptied pages there), else a fresh
// page. The next record thus always follows the last one, and every page
// before it stays full, which numbering by position relies on.
status_t pin_add_page(record_layer_handle* h, std::uint32_t length) {
  const member_shared_block& sh = *h->shared;
  member_open* m = open_of(h);
  settle_cut(*m->member);
  const std::uint32_t last = sh.first_page == 0 ? 0 : sh.last_page;
  for (std::uint32_t p = last >= FIRST_DATA_PAGE ? last : FIRST_DATA_PAGE; p <= m->member->data_pages; ++p) {
    status_t st = pin(h, p);
    if (st == SE_HEADER_PAGE) continue;
    if (st_failed(st)) return st;
    if (p == last ? room_on(sh, h->page_buffer, length) : positions_on(sh, h->page_buffer) == 0) return ST_OK;
  }
  return fresh_page(h);
}

// yzraloc: the next position after the member's last record.
status_t yzraloc(record_layer_handle* h, std::int32_t length, std::uint8_t** slot_entry, record_id* id,
                 std::uint8_t** destination) {
  count("yzraloc");
  status_t injected = state().calls.allocate_status;
  if (injected != 0) return injected;
  if (h == nullptr || h->shared == nullptr) return ::host::RS_NO_SHARED_BLOCK;
  member_shared_block& sh = *h->shared;
  member_open* m = open_of(h);
  if (!m->update) return ::host::ST_FILE_READ_ONLY;
  const bool compressed = compressed_member(sh);
  if (length < 0 || static_cast<std::uint32_t>(length) > sh.record_length ||
      (!compressed && static_cast<std::uint32_t>(length) != sh.record_length))
    return SE_BAD_RECORD_LENGTH;
  status_t st = pin_add_page(h, static_cast<std::uint32_t>(length));
  if (st_failed(st)) return st;
  std::uint8_t* page = h->page_buffer;
  if (compressed) {
    std::uint16_t placed_slot = 0;
    std::uint8_t* entry = nullptr;
    place_slotted(page, static_cast<std::uint32_t>(length), placed_slot, entry, *destination);
    h->pinned->dirty = 1;
    if (slot_entry != nullptr) *slot_entry = entry;
    if (id != nullptr) *id = record_id{h->pinned_page, placed_slot, 0, 0};
    sh.last_page = h->pinned_page;
    sh.last_slot = placed_slot;
    return take_page_lock(h);
  }
  std::uint16_t slot = static_cast<std::uint16_t>(slot_count(page) + 1);
  kiv::store_u16(page + 18, slot);
  kiv::store_u32(page + 12, kiv::load_u32(page + 12) - sh.record_length);
  h->pinned->dirty = 1;
  if (slot_entry != nullptr) *slot_entry = nullptr;
  record_id placed{h->pinned_page, slot, 0, 0};
  if (id != nullptr) *id = placed;
  *destination = h->first_record + static_cast<std::size_t>(index_of(sh, slot)) * sh.record_length;
  sh.last_page = placed.page;
  sh.last_slot = placed.slot;
  return take_page_lock(h);
}

status_t yzrgepg(record_layer_handle* h, std::uint8_t** page, std::uint32_t) {
  count("yzrgepg");
  if (h == nullptr || h->shared == nullptr) return ::host::RS_NO_SHARED_BLOCK;
  if (!open_of(h)->update) return ::host::ST_FILE_READ_ONLY;
  status_t st = fresh_page(h);
  if (st_failed(st)) return st;
  if (page != nullptr) *page = h->page_buffer;
  return ST_OK;
}

status_t record_status(status_t st) {
  if (st != 0) {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.calls.recorded.push_back(st);
  }
  return st;
}

status_t yoerc(::host::engine_open_block* e, status_t st) {
  if (e != nullptr) e->last_status = st;
  return record_status(st);
}

status_t yzrrc(record_layer_handle* h, status_t st) {
  if (h != nullptr && h->engine != nullptr) h->engine->last_status = st;
  return record_status(st);
}

status_t yzrwocb(record_layer_handle*, std::int32_t) {
  count("yzrwocb");
  return state().calls.wocb_status;
}

status_t yzrslm(record_layer_handle*, std::int32_t code, std::int32_t) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.calls.limit_codes.push_back(code);
  return ST_OK;
}

// The member's transform (record_transforms.cpp; members without one are
// not transformed), unless a test makes it fail.
status_t yzrtran(::host::transform_request* r) {
  count("yzrtran");
  if (r == nullptr) return ::host::RS_NOT_SUPPORTED;
  if (r->kind != ::host::TRANSFORM_PAGE) r->output = nullptr;  // a page write-back names its output
  status_t injected = state().calls.transform_status;
  return injected != 0 ? injected : run_record_transform(r);
}

status_t e7oinfo(::host::host_open_record*, std::int32_t, std::int32_t) {
  count("e7oinfo");
  return ST_OK;
}

status_t yzrbrls(record_layer_handle*) { return ST_OK; }

// Record areas of slotted pages (header-extension pages): areas lie between
// the free area's end and the page's end; growing or emptying one moves the
// areas below it so that the free area stays in one piece.
struct slotted_page {
  std::uint8_t* page;
  std::uint32_t slots;
  std::uint8_t* entry(std::uint32_t s) const { return page + 24 + 12 * (s - 1); }
  std::uint8_t* free_entry() const { return entry(slots); }
};

slotted_page slotted(std::uint8_t* page) {
  std::uint16_t n = kiv::load_u16(page + 18);
  return slotted_page{page, n == 0xFFFF ? kiv::load_u16(page + 20) : n};
}

// Moves the areas of [free end, below) by delta bytes (negative: down).
void shift_areas(const slotted_page& p, std::uint32_t below, std::int64_t delta, const std::uint8_t* except) {
  std::uint8_t* f = p.free_entry();
  std::uint32_t free_end = kiv::load_u32(f) + kiv::load_u32(f + 4);
  std::memmove(p.page + free_end + delta, p.page + free_end, below - free_end);
  for (std::uint32_t s = 1; s < p.slots; ++s) {
    std::uint8_t* e = p.entry(s);
    if (e == except || kiv::load_u32(e + 4) == 0 || kiv::load_u32(e) >= below) continue;
    kiv::store_u32(e, static_cast<std::uint32_t>(kiv::load_u32(e) + delta));
  }
  kiv::store_u32(f + 4, static_cast<std::uint32_t>(kiv::load_u32(f + 4) + delta));
  kiv::store_u32(p.page + 12, static_cast<std::uint32_t>(kiv::load_u32(p.page + 12) + delta));
}

status_t yzrrabg(std::uint8_t* slot, std::int32_t size, std::uint8_t* page, record_layer_handle* h) {
  count("yzrrabg");
  slotted_page p = slotted(page);
  std::uint32_t length = kiv::load_u32(slot + 4);
  if (size < 0 || static_cast<std::uint32_t>(size) < length) return ::host::RS_NOT_SUPPORTED;
  std::uint32_t grow = static_cast<std::uint32_t>(size) - length;
  // A slotted data page counts the areas of its deleted records as free: the
  // page is compacted when only they make the room.
  if (grow > kiv::load_u32(p.free_entry() + 4) && (page[17] & 0x07) == 0 && h != nullptr && h->shared != nullptr &&
      grow <= kiv::load_u32(page + 12))
    compact_slotted(page, h->shared->page_size);
  if (grow > kiv::load_u32(p.free_entry() + 4)) return ::host::SE_FULL;
  std::uint32_t offset = kiv::load_u32(slot);
  shift_areas(p, offset, -static_cast<std::int64_t>(grow), slot);
  kiv::store_u32(slot, offset - grow);
  kiv::store_u32(slot + 4, static_cast<std::uint32_t>(size));
  return ST_OK;
}

status_t yzrramv(std::uint8_t* slot, std::int32_t size, std::uint8_t* page) {
  count("yzrramv");
  slotted_page p = slotted(page);
  std::uint32_t length = kiv::load_u32(slot + 4);
  if (size < 0 || static_cast<std::uint32_t>(size) > length) return ::host::RS_NOT_SUPPORTED;
  std::uint32_t shrink = length - static_cast<std::uint32_t>(size);
  std::uint32_t offset = kiv::load_u32(slot);
  // The area keeps its first size bytes at its new, higher offset.
  std::memmove(page + offset + shrink, page + offset, static_cast<std::size_t>(size));
  shift_areas(p, offset, shrink, slot);
  kiv::store_u32(slot, offset + shrink);
  kiv::store_u32(slot + 4, static_cast<std::uint32_t>(size));
  return ST_OK;
}

constexpr std::size_t NAME_PAGES_MOST = 64;

status_t yzsrdsp(record_layer_handle* h) {
  count("yzsrdsp");
  if (h == nullptr || h->engine_private == nullptr) return ::host::RS_NO_SHARED_BLOCK;
  shared_member* sm = open_of(h)->member;
  h->name_pages = sm->name_page_addresses.data();
  h->name_page_count = static_cast<std::int32_t>(sm->name_page_addresses.size());
  return ST_OK;
}

status_t yzsadds(record_layer_handle* h, const char* name, std::int32_t length, ::host::name_reference* ref) {
  count("yzsadds");
  if (h == nullptr || h->engine_private == nullptr || ref == nullptr) return ::host::RS_NO_SHARED_BLOCK;
  shared_member* sm = open_of(h)->member;
  const std::uint32_t size = sm->shared.page_size;
  if (name == nullptr || length < 0 || static_cast<std::uint32_t>(length) > size) return ::host::RS_FORMAT;
  if (sm->name_pages.empty() || sm->name_used + static_cast<std::uint32_t>(length) > size) {
    if (sm->name_pages.size() >= NAME_PAGES_MOST) return SE_FULL_NAMES;
    sm->name_pages.push_back(std::make_unique<std::uint8_t[]>(size));
    sm->name_page_addresses.push_back(sm->name_pages.back().get());
    sm->name_used = 0;
  }
  std::memcpy(sm->name_pages.back().get() + sm->name_used, name, static_cast<std::size_t>(length));
  *ref = ::host::name_reference{static_cast<std::int16_t>(sm->name_pages.size() - 1),
                                static_cast<std::int16_t>(sm->name_used), static_cast<std::uint16_t>(length)};
  if (record_transform_key(sm->shared) != 0) {
    encode_name(sm->shared, sm->name_pages.back().get() + sm->name_used, static_cast<std::size_t>(length));
    sm->encoded_names[{ref->page, ref->offset}].clear();
  }
  sm->name_used += static_cast<std::uint32_t>(length);
  return ::platform::yzsrdsp(h);
}

status_t yzsdelt(record_layer_handle* h, const ::host::name_reference* ref) {
  count("yzsdelt");
  if (h == nullptr || h->engine_private == nullptr || ref == nullptr) return ::host::RS_NO_SHARED_BLOCK;
  shared_member* sm = open_of(h)->member;
  if (ref->page < 0 || static_cast<std::size_t>(ref->page) >= sm->name_pages.size() || ref->offset < 0 ||
      static_cast<std::uint32_t>(ref->offset) + ref->length > sm->shared.page_size)
    return ::host::RS_FORMAT;
  std::memset(sm->name_pages[static_cast<std::size_t>(ref->page)].get() + ref->offset, 0, ref->length);
  sm->encoded_names.erase({ref->page, ref->offset});
  return ST_OK;
}

// A name of the store as it reads: an encoded one decoded into a copy the
// store keeps while the name is stored, a plain one where it lies. The
// address must lie in one of the member's name pages with its length.
status_t yzstmps(record_layer_handle* h, const std::uint8_t* address, std::int32_t* length, std::int32_t mode,
                 const std::uint8_t** readable) {
  count("yzstmps");
  if (readable != nullptr) *readable = nullptr;
  if (h == nullptr || h->engine_private == nullptr || length == nullptr || readable == nullptr)
    return ::host::RS_NO_SHARED_BLOCK;
  if (mode != 1) return ::host::RS_NOT_SUPPORTED;
  shared_member* sm = open_of(h)->member;
  const std::uint32_t size = sm->shared.page_size;
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (std::size_t p = 0; p < sm->name_pages.size(); ++p) {
    const auto base = reinterpret_cast<std::uintptr_t>(sm->name_pages[p].get());
    if (at < base || at - base >= size) continue;
    const auto offset = static_cast<std::uint32_t>(at - base);
    if (*length < 0 || offset + static_cast<std::uint32_t>(*length) > size) return ::host::RS_FORMAT;
    auto it = sm->encoded_names.find({static_cast<std::int16_t>(p), static_cast<std::int16_t>(offset)});
    if (it == sm->encoded_names.end()) {
      *readable = address;
      return ST_OK;
    }
    std::vector<std::uint8_t>& copy = it->second;
    if (copy.size() != static_cast<std::size_t>(*length)) copy.assign(static_cast<std::size_t>(*length), 0);
    decode_name(sm->shared, address, copy.data(), copy.size());
    *readable = copy.empty() ? address : copy.data();
    return ST_OK;
  }
  return ::host::RS_FORMAT;
}

status_t yzrdhdr(record_layer_handle*, std::int32_t) {
  count("yzrdhdr");
  return ST_OK;
}
status_t yoeuhdr(::host::engine_open_block* e);
status_t yzrforc(::host::host_open_record*) {
  count("yzrforc");
  return state().calls.force_status;
}
status_t yzrlrem(record_layer_handle*) {
  count("yzrlrem");
  return state().calls.lock_removal_status;
}
status_t yzrunlk(record_layer_handle*) {
  count("yzrunlk");
  return ST_OK;
}

// Catalogue members: the stand-in keeps none besides the member files, so
// companions (an AUDIT or BACKUP member type) exist only when a test says so.
status_t wcexist(const char* block) {
  count("wcexist");
  auto& c = state().calls;
  return c.companions.count(std::string(block + ::host::MEMBER_TYPE_OFFSET, 8)) != 0 ? ST_OK
                                                                                     : ::host::ST_FILE_ABSENT;
}
status_t wcdel(const char* block, std::int32_t, std::int32_t) {
  count("wcdel");
  state().calls.companions.erase(std::string(block + ::host::MEMBER_TYPE_OFFSET, 8));
  return ST_OK;
}

std::uint32_t key_value(const std::uint8_t* key, std::int32_t length) {
  const std::uint8_t* k = length == 8 ? key + 4 : key;  // width 8: the key in the second word
  return (static_cast<std::uint32_t>(k[0]) << 24) | (static_cast<std::uint32_t>(k[1]) << 16) |
         (static_cast<std::uint32_t>(k[2]) << 8) | k[3];
}

std::map<std::uint32_t, ::host::number_index_entry>* index_of(void* index) {
  return static_cast<std::map<std::uint32_t, ::host::number_index_entry>*>(index);
}

status_t yziinsv(void* index, const std::uint8_t* key, std::int32_t length,
                 const ::host::number_index_entry* v) {
  count("yziinsv");
  if (index == nullptr || key == nullptr || v == nullptr || (length != 4 && length != 8))
    return ::host::SE_DAMAGED_PAGE;
  (*index_of(index))[key_value(key, length)] = *v;
  return ST_OK;
}

status_t yzirepv(void* index, const std::uint8_t* old_key, std::int32_t length,
                 const ::host::number_index_entry* v, const std::uint8_t* new_key) {
  count("yzirepv");
  if (index == nullptr || old_key == nullptr || new_key == nullptr || v == nullptr ||
      (length != 4 && length != 8))
    return ::host::SE_DAMAGED_PAGE;
  auto* map = index_of(index);
  map->erase(key_value(old_key, length));
  (*map)[key_value(new_key, length)] = *v;
  return ST_OK;
}

// The id of record number n: the first entry whose last number is not below
// n names the page; the records counted on it place the slot.
status_t yziradx(record_layer_handle* h, std::uint32_t number, record_id* id) {
  count("yziradx");
  if (h == nullptr || id == nullptr || h->number_index == nullptr) return ::host::RS_NOT_SUPPORTED;
  auto* map = index_of(h->number_index);
  auto it = map->lower_bound(number);
  if (number == 0 || it == map->end()) {
    *id = record_id{0, ::host::SLOT_AFTER_LAST, 0, ::host::POS_PAST_END};
    return ST_OK;
  }
  std::uint32_t back = it->first - number;
  if (back >= it->second.records) return ::host::SE_DAMAGED_PAGE;
  *id = record_id{it->second.page, static_cast<std::uint16_t>(it->second.records - back), 0,
                  ::host::POS_INDEX_EQUAL};
  return ST_OK;
}

status_t yziradc(record_layer_handle*) {
  count("yziradc");
  return ST_OK;
}
status_t yziradi(record_layer_handle*) { return ST_OK; }

status_t yzalog(::host::audit_block* b) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (b != nullptr) s.calls.audits.push_back(*b);
  return s.calls.audit_status;
}

// The first of the open's constraints that the record being added fails
// answers its status (a test may make every check answer a status).
status_t yoeadic(::host::record_add_request* r) {
  count("yoeadic");
  status_t injected = state().calls.constraint_status;
  if (injected != 0 || r == nullptr || r->open == nullptr || r->open->engine == nullptr) return injected;
  record_layer_handle* h = r->open->engine->handle;
  if (h == nullptr || h->engine_private == nullptr || r->open->record == nullptr) return ST_OK;
  for (const constraint_rule& c : open_of(h)->constraints)
    if (!c.accepts(r->open->record)) return c.status;
  return ST_OK;
}

// The host's constraint message: prepared as the current message's values
// (constraint, member, count) for the caller to issue or queue.
status_t yoecmsg(status_t code, const char* member, const ::host::constraint_descriptor* d, std::int32_t n) {
  count("yoecmsg");
  std::string name = d == nullptr || d->name_length < 0 || static_cast<std::size_t>(d->name_length) > sizeof d->name
                         ? std::string()
                         : std::string(d->name, static_cast<std::size_t>(d->name_length));
  status_t answer = 0;
  {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.calls.constraint_messages.push_back({code, name, n});
    answer = s.calls.constraint_message_status;
  }
  if (answer == 0)
    prepare_substitutions(host::current(), {name, counted_text(member, ::host::MEMBER_NAME_BLOCK), std::to_string(n)});
  return answer;
}

installer install_storage_engine([](host& h) {
  h.set<::host::yoerc_slot>(&yoerc);
  h.set<::host::yzrrc_slot>(&yzrrc);
  h.set<::host::yzread_slot>(&yzread);
  h.set<::host::yzraloc_slot>(&yzraloc);
  h.set<::host::yzrgepg_slot>(&yzrgepg);
  h.set<::host::yzrwocb_slot>(&yzrwocb);
  h.set<::host::yzrslm_slot>(&yzrslm);
  h.set<::host::yzrtran_slot>(&yzrtran);
  h.set<::host::e7oinfo_slot>(&e7oinfo);
  h.set<::host::yzrbrls_slot>(&yzrbrls);
  h.set<::host::yziinsv_slot>(&yziinsv);
  h.set<::host::yzirepv_slot>(&yzirepv);
  h.set<::host::yziradx_slot>(&yziradx);
  h.set<::host::yziradc_slot>(&yziradc);
  h.set<::host::yziradi_slot>(&yziradi);
  h.set<::host::yzalog_slot>(&yzalog);
  h.set<::host::yoeadic_slot>(&yoeadic);
  h.set<::host::yoecmsg_slot>(&yoecmsg);
  h.set<::host::yzrrabg_slot>(&yzrrabg);
  h.set<::host::yzrramv_slot>(&yzrramv);
  h.set<::host::yzrdhdr_slot>(&yzrdhdr);
  h.set<::host::yoeuhdr_slot>(&yoeuhdr);
  h.set<::host::yzrforc_slot>(&yzrforc);
  h.set<::host::yzrlrem_slot>(&yzrlrem);
  h.set<::host::yzrunlk_slot>(&yzrunlk);
  h.set<::host::wcexist_slot>(&wcexist);
  h.set<::host::yzsadds_slot>(&yzsadds);
  h.set<::host::yzsdelt_slot>(&yzsdelt);
  h.set<::host::yzsrdsp_slot>(&yzsrdsp);
  h.set<::host::yzstmps_slot>(&yzstmps);
  h.set<::host::wcdel_slot>(&wcdel);
});

leak_check check_storage_engine([](host& h, std::vector<std::string>& found) {
  auto& s = h.area<engine_state>();
  std::lock_guard<std::mutex> g(s.lock);
  for (member_open* m : s.opens) found.push_back("member still open: " + m->member->path);
});

// Splits DIR/NAME.kivstore; NAME is 1 to 32 lower-case letters, digits or
// underscores (the block service names files in lower case).
bool split_path(const std::string& path, std::string& directory, std::string& name) {
  const std::string suffix = ".kivstore";
  std::size_t slash = path.find_last_of('/');
  directory = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.size() <= suffix.size() || base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  name = base.substr(0, base.size() - suffix.size());
  if (name.size() > 32) return false;
  for (char c : name)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
          c == '_'))
      return false;
  return true;
}

bool directory_room(const shared_member& m) {
  return DESCRIPTION_OFFSET + m.description.size() + MEMBER_DIRECTORY_BYTES <= m.shared.page_size;
}

// The place of the header directory, as the record module finds it: page
// 1, slot 3 when the page has room for it, none otherwise.
void note_directory_place(shared_member& m) {
  m.shared.directory_id = directory_room(m) ? ::host::record_id{MEMBER_HEADER_PAGE, 3, 0, 0} : ::host::record_id{};
}

void write_header(const shared_member& m, std::uint8_t* page) {
  const member_shared_block& s = m.shared;
  // The record module's header directory lies in the last bytes of the
  // page when the description leaves room for it: the engine keeps them.
  std::memset(page + 8, 0, directory_room(m) ? s.page_size - MEMBER_DIRECTORY_BYTES - 8 : s.page_size - 8);
  kiv::store_u32(page + 8, MAGIC);
  kiv::store_u16(page + 12, VERSION);
  kiv::store_u16(page + 14, s.member_type);
  kiv::store_u32(page + 16, s.record_length);
  kiv::store_u32(page + 20, s.record_count);
  kiv::store_u32(page + 24, s.deleted_count);
  kiv::store_u32(page + 28, s.options);
  kiv::store_u32(page + 32, s.first_page);
  kiv::store_u16(page + 36, s.first_slot);
  kiv::store_u32(page + 40, s.last_page);
  kiv::store_u16(page + 44, s.last_slot);
  kiv::store_u16(page + 48, s.positions_per_page);
  if (bitmap_member(s)) {
    page[38] = s.alignment;
    kiv::store_u16(page + 50, static_cast<std::uint16_t>((s.positions_per_page + 7u) / 8u));
    kiv::store_u32(page + 52, s.bitmap_data_offset);
  } else {
    kiv::store_u16(page + 50, static_cast<std::uint16_t>(s.data_offset - DATA_PAGE_HEADER));
    kiv::store_u32(page + 52, s.data_offset);
  }
  kiv::store_u32(page + 56, s.update_count);
  kiv::store_u32(page + 60, m.data_pages);
  kiv::store_u16(page + 64, static_cast<std::uint16_t>(m.description.size()));
  std::memcpy(page + DESCRIPTION_OFFSET, m.description.data(), m.description.size());
  store_transform_key(s, page);
}

void fill_shared(shared_member& m, std::uint32_t record_length, std::uint32_t page_size,
                 const packed_layout& l) {
  member_shared_block& s = m.shared;
  s.record_length = record_length;
  s.page_size = page_size;
  s.options = ::host::MO_PACKED | ::host::MO_NUMBERS | (l.alignment != 0 ? ::host::MO_BITMAP_PAGES : 0);
  // Records are numbered by position: a deleted record keeps its position,
  // so it stays in the record count (and is counted as deleted), or every
  // number after it would name the record one further on.
  s.count_options = ::host::CO_DELETED_COUNTED;
  s.positions_per_page = static_cast<std::uint16_t>(l.positions);
  s.first_page_records = l.positions;
  s.records_per_page = l.positions;
  if (l.alignment != 0) {
    s.alignment = l.alignment;
    s.bitmap_data_offset = l.data_offset;
    s.bitmap_page_offset = l.data_offset - l.bitmap_bytes;
  } else {
    s.packed_bitmap_offset = DATA_PAGE_HEADER;
    s.data_offset = l.data_offset;
  }
  s.transform_flags = ::host::TF_LOCATE_MODE;
  s.member_lock = host_lock{LOCK_KIND, 0, nullptr};
  s.number_key_length = 4;
  // Page 1 is the engine's own: its header area ends before slot 4, so
  // header records live on header-extension pages only.
  s.format_version = HEADER_FORMAT;
  s.boundary_page = MEMBER_HEADER_PAGE;
  s.boundary_slot = BITMAP_SLOTS;
}

// Reads and checks the member header page.
status_t read_header(shared_member& m, const std::uint8_t* page, std::uint32_t page_size,
                     std::uint32_t pages) {
  if (kiv::load_u32(page + 8) != MAGIC || kiv::load_u16(page + 12) != VERSION) return SE_NOT_MEMBER;
  std::uint32_t r = kiv::load_u32(page + 16);
  const bool bitmap_pages = (kiv::load_u32(page + 28) & ::host::MO_BITMAP_PAGES) != 0;
  packed_layout l{};
  if (kiv::load_u16(page + 14) != 0 || !layout_for(r, page_size, l, bitmap_pages)) return SE_BAD_HEADER;
  if (kiv::load_u16(page + 48) != l.positions || kiv::load_u32(page + 52) != l.data_offset)
    return SE_BAD_HEADER;
  // A bitmap member's alignment byte places its records: it must be the
  // one its layout gives.
  if (bitmap_pages && page[38] != l.alignment) return SE_BAD_HEADER;
  fill_shared(m, r, page_size, l);
  member_shared_block& s = m.shared;
  load_transform_key(s, page);
  s.record_count = kiv::load_u32(page + 20);
  s.deleted_count = kiv::load_u32(page + 24);
  s.record_count64 = s.record_count == ::host::UNKNOWN_COUNT ? ~0ull : s.record_count;
  s.deleted_count64 = s.deleted_count == ::host::UNKNOWN_COUNT ? ~0ull : s.deleted_count;
  s.first_page = kiv::load_u32(page + 32);
  s.first_slot = kiv::load_u16(page + 36);
  s.last_page = kiv::load_u32(page + 40);
  s.last_slot = kiv::load_u16(page + 44);
  s.update_count = kiv::load_u32(page + 56);
  m.data_pages = kiv::load_u32(page + 60);
  std::uint32_t options = kiv::load_u32(page + 28);
  std::uint16_t d = kiv::load_u16(page + 64);
  const bool compressed =  // record_compression.h
      (options & ~(::host::MO_NUMBERS | ::host::MO_NUMBER_INDEX)) == ::host::MO_SLOTS_WITH_FREE;
  if (!compressed && ((options & ~(::host::MO_PACKED | ::host::MO_NUMBERS | ::host::MO_BITMAP_PAGES)) != 0 ||
                      (options & ::host::MO_PACKED) == 0))
    return SE_BAD_HEADER;
  s.options = options;
  if (compressed) s.packed_bitmap_offset = 0;
  if (DESCRIPTION_OFFSET + d > page_size) return SE_BAD_HEADER;
  m.description.assign(reinterpret_cast<const char*>(page + DESCRIPTION_OFFSET), d);
  note_directory_place(m);
  // The data pages lie in the file; the first and last ids lie on them in
  // order, or the member has none.
  if (m.data_pages > pages || (m.data_pages != 0 && m.data_pages < FIRST_DATA_PAGE)) return SE_BAD_HEADER;
  if (s.first_page == 0) {
    if (s.last_page != 0 || (s.record_count != 0 && s.record_count != ::host::UNKNOWN_COUNT))
      return SE_BAD_HEADER;
  } else {
    bool ordered = s.first_page < s.last_page || (s.first_page == s.last_page && s.first_slot <= s.last_slot);
    if (s.first_page < FIRST_DATA_PAGE || s.last_page > m.data_pages || !ordered || s.first_slot < 1 ||
        s.first_slot <= directory_slots(s) || s.last_slot <= directory_slots(s) ||
        (!compressed &&
         (s.first_slot > l.positions + directory_slots(s) || s.last_slot > l.positions + directory_slots(s))))
      return SE_BAD_HEADER;
    std::uint64_t most = static_cast<std::uint64_t>(s.last_page - s.first_page + 1) * l.positions;
    if (!compressed && s.record_count != ::host::UNKNOWN_COUNT && s.record_count > most) return SE_BAD_HEADER;
  }
  return ST_OK;
}

status_t open_file(host& h, const std::string& path, bool update, bool create, std::uint32_t page_size,
                   void*& file, std::uint32_t& size, std::uint32_t& pages) {
  std::string directory, name;
  if (!split_path(path, directory, name)) return SE_BAD_NAME;
  std::uint32_t library = 0;
  {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.libraries.find(directory);
    if (it == s.libraries.end()) {
      library = s.next_library++;
      s.libraries[directory] = library;
      assign_library(h, library, "RECS" + std::to_string(library & 0xffff), directory);
    } else {
      library = it->second;
    }
  }
  struct stat st {};
  if (!create && ::stat(path.c_str(), &st) != 0) return ::host::ST_FILE_ABSENT;
  std::uint32_t reference[5] = {library, 0, 0, 0, 0};
  ::host::block_open_record r{};
  r.access = update || create ? ::host::BLOCK_ACCESS_UPDATE : ::host::BLOCK_ACCESS_READ;
  r.library_reference = reference;
  r.page_size = create ? page_size : 0;
  r.mode = create ? ::host::BLOCK_MODE_OUTPUT : update ? ::host::BLOCK_MODE_UPDATE : ::host::BLOCK_MODE_INPUT;
  r.name_length = static_cast<std::int16_t>(name.size());
  std::memcpy(r.member_name, name.data(), name.size());
  status_t s = host_call<::host::yzbopen_slot>(&r, &file);
  if (st_failed(s)) return s;
  size = r.page_size;
  pages = r.page_count;
  return ST_OK;
}

// The blocks of one open over its shared member. An open of a member that
// exists locks pages before it changes them; the open that creates a member
// has it to itself (and lays down its header directory). An update open's
// close forces it. No open of the
// engine keeps header records among its data records (layer state 0x80):
// its members are all of type 0, which keep them on header pages.
member_open* make_open(host& h, shared_member* sm, void* file, bool update, bool existing) {
  auto* m = new member_open;
  m->member = sm;
  m->update = update;
  m->record.assign(sm->shared.record_length, 0);
  m->work_map.assign((sm->shared.positions_per_page + 7u) / 8u, 0);
  const registered_table* t = h.table(tables::RECORDS);
  auto entry = [&](unsigned e) { return t == nullptr ? nullptr : t->table[e]; };
  m->file_block.regular_get_next = entry(8);
  m->file_block.fast_get_next = entry(26);
  m->file_block.fast_get_next_deleted = entry(27);
  m->file_block.regular_add_next = entry(14);
  m->file_block.fast_add_next = entry(25);
  m->file_block.member_set_lock = host_lock{LOCK_KIND, 0, nullptr};
  m->cells.cells[::host::CELL_GET_NEXT] = m->file_block.regular_get_next;
  m->cells.cells[::host::CELL_ADD_NEXT] = m->file_block.regular_add_next;
  ::host::record_layer_handle& hd = m->handle;
  hd.shared = &sm->shared;
  hd.engine_private = m;
  hd.file = file;
  hd.file_block = &m->file_block;
  hd.number = 0;
  hd.current = record_id{0, ::host::SLOT_BEFORE_FIRST, 0, 0};
  hd.noted = record_id{0, ::host::SLOT_BEFORE_FIRST, 0, ::host::POS_SEQUENCE};
  hd.cells = &m->cells;
  hd.state = static_cast<std::uint16_t>(::host::HS_READ_PINNED | (existing ? ::host::HS_LOCK_PAGES : 0) |
                                        (update ? ::host::HS_FORCE_AT_CLOSE : 0));
  hd.number_index = &sm->number_index;
  hd.engine = &m->engine;
  hd.open_record = &m->open;
  hd.count_limit = COUNT_LIMIT;
  hd.work_map = m->work_map.data();
  hd.header = &m->header_state;
  // The variables' names, from the description ("NAME:8,NAME:$12"), in the
  // name store once per member.
  if (sm->variable_names.empty()) {
    std::size_t at = 0;
    const std::string& d = sm->description;
    while (at < d.size()) {
      std::size_t comma = d.find(',', at);
      if (comma == std::string::npos) comma = d.size();
      std::string name = d.substr(at, d.find(':', at) < comma ? d.find(':', at) - at : comma - at);
      ::host::name_reference ref{};
      if (name.size() <= 32 &&
          ::platform::yzsadds(&hd, name.data(), static_cast<std::int32_t>(name.size()), &ref) == ST_OK)
        sm->variable_names.push_back(ref);
      at = comma + 1;
    }
  }
  hd.variable_names = sm->variable_names.data();
  m->open.variable_count = static_cast<std::int32_t>(sm->variable_names.size());
  m->engine.index_variables = m->open.variable_count;
  std::memcpy(m->engine.eye_catcher, "O604", 4);
  m->engine.file_block = &m->file_block;
  m->engine.handle = &hd;
  m->engine.yield_interval = DEFAULT_YIELD;
  m->engine.record_length = sm->shared.record_length;
  m->engine.cells = &m->cells;
  m->open.record = m->record.data();
  m->open.engine = &m->engine;
  m->log_channel = create_open_log(h);
  m->open.log = m->log_channel;
  m->engine.log = m->log_channel;
  open_compression(m);
  give_open_areas(h, m);
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  hd.identity = s.next_identity++;
  s.opens.insert(m);
  return m;
}

}  // namespace

bool layout_for(std::uint32_t record_length, std::uint32_t page_size, packed_layout& out, bool bitmap_pages) {
  if (record_length == 0 || page_size <= 32 || record_length > page_size - 32) return false;
  if (bitmap_pages) {
    // Bitmap pages: the header, BITMAP_SLOTS empty slot entries and the
    // entry that points at the records end the directory at E; the bitmap
    // lies just below the records, at D = alignment + 11 + (E - 12). The
    // alignment byte makes D a multiple of 8 with room for the bitmap, so
    // it holds at most 248 bitmap bytes.
    const std::uint32_t entries_end = DATA_PAGE_HEADER + 12 * (BITMAP_SLOTS + 1);
    auto place = [&](std::uint32_t n, std::uint32_t& alignment) {
      alignment = (n + 7) / 8 + 1;
      while ((alignment + 11 + entries_end - 12) % 8 != 0) ++alignment;
      return alignment + 11 + entries_end - 12;
    };
    if (page_size <= entries_end) return false;
    std::uint32_t p = std::min<std::uint32_t>((page_size - entries_end) / record_length, 255 * 8);
    std::uint32_t alignment = 0;
    while (p > 0 && (static_cast<std::uint64_t>(place(p, alignment)) + static_cast<std::uint64_t>(p) * record_length >
                         page_size ||
                     alignment > 0xFF))
      --p;
    if (p == 0) return false;
    const std::uint32_t d = place(p, alignment);
    out = packed_layout{p, (p + 7) / 8, d, static_cast<std::uint8_t>(alignment)};
    return true;
  }
  std::uint32_t room = page_size - DATA_PAGE_HEADER;
  // The most positions p with (24 + ceil(p / 8)) rounded to 8, plus p * r,
  // within the page; never more than a 16-bit slot count holds.
  std::uint32_t p = static_cast<std::uint32_t>((8ull * room) / (8ull * record_length + 1));
  auto offset = [](std::uint32_t n) { return (DATA_PAGE_HEADER + (n + 7) / 8 + 7) & ~7u; };
  while (p > 0 &&
         static_cast<std::uint64_t>(offset(p)) + static_cast<std::uint64_t>(p) * record_length > page_size)
    --p;
  if (p > 0xFFFE) p = 0xFFFE;
  if (p == 0) return false;
  out = packed_layout{p, (p + 7) / 8, offset(p)};
  return true;
}

namespace {

// The record module's load of the member's header directory: the header
// page table that numbering passes over. Nothing when the module is not
// there.
status_t load_header_directory(host& h, member_open* m) {
  const registered_table* t = h.table(tables::RECORDS);
  auto* headers = t == nullptr ? nullptr
                               : reinterpret_cast<status_t (*)(::host::header_record_request*)>(t->table[31]);
  if (headers == nullptr) return ST_OK;
  ::host::header_record_request q{};
  q.open = &m->open;
  q.code = ::host::HDR_LOAD_DIRECTORY;
  return headers(&q);
}

}  // namespace

status_t create_member(host& h, const std::string& path, std::uint32_t record_length,
                       const std::string& description, std::uint32_t page_size, member_open*& out,
                       bool bitmap_pages) {
  out = nullptr;
  void* file = nullptr;
  std::uint32_t size = 0, pages = 0;
  status_t st = open_file(h, path, true, true, page_size, file, size, pages);
  if (st_failed(st)) return st;
  packed_layout l{};
  if (!layout_for(record_length, size, l, bitmap_pages) || DESCRIPTION_OFFSET + description.size() > size) {
    host_call<::host::yzbclos_slot>(file, 1);
    return SE_BAD_RECORD_LENGTH;
  }
  auto sm = std::make_unique<shared_member>();
  sm->path = path;
  sm->description = description;
  fill_shared(*sm, record_length, size, l);
  note_directory_place(*sm);
  ::host::page_record* r = nullptr;
  st = host_call<::host::yzbread_slot>(file, ::host::NEW_PAGE, 0u, &r);
  if (st_failed(st)) {
    host_call<::host::yzbclos_slot>(file, 1);
    return st;
  }
  write_header(*sm, r->buffer);
  r->dirty = 1;
  sm->shared.file_last_page = r->page;
  host_call<::host::yzbrlsp_slot>(file, r);
  shared_member* kept = nullptr;
  {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    kept = sm.get();
    s.members[path] = std::move(sm);
  }
  kept->opens = 1;
  kept->shared.open_count = 1;
  out = make_open(h, kept, file, true, false);
  // The record module lays down the new member's header directory.
  load_header_directory(h, out);
  return ST_OK;
}

status_t open_member(host& h, const std::string& path, bool update, member_open*& out) {
  out = nullptr;
  void* file = nullptr;
  std::uint32_t size = 0, pages = 0;
  status_t st = open_file(h, path, update, false, 0, file, size, pages);
  if (st_failed(st)) return st;
  shared_member* sm = nullptr;
  {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.members.find(path);
    if (it != s.members.end()) sm = it->second.get();
  }
  if (sm == nullptr) {
    if (pages < MEMBER_HEADER_PAGE) {
      host_call<::host::yzbclos_slot>(file, 0);
      return SE_NOT_MEMBER;
    }
    ::host::page_record* r = nullptr;
    st = host_call<::host::yzbread_slot>(file, static_cast<std::int32_t>(MEMBER_HEADER_PAGE), 0u, &r);
    if (st_failed(st)) {
      host_call<::host::yzbclos_slot>(file, 0);
      return st;
    }
    auto fresh = std::make_unique<shared_member>();
    fresh->path = path;
    fresh->file_pages = pages;
    fresh->shared.file_last_page = pages;
    st = read_header(*fresh, r->buffer, size, pages);
    host_call<::host::yzbrlsp_slot>(file, r);
    if (st_failed(st)) {
      host_call<::host::yzbclos_slot>(file, 0);
      return st;
    }
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    sm = fresh.get();
    s.members[path] = std::move(fresh);
  }
  ++sm->opens;
  sm->shared.open_count = sm->opens;
  out = make_open(h, sm, file, update, true);
  // Every open numbers records as the member's header page table says, so
  // the first open of a member loads it. A directory that does not load
  // leaves the tables unloaded: the open still serves repair and the
  // header-record service, and the record module refuses numbers (and
  // header pages met by reads) until the tables load.
  if (!sm->shared.header_tables_loaded) load_header_directory(h, out);
  number_compressed_member(out);
  return ST_OK;
}

namespace {

// Writes the member header page from the shared block (the last word on
// the member's counts and ids), unless the member is damaged.
status_t write_member_header(member_open* m) {
  shared_member* sm = m->member;
  if (!m->update || (sm->shared.state & (::host::MS_DAMAGED | ::host::MS_DAMAGED_INDEX)) != 0) return ST_OK;
  settle_cut(*sm);
  ::host::page_record* r = nullptr;
  status_t st =
      host_call<::host::yzbread_slot>(m->handle.file, static_cast<std::int32_t>(MEMBER_HEADER_PAGE), 0u, &r);
  if (st_failed(st)) return st;
  write_header(*sm, r->buffer);
  r->dirty = 1;
  return host_call<::host::yzbrlsp_slot>(m->handle.file, r);
}

status_t yoeuhdr(::host::engine_open_block* e) {
  count("yoeuhdr");
  status_t injected = state().calls.header_update_status;
  if (injected != 0) return injected;
  if (e == nullptr || e->handle == nullptr || e->handle->file == nullptr) return ::host::RS_NO_SHARED_BLOCK;
  return write_member_header(open_of(e->handle));
}

}  // namespace

status_t close_member(host& hst, member_open* m) {
  if (m == nullptr) return ST_OK;
  shared_member* sm = m->member;
  status_t result = ST_OK;
  const registered_table* t = hst.table(tables::RECORDS);
  auto* close = t == nullptr
                    ? nullptr
                    : reinterpret_cast<status_t (*)(::host::host_open_record*, std::int32_t)>(t->table[7]);
  if (close != nullptr) {
    // The record module's close: header, force, header records, the record
    // layer (which closes the file). An open the module closed already no
    // longer reaches its block and is not closed twice.
    if (m->open.engine != nullptr) result = close(&m->open, 0);
  } else {
    result = release_pinned(&m->handle);
    status_t st = write_member_header(m);
    if (st_failed(st) && !st_failed(result)) result = st;
  }
  if (m->handle.file != nullptr) {
    status_t closed = host_call<::host::yzbclos_slot>(m->handle.file, 0);
    if (st_failed(closed) && !st_failed(result)) result = closed;
    m->handle.file = nullptr;
  }
  take_back_open_areas(hst, m, close != nullptr, sm->opens == 1);
  // The close's own lines are on the channel by now: it goes with the open.
  free_open_log(hst, m->log_channel);
  m->log_channel = nullptr;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.opens.erase(m);
  if (--sm->opens == 0)
    s.members.erase(sm->path);
  else
    sm->shared.open_count = sm->opens;
  delete m;
  return result;
}

status_t open_member_file(host& h, const std::string& path, bool update, void*& file, std::uint32_t& size,
                          std::uint32_t& pages) {
  return open_file(h, path, update, false, 0, file, size, pages);
}

const std::string& member_description(const member_open* m) { return m->member->description; }
std::uint32_t member_pages(const member_open* m) { return m->member->data_pages; }
const std::string& member_path(const member_open* m) { return m->member->path; }

status_t count_deleted_records(member_open* m, std::uint64_t& deleted) {
  deleted = 0;
  ::host::record_layer_handle* h = &m->handle;
  const member_shared_block& s = *h->shared;
  if (s.first_page == 0) return ST_OK;
  for (std::uint32_t p = s.first_page; p <= s.last_page; ++p) {
    status_t st = pin(h, p);
    if (st == SE_HEADER_PAGE) {
      st = ST_OK;
      continue;
    }
    if (st_failed(st)) return st;
    std::uint32_t low = p == s.first_page ? s.first_slot : directory_slots(s) + 1;
    std::uint32_t high =
        p == s.last_page ? s.last_slot : slot_count(h->page_buffer) - (compressed_member(s) ? 1 : 0);
    for (std::uint32_t slot = low; slot <= high; ++slot)
      if (deleted_slot(s, h->page_buffer, slot)) ++deleted;
  }
  return ST_OK;
}

status_t begin_locate(host&, member_open* m) {
  ::host::record_layer_handle* h = &m->handle;
  // The run starts where the next add would go.
  status_t st = pin_add_page(h, h->shared->record_length);
  if (st_failed(st)) return st;
  m->locating = true;
  m->locate_start =
      record_id{h->pinned_page, static_cast<std::uint16_t>(slot_count(h->page_buffer) + 1), 0, 0};
  m->open.record = nullptr;
  return ST_OK;
}

status_t end_locate(host&, member_open* m) {
  if (!m->locating) return ST_OK;
  m->locating = false;
  ::host::record_layer_handle* h = &m->handle;
  member_shared_block& s = *h->shared;
  m->open.record = m->record.data();
  if (h->pinned == nullptr) return ST_OK;
  // The last position handed out was not filled: give it back.
  std::uint8_t* page = h->page_buffer;
  std::uint16_t slots = slot_count(page);
  bool committed = h->current.page == h->pinned_page && h->current.slot == slots;
  if (slots > directory_slots(s) && !committed) {
    kiv::store_u16(page + 18, static_cast<std::uint16_t>(slots - 1));
    kiv::store_u32(page + 12, kiv::load_u32(page + 12) + s.record_length);
    h->pinned->dirty = 1;
  }
  // The run's records lie from its start to the current id.
  bool any = h->current.page > m->locate_start.page ||
             (h->current.page == m->locate_start.page && h->current.slot >= m->locate_start.slot);
  if (any && h->current.page != 0) {
    if (s.first_page == 0) {
      s.first_page = m->locate_start.page;
      s.first_slot = m->locate_start.slot;
    }
    s.last_page = h->current.page;
    s.last_slot = h->current.slot;
  }
  return ST_OK;
}

engine_calls& engine_record(host& h) { return h.area<engine_state>().calls; }

void add_constraint(member_open* m, const std::string& name, status_t status,
                    std::function<bool(const std::uint8_t*)> accepts) {
  ::host::constraint_descriptor d{};
  d.name_length = static_cast<std::int16_t>(std::min(name.size(), sizeof d.name));
  std::memcpy(d.name, name.data(), static_cast<std::size_t>(d.name_length));
  m->constraints.push_back(constraint_rule{name, status, std::move(accepts)});
  m->constraint_descriptors.push_back(d);
  m->constraint_checking.count = static_cast<std::int32_t>(m->constraints.size());
  m->handle.constraint_handle = &m->constraint_checking;
  m->handle.shared->constraints |= 0x01;
}

void count_constraint_rejects(::host::record_layer_handle* h, const std::uint8_t* record) {
  auto* b = h == nullptr ? nullptr : static_cast<::host::batch_block*>(h->batch);
  if (b == nullptr || record == nullptr || h->engine_private == nullptr || b->constraint_slots == nullptr) return;
  member_open* m = open_of(h);
  const std::size_t n = std::min(m->constraints.size(), static_cast<std::size_t>(std::max(b->constraint_count, 0)));
  for (std::size_t i = 0; i < n; ++i) {
    if (m->constraints[i].accepts(record)) continue;
    // Slots are taken in the order constraints first reject a record.
    const ::host::constraint_descriptor* d = &m->constraint_descriptors[i];
    for (std::size_t k = 0; k < n; ++k) {
      ::host::batch_constraint& slot = b->constraint_slots[k];
      if (slot.descriptor != nullptr && slot.descriptor != d) continue;
      slot.descriptor = d;
      slot.status = m->constraints[i].status;
      ++slot.rejected;
      break;
    }
  }
}

}  // namespace platform
