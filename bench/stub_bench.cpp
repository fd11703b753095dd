// Every call that leaves a module goes through a stub: clear the table's
// byte, index the vector table, call. This measures that path against a
// direct call of the same routine.
#include <benchmark/benchmark.h>

#include "host/kernel_text.h"
#include "platform/host.h"

namespace {

std::int32_t probe(const char* text, std::int32_t length, std::int32_t* value) {
  *value = length;
  return text == nullptr ? 0 : 1;
}

struct bench_host {
  platform::host h;
  bench_host() {
    h.set<host::wzrlchr_slot>(&probe);
    v_global_gcb_anchor = &h.gcb();
  }
};

void direct_call(benchmark::State& state) {
  std::int32_t v = 0;
  for (auto _ : state) {
    auto f = &probe;
    benchmark::DoNotOptimize(f);
    benchmark::DoNotOptimize(f("1", 1, &v));
  }
}

void stub_call(benchmark::State& state) {
  bench_host b;
  std::int32_t v = 0;
  for (auto _ : state) benchmark::DoNotOptimize(host::wzrlchr("1", 1, &v));
  v_global_gcb_anchor = nullptr;
}

BENCHMARK(direct_call);
BENCHMARK(stub_call);

}  // namespace
