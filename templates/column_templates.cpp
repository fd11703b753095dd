// Column, title, table and tree templates: class records, constructors and
// the restore of each class's own section of "_def_".
//
// Same cursor rules as the base section (definition_stream.cpp): a u16 or
// s16 at the next 2-aligned offset, a u32 at the next 4-aligned one, a byte
// run unaligned; a text is a u16 index into the template's "_strings_"
// table. Each section follows its parent's and is ended by tag 614.
//
// TEMPLATE.COLUMN:
//   tag   payload                                   effect
//   613   u32                                       ignored
//   283   u32 T, u32 K, K chunks {u32 n, n bytes}   the chunks joined into T bytes
//                                                   (their sum at most T); bytes 4..T
//                                                   hold a stored WHERE tree: the
//                                                   column's expression
//   1811  text                                      the column text
// TEMPLATE.TITLE:
//   613   u32                                       ignored
//   577, 578, 579  text                             the three title texts
// TEMPLATE.TABLE:
//   613   u32                                       ignored
//   376 columns, 1371 rows, 267 headers, 595 footers, 597 cells, 599 sixth list:
//         u16 N; N = 0 ends the tag; then N nodes: s16 has-label, s16 kind,
//         text name, and the label text when has-label is nonzero
// Any other tag ends the section as damaged.
#include "runtime/methods.h"
#include "templates/column_templates.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <span>

#include "host/ids.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/supervisor_memory.h"
#include "host/supervisor_messages.h"
#include "host/types.h"
#include "host/where_node.h"
#include "host/where_table.h"
#include "runtime/class_definition.h"
#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/stored_where.h"
#include "runtime/string_tables.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "runtime/text_service.h"
#include "runtime/unique_names.h"
#include "templates/definition_stream.h"

