// Page pins and page locks of an opening.
//
// pin_table (in memory, per opening): count and capacity, then one entry per
// pinned page:
//   u16 use    holders sharing the pin
//   u16 depth  lock levels this opening holds on the page (0: page unlocked)
//   u32 flags  bit 0 dirty
//   record     the block service's page record
//   u16 kept   pins held without a lock level
// The table starts with 10 entries and grows by 16. A page's lock is held
// from its first level to its last; read-only openings lock shared, others
// exclusive. Header pages 1 and 2 stay pinned while the store is open and
// have counted locks of their own in the open_store.
//
// A pin may outlive the call that made it only without a lock level: the
// opening keeps page 3 pinned that way (readpag, then unlkpag down to depth
// 0, which marks every pin then held as kept). Levels are not tied to pins,
// and a caller may leave a level it took with lockpag for the last release
// to drop; so the release that leaves only kept pins ends the hold of the
// page as a last release does (every level dropped, claims cleared, a dirty
// page forced when the store forces pages), and the page keeps no lock
// between calls. Kept pins go last, at the end of the opening.
//
// At the end of a hold the page's claim count (u16 at offset 6) is written
// as 0, so a claim never outlives the call that made it.
#include "itemstore/pins.h"

#include "host/block_records.h"
#include "host/kernel_tasks.h"
#include "host/libraries.h"
#include "host/status.h"
#include "host/types.h"
#include "itemstore/routines.h"

