// e7oclos ends an open of a member; e7oforc forces a member to disk without
// closing it.
//
// Every step of the close runs even after an earlier failure, and the result
// is the first failure in a fixed order of priority. What the member's
// opens share (its header, forced pages, companion members, its shared work
// areas) is written or freed only under the member lock: a close whose lock
// was refused does only the open's own work. The member's locate-mode bit
// is the member's (every open's adds test it), so a close leaves it alone.
#include <cstring>

#include "host/kernel_members.h"
#include "host/kernel_messages.h"
#include "host/status.h"
#include "host/storage_engine.h"
#include "supio/header_records.h"
#include "supio/index_metadata.h"
#include "supio/records.h"

namespace recs {

namespace {

bool eye_catcher_ok(const engine_open_block* e) { return std::memcmp(e->eye_catcher, "O604", 4) == 0; }

// Deletes the AUDIT and BACKUP companions of the member named by block.
status_t delete_companions(const char* block) {
  status_t kept = ST_OK;
  for (const char* type : {"AUDIT   ", "BACKUP  "}) {
    char copy[host::MEMBER_NAME_BLOCK];
    std::memcpy(copy, block, sizeof copy);
    std::memcpy(copy + host::MEMBER_TYPE_OFFSET, type, 8);
    if (host::wcexist(copy) != 0) continue;
    status_t st = host::wcdel(copy, 0, 0);
    if (kept == ST_OK && st != ST_OK) kept = st;
  }
  return kept;
}

constexpr status_t SUBSTITUTE_MEMBER = 0x00400000;  // the failure's message names the member
constexpr status_t INDEX_FAILURE = static_cast<status_t>(0x80021040);

// The member named in a message: the open's member-name block, typed
// "INDEX" when an index failure found the member damaged by its index.
void substitute_member(const engine_open_block* e, const member_shared_block* s, status_t result) {
  char block[host::MEMBER_NAME_BLOCK];
  std::memcpy(block, e->member_name, sizeof block);
  const bool index_damage = s != nullptr && ((s->state & 0x0c) == 0x08 || (s->state & 0x03) == 0x02);
  if ((result & ~SUBSTITUTE_MEMBER) == INDEX_FAILURE && index_damage)
    std::memcpy(block + host::MEMBER_TYPE_OFFSET, "INDEX   ", 8);
  host::wrmksub(1, block, static_cast<std::int32_t>(sizeof block), nullptr, 0);
}

}  // namespace

extern "C" status_t e7oclos(host::host_open_record* open, std::int32_t flags) {
  if (open == nullptr || open->engine == nullptr) return host::RS_BAD_CODE;
  engine_open_block* e = open->engine;
  if ((e->flags & host::EF_CLOSED) != 0) return ST_OK;
  engine_call_guard guard;
  if (!eye_catcher_ok(e)) return host::yoerc(e, host::RS_BAD_CODE);
  record_layer_handle* h = e->handle;
  member_shared_block* s = h == nullptr ? nullptr : h->shared;

  status_t lock_status = ST_OK, index_metadata = ST_OK, companions = ST_OK, header_update = ST_OK,
           force = ST_OK, headers = ST_OK, record_locks = ST_OK, note = ST_OK;
  bool dropped_final = false;
  bool member_locked = false, taken = false;
  if ((e->flags & host::EF_NO_MEMBER_WORK) == 0 && s != nullptr) {
    const bool last = s->open_count <= 1;
    if ((flags & host::CLOSE_FINAL) != 0 && !last) {
      flags &= ~host::CLOSE_FINAL;
      dropped_final = true;
      h->record_lock_level = 0;
    }
    member_locked = (h->lock_bits & (host::HL_MEMBER_LOCK | host::HL_NO_MEMBER_LOCK)) != 0;
    if (!member_locked) {
      status_t st = take_lock(&s->member_lock);
      if (st_failed(st)) {
        lock_status = st;
      } else {
        h->lock_bits = static_cast<std::uint16_t>(h->lock_bits | host::HL_MEMBER_LOCK);
        member_locked = taken = true;
      }
    }
    if ((h->state & host::HS_CHANGES) != 0 && (s->options & 0x22) == 0 && s->member_type == 0 && !damaged(s))
      record_locks = host::yzrlrem(h);
    h->request_state |= host::RQ_CLOSING;
    if (member_locked) {
      if ((e->flags & host::EF_INDEX_DEFINITIONS) != 0) index_metadata = yzrsimd(open);
      if (h->cleared_by_add != 0) note = host::RS_CLOSE_NOTE;
      // Companions go only with the last open, which no other open can
      // still be using.
      if ((e->flags & host::EF_DELETE_COMPANIONS) != 0 && (flags & host::CLOSE_FINAL) == 0 && last)
        companions = delete_companions(e->member_name);
      const bool changed =
          (h->state & host::HS_CHANGES) != 0 || (h->request_state & host::RQ_HEADER_CHANGED) != 0;
      if ((e->close_options & 0x01) == 0 && (flags & host::CLOSE_FINAL) == 0 && changed &&
          (s->read_options & host::RO_WHOLE) == 0)
        header_update = host::yoeuhdr(e);
      if ((flags & host::CLOSE_FINAL) == 0 && (changed || (s->state & host::MS_DAMAGED) != 0))
        force = host::yzrforc(open);
    }
    if ((h->request_state & host::RQ_HEADERS_ON) != 0) {
      header_record_request q{};
      q.open = open;
      q.code = host::HDR_TERM;
      headers = yzrhset(&q);
    }
    // A directory changed outside header-record processing (rebuilt from
    // the pages of a member that had none stored) is stored by the close.
    if (member_locked && headers == ST_OK && h->header != nullptr &&
        (s->transform_flags & host::TF_DIRECTORY_CHANGED) != 0 && !damaged(s))
      headers = save_directory(h);
  }
  status_t result = ST_OK;
  for (status_t st : {lock_status, record_locks, force, headers, companions, index_metadata, header_update})
    if (result == ST_OK && st != ST_OK) result = st;
  if (result == ST_OK) result = note;
  if (result == ST_OK && dropped_final) result = host::RS_FINAL_IGNORED;
  if (taken) {
    // yzrclos takes the lock itself for the last-open test.
    h->lock_bits = static_cast<std::uint16_t>(h->lock_bits & ~host::HL_MEMBER_LOCK);
    give_lock(&s->member_lock);
  }
  // A failure whose message names the member, and the note, get the
  // member-name block as their substitution before the layer goes.
  if ((result & SUBSTITUTE_MEMBER) != 0 && st_failed(result)) {
    substitute_member(e, s, result);
    result &= ~SUBSTITUTE_MEMBER;
  } else if (result == host::RS_CLOSE_NOTE) {
    substitute_member(e, s, result);
  }
  status_t closed = h == nullptr ? ST_OK : yzrclos(open, flags);
  if (result == ST_OK || (result == host::RS_CLOSE_NOTE && closed != ST_OK)) result = closed;
  e->flags |= host::EF_CLOSED;
  return result;
}

extern "C" status_t e7oforc(host::host_open_record* open) {
  if (open == nullptr || open->engine == nullptr) return host::RS_BAD_CODE;
  engine_open_block* e = open->engine;
  engine_call_guard guard;
  if (!eye_catcher_ok(e) || e->handle == nullptr || e->handle->shared == nullptr)
    return host::yoerc(e, host::RS_BAD_CODE);
  record_layer_handle* h = e->handle;
  member_shared_block* s = h->shared;
  status_t st = ST_OK;
  if ((h->state & host::HS_CHANGES) != 0 && (s->options & 0x22) == 0 && s->member_type == 0 && !damaged(s))
    st = host::yzrlrem(h);
  if (st != ST_OK) return recorded(e, st);
  h->request_state |= host::RQ_CLOSING;
  if ((h->request_state & host::RQ_HEADER_CHANGED) == 0 && (h->state & host::HS_CHANGES) == 0)
    return recorded(e, host::yzrunlk(h));
  bool taken = false;
  if ((h->lock_bits & (host::HL_MEMBER_LOCK | host::HL_NO_MEMBER_LOCK)) == 0) {
    st = take_lock(&s->member_lock);
    if (st_failed(st)) return recorded(e, st);
    h->lock_bits = static_cast<std::uint16_t>(h->lock_bits | host::HL_MEMBER_LOCK);
    taken = true;
  }
  st = host::yoeuhdr(e);
  if (st == ST_OK) st = host::yzrforc(open);
  if (st == ST_OK) h->request_state &= ~host::RQ_HEADER_CHANGED;
  if (taken) {
    h->lock_bits = static_cast<std::uint16_t>(h->lock_bits & ~host::HL_MEMBER_LOCK);
    give_lock(&s->member_lock);
  }
  return recorded(e, st);
}

}  // namespace recs
