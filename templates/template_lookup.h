// Lookup, save and delete of templates by name: the methods of the template
// path manager (QIS.OS_MANAGER, templates/os_manager.h) that restore a
// template found along the path, tell what a name names, store a template
// or a link in the first writable store, delete one, create a template
// store, and answer whether the path has a writable store.
//
// Every change of a store is announced to the results window with a
// template-store message of kind 0x800, header {8, 0x800, operation}:
//   bytes   content
//   0-7     library reference, blank-padded (for a stored or deleted
//           template a blank reference is replaced by the default
//           library's name)
//   8-9     member length, signed 16-bit
//   10-41   member characters (up to 32)
//   42-43   zero
//   44-47   template name length n, 32-bit (0 for a new store)
//   48..    the name and a NUL byte, then four zero bytes (length n + 53);
//           for a new store two blanks at 48-49 and two zero bytes
//           (length 52)
#pragma once

#include <cstdint>

#include "host/items.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"

namespace qis {

constexpr status_t ST_TEMPLATE_NOT_FOUND = 0x80122032;
constexpr status_t ST_TEMPLATE_NOT_STORED = 0x80122033;
constexpr status_t ST_NOT_FOUND_NOTE = 0x00122141;  // a note: the template to delete was not found

// Results-window message of template-store changes and its operations.
constexpr std::int32_t TEMPLATE_STORE_MESSAGE = 0x800;
constexpr std::int32_t STORE_OPERATION_STORED = 0x1000;  // template or link stored, store created
constexpr std::int32_t STORE_OPERATION_DELETED = 2;

// Methods of QIS.OS_MANAGER (bound by qisosm).
status_t osm_restore(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                     argument_item* items);
status_t osm_ptype(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                   argument_item* items);
status_t osm_persist(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                     argument_item* items);
status_t osm_persist_link(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                          argument_item* items);
status_t osm_delete_tmpl(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items);
status_t osm_new_template(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                          argument_item* items);

// Handler of the attribute "has a writable store" (514): action 2 reads it
// into items[0] (same key, boolean). Always answers 0.
status_t writable(void* object, const method_context* context, std::int32_t action, std::int32_t count,
                  argument_item* items);

}  // namespace qis
