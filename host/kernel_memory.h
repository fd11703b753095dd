// Kernel, host table 0: memory pools. A pool is created below a parent (0:
// the host's default pool) with an initial extent and an increment; deleting
// a pool deletes all its blocks and sub-pools.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Memory pools: create a pool below a parent (0: the host's default pool)
// with an initial extent and an increment; delete a pool and all its blocks.
KIV_STUB(tables::KERNEL, 118, status_t, wmrpc,
         (host_pool** pool_out, host_pool* parent, std::uint32_t initial, std::uint32_t increment,
          std::uint32_t flags),
         (pool_out, parent, initial, increment, flags))
KIV_STUB(tables::KERNEL, 6, status_t, wmpoolr, (host_pool* pool), (pool))

}  // namespace host
