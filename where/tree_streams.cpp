// Stored WHERE tree streams.
//
// Value encodings (all through the host's conversion services):
//   int32          4 bytes, the host's transport form of integers
//   portable dbl   8 bytes, the host's transport form of doubles
//   native dbl     the 8 bytes of the double as it lies in memory
//   chars          bytes copied from the session encoding into the stored
//                  character form (tags, 8-character fields, markers, digits)
//   counted text   int32 n, then n chars
//   UTF-8 copy     int32 n, then n bytes of the text in UTF-8
//   raw copy       int32 n, then the n bytes as they lie in memory
//   tag            5 chars: 4 decimal digits and a NUL ("0009")
//   system id      16 chars: the two 8-character fields of the host's
//                  operating-system description
//
// Stream:
//
// | offset | size | content                                                   |
// |--------|------|-----------------------------------------------------------|
// | 0      | 4    | L, the number of bytes that follow (native, little-endian) |
// | 4      | 5    | outer tag: "0006", "0007" or "0005"                        |
// | 9      | 16   | system id                                                 |
// | 25     | ...  | outer tree: node records of the outer version              |
// | ...    | 5    | outer tag again                                           |
//
// "0006" and "0007" streams continue with a "0009" section:
//
// | size | content                                                            |
// |------|--------------------------------------------------------------------|
// | 5    | "0009"                                                             |
// | 16   | system id                                                          |
// | 4    | int32: the writing session's encoding id                           |
// | 16   | four int32 zeros (a "0008" section has these without the encoding) |
// | ...  | the tree as "0009" node records                                    |
// | 5    | "0009"                                                             |
// | 5    | outer tag again                                                    |
//
// Jump offset X: the distance from offset 25 to the "0009" tag, kept in the
// high 16 bits of the outer tree's first record: bits 16-31 of X in bits
// 16-31 of the type word, bits 0-15 of X in bits 16-31 of the count word. A
// "0006" or "0007" section whose X is nonzero is read from its "0009"
// section; a jump target may not jump again.
//
// Node record: int32 type, int32 count word, int32 length attribute, payload.
// An operator's payload is its children's records (count word = children).
// An absent child is a record {35, 0, 0} in "0009" ({0, 0, 0} before), with
// no payload. Leaf payloads by version ("9", "7/8", "6", "4/5", "2/3"):
//
// | leaf      | version | payload                                                           |
// |-----------|---------|-------------------------------------------------------------------|
// | NAME      | 9       | UTF-8 copy, raw copy; int32 value length, offset, variable number |
// |           | 7/8     | UTF-8 copy; the three int32 ("7" reads the variable number as 16) |
// |           | 6       | counted text; the three int32                                     |
// |           | 2 to 5  | int32 (ignored), 8 chars; the three int32 (variable number 16)    |
// | FNAM etc. | 9; 7/8  | UTF-8 copy, raw copy; UTF-8 copy                                  |
// |           | 6; 2-5  | counted text; int32 (ignored), 8 chars                            |
// | FUNC      | 6 to 9  | counted text (read as FNAM)                                       |
// |           | 4/5     | int32 (ignored), 8 chars (read as FNAM); refused by "2"/"3"       |
// | LITN      | 5 to 9  | portable double, native double, int32 date kind                   |
// |           | 4; 3; 2 | portable, date kind; portable, date kind; portable                |
// | LITC/LABL | 9; 7/8  | UTF-8 copy, raw copy; UTF-8 copy (count word: UTF-8 length + 1)   |
// |           | 2 to 6  | count-word chars, the text and its NUL                            |
// | TABL      | 9; 7/8  | 8-char table, counted member, string copies as for LITC, options  |
// |           | 6       | 8-char table, counted member, count-word chars of string, options |
// |           | 4/5     | 8-char table, 8-char member, count-word chars of string, options  |
// |           | 2/3     | 8-char table, 8-char member, count-word chars of string           |
// | JTAG      | all     | int32, int32 (read as 16 bits), int32 (read as 16 bits by 4/5)    |
// | FMT       | 6 to 9  | counted name, int32 width, int32 decimals                         |
// |           | 2 to 5  | 8-char name, int32 width, int32 decimals                          |
// | SOBT      | 6 to 9  | counted first, counted second, int32 (refused by "2"/"3")         |
// |           | 4/5     | 8-char first, 8-char second, int32                                |
// | EXTL      | 6 to 9  | counted first, counted second, protected string, counted fourth   |
// |           | 4/5     | 8-char first, 8-char second, protected string, counted fourth     |
// | NULL, STAR, USER, BYNM (and 35 in "0009") | no payload                                  |
//
// FNAM etc. are FNAM, WNAM, ANAM, HNAM and XNAM. 8-character fields are
// upper-cased and blank-padded when written; a longer name cannot be stored
// there and the "0005" writer refuses it. FNAM names are upper-cased when read.
//
// TABL options: int32 0 (none); int32 2 and three {int32 kind, 8 bytes}; or
// (the "0005" form) int32 1 and three 8-byte values, each of kind 2 unless all
// blanks. Each value passes through the host's protection service first.
//
// Protected string of an EXTL leaf (a counted text): int32 0 when empty, else
// int32 (H + 20), "ToP sEcReT", H hexadecimal digits, "vKIV 6.12+". The digits
// are two per byte of {int32 P (plain length), the enciphered P characters},
// so H = 8 + 8 x ((P + 5) / 3). A stored text without both markers is taken
// as the protected string unchanged.
#include "where/tree_streams.h"

#include <cstdio>
#include <cstring>

#include "host/debug_trace.h"
#include "host/formats.h"
#include "host/kernel_environment.h"
#include "host/kernel_text.h"
#include "host/status.h"
#include "host/supervisor_options.h"
#include "host/transcoding.h"
#include "host/types.h"
#include "runtime/support/bytes.h"
#include "runtime/support/text.h"
#include "where/cipher.h"

