// xamshdr: a results-window message with a header. The stand-in's results
// window keeps it with what xamsend receives: the message kind (header
// word 1) and, as data, the 12 header bytes (three little-endian words)
// followed by the body.
#include "host/template_lookup_host.h"

#include <cstring>
#include <mutex>
#include <string>

#include "platform/host.h"
#include "platform/results_window.h"
#include "runtime/support/bytes.h"

namespace platform {

namespace {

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

}  // namespace platform
