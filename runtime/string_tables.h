// String tables: while an object is persisted, every text handle it writes is
// registered in the table and replaced by a 16-bit index; the table is then
// written as one member of the object's directory holding each string once,
// in index order. Restoring reads the member first, re-interns every string
// in the current manager and keeps the handles by index.
//
// The methods belong to QIS.STRING_MANAGER (bound in string_manager.cpp).
#pragma once

#include <cstdint>

#include "host/ids.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/types.h"
#include "runtime/string_manager.h"

namespace qis {

constexpr std::uint16_t NO_INDEX = 0xFFFF;
constexpr std::int32_t TABLE_READ = 1;
constexpr std::int32_t MAX_MEMBER_NAME = 34;

struct table_node {
  kiv::tree_node links;
  std::uint16_t spare;
  text_handle handle;  // the tree's key while strings are registered (handle identity)
  std::uint32_t key;   // the handle's key
  std::uint16_t index;
  std::uint16_t spare2;
};

// One open string table, allocated from the manager's pool.
struct string_table_record {
  void* manager;               // the string manager object
  void* directory;             // item-store token of the directory holding the member
  kiv::tree_node* root;        // write mode: registered strings
  text_handle* handles;        // read mode: handles by index
  std::int32_t count;          // read mode: number of strings
  std::int32_t mode;           // TABLE_READ, else the open flags of the member when written
  std::int32_t next;           // write mode: next index; read mode: handles restored
  std::uint16_t name_length;
  char name[MAX_MEMBER_NAME];
};

// Writes lines for OM_EXPORT_STRINGS: the stream table's write entry is
// called with (output, text, length, 0); without one, the file table's
// with (file handle, text, length, 0).
struct output_routines {
  status_t (*write)(void* target, const char* text, std::int32_t length, std::int32_t flags);
};
struct export_output {
  const output_routines* stream;
  const output_routines* file;
  void* file_handle;
};

// Methods of QIS.STRING_MANAGER.
status_t sm_string_table(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items);
status_t sm_del_string_table(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                             argument_item* items);
status_t sm_persist_string(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                           argument_item* items);
status_t sm_restore_string(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                           argument_item* items);
status_t sm_export_strings(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                           argument_item* items);

extern "C" {
// Registers the handle in the table; *index_out is its index, NO_INDEX when
// the status is not 0 (or for a null handle).
status_t qissstr(string_table_record* table, text_handle handle, std::uint16_t* index_out, std::int32_t flagged);
// The handle at an index of a table in read mode; null when the status is
// not 0, for NO_INDEX and past the table's count.
status_t qisrstr(string_table_record* table, text_handle* handle_out, std::int32_t index);
}

}  // namespace qis
