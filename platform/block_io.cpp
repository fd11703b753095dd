// Block I/O of the stand-in host: see block_io.h.
#include "platform/block_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "host/item_stores.h"
#include "host/libraries.h"
#include "platform/host.h"

namespace platform {

namespace {

// Used for a new file when neither the open record nor set_default_page_size gives a size.
constexpr std::uint32_t DEFAULT_PAGE_SIZE = 4096;
constexpr std::uint32_t SMALLEST_PAGE = 1024;
constexpr std::uint32_t LARGEST_PAGE = 32768;
// A limit on idle clean pages per file, checked when a pin is released; pinned or dirty pages can
// take a file above it.
constexpr std::size_t CACHED_PAGES = 256;

struct shared_page {
  ::host::page_record record{};
  // record.buffer points into this vector, so it must not be resized once yzbread has handed the
  // record out.
  std::vector<std::uint8_t> bytes;
  // Counts the reads not yet released, over all handles of the file; a buffer may be dropped only
  // at 0.
  int pins = 0;
};

// One per path, however many handles are open on it, so that all of them see the same buffers and
// page count.
struct shared_file {
  std::string path;
  int fd = -1;
  // Tells how fd was opened. The flag of the same name in block_file is the right of one handle,
  // which can be narrower.
  bool writable = false;
  std::uint32_t page_size = 0;
  // Counts new pages from the moment yzbread hands them out, so it can run ahead of the size on
  // disk until they are written.
  std::uint32_t page_count = 0;
  int openings = 0;
  // Callers hold pointers to the records, so each page has its own allocation and stays put while
  // others come and go.
  std::map<std::uint32_t, std::unique_ptr<shared_page>> pages;
};

struct block_file {
  // Not owned: the shared_file lives in block_io_state::files until its last handle is closed.
  shared_file* file = nullptr;
  bool writable = false;
  int extra_buffers = 0;
};

struct library {
  std::string alias;
  std::string directory;
};

struct block_io_state {
  // Guards everything below, the open files and their pages included; path_of, handle_of, page_of
  // and flush expect the caller to hold it.
  std::mutex lock;
  std::map<std::uint32_t, library> libraries;
  std::map<std::string, std::unique_ptr<shared_file>> files;
  // The handles now open. A pointer from a caller is looked up here before it is dereferenced.
  std::set<block_file*> handles;
  std::uint32_t default_page_size = DEFAULT_PAGE_SIZE;
  // Frees the handles and descriptors that callers left open. Dirty pages are written by yzbclos
  // and yzbforc, not here.
  ~block_io_state() {
    for (block_file* f : handles) delete f;
    for (auto& [path, file] : files)
      if (file->fd >= 0) ::close(file->fd);
  }
};

block_io_state& state() { return host::current().area<block_io_state>(); }

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Builds the key of the files map as well as the path on disk. Lower-casing makes SALES and sales
// one file, and an unknown library id falls back to the working directory: "./sales.kivstore".
std::string path_of(block_io_state& s, std::uint32_t id, const std::string& member) {
  auto it = s.libraries.find(id);
  std::string directory = it == s.libraries.end() ? std::string(".") : it->second.directory;
  return directory + "/" + lower(member) + ".kivstore";
}

status_t write_page(shared_file& f, shared_page& p) {
  std::uint8_t* b = p.bytes.data();
  // Every page carries the page size in its first four bytes, low byte first, over whatever the
  // caller put there; yzbopen reads it back from page 1. A size of 4096 is stored as 00 10 00 00.
  b[0] = static_cast<std::uint8_t>(f.page_size);
  b[1] = static_cast<std::uint8_t>(f.page_size >> 8);
  b[2] = static_cast<std::uint8_t>(f.page_size >> 16);
  b[3] = static_cast<std::uint8_t>(f.page_size >> 24);
  // Pages count from 1, so page 3 of a file with 4096-byte pages starts at byte 8192.
  off_t at = static_cast<off_t>(p.record.page - 1) * f.page_size;
  if (::pwrite(f.fd, b, f.page_size, at) != static_cast<ssize_t>(f.page_size)) return ::host::ST_FILE_IO;
  // Cleared only after a full write, so a page that failed stays dirty and flush keeps its buffer.
  p.record.dirty = 0;
  return ST_OK;
}

// Writes every dirty page and drops the buffers nobody pins.
status_t flush(shared_file& f) {
  // The first error is kept and the loop goes on, so one bad page does not stop the others from
  // being written.
  status_t result = ST_OK;
  for (auto it = f.pages.begin(); it != f.pages.end();) {
    shared_page& p = *it->second;
    if (p.record.dirty != 0) {
      status_t s = write_page(f, p);
      if (st_failed(s) && result == ST_OK) result = s;
    }
    if (p.pins == 0 && p.record.dirty == 0)
      it = f.pages.erase(it);
    else
      ++it;
  }
  if (::fsync(f.fd) != 0 && result == ST_OK) result = ::host::ST_FILE_IO;
  return result;
}

// The first opening of a path creates or reads the file and sets its page size; later ones join
// the shared_file already there. The mode and the requested page size are looked at only by that
// first opening.
status_t yzbopen(::host::block_open_record* r, void** file_out) {
  if (file_out == nullptr) return ::host::ST_BAD_FILE_HANDLE;
  *file_out = nullptr;
  if (r == nullptr || r->library_reference == nullptr || r->name_length <= 0 || r->name_length > 32)
    return ::host::ST_BAD_FILE_HANDLE;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  std::string path = path_of(s, r->library_reference[0], std::string(r->member_name, r->name_length));
  bool write = r->access == ::host::BLOCK_ACCESS_UPDATE;
  // This puts an empty slot in the map. Each failing path below erases it again, since
  // check_block_io dereferences every entry.
  auto& slot = s.files[path];
  if (!slot) {
    auto f = std::make_unique<shared_file>();
    f->path = path;
    struct stat st {};
    bool exists = ::stat(path.c_str(), &st) == 0;
    std::uint32_t mode = r->mode & 0xFF;  // higher bits are the opener's
    // Output mode always starts an empty file, while update mode creates one only if it is absent.
    // Any other mode on an absent file ends in ST_FILE_ABSENT.
    if (mode == ::host::BLOCK_MODE_OUTPUT || (!exists && mode == ::host::BLOCK_MODE_UPDATE)) {
      std::uint32_t p = r->page_size == 0 ? s.default_page_size : r->page_size;
      if (p < SMALLEST_PAGE || p > LARGEST_PAGE || p % 16 != 0) {
        s.files.erase(path);
        return ::host::ST_BAD_PAGE_NUMBER;
      }
      f->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      f->page_size = p;
      // The descriptor can write even if this opener asked only to read; its handle still gets the
      // narrower right from write.
      f->writable = true;
    } else if (!exists) {
      s.files.erase(path);
      return ::host::ST_FILE_ABSENT;
    } else {
      f->fd = ::open(path.c_str(), write ? O_RDWR : O_RDONLY);
      f->writable = write;
      std::uint8_t head[4] = {};
      if (f->fd >= 0 && st.st_size > 0) {
        // A short read gives a page size of 0, which the range test below refuses.
        if (::pread(f->fd, head, 4, 0) != 4) head[0] = head[1] = head[2] = head[3] = 0;
        f->page_size = static_cast<std::uint32_t>(head[0]) | (static_cast<std::uint32_t>(head[1]) << 8) |
                       (static_cast<std::uint32_t>(head[2]) << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
        // The range test must come before the last remainder, which would otherwise divide by
        // zero. The file must also be a whole number of pages: 12288 bytes at 4096 make 3 pages,
        // while 12300 bytes give ST_FILE_IO.
        if (f->page_size < SMALLEST_PAGE || f->page_size > LARGEST_PAGE || f->page_size % 16 != 0 ||
            st.st_size % f->page_size != 0) {
          ::close(f->fd);
          s.files.erase(path);
          return ::host::ST_FILE_IO;
        }
        f->page_count = static_cast<std::uint32_t>(st.st_size / f->page_size);
      } else {
        f->page_size = r->page_size == 0 ? s.default_page_size : r->page_size;
      }
    }
    if (f->fd < 0) {
      s.files.erase(path);
      return ::host::ST_FILE_IO;
    }
    slot = std::move(f);
  } else if (write && !slot->writable) {
    // The new descriptor is opened before the old one is closed, so a refusal leaves the present
    // readers with a working file. Buffers and pins are not touched.
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return ::host::ST_FILE_READ_ONLY;
    ::close(slot->fd);
    slot->fd = fd;
    slot->writable = true;
  }
  shared_file* f = slot.get();
  ++f->openings;
  auto* handle = new block_file{f, write, 0};
  s.handles.insert(handle);
  // The caller gets the size really in use, which can differ from the one it asked for.
  r->page_size = f->page_size;
  r->page_count = f->page_count;
  *file_out = handle;
  return ST_OK;
}

// The cast pointer is only compared with the set, so a closed or foreign pointer yields null
// without being read.
block_file* handle_of(block_io_state& s, void* file) {
  auto* h = static_cast<block_file*>(file);
  return s.handles.count(h) != 0 ? h : nullptr;
}

// Raises a handle to writing without reopening anything, so it succeeds only if the file's
// descriptor can already write. Other modes change nothing.
status_t yzbropn(void* file, std::int32_t mode) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  block_file* h = handle_of(s, file);
  if (h == nullptr) return ::host::ST_BAD_FILE_HANDLE;
  if (mode == ::host::BLOCK_MODE_UPDATE) {
    if (!h->file->writable) return ::host::ST_FILE_READ_ONLY;
    h->writable = true;
  }
  return ST_OK;
}

// The handle is gone whatever status comes back. Only the last close of a file flushes it, closes
// the descriptor and drops its buffers, pinned ones too, so no record may be used after that.
status_t yzbclos(void* file, std::int32_t) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  block_file* h = handle_of(s, file);
  if (h == nullptr) return ::host::ST_BAD_FILE_HANDLE;
  shared_file* f = h->file;
  s.handles.erase(h);
  delete h;
  status_t result = ST_OK;
  if (--f->openings == 0) {
    if (f->writable) result = flush(*f);
    for (auto& [n, p] : f->pages)
      if (p->pins != 0 && result == ST_OK) result = ::host::ST_BAD_FILE_HANDLE;  // pinned past close
    ::close(f->fd);
    s.files.erase(f->path);
  }
  return result;
}

// Returns the shared record of a page with one more pin, which the caller gives back through
// yzbrlsp. Two handles reading page 2 get the same record and see each other's changes.
status_t yzbread(void* file, std::int32_t page, std::uint32_t, ::host::page_record** record_out) {
  if (record_out == nullptr) return ::host::ST_BAD_PAGE_NUMBER;
  *record_out = nullptr;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  block_file* h = handle_of(s, file);
  if (h == nullptr) return ::host::ST_BAD_FILE_HANDLE;
  shared_file& f = *h->file;
  std::uint32_t number;
  if (page == ::host::NEW_PAGE) {
    if (!h->writable) return ::host::ST_FILE_READ_ONLY;
    // With 3 pages in the file the new one is page 4. It exists only in memory until it is
    // written.
    number = ++f.page_count;
  } else if (page < 1 || static_cast<std::uint32_t>(page) > f.page_count) {
    return ::host::ST_BAD_PAGE_NUMBER;
  } else {
    number = static_cast<std::uint32_t>(page);
  }
  auto& slot = f.pages[number];
  if (!slot) {
    auto p = std::make_unique<shared_page>();
    p->bytes.assign(f.page_size, 0);
    p->record.buffer = p->bytes.data();
    p->record.page = number;
    p->record.lock = host_lock{LOCK_KIND, 0, nullptr};
    if (page == ::host::NEW_PAGE) {
      // Marked dirty at once, because the file has no copy to read back if the buffer were
      // dropped.
      p->record.dirty = 1;
    } else {
      off_t at = static_cast<off_t>(number - 1) * f.page_size;
      ssize_t got = ::pread(f.fd, p->bytes.data(), f.page_size, at);
      if (got != static_cast<ssize_t>(f.page_size)) {
        // Takes out the empty slot made above, so that a later read tries the disk again.
        f.pages.erase(number);
        return ::host::ST_FILE_IO;
      }
    }
    slot = std::move(p);
  }
  ++slot->pins;
  *record_out = &slot->record;
  return ST_OK;
}

// The page number only finds the candidate; the address comparison proves that the record is the
// one now in the cache.
shared_page* page_of(shared_file& f, ::host::page_record* record) {
  if (record == nullptr) return nullptr;
  auto it = f.pages.find(record->page);
  return it != f.pages.end() && &it->second->record == record ? it->second.get() : nullptr;
}

status_t yzbrlsp(void* file, ::host::page_record* record) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  block_file* h = handle_of(s, file);
  if (h == nullptr) return ::host::ST_BAD_FILE_HANDLE;
  shared_page* p = page_of(*h->file, record);
  // Refuses a release without a matching read, which would take the count below zero.
  if (p == nullptr || p->pins == 0) return ::host::ST_BAD_PAGE_NUMBER;
  // Clean pages nobody pins stay cached while the file holds few enough;
  // beyond that they go at once.
  if (--p->pins == 0 && p->record.dirty == 0 && h->file->pages.size() > CACHED_PAGES)
    h->file->pages.erase(record->page);
  return ST_OK;
}

