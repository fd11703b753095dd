/*
 * Keeps the tasks of a host together with the resources registered against their control records,
 * and tears both down in a fixed order. A thread gets a task through run_task or on its first call
 * of current_task, and make_task gives that task its two pools. Resources get an id that indexes
 * tables in the owner's control record, while their cleanup is kept in a list shared under the
 * state's lock. Ending a task runs its cleanups first, newest to oldest, and only then counts and
 * deletes its pools. The functions here call cleanups after giving up their own hold on the lock.
 */
#include "platform/tasks.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/kernel_tasks.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/host.h"
#include "platform/pools.h"

namespace platform {

// Owner and id together identify an entry. The block itself is kept in the owner's
// resource_tables, not here.
struct resource {
  task_control_record* owner;
  std::uint32_t id;
  const host_descriptor* cleanup;
};

// The record and control block are embedded, so pointers to them stay valid as long as the task
// object exists. An ended task is flagged and stays in the list.
struct host_task {
  task_record record{};
  task_control_record control{};
  std::string name;
  bool ended = false;
};

struct task_state {
  std::recursive_mutex lock;
  std::vector<std::unique_ptr<host_task>> tasks;
  std::vector<resource> resources;  // in creation order
  // Resource tables are host memory, freed with the host.
  std::vector<std::unique_ptr<void*[]>> resource_arrays;
  // Incremented before use and only for unnamed tasks, so the first of them is "TASK1".
  unsigned next_number = 0;
};

namespace {

// Borrowed from task_state, which owns the task. Null until the thread first becomes a task.
thread_local host_task* this_thread_task = nullptr;

task_state& state() { return host::current().area<task_state>(); }

host_task* make_task(const std::string& name) {
  host& h = host::current();
  auto& s = h.area<task_state>();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  auto t = std::make_unique<host_task>();
  t->name = name.empty() ? "TASK" + std::to_string(++s.next_number) : name;
  t->record.task = t.get();
  t->record.control = &t->control;
  t->control.pool = create_pool(h, nullptr, t->name + " task pool", true);
  t->record.temporary_pool = create_pool(h, nullptr, t->name + " temporary pool", true);
  s.tasks.push_back(std::move(t));
  return s.tasks.back().get();
}

// Runs and forgets the resources of one owner, newest first.
void delete_resources(task_state& s, task_control_record* owner) {
  // Each pass takes a single entry and searches afresh, because a cleanup may itself add or delete
  // resources. The entry leaves the list before its cleanup runs, so a cleanup that deletes its
  // own id gets ST_NOT_FOUND and is not run twice.
  for (;;) {
    resource r{};
    {
      std::lock_guard<std::recursive_mutex> g(s.lock);
      auto it = std::find_if(s.resources.rbegin(), s.resources.rend(),
                             [&](const resource& x) { return x.owner == owner; });
      if (it == s.resources.rend()) return;
      r = *it;
      // A reverse iterator's base lies one past its element; stepping on by one first makes base()
      // name the element itself.
      s.resources.erase(std::next(it).base());
    }
    if (r.cleanup != nullptr && r.cleanup->function != nullptr)
      reinterpret_cast<::host::resource_cleanup*>(r.cleanup->function)(owner, r.id);
    // The upper 16 bits of an id choose the table and the lower 16 the slot: 0x00020005 is slot 5
    // of table 2. The slot is cleared after the cleanup, which can therefore still find its block
    // there.
    void** blocks = owner->resource_tables[r.id >> 16];
    if (blocks != nullptr) blocks[r.id & 0xffff] = nullptr;
  }
}

void end_task(host& h, host_task* t) {
  if (t->ended) return;
  auto& s = h.area<task_state>();
  host_task* saved = this_thread_task;
  // Cleanups that ask for the current task must see the one being ended, even when another thread
  // ends it. The ended flag is set after they are done, or current_task would create a new task
  // for them.
  this_thread_task = t;
  delete_resources(s, &t->control);
  this_thread_task = saved;
  t->ended = true;
  // Blocks left in a task's pools at its end are leaks.
  for (host_pool* p : {t->control.pool, t->record.temporary_pool}) {
    if (p == nullptr) continue;
    // The count has to be taken before delete_pool, which ends the pool.
    std::size_t n = pool_blocks(p);
    if (n != 0) {
      auto& ps = h.area<pool_state>();
      std::lock_guard<std::mutex> g(ps.lock);
      ps.errors.push_back("task " + t->name + " ended with " + std::to_string(n) + " blocks in " +
                          static_cast<pool*>(p)->name);
    }
    delete_pool(h, p);
  }
  t->control.pool = nullptr;
  t->record.temporary_pool = nullptr;
}

task_record* gcb_current_task() { return current_task_record(); }

status_t wtrscrt(task_control_record* owner, std::uint32_t* id_out, void* block, const host_descriptor* cleanup) {
  if (owner == nullptr || id_out == nullptr) return ST_BAD_ITEM;
  auto& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  // Gives out the lowest free id of this owner. A table is allocated when the search first reaches
  // it, and make_unique zeroes its slots.
  for (unsigned table = 0; table < RESOURCE_TABLES; ++table) {
    if (owner->resource_tables[table] == nullptr) {
      s.resource_arrays.push_back(std::make_unique<void*[]>(RESOURCES_PER_TABLE));
      owner->resource_tables[table] = s.resource_arrays.back().get();
    }
    void** blocks = owner->resource_tables[table];
    for (unsigned i = 0; i < RESOURCES_PER_TABLE; ++i) {
      std::uint32_t id = (table << 16) | i;
      // A null slot alone does not prove an id free, since a resource may be registered with a
      // null block. A filled slot without a list entry also counts as used: that is the state
      // while a cleanup is running.
      bool used = blocks[i] != nullptr || std::any_of(s.resources.begin(), s.resources.end(), [&](const resource& r) {
                    return r.owner == owner && r.id == id;
                  });
      if (used) continue;
      blocks[i] = block;
      s.resources.push_back(resource{owner, id, cleanup});
      *id_out = id;
      return ST_OK;
    }
  }
  return ST_NO_MEMORY;
}

// Takes one resource out early, with the same order of steps as delete_resources: off the list,
// cleanup, slot cleared.
status_t wtrsdel(task_control_record* owner, std::uint32_t id) {
  auto& s = state();
  resource r{};
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    auto it = std::find_if(s.resources.begin(), s.resources.end(),
                           [&](const resource& x) { return x.owner == owner && x.id == id; });
    if (it == s.resources.end()) return ST_NOT_FOUND;
    r = *it;
    s.resources.erase(it);
  }
  if (r.cleanup != nullptr && r.cleanup->function != nullptr)
    reinterpret_cast<::host::resource_cleanup*>(r.cleanup->function)(owner, id);
  void** blocks = owner->resource_tables[id >> 16];
  if (blocks != nullptr) blocks[id & 0xffff] = nullptr;
  return ST_OK;
}

// Swaps the block pointer and leaves id and cleanup as they were. The earlier block is not
// released here.
status_t wtrsset(task_control_record* owner, std::uint32_t id, void* block) {
  auto& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  bool known = std::any_of(s.resources.begin(), s.resources.end(),
                           [&](const resource& x) { return x.owner == owner && x.id == id; });
  if (!known) return ST_NOT_FOUND;
  // No null test is needed for the table: a listed resource got its id from wtrscrt, which had
  // created that table.
  owner->resource_tables[id >> 16][id & 0xffff] = block;
  return ST_OK;
}

installer install_tasks([](host& h) {
  h.gcb().current_task = &gcb_current_task;
  h.gcb().alternate_task = nullptr;
  h.set<::host::wtrscrt_slot>(&wtrscrt);
  h.set<::host::wtrsdel_slot>(&wtrsdel);
  h.set<::host::wtrsset_slot>(&wtrsset);
});

}  // namespace

