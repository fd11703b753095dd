// Host tasks. A host task is a thread in the stand-in (the thread that made
// the host is its main task); each has a task record, a control record with
// its pool and named-resource tables, and a temporary pool.
#pragma once

#include <functional>
#include <string>

#include "host/types.h"

namespace platform {

class host;

struct host_task;

// The current thread's task record (the host control block's current-task
// accessor); a thread that is not yet a host task becomes one.
task_record* current_task_record();
host_task* current_task();
const std::string& task_name(const host_task* task);

// Runs work as a new host task on its own thread, waits for it, then ends the
// task (its resources' cleanups run on that thread before it finishes).
void run_task(const std::string& name, const std::function<void()>& work);

// Ends every task still known to the host (cleanups run), main task last.
void end_all_tasks(host& h);

}  // namespace platform
