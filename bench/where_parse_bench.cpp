// Parse time of WHERE clauses with long lists: N comparisons joined by OR,
// and one IN list of N members. Each appended operand must cost the same
// however long the list already is, so the time per operand stays flat as
// N grows (the complexity fit reports O(N)). Beside the IN list, when SQLite
// is available, SQLite preparing the same predicate (its expression depth
// limit refuses the OR chains).
#include <benchmark/benchmark.h>

#include <string>

#include "platform/host.h"
#include "platform/supervisor/supervisor_tasks.h"
#include "where/parse.h"

#ifdef KIV_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

std::string or_chain(std::int64_t n) {
  std::string s;
  for (std::int64_t i = 0; i < n; ++i) s += (i ? " or x = " : "x = ") + std::to_string(i);
  return s;
}

std::string in_list(std::int64_t n) {
  std::string s = "x in (";
  for (std::int64_t i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(i);
  return s + ")";
}

struct fixture {
  platform::host h;
  fixture() {
    v_global_gcb_anchor = &h.gcb();
    v_global_pidb_anchor = &h;
  }
};

fixture& shared() {
  static fixture f;
  return f;
}

template <std::string (*Make)(std::int64_t)>
void kivfiltr_parse(benchmark::State& state) {
  shared();
  const std::string text = Make(state.range(0));
  for (auto _ : state) {
    where_node* tree = nullptr;
    status_t st = 0;
    platform::run_step([&] {
      st = filtr::yowpars(text.data(), static_cast<std::int32_t>(text.size()), &tree);
      filtr::yowfret(&tree);
    });
    if (st != 0) state.SkipWithError("parse failed");
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(kivfiltr_parse<or_chain>)->RangeMultiplier(8)->Range(1000, 64000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(kivfiltr_parse<in_list>)->RangeMultiplier(8)->Range(1000, 64000)->Unit(benchmark::kMillisecond)->Complexity();

#ifdef KIV_HAVE_SQLITE
template <std::string (*Make)(std::int64_t)>
void sqlite_prepare(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "create table t(x real)", nullptr, nullptr, nullptr);
  const std::string sql = "select count(*) from t where " + Make(state.range(0));
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) state.SkipWithError("prepare failed");
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(sqlite_prepare<in_list>)->RangeMultiplier(8)->Range(1000, 64000)->Unit(benchmark::kMillisecond)->Complexity();
#endif

}  // namespace
