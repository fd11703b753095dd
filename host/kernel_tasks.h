// Kernel, host table 0: tasks and locks. Task locks and their owner
// records, named task resources, the engine-call depth and deletion of a
// task, task information and priority, the per-owner resource lookup and
// the host codes a task is signalled with.
#pragma once

#include <cstdint>

#include "host/owner_resources.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Task locks. wtsini sets a lock up; vtsgt acquires it (mode 0 exclusive,
// 2 shared; shared holders coexist), waiting for other tasks; vtsfr releases it; wtstid answers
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

KIV_STUB(tables::KERNEL, 67, std::int32_t, wtcdpth, (std::int32_t delta, std::uint32_t* pending),
         (delta, pending))
KIV_STUB(tables::KERNEL, 68, status_t, wtdelet, (void* task, std::int32_t a, std::int32_t b), (task, a, b))
KIV_STUB(tables::KERNEL, 69, status_t, wtpoll, (), ())

// The owner's resource of a kind (owner null: the current task's owner);
// created zeroed on first use.
KIV_STUB(tables::KERNEL, 96, owner_resource*, yhrget, (task_control_record * owner, std::int32_t kind),
         (owner, kind))

// Task information: the name of a task (a task record's task word).
KIV_STUB(tables::KERNEL, 128, status_t, wtinfo, (void* task, const char** name_out, std::int32_t* length_out),
         (task, name_out, length_out))

// Sets a task's dispatching priority.
KIV_STUB(tables::KERNEL, 224, status_t, wtstpri, (void* task, std::int32_t priority), (task, priority))

// Yields once to the host's dispatcher.
KIV_STUB(tables::KERNEL, 225, void, vtdoit, (), ())

// Signals the task with a host code (1012 a failure in the step, 1016 out
// of memory); the task acts on it when it next returns to the host.
KIV_STUB(tables::KERNEL, 433, status_t, xyesxc, (void* task, std::int32_t code), (task, code))

}  // namespace host
