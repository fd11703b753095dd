// Memory services of the stand-in host's supervisor (host/supervisor_memory.h).
//
// The stand-in host's copy of a call's argument items (xobdupb): one block
// of the caller's pool holding the list head, the items, and everything the
// items point to that the copy must keep.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "host/items.h"
#include "host/status.h"
#include "host/supervisor_memory.h"
#include "host/types.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "platform/pools.h"
#include "platform/tasks.h"

namespace platform {

// Owners recorded for pools. A pool not recorded here serves the current
// task's owner.
struct pool_owner_state {
  std::mutex lock;
  std::map<const host_pool*, task_control_record*> owners;
};

// Records the owner of a pool (null: forget it). Tests and host services
// that make pools for a session call it.
void record_pool_owner(host& h, const host_pool* p, task_control_record* owner) {
  auto& s = h.area<pool_owner_state>();
  std::lock_guard<std::mutex> g(s.lock);
  if (owner == nullptr)
    s.owners.erase(p);
  else
    s.owners[p] = owner;
}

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

// Memory notes of the stand-in supervisor: see host/supervisor_memory.h. The
// memory-error status follows the pools: it turns to ST_NO_MEMORY when an
// allocation fails (the pools are failing now, or a routine has written the
// out-of-memory note) and stays so for the life of the host.
namespace {

struct memory_note_state {
  std::atomic<status_t> status{0};
};

bool is_code(std::uint64_t value) { return value <= UINT32_MAX && st_failed(static_cast<status_t>(value)); }

status_t xmemmsg(std::uint64_t code_or_size) {
  host& h = host::current();
  h.area<memory_note_state>().status = ST_NO_MEMORY;
  raised_message m;
  m.status = is_code(code_or_size) ? static_cast<status_t>(code_or_size) : ST_NO_MEMORY;
  m.text = status_text(h, m.status, {});
  if (!is_code(code_or_size) && code_or_size != 0) {
    m.values.push_back(std::to_string(code_or_size));
    m.text += " A request for " + m.values.back() + " bytes could not be met.";
  }
  write_line(h, 0, "ERROR: " + m.text);
  record_message(h, std::move(m));
  return ST_OK;
}

status_t xmemdef() {
  host& h = host::current();
  auto& notes = h.area<memory_note_state>();
  {
    auto& pools = h.area<pool_state>();
    std::lock_guard<std::mutex> g(pools.lock);
    if (pools.fail_after == 0) notes.status = ST_NO_MEMORY;
  }
  return notes.status;
}

task_control_record* xmpownr(host_pool* p) {
  auto& s = host::current().area<pool_owner_state>();
  {
    std::lock_guard<std::mutex> g(s.lock);
    for (const pool* q = static_cast<const pool*>(p); q != nullptr; q = q->parent) {
      auto it = s.owners.find(q);
      if (it != s.owners.end()) return it->second;
    }
  }
  return current_task_record()->control;
}

host_pool* xmpoolc(std::uint32_t, std::uint32_t, std::uint32_t) {
  host& h = host::current();
  {
    auto& s = host::current().area<pool_state>();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.fail_after == 0) return nullptr;
  }
  return create_pool(h, h.gcb().default_pool, "engine pool", false);
}

status_t xmpoold(host_pool* p) { return p == nullptr ? ST_OK : delete_pool(host::current(), p); }

void* xmrealc(host_pool* hp, void* block, std::int32_t old_size, std::uint32_t new_size, std::uint32_t flags) {
  if (hp == nullptr) return nullptr;
  std::uint32_t size = 0;
  if (block != nullptr) {
    auto* p = static_cast<pool*>(hp);
    auto& s = host::current().area<pool_state>();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = p->blocks.find(block);
    if (it == p->blocks.end()) {
      s.errors.push_back("pool " + p->name + ": reallocation of a block it does not hold");
      return nullptr;
    }
    size = old_size >= 0 ? std::min<std::uint32_t>(static_cast<std::uint32_t>(old_size), it->second) : it->second;
  }
  void* grown = hp->allocate(hp, new_size, flags);
  if (grown == nullptr) return nullptr;  // the old block stays valid
  if (block != nullptr) {
    std::memcpy(grown, block, std::min(size, new_size));
    hp->release(hp, block, 0, 4);
  }
  return grown;
}

installer install_memory_notes([](host& h) {
  h.set<::host::xmemmsg_slot>(&xmemmsg);
  h.set<::host::xmemdef_slot>(&xmemdef);
  h.set<::host::xmpownr_slot>(&xmpownr);
  h.set<::host::xmpoolc_slot>(&xmpoolc);
  h.set<::host::xmpoold_slot>(&xmpoold);
  h.set<::host::xmrealc_slot>(&xmrealc);
});

}  // namespace

}  // namespace platform
