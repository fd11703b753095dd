// Host services of kivqis's stored WHERE trees and conditional format lists
// (supervisor table 30, slots 496-511): the owner recorded in a pool, and
// the WHERE report that writes a tree's text to a channel.
#include "host/qis_where_host.h"

#include <map>
#include <mutex>
#include <string>

#include "host/status.h"
#include "host/supervisor.h"
#include "host/where.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "platform/pools.h"
#include "platform/tasks.h"

namespace platform {

// Owners recorded for pools. A pool not recorded here serves the current
// task's owner.
struct pool_owner_state {
  std::mutex lock;
  std::map<const host_pool*, task_control_record*> owners;
};

// Records the owner of a pool (null: forget it). Tests and host services
// that make pools for a session call it.
void record_pool_owner(host& h, const host_pool* p, task_control_record* owner) {
  auto& s = h.area<pool_owner_state>();
  std::lock_guard<std::mutex> g(s.lock);
  if (owner == nullptr)
    s.owners.erase(p);
  else
    s.owners[p] = owner;
}

namespace {

task_control_record* xmpownr(host_pool* p) {
  auto& s = host::current().area<pool_owner_state>();
  {
    std::lock_guard<std::mutex> g(s.lock);
    for (const pool* q = static_cast<const pool*>(p); q != nullptr; q = q->parent) {
      auto it = s.owners.find(q);
      if (it != s.owners.end()) return it->second;
    }
  }
  return current_task_record()->control;
}

status_t xowrtrep(std::int32_t channel, where_node* tree) {
  if (tree == nullptr) return ST_OK;
  if (channel != 0 && channel != 1) return ST_BAD_ARGUMENT;
  host& h = host::current();
  host_pool* scratch = create_pool(h, nullptr, "WHERE report", false);
  std::int32_t count = 0;
  say_chunk* first = nullptr;
  // The stand-in calls the WHERE module through the host's own table (the
  // stubs of host/ are the modules' way in, through their anchor).
  using slot = ::host::xowrsod_slot;
  routine r = h.gcb().vector_tables[slot::table] != nullptr ? h.gcb().vector_tables[slot::table][slot::index] : nullptr;
  status_t st = r == nullptr ? ST_NO_ROUTINE
                             : reinterpret_cast<slot::type*>(r)(current_task_record()->control, scratch, tree, 200,
                                                                200, &count, &first);
  if (!st_failed(st)) {
    std::string line = "WHERE ";
    for (say_chunk* c = first; c != nullptr; c = c->next)
      if (c->used > 0) line.append(c->text(), static_cast<std::size_t>(c->used));
    write_line(h, channel, line);
  }
  delete_pool(h, scratch);
  return st;
}

installer install_qis_where_host([](host& h) {
  h.set<::host::xmpownr_slot>(&xmpownr);
  h.set<::host::xowrtrep_slot>(&xowrtrep);
});

}  // namespace

}  // namespace platform
