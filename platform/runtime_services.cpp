// Host services that the kivqis runtime calls besides the object system: task
// names, the free list of lock owner records, and the per-task log line that
// a module builds in place and the host formats into and flushes.
#include "host/runtime_services.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "host/status.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "platform/tasks.h"

namespace platform {

namespace {

constexpr std::int32_t LOG_LINE_CAPACITY = 512;

struct line_buffer {
  log_line line{};
  char bytes[LOG_LINE_CAPACITY + 1]{};  // the text starts at bytes + 1
};

struct runtime_services_state {
  std::mutex lock;
  lock_owner_free_list owner_records{};
  std::map<const host_task*, std::unique_ptr<line_buffer>> lines;
};

runtime_services_state& state() { return host::current().area<runtime_services_state>(); }

status_t wtinfo(void* task, const char** name_out, std::int32_t* length_out) {
  if (task == nullptr) return ST_BAD_ITEM;
  const std::string& name = task_name(static_cast<const host_task*>(task));
  if (name_out != nullptr) *name_out = name.c_str();
  if (length_out != nullptr) *length_out = static_cast<std::int32_t>(name.size());
  return ST_OK;
}



log_line* xplogl(std::int32_t) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto& b = s.lines[current_task()];
  if (!b) {
    b = std::make_unique<line_buffer>();
    b->line.capacity = LOG_LINE_CAPACITY;
    b->line.text = b->bytes;
  }
  return &b->line;
}

status_t xpsf(const char* format, std::int32_t length, std::va_list* args) {
  if (format == nullptr || length < 0 || args == nullptr) return ST_BAD_ITEM;
  log_line* l = xplogl(0);
  std::string f(format, static_cast<std::size_t>(length));
  std::int32_t room = l->capacity - l->length;
  if (room <= 0) return ST_OK;
  std::va_list copy;
  va_copy(copy, *args);
  // vsnprintf writes a NUL after what fits: the buffer has one byte to spare.
  int n = std::vsnprintf(l->text + 1 + l->length, static_cast<std::size_t>(room) + 1, f.c_str(), copy);
  va_end(copy);
  if (n > 0) l->length += n < room ? n : room;
  return ST_OK;
}

status_t xplflsh(std::int32_t channel) {
  log_line* l = xplogl(0);
  write_line(host::current(), channel == 1 ? 1 : 0,
             std::string(l->text + 1, static_cast<std::size_t>(l->length)));
  l->length = 0;
  return ST_OK;
}

installer install_runtime_services([](host& h) {
  h.set<::host::wtinfo_slot>(&wtinfo);
  h.gcb().lock_owners = &h.area<runtime_services_state>().owner_records;
  h.set<::host::xplogl_slot>(&xplogl);
  h.set<::host::xpsf_slot>(&xpsf);
  h.set<::host::xplflsh_slot>(&xplflsh);
});

}  // namespace

}  // namespace platform
