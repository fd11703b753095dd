// xtittgt of the stand-in host (host/host_titles.h).
#include "platform/services/host_titles.h"

#include <algorithm>
#include <cstring>

#include "host/host_titles.h"
#include "host/status.h"
#include "platform/host.h"

namespace platform {

namespace {

constexpr std::int32_t TITLE_LINES = 10;

status_t xtittgt(std::int32_t line, char* buffer, std::int32_t capacity, std::int32_t* length) {
  // length is checked first because the next line writes through it. A null buffer is accepted
  // only with capacity 0.
  if (length == nullptr || capacity < 0 || (buffer == nullptr && capacity > 0)) return ST_BAD_ITEM;
  *length = 0;
  if (line < 1 || line > TITLE_LINES) return ST_NOT_FOUND;
  auto& s = host::current().area<host_titles_state>();
  std::lock_guard<std::mutex> g(s.lock);
  // The list may hold fewer than TITLE_LINES entries, and an empty entry counts as a title that is
  // not set.
  if (static_cast<std::size_t>(line) > s.lines.size() || s.lines[line - 1].empty()) return ST_NOT_FOUND;
  const std::string& text = s.lines[static_cast<std::size_t>(line - 1)];
  // A longer title is cut without notice: 12 bytes into a capacity of 8 give length 8 and ST_OK,
  // with no terminating null.
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), static_cast<std::size_t>(capacity)));
  if (n > 0) std::memcpy(buffer, text.data(), static_cast<std::size_t>(n));
  *length = n;
  return ST_OK;
}

installer install_host_titles([](host& h) { h.set<::host::xtittgt_slot>(&xtittgt); });

}  // namespace

}  // namespace platform
