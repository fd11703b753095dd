/*
 * Keeps each host's option values in two maps, one keyed by number and one by name, and serves
 * them through two host routines. The setters and clearers are given the host, whereas the lookups
 * use host::current(), so a value is found only while the host it was set on is current. Each
 * access holds the option_state lock, and a lookup copies the value out before letting go of it.
 */
#include "platform/options.h"

#include <cstring>

#include "host/status.h"
#include "host/supervisor.h"
#include "platform/host.h"
#include "runtime/support/plain_text.h"

namespace platform {

namespace {

// Copies at most capacity bytes of the value and answers its full length.
status_t answer(const std::string& value, char* buffer, std::int32_t capacity, std::int32_t* length_out) {
  // A null buffer or negative capacity leaves no room: nothing is copied, but the length is still
  // reported. An 8-byte value with capacity 5 gives five bytes, no terminating zero, and a length
  // of 8.
  std::size_t room = buffer == nullptr || capacity < 0 ? 0 : static_cast<std::size_t>(capacity);
  std::size_t n = value.size() < room ? value.size() : room;
  if (n > 0) std::memcpy(buffer, value.data(), n);
  if (length_out != nullptr) *length_out = static_cast<std::int32_t>(value.size());
  return ST_OK;
}

status_t xyrcgef(std::uint32_t option, char* buffer, std::int32_t capacity, std::int32_t* length_out) {
  auto& s = host::current().area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.numbered.find(option);
  if (it == s.numbered.end()) return ST_NOT_FOUND;
  return answer(it->second, buffer, capacity, length_out);
}

status_t xoptcgt(const char* name, char* buffer, std::int32_t capacity, std::int32_t* length_out) {
  if (name == nullptr) return ST_NOT_FOUND;
  auto& s = host::current().area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  // The setters put names through the same upper_ascii, so both sides must keep using it for keys
  // to match.
  auto it = s.named.find(kiv::upper_ascii(name));
  if (it == s.named.end()) return ST_NOT_FOUND;
  return answer(it->second, buffer, capacity, length_out);
}

installer install_options([](host& h) {
  h.set<::host::xyrcgef_slot>(&xyrcgef);
  h.set<::host::xoptcgt_slot>(&xoptcgt);
});

}  // namespace

void set_option(host& h, std::uint32_t option, const std::string& value) {
  auto& s = h.area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.numbered[option] = value;
}

void clear_option(host& h, std::uint32_t option) {
  auto& s = h.area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.numbered.erase(option);
}

void set_named_option(host& h, const std::string& name, const std::string& value) {
  auto& s = h.area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.named[kiv::upper_ascii(name)] = value;
}

void clear_named_option(host& h, const std::string& name) {
  auto& s = h.area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.named.erase(kiv::upper_ascii(name));
}

}  // namespace platform
