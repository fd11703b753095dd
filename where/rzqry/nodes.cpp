// Node memory of an rzqry instance and the tree utilities over it.
//
// Arena: blocks from the instance pool. Each block begins with the address
// of the block made before it (0 in the first block, which the instance
// keeps until it is destroyed); allocation goes downward from the block's
// end, so the answer is block + header + free bytes after the free count
// drops by the rounded size:
//   first block   2048 bytes: header 8, 2040 bytes to hand out
//   later blocks  2040 bytes: header 8, 2032 bytes to hand out
//   a request of more than 2032 bytes (a long text literal, a deep parse
//   stack) gets a block of header + its rounded size, full at once
// Free nodes are linked through their continuation word.
#include <algorithm>
#include <climits>
#include <cstring>

#include "where/optimise_tree.h"
#include "where/rzqry/instance.h"

namespace rzq {

namespace {

where_node* context_new(void* memory, std::int32_t type) {
  return RZQRYNewOp(static_cast<RZQRYInstance*>(memory), type);
}

void context_free(void* memory, where_node* node) { RZQRYFreeOp(static_cast<RZQRYInstance*>(memory), node); }

// The tree utilities over this context neither combine SETs nor read IN
// lists, so no internal error arises from them; the optimiser run installs
// its own (RZQRYTran), and the process is never ended.
void context_fatal(void*, std::int32_t, std::int32_t) {}

}  // namespace

filtr::opt_context instance_context(RZQRYInstance* instance) {
  filtr::opt_context c{instance, &context_new, &context_free, &context_fatal, 2, true, true, 4};
  c.text_order = &optimiser_text_order;
  c.text_user = instance;
  c.collated = instance != nullptr && instance->collation != nullptr;
  c.empty_leaf_neutral = true;
  c.cost_order = true;
  return c;
}

void arena_reset(RZQRYInstance* instance) {
  rzqry_arena_block* b = instance->arena;
  while (b != nullptr && b->previous != nullptr) {
    rzqry_arena_block* previous = b->previous;
    instance->pool->ops->free(instance->pool, b);
    b = previous;
  }
  instance->arena = b;
  instance->arena_free = b == nullptr ? 0 : RZQRY_FIRST_BLOCK - RZQRY_BLOCK_HEADER;
}

}  // namespace rzq

void* RZQRYAlloc(RZQRYInstance* instance, std::int32_t size) {
  if (instance == nullptr || size <= 0 || size > INT32_MAX - 2 * RZQRY_BLOCK_HEADER) return nullptr;
  const std::int32_t rounded = (size + 7) & ~7;
  if (instance->arena == nullptr || instance->arena_free < rounded) {
    // A request larger than a block's room gets a block of its own, which
    // it fills.
    const std::int32_t bytes = std::max(RZQRY_BLOCK, RZQRY_BLOCK_HEADER + rounded);
    void* m = instance->pool->ops->allocate(instance->pool, bytes, 0);
    if (m == nullptr) return nullptr;
    auto* b = static_cast<rzqry_arena_block*>(m);
    b->previous = instance->arena;
    instance->arena = b;
    instance->arena_free = bytes - RZQRY_BLOCK_HEADER;
  }
  instance->arena_free -= rounded;
  return reinterpret_cast<char*>(instance->arena) + RZQRY_BLOCK_HEADER + instance->arena_free;
}

where_node* RZQRYNewOp(RZQRYInstance* instance, std::int32_t type) {
  if (instance == nullptr) return nullptr;
  void* m = instance->free_list;
  if (m != nullptr) {
    instance->free_list = instance->free_list->op.continuation;
  } else {
    m = RZQRYAlloc(instance, static_cast<std::int32_t>(sizeof(where_node)));
    if (m == nullptr) return nullptr;
  }
  std::memset(m, 0, sizeof(where_node));
  auto* n = static_cast<where_node*>(m);
  n->type = static_cast<std::int16_t>(type);
  return n;
}

void RZQRYFreeOp(RZQRYInstance* instance, where_node* node) {
  if (instance == nullptr || node == nullptr) return;
  node->op.continuation = instance->free_list;
  instance->free_list = node;
}

where_node* RZQRYGet(RZQRYInstance*, const where_node* node, std::int32_t i) {
  return node == nullptr || !where_is_operator(node->type) ? nullptr : filtr::opt_get(node, i);
}

// Answers the node, or null when a continuation node could not be made (the
// node keeps its children and count).
where_node* RZQRYSet(RZQRYInstance* instance, where_node* node, std::int32_t i, where_node* child) {
  if (instance == nullptr || node == nullptr || !where_is_operator(node->type)) return nullptr;
  filtr::opt_context c = rzq::instance_context(instance);
  return filtr::opt_set(c, node, i, child) ? node : nullptr;
}

where_node* CopyTree(const where_node* node, RZQRYInstance* instance) {
  if (instance == nullptr) return nullptr;
  filtr::opt_context c = rzq::instance_context(instance);
  return filtr::opt_copy_tree(c, node);
}

void FreeTree(where_node** node, RZQRYInstance* instance) {
  if (node == nullptr || instance == nullptr) return;
  filtr::opt_context c = rzq::instance_context(instance);
  filtr::opt_free_tree(c, *node);
}
