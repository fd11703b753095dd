// The template classes that describe the parts of a tabular output:
// TEMPLATE.COLUMN (one column: booleans, an optional compiled expression and
// a text), TEMPLATE.TITLE (a title, header, footer or note: booleans and
// three texts), TEMPLATE.TABLE (booleans and six lists of named parts,
// resolved to template objects when the table is restored) and
// TEMPLATE.TREE (a tree view: it only marks its view kind).
//
// Each class's fields follow the template_block in the shared module block.
#pragma once

#include <cstdint>

#include "host/module.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/types.h"
#include "host/where_node.h"
#include "templates/template_base.h"

namespace qis {

// Internal attributes (set with negative keys).
constexpr std::int32_t KEY_VIEW = 620;          // text: "TABLE_VIEW" or "TREE_VIEW"
constexpr std::int32_t KEY_EXPRESSION = 283;    // address: the compiled expression
constexpr std::int32_t KEY_COLUMN_TEXT = 1811;  // text handle
constexpr std::int32_t KEY_TEXT_2 = 578;
constexpr std::int32_t KEY_TEXT_3 = 579;
constexpr std::int32_t KEY_TABLE_HEADERS = 603;
constexpr std::int32_t KEY_TABLE_FOOTERS = 604;
constexpr std::int32_t KEY_TABLE_COLUMNS = 605;
constexpr std::int32_t KEY_TABLE_ROWS = 606;
constexpr std::int32_t KEY_TABLE_CELLS = 607;
constexpr std::int32_t KEY_COLUMN_HEADING = 268;  // exported by a column: its heading text

// Tags of the subclasses' sections of "_def_".
constexpr std::uint16_t TAG_EXPRESSION = 283;
constexpr std::uint16_t TAG_COLUMN_TEXT = 1811;
constexpr std::uint16_t TAG_COLUMN_LIST = 376;
constexpr std::uint16_t TAG_ROW_LIST = 1371;
constexpr std::uint16_t TAG_HEADER_LIST = 267;
constexpr std::uint16_t TAG_FOOTER_LIST = 595;
constexpr std::uint16_t TAG_CELL_LIST = 597;
constexpr std::uint16_t TAG_LIST_599 = 599;

constexpr std::int32_t TABLE_LISTS = 6;  // columns, rows, headers, footers, cells, sixth list

struct column_block {
  template_block base;
  where_node* expression;  // compiled from the stored expression, or null
};

struct title_block {
  template_block base;
};

// One named part of a table list, as read from the stream.
struct table_list_node {
  table_list_node* next;  // circular: the tail's next is the head
  text_handle name;
  text_handle label;  // or null
  std::int32_t kind;  // 0: one of the table's own children; else a stored template restored by name
};

// One resolved part, in stream order.
struct table_list_entry {
  where_node* expression;  // the column's compiled expression, or null
  text_handle label;
  text_handle name;
  text_handle heading;
  void* object;       // the template, or null; never owned by the table
  std::uint8_t flag;  // 1: column boolean 253 on; else 2: its boolean 261 on; else 0
  std::uint8_t kind;  // low byte of the node's kind
};

// A list descriptor: count in the low 16 bits of the first word, resolved
// count in the high 16 bits; then the entry array.
struct table_list {
  std::uint32_t counts;
  table_list_entry* entries;
};

struct table_block {
  template_block base;
  table_list lists[TABLE_LISTS];
  table_list_node* tails[TABLE_LISTS];
  std::uint16_t stream_counts[TABLE_LISTS];
};

struct tree_block {
  template_block base;
};

// Methods bound by the classes.
status_t column_new(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                    argument_item* items);
status_t column_delete(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items);
status_t column_restore_yourself(void* object, const method_context* context, std::int32_t id,
                                 std::int32_t count, argument_item* items);
status_t title_new(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                   argument_item* items);
status_t title_restore_yourself(void* object, const method_context* context, std::int32_t id,
                                std::int32_t count, argument_item* items);
status_t table_new(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                   argument_item* items);
status_t table_restore_yourself(void* object, const method_context* context, std::int32_t id,
                                std::int32_t count, argument_item* items);
status_t tree_new(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                  argument_item* items);

// Class-definition routines (family "template"). qistitl also answers the
// requests "header", "footer" and "note" with the title class itself.
status_t qiscol(class_request* request);
status_t qistitl(class_request* request);
status_t qistbl(class_request* request);
status_t qistrel(class_request* request);

}  // namespace qis
