// Messages, log and print channels of the stand-in host
// (host/supervisor_messages.h).
#include "platform/supervisor/print_options.h"

#include "host/kernel_tasks.h"
#include "host/kernel_text.h"
#include "host/lock_owners.h"
#include "host/log_lines.h"
#include "host/option_numbers.h"
#include "host/registry.h"
#include "host/status.h"
#include "host/supervisor_memory.h"
#include "host/supervisor_messages.h"
#include "host/supervisor_options.h"
#include "host/types.h"
#include "host/where_callbacks.h"
#include "host/where_node.h"
#include "host/where_table.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "platform/storage/open_logs.h"
#include "platform/supervisor/options.h"
#include "platform/pools.h"
#include "platform/supervisor/registry.h"
#include "platform/services/results_window.h"
#include "platform/tasks.h"
#include "runtime/support/bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

namespace {

// Only the latest selection for a channel stays in selection, while calls keeps each call in order
// beside those of xpopset. Both are written under one lock, so the map and the record of calls
// agree.
status_t xpselec(std::int32_t channel, std::int32_t select) {
  auto& s = host::current().area<print_option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.selection[channel] = select;
  s.calls.push_back({print_call::select, channel, select, 0});
  return ST_OK;
}

// The key is the pair of channel and option, so one option number can hold different values on two
// channels. Setting it again replaces the value that print_option reads, but still adds an entry
// to calls.
status_t xpopset(std::int32_t channel, std::int32_t option, std::int32_t value) {
  auto& s = host::current().area<print_option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.options[{channel, option}] = value;
  s.calls.push_back({print_call::set_option, channel, option, value});
  return ST_OK;
}

// The length reported is that of the whole text, even when less is copied: a 30-byte text with a
// capacity of 10 copies 10 bytes and reports 30, so a caller can tell that it was cut. No NUL is
// added. A null buffer or a capacity of 0 or less asks for the length alone.
status_t xpmstr(std::int32_t set, std::int32_t number, char* buffer, std::int32_t capacity,
                std::int32_t* length_out) {
  std::string text = message_text(host::current(), set, number, {});
  std::int32_t n = static_cast<std::int32_t>(text.size());
  if (length_out != nullptr) *length_out = n;
  if (buffer != nullptr && capacity > 0)
    std::memcpy(buffer, text.data(), static_cast<std::size_t>(std::min(n, capacity)));
  return ST_OK;
}

// A null or empty value still takes its place as an empty string, so later values keep their
// positions: "a", null, "c" becomes "a", "", "c". A null array counts as no values, whatever count
// says.
status_t xpmlogv(std::int32_t set, std::int32_t number, const message_value* values, std::int32_t count) {
  std::vector<std::string> texts;
  for (std::int32_t i = 0; values != nullptr && i < count; ++i)
    texts.emplace_back(values[i].text != nullptr && values[i].length > 0
                           ? std::string(values[i].text, static_cast<std::size_t>(values[i].length))
                           : std::string());
  return raise_message(host::current(), set, number, std::move(texts));
}

// A null text or a length of 0 or less still reaches write_log, as an empty string.
status_t ypsnlog(void* log, const char* text, std::int32_t length) {
  write_log(host::current(), log, text == nullptr || length <= 0 ? std::string() : std::string(text, length));
  return ST_OK;
}

// Each "%1" in text is replaced by the value, in one pass from left to right. The inserted value
// is not scanned again, so a value that itself holds "%1" stays as it is. With the value "7", "Row
// %1 of %1%" becomes "Row 7 of 7%".
status_t ypsllog(void* log, const char* text, std::int32_t length, std::int32_t value_length, const char* value,
                 std::int32_t, std::int32_t) {
  host& h = host::current();
  const std::string value_text = counted_text(value, value_length);
  std::string line;
  const std::string t = counted_text(text, length);
  for (std::size_t i = 0; i < t.size(); ++i) {
    // The look at the next byte needs one to exist, so a "%" at the end is copied as plain text.
    // No longer number is recognised: "%10" gives the value followed by "0".
    if (t[i] == '%' && i + 1 < t.size() && t[i + 1] == '1') {
      line += value_text;
      ++i;
    } else {
      line += t[i];
    }
  }
  write_log(h, log, line);
  return ST_OK;
}

// The message gets one substitution value, the position in decimal.
status_t ypmrelg(std::int32_t set, std::int32_t number, std::int32_t position) {
  return raise_message(host::current(), set, number, {std::to_string(position)});
}

// A missing text is passed as an empty string, not left out, so that the number stays the second
// substitution value.
status_t ypmrlog(std::int32_t set, std::int32_t number, const char* text, std::int32_t length, std::int32_t value) {
  return raise_message(host::current(), set, number,
                       {text != nullptr && length > 0 ? std::string(text, static_cast<std::size_t>(length)) : "",
                        std::to_string(value)});
}

// Unlike in ypmrlog, a missing or empty text adds no substitution value at all, and the message is
// raised with an empty list.
status_t xpmlog(std::int32_t set, std::int32_t number, std::int32_t length, const char* text) {
  std::vector<std::string> values;
  if (text != nullptr && length > 0) values.push_back(counted_text(text, length));
  return raise_message(host::current(), set, number, std::move(values));
}

// The substitutions waiting in message_state are taken over by this status and serve it alone. The
// inner block ends the lock before the text is built, written and recorded.
status_t xprrlog(std::int32_t channel, status_t status) {
  host& h = host::current();
  raised_message m;
  m.status = status;
  {
    auto& s = h.area<message_state>();
    std::lock_guard<std::mutex> g(s.lock);
    m.values = std::move(s.substitutions);
    // A moved-from container may hold anything, so it is cleared to keep these values out of the
    // next status.
    s.substitutions.clear();
  }
  m.text = status_text(h, status, m.values);
  // Channel 1 keeps its number and any other goes to 0. The line is written before record_message,
  // which is handed the message by move.
  write_line(h, channel == 1 ? 1 : 0, (st_failed(status) ? "ERROR: " : "NOTE: ") + m.text);
  record_message(h, std::move(m));
  return ST_OK;
}

status_t xpsnlog(std::int32_t channel, const char* text, std::int32_t length) {
  write_line(host::current(), channel == 1 ? 1 : 0, counted_text(text, length));
  return ST_OK;
}

// A length of 0 is accepted and recorded as an empty address; only a null address or a negative
// length is refused.
status_t xubrwsr(const char* address, std::int32_t length, std::int32_t) {
  if (address == nullptr || length < 0) return ST_BAD_ITEM;
  auto& s = host::current().area<registry_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.browsed.emplace_back(address, static_cast<std::size_t>(length));
  return ST_OK;
}

installer install_print_options([](host& h) {
  h.set<::host::xpselec_slot>(&xpselec);
  h.set<::host::xpopset_slot>(&xpopset);
  h.set<::host::xpmstr_slot>(&xpmstr);
  h.set<::host::xpmlogv_slot>(&xpmlogv);
  h.set<::host::ypsnlog_slot>(&ypsnlog);
  h.set<::host::ypsllog_slot>(&ypsllog);
  h.set<::host::ypmrelg_slot>(&ypmrelg);
  h.set<::host::ypmrlog_slot>(&ypmrlog);
  h.set<::host::xpmlog_slot>(&xpmlog);
  h.set<::host::xprrlog_slot>(&xprrlog);
  h.set<::host::xpsnlog_slot>(&xpsnlog);
  h.set<::host::xubrwsr_slot>(&xubrwsr);
});

}  // namespace

