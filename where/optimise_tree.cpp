// Tree utilities of the optimiser over its node memory (see optimise_tree.h).
#include "where/optimise_tree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/debug_trace.h"
#include "host/types.h"
#include "where/session.h"

namespace filtr {

namespace {

where_node* session_new(void* memory, std::int32_t type) {
  return yowralc(static_cast<where_session*>(memory), type);
}

// The address passed on is that of the local parameter, so whatever yowrfre does to the pointer,
// the caller's own variable still holds the old address.
void session_free_node(void* memory, where_node* node) {
  yowrfre(static_cast<where_session*>(memory), &node);
}

constexpr status_t ST_WHERE_INTERNAL = 0x8001C80B;
constexpr status_t ST_WHERE_TRUNCATED_IN = 0x80000803;

// Only OPT_FATAL_ADD_TO_SET uses the code, which goes into the owner's log line. Any other error
// value takes the truncated-IN exit below.
void session_fatal(void* memory, std::int32_t error, std::int32_t code) {
  auto* s = static_cast<where_session*>(memory);
  if (error == OPT_FATAL_ADD_TO_SET) {
    char line[80];
    std::snprintf(line, sizeof line, "FATAL WHERE CLAUSE ERROR: add to set code = %d", code);
    owner_log(s, line);
    end_step(1, ST_WHERE_INTERNAL);
  }
  static const char trace[] = "yoweval: truncated in not LITC?";
  host::xebug(trace, static_cast<std::int32_t>(sizeof trace - 1));
  exit_step(1012, ST_WHERE_TRUNCATED_IN);
}

}  // namespace

// The initialiser is positional: -1 is the unknown truth value, and the two flags are exact_names
// and literal_truth_valued. Later members keep their defaults, so a member inserted before them
// would shift these values.
opt_context session_context(void* session) {
  return opt_context{session, &session_new, &session_free_node, &session_fatal, -1, false, false};
}

where_node* opt_get(const where_node* node, std::int32_t i) { return yowgetf(node, i); }

// Writing past the count works in two steps: stale slots are wiped first, then the chain is walked
// and extended to the chunk of position i. With 15 slots a chunk, position 32 would be slot 2
// after two continuation steps.
bool opt_set(opt_context& c, where_node* node, std::int32_t i, where_node* child) {
  std::int32_t count = node->op.count;
  if (i < 0) i = count;
  if (i > count) {
    // Positions from the old count up to i are cleared, and whatever the
    // chain held past the node of the old count is detached.
    where_node* h = child_holder(node, count);
    if (h != nullptr) {
      // Slots past the count may still hold old pointers. Raising the count over them would turn
      // those into children again, so they are nulled from the first unused slot on.
      for (int k = count % WHERE_SLOTS; k < WHERE_SLOTS; ++k) h->op.child[k] = nullptr;
      where_node* rest = h->op.continuation;
      h->op.continuation = nullptr;
      while (rest != nullptr) {
        where_node* next = rest->op.continuation;
        c.free_node(c.memory, rest);
        rest = next;
      }
    }
  }
  where_node* h = node;
  for (std::int32_t k = i / WHERE_SLOTS; k > 0; --k) {
    if (h->op.continuation == nullptr) h->op.continuation = c.new_node(c.memory, WN_NULL);
    // Node memory that can refuse (the other flavour): the count stays.
    if (h->op.continuation == nullptr) return false;
    h = h->op.continuation;
  }
  // The count rises only once the holder exists, and a null child counts as a position too.
  if (i >= count) node->op.count = i + 1;
  h->op.child[i % WHERE_SLOTS] = child;
  return true;
}

void opt_clean(opt_context& c, where_node* node) {
  if (node == nullptr || !where_is_operator(node->type)) return;
  compact_children(node, c.free_node, c.memory);
}

// The chain is read before the node goes back, and only for operators, since a leaf's record has
// no continuation to follow.
void freeinter(opt_context& c, where_node* node) {
  if (node == nullptr) return;
  where_node* rest = where_is_operator(node->type) ? node->op.continuation : nullptr;
  c.free_node(c.memory, node);
  while (rest != nullptr) {
    where_node* next = rest->op.continuation;
    c.free_node(c.memory, rest);
    rest = next;
  }
}

// Children go first, then the node with its chain. No chunk is freed during the loop, which keeps
// the child_reader valid.
void opt_free_tree(opt_context& c, where_node*& tree) {
  where_node* n = tree;
  tree = nullptr;
  if (n == nullptr) return;
  if (where_is_operator(n->type)) {
    std::int32_t count = n->op.count;
    child_reader children(n);
    for (std::int32_t k = 0; k < count; ++k) {
      if (holds_instance(n, k)) continue;
      where_node* ch = children.at(k);
      opt_free_tree(c, ch);
    }
  }
  freeinter(c, n);
}

where_node* copy_record(opt_context& c, const where_node* n) {
  where_node* copy = c.new_node(c.memory, n->type);
  if (copy == nullptr) return nullptr;
  *copy = *n;
  // After the record copy an inline text still points into the source's buffer, and would dangle
  // once the source is freed. Longer texts stay shared.
  if ((n->type == WN_LITC || n->type == WN_LABL || n->type == WN_CMSG) && n->litc.text == n->litc.inline_text)
    copy->litc.text = copy->litc.inline_text;
  return copy;
}

where_node* opt_copy_tree(opt_context& c, const where_node* tree) {
  if (tree == nullptr) return nullptr;
  where_node* copy = copy_record(c, tree);
  if (copy == nullptr || !where_is_operator(tree->type)) return copy;
  std::int32_t count = tree->op.count;
  // The copied record still names the source's children and chain. They are cleared before any
  // child is copied, so that dropping a partial copy can't free nodes of the source.
  copy->op.continuation = nullptr;
  for (int k = 0; k < WHERE_SLOTS; ++k) copy->op.child[k] = nullptr;
  copy->op.count = 0;
  // Sources are read and copies placed one chunk of each chain at a time.
  child_reader sources(tree);
  where_node* tail = copy;  // the chunk of the copy that receives position k
  // Expects k to rise by one from 0, as tail moves one chunk at each multiple of WHERE_SLOTS.
  auto place = [&](std::int32_t k, where_node* child) {
    if (k > 0 && k % WHERE_SLOTS == 0) {
      if (tail->op.continuation == nullptr) tail->op.continuation = c.new_node(c.memory, WN_NULL);
      if (tail->op.continuation == nullptr) return false;  // node memory refused (the count stays)
      tail = tail->op.continuation;
    }
    tail->op.child[k % WHERE_SLOTS] = child;
    copy->op.count = k + 1;
    return true;
  };
  for (std::int32_t k = 0; k < count; ++k) {
    where_node* source = sources.at(k);
    where_node* child = holds_instance(tree, k) ? source : opt_copy_tree(c, source);
    // A null child is a failure only when its source was not null; gaps in the source are copied
    // as gaps.
    bool copied = child != nullptr || source == nullptr;
    if (!copied || !place(k, child)) {
      // Node memory refused: drop the partial copy (and the child that found
      // no slot) and answer null.
      if (copied && !holds_instance(tree, k)) opt_free_tree(c, child);
      copy->op.count = k;
      opt_free_tree(c, copy);
      return nullptr;
    }
  }
  copy->op.count = count;
  return copy;
}

// Only the child's own node is freed, because its children and chain now belong to this node.
// Other children of the node are not freed here, so the caller must have dealt with them. The node
// keeps its address and push kind.
void take_child_place(opt_context& c, where_node* node, where_node* child) {
  std::int16_t push_kind = node->push_kind;
  where_node* old_chain = where_is_operator(node->type) ? node->op.continuation : nullptr;
  *node = *child;
  node->push_kind = push_kind;
  if ((child->type == WN_LITC || child->type == WN_LABL || child->type == WN_CMSG) &&
      child->litc.text == child->litc.inline_text)
    node->litc.text = node->litc.inline_text;
  c.free_node(c.memory, child);
  // The node's own continuation nodes held no children the child kept.
  while (old_chain != nullptr) {
    where_node* next = old_chain->op.continuation;
    c.free_node(c.memory, old_chain);
    old_chain = next;
  }
}

// Works in place, so the parent's slot stays valid. Children and chain must be released before the
// record is zeroed, as their pointers are lost then; the push kind is carried across.
void make_constant(opt_context& c, where_node* node, bool truth) {
  if (where_is_operator(node->type)) {
    std::int32_t count = node->op.count;
    child_reader children(node);
    for (std::int32_t k = 0; k < count; ++k) {
      if (holds_instance(node, k)) continue;
      where_node* ch = children.at(k);
      opt_free_tree(c, ch);
    }
    where_node* rest = node->op.continuation;
    while (rest != nullptr) {
      where_node* next = rest->op.continuation;
      c.free_node(c.memory, rest);
      rest = next;
    }
  }
  std::int16_t push_kind = node->push_kind;
  std::memset(static_cast<void*>(node), 0, sizeof *node);
  node->type = WN_LITN;
  node->length_attribute = -8;
  node->push_kind = push_kind;
  node->litn.value = truth ? 1.0 : 0.0;
  node->litn.date_kind = 0;
}

// The node must be an operator, as its type is not checked. With children a, null, b the answer is
// 2 while the count stays 3.
std::int32_t live_members(const where_node* node) {
  std::int32_t n = 0;
  child_reader children(node);
  for (std::int32_t k = 0; k < node->op.count; ++k)
    if (children.at(k) != nullptr) ++n;
  return n;
}

}  // namespace filtr
