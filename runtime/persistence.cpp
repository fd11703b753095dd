// Persistence helpers: tag streams, object references, parameter-block items
// and named scalar lists.
//
// Every persisted class writes its own part of an item with these routines
// and reads it back through a tag stream. Offsets are counted from the start
// of the item; integers are little-endian; a u16 sits at a 2-aligned offset,
// a u32 count, length or int and a double at a 4-aligned offset (the writer
// pads with zero bytes, the reader skips them); bytes are unaligned.
//
// object_reference (pack format "s*c s*c"):
//   u16   tag 143 (family follows)
//   u32   n, 1..32
//   n     family name, not terminated
//   u16   tag 138 (class follows)
//   u32   m, 1..32
//   m     class name, not terminated
//   ...   the object's own data (its OM_PERSIST_YOURSELF)
//
// parameter_block item (one argument_item):
//   u16   key
//   u16   type
//   u32   count, for every type 20..37 (0 for a null array and for the
//         types that carry no elements: 21, 27, 29..37)
//   value by type:
//     1 byte          1 byte
//     2 short         u16
//     3 int, 4 long   u32
//     5 double        8 bytes, 4-aligned
//     13 boolean      u32 (the item's second value word)
//     12 object       an object_reference and the object's data
//     20 counted text count bytes
//     22              count u16
//     23, 24          count u32
//     25              count 8-byte elements
//     26 objects      count object_references
//     28 item list    count parameter_block items
//     66 text handle  u16 string-table index
//     other           nothing
//
// named_scalar_list:
//   u32   number of entries (0 without a collection); read by the owner
//   per entry: u16 string index of the entry's name, then a parameter_block
//   item with key 187.
#include "runtime/persistence.h"

#include <cstring>

#include "host/ids.h"
#include "host/item_store_services.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/types.h"
#include "runtime/session.h"
#include "runtime/string_tables.h"
#include "runtime/support/bytes.h"
#include "runtime/support/dispatch.h"