host_task* current_task() {
  // A thread whose task has ended gets a fresh one under the old name; a thread without a task
  // gets a numbered name.
  if (this_thread_task == nullptr || this_thread_task->ended)
    this_thread_task = make_task(this_thread_task == nullptr ? "" : this_thread_task->name);
  return this_thread_task;
}

task_record* current_task_record() { return &current_task()->record; }

const std::string& task_name(const host_task* task) { return task->name; }

void run_task(const std::string& name, const std::function<void()>& work) {
  host& h = host::current();
  // The lambda can capture by reference because join below keeps this frame alive until the thread
  // is done. The work must not let an exception escape, since that would terminate the program.
  std::thread worker([&] {
    this_thread_task = make_task(name);
    work();
    end_task(h, this_thread_task);
    this_thread_task = nullptr;
  });
  worker.join();
}

void end_all_tasks(host& h) {
  auto& s = h.area<task_state>();
  std::vector<host_task*> order;
  {
    // The list is copied under the lock and the tasks are ended without it, so a cleanup that
    // creates a task cannot disturb the loop.
    std::lock_guard<std::recursive_mutex> g(s.lock);
    for (auto& t : s.tasks) order.push_back(t.get());
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) end_task(h, *it);
  // Owners that are not tasks (session areas) end with the host.
  for (;;) {
    task_control_record* owner = nullptr;
    {
      std::lock_guard<std::recursive_mutex> g(s.lock);
      if (s.resources.empty()) break;
      // Each round clears out the owner of the newest remaining resource, so owners are handled by
      // their latest registration.
      owner = s.resources.back().owner;
    }
    delete_resources(s, owner);
  }
  this_thread_task = nullptr;
}

}  // namespace platform
