// Resolution of an instance's tree: every NAME leaf goes to the caller's
// name callback, comparison chains become an AND of pairs, each operator is
// type-checked (where/type_check.h) and long concatenations get their slice
// of the evaluation work area; then the tree is optimised and the work size
// set. Negative record offsets are made positive here, once, so that the
// evaluation (on many threads) only reads the tree.
#include <cstdint>

#include "where/optimise_tree.h"
#include "where/rzqry/instance.h"
#include "where/type_check.h"

namespace {

bool is_any_comparison(int t) { return (t >= WN_CEQ && t <= WN_CGE) || (t >= WN_CTEQ && t <= WN_CTGE); }

// x1 op1 x2 op2 x3 ... (one node of op1 with children x1, x2 and, for each
// further operator, a node of that operator holding the next operand as
// child 0) becomes LAND(x1 op1 x2, copy of x2 op2 x3, ...). False when node
// memory refuses (the resolution then fails and the tree is not evaluated).
bool split_chain(RZQRYInstance* in, where_node* node) {
  filtr::opt_context c = rzq::instance_context(in);
  where_node* pair = RZQRYNewOp(in, WN_NULL);
  if (pair == nullptr) return false;
  *pair = *node;
  const std::int32_t count = pair->op.count;
  // Every right operand is copied before anything changes.
  where_node* land = RZQRYNewOp(in, WN_LAND);
  if (land == nullptr || !filtr::opt_set(c, land, 0, pair)) return false;
  where_node* last = pair;
  for (std::int32_t i = 2; i < count; ++i) {
    where_node* x = filtr::opt_get(pair, i);
    if (x == nullptr) continue;
    where_node* left = filtr::opt_copy_tree(c, filtr::opt_get(last, 1));
    if (left == nullptr || !filtr::opt_set(c, x, 1, filtr::opt_get(x, 0)) || !filtr::opt_set(c, x, 0, left) ||
        !filtr::opt_set(c, land, -1, x))
      return false;
    last = x;
  }
  // The pair keeps its two operands; its continuation nodes only held
  // children that now belong to the AND.
  where_node* k = pair->op.continuation;
  while (k != nullptr) {
    where_node* next = k->op.continuation;
    RZQRYFreeOp(in, k);
    k = next;
  }
  pair->op.continuation = nullptr;
  for (int j = 2; j < WHERE_SLOTS; ++j) pair->op.child[j] = nullptr;
  if (pair->op.count > 2) pair->op.count = 2;
  *node = *land;
  RZQRYFreeOp(in, land);
  return true;
}

struct resolution {
  RZQRYInstance* in;
  rzqry_name_callback* callback;
  void* user;
  rz_journal* journal;

  status_t node(where_node* n) {
    if (n == nullptr) return 0;
    if (!where_is_operator(n->type)) {
      if (n->type != WN_NAME) return 0;
      if (callback == nullptr) return RZQRY_NO_NAME_CALLBACK;
      status_t st = callback(user, n, journal);
      if (st == 0 && n->type == WN_NAME && n->name.offset < 0) n->name.offset = -n->name.offset;
      return st;
    }
    if (is_any_comparison(n->type) && n->op.count > 2 && !split_chain(in, n)) return RZQRY_NO_MEMORY;
    for (std::int32_t i = 0; i < n->op.count; ++i) {
      status_t st = node(filtr::opt_get(n, i));
      if (st != 0) return st;
    }
    if (n->type == WN_FLST) {
      const where_node* name = filtr::opt_get(n, 0);
      rzlMessageToJnl(journal, RZ_LEVEL_ERROR, "RZQRY: function %.*hs is not offered.", 0,
                      name != nullptr ? static_cast<int>(name->name.name_length) : 0,
                      name != nullptr ? name->name.name : "");
      return RZQRY_FUNCTION_FAILED;
    }
    switch (filtr::check_types(n).outcome) {
      case filtr::type_outcome::made_plain:
        return RZQRY_TRUNCATED_NUMERIC;
      case filtr::type_outcome::numeric_required:
        return RZQRY_NUMERIC_REQUIRED;
      case filtr::type_outcome::character_required:
        return RZQRY_CHARACTER_REQUIRED;
      case filtr::type_outcome::too_long:
        return RZQRY_NO_MEMORY;
      case filtr::type_outcome::mixed:
        return RZQRY_MIXED_TYPES;
      case filtr::type_outcome::ok:
        break;
    }
    // A long concatenation writes its result into its slice of the
    // evaluation's work area.
    if (n->type == WN_CONC && n->length_attribute > WHERE_INLINE_TEXT) {
      if (in->work_needed > INT32_MAX - n->length_attribute) return RZQRY_NO_MEMORY;
      n->work = reinterpret_cast<char*>(static_cast<std::uintptr_t>(in->work_needed));
      in->work_needed += n->length_attribute;
    }
    return 0;
  }
};

}  // namespace

status_t RZQRYResolve(RZQRYInstance* instance, rz_journal* journal, rzqry_name_callback* callback,
                      void* user) {
  if (instance == nullptr) return RZQRY_NO_MEMORY;
  instance->work_needed = 0;
  where_node* root = instance->root;
  resolution r{instance, callback, user, journal};
  status_t st = r.node(root);
  // A tree that did not resolve is not evaluated: it is not optimised either.
  if (st == 0) st = RZQRYTran(instance, journal);
  rzq::size_work_areas(instance, instance->work_needed);
  return st;
}
