// The WHERE tree optimiser: rewrites a resolved tree in place into an
// equivalent one that is cheaper to evaluate. pass1 normalises once
// (variable to the left, NOT folded into IS-class operators, constant unary
// minus and unary plus removed); passes 2a to 2d then run to a fixed point
// (NOT pushed down, AND/OR flattened, tests on one variable combined into
// comparisons and IN / NOT IN over SETs, constants decided, one-value lists
// made comparisons); a last pass orders AND and OR children by cost where
// the flavour asks for it.
#pragma once

#include <cstdint>

#include "where/optimise_tree.h"
#include "where/session.h"

namespace filtr {

// Optimises a tree over any node memory.
void optimise_tree(opt_context& c, where_node* tree);

// The passes, each applied to one node; the answer is the change flag.
std::int32_t pass1(opt_context& c, where_node* node);
std::int32_t pass2a(opt_context& c, where_node* node);
std::int32_t pass2b(opt_context& c, where_node* node);
std::int32_t pass2c(opt_context& c, where_node* node);
std::int32_t pass2d(opt_context& c, where_node* node);
// The cost order (contexts with cost_order): the children of an AND or OR
// sorted by cost, and the node's cost in its cost word (the push-kind word),
// its children's cost words cleared; the root keeps its cost.
std::int32_t pass3(opt_context& c, where_node* node);
// Post-order traversal applying a pass; the OR of the change flags.
std::int32_t posttrav(opt_context& c, where_node* node, std::int32_t (*pass)(opt_context&, where_node*));

std::int32_t do_betw(opt_context& c, where_node* node);
std::int32_t do_comp(opt_context& c, where_node* node);
std::int32_t do_in(opt_context& c, where_node* node);
std::int32_t do_tin(opt_context& c, where_node* node);

extern "C" {
// Routine-table entries: the session's, the current owner's, an owner's. The
// argument after the tree is accepted and not used.
void yowrtrn(where_session* s, where_node* tree, void* unused);
void yowtran(where_node* tree, void* unused);
void yowrtran(task_control_record* owner, where_node* tree, void* unused);
}

}  // namespace filtr
