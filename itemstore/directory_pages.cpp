// Directories with pages of their own: the page list, the page-name cache
// of an open directory, the conversion of a single-page directory to pages of
// its own, and the split of a full directory page.
//
// A directory has one of three layouts:
//   1. index inline (flag 0x10), entries on the page its page word names;
//   2. index in a segment (24: page, 28: slot), entries on that page;
//   3. pages of its own (flag 0x08: page list inline, 0x04: in a class-1
//      segment at 24/28): a page list {u32 0, u16 count, u16 0, u32 pages}
//      in name order; each page has type 16, is in no free-space table, and
//      holds the index of its own entries in slot 1.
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
#include "itemstore/pins.h"
#include "itemstore/slotted_pages.h"
#include "runtime/support/bytes.h"

namespace pages {

using namespace dirs;

namespace dirs {

bool multi_page(const std::uint8_t* im) { return (flags_of(im) & (FLAG_LIST_INLINE | FLAG_LIST_SEGMENT)) != 0; }

// The page list of a directory with pages of its own, checked.
status_t read_page_list(open_store* os, const open_node* d, std::vector<std::uint32_t>& pages) {
  const std::uint8_t* im = d->image;
  pages.clear();
  const std::uint8_t* list = im + IMAGE_INLINE;
  std::uint32_t size = INLINE_SIZE;
  std::uint8_t* buffer = nullptr;
  if ((flags_of(im) & FLAG_LIST_SEGMENT) != 0) {
    status_t st = readseg(os, &buffer, &size, load_u32(im + IMAGE_PIECE_PAGE), load_u16(im + IMAGE_PIECE_SLOT));
    if (st_failed(st)) return st;
    list = buffer;
  }
  status_t st = ST_OK;
  std::uint32_t count = size >= LIST_HEADER ? load_u16(list + 4) : 0xffff;
  if (count > (size - std::min(size, LIST_HEADER)) / 4) st = ST_IS_DAMAGED;
  for (std::uint32_t i = 0; i < count && !st_failed(st); ++i) {
    std::uint32_t page = load_u32(list + LIST_HEADER + 4 * i);
    if (page < 3 || page > 0x7fffffffu) st = ST_IS_DAMAGED;
    pages.push_back(page);
  }
  if (buffer != nullptr) pool_put(os->pool, buffer, std::max<std::uint32_t>(size, 4));
  return st;
}

// Writes a directory's page list: inline while it holds 62 pages and never
// left, otherwise in a class-1 segment grown by 256 bytes at a time.
status_t write_page_list(open_store* os, open_node* d, const std::vector<std::uint32_t>& pages) {
  std::uint8_t* im = d->image;
  std::uint32_t n = static_cast<std::uint32_t>(pages.size());
  auto fill = [&](std::uint8_t* list) {
    std::memset(list, 0, LIST_HEADER);
    store_u16(list + 4, static_cast<std::uint16_t>(n));
    for (std::uint32_t i = 0; i < n; ++i) store_u32(list + LIST_HEADER + 4 * i, pages[i]);
  };
  if (n <= INLINE_LIST_ENTRIES && (flags_of(im) & FLAG_LIST_SEGMENT) == 0) {
    std::memset(im + IMAGE_INLINE, 0, INLINE_SIZE);
    fill(im + IMAGE_INLINE);
    set_flags(im, static_cast<std::uint16_t>((flags_of(im) & ~FLAG_INDEX_INLINE) | FLAG_LIST_INLINE));
    return ST_OK;
  }
  std::uint32_t need = LIST_HEADER + 4 * n;
  // One page less than (P-36)/4 fits the largest segment.
  if (need > os->store->slotted_free) return with_message(os, d, ST_IS_LIST_FULL);
  bool had_segment = (flags_of(im) & FLAG_LIST_SEGMENT) != 0;
  std::uint32_t old_page = had_segment ? load_u32(im + IMAGE_PIECE_PAGE) : 0;
  std::uint16_t old_slot = had_segment ? load_u16(im + IMAGE_PIECE_SLOT) : 0;
  if (had_segment) {  // in place when it still fits
    page_record* r = nullptr;
    status_t st = readpag(os, static_cast<std::int32_t>(old_page), &r);
    if (st_failed(st)) return st;
    std::uint32_t offset = 0, length = 0;
    if (!segment_of(page_bytes(os, r), old_slot, offset, length)) st = ST_IS_DAMAGED;
    if (!st_failed(st) && length >= need) {
      std::memset(r->buffer + offset, 0, length);
      fill(r->buffer + offset);
      drtypag(os, r);
      rlspage(os, r);
      return ST_OK;
    }
    rlspage(os, r);
    if (st_failed(st)) return st;
  }
  std::uint32_t size = std::min((need + 255) / 256 * 256, os->store->slotted_free);
  std::uint32_t page = 0;
  page_record* r = nullptr;
  status_t st = getspc(os, SPACE_ENTRIES, size, &page, &r);
  if (st_failed(st)) return st;
  std::uint8_t* at = nullptr;
  std::uint16_t slot = 0;
  st = getpseg(os, 0, size, r, &at, &slot);
  if (!st_failed(st)) fill(at);
  drtypag(os, r);
  status_t filed = retspc(os, SPACE_ENTRIES, r);
  rlspage(os, r);
  if (st_failed(st)) return st;
  if (st_failed(filed)) return filed;
  if (had_segment) {
    page_record* old = nullptr;
    st = readpag(os, static_cast<std::int32_t>(old_page), &old);
    if (!st_failed(st)) {
      st = free_entry_segment(os, old, old_slot);
      rlspage(os, old);
    }
  } else {
    std::memset(im + IMAGE_INLINE, 0, INLINE_SIZE);
  }
  store_u32(im + IMAGE_PIECE_PAGE, page);
  store_u16(im + IMAGE_PIECE_SLOT, slot);
  set_flags(im, static_cast<std::uint16_t>((flags_of(im) & ~(FLAG_LIST_INLINE | FLAG_INDEX_INLINE)) | FLAG_LIST_SEGMENT));
  return st;
}

}  // namespace dirs

namespace {

// The last name (or number) on the directory page at d's page index.
status_t last_name(open_store* os, open_node* d, std::uint8_t* text, std::uint32_t* length, std::uint32_t* number) {
  *length = 0;
  *number = 0;
  if (!multi_page(d->image) && load_u32(d->image) == 0) return ST_OK;
  index_view v;
  status_t st = open_index(os, d, v);
  if (st_failed(st)) return st;
  page_record* page = v.record;
  if (v.count() > 0 && page == nullptr) {
    if (v.page < 3 || v.page > 0x7fffffffu) return ST_IS_DAMAGED;
    st = readpag(os, static_cast<std::int32_t>(v.page), &page);
    if (st_failed(st)) return st;
  }
  if (v.count() > 0) {
    std::uint32_t offset = 0, seg = 0;
    const char* name = nullptr;
    if (!segment_of(page_bytes(os, page), v.at(v.count() - 1), offset, seg) ||
        !compact_name(page->buffer + offset, seg, &name, length) || *length == 0) {
      st = ST_IS_DAMAGED;
    } else if ((flags_of(d->image) & FLAG_NUMBERED) != 0) {
      if (*length != 4) st = ST_IS_DAMAGED;
      else *number = load_u32(reinterpret_cast<const std::uint8_t*>(name));
    } else {
      std::memcpy(text, name, *length);
    }
  }
  if (page != nullptr && page != v.record) rlspage(os, page);
  if (v.record != nullptr) rlspage(os, v.record);
  return st;
}

void free_text(open_store* os, page_name& e) {
  if (e.text != nullptr) pool_put(os->store->pool, e.text, e.allocated);
  e = page_name{};
}

}  // namespace

status_t pnodadd(open_store* os, open_node* d, int insert) {
  auto* c = static_cast<page_name_cache*>(d->name_cache);
  std::uint32_t k = d->page_index;
  if (c == nullptr && (insert == 0 || k != 0)) return ST_OK;
  if (c != nullptr && (insert != 0 ? k > c->count : k >= c->count)) return ST_OK;
  std::uint8_t text[256];
  std::uint32_t length = 0, number = 0;
  status_t st = last_name(os, d, text, &length, &number);
  if (st_failed(st)) return st;
  bool numbered = (flags_of(d->image) & FLAG_NUMBERED) != 0;
  if (c == nullptr) {
    c = static_cast<page_name_cache*>(pool_get(os->store->pool, sizeof(page_name_cache)));
    if (c == nullptr) return ST_NO_MEMORY;
    c->count = 0;
    c->capacity = 15;
    c->entries = static_cast<page_name*>(pool_get(os->store->pool, c->capacity * sizeof(page_name)));
    if (c->entries == nullptr) {
      pool_put(os->store->pool, c, sizeof(page_name_cache));
      return ST_NO_MEMORY;
    }
    d->name_cache = c;
  }
  std::uint8_t* copy = nullptr;
  std::uint16_t allocated = 0;
  if (!numbered && length > 0 && (insert != 0 || c->entries[k].allocated < length)) {
    allocated = static_cast<std::uint16_t>(std::max<std::uint32_t>(16, (length + 3) & ~3u));
    copy = static_cast<std::uint8_t*>(pool_get(os->store->pool, allocated));
    if (copy == nullptr) return ST_NO_MEMORY;
  }
  if (insert != 0) {
    if (c->count == c->capacity) {
      std::uint32_t grown = c->capacity + 16;
      auto* entries = static_cast<page_name*>(pool_get(os->store->pool, grown * sizeof(page_name)));
      if (entries == nullptr) {
        if (copy != nullptr) pool_put(os->store->pool, copy, allocated);
        return ST_NO_MEMORY;
      }
      std::memcpy(static_cast<void*>(entries), c->entries, c->count * sizeof(page_name));
      pool_put(os->store->pool, c->entries, c->capacity * sizeof(page_name));
      c->entries = entries;
      c->capacity = grown;
    }
    std::memmove(static_cast<void*>(c->entries + k + 1), c->entries + k, (c->count - k) * sizeof(page_name));
    c->entries[k] = page_name{};
    ++c->count;
  }
  page_name& e = c->entries[k];
  if (copy != nullptr) {
    free_text(os, e);
    e.text = copy;
    e.allocated = allocated;
  }
  e.length = static_cast<std::uint16_t>(length);
  e.number = number;
  if (!numbered && length > 0) std::memcpy(e.text, text, length);
  return ST_OK;
}

status_t pnoddel(open_store* os, open_node* d) {
  auto* c = static_cast<page_name_cache*>(d->name_cache);
  if (c == nullptr) return ST_OK;
  std::uint32_t k = d->page_index;
  if (k >= c->count) {
    for (std::uint32_t i = 0; i < c->count; ++i) free_text(os, c->entries[i]);
    c->count = 0;
    return ST_OK;
  }
  free_text(os, c->entries[k]);
  std::memmove(static_cast<void*>(c->entries + k), c->entries + k + 1, (c->count - k - 1) * sizeof(page_name));
  --c->count;
  return ST_OK;
}

void drop_name_cache(open_store* os, open_node* d) {
  auto* c = static_cast<page_name_cache*>(d->name_cache);
  if (c == nullptr) return;
  for (std::uint32_t i = 0; i < c->count; ++i) free_text(os, c->entries[i]);
  pool_put(os->store->pool, c->entries, c->capacity * sizeof(page_name));
  pool_put(os->store->pool, c, sizeof(page_name_cache));
  d->name_cache = nullptr;
}

namespace dirs {

// Drops every cache entry: the directory's pages were laid out anew.
void forget_names(open_store* os, open_node* d) {
  std::uint16_t k = d->page_index;
  d->page_index = 0xffff;
  pnoddel(os, d);
  d->page_index = k;
}

// Whether name sorts after the cached last name of page k.
status_t beyond_cached(const open_node* d, std::uint32_t k, const char* name, std::int32_t length, bool* beyond) {
  const page_name& e = static_cast<page_name_cache*>(d->name_cache)->entries[k];
  if (e.length == 0) {
    *beyond = true;
  } else if ((flags_of(d->image) & FLAG_NUMBERED) != 0) {
    if (length != 4) return ST_IS_DAMAGED;
    *beyond = load_u32(reinterpret_cast<const std::uint8_t*>(name)) > e.number;
  } else {
    *beyond = host::wzsxcmn(name, length, reinterpret_cast<const char*>(e.text), e.length) > 0;
  }
  return ST_OK;
}

}  // namespace dirs

status_t plstdel(open_store* os, open_node* d) {
  std::uint8_t* dm = d->image;
  std::vector<std::uint32_t> pages;
  status_t st = read_page_list(os, d, pages);
  if (st_failed(st)) return st;
  if (d->page_index >= pages.size()) return ST_IS_DAMAGED;
  std::uint32_t page = pages[d->page_index];
  pages.erase(pages.begin() + d->page_index);
  pnoddel(os, d);
  st = retpage(os, nullptr, page, 1);
  if (st_failed(st)) return st;
  if (!pages.empty()) {
    st = write_page_list(os, d, pages);
  } else {
    if ((flags_of(dm) & FLAG_LIST_SEGMENT) != 0) {
      page_record* r = nullptr;
      st = readpag(os, static_cast<std::int32_t>(load_u32(dm + IMAGE_PIECE_PAGE)), &r);
      if (!st_failed(st)) {
        st = free_entry_segment(os, r, load_u16(dm + IMAGE_PIECE_SLOT));
        rlspage(os, r);
      }
    }
    std::memset(dm + IMAGE_INLINE, 0, INLINE_SIZE);
    set_flags(dm, static_cast<std::uint16_t>(flags_of(dm) & ~(FLAG_LIST_INLINE | FLAG_LIST_SEGMENT)));
  }
  if (st_failed(st)) return st;
  return dirupdt(os, d, nullptr, 2);
}

namespace {

// Builds the page-name cache of d's parent when it has none, covering all of
// the parent's pages, as its walks would have made it. The parent's page
// cursor is left as it was.
status_t prime_parent(open_store* os, open_node* d) {
  open_node* p = d->parent;
  if (p == nullptr || p == d || p->name_cache != nullptr || !is_directory(p->image)) return ST_OK;
  std::uint32_t pages = load_u32(p->image) > 0 ? 1 : 0;  // an empty index has nothing to cache
  if (multi_page(p->image)) {
    std::vector<std::uint32_t> list;
    status_t st = read_page_list(os, p, list);
    if (st_failed(st)) return st;
    pages = static_cast<std::uint32_t>(list.size());
  }
  const std::uint16_t index = p->page_index;
  const std::uint32_t current = p->current_page;
  status_t st = ST_OK;
  for (std::uint32_t k = 0; k < pages && k <= 0xffff && !st_failed(st); ++k) {
    p->page_index = static_cast<std::uint16_t>(k);
    st = pnodadd(os, p, 1);
  }
  p->page_index = index;
  p->current_page = current;
  return st;
}

}  // namespace

status_t page_walked(open_store* os, open_node* d) {
  auto* c = static_cast<page_name_cache*>(d->name_cache);
  status_t st = ST_OK;
  if (c == nullptr || d->page_index >= c->count) st = pnodadd(os, d, 1);
  if (!st_failed(st)) st = prime_parent(os, d);
  return st;
}

status_t pnodnxt(open_store* os, open_node* d) {
  index_view v;
  if (!multi_page(d->image) && d->page_index > 0) return ST_IS_END;
  if (!multi_page(d->image) && load_u32(d->image) == 0) return ST_IS_END;
  status_t st = open_index(os, d, v);
  if (st_failed(st)) return st;
  page_record* page = v.record;
  if (page == nullptr) st = readpag(os, static_cast<std::int32_t>(v.page), &page);
  if (st_failed(st)) return st;
  d->page = page;
  st = page_walked(os, d);
  if (st_failed(st)) {
    rlspage(os, page);
    d->page = nullptr;
  }
  return st;
}

status_t plstadd(open_store* os, open_node* d, std::uint32_t page) {
  std::vector<std::uint32_t> pages;
  if (multi_page(d->image)) {
    status_t st = read_page_list(os, d, pages);
    if (st_failed(st)) return st;
  }
  std::size_t at = std::min<std::size_t>(d->page_index, pages.size());
  pages.insert(pages.begin() + static_cast<std::ptrdiff_t>(at), page);
  status_t st = write_page_list(os, d, pages);
  if (st_failed(st) || d->name_cache == nullptr) return st;
  std::uint16_t k = d->page_index;
  d->page_index = static_cast<std::uint16_t>(at);
  st = pnodadd(os, d, 1);
  d->page_index = k;
  return st;
}

namespace {

// A fresh directory page (type 16, in no table) with an index segment of
// `slots` entries in slot 1.
status_t new_directory_page(open_store* os, std::uint32_t slots, page_record** out, std::uint8_t** index) {
  page_record* y = nullptr;
  status_t st = getpage(os, &y);
  if (st_failed(st)) return st;
  store_u16(y->buffer + PAGE_TYPE, TYPE_DIRECTORY);
  format_slotted(page_bytes(os, y));
  std::uint16_t slot = 0;
  st = getpseg(os, 0, INDEX_HEADER + 2 * slots, y, index, &slot);
  if (!st_failed(st) && slot != 1) st = ST_IS_DAMAGED;
  drtypag(os, y);
  if (st_failed(st)) {
    rlspage(os, y);
    return st;
  }
  *out = y;
  return ST_OK;
}

// Moves the entries in index positions [from, count) of page x (index in
// x_index_slot, or inline in the directory image) to page y, whose index in
// slot 1 receives them; open nodes follow. x must be claimed.
status_t move_entries(open_store* os, open_node* d, page_record* x, std::uint16_t x_index_slot, std::uint32_t from,
                      page_record* y) {
  auto index_on = [&](page_record* r, std::uint16_t slot) -> std::uint8_t* {
    if (slot == 0) return d->image + IMAGE_INLINE;
    std::uint32_t offset = 0, length = 0;
    return segment_of(page_bytes(os, r), slot, offset, length) ? r->buffer + offset : nullptr;
  };
  std::uint8_t* xi = index_on(x, x_index_slot);
  if (xi == nullptr) return ST_IS_DAMAGED;
  std::uint32_t count = load_u16(xi + 4);
  for (std::uint32_t i = from; i < count; ++i) {
    xi = index_on(x, x_index_slot);
    std::uint16_t slot = load_u16(xi + INDEX_HEADER + 2 * i);
    std::uint32_t offset = 0, length = 0;
    if (!segment_of(page_bytes(os, x), slot, offset, length)) return ST_IS_DAMAGED;
    std::uint8_t* at = nullptr;
    std::uint16_t fresh = 0;
    status_t st = getpseg(os, 0, length, y, &at, &fresh);
    if (st_failed(st)) return st;
    segment_of(page_bytes(os, x), slot, offset, length);
    std::memcpy(at, x->buffer + offset, length);
    st = retpseg(os, 0, x, slot);
    if (st_failed(st)) return st;
    std::uint8_t* yi = index_on(y, 1);
    if (yi == nullptr) return ST_IS_DAMAGED;
    std::uint32_t n = load_u16(yi + 4);
    store_u16(yi + INDEX_HEADER + 2 * n, fresh);
    store_u16(yi + 4, static_cast<std::uint16_t>(n + 1));
    for (open_node* c = d->child; c != nullptr; c = c->next)
      if (c->entry_page == x->page && c->entry_slot == slot) {
        c->entry_page = y->page;
        c->entry_slot = fresh;
      }
  }
  xi = index_on(x, x_index_slot);
  store_u16(xi + 4, static_cast<std::uint16_t>(std::min(from, count)));
  drtypag(os, x);
  drtypag(os, y);
  return ST_OK;
}

int class_of(const page_record* r) {
  return page_type(r) == TYPE_SLOTTED_1 ? SPACE_ENTRIES : page_type(r) == TYPE_SLOTTED_2 ? SPACE_TAILS : SPACE_NONE;
}

}  // namespace

namespace dirs {

// A single-page directory gets pages of its own: one holding all its
// entries, or two when they do not fit one.
status_t convert_to_own_pages(open_store* os, open_node* d) {
  std::uint8_t* dm = d->image;
  index_view v;
  status_t st = open_index(os, d, v);
  if (st_failed(st)) return st;
  page_record* z = v.record;
  if (z == nullptr) st = readpag(os, static_cast<std::int32_t>(v.page), &z);
  if (st_failed(st)) return st;
  std::uint32_t count = v.count();
  bool inline_index = v.record == nullptr;
  std::uint16_t index_slot = inline_index ? 0 : v.slot;
  // Everything on one page of its own when it fits there, else split in two.
  std::uint32_t bytes = INDEX_HEADER + 2 * (count + 8) + 8;
  for (std::uint32_t i = 0; i < count && !st_failed(st); ++i) {
    std::uint32_t offset = 0, length = 0;
    if (!segment_of(page_bytes(os, z), v.at(i), offset, length)) st = ST_IS_DAMAGED;
    bytes += length + 4;
  }
  std::uint32_t half = bytes + 64 > os->store->slotted_free ? count / 2 : count;
  page_record* y = nullptr;
  page_record* y2 = nullptr;
  std::uint8_t* yi = nullptr;
  if (!st_failed(st)) st = new_directory_page(os, half + 8, &y, &yi);
  if (!st_failed(st) && half < count) st = new_directory_page(os, count - half + 8, &y2, &yi);
  std::uint32_t page = z->page;
  page_record* claimed = z;
  int cls = class_of(z);
  if (!st_failed(st)) st = getspc(os, cls, 0, &page, &claimed);
  if (!st_failed(st)) {
    if (y2 != nullptr) st = move_entries(os, d, z, index_slot, half, y2);
    if (!st_failed(st)) st = move_entries(os, d, z, index_slot, 0, y);
    if (!st_failed(st) && !inline_index) st = retpseg(os, 0, z, index_slot);
    drtypag(os, z);
    status_t filed = retspc(os, cls, z);
    if (!st_failed(st)) st = filed;
  }
  if (!st_failed(st)) {
    std::vector<std::uint32_t> pages{y->page};
    if (y2 != nullptr) pages.push_back(y2->page);
    forget_names(os, d);
    d->page_index = 0;
    st = write_page_list(os, d, pages);
  }
  if (y2 != nullptr) rlspage(os, y2);
  if (y != nullptr) rlspage(os, y);
  rlspage(os, z);
  if (st_failed(st)) return st;
  set_flags(dm, static_cast<std::uint16_t>(flags_of(dm) & ~FLAG_INDEX_INLINE));
  return dirupdt(os, d, nullptr, 2);
}

// Splits the directory page at d's page index: a new page follows it in the
// page list; the upper half of the index moves there unless the insertion
// point is the end of the page. d's page index and index position then name
// where the new entry goes.
status_t split_page(open_store* os, open_node* d) {
  index_view v;
  status_t st = open_index(os, d, v);
  if (st_failed(st)) return st;
  page_record* x = v.record;
  std::uint32_t count = v.count(), position = std::min<std::uint32_t>(d->index_position, count);
  std::uint32_t half = position == count ? count : count / 2;
  page_record* y = nullptr;
  std::uint8_t* yi = nullptr;
  st = new_directory_page(os, count - half + 8, &y, &yi);
  if (!st_failed(st) && half < count) st = move_entries(os, d, x, 1, half, y);
  std::uint16_t k = d->page_index;
  if (!st_failed(st)) {
    d->page_index = static_cast<std::uint16_t>(k + 1);
    st = plstadd(os, d, y->page);
  }
  if (!st_failed(st)) {
    d->page_index = k;
    st = pnodadd(os, d, 0);
  }
  if (y != nullptr) rlspage(os, y);
  rlspage(os, x);
  if (st_failed(st)) {
    d->page_index = k;
    return st;
  }
  if (position >= half) {
    d->page_index = static_cast<std::uint16_t>(k + 1);
    d->index_position = static_cast<std::uint16_t>(position - half);
  } else {
    d->page_index = k;
    d->index_position = static_cast<std::uint16_t>(position);
  }
  return dirupdt(os, d, nullptr, 2);
}

// Adds node n to directory d, which has pages of its own, at d's page index
// and index position (set by the lookup).
status_t add_to_own_pages(open_store* os, open_node* d, open_node* n) {
  std::uint8_t* im = n->image;
  for (int attempt = 0; attempt < 4; ++attempt) {
    index_view v;
    status_t st = open_index(os, d, v);
    if (st_failed(st)) return st;
    page_record* x = v.record;
    std::uint32_t length = 0;
    st = compact(os, im, &length);
    if (st_failed(st)) {
      rlspage(os, x);
      return st == ST_IS_COMPRESS_FAILED ? with_message(os, n, st) : st;
    }
    std::uint32_t entry_size = ((length + 6) & ~3u) + (is_directory(im) ? 16 : 0);
    bool full = v.count() >= v.capacity;
    std::uint32_t need = entry_size + 4 + (full ? v.length + 16 + 4 : 0);
    if (slotted_room(page_bytes(os, x)) < need) {
      rlspage(os, x);
      st = split_page(os, d);
      if (st_failed(st)) return st;
      continue;
    }
    std::uint32_t page = x->page;
    page_record* claimed = x;
    st = getspc(os, SPACE_NONE, 0, &page, &claimed);
    std::uint8_t* at = nullptr;
    std::uint16_t slot = 0;
    if (!st_failed(st)) st = getpseg(os, 0, entry_size, x, &at, &slot);
    if (!st_failed(st)) {
      std::memcpy(at, os->work, length);
      n->entry_page = x->page;
      n->entry_slot = slot;
    }
    std::uint32_t offset = 0, seg = 0;
    if (!st_failed(st) && full) {  // grow the index under slot 1
      std::uint16_t moved = 1;
      std::uint8_t* bigger = nullptr;
      st = getpseg(os, 0, v.length + 16, x, &bigger, &moved);
      if (!st_failed(st) && segment_of(page_bytes(os, x), moved, offset, seg)) {
        std::memcpy(bigger, x->buffer + offset, seg);
        st = retpseg(os, 0, x, moved);
      }
    }
    if (!st_failed(st) && !segment_of(page_bytes(os, x), 1, offset, seg)) st = ST_IS_DAMAGED;
    if (!st_failed(st)) {
      std::uint8_t* index = x->buffer + offset;
      std::uint32_t count = load_u16(index + 4), position = std::min<std::uint32_t>(d->index_position, count);
      if (INDEX_HEADER + 2 * (count + 1) > seg) {
        st = ST_IS_DAMAGED;
      } else {
        std::memmove(index + INDEX_HEADER + 2 * (position + 1), index + INDEX_HEADER + 2 * position,
                     2 * (count - position));
        store_u16(index + INDEX_HEADER + 2 * position, n->entry_slot);
        store_u16(index + 4, static_cast<std::uint16_t>(count + 1));
        if ((flags_of(n->image) & FLAG_NUMBERED) == 0) store_u32(d->image, load_u32(d->image) + 1);
        if (position == count) st = pnodadd(os, d, 0);  // a new last name
      }
    }
    drtypag(os, x);
    retspc(os, SPACE_NONE, x);
    rlspage(os, x);
    if (st_failed(st)) return st;
    return dirupdt(os, d, nullptr, 0);
  }
  return ST_IS_DIRECTORY_FULL;
}

}  // namespace dirs

}  // namespace pages