namespace filtr {

namespace {

constexpr std::int32_t ABSENT_CHILD = 35;
constexpr std::int32_t RECORD_HEADER = 12;
constexpr std::int32_t TAG_SIZE = 5;
constexpr std::int32_t SYSTEM_ID_SIZE = 16;
constexpr std::int32_t TREE_START = 4 + TAG_SIZE + SYSTEM_ID_SIZE;  // offset of the outer tree
constexpr std::int32_t LITC_INLINE_MAX = 47;
constexpr std::int32_t MAX_CONVERTED = 32768;  // a converted text this long counts as failed
constexpr char MARK_OPEN[] = "ToP sEcReT";
constexpr char MARK_CLOSE[] = "vKIV 6.12+";
constexpr std::int32_t MARK_SIZE = 10;
constexpr std::int32_t HEX_CHUNK = 100;  // bytes formatted or read per call

void trace(const char* format, int value) {
  char text[80];
  int n = std::snprintf(text, sizeof text, format, value);
  host::xebug(text, n);
}

std::int32_t session_encoding() {
  host_control_block* g = v_global_gcb_anchor;
  return g != nullptr && g->encoding != nullptr ? static_cast<std::int32_t>(g->encoding->encoding_id)
                                                : host::ENCODING_UTF8;
}

// A text converted by a transcoder into pool memory (size bytes allocated).
struct converted {
  char* text = nullptr;
  std::int32_t length = 0;
  std::uint32_t size = 0;
};

// Converts length bytes with the transcoder into a buffer from pool that
// starts at twice the length and doubles while the output does not fit.
// limit: the converted length from which the conversion counts as failed.
status_t transcode(host_pool* pool, void* transcoder, const char* in, std::int32_t length, std::int32_t limit,
                   converted& out) {
  std::uint64_t wanted = static_cast<std::uint64_t>(length) * 2 + 16;
  if (wanted > 0x7FFFFFF0u) return ST_NO_MEMORY;
  auto size = static_cast<std::uint32_t>(wanted);
  for (;;) {
    auto* buffer = static_cast<char*>(pool->allocate(pool, size, 0));
    if (buffer == nullptr) return ST_NO_MEMORY;
    std::int32_t n = 0;
    status_t st = host::wztrcnv(transcoder, in, length, buffer, static_cast<std::int32_t>(size) - 1, &n);
    if (st == ST_OK && n >= 0 && n < limit) {
      buffer[n] = 0;
      out = {buffer, n, size};
      return ST_OK;
    }
    pool->release(pool, buffer, size, 0);
    if (st == ST_OK) return ST_TREE_DAMAGED;  // too long
    if (st != host::ST_TRANSCODE_SHORT || static_cast<std::uint64_t>(size) * 2 > 0x7FFFFFF0u ||
        size > static_cast<std::uint32_t>(limit) * 2)
      return st;
    size *= 2;
  }
}

// ---------------------------------------------------------------- writing

struct writer {
  host_pool* pool;
  tree_block* first = nullptr;
  tree_block* last = nullptr;
  std::uint32_t total = 0;  // stream bytes so far
  void* to_utf8 = nullptr;  // session encoding to UTF-8, when one is needed
  char system_id[SYSTEM_ID_SIZE] = {};
};

// Room for n bytes in the chain: in the last block when they fit, else in a
// new block of 500 bytes (or exactly n when n is larger). Null when the pool
// refuses a block.
std::uint8_t* reserve(writer& w, std::uint32_t n) {
  if (w.last == nullptr || static_cast<std::uint32_t>(w.last->capacity - w.last->used) < n) {
    std::uint32_t capacity = n > static_cast<std::uint32_t>(TREE_BLOCK_DATA) ? n : TREE_BLOCK_DATA;
    auto* b =
        static_cast<tree_block*>(w.pool->allocate(w.pool, sizeof(tree_block) + capacity, POOL_ZERO_FILL));
    if (b == nullptr) return nullptr;
    b->next = nullptr;
    b->used = 0;
    b->capacity = static_cast<std::int32_t>(capacity);
    if (w.last == nullptr)
      w.first = b;
    else
      w.last->next = b;
    w.last = b;
  }
  std::uint8_t* p = w.last->data() + w.last->used;
  w.last->used += static_cast<std::int32_t>(n);
  w.total += n;
  return p;
}

status_t put_buf(writer& w, const void* bytes, std::uint32_t n) {
  if (n == 0) return ST_OK;
  std::uint8_t* p = reserve(w, n);
  if (p == nullptr) return ST_NO_MEMORY;
  std::memcpy(p, bytes, n);
  return ST_OK;
}

status_t put_int(writer& w, std::int32_t v) {
  std::uint8_t b[4];
  status_t st = host::wzctint(v, b);
  return st != ST_OK ? st : put_buf(w, b, 4);
}

status_t put_chars(writer& w, const char* text, std::int32_t n) {
  if (n <= 0) return ST_OK;
  std::uint8_t* p = reserve(w, static_cast<std::uint32_t>(n));
  if (p == nullptr) return ST_NO_MEMORY;
  return host::wzsxcch(text, n, reinterpret_cast<char*>(p));
}

status_t put_counted(writer& w, const char* text, std::int32_t n) {
  if (n < 0 || (n > 0 && text == nullptr)) return ST_TREE_CANNOT_HOLD;
  status_t st = put_int(w, n);
  return st != ST_OK ? st : put_chars(w, text, n);
}

status_t put_raw(writer& w, const char* text, std::int32_t n) {
  if (n < 0 || (n > 0 && text == nullptr)) return ST_TREE_CANNOT_HOLD;
  status_t st = put_int(w, n);
  return st != ST_OK ? st : put_buf(w, text, static_cast<std::uint32_t>(n));
}

// The UTF-8 form of a session text: converted when the session needs a
// transcoder, else the text itself (then nothing is allocated).
status_t utf8_form(writer& w, const char* text, std::int32_t n, converted& out) {
  if (n < 0 || (n > 0 && text == nullptr)) return ST_TREE_CANNOT_HOLD;
  if (w.to_utf8 == nullptr || n == 0) {
    out = {const_cast<char*>(text), n, 0};
    return ST_OK;
  }
  status_t st = transcode(w.pool, w.to_utf8, text, n, 0x7FFFFFF0 / 2, out);
  return st == ST_TREE_DAMAGED ? ST_NO_MEMORY : st;
}

void drop(host_pool* pool, converted& c) {
  if (c.size != 0) pool->release(pool, c.text, c.size, 0);
  c = {};
}

status_t put_utf8(writer& w, const char* text, std::int32_t n) {
  converted c;
  status_t st = utf8_form(w, text, n, c);
  if (st == ST_OK) st = put_raw(w, c.text, c.length);
  drop(w.pool, c);
  return st;
}

// An 8-character field: upper-cased (when asked) and blank-padded. A longer
// value does not fit the field and is refused rather than cut.
status_t put_char8(writer& w, const char* text, std::int32_t n, bool upper_cased) {
  if (n < 0 || n > 8 || (n > 0 && text == nullptr)) {
    trace("yowtput: value of %d characters does not fit an 8-character field", n);
    return ST_TREE_CANNOT_HOLD;
  }
  char field[8];
  for (int i = 0; i < 8; ++i) field[i] = i < n ? (upper_cased ? kiv::upper_session(text[i]) : text[i]) : ' ';
  return put_chars(w, field, 8);
}

status_t put_header(writer& w, std::int32_t type, std::int32_t count, std::int32_t attribute) {
  status_t st = put_int(w, type);
  if (st == ST_OK) st = put_int(w, count);
  if (st == ST_OK) st = put_int(w, attribute);
  return st;
}

// Hex digits of bytes, formatted 100 bytes at a time.
status_t put_hex(writer& w, const std::uint8_t* bytes, std::int32_t n) {
  char digits[2 * HEX_CHUNK];
  for (std::int32_t i = 0; i < n; i += HEX_CHUNK) {
    std::int32_t k = n - i < HEX_CHUNK ? n - i : HEX_CHUNK;
    status_t st = host::wzfmhc(bytes + i, k, digits);
    if (st == ST_OK) st = put_chars(w, digits, 2 * k);
    if (st != ST_OK) return st;
  }
  return ST_OK;
}

status_t put_protected(writer& w, const char* text, std::int32_t p) {
  if (p <= 0 || text == nullptr) return put_int(w, 0);
  if (static_cast<std::uint32_t>(p) > CIPHER_MAX_PLAIN) {
    trace("yowtput: protected string of %d bytes is too long", p);
    return ST_TREE_CANNOT_HOLD;
  }
  std::int32_t e = static_cast<std::int32_t>(enciphered_size(static_cast<std::uint32_t>(p)));
  auto size = static_cast<std::uint32_t>(4 + e);
  auto* block = static_cast<std::uint8_t*>(w.pool->allocate(w.pool, size, POOL_ZERO_FILL));
  if (block == nullptr) return ST_NO_MEMORY;
  status_t st = host::wzctint(p, block);
  if (st == ST_OK) st = host::wzctchr(text, p, reinterpret_cast<char*>(block + 4));
  // A string that could not be enciphered is not stored at all: in clear
  // between the markers it would read back as garbage.
  if (st == ST_OK && zncrypt(block + 4, p, e) != 0) {
    trace("yowtput: protected string of %d bytes not enciphered", p);
    st = ST_TREE_CANNOT_HOLD;
  }
  std::int32_t h = 2 * static_cast<std::int32_t>(size);
  if (st == ST_OK) st = put_int(w, h + 2 * MARK_SIZE);
  if (st == ST_OK) st = put_chars(w, MARK_OPEN, MARK_SIZE);
  if (st == ST_OK) st = put_hex(w, block, static_cast<std::int32_t>(size));
  if (st == ST_OK) st = put_chars(w, MARK_CLOSE, MARK_SIZE);
  w.pool->release(w.pool, block, size, 0);
  return st;
}

status_t put_options(writer& w, const where_option_item* options, int version) {
  if (options == nullptr) return put_int(w, 0);
  status_t st = put_int(w, version == 5 ? 1 : 2);
  for (int i = 0; i < 3 && st == ST_OK; ++i) {
    where_option_item item = options[i];
    if (version == 5 && item.kind != 2) std::memset(item.value, ' ', sizeof item.value);
    st = host::yhpwcrp(item.value, sizeof item.value);
    if (st == ST_OK && version != 5) st = put_int(w, item.kind);
    if (st == ST_OK) st = put_buf(w, item.value, sizeof item.value);
  }
  return st;
}

// One node record (and its children) in version 9, 7, 6 or 5. Kept whole on
// purpose, as get_leaf is: one switch over the node kinds, each case the
// record's layout for that kind, reads best as the single table of the
// stream's layouts (a function per kind would scatter it).
status_t put_node(writer& w, const where_node* n, int version, int depth) {
  if (depth > TREE_STREAM_MAX_DEPTH) {
    trace("yowtput: tree deeper than %d", TREE_STREAM_MAX_DEPTH);
    return ST_TREE_CANNOT_HOLD;
  }
  if (n == nullptr) return put_header(w, version == 9 ? ABSENT_CHILD : 0, 0, 0);
  const std::int32_t type = n->type, attr = n->length_attribute;
  if (where_is_operator(type)) {
    std::int32_t count = n->op.count < 0 ? 0 : n->op.count;
    status_t st = put_header(w, type, count, attr);
    for (std::int32_t i = 0; i < count && st == ST_OK; ++i)
      st = put_node(w, yowgetf(n, i), version, depth + 1);
    return st;
  }
  status_t st = ST_OK;
  auto name_text = [&](const char* text, std::int32_t length) {
    if (version == 9) {
      status_t s2 = put_utf8(w, text, length);
      return s2 != ST_OK ? s2 : put_raw(w, text, length);
    }
    if (version == 7) return put_utf8(w, text, length);
    if (version == 6) return put_counted(w, text, length);
    status_t s2 = put_int(w, type == WN_NAME ? n->name.variable_number : 0);
    return s2 != ST_OK ? s2 : put_char8(w, text, length, true);
  };
  auto string_text = [&](const char* text, std::int32_t length) {
    if (version == 9) {
      status_t s2 = put_utf8(w, text, length);
      return s2 != ST_OK ? s2 : put_raw(w, text, length);
    }
    if (version == 7) return put_utf8(w, text, length);
    return put_chars(w, text, length);
  };
  switch (type) {
    case WN_NULL:
    case WN_STAR:
    case WN_USER:
    case WN_BYNM:
      return put_header(w, type, 0, attr);
    case WN_NAME:
    case WN_FNAM:
    case WN_WNAM:
    case WN_ANAM:
    case WN_HNAM:
    case WN_XNAM:
      st = put_header(w, type, 0, attr);
      if (st == ST_OK) st = name_text(n->name.name, n->name.name_length);
      if (st == ST_OK && type == WN_NAME) {
        st = put_int(w, n->name.value_length);
        if (st == ST_OK) st = put_int(w, n->name.offset);
        if (st == ST_OK) st = put_int(w, n->name.variable_number);
      }
      return st;
    case WN_FUNC:
      st = put_header(w, type, 0, attr);
      if (st != ST_OK) return st;
      if (version == 5) {
        st = put_int(w, 0);
        return st != ST_OK ? st : put_char8(w, n->func.name, n->func.name_length, true);
      }
      return put_counted(w, n->func.name, n->func.name_length);
    case WN_LITN: {
      std::uint8_t portable[8], native[8];
      std::memcpy(native, &n->litn.value, 8);
      st = host::wzctdbl(n->litn.value, portable);
      if (st == ST_OK) st = put_header(w, type, 0, attr);
      if (st == ST_OK) st = put_buf(w, portable, 8);
      if (st == ST_OK) st = put_buf(w, native, 8);
      if (st == ST_OK) st = put_int(w, n->litn.date_kind);
      return st;
    }
    case WN_LITC:
    case WN_LABL: {
      const char* text = n->litc.text;
      std::int32_t length = n->litc.length;
      if (length < 0 || length > 0x7FFFFFF0 || (length > 0 && text == nullptr)) return ST_TREE_CANNOT_HOLD;
      if (version == 9 || version == 7) {
        converted c;
        st = utf8_form(w, text, length, c);
        if (st == ST_OK) st = put_header(w, type, c.length + 1, attr);
        if (st == ST_OK) st = put_raw(w, c.text, c.length);
        drop(w.pool, c);
        if (st == ST_OK && version == 9) st = put_raw(w, text, length);
        return st;
      }
      st = put_header(w, type, length + 1, attr);
      if (st == ST_OK) st = put_chars(w, text, length);
      if (st == ST_OK) st = put_chars(w, "", 1);
      return st;
    }
    case WN_TABL:
      if (n->tabl.string_length < 0 || n->tabl.member_length < 0) return ST_TREE_CANNOT_HOLD;
      st = put_header(w, type, n->tabl.string_length, attr);
      if (st == ST_OK) st = put_chars(w, n->tabl.table, 8);
      if (st == ST_OK)
        st = version == 5 ? put_char8(w, n->tabl.member, n->tabl.member_length, false)
                          : put_counted(w, n->tabl.member, n->tabl.member_length);
      if (st == ST_OK) st = string_text(n->tabl.string, n->tabl.string_length);
      if (st == ST_OK) st = put_options(w, n->tabl.options, version);
      return st;
    case WN_JTAG:
      st = put_header(w, type, 0, attr);
      if (st == ST_OK) st = put_int(w, n->jtag.first);
      if (st == ST_OK) st = put_int(w, n->jtag.second);
      if (st == ST_OK) st = put_int(w, n->jtag.third);
      return st;
    case WN_FMT:
      st = put_header(w, type, 0, attr);
      if (st == ST_OK)
        st = version == 5 ? put_char8(w, n->fmt.name, n->fmt.name_length, true)
                          : put_counted(w, n->fmt.name, n->fmt.name_length);
      if (st == ST_OK) st = put_int(w, n->fmt.width);
      if (st == ST_OK) st = put_int(w, n->fmt.decimals);
      return st;
    case WN_SOBT:
      st = put_header(w, type, 0, attr);
      if (version == 5) {
        if (st == ST_OK) st = put_char8(w, n->sobt.first, n->sobt.first_length, false);
        if (st == ST_OK) st = put_char8(w, n->sobt.second, n->sobt.second_length, false);
      } else {
        if (st == ST_OK) st = put_counted(w, n->sobt.first, n->sobt.first_length);
        if (st == ST_OK) st = put_counted(w, n->sobt.second, n->sobt.second_length);
      }
      if (st == ST_OK) st = put_int(w, n->sobt.value);
      return st;
    case WN_EXTL:
      st = put_header(w, type, 0, attr);
      if (version == 5) {
        if (st == ST_OK) st = put_char8(w, n->extl.first, n->extl.first_length, false);
        if (st == ST_OK) st = put_char8(w, n->extl.second, n->extl.second_length, false);
      } else {
        if (st == ST_OK) st = put_counted(w, n->extl.first, n->extl.first_length);
        if (st == ST_OK) st = put_counted(w, n->extl.second, n->extl.second_length);
      }
      if (st == ST_OK) st = put_protected(w, n->extl.protected_text, n->extl.protected_length);
      if (st == ST_OK) st = put_counted(w, n->extl.fourth, n->extl.fourth_length);
      return st;
    case WN_EXTQ:
      if (version == 5) {
        st = put_header(w, type, 0, attr);
        return st != ST_OK ? st : put_int(w, 0);
      }
      break;
    default:
      break;
  }
  trace("yowtput: unknown leaf %d", type);
  return ST_TREE_CANNOT_HOLD;
}

status_t put_tree_0009(writer& w, const where_node* n) { return put_node(w, n, 9, 0); }
status_t put_tree_0007(writer& w, const where_node* n) { return put_node(w, n, 7, 0); }
status_t put_tree_0006(writer& w, const where_node* n) { return put_node(w, n, 6, 0); }
status_t put_tree(writer& w, const where_node* n) { return put_node(w, n, 5, 0); }

status_t put_tag(writer& w, const char* tag) { return put_chars(w, tag, TAG_SIZE); }

// Writes a whole stream: the outer section of outer_version and, for "0006"
// and "0007", the "0009" section with the jump offset patched in.
status_t write_stream(const where_node* tree, host_pool* pool, tree_block** first, int outer_version) {
  if (first == nullptr || pool == nullptr) return ST_BAD_ARGUMENT;
  writer w{pool};
  char outer[TAG_SIZE] = {'0', '0', '0', static_cast<char>('0' + outer_version), 0};
  status_t st = host::wzosinf(w.system_id);
  if (st == ST_OK && reserve(w, 4) == nullptr) st = ST_NO_MEMORY;  // room for L
  if (st == ST_OK) st = put_tag(w, outer);
  if (st == ST_OK) st = put_chars(w, w.system_id, SYSTEM_ID_SIZE);
  bool envelope = outer_version != 5;
  if (st == ST_OK && envelope &&
      host::wztrcrt(session_encoding(), host::ENCODING_UTF8, &w.to_utf8) != ST_OK) {
    w.to_utf8 = nullptr;
    st = ST_NO_MEMORY;
  }
  if (st == ST_OK)
    st = outer_version == 6   ? put_tree_0006(w, tree)
         : outer_version == 7 ? put_tree_0007(w, tree)
                              : put_tree(w, tree);
  if (st == ST_OK) st = put_tag(w, outer);
  if (st == ST_OK && envelope) {
    // The jump offset goes into the high halves of the outer tree's first
    // two words, which lie in the first block (offset 25 < 500 - 8).
    std::uint32_t x = w.total - TREE_START;
    std::uint8_t* record = w.first->data() + TREE_START;
    std::int32_t type = 0, count = 0;
    st = host::wzrtint(record, &type);
    if (st == ST_OK) st = host::wzrtint(record + 4, &count);
    if (st == ST_OK)
      st = host::wzctint(static_cast<std::int32_t>(static_cast<std::uint32_t>(type) | (x & 0xFFFF0000u)),
                         record);
    if (st == ST_OK)
      st =
          host::wzctint(static_cast<std::int32_t>(static_cast<std::uint32_t>(count) | (x << 16)), record + 4);
    if (st == ST_OK) st = put_tag(w, "0009");
    if (st == ST_OK) st = put_chars(w, w.system_id, SYSTEM_ID_SIZE);
    if (st == ST_OK) st = put_int(w, session_encoding());
    for (int i = 0; i < 4 && st == ST_OK; ++i) st = put_int(w, 0);
    if (st == ST_OK) st = put_tree_0009(w, tree);
    if (st == ST_OK) st = put_tag(w, "0009");
    if (st == ST_OK) st = put_tag(w, outer);
  }
  if (w.to_utf8 != nullptr) host::wztrdel(w.to_utf8);
  if (st != ST_OK) {
    free_tree_blocks(pool, w.first);
    return st;
  }
  kiv::store_u32(w.first->data(), w.total - 4);
  *first = w.first;
  return ST_OK;
}

// ---------------------------------------------------------------- reading

struct reader {
  where_session* s;
  const std::uint8_t* base;
  std::size_t size;
  std::size_t pos = 0;
  int version = 0;
  bool use_utf8 = false;       // "0009": read the UTF-8 copies (else the raw ones)
  void* transcoder = nullptr;  // to the target encoding, for the copies read
};

std::size_t remaining(const reader& r) { return r.size - r.pos; }

const std::uint8_t* take(reader& r, std::size_t n) {
  if (remaining(r) < n) return nullptr;
  const std::uint8_t* p = r.base + r.pos;
  r.pos += n;
  return p;
}

status_t get_int(reader& r, std::int32_t& v) {
  const std::uint8_t* p = take(r, 4);
  if (p == nullptr) return ST_TREE_DAMAGED;
  return host::wzrtint(p, &v) == ST_OK ? ST_OK : ST_TREE_DAMAGED;
}

// n stored characters copied into the session encoding at out.
status_t get_chars(reader& r, std::int32_t n, char* out) {
  if (n < 0) return ST_TREE_DAMAGED;
  const std::uint8_t* p = take(r, static_cast<std::size_t>(n));
  if (p == nullptr) return ST_TREE_DAMAGED;
  if (n == 0) return ST_OK;
  return host::wzsxrch(reinterpret_cast<const char*>(p), n, out) == ST_OK ? ST_OK : ST_TREE_DAMAGED;
}

// Pool memory of the session for a node text; failure answers null.
char* text_memory(reader& r, std::uint32_t size) {
  return static_cast<char*>(r.s->pool->allocate(r.s->pool, size, POOL_ZERO_FILL));
}

// A text read from the stream into session pool memory (NUL-terminated).
struct owned {
  char* text = nullptr;
  std::int32_t length = 0;
  std::uint32_t size = 0;
};

void release(reader& r, owned& t) {
  if (t.size != 0) r.s->pool->release(r.s->pool, t.text, t.size, 0);
  t = {};
}

status_t get_chars_owned(reader& r, std::int32_t n, owned& out) {
  if (n < 0 || static_cast<std::size_t>(n) > remaining(r)) return ST_TREE_DAMAGED;
  auto size = static_cast<std::uint32_t>(n) + 1;
  char* t = text_memory(r, size);
  if (t == nullptr) return ST_NO_MEMORY;
  owned o{t, n, size};
  status_t st = get_chars(r, n, t);
  if (st != ST_OK) {
    release(r, o);
    return st;
  }
  out = o;
  return ST_OK;
}

status_t get_counted(reader& r, owned& out) {
  std::int32_t n;
  status_t st = get_int(r, n);
  return st != ST_OK ? st : get_chars_owned(r, n, out);
}

// A UTF-8 or raw copy: its bytes, converted by the reader's transcoder when
// convert is set and there is one.
status_t get_copy(reader& r, bool convert, owned& out) {
  std::int32_t n;
  status_t st = get_int(r, n);
  if (st != ST_OK) return st;
  if (n < 0) return ST_TREE_DAMAGED;
  const std::uint8_t* p = take(r, static_cast<std::size_t>(n));
  if (p == nullptr) return ST_TREE_DAMAGED;
  if (convert && r.transcoder != nullptr && n > 0) {
    converted c;
    st = transcode(r.s->pool, r.transcoder, reinterpret_cast<const char*>(p), n, MAX_CONVERTED, c);
    if (st == ST_NO_MEMORY) return st;
    if (st != ST_OK) return ST_TREE_DAMAGED;
    out = {c.text, c.length, c.size};
    return ST_OK;
  }
  auto size = static_cast<std::uint32_t>(n) + 1;
  char* t = text_memory(r, size);
  if (t == nullptr) return ST_NO_MEMORY;
  if (n > 0) std::memcpy(t, p, static_cast<std::size_t>(n));
  out = {t, n, size};
  return ST_OK;
}

// Steps over a UTF-8 or raw copy.
status_t skip_copy(reader& r) {
  std::int32_t n;
  status_t st = get_int(r, n);
  if (st == ST_OK && (n < 0 || take(r, static_cast<std::size_t>(n)) == nullptr)) st = ST_TREE_DAMAGED;
  return st;
}

// "0009": the UTF-8 and the raw copy, one of them kept. "0007"/"0008": the
// UTF-8 copy.
status_t get_utf8(reader& r, owned& out) {
  if (r.version != 9) return get_copy(r, true, out);
  if (!r.use_utf8) {
    status_t st = skip_copy(r);
    return st != ST_OK ? st : get_copy(r, true, out);
  }
  owned utf8;
  status_t st = get_copy(r, true, utf8);
  if (st == ST_OK) st = skip_copy(r);
  if (st != ST_OK) {
    release(r, utf8);
    return st;
  }
  out = utf8;
  return ST_OK;
}

// An 8-character field without its trailing blanks (and NULs).
status_t get_char8z(reader& r, char* out, std::int16_t& length) {
  char field[8];
  status_t st = get_chars(r, 8, field);
  if (st != ST_OK) return st;
  int n = 8;
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == 0)) --n;
  std::memcpy(out, field, static_cast<std::size_t>(n));
  length = static_cast<std::int16_t>(n);
  return ST_OK;
}

