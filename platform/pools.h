// Memory pools of the stand-in host. Every block is accounted for, so that a
// leak, a double free or a free with the wrong size is seen by tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/types.h"

namespace platform {

class host;

struct pool : host_pool {
  std::string name;
  pool* parent = nullptr;
  std::map<void*, std::uint32_t> blocks;  // address -> size
  std::uint64_t bytes = 0;
  bool host_owned = false;  // the default pool and task pools
};

struct pool_state {
  std::mutex lock;
  std::vector<pool*> pools;       // live pools
  std::vector<std::string> errors;  // bad frees seen
  std::uint64_t allocations = 0;
  // Tests make allocations fail: after this many more succeed, every
  // allocation fails until it is set back to -1.
  std::int64_t fail_after = -1;
  // With fail_after: only the one allocation it reaches fails; fail_after
  // then goes back to -1 and the allocations after it succeed.
  bool fail_once = false;
  ~pool_state();
};

// Registers a routine told of each pool about to be deleted, while its
// blocks are still there (an area that keeps things in pools forgets them).
struct pool_watch {
  explicit pool_watch(std::function<void(host&, host_pool*)> deleting);
};

host_pool* create_pool(host& h, host_pool* parent, const std::string& name, bool host_owned);
// Deletes a pool and every block still in it; children go first.
status_t delete_pool(host& h, host_pool* p);
// Blocks and bytes a pool holds.
std::size_t pool_blocks(host_pool* p);

}  // namespace platform
