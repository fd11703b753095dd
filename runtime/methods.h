// Small pieces the methods of this module's classes share: the refusal of a
// call given fewer items than the method reads, the parent's OM_NEW, and the
// text of an argument item.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "host/ids.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"

namespace qis {

// Marks the call failed for its caller and answers ST_TOO_FEW_ITEMS.
inline status_t too_few_items(void* object, std::int32_t id) {
  host::xobmksb(object, id);
  return ST_TOO_FEW_ITEMS;
}

// The counted text of a text item; empty for any other item or a null text.
inline std::string_view text_of(const argument_item& item) {
  if (item.type != ITEM_TEXT || item.counted.address == nullptr) return {};
  return {static_cast<const char*>(item.counted.address), item.counted.length};
}

// The same for an item that may be missing (null).
inline std::string_view text_of(const argument_item* item) {
  return item == nullptr ? std::string_view() : text_of(*item);
}

// The same text as a string of its own.
inline std::string text_copy(const argument_item& item) { return std::string(text_of(item)); }

// A text item over a NUL-terminated text (the length kept in 16 bits, as the
// item holds it).
inline argument_item text_item(std::uint16_t key, const char* text) {
  return make_text_item(key, text, static_cast<std::uint16_t>(std::strlen(text)));
}

// A text item over the first 65535 bytes at most of a text.
inline argument_item text_item(std::uint16_t key, std::string_view text) {
  return make_text_item(key, text.data(),
                        static_cast<std::uint16_t>(std::min<std::size_t>(text.size(), 0xFFFF)));
}

// A text item over length bytes, the length held to 0 ... 65535.
inline argument_item text_item(std::uint16_t key, const char* text, std::int32_t length) {
  return make_text_item(key, text, static_cast<std::uint16_t>(std::clamp(length, 0, 0xFFFF)));
}

}  // namespace qis