// Copies a text into a fixed name field; a longer text cannot be held.
status_t to_field(reader& r, owned& t, char* field, std::int32_t room, std::int16_t& length,
                  bool upper_cased) {
  status_t st = ST_OK;
  if (t.length > room) {
    st = ST_TREE_DAMAGED;
  } else {
    for (std::int32_t i = 0; i < t.length; ++i)
      field[i] = upper_cased ? kiv::upper_session(t.text[i]) : t.text[i];
    length = static_cast<std::int16_t>(t.length);
  }
  release(r, t);
  return st;
}

// A text kept as a leaf string with a 16-bit length.
status_t to_string16(owned& t, char*& text, std::int16_t& length) {
  if (t.length > 0x7FFF) return ST_TREE_DAMAGED;
  text = t.length == 0 ? nullptr : t.text;
  length = static_cast<std::int16_t>(t.length);
  return ST_OK;
}

// Hex digits back into bytes, 100 digits at a time.
status_t get_hex(const char* digits, std::int32_t count, std::uint8_t* bytes) {
  for (std::int32_t i = 0; i < count; i += HEX_CHUNK / 2) {
    std::int32_t k = count - i < HEX_CHUNK / 2 ? count - i : HEX_CHUNK / 2;
    if (host::wzifmhc(digits + 2 * i, k, bytes + i) != ST_OK) return ST_TREE_DAMAGED;
  }
  return ST_OK;
}

