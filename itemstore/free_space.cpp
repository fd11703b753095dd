// Item-store file layout: pages, header pages, the free-page chain and the
// two free-space tables.
//
// Page header (every page):
//   offset  width  meaning
//   0       4      the block service's (never written here)
//   4       u16    page type: 1 header 1, 2 header 2, 4 slotted class 1,
//                  8 slotted class 2 (or class 0), 16 directory page,
//                  32 data page, 64 free page
//   6       u16    claim count of a slotted page (0 on disk)
//   8       P-8    body by type
// Free page (64): u32 at 8 = next free page (0 ends the chain), rest zero.
// Header page 1: u32 at 8 first free page, u32 at 12 free-page count, zero
//   up to 255, class-1 free-space table from 256 to P-1.
// Header page 2: zero from 8 to 15, class-2 free-space table from 16 to P-1.
// Free-space table entry (16 bytes) at offset F rounded down to 16 lists the
// unclaimed slotted pages of the class whose free bytes are F:
//   0   u8       flags: bit 0 continued
//   1   u8       zero
//   2   u16      pages listed (0: empty; 2 in a continued entry)
//   4   3 x u32  pages in ascending order, unused words zero; continued:
//                page at 4 and slot at 8 of the continuation segment
// Continuation segment (a class-1 segment of 256 bytes, growing by 256 up to
// P-28): u8 flags 0, u8 0, u16 count, count x u32 pages ascending.
// Class 1 lists pages with F >= 256, class 2 pages with F >= 16; an empty
// slotted page (F = P-28) goes back to the free-page chain instead.
//
// Every page number, count and segment read here is checked before use; a
// value that cannot be right answers ST_IS_DAMAGED.
#include "itemstore/free_space.h"

#include <algorithm>
#include <vector>

#include "host/block_records.h"
#include "itemstore/pins.h"
#include "itemstore/slotted_pages.h"
#include "runtime/support/bytes.h"

