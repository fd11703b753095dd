// TEMPLATE.TEMPLATE, the base of every template class: a bag of named
// settings that a destination asks for while it renders an output.
//
// A template keeps boolean settings as bits (value bits, and was-set bits
// that say which booleans this template set itself), typed settings as
// attribute_records (copies of the argument items that set them), and named
// links to other objects (children, the parent, templates restored by name).
// What a template does not set itself it inherits from its parent, a
// template of the same class: after a restore its indexes hold its own
// records first and then those of each ancestor that it does not hide.
//
// Every class of a template's chain shares one module block; it starts with
// the QIS.QIS words and this class's template_block, and each subclass's
// fields follow.
#pragma once

#include <cstdint>
#include <span>

#include "host/items.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/types.h"
#include "runtime/conditional_formats.h"
#include "runtime/qis_base.h"
#include "runtime/string_manager.h"
#include "runtime/support/balanced_tree.h"

namespace qis {

// Keyword and method ids of the template classes.
constexpr std::int32_t KEY_LINK_FLAG = 1813;          // OM_SET_OBJ: the flag word of the link
constexpr std::int32_t KEY_SYMBOL_TEXT = 544;         // dynamic value: a macro symbol holding a text
constexpr std::int32_t KEY_SYMBOL_NUMBER = 625;       // dynamic value: a macro symbol holding a number
constexpr std::int32_t KEY_DYNAMIC_VARIABLE = 596;    // dynamic value: a variable of the export's scopes
constexpr std::int32_t KEY_BOOL_SET_INTERNAL = 615;   // internal attribute: address of the was-set bits
constexpr std::int32_t KEY_CONDFMT_A_INTERNAL = 629;  // internal attribute: conditional-format list A
constexpr std::int32_t KEY_CONDFMT_B_INTERNAL = 632;  // internal attribute: conditional-format list B
constexpr std::int32_t KEY_611 = 611;
constexpr std::int32_t KEY_444 = 444;
constexpr std::int32_t ITEM_ONE_ITEM = 174;  // a counted reference to one argument item

// Value kinds of a text attribute (first inline word).
constexpr std::uint32_t VALUE_KIND_TEMPLATE_NAME = 2;  // names a template restored and linked under the name
constexpr std::uint32_t VALUE_KIND_PLAIN_TEXT = 3;

// Notes an export leaves in the spare word of a request it cannot answer.
constexpr std::uint32_t EXPORT_NO_VALUE = 0x8030;
constexpr std::uint32_t EXPORT_AT_DEFAULT = 0x8038;
constexpr status_t ST_ATTRIBUTE_MISSING = 0x80008002;

constexpr std::int32_t TEMPLATE_BIT_BYTES = 14;  // 112 boolean bits
constexpr std::int32_t MAX_EXPORT_ANCESTORS = 30;
constexpr std::uint32_t COUNTED_INLINE_BYTES = 16;  // counted data kept in the record itself
constexpr std::int32_t TEMPLATE_MESSAGES = 580;

// Operations of set_bool besides clear (0) and set (any other value).
constexpr std::int32_t BOOL_RESET = -3;
constexpr std::int32_t BOOL_BIT_NUMBER = -2;
constexpr std::int32_t BOOL_TEST = -1;

// One typed attribute, link, child or dynamic boolean. The item is a copy of
// the argument item that set it, with the attribute id as its key. For a
// counted type the item's length is the element count and its address the
// data: the inline area (at most COUNTED_INLINE_BYTES) or the record's own
// buffer. A link keeps its reference cell (the linked object and the next
// cell of that object's chain) in the inline area.
struct attribute_record {
  argument_item item;
  alignas(8) std::uint8_t inline_area[sizeof(argument_item)];
  attribute_record* next;
  std::uint32_t flag;  // typed: 1 for an internal setting; link: its link flag
  // Where the record came from, which says how it is released.
  std::uint8_t in_array;  // part of a restored array: released with the array
  std::uint8_t restored;  // value read from a stream: the arrays and objects made for it belong to it
  std::uint8_t child;     // a child the template made: deleted with the template
  std::uint8_t spare;
  void* buffer;            // the record's own value buffer, or null
  std::uint32_t capacity;  // its size
};

// The reference cell of a link record.
inline reference_node* link_cell(attribute_record* r) {
  return reinterpret_cast<reference_node*>(r->inline_area);
}
// The first inline word (value kind of a text attribute).
std::uint32_t value_kind(const attribute_record* r);
void set_value_kind(attribute_record* r, std::uint32_t kind);

// A node of an attribute or link index.
struct index_node {
  kiv::tree_node links;
  std::uint16_t spare;
  std::uint64_t key;  // attribute id, or the identity of a link's name
  attribute_record* record;
};

// The source-strings record: three lists of pairs of texts.
struct source_pair {
  source_pair* next;
  text_handle first;
  text_handle second;
};
struct source_strings {
  source_pair* lists[3];
  void* words[13];  // used by the subclasses' writers only
};

// A block of memory a restore allocated as a whole (records, pair nodes).
struct restored_array {
  restored_array* next;
  std::uint32_t size;  // bytes, header included
};

struct template_block {
  qis_block base;
  text_handle name;
  index_node* spare_node;
  attribute_record* attributes;
  index_node* attribute_index;
  std::uint32_t attribute_count;
  attribute_record* links;
  index_node* link_index;
  std::uint32_t link_count;
  attribute_record* dynamic_booleans;
  void* parent;
  void* string_manager;
  conditional_format* conditional_a;
  conditional_format* conditional_b;
  source_strings* source;
  std::uint8_t value_bits[TEMPLATE_BIT_BYTES];
  std::uint8_t was_set_bits[TEMPLATE_BIT_BYTES];
  std::uint8_t visiting;
  std::uint8_t owns_pool;  // the pool was made by the template's constructor
  host_pool* pool;         // everything the template allocates comes from here
  restored_array* arrays;
};

// The template block of an object of a template class.
template_block* template_of(void* object);

// One boolean setting of a template class: its keyword id, bit and default.
struct template_boolean {
  std::int32_t id;
  std::int16_t bit;
  bool on;
};

// Declares the boolean settings of a template class ("TEMPLATE.COLUMN");
// set_bool finds a class's booleans here while it walks an object's class
// chain, so every template class's definition routine declares its own
// (the rows stay in static storage). Answers ST_NO_MEMORY when no more
// classes can be declared.
status_t declare_template_booleans(const char* class_name, std::span<const template_boolean> booleans);

// Boolean access. Operation BOOL_BIT_NUMBER answers the bit number,
// BOOL_TEST the masked byte of the value bit, BOOL_RESET puts the boolean's
// default back and clears its was-set bit, 0 clears and any other value
// sets (setting or clearing marks the was-set bit). Either bit set may be
// null. An id that is no boolean of the object's class chain writes message
// 580/41 and answers -1.
std::int32_t set_bool(void* object, std::uint8_t* value_bits, std::uint8_t* was_set_bits, std::int32_t id,
                      std::int32_t operation);

// Bit n of a 14-byte bit set: byte n / 8, mask 0x80 >> (n % 8).
inline std::uint8_t bit_mask(std::int32_t bit) { return static_cast<std::uint8_t>(0x80u >> (bit % 8)); }

// Index maintenance (attribute index keyed by id, link index by the identity
// of the name). With replace, a key already present is pointed at record;
// without, it keeps its record. The node left over is kept as the spare.
status_t index_record(template_block* b, index_node** root, std::uint64_t key, attribute_record* record,
                      bool replace);
attribute_record* find_indexed(index_node* root, std::uint64_t key);
inline std::uint64_t name_identity(text_handle name) { return reinterpret_cast<std::uintptr_t>(name); }

// Takes a reference cell off the chain of the object it names (no object:
// nothing), and puts one at the head of an object's chain.
void unchain_cell(reference_node* cell);
void chain_cell(reference_node* cell, void* object);

// Memory of a template: zeroed blocks from its pool; restored arrays are
// chained on the template and released together at delete.
void* template_allocate(template_block* b, std::uint32_t size);
void template_release(template_block* b, void* block, std::uint32_t size);
void* template_array(template_block* b, std::uint32_t size);

// Cycle check of the parent chain: true when, following parents from the
// template, a template already visited is reached.
bool parent_cycle(void* object);

// Raises message (TEMPLATE_MESSAGES, number) with the text of a handle of the
// template's string manager as its value (no value when the handle is null
// or its text cannot be had).
void log_handle_text(std::int32_t number, template_block* b, text_handle h);

// Methods bound by TEMPLATE.TEMPLATE (subclasses call them as their parent's).
status_t tmpl_new(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                  argument_item* items);
status_t tmpl_delete(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                     argument_item* items);
status_t tmpl_set_attrs(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                        argument_item* items);
status_t tmpl_get_attrs(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                        argument_item* items);
status_t tmpl_set_obj(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items);
status_t tmpl_export_obj(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items);
status_t tmpl_object_list(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                          argument_item* items);
status_t tmpl_export(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                     argument_item* items);
// Class-definition routine of TEMPLATE.TEMPLATE (class request row).
status_t otmpld(class_request* request);

}  // namespace qis