namespace qis {

namespace {

constexpr std::uint16_t TAG_FAMILY = KEY_FAMILY;  // 143
constexpr std::uint16_t TAG_CLASS = KEY_NAME;     // 138
constexpr std::uint32_t MAX_CLASS_NAME = 32;
constexpr std::uint32_t ARRAY_ALLOCATION = 0x2000;
constexpr std::uint32_t SESSION_RESTORES_LABELS = 0x20000;
// Smallest stored object_reference and parameter_block item: bounds a count
// by the bytes that are left before anything is allocated for it.
constexpr std::uint32_t MIN_REFERENCE_BYTES = 12;
constexpr std::uint32_t MIN_ITEM_BYTES = 4;

// Readers of nested objects and item lists share one depth per thread: an
// object's OM_RESTORE_YOURSELF reads its own items through these routines.
thread_local std::int32_t nesting = 0;
struct nesting_guard {
  bool too_deep;
  nesting_guard() : too_deep(++nesting > MAX_NESTING) {}
  ~nesting_guard() { --nesting; }
};

// The bytes of a read at the cursor after aligning it, or null.
const std::uint8_t* take(tag_stream* s, std::uint32_t align, std::uint32_t n) {
  std::uint64_t offset = s->generations;
  offset = (offset + align - 1) / align * align;
  if (offset > 0xFFFFFFFFu) offset = 0xFFFFFFFFu;
  s->generations = static_cast<std::uint32_t>(offset);
  if (offset + n > s->content_length) return nullptr;
  if (s->content == nullptr) {
    static const std::uint8_t nothing = 0;
    return n == 0 ? &nothing : nullptr;
  }
  s->generations = static_cast<std::uint32_t>(offset + n);
  return s->content + offset;
}

std::uint32_t element_size(std::uint16_t type) {
  switch (type) {
    case ITEM_TEXT: return 1;
    case 22: return 2;
    case 23: case 24: return 4;
    case 25: return 8;
    default: return 0;
  }
}

bool counted_type(std::uint16_t type) { return type >= 20 && type <= 37; }

status_t get_attribute(void* object, argument_item* item) {
  auto* h = static_cast<object_header*>(object);
  return call_cell(h->cls->cells[CELL_GET_ATTRIBUTES], object, OM_GET_ATTRIBUTES, 1, item);
}

// A read failure of this routine's own: reported through the host and
// answered as a damaged stream; a damaged-stream status passes unchanged.
status_t stream_failure(status_t st) {
  if ((st & 0x803FFFFF) == ST_BAD_STREAM) return st;
  host::xprrlog(0, st);
  return ST_BAD_STREAM;
}

}  // namespace

std::uint32_t bytes_left(const tag_stream* s) {
  return s->generations >= s->content_length ? 0 : s->content_length - s->generations;
}

status_t read_u16(tag_stream* s, std::uint16_t* out) {
  const std::uint8_t* p = take(s, 2, 2);
  *out = p == nullptr ? 0 : kiv::load_u16(p);
  return p == nullptr ? ST_FAIL : ST_OK;
}

status_t read_u32(tag_stream* s, std::uint32_t* out) {
  const std::uint8_t* p = take(s, 4, 4);
  *out = p == nullptr ? 0 : kiv::load_u32(p);
  return p == nullptr ? ST_FAIL : ST_OK;
}

status_t read_double(tag_stream* s, double* out) {
  const std::uint8_t* p = take(s, 4, 8);
  std::uint64_t bits = p == nullptr ? 0 : kiv::load_u64(p);
  std::memcpy(out, &bits, sizeof bits);
  return p == nullptr ? ST_FAIL : ST_OK;
}

status_t read_byte(tag_stream* s, std::uint8_t* out) {
  const std::uint8_t* p = take(s, 1, 1);
  *out = p == nullptr ? 0 : *p;
  return p == nullptr ? ST_FAIL : ST_OK;
}

status_t read_bytes(tag_stream* s, void* out, std::uint32_t n) {
  const std::uint8_t* p = take(s, 1, n);
  if (n > 0) {
    if (p == nullptr) std::memset(out, 0, n);
    else std::memcpy(out, p, n);
  }
  return p == nullptr ? ST_FAIL : ST_OK;
}

bool binds(const class_record* c, std::int32_t id) {
  for (; c != nullptr; c = c->parent) {
    if (c->buckets == nullptr) continue;
    for (const method_binding* b = c->buckets[static_cast<std::uint32_t>(id) & c->hash_mask]; b != nullptr;
         b = b->next)
      if (b->method_id == id) return true;
  }
  return false;
}

bool write_class_reference(void* token, void* object, std::uint32_t max_family, std::uint32_t max_class) {
  const class_record* cls = static_cast<object_header*>(object)->cls;
  const char* full = cls->name != nullptr ? cls->name : "";
  const std::int32_t full_length = cls->name != nullptr ? cls->name_length : 0;
  const char* dot = static_cast<const char*>(std::memchr(full, '.', static_cast<std::size_t>(full_length)));
  const std::int32_t family_length = dot == nullptr ? full_length : static_cast<std::int32_t>(dot - full);
  const char* class_name = dot == nullptr ? "" : dot + 1;
  std::int32_t class_length = dot == nullptr ? 0 : full_length - family_length - 1;
  argument_item initial = make_text_item(KEY_INITIAL_ATTRIBUTES, nullptr, 0);
  if (!st_failed(get_attribute(object, &initial)) && initial.counted.address != nullptr &&
      initial.counted.length > 0) {
    class_name = static_cast<const char*>(initial.counted.address);
    class_length = initial.counted.length;
  }
  // A reader refuses names it cannot hold: writing one would lose the object.
  if (family_length <= 0 || class_length <= 0 || family_length > static_cast<std::int32_t>(max_family) ||
      class_length > static_cast<std::int32_t>(max_class))
    return false;
  return !st_failed(host::xyswrit(token, "s*c s*c", static_cast<std::int32_t>(TAG_FAMILY), family_length,
                                  full, static_cast<std::int32_t>(TAG_CLASS), class_length, class_name));
}

extern "C" {

status_t qisstob(void* token, void* object, string_table_record* table) {
  if (token == nullptr || object == nullptr) return ST_STRING_WRITE;
  if (!write_class_reference(token, object, MAX_CLASS_NAME, MAX_CLASS_NAME)) return ST_STRING_WRITE;
  if (table == nullptr) return ST_OK;
  argument_item items[2] = {make_address_item(0, ITEM_ADDRESS, token), make_address_item(0, ITEM_ADDRESS, table)};
  return wobmth(object, nullptr, OM_PERSIST_YOURSELF, 2, items);
}

status_t qisrsob(tag_stream* stream, host_pool* pool, void** object_out, string_table_record* table, void* owner_a,
                 void* owner_b) {
  if (stream == nullptr || pool == nullptr || object_out == nullptr) return ST_BAD_STREAM;
  nesting_guard guard;
  if (guard.too_deep) return ST_BAD_STREAM;
  char family[MAX_CLASS_NAME], name[MAX_CLASS_NAME];
  std::uint16_t tag = 0;
  std::uint32_t family_length = 0, name_length = 0;
  if (st_failed(read_u16(stream, &tag)) || tag != TAG_FAMILY || st_failed(read_u32(stream, &family_length)) ||
      family_length == 0 || family_length > MAX_CLASS_NAME || st_failed(read_bytes(stream, family, family_length)) ||
      st_failed(read_u16(stream, &tag)) || tag != TAG_CLASS || st_failed(read_u32(stream, &name_length)) ||
      name_length == 0 || name_length > MAX_CLASS_NAME || st_failed(read_bytes(stream, name, name_length)))
    return ST_BAD_STREAM;
  void* manager = table != nullptr ? table->manager : nullptr;
  if (owner_a == nullptr && owner_b == nullptr && manager == nullptr) return ST_BAD_STREAM;
  // Objects are made on the object-system root of the current session.
  session_control_block* session = qisggcb(nullptr);
  if (session == nullptr || session->root == nullptr) return ST_BAD_STREAM;
  argument_item family_item = make_text_item(KEY_FAMILY, family, static_cast<std::uint16_t>(family_length));
  argument_item class_item = make_text_item(KEY_CLASS, name, static_cast<std::uint16_t>(name_length));
  // The stored names choose the class: only a class that restores itself
  // from a stream is made, never an arbitrary class of the host.
  argument_item query[3] = {family_item, class_item, make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
  if (st_failed(wobmth(session->root, nullptr, OM_GET_CLASS, 3, query)) || query[2].address == nullptr ||
      !binds(static_cast<const class_record*>(query[2].address), OM_RESTORE_YOURSELF))
    return ST_BAD_STREAM;
  argument_item items[5] = {family_item, class_item, make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                            make_address_item(KEY_POOL, ITEM_ADDRESS, pool),
                            make_address_item(KEY_STRING_MANAGER, ITEM_OBJECT, manager)};
  status_t st = wobmth(session->root, nullptr, OM_NEW_INSTANCE, 5, items);
  *object_out = items[2].address;
  if (st_failed(st) || table == nullptr) return st;
  if (items[2].address == nullptr) return ST_BAD_STREAM;
  argument_item restore[4] = {make_address_item(0, ITEM_ADDRESS, stream), make_address_item(0, ITEM_ADDRESS, table),
                              make_address_item(0, ITEM_OBJECT, owner_a), make_address_item(0, ITEM_OBJECT, owner_b)};
  return wobmth(items[2].address, nullptr, OM_RESTORE_YOURSELF, 4, restore);
}

status_t qisstpb(void* token, const argument_item* item, string_table_record* table) {
  if (token == nullptr || item == nullptr) return ST_STRING_WRITE;
  auto w = [&](status_t st) { return st_failed(st) ? ST_STRING_WRITE : ST_OK; };
  std::uint16_t type = item->type;
  if (st_failed(host::xyswrit(token, "ss", static_cast<std::int32_t>(item->key), static_cast<std::int32_t>(type))))
    return ST_STRING_WRITE;
  if (counted_type(type)) {
    // Every counted type stores its count, so that the reader, which reads
    // one for each of them, stays in step: a null array counts 0 and types
    // that carry no elements store 0.
    std::int32_t n = static_cast<std::int16_t>(item->counted.length);
    const void* p = item->counted.address;
    if (n < 0 || p == nullptr) n = 0;
    switch (type) {
      case ITEM_TEXT: return w(host::xyswrit(token, "*c", n, p));
      case 22: return w(host::xyswrit(token, "*s", n, p));
      case 23: return w(host::xyswrit(token, "*i", n, p));
      case 24: return w(host::xyswrit(token, "*l", n, p));
      case 25: return w(host::xyswrit(token, "*d", n, p));
      case ITEM_OBJECT_LIST: {
        if (st_failed(host::xyswrit(token, "i", n))) return ST_STRING_WRITE;
        auto* objects = static_cast<void* const*>(p);
        for (std::int32_t i = 0; i < n; ++i)
          if (st_failed(qisstob(token, objects[i], table))) return ST_STRING_WRITE;
        return ST_OK;
      }
      case ITEM_ITEM_LIST: {
        if (st_failed(host::xyswrit(token, "i", n))) return ST_STRING_WRITE;
        auto* items = static_cast<const argument_item*>(p);
        for (std::int32_t i = 0; i < n; ++i)
          if (st_failed(qisstpb(token, &items[i], table))) return ST_STRING_WRITE;
        return ST_OK;
      }
      default: return w(host::xyswrit(token, "i", 0));
    }
  }
  switch (type) {
    case ITEM_BYTE: return w(host::xyswrit(token, "c", item->value & 0xFF));
    case ITEM_SHORT: return w(host::xyswrit(token, "s", item->value & 0xFFFF));
    case ITEM_INT: case ITEM_LONG: return w(host::xyswrit(token, "i", item->value));
    case ITEM_DOUBLE: return w(host::xyswrit(token, "d", item->real));
    case ITEM_BOOLEAN: return w(host::xyswrit(token, "i", item->boolean.bit));
    case ITEM_OBJECT: return w(qisstob(token, item->address, table));
    case ITEM_TEXT_HANDLE: {
      std::uint16_t index = NO_INDEX;
      if (st_failed(qissstr(table, static_cast<text_handle>(item->address), &index, 1))) return ST_STRING_WRITE;
      return w(host::xyswrit(token, "s", static_cast<std::int32_t>(index)));
    }
    default: return ST_OK;
  }
}

status_t qisrspb(tag_stream* stream, argument_item* item, host_pool* pool, string_table_record* table, void* owner_a,
                 void* owner_b, argument_item* spare) {
  if (stream == nullptr || item == nullptr) return ST_BAD_STREAM;
  nesting_guard guard;
  if (guard.too_deep) return ST_BAD_STREAM;
  std::uint16_t key = 0, type = 0;
  std::memset(&item->value, 0, sizeof(argument_item) - offsetof(argument_item, value));
  status_t st = read_u16(stream, &key);
  item->key = key;
  if (!st_failed(st)) st = read_u16(stream, &type);
  item->type = type;
  if (st_failed(st)) return stream_failure(st);
  std::uint32_t count = 0;
  if (counted_type(type)) {
    if (st_failed(st = read_u32(stream, &count))) return stream_failure(st);
    // The item's length fields are 16 bits, and every element needs at least
    // its bytes in the stream: a count beyond either is damage.
    std::uint32_t least = type == ITEM_OBJECT_LIST ? MIN_REFERENCE_BYTES
                          : type == ITEM_ITEM_LIST ? MIN_ITEM_BYTES
                                                   : element_size(type);
    if (count > 0xFFFF || static_cast<std::uint64_t>(count) * least > bytes_left(stream))
      return stream_failure(ST_FAIL);
  }
  if (type == 0 || type > ITEM_TEXT_HANDLE) return ST_OK;
  auto set_count = [&](void* array) {
    item->counted.unused = static_cast<std::uint16_t>(count);
    item->counted.length = static_cast<std::uint16_t>(count);
    item->counted.address = array;
  };
  auto allocate = [&](std::uint32_t bytes) -> void* {
    if (pool == nullptr) return nullptr;
    return pool->allocate(pool, bytes, ARRAY_ALLOCATION | POOL_ZERO_FILL);
  };
  switch (type) {
    case ITEM_BYTE: {
      std::uint8_t b = 0;
      st = read_byte(stream, &b);
      item->value = b;
      break;
    }
    case ITEM_SHORT: {
      std::uint16_t v = 0;
      st = read_u16(stream, &v);
      item->value = v;
      break;
    }
    case ITEM_INT: case ITEM_LONG: {
      std::uint32_t v = 0;
      st = read_u32(stream, &v);
      item->value = static_cast<std::int32_t>(v);
      break;
    }
    case ITEM_DOUBLE: st = read_double(stream, &item->real); break;
    case ITEM_BOOLEAN: {
      std::uint32_t v = 0;
      st = read_u32(stream, &v);
      item->boolean.bit = static_cast<std::int32_t>(v);
      break;
    }
    case ITEM_OBJECT: return qisrsob(stream, pool, &item->address, table, owner_a, owner_b);
    case ITEM_TEXT: case 22: case 23: case 24: case 25: {
      std::uint32_t size = element_size(type);
      void* array = nullptr;
      if (count > 0) {
        array = allocate(count * size);
        if (array == nullptr) return ST_NO_MEMORY;
        auto* out = static_cast<std::uint8_t*>(array);
        const std::uint8_t* in = take(stream, 1, count * size);  // bounded above
        if (in == nullptr) return stream_failure(ST_FAIL);
        for (std::uint32_t i = 0; i < count; ++i) {
          const std::uint8_t* e = in + i * size;
          std::uint8_t* o = out + i * size;
          switch (size) {
            case 2: { std::uint16_t v = kiv::load_u16(e); std::memcpy(o, &v, 2); break; }
            case 4: { std::uint32_t v = kiv::load_u32(e); std::memcpy(o, &v, 4); break; }
            case 8: { std::uint64_t v = kiv::load_u64(e); std::memcpy(o, &v, 8); break; }
            default: *o = *e; break;
          }
        }
      }
      set_count(array);
      return ST_OK;
    }
    case ITEM_OBJECT_LIST: {
      void** objects = nullptr;
      if (count > 0) {
        objects = static_cast<void**>(allocate(count * static_cast<std::uint32_t>(sizeof(void*))));
        if (objects == nullptr) return ST_NO_MEMORY;
      }
      set_count(objects);
      for (std::uint32_t i = 0; i < count; ++i)
        if (status_t s = qisrsob(stream, pool, &objects[i], table, owner_a, owner_b); st_failed(s)) return s;
      return ST_OK;
    }
    case ITEM_ITEM_LIST: {
      argument_item* items = nullptr;
      if (count == 1 && spare != nullptr) {
        items = spare;
      } else if (count > 0) {
        items = static_cast<argument_item*>(allocate(count * static_cast<std::uint32_t>(sizeof(argument_item))));
        if (items == nullptr) return ST_NO_MEMORY;
      }
      set_count(items);
      for (std::uint32_t i = 0; i < count; ++i)
        if (status_t s = qisrspb(stream, &items[i], pool, table, owner_a, owner_b, nullptr); st_failed(s)) return s;
      return ST_OK;
    }
    case ITEM_TEXT_HANDLE: {
      std::uint16_t index = 0;
      if (st_failed(st = read_u16(stream, &index))) break;
      if (key == KEY_616) {
        session_control_block* session = qisggcb(nullptr);
        if (session == nullptr || (session->flags & SESSION_RESTORES_LABELS) == 0) return ST_OK;
      }
      text_handle h = nullptr;
      st = qisrstr(table, &h, index);
      item->address = const_cast<text_handle_data*>(h);
      break;
    }
    default: break;
  }
  return st_failed(st) ? stream_failure(st) : ST_OK;
}

status_t qisstsc(void* token, void* collection, void** iterator, string_table_record* table) {
  if (token == nullptr) return ST_STRING_WRITE;
  if (collection == nullptr) return st_failed(host::xyswrit(token, "i", 0)) ? ST_STRING_WRITE : ST_OK;
  argument_item count = make_int_item(KEY_COUNT, 0);
  if (status_t st = get_attribute(collection, &count); st_failed(st)) return st;
  if (st_failed(host::xyswrit(token, "i", count.value))) return ST_STRING_WRITE;
  if (iterator == nullptr) return ST_STRING_WRITE;
  if (*iterator != nullptr) {
    argument_item attach = make_address_item(0, ITEM_OBJECT, collection);
    if (status_t st = wobmth(*iterator, nullptr, OM_ATTACH, 1, &attach); st_failed(st)) return st;
  } else {
    argument_item made = make_result_item();
    if (status_t st = wobmth(collection, nullptr, OM_NEW_ITERATOR, 1, &made); st_failed(st)) return st;
    *iterator = made.address;
    if (*iterator == nullptr) return ST_STRING_WRITE;
  }
  for (;;) {
    argument_item at_end = make_int_item(KEY_AT_END, 0);
    if (status_t st = get_attribute(*iterator, &at_end); st_failed(st)) return st;
    if (at_end.value != 0) return ST_OK;
    argument_item name = make_address_item(KEY_ENTRY_KEY, ITEM_TEXT_HANDLE, nullptr);
    if (status_t st = get_attribute(*iterator, &name); st_failed(st)) return st;
    std::uint16_t index = NO_INDEX;
    if (status_t st = qissstr(table, static_cast<text_handle>(name.address), &index, 1); st_failed(st)) return st;
    if (st_failed(host::xyswrit(token, "s", static_cast<std::int32_t>(index)))) return ST_STRING_WRITE;
    argument_item value{};
    value.key = KEY_ENTRY_VALUE;
    if (status_t st = get_attribute(*iterator, &value); st_failed(st)) return st;
    value.key = KEY_ENTRY_VALUE;
    if (status_t st = qisstpb(token, &value, table); st_failed(st)) return st;
    if (status_t st = wobmth(*iterator, nullptr, OM_NEXT, 0, nullptr); st_failed(st)) return st;
  }
}

status_t qisrssc(tag_stream* stream, text_handle* name_out, argument_item* item, string_table_record* table,
                 void* owner) {
  if (stream == nullptr || name_out == nullptr || item == nullptr) return ST_BAD_STREAM;
  *name_out = nullptr;
  std::uint16_t index = 0;
  if (status_t st = read_u16(stream, &index); st_failed(st)) return stream_failure(st);
  if (status_t st = qisrstr(table, name_out, index); st_failed(st)) return stream_failure(st);
  // Arrays of the value come from the pool of the object that restores.
  host_pool* pool = nullptr;
  if (owner != nullptr) {
    argument_item query = make_address_item(KEY_POOL, ITEM_ADDRESS, nullptr);
    if (!st_failed(get_attribute(owner, &query))) pool = static_cast<host_pool*>(query.address);
  }
  return qisrspb(stream, item, pool, table, nullptr, nullptr, nullptr);
}

}  // extern "C"

}  // namespace qis
