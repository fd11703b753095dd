// Slotted pages and segments.
//
// Slotted page (types 4, 8 and 16), P = page size, T = P-16:
//   offset        width     meaning
//   0             8         common page header (host word, u16 type, u16 claims)
//   8 ..          -         segments and free blocks, each on a 4-byte boundary
//   T-4n .. T-1   n x 4     slot array, slot i (from 1) at T-4i, growing down
//   T+0           u16       zero
//   T+2           u16       free bytes: bytes in free blocks plus fragments
//   T+4           2 x u16   zero
//   T+8           u16       next unused slot (0: none, the page takes no segment)
//   T+10          u16       slot count n
//   T+12          u16       first free block, T when none
//   T+14          u16       last free block, T when none
// Slot entry: u16 segment offset, u16 segment length (a multiple of 4). A
// length of 0 marks an unused slot whose offset word links the next unused
// slot (0 ends the chain, headed by T+8).
// Free block: u16 offset of the next block (T ends the chain), u16 length;
// blocks are chained in ascending address order and never overlap.
// Invariants checked before use: 8 <= segment, segment + length <= T-4n; a
// free block lies inside [8, T-4n) and its successor lies above its end.
// An empty page: free P-28, next unused 1, n = 1 (slot 1 zero), one block
// {T, P-28} at 8, first = last = 8.
#include "itemstore/slotted_pages.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "host/block_records.h"
#include "host/libraries.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/types.h"
#include "itemstore/pins.h"
#include "runtime/support/bytes.h"

