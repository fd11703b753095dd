// Resolution (with the optimiser) of long clauses in rzqry and in kivfiltr:
// N tests joined by AND or OR in several shapes (a few variables, one
// variable, every test on its own variable; =, IN, ranges and <> mixed),
// and comparison chains of N links (one variable, many variables). The
// pairing meets only the tests it could combine with, so a list of 10,000
// tests or a chain of 100,000 links resolves in well under a second.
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

// Binds T as a text of 8 characters (of char_bytes bytes each) and every
// other name as a number, all at offset 0.
void bind_leaf(where_node* leaf, std::int16_t char_bytes) {
  const bool is_text = leaf->name.name_length == 1 && leaf->name.name[0] == 'T';
  leaf->length_attribute = static_cast<std::int16_t>(is_text ? 8 * char_bytes : -8);
  leaf->name.value_length = static_cast<std::int16_t>(is_text ? 8 * char_bytes : 8);
  leaf->name.offset = 0;
}
status_t bind_narrow(where_node* leaf, void*) {
  bind_leaf(leaf, 1);
  return 0;
}
status_t bind_wide(void*, where_node* leaf, rz_journal*) {
  bind_leaf(leaf, 4);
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

// N tests joined by join, test k made by make(k).
template <typename Make>
std::string joined(int n, const char* join, Make make) {
  std::string out;
  for (int k = 0; k < n; ++k) out += (k > 0 ? join : "") + make(k);
  return out;
}

std::string num(int k) { return std::to_string(k); }

// One variable: =, IN, ranges and <> mixed, under AND and under OR.
std::string and_mixed(int n) {
  return joined(n, " AND ", [n](int k) -> std::string {
    switch (k % 4) {
      case 0:
        return "X IN (" + num(k) + ", " + num(k + 1) + ", " + num(-k) + ")";
      case 1:
        return "X > " + num(-k);
      case 2:
        return "X BETWEEN " + num(-n - k) + " AND " + num(n + k);
      default:
        return "X ^= " + num(n + k);
    }
  });
}
std::string or_mixed(int n) {
  return joined(n, " OR ", [n](int k) -> std::string {
    switch (k % 4) {
      case 0:
        return "X IN (" + num(3 * k) + ", " + num(3 * k + 1) + ")";
      case 1:
        return "X = " + num(n - k);
      case 2:
        return "X BETWEEN " + num(10 * n + 3 * k) + " AND " + num(10 * n + 3 * k + 1);
      default:
        return "X < " + num(-k);
    }
  });
}
// Every test on a variable of its own: nothing combines.
std::string and_distinct(int n) {
  return joined(n, " AND ", [](int k) { return "V" + num(k) + " > " + num(k); });
}
// One variable, tests of a type outside the comparisons: nothing combines.
std::string or_contains(int n) {
  return joined(n, " OR ", [](int k) { return "T CONTAINS 'a" + num(k) + "'"; });
}

// 1 < X < X < ... < X: a chain of n links.
std::string chain(int n) {
  std::string out = "1";
  for (int k = 0; k < n; ++k) out += " < X";
  return out;
}
// V0 < V1 < V2 < ...: a chain of n links over n + 1 variables.
std::string chain_of_variables(int n) {
  std::string out = "V0";
  for (int k = 1; k <= n; ++k) out += " < V" + num(k);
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
    status_t st = RZQRYParse(in, wide.data(), static_cast<std::int32_t>(wide.size()), nullptr);
    if (st == 0) st = RZQRYResolve(in, nullptr, &bind_wide, nullptr);
    RZQRYDestroy(in);
    if (st != 0) state.SkipWithError("rzqry refused the clause");
  }
}

void run_kivfiltr(benchmark::State& state, const std::string& text) {
  shared();
  for (auto _ : state) {
    status_t st = 0;
    platform::run_step([&] {
      where_node* tree = nullptr;
      st = filtr::yowpars(text.data(), static_cast<std::int32_t>(text.size()), &tree);
      if (!st_failed(st)) st = filtr::yowcusr(tree, &bind_narrow, nullptr);
      if (!st_failed(st)) filtr::yowtran(tree, nullptr);
      filtr::yowfret(&tree);
    });
    if (st_failed(st)) state.SkipWithError("kivfiltr refused the clause");
  }
}

template <std::string (*Make)(int)>
void rzqry_clause(benchmark::State& state) {
  run_rzqry(state, Make(static_cast<int>(state.range(0))));
}
template <std::string (*Make)(int)>
void kivfiltr_clause(benchmark::State& state) {
  run_kivfiltr(state, Make(static_cast<int>(state.range(0))));
}

#define LIST_BENCH(MAKE)                                                                           \
  BENCHMARK(rzqry_clause<MAKE>)->Name("rzqry_" #MAKE)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond); \
  BENCHMARK(kivfiltr_clause<MAKE>)->Name("kivfiltr_" #MAKE)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)
#define CHAIN_BENCH(MAKE)                                                                                  \
  BENCHMARK(rzqry_clause<MAKE>)->Name("rzqry_" #MAKE)->Arg(8000)->Arg(100000)->Unit(benchmark::kMillisecond); \
  BENCHMARK(kivfiltr_clause<MAKE>)->Name("kivfiltr_" #MAKE)->Arg(8000)->Arg(100000)->Unit(benchmark::kMillisecond)

LIST_BENCH(and_list);
LIST_BENCH(and_mixed);
BENCHMARK(rzqry_clause<or_mixed>)->Name("rzqry_or_mixed")->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(kivfiltr_clause<or_mixed>)->Name("kivfiltr_or_mixed")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
LIST_BENCH(and_distinct);
LIST_BENCH(or_contains);
CHAIN_BENCH(chain);
CHAIN_BENCH(chain_of_variables);

}  // namespace
