// Store open, status and termination: the host-wide list of open stores, the
// store lock, the engine-call guard, yseopis, the end of an opening, ysestat
// and yseattr.
//
// What an existing file must hold to be opened (the pages themselves are
// drawn in free_space.cpp and directory_entries.cpp):
//   page 1   u16 type 1 at byte 4 (checked for update opens)
//   page 2   u16 type 2 at byte 4 (checked for update opens)
//   page 3   slot 1: the root entry image, "ROOT" at byte 352, entry version
//            (byte 4) below 2; an opening that checked it keeps page 3
//            pinned, without a lock level, until the opening ends
//
// Lock order: the store-list lock, then a store lock, then item locks, then
// page locks. yseopis holds the list lock while it takes the store lock of the
// block it found; the last close gives its store lock up before it takes the
// list lock, then takes the store lock again and checks that no opening
// joined meanwhile (an open in progress holds the store lock until its
// opening is linked).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>

#include "host/block_records.h"
#include "host/item_store_records.h"
#include "host/itemstore_anchor.h"
#include "host/kernel_environment.h"
#include "host/kernel_memory.h"
#include "host/kernel_tables.h"
#include "host/kernel_tasks.h"
#include "host/libraries.h"
#include "host/status.h"
#include "host/types.h"
#include "itemstore/directories.h"
#include "itemstore/pins.h"
#include "itemstore/routines.h"
#include "itemstore/slotted_pages.h"
#include "runtime/support/bytes.h"

