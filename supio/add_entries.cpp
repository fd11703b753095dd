// The add entries of e7iotbl: e7oadd adds one record of an open member
// under the member-set and member locks (first write of the open, sort
// indicator, constraints, the add itself, the audit record); e7oaddl is the
// locate-mode add.
#include "host/kernel_tasks.h"
#include "host/status.h"
#include "host/storage_engine.h"
#include "host/engine_close.h"
#include "supio/records.h"

namespace recs {

namespace {

constexpr status_t AUDIT_KEEPS_MEMBER_A = 0x8001f853;
constexpr status_t AUDIT_KEEPS_MEMBER_B = 0x80000803;

// Compared by st_code, so the answer depends on the code part of a status alone. e7oadd asks this
// after a nonzero result: for these four codes open->record stays set, for other codes a member
// with option bit 0x40 has it cleared.
bool leaves_record(status_t st) {
  status_t c = st_code(st);
  return c == st_code(host::SE_FULL) || c == st_code(0x80021082) || c == st_code(0x800210a9) ||
         c == st_code(0x8001f819);
}

// Expects e7oadd to have settled the locks already, since it takes none itself. The early returns
// come before adds_under_way is raised; after that, failures leave by break, so the one decrement
// at the bottom balances the count on each path.
status_t add_under_locks(record_add_request* r, engine_open_block* e, record_layer_handle* h) {
  member_shared_block* s = h->shared;
  host_open_record* open = r->open;
  if ((h->state & host::HS_CHANGES) != 0 && (s->transform_flags & host::TF_LOCATE_MODE) == 0)
    return host::RS_NOT_SUPPORTED;
  if (damaged(s) || (s->linked != nullptr && damaged(s->linked))) return host::RS_DAMAGED;
  status_t result = pass_count_limit(h);
  if (result != 0) return result;
  ++s->adds_under_way;
  do {
    bool first_write = false;
    // The two open-for-write bits are tested separately but share one yzrwocb call. Once both are
    // set, later adds skip that call until something clears them.
    if (s->index_count != 0 && (s->state & host::MS_INDEX_WRITE_OPEN) == 0) {
      s->state |= host::MS_INDEX_WRITE_OPEN;
      first_write = true;
    }
    if ((s->state & host::MS_WRITE_OPEN) == 0) {
      s->state |= host::MS_WRITE_OPEN;
      first_write = true;
    }
    if (first_write && (result = host::yzrwocb(h, 0)) != 0) break;
    if (s->sort_stamp != 0 && (h->state & host::HS_CHANGES) == 0) {
      e->flags |= host::EF_INFO57;
      status_t st = host::e7oinfo(open, 57, 0);
      if (st_failed(st)) {
        result = st;
        break;
      }
    }
    // Any nonzero answer from yoeadic, a note as well as a failure, skips the add and becomes the
    // result. Control still reaches the audit step below, unlike the breaks above, which bypass
    // it.
    status_t checked = ST_OK;
    if ((h->request_state & host::RQ_NO_CONSTRAINTS) == 0 && s->constraints != 0) checked = host::yoeadic(r);
    if (checked != 0) {
      result = checked;
    } else {
      // The handle points at the caller's request only while the add runs; it is cleared straight
      // afterwards so that no pointer to the request outlives the call.
      h->add_request = r;
      // EF_DELETED is rewritten for each add, so a deleted mark from an earlier record does not
      // carry over to this one.
      e->flags =
          (e->flags & ~host::EF_DELETED) | ((r->add_flags & host::ADD_DELETED) != 0 ? host::EF_DELETED : 0);
      std::uint8_t id[8];
      if (s->index_count != 0 && (h->request_state & host::RQ_ADD_PLAIN) == 0)
        result = host::yoeiadd(e, open->record, id);
      else
        result = yzradd(h, open->record, static_cast<std::int32_t>(e->record_length), id);
      h->add_request = nullptr;
      if (!st_failed(result) && wants_ids(h)) {
        to_caller(h->current, h->id_out);
        r->id = h->id_out;
        r->number = h->number;
      } else if ((s->options & host::MO_NUMBER_INDEX) != 0) {
        h->index_copy = s->current_entry;
        --h->index_count_copy;
      }
    }
    if ((s->read_options & host::RO_AUDIT) != 0) {
      h->audit = host::audit_block{st_failed(result) ? host::AUDIT_FAILED_ADD : host::AUDIT_ADD, open->record,
                                   result};
      status_t a = host::yzalog(&h->audit);
      if (st_failed(a)) {
        // These two codes spare the member the damaged state, but the audit's failure still
        // replaces the add's result.
        if (st_code(a) != st_code(AUDIT_KEEPS_MEMBER_A) && st_code(a) != st_code(AUDIT_KEEPS_MEMBER_B))
          s->state |= host::MS_DAMAGED;
        // The audit's failure becomes the result: the add's own status is
        // logged first so it is not lost.
        host::yprrlog(e->log, result);
        result = a;
      } else if (a > 0) {
        host::yprrlog(e->log, a);
      }
    }
    // Only a wholly clean add (result 0) that brings an indexed member exactly to its limit is
    // turned into the limit note; the record has been added by then.
    if (s->record_count == h->count_limit && result == 0 && s->index_count != 0) {
      host::yzrslm(h, 1, 0);
      result = host::RS_LIMIT_NOTE;
    }
  } while (false);
  --s->adds_under_way;
  return result;
}

}  // namespace

extern "C" status_t e7oadd(record_add_request* r) {
  engine_call_guard guard;
  host_open_record* open = r->open;
  engine_open_block* e = open->engine;
  record_layer_handle* h = e->handle;
  member_shared_block* s = h->shared;
  if (s == nullptr) return recorded(e, host::RS_NO_SHARED_BLOCK);
  host_lock* set_lock = &e->file_block->member_set_lock;
  bool set_taken = false;
  // When the caller already holds the set lock, set_taken stays false and the lock is left to its
  // holder. The set lock is taken before the member lock, and released after it.
  if ((s->constraints & 0x20) != 0 && (h->lock_bits & host::HL_NO_MEMBER_LOCK) == 0 &&
      (h->request_state & host::RQ_NO_CONSTRAINTS) == 0 &&
      st_code(host::wtstid(set_lock, 1)) != ST_LOCK_HELD_BY_CALLER) {
    status_t st = take_lock(set_lock);
    if (st != 0) return recorded(e, st);
    set_taken = true;
  }
  if ((h->lock_bits & host::HL_NO_MEMBER_LOCK) == 0) {
    status_t st = take_lock(&s->member_lock);
    if (st != 0) {
      if (set_taken) give_lock(set_lock);
      return recorded(e, st);
    }
    h->lock_bits = static_cast<std::uint16_t>(h->lock_bits | host::HL_MEMBER_LOCK);
  }
  status_t result = add_under_locks(r, e, h);
  if (result != 0 && !leaves_record(result) && (s->options & 0x40) != 0) open->record = nullptr;
  if ((h->lock_bits & host::HL_MEMBER_LOCK) != 0) {
    give_lock(&s->member_lock);
    h->lock_bits = static_cast<std::uint16_t>(h->lock_bits & ~host::HL_MEMBER_LOCK);
  }
  if (set_taken) give_lock(set_lock);
  return recorded(e, result);
}

extern "C" status_t e7oaddl(record_add_request* r) {
  status_t st = yzraddl(r);
  return st == 0 ? 0 : host::yoerc(r->open->engine, st);
}

}  // namespace recs
