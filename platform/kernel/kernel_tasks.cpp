// Tasks and locks of the stand-in host (host/kernel_tasks.h): task locks,
// task signals, information and priority, the per-owner resource lookup and
// the engine-call depth of host tasks.
//
// Task locks of the stand-in: real locks between host tasks (threads), with
// shared and exclusive holders. A task that asks for a lock it already holds
// exclusively gets a failure instead of waiting for itself forever.
#include <condition_variable>
#include <cstdint>
#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/kernel_tables.h"
#include "host/kernel_tasks.h"
#include "host/lock_owners.h"
#include "host/owner_resources.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/kernel/kernel_data_access.h"
#include "platform/host.h"
#include "platform/open_table.h"
#include "platform/storage/resource_locks.h"
#include "platform/services/results_window.h"
#include "platform/tasks.h"

namespace platform {

constexpr status_t ST_LOCK_DEADLOCK = 0x80000f04;
constexpr status_t ST_LOCK_NOT_HELD = 0x80000f05;

namespace {

// The holders of one lock: a few tasks at most, kept in place so that
// taking and leaving a lock that has been seen before allocates nothing.
// For a lock of the lightweight kind, record is the owner record the
// owner word names while the host knows the holders: one the host attached
// for a task it granted the lock to, or (adopted) the record of a shared
// holder of the fast path whose lock the host let other tasks share.
struct lock_entry {
  bool exclusive = false;
  bool adopted = false;  // record is a fast holder's, kept attached by a raised waiting count
  lock_owner_record* record = nullptr;
  std::vector<std::pair<host_task*, int>> holders;  // task, holds

  int* holds_of(const host_task* t) {
    for (auto& h : holders)
      if (h.first == t) return &h.second;
    return nullptr;
  }
  bool held_by(const host_task* t) { return holds_of(t) != nullptr; }
  void take(host_task* t) {
    if (int* n = holds_of(t))
      ++*n;
    else
      holders.emplace_back(t, 1);
  }
  void leave(const host_task* t) {
    for (std::size_t i = 0; i < holders.size(); ++i) {
      if (holders[i].first != t) continue;
      if (--holders[i].second == 0) {
        holders[i] = holders.back();
        holders.pop_back();
      }
      return;
    }
  }
};

// Entries of free locks stay (the next take of the lock finds its entry
// made) until there are this many; then a free lock's entry goes when it
// is left.
constexpr std::size_t KEPT_LOCK_ENTRIES = 4096;

// The entries by lock address (open_table.h): a take or leave of a lock
// reads one or two slots next to each other, where a table of linked nodes
// walked cold nodes after a large copy had streamed through the processor's
// caches (every page an item store reads takes and leaves its page's lock).
// Entries move on erase, so no entry is held across a wait.
struct lock_slots {
  using key_type = const host_lock*;  // null: empty
  using mapped_type = lock_entry;
  static constexpr std::size_t first_slots = 256;
  static std::size_t hash(const host_lock* l) {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(l) >> 3) * 0x9E3779B97F4A7C15ull >> 20);
  }
  static bool vacant(const host_lock* l, const lock_entry&) { return l == nullptr; }
};
using lock_table = open_table<lock_slots>;

struct lock_state {
  std::mutex lock;
  std::condition_variable released;
  lock_table locks;
  std::deque<std::array<void*, 8>> owner_records;

  void forget_if_free(const host_lock* l, lock_entry& e) {
    if (e.holders.empty() && locks.size() > KEPT_LOCK_ENTRIES) locks.erase(l);
  }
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
  lock_entry* e = s.locks.find(l);
  if (e != nullptr && e->held_by(me)) return ST_LOCK_HELD_BY_CALLER;
  return ST_OK;
}

// A fresh, zeroed owner record (the state's mutex held).
lock_owner_record* fresh_record(lock_state& s) {
  s.owner_records.emplace_back();
  s.owner_records.back().fill(nullptr);
  return reinterpret_cast<lock_owner_record*>(s.owner_records.back().data());
}

host_task* record_holder(lock_owner_record* r) {
  return static_cast<host_task*>(std::atomic_ref<void*>(r->owner_task).load(std::memory_order_relaxed));
}

