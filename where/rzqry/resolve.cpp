// Resolution of an instance's tree: every NAME leaf goes to the caller's
// name callback, comparison chains become an AND of pairs, each operator is
// type-checked (where/type_check.h), function calls are bound (or folded)
// and long concatenations and calls get their slice of the evaluation work
// area; then the tree is optimised and the work size
// set. Negative record offsets are made positive here, once, so that the
// evaluation (on many threads) only reads the tree.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "where/evaluate.h"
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
  // Every right operand is copied before anything changes. The pair's
  // chain is read and the AND's chain written one chunk at a time, so the
  // split is linear in the chain's length.
  where_node* land = RZQRYNewOp(in, WN_LAND);
  if (land == nullptr) return false;
  land->op.child[0] = pair;
  land->op.count = 1;
  where_node* to = land;
  where_node* last = pair;
  const where_node* from = pair;
  for (std::int32_t i = 2; i < count; ++i) {
    if (i % WHERE_SLOTS == 0) from = from != nullptr ? from->op.continuation : nullptr;
    where_node* x = from != nullptr ? from->op.child[i % WHERE_SLOTS] : nullptr;
    if (x == nullptr) continue;
    where_node* left = filtr::opt_copy_tree(c, filtr::opt_get(last, 1));
    if (left == nullptr || !filtr::opt_set(c, x, 1, filtr::opt_get(x, 0)) || !filtr::opt_set(c, x, 0, left))
      return false;
    const std::int32_t at = land->op.count;
    if (at % WHERE_SLOTS == 0) {
      to->op.continuation = RZQRYNewOp(in, WN_NULL);
      if (to->op.continuation == nullptr) return false;
      to = to->op.continuation;
    }
    to->op.child[at % WHERE_SLOTS] = x;
    land->op.count = at + 1;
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

  // Hands out a slice of the evaluation work area: its offset goes into
  // the node's work word.
  bool take_slice(where_node* n, std::int32_t bytes) {
    if (bytes < 0 || in->work_needed > INT32_MAX - bytes) return false;
    n->work = reinterpret_cast<char*>(static_cast<std::uintptr_t>(in->work_needed));
    in->work_needed += bytes;
    return true;
  }

  // Binds a call (its arguments resolved). The one function offered is
  // UPCASE of one text: over a literal it is folded into the upper-cased
  // literal; otherwise the name leaf becomes a FUNC leaf (function number
  // 1, a character result) and the call gets a slice of the work area for
  // its result.
  status_t asgn_func(where_node* call) {
    where_node* name = filtr::opt_get(call, 0);
    where_node* arg = filtr::opt_get(call, 1);
    static const char upcase[] = "UPCASE";
    constexpr std::int16_t upcase_length = sizeof upcase - 1;
    // A call bound by an earlier resolution (the tree resolved again, or
    // copied from another instance) keeps its FUNC leaf and takes a new
    // slice.
    const bool bound = name != nullptr && name->type == WN_FUNC && name->func.handle != nullptr;
    const bool named = name != nullptr && name->type == WN_FNAM && name->name.name_length == upcase_length &&
                       std::memcmp(name->name.name, upcase, upcase_length) == 0;
    if (!(bound || named) || call->op.count != 2) {
      const int shown = name != nullptr && name->type == WN_FNAM ? name->name.name_length : 0;
      rzlMessageToJnl(journal, RZ_LEVEL_ERROR, "RZQRY: function %.*hs is not offered.", 0, shown,
                      shown > 0 ? name->name.name : "");
      return RZQRY_FUNCTION_FAILED;
    }
    if (arg == nullptr || arg->type == WN_LITN || arg->length_attribute < 0) return RZQRY_FUNCTION_FAILED;
    filtr::opt_context c = rzq::instance_context(in);
    if (arg->type == WN_LITC) {
      // Folded now: the call takes the literal's place, upper-cased.
      RZQRYFreeOp(in, name);
      filtr::take_child_place(c, call, arg);
      std::int32_t characters = call->litc.length / 4;
      if (characters > 0) {
        std::u32string text(static_cast<std::size_t>(characters), U' ');
        std::memcpy(text.data(), call->litc.text, static_cast<std::size_t>(characters) * 4);
        rzzstup(text.data(), characters);
        std::memcpy(call->litc.text, text.data(), static_cast<std::size_t>(characters) * 4);
      }
      return 0;
    }
    // The result slice follows the length the work areas are sized by: four
    // times the argument's length attribute (a 16-bit count, so no overflow).
    if (!take_slice(call, 4 * arg->length_attribute))
      return RZQRY_NO_MEMORY;
    std::memset(static_cast<void*>(&name->func), 0, sizeof name->func);
    std::memcpy(name->func.name, upcase, upcase_length);
    name->func.name_length = upcase_length;
    name->func.handle = reinterpret_cast<void*>(static_cast<std::uintptr_t>(1));
    name->func.result_kind = filtr::CALL_CHARACTER;
    name->type = WN_FUNC;
    name->length_attribute = arg->length_attribute;
    call->length_attribute = arg->length_attribute;
    return 0;
  }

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
    filtr::child_reader children(n);  // resolving a child never changes n's chain
    for (std::int32_t i = 0; i < n->op.count; ++i) {
      status_t st = node(children.at(i));
      if (st != 0) return st;
    }
    if (n->type == WN_FLST) {
      status_t st = asgn_func(n);
      // A call folded into a literal is a leaf now; one that stays a call
      // is checked by the default rule.
      if (st != 0 || n->type != WN_FLST) return st;
    }
    const std::int16_t call_length = n->length_attribute;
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
    if (n->type == WN_FLST) n->length_attribute = call_length;
    // A long concatenation writes its result into its slice of the
    // evaluation's work area.
    if (n->type == WN_CONC && n->length_attribute > WHERE_INLINE_TEXT && !take_slice(n, n->length_attribute))
      return RZQRY_NO_MEMORY;
    return 0;
  }
};

// The longest text (in bytes) any node of the tree holds or evaluates to.
std::int32_t longest_text(const where_node* n) {
  if (n == nullptr) return 0;
  std::int32_t most = std::max<std::int32_t>(n->length_attribute, 0);
  if (n->type == WN_LITC) return std::max(most, n->litc.length);
  if (!where_is_operator(n->type)) return most;
  for (std::int32_t i = 0; i < n->op.count; ++i)
    if (!filtr::holds_instance(n, i)) most = std::max(most, longest_text(filtr::opt_get(n, i)));
  return most;
}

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
  // Under a collating service every evaluation has room for aligned copies
  // of the two texts it compares, after the slices (8-byte aligned).
  instance->collation_slice = -1;
  if (st == 0 && instance->collation != nullptr) {
    const std::int32_t longest = longest_text(instance->root);
    const std::int32_t at = (instance->work_needed + 7) & ~7;
    if (longest > 0 && at >= instance->work_needed && at <= INT32_MAX - 2 * longest) {
      instance->collation_slice = at;
      instance->work_needed = at + 2 * longest;
    }
  }
  rzq::size_work_areas(instance, instance->work_needed);
  return st;
}
