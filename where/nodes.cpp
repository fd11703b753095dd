// Node memory and tree utilities of kivfiltr.
//
// Nodes come from the session's free list, refilled 25 at a time from the
// session pool; a free node is linked through its first word. Child i of an
// operator lies in slot i mod 15 of the (i div 15)-th node of its
// continuation chain. Leaf strings are never freed one by one: they go with
// the session's pool.
#include <cstdio>
#include <cstring>

#include "where/optimise_tree.h"
#include "where/session.h"

namespace filtr {

namespace {

constexpr int NODES_PER_BLOCK = 25;

where_node*& free_link(where_node* n) { return *reinterpret_cast<where_node**>(n); }


// Copies a text into the session's pool (with a NUL after it).
char* copy_text(where_session* s, const char* text, std::int32_t length) {
  if (text == nullptr) return nullptr;
  auto* p = static_cast<char*>(session_alloc(s, static_cast<std::uint32_t>(length) + 1, false));
  std::memcpy(p, text, static_cast<std::size_t>(length));
  p[length] = '\0';
  return p;
}

}  // namespace

extern "C" where_node* yowralc(where_session* s, std::int32_t type) {
  where_node* n = s->free_list;
  if (n != nullptr) {
    s->free_list = free_link(n);
  } else {
    auto* block = static_cast<where_node*>(session_alloc(s, sizeof(where_node) * NODES_PER_BLOCK, false));
    // Node 23 first on the list, node 0 last; node 24 is answered.
    for (int i = 0; i < NODES_PER_BLOCK - 1; ++i) {
      free_link(&block[i]) = s->free_list;
      s->free_list = &block[i];
    }
    n = &block[NODES_PER_BLOCK - 1];
  }
  std::memset(static_cast<void*>(n), 0, sizeof *n);
  n->type = static_cast<std::int16_t>(type);
  return n;
}

extern "C" where_node* yowaloc(std::int32_t type) { return yowralc(current_session(), type); }
extern "C" where_node* yowraloc(task_control_record* owner, std::int32_t type) {
  return yowralc(yowrinit(owner, 0), type);
}

extern "C" void yowrfre(where_session* s, where_node** node) {
  if (node == nullptr) return;
  if (s != nullptr && *node != nullptr) {
    free_link(*node) = s->free_list;
    s->free_list = *node;
  }
  *node = nullptr;
}

extern "C" void yowfree(where_node** node) { yowrfre(current_session(), node); }
extern "C" void yowrfree(task_control_record* owner, where_node** node) { yowrfre(yowrinit(owner, 0), node); }

extern "C" void yowrfrt(where_session* s, where_node** tree) {
  if (tree == nullptr) return;
  where_node* n = *tree;
  *tree = nullptr;
  if (n == nullptr || s == nullptr) return;
  if (where_is_operator(n->type)) {
    std::int32_t remaining = n->op.count;
    while (n != nullptr) {
      for (int k = 0; k < WHERE_SLOTS && k < remaining; ++k) yowrfrt(s, &n->op.child[k]);
      where_node* next = remaining > WHERE_SLOTS ? n->op.continuation : nullptr;
      remaining -= WHERE_SLOTS;
      yowrfre(s, &n);
      n = next;
    }
    return;
  }
  yowrfre(s, &n);
}

extern "C" void yowrfret(task_control_record* owner, where_node** tree) { yowrfrt(yowrinit(owner, 0), tree); }
extern "C" void yowfret(where_node** tree) { yowrfrt(current_session(), tree); }

extern "C" where_node* yowgetf(const where_node* node, std::int32_t i) { return child_at(node, i); }

extern "C" where_node* yowrset(where_session* s, where_node* node, std::int32_t i, where_node* child) {
  if (node == nullptr) return child;
  if (i < 0) i = node->op.count;
  if (i > node->op.count) {
    // Positions from the old count on are cleared, and nothing past the node
    // that held the old count stays attached.
    where_node* h = child_holder(node, node->op.count);
    if (h != nullptr) {
      for (int k = node->op.count % WHERE_SLOTS; k < WHERE_SLOTS; ++k) h->op.child[k] = nullptr;
      where_node* rest = h->op.continuation;
      h->op.continuation = nullptr;
      // The detached nodes hold no live children (they lie past the count).
      while (rest != nullptr) {
        where_node* next = rest->op.continuation;
        yowrfre(s, &rest);
        rest = next;
      }
    }
    node->op.count = i + 1;
  } else if (i == node->op.count) {
    node->op.count = i + 1;
  }
  where_node* n = node;
  for (std::int32_t k = i / WHERE_SLOTS; k > 0; --k) {
    if (n->op.continuation == nullptr) n->op.continuation = yowralc(s, WN_NULL);
    n = n->op.continuation;
  }
  n->op.child[i % WHERE_SLOTS] = child;
  return child;
}

where_node* append_child(where_session* s, where_node* node, where_node* child, chain_tail& tail) {
  if (node == nullptr) return child;
  const std::int32_t i = node->op.count;
  where_node* h = tail.holder != nullptr && tail.count == i ? tail.holder : child_holder(node, i > 0 ? i - 1 : 0);
  if (h == nullptr) {
    // A chain shorter than its count: yowrset makes the missing chunks.
    yowrset(s, node, i, child);
    h = child_holder(node, i);
  } else {
    if (i > 0 && i % WHERE_SLOTS == 0) {
      if (h->op.continuation == nullptr) h->op.continuation = yowralc(s, WN_NULL);
      h = h->op.continuation;
    }
    h->op.child[i % WHERE_SLOTS] = child;
    node->op.count = i + 1;
  }
  tail.holder = h;
  tail.count = i + 1;
  return child;
}

extern "C" where_node* yowset(where_node* node, std::int32_t i, where_node* child) {
  return yowrset(current_session(), node, i, child);
}
extern "C" where_node* yowrrset(task_control_record* owner, where_node* node, std::int32_t i,
                                where_node* child) {
  return yowrset(yowrinit(owner, 0), node, i, child);
}

extern "C" void yowrdlt(where_session* s, where_node* node, std::int32_t i) {
  if (node == nullptr || i < 0 || i >= node->op.count) return;
  std::int32_t count = node->op.count;
  for (std::int32_t k = i; k + 1 < count; ++k)
    child_holder(node, k)->op.child[k % WHERE_SLOTS] = yowgetf(node, k + 1);
  child_holder(node, count - 1)->op.child[(count - 1) % WHERE_SLOTS] = nullptr;
  node->op.count = count - 1;
  if (count - 1 > 0 && (count - 1) % WHERE_SLOTS == 0) {
    where_node* last_full = child_holder(node, count - 2);
    where_node* empty = last_full->op.continuation;
    last_full->op.continuation = nullptr;
    yowrfre(s, &empty);
  }
}

extern "C" void yowdlt(where_node* node, std::int32_t i) { yowrdlt(current_session(), node, i); }

void compact_children(where_node* node, void (*release)(void* context, where_node* chunk), void* context) {
  // Two cursors over the chain, reading at k and writing at kept <= k, so
  // that compaction costs the count whatever the chain's length.
  std::int32_t count = node->op.count, kept = 0;
  filtr::child_reader from(node), to(node);
  for (std::int32_t k = 0; k < count; ++k) {
    where_node** p = from.place(k);
    where_node* c = p == nullptr ? nullptr : *p;
    if (c == nullptr) continue;
    if (kept != k) *to.place(kept) = c;
    ++kept;
  }
  if (kept == count) return;
  filtr::child_reader clear(node);
  for (std::int32_t k = kept; k < count; ++k) {
    where_node** p = clear.place(k);
    if (p != nullptr) *p = nullptr;
  }
  node->op.count = kept;
  // Continuation nodes after the one that receives the next free position.
  filtr::child_reader next_free(node);
  if (next_free.place(kept) == nullptr) return;
  where_node* h = next_free.holder();
  where_node* rest = h->op.continuation;
  h->op.continuation = nullptr;
  while (rest != nullptr) {
    where_node* next = rest->op.continuation;
    release(context, rest);
    rest = next;
  }
}

extern "C" void yowrcln(where_session* s, where_node* node) {
  if (node == nullptr) return;
  compact_children(
      node, [](void* context, where_node* chunk) { yowrfre(static_cast<where_session*>(context), &chunk); }, s);
}

extern "C" void yowcln(where_node* node) { yowrcln(current_session(), node); }

extern "C" where_node* yowrcpt(where_session* s, const where_node* tree) {
  if (tree == nullptr) return nullptr;
  where_node* copy = yowralc(s, tree->type);
  *copy = *tree;
  if (where_is_operator(tree->type)) {
    const where_node* from = tree;
    where_node* to = copy;
    std::int32_t remaining = tree->op.count;
    for (;;) {
      for (int k = 0; k < WHERE_SLOTS; ++k)
        to->op.child[k] =
            k < remaining && from->op.child[k] != nullptr ? yowrcpt(s, from->op.child[k]) : nullptr;
      remaining -= WHERE_SLOTS;
      if (remaining <= 0 || from->op.continuation == nullptr) {
        to->op.continuation = nullptr;
        break;
      }
      from = from->op.continuation;
      to->op.continuation = yowralc(s, WN_NULL);
      to = to->op.continuation;
    }
    return copy;
  }
  // A node does not record which session's pool holds its long texts, and the
  // copy may belong to an owner whose pool outlives the source's: long texts
  // are copied into the copy's own pool.
  switch (tree->type) {
    case WN_LITC:
    case WN_LABL:
    case WN_CMSG:
      if (tree->litc.text == tree->litc.inline_text)
        copy->litc.text = copy->litc.inline_text;
      else
        copy->litc.text = copy_text(s, tree->litc.text, tree->litc.length);
      break;
    case WN_TABL:
      copy->tabl.string = copy_text(s, tree->tabl.string, tree->tabl.string_length);
      if (tree->tabl.options != nullptr) {
        auto* o = static_cast<where_option_item*>(session_alloc(s, 3 * sizeof(where_option_item), false));
        std::memcpy(o, tree->tabl.options, 3 * sizeof(where_option_item));
        copy->tabl.options = o;
      }
      break;
    case WN_SOBT:
      copy->sobt.second = copy_text(s, tree->sobt.second, tree->sobt.second_length);
      break;
    case WN_EXTL:
      copy->extl.first = copy_text(s, tree->extl.first, tree->extl.first_length);
      copy->extl.second = copy_text(s, tree->extl.second, tree->extl.second_length);
      copy->extl.protected_text = copy_text(s, tree->extl.protected_text, tree->extl.protected_length);
      copy->extl.fourth = copy_text(s, tree->extl.fourth, tree->extl.fourth_length);
      break;
    default:
      break;
  }
  return copy;
}

extern "C" where_node* yowcpyt(const where_node* tree) { return yowrcpt(current_session(), tree); }
extern "C" where_node* yowrcpyt(task_control_record* owner, const where_node* tree) {
  return yowrcpt(yowrinit(owner, 0), tree);
}

extern "C" const char* yowrcod(where_session* s, std::int32_t code) {
  if (s == nullptr) return nullptr;
  if (s->code_names != nullptr) {
    for (const code_name* e = s->code_names; e->code != WN_END_OF_NAMES; ++e)
      if (e->code == code) return e->name;
  }
  int c = code % 1000;
  if (c < 0) c = -c;
  std::snprintf(s->code_text, sizeof s->code_text, "%03d", c);
  return s->code_text;
}

}  // namespace filtr