namespace qis {

namespace {

// Passed to qisuniq as the length limit for column headings. Only headings that the column itself
// exported go through it; a heading taken from a name is stored as it is.
constexpr std::int32_t HEADING_MAX = 32;
constexpr std::int32_t NOT_OF_EXPECTED_CLASS = 45;  // a named template restored is of another class
// Sizes are in pointers, not bytes. With 8-byte pointers 16 words are 128 bytes and 26 words are
// 208; make_source_record raises the size to that of source_strings when it is smaller.
constexpr std::uint32_t SOURCE_WORDS_TITLE = 16;
constexpr std::uint32_t SOURCE_WORDS_TABLE = 26;
// Three 2-byte fields. The optional label adds 2 more, so this is a lower bound, used only to
// refuse node counts the stream cannot hold.
constexpr std::uint32_t LEAST_NODE_BYTES = 6;  // has-label, kind, name

// Offset of the flag bytes inside template_block, shared by the boolean rows built through
// boolean_row; the bit number alone tells these rows apart.
#define BIT_SET static_cast<std::int32_t>(offsetof(template_block, value_bits))

// Bit numbers count from the start of value_bits, eight to a byte: bit 73 lies in byte 9. The
// number must be the one in the class's template_boolean table, because the constructors set the
// same bits directly.
constexpr attribute_row boolean_row(std::int32_t id, std::int32_t bit) {
  return {.keyword_id = id,
          .block_offset = BIT_SET,
          .access = ATTRIBUTE_READ_WRITE,
          .type = ITEM_BOOLEAN,
          .bit = bit};
}

// ---- booleans of each class ----

const template_boolean column_booleans[] = {
    {2907, 73, false},
    {KEY_TMPL_FLAG_249, 6, true},
    {102, 7, false},
    {250, 8, false},
    {251, 16, false},
    {KEY_TMPL_FLAG_252, 47, false},
    {KEY_TMPL_FLAG_253, 26, false},
    {KEY_TMPL_FLAG_254, 22, false},
    {KEY_TMPL_FLAG_255, 4, false},
    {KEY_TMPL_FLAG_256, 3, false},
    {KEY_TMPL_FLAG_257, 45, false},
    {258, 53, false},
    {259, 57, false},
    {260, 56, false},
    {3033, 76, false},
    {261, 51, true},
    {KEY_TMPL_FLAG_2241, 64, false},
    {KEY_TMPL_FLAG_2276, 65, false},
};
// A bit number has no meaning across classes: bit 6 answers to KEY_TMPL_FLAG_575 here, but to
// KEY_TMPL_FLAG_249 in columns and tables. There are 19 entries, one more than ROWS expands, so
// title_attributes must add the last one by hand.
const template_boolean title_booleans[] = {
    {567, 49, false},
    {568, 48, false},
    {569, 50, false},
    {KEY_TMPL_FLAG_252, 47, false},
    {570, 9, false},
    {571, 10, false},
    {572, 11, false},
    {KEY_TMPL_FLAG_573, 15, false},
    {KEY_TMPL_FLAG_256, 3, false},
    {KEY_TMPL_FLAG_255, 4, false},
    {574, 13, false},
    {KEY_TMPL_FLAG_253, 26, false},
    {KEY_TMPL_FLAG_421, 2, true},
    {KEY_TMPL_FLAG_575, 6, false},
    {KEY_PAGE, 1, true},
    {576, 14, false},
    {KEY_TMPL_FLAG_257, 45, false},
    {1865, 63, false},
    {2785, 72, true},
};
// Holds exactly the 18 entries that ROWS indexes. An entry added at the end would be declared by
// define but get no attribute row until table_attributes names it too.
const template_boolean table_booleans[] = {
    {582, 18, false},
    {583, 17, true},
    {584, 46, false},
    {KEY_TMPL_FLAG_256, 3, false},
    {KEY_TMPL_FLAG_255, 4, false},
    {KEY_TMPL_FLAG_249, 6, true},
    {585, 21, true},
    {KEY_TMPL_FLAG_573, 15, false},
    {KEY_TMPL_FLAG_254, 22, false},
    {587, 25, false},
    {588, 44, false},
    {589, 52, false},
    {590, 20, false},
    {591, 23, false},
    {592, 58, false},
    {593, 27, false},
    {594, 19, false},
    {KEY_TMPL_FLAG_2241, 64, false},
};
const template_boolean tree_booleans[] = {{634, 60, false}};

// Expands elements 0 to 17 and nothing else. A table with fewer than 18 entries would be indexed
// past its end, and entries beyond the eighteenth would be left out without an error.
#define ROWS(t)                                                                                             \
  boolean_row(t[0].id, t[0].bit), boolean_row(t[1].id, t[1].bit), boolean_row(t[2].id, t[2].bit),           \
      boolean_row(t[3].id, t[3].bit), boolean_row(t[4].id, t[4].bit), boolean_row(t[5].id, t[5].bit),       \
      boolean_row(t[6].id, t[6].bit), boolean_row(t[7].id, t[7].bit), boolean_row(t[8].id, t[8].bit),       \
      boolean_row(t[9].id, t[9].bit), boolean_row(t[10].id, t[10].bit), boolean_row(t[11].id, t[11].bit),   \
      boolean_row(t[12].id, t[12].bit), boolean_row(t[13].id, t[13].bit), boolean_row(t[14].id, t[14].bit), \
      boolean_row(t[15].id, t[15].bit), boolean_row(t[16].id, t[16].bit), boolean_row(t[17].id, t[17].bit)

const attribute_row column_attributes[] = {ROWS(column_booleans)};
// ROWS covers entries 0 to 17 of title_booleans; the extra row repeats entry 18, keyword 2785 on
// bit 72, and has to be kept in step with it.
const attribute_row title_attributes[] = {ROWS(title_booleans), boolean_row(2785, 72)};
const attribute_row table_attributes[] = {ROWS(table_booleans)};
// Served by an attribute handler: no place in the block.
const attribute_row tree_attributes[] = {
    {.keyword_id = 634, .block_offset = -1, .access = ATTRIBUTE_READ_WRITE, .type = ITEM_BOOLEAN, .bit = 60}};

#undef ROWS
#undef BIT_SET

// ---- method rows (library 1 = the second class library) ----

const method_declaration_row column_methods[] = {
    {.method_id = OM_NEW},
    {.method_id = OM_TEMPLATE_522, .library_index = 1},
    {.method_id = OM_SEMANTIC, .library_index = 1},
    {.method_id = OM_DELETE},
    {.method_id = OM_PERSIST_YOURSELF, .library_index = 1},
    {.method_id = OM_RESTORE_YOURSELF},
    {.method_id = OM_EXPORT, .redeclared_id = OM_EXPORT},
    {.method_id = OM_EXPORT_OBJ, .redeclared_id = OM_EXPORT_OBJ},
    {.method_id = OM_WRITE_SOURCE, .library_index = 1},
};
// Rows with neither a library index nor a redeclared id are the ones implemented here, and each
// needs an entry in title_bindings. No OM_DELETE is declared, since the title section stores
// nothing that needs a release of its own; a column declares one for its expression tree.
const method_declaration_row title_methods[] = {
    {.method_id = OM_NEW},
    {.method_id = OM_TEMPLATE_522, .library_index = 1},
    {.method_id = OM_SEMANTIC, .library_index = 1},
    {.method_id = OM_WRITE_SOURCE, .library_index = 1},
    {.method_id = OM_PERSIST_YOURSELF, .library_index = 1},
    {.method_id = OM_RESTORE_YOURSELF},
    {.method_id = OM_EXPORT, .redeclared_id = OM_EXPORT},
};
const method_declaration_row table_methods[] = {
    {.method_id = OM_NEW},
    {.method_id = OM_TEMPLATE_522, .library_index = 1},
    {.method_id = OM_SEMANTIC, .library_index = 1},
    {.method_id = OM_TEMPLATE_1812, .library_index = 1},
    {.method_id = OM_PARSE, .library_index = 1},
    {.method_id = OM_QUERY_STORE, .library_index = 1},
    {.method_id = OM_WRITE_SOURCE, .library_index = 1},
    {.method_id = OM_PERSIST_YOURSELF, .library_index = 1},
    {.method_id = OM_RESTORE_YOURSELF},
    {.method_id = OM_EXPORT, .redeclared_id = OM_EXPORT},
};
const method_declaration_row tree_methods[] = {
    {.method_id = OM_NEW},
    {.method_id = OM_TEMPLATE_522, .library_index = 1},
};

// Must match the rows of column_methods that have no library index and no redeclared id. OM_NEW is
// a class method because there is no instance yet when it runs: the constructor finds the new
// object in items[0].
const method_to_bind column_bindings[] = {
    {OM_NEW, &column_new, BIND_CLASS_METHOD},
    {OM_DELETE, &column_delete, BIND_INSTANCE_METHOD},
    {OM_RESTORE_YOURSELF, &column_restore_yourself, BIND_INSTANCE_METHOD},
};
const method_to_bind title_bindings[] = {
    {OM_NEW, &title_new, BIND_CLASS_METHOD},
    {OM_RESTORE_YOURSELF, &title_restore_yourself, BIND_INSTANCE_METHOD},
};
const method_to_bind table_bindings[] = {
    {OM_NEW, &table_new, BIND_CLASS_METHOD},
    {OM_RESTORE_YOURSELF, &table_restore_yourself, BIND_INSTANCE_METHOD},
};
const method_to_bind tree_bindings[] = {
    {OM_NEW, &tree_new, BIND_CLASS_METHOD},
};

// ---- shared helpers ----

void set_bits(template_block* b, std::initializer_list<std::int32_t> bits) {
  // ORs each bit into its byte and leaves the neighbours as they are: bit 51 goes to byte 6, bit
  // 21 to byte 2. There is no range check, so a bit number must lie within value_bits.
  for (std::int32_t bit : bits)
    b->value_bits[bit / 8] = static_cast<std::uint8_t>(b->value_bits[bit / 8] | bit_mask(bit));
}

// Negates the keyword id and keeps 16 bits, so 634 becomes 64902, which reads as -634 in a signed
// 16-bit field. Positive ids up to 32767 therefore cannot collide with their internal forms.
std::uint16_t internal_key(std::int32_t id) { return static_cast<std::uint16_t>(-id); }

// Passes null where a class may be named; the delete and restore methods below pass
// context->parent there instead, to hand a message on to the parent class.
status_t set_attributes(void* object, std::int32_t count, argument_item* items) {
  return wobmth(object, nullptr, OM_SET_ATTRIBUTES, count, items);
}

// A plain text attribute: the handle, then its value kind.
status_t set_text(void* object, std::int32_t id, text_handle h) {
  // Both items go in one message, so the text and the kind that tells how to read it are set
  // together. The const is cast away only because an item carries a plain void pointer.
  argument_item items[2] = {
      make_address_item(internal_key(id), ITEM_TEXT_HANDLE, const_cast<void*>(static_cast<const void*>(h))),
      make_int_item(internal_key(KEY_VALUE_KIND), static_cast<std::int32_t>(VALUE_KIND_PLAIN_TEXT))};
  return set_attributes(object, 2, items);
}

status_t set_view(void* object, const char* view) {
  argument_item item = text_item(internal_key(KEY_VIEW), view);
  return set_attributes(object, 1, &item);
}

// The base constructor through the parent class record; the object made.
status_t construct(const method_context* context, void* object, std::int32_t count, argument_item* items,
                   template_block** made) {
  *made = nullptr;
  // Runs before any work of the class itself. The new object comes back in items[0].address; the
  // object argument is what the constructor was called on and is not the template.
  status_t st = parent_new(context, object, count, items);
  if (st_failed(st)) return st;
  // A parent that reports success without handing back an object is answered as out of memory, so
  // callers may use items[0].address once this function has succeeded.
  if (count < 1 || items == nullptr || items[0].address == nullptr) return ST_NO_MEMORY;
  *made = template_of(items[0].address);
  // Gives back the parent's own status instead of ST_OK, so a status that is not a failure still
  // reaches the caller.
  return st;
}

// Reads that run off the stream are a damaged stream.
status_t get_u16(tag_stream* s, std::uint16_t* v) {
  // The exact reason of a failed read is dropped here. As the answer is already ST_BAD_STREAM,
  // as_bad_stream passes it on without logging it.
  return st_failed(read_u16(s, v)) ? ST_BAD_STREAM : ST_OK;
}
status_t get_u32(tag_stream* s, std::uint32_t* v) {
  return st_failed(read_u32(s, v)) ? ST_BAD_STREAM : ST_OK;
}

// Reads a 2-byte index and has qisrstr look it up in the string table. A failed lookup keeps its
// own status, unlike a failed read, so as_bad_stream can log it before turning it into a damaged
// stream.
status_t get_text(tag_stream* s, string_table_record* table, text_handle* out) {
  std::uint16_t index = 0;
  *out = nullptr;
  if (status_t st = get_u16(s, &index); st_failed(st)) return st;
  return qisrstr(table, out, index);
}

// Statuses other than a damaged stream are logged and answered as one.
status_t as_bad_stream(status_t st) {
  // A read past the end of the stream is a short stream, not a fault to log.
  if (st_code(st) == ST_FAIL) return ST_BAD_STREAM;
  // ST_BAD_STREAM passes unlogged. That also keeps a failure from being logged twice when
  // read_expression has already logged the real cause.
  if (st_failed(st) && st_code(st) != st_code(ST_BAD_STREAM)) {
    host::xprrlog(0, st);
    return ST_BAD_STREAM;
  }
  // Reached by successes and by ST_BAD_STREAM, both returned unchanged.
  return st;
}

// Item 0 is the stream, item 1 the string table, item 2 the path manager and item 3 an object
// passed on to OM_RESTORE. Only the first two addresses must be set: a missing path manager is
// dealt with in restore_by_name and costs only the parts restored by name.
bool valid_restore_items(std::int32_t count, const argument_item* items) {
  return count >= 4 && items != nullptr && items[0].address != nullptr && items[1].address != nullptr;
}

// Keep-source on and no record yet: a record of the given words.
status_t make_source_record(template_block* b, std::uint32_t words) {
  // Prefers the session recorded in the template and asks for the current one only when there is
  // none.
  session_control_block* session = b->base.session != nullptr ? b->base.session : qisggcb(nullptr);
  // An existing record is kept whatever its size, so the class that needs the larger one has to
  // call this before its parent's restore can create a record.
  if (session == nullptr || (session->flags & KEEP_SOURCE_SWITCH) == 0 || b->source != nullptr) return ST_OK;
  const std::uint32_t size = words * static_cast<std::uint32_t>(sizeof(void*));
  b->source = static_cast<source_strings*>(
      template_array(b, size < sizeof(source_strings) ? sizeof(source_strings) : size));
  // Logged here and answered as ST_BAD_STREAM because the restore methods return this status
  // directly, without going through as_bad_stream.
  if (b->source == nullptr) {
    host::xprrlog(0, ST_NO_MEMORY);
    return ST_BAD_STREAM;
  }
  return ST_OK;
}

// ---- column section ----

status_t read_expression(void* object, column_block* c, tag_stream* s, string_table_record* table) {
  // Joins the chunks into one buffer, builds a WHERE tree from it, has qisswi work on the tree
  // with the template's string table, and hands the result to the column both as c->expression and
  // as an attribute.
  std::uint32_t total = 0, chunks = 0;
  status_t st = get_u32(s, &total);
  if (!st_failed(st)) st = get_u32(s, &chunks);
  if (st_failed(st)) return st;
  // Every byte comes from the stream; the tree starts 4 bytes in.
  if (total < 4 || total > bytes_left(s) || chunks > bytes_left(s) / 4) return ST_BAD_STREAM;
  // The size was checked against the bytes left in the stream first, so a wrong total cannot ask
  // for more memory than the stream could fill.
  auto* joined = static_cast<std::uint8_t*>(template_array(&c->base, total));
  if (joined == nullptr) return ST_NO_MEMORY;
  std::uint32_t used = 0;
  // Traced for T = 100 and K = 2 with chunks of 60 and 40: used goes 0, 60, 100. Had the second
  // chunk been 50, it would exceed the 40 bytes still free and the stream would be refused.
  for (std::uint32_t i = 0; i < chunks; ++i) {
    std::uint32_t length = 0;
    if (st_failed(st = get_u32(s, &length))) return st;
    // Compared by subtraction, because used + length could wrap around in 32 bits. used never
    // exceeds total, so total - used cannot go below zero.
    if (length > total - used) return ST_BAD_STREAM;
    if (st_failed(read_bytes(s, joined + used, length))) return ST_BAD_STREAM;
    used += length;
  }
  // The owner is derived from the template's pool, and column_delete derives it the same way, so
  // the tree is freed under the task record it was built for.
  task_control_record* owner = host::xmpownr(c->base.pool);
  // A second expression replaces the first: the first tree is freed.
  if (c->expression != nullptr) host::xowrfret(owner, &c->expression);
  // Stays null until the new tree is complete. If a later step fails, column_delete then finds
  // nothing to free a second time.
  c->expression = nullptr;
  where_node* tree = nullptr;
  // total is at least 4 by the check above, so the length is never negative; a total of exactly 4
  // passes a length of 0.
  st = host::xowrtget(owner, joined + 4, static_cast<std::int32_t>(total - 4), &tree);
  if (!st_failed(st)) st = qisswi(tree, table, 0, owner);
  // The tree still belongs to this function here, as c->expression is not set yet, so a
  // half-finished tree has to be freed before leaving.
  if (st_failed(st)) {
    host::xprrlog(0, st);
    if (tree != nullptr) host::xowrfret(owner, &tree);
    return ST_BAD_STREAM;
  }
  // Ownership passes to the column block at this point. Should setting the attribute fail, the
  // tree is still reachable and column_delete frees it.
  c->expression = tree;
  argument_item item = make_address_item(internal_key(KEY_EXPRESSION), ITEM_ADDRESS, tree);
  return set_attributes(object, 1, &item);
}

// One pass of the loop handles one tag with its payload. Tags may come in any order, and the loop
// is left only by the end tag or by a failure.
status_t read_column_section(void* object, column_block* c, tag_stream* s, string_table_record* table) {
  for (;;) {
    std::uint16_t tag = 0;
    if (status_t st = get_u16(s, &tag); st_failed(st)) return st;
    status_t st = ST_OK;
    switch (tag) {
      // The value is not used, but its four bytes and any alignment gap must be consumed, or the
      // next tag would be read from the wrong place.
      case TAG_SKIP: {
        std::uint32_t ignored = 0;
        st = get_u32(s, &ignored);
        break;
      }
      case TAG_EXPRESSION:
        st = read_expression(object, c, s, table);
        break;
      case TAG_COLUMN_TEXT: {
        text_handle h = nullptr;
        st = get_text(s, table, &h);
        if (!st_failed(st)) st = set_text(object, KEY_COLUMN_TEXT, h);
        break;
      }
      // Leaves the cursor just behind the end tag, where the section of a derived class would
      // begin.
      case TAG_END:
        return ST_OK;
      // An unknown tag cannot be stepped over, because the stream does not record how long its
      // payload is.
      default:
        return ST_BAD_STREAM;
    }
    if (st_failed(st)) return st;
  }
}

// ---- title section ----

status_t read_title_section(void* object, tag_stream* s, string_table_record* table) {
  for (;;) {
    std::uint16_t tag = 0;
    if (status_t st = get_u16(s, &tag); st_failed(st)) return st;
    status_t st = ST_OK;
    switch (tag) {
      case TAG_SKIP: {
        std::uint32_t ignored = 0;
        st = get_u32(s, &ignored);
        break;
      }
      // For these three the stream tag is also the keyword id, so the tag itself goes to set_text:
      // tag 577 sets attribute 577 under the internal key 64959.
      case KEY_TEXT:
      case KEY_TEXT_2:
      case KEY_TEXT_3: {
        text_handle h = nullptr;
        st = get_text(s, table, &h);
        if (!st_failed(st)) st = set_text(object, tag, h);
        break;
      }
      case TAG_END:
        return ST_OK;
      default:
        return ST_BAD_STREAM;
    }
    if (st_failed(st)) return st;
  }
}

// ---- table section ----

struct list_kind {
  std::uint16_t tag;
  // Keyword under which resolve_list hands the finished list to the object; it is separate from
  // the stream tag.
  std::int32_t attribute;
  const char* class_name;  // null: any template is accepted for a part restored by name
};
// The position of a row is the index called which, used for the lists, tails and stream_counts of
// the table block. The column list must stay at position 0, because resolve_list works out
// headings for that index alone.
const list_kind table_list_kinds[TABLE_LISTS] = {
    {TAG_COLUMN_LIST, KEY_TABLE_COLUMNS, "COLUMN"}, {TAG_ROW_LIST, KEY_TABLE_ROWS, "ROW"},
    {TAG_HEADER_LIST, KEY_TABLE_HEADERS, "TITLE"},  {TAG_FOOTER_LIST, KEY_TABLE_FOOTERS, "TITLE"},
    {TAG_CELL_LIST, KEY_TABLE_CELLS, "CELL"},       {TAG_LIST_599, KEY_TABLE_LIST_608, nullptr},
};

// Bundles what the list readers pass among themselves. It owns nothing and lives only for one call
// of table_restore_yourself, so none of its pointers may be kept.
struct table_section {
  void* object;
  table_block* t;
  tag_stream* stream;
  string_table_record* table;
  argument_item* items;  // the four items of OM_RESTORE_YOURSELF
};

// counts packs two 16-bit numbers: the low half is the count from the stream, the high half how
// many entries were resolved. Three nodes, all resolved, give 0x00030003.
std::uint32_t list_count(const table_list& l) { return l.counts & 0xFFFF; }
std::uint32_t resolved_count(const table_list& l) { return l.counts >> 16; }

// Reads n nodes and appends them to the circular chain of the list. Nothing is looked up yet
// except the texts; resolve_list turns nodes into entries afterwards.
status_t read_nodes(table_section& c, std::int32_t which, std::uint16_t n) {
  template_block* b = &c.t->base;
  // Refuses an impossible count before memory is taken for it: 1000 nodes need at least 6000 bytes
  // of stream.
  if (static_cast<std::uint64_t>(n) * LEAST_NODE_BYTES > bytes_left(c.stream)) return ST_BAD_STREAM;
  // One array for the nodes of the tag: released with the template.
  auto* nodes = static_cast<table_list_node*>(
      template_array(b, n * static_cast<std::uint32_t>(sizeof(table_list_node))));
  if (nodes == nullptr) return ST_NO_MEMORY;
  for (std::uint32_t i = 0; i < n; ++i) {
    table_list_node* node = &nodes[i];
    std::uint16_t has_label = 0, kind = 0;
    status_t st = get_u16(c.stream, &has_label);
    if (!st_failed(st)) st = get_u16(c.stream, &kind);
    if (!st_failed(st)) st = get_text(c.stream, c.table, &node->name);
    // Without a label node->label is not written here, yet resolve_list copies it, so the storage
    // from template_array has to arrive zeroed.
    if (!st_failed(st) && has_label != 0) st = get_text(c.stream, c.table, &node->label);
    if (st_failed(st)) return st;
    node->kind = static_cast<std::int16_t>(kind);
    // A reference, so assigning it below moves the tail stored in the table block. The chain is
    // circular and only its last node is recorded, with tail->next as the first. Appending A makes
    // A point to itself; appending B makes B point to A and A to B, and B becomes the tail.
    table_list_node*& tail = c.t->tails[which];
    if (tail == nullptr) {
      node->next = node;
    } else {
      node->next = tail->next;
      tail->next = node;
    }
    tail = node;
  }
  return ST_OK;
}

// Compares the object's own class only, byte for byte. Parents are not consulted, so an object of
// a subclass is not accepted under the name of its parent.
bool class_named(void* object, const char* name) {
  if (object == nullptr || name == nullptr) return false;
  const class_record* cls = static_cast<object_header*>(object)->cls;
  if (cls == nullptr || cls->name == nullptr || cls->name_length < 0) return false;
  // The object system records "FAMILY.CLASS": the class part is compared.
  const char* own = cls->name;
  // The class name is handled as counted text and not as a terminated string, hence the memory
  // functions with a length.
  std::size_t own_length = static_cast<std::size_t>(cls->name_length);
  // For "TEMPLATE.COLUMN", 15 characters with the dot at offset 8, skip is 9 and the 6 characters
  // of "COLUMN" remain. A name without a dot is compared whole.
  if (const void* dot = std::memchr(own, '.', own_length); dot != nullptr) {
    const std::size_t skip = static_cast<std::size_t>(static_cast<const char*>(dot) - own) + 1;
    own += skip;
    own_length -= skip;
  }
  const std::size_t n = std::strlen(name);
  return own_length == n && std::memcmp(own, name, n) == 0;
}

// True when the object's class descends from TEMPLATE.TEMPLATE.
bool is_template(void* object) {
  static constexpr char base[] = "TEMPLATE.TEMPLATE";
  const class_record* cls = object != nullptr ? static_cast<object_header*>(object)->cls : nullptr;
  // Begins with the object's own class, so a plain template counts as well. The limit of 64 steps
  // ends the walk even if the parent links formed a loop.
  for (int depth = 0; cls != nullptr && depth < 64; cls = cls->parent, ++depth)
    if (cls->name != nullptr && cls->name_length == sizeof base - 1 && std::memcmp(cls->name, base, sizeof base - 1) == 0)
      return true;
  return false;
}

// The sixth list names no class of its own (expected null): a part of it
// restored by name may be any template; the other lists take their class
// only.
void* restore_by_name(table_section& c, const table_list_node* node, const char* expected) {
  template_block* b = &c.t->base;
  // May be null, since valid_restore_items does not ask for it. That case takes the ST_NOT_FOUND
  // path below, as does a node without a name.
  void* path_manager = c.items[2].address;
  // The last item is the result slot, read back as ask[3] after the call; the order of the four
  // items therefore matters.
  argument_item ask[4] = {
      make_address_item(0, ITEM_TEXT_HANDLE, const_cast<void*>(static_cast<const void*>(node->name))),
      make_address_item(0, ITEM_OBJECT, b->string_manager),
      make_address_item(c.items[3].key, ITEM_OBJECT, c.items[3].address),
      make_address_item(0, ITEM_OBJECT, nullptr)};
  const status_t st = path_manager != nullptr && node->name != nullptr
                          ? wobmth(path_manager, nullptr, OM_RESTORE, 4, ask)
                          : ST_NOT_FOUND;
  // A part that cannot be restored does not fail the table. The cause is logged and the entry
  // keeps its name and label with a null object.
  if (st_failed(st)) {
    host::xprrlog(0, st);
    return nullptr;
  }
  void* found = ask[3].address;
  if (found == nullptr) return nullptr;
  // The lookup goes by name and may find a template of another kind, so the class is checked
  // before the object is accepted. A mismatch is logged with the name and treated like a part that
  // was not found.
  if (expected != nullptr ? !class_named(found, expected) : !is_template(found)) {
    log_handle_text(NOT_OF_EXPECTED_CLASS, b, node->name);
    return nullptr;
  }
  return found;
}

// What a column tells the table: heading, name, expression and flag byte.
void export_column(table_list_entry* e, text_handle* exported_name) {
  // Cleared first, so flags the export does not fill in read as off.
  std::uint8_t bits[TEMPLATE_BIT_BYTES] = {};
  argument_item ask[5] = {make_address_item(0, ITEM_OBJECT_LIST, nullptr),
                          make_address_item(0, ITEM_ADDRESS, bits),
                          make_address_item(KEY_COLUMN_HEADING, ITEM_TEXT_HANDLE, nullptr),
                          make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, nullptr),
                          make_address_item(KEY_EXPRESSION, ITEM_ADDRESS, nullptr)};
  // Presents the object list as empty, with neither length nor address.
  ask[0].counted.length = 0;
  ask[0].counted.address = nullptr;
  // On failure the entry and exported_name are left untouched, and resolve_list falls back to the
  // name from the stream for the heading.
  if (st_failed(wobmth(e->object, nullptr, OM_EXPORT, 5, ask))) return;
  e->heading = static_cast<text_handle>(ask[2].address);
  *exported_name = static_cast<text_handle>(ask[3].address);
  e->expression = static_cast<where_node*>(ask[4].address);
  // Bit 26 wins over bit 51 when both are on. They lie in bytes 3 and 6 and belong to
  // KEY_TMPL_FLAG_253 and keyword 261 of the column; column_new turns bit 51 on.
  if ((bits[26 / 8] & bit_mask(26)) != 0)
    e->flag = 1;
  else if ((bits[51 / 8] & bit_mask(51)) != 0)
    e->flag = 2;
  else
    e->flag = 0;
  // A part restored by name (kind not 0) takes the name the template gives itself; a part of kind
  // 0 keeps the name from the stream.
  if (e->kind != 0 && *exported_name != nullptr) e->name = *exported_name;
}

// Turns the node chain into an array of entries, with an object looked up for each, and sets the
// list as an attribute. A part without an object is kept as an entry, so positions still match the
// stream.
status_t resolve_list(table_section& c, std::int32_t which) {
  table_list& list = c.t->lists[which];
  // The high half of counts is nonzero once a list has been resolved, so a repeated call leaves it
  // alone.
  if (resolved_count(list) != 0) return ST_OK;
  template_block* b = &c.t->base;
  const list_kind& k = table_list_kinds[which];
  const std::uint32_t n = list_count(list);
  auto* entries = static_cast<table_list_entry*>(
      template_array(b, n * static_cast<std::uint32_t>(sizeof(table_list_entry))));
  // Without memory the list is emptied and the restore goes on: the count is reset so that nobody
  // reads entries that do not exist, and the attribute is not set.
  if (entries == nullptr) {
    list.counts = 0;
    return ST_OK;
  }
  table_list_node* tail = c.t->tails[which];
  table_list_node* node = tail != nullptr ? tail->next : nullptr;
  // Headings are only fitted to HEADING_MAX (unique mode -1 leaves the scope
  // alone), but a call without a scope cell is refused: one is handed in.
  void* scope = nullptr;
  std::uint32_t made = 0;
  // Starts at the first node, tail->next, and stops after the tail, as following next from there
  // would enter the circle again. The bound n protects the entries array, and made counts the
  // entries filled.
  for (; made < n && node != nullptr; ++made, node = node == tail ? nullptr : node->next) {
    table_list_entry* e = &entries[made];
    // Kind 0 means a part known to this template through link_index, which nothing in this section
    // fills; the parent's restore therefore has to run first. Other kinds go through the path
    // manager.
    if (node->kind == 0) {
      attribute_record* link =
          node->name != nullptr ? find_indexed(b->link_index, name_identity(node->name)) : nullptr;
      e->object = link != nullptr ? link_cell(link)->object : nullptr;
    } else {
      e->object = restore_by_name(c, node, k.class_name);
    }
    e->label = node->label;
    e->name = node->name;
    e->kind = static_cast<std::uint8_t>(node->kind & 0xFF);
    // Headings, flags and expressions are worked out for the column list alone; the other lists
    // are finished here.
    if (which != 0) continue;
    text_handle exported = nullptr;
    if (e->object != nullptr) export_column(e, &exported);
    if (e->heading != nullptr) {
      // A heading that cannot be fitted is dropped, and the name is not used in its place.
      if (st_failed(qisuniq(b->string_manager, nullptr, &scope, &e->heading, HEADING_MAX, 4, -1)))
        e->heading = nullptr;
    } else if (e->flag != 1) {
      // Fallback when the column gave no heading: its exported name, else the name from the
      // stream. With flag 1, that is bit 26 on, the heading stays null. A part that could not be
      // restored has flag 0, so it is headed by its stream name.
      e->heading = exported != nullptr ? exported : e->name;
    }
  }
  // One scope serves all calls of qisuniq in the loop, so it is released once, after the last of
  // them.
  release_scope(&scope);
  list.entries = entries;
  // Written only after the entries are in place, because a nonzero high half marks the list as
  // resolved.
  list.counts = (made << 16) | (n & 0xFFFF);
  // Passes the address of the list inside the table block, not of a local copy, so it remains
  // valid after this function returns.
  argument_item item = make_address_item(internal_key(k.attribute), ITEM_REFERENCE, &list);
  return set_attributes(c.object, 1, &item);
}

status_t read_list(table_section& c, std::int32_t which) {
  std::uint16_t n = 0;
  if (status_t st = get_u16(c.stream, &n); st_failed(st)) return st;
  // Keeps the count as the stream gave it, zero included, separately from counts, which
  // resolve_list may reset.
  c.t->stream_counts[which] = n;
  // An empty list creates no nodes and leaves its tail null, so a later tag for the same list is
  // still accepted.
  if (n == 0) return ST_OK;
  // A second tag of the same list would add to nodes already resolved.
  if (c.t->tails[which] != nullptr) return ST_BAD_STREAM;
  // Sets the low half and clears the high half, which is what lets resolve_list go to work.
  c.t->lists[which].counts = n;
  if (status_t st = read_nodes(c, which, n); st_failed(st)) return st;
  return resolve_list(c, which);
}

status_t read_table_section(table_section& c) {
  for (;;) {
    std::uint16_t tag = 0;
    if (status_t st = get_u16(c.stream, &tag); st_failed(st)) return st;
    if (tag == TAG_END) return ST_OK;
    // Assumed damaged until a branch claims the tag: if no row of table_list_kinds matches, this
    // status ends the section.
    status_t st = ST_BAD_STREAM;
    if (tag == TAG_SKIP) {
      std::uint32_t ignored = 0;
      st = get_u32(c.stream, &ignored);
    } else {
      for (std::int32_t i = 0; i < TABLE_LISTS; ++i)
        if (table_list_kinds[i].tag == tag) st = read_list(c, i);
    }
    if (st_failed(st)) return st;
  }
}

}  // namespace

