// The host classes "Collection"/"AssociativeArray" and "Collection"/
// "Iterator": an ordered map from a key to a 16-byte value item. A key is a
// text handle or any object, compared by its address (text handles are
// interned, so one text has one handle per string manager); the value is a
// copy of the item given. The output manager keeps its template cache in
// one, outputs their scalars.
#include <map>
#include <utility>
#include <vector>

#include "host/ids.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/status.h"
#include "platform/collections.h"
#include "platform/host.h"
#include "platform/object_system.h"

namespace platform {

namespace {

// Asks an iterator for its entry's value as a one-item list.
constexpr std::int32_t KEY_SCALAR_LIST_ITEM = 3343;

struct collection {
  std::vector<std::pair<void*, argument_item>> entries;  // in order of addition
  host_pool* pool = nullptr;
  void* linked = nullptr;
};

struct cursor {
  void* of = nullptr;
  std::size_t position = 0;
};

struct collection_state {
  std::map<void*, collection> collections;
  std::map<void*, cursor> cursors;
};

collection_state& state() { return host::current().area<collection_state>(); }

std::ptrdiff_t find(const collection& c, const void* key) {
  for (std::size_t i = 0; i < c.entries.size(); ++i)
    if (c.entries[i].first == key) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

status_t collection_new(void* object, const method_context* context, std::int32_t, std::int32_t count,
                        argument_item* items) {
  status_t st = call_cell(context->parent->cells[CELL_NEW], object, OM_NEW, count, items);
  if (st_failed(st)) return st;
  collection& c = state().collections[items[0].address];
  for (std::int32_t i = 1; i < count; ++i)
    if (items[i].key == KEY_POOL) c.pool = static_cast<host_pool*>(items[i].address);
  return st;
}

status_t collection_delete(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                           argument_item* items) {
  state().collections.erase(object);
  state().cursors.erase(object);
  return call_cell(context->parent->cells[CELL_DELETE], object, id, count, items);
}

status_t collection_method(void* object, const method_context*, std::int32_t id, std::int32_t count,
                           argument_item* items) {
  collection& c = state().collections[object];
  switch (id) {
    case OM_ADD: {
      if (count < 2 || items == nullptr) return ST_TOO_FEW_ITEMS;
      std::ptrdiff_t at = find(c, items[0].address);
      if (at >= 0)
        c.entries[static_cast<std::size_t>(at)].second = items[1];
      else
        c.entries.emplace_back(items[0].address, items[1]);
      return ST_OK;
    }
    case OM_FIND: {
      // A nested-list receiver is pointed at the value kept; any other gets
      // a copy of it.
      if (count < 2 || items == nullptr) return ST_TOO_FEW_ITEMS;
      std::ptrdiff_t at = find(c, items[0].address);
      if (at < 0) return ST_NOT_FOUND;
      argument_item& value = c.entries[static_cast<std::size_t>(at)].second;
      if (items[1].type == ITEM_ITEM_LIST) {
        items[1].counted.length = 1;
        items[1].counted.address = &value;
      } else {
        items[1] = value;
      }
      return ST_OK;
    }
    case OM_REMOVE: {
      std::ptrdiff_t at = count > 0 && items != nullptr ? find(c, items[0].address) : -1;
      if (at < 0) return ST_NOT_FOUND;
      c.entries.erase(c.entries.begin() + at);
      return ST_OK;
    }
    case OM_LINK_COLLECTION:
      if (count > 0 && items != nullptr) c.linked = items[0].address;
      return ST_OK;
    case OM_NEW_ITERATOR: {
      if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
      class_record* cls = find_class(host::current(), "Collection", "Iterator");
      argument_item make[1] = {make_result_item()};
      if (status_t st = call_cell(cls->cells[CELL_NEW], cls, OM_NEW, 1, make); st_failed(st)) return st;
      state().cursors[make[0].address] = cursor{object, 0};
      items[0] = make_address_item(0, ITEM_OBJECT, make[0].address);
      return ST_OK;
    }
    case OM_GET_ATTRIBUTES:
      for (std::int32_t i = 0; items != nullptr && i < count; ++i) {
        if (items[i].key == KEY_COUNT) items[i].value = static_cast<std::int32_t>(c.entries.size());
        if (items[i].key == KEY_POOL) items[i].address = c.pool;
      }
      return ST_OK;
    default:
      return ST_NO_SUCH_METHOD;
  }
}

status_t cursor_method(void* object, const method_context*, std::int32_t id, std::int32_t count,
                       argument_item* items) {
  cursor& k = state().cursors[object];
  if (id == OM_NEXT) {
    ++k.position;
    return ST_OK;
  }
  if (id == OM_ATTACH) {
    k = cursor{count > 0 && items != nullptr ? items[0].address : nullptr, 0};
    return ST_OK;
  }
  auto it = state().collections.find(k.of);
  for (std::int32_t i = 0; items != nullptr && i < count; ++i) {
    const bool end = it == state().collections.end() || k.position >= it->second.entries.size();
    if (items[i].key == KEY_AT_END) items[i].value = end ? 1 : 0;
    if (end) continue;
    auto& entry = it->second.entries[k.position];
    if (items[i].key == KEY_ENTRY_KEY) items[i].address = entry.first;
    if (items[i].key == KEY_ENTRY_VALUE) items[i] = entry.second;
    if (items[i].key == KEY_SCALAR_LIST_ITEM) {
      items[i].type = ITEM_ITEM_LIST;
      items[i].counted.length = 1;
      items[i].counted.address = &entry.second;
    }
  }
  return ST_OK;
}

}  // namespace

void install_statement_class(host& h) {
  // The session's statement object: made with every session of the output
  // module, asked nothing by what the stand-in runs.
  define_host_class(h, "qis", "statement", 8, {});
}

void install_collections(host& h) {
  define_host_class(h, "Collection", "AssociativeArray", 8,
                    {{OM_NEW, &collection_new},
                     {OM_DELETE, &collection_delete},
                     {OM_ADD, &collection_method},
                     {OM_FIND, &collection_method},
                     {OM_REMOVE, &collection_method},
                     {OM_NEW_ITERATOR, &collection_method},
                     {OM_GET_ATTRIBUTES, &collection_method},
                     {OM_LINK_COLLECTION, &collection_method}});
  define_host_class(h, "Collection", "Iterator", 8,
                    {{OM_DELETE, &collection_delete},
                     {OM_GET_ATTRIBUTES, &cursor_method},
                     {OM_NEXT, &cursor_method},
                     {OM_ATTACH, &cursor_method}});
}

}  // namespace platform
