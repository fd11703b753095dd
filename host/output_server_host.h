// Host services of the output server (supervisor table 30, slots 448-463
// and 392-399; 449 on are free): ending the task-resource area that a
// destination agent was made in.
#pragma once

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Deletes a task-resource area made by xytrcr2 together with its pool;
// whatever was made in the area ends with it. ST_NOT_FOUND for an area the
// host does not know (deleted already).
KIV_STUB(tables::SUPERVISOR, 448, status_t, xytrdel, (task_control_record * area), (area))

}  // namespace host
