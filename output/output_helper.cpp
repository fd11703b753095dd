// QIS.OUTPUT_HELPER: a producer that writes one table per BY group without
// handling output objects. It fills a data object, adds the output through
// the task's output manager with the first row, ends it at every BY end
// the manager tells it of and at its own deletion, and adds a new output
// over the same data object with the next row after a BY end.
#include "output/output_helper.h"

#include <cstddef>
#include <vector>

#include "host/ids.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "output/output_object.h"
#include "runtime/class_definition.h"
#include "runtime/methods.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"

namespace qis {

namespace {

constexpr std::uint32_t MUST_INIT = 0x1;  // the data object is the helper's own and not initialised yet
constexpr std::uint32_t MUST_ADD = 0x2;   // the next row adds the output
constexpr std::uint32_t ADDED = 0x4;      // the output is added and not ended

helper_block* block_of(void* object, const method_context* context) {
  return module_block<helper_block>(object, context);
}

// The manager's events the helper hears of: its output ends and BY ends.
constexpr std::int32_t EVENTS[] = {KEY_OUTPUT_ID, OM_BYGROUP};

// An output ended elsewhere (its deletion cleared the output field) is
// not ended again.
status_t end_output(helper_block* b) {
  if (b->output == nullptr) {
    b->state = (b->state & ~ADDED) | MUST_ADD;
    return ST_OK;
  }
  argument_item end = make_address_item(KEY_OUTPUT_ID, ITEM_OBJECT, b->output);
  status_t st = wobmth(b->manager, nullptr, OM_END_OUTPUT, 1, &end);
  if (!st_failed(st)) {
    b->output = nullptr;
    b->state = (b->state & ~ADDED) | MUST_ADD;
  }
  return st;
}

status_t helper_new(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                    argument_item* items) {
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  text_handle name = nullptr, template_name = nullptr;
  void *data = nullptr, *template_object = nullptr;
  // The three keys are the helper's: the parent sees them as positional
  // items, in a copy of the caller's list.
  task_control_block* tcb = qisilcb(nullptr, 1);
  if (tcb == nullptr || tcb->output_manager == nullptr) return ST_NO_TASK_BLOCK;
  std::vector<argument_item> parent_items(items, items + count);
  for (argument_item& it : parent_items) {
    if (it.key == KEY_ATTRIBUTES_FOLLOW) break;
    switch (it.key) {
      case KEY_NAME: producer_text(tcb->string_manager, it, &name); break;
      case KEY_TEMPLATE:
        if (it.type == ITEM_OBJECT)
          template_object = it.address;
        else
          producer_text(tcb->string_manager, it, &template_name);
        break;
      case KEY_DATA_OBJECT:
        if (it.type == ITEM_OBJECT) data = it.address;
        break;
      default: continue;
    }
    it.key = 0;
  }
  status_t st = parent_new(context, object, count, parent_items.data());
  if (st_failed(st)) return st;
  void* made = parent_items[0].address;
  helper_block* b = block_of(made, context);
  b->manager = tcb->output_manager;
  b->name = name;
  b->template_name = template_name;
  b->template_object = template_object;
  if (name != nullptr && data == nullptr) {
    argument_item make[3] = {text_item(0, "qis"), text_item(0, "data"), make_address_item(0, ITEM_OBJECT, nullptr)};
    st = wobmth(b->manager, nullptr, OM_NEW_INSTANCE, 3, make);
    data = make[2].address;
    b->own_data = 1;
    b->state |= MUST_INIT;
  }
  b->data = data;
  b->state |= MUST_ADD;
  for (std::int32_t event : EVENTS) {
    if (st_failed(st)) break;
    argument_item reg[2] = {make_address_item(0, ITEM_OBJECT, made), make_int_item(KEY_EVENT, event)};
    st = wobmth(b->manager, nullptr, OM_ADD_DEPENDENT, 2, reg);
  }
  if (st_failed(st)) {
    // Nothing of a helper that could not be made stays registered or alive.
    call_cell(static_cast<object_header*>(made)->cls->cells[CELL_DELETE], made, OM_DELETE, 0, nullptr);
    return st;
  }
  items[0] = make_address_item(0, ITEM_OBJECT, made);
  return ST_OK;
}

status_t helper_put(void* object, const method_context* context, std::int32_t, std::int32_t count,
                    argument_item* items) {
  helper_block* b = block_of(object, context);
  if (b->data == nullptr) return ST_WRONG_STATE;
  if ((b->state & MUST_INIT) != 0) {
    if (status_t st = wobmth(b->data, nullptr, OM_INIT, 0, nullptr); st_failed(st)) return st;
    b->state &= ~MUST_INIT;
  }
  if ((b->state & MUST_ADD) != 0) {
    std::vector<argument_item> add = {make_address_item(0, ITEM_OBJECT, nullptr),
                                      make_address_item(KEY_DATA_OBJECT, ITEM_OBJECT, b->data)};
    if (b->name != nullptr)
      add.push_back(make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(b->name)));
    if (b->template_object != nullptr)
      add.push_back(make_address_item(KEY_TEMPLATE, ITEM_OBJECT, b->template_object));
    else if (b->template_name != nullptr)
      add.push_back(make_address_item(KEY_TEMPLATE, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(b->template_name)));
    status_t st = wobmth(b->manager, nullptr, OM_ADD_OUTPUT, static_cast<std::int32_t>(add.size()), add.data());
    if (st_failed(st)) return st;
    b->output = add[0].address;
    if (b->output != nullptr) link_reference(b->output, &b->output, &b->output_link);
    b->state = (b->state & ~MUST_ADD) | ADDED;
  }
  return wobmth(b->data, nullptr, OM_PUT, count, items);
}

status_t helper_bygroup(void* object, const method_context* context, std::int32_t, std::int32_t, argument_item*) {
  helper_block* b = block_of(object, context);
  if ((b->state & ADDED) == 0) return ST_OK;
  argument_item by_end = make_int_item(KEY_BY_END, 1);
  if (status_t st = wobmth(b->data, nullptr, OM_TERM, 1, &by_end); st_failed(st)) return st;
  return end_output(b);
}

status_t helper_column(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items) {
  helper_block* b = block_of(object, context);
  if (b->data == nullptr) return ST_WRONG_STATE;
  return wobmth(b->data, nullptr, id, count, items);
}

// Every part goes on every path: the registrations with the manager, the
// open output, the helper itself. Only a data object the helper made is
// terminated; one the producer supplied stays the producer's. The first
// failure is answered.
status_t helper_delete(void* object, const method_context* context, std::int32_t, std::int32_t count,
                       argument_item* items) {
  helper_block* b = block_of(object, context);
  status_t first = ST_OK;
  auto keep = [&](status_t st) {
    if (st_failed(st) && !st_failed(first)) first = st;
  };
  if (b->manager != nullptr)
    for (std::int32_t event : EVENTS) {
      argument_item reg[2] = {make_address_item(0, ITEM_OBJECT, object), make_int_item(KEY_EVENT, event)};
      keep(wobmth(b->manager, nullptr, OM_REMOVE_DEPENDENT, 2, reg));
    }
  if (b->data != nullptr && b->own_data != 0 && (b->state & MUST_INIT) == 0)
    keep(wobmth(b->data, nullptr, OM_TERM, 0, nullptr));
  else if (b->data != nullptr && b->own_data != 0)
    keep(call_cell(static_cast<object_header*>(b->data)->cls->cells[CELL_DELETE], b->data, OM_DELETE, 0, nullptr));
  if ((b->state & ADDED) != 0 && b->manager != nullptr) keep(end_output(b));
  // An output still alive keeps no cell of this object in its chain.
  if (b->output != nullptr) unlink_reference(b->output, &b->output_link);
  b->output = nullptr;
  b->data = nullptr;
  // The manager's notification hands its own items; the parent is given
  // none of them.
  (void)count;
  (void)items;
  keep(call_cell(context->parent->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr));
  return first;
}

constexpr std::int32_t F(std::size_t offset) { return static_cast<std::int32_t>(offset); }

const method_declaration_row methods[] = {{.method_id = OM_NEW},     {.method_id = OM_PUT},
                                          {.method_id = OM_BYGROUP}, {.method_id = OM_NEW_COL},
                                          {.method_id = OM_SET_COL}, {.method_id = OM_DELETE}};
const attribute_row attributes[] = {
    {.keyword_id = KEY_DATA_OBJECT, .block_offset = F(offsetof(helper_block, data)), .access = ATTRIBUTE_READ_ONLY,
     .type = ITEM_OBJECT},
    {.keyword_id = KEY_OUTPUT_ID, .block_offset = F(offsetof(helper_block, output)), .access = ATTRIBUTE_READ_ONLY,
     .type = ITEM_OBJECT},
    {.keyword_id = KEY_TEMPLATE, .block_offset = F(offsetof(helper_block, template_name)),
     .access = ATTRIBUTE_READ_ONLY, .type = ITEM_TEXT_HANDLE}};
const method_to_bind bindings[] = {{OM_NEW, &helper_new, BIND_CLASS_METHOD},
                                   {OM_PUT, &helper_put, BIND_INSTANCE_METHOD},
                                   {OM_BYGROUP, &helper_bygroup, BIND_INSTANCE_METHOD},
                                   {OM_NEW_COL, &helper_column, BIND_INSTANCE_METHOD},
                                   {OM_SET_COL, &helper_column, BIND_INSTANCE_METHOD},
                                   {OM_DELETE, &helper_delete, BIND_INSTANCE_METHOD}};

}  // namespace

helper_block* helper_of(void* helper) {
  auto* header = static_cast<object_header*>(helper);
  return reinterpret_cast<helper_block*>(static_cast<char*>(helper) + header->cls->module_block_offset);
}

status_t qisohlp(class_request* request) {
  class_definition d{};
  d.declaration = find_declaration("QIS", "OUTPUT_HELPER");
  d.methods = methods;
  d.attributes = attributes;
  d.module_block_size = sizeof(helper_block);
  d.bindings = bindings;
  return define_class(request, d);
}

}  // namespace qis
