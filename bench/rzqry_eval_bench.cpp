// Rows per second of one compiled rzqry expression over one million
// in-memory observations on 1, 2, 4 and 8 threads sharing one instance
// (each thread a contiguous share of the rows), beside kivfiltr on one
// thread and a hand-written C++ predicate over the same rows.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/rz_kernel/rz_kernel.h"
#include "platform/supervisor/supervisor_tasks.h"
#include "where/evaluate.h"
#include "where/optimise.h"
#include "where/parse.h"
#include "where/rzqry/instance.h"

namespace {

// Counts the rows that satisfy one clause with three evaluators: a shared rzqry instance,
// kivfiltr's tree and a C++ function. The fixture in shared() is built once and holds the same
// values in two layouts, with one-byte characters for the tree and the C++ function and four-byte
// characters for rzqry. It also parses and binds the clause for both libraries, so the timing
// loops contain evaluation alone.
constexpr int ROWS = 1000000;
const char* const CLAUSE = "x > 500 and y < 0.5 or c in ('ABC', 'BA') or x between 10 and 20";

struct narrow_row {
  double x, y;
  char c[8];
};
// c starts at offset 16 as in narrow_row but takes 32 bytes, four for each character.
struct wide_row {
  double x, y;
  char32_t c[8];
};

// CLAUSE written out by hand; change the two together. memcmp compares the full field, so the
// literals are padded with blanks to eight characters.
bool predicate(const narrow_row& r) {
  return (r.x > 500 && r.y < 0.5) || std::memcmp(r.c, "ABC     ", 8) == 0 ||
         std::memcmp(r.c, "BA      ", 8) == 0 || (r.x >= 10 && r.x <= 20);
}

// Binds X, Y (numbers at 0 and 8) and C (8 characters at 16) of either row.
void bind_leaf(where_node* leaf, int width) {
  // The first letter of the name decides. For C with width 4 the length is 8 * 4 = 32 at offset
  // 16; for Y it is -8 at offset 8, negative for a number.
  const char first = leaf->name.name[0];
  const bool text = first == 'C' || first == 'c';
  leaf->length_attribute = static_cast<std::int16_t>(text ? 8 * width : -8);
  leaf->name.value_length = static_cast<std::int16_t>(text ? 8 * width : 8);
  leaf->name.offset = text ? 16 : (first == 'X' || first == 'x') ? 0 : 8;
}
status_t bind_narrow(where_node* leaf, void*) {
  bind_leaf(leaf, 1);
  return 0;
}
status_t bind_wide(void*, where_node* leaf, rz_journal*) {
  bind_leaf(leaf, 4);
  return 0;
}

struct fixture {
  platform::host h;
  platform::kernel kernel;
  std::vector<narrow_row> narrow;
  std::vector<wide_row> wide;
  where_node* tree = nullptr;
  RZQRYExtension* extension = nullptr;
  RZQRYInstance* instance = nullptr;

  fixture() {
    v_global_gcb_anchor = &h.gcb();
    v_global_pidb_anchor = &h;
    std::mt19937 rng(42);
    narrow.resize(ROWS);
    wide.resize(ROWS);
    for (int i = 0; i < ROWS; ++i) {
      narrow_row& r = narrow[static_cast<std::size_t>(i)];
      r.x = static_cast<double>(rng() % 1001);
      r.y = (rng() % 1000000) / 1e6;
      std::memset(r.c, ' ', 8);
      const int n = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < n; ++k) r.c[k] = static_cast<char>('A' + rng() % 3);
      wide_row& w = wide[static_cast<std::size_t>(i)];
      w.x = r.x;
      w.y = r.y;
      // Going through unsigned char keeps a byte above 127 from being sign-extended.
      for (int k = 0; k < 8; ++k) w.c[k] = static_cast<unsigned char>(r.c[k]);
    }
    const std::string text = CLAUSE;
    platform::run_step([&] {
      filtr::yowpars(text.data(), static_cast<std::int32_t>(text.size()), &tree);
      // Binding stands between parsing and yowtran, so that yowtran works on leaves with known
      // types and offsets.
      filtr::yowcusr(tree, &bind_narrow, nullptr);
      filtr::yowtran(tree, nullptr);
    });
    extension = rzqry(&kernel, nullptr);
    rzqry_options options{0, nullptr};
    instance = RZQRYCreate(extension, &options, nullptr, "bench");
    // The clause is plain ASCII, so widening it character by character gives the right code
    // points.
    const std::u32string wide_text(text.begin(), text.end());
    RZQRYParse(instance, wide_text.data(), static_cast<std::int32_t>(wide_text.size()), nullptr);
    RZQRYResolve(instance, nullptr, &bind_wide, nullptr);
  }
};

// With several benchmark threads, the first caller builds the fixture while the others wait for
// it, as C++ guarantees for local statics.
fixture& shared() {
  static fixture f;
  return f;
}

void rzqry_eval(benchmark::State& state) {
  // Neighbouring shares meet exactly, without gap or overlap: of 8 threads, thread 3 takes rows
  // 375000 up to but not including 500000.
  fixture& f = shared();
  const auto from =
      static_cast<std::size_t>(static_cast<std::int64_t>(ROWS) * state.thread_index() / state.threads());
  const auto to = static_cast<std::size_t>(static_cast<std::int64_t>(ROWS) * (state.thread_index() + 1) /
                                           state.threads());
  std::int64_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (std::size_t i = from; i < to; ++i) hits += RZQRYEval(f.instance, &f.wide[i], nullptr, nullptr);
    benchmark::DoNotOptimize(hits);
  }
  // Each thread reports its own share, and the library adds the threads up.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(to - from));
}
BENCHMARK(rzqry_eval)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void kivfiltr_eval(benchmark::State& state) {
  fixture& f = shared();
  std::int64_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    where_node result;
    for (const narrow_row& r : f.narrow) hits += filtr::yoweval(f.tree, &r, &result);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * ROWS);
  // The label shows the count beside the one from cpp_predicate; the two should be equal.
  state.SetLabel("hits=" + std::to_string(hits));
}
BENCHMARK(kivfiltr_eval)->Unit(benchmark::kMillisecond);

void cpp_predicate(benchmark::State& state) {
  fixture& f = shared();
  std::int64_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const narrow_row& r : f.narrow) hits += predicate(r) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * ROWS);
  state.SetLabel("hits=" + std::to_string(hits));
}
BENCHMARK(cpp_predicate)->Unit(benchmark::kMillisecond);

}  // namespace
