// libFuzzer target over whole item-store files: the input, zero-filled to
// whole 2048-byte pages (at least the three a store begins with), becomes a
// store file that is opened for input through
// yseopis; its tree is listed (a bounded walk) and every item read back
// whole. A damaged file must give statuses, never a stray access or a hang.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "host/item_store_records.h"
#include "itemstore/routines.h"
#include "platform/storage/block_io.h"
#include "platform/host.h"
#include "runtime/support/bytes.h"
#include "tests/fuzz/fuzz_host.h"

using namespace pages;

namespace {

constexpr std::size_t P = 2048;

// Lists a directory token and reads its items; depth and entries bounded.
void walk(item_token* d, int depth, int& budget) {
  std::uint8_t record[ENTRY_RECORD_SIZE];
  while (budget-- > 0 && yseread(d, "D", record) == ST_OK) {
    std::uint32_t kind = kiv::load_u16(record), length = kiv::load_u16(record + 2);
    if (length > 255) continue;
    const char* name = reinterpret_cast<const char*>(record + 36);
    item_token* t = nullptr;
    if (kind == KIND_DIRECTORY && depth < 4) {
      if (yseopen(d, &t, name, static_cast<std::int32_t>(length), nullptr, KIND_DIRECTORY, OF_READ, nullptr) == ST_OK) {
        walk(t, depth + 1, budget);
        yseclos(t, 0);
      }
    } else if (kind == KIND_ITEM || kind == KIND_LINK) {
      host::item_attribute_block whole{};
      if (yseopen(d, &t, name, static_cast<std::int32_t>(length), nullptr, kind, OF_READ | OF_WHOLE, &whole) == ST_OK)
        yseclos(t, 0);
      host::item_information_record info{};
      yseinfo(d, &info, name, static_cast<std::int32_t>(length), 0, 0, 0x1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz_host s;
  // Short inputs still reach the opening: libFuzzer's first inputs are
  // shorter than three pages.
  std::size_t pages = std::max<std::size_t>(3, (size + P - 1) / P);
  if (pages > 64) return 0;
  std::string bytes(pages * P, '\0');
  if (size > 0) std::memcpy(bytes.data(), data, size);
  for (std::size_t p = 0; p < pages; ++p) {  // the block service's page-size word
    std::uint8_t* b = reinterpret_cast<std::uint8_t*>(bytes.data()) + p * P;
    kiv::store_u32(b, static_cast<std::uint32_t>(P));
  }
  std::string path = s.directory + "/fuzz.kivstore";
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  host::store_open_request r{};
  r.library_reference[0] = 1;
  r.name_length = 4;
  std::memcpy(r.member_name, "FUZZ", 4);
  r.mode = host::STORE_INPUT;
  open_store* os = nullptr;
  if (yseopis(&r, &os) != ST_OK) return 0;
  item_token* root = nullptr;
  if (yseopen(os, &root, nullptr, 0, nullptr, KIND_ROOT, OF_READ, nullptr) != ST_OK) {
    bool taken = false;
    if (take_store_lock(os->store, taken) == ST_OK) end_opening(os, 0, taken);
    return 0;
  }
  int budget = 200;
  walk(root, 0, budget);
  yseclos(root, 0);
  return 0;
}
