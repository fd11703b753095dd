// QIS.DATATREE: an output whose content is a hierarchy. Every OM_PUT adds
// one node at a level (item 1), keeping a copy of the call's argument
// items; the whole tree is handed to every registered reader when the
// object terminates. The object persists its nodes (OM_PERSIST_DATA),
// rebuilds itself from a persisted copy (OM_START_SOURCE) and dumps itself
// to the log (OM_DUMP).
//
// The node records live in memory only, in chunks from the object's pool
// (native pointers); they go with the pool. A persisted copy is the item
// "_buffers_" of the object's store (pack-format letters, machine byte
// order, values aligned to their size, offsets from the start of the item):
//
//   offset  width  field
//   0       4      a word put first by the writer of the item (not used here)
//   4       4      "i" node count N
//   8       ...    N nodes in pre-order (a node, then its children in
//                  order), each: its argument items as one parameter-block
//                  item (an item list), then "i" its level (the root 1)
#pragma once

#include <cstdint>

#include "data/dsuper.h"
#include "data/rows.h"
#include "host/item_store_records.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/types.h"

namespace qis {

constexpr status_t ST_LEVEL_OUT_OF_ORDER = 0x801223E1;  // a put's level does not follow the tree

constexpr std::int32_t KEY_NODE_COUNT = 327;
constexpr std::int32_t KEY_ROOT_NODE = 328;

constexpr std::int32_t TREE_NODES_PER_CHUNK = 20;
constexpr std::int32_t TREE_LEVEL_SLOTS = 10;

struct tree_node {
  tree_node* next_sibling;
  tree_node* first_child;
  argument_item* items;  // the put's items: an item-list head (key 0, type 28)
  std::int32_t spare;    // 0
};

// Nodes are taken from chunks, newest first; the nodes follow the header.
struct node_chunk {
  std::int32_t used;
  node_chunk* previous;
};

inline tree_node* chunk_nodes(node_chunk* c) { return reinterpret_cast<tree_node*>(c + 1); }

// One reader registration. `reference` sits in the reader object's chain of
// reference cells and names the reader field, so deleting the reader clears
// it; a cleared registration is skipped when the tree is handed over.
struct tree_transfer {
  tree_transfer* next;  // reader list, or the free list once unregistered
  void* reader;
  reference_node reference;
  std::int32_t method_id;
  argument_item* datum;  // the reader's own items (KEY_DATUM)
  std::int16_t datum_count;
};

struct tree_fields {
  tree_node* root;             // KEY_ROOT_NODE
  std::int32_t current_level;  // of the node put last; 0 while empty
  std::int32_t level_slots;
  tree_node** levels;  // levels[L - 1]: the node put last at level L
  tree_transfer* free_transfers;
  tree_transfer* first_reader;
  tree_transfer* last_reader;
  argument_item call_items[3];  // root, flush mode, the reader's own items
  node_chunk* current_chunk;
  std::int32_t nodes_per_chunk;
  std::int32_t node_count;  // KEY_NODE_COUNT
  std::int32_t own_pool;    // 1: the pool was made by the constructor and goes with the object
  // Reader calls running on the stack, and a self-deletion asked for while
  // one ran: it happens once the calls are over.
  std::int32_t calling;
  std::int32_t delete_pending;
};

struct datatree_block {
  qis_block base;
  dsuper_fields super;
  tree_fields tree;
};

struct string_table_record;

// Rebuilds a new tree from the persisted bytes of "_buffers_" under the
// stream's cursor (the leading word first) and terminates it kept:
// ST_RESTORE_FAILED for a stream shorter than its counts or any failure.
// The table may be null when the copy has no string table.
status_t rebuild_tree(void* object, host::item_attribute_block* stream, string_table_record* table);

// Class-definition routine of QIS.DATATREE.
status_t qisdtrl(class_request* request);

}  // namespace qis
