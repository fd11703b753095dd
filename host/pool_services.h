// Pools of the numerical engines: supervisor table 30, slots 388-391.
// An engine makes a pool of its own for the results it leaves to its caller
// and deletes it, with every block in it, when the caller is done.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"

// Flag of xmrealc and the pool allocate entry: the new bytes are zero.
constexpr std::uint32_t XMREALC_ZERO_FILL = POOL_ZERO_FILL;

// xmpoolc makes a pool below the host's default pool (null when memory is
// short); xmpoold deletes one; xmrealc gives block new_size bytes in its
// pool, keeping min(old, new) bytes of its contents (old_size -1: the
// block's whole size), and frees the old block; null when memory is short,
// the old block then stays as it was.
namespace host {

KIV_STUB(tables::SUPERVISOR, 388, host_pool*, xmpoolc,
         (std::uint32_t initial, std::uint32_t increment, std::uint32_t flags), (initial, increment, flags))
KIV_STUB(tables::SUPERVISOR, 389, status_t, xmpoold, (host_pool* pool), (pool))
KIV_STUB(tables::SUPERVISOR, 390, void*, xmrealc,
         (host_pool* pool, void* block, std::int32_t old_size, std::uint32_t new_size, std::uint32_t flags),
         (pool, block, old_size, new_size, flags))

}  // namespace host
