// The host's collection classes, family "Collection": AssociativeArray and
// Set (ordered collections of entries, each a key and a value item) and
// Iterator (a position in one of them). The host's answer to class
// requests of the family (kernel_objects.cpp) makes them on first request;
// tests may register a module entry of their own for the family instead.
//
// Keys compare by identity: a text handle (type 66) by its identity word
// (the first 32-bit word of the handle), a counted text (type 20) by its
// bytes, an integer by its value, anything else by its address. Entries
// keep the order in which their keys were first added. Counted texts given
// as keys or values are copied, so the caller's buffer may go.
//
// Methods of a collection:
//   OM_ADD       item 0 the key, item 1 the value (without one the key is
//                its own value); a key already there gets the new value
//   OM_FIND      item 0 the key, item 1 the receiver: a nested list (type
//                28) is pointed at the kept value, any other receiver gets
//                a copy of it; ST_NOT_FOUND when the key is not there
//   OM_REMOVE    item 0 the key; ST_NOT_FOUND when it is not there; an
//                iterator past the entry stays on the entry it was at
//   OM_GET_ATTRIBUTES  KEY_COUNT the number of entries, KEY_POOL the pool
//   OM_NEW_ITERATOR    item 0 receives a new iterator at the first entry
//   OM_LINK_COLLECTION item 0 a collection (or null): the collection given
//                takes this one as its parent scope and is answered; with
//                null, this collection is answered. A collection's parent
//                scope answers OM_FIND of the text "^P_S_T^" (when no entry
//                has that key) as an object, for as long as it lives
// Methods of an iterator: OM_NEXT, OM_RESET (back to the first entry),
// OM_ATTACH (item 0 a collection: start over on it), OM_GET_ATTRIBUTES with KEY_AT_END, KEY_ENTRY_KEY,
// KEY_ENTRY_VALUE, KEY_OPERATOR (the value as a counted text) and
// KEY_SCALAR_LIST (a nested list pointing at the value). An iterator whose
// collection is deleted is at its end.
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/ids.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/status.h"
#include "platform/objects/collections.h"
#include "platform/host.h"
#include "platform/objects/object_system.h"
#include "runtime/support/plain_text.h"