namespace pages {

namespace {

constexpr std::int32_t LOCK_EXCLUSIVE = 0, LOCK_SHARED = 2;
constexpr std::uint32_t MODE_BITS = 0xFF;

bool held_by_me(host_lock* lock) {
  status_t s = st_code(host::wtstid(lock, 0));
  return s == 0x302E || s == 0x302F;
}

host::itemstore_anchor* anchor() { return host::yhanchr(); }

status_t take_list_lock() {
  host::itemstore_anchor* a = anchor();
  if (a == nullptr) return ST_NO_MEMORY;
  return host::vtsgt(&a->list_lock, LOCK_EXCLUSIVE);
}
void drop_list_lock() { host::vtsfr(&anchor()->list_lock); }

bool same_store(const store_block* b, const store_open_request* r) {
  return b->identity == r->library_reference[3] && b->name_length == r->name_length &&
         std::memcmp(b->member_name, r->member_name, static_cast<std::size_t>(std::clamp<int>(r->name_length, 0, 32))) == 0;
}

void unlink_block(store_block* b) {
  auto** at = reinterpret_cast<store_block**>(&anchor()->store_list);
  while (*at != nullptr && *at != b) at = &(*at)->next;
  if (*at == b) *at = b->next;
}

}  // namespace

void* current_owner() {
  task_record* t = v_global_gcb_anchor != nullptr ? v_global_gcb_anchor->current_task() : nullptr;
  return t != nullptr ? t->task : nullptr;
}

// The owner and the depth are written only by the task that holds the store
// lock, but tasks read them without it: to see whether they hold the lock
// already, and whether the store is used without locking. So every access is
// a relaxed atomic one. A task reads its own writes back, and sees some other
// owner (or none) whenever it does not hold the lock, which is all the test
// needs; the lock itself orders everything else.
namespace {
std::atomic_ref<std::int32_t> lock_depth(store_block* b) { return std::atomic_ref<std::int32_t>(b->lock_recursion); }
std::atomic_ref<void*> lock_holder(store_block* b) { return std::atomic_ref<void*>(b->lock_owner); }
}  // namespace

bool store_locking_off(store_block* b) { return lock_depth(b).load(std::memory_order_relaxed) == NO_LOCKING; }

bool store_lock_mine(store_block* b) {
  if (lock_depth(b).load(std::memory_order_relaxed) <= 0) return false;
  void* me = current_owner();
  return me != nullptr && lock_holder(b).load(std::memory_order_relaxed) == me;
}

status_t take_store_lock(store_block* b, bool& taken) {
  taken = false;
  std::int32_t held = lock_depth(b).load(std::memory_order_relaxed);
  if (held == NO_LOCKING) return ST_OK;
  void* me = current_owner();
  if (held > 0 && lock_holder(b).load(std::memory_order_relaxed) == me) {
    lock_depth(b).store(lock_depth(b).load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    taken = true;
    return ST_OK;
  }
  status_t s = host::vtsgt(&b->lock, LOCK_EXCLUSIVE);
  if (st_failed(s) && st_code(s) != 0x3010) return s;
  lock_holder(b).store(me, std::memory_order_relaxed);
  lock_depth(b).store(1, std::memory_order_relaxed);
  taken = true;
  return ST_OK;
}

void drop_store_lock(store_block* b, bool& taken) {
  if (!taken) return;
  taken = false;
  std::int32_t held = lock_depth(b).load(std::memory_order_relaxed);
  if (held == NO_LOCKING) return;
  lock_depth(b).store(held - 1, std::memory_order_relaxed);
  if (held == 1) {
    lock_holder(b).store(nullptr, std::memory_order_relaxed);
    host::vtsfr(&b->lock);
  }
}

void drop_store_lock_fully(store_block* b, bool& taken) {
  if (!taken || store_locking_off(b)) {
    taken = false;
    return;
  }
  lock_depth(b).store(1, std::memory_order_relaxed);
  drop_store_lock(b, taken);
}

engine_guard::engine_guard() {
  std::uint32_t pending = 0;
  host::wtcdpth(1, &pending);
}

engine_guard::~engine_guard() {
  std::uint32_t pending = 0;
  if (host::wtcdpth(-1, &pending) != 0) return;
  if ((pending & host::TASK_DELETE_PENDING) != 0)
    host::wtdelet(current_owner(), 0, 0);
  else if ((pending & host::TASK_POLL_PENDING) != 0)
    host::wtpoll();
}

status_t store_message(open_store* os, status_t code) {
  status_t s = pathsub(os, 0, nullptr, nullptr, 0, nullptr, 0, 0, 0);
  return s != ST_OK ? s : code;
}

status_t entry_message(open_store* os, open_node* node, status_t code) {
  status_t s = pathsub(os, 1, node, nullptr, 0, nullptr, 0, 0, 0);
  return s != ST_OK ? s : code;
}

void combine(status_t& result, status_t later) {
  if (later == ST_OK) return;
  if (result == ST_OK || (!st_failed(result) && st_failed(later))) result = later;
}

namespace {

// Undoes a failed yseopis from step 3 on.
void abandon(open_store* os, store_block* b, bool created, bool& store_taken) {
  if (os != nullptr) {
    rlsall(os);
    for (page_record*& h : os->header)
      if (h != nullptr) {
        host::yzbrlsp(os->file, h);
        h = nullptr;
      }
    if (os->file != nullptr) host::yzbclos(os->file, 0);
    host::wmpoolr(os->pool);
  }
  if (created) {
    drop_store_lock(b, store_taken);
    if (!st_failed(take_list_lock())) {
      unlink_block(b);
      drop_list_lock();
    }
    host::wmpoolr(b->pool);
  } else {
    drop_store_lock(b, store_taken);
  }
}

status_t check_root(open_store* os) {
  page_record* r = nullptr;
  status_t st = readpag(os, 3, &r);
  if (st_failed(st)) return store_message(os, ST_IS_NOT_STORE);
  std::uint32_t offset = 0, length = 0;
  if (!segment_of(page_bytes(os, r), 1, offset, length) || length < IMAGE_SIZE + 4 ||
      std::memcmp(r->buffer + offset + IMAGE_SIZE, "ROOT", 4) != 0)
    st = store_message(os, ST_IS_NOT_STORE);
  else if (r->buffer[offset + IMAGE_VERSION] >= 2)
    st = store_message(os, ST_IS_NOT_ITEM_STORE_VERSION);
  // A sound root stays pinned, without its lock, until the opening ends.
  if (st_failed(st))
    rlspage(os, r);
  else
    unlkpag(os, r);
  return st;
}


// A new store block for the request, linked at the head of the store list
// with its store lock taken (the caller holds the list lock); on failure
// nothing is left of it.
status_t make_store_block(const store_open_request* request, host::itemstore_anchor* a, store_block** block,
                          bool& store_taken) {
  host_pool* pool = nullptr;
  status_t st = host::wmrpc(&pool, a->pool, 4096, 4096, 0);
  if (st_failed(st) || pool == nullptr) return ST_NO_MEMORY;
  auto* b = static_cast<store_block*>(pool_get(pool, sizeof(store_block)));
  if (b == nullptr) {
    host::wmpoolr(pool);
    return ST_NO_MEMORY;
  }
  b->pool = pool;
  host::wtsini(&b->lock);
  st = take_store_lock(b, store_taken);
  if (st_failed(st)) {
    host::wmpoolr(pool);
    return st;
  }
  b->identity = request->library_reference[3];
  b->name_length = request->name_length;
  std::memcpy(b->member_name, request->member_name, 32);
  b->next = static_cast<store_block*>(a->store_list);
  a->store_list = b;
  *block = b;
  return ST_OK;
}

// Finds the store's block in the host-wide list, or makes one (*created),
// and takes its store lock; the list lock is held meanwhile and given up on
// every exit. Answers the status that ends the open, or none.
std::optional<status_t> find_store_block(const store_open_request* request, std::uint32_t mode, store_block** block,
                                         bool* created, bool& store_taken) {
  status_t st = take_list_lock();
  if (st_failed(st)) return st;
  host::itemstore_anchor* a = anchor();
  auto* b = static_cast<store_block*>(a->store_list);
  while (b != nullptr && !same_store(b, request)) b = b->next;
  *created = b == nullptr;
  if (!*created && mode == host::STORE_OUTPUT) {
    // "Create, replacing" a file that is open: joining would hand the caller
    // the old contents, replacing would pull them from under the other
    // openings. Refuse.
    drop_list_lock();
    open_store scratch{};
    scratch.library_reference[0] = request->library_reference[0];
    std::memcpy(scratch.library_reference, request->library_reference, sizeof scratch.library_reference);
    scratch.name_length = request->name_length;
    std::memcpy(scratch.member_name, request->member_name, 32);
    return store_message(&scratch, ST_IS_STORE_BUSY);
  }
  if (*created)
    st = make_store_block(request, a, &b, store_taken);
  else
    st = take_store_lock(b, store_taken);
  drop_list_lock();
  if (st_failed(st)) return st;
  *block = b;
  return std::nullopt;
}

// A new opening of block b, in a pool of its own under the caller's pool
// (nullptr: no memory, and no pool left behind).
open_store* new_opening(const store_open_request* request, store_block* b) {
  host_pool* pool = nullptr;
  status_t st = host::wmrpc(&pool, request->parent_pool, 4096, 4096, 0);
  open_store* os = nullptr;
  if (!st_failed(st) && pool != nullptr) os = static_cast<open_store*>(pool_get(pool, sizeof(open_store)));
  if (os == nullptr) {
    if (pool != nullptr) host::wmpoolr(pool);
    return nullptr;
  }
  os->store = b;
  os->pool = pool;
  os->buffer_allowance = 64;
  std::memcpy(os->library_reference, request->library_reference, sizeof os->library_reference);
  os->name_length = request->name_length;
  std::memcpy(os->member_name, request->member_name, 32);
  os->member_owner = request->lock_owner;
  os->kept_words[0] = request->kept_words[0];
  os->kept_words[1] = request->kept_words[1];
  os->separator = '\\';
  os->generation_marker = '#';
  return os;
}

// Settles the mode of an opening: for a store nobody has open, an input of
// an absent member fails and an update of one creates it; a new file's page
// size (*page_size) is the caller's wish rounded to the library's block,
// within its largest. Answers the status that ends the open, or none.
std::optional<status_t> settle_mode(open_store* os, store_open_request* request, const store_block* b, bool created,
                                    std::uint32_t& mode, std::uint32_t* page_size) {
  if (created) {
    const host::library_engine* engine =
        request->engine != nullptr ? request->engine : host::yhlengn(request->library_reference);
    status_t query = engine != nullptr && engine->file_query != nullptr
                         ? engine->file_query(request->library_reference, request->member_name, request->name_length)
                         : ST_OK;
    bool absent = st_code(query) == host::ST_MEMBER_ABSENT;
    if (mode == host::STORE_INPUT && absent) return store_message(os, ST_IS_NOT_FOUND);
    if (mode == host::STORE_UPDATE && absent) {
      mode = host::STORE_OUTPUT;
      request->mode = (request->mode & ~MODE_BITS) | host::STORE_OUTPUT;
    }
    if (mode == host::STORE_OUTPUT) {
      std::uint32_t block = 0, largest = 0, standard = 0;
      status_t st = host::wcvfout(request->library_reference, &block, &largest, &standard);
      if (st == host::ST_FILE_READ_ONLY) return store_message(os, ST_IS_READ_ONLY);
      if (st == host::ST_LIBRARY_ABSENT) return store_message(os, st);
      if (st_failed(st)) return st;
      if (request->page_size == 0 || block == 0) {
        *page_size = standard;
      } else {
        // Rounded up to whole blocks (without wrapping round), and never
        // below the first multiple of the block whose empty slotted page
        // holds the root's segment: a smaller page could never hold a root.
        std::uint64_t fit = std::uint64_t{ROOT_SEGMENT} + 28;
        std::uint64_t p = std::max<std::uint64_t>(request->page_size, fit);
        p = (p + block - 1) / block * block;
        if (largest != 0) p = std::min<std::uint64_t>(p, largest);
        *page_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(p, UINT32_MAX));
      }
    }
  } else if (mode == host::STORE_UPDATE && b->page_size == 0) {
    return store_message(os, ST_IS_NOT_STORE);
  }
  return std::nullopt;
}

// Opens the store's file through the block service (r answers its page size
// and page count) and takes the host's compression templates and the
// caller's separator. On failure os->file is null.
status_t open_store_file(open_store* os, store_open_request* request, std::uint32_t mode, std::uint32_t page_size,
                         host::block_open_record& r) {
  r.access = mode == host::STORE_INPUT ? host::BLOCK_ACCESS_READ : host::BLOCK_ACCESS_UPDATE;
  r.library_reference = os->library_reference;
  r.page_size = (mode & host::STORE_OUTPUT) != 0 ? page_size : 0;
  r.mode = mode | 0x4000000;
  r.parent_pool = request->parent_pool;
  r.name_length = request->name_length;
  std::memcpy(r.member_name, request->member_name, 32);
  r.options = 0x8000;
  if ((mode & host::STORE_OUTPUT) != 0 && os->device[0] == 0) {
    status_t st = host::wzxdevq(os->device);
    if (st_failed(st)) return st;
    std::memset(os->device + 8, 0, 3);
  }
  r.device = os->device[0] != 0 ? os->device : nullptr;
  status_t st = host::yzbopen(&r, &os->file);
  if (st_failed(st)) {
    os->file = nullptr;
    // A file whose first page is not a page file's cannot be an item store.
    return st == host::ST_NOT_PAGE_FILE ? store_message(os, ST_IS_NOT_STORE) : st;
  }
  host::itemstore_anchor* an = anchor();
  os->data_compression = an->data_template;
  os->directory_compression = an->directory_template;
  std::memcpy(request->member_name, r.member_name, 32);
  if (request->separator_options != nullptr && request->separator_options[4] != 0)
    os->separator = static_cast<char>(request->separator_options[4]);
  return st;
}

// The sizes a new block derives from its page size P.
void size_store_block(store_block* b, const store_open_request* request, std::uint32_t P) {
  b->page_size = P;
  b->data_body = P - 8;
  b->slotted_free = P - 28;
  b->control = P - 16;
  b->item_tail = P - 512;
  b->directory_tail = P - 512;
  b->buffer_size = std::min<std::uint32_t>(P - 8, 32767);
  b->kept_words[0] = request->kept_words[0];
  b->kept_words[1] = request->kept_words[1];
  if ((request->mode & host::STORE_NO_MEMBER_LOCK) == 0) b->flags |= STORE_FORCE;
}

// A new file: its two header pages, zero but for their types (each made
// under its page-buffer lock), and the member lock unless the caller holds
// none.
status_t format_headers(open_store* os, const store_open_request* request) {
  for (int i = 0; i < 2; ++i) {
    status_t st = host::yzbread(os->file, host::NEW_PAGE, 0x20, &os->header[i]);
    if (st_failed(st)) return st;
    page_record* h = os->header[i];
    st = host::vtsgt(&h->lock, LOCK_EXCLUSIVE);
    if (st_failed(st) || st_code(st) == 0x3010) return ST_IS_LOCK_LOST;
    std::memset(h->buffer + 4, 0, os->store->page_size - 4);
    kiv::store_u16(h->buffer + PAGE_TYPE, static_cast<std::uint16_t>(i + 1));
    h->dirty = 1;
    host::vtsfr(&h->lock);
  }
  status_t st = host::yzbropn(os->file, 8);
  if (st_failed(st)) return st;
  if ((request->mode & host::STORE_NO_MEMBER_LOCK) == 0) {
    void* unused = nullptr;
    st = host::yyhlock(8, 0xAD, request->lock_owner, os->library_reference, &unused);
    if (st_failed(st)) return st;
  }
  return st;
}

// An existing file: its two header pages (their types checked for update)
// and its root entry. An input open that joins a store already open takes
// the file as the store has it: a store made by another opening may have
// no root yet. Answers the status that ends the open, or none.
std::optional<status_t> read_headers(open_store* os, std::uint32_t mode, std::uint32_t page_count, bool created) {
  if (page_count <= 2 && (mode == host::STORE_UPDATE || created)) return store_message(os, ST_IS_NOT_STORE);
  for (int i = 0; i < 2; ++i) {
    status_t st = host::yzbread(os->file, i + 1, 0, &os->header[i]);
    if (st_failed(st)) return st;
    if (mode == host::STORE_UPDATE) {
      const std::uint8_t* h = os->header[i]->buffer;
      std::uint16_t want = static_cast<std::uint16_t>(i + 1);
      if (kiv::load_u16(h + PAGE_TYPE) != want && kiv::load_u16(h + PAGE_CLAIMS) != want)
        return store_message(os, ST_IS_NOT_STORE);
    }
  }
  status_t st = check_root(os);
  if (st_failed(st)) return st;
  return std::nullopt;
}

}  // namespace

extern "C" status_t yseopis(store_open_request* request, open_store** handle) {
  engine_guard guard;
  if (handle == nullptr) return ST_BAD_ITEM;
  *handle = nullptr;
  if (request == nullptr || request->name_length <= 0 || request->name_length > 32) return ST_BAD_ITEM;
  std::uint32_t mode = request->mode & MODE_BITS;
  store_block* b = nullptr;
  bool created = false;
  bool store_taken = false;
  if (std::optional<status_t> ended = find_store_block(request, mode, &b, &created, store_taken)) return *ended;

  // The opening.
  open_store* os = new_opening(request, b);
  if (os == nullptr) {
    abandon(nullptr, b, created, store_taken);
    return ST_NO_MEMORY;
  }
  auto fail = [&](status_t code) {
    abandon(os, b, created, store_taken);
    return code;
  };
  std::uint32_t page_size = 0;
  if (std::optional<status_t> ended = settle_mode(os, request, b, created, mode, &page_size)) return fail(*ended);
  os->mode = mode;
  os->read_only = mode == host::STORE_INPUT ? 1 : 0;
  host::block_open_record r{};
  status_t st = open_store_file(os, request, mode, page_size, r);
  if (st_failed(st)) return fail(st);
  if (created) size_store_block(b, request, r.page_size);
  os->work = static_cast<std::uint8_t*>(pool_get(os->pool, 2048));
  if (os->work == nullptr) return fail(ST_NO_MEMORY);
  os->work_size = 2048;
  if ((request->options & 0x80) != 0) os->flags |= OPEN_NO_STAMPS;
  if (created && (mode & host::STORE_OUTPUT) != 0) {
    st = format_headers(os, request);
    if (st_failed(st)) return fail(st);
  } else if (std::optional<status_t> ended = read_headers(os, mode, r.page_count, created)) {
    return fail(*ended);
  }
  st = host::yyhlock(4, 0x1000, request->lock_owner, os->library_reference, &os->lock_context);
  if (st_failed(st)) return fail(st);
  os->next = b->first_opening;
  b->first_opening = os;
  drop_store_lock(b, store_taken);
  *handle = os;
  return ST_OK;
}

status_t end_opening(open_store* os, std::uint32_t options, bool& store_taken) {
  store_block* b = os->store;
  status_t result = ST_OK;
  if (os->file != nullptr && !os->read_only) combine(result, host::yzbforc(os->file, nullptr, 0));
  for (int i = 1; i >= 0; --i)
    if (os->header[i] != nullptr) {
      combine(result, host::yzbrlsp(os->file, os->header[i]));
      os->header[i] = nullptr;
    }
  combine(result, rlsall(os));
  if (os->file != nullptr) {
    status_t closed = host::yzbclos(os->file, (options & 4) != 0 ? 1 : 0);
    os->file = nullptr;
    if ((st_code(closed) == 0x382F || closed == 0x80003821) && result == ST_OK)
      closed = store_message(os, ST_IS_CLOSED_NOTE);
    combine(result, closed);
  }
  open_store** at = &b->first_opening;
  while (*at != nullptr && *at != os) at = &(*at)->next;
  if (*at == os) *at = os->next;
  void* context = os->lock_context;
  combine(result, host::yyhlock(2, 0, os->member_owner, os->library_reference, &context));
  host::wmpoolr(os->pool);
  if (b->first_opening != nullptr) {
    drop_store_lock(b, store_taken);
    return result;
  }
  // Last opening: give the store lock up fully, then take the list lock and
  // the store lock in the lock order, and check again. Meanwhile an open may
  // join and even end again; the count of closers on their way keeps the
  // block alive for every one of them.
  ++b->closers;
  drop_store_lock_fully(b, store_taken);
  status_t s = take_list_lock();
  if (st_failed(s)) {
    combine(result, s);  // the block stays listed (and counted) rather than be freed unlocked
    return result;
  }
  bool taken = false;
  s = take_store_lock(b, taken);
  --b->closers;
  if (!st_failed(s) && b->first_opening == nullptr && b->closers == 0) {
    unlink_block(b);
    drop_store_lock(b, taken);
    drop_list_lock();
    host::wmpoolr(b->pool);
    return result;
  }
  combine(result, s);
  drop_store_lock(b, taken);
  drop_list_lock();
  return result;
}

extern "C" status_t ysestat(item_token* token, std::int32_t operation, std::uint32_t* flag) {
  engine_guard guard;
  if (token == nullptr || flag == nullptr) return ST_BAD_ITEM;
  open_store* os = token->os;
  store_block* b = os->store;
  if (operation == 1) {
    bool shared = !store_locking_off(b) && !held_by_me(&b->lock);
    if (shared) {
      status_t s = host::vtsgt(&b->lock, LOCK_SHARED);
      if (st_failed(s)) return s;
    }
    *flag = (b->flags & STORE_FORCE) != 0 ? 1 : 0;
    if (shared) host::vtsfr(&b->lock);
    return ST_OK;
  }
  if (operation != 2) return ST_IS_BAD_OPERATION;
  bool taken = false;
  status_t st = take_store_lock(b, taken);
  if (st_failed(st)) return st;
  bool want = *flag != 0, now = (b->flags & STORE_FORCE) != 0;
  if (want != now) {
    if (b->first_opening != os || os->next != nullptr || os->read_only) {
      st = store_message(os, ST_IS_CANNOT_CHANGE);
    } else {
      st = host::yzbforc(os->file, nullptr, 1);
      if (!st_failed(st)) b->flags = want ? (b->flags | STORE_FORCE) : (b->flags & ~STORE_FORCE);
    }
  }
  drop_store_lock(b, taken);
  return st;
}

extern "C" status_t yseattr(store_open_request* request, std::int32_t operation, std::uint32_t* flags) {
  engine_guard guard;
  if (operation != 1) return ST_IS_BAD_OPERATION;
  if (request == nullptr || flags == nullptr) return ST_BAD_ITEM;
  const host::library_engine* engine =
      request->engine != nullptr ? request->engine : host::yhlengn(request->library_reference);
  status_t query = engine != nullptr && engine->file_query != nullptr
                       ? engine->file_query(request->library_reference, request->member_name, request->name_length)
                       : ST_OK;
  if (st_failed(query) && st_code(query) != host::ST_MEMBER_ABSENT) return query;
  if (st_code(query) == host::ST_MEMBER_ABSENT)
    *flags &= ~1u;
  else
    *flags |= 1u;
  library_information library{};
  std::memset(library.name, ' ', sizeof library.name);
  status_t st = host::yhlinf2(current_owner(), request->library_reference, &library);
  if (st_failed(st)) return st;
  if ((library_flags(library) & LIBRARY_READ_ONLY) != 0) {
    *flags &= ~2u;
    return ST_OK;
  }
  std::uint32_t block = 0, largest = 0, standard = 0;
  st = host::wcvfout(request->library_reference, &block, &largest, &standard);
  if (!st_failed(st)) {
    *flags |= 2u;
    return ST_OK;
  }
  switch (st) {
    case 0x8000371D: case 0x8000371E: case 0x8000371F: case 0x80003828: case 0x80003830:
      *flags &= ~2u;
      return ST_OK;
    default:
      return st;
  }
}

}  // namespace pages
