// Conditional format lists.
//
// Stored form (pack formats; written by qissgpf, read back by qissgrf):
//
// | field                     | type | content                                       |
// |---------------------------|------|-----------------------------------------------|
// | count                     | u16  | number of entries ("s")                       |
// | per entry: kind           | u16  | 1 "as" entry, 0 "into" entry                  |
// | "as": name                | u16  | string index of the name (0xFFFF: none)       |
// | "as": style flag          | u16  | 1 when a style object follows, else 0         |
// | "as": style               |      | object reference and the object's own data   |
// | "into": expression        |      | stored WHERE tree, its character literals     |
// |                           |      | kept as string indexes                        |
// | per entry: condition      |      | stored WHERE tree, literals kept as texts     |
//
// An "as" entry's first three u16 are written together ("sss"); the count
// and an "into" entry's kind alone ("s"). Stored WHERE trees are laid out in
// stored_where.cpp. A stored list is untrusted: every count, index and tree
// is checked where it is read, and a damaged list gives ST_BAD_STREAM.
#include "runtime/conditional_formats.h"

#include <algorithm>
#include <cstring>

#include "host/ids.h"
#include "host/item_store_services.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/supervisor_memory.h"
#include "host/supervisor_messages.h"
#include "host/types.h"
#include "host/where_callbacks.h"
#include "host/where_node.h"
#include "host/where_table.h"
#include "runtime/stored_where.h"
#include "runtime/string_tables.h"
#include "runtime/support/debug_switch.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"

