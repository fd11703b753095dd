// Restoring a template from its directory in a template store: the string
// table, then the definition item "_def_" read section by section through
// a tag stream, the parent template, and the indexes of own and inherited
// settings.
//
// "_def_" holds one section per class, the base class's first. Offsets
// count from the start of the item; integers are little-endian; a u16 is
// read at the next 2-aligned offset, a u32 at the next 4-aligned one; a
// byte run follows its length unaligned. A text is a u16 index into the
// template's "_strings_" table; a parameter item is one parameter_block
// item (runtime/persistence.cpp). Section of TEMPLATE.TEMPLATE, a sequence
// of tagged entries in any order, ended by tag 614:
//
//   tag  payload                                     effect
//   613  u32                                         ignored
//   105  u32 n (at most 14), n bytes                 first n bytes of the value bits
//   615  u32 n (at most 14), n bytes                 first n bytes of the was-set bits
//   628  u32 A, u32 D, u32 L                         A + D + L records: attributes,
//                                                    dynamic booleans, links
//   622  A parameter items; after each of type 66    the A attribute records
//        a u32 value kind
//   623  D parameter items                           the D dynamic boolean records
//   144  L children, each: a parameter item (name),  the L link records, filled from
//        u16 flag, s16 class index, the child's data the last to the first
//   630  a conditional_format_list                   conditional-format list A
//   631  a conditional_format_list                   conditional-format list B
//   1814 u32 c1, u32 c2, u32 c3, then c1 + c2 + c3    three lists of source strings
//        pairs of texts
//   614  none                                        end of the section
//
// 628 comes before 622, 623 and 144. A class index below 0 names a built-in
// template class (-1 COLUMN, -2 TITLE, -3 TABLE, -4 TREE, -5 STYLE) whose
// child reads its own sections from this stream next; an index of 0 or more
// means the child's data is an object reference with the object's data.
// Any other tag ends the section as damaged.
#include "runtime/methods.h"
#include "templates/definition_stream.h"

#include <cstddef>
#include <cstring>

#include "host/ids.h"
#include "host/item_store_services.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/types.h"
#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/string_tables.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "runtime/trace.h"
#include "templates/template_base.h"