namespace pages {

namespace {

constexpr std::uint32_t FIRST_PINS = 10;
constexpr std::uint32_t MORE_PINS = 16;
constexpr std::int32_t LOCK_EXCLUSIVE = 0;
constexpr std::int32_t LOCK_SHARED = 2;

bool holds(host_lock* lock) {
  status_t s = st_code(host::wtstid(lock, 0));
  return s == 0x302E || s == 0x302F;
}

status_t take_page_lock(open_store* os, page_record* r) {
  status_t s = host::vtsgt(&r->lock, os->read_only ? LOCK_SHARED : LOCK_EXCLUSIVE);
  if (st_failed(s) || st_code(s) == 0x3010) return ST_IS_LOCK_LOST;
  if (os->read_only)
    ++r->shared_holders;
  else
    ++r->exclusive_holders;
  return ST_OK;
}

void drop_page_lock(open_store* os, page_record* r) {
  if (os->read_only) {
    if (r->shared_holders > 0) --r->shared_holders;
  } else if (r->exclusive_holders > 0) {
    --r->exclusive_holders;
  }
  host::vtsfr(&r->lock);
}

status_t grow(open_store* os) {
  pin_table& t = os->pins;
  std::uint32_t capacity = t.capacity == 0 ? FIRST_PINS : t.capacity + MORE_PINS;
  auto* entries = static_cast<pin_entry*>(pool_get(os->pool, capacity * sizeof(pin_entry)));
  if (entries == nullptr) return ST_NO_MEMORY;
  if (t.count > 0) std::memcpy(entries, t.entries, t.count * sizeof(pin_entry));
  if (t.entries != nullptr) pool_put(os->pool, t.entries, t.capacity * sizeof(pin_entry));
  t.entries = entries;
  t.capacity = capacity;
  return ST_OK;
}

// Ends this opening's hold of a page: claims cleared, every lock level
// dropped, the dirty flag taken off the entry and answered. A page still
// pinned after it is not written unless this opening held its lock (another
// task may hold it now).
bool end_hold(open_store* os, pin_entry* e, bool last_pin) {
  page_record* record = e->record;
  bool dirty = (e->flags & PIN_DIRTY) != 0;
  e->flags &= ~PIN_DIRTY;
  if (last_pin || e->depth > 0) {
    record->buffer[PAGE_CLAIMS] = 0;
    record->buffer[PAGE_CLAIMS + 1] = 0;
  }
  if (e->depth > 0) drop_page_lock(os, record);
  e->depth = 0;
  return dirty;
}

}  // namespace

pin_entry* find_pin(open_store* os, const page_record* record) {
  if (record == nullptr) return nullptr;
  for (std::uint32_t i = 0; i < os->pins.count; ++i)
    if (os->pins.entries[i].record == record) return &os->pins.entries[i];
  return nullptr;
}

status_t take_release_lock(open_store* os, bool& taken) {
  taken = false;
  store_block* b = os->store;
  // A reader or writer of an item holds the store lock across its call, and
  // releases a page per page it copies: its own record of the hold answers
  // without asking the host.
  if (store_locking_off(b) || store_lock_mine(b) || holds(&b->lock)) return ST_OK;
  status_t s = host::vtsgt(&b->lock, LOCK_SHARED);
  if (st_failed(s)) return s;
  taken = true;
  return ST_OK;
}

void drop_release_lock(open_store* os, bool taken) {
  if (taken) host::vtsfr(&os->store->lock);
}

status_t readpag(open_store* os, std::int32_t page, page_record** record) {
  pin_entry* e = nullptr;
  if (page >= 1) {
    for (std::uint32_t i = 0; i < os->pins.count; ++i)
      if (os->pins.entries[i].record->page == static_cast<std::uint32_t>(page)) e = &os->pins.entries[i];
  }
  if (e != nullptr) {
    if (*record != e->record) {
      ++e->use;
      *record = e->record;
    }
  } else {
    if (page == 0 || page < host::NEW_PAGE) return ST_IS_DAMAGED;
    if (os->pins.count == os->pins.capacity) {
      status_t s = grow(os);
      if (st_failed(s)) return s;
    }
    if (os->pins.count > os->buffer_allowance) host::yzbcnob(os->file, 1, 0);
    std::uint32_t flags = page >= 1 ? 32 : 0;
    if (page == host::NEW_PAGE && (os->flags & OPEN_EXTENDING) != 0 && (os->store->flags & STORE_FORCE) != 0)
      flags = 1;
    page_record* r = nullptr;
    status_t s = host::yzbread(os->file, page, flags, &r);
    if (st_failed(s)) return s;
    e = &os->pins.entries[os->pins.count++];
    *e = pin_entry{1, 0, 0, r, 0};
    *record = r;
  }
  if (e->depth > 0) {
    ++e->depth;
    return ST_OK;
  }
  status_t s = take_page_lock(os, e->record);
  if (st_failed(s)) {
    rlspage(os, e->record);
    *record = nullptr;
    return ST_IS_LOCK_LOST;
  }
  ++e->depth;
  return ST_OK;
}

status_t rlspage(open_store* os, page_record* record) {
  if (record == nullptr) return ST_OK;
  bool taken = false;
  status_t s = take_release_lock(os, taken);
  if (st_failed(s)) return s;
  status_t result = ST_OK;
  pin_entry* e = find_pin(os, record);
  if (e != nullptr && e->use > 0) {
    if (--e->use > e->kept) {
      if (e->depth > 0 && --e->depth == 0) drop_page_lock(os, record);
    } else if (e->use > 0) {
      // Only kept pins remain: the hold ends, the pin stays.
      e->kept = e->use;
      bool dirty = end_hold(os, e, false);
      if (dirty && (os->store->flags & STORE_FORCE) != 0) result = host::yzbforc(os->file, record, 2);
    } else {
      bool dirty = end_hold(os, e, true);
      std::size_t index = static_cast<std::size_t>(e - os->pins.entries);
      std::memmove(e, e + 1, (os->pins.count - index - 1) * sizeof(pin_entry));
      --os->pins.count;
      if (dirty && (os->store->flags & STORE_FORCE) != 0) result = host::yzbforc(os->file, record, 2);
      status_t r = host::yzbrlsp(os->file, record);
      if (!st_failed(result)) result = r;
      if (os->pins.count > os->buffer_allowance) host::yzbcnob(os->file, -1, 0);
    }
  }
  drop_release_lock(os, taken);
  return result;
}

void drtypag(open_store* os, page_record* record) {
  pin_entry* e = find_pin(os, record);
  if (e == nullptr) return;
  e->flags |= PIN_DIRTY;
  record->dirty = 1;
}

// A level that was not granted is not counted: the caller gets the failure
// and must not change the page.
status_t lockpag(open_store* os, page_record* record) {
  pin_entry* e = find_pin(os, record);
  if (e == nullptr) return ST_OK;
  if (e->depth == 0) {
    status_t s = take_page_lock(os, record);
    if (st_failed(s)) return s;
  }
  ++e->depth;
  return ST_OK;
}

status_t unlkpag(open_store* os, page_record* record) {
  pin_entry* e = find_pin(os, record);
  if (e == nullptr || e->depth == 0) return ST_OK;
  if (--e->depth == 0) {
    drop_page_lock(os, record);
    e->kept = e->use;
  }
  return ST_OK;
}

status_t lockfht(open_store* os, int which, page_record** record) {
  if (which != 1 && which != 2) return ST_IS_DAMAGED;
  int i = which - 1;
  if (os->header_locks[i] == 0) {
    status_t s = host::vtsgt(&os->header[i]->lock, LOCK_EXCLUSIVE);
    if (st_failed(s) || st_code(s) == 0x3010) return ST_IS_LOCK_LOST;
  }
  ++os->header_locks[i];
  if (record != nullptr) *record = os->header[i];
  return ST_OK;
}

void drtyfht(open_store* os, page_record* record) {
  for (int i = 0; i < 2; ++i)
    if (os->header[i] == record) {
      record->dirty = 1;
      os->header_dirty[i] = 1;
    }
}

status_t unlkfht(open_store* os, page_record* record) {
  int i = record == os->header[0] ? 0 : record == os->header[1] ? 1 : -1;
  if (i < 0 || os->header_locks[i] == 0) return ST_OK;
  bool taken = false;
  status_t s = take_release_lock(os, taken);
  if (st_failed(s)) return s;
  status_t result = ST_OK;
  if (--os->header_locks[i] == 0) {
    host::vtsfr(&record->lock);
    if (os->header_dirty[i] != 0) {
      if ((os->store->flags & STORE_FORCE) != 0) result = host::yzbforc(os->file, record, 2);
      os->header_dirty[i] = 0;
    }
  }
  drop_release_lock(os, taken);
  return result;
}

status_t rlsall(open_store* os) {
  status_t first = ST_OK, last = ST_OK;
  while (os->pins.count > 0) {
    page_record* r = os->pins.entries[0].record;
    std::uint16_t use = os->pins.entries[0].use;
    std::uint32_t count = os->pins.count;
    last = rlspage(os, r);
    if (st_failed(last) && !st_failed(first)) first = last;
    // A release that failed before it touched the entry must not loop.
    if (os->pins.count == count && os->pins.entries[0].record == r && os->pins.entries[0].use == use) break;
  }
  return st_failed(first) ? first : last;
}

void* pool_get(host_pool* pool, std::uint32_t size) {
  if (pool == nullptr || size == 0) return nullptr;
  return pool->allocate(pool, size, POOL_ZERO_FILL);
}

void pool_put(host_pool* pool, void* address, std::uint32_t size) {
  if (pool != nullptr && address != nullptr) pool->release(pool, address, size, 0);
}

}  // namespace pages
