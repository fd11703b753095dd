// The template classes' second class library (see template_writer.h): it
// saves templates into their directory of a template store and writes the
// body of their source text.
//
// "_def_" is written through the item store's pack formats, which align
// every value from the start of the item exactly as the restore's cursor
// reads it: a u16 at an even offset, a u32 or double at a multiple of 4, a
// byte or a byte run where the writer stands. A text is the u16 index of its
// handle in the template's string table, written as "_strings_" when the
// table is released. Sections, one per class of the chain, the base class's
// first, each ended by 614:
//
//   TEMPLATE.TEMPLATE  105 u32 14, value bits; 615 u32 14, was-set bits;
//                      628 u32 A, D, L (when any is nonzero); 622 the A
//                      typed attributes (parameter items, a u32 value kind
//                      after each text handle); 623 the D dynamic booleans;
//                      144 the L children (name item, u16 link flag, s16
//                      class index, the child's own sections); 630 and 631
//                      the conditional-format lists; 1814 the source lists
//   TEMPLATE.COLUMN    283 the expression (u32 T, u32 K, K chunks of u32 n
//                      and n bytes: a stored WHERE tree after its 4-byte
//                      length word); 1811 the column text
//   TEMPLATE.TITLE     577, 578, 579 the three texts
//   TEMPLATE.TABLE     376, 1371, 267, 595, 597, 599: u16 N, then N nodes of
//                      s16 has-label, s16 kind, text name, [text label]
//   TEMPLATE.STYLE     628 u32 A, u32 D, u32 0; 622 the A + D records; 1649
//                      the from name; 613 u32 0, u32 replace flag
//   TEMPLATE.TREE      none of its own
//
// What a template holds only while it lives is not written: internal
// settings (made with negative keys: the view kind, the addresses of the bit
// sets, lists and expression), settings whose value is an address, and the
// links that its restore makes again (to templates it restores by name, the
// parent among them). A restore reads lists back in reverse (children,
// source lists), so they are written from their tail.
#include "platform/objects/template_writer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/item_store_services.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/supervisor_memory.h"
#include "host/tables.h"
#include "host/where_callbacks.h"
#include "host/where_table.h"
#include "platform/objects/object_system.h"
#include "runtime/conditional_formats.h"
#include "runtime/string_tables.h"
#include "templates/column_templates.h"
#include "templates/definition_stream.h"
#include "templates/style_template.h"
#include "templates/style_values.h"
#include "templates/template_base.h"

namespace platform {

namespace {

using qis::string_table_record;
using qis::template_block;
using qis::text_handle;
using tmpl::style_attribute;

// Entries of kivqis's routine table used here.
using qisstob_slot = ::host::slot<tables::QIS, 31, status_t(void*, void*, string_table_record*)>;
using qisstpb_slot = ::host::slot<tables::QIS, 33, status_t(void*, const argument_item*, string_table_record*)>;
using qissgpf_slot =
    ::host::slot<tables::QIS, 36, status_t(qis::conditional_format*, host_pool*, void*, string_table_record*)>;
using qissstr_slot =
    ::host::slot<tables::QIS, 40, status_t(string_table_record*, text_handle, std::uint16_t*, std::int32_t)>;
using qisgstr_slot = ::host::slot<tables::QIS, 43, status_t(void*, text_handle, const char**, std::int32_t*)>;
using qisswi_slot =
    ::host::slot<tables::QIS, 58, status_t(where_node*, string_table_record*, std::int32_t, task_control_record*)>;

constexpr std::uint32_t KIND_ITEM = 16;
constexpr std::uint32_t OPEN_WRITE = 2;
constexpr std::int32_t SOURCE_SETTINGS = 596;
constexpr std::uint16_t TAG_FROM_NAME = 1649;
constexpr std::int32_t CONTROL_END_STATEMENT = -1, CONTROL_BODY = -3, CONTROL_END_BODY = -4;
constexpr std::int32_t MAX_CHILD_DEPTH = 32;  // as deep as a restore follows

// Calls a routine through the host's vector tables (a module's table once
// the module registered it); an empty slot answers as a stub does.
template <typename Slot, typename... A>
auto host_call(A... args) {
  routine const* t = host::current().gcb().vector_tables[Slot::table];
  auto f = t == nullptr ? nullptr : reinterpret_cast<typename Slot::type*>(t[Slot::index]);
  using R = decltype(f(args...));
  if (f == nullptr) return ::host::absent_result<R>();
  return f(args...);
}


// The module block of an object of a module's class.
template <typename Block>
Block* block_of(void* object) {
  return reinterpret_cast<Block*>(static_cast<char*>(object) + static_cast<object_header*>(object)->cls->module_block_offset);
}

std::string class_name(const class_record* c) {
  return c != nullptr && c->name != nullptr ? std::string(c->name, static_cast<std::size_t>(std::max(c->name_length, 0)))
                                            : std::string();
}
std::string object_class_name(const void* object) { return class_name(static_cast<const object_header*>(object)->cls); }

std::uint32_t stored_value_kind(const qis::attribute_record* r) {
  std::uint32_t kind = 0;
  std::memcpy(&kind, r->inline_area, sizeof kind);
  return kind;
}

// ---- the definition stream ----

// Writes values into the open "_def_" item; the first failure sticks and
// every later write is skipped.
struct def_writer {
  void* token;
  string_table_record* table;
  status_t status = ST_OK;

