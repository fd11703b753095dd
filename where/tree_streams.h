// Stored WHERE tree streams: the writers that turn a tree into a versioned
// byte stream in a chain of blocks, and the readers that rebuild a tree from
// such a stream. The layout is drawn at the top of tree_streams.cpp.
#pragma once

#include <cstdint>

#include "host/types.h"
#include "host/where_node.h"
#include "where/session.h"

namespace filtr {

constexpr status_t ST_TREE_DAMAGED = 0x8001D00E;      // bad tag or version, unreadable or truncated stream
constexpr status_t ST_TREE_CANNOT_HOLD = 0x8001C80B;  // a leaf (or value) the version cannot hold

// Trees nested deeper than this are neither written nor read.
constexpr int TREE_STREAM_MAX_DEPTH = 1000;

// One block of a writer's output, allocated zero-filled from the caller's
// pool: capacity data bytes follow the header (500, or exactly one item's
// size when that item is larger), used of them hold stream bytes. The stream
// is the used bytes of all blocks in chain order.
struct tree_block {
  tree_block* next;
  std::int32_t used;
  std::int32_t capacity;
  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }
};
constexpr std::int32_t TREE_BLOCK_DATA = 500;

// The size of a block as it was allocated (what the pool's release wants).
inline std::uint32_t tree_block_bytes(const tree_block* b) {
  return static_cast<std::uint32_t>(sizeof(tree_block)) + static_cast<std::uint32_t>(b->capacity);
}
// Releases every block of a chain to the pool it came from.
void free_tree_blocks(host_pool* pool, tree_block* first);

extern "C" {
// Writers: on success *first receives the first block of the chain (the
// caller owns the chain and frees it); on failure nothing is handed out.
// yowtput: a "0006" envelope with a "0009" section; yowtput9: a "0007"
// envelope with a "0009" section; yowtput6: a "0005" stream alone.
status_t yowtput(const where_node* tree, host_pool* pool, tree_block** first);
status_t yowtput9(const where_node* tree, host_pool* pool, tree_block** first);
status_t yowtput6(const where_node* tree, host_pool* pool, tree_block** first);

// Readers. position is the address of the first tag (just after the length
// word) and length the number of stream bytes there (the stored length word,
// or fewer when the caller holds fewer); no byte outside them is read. On
// success *tree receives a new tree of the session; on failure *tree is left
// alone and the partly read tree is freed.
status_t yowtget(const void* position, std::int32_t length, where_node** tree);
status_t yowrtget(task_control_record* owner, const void* position, std::int32_t length, where_node** tree);
status_t yowrtgt9(task_control_record* owner, const void* position, std::int32_t length, where_node** tree,
                  std::int32_t target_encoding);
// Reads into a node of the session (a fresh node from yowralc).
status_t yowrtgt(where_session* s, const void* position, std::int32_t length, where_node* node);
}

}  // namespace filtr
