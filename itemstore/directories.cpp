// Directory entries and directory pages (single-page layouts).
//
// directory_entry_image (352 bytes, then the texts):
//   0    u32   items, links: content length; directories: entries
//   4    u8    entry version (1)
//   5    u8    kind: 4 directory, 16 item, 64 link
//   6    u16   flags: 0x01 numbered, 0x02 numeric name, 0x04 / 0x08 page
//              list in a segment / inline, 0x10 index inline, 0x20 / 0x40
//              compressed contents / compressed chunk inline
//   8    f64   created        16  f64  modified (0: as created)
//   24   256   inline area (contents, page list, chunk or inline index);
//              otherwise u32 page at 24 and u16 slot at 28
//   280  8     chunk fields   288  56  zero
//   344  u32   generation counter
//   348  u8    kind given at creation
//   349  u8    label length   350  u8  extension length   351  u8  name length
//   352  -     name, extension, label
// Compact on-page form (every entry but the root): i16 n, then |n| bytes:
// image bytes 0-350 compressed by the directory compression service (n > 0),
// or as they are (n = -351) when compressing gains nothing; u8 name length;
// the texts. The root is the full image and texts in a 1020-byte segment.
// Directory index: u32 page (inline form: the page of the entries; zero in a
// segment), u16 count, count x u16 slots in name order. Inline it holds 125
// slots; a segment of L bytes holds (L-6)/2 and grows by 16 bytes.
// A directory has one of three layouts:
//   1. index inline (flag 0x10), entries on the page its page word names;
//   2. index in a segment (24: page, 28: slot), entries on that page;
//   3. pages of its own (flag 0x08: page list inline, 0x04: in a class-1
//      segment at 24/28): a page list {u32 0, u16 count, u16 0, u32 pages}
//      in name order; each page has type 16, is in no free-space table, and
//      holds the index of its own entries in slot 1.
//
// directory_entry_record (548 bytes, handed out by dirread):
//   0   u16  kind            2   u16  name length     4   u16  extension length
//   6   2    not written     8   u32  generation number (0 unless one)
//   12  u32  image word 0    16  f64  created         24  f64  modified (created when 0)
//   32  u32  generation counter (image word 344)
//   36  256  name (not written for a generation)      292 256  extension
//
// Lengths read from a segment are checked against it before any copy.
#include "itemstore/directories.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "host/block_records.h"
#include "host/compression.h"
#include "host/kernel_text.h"
#include "host/multibyte.h"
#include "host/status.h"
#include "host/types.h"
#include "itemstore/free_space.h"
#include "itemstore/paths.h"
#include "itemstore/pins.h"
#include "itemstore/slotted_pages.h"
#include "runtime/support/bytes.h"