// Without a record it flushes the whole file, which also drops unpinned buffers. With one it
// writes that page whether or not it is marked dirty, and leaves the buffer in place.
status_t yzbforc(void* file, ::host::page_record* record, std::int32_t) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  block_file* h = handle_of(s, file);
  if (h == nullptr) return ::host::ST_BAD_FILE_HANDLE;
  shared_file& f = *h->file;
  // A file that cannot be written has nothing to force, so this counts as success.
  if (!f.writable) return ST_OK;
  if (record == nullptr) return flush(f);
  shared_page* p = page_of(f, record);
  if (p == nullptr) return ::host::ST_BAD_PAGE_NUMBER;
  status_t result = write_page(f, *p);
  if (!st_failed(result) && ::fdatasync(f.fd) != 0) result = ::host::ST_FILE_IO;
  return result;
}

status_t yzbcnob(void* file, std::int32_t delta, std::int32_t) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  block_file* h = handle_of(s, file);
  if (h == nullptr) return ::host::ST_BAD_FILE_HANDLE;
  h->extra_buffers += delta;
  return ST_OK;
}

// The length given back is that of the whole alias, even when less was copied, and no terminating
// zero is added. An unknown library with capacity 3 yields "WOR" and length 4.
status_t yhlalia(const std::uint32_t* reference, char* buffer, std::int32_t capacity, std::int32_t* length_out) {
  if (reference == nullptr) return ::host::ST_BAD_FILE_HANDLE;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.libraries.find(reference[0]);
  std::string alias = it == s.libraries.end() ? std::string("WORK") : it->second.alias;
  if (length_out != nullptr) *length_out = static_cast<std::int32_t>(alias.size());
  if (buffer != nullptr && capacity > 0)
    std::memcpy(buffer, alias.data(), std::min<std::size_t>(alias.size(), static_cast<std::size_t>(capacity)));
  return ST_OK;
}

