// The header directory: the member's page and type tables kept on disk, so
// that an open learns its header pages without scanning the member file.
//
// Directory record (304 bytes, header record type -1024, in slot 3 of page
// 1; the storage engine keeps it in the last 304 bytes of that page;
// integers in machine order):
//
//   offset  width   field
//   0       4       type -1024
//   4       4       length of the longest header record
//   8       4       number of header records
//   12      2       number of header record types in use
//   14      2       number of header-extension pages n
//   16      8       id of the first continuation, big-endian (0: none)
//   24      4 x 4   header-extension pages 1 to 4
//   40      4 x 4   their free bytes
//   56      1       descriptor capacity (12; 0: no descriptors stored)
//   57      1       stored descriptors (at most the capacity)
//   58      6       zero
//   64      12 x 20 type descriptors {type, first id, last id}
//
// Continuation record (44 bytes, type -1025, a header record on an
// extension page stored without prefix and suffix): 0 type, 4 the id of
// the next continuation big-endian (0: end), 12 four more pages, 28 their
// free bytes. Continuation k holds pages 4k + 1 to 4k + 4; n pages take
// (n - 1) / 4 continuations.
//
// An area of zeros holds no directory yet: a new member gets an empty one,
// a member written before directories existed has its tables rebuilt from
// its pages (and stored by the next save of an open that changes it).
#include <cstring>
#include <iterator>
#include <vector>

#include "host/libraries.h"
#include "host/status.h"
#include "host/storage_engine.h"
#include "runtime/support/bytes.h"
#include "supio/header_records.h"

namespace recs {

using host::header_record_state;
using host::header_type_descriptor;

namespace {

constexpr std::uint32_t DIRECTORY = 304;
constexpr std::uint32_t CONTINUATION = 44;
constexpr std::uint32_t CAPACITY = 12;
constexpr std::uint32_t DESCRIPTOR = 20;
constexpr std::int32_t MOST_PAGES = 32763;
constexpr std::int32_t MOST_TYPES = 32764;
static_assert(sizeof(header_type_descriptor) == DESCRIPTOR);

std::int32_t groups(std::int32_t pages) { return pages > 0 ? (pages - 1) / 4 : 0; }

// Whether a stored record of length bytes is a continuation (its type word
// decoded for a transformed member).
bool continuation_at(record_layer_handle* h, const std::uint8_t* c, std::uint32_t length) {
  std::uint8_t head[4];
  return length >= CONTINUATION && stored_head(h, c, head) &&
         static_cast<std::int32_t>(kiv::load_u32(head)) == host::HDR_CONTINUATION_TYPE;
}

// Page 1 pinned through the block service, released on leaving.
class header_page_one {
 public:
  explicit header_page_one(record_layer_handle* h) : h_(h) {}
  ~header_page_one() { release(); }
  header_page_one(const header_page_one&) = delete;
  header_page_one& operator=(const header_page_one&) = delete;
  status_t pin() { return host::yzbread(h_->file, 1, 32, &pcb_); }
  std::uint8_t* area() const { return pcb_->buffer + h_->shared->page_size - DIRECTORY; }
  void changed() { pcb_->dirty = 1; }
  status_t release() {
    if (pcb_ == nullptr) return ST_OK;
    status_t r = host::yzbrlsp(h_->file, pcb_);
    pcb_ = nullptr;
    return r;
  }

