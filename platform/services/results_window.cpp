// The results window's table of the stand-in host (host table 430,
// host/results_window.h).
#include "platform/services/results_window.h"

#include <cstring>

#include "host/kernel_tasks.h"
#include "host/kernel_text.h"
#include "host/results_window.h"
#include "host/status.h"
#include "host/supervisor_tasks.h"
#include "host/task_creation.h"
#include "platform/host.h"

namespace platform {

namespace {

// Records each message sent to the results window in the current host's state, where received
// keeps kind and data in order of arrival.
results_window_state& state() { return host::current().area<results_window_state>(); }

status_t xamsend(std::int32_t kind, const void* data, std::int32_t length) {
  // A negative length would become a huge size in the cast below.
  if (length < 0 || (data == nullptr && length > 0)) return ST_BAD_ITEM;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // The bytes are copied, so the caller may reuse its buffer after the call.
  s.received.emplace_back(kind,
                          std::string(static_cast<const char*>(data), static_cast<std::size_t>(length)));
  return ST_OK;
}

installer install_results_window([](host& h) {
  h.set<::host::xamsend_slot>(&xamsend);
});

}  // namespace

}  // namespace platform
