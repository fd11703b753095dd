// xytcret, wtstpri, vtdoit, wztxdqis and the results window's xamsend.
#include "platform/results_window.h"

#include <cstring>

#include "host/results_window.h"
#include "host/status.h"
#include "platform/host.h"

namespace platform {

namespace {

// Stands in for the tasks and window behind the host's results window by recording what is asked
// of them. The installer at the end puts the five routines into host slots, and each works under
// the lock of the current host's results_window_state. A created task is only an entry in
// listeners; its handle is the entry's 1-based index, which wtstpri turns back into the entry.
results_window_state& state() { return host::current().area<results_window_state>(); }

status_t xytcret(void** task_out, const task_creation_record* record) {
  if (task_out == nullptr || record == nullptr || record->module_name == nullptr || record->name_length < 0 ||
      record->name_length > 8)
    return ST_BAD_ITEM;
  host& h = host::current();
  auto& s = h.area<results_window_state>();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.refuse_tasks) return ST_FAIL;
  listener_record l;
  l.module.assign(record->module_name, static_cast<std::size_t>(record->name_length));
  l.kind = record->kind;
  // The task takes its argument record over at its start.
  if (auto* a = static_cast<listener_argument*>(record->argument)) {
    // Session and block are copied out first, because the release below returns the argument's
    // memory to the pool. When the call is refused above, the argument is not released.
    l.session = a->session;
    l.block = a->block;
    host_pool* pool = h.gcb().default_pool;
    pool->release(pool, a, sizeof *a, 0);
  }
  s.listeners.push_back(l);
  *task_out = reinterpret_cast<void*>(s.listeners.size());  // 1-based index of the listener
  return ST_OK;
}

status_t wtstpri(void* task, std::int32_t priority) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto i = reinterpret_cast<std::uintptr_t>(task);
  // 0 is never given out as a handle, and refusing it here keeps i - 1 from wrapping. With three
  // listeners, 1 to 3 are accepted.
  if (i == 0 || i > s.listeners.size()) return ST_BAD_ITEM;
  s.listeners[i - 1].priority = priority;
  return ST_OK;
}

void vtdoit() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  ++s.yields;
}

std::int32_t wztxdqis() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.encoding_mode;
}

status_t xamsend(std::int32_t kind, const void* data, std::int32_t length) {
  if (length < 0 || (data == nullptr && length > 0)) return ST_BAD_ITEM;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.received.emplace_back(kind,
                          std::string(static_cast<const char*>(data), static_cast<std::size_t>(length)));
  return ST_OK;
}

installer install_results_window([](host& h) {
  h.set<::host::xytcret_slot>(&xytcret);
  h.set<::host::wtstpri_slot>(&wtstpri);
  h.set<::host::vtdoit_slot>(&vtdoit);
  h.set<::host::wztxdqis_slot>(&wztxdqis);
  h.set<::host::xamsend_slot>(&xamsend);
});

}  // namespace

}  // namespace platform
