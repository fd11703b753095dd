// Parses arbitrary bytes as WHERE text through the stand-in host, in pieces
// and whole, and checks the parse answers a status (never a crash, a hang,
// an out-of-bounds access or a step end) and a tree only when it succeeds. Every
// parse's memory goes with the session's pool.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "host/status.h"
#include "platform/host.h"
#include "platform/supervisor/supervisor_tasks.h"
#include "where/parse.h"
#include "tests/fuzz/fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::host* h = fuzz_class_host({});
  (void)h;
  if (size > 1 << 16) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const auto n = static_cast<std::int32_t>(size);
  status_t st = 0;
  where_node* tree = nullptr;
  status_t ended = platform::run_step([&] { st = filtr::yowpars(text, n, &tree); });
  // The pools never refuse memory here, so no text may end the step.
  if (ended != 0 || (st_failed(st) && tree != nullptr)) std::abort();
  // The same text in two pieces.
  ended = platform::run_step([&] {
    filtr::yowprsi();
    filtr::yowprs(text, n / 2);
    filtr::yowprs(text + n / 2, n - n / 2);
    st = filtr::yowprst(nullptr, &tree, 0);
  });
  if (ended != 0 || (st_failed(st) && tree != nullptr)) std::abort();
  filtr::yowrterm(nullptr);
  return 0;
}
