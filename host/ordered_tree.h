// Ordered tree, host table 10: a balanced tree of nodes keyed by a double.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"

namespace host {

// Inserts node into the tree at root, keyed by the double at byte key_offset
// of the node (at least sizeof(ordered_tree_links)). Answers the node that
// holds the key: node itself when the key is new, else the node already in
// the tree (node is then not inserted). Answers null for a key kind other
// than TREE_KEY_DOUBLE or a key offset inside the links. Keys order by
// value; unordered values (NaN, missing values) come after every number.
KIV_STUB(tables::ORDERED_TREE, 2, void*, ztrebld,
         (void** root, void* node, std::int32_t key_kind, std::int32_t key_offset),
         (root, node, key_kind, key_offset))

// Turns the tree into an ascending list: root becomes the smallest node and
// each node's link word points to the next larger node, null at the end.
KIV_STUB(tables::ORDERED_TREE, 3, void, ztrelst, (void** root), (root))

}  // namespace host
