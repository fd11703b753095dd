/*
 * Holds the fixed declaration values of the module's classes and turns a class_definition into
 * calls on the host object system. define_class drives the work: unless the request already has a
 * class handle, fill_definition_record checks the supplied rows and builds the record for xobmkcl.
 * The methods are then bound one at a time through xobasse. A table row and the rows supplied by
 * its class-definition routine must change together, or the declaration ends in ST_BAD_ITEM.
 */
#include "runtime/class_definition.h"

#include "host/kernel_tables.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/types.h"
#include "runtime/support/text.h"

namespace qis {

namespace {

// Word 18 is the instance count less the re-declared rows: TEMPLATE.TABLE has 9 instance methods
// and 8 new ones, so exactly one of its rows must carry a redeclared_id.
constexpr const class_declaration declarations[] = {
    // family, class, parent, second library, second first, class m., instance m., word 18, attributes, flags,
    // word 21
    {"QIS", "QIS", "BASE.OBJECT", nullptr, false, 1, 0, 0, 0, 3, 0},
    {"QIS", "OUTPUT", "QIS.QIS", nullptr, false, 1, 12, 12, 19, 0x800, 0},
    {"QIS", "SERVER", "QIS.QIS", nullptr, false, 2, 34, 34, 3, 0, 28},
    {"QIS", "MANAGER", "QIS.QIS", nullptr, false, 1, 36, 36, 3, 0, 0},
    {"QIS", "MATRIX", "QIS.QIS", nullptr, false, 1, 3, 3, 0, 0, 0},
    {"QIS", "EQUATION", "QIS.QIS", nullptr, false, 1, 3, 3, 5, 0, 0},
    {"QIS", "FACTOID", "QIS.DSUPER", nullptr, false, 1, 3, 3, 15, 0, 0},
    {"QIS", "DIRECTORY", "QIS.QIS", nullptr, false, 1, 2, 2, 0, 0, 0},
    {"QIS", "DSUPER", "QIS.QIS", nullptr, false, 0, 19, 19, 8, 1, 0},
    {"QIS", "DATA", "QIS.DSUPER", nullptr, false, 1, 24, 24, 10, 1, 0},
    {"QIS", "DATATREE", "QIS.DSUPER", nullptr, false, 2, 9, 9, 2, 1, 0},
    {"QIS", "DATALINK", "QIS.DSUPER", nullptr, false, 0, 6, 6, 0, 1, 0},
    {"QIS", "STRING_MANAGER", "QIS.QIS", nullptr, false, 1, 16, 16, 4, 0, 0},
    {"QIS", "OUTPUT_HELPER", "QIS.QIS", nullptr, false, 1, 5, 5, 3, 0, 0},
    {"QIS", "OS_MANAGER", "QIS.QIS", "KIVQISV2", false, 1, 20, 20, 1, 0, 0},
    {"QIS", "OBJECTSTORE", "COLLECTION.TREE", nullptr, false, 1, 19, 19, 24, 0x801, 0},
    {"QIS", "EXP_OP", "QIS.QIS", nullptr, false, 0, 7, 7, 0, 0, 0},
    {"QIS", "FORMAT", "QIS.QIS", nullptr, false, 0, 13, 13, 15, 1, 0},
    {"TEMPLATE", "TEMPLATE", "QIS.QIS", "KIVQISM ", false, 1, 19, 19, 5, 3, 0},
    {"TEMPLATE", "TABLE", "TEMPLATE.TEMPLATE", "KIVQISM ", false, 1, 9, 8, 18, 1, 0},
    {"TEMPLATE", "COLUMN", "TEMPLATE.TEMPLATE", "KIVQISM ", false, 1, 8, 6, 18, 1, 0},
    {"TEMPLATE", "TITLE", "TEMPLATE.TEMPLATE", "KIVQISM ", false, 1, 6, 5, 19, 1, 0},
    {"TEMPLATE", "TREE", "TEMPLATE.TEMPLATE", "KIVQISM ", false, 1, 1, 1, 1, 1, 0},
    {"TEMPLATE", "STYLE", "TEMPLATE.TEMPLATE", "KIVQISM ", true, 0, 14, 14, 1, 1, 0},
    {"FORMAT", "KIVREPORT", "QIS.FORMAT", nullptr, false, 0, 3, 3, 0, 0, 0},
    {"FORMAT", "STREAM", "QIS.FORMAT", nullptr, false, 0, 6, 6, 0, 0, 0},
};

// Padded with blanks to eight characters, like the other names in these lists.
constexpr const char MODULE_LIBRARY[] = "KIVQIS  ";

// The library-name lists: this module alone, or with a second library.
const char* const ONE_LIBRARY[] = {MODULE_LIBRARY};
const char* const WITH_KIVQISM[] = {MODULE_LIBRARY, "KIVQISM "};
const char* const KIVQISM_FIRST[] = {"KIVQISM ", MODULE_LIBRARY};
const char* const WITH_KIVQISV2[] = {MODULE_LIBRARY, "KIVQISV2"};

// Tells the second library by its eighth character: '2' in "KIVQISV2", a blank in "KIVQISM ". A
// second_library text therefore needs at least eight characters, and a further library needs its
// own list and test here. The lists are static, so the record can point at them.
const char* const* library_list(const class_declaration& d) {
  if (d.second_library == nullptr) return ONE_LIBRARY;
  if (d.second_library[7] == '2') return WITH_KIVQISV2;
  return d.second_library_first ? KIVQISM_FIRST : WITH_KIVQISM;
}

}  // namespace

const std::span<const class_declaration> class_declarations{declarations};

const class_declaration* find_declaration(const char* family, const char* name) {
  for (const auto& d : declarations)
    if (kiv::wzsteqn(d.family, kiv::wzstlen(d.family), family, kiv::wzstlen(family)) &&
        kiv::wzsteqn(d.name, kiv::wzstlen(d.name), name, kiv::wzstlen(name)))
      return &d;
  return nullptr;
}

// The checks come before the record is touched, so a mismatch leaves it as it was. For
// TEMPLATE.TABLE they ask for 1 + 9 = 10 method rows, 8 new instance rows and 18 attribute rows.
status_t fill_definition_record(class_request* request, const class_definition& d,
                                class_definition_record* record) {
  const class_declaration* decl = d.declaration;
  if (decl == nullptr) return ST_BAD_ITEM;
  std::int32_t rows = decl->class_methods + decl->instance_methods;
  std::int32_t new_rows = 0;
  // Class methods come first and are skipped, since only instance rows count as new. With fewer
  // rows than class methods the loop does not run, and the size check below refuses the
  // definition.
  for (std::size_t i = static_cast<std::size_t>(decl->class_methods); i < d.methods.size(); ++i)
    if (d.methods[i].redeclared_id == 0) ++new_rows;
  if (static_cast<std::int32_t>(d.methods.size()) != rows ||
      static_cast<std::int32_t>(d.attributes.size()) != decl->attributes ||
      new_rows != decl->new_instance_methods)
    return ST_BAD_ITEM;
  *record = class_definition_record{};
  record->request = request;
  // The record borrows the caller's rows instead of copying them, so they must stay in place while
  // it is in use. Empty spans are passed as null.
  record->methods = d.methods.empty() ? nullptr : d.methods.data();
  record->attributes = d.attributes.empty() ? nullptr : d.attributes.data();
  record->library_names = library_list(*decl);
  // The address of the single parent field serves as a list of one name, which is why parent_count
  // must stay 1.
  record->parent_names = &decl->parent;
  record->family_name = decl->family;
  record->class_name = decl->name;
  record->class_name_length = kiv::wzstlen(decl->name);
  record->family_name_length = kiv::wzstlen(decl->family);
  // Must follow the same null test as library_list, or the count would disagree with the list's
  // length.
  record->library_count = decl->second_library == nullptr ? 1 : 2;
  record->parent_count = 1;
  record->class_method_count = decl->class_methods;
  record->instance_method_count = decl->instance_methods;
  record->attribute_count = decl->attributes;
  record->class_method_count_again = decl->class_methods;
  record->new_instance_method_count = new_rows;
  record->attribute_count_again = decl->attributes;
  record->word21 = decl->word21;
  record->module_block_size = d.module_block_size;
  record->class_flags = decl->flags;
  record->word24 = 701;
  record->row_size = 64;
  record->dynamic_row_count = static_cast<std::int32_t>(d.dynamic_rows.size());
  record->dynamic_rows = d.dynamic_rows.empty() ? nullptr : d.dynamic_rows.data();
  return ST_OK;
}

status_t define_class(class_request* request, const class_definition& d) {
  if (request == nullptr) return ST_BAD_ITEM;
  // A request that already has a handle goes straight to binding, so its rows are not compared
  // with the declaration.
  if (request->class_handle == nullptr) {
    class_definition_record record;
    if (status_t st = fill_definition_record(request, d, &record); st_failed(st)) return st;
    if (status_t st = host::xobmkcl(request, &record); st_failed(st)) return st;
  }
  object_system_block* control = host::wobggcb();
  if (request->word12 == 0) request->word12 = 1;
  for (const method_to_bind& m : d.bindings) {
    // Stays null for an id declared without a function, and xobasse is still called for it. A null
    // answer from virv2g is different: it ends the definition with ST_NO_MEMORY.
    const host_descriptor* descriptor = nullptr;
    if (m.function != nullptr) {
      descriptor = host::virv2g(as_routine(m.function), v_global_pidb_anchor);
      if (descriptor == nullptr) return ST_NO_MEMORY;
    }
    // The first refusal ends the loop, so later bindings are not tried; those already made are not
    // undone here.
    if (status_t st = host::xobasse(request, m.id, descriptor, m.kind, control); st_failed(st)) return st;
  }
  return ST_OK;
}

}  // namespace qis
