// Bisecting search in a table of fixed-width keys sorted by wzstcom order.
#pragma once

#include <cstdint>

namespace kiv {

// count entries of stride bytes each; an entry's key starts at its first
// byte and is entry_length bytes long, blank-padded, or NUL-terminated
// (within the stride) when entry_length is negative. Returns the index of the
// entry equal to the key, or -(i + 1) where i is the index at which the key
// would be inserted; -1 for an empty table (also for a null table, a negative
// count or stride).
std::int32_t zlkupc2(const char* key, std::int32_t key_length, const char* table, std::int32_t count,
                     std::int32_t entry_length, std::int32_t stride);

}  // namespace kiv
