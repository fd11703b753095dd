// Directory entry images: the image an open node holds, the compact form an
// entry takes on its directory's page, the record dirread hands out, and the
// rewrite of an entry after its image changed.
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
//
// directory_entry_record (548 bytes, handed out by dirread):
//   0   u16  kind            2   u16  name length     4   u16  extension length
//   6   2    not written     8   u32  generation number (0 unless one)
//   12  u32  image word 0    16  f64  created         24  f64  modified (created when 0)
//   32  u32  generation counter (image word 344)
//   36  256  name (not written for a generation)      292 256  extension
//
//
// Lengths read from a segment are checked against it before any copy.
#include <memory>
#include <vector>

#include "host/block_records.h"
#include "host/compression.h"
#include "host/kernel_text.h"
#include "host/status.h"
#include "host/types.h"
#include "itemstore/directory_internal.h"
#include "itemstore/free_space.h"
#include "itemstore/paths.h"
#include "itemstore/pins.h"
#include "itemstore/slotted_pages.h"
#include "runtime/support/bytes.h"

namespace pages {

using namespace dirs;
using kiv::load_u64;
using kiv::store_u64;

namespace {

constexpr std::uint32_t IMAGE_COMPACTED = 351;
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

}  // namespace

namespace dirs {

std::uint16_t flags_of(const std::uint8_t* im) { return load_u16(im + IMAGE_FLAGS); }
void set_flags(std::uint8_t* im, std::uint16_t f) { store_u16(im + IMAGE_FLAGS, f); }
std::uint32_t texts_of(const std::uint8_t* im) {
  return static_cast<std::uint32_t>(im[IMAGE_LABEL_LENGTH]) + im[IMAGE_EXTENSION_LENGTH] + im[IMAGE_NAME_LENGTH];
}
bool is_directory(const std::uint8_t* im) { return entry_kind(im) == KIND_DIRECTORY; }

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

}  // namespace dirs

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

namespace {
status_t rewrite_entry(open_store* os, open_node* n, page_record** record);
}  // namespace

status_t dirupdt(open_store* os, open_node* n, page_record** record, std::uint32_t flags) {
  if (os->read_only) return with_message(os, n, ST_IS_READ_ONLY);
  std::uint8_t* im = n->image;
  if ((flags & 2) == 0) {
    status_t st = stamp(os, im, false);
    if (st_failed(st)) return st;
    // The store root's modified time follows every stamped change below it;
    // the root entry is written back when its time moved, so the stamp
    // outlives the opening.
    open_node* root = os->store->root;
    if (root != nullptr && root != n && load_u64(root->image + IMAGE_MODIFIED) != load_u64(im + IMAGE_MODIFIED)) {
      std::memcpy(root->image + IMAGE_MODIFIED, im + IMAGE_MODIFIED, 8);
      st = rewrite_entry(os, root, nullptr);
      if (st_failed(st)) return st;
    }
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

status_t entry_in_place(open_store* os, const open_node* n) {
  if (n->entry_page < 3 || n->entry_page > 0x7fffffffu) return ST_IS_DAMAGED;
  page_record* r = nullptr;
  status_t st = readpag(os, static_cast<std::int32_t>(n->entry_page), &r);
  if (st_failed(st)) return st;
  const std::uint8_t* im = n->image;
  std::uint32_t offset = 0, seg = 0, length = 0;
  const char* name = nullptr;
  if (!segment_of(page_bytes(os, r), n->entry_slot, offset, seg)) {
    st = ST_IS_DAMAGED;
  } else if (n == os->store->root) {
    if (seg < IMAGE_SIZE) st = ST_IS_DAMAGED;
  } else if (!compact_name(r->buffer + offset, seg, &name, &length) || length != im[IMAGE_NAME_LENGTH] ||
             std::memcmp(name, im + IMAGE_TEXTS, length) != 0) {
    st = ST_IS_DAMAGED;
  }
  rlspage(os, r);
  return st;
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
          st = ST_IS_DIRECTORY_FULL;  // dirupdt makes room in the parent directory and retries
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
