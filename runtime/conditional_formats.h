// Conditional format lists: the ordered (WHERE condition -> style, or WHERE
// condition -> value expression) entries that templates and styles carry.
// A list is built while a template is parsed, resolved against an output's
// data, evaluated per cell (the first entry whose condition is true wins),
// copied, printed back as source text, persisted in an item store and
// restored from a tag stream. The stored layout is drawn at the top of
// conditional_formats.cpp.
#pragma once

#include <cstdint>

#include "host/types.h"
#include "host/where_callbacks.h"
#include "host/where_node.h"
#include "runtime/persistence.h"
#include "runtime/string_manager.h"

namespace qis {

struct string_table_record;

// One entry, allocated from the list's pool. A list is named by a cell
// holding its first entry (null: empty).
//   "as" entry:   name or style (or both); the expression is not used.
//   "into" entry: neither name nor style; the expression gives the value.
// An entry without a condition never matches. The list owns its trees and,
// unless style_borrowed is set, its style object; the name handle belongs
// to the string manager.
struct conditional_format {
  conditional_format* next;
  conditional_format* previous;
  text_handle name;
  void* style;  // answers OM_WRITE_SOURCE, persists as an object reference
  where_node* expression;
  where_node* condition;
  // Set in a copy: the style belongs to the list the copy was made from,
  // which alone deletes it (the source list must outlive the copy's use of
  // it, as it must for the name).
  std::int32_t style_borrowed;
};

// Writer control items (line list of family "collection").
constexpr std::int32_t LINE_END = -2;
constexpr std::int32_t LINE_KEEP = -5;

extern "C" {
// Appends an entry at the end of the list.
status_t qissetf(conditional_format** list, host_pool* pool, where_node* condition, where_node* expression,
                 text_handle name, void* style);
// Resolves and optimises every tree of the list; answers how many conditions
// survived. An entry whose trees cannot be resolved (or whose expression is
// not character-valued) loses both trees and stays in the list. The largest
// expression length goes to *maximum_length when it is not null.
std::int32_t qisresf(task_control_record* owner, conditional_format* list, where_name_callback* callback,
                     void* callback_word, std::int32_t* maximum_length, std::int32_t report);
// Evaluates the list against record: 1 when an entry matched (an "as" entry
// hands out its name and style, an "into" entry leaves its value in result),
// 0 when none did. result may be null.
std::int32_t qisgetf(conditional_format* list, const void* record, where_node* result, text_handle* name_out,
                     void** style_out);
// Copies the list into pool; *copy_out gets the copy only when every entry
// was copied.
status_t qiscpyf(host_pool* pool, conditional_format* list, conditional_format** copy_out);
// Frees the whole list; answers the cleared cell (null).
conditional_format* qisdelf(task_control_record* owner, conditional_format** list, host_pool* pool);
// Writes the list as source text to a line writer.
status_t qissayf(task_control_record* owner, conditional_format* list, void* writer, void* manager,
                 std::int32_t print_setting);
// Persists the list into the item open for writing at token.
status_t qissgpf(conditional_format* list, host_pool* pool, void* token, string_table_record* table);
// Restores a list from a tag stream; entries read before a failure stay in
// *list_out.
status_t qissgrf(conditional_format** list_out, host_pool* pool, tag_stream* stream,
                 string_table_record* table);
}

}  // namespace qis