status_t get_protected(reader& r, char*& text, std::int32_t& length) {
  owned t;
  status_t st = get_counted(r, t);
  if (st != ST_OK) return st;
  if (t.length <= 2 * MARK_SIZE || std::memcmp(t.text, MARK_OPEN, MARK_SIZE) != 0 ||
      std::memcmp(t.text + t.length - MARK_SIZE, MARK_CLOSE, MARK_SIZE) != 0) {
    text = t.length == 0 ? nullptr : t.text;
    length = t.length;
    if (t.length == 0) release(r, t);
    return ST_OK;
  }
  std::int32_t digits = t.length - 2 * MARK_SIZE;
  std::int32_t bytes = digits / 2;
  std::uint8_t* block = nullptr;
  std::int32_t p = 0;
  auto size = static_cast<std::uint32_t>(bytes);
  if (digits % 2 != 0 || bytes < 8) {
    st = ST_TREE_DAMAGED;
  } else if ((block = reinterpret_cast<std::uint8_t*>(text_memory(r, size))) == nullptr) {
    st = ST_NO_MEMORY;
  } else {
    st = get_hex(t.text + MARK_SIZE, bytes, block);
    if (st == ST_OK && host::wzrtint(block, &p) != ST_OK) st = ST_TREE_DAMAGED;
    // The plain length comes from the stream: it must name a text whose
    // enciphered form lies wholly inside the digits.
    if (st == ST_OK &&
        (p <= 0 || static_cast<std::uint32_t>(p) > CIPHER_MAX_PLAIN ||
         enciphered_size(static_cast<std::uint32_t>(p)) > static_cast<std::uint32_t>(bytes - 4)))
      st = ST_TREE_DAMAGED;
    if (st == ST_OK && zdcrypt(block + 4, bytes - 4, p) != 0) st = ST_TREE_DAMAGED;
  }
  release(r, t);
  if (st == ST_OK) {
    auto out_size = static_cast<std::uint32_t>(p) + 1;
    char* out = text_memory(r, out_size);
    if (out == nullptr) {
      st = ST_NO_MEMORY;
    } else if (host::wzrtchr(reinterpret_cast<const char*>(block + 4), p, out) != ST_OK) {
      r.s->pool->release(r.s->pool, out, out_size, 0);
      st = ST_TREE_DAMAGED;
    } else {
      text = out;
      length = p;
    }
  }
  if (block != nullptr) r.s->pool->release(r.s->pool, block, size, 0);
  return st;
}

