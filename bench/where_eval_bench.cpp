// Rows per second of WHERE evaluation with kivfiltr over one million
// in-memory observations, each clause side by side with a hand-written C++
// predicate over the same rows (the limit) and, when SQLite is available,
// the same predicate in SQL over an in-memory table of the same rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/missing.h"
#include "platform/host.h"
#include "platform/supervisor/supervisor_tasks.h"
#include "where/evaluate.h"
#include "where/parse.h"

#ifdef KIV_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

constexpr int ROWS = 1000000;

// bind hard-codes the offsets 0, 8 and 16 for x, y and c, so a change to the order or size of
// these fields needs the same change there.
struct row {
  double x;     // 0 to 1000, integral
  double y;     // 0 to 1
  char c[8];    // blank-padded, e.g. "ABQ     "
};

// Runs while yowcusr resolves a parsed tree and gives each named leaf its place within a row.
// Names match in either case; a name other than X, Y or C returns an error status.
status_t bind(where_node* leaf, void*) {
  std::string n(leaf->name.name, static_cast<std::size_t>(leaf->name.name_length));
  // The cast to unsigned char comes first because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : n) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  leaf->name.indirection = 0;
  if (n == "X" || n == "Y") {
    // The sign carries the type: -8 is an 8-byte number, while +8 below is 8 characters of text.
    // value_length takes the absolute value, 8 for both.
    leaf->length_attribute = -8;
    leaf->name.offset = n == "X" ? 0 : 8;
  } else if (n == "C") {
    leaf->length_attribute = 8;
    leaf->name.offset = 16;
  } else {
    return filtr::ST_WHERE_UNKNOWN_VARIABLE;
  }
  leaf->name.value_length = static_cast<std::int16_t>(std::abs(leaf->length_attribute));
  return 0;
}

// The members are the multiples of 7 from 0 to 693 (99 * 7), all distinct, so about one row in ten
// matches.
std::string in_list() {
  std::string s = "x in (";
  for (int i = 0; i < 100; ++i) s += (i ? ", " : "") + std::to_string(i * 7 % 1000);
  return s + ")";
}

struct clause {
  const char* name;
  std::string where;
  std::string sql;
  bool (*cpp)(const row&);
};

// Must hold the same members as in_list, or the hit counts of the "in100" clause differ. The list
// is built and sorted on the first call, since binary_search needs ascending order.
bool in_values(double x) {
  static std::vector<double> values = [] {
    std::vector<double> v;
    for (int i = 0; i < 100; ++i) v.push_back(i * 7 % 1000);
    std::sort(v.begin(), v.end());
    return v;
  }();
  return std::binary_search(values.begin(), values.end(), x);
}

// The B may stand anywhere after the first character: "AB" and "ACDB" match, "BA" does not. The
// blank padding needs no care, because the final % accepts it.
bool like_ab(const row& r) {
  if (r.c[0] != 'A') return false;
  for (int i = 1; i < 8; ++i)
    if (r.c[i] == 'B') return true;
  return false;
}

// The position in this array is the benchmark argument and also the index into fixture::trees, so
// a seventh clause needs a wider DenseRange in the registrations. The SQL text differs only where
// the blank padding matters: SQLite compares all 8 stored characters, hence the rtrim.
const clause clauses[] = {
    {"compare", "x > 500 and y < 0.5", "x > 500 and y < 0.5", [](const row& r) { return r.x > 500 && r.y < 0.5; }},
    {"in100", in_list(), in_list(), [](const row& r) { return in_values(r.x); }},
    {"between", "x between 100 and 200", "x between 100 and 200",
     [](const row& r) { return r.x >= 100 && r.x <= 200; }},
    {"like", "c like 'A%B%'", "c like 'A%B%'", like_ab},
    {"function", "abs(y - 0.5) < 0.1", "abs(y - 0.5) < 0.1", [](const row& r) { return std::fabs(r.y - 0.5) < 0.1; }},
    {"and_or5", "x > 100 and y < 0.9 and (c = 'ABC' or x < 150 or y > 0.8)",
     "x > 100 and y < 0.9 and (rtrim(c) = 'ABC' or x < 150 or y > 0.8)",
     [](const row& r) {
       return r.x > 100 && r.y < 0.9 && (std::memcmp(r.c, "ABC     ", 8) == 0 || r.x < 150 || r.y > 0.8);
     }},
};

