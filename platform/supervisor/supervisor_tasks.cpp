// Tasks, steps, sessions and task-resource areas of the stand-in host
// (host/supervisor_tasks.h).
#include "platform/supervisor/named_values.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>

#include "host/kernel_tables.h"
#include "host/kernel_tasks.h"
#include "host/kernel_text.h"
#include "host/owner_resources.h"
#include "host/sessions.h"
#include "host/statement.h"
#include "host/statement_tokens.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/supervisor_tasks.h"
#include "host/supervisor_tokens.h"
#include "host/task_creation.h"
#include "host/types.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "platform/pools.h"
#include "platform/services/results_window.h"
#include "platform/tasks.h"
#include "platform/supervisor/supervisor_tasks.h"
#include "runtime/support/plain_text.h"

namespace platform {

namespace {

// Keeps named numbers and texts per owner, named task-resource areas, a record of created tasks,
// and the way a step ends early. Names pass through name_of before they become keys, so the
// installed services and the host-side functions below meet at the same entries. Those entries sit
// in named_value_state under one lock, while created tasks go to results_window_state. Step ends
// take another path: end_the_step records the end and throws, and run_step turns the throw into a
// status.
named_value_state& state() { return host::current().area<named_value_state>(); }

// Upper-cases the name so that lookups ignore case: "Mode" and "MODE" are one key. A null name or
// a length of zero or less becomes the empty key.
std::string name_of(const char* name, std::int32_t length) {
  if (name == nullptr || length <= 0) return {};
  return kiv::upper_ctype(std::string_view(name, static_cast<std::size_t>(length)));
}

void* xytgexe(std::int32_t) { return current_task_record(); }

// Every caller gets the same session object, with its owner link set again on each call, or null
// while sessions are disabled.
host_session* xytgses(void*) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.sessions_enabled) return nullptr;
  s.session.owner = &s.session_owner;
  return &s.session;
}

// Finds or creates: a second call with the same name, in whatever case, returns the existing area.
// The session is stored only at creation, so a later call with another session leaves the first in
// place. The map keeps ownership of the record.
status_t xytrcr2(void*, host_session* session, const char* name, std::int32_t length, std::int32_t, std::int32_t,
                 std::int32_t, task_control_record** area_out) {
  if (session == nullptr || area_out == nullptr || name == nullptr || length <= 0) return ST_BAD_ITEM;
  host& h = host::current();
  auto& s = h.area<named_value_state>();
  std::lock_guard<std::mutex> g(s.lock);
  std::string key = name_of(name, length);
  auto& area = s.areas[key];
  if (!area) {
    area = std::make_unique<task_control_record>();
    area->session_record = session;
    area->pool = create_pool(h, nullptr, "area " + key + " pool", true);
  }
  *area_out = area.get();
  return ST_OK;
}

status_t xytnsl(task_control_record* owner, std::int32_t, const char* name, std::int32_t length,
                std::uint32_t value) {
  // A null owner is refused, so this service cannot set the values that xytngl falls back to for
  // every owner; set_named_value can.
  if (owner == nullptr || length <= 0) return ST_BAD_ITEM;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.values[{owner, name_of(name, length)}] = value;
  return ST_OK;
}

status_t xytngl(task_control_record* owner, const char* name, std::int32_t length, std::uint32_t* value_out) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.values.find({owner, name_of(name, length)});
  // A value the host set for no owner (its executive settings, such as the
  // run mode) holds for every owner without one of its own.
  if (it == s.values.end()) it = s.values.find({nullptr, name_of(name, length)});
  if (it == s.values.end()) return ST_NOT_FOUND;
  if (value_out != nullptr) *value_out = it->second;
  return ST_OK;
}

// Unlike xytngl, this looks only under the given owner, with no fallback to a null owner.
status_t xytngp(task_control_record* owner, const char* name, std::int32_t length, char* buffer,
                std::int32_t capacity, std::int32_t* length_out) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.texts.find({owner, name_of(name, length)});
  if (it == s.texts.end()) return ST_NOT_FOUND;
  auto n = static_cast<std::int32_t>(it->second.size());
  // Reports the full length even when the copy is cut: a text of 10 characters with capacity 4
  // copies 4 and reports 10. A null buffer therefore serves to ask for the size first.
  if (length_out != nullptr) *length_out = n;
  if (buffer != nullptr && capacity > 0)
    std::memcpy(buffer, it->second.data(), static_cast<std::size_t>(std::min(n, capacity)));
  return ST_OK;
}

status_t xytnr(task_control_record* owner, const char* name, std::int32_t length) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // The counts are added rather than joined with ||, which would skip the second erase after a hit
  // and leave the text behind. After removal, xytngl may still find a null owner's value for the
  // same name.
  return s.values.erase({owner, name_of(name, length)}) + s.texts.erase({owner, name_of(name, length)}) != 0
             ? ST_OK
             : ST_NOT_FOUND;
}

