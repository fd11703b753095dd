#include "runtime/support/dispatch.h"

#include "host/object_records.h"

namespace kiv {

// One masked probe per class and a short chain walk; no allocation and no
// lock: class records do not change once their methods are bound.
status_t wobmth(void* object, class_record* cls, std::int32_t id, std::int32_t count, argument_item* items) {
  class_record* c = cls;
  if (c == nullptr) {
    if (object == nullptr) return ST_NO_SUCH_METHOD;
    c = static_cast<object_header*>(object)->cls;
  }
  for (; c != nullptr; c = c->parent) {
    if (c->buckets == nullptr) continue;
    for (const method_binding* b = c->buckets[static_cast<std::uint32_t>(id) & c->hash_mask]; b != nullptr;
         b = b->next)
      if (b->method_id == id)
        return b->method->function(object, b->context, b->method->method_id, count, items);
  }
  return ST_NO_SUCH_METHOD;
}

std::int32_t bogus() { return 1; }

}  // namespace kiv
