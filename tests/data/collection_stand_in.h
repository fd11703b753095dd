// A stand-in for the outside "Collection"/"AssociativeArray" class (and its
// iterators): an ordered map from a key (a text handle, compared by its
// identity word, or any other item's address) to a 16-byte value item, with
// OM_LINK_COLLECTION and the creation parameters it was made with kept for
// the tests to look at. qis_entry answers the data-object classes, which
// the class request table does not name yet.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "data/columns.h"
#include "data/dsuper.h"
#include "host/ids.h"
#include "host/object_records.h"
#include "host/status.h"
#include "runtime/class_definition.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "tests/runtime/qis_stand_ins.h"

namespace data_fixture {

// Lets tests create, fill, walk and inspect collections whose contents live in side tables keyed
// by object address, not in the objects themselves. collection_entry and qis_entry answer class
// requests; once a class is defined, its bound methods find their state in the global collections
// and iterators maps. Creation fills a collection's record, OM_NEW_ITERATOR makes an iterator and
// registers it at position 0, and OM_DELETE drops the record of either kind. entries and keys run
// in parallel in insertion order, so a change to the length of one must be made to the other at
// the same index.
struct collection_state {
  std::vector<std::pair<std::uintptr_t, argument_item>> entries;  // key identity, value
  std::vector<argument_item> keys;                                // the key items, same order
  std::map<std::int32_t, std::int32_t> parameters;                // creation keys -> values
  host_pool* pool = nullptr;
  void* linked = nullptr;  // the collection handed over with OM_LINK_COLLECTION
};

// Inline variables give all translation units one shared copy. Nothing in this header clears them,
// so records and the delete count carry over from one test to the next within a process.
inline std::map<void*, collection_state> collections;
inline std::map<void*, std::pair<void*, std::size_t>> iterators;  // iterator -> (collection, position)
inline std::int32_t deleted_collections = 0;

// Two different text handles with the same folded_crc count as one key. A text item with a null
// address falls through to the address case and gets identity 0.
inline std::uintptr_t identity(const argument_item& key) {
  if (key.type == ITEM_TEXT_HANDLE && key.address != nullptr)
    return static_cast<qis::text_handle>(key.address)->folded_crc;
  return reinterpret_cast<std::uintptr_t>(key.address);
}

inline status_t collection_new(void* object, const method_context* context, std::int32_t, std::int32_t count,
                               argument_item* items) {
  // The parent's creation runs first because the new object's address is read from items[0]
  // afterwards; on failure no record is made.
  status_t st = call_cell(context->parent->cells[CELL_NEW], object, OM_NEW, count, items);
  if (st_failed(st)) return st;
  collection_state& c = collections[items[0].address];
  // An object may be given an address used before, so whatever an earlier record at that address
  // held is wiped.
  c = collection_state{};
  // Item 0 carries the object, so parameters start at 1. The pool is kept as a pointer, items with
  // key 0 are skipped, and any other key keeps only its integer value, the last one winning when a
  // key repeats.
  for (std::int32_t i = 1; i < count; ++i) {
    if (items[i].key == KEY_POOL)
      c.pool = static_cast<host_pool*>(items[i].address);
    else if (items[i].key != 0)
      c.parameters[items[i].key] = items[i].value;
  }
  return st;
}

// Bound to iterators as well as collections. For an iterator the first erase finds nothing, so
// deleted_collections counts only objects that had a collection record. The records go before the
// parent's delete ends the object.
inline status_t collection_delete(void* object, const method_context* context, std::int32_t id,
                                  std::int32_t count, argument_item* items) {
  if (collections.erase(object) != 0) ++deleted_collections;
  iterators.erase(object);
  return call_cell(context->parent->cells[CELL_DELETE], object, id, count, items);
}

inline status_t collection_method(void* object, const method_context*, std::int32_t id, std::int32_t count,
                                  argument_item* items) {
  collection_state& c = collections[object];
  // Linear search giving the index shared by entries and keys, or -1 when the key is absent.
  auto find = [&](const argument_item& key) {
    for (std::size_t i = 0; i < c.entries.size(); ++i)
      if (c.entries[i].first == identity(key)) return static_cast<std::ptrdiff_t>(i);
    return std::ptrdiff_t{-1};
  };
  switch (id) {
    case OM_ADD: {
      if (count < 2) return ST_TOO_FEW_ITEMS;
      std::ptrdiff_t at = find(items[0]);
      if (at >= 0) {
        // A repeated key replaces the value in place and keeps its position and first key item:
        // adding A=1, B=2, A=3 leaves two entries, A=3 then B=2.
        c.entries[static_cast<std::size_t>(at)].second = items[1];
      } else {
        c.entries.emplace_back(identity(items[0]), items[1]);
        c.keys.push_back(items[0]);
      }
      return ST_OK;
    }
    case OM_FIND: {
      // Item 0 the key, item 1 the receiver: a nested-list receiver is
      // pointed at the value kept, any other receiver gets a copy of it.
      if (count < 2) return ST_TOO_FEW_ITEMS;
      std::ptrdiff_t at = find(items[0]);
      if (at < 0) return ST_NOT_FOUND;
      argument_item& value = c.entries[static_cast<std::size_t>(at)].second;
      if (items[1].type == ITEM_ITEM_LIST) {
        // This address points into the entries vector, so it must be used before an add or remove
        // moves the elements. A copy, as in the other branch, has no such limit, but it overwrites
        // the whole receiver, key and type included.
        items[1].counted.length = 1;
        items[1].counted.address = &value;
      } else {
        items[1] = value;
      }
      return ST_OK;
    }
    case OM_REMOVE: {
      // A call without items takes the same path as an unknown key and answers ST_NOT_FOUND.
      std::ptrdiff_t at = count > 0 ? find(items[0]) : -1;
      if (at < 0) return ST_NOT_FOUND;
      c.entries.erase(c.entries.begin() + at);
      c.keys.erase(c.keys.begin() + at);
      return ST_OK;
    }
    case OM_LINK_COLLECTION:
      c.linked = items[0].address;
      return ST_OK;
    case OM_NEW_ITERATOR: {
      // The iterator is created through the root object like any other instance, and its address
      // comes back in the third item. The Iterator class binds no OM_NEW, so its starting record
      // has to be made here.
      argument_item make[3] = {make_text_item(KEY_FAMILY, "Collection", 10),
                               make_text_item(KEY_CLASS, "Iterator", 8),
                               make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
      status_t st = qis::wobmth(qis::qisggcb(nullptr)->root, nullptr, OM_NEW_INSTANCE, 3, make);
      if (st_failed(st)) return st;
      iterators[make[2].address] = {object, 0};
      items[0] = make_address_item(0, ITEM_OBJECT, make[2].address);
      return ST_OK;
    }
    case OM_GET_ATTRIBUTES:
      // Only the count and the pool are answered; items with other keys are left as they came, and
      // the call still succeeds.
      for (std::int32_t i = 0; i < count; ++i) {
        if (items[i].key == KEY_COUNT) items[i].value = static_cast<std::int32_t>(c.entries.size());
        if (items[i].key == KEY_POOL) items[i].address = c.pool;
      }
      return ST_OK;
    default:
      return ST_NO_SUCH_METHOD;
  }
}

inline status_t iterator_method(void* object, const method_context*, std::int32_t id, std::int32_t count,
                                argument_item* items) {
  // These are references into the map, so the assignments under OM_NEXT and OM_ATTACH change the
  // iterator's stored record directly.
  auto& [collection, position] = iterators[object];
  collection_state& c = collections[collection];
  if (id == OM_NEXT) {
    ++position;
    return ST_OK;
  }
  if (id == OM_ATTACH) {
    collection = items[0].address;
    position = 0;
    return ST_OK;
  }
  // Any id other than OM_NEXT and OM_ATTACH reads the current entry without moving. With two
  // entries, positions 0 and 1 are readable and position 2 answers KEY_AT_END with 1.
  for (std::int32_t i = 0; i < count; ++i) {
    bool end = position >= c.entries.size();
    if (items[i].key == KEY_AT_END) items[i].value = end ? 1 : 0;
    // Past the end there is no entry to index, so the remaining keys are left untouched; a caller
    // tells this from KEY_AT_END.
    if (end) continue;
    if (items[i].key == KEY_ENTRY_KEY) items[i].address = c.keys[position].address;
    // The whole item is replaced, its key too, so a caller that reuses the item for the next entry
    // must set the key again.
    if (items[i].key == KEY_ENTRY_VALUE) items[i] = c.entries[position].second;
    if (items[i].key == qis::KEY_SCALAR_LIST) {
      items[i].type = ITEM_ITEM_LIST;
      items[i].counted.length = 1;
      items[i].counted.address = &c.entries[position].second;
    }
  }
  return ST_OK;
}

// request points to a pointer to the class request. The class name is taken by its length and
// compared with case, unlike in qis_entry; an unknown name answers ST_NOT_IN_MODULE.
inline status_t collection_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  qis::class_definition d{};
  if (name == "AssociativeArray") {
    // The tables are static, so the addresses placed in d stay valid after this call returns.
    static const qis::class_declaration decl{
        "COLLECTION", "ASSOCIATIVEARRAY", "BASE.OBJECT", nullptr, false, 1, 7, 7, 0, 0, 0};
    static const method_declaration_row rows[] = {{.method_id = OM_NEW},
                                                  {.method_id = OM_DELETE},
                                                  {.method_id = OM_ADD},
                                                  {.method_id = OM_FIND},
                                                  {.method_id = OM_REMOVE},
                                                  {.method_id = OM_NEW_ITERATOR},
                                                  {.method_id = OM_GET_ATTRIBUTES},
                                                  {.method_id = OM_LINK_COLLECTION}};
    // The same ids as in rows, in the same order. One function serves six of them and switches on
    // the id, so a new method needs a row, a binding and a case in collection_method.
    static const qis::method_to_bind binds[] = {
        {OM_NEW, &collection_new, BIND_CLASS_METHOD},
        {OM_DELETE, &collection_delete, BIND_INSTANCE_METHOD},
        {OM_ADD, &collection_method, BIND_INSTANCE_METHOD},
        {OM_FIND, &collection_method, BIND_INSTANCE_METHOD},
        {OM_REMOVE, &collection_method, BIND_INSTANCE_METHOD},
        {OM_NEW_ITERATOR, &collection_method, BIND_INSTANCE_METHOD},
        {OM_GET_ATTRIBUTES, &collection_method, BIND_INSTANCE_METHOD},
        {OM_LINK_COLLECTION, &collection_method, BIND_INSTANCE_METHOD}};
    d = {&decl, rows, {}, 8, {}, binds};
  } else if (name == "Iterator") {
    static const qis::class_declaration decl{
        "COLLECTION", "ITERATOR", "BASE.OBJECT", nullptr, false, 0, 4, 4, 0, 0, 0};
    static const method_declaration_row rows[] = {{.method_id = OM_GET_ATTRIBUTES},
                                                  {.method_id = OM_NEXT},
                                                  {.method_id = OM_ATTACH},
                                                  {.method_id = OM_DELETE}};
    static const qis::method_to_bind binds[] = {{OM_GET_ATTRIBUTES, &iterator_method, BIND_INSTANCE_METHOD},
                                                {OM_NEXT, &iterator_method, BIND_INSTANCE_METHOD},
                                                {OM_ATTACH, &iterator_method, BIND_INSTANCE_METHOD},
                                                {OM_DELETE, &collection_delete, BIND_INSTANCE_METHOD}};
    d = {&decl, rows, {}, 8, {}, binds};
  } else {
    return ST_NOT_IN_MODULE;
  }
  return qis::define_class(r, d);
}

// The data-object classes are answered here until the class request table
// names them; every other class goes to the qis stand-ins.
inline status_t qis_entry(std::int32_t operation, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  // Folds ASCII capitals so that "DSUPER" and "dsuper" both match. Only the local copy changes;
  // the fallback receives the request with its name as given.
  for (char& ch : name) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
  if (name == "dsuper") return qis::qisdsul(r);
  if (name == "data") return qis::qisdatl(r);
  return qis_fixture::entry(operation, request);
}

}  // namespace data_fixture
