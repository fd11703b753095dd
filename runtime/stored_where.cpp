// Stored WHERE trees in item stores.
//
// Item layout written by qissw (pack formats "si" then "*b" per chunk;
// offsets from where the tree starts, which the item writer keeps aligned):
//
// | field          | type    | align | content                                   |
// |----------------|---------|-------|-------------------------------------------|
// | chunk count    | u16     | 2     | number of chunks that follow              |
// | total length   | u32     | 4     | sum of the chunk lengths                  |
// | per chunk:     |         |       |                                           |
// |   length n     | u32     | 4     | bytes in this chunk                       |
// |   bytes        | n bytes | 1     | the next n bytes of the tree stream       |
//
// The chunks are the blocks of kivfiltr's tree stream in order; together
// they are the stream, whose first 4 bytes are its own length word L (the
// number of stream bytes after it, little-endian). Invariants a reader
// checks: total >= 4, the chunk lengths add up to exactly total, and
// L <= total - 4. A damaged item gives ST_BAD_STREAM, a read past the end
// of the item ST_FAIL; nothing is allocated beyond the bytes the item holds.
// A null tree is stored as the stream of a lone absent node and reads back
// as null.
//
// Converted literal: a character literal (LITC) with a non-empty text is
// kept as a tag leaf (JTAG) whose first integer is the text's 16-bit index
// in the object's string table (0 to 0xFFFE); the literal's length field is
// left as it was. Literals of length 0 are not converted and travel inside
// the stream.
#include "runtime/stored_where.h"

#include <cstring>

#include "host/item_store_services.h"
#include "host/status.h"
#include "host/supervisor_memory.h"
#include "host/types.h"
#include "host/where_callbacks.h"
#include "host/where_node.h"
#include "host/where_table.h"
#include "runtime/string_tables.h"
#include "runtime/support/bytes.h"
#include "runtime/text_service.h"

