/*
 * Builds the descriptive start of a trace line in a local buffer, copies it into the log line the
 * host supplies, then has the host expand the caller's format and flush the line. The prefix is
 * stored and the line's length set before the expansion runs. Without a log line nothing is
 * written.
 */
#include "runtime/trace.h"

#include <cstdarg>
#include <cstring>

#include "host/kernel_tasks.h"
#include "host/log_lines.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/types.h"
#include "runtime/support/text.h"

namespace qis {

namespace {

// The prefix under construction; appends are cut at the buffer's end.
struct prefix {
  char text[TRACE_PREFIX_BYTES];
  std::int32_t length = 0;

  // Null or non-positive input adds nothing, so a name that could not be found simply leaves a
  // gap. The text gets no NUL; length alone marks its end.
  void add(const char* s, std::int32_t n) {
    if (s == nullptr || n <= 0) return;
    std::int32_t room = TRACE_PREFIX_BYTES - length;
    if (n > room) n = room;
    std::memcpy(text + length, s, static_cast<std::size_t>(n));
    length += n;
  }
  void add(const char* s) { add(s, kiv::wzstlen(s)); }
  void add_name(const char* s, std::int32_t n) { add(s, n < TRACE_NAME_LIMIT ? n : TRACE_NAME_LIMIT); }
};

// The alternate task, when there is one, takes precedence over the current task.
void* current_task_identity() {
  host_control_block* g = v_global_gcb_anchor;
  if (g == nullptr) return nullptr;
  task_record* t = g->alternate_task != nullptr ? g->alternate_task() : nullptr;
  if (t == nullptr && g->current_task != nullptr) t = g->current_task();
  return t == nullptr ? nullptr : t->task;
}

void add_task_name(prefix& p, void* task) {
  const char* name = nullptr;
  std::int32_t length = 0;
  if (!st_failed(host::wtinfo(task, &name, &length))) p.add_name(name, length);
}

}  // namespace

extern "C" void qistrce(class_record* cls, void* task, std::int32_t id, const char* format, ...) {
  log_line* line = host::xplogl(0);
  if (line == nullptr) return;
  prefix p;
  p.add("QIS: ");
  if (task != nullptr) {
    p.add("TASK(");
    void* current = current_task_identity();
    if (current != task) {
      add_task_name(p, current);
      p.add("->");
    }
    add_task_name(p, task);
    p.add(") ");
  }
  if (cls != nullptr) {
    p.add("OBJ(");
    p.add_name(cls->name, cls->name_length);
    p.add(") ");
  }
  if (id != 0) {
    p.add("OM_");
    std::int32_t length = 0;
    const char* selector = host::wobsels(id, &length);
    p.add_name(selector, length);
    p.add("(");
    // Eleven characters hold the longest value, -2147483648. For 42 the field is nine blanks and
    // "42"; shifting it left gives a count of 2, and only those two characters are added.
    char digits[12];
    kiv::wzclchr(id, digits, 11);
    std::int32_t count = 0;
    kiv::wzstjls(digits, 11, 'l', &count, nullptr);
    p.add(digits, count);
    p.add(") ");
  }
  if (format != nullptr) p.add(": ");

  host::xpselec(0, -1);
  std::int32_t n = p.length < line->capacity ? p.length : line->capacity;
  // The copy starts at text[1], and length does not count the byte before it.
  std::memcpy(line->text + 1, p.text, static_cast<std::size_t>(n));
  line->length = n;
  if (format != nullptr) {
    std::va_list args;
    va_start(args, format);
    host::xpsf(format, kiv::wzstlen(format), &args);
    va_end(args);
  }
  host::xplflsh(0);
  host::xpselec(0, 0);
}

}  // namespace qis
