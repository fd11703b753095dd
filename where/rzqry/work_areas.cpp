// Evaluation work areas: each evaluation that needs text space (long
// concatenations, UPCASE results) takes one area of the instance's work
// size for itself. Free areas wait on a lock-free stack in the instance
// (linked through their first word) and come from, and go back to, the
// extension pool. The stack is the marked one of the support layer, so an
// area is never handed to two evaluations, even when another thread pops
// the same head, pops its successor and pushes the head back between a
// read and a swap.
#include <algorithm>
#include <cstdint>

#include "where/rzqry/instance.h"

namespace rzq {

namespace {

constexpr std::int32_t LINK = 0;  // offset of the link word in an area
constexpr std::int32_t WORK_UNIT = 4096;

}  // namespace

void EvalWorkInit(RZQRYInstance* instance) { instance->work_list = 0; }

// A pooled area, or a new one (not zeroed) from the extension pool; null
// when the pool refuses.
EvalWorkArea* EvalWorkAlloc(RZQRYInstance* instance) {
  void* a = rzAStackPop(&instance->work_list, LINK);
  if (a != nullptr) return static_cast<EvalWorkArea*>(a);
  if (instance->work_size <= 0) return nullptr;
  rz_pool* pool = instance->extension->pool;
  return static_cast<EvalWorkArea*>(pool->ops->allocate(pool, static_cast<std::size_t>(instance->work_size), 0));
}

void EvalWorkFree(RZQRYInstance* instance, EvalWorkArea* area) {
  if (area != nullptr) rzAStackPush(&instance->work_list, area, LINK);
}

void EvalWorkClear(RZQRYInstance* instance) {
  rz_pool* pool = instance->extension->pool;
  while (void* a = rzAStackPop(&instance->work_list, LINK)) pool->ops->free(pool, a);
}

void EvalWorkTerm(RZQRYInstance* instance) {
  EvalWorkClear(instance);
  instance->work_list = 0;
}

// needed rounds up to whole 4096-byte units. A tree that needs nothing
// keeps a 4096-byte size (small trees come and go without emptying the
// list); any other change empties the list, so that no area of the old
// size is used again.
void size_work_areas(RZQRYInstance* instance, std::int32_t needed) {
  instance->work_needed = needed > 0 ? needed : 0;
  // Sizes stay within int32: the largest is the last whole unit below 2 GB.
  const std::int64_t units = needed > 0 ? (static_cast<std::int64_t>(needed) + WORK_UNIT - 1) / WORK_UNIT : 0;
  const auto size = static_cast<std::int32_t>(std::min<std::int64_t>(units, INT32_MAX / WORK_UNIT) * WORK_UNIT);
  if (size == 0 && instance->work_size <= WORK_UNIT) return;
  if (size != instance->work_size) {
    EvalWorkClear(instance);
    instance->work_size = size;
  }
}

}  // namespace rzq
