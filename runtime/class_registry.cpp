#include "runtime/class_registry.h"

#include "host/kernel.h"
#include "host/status.h"

namespace qis {

namespace {

constexpr char MODULE_NAME[] = "KIVQIS";

}  // namespace

status_t class_request_entry(void* request) {
  auto* holder = static_cast<class_request**>(request);
  class_request* r = holder == nullptr ? nullptr : *holder;
  if (r == nullptr) return ST_BAD_ITEM;
  // No class of this module is built yet: every pair is unknown.
  host::wrmksub(2, r->class_name, r->class_length, MODULE_NAME, 6);
  return ST_NOT_IN_MODULE;
}

}  // namespace qis
