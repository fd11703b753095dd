/*
 * Finds a key by bisection and, when it is absent, encodes the insertion index in a negative
 * result. The entries must already ascend in wzstcom order; among equal keys, the one the
 * bisection meets first is returned.
 */
#include "runtime/support/sorted_table.h"

#include <cstddef>
#include <cstring>

#include "runtime/support/text.h"

namespace kiv {

std::int32_t zlkupc2(const char* key, std::int32_t key_length, const char* table, std::int32_t count,
                     std::int32_t entry_length, std::int32_t stride) {
  if (table == nullptr || count <= 0 || stride < 0) return -1;
  std::int32_t low = 0, high = count - 1, middle = 0, last = -1;
  while (low <= high) {
    middle = low + (high - low) / 2;
    const char* entry = table + static_cast<std::ptrdiff_t>(middle) * stride;
    std::int32_t length = entry_length;
    if (length < 0) {
      // A NUL-terminated key never runs past its own entry.
      if (stride > 0) {
        const void* nul = std::memchr(entry, 0, static_cast<std::size_t>(stride));
        length = nul == nullptr ? stride : static_cast<std::int32_t>(static_cast<const char*>(nul) - entry);
      } else {
        length = wzstlen(entry);
      }
    }
    last = wzstcom(key, key_length, entry, length);
    if (last == 0) return middle;
    if (last > 0)
      low = middle + 1;
    else
      high = middle - 1;
  }
  // With keys A, C, E, a search for D ends at E with middle 2 and last negative: the result is -3,
  // insertion index 2.
  return last > 0 ? -(middle + 2) : -(middle + 1);
}

}  // namespace kiv
