// Callers' stubs of kivfiltr's routine table xwhrtbl (table 37), for the
// entries built so far. The WHERE session is opaque to callers.
#pragma once

#include "host/data_sets.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/where_node.h"

// The name callback of resolution: called once per NAME leaf with the
// caller's user word; it binds the leaf (length attribute, value length,
// record offset, variable number, indirection kind, accessor) or rewrites it
// into a literal, and answers a status.
using where_name_callback = status_t(where_node* leaf, void* user);
// A NAME leaf's accessor (with a nonzero indirection kind): stores the
// value's address and length (negative: numeric of that width; positive: a
// text) and answers 0, or nonzero when it has no value.
using where_accessor = std::int32_t(void* user, const void* record, const void** value, std::int32_t* length);
// A data reference's kind-8 callback: answers the truth and fills result.
using where_reference_callback = std::int32_t(void* address, const void* record, where_node* result);

// One chunk of printed WHERE text, allocated zero-filled from the caller's
// pool and handed to the caller: capacity bytes of text follow the header
// (then 4 spare bytes); used of them are written; not NUL-terminated.
struct say_chunk {
  say_chunk* next;
  std::int32_t push_kind;     // of the WHERE-stack clause (0 outside stack printing)
  std::int32_t clause_index;  // its position in the stack
  std::int32_t capacity;
  std::int32_t used;
  char* text() { return reinterpret_cast<char*>(this + 1); }
};

namespace host {

KIV_STUB(tables::WHERE, 9, std::int32_t, xoweval, (where_node * tree, const void* record, where_node* result),
         (tree, record, result))
KIV_STUB(tables::WHERE, 11, where_node*, xowgetf, (const where_node* node, std::int32_t i), (node, i))
KIV_STUB(tables::WHERE, 52, status_t, xowrslv, (open_data_set * data_set, where_node* tree), (data_set, tree))
KIV_STUB(tables::WHERE, 54, void*, xowrinit, (task_control_record * owner, std::int32_t mode), (owner, mode))
KIV_STUB(tables::WHERE, 55, status_t, xowrpars,
         (task_control_record * owner, const char* text, std::int32_t length, where_node** tree),
         (owner, text, length, tree))
KIV_STUB(tables::WHERE, 59, void*, xowrgcb, (task_control_record * owner), (owner))
KIV_STUB(tables::WHERE, 60, void, xowrterm, (task_control_record * owner), (owner))
KIV_STUB(tables::WHERE, 64, void, xowrfret, (task_control_record * owner, where_node** tree), (owner, tree))
KIV_STUB(tables::WHERE, 65, status_t, xowrcusr,
         (task_control_record * owner, where_node* tree, where_name_callback* callback, void* user),
         (owner, tree, callback, user))
KIV_STUB(tables::WHERE, 72, where_node*, xowrcpyt, (task_control_record * owner, const where_node* tree),
         (owner, tree))

KIV_STUB(tables::WHERE, 76, status_t, xowrsod,
         (task_control_record * owner, host_pool* pool, where_node* tree, std::int32_t chunk_size,
          std::int32_t fill_limit, std::int32_t* count, say_chunk** first),
         (owner, pool, tree, chunk_size, fill_limit, count, first))
KIV_STUB(tables::WHERE, 77, status_t, xowrsyq,
         (task_control_record * owner, host_pool* pool, where_node* tree, std::int32_t chunk_size,
          std::int32_t fill_limit, std::int32_t* count, say_chunk** first),
         (owner, pool, tree, chunk_size, fill_limit, count, first))

}  // namespace host

// A block of a tree stream as the stream writers hand it out (xowtput):
// allocated from the pool given to the writer, capacity data bytes follow
// the header and used of them hold stream bytes; the block's size is the
// header plus capacity. The stream is the used bytes of all blocks in chain
// order; the caller owns the chain and returns every block to that pool.
struct stored_tree_block {
  stored_tree_block* next;
  std::int32_t used;
  std::int32_t capacity;
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }
};
inline std::uint32_t stored_tree_block_bytes(const stored_tree_block* b) {
  return static_cast<std::uint32_t>(sizeof(stored_tree_block)) + static_cast<std::uint32_t>(b->capacity);
}

// The head of a WHERE session as callers may read it (xowrgcb): its owner
// and the pool that its nodes and long literal texts come from. Memory a
// caller takes from that pool for a node of the session is released with the
// pool, never one block at a time.
struct where_session_head {
  char eye_catcher[6];  // "YOWSTR"
  task_control_record* owner;
  host_pool* pool;
};

namespace host {

// Writes tree as a versioned stream in a chain of blocks from pool; on
// success *first receives the chain, on failure nothing is handed out.
KIV_STUB(tables::WHERE, 44, status_t, xowtput, (const where_node* tree, host_pool* pool, stored_tree_block** first),
         (tree, pool, first))
// Reads a tree of the owner's session from the length stream bytes at
// position (the bytes after the stream's own length word); *tree is set only
// on success.
KIV_STUB(tables::WHERE, 62, status_t, xowrtget,
         (task_control_record * owner, const void* position, std::int32_t length, where_node** tree),
         (owner, position, length, tree))
// Optimises a resolved tree in place.
KIV_STUB(tables::WHERE, 70, void, xowrtran, (task_control_record * owner, where_node* tree, void* unused),
         (owner, tree, unused))

}  // namespace host