namespace qis {

namespace {

status_t to_index(where_node* n, string_table_record* table) {
  if (n->litc.length <= 0 || n->litc.text == nullptr) return ST_OK;
  if (table == nullptr) return ST_BAD_ARGUMENT;
  text_handle h = qisstxt(table->manager, n->litc.text, n->litc.length);
  if (h == nullptr) return ST_NO_MEMORY;
  std::uint16_t index = NO_INDEX;
  status_t st = qissstr(table, h, &index, 0);
  if (st_failed(st)) return st;
  if (index == NO_INDEX) return ST_STRING_WRITE;
  const std::int32_t length = n->litc.length;
  n->type = WN_JTAG;
  n->jtag.first = index;
  n->jtag.second = 0;
  n->litc.length = length;  // the length field stays (it is the tag's third word)
  return ST_OK;
}

status_t to_text(where_node* n, string_table_record* table, task_control_record* owner) {
  // Indexes are 16-bit and unsigned; anything else is a damaged tree.
  const std::int32_t index = n->jtag.first;
  if (index < 0 || index >= NO_INDEX) return ST_BAD_STREAM;
  if (table == nullptr) return ST_BAD_ARGUMENT;
  text_handle h = nullptr;
  status_t st = qisrstr(table, &h, index);
  if (st_failed(st)) return st;
  if (h == nullptr) return ST_BAD_STREAM;
  const char* text = nullptr;
  std::int32_t length = 0;
  st = qisgstr(table->manager, h, &text, &length);
  if (st_failed(st)) return st;
  if (length < 0 || (length > 0 && text == nullptr)) return ST_BAD_STREAM;
  char* place = n->litc.inline_text;
  if (length > WHERE_INLINE_TEXT - 1) {
    // Long texts live in the session's pool like the stream reader's own.
    host::xowrinit(owner, 0);
    auto* s = static_cast<where_session_head*>(host::xowrgcb(owner));
    if (s == nullptr || s->pool == nullptr) return ST_NO_MEMORY;
    place = static_cast<char*>(s->pool->allocate(s->pool, static_cast<std::uint32_t>(length) + 1, 0x2000));
    if (place == nullptr) return ST_NO_MEMORY;
  }
  if (length > 0) std::memmove(place, text, static_cast<std::size_t>(length));
  place[length] = 0;
  n->type = WN_LITC;
  n->litc.text = place;
  n->litc.length = length;
  return ST_OK;
}

status_t convert(where_node* n, string_table_record* table, bool out, task_control_record* owner, int depth) {
  if (n == nullptr) return ST_OK;
  if (depth > STORED_TREE_MAX_DEPTH) return ST_BAD_STREAM;
  if (out && n->type == WN_LITC) return to_index(n, table);
  if (!out && n->type == WN_JTAG) return to_text(n, table, owner);
  if (!where_is_operator(n->type)) return ST_OK;
  const std::int32_t count = n->op.count;
  for (std::int32_t i = 0; i < count; ++i) {
    where_node* child = i < WHERE_SLOTS ? n->op.child[i] : host::xowgetf(n, i);
    status_t st = convert(child, table, out, owner, depth + 1);
    if (st_failed(st)) return st;
  }
  return ST_OK;
}

}  // namespace

extern "C" {

status_t qisswi(where_node* tree, string_table_record* table, std::int32_t direction,
                task_control_record* owner) {
  if (tree == nullptr) return ST_OK;
  return convert(tree, table, direction != 0, owner, 0);
}

status_t qissw(where_node* tree, host_pool* pool, void* token, string_table_record* table,
               std::int32_t convert) {
  if (pool == nullptr || token == nullptr) return ST_BAD_ARGUMENT;
  status_t st = ST_OK;
  if (convert != 0) {
    st = qisswi(tree, table, 1, host::xmpownr(pool));
    if (st_failed(st)) return st;
  }
  stored_tree_block* first = nullptr;
  st = host::xowtput(tree, pool, &first);
  if (st_failed(st)) return st;

  std::uint32_t count = 0, total = 0;
  bool too_long = false;
  for (const stored_tree_block* b = first; b != nullptr; b = b->next) {
    ++count;
    const std::uint32_t used = b->used < 0 ? 0 : static_cast<std::uint32_t>(b->used);
    if (used > 0xFFFFFFFFu - total) too_long = true;
    total += used;
  }
  // The count is a u16 on disk: a stream of more blocks cannot be stored.
  if (count > 0xFFFF || too_long) st = ST_STRING_WRITE;
  if (!st_failed(st)) st = host::xyswrit(token, "si", static_cast<int>(count), static_cast<int>(total));
  status_t written = st;
  for (stored_tree_block* b = first; b != nullptr;) {
    stored_tree_block* next = b->next;
    if (!st_failed(written)) {
      status_t w = host::xyswrit(token, "*b", static_cast<int>(b->used < 0 ? 0 : b->used), b->data());
      if (st_failed(w)) written = w;
    }
    pool->release(pool, b, stored_tree_block_bytes(b), 0);
    b = next;
  }
  return st_failed(written) ? written : st;
}

status_t qisrw(where_node** tree_out, host_pool* pool, tag_stream* stream, string_table_record* table,
               std::int32_t convert) {
  if (tree_out == nullptr || pool == nullptr || stream == nullptr) return ST_BAD_ARGUMENT;
  std::uint16_t count = 0;
  std::uint32_t total = 0;
  status_t st = read_u16(stream, &count);
  if (!st_failed(st)) st = read_u32(stream, &total);
  if (st_failed(st)) return st;
  // Every chunk carries at least its length word, so the stored total can
  // never exceed what is left of the item.
  if (total > bytes_left(stream)) return ST_FAIL;
  if (total < 4 || count == 0) return ST_BAD_STREAM;

  auto* buffer = static_cast<std::uint8_t*>(pool->allocate(pool, total, 0));
  if (buffer == nullptr) return ST_NO_MEMORY;
  std::uint32_t filled = 0;
  for (std::uint32_t i = 0; i < count && !st_failed(st); ++i) {
    std::uint32_t n = 0;
    st = read_u32(stream, &n);
    if (st_failed(st)) break;
    if (n > total - filled) {
      st = ST_BAD_STREAM;
      break;
    }
    st = read_bytes(stream, buffer + filled, n);
    filled += n;
  }
  if (!st_failed(st) && filled != total) st = ST_BAD_STREAM;
  std::uint32_t length = 0;
  if (!st_failed(st) &&
      (!kiv::load_u32(std::span<const std::uint8_t>(buffer, total), 0, length) || length > total - 4))
    st = ST_BAD_STREAM;

  where_node* tree = nullptr;
  task_control_record* owner = st_failed(st) ? nullptr : host::xmpownr(pool);
  if (!st_failed(st)) st = host::xowrtget(owner, buffer + 4, static_cast<std::int32_t>(length), &tree);
  // A null tree is written as a lone absent-node record: it reads back as null.
  if (!st_failed(st) && tree != nullptr && (tree->type == WN_NULL || tree->type == WN_LFHI))
    host::xowrfret(owner, &tree);
  if (!st_failed(st) && convert != 0) {
    st = qisswi(tree, table, 0, owner);
    // A tree whose texts cannot be restored is of no use: nothing is handed out.
    if (st_failed(st)) host::xowrfret(owner, &tree);
  }
  if (!st_failed(st)) *tree_out = tree;
  pool->release(pool, buffer, total, 0);
  return st;
}

}  // extern "C"

}  // namespace qis
