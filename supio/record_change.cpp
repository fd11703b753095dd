// Changing and removing stored records, and the record layer's side of a
// close: yzrupdt and yzrdlet through yzrupdp, which pins and locks the
// record's page, checks the record and rewrites it in place, marks it
// deleted or, in delete mode, truncates the member when its last record
// goes; yzrclos ends the record layer's part of an open.
//
// The record and deleted counts change in one place (yzrdlet), once per
// delete, whether the record was marked or truncated away.
#include <cstring>

#include "host/engine_close.h"
#include "host/libraries.h"
#include "host/record_areas.h"
#include "host/status.h"
#include "host/storage_engine.h"
#include "runtime/support/bytes.h"
#include "runtime/support/text.h"
#include "supio/header_records.h"
#include "supio/records.h"

namespace recs {

namespace {

constexpr status_t RS_FIXED = 0x8042100c;
constexpr status_t RS_REFUSED_CHANGE = 0x8041f836;

void forget_pinned(record_layer_handle* h) {
  h->pinned = nullptr;
  h->pinned_page = 0;
  h->page_address = h->page_buffer = h->first_record = h->bitmap = nullptr;
  h->state = static_cast<std::uint16_t>(h->state & ~host::HS_WALK_PAGE);
  reset_get_next(h);
}

status_t unpin(record_layer_handle* h) {
  if (h->pinned == nullptr) return ST_OK;
  release_page_lock(h);
  if ((h->page_mode & host::PM_PRIVATE_COPY) != 0) host::yzrbrls(h);
  status_t st = host::yzbrlsp(h->file, h->pinned);
  forget_pinned(h);
  return st;
}

bool after_boundary(const member_shared_block* s, const record_id& id) {
  return id.page > s->boundary_page || (id.page == s->boundary_page && id.slot > s->boundary_slot);
}

// The data position before (p, s): the previous slot, or the last slot of
// the data page before p (passing over header pages and empty pages).
record_id position_before(record_layer_handle* h, std::uint32_t p, std::uint16_t s) {
  const member_shared_block* sh = h->shared;
  const std::uint32_t directory = directory_slots(sh);
  if (s > directory + 1) return record_id{p, static_cast<std::uint16_t>(s - 1), 0, 0};
  for (std::uint32_t q = p - 1; q >= sh->first_page && q >= 2; --q) {
    host::page_record* r = nullptr;
    if (st_failed(host::yzbread(h->file, static_cast<std::int32_t>(q), 0, &r))) break;
    // A slotted page (flags B 0, a compressed member's) closes its
    // directory with the free entry, which is no record.
    const bool data = (r->buffer[17] & 0x04) == 0;
    const bool slotted = (r->buffer[17] & 0x03) == 0;
    std::uint16_t n = page_slots(r->buffer);
    if (slotted && n > 0) --n;
    host::yzbrlsp(h->file, r);
    if (data && n > directory) return record_id{q, n, 0, 0};
  }
  return record_id{0, host::SLOT_AFTER_LAST, 0, 0};
}

// The record-number index after the member's last record (number count)
// was truncated away: it keeps no number past count - 1. Immediate mode
// keeps the last page's entry under the record count: that entry goes, and
// the page's entry one record shorter takes key count - 1, or, when the
// page counted only that record, the entry already stored under count - 1
// (the page before) becomes the current one. Deferred mode (options 0x40,
// 0x80) keeps the last page's entry unstored: a shorter page stays so; a
// page left empty hands the role to the page before, whose stored entry
// is taken back out of the index, so that the next add on a later page
// stores it again; the index's cache is then flushed.
status_t repair_number_index(record_layer_handle* h) {
  member_shared_block* s = h->shared;
  const std::uint32_t count = s->record_count;
  if ((s->options & host::MO_NUMBER_INDEX) == 0 || h->number_index == nullptr || count == host::UNKNOWN_COUNT ||
      count == 0)
    return ST_OK;
  host::number_index_entry cur = s->current_entry;
  const bool deferred = (s->options & host::MO_DEFERRED_INDEX) != 0;
  status_t st = ST_OK;
  host::number_index_entry v{};
  if (!deferred) {
    const number_key key = key_of(s, count);
    st = index_value(h, cur, v);
    if (st == ST_OK) st = host::yzidltv(h->number_index, key.bytes, key.length, &v);
    if (st_failed(st)) return st;
  }
  if (cur.records > 1) {
    --cur.records;
    if (!deferred) {
      const number_key key = key_of(s, count - 1);
      st = index_value(h, cur, v);
      if (st == ST_OK) st = host::yziinsv(h->number_index, key.bytes, key.length, &v);
    }
  } else if (count > 1) {
    record_id id{};
    st = host::yziradx(h, count - 1, &id);
    if (st_failed(st)) return st;
    if (id.page == 0) return host::SE_DAMAGED_PAGE;  // number count - 1 has no entry
    cur = host::number_index_entry{id.page, id.slot, 0};
    if (deferred) {
      const number_key key = key_of(s, count - 1);
      st = index_value(h, cur, v);
      if (st == ST_OK) st = host::yzidltv(h->number_index, key.bytes, key.length, &v);
    }
  } else {
    cur = host::number_index_entry{};
  }
  if (st_failed(st)) return st;
  s->current_entry = s->previous_entry = cur;
  h->index_copy = cur;
  h->index_count_copy = count - 1;
  // A deferred index writes through a cache: it is flushed up to the new
  // last number, so that a later lookup sees the index as it now is.
  if (deferred) {
    st = host::yziradf(h, count - 1);
    if (st_failed(st)) return st;
  }
  return ST_OK;
}

// A truncation takes the page's last record: the last position of a packed
// page, or on a slotted page the entry just before the free entry that
// closes the directory, which it merges with. A member whose last id names
// another record does not match its page: dropping the slot count there
// would lose the records after it, and merging would take a live record,
// or bytes past the directory, as free space.
bool last_on_page(const member_shared_block* s, const std::uint8_t* page, std::uint32_t slot, bool packed) {
  const std::uint32_t slots = page_slots(page);
  if (packed) return slot == slots;
  if (slot + 1 != slots || 24u + 12u * static_cast<std::uint64_t>(slots) > s->page_size) return false;
  const std::uint8_t* f = page + 24 + 12u * slot;
  return (f[8] & 3) == 1;
}

// The free count a record-area log entry reports: the page's free bytes
// (+12), plus the 12-byte free-space entry on pages that keep one (flags B
// 0x10). False when the member does not log its record areas.
bool logged_free_count(const record_layer_handle* h, const std::uint8_t* page, std::int32_t& free) {
  if (h->shared == nullptr || (h->shared->options & host::MO_LOGGED_AREAS) == 0) return false;
  std::uint32_t bytes = kiv::load_u32(page + 12);
  if ((page[17] & 0x10) != 0) bytes += 12;
  free = static_cast<std::int32_t>(bytes);
  return true;
}

}  // namespace

extern "C" status_t yzrurec(record_layer_handle* h, const record_id* id, std::int32_t n, std::int32_t z,
                            std::uint8_t* page, const std::uint8_t* r, std::uint32_t p) {
  std::int32_t free_before = 0;
  const bool logging = logged_free_count(h, page, free_before);
  std::uint8_t* e = page + 24 + 12u * (id->slot - 1u);
  const std::uint32_t stored = kiv::load_u32(e + 4);
  status_t st = ST_OK;
  if (static_cast<std::uint32_t>(n) > stored)
    st = host::yzrrabg(e, n, page, h);
  else if (static_cast<std::uint32_t>(n) < stored)
    st = host::yzrramv(e, n, page);
  if (st != ST_OK) return st;
  std::memcpy(page + kiv::load_u32(e), r, static_cast<std::size_t>(n));
  e[8] = static_cast<std::uint8_t>(z >= 0 ? (e[8] | 0x04) : (e[8] & ~0x04));
  if (h->pinned != nullptr) h->pinned->dirty = 1;
  if (logging) {
    st = host::yzrrach(page, h, p, free_before);
    if (st != ST_OK) return st;
  }
  // Page 1 slot 1 is the member's own header record: its rewrites are not
  // counted.
  if (!(id->page == 1 && id->slot == 1) && h->shared != nullptr) {
    if (h->shared->changes != nullptr) ++h->shared->changes->rewrites;
    if (h->changes != nullptr) ++h->changes->rewrites;
  }
  return ST_OK;
}

extern "C" status_t yzrdrec(std::uint8_t* page, std::uint8_t* e, std::uint32_t p, record_layer_handle* h) {
  std::int32_t free_before = 0;
  const bool logging = logged_free_count(h, page, free_before);
  kiv::store_u32(page + 12, kiv::load_u32(page + 12) + kiv::load_u32(e + 4));
  if ((e[8] & 3) == 2) e[8] |= 0x08;
  e[8] = static_cast<std::uint8_t>((e[8] | 0x01) & ~0x02);
  if (h->pinned != nullptr) h->pinned->dirty = 1;
  return logging ? host::yzrrach(page, h, p, free_before) : ST_OK;
}

namespace {

// Pins page p for a change, letting go of the page pinned before.
status_t pin_for_change(record_layer_handle* h, std::uint32_t p) {
  member_shared_block* s = h->shared;
  if (h->pinned_page == p && h->pinned != nullptr) return ST_OK;
  status_t st = unpin(h);
  if (st_failed(st)) {
    s->state |= host::MS_DAMAGED;
    return st;
  }
  host::page_record* pcb = nullptr;
  st = host::yzbread(h->file, static_cast<std::int32_t>(p), 0, &pcb);
  if (st_failed(st)) {
    if (io_failure(st)) s->state |= host::MS_DAMAGED;
    h->state = static_cast<std::uint16_t>(h->state & ~0x600u);
    return st;
  }
  h->pinned = pcb;
  h->pinned_page = p;
  h->page_address = h->page_buffer = pcb->buffer;
  h->first_record = h->bitmap = nullptr;
  return ST_OK;
}

// Truncation: the member's last position leaves its page, and its number
// leaves the record-number index first. A failure there is damage and
// leaves the page as it was, its lock given back.
status_t truncate_last_position(record_layer_handle* h, std::uint8_t* page, std::uint8_t* e, std::uint32_t p,
                                std::uint32_t slot, bool packed) {
  member_shared_block* s = h->shared;
  if (!last_on_page(s, page, slot, packed)) {
    s->state |= host::MS_DAMAGED;
    h->state = static_cast<std::uint16_t>(h->state & ~0x600u);
    release_page_lock(h);
    return host::SE_DAMAGED_PAGE;
  }
  status_t st = repair_number_index(h);
  if (st_failed(st)) {
    s->state |= host::MS_DAMAGED;
    h->state = static_cast<std::uint16_t>(h->state & ~0x600u);
    release_page_lock(h);
    return st;
  }
  if (packed) {
    kiv::store_u32(page + 12, kiv::load_u32(page + 12) + s->record_length);
  } else {
    std::uint8_t* f = e + 12;
    kiv::store_u32(page + 12, kiv::load_u32(page + 12) + kiv::load_u32(e + 4) + 12);
    kiv::store_u32(e, kiv::load_u32(f) - 12);
    kiv::store_u32(e + 4, kiv::load_u32(e + 4) + kiv::load_u32(f + 4) + 12);
    e[8] = 0x01;
  }
  kiv::store_u16(page + 18, static_cast<std::uint16_t>(page_slots(page) - 1));
  if (s->first_page == s->last_page && s->first_slot == s->last_slot) {
    s->first_page = s->last_page = 0;
    s->first_slot = s->last_slot = host::SLOT_AFTER_LAST;
  } else {
    // The position before the truncated one, found from the pages
    // themselves, so that a second truncation is as sound as the first.
    const record_id before = position_before(h, p, static_cast<std::uint16_t>(slot));
    s->last_page = before.page;
    s->last_slot = before.slot;
  }
  h->current = record_id{0, host::SLOT_AFTER_LAST, 0, host::POS_PAST_END};
  return ST_OK;
}

}  // namespace

extern "C" status_t yzrupdp(record_layer_handle* h, const record_id* id, const std::uint8_t* r,
                            std::int32_t n, std::int32_t z) {
  member_shared_block* s = h->shared;
  const std::uint32_t p = id->page;
  const std::uint32_t slot = id->slot;
  // Page numbers are unsigned: one of 0x80000000 or above is past the
  // member like any other.
  if (p == 0 || p > s->last_page || s->last_page == 0) return host::RS_NOT_SUPPORTED;
  // An open that locks records but keeps no list of them could not release
  // what it changes: it may change records only in delete mode.
  const bool refuse =
      h->record_lock_level != 0 && h->record_locks == nullptr && (h->state & host::HS_DELETE_MODE) == 0;
  status_t st = pin_for_change(h, p);
  if (st_failed(st)) return st;
  std::uint8_t* page = h->page_buffer;
  if ((h->lock_bits & host::HL_PAGE_LOCK) == 0) {
    st = take_lock(&h->pinned->lock);
    if (st_failed(st)) return st;
    ++h->pinned->exclusive_holders;
    h->lock_bits = static_cast<std::uint16_t>(h->lock_bits | host::HL_PAGE_LOCK);
  }
  const bool packed = (page[17] & 0x03) != 0 && (page[17] & 0x04) == 0;
  // Slot 0 names no record: its entry would lie inside the page header.
  if (slot < 1 || slot > page_slots(page) || (page[17] & 0x05) == 0x04) {
    release_page_lock(h);
    return host::RS_OUT_OF_RANGE;
  }
  std::int32_t index = -1;
  std::uint8_t* e = nullptr;
  if (packed) {
    // Fixed-length positions: the page's kind places its records and bitmap.
    st = locate_pinned(h);
    if (st != 0) {
      release_page_lock(h);
      if (st == host::SE_DAMAGED_PAGE) s->state |= host::MS_DAMAGED;
      return st;
    }
    index = position_index(h, slot);
    if (index < 0) {
      release_page_lock(h);
      return host::RS_OUT_OF_RANGE;
    }
    if (position_deleted(h, static_cast<std::uint32_t>(index))) {
      release_page_lock(h);
      return host::RS_DELETED;
    }
  } else {
    if (24u + 12u * slot > s->page_size) {
      release_page_lock(h);
      return host::RS_OUT_OF_RANGE;
    }
    e = page + 24 + 12u * (slot - 1u);
    const std::uint8_t state = e[8] & 3;
    status_t refusal = state == 1   ? host::RS_DELETED
                       : state == 2 ? host::RS_SECOND_STATE
                       : ST_OK;
    if (state == 3) {
      // The record lives elsewhere: the host changes it.
      if (refuse) {
        release_page_lock(h);
        return RS_REFUSED_CHANGE;
      }
      st = host::yzrraux(h, id, r, n, z, p, page);
      release_page_lock(h);
      return st;
    }
    if (refusal == ST_OK &&
        static_cast<std::uint64_t>(kiv::load_u32(e)) + kiv::load_u32(e + 4) > s->page_size) {
      s->state |= host::MS_DAMAGED;
      refusal = host::SE_DAMAGED_PAGE;
    }
    if (refusal != ST_OK) {
      release_page_lock(h);
      return refusal;
    }
  }
  const bool fixed = s->member_type != 0 || !after_boundary(s, *id);
  bool truncated = false;
  // An update asked to reach the disk forces its page once it is changed.
  const bool force_page = r != nullptr && (h->state & host::HS_FORCE_PAGE) != 0;
  if (force_page) h->state = static_cast<std::uint16_t>(h->state & ~host::HS_FORCE_PAGE);
  if (r != nullptr) {
    if (refuse)
      st = RS_REFUSED_CHANGE;
    else if (packed) {
      // A position holds exactly one record length.
      if (n != static_cast<std::int32_t>(s->record_length))
        st = RS_FIXED;
      else
        std::memcpy(h->first_record + static_cast<std::size_t>(index) * s->record_length, r,
                    s->record_length);
    } else if (n < 0 || (fixed && static_cast<std::uint32_t>(n) != kiv::load_u32(e + 4))) {
      st = RS_FIXED;
    } else if (static_cast<std::int64_t>(kiv::load_u32(page + 12)) >=
               static_cast<std::int64_t>(n) - kiv::load_u32(e + 4)) {
      st = yzrurec(h, id, n, z, page, r, p);
    } else {
      // The record no longer fits its page: the page is given back
      // (unlocked and released) and the host moves the record.
      release_page_lock(h);
      st = unpin(h);
      if (st_failed(st)) {
        s->state |= host::MS_DAMAGED;
        h->state = static_cast<std::uint16_t>(h->state & ~0x600u);
        return st;
      }
      return host::yzrragu(h, r, n, z, id);
    }
  } else {
    if (fixed)
      st = RS_FIXED;
    else if (refuse)
      st = RS_REFUSED_CHANGE;
    else if ((h->state & host::HS_DELETE_MODE) != 0 && p == s->last_page && slot == s->last_slot) {
      st = truncate_last_position(h, page, e, p, slot, packed);
      if (st_failed(st)) return st;
      truncated = true;
    } else {
      page[16] = static_cast<std::uint8_t>(page[16] | 0x80);
      if (packed)
        mark_position_deleted(h, static_cast<std::uint32_t>(index));
      else
        st = yzrdrec(page, e, p, h);
    }
  }
  (void)truncated;
  status_t unlock = ST_OK;
  if (r == nullptr && !st_failed(st) && (h->state & host::HS_DELETE_MODE) != 0) {
    h->state = static_cast<std::uint16_t>(h->state & ~host::HS_DELETE_MODE);
    if (h->record_lock_level != 0 && h->record_locks != nullptr) {
      unlock = host::yzrunlk(h);
      if (st_failed(unlock)) s->state |= host::MS_DAMAGED;
    }
  }
  if (!st_failed(st)) {
    h->request_state = (h->request_state | host::RQ_HEADER_CHANGED) & 0xf00fffffu;
    h->pinned->dirty = 1;
  }
  release_page_lock(h);
  if (force_page && !st_failed(st) && h->pinned != nullptr) {
    status_t forced = host::yzbforc(h->file, h->pinned, 2);
    if (st_failed(forced) && unlock == ST_OK) unlock = forced;
  }
  return st != ST_OK ? st : unlock;
}

extern "C" status_t yzrupdt(record_layer_handle* h, const std::uint8_t* r, std::int32_t n) {
  if (h == nullptr || h->shared == nullptr) return host::RS_NO_SHARED_BLOCK;
  // The length is the caller's: a negative one is refused before anything.
  if (r == nullptr || n < 0) return host::yzrrc(h, host::RS_FORMAT);
  const record_id id = h->current;
  std::int32_t z = -1;
  status_t st = compress_for_store(h, id, r, n, z);
  if (!st_failed(st)) st = yzrupdp(h, &id, r, n, z);
  if (st == ST_OK) bump_update_count(h->shared);
  return st == ST_OK ? st : host::yzrrc(h, st);
}

extern "C" status_t yzrdlet(record_layer_handle* h) {
  if (h == nullptr || h->shared == nullptr) return host::RS_NO_SHARED_BLOCK;
  member_shared_block* s = h->shared;
  const record_id id = h->current;
  const std::uint32_t last_page = s->last_page;
  const std::uint16_t last_slot = s->last_slot;
  const bool delete_mode = (h->state & host::HS_DELETE_MODE) != 0;
  status_t st = yzrupdp(h, &id, nullptr, 0, 0);
  if (st != ST_OK) return host::yzrrc(h, st);
  bump_update_count(s);
  const bool truncated = delete_mode && id.page == last_page && id.slot == last_slot;
  if (!truncated) {
    count_deleted(h);
  } else if (s->record_count != host::UNKNOWN_COUNT && s->record_count > 0) {
    // A truncated record is gone altogether.
    --s->record_count;
    --s->record_count64;
  }
  return ST_OK;
}

namespace {

// Gives an area back to its pool: a negative size (unknown) with flag 4 and
// size 0, any other with its size and flag 0. Nothing without a pool or area.
status_t give_back(host_pool* pool, void* area, std::int32_t size) {
  if (pool == nullptr || area == nullptr) return ST_OK;
  return size < 0 ? kiv::vmfree_handler(pool, area, 0, 4)
                  : kiv::vmfree_handler(pool, area, static_cast<std::uint32_t>(size), 0);
}

// The header-record cursor with its two buffers (the cursor itself only
// when the handle's pool gave it).
void free_header_cursor(record_layer_handle* h) {
  host::header_record_state* st = h->header;
  if (st == nullptr) return;
  give_back(h->pool, st->caller_buffer, static_cast<std::int32_t>(st->caller_size));
  give_back(h->pool, st->private_buffer, static_cast<std::int32_t>(st->private_size));
  st->caller_buffer = st->private_buffer = nullptr;
  if (h->pool != nullptr) {
    give_back(h->pool, st, static_cast<std::int32_t>(sizeof(host::header_record_state)));
    h->header = nullptr;
  }
}

// The open's compression and record buffers, its change counters and the
// work copy of a page's deleted bitmap.
void free_open_buffers(record_layer_handle* h) {
  give_back(h->pool, h->compression_buffer, h->compression_size);
  h->compression_buffer = nullptr;
  give_back(h->pool, h->own_buffer, h->record_buffer_size);
  h->own_buffer = nullptr;
  give_back(h->pool, h->changes, static_cast<std::int32_t>(host::CHANGE_COUNTERS_SIZE));
  h->changes = nullptr;
  give_back(h->pool, h->work_map, h->work_map_size);
  h->work_map = nullptr;
}

// The handle's own areas that no other open shares: the heap work area,
// the private page copy and its transform key.
void free_handle_areas(record_layer_handle* h) {
  give_back(host::yymheap(), h->heap_work, h->heap_work_size);
  h->heap_work = nullptr;
  give_back(h->pool, h->private_page, h->private_page_size);
  if ((h->page_mode & host::PM_PRIVATE_COPY) != 0 && h->transform_key != nullptr) {
    host::transform_request q{};
    q.handle_or_output = h;
    q.key = const_cast<void*>(h->transform_key);
    q.kind = host::TRANSFORM_RELEASE_KEY;
    host::yzrtran(&q);
    h->transform_key = nullptr;
    h->page_mode &= ~host::PM_PRIVATE_COPY;
  }
  h->private_page = nullptr;
}

// The last open's freeing of the member's shared work areas: the work pool,
// the change counters and the header tables.
status_t free_member_areas(member_shared_block* s) {
  status_t st = ST_OK;
  if (s->work_pool != nullptr) {
    st = host::ympoold(s->work_pool);
    s->work_pool = nullptr;
  }
  if (s->changes != nullptr) {
    give_back(host::yymheap(), s->changes, static_cast<std::int32_t>(host::CHANGE_COUNTERS_SIZE));
    s->changes = nullptr;
  }
  free_header_tables(s);
  return st;
}

}  // namespace

// The record layer's side of a close. It never stops early: it frees
// everything it can and answers the first failure (a failure to end the
// header records, or to close the file, replaces it). The member lock is
// held for the last-open test and the freeing of the member's shared areas;
// when it is refused the refusal is answered, but the last open still frees
// them: nothing else would, and the member goes with its last open. The
// handle's own areas, and the handle itself, go back to the handle's pool.
extern "C" status_t yzrclos(host::host_open_record* open, std::int32_t flags) {
  if (open == nullptr || open->engine == nullptr || open->engine->handle == nullptr) return ST_OK;
  record_layer_handle* h = open->engine->handle;
  member_shared_block* s = h->shared;
  auto free_handle = [open, h] {
    host_pool* pool = h->pool;
    if (pool == nullptr) return;
    open->engine->handle = nullptr;
    kiv::vmfree_handler(pool, h, host::HANDLE_SIZE, 0);
  };
  if (s == nullptr) {
    // An open without member: nothing is pinned or shared, but whatever the
    // handle holds goes with it.
    free_header_cursor(h);
    free_open_buffers(h);
    free_handle_areas(h);
    free_handle();
    return ST_OK;
  }
  status_t kept = ST_OK;
  auto keep = [&kept](status_t st) {
    if (kept == ST_OK && st != ST_OK) kept = st;
  };
  bool locked = (h->lock_bits & (host::HL_MEMBER_LOCK | host::HL_NO_MEMBER_LOCK)) != 0;
  if (!locked) {
    status_t st = take_lock(&s->member_lock);
    if (st_failed(st)) {
      keep(st);
    } else {
      h->lock_bits = static_cast<std::uint16_t>(h->lock_bits | host::HL_MEMBER_LOCK);
      locked = true;
    }
  }
  auto release_member_lock = [h, s] {
    if ((h->lock_bits & host::HL_MEMBER_LOCK) == 0) return;
    h->lock_bits = static_cast<std::uint16_t>(h->lock_bits & ~host::HL_MEMBER_LOCK);
    give_lock(&s->member_lock);
  };
  if ((h->request_state & host::RQ_HEADERS_ON) != 0) {
    header_record_request q{};
    q.open = open;
    q.code = host::HDR_TERM;
    status_t st = yzrhset(&q);
    if (st != ST_OK) kept = st;
    h->request_state &= ~host::RQ_HEADERS_ON;
  }
  if (h->header != nullptr && h->header->page != 0) keep(unpin_header_page(h));
  free_header_cursor(h);
  keep(unpin(h));
  free_open_buffers(h);
  if ((h->state & host::HS_COMPRESSION) != 0) {
    h->compression.operation = host::COMPRESSION_UNLOAD;
    keep(host::yzcunld(&h->compression));
    h->state = static_cast<std::uint16_t>(h->state & ~host::HS_COMPRESSION);
  }
  // The member's second block-I/O file goes with its second-to-last open.
  if (s->open_count == 2 && s->second_file != nullptr) {
    keep(host::yzbclos(s->second_file, 0));
    s->second_file = nullptr;
  }
  const bool last = s->open_count <= 1;
  if (last)
    keep(free_member_areas(s));
  if (last || (h->request_state & host::RQ_SHARED_REFERENCES) == 0) keep(host::yzrvfre(h, 1));
  free_handle_areas(h);
  if (last) {
    release_member_lock();
    s->in_use = 0;
  }
  if (h->file != nullptr) {
    status_t st = host::yzbclos(h->file, flags);
    if (st != ST_OK) kept = st;
    h->file = nullptr;
  }
  release_member_lock();
  if (kept != ST_OK) kept = host::yzrrc(h, kept);
  free_handle();
  return kept;
}

}  // namespace recs