// The library engine's file query: 0 when the member's file exists.
status_t file_query(const std::uint32_t* reference, const char* member, std::int32_t length) {
  if (reference == nullptr || member == nullptr || length <= 0 || length > 32) return ::host::ST_BAD_FILE_HANDLE;
  std::string path;
  {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Only the path needs the lock; the disk is asked after it is released.
    path = path_of(s, reference[0], std::string(member, static_cast<std::size_t>(length)));
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? ST_OK : ::host::ST_MEMBER_ABSENT;
}

const ::host::library_engine engine{&file_query};

// One engine serves every library, so the reference is ignored.
const ::host::library_engine* yhlengn(const std::uint32_t*) { return &engine; }

// Output validation: the library's directory must be writable.
status_t wcvfout(const std::uint32_t* reference, std::uint32_t* block, std::uint32_t* largest,
                 std::uint32_t* standard) {
  // The outputs are filled only on success, and each may be null if the caller does not want it.
  if (reference == nullptr) return ::host::ST_BAD_FILE_HANDLE;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.libraries.find(reference[0]);
  std::string directory = it == s.libraries.end() ? std::string(".") : it->second.directory;
  if (::access(directory.c_str(), W_OK) != 0) return ::host::ST_FILE_READ_ONLY;
  if (block != nullptr) *block = SMALLEST_PAGE;
  if (largest != nullptr) *largest = LARGEST_PAGE;
  if (standard != nullptr) *standard = s.default_page_size;
  return ST_OK;
}

// The routines above have no name outside this file, so these slots are the way callers reach
// them.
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
});

