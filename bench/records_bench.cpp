// One million 40-byte records through kivrecs and the stand-in's storage
// engine: added one by one (e7oadd), put many at a time (e7opmny), and read
// back in sequence (e7oget and the fast get-next routines) with and without
// a WHERE clause compiled into an engine program; beside SQLite inserting
// the same rows in one transaction into a file and scanning them with the
// same predicate.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "host/record_blocks.h"
#include "host/storage_engine.h"
#include "platform/host.h"
#include "platform/kernel/kernel_io_extension.h"
#include "platform/storage/storage_engine.h"
#include "supio/entry.h"
#include "supio/records.h"
#include "where/evaluate.h"
#include "where/parse.h"
#include "where/session.h"

#ifdef KIV_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

// Writes one table of pseudo-random rows to storage engine members and to an SQLite file, and
// times both that and the scans that read them back. The fixture behind f() is built on first use
// and holds the host, the rows and a temporary directory that is removed at exit. The member reads
// share one file, which filled_member makes once through put_all, while bind tells a parsed clause
// where x, y and c lie in a record. sqlite_scan reads the file that sqlite_insert leaves behind,
// so the insert has to run first.
constexpr int ROWS = 1000000;
constexpr std::uint32_t RECORD = 40;

// The struct is the record itself: its bytes go to the engine unchanged. Its layout must match the
// "X:8,Y:8,C:$24" passed to create_member and the offsets 0, 8 and 16 in bind.
struct row {
  double x;    // 0 to 1000, integral
  double y;    // 0 to 1
  char c[24];  // blank-padded
};
// Padding would break put_all, which hands over the whole array as records lying 40 bytes apart.
static_assert(sizeof(row) == RECORD);

// Fills in type, length and offset for one variable of the clause. A negative length marks a
// number: x gets -8 at offset 0 and y gets -8 at offset 8. Any other name is taken to be c, with
// 24 characters at offset 16.
status_t bind(where_node* leaf, void*) {
  std::string n(leaf->name.name, static_cast<std::size_t>(leaf->name.name_length));
  leaf->name.indirection = 0;
  leaf->name.variable_number = 1;
  if (n == "x" || n == "y") {
    leaf->length_attribute = -8;
    leaf->name.offset = n == "x" ? 0 : 8;
  } else {
    leaf->length_attribute = 24;
    leaf->name.offset = 16;
  }
  // The size in bytes without the sign that marks a number, so -8 becomes 8 and 24 stays 24.
  leaf->name.value_length = static_cast<std::int16_t>(std::abs(leaf->length_attribute));
  return 0;
}

