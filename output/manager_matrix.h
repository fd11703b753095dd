// The output manager's OM_ADD_MATRIX: a matrix table built on the
// producer's behalf by a QIS.MATRIX object.
#pragma once

#include <cstdint>

#include "host/items.h"
#include "host/object_records.h"
#include "host/types.h"

namespace qis {

// Splits the items into slice keys (OM_ADD_SLICE) and matrix keys (item 0,
// the template name, and the rest: OM_ADD_MATRIX), makes a QIS.MATRIX in
// the manager's pool, sends it both and lets it go. The first failure is
// the result.
status_t manager_add_matrix(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items);

// The same for any object that makes objects with OM_NEW_INSTANCE (the
// matrix's pool: pool, or one of its own when null).
status_t add_matrix_through(void* maker, host_pool* pool, std::int32_t count, argument_item* items);

}  // namespace qis
