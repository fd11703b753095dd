// The order of texts in an instance: the instance's collating service when
// it was created with one, else the character codes as signed 32-bit
// values with the shorter text taken as padded with blanks. The evaluator
// orders and equates texts by it, and the optimiser sorts and merges the
// text members of SETs by it, so that the evaluator's bisection over a SET
// follows the order the SET was sorted in.
#include <cstring>
#include <string>

#include "where/rzqry/instance.h"

namespace rzq {

std::int32_t compare_texts(const RZQRYInstance* instance, const char* a, std::int32_t a_bytes, const char* b,
                           std::int32_t b_bytes) {
  const std::int32_t an = a_bytes > 0 ? a_bytes / 4 : 0, bn = b_bytes > 0 ? b_bytes / 4 : 0;
  auto* service = instance != nullptr ? static_cast<rzqry_collation*>(instance->collation) : nullptr;
  if (service != nullptr) {
    // The service reads whole characters: copies, as a text need not be
    // aligned (texts in records and inline buffers).
    std::u32string x(static_cast<std::size_t>(an), U' '), y(static_cast<std::size_t>(bn), U' ');
    if (an > 0) std::memcpy(x.data(), a, static_cast<std::size_t>(an) * 4);
    if (bn > 0) std::memcpy(y.data(), b, static_cast<std::size_t>(bn) * 4);
    std::int32_t c = service->compare(service, x.data(), an, y.data(), bn, 1);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  const std::int32_t n = an < bn ? an : bn;
  for (std::int32_t i = 0; i < n; ++i) {
    auto x = static_cast<std::int32_t>(character_at(a, i)), y = static_cast<std::int32_t>(character_at(b, i));
    if (x != y) return x < y ? -1 : 1;
  }
  // The rest of the longer text against blanks: all blanks is equal.
  const bool a_longer = an > bn;
  const char* rest = a_longer ? a : b;
  for (std::int32_t i = n; i < (a_longer ? an : bn); ++i) {
    auto c = static_cast<std::int32_t>(character_at(rest, i));
    if (c == ' ') continue;
    return (c > ' ') == a_longer ? 1 : -1;
  }
  return 0;
}

std::int32_t optimiser_text_order(const void* instance, const char* a, std::int32_t a_bytes, const char* b,
                                  std::int32_t b_bytes) {
  return compare_texts(static_cast<const RZQRYInstance*>(instance), a, a_bytes, b, b_bytes);
}

}  // namespace rzq
