// Reads arbitrary bytes as a stored WHERE tree stream through the stand-in
// host and checks that every reader answers a status (never a crash, a hang,
// an out-of-bounds access or a step end) and a tree only when it succeeds. A
// tree that reads back is written again through every writer and read back
// once more. Every read's memory goes with the session's pool.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/status.h"
#include "platform/host.h"
#include "platform/pools.h"
#include "platform/supervisor/supervisor_tasks.h"
#include "where/tree_streams.h"
#include "tests/fuzz/fuzz_host.h"

namespace {

// Rewrites a tree through one writer and reads the result back.
void rewrite(filtr::where_session* s, const where_node* tree,
             status_t (*writer)(const where_node*, host_pool*, filtr::tree_block**)) {
  filtr::tree_block* first = nullptr;
  if (writer(tree, s->pool, &first) != ST_OK) {
    if (first != nullptr) std::abort();
    return;
  }
  std::size_t n = 0;
  for (filtr::tree_block* b = first; b != nullptr; b = b->next) n += static_cast<std::size_t>(b->used);
  auto flat = std::make_unique<std::uint8_t[]>(n);
  std::size_t at = 0;
  for (filtr::tree_block* b = first; b != nullptr; b = b->next) {
    std::memcpy(flat.get() + at, b->data(), static_cast<std::size_t>(b->used));
    at += static_cast<std::size_t>(b->used);
  }
  filtr::free_tree_blocks(s->pool, first);
  where_node* again = nullptr;
  if (filtr::yowrtget(nullptr, flat.get() + 4, static_cast<std::int32_t>(n - 4), &again) == ST_OK)
    filtr::yowrfrt(s, &again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::host* h = fuzz_class_host({});
  (void)h;
  if (size > 1 << 16) return 0;
  // An exactly sized copy, so that a read past the end is seen.
  auto copy = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
  if (size > 0) std::memcpy(copy.get(), data, size);
  status_t ended = platform::run_step([&] {
    filtr::where_session* s = filtr::yowinit(0);
    where_node* tree = nullptr;
    status_t st = filtr::yowrtget(nullptr, copy.get(), static_cast<std::int32_t>(size), &tree);
    if (st_failed(st) && tree != nullptr) std::abort();
    if (st == ST_OK) {
      rewrite(s, tree, &filtr::yowtput);
      rewrite(s, tree, &filtr::yowtput9);
      rewrite(s, tree, &filtr::yowtput6);
      filtr::yowrfrt(s, &tree);
    }
    where_node* other = nullptr;
    if (filtr::yowrtgt9(nullptr, copy.get(), static_cast<std::int32_t>(size), &other, 19) == ST_OK)
      filtr::yowrfrt(s, &other);
  });
  // The pools never refuse memory here, so no stream may end the step.
  if (ended != 0) std::abort();
  filtr::yowrterm(nullptr);
  return 0;
}
