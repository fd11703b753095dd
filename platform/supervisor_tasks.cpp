// Tasks, sessions and task-resource areas of the stand-in host
// (host/supervisor_tasks.h).
#include "platform/named_values.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "host/sessions.h"
#include "host/status.h"
#include "host/supervisor_tasks.h"
#include "host/task_creation.h"
#include "host/types.h"
#include "platform/host.h"
#include "platform/pools.h"
#include "platform/results_window.h"
#include "platform/tasks.h"

namespace platform {

namespace {

// Looks the state up through the current host on each call. Functions that are given a host use
// its own area instead.
named_value_state& state() { return host::current().area<named_value_state>(); }

// Builds the key under which areas, values and texts are stored, so lookups ignore case. The name
// is counted, not terminated; a null pointer or a length of zero or less gives the empty key.
std::string name_of(const char* name, std::int32_t length) {
  if (name == nullptr || length <= 0) return {};
  std::string s(name, static_cast<std::size_t>(length));
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char above 127 may have.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Asking is enough to make the calling thread a host task, since current_task_record creates a
// task where there is none.
void* xytgexe(std::int32_t) { return current_task_record(); }

// Answers the host's single session record, or null while sessions are switched off. The record
// belongs to the state, so the caller must not free it.
host_session* xytgses(void*) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.sessions_enabled) return nullptr;
  s.session.owner = &s.session_owner;
  return &s.session;
}

// Finds or creates: a second call with the same name, in whatever case, answers the same area and
// keeps the session of the first call. The state owns the area; the pointer given out holds until
// xytrdel_impl removes it.
status_t xytrcr2(void*, host_session* session, const char* name, std::int32_t length, std::int32_t, std::int32_t,
                 std::int32_t, task_control_record** area_out) {
  if (session == nullptr || area_out == nullptr || name == nullptr || length <= 0) return ST_BAD_ITEM;
  host& h = host::current();
  auto& s = h.area<named_value_state>();
  std::lock_guard<std::mutex> g(s.lock);
  std::string key = name_of(name, length);
  // operator[] inserts an empty pointer for a new name, and that emptiness is what marks the area
  // as still to be built.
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
  if (owner == nullptr || length <= 0) return ST_BAD_ITEM;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // The key pairs owner and name, so two owners can use one name independently. Storing again
  // overwrites the value.
  s.values[{owner, name_of(name, length)}] = value;
  return ST_OK;
}

status_t xytngl(task_control_record* owner, const char* name, std::int32_t length, std::uint32_t* value_out) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.values.find({owner, name_of(name, length)});
  if (it == s.values.end()) return ST_NOT_FOUND;
  // A null value_out turns the call into a test of whether the name exists.
  if (value_out != nullptr) *value_out = it->second;
  return ST_OK;
}

status_t xytngp(task_control_record* owner, const char* name, std::int32_t length, char* buffer,
                std::int32_t capacity, std::int32_t* length_out) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.texts.find({owner, name_of(name, length)});
  if (it == s.texts.end()) return ST_NOT_FOUND;
  auto n = static_cast<std::int32_t>(it->second.size());
  // Reports the full length even when the copy below is cut: a text of 10 bytes with capacity 4
  // copies 4 and reports 10. No terminator is written.
  if (length_out != nullptr) *length_out = n;
  if (buffer != nullptr && capacity > 0)
    std::memcpy(buffer, it->second.data(), static_cast<std::size_t>(std::min(n, capacity)));
  return ST_OK;
}

status_t xytnr(task_control_record* owner, const char* name, std::int32_t length) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // A name may have a number and a text at once. The sum evaluates both erases, where || would
  // stop after the first success and leave the text behind.
  return s.values.erase({owner, name_of(name, length)}) + s.texts.erase({owner, name_of(name, length)}) != 0
             ? ST_OK
             : ST_NOT_FOUND;
}

// Starts no thread: it records the request as a listener in the results-window state. Names have a
// counted length of 0 to 8 bytes.
status_t xytcret(void** task_out, const task_creation_record* record) {
  if (task_out == nullptr || record == nullptr || record->module_name == nullptr || record->name_length < 0 ||
      record->name_length > 8)
    return ST_BAD_ITEM;
  host& h = host::current();
  auto& s = h.area<results_window_state>();
  std::lock_guard<std::mutex> g(s.lock);
  // Refusal comes before the argument record is touched, so on ST_FAIL that record still belongs
  // to the caller.
  if (s.refuse_tasks) return ST_FAIL;
  listener_record l;
  l.module.assign(record->module_name, static_cast<std::size_t>(record->name_length));
  l.kind = record->kind;
  // The task takes its argument record over at its start.
  if (auto* a = static_cast<listener_argument*>(record->argument)) {
    // The fields are copied before the release below, after which the record may no longer be
    // read. The release goes to the default pool, so the argument must have been allocated there.
    l.session = a->session;
    l.block = a->block;
    host_pool* pool = h.gcb().default_pool;
    pool->release(pool, a, sizeof *a, 0);
  }
  // Added before the size is read, so the first handle is 1 and can be told from null.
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

// Fills the texts that xytngp reads. They are kept apart from the numbers of xytnsl, so setting
// one leaves the other as it was.
void set_named_text(host& h, const task_control_record* owner, const std::string& name, const std::string& text) {
  auto& s = h.area<named_value_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.texts[{owner, name_of(name.data(), static_cast<std::int32_t>(name.size()))}] = text;
}

// Unlike xytrcr2 this never creates an area; an unknown name gives null. The area stays owned by
// the state.
task_control_record* find_area(host& h, const std::string& name) {
  auto& s = h.area<named_value_state>();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.areas.find(name_of(name.data(), static_cast<std::int32_t>(name.size())));
  return it == s.areas.end() ? nullptr : it->second.get();
}

// The out pointer must be valid, since it is written without a test on success. It is left
// unchanged when the answer is false.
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
  std::unique_ptr<task_control_record> doomed;
  {
    auto& s = h.area<named_value_state>();
    std::lock_guard<std::mutex> g(s.lock);
    // The map is keyed by name and the caller has just the address, so the areas are searched one
    // by one.
    for (auto it = s.areas.begin(); it != s.areas.end(); ++it) {
      if (it->second.get() != area) continue;
      // Ownership moves out before the erase, which would otherwise destroy the record while its
      // pool is still needed. The erase invalidates the iterator, so the loop must end right after
      // it.
      doomed = std::move(it->second);
      s.areas.erase(it);
      break;
    }
  }
  if (!doomed) return ST_NOT_FOUND;
  // Runs after the lock is released. The record itself is freed when doomed goes out of scope on
  // return, so its pool pointer is still good here.
  if (doomed->pool != nullptr) delete_pool(h, doomed->pool);
  return ST_OK;
}

installer install_output_server_host([](host& h) { h.set<::host::xytrdel_slot>(&xytrdel_impl); });

}  // namespace

}  // namespace platform