// ---- methods ----

status_t column_new(void* object, const method_context* context, std::int32_t, std::int32_t count,
                    argument_item* items) {
  template_block* b = nullptr;
  status_t st = construct(context, object, count, items, &b);
  if (st_failed(st) || b == nullptr) return st;
  // Set directly in the block instead of through attributes. Bits 51 and 6 are the two marked true
  // in column_booleans; bit 21 has no keyword in that table.
  set_bits(b, {51, 6, 21});
  return st;
}

// Frees what only the column knows about, then lets the parent class take down the rest.
status_t column_delete(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items) {
  if (object == nullptr) return ST_OK;
  auto* c = reinterpret_cast<column_block*>(template_of(object));
  // Must come before the parent's delete, because both the tree pointer and the pool that leads to
  // its owner are read from the template's block.
  if (c->expression != nullptr) host::xowrfret(host::xmpownr(c->base.pool), &c->expression);
  c->expression = nullptr;
  return wobmth(object, context->parent, id, count, items);
}

status_t column_restore_yourself(void* object, const method_context* context, std::int32_t id,
                                 std::int32_t count, argument_item* items) {
  if (!valid_restore_items(count, items)) return too_few_items(object, id);
  // The parent reads its section from the same stream first and leaves the cursor at the start of
  // the column's own; the reverse order would take the parent's tags for column tags.
  status_t st = wobmth(object, context->parent, id, count, items);
  if (!st_failed(st))
    st = read_column_section(object, reinterpret_cast<column_block*>(template_of(object)),
                             static_cast<tag_stream*>(items[0].address),
                             static_cast<string_table_record*>(items[1].address));
  return as_bad_stream(st);
}

