// Print capture of the stand-in host (host/supervisor_messages.h): the
// activations of xpqisac, newest last, and the host listing's pages. Only
// the newest activation receives lines, as the host hands its listing to
// one capture at a time.
#include "platform/supervisor/print_capture.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/types.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "platform/supervisor/print_options.h"

namespace platform {

namespace {

// Offers each listing line to a registered callback first, then writes it to the host's output
// unless it is a page line or the listing is suppressed. The installed services add and remove
// activations and count pages, while print_listing_line is the way in for code that prints. All of
// them work on one capture_state taken from the host, under its lock.
constexpr std::int32_t SUPPRESS_LISTING = 35;

struct activation {
  const host_descriptor* callback;
  void* block;
};

struct capture_state {
  // Recursive because the callback runs with the lock held and may print or call these services on
  // the same thread.
  std::recursive_mutex lock;
  // Held by pointer so that an activation's address, which is the caller's handle, survives growth
  // of the vector.
  std::vector<std::unique_ptr<activation>> active;
  std::int32_t pages = 0;
  bool delivering = false;  // a line written by the callback itself goes straight to the listing
};

status_t xpqisac(const host_descriptor* callback, void* block, void** state_out) {
  if (callback == nullptr || callback->function == nullptr || state_out == nullptr) return ST_BAD_ITEM;
  auto& s = host::current().area<capture_state>();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  s.active.push_back(std::make_unique<activation>(activation{callback, block}));
  *state_out = s.active.back().get();
  return ST_OK;
}

status_t xpqisdc(void* state) {
  auto& s = host::current().area<capture_state>();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  // The handle is only compared, not dereferenced, so null or an unknown one yields ST_BAD_ITEM.
  // An older activation may end before a newer one.
  auto it = std::find_if(s.active.begin(), s.active.end(), [&](const auto& a) { return a.get() == state; });
  if (it == s.active.end()) return ST_BAD_ITEM;
  s.active.erase(it);
  return ST_OK;
}

status_t xppage() {
  auto& s = host::current().area<capture_state>();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  ++s.pages;
  return ST_OK;
}

installer install_print_capture([](host& h) {
  h.set<::host::xpqisac_slot>(&xpqisac);
  h.set<::host::xpqisdc_slot>(&xpqisdc);
  h.set<::host::xppage_slot>(&xppage);
});

}  // namespace

void print_listing_line(host& h, std::int32_t kind, std::string_view line) {
  auto& s = h.area<capture_state>();
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (!s.active.empty() && !s.delivering) {
      activation* a = s.active.back().get();
      s.delivering = true;
      auto routine = reinterpret_cast<::host::print_capture_routine>(a->callback->function);
      routine(a->block, kind, line.data(), static_cast<std::int32_t>(line.size()));
      s.delivering = false;
    }
  }
  if (kind == LINE_PAGE) return;
  // Suppression comes after delivery, so a capture still receives lines the listing omits.
  if (print_option(h, 1, SUPPRESS_LISTING) != 0) return;
  write_line(h, 1, std::string(line));
}

std::int32_t listing_pages(host& h) {
  auto& s = h.area<capture_state>();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  return s.pages;
}

bool print_capture_active(host& h) {
  auto& s = h.area<capture_state>();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  return !s.active.empty();
}

}  // namespace platform
