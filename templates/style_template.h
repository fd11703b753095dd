// TEMPLATE.STYLE: the template class that carries styles.
//
// A style is either an element, holding style_attribute records, or a
// container, holding no records of its own but linking its elements by name
// (named links of the template base); a container's parent template is its
// parent container. An element finds its effective records through two
// balanced trees: by attribute id and by the identity of an attribute name.
// The records in the trees are the records of the lists, shared between the
// elements that inherit them (templates/style_inheritance.h).
#pragma once

#include <cstdint>

#include "host/object_records.h"
#include "host/object_system.h"
#include "runtime/support/balanced_tree.h"
#include "templates/style_values.h"
#include "templates/template_base.h"

namespace qis {

// A node of a style's id or name tree, allocated from the style's pool.
struct style_node {
  kiv::tree_node links;
  std::uint64_t key;  // attribute id, or the identity of an attribute name
  tmpl::style_attribute* record;
};

// The style's part of the module block follows the template part.
struct style_block {
  template_block base;
  tmpl::style_attribute* attributes;  // newest first; everything but the deferred kinds
  tmpl::style_attribute* deferred;    // text references and references of sub-kinds 4 to 6
  style_node* by_id;
  style_node* by_name;
  style_node* spare;
  text_handle from_name;         // the element this one is derived from
  void* from_element;            // the style resolved for from_name
  std::uint32_t count;           // records on the attributes list
  std::uint32_t replace;         // nonzero: replaces the element of its name in parent containers
  tmpl::style_attribute* saved;  // own list while a replacing element's list stands in
  // The trees belong to the from element (an element without records of
  // its own shares them): they are not this style's to release.
  std::uint8_t borrowed_trees;
  // The attributes list belongs to the replacing element it was taken from.
  std::uint8_t borrowed_list;
};

// The style block of an object whose class chain includes TEMPLATE.STYLE;
// null for a null object or any other object.
style_block* style_of(void* object);

// Tree access (keys ordered as unsigned integers).
tmpl::style_attribute* style_find(const style_node* root, std::uint64_t key);
// Inserts key -> record. Without replace an existing key keeps its record;
// with replace it is pointed at record. The node comes from *spare (or a new
// one from the pool of owner); an unused node is left in *spare. Answers
// ST_NO_MEMORY when no node can be had.
status_t style_insert(template_block* owner, style_node** root, style_node** spare, std::uint64_t key,
                      tmpl::style_attribute* record, bool replace, bool* inserted_out);

// Gives a style whose trees are shared with its from element trees of its
// own (the same records), so that what it adds stays its own.
status_t style_own_trees(style_block* s);

// A deferred record: kept out of the trees and the inheritance.
bool style_deferred(const tmpl::style_attribute* r);

// Methods of TEMPLATE.STYLE.
status_t style_set_style(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items);
status_t style_set_property(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items);
status_t style_export(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items);
status_t style_merge(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                     argument_item* items);
status_t style_duplicate(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items);
status_t style_delete(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items);
// OM_INSPECT: item 0 the caller's listing so far (a counted text); answers
// in item 0 the listing with the style's answered attributes added.
status_t style_inspect(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items);
status_t style_restore_yourself(void* object, const method_context* context, std::int32_t id,
                                std::int32_t count, argument_item* items);

// Class-definition routine of TEMPLATE.STYLE (family "template", class "style").
status_t qistyled(class_request* request);

}  // namespace qis