status_t title_new(void* object, const method_context* context, std::int32_t, std::int32_t count,
                   argument_item* items) {
  template_block* b = nullptr;
  status_t st = construct(context, object, count, items, &b);
  if (st_failed(st) || b == nullptr) return st;
  // Starts at 1 because item 0 holds the new object. Only the first item with this key is applied,
  // from a copy, so the caller's array is not altered by the call. A failure does not stop the
  // constructor at once: the bits are still set and the status is returned at the end.
  for (std::int32_t i = 1; i < count; ++i) {
    if (items[i].key != KEY_INITIAL_ATTRIBUTES) continue;
    argument_item initial = items[i];
    st = set_attributes(items[0].address, 1, &initial);
    break;
  }
  set_bits(b, {1, 72});
  return st;
}

status_t title_restore_yourself(void* object, const method_context* context, std::int32_t id,
                                std::int32_t count, argument_item* items) {
  if (!valid_restore_items(count, items)) return too_few_items(object, id);
  // Done before the parent's restore, so that the record has the size a title needs; see the rule
  // on existing records in make_source_record.
  if (status_t st = make_source_record(template_of(object), SOURCE_WORDS_TITLE); st_failed(st)) return st;
  status_t st = wobmth(object, context->parent, id, count, items);
  if (!st_failed(st))
    st = read_title_section(object, static_cast<tag_stream*>(items[0].address),
                            static_cast<string_table_record*>(items[1].address));
  return as_bad_stream(st);
}

