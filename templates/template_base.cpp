// TEMPLATE.TEMPLATE: constructor and destructor, boolean bits, typed
// attributes, links, and the export of values to destinations.
#include "runtime/methods.h"
#include "templates/template_base.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "host/display_colours.h"
#include "host/ids.h"
#include "host/items.h"
#include "host/kernel_memory.h"
#include "host/kernel_objects.h"
#include "host/kernel_text.h"
#include "host/missing.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/registry.h"
#include "host/statement.h"
#include "host/status.h"
#include "host/supervisor_memory.h"
#include "host/supervisor_messages.h"
#include "host/supervisor_tokens.h"
#include "host/symbols.h"
#include "host/types.h"
#include "runtime/class_definition.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "runtime/text_service.h"
#include "runtime/trace.h"
#include "templates/definition_stream.h"

namespace qis {

namespace {

// Keeps the data of a template and answers requests for it in the types a destination wants. Typed
// attributes and named links are records on lists, with a balanced index beside each list for
// lookup; booleans are bits, with a second set of bits telling which were set here. An export
// converts the wanted attributes first, reading dynamic ones from macro symbols or scope objects,
// and then merges the booleans from the topmost ancestor down. A link is also chained into the
// object it names, so that either side can go first. Memory comes from the template's pool, which
// the template may own, and deletion empties the records before that pool goes.
constexpr std::int32_t CONVERSION_NOTE = 42;
constexpr std::int32_t MACRO_VARIABLE_NOT_A_NUMBER = 166;
constexpr std::int32_t TOO_MANY_ANCESTORS = 189;

// ---- boolean declarations ----

struct boolean_class {
  // The name and the span are kept as references to the declaring class's storage, not as copies,
  // so both must last as long as the registry does.
  const char* name;
  std::span<const template_boolean> booleans;
};

constexpr int MAX_BOOLEAN_CLASSES = 32;

// One registry serves the whole process, and lock guards both the array and count. Entries are
// neither moved nor removed, so count only grows.
struct boolean_registry {
  std::mutex lock;
  boolean_class classes[MAX_BOOLEAN_CLASSES];
  int count = 0;
};

boolean_registry& registry() {
  static boolean_registry r;
  return r;
}

// Searches the object's class first and then its parents, so a subclass that declares the same id
// again wins. The answer points into the declared array and is used after the lock is given back.
const template_boolean* find_boolean(const class_record* cls, std::int32_t id) {
  boolean_registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  for (const class_record* c = cls; c != nullptr; c = c->parent) {
    if (c->name == nullptr) continue;
    for (int i = 0; i < r.count; ++i) {
      const boolean_class& bc = r.classes[i];
      if (!kiv::wzsteqn(bc.name, kiv::wzstlen(bc.name), c->name, c->name_length)) continue;
      for (const template_boolean& t : bc.booleans)
        if (t.id == id) return &t;
    }
  }
  return nullptr;
}

// Each row is an id, its bit number and its default. A new template therefore starts with bits 2
// and 59 on, which lie in bytes 0 and 7. The bit numbers have to agree with the attributes table
// further down.
const template_boolean template_booleans[] = {
    {KEY_372, 1, false},  {KEY_TMPL_FLAG_421, 2, true}, {KEY_295, 59, true},
    {KEY_611, 24, false}, {KEY_444, 5, false},
};

// ---- messages and trace ----

void log_message(std::int32_t number, const char* text, std::int32_t length) {
  host::xpmlog(TEMPLATE_MESSAGES, number, text != nullptr ? length : 0, text);
}

void log_method_name(std::int32_t number, std::int32_t id) {
  std::int32_t n = 0;
  const char* name = host::wobsels(id, &n);
  log_message(number, name, name != nullptr ? n : 0);
}

template_block* block_of(void* object, const method_context* context) {
  return module_block<template_block>(object, context);
}

// ---- records ----

bool counted_type(std::uint16_t type) { return type >= 20 && type <= 37; }

// Goes through the delete cell of the object's own class, so a subclass is taken down by its own
// destructor. Null is accepted, which lets callers pass an empty link on without a test.
void delete_object(void* object) {
  if (object != nullptr)
    call_cell(static_cast<object_header*>(object)->cls->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
}

// Releases what a record's value owns: its own buffer, and for a value read
// from a stream the arrays the reader allocated for it.
void release_restored(host_pool* pool, argument_item* item, const void* inline_area, std::int32_t depth) {
  // Item lists may hold item lists, so this limit bounds the recursion.
  if (depth > MAX_NESTING) return;
  void* address = const_cast<void*>(item->counted.address);
  switch (item->type) {
    case ITEM_OBJECT:
      // An object the reader made for the value.
      delete_object(item->address);
      break;
    case ITEM_OBJECT_LIST:
      if (address == nullptr) break;
      // The objects go first and the array that names them after, because the loop still reads it.
      for (std::uint16_t i = 0; i < item->counted.length; ++i) delete_object(static_cast<void**>(address)[i]);
      kiv::vmfree_handler(pool, address, 0, 0);
      break;
    case ITEM_TEXT:
    case 22:
    case 23:
    case 24:
    case 25:
      // A short value lies inside the record itself. Handing inline_area to the pool would free an
      // address the pool did not give out. Nested items have no such area and come with null.
      if (address != nullptr && address != inline_area) kiv::vmfree_handler(pool, address, 0, 0);
      break;
    case ITEM_ITEM_LIST: {
      if (address == nullptr) break;
      auto* nested = static_cast<argument_item*>(address);
      for (std::uint16_t i = 0; i < item->counted.length; ++i)
        release_restored(pool, &nested[i], nullptr, depth + 1);
      if (address != inline_area) kiv::vmfree_handler(pool, address, 0, 0);
      break;
    }
    default:
      break;
  }
  // With the value cleared, a second call finds a null address and has nothing to free.
  std::memset(&item->value, 0, sizeof item->counted);
}

void release_value(template_block* b, attribute_record* r) {
  // Only a restored record owns what its item names. Otherwise the item points into inline_area or
  // buffer, or at something that belongs to the caller.
  if (r->restored != 0) release_restored(b->pool, &r->item, r->inline_area, 0);
  if (r->buffer != nullptr) template_release(b, r->buffer, r->capacity);
  r->buffer = nullptr;
  r->capacity = 0;
}

void release_list(template_block* b, attribute_record* list) {
  while (list != nullptr) {
    // Read before the record is released, since the link lies in the memory that goes.
    attribute_record* next = list->next;
    release_value(b, list);
    // A record with in_array set is part of a larger block: its value is released above, but its
    // memory goes with that block.
    if (list->in_array == 0) template_release(b, list, sizeof *list);
    list = next;
  }
}

// Frees every node of an index (a balanced tree is at most 64 deep).
void release_index(template_block* b, index_node* root) {
  index_node* stack[96];
  int depth = 0;
  if (root != nullptr) stack[depth++] = root;
  while (depth > 0) {
    index_node* n = stack[--depth];
    if (n->links.left != nullptr && depth < 96) stack[depth++] = reinterpret_cast<index_node*>(n->links.left);
    if (n->links.right != nullptr && depth < 96)
      stack[depth++] = reinterpret_cast<index_node*>(n->links.right);
    // The node goes after its children are on the stack, because its links are read from it. The
    // records it points at belong to the lists and are not touched.
    template_release(b, n, sizeof *n);
  }
}

attribute_record* find_on_list(attribute_record* list, std::int32_t id) {
  for (; list != nullptr; list = list->next)
    if (list->item.key == id) return list;
  return nullptr;
}

attribute_record* find_link(template_block* b, text_handle name) {
  // Links are matched by the identity of the name's handle, not by comparing characters, so the
  // name must be a handle made by the same string manager.
  attribute_record* r = find_indexed(b->link_index, name_identity(name));
  if (r != nullptr) return r;
  // Links made before the index held them all (a restore in progress).
  for (attribute_record* l = b->links; l != nullptr; l = l->next)
    if (l->item.address == name) return l;
  return nullptr;
}

// Null means either that no link has this name or that the object it named has been deleted; the
// caller can't tell the two apart.
void* linked_object(template_block* b, text_handle name) {
  attribute_record* r = find_link(b, name);
  return r != nullptr ? link_cell(r)->object : nullptr;
}

// ---- numbers and texts of values ----

std::int32_t round_int(double v) {
  // std::round takes halves away from zero: 2.5 gives 3 and -2.5 gives -3.
  double r = std::round(v);
  // Written as a negated range test so that a NaN, which fails both comparisons, also gives 0.
  // Converting a double outside the range of the integer would be undefined; 3e9 gives 0.
  if (!(r >= -2147483648.0 && r <= 2147483647.0)) return 0;
  return static_cast<std::int32_t>(r);
}

bool is_number_type(std::uint16_t t) { return (t >= ITEM_BYTE && t <= ITEM_DOUBLE) || t == ITEM_BOOLEAN; }

// A byte is read unsigned and a short signed: the low bits 0xFF are 255 as a byte, and 0xFFFF is
// -1 as a short.
double number_of(const argument_item& v) {
  switch (v.type) {
    case ITEM_BYTE:
      return static_cast<double>(v.value & 0xFF);
    case ITEM_SHORT:
      return static_cast<double>(static_cast<std::int16_t>(v.value));
    case ITEM_DOUBLE:
      return v.real;
    case ITEM_BOOLEAN:
      return static_cast<double>(v.boolean.bit);
    default:
      return static_cast<double>(v.value);
  }
}

// Stores a number as the wanted type (1 byte, 2 short, 3 and 4 int, 5
// double, 13 boolean word).
void store_number(argument_item* out, std::uint16_t wanted, double x) {
  // Clears the full width of the value first, as a byte or short fills just part of it and old
  // bytes would stay in the rest.
  std::memset(&out->value, 0, sizeof out->counted);
  out->type = wanted;
  switch (wanted) {
    case ITEM_DOUBLE:
      out->real = x;
      break;
    case ITEM_SHORT:
      // Values beyond a short wrap: 70000 is stored as 4464. The byte case below keeps the low
      // eight bits, so 300 becomes 44.
      out->value = static_cast<std::int16_t>(round_int(x));
      break;
    case ITEM_BYTE:
      out->value = round_int(x) & 0xFF;
      break;
    case ITEM_BOOLEAN:
      // The number is rounded but not reduced to 0 or 1: 0.4 gives 0, 0.5 gives 1 and 7 stays 7.
      out->boolean.bit = round_int(x);
      break;
    default:
      out->value = round_int(x);
      break;
  }
}

// A text read as a number the way the statement tokenizer reads one.
bool text_number(const char* text, std::int32_t length, double* x) {
  // 64 characters and the terminating zero fill the buffer. A null, empty or longer text counts as
  // no number, and x is left alone.
  if (text == nullptr || length <= 0 || length > 64) return false;
  char buffer[65];
  std::memcpy(buffer, text, static_cast<std::size_t>(length));
  buffer[length] = 0;
  number_token token{};
  token.kind = std::memchr(buffer, '.', static_cast<std::size_t>(length)) != nullptr ? 5 : 4;
  token.text = buffer;
  token.text_again = buffer;
  token.length = static_cast<std::int16_t>(length);
  return host::xtoknum(&token, x) == ST_OK;
}

// Lives for one export and is shared by its requests and by the boolean phase. id follows the
// request at hand and names the attribute in messages; the symbol tables are fetched at the first
// symbol that needs them.
struct request_context {
  void* object;
  template_block* b;
  std::int32_t id;
  void* symbol_tables = nullptr;
  bool symbols_fetched = false;
};

void log_conversion(std::int32_t attribute, std::int32_t wanted, std::int32_t have, const char* wanted_name) {
  message_value values[3];
  std::int32_t n0 = 0, n1 = 0, n2 = 0;
  values[0].text = host::wobsels(attribute, &n0);
  values[0].length = values[0].text != nullptr ? n0 : 0;
  // A caller may give its own word for the wanted type, as the boolean phase does with "BOOL";
  // otherwise the host names the type from its number.
  values[1].text = wanted_name != nullptr ? wanted_name : host::wobprms(wanted, &n1);
  values[1].length = wanted_name != nullptr ? static_cast<std::int32_t>(std::strlen(wanted_name)) : n1;
  values[2].text = host::wobprms(have, &n2);
  values[2].length = n2;
  host::xpmlogv(TEMPLATE_MESSAGES, CONVERSION_NOTE, values, 3);
}

// Step 3 of a request: value v converted to the wanted type into out.
// Answers the note (0 when converted).
std::uint32_t convert(request_context& c, const argument_item& v, argument_item* out) {
  // On entry out says what is wanted, in type and key. Both are saved now because the copy for
  // equal types overwrites the whole item.
  const std::uint16_t wanted = out->type;
  const std::uint16_t key = out->key;
  // A handle wanted as an object is the name of a link. A link that isn't there gives a null
  // object with note 0, which counts as converted. This test has to come before the general ones,
  // which know no such pair.
  if (wanted == ITEM_OBJECT && v.type == ITEM_TEXT_HANDLE) {
    void* linked = linked_object(c.b, static_cast<text_handle>(v.address));
    std::memset(&out->value, 0, sizeof out->counted);
    out->address = linked;
    out->spare = 0;
    return 0;
  }
  // Equal types are copied as they stand, so a counted value in out still points at the bytes of
  // its source and lasts no longer than they do.
  if (wanted == v.type) {
    *out = v;
    out->key = key;
    out->spare = 0;
    return 0;
  }
  if (wanted == ITEM_BOOLEAN || (wanted >= ITEM_BYTE && wanted <= ITEM_DOUBLE)) {
    double x = 0;
    if (is_number_type(v.type)) {
      x = number_of(v);
    } else if (v.type == ITEM_TEXT || v.type == ITEM_TEXT_HANDLE) {
      const char* t = nullptr;
      std::int32_t n = 0;
      if (v.type == ITEM_TEXT) {
        t = static_cast<const char*>(v.counted.address);
        // A text that is null or can't be expanded counts as empty from here on, and t is not read
        // when n is 0.
        n = t != nullptr ? v.counted.length : 0;
      } else if (st_failed(qisgstr(c.b->string_manager, static_cast<text_handle>(v.address), &t, &n))) {
        n = 0;
      }
      // A byte takes the code of the first character and does not read the text as a number: "7"
      // gives 55 in ASCII, and an empty text gives 0. The other types need a text that is a
      // number.
      if (wanted == ITEM_BYTE) {
        x = n > 0 ? static_cast<double>(static_cast<std::uint8_t>(t[0])) : 0.0;
      } else if (!text_number(t, n, &x)) {
        log_conversion(c.id, wanted, v.type, nullptr);
        return EXPORT_NO_VALUE;
      }
    } else {
      log_conversion(c.id, wanted, v.type, nullptr);
      return EXPORT_NO_VALUE;
    }
    store_number(out, wanted, x);
    out->key = key;
    out->spare = 0;
    return 0;
  }
  if (wanted == ITEM_TEXT_HANDLE) {
    text_handle h = nullptr;
    // The reverse of the byte case above: a byte becomes a text of one character, while the other
    // number types are formatted as numbers.
    if (v.type == ITEM_BYTE) {
      char one = static_cast<char>(v.value & 0xFF);
      h = qisstxt(c.b->string_manager, &one, 1);
    } else if (is_number_type(v.type)) {
      const char* t = nullptr;
      std::int32_t n = 0;
      text_argument a = double_arg(number_of(v));
      qissfmt(c.b->string_manager, "%-12g", -1, &t, &n, &a, 1);
      h = t != nullptr && n > 0 ? qisstxt(c.b->string_manager, t, n) : nullptr;
    } else if (v.type == ITEM_TEXT && v.counted.address != nullptr) {
      h = qisstxt(c.b->string_manager, static_cast<const char*>(v.counted.address), v.counted.length);
    }
    std::memset(&out->value, 0, sizeof out->counted);
    out->address = const_cast<text_handle_data*>(h);
    out->spare = 0;
    return 0;
  }
  log_conversion(c.id, wanted, v.type, nullptr);
  return EXPORT_NO_VALUE;
}

// The value of a macro symbol named by a handle; false when there is none
// or it is empty. The caller gives the value back with xjsymfr.
bool symbol_value(request_context& c, text_handle name, char** value, std::int32_t* length,
                  std::string_view* name_text) {
  const char* t = nullptr;
  std::int32_t n = 0;
  if (name == nullptr || st_failed(qisgstr(c.b->string_manager, name, &t, &n)) || n <= 0) return false;
  // The expansion buffer is reused by the next expansion: keep a copy.
  static thread_local char copy[256];
  // A longer name is looked up by its first 255 bytes. name_text views this buffer, so it holds
  // until the next call on the same thread.
  n = n > 255 ? 255 : n;
  std::memcpy(copy, t, static_cast<std::size_t>(n));
  *name_text = std::string_view(copy, static_cast<std::size_t>(n));
  // The flag, not the pointer, tells whether the tables were fetched, so a null answer is not
  // asked for again in the same export.
  if (!c.symbols_fetched) {
    c.symbol_tables = host::xtanch();
    c.symbols_fetched = true;
  }
  *value = nullptr;
  *length = 0;
  if (st_failed(host::xjsymgc(c.symbol_tables, copy, n, value, length, 'N', 0)) || *value == nullptr)
    return false;
  // An empty value is given back here, because the caller frees a value only after an answer of
  // true.
  if (*length <= 0) {
    host::xjsymfr(c.symbol_tables, *value);
    return false;
  }
  return true;
}

// A symbol's value as a number (580/166 with the symbol's name when it is
// not one).
bool symbol_number(const char* value, std::int32_t length, std::string_view name, double* x) {
  // The message for a bad number is written here, so callers just choose what to do without a
  // value.
  if (!st_failed(host::xfxin(value, length, x))) return true;
  log_message(MACRO_VARIABLE_NOT_A_NUMBER, name.data(), static_cast<std::int32_t>(name.size()));
  return false;
}

// A dynamic value read from a symbol, produced directly as the wanted type.
std::uint32_t symbol_request(request_context& c, std::int32_t source, text_handle name, argument_item* out) {
  char* value = nullptr;
  std::int32_t length = 0;
  std::string_view name_text;
  if (!symbol_value(c, name, &value, &length, &name_text)) return EXPORT_NO_VALUE;
  const std::uint16_t wanted = out->type;
  std::uint32_t note = 0;
  // A double takes a missing value as it is, with note 0. The integer types can't hold one and get
  // EXPORT_NO_VALUE.
  if (wanted >= ITEM_SHORT && wanted <= ITEM_DOUBLE) {
    (void)source;
    double x = 0;
    if (!symbol_number(value, length, name_text, &x)) {
      note = EXPORT_NO_VALUE;
    } else if (missing::is_missing(x) && wanted != ITEM_DOUBLE) {
      store_number(out, wanted, 0);
      note = EXPORT_NO_VALUE;
    } else {
      store_number(out, wanted, x);
    }
  } else if (wanted == ITEM_BYTE) {
    // value[0] exists, since symbol_value turns empty values away.
    store_number(out, wanted, static_cast<double>(static_cast<std::uint8_t>(value[0])));
  } else if (wanted == ITEM_TEXT_HANDLE) {
    std::memset(&out->value, 0, sizeof out->counted);
    out->address = const_cast<text_handle_data*>(qisstxt(c.b->string_manager, value, length));
  } else {
    note = EXPORT_NO_VALUE;
  }
  // The paths after a successful symbol_value meet here, so the value is given back once. A new
  // branch should set note and fall through instead of returning.
  host::xjsymfr(c.symbol_tables, value);
  return note;
}

// The first answer of the export's scope objects for a variable.
bool scope_value(const argument_item& scopes, text_handle name, argument_item* value) {
  if (scopes.type != ITEM_OBJECT_LIST || scopes.counted.address == nullptr || name == nullptr) return false;
  auto* objects = static_cast<void* const*>(scopes.counted.address);
  // The order of the list decides: the first object that answers wins. One that fails, or leaves
  // type 0, passes the question to the next.
  for (std::uint16_t i = 0; i < scopes.counted.length; ++i) {
    if (objects[i] == nullptr) continue;
    argument_item v{};
    if (!st_failed(qisscvl(&v, objects[i], name, 1)) && v.type != 0) {
      *value = v;
      return true;
    }
  }
  return false;
}

// The first nested item of a dynamic value, or null for another value.
const argument_item* dynamic_source(const attribute_record* r) {
  // An item list with at least one item is what marks a value as dynamic. The key of its first
  // item says where the value comes from and its address gives the name.
  if (r->item.type != ITEM_ITEM_LIST || r->item.counted.length < 1 || r->item.counted.address == nullptr)
    return nullptr;
  return static_cast<const argument_item*>(r->item.counted.address);
}

// The name a dynamic value's source item gives: only a text handle names
// anything (a restored item of another type holds no handle).
text_handle source_name(const argument_item* source) {
  return source->type == ITEM_TEXT_HANDLE ? static_cast<text_handle>(source->address) : nullptr;
}

// Phase 1 of OM_EXPORT for one request.
void export_request(request_context& c, const argument_item& scopes, argument_item* out) {
  c.id = out->key;
  // Reads the index alone, so an attribute counts here once index_record has entered it.
  attribute_record* r = find_indexed(c.b->attribute_index, static_cast<std::uint64_t>(out->key));
  std::uint32_t note = 0;
  if (r == nullptr) {
    note = EXPORT_NO_VALUE;
  } else if (const argument_item* source = dynamic_source(r); source != nullptr) {
    text_handle name = source_name(source);
    switch (source->key) {
      case KEY_SYMBOL_TEXT:
      case KEY_SYMBOL_NUMBER:
        note = symbol_request(c, source->key, name, out);
        break;
      case KEY_DYNAMIC_VARIABLE: {
        argument_item v{};
        note = scope_value(scopes, name, &v) ? convert(c, v, out) : EXPORT_NO_VALUE;
        break;
      }
      // Key 0 names no source. The answer is EXPORT_AT_DEFAULT, which a caller can tell from
      // EXPORT_NO_VALUE.
      case 0:
        note = EXPORT_AT_DEFAULT;
        break;
      default:
        note = EXPORT_NO_VALUE;
        break;
    }
  } else {
    note = convert(c, r->item, out);
  }
  if (note != 0) {
    // A request with a note leaves no half-made value behind: the value is zero and spare holds
    // the reason.
    std::memset(&out->value, 0, sizeof out->counted);
    out->spare = note;
  }
}

// Boolean words of a text value: 0 false, 1 true, -1 neither.
std::int32_t boolean_word(const char* text, std::int32_t length) {
  static const char* const false_words[] = {"NO", "_NO_", "0", "FALSE", "OFF", "_OFF_"};
  static const char* const true_words[] = {"ON", "_ON_", "1", "TRUE", "YES", "_YES_"};
  // 16 is the size of upper. The longest word in the lists has five characters, so nothing that
  // could match is cut off.
  if (text == nullptr || length <= 0 || length > 16) return -1;
  std::uint8_t upper[16];
  // Table 2 upper-cases; the session's upper-case table covers a session
  // whose table 2 is not set up.
  if (st_failed(kiv::wztxxlt(2, reinterpret_cast<const std::uint8_t*>(text), upper, length)))
    std::memcpy(upper, text, static_cast<std::size_t>(length));
  const std::uint8_t* to_upper = kiv::upper_case_table();
  for (std::int32_t i = 0; i < length; ++i) upper[i] = to_upper[upper[i]];
  // One loop runs over both lists, so they must keep the same length of six. Lengths are compared
  // first, which keeps "NOT" from matching "NO".
  for (int i = 0; i < 6; ++i) {
    if (static_cast<std::int32_t>(std::strlen(false_words[i])) == length &&
        std::memcmp(upper, false_words[i], static_cast<std::size_t>(length)) == 0)
      return 0;
    if (static_cast<std::int32_t>(std::strlen(true_words[i])) == length &&
        std::memcmp(upper, true_words[i], static_cast<std::size_t>(length)) == 0)
      return 1;
  }
  return -1;
}

// Phase 2: one dynamic boolean of template t applied to the buffer.
void apply_dynamic_boolean(request_context& c, void* t, template_block* tb, attribute_record* r,
                           const argument_item& scopes, std::uint8_t* buffer) {
  const argument_item* source = dynamic_source(r);
  const std::int32_t id = r->item.key;
  if (source == nullptr) return;
  text_handle name = source_name(source);
  // -1 stands for undecided: the buffer then keeps what the ancestors and this template's own bits
  // put there.
  std::int32_t decided = -1;
  switch (source->key) {
    case 0:
      set_bool(t, buffer, tb->was_set_bits, id, BOOL_RESET);
      return;
    case KEY_SYMBOL_TEXT:
    case KEY_SYMBOL_NUMBER: {
      char* value = nullptr;
      std::int32_t length = 0;
      std::string_view name_text;
      if (!symbol_value(c, name, &value, &length, &name_text)) {
        if (source->key == KEY_SYMBOL_NUMBER) decided = 0;  // a missing value counts as 0
        break;
      }
      if (source->key == KEY_SYMBOL_TEXT) {
        decided = boolean_word(value, length);
      } else {
        double x = 0;
        // A symbol with a missing value decides for 0. A text that is no number leaves the boolean
        // undecided, after the message from symbol_number.
        if (symbol_number(value, length, name_text, &x)) decided = !missing::is_missing(x) && x != 0 ? 1 : 0;
      }
      host::xjsymfr(c.symbol_tables, value);
      break;
    }
    case KEY_DYNAMIC_VARIABLE: {
      argument_item v{};
      if (!scope_value(scopes, name, &v)) break;
      if (v.type == ITEM_BOOLEAN) {
        decided = v.boolean.bit != 0 ? 1 : 0;
      } else if (v.type >= ITEM_BYTE && v.type <= ITEM_LONG) {
        decided = number_of(v) != 0 ? 1 : 0;
      } else if (v.type == ITEM_DOUBLE) {
        // Unlike a symbol, a scope variable that holds a missing value leaves the boolean
        // undecided.
        if (!missing::is_missing(v.real)) decided = v.real != 0 ? 1 : 0;
      } else if (v.type == ITEM_TEXT) {
        decided = boolean_word(static_cast<const char*>(v.counted.address), v.counted.length);
      } else if (v.type == ITEM_TEXT_HANDLE) {
        const char* text = nullptr;
        std::int32_t n = 0;
        if (!st_failed(qisgstr(tb->string_manager, static_cast<text_handle>(v.address), &text, &n)))
          decided = boolean_word(text, n);
      } else {
        log_conversion(id, ITEM_BOOLEAN, v.type, "BOOL");
      }
      break;
    }
    default:
      break;
  }
  // The decision goes to the buffer only: exporting leaves the template's
  // was-set bits as they are.
  if (decided >= 0) set_bool(t, buffer, nullptr, id, decided);
}

// The chain is collected from the object upwards and applied from its far end back, so a nearer
// template overrides a farther one and the object itself has the last word.
void export_booleans(request_context& c, const argument_item& scopes, std::uint8_t* buffer) {
  void* chain[MAX_EXPORT_ANCESTORS];
  std::int32_t n = 0;
  for (void* t = c.object; t != nullptr; t = template_of(t)->parent) {
    // Keeps the array within bounds and also ends the walk when parents form a loop. After the
    // message the export goes on with the ancestors collected so far.
    if (n == MAX_EXPORT_ANCESTORS) {
      message_value values[2];
      const char* name = nullptr;
      std::int32_t length = 0;
      if (c.b->name == nullptr || st_failed(qisgstr(c.b->string_manager, c.b->name, &name, &length)))
        length = 0;
      values[0] = {name, length};
      values[1] = {"30", 2};
      host::xpmlogv(TEMPLATE_MESSAGES, TOO_MANY_ANCESTORS, values, 2);
      break;
    }
    chain[n++] = t;
  }
  for (std::int32_t i = n - 1; i >= 0; --i) {
    template_block* tb = template_of(chain[i]);
    if (i == n - 1) {
      // The topmost template gives the starting value of each bit, whether it was set there or is
      // a default.
      std::memcpy(buffer, tb->value_bits, TEMPLATE_BIT_BYTES);
    } else {
      // A bit set in this template replaces the inherited one and the rest stay. With was-set
      // 0x03, values 0x01 and buffer 0x06 the result is 0x01 | 0x04 = 0x05.
      for (int k = 0; k < TEMPLATE_BIT_BYTES; ++k)
        buffer[k] = static_cast<std::uint8_t>((tb->was_set_bits[k] & tb->value_bits[k]) |
                                              (~tb->was_set_bits[k] & buffer[k]));
    }
    // Dynamic booleans come after the fixed bits of the same template and before the next one
    // down, so a descendant's set bit still overrides them.
    for (attribute_record* r = tb->dynamic_booleans; r != nullptr; r = r->next)
      apply_dynamic_boolean(c, chain[i], tb, r, scopes, buffer);
  }
}

// ---- class record ----

#define BIT_SET static_cast<std::int32_t>(offsetof(template_block, value_bits))

// The keywords and bit numbers repeat those of template_booleans, which set_bool uses. The two
// tables have to be changed together.
const attribute_row attributes[] = {
    {.keyword_id = KEY_372,
     .block_offset = BIT_SET,
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_BOOLEAN,
     .bit = 1},
    {.keyword_id = KEY_TMPL_FLAG_421,
     .block_offset = BIT_SET,
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_BOOLEAN,
     .bit = 2},
    {.keyword_id = KEY_295,
     .block_offset = BIT_SET,
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_BOOLEAN,
     .bit = 59},
    {.keyword_id = KEY_611,
     .block_offset = BIT_SET,
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_BOOLEAN,
     .bit = 24},
    {.keyword_id = KEY_444,
     .block_offset = BIT_SET,
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_BOOLEAN,
     .bit = 5},
};

#undef BIT_SET

const method_declaration_row methods[] = {
    {.method_id = OM_NEW},
    {.method_id = OM_TEMPLATE_3519, .library_index = 1},
    {.method_id = OM_TEMPLATE_3520, .library_index = 1},
    {.method_id = OM_SET_OBJ},
    {.method_id = OM_TEMPLATE_266, .library_index = 1},
    {.method_id = OM_SET_ATTRIBUTES},
    {.method_id = OM_GET_ATTRIBUTES},
    {.method_id = OM_TEMPLATE_1812, .library_index = 1},
    {.method_id = OM_EXPORT},
    {.method_id = OM_EXPORT_OBJ},
    {.method_id = OM_DELETE},
    {.method_id = OM_TEMPLATE_522, .library_index = 1},
    {.method_id = OM_PERSIST, .library_index = 1},
    {.method_id = OM_RESTORE},
    {.method_id = OM_PERSIST_YOURSELF, .library_index = 1},
    {.method_id = OM_RESTORE_YOURSELF},
    {.method_id = OM_WRITE_SOURCE, .library_index = 1},
    {.method_id = OM_SEMANTIC, .library_index = 1},
    {.method_id = OM_OBJECT_LIST},
    {.method_id = OM_PARSE, .library_index = 1},
};

// The methods declared above without a library index have their function here; the rows with
// library_index 1 have none. OM_NEW is bound to the class because no instance exists when it runs.
const method_to_bind bindings[] = {
    {OM_NEW, &tmpl_new, BIND_CLASS_METHOD},
    {OM_SET_OBJ, &tmpl_set_obj, BIND_INSTANCE_METHOD},
    {OM_SET_ATTRIBUTES, &tmpl_set_attrs, BIND_INSTANCE_METHOD},
    {OM_GET_ATTRIBUTES, &tmpl_get_attrs, BIND_INSTANCE_METHOD},
    {OM_EXPORT, &tmpl_export, BIND_INSTANCE_METHOD},
    {OM_EXPORT_OBJ, &tmpl_export_obj, BIND_INSTANCE_METHOD},
    {OM_DELETE, &tmpl_delete, BIND_INSTANCE_METHOD},
    {OM_RESTORE, &tmpl_restore, BIND_INSTANCE_METHOD},
    {OM_RESTORE_YOURSELF, &tmpl_restore_yourself, BIND_INSTANCE_METHOD},
    {OM_OBJECT_LIST, &tmpl_object_list, BIND_INSTANCE_METHOD},
};

}  // namespace

// ---- shared helpers ----

std::uint32_t value_kind(const attribute_record* r) {
  std::uint32_t k;
  // Copied byte by byte, which works at whatever alignment inline_area has.
  std::memcpy(&k, r->inline_area, sizeof k);
  return k;
}

void set_value_kind(attribute_record* r, std::uint32_t kind) {
  std::memcpy(r->inline_area, &kind, sizeof kind);
}

// The offset comes from the object's actual class, so the block of a subclass must begin with the
// template_block, as style_block does. The object must not be null.
template_block* template_of(void* object) {
  class_record* cls = static_cast<object_header*>(object)->cls;
  return reinterpret_cast<template_block*>(static_cast<char*>(object) + cls->module_block_offset);
}

status_t declare_template_booleans(const char* class_name, std::span<const template_boolean> booleans) {
  boolean_registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  for (int i = 0; i < r.count; ++i)
    if (kiv::wzsteqn(r.classes[i].name, kiv::wzstlen(r.classes[i].name), class_name,
                     kiv::wzstlen(class_name))) {
      // Declaring a class again replaces its booleans, so a class that is defined twice takes up
      // one entry.
      r.classes[i].booleans = booleans;
      return ST_OK;
    }
  if (r.count == MAX_BOOLEAN_CLASSES) return ST_NO_MEMORY;
  r.classes[r.count++] = boolean_class{class_name, booleans};
  return ST_OK;
}

// Finds the bit through the class of the object and applies one operation to it. The answer is -1
// for an unknown id, the bit number or the tested bit for those two operations, and 0 after a
// change. Value bits and was-set bits are handled apart, and either pointer may be null to leave
// that side alone.
std::int32_t set_bool(void* object, std::uint8_t* value_bits, std::uint8_t* was_set_bits, std::int32_t id,
                      std::int32_t operation) {
  const template_boolean* d =
      object != nullptr ? find_boolean(static_cast<object_header*>(object)->cls, id) : nullptr;
  // A bit number outside the bit arrays is handled like an unknown id, so the indexing below stays
  // in range.
  if (d == nullptr || d->bit < 0 || d->bit >= TEMPLATE_BIT_BYTES * 8) {
    log_method_name(41, id);
    return -1;
  }
  // Bit 59, for example, lies in byte 59 / 8 = 7.
  const std::int32_t byte = d->bit / 8;
  const std::uint8_t mask = bit_mask(d->bit);
  if (operation == BOOL_BIT_NUMBER) return d->bit;
  // The answer is the bit in its place within the byte, so on means nonzero and need not be 1.
  if (operation == BOOL_TEST) return value_bits != nullptr ? (value_bits[byte] & mask) : 0;
  // Reset puts back the class's declared default, the value every template
  // of the class starts with.
  const bool on = operation == BOOL_RESET ? d->on : operation != 0;
  if (value_bits != nullptr) {
    if (on)
      value_bits[byte] = static_cast<std::uint8_t>(value_bits[byte] | mask);
    else
      value_bits[byte] = static_cast<std::uint8_t>(value_bits[byte] & ~mask);
  }
  // A reset takes the mark away, and at the next export the bit is inherited again. Setting a
  // boolean marks it even when the value is false, which lets a template override an ancestor's
  // true.
  if (was_set_bits != nullptr) {
    if (operation == BOOL_RESET)
      was_set_bits[byte] = static_cast<std::uint8_t>(was_set_bits[byte] & ~mask);
    else
      was_set_bits[byte] = static_cast<std::uint8_t>(was_set_bits[byte] | mask);
  }
  return 0;
}

void* template_allocate(template_block* b, std::uint32_t size) {
  // Callers rely on the zero fill: a new attribute_record starts without buffer, capacity, child
  // or restored mark and is released correctly in that state.
  return b->pool != nullptr ? kiv::vmalcp_handler(b->pool, size, POOL_ZERO_FILL) : nullptr;
}

void template_release(template_block* b, void* block, std::uint32_t size) {
  if (block != nullptr && b->pool != nullptr) kiv::vmfree_handler(b->pool, block, size, 0);
}

void* template_array(template_block* b, std::uint32_t size) {
  // Rounded up to a multiple of 16 so that the data behind it starts at an even place; a header of
  // 24 bytes, say, would take 32.
  constexpr std::uint32_t header = (sizeof(restored_array) + 15) / 16 * 16;
  // The size is a 32-bit number, and without this test a large request would wrap to a small
  // block.
  if (size > 0xFFFFFFFFu - header) return nullptr;
  auto* a = static_cast<restored_array*>(template_allocate(b, header + size));
  if (a == nullptr) return nullptr;
  // Includes the header, as this is the size handed back to the pool on release. The array stays
  // on the template's list until tmpl_delete frees it, so the caller does not release it.
  a->size = header + size;
  a->next = b->arrays;
  b->arrays = a;
  return reinterpret_cast<char*>(a) + header;
}

status_t index_record(template_block* b, index_node** root, std::uint64_t key, attribute_record* record,
                      bool replace) {
  index_node* node = b->spare_node;
  if (node == nullptr) {
    node = static_cast<index_node*>(template_allocate(b, sizeof(index_node)));
    if (node == nullptr) return ST_NO_MEMORY;
  }
  // The spare is taken off before use, so that one node can't end up in the tree and be handed out
  // again.
  b->spare_node = nullptr;
  *node = index_node{};
  node->key = key;
  node->record = record;
  // The tree routine answers the node now in the tree for this key. The casts between node and
  // links need links to be the first member of index_node.
  auto* found = reinterpret_cast<index_node*>(qisbdf(reinterpret_cast<kiv::tree_node**>(root), &node->links,
                                                     static_cast<std::int32_t>(sizeof node->key),
                                                     static_cast<std::int32_t>(offsetof(index_node, key))));
  // Another node came back, so the key was there already. Its record changes only with replace,
  // and the unused node is kept for the next call.
  if (found != node) {
    if (found != nullptr && replace) found->record = record;
    b->spare_node = node;
  }
  return ST_OK;
}

attribute_record* find_indexed(index_node* root, std::uint64_t key) {
  // The comparison takes the key at the same offset in both nodes, so a node on the stack with
  // nothing but its key filled in is enough to search with.
  index_node probe{};
  probe.key = key;
  constexpr std::int32_t offset = static_cast<std::int32_t>(offsetof(index_node, key));
  for (index_node* n = root; n != nullptr;) {
    std::int32_t c = kiv::ztrecc(&probe, n, static_cast<std::int32_t>(sizeof probe.key), offset);
    if (c == 0) return n->record;
    n = reinterpret_cast<index_node*>(c < 0 ? n->links.left : n->links.right);
  }
  return nullptr;
}

void unchain_cell(reference_node* cell) {
  // A cell without an object is on no chain: it was not linked yet, or its object has been deleted
  // and has cleared it.
  if (cell->object == nullptr) return;
  auto* h = static_cast<object_header*>(cell->object);
  // Walking the address of each link lets the first cell and an inner one be taken out the same
  // way.
  for (reference_node** p = &h->references; *p != nullptr; p = &(*p)->next) {
    if (*p == cell) {
      *p = cell->next;
      break;
    }
  }
  cell->object = nullptr;
  cell->next = nullptr;
}

// The cell must not be on a chain when this is called, as its next link is overwritten.
// tmpl_set_obj calls unchain_cell before it.
void chain_cell(reference_node* cell, void* object) {
  cell->object = object;
  cell->next = nullptr;
  if (object == nullptr) return;
  auto* h = static_cast<object_header*>(object);
  cell->next = h->references;
  h->references = cell;
}

void log_handle_text(std::int32_t number, template_block* b, text_handle h) {
  const char* t = nullptr;
  std::int32_t n = 0;
  if (h == nullptr || st_failed(qisgstr(b->string_manager, h, &t, &n))) n = 0;
  host::xpmlog(TEMPLATE_MESSAGES, number, n, t);
}

// Walks up the parents, marking each template, and finds a cycle when it meets a mark. With A, B,
// C and C's parent B again, A, B and C get marked and the second visit to B ends the walk. The
// marks lie in the templates themselves and must be 0 at the start.
bool parent_cycle(void* object) {
  bool cycle = false;
  void* t = object;
  while (t != nullptr) {
    template_block* tb = template_of(t);
    if (tb->visiting != 0) {
      cycle = true;
      break;
    }
    tb->visiting = 1;
    t = tb->parent;
  }
  // Clear the marks on the way back (every template marked lies before the
  // first one met twice).
  for (void* u = object; u != nullptr;) {
    template_block* ub = template_of(u);
    // Stops at the first template already cleared, without which a cycle would keep this loop
    // going for ever.
    if (ub->visiting == 0) break;
    ub->visiting = 0;
    u = ub->parent;
  }
  return cycle;
}

// ---- methods ----

status_t tmpl_new(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                  argument_item* items) {
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  host_pool* pool = nullptr;
  void* manager = nullptr;
  // Starts at 1, because item 0 is where the parent constructor answers the new object.
  for (std::int32_t i = 1; i < count; ++i) {
    if (items[i].key == KEY_POOL) pool = static_cast<host_pool*>(items[i].address);
    // Clearing the key takes this item out of the list before the parent constructor sees it.
    if (items[i].key == KEY_TASK) items[i].key = 0;
    if (items[i].key == KEY_STRING_MANAGER) manager = items[i].address;
  }
  // A pool from the caller stays the caller's. owns_pool records this, and tmpl_delete chooses its
  // way of freeing by it.
  const bool own = pool == nullptr;
  status_t st = ST_OK;
  if (own) {
    if (st_failed(st = host::wmrpc(&pool, nullptr, 1024, 1024, 0))) return st;
    // The parent constructor allocates the object from the new pool, made
    // current around it; the caller's items go on as they are.
    if (st_failed(st = host::xobpkpl(nullptr, pool))) {
      host::wmpoolr(pool);
      return st;
    }
    st = parent_new(context, object, count, items);
    // Undone before the status is looked at, so a failed constructor doesn't leave the new pool
    // current.
    host::xobpkpl(nullptr, nullptr);
  } else {
    st = parent_new(context, object, count, items);
  }
  void* made = items[0].address;
  // Success without an object counts as ST_NO_MEMORY. A pool made here is given back, as nothing
  // else would know of it.
  if (st_failed(st) || made == nullptr) {
    if (own) host::wmpoolr(pool);
    return st_failed(st) ? st : ST_NO_MEMORY;
  }
  template_block* b = block_of(made, context);
  trace_scope trace(&b->base, context->cls, id);
  b->string_manager = manager;
  b->pool = pool;
  b->owns_pool = own ? 1 : 0;
  // The defaults go to the value bits alone. The was-set bits stay clear, so a default does not
  // override an ancestor at export.
  for (const template_boolean& t : template_booleans)
    if (t.on)
      b->value_bits[t.bit / 8] = static_cast<std::uint8_t>(b->value_bits[t.bit / 8] | bit_mask(t.bit));
  return st;
}

status_t tmpl_delete(void* object, const method_context* context, std::int32_t id, std::int32_t,
                     argument_item*) {
  if (object == nullptr) return ST_OK;
  template_block* b = block_of(object, context);
  {
    // The inner braces end the trace scope, which holds an address in this block, before the
    // object's memory goes below.
    trace_scope trace(&b->base, context->cls, id);
    // Links that name this template read as null from now on.
    auto* h = static_cast<object_header*>(object);
    // These cells lie in the link records of the templates that point here. They are detached, not
    // freed.
    for (reference_node* c = h->references; c != nullptr;) {
      reference_node* next = c->next;
      c->object = nullptr;
      c->next = nullptr;
      c = next;
    }
    h->references = nullptr;
    // Children made by a restore go with their template; every other link
    // leaves the chain of the object it names, so that no chain keeps a cell
    // of freed memory.
    for (attribute_record* r = b->links; r != nullptr; r = r->next) {
      reference_node* cell = link_cell(r);
      // Saved first, because unchain_cell clears the cell. Unchaining before the deletion also
      // means the child's destructor no longer finds this cell on its chain.
      void* child = r->child != 0 ? cell->object : nullptr;
      unchain_cell(cell);
      delete_object(child);
    }
    // Piecewise, also when the pool goes as a whole: what the records hold
    // (objects made for restored values, conditional-format lists) may live
    // outside the pool.
    release_list(b, b->attributes);
    release_list(b, b->dynamic_booleans);
    release_list(b, b->links);
    b->attributes = b->dynamic_booleans = b->links = nullptr;
    release_index(b, b->attribute_index);
    release_index(b, b->link_index);
    b->attribute_index = b->link_index = nullptr;
    template_release(b, b->spare_node, sizeof(index_node));
    b->spare_node = nullptr;
    if (b->pool != nullptr) {
      qisdelf(nullptr, &b->conditional_a, b->pool);
      qisdelf(nullptr, &b->conditional_b, b->pool);
    }
    // release_list reads the records it walks and leaves those marked in_array in place, so the
    // arrays go after the lists.
    for (restored_array* a = b->arrays; a != nullptr;) {
      restored_array* next = a->next;
      template_release(b, a, a->size);
      a = next;
    }
    b->arrays = nullptr;
    b->source = nullptr;
  }
  if (b->owns_pool == 0) {
    // The parent destructor ends the object, so neither the object nor b may be used after it.
    call_cell(context->parent->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
    return ST_OK;
  }
  // The pool goes as a whole, with the object and everything the template
  // allocated; the parent destructor has nothing left to free.
  host::xobdepd(object, 0);
  // b lies in the pool it names here. The pointer is read for the call, and after it nothing of
  // the template may be touched.
  host::xmpoold(b->pool);
  return ST_OK;
}

status_t tmpl_set_attrs(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                        argument_item* items) {
  template_block* b = block_of(object, context);
  trace_scope trace(&b->base, context->cls, id);
  // Lets a KEY_VALUE_KIND item attach to the typed attribute directly before it. A boolean in
  // between breaks the pair.
  attribute_record* last = nullptr;  // the typed attribute of the previous item
  for (std::int32_t i = 0; i < count && items != nullptr; ++i) {
    const argument_item& item = items[i];
    // A negative key marks an internal attribute: 0xFFF6 reads as -10, so attribute 10 is set with
    // flag 1.
    const std::int32_t signed_key = static_cast<std::int16_t>(item.key);
    const std::int32_t attribute = signed_key < 0 ? -signed_key : signed_key;
    const std::uint32_t internal = signed_key < 0 ? 1 : 0;
    if (attribute == KEY_VALUE_KIND && last != nullptr) {
      set_value_kind(last, static_cast<std::uint32_t>(item.value));
      last = nullptr;
      continue;
    }
    last = nullptr;
    if (item.type == ITEM_BOOLEAN) {
      // Booleans live in the bits and get no record. An unknown id is logged by set_bool, and the
      // loop goes on.
      set_bool(object, b->value_bits, b->was_set_bits, attribute, item.boolean.bit);
      continue;
    }
    attribute_record* r = find_on_list(b->attributes, attribute);
    const bool fresh = r == nullptr;
    if (fresh) {
      r = static_cast<attribute_record*>(template_allocate(b, sizeof(attribute_record)));
      if (r == nullptr) return ST_NO_MEMORY;
    } else if (r->restored != 0) {
      // The stream's arrays go; the new value is the caller's copy.
      release_restored(b->pool, &r->item, r->inline_area, 0);
      r->restored = 0;
    }
    // The single nested item is copied into the record and the address is turned to that copy.
    // What the nested item itself points at is not copied.
    if (item.type == ITEM_ONE_ITEM && item.counted.length == 1 && item.counted.address != nullptr) {
      r->item = item;
      std::memcpy(r->inline_area, item.counted.address, sizeof(argument_item));
      r->item.counted.address = r->inline_area;
      r->item.counted.length = 1;
    } else if (counted_type(item.type)) {
      const std::uint32_t size = item.counted.address != nullptr ? host::xobszpb(&item) : 0;
      void* data = r->inline_area;
      // Short data stays in the record. A buffer is made for longer data and replaced only when
      // too small, so setting a value again usually needs no new memory.
      if (size > COUNTED_INLINE_BYTES) {
        if (r->capacity < size) {
          // The new buffer is made before the old one goes, so a failure leaves an existing
          // attribute with its old value.
          void* buffer = template_allocate(b, size);
          if (buffer == nullptr) {
            // A fresh record is on no list yet, so tmpl_delete wouldn't find it; it has to be
            // released here.
            if (fresh) template_release(b, r, sizeof *r);
            return ST_NO_MEMORY;
          }
          template_release(b, r->buffer, r->capacity);
          r->buffer = buffer;
          r->capacity = size;
        }
        data = r->buffer;
      }
      if (size > 0) std::memcpy(data, item.counted.address, size);
      r->item = item;
      r->item.counted.unused = static_cast<std::uint16_t>(r->capacity);
      r->item.counted.address = size > 0 ? data : nullptr;
    } else {
      // Other types are kept as given: a pointer in the item is stored, and what it points at
      // remains the caller's.
      r->item = item;
      // The name is mirrored in the block, where messages take it from without a search.
      if (attribute == KEY_NAME && item.type == ITEM_TEXT_HANDLE)
        b->name = static_cast<text_handle>(item.address);
    }
    r->item.type = item.type;
    r->flag = internal;
    // Stored without the sign, so that lookups by attribute id find internal attributes too.
    r->item.key = static_cast<std::uint16_t>(attribute);
    if (fresh) {
      // The record joins the list when it is complete, and before it is indexed. If the index gets
      // no memory, the list still holds the record and tmpl_delete releases it.
      r->next = b->attributes;
      b->attributes = r;
      ++b->attribute_count;
      if (status_t st = index_record(b, &b->attribute_index, static_cast<std::uint64_t>(attribute), r, true);
          st_failed(st))
        return st;
    }
    last = r;
  }
  return ST_OK;
}

status_t tmpl_get_attrs(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                        argument_item* items) {
  template_block* b = block_of(object, context);
  trace_scope trace(&b->base, context->cls, id);
  status_t result = ST_OK;
  for (std::int32_t i = 0; i < count && items != nullptr; ++i) {
    argument_item& item = items[i];
    const std::int32_t attribute = item.key;
    if (item.type == ITEM_BOOLEAN) {
      std::int32_t v = set_bool(object, b->value_bits, nullptr, attribute, BOOL_TEST);
      // An unknown boolean leaves its item as it came and doesn't change the method's status.
      if (v < 0) continue;
      std::memset(&item.value, 0, sizeof item.counted);
      item.key = static_cast<std::uint16_t>(attribute);
      item.type = ITEM_BOOLEAN;
      item.boolean.bit = v;
      continue;
    }
    attribute_record* r = find_indexed(b->attribute_index, static_cast<std::uint64_t>(attribute));
    if (r != nullptr) {
      // A copy of the item, not of its data: a counted address points into the template's record
      // and holds until the attribute is set again or the template goes.
      item = r->item;
      item.spare = 0;
    } else {
      std::memset(&item.value, 0, sizeof item.counted);
      item.spare = ST_ATTRIBUTE_MISSING;
      // The host is told of the first missing attribute only. The loop goes on, so later items are
      // still answered although the status is ST_ATTRIBUTE_MISSING.
      if (result == ST_OK) host::xobmksb(object, attribute);
      result = ST_ATTRIBUTE_MISSING;
    }
  }
  return result;
}

status_t tmpl_set_obj(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items) {
  template_block* b = block_of(object, context);
  trace_scope trace(&b->base, context->cls, id);
  std::int32_t i = 0;
  // Items come as name and object, with an optional flag item after them. In name, object, flag,
  // name, object the first link takes three items and the second two.
  while (items != nullptr && i + 1 < count) {
    auto name = static_cast<text_handle>(items[i].address);
    void* linked = items[i + 1].address;
    i += 2;
    std::uint32_t flag = 0;
    if (i < count && items[i].key == KEY_LINK_FLAG) {
      flag = static_cast<std::uint32_t>(items[i].boolean.bit);
      ++i;
    }
    // Tested after the flag item has been passed over, so a skipped pair doesn't put the next one
    // out of step.
    if (name == nullptr || linked == nullptr) continue;
    // A name has one link: a second object for it takes over the record, and the index needs no
    // change.
    attribute_record* r = find_link(b, name);
    if (r != nullptr) {
      void* old_child = r->child != 0 ? link_cell(r)->object : nullptr;
      unchain_cell(link_cell(r));
      // A child the template made is owned by it: replaced, it goes.
      r->child = 0;
      // Linking the same object again must not delete it, even though it was a child until now.
      if (old_child != linked) delete_object(old_child);
    } else {
      r = static_cast<attribute_record*>(template_allocate(b, sizeof(attribute_record)));
      if (r == nullptr) return ST_NO_MEMORY;
      r->next = b->links;
      b->links = r;
      ++b->link_count;
      // By now the record is on the list but its cell is empty, so a failure here leaves nothing
      // chained to the object.
      if (status_t st = index_record(b, &b->link_index, name_identity(name), r, true); st_failed(st))
        return st;
    }
    r->flag = flag;
    r->item.type = ITEM_TEXT_HANDLE;
    r->item.address = const_cast<text_handle_data*>(name);
    chain_cell(link_cell(r), linked);
  }
  return ST_OK;
}

status_t tmpl_export_obj(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items) {
  template_block* b = block_of(object, context);
  trace_scope trace(&b->base, context->cls, id);
  if (count < 2 || items == nullptr) return too_few_items(object, id);
  // Items go in pairs, a name and the place for its answer; an odd item at the end is left alone.
  for (std::int32_t i = 0; i + 1 < count; i += 2) {
    text_handle name = nullptr;
    if (items[i].type == ITEM_TEXT_HANDLE)
      name = static_cast<text_handle>(items[i].address);
    else if (items[i].type == ITEM_TEXT && items[i].counted.address != nullptr)
      name = qisstxt(b->string_manager, static_cast<const char*>(items[i].counted.address),
                     items[i].counted.length);
    void* linked = name != nullptr ? linked_object(b, name) : nullptr;
    // The answer item is written in either case, so a null object tells the caller that there is
    // no such link.
    items[i + 1] = make_address_item(0, ITEM_OBJECT, linked);
  }
  return ST_OK;
}

status_t tmpl_object_list(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                          argument_item* items) {
  template_block* b = block_of(object, context);
  trace_scope trace(&b->base, context->cls, id);
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  // Set before anything can fail or return, so a template without links answers an object list of
  // length 0.
  items[0] = argument_item{};
  items[0].type = ITEM_OBJECT_LIST;
  // Post-order: left subtree, right subtree, then the node.
  index_node* stack[96];
  std::uint8_t state[96];
  std::uint32_t nodes = 0;
  // The same walk runs twice: the first pass counts the nodes, the second fills an array of that
  // size.
  for (int pass = 0; pass < 2; ++pass) {
    void** array = nullptr;
    if (pass == 1) {
      if (nodes == 0) return ST_OK;
      // The length field of an item has 16 bits, so 65535 links are the most one list can carry.
      if (nodes > 0xFFFF) return ST_NO_MEMORY;
      // Taken from the global default pool and not from the template's, so the list does not go
      // when the template is deleted.
      array = static_cast<void**>(kiv::vmalcp_handler(
          v_global_gcb_anchor->default_pool, nodes * static_cast<std::uint32_t>(sizeof(void*)), 8196));
      if (array == nullptr) return ST_NO_MEMORY;
    }
    std::uint32_t k = 0;
    int depth = 0;
    if (b->link_index != nullptr) {
      stack[0] = b->link_index;
      state[0] = 0;
      depth = 1;
    }
    while (depth > 0) {
      index_node* n = stack[depth - 1];
      std::uint8_t& s = state[depth - 1];
      // state counts how far a node is done: 0 goes left, 1 goes right, 2 hands out the node. A
      // root B with A on its left and C on its right gives A, C, B.
      kiv::tree_node* next = s == 0 ? n->links.left : s == 1 ? n->links.right : nullptr;
      if (s < 2) {
        ++s;
        if (next != nullptr && depth < 96) {
          stack[depth] = reinterpret_cast<index_node*>(next);
          state[depth] = 0;
          ++depth;
        }
        continue;
      }
      // A link whose object has been deleted gives a null entry, so the length matches the links
      // and not the living objects.
      if (pass == 1) array[k] = link_cell(n->record)->object;
      ++k;
      --depth;
    }
    if (pass == 0) nodes = k;
    if (pass == 1) {
      items[0].counted.length = static_cast<std::uint16_t>(k);
      items[0].counted.address = array;
    }
  }
  return ST_OK;
}

status_t tmpl_export(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                     argument_item* items) {
  template_block* b = block_of(object, context);
  trace_scope trace(&b->base, context->cls, id);
  if (count < 2 || items == nullptr) return too_few_items(object, id);
  // One context serves the whole export, so the symbol tables are fetched at most once for
  // attributes and booleans together.
  request_context c{object, b, 0};
  // Item 0 holds the scope objects, item 1 the boolean buffer and the items from 2 on are
  // requests, each answered in place.
  const argument_item scopes = items[0];
  for (std::int32_t i = 2; i < count; ++i) export_request(c, scopes, &items[i]);
  // A null address means the caller wants no booleans. Otherwise the buffer must have room for
  // TEMPLATE_BIT_BYTES bytes, which are written in full.
  if (items[1].address != nullptr) export_booleans(c, scopes, static_cast<std::uint8_t*>(items[1].address));
  return ST_OK;
}

status_t otmpld(class_request* request) {
  // Declared before the class is defined, so that set_bool finds the booleans as soon as there are
  // objects. A failure here leaves the class undefined.
  if (status_t st = declare_template_booleans("TEMPLATE.TEMPLATE", template_booleans); st_failed(st))
    return st;
  class_definition d{};
  d.declaration = find_declaration("TEMPLATE", "TEMPLATE");
  d.methods = methods;
  d.attributes = attributes;
  d.module_block_size = static_cast<std::int32_t>(sizeof(template_block));
  d.bindings = bindings;
  return define_class(request, d);
}

}  // namespace qis
