/*
 * Turns message numbers and status codes into finished text and keeps what was logged and raised
 * in the host's state. A lookup copies the catalogue text under the lock of message_state and
 * fills in the values after letting it go. Raising a message builds its text, writes it to the log
 * channel and then records it. The lock is not recursive, so no function here calls another that
 * takes it while still holding it.
 */
#include "platform/messages.h"

#include <cstdio>

#include "host/status.h"
#include "host/types.h"
#include "platform/host.h"

namespace platform {

namespace {

// Replaces %1 to %9 in a single pass, so a marker inside a value is not expanded again. A marker
// without a value vanishes, any other % stays as it is, and only one digit is read: "%12" is value
// 1 followed by "2".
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

// These assignments replace an existing text, while the catalogue installer uses emplace, which
// keeps one. For a code set in both places the text here therefore wins, whichever installer runs
// first.
installer install_messages([](host& h) {
  auto& s = h.area<message_state>();
  s.status_texts[ST_NOT_IN_MODULE] = "Class %1 is not in module %2.";
  s.status_texts[ST_NO_SUCH_METHOD] = "No such method.";
  s.status_texts[ST_NO_MEMORY] = "Out of memory.";
  s.status_texts[ST_NO_ROUTINE] = "The routine called is not available.";
});

}  // namespace

// All trailing NULs go, not just one: "abc" counted as 5 with two NULs gives "abc". NULs inside
// the text stay.
std::string counted_text(const char* text, std::int32_t length) {
  if (text == nullptr || length <= 0) return {};
  std::string s(text, static_cast<std::size_t>(length));
  // Callers may count a terminating NUL.
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::string message_text(host& h, std::int32_t set, std::int32_t number, const std::vector<std::string>& values) {
  auto& s = h.area<message_state>();
  std::string text;
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.catalogue.find({set, number});
    if (it != s.catalogue.end()) text = it->second;
  }
  // An unknown message, or one with an empty text, still shows its values: set 7, number 3 with
  // values a and b becomes "Message 7/3 %1 %2" and then "Message 7/3 a b".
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
    // Texts are found by st_code of the status, but the fallback below prints the whole status.
    auto it = s.status_texts.find(st_code(status));
    if (it != s.status_texts.end()) text = it->second;
  }
  if (text.empty()) {
    text = "Status " + hex(status) + ".";
    for (std::size_t i = 0; i < values.size(); ++i) text += " %" + std::to_string(i + 1);
  }
  return substitute(text, values);
}

void prepare_substitutions(host& h, std::vector<std::string> values) {
  auto& s = h.area<message_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.substitutions = std::move(values);
}

// The values are copied, not used up, so a second call sees them again. The inner block releases
// the lock before status_text takes the same one; holding it there would deadlock.
std::string prepared_status_text(host& h, status_t status) {
  std::vector<std::string> values;
  {
    auto& s = h.area<message_state>();
    std::lock_guard<std::mutex> g(s.lock);
    values = s.substitutions;
    // Logging a status takes its prepared values with it: when the last
    // message logged was this status, its text is the one that had them.
    if (values.empty() && !s.raised.empty() && s.raised.back().status == status) return s.raised.back().text;
  }
  return status_text(h, status, values);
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
  // The line must be written before m is moved into the record.
  write_line(h, 0, m.text);
  record_message(h, std::move(m));
  return ST_OK;
}

// The channel indexes lines directly and must be 0 or 1. Echoing under the lock keeps the echoed
// lines in the stored order.
void write_line(host& h, int channel, const std::string& line) {
  auto& s = h.area<log_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.lines[channel].push_back(line);
  if (s.echo != nullptr) std::fprintf(s.echo, "%s\n", line.c_str());
}

}  // namespace platform