namespace pages {

// Stored record sizes.
static_assert(ENTRY_SIZE == 4 + 4 * ENTRY_PAGES, "a free-space entry is 16 bytes");
static_assert(H1_TABLE % ENTRY_SIZE == 0 && H2_TABLE % ENTRY_SIZE == 0, "tables start on an entry");

namespace {

using kiv::load_u16;
using kiv::load_u32;
using kiv::store_u16;
using kiv::store_u32;

std::uint32_t table_start(int cls) { return cls == SPACE_ENTRIES ? H1_TABLE : H2_TABLE; }
std::uint32_t class_minimum(int cls) { return cls == SPACE_ENTRIES ? 256 : 16; }

void set_claims(page_record* r, std::uint32_t claims) {
  store_u16(r->buffer + PAGE_CLAIMS, static_cast<std::uint16_t>(claims));
}
std::uint32_t claims_of(const page_record* r) { return load_u16(r->buffer + PAGE_CLAIMS); }

std::uint32_t room_of(open_store* os, page_record* r) { return slotted_room(page_bytes(os, r)); }

bool slotted_page(open_store* os, page_record* r) {
  return slotted_sound(page_bytes(os, r));
}

// A list of ascending page numbers: in a header entry or a continuation
// segment. count_at is where its u16 count lives, pages its first word.
struct page_list {
  std::uint8_t* base;
  std::uint32_t capacity;  // words
  std::uint32_t count() const { return load_u16(base + 2); }
  std::uint32_t at(std::uint32_t i) const { return load_u32(base + 4 + 4 * i); }
  bool sound() const {
    if (count() > capacity) return false;
    for (std::uint32_t i = 0; i < count(); ++i)
      if (at(i) < 3 || (i > 0 && at(i) <= at(i - 1))) return false;
    return true;
  }
  void remove(std::uint32_t i) {
    std::uint32_t n = count();
    std::memmove(base + 4 + 4 * i, base + 8 + 4 * i, 4 * (n - i - 1));
    store_u32(base + 4 + 4 * (n - 1), 0);
    store_u16(base + 2, static_cast<std::uint16_t>(n - 1));
  }
  // Inserts in ascending order; a page already present is not added again.
  void insert(std::uint32_t page) {
    std::uint32_t n = count(), i = 0;
    while (i < n && at(i) < page) ++i;
    if (i < n && at(i) == page) return;
    std::memmove(base + 8 + 4 * i, base + 4 + 4 * i, 4 * (n - i));
    store_u32(base + 4 + 4 * i, page);
    store_u16(base + 2, static_cast<std::uint16_t>(n + 1));
  }
  std::int32_t find(std::uint32_t page) const {
    for (std::uint32_t i = 0; i < count(); ++i)
      if (at(i) == page) return static_cast<std::int32_t>(i);
    return -1;
  }
};

// The continuation segment named by a continued entry, pinned.
struct continuation {
  page_record* record = nullptr;
  bool pinned_here = false;  // else a lock level taken on the candidate
  std::uint16_t slot = 0;
  page_list list{};
  std::uint32_t length = 0;
};

status_t open_continuation(open_store* os, const std::uint8_t* entry, page_record* candidate,
                           continuation& c) {
  std::uint32_t page = load_u32(entry + 4), slot = load_u32(entry + 8);
  if (page < 3 || page > 0x7fffffffu || slot == 0 || slot > 0xffff) return ST_IS_DAMAGED;
  c.slot = static_cast<std::uint16_t>(slot);
  status_t st;
  if (candidate != nullptr && candidate->page == page) {
    st = lockpag(os, candidate);
    if (st_failed(st)) return st;
    c.record = candidate;
  } else {
    st = readpag(os, static_cast<std::int32_t>(page), &c.record);
    if (st_failed(st)) return st;
    c.pinned_here = true;
  }
  std::uint32_t off = 0, len = 0;
  if (page_type(c.record) != TYPE_SLOTTED_1 || !segment_of(page_bytes(os, c.record), c.slot, off, len) || len < 4) {
    st = ST_IS_DAMAGED;
  } else {
    c.list = page_list{c.record->buffer + off, (len - 4) / 4};
    c.length = len;
    if (!c.list.sound()) st = ST_IS_DAMAGED;
  }
  if (st_failed(st)) {
    if (c.pinned_here)
      rlspage(os, c.record);
    else
      unlkpag(os, c.record);
    c.record = nullptr;
  }
  return st;
}

void close_continuation(open_store* os, continuation& c) {
  if (c.record == nullptr) return;
  if (c.pinned_here)
    rlspage(os, c.record);
  else
    unlkpag(os, c.record);
  c.record = nullptr;
}

// Frees a continuation segment on a page other than the one being claimed:
// the page is claimed, changed and filed again.
status_t free_segment_elsewhere(open_store* os, std::uint32_t page, std::uint16_t slot) {
  page_record* r = nullptr;
  std::uint32_t number = page;
  status_t st = getspc(os, SPACE_ENTRIES, 0, &number, &r);
  if (st_failed(st)) return st;
  st = retpseg(os, 0, r, slot);
  status_t filed = retspc(os, SPACE_ENTRIES, r);
  drtypag(os, r);
  rlspage(os, r);
  return st_failed(st) ? st : filed;
}

}  // namespace

status_t getpage(open_store* os, page_record** record) {
  *record = nullptr;
  // Header page 1 is locked before the chain head is read, so two writers
  // never unlink the same free page.
  page_record* h = nullptr;
  status_t st = lockfht(os, 1, &h);
  if (st_failed(st)) return st;
  std::uint32_t first = load_u32(h->buffer + H1_FIRST_FREE);
  if (first != 0) {
    page_record* r = nullptr;
    if (first < 3 || first > 0x7fffffffu) {
      unlkfht(os, h);
      return ST_IS_DAMAGED;
    }
    st = readpag(os, static_cast<std::int32_t>(first), &r);
    if (!st_failed(st) && page_type(r) != TYPE_FREE) {
      rlspage(os, r);
      st = ST_IS_DAMAGED;
    }
    if (st_failed(st)) {
      unlkfht(os, h);
      return st;
    }
    store_u32(h->buffer + H1_FIRST_FREE, load_u32(r->buffer + PAGE_BODY));
    std::uint32_t count = load_u32(h->buffer + H1_FREE_COUNT);
    store_u32(h->buffer + H1_FREE_COUNT, count > 0 ? count - 1 : 0);
    drtyfht(os, h);
    st = unlkfht(os, h);
    std::memset(r->buffer + PAGE_TYPE, 0, os->store->page_size - PAGE_TYPE);
    drtypag(os, r);
    *record = r;
    return st;
  }
  st = unlkfht(os, h);
  if (st_failed(st)) return st;
  page_record* r = nullptr;
  st = readpag(os, host::NEW_PAGE, &r);
  if (st_failed(st)) return st;
  std::memset(r->buffer + PAGE_TYPE, 0, os->store->page_size - PAGE_TYPE);
  drtypag(os, r);
  *record = r;
  return ST_OK;
}

status_t retpage(open_store* os, page_record* record, std::uint32_t first, std::uint32_t count) {
  if (count == 0) return ST_OK;
  if (first < 3 || first > 0x7fffffffu || count > 0x7fffffffu - first) return ST_IS_DAMAGED;
  page_record* h = nullptr;
  status_t st = lockfht(os, 1, &h);
  if (st_failed(st)) return st;
  for (std::uint32_t p = first + count - 1;; --p) {
    page_record* r = record != nullptr && record->page == p ? record : nullptr;
    bool pinned_here = r == nullptr;
    if (pinned_here) {
      st = readpag(os, static_cast<std::int32_t>(p), &r);
      if (st_failed(st)) break;
    }
    std::memset(r->buffer + PAGE_BODY, 0, os->store->page_size - PAGE_BODY);
    store_u16(r->buffer + PAGE_TYPE, TYPE_FREE);
    set_claims(r, 0);
    store_u32(r->buffer + PAGE_BODY, load_u32(h->buffer + H1_FIRST_FREE));
    store_u32(h->buffer + H1_FIRST_FREE, p);
    store_u32(h->buffer + H1_FREE_COUNT, load_u32(h->buffer + H1_FREE_COUNT) + 1);
    drtypag(os, r);
    if (pinned_here) rlspage(os, r);
    if (p == first) break;
  }
  drtyfht(os, h);
  status_t unlocked = unlkfht(os, h);
  return st_failed(st) ? st : unlocked;
}

namespace {

// One claim of getspc, shared by its steps. On every exit the header page
// taken is unlocked, and a page pinned for the claim is either handed to the
// caller or released.
struct space_claim {
  open_store* os;
  int cls;
  std::uint32_t need;              // bytes wanted, rounded up to 4; the candidate's room once it is kept
  std::uint32_t candidate;         // the page the caller offers (0: none)
  page_record* cand;               // its record
  bool have_candidate = false;     // the candidate has the room and is locked
  page_record* chosen = nullptr;
  page_record* header = nullptr;   // the class's header page, locked

