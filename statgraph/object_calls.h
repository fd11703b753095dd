// Small calls the expression-operator run and the internal-document copy
// make on objects: items of the kinds they pass, attribute reads through
// the get-attributes cell, and objects made by family and class.
#pragma once

#include <cstdint>
#include <vector>

#include "host/ids.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/status.h"
#include "runtime/methods.h"
#include "runtime/string_manager.h"
#include "runtime/support/dispatch.h"

namespace qis {

// The identity word of a handle (0 for none): handles whose words are
// equal name the same text, letter case aside.
inline std::uint32_t identity(text_handle h) { return h == nullptr ? 0 : h->folded_crc; }
inline std::uint32_t identity(const void* h) { return identity(static_cast<text_handle>(h)); }

// Items of an object, a text handle, an address by reference and a double.
inline argument_item object_item(std::uint16_t key, void* o) { return make_address_item(key, ITEM_OBJECT, o); }
inline argument_item handle_item(std::uint16_t key, const void* h) {
  return make_address_item(key, ITEM_TEXT_HANDLE, const_cast<void*>(h));
}
inline argument_item reference_item(std::uint16_t key, void* a) { return make_address_item(key, ITEM_REFERENCE, a); }
inline argument_item double_item(std::uint16_t key, double v) {
  argument_item i{};
  i.key = key;
  i.type = ITEM_DOUBLE;
  i.real = v;
  return i;
}

// Reads attributes through the object's get-attributes cell.
inline status_t get_object_attributes(void* object, std::int32_t count, argument_item* items) {
  return call_cell(static_cast<object_header*>(object)->cls->cells[CELL_GET_ATTRIBUTES], object, OM_GET_ATTRIBUTES,
                   count, items);
}

// Makes an object of family.cls by OM_NEW_INSTANCE sent to at (an
// object-system root, or an object that makes objects), with the items
// given after the three naming ones; *out receives it (null on failure).
inline status_t new_instance(void* at, const char* family, const char* cls, const std::vector<argument_item>& more,
                             void** out) {
  std::vector<argument_item> items = {text_item(KEY_FAMILY, family), text_item(KEY_CLASS, cls),
                                      make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
  items.insert(items.end(), more.begin(), more.end());
  *out = nullptr;
  status_t st = wobmth(at, nullptr, OM_NEW_INSTANCE, static_cast<std::int32_t>(items.size()), items.data());
  if (!st_failed(st)) *out = items[2].address;
  return st;
}

}  // namespace qis
