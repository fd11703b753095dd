// The threaded sequential read: the host reads a member of fixed-length
// records with the worker threads of the kernel I/O extension "rziop", one
// open per thread. e7otini loads the extension and sets up a state per
// thread, e7otopn prepares one thread (WHERE program and bitmap, reader
// handle, start position), and the block callback e7otgbk, running on the
// worker threads, turns each page the extension reads into runs of
// qualifying records. e7otcls and e7ottrm clean up.
//
// On the worker threads nothing here calls the host or takes a lock: a
// callback touches its own thread's state, open, program and bitmap and the
// page handed to it, and only reads the member's shared block.
#include <cstring>

#include "host/kernel_io_extension.h"
#include "host/libraries.h"
#include "host/status.h"
#include "host/storage_engine.h"
#include "runtime/support/bytes.h"
#include "supio/notes.h"
#include "supio/records.h"
#include "supio/where_program.h"

namespace recs {

using host::block_request;
using host::io_thread_descriptor;

namespace {

// The state of one thread (60 bytes in the host's layout).
struct threaded_read_state {
  host::io_reader* reader;        // 0
  host::io_extension* extension;  // 4
  std::uint8_t* held;             // 8: page buffer held (0: none)
  std::uint32_t page;             // 12: its number
  std::uint32_t resume;           // 16: next record index of the page's next run (0: none)
  std::uint16_t bits;             // 20: 0x08 a scan is under way
  std::uint16_t where_off;        // 22: 1 when WHERE filtering is over for this open
  std::uint8_t* first_record;     // 24
  std::uint8_t* run_bitmap;       // 28: the bitmap that cut the page's runs
  std::uint8_t* where_bitmap;     // 32
  std::uint8_t* page_header;      // 36
  std::int32_t slotted_first;     // 40
  std::int32_t slotted_bitmap;    // 44
  std::uint32_t start_page;       // 48
  std::uint16_t start_slot;       // 52
  void* context;                  // 56
  std::uint32_t where_size;       // bytes of the where bitmap
};
constexpr std::uint16_t SCANNING = 0x08;

threaded_read_state* state_of(const io_thread_descriptor* d) {
  return static_cast<threaded_read_state*>(d->state);
}

bool bit(const std::uint8_t* map, std::uint32_t i) { return (map[i >> 3] & (0x80u >> (i & 7))) != 0; }

status_t refuse(block_request* q, status_t st) {
  q->buffer = nullptr;
  q->count = 0;
  return st;
}

void release_held(const io_thread_descriptor* d, threaded_read_state* t) {
  if (t->held != nullptr && d->workers != nullptr && d->workers->release_page != nullptr)
    d->workers->release_page(t->reader, t->held, t->context);
  t->held = nullptr;
}

// The end of the thread's records: nothing held, no scan under way.
status_t no_more(const io_thread_descriptor* d, threaded_read_state* t, block_request* q) {
  release_held(d, t);
  t->resume = 0;
  t->bits = static_cast<std::uint16_t>(t->bits & ~SCANNING);
  return refuse(q, host::IO_NO_MORE);
}

// Reads page p (or the first data page after it) for the thread.
status_t read_page(const io_thread_descriptor* d, threaded_read_state* t, block_request* q,
                   std::uint32_t& p) {
  const member_shared_block* s = d->open->engine->handle->shared;
  for (;;) {
    if (s->last_page == 0 || p > s->last_page) return no_more(d, t, q);
    if (d->workers == nullptr || d->workers->read_page == nullptr) {
      t->held = nullptr;
      return refuse(q, host::IO_REFUSED);
    }
    release_held(d, t);
    q->page_low = p;
    q->page_high = 0;
    q->buffer = nullptr;
    status_t st = d->workers->read_page(t->reader, q, t->context);
    if (st != ST_OK) {
      // The extension's end of this thread's share, or its failure.
      t->held = nullptr;
      if (st == host::IO_NO_MORE) return no_more(d, t, q);
      return refuse(q, st);
    }
    t->held = q->buffer;
    if ((q->buffer[17] & 0x04) == 0) break;
    // A page without records: one of the member's header pages, passed
    // over, or a damaged data page, refused (the member's tables are only
    // read here).
    if (!listed_header_page(s, p)) {
      release_held(d, t);
      return refuse(q, host::SE_DAMAGED_PAGE);
    }
    ++p;
  }
  t->page = p;
  t->page_header = t->held;
  return ST_OK;
}

// The first run of records from index i of the held page of n records
// (bits of the run bitmap set: not qualifying); false when none is left.
bool run_from(threaded_read_state* t, block_request* q, std::uint32_t i, std::uint32_t n,
              std::uint32_t length) {
  const std::uint8_t* map = t->run_bitmap;
  while (map != nullptr && i < n && bit(map, i)) ++i;
  if (i >= n) return false;
  q->buffer = t->first_record + static_cast<std::size_t>(i) * length;
  std::uint32_t end = i + 1;
  while (end < n && (map == nullptr || !bit(map, end))) ++end;
  q->count = static_cast<std::int32_t>(end - i);
  while (map != nullptr && end < n && bit(map, end)) ++end;
  t->resume = end < n ? end : 0;
  return true;
}

std::uint32_t positions(const member_shared_block* s, const std::uint8_t* page) {
  page_layout l{};
  return locate_page(s, page, l) == ST_OK ? l.positions : 0;
}

}  // namespace

// Loads the extension and sets up the state of every thread.
extern "C" status_t e7otini(host::threaded_read_request* r) {
  if (r == nullptr || r->descriptors == nullptr || *r->descriptors == nullptr || r->threads < 1)
    return host::RS_NOT_SUPPORTED;
  auto* kernel =
      v_global_gcb_anchor == nullptr ? nullptr : static_cast<rz_kernel*>(v_global_gcb_anchor->kernel_handle);
  rz_object* loaded = kernel == nullptr ? nullptr
                                        : kernel->ops->load_extension(
                                              kernel, U"rziop", 5, static_cast<rz_journal*>(r->loader_word));
  if (loaded == nullptr) return ST_NO_MEMORY;
  auto* extension = reinterpret_cast<host::io_extension*>(loaded);
  io_thread_descriptor* d = *r->descriptors;
  const auto n = static_cast<std::uint32_t>(r->threads);
  host_pool* p = pool();
  auto* states = p == nullptr ? nullptr
                              : static_cast<threaded_read_state*>(
                                    p->allocate(p, n * sizeof(threaded_read_state), POOL_ZERO_FILL));
  if (states == nullptr) {
    loaded->release(loaded);
    return ST_NO_MEMORY;
  }
  std::memset(states, 0, n * sizeof(threaded_read_state));
  for (std::uint32_t i = 0; i < n; ++i) {
    d[i].state = &states[i];
    states[i].extension = extension;
    d[i].workers = extension->workers;
    d[i].callback = &e7otgbk;
    if (d[i].open == nullptr || d[i].open->engine == nullptr || d[i].open->engine->handle == nullptr)
      continue;
    if ((d[i].open->engine->thread_options & 0x20) == 0) r->flags |= 0x01;
    record_layer_handle* h = d[i].open->engine->handle;
    status_t st = ST_OK;
    if (h->pinned_page != 0 && h->pinned != nullptr) {
      st = host::yzbrlsp(h->file, h->pinned);
      h->pinned = nullptr;
      h->pinned_page = 0;
      h->page_address = h->page_buffer = h->first_record = h->bitmap = nullptr;
      reset_get_next(h);
    }
    if (st != ST_OK) {
      // Undo the set-up: no descriptor may keep pointing at the freed
      // states or the released extension; the failure is recorded on the
      // open that met it.
      for (std::uint32_t k = 0; k < n; ++k) {
        if (d[k].open != nullptr && d[k].open->engine != nullptr && d[k].open->engine->handle != nullptr)
          d[k].open->engine->handle->page_mode &= ~host::PM_THREADED;
        d[k].state = nullptr;
        d[k].workers = nullptr;
        d[k].callback = nullptr;
      }
      p->release(p, states, n * sizeof(threaded_read_state), 0);
      loaded->release(loaded);
      return host::yoerc(d[i].open->engine, st);
    }
    h->page_mode |= host::PM_THREADED;
  }
  return ST_OK;
}

// Prepares one thread: its WHERE program and bitmap, its reader handle and
// its start position.
extern "C" status_t e7otopn(io_thread_descriptor* d, host::threaded_open_request* o) {
  threaded_read_state* t = d == nullptr ? nullptr : state_of(d);
  if (t == nullptr || o == nullptr || d->open == nullptr || d->open->engine == nullptr)
    return host::RS_NOT_SUPPORTED;
  host::host_open_record* hor = d->open;
  engine_open_block* e = hor->engine;
  record_layer_handle* h = e->handle;
  const member_shared_block* s = h->shared;
  // The workers read pages in sequence: a candidate plan or index cursor of
  // the open goes unused, which a note says when notes are asked for.
  if (e->candidate_plan != nullptr || e->index_cursor != nullptr) qualification_notes(hor).note(273);
  if (e->where_tree != nullptr) {
    if (e->program == nullptr && e->candidate_plan != nullptr) {
      e->flags |= host::EF_WHERE;
      h->saved = record_id{};
      h->current_slot_copy = 0;
      host::yoewevi(hor, e->where_tree, &e->program, 0x10000);
    }
    if (t->where_bitmap == nullptr) {
      host_pool* p = pool();
      // Room for the bitmap of any page of the member (a member on bitmap
      // pages has no packed bitmap offset: the whole page).
      t->where_size = s->page_size - s->packed_bitmap_offset;
      t->where_bitmap =
          p == nullptr ? nullptr : static_cast<std::uint8_t*>(p->allocate(p, t->where_size, POOL_ZERO_FILL));
      if (t->where_bitmap == nullptr) return ST_NO_MEMORY;
      std::memset(t->where_bitmap, 0, t->where_size);
    }
  }
  t->where_off = 0;
  t->context = o->context;
  t->reader = t->extension->make_reader(t->extension, t->context);
  if (t->reader == nullptr) return ST_NO_MEMORY;
  status_t st = host::wctkopn(h->file, t->reader);
  if (st != ST_OK) return st;
  t->reader->words[0] = o->words[3];
  t->reader->words[1] = o->words[0];
  t->reader->words[2] = o->words[1];
  t->reader->words[3] = o->words[2];
  t->reader->words[4] |= o->words[4];
  // The start position of the thread's first record number, by the
  // member's numbering (passing over pages that hold no records).
  record_id start{};
  if (s->first_page == 0) {
    start = record_id{0, 0, 0, 0};
  } else {
    st = place_number(h, hor->first_number < 1 ? 1 : hor->first_number, start);
    if (st_failed(st)) return st;
  }
  t->start_page = start.page;
  t->start_slot = start.slot;
  t->reader->start_page = start.page;
  return d->workers->start == nullptr ? ST_OK : d->workers->start(t->reader, t->context);
}

extern "C" status_t e7otgbk(io_thread_descriptor* d, block_request* q) {
  threaded_read_state* t = state_of(d);
  engine_open_block* e = d->open->engine;
  const member_shared_block* s = e->handle->shared;
  const std::uint32_t length = s->record_length;
  if (q->code == host::BLOCK_RELEASE) {
    t->resume = 0;
    t->bits = static_cast<std::uint16_t>(t->bits & ~SCANNING);
    if (t->where_bitmap != nullptr && e->program != nullptr) e->program->flags &= ~host::WP_NONE_LATER;
    release_held(d, t);
    return refuse(q, ST_OK);
  }
  std::int32_t code = q->code;
  if (code == host::BLOCK_START || code == 4) t->resume = 0;
  if (code == host::BLOCK_NEXT && (t->bits & SCANNING) == 0) code = host::BLOCK_START;
  t->bits |= SCANNING;
  if (code == host::BLOCK_NEXT && t->resume != 0 && t->held != nullptr) {
    const std::uint32_t n = positions(s, t->page_header);
    if (run_from(t, q, t->resume, n, length)) return ST_OK;
  }
  std::uint32_t p = 0;
  bool continuation = false;
  if (code == host::BLOCK_START) {
    p = t->start_page;
    // A first record past the member's last one: nothing to read.
    if (p == 0 || p > s->last_page || (p == s->last_page && t->start_slot > s->last_slot))
      return no_more(d, t, q);
  } else if (code == host::BLOCK_NEXT) {
    p = t->page + 1;
    continuation = true;
  } else {
    return refuse(q, host::IO_REFUSED);
  }
  for (;; ++p, continuation = true) {
    status_t st = read_page(d, t, q, p);
    if (st != ST_OK) return st;
    std::uint8_t* page = t->held;
    const bool packed = (page[17] & 0x01) != 0;
    // The page's records and bitmap; a page that cannot be placed (a
    // bitmap page without alignment byte, offsets past the page) is
    // refused. Nothing here writes the shared block.
    page_layout l{};
    if (locate_page(s, page, l) != ST_OK) {
      release_held(d, t);
      return refuse(q, host::IO_REFUSED);
    }
    t->first_record = page + l.records;
    if (!packed) {
      t->slotted_first = static_cast<std::int32_t>(l.records);
      t->slotted_bitmap = static_cast<std::int32_t>(l.bitmap);
    }
    const std::uint32_t n = l.positions;
    // A continuation page starts at its first record position; only the
    // start of a scan names a slot, which must lie past the bitmap slots.
    std::uint32_t i = 0;
    if (!continuation) {
      i = t->start_slot - 1u;
      if (i < l.directory) {
        release_held(d, t);
        return refuse(q, host::IO_REFUSED);
      }
      i -= l.directory;
    }
    // A start at or past the page's positions: the page has nothing more.
    if (i >= n) continue;
    q->buffer = t->first_record + static_cast<std::size_t>(i) * length;
    q->count = static_cast<std::int32_t>(n - i);
    t->resume = 0;
    if ((page[16] & 0x80) == 0 && e->where_tree == nullptr) {
      t->run_bitmap = nullptr;
      return ST_OK;
    }
    const std::uint8_t* deleted = page + l.bitmap;
    std::uint32_t bitmap_bytes = l.bitmap_bytes;
    t->run_bitmap = const_cast<std::uint8_t*>(deleted);
    if (e->where_tree != nullptr && t->where_off == 0 && t->where_bitmap != nullptr) {
      if (bitmap_bytes > t->where_size) bitmap_bytes = t->where_size;
      std::memcpy(t->where_bitmap, deleted, bitmap_bytes);
      t->run_bitmap = t->where_bitmap;
      engine_where_program* program = e->program;
      if (program != nullptr && (program->flags & host::WP_NONE_LATER) != 0) {
        program->flags &= ~host::WP_NONE_LATER;
        return no_more(d, t, q);
      }
      const bool usable =
          program != nullptr && program->nodes != nullptr && program->node_count >= 1 &&
          program->tree == e->where_tree &&
          !(program->prepare_test > 0 && program->prepare_word != nullptr && *program->prepare_word == 0);
      if (!usable) {
        q->flags &= ~host::BLOCK_FILTERED;
        t->where_off = 1;
      } else {
        q->flags |= host::BLOCK_FILTERED;
        if (program->prepare_test > 0 && (program->flags & host::WP_ALL_LATER) != 0) {
          t->where_off = 1;
        } else {
          const std::uint32_t most = bitmap_bytes * 8 < n ? bitmap_bytes * 8 : n;
          for (std::uint32_t k = 0; k < most; ++k) {
            if (bit(t->where_bitmap, k)) continue;
            if (where_evaluator<silent_where_policy>::walk(
                    program, t->first_record + static_cast<std::size_t>(k) * length) == 0)
              t->where_bitmap[k >> 3] =
                  static_cast<std::uint8_t>(t->where_bitmap[k >> 3] | (0x80u >> (k & 7)));
          }
        }
      }
    }
    if (run_from(t, q, i, n, length)) return ST_OK;
    // Every record of the page left is deleted or rejected: the next page.
  }
}

extern "C" status_t e7otcls(io_thread_descriptor* d, std::int32_t argument) {
  threaded_read_state* t = d == nullptr ? nullptr : state_of(d);
  if (t == nullptr) return ST_OK;
  engine_open_block* e = d->open == nullptr ? nullptr : d->open->engine;
  if (t->where_bitmap != nullptr) {
    if (e != nullptr && e->program != nullptr) e->program->flags &= ~host::WP_NONE_LATER;
    host_pool* p = pool();
    if (p != nullptr) p->release(p, t->where_bitmap, t->where_size, 0);
    t->where_bitmap = nullptr;
  }
  release_held(d, t);
  status_t st = ST_OK;
  if (t->reader != nullptr) {
    if (d->workers != nullptr && d->workers->close != nullptr)
      st = d->workers->close(t->reader, argument, t->context);
    t->reader->table->destroy(t->reader, t->context);
    t->reader = nullptr;
  }
  return st;
}

extern "C" status_t e7ottrm(host::threaded_read_request* r) {
  if (r == nullptr || r->descriptors == nullptr || *r->descriptors == nullptr) return host::RS_NOT_SUPPORTED;
  io_thread_descriptor* d = *r->descriptors;
  const auto n = static_cast<std::uint32_t>(r->threads);
  for (std::uint32_t i = 0; i < n; ++i)
    if (d[i].open != nullptr && d[i].open->engine != nullptr && d[i].open->engine->handle != nullptr)
      d[i].open->engine->handle->page_mode &= ~host::PM_THREADED;
  auto* states = static_cast<threaded_read_state*>(d[0].state);
  if (states == nullptr) return ST_OK;
  host::io_extension* extension = states[0].extension;
  host_pool* p = pool();
  if (p != nullptr) p->release(p, states, n * sizeof(threaded_read_state), 0);
  for (std::uint32_t i = 0; i < n; ++i) {
    d[i].state = nullptr;
    d[i].callback = nullptr;
    d[i].workers = nullptr;
  }
  // The stand-in kernel's release answers nothing: the end is 0.
  if (extension != nullptr) extension->object.release(&extension->object);
  return ST_OK;
}

}  // namespace recs
