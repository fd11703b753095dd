// Item contents, data pages and item page lists.
//
// Where the stream of an entry lives (image fields; offsets in the image):
//   0    u32   content length as written (before compression)
//   6    u16   flags: 0x04 page list in a segment, 0x08 page list inline,
//              0x20 compressed, 0x40 compressed chunk inline
//   24   256   inline area: raw contents (length <= 256), a page list, or
//              one chunk (u16 header at 24, bytes from 26); otherwise u32
//              page at 24 and u16 slot at 28 name the single piece (slot 0:
//              the body of a data page; else a segment of that page)
//   280  u16   header of the first chunk
//   282  u16   largest uncompressed chunk
//   284  u32   stored length of a compressed stream (headers, chunks, pads)
// Data page (type 32): stream bytes at 8 to P-1. Every piece but the last is
// a full body; the last is a tail segment of 1 to P-512 bytes, or a data page
// filled in part.
//
// item_page_list: 8-byte header {u32 zero, u16 count, u16 zero}, then u32
// entries in order:
//   p                page p's body is the next piece (bits 31, 30 clear)
//   0x40000000 + n   the page before starts a run of n >= 2 pages
//   0x80000000 + s   the last piece is segment s of the page before
// At most 62 entries inline; in a segment of up to P-28 bytes.
//
// Compressed stream: chunks of at most 32767 input bytes, each a u16 header
// (bits 0-14 stored length L, bit 15 set when the bytes are compressed)
// followed by L bytes and one pad byte when L is odd; chunks and headers run
// on across pieces.
//
// Every count, run, slot, chunk length and piece read back is checked
// against the list, the page and the stored length before use; a value that
// cannot be right answers ST_IS_DAMAGED.
#include "itemstore/item_contents.h"

#include <algorithm>

#include "host/block_records.h"
#include "itemstore/free_space.h"
#include "itemstore/paths.h"
#include "itemstore/pins.h"
#include "itemstore/slotted_pages.h"
#include "runtime/support/bytes.h"

