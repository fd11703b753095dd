// Memory notes of the stand-in supervisor: see host/memory_notes.h. The
// memory-error status follows the pools: it turns to ST_NO_MEMORY when an
// allocation fails (the pools are failing now, or a routine has written the
// out-of-memory note) and stays so for the life of the host.
#include "host/memory_notes.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/host.h"
#include "platform/messages.h"
#include "platform/pools.h"

namespace platform {

namespace {

struct memory_note_state {
  std::atomic<status_t> status{0};
};

bool is_code(std::uint64_t value) { return value <= UINT32_MAX && st_failed(static_cast<status_t>(value)); }

status_t xmemmsg(std::uint64_t code_or_size) {
  host& h = host::current();
  h.area<memory_note_state>().status = ST_NO_MEMORY;
  raised_message m;
  m.status = is_code(code_or_size) ? static_cast<status_t>(code_or_size) : ST_NO_MEMORY;
  m.text = status_text(h, m.status, {});
  if (!is_code(code_or_size) && code_or_size != 0) {
    m.values.push_back(std::to_string(code_or_size));
    m.text += " A request for " + m.values.back() + " bytes could not be met.";
  }
  write_line(h, 0, "ERROR: " + m.text);
  auto& s = h.area<message_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.raised.push_back(std::move(m));
  return ST_OK;
}

status_t xmemdef() {
  host& h = host::current();
  auto& notes = h.area<memory_note_state>();
  {
    auto& pools = h.area<pool_state>();
    std::lock_guard<std::mutex> g(pools.lock);
    if (pools.fail_after == 0) notes.status = ST_NO_MEMORY;
  }
  return notes.status;
}

installer install_memory_notes([](host& h) {
  h.set<::host::xmemmsg_slot>(&xmemmsg);
  h.set<::host::xmemdef_slot>(&xmemdef);
});

}  // namespace

}  // namespace platform