struct fixture {
  platform::host h;
  std::vector<row> rows;
  std::filesystem::path dir;
  fixture() {
    v_global_gcb_anchor = &h.gcb();
    h.register_table(tables::RECORDS_ID, recs::e7iotbl, nullptr);
    // A fixed seed gives the same rows, and so the same hit counts, on every run.
    std::mt19937 rng(7);
    rows.resize(ROWS);
    for (auto& r : rows) {
      r.x = static_cast<double>(rng() % 1001);
      r.y = static_cast<double>(rng() % 10000) / 10000.0;
      // Blanks first, then one to eight letters from A to D over them, which leaves the rest of
      // the field padded.
      std::memset(r.c, ' ', sizeof r.c);
      int n = 1 + static_cast<int>(rng() % 8);
      for (int i = 0; i < n; ++i) r.c[i] = static_cast<char>('A' + rng() % 4);
    }
    // The process id keeps two runs at the same time out of each other's directory.
    dir = std::filesystem::temp_directory_path() / ("kiv_records_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  ~fixture() { std::filesystem::remove_all(dir); }
  std::string member(const char* name) { return (dir / (std::string(name) + ".kivstore")).string(); }
};

fixture& f() {
  static fixture instance;
  return instance;
}

// Makes the member path of every row through the many-record put.
void put_all(const std::string& path) {
  platform::member_open* m = nullptr;
  platform::create_member(f().h, path, RECORD, "X:8,Y:8,C:$24", 32768, m);
  m->engine.transfer_flags = host::EF_MANY;
  host::many_record_request q{};
  q.open = &m->open;
  // The first call only qualifies: address and count are still zero. The second, with kind 0,
  // hands over the million rows in one go.
  q.kind = host::MANY_QUALIFY;
  recs::e7opmny(&q);
  q.kind = 0;
  q.address = reinterpret_cast<std::uint8_t*>(f().rows.data());
  q.count = ROWS;
  recs::e7opmny(&q);
  platform::close_member(f().h, m);
}

// A member holding every row, made once.
const std::string& filled_member() {
  // Runs on the first call and not again. The readers call it before their timing loop, so filling
  // the member is not measured.
  static std::string path = [] {
    std::string p = f().member("filled");
    put_all(p);
    return p;
  }();
  return path;
}

void add_one_by_one(benchmark::State& state) {
  for (auto _ : state) {
    platform::member_open* m = nullptr;
    platform::create_member(f().h, f().member("one"), RECORD, "X:8,Y:8,C:$24", 32768, m);
    m->open.options = host::HO_NO_IDS;
    host::record_add_request r{};
    r.open = &m->open;
    for (const row& x : f().rows) {
      // The request carries just the open; the row itself travels in the open's record buffer,
      // which must be filled before each e7oadd.
      std::memcpy(m->open.record, &x, RECORD);
      recs::e7oadd(&r);
    }
    platform::close_member(f().h, m);
  }
  state.SetItemsProcessed(state.iterations() * ROWS);
}

void put_many(benchmark::State& state) {
  for (auto _ : state) put_all(f().member("many"));
  state.SetItemsProcessed(state.iterations() * ROWS);
}

// Reads every record through the get-next cell; with a clause, through the
// engine program the stand-in builds from it.
void read_back(benchmark::State& state, const char* clause) {
  const std::string& path = filled_member();
  std::int64_t hits = 0;
  for (auto _ : state) {
    platform::member_open* m = nullptr;
    platform::open_member(f().h, path, false, m);
    where_node* tree = nullptr;
    if (clause != nullptr) {
      filtr::yowpars(clause, static_cast<std::int32_t>(std::strlen(clause)), &tree);
      // The order matters: the leaves need their offsets and lengths from bind before yoewevi
      // builds a program from the tree.
      filtr::yowcusr(tree, &bind, nullptr);
      m->engine.where_tree = tree;
      m->engine.flags |= host::EF_WHERE;
      host::yoewevi(&m->open, tree, &m->engine.program, 0x10000);
    }
    m->open.options = host::HO_NO_IDS;
    host::record_get_request q{};
    q.open = &m->open;
    q.kind = host::GET_SEQUENCE;
    using get_routine = status_t(host::record_get_request*);
    hits = 0;
    double sum = 0;
    // The routine is fetched from its cell for each record, so a change of the cell during the
    // read takes effect at the next call. Any status other than ST_OK ends the loop.
    while (reinterpret_cast<get_routine*>(m->cells.cells[host::CELL_GET_NEXT])(&q) == ST_OK) {
      ++hits;
      double x;
      // x lies at offset 0 of the record. It is copied out because the record pointer need not be
      // aligned for a double.
      std::memcpy(&x, q.record, 8);
      sum += x;
      // Set again for each call, since the routine receives the request by pointer and could have
      // changed it.
      q.kind = host::GET_SEQUENCE;
    }
    benchmark::DoNotOptimize(sum);
    // Closed before yowrterm is called, because the open member still points to the tree.
    platform::close_member(f().h, m);
    if (tree != nullptr) filtr::yowrterm(nullptr);
  }
  state.counters["rows"] = static_cast<double>(hits);
  // Counts rows scanned, not rows delivered, so the rates with and without a clause can be
  // compared.
  state.SetItemsProcessed(state.iterations() * ROWS);
}

void read_all(benchmark::State& state) { read_back(state, nullptr); }
// x runs from 0 to 1000 and the first letter of c from A to D, so about 100/1001 times 3/4 of the
// rows pass, near 75000.
void read_where(benchmark::State& state) { read_back(state, "x < 100 and c >= 'B'"); }

// The threaded sequential read on state.range(0) worker threads: one open
// per thread, each summing x over the runs the block callback hands out.
void read_threaded(benchmark::State& state, const char* clause) {
  const std::string& path = filled_member();
  const auto threads = static_cast<std::size_t>(state.range(0));
  std::int64_t hits = 0;
  for (auto _ : state) {
    std::vector<platform::member_open*> opens(threads);
    where_node* tree = nullptr;
    if (clause != nullptr) {
      // The clause is parsed and bound once; the opens share the tree, but yoewevi gives each its
      // own program.
      filtr::yowpars(clause, static_cast<std::int32_t>(std::strlen(clause)), &tree);
      filtr::yowcusr(tree, &bind, nullptr);
    }
    // A reference to the pointer, so that open_member stores its result in the vector.
    for (auto*& m : opens) {
      platform::open_member(f().h, path, false, m);
      if (tree == nullptr) continue;
      m->engine.where_tree = tree;
      m->engine.flags |= host::EF_WHERE;
      host::yoewevi(&m->open, tree, &m->engine.program, 0x10000);
    }
    // The alignment puts each worker's sums on a 64-byte line of its own; otherwise neighbouring
    // workers would slow each other by writing to the same line.
    struct alignas(64) sums {
      double sum = 0;
      std::int64_t rows = 0;
    };
    std::vector<sums> per(threads);
    platform::run_threaded_read(f().h, opens,
                                [&](std::size_t i, const std::uint8_t* first, std::int32_t n, bool) {
                                  // The callback gets a run of n records lying RECORD bytes apart:
                                  // record 3 starts 120 bytes after first.
                                  for (std::int32_t k = 0; k < n; ++k) {
                                    double x;
                                    std::memcpy(&x, first + static_cast<std::size_t>(k) * RECORD, 8);
                                    per[i].sum += x;
                                  }
                                  per[i].rows += n;
                                });
    hits = 0;
    double sum = 0;
    for (const sums& p : per) {
      hits += p.rows;
      sum += p.sum;
    }
    benchmark::DoNotOptimize(sum);
    for (auto* m : opens) platform::close_member(f().h, m);
    if (tree != nullptr) filtr::yowrterm(nullptr);
  }
  state.counters["rows"] = static_cast<double>(hits);
  state.SetItemsProcessed(state.iterations() * ROWS);
}
void read_all_threaded(benchmark::State& state) { read_threaded(state, nullptr); }
void read_where_threaded(benchmark::State& state) { read_threaded(state, "x < 100 and c >= 'B'"); }

BENCHMARK(add_one_by_one)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(put_many)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(read_all)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(read_where)->Unit(benchmark::kMillisecond)->Iterations(5);
// Real time is needed here, since the processor time of the benchmark's own thread would leave out
// the workers.
BENCHMARK(read_all_threaded)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(read_where_threaded)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

#ifdef KIV_HAVE_SQLITE
std::string sqlite_file() { return (f().dir / "rows.db").string(); }

void sqlite_insert(benchmark::State& state) {
  for (auto _ : state) {
    // An old table would make "create table" fail and the new rows would be added to the old ones.
    std::filesystem::remove(sqlite_file());
    sqlite3* db = nullptr;
    sqlite3_open(sqlite_file().c_str(), &db);
    sqlite3_exec(db, "create table t(x real, y real, c text)", nullptr, nullptr, nullptr);
    // Without an open transaction SQLite would commit after every single insert.
    sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "insert into t values(?, ?, ?)", -1, &ins, nullptr);
    for (const row& r : f().rows) {
      sqlite3_bind_double(ins, 1, r.x);
      sqlite3_bind_double(ins, 2, r.y);
      // The length is given because c has no terminating zero; the blanks are stored as well. The
      // rows outlive the statement, so no copy is needed.
      sqlite3_bind_text(ins, 3, r.c, 24, SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * ROWS);
}

// The database is opened once outside the timing and the statement is prepared in each pass. The
// query must return x as its first column, which is what gets summed.
void sqlite_scan(benchmark::State& state, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open(sqlite_file().c_str(), &db);
  std::int64_t hits = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    hits = 0;
    double sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++hits;
      sum += sqlite3_column_double(st, 0);
    }
    benchmark::DoNotOptimize(sum);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  state.counters["rows"] = static_cast<double>(hits);
  state.SetItemsProcessed(state.iterations() * ROWS);
}

void sqlite_read_all(benchmark::State& state) { sqlite_scan(state, "select x from t"); }
void sqlite_read_where(benchmark::State& state) {
  // SQLite does not pad 'B' with blanks, but a padded value that starts with B is longer and so
  // compares greater. The same rows pass as in read_where.
  sqlite_scan(state, "select x from t where x < 100 and c >= 'B'");
}

// Registered ahead of the two reads, which need the file it leaves.
BENCHMARK(sqlite_insert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(sqlite_read_all)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(sqlite_read_where)->Unit(benchmark::kMillisecond)->Iterations(5);
#endif

}  // namespace
