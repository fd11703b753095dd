// Plain routines that code producing or describing output calls directly:
// a test of the session's flags and the setting of named variables in
// scalar collections. The quoting of generated statement texts (quote_me),
// the balanced insert (qisbdf) and the lookup of named variables (qisscvl)
// live with the string manager (runtime/string_manager.h) and are shared
// from there.
#pragma once

#include <cstdint>

#include "host/items.h"
#include "host/types.h"
#include "runtime/string_manager.h"

namespace qis {

// 1 when any bit of mask is set in the session flags of the task's session
// (task null: the current task), else 0; 0 also when the task's session has
// no session block.
extern "C" std::int32_t qisqbit(void* task, std::uint32_t mask);

// Sets the variable name (a text handle) of a scalar collection with OM_ADD:
// item 0 the name (type 66), item 1 a copy of the 16-byte item at value
// when copy is nonzero, else a one-item list (type 28) that points at value,
// which must then outlive the collection's use of it. Answers the
// collection's status; ST_BAD_ARGUMENT for a null collection, name or value.
extern "C" status_t qisadvl(void* collection, text_handle name, const argument_item* value, std::int32_t copy);

// Kept for callers of the old interface; does nothing.
extern "C" std::int32_t qisbdf2();

}  // namespace qis
