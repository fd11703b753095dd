// The stand-in engine's side of the record layer's close: each open gets a
// pool of its own (handle +0x34) that holds the areas the record layer
// frees when the open closes. The handle itself lives in the engine's
// record of the open; its pool answers the handle's free by noting that it
// was given back (once: a second free is an error), and the engine frees
// the record after the close returns. Whatever an open's pool still holds
// after the record layer's close, or a handle never given back, is a leak
// that the host's leak check reports.
#include "platform/storage/storage_engine_areas.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/libraries.h"
#include "host/record_blocks.h"
#include "host/status.h"
#include "platform/host.h"
#include "platform/pools.h"
#include "platform/storage/storage_engine.h"

namespace platform {

namespace {

struct open_pool : host_pool {
  host_pool* backing = nullptr;
  const ::host::record_layer_handle* handle = nullptr;
  bool handle_given_back = false;
  std::string name;
};

struct areas_state {
  std::mutex lock;
  std::map<const member_open*, std::unique_ptr<open_pool>> pools;
  std::vector<std::string> errors;
};

areas_state& state() { return host::current().area<areas_state>(); }

void* open_allocate(host_pool* hp, std::uint32_t size, std::uint32_t flags) {
  auto* p = static_cast<open_pool*>(hp);
  return p->backing->allocate(p->backing, size, flags);
}

std::int32_t open_release(host_pool* hp, void* address, std::uint32_t size, std::uint32_t flags) {
  auto* p = static_cast<open_pool*>(hp);
  if (address != nullptr && address == p->handle) {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (p->handle_given_back || size != ::host::HANDLE_SIZE) {
      s.errors.push_back(p->name + (p->handle_given_back ? ": handle freed twice" : ": handle freed with a wrong size"));
      return static_cast<std::int32_t>(ST_BAD_ITEM);
    }
    p->handle_given_back = true;
    return 0;
  }
  return p->backing->release(p->backing, address, size, flags);
}

void* take(host_pool* p, std::uint32_t size) { return p->allocate(p, size, POOL_ZERO_FILL); }

leak_check check_open_areas([](host& h, std::vector<std::string>& found) {
  auto& s = h.area<areas_state>();
  std::lock_guard<std::mutex> g(s.lock);
  for (auto& e : s.errors) found.push_back(e);
  s.errors.clear();
});

}  // namespace

void give_compression_buffer(member_open* m) {
  ::host::record_layer_handle& hd = m->handle;
  if (hd.pool == nullptr || hd.compression_buffer == nullptr || hd.compression_size != 0) return;
  const std::uint32_t n = hd.shared->record_length;
  auto* buffer = static_cast<std::uint8_t*>(take(hd.pool, n));
  hd.compression_buffer = buffer;
  hd.compression_size = buffer == nullptr ? 0 : static_cast<std::int32_t>(n);
}

bool give_private_buffer(member_open* m, std::uint32_t size) {
  ::host::record_layer_handle& hd = m->handle;
  if (hd.pool == nullptr || hd.header == nullptr) return false;
  take_back_private_buffer(m);
  auto* buffer = static_cast<std::uint8_t*>(take(hd.pool, size));
  if (buffer == nullptr) return false;
  hd.header->private_buffer = buffer;
  hd.header->private_size = size;
  return true;
}

void take_back_private_buffer(member_open* m) {
  ::host::record_layer_handle& hd = m->handle;
  if (hd.pool == nullptr || hd.header == nullptr || hd.header->private_buffer == nullptr) return;
  hd.pool->release(hd.pool, hd.header->private_buffer, hd.header->private_size, 0);
  hd.header->private_buffer = nullptr;
  hd.header->private_size = 0;
}

void give_open_areas(host& h, member_open* m) {
  ::host::record_layer_handle& hd = m->handle;
  ::host::member_shared_block& sh = *hd.shared;
  auto p = std::make_unique<open_pool>();
  p->allocate = &open_allocate;
  p->release = &open_release;
  p->name = "open of " + member_path(m);
  p->backing = create_pool(h, nullptr, p->name, false);
  p->handle = &hd;
  hd.pool = p.get();
  // The bitmap work copy and the compression buffer are the open's: the
  // record layer frees them at the close.
  const auto map_bytes = static_cast<std::uint32_t>((sh.positions_per_page + 7u) / 8u);
  if (auto* map = static_cast<std::uint8_t*>(take(hd.pool, map_bytes)); map != nullptr) {
    hd.work_map = map;
    hd.work_map_size = static_cast<std::int32_t>(map_bytes);
  } else {
    hd.work_map = nullptr;
  }
  give_compression_buffer(m);
  // The header-record cursor.
  if (auto* cursor = static_cast<::host::header_record_state*>(take(hd.pool, sizeof(::host::header_record_state)));
      cursor != nullptr)
    hd.header = cursor;
  // The member's work pool, made by its first open, with one area in it.
  if (sh.work_pool == nullptr) {
    sh.work_pool = create_pool(h, nullptr, "member work of " + member_path(m), false);
    take(sh.work_pool, 64);
  }
  sh.in_use = 1;
  auto& s = h.area<areas_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.pools[m] = std::move(p);
}

void take_back_open_areas(host& h, member_open* m, bool module_closed, bool last) {
  auto& s = h.area<areas_state>();
  std::unique_ptr<open_pool> p;
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.pools.find(m);
    if (it == s.pools.end()) return;
    p = std::move(it->second);
    s.pools.erase(it);
  }
  if (module_closed) {
    std::lock_guard<std::mutex> g(s.lock);
    if (!p->handle_given_back) s.errors.push_back(p->name + ": the handle was never freed");
    if (const std::size_t left = pool_blocks(p->backing); left != 0)
      s.errors.push_back(p->name + ": " + std::to_string(left) + " areas still held after the close");
  }
  delete_pool(h, p->backing);
  m->handle.pool = nullptr;
  m->handle.work_map = nullptr;
  m->handle.compression_buffer = nullptr;
  m->handle.header = nullptr;
  ::host::member_shared_block& sh = *m->handle.shared;
  if (last) {
    // A close refused the member lock leaves the member's areas; the
    // engine frees them with the member.
    if (sh.work_pool != nullptr) delete_pool(h, sh.work_pool);
    sh.work_pool = nullptr;
    if (sh.second_file != nullptr) {
      ::platform::host_call<::host::yzbclos_slot>(sh.second_file, 0);
      sh.second_file = nullptr;
    }
  }
}

status_t give_second_file(host& h, member_open* m) {
  ::host::member_shared_block& sh = *m->handle.shared;
  if (sh.second_file != nullptr) return ST_OK;
  void* file = nullptr;
  std::uint32_t size = 0, pages = 0;
  status_t st = open_member_file(h, member_path(m), false, file, size, pages);
  if (st_failed(st)) return st;
  sh.second_file = file;
  return ST_OK;
}

bool handle_given_back(host& h, const member_open* m) {
  auto& s = h.area<areas_state>();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.pools.find(m);
  return it != s.pools.end() && it->second->handle_given_back;
}

}  // namespace platform
