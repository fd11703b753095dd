// Pieces the classes that build an output for a producer share (QIS.EQUATION,
// QIS.FACTOID, QIS.MATRIX): reaching the data-object part of an object they
// made, and the reference cells that clear their fields naming another
// object when that object is deleted.
#pragma once

#include "data/dsuper.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/supervisor_memory.h"
#include "host/types.h"

namespace qis {

// The QIS.DSUPER part of an object of one of this module's data classes.
inline dsuper_fields& data_part(void* object) {
  auto* h = static_cast<object_header*>(object);
  return reinterpret_cast<dsuper_block*>(static_cast<char*>(object) + h->cls->module_block_offset)->data;
}

// Gives a data object made for an output its texts, and the string manager
// that owns them when it has none, as its attribute rows would take them.
inline void set_data_texts(void* object, text_handle name, text_handle label, text_handle third,
                           void* string_manager) {
  dsuper_fields& d = data_part(object);
  d.name = name;
  d.label = label;
  d.third_text = third;
  if (d.string_manager == nullptr) d.string_manager = string_manager;
}

// Enters node in the chain of reference cells of *field's object, so that
// deleting that object clears the field.
inline void watch_object(reference_node* node, void** field) {
  auto* h = static_cast<object_header*>(*field);
  node->object = field;
  node->next = h->references;
  h->references = node;
}

// Takes node out of the chain of the object its field names (nothing when
// the field was cleared: the object went and took its chain with it).
inline void forget_object(reference_node* node) {
  void** field = static_cast<void**>(node->object);
  if (field == nullptr || *field == nullptr) return;
  auto* h = static_cast<object_header*>(*field);
  for (reference_node** at = &h->references; *at != nullptr; at = &(*at)->next)
    if (*at == node) {
      *at = node->next;
      break;
    }
  node->next = nullptr;
}

// A text-handle item.
inline argument_item handle_item(std::uint16_t key, text_handle h) {
  return make_address_item(key, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(h));
}

// The delete of a class whose objects keep their memory in a pool: every
// field elsewhere that names the object is cleared, its block goes back
// through the host's base class (which releases its dependents), and a
// pool the object made goes with it. A pool it was lent is left alone.
inline void delete_pooled(void* object, const method_context* context, host_pool* pool, bool own_pool) {
  auto* header = static_cast<object_header*>(object);
  for (reference_node* r = header->references; r != nullptr; r = r->next)
    if (r->object != nullptr) *static_cast<void**>(r->object) = nullptr;
  header->references = nullptr;
  const class_record* base = context->cls;
  while (base->parent != nullptr) base = base->parent;
  call_cell(base->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
  if (own_pool && pool != nullptr && pool != v_global_gcb_anchor->default_pool) host::xmpoold(pool);
}

}  // namespace qis
