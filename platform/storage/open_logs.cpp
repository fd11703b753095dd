// Log channels of opens (platform/storage/open_logs.h).
#include "platform/storage/open_logs.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/host.h"
#include "platform/messages.h"

namespace platform {

// Keeps log lines in memory per channel, with the registry held in the host's area. Creating a
// channel enters it in a map that owns it; writing, reading and freeing first look the address up
// there, so an unknown pointer is compared but never dereferenced. Callers hold bare pointers,
// valid until the free.
struct open_log {
  std::vector<std::string> lines;
};

namespace {

// The live channels by address. One lock guards the registry and every
// channel's lines, so a line never lands on a channel being freed, whatever
// thread writes it.
struct open_log_state {
  std::mutex lock;
  std::map<const void*, std::unique_ptr<open_log>> live;
};

open_log_state& state(host& h) { return h.area<open_log_state>(); }

// Two channels left live give one finding ending in "2", not two findings.
leak_check check_open_logs([](host& h, std::vector<std::string>& found) {
  auto& s = state(h);
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.live.empty()) found.push_back("open log channels still live: " + std::to_string(s.live.size()));
});

}  // namespace

open_log* create_open_log(host& h) {
  auto channel = std::make_unique<open_log>();
  open_log* made = channel.get();
  auto& s = state(h);
  std::lock_guard<std::mutex> g(s.lock);
  s.live.emplace(made, std::move(channel));
  return made;
}

void free_open_log(host& h, open_log* channel) {
  if (channel == nullptr) return;
  // Declared before the guard, so it is destroyed after the unlock and the lines are released
  // outside the lock.
  std::unique_ptr<open_log> freed;
  auto& s = state(h);
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.live.find(channel);
  if (it == s.live.end()) return;
  freed = std::move(it->second);
  s.live.erase(it);
}

void write_log(host& h, const void* log, const std::string& line) {
  if (log != nullptr) {
    auto& s = state(h);
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.live.find(log);
    if (it != s.live.end()) it->second->lines.push_back(line);
  }
  // Runs after the lock is dropped, so concurrent writers' lines may reach the task's log in
  // another order than the channel keeps.
  write_line(h, 0, line);
}

bool open_log_live(host& h, const void* log) {
  auto& s = state(h);
  std::lock_guard<std::mutex> g(s.lock);
  return log != nullptr && s.live.count(log) != 0;
}

std::vector<std::string> open_log_lines(host& h, const void* log) {
  auto& s = state(h);
  std::lock_guard<std::mutex> g(s.lock);
  auto it = log == nullptr ? s.live.end() : s.live.find(log);
  return it == s.live.end() ? std::vector<std::string>{} : it->second->lines;
}

}  // namespace platform
