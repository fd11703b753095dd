// Resource locks and member locks of the stand-in host (resource_locks.cpp,
// with the levels that conflict) and the engine-call depth of host tasks
// (kernel_tasks.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

class host;

struct resource_state_view {
  std::size_t locks_held;  // resource locks (not contexts) held now
  int deletes;             // wtdelet calls so far
  int polls;               // wtpoll calls so far
};
resource_state_view resource_locks(host& h);

// Resource locks (not contexts) held now.
std::size_t locks_held(host& h);

// Marks the current task: the host asks for it to be deleted
// (TASK_DELETE_PENDING) or polled (TASK_POLL_PENDING) when its engine-call
// depth next returns to 0.
void ask_task(host& h, std::uint32_t pending);

}  // namespace platform
