// Declaring a class of this module to the host object system and binding its
// methods: the pattern every class-definition routine follows.
//
// A class-definition routine gives its declaration values (one row of
// class_declarations), its method-declaration rows (class methods first),
// its attribute rows, the size of its module block and the methods it binds,
// and calls define_class with the host's class_request.
#pragma once

#include <cstdint>
#include <span>

#include "host/object_records.h"
#include "host/object_system.h"

namespace qis {

// The fixed declaration values of one class.
struct class_declaration {
  const char* family;                 // upper case
  const char* name;                   // upper case
  const char* parent;                 // "FAMILY.CLASS"
  const char* second_library;         // null for one library
  bool second_library_first;          // the style class lists its libraries the other way round
  std::int32_t class_methods;         // word 13
  std::int32_t instance_methods;      // word 14
  std::int32_t new_instance_methods;  // word 18: instance rows that are not re-declarations
  std::int32_t attributes;            // word 16
  std::uint32_t flags;                // word 23
  std::int32_t word21;
};

// Every class of the module, in the order of the declaration table.
extern const std::span<const class_declaration> class_declarations;

// The declaration values of a class (family and name in upper case); null
// when the module has no such class.
const class_declaration* find_declaration(const char* family, const char* name);

// One method a class binds: a null function declares the id without one.
struct method_to_bind {
  std::int32_t id;
  method_function* function;
  std::int32_t kind;  // BIND_CLASS_METHOD, BIND_INSTANCE_METHOD, BIND_ATTRIBUTE_HANDLER
};

struct class_definition {
  const class_declaration* declaration;
  std::span<const method_declaration_row> methods;  // class methods first
  std::span<const attribute_row> attributes;
  std::int32_t module_block_size;  // ancestors' fields first, then the class's own
  std::span<const dynamic_storage_row> dynamic_rows;
  std::span<const method_to_bind> bindings;  // in binding order
};

// Fills the class_definition_record a declaration hands to xobmkcl.
// Answers ST_BAD_ITEM when the rows do not agree with the declaration
// values.
status_t fill_definition_record(class_request* request, const class_definition& d,
                                class_definition_record* record);

// Declares the class when the request holds none yet (a failed declaration
// is answered at once, nothing bound), defaults request word 12, then binds
// each method. A binding the host refuses fails the definition with the
// host's status: a class that is missing a method must not look defined.
status_t define_class(class_request* request, const class_definition& d);

}  // namespace qis
