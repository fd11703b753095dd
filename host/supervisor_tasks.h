// Supervisor, host table 30: tasks, steps and sessions. Ending a step,
// creating tasks, the session and executive of a task, and task-resource
// areas with their named values.
#pragma once

#include <cstdint>

#include "host/sessions.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/task_creation.h"
#include "host/types.h"

namespace host {

// End the step. These do not return to the caller: the stand-in unwinds to
// the point where the host started the step (platform::run_step).
KIV_STUB(tables::SUPERVISOR, 96, void, yytabrt, (std::int32_t kind, status_t status), (kind, status))

// The executive handle of the current task (kind 1).
KIV_STUB(tables::SUPERVISOR, 224, void*, xytgexe, (std::int32_t kind), (kind))

// The session a task belongs to (task null: the current task); null when the
// task has none.
KIV_STUB(tables::SUPERVISOR, 225, host_session*, xytgses, (void* task), (task))

// Creates (or finds) the named area of a session; the three sizes are the
// area's pool figures.
KIV_STUB(tables::SUPERVISOR, 226, status_t, xytrcr2,
         (void* executive, host_session* session, const char* name, std::int32_t length, std::int32_t initial,
          std::int32_t increment, std::int32_t limit, task_control_record** area_out),
         (executive, session, name, length, initial, increment, limit, area_out))

// Sets a named 32-bit value on an owner (kind 1).
KIV_STUB(tables::SUPERVISOR, 227, status_t, xytnsl,
         (task_control_record * owner, std::int32_t kind, const char* name, std::int32_t length,
          std::uint32_t value),
         (owner, kind, name, length, value))

// Reads a named 32-bit value; ST_NOT_FOUND when absent.
KIV_STUB(tables::SUPERVISOR, 228, status_t, xytngl,
         (task_control_record * owner, const char* name, std::int32_t length, std::uint32_t* value_out),
         (owner, name, length, value_out))

// Reads a named text value into a buffer; length out the text's full length.
KIV_STUB(tables::SUPERVISOR, 229, status_t, xytngp,
         (task_control_record * owner, const char* name, std::int32_t length, char* buffer,
          std::int32_t capacity, std::int32_t* length_out),
         (owner, name, length, buffer, capacity, length_out))

// Removes a named value.
KIV_STUB(tables::SUPERVISOR, 230, status_t, xytnr,
         (task_control_record * owner, const char* name, std::int32_t length), (owner, name, length))

// Creates a task from the record.
KIV_STUB(tables::SUPERVISOR, 246, status_t, xytcret, (void** task_out, const task_creation_record* record),
         (task_out, record))

// Deletes a task-resource area made by xytrcr2 together with its pool;
// whatever was made in the area ends with it. ST_NOT_FOUND for an area the
// host does not know (deleted already).
KIV_STUB(tables::SUPERVISOR, 448, status_t, xytrdel, (task_control_record * area), (area))

}  // namespace host
