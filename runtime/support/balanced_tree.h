// Insertion into a height-balanced binary tree whose nodes the caller owns.
//
// A node is the caller's record beginning with tree_node; its key sits at a
// byte offset from the node's address that the caller gives on every call.
// The tree is named by the address of its root pointer (null: empty tree).
// Invariant after every insert: for each node, balance = height(right) -
// height(left), and it is -1, 0 or +1.
#pragma once

#include <cstdint>

namespace kiv {

struct tree_node {
  tree_node* left;
  tree_node* right;
  std::int16_t balance;  // -1 left subtree higher, 0 equal, +1 right higher
};

// Orders record a against record b: negative, 0 or positive as a comes
// before, equals or comes after b.
using tree_compare = std::int32_t(const void* a, const void* b, std::int32_t key_length,
                                  std::int32_t key_offset);

// Inserts node and returns it; when a node with an equal key is present,
// returns that node and changes neither the tree nor node. Without a
// comparator a negative key_length means a double key at key_offset (NaNs
// order after every number and equal to each other), a positive one a key of
// that many bytes compared as unsigned bytes. When the comparator answers
// inconsistently (a node's second answer differs from its first, or the path
// is deeper than any balanced tree can be), reports "ztrebld: invalid
// compare" through the host's debug trace, leaves the tree as it was and
// returns null. Null root or node: returns null.
tree_node* ztrebdf(tree_node** root, tree_node* node, std::int32_t key_length, std::int32_t key_offset,
                   tree_compare* comparator);

// Compares length bytes at offset in both records as unsigned bytes: -1, 0 or 1.
std::int32_t ztrecc(const void* a, const void* b, std::int32_t length, std::int32_t offset);

}  // namespace kiv