namespace platform {

namespace {

constexpr std::int32_t KEY_SCALAR_LIST = 3343;

struct entry {
  argument_item key;
  argument_item value;
  std::string key_text, value_text;  // copies of counted texts
};

struct collection {
  std::list<entry> entries;
  host_pool* pool = nullptr;
  void* linked = nullptr;
};

struct iterator {
  void* over = nullptr;  // the collection
  std::size_t position = 0;
};

struct collection_state {
  std::mutex lock;
  std::map<void*, collection> collections;
  std::map<void*, iterator> iterators;
};

collection_state& state() { return host::current().area<collection_state>(); }

std::string identity(const argument_item& key) {
  switch (key.type) {
    case ITEM_TEXT_HANDLE: {
      std::uint32_t word = 0;
      if (key.address != nullptr) std::memcpy(&word, key.address, 4);
      return "h" + std::to_string(word);
    }
    case ITEM_TEXT:
      return "t" + (key.counted.address != nullptr
                        ? std::string(static_cast<const char*>(key.counted.address), key.counted.length)
                        : std::string());
    case ITEM_BYTE:
    case ITEM_SHORT:
    case ITEM_INT:
    case ITEM_LONG:
      return "i" + std::to_string(key.value);
    default:
      return "a" + std::to_string(reinterpret_cast<std::uintptr_t>(key.address));
  }
}

// Keeps a counted text of item in text and points the item at it.
void own_text(argument_item& item, std::string& text) {
  if (item.type != ITEM_TEXT || item.counted.address == nullptr) return;
  text.assign(static_cast<const char*>(item.counted.address), item.counted.length);
  item.counted.address = text.data();
}

std::list<entry>::iterator find(collection& c, const argument_item& key) {
  const std::string id = identity(key);
  for (auto it = c.entries.begin(); it != c.entries.end(); ++it)
    if (identity(it->key) == id) return it;
  return c.entries.end();
}

status_t collection_new(void* object, const method_context* context, std::int32_t, std::int32_t count,
                        argument_item* items) {
  status_t st = parent_new(context, object, count, items);
  if (st_failed(st)) return st;
  void* made = items[0].address;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  collection& c = s.collections[made];
  c = collection{};
  c.pool = object_pool(made);
  return st;
}

status_t collection_delete(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                           argument_item* items) {
  {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.collections.erase(object);
    s.iterators.erase(object);
  }
  return call_cell(context->parent->cells[CELL_DELETE], object, id, count, items);
}

status_t make_iterator(void* over, argument_item* out) {
  class_record* c = collection_class(host::current(), "Iterator");
  argument_item made = make_result_item();
  status_t st = call_cell(c->cells[CELL_NEW], c, OM_NEW, 1, &made);
  if (st_failed(st)) return st;
  {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.iterators[made.address] = iterator{over, 0};
  }
  *out = make_address_item(out->key, ITEM_OBJECT, made.address);
  return ST_OK;
}

status_t collection_method(void* object, const method_context*, std::int32_t id, std::int32_t count,
                           argument_item* items) {
  if (id == OM_NEW_ITERATOR) {
    if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
    return make_iterator(object, &items[0]);
  }
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto found = s.collections.find(object);
  if (found == s.collections.end()) return ST_BAD_ITEM;
  collection& c = found->second;
  if (id == OM_GET_ATTRIBUTES) {
    for (std::int32_t i = 0; i < count; ++i) {
      if (items[i].key == KEY_COUNT) items[i] = make_int_item(KEY_COUNT, static_cast<std::int32_t>(c.entries.size()));
      if (items[i].key == KEY_POOL) items[i] = make_address_item(KEY_POOL, ITEM_ADDRESS, c.pool);
    }
    return ST_OK;
  }
  if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
  switch (id) {
    case OM_ADD: {
      auto it = find(c, items[0]);
      if (it == c.entries.end()) {
        c.entries.push_back(entry{items[0], items[0], {}, {}});
        it = std::prev(c.entries.end());
        own_text(it->key, it->key_text);
      }
      it->value = count > 1 ? items[1] : items[0];
      own_text(it->value, it->value_text);
      return ST_OK;
    }
    case OM_FIND: {
      if (count < 2) return ST_TOO_FEW_ITEMS;
      auto it = find(c, items[0]);
      if (it == c.entries.end()) {
        // A linked collection is the parent scope: it answers the hidden
        // name "^P_S_T^" that scope lookups climb through.
        static const std::string parent = identity(make_text_item(0, "^P_S_T^", 7));
        if (c.linked == nullptr || identity(items[0]) != parent || s.collections.count(c.linked) == 0)
          return ST_NOT_FOUND;
        items[1] = make_address_item(items[1].key, ITEM_OBJECT, c.linked);
        return ST_OK;
      }
      if (items[1].type == ITEM_ITEM_LIST) {
        items[1].counted.length = 1;
        items[1].counted.address = &it->value;
      } else {
        items[1] = it->value;
      }
      return ST_OK;
    }
    case OM_REMOVE: {
      auto it = find(c, items[0]);
      if (it == c.entries.end()) return ST_NOT_FOUND;
      // Iterators past the entry stay on the entry they were at.
      const auto index = static_cast<std::size_t>(std::distance(c.entries.begin(), it));
      for (auto& [object_key, i] : s.iterators)
        if (i.over == object && i.position > index) --i.position;
      c.entries.erase(it);
      return ST_OK;
    }
    case OM_LINK_COLLECTION:
    {
      // The collection given takes this one as its parent scope and is
      // answered; without one, this collection is.
      void* fresh = items[0].address;
      auto given = fresh != nullptr ? s.collections.find(fresh) : s.collections.end();
      if (given != s.collections.end() && fresh != object) given->second.linked = object;
      items[0] = make_address_item(items[0].key, ITEM_OBJECT, fresh != nullptr ? fresh : object);
      return ST_OK;
    }
    default:
      return ST_NO_SUCH_METHOD;
  }
}

status_t iterator_method(void* object, const method_context*, std::int32_t id, std::int32_t count,
                         argument_item* items) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto found = s.iterators.find(object);
  if (found == s.iterators.end()) return ST_BAD_ITEM;
  iterator& i = found->second;
  if (id == OM_ATTACH) {
    if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
    i = iterator{items[0].address, 0};
    return ST_OK;
  }
  auto over = s.collections.find(i.over);
  const entry* e = nullptr;
  if (over != s.collections.end() && i.position < over->second.entries.size())
    e = &*std::next(over->second.entries.begin(), static_cast<std::ptrdiff_t>(i.position));
  if (id == OM_NEXT) {
    if (e != nullptr) ++i.position;
    return ST_OK;
  }
  if (id == OM_RESET) {
    i.position = 0;
    return ST_OK;
  }
  for (std::int32_t k = 0; k < count; ++k) {
    argument_item& it = items[k];
    if (it.key == KEY_AT_END) it = make_int_item(KEY_AT_END, e == nullptr ? 1 : 0);
    if (e == nullptr) continue;
    if (it.key == KEY_ENTRY_KEY) it = e->key, it.key = KEY_ENTRY_KEY;
    if (it.key == KEY_ENTRY_VALUE) it = e->value, it.key = KEY_ENTRY_VALUE;
    if (it.key == KEY_OPERATOR) {
      const bool text = e->value.type == ITEM_TEXT;
      it = make_text_item(KEY_OPERATOR, text ? static_cast<const char*>(e->value.counted.address) : "",
                          text ? e->value.counted.length : 0);
    }
    if (it.key == KEY_SCALAR_LIST) {
      it.type = ITEM_ITEM_LIST;
      it.counted.length = 1;
      it.counted.address = &e->value;
    }
  }
  return ST_OK;
}

}  // namespace

class_record* collection_class(host& h, const std::string& name) {
  const std::string upper = kiv::upper_ctype(name);
  if (upper == "ASSOCIATIVEARRAY" || upper == "SET")
    return define_host_class(h, "Collection", upper, 0,
                              {{OM_NEW, &collection_new},
                               {OM_DELETE, &collection_delete},
                               {OM_ADD, &collection_method},
                               {OM_FIND, &collection_method},
                               {OM_REMOVE, &collection_method},
                               {OM_GET_ATTRIBUTES, &collection_method},
                               {OM_NEW_ITERATOR, &collection_method},
                               {OM_LINK_COLLECTION, &collection_method}});
  if (upper == "ITERATOR")
    return define_host_class(h, "Collection", "Iterator", 0,
                              {{OM_DELETE, &collection_delete},
                               {OM_NEXT, &iterator_method},
                               {OM_RESET, &iterator_method},
                               {OM_ATTACH, &iterator_method},
                               {OM_GET_ATTRIBUTES, &iterator_method}});
  return nullptr;
}

void install_collections(host& h) {
  for (const char* name : {"AssociativeArray", "Set", "Iterator"}) collection_class(h, name);
}

void install_statement_class(host& h) {
  // The session's statement object: made with every session of the output
  // module, asked nothing by what the stand-in runs.
  define_host_class(h, "qis", "statement", 8, {});
}

}  // namespace platform
