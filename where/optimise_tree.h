// The node memory and the flavour that the WHERE optimiser works with, and
// the tree utilities it needs, written once over that memory so that both
// WHERE deliverables can run the same passes: kivfiltr over the nodes of a
// where_session, the kernel-extension flavour over the nodes of an instance.
//
// Ownership inside an optimised tree is strict: every node has one parent.
// SET members and range bounds are never shared by two nodes of the tree;
// the SET operations hand back pieces that share bounds with their sources,
// and add_to_set copies whatever it keeps, so pieces are dropped with
// drop_piece (the piece's own range node only).
#pragma once

#include <cstdint>

#include "host/where_node.h"

namespace filtr {

struct opt_context {
  void* memory;  // where_session, or the instance of the other flavour
  // A zeroed node of the type. kivfiltr ends the step when memory fails, so
  // the answer is never null there; the other flavour answers null.
  where_node* (*new_node)(void* memory, std::int32_t type);
  // Puts one node back; its children are not touched.
  void (*free_node)(void* memory, where_node* node);
  // Internal errors that end the step: an add-to-set member of another type
  // (code: its node type), a truncated IN list member that is not a text.
  // Does not return.
  void (*fatal)(void* memory, std::int32_t error, std::int32_t code);
  std::int32_t unknown;       // truth value "unknown": -1 here, 2 in the other flavour
  bool exact_names;           // same-variable test with case (the other flavour)
  bool literal_truth_valued;  // a LITN of 0 or 1 counts as a truth-valued child
  std::int32_t char_width = 1;  // bytes of one text character: 1 here, 4 in the other flavour
  // Order of two texts (lengths in bytes): below, at or above 0. Null here:
  // bytes, the shorter text taken as padded with blanks. The SET algebra
  // sorts and merges members in this order, which must be the order the
  // evaluator searches SETs in.
  std::int32_t (*text_order)(const void* user, const char* a, std::int32_t a_length, const char* b,
                             std::int32_t b_length) = nullptr;
  const void* text_user = nullptr;
  // Texts are ordered by a collating service: the rewrites that rely on the
  // blank-padded character order (cutting literals longer than the
  // variable, deciding comparisons from their tails) are not made.
  bool collated = false;
  // An empty leaf (type 0) under an AND becomes the literal true, under an
  // OR it counts as false (the other flavour); here it is unknown.
  bool empty_leaf_neutral = false;
  // A last pass orders the children of every AND and OR by cost, cheapest
  // first (the other flavour).
  bool cost_order = false;
};

constexpr std::int32_t OPT_FATAL_ADD_TO_SET = 1;
constexpr std::int32_t OPT_FATAL_TRUNCATED_IN = 2;

// The optimiser context of a kivfiltr session.
opt_context session_context(void* session);

inline bool is_range(const where_node* n) { return n != nullptr && n->type >= WN_RANB && n->type <= WN_RANN; }
inline bool is_literal(const where_node* n) {
  return n != nullptr && (n->type == WN_LITN || n->type == WN_LITC);
}
inline bool is_comparison(std::int32_t type) { return type >= WN_CEQ && type <= WN_CGE; }

where_node* opt_get(const where_node* node, std::int32_t i);

// Reads an operator's children at rising positions, following the chain one
// chunk at a time: a scan of all n children costs n, where opt_get from the
// node costs n * n / 15. Valid while no chunk of the chain before the
// position read is freed (setting slots, even to null, and appending keep
// it valid).
class child_reader {
 public:
  explicit child_reader(const where_node* node) : node_(node), holder_(node) {}
  // Child i, null past the count; i is never below the previous call's.
  where_node* at(std::int32_t i) {
    if (i < 0 || i >= node_->op.count) return nullptr;
    where_node** p = place(i);
    return p == nullptr ? nullptr : *p;
  }
  // The slot of position i whatever the count, null past the chain; i is
  // never below the previous call's.
  where_node** place(std::int32_t i) {
    for (; chunk_ < i / WHERE_SLOTS && holder_ != nullptr; ++chunk_) holder_ = holder_->op.continuation;
    return holder_ == nullptr ? nullptr : &const_cast<where_node*>(holder_)->op.child[i % WHERE_SLOTS];
  }
  // The chunk that holds the position of the last place call.
  where_node* holder() const { return const_cast<where_node*>(holder_); }

 private:
  const where_node* node_;
  const where_node* holder_;
  std::int32_t chunk_ = 0;
};
// Sets child i (-1 appends), growing the count and the continuation chain.
// False (nothing changed but a detached tail) when node memory refuses a
// continuation node.
bool opt_set(opt_context& c, where_node* node, std::int32_t i, where_node* child);
// Removes the null children; the others keep their order.
void opt_clean(opt_context& c, where_node* node);
// Child 1 of an ESC node (the other flavour's wrapper) is that flavour's
// instance, not a node: the walks below neither follow nor free it.
inline bool holds_instance(const where_node* n, std::int32_t k) { return n->type == WN_ESC && k == 1; }
// Frees a whole tree and clears the pointer.
void opt_free_tree(opt_context& c, where_node*& tree);
// Returns an operator node and its continuation nodes, not its children.
void freeinter(opt_context& c, where_node* node);
// Deep copy. Long texts are shared (one node memory). Null when node memory
// refuses (nothing of the partial copy is kept).
where_node* opt_copy_tree(opt_context& c, const where_node* tree);
// A new node holding a copy of the record of n (children shared).
where_node* copy_record(opt_context& c, const where_node* n);
// The node takes the place of its child: it receives the child's record (an
// inline text re-pointed at its own buffer) and the child's node is freed.
void take_child_place(opt_context& c, where_node* node, where_node* child);
// The node becomes the literal 1.0 (true) or 0.0 (false); its former
// children are freed.
void make_constant(opt_context& c, where_node* node, bool truth);
// Number of non-null children.
std::int32_t live_members(const where_node* node);

}  // namespace filtr
