// Supervisor, host table 30: memory. Pools with their owners, reallocation,
// the out-of-memory note and the current memory-error status, and copies of
// argument items into a pool.
#pragma once

#include <cstdint>

#include "host/items.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Writes the host's out-of-memory note to the log. The value is either a
// memory error code (as xmemdef answers it: below 2^32 with the failure bit
// 0x80000000 set) or the size in bytes of the request that failed; 0 gives
// the plain note.
KIV_STUB(tables::SUPERVISOR, 38, status_t, xmemmsg, (std::uint64_t code_or_size), (code_or_size))

// The host's memory-error status: ST_NO_MEMORY once an allocation has
// failed, else 0.
KIV_STUB(tables::SUPERVISOR, 30, status_t, xmemdef, (), ())

// xmpoolc makes a pool below the host's default pool (null when memory is
// short); xmpoold deletes one; xmrealc gives block new_size bytes in its
// pool, keeping min(old, new) bytes of its contents (old_size -1: the
// block's whole size), and frees the old block; null when memory is short,
// the old block then stays as it was.
KIV_STUB(tables::SUPERVISOR, 32, host_pool*, xmpoolc,
         (std::uint32_t initial, std::uint32_t increment, std::uint32_t flags), (initial, increment, flags))
KIV_STUB(tables::SUPERVISOR, 35, status_t, xmpoold, (host_pool* pool), (pool))
KIV_STUB(tables::SUPERVISOR, 390, void*, xmrealc,
         (host_pool* pool, void* block, std::int32_t old_size, std::uint32_t new_size, std::uint32_t flags),
         (pool, block, old_size, new_size, flags))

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

// The owner (task or session control record) whose work a pool serves: the
// owner recorded for the pool or for the nearest of its parents, else the
// current task's control record.
KIV_STUB(tables::SUPERVISOR, 496, task_control_record*, xmpownr, (host_pool * pool), (pool))

}  // namespace host
