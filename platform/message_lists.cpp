// Message lists of the stand-in host (host/message_lists.h). The current
// message is the code last made current by wrrepl with the substitution
// values prepared last (wrmksub, or a service preparing its own); a list
// keeps copies of such messages. Issuing a message (wradle, wrcatlt) writes
// its catalogue text to the log and records it, as every message the
// stand-in raises is recorded.
#include "platform/message_lists.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/message_lists.h"
#include "host/status.h"
#include "platform/host.h"
#include "platform/messages.h"

namespace platform {

namespace {

struct queued_message {
  status_t code = 0;
  std::vector<std::string> values;
};

struct message_list {
  std::vector<queued_message> messages;
};

struct message_list_state {
  std::mutex lock;
  std::map<const void*, std::unique_ptr<message_list>> lists;
};

// The list behind a handle, or null for a handle no wrinlf gave out (or one
// freed already). The caller holds the state's lock.
message_list* list_of(message_list_state& s, const void* handle) {
  auto it = s.lists.find(handle);
  return it == s.lists.end() ? nullptr : it->second.get();
}

std::vector<std::string> current_values(host& h) {
  auto& m = h.area<message_state>();
  std::lock_guard<std::mutex> g(m.lock);
  return m.substitutions;
}

void issue(host& h, const queued_message& q) {
  raised_message m;
  m.status = q.code;
  m.values = q.values;
  m.text = status_text(h, q.code, m.values);
  write_line(h, 0, m.text);
  record_message(h, std::move(m));
}

status_t wrinlf(void** list_out, std::int32_t, void*) {
  if (list_out == nullptr) return ST_BAD_ARGUMENT;
  auto& s = host::current().area<message_list_state>();
  std::lock_guard<std::mutex> g(s.lock);
  auto list = std::make_unique<message_list>();
  *list_out = list.get();
  s.lists.emplace(list.get(), std::move(list));
  return ST_OK;
}

status_t wrcpl(status_t code, void* handle) {
  host& h = host::current();
  queued_message q{code, current_values(h)};
  auto& s = h.area<message_list_state>();
  std::lock_guard<std::mutex> g(s.lock);
  message_list* list = list_of(s, handle);
  if (list == nullptr) return ST_BAD_ARGUMENT;
  list->messages.push_back(std::move(q));
  return ST_OK;
}

status_t wrrepl(void* handle, status_t* code_out) {
  host& h = host::current();
  queued_message q;
  {
    auto& s = h.area<message_list_state>();
    std::lock_guard<std::mutex> g(s.lock);
    message_list* list = list_of(s, handle);
    if (list == nullptr) return ST_BAD_ARGUMENT;
    if (!list->messages.empty()) q = list->messages.back();
  }
  prepare_substitutions(h, std::move(q.values));
  if (code_out != nullptr) *code_out = q.code;
  return ST_OK;
}

status_t wrclrlf(void* handle) {
  auto& s = host::current().area<message_list_state>();
  std::lock_guard<std::mutex> g(s.lock);
  message_list* list = list_of(s, handle);
  if (list == nullptr) return ST_BAD_ARGUMENT;
  list->messages.clear();
  return ST_OK;
}

status_t wradle(status_t code) {
  host& h = host::current();
  issue(h, queued_message{code, current_values(h)});
  return ST_OK;
}

status_t wrcatlt(void* handle) {
  host& h = host::current();
  std::vector<queued_message> messages;
  {
    auto& s = h.area<message_list_state>();
    std::lock_guard<std::mutex> g(s.lock);
    message_list* list = list_of(s, handle);
    if (list == nullptr) return ST_BAD_ARGUMENT;
    messages = list->messages;
  }
  for (const queued_message& q : messages) issue(h, q);
  return ST_OK;
}

status_t wrfrlf(void* handle) {
  auto& s = host::current().area<message_list_state>();
  std::lock_guard<std::mutex> g(s.lock);
  return s.lists.erase(handle) == 1 ? ST_OK : ST_BAD_ARGUMENT;
}

installer install_message_lists([](host& h) {
  h.set<::host::wrinlf_slot>(&wrinlf);
  h.set<::host::wrcpl_slot>(&wrcpl);
  h.set<::host::wrrepl_slot>(&wrrepl);
  h.set<::host::wrclrlf_slot>(&wrclrlf);
  h.set<::host::wradle_slot>(&wradle);
  h.set<::host::wrcatlt_slot>(&wrcatlt);
  h.set<::host::wrfrlf_slot>(&wrfrlf);
});

leak_check unfreed_message_lists([](host& h, std::vector<std::string>& out) {
  const std::size_t n = open_message_lists(h);
  if (n != 0) out.push_back(std::to_string(n) + " message list(s) not freed");
});

}  // namespace

std::size_t open_message_lists(host& h) {
  auto& s = h.area<message_list_state>();
  std::lock_guard<std::mutex> g(s.lock);
  return s.lists.size();
}

}  // namespace platform
