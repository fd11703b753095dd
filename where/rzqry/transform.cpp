// Whole-tree operations of an instance: the AND of two instances' trees,
// turning a node into the literal true, and the truth value of the root.
#include <cstring>

#include "where/and_or.h"
#include "where/optimise_tree.h"
#include "where/rzqry/instance.h"

// The root becomes LAND(root, copy of the other root), built from this
// instance's nodes; without a root of its own the copy becomes the root.
// When node memory refuses, nothing changes and the answer is
// RZQRY_NO_MEMORY. The ESC wrapper (if any) follows the new root. Text
// slices of the other tree were placed by the other instance's resolution,
// so the caller resolves this instance again before evaluating it.
status_t RZQRYAnd(RZQRYInstance* instance, RZQRYInstance* other) {
  if (instance == nullptr || other == nullptr || other->root == nullptr) return 0;
  where_node* copy = CopyTree(other->root, instance);
  if (copy == nullptr) return RZQRY_NO_MEMORY;
  where_node* root = copy;
  if (instance->root != nullptr) {
    root = RZQRYNewOp(instance, WN_LAND);
    if (root == nullptr) {
      FreeTree(&copy, instance);
      return RZQRY_NO_MEMORY;
    }
    root->op.count = 2;
    root->op.child[0] = instance->root;
    root->op.child[1] = copy;
  }
  instance->root = root;
  if (instance->esc != nullptr) instance->esc->op.child[0] = root;
  return 0;
}

// Frees the node's children and continuation nodes and leaves the whole
// node cleared but for the literal true (its cost word too).
void RZQRYMakeTrue(RZQRYInstance* instance, where_node* node) {
  if (instance == nullptr || node == nullptr) return;
  filtr::opt_context c = rzq::instance_context(instance);
  filtr::make_constant(c, node, true);
  node->push_kind = 0;
}

// 1 true, 0 false, 2 unknown (also without a root).
std::int32_t RZQRYTruthOf(RZQRYInstance* instance) {
  if (instance == nullptr) return 2;
  filtr::opt_context c = rzq::instance_context(instance);
  return filtr::truth_of(c, instance->root);
}
