// Record reads and positioning: e7oget delivers one record by request kind,
// e7opnt positions, e7onote and e7on2rd report ids and numbers, e7owho the
// open's identity; yoegtnf and yoegtnd are the fast get-next routines
// installed while a packed page is walked in place.
//
// A record is taken straight from the pinned page when the id names a
// position on it, and from the host reader (yzread, by positioning byte)
// otherwise. Ids from callers are untrusted: slot 0 names no record and
// goes to the host reader, which refuses it.
#include <atomic>
#include <cstring>

#include "host/kernel_tasks.h"
#include "host/lock_owners.h"
#include "host/status.h"
#include "host/storage_engine.h"
#include "supio/records.h"

namespace recs {

namespace {

using get_routine = status_t(record_get_request*);

// A record the host reader delivers with this note (masked) is handed on
// with it, not judged by the open's WHERE.
constexpr status_t NOTE_NOT_JUDGED = 0x1f836;
bool judged(status_t st) { return st_code(st) != NOTE_NOT_JUDGED; }

std::uint8_t relation(const record_get_request* q) {
  if ((q->flags & host::GET_AT_OR_AFTER) != 0) return host::POS_AT_OR_AFTER;
  if ((q->flags & host::GET_AFTER) != 0) return host::POS_AFTER;
  return host::POS_EQUAL;
}

// The number of the current record for the caller.
void number_current(record_layer_handle* h) {
  const member_shared_block* s = h->shared;
  if ((s->options & host::MO_NUMBERS) != 0 && s->record_count != host::UNKNOWN_COUNT)
    yzrrd2n(h, nullptr, nullptr, &h->number);
  else
    h->number = s->record_count == host::UNKNOWN_COUNT ? -1 : 0;
}

// The id of number n for a read or a point: members without computable
// numbers cannot place it.
status_t placed_number(record_layer_handle* h, std::int64_t n, record_id& id, std::uint8_t byte) {
  const member_shared_block* s = h->shared;
  if ((s->options & host::MO_NUMBERS) == 0) {
    if (s->record_count != host::UNKNOWN_COUNT) return host::RS_NOT_SUPPORTED;
    host::yzrslm(h, 3, 171);
    return host::RS_UNKNOWN_COUNT;
  }
  status_t st = number_to_id(h, n, id);
  if (st != 0) return st;
  if (id.position != host::POS_PAST_END) {
    if ((s->options & host::MO_NUMBER_INDEX) != 0)
      id.position = byte == host::POS_AT_OR_AFTER ? host::POS_INDEX_AT_OR_AFTER
                    : byte == host::POS_AFTER     ? host::POS_INDEX_AFTER
                                                  : host::POS_INDEX_EQUAL;
    else
      id.position = byte;
  }
  return ST_OK;
}

// The positioning byte of a kind that names a position by itself (0 for
// the kinds that need an id or a number). Kinds 11 and 107 are reads only.
std::uint8_t byte_of_kind(std::int32_t kind, bool read) {
  switch (kind) {
    case host::GET_FIRST:
      return host::POS_FIRST;
    case host::GET_LAST:
      return host::POS_LAST;
    case host::GET_NEXT:
      return host::POS_NEXT;
    case host::GET_PREVIOUS:
      return host::POS_PREVIOUS;
    case host::GET_SEQUENCE:
      return host::POS_SEQUENCE;
    case host::GET_INDEX_LOW:
      return host::POS_INDEX_LOW;
    case host::GET_INDEX_HIGH:
      return host::POS_INDEX_HIGH;
    case host::GET_NOTED:
      return read ? host::POS_NOTED : 0;
    case host::GET_PAST_END:
      return read ? host::POS_PAST_END : 0;
    default:
      return 0;
  }
}

// Subset copy: the open copies the first copy_length bytes of each record
// into its own buffer and is handed that copy.
bool subset_copy(const record_layer_handle* h) {
  return (h->shared->read_options & host::RO_SUBSET) != 0 &&
         (h->copy_mode & host::CM_SUBSET) == host::CM_SUBSET && h->own_buffer != nullptr;
}

// Copies the subset of a record of the page into the open's buffer, never
// more than the record or the buffer (the open's record length) holds.
std::uint8_t* copy_subset(const engine_open_block* e, record_layer_handle* h, const std::uint8_t* record) {
  std::uint32_t n = h->copy_length;
  if (n > h->shared->record_length) n = h->shared->record_length;
  if (n > e->record_length) n = e->record_length;
  std::memmove(h->own_buffer, record, n);
  return h->own_buffer;
}

// A member that copies whole records into the open's buffer: the field of
// the open's last variable is blanked first. The descriptors come from the
// host; a field that does not lie inside the buffer is left alone.
void blank_last_field(const host_open_record* open, const engine_open_block* e, record_layer_handle* h) {
  if ((h->shared->read_options & host::RO_WHOLE) == 0 || h->own_buffer == nullptr || open == nullptr ||
      open->variable_descriptors == nullptr || open->variable_count <= 0)
    return;
  const std::uint8_t* d = open->variable_descriptors +
                          static_cast<std::size_t>(open->variable_count - 1) * host::VARIABLE_DESCRIPTOR_SIZE;
  std::uint32_t offset, length;
  std::memcpy(&offset, d + host::VD_OFFSET, 4);
  std::memcpy(&length, d + host::VD_LENGTH, 4);
  const std::uint32_t capacity = e->record_length;
  if (offset > capacity || length > capacity - offset) return;
  std::memset(h->own_buffer + offset, ' ', length);
}

// Members whose records can change under a reader, and members that copy
// whole records, hand out no record in place: each record is copied into
// the open's buffer under the pinned page's lock, held shared, so that a
// writer holding it exclusively never leaves a half-changed copy.
bool copies_under_lock(const record_layer_handle* h) {
  return (h->shared->options & host::MO_CHANGE_UNDER_READER) != 0 ||
         (h->shared->read_options & host::RO_WHOLE) != 0;
}
// Such a member is read from the page only when there is a buffer to copy
// into and a page lock to copy under; otherwise the host reader serves it.
bool page_copy_possible(const record_layer_handle* h) {
  return !copies_under_lock(h) || (h->own_buffer != nullptr && h->pinned != nullptr);
}

// Copies a record of the pinned page into the open's buffer under the
// page's shared lock (its depth of shared holds counted while held). The
// copy never runs past the stored record or the open's record length (the
// buffer's size): a stored record longer than that is cut and reported
// (RS_TOO_LONG, which still delivers the copy). A subset copy copies just
// the subset. RS_LOCK_REFUSED when the lock is refused.
status_t copy_under_page_lock(const engine_open_block* e, record_layer_handle* h, const std::uint8_t* record,
                              std::uint8_t*& out) {
  const std::uint32_t stored = h->shared->record_length;
  std::uint32_t n = stored;
  status_t result = ST_OK;
  if (subset_copy(h)) {
    if (h->copy_length < n) n = h->copy_length;
    if (e->record_length < n) n = e->record_length;
  } else if (stored > e->record_length) {
    n = e->record_length;
    result = host::RS_TOO_LONG;
  }
  host::page_record* page = h->pinned;
  status_t st = take_lock(&page->lock, LOCK_MODE_SHARED);
  if (st_failed(st)) return st;
  std::atomic_ref<std::uint16_t> depth(page->shared_holders);
  depth.fetch_add(1);
  std::memcpy(h->own_buffer, record, n);
  depth.fetch_sub(1);
  give_lock(&page->lock);
  out = h->own_buffer;
  return result;
}

bool where_active(const engine_open_block* e) {
  return e->candidate_plan != nullptr || e->where_tree != nullptr || e->index_cursor != nullptr;
}

// Highest slot of the pinned page that holds a record of the member.
std::uint32_t page_end(const record_layer_handle* h) {
  std::uint32_t end = page_slots(h->page_buffer);
  if (h->pinned_page == h->shared->last_page && h->shared->last_slot < end) end = h->shared->last_slot;
  return end;
}

// Installs the fast get-next routine for the positions after the current
// one on the pinned packed page, when one remains.
void install_fast_get_next(record_layer_handle* h) {
  const member_shared_block* s = h->shared;
  if ((s->options & host::MO_PACKED) == 0 || h->cells == nullptr || h->page_buffer == nullptr) return;
  // The fast routines hand out the page's bytes, unlocked: not for a
  // copied subset, nor for members whose records are copied under the
  // page lock.
  if (subset_copy(h) || copies_under_lock(h)) return;
  std::uint32_t end = page_end(h);
  std::uint32_t slot = h->current.slot;
  if (slot >= end) return;
  if ((h->page_buffer[16] & 0x80) != 0) {
    std::uint32_t offset = h->fast_offset, next = slot;
    for (;;) {
      ++next;
      offset += s->record_length;
      if (next > end) return;
      std::int32_t index = position_index(h, next);
      if (index >= 0 && !position_deleted(h, static_cast<std::uint32_t>(index))) break;
    }
    h->fast_next_slot = next;
    h->fast_offset = offset;
    h->cells->cells[host::CELL_GET_NEXT] = h->file_block->fast_get_next_deleted;
  } else {
    h->cells->cells[host::CELL_GET_NEXT] = h->file_block->fast_get_next;
  }
  if (wants_ids(h)) to_caller(h->current, h->id_out);
}

// Whether the open's WHERE lets the record through.
bool qualifies(engine_open_block* e, const std::uint8_t* record) {
  if ((e->flags & host::EF_WHERE) == 0) return true;
  return yoeweve(e->where_tree, e->program, record) != 0;
}

// The program says that no later record can qualify.
bool program_ended(const engine_open_block* e) {
  return e->program != nullptr && (e->program->flags & host::WP_NONE_LATER) != 0;
}

// The engine asks (E+0xf0 0x80) for the index state to be reset before the
// next number lookup: every read does it, a point only for members whose
// numbers come from the record-number index.
status_t reset_index_state(engine_open_block* e, record_layer_handle* h, bool number_index_only) {
  if ((e->index_flags & 0x80) == 0) return ST_OK;
  if (number_index_only && (h->shared->options & host::MO_NUMBER_INDEX) == 0) return ST_OK;
  e->index_flags = static_cast<std::uint8_t>(e->index_flags & ~0x80);
  return host::yziradi(h);
}

// A program one of whose nodes was removed is built again from its tree
// before the open moves to a new start (a point, or a first read with
// WHERE or an index): its flags, "no later record can qualify" among them,
// describe the old program.
void rebuild_removed_program(engine_open_block* e) {
  host::engine_where_program* program = e->program;
  if (e->where_tree != nullptr && program != nullptr && (program->flags & host::WP_REMOVED) != 0)
    host::yoewevi(program->open, program->tree, &e->program, 0x20000);
}

// Puts the open's index cursor back at the start: the cursor itself, or
// the candidate WHERE plan's first range.
status_t rewind_index(record_get_request* q, engine_open_block* e, record_layer_handle* h) {
  status_t st = e->candidate_plan == nullptr ? host::yzirpnt(e->index_cursor) : host::yoewrew(q->open);
  if (io_failure(st)) h->shared->state |= host::MS_DAMAGED_INDEX;
  return st;
}

// The index loop: ids from the open's index cursor, range after range of
// the candidate WHERE plan, each read exactly, until a record qualifies.
// An id that names no record, or a record flagged deleted, means the index
// and the member disagree: the member's indexes are marked damaged. Reads
// in sequence (bytes "3" and "7") save the id for kind 101. With
// reenter, the engine call is ended and entered again before each read, so
// that deferred task work runs between records (never during a skip, whose
// reads run inside the skipping call).
status_t index_loop(record_get_request* q, engine_open_block* e, record_layer_handle* h, std::uint8_t byte,
                    std::uint8_t*& record, bool reenter = true) {
  member_shared_block* s = h->shared;
  const bool filtering = (e->flags & host::EF_WHERE) != 0;
  for (;;) {
    std::uint8_t key[8];
    record_id id{};
    status_t st = host::yzigetn(e->index_cursor, 0, key, &id);
    std::int32_t length = static_cast<std::int32_t>(e->record_length);
    record = nullptr;
    if (st_code(st) == st_code(host::RS_END)) {
      status_t next = e->candidate_plan != nullptr ? host::yoewnxt(q->open) : host::RS_NO_MORE_RANGES;
      if (st_code(next) == st_code(host::RS_NO_MORE_RANGES)) {
        record_id past{0, host::SLOT_AFTER_LAST, 0, host::POS_PAST_END};
        return host::yzread(h, &past, &record, &length);
      }
      if (next != 0) return next;
      continue;
    }
    if (st != 0) {
      if (io_failure(st)) s->state |= host::MS_DAMAGED_INDEX;
      return st;
    }
    h->request_state |= host::RQ_HOST_READ;
    if (reenter && (h->request_state & host::RQ_SKIP) == 0) engine_call_guard::reenter();
    if (++e->reads > e->yield_interval) {
      e->reads = 0;
      host::vtdoit();
    }
    id.position = host::POS_EXACT;
    st = host::yzread(h, &id, &record, &length);
    if (st_code(st) == st_code(host::SE_DELETED_RECORD) || st_code(st) == st_code(host::SE_BAD_ID) ||
        io_failure(st)) {
      s->state |= host::MS_DAMAGED_INDEX;
      return st;
    }
    if (st_failed(st) || st_code(st) == st_code(host::RS_END)) return st;
    if (byte == host::POS_SEQUENCE || byte == host::POS_FIRST) h->saved = h->current;
    if (wants_ids(h)) number_current(h);
    if (!filtering || qualifies(e, record)) return st;
  }
}

// The sequential read: the pinned page walked in place (page mode) while
// it has positions after the current one, the host reader otherwise (host
// mode, reading on from the noted position), until a record qualifies.
// Members that copy under the page lock are handed the copy (a skip, which
// delivers nothing, passes over records without copying them).
status_t read_in_sequence(record_get_request* q, engine_open_block* e, record_layer_handle* h,
                          std::uint8_t byte, std::uint8_t*& record) {
  member_shared_block* s = h->shared;
  if (byte == host::POS_NOTED) byte = h->noted.position;
  const bool page_mode_open = byte == host::POS_SEQUENCE;
  const bool filtering = (e->flags & host::EF_WHERE) != 0;
  status_t note = ST_OK;
  for (;;) {
    const bool on_page = page_mode_open && page_copy_possible(h) && (h->state & host::HS_WALK_PAGE) != 0 &&
                         h->page_buffer != nullptr && h->current.page != 0 &&
                         h->current.page == h->pinned_page && (s->options & host::MO_PACKED) != 0 &&
                         h->current.slot < page_end(h);
    if (on_page) {
      ++h->current.slot;
      h->current_slot_copy = h->current.slot;
      h->current.position = 0;
      std::int32_t index = position_index(h, h->current.slot);
      if (index < 0 || position_deleted(h, static_cast<std::uint32_t>(index))) continue;
      h->saved = h->current;
      record = h->first_record + static_cast<std::size_t>(index) * s->record_length;
      h->fast_offset = static_cast<std::uint32_t>(record - h->page_buffer);
      h->fast_next_slot = h->current.slot;
      note = ST_OK;
      if (copies_under_lock(h)) {
        if ((h->request_state & host::RQ_SKIPPING) == 0) {
          note = copy_under_page_lock(e, h, record, record);
          if ((note & host::RS_DELIVERS) == 0 && st_failed(note)) return note;
        }
      } else if (subset_copy(h)) {
        record = copy_subset(e, h, record);
      }
      if (wants_ids(h)) number_current(h);
      if (!filtering) {
        install_fast_get_next(h);
        return note;
      }
    } else {
      h->request_state |= host::RQ_HOST_READ;
      note = ST_OK;
      if ((h->request_state & host::RQ_SKIP) == 0) engine_call_guard::reenter();
      if (++e->reads > e->yield_interval) {
        e->reads = 0;
        host::vtdoit();
      }
      record = nullptr;
      std::int32_t length = static_cast<std::int32_t>(e->record_length);
      status_t st = host::yzread(h, byte == host::POS_FIRST ? &h->noted : nullptr, &record, &length);
      h->noted.position = host::POS_SEQUENCE;
      if (st != 0) return st;
      if (byte == host::POS_SEQUENCE || byte == host::POS_FIRST) h->saved = h->current;
      byte = host::POS_SEQUENCE;
      if (wants_ids(h)) number_current(h);
      if (!filtering) {
        install_fast_get_next(h);
        return ST_OK;
      }
    }
    if (qualifies(e, record)) return note;
    if (program_ended(e)) return host::RS_END;
  }
  (void)q;
}

status_t skip(record_get_request* q, engine_open_block* e, record_layer_handle* h) {
  if (q->number < 0) return host::RS_OUT_OF_RANGE;
  // The whole 64-bit count is skipped.
  std::uint64_t remaining = static_cast<std::uint64_t>(q->number);
  const bool filtering = (e->flags & host::EF_WHERE) != 0;
  h->request_state |= host::RQ_SKIP;
  const std::uint16_t level = h->record_lock_level;
  h->record_lock_level = 0;
  q->kind = host::GET_SEQUENCE;
  h->noted.position = host::POS_SEQUENCE;
  status_t st = ST_OK;
  auto cell = [&] { return reinterpret_cast<get_routine*>(h->cells->cells[host::CELL_GET_NEXT]); };
  while (remaining > 0) {
    h->request_state |= host::RQ_HOST_READ | (filtering ? 0 : host::RQ_SKIPPING);
    get_routine* next = cell();
    st = next == nullptr ? ST_NO_ROUTINE : next(q);
    if (st_code(st) == st_code(host::RS_REJECTED)) continue;
    if (st != 0) break;
    --remaining;
  }
  reset_get_next(h);
  if (st == 0 || st_code(st) == st_code(host::RS_REJECTED)) {
    if ((h->state & host::HS_READ_PINNED) == 0)
      h->state = static_cast<std::uint16_t>(h->state & ~host::HS_WALK_PAGE);
    h->record_lock_level = level;
    h->request_state &= ~host::RQ_SKIPPING;
    do {
      h->request_state |= host::RQ_HOST_READ;
      get_routine* next = cell();
      st = next == nullptr ? ST_NO_ROUTINE : next(q);
    } while (st_code(st) == st_code(host::RS_REJECTED));
  } else {
    h->state = static_cast<std::uint16_t>(h->state & ~host::HS_WALK_PAGE);
    h->record_lock_level = level;
    h->request_state &= ~(host::RQ_SKIP | host::RQ_SKIPPING);
  }
  h->request_state &= ~host::RQ_SKIP;
  q->kind = host::GET_SKIP;
  return st;
}

status_t get(record_get_request* q, engine_open_block* e, record_layer_handle* h, std::uint8_t*& record) {
  member_shared_block* s = h->shared;
  reset_get_next(h);
  status_t reset = reset_index_state(e, h, false);
  if (reset != 0) return reset;
  blank_last_field(q->open, e, h);
  ++e->reads;
  // The host marks a record it delivers flagged deleted.
  e->flags &= ~host::EF_DELETED;
  record_id id{};
  std::uint8_t byte = byte_of_kind(q->kind, true);
  if (byte == 0) {
    switch (q->kind) {
      case host::GET_BY_ID:
        if (q->id_in == nullptr) return host::RS_OUT_OF_RANGE;
        id = from_caller(q->id_in);
        byte = id.position == host::POS_PAST_END ? host::POS_PAST_END : relation(q);
        break;
      case host::GET_BY_NUMBER:
        byte = relation(q);
        break;
      case host::GET_SAVED: {
        const record_id& saved = h->saved;
        if (saved.page == 0 && saved.slot == 0 && saved.generation == 0 && saved.position == 0) {
          h->current = record_id{0, host::SLOT_BEFORE_FIRST, 0, 0};
          h->number = 0;
          return host::RS_POSITIONED_BEFORE_FIRST;
        }
        id = saved;
        byte = host::POS_EXACT;
        break;
      }
      case host::GET_EXACT:
        if (q->id_in == nullptr) return host::RS_OUT_OF_RANGE;
        id = from_caller(q->id_in);
        byte = host::POS_EXACT;
        break;
      case host::GET_SKIP:
        return skip(q, e, h);
      default:
        return host::RS_UNKNOWN_KIND;
    }
    if ((q->kind == host::GET_BY_ID || q->kind == host::GET_BY_NUMBER) && e->index_cursor != nullptr)
      return host::RS_NOT_SUPPORTED;
    if (q->kind == host::GET_BY_NUMBER) {
      status_t st = placed_number(h, q->number, id, byte);
      if (st != 0) return st;
      byte = id.position;
    }
  }
  if (damaged(s)) return host::RS_DAMAGED;
  if (e->index_cursor != nullptr) {
    // Reads in sequence follow the index; "7" starts it again; "8"
    // re-reads the current record. The next record by the index alone (no
    // per-record WHERE) runs the loop inside the call as it stands.
    const bool plain = (e->flags & host::EF_WHERE) == 0;
    if (byte == host::POS_NOTED && h->noted.position != host::POS_PREVIOUS)
      return index_loop(q, e, h, h->noted.position, record,
                        !(plain && h->noted.position == host::POS_SEQUENCE));
    if (byte == host::POS_SEQUENCE) return index_loop(q, e, h, byte, record, !plain);
    if (byte == host::POS_FIRST) {
      rebuild_removed_program(e);
      status_t st = rewind_index(q, e, h);
      if (st != 0) return st;
      return index_loop(q, e, h, host::POS_SEQUENCE, record);
    }
    if ((byte == host::POS_PREVIOUS || byte == host::POS_NOTED) && h->current.page != 0) {
      record_id at = h->current;
      at.position = host::POS_EXACT;
      record = nullptr;
      std::int32_t length = static_cast<std::int32_t>(e->record_length);
      status_t st = host::yzread(h, &at, &record, &length);
      if (st_code(st) == st_code(host::SE_DELETED_RECORD)) return index_loop(q, e, h, host::POS_SEQUENCE, record);
      if (st != 0 && (st & host::RS_DELIVERS) == 0) return st;
      if (wants_ids(h)) number_current(h);
      if (e->candidate_plan != nullptr && (e->flags & host::EF_WHERE) != 0 && judged(st) && !qualifies(e, record))
        st = host::RS_REJECTED;
      return st;
    }
    if (byte != host::POS_EXACT) return host::RS_NOT_SUPPORTED;
  }
  if (byte == host::POS_SEQUENCE || byte == host::POS_NOTED) return read_in_sequence(q, e, h, byte, record);
  if (where_active(e)) {
    if (byte != host::POS_FIRST && byte != host::POS_EXACT && byte != host::POS_PREVIOUS)
      return host::RS_NOT_SUPPORTED;
    if (byte == host::POS_FIRST) {
      rebuild_removed_program(e);
      h->noted = record_id{0, 0, 0, host::POS_FIRST};
      return read_in_sequence(q, e, h, host::POS_FIRST, record);
    }
  }
  id.position = byte;
  // Straight from the pinned page: a packed position of it that holds a
  // record of the member. Slot 0 and the bitmap's slots name none.
  std::int32_t index = -1;
  bool direct = (h->state & host::HS_READ_PINNED) != 0 && (s->options & host::MO_PACKED) != 0 &&
                (byte == host::POS_EQUAL || byte == host::POS_INDEX_EQUAL || byte == host::POS_EXACT) &&
                s->first_page != 0 && h->page_buffer != nullptr && id.page == h->pinned_page &&
                !(id.page == s->first_page && id.slot < s->first_slot) && id.slot >= 1 &&
                id.slot <= page_end(h) && (index = position_index(h, id.slot)) >= 0 &&
                !position_deleted(h, static_cast<std::uint32_t>(index));
  status_t st = ST_OK;
  if (direct && !page_copy_possible(h)) direct = false;
  if (direct) {
    record = h->first_record + static_cast<std::size_t>(index) * s->record_length;
    const std::uint32_t offset = static_cast<std::uint32_t>(record - h->page_buffer);
    // A refused page lock leaves the open where it stood.
    if (copies_under_lock(h)) {
      st = copy_under_page_lock(e, h, record, record);
      if ((st & host::RS_DELIVERS) == 0 && st_failed(st)) return st;
    } else if (subset_copy(h)) {
      record = copy_subset(e, h, record);
    }
    h->current = record_id{id.page, id.slot, 0, 0};
    h->current_slot_copy = id.slot;
    h->fast_offset = offset;
    h->noted.position = host::POS_SEQUENCE;
    h->state = static_cast<std::uint16_t>(h->state & ~host::HS_WALK_PAGE);
    h->request_state &= 0xf00ffcfbu;
  } else {
    h->request_state |= host::RQ_HOST_READ;
    record = nullptr;
    std::int32_t length = static_cast<std::int32_t>(e->record_length);
    st = host::yzread(h, &id, &record, &length);
    if (st != 0 && (st & host::RS_DELIVERS) == 0) return st;
  }
  if (wants_ids(h)) number_current(h);
  if ((e->flags & host::EF_WHERE) != 0 && byte != host::POS_EXACT && judged(st) && !qualifies(e, record))
    st = host::RS_REJECTED;
  if ((e->flags & host::EF_DELETED) != 0) {
    q->flags |= host::GET_DELETED;
    st = host::RS_DELIVERED_DELETED;
  }
  return st;
}

// The open a request names, when it still has its blocks: a request on a
// closed open (its engine block freed, +0xe8 0) reaches none.
bool usable_open(const host_open_record* open) {
  return open != nullptr && open->engine != nullptr && open->engine->handle != nullptr &&
         open->engine->handle->shared != nullptr;
}
bool usable(const record_get_request* q) { return q != nullptr && usable_open(q->open); }

}  // namespace

extern "C" status_t e7oget(record_get_request* q) {
  if (!usable(q)) return host::RS_NO_SHARED_BLOCK;
  engine_open_block* e = q->open->engine;
  record_layer_handle* h = e->handle;
  h->add_request = q;
  const std::int32_t kind = q->kind;
  const bool skipping = (h->request_state & host::RQ_SKIP) != 0;
  std::uint8_t* record = nullptr;
  status_t st;
  if (skipping) {
    st = get(q, e, h, record);
  } else {
    engine_call_guard guard;
    st = get(q, e, h, record);
  }
  if (kind == host::GET_SKIP) {
    h->add_request = nullptr;
    return st == 0 ? 0 : recorded(e, st);
  }
  if (st == 0 || (st & host::RS_DELIVERS) != 0) {
    q->record = record;
    if (wants_ids(h)) {
      to_caller(h->current, h->id_out);
      q->id_out = h->id_out;
      q->number = h->number;
    }
  } else {
    q->record = nullptr;
    q->id_out = nullptr;
  }
  q->kind = kind;
  h->noted.position = host::POS_SEQUENCE;
  h->add_request = nullptr;
  if (e->reads > e->yield_interval) {
    e->reads = 0;
    host::vtdoit();
  }
  return st == 0 ? 0 : recorded(e, st);
}

extern "C" status_t e7opnt(record_get_request* q) {
  if (!usable(q)) return host::RS_NO_SHARED_BLOCK;
  engine_open_block* e = q->open->engine;
  record_layer_handle* h = e->handle;
  engine_call_guard guard;
  rebuild_removed_program(e);
  record_id id{};
  std::uint8_t byte = byte_of_kind(q->kind, false);
  if (byte == 0) {
    switch (q->kind) {
      case host::GET_BY_ID:
        if (q->id_in == nullptr) return recorded(e, host::RS_OUT_OF_RANGE);
        id = from_caller(q->id_in);
        byte = id.position == host::POS_PAST_END ? host::POS_PAST_END : relation(q);
        break;
      case host::GET_BY_NUMBER:
        byte = relation(q);
        break;
      default:
        return recorded(e, host::RS_UNKNOWN_KIND);
    }
  }
  // Every kind: a damaged member is not positioned in, and a fast get-next
  // routine left by the last read must not go on from its old page.
  if (damaged(h->shared)) return recorded(e, host::RS_DAMAGED);
  reset_get_next(h);
  // With an index cursor the position is the cursor's: kind 1 rewinds it,
  // kind 9 leaves it; only kind 7 positions by id.
  if (e->index_cursor != nullptr && q->kind != host::GET_PREVIOUS) {
    if (damaged(h->shared)) return recorded(e, host::RS_DAMAGED);
    reset_get_next(h);
    if (q->kind == host::GET_SEQUENCE) return 0;
    if (q->kind == host::GET_FIRST) {
      h->noted.position = host::POS_SEQUENCE;
      status_t st = rewind_index(q, e, h);
      return st == 0 ? 0 : recorded(e, st);
    }
    return recorded(e, host::RS_NOT_SUPPORTED);
  }
  if (q->kind == host::GET_BY_NUMBER) {
    status_t st = reset_index_state(e, h, true);
    if (st != 0) return recorded(e, st);
    st = placed_number(h, q->number, id, byte);
    if (st != 0) return recorded(e, st);
    byte = id.position;
  }
  id.position = byte;
  std::uint8_t be[8];
  to_caller(id, be);
  return recorded(e, yzrpnt(h, be));
}

extern "C" status_t e7onote(record_get_request* q) {
  if (!usable(q)) return host::RS_NO_SHARED_BLOCK;
  engine_open_block* e = q->open->engine;
  record_layer_handle* h = e->handle;
  // The record layer's note: the id, or where the open stands.
  status_t st = yzrnote(h, q->id_out);
  if (st != 0) {
    q->number = 0;
    return recorded(e, st);
  }
  if ((q->open->options & host::HO_NO_IDS) != 0 && (h->shared->options & host::MO_NUMBERS) != 0)
    yzrrd2n(h, nullptr, nullptr, &h->number);
  q->number = h->number;
  return ST_OK;
}

// The id of number +0x10 into the buffer at +8. A number below 1, or any
// number while the count is unknown, is refused rather than answered with
// an id that names no record.
extern "C" status_t e7on2rd(record_get_request* q) {
  if (!usable(q)) return host::RS_NO_SHARED_BLOCK;
  record_layer_handle* h = q->open->engine->handle;
  record_id id{};
  status_t st = number_to_id(h, q->number, id);
  if (!st_failed(st)) {
    if (id.position != host::POS_PAST_END) id.position = 0;
    to_caller(id, q->id_out);
  }
  return st;
}

extern "C" status_t e7owho(host_open_record* open, std::uint32_t* word) {
  if (word == nullptr) return host::RS_NO_SHARED_BLOCK;
  if (!usable_open(open)) {
    *word = 0;
    return host::RS_NO_SHARED_BLOCK;
  }
  *word = open->engine->handle->identity;
  return ST_OK;
}

extern "C" status_t yoegtnf(record_get_request* q) {
  record_layer_handle* h = q->open->engine->handle;
  const member_shared_block* s = h->shared;
  ++h->current.slot;
  h->current_slot_copy = h->current.slot;
  h->saved = h->current;  // the last record read in sequence
  h->fast_offset += s->record_length;
  q->record = h->page_buffer + h->fast_offset;
  if (wants_ids(h)) {
    if (s->record_count != host::UNKNOWN_COUNT) ++h->number;
    q->number = h->number;
    to_caller(h->current, h->id_out);
    q->id_out = h->id_out;
  }
  if (h->current.slot >= page_end(h)) reset_get_next(h);
  return ST_OK;
}

extern "C" status_t yoegtnd(record_get_request* q) {
  record_layer_handle* h = q->open->engine->handle;
  const member_shared_block* s = h->shared;
  if (s->record_count != host::UNKNOWN_COUNT)
    h->number += static_cast<std::int32_t>(h->fast_next_slot - h->current.slot);
  h->current.slot = static_cast<std::uint16_t>(h->fast_next_slot);
  h->current_slot_copy = h->current.slot;
  h->saved = h->current;
  q->record = h->page_buffer + h->fast_offset;
  if (wants_ids(h)) {
    q->number = h->number;
    to_caller(h->current, h->id_out);
    q->id_out = h->id_out;
  }
  const std::uint32_t end = page_end(h);
  std::uint32_t next = h->fast_next_slot, offset = h->fast_offset;
  for (;;) {
    ++next;
    offset += s->record_length;
    if (next > end) {
      reset_get_next(h);
      return ST_OK;
    }
    std::int32_t index = position_index(h, next);
    if (index >= 0 && !position_deleted(h, static_cast<std::uint32_t>(index))) break;
  }
  h->fast_next_slot = next;
  h->fast_offset = offset;
  return ST_OK;
}

}  // namespace recs
