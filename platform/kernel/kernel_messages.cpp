// Kernel messages and print output of the stand-in host (host/kernel_messages.h):
// the print-output description tests can change and print lines built up
// from several writes.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "host/kernel_messages.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/kernel/kernel_data_access.h"
#include "platform/host.h"
#include "platform/messages.h"

namespace platform {

namespace {

status_t xpoutl_impl(std::int32_t* description) {
  if (description == nullptr) return ST_BAD_ITEM;
  auto& s = host::current().area<data_rows_state>();
  std::lock_guard<std::mutex> g(s.lock);
  description[0] = s.line_size;
  description[1] = s.page_size;
  return ST_OK;
}

status_t xpsn_impl(std::int32_t channel, const char* text, std::int32_t length) {
  if (text == nullptr && length > 0) return ST_BAD_ITEM;
  auto& s = host::current().area<data_rows_state>();
  std::lock_guard<std::mutex> g(s.lock);
  if (length > 0) s.pending[channel == 1 ? 1 : 0].append(text, static_cast<std::size_t>(length));
  return ST_OK;
}

status_t xpoflsh_impl(std::int32_t channel) {
  host& h = host::current();
  auto& s = h.area<data_rows_state>();
  std::string line;
  {
    std::lock_guard<std::mutex> g(s.lock);
    line.swap(s.pending[channel == 1 ? 1 : 0]);
  }
  write_line(h, channel == 1 ? 1 : 0, line);
  return ST_OK;
}

status_t wkread(std::int32_t set, std::int32_t number, char* buffer, std::int32_t capacity,
                std::int32_t* length_out) {
  host& h = host::current();
  std::string text;
  {
    auto& m = h.area<message_state>();
    std::lock_guard<std::mutex> g(m.lock);
    auto it = m.catalogue.find({set, number});
    // An entry the catalogue lacks reads back as a text naming it, as a
    // host with an incomplete catalogue shows it.
    text = it != m.catalogue.end() ? it->second
                                   : "Message " + std::to_string(set) + "/" + std::to_string(number);
  }
  if (length_out != nullptr) *length_out = static_cast<std::int32_t>(text.size());
  if (buffer != nullptr && capacity > 0)
    std::memcpy(buffer, text.data(), std::min<std::size_t>(text.size(), static_cast<std::size_t>(capacity)));
  return ST_OK;
}

status_t wrmksub(std::int32_t kind, const char* first, std::int32_t first_length, const char* second,
                 std::int32_t second_length) {
  auto& s = host::current().area<message_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.substitutions.clear();
  if (kind >= 1) s.substitutions.push_back(counted_text(first, first_length));
  // Kind 3: a third value, a 32-bit count, follows the second text in the
  // same buffer (its last 4 bytes), as counted messages pass a name and
  // a fixed-size block with their count.
  if (kind == 3 && second != nullptr && second_length >= 4) {
    std::int32_t count = 0;
    std::memcpy(&count, second + second_length - 4, sizeof count);
    s.substitutions.push_back(counted_text(second, second_length - 4));
    s.substitutions.push_back(std::to_string(count));
  } else if (kind >= 2) {
    s.substitutions.push_back(counted_text(second, second_length));
  }
  return ST_OK;
}

installer install_kernel_messages([](host& h) {
  h.set<::host::xpoutl_slot>(&xpoutl_impl);
  h.set<::host::xpsn_slot>(&xpsn_impl);
  h.set<::host::xpoflsh_slot>(&xpoflsh_impl);
  h.set<::host::wkread_slot>(&wkread);
  auto& m = h.area<message_state>();
  std::lock_guard<std::mutex> g(m.lock);
  m.catalogue[{63, 260}] = "The free space chain of page %2 of %1 is damaged.";
  m.catalogue[{66, 297}] = "NOTE: Variable %1 is marked as a composite index key, but no composite index uses it.";
  m.catalogue[{66, 298}] = "NOTE: The simple index of variable %1 was defined again.";
  h.set<::host::wrmksub_slot>(&wrmksub);
});

}  // namespace

}  // namespace platform
