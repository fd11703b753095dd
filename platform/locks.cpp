// Task locks of the stand-in: real locks between host tasks (threads), with
// shared and exclusive holders. A task that asks for a lock it already holds
// exclusively gets a failure instead of waiting for itself forever.
#include <condition_variable>
#include <array>
#include <deque>
#include <map>
#include <mutex>

#include "host/kernel.h"
#include "platform/host.h"
#include "platform/tasks.h"

namespace platform {

constexpr status_t ST_LOCK_DEADLOCK = 0x80000f04;
constexpr status_t ST_LOCK_NOT_HELD = 0x80000f05;

namespace {

struct lock_entry {
  bool exclusive = false;
  std::map<host_task*, int> holders;  // task -> holds
};

struct lock_state {
  std::mutex lock;
  std::condition_variable released;
  std::map<const host_lock*, lock_entry> locks;  // only locks held or waited for
  std::deque<std::array<void*, 8>> owner_records;
};

lock_state& state() { return host::current().area<lock_state>(); }

status_t wtsini(host_lock* l) {
  if (l == nullptr) return ST_BAD_ITEM;
  l->kind = LOCK_KIND;
  l->status = 0;
  l->owner = nullptr;
  return ST_OK;
}

status_t wtstid(host_lock* l, std::int32_t) {
  auto& s = state();
  host_task* me = current_task();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.locks.find(l);
  if (it != s.locks.end() && it->second.holders.count(me) != 0) return ST_LOCK_HELD_BY_CALLER;
  return ST_OK;
}

status_t vtsgt(host_lock* l, std::int32_t mode) {
  if (l == nullptr) return ST_BAD_ITEM;
  auto& s = state();
  host_task* me = current_task();
  bool exclusive = mode == 0;
  std::unique_lock<std::mutex> g(s.lock);
  for (;;) {
    lock_entry& e = s.locks[l];
    bool mine = e.holders.count(me) != 0;
    if (mine && (e.exclusive || exclusive)) return ST_LOCK_DEADLOCK;
    bool free = e.holders.empty() || (!e.exclusive && !exclusive);
    if (free) {
      e.exclusive = exclusive;
      ++e.holders[me];
      return ST_OK;
    }
    s.released.wait(g);
  }
}

status_t vtsfr(host_lock* l) {
  auto& s = state();
  host_task* me = current_task();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.locks.find(l);
  if (it == s.locks.end()) return ST_LOCK_NOT_HELD;
  auto h = it->second.holders.find(me);
  if (h == it->second.holders.end()) return ST_LOCK_NOT_HELD;
  if (--h->second == 0) it->second.holders.erase(h);
  if (it->second.holders.empty()) s.locks.erase(it);
  s.released.notify_all();
  return ST_OK;
}

// A fresh, zeroed lock owner record; the host keeps it until it ends.
void* vtsgtfr() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.owner_records.emplace_back();
  s.owner_records.back().fill(nullptr);
  return s.owner_records.back().data();
}

installer install_locks([](host& h) {
  h.set<::host::wtsini_slot>(&wtsini);
  h.set<::host::wtstid_slot>(&wtstid);
  h.set<::host::vtsgt_slot>(&vtsgt);
  h.set<::host::vtsfr_slot>(&vtsfr);
  h.set<::host::vtsgtfr_slot>(&vtsgtfr);
});

leak_check check_locks([](host& h, std::vector<std::string>& found) {
  auto& s = h.area<lock_state>();
  std::lock_guard<std::mutex> g(s.lock);
  for (auto& [l, e] : s.locks)
    for (auto& [task, n] : e.holders) found.push_back("lock still held by task " + task_name(task));
});

}  // namespace

}  // namespace platform
