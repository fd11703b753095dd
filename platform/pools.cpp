/*
 * Runs memory pools on top of malloc and free, with a map from address to size in each pool so
 * that bad frees and leftover blocks can be reported. A pool from create_pool carries pointers to
 * pool_allocate and pool_release, and delete_pool takes it down with its descendants. Bad frees
 * are gathered as text in pool_state until check_pools hands them over. One lock per host guards
 * its pools; allocation and release take the current host's, so a pool must be used while its own
 * host is current.
 */
#include "platform/pools.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host/kernel_memory.h"
#include "host/status.h"
#include "host/supervisor_memory.h"
#include "host/types.h"
#include "platform/host.h"

namespace platform {

namespace {

pool_state& state() { return host::current().area<pool_state>(); }

// A function-local static is built on first use, so pool_watch objects made during static
// initialization find it ready. The list is shared by all hosts.
std::vector<std::function<void(host&, host_pool*)>>& watches() {
  static std::vector<std::function<void(host&, host_pool*)>> w;
  return w;
}

void* pool_allocate(host_pool* hp, std::uint32_t size, std::uint32_t flags) {
  auto* p = static_cast<pool*>(hp);
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // With fail_after at 2, two requests bring it to 0 and the third returns null. A negative value
  // sets no limit.
  if (s.fail_after == 0) {
    if (s.fail_once) s.fail_after = -1;
    return nullptr;
  }
  if (s.fail_after > 0) --s.fail_after;
  // A zero-size request still gets a distinct block.
  void* block = (flags & POOL_ZERO_FILL) != 0 ? std::calloc(1, size == 0 ? 1 : size)
                                             : std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  // The requested size is recorded, so a zero-size block counts as 0 bytes.
  p->blocks[block] = size;
  p->bytes += size;
  ++s.allocations;
  return block;
}

std::int32_t pool_release(host_pool* hp, void* address, std::uint32_t size, std::uint32_t flags) {
  auto* p = static_cast<pool*>(hp);
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (address == nullptr) return 0;
  auto it = p->blocks.find(address);
  // An address not in the map is logged and never reaches std::free.
  if (it == p->blocks.end()) {
    s.errors.push_back("pool " + p->name + ": free of a block it does not hold (double free?)");
    return static_cast<std::int32_t>(ST_BAD_ITEM);
  }
  // A nonzero size that differs from the recorded one is logged, yet the block is still freed and
  // 0 returned.
  if (!(size == 0 && (flags & 4) != 0) && size != it->second && size != 0) {
    s.errors.push_back("pool " + p->name + ": free with size " + std::to_string(size) + " of a block of " +
                       std::to_string(it->second));
  }
  p->bytes -= it->second;
  p->blocks.erase(it);
  std::free(address);
  return 0;
}

void free_blocks(pool* p) {
  for (auto& [address, size] : p->blocks) std::free(address);
  p->blocks.clear();
  p->bytes = 0;
}

installer install_pools([](host& h) {
  h.gcb().default_pool = create_pool(h, nullptr, "default", true);
});

leak_check check_pools([](host& h, std::vector<std::string>& found) {
  auto& s = h.area<pool_state>();
  std::lock_guard<std::mutex> g(s.lock);
  for (auto& e : s.errors) found.push_back(e);
  s.errors.clear();
  for (pool* p : s.pools) {
    if (!p->blocks.empty())
      found.push_back("pool " + p->name + " still holds " + std::to_string(p->blocks.size()) + " blocks (" +
                      std::to_string(p->bytes) + " bytes)");
    else if (!p->host_owned)
      found.push_back("pool " + p->name + " was never deleted");
  }
});

}  // namespace

pool_watch::pool_watch(std::function<void(host&, host_pool*)> deleting) {
  watches().push_back(std::move(deleting));
}

host_pool* create_pool(host& h, host_pool* parent, const std::string& name, bool host_owned) {
  auto& s = h.area<pool_state>();
  auto* p = new pool();
  p->allocate = &pool_allocate;
  p->release = &pool_release;
  p->name = name;
  p->parent = static_cast<pool*>(parent);
  p->host_owned = host_owned;
  std::lock_guard<std::mutex> g(s.lock);
  s.pools.push_back(p);
  return p;
}

status_t delete_pool(host& h, host_pool* hp) {
  auto& s = h.area<pool_state>();
  std::vector<pool*> doomed;
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto* p = static_cast<pool*>(hp);
    // The pointer is only compared here, not followed, so a pool already deleted can be reported.
    if (std::find(s.pools.begin(), s.pools.end(), p) == s.pools.end()) {
      s.errors.push_back("delete of a pool that does not exist");
      return ST_BAD_ITEM;
    }
    // The pool and, transitively, every pool below it.
    doomed.push_back(p);
    // The index loop also visits the pools it appends: with B under A and C under B, doomed grows
    // from A to A, B, C.
    for (std::size_t i = 0; i < doomed.size(); ++i)
      for (pool* q : s.pools)
        if (q->parent == doomed[i]) doomed.push_back(q);
  }
  // Told without the lock: a watch may read the blocks.
  for (pool* q : doomed)
    for (auto& w : watches()) w(h, q);
  {
    std::lock_guard<std::mutex> g(s.lock);
    for (pool* q : doomed) {
      free_blocks(q);
      s.pools.erase(std::find(s.pools.begin(), s.pools.end(), q));
    }
  }
  for (pool* q : doomed) delete q;
  return ST_OK;
}

std::size_t pool_blocks(host_pool* hp) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return static_cast<pool*>(hp)->blocks.size();
}

// When a host ends, whatever its pools still hold goes with it.
pool_state::~pool_state() {
  // The watches are not called on this path.
  for (pool* p : pools) {
    free_blocks(p);
    delete p;
  }
}

}  // namespace platform