namespace pages {

// Stored record sizes.
static_assert(LIST_HEADER + 4 * INLINE_LIST_ENTRIES == INLINE_SIZE, "an inline page list fills the inline area");
static_assert(IMAGE_INLINE + INLINE_SIZE == IMAGE_FIRST_CHUNK, "chunk fields follow the inline area");
static_assert(IMAGE_STORED + 4 <= IMAGE_SIZE, "content fields lie in the image");

namespace {

using kiv::load_u16;
using kiv::load_u32;
using kiv::store_u16;
using kiv::store_u32;

std::uint16_t flags_of(const std::uint8_t* im) { return load_u16(im + IMAGE_FLAGS); }
void set_flags(std::uint8_t* im, std::uint16_t f) { store_u16(im + IMAGE_FLAGS, f); }
bool inline_allowed(const open_store* os) { return (os->flags & OPEN_NEVER_INLINE) == 0; }
bool has_list(const std::uint8_t* im) { return (flags_of(im) & (FLAG_LIST_SEGMENT | FLAG_LIST_INLINE)) != 0; }

// Raw contents in the inline area.
bool raw_inline(const open_store* os, const std::uint8_t* im) {
  std::uint16_t f = flags_of(im);
  return (f & (FLAG_LIST_SEGMENT | FLAG_LIST_INLINE | FLAG_COMPRESSED | FLAG_CHUNK_INLINE)) == 0 &&
         load_u32(im + IMAGE_LENGTH) <= INLINE_SIZE && inline_allowed(os);
}

int class_of_type(std::uint16_t type) {
  return type == TYPE_SLOTTED_1 ? SPACE_ENTRIES : type == TYPE_SLOTTED_2 ? SPACE_TAILS : SPACE_NONE;
}

// Frees segment (page, slot) under a claim of its page's class.
status_t free_segment(open_store* os, std::uint32_t page, std::uint16_t slot) {
  if (page < 3 || page > 0x7fffffffu) return ST_IS_DAMAGED;
  page_record* r = nullptr;
  status_t st = readpag(os, static_cast<std::int32_t>(page), &r);
  if (st_failed(st)) return st;
  int cls = class_of_type(page_type(r));
  std::uint32_t number = page;
  page_record* claimed = r;
  st = getspc(os, cls, 0, &number, &claimed);
  if (!st_failed(st)) {
    st = retpseg(os, 0, r, slot);
    status_t filed = retspc(os, cls, r);
    if (!st_failed(st)) st = filed;
    drtypag(os, r);
  }
  status_t released = rlspage(os, r);
  return st_failed(st) ? st : released;
}

// Frees data page (page) after checking it is one.
status_t free_data_pages(open_store* os, std::uint32_t first, std::uint32_t count) {
  for (std::uint32_t k = 0; k < count; ++k) {
    page_record* r = nullptr;
    status_t st = readpag(os, static_cast<std::int32_t>(first + k), &r);
    if (st_failed(st)) return st;
    bool data = page_type(r) == TYPE_DATA;
    rlspage(os, r);
    if (!data) return ST_IS_DAMAGED;
  }
  return retpage(os, nullptr, first, count);
}

// The entries of a page list, checked: count within the list's size.
struct list_view {
  const std::uint8_t* list = nullptr;
  std::uint32_t count = 0;
  std::uint32_t at(std::uint32_t i) const { return load_u32(list + LIST_HEADER + 4 * i); }
};

// Loads the node's list into a control (reading), from the inline area or
// its segment. The control and its list belong to the node, which every
// opening of the store shares: they come from the store's pool, never from
// the pool of the opening that happens to load them (it may end first).
status_t load_list(open_store* os, open_node* node, page_list_control** out) {
  *out = node->lists;
  if (node->lists != nullptr) return ST_OK;
  std::uint8_t* im = node->image;
  host_pool* pool = os->store->pool;
  auto* c = static_cast<page_list_control*>(pool_get(pool, sizeof(page_list_control)));
  if (c == nullptr) return ST_NO_MEMORY;
  if ((flags_of(im) & FLAG_LIST_INLINE) != 0) {
    c->list = im + IMAGE_INLINE;
    c->size = INLINE_SIZE;
  } else {
    std::uint8_t* buffer = nullptr;
    std::uint32_t length = 0;
    status_t st =
        readseg(os, &buffer, &length, load_u32(im + IMAGE_PIECE_PAGE), load_u16(im + IMAGE_PIECE_SLOT), pool);
    if (st_failed(st)) {
      pool_put(pool, c, sizeof(page_list_control));
      return st;
    }
    if (length < LIST_HEADER) {
      pool_put(pool, buffer, std::max<std::uint32_t>(length, 4));
      pool_put(pool, c, sizeof(page_list_control));
      return ST_IS_DAMAGED;
    }
    c->list = buffer;
    c->size = length;
  }
  c->capacity = static_cast<std::uint16_t>(std::min<std::uint32_t>((c->size - LIST_HEADER) / 4, 0xffff));
  c->run = 1;
  c->step = 256;
  if (load_u16(c->list + 4) > c->capacity) {
    if (c->list != im + IMAGE_INLINE) pool_put(pool, c->list, std::max<std::uint32_t>(c->size, 4));
    pool_put(pool, c, sizeof(page_list_control));
    return ST_IS_DAMAGED;
  }
  node->lists = c;
  *out = c;
  return ST_OK;
}

// Ordered sources of the bytes a flush writes.
struct source {
  const std::uint8_t* part[4];
  std::uint32_t length[4];
  int index = 0;
  std::uint32_t offset = 0;
  void take(std::uint8_t* to, std::uint32_t n) {
    while (n > 0 && index < 4) {
      std::uint32_t k = std::min(n, length[index] - offset);
      if (k > 0) std::memmove(to, part[index] + offset, k);
      to += k;
      n -= k;
      offset += k;
      if (offset == length[index]) {
        ++index;
        offset = 0;
      }
    }
  }
};

// The item-path message values of a failure; the message routine's own
// failure wins over the code.
status_t with_message(open_store* os, int mode, open_node* node, status_t code) {
  status_t s = pathsub(os, mode, node, nullptr, 0, nullptr, 0, 0, 0);
  return s != ST_OK ? s : code;
}

std::uint32_t tail_class(const open_node* node) {
  return entry_kind(node->image) == KIND_ITEM ? SPACE_TAILS : SPACE_ENTRIES;
}

// The page a tail segment is first tried on, per space class: items take
// any class-2 page (none); another kind's tail goes next to its own entry
// when the directory shares its page with others (class 1). A directory with
// pages of its own gets no candidate: its pages are returned whole when
// their entries are gone, so a tail must not lie on one of them.
std::uint32_t tail_candidate(const open_node* node, int cls) {
  if (cls != SPACE_ENTRIES) return 0;
  const open_node* d = node->parent;
  if (d == nullptr || d == node || has_list(d->image)) return 0;
  return node->entry_page;
}

}  // namespace

void drop_lists(open_store* os, open_node* node) {
  host_pool* pool = os->store->pool;  // the node's, as load_list took them
  while (node->lists != nullptr) {
    page_list_control* c = node->lists;
    node->lists = c->next;
    if (c->list != node->image + IMAGE_INLINE) pool_put(pool, c->list, std::max<std::uint32_t>(c->size, 4));
    pool_put(pool, c, sizeof(page_list_control));
  }
}

void start_writing(item_token* t) {
  t->position = 0;
  t->staged = 0;
  if (inline_allowed(t->os)) {
    t->buffer = t->node->image + IMAGE_INLINE;
    t->size = INLINE_SIZE;
  } else {
    t->buffer = static_cast<std::uint8_t*>(pool_get(t->os->pool, t->os->store->buffer_size));
    t->size = t->allocated = t->buffer == nullptr ? 0 : t->os->store->buffer_size;
  }
}

void start_reading(item_token* t) {
  t->position = 0;
  t->size = 0;
  t->delivered = 0;
  t->piece_page = 0;
  t->piece_slot = 0;
  t->piece_offset = 0;
  t->piece_length = 0;
  t->run_left = 0;
  t->list_index = 0;
  t->ended = false;
}

void finish_token(item_token* t) {
  open_store* os = t->os;
  std::uint8_t* inline_area = t->node->image + IMAGE_INLINE;
  if (t->buffer != nullptr && t->buffer != inline_area && t->buffer != t->input)
    pool_put(os->pool, t->buffer, t->allocated);
  t->buffer = nullptr;
  if (t->input != nullptr) pool_put(os->pool, t->input, COMPRESSION_LIMIT);
  if (t->staging != nullptr) pool_put(os->pool, t->staging, os->store->buffer_size);
  if (t->scratch != nullptr) pool_put(os->pool, t->scratch, t->scratch_size);
  t->input = t->staging = t->scratch = nullptr;
  t->scratch_size = 0;
}

status_t mappage(item_token* t, std::uint32_t page, std::uint16_t slot, int final) {
  open_store* os = t->os;
  open_node* node = t->node;
  std::uint8_t* im = node->image;
  page_list_control* c = node->lists;
  if (c == nullptr) {
    c = static_cast<page_list_control*>(pool_get(os->store->pool, sizeof(page_list_control)));
    if (c == nullptr) return ST_NO_MEMORY;
    c->list = im + IMAGE_INLINE;
    std::memset(c->list, 0, INLINE_SIZE);
    c->capacity = INLINE_LIST_ENTRIES;
    c->run = 1;
    c->size = INLINE_SIZE;
    c->step = 256;
    node->lists = c;
    set_flags(im, static_cast<std::uint16_t>(flags_of(im) | FLAG_LIST_INLINE));
  }
  auto append = [&](std::uint32_t value) -> status_t {
    std::uint32_t count = load_u16(c->list + 4);
    if (count >= c->capacity) {
      status_t st = grwplst(t);
      if (st_failed(st)) return st;
    }
    store_u32(c->list + LIST_HEADER + 4 * count, value);
    store_u16(c->list + 4, static_cast<std::uint16_t>(count + 1));
    return ST_OK;
  };
  std::uint32_t count = load_u16(c->list + 4);
  status_t st;
  if (slot == 0 && count > 0 && page == load_u32(c->list + LIST_HEADER + 4 * c->index) + c->run) {
    ++c->run;
    return final ? append(LIST_RUN + c->run) : ST_OK;
  }
  if (c->run > 1) {
    st = append(LIST_RUN + c->run);
    if (st_failed(st)) return st;
    c->run = 1;
  }
  st = append(page);
  if (st_failed(st)) return st;
  c->index = static_cast<std::uint16_t>(load_u16(c->list + 4) - 1);
  if (slot != 0) return append(LIST_TAIL + slot);
  return ST_OK;
}

status_t grwplst(item_token* t) {
  open_store* os = t->os;
  std::uint8_t* im = t->node->image;
  page_list_control* c = t->node->lists;
  std::uint32_t largest = os->store->slotted_free;
  if (c->size >= largest) return with_message(os, 1, t->node, ST_IS_LIST_FULL);
  std::uint32_t size = std::min(c->size + c->step, largest);
  auto* list = static_cast<std::uint8_t*>(pool_get(os->store->pool, size));
  if (list == nullptr) return ST_NO_MEMORY;
  std::memcpy(list, c->list, c->size);
  if (c->list == im + IMAGE_INLINE) {
    std::memset(im + IMAGE_INLINE, 0, INLINE_SIZE);
    set_flags(im, static_cast<std::uint16_t>((flags_of(im) & ~FLAG_LIST_INLINE) | FLAG_LIST_SEGMENT));
  } else {
    pool_put(os->store->pool, c->list, c->size);
  }
  c->list = list;
  c->size = size;
  c->capacity = static_cast<std::uint16_t>((size - LIST_HEADER) / 4);
  return ST_OK;
}

status_t writbuf(item_token* t, int final) {
  open_store* os = t->os;
  if (os->read_only) return with_message(os, 0, t->node, ST_IS_READ_ONLY);
  std::uint8_t* im = t->node->image;
  const std::uint32_t B = os->store->buffer_size, body = os->store->data_body;
  const bool compressed = (t->flags & TOKEN_RAW) == 0;
  if (!final && t->buffer == im + IMAGE_INLINE) {
    auto* buffer = static_cast<std::uint8_t*>(pool_get(os->pool, B));
    if (buffer == nullptr) return ST_NO_MEMORY;
    std::memcpy(buffer, im + IMAGE_INLINE, t->position);
    std::memset(im + IMAGE_INLINE, 0, INLINE_SIZE);
    t->buffer = buffer;
    t->size = t->allocated = B;
    return ST_OK;
  }
  if (!final && compressed && t->staging == nullptr) {
    auto* input = static_cast<std::uint8_t*>(pool_get(os->pool, COMPRESSION_LIMIT));
    if (input == nullptr) return ST_NO_MEMORY;
    std::memcpy(input, t->buffer, t->position);
    t->staging = t->buffer;
    t->staged = 0;
    t->input = input;
    t->buffer = input;
    t->size = t->allocated = COMPRESSION_LIMIT;
    return ST_OK;
  }
  const std::uint32_t n = t->position;
  t->position = 0;
  std::uint32_t length = load_u32(im + IMAGE_LENGTH);
  if (n > 0xffffffffu - length) return ST_IS_LIST_FULL;
  length += n;
  store_u32(im + IMAGE_LENGTH, length);
  if (length <= INLINE_SIZE && inline_allowed(os) && t->buffer == im + IMAGE_INLINE) return ST_OK;
  source from{};
  from.part[0] = t->staging;
  from.length[0] = t->staged;
  std::uint8_t header[2] = {0, 0};
  static const std::uint8_t pad[1] = {0};
  std::uint32_t total = t->staged;
  if (compressed && n > 0) {
    if (t->scratch_size < COMPRESSION_LIMIT) {
      auto* scratch = static_cast<std::uint8_t*>(pool_get(os->pool, COMPRESSION_LIMIT));
      if (scratch == nullptr) return ST_NO_MEMORY;
      pool_put(os->pool, t->scratch, t->scratch_size);
      t->scratch = scratch;
      t->scratch_size = COMPRESSION_LIMIT;
    }
    compression_request request = os->data_compression;
    request.input = t->buffer;
    request.input_length = n;
    request.output = t->scratch;
    request.output_length = COMPRESSION_LIMIT;
    request.operation = COMPRESS;
    status_t st = run_compression(&request);
    if (st_failed(st)) return with_message(os, 1, t->node, ST_IS_COMPRESS_FAILED);
    bool gained = st_code(st) != ST_NO_GAIN && request.output_length < n;
    std::uint32_t L = gained ? request.output_length : n;
    std::uint16_t chunk = static_cast<std::uint16_t>(L | (gained ? 0x8000u : 0));
    store_u16(header, chunk);
    std::uint32_t stored = load_u32(im + IMAGE_STORED) + 2 + L + (L & 1);
    store_u32(im + IMAGE_STORED, stored);
    if (n > load_u16(im + IMAGE_LARGEST)) store_u16(im + IMAGE_LARGEST, static_cast<std::uint16_t>(n));
    set_flags(im, static_cast<std::uint16_t>(flags_of(im) | FLAG_COMPRESSED));
    if (load_u16(im + IMAGE_FIRST_CHUNK) == 0) store_u16(im + IMAGE_FIRST_CHUNK, chunk);
    const std::uint8_t* bytes = gained ? t->scratch : t->buffer;
    if (final && t->staged == 0 && !has_list(im) && 2 + L <= INLINE_SIZE) {
      std::memset(im + IMAGE_INLINE, 0, INLINE_SIZE);
      std::memcpy(im + IMAGE_INLINE, header, 2);
      std::memcpy(im + IMAGE_INLINE + 2, bytes, L);
      set_flags(im, static_cast<std::uint16_t>(flags_of(im) | FLAG_CHUNK_INLINE));
      return ST_OK;
    }
    from.part[1] = header;
    from.length[1] = 2;
    from.part[2] = bytes;
    from.length[2] = L;
    from.part[3] = pad;
    from.length[3] = L & 1;
    total += 2 + L + (L & 1);
  } else if (!compressed) {
    from.part[1] = t->buffer;
    from.length[1] = n;
    total += n;
  }
  std::uint32_t pieces = final ? (total + body - 1) / body : total / body;
  for (std::uint32_t k = 0; k < pieces; ++k) {
    bool last = final && k + 1 == pieces;
    std::uint32_t piece = last ? total - k * body : body;
    page_record* r = nullptr;
    std::uint16_t slot = 0;
    status_t st;
    if (last && piece <= os->store->item_tail) {
      int cls = static_cast<int>(tail_class(t->node));
      std::uint32_t page = tail_candidate(t->node, cls);
      st = getspc(os, cls, piece, &page, &r);
      if (st_failed(st)) return st;
      std::uint8_t* segment = nullptr;
      st = getpseg(os, 0, piece, r, &segment, &slot);
      if (!st_failed(st)) from.take(segment, piece);
      status_t filed = retspc(os, cls, r);
      if (!st_failed(st)) st = filed;
    } else {
      st = getpage(os, &r);
      if (!st_failed(st)) {
        store_u16(r->buffer + PAGE_TYPE, TYPE_DATA);
        store_u16(r->buffer + PAGE_CLAIMS, 0);
        from.take(r->buffer + PAGE_BODY, piece);
      }
    }
    if (r != nullptr) {
      drtypag(os, r);
      std::uint32_t page = r->page;
      rlspage(os, r);
      if (!st_failed(st)) {
        if (last && pieces == 1 && !has_list(im)) {
          std::memset(im + IMAGE_INLINE, 0, INLINE_SIZE);
          store_u32(im + IMAGE_PIECE_PAGE, page);
          store_u16(im + IMAGE_PIECE_SLOT, slot);
        } else {
          st = mappage(t, page, slot, last ? 1 : 0);
        }
      }
    }
    if (st_failed(st)) return st;
  }
  if (!final) {
    std::uint32_t rest = total - pieces * body;
    if (rest > 0) {
      if (t->staging == nullptr) return ST_IS_DAMAGED;  // uncompressed flushes are whole pages
      from.take(t->staging, rest);
    }
    t->staged = rest;
  } else {
    t->staged = 0;
    page_list_control* c = t->node->lists;
    if (total == 0 && c != nullptr && c->run > 1) {  // close the run left open
      std::uint32_t count = load_u16(c->list + 4);
      if (count >= c->capacity && st_failed(grwplst(t))) return ST_IS_LIST_FULL;
      store_u32(c->list + LIST_HEADER + 4 * count, LIST_RUN + c->run);
      store_u16(c->list + 4, static_cast<std::uint16_t>(count + 1));
      c->run = 1;
    }
  }
  return ST_OK;
}

namespace {

// Pins page (page, slot) of a piece and checks it: a data page (slot 0) or
// a segment of it. On success *out holds the pin and offset/length place
// the piece's bytes in the page; on failure nothing is left pinned.
status_t pin_piece(open_store* os, std::uint32_t page, std::uint16_t slot, page_record** out, std::uint32_t& offset,
                   std::uint32_t& length) {
  *out = nullptr;
  if (page < 3 || page > 0x7fffffffu) return ST_IS_DAMAGED;
  page_record* r = nullptr;
  status_t st = readpag(os, static_cast<std::int32_t>(page), &r);
  if (st_failed(st)) return st;
  offset = PAGE_BODY;
  length = os->store->data_body;
  if (slot == 0) {
    if (page_type(r) != TYPE_DATA) st = ST_IS_DAMAGED;
  } else if (!segment_of(page_bytes(os, r), slot, offset, length)) {
    st = ST_IS_DAMAGED;
  }
  if (st_failed(st)) {
    rlspage(os, r);
    return st;
  }
  *out = r;
  return ST_OK;
}

// Moves the reader to the next piece of the stream and leaves its page
// pinned in *out (offset: where the piece's bytes start in the page), so
// the caller copies from the pin that checked it.
status_t next_piece(item_token* t, page_record** out, std::uint32_t& offset) {
  open_store* os = t->os;
  std::uint8_t* im = t->node->image;
  std::uint32_t page;
  std::uint16_t slot = 0;
  *out = nullptr;
  if (!has_list(im)) {
    if (t->piece_page != 0) return ST_IS_DAMAGED;  // the stream outruns its one piece
    page = load_u32(im + IMAGE_PIECE_PAGE);
    slot = load_u16(im + IMAGE_PIECE_SLOT);
  } else if (t->run_left > 0) {
    page = t->piece_page + 1;
    --t->run_left;
  } else {
    page_list_control* c = nullptr;
    status_t st = load_list(os, t->node, &c);
    if (st_failed(st)) return st;
    std::uint32_t count = load_u16(c->list + 4), i = t->list_index;
    auto at = [&](std::uint32_t k) { return load_u32(c->list + LIST_HEADER + 4 * k); };
    if (i >= count) return ST_IS_DAMAGED;
    page = at(i++);
    if ((page & (LIST_RUN | LIST_TAIL)) != 0) return ST_IS_DAMAGED;
    if (i < count && (at(i) & LIST_TAIL) != 0) {
      std::uint32_t s = at(i++) - LIST_TAIL;
      if (s == 0 || s > 0xffff) return ST_IS_DAMAGED;
      slot = static_cast<std::uint16_t>(s);
    } else if (i < count && (at(i) & LIST_RUN) != 0) {
      std::uint32_t run = at(i++) - LIST_RUN;
      if (run < 2 || run > 0x7fffffffu - page) return ST_IS_DAMAGED;
      t->run_left = run - 1;
    }
    t->list_index = i;
  }
  std::uint32_t length = 0;
  status_t st = pin_piece(os, page, slot, out, offset, length);
  if (st_failed(st)) return st;
  t->piece_page = page;
  t->piece_slot = slot;
  t->piece_offset = 0;
  t->piece_length = length;
  return ST_OK;
}

// Copies up to n stream bytes out of the current piece (moving to the next
// when it is used up) under one pin of its page; *copied tells how many.
// A null `to` skips the bytes.
status_t copy_piece(item_token* t, std::uint8_t* to, std::uint32_t n, std::uint32_t& copied) {
  open_store* os = t->os;
  copied = 0;
  page_record* r = nullptr;
  std::uint32_t offset = 0, length = 0;
  status_t st;
  if (t->piece_page == 0 || t->piece_offset >= t->piece_length) {
    st = next_piece(t, &r, offset);
    length = t->piece_length;
  } else {
    st = pin_piece(os, t->piece_page, t->piece_slot, &r, offset, length);
  }
  if (st_failed(st)) return st;
  std::uint32_t k = std::min(n, t->piece_length - t->piece_offset);
  // The page may have changed since the piece was measured.
  if (t->piece_offset + k > length) st = ST_IS_DAMAGED;
  if (!st_failed(st) && to != nullptr && k > 0) std::memcpy(to, r->buffer + offset + t->piece_offset, k);
  status_t released = rlspage(os, r);
  if (st_failed(st)) return st;
  if (st_failed(released)) return released;
  t->piece_offset += k;
  t->delivered += k;
  copied = k;
  return ST_OK;
}

// Copies n stream bytes (at most `limit` stream bytes in all) across pieces.
status_t read_stream(item_token* t, std::uint8_t* to, std::uint32_t n, std::uint32_t limit) {
  if (n > limit - std::min(limit, t->delivered) || t->delivered > limit) return ST_IS_DAMAGED;
  while (n > 0) {
    std::uint32_t k = 0;
    status_t st = copy_piece(t, to, n, k);
    if (st_failed(st)) return st;
    if (to != nullptr) to += k;
    n -= k;
  }
  return ST_OK;
}

status_t reader_buffer(item_token* t, std::uint32_t size) {
  std::uint8_t* inline_area = t->node->image + IMAGE_INLINE;
  if (t->buffer != nullptr && t->buffer != inline_area && t->allocated >= size) return ST_OK;
  if (t->buffer != nullptr && t->buffer != inline_area) pool_put(t->os->pool, t->buffer, t->allocated);
  t->buffer = static_cast<std::uint8_t*>(pool_get(t->os->pool, std::max<std::uint32_t>(size, 4)));
  if (t->buffer == nullptr) return ST_NO_MEMORY;
  t->allocated = std::max<std::uint32_t>(size, 4);
  return ST_OK;
}

}  // namespace

status_t readbuf(item_token* t) {
  open_store* os = t->os;
  std::uint8_t* im = t->node->image;
  std::uint16_t flags = flags_of(im);
  std::uint32_t length = load_u32(im + IMAGE_LENGTH);
  bool compressed_entry = (flags & FLAG_COMPRESSED) != 0;
  bool expanding = compressed_entry && (t->flags & TOKEN_RAW) == 0;
  t->position = 0;
  t->size = 0;
  if (t->ended) return ST_IS_END;
  if (raw_inline(os, im)) {
    t->ended = true;
    if (length == 0) return ST_IS_END;
    t->buffer = im + IMAGE_INLINE;
    t->size = length;
    t->delivered = length;
    return ST_OK;
  }
  if ((flags & FLAG_CHUNK_INLINE) != 0) {
    t->ended = true;
    std::uint32_t header = load_u16(im + IMAGE_INLINE), L = header & 0x7fff;
    if (!compressed_entry || 2 + L > INLINE_SIZE || L == 0) return ST_IS_DAMAGED;
    if (!expanding) {
      t->buffer = im + IMAGE_INLINE;
      t->size = 2 + L;
      return ST_OK;
    }
    std::uint32_t largest = load_u16(im + IMAGE_LARGEST);
    status_t st = reader_buffer(t, std::max<std::uint32_t>(largest, L));
    if (st_failed(st)) return st;
    if ((header & 0x8000) == 0) {
      std::memcpy(t->buffer, im + IMAGE_INLINE + 2, L);
      t->size = L;
      return ST_OK;
    }
    compression_request request = os->data_compression;
    request.input = im + IMAGE_INLINE + 2;
    request.input_length = L;
    request.output = t->buffer;
    request.output_length = largest;
    request.operation = EXPAND;
    if (largest == 0 || st_failed(run_compression(&request))) return with_message(os, 1, t->node, ST_IS_EXPAND_FAILED);
    t->size = request.output_length;
    return ST_OK;
  }
  std::uint32_t total = compressed_entry ? load_u32(im + IMAGE_STORED) : length;
  if (t->delivered >= total) {
    t->ended = true;
    return ST_IS_END;
  }
  if (!expanding) {
    std::uint32_t amount = std::min(os->store->data_body, total - t->delivered);
    status_t st = reader_buffer(t, os->store->data_body);
    if (st_failed(st)) return st;
    // One piece per call: what is left of the current piece, or the next.
    std::uint32_t copied = 0;
    st = copy_piece(t, t->buffer, amount, copied);
    if (st_failed(st)) return st;
    t->size = copied;
    return ST_OK;
  }
  // One chunk per call.
  std::uint8_t header_bytes[2];
  status_t st = read_stream(t, header_bytes, 2, total);
  if (st_failed(st)) return st;
  std::uint32_t header = load_u16(header_bytes), L = header & 0x7fff;
  std::uint32_t largest = load_u16(im + IMAGE_LARGEST);
  if (L == 0 || largest == 0 || ((header & 0x8000) == 0 && L > largest)) return ST_IS_DAMAGED;
  if ((header & 0x8000) == 0) {
    // Stored as written: straight into the window.
    st = reader_buffer(t, largest);
    if (!st_failed(st)) st = read_stream(t, t->buffer, L, total);
    if (!st_failed(st) && (L & 1) != 0) st = read_stream(t, nullptr, 1, total);
    if (st_failed(st)) return st;
    t->size = L;
    return ST_OK;
  }
  if (t->scratch_size < L) {
    auto* scratch = static_cast<std::uint8_t*>(pool_get(os->pool, COMPRESSION_LIMIT));
    if (scratch == nullptr) return ST_NO_MEMORY;
    pool_put(os->pool, t->scratch, t->scratch_size);
    t->scratch = scratch;
    t->scratch_size = COMPRESSION_LIMIT;
  }
  st = read_stream(t, t->scratch, L, total);
  if (!st_failed(st) && (L & 1) != 0) st = read_stream(t, nullptr, 1, total);
  if (st_failed(st)) return st;
  st = reader_buffer(t, largest);
  if (st_failed(st)) return st;
  compression_request request = os->data_compression;
  request.input = t->scratch;
  request.input_length = L;
  request.output = t->buffer;
  request.output_length = largest;
  request.operation = EXPAND;
  if (st_failed(run_compression(&request))) return with_message(os, 1, t->node, ST_IS_EXPAND_FAILED);
  t->size = request.output_length;
  return ST_OK;
}

status_t readdirect(item_token* t, std::uint8_t* to, std::uint32_t n, std::uint32_t& copied) {
  copied = 0;
  std::uint8_t* im = t->node->image;
  std::uint16_t flags = flags_of(im);
  bool compressed_entry = (flags & FLAG_COMPRESSED) != 0;
  if (t->ended || t->position < t->size || raw_inline(t->os, im) || (flags & FLAG_CHUNK_INLINE) != 0) return ST_OK;
  std::uint32_t total = compressed_entry ? load_u32(im + IMAGE_STORED) : load_u32(im + IMAGE_LENGTH);
  if (t->delivered >= total) return ST_OK;  // the window's own path reports the end
  if (!compressed_entry || (t->flags & TOKEN_RAW) != 0) {
    n = std::min(n, total - t->delivered);
    status_t st = read_stream(t, to, n, total);
    if (st_failed(st)) return st;
    copied = n;
    return ST_OK;
  }
  // Chunks stored as they were written, while each fits: their bytes go
  // straight across. The first chunk that needs expanding, or is larger
  // than what is asked, is left unread for readbuf.
  std::uint32_t largest = load_u16(im + IMAGE_LARGEST);
  while (t->delivered < total) {
    const std::uint32_t delivered = t->delivered, page = t->piece_page, offset = t->piece_offset,
                        length = t->piece_length, run_left = t->run_left, list_index = t->list_index;
    const std::uint16_t slot = t->piece_slot;
    std::uint8_t header_bytes[2];
    status_t st = read_stream(t, header_bytes, 2, total);
    if (st_failed(st)) return st;
    std::uint32_t header = load_u16(header_bytes), L = header & 0x7fff;
    if ((header & 0x8000) != 0 || L == 0 || L > largest || L > n - copied) {
      t->delivered = delivered;
      t->piece_page = page;
      t->piece_offset = offset;
      t->piece_length = length;
      t->run_left = run_left;
      t->list_index = list_index;
      t->piece_slot = slot;
      return ST_OK;
    }
    st = read_stream(t, to + copied, L, total);
    if (!st_failed(st) && (L & 1) != 0) st = read_stream(t, nullptr, 1, total);
    if (st_failed(st)) return st;
    copied += L;
  }
  return ST_OK;
}

status_t retdata(open_store* os, open_node* node) {
  std::uint8_t* im = node->image;
  std::uint16_t flags = flags_of(im);
  status_t st = ST_OK;
  if (!raw_inline(os, im) && (flags & FLAG_CHUNK_INLINE) == 0) {
    if (has_list(im)) {
      page_list_control* c = nullptr;
      st = load_list(os, node, &c);
      if (!st_failed(st)) {
        std::uint32_t count = load_u16(c->list + 4);
        auto at = [&](std::uint32_t k) { return load_u32(c->list + LIST_HEADER + 4 * k); };
        for (std::uint32_t i = 0; i < count && !st_failed(st);) {
          std::uint32_t page = at(i++);
          if ((page & (LIST_RUN | LIST_TAIL)) != 0 || page < 3) {
            st = ST_IS_DAMAGED;
          } else if (i < count && (at(i) & LIST_TAIL) != 0) {
            std::uint32_t s = at(i++) - LIST_TAIL;
            st = s == 0 || s > 0xffff ? ST_IS_DAMAGED : free_segment(os, page, static_cast<std::uint16_t>(s));
          } else if (i < count && (at(i) & LIST_RUN) != 0) {
            std::uint32_t run = at(i++) - LIST_RUN;
            st = run < 2 || run > 0x7fffffffu - page ? ST_IS_DAMAGED : free_data_pages(os, page, run);
          } else {
            st = free_data_pages(os, page, 1);
          }
        }
        // The list's own segment goes with the data it lists.
        if (!st_failed(st) && (flags & FLAG_LIST_SEGMENT) != 0 && load_u32(im + IMAGE_PIECE_PAGE) != 0)
          st = free_segment(os, load_u32(im + IMAGE_PIECE_PAGE), load_u16(im + IMAGE_PIECE_SLOT));
      }
    } else {
      std::uint32_t page = load_u32(im + IMAGE_PIECE_PAGE);
      std::uint16_t slot = load_u16(im + IMAGE_PIECE_SLOT);
      if (page != 0) st = slot == 0 ? free_data_pages(os, page, 1) : free_segment(os, page, slot);
    }
  }
  drop_lists(os, node);
  store_u32(im + IMAGE_LENGTH, 0);
  std::memset(im + IMAGE_FIRST_CHUNK, 0, 8);
  std::memset(im + IMAGE_INLINE, 0, INLINE_SIZE);
  set_flags(im, static_cast<std::uint16_t>(flags & ~(FLAG_LIST_SEGMENT | FLAG_LIST_INLINE | FLAG_COMPRESSED |
                                                      FLAG_CHUNK_INLINE)));
  return st;
}

}  // namespace pages
