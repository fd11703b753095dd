// The semantic actions of the WHERE grammar, written once over a flavour:
// kivfiltr's (a where_session, host tokens of 1-byte characters) and the
// kernel extension's (an instance, tokens of 4-byte characters). Both build
// the same tree for the same text; what differs (leaves made from tokens,
// node memory that may refuse, clause nesting, tokenizer options, logs)
// goes through the flavour.
//
// The parse stack is an array of cells, each pointing to an item: a
// where_node used as a wrapper. The top cell holds the item under
// construction; the cells below hold finished items. A leaf item has child
// count 1 and its operand tree as child 0; a list item (an AND, OR,
// comparison chain, function call or IN list) collects its operands as its
// own children and becomes the operator node when it is wrapped (@GEN).
// The tree of an item is its child 0.
//
// Flavour interface (F::token is the token type):
//   owner                         has cells, cursor and depth of the stack
//   where_node* push();           the stack onto a fresh item; null: no memory
//   where_node* pop();
//   where_node* node(type);       a zeroed node; null: no memory
//   bool set(node, i, child);     child i (-1 appends); false: no memory
//   bool append(list, tree);      appends an operand to a list item
//   void end_list(item);          the list item becomes a tree node (@GEN)
//   where_node* get(node, i);
//   std::int32_t negate(code);    the negated operator code, 0 when none
//   std::int32_t push_leaf(token, type, a2);  0, or the routine's answer
//   void special(a1);             @SPECIAL
//   bool init(); void term();     @INIT (false: no memory) and @TERM
//   void function_name(name);     @FUNC's FNAM leaf
//   void toksp_flags(a1, a2);     @TOKSP 0 and 1
//   bool add_guard(list, index, token);  false: the action stops
//   void log(text);
#pragma once

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <utility>

#include "host/where_grammar.h"
#include "host/where_node.h"

