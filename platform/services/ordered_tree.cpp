// The stand-in host's ordered tree (host/ordered_tree.h): an AVL tree whose
// balance lives in the container's words of each node.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "host/ordered_tree.h"
#include "host/sort_records.h"
#include "platform/host.h"

namespace platform {

namespace {

using links = ::host::ordered_tree_links;

// Keeps caller-owned nodes in a balanced binary search tree and can flatten it into a sorted list.
// The container's words sit at the start of a node: link is the left child, later the next list
// node, and the double key lies at a byte offset the caller gives. ztrebld descends through
// insert, and rebalance repairs heights and balance on the way back up. After ztrelst the root
// heads a list and can no longer be searched as a tree.
links* node_links(void* node) { return static_cast<links*>(node); }

double node_key(void* node, std::int32_t offset) {
  double k;
  std::memcpy(&k, static_cast<char*>(node) + offset, sizeof k);
  return k;
}

std::intptr_t height(void* node) { return node == nullptr ? 0 : node_links(node)->height; }

void fix_height(void* node) {
  links* l = node_links(node);
  l->height = 1 + std::max(height(l->link), height(l->right));
}

void* rotate_right(void* node) {
  void* left = node_links(node)->link;
  node_links(node)->link = node_links(left)->right;
  node_links(left)->right = node;
  // The old top is now the lower node, so its height must be corrected before the new top's is
  // computed from it.
  fix_height(node);
  fix_height(left);
  return left;
}

void* rotate_left(void* node) {
  void* right = node_links(node)->right;
  node_links(node)->right = node_links(right)->link;
  node_links(right)->link = node;
  fix_height(node);
  fix_height(right);
  return right;
}

void* rebalance(void* node) {
  fix_height(node);
  links* l = node_links(node);
  const std::intptr_t balance = height(l->link) - height(l->right);
  if (balance > 1) {
    // When the left child leans right, a single right rotation would only move the imbalance, so
    // the child is turned left first. Adding 3, 1, 2 gives 3 with left child 1, whose right child
    // is 2: the first turn lifts 2 over 1, the second lifts 2 over 3.
    if (height(node_links(l->link)->link) < height(node_links(l->link)->right))
      l->link = rotate_left(l->link);
    return rotate_right(node);
  }
  if (balance < -1) {
    if (height(node_links(l->right)->right) < height(node_links(l->right)->link))
      l->right = rotate_right(l->right);
    return rotate_left(node);
  }
  return node;
}

// A total order of keys: numbers by value, then the unordered values (NaN,
// missing values among them) by their bits, so that no key breaks the tree.
int key_order(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  // Comparison by value makes 0.0 and -0.0 the same key.
  if (!na && !nb) return a < b ? -1 : (b < a ? 1 : 0);
  if (na != nb) return na ? 1 : -1;
  std::uint64_t ba, bb;
  std::memcpy(&ba, &a, sizeof ba);
  std::memcpy(&bb, &b, sizeof bb);
  return ba < bb ? -1 : (bb < ba ? 1 : 0);
}

// Depth is bounded by the AVL height (about 1.44·log2 of the node count).
void* insert(void* subtree, void* node, double key, std::int32_t offset, void*& holder) {
  if (subtree == nullptr) {
    holder = node;
    return node;
  }
  const int order = key_order(key, node_key(subtree, offset));
  links* l = node_links(subtree);
  if (order < 0) {
    l->link = insert(l->link, node, key, offset, holder);
  } else if (order > 0) {
    l->right = insert(l->right, node, key, offset, holder);
  } else {
    // An equal key leaves the tree as it is and reports the node already there; the caller's node
    // was added only if that same node comes back.
    holder = subtree;
    return subtree;
  }
  return rebalance(subtree);
}


void* ztrebld(void** root, void* node, std::int32_t key_kind, std::int32_t key_offset) {
  // The key must lie beyond the links, because they are overwritten below.
  if (root == nullptr || node == nullptr || key_kind != ::host::TREE_KEY_DOUBLE ||
      key_offset < static_cast<std::int32_t>(sizeof(links)))
    return nullptr;
  const double key = node_key(node, key_offset);
  links* l = node_links(node);
  l->link = nullptr;
  l->right = nullptr;
  l->height = 1;
  void* holder = nullptr;
  *root = insert(*root, node, key, key_offset, holder);
  return holder;
}

void ztrelst(void** root) {
  if (root == nullptr || *root == nullptr) return;
  std::vector<void*> order, stack;
  void* at = *root;
  while (at != nullptr || !stack.empty()) {
    while (at != nullptr) {
      stack.push_back(at);
      at = node_links(at)->link;
    }
    at = stack.back();
    stack.pop_back();
    order.push_back(at);
    at = node_links(at)->right;
  }
  // Links are rewritten only now, since the walk above still needed them as child pointers.
  for (std::size_t i = 0; i < order.size(); ++i) {
    links* l = node_links(order[i]);
    l->link = i + 1 < order.size() ? order[i + 1] : nullptr;
    l->right = nullptr;
    l->height = 0;
  }
  *root = order.front();
}

installer install_ordered_tree([](host& h) {
  h.set<::host::ztrebld_slot>(&ztrebld);
  h.set<::host::ztrelst_slot>(&ztrelst);
});

}  // namespace

}  // namespace platform
