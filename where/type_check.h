// The type check of one operator node of a WHERE tree, shared by both WHERE
// deliverables: the operator's rule, the reference operand (the first child
// with a nonzero length attribute), the other children checked against it,
// and the node's length attribute (-8 for truth-valued operators and
// arithmetic, else the rule's running length). Each deliverable turns the
// outcome into its own status and places long results its own way.
#pragma once

#include <cstdint>

#include "host/where_node.h"

namespace filtr {

enum class type_outcome {
  ok,
  made_plain,          // a truncated comparison or IN over numbers became the plain form
  numeric_required,    // a character operand where the rule wants numbers
  character_required,  // a numeric operand where the rule wants texts
  mixed,               // operands of both types
  too_long,            // a concatenation longer than a length attribute holds
};

struct type_check {
  type_outcome outcome;
};

// Checks the node's children (resolved already); on ok and made_plain the
// node's length attribute is set.
type_check check_types(where_node* node);

}  // namespace filtr
