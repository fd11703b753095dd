#include "platform/messages.h"

#include <cstdio>

#include "host/status.h"
#include "host/kernel_messages.h"
#include "host/supervisor_messages.h"
#include "host/types.h"
#include "platform/host.h"

namespace platform {

namespace {

std::string substitute(const std::string& text, const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      std::size_t k = static_cast<std::size_t>(text[i + 1] - '1');
      if (k < values.size()) out += values[k];
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string hex(status_t s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", s);
  return buf;
}

std::string counted(const char* text, std::int32_t length) {
  if (text == nullptr || length <= 0) return {};
  std::string s(text, static_cast<std::size_t>(length));
  // Callers may count a terminating NUL.
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

status_t wrmksub(std::int32_t kind, const char* first, std::int32_t first_length, const char* second,
                 std::int32_t second_length) {
  auto& s = host::current().area<message_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.substitutions.clear();
  if (kind >= 1) s.substitutions.push_back(counted(first, first_length));
  if (kind >= 2) s.substitutions.push_back(counted(second, second_length));
  return ST_OK;
}

status_t xpmlog(std::int32_t set, std::int32_t number, std::int32_t length, const char* text) {
  std::vector<std::string> values;
  if (text != nullptr && length > 0) values.push_back(counted(text, length));
  return raise_message(host::current(), set, number, std::move(values));
}

status_t xprrlog(std::int32_t channel, status_t status) {
  host& h = host::current();
  raised_message m;
  m.status = status;
  {
    auto& s = h.area<message_state>();
    std::lock_guard<std::mutex> g(s.lock);
    m.values = std::move(s.substitutions);
    s.substitutions.clear();
  }
  m.text = status_text(h, status, m.values);
  write_line(h, channel == 1 ? 1 : 0, (st_failed(status) ? "ERROR: " : "NOTE: ") + m.text);
  record_message(h, std::move(m));
  return ST_OK;
}

status_t xpsnlog(std::int32_t channel, const char* text, std::int32_t length) {
  write_line(host::current(), channel == 1 ? 1 : 0, counted(text, length));
  return ST_OK;
}

installer install_messages([](host& h) {
  h.set<::host::wrmksub_slot>(&wrmksub);
  h.set<::host::xpmlog_slot>(&xpmlog);
  h.set<::host::xprrlog_slot>(&xprrlog);
  h.set<::host::xpsnlog_slot>(&xpsnlog);
  auto& s = h.area<message_state>();
  s.status_texts[ST_NOT_IN_MODULE] = "Class %1 is not in module %2.";
  s.status_texts[ST_NO_SUCH_METHOD] = "No such method.";
  s.status_texts[ST_NO_MEMORY] = "Out of memory.";
  s.status_texts[ST_NO_ROUTINE] = "The routine called is not available.";
});

}  // namespace

std::string message_text(host& h, std::int32_t set, std::int32_t number, const std::vector<std::string>& values) {
  auto& s = h.area<message_state>();
  std::string text;
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.catalogue.find({set, number});
    if (it != s.catalogue.end()) text = it->second;
  }
  if (text.empty()) {
    text = "Message " + std::to_string(set) + "/" + std::to_string(number);
    for (std::size_t i = 0; i < values.size(); ++i) text += " %" + std::to_string(i + 1);
  }
  return substitute(text, values);
}

std::string status_text(host& h, status_t status, const std::vector<std::string>& values) {
  auto& s = h.area<message_state>();
  std::string text;
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.status_texts.find(st_code(status));
    if (it != s.status_texts.end()) text = it->second;
  }
  if (text.empty()) {
    text = "Status " + hex(status) + ".";
    for (std::size_t i = 0; i < values.size(); ++i) text += " %" + std::to_string(i + 1);
  }
  return substitute(text, values);
}

void record_message(host& h, raised_message m) {
  auto& s = h.area<message_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.raised.push_back(std::move(m));
}

status_t raise_message(host& h, std::int32_t set, std::int32_t number, std::vector<std::string> values) {
  raised_message m;
  m.set = set;
  m.number = number;
  m.values = std::move(values);
  m.text = message_text(h, set, number, m.values);
  write_line(h, 0, m.text);
  record_message(h, std::move(m));
  return ST_OK;
}

void write_line(host& h, int channel, const std::string& line) {
  auto& s = h.area<log_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.lines[channel].push_back(line);
  if (s.echo != nullptr) std::fprintf(s.echo, "%s\n", line.c_str());
}

}  // namespace platform