namespace qis {

namespace {

constexpr std::int32_t PARENT_OF_OTHER_CLASS = 48;
constexpr std::int32_t NAMED_TEMPLATE_NOT_RESTORED = 44;
constexpr std::int32_t PARENT_NOT_FOUND = 186;
constexpr std::int32_t PARENT_CYCLE = 190;

constexpr status_t STATUS_MASK = 0x803FFFFF;
// Least stream bytes of one parameter item (key and type), and of one child
// (its name item, flag and class index): bounds the counts of 628.
constexpr std::uint64_t LEAST_ITEM_BYTES = 4;
constexpr std::uint64_t LEAST_CHILD_BYTES = 8;
// Deepest ancestor chain the indexing follows (a resolved chain has no
// cycle; this only bounds the walk).
constexpr std::int32_t MAX_ANCESTORS = 1024;

const char* const cached_names[] = {"COLUMN", "TITLE", "TABLE", "TREE", "STYLE"};

// Nesting of children restoring from the same stream.
thread_local std::int32_t restore_depth = 0;
struct depth_guard {
  bool too_deep;
  depth_guard() : too_deep(++restore_depth > MAX_NESTING) {}
  ~depth_guard() { --restore_depth; }
  depth_guard(const depth_guard&) = delete;
  depth_guard& operator=(const depth_guard&) = delete;
};

struct part {
  attribute_record* records = nullptr;
  std::uint32_t count = 0;
};

struct section {
  void* object;
  template_block* b;
  tag_stream* stream;
  string_table_record* table;
  argument_item* items;  // the four items of OM_RESTORE_YOURSELF
  part attributes, dynamics, links;
  text_handle parent_name = nullptr;
  bool parent_named = false;
};

status_t read_counts(section& s) {
  std::uint32_t a = 0, d = 0, l = 0;
  status_t st = read_u32(s.stream, &a);
  if (!st_failed(st)) st = read_u32(s.stream, &d);
  if (!st_failed(st)) st = read_u32(s.stream, &l);
  if (st_failed(st)) return st;
  const std::uint64_t least = (static_cast<std::uint64_t>(a) + d) * LEAST_ITEM_BYTES + l * LEAST_CHILD_BYTES;
  if (least > bytes_left(s.stream)) return ST_BAD_STREAM;
  const std::uint64_t total = static_cast<std::uint64_t>(a) + d + l;
  if (total == 0) return ST_OK;
  auto* records = static_cast<attribute_record*>(
      template_array(s.b, static_cast<std::uint32_t>(total * sizeof(attribute_record))));
  if (records == nullptr) return ST_NO_MEMORY;
  for (std::uint64_t i = 0; i < total; ++i) records[i].in_array = 1;
  s.attributes = {records, a};
  s.dynamics = {records + a, d};
  s.links = {records + a + d, l};
  prepend_array(records, a, &s.b->attributes);
  prepend_array(records + a, d, &s.b->dynamic_booleans);
  prepend_array(records + a + d, l, &s.b->links);
  return ST_OK;
}

status_t read_item(section& s, attribute_record* r, bool with_inline) {
  r->restored = 1;
  return qisrspb(s.stream, &r->item, s.b->pool, s.table, s.items[2].address, s.items[3].address,
                 with_inline ? reinterpret_cast<argument_item*>(r->inline_area) : nullptr);
}

// A text attribute of kind 2 names a template: restored through the
// template path manager and linked under the name.
void restore_named(section& s, attribute_record* r) {
  auto name = static_cast<text_handle>(r->item.address);
  void* path_manager = s.items[2].address;
  argument_item ask[4] = {make_address_item(0, ITEM_TEXT_HANDLE, r->item.address),
                          make_address_item(0, ITEM_OBJECT, s.b->string_manager),
                          make_address_item(r->item.key, ITEM_OBJECT, s.items[3].address),
                          make_address_item(0, ITEM_OBJECT, nullptr)};
  status_t st = path_manager != nullptr && name != nullptr ? wobmth(path_manager, nullptr, OM_RESTORE, 4, ask)
                                                           : ST_NOT_FOUND;
  if (st_failed(st) || ask[3].address == nullptr) {
    log_handle_text(NAMED_TEMPLATE_NOT_RESTORED, s.b, name);
    return;
  }
  argument_item link[2] = {make_address_item(0, ITEM_TEXT_HANDLE, r->item.address),
                           make_address_item(0, ITEM_OBJECT, ask[3].address)};
  if (st_failed(wobmth(s.object, nullptr, OM_SET_OBJ, 2, link))) return;
  if (attribute_record* l = find_indexed(s.b->link_index, name_identity(name)); l != nullptr) l->flag = 1;
}

status_t read_attributes(section& s) {
  part p = s.attributes;
  if (p.records == nullptr) return ST_BAD_STREAM;
  s.attributes = {};
  s.b->attribute_count += p.count;
  for (std::uint32_t i = 0; i < p.count; ++i) {
    attribute_record* r = &p.records[i];
    if (status_t st = read_item(s, r, true); st_failed(st)) return st;
    if (r->item.type != ITEM_TEXT_HANDLE) continue;
    std::uint32_t kind = 0;
    if (status_t st = read_u32(s.stream, &kind); st_failed(st)) return st;
    set_value_kind(r, kind);
    if (kind == VALUE_KIND_TEMPLATE_NAME) restore_named(s, r);
    if (r->item.key == KEY_PARENT) {
      s.parent_name = static_cast<text_handle>(r->item.address);
      s.parent_named = true;
    } else if (r->item.key == KEY_NAME) {
      s.b->name = static_cast<text_handle>(r->item.address);
    }
  }
  return ST_OK;
}

status_t read_dynamics(section& s) {
  part p = s.dynamics;
  if (p.records == nullptr) return ST_BAD_STREAM;
  s.dynamics = {};
  for (std::uint32_t i = 0; i < p.count; ++i)
    if (status_t st = read_item(s, &p.records[i], true); st_failed(st)) return st;
  return ST_OK;
}

status_t read_children(section& s) {
  part p = s.links;
  if (p.records == nullptr) return ST_BAD_STREAM;
  s.links = {};
  s.b->link_count += p.count;
  session_control_block* session = s.b->base.session != nullptr ? s.b->base.session : qisggcb(nullptr);
  for (std::uint32_t k = p.count; k-- > 0;) {
    attribute_record* r = &p.records[k];
    if (status_t st = read_item(s, r, false); st_failed(st)) return st;
    std::uint16_t flag = 0, index = 0;
    status_t st = read_u16(s.stream, &flag);
    if (!st_failed(st)) st = read_u16(s.stream, &index);
    if (st_failed(st)) return st;
    r->flag = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(flag)));
    const std::int32_t class_index = static_cast<std::int16_t>(index);
    void* child = nullptr;
    if (class_index < 0) {
      if (class_index < -5 || session == nullptr || session->root == nullptr) return ST_BAD_STREAM;
      const char* name = cached_names[-class_index - 1];
      argument_item make[5] = {make_text_item(KEY_FAMILY, "TEMPLATE", 8), text_item(KEY_CLASS, name),
                               make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                               make_address_item(KEY_POOL, ITEM_ADDRESS, s.b->pool),
                               make_address_item(KEY_STRING_MANAGER, ITEM_OBJECT, s.b->string_manager)};
      if (st_failed(st = wobmth(session->root, nullptr, OM_NEW_INSTANCE, 5, make))) return st;
      child = make[2].address;
      if (child == nullptr) return ST_NO_MEMORY;
      // Linked first, so that a child that fails to restore still goes with
      // its template.
      chain_cell(link_cell(r), child);
      r->child = 1;
      st = wobmth(child, nullptr, OM_RESTORE_YOURSELF, 4, s.items);
    } else {
      st = qisrsob(s.stream, s.b->pool, &child, s.table, s.items[2].address, s.items[3].address);
      if (child != nullptr) {
        chain_cell(link_cell(r), child);
        r->child = 1;
      }
    }
    if (st_failed(st)) return st;
  }
  return ST_OK;
}

