// Conventions every entry of e7iotbl shares: the engine-call guard, the lock
// fast path, status recording, and the conversions of record ids.
//
// The lock fast path is the instance lock of the runtime (compare-and-swap
// on the lock's owner word, the free list of owner records under its guard
// word): several host tasks may call the entries of one member at once, so
// "no owner" and "take ownership" must be one atomic step.
#include "host/item_store_records.h"
#include "host/kernel_tasks.h"
#include "host/status.h"
#include "host/storage_engine.h"
#include "runtime/instance_lock.h"
#include "runtime/support/bytes.h"
#include "supio/records.h"

namespace recs {

namespace {

// Leaves one engine call; the outermost exit runs the deferred work.
void leave_engine_call() {
  std::uint32_t pending = 0;
  if (host::wtcdpth(-1, &pending) != 0) return;
  if ((pending & host::TASK_DELETE_PENDING) != 0)
    host::wtdelet(nullptr, 0, 0);
  else if ((pending & host::TASK_POLL_PENDING) != 0)
    host::wtpoll();
}

void enter_engine_call() {
  std::uint32_t pending = 0;
  host::wtcdpth(1, &pending);
}

}  // namespace

engine_call_guard::engine_call_guard() { enter_engine_call(); }

engine_call_guard::~engine_call_guard() { leave_engine_call(); }

void engine_call_guard::reenter() {
  leave_engine_call();
  enter_engine_call();
}

// A lock granted with the status "refused" (0x3010) is given back and the
// caller fails with RS_LOCK_REFUSED. A failed acquire holds nothing: it
// fails the caller as it is (a refusal with the failure bit as
// RS_LOCK_REFUSED), with nothing to give back.
status_t take_lock(host_lock* lock, std::int32_t mode) {
  status_t st = qis::lock_acquire(lock, mode);
  const bool refused = (st & 0x3fffff) == 0x3010;
  if (st_failed(st)) return refused ? host::RS_LOCK_REFUSED : st;
  if (refused) {
    qis::lock_release(lock);
    return host::RS_LOCK_REFUSED;
  }
  return ST_OK;
}

status_t give_lock(host_lock* lock) { return qis::lock_release(lock); }

status_t recorded(engine_open_block* engine, status_t st) { return st == 0 ? 0 : host::yoerc(engine, st); }

host_pool* pool() { return v_global_gcb_anchor == nullptr ? nullptr : v_global_gcb_anchor->default_pool; }

void mark_damaged(member_shared_block* s) { s->state |= host::MS_DAMAGED; }

bool io_failure(status_t st) {
  const std::uint32_t masked = static_cast<std::uint32_t>(st) & ST_MASK;
  return masked == 0x8001f853u || masked == 0x8000382cu;
}

bool damaged(const member_shared_block* s) {
  return (s->state & (host::MS_DAMAGED | host::MS_DAMAGED_INDEX)) != 0;
}

void to_caller(const record_id& id, std::uint8_t out[8]) {
  out[0] = static_cast<std::uint8_t>(id.page >> 24);
  out[1] = static_cast<std::uint8_t>(id.page >> 16);
  out[2] = static_cast<std::uint8_t>(id.page >> 8);
  out[3] = static_cast<std::uint8_t>(id.page);
  out[4] = static_cast<std::uint8_t>(id.slot >> 8);
  out[5] = static_cast<std::uint8_t>(id.slot);
  out[6] = id.generation;
  out[7] = id.position;
}

record_id from_caller(const std::uint8_t in[8]) {
  record_id id{};
  id.page = (static_cast<std::uint32_t>(in[0]) << 24) | (static_cast<std::uint32_t>(in[1]) << 16) |
            (static_cast<std::uint32_t>(in[2]) << 8) | in[3];
  id.slot = static_cast<std::uint16_t>((in[4] << 8) | in[5]);
  id.generation = in[6];
  id.position = in[7];
  return id;
}

bool wants_ids(const record_layer_handle* h) {
  return h->open_record == nullptr || (h->open_record->options & host::HO_NO_IDS) == 0;
}

void reset_get_next(record_layer_handle* h) {
  if (h->cells != nullptr && h->file_block != nullptr)
    h->cells->cells[host::CELL_GET_NEXT] = h->file_block->regular_get_next;
}

std::uint16_t page_slots(const std::uint8_t* page) { return kiv::load_u16(page + 18); }

std::uint32_t page_positions(const std::uint8_t* page) {
  const std::uint32_t slots = page_slots(page), directory = kiv::load_u16(page + 20);
  return slots > directory ? slots - directory : 0;
}

// Packed pages: slot s is position s - 1; on pages that carry a bitmap
// (flags B 0x02) the first bitmap-slot-count + 1 slots hold the bitmap.
std::int32_t position_index(const record_layer_handle* h, std::uint32_t slot) {
  if (slot < 1 || h->page_buffer == nullptr) return -1;
  std::int64_t index = static_cast<std::int64_t>(slot) - 1;
  if ((h->page_buffer[17] & 0x02) != 0) index -= static_cast<std::int64_t>(h->shared->boundary_slot) + 1;
  if (index < 0 || index >= h->shared->positions_per_page) return -1;
  return static_cast<std::int32_t>(index);
}

std::uint32_t directory_slots(const member_shared_block* s) {
  return (s->options & host::MO_BITMAP_PAGES) != 0 ? s->boundary_slot + 1u : 0u;
}

status_t locate_page(const member_shared_block* s, const std::uint8_t* page, page_layout& out) {
  const std::uint32_t slots = page_slots(page), entries = kiv::load_u16(page + 20);
  const std::uint64_t size = s->page_size;
  if (page[17] == 0x01) {
    if (entries != 0 || slots > s->positions_per_page) return host::SE_DAMAGED_PAGE;
    out = page_layout{s->data_offset, s->packed_bitmap_offset, (s->positions_per_page + 7u) / 8u, 0, slots};
    return ST_OK;
  }
  if (page[17] != 0x02) return host::SE_DAMAGED_PAGE;
  const std::uint32_t directory = s->boundary_slot + 1u;
  if (entries != directory || slots < entries || slots - entries > s->positions_per_page)
    return host::SE_DAMAGED_PAGE;
  const std::uint64_t entry = 24ull + 12ull * s->boundary_slot;
  if (s->alignment == 0 || entry + 12 > size) return host::RS_FORMAT;
  const std::uint64_t records = s->alignment + 11ull + entry;
  const std::uint64_t bytes = (static_cast<std::uint64_t>(s->first_page_records) + 7) / 8;
  const std::uint64_t pointed = kiv::load_u32(page + entry);
  if (pointed < bytes || pointed - bytes < entry + 12 || pointed > size) return host::RS_FORMAT;
  const std::uint32_t positions = slots - entries;
  if (records + static_cast<std::uint64_t>(positions) * s->record_length > size || positions > bytes * 8)
    return host::RS_FORMAT;
  out = page_layout{static_cast<std::uint32_t>(records), static_cast<std::uint32_t>(pointed - bytes),
                    static_cast<std::uint32_t>(bytes), directory, positions};
  return ST_OK;
}

status_t locate_pinned(record_layer_handle* h) {
  page_layout l{};
  status_t st = locate_page(h->shared, h->page_buffer, l);
  if (st != 0) return st;
  h->first_record = h->page_buffer + l.records;
  h->bitmap = h->page_buffer + l.bitmap;
  return ST_OK;
}

std::uint8_t* bitmap_of(const record_layer_handle* h) {
  if (h->bitmap != nullptr) return h->bitmap;
  page_layout l{};
  if (h->page_buffer == nullptr || locate_page(h->shared, h->page_buffer, l) != 0) return nullptr;
  return h->page_buffer + l.bitmap;
}

bool position_deleted(const record_layer_handle* h, std::uint32_t index) {
  const std::uint8_t* b = bitmap_of(h);
  return b != nullptr && (b[index >> 3] & (0x80u >> (index & 7))) != 0;
}

void mark_position_deleted(record_layer_handle* h, std::uint32_t index) {
  std::uint8_t* b = bitmap_of(h);
  if (b == nullptr) return;
  b[index >> 3] = static_cast<std::uint8_t>(b[index >> 3] | (0x80u >> (index & 7)));
  h->page_buffer[16] = static_cast<std::uint8_t>(h->page_buffer[16] | 0x80);
}

}  // namespace recs
