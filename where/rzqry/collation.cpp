// The order of texts in an instance: the instance's collating service when
// it was created with one, else the character codes as signed 32-bit
// values with the shorter text taken as padded with blanks. The evaluator
// orders and equates texts by it, and the optimiser sorts and merges the
// text members of SETs by it, so that the evaluator's bisection over a SET
// follows the order the SET was sorted in.
#include <cstdint>
#include <cstring>
#include <string>

#include "where/rzqry/instance.h"

namespace rzq {

std::int32_t compare_texts(const RZQRYInstance* instance, const char* a, std::int32_t a_bytes, const char* b,
                           std::int32_t b_bytes, char* scratch, std::int32_t scratch_bytes) {
  const std::int32_t an = a_bytes > 0 ? a_bytes / 4 : 0, bn = b_bytes > 0 ? b_bytes / 4 : 0;
  auto* service = instance != nullptr ? static_cast<rzqry_collation*>(instance->collation) : nullptr;
  if (service != nullptr) {
    // The service reads whole characters: a text that is not aligned
    // (texts in records and inline buffers need not be) is copied, into the
    // evaluation's scratch room when there is one, so that an evaluation
    // allocates nothing.
    auto aligned = [](const char* p) { return reinterpret_cast<std::uintptr_t>(p) % alignof(char32_t) == 0; };
    // The room is sized from the tree's length attributes; a text read
    // through an address may be longer than its attribute, and then both
    // copies are made apart rather than past the room's end.
    const std::int64_t need_a = an > 0 && !aligned(a) ? 4 * static_cast<std::int64_t>(an) : 0;
    const std::int64_t need_b = bn > 0 && !aligned(b) ? 4 * static_cast<std::int64_t>(bn) : 0;
    if (need_a + need_b > scratch_bytes) scratch = nullptr;
    std::u32string own_x, own_y;
    const char32_t* x = reinterpret_cast<const char32_t*>(a);
    const char32_t* y = reinterpret_cast<const char32_t*>(b);
    if (an > 0 && !aligned(a)) {
      char* to = scratch;
      if (to == nullptr) {
        own_x.assign(static_cast<std::size_t>(an), U' ');
        to = reinterpret_cast<char*>(own_x.data());
      }
      std::memcpy(to, a, static_cast<std::size_t>(an) * 4);
      x = reinterpret_cast<const char32_t*>(to);
    }
    if (bn > 0 && !aligned(b)) {
      char* to = scratch != nullptr ? scratch + need_a : nullptr;
      if (to == nullptr) {
        own_y.assign(static_cast<std::size_t>(bn), U' ');
        to = reinterpret_cast<char*>(own_y.data());
      }
      std::memcpy(to, b, static_cast<std::size_t>(bn) * 4);
      y = reinterpret_cast<const char32_t*>(to);
    }
    std::int32_t c = service->compare(service, an > 0 ? x : U"", an, bn > 0 ? y : U"", bn, 1);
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
