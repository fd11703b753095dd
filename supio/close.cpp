// e7oclos ends an open of a member; e7oforc forces a member to disk without
// closing it.
//
// Every step of the close runs even after an earlier failure, and the result
// is the first failure in a fixed order of priority. What the member's
// opens share (its header, forced pages, companion members, its shared work
// areas) is written or freed only under the member lock: a close whose lock
// was refused does only the open's own work. The member's locate-mode bit
// is the member's (every open's adds test it), so a close leaves it alone.
// The open's own closes (its constraint checking, indexes and audit trail)
// run whatever the locks answered.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "host/engine_close.h"
#include "host/engine_trace.h"
#include "host/kernel_members.h"
#include "host/kernel_messages.h"
#include "host/kernel_tasks.h"
#include "host/libraries.h"
#include "host/record_host_services.h"
#include "host/status.h"
#include "host/storage_engine.h"
#include "host/supervisor_messages.h"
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

// The member named in a message: the open's member-name block with its
// library's alias, typed "INDEX" when an index failure found the member
// damaged by its index. It is prepared while the member's blocks exist and
// handed to the message service with name_member.
struct member_name_block {
  char bytes[host::MEMBER_NAME_BLOCK];
};
member_name_block prepare_member_name(const host::host_open_record* open, const member_shared_block* s,
                                      status_t result) {
  member_name_block b;
  std::memcpy(b.bytes, open->engine->member_name, sizeof b.bytes);
  if (open->library_reference != nullptr) {
    char alias[8];
    std::memset(alias, ' ', sizeof alias);
    std::int32_t n = 0;
    if (host::yhlalia(open->library_reference, alias, sizeof alias, &n) == ST_OK) std::memcpy(b.bytes, alias, 8);
  }
  const bool index_damage = s != nullptr && ((s->state & 0x0c) == 0x08 || (s->state & 0x03) == 0x02);
  if ((result & ~SUBSTITUTE_MEMBER) == INDEX_FAILURE && index_damage)
    std::memcpy(b.bytes + host::MEMBER_TYPE_OFFSET, "INDEX   ", 8);
  return b;
}
void name_member(const member_name_block& b) {
  host::wrmksub(1, b.bytes, static_cast<std::int32_t>(sizeof b.bytes), nullptr, 0);
}

// Where the member name lies in the member-name block (the name the
// close's trace lines show).
constexpr std::size_t MEMBER_NAME_OFFSET = 0x16;
constexpr std::size_t MEMBER_NAME_LENGTH = host::MEMBER_TYPE_OFFSET - MEMBER_NAME_OFFSET;

// One trace line of the close (trace message 25): the host's format for
// the step with %1 replaced by the open's member name, on the open's log.
void close_trace(const engine_open_block* e, std::int32_t step) {
  if (e->file_block == nullptr || e->file_block->trace_level != 1) return;
  const char* format = host::yhedmsg(host::CLOSE_TRACE_MESSAGE, step, "supio/src/yoeclos");
  std::string name(e->member_name + MEMBER_NAME_OFFSET, MEMBER_NAME_LENGTH);
  name.erase(std::find(name.begin(), name.end(), '\0'), name.end());
  while (!name.empty() && name.back() == ' ') name.pop_back();
  std::string line;
  if (format == nullptr) {
    line = "close step " + std::to_string(step) + ": " + name;
  } else {
    for (const char* f = format; *f != '\0' && line.size() < 1024; ++f) {
      if (f[0] == '%' && f[1] == '1') {
        line += name;
        ++f;
      } else {
        line += *f;
      }
    }
  }
  host::ypsnlog(e->log, line.data(), static_cast<std::int32_t>(line.size()));
  host::yhedmbf(host::CLOSE_TRACE_MESSAGE, step);
}

// Whether the compression statistics note is wanted: option 4218 set to 0
// (or not set) with no lock failure, or else option 4163 naming the note's
// debug switch in any case. A missing option is no failure; the number
// read's failure counts only when the text is not read.
bool compression_note_wanted(bool lock_failed, status_t& option_status) {
  double value = 0;
  status_t st = host::yyrngef(host::OPTION_COMPRESSION_NOTE, &value);
  if (st == ST_NOT_FOUND) st = ST_OK;
  option_status = st_failed(st) ? st : ST_OK;
  if (!st_failed(st) && value == 0 && !lock_failed) return true;
  char text[64] = {};
  std::int32_t length = 0;
  host::wrholds(1);
  st = host::yyrcgef(host::OPTION_DEBUG_NAME, text, sizeof text, &length);
  host::wrholds(0);
  option_status = ST_OK;
  if (st_failed(st) || length != 11) return false;
  static const char name[] = "YOE_COMPMSG";
  for (int i = 0; i < 11; ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != name[i]) return false;
  return true;
}

