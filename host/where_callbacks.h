// The callbacks and records exchanged with kivfiltr's routine table
// xwhrtbl (table 37, host/where_table.h).
#pragma once

#include "host/types.h"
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