// An option never set reads as 0, just like one set to 0. The lookup uses find, so asking adds no
// entry to the map.
std::int32_t print_option(host& h, std::int32_t channel, std::int32_t option) {
  auto& s = h.area<print_option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.options.find({channel, option});
  return it == s.options.end() ? 0 : it->second;
}

// xamshdr: a results-window message with a header. The stand-in's results
// window keeps it with what xamsend receives: the message kind (header
// word 1) and, as data, the 12 header bytes (three little-endian words)
// followed by the body.
namespace {

// The header must hold three readable words. The body may be null only when length is 0; a 5-byte
// body gives 17 bytes of data. The data is complete before the lock is taken.
status_t xamshdr(const std::int32_t* header, const void* body, std::int32_t length) {
  if (header == nullptr || length < 0 || (body == nullptr && length > 0)) return ST_BAD_ITEM;
  std::string data(12, '\0');
  for (int i = 0; i < 3; ++i)
    kiv::store_u32(reinterpret_cast<std::uint8_t*>(data.data()) + 4 * i,
                   static_cast<std::uint32_t>(header[i]));
  if (length > 0) data.append(static_cast<const char*>(body), static_cast<std::size_t>(length));
  auto& s = host::current().area<results_window_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.received.emplace_back(header[1], std::move(data));
  return ST_OK;
}

installer install_template_lookup_host([](host& h) { h.set<::host::xamshdr_slot>(&xamshdr); });

}  // namespace

