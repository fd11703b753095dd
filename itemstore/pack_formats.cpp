// Pack formats: ysewrit packs a variable argument list into an item, yseread
// unpacks it. The stored layout is the layout of every record the other
// modules persist in item stores.
//
// Format characters:
//   char  stores                          size  align  writer argument
//   b c   byte                            1     1      int (low byte)
//   s     16-bit integer                  2     2      int (low 16 bits)
//   i l   32-bit integer                  4     4      int
//   d     double                          8     4      double
//   L     64-bit integer                  8     8      64-bit integer
//   S     raw bytes, no count word        1     1      pointer (always)
//   D     (reader only) 548-byte directory_entry_record per entry
//   blank skipped; digits: a count for the next letter; * or n: the count
//   is the next argument (an int)
// With a count a letter takes a pointer to its n elements. A count from *
// or n is stored first as a u32 at the next 4-aligned item offset (except
// for S); the reader does not read it: a caller reads it back with "i".
// Before each letter the item offset (from the start of the item) is padded
// to the letter's alignment with zero bytes; the reader skips them.
//
// Little-endian throughout: values are copied as the native bytes of a
// little-endian host.
#include <algorithm>
#include <cstdarg>
#include <cstdint>

#include "itemstore/routines.h"
#include "runtime/support/bytes.h"