status_t read_bits(section& s, std::uint8_t* bits) {
  std::uint32_t n = 0;
  if (status_t st = read_u32(s.stream, &n); st_failed(st)) return st;
  if (n > TEMPLATE_BIT_BYTES) return ST_BAD_STREAM;
  std::uint8_t run[TEMPLATE_BIT_BYTES] = {};
  status_t st = read_bytes(s.stream, run, n);
  std::memcpy(bits, run, n);  // cleared when the run is short
  return st;
}

status_t set_internal(section& s, std::int32_t key, void* value) {
  argument_item item = make_address_item(static_cast<std::uint16_t>(-key), ITEM_ADDRESS, value);
  return wobmth(s.object, nullptr, OM_SET_ATTRIBUTES, 1, &item);
}

status_t read_conditional(section& s, conditional_format** list, std::int32_t internal_key) {
  if (*list != nullptr) qisdelf(nullptr, list, s.b->pool);
  if (status_t st = qissgrf(list, s.b->pool, s.stream, s.table); st_failed(st)) return st;
  return set_internal(s, internal_key, *list);
}

status_t read_source_lists(section& s) {
  std::uint32_t counts[3] = {};
  for (std::uint32_t& c : counts)
    if (status_t st = read_u32(s.stream, &c); st_failed(st)) return st;
  const std::uint64_t pairs = static_cast<std::uint64_t>(counts[0]) + counts[1] + counts[2];
  if (pairs * 4 > bytes_left(s.stream)) return ST_BAD_STREAM;
  session_control_block* session = s.b->base.session;
  const bool keep = session != nullptr && (session->flags & KEEP_SOURCE_SWITCH) != 0;
  if (!keep) {
    for (std::uint64_t i = 0; i < pairs * 2; ++i) {
      std::uint16_t ignored = 0;
      if (status_t st = read_u16(s.stream, &ignored); st_failed(st)) return st;
    }
    return ST_OK;
  }
  source_pair* nodes = nullptr;
  if (pairs > 0) {
    nodes = static_cast<source_pair*>(
        template_array(s.b, static_cast<std::uint32_t>(pairs * sizeof(source_pair))));
    if (nodes == nullptr) return ST_NO_MEMORY;
  }
  if (s.b->source == nullptr) {
    s.b->source = static_cast<source_strings*>(template_array(s.b, sizeof(source_strings)));
    if (s.b->source == nullptr) return ST_NO_MEMORY;
  }
  source_pair* list = nodes;
  for (int j = 0; j < 3; ++j) {
    const std::uint32_t n = counts[j];
    // The first pair read becomes the last node.
    for (std::uint32_t i = 0; i + 1 < n; ++i) list[i].next = &list[i + 1];
    s.b->source->lists[j] = n > 0 ? list : nullptr;
    for (std::uint32_t k = 0; k < n; ++k) {
      source_pair* node = &list[n - 1 - k];
      std::uint16_t first = 0, second = 0;
      status_t st = read_u16(s.stream, &first);
      if (!st_failed(st)) st = read_u16(s.stream, &second);
      if (!st_failed(st)) st = qisrstr(s.table, &node->first, first);
      if (!st_failed(st)) st = qisrstr(s.table, &node->second, second);
      if (st_failed(st)) return st;
    }
    list += n;
  }
  return ST_OK;
}