  bool ok() const { return !st_failed(status); }
  template <typename... A>
  def_writer& pack(const char* format, A... values) {
    if (ok()) status = host_call<::host::xyswrit_slot>(token, format, values...);
    return *this;
  }
  def_writer& u16(std::int32_t v) { return pack("s", v & 0xFFFF); }
  def_writer& u32(std::uint32_t v) { return pack("i", static_cast<std::int32_t>(v)); }
  def_writer& u8(std::int32_t v) { return pack("b", v & 0xFF); }
  def_writer& f64(double v) { return pack("d", v); }
  def_writer& run(const void* bytes, std::uint32_t n) {
    u32(n);
    return n == 0 ? *this : pack("*S", static_cast<std::int32_t>(n), bytes);
  }
  def_writer& text(text_handle h) {
    std::uint16_t index = qis::NO_INDEX;
    if (ok() && h != nullptr) status = host_call<qissstr_slot>(table, h, &index, 1);
    return u16(index);
  }
  def_writer& item(const argument_item& i) {
    if (ok()) status = host_call<qisstpb_slot>(token, &i, table);
    return *this;
  }
  void fail(status_t st) {
    if (ok()) status = st;
  }
};

// Settings a stream can carry: values, counted arrays and texts; not
// addresses or callbacks, which mean nothing once the template is gone.
bool storable_type(std::uint16_t type) {
  switch (type) {
    case ITEM_BYTE: case ITEM_SHORT: case ITEM_INT: case ITEM_LONG: case ITEM_DOUBLE: case ITEM_BOOLEAN:
    case ITEM_TEXT: case ITEM_ARRAY_1: case ITEM_ARRAY_2: case ITEM_ARRAY_4: case ITEM_ARRAY_8:
    case ITEM_ITEM_LIST: case ITEM_TEXT_HANDLE: case qis::ITEM_ONE_ITEM:
      return true;
    default:
      return false;
  }
}

// The item of a record as the stream holds it: a reference to one item is
// a nested list of that one item (which the restore keeps inline).
argument_item stored_item(const qis::attribute_record* r) {
  argument_item i = r->item;
  if (i.type == qis::ITEM_ONE_ITEM) {
    i.type = ITEM_ITEM_LIST;
    i.counted.length = 1;
  }
  return i;
}

// The class index of a child: the built-in template classes by their
// negative index, any other object by reference (0).
std::int32_t child_class_index(const void* child) {
  static const char* const names[] = {"TEMPLATE.COLUMN", "TEMPLATE.TITLE", "TEMPLATE.TABLE", "TEMPLATE.TREE",
                                      "TEMPLATE.STYLE"};
  const std::string name = object_class_name(child);
  for (std::int32_t i = 0; i < 5; ++i)
    if (name == names[i]) return -(i + 1);
  return 0;
}

thread_local std::int32_t child_depth = 0;

void write_child(def_writer& w, const qis::attribute_record* link) {
  void* child = qis::link_cell(const_cast<qis::attribute_record*>(link))->object;
  const std::int32_t index = child_class_index(child);
  w.item(link->item).u16(static_cast<std::int32_t>(link->flag)).u16(index);
  if (!w.ok()) return;
  if (++child_depth > MAX_CHILD_DEPTH) {
    w.fail(ST_PERSIST_FAILED);
  } else if (index < 0) {
    argument_item items[2] = {make_address_item(0, ITEM_ADDRESS, w.token), make_address_item(0, ITEM_ADDRESS, w.table)};
    w.fail(send_method(child, OM_PERSIST_YOURSELF, 2, items));
  } else {
    w.fail(host_call<qisstob_slot>(w.token, child, w.table));
  }
  --child_depth;
}

// Texts of the template's own attributes that name templates restored by
// name: the restore links those templates again itself.
std::set<const void*> names_restored_by_name(const template_block* b) {
  std::set<const void*> names;
  for (const qis::attribute_record* r = b->attributes; r != nullptr; r = r->next)
    if (r->item.type == ITEM_TEXT_HANDLE && stored_value_kind(r) == qis::VALUE_KIND_TEMPLATE_NAME && r->item.address != nullptr)
      names.insert(r->item.address);
  return names;
}

// A link the template's restore makes as a child.
bool is_child(const qis::attribute_record* r, const std::set<const void*>& by_name) {
  void* object = qis::link_cell(const_cast<qis::attribute_record*>(r))->object;
  if (object == nullptr || r->item.type != ITEM_TEXT_HANDLE) return false;
  if (by_name.count(r->item.address) != 0) return false;
  // A link made while restoring a template by name.
  return r->child != 0 || r->flag != 1;
}

void write_source_lists(def_writer& w, const qis::source_strings* source) {
  if (source == nullptr || (source->lists[0] == nullptr && source->lists[1] == nullptr && source->lists[2] == nullptr))
    return;
  std::vector<const qis::source_pair*> lists[3];
  for (int j = 0; j < 3; ++j)
    for (const qis::source_pair* p = source->lists[j]; p != nullptr; p = p->next) lists[j].push_back(p);
  w.u16(qis::TAG_SOURCE_LISTS);
  for (const auto& l : lists) w.u32(static_cast<std::uint32_t>(l.size()));
  for (const auto& l : lists)
    for (auto it = l.rbegin(); it != l.rend(); ++it) w.text((*it)->first).text((*it)->second);
}

// The base class's section. Typed attributes with an id in `own_section`
// are written by the subclass's section instead.
void write_base_section(def_writer& w, const template_block* b, const std::set<std::int32_t>& own_section) {
  w.u16(qis::TAG_BOOL_VALUES).run(b->value_bits, qis::TEMPLATE_BIT_BYTES);
  w.u16(qis::TAG_BOOL_SET).run(b->was_set_bits, qis::TEMPLATE_BIT_BYTES);
  std::vector<const qis::attribute_record*> attributes, dynamics, children;
  for (const qis::attribute_record* r = b->attributes; r != nullptr; r = r->next)
    if (r->flag == 0 && storable_type(r->item.type) && own_section.count(r->item.key) == 0) attributes.push_back(r);
  for (const qis::attribute_record* r = b->dynamic_booleans; r != nullptr; r = r->next) dynamics.push_back(r);
  const std::set<const void*> by_name = names_restored_by_name(b);
  for (const qis::attribute_record* r = b->links; r != nullptr; r = r->next)
    if (is_child(r, by_name)) children.push_back(r);
  if (!attributes.empty() || !dynamics.empty() || !children.empty())
    w.u16(qis::TAG_COUNTS)
        .u32(static_cast<std::uint32_t>(attributes.size()))
        .u32(static_cast<std::uint32_t>(dynamics.size()))
        .u32(static_cast<std::uint32_t>(children.size()));
  if (!attributes.empty()) {
    w.u16(qis::TAG_ATTRIBUTES);
    for (const qis::attribute_record* r : attributes) {
      w.item(stored_item(r));
      if (r->item.type == ITEM_TEXT_HANDLE) w.u32(stored_value_kind(r));
    }
  }
  if (!dynamics.empty()) {
    w.u16(qis::TAG_PARMBLOCKS);
    for (const qis::attribute_record* r : dynamics) w.item(stored_item(r));
  }
  if (!children.empty()) {
    w.u16(qis::TAG_CHILDREN);
    for (auto it = children.rbegin(); it != children.rend() && w.ok(); ++it) write_child(w, *it);
  }
  for (auto [tag, list] : {std::pair{qis::TAG_CONDFMT_A, b->conditional_a}, std::pair{qis::TAG_CONDFMT_B, b->conditional_b}}) {
    if (list == nullptr) continue;
    w.u16(tag);
    if (w.ok()) w.fail(host_call<qissgpf_slot>(list, b->pool, w.token, w.table));
  }
  write_source_lists(w, b->source);
  w.u16(qis::TAG_END);
}

// A compiled WHERE tree as the chunks of its stored stream. The tree's
// texts become string indexes in a copy, so the template's own tree stays
// as it is.
void write_expression(def_writer& w, const template_block* b, const where_node* tree) {
  task_control_record* owner = host_call<::host::xmpownr_slot>(b->pool);
  where_node* copy = host_call<::host::xowrcpyt_slot>(owner, tree);
  if (copy == nullptr) return w.fail(ST_PERSIST_FAILED);
  stored_tree_block* first = nullptr;
  status_t st = host_call<qisswi_slot>(copy, w.table, 1, owner);
  if (!st_failed(st)) st = host_call<::host::xowtput_slot>(copy, b->pool, &first);
  host_call<::host::xowrfret_slot>(owner, &copy);
  w.fail(st);
  std::uint32_t total = 0, chunks = 0;
  for (const stored_tree_block* k = first; k != nullptr; k = k->next, ++chunks)
    total += static_cast<std::uint32_t>(std::max(k->used, 0));
  if (st_failed(st)) chunks = 0;
  w.u32(total).u32(chunks);
  for (stored_tree_block* k = first; k != nullptr;) {
    stored_tree_block* next = k->next;
    w.run(k->data(), static_cast<std::uint32_t>(std::max(k->used, 0)));
    b->pool->release(b->pool, k, stored_tree_block_bytes(k), 0);
    k = next;
  }
}

// The own texts of a class's section: the attribute records of these ids.
void write_texts(def_writer& w, const template_block* b, std::initializer_list<std::int32_t> ids) {
  for (std::int32_t id : ids)
    for (const qis::attribute_record* r = b->attributes; r != nullptr; r = r->next)
      if (r->item.key == id && r->item.type == ITEM_TEXT_HANDLE) {
        w.u16(id).text(static_cast<text_handle>(r->item.address));
        break;
      }
}

void write_table_lists(def_writer& w, const qis::table_block* t) {
  static const std::uint16_t tags[qis::TABLE_LISTS] = {qis::TAG_COLUMN_LIST, qis::TAG_ROW_LIST, qis::TAG_HEADER_LIST,
                                                       qis::TAG_FOOTER_LIST, qis::TAG_CELL_LIST, qis::TAG_LIST_599};
  for (int i = 0; i < qis::TABLE_LISTS; ++i) {
    const qis::table_list_node* tail = t->tails[i];
    if (tail == nullptr) continue;
    std::vector<const qis::table_list_node*> nodes;
    const qis::table_list_node* n = tail->next;
    do {
      nodes.push_back(n);
      n = n->next;
    } while (n != tail->next && nodes.size() < 0xFFFF);
    w.u16(tags[i]).u16(static_cast<std::int32_t>(nodes.size()));
    for (const qis::table_list_node* node : nodes) {
      w.u16(node->label != nullptr ? 1 : 0).u16(node->kind).text(node->name);
      if (node->label != nullptr) w.text(node->label);
    }
  }
}

void write_style_record(def_writer& w, const template_block* b, const style_attribute* r) {
  const bool by_name = r->id == 0 && r->name != nullptr;
  w.u16(by_name ? -r->kind : r->kind).u8(r->local);
  if (by_name)
    w.text(r->name);
  else
    w.u16(r->id);
  const tmpl::style_value& v = r->value;
  switch (r->kind) {
    case tmpl::STYLE_REF: {
      const tmpl::style_reference& ref = v.reference;
      w.text(ref.element);
      if (ref.attribute_id != 0 || ref.attribute == nullptr)
        w.u16(-ref.attribute_id);
      else
        w.text(ref.attribute);
      w.u16(0).u16(ref.sub_kind);
      if (ref.sub_kind == 5) write_expression(w, b, static_cast<const where_node*>(ref.expression));
      break;
    }
    case tmpl::STYLE_COLOR: {
      const tmpl::style_colour& c = v.colour;
      w.text(c.written).u16(c.marker);
      if (c.marker == 0 || c.marker == tmpl::COLOUR_UNRESOLVED) w.u16(c.red).u16(c.green).u16(c.blue);
      break;
    }
    case tmpl::STYLE_FONT: {
      const tmpl::style_font& f = v.font;
      w.text(f.face).text(f.size.text).f64(f.size.number).u16(f.size.unit).u16(f.weight).u16(f.style).u16(f.width);
      break;
    }
    case tmpl::STYLE_DIMENSION: {
      const tmpl::dimension_part& d = v.dimension.dimension;
      w.f64(d.number).text(d.text).u16(d.unit);
      break;
    }
    case tmpl::STYLE_TEXT:
      w.text(v.text.text).u8(v.text.flag);
      break;
    case tmpl::STYLE_BOOLEAN:
    case tmpl::STYLE_JUST:
      w.u16(v.word.value);
      break;
    case tmpl::STYLE_WEIGHT:
      w.u16(v.font.weight);
      break;
    case tmpl::STYLE_FONT_STYLE:
      w.u16(v.font.style);
      break;
    case tmpl::STYLE_FONT_WIDTH:
      w.u16(v.font.width);
      break;
    case tmpl::STYLE_TEXT_REF:
      w.text(v.text.text);
      break;
    default:
      break;
  }
}

// The style's own records: its list, or the list it kept while a replacing
// element's list stood in for it.
std::vector<const style_attribute*> own_style_records(const qis::style_block* s, bool deferred) {
  std::vector<const style_attribute*> records;
  const style_attribute* head = deferred ? s->deferred : s->borrowed_list != 0 ? s->saved : s->attributes;
  for (const style_attribute* r = head; r != nullptr; r = r->next) records.push_back(r);
  return records;
}

void write_style_section(def_writer& w, const qis::style_block* s) {
  const auto attributes = own_style_records(s, false), deferred = own_style_records(s, true);
  if (!attributes.empty() || !deferred.empty()) {
    w.u16(qis::TAG_COUNTS).u32(static_cast<std::uint32_t>(attributes.size())).u32(static_cast<std::uint32_t>(deferred.size())).u32(0);
    w.u16(qis::TAG_ATTRIBUTES);
    for (const style_attribute* r : attributes) write_style_record(w, &s->base, r);
    for (const style_attribute* r : deferred) write_style_record(w, &s->base, r);
  }
  // A from element given by OM_MERGE is named by its own name.
  text_handle from = s->from_name;
  if (from == nullptr && s->from_element != nullptr) from = block_of<template_block>(s->from_element)->name;
  if (from != nullptr) w.u16(TAG_FROM_NAME).text(from);
  if (s->replace != 0) w.u16(qis::TAG_SKIP).u32(0).u32(s->replace);
  w.u16(qis::TAG_END);
}

// ---- methods ----

// OM_PERSIST_YOURSELF of each class: the sections of its chain. A class
// that declares none of its own (the tree) finds the base class's.
status_t persist_yourself(void* object, const method_context* context, std::int32_t, std::int32_t count,
                          argument_item* items) {
  if (count < 2 || items == nullptr || items[0].address == nullptr || items[1].address == nullptr)
    return ST_TOO_FEW_ITEMS;
  def_writer w{items[0].address, static_cast<string_table_record*>(items[1].address)};
  auto* b = module_block<template_block>(object, context);
  const std::string cls = class_name(context->cls);
  if (cls == "TEMPLATE.COLUMN") {
    write_base_section(w, b, {qis::KEY_COLUMN_TEXT});
    if (const where_node* e = module_block<qis::column_block>(object, context)->expression; e != nullptr) {
      w.u16(qis::TAG_EXPRESSION);
      write_expression(w, b, e);
    }
    write_texts(w, b, {qis::KEY_COLUMN_TEXT});
  } else if (cls == "TEMPLATE.TITLE") {
    write_base_section(w, b, {KEY_TEXT, qis::KEY_TEXT_2, qis::KEY_TEXT_3});
    write_texts(w, b, {KEY_TEXT, qis::KEY_TEXT_2, qis::KEY_TEXT_3});
  } else if (cls == "TEMPLATE.TABLE") {
    write_base_section(w, b, {});
    write_table_lists(w, module_block<qis::table_block>(object, context));
  } else if (cls == "TEMPLATE.STYLE") {
    write_base_section(w, b, {});
    write_style_section(w, module_block<qis::style_block>(object, context));
    return w.status;  // the style section ends itself
  } else {
    write_base_section(w, b, {});
    return w.status;
  }
  w.u16(qis::TAG_END);
  return w.status;
}

// OM_PERSIST: "_strings_" and "_def_" in the template's directory. A table
// that received no string is still written, empty, for the restore reads it
// first.
status_t persist(void* object, const method_context* context, std::int32_t, std::int32_t count, argument_item* items) {
  if (count < 1 || items == nullptr || items[0].address == nullptr) return ST_TOO_FEW_ITEMS;
  const template_block* b = module_block<template_block>(object, context);
  void* manager = count > 1 && items[1].address != nullptr ? items[1].address : b->string_manager;
  if (manager == nullptr) return ST_PERSIST_FAILED;
  void* directory = items[0].address;
  static const char strings[] = "_strings_";
  argument_item open[4] = {make_address_item(0, ITEM_ADDRESS, nullptr), make_address_item(0, ITEM_ADDRESS, directory),
                           make_text_item(0, strings, sizeof strings - 1), make_int_item(0, OPEN_WRITE)};
  status_t st = send_method(manager, OM_STRING_TABLE, 4, open);
  auto* table = static_cast<string_table_record*>(open[0].address);
  if (!st_failed(st) && table == nullptr) st = ST_PERSIST_FAILED;
  if (st_failed(st)) return ST_PERSIST_FAILED;
  void* item = nullptr;
  st = host_call<::host::xysopen_slot>(directory, &item, "_def_", 5, static_cast<std::int32_t*>(nullptr), KIND_ITEM,
                                       OPEN_WRITE, static_cast<::host::item_attribute_block*>(nullptr));
  if (!st_failed(st)) {
    argument_item yourself[2] = {make_address_item(0, ITEM_ADDRESS, item), make_address_item(0, ITEM_ADDRESS, table)};
    st = send_method(object, OM_PERSIST_YOURSELF, 2, yourself);
    if (st_failed(host_call<::host::xysclos_slot>(item, 1u)) && !st_failed(st)) st = ST_PERSIST_FAILED;
  }
  const bool no_strings = table->next == 0;
  argument_item release = make_address_item(0, ITEM_ADDRESS, table);
  if (st_failed(send_method(manager, OM_DEL_STRING_TABLE, 1, &release)) && !st_failed(st)) st = ST_PERSIST_FAILED;
  if (!st_failed(st) && no_strings) {
    void* member = nullptr;
    st = host_call<::host::xysopen_slot>(directory, &member, strings, static_cast<std::int32_t>(sizeof strings - 1),
                                         static_cast<std::int32_t*>(nullptr), KIND_ITEM, OPEN_WRITE,
                                         static_cast<::host::item_attribute_block*>(nullptr));
    if (!st_failed(st)) {
      st = host_call<::host::xyswrit_slot>(member, "s", 0);
      if (st_failed(host_call<::host::xysclos_slot>(member, 1u)) && !st_failed(st)) st = ST_PERSIST_FAILED;
    }
  }
  return st_failed(st) ? ST_PERSIST_FAILED : ST_OK;
}

status_t accepted(void*, const method_context*, std::int32_t, std::int32_t, argument_item*) { return ST_OK; }

status_t not_supported(void*, const method_context*, std::int32_t, std::int32_t, argument_item*) {
  return ST_NOT_IMPLEMENTED;
}

status_t write_source(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items);

method_function* template_method(const std::string&, std::int32_t id) {
  switch (id) {
    case OM_PERSIST:
      return &persist;
    case OM_PERSIST_YOURSELF:
      return &persist_yourself;
    case OM_WRITE_SOURCE:
      return &write_source;
    case OM_SEMANTIC:
    case OM_PARSE:
      return &accepted;
    default:
      return &not_supported;
  }
}

// ---- source text ----

// One statement at a time to the writer: words (texts) and controls.
class statement {
 public:
  explicit statement(void* writer) : writer_(writer) {}
  statement& word(std::string w) {
    words_.push_back(std::move(w));
    items_.push_back(argument_item{});
    return *this;
  }
  statement& control(std::int32_t c) {
    items_.push_back(make_int_item(0, c));
    words_.emplace_back();
    return *this;
  }
  status_t send() {
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (items_[i].type != ITEM_INT)
        items_[i] = make_text_item(0, words_[i].data(), static_cast<std::uint16_t>(std::min<std::size_t>(words_[i].size(), 0xFFFF)));
    status_t st = items_.empty() ? ST_OK : send_method(writer_, OM_ADD, static_cast<std::int32_t>(items_.size()), items_.data());
    items_.clear();
    words_.clear();
    return st;
  }

