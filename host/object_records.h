// The records exchanged with the host object system (host table 326,
// host/object_system.h).
//
// A class is declared with a class_definition_record (xobmkcl) and its
// methods bound one id at a time (xobasse). The host builds a class_record
// from the declaration; the modules read only the fields named below. All
// records here are in memory only, with native pointers; field order follows
// the host's words.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "host/ids.h"
#include "host/items.h"
#include "host/module.h"
#include "host/status.h"
#include "host/types.h"

struct class_record;

// The second argument of every method: the class whose function runs (its
// module_block_offset locates the module block in the object) and its
// parent.
struct method_context {
  class_record* cls;
  class_record* parent;
};

// status = method(object, context, method id, item count, items). One
// function may be bound under several ids and switch on the id it receives.
using method_function = status_t(void* object, const method_context* context, std::int32_t id,
                                 std::int32_t count, argument_item* items);

// What a binding calls: the function and the id passed to it.
struct method_record {
  method_function* function;
  void* reserved;
  std::int32_t method_id;
};

// One entry of a class's hash buckets of bindings.
struct method_binding {
  method_binding* next;
  const method_context* context;
  const method_record* method;
  std::int32_t method_id;
};

// Methods 1 to 4 are called directly through these cells: the function is
// word 0 of the descriptor, called with (object, context, id, count, items).
struct fixed_cell {
  const host_descriptor* descriptor;
  const method_context* context;
};

constexpr int CELL_SET_ATTRIBUTES = 0;  // method 1
constexpr int CELL_GET_ATTRIBUTES = 1;  // method 2
constexpr int CELL_NEW = 2;             // method 3
constexpr int CELL_DELETE = 3;          // method 4

// A class as the host keeps it (the host's own fields follow).
struct class_record {
  void* host_record;                  // word 0
  class_record* parent;               // word 1, null at the root
  method_binding* const* buckets;     // word 2
  fixed_cell cells[4];                // words 4 to 11
  std::uint32_t hash_mask;            // word 16
  std::uint32_t module_block_offset;  // word 43: the module block in an instance
  const char* name;                   // "FAMILY.CLASS" as the object system records it
  std::int32_t name_length;
};

// Calls a fixed cell; a cell without a function answers ST_NO_SUCH_METHOD.
inline status_t call_cell(const fixed_cell& cell, void* object, std::int32_t id, std::int32_t count,
                          argument_item* items) {
  if (cell.descriptor == nullptr || cell.descriptor->function == nullptr) return ST_NO_SUCH_METHOD;
  auto f = reinterpret_cast<method_function*>(cell.descriptor->function);
  return f(object, cell.context, id, count, items);
}

// Runs the parent class's OM_NEW on the caller's items; item 0 receives the
// object made.
inline status_t parent_new(const method_context* context, void* object, std::int32_t count,
                           argument_item* items) {
  return call_cell(context->parent->cells[CELL_NEW], object, OM_NEW, count, items);
}

// The references registered on an object (two-word nodes).
struct reference_node {
  void* object;
  reference_node* next;
};

// The owner of an object: the task it belongs to.
struct object_owner {
  void* task;  // word 3
};

struct instance_record {
  const object_owner* owner;  // word 5
};

// The header of every object.
struct object_header {
  class_record* cls;           // word 0
  reference_node* references;  // word 1
  instance_record* instance;   // word 2
};

// Word 5 of every object the host makes is the pool the object lives in.
constexpr std::size_t OBJECT_POOL_WORD = 5;
inline host_pool* object_pool(const void* object) {
  return object != nullptr ? static_cast<host_pool* const*>(object)[OBJECT_POOL_WORD] : nullptr;
}

// An object's module block: the fields of this module's classes in its
// chain, shared by all of them.
template <typename Block>
inline Block* module_block(void* object, const method_context* context) {
  return reinterpret_cast<Block*>(static_cast<char*>(object) + context->cls->module_block_offset);
}

