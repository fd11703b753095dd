/*
 * Records print selections and option values by channel, so that settings made through the two
 * host routines can be read back. A later call replaces the value held under the same key, while
 * s.calls keeps every call in order.
 */
#include "platform/print_options.h"

#include "host/status.h"
#include "host/supervisor.h"
#include "platform/host.h"

namespace platform {

namespace {

status_t xpselec(std::int32_t channel, std::int32_t select) {
  auto& s = host::current().area<print_option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.selection[channel] = select;
  s.calls.push_back({print_call::select, channel, select, 0});
  return ST_OK;
}

status_t xpopset(std::int32_t channel, std::int32_t option, std::int32_t value) {
  auto& s = host::current().area<print_option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.options[{channel, option}] = value;
  s.calls.push_back({print_call::set_option, channel, option, value});
  return ST_OK;
}

installer install_print_options([](host& h) {
  h.set<::host::xpselec_slot>(&xpselec);
  h.set<::host::xpopset_slot>(&xpopset);
});

}  // namespace

std::int32_t print_option(host& h, std::int32_t channel, std::int32_t option) {
  auto& s = h.area<print_option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.options.find({channel, option});
  // An option never set reads as 0, the same as one set to 0.
  return it == s.options.end() ? 0 : it->second;
}

}  // namespace platform
