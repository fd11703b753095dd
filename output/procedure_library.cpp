/*
 * Tests session flags for a task and packs a name and a value into the two-item OM_ADD message of
 * a scalar collection.
 */
#include "output/procedure_library.h"

#include "host/ids.h"
#include "host/status.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"

namespace qis {

extern "C" std::int32_t qisqbit(void* task, std::uint32_t mask) {
  const session_control_block* session = qisggcb(task);
  if (session == nullptr) return 0;
  // One shared bit is enough: flags 0x4 with mask 0x6 give 1, while a mask of 0 gives 0.
  return (session->session_flags & mask) != 0 ? 1 : 0;
}

extern "C" status_t qisadvl(void* collection, text_handle name, const argument_item* value, std::int32_t copy) {
  if (collection == nullptr || name == nullptr || value == nullptr) return ST_BAD_ARGUMENT;
  argument_item items[2] = {make_address_item(0, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(name)), {}};
  if (copy != 0) {
    items[1] = *value;
  } else {
    items[1] = make_address_item(0, ITEM_ITEM_LIST, nullptr);
    // The length of an item list counts items, not bytes.
    items[1].counted.length = 1;
    items[1].counted.address = value;
  }
  return wobmth(collection, nullptr, OM_ADD, 2, items);
}

extern "C" std::int32_t qisbdf2() { return 0; }

}  // namespace qis
