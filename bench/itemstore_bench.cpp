// Item stores against their baselines, in one run on one machine: many small
// items (100 bytes) and a few large ones (64 KiB to 16 MiB), written and read
// through ysetbl, through plain sequential file I/O of the same bytes, and
// (when SQLite is installed) as blobs of one table in one transaction. Every
// write ends with the bytes forced to the file.
//
// The block benchmarks take the item store's modules out of the picture: they
// write and read the same bytes page by page straight through the block
// service (16 KiB pages, the first 16 bytes of each left to the page header),
// pinning each page as the item store does.
//
// BM_large_read_side_by_side reads one item three ways in each iteration
// (plain read, item store, block service), so that the machine's load falls
// on all three alike, and reports the ratios to the plain read and the cost
// per page: of the second copy (out of a page buffer still in the
// processor's cache) and of the rest of the store's work (pin, checks, page
// and store locks, release).
//
// Arguments: small benchmarks take the number of items; large ones the item
// size and, for the item store, 1 to let the store try compression (the
// stand-in's coder) or 0 to store bytes as they are.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/block_records.h"
#include "host/item_store_records.h"
#include "host/libraries.h"
#include "itemstore/routines.h"
#include "platform/storage/block_io.h"
#include "platform/storage/compression.h"
#include "platform/host.h"

#ifdef KIV_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

using namespace pages;

// Times complete passes of writing and reading the same pseudo-random items through the item
// store, a plain file, the block service and SQLite, with the files kept in one temporary
// directory. bytes_of and small_items make the items; a write function and a read function per
// route do one pass, open and close included; the BM_ functions call them in the timing loop and
// pass the totals to finish. A read pass takes names and lengths from the item list, so the
// matching write has to run first with the same list. The compression switch belongs to the shared
// host and stays as last set.
struct bench_host {
  platform::host h;
  std::string dir;
  bench_host() {
    // The global anchor points into h, so this object must stay at the address where it was built
    // for as long as the routines run. The static in env() gives it that lifetime.
    v_global_gcb_anchor = &h.gcb();
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/kivpages-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    // The number 7 is what open_root_of and block_open put in the first word of their library
    // references; the three have to agree.
    platform::assign_library(h, 7, "BENCH", dir);
  }
  ~bench_host() {
    std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  }
};

// The first call builds the host and the directory, and the directory is removed when statics are
// destroyed at exit. Whatever needs a path or library 7 has to come through here first.
bench_host& env() {
  static bench_host b;
  return b;
}

// The same length and seed give the same bytes on every run. For seed 0, x starts at 1, the first
// step makes it 1103527590, and its top eight bits give the byte 65.
std::string bytes_of(std::size_t n, unsigned seed) {
  std::string s(n, 0);
  // The multiplier is odd, so two different seeds cannot start from the same x modulo 2^32.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // The byte comes from the top of x because the low bits of such a generator repeat quickly:
    // with an odd multiplier and an odd increment the lowest bit just flips at each step.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Opens in two steps, first the store and then its root token, and returns null if either fails.
// Callers get just the root token and end the session by closing it.
item_token* open_root_of(std::uint32_t mode) {
  // The braces zero the record, so any field not set below goes in as zero.
  host::store_open_request r{};
  r.library_reference[0] = 7;
  r.name_length = 5;
  std::memcpy(r.member_name, "BENCH", 5);
  // No member lock and no forcing page by page: the close forces the file
  // once, as the baselines sync once.
  r.mode = mode | host::STORE_NO_MEMBER_LOCK;
  // Must equal BLOCK_PAGE: BM_large_read_side_by_side divides the store's time by a page count
  // worked out from that constant.
  r.page_size = 16384;
  open_store* os = nullptr;
  if (yseopis(&r, &os) != ST_OK) return nullptr;
  item_token* root = nullptr;
  if (yseopen(os, &root, nullptr, 0, nullptr, KIND_ROOT, mode == host::STORE_INPUT ? OF_READ : OF_UPDATE, nullptr) != ST_OK)
    return nullptr;
  return root;
}

// One pass opens the root for output, then opens, writes and closes the items one after another
// under the names i0, i1 and so on. The result of the root's close counts too, because the bytes
// are forced to the file there.
bool store_write(const std::vector<std::string>& items) {
  item_token* root = open_root_of(host::STORE_OUTPUT);
  if (root == nullptr) return false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string name = "i";
    name += std::to_string(i);
    item_token* t = nullptr;
    if (yseopen(root, &t, name.data(), static_cast<std::int32_t>(name.size()), nullptr, KIND_ITEM, OF_WRITE, nullptr) != ST_OK)
      return false;
    // The length is passed as a signed 32-bit number; the largest item used here, 16 MiB or
    // 16777216 bytes, fits.
    if (ysewrit(t, "*S", static_cast<std::int32_t>(items[i].size()), items[i].data()) != ST_OK) return false;
    if (yseclos(t, 0) != ST_OK) return false;
  }
  return yseclos(root, 0) == ST_OK;
}