status_t table_new(void* object, const method_context* context, std::int32_t, std::int32_t count,
                   argument_item* items) {
  template_block* b = nullptr;
  status_t st = construct(context, object, count, items, &b);
  if (st_failed(st) || b == nullptr) return st;
  st = set_view(items[0].address, "TABLE_VIEW");
  // The bits are set only if the view was accepted. They are the three marked true in
  // table_booleans.
  if (!st_failed(st)) set_bits(b, {6, 17, 21});
  return st;
}

status_t table_restore_yourself(void* object, const method_context* context, std::int32_t id,
                                std::int32_t count, argument_item* items) {
  if (!valid_restore_items(count, items)) return too_few_items(object, id);
  // The cast from the base block relies on the base being at the very start of table_block, as it
  // does for the other derived blocks.
  auto* t = reinterpret_cast<table_block*>(template_of(object));
  if (status_t st = make_source_record(&t->base, SOURCE_WORDS_TABLE); st_failed(st)) return st;
  status_t st = wobmth(object, context->parent, id, count, items);
  if (!st_failed(st)) {
    // The whole item array goes along, because items 2 and 3 are needed later, when parts are
    // restored by name.
    table_section c{object, t, static_cast<tag_stream*>(items[0].address),
                    static_cast<string_table_record*>(items[1].address), items};
    st = read_table_section(c);
  }
  return as_bad_stream(st);
}

