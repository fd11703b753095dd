// The directory index of a single-page directory (and of each page of a
// directory with pages of its own): lookup by name, insertion of a new entry,
// removal of one, and the relocation of a directory whose page is full.
//
// Directory index: u32 page (inline form: the page of the entries; zero in a
// segment), u16 count, count x u16 slots in name order. Inline it holds 125
// slots; a segment of L bytes holds (L-6)/2 and grows by 16 bytes.
// A single-page directory keeps its index either inline (flag 0x10), its
// entries on the page the index's page word names, or in a segment (image
// 24: page, 28: slot), its entries on that page. A directory with pages of
// its own keeps one index per page, in slot 1 (directory_pages.cpp).
//
// Lengths read from a segment are checked against it before any copy.
#include <algorithm>
#include <vector>

#include "host/block_records.h"
#include "host/multibyte.h"
#include "host/status.h"
#include "host/types.h"
#include "itemstore/directory_internal.h"
#include "itemstore/free_space.h"
#include "itemstore/paths.h"
#include "itemstore/pins.h"
#include "itemstore/routines.h"
#include "itemstore/slotted_pages.h"
#include "runtime/support/bytes.h"

namespace pages {

using namespace dirs;

static_assert(INDEX_HEADER + 2 * INLINE_INDEX_ENTRIES <= INLINE_SIZE, "an inline index fits the inline area");

namespace dirs {

status_t open_index(open_store* os, open_node* d, index_view& v) {
  std::uint8_t* im = d->image;
  std::uint16_t f = flags_of(im);
  if (multi_page(im)) {
    std::vector<std::uint32_t> pages;
    status_t st = read_page_list(os, d, pages);
    if (st_failed(st)) return st;
    if (d->page_index >= pages.size()) return ST_IS_END;
    v.page = pages[d->page_index];
    v.slot = 1;
  } else if ((f & FLAG_INDEX_INLINE) != 0) {
    v.bytes = im + IMAGE_INLINE;
    v.capacity = INLINE_INDEX_ENTRIES;
    v.page = load_u32(v.bytes);
    d->current_page = v.page;
    if (v.count() > v.capacity) return ST_IS_DAMAGED;
    return ST_OK;
  } else {
    v.page = load_u32(im + IMAGE_PIECE_PAGE);
    v.slot = load_u16(im + IMAGE_PIECE_SLOT);
  }
  if (v.page < 3 || v.page > 0x7fffffffu) return ST_IS_DAMAGED;
  status_t st = readpag(os, static_cast<std::int32_t>(v.page), &v.record);
  if (st_failed(st)) return st;
  std::uint32_t offset = 0;
  if (!segment_of(page_bytes(os, v.record), v.slot, offset, v.length) || v.length < INDEX_HEADER) {
    rlspage(os, v.record);
    return ST_IS_DAMAGED;
  }
  v.bytes = v.record->buffer + offset;
  v.capacity = (v.length - INDEX_HEADER) / 2;
  if (v.count() > v.capacity) {
    rlspage(os, v.record);
    return ST_IS_DAMAGED;
  }
  d->current_page = v.page;
  return ST_OK;
}

// Claims page under the class its type says (type 16: none) and frees a
// segment on it.
status_t free_entry_segment(open_store* os, page_record* r, std::uint16_t slot) {
  int cls = page_type(r) == TYPE_SLOTTED_1 ? SPACE_ENTRIES : page_type(r) == TYPE_SLOTTED_2 ? SPACE_TAILS : SPACE_NONE;
  std::uint32_t page = r->page;
  page_record* claimed = r;
  status_t st = getspc(os, cls, 0, &page, &claimed);
  if (st_failed(st)) return st;
  st = retpseg(os, 0, r, slot);
  drtypag(os, r);
  status_t filed = retspc(os, cls, r);
  return st_failed(st) ? st : filed;
}

}  // namespace dirs

namespace {

// Compares name with the entry in index position i of a pinned page.
status_t compare_at(open_store* os, page_record* page, const index_view& v, std::uint32_t i, const char* name,
                    std::int32_t length, std::int32_t* order) {
  std::uint32_t offset = 0, seg = 0;
  const char* entry_name = nullptr;
  std::uint32_t entry_length = 0;
  if (!segment_of(page_bytes(os, page), v.at(i), offset, seg) ||
      !compact_name(page->buffer + offset, seg, &entry_name, &entry_length))
    return ST_IS_DAMAGED;
  *order = host::wzsxcmn(name, length, entry_name, static_cast<std::int32_t>(entry_length));
  return ST_OK;
}

// In a numbered directory generations are ordered by number: name is then the
// 4-byte number, and an entry whose name is not 4 bytes is damage.
status_t compare_number_at(open_store* os, page_record* page, const index_view& v, std::uint32_t i, const char* name,
                           std::int32_t length, std::int32_t* order) {
  std::uint32_t offset = 0, seg = 0;
  const char* entry_name = nullptr;
  std::uint32_t entry_length = 0;
  if (length != 4 || !segment_of(page_bytes(os, page), v.at(i), offset, seg) ||
      !compact_name(page->buffer + offset, seg, &entry_name, &entry_length) || entry_length != 4)
    return ST_IS_DAMAGED;
  std::uint32_t wanted = load_u32(reinterpret_cast<const std::uint8_t*>(name));
  std::uint32_t held = load_u32(reinterpret_cast<const std::uint8_t*>(entry_name));
  *order = wanted < held ? -1 : wanted > held ? 1 : 0;
  return ST_OK;
}

status_t compare_entry(open_store* os, const open_node* d, page_record* page, const index_view& v, std::uint32_t i,
                       const char* name, std::int32_t length, std::int32_t* order) {
  if ((flags_of(d->image) & FLAG_NUMBERED) != 0) return compare_number_at(os, page, v, i, name, length, order);
  return compare_at(os, page, v, i, name, length, order);
}

// Searches one page of a directory; *last tells whether the name is beyond
// the page's last entry.
status_t search_page(open_store* os, open_node* d, const char* name, std::int32_t length, bool last_page,
                     std::uint16_t* slot, std::uint8_t** image, bool* beyond) {
  index_view v;
  status_t st = open_index(os, d, v);
  if (st_failed(st)) return st;
  page_record* page = v.record;
  if (page == nullptr) {
    if (v.page < 3 || v.page > 0x7fffffffu) return ST_IS_DAMAGED;
    st = readpag(os, static_cast<std::int32_t>(v.page), &page);
    if (st_failed(st)) return st;
  }
  *beyond = false;
  std::int32_t order = 1;
  if (!last_page && v.count() > 0) {  // beyond this page's last name: the next page
    st = compare_entry(os, d, page, v, v.count() - 1, name, length, &order);
    if (!st_failed(st) && order > 0) *beyond = true;
  } else if (!last_page) {
    *beyond = true;
  }
  std::uint32_t i = 0;
  if (!st_failed(st) && !*beyond) {
    // The index is in name order: the first entry not below the name.
    st = ST_IS_NOT_FOUND;
    std::uint32_t low = 0, high = v.count();
    while (low < high) {
      std::uint32_t middle = low + (high - low) / 2;
      status_t c = compare_entry(os, d, page, v, middle, name, length, &order);
      if (st_failed(c)) {
        st = c;
        break;
      }
      if (order > 0) low = middle + 1;
      else high = middle;
    }
    i = low;
    if (st == ST_IS_NOT_FOUND && i < v.count()) {
      status_t c = compare_entry(os, d, page, v, i, name, length, &order);
      if (st_failed(c)) {
        st = c;
      } else if (order == 0) {
        std::uint32_t offset = 0, seg = 0;
        segment_of(page_bytes(os, page), v.at(i), offset, seg);
        *slot = v.at(i);
        st = dirxpnd(os, d, page->buffer + offset, seg, image);
      }
    }
    d->index_position = static_cast<std::uint16_t>(i);
  }
  if (page != v.record) rlspage(os, page);
  if (v.record != nullptr) rlspage(os, v.record);
  return st;
}

}  // namespace

status_t pathlup(open_store* os, const char* name, std::int32_t length, open_node* d, std::uint16_t* slot,
                 std::uint8_t** image) {
  if (length < 0) length = 0;
  d->index_position = 0;
  d->page_index = 0;
  if (load_u32(d->image) == 0 && !multi_page(d->image)) return ST_IS_NOT_FOUND;  // empty: no index yet
  std::uint32_t pages = 1;
  if (multi_page(d->image)) {
    std::vector<std::uint32_t> list;
    status_t st = read_page_list(os, d, list);
    if (st_failed(st)) return st;
    if (list.empty()) return ST_IS_DAMAGED;
    pages = static_cast<std::uint32_t>(list.size());
  }
  for (std::uint32_t k = 0; k < pages; ++k) {
    d->page_index = static_cast<std::uint16_t>(k);
    bool beyond = false;
    bool last = k + 1 == pages;
    if (!last) {
      // Pages whose last name sorts below the name are passed over by their
      // cached last name, without reading them.
      auto* c = static_cast<page_name_cache*>(d->name_cache);
      if (c == nullptr || k >= c->count) {
        status_t st = pnodadd(os, d, 1);
        if (st_failed(st)) return st;
        c = static_cast<page_name_cache*>(d->name_cache);
      }
      if (c != nullptr && k < c->count) {
        status_t st = beyond_cached(d, k, name, length, &beyond);
        if (st_failed(st)) return st;
        if (beyond) continue;
        last = true;  // the name belongs on this page
      }
    }
    status_t st = search_page(os, d, name, length, last, slot, image, &beyond);
    if (!beyond) return st;
  }
  return ST_IS_NOT_FOUND;
}

namespace {
status_t insert_entry(open_store* os, open_node* n);
}  // namespace

// A generation takes the next number of its numbered directory when it has
// none (below 1); the numbered directory counts its generations, and its own
// directory counts them too (a numbered directory itself counts nothing
// there).
status_t diradd(open_store* os, open_node* n) {
  if (os->read_only) return ST_IS_READ_ONLY;
  open_node* d = n->parent;
  // The directories whose entries the addition rewrites last must be found
  // first: failing then would leave the entry in an index the file's
  // directory entry does not match.
  if (d != nullptr && d != n) {
    status_t st = entry_in_place(os, d);
    open_node* g = d->parent;
    if (!st_failed(st) && (flags_of(d->image) & FLAG_NUMBERED) != 0 && g != nullptr && g != d)
      st = entry_in_place(os, g);
    if (st_failed(st)) return st;
  }
  if (d == nullptr || d == n || (flags_of(d->image) & FLAG_NUMBERED) == 0) return insert_entry(os, n);
  std::uint8_t* im = n->image;
  std::uint8_t* dm = d->image;
  if (im[IMAGE_NAME_LENGTH] != 4) return ST_IS_BAD_PATH;
  set_flags(im, static_cast<std::uint16_t>(flags_of(im) | FLAG_NUMERIC_NAME));
  std::uint32_t highest = load_u32(dm + IMAGE_GENERATIONS);
  std::int32_t number = static_cast<std::int32_t>(load_u32(im + IMAGE_TEXTS));
  if (number < 1) {
    if (highest >= 0x7fffffffu) return ST_IS_NO_GENERATION;
    number = static_cast<std::int32_t>(highest + 1);
    store_u32(im + IMAGE_TEXTS, static_cast<std::uint32_t>(number));
    // The insertion point of the new number: the end of the last page.
    std::uint16_t slot = 0;
    std::uint8_t* found = nullptr;
    status_t st = pathlup(os, reinterpret_cast<const char*>(im + IMAGE_TEXTS), 4, d, &slot, &found);
    if (st != ST_IS_NOT_FOUND) return st_failed(st) ? st : ST_IS_EXISTS;
  }
  if (static_cast<std::uint32_t>(number) > highest) store_u32(dm + IMAGE_GENERATIONS, static_cast<std::uint32_t>(number));
  status_t st = insert_entry(os, n);
  if (st_failed(st)) {
    store_u32(dm + IMAGE_GENERATIONS, highest);
    return st;
  }
  open_node* g = d->parent;
  if (g == nullptr) return ST_OK;
  store_u32(g->image, load_u32(g->image) + 1);
  return dirupdt(os, g, nullptr, 0);
}

namespace {

// One insertion into a single-page directory, shared by its steps.
struct entry_insert {
  open_node* n = nullptr;
  open_node* d = nullptr;         // the parent directory
  std::uint8_t* im = nullptr;     // n's image
  std::uint8_t* dm = nullptr;     // d's image
  bool empty = false;             // the directory had no entries, so no index
  index_view v;                   // the directory's index as last opened
  std::uint32_t length = 0;       // length of the entry's compact form in os->work
  std::uint32_t entry_size = 0;   // segment size of the entry
  std::uint32_t need = 0;         // room the receiving page must have
  page_record* r = nullptr;       // the claimed page that receives the entry
};

// The root's full image goes into a ROOT_SEGMENT segment of a class-1 page.
status_t insert_root(open_store* os, open_node* n) {
  std::uint8_t* im = n->image;
  std::uint32_t page = 0;
  page_record* r = nullptr;
  status_t st = getspc(os, SPACE_ENTRIES, ROOT_SEGMENT, &page, &r);
  if (st_failed(st)) return st;
  std::uint8_t* at = nullptr;
  std::uint16_t slot = 0;
  st = getpseg(os, 0, ROOT_SEGMENT, r, &at, &slot);
  if (!st_failed(st)) {
    std::memcpy(at, im, IMAGE_SIZE + texts_of(im));
    n->entry_page = r->page;
    n->entry_slot = slot;
    drtypag(os, r);
  }
  status_t filed = retspc(os, SPACE_ENTRIES, r);
  rlspage(os, r);
  return st_failed(st) ? st : filed;
}

// Opens the directory's index (an empty directory starts an inline one),
// compacts the entry into os->work and sizes the room its page must have.
// On failure no page is left pinned.
status_t measure_insert(open_store* os, entry_insert& e) {
  e.empty = load_u32(e.dm) == 0;
  if (e.empty) {
    std::memset(e.dm + IMAGE_INLINE, 0, INLINE_SIZE);
    set_flags(e.dm, static_cast<std::uint16_t>(flags_of(e.dm) | FLAG_INDEX_INLINE));
  }
  status_t st = open_index(os, e.d, e.v);
  if (st_failed(st)) return st;
  bool full = e.v.count() >= e.v.capacity;
  std::uint32_t index_size = (flags_of(e.dm) & FLAG_INDEX_INLINE) != 0 ? INLINE_SIZE : e.v.length;
  st = compact(os, e.im, &e.length);
  if (st_failed(st)) {
    if (e.v.record != nullptr) rlspage(os, e.v.record);
    return st == ST_IS_COMPRESS_FAILED ? with_message(os, e.n, st) : st;
  }
  e.entry_size = ((e.length + 6) & ~3u) + (is_directory(e.im) ? 16 : 0);
  e.need = (is_directory(e.im) ? 16 : 8) + (full ? index_size + 16 : 0) + e.entry_size + (e.empty ? 256 : 0);
  return ST_OK;
}

// The directory's page lacks the room (the page getspc claimed, e.r, is
// another): the directory moves to a page that has it, which is claimed
// then. When the move gave the directory pages of its own, the entry goes
// there instead, *finished is set and the answer is the insertion's status.
status_t relocate_for_insert(open_store* os, entry_insert& e, bool* finished) {
  retspc(os, SPACE_ENTRIES, e.r);
  rlspage(os, e.r);
  if (e.v.record != nullptr) {
    rlspage(os, e.v.record);
    e.v.record = nullptr;
  }
  status_t st = dirovfl(os, e.d, e.need);
  if (!st_failed(st) && multi_page(e.dm)) {
    os->flags &= ~OPEN_EXTENDING;
    *finished = true;
    // The entries now lie on pages of their own: find the insertion point again.
    std::uint16_t slot = 0;
    std::uint8_t* found = nullptr;
    st = pathlup(os, reinterpret_cast<const char*>(e.im + IMAGE_TEXTS), e.im[IMAGE_NAME_LENGTH], e.d, &slot, &found);
    if (st != ST_IS_NOT_FOUND) return st_failed(st) ? st : ST_IS_EXISTS;
    return add_to_own_pages(os, e.d, e.n);
  }
  if (!st_failed(st)) st = open_index(os, e.d, e.v);
  if (!st_failed(st)) {
    std::uint32_t page = e.v.page;
    e.r = e.v.record;
    st = getspc(os, SPACE_ENTRIES, e.need, &page, &e.r);
    if (!st_failed(st) && page != e.v.page) {
      retspc(os, SPACE_ENTRIES, e.r);
      rlspage(os, e.r);
      st = ST_IS_DIRECTORY_FULL;
    }
  }
  return st;
}

// Claims into e.r a page with room for the entry: the directory's page, or
// any class-1 page for an empty directory; the directory is relocated when
// its page lacks the room (*finished: the insertion went elsewhere). The
// index page stays pinned only when it is the claimed page.
status_t claim_entry_page(open_store* os, entry_insert& e, bool* finished) {
  std::uint32_t page = e.empty ? 0 : e.v.page;
  e.r = page != 0 ? e.v.record : nullptr;
  if (e.v.record != nullptr && page != e.v.record->page) e.r = nullptr;
  os->flags |= OPEN_EXTENDING;
  status_t st = getspc(os, SPACE_ENTRIES, e.need, &page, &e.r);
  if (!st_failed(st) && !e.empty && page != e.v.page) {
    st = relocate_for_insert(os, e, finished);
    if (*finished) return st;
  }
  os->flags &= ~OPEN_EXTENDING;
  if (e.v.record != nullptr && e.v.record != e.r) {
    rlspage(os, e.v.record);
    e.v.record = nullptr;
  }
  return st;
}

// Writes the entry's compact form into a new segment of the claimed page.
status_t write_entry_segment(open_store* os, entry_insert& e) {
  std::uint8_t* at = nullptr;
  std::uint16_t slot = 0;
  status_t st = compact(os, e.im, &e.length);  // the work buffer served the directory's own rewrite meanwhile
  if (!st_failed(st)) st = getpseg(os, 0, e.entry_size, e.r, &at, &slot);
  if (!st_failed(st)) {
    std::memcpy(at, os->work, e.length);
    e.n->entry_page = e.r->page;
    e.n->entry_slot = slot;
  }
  return st;
}

// Grows the full index of `count` slots (inline, or a segment of seg_length
// bytes on the claimed page) by 16 bytes into a new segment there; *index
// then points at it.
status_t grow_index(open_store* os, entry_insert& e, std::uint32_t count, std::uint32_t seg_length,
                    std::uint8_t** index) {
  std::uint8_t* dm = e.dm;
  page_record* r = e.r;
  std::uint32_t offset = 0;
  std::uint32_t grown = ((flags_of(dm) & FLAG_INDEX_INLINE) != 0 ? INLINE_SIZE : seg_length) + 16;
  std::uint8_t* bigger = nullptr;
  std::uint16_t index_slot = 0;
  status_t st = getpseg(os, 0, grown, r, &bigger, &index_slot);
  if (!st_failed(st)) {
    // Allocation may have compacted the page: find the old index again.
    if ((flags_of(dm) & FLAG_INDEX_INLINE) == 0 &&
        segment_of(page_bytes(os, r), load_u16(dm + IMAGE_PIECE_SLOT), offset, seg_length))
      *index = r->buffer + offset;
    std::memcpy(bigger, *index, INDEX_HEADER + 2 * count);
    store_u32(bigger, 0);
    if ((flags_of(dm) & FLAG_INDEX_INLINE) != 0) {
      std::memset(dm + IMAGE_INLINE, 0, INLINE_SIZE);
      set_flags(dm, static_cast<std::uint16_t>(flags_of(dm) & ~FLAG_INDEX_INLINE));
    } else {
      st = retpseg(os, 0, r, load_u16(dm + IMAGE_PIECE_SLOT));
    }
    store_u32(dm + IMAGE_PIECE_PAGE, r->page);
    store_u16(dm + IMAGE_PIECE_SLOT, index_slot);
    if (!st_failed(st) && !segment_of(page_bytes(os, r), index_slot, offset, seg_length)) st = ST_IS_DAMAGED;
    *index = r->buffer + offset;
  }
  return st;
}

// Puts the new entry's slot into the directory's index at d's index
// position, growing a full index first; the directory counts the entry
// unless it is a numbered directory, and caches a new last name.
status_t add_to_index(open_store* os, entry_insert& e) {
  std::uint8_t* dm = e.dm;
  page_record* r = e.r;
  status_t st = ST_OK;
  // Re-read the index: allocation may have compacted its page.
  std::uint8_t* index = nullptr;
  std::uint32_t capacity = INLINE_INDEX_ENTRIES, seg_length = 0, offset = 0;
  if ((flags_of(dm) & FLAG_INDEX_INLINE) != 0) {
    index = dm + IMAGE_INLINE;
  } else if (segment_of(page_bytes(os, r), load_u16(dm + IMAGE_PIECE_SLOT), offset, seg_length)) {
    index = r->buffer + offset;
    capacity = (seg_length - INDEX_HEADER) / 2;
  } else {
    st = ST_IS_DAMAGED;
  }
  std::uint32_t count = index != nullptr ? load_u16(index + 4) : 0;
  if (!st_failed(st) && count >= capacity) st = grow_index(os, e, count, seg_length, &index);
  if (!st_failed(st)) {
    std::uint32_t position = std::min<std::uint32_t>(e.d->index_position, count);
    std::memmove(index + INDEX_HEADER + 2 * (position + 1), index + INDEX_HEADER + 2 * position,
                 2 * (count - position));
    store_u16(index + INDEX_HEADER + 2 * position, e.n->entry_slot);
    store_u16(index + 4, static_cast<std::uint16_t>(count + 1));
    if ((flags_of(e.im) & FLAG_NUMBERED) == 0) store_u32(dm, load_u32(dm) + 1);
    if (position == count) {  // a new last name
      e.d->page_index = 0;
      st = pnodadd(os, e.d, 0);
    }
  }
  return st;
}

// Stamps node n's image as created and writes its entry: the root into a
// segment of its own, any other node into its parent directory at the
// insertion point the lookup left there.
status_t insert_entry(open_store* os, open_node* n) {
  std::uint8_t* im = n->image;
  open_node* d = n->parent;
  bool root = d == n;
  status_t st = stamp(os, im, true);
  if (st_failed(st)) return st;
  if (root) return insert_root(os, n);
  if (d == nullptr || !is_directory(d->image)) return ST_IS_BAD_PATH;
  std::uint8_t* dm = d->image;
  if (multi_page(dm)) return add_to_own_pages(os, d, n);
  entry_insert e;
  e.n = n;
  e.d = d;
  e.im = im;
  e.dm = dm;
  st = measure_insert(os, e);
  if (st_failed(st)) return st;
  bool finished = false;
  st = claim_entry_page(os, e, &finished);
  if (finished) return st;
  if (st_failed(st)) return st;
  page_record* r = e.r;
  if (e.empty) store_u32(dm + IMAGE_INLINE, r->page);
  st = write_entry_segment(os, e);
  if (!st_failed(st)) st = add_to_index(os, e);
  drtypag(os, r);
  status_t filed = retspc(os, SPACE_ENTRIES, r);
  if (!st_failed(st)) st = filed;
  if (!st_failed(st)) st = dirupdt(os, d, nullptr, 0);
  rlspage(os, r);
  return st;
}

}  // namespace

status_t dirovfl(open_store* os, open_node* d, std::uint32_t extra) {
  std::uint8_t* dm = d->image;
  index_view v;
  status_t st = open_index(os, d, v);
  if (st_failed(st)) return st;
  std::uint32_t old_page = v.page;
  page_record* from = v.record;
  if (from == nullptr) {
    st = readpag(os, static_cast<std::int32_t>(old_page), &from);
    if (st_failed(st)) return st;
  }
  // Measure the directory's use of its page.
  std::uint32_t total = extra + 260 + (v.record != nullptr ? v.length + 4 : 0);
  for (std::uint32_t i = 0; i < v.count() && !st_failed(st); ++i) {
    std::uint32_t offset = 0, length = 0;
    if (!segment_of(page_bytes(os, from), v.at(i), offset, length)) st = ST_IS_DAMAGED;
    total += length + 4;
  }
  if (!st_failed(st) && total >= os->store->item_tail) {  // too big to share a page: pages of its own
    if (from != v.record) rlspage(os, from);
    if (v.record != nullptr) rlspage(os, v.record);
    return convert_to_own_pages(os, d);
  }
  std::uint32_t page = 0;
  page_record* to = nullptr;
  if (!st_failed(st)) st = getspc(os, SPACE_ENTRIES, total, &page, &to);
  if (!st_failed(st) && to == from) {
    retspc(os, SPACE_ENTRIES, to);
    st = ST_IS_DIRECTORY_FULL;
  }
  if (st_failed(st)) {
    if (to != nullptr && to != from) {
      retspc(os, SPACE_ENTRIES, to);
      rlspage(os, to);
    }
    rlspage(os, from);
    return st;
  }
  std::uint32_t claimed_page = old_page;
  page_record* claimed = from;
  st = getspc(os, SPACE_ENTRIES, 0, &claimed_page, &claimed);
  int from_class = page_type(from) == TYPE_SLOTTED_1 ? SPACE_ENTRIES : SPACE_NONE;
  // Moves segment `slot` of the old page; answers the new slot.
  auto move = [&](std::uint16_t slot, std::uint16_t* moved) -> status_t {
    std::uint32_t offset = 0, length = 0;
    if (!segment_of(page_bytes(os, from), slot, offset, length)) return ST_IS_DAMAGED;
    std::uint8_t* at = nullptr;
    std::uint16_t fresh = 0;
    status_t s = getpseg(os, 0, length, to, &at, &fresh);
    if (st_failed(s)) return s;
    if (!segment_of(page_bytes(os, from), slot, offset, length)) return ST_IS_DAMAGED;
    std::memcpy(at, from->buffer + offset, length);
    s = retpseg(os, 0, from, slot);
    if (st_failed(s)) return s;
    for (open_node* c = d->child; c != nullptr; c = c->next)  // open nodes follow their entries
      if (c->entry_page == old_page && c->entry_slot == slot) {
        c->entry_page = to->page;
        c->entry_slot = fresh;
      }
    *moved = fresh;
    return ST_OK;
  };
  if (!st_failed(st)) {
    bool inline_index = (load_u16(dm + IMAGE_FLAGS) & FLAG_INDEX_INLINE) != 0;
    std::uint16_t index_slot = load_u16(dm + IMAGE_PIECE_SLOT);
    std::uint32_t count = v.count();
    for (std::uint32_t i = 0; i < count && !st_failed(st); ++i) {
      // The index may itself move as the old page is compacted: re-read it.
      std::uint8_t* index = dm + IMAGE_INLINE;
      std::uint32_t offset = 0, length = 0;
      if (!inline_index) {
        if (!segment_of(page_bytes(os, from), index_slot, offset, length)) {
          st = ST_IS_DAMAGED;
          break;
        }
        index = from->buffer + offset;
      }
      std::uint16_t moved = 0;
      st = move(load_u16(index + INDEX_HEADER + 2 * i), &moved);
      if (!st_failed(st) && !inline_index) {
        if (!segment_of(page_bytes(os, from), index_slot, offset, length)) st = ST_IS_DAMAGED;
        index = from->buffer + offset;
      }
      if (!st_failed(st)) store_u16(index + INDEX_HEADER + 2 * i, moved);
    }
    if (!st_failed(st)) {
      if (inline_index) {
        store_u32(dm + IMAGE_INLINE, to->page);
      } else {
        std::uint16_t moved = 0;
        st = move(index_slot, &moved);
        store_u32(dm + IMAGE_PIECE_PAGE, to->page);
        store_u16(dm + IMAGE_PIECE_SLOT, moved);
      }
    }
    drtypag(os, from);
    status_t filed = retspc(os, from_class, from);
    if (!st_failed(st)) st = filed;
  }
  drtypag(os, to);
  status_t filed = retspc(os, SPACE_ENTRIES, to);
  if (!st_failed(st)) st = filed;
  rlspage(os, to);
  rlspage(os, from);
  // The directory's own entry names the new page.
  if (!st_failed(st)) st = dirupdt(os, d, nullptr, 2);
  return st;
}

status_t remove_entry(open_store* os, open_node* n) {
  open_node* d = n->parent;
  if (d == nullptr || d == n) return ST_IS_BAD_PATH;
  std::uint8_t* dm = d->image;
  d->page_index = 0;
  if (multi_page(dm)) {
    std::vector<std::uint32_t> pages;
    status_t st = read_page_list(os, d, pages);
    if (st_failed(st)) return st;
    auto it = std::find(pages.begin(), pages.end(), n->entry_page);
    if (it == pages.end()) return ST_IS_DAMAGED;
    d->page_index = static_cast<std::uint16_t>(it - pages.begin());
  }
  index_view v;
  status_t st = open_index(os, d, v);
  if (st_failed(st)) return st;
  std::uint32_t count = v.count(), i = 0;
  while (i < count && v.at(i) != n->entry_slot) ++i;
  page_record* page = v.record;
  if (i == count || v.page != n->entry_page) st = ST_IS_DAMAGED;
  if (!st_failed(st) && page == nullptr) st = readpag(os, static_cast<std::int32_t>(v.page), &page);
  if (st_failed(st)) {
    if (v.record != nullptr) rlspage(os, v.record);
    return st;
  }
  // The index first (it may lie in the directory's image or on the page),
  // then the entry's segment.
  std::memmove(v.bytes + INDEX_HEADER + 2 * i, v.bytes + INDEX_HEADER + 2 * (i + 1), 2 * (count - i - 1));
  store_u16(v.bytes + INDEX_HEADER + 2 * (count - 1), 0);
  store_u16(v.bytes + 4, static_cast<std::uint16_t>(count - 1));
  drtypag(os, page);
  st = free_entry_segment(os, page, n->entry_slot);
  bool empty = count == 1;
  if (!st_failed(st) && empty && multi_page(dm)) {
    if (page != v.record) rlspage(os, page);
    if (v.record != nullptr) rlspage(os, v.record);
    return plstdel(os, d);
  }
  // The page's last name changes when its last entry goes; an emptied
  // single-page directory has no page to cache.
  if (!st_failed(st) && empty) st = pnoddel(os, d);
  else if (!st_failed(st) && i + 1 == count) st = pnodadd(os, d, 0);
  if (!st_failed(st) && empty && (flags_of(dm) & FLAG_INDEX_INLINE) == 0 && v.record != nullptr) {
    // The index segment goes; the next entry made starts an inline index.
    st = free_entry_segment(os, v.record, v.slot);
    std::memset(dm + IMAGE_INLINE, 0, INLINE_SIZE);
  }
  if (page != v.record) rlspage(os, page);
  if (v.record != nullptr) rlspage(os, v.record);
  d->index_position = 0;
  return st;
}

}  // namespace pages
