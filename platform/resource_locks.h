// Resource locks, member locks and engine-call depth of the stand-in host
// (see resource_locks.cpp for the levels that conflict).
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

// Marks the current task: the host asks for it to be deleted
// (TASK_DELETE_PENDING) or polled (TASK_POLL_PENDING) when its engine-call
// depth next returns to 0.
void ask_task(host& h, std::uint32_t pending);

}  // namespace platform