// Sets no flag bits of its own: the tree's single boolean is served by a handler, and its
// attribute row has no offset in the block.
status_t tree_new(void* object, const method_context* context, std::int32_t, std::int32_t count,
                  argument_item* items) {
  template_block* b = nullptr;
  status_t st = construct(context, object, count, items, &b);
  if (st_failed(st) || b == nullptr) return st;
  return set_view(items[0].address, "TREE_VIEW");
}

// ---- class-definition routines ----

namespace {

// Common path of the four class routines. They differ only in their tables, block size and names,
// so a new class needs its own tables and one call.
status_t define(class_request* request, const char* class_name, const char* qualified,
                std::span<const template_boolean> booleans, std::span<const method_declaration_row> methods,
                std::span<const attribute_row> attributes, std::int32_t block_size,
                std::span<const method_to_bind> bindings) {
  // Comes first, and a failure ends the work before the class itself is defined.
  if (status_t st = declare_template_booleans(qualified, booleans); st_failed(st)) return st;
  class_definition d{};
  d.declaration = find_declaration("TEMPLATE", class_name);
  d.methods = methods;
  d.attributes = attributes;
  // Size of the whole derived block, base part included, since the methods reach both through one
  // pointer.
  d.module_block_size = block_size;
  d.bindings = bindings;
  return define_class(request, d);
}

// A request without a class name matches nothing. The lengths must agree as well, so a longer name
// that merely begins with the given one is not taken for it.
bool request_is(const class_request* r, const char* name) {
  const std::int32_t n = static_cast<std::int32_t>(std::strlen(name));
  return r->class_name != nullptr && r->class_length == n && kiv::wzsteqn(r->class_name, n, name, n);
}

}  // namespace