status_t get_options(reader& r, where_option_item*& options) {
  std::int32_t k;
  status_t st = get_int(r, k);
  if (st != ST_OK) return st;
  if (k == 0) {
    options = nullptr;
    return ST_OK;
  }
  if (k != 1 && k != 2) return ST_TREE_DAMAGED;
  std::uint32_t size = 3 * sizeof(where_option_item);
  auto* items = reinterpret_cast<where_option_item*>(text_memory(r, size));
  if (items == nullptr) return ST_NO_MEMORY;
  for (int i = 0; i < 3 && st == ST_OK; ++i) {
    if (k == 2) st = get_int(r, items[i].kind);
    const std::uint8_t* p = st == ST_OK ? take(r, 8) : nullptr;
    if (p == nullptr) {
      st = ST_TREE_DAMAGED;
      break;
    }
    std::memcpy(items[i].value, p, 8);
    if (k == 1) {
      static const std::uint8_t blanks[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
      items[i].kind = std::memcmp(p, blanks, 8) == 0 ? 0 : 2;
    }
  }
  if (st != ST_OK) {
    r.s->pool->release(r.s->pool, items, size, 0);
    return st;
  }
  options = items;
  return ST_OK;
}

// A character literal's text: inline when short, else kept in the pool.
void set_literal_text(reader& r, where_node* n, owned& t) {
  n->litc.length = t.length;
  if (t.length <= LITC_INLINE_MAX) {
    if (t.length > 0) std::memcpy(n->litc.inline_text, t.text, static_cast<std::size_t>(t.length));
    n->litc.inline_text[t.length] = 0;
    n->litc.text = n->litc.inline_text;
    release(r, t);
  } else {
    n->litc.text = t.text;
  }
}

status_t get_node(reader& r, where_node* n, int depth);

// One leaf record of each node kind, the reading half of put_node's switch
// and kept whole like it: a case per node kind.
status_t get_leaf(reader& r, where_node* n, std::int32_t type, std::int32_t count) {
  const int v = r.version;
  status_t st = ST_OK;
  owned t;
  switch (type) {
    case WN_NULL:
    case WN_STAR:
    case WN_USER:
    case WN_BYNM:
      n->type = static_cast<std::int16_t>(type);
      return ST_OK;
    case WN_NAME:
    case WN_FNAM:
    case WN_WNAM:
    case WN_ANAM:
    case WN_HNAM:
    case WN_XNAM:
    case WN_FUNC: {
      if (type == WN_FUNC && v <= 3) break;
      bool function = type == WN_FNAM || type == WN_FUNC;
      n->type = static_cast<std::int16_t>(type == WN_FUNC ? WN_FNAM : type);
      if (v <= 5) {
        std::int32_t ignored;
        st = get_int(r, ignored);
        if (st == ST_OK) st = get_char8z(r, n->name.name, n->name.name_length);
        if (st == ST_OK && function)
          for (int i = 0; i < n->name.name_length; ++i) n->name.name[i] = kiv::upper_session(n->name.name[i]);
      } else {
        st = (type == WN_FUNC || v == 6) ? get_counted(r, t) : get_utf8(r, t);
        if (st == ST_OK) st = to_field(r, t, n->name.name, WHERE_NAME_ROOM, n->name.name_length, function);
      }
      if (st == ST_OK && type == WN_NAME) {
        std::int32_t value_length, offset, variable;
        st = get_int(r, value_length);
        if (st == ST_OK) st = get_int(r, offset);
        if (st == ST_OK) st = get_int(r, variable);
        if (st == ST_OK) {
          n->name.value_length = static_cast<std::int16_t>(value_length);
          n->name.offset = offset;
          n->name.variable_number = (v == 7 || v <= 5) ? static_cast<std::int16_t>(variable) : variable;
        }
      }
      return st;
    }
    case WN_LITN: {
      n->type = WN_LITN;
      int origin = v <= 3 ? 0 : r.s->stored_origin;
      const std::uint8_t* p = take(r, origin == 0 ? 8 : 16);
      if (p == nullptr) return ST_TREE_DAMAGED;
      if (origin == 2) {
        std::memcpy(&n->litn.value, p + 8, 8);
      } else if (host::wzrtdbl(p, &n->litn.value) != ST_OK) {
        return ST_TREE_DAMAGED;
      }
      if (v != 2) st = get_int(r, n->litn.date_kind);
      return st;
    }
    case WN_LITC:
    case WN_LABL:
      n->type = static_cast<std::int16_t>(type);
      if (v >= 7) {
        st = get_utf8(r, t);
      } else {
        // count characters, the last of them the NUL.
        st = get_chars_owned(r, count < 0 ? -1 : count, t);
        if (st == ST_OK && t.length > 0) t.text[--t.length] = 0;
      }
      if (st == ST_OK) set_literal_text(r, n, t);
      return st;
    case WN_TABL: {
      n->type = WN_TABL;
      st = get_chars(r, 8, n->tabl.table);
      if (st != ST_OK) return st;
      if (v <= 5) {
        st = get_char8z(r, n->tabl.member, n->tabl.member_length);
      } else {
        st = get_counted(r, t);
        if (st == ST_OK) st = to_field(r, t, n->tabl.member, WHERE_NAME_ROOM, n->tabl.member_length, false);
      }
      if (st != ST_OK) return st;
      st = v >= 7 ? get_utf8(r, t) : get_chars_owned(r, count < 0 ? -1 : count, t);
      if (st == ST_OK) st = to_string16(t, n->tabl.string, n->tabl.string_length);
      if (st != ST_OK) {
        release(r, t);
        return st;
      }
      if (t.length == 0) release(r, t);
      if (v >= 4) st = get_options(r, n->tabl.options);
      return st;
    }
    case WN_JTAG: {
      n->type = WN_JTAG;
      std::int32_t a, b, c;
      st = get_int(r, a);
      if (st == ST_OK) st = get_int(r, b);
      if (st == ST_OK) st = get_int(r, c);
      if (st == ST_OK) {
        n->jtag.first = a;
        n->jtag.second = static_cast<std::int16_t>(b);
        n->jtag.third = (v == 4 || v == 5) ? static_cast<std::int16_t>(c) : c;
      }
      return st;
    }
    case WN_FMT: {
      n->type = WN_FMT;
      if (v <= 5) {
        st = get_char8z(r, n->fmt.name, n->fmt.name_length);
      } else {
        st = get_counted(r, t);
        if (st == ST_OK) st = to_field(r, t, n->fmt.name, sizeof n->fmt.name, n->fmt.name_length, false);
      }
      std::int32_t width, decimals;
      if (st == ST_OK) st = get_int(r, width);
      if (st == ST_OK) st = get_int(r, decimals);
      if (st == ST_OK) {
        n->fmt.width = static_cast<std::int16_t>(width);
        n->fmt.decimals = static_cast<std::int16_t>(decimals);
      }
      return st;
    }
    case WN_SOBT: {
      if (v <= 3) break;
      n->type = WN_SOBT;
      if (v <= 5) {
        char second[8];
        std::int16_t second_length = 0;
        st = get_char8z(r, n->sobt.first, n->sobt.first_length);
        if (st == ST_OK) st = get_char8z(r, second, second_length);
        if (st == ST_OK && second_length > 0) {
          char* s2 = text_memory(r, static_cast<std::uint32_t>(second_length) + 1);
          if (s2 == nullptr) return ST_NO_MEMORY;
          std::memcpy(s2, second, static_cast<std::size_t>(second_length));
          n->sobt.second = s2;
          n->sobt.second_length = second_length;
        }
      } else {
        st = get_counted(r, t);
        if (st == ST_OK) st = to_field(r, t, n->sobt.first, WHERE_NAME_ROOM, n->sobt.first_length, false);
        if (st == ST_OK) st = get_counted(r, t);
        if (st == ST_OK) {
          st = to_string16(t, n->sobt.second, n->sobt.second_length);
          if (st != ST_OK || t.length == 0) release(r, t);
        }
      }
      if (st == ST_OK) st = get_int(r, n->sobt.value);
      return st;
    }
    case WN_EXTL: {
      if (v <= 3) break;
      n->type = WN_EXTL;
      if (v <= 5) {
        char field[8];
        std::int16_t length = 0;
        for (int k = 0; k < 2 && st == ST_OK; ++k) {
          st = get_char8z(r, field, length);
          if (st == ST_OK && length > 0) {
            char* s2 = text_memory(r, static_cast<std::uint32_t>(length) + 1);
            if (s2 == nullptr) return ST_NO_MEMORY;
            std::memcpy(s2, field, static_cast<std::size_t>(length));
            (k == 0 ? n->extl.first : n->extl.second) = s2;
            (k == 0 ? n->extl.first_length : n->extl.second_length) = length;
          }
        }
      } else {
        for (int k = 0; k < 2 && st == ST_OK; ++k) {
          st = get_counted(r, t);
          if (st == ST_OK) {
            st = k == 0 ? to_string16(t, n->extl.first, n->extl.first_length)
                        : to_string16(t, n->extl.second, n->extl.second_length);
            if (st != ST_OK || t.length == 0) release(r, t);
          }
        }
      }
      if (st == ST_OK) st = get_protected(r, n->extl.protected_text, n->extl.protected_length);
      if (st == ST_OK) st = get_counted(r, t);
      if (st == ST_OK) {
        n->extl.fourth = t.length == 0 ? nullptr : t.text;
        n->extl.fourth_length = t.length;
        if (t.length == 0) release(r, t);
      }
      return st;
    }
    default:
      break;
  }
  trace("yowtget: unknown leaf %d.", type);
  return ST_TREE_CANNOT_HOLD;
}

// One node record (and its children) into n.
status_t get_node(reader& r, where_node* n, int depth) {
  if (depth > TREE_STREAM_MAX_DEPTH) return ST_TREE_DAMAGED;
  std::int32_t type, count, attr;
  status_t st = get_int(r, type);
  if (st == ST_OK) st = get_int(r, count);
  if (st == ST_OK) st = get_int(r, attr);
  if (st != ST_OK) return st;
  n->length_attribute = static_cast<std::int16_t>(attr);
  if (r.version == 9 && type == ABSENT_CHILD) {
    n->type = ABSENT_CHILD;
    return ST_OK;
  }
  if (!where_is_operator(type)) return get_leaf(r, n, type, count);
  // Only codes that name an operator; a child record takes at least 12 bytes.
  if (type > 0x7FFF || where_node_name(type) == nullptr || count < 0 ||
      static_cast<std::size_t>(count) > remaining(r) / RECORD_HEADER)
    return ST_TREE_DAMAGED;
  n->type = static_cast<std::int16_t>(type);
  chain_tail tail;
  for (std::int32_t i = 0; i < count; ++i) {
    where_node* child = yowralc(r.s, WN_NULL);
    append_child(r.s, n, child, tail);
    st = get_node(r, child, depth + 1);
    if (st != ST_OK) return st;
    if (r.version == 9 && child->type == ABSENT_CHILD) {
      tail.holder->op.child[i % WHERE_SLOTS] = nullptr;
      yowrfre(r.s, &child);
    }
  }
  return ST_OK;
}

status_t get_tree_version(reader& r, where_node* n, int version) {
  r.version = version;
  return get_node(r, n, 0);
}
status_t get_tree_0002(reader& r, where_node* n) { return get_tree_version(r, n, 2); }
status_t get_tree_0003(reader& r, where_node* n) { return get_tree_version(r, n, 3); }
status_t get_tree_00045(reader& r, where_node* n, int version) { return get_tree_version(r, n, version); }
status_t get_tree_0006(reader& r, where_node* n) { return get_tree_version(r, n, 6); }
status_t get_tree_0007(reader& r, where_node* n) { return get_tree_version(r, n, 7); }
status_t get_tree_0008(reader& r, where_node* n) { return get_tree_version(r, n, 8); }
status_t get_tree_0009(reader& r, where_node* n) { return get_tree_version(r, n, 9); }

// One tagged section at r.pos into n, for the target encoding.
status_t get_a_tree(reader& r, where_node* n, std::int32_t target, bool may_jump) {
  const std::size_t tag_at = r.pos;
  char tag[TAG_SIZE];
  if (get_chars(r, TAG_SIZE, tag) != ST_OK) return ST_TREE_DAMAGED;
  int version = 0;
  for (int i = 0; i < 4; ++i) {
    if (tag[i] < '0' || tag[i] > '9') return ST_TREE_DAMAGED;
    version = version * 10 + (tag[i] - '0');
  }
  if (version < 2 || version > 9) return ST_TREE_DAMAGED;
  if (version <= 4) {
    r.s->stored_origin = 0;
  } else {
    char stored[SYSTEM_ID_SIZE], running[SYSTEM_ID_SIZE];
    if (get_chars(r, SYSTEM_ID_SIZE, stored) != ST_OK) return ST_TREE_DAMAGED;
    if (host::wzosinf(running) != ST_OK) std::memset(running, 0, sizeof running);
    r.s->stored_origin = std::memcmp(stored, running, SYSTEM_ID_SIZE) == 0 ? 2 : 1;
  }
  const std::size_t tree_at = r.pos;
  if (version == 6 || version == 7) {
    const std::uint8_t* record = r.base + tree_at;
    std::int32_t type = 0, count = 0;
    if (remaining(r) < 8 || host::wzrtint(record, &type) != ST_OK ||
        host::wzrtint(record + 4, &count) != ST_OK)
      return ST_TREE_DAMAGED;
    std::uint32_t x =
        (static_cast<std::uint32_t>(type) & 0xFFFF0000u) | (static_cast<std::uint32_t>(count) >> 16);
    if (x != 0) {
      if (!may_jump || x > remaining(r)) return ST_TREE_DAMAGED;
      r.pos = tree_at + x;
      return get_a_tree(r, n, target, false);
    }
  }
  status_t st = ST_OK;
  void* transcoder = nullptr;
  bool use_utf8 = false;
  if (version >= 7) {
    use_utf8 = true;
    std::int32_t stored_encoding = 0;
    if (version == 9) {
      st = get_int(r, stored_encoding);
      if (st != ST_OK) return st;
      use_utf8 = host::wztrcrt(stored_encoding, target, &transcoder) != ST_OK;
      if (use_utf8) transcoder = nullptr;
    }
    if (use_utf8 && host::wztrcrt(host::ENCODING_UTF8, target, &transcoder) != ST_OK) return ST_TREE_DAMAGED;
    if (version >= 8 && take(r, 16) == nullptr) st = ST_TREE_DAMAGED;
  }
  r.use_utf8 = use_utf8;
  r.transcoder = transcoder;
  if (st == ST_OK) {
    switch (version) {
      case 2:
        st = get_tree_0002(r, n);
        break;
      case 3:
        st = get_tree_0003(r, n);
        break;
      case 4:
      case 5:
        st = get_tree_00045(r, n, version);
        break;
      case 6:
        st = get_tree_0006(r, n);
        break;
      case 7:
        st = get_tree_0007(r, n);
        break;
      case 8:
        st = get_tree_0008(r, n);
        break;
      default:
        st = get_tree_0009(r, n);
        break;
    }
  }
  if (transcoder != nullptr) host::wztrdel(transcoder);
  r.transcoder = nullptr;
  if (st != ST_OK) return st;
  const std::uint8_t* closing = take(r, TAG_SIZE);
  if (closing == nullptr || std::memcmp(closing, r.base + tag_at, TAG_SIZE) != 0) return ST_TREE_DAMAGED;
  return ST_OK;
}

status_t read_stream(where_session* s, const void* position, std::int32_t length, where_node* node,
                     std::int32_t target) {
  if (s == nullptr || s->pool == nullptr || position == nullptr || length < 0 || node == nullptr)
    return ST_BAD_ARGUMENT;
  reader r{s, static_cast<const std::uint8_t*>(position), static_cast<std::size_t>(length)};
  return get_a_tree(r, node, target, true);
}

status_t read_new_tree(where_session* s, const void* position, std::int32_t length, where_node** tree,
                       std::int32_t target) {
  if (tree == nullptr) return ST_BAD_ARGUMENT;
  where_node* root = yowralc(s, WN_NULL);
  status_t st = read_stream(s, position, length, root, target);
  if (st != ST_OK) {
    yowrfrt(s, &root);
    return st;
  }
  *tree = root;
  return ST_OK;
}

}  // namespace

