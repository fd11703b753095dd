// QIS.EQUATION: publishes a fitted equation (dependent variable, intercept,
// coefficients with their term names) as one output. The first call makes a
// QIS.DATATREE through the task's output manager, adds it as an output and
// puts the heading; every call then appends levels to the tree; deleting the
// equation ends the output.
//
// Tree built, one OM_PUT a node (KEY_VALUE_ITEM the value, KEY_LEVEL the
// level):
//
//   level  value                                  when
//   1      heading (text handle)                  once, at the first call
//   2      dependent variable (text handle)       each OM_EQUATION
//   3      intercept (double), then "*"           each OM_EQUATION
//   4      coefficient (double), then term name   each kept term
#pragma once

#include <cstdint>

#include "host/object_records.h"
#include "host/object_system.h"
#include "runtime/qis_base.h"
#include "runtime/string_manager.h"

namespace qis {

// A term name given as a record: a 16-bit length, then 32 characters.
constexpr std::int32_t TERM_RECORD_BYTES = 34;
constexpr std::int32_t TERM_RECORD_TEXT = 32;

struct equation_fields {
  std::int32_t show_zero;     // KEY_SHOW_ZERO: non-zero keeps terms whose coefficient is 0
  void* manager;              // the task's output manager
  void* string_manager;       // the task's string manager
  void* tree;                 // the QIS.DATATREE made by the first call, or null
  void* output;               // what OM_ADD_OUTPUT answered, or null
  text_handle template_name;  // KEY_TEMPLATE
  text_handle name;           // KEY_NAME: of the tree
  text_handle label;          // KEY_LABEL: of the tree
  text_handle heading;        // KEY_HEADER: value of the level-1 node
  // Sits in the tree's chain of reference cells while `tree` names it, so
  // a tree deleted elsewhere clears the field.
  reference_node tree_reference;
};

struct equation_block {
  qis_block base;
  equation_fields equation;
};

// Class-definition routine of QIS.EQUATION.
status_t qiseq(class_request* request);

}  // namespace qis