status_t qiscol(class_request* request) {
  return define(request, "COLUMN", "TEMPLATE.COLUMN", column_booleans, column_methods, column_attributes,
                static_cast<std::int32_t>(sizeof(column_block)), column_bindings);
}

status_t qistitl(class_request* request) {
  // Checked here because request_is reads the request before define is reached.
  if (request == nullptr) return ST_BAD_ITEM;
  // A header, footer or note is a title: the title class itself answers.
  if (request_is(request, "HEADER") || request_is(request, "FOOTER") || request_is(request, "NOTE")) {
    session_control_block* session = qisggcb(nullptr);
    // The root named in the request takes precedence over that of the session; with neither there
    // is nobody to ask for the class.
    void* root = request->object_root != nullptr ? request->object_root
                                                 : (session != nullptr ? session->root : nullptr);
    if (root == nullptr) return ST_BAD_ITEM;
    // Asks for the title class by name and answers the request with it, so headers, footers and
    // notes share one class record with titles. A request for the title itself matches none of the
    // three names and goes on to define, so this lookup cannot circle back into this branch.
    argument_item query[3] = {make_text_item(KEY_FAMILY, "TEMPLATE", 8),
                              make_text_item(KEY_CLASS, "title", 5),
                              make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    if (status_t st = wobmth(root, nullptr, OM_GET_CLASS, 3, query); st_failed(st)) return st;
    if (query[2].address == nullptr) return ST_NOT_FOUND;
    request->class_handle = query[2].address;
    return ST_OK;
  }
  return define(request, "TITLE", "TEMPLATE.TITLE", title_booleans, title_methods, title_attributes,
                static_cast<std::int32_t>(sizeof(title_block)), title_bindings);
}

status_t qistbl(class_request* request) {
  return define(request, "TABLE", "TEMPLATE.TABLE", table_booleans, table_methods, table_attributes,
                static_cast<std::int32_t>(sizeof(table_block)), table_bindings);
}

status_t qistrel(class_request* request) {
  return define(request, "TREE", "TEMPLATE.TREE", tree_booleans, tree_methods, tree_attributes,
                static_cast<std::int32_t>(sizeof(tree_block)), tree_bindings);
}

}  // namespace qis