 private:
  void* writer_;
  std::vector<std::string> words_;
  std::vector<argument_item> items_;
};

std::string handle_text(const template_block* b, text_handle h) {
  const char* t = nullptr;
  std::int32_t n = 0;
  if (h == nullptr || st_failed(host_call<qisgstr_slot>(b->string_manager, h, &t, &n)) || t == nullptr || n <= 0)
    return std::string();
  return std::string(t, static_cast<std::size_t>(n));
}

std::string quoted(const std::string& text) {
  std::string q = "\"";
  for (char c : text) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// The selector name of an attribute id, lower case; the id itself when the
// host has no name for it.
std::string selector(std::int32_t id) {
  std::int32_t n = 0;
  const char* name = host_call<::host::wobsels_slot>(id, &n);
  std::string s = name != nullptr && n > 0 ? std::string(name, static_cast<std::size_t>(n)) : std::string();
  if (s.empty() || s == "UNKNOWN") return "attr" + std::to_string(id);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string number_text(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.15g", v);
  return b;
}

std::string item_text(const template_block* b, const argument_item& i) {
  switch (i.type) {
    case ITEM_BYTE: case ITEM_SHORT: case ITEM_INT: case ITEM_LONG:
      return std::to_string(i.value);
    case ITEM_DOUBLE:
      return number_text(i.real);
    case ITEM_BOOLEAN:
      return i.boolean.bit != 0 ? "ON" : "OFF";
    case ITEM_TEXT:
      return quoted(std::string(static_cast<const char*>(i.counted.address), i.counted.address != nullptr ? i.counted.length : 0));
    case ITEM_TEXT_HANDLE:
      return quoted(handle_text(b, static_cast<text_handle>(i.address)));
    default:
      return std::string();
  }
}

// The booleans this template set itself, by the attribute rows of its class
// chain.
status_t write_booleans(statement& out, void* object, const template_block* b) {
  std::set<std::int32_t> bits;
  for (const class_record* c = static_cast<object_header*>(object)->cls; c != nullptr; c = c->parent)
    for (const attribute_row& a : class_attributes(host::current(), c)) {
      if (a.type != ITEM_BOOLEAN || a.bit < 0 || a.bit >= qis::TEMPLATE_BIT_BYTES * 8 || !bits.insert(a.bit).second) continue;
      if ((b->was_set_bits[a.bit / 8] & qis::bit_mask(a.bit)) == 0) continue;
      const bool on = (b->value_bits[a.bit / 8] & qis::bit_mask(a.bit)) != 0;
      if (status_t st = out.word(selector(a.keyword_id)).word("=").word(on ? "ON" : "OFF").control(CONTROL_END_STATEMENT).send();
          st_failed(st))
        return st;
    }
  return ST_OK;
}

std::string style_value_text(const template_block* b, const style_attribute* r) {
  const tmpl::style_value& v = r->value;
  switch (r->kind) {
    case tmpl::STYLE_REF:
      return handle_text(b, v.reference.element) + "('" +
             (v.reference.attribute_id != 0 ? selector(v.reference.attribute_id) : handle_text(b, v.reference.attribute)) + "')";
    case tmpl::STYLE_COLOR:
      return handle_text(b, v.colour.written);
    case tmpl::STYLE_FONT:
      return "(" + quoted(handle_text(b, v.font.face)) + ", " + handle_text(b, v.font.size.text) + ")";
    case tmpl::STYLE_DIMENSION: {
      const std::string t = handle_text(b, v.dimension.dimension.text);
      return t.empty() ? number_text(v.dimension.dimension.number) : t;
    }
    case tmpl::STYLE_TEXT:
    case tmpl::STYLE_TEXT_REF:
      return quoted(handle_text(b, v.text.text));
    case tmpl::STYLE_BOOLEAN:
      return v.word.value > 0 ? "ON" : v.word.value == 0 ? "OFF" : "AUTO";
    case tmpl::STYLE_JUST:
      return std::string(1, static_cast<char>(v.word.value));
    case tmpl::STYLE_WEIGHT:
      return std::to_string(v.font.weight);
    case tmpl::STYLE_FONT_STYLE:
      return std::to_string(v.font.style);
    case tmpl::STYLE_FONT_WIDTH:
      return std::to_string(v.font.width);
    default:
      return "_UNDEF_";
  }
}

// The template's own settings: parent, typed attributes, booleans, then
// what its class adds (table lists, style values).
status_t write_settings(statement& out, void* object, const method_context* context) {
  const template_block* b = module_block<template_block>(object, context);
  for (const qis::attribute_record* r = b->attributes; r != nullptr; r = r->next) {
    if (!storable_type(r->item.type) || (r->flag != 0 && r->item.type != ITEM_TEXT_HANDLE)) continue;
    const std::string value = item_text(b, r->item);
    if (value.empty()) continue;
    if (r->item.key == KEY_PARENT) {
      out.word("parent").word("=").word(handle_text(b, static_cast<text_handle>(r->item.address)));
    } else if (r->item.key != KEY_NAME) {
      out.word(selector(r->item.key)).word("=").word(value);
    } else {
      continue;
    }
    if (status_t st = out.control(CONTROL_END_STATEMENT).send(); st_failed(st)) return st;
  }
  if (status_t st = write_booleans(out, object, b); st_failed(st)) return st;
  const std::string cls = object_class_name(object);
  if (cls == "TEMPLATE.TABLE") {
    static const char* const words[qis::TABLE_LISTS] = {"column", "row", "header", "footer", "cell", "list"};
    const auto* t = module_block<qis::table_block>(object, context);
    for (int i = 0; i < qis::TABLE_LISTS; ++i) {
      if (t->tails[i] == nullptr) continue;
      out.word(words[i]);
      const qis::table_list_node* n = t->tails[i]->next;
      std::size_t k = 0;
      do {
        out.word(handle_text(b, n->name));
        n = n->next;
      } while (n != t->tails[i]->next && ++k < 0xFFFF);
      if (status_t st = out.control(CONTROL_END_STATEMENT).send(); st_failed(st)) return st;
    }
  }
  if (cls == "TEMPLATE.STYLE") {
    const auto* s = module_block<qis::style_block>(object, context);
    if (s->from_name != nullptr)
      if (status_t st = out.word("from").word(handle_text(b, s->from_name)).control(CONTROL_END_STATEMENT).send(); st_failed(st))
        return st;
    for (bool deferred : {false, true})
      for (const style_attribute* r : own_style_records(s, deferred)) {
        out.word(r->id != 0 ? selector(r->id) : quoted(handle_text(b, r->name))).word("=").word(style_value_text(b, r));
        if (status_t st = out.control(CONTROL_END_STATEMENT).send(); st_failed(st)) return st;
      }
  }
  return ST_OK;
}

// The define blocks of the template's children, each with its own body.
status_t write_children(statement& out, void* writer, const argument_item* items, const template_block* b) {
  const std::set<const void*> by_name = names_restored_by_name(b);
  std::vector<const qis::attribute_record*> children;
  for (const qis::attribute_record* r = b->links; r != nullptr; r = r->next)
    if (is_child(r, by_name)) children.push_back(r);
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    void* child = qis::link_cell(const_cast<qis::attribute_record*>(*it))->object;
    if (child_class_index(child) == 0) continue;
    std::string kind = object_class_name(child).substr(9);
    for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    status_t st = out.word("define").word(kind).word(handle_text(b, static_cast<text_handle>((*it)->item.address)))
                      .control(CONTROL_END_STATEMENT).control(CONTROL_BODY).send();
    for (std::int32_t pass : {SOURCE_SETTINGS, 0}) {
      if (st_failed(st)) break;
      argument_item body[3] = {make_address_item(0, ITEM_OBJECT, writer), items[1], make_int_item(0, pass)};
      if (++child_depth > MAX_CHILD_DEPTH)
        st = ST_NOT_IMPLEMENTED;
      else
        st = send_method(child, OM_WRITE_SOURCE, 3, body);
      --child_depth;
    }
    if (!st_failed(st)) st = out.control(CONTROL_END_BODY).word("end").control(CONTROL_END_STATEMENT).send();
    if (st_failed(st)) return st;
  }
  return ST_OK;
}

status_t write_source(void* object, const method_context* context, std::int32_t, std::int32_t count,
                      argument_item* items) {
  if (count < 3 || items == nullptr || items[0].address == nullptr) return ST_TOO_FEW_ITEMS;
  statement out(items[0].address);
  if (items[2].value == SOURCE_SETTINGS) return write_settings(out, object, context);
  return write_children(out, items[0].address, items, module_block<template_block>(object, context));
}

installer install_library([](host& h) { install_template_writer(h); });

}  // namespace

void install_template_writer(host& h) { supply_class_library(h, TEMPLATE_LIBRARY, &template_method); }

}  // namespace platform