// A lock of the lightweight kind may be held on the module's fast path: its
// owner word names the holder's owner record, and the host has no entry for
// it. The host keeps one rule for such a lock: while it has granted the
// lock to any task, the owner word names a record (the entry's), so that
// the fast path sees the lock held, and neither the fast path nor a holder
// leaving can clear it; the last holder to leave through vtsfr clears it.
//
// A task that finds a fast holder waits counted in the holder's record
// (the holder then cannot leave on the fast path, leaves through vtsfr
// and wakes it), unless both want the lock shared: then the host adopts the
// holder's record, keeping its count raised, and both hold the lock as the
// host's shared holders. The state's mutex is held throughout.
status_t take_lightweight(lock_state& s, std::unique_lock<std::mutex>& g, host_lock* l, host_task* me,
                          std::int32_t mode) {
  const bool exclusive = mode == LOCK_MODE_EXCLUSIVE;
  std::atomic_ref<void*> owner(l->owner);
  for (;;) {
    lock_entry& e = s.locks[l];
    if (e.held_by(me) && (e.exclusive || exclusive)) return ST_LOCK_DEADLOCK;
    auto* r = static_cast<lock_owner_record*>(owner.load(std::memory_order_seq_cst));
    if (r != nullptr && r == e.record) {
      // Every holder is the host's.
      if (!e.exclusive && !exclusive) {
        e.take(me);
        return ST_OK;
      }
      s.released.wait(g);
      continue;
    }
    if (r == nullptr) {
      lock_owner_free_list* list = host::current().gcb().lock_owners;
      lock_owner_record* mine = list != nullptr ? pop_owner_record(list) : nullptr;
      if (mine == nullptr) mine = fresh_record(s);
      prepare_owner_record(mine, l, me, OWNER_HELD_HOST);
      owner_mode(mine).store(exclusive ? LOCK_MODE_EXCLUSIVE : LOCK_MODE_SHARED, std::memory_order_relaxed);
      void* expected = nullptr;
      if (!owner.compare_exchange_strong(expected, mine, std::memory_order_seq_cst)) {
        owner_mode(mine).store(LOCK_MODE_SHARED, std::memory_order_relaxed);
        give_back_owner_record(list, mine);
        continue;
      }
      e.record = mine;
      e.adopted = false;
      e.exclusive = exclusive;
      e.take(me);
      return ST_OK;
    }
    // A holder of the fast path.
    if (record_holder(r) == me) return ST_LOCK_DEADLOCK;
    auto count = waiting_count(r);
    std::int32_t w = count.load(std::memory_order_seq_cst);
    if ((w & OWNER_LEAVING) != 0) {
      // The holder has marked its record and is clearing the owner word:
      // no wake comes, and the word is free a moment later.
      g.unlock();
      std::this_thread::yield();
      g.lock();
      continue;
    }
    if (!count.compare_exchange_weak(w, w + 1, std::memory_order_seq_cst)) continue;
    // Counted: the holder can no longer leave without vtsfr, which needs
    // this mutex. The record may have changed hands between the load of
    // the owner word and the count: only the lock's holder now counts.
    if (owner.load(std::memory_order_seq_cst) != r) {
      count.fetch_sub(1, std::memory_order_seq_cst);
      continue;
    }
    if (!exclusive && owner_mode(r).load(std::memory_order_relaxed) == LOCK_MODE_SHARED) {
      lock_entry& here = s.locks[l];
      here.record = r;
      here.adopted = true;
      here.exclusive = false;
      here.take(record_holder(r));
      here.take(me);
      return ST_OK;
    }
    while (owner.load(std::memory_order_seq_cst) == r) s.released.wait(g);
    count.fetch_sub(1, std::memory_order_seq_cst);
  }
}

// Detaches the caller's fast-path owner record from a lightweight lock
// when tasks wait for it (the state's mutex held); false when the word
// names no record of the caller's.
bool detach_holder(host_lock* l, host_task* me) {
  std::atomic_ref<void*> owner(l->owner);
  auto* r = static_cast<lock_owner_record*>(owner.load(std::memory_order_seq_cst));
  if (r == nullptr || r->hold_count != 1 || record_holder(r) != me) return false;
  owner.store(nullptr, std::memory_order_seq_cst);
  owner_mode(r).store(LOCK_MODE_SHARED, std::memory_order_relaxed);
  give_back_owner_record(host::current().gcb().lock_owners, r);
  return true;
}

