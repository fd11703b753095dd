// The internal-document copy of a graph output: when an output whose
// STATGRAPH template was replaced by the document table template ends, its
// table is read back from the internal document, cut down to the columns
// the template's variables name (phase 1), extended level by level by the
// template's expression operators (QIS.EXP_OP), and published as the final
// output under the graph template's name through the manager, so that it
// reaches every destination.
#pragma once

#include <cstdint>

#include "host/items.h"
#include "host/object_records.h"
#include "host/types.h"
#include "output/output_object.h"

struct where_node;

namespace qis {

// The resolution context of a computed variable's expression, handed to
// Resolve_variables through the name callback of xowrcusr.
struct resolution_context {
  void* data;                   // the data object whose scalars and columns names resolve against
  void* aliases;                // a collection whose text-handle values redirect a name, or null
  std::int32_t reference_kind;  // 1 on entry; 5 once a name resolved to a column
  void* string_manager;
  double maximum_rows;  // 0 on entry: the largest ___NOBS___ of the columns named, 1 for constants only
};

// The name callback of a computed variable's expression: binds the name
// leaf node to a column of the context's data object (a column reference
// into its row buffer), or makes it the constant a scalar holds (a number,
// or a text that reads as a number). Answers 0 when the name was resolved,
// ST_FAIL (0x80000000) when it was not, or the failure of reading the data
// object.
status_t Resolve_variables(where_node* node, void* context);

// Runs the copy for the ended output of manager (its descriptor filled by
// its OM_END_OUTPUT). The copy deletes the output on every path. items are
// the caller's end items: a KEY_PATH_OUT item receives the final output's
// path. *doc_copy is set to 0 once the destination restriction is lifted.
status_t copy_graph(void* manager, void* output, output_descriptor* d, std::int32_t count, argument_item* items,
                    std::int32_t* doc_copy);

// OM_ADD_GRAPH of QIS.MANAGER (graph_output.cpp): a graph output made from
// tables of the internal document.
status_t add_graph(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                   argument_item* items);

}  // namespace qis
