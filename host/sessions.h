// Host sessions, session areas and named values (table 30, slots 224 to
// 231).
//
// A session area is an owner of the same shape as a task's control record:
// it has its own pool and named-resource tables, and named values hang on it
// just as they hang on a task. Named values map a name to a 32-bit value
// (xytnsl/xytngl) or to a text (xytngp); they are per owner.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

// The host's record of one session. module_slot is the word a module keeps
// its per-session block in (read and written atomically: any task of the
// session may look at it while another publishes it).
struct host_session {
  void* module_slot;
  task_control_record* owner;  // the session's own named values
};

namespace host {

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

}  // namespace host