// Records a listener and does not start any code itself. A module name of up to 8 characters is
// accepted, including an empty one.
status_t xytcret(void** task_out, const task_creation_record* record) {
  if (task_out == nullptr || record == nullptr || record->module_name == nullptr || record->name_length < 0 ||
      record->name_length > 8)
    return ST_BAD_ITEM;
  host& h = host::current();
  auto& s = h.area<results_window_state>();
  std::lock_guard<std::mutex> g(s.lock);
  // Refusal comes before the argument record is touched, so on ST_FAIL the caller still owns it.
  if (s.refuse_tasks) return ST_FAIL;
  listener_record l;
  l.module.assign(record->module_name, static_cast<std::size_t>(record->name_length));
  l.kind = record->kind;
  // The task takes its argument record over at its start.
  if (auto* a = static_cast<listener_argument*>(record->argument)) {
    l.session = a->session;
    l.block = a->block;
    // The argument must have been allocated from this default pool, since it is released here,
    // once its fields are copied. The caller must not use it after ST_OK.
    host_pool* pool = h.gcb().default_pool;
    pool->release(pool, a, sizeof *a, 0);
  }
  // Pushed before the handle is formed from the size, so the first task gets 1 and no handle is
  // null.
  s.listeners.push_back(l);
  *task_out = reinterpret_cast<void*>(s.listeners.size());  // 1-based index of the listener
  return ST_OK;
}

installer install_named_values([](host& h) {
  h.set<::host::xytgexe_slot>(&xytgexe);
  h.set<::host::xytgses_slot>(&xytgses);
  h.set<::host::xytrcr2_slot>(&xytrcr2);
  h.set<::host::xytnsl_slot>(&xytnsl);
  h.set<::host::xytngl_slot>(&xytngl);
  h.set<::host::xytngp_slot>(&xytngp);
  h.set<::host::xytnr_slot>(&xytnr);
  h.set<::host::xytcret_slot>(&xytcret);
});

}  // namespace

void set_named_text(host& h, const task_control_record* owner, const std::string& name, const std::string& text) {
  auto& s = h.area<named_value_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.texts[{owner, name_of(name.data(), static_cast<std::int32_t>(name.size()))}] = text;
}

// Accepts a null owner, which makes the value the fallback that xytngl gives to owners without
// their own.
void set_named_value(host& h, const task_control_record* owner, const std::string& name, std::uint32_t value) {
  auto& s = h.area<named_value_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.values[{owner, name_of(name.data(), static_cast<std::int32_t>(name.size()))}] = value;
}

// Looks up without creating, unlike xytrcr2. The pointer stays owned by the map and is valid only
// until xytrdel_impl removes the area.
task_control_record* find_area(host& h, const std::string& name) {
  auto& s = h.area<named_value_state>();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.areas.find(name_of(name.data(), static_cast<std::int32_t>(name.size())));
  return it == s.areas.end() ? nullptr : it->second.get();
}

// Matches the exact owner, without the fallback of xytngl, and leaves out untouched when nothing
// is found.
bool named_value(host& h, const task_control_record* owner, const std::string& name, std::uint32_t* out) {
  auto& s = h.area<named_value_state>();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.values.find({owner, name_of(name.data(), static_cast<std::int32_t>(name.size()))});
  if (it == s.values.end()) return false;
  *out = it->second;
  return true;
}

// The stand-in host's end of a task-resource area: the area is forgotten
// by name and its pool deleted with every block still in it.
namespace {

status_t xytrdel_impl(task_control_record* area) {
  if (area == nullptr) return ST_BAD_ITEM;
  host& h = host::current();
  // Declared outside the locked block so that the record outlives its map entry: the pool pointer
  // is still needed after the lock is released.
  std::unique_ptr<task_control_record> doomed;
  {
    auto& s = h.area<named_value_state>();
    std::lock_guard<std::mutex> g(s.lock);
    for (auto it = s.areas.begin(); it != s.areas.end(); ++it) {
      if (it->second.get() != area) continue;
      doomed = std::move(it->second);
      // Erasing invalidates the iterator, so the loop must stop here. Ownership has already moved
      // to doomed.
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

// Step ends (yytabrt here, yexit in debug_trace.cpp) unwind to run_step; the WHERE pipeline's
// message texts.
namespace {

// Unwinds from a step end to run_step.
struct step_unwind {
  status_t status;
};

}  // namespace

// The end is stored before the throw, so it stays on record after the unwind. The inner block
// releases the lock first. A call must run beneath run_step, which holds the matching catch.
[[noreturn]] void end_the_step(std::int32_t kind, status_t status, bool exit) {
  auto& s = host::current().area<step_state>();
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.ends.push_back(step_end{kind, status, exit});
  }
  throw step_unwind{status};
}

namespace {

void yytabrt(std::int32_t kind, status_t status) { end_the_step(kind, status, false); }

installer install_step_ends([](host& h) {
  h.set<::host::yytabrt_slot>(&yytabrt);
  auto& m = h.area<message_state>();
  m.catalogue[{58, 65}] = "A name at position %1 is longer than 32 characters and was cut.";
  m.catalogue[{58, 70}] = "Too many items in a WHERE list at position %1.";
  m.status_texts[0x8001D006] = "WHERE clause processing could not obtain memory for the clause text.";
  m.status_texts[0x8001D007] = "WHERE clause processing could not make a routine callable.";
  m.status_texts[0x8001D008] = "Syntax error in WHERE clause.";
  m.status_texts[0x8001D014] = "A special string is not allowed in a WHERE clause.";
  m.status_texts[st_code(0x0401D015)] = "The operator <> is read as not equal.";
});

}  // namespace

// Catches only step_unwind; other exceptions pass through to the caller.
status_t run_step(const std::function<void()>& work) {
  try {
    work();
  } catch (const step_unwind& e) {
    // A step end with status 0 would otherwise look like work that returned normally.
    return e.status == 0 ? 0x80000000u : e.status;
  }
  return ST_OK;
}

}  // namespace platform