namespace pages {

namespace {

using kiv::load_u16;
using kiv::load_u32;
using kiv::store_u16;
using kiv::store_u32;

struct letter_shape {
  std::uint32_t size;
  std::uint32_t align;
};

bool shape_of(char c, letter_shape& s) {
  switch (c) {
    case 'b': case 'c': case 'S': s = {1, 1}; return true;
    case 's': s = {2, 2}; return true;
    case 'i': case 'l': s = {4, 4}; return true;
    case 'd': s = {8, 4}; return true;
    case 'L': s = {8, 8}; return true;
    default: return false;
  }
}

// Writer: bytes into the token's window, flushing whenever it is full.
struct writer {
  item_token* t;
  std::uint32_t offset() const { return load_u32(t->node->image + IMAGE_LENGTH) + t->position; }
  status_t put(const std::uint8_t* bytes, std::uint32_t n) {
    while (n > 0) {
      if (t->position >= t->size) {
        status_t st = writbuf(t, 0);
        if (st_failed(st)) return st;
        if (t->position >= t->size) return ST_IS_DAMAGED;
      }
      std::uint32_t k = std::min(n, t->size - t->position);
      if (bytes != nullptr) {
        std::memcpy(t->buffer + t->position, bytes, k);
        bytes += k;
      } else {
        std::memset(t->buffer + t->position, 0, k);
      }
      t->position += k;
      n -= k;
    }
    return ST_OK;
  }
  status_t pad(std::uint32_t align) {
    std::uint32_t over = offset() % align;
    return over == 0 ? ST_OK : put(nullptr, align - over);
  }
};

}  // namespace

void empty_item(item_token* t) {
  std::uint8_t* im = t->node->image;
  drop_lists(t->os, t->node);
  finish_token(t);
  store_u32(im + IMAGE_LENGTH, 0);
  store_u16(im + IMAGE_FLAGS, static_cast<std::uint16_t>(load_u16(im + IMAGE_FLAGS) &
                                                          ~(FLAG_LIST_SEGMENT | FLAG_LIST_INLINE | FLAG_COMPRESSED |
                                                            FLAG_CHUNK_INLINE)));
  std::memset(im + IMAGE_INLINE, 0, INLINE_SIZE);
  std::memset(im + IMAGE_FIRST_CHUNK, 0, 8);
  t->unread = 0;
  start_writing(t);
  t->rewritten = true;
}

namespace {

// Reader: bytes out of the token's window, refilling it when empty.
struct reader {
  item_token* t;
  std::uint32_t offset() const { return t->total - t->unread; }
  // Answers ST_IS_END when the item ends before n bytes.
  status_t get(std::uint8_t* to, std::uint32_t n) {
    while (n > 0) {
      if (t->unread == 0) return ST_IS_END;
      if (t->position >= t->size && to != nullptr && n >= t->os->store->data_body) {
        // A page or more of bytes: straight from the pinned pages into the
        // caller's memory, past the window.
        std::uint32_t k = 0;
        status_t st = readdirect(t, to, std::min(n, t->unread), k);
        if (st_failed(st)) return st;
        if (k > 0) {
          to += k;
          t->unread -= k;
          n -= k;
          continue;
        }
      }
      if (t->position >= t->size) {
        status_t st = readbuf(t);
        if (st == ST_IS_END) {
          t->unread = 0;
          return ST_IS_END;
        }
        if (st_failed(st)) return st;
        if (t->position >= t->size) return ST_IS_DAMAGED;
      }
      std::uint32_t k = std::min({n, t->size - t->position, t->unread});
      if (to != nullptr) {
        std::memcpy(to, t->buffer + t->position, k);
        to += k;
      }
      t->position += k;
      t->unread -= k;
      n -= k;
    }
    return ST_OK;
  }
};

// Count of the next letter: digits right after the previous letter, or an
// argument for * and n.
struct counted {
  bool given = false;
  bool from_argument = false;
  std::uint32_t n = 1;
};

const char* read_digits(const char* f, counted& c) {
  if (*f < '0' || *f > '9') return f;
  std::uint64_t v = 0;
  while (*f >= '0' && *f <= '9') {
    v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(*f - '0'), 0xffffffffu);
    ++f;
  }
  c.given = true;
  c.n = static_cast<std::uint32_t>(v);
  return f;
}

// Steps over a blank or a count at f: decimal digits, or "*" or "n" taking
// the count from the next argument. Answers whether it stepped.
bool take_count(const char*& f, counted& c, va_list& ap) {
  char ch = *f;
  if (ch == ' ') {
    ++f;
    return true;
  }
  if (ch >= '0' && ch <= '9') {
    f = read_digits(f, c);
    return true;
  }
  if (ch == '*' || ch == 'n') {
    c.given = true;
    c.from_argument = true;
    std::int32_t v = va_arg(ap, std::int32_t);
    c.n = v < 0 ? 0 : static_cast<std::uint32_t>(v);
    ++f;
    return true;
  }
  return false;
}

status_t write_values(item_token* t, const char* f, va_list& ap) {
  writer w{t};
  status_t st = ST_OK;
  counted c;
  while (*f != 0) {
    if (take_count(f, c, ap)) continue;
    char ch = *f;
    letter_shape shape{};
    if (!shape_of(ch, shape)) return ST_IS_BAD_FORMAT;
    ++f;
    if (ch == 'S') {
      const auto* p = va_arg(ap, const std::uint8_t*);
      if (c.given && c.n > 0) st = w.put(p, c.n);
    } else if (!c.given) {
      std::uint8_t bytes[8];
      if (ch == 'd') {
        double v = va_arg(ap, double);
        std::memcpy(bytes, &v, 8);
      } else if (ch == 'L') {
        std::int64_t v = va_arg(ap, std::int64_t);
        kiv::store_u64(bytes, static_cast<std::uint64_t>(v));
      } else {
        std::uint32_t v = va_arg(ap, std::uint32_t);
        store_u32(bytes, v);
      }
      st = w.pad(shape.align);
      if (!st_failed(st)) st = w.put(bytes, shape.size);
    } else {
      const auto* p = va_arg(ap, const std::uint8_t*);
      if (c.from_argument) {
        std::uint8_t word[4];
        store_u32(word, c.n);
        st = w.pad(4);
        if (!st_failed(st)) st = w.put(word, 4);
      }
      if (!st_failed(st) && c.n > 0) {
        st = w.pad(shape.align);
        if (!st_failed(st)) st = w.put(p, c.n * shape.size);
      }
    }
    if (st_failed(st)) return st;
    c = counted{};
  }
  return ST_OK;
}

status_t read_values(item_token* t, const char* f, va_list& ap) {
  reader r{t};
  counted c;
  while (*f != 0) {
    if (t->unread == 0) return entry_message(t->os, t->node, ST_IS_END);
    if (take_count(f, c, ap)) continue;
    char ch = *f;
    if (ch == 'D') {
      auto* p = va_arg(ap, std::uint8_t*);
      std::uint32_t n = c.given ? c.n : 1;
      for (std::uint32_t k = 0; k < n; ++k) {
        status_t st = dirread(t, p + k * ENTRY_RECORD_SIZE);
        if (st != ST_OK) return st;
      }
      return ST_OK;
    }
    letter_shape shape{};
    if (!shape_of(ch, shape)) return ST_IS_BAD_FORMAT;
    ++f;
    auto* p = va_arg(ap, std::uint8_t*);
    std::uint32_t n = c.given ? c.n : 1;
    c = counted{};
    if (n == 0) continue;
    std::uint32_t over = r.offset() % shape.align;
    status_t st = over == 0 ? ST_OK : r.get(nullptr, shape.align - over);
    if (!st_failed(st) && st != ST_IS_END) {
      std::uint64_t bytes = static_cast<std::uint64_t>(n) * shape.size;
      st = bytes > 0xffffffffu ? ST_IS_BAD_FORMAT : r.get(p, static_cast<std::uint32_t>(bytes));
    }
    // A value cut short by the end of the item is not a value.
    if (st == ST_IS_END) return entry_message(t->os, t->node, ST_IS_END);
    if (st_failed(st)) return st;
  }
  return ST_OK;
}

}  // namespace

