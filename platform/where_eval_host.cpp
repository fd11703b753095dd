// Host services of WHERE evaluation: widening of shortened numerics, numeric
// options, and the message text of a status.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/status.h"
#include "host/where_evaluation.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "platform/options.h"

namespace platform {

namespace {

// A host numeric option not set by the session has this value (PUT/INPUT
// messages per call).
constexpr double DEFAULT_FORMAT_ERRORS = 20;

std::int32_t wzrftrc_impl(const void* stored, std::int32_t n, double* value) {
  std::uint8_t bytes[8] = {};
  n = std::clamp(n, 0, 8);
  std::memcpy(bytes + (8 - n), stored, static_cast<std::size_t>(n));
  std::memcpy(value, bytes, sizeof bytes);
  return 0;
}

status_t xyrngef_impl(std::uint32_t option, double* value, task_control_record*) {
  if (value == nullptr) return ST_BAD_ITEM;
  auto& s = host::current().area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.numbered.find(option);
  if (it == s.numbered.end()) {
    if (option != OPTION_FORMAT_ERRORS) return ST_NOT_FOUND;
    *value = DEFAULT_FORMAT_ERRORS;
    return 0;
  }
  char* end = nullptr;
  double v = std::strtod(it->second.c_str(), &end);
  if (end == it->second.c_str()) return ST_NOT_FOUND;
  *value = v;
  return 0;
}

std::int32_t xprlstr_impl(task_control_record*, char* buffer, status_t status, std::int32_t capacity) {
  if (buffer == nullptr || capacity <= 0) return 0;
  std::string text = status_text(host::current(), status, {});
  auto n = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), static_cast<std::size_t>(capacity)));
  std::memcpy(buffer, text.data(), static_cast<std::size_t>(n));
  return n;
}

installer install_where_eval([](host& h) {
  h.set<::host::wzrftrc_slot>(&wzrftrc_impl);
  h.set<::host::xyrngef_slot>(&xyrngef_impl);
  h.set<::host::xprlstr_slot>(&xprlstr_impl);
});

}  // namespace

}  // namespace platform
