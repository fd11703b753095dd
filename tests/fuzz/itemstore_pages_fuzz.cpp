// libFuzzer target over item-store page readers: the first 1024 input bytes
// are laid over a sound slotted page from its end (its trailer and slot array
// first), the rest over an entry image. The page goes into a fresh store as
// page 3 and is worked on by the segment routines;
// the image is read back through readbuf and freed through retdata. A damaged
// input must give a status, never a stray access.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "host/block_records.h"
#include "host/kernel_memory.h"
#include "host/libraries.h"
#include "host/status.h"
#include "host/types.h"
#include "itemstore/directories.h"
#include "itemstore/free_space.h"
#include "itemstore/item_contents.h"
#include "itemstore/pins.h"
#include "itemstore/slotted_pages.h"
#include "platform/storage/block_io.h"
#include "platform/host.h"
#include "runtime/support/bytes.h"
#include "tests/fuzz/fuzz_host.h"

using namespace pages;

namespace {

constexpr std::uint32_t P = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz_host s;
  host_pool* pool = nullptr;
  if (st_failed(host::wmrpc(&pool, nullptr, 4096, 4096, 0))) return 0;
  store_block block{};
  open_store os{};
  os.store = &block;
  os.pool = pool;
  block.pool = pool;
  block.lock_recursion = NO_LOCKING;
  block.page_size = P;
  block.data_body = P - 8;
  block.slotted_free = P - 28;
  block.control = P - 16;
  block.item_tail = P - 512;
  block.buffer_size = P - 8;
  os.buffer_allowance = 64;
  os.library_reference[0] = 1;
  host::block_open_record r{};
  r.access = host::BLOCK_ACCESS_UPDATE;
  r.library_reference = os.library_reference;
  r.page_size = P;
  r.mode = host::BLOCK_MODE_OUTPUT;
  r.name_length = 4;
  std::memcpy(r.member_name, "FUZZ", 4);
  if (st_failed(host::yzbopen(&r, &os.file))) return 0;
  for (int i = 0; i < 2; ++i) host::yzbread(os.file, host::NEW_PAGE, 0, &os.header[i]);
  os.header[0]->buffer[4] = 1;
  os.header[1]->buffer[4] = 2;
  page_record* page = nullptr;
  readpag(&os, host::NEW_PAGE, &page);
  page->buffer[4] = 4;  // a sound class-1 page with three segments ...
  format_slotted(std::span<std::uint8_t>(page->buffer, P));
  for (std::uint32_t k = 0; k < 3; ++k) {
    std::uint16_t s = 0;
    getpseg(&os, 0, 40 + 100 * k, page, nullptr, &s);
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(size, P - 4); ++i) page->buffer[P - 1 - i] ^= data[i];  // ... damaged
  for (int extra = 0; extra < 3; ++extra) {  // pages the image may name
    page_record* more = nullptr;
    readpag(&os, host::NEW_PAGE, &more);
    std::memcpy(more->buffer, page->buffer, P);
  }
  std::uint8_t* segment = nullptr;
  std::uint16_t slot = 0;
  getpseg(&os, 0, 40, page, &segment, &slot);
  retpseg(&os, 0, page, 1);
  trcpseg(&os, page, 2, 8);
  colpseg(&os, page);
  std::uint8_t* copy = nullptr;
  std::uint32_t length = 0;
  if (!st_failed(readseg(&os, &copy, &length, 3, 1))) pool_put(pool, copy, std::max<std::uint32_t>(length, 4));
  rlsall(&os);
  {
    auto* node = static_cast<open_node*>(pool_get(pool, sizeof(open_node)));
    const std::uint8_t seed[] = {0, 8, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 64, 5, 0, 0, 0, 1, 0, 0, 128};
    std::memcpy(node->image + IMAGE_INLINE, seed, sizeof seed);  // a list: 3, run of 2, 5, tail slot 1
    kiv::store_u32(node->image, 3000);
    kiv::store_u16(node->image + IMAGE_FLAGS, FLAG_LIST_INLINE);
    for (std::size_t i = P; i < size && i - P < IMAGE_SIZE; ++i) node->image[i - P] ^= data[i];
    node->image[IMAGE_KIND] = KIND_ITEM;
    for (std::uint32_t flags : {0u, TOKEN_RAW}) {
      item_token t{};
      t.os = &os;
      t.node = node;
      t.flags = flags;
      start_reading(&t);
      for (int calls = 0; calls < 64 && readbuf(&t) == ST_OK; ++calls) {
      }
      finish_token(&t);
      drop_lists(&os, node);
      rlsall(&os);
    }
    retdata(&os, node);
    rlsall(&os);
  }
  // The same bytes as a compact directory entry, and page 3 as the entries
  // page of a directory whose inline index names slots 1 to 3.
  {
    std::uint8_t* image = nullptr;
    dirxpnd(&os, nullptr, data, static_cast<std::uint32_t>(size), &image);
    auto* d = static_cast<open_node*>(pool_get(pool, sizeof(open_node)));
    d->image[IMAGE_KIND] = KIND_DIRECTORY;
    kiv::store_u32(d->image, 3);
    kiv::store_u16(d->image + IMAGE_FLAGS, FLAG_INDEX_INLINE);
    const std::uint8_t index[] = {3, 0, 0, 0, 3, 0, 1, 0, 2, 0, 3, 0};
    std::memcpy(d->image + IMAGE_INLINE, index, sizeof index);
    std::uint16_t slot = 0;
    pathlup(&os, "zzzz", 4, d, &slot, &image);
    item_token t{};
    t.os = &os;
    t.node = d;
    std::uint8_t record[ENTRY_RECORD_SIZE];
    for (int calls = 0; calls < 8 && dirread(&t, record) == ST_OK; ++calls) {
    }
    rlsall(&os);
    pool_put(pool, os.work, os.work_size);
    os.work = nullptr;
    os.work_size = 0;
  }
  host::yzbrlsp(os.file, os.header[0]);
  host::yzbrlsp(os.file, os.header[1]);
  host::yzbclos(os.file, 0);
  host::wmpoolr(pool);
  return 0;
}