// Opens the items by the names that store_write gave them and asks for exactly the length in the
// list, so it needs the list that was last written.
bool store_read(const std::vector<std::string>& items, std::string& buffer) {
  item_token* root = open_root_of(host::STORE_INPUT);
  if (root == nullptr) return false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string name = "i";
    name += std::to_string(i);
    item_token* t = nullptr;
    if (yseopen(root, &t, name.data(), static_cast<std::int32_t>(name.size()), nullptr, KIND_ITEM, OF_READ, nullptr) != ST_OK)
      return false;
    // The caller keeps the buffer between passes. Once it has the right size, resize neither
    // allocates nor clears, so later passes do not pay for that.
    buffer.resize(items[i].size());
    if (yseread(t, "*S", static_cast<std::int32_t>(buffer.size()), buffer.data()) != ST_OK) return false;
    benchmark::DoNotOptimize(buffer.data());
    if (yseclos(t, 0) != ST_OK) return false;
  }
  return yseclos(root, 0) == ST_OK;
}

std::string plain_path() { return env().dir + "/plain.bin"; }

// Lays the items end to end with no names or lengths between them, one write call per item, so
// 2000 items cost 2000 system calls. O_TRUNC makes each pass start from an empty file.
bool file_write(const std::vector<std::string>& items) {
  int fd = ::open(plain_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  // After a failed or short write the && skips the remaining writes and the fsync, but control
  // still reaches the close.
  for (const auto& item : items)
    ok = ok && ::write(fd, item.data(), item.size()) == static_cast<ssize_t>(item.size());
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Recovers the item boundaries from the lengths in the list, in the order of file_write. Nothing
// here drops the system's file cache, so a file just written will largely be read from memory.
bool file_read(const std::vector<std::string>& items, std::string& buffer) {
  int fd = ::open(plain_path().c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool ok = true;
  for (const auto& item : items) {
    buffer.resize(item.size());
    ok = ok && ::read(fd, buffer.data(), buffer.size()) == static_cast<ssize_t>(buffer.size());
    benchmark::DoNotOptimize(buffer.data());
  }
  ::close(fd);
  return ok;
}

// The index serves as the seed, so items differ in content. 2000 of them make 200000 bytes per
// pass.
std::vector<std::string> small_items(std::size_t n) {
  std::vector<std::string> items;
  for (std::size_t i = 0; i < n; ++i) items.push_back(bytes_of(100, static_cast<unsigned>(i)));
  return items;
}

// Call it after the timing loop, when state.iterations() holds the final count. One iteration
// stands for one pass over the whole list, so 2000 items of 100 bytes count as 200000 bytes and
// 2000 items.
void finish(benchmark::State& state, const std::vector<std::string>& items) {
  std::size_t bytes = 0;
  for (const auto& i : items) bytes += i.size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items.size()));
}

// The index says which benchmark argument holds the choice. The host's switch has the opposite
// sense: argument 0 sets no-gain to true and bytes are stored as they are, argument 1 sets it to
// false and compression is tried.
void set_compression(benchmark::State& state, int index) {
  platform::set_compression_no_gain(env().h, state.range(index) == 0);
}

// Small items.
void BM_store_small_write(benchmark::State& state) {
  auto items = small_items(static_cast<std::size_t>(state.range(0)));
  // Set here explicitly because the large benchmarks may have left the shared switch on true.
  platform::set_compression_no_gain(env().h, false);
  for (auto _ : state)
    if (!store_write(items)) state.SkipWithError("store write failed");
  finish(state, items);
}
void BM_store_small_read(benchmark::State& state) {
  auto items = small_items(static_cast<std::size_t>(state.range(0)));
  platform::set_compression_no_gain(env().h, false);
  // Fills the store outside the timed loop. If this fails, SkipWithError makes the loop below run
  // no iterations.
  if (!store_write(items)) state.SkipWithError("store write failed");
  std::string buffer;
  for (auto _ : state)
    if (!store_read(items, buffer)) state.SkipWithError("store read failed");
  finish(state, items);
}
void BM_file_small_write(benchmark::State& state) {
  auto items = small_items(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    if (!file_write(items)) state.SkipWithError("file write failed");
  finish(state, items);
}
void BM_file_small_read(benchmark::State& state) {
  auto items = small_items(static_cast<std::size_t>(state.range(0)));
  if (!file_write(items)) state.SkipWithError("file write failed");
  std::string buffer;
  for (auto _ : state)
    if (!file_read(items, buffer)) state.SkipWithError("file read failed");
  finish(state, items);
}

// Large items.
void BM_store_large_write(benchmark::State& state) {
  // The large benchmarks of every route use seed 1, so at equal sizes they move identical bytes.
  // The list of one item lets them share the pass functions with the small ones.
  std::vector<std::string> items = {bytes_of(static_cast<std::size_t>(state.range(0)), 1)};
  set_compression(state, 1);
  for (auto _ : state)
    if (!store_write(items)) state.SkipWithError("store write failed");
  finish(state, items);
}
void BM_store_large_read(benchmark::State& state) {
  std::vector<std::string> items = {bytes_of(static_cast<std::size_t>(state.range(0)), 1)};
  set_compression(state, 1);
  // Has to follow set_compression, so that the item read back in the loop was written under the
  // setting being measured.
  if (!store_write(items)) state.SkipWithError("store write failed");
  std::string buffer;
  for (auto _ : state)
    if (!store_read(items, buffer)) state.SkipWithError("store read failed");
  finish(state, items);
}
void BM_file_large_write(benchmark::State& state) {
  std::vector<std::string> items = {bytes_of(static_cast<std::size_t>(state.range(0)), 1)};
  for (auto _ : state)
    if (!file_write(items)) state.SkipWithError("file write failed");
  finish(state, items);
}
void BM_file_large_read(benchmark::State& state) {
  std::vector<std::string> items = {bytes_of(static_cast<std::size_t>(state.range(0)), 1)};
  if (!file_write(items)) state.SkipWithError("file write failed");
  std::string buffer;
  for (auto _ : state)
    if (!file_read(items, buffer)) state.SkipWithError("file read failed");
  finish(state, items);
}

// The block service alone: bytes written to fresh pages and read back, each
// page pinned once on the way as the item store pins it (the pin that checks
// a piece is the pin its bytes are copied from).
constexpr std::uint32_t BLOCK_PAGE = 16384;
// Leaves 16384 - 16 = 16368 bytes of item per page. An item of 64 KiB therefore takes five pages,
// four full ones and one with the last 64 bytes.
constexpr std::uint32_t BLOCK_HEADER = 16;

// Returns the file handle, or null when the open fails; the caller closes a handle it gets with
// yzbclos.
void* block_open(std::uint32_t mode, std::uint32_t access) {
  env();  // the host and its library 7
  // The open record holds a pointer to these words, not the words themselves. Being static, they
  // remain valid after this function returns.
  static const std::uint32_t reference[5] = {7, 0, 0, 0, 0};
  host::block_open_record r{};
  r.access = access;
  r.library_reference = reference;
  r.page_size = BLOCK_PAGE;
  r.mode = mode;
  r.name_length = 5;
  // A different member from the store's BENCH, so both can be filled at the same time, as
  // BM_large_read_side_by_side needs.
  std::memcpy(r.member_name, "BLOCK", 5);
  void* file = nullptr;
  return host::yzbopen(&r, &file) == ST_OK ? file : nullptr;
}

// Gets a new page per piece, fills it behind the header, marks it and releases it before asking
// for the next, so one page is pinned at a time. block_read expects these pages to be numbered
// from 1 in the order they were made.
bool block_write(const std::string& item) {
  void* file = block_open(host::BLOCK_MODE_OUTPUT, host::BLOCK_ACCESS_UPDATE);
  if (file == nullptr) return false;
  bool ok = true;
  for (std::size_t at = 0; ok && at < item.size(); at += BLOCK_PAGE - BLOCK_HEADER) {
    host::page_record* r = nullptr;
    ok = host::yzbread(file, host::NEW_PAGE, 0, &r) == ST_OK;
    if (!ok) break;
    // The last piece may be short. For 16 MiB, 1025 full pages hold 16777200 bytes and page 1026
    // takes the remaining 16.
    std::size_t k = std::min<std::size_t>(BLOCK_PAGE - BLOCK_HEADER, item.size() - at);
    std::memcpy(r->buffer + BLOCK_HEADER, item.data() + at, k);
    // Set before the release, while the page is still pinned; it is the mark that the buffer was
    // changed.
    r->dirty = 1;
    ok = host::yzbrlsp(file, r) == ST_OK;
  }
  // The call stands before the && so that the force, and the close after it, run even when an
  // earlier page failed; ok still carries that failure into the result.
  ok = host::yzbforc(file, nullptr, 0) == ST_OK && ok;
  return host::yzbclos(file, 0) == ST_OK && ok;
}

// Walks the pages by number from 1 and copies the part behind each header to its place in the
// buffer. The length comes from the item, since no length is kept in the pages.
bool block_read(const std::string& item, std::string& buffer) {
  void* file = block_open(host::BLOCK_MODE_INPUT, host::BLOCK_ACCESS_READ);
  if (file == nullptr) return false;
  buffer.resize(item.size());
  bool ok = true;
  std::int32_t page = 1;
  for (std::size_t at = 0; ok && at < item.size(); at += BLOCK_PAGE - BLOCK_HEADER, ++page) {
    host::page_record* r = nullptr;
    ok = host::yzbread(file, page, 0x20, &r) == ST_OK;
    // Leaves before r is used, and before a release of a page that was not obtained.
    if (!ok) break;
    std::size_t k = std::min<std::size_t>(BLOCK_PAGE - BLOCK_HEADER, item.size() - at);
    std::memcpy(buffer.data() + at, r->buffer + BLOCK_HEADER, k);
    ok = host::yzbrlsp(file, r) == ST_OK;
  }
  benchmark::DoNotOptimize(buffer.data());
  return host::yzbclos(file, 0) == ST_OK && ok;
}

void BM_block_large_write(benchmark::State& state) {
  std::vector<std::string> items = {bytes_of(static_cast<std::size_t>(state.range(0)), 1)};
  for (auto _ : state)
    if (!block_write(items[0])) state.SkipWithError("block write failed");
  finish(state, items);
}
void BM_block_large_read(benchmark::State& state) {
  std::vector<std::string> items = {bytes_of(static_cast<std::size_t>(state.range(0)), 1)};
  if (!block_write(items[0])) state.SkipWithError("block write failed");
  std::string buffer;
  for (auto _ : state)
    if (!block_read(items[0], buffer)) state.SkipWithError("block read failed");
  finish(state, items);
}

// Each difference between two time stamps covers a full pass, open and close included. The
// per-page costs are not timed directly but found by subtracting the plain read and the bare copy.
void BM_large_read_side_by_side(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> items = {bytes_of(n, 1)};
  // With compression off, the store's extra time holds no decoding, which the subtraction for
  // store_rest_ns_per_page depends on.
  platform::set_compression_no_gain(env().h, true);
  if (!store_write(items) || !file_write(items) || !block_write(items[0])) {
    state.SkipWithError("setup failed");
    return;
  }
  using clock = std::chrono::steady_clock;
  const auto seconds = [](clock::time_point a, clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  // Shared by the three reads, which leave it n bytes long. The bare copy below relies on that and
  // does not size it itself.
  std::string buffer;
  std::vector<std::uint8_t> page(BLOCK_PAGE, 1);
  double plain = 0, store = 0, block = 0, copy = 0;
  bool ok = true;
  for (auto _ : state) {
    const auto t0 = clock::now();
    // The read stands before && ok, so after a failure the other routes are still run and timed;
    // the error is reported after the loop.
    ok = file_read(items, buffer) && ok;
    const auto t1 = clock::now();
    ok = store_read(items, buffer) && ok;
    const auto t2 = clock::now();
    ok = block_read(items[0], buffer) && ok;
    const auto t3 = clock::now();
    // The second copy alone: the same bytes out of one page buffer.
    for (std::size_t at = 0; at < n; at += BLOCK_PAGE - BLOCK_HEADER)
      std::memcpy(buffer.data() + at, page.data() + BLOCK_HEADER, std::min<std::size_t>(BLOCK_PAGE - BLOCK_HEADER, n - at));
    // Makes the copied bytes count as used, so the compiler cannot drop the copy loop between t3
    // and t4.
    benchmark::DoNotOptimize(buffer.data());
    const auto t4 = clock::now();
    plain += seconds(t0, t1);
    store += seconds(t1, t2);
    block += seconds(t2, t3);
    copy += seconds(t3, t4);
  }
  if (!ok) state.SkipWithError("read failed");
  const double iterations = static_cast<double>(state.iterations());
  // Division rounded up. For n = 16777216 it gives 16793583 / 16368 = 1026; rounding down would
  // lose the last page with its 16 bytes.
  const double pages = static_cast<double>((n + BLOCK_PAGE - BLOCK_HEADER - 1) / (BLOCK_PAGE - BLOCK_HEADER));
  state.counters["plain_ms"] = 1e3 * plain / iterations;
  state.counters["store_x_plain"] = store / plain;
  state.counters["block_x_plain"] = block / plain;
  state.counters["copy_ns_per_page"] = 1e9 * copy / iterations / pages;
  // If the store took 6 ms per iteration, the plain read 3 and the copy 1, then 2 ms remain, or
  // about 1949 ns for each of 1026 pages. As a difference of measurements it can fall below zero
  // through noise.
  state.counters["store_rest_ns_per_page"] = 1e9 * (store - plain - copy) / iterations / pages;
  state.counters["block_rest_ns_per_page"] = 1e9 * (block - plain - copy) / iterations / pages;
}

#ifdef KIV_HAVE_SQLITE
std::string sqlite_path() { return env().dir + "/blobs.db"; }

// A pass includes making the database and its table. CREATE TABLE comes before BEGIN and so
// commits by itself; the inserts share the transaction that follows.
bool sqlite_write(const std::vector<std::string>& items) {
  // Without this the second pass would find the table already there and CREATE TABLE would fail.
  // The result is ignored because the first pass has no file to remove.
  std::remove(sqlite_path().c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(sqlite_path().c_str(), &db) != SQLITE_OK) return false;
  bool ok = sqlite3_exec(db, "CREATE TABLE items(name TEXT PRIMARY KEY, bytes BLOB); BEGIN", nullptr, nullptr,
                         nullptr) == SQLITE_OK;
  sqlite3_stmt* insert = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO items VALUES(?, ?)", -1, &insert, nullptr) == SQLITE_OK;
  for (std::size_t i = 0; ok && i < items.size(); ++i) {
    std::string name = "i";
    name += std::to_string(i);
    // name dies at the end of this round while the binding stays, so SQLite is told to take its
    // own copy. The blob on the next line belongs to items, which outlives the statement, and is
    // bound without a copy.
    sqlite3_bind_text(insert, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, items[i].data(), static_cast<int>(items[i].size()), SQLITE_STATIC);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(insert);
  }
  // Must come before the close, which SQLite refuses while a statement is open. Finalizing a null
  // statement, as after a failed prepare, does nothing.
  sqlite3_finalize(insert);
  // Skipped after a failure; closing the connection then rolls the open transaction back.
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// Opens the database anew in each pass and finds each item by its name through the primary key's
// index. A missing name gives SQLITE_DONE instead of a row and fails the pass.
bool sqlite_read(const std::vector<std::string>& items, std::string& buffer) {
  sqlite3* db = nullptr;
  if (sqlite3_open(sqlite_path().c_str(), &db) != SQLITE_OK) return false;
  sqlite3_stmt* select = nullptr;
  bool ok = sqlite3_prepare_v2(db, "SELECT bytes FROM items WHERE name = ?", -1, &select, nullptr) == SQLITE_OK;
  for (std::size_t i = 0; ok && i < items.size(); ++i) {
    std::string name = "i";
    name += std::to_string(i);
    sqlite3_bind_text(select, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    ok = sqlite3_step(select) == SQLITE_ROW;
    if (ok) {
      const void* blob = sqlite3_column_blob(select, 0);
      // The blob pointer is valid only until the statement is stepped, reset or finalized, so the
      // bytes are copied out before the reset below.
      buffer.assign(static_cast<const char*>(blob), static_cast<std::size_t>(sqlite3_column_bytes(select, 0)));
      benchmark::DoNotOptimize(buffer.data());
    }
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return ok;
}

void BM_sqlite_small_write(benchmark::State& state) {
  auto items = small_items(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    if (!sqlite_write(items)) state.SkipWithError("sqlite write failed");
  finish(state, items);
}
void BM_sqlite_small_read(benchmark::State& state) {
  auto items = small_items(static_cast<std::size_t>(state.range(0)));
  if (!sqlite_write(items)) state.SkipWithError("sqlite write failed");
  std::string buffer;
  for (auto _ : state)
    if (!sqlite_read(items, buffer)) state.SkipWithError("sqlite read failed");
  finish(state, items);
}
void BM_sqlite_large_write(benchmark::State& state) {
  std::vector<std::string> items = {bytes_of(static_cast<std::size_t>(state.range(0)), 1)};
  for (auto _ : state)
    if (!sqlite_write(items)) state.SkipWithError("sqlite write failed");
  finish(state, items);
}
void BM_sqlite_large_read(benchmark::State& state) {
  std::vector<std::string> items = {bytes_of(static_cast<std::size_t>(state.range(0)), 1)};
  if (!sqlite_write(items)) state.SkipWithError("sqlite write failed");
  std::string buffer;
  for (auto _ : state)
    if (!sqlite_read(items, buffer)) state.SkipWithError("sqlite read failed");
  finish(state, items);
}
// Real time is used because a wait for the disk hardly shows in processor time.
BENCHMARK(BM_sqlite_small_write)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_sqlite_small_read)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
// The factor 16 gives 64 KiB, 1 MiB and 16 MiB, the same sizes that the item store's benchmarks
// list by hand.
BENCHMARK(BM_sqlite_large_write)->RangeMultiplier(16)->Range(64 << 10, 16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_sqlite_large_read)->RangeMultiplier(16)->Range(64 << 10, 16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

BENCHMARK(BM_store_small_write)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_store_small_read)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_file_small_write)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_file_small_read)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
// Six runs: three sizes, each with compression off and on. The order of the lists matters, as
// range(0) is the size and set_compression reads index 1.
BENCHMARK(BM_store_large_write)
    ->ArgsProduct({{64 << 10, 1 << 20, 16 << 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_store_large_read)->ArgsProduct({{64 << 10, 1 << 20, 16 << 20}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_file_large_write)->RangeMultiplier(16)->Range(64 << 10, 16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_block_large_write)->RangeMultiplier(16)->Range(64 << 10, 16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_block_large_read)->RangeMultiplier(16)->Range(64 << 10, 16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_file_large_read)->RangeMultiplier(16)->Range(64 << 10, 16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_large_read_side_by_side)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
