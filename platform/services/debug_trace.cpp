/*
 * Keeps the texts passed to xebug in one list per host, under a mutex, and hands out copies of
 * that list through debug_texts. yexit goes straight on to end_the_step. The installer puts both
 * functions in the host's slots.
 */
#include "platform/services/debug_trace.h"

#include "host/debug_trace.h"
#include "platform/host.h"
#include "platform/supervisor/supervisor_tasks.h"

namespace platform {

namespace {

void xebug(const char* text, std::int32_t length) {
  auto& s = host::current().area<debug_trace_state>();
  std::lock_guard<std::mutex> g(s.lock);
  // A null text or a length of zero or less still adds an entry, an empty one.
  s.texts.emplace_back(text == nullptr || length <= 0 ? std::string() : std::string(text, length));
}

void yexit(std::int32_t code, status_t status) { end_the_step(code, status, true); }

installer install_debug_trace([](host& h) {
  h.set<::host::xebug_slot>(&xebug);
  h.set<::host::yexit_slot>(&yexit);
});

}  // namespace

std::vector<std::string> debug_texts(host& h) {
  auto& s = h.area<debug_trace_state>();
  std::lock_guard<std::mutex> g(s.lock);
  return s.texts;
}

}  // namespace platform