namespace filtr {

// Answers of a semantic routine.
constexpr std::int32_t SEM_OK = 0;
constexpr std::int32_t SEM_FAILED = 1;
constexpr std::int32_t SEM_NO_MEMORY = 6;

// The stack's depth and capacity are 16-bit and grow by this step.
constexpr std::int16_t SEM_STACK_STEP = 30;
constexpr std::int16_t SEM_MAX_DEPTH = 32767 - 2 * SEM_STACK_STEP;

// The deepest stack a flavour allows: its max_depth() when it names one
// (a limit below which every walk of the finished tree is safe), else the
// most the 16-bit depth holds.
template <typename F>
constexpr std::int32_t depth_limit(const F& f) {
  if constexpr (requires { f.max_depth(); })
    return f.max_depth();
  else
    return SEM_MAX_DEPTH;
}

// The deepest tree a clause may build, counted in operator levels (a leaf
// is level 0): a chain of binary operators ("x+x+...+x") grows the tree one
// level per operator without growing the parse stack, and every walk of a
// finished tree (resolution, type check, optimiser, evaluation, print,
// copy, free, dump, the stored stream) recurses once per level. A deeper
// clause is refused like one nested too deeply.
constexpr std::int32_t SEM_MAX_TREE_DEPTH = 1000;

// While an item lies on the parse stack, its length attribute (unused until
// resolution) holds the depth of what it holds: for a plain item the depth
// of its tree, for a list item the deepest of its operands so far.
inline std::int32_t item_depth(const where_node* item) { return item != nullptr ? item->length_attribute : 0; }

inline where_node* item_tree(const where_node* item) {
  return item != nullptr && item->op.count >= 1 ? item->op.child[0] : nullptr;
}

// The operator code the negation pairs give, 0 when the code has none.
// Truncated comparisons negate like the plain ones, 10 added.
inline std::int32_t negated_code(std::int32_t code) {
  static const std::int16_t pairs[][2] = {
      {WN_IN, WN_NIN},   {WN_BETW, WN_NBTW}, {WN_LIKE, WN_NLKE}, {WN_CONT, WN_NCON}, {WN_ISNL, WN_NTNL},
      {WN_TIN, WN_TNIN}, {WN_SDX, WN_NSDX},  {WN_CEQ, WN_CNE},   {WN_CLT, WN_CGE},   {WN_CLE, WN_CGT}};
  std::int32_t base = code >= WN_CTLO && code <= WN_CTHI ? code - 10 : code;
  for (auto& p : pairs) {
    std::int32_t out = base == p[0] ? p[1] : base == p[1] ? p[0] : 0;
    if (out == 0) continue;
    if (code >= WN_CTLO && code <= WN_CTHI) {
      if (base >= WN_CLO && base <= WN_CHI) return out + 10;
      continue;
    }
    return out;
  }
  return 0;
}

// Records depth for item; false (a syntax error, logged) past the limit.
template <typename F>
bool set_item_depth(F& f, where_grammar* g, where_node* item, std::int32_t depth) {
  if (depth > SEM_MAX_TREE_DEPTH) {
    f.log("yowsem: WHERE clause nested too deeply.");
    g->syntax_error = 1;
    return false;
  }
  if (item != nullptr) item->length_attribute = static_cast<std::int16_t>(depth);
  return true;
}

template <typename F>
where_node* below_top(F& f, int k) {
  return f.owner->depth >= k ? *(f.owner->cursor - k) : nullptr;
}

// One semantic action on the flavour's stack. It stays one switch over the
// action codes: each case is a few lines over the same stack and grammar
// state, and read side by side they show the grammar's actions as a table;
// split into functions, each would need that state passed in whole.
template <typename F>
std::int32_t run_semantic_action(F& f, where_grammar* g, typename F::token* token,
                                 const semantic_action* action) {
  auto* s = f.owner;
  // An action pushes at most one cell: a clause nested deeper than the
  // stack can hold is refused as a syntax error.
  if (s->depth >= depth_limit(f)) {
    f.log("yowsem: WHERE clause nested too deeply.");
    g->syntax_error = 1;
    return SEM_FAILED;
  }
  std::int32_t a1 = action->argument_count >= 1 ? action->first : 0;
  std::int32_t a2 = action->second;
  switch (action->code) {
    case SA_SPECIAL:
      f.special(a1);
      break;
    case SA_PUSH:
      if (action->argument_count == 0) {
        if (f.push() == nullptr) return SEM_NO_MEMORY;
      } else {
        std::int32_t answer = f.push_leaf(token, a1, a2);
        if (answer != SEM_OK) return answer;
      }
      break;
    case SA_OP:
    case SA_LIST: {
      where_node* top = *s->cursor;
      std::int32_t code = a1;
      if (top->type == WN_INOT) {
        code = f.negate(a1);
        if (code == 0) {
          g->syntax_error = 1;
          return SEM_FAILED;
        }
      }
      if (action->code == SA_OP) {
        if (code == WN_CTLO) {
          where_node* below = below_top(f, 1);
          if (below != nullptr) below->type = static_cast<std::int16_t>(below->type + 10);
        } else {
          top->type = static_cast<std::int16_t>(code);
        }
        break;
      }
      where_node* below = below_top(f, 1);
      if (code == WN_ANEG && below != nullptr && (below->type == WN_ANEG || below->type == WN_APOS)) {
        below->type = below->type == WN_ANEG ? WN_APOS : WN_ANEG;
        break;
      }
      // An operator @OP left waiting in the top item ("a * not b": the list
      // is the right operand of the multiplication) belongs to the item the
      // list becomes: the list keeps it in its push_kind, which nothing else
      // uses during the parse, until @GEN hands it to the wrapper @POP reads.
      bool waiting =
          (top->type >= WN_ARLO && top->type <= WN_ARHI) || top->type == WN_MIN || top->type == WN_MAX;
      top->push_kind = waiting ? top->type : 0;
      top->type = static_cast<std::int16_t>(code);
      if (f.push() == nullptr) return SEM_NO_MEMORY;
      break;
    }
    case SA_POP: {
      where_node* right = f.pop();
      where_node* node = f.node(right->type);
      if (node == nullptr) return SEM_NO_MEMORY;
      where_node* left = f.pop();
      where_node* lt = item_tree(left);
      where_node* rt = item_tree(right);
      if (lt != nullptr && lt->type != WN_NULL && !f.set(node, -1, lt)) return SEM_NO_MEMORY;
      if (rt != nullptr && rt->type != WN_NULL && !f.set(node, -1, rt)) return SEM_NO_MEMORY;
      left->op.count = 1;
      left->op.child[0] = node;
      if (!set_item_depth(f, g, left, 1 + std::max(item_depth(left), item_depth(right)))) return SEM_FAILED;
      if (f.push() == nullptr) return SEM_NO_MEMORY;
      break;
    }
    case SA_INIT:
      if (!f.init()) return SEM_NO_MEMORY;
      break;
    case SA_TERM: {
      if (s->depth > 1) {
        char text[80];
        std::snprintf(text, sizeof text, "yowsem: (term) parse stack not empty, stacki=%d",
                      static_cast<int>(s->depth));
        f.log(text);
      }
      f.term(s->depth == 1 ? item_tree(f.pop()) : nullptr);
      break;
    }
    case SA_ADD: {
      where_node* popped = f.pop();
      where_node* tree = item_tree(popped);
      where_node* list = below_top(f, 1);
      if (list == nullptr) {
        g->syntax_error = 1;
        break;
      }
      std::int32_t index = action->argument_count >= 1 ? a1 : -1;
      std::int32_t group = action->argument_count >= 2 ? a2 : 0;
      if (!f.add_guard(list, index, token)) break;
      // A grouped operand lies one level below the group node.
      std::int32_t operand = item_depth(popped) + (group != 0 ? 1 : 0);
      if (!set_item_depth(f, g, list, std::max(item_depth(list), operand))) return SEM_FAILED;
      bool done = true;
      if (group == 0 && index == -1) {
        done = f.append(list, tree);
      } else if (group == 0) {
        done = f.set(list, index, tree);
      } else {
        where_node* existing = index >= 0 ? f.get(list, index) : nullptr;
        if (existing == nullptr) {
          done = f.set(list, index, tree);
        } else if (existing->type == group) {
          done = f.set(existing, -1, tree);
        } else {
          where_node* grouped = f.node(group);
          done = grouped != nullptr && f.set(grouped, 0, existing) && f.set(grouped, 1, tree) &&
                 f.set(list, index, grouped);
        }
      }
      if (!done) return SEM_NO_MEMORY;
      std::memset(static_cast<void*>(popped), 0, sizeof *popped);
      break;
    }
    case SA_GEN: {
      where_node* popped = f.pop();
      where_node* wrapper = f.node(popped->push_kind);
      if (wrapper == nullptr) return SEM_NO_MEMORY;
      popped->push_kind = 0;
      if (!set_item_depth(f, g, wrapper, item_depth(popped) + 1)) return SEM_FAILED;
      popped->length_attribute = 0;
      f.end_list(popped);  // a tree node from here on
      wrapper->op.count = 1;
      wrapper->op.child[0] = popped;
      *s->cursor = wrapper;
      if (f.push() == nullptr) return SEM_NO_MEMORY;
      break;
    }
    case SA_SWAP: {
      if (s->depth < 2) {
        g->syntax_error = 1;
        break;
      }
      std::swap(*(s->cursor - 1), *(s->cursor - 2));
      break;
    }
    case SA_FUNC: {
      if (f.push() == nullptr) return SEM_NO_MEMORY;
      if (s->depth < 2) {
        g->syntax_error = 1;
        break;
      }
      std::swap(*(s->cursor - 1), *(s->cursor - 2));
      where_node* name_item = *(s->cursor - 1);
      where_node* other = *(s->cursor - 2);
      other->type = name_item->type;
      name_item->type = WN_FLST;
      name_item->op.count = 1;
      where_node* name = name_item->op.child[0];
      if (name != nullptr) {
        name->type = WN_FNAM;
        f.function_name(name);
      }
      break;
    }
    case SA_TOKSP:
      if (a1 == 2) {
        where_node* below = below_top(f, 1);
        if (below != nullptr) ++below->type;
      } else {
        f.toksp_flags(a1, a2);
      }
      break;
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "YOWSEM: unknown semantic action %d.", static_cast<int>(action->code));
      f.log(text);
    }
  }
  return SEM_OK;
}

}  // namespace filtr