// The parent named by the stream, linked while its attribute was read.
void resolve_parent(section& s) {
  if (!s.parent_named) return;
  template_block* b = s.b;
  attribute_record* link =
      s.parent_name != nullptr ? find_indexed(b->link_index, name_identity(s.parent_name)) : nullptr;
  void* parent = link != nullptr ? link_cell(link)->object : nullptr;
  if (parent != nullptr &&
      static_cast<object_header*>(parent)->cls != static_cast<object_header*>(s.object)->cls) {
    host::xpmlog(TEMPLATE_MESSAGES, PARENT_OF_OTHER_CLASS, 0, nullptr);
    unchain_cell(link_cell(link));
    parent = nullptr;
  }
  if (parent != nullptr) {
    b->parent = parent;
    if (parent_cycle(s.object)) {
      log_handle_text(PARENT_CYCLE, b, b->name);
      b->parent = nullptr;
      unchain_cell(link_cell(link));
      parent = nullptr;
    }
  }
  if (parent == nullptr) {
    b->parent = nullptr;
    log_handle_text(PARENT_NOT_FOUND, b, s.parent_name);
  }
}

std::uint64_t link_key(const attribute_record* r) {
  return r->item.type == ITEM_TEXT_HANDLE ? name_identity(static_cast<text_handle>(r->item.address)) : 0;
}

// The template's own records first, then each ancestor's: the first record
// of a key stays, so nearer settings hide farther ones.
status_t index_all(section& s) {
  template_block* b = s.b;
  for (int pass = 0; pass < 2; ++pass) {
    void* t = s.object;
    for (std::int32_t depth = 0; t != nullptr && depth < MAX_ANCESTORS; ++depth) {
      template_block* tb = template_of(t);
      for (attribute_record* r = pass == 0 ? tb->attributes : tb->links; r != nullptr; r = r->next) {
        status_t st = pass == 0 ? index_record(b, &b->attribute_index,
                                               static_cast<std::uint64_t>(r->item.key), r, false)
                                : index_record(b, &b->link_index, link_key(r), r, false);
        if (st_failed(st)) return st;
      }
      t = tb->parent;
    }
  }
  return ST_OK;
}

