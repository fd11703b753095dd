// QIS.OUTPUT, the object that stands for one output of a step between its
// creation by the output manager and its end, and the output_descriptor it
// fills for the destinations when the output is added and when it ends.
//
// Everything here lives in memory only and passes between this module and
// its callers, so the records use native pointers in the host's word order.
#pragma once

#include <cstdint>

#include "host/object_records.h"
#include "host/object_system.h"
#include "host/types.h"
#include "output/directory.h"
#include "runtime/qis_base.h"
#include "runtime/string_manager.h"

namespace qis {

constexpr std::int32_t KEY_REPLACED_TEMPLATE = 3691;

// The content flag of a template's resolved flag bits (bit 59 counted from
// the most significant bit of the first byte).
constexpr std::int32_t TEMPLATE_CONTENTS_BYTE = 7;
constexpr std::uint8_t TEMPLATE_CONTENTS_MASK = 0x10;

// A list of note objects: 16-bit capacity, 16-bit count, the array (from
// the output's pool).
struct note_list {
  std::uint16_t capacity;
  std::uint16_t count;
  void** notes;
};

// A counted text owned by the output.
struct counted_text {
  std::uint16_t length;
  std::uint16_t length_again;
  char* bytes;
};

// The 28 words the manager broadcasts with OM_ADD_OUTPUT and OM_END_OUTPUT.
// Filled into the caller's buffer; valid only during that broadcast.
struct output_descriptor {
  void* output;                  // 0
  void* data_object;             // 1
  void* template_object;         // 2
  void* replaced_template;       // 3
  void* string_manager;          // 4
  void** scalar_array;           // 5
  std::intptr_t word6;           // 6: always 0
  std::uint16_t first_capacity;  // 7: low half
  std::uint16_t first_count;     //    high half
  void** first_notes;            // 8
  std::uint16_t second_capacity; // 9
  std::uint16_t second_count;
  void** second_notes;           // 10
  text_handle name;              // 11
  text_handle template_name;     // 12
  text_handle replaced_template_name;  // 13
  text_handle label;             // 14
  text_handle second_label;      // 15
  text_handle view_name;         // 16
  path_node* node;               // 17
  std::int32_t handle;           // 18
  std::int32_t scalar_count;     // 19
  std::uint16_t text_length;     // 20
  std::uint16_t text_length_again;
  const char* text;              // 21
  std::int32_t no_directory;     // 22
  std::int32_t nested_sub_output;  // 23
  std::int32_t value261;         // 24
  std::int32_t value1828;        // 25
  std::int32_t sub_output;       // 26
  std::int32_t doc_copy;         // 27: above 0 the output also goes to the internal document
};

// The module block of QIS.OUTPUT.
struct output_block {
  qis_block base;
  std::int32_t handle;        // KEY_HANDLE: the manager's connection id
  void* note_class;           // kept for the title class; notes are made by name
  note_list first_notes;      // KEY_377 notes
  note_list second_notes;     // KEY_378 notes
  void* last_note;            // target of later note attributes
  // The data object deletes itself when it is terminated and no reader is
  // left; data_link, in its chain of reference cells, holds the address of
  // data_object so that the delete clears it.
  void* data_object;
  reference_node data_link;
  void* template_object;
  void* replaced_template;
  void* template_cache;
  void* string_manager;
  void* scalars;     // the output's own scalar collection
  void* directory;   // the results directory
  path_node* node;   // the parent node until the add, then the output's own
  text_handle template_name;
  text_handle replaced_template_name;
  text_handle name;
  text_handle label;
  text_handle second_label;
  text_handle view_name;
  text_handle note_name;  // "note"
  void** scalar_array;
  std::int32_t scalar_count;  // -1 until computed
  std::int32_t second_label_flag;
  std::int32_t rows_at_add;
  std::int32_t rows_at_end;
  counted_text text426;
  std::int32_t no_directory;
  std::int32_t reload;
  std::int32_t nested_sub_output;
  std::int32_t value261;
  std::int32_t value1828;
  std::int32_t sub_output;
  std::int32_t doc_copy;
  void* data_directory_token;
  host_pool* pool;        // the pool the output lives in
  std::int32_t own_pool;  // 1 when the pool was given at creation
  std::int32_t not_added; // 1 when its add failed: no destination saw it, none hears of its end
  std::int32_t own_node;  // 1 once node is the output's own node (before, it names the parent folder)
};

// The module block of an output object.
output_block* output_of(void* output);

// Reference chains: an object's second header word heads a chain of cells
// in other objects' fields that refer to it. link_reference puts cell
// (naming *field, which holds object) at the head of object's chain;
// unlink_reference takes it out again; zero_references clears every field
// a cell still in the chain names, and the cells, and empties it.
void link_reference(void* object, void** field, reference_node* cell);
void unlink_reference(void* object, reference_node* cell);
void zero_references(void* object);

// A text a producer gives an output or a helper (a name, a label, a
// template name): a handle as it is, a counted text interned in
// string_manager (an empty one is no text). Only those two kinds of item
// name a text: false for any other, *out unchanged.
bool producer_text(void* string_manager, const argument_item& it, text_handle* out);

// True when the template object's class is a STATGRAPH class (its class
// name, after the family, is "STATGRAPH" in any case).
bool statgraph_class(void* object);

// Class-definition routine of QIS.OUTPUT.
status_t qisouto(class_request* request);

}  // namespace qis
