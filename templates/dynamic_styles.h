// Style attributes computed from the value of the cell a style is applied
// to: the binding of the cell-value placeholders in the WHERE expressions of
// a style's deferred attributes.
//
// In such an expression the names "_V_", "_VAL_" and "_VALUE_" (any case)
// stand for the cell value; the name callback binds each of them to a data
// reference read from the start of the record the expression is evaluated
// against (the cell value itself, unless the caller gives a record).
#pragma once

#include <cstdint>

#include "host/object_records.h"
#include "host/object_system.h"
#include "host/types.h"
#include "host/where_node.h"

namespace qis {

// The user word of the default name callback.
struct cell_value_binding {
  void* style;
  void* string_manager;
  std::int32_t length_attribute;  // the text's length for a text value, -8 for a double
};

// The variable number a bound placeholder leaf carries.
constexpr std::int32_t CELL_VALUE_VARIABLE = 504;

// Binds one NAME leaf: a placeholder becomes a data reference of the given
// length attribute (kind 5 for a text, 4 for a double) at record offset 0;
// any other name is reported (580/32) and stays a NAME. Nodes that are not
// NAME leaves, or have an empty name, are left alone. Answers 0. owner,
// string_manager and name are the caller's context; the leaf's own name is
// what is matched.
status_t resolve_tree(void* owner, where_node* node, void* string_manager, std::int32_t reserved,
                      const char* name, std::int32_t length_attribute);

// OM_FORMAT_VAL of TEMPLATE.STYLE: computes each deferred attribute of the
// style from the cell value of item 0 (optionally: item 1 the scope objects
// of dynamic variables, item 2 a name callback, item 3 its user word, item 4
// the record WHERE expressions read) and stores it over the attribute's
// previous value. Answers the status of the last failed format, parse or
// resolution step, 0 when all went well.
status_t style_format_val(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                          argument_item* items);

extern "C" {
// The name callback handed to WHERE resolution; user is a
// cell_value_binding.
status_t resolve_name(where_node* node, void* user);
}

}  // namespace qis
