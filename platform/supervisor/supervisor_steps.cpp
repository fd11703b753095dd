// Running steps of the stand-in's tasks (see supervisor_steps.h).
#include "platform/supervisor/supervisor_steps.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "host/status.h"
#include "host/supervisor_steps.h"
#include "platform/host.h"
#include "platform/tasks.h"

namespace platform {

namespace {

// Keeps one step name per task control record and answers queries for it. The host side stores
// names through set_running_step, and xalpnam copies them out under the same lock. Records serve
// only as map keys here and are not dereferenced.
struct step_state {
  std::mutex lock;
  std::map<const task_control_record*, std::string> names;
};

step_state& state() { return host::current().area<step_state>(); }

task_control_record* current_control() {
  task_record* r = current_task_record();
  return r != nullptr ? r->control : nullptr;
}

status_t xalpnam(task_control_record* task, char* buffer, std::int32_t capacity, std::int32_t* length_out) {
  // Cleared before any check, so a failing call reports length 0.
  if (length_out != nullptr) *length_out = 0;
  if (buffer == nullptr || capacity < 0) return ST_BAD_ITEM;
  if (task == nullptr) task = current_control();
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.names.find(task);
  if (it == s.names.end()) return ST_NOT_FOUND;
  // A longer name is cut and no terminator is added: "SORT" with capacity 3 gives "SOR" and length
  // 3.
  const std::size_t n = std::min(it->second.size(), static_cast<std::size_t>(capacity));
  std::memcpy(buffer, it->second.data(), n);
  if (length_out != nullptr) *length_out = static_cast<std::int32_t>(n);
  return ST_OK;
}

installer install_steps([](host& h) { h.set<::host::xalpnam_slot>(&xalpnam); });

}  // namespace

void set_running_step(host& h, task_control_record* task, const std::string& name) {
  auto& s = h.area<step_state>();
  std::lock_guard<std::mutex> g(s.lock);
  // Erasing, rather than storing an empty name, makes xalpnam answer ST_NOT_FOUND afterwards.
  if (name.empty())
    s.names.erase(task);
  else
    s.names[task] = name;
}

void set_running_step(host& h, const std::string& name) { set_running_step(h, current_control(), name); }

}  // namespace platform
