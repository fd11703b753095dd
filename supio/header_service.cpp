// yzrhset: the one door to a member's header records. The caller fills a
// header_record_request and a function code; the open's cursor
// (header_record_state) and the member's tables carry the state between
// calls.
#include <cstring>

#include "host/libraries.h"
#include "host/status.h"
#include "host/storage_engine.h"
#include "runtime/support/bytes.h"
#include "supio/header_records.h"

namespace recs {

using host::header_record_state;
using host::header_type_descriptor;

namespace {

// The member type whose records carry the type word of the open's last
// header-record add before them and 8 zero bytes after them.
constexpr std::uint8_t PREFIXED_MEMBER = '3';

// The header record type whose option bits (sub-codes 0x0100 and 0x0200)
// pass through the transform as its flags 0x1000 and 0x2000.
constexpr std::int32_t OPTION_TYPE = -5;
constexpr std::uint16_t OPTION_IN = 0x0100;
constexpr std::uint16_t OPTION_OUT = 0x0200;
constexpr std::int32_t TRANSFORM_OPTION_IN = 0x1000;
constexpr std::int32_t TRANSFORM_OPTION_OUT = 0x2000;

bool processing(const record_layer_handle* h) { return (h->request_state & host::RQ_HEADERS_ON) != 0; }

status_t first_write(record_layer_handle* h) {
  member_shared_block* s = h->shared;
  if ((s->state & host::MS_WRITE_OPEN) != 0) return ST_OK;
  s->state |= host::MS_WRITE_OPEN;
  return host::yzrwocb(h, 0);
}

status_t term(record_layer_handle* h);


status_t init(record_layer_handle* h) {
  if (processing(h) || (h->shared->format_version & 0x3ff) <= host::HEADER_FORMAT_VERSION)
    return host::RS_NOT_SUPPORTED;
  header_record_state* st = h->header;
  if (st == nullptr) return host::RS_NOT_SUPPORTED;
  // A page the directory load left pinned is released before the cursor is
  // cleared, so that no pin outlives the state that knows of it.
  status_t released = unpin_header_page(h);
  if (st_failed(released)) return released;
  header_record_state kept = *st;
  std::memset(st, 0, sizeof *st);
  st->caller_buffer = kept.caller_buffer;
  st->caller_size = kept.caller_size;
  st->private_buffer = kept.private_buffer;
  st->private_size = kept.private_size;
  // Processing works on the member's tables: an open that starts it before
  // anyone loaded them loads them first, so that no header page is missed.
  if (!h->shared->header_tables_loaded) {
    status_t loaded = load_directory(h);
    if (st_failed(loaded)) return loaded;
  }
  h->request_state |= host::RQ_HEADERS_ON;
  status_t r = host::yzbcnob(h->file, 1, 0);
  if (st_failed(r)) {
    term(h);
    return r;
  }
  h->request_state |= host::RQ_HEADER_BUFFER;
  st->current = record_id{0, 0, 0, 0};
  st->descriptor = -1;
  if (r > 0 && (static_cast<std::uint32_t>(r) & ST_MASK) == 0x803u) r = ST_OK;
  return r;
}

status_t term(record_layer_handle* h) {
  if (!processing(h)) return host::RS_NOT_SUPPORTED;
  member_shared_block* s = h->shared;
  status_t result = ST_OK;
  auto keep = [&result](status_t r) {
    if (result == ST_OK && r != ST_OK) result = r;
  };
  if (h->header != nullptr) {
    if ((s->transform_flags & host::TF_DIRECTORY_CHANGED) != 0) keep(save_directory(h));
    keep(unpin_header_page(h));
  }
  status_t r = host::yzrdhdr(h, 1);
  if (st_failed(r)) mark_damaged(s);
  keep(r);
  if ((h->request_state & host::RQ_HEADER_BUFFER) != 0) {
    keep(host::yzbcnob(h->file, -1, 0));
    h->request_state &= ~host::RQ_HEADER_BUFFER;
  }
  h->request_state &= ~host::RQ_HEADERS_ON;
  return result;
}

// Header records of an open that changes the member are kept among its data
// records, unless the open is closing (the close's own adds, index
// metadata among them, go to header pages).
bool ordinary_records(const record_layer_handle* h) {
  return (h->state & host::HS_CHANGES) != 0 && (h->request_state & host::RQ_CLOSING) == 0;
}

// A record encoded as a stored header record of the type of the open's last
// add (kind 264): the answer's output and its length at +0x18 in tr.
status_t encode_stored(record_layer_handle* h, const void* key, const std::uint8_t* record, std::int32_t length,
                       host::transform_request& tr) {
  tr = host::transform_request{};
  tr.handle_or_output = h;
  tr.key = const_cast<void*>(key);
  tr.input = record;
  tr.length = length;
  tr.kind = host::TRANSFORM_TYPE3;
  return host::yzrtran(&tr);
}

// A record given in the open's record buffer is encoded before an in-place
// commit.
status_t encode_caller_buffer(record_layer_handle* h, const header_record_request* q) {
  const header_record_state* st = h->header;
  if (q->record == nullptr || q->record != st->caller_buffer) return ST_OK;
  host::transform_request tr;
  return encode_stored(h, h->transform_key, q->record, q->length, tr);
}

// The ordinary-record path of HDR_ADD: the record layer stores the record
// as one of the member's records of type "3" (the type word of the add
// before it, 8 zero bytes after it), its slot of generation 1; the type's
// descriptor takes its id. The member's own type, which must be one that
// keeps such records (not 0), is put back whatever happens.
status_t add_ordinary(record_layer_handle* h, header_record_request* q, std::int32_t* added, bool* damaging) {
  member_shared_block* s = h->shared;
  header_record_state* st = h->header;
  if (s->member_type == 0) {
    *damaging = false;
    return host::RS_NOT_SUPPORTED;
  }
  if ((q->sub_code & host::HDR_SUB_IN_PLACE) != 0) {
    // The space the previous add handed out is committed as it lies.
    if (st->space == nullptr) {
      *damaging = false;
      return host::RS_NOT_SUPPORTED;
    }
    return encode_caller_buffer(h, q);
  }
  const std::uint8_t member_type = s->member_type;
  s->member_type = PREFIXED_MEMBER;
  std::uint8_t be[8];
  std::uint8_t* slot_entry = nullptr;
  status_t r = add_record(h, q->record, q->length, be, &slot_entry);
  s->member_type = member_type;
  if (st_failed(r)) return r;
  if (slot_entry != nullptr) slot_entry[9] = 1;
  be[6] = 1;
  const record_id id = from_caller(be);
  std::int32_t d = -1;
  if (st_failed(r = yzrhsui(h, q->type, &d, added))) return r;
  host::header_type_descriptor& t = s->types[d];
  t.last = record_id{id.page, id.slot, 0, 0};
  if (t.first.page == 0) t.first = t.last;
  // The cursor has no current record of its own: HDR_NOTE answers the
  // record layer's current one, the record just added.
  st->current = record_id{0, 0, 0, st->current.position};
  return r;
}

// The header-page path of HDR_ADD: space on a header page from yzrhalo,
// the stored record written into it (or, in place, the space the previous
// add handed out committed as it lies).
status_t add_to_header_page(record_layer_handle* h, header_record_request* q, std::int32_t* added,
                            bool* damaging) {
  member_shared_block* s = h->shared;
  header_record_state* st = h->header;
  const header_widths w = widths_of(s);
  if ((q->sub_code & host::HDR_SUB_IN_PLACE) != 0) {
    if (st->page == 0 || st->space == nullptr) {
      *damaging = false;
      return host::RS_NOT_SUPPORTED;
    }
    status_t r = lock_header_page(h);
    if (!st_failed(r)) r = encode_caller_buffer(h, q);
    if (!st_failed(r)) st->pinned->dirty = 1;
    return r;
  }
  // A transformed member stores the record as the transform encodes it
  // (type word, record and frame in the transform's widths); a transform
  // that gives nothing back leaves the record plain in those widths.
  const std::uint8_t* encoded = nullptr;
  std::uint32_t size = w.prefix + static_cast<std::uint32_t>(q->length) + w.suffix;
  if (transformed(s)) {
    host::transform_request tr;
    status_t r = encode_stored(h, nullptr, q->record, q->length, tr);
    if (st_failed(r)) return r;
    if (tr.output != nullptr) {
      if (tr.flags_or_length < static_cast<std::int32_t>(w.prefix) ||
          static_cast<std::uint64_t>(tr.flags_or_length) + w.first_free + w.overhead > s->page_size)
        return host::RS_INCONSISTENT;
      encoded = tr.output;
      size = static_cast<std::uint32_t>(tr.flags_or_length);
    }
  }
  record_id id{};
  status_t r = yzrhalo(h, size, q->type, &id, &st->space, added, (q->sub_code & host::HDR_SUB_REUSE) != 0);
  if (st_failed(r)) return r;
  st->current = record_id{id.page, id.slot, id.generation, st->current.position};
  if (encoded != nullptr) {
    std::memcpy(st->space, encoded, size);
  } else {
    std::memset(st->space, 0, w.prefix);
    kiv::store_u32(st->space, static_cast<std::uint32_t>(q->type));
    if (q->length > 0) std::memcpy(st->space + w.prefix, q->record, static_cast<std::size_t>(q->length));
    std::memset(st->space + w.prefix + q->length, 0, w.suffix);
  }
  st->pinned->dirty = 1;
  return r;
}

status_t add(record_layer_handle* h, header_record_request* q) {
  member_shared_block* s = h->shared;
  header_record_state* st = h->header;
  if (!processing(h)) return host::RS_NOT_SUPPORTED;
  // The length is the caller's: a negative one, or one past a page, is
  // refused before anything is locked or written, and marks nothing.
  const header_widths w = widths_of(s);
  if (q->length < 0 || (q->type > 0 && q->length > host::HDR_LONGEST_CALLER_RECORD) ||
      static_cast<std::uint64_t>(q->length) + w.prefix + w.suffix + w.first_free + w.overhead > s->page_size)
    return host::RS_FORMAT;
  if (q->record == nullptr && (q->sub_code & host::HDR_SUB_IN_PLACE) == 0 && q->length > 0)
    return host::RS_FORMAT;
  member_lock lock(h);
  status_t r = lock.take();
  if (st_failed(r)) return r;
  if (st_failed(r = first_write(h))) return r;
  st->add_type = st->current_type = q->type;
  st->handed_out = nullptr;
  std::int32_t added = 0;
  bool damaging = true;
  r = ordinary_records(h) ? add_ordinary(h, q, &added, &damaging) : add_to_header_page(h, q, &added, &damaging);
  if (st_failed(r)) {
    if (damaging) mark_damaged(s);
  } else {
    if ((q->sub_code & host::HDR_SUB_IN_PLACE) == 0) {
      ++s->header_records;
      if (q->length > s->longest_header) s->longest_header = q->length;
      if (added != 0) ++s->types_in_use;
      if (q->type == -3) ++s->type3_records;
      s->transform_flags |= host::TF_DIRECTORY_CHANGED;
    }
    h->request_state |= host::RQ_HEADER_CHANGED;
  }
  if ((q->sub_code & host::HDR_SUB_IN_PLACE) == 0) st->pointed.position = 0;
  status_t released = release_header_lock(h, true);
  st->flags = static_cast<std::uint16_t>(st->flags & ~(host::HC_POINT_PENDING | host::HC_FOUND_AT_POINT));
  return st_failed(r) ? r : released;
}

status_t remove(record_layer_handle* h) {
  member_shared_block* s = h->shared;
  header_record_state* st = h->header;
  if (!processing(h) || (h->lock_bits & host::HL_NO_MEMBER_LOCK) == 0 || st->current.page == 0 ||
      st->current.page != st->page)
    return host::RS_NOT_SUPPORTED;
  std::uint8_t* page = st->work;
  const std::uint32_t slots =
      kiv::load_u16(page + 18) == 0xFFFF ? kiv::load_u16(page + 20) : kiv::load_u16(page + 18);
  if (st->current.slot < 1 || st->current.slot >= slots) return host::RS_OUT_OF_RANGE;
  std::uint8_t* e = page + 24 + 12u * (st->current.slot - 1u);
  if ((e[8] & 3) == 1) return host::RS_DELETED;
  if ((e[8] & 3) == 2) return host::RS_SECOND_STATE;
  const std::uint32_t length = kiv::load_u32(e + 4);
  std::uint8_t head[4];
  if (length < widths_of(s).prefix || !stored_head(h, page + kiv::load_u32(e), head)) {
    mark_damaged(s);
    return host::SE_DAMAGED_PAGE;
  }
  const std::int32_t type = static_cast<std::int32_t>(kiv::load_u32(head));
  std::int32_t d = 0;
  while (d < s->type_count && s->types[d].type != type) ++d;
  if (d == s->type_count) {
    mark_damaged(s);
    return host::RS_INCONSISTENT;
  }
  status_t r = first_write(h);
  if (st_failed(r)) return r;
  h->request_state |= host::RQ_HEADER_CHANGED;
  if (st_failed(r = lock_header_page(h))) {
    mark_damaged(s);
    return r;
  }
  // The record a walk handed out decoded is gone: a later update-later must
  // not write it back where its area was (other records move into it).
  st->handed_out = nullptr;
  do {
    if ((page[17] & 0x02) == 0 && st_failed(r = host::yzrramv(e, 0, page))) break;
    e[8] = static_cast<std::uint8_t>((e[8] & ~0x02) | 0x01);
    const record_id here{st->current.page, st->current.slot, 0, 0};
    header_type_descriptor& t = s->types[d];
    const bool was_first = t.first.page == here.page && t.first.slot == here.slot;
    const bool was_last = t.last.page == here.page && t.last.slot == here.slot;
    if (was_first) t.first = record_id{};
    if (was_last) t.last = record_id{};
    if (was_first && was_last) {
      if ((st->flags & host::HC_EVERY_TYPE) == 0) st->current = record_id{0, host::SLOT_AFTER_LAST, 0, 0};
      drop_descriptor(s, d);
      if (st->descriptor == d)
        st->descriptor = -1;
      else if (st->descriptor > d)
        --st->descriptor;
      --s->types_in_use;
    }
    if (st->page > s->boundary_page) {
      const std::int32_t i = header_page_index(s, st->page);
      if (i < 0) {
        r = host::RS_INCONSISTENT;
        break;
      }
      s->header_free[i] = static_cast<std::int32_t>(kiv::load_u32(page + 12) + 12);
      kiv::store_u32(page + 8, kiv::load_u32(page + 8) + 1);
    }
    st->pinned->dirty = 1;
    --s->header_records;
    if (type == -3 && s->type3_records > 0) --s->type3_records;
    s->transform_flags |= host::TF_DIRECTORY_CHANGED;
  } while (false);
  if (st_failed(r)) mark_damaged(s);
  status_t released = release_header_lock(h, true);
  return st_failed(r) ? r : released;
}

// The caller's view of a stored record the walk found: without its frame,
// and decoded for a transformed member. The address stays valid until the
// next call that may change pages.
status_t hand_out(record_layer_handle* h, header_record_request* q, std::uint8_t* stored, std::int32_t length) {
  const header_widths w = widths_of(h->shared);
  q->type = h->header->current_type;
  if (transformed(h->shared)) {
    // Records of type -5 carry two option bits through the transform: the
    // caller's 0x0100 goes in as flag 0x1000, the answer's flags 0x1000 and
    // 0x2000 come back as 0x0100 and 0x0200, and the request's id word
    // receives the decoded record's address.
    const bool options = q->type == OPTION_TYPE;
    host::transform_request tr{};
    tr.handle_or_output = h;
    tr.key = const_cast<host::transform_descriptor*>(h->shared->transform);
    tr.input = stored;
    tr.length = length;
    tr.kind = host::TRANSFORM_DECODE_HEADER;
    if (options && (q->sub_code & OPTION_IN) != 0) tr.flags_or_length = TRANSFORM_OPTION_IN;
    status_t r = host::yzrtran(&tr);
    if (st_failed(r)) return r;
    if (options) {
      q->sub_code = static_cast<std::uint16_t>(((tr.flags_or_length & TRANSFORM_OPTION_IN) != 0 ? OPTION_IN : 0) |
                                               ((tr.flags_or_length & TRANSFORM_OPTION_OUT) != 0 ? OPTION_OUT : 0));
      q->id = tr.output;
    }
    if (tr.output != nullptr) {
      if (tr.length < 0 || tr.length > length) return host::RS_FORMAT;
      q->record = h->header->handed_out = tr.output;
      q->length = h->header->handed_length = tr.length;
      return ST_OK;
    }
  }
  q->record = stored + w.prefix;
  q->length = length - static_cast<std::int32_t>(w.prefix + w.suffix);
  if (q->length < 0) q->length = 0;
  return ST_OK;
}

status_t next(record_layer_handle* h, header_record_request* q) {
  member_shared_block* s = h->shared;
  header_record_state* st = h->header;
  if (!processing(h)) return host::RS_NOT_SUPPORTED;
  // A read, yet it takes the member lock exclusively: the walk writes the
  // member's type table (it may add the type's descriptor, and it records
  // first and last ids as it finds them), which readers sharing the lock
  // would change at once.
  member_lock lock(h);
  status_t r = lock.take();
  if (st_failed(r)) return r;
  st->handed_out = nullptr;
  std::uint8_t& kind = st->pointed.position;
  if ((st->flags & host::HC_POINT_PENDING) != 0) {
    st->flags = static_cast<std::uint16_t>(st->flags & ~(host::HC_EVERY_TYPE | host::HC_POINT_PENDING));
    if ((st->flags & host::HC_ALL_TYPES_POINT) != 0)
      st->flags = static_cast<std::uint16_t>(st->flags | host::HC_EVERY_TYPE);
    else if ((st->flags & host::HC_POINT_TO_ID) == 0)
      st->current_type = st->pointed_type;
  } else if (kind == 0) {
    return host::RS_NOT_SUPPORTED;
  }
  if (st->current.page == 0 && st->current.slot == 0 && kind == host::POS_SEQUENCE)
    kind = host::POS_INDEX_LOW;
  if (st->current.page == 0 && st->current.slot == host::SLOT_AFTER_LAST && kind == host::POS_SEQUENCE)
    return host::RS_END;
  std::uint8_t* record = nullptr;
  std::int32_t length = 0;
  std::int32_t added = 0;
  std::int32_t d = -1;
  const bool all = (st->flags & host::HC_EVERY_TYPE) != 0;
  if (all) {
    if (kind == host::POS_LAST) return host::RS_OUT_OF_RANGE;
  } else {
    if (kind == host::POS_LAST) return host::RS_NOT_SUPPORTED;
    if ((st->flags & host::HC_POINT_TO_ID) == 0) {
      if (st_failed(r = yzrhsui(h, st->current_type, &d, &added))) return r;
      const header_type_descriptor& t = s->types[d];
      if (kind == host::POS_SEQUENCE && st->current.page == t.last.page && st->current.slot == t.last.slot) {
        st->current = record_id{0, host::SLOT_AFTER_LAST, 0, 0};
        return host::RS_END;
      }
    }
  }
  r = yzrhkno(h, kind, &record, &length, nullptr);
  if (r == ST_OK) {
    st->space = record;
    r = hand_out(h, q, record, length);
  }
  if (added != 0 && r == host::RS_END && d >= 0 && d < s->type_count && s->types[d].first.page == 0) {
    drop_descriptor(s, d);
    st->descriptor = -1;
  }
  kind = host::POS_SEQUENCE;
  return r;
}

status_t note(record_layer_handle* h, header_record_request* q) {
  if (!processing(h)) return host::RS_NOT_SUPPORTED;
  const header_record_state* st = h->header;
  record_id id{st->current.page, st->current.slot, st->current.generation, st->current.position};
  // An open that keeps header records among its data records notes the
  // record layer's current record when the cursor has none.
  if (id.page == 0 && (h->state & host::HS_CHANGES) != 0)
    id = record_id{h->current.page, h->current.slot, 1, h->current.position};
  if (id.page == 0 || q->id == nullptr) return host::RS_NOT_SUPPORTED;
  to_caller(id, q->id);
  q->type = st->current_type;
  return ST_OK;
}

status_t point(record_layer_handle* h, header_record_request* q) {
  if (!processing(h)) return host::RS_NOT_SUPPORTED;
  member_shared_block* s = h->shared;
  header_record_state* st = h->header;
  st->flags = static_cast<std::uint16_t>(st->flags & host::HC_REBUILD);
  st->pointed.position = 0;
  if (q->sub_code == host::HDR_SUB_BEFORE_FIRST) {
    st->pointed_type = q->type;
    st->pointed.position = host::POS_INDEX_LOW;
    st->flags = static_cast<std::uint16_t>(st->flags | host::HC_POINT_PENDING |
                                           (q->type == host::HDR_ALL_TYPES ? host::HC_ALL_TYPES_POINT : 0));
    return ST_OK;
  }
  if (q->sub_code != 0 || q->id == nullptr) return host::RS_OUT_OF_RANGE;
  const record_id id = from_caller(q->id);
  // Slots 1 to 3 of the member header page hold the engine's own records
  // and the directory, never a header record a caller may point at.
  if (id.page < 1 || id.slot == 0 || (id.page == 1 && id.slot < 4) ||
      (id.page == s->boundary_page && id.slot > s->boundary_slot) ||
      (id.page > s->boundary_page && header_page_index(s, id.page) < 0))
    return host::RS_OUT_OF_RANGE;
  st->pointed = id;
  st->flags = static_cast<std::uint16_t>(st->flags | host::HC_POINT_TO_ID | host::HC_POINT_PENDING);
  st->pointed_type = 0;
  return ST_OK;
}

// A record a transformed member handed out decoded goes back into its slot
// encoded, with the caller's changes; a record handed out in place needs
// nothing.
status_t write_back_decoded(record_layer_handle* h) {
  header_record_state* st = h->header;
  if (!transformed(h->shared) || st->handed_out == nullptr || st->space == nullptr) return ST_OK;
  std::uint8_t head[4];
  if (!stored_head(h, st->space, head)) return host::RS_FORMAT;
  const header_widths w = widths_of(h->shared);
  const std::int32_t keep = st->add_type;
  st->add_type = static_cast<std::int32_t>(kiv::load_u32(head));
  host::transform_request tr;
  status_t r = encode_stored(h, nullptr, st->handed_out, st->handed_length, tr);
  st->add_type = keep;
  if (st_failed(r) || tr.output == nullptr) return r;
  if (tr.flags_or_length != static_cast<std::int32_t>(w.prefix + w.suffix) + st->handed_length)
    return host::RS_INCONSISTENT;
  if (st_failed(r = lock_header_page(h))) return r;
  std::memcpy(st->space, tr.output, static_cast<std::size_t>(tr.flags_or_length));
  return release_header_lock(h, true);
}

// Marks the pinned header page changed; forces it or releases it on
// request. The change was made through the address HDR_NEXT returned; the
// page is marked and written under the member lock when the open takes it.
status_t update_later(record_layer_handle* h, header_record_request* q) {
  header_record_state* st = h->header;
  if (st == nullptr || st->page == 0) {
    mark_damaged(h->shared);
    return host::RS_NOT_SUPPORTED;
  }
  member_lock lock(h);
  status_t result = lock.take();
  if (st_failed(result)) return result;
  result = write_back_decoded(h);
  if (st_failed(result)) {
    mark_damaged(h->shared);
    return result;
  }
  st->pinned->dirty = 1;
  if (q->id != nullptr) {
    release_header_lock(h, true);
    // A forced page must hold the change: a private copy goes back first.
    if (private_copy(h)) result = yzrhbrl(h);
    if (!st_failed(result)) result = host::yzbforc(h->file, st->pinned, 2);
  }
  if (q->record != nullptr) {
    status_t r = unpin_header_page(h);
    if (result == ST_OK) result = r;
  }
  if (st_failed(result)) mark_damaged(h->shared);
  return result;
}

}  // namespace

status_t member_lock::take() {
  if ((h_->lock_bits & (host::HL_MEMBER_LOCK | host::HL_NO_MEMBER_LOCK)) != 0) return ST_OK;
  status_t r = take_lock(&h_->shared->member_lock);
  if (st_failed(r)) return r;
  h_->lock_bits = static_cast<std::uint16_t>(h_->lock_bits | host::HL_MEMBER_LOCK);
  taken_ = true;
  return ST_OK;
}

void member_lock::release() {
  if (!taken_) return;
  taken_ = false;
  h_->lock_bits = static_cast<std::uint16_t>(h_->lock_bits & ~host::HL_MEMBER_LOCK);
  give_lock(&h_->shared->member_lock);
}

extern "C" status_t yzrhset(header_record_request* q) {
  if (q == nullptr || q->open == nullptr || q->open->engine == nullptr || q->open->engine->handle == nullptr)
    return host::RS_NO_SHARED_BLOCK;
  record_layer_handle* h = q->open->engine->handle;
  if (h->shared == nullptr) return host::RS_NO_SHARED_BLOCK;
  if (h->header == nullptr && q->code != host::HDR_SAVE_DIRECTORY) return host::RS_NOT_SUPPORTED;
  switch (q->code) {
    case host::HDR_INIT:
      return init(h);
    case host::HDR_TERM:
      return term(h);
    case host::HDR_ADD:
      return add(h, q);
    case host::HDR_DELETE:
      return remove(h);
    case host::HDR_NEXT:
      return next(h, q);
    case host::HDR_NOTE:
      return note(h, q);
    case host::HDR_POINT:
      return point(h, q);
    case host::HDR_LOAD_DIRECTORY:
      return load_directory(h);
    case host::HDR_SAVE_DIRECTORY:
      return save_directory(h);
    case host::HDR_REGISTER:
      return register_record(h, q);
    case host::HDR_UPDATE_LATER:
      return update_later(h, q);
    default:
      return host::RS_BAD_CODE;
  }
}

}  // namespace recs
