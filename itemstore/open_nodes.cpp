// The open-node tree: one node per directory entry in use, under its
// directory's node, the root's node its own parent. A node stays while a
// token or a child holds it; nnodedel frees it with its lists and its
// page-name cache.
#include "itemstore/directory_internal.h"
#include "itemstore/paths.h"

namespace pages {

using dirs::texts_of;

status_t treeadd(open_store* os, const std::uint8_t* image, open_node** node) {
  host_pool* pool = os->store->pool;
  auto* n = static_cast<open_node*>(pool_get(pool, sizeof(open_node)));
  if (n == nullptr) return ST_NO_MEMORY;
  n->size = sizeof(open_node);
  std::memcpy(n->image, image, IMAGE_SIZE + texts_of(image));
  open_node* d = *node;
  bool root = d == nullptr && image[IMAGE_NAME_LENGTH] == 4 && std::memcmp(image + IMAGE_TEXTS, "ROOT", 4) == 0;
  if (root) {
    n->parent = n;
    os->store->root = n;
  } else if (d != nullptr) {
    n->parent = d;
    n->next = d->child;
    if (d->child != nullptr) d->child->previous = n;
    d->child = n;
  } else {
    pool_put(pool, n, sizeof(open_node));
    return ST_IS_BAD_PATH;
  }
  *node = n;
  return ST_OK;
}

status_t nnodedel(open_store* os, open_node* n, std::uint32_t) {
  if (n == nullptr || n->tokens > 0 || n->child != nullptr) return ST_OK;
  if (n->parent != n) {
    if (n->previous != nullptr)
      n->previous->next = n->next;
    else if (n->parent != nullptr)
      n->parent->child = n->next;
    if (n->next != nullptr) n->next->previous = n->previous;
  } else if (os->store->root == n) {
    os->store->root = nullptr;
  }
  drop_lists(os, n);
  drop_name_cache(os, n);
  pool_put(os->store->pool, n, sizeof(open_node));
  return ST_OK;
}

status_t treedel(open_store* os, open_node* n, std::uint32_t flags) {
  if (n == nullptr) return ST_OK;
  if ((flags & 1) != 0 && n->next != nullptr) {
    open_node* last = n->next;
    while (last->next != nullptr) last = last->next;
    while (last != n) {
      open_node* before = last->previous;
      treedel(os, last, 0);
      last = before;
    }
  }
  while (n->child != nullptr) {
    open_node* c = n->child;
    treedel(os, c, 0);
    if (n->child == c) break;  // kept: tokens still open on it
  }
  return nnodedel(os, n, flags);
}

}  // namespace pages