namespace pages {

namespace {

using kiv::load_u16;
using kiv::load_u32;
using kiv::store_u16;
using kiv::store_u32;
using kiv::store_u64;

constexpr std::uint32_t IMAGE_COMPACTED = 351;
constexpr std::uint32_t INDEX_HEADER = 6;
static_assert(INDEX_HEADER + 2 * INLINE_INDEX_ENTRIES <= INLINE_SIZE, "an inline index fits the inline area");
static_assert(ENTRY_RECORD_SIZE == 292 + 256, "directory_entry_record is 548 bytes");
static_assert(IMAGE_TEXTS == IMAGE_SIZE && IMAGE_NAME_LENGTH + 1 == IMAGE_SIZE, "texts follow the 352-byte image");
// Work buffer: a compact form at its start, an expanded image at its end.
constexpr std::uint32_t WORK_SIZE = 2304;

status_t ensure_work(open_store* os) {
  if (os->work_size >= WORK_SIZE) return ST_OK;
  auto* work = static_cast<std::uint8_t*>(pool_get(os->pool, WORK_SIZE));
  if (work == nullptr) return ST_NO_MEMORY;
  pool_put(os->pool, os->work, os->work_size);
  os->work = work;
  os->work_size = WORK_SIZE;
  return ST_OK;
}

std::uint16_t flags_of(const std::uint8_t* im) { return load_u16(im + IMAGE_FLAGS); }
void set_flags(std::uint8_t* im, std::uint16_t f) { store_u16(im + IMAGE_FLAGS, f); }
std::uint32_t texts_of(const std::uint8_t* im) {
  return static_cast<std::uint32_t>(im[IMAGE_LABEL_LENGTH]) + im[IMAGE_EXTENSION_LENGTH] + im[IMAGE_NAME_LENGTH];
}
bool is_directory(const std::uint8_t* im) { return im[IMAGE_KIND] == KIND_DIRECTORY; }

status_t with_message(open_store* os, open_node* node, status_t code) {
  status_t s = pathsub(os, 1, node, nullptr, 0, nullptr, 0, 0, 0);
  return s != ST_OK ? s : code;
}

status_t stamp(open_store* os, std::uint8_t* im, bool created) {
  if ((os->flags & OPEN_NO_STAMPS) != 0) return ST_OK;
  double now = 0;
  status_t st = host::wzdttme(&now);
  if (st_failed(st)) return st;
  std::uint64_t bits;
  std::memcpy(&bits, &now, 8);
  if (created) store_u64(im + IMAGE_CREATED, bits);
  store_u64(im + IMAGE_MODIFIED, bits);
  return ST_OK;
}

// The compact form of an image into os->work; answers its length.
status_t compact(open_store* os, const std::uint8_t* im, std::uint32_t* length) {
  std::uint32_t texts = texts_of(im);
  status_t ready = ensure_work(os);
  if (st_failed(ready)) return ready;
  compression_request r = os->directory_compression;
  r.input = im;
  r.input_length = IMAGE_COMPACTED;
  r.output = os->work + 2;
  r.output_length = IMAGE_COMPACTED;
  r.operation = COMPRESS;
  status_t st = run_compression(&r);
  if (st_failed(st)) return ST_IS_COMPRESS_FAILED;
  std::int32_t n;
  if (st_code(st) == ST_NO_GAIN || r.output_length >= IMAGE_COMPACTED) {
    std::memcpy(os->work + 2, im, IMAGE_COMPACTED);
    n = -static_cast<std::int32_t>(IMAGE_COMPACTED);
  } else {
    n = static_cast<std::int32_t>(r.output_length);
  }
  std::uint32_t m = static_cast<std::uint32_t>(n < 0 ? -n : n);
  store_u16(os->work, static_cast<std::uint16_t>(static_cast<std::int16_t>(n)));
  os->work[2 + m] = im[IMAGE_NAME_LENGTH];
  std::memcpy(os->work + 3 + m, im + IMAGE_TEXTS, texts);
  *length = 3 + m + texts;
  return ST_OK;
}

// The name of a compact entry (bounded by its segment).
bool compact_name(const std::uint8_t* c, std::uint32_t length, const char** name, std::uint32_t* name_length) {
  if (length < 3) return false;
  std::int16_t n = static_cast<std::int16_t>(load_u16(c));
  std::uint32_t m = static_cast<std::uint32_t>(n < 0 ? -n : n);
  if (n == 0 || 3 + m > length) return false;
  *name_length = c[2 + m];
  if (3 + m + *name_length > length) return false;
  *name = reinterpret_cast<const char*>(c + 3 + m);
  return true;
}

// The directory's index: where it lives and its bounds.
struct index_view {
  std::uint8_t* bytes = nullptr;  // u32 page, u16 count, slots
  std::uint32_t capacity = 0;
  std::uint32_t page = 0;         // page of the entries
  page_record* record = nullptr;  // pinned index page (segment form)
  std::uint16_t slot = 0;
  std::uint32_t length = 0;       // segment length
  std::uint32_t count() const { return load_u16(bytes + 4); }
  std::uint16_t at(std::uint32_t i) const { return load_u16(bytes + INDEX_HEADER + 2 * i); }
};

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

}  // namespace

void set_texts(std::uint8_t* im, const char* name, std::uint8_t name_length, const char* extension,
               std::uint8_t extension_length, const char* label, std::uint8_t label_length) {
  im[IMAGE_NAME_LENGTH] = name_length;
  im[IMAGE_EXTENSION_LENGTH] = extension_length;
  im[IMAGE_LABEL_LENGTH] = label_length;
  if (name_length > 0) std::memmove(im + IMAGE_TEXTS, name, name_length);
  if (extension_length > 0) std::memmove(im + IMAGE_TEXTS + name_length, extension, extension_length);
  if (label_length > 0) std::memmove(im + IMAGE_TEXTS + name_length + extension_length, label, label_length);
}

status_t dirxpnd(open_store* os, open_node* d, const std::uint8_t* c, std::uint32_t length, std::uint8_t** image) {
  if (length < 3) return ST_IS_DAMAGED;
  std::int16_t n = static_cast<std::int16_t>(load_u16(c));
  std::uint32_t m = static_cast<std::uint32_t>(n < 0 ? -n : n);
  if (n == 0 || 3 + m > length) return ST_IS_DAMAGED;
  status_t ready = ensure_work(os);
  if (st_failed(ready)) return ready;
  // The expansion goes behind the space compact() uses.
  std::uint8_t* im = os->work + os->work_size - IMAGE_WITH_TEXTS - 1;
  std::memset(im, 0, IMAGE_SIZE);
  if (n < 0) {
    if (m != IMAGE_COMPACTED) return ST_IS_DAMAGED;
    std::memcpy(im, c + 2, m);
  } else {
    compression_request r = os->directory_compression;
    r.input = c + 2;
    r.input_length = m;
    r.output = im;
    r.output_length = IMAGE_SIZE;
    r.operation = EXPAND;
    if (st_failed(run_compression(&r)) || r.output_length != IMAGE_COMPACTED)
      return with_message(os, d, ST_IS_EXPAND_FAILED);
  }
  im[IMAGE_NAME_LENGTH] = c[2 + m];
  std::uint32_t texts = texts_of(im);
  if (3 + m + texts > length) return ST_IS_DAMAGED;
  std::memcpy(im + IMAGE_TEXTS, c + 3 + m, texts);
  *image = im;
  return ST_OK;
}

status_t treeadd(open_store* os, const std::uint8_t* image, open_node** node) {
  host_pool* pool = os->store->pool;
  auto* n = static_cast<open_node*>(pool_get(pool, sizeof(open_node)));
  if (n == nullptr) return ST_NO_MEMORY;
  n->size = sizeof(open_node);
  std::memcpy(n->image, image, IMAGE_SIZE + texts_of(image));
  open_node* d = *node;
  bool root = d == nullptr && image[IMAGE_NAME_LENGTH] == 4 && std::memcmp(image + IMAGE_TEXTS, "ROOT", 4) == 0;
  if (root) {
    n->parent = n;
    os->store->root = n;
  } else if (d != nullptr) {
    n->parent = d;
    n->next = d->child;
    if (d->child != nullptr) d->child->previous = n;
    d->child = n;
  } else {
    pool_put(pool, n, sizeof(open_node));
    return ST_IS_BAD_PATH;
  }
  *node = n;
  return ST_OK;
}

status_t nnodedel(open_store* os, open_node* n, std::uint32_t) {
  if (n == nullptr || n->tokens > 0 || n->child != nullptr) return ST_OK;
  if (n->parent != n) {
    if (n->previous != nullptr)
      n->previous->next = n->next;
    else if (n->parent != nullptr)
      n->parent->child = n->next;
    if (n->next != nullptr) n->next->previous = n->previous;
  } else if (os->store->root == n) {
    os->store->root = nullptr;
  }
  drop_lists(os, n);
  drop_name_cache(os, n);
  pool_put(os->store->pool, n, sizeof(open_node));
  return ST_OK;
}

status_t treedel(open_store* os, open_node* n, std::uint32_t flags) {
  if (n == nullptr) return ST_OK;
  if ((flags & 1) != 0 && n->next != nullptr) {
    open_node* last = n->next;
    while (last->next != nullptr) last = last->next;
    while (last != n) {
      open_node* before = last->previous;
      treedel(os, last, 0);
      last = before;
    }
  }
  while (n->child != nullptr) {
    open_node* c = n->child;
    treedel(os, c, 0);
    if (n->child == c) break;  // kept: tokens still open on it
  }
  return nnodedel(os, n, flags);
}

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

namespace {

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
status_t split_page(open_store* os, open_node* d);
status_t rewrite_entry(open_store* os, open_node* n, page_record** record);
}  // namespace

status_t dirupdt(open_store* os, open_node* n, page_record** record, std::uint32_t flags) {
  if (os->read_only) return with_message(os, n, ST_IS_READ_ONLY);
  std::uint8_t* im = n->image;
  if ((flags & 2) == 0) {
    status_t st = stamp(os, im, false);
    if (st_failed(st)) return st;
  }
  for (int attempt = 0; attempt < 4; ++attempt) {
    status_t st = rewrite_entry(os, n, record);
    open_node* d = n->parent;
    if (st != ST_IS_DIRECTORY_FULL || (record != nullptr && *record != nullptr) || d == nullptr || d == n) return st;
    // The entry outgrew its page: make room in the parent directory, which
    // moves or splits it (open nodes follow their entries), then try again.
    std::uint16_t slot = 0;
    std::uint8_t* found = nullptr;
    st = pathlup(os, reinterpret_cast<const char*>(im + IMAGE_TEXTS), im[IMAGE_NAME_LENGTH], d, &slot, &found);
    if (st_failed(st)) return st;
    st = multi_page(d->image) ? split_page(os, d) : dirovfl(os, d, IMAGE_WITH_TEXTS);
    if (st_failed(st)) return st;
  }
  return ST_IS_DIRECTORY_FULL;
}

namespace {

status_t rewrite_entry(open_store* os, open_node* n, page_record** record) {
  std::uint8_t* im = n->image;
  page_record* r = record != nullptr ? *record : nullptr;
  bool pinned_here = r == nullptr;
  if (pinned_here) {
    if (n->entry_page < 3) return ST_IS_DAMAGED;
    status_t st = readpag(os, static_cast<std::int32_t>(n->entry_page), &r);
    if (st_failed(st)) return st;
  }
  std::uint32_t offset = 0, seg = 0;
  status_t st = ST_OK;
  if (!segment_of(page_bytes(os, r), n->entry_slot, offset, seg)) {
    st = ST_IS_DAMAGED;
  } else if (n == os->store->root) {
    if (IMAGE_SIZE + texts_of(im) > seg) st = ST_IS_DAMAGED;
    else std::memcpy(r->buffer + offset, im, IMAGE_SIZE + texts_of(im));
  } else {
    std::uint32_t length = 0;
    st = compact(os, im, &length);
    if (st == ST_IS_COMPRESS_FAILED) st = with_message(os, n, st);
    std::uint32_t size = ((length + 3) & ~3u) + (is_directory(im) ? 16 : 0);
    if (!st_failed(st) && size > seg) {
      std::uint32_t page = r->page;
      page_record* claimed = r;
      st = getspc(os, SPACE_ENTRIES, 0, &page, &claimed);
      if (!st_failed(st)) {
        int cls = page_type(r) == TYPE_SLOTTED_1 ? SPACE_ENTRIES : SPACE_NONE;
        if (slotted_room(page_bytes(os, r)) + seg < size) {
          st = ST_IS_DIRECTORY_FULL;  // relocation of the directory is not built
        } else {
          st = retpseg(os, SEG_KEEP_SLOT, r, n->entry_slot);
          std::uint16_t slot = n->entry_slot;
          std::uint8_t* at = nullptr;
          if (!st_failed(st)) st = getpseg(os, SEG_KEEP_SLOT, size, r, &at, &slot);
        }
        status_t filed = retspc(os, cls, r);
        if (!st_failed(st)) st = filed;
      }
      if (!st_failed(st) && !segment_of(page_bytes(os, r), n->entry_slot, offset, seg)) st = ST_IS_DAMAGED;
    } else if (!st_failed(st) && seg - size > 16) {
      std::uint32_t page = r->page;
      page_record* claimed = r;
      int cls = page_type(r) == TYPE_SLOTTED_1 ? SPACE_ENTRIES : SPACE_NONE;
      st = getspc(os, cls, 0, &page, &claimed);
      if (!st_failed(st)) {
        st = trcpseg(os, r, n->entry_slot, size);
        status_t filed = retspc(os, cls, r);
        if (!st_failed(st)) st = filed;
      }
      if (!st_failed(st) && !segment_of(page_bytes(os, r), n->entry_slot, offset, seg)) st = ST_IS_DAMAGED;
    }
    if (!st_failed(st)) {
      std::memset(r->buffer + offset, 0, seg);
      std::memcpy(r->buffer + offset, os->work, length);
    }
  }
  if (!st_failed(st)) drtypag(os, r);
  if (pinned_here) rlspage(os, r);
  return st;
}

}  // namespace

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

// A single-page directory gets a page of its own holding all its entries.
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

}  // namespace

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

