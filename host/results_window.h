// The results window: the listener task that kivqis starts per session, the
// host routines that create it and set its priority, and the results
// window's own table (430) through which output is sent to it. Also the
// session's text-encoding mode (kernel table).
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"


// The 17-word record of a task to create (in memory only).
struct task_creation_record {
  void* executive;           // word 0: the executive handle of the creating task
  char module[8];            // words 1, 2: the module that runs the task, blank-padded
  const char* module_name;   // word 3: the address of that name
  std::int32_t name_length;  // word 4
  std::int32_t field_width;  // word 5
  std::int32_t words6_12[7];
  std::int32_t kind;  // word 13: 2 for a listener task
  void* argument;     // word 14: handed to the task's module
  std::int32_t words15_16[2];
};

// The argument record of the listener task: its session and the session's
// output-delivery block. Allocated from the host's default pool; the task
// takes it over.
struct listener_argument {
  void* session;
  void* block;
};

namespace host {

// Creates a task from the record.
KIV_STUB(tables::SUPERVISOR, 246, status_t, xytcret, (void** task_out, const task_creation_record* record),
         (task_out, record))
// Sets a task's dispatching priority.
KIV_STUB(tables::KERNEL, 224, status_t, wtstpri, (void* task, std::int32_t priority), (task, priority))
// Yields once to the host's dispatcher.
KIV_STUB(tables::KERNEL, 225, void, vtdoit, (), ())
// The session's text-encoding mode.
KIV_STUB(tables::KERNEL, 226, std::int32_t, wztxdqis, (), ())
// Sends a message of kind with data to the results window.
KIV_STUB(tables::RESULTS_WINDOW, 1, status_t, xamsend,
         (std::int32_t kind, const void* data, std::int32_t length), (kind, data, length))

}  // namespace host
