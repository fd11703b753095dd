// Resolution (with the optimiser) of long clauses: N tests joined by AND,
// and a comparison chain of N links, in rzqry and in kivfiltr. The pairing
// of tests on one variable looks at every pair, so the cost is quadratic at
// worst; 8,000 tests should resolve in about a second.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/host.h"
#include "platform/rz_kernel/rz_kernel.h"
#include "platform/supervisor/supervisor_tasks.h"
#include "where/evaluate.h"
#include "where/optimise.h"
#include "where/parse.h"
#include "where/rzqry/instance.h"

namespace {

// Binds every name as a number at offset 0.
void bind_leaf(where_node* leaf) {
  leaf->length_attribute = -8;
  leaf->name.value_length = 8;
  leaf->name.offset = 0;
}
status_t bind_narrow(where_node* leaf, void*) {
  bind_leaf(leaf);
  return 0;
}
status_t bind_wide(void*, where_node* leaf, rz_journal*) {
  bind_leaf(leaf);
  return 0;
}

// N tests over a few variables joined by AND: every test meets the others
// on its variable in the pairing loop.
std::string and_list(int n) {
  std::string out;
  for (int k = 0; k < n; ++k) {
    if (k > 0) out += " AND ";
    out += "V" + std::to_string(k % 7) + (k % 2 == 0 ? " < " : " ^= ") + std::to_string(n + k);
  }
  return out;
}

// 1 < X < X < ... < X: a chain of n links.
std::string chain(int n) {
  std::string out = "1";
  for (int k = 0; k < n; ++k) out += " < X";
  return out;
}

struct host_fixture {
  platform::host h;
  platform::kernel kernel;
  RZQRYExtension* extension = nullptr;
  host_fixture() {
    v_global_gcb_anchor = &h.gcb();
    v_global_pidb_anchor = &h;
    extension = rzqry(&kernel, nullptr);
  }
};

host_fixture& shared() {
  static host_fixture f;
  return f;
}

void run_rzqry(benchmark::State& state, const std::string& text) {
  host_fixture& f = shared();
  const std::u32string wide(text.begin(), text.end());
  for (auto _ : state) {
    rzqry_options options{0, nullptr};
    RZQRYInstance* in = RZQRYCreate(f.extension, &options, nullptr, "bench");
    RZQRYParse(in, wide.data(), static_cast<std::int32_t>(wide.size()), nullptr);
    benchmark::DoNotOptimize(RZQRYResolve(in, nullptr, &bind_wide, nullptr));
    RZQRYDestroy(in);
  }
}

void run_kivfiltr(benchmark::State& state, const std::string& text) {
  shared();
  for (auto _ : state) {
    platform::run_step([&] {
      where_node* tree = nullptr;
      filtr::yowpars(text.data(), static_cast<std::int32_t>(text.size()), &tree);
      filtr::yowcusr(tree, &bind_narrow, nullptr);
      filtr::yowtran(tree, nullptr);
      filtr::yowfret(&tree);
    });
  }
}

void rzqry_and_list(benchmark::State& state) { run_rzqry(state, and_list(static_cast<int>(state.range(0)))); }
void kivfiltr_and_list(benchmark::State& state) {
  run_kivfiltr(state, and_list(static_cast<int>(state.range(0))));
}
void rzqry_chain(benchmark::State& state) { run_rzqry(state, chain(static_cast<int>(state.range(0)))); }
void kivfiltr_chain(benchmark::State& state) { run_kivfiltr(state, chain(static_cast<int>(state.range(0)))); }

BENCHMARK(rzqry_and_list)->Arg(1000)->Arg(4000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(kivfiltr_and_list)->Arg(1000)->Arg(4000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(rzqry_chain)->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(kivfiltr_chain)->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);

}  // namespace
