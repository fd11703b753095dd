// Supervisor, host table 30: the step a task is running. The output
// manager names a step's results after it.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// The name of the step the task is running (task null: the current task),
// copied into buffer (at most capacity bytes, no NUL); *length_out receives
// the bytes copied. ST_NOT_FOUND when the task runs no named step,
// ST_BAD_ITEM for a null buffer or a negative capacity.
KIV_STUB(tables::SUPERVISOR, 256, status_t, xalpnam,
         (task_control_record * task, char* buffer, std::int32_t capacity, std::int32_t* length_out),
         (task, buffer, capacity, length_out))

}  // namespace host