 private:
  record_layer_handle* h_;
  host::page_record* pcb_ = nullptr;
};

bool has_place(const member_shared_block* s) {
  return s->directory_id.page == 1 && s->page_size >= DIRECTORY + 66;
}

bool all_zero(const std::uint8_t* p, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// The seven types every member knows, in the order a new directory lists
// their descriptors.
constexpr std::int32_t DEFAULT_TYPES[] = {-4, -3, -1, -2, -5, -6, -7};

// The directory's 304 bytes through the member's transform (kind 68
// decodes, 72 encodes); they stay as they are when the transform gives
// nothing back.
status_t transform_directory(record_layer_handle* h, std::int32_t kind, const std::uint8_t* in,
                             std::uint8_t out[DIRECTORY]) {
  std::uint8_t copy[DIRECTORY];
  std::memcpy(copy, in, DIRECTORY);
  host::transform_request tr{};
  tr.handle_or_output = h;
  tr.key = const_cast<void*>(h->transform_key);
  tr.input = copy;
  tr.length = static_cast<std::int32_t>(DIRECTORY);
  tr.kind = kind;
  tr.flags_or_length = host::TRANSFORM_DIRECTORY;
  status_t r = host::yzrtran(&tr);
  if (st_failed(r)) return r;
  std::memcpy(out, tr.output != nullptr ? static_cast<const std::uint8_t*>(tr.output) : copy, DIRECTORY);
  return ST_OK;
}

// A transformed member keeps its directory encoded. One stored plain (by a
// save before the member was transformed, or before directories were
// encoded) still reads: its type word reads -1024 as stored and its six
// reserved bytes (58 to 63) are zero, where an encoded directory holds the
// key stream.
bool stored_plain(const std::uint8_t* stored) {
  return static_cast<std::int32_t>(kiv::load_u32(stored)) == host::HDR_DIRECTORY_TYPE && all_zero(stored + 58, 6);
}

// The directory as the member means it, from the bytes in its place.
status_t read_directory(record_layer_handle* h, const std::uint8_t* stored, std::uint8_t out[DIRECTORY]) {
  if (!transformed(h->shared) || stored_plain(stored)) {
    std::memcpy(out, stored, DIRECTORY);
    return ST_OK;
  }
  return transform_directory(h, host::TRANSFORM_DECODE, stored, out);
}

// Stores the directory in its place, encoded for a transformed member.
status_t store_directory(record_layer_handle* h, const std::uint8_t local[DIRECTORY], std::uint8_t* place) {
  if (!transformed(h->shared)) {
    std::memcpy(place, local, DIRECTORY);
    return ST_OK;
  }
  return transform_directory(h, host::TRANSFORM_RECORD, local, place);
}

template <typename T>
T* allocate(std::uint32_t count) {
  host_pool* p = pool();
  return p == nullptr ? nullptr : static_cast<T*>(p->allocate(p, sizeof(T) * count, POOL_ZERO_FILL));
}

// Empty tables with room for pages and types entries.
status_t make_tables(member_shared_block* s, std::int32_t pages, std::int32_t types) {
  const std::int32_t page_room = (pages + 3) / 4 * 4 + 4;
  const std::int32_t type_room = types + 3;
  s->header_pages = allocate<std::uint32_t>(static_cast<std::uint32_t>(page_room));
  s->header_free = allocate<std::int32_t>(static_cast<std::uint32_t>(page_room));
  s->types = allocate<header_type_descriptor>(static_cast<std::uint32_t>(type_room));
  s->header_page_count = 0;
  s->header_page_spare = static_cast<std::int16_t>(page_room);
  s->type_count = 0;
  s->type_spare = static_cast<std::int16_t>(type_room);
  if (s->header_pages == nullptr || s->header_free == nullptr || s->types == nullptr) {
    free_header_tables(s);
    return ST_NO_MEMORY;
  }
  return ST_OK;
}

void copy_pages(member_shared_block* s, const std::uint8_t* pages, const std::uint8_t* free, std::int32_t k) {
  for (std::int32_t i = 0; i < k; ++i) {
    s->header_pages[s->header_page_count] = kiv::load_u32(pages + 4 * i);
    s->header_free[s->header_page_count] = static_cast<std::int32_t>(kiv::load_u32(free + 4 * i));
    ++s->header_page_count;
    --s->header_page_spare;
  }
}

// Every listed page lies above the boundary page, in ascending order, is a
// sound header page of the file, and has a free figure within the page;
// every descriptor names a type once and ids on listed pages (or, for a
// member that keeps header records among its data records, on pages of
// its file).
status_t check_tables(record_layer_handle* h) {
  member_shared_block* s = h->shared;
  for (std::int32_t i = 0; i < s->header_page_count; ++i) {
    const std::uint32_t page = s->header_pages[i];
    if (page <= s->boundary_page || (i > 0 && page <= s->header_pages[i - 1]) || s->header_free[i] < 0 ||
        static_cast<std::uint32_t>(s->header_free[i]) > s->page_size)
      return host::RS_FORMAT;
    host::page_record* pcb = nullptr;
    if (st_failed(host::yzbread(h->file, static_cast<std::int32_t>(page), 32, &pcb))) return host::RS_FORMAT;
    const std::uint8_t* view = page_view(s, pcb);
    const bool header = (view[17] & 0x04) != 0 && sound_header_page(s, view);
    host::yzbrlsp(h->file, pcb);
    if (!header) return host::RS_FORMAT;
  }
  // A member of a type that keeps header records among its data records
  // (any type but 0) may have them on any page of its file.
  auto placed = [s](const record_id& id) {
    if (id.page == 0) return true;
    if (id.slot < 1) return false;
    return header_page_index(s, id.page) >= 0 || (s->member_type != 0 && id.page <= s->file_last_page);
  };
  for (std::int32_t i = 0; i < s->type_count; ++i) {
    const header_type_descriptor& t = s->types[i];
    if ((t.type <= host::HDR_DIRECTORY_TYPE && t.type != host::HDR_CONTINUATION_TYPE) || !placed(t.first) ||
        !placed(t.last))
      return host::RS_FORMAT;
    for (std::int32_t k = 0; k < i; ++k)
      if (s->types[k].type == t.type) return host::RS_FORMAT;
  }
  return ST_OK;
}

// The descriptors rebuilt by a walk of every header record.
status_t walk_types(record_layer_handle* h) {
  header_record_state* st = h->header;
  const header_record_state kept = *st;
  st->flags = host::HC_EVERY_TYPE | host::HC_REBUILD;
  st->current = record_id{};
  st->descriptor = -1;
  const std::uint16_t held = h->lock_bits;
  h->lock_bits = static_cast<std::uint16_t>(h->lock_bits | host::HL_NO_MEMBER_LOCK);
  std::uint8_t* record = nullptr;
  std::int32_t length = 0;
  status_t r = yzrhkno(h, host::POS_LAST, &record, &length, nullptr);
  h->lock_bits = held;
  const std::uint32_t pinned = st->page;
  host::page_record* pcb = st->pinned;
  std::uint8_t* buffer = st->buffer;
  std::uint8_t* work = st->work;
  const std::uint32_t work_length = st->work_length;
  *st = kept;
  st->page = pinned;
  st->pinned = pcb;
  st->buffer = buffer;
  st->work = work;
  st->work_length = work_length;
  return r;
}

status_t load_stored(record_layer_handle* h, const std::uint8_t* d);

// A new member: a directory without pages or records, holding the
// descriptors of the seven types every member knows (ids unknown), in its
// place; the tables are loaded from it.
status_t store_new_directory(record_layer_handle* h, header_page_one& one) {
  constexpr auto defaults = static_cast<std::uint16_t>(std::size(DEFAULT_TYPES));
  std::uint8_t local[DIRECTORY] = {};
  kiv::store_u32(local, static_cast<std::uint32_t>(host::HDR_DIRECTORY_TYPE));
  kiv::store_u16(local + 12, defaults);
  local[56] = CAPACITY;
  local[57] = static_cast<std::uint8_t>(defaults);
  for (std::uint32_t i = 0; i < defaults; ++i)
    kiv::store_u32(local + 64 + DESCRIPTOR * i, static_cast<std::uint32_t>(DEFAULT_TYPES[i]));
  status_t r = store_directory(h, local, one.area());
  if (st_failed(r)) return r;
  one.changed();
  one.release();
  return load_stored(h, local);
}

status_t load_stored(record_layer_handle* h, const std::uint8_t* d) {
  member_shared_block* s = h->shared;
  if (static_cast<std::int32_t>(kiv::load_u32(d)) != host::HDR_DIRECTORY_TYPE) return host::RS_FORMAT;
  const auto records = static_cast<std::int32_t>(kiv::load_u32(d + 8));
  const auto types_in_use = static_cast<std::int16_t>(kiv::load_u16(d + 12));
  const auto pages = static_cast<std::int16_t>(kiv::load_u16(d + 14));
  const std::uint32_t capacity = d[56], stored = d[57];
  // Counts are the file's, not ours: each is checked against what the
  // record and the tables can hold before anything is sized by it.
  if (records < 0 || types_in_use < 0 || types_in_use > MOST_TYPES || pages < 0 || pages > MOST_PAGES ||
      capacity > CAPACITY || stored > capacity)
    return host::RS_FORMAT;
  const record_id first_link = from_caller(d + 16);
  if ((pages > 4) != (first_link.page != 0)) return host::RS_FORMAT;
  status_t r = make_tables(s, pages, static_cast<std::int32_t>(capacity > stored ? capacity : stored));
  if (st_failed(r)) return r;
  for (std::uint32_t i = 0; i < stored; ++i) {
    std::memcpy(&s->types[i], d + 64 + DESCRIPTOR * i, DESCRIPTOR);
    ++s->type_count;
    --s->type_spare;
  }
  copy_pages(s, d + 24, d + 40, pages < 4 ? pages : 4);

  header_record_state* st = h->header;
  const bool repair = (h->state & host::HS_REPAIR) != 0;
  record_id link = first_link;
  const record_id keep_current = st->current;
  for (std::int32_t left = pages - 4, k = 0; left > 0; left -= 4, ++k) {
    std::uint8_t* c = nullptr;
    std::uint32_t length = 0;
    r = pin_header_record(h, link, &c, &length);
    if (r == host::ST_BAD_PAGE_NUMBER && repair) break;  // the pages read so far stand
    if (st_failed(r)) return r == host::ST_BAD_PAGE_NUMBER ? host::RS_FORMAT : r;
    if (!continuation_at(h, c, length))
      return host::RS_FORMAT;
    std::int32_t d_index = -1, added = 0;
    const std::uint16_t held = h->lock_bits;
    h->lock_bits = static_cast<std::uint16_t>(h->lock_bits | host::HL_NO_MEMBER_LOCK);
    r = yzrhsui(h, host::HDR_CONTINUATION_TYPE, &d_index, &added);
    h->lock_bits = held;
    if (st_failed(r)) return r;
    const record_id plain{link.page, link.slot, 0, 0};
    if (k == 0) s->types[d_index].first = plain;
    s->types[d_index].last = plain;
    copy_pages(s, c + 12, c + 28, left < 4 ? left : 4);
    link = from_caller(c + 4);
    if (left > 4 && link.page == 0) return host::RS_FORMAT;
  }
  st->current = keep_current;
  st->descriptor = -1;
  if (st_failed(r = unpin_header_page(h))) return r;
  if (repair) {
    // Ids on pages the repair cut become unknown: walks find them again.
    for (std::int32_t i = 0; i < s->type_count; ++i) {
      header_type_descriptor& t = s->types[i];
      if (t.first.page > s->boundary_page && header_page_index(s, t.first.page) < 0) t.first = record_id{};
      if (t.last.page > s->boundary_page && header_page_index(s, t.last.page) < 0) t.last = record_id{};
    }
  }
  if (st_failed(r = check_tables(h))) return r;
  s->header_records = records;
  s->types_in_use = types_in_use;
  if (capacity == 0) return walk_types(h);
  return ST_OK;
}

}  // namespace

status_t scan_directory(record_layer_handle* h) {
  member_shared_block* s = h->shared;
  status_t r = ST_OK;
  for (std::uint32_t p = s->boundary_page + 1;; ++p) {
    host::page_record* pcb = nullptr;
    r = host::yzbread(h->file, static_cast<std::int32_t>(p), 32, &pcb);
    if (st_failed(r)) break;
    const std::uint8_t* view = page_view(s, pcb);
    const bool header = (view[17] & 0x04) != 0;
    const bool sound = !header || sound_header_page(s, view);
    const std::int32_t free = static_cast<std::int32_t>(kiv::load_u32(view + 12));
    host::yzbrlsp(h->file, pcb);
    if (!sound) {
      mark_damaged(s);
      return host::SE_DAMAGED_PAGE;
    }
    if (header && st_failed(r = append_header_page(s, p, free))) return r;
  }
  if (st_failed(r = walk_types(h))) return r;
  s->types_in_use = s->type_count;
  return ST_OK;
}

status_t load_directory(record_layer_handle* h) {
  member_shared_block* s = h->shared;
  if (h->header == nullptr) return host::RS_NOT_SUPPORTED;
  if (s->header_tables_loaded) return ST_OK;
  // A member of the old format keeps no header records: no tables.
  if ((s->format_version & 0x3ff) <= host::HEADER_FORMAT_VERSION) return host::RS_NOT_SUPPORTED;
  status_t r = ST_OK;
  bool store_later = false;
  if (!has_place(s)) {
    r = scan_directory(h);
  } else {
    header_page_one one(h);
    if (st_failed(r = one.pin())) return r;
    if (!all_zero(one.area(), DIRECTORY)) {
      std::uint8_t local[DIRECTORY];
      r = read_directory(h, one.area(), local);
      one.release();
      if (!st_failed(r)) r = load_stored(h, local);
    } else {
      host::page_record* next = nullptr;
      const bool only_page = st_failed(host::yzbread(h->file, 2, 32, &next));
      if (next != nullptr) host::yzbrlsp(h->file, next);
      // The open that creates a member does not lock pages: it lays down
      // the new member's directory. A member of more than its header page
      // has records or header pages a directory must list: it is scanned,
      // and an open that writes the member stores what the scan found.
      if (only_page && (h->state & host::HS_LOCK_PAGES) == 0) {
        r = store_new_directory(h, one);
      } else {
        one.release();
        r = scan_directory(h);
        store_later = (h->state & host::HS_FORCE_AT_CLOSE) != 0;
      }
    }
  }
  if (st_failed(r)) {
    unpin_header_page(h);
    free_header_tables(s);
    return r;
  }
  s->header_tables_loaded = true;
  s->transform_flags = static_cast<std::uint8_t>(s->transform_flags & ~host::TF_DIRECTORY_CHANGED);
  if (store_later) s->transform_flags |= host::TF_DIRECTORY_CHANGED;
  return ST_OK;
}

namespace {

// Writes pages 4k + 1 to 4k + 4 of the table into a continuation.
void fill_continuation(const member_shared_block* s, std::uint8_t* c, std::int32_t k) {
  for (std::int32_t i = 0; i < 4; ++i) {
    const std::int32_t at = 4 * k + i;
    const bool listed = at < s->header_page_count;
    kiv::store_u32(c + 12 + 4 * i, listed ? s->header_pages[at] : 0);
    kiv::store_u32(c + 28 + 4 * i, listed ? static_cast<std::uint32_t>(s->header_free[at]) : 0);
  }
}

// The continuations the stored chain still reaches, in order, at most
// wanted of them. The chain ends at a link of 0, at a link to a page past
// the file, to a page the tables no longer list or to anything but a
// continuation: a repair-mode load may have cut the page list there, and a
// save must not follow such a link again.
status_t reachable_continuations(record_layer_handle* h, std::int32_t wanted, std::vector<record_id>& chain) {
  std::uint8_t link_stored[8];
  {
    header_page_one one(h);
    status_t r = one.pin();
    if (st_failed(r)) return r;
    std::uint8_t d[DIRECTORY];
    if (st_failed(r = read_directory(h, one.area(), d))) return r;
    if (static_cast<std::int32_t>(kiv::load_u32(d)) != host::HDR_DIRECTORY_TYPE) return ST_OK;
    std::memcpy(link_stored, d + 16, 8);
  }
  record_id link = from_caller(link_stored);
  while (static_cast<std::int32_t>(chain.size()) < wanted && link.page != 0) {
    for (const record_id& seen : chain)
      if (seen.page == link.page && seen.slot == link.slot) return ST_OK;  // a loop ends the chain
    std::uint8_t* c = nullptr;
    std::uint32_t length = 0;
    if (header_page_index(h->shared, link.page) < 0 || st_failed(pin_header_record(h, link, &c, &length)) ||
        !continuation_at(h, c, length))
      break;
    chain.push_back(record_id{link.page, link.slot, 0, 0});
    link = from_caller(c + 4);
  }
  return unpin_header_page(h);
}

status_t write_directory(record_layer_handle* h) {
  member_shared_block* s = h->shared;
  header_record_state* st = h->header;
  std::vector<record_id> chain;
  status_t r = reachable_continuations(h, groups(s->header_page_count), chain);
  if (st_failed(r)) return r;
  // New continuations first: one may need a new header page, and with it
  // perhaps one more continuation.
  while (groups(s->header_page_count) > static_cast<std::int32_t>(chain.size())) {
    record_id id{};
    std::uint8_t* space = nullptr;
    std::int32_t added = 0;
    r = yzrhalo(h, CONTINUATION, host::HDR_CONTINUATION_TYPE, &id, &space, &added, true);
    if (st_failed(r)) return r;
    std::memset(space, 0, CONTINUATION);
    if (st_failed(r = write_type_word(h, space, host::HDR_CONTINUATION_TYPE))) return r;
    st->pinned->dirty = 1;
    chain.push_back(record_id{id.page, id.slot, 0, 0});
  }
  r = unpin_header_page(h);
  if (st_failed(r)) return r;

  std::uint8_t local[DIRECTORY];
  {
    header_page_one one(h);
    if (st_failed(r = one.pin())) return r;
    if (st_failed(r = read_directory(h, one.area(), local))) return r;
  }
  if (static_cast<std::int32_t>(kiv::load_u32(local)) != host::HDR_DIRECTORY_TYPE) {
    std::memset(local, 0, DIRECTORY);
    kiv::store_u32(local, static_cast<std::uint32_t>(host::HDR_DIRECTORY_TYPE));
  }
  // The descriptors when they fit; otherwise none, and the next load
  // rebuilds them by a walk.
  std::memset(local + 56, 0, DIRECTORY - 56);
  if (s->type_count <= static_cast<std::int16_t>(CAPACITY)) {
    local[56] = CAPACITY;
    local[57] = static_cast<std::uint8_t>(s->type_count);
    if (s->type_count > 0) std::memcpy(local + 64, s->types, DESCRIPTOR * static_cast<std::uint32_t>(s->type_count));
  }
  kiv::store_u32(local + 4, static_cast<std::uint32_t>(s->longest_header));
  kiv::store_u32(local + 8, static_cast<std::uint32_t>(s->header_records));
  kiv::store_u16(local + 12, static_cast<std::uint16_t>(s->types_in_use));
  kiv::store_u16(local + 14, static_cast<std::uint16_t>(s->header_page_count));
  for (std::int32_t i = 0; i < 4; ++i) {
    const bool listed = i < s->header_page_count;
    kiv::store_u32(local + 24 + 4 * i, listed ? s->header_pages[i] : 0);
    kiv::store_u32(local + 40 + 4 * i, listed ? static_cast<std::uint32_t>(s->header_free[i]) : 0);
  }

  // The chain: each group of four pages past the first four goes into the
  // next continuation, reachable ones first, then the new ones; the last
  // link written ends the chain.
  std::uint8_t* link_field = local + 16;
  for (std::int32_t k = 1; k <= groups(s->header_page_count); ++k) {
    if (static_cast<std::size_t>(k) > chain.size()) return host::RS_INCONSISTENT;
    const record_id link = chain[static_cast<std::size_t>(k - 1)];
    to_caller(link, link_field);
    std::uint8_t* c = nullptr;
    std::uint32_t length = 0;
    if (st_failed(r = pin_header_record(h, link, &c, &length))) return r == host::ST_BAD_PAGE_NUMBER ? host::RS_FORMAT : r;
    if (!continuation_at(h, c, length))
      return host::RS_FORMAT;
    if (st_failed(r = lock_header_page(h))) return r;
    fill_continuation(s, c, k);
    st->pinned->dirty = 1;
    link_field = c + 4;
  }
  std::memset(link_field, 0, 8);
  if (st_failed(r = unpin_header_page(h))) return r;
  header_page_one one(h);
  if (st_failed(r = one.pin())) return r;
  if (st_failed(r = store_directory(h, local, one.area()))) return r;
  one.changed();
  // The record layer's private copy of its page goes back before the page.
  status_t written = private_copy(h) ? host::yzrbrls(h) : ST_OK;
  r = one.release();
  return st_failed(written) ? written : r;
}

}  // namespace

status_t save_directory(record_layer_handle* h) {
  member_shared_block* s = h->shared;
  auto clear = [s] {
    s->transform_flags = static_cast<std::uint8_t>(s->transform_flags & ~host::TF_DIRECTORY_CHANGED);
  };
  if ((s->transform_flags & host::TF_DIRECTORY_CHANGED) == 0) return ST_OK;
  if (!has_place(s) || !s->header_tables_loaded || h->header == nullptr) {
    clear();
    return ST_OK;
  }
  member_lock lock(h);
  status_t r = lock.take();
  if (st_failed(r)) return r;
  // The service's page goes back first (a private copy written back into
  // it), so that the directory is written from the pages as they stand.
  r = unpin_header_page(h);
  if (!st_failed(r)) r = write_directory(h);
  status_t released = unpin_header_page(h);
  clear();
  if (st_failed(r)) {
    mark_damaged(s);
    return r;
  }
  return released;
}

namespace {

// Between the first and the last HDR_REGISTER of a rewrite: the
// continuation expected next and the record whose link leads to it.
struct registration {
  std::uint8_t expected_stored[8];  // big-endian, as stored
  std::uint8_t patch_stored[8];
  record_id expected;
  record_id patch;
  std::uint16_t directory;  // 1: the link to patch is the directory's
  std::uint16_t unused;
};
static_assert(sizeof(registration) == 36);

registration* registration_of(record_layer_handle* h) {
  return static_cast<registration*>(h->header->registration);
}

void drop_registration(record_layer_handle* h) {
  host_pool* p = pool();
  if (h->header->registration != nullptr && p != nullptr) p->release(p, h->header->registration, sizeof(registration), 0);
  h->header->registration = nullptr;
}

status_t service(header_record_request* q, std::uint16_t code) {
  header_record_request r{};
  r.open = q->open;
  r.code = code;
  return yzrhset(&r);
}

bool processing(const record_layer_handle* h) { return (h->request_state & host::RQ_HEADERS_ON) != 0; }

status_t start_rewrite(record_layer_handle* h, header_record_request* q) {
  member_shared_block* s = h->shared;
  drop_registration(h);
  status_t r = ST_OK;
  if (!s->header_tables_loaded) {
    if (st_failed(r = make_tables(s, 0, static_cast<std::int32_t>(CAPACITY)))) return r;
    s->header_tables_loaded = true;
  }
  for (std::int32_t i = 0; i < s->header_page_count; ++i) s->header_pages[i] = 0, s->header_free[i] = 0;
  s->header_page_spare = static_cast<std::int16_t>(s->header_page_spare + s->header_page_count);
  for (std::int32_t i = 0; i < s->type_count; ++i) s->types[i] = header_type_descriptor{};
  s->type_spare = static_cast<std::int16_t>(s->type_spare + s->type_count);
  s->header_page_count = s->type_count = s->types_in_use = 0;
  s->type3_records = 0;
  s->header_records = 0;
  record_id link{};
  if ((s->format_version & 0x3ff) > host::HEADER_FORMAT_VERSION && has_place(s)) {
    header_page_one one(h);
    if (st_failed(r = one.pin())) return r;
    std::uint8_t d[DIRECTORY];
    if (st_failed(r = read_directory(h, one.area(), d))) return r;
    if (static_cast<std::int32_t>(kiv::load_u32(d)) == host::HDR_DIRECTORY_TYPE) {
      link = from_caller(d + 16);
      if (d[56] > 6) {
        std::int32_t index = 0;
        const std::uint16_t held = h->lock_bits;
        h->lock_bits = static_cast<std::uint16_t>(h->lock_bits | host::HL_NO_MEMBER_LOCK);
        for (std::int32_t t : DEFAULT_TYPES)
          if (!st_failed(r)) r = yzrhsui(h, t, &index, nullptr);
        h->lock_bits = held;
        if (st_failed(r)) return r;
        s->types_in_use = 7;
      }
    }
    one.release();
    if (!processing(h) && st_failed(r = service(q, host::HDR_INIT))) return r;
    s->transform_flags |= host::TF_DIRECTORY_CHANGED;
  }
  host_pool* p = pool();
  auto* reg = p == nullptr ? nullptr
                           : static_cast<registration*>(p->allocate(p, sizeof(registration), POOL_ZERO_FILL));
  if (reg == nullptr) return ST_NO_MEMORY;
  std::memset(reg, 0, sizeof *reg);
  to_caller(link, reg->expected_stored);
  reg->expected = link;
  reg->patch = record_id{1, 3, 0, 0};
  to_caller(reg->patch, reg->patch_stored);
  reg->directory = 1;
  h->header->registration = reg;
  return ST_OK;
}

// Writes id into the link that leads to the continuation now registered.
status_t patch_link(record_layer_handle* h, registration* reg, const record_id& id) {
  if (reg->directory != 0) {
    if (!has_place(h->shared)) return host::RS_FORMAT;
    header_page_one one(h);
    status_t r = one.pin();
    if (st_failed(r)) return r;
    std::uint8_t d[DIRECTORY];
    if (st_failed(r = read_directory(h, one.area(), d))) return r;
    if (static_cast<std::int32_t>(kiv::load_u32(d)) != host::HDR_DIRECTORY_TYPE) return host::RS_FORMAT;
    to_caller(id, d + 16);
    if (st_failed(r = store_directory(h, d, one.area()))) return r;
    one.changed();
    return one.release();
  }
  std::uint8_t* c = nullptr;
  std::uint32_t length = 0;
  status_t r = pin_header_record(h, reg->patch, &c, &length);
  if (st_failed(r)) return r;
  if (!continuation_at(h, c, length))
    return host::RS_FORMAT;
  if (st_failed(r = lock_header_page(h))) return r;
  to_caller(id, c + 4);
  h->header->pinned->dirty = 1;
  return unpin_header_page(h);
}

// The page of a registered record joins the page table.
status_t list_page(record_layer_handle* h, std::uint32_t page) {
  member_shared_block* s = h->shared;
  if (page <= s->boundary_page) return ST_OK;
  s->transform_flags |= host::TF_DIRECTORY_CHANGED;
  if (header_page_index(s, page) >= 0) return ST_OK;
  host::page_record* pcb = nullptr;
  status_t r = host::yzbread(h->file, static_cast<std::int32_t>(page), 32, &pcb);
  if (st_failed(r)) return r;
  const bool header = (pcb->buffer[17] & 0x04) != 0;
  const auto free = static_cast<std::int32_t>(kiv::load_u32(pcb->buffer + 12));
  host::yzbrlsp(h->file, pcb);
  // A member of a type that keeps header records among its data records
  // registers them on its data pages, which are no header pages to list.
  if (!header) return s->member_type != 0 ? ST_OK : host::RS_FORMAT;
  // The table stays ascending: the engine hands records over in its own
  // order.
  if (st_failed(r = append_header_page(s, page, free))) return r;
  for (std::int32_t i = s->header_page_count - 1; i > 0 && s->header_pages[i - 1] > s->header_pages[i]; --i) {
    std::swap(s->header_pages[i - 1], s->header_pages[i]);
    std::swap(s->header_free[i - 1], s->header_free[i]);
  }
  return ST_OK;
}

status_t register_one(record_layer_handle* h, header_record_request* q) {
  member_shared_block* s = h->shared;
  registration* reg = registration_of(h);
  if (reg == nullptr) return host::RS_NOT_SUPPORTED;
  if (q->id == nullptr || q->record == nullptr || q->length < 4) return host::RS_FORMAT;
  record_id id{};
  std::memcpy(&id.page, q->id, 4);
  std::memcpy(&id.slot, q->id + 4, 2);
  id.generation = q->id[6];
  id.position = q->id[7];
  std::uint8_t head[4];
  if (!stored_head(h, q->record, head)) return host::RS_FORMAT;
  const auto t = static_cast<std::int32_t>(kiv::load_u32(head));
  if (t == host::HDR_DIRECTORY_TYPE) return ST_OK;
  status_t r = ST_OK;
  if (t == host::HDR_CONTINUATION_TYPE) {
    if (q->length < static_cast<std::int32_t>(CONTINUATION)) return host::RS_FORMAT;
    if (id.page != reg->expected.page || id.slot != reg->expected.slot)
      if (st_failed(r = patch_link(h, reg, id))) return r;
    reg->patch = id;
    to_caller(id, reg->patch_stored);
    reg->directory = 0;
    std::memcpy(reg->expected_stored, q->record + 4, 8);
    reg->expected = from_caller(q->record + 4);
    // Its page is a header page like any other: listed, so that the
    // directory names every page a continuation lies on.
    return list_page(h, id.page);
  }
  if (std::memcmp(head, "YZRH", 4) == 0 || std::memcmp(head, "XOEH", 4) == 0 || t == 0 ||
      t <= host::HDR_DIRECTORY_TYPE)
    return ST_OK;
  std::int32_t index = -1, added = 0;
  const std::uint16_t held = h->lock_bits;
  h->lock_bits = static_cast<std::uint16_t>(h->lock_bits | host::HL_NO_MEMBER_LOCK);
  r = yzrhsui(h, t, &index, &added);
  h->lock_bits = held;
  if (st_failed(r)) return r;
  if (added != 0) ++s->types_in_use;
  const record_id plain{id.page, id.slot, 0, 0};
  s->types[index].last = plain;
  if (s->types[index].first.page == 0) s->types[index].first = plain;
  if (t == -3) ++s->type3_records;
  if (st_failed(r = list_page(h, id.page))) return r;
  ++s->header_records;
  if (q->length - 8 > s->longest_header) s->longest_header = q->length - 8;
  return ST_OK;
}

}  // namespace

status_t register_record(record_layer_handle* h, header_record_request* q) {
  member_shared_block* s = h->shared;
  if (q->length == 0) return start_rewrite(h, q);
  if (q->length == -1) {
    drop_registration(h);
    return processing(h) ? service(q, host::HDR_TERM) : ST_OK;
  }
  status_t r = register_one(h, q);
  if (st_failed(r)) {
    if (processing(h)) {
      s->transform_flags = static_cast<std::uint8_t>(s->transform_flags & ~host::TF_DIRECTORY_CHANGED);
      service(q, host::HDR_TERM);
    }
    drop_registration(h);
  }
  return r;
}

}  // namespace recs
