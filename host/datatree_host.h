// Host services of the tree data object (supervisor table 30, slots 449 to
// 455; 450 to 455 are free).
//
//   449  xobdupb  copies a call's argument items into a pool
#pragma once

#include <cstdint>

#include "host/items.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Copies count argument items into one block of the pool and answers, in
// *copy_out, the head of the copy: key 0, type 28 (an item list) whose
// count and address give the copied items. What the items point to is
// copied with them (texts, arrays of values, pointer arrays and nested item
// lists, to a nesting of 32), so the copy lives as long as the pool; other
// addresses are copied as they are. ST_BAD_ITEM for a negative count or a
// nesting too deep, ST_OBJ_NO_MEMORY when the pool has no room.
KIV_STUB(tables::SUPERVISOR, 449, status_t, xobdupb,
         (host_pool * pool, std::int32_t count, const argument_item* items, argument_item** copy_out),
         (pool, count, items, copy_out))

}  // namespace host
