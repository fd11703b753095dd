// Host sessions, session areas and named values (host/supervisor_tasks.h).
//
// A session area is an owner of the same shape as a task's control record:
// it has its own pool and named-resource tables, and named values hang on it
// just as they hang on a task. Named values map a name to a 32-bit value
// (xytnsl/xytngl) or to a text (xytngp); they are per owner.
#pragma once

#include <cstdint>

#include "host/types.h"

// The host's record of one session. module_slot is the word a module keeps
// its per-session block in (read and written atomically: any task of the
// session may look at it while another publishes it).
struct host_session {
  void* module_slot;
  task_control_record* owner;  // the session's own named values
};