// Declaration tables. A method-declaration row: method id, the host's
// constants, the id again on a row that re-declares a method its parent
// already declares, and the index of the library that implements it.
struct method_declaration_row {
  std::int32_t method_id;  // word 0
  std::int32_t word1 = -1;
  std::int32_t word2 = 0;
  std::int32_t word3 = -1;
  std::int32_t word4 = 0, word5 = 0, word6 = 0;
  std::int32_t redeclared_id = 0;  // word 7
  std::int32_t word8 = 0, word9 = 0;
  std::int32_t library_index = 0;  // word 10
  std::int32_t word11 = 0, word12 = 0, word13 = 0, word14 = 0, word15 = 0;
};
static_assert(sizeof(method_declaration_row) == 64);

constexpr std::int32_t ATTRIBUTE_READ_ONLY = 0x100;
constexpr std::int32_t ATTRIBUTE_READ_WRITE = 0x200;
constexpr std::int32_t ATTRIBUTE_COUNTED_TEXT = 0xA00;

// An attribute row: keyword id, the value's offset in the module block (-1
// when the class's attribute handler serves it), access, type code, bit
// number for a boolean bit, library index.
struct attribute_row {
  std::int32_t keyword_id;    // word 0
  std::int32_t block_offset;  // word 1
  std::int32_t access;        // word 2
  std::int32_t word3 = -1;
  std::int32_t word4 = 0;
  std::int32_t type;     // word 5
  std::int32_t bit = 0;  // word 6
  std::int32_t word7 = 0, word8 = 0, word9 = 0;
  std::int32_t library_index = 0;  // word 10
  std::int32_t word11 = 0, word12 = 0, word13 = 0, word14 = 0, word15 = 0;
};
static_assert(sizeof(attribute_row) == 64);

// A dynamic-storage row: flag 0x800 and the byte offset in the module block.
struct dynamic_storage_row {
  std::int32_t flag;
  std::int32_t block_offset;
};

// The declaration of one class, zero-filled and then set by the class's
// definition routine.
struct class_definition_record {
  class_request* request;                 // word 0
  const method_declaration_row* methods;  // word 1: class methods first
  const attribute_row* attributes;        // word 2, null when none
  std::int32_t word3;
  const char* const* library_names;  // word 4: 8 characters, blank-filled
  const char* const* parent_names;   // word 5: "FAMILY.CLASS", NUL-terminated
  const char* family_name;           // word 6, upper case
  const char* class_name;            // word 7, upper case
  std::int32_t class_name_length;    // word 8
  std::int32_t family_name_length;   // word 9
  std::int32_t library_count;        // word 10
  std::int32_t parent_count;         // word 11
  std::int32_t word12;
  std::int32_t class_method_count;     // word 13
  std::int32_t instance_method_count;  // word 14
  std::int32_t word15;
  std::int32_t attribute_count;            // word 16
  std::int32_t class_method_count_again;   // word 17
  std::int32_t new_instance_method_count;  // word 18: rows that are not re-declarations
  std::int32_t word19;
  std::int32_t attribute_count_again;  // word 20
  std::int32_t word21;                 // 28 for the server
  std::int32_t module_block_size;      // word 22
  std::uint32_t class_flags;           // word 23
  std::int32_t word24;                 // 701
  std::int32_t row_size;               // word 25: 64
  std::int32_t word26;
  std::int32_t dynamic_row_count;           // word 27
  const dynamic_storage_row* dynamic_rows;  // word 28
  std::int32_t word29;
  std::int32_t word30;
};

// Binding kinds of xobasse.
constexpr std::int32_t BIND_CLASS_METHOD = 0;
constexpr std::int32_t BIND_INSTANCE_METHOD = 1;
constexpr std::int32_t BIND_ATTRIBUTE_HANDLER = 3;

// The object-system control block (wobggcb).
struct object_system_block;