namespace qis {

namespace {

constexpr std::uint32_t ENTRY_ALLOCATION = 0x2000;
constexpr std::uint32_t ENTRY_ZERO_ALLOCATION = 0x2002;
constexpr std::int32_t MESSAGE_SET = 580;
constexpr std::int32_t MESSAGE_NOT_CHARACTER = 172;

bool is_as_entry(const conditional_format* e) { return e->name != nullptr || e->style != nullptr; }

void delete_style(void* style) {
  if (style == nullptr) return;
  auto* header = static_cast<object_header*>(style);
  call_cell(header->cls->cells[CELL_DELETE], style, OM_DELETE, 0, nullptr);
}

// Frees one entry that is not (or no longer) linked: its trees, its style
// unless borrowed, and the entry itself.
void free_entry(task_control_record* owner, conditional_format* e, host_pool* pool) {
  host::xowrfret(owner, &e->condition);
  host::xowrfret(owner, &e->expression);
  if (e->style_borrowed == 0) delete_style(e->style);
  if (pool != nullptr) pool->release(pool, e, sizeof(conditional_format), 0);
}

// One OM_ADD of a single item to the line writer.
status_t add_item(void* writer, const argument_item& item) {
  argument_item copy = item;
  return wobmth(writer, nullptr, OM_ADD, 1, &copy);
}
status_t add_control(void* writer, std::int32_t value) { return add_item(writer, make_int_item(0, value)); }
status_t add_text(void* writer, const char* text, std::int32_t length) {
  // A counted item holds at most 0xFFFF bytes: longer texts go in pieces.
  do {
    const std::int32_t n = std::min<std::int32_t>(length, 0xFFFF);
    status_t st = add_item(writer, make_text_item(0, text, static_cast<std::uint16_t>(n)));
    if (st_failed(st)) return st;
    text += n;
    length -= n;
  } while (length > 0);
  return ST_OK;
}

using print_routine = status_t(task_control_record*, host_pool*, where_node*, std::int32_t, std::int32_t,
                               std::int32_t*, say_chunk**);

// Prints a tree and adds its text chunks to the writer in order.
status_t add_tree(print_routine* print, task_control_record* owner, host_pool* scratch, where_node* tree,
                  void* writer, std::int32_t setting) {
  std::int32_t count = 0;
  say_chunk* first = nullptr;
  status_t st = print(owner, scratch, tree, setting, setting, &count, &first);
  if (st_failed(st)) return st;
  for (say_chunk* c = first; c != nullptr; c = c->next) {
    st = add_text(writer, c->text(), c->used);
    if (st_failed(st)) return st;
  }
  return ST_OK;
}

status_t say_entry(task_control_record* owner, host_pool* scratch, const conditional_format* e, void* writer,
                   void* manager, std::int32_t setting) {
  status_t st = add_tree(&host::xowrsod, owner, scratch, e->condition, writer, setting);
  if (st_failed(st)) return st;
  if (!is_as_entry(e)) {
    st = add_text(writer, "into", 4);
    if (st_failed(st)) return st;
    return add_tree(&host::xowrsyq, owner, scratch, e->expression, writer, setting);
  }
  st = add_text(writer, "as", 2);
  if (st_failed(st)) return st;
  if (e->name != nullptr) {
    const char* text = nullptr;
    std::int32_t length = 0;
    st = qisgstr(manager, e->name, &text, &length);
    if (st_failed(st)) return st;
    st = add_text(writer, text, length);
    if (st_failed(st)) return st;
  }
  if (e->style != nullptr) {
    st = add_text(writer, "{", 1);
    if (st_failed(st)) return st;
    argument_item items[3] = {make_address_item(0, ITEM_OBJECT, writer), make_int_item(0, setting),
                              make_int_item(0, 0)};
    st = wobmth(e->style, nullptr, OM_WRITE_SOURCE, 3, items);
    if (st_failed(st)) return st;
    st = add_text(writer, "}", 1);
  }
  return st;
}

// Writes one entry of a persisted list.
status_t put_entry(conditional_format* e, host_pool* pool, void* token, string_table_record* table) {
  status_t st = ST_OK;
  if (is_as_entry(e)) {
    std::uint16_t index = NO_INDEX;
    st = qissstr(table, e->name, &index, 1);
    if (st_failed(st)) return st;
    st = host::xyswrit(token, "sss", 1, static_cast<int>(index), e->style != nullptr ? 1 : 0);
    if (!st_failed(st) && e->style != nullptr) st = qisstob(token, e->style, table);
  } else {
    st = host::xyswrit(token, "s", 0);
    if (st_failed(st)) return st;
    // The stored expression holds its texts as string indexes; a converted
    // copy is written so that the list in memory keeps evaluating its texts.
    task_control_record* owner = host::xmpownr(pool);
    where_node* copy = nullptr;
    if (e->expression != nullptr) {
      copy = host::xowrcpyt(owner, e->expression);
      if (copy == nullptr) return ST_NO_MEMORY;
    }
    st = qissw(copy, pool, token, table, 1);
    host::xowrfret(owner, &copy);
  }
  if (st_failed(st)) return st;
  return qissw(e->condition, pool, token, table, 0);
}

// Reads one entry of a persisted list into e (zero-filled).
status_t get_entry(conditional_format* e, host_pool* pool, tag_stream* stream, string_table_record* table) {
  std::uint16_t kind = 0;
  status_t st = read_u16(stream, &kind);
  if (st_failed(st)) return st;
  if (kind != 0) {
    std::uint16_t index = NO_INDEX, flag = 0;
    st = read_u16(stream, &index);
    if (!st_failed(st)) st = read_u16(stream, &flag);
    if (st_failed(st)) return st;
    if (flag > 1) return ST_BAD_STREAM;
    st = qisrstr(table, &e->name, index);
    if (st_failed(st)) return st;
    if (index != NO_INDEX && e->name == nullptr) return ST_BAD_STREAM;
    if (flag != 0) {
      st = qisrsob(stream, pool, &e->style, table, nullptr, nullptr);
      if (st_failed(st)) return st;
      if (e->style == nullptr) return ST_BAD_STREAM;
    }
  } else {
    st = qisrw(&e->expression, pool, stream, table, 1);
    if (st_failed(st)) return st;
  }
  return qisrw(&e->condition, pool, stream, table, 0);
}

}  // namespace

extern "C" {

status_t qissetf(conditional_format** list, host_pool* pool, where_node* condition, where_node* expression,
                 text_handle name, void* style) {
  if (list == nullptr || pool == nullptr) return ST_BAD_ARGUMENT;
  auto* e =
      static_cast<conditional_format*>(pool->allocate(pool, sizeof(conditional_format), ENTRY_ALLOCATION));
  if (e == nullptr) return ST_NO_MEMORY;
  *e = conditional_format{nullptr, nullptr, name, style, expression, condition, 0};
  if (*list == nullptr) {
    *list = e;
    return ST_OK;
  }
  conditional_format* last = *list;
  while (last->next != nullptr) last = last->next;
  last->next = e;
  e->previous = last;
  return ST_OK;
}

std::int32_t qisresf(task_control_record* owner, conditional_format* list, where_name_callback* callback,
                     void* callback_word, std::int32_t* maximum_length, std::int32_t report) {
  std::int32_t count = 0, longest = 0;
  for (conditional_format* e = list; e != nullptr; e = e->next) {
    bool counted = false;
    if (e->condition != nullptr) {
      status_t st = host::xowrcusr(owner, e->condition, callback, callback_word);
      if (st_failed(st)) {
        if (report != 0) host::xprrlog(0, st);
        host::xowrfret(owner, &e->condition);
        host::xowrfret(owner, &e->expression);
      } else {
        host::xowrtran(owner, e->condition, nullptr);
        ++count;
        counted = true;
      }
    }
    if (e->expression == nullptr) continue;
    status_t st = host::xowrcusr(owner, e->expression, callback, callback_word);
    if (!st_failed(st) && e->expression->length_attribute < 0) {
      host::xpmlog(MESSAGE_SET, MESSAGE_NOT_CHARACTER, 0, nullptr);
    } else if (st_failed(st)) {
      if (report != 0) host::xprrlog(0, st);
    } else {
      host::xowrtran(owner, e->expression, nullptr);
      longest = std::max<std::int32_t>(longest, e->expression->length_attribute);
      continue;
    }
    // The entry is dropped from use: it never matches again. Only a
    // condition counted above is taken off the count.
    host::xowrfret(owner, &e->expression);
    host::xowrfret(owner, &e->condition);
    if (counted) --count;
  }
  if (maximum_length != nullptr) *maximum_length = longest;
  return count;
}

std::int32_t qisgetf(conditional_format* list, const void* record, where_node* result, text_handle* name_out,
                     void** style_out) {
  where_node local{};
  if (result == nullptr) result = &local;
  const bool trace = kiv::zbugi("formats") != 0;
  for (conditional_format* e = list; e != nullptr; e = e->next) {
    if (e->condition == nullptr) continue;
    if (trace) host::xowrtrep(0, e->condition);
    if (host::xoweval(e->condition, record, result) == 0) continue;
    if (is_as_entry(e)) {
      if (name_out != nullptr) *name_out = e->name;
      if (style_out != nullptr) *style_out = e->style;
    } else if (e->expression != nullptr) {
      host::xoweval(e->expression, record, result);
    } else {
      std::memset(&result->litn.value, 0, sizeof result->litn.value);
    }
    return 1;
  }
  return 0;
}

status_t qiscpyf(host_pool* pool, conditional_format* list, conditional_format** copy_out) {
  if (copy_out == nullptr || pool == nullptr) return ST_BAD_ARGUMENT;
  *copy_out = nullptr;
  task_control_record* owner = host::xmpownr(pool);
  conditional_format* copy = nullptr;
  conditional_format* last = nullptr;
  for (const conditional_format* e = list; e != nullptr; e = e->next) {
    where_node* condition = e->condition != nullptr ? host::xowrcpyt(owner, e->condition) : nullptr;
    where_node* expression = e->expression != nullptr ? host::xowrcpyt(owner, e->expression) : nullptr;
    status_t st =
        (e->condition != nullptr && condition == nullptr) ||
                (e->expression != nullptr && expression == nullptr)
            ? ST_NO_MEMORY
            : qissetf(last == nullptr ? &copy : &last->next, pool, condition, expression, e->name, e->style);
    if (st_failed(st)) {
      host::xowrfret(owner, &condition);
      host::xowrfret(owner, &expression);
      qisdelf(owner, &copy, pool);
      return st;
    }
    conditional_format* added = last == nullptr ? copy : last->next;
    added->previous = last;
    added->style_borrowed = e->style != nullptr ? 1 : 0;
    last = added;
  }
  *copy_out = copy;
  return ST_OK;
}

conditional_format* qisdelf(task_control_record* owner, conditional_format** list, host_pool* pool) {
  if (list == nullptr) return nullptr;
  conditional_format* e = *list;
  *list = nullptr;
  while (e != nullptr) {
    conditional_format* next = e->next;
    free_entry(owner, e, pool);
    e = next;
  }
  return *list;
}

status_t qissayf(task_control_record* owner, conditional_format* list, void* writer, void* manager,
                 std::int32_t print_setting) {
  if (writer == nullptr) return ST_BAD_ARGUMENT;
  host_pool* scratch = host::xmpoolc(0, 1024, 0);
  if (scratch == nullptr) return ST_NO_MEMORY;
  status_t st = ST_OK;
  if (list != nullptr && list->next != nullptr) add_control(writer, LINE_END);
  for (const conditional_format* e = list; e != nullptr && !st_failed(st); e = e->next) {
    st = say_entry(owner, scratch, e, writer, manager, print_setting);
    if (st_failed(st) || e->next == nullptr) break;
    add_control(writer, LINE_KEEP);
    st = add_text(writer, ",", 1);
    if (!st_failed(st)) st = add_control(writer, LINE_END);
  }
  host::xmpoold(scratch);
  return st;
}

status_t qissgpf(conditional_format* list, host_pool* pool, void* token, string_table_record* table) {
  std::uint32_t count = 0;
  for (const conditional_format* e = list; e != nullptr; e = e->next) ++count;
  status_t st = count > 0xFFFF ? ST_STRING_WRITE : host::xyswrit(token, "s", static_cast<int>(count));
  for (conditional_format* e = list; e != nullptr && !st_failed(st); e = e->next)
    st = put_entry(e, pool, token, table);
  if (!st_failed(st)) return ST_OK;
  host::xprrlog(0, st);
  return ST_STRING_WRITE;
}

status_t qissgrf(conditional_format** list_out, host_pool* pool, tag_stream* stream,
                 string_table_record* table) {
  if (list_out == nullptr || pool == nullptr || stream == nullptr) return ST_BAD_ARGUMENT;
  *list_out = nullptr;
  std::uint16_t stored = 0;
  status_t st = read_u16(stream, &stored);
  // The count is a signed 16-bit word; a negative count reads no entries.
  const std::int32_t count = static_cast<std::int16_t>(stored);
  conditional_format* last = nullptr;
  for (std::int32_t i = 0; i < count && !st_failed(st); ++i) {
    auto* e = static_cast<conditional_format*>(
        pool->allocate(pool, sizeof(conditional_format), ENTRY_ZERO_ALLOCATION));
    if (e == nullptr) return ST_NO_MEMORY;
    *e = conditional_format{};
    st = get_entry(e, pool, stream, table);
    if (st_failed(st)) {
      // What was read of the damaged entry goes; the entries before it stay.
      free_entry(host::xmpownr(pool), e, pool);
      break;
    }
    e->previous = last;
    if (last == nullptr)
      *list_out = e;
    else
      last->next = e;
    last = e;
  }
  if (!st_failed(st)) return ST_OK;
  host::xprrlog(0, st);
  return ST_BAD_STREAM;
}

}  // extern "C"

}  // namespace qis