// Forces the open's indexes, their update stamp taking the member's. An
// index write that meets damage marks the member damaged by its index.
status_t force_indexes(engine_open_block* e, member_shared_block* s) {
  host::index_control_block* control = e->index_control;
  if (control == nullptr) return ST_OK;
  if (control->file != nullptr) {
    control->file->update_stamp = s->update_count;
    control->file->force_flag = 1;
  }
  status_t st = host::yziforc(control);
  if (io_failure(st)) s->state |= host::MS_DAMAGED_INDEX;
  return st;
}

// What each part of a close answered, kept apart so that the result is the
// first failure in a fixed order of priority whatever order the parts ran in.
struct close_statuses {
  status_t constraint = ST_OK, lock_status = ST_OK, index_close = ST_OK, record_locks = ST_OK, force = ST_OK,
           headers = ST_OK, companions = ST_OK, audit_close = ST_OK, id_cache = ST_OK, index_metadata = ST_OK,
           option_read = ST_OK, compression = ST_OK, header_update = ST_OK, note = ST_OK;

  // The first answer a slot gets is the one it keeps.
  static void keep(status_t& slot, status_t st) {
    if (slot == ST_OK) slot = st;
  }

  // The first failure by priority, else the close note, else the note that
  // a final close was not the last open's.
  status_t first(bool dropped_final) const {
    status_t result = ST_OK;
    for (status_t st : {constraint, lock_status, index_close, record_locks, force, headers, companions, audit_close,
                        id_cache, index_metadata, option_read, compression, header_update})
      if (result == ST_OK && st != ST_OK) result = st;
    if (result == ST_OK) result = note;
    if (result == ST_OK && dropped_final) result = host::RS_FINAL_IGNORED;
    return result;
  }
};

// The locks a close takes: the member-set lock and the member lock, and
// whether this close took each (and so gives it back).
struct close_locks {
  host_lock* set_lock = nullptr;
  bool set_taken = false;
  bool member_locked = false;
  bool taken = false;
};

// The member-set lock comes before the member lock: a member lock the open
// holds is given back first to keep that order.
void take_close_locks(engine_open_block* e, record_layer_handle* h, member_shared_block* s, close_locks& locks,
                      close_statuses& r) {
  if ((s->constraints & 0x20) != 0 && (h->lock_bits & host::HL_NO_MEMBER_LOCK) == 0 &&
      (e->flags & host::EF_NO_SET_LOCK) == 0 && locks.set_lock != nullptr &&
      st_code(host::wtstid(locks.set_lock, 1)) != ST_LOCK_HELD_BY_CALLER) {
    if ((h->lock_bits & host::HL_MEMBER_LOCK) != 0) {
      h->lock_bits = static_cast<std::uint16_t>(h->lock_bits & ~host::HL_MEMBER_LOCK);
      give_lock(&s->member_lock);
    }
    status_t st = take_lock(locks.set_lock);
    if (st_failed(st))
      r.lock_status = st;
    else
      locks.set_taken = true;
  }
  locks.member_locked = (h->lock_bits & (host::HL_MEMBER_LOCK | host::HL_NO_MEMBER_LOCK)) != 0;
  if (!locks.member_locked) {
    status_t st = take_lock(&s->member_lock);
    if (st_failed(st)) {
      close_statuses::keep(r.lock_status, st);
    } else {
      h->lock_bits = static_cast<std::uint16_t>(h->lock_bits | host::HL_MEMBER_LOCK);
      locks.member_locked = locks.taken = true;
    }
  }
}

// Constraint checking: the open's own always; the member's, which every
// open shares, only by the last open and under the member lock. A final
// close of a member whose set has constraints is refused as final.
void close_constraints(host::host_open_record* open, record_layer_handle* h, member_shared_block* s,
                       std::int32_t& flags, bool last, bool member_locked, close_statuses& r) {
  if (h->constraint_handle != nullptr) {
    r.constraint = host::yoecclo(open, h->constraint_handle);
    h->constraint_handle = nullptr;
  }
  if (last && member_locked && s->constraint_handle != nullptr) {
    close_statuses::keep(r.constraint, host::yoecclo(open, s->constraint_handle));
    s->constraint_handle = nullptr;
  }
  if ((flags & host::CLOSE_FINAL) != 0 && (s->constraints & 0x20) != 0) {
    flags &= ~host::CLOSE_FINAL;
    r.constraint = host::RS_SET_CONSTRAINTS;
    name_member(prepare_member_name(open, s, ST_OK));
  }
}

