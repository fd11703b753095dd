// The stand-in host's end of a task-resource area: the area is forgotten
// by name and its pool deleted with every block still in it.
#include "host/output_server_host.h"

#include <memory>

#include "host/status.h"
#include "platform/host.h"
#include "platform/named_values.h"
#include "platform/pools.h"

namespace platform {

namespace {

status_t xytrdel_impl(task_control_record* area) {
  if (area == nullptr) return ST_BAD_ITEM;
  host& h = host::current();
  std::unique_ptr<task_control_record> doomed;
  {
    auto& s = h.area<named_value_state>();
    std::lock_guard<std::mutex> g(s.lock);
    for (auto it = s.areas.begin(); it != s.areas.end(); ++it) {
      if (it->second.get() != area) continue;
      doomed = std::move(it->second);
      s.areas.erase(it);
      break;
    }
  }
  if (!doomed) return ST_NOT_FOUND;
  if (doomed->pool != nullptr) delete_pool(h, doomed->pool);
  return ST_OK;
}

installer install_output_server_host([](host& h) { h.set<::host::xytrdel_slot>(&xytrdel_impl); });

}  // namespace

}  // namespace platform
