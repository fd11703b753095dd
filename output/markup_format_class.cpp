// FORMAT.KIVREPORT: writes a user format as report-markup elements to a
// markup writer object: a mapping with its options and one relation per
// range. Every format is written once per markup writer; a different format
// of a name already written gets a suffixed unique name, and formats named
// by the labels of a format are written before it. Which names a markup
// writer has written lives in an associative collection kept as the
// writer's KEY_DUP_NAMES attribute, released through qisdfmt.
#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "host/format_definitions.h"
#include "host/format_texts.h"
#include "host/ids.h"
#include "host/kernel_tables.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/supervisor_formats.h"
#include "host/types.h"
#include "output/user_format_class.h"
#include "runtime/class_definition.h"
#include "runtime/format_texts.h"
#include "runtime/methods.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/plain_text.h"
#include "runtime/support/text.h"

namespace qis {

namespace {

constexpr std::int32_t KEY_DUP_NAMES = 630;

// Element codes of the writer's event table.
constexpr std::int32_t ELEMENT_MAPPING = 167, ELEMENT_MAP_BODY = 169, ELEMENT_DISPLAY_VALUE = 170,
                       ELEMENT_MAP_HEAD = 171, ELEMENT_INTERVAL = 172, ELEMENT_OPTIONS = 173,
                       ELEMENT_RELATION = 174;

const char* const labeltypes[] = {"", "numeric", "normal", "picture", "format"};
const char* const datetime_texts[] = {"", "Date", "Time", "Datetime"};

format_block* block_of(void* object, const method_context* context) {
  return module_block<format_block>(object, context);
}

std::uint16_t text_length(const char* text) { return static_cast<std::uint16_t>(std::strlen(text)); }

object_header* root_of(format_block* b) {
  session_control_block* s = b->base.session != nullptr ? b->base.session : qisggcb(nullptr);
  return s != nullptr ? s->root : nullptr;
}

// An object of (family, class), from pool when one is given.
status_t new_object(format_block* b, const char* family, const char* name, void** out,
                    host_pool* pool = nullptr) {
  object_header* root = root_of(b);
  if (root == nullptr) return ST_NO_SESSION;
  argument_item items[4] = {make_text_item(KEY_FAMILY, family, text_length(family)),
                            make_text_item(KEY_CLASS, name, text_length(name)),
                            make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                            make_address_item(KEY_POOL, ITEM_ADDRESS, pool)};
  status_t st = wobmth(root, nullptr, OM_NEW_INSTANCE, pool != nullptr ? 4 : 3, items);
  *out = st_failed(st) ? nullptr : items[2].address;
  return st_failed(st) ? st : ST_OK;
}

status_t delete_object(void* object) {
  if (object == nullptr) return ST_OK;
  class_record* cls = static_cast<object_header*>(object)->cls;
  return call_cell(cls->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
}

// The catalog entry under which a format was written. Records come from the
// markup writer's pool, so that they go with it when the collection is
// deleted without qisdfmt.
struct dup_name_record {
  format_search_text library;
  format_search_text second;
  double value;
};

bool same_text(const format_search_text& a, const format_search_text& b) {
  return a.length == b.length && a.length >= 0 && a.length <= 32 &&
         std::memcmp(a.text, b.text, static_cast<std::size_t>(a.length)) == 0;
}

// Candidate names to try before giving up: far more than one writer meets.
constexpr std::int32_t MAX_CANDIDATES = 26 * 26 * 26;

// OM_IS_DUPLICATE: item 0 the markup writer, item 1 the format (name or
// id), item 2 receives the name it was or must be written under.
status_t rp_is_duplicate(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items) {
  if (count < 3 || items == nullptr || items[0].address == nullptr) return too_few_items(object, id);
  format_block* b = block_of(object, context);
  void* writer = items[0].address;
  dup_name_record found{};
  char name[32];
  std::memset(name, ' ', 32);
  argument_item search[4] = {items[1], make_address_item(KEY_LIBREF, ITEM_REFERENCE, &found.library),
                             make_address_item(KEY_SEARCH_ENTRY, ITEM_REFERENCE, &found.second),
                             make_int_item(KEY_3552, 0)};
  search[0].key = KEY_FORMAT_SPEC;
  argument_item name_out = make_address_item(KEY_NAME, ITEM_REFERENCE, name);
  argument_item by_id[5] = {search[0], search[1], search[2], search[3], name_out};
  status_t st;
  if (items[1].type == ITEM_TEXT) {
    std::int32_t n = std::min<std::int32_t>(items[1].counted.length, 32);
    if (n > 0) std::memcpy(name, items[1].counted.address, static_cast<std::size_t>(n));
    st = wobmth(object, nullptr, OM_SEARCH, 4, search);
    found.value = search[3].real;
  } else {
    st = wobmth(object, nullptr, OM_SEARCH, 5, by_id);
    found.value = by_id[3].real;
  }
  if (st_failed(st)) return st;
  const std::int32_t name_length = kiv::trimmed_length(name, 32);

  argument_item get = make_address_item(KEY_DUP_NAMES, ITEM_ADDRESS, nullptr);
  class_record* wcls = static_cast<object_header*>(writer)->cls;
  st = call_cell(wcls->cells[CELL_GET_ATTRIBUTES], writer, OM_GET_ATTRIBUTES, 1, &get);
  if (st_failed(st)) return st;
  void* names = get.address;
  std::int32_t k = 0;
  char* candidate = b->unique_name;
  std::int32_t candidate_length = singularize(name, name_length, 0, candidate);
  host_pool* writer_pool = object_pool(writer);
  if (names == nullptr) {
    if (st = new_object(b, "collection", "associativeArray", &names, writer_pool); st_failed(st)) return st;
    argument_item set = make_address_item(KEY_DUP_NAMES, ITEM_ADDRESS, names);
    if (st = call_cell(wcls->cells[CELL_SET_ATTRIBUTES], writer, OM_SET_ATTRIBUTES, 1, &set); st_failed(st)) {
      delete_object(names);
      return st;
    }
  } else {
    for (;; ++k) {
      if (k >= MAX_CANDIDATES) return ST_BAD_NAME;
      candidate_length = singularize(name, name_length, k, candidate);
      argument_item find[2] = {make_text_item(KEY_HANDLE, candidate, static_cast<std::uint16_t>(candidate_length)),
                               make_address_item(KEY_VALUE, ITEM_REFERENCE, nullptr)};
      st = wobmth(names, nullptr, OM_FIND, 2, find);
      if (st_code(st) == st_code(ST_NOT_FOUND)) break;
      if (st_failed(st)) return st;
      const auto* seen = static_cast<const dup_name_record*>(find[1].address);
      if (seen != nullptr && seen->value == found.value && same_text(seen->library, found.library) &&
          same_text(seen->second, found.second)) {
        items[2] = make_text_item(items[2].key, candidate, static_cast<std::uint16_t>(candidate_length));
        return ST_OK;
      }
    }
  }
  void* block = kiv::vmalcp_handler(writer_pool, sizeof(dup_name_record), 0);
  if (block == nullptr) return ST_NO_MEMORY;
  auto* record = new (block) dup_name_record(found);
  argument_item add[2] = {make_text_item(KEY_HANDLE, candidate, static_cast<std::uint16_t>(candidate_length)),
                          make_address_item(KEY_VALUE, ITEM_REFERENCE, record)};
  if (st = wobmth(names, nullptr, OM_ADD, 2, add); st_failed(st)) {
    kiv::vmfree_handler(writer_pool, record, sizeof(dup_name_record), 0);
    return st;
  }
  items[2] = make_text_item(items[2].key, candidate, static_cast<std::uint16_t>(candidate_length));
  return ST_NOT_FOUND;
}

// OM_COMPUTE_INTERVAL: item 0 a map record; items 1 to 3 receive the
// closure, the start and the end.
status_t rp_compute_interval(void* object, const method_context*, std::int32_t id, std::int32_t count,
                             argument_item* items) {
  if (count < 4 || items == nullptr || !valid_map_record(static_cast<format_map_record*>(items[0].address)))
    return too_few_items(object, id);
  const auto* r = static_cast<const format_map_record*>(items[0].address);
  const bool single = (r->flags & MAP_OTHER) != 0 || r->end.length == 0 || r->end.text == r->start.text;
  items[1] = make_text_item(items[1].key, "", 0);
  items[2] = make_text_item(items[2].key, r->start.text, r->start.length);
  items[3] = make_text_item(items[3].key, "", 0);
  if (!single) {
    const char* closure = interval_closure(r->flags);
    items[1] = make_text_item(items[1].key, closure, text_length(closure));
    items[3] = make_text_item(items[3].key, r->end.text, r->end.length);
  }
  return ST_OK;
}

// Sends one element: its code, then the attribute items.
status_t element(void* writer, std::int32_t code, std::initializer_list<argument_item> attributes = {}) {
  argument_item items[16];
  std::int32_t n = 0;
  items[n++] = make_int_item(0, code);
  for (const argument_item& a : attributes) items[n++] = a;
  return wobmth(writer, nullptr, OM_MARKUP_ELEMENT, n, items);
}

status_t close_element(void* writer, std::int32_t code) {
  return element(writer, code, {make_int_item(KEY_458, 1)});
}

argument_item double_item(std::uint16_t key, double v) {
  argument_item i{};
  i.key = key;
  i.type = ITEM_DOUBLE;
  i.real = v;
  return i;
}

struct write_state {
  void* object;
  void* writer;
  format_block* b;
  void* nested_writer = nullptr;
  std::map<std::string, std::string> written_names;  // nested format name -> name written under
};

// The format named by a nested-format label: name, width and decimals.
struct nested_name {
  char name[32];
  std::int32_t length, width, decimals;
};

bool split_label(const format_map_record* r, nested_name* n) {
  format_split_request q{r->label_text, r->label_length};
  if (st_failed(host::zspltfm(&q, n->name, &n->width, &n->decimals))) return false;
  n->length = kiv::trimmed_length(n->name, 32);
  return n->length > 0;
}

// Step 3 of a write: every format named by a label is written first and
// the name it was written under recorded.
status_t write_nested(write_state& w) {
  argument_item next = make_address_item(KEY_MAP_RECORD, ITEM_REFERENCE, nullptr);
  status_t st;
  while ((st = wobmth(w.object, nullptr, OM_NEXT, 1, &next)) == ST_OK) {
    const auto* r = static_cast<const format_map_record*>(next.address);
    nested_name n;
    if (r->label_kind != LABEL_FORMAT || !split_label(r, &n)) continue;
    std::string key(n.name, static_cast<std::size_t>(n.length));
    if (w.written_names.count(key) != 0) continue;
    if (w.nested_writer == nullptr) {
      if (st = new_object(w.b, "Format", "KIVReport", &w.nested_writer); st_failed(st)) break;
    }
    argument_item load = make_text_item(KEY_FORMAT_SPEC, n.name, static_cast<std::uint16_t>(n.length));
    st = wobmth(w.nested_writer, nullptr, OM_LOAD, 1, &load);
    std::string written = key;
    if (st == ST_NOT_USER_FORMAT) {
      st = ST_OK;
    } else if (!st_failed(st)) {
      argument_item write[3] = {load, make_address_item(KEY_MARKUP_WRITER, ITEM_OBJECT, w.writer),
                                make_text_item(KEY_NAME, "", 0)};
      st = wobmth(w.nested_writer, nullptr, OM_WRITE, 3, write);
      if (st_failed(st)) break;
      written.assign(static_cast<const char*>(write[2].counted.address), write[2].counted.length);
    } else {
      break;
    }
    w.written_names[key] = written;
  }
  if (next.address != nullptr) wobmth(w.object, nullptr, OM_INIT_MAP, 1, &next);
  return st == ST_NO_MORE_RANGES ? ST_OK : st;
}

status_t write_relation(write_state& w, format_map_record* r) {
  void* writer = w.writer;
  status_t st;
  if (r->label_kind == LABEL_PICTURE) {
    const char* dt = datetime_texts[std::clamp(r->datetime_kind, 0, 3)];
    st = element(writer, ELEMENT_RELATION,
                 {text_item(KEY_1996, dt, text_length(dt)), text_item(KEY_2209, &r->fill, 1),
                  text_item(KEY_3472, r->language, std::clamp(r->language_length, 0, 32)),
                  double_item(KEY_3477, r->multiplier), make_boolean_item(KEY_3478, r->no_edit != 0),
                  text_item(KEY_3095, r->prefix, std::clamp(r->prefix_length, 0, 2))});
  } else {
    st = element(writer, ELEMENT_RELATION);
  }
  if (st_failed(st)) return st;
  argument_item interval[4] = {make_address_item(0, ITEM_REFERENCE, r), make_text_item(0, "", 0),
                               make_text_item(0, "", 0), make_text_item(0, "", 0)};
  if (st = wobmth(w.object, nullptr, OM_COMPUTE_INTERVAL, 4, interval); st_failed(st)) return st;
  st = element(writer, ELEMENT_INTERVAL,
               {text_item(KEY_3470, static_cast<const char*>(interval[1].counted.address), interval[1].counted.length),
                make_int_item(KEY_818, 0),
                text_item(KEY_3481, static_cast<const char*>(interval[2].counted.address), interval[2].counted.length),
                text_item(KEY_3475, static_cast<const char*>(interval[3].counted.address), interval[3].counted.length),
                make_int_item(KEY_2712, 1)});
  if (st_failed(st)) return st;
  char label[FORMAT_TEXT_BYTES];
  const char* label_text = r->label_text;
  std::int32_t label_length = std::clamp(r->label_length, 0, 200);
  nested_name n;
  if (r->label_kind == LABEL_FORMAT && split_label(r, &n)) {
    auto it = w.written_names.find(std::string(n.name, static_cast<std::size_t>(n.length)));
    if (it != w.written_names.end()) {
      std::memset(label, ' ', sizeof label);
      std::int32_t length = std::min<std::int32_t>(static_cast<std::int32_t>(it->second.size()), 32);
      std::memcpy(label, it->second.data(), static_cast<std::size_t>(length));
      if (st_failed(qiscrtf(nullptr, nullptr, std::max(n.width, 0), std::max(n.decimals, 0), label, &length)))
        return ST_BAD_NAME;
      label_text = label;
      label_length = length;
    }
  }
  const char* kind = labeltypes[std::clamp(r->label_kind, 0, 4)];
  st = element(writer, ELEMENT_DISPLAY_VALUE,
               {text_item(KEY_TYPE, kind, text_length(kind)), make_int_item(KEY_818, 0),
                text_item(KEY_VALUE, label_text, label_length), make_int_item(KEY_2712, 1)});
  if (st_failed(st)) return st;
  return close_element(writer, ELEMENT_RELATION);
}

status_t write_format(write_state& w, const char* written, std::int32_t written_length) {
  void* writer = w.writer;
  if (status_t st = write_nested(w); st_failed(st)) return st;
  wobmth(w.object, nullptr, OM_RESET, 0, nullptr);
  const format_fields& f = w.b->fields;
  const char* type = (f.flags & FORMAT_INFORMAT) != 0 ? "Invalue" : f.type == FORMAT_PICTURE ? "Picture" : "Value";
  status_t st = element(writer, ELEMENT_MAPPING,
                        {text_item(KEY_NAME, written, written_length), text_item(KEY_TYPE, type, text_length(type))});
  if (!st_failed(st)) st = element(writer, ELEMENT_MAP_HEAD);
  if (!st_failed(st))
    st = element(writer, ELEMENT_OPTIONS,
                 {make_int_item(KEY_3473, f.default_width), double_item(KEY_FUZZ, f.fuzz),
                  make_int_item(KEY_637, f.maximum_width), make_int_item(KEY_3208, f.minimum_width),
                  make_boolean_item(KEY_3476, (f.flags & FORMAT_FLAG_04) != 0),
                  make_boolean_item(KEY_3479, (f.flags & FORMAT_FLAG_08) != 0),
                  make_boolean_item(KEY_3480, (f.flags & FORMAT_FLAG_10) != 0), make_int_item(KEY_845, 1),
                  make_int_item(KEY_2712, 1)});
  if (!st_failed(st)) st = close_element(writer, ELEMENT_MAP_HEAD);
  if (!st_failed(st)) st = element(writer, ELEMENT_MAP_BODY);
  argument_item next = make_address_item(KEY_MAP_RECORD, ITEM_REFERENCE, nullptr);
  while (!st_failed(st)) {
    st = wobmth(w.object, nullptr, OM_NEXT, 1, &next);
    if (st != ST_OK) break;
    st = write_relation(w, static_cast<format_map_record*>(next.address));
  }
  if (next.address != nullptr) wobmth(w.object, nullptr, OM_INIT_MAP, 1, &next);
  if (st != ST_NO_MORE_RANGES) return st_failed(st) ? st : ST_FAIL;
  st = close_element(writer, ELEMENT_MAP_BODY);
  return st_failed(st) ? st : close_element(writer, ELEMENT_MAPPING);
}

status_t rp_write(void* object, const method_context* context, std::int32_t, std::int32_t count,
                  argument_item* items) {
  format_block* b = block_of(object, context);
  argument_item* spec = find_format_item(count, items, KEY_FORMAT_SPEC);
  argument_item* writer_item = find_format_item(count, items, KEY_MARKUP_WRITER);
  void* writer = writer_item != nullptr ? writer_item->address : count > 0 ? items[0].address : nullptr;
  if (writer == nullptr) return ST_BAD_ARGUMENT;
  argument_item format{};
  char name[32];
  if (spec != nullptr && spec->type == ITEM_TEXT) {
    std::int32_t n = kiv::trimmed_length(static_cast<const char*>(spec->counted.address),
                                         std::min<std::int32_t>(spec->counted.length, 32));
    std::memcpy(name, spec->counted.address, static_cast<std::size_t>(std::max(n, 0)));
    format = make_text_item(KEY_FORMAT_SPEC, name, static_cast<std::uint16_t>(std::max(n, 0)));
  } else if (spec != nullptr) {
    format = *spec;
  } else if (b->pool != nullptr) {
    std::memcpy(name, b->fields.name, 32);
    format = make_text_item(KEY_FORMAT_SPEC, name, static_cast<std::uint16_t>(kiv::trimmed_length(name, 32)));
  } else {
    return ST_FORMAT_NOT_LOADED;
  }
  argument_item duplicate[3] = {make_address_item(0, ITEM_OBJECT, writer), format, make_text_item(0, "", 0)};
  status_t st = wobmth(object, nullptr, OM_IS_DUPLICATE, 3, duplicate);
  for (std::int32_t i = 0; i < count; ++i)
    if (items[i].key == KEY_NAME) items[i] = make_text_item(KEY_NAME, b->unique_name, duplicate[2].counted.length);
  if (st != ST_NOT_FOUND) return st;
  char written[32];
  const std::int32_t written_length = duplicate[2].counted.length;
  std::memcpy(written, b->unique_name, static_cast<std::size_t>(written_length));

  st = ST_OK;
  if (format.type == ITEM_TEXT) {
    const bool is_loaded = b->pool != nullptr &&
                           kiv::trimmed_length(b->fields.name, 32) == format.counted.length &&
                           std::memcmp(b->fields.name, name, format.counted.length) == 0;
    if (!is_loaded) st = wobmth(object, nullptr, OM_LOAD, 1, &format);
  } else {
    st = wobmth(object, nullptr, OM_LOAD, 1, &format);
  }
  if (st_failed(st) || st == ST_NOT_USER_FORMAT) return st;
  write_state w{object, writer, b, nullptr, {}};
  st = write_format(w, written, written_length);
  delete_object(w.nested_writer);
  return st;
}

const method_declaration_row methods[] = {
    {.method_id = OM_WRITE}, {.method_id = OM_COMPUTE_INTERVAL}, {.method_id = OM_IS_DUPLICATE}};

const method_to_bind bindings[] = {{OM_WRITE, &rp_write, BIND_INSTANCE_METHOD},
                                   {OM_COMPUTE_INTERVAL, &rp_compute_interval, BIND_INSTANCE_METHOD},
                                   {OM_IS_DUPLICATE, &rp_is_duplicate, BIND_INSTANCE_METHOD}};

// Frees the dup_name_record of one entry of a released collection into the
// pool of the object in the datum's fourth word (the markup writer). Without
// one the record stays, to go with the writer's pool.
extern "C" status_t release_dup_name(void* datum, void* value) {
  void* owner = datum != nullptr ? static_cast<void* const*>(datum)[3] : nullptr;
  host_pool* pool = object_pool(owner);
  if (pool != nullptr && value != nullptr) kiv::vmfree_handler(pool, value, sizeof(dup_name_record), 0);
  return ST_OK;
}

}  // namespace

extern "C" status_t qisdfmt(void* datum, void* collection) {
  if (collection == nullptr) return ST_OK;
  const host_descriptor* callback = host::vir2g(as_routine(&release_dup_name), v_global_pidb_anchor);
  argument_item items[2] = {make_address_item(KEY_CALLBACK, ITEM_CALLBACK, const_cast<host_descriptor*>(callback)),
                            make_address_item(KEY_DATUM, ITEM_ADDRESS, datum)};
  status_t st = callback == nullptr ? ST_NO_MEMORY : wobmth(collection, nullptr, OM_ADD_CALLBACK, 2, items);
  status_t deleted = delete_object(collection);
  return st_failed(st) ? st : deleted;
}

status_t qisfmtbi(class_request* request) {
  class_definition d{};
  d.declaration = find_declaration("FORMAT", "KIVREPORT");
  d.methods = methods;
  d.module_block_size = static_cast<std::int32_t>(offsetof(format_block, pending_row));
  d.bindings = bindings;
  return define_class(request, d);
}

}  // namespace qis
