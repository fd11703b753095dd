// Libraries, members and files of the stand-in host (host table 39,
// host/libraries.h): block I/O by page, output validation and library
// engines, library information (catalog entries: catalog.cpp; resource and
// member locks: resource_locks.cpp).
//
// Block I/O: see block_io.h.
//
// Each open file keeps its page buffers in a hash table by page number. A
// buffer is pinned (pins > 0), dirty (waits for force or close), or cached:
// clean and unpinned, on one of the file's two least-recently-used lists, of
// which at most CACHED_PAGES are kept in all. A page read from the file and
// pinned at most once since is on trial: a sequential pass meets each page
// once, and keeping those pages would push the pages used again and again
// out of the cache and cycle the pass through cold buffers. At most
// trial_limit() pages stay on trial, and the oldest of them go first; a
// second pin moves a page to the main list. A miss that continues the
// previous miss reads the consecutive pages after it in the same call
// (read-ahead onto the trial list); forcing writes runs of consecutive dirty
// pages with one call each.
//
// Locking: the block service's state lock guards the libraries, the files by
// path and the handles; openings, closes and settings take it exclusively,
// while page pins, releases, forces and truncations take it shared, so that
// no file or handle goes while they work, and then take the lock of the one
// file they work on. A miss puts its pages in the table as loading, reads
// them with the file's lock let go, and takes the lock again to finish; a
// pin of a loading page waits for the load. So readers of different pages
// of one file, or of different files, contend only for the moments they
// work on the file's table and lists, never across a read from the file.
#include "platform/storage/block_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/block_records.h"
#include "host/catalog.h"
#include "host/item_store_records.h"
#include "host/kernel_environment.h"
#include "host/libraries.h"
#include "host/library_info.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/storage/catalog.h"
#include "platform/host.h"
#include "platform/storage/library_info.h"
#include "platform/open_table.h"
#include "platform/storage/resource_locks.h"

namespace platform {

namespace {

constexpr std::uint32_t DEFAULT_PAGE_SIZE = 4096;
constexpr std::uint32_t SMALLEST_PAGE = 1024;
constexpr std::uint32_t LARGEST_PAGE = 32768;
constexpr std::size_t CACHED_PAGES = 256;
// Bytes read at most on a sequential miss (the pages stay in the processor's
// cache until the caller copies them: the trial list hands their buffers
// round), and written at most by one call when forcing.
constexpr std::size_t READ_AHEAD_BYTES = 256 * 1024;
constexpr std::size_t WRITE_RUN_BYTES = 1024 * 1024;
// Pages a read-ahead takes at most (the trial list holds a few runs), and
// pages one write call takes at most.
constexpr std::size_t MAX_READ_VECTORS = 64;
constexpr std::size_t MAX_VECTORS = 256;
// Bytes of dirty pages nobody pins that may wait for the force or close
// (unless the host sets another bound): past them the waiting pages are
// written back (without a sync), as a page cache does, so writing a large
// item needs bounded memory. A few MiB make runs long enough for the disk
// while a bulk write that defers its force stays small in memory.
constexpr std::size_t DIRTY_WAITING_BYTES = 4 * 1024 * 1024;
// Pages dropped and kept with their buffers for reuse, per file (the last
// dropped is the first reused: its buffer is the one most likely still in
// the processor's cache).
constexpr std::size_t SPARE_BUFFERS = 32;
// Bytes of page objects the block service keeps, past a file's spares and
// past its close, for the next pages of any file: giving buffers back to the
// allocator and taking them again costs page faults and, with threads
// running, the flushes of their address translations on every processor.
constexpr std::size_t POOLED_PAGE_BYTES = 8 * 1024 * 1024;

struct shared_page;

// What the files of a host have cost in calls (block_io_counts).
struct io_counters {
  std::atomic<std::uint64_t> write_calls{0}, pages_written{0}, file_syncs{0}, journal_syncs{0};
};

// Page objects with their buffers, by page size, kept for reuse.
struct page_pool {
  std::mutex lock;
  std::map<std::uint32_t, std::vector<std::unique_ptr<shared_page>>> by_size;
  std::size_t bytes = 0;
};

struct shared_page {
  ::host::page_record record{};
  std::unique_ptr<std::uint8_t[]> bytes;
  int pins = 0;
  // Pins taken since the page was read, counted up to 2; a page written
  // back counts as used again and again.
  std::uint32_t uses = 0;
  // On a least-recently-used list of cached pages (clean, unpinned): the
  // trial list or the main list.
  bool cached = false;
  bool on_trial = false;
  // Being read from the file by a miss that let the file's lock go: in the
  // table, on no list, pinned by nobody, and not to be touched until the
  // miss finishes.
  bool loading = false;
  shared_page* older = nullptr;
  shared_page* newer = nullptr;
};

// The pages a file holds, by number (open_table.h), homed on the page
// number itself, so consecutive pages take consecutive slots. Ranging over
// it visits every held page once (in no particular order) as a
// (number, page) pair.
struct page_slots {
  using key_type = std::uint32_t;
  using mapped_type = std::unique_ptr<shared_page>;  // null: empty
  static constexpr std::size_t first_slots = 64;
  static std::size_t hash(std::uint32_t number) { return number; }
  static bool vacant(std::uint32_t, const std::unique_ptr<shared_page>& page) { return page == nullptr; }
};

class page_table {
 public:
  using iterator = open_table<page_slots>::iterator;

  iterator begin() { return pages_.begin(); }
  iterator end() { return pages_.end(); }
  std::size_t size() const { return pages_.size(); }

  shared_page* find(std::uint32_t number) const {
    const std::unique_ptr<shared_page>* p = pages_.find(number);
    return p != nullptr ? p->get() : nullptr;
  }

  // Holds page (its number not held yet).
  void insert(std::unique_ptr<shared_page> page) {
    std::uint32_t number = page->record.page;
    pages_.insert(number, std::move(page));
  }

  // Lets go of page number; null when it is not held.
  std::unique_ptr<shared_page> erase(std::uint32_t number) {
    std::unique_ptr<shared_page> gone;
    pages_.erase(number, &gone);
    return gone;
  }

