// The batch-append bracket: e7obat operation 1 begins a run of locate-mode
// appends (qualification, state saved, the member's last page pinned, the
// first position reserved), operation 2 ends it (the reserved position that
// no record took given back, the first and last ids settled, the sort
// indicator dropped unless nothing was appended).
//
// The batch block lives in the handle (+0x174) exactly while a batch runs:
// the end frees it and clears the word, and a begin that fails leaves the
// word clear, so a many-record put never takes a freed block for a batch in
// progress. The boundary keys of the appended records are not compared
// with the member's sort order here: a batch that appended records always
// drops the member's sort indicator.
#include <cstring>

#include "host/status.h"
#include "host/storage_engine.h"
#include "runtime/support/bytes.h"
#include "supio/records.h"

namespace recs {

namespace {

// What the begin saved for the end.
struct batch_block {
  std::uint32_t flags;      // BB_FRESH_PAGE
  std::uint32_t last_page;  // last record id at begin
  std::uint16_t last_slot;
  record_id last_live;         // the last live record before the batch
  std::uint32_t record_count;  // counts at begin
  std::uint32_t deleted_count;
  std::uint8_t locate_flags;  // the member's locate-mode bit at begin
};
constexpr std::uint32_t BB_FRESH_PAGE = 0x01;
constexpr std::uint32_t RQ_BATCH = 0x80000;
constexpr std::uint32_t RQ_BATCH_FAST = 0x20000000;

void free_block(record_layer_handle* h) {
  auto* b = static_cast<batch_block*>(h->batch);
  h->batch = nullptr;
  host_pool* p = pool();
  if (b != nullptr && p != nullptr) p->release(p, b, sizeof(batch_block), 0);
}

status_t begin(host::batch_request* r, engine_open_block* e, record_layer_handle* h) {
  member_shared_block* s = h->shared;
  if (damaged(s)) return host::RS_DAMAGED;
  if (h->batch != nullptr) return host::RS_NOT_SUPPORTED;  // one batch at a time
  const bool ok = (e->transfer_flags & host::EF_MANY) != 0 &&
                  (s->transform_flags & host::TF_TRANSFORM) == 0 && e->where_tree == nullptr &&
                  e->candidate_plan == nullptr && e->index_cursor == nullptr;
  if (!ok) return host::RS_USE_SINGLE;
  host_pool* p = pool();
  auto* b =
      p == nullptr ? nullptr : static_cast<batch_block*>(p->allocate(p, sizeof(batch_block), POOL_ZERO_FILL));
  if (b == nullptr) return ST_NO_MEMORY;
  std::memset(b, 0, sizeof *b);
  h->batch = b;
  status_t st = ST_OK;
  do {
    if (s->last_page != 0) {
      std::uint32_t page = s->last_page;
      if ((st = pin_data_page(h, page)) != 0) break;
    }
    s->state |= 0x41u | (s->index_count != 0 ? host::MS_INDEX_WRITE_OPEN : 0u);
    if ((st = host::yzrwocb(h, 0)) != 0) break;
    if (s->record_count == host::UNKNOWN_COUNT || s->record_count != s->deleted_count) {
      record_id last{0, 0, 0, host::POS_LAST};
      std::uint8_t* record = nullptr;
      std::int32_t length = static_cast<std::int32_t>(s->record_length);
      st = host::yzread(h, &last, &record, &length);
      if (st_failed(st)) break;
      st = ST_OK;
      b->last_live = h->current;
    } else {
      b->last_live = record_id{0, 0, 0, host::POS_FIRST};
    }
    b->last_page = s->last_page;
    b->last_slot = s->last_slot;
    b->record_count = s->record_count;
    b->deleted_count = s->deleted_count;
    b->locate_flags = static_cast<std::uint8_t>(s->transform_flags & host::TF_LOCATE_MODE);
    h->request_state |= RQ_BATCH;
    s->transform_flags |= host::TF_LOCATE_MODE;
    if ((s->options & host::MO_PACKED) == 0 || (s->read_options & host::RO_AUDIT) != 0 ||
        h->own_buffer != nullptr) {
      h->cells->cells[host::CELL_ADD_NEXT] = h->file_block->regular_add_next;
      return ST_OK;
    }
    record_id id{};
    std::uint8_t* slot_entry = nullptr;
    st = host::yzraloc(h, static_cast<std::int32_t>(s->record_length), &slot_entry, &id, &r->open->record);
    if (st_failed(st)) break;
    h->fast_offset = static_cast<std::uint32_t>(r->open->record - h->page_buffer);
    if (page_slots(h->page_buffer) == 1) b->flags |= BB_FRESH_PAGE;
    const bool checks = (h->request_state & host::RQ_NO_CONSTRAINTS) == 0;
    const bool room = page_slots(h->page_buffer) < s->positions_per_page &&
                      (s->record_count == host::UNKNOWN_COUNT ||
                       static_cast<std::int64_t>(s->record_count) <
                           static_cast<std::int64_t>(h->count_limit) - s->records_per_page);
    if (!checks) h->request_state |= RQ_BATCH_FAST;
    h->cells->cells[host::CELL_ADD_NEXT] =
        !checks && room ? h->file_block->fast_add_next : h->file_block->regular_add_next;
    release_page_lock(h);
    return st;
  } while (false);
  // A failed begin leaves no batch behind.
  release_page_lock(h);
  h->request_state &= ~RQ_BATCH;
  free_block(h);
  return st;
}

status_t end(engine_open_block* e, record_layer_handle* h) {
  member_shared_block* s = h->shared;
  auto* b = static_cast<batch_block*>(h->batch);
  if (b == nullptr) return host::RS_NOT_SUPPORTED;
  if (h->pinned != nullptr) h->pinned->dirty = 1;
  h->request_state |= host::RQ_AFTER_ADD;
  s->transform_flags =
      static_cast<std::uint8_t>((s->transform_flags & ~host::TF_LOCATE_MODE) | b->locate_flags);
  status_t st = ST_OK;
  // The position handed out last that no record took goes back.
  if ((s->options & host::MO_PACKED) != 0 && (s->read_options & host::RO_AUDIT) == 0 &&
      h->own_buffer == nullptr && (h->state & host::HS_ALLOCATING) == 0 && h->page_buffer != nullptr) {
    std::uint8_t* page = h->page_buffer;
    const std::uint16_t slots = page_slots(page);
    const bool taken = h->current.page == h->pinned_page && h->current.slot == slots;
    if (slots > 0 && !taken) {
      kiv::store_u16(page + 18, static_cast<std::uint16_t>(slots - 1));
      kiv::store_u32(page + 12, kiv::load_u32(page + 12) + s->record_length);
    }
  }
  release_page_lock(h);
  h->cells->cells[host::CELL_ADD_NEXT] = h->file_block->regular_add_next;
  do {
    if (s->record_count == 0) {
      s->first_page = s->last_page = 0;
      s->first_slot = s->last_slot = host::SLOT_AFTER_LAST;
      break;
    }
    const bool same_last = s->last_page == b->last_page && s->last_slot == b->last_slot;
    if (s->record_count == b->record_count && (s->record_count != host::UNKNOWN_COUNT || same_last)) {
      s->last_page = b->last_page;
      s->last_slot = b->last_slot;
      break;
    }
    if (h->current.page != 0) {
      s->last_page = h->current.page;
      s->last_slot = h->current.slot;
    }
    if (s->record_count != host::UNKNOWN_COUNT && s->record_count <= s->deleted_count) break;
    if (s->sort_stamp != 0 && s->deleted_count != s->record_count - 1) {
      e->flags |= host::EF_INFO57;
      status_t info = host::e7oinfo(h->open_record, 57, 0);
      if (st_failed(info)) st = info;
    }
  } while (false);
  h->request_state &= ~(host::RQ_NO_CONSTRAINTS | RQ_BATCH_FAST | RQ_BATCH);
  free_block(h);
  if (st == 0) {
    s->state = 0;
  } else {
    st |= 0x40000000u;
    if (st_failed(st))
      s->state |= host::MS_DAMAGED | (s->index_count != 0 ? host::MS_DAMAGED_INDEX : 0u);
    else
      s->state = 0;  // a note (rejected records reported) leaves the member sound
  }
  return st;
}

}  // namespace

extern "C" status_t e7obat(host::batch_request* r) {
  engine_call_guard guard;
  engine_open_block* e = r->open->engine;
  record_layer_handle* h = e->handle;
  switch (r->operation) {
    case host::BATCH_BEGIN:
      return begin(r, e, h);
    case host::BATCH_END:
      return end(e, h);
    default:
      return host::RS_USE_SINGLE;
  }
}

}  // namespace recs