// Host services of kivqis's stored WHERE trees and conditional format lists
// (supervisor table 30, slots 496-511): the owner recorded in a pool, and
// the WHERE report that writes a tree's text to a channel.
namespace {

// A null tree counts as success and writes nothing, and it is tested before the channel, so a bad
// channel goes unnoticed with it.
status_t xowrtrep(std::int32_t channel, where_node* tree) {
  if (tree == nullptr) return ST_OK;
  if (channel != 0 && channel != 1) return ST_BAD_ARGUMENT;
  host& h = host::current();
  host_pool* scratch = create_pool(h, nullptr, "WHERE report", false);
  std::int32_t count = 0;
  say_chunk* first = nullptr;
  // The stand-in calls the WHERE module through the host's own table (the
  // stubs of host/ are the modules' way in, through their anchor).
  using slot = ::host::xowrsod_slot;
  // The table is tested before it is indexed, so a table that is not there gives ST_NO_ROUTINE, as
  // an empty slot does.
  routine r = h.gcb().vector_tables[slot::table] != nullptr ? h.gcb().vector_tables[slot::table][slot::index] : nullptr;
  status_t st = r == nullptr ? ST_NO_ROUTINE
                             : reinterpret_cast<slot::type*>(r)(current_task_record()->control, scratch, tree, 200,
                                                                200, &count, &first);
  if (!st_failed(st)) {
    std::string line = "WHERE ";
    // The chunks are joined with nothing between them. They are read before the scratch pool is
    // deleted, because the routine was given that pool to work in.
    for (say_chunk* c = first; c != nullptr; c = c->next)
      if (c->used > 0) line.append(c->text(), static_cast<std::size_t>(c->used));
    write_line(h, channel, line);
  }
  delete_pool(h, scratch);
  return st;
}

installer install_qis_where_host([](host& h) {
  h.set<::host::xowrtrep_slot>(&xowrtrep);
});

}  // namespace

// Host services that the kivqis runtime calls besides the object system: task
// names, the free list of lock owner records, and the per-task log line that
// a module builds in place and the host formats into and flushes.
namespace {

constexpr std::int32_t LOG_LINE_CAPACITY = 512;

// line.text points into bytes of the same object, so a line_buffer must stay where it was made;
// the map therefore holds it through a unique_ptr.
struct line_buffer {
  log_line line{};
  char bytes[LOG_LINE_CAPACITY + 1]{};  // the text starts at bytes + 1
};

// The lock guards the map of lines. The address of owner_records is given to the host's control
// block at installation, so this state must not move.
struct runtime_services_state {
  std::mutex lock;
  lock_owner_free_list owner_records{};
  std::map<const host_task*, std::unique_ptr<line_buffer>> lines;
};

runtime_services_state& state() { return host::current().area<runtime_services_state>(); }



// The line is made at a task's first call, and later calls return the same one. The lock covers
// only the map lookup: the line itself is used without it, which relies on each task using its own
// line.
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

// Appends to the task's line without writing it out; xplflsh does that. The format is counted, so
// it is copied to get the NUL that vsnprintf needs. Once the line is full, further text is dropped
// and the answer is still ST_OK.
status_t xpsf(const char* format, std::int32_t length, std::va_list* args) {
  if (format == nullptr || length < 0 || args == nullptr) return ST_BAD_ITEM;
  log_line* l = xplogl(0);
  std::string f(format, static_cast<std::size_t>(length));
  std::int32_t room = l->capacity - l->length;
  if (room <= 0) return ST_OK;
  // Formatting uses up a va_list, so it works on a copy and the caller's list keeps its position.
  std::va_list copy;
  va_copy(copy, *args);
  // vsnprintf writes a NUL after what fits: the buffer has one byte to spare.
  int n = std::vsnprintf(l->text + 1 + l->length, static_cast<std::size_t>(room) + 1, f.c_str(), copy);
  va_end(copy);
  // vsnprintf answers the length it wanted, not what fitted, so the growth is capped: with 500
  // bytes used and 20 wanted, length becomes 512. A negative answer adds nothing.
  if (n > 0) l->length += n < room ? n : room;
  return ST_OK;
}

// Only length is reset, so the next xpsf overwrites the old bytes. Flushing an empty line still
// writes an empty line.
status_t xplflsh(std::int32_t channel) {
  log_line* l = xplogl(0);
  write_line(host::current(), channel == 1 ? 1 : 0,
             std::string(l->text + 1, static_cast<std::size_t>(l->length)));
  l->length = 0;
  return ST_OK;
}

installer install_runtime_services([](host& h) {
  h.gcb().lock_owners = &h.area<runtime_services_state>().owner_records;
  h.set<::host::xplogl_slot>(&xplogl);
  h.set<::host::xpsf_slot>(&xpsf);
  h.set<::host::xplflsh_slot>(&xplflsh);
});

}  // namespace

// Host services of WHERE evaluation: widening of shortened numerics, numeric
// options, and the message text of a status.
namespace {


// Answers the number of bytes copied, not the full length as xpmstr does, so a cut text cannot be
// told from one that just fits. No NUL is added.
std::int32_t xprlstr_impl(task_control_record*, char* buffer, status_t status, std::int32_t capacity) {
  if (buffer == nullptr || capacity <= 0) return 0;
  std::string text = status_text(host::current(), status, {});
  auto n = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), static_cast<std::size_t>(capacity)));
  std::memcpy(buffer, text.data(), static_cast<std::size_t>(n));
  return n;
}

installer install_where_eval([](host& h) {
  h.set<::host::xprlstr_slot>(&xprlstr_impl);
});

}  // namespace

}  // namespace platform