// What the member's opens share, written under the member lock: index
// definitions, the close note, companions, the header, the id cache and
// the forced pages.
void write_member_work(host::host_open_record* open, engine_open_block* e, record_layer_handle* h,
                       member_shared_block* s, std::int32_t flags, bool last, close_statuses& r) {
  if ((e->flags & host::EF_INDEX_DEFINITIONS) != 0) r.index_metadata = yzrsimd(open);
  if (h->cleared_by_add != 0) r.note = host::RS_CLOSE_NOTE;
  // Companions go only with the last open, which no other open can still
  // be using.
  if ((e->flags & host::EF_DELETE_COMPANIONS) != 0 && (flags & host::CLOSE_FINAL) == 0 && last)
    r.companions = delete_companions(e->member_name);
  const bool changed = (h->state & host::HS_CHANGES) != 0 || (h->request_state & host::RQ_HEADER_CHANGED) != 0;
  if ((e->close_options & 0x01) == 0 && (flags & host::CLOSE_FINAL) == 0 && changed &&
      (s->read_options & host::RO_WHOLE) == 0)
    r.header_update = host::yoeuhdr(e);
  if ((s->options & (host::MO_NUMBER_INDEX | host::MO_FLUSHING_IDS)) != 0) r.id_cache = host::yziradc(h);
  if ((h->state & host::HS_FORCE_AT_CLOSE) != 0 && (flags & host::CLOSE_FINAL) == 0 &&
      (changed || (s->state & host::MS_DAMAGED) != 0))
    r.force = host::yzrforc(open);
}

// Header-record processing ended; a directory changed outside it (rebuilt
// from the pages of a member that had none stored) is stored by the close
// of an open that writes the member.
void end_header_records(host::host_open_record* open, record_layer_handle* h, member_shared_block* s,
                        bool member_locked, close_statuses& r) {
  if ((h->request_state & host::RQ_HEADERS_ON) != 0) {
    header_record_request q{};
    q.open = open;
    q.code = host::HDR_TERM;
    r.headers = yzrhset(&q);
  }
  if (member_locked && r.headers == ST_OK && h->header != nullptr && (h->state & host::HS_FORCE_AT_CLOSE) != 0 &&
      (s->transform_flags & host::TF_DIRECTORY_CHANGED) != 0 && !damaged(s))
    r.headers = save_directory(h);
}

// Index positions the open still holds are given back (a failure there
// outranks the constraint close's), then the open's indexes and audit
// trail are closed.
void close_indexes_and_audit(host::host_open_record* open, engine_open_block* e, member_shared_block* s,
                             std::int32_t flags, close_statuses& r) {
  if (e->index_positions > 0) {
    status_t st = host::e7iset(open, 0);
    if (st != ST_OK) r.constraint = st;
    e->index_positions = 0;
  }
  if ((s->read_options & 0x03) == 0) {
    if (e->index_control != nullptr || (s->index_close_bits & 0x01) == 0) r.index_close = host::yoeiclo(e, flags);
    if (open->audit_open != nullptr) r.audit_close = host::yzaclos(open, flags);
  }
}

// A member changed under its readers gets its compression statistics
// counted when the compression note is wanted.
void count_compression(host::host_open_record* open, engine_open_block* e, record_layer_handle* h,
                       member_shared_block* s, close_statuses& r) {
  const bool wanted = compression_note_wanted(r.lock_status != ST_OK, r.option_read);
  if (wanted && (h->state & host::HS_CHANGES) != 0 && (s->options & host::MO_CHANGE_UNDER_READER) != 0 &&
      e->member_name[host::MEMBER_TYPE_OFFSET] != 'A' && s->record_count != host::UNKNOWN_COUNT &&
      s->record_count > 0) {
    std::uint8_t statistics[256] = {};
    r.compression = host::yoepcnt(open, 1, statistics);
  }
}