  // Hands r to the caller with one claim more.
  status_t finish(page_record* r, std::uint32_t* page, page_record** record) {
    set_claims(r, claims_of(r) + 1);
    drtypag(os, r);
    status_t u = header != nullptr ? unlkfht(os, header) : ST_OK;
    *page = r->page;
    *record = r;
    return u;
  }
  // Undoes the header lock and a pin taken here; answers s.
  status_t fail(status_t s) {
    if (header != nullptr) unlkfht(os, header);
    if (chosen != nullptr && chosen != cand) rlspage(os, chosen);
    return s;
  }
};

// Keeps the caller's candidate page when it has the room (locked, and need
// becomes its room); otherwise drops it. A pin taken here on a candidate
// that is not kept is released.
status_t take_candidate(space_claim& c, std::uint32_t size) {
  open_store* os = c.os;
  bool pinned_here = c.cand == nullptr;
  if (pinned_here) {
    if (c.candidate > 0x7fffffffu) return ST_IS_DAMAGED;
    status_t st = readpag(os, static_cast<std::int32_t>(c.candidate), &c.cand);
    if (st_failed(st)) return st;
  }
  if (!slotted_page(os, c.cand)) {
    if (pinned_here) rlspage(os, c.cand);
    return ST_IS_DAMAGED;
  }
  std::uint32_t room = room_of(os, c.cand);
  if (room >= c.need && (c.need > 0 || size == 0)) {
    status_t st = lockpag(os, c.cand);
    if (st_failed(st)) {
      if (pinned_here) rlspage(os, c.cand);
      return st;
    }
    c.need = room;
    c.have_candidate = true;
  } else {
    if (pinned_here) rlspage(os, c.cand);
    c.cand = nullptr;
    c.candidate = 0;
  }
  return ST_OK;
}

// The free-space table entry to take a page from: the one for pages with
// the room needed when it is continued, else the first non-empty entry from
// there up (nullptr: none).
std::uint8_t* table_entry(space_claim& c) {
  const std::uint32_t P = c.os->store->page_size;
  std::uint32_t start = std::max((c.need / 16) * 16, table_start(c.cls));
  if (!c.have_candidate && c.need > 15 && c.need % 16 != 0) start += 16;
  if (start + ENTRY_SIZE > P) return nullptr;
  std::uint8_t* e = c.header->buffer + start;
  if ((e[0] & ENTRY_CONTINUED) != 0) return e;
  for (std::uint32_t at = start; at + ENTRY_SIZE <= P; at += ENTRY_SIZE)
    if (load_u16(c.header->buffer + at + 2) != 0) return c.header->buffer + at;
  return nullptr;
}

// Takes a page out of a plain entry: the candidate when it is listed there
// (a candidate listed elsewhere is kept as it is), else the entry's first
// page, pinned into chosen.
status_t take_from_entry(space_claim& c, std::uint8_t* entry) {
  page_list list{entry, ENTRY_PAGES};
  if (!list.sound()) return c.fail(ST_IS_DAMAGED);
  std::int32_t i = c.have_candidate ? list.find(c.candidate) : 0;
  if (i < 0) {
    c.chosen = c.cand;  // candidate not listed here: kept as it is
    return ST_OK;
  }
  std::uint32_t number = list.at(static_cast<std::uint32_t>(i));
  list.remove(static_cast<std::uint32_t>(i));
  drtyfht(c.os, c.header);
  if (c.have_candidate) {
    c.chosen = c.cand;
  } else {
    status_t st = readpag(c.os, static_cast<std::int32_t>(number), &c.chosen);
    if (st_failed(st)) return c.fail(st);
  }
  return ST_OK;
}

// A continuation segment emptied by the claim goes, and its entry with it.
status_t drop_continuation(space_claim& c, std::uint8_t* entry, std::uint32_t seg_page, std::uint16_t seg_slot) {
  std::memset(entry, 0, ENTRY_SIZE);
  drtyfht(c.os, c.header);
  status_t st;
  if (seg_page == c.chosen->page) {
    st = retpseg(c.os, 0, c.chosen, seg_slot);
    drtypag(c.os, c.chosen);
  } else {
    st = free_segment_elsewhere(c.os, seg_page, seg_slot);
  }
  if (st_failed(st)) return c.fail(st);
  return ST_OK;
}

// Takes a page out of a continued entry's segment, as take_from_entry does
// out of a plain entry; the segment goes when it empties.
status_t take_from_continuation(space_claim& c, std::uint8_t* entry) {
  open_store* os = c.os;
  continuation k;
  status_t st = open_continuation(os, entry, c.cand, k);
  if (st_failed(st)) return c.fail(st);
  std::int32_t i = c.have_candidate ? k.list.find(c.candidate) : (k.list.count() > 0 ? 0 : -1);
  if (i < 0 && !c.have_candidate) {
    close_continuation(os, k);
    return c.fail(ST_IS_DAMAGED);  // a continued entry with an empty segment
  }
  if (i < 0) {
    close_continuation(os, k);
    c.chosen = c.cand;
    return ST_OK;
  }
  std::uint32_t number = k.list.at(static_cast<std::uint32_t>(i));
  k.list.remove(static_cast<std::uint32_t>(i));
  if (c.have_candidate) {
    c.chosen = c.cand;
  } else if (number == k.record->page) {
    c.chosen = k.record;  // the segment's own page: its pin becomes the caller's
  } else {
    st = readpag(os, static_cast<std::int32_t>(number), &c.chosen);
    if (st_failed(st)) {
      close_continuation(os, k);
      return c.fail(st);
    }
  }
  drtypag(os, k.record);
  bool emptied = k.list.count() == 0;
  std::uint32_t seg_page = k.record->page;
  std::uint16_t seg_slot = k.slot;
  if (k.record == c.chosen) {
    if (!k.pinned_here) unlkpag(os, k.record);  // the level taken on the candidate
    k.record = nullptr;
  } else {
    close_continuation(os, k);
  }
  if (emptied) return drop_continuation(c, entry, seg_page, seg_slot);
  return ST_OK;
}

}  // namespace

status_t getspc(open_store* os, int cls, std::uint32_t size, std::uint32_t* page, page_record** record) {
  space_claim c{os, cls, (size + 3) & ~3u, *page, *page != 0 ? *record : nullptr};
  status_t st = ST_OK;
  if (c.candidate != 0) {
    st = take_candidate(c, size);
    if (st_failed(st)) return st;
  }
  if (c.have_candidate && c.need < class_minimum(cls) && cls != SPACE_NONE) return c.finish(c.cand, page, record);
  if (cls == SPACE_NONE && c.have_candidate) return c.finish(c.cand, page, record);
  if (cls != SPACE_NONE) {
    st = lockfht(os, cls, &c.header);
    if (st_failed(st)) return st;
    std::uint8_t* entry = table_entry(c);
    if (entry != nullptr) {
      st = (entry[0] & ENTRY_CONTINUED) == 0 ? take_from_entry(c, entry) : take_from_continuation(c, entry);
      if (st_failed(st)) return st;
      if (c.chosen != nullptr) {
        if (!slotted_page(os, c.chosen) || (c.chosen != c.cand && room_of(os, c.chosen) < c.need))
          return c.fail(ST_IS_DAMAGED);
        return c.finish(c.chosen, page, record);
      }
    }
    if (c.have_candidate) return c.finish(c.cand, page, record);
  }
  // A new slotted page.
  st = getpage(os, &c.chosen);
  if (st_failed(st)) return c.fail(st);
  store_u16(c.chosen->buffer + PAGE_TYPE, cls == SPACE_ENTRIES ? TYPE_SLOTTED_1 : TYPE_SLOTTED_2);
  set_claims(c.chosen, 0);
  format_slotted(page_bytes(os, c.chosen));
  return c.finish(c.chosen, page, record);
}

status_t retspc(open_store* os, int cls, page_record* r) {
  if (r == nullptr) return ST_OK;
  std::uint32_t claims = claims_of(r);
  if (claims > 0) set_claims(r, --claims);
  if (cls == SPACE_NONE || claims > 0) return ST_OK;
  if (!slotted_page(os, r)) return ST_IS_DAMAGED;
  const std::uint32_t P = os->store->page_size;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint32_t F = room_of(os, r);
    if (F < class_minimum(cls)) return ST_OK;
    if (F >= os->store->slotted_free) return retpage(os, r, r->page, 1);
    page_record* header = nullptr;
    status_t st = lockfht(os, cls, &header);
    if (st_failed(st)) return st;
    std::uint8_t* entry = header->buffer + (F / 16) * 16;
    if (entry + ENTRY_SIZE > header->buffer + P) {
      unlkfht(os, header);
      return ST_IS_DAMAGED;
    }
    if ((entry[0] & ENTRY_CONTINUED) == 0) {
      page_list list{entry, ENTRY_PAGES};
      if (!list.sound()) {
        unlkfht(os, header);
        return ST_IS_DAMAGED;
      }
      if (list.count() == ENTRY_PAGES && F < 256 && (os->flags & OPEN_NEVER_INLINE) == 0)
        return unlkfht(os, header);
      if (list.count() < ENTRY_PAGES || list.find(r->page) >= 0) {
        list.insert(r->page);
        drtyfht(os, header);
        return unlkfht(os, header);
      }
      // Full entry: move its pages into a continuation segment.
      std::uint32_t seg_page = 0;
      page_record* seg = nullptr;
      st = getspc(os, SPACE_ENTRIES, CONTINUATION_STEP, &seg_page, &seg);
      if (st_failed(st)) {
        unlkfht(os, header);
        return st;
      }
      if ((entry[0] & ENTRY_CONTINUED) != 0 || room_of(os, r) != F || seg == r) {
        retspc(os, SPACE_ENTRIES, seg);
        rlspage(os, seg);
        unlkfht(os, header);
        continue;  // something changed meanwhile: start over
      }
      std::uint8_t* bytes = nullptr;
      std::uint16_t slot = 0;
      st = getpseg(os, 0, CONTINUATION_STEP, seg, &bytes, &slot);
      if (!st_failed(st)) {
        std::memcpy(bytes, entry, ENTRY_SIZE);
        bytes[0] = 0;
        page_list seglist{bytes, (CONTINUATION_STEP - 4) / 4};
        seglist.insert(r->page);
        std::memset(entry, 0, ENTRY_SIZE);
        entry[0] = ENTRY_CONTINUED;
        store_u16(entry + 2, 2);
        store_u32(entry + 4, seg->page);
        store_u32(entry + 8, slot);
        drtyfht(os, header);
      }
      drtypag(os, seg);
      status_t filed = retspc(os, SPACE_ENTRIES, seg);
      rlspage(os, seg);
      status_t u = unlkfht(os, header);
      return st_failed(st) ? st : st_failed(filed) ? filed : u;
    }
    // Continued entry.
    continuation c;
    st = open_continuation(os, entry, r, c);
    if (st_failed(st)) {
      unlkfht(os, header);
      return st;
    }
    if (4 + 4 * c.list.count() + 4 > c.length) {
      // Full segment: grow it into a new one 256 bytes longer. The new one
      // may land on the old one's page; the old one may lie on this page,
      // which is then filed again once the old segment is freed from it.
      std::uint32_t larger = c.length + CONTINUATION_STEP;
      if (larger > os->store->slotted_free) {
        close_continuation(os, c);  // the page stays unlisted
        return unlkfht(os, header);
      }
      const bool on_this_page = c.record == r;
      std::uint32_t old_page = c.record->page;
      std::uint16_t old_slot = c.slot;
      close_continuation(os, c);
      std::uint32_t seg_page = 0;
      page_record* seg = nullptr;
      st = getspc(os, SPACE_ENTRIES, larger, &seg_page, &seg);
      if (st_failed(st)) {
        unlkfht(os, header);
        return st;
      }
      if (room_of(os, r) != F || load_u32(entry + 4) != old_page || load_u32(entry + 8) != old_slot || seg == r) {
        retspc(os, SPACE_ENTRIES, seg);
        rlspage(os, seg);
        unlkfht(os, header);
        continue;  // something changed meanwhile: start over
      }
      // The old contents are copied out first: the allocation may compact
      // the page that holds them.
      continuation old;
      st = open_continuation(os, entry, on_this_page ? r : nullptr, old);
      std::vector<std::uint8_t> pages_before;
      if (!st_failed(st)) pages_before.assign(old.list.base, old.list.base + old.length);
      close_continuation(os, old);
      std::uint8_t* bytes = nullptr;
      std::uint16_t slot = 0;
      if (!st_failed(st)) st = getpseg(os, 0, larger, seg, &bytes, &slot);
      if (!st_failed(st)) {
        std::memcpy(bytes, pages_before.data(), pages_before.size());
        page_list grown{bytes, (larger - 4) / 4};
        if (!on_this_page) grown.insert(r->page);
        store_u32(entry + 4, seg->page);
        store_u32(entry + 8, slot);
        drtyfht(os, header);
      }
      drtypag(os, seg);
      status_t filed = retspc(os, SPACE_ENTRIES, seg);
      rlspage(os, seg);
      // Freeing the old segment claims its page and files it again; when it
      // is this page, that filing lists it under its new free amount.
      if (!st_failed(st)) st = free_segment_elsewhere(os, old_page, old_slot);
      status_t u = unlkfht(os, header);
      return st_failed(st) ? st : st_failed(filed) ? filed : u;
    }
    c.list.insert(r->page);
    drtypag(os, c.record);
    close_continuation(os, c);
    return unlkfht(os, header);
  }
  return ST_OK;  // kept changing: leave the page unlisted
}

}  // namespace pages
