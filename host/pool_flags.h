// Flags of the pool services of the numerical engines (xmrealc). An engine
// makes a pool of its own for the results it leaves to its caller and
// deletes it, with every block in it, when the caller is done.
#pragma once

#include <cstdint>

#include "host/types.h"


// Flag of xmrealc and the pool allocate entry: the new bytes are zero.
constexpr std::uint32_t XMREALC_ZERO_FILL = POOL_ZERO_FILL;

// xmpoolc makes a pool below the host's default pool (null when memory is
// short); xmpoold deletes one; xmrealc gives block new_size bytes in its
// pool, keeping min(old, new) bytes of its contents (old_size -1: the
// block's whole size), and frees the old block; null when memory is short,
// the old block then stays as it was.