// yzbclos removes a file at its last close, so each entry found here still has a handle open.
leak_check check_block_io([](host& h, std::vector<std::string>& found) {
  auto& s = h.area<block_io_state>();
  std::lock_guard<std::mutex> g(s.lock);
  for (auto& [path, f] : s.files) {
    found.push_back("block-I/O file still open: " + path);
    for (auto& [n, p] : f->pages)
      if (p->pins != 0) found.push_back("page " + std::to_string(n) + " still pinned in " + path);
  }
});

}  // namespace

// Replaces an earlier entry with the same id. Files already open keep the path they were opened
// with.
void assign_library(host& h, std::uint32_t id, const std::string& alias, const std::string& directory) {
  auto& s = h.area<block_io_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.libraries[id] = library{alias, directory};
}

// Compares the alias exactly, case included. If several libraries share it the lowest id wins, and
// id is left alone when none matches.
bool library_of_alias(host& h, const std::string& alias, std::uint32_t& id) {
  auto& s = h.area<block_io_state>();
  std::lock_guard<std::mutex> g(s.lock);
  for (auto& [n, l] : s.libraries)
    if (l.alias == alias) {
      id = n;
      return true;
    }
  return false;
}

// Gives the same string that yzbopen uses as its key, so the result can be passed to cached_pages.
std::string member_path(host& h, std::uint32_t id, const std::string& member) {
  auto& s = h.area<block_io_state>();
  std::lock_guard<std::mutex> g(s.lock);
  return path_of(s, id, member);
}

// Stored as given; yzbopen checks the range when it creates a file with it. Files already open
// keep their size.
void set_default_page_size(host& h, std::uint32_t page_size) {
  auto& s = h.area<block_io_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.default_page_size = page_size;
}

// Gives 0 for a file that is not open as well as for one without buffers.
std::size_t cached_pages(host& h, const std::string& path) {
  auto& s = h.area<block_io_state>();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.files.find(path);
  return it == s.files.end() ? 0 : it->second->pages.size();
}

}  // namespace platform