status_t insert_entry(open_store* os, open_node* n) {
  std::uint8_t* im = n->image;
  open_node* d = n->parent;
  bool root = d == n;
  status_t st = stamp(os, im, true);
  if (st_failed(st)) return st;
  if (root) {
    std::uint32_t page = 0;
    page_record* r = nullptr;
    st = getspc(os, SPACE_ENTRIES, ROOT_SEGMENT, &page, &r);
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
  if (d == nullptr || !is_directory(d->image)) return ST_IS_BAD_PATH;
  std::uint8_t* dm = d->image;
  if (multi_page(dm)) return add_to_own_pages(os, d, n);
  bool empty = load_u32(dm) == 0;
  if (empty) {
    std::memset(dm + IMAGE_INLINE, 0, INLINE_SIZE);
    set_flags(dm, static_cast<std::uint16_t>(flags_of(dm) | FLAG_INDEX_INLINE));
  }
  index_view v;
  st = open_index(os, d, v);
  if (st_failed(st)) return st;
  bool full = v.count() >= v.capacity;
  std::uint32_t index_size = (flags_of(dm) & FLAG_INDEX_INLINE) != 0 ? INLINE_SIZE : v.length;
  std::uint32_t length = 0;
  st = compact(os, im, &length);
  if (st_failed(st)) {
    if (v.record != nullptr) rlspage(os, v.record);
    return st == ST_IS_COMPRESS_FAILED ? with_message(os, n, st) : st;
  }
  std::uint32_t entry_size = ((length + 6) & ~3u) + (is_directory(im) ? 16 : 0);
  std::uint32_t need = (is_directory(im) ? 16 : 8) + (full ? index_size + 16 : 0) + entry_size + (empty ? 256 : 0);
  std::uint32_t page = empty ? 0 : v.page;
  page_record* r = page != 0 ? v.record : nullptr;
  if (v.record != nullptr && page != v.record->page) r = nullptr;
  os->flags |= OPEN_EXTENDING;
  st = getspc(os, SPACE_ENTRIES, need, &page, &r);
  if (!st_failed(st) && !empty && page != v.page) {
    // The directory's page lacks the room: move the directory to a page
    // that has it, then claim that page.
    retspc(os, SPACE_ENTRIES, r);
    rlspage(os, r);
    if (v.record != nullptr) {
      rlspage(os, v.record);
      v.record = nullptr;
    }
    st = dirovfl(os, d, need);
    if (!st_failed(st) && multi_page(dm)) {
      os->flags &= ~OPEN_EXTENDING;
      // The entries now lie on pages of their own: find the insertion point again.
      std::uint16_t slot = 0;
      std::uint8_t* found = nullptr;
      st = pathlup(os, reinterpret_cast<const char*>(im + IMAGE_TEXTS), im[IMAGE_NAME_LENGTH], d, &slot, &found);
      if (st != ST_IS_NOT_FOUND) return st_failed(st) ? st : ST_IS_EXISTS;
      return add_to_own_pages(os, d, n);
    }
    if (!st_failed(st)) st = open_index(os, d, v);
    if (!st_failed(st)) {
      page = v.page;
      r = v.record;
      st = getspc(os, SPACE_ENTRIES, need, &page, &r);
      if (!st_failed(st) && page != v.page) {
        retspc(os, SPACE_ENTRIES, r);
        rlspage(os, r);
        st = ST_IS_DIRECTORY_FULL;
      }
    }
  }
  os->flags &= ~OPEN_EXTENDING;
  if (v.record != nullptr && v.record != r) {
    rlspage(os, v.record);
    v.record = nullptr;
  }
  if (st_failed(st)) return st;
  if (empty) store_u32(dm + IMAGE_INLINE, r->page);
  std::uint8_t* at = nullptr;
  std::uint16_t slot = 0;
  st = compact(os, im, &length);  // the work buffer served the directory's own rewrite meanwhile
  if (!st_failed(st)) st = getpseg(os, 0, entry_size, r, &at, &slot);
  if (!st_failed(st)) {
    std::memcpy(at, os->work, length);
    n->entry_page = r->page;
    n->entry_slot = slot;
  }
  if (!st_failed(st)) {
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
    if (!st_failed(st) && count >= capacity) {
      // Grow the index by 16 bytes into a new segment.
      std::uint32_t grown = ((flags_of(dm) & FLAG_INDEX_INLINE) != 0 ? INLINE_SIZE : seg_length) + 16;
      std::uint8_t* bigger = nullptr;
      std::uint16_t index_slot = 0;
      st = getpseg(os, 0, grown, r, &bigger, &index_slot);
      if (!st_failed(st)) {
        // Allocation may have compacted the page: find the old index again.
        if ((flags_of(dm) & FLAG_INDEX_INLINE) == 0 &&
            segment_of(page_bytes(os, r), load_u16(dm + IMAGE_PIECE_SLOT), offset, seg_length))
          index = r->buffer + offset;
        std::memcpy(bigger, index, INDEX_HEADER + 2 * count);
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
        index = r->buffer + offset;
      }
    }
    if (!st_failed(st)) {
      std::uint32_t position = std::min<std::uint32_t>(d->index_position, count);
      std::memmove(index + INDEX_HEADER + 2 * (position + 1), index + INDEX_HEADER + 2 * position,
                   2 * (count - position));
      store_u16(index + INDEX_HEADER + 2 * position, n->entry_slot);
      store_u16(index + 4, static_cast<std::uint16_t>(count + 1));
      if ((flags_of(im) & FLAG_NUMBERED) == 0) store_u32(dm, load_u32(dm) + 1);
      if (position == count) {  // a new last name
        d->page_index = 0;
        st = pnodadd(os, d, 0);
      }
    }
  }
  drtypag(os, r);
  status_t filed = retspc(os, SPACE_ENTRIES, r);
  if (!st_failed(st)) st = filed;
  if (!st_failed(st)) st = dirupdt(os, d, nullptr, 0);
  rlspage(os, r);
  return st;
}

}  // namespace

}  // namespace pages

