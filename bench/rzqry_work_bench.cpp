// What one rzqry evaluation pays for running on many threads: taking and
// returning its work area (a pop and a push on the instance's lock-free
// list), on 1, 2, 4 and 8 threads sharing one instance, beside the same
// free list under a mutex.
#include <benchmark/benchmark.h>

#include <mutex>
#include <vector>

#include "platform/rz_kernel/rz_kernel.h"
#include "where/rzqry/instance.h"

namespace {

struct shared_instance {
  platform::kernel kernel;
  RZQRYExtension* extension = rzqry(&kernel, nullptr);
  RZQRYInstance* instance = RZQRYCreate(extension, nullptr, nullptr, "bench");
  shared_instance() { rzq::size_work_areas(instance, 5000); }
  ~shared_instance() {
    RZQRYDestroy(instance);
    RZQRYRealDestroy(extension);
  }
};

shared_instance& shared() {
  static shared_instance s;
  return s;
}

void BM_work_area_lock_free(benchmark::State& state) {
  RZQRYInstance* in = shared().instance;
  for (auto _ : state) {
    EvalWorkArea* a = rzq::EvalWorkAlloc(in);
    benchmark::DoNotOptimize(a);
    rzq::EvalWorkFree(in, a);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_work_area_lock_free)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Baseline: the same recycling through a vector under one mutex.
struct locked_list {
  std::mutex lock;
  std::vector<void*> free;
  std::vector<std::vector<char>> areas;
};

void BM_work_area_mutex(benchmark::State& state) {
  static locked_list list;
  for (auto _ : state) {
    void* a;
    {
      std::lock_guard<std::mutex> g(list.lock);
      if (list.free.empty()) {
        list.areas.emplace_back(8192);
        list.free.push_back(list.areas.back().data());
      }
      a = list.free.back();
      list.free.pop_back();
    }
    benchmark::DoNotOptimize(a);
    std::lock_guard<std::mutex> g(list.lock);
    list.free.push_back(a);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_work_area_mutex)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
