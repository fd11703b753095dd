// The step each host task is running, as the supervisor names it
// (host/supervisor_steps.h: xalpnam). The stand-in's programs say which
// step a task runs; a task that was never given one runs no named step.
#pragma once

#include <string>

#include "host/types.h"

namespace platform {

class host;

// Names the step the current task runs; an empty name ends it.
void set_running_step(host& h, const std::string& name);

// The same for a given task's control record.
void set_running_step(host& h, task_control_record* task, const std::string& name);

}  // namespace platform
