// Unique names in a caller's scope (see unique_names.cpp).
#pragma once

#include <cstdint>

#include "host/types.h"
#include "runtime/string_manager.h"

namespace qis {

// Names unique modes for OM_UNIQUE's KEY_UNIQUE_MODE.
constexpr std::int32_t UNIQUE_NORMALISE_ONLY = -1;
constexpr std::int32_t UNIQUE_REPORT_DUPLICATE = 0;
constexpr std::int32_t UNIQUE_ADD_COUNTER = 1;

// Frees the owned nodes of a scope and empties the cell.
void release_scope(void** scope);

extern "C" {
// OM_UNIQUE through a manager (null: the current task's). Without a handle
// pointer the scope is released; otherwise *handle is replaced by the unique
// handle (null on failure).
status_t qisuniq(void* manager, host_pool* pool, void** scope, text_handle* handle, std::int32_t maximum,
                 std::int32_t name_mode, std::int32_t unique_mode);
}

}  // namespace qis
