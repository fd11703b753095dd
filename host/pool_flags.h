// Flags of the pool services of the numerical engines (xmrealc). An engine
// makes a pool of its own for the results it leaves to its caller and
// deletes it, with every block in it, when the caller is done.
#pragma once

#include <cstdint>

#include "host/types.h"

// Flag of xmrealc and the pool allocate entry: the new bytes are zero.
constexpr std::uint32_t XMREALC_ZERO_FILL = POOL_ZERO_FILL;