void free_tree_blocks(host_pool* pool, tree_block* first) {
  while (first != nullptr) {
    tree_block* next = first->next;
    pool->release(pool, first, tree_block_bytes(first), 0);
    first = next;
  }
}

extern "C" status_t yowtput(const where_node* tree, host_pool* pool, tree_block** first) {
  return write_stream(tree, pool, first, 6);
}
extern "C" status_t yowtput9(const where_node* tree, host_pool* pool, tree_block** first) {
  return write_stream(tree, pool, first, 7);
}
extern "C" status_t yowtput6(const where_node* tree, host_pool* pool, tree_block** first) {
  return write_stream(tree, pool, first, 5);
}

extern "C" status_t yowtget(const void* position, std::int32_t length, where_node** tree) {
  return read_new_tree(current_session(), position, length, tree, session_encoding());
}
extern "C" status_t yowrtget(task_control_record* owner, const void* position, std::int32_t length,
                             where_node** tree) {
  return read_new_tree(yowrinit(owner, 0), position, length, tree, session_encoding());
}
extern "C" status_t yowrtgt9(task_control_record* owner, const void* position, std::int32_t length,
                             where_node** tree, std::int32_t target_encoding) {
  return read_new_tree(yowrinit(owner, 0), position, length, tree, target_encoding);
}
extern "C" status_t yowrtgt(where_session* s, const void* position, std::int32_t length, where_node* node) {
  return read_stream(s, position, length, node, session_encoding());
}

}  // namespace filtr
