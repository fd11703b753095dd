#include "platform/storage/resource_locks.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/item_store_records.h"
#include "host/libraries.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/host.h"

namespace platform {

// Resource locks (yzlrlok, yzlrnlk) and member locks (yyhlock).
//
// A resource lock is named by 16 bytes and held at a level by an owner. Locks
// nest: a lock taken inside a handle (a lock context, or another lock) is
// released with it. Nobody waits: a request that conflicts with a lock of
// another owner answers ST_RESOURCE_IN_USE at once. Locks of one owner never
// conflict with each other.
//
// Levels the item store asks for and which conflict (x) between owners:
//          1  2  4  8  16
//     1    .  .  .  x  x      1, 2: a directory read or written through
//     2    .  .  .  x  x            (parents of the entries worked on)
//     4    .  .  .  x  x      4: an item read
//     8    x  x  x  x  x      8: an item written, a directory deleted
//     16   x  x  x  x  x      16: attributes changed, an entry moved
// So two writers of one entry, or a writer and a reader, conflict, while
// readers share, and entries of one directory are written side by side.
namespace {

struct lock_node {
  std::array<std::uint8_t, 16> name{};
  bool context = false;  // a member lock context: names nothing
  void* owner = nullptr;
  std::uint32_t level = 0;
  lock_node* parent = nullptr;
  std::set<lock_node*> children;
};

struct resource_lock_state {
  std::mutex lock;
  std::set<lock_node*> nodes;
  std::multimap<std::array<std::uint8_t, 16>, lock_node*> held;
};

resource_lock_state& locks() { return host::current().area<resource_lock_state>(); }

bool conflicts(std::uint32_t a, std::uint32_t b) { return a >= 8 || b >= 8; }

void release(resource_lock_state& s, lock_node* n) {
  while (!n->children.empty()) release(s, *n->children.begin());
  if (n->parent != nullptr) n->parent->children.erase(n);
  if (!n->context) {
    auto range = s.held.equal_range(n->name);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second == n) {
        s.held.erase(it);
        break;
      }
  }
  s.nodes.erase(n);
  delete n;
}

status_t yzlrlok(::host::resource_lock_request* r) {
  if (r == nullptr || r->operation != 2) return ST_BAD_ITEM;
  auto& s = locks();
  std::lock_guard<std::mutex> g(s.lock);
  auto* within = static_cast<lock_node*>(r->handle);
  if (within != nullptr && s.nodes.count(within) == 0) return ST_BAD_ITEM;
  std::array<std::uint8_t, 16> name{};
  std::memcpy(name.data(), r->name, 16);
  auto range = s.held.equal_range(name);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second->owner != r->owner && conflicts(it->second->level, r->level)) return ::host::ST_RESOURCE_IN_USE;
  auto* n = new lock_node;
  n->name = name;
  n->owner = r->owner;
  n->level = r->level;
  n->parent = within;
  if (within != nullptr) within->children.insert(n);
  s.nodes.insert(n);
  s.held.emplace(name, n);
  r->handle = n;
  return ST_OK;
}

status_t yzlrnlk(::host::resource_lock_request* r) {
  if (r == nullptr) return ST_BAD_ITEM;
  auto& s = locks();
  std::lock_guard<std::mutex> g(s.lock);
  auto* n = static_cast<lock_node*>(r->handle);
  if (n == nullptr || s.nodes.count(n) == 0) return ST_BAD_ITEM;
  release(s, n);
  return ST_OK;
}

status_t yyhlock(std::int32_t operation, std::uint32_t, void* owner, const std::uint32_t*, void** context) {
  auto& s = locks();
  std::lock_guard<std::mutex> g(s.lock);
  switch (operation) {
    case 8:  // a new member: nothing to record in the stand-in
      return ST_OK;
    case 4: {
      if (context == nullptr) return ST_BAD_ITEM;
      auto* n = new lock_node;
      n->context = true;
      n->owner = owner;
      s.nodes.insert(n);
      *context = n;
      return ST_OK;
    }
    case 2: {
      if (context == nullptr) return ST_BAD_ITEM;
      auto* n = static_cast<lock_node*>(*context);
      if (n == nullptr) return ST_OK;
      if (s.nodes.count(n) == 0) return ST_BAD_ITEM;
      release(s, n);
      *context = nullptr;
      return ST_OK;
    }
    default:
      return ST_BAD_ITEM;
  }
}

installer install_resource_locks([](host& h) {
  h.set<::host::yzlrlok_slot>(&yzlrlok);
  h.set<::host::yzlrnlk_slot>(&yzlrnlk);
  h.set<::host::yyhlock_slot>(&yyhlock);
});

leak_check check_resource_locks([](host& h, std::vector<std::string>& found) {
  auto& s = h.area<resource_lock_state>();
  std::lock_guard<std::mutex> g(s.lock);
  for (lock_node* n : s.nodes)
    found.push_back(n->context ? "member lock context still held" : "resource lock still held at level " +
                                                                       std::to_string(n->level));
});

}  // namespace

std::size_t locks_held(host& h) {
  auto& s = h.area<resource_lock_state>();
  std::lock_guard<std::mutex> g(s.lock);
  return s.held.size();
}

}  // namespace platform
