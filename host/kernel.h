// Kernel services, host table 0. Slots 1 to 63 hold the core services below;
// later areas take slots from 64 on, each area in its own block of 32 noted
// in its header.
#pragma once

#include "host/stub.h"
#include "host/tables.h"

namespace host {

// Routine tables.
KIV_STUB(tables::KERNEL, 1, status_t, hiexprt, (std::uint32_t id, routine* table, void* module_handle),
         (id, table, module_handle))
KIV_STUB(tables::KERNEL, 2, status_t, wideprt, (std::uint32_t id), (id))

// Host-callable descriptors of module functions; the host owns them.
KIV_STUB(tables::KERNEL, 3, const host_descriptor*, vir2g, (routine function, void* module_handle),
         (function, module_handle))
KIV_STUB(tables::KERNEL, 4, const host_descriptor*, virv2g, (routine function, void* module_handle),
         (function, module_handle))

// Memory pools: create a pool below a parent (0: the host's default pool)
// with an initial extent and an increment; delete a pool and all its blocks.
KIV_STUB(tables::KERNEL, 5, status_t, wmrpc,
         (host_pool** pool_out, host_pool* parent, std::uint32_t initial, std::uint32_t increment,
          std::uint32_t flags),
         (pool_out, parent, initial, increment, flags))
KIV_STUB(tables::KERNEL, 6, status_t, wmpoolr, (host_pool* pool), (pool))

// Task locks. wtsini sets a lock up; vtsgt acquires it (mode 0 exclusive,
// 1 shared), waiting for other tasks; vtsfr releases it; wtstid answers
// ST_LOCK_HELD_BY_CALLER when the current task holds it; vtsgtfr hands out a
// fresh lock owner record.
KIV_STUB(tables::KERNEL, 7, status_t, wtsini, (host_lock* lock), (lock))
KIV_STUB(tables::KERNEL, 8, status_t, wtstid, (host_lock* lock, std::int32_t mode), (lock, mode))
KIV_STUB(tables::KERNEL, 9, status_t, vtsgt, (host_lock* lock, std::int32_t mode), (lock, mode))
KIV_STUB(tables::KERNEL, 10, status_t, vtsfr, (host_lock* lock), (lock))
KIV_STUB(tables::KERNEL, 11, void*, vtsgtfr, (), ())

// Named task resources: a block with a cleanup routine, called as
// cleanup(owner, resource id) when the resource is deleted or its task ends.
// The id is (table << 16) | index into the owner's resource tables.
using resource_cleanup = void(void* owner, std::uint32_t resource_id);
KIV_STUB(tables::KERNEL, 12, status_t, wtrscrt,
         (task_control_record* owner, std::uint32_t* id_out, void* block, const host_descriptor* cleanup),
         (owner, id_out, block, cleanup))
KIV_STUB(tables::KERNEL, 13, status_t, wtrsdel, (task_control_record* owner, std::uint32_t id), (owner, id))
KIV_STUB(tables::KERNEL, 14, status_t, wtrsset, (task_control_record* owner, std::uint32_t id, void* block),
         (owner, id, block))

// Substitution values for the host's report of the failure being returned:
// kind is the number of counted texts given (0 to 2).
KIV_STUB(tables::KERNEL, 15, status_t, wrmksub,
         (std::int32_t kind, const char* first, std::int32_t first_length, const char* second,
          std::int32_t second_length),
         (kind, first, first_length, second, second_length))

// Number conversion: wzrlchr reads a decimal integer (optional sign) at the
// start of a text and answers the characters it used (0: no number); wzcedbl
// writes a double's portable 8-byte form (IEEE 754, most significant byte
// first).
KIV_STUB(tables::KERNEL, 16, std::int32_t, wzrlchr, (const char* text, std::int32_t length, std::int32_t* value),
         (text, length, value))
KIV_STUB(tables::KERNEL, 17, status_t, wzcedbl,
         (double value, std::uint8_t* buffer, std::int32_t length, std::int32_t mode),
         (value, buffer, length, mode))

}  // namespace host