// The member lock this close took given back, the note logged, the record
// layer closed and the set lock given back. A failure whose message names
// the member gets the member-name block as its substitution once the layer
// is gone, and loses the flag.
status_t end_close(host::host_open_record* open, engine_open_block* e, record_layer_handle* h,
                   member_shared_block* s, std::int32_t flags, const close_locks& locks, status_t result,
                   status_t note) {
  if (locks.taken) {
    // yzrclos takes the lock itself for the last-open test.
    h->lock_bits = static_cast<std::uint16_t>(h->lock_bits & ~host::HL_MEMBER_LOCK);
    give_lock(&s->member_lock);
  }
  if (note != ST_OK) {
    name_member(prepare_member_name(open, s, note));
    host::yprrlog(e->log, note);
  }
  const bool names_member = (result & SUBSTITUTE_MEMBER) != 0 && st_failed(result);
  const member_name_block named = prepare_member_name(open, s, result);
  status_t closed = h == nullptr ? ST_OK : yzrclos(open, flags);
  if (locks.set_taken) give_lock(locks.set_lock);
  if (result == ST_OK || (result == host::RS_CLOSE_NOTE && closed != ST_OK)) {
    result = closed;
  } else if (names_member) {
    name_member(named);
    result &= ~SUBSTITUTE_MEMBER;
  }
  // The open is over: the host open record no longer reaches the block, so
  // a second close of it is refused rather than answered as a success.
  e->flags |= host::EF_CLOSED;
  open->engine = nullptr;
  return result;
}

// A close or a force ends the open's writing run: the member's locate-mode
// adds are withdrawn, so the next add of any open goes through the regular
// path, which checks and counts every record afresh.
void withdraw_locate_adds(record_layer_handle* h, member_shared_block* s) {
  h->request_state |= host::RQ_CLOSING;
  s->transform_flags = static_cast<std::uint8_t>(s->transform_flags & ~host::TF_LOCATE_MODE);
}

}  // namespace

extern "C" status_t e7oclos(host::host_open_record* open, std::int32_t flags) {
  if (open == nullptr || open->engine == nullptr) return host::RS_BAD_CODE;
  engine_open_block* e = open->engine;
  close_trace(e, 0);
  if ((e->flags & host::EF_CLOSED) != 0) {
    close_trace(e, 1);
    return ST_OK;
  }
  engine_call_guard guard;
  if (!eye_catcher_ok(e)) {
    close_trace(e, 2);
    return host::yoerc(e, host::RS_BAD_CODE);
  }
  record_layer_handle* h = e->handle;
  member_shared_block* s = h == nullptr ? nullptr : h->shared;

  close_statuses r;
  close_locks locks;
  locks.set_lock = e->file_block == nullptr ? nullptr : &e->file_block->member_set_lock;
  bool dropped_final = false;
  if ((e->flags & host::EF_NO_MEMBER_WORK) == 0 && s != nullptr) {
    const bool last = s->open_count <= 1;
    if ((flags & host::CLOSE_FINAL) != 0 && !last) {
      flags &= ~host::CLOSE_FINAL;
      dropped_final = true;
      h->record_locks = nullptr;
      h->record_lock_state = 0;
      h->record_lock_level = 0;
    }
    take_close_locks(e, h, s, locks, r);
    if ((h->state & host::HS_CHANGES) != 0 && (s->options & 0x22) == 0 && s->member_type == 0 && !damaged(s))
      r.record_locks = host::yzrlrem(h);
    withdraw_locate_adds(h, s);
    close_constraints(open, h, s, flags, last, locks.member_locked, r);
    if (locks.member_locked) write_member_work(open, e, h, s, flags, last, r);
    end_header_records(open, h, s, locks.member_locked, r);
    close_indexes_and_audit(open, e, s, flags, r);
  }
  if (h != nullptr && s != nullptr && (e->flags & host::EF_NO_MEMBER_WORK) == 0) count_compression(open, e, h, s, r);
  return end_close(open, e, h, s, flags, locks, r.first(dropped_final), r.note);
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
  withdraw_locate_adds(h, s);
  if ((h->request_state & host::RQ_HEADER_CHANGED) == 0)
    return recorded(e, host::yzrunlk(h));
  bool taken = false;
  if ((h->lock_bits & (host::HL_MEMBER_LOCK | host::HL_NO_MEMBER_LOCK)) == 0) {
    st = take_lock(&s->member_lock);
    if (st_failed(st)) return recorded(e, st);
    h->lock_bits = static_cast<std::uint16_t>(h->lock_bits | host::HL_MEMBER_LOCK);
    taken = true;
  }
  st = host::yoeuhdr(e);
  if (st == ST_OK) st = force_indexes(e, s);
  if (st == ST_OK && open->audit_open != nullptr) {
    // The audit member's update count follows the member's.
    if (s->linked != nullptr) s->linked->update_count = s->update_count;
    st = host::yzrforc(open->audit_open);
  }
  if (st == ST_OK) st = host::yzrforc(open);
  if (st == ST_OK) h->request_state &= ~host::RQ_HEADER_CHANGED;
  if (taken) {
    h->lock_bits = static_cast<std::uint16_t>(h->lock_bits & ~host::HL_MEMBER_LOCK);
    give_lock(&s->member_lock);
  }
  return recorded(e, st);
}

}  // namespace recs