status_t read_part(section& s, std::uint16_t tag) {
  switch (tag) {
    case TAG_SKIP: {
      std::uint32_t ignored = 0;
      return read_u32(s.stream, &ignored);
    }
    case TAG_BOOL_VALUES:
      return read_bits(s, s.b->value_bits);
    case TAG_BOOL_SET: {
      status_t st = read_bits(s, s.b->was_set_bits);
      if (!st_failed(st)) st = set_internal(s, KEY_BOOL_SET_INTERNAL, s.b->was_set_bits);
      return st;
    }
    case TAG_COUNTS:
      return read_counts(s);
    case TAG_ATTRIBUTES:
      return read_attributes(s);
    case TAG_PARMBLOCKS:
      return read_dynamics(s);
    case TAG_CHILDREN:
      return read_children(s);
    case TAG_CONDFMT_A:
      return read_conditional(s, &s.b->conditional_a, KEY_CONDFMT_A_INTERNAL);
    case TAG_CONDFMT_B:
      return read_conditional(s, &s.b->conditional_b, KEY_CONDFMT_B_INTERNAL);
    case TAG_SOURCE_LISTS:
      return read_source_lists(s);
    default:
      return ST_BAD_STREAM;
  }
}

status_t read_section(section& s) {
  return read_section_parts(s.stream, [&s](std::uint16_t tag) { return read_part(s, tag); });
}

}  // namespace

status_t tmpl_restore_yourself(void* object, const method_context* context, std::int32_t id,
                               std::int32_t count, argument_item* items) {
  if (count < 4 || items == nullptr || items[0].address == nullptr) return too_few_items(object, id);
  template_block* b = module_block<template_block>(object, context);
  trace_scope trace(&b->base, context->cls, id);
  depth_guard guard;
  if (guard.too_deep) return ST_BAD_STREAM;
  section s{object,
            b,
            static_cast<tag_stream*>(items[0].address),
            static_cast<string_table_record*>(items[1].address),
            items,
            {},
            {},
            {}};
  status_t st = read_section(s);
  // What was read stands: the parent and the indexes are made either way.
  resolve_parent(s);
  status_t indexed = index_all(s);
  return st_failed(st) ? st : indexed;
}

status_t tmpl_restore(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items) {
  if (count < 4 || items == nullptr) return too_few_items(object, id);
  template_block* b = module_block<template_block>(object, context);
  trace_scope trace(&b->base, context->cls, id);
  if (b->string_manager == nullptr) b->string_manager = items[1].address;
  void* directory = items[0].address;
  argument_item load[4] = {make_address_item(0, ITEM_ADDRESS, nullptr),
                           make_address_item(0, ITEM_ADDRESS, directory), make_text_item(0, "_strings_", 9),
                           make_int_item(0, TABLE_READ)};
  status_t st = b->string_manager != nullptr ? wobmth(b->string_manager, nullptr, OM_STRING_TABLE, 4, load)
                                             : ST_BAD_STREAM;
  if (!st_failed(st)) {
    auto* table = static_cast<string_table_record*>(load[0].address);
    void* token = nullptr;
    tag_stream cursor{};
    st = host::xysopen(directory, &token, "_def_", 5, nullptr, 16, 0x40001, &cursor);
    if (!st_failed(st)) {
      cursor.generations = 0;
      argument_item restore[4] = {make_address_item(0, ITEM_ADDRESS, &cursor),
                                  make_address_item(0, ITEM_ADDRESS, table),
                                  make_address_item(0, ITEM_OBJECT, items[2].address),
                                  make_address_item(items[3].key, ITEM_OBJECT, items[3].address)};
      st = wobmth(object, nullptr, OM_RESTORE_YOURSELF, 4, restore);
    }
    argument_item release = make_address_item(0, ITEM_ADDRESS, table);
    wobmth(b->string_manager, nullptr, OM_DEL_STRING_TABLE, 1, &release);
    if (token != nullptr) host::xysclos(token, 1);
  }
  if (st_failed(st) && (st & STATUS_MASK) != ST_BAD_STREAM) {
    host::xprrlog(0, st);
    st = ST_BAD_STREAM;
  }
  return st_failed(st) ? st : ST_OK;
}

}  // namespace qis