namespace pages {

namespace {

constexpr std::int32_t STORE_MESSAGES = 63;
constexpr std::int32_t DAMAGED_FREE_CHAIN = 260;

using kiv::load_u16;
using kiv::store_u16;

// Offsets of the trailer fields relative to T.
constexpr std::uint32_t C_FREE = 2, C_NEXT_UNUSED = 8, C_COUNT = 10, C_FIRST = 12, C_LAST = 14;
static_assert(C_LAST + 2 == 16, "the control trailer is 16 bytes");

struct slotted {
  std::uint8_t* p;
  std::uint32_t size;
  std::uint32_t T;
  explicit slotted(std::span<std::uint8_t> page)
      : p(page.data()), size(static_cast<std::uint32_t>(page.size())), T(size - 16) {}
  std::uint32_t get(std::uint32_t at) const { return load_u16(p + at); }
  void set(std::uint32_t at, std::uint32_t v) { store_u16(p + at, static_cast<std::uint16_t>(v)); }
  std::uint32_t free() const { return get(T + C_FREE); }
  std::uint32_t next_unused() const { return get(T + C_NEXT_UNUSED); }
  std::uint32_t count() const { return get(T + C_COUNT); }
  std::uint32_t first() const { return get(T + C_FIRST); }
  std::uint32_t last() const { return get(T + C_LAST); }
  std::uint32_t array() const { return T - 4 * count(); }
  std::uint32_t slot_at(std::uint32_t i) const { return T - 4 * i; }
  std::uint32_t seg_offset(std::uint32_t i) const { return get(slot_at(i)); }
  std::uint32_t seg_length(std::uint32_t i) const { return get(slot_at(i) + 2); }
  std::uint32_t block_next(std::uint32_t b) const { return get(b); }
  std::uint32_t block_length(std::uint32_t b) const { return get(b + 2); }
};

bool block_sound(const slotted& s, std::uint32_t b) {
  std::uint32_t end = s.array();
  if (b < PAGE_BODY || b % 4 != 0 || b + 4 > end) return false;
  std::uint32_t length = s.block_length(b), next = s.block_next(b);
  if (length < 4 || length % 4 != 0 || b + length > end) return false;
  return next == s.T || (next >= b + length && next % 4 == 0);
}

bool page_is_slotted(std::span<const std::uint8_t> page) {
  std::uint16_t type = load_u16(page.data() + PAGE_TYPE);
  return type == TYPE_SLOTTED_1 || type == TYPE_SLOTTED_2 || type == TYPE_DIRECTORY;
}

// The free-block chain was walked longer than any sound page allows.
status_t damaged_chain(open_store* os, const page_record* r) {
  char alias[64];
  std::int32_t length = 0;
  host::yhlalia(os->library_reference, alias, sizeof alias, &length);
  length = std::min<std::int32_t>(length, sizeof alias);
  host::ypmrlog(STORE_MESSAGES, DAMAGED_FREE_CHAIN, alias, length, static_cast<std::int32_t>(r->page));
  return ST_IS_DAMAGED;
}

// Inserts a free block [at, at+length) in address order, merging with the
// block behind it and (when merge_before) the block before it.
status_t insert_block(open_store* os, page_record* r, slotted& s, std::uint32_t at, std::uint32_t length,
                      bool merge_before) {
  std::uint32_t prev = 0, b = s.first(), budget = s.size / 8;
  while (b != s.T && b < at) {
    if (!block_sound(s, b)) return ST_IS_DAMAGED;
    if (budget-- == 0) return damaged_chain(os, r);
    prev = b;
    b = s.block_next(b);
  }
  if (b != s.T && !block_sound(s, b)) return ST_IS_DAMAGED;
  if (prev != 0 && prev + s.block_length(prev) > at) return ST_IS_DAMAGED;
  if (b != s.T && at + length > b) return ST_IS_DAMAGED;
  std::uint32_t next = b;
  if (b != s.T && at + length == b) {  // merge with the following block
    length += s.block_length(b);
    next = s.block_next(b);
    if (s.last() == b) s.set(s.T + C_LAST, at);
  }
  if (merge_before && prev != 0 && prev + s.block_length(prev) == at) {
    s.set(prev + 2, s.block_length(prev) + length);
    s.set(prev, next);
    if (s.last() == at || next == s.T) s.set(s.T + C_LAST, prev);
    return ST_OK;
  }
  s.set(at, next);
  s.set(at + 2, length);
  if (prev == 0)
    s.set(s.T + C_FIRST, at);
  else
    s.set(prev, at);
  if (next == s.T) s.set(s.T + C_LAST, at);
  return ST_OK;
}

// Takes 4 bytes for one more slot entry from the free bytes, and from the
// last free block when it ends where the slot array begins.
void add_unused_slot(slotted& s) {
  std::uint32_t last = s.last(), array = s.array();
  if (last != s.T && last + s.block_length(last) == array) {
    std::uint32_t length = s.block_length(last) - 4;
    if (length == 0) {  // the block is used up: its predecessor becomes last
      std::uint32_t prev = 0;
      for (std::uint32_t b = s.first(); b != last && b != s.T; b = s.block_next(b)) prev = b;
      if (prev == 0) {
        s.set(s.T + C_FIRST, s.T);
        s.set(s.T + C_LAST, s.T);
      } else {
        s.set(prev, s.T);
        s.set(s.T + C_LAST, prev);
      }
    } else {
      s.set(last + 2, length);
    }
  }
  s.set(s.T + C_FREE, s.free() - 4);
  std::uint32_t n = s.count() + 1;
  s.set(s.T + C_COUNT, n);
  s.set(s.slot_at(n), 0);
  s.set(s.slot_at(n) + 2, 0);
  s.set(s.T + C_NEXT_UNUSED, n);
}

}  // namespace

bool slotted_sound(std::span<const std::uint8_t> page) {
  if (page.size() < 1024 || !page_is_slotted(page)) return false;
  slotted s(std::span<std::uint8_t>(const_cast<std::uint8_t*>(page.data()), page.size()));
  std::uint32_t n = s.count();
  if (n > (s.T - PAGE_BODY) / 4) return false;
  std::uint32_t end = s.array();
  if (s.free() > end - PAGE_BODY || s.free() % 4 != 0 || s.next_unused() > n) return false;
  for (std::uint32_t w : {s.first(), s.last()})
    if (w != s.T && (w < PAGE_BODY || w % 4 != 0 || w + 4 > end)) return false;
  if ((s.first() == s.T) != (s.last() == s.T)) return false;
  for (std::uint32_t i = 1; i <= n; ++i) {
    std::uint32_t off = s.seg_offset(i), len = s.seg_length(i);
    if (len == 0) continue;
    if (len % 4 != 0 || off < PAGE_BODY || off % 4 != 0 || off + len > end) return false;
  }
  return true;
}

std::uint32_t slotted_room(std::span<const std::uint8_t> page) {
  if (!slotted_sound(page)) return 0;
  slotted s(std::span<std::uint8_t>(const_cast<std::uint8_t*>(page.data()), page.size()));
  return s.next_unused() == 0 ? 0 : s.free();
}

bool segment_of(std::span<const std::uint8_t> page, std::uint16_t slot, std::uint32_t& offset,
                std::uint32_t& length) {
  if (!slotted_sound(page)) return false;
  slotted s(std::span<std::uint8_t>(const_cast<std::uint8_t*>(page.data()), page.size()));
  if (slot == 0 || slot > s.count() || s.seg_length(slot) == 0) return false;
  offset = s.seg_offset(slot);
  length = s.seg_length(slot);
  return true;
}

void format_slotted(std::span<std::uint8_t> page) {
  std::memset(page.data() + PAGE_BODY, 0, page.size() - PAGE_BODY);
  slotted s(page);
  s.set(s.T + C_FREE, s.size - 28);
  s.set(s.T + C_NEXT_UNUSED, 1);
  s.set(s.T + C_COUNT, 1);
  s.set(s.T + C_FIRST, PAGE_BODY);
  s.set(s.T + C_LAST, PAGE_BODY);
  s.set(PAGE_BODY, s.T);
  s.set(PAGE_BODY + 2, s.size - 28);
}

status_t getpseg(open_store* os, std::uint32_t flags, std::uint32_t size, page_record* r, std::uint8_t** segment,
                 std::uint16_t* slot) {
  auto bytes = page_bytes(os, r);
  if (!slotted_sound(bytes)) return ST_IS_DAMAGED;
  slotted s(bytes);
  std::uint32_t need = std::max<std::uint32_t>(4, (size + 3) & ~3u);
  if (need > s.size - 28) return ST_IS_PAGE_FULL;
  bool keep = (flags & SEG_KEEP_SLOT) != 0;
  std::uint32_t given = *slot;
  std::uint32_t use, after = 0;
  if (keep) {
    if (given == 0 || given > s.count()) return ST_IS_DAMAGED;
    use = given;
  } else {
    if (given > s.count() || (given != 0 && s.seg_length(given) == 0)) return ST_IS_DAMAGED;
    use = s.next_unused();
    if (use == 0 || s.seg_length(use) != 0) return ST_IS_PAGE_FULL;  // no unused slot: full
    after = s.seg_offset(use);
    if (after > s.count()) after = 0;
  }
  if (s.free() < need) return ST_IS_PAGE_FULL;
  std::uint32_t seg = 0;
  for (int round = 0; round < 3 && seg == 0; ++round) {
    std::uint32_t slack = s.first() != s.last() ? 8 : 0;
    std::uint32_t budget = s.size / 8, prev = 0, b = s.first(), kept = 0, kept_prev = 0;
    std::uint32_t chosen = 0, chosen_prev = 0;
    while (b != s.T) {
      if (!block_sound(s, b)) return ST_IS_DAMAGED;
      if (budget-- == 0) return damaged_chain(os, r);
      std::uint32_t length = s.block_length(b);
      if (length == need || length >= need + slack) {
        chosen = b;
        chosen_prev = prev;
        break;
      }
      if (length >= need && kept == 0) {
        kept = b;
        kept_prev = prev;
      }
      prev = b;
      b = s.block_next(b);
    }
    if (chosen == 0 && kept != 0) {
      chosen = kept;
      chosen_prev = kept_prev;
    }
    if (chosen == 0) {
      if (round > 0) return ST_IS_PAGE_FULL;
      status_t st = colpseg(os, r);
      if (st_failed(st)) return st;
      continue;
    }
    // Cut the segment from the front of the block.
    std::uint32_t length = s.block_length(chosen), next = s.block_next(chosen), rest = length - need;
    std::uint32_t follow = next;
    if (rest > 8) {
      follow = chosen + need;
      s.set(follow, next);
      s.set(follow + 2, rest);
    }
    if (chosen_prev == 0)
      s.set(s.T + C_FIRST, follow);
    else
      s.set(chosen_prev, follow);
    if (s.last() == chosen) s.set(s.T + C_LAST, rest > 8 ? follow : (chosen_prev == 0 ? s.T : chosen_prev));
    // The slot of the segment.
    if (keep) {
      seg = chosen;
    } else if (after != 0 && use != s.count()) {
      s.set(s.T + C_NEXT_UNUSED, after);
      seg = chosen;
    } else {
      std::uint32_t last = s.last();
      bool borders = last != s.T && last + s.block_length(last) == s.array() &&
                     !(s.first() == last && s.block_length(last) <= 8);
      if (borders) {
        add_unused_slot(s);
        seg = chosen;
      } else if (s.free() - need <= 8) {
        s.set(s.T + C_NEXT_UNUSED, 0);
        seg = chosen;
      } else {
        // Undo nothing: compaction rebuilds the free space from the slots,
        // which do not yet include the cut.
        if (round > 0) return ST_IS_PAGE_FULL;
        status_t st = colpseg(os, r);
        if (st_failed(st)) return st;
      }
    }
  }
  if (seg == 0) return ST_IS_PAGE_FULL;
  std::uint32_t named = use;
  if (!keep && given != 0) {
    // The old segment of the given slot moves to the fresh slot; the given
    // slot names the new segment.
    s.set(s.slot_at(use), s.seg_offset(given));
    s.set(s.slot_at(use) + 2, s.seg_length(given));
    named = given;
  }
  s.set(s.slot_at(named), seg);
  s.set(s.slot_at(named) + 2, need);
  s.set(s.T + C_FREE, s.free() - need);
  std::memset(s.p + seg, 0, need);
  if (s.free() <= 16 || (s.free() > 0 && s.first() == s.T)) {
    status_t st = colpseg(os, r);
    if (st_failed(st)) return st;
  }
  *slot = static_cast<std::uint16_t>(use);
  if (segment != nullptr) *segment = s.p + s.seg_offset(named);
  return ST_OK;
}

status_t retpseg(open_store* os, std::uint32_t flags, page_record* r, std::uint16_t slot) {
  auto bytes = page_bytes(os, r);
  if (!slotted_sound(bytes)) return ST_IS_DAMAGED;
  slotted s(bytes);
  if (slot == 0 || slot > s.count() || s.seg_length(slot) == 0) return ST_IS_DAMAGED;
  std::uint32_t off = s.seg_offset(slot), len = s.seg_length(slot);
  std::memset(s.p + off, 0, len);
  status_t st = insert_block(os, r, s, off, len, true);
  if (st_failed(st)) return st;
  s.set(s.T + C_FREE, s.free() + len);
  s.set(s.slot_at(slot), 0);
  s.set(s.slot_at(slot) + 2, 0);
  if ((flags & SEG_KEEP_SLOT) != 0) return ST_OK;
  // Drop unused entries from the top of the slot array.
  while (s.count() > 0 && s.seg_length(s.count()) == 0) {
    std::uint32_t top = s.slot_at(s.count());
    s.set(top, 0);
    s.set(s.T + C_COUNT, s.count() - 1);
    std::uint32_t last = s.last();
    if (last != s.T && last + s.block_length(last) == top) s.set(last + 2, s.block_length(last) + 4);
    // Otherwise the 4 bytes stay a fragment until the next compaction.
    s.set(s.T + C_FREE, s.free() + 4);
  }
  // Rebuild the unused-slot chain in ascending order.
  std::uint32_t link = s.T + C_NEXT_UNUSED;
  s.set(link, 0);
  for (std::uint32_t i = 1; i < s.count(); ++i) {
    if (s.seg_length(i) != 0) continue;
    s.set(link, i);
    link = s.slot_at(i);
    s.set(link, 0);
  }
  if (s.next_unused() == 0 && s.free() >= 4) add_unused_slot(s);
  return ST_OK;
}

status_t trcpseg(open_store* os, page_record* r, std::uint16_t slot, std::uint32_t length) {
  auto bytes = page_bytes(os, r);
  if (!slotted_sound(bytes)) return ST_IS_DAMAGED;
  slotted s(bytes);
  if (slot == 0 || slot > s.count() || s.seg_length(slot) == 0) return ST_IS_DAMAGED;
  std::uint32_t old = s.seg_length(slot), kept = (length + 3) & ~3u;
  if (kept > old) return ST_IS_DAMAGED;
  std::uint32_t tail = old - kept;
  if (tail < 9) return ST_OK;
  std::uint32_t at = s.seg_offset(slot) + kept;
  std::memset(s.p + at, 0, tail);
  status_t st = insert_block(os, r, s, at, tail, false);
  if (st_failed(st)) return st;
  s.set(s.slot_at(slot) + 2, kept);
  s.set(s.T + C_FREE, s.free() + tail);
  if (s.next_unused() == 0) {
    st = colpseg(os, r);
    if (st_failed(st)) return st;
    if (s.free() >= 4) add_unused_slot(s);
  }
  return ST_OK;
}

status_t colpseg(open_store* os, page_record* r) {
  auto bytes = page_bytes(os, r);
  if (!slotted_sound(bytes)) return ST_IS_DAMAGED;
  slotted s(bytes);
  std::uint32_t n = s.count();
  std::uint32_t need = 2 * (n + 1);
  if (os->compaction_capacity < need) {
    auto* pairs = static_cast<std::uint32_t*>(pool_get(os->pool, need * 4));
    if (pairs == nullptr) return ST_NO_MEMORY;
    pool_put(os->pool, os->compaction, os->compaction_capacity * 4);
    os->compaction = pairs;
    os->compaction_capacity = need;
  }
  // Pairs (segment offset, slot number), sorted by offset.
  std::uint32_t used = 0;
  for (std::uint32_t i = 1; i <= n; ++i) {
    if (s.seg_length(i) == 0) continue;
    os->compaction[2 * used] = s.seg_offset(i);
    os->compaction[2 * used + 1] = i;
    ++used;
  }
  auto* pairs = reinterpret_cast<std::pair<std::uint32_t, std::uint32_t>*>(os->compaction);
  static_assert(sizeof(std::pair<std::uint32_t, std::uint32_t>) == 8);
  std::sort(pairs, pairs + used);
  std::uint32_t end = s.array(), at = PAGE_BODY;
  for (std::uint32_t k = 0; k < used; ++k) {  // overlapping segments: damaged
    std::uint32_t off = pairs[k].first, len = s.seg_length(pairs[k].second);
    if (off < at) return ST_IS_DAMAGED;
    at = off + len;
  }
  at = PAGE_BODY;
  for (std::uint32_t k = 0; k < used; ++k) {
    std::uint32_t i = pairs[k].second, len = s.seg_length(i);
    std::memmove(s.p + at, s.p + s.seg_offset(i), len);
    s.set(s.slot_at(i), at);
    at += len;
  }
  std::uint32_t free = end - at;
  std::memset(s.p + at, 0, free);
  s.set(s.T + C_FREE, free);
  if (free > 0) {
    s.set(at, s.T);
    s.set(at + 2, free);
    s.set(s.T + C_FIRST, at);
    s.set(s.T + C_LAST, at);
  } else {
    s.set(s.T + C_FIRST, s.T);
    s.set(s.T + C_LAST, s.T);
  }
  return ST_OK;
}

status_t readseg(open_store* os, std::uint8_t** buffer, std::uint32_t* length, std::uint32_t page,
                 std::uint16_t slot, host_pool* pool) {
  if (buffer == nullptr || length == nullptr || page == 0 || page > 0x7fffffffu) return ST_IS_DAMAGED;
  page_record* r = nullptr;
  status_t st = readpag(os, static_cast<std::int32_t>(page), &r);
  if (st_failed(st)) return st;
  auto bytes = page_bytes(os, r);
  std::uint32_t off = PAGE_BODY, len = *length;
  if (slot == 0) {
    if (page_type(r) != TYPE_DATA || len > os->store->data_body) st = ST_IS_DAMAGED;
  } else if (!segment_of(bytes, slot, off, len)) {
    st = ST_IS_DAMAGED;
  }
  if (!st_failed(st)) {
    if (*buffer == nullptr) {
      *buffer = static_cast<std::uint8_t*>(pool_get(pool != nullptr ? pool : os->pool, std::max<std::uint32_t>(len, 4)));
      if (*buffer == nullptr) st = ST_NO_MEMORY;
    } else if (len > *length) {
      st = ST_IS_DAMAGED;
    }
  }
  if (!st_failed(st)) {
    std::memcpy(*buffer, bytes.data() + off, len);
    *length = len;
  }
  status_t released = rlspage(os, r);
  return st_failed(st) ? st : released;
}

}  // namespace pages
