// Stored WHERE trees in item stores: a tree's versioned stream (written and
// read by kivfiltr through table 37) wrapped in an item, with the tree's
// character literals kept as string-table indexes so that persisted objects
// hold every text once, in their "_strings_" member. The stored layout is
// drawn at the top of stored_where.cpp.
#pragma once

#include <cstdint>

#include "host/types.h"
#include "host/where_node.h"
#include "runtime/persistence.h"

namespace qis {

struct string_table_record;

// Trees nested deeper than this are not converted (a tree read from a store
// is never deeper: the stream reader refuses deeper trees).
constexpr int STORED_TREE_MAX_DEPTH = 1000;

extern "C" {
// Converts the tree's character literals in place: direction nonzero turns
// every non-empty character literal into a tag leaf holding the text's index
// in table (a write-mode table); direction 0 turns tag leaves back into
// character literals from a read-mode table, placing texts longer than the
// node's inline room in the pool of owner's WHERE session. A null tree
// answers 0. The first failure ends the walk; leaves converted before it
// stay converted.
status_t qisswi(where_node* tree, string_table_record* table, std::int32_t direction,
                task_control_record* owner);
// Writes tree into the item open for writing at token. With convert nonzero
// the tree is first converted to indexes, and stays converted: a caller that
// goes on using it in memory converts it back itself.
status_t qissw(where_node* tree, host_pool* pool, void* token, string_table_record* table,
               std::int32_t convert);
// Reads a tree written by qissw at the stream's cursor into the WHERE session
// of the pool's owner; with convert nonzero its tag leaves are turned back
// into character literals. *tree_out is set only on success (and then only
// when the conversion succeeded too).
status_t qisrw(where_node** tree_out, host_pool* pool, tag_stream* stream, string_table_record* table,
               std::int32_t convert);
}

}  // namespace qis