namespace pages {

namespace {
status_t read_entry(item_token* t, std::uint8_t* record, std::vector<std::uint8_t>& numbered);
}  // namespace

// A numbered directory in the listing is listed by its generations, each
// under the numbered directory's name, in the numbered directory's place.
status_t dirread(item_token* t, std::uint8_t* record) {
  std::vector<std::uint8_t> numbered;
  for (;;) {
    if (!t->listing) t->generations = false;
    status_t st = read_entry(t, record, numbered);
    if (st != ST_OK || numbered.empty()) return st;
    auto x = std::make_unique<open_node>();
    std::memcpy(x->image, numbered.data(), numbered.size());
    x->parent = t->node;
    item_token sub{};
    std::memcpy(sub.eye, "ITOK", 4);
    sub.os = t->os;
    sub.node = x.get();
    sub.kind = KIND_DIRECTORY;
    sub.listing = t->generations;
    sub.listed_pages = t->generation_pages;
    sub.list_position = t->generation_position;
    std::vector<std::uint8_t> nested;
    st = read_entry(&sub, record, nested);
    // The stand-in node ends here, and the cache its walk made with it.
    drop_name_cache(t->os, x.get());
    if (st == ST_OK && !nested.empty()) st = ST_IS_DAMAGED;  // generations are never numbered directories
    if (st == ST_OK) {
      t->generations = true;
      t->generation_pages = sub.listed_pages;
      t->generation_position = sub.list_position;
      std::uint8_t name_length = numbered[IMAGE_NAME_LENGTH];
      store_u16(record + 2, name_length);
      std::memset(record + 36, 0, 256);
      std::memcpy(record + 36, numbered.data() + IMAGE_TEXTS, name_length);
      return ST_OK;
    }
    t->generations = false;
    if (st != ST_IS_END) return st;
    ++t->list_position;  // the numbered directory is done: on to the next entry
    numbered.clear();
  }
}

namespace {

status_t read_entry(item_token* t, std::uint8_t* record, std::vector<std::uint8_t>& numbered) {
  open_store* os = t->os;
  open_node* d = t->node;
  if (!t->listing) {
    if (load_u32(d->image) == 0 && !multi_page(d->image)) return ST_IS_END;
    t->listing = true;
    t->listed_pages = 0;
    t->list_position = 0;
  }
  index_view v;
  status_t st;
  for (;;) {
    d->page_index = static_cast<std::uint16_t>(t->listed_pages);
    if (!multi_page(d->image) && t->listed_pages > 0) st = ST_IS_END;
    else st = open_index(os, d, v);
    if (st == ST_IS_END) {
      t->listing = false;
      return ST_IS_END;
    }
    if (st_failed(st)) return st;
    if (t->list_position == 0) {  // a page reached for the first time
      st = page_walked(os, d);
      if (st_failed(st)) {
        if (v.record != nullptr) rlspage(os, v.record);
        return st;
      }
    }
    if (t->list_position < v.count()) break;
    if (v.record != nullptr) rlspage(os, v.record);
    ++t->listed_pages;
    t->list_position = 0;
  }
  page_record* page = v.record;
  if (page == nullptr) {
    if (v.page < 3 || v.page > 0x7fffffffu) return ST_IS_DAMAGED;
    st = readpag(os, static_cast<std::int32_t>(v.page), &page);
    if (st_failed(st)) return st;
  }
  std::uint32_t offset = 0, length = 0;
  std::uint8_t* im = nullptr;
  if (!segment_of(page_bytes(os, page), v.at(t->list_position), offset, length))
    st = ST_IS_DAMAGED;
  else
    st = dirxpnd(os, d, page->buffer + offset, length, &im);
  std::uint32_t count = v.count();
  if (page != v.record) rlspage(os, page);
  if (v.record != nullptr) rlspage(os, v.record);
  if (st_failed(st)) return st;
  if ((flags_of(im) & FLAG_NUMBERED) != 0) {
    numbered.assign(im, im + IMAGE_SIZE + texts_of(im));
    return ST_OK;
  }
  bool generation = (load_u16(im + IMAGE_FLAGS) & FLAG_NUMERIC_NAME) != 0;
  store_u16(record + 0, im[IMAGE_KIND]);
  store_u16(record + 2, im[IMAGE_NAME_LENGTH]);
  store_u16(record + 4, im[IMAGE_EXTENSION_LENGTH]);
  store_u32(record + 8, generation ? load_u32(im + IMAGE_TEXTS) : 0);
  store_u32(record + 12, load_u32(im));
  std::memcpy(record + 16, im + IMAGE_CREATED, 8);
  std::uint64_t modified = kiv::load_u64(im + IMAGE_MODIFIED);
  std::memcpy(record + 24, modified != 0 ? im + IMAGE_MODIFIED : im + IMAGE_CREATED, 8);
  store_u32(record + 32, load_u32(im + IMAGE_GENERATIONS));
  if (!generation) {
    std::memset(record + 36, 0, 256);
    std::memcpy(record + 36, im + IMAGE_TEXTS, im[IMAGE_NAME_LENGTH]);
  }
  std::memset(record + 292, 0, 256);
  std::memcpy(record + 292, im + IMAGE_TEXTS + im[IMAGE_NAME_LENGTH], im[IMAGE_EXTENSION_LENGTH]);
  (void)count;
  ++t->list_position;
  return ST_OK;
}

}  // namespace

}  // namespace pages

namespace pages {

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

}  // namespace pages

namespace pages {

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
