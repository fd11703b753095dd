/*
 * Appends each text sent through the xebug slot to a list in the current host's area, with null or
 * empty text kept as an empty entry; debug_texts returns a copy taken under the same lock.
 */
#include "platform/debug_trace.h"

#include "host/debug_trace.h"
#include "platform/host.h"

namespace platform {

namespace {

void xebug(const char* text, std::int32_t length) {
  auto& s = host::current().area<debug_trace_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.texts.emplace_back(text == nullptr || length <= 0 ? std::string() : std::string(text, length));
}

installer install_debug_trace([](host& h) { h.set<::host::xebug_slot>(&xebug); });

}  // namespace

std::vector<std::string> debug_texts(host& h) {
  auto& s = h.area<debug_trace_state>();
  std::lock_guard<std::mutex> g(s.lock);
  return s.texts;
}

}  // namespace platform
