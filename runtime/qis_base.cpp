#include "runtime/methods.h"
#include "runtime/qis_base.h"

#include "host/ids.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "runtime/class_definition.h"

namespace qis {

namespace {

// OM_NEW: item 0 receives the object. The parent's constructor makes the
// object, zero-filled, so that when no session block is found the object can
// be deleted through its own class's destructor chain: every destructor of
// the chain must then tolerate the null fields of a block it never built.
status_t qis_new(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                 argument_item* items) {
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  items[0] = make_result_item();
  status_t st = parent_new(context, object, count, items);
  if (st_failed(st)) return st;
  void* made = items[0].address;
  auto* block = module_block<qis_block>(made, context);
  const object_header* header = static_cast<object_header*>(made);
  void* task = header->instance != nullptr && header->instance->owner != nullptr
                   ? header->instance->owner->task
                   : nullptr;
  session_control_block* session = qisggcb(task);
  if (session == nullptr) {
    call_cell(header->cls->cells[CELL_DELETE], made, OM_DELETE, 0, nullptr);
    items[0].address = nullptr;  // the object is gone
    return ST_NO_SESSION;
  }
  block->session = session;
  block->session_flags = &session->session_flags;
  block->session_again = session;
  return st;
}

const method_declaration_row methods[] = {{.method_id = OM_NEW}};
const method_to_bind bindings[] = {{OM_NEW, &qis_new, BIND_CLASS_METHOD}};

}  // namespace

status_t qis(class_request* request) {
  class_definition d{};
  d.declaration = find_declaration("QIS", "QIS");
  d.methods = methods;
  d.module_block_size = sizeof(qis_block);
  d.bindings = bindings;
  return define_class(request, d);
}

}  // namespace qis