// A host holder of a lightweight lock leaves (the state's mutex held). The
// last one out clears the owner word and gives the record back (an adopted
// record loses the count the host raised); while others remain, the record
// names one of them, so that the one who left is not taken for a holder.
void leave_lightweight(lock_state& s, host_lock* l, lock_entry& e, host_task* me) {
  e.leave(me);
  lock_owner_record* r = e.record;
  if (e.holders.empty()) {
    std::atomic_ref<void*>(l->owner).store(nullptr, std::memory_order_seq_cst);
    if (e.adopted) waiting_count(r).fetch_sub(1, std::memory_order_seq_cst);
    e.record = nullptr;
    e.adopted = false;
    owner_mode(r).store(LOCK_MODE_SHARED, std::memory_order_relaxed);
    give_back_owner_record(host::current().gcb().lock_owners, r);
    s.forget_if_free(l, e);
    return;
  }
  if (record_holder(r) == me && !e.held_by(me))
    std::atomic_ref<void*>(r->owner_task).store(e.holders.front().first, std::memory_order_relaxed);
}

// Mode 0 takes the lock exclusively; any other mode (2) shares it with
// other shared holders.
status_t vtsgt(host_lock* l, std::int32_t mode) {
  if (l == nullptr) return ST_BAD_ITEM;
  auto& s = state();
  host_task* me = current_task();
  std::unique_lock<std::mutex> g(s.lock);
  if (l->kind == LOCK_KIND) return take_lightweight(s, g, l, me, mode);
  const bool exclusive = mode == LOCK_MODE_EXCLUSIVE;
  for (;;) {
    lock_entry& e = s.locks[l];
    bool mine = e.held_by(me);
    if (mine && (e.exclusive || exclusive)) return ST_LOCK_DEADLOCK;
    bool free = e.holders.empty() || (!e.exclusive && !exclusive);
    if (free) {
      e.exclusive = exclusive;
      e.take(me);
      return ST_OK;
    }
    s.released.wait(g);
  }
}

status_t vtsfr(host_lock* l) {
  if (l == nullptr) return ST_BAD_ITEM;
  auto& s = state();
  host_task* me = current_task();
  std::lock_guard<std::mutex> g(s.lock);
  lock_entry* e = s.locks.find(l);
  const bool host_holder = e != nullptr && e->held_by(me);
  if (l->kind == LOCK_KIND) {
    if (host_holder && e->record != nullptr) {
      leave_lightweight(s, l, *e, me);
      s.released.notify_all();
      return ST_OK;
    }
    // A holder of the fast path leaves here when tasks wait for it.
    if (!host_holder) {
      if (!detach_holder(l, me)) return ST_LOCK_NOT_HELD;
      s.released.notify_all();
      return ST_OK;
    }
  }
  if (!host_holder) return ST_LOCK_NOT_HELD;
  e->leave(me);
  s.forget_if_free(l, *e);
  s.released.notify_all();
  return ST_OK;
}

// A fresh, zeroed lock owner record; the host keeps it until it ends.
void* vtsgtfr() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return fresh_record(s);
}

status_t xyesxc_impl(void* task, std::int32_t code) {
  auto& s = host::current().area<data_rows_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.signals.push_back({task, code});
  return ST_OK;
}

status_t wtinfo(void* task, const char** name_out, std::int32_t* length_out) {
  if (task == nullptr) return ST_BAD_ITEM;
  const std::string& name = task_name(static_cast<const host_task*>(task));
  if (name_out != nullptr) *name_out = name.c_str();
  if (length_out != nullptr) *length_out = static_cast<std::int32_t>(name.size());
  return ST_OK;
}

struct owner_state {
  std::mutex lock;
  // (owner, kind) -> record; the records are host memory.
  std::map<std::pair<task_control_record*, std::int32_t>, std::unique_ptr<owner_resource>> records;
};

task_control_record* owner_or_current(task_control_record* owner) {
  return owner != nullptr ? owner : current_task_record()->control;
}

// At an owner's end, what the WHERE session left in the owner's pool goes
// with the owner, as the host's own owner records do.
void end_owner(void* owner_address, std::uint32_t) {
  auto* owner = static_cast<task_control_record*>(owner_address);
  auto& s = host::current().area<owner_state>();
  std::unique_ptr<owner_resource> r;
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.records.find({owner, OWNER_WHERE_SESSION});
    if (it == s.records.end()) return;
    r = std::move(it->second);
    s.records.erase(it);
  }
  if (r->session != nullptr && owner->pool != nullptr) owner->pool->release(owner->pool, r->session, 0, 4);
}