// Built once, on the first call of shared(), so generating rows, parsing clauses and filling the
// table stay outside the timed loops.
struct fixture {
  platform::host h;
  std::vector<row> rows;
  std::vector<where_node*> trees;
#ifdef KIV_HAVE_SQLITE
  sqlite3* db = nullptr;
#endif
  fixture() {
    v_global_gcb_anchor = &h.gcb();
    v_global_pidb_anchor = &h;
    // A fixed seed gives the same rows in every run, which keeps the hit counts in the labels
    // comparable.
    std::mt19937 rng(42);
    rows.resize(ROWS);
    for (auto& r : rows) {
      r.x = static_cast<double>(rng() % 1001);
      r.y = (rng() % 1000000) / 1e6;
      // Blanks go in first, then 1 to 4 letters from A to D overwrite the front; c has no
      // terminating zero, so its readers must use the length 8.
      std::memset(r.c, ' ', 8);
      int n = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) r.c[i] = static_cast<char>('A' + rng() % 4);
    }
    for (const auto& c : clauses) {
      where_node* t = nullptr;
      platform::run_step([&] {
        filtr::yowpars(c.where.data(), static_cast<std::int32_t>(c.where.size()), &t);
        filtr::yowcusr(t, &bind, nullptr);
      });
      trees.push_back(t);
    }
#ifdef KIV_HAVE_SQLITE
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "create table t(x real, y real, c text)", nullptr, nullptr, nullptr);
    // One transaction around all the inserts avoids a commit per row.
    sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "insert into t values(?, ?, ?)", -1, &ins, nullptr);
    for (const auto& r : rows) {
      sqlite3_bind_double(ins, 1, r.x);
      sqlite3_bind_double(ins, 2, r.y);
      // SQLITE_STATIC makes SQLite read the text in place, which holds because rows is not resized
      // while the inserts run.
      sqlite3_bind_text(ins, 3, r.c, 8, SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
#endif
  }
};

fixture& shared() {
  static fixture f;
  return f;
}

void kivfiltr_where(benchmark::State& state) {
  fixture& f = shared();
  where_node* tree = f.trees[static_cast<std::size_t>(state.range(0))];
  std::int64_t hits = 0;
  for (auto _ : state) {
    // Starting again from zero makes the label show the matches of one pass. Equal counts for the
    // same clause across the benchmarks show that they agree on the rows.
    hits = 0;
    where_node result;
    for (const auto& r : f.rows) hits += filtr::yoweval(tree, &r, &result);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * ROWS);
  state.SetLabel(std::string(clauses[state.range(0)].name) + " hits=" + std::to_string(hits));
}

void cpp_predicate(benchmark::State& state) {
  fixture& f = shared();
  // The predicate is chosen at run time, so this baseline includes a call through a pointer for
  // each row.
  auto pred = clauses[state.range(0)].cpp;
  std::int64_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const auto& r : f.rows) hits += pred(r) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * ROWS);
  state.SetLabel(std::string(clauses[state.range(0)].name) + " hits=" + std::to_string(hits));
}

#ifdef KIV_HAVE_SQLITE
void sqlite_where(benchmark::State& state) {
  fixture& f = shared();
  std::string sql = "select count(*) from t where " + clauses[state.range(0)].sql;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(f.db, sql.c_str(), -1, &st, nullptr);
  std::int64_t hits = 0;
  for (auto _ : state) {
    // The single step scans the whole table and yields the count row; the count must be read
    // before the reset, which readies the statement for the next iteration.
    sqlite3_step(st);
    hits = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * ROWS);
  state.SetLabel(std::string(clauses[state.range(0)].name) + " hits=" + std::to_string(hits));
}
BENCHMARK(sqlite_where)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(kivfiltr_where)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(cpp_predicate)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

}  // namespace