extern "C" status_t ysewrit(item_token* t, const char* format, ...) {
  if (t == nullptr || std::memcmp(t->eye, "ITOK", 4) != 0) return ST_BAD_ITEM;
  std::uint8_t kind = entry_kind(t->node->image);
  if (kind == KIND_DIRECTORY) return entry_message(t->os, t->node, ST_IS_CANNOT_CHANGE);
  if ((t->flags & (OF_WRITE | OF_UPDATE)) == 0 || (t->flags & OF_READ) != 0)
    return entry_message(t->os, t->node, ST_IS_NOT_OPEN_FOR);
  if (format == nullptr || *format == 0) return ST_OK;
  engine_guard guard;
  // Flushes take pages and pins of the opening, which other tasks of the
  // opening share: they run under the store lock.
  bool taken = false;
  status_t st = take_store_lock(t->os->store, taken);
  if (st_failed(st)) return st;
  if (!t->rewritten) empty_item(t);
  va_list ap;
  va_start(ap, format);
  st = write_values(t, format, ap);
  va_end(ap);
  drop_store_lock(t->os->store, taken);
  return st;
}

extern "C" status_t yseread(item_token* t, const char* format, ...) {
  if (t == nullptr || std::memcmp(t->eye, "ITOK", 4) != 0) return ST_BAD_ITEM;
  if ((t->flags & OF_READ) == 0) return entry_message(t->os, t->node, ST_IS_NOT_OPEN_FOR);
  if (format == nullptr || *format == 0) return ST_OK;
  engine_guard guard;
  bool taken = false;
  status_t st = take_store_lock(t->os->store, taken);
  if (st_failed(st)) return st;
  std::uint8_t kind = entry_kind(t->node->image);
  va_list ap;
  va_start(ap, format);
  if (kind == KIND_DIRECTORY) {
    // A directory reads only listing records.
    const char* f = format;
    while (*f == ' ' || (*f >= '0' && *f <= '9')) ++f;
    if (*f != 'D') {
      va_end(ap);
      drop_store_lock(t->os->store, taken);
      return *f == 0 ? ST_OK : ST_IS_BAD_FORMAT;
    }
    t->unread = 1;  // the listing has its own end
    st = read_values(t, format, ap);
  } else {
    st = read_values(t, format, ap);
  }
  va_end(ap);
  drop_store_lock(t->os->store, taken);
  return st;
}

}  // namespace pages
