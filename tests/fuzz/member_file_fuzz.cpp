// libFuzzer target over whole member files: the input, zero-filled to whole
// pages (of the size its first four bytes give when that is a page size the
// block service writes, else 1024 bytes; at least two pages), becomes a
// member file that the storage engine opens for input; kivrecs then reads
// it in sequence (bounded), by numbers and ids taken from the input, and in
// many-record runs. A damaged file must give statuses, never a stray access
// or a hang.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/record_blocks.h"
#include "platform/host.h"
#include "platform/storage/storage_engine.h"
#include "runtime/support/bytes.h"
#include "supio/entry.h"
#include "supio/records.h"
#include "tests/fuzz/fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz_host s;
  static bool registered = s.h->register_table(tables::RECORDS_ID, recs::e7iotbl, nullptr) == ST_OK;
  if (!registered) return 0;
  std::size_t page = 1024;
  if (size >= 4) {
    std::uint32_t asked = kiv::load_u32(data);
    if (asked >= 1024 && asked <= 32768 && asked % 16 == 0) page = asked;
  }
  std::size_t pages = std::max<std::size_t>(2, (size + page - 1) / page);
  if (pages > 64) return 0;
  std::string bytes(pages * page, '\0');
  if (size > 0) std::memcpy(bytes.data(), data, size);
  for (std::size_t p = 0; p < pages; ++p)  // the block service's page-size word
    kiv::store_u32(reinterpret_cast<std::uint8_t*>(bytes.data()) + p * page,
                   static_cast<std::uint32_t>(page));
  std::string path = s.directory + "/fuzz.kivstore";
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  platform::member_open* m = nullptr;
  if (platform::open_member(*s.h, path, false, m) != ST_OK) return 0;
  using get_routine = status_t(host::record_get_request*);
  host::record_get_request q{};
  q.open = &m->open;
  q.kind = host::GET_SEQUENCE;
  for (int budget = 5000; budget > 0; --budget) {
    auto next = reinterpret_cast<get_routine*>(m->cells.cells[host::CELL_GET_NEXT]);
    if (next(&q) != ST_OK) break;
    q.kind = host::GET_SEQUENCE;
  }
  // Reads by number and by id, the values taken from the input's tail.
  for (std::size_t i = 0; i + 8 <= std::min<std::size_t>(size, 64); i += 8) {
    host::record_get_request r{};
    r.open = &m->open;
    r.kind = host::GET_BY_NUMBER;
    r.number = static_cast<std::int32_t>(kiv::load_u32(data + i));
    recs::e7oget(&r);
    r.kind = (data[i + 7] & 1) != 0 ? host::GET_BY_ID : host::GET_EXACT;
    r.id_in = data + i;
    recs::e7oget(&r);
    r.kind = host::GET_SKIP;
    r.number = data[i + 5];
    recs::e7oget(&r);
  }
  m->engine.transfer_flags = host::EF_MANY;
  host::many_record_request g{};
  g.open = &m->open;
  g.kind = host::MANY_QUALIFY;
  if (recs::e7ogmny(&g) == ST_OK) {
    g.kind = host::GET_FIRST;
    for (int budget = 200; budget > 0 && recs::e7ogmny(&g) == ST_OK; --budget) g.kind = host::GET_SEQUENCE;
  }
  platform::close_member(*s.h, m);
  return 0;
}
