// The host's tree collection class COLLECTION.TREE, parent of the object
// store's node class: it keeps each node's place in a tree of nodes.
//
// Methods of COLLECTION.TREE (status = method(node, context, id, count, items)):
//   OM_ATTACH  {0, type 12, child}, optional {0, type 3, position}: links the
//              child under the node at the 1-based position (-1, 0 or past
//              the end: at the end). A child that already has a parent is
//              refused with ST_BAD_ITEM.
//   OM_DETACH  unlinks the node from its parent; item 0, when given,
//              receives {0, type 12, former parent}; a node without a parent
//              answers ST_NOT_ATTACHED.
//   OM_DELETE  unlinks the node, deletes every child (through the child's
//              own class) and then the node.
// In memory only: the tree part opens the module block of every class
// derived from COLLECTION.TREE.
#pragma once

#include <cstdint>

#include "host/types.h"

namespace host {

struct tree_part {
  void* parent;              // null at the top of a tree
  void* next_sibling;
  void* first_child;
  std::int32_t child_count;
  std::int32_t open_count;   // opens of the node not yet closed (kept by the derived class)
};

// Answer of OM_DETACH for a node that has no parent.
constexpr status_t ST_NOT_ATTACHED = 0x80008023;

}  // namespace host
