// AND/OR simplification of the WHERE optimiser: constant children are
// dropped or decide the node, and each pair of tests on one variable is
// combined into one comparison, range or IN / NOT IN test (the SET
// operations of set_algebra.h).
#pragma once

#include <cstdint>

#include "where/optimise_tree.h"

namespace filtr {

// 1 true, 0 false, else the context's "unknown".
std::int32_t truth_of(const opt_context& c, const where_node* node);
// Whether a truth-valued child exists (the walk stops at the first one) and
// how many other non-null children came before it.
void check_for_Boolean(const opt_context& c, const where_node* node, bool* has_truth_valued,
                       std::int32_t* count);
// 1 when a and b are the same variable.
std::int32_t yowncmp(const opt_context& c, const where_node* a, const where_node* b);

// Change flags.
std::int32_t do_and(opt_context& c, where_node* node);
std::int32_t do_or(opt_context& c, where_node* node);

// Negated and operand-swapped comparisons, the negated IS-class operator.
std::int32_t cnotrop(std::int32_t type);
std::int32_t cinvert(std::int32_t type);
std::int32_t is_not(std::int32_t type);

}  // namespace filtr