owner_resource* yhrget(task_control_record* owner, std::int32_t kind) {
  owner = owner_or_current(owner);
  if (owner == nullptr) return nullptr;
  host& h = host::current();
  auto& s = h.area<owner_state>();
  bool fresh = false;
  owner_resource* answer;
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto& slot = s.records[{owner, kind}];
    if (!slot) {
      slot = std::make_unique<owner_resource>();
      fresh = true;
    }
    answer = slot.get();
  }
  if (fresh && kind == OWNER_WHERE_SESSION) {
    auto create = reinterpret_cast<::host::wtrscrt_slot::type*>(
        h.gcb().vector_tables[tables::KERNEL][::host::wtrscrt_slot::index]);
    auto describe = reinterpret_cast<::host::vir2g_slot::type*>(
        h.gcb().vector_tables[tables::KERNEL][::host::vir2g_slot::index]);
    std::uint32_t id = 0;
    if (create != nullptr && describe != nullptr)
      create(owner, &id, answer, describe(as_routine(&end_owner), nullptr));
  }
  return answer;
}

status_t wtstpri(void* task, std::int32_t priority) {
  auto& s = host::current().area<results_window_state>();
  std::lock_guard<std::mutex> g(s.lock);
  auto i = reinterpret_cast<std::uintptr_t>(task);
  if (i == 0 || i > s.listeners.size()) return ST_BAD_ITEM;
  s.listeners[i - 1].priority = priority;
  return ST_OK;
}

void vtdoit() {
  auto& s = host::current().area<results_window_state>();
  std::lock_guard<std::mutex> g(s.lock);
  ++s.yields;
}

installer install_locks([](host& h) {
  h.set<::host::wtsini_slot>(&wtsini);
  h.set<::host::wtstid_slot>(&wtstid);
  h.set<::host::vtsgt_slot>(&vtsgt);
  h.set<::host::vtsfr_slot>(&vtsfr);
  h.set<::host::vtsgtfr_slot>(&vtsgtfr);
  h.set<::host::xyesxc_slot>(&xyesxc_impl);
  h.set<::host::wtinfo_slot>(&wtinfo);
  h.set<::host::yhrget_slot>(&yhrget);
  h.set<::host::wtstpri_slot>(&wtstpri);
  h.set<::host::vtdoit_slot>(&vtdoit);
});

leak_check check_locks([](host& h, std::vector<std::string>& found) {
  auto& s = h.area<lock_state>();
  std::lock_guard<std::mutex> g(s.lock);
  for (auto& [l, e] : s.locks)
    for (auto& [task, n] : e.holders) found.push_back("lock still held by task " + task_name(task));
});

}  // namespace


// Engine-call depth of host tasks (wtcdpth) and the host's delete and poll
// requests that wait for it (wtdelet, wtpoll).
namespace {

struct task_depth {
  std::int32_t depth = 0;
  std::uint32_t pending = 0;
};

struct depth_state {
  std::mutex lock;
  std::map<host_task*, task_depth> depths;
  int deletes = 0, polls = 0;
};

depth_state& depths() { return host::current().area<depth_state>(); }

std::int32_t wtcdpth(std::int32_t delta, std::uint32_t* pending) {
  auto& s = depths();
  std::lock_guard<std::mutex> g(s.lock);
  task_depth& d = s.depths[current_task()];
  d.depth += delta;
  if (d.depth < 0) d.depth = 0;
  if (pending != nullptr) *pending = d.pending;
  if (d.depth == 0) d.pending = 0;
  return d.depth;
}

status_t wtdelet(void*, std::int32_t, std::int32_t) {
  auto& s = depths();
  std::lock_guard<std::mutex> g(s.lock);
  ++s.deletes;
  return ST_OK;
}

status_t wtpoll() {
  auto& s = depths();
  std::lock_guard<std::mutex> g(s.lock);
  ++s.polls;
  return ST_OK;
}

installer install_task_depths([](host& h) {
  h.set<::host::wtcdpth_slot>(&wtcdpth);
  h.set<::host::wtdelet_slot>(&wtdelet);
  h.set<::host::wtpoll_slot>(&wtpoll);
});

}  // namespace

resource_state_view resource_locks(host& h) {
  auto& s = h.area<depth_state>();
  std::lock_guard<std::mutex> g(s.lock);
  return resource_state_view{locks_held(h), s.deletes, s.polls};
}

void ask_task(host& h, std::uint32_t pending) {
  auto& s = h.area<depth_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.depths[current_task()].pending |= pending;
}

}  // namespace platform
