// The stand-in host's callback sort (host/callback_sort.h): a stable merge
// sort over the records' key bytes, so records with equal keys keep the
// order of arrival.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "host/callback_sort.h"
#include "host/sort_records.h"
#include "platform/host.h"

namespace platform {

namespace {

status_t call_area(const host_descriptor* d, ::host::sort_routine_area* area) {
  if (d == nullptr || d->function == nullptr) return ST_BAD_ITEM;
  return reinterpret_cast<::host::sort_area_routine*>(d->function)(area);
}

status_t call_record(const host_descriptor* d, ::host::sort_routine_area* area, void* record) {
  if (d == nullptr || d->function == nullptr) return ST_BAD_ITEM;
  return reinterpret_cast<::host::sort_record_routine*>(d->function)(area, record);
}

// Orders two records by the one key at their start.
bool key_less(const std::uint8_t* a, const std::uint8_t* b, const ::host::sort_key_entry& key) {
  const auto length = static_cast<std::size_t>(key.key_length);
  if (key.key_type == ::host::SORT_KEY_INTEGER) {
    // Two's complement, most significant byte first: flipping the sign bit
    // makes the bytes compare as unsigned in signed order.
    const std::uint8_t ha = a[0] ^ 0x80u, hb = b[0] ^ 0x80u;
    if (ha != hb) return ha < hb;
    return std::memcmp(a + 1, b + 1, length - 1) < 0;
  }
  return std::memcmp(a, b, length) < 0;
}

status_t run_sort(::host::sort_control_block* block) {
  auto* area = &block->area;
  const std::int32_t record_length = area->sort_record_length;
  if (area->key_count != 1 || area->keys == nullptr || record_length <= 0) return ST_BAD_ITEM;
  const ::host::sort_key_entry key = area->keys[0];
  if (key.key_length <= 0 || key.key_length > record_length ||
      (key.key_type != ::host::SORT_KEY_DOUBLE && key.key_type != ::host::SORT_KEY_TEXT &&
       key.key_type != ::host::SORT_KEY_INTEGER))
    return ST_BAD_ITEM;

  const auto width = static_cast<std::size_t>(record_length);
  std::vector<std::uint8_t> records;
  std::vector<std::size_t> order;
  std::size_t count = 0;
  try {
    for (;;) {
      records.resize((count + 1) * width, 0);
      const status_t st =
          call_record(area->descriptors[::host::SORT_GET], area, records.data() + count * width);
      if (st == ::host::SORT_END_OF_RECORDS) break;
      if (st_failed(st)) return st;
      ++count;
    }
    order.resize(count);
  } catch (const std::bad_alloc&) {
    return ST_NO_MEMORY;
  }

  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  const std::uint8_t* base = records.data();
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return key_less(base + x * width, base + y * width, key);
  });
  for (std::size_t i : order) {
    const status_t st = call_record(area->descriptors[::host::SORT_PUT], area, records.data() + i * width);
    if (st_failed(st)) return st;
  }
  return ST_OK;
}


status_t zsortap(::host::sort_control_block* block) {
  if (block == nullptr || block->start_descriptor == nullptr) return ST_BAD_ITEM;
  status_t st = call_area(block->start_descriptor, &block->area);
  if (!st_failed(st)) st = run_sort(block);
  // The finish routine gives back what start took, whatever happened since.
  if (block->finish_descriptor != nullptr) {
    const status_t finished = call_area(block->finish_descriptor, &block->area);
    if (!st_failed(st)) st = finished;
  }
  return st;
}

installer install_callback_sort([](host& h) {
  h.set<::host::zsortap_slot>(&zsortap);
});

}  // namespace

}  // namespace platform
