// The stand-in host's copy of a call's argument items (xobdupb): one block
// of the caller's pool holding the list head, the items, and everything the
// items point to that the copy must keep.
#include "host/datatree_host.h"

#include <cstddef>
#include <cstring>

#include "host/status.h"
#include "platform/host.h"

namespace platform {

namespace {

constexpr int MAX_COPY_NESTING = 32;

std::size_t round_up(std::size_t n) { return (n + 7) & ~static_cast<std::size_t>(7); }

// Bytes of the data an item points to that the copy takes with it; 0 when
// the address is copied as it is.
std::size_t element_bytes(const argument_item& item) {
  if (item.counted.address == nullptr) return 0;
  std::size_t n = item.counted.length;
  switch (item.type) {
    case ITEM_TEXT:
      return n;
    case 22:  // 16-bit values
      return n * 2;
    case 23:  // 32-bit values
    case 24:
      return n * 4;
    case 25:  // doubles
      return n * 8;
    case ITEM_OBJECT_LIST:
    case ITEM_TEXT_HANDLES:
    case 37:
      return n * sizeof(void*);
    default:
      return 0;
  }
}

// Bytes the copy of count items (and what they point to) needs, or false
// for a nesting too deep.
bool measure(std::int32_t count, const argument_item* items, int depth, std::size_t* bytes) {
  if (depth > MAX_COPY_NESTING) return false;
  *bytes += round_up(sizeof(argument_item) * static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    const argument_item& item = items[i];
    if (item.type == ITEM_ITEM_LIST) {
      if (item.counted.address != nullptr &&
          !measure(item.counted.length, static_cast<const argument_item*>(item.counted.address), depth + 1,
                   bytes))
        return false;
    } else {
      *bytes += round_up(element_bytes(item));
    }
  }
  return true;
}

// Copies the items to *at and what they point to after them.
argument_item* copy(std::int32_t count, const argument_item* items, char** at) {
  auto* out = reinterpret_cast<argument_item*>(*at);
  if (count > 0) std::memcpy(out, items, sizeof(argument_item) * static_cast<std::size_t>(count));
  *at += round_up(sizeof(argument_item) * static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    argument_item& item = out[i];
    if (item.type == ITEM_ITEM_LIST) {
      if (item.counted.address != nullptr)
        item.counted.address =
            copy(item.counted.length, static_cast<const argument_item*>(item.counted.address), at);
    } else if (std::size_t n = element_bytes(item); n > 0) {
      std::memcpy(*at, item.counted.address, n);
      item.counted.address = *at;
      *at += round_up(n);
    }
  }
  return out;
}

status_t xobdupb_impl(host_pool* pool, std::int32_t count, const argument_item* items,
                      argument_item** copy_out) {
  if (copy_out == nullptr) return ST_BAD_ITEM;
  *copy_out = nullptr;
  if (pool == nullptr || count < 0 || count > 0xFFFF || (count > 0 && items == nullptr)) return ST_BAD_ITEM;
  std::size_t bytes = round_up(sizeof(argument_item));
  if (!measure(count, items, 1, &bytes)) return ST_BAD_ITEM;
  if (bytes > 0xFFFFFFFFu) return ST_OBJ_NO_MEMORY;
  auto* block = static_cast<char*>(pool->allocate(pool, static_cast<std::uint32_t>(bytes), POOL_ZERO_FILL));
  if (block == nullptr) return ST_OBJ_NO_MEMORY;
  auto* head = reinterpret_cast<argument_item*>(block);
  char* at = block + round_up(sizeof(argument_item));
  head->type = ITEM_ITEM_LIST;
  head->counted.length = static_cast<std::uint16_t>(count);
  head->counted.address = copy(count, items, &at);
  *copy_out = head;
  return ST_OK;
}

installer install([](platform::host& h) { h.set<::host::xobdupb_slot>(&xobdupb_impl); });

}  // namespace

}  // namespace platform
