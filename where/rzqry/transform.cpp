// Whole-tree operations of an instance: the optimiser run over its tree,
// the AND of two instances' trees, turning a node into the literal true, and
// the truth value of the root.
#include <cstring>

#include "where/and_or.h"
#include "where/optimise.h"
#include "where/optimise_tree.h"
#include "where/rzqry/instance.h"

namespace {

// Node memory of one optimiser run: the instance's nodes, and the first
// internal error the run met instead of an end of the process.
struct tran_memory {
  RZQRYInstance* instance;
  std::int32_t error;
  std::int32_t code;
};

// Node memory refused during the run. The optimiser's steps assume a node
// for every request, so the refusal unwinds the whole run to RZQRYTran; no
// exception leaves this file.
struct tran_refused {};

where_node* tran_new(void* m, std::int32_t type) {
  where_node* n = RZQRYNewOp(static_cast<tran_memory*>(m)->instance, type);
  if (n == nullptr) throw tran_refused{};
  return n;
}
void tran_free(void* m, where_node* node) { RZQRYFreeOp(static_cast<tran_memory*>(m)->instance, node); }
void tran_fatal(void* m, std::int32_t error, std::int32_t code) {
  auto* t = static_cast<tran_memory*>(m);
  if (t->error != 0) return;
  t->error = error;
  t->code = code;
}

}  // namespace

// The optimiser works on a copy of the root: a run that meets an internal
// error (a SET member that is neither a value nor a range, a truncated IN
// member that is not a text) may have left its tree half rewritten, so the
// copy is dropped, the root stays as it was (unoptimised but equivalent) and
// the answer is RZQRY_INTERNAL_ERROR. When node memory refuses, the root
// likewise stays as it was and the answer is RZQRY_NO_MEMORY; the nodes of
// the abandoned copy, in no known shape, are left to the arena, which
// returns them at the next reset.
status_t RZQRYTran(RZQRYInstance* instance, rz_journal* journal) {
  if (instance == nullptr || instance->root == nullptr) return 0;
  tran_memory m{instance, 0, 0};
  filtr::opt_context c = rzq::instance_context(instance);
  c.memory = &m;
  c.new_node = &tran_new;
  c.free_node = &tran_free;
  c.fatal = &tran_fatal;
  where_node* copy = nullptr;
  try {
    copy = filtr::opt_copy_tree(c, instance->root);
    if (copy == nullptr) return RZQRY_NO_MEMORY;
    filtr::optimise_tree(c, copy);
  } catch (const tran_refused&) {
    return RZQRY_NO_MEMORY;
  }
  if (m.error != 0) {
    if (m.error == filtr::OPT_FATAL_ADD_TO_SET)
      rzlMessageToJnl(journal, RZ_LEVEL_ERROR, "FATAL WHERE CLAUSE ERROR: add to set code = %d", 0, m.code);
    else
      rzlMessageToJnl(journal, RZ_LEVEL_ERROR, "FATAL WHERE CLAUSE ERROR: truncated IN member code = %d", 0,
                      m.code);
    filtr::opt_free_tree(c, copy);
    return RZQRY_INTERNAL_ERROR;
  }
  filtr::opt_free_tree(c, instance->root);
  instance->root = copy;
  if (instance->esc != nullptr) instance->esc->op.child[0] = copy;
  return 0;
}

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