 private:
  open_table<page_slots> pages_;
};

struct page_list {
  shared_page* oldest = nullptr;
  shared_page* newest = nullptr;
  std::size_t count = 0;
};

struct shared_file {
  // Guards everything below but path, fd, page_size, openings, writable,
  // fd_writable and delete_at_close, which change only under the state's
  // lock held exclusively.
  std::mutex lock;
  // Signalled when a miss finishes loading its pages.
  std::condition_variable loaded;
  // Pages loading now.
  std::size_t loading = 0;
  std::string path;
  int fd = -1;
  // The descriptor is open for writing; writable: an update opening has
  // been made (the file is locked exclusively and written back).
  bool fd_writable = false;
  bool writable = false;
  std::uint32_t page_size = 0;
  std::uint32_t page_count = 0;
  int openings = 0;
  // An opening closed with the delete flag: the file goes when the last
  // opening closes, without writing anything back.
  bool delete_at_close = false;
  page_table pages;
  page_list main;
  page_list trial;
  // The page after the last one read from the file: a miss there is
  // sequential and reads ahead.
  std::uint32_t next_sequential = 0;
  // Page objects of dropped pages, with their buffers, kept for reuse
  // (those past SPARE_BUFFERS go to the pool).
  std::vector<std::unique_ptr<shared_page>> spare;
  page_pool* pool = nullptr;
  io_counters* counters = nullptr;
  // Dirty pages released since the last write-back (an upper bound: some
  // may have been pinned again or written since).
  std::size_t dirty_released = 0;
  // The rollback journal since the last commit (-1: none yet), the file's
  // page count at that commit, and the pages of it already saved there.
  int journal_fd = -1;
  std::uint32_t committed_pages = 0;
  // Written or cut since its last sync: a force of a file with nothing
  // unsynced costs no sync.
  bool unsynced = false;
  std::unordered_set<std::uint32_t> journaled;
};

struct block_file {
  shared_file* file = nullptr;
  bool writable = false;
  int extra_buffers = 0;
  // The page after the last one this opening read from the file (under the
  // file's lock): openings that read apart each keep their own sequence.
  std::uint32_t next_sequential = 0;
};

struct library {
  std::string alias;
  std::string directory;
  bool read_only = false;  // takes no new files and no writes
};

// Counts block_io_state objects made and ended: a pointer to one taken under
// the same count is still the current host's.
std::atomic<std::uint64_t> state_generation{0};

struct block_io_state {
  block_io_state() { state_generation.fetch_add(1); }
  std::shared_mutex lock;
  std::map<std::uint32_t, library> libraries;
  std::map<std::string, std::unique_ptr<shared_file>> files;
  std::unordered_set<block_file*> handles;
  std::uint32_t default_page_size = DEFAULT_PAGE_SIZE;
  std::size_t dirty_waiting_bytes = DIRTY_WAITING_BYTES;
  std::string last_device;  // device of the last yzbopen ("" for none)
  page_pool pool;
  page_view_maker* view_maker = nullptr;
  io_counters counters;
  ~block_io_state() {
    state_generation.fetch_add(1);
    for (block_file* f : handles) delete f;
    for (auto& [path, file] : files) {
      if (file->fd >= 0) ::close(file->fd);
      if (file->journal_fd >= 0) ::close(file->journal_fd);
    }
  }
};

// The current host's state, remembered per thread: every page pin and
// release asks for it.
block_io_state& state() {
  thread_local host* seen_host = nullptr;
  thread_local block_io_state* seen_state = nullptr;
  thread_local std::uint64_t seen_generation = 0;
  host& h = host::current();
  std::uint64_t generation = state_generation.load();
  if (&h == seen_host && generation == seen_generation && seen_state != nullptr) return *seen_state;
  block_io_state& s = h.area<block_io_state>();
  seen_host = &h;
  seen_state = &s;
  seen_generation = state_generation.load();
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A member name is a name: letters, digits and underscores. Nothing else
// reaches a path, so a member can never name a file outside its library.
bool valid_member(const char* name, std::int32_t length) {
  if (name == nullptr || length <= 0 || length > 32) return false;
  for (std::int32_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c) && c != '_') return false;
  }
  return true;
}

bool library_read_only(const block_io_state& s, std::uint32_t id) {
  auto it = s.libraries.find(id);
  return it != s.libraries.end() && it->second.read_only;
}

// The one device of the stand-in, the default for new files.
constexpr char DEFAULT_DEVICE[] = "DISK    ";

// A device name as the opener gives it: 8 characters, blank-padded.
std::string device_name(const char* device) {
  if (device == nullptr) return {};
  std::string d(device, ::strnlen(device, 8));
  while (!d.empty() && d.back() == ' ') d.pop_back();
  return d;
}

std::string path_of(block_io_state& s, std::uint32_t id, const std::string& member) {
  auto it = s.libraries.find(id);
  std::string directory = it == s.libraries.end() ? std::string(".") : it->second.directory;
  return directory + "/" + lower(member) + ".kivstore";
}

// Pages read ahead on a sequential miss, and pages kept on trial.
std::size_t ahead_limit(const shared_file& f) {
  return std::min(MAX_READ_VECTORS, std::max<std::size_t>(1, READ_AHEAD_BYTES / f.page_size));
}
// Each opening may read a run ahead of where it works: with several
// openings reading side by side (a threaded read), one opening's run must
// not push out another's before it is used.
std::size_t trial_limit(const shared_file& f) {
  const std::size_t readers = static_cast<std::size_t>(std::max(1, f.openings));
  return std::min(CACHED_PAGES / 2, 2 * ahead_limit(f) * readers);
}

void uncache(shared_file& f, shared_page& p) {
  if (!p.cached) return;
  page_list& l = p.on_trial ? f.trial : f.main;
  (p.older != nullptr ? p.older->newer : l.oldest) = p.newer;
  (p.newer != nullptr ? p.newer->older : l.newest) = p.older;
  p.older = p.newer = nullptr;
  p.cached = false;
  --l.count;
}

// Keeps a page object no longer in the table for the next page: among the
// file's spares, else in the pool while it has room.
void keep_spare(shared_file& f, std::unique_ptr<shared_page> p) {
  if (p == nullptr) return;
  if (f.spare.size() < SPARE_BUFFERS) {
    f.spare.push_back(std::move(p));
    return;
  }
  if (f.pool == nullptr) return;
  std::lock_guard<std::mutex> g(f.pool->lock);
  if (f.pool->bytes + f.page_size > POOLED_PAGE_BYTES) return;
  f.pool->bytes += f.page_size;
  f.pool->by_size[f.page_size].push_back(std::move(p));
}

// A page object of the file's page size from the file's spares or the pool;
// null when neither has one.
std::unique_ptr<shared_page> reuse_spare(shared_file& f) {
  std::unique_ptr<shared_page> p;
  if (!f.spare.empty()) {
    p = std::move(f.spare.back());
    f.spare.pop_back();
  } else if (f.pool != nullptr) {
    std::lock_guard<std::mutex> g(f.pool->lock);
    auto it = f.pool->by_size.find(f.page_size);
    if (it == f.pool->by_size.end() || it->second.empty()) return nullptr;
    p = std::move(it->second.back());
    it->second.pop_back();
    f.pool->bytes -= f.page_size;
  }
  return p;
}

// At a file's last close: its spares and the pages nobody pins (a page
// pinned past the close is a caller's fault: its object is not reused) go
// to the pool while it has room.
void retire_pages(shared_file& f) {
  std::vector<std::uint32_t> numbers;
  for (auto& [n, p] : f.pages)
    if (p->pins == 0) numbers.push_back(n);
  std::vector<std::unique_ptr<shared_page>> gone = std::move(f.spare);
  f.spare.clear();
  for (std::uint32_t n : numbers) gone.push_back(f.pages.erase(n));
  if (f.pool == nullptr) return;
  std::lock_guard<std::mutex> g(f.pool->lock);
  for (auto& p : gone) {
    if (f.pool->bytes + f.page_size > POOLED_PAGE_BYTES) break;
    f.pool->bytes += f.page_size;
    f.pool->by_size[f.page_size].push_back(std::move(p));
  }
}

// Drops a page, keeping its object and buffer for the next page.
void drop(shared_file& f, std::uint32_t number) {
  shared_page* p = f.pages.find(number);
  if (p == nullptr) return;
  uncache(f, *p);
  keep_spare(f, f.pages.erase(number));
}

// Puts a clean unpinned page at the new end of its list, then drops the
// oldest cached pages beyond the limits: trial pages first, but not the
// newest read-ahead run while main pages are there to go instead.
void cache(shared_file& f, shared_page& p) {
  if (p.cached) uncache(f, p);
  p.on_trial = p.uses <= 1;
  page_list& l = p.on_trial ? f.trial : f.main;
  p.older = l.newest;
  p.newer = nullptr;
  (l.newest != nullptr ? l.newest->newer : l.oldest) = &p;
  l.newest = &p;
  p.cached = true;
  ++l.count;
  while (f.trial.count > trial_limit(f) || f.trial.count + f.main.count > CACHED_PAGES) {
    bool from_trial = f.trial.count > ahead_limit(f) || f.main.count == 0;
    drop(f, (from_trial ? f.trial.oldest : f.main.oldest)->record.page);
  }
}

std::unique_ptr<shared_page> new_page(shared_file& f, std::uint32_t number) {
  std::unique_ptr<shared_page> p = reuse_spare(f);
  if (p != nullptr) {
    std::unique_ptr<std::uint8_t[]> bytes = std::move(p->bytes);
    *p = shared_page{};
    p->bytes = std::move(bytes);
  } else {
    p = std::make_unique<shared_page>();
    p->bytes.reset(new std::uint8_t[f.page_size]);
  }
  p->record.buffer = p->bytes.get();
  p->record.page = number;
  p->record.lock = host_lock{LOCK_KIND, 0, nullptr};
  return p;
}

void stamp_page_size(shared_file& f, std::uint8_t* b) {
  b[0] = static_cast<std::uint8_t>(f.page_size);
  b[1] = static_cast<std::uint8_t>(f.page_size >> 8);
  b[2] = static_cast<std::uint8_t>(f.page_size >> 16);
  b[3] = static_cast<std::uint8_t>(f.page_size >> 24);
}

// The rollback journal. Whatever an opening changes reaches the file between
// two commit points (a force of the whole file, the last close); a process
// killed in between must leave the file as it was at the last commit, or a
// half-done change of many pages (an item moved, a directory rewritten)
// damages what it never meant to touch. So before a page that the file held
// at the last commit is first overwritten or cut away, its image is read
// back from the file, appended to the journal PATH-journal and synced; pages
// past the committed end need no image, as a rollback cuts the file back to
// its committed length. The journal is begun (and synced) before the first
// write of any kind since the commit. A commit syncs the file and removes
// the journal; a file opened with a journal beside it is rolled back before
// anything reads it. Stored formats do not change: the journal is the block
// service's alone.
//
// Layout (little-endian): "KIVJRNL1", the page size (4 bytes) and the
// committed page count (4); then a record per page: its number (4), a
// checksum of its image (4) and the image. A record cut short or failing its
// checksum ends the journal: it was never synced, so its page was never
// overwritten.
constexpr char JOURNAL_MAGIC[8] = {'K', 'I', 'V', 'J', 'R', 'N', 'L', '1'};
constexpr std::size_t JOURNAL_HEADER = 16;

std::string journal_path(const std::string& path) { return path + "-journal"; }

void put_u32(std::uint8_t* b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::uint32_t image_checksum(std::uint32_t number, const std::uint8_t* b, std::size_t n) {
  std::uint32_t h = 2166136261u ^ number;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 16777619u;
  return h;
}

bool write_all(int fd, const std::uint8_t* b, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, b, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    b += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// Syncs the directory a file lies in, so that a file made or removed there
// stays made or removed.
void sync_directory(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A fault-injection hook for the kill tests: with KIVHOST_EXIT_AFTER_PAGE_WRITES
// set to N > 0, the process ends at once (as if killed) right after its Nth
// page write or cut of a file, leaving journals and files as they are then.
long& writes_left() {
  static long left = [] {
    const char* v = std::getenv("KIVHOST_EXIT_AFTER_PAGE_WRITES");
    return v == nullptr ? 0L : std::max(0L, std::strtol(v, nullptr, 10));
  }();
  return left;
}

void count_write() {
  long& left = writes_left();
  if (left > 0 && --left == 0) ::_exit(99);
}

// Saves in the journal the committed images of the pages named (those
// past the committed end, or saved already, need nothing), begins the
// journal first when there is none, and syncs what it wrote.
status_t save_originals(shared_file& f, const std::vector<std::uint32_t>& numbers) {
  bool begun = false;
  if (f.journal_fd < 0) {
    const std::string jp = journal_path(f.path);
    int fd = ::open(jp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return ::host::ST_FILE_IO;
    std::uint8_t head[JOURNAL_HEADER];
    std::memcpy(head, JOURNAL_MAGIC, 8);
    put_u32(head + 8, f.page_size);
    put_u32(head + 12, f.committed_pages);
    if (!write_all(fd, head, sizeof head)) {
      ::close(fd);
      ::unlink(jp.c_str());
      return ::host::ST_FILE_IO;
    }
    f.journal_fd = fd;
    begun = true;
  }
  bool wrote = false;
  std::vector<std::uint8_t> record(8 + f.page_size);
  for (std::uint32_t n : numbers) {
    if (n < 1 || n > f.committed_pages || f.journaled.count(n) != 0) continue;
    std::uint8_t* image = record.data() + 8;
    const off_t at = static_cast<off_t>(n - 1) * f.page_size;
    if (::pread(f.fd, image, f.page_size, at) != static_cast<ssize_t>(f.page_size)) return ::host::ST_FILE_IO;
    put_u32(record.data(), n);
    put_u32(record.data() + 4, image_checksum(n, image, f.page_size));
    if (!write_all(f.journal_fd, record.data(), record.size())) return ::host::ST_FILE_IO;
    f.journaled.insert(n);
    wrote = true;
  }
  if (begun || wrote) {
    if (::fdatasync(f.journal_fd) != 0) return ::host::ST_FILE_IO;
    if (f.counters != nullptr) ++f.counters->journal_syncs;
  }
  if (begun) sync_directory(f.path);
  return ST_OK;
}

// The commit point: the file is synced; its journal goes, and its removal
// is synced too: a journal that came back after a power loss would roll the
// committed file back to before the change it had answered success for.
void commit(shared_file& f) {
  if (f.journal_fd >= 0) {
    ::close(f.journal_fd);
    f.journal_fd = -1;
    ::unlink(journal_path(f.path).c_str());
    sync_directory(f.path);
  }
  f.journaled.clear();
  f.committed_pages = f.page_count;
}

// Rolls the file open on fd back to its last commit when a journal lies
// beside it, then removes the journal. The caller holds the file's lock
// exclusively, so the journal is no live writer's.
status_t roll_back(int fd, const std::string& path) {
  const std::string jp = journal_path(path);
  int j = ::open(jp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (j < 0) return errno == ENOENT ? ST_OK : ::host::ST_FILE_IO;
  struct stat js {};
  std::uint8_t head[JOURNAL_HEADER];
  bool whole = ::fstat(j, &js) == 0 && S_ISREG(js.st_mode) &&
               ::pread(j, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
               std::memcmp(head, JOURNAL_MAGIC, 8) == 0;
  // A journal without its whole header was begun but never synced: the
  // file was not written since its commit.
  if (whole) {
    const std::uint32_t page_size = get_u32(head + 8);
    const std::uint32_t count = get_u32(head + 12);
    if (page_size < SMALLEST_PAGE || page_size > LARGEST_PAGE) {
      ::close(j);
      return ::host::ST_NOT_PAGE_FILE;
    }
    std::vector<std::uint8_t> record(8 + page_size);
    for (off_t at = JOURNAL_HEADER;; at += static_cast<off_t>(record.size())) {
      if (::pread(j, record.data(), record.size(), at) != static_cast<ssize_t>(record.size())) break;
      const std::uint32_t n = get_u32(record.data());
      if (n < 1 || n > count || get_u32(record.data() + 4) != image_checksum(n, record.data() + 8, page_size)) break;
      if (::pwrite(fd, record.data() + 8, page_size, static_cast<off_t>(n - 1) * page_size) !=
          static_cast<ssize_t>(page_size)) {
        ::close(j);
        return ::host::ST_FILE_IO;
      }
    }
    if (::ftruncate(fd, static_cast<off_t>(count) * page_size) != 0 || ::fsync(fd) != 0) {
      ::close(j);
      return ::host::ST_FILE_IO;
    }
  }
  ::close(j);
  ::unlink(jp.c_str());
  sync_directory(path);
  return ST_OK;
}

void count_calls(shared_file& f, std::size_t pages) {
  f.unsynced = true;
  if (f.counters == nullptr) return;
  ++f.counters->write_calls;
  f.counters->pages_written += pages;
}

// Syncs the file's data (and its length): the one sync of a force.
bool sync_file(shared_file& f) {
  if (!f.unsynced) return true;
  if (f.counters != nullptr) ++f.counters->file_syncs;
  if (::fdatasync(f.fd) != 0) return false;
  f.unsynced = false;
  return true;
}

// Writes pages[0..n) (consecutive numbers, ascending) with one call.
status_t write_run(shared_file& f, shared_page* const* run, std::size_t n) {
  iovec v[MAX_VECTORS];
  for (std::size_t i = 0; i < n; ++i) {
    stamp_page_size(f, run[i]->record.buffer);
    v[i] = iovec{run[i]->record.buffer, f.page_size};
  }
  off_t at = static_cast<off_t>(run[0]->record.page - 1) * f.page_size;
  if (writes_left() > 0) {
    // Page by page, so that the kill tests can stop between any two.
    for (std::size_t i = 0; i < n; ++i, at += f.page_size) {
      if (::pwrite(f.fd, v[i].iov_base, f.page_size, at) != static_cast<ssize_t>(f.page_size))
        return ::host::ST_FILE_IO;
      count_calls(f, 1);
      run[i]->record.dirty = 0;
      run[i]->uses = std::max<std::uint32_t>(run[i]->uses, 2);
      count_write();
    }
    return ST_OK;
  }
  std::size_t want = n * f.page_size;
  ssize_t put = ::pwritev(f.fd, v, static_cast<int>(n), at);
  if (put != static_cast<ssize_t>(want)) return ::host::ST_FILE_IO;
  count_calls(f, n);
  for (std::size_t i = 0; i < n; ++i) {
    run[i]->record.dirty = 0;
    run[i]->uses = std::max<std::uint32_t>(run[i]->uses, 2);
  }
  return ST_OK;
}

status_t write_page(shared_file& f, shared_page& p) {
  shared_page* one = &p;
  return write_run(f, &one, 1);
}

// Writes the dirty pages (only those nobody pins unless pinned_too) in
// runs of consecutive pages, and caches the clean buffers nobody pins.
status_t write_dirty(shared_file& f, bool pinned_too) {
  status_t result = ST_OK;
  std::vector<shared_page*> dirty;
  for (auto& [n, p] : f.pages)
    if (p->record.dirty != 0 && (pinned_too || p->pins == 0)) dirty.push_back(p.get());
  std::sort(dirty.begin(), dirty.end(),
            [](const shared_page* a, const shared_page* b) { return a->record.page < b->record.page; });
  if (!dirty.empty()) {
    std::vector<std::uint32_t> numbers;
    for (const shared_page* p : dirty) numbers.push_back(p->record.page);
    status_t saved = save_originals(f, numbers);
    if (st_failed(saved)) return saved;
  }
  const std::size_t longest = std::min(MAX_VECTORS, std::max<std::size_t>(1, WRITE_RUN_BYTES / f.page_size));
  for (std::size_t i = 0; i < dirty.size();) {
    std::size_t n = 1;
    while (i + n < dirty.size() && n < longest && dirty[i + n]->record.page == dirty[i]->record.page + n) ++n;
    status_t s = write_run(f, &dirty[i], n);
    if (st_failed(s) && result == ST_OK) result = s;
    i += n;
  }
  for (shared_page* p : dirty)
    if (p->pins == 0 && p->record.dirty == 0) cache(f, *p);
  f.dirty_released = 0;
  return result;
}

// Writes every dirty page and syncs: a commit point when all went well.
status_t flush(shared_file& f) {
  status_t result = write_dirty(f, true);
  if (!sync_file(f) && result == ST_OK) result = ::host::ST_FILE_IO;
  if (result == ST_OK) commit(f);
  return result;
}

// Cuts the file to its first `keep` pages, the committed images of the
// pages cut saved first; the buffers past the cut must be dropped by the
// caller.
status_t cut_file(shared_file& f, std::uint32_t keep) {
  std::vector<std::uint32_t> numbers;
  for (std::uint32_t n = keep + 1; n <= f.page_count && n <= f.committed_pages; ++n) numbers.push_back(n);
  status_t saved = save_originals(f, numbers);
  if (st_failed(saved)) return saved;
  if (::ftruncate(f.fd, static_cast<off_t>(keep) * f.page_size) != 0) return ::host::ST_FILE_IO;
  f.unsynced = true;
  f.page_count = keep;
  count_write();
  return ST_OK;
}

// Takes the advisory lock of an opening on the whole file: shared for
// input, exclusive for update (which needs a descriptor open for writing).
// Locks of open file descriptions conflict between processes and between
// descriptors, and a conversion that fails keeps the lock held before, so a
// reader that turns writer loses nothing when refused. Answers false only
// when another holder conflicts; a file system without locks is used as it
// is.
bool lock_file(int fd, bool exclusive) {
  struct flock l {};
  l.l_type = exclusive ? F_WRLCK : F_RDLCK;
  l.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &l) == 0) return true;
  return errno != EAGAIN && errno != EACCES;
}

// Opens a file for its first opening in this process. The file is opened
// without truncation and without waiting (a FIFO put in place after the stat
// must not hang the open), checked to be a regular file, locked, and only
// then emptied when it is made anew: a file another process holds is left
// as it was. A file is opened for reading and writing whenever it can be,
// so that a later update opening only converts the lock.
status_t open_shared_file(block_io_state& s, const ::host::block_open_record* r, const std::string& path,
                          std::unique_ptr<shared_file>& out) {
  auto f = std::make_unique<shared_file>();
  f->path = path;
  f->pool = &s.pool;
  f->counters = &s.counters;
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return ::host::ST_NOT_REGULAR_FILE;
  bool write = r->access == ::host::BLOCK_ACCESS_UPDATE;
  std::uint32_t mode = r->mode & 0xFF;  // higher bits are the opener's
  bool create = mode == ::host::BLOCK_MODE_OUTPUT || (!exists && mode == ::host::BLOCK_MODE_UPDATE);
  if (!exists && !create) return ::host::ST_FILE_ABSENT;
  std::uint32_t p = r->page_size == 0 ? s.default_page_size : r->page_size;
  if (create && (p < SMALLEST_PAGE || p > LARGEST_PAGE || p % 16 != 0)) return ::host::ST_BAD_PAGE_NUMBER;
  const int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(path.c_str(), O_RDWR | (create ? O_CREAT : 0) | flags, 0644);
  f->fd_writable = fd >= 0;
  if (fd < 0 && !create && !write) fd = ::open(path.c_str(), O_RDONLY | flags);
  if (fd < 0) return errno == EACCES || errno == EROFS ? ::host::ST_FILE_READ_ONLY : ::host::ST_FILE_IO;
  f->fd = fd;
  auto give_up = [&](status_t code) {
    ::close(fd);
    f->fd = -1;
    return code;
  };
  if (::fstat(fd, &st) != 0) return give_up(::host::ST_FILE_IO);
  if (!S_ISREG(st.st_mode)) return give_up(::host::ST_NOT_REGULAR_FILE);
  if (!lock_file(fd, write || create)) return give_up(::host::ST_FILE_IN_USE);
  if (!exists) {
    // A journal whose file is gone (deleted at a close killed before the
    // journal went) belongs to no file: it must not roll back this one.
    ::unlink(journal_path(path).c_str());
  } else if (::access(journal_path(path).c_str(), F_OK) == 0) {
    // A writer was stopped before its commit: its file goes back to the
    // last commit before anything reads it, under the lock held alone.
    if (!f->fd_writable) return give_up(::host::ST_FILE_READ_ONLY);
    if (!(write || create) && !lock_file(fd, true)) return give_up(::host::ST_FILE_IN_USE);
    status_t rolled = roll_back(fd, path);
    if (st_failed(rolled)) return give_up(rolled);
    if (!(write || create)) lock_file(fd, false);
    if (::fstat(fd, &st) != 0) return give_up(::host::ST_FILE_IO);
  }
  std::uint32_t size_found = 0;
  if (st.st_size > 0) {
    std::uint8_t head[4] = {};
    if (::pread(fd, head, 4, 0) != 4) head[0] = head[1] = head[2] = head[3] = 0;
    size_found = get_u32(head);
    if (size_found < SMALLEST_PAGE || size_found > LARGEST_PAGE || size_found % 16 != 0 ||
        st.st_size % size_found != 0)
      size_found = 0;
  }
  if (create) {
    // A page file made anew over an old one: the old pages go to the
    // journal before the cut, so that a writer stopped before its commit
    // leaves the old file.
    if (size_found != 0) {
      f->page_size = size_found;
      f->page_count = f->committed_pages = static_cast<std::uint32_t>(st.st_size / size_found);
      status_t cut = cut_file(*f, 0);
      if (st_failed(cut)) {
        if (f->journal_fd >= 0) ::close(f->journal_fd);
        return give_up(cut);
      }
    } else if (::ftruncate(fd, 0) != 0) {
      return give_up(::host::ST_FILE_IO);
    }
    f->page_size = p;
    f->writable = true;
    f->unsynced = true;  // made or emptied: the first force syncs it
  } else if (st.st_size > 0) {
    if (size_found == 0) return give_up(::host::ST_NOT_PAGE_FILE);
    f->page_size = size_found;
    f->page_count = f->committed_pages = static_cast<std::uint32_t>(st.st_size / f->page_size);
    f->writable = write;
  } else {
    f->page_size = p;
    f->writable = write;
  }
  out = std::move(f);
  return ST_OK;
}

status_t yzbopen(::host::block_open_record* r, void** file_out) {
  if (file_out == nullptr) return ::host::ST_BAD_FILE_HANDLE;
  *file_out = nullptr;
  if (r == nullptr || r->library_reference == nullptr || !valid_member(r->member_name, r->name_length))
    return ::host::ST_BAD_FILE_HANDLE;
  auto& s = state();
  std::lock_guard<std::shared_mutex> g(s.lock);
  s.last_device = device_name(r->device);
  if (!s.last_device.empty() && s.last_device != device_name(DEFAULT_DEVICE)) return ::host::ST_BAD_FILE_HANDLE;
  std::string path = path_of(s, r->library_reference[0], std::string(r->member_name, r->name_length));
  bool write = r->access == ::host::BLOCK_ACCESS_UPDATE;
  if (write && library_read_only(s, r->library_reference[0])) return ::host::ST_FILE_READ_ONLY;
  auto found = s.files.find(path);
  if (found == s.files.end()) {
    std::unique_ptr<shared_file> f;
    status_t st = open_shared_file(s, r, path, f);
    if (st_failed(st)) return st;
    found = s.files.emplace(path, std::move(f)).first;
  } else if (write && !found->second->writable) {
    // The first update opening in this process: the lock turns exclusive.
    shared_file& f = *found->second;
    if (!f.fd_writable) return ::host::ST_FILE_READ_ONLY;
    if (!lock_file(f.fd, true)) return ::host::ST_FILE_IN_USE;
    f.writable = true;
  }
  shared_file* f = found->second.get();
  ++f->openings;
  auto* handle = new block_file{f, write, 0};
  s.handles.insert(handle);
  r->page_size = f->page_size;
  r->page_count = f->page_count;
  *file_out = handle;
  return ST_OK;
}

block_file* handle_of(block_io_state& s, void* file) {
  auto* h = static_cast<block_file*>(file);
  return s.handles.count(h) != 0 ? h : nullptr;
}

status_t yzbropn(void* file, std::int32_t mode) {
  auto& s = state();
  std::lock_guard<std::shared_mutex> g(s.lock);
  block_file* h = handle_of(s, file);
  if (h == nullptr) return ::host::ST_BAD_FILE_HANDLE;
  if (mode == ::host::BLOCK_MODE_UPDATE) {
    if (!h->file->writable) return ::host::ST_FILE_READ_ONLY;
    h->writable = true;
  }
  return ST_OK;
}

status_t yzbclos(void* file, std::int32_t delete_file) {
  auto& s = state();
  std::lock_guard<std::shared_mutex> g(s.lock);
  block_file* h = handle_of(s, file);
  if (h == nullptr) return ::host::ST_BAD_FILE_HANDLE;
  shared_file* f = h->file;
  s.handles.erase(h);
  delete h;
  if (delete_file != 0) f->delete_at_close = true;
  status_t result = ST_OK;
  if (--f->openings == 0) {
    if (f->writable && !f->delete_at_close) result = flush(*f);
    for (auto& [n, p] : f->pages)
      if (p->pins != 0 && result == ST_OK) result = ::host::ST_BAD_FILE_HANDLE;  // pinned past close
    ::close(f->fd);
    if (f->delete_at_close && ::unlink(f->path.c_str()) != 0 && result == ST_OK) result = ::host::ST_BAD_FILE_HANDLE;
    // A journal left by a failed commit stays for the next opening to roll
    // back with; a deleted file's goes with it.
    if (f->journal_fd >= 0) ::close(f->journal_fd);
    if (f->delete_at_close) ::unlink(journal_path(f->path).c_str());
    retire_pages(*f);
    s.files.erase(f->path);
  }
  return result;
}

// Reads page `number` (absent from the buffers) and, when the miss continues
// the opening's or the file's previous one, the absent pages after it up to
// READ_AHEAD_BYTES, with one call made with the file's lock (held in `held`)
// let go: the pages wait in the table as loading meanwhile. The pages read
// ahead go to the cache unpinned. On a failure no page of the run stays.
status_t read_pages(shared_file& f, block_file& h, std::uint32_t number, shared_page*& first,
                    std::unique_lock<std::mutex>& held) {
  std::size_t ahead = 0;
  if (number == h.next_sequential || number == f.next_sequential) {
    const std::size_t most = ahead_limit(f) - 1;
    while (ahead < most && number + ahead < f.page_count &&
           f.pages.find(number + 1 + static_cast<std::uint32_t>(ahead)) == nullptr)
      ++ahead;
  }
  shared_page* run[MAX_READ_VECTORS];
  iovec v[MAX_READ_VECTORS];
  for (std::size_t i = 0; i <= ahead; ++i) {
    std::unique_ptr<shared_page> p = new_page(f, number + static_cast<std::uint32_t>(i));
    p->loading = true;
    run[i] = p.get();
    v[i] = iovec{p->record.buffer, f.page_size};
    f.pages.insert(std::move(p));
  }
  f.loading += ahead + 1;
  const off_t at = static_cast<off_t>(number - 1) * f.page_size;
  held.unlock();
  const ssize_t got = ::preadv(f.fd, v, static_cast<int>(ahead + 1), at);
  held.lock();
  f.loading -= ahead + 1;
  // Only whole pages count; a short read keeps what it got, and a read
  // without the first page keeps nothing.
  std::size_t whole = got < 0 ? 0 : static_cast<std::size_t>(got) / f.page_size;
  if (whole > 0) {
    h.next_sequential = f.next_sequential = number + static_cast<std::uint32_t>(whole);
    first = run[0];
    first->loading = false;
  }
  for (std::size_t i = 1; i < whole; ++i) {
    run[i]->loading = false;
    cache(f, *run[i]);
  }
  // Page objects past a short read go back for reuse.
  for (std::size_t i = whole; i <= ahead; ++i) keep_spare(f, f.pages.erase(run[i]->record.page));
  f.loaded.notify_all();
  return whole > 0 ? ST_OK : ::host::ST_FILE_IO;
}

status_t yzbread(void* file, std::int32_t page, std::uint32_t, ::host::page_record** record_out) {
  if (record_out == nullptr) return ::host::ST_BAD_PAGE_NUMBER;
  *record_out = nullptr;
  auto& s = state();
  std::shared_lock<std::shared_mutex> g(s.lock);
  block_file* h = handle_of(s, file);
  if (h == nullptr) return ::host::ST_BAD_FILE_HANDLE;
  shared_file& f = *h->file;
  std::unique_lock<std::mutex> fg(f.lock);
  shared_page* p = nullptr;
  if (page == ::host::NEW_PAGE) {
    if (!h->writable) return ::host::ST_FILE_READ_ONLY;
    std::uint32_t number = f.page_count + 1;
    drop(f, number);
    auto fresh = new_page(f, number);
    std::memset(fresh->record.buffer, 0, f.page_size);
    fresh->record.dirty = 1;
    p = fresh.get();
    f.pages.insert(std::move(fresh));
    f.page_count = number;
  } else if (page < 1 || static_cast<std::uint32_t>(page) > f.page_count) {
    return ::host::ST_BAD_PAGE_NUMBER;
  } else {
    auto number = static_cast<std::uint32_t>(page);
    for (;;) {
      p = f.pages.find(number);
      if (p == nullptr) {
        status_t st = read_pages(f, *h, number, p, fg);
        if (st_failed(st)) return st;
        break;
      }
      if (!p->loading) {
        uncache(f, *p);
        break;
      }
      // Another miss is reading it; that miss may fail and take it away.
      f.loaded.wait(fg);
    }
  }
  ++p->pins;
  if (p->uses < 2) ++p->uses;
  if (s.view_maker != nullptr) s.view_maker(file, p->record, f.page_size);
  *record_out = &p->record;
  return ST_OK;
}

shared_page* page_of(shared_file& f, ::host::page_record* record) {
  if (record == nullptr) return nullptr;
  shared_page* p = f.pages.find(record->page);
  return p != nullptr && !p->loading && &p->record == record ? p : nullptr;
}

status_t yzbrlsp(void* file, ::host::page_record* record) {
  auto& s = state();
  std::shared_lock<std::shared_mutex> g(s.lock);
  block_file* h = handle_of(s, file);
  if (h == nullptr) return ::host::ST_BAD_FILE_HANDLE;
  std::lock_guard<std::mutex> fg(h->file->lock);
  shared_page* p = page_of(*h->file, record);
  if (p == nullptr || p->pins == 0) return ::host::ST_BAD_PAGE_NUMBER;
  // A clean page nobody pins stays cached; dirty ones wait for the force,
  // or go back to the file once too many wait. A write-back that fails
  // leaves its pages dirty: the force or close writes them again and
  // answers the failure.
  shared_file& f = *h->file;
  if (--p->pins > 0) return ST_OK;
  if (p->record.dirty == 0) {
    cache(f, *p);
  } else if (++f.dirty_released * f.page_size > s.dirty_waiting_bytes) {
    write_dirty(f, false);
  }
  return ST_OK;
}

status_t yzbforc(void* file, ::host::page_record* record, std::int32_t) {
  auto& s = state();
  std::shared_lock<std::shared_mutex> g(s.lock);
  block_file* h = handle_of(s, file);
  if (h == nullptr) return ::host::ST_BAD_FILE_HANDLE;
  shared_file& f = *h->file;
  std::lock_guard<std::mutex> fg(f.lock);
  if (!f.writable) return ST_OK;
  if (record == nullptr) return flush(f);
  shared_page* p = page_of(f, record);
  if (p == nullptr) return ::host::ST_BAD_PAGE_NUMBER;
  status_t result = save_originals(f, {p->record.page});
  if (!st_failed(result)) result = write_page(f, *p);
  if (!st_failed(result) && !sync_file(f)) result = ::host::ST_FILE_IO;
  if (!st_failed(result) && p->pins == 0) cache(f, *p);
  return result;
}

status_t yzbcnob(void* file, std::int32_t delta, std::int32_t) {
  auto& s = state();
  std::lock_guard<std::shared_mutex> g(s.lock);
  block_file* h = handle_of(s, file);
  if (h == nullptr) return ::host::ST_BAD_FILE_HANDLE;
  h->extra_buffers += delta;
  return ST_OK;
}

status_t yhlalia(const std::uint32_t* reference, char* buffer, std::int32_t capacity, std::int32_t* length_out) {
  if (reference == nullptr) return ::host::ST_BAD_FILE_HANDLE;
  auto& s = state();
  std::lock_guard<std::shared_mutex> g(s.lock);
  auto it = s.libraries.find(reference[0]);
  std::string alias = it == s.libraries.end() ? std::string("WORK") : it->second.alias;
  if (length_out != nullptr) *length_out = static_cast<std::int32_t>(alias.size());
  if (buffer != nullptr && capacity > 0)
    std::memcpy(buffer, alias.data(), std::min<std::size_t>(alias.size(), static_cast<std::size_t>(capacity)));
  return ST_OK;
}

// The library engine's file query: 0 when the member's file exists.
status_t file_query(const std::uint32_t* reference, const char* member, std::int32_t length) {
  if (reference == nullptr || !valid_member(member, length)) return ::host::ST_BAD_FILE_HANDLE;
  std::string path;
  {
    auto& s = state();
    std::lock_guard<std::shared_mutex> g(s.lock);
    path = path_of(s, reference[0], std::string(member, static_cast<std::size_t>(length)));
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? ST_OK : ::host::ST_MEMBER_ABSENT;
}

const ::host::library_engine engine{&file_query};

const ::host::library_engine* yhlengn(const std::uint32_t*) { return &engine; }

status_t wzxdevq(char* out) {
  if (out == nullptr) return ST_BAD_ITEM;
  std::memcpy(out, DEFAULT_DEVICE, 8);
  return ST_OK;
}

// The library information of a file reference's library: its alias, its
// directory and whether it is read-only. A library the host has not
// assigned is the current directory under the name WORK, as for block I/O.
status_t yhlinf2(void*, const std::uint32_t* reference, library_information* block) {
  if (reference == nullptr || block == nullptr) return ::host::ST_BAD_FILE_HANDLE;
  auto& s = state();
  std::lock_guard<std::shared_mutex> g(s.lock);
  auto it = s.libraries.find(reference[0]);
  std::string alias = it == s.libraries.end() ? std::string("WORK") : it->second.alias;
  static const std::string here = ".";
  // The directory lives in the host's state for the host's life.
  const std::string& path = it == s.libraries.end() ? here : it->second.directory;
  *block = library_information{};
  std::memset(block->name, ' ', sizeof block->name);
  std::memcpy(block->name, alias.data(), std::min(alias.size(), sizeof block->name));
  block->path = path.c_str();
  block->path_length = static_cast<std::int32_t>(path.size());
  if (library_read_only(s, reference[0])) block->bytes29_31[0] |= LIBRARY_READ_ONLY >> 8;
  return ST_OK;
}

// Output validation: the library's directory must exist and be writable.
status_t wcvfout(const std::uint32_t* reference, std::uint32_t* block, std::uint32_t* largest,
                 std::uint32_t* standard) {
  if (reference == nullptr) return ::host::ST_BAD_FILE_HANDLE;
  auto& s = state();
  std::lock_guard<std::shared_mutex> g(s.lock);
  auto it = s.libraries.find(reference[0]);
  std::string directory = it == s.libraries.end() ? std::string(".") : it->second.directory;
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ::host::ST_LIBRARY_ABSENT;
  if (library_read_only(s, reference[0]) || ::access(directory.c_str(), W_OK) != 0) return ::host::ST_FILE_READ_ONLY;
  if (block != nullptr) *block = SMALLEST_PAGE;
  if (largest != nullptr) *largest = LARGEST_PAGE;
  if (standard != nullptr) *standard = s.default_page_size;
  return ST_OK;
}

installer install_block_io([](host& h) {
  h.set<::host::yhlengn_slot>(&yhlengn);
  h.set<::host::wcvfout_slot>(&wcvfout);
  h.set<::host::yzbopen_slot>(&yzbopen);
  h.set<::host::yzbropn_slot>(&yzbropn);
  h.set<::host::yzbclos_slot>(&yzbclos);
  h.set<::host::yzbread_slot>(&yzbread);
  h.set<::host::yzbrlsp_slot>(&yzbrlsp);
  h.set<::host::yzbforc_slot>(&yzbforc);
  h.set<::host::yzbcnob_slot>(&yzbcnob);
  h.set<::host::yhlalia_slot>(&yhlalia);
  h.set<::host::wzxdevq_slot>(&wzxdevq);
  h.set<::host::yhlinf2_slot>(&yhlinf2);
});

// Truncates a file after its last page in use. The argument n <= 0 names
// the last page the file keeps as 1 - n (so 0 keeps the first page only);
// a positive n is refused. The pages after it must be pinned by nobody:
// their buffers, clean or dirty, are dropped and the file is cut, so a page
// written later past the cut cannot come back. A file already no longer
// than that is left alone.
status_t yzbtrnc(void* file, std::int32_t argument) {
  auto& s = state();
  std::shared_lock<std::shared_mutex> g(s.lock);
  block_file* h = handle_of(s, file);
  if (h == nullptr) return ::host::ST_BAD_FILE_HANDLE;
  if (argument > 0) return ::host::ST_BAD_PAGE_NUMBER;
  shared_file& f = *h->file;
  if (!h->writable || !f.writable) return ::host::ST_FILE_READ_ONLY;
  // Loading pages may lie past the cut: the cut waits for them.
  std::unique_lock<std::mutex> fg(f.lock);
  f.loaded.wait(fg, [&] { return f.loading == 0; });
  const std::uint64_t keep = 1ull - static_cast<std::int64_t>(argument);
  if (keep >= f.page_count) return ST_OK;
  for (auto& [n, p] : f.pages)
    if (n > keep && p->pins != 0) return ::host::ST_BAD_PAGE_NUMBER;
  std::vector<std::uint32_t> gone;
  for (auto& [n, p] : f.pages)
    if (n > keep) gone.push_back(n);
  for (std::uint32_t n : gone) drop(f, n);
  status_t cut = cut_file(f, static_cast<std::uint32_t>(keep));
  if (st_failed(cut)) return cut;
  if (f.next_sequential > f.page_count + 1) f.next_sequential = 0;
  if (h->next_sequential > f.page_count + 1) h->next_sequential = 0;
  return ST_OK;
}

installer install_block_truncate([](host& h) { h.set<::host::yzbtrnc_slot>(&yzbtrnc); });

leak_check check_block_io([](host& h, std::vector<std::string>& found) {
  auto& s = h.area<block_io_state>();
  std::lock_guard<std::shared_mutex> g(s.lock);
  for (auto& [path, f] : s.files) {
    found.push_back("block-I/O file still open: " + path);
    for (auto& [n, p] : f->pages)
      if (p->pins != 0) found.push_back("page " + std::to_string(n) + " still pinned in " + path);
  }
});

}  // namespace

void assign_library(host& h, std::uint32_t id, const std::string& alias, const std::string& directory) {
  auto& s = h.area<block_io_state>();
  std::lock_guard<std::shared_mutex> g(s.lock);
  s.libraries[id] = library{alias, directory};
}

bool library_of_alias(host& h, const std::string& alias, std::uint32_t& id) {
  auto& s = h.area<block_io_state>();
  std::lock_guard<std::shared_mutex> g(s.lock);
  for (auto& [n, l] : s.libraries)
    if (l.alias == alias) {
      id = n;
      return true;
    }
  return false;
}

std::string member_path(host& h, std::uint32_t id, const std::string& member) {
  auto& s = h.area<block_io_state>();
  std::lock_guard<std::shared_mutex> g(s.lock);
  return path_of(s, id, member);
}

void set_library_read_only(host& h, std::uint32_t id, bool read_only) {
  auto& s = h.area<block_io_state>();
  std::lock_guard<std::shared_mutex> g(s.lock);
  s.libraries[id].read_only = read_only;
}

std::string last_open_device(host& h) {
  auto& s = h.area<block_io_state>();
  std::lock_guard<std::shared_mutex> g(s.lock);
  return s.last_device;
}

void set_default_page_size(host& h, std::uint32_t page_size) {
  auto& s = h.area<block_io_state>();
  std::lock_guard<std::shared_mutex> g(s.lock);
  s.default_page_size = page_size;
}

void set_dirty_waiting_bytes(host& h, std::size_t bytes) {
  auto& s = h.area<block_io_state>();
  std::lock_guard<std::shared_mutex> g(s.lock);
  s.dirty_waiting_bytes = bytes;
}

void set_page_view_maker(host& h, page_view_maker* maker) {
  auto& s = h.area<block_io_state>();
  std::lock_guard<std::shared_mutex> g(s.lock);
  s.view_maker = maker;
}

block_io_counts io_counts(host& h) {
  io_counters& c = h.area<block_io_state>().counters;
  return block_io_counts{c.write_calls.load(), c.pages_written.load(), c.file_syncs.load(), c.journal_syncs.load()};
}

std::size_t cached_pages(host& h, const std::string& path) {
  auto& s = h.area<block_io_state>();
  std::lock_guard<std::shared_mutex> g(s.lock);
  auto it = s.files.find(path);
  return it == s.files.end() ? 0 : it->second->pages.size();
}

// Assigned libraries and their members (xhlnxt2, xdname2, xdnamcl): the
// libraries in the order of their ids; the members of type ITEMSTOR are the
// item-store files of the library's directory, named in upper case and
// listed in name order. Listings still held at the end are leaks.
namespace {

struct member_listing {
  std::vector<std::string> names;
  std::size_t next = 0;
};

struct member_listing_state {
  std::mutex lock;
  std::map<member_listing*, std::unique_ptr<member_listing>> open;
};

constexpr char STORE_SUFFIX[] = ".kivstore";

status_t xhlnxt2(std::int32_t* cursor, char* library_out) {
  if (cursor == nullptr || library_out == nullptr || *cursor < 0) return ST_BAD_ITEM;
  auto& s = state();
  std::lock_guard<std::shared_mutex> g(s.lock);
  auto it = s.libraries.begin();
  std::advance(it, std::min<std::size_t>(static_cast<std::size_t>(*cursor), s.libraries.size()));
  if (it == s.libraries.end()) return ::host::ST_NO_MORE_LIBRARIES;
  std::memset(library_out, ' ', 8);
  std::memcpy(library_out, it->second.alias.data(), std::min<std::size_t>(it->second.alias.size(), 8));
  ++*cursor;
  return ST_OK;
}

std::vector<std::string> store_members(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(directory, ec)) {
    const std::string file = f.path().filename().string();
    const std::size_t n = sizeof STORE_SUFFIX - 1;
    if (file.size() <= n || file.compare(file.size() - n, n, STORE_SUFFIX) != 0) continue;
    std::string name = file.substr(0, file.size() - n);
    if (!valid_member(name.data(), static_cast<std::int32_t>(name.size()))) continue;
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

status_t xdname2(void** listing, const char* library, const char* type, ::host::member_name* names,
                 std::int32_t capacity, std::int32_t* count_out) {
  if (listing == nullptr || library == nullptr || type == nullptr || names == nullptr || capacity < 1 ||
      count_out == nullptr)
    return ST_BAD_ITEM;
  *count_out = 0;
  auto& m = host::current().area<member_listing_state>();
  std::lock_guard<std::mutex> g(m.lock);
  auto* l = static_cast<member_listing*>(*listing);
  if (l == nullptr) {
    auto made = std::make_unique<member_listing>();
    std::string alias(library, 8);
    while (!alias.empty() && alias.back() == ' ') alias.pop_back();
    if (std::memcmp(type, "ITEMSTOR", 8) == 0) {
      std::string directory;
      {
        auto& s = state();
        std::lock_guard<std::shared_mutex> gs(s.lock);
        for (auto& [id, lib] : s.libraries)
          if (lib.alias == alias) directory = lib.directory;
      }
      if (!directory.empty()) made->names = store_members(directory);
    }
    l = made.get();
    m.open[l] = std::move(made);
    *listing = l;
  } else if (m.open.count(l) == 0) {
    return ST_BAD_ITEM;
  }
  while (*count_out < capacity && l->next < l->names.size()) {
    const std::string& n = l->names[l->next++];
    ::host::member_name& out = names[(*count_out)++];
    out.length = static_cast<std::int16_t>(std::min<std::size_t>(n.size(), sizeof out.name));
    std::memcpy(out.name, n.data(), static_cast<std::size_t>(out.length));
  }
  return l->next < l->names.size() ? ::host::MORE_MEMBERS : ST_OK;
}

status_t xdnamcl(void* listing) {
  if (listing == nullptr) return ST_OK;
  auto& m = host::current().area<member_listing_state>();
  std::lock_guard<std::mutex> g(m.lock);
  return m.open.erase(static_cast<member_listing*>(listing)) != 0 ? ST_OK : ST_BAD_ITEM;
}

installer install_member_listing([](host& h) {
  h.set<::host::xhlnxt2_slot>(&xhlnxt2);
  h.set<::host::xdname2_slot>(&xdname2);
  h.set<::host::xdnamcl_slot>(&xdnamcl);
});

leak_check check_member_listing([](host& h, std::vector<std::string>& found) {
  auto& m = h.area<member_listing_state>();
  std::lock_guard<std::mutex> g(m.lock);
  if (!m.open.empty()) found.push_back(std::to_string(m.open.size()) + " member listings still open");
});

}  // namespace

// xhlinf2 and xhlcnf2 of the stand-in: the session library's name and path.
namespace {

void fill(library_info_state& s, const std::string& path, library_information* block) {
  std::memset(block->name, ' ', sizeof block->name);
  std::memcpy(block->name, s.name.data(), std::min(s.name.size(), sizeof block->name));
  // The path lives in the host's state for the host's life.
  block->path = path.c_str();
  block->path_length = static_cast<std::int32_t>(path.size());
  block->flags = s.concatenated ? LIBRARY_CONCATENATED : 0;
}

// The library named in the block's first 8 bytes: blank, or the session
// library's name, is the session library; another name must be an
// assigned library (its alias, case-blind).
status_t xhlinf2(void*, library_information* block) {
  if (block == nullptr) return ST_BAD_ITEM;
  std::string asked(block->name, sizeof block->name);
  while (!asked.empty() && (asked.back() == ' ' || asked.back() == 0)) asked.pop_back();
  auto& s = host::current().area<library_info_state>();
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (asked.empty() || lower(asked) == lower(s.name)) {
      fill(s, s.path, block);
      return ST_OK;
    }
  }
  auto& io = state();
  std::lock_guard<std::shared_mutex> g(io.lock);
  for (auto& [id, l] : io.libraries) {
    if (lower(l.alias) != lower(asked)) continue;
    std::memset(block->name, ' ', sizeof block->name);
    std::memcpy(block->name, l.alias.data(), std::min(l.alias.size(), sizeof block->name));
    // The directory lives in the host's state for the host's life.
    block->path = l.directory.c_str();
    block->path_length = static_cast<std::int32_t>(l.directory.size());
    block->flags = 0;
    block->bytes29_31[0] = l.read_only ? LIBRARY_READ_ONLY >> 8 : 0;
    return ST_OK;
  }
  return ::host::ST_LIBRARY_ABSENT;
}

status_t xhlcnf2(void*, std::int32_t* out, library_information* block) {
  if (block == nullptr) return ST_BAD_ITEM;
  auto& s = host::current().area<library_info_state>();
  std::lock_guard<std::mutex> g(s.lock);
  fill(s, s.concatenated_path, block);
  block->flags = 0;
  if (out != nullptr) *out = 1;
  return ST_OK;
}

installer install_library_info([](host& h) {
  h.set<::host::xhlinf2_slot>(&xhlinf2);
  h.set<::host::xhlcnf2_slot>(&xhlcnf2);
});

}  // namespace

}  // namespace platform
