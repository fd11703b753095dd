// The record layer's adds: yzradd stores one record (compression, record
// transform, space from the host, counters, first and last ids); yzraddl
// appends fixed-length records in locate mode (the caller writes each
// record where the previous call pointed, and the next call commits it);
// yzradlf is the check-free commit yzraddl installs in the add-next cell
// while a packed page has room.
//
// Every failure leaves the member's counters as they were: a transform that
// fails fails the add, a deleted-state add that has nowhere to mark the
// record deleted is refused before anything is counted or indexed, and the
// fast add honours the deleted state as the regular one does.
#include <cstring>

#include "host/engine_close.h"
#include "host/libraries.h"
#include "host/status.h"
#include "host/storage_engine.h"
#include "runtime/support/bytes.h"
#include "supio/records.h"

namespace recs {

namespace {

bool has_indexes(const member_shared_block* s) { return s->index_count != 0; }

void count_record(member_shared_block* s) {
  if (s->record_count == host::UNKNOWN_COUNT) return;
  ++s->record_count;
  ++s->record_count64;
}

}  // namespace

// A record added in the deleted state: counted as deleted when deleted
// records stay in the count, else taken back out of the record count.
void count_deleted(record_layer_handle* h) {
  member_shared_block* s = h->shared;
  if ((s->count_options & host::CO_DELETED_COUNTED) != 0) {
    if (s->deleted_count == h->count_limit) {
      s->deleted_count = host::UNKNOWN_COUNT;
      s->deleted_count64 = ~0ull;
    } else if (s->deleted_count != host::UNKNOWN_COUNT) {
      ++s->deleted_count;
      ++s->deleted_count64;
    }
  } else if (s->record_count != host::UNKNOWN_COUNT && s->record_count != 0) {
    --s->record_count;
    --s->record_count64;
  }
}

void bump_update_count(member_shared_block* s) {
  s->update_count = s->update_count == 0xFFFFFFFFu ? 1 : s->update_count + 1;
  if (s->sort_stamp != 0) s->sort_stamp = s->update_count;
}

status_t compress_for_store(record_layer_handle* h, const record_id& id, const std::uint8_t*& r, std::int32_t& n,
                            std::int32_t& z) {
  const member_shared_block* s = h->shared;
  z = -1;
  if ((h->state & host::HS_COMPRESSION) == 0 || s->member_type != 0 || h->compression.callback == nullptr ||
      h->compression_buffer == nullptr)
    return ST_OK;
  // Records at or before the boundary id keep their form.
  const bool after_boundary =
      id.page == 0 || static_cast<std::int32_t>(id.page) > static_cast<std::int32_t>(s->boundary_page) ||
      (id.page == s->boundary_page && id.slot > s->boundary_slot);
  if (!after_boundary) return ST_OK;
  host::compression_request& c = h->compression;
  c.operation = 2;
  c.length_in = n;
  c.length_out = static_cast<std::int32_t>(s->record_length);
  c.input = r;
  c.output = h->compression_buffer;
  status_t st = c.callback(&c);
  if (st_failed(st)) return st;
  if (st_code(st) == host::RS_STORE_UNCOMPRESSED) return ST_OK;
  // Any other answer stores the compressed form, which must be a sound
  // length inside the buffer: anything else would store garbage.
  if (c.length_out <= 0 || c.length_out > static_cast<std::int32_t>(s->record_length)) return host::RS_TOO_LONG;
  r = c.output;
  n = z = c.length_out;
  return ST_OK;
}

namespace {

// The number of the current record for callers: -1 while the count is
// unknown.
status_t current_number(record_layer_handle* h) {
  const member_shared_block* s = h->shared;
  if (s->member_type != 0) return ST_OK;
  if (s->record_count == host::UNKNOWN_COUNT) {
    h->number = -1;
    return ST_OK;
  }
  if ((s->options & host::MO_NUMBERS) == 0) return ST_OK;
  return yzrrd2n(h, nullptr, nullptr, &h->number);
}

void hand_out_id(record_layer_handle* h, record_add_request* r) {
  to_caller(h->current, h->id_out);
  r->id = h->id_out;
  r->number = h->number;
}

// Whether the member's packed pages (bitmap pages when bitmap_pages) carry
// a deleted bitmap, the only place a packed record can be marked deleted.
bool keeps_deleted_bitmap(const member_shared_block* s, bool bitmap_pages) {
  return bitmap_pages ? s->bitmap_page_offset != 0 : s->packed_bitmap_offset != 0;
}

// Commits the record at the pinned page's last handed-out position: the
// deleted-state check first (a page without deleted bitmap cannot hold a
// deleted record, so nothing is indexed or counted), then the index, the
// counters and the bitmap.
status_t commit_in_page(record_layer_handle* h, record_add_request* r, bool checked) {
  member_shared_block* s = h->shared;
  std::uint16_t slots = page_slots(h->page_buffer);
  const bool as_deleted = (r->add_flags & host::ADD_DELETED) != 0;
  std::int32_t index = position_index(h, slots);
  if (as_deleted && (!keeps_deleted_bitmap(s, (h->page_buffer[17] & 0x02) != 0) || index < 0))
    return host::RS_NOT_SUPPORTED;
  record_id at{h->pinned_page,
               static_cast<std::uint16_t>((s->options & host::MO_SLOTS_WITH_FREE) != 0 ? slots - 1 : slots),
               0, 0};
  if (checked && has_indexes(s) && (h->request_state & host::RQ_ADD_PLAIN) == 0) {
    std::uint8_t be[8];
    to_caller(at, be);
    status_t st = host::yoeiadd(h->engine, r->open->record, be);
    if (st_failed(st)) return st;
  }
  count_record(s);
  if (as_deleted) {
    count_deleted(h);
    mark_position_deleted(h, static_cast<std::uint32_t>(index));
  }
  h->current = at;
  h->current_slot_copy = at.slot;
  // Like every add: the close updates the member header and forces the
  // open after it.
  h->request_state = (h->request_state | host::RQ_AFTER_ADD) & 0xf00fffffu;
  // The committed record is the member's last (and, in an empty member, its
  // first): numbers of the records of the run are computed from them.
  if (s->member_type == 0 && s->first_page == 0) {
    s->first_page = at.page;
    s->first_slot = at.slot;
  }
  s->last_page = at.page;
  s->last_slot = at.slot;
  return ST_OK;
}

}  // namespace

namespace {

// The number base of a page (data page header +8, signed): 0 on the first
// data page and on pages of no numbered member; n > 0 when slot 1 holds
// record n and the slots that follow hold n + 1, n + 2, ... without a gap;
// -n when the page's first record is record n but the slots may hold
// entries without a number, so numbers are found by counting live slots.
// Set before the add is counted: the record count is that of the records
// before this one.
void set_number_base(record_layer_handle* h) {
  member_shared_block* s = h->shared;
  std::uint8_t* page = h->page_buffer;
  if (page == nullptr || h->current.page != h->pinned_page) return;
  const auto base = static_cast<std::int32_t>(kiv::load_u32(page + 8));
  const auto count = static_cast<std::int32_t>(s->record_count);
  if (base < 0 || count <= 0) return;
  if (h->current.page == s->current_entry.page) {
    if (h->current.slot > static_cast<std::uint32_t>(s->current_entry.records) + 1)
      kiv::store_u32(page + 8, static_cast<std::uint32_t>(-base));
  } else {
    const std::int32_t first = count + 1;
    kiv::store_u32(page + 8, static_cast<std::uint32_t>(h->current.slot == 1 ? first : -first));
  }
}

}  // namespace

// One key of the record-number index: the 4-byte big-endian number, in the
// second half of a zeroed 8-byte key when the member's keys are 8 bytes.
number_key key_of(const member_shared_block* s, std::uint32_t n) {
  number_key k{};
  const bool wide = (s->transform_flags & host::TF_TRANSFORM) != 0 && s->transform != nullptr &&
                    s->transform->key_width == 8;
  k.length = wide ? 8 : 4;
  std::uint8_t* at = k.bytes + (wide ? 4 : 0);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return k;
}

// The value stored under a key: with a record transform the entry goes
// through the host's transform first.
status_t index_value(record_layer_handle* h, const host::number_index_entry& in,
                     host::number_index_entry& out) {
  out = in;
  const member_shared_block* s = h->shared;
  if ((s->transform_flags & host::TF_TRANSFORM) == 0 || s->transform == nullptr) return ST_OK;
  std::uint8_t image[8];
  kiv::store_u32(image, in.page);
  kiv::store_u16(image + 4, in.records);
  kiv::store_u16(image + 6, in.reserved);
  host::transform_request tr{};
  tr.handle_or_output = h;
  tr.input = image;
  tr.length = 8;
  tr.kind = host::TRANSFORM_RECORD;
  tr.flags_or_length = 0x8000;
  status_t st = host::yzrtran(&tr);
  if (st_failed(st)) return st;
  if (tr.output != nullptr && tr.length >= 8) {
    out.page = kiv::load_u32(tr.output);
    out.records = kiv::load_u16(tr.output + 4);
    out.reserved = kiv::load_u16(tr.output + 6);
  }
  return ST_OK;
}

namespace {

// Keeps the record-number index after an add (record count already
// counted): one entry per data page, keyed by the number of the page's last
// record, holding the page and the records counted on it. In immediate mode
// the current page's entry moves to the new key with each add; in deferred
// mode (options 0x40, 0x80) a page's entry is stored when the adds leave
// the page. A page whose entry is not yet stored is inserted, the first
// data page included, so a member of one record can be found by number.
void keep_number_index(record_layer_handle* h) {
  member_shared_block* s = h->shared;
  if (s->record_count == host::UNKNOWN_COUNT) return;
  const std::uint32_t k1 = s->record_count, k0 = k1 - 1;
  s->previous_entry = s->current_entry;
  host::number_index_entry& cur = s->current_entry;
  const host::number_index_entry& prev = s->previous_entry;
  const auto base = h->page_buffer != nullptr && h->pinned_page == s->last_page
                        ? static_cast<std::int32_t>(kiv::load_u32(h->page_buffer + 8))
                        : 0;
  cur.page = s->last_page;
  cur.records = base == 0 ? s->last_slot : static_cast<std::uint16_t>(cur.records + 1);
  const bool first_data_page = cur.page == s->first_page;
  status_t st = ST_OK;
  if ((s->options & host::MO_DEFERRED_INDEX) != 0) {
    if (!first_data_page) cur.records = static_cast<std::uint16_t>(prev.records + 1);
    if (static_cast<std::int32_t>(prev.page) < static_cast<std::int32_t>(cur.page) && k0 > 0) {
      host::number_index_entry v{};
      number_key key = key_of(s, k0);
      st = index_value(h, prev, v);
      if (st == 0) st = host::yziinsv(h->number_index, key.bytes, key.length, &v);
      cur.records = 1;
    }
  } else {
    host::number_index_entry v{};
    number_key key = key_of(s, k1);
    if (prev.page == cur.page) {
      cur.records = static_cast<std::uint16_t>(prev.records + 1);
      number_key old = key_of(s, k0);
      st = index_value(h, cur, v);
      if (st == 0) st = host::yzirepv(h->number_index, old.bytes, key.length, &v, key.bytes);
    } else {
      if (!first_data_page) cur.records = 1;
      st = index_value(h, cur, v);
      if (st == 0) st = host::yziinsv(h->number_index, key.bytes, key.length, &v);
    }
  }
  if (st_failed(st)) s->state |= host::MS_DAMAGED;
  h->index_copy = cur;
  h->index_count_copy = s->record_count;
}

}  // namespace

// Releases the page lock the host's space allocation left held.
void release_page_lock(record_layer_handle* h) {
  if ((h->lock_bits & host::HL_PAGE_LOCK) == 0 || h->pinned == nullptr) return;
  h->pinned->dirty = 1;
  give_lock(&h->pinned->lock);
  if (h->pinned->exclusive_holders > 0) --h->pinned->exclusive_holders;
  h->lock_bits = static_cast<std::uint16_t>(h->lock_bits & ~host::HL_PAGE_LOCK);
}

// The count limit reached: members whose limit cannot be passed fail, the
// others turn their count unknown and drop their numbering for good.
status_t pass_count_limit(record_layer_handle* h) {
  member_shared_block* s = h->shared;
  if (s->record_count != h->count_limit) return ST_OK;
  if ((s->transform_flags & host::TF_TRANSFORM) != 0 && s->transform != nullptr &&
      s->transform->key_width != 4) {
    host::yzrslm(h, 4, 0);
    return host::RS_LIMIT_KEY_WIDTH;
  }
  if (has_indexes(s)) {
    host::yzrslm(h, 1, 0);
    return host::RS_LIMIT_INDEXES;
  }
  if ((s->options & host::MO_NUMBER_INDEX) != 0) {
    s->options |= host::MO_FLUSHING_IDS;
    status_t st = host::yziradc(h);
    if (st != 0) return st;
  }
  s->options &= ~host::MO_NUMBERING;
  s->record_count = host::UNKNOWN_COUNT;
  s->record_count64 = ~0ull;
  return ST_OK;
}

status_t add_record(record_layer_handle* h, const std::uint8_t* record, std::int32_t n, std::uint8_t* id_out,
                    std::uint8_t** slot_entry_out) {
  if (slot_entry_out != nullptr) *slot_entry_out = nullptr;
  member_shared_block* s = h->shared;
  const host::transform_descriptor* t =
      (s->transform_flags & host::TF_TRANSFORM) != 0 ? s->transform : nullptr;
  const std::uint8_t* a = record;
  std::int32_t length = n, z = -1;
  status_t result = ST_OK;
  bool allocated = false;
  std::uint8_t* slot_entry = nullptr;
  std::uint8_t* destination = nullptr;
  do {
    // A packed record added in the deleted state is marked in its page's
    // bitmap: without one it is refused before anything is stored or
    // counted (it would be counted deleted yet read as live).
    if (h->engine != nullptr && (h->engine->flags & host::EF_DELETED) != 0 && (s->options & host::MO_PACKED) != 0 &&
        !keeps_deleted_bitmap(s, (s->options & host::MO_BITMAP_PAGES) != 0)) {
      result = host::RS_NOT_SUPPORTED;
      break;
    }
    {
      status_t st = compress_for_store(h, record_id{}, a, length, z);
      if (st_failed(st)) {
        result = st;
        break;
      }
    }
    if (t != nullptr && s->member_type != 0 && s->member_type != '3') {
      host::transform_request tr{};
      tr.handle_or_output = h;
      tr.input = record;
      tr.length = n;
      tr.kind = host::TRANSFORM_RECORD;
      tr.flags_or_length = static_cast<std::int32_t>(h->request_state & host::RQ_TRANSFORM_FLAGS);
      status_t st = host::yzrtran(&tr);
      if (st_failed(st)) {
        result = st;
        break;
      }
      if (tr.output != nullptr) {
        a = tr.output;
        length = tr.length;
      }
    }
    if (s->member_type == '3') {
      if (t != nullptr) {
        host::transform_request tr{};
        tr.handle_or_output = h;
        tr.input = record;
        tr.length = n;
        tr.kind = host::TRANSFORM_TYPE3;
        status_t st = host::yzrtran(&tr);
        if (st_failed(st)) {
          result = st;
          break;
        }
        if (tr.output == nullptr) {
          result = host::RS_NO_TRANSFORM_OUTPUT;
          break;
        }
        a = tr.output;
        length = tr.flags_or_length;
      } else {
        length = n + 12;
      }
    }
    reset_get_next(h);
    h->state = static_cast<std::uint16_t>(h->state | host::HS_ALLOCATING);
    status_t st = host::yzraloc(h, length, &slot_entry, &h->current, &destination);
    h->state = static_cast<std::uint16_t>(h->state & ~host::HS_ALLOCATING);
    if (st_failed(st)) {
      result = st;
      break;
    }
    allocated = true;
    h->current_slot_copy = h->current.slot;
    const bool as_deleted = h->engine != nullptr && (h->engine->flags & host::EF_DELETED) != 0;
    if (z >= 0) {
      std::memcpy(destination, a, static_cast<std::size_t>(length));
      if (slot_entry != nullptr) slot_entry[8] = static_cast<std::uint8_t>(slot_entry[8] | 0x04);
    } else if (s->member_type == '3' && t == nullptr) {
      // Prefix (the type of the last header-record add), the record, 8 zero
      // bytes: the caller's record is only n bytes long, so the stored form
      // is built here whether or not the open works on a private page copy.
      const std::int32_t prefix = h->header != nullptr ? h->header->add_type : 0;
      kiv::store_u32(destination, static_cast<std::uint32_t>(prefix));
      std::memcpy(destination + 4, record, static_cast<std::size_t>(n));
      std::memset(destination + 4 + n, 0, 8);
    } else {
      std::memcpy(destination, a, static_cast<std::size_t>(length));
    }
    if ((s->options & host::MO_PACKED) == 0) {
      h->cleared_by_add = 0;
      if (!as_deleted && slot_entry != nullptr)
        slot_entry[8] = static_cast<std::uint8_t>(slot_entry[8] & ~0x01);
    } else if (as_deleted) {
      // Packed positions come live from the host: a deleted-state add marks
      // its position in the page's bitmap.
      std::int32_t index = position_index(h, h->current.slot);
      if (index >= 0) mark_position_deleted(h, static_cast<std::uint32_t>(index));
    }
    if (id_out != nullptr) to_caller(h->current, id_out);
    h->request_state = (h->request_state | host::RQ_AFTER_ADD) & 0xf00fffffu;
    h->noted.position = host::POS_SEQUENCE;
    const bool numbered = s->member_type == 0 && (s->options & host::MO_NUMBER_INDEX) != 0;
    if (numbered) set_number_base(h);
    if (h->pinned != nullptr) h->pinned->dirty = 1;
    bump_update_count(s);
    if (s->member_type == 0) {
      if (s->first_page == 0) {
        s->first_page = s->last_page = s->first_add_page = h->current.page;
        s->first_slot = s->last_slot = s->first_add_slot = h->current.slot;
      }
      count_record(s);
      if (as_deleted) count_deleted(h);
      if (numbered) keep_number_index(h);
    } else if (s->member_type != '1' && s->first_other_page == 0) {
      s->first_other_page = h->current.page;
      s->first_other_slot = h->current.slot;
    }
  } while (false);
  if (wants_ids(h) && s->member_type == 0) {
    status_t st = current_number(h);
    if (result == 0) result = st;
  }
  if (allocated && slot_entry_out != nullptr) *slot_entry_out = slot_entry;
  h->state = static_cast<std::uint16_t>(h->state & ~host::HS_WALK_PAGE);
  release_page_lock(h);
  return result == 0 ? 0 : host::yzrrc(h, result);
}

extern "C" status_t yzradd(record_layer_handle* h, const std::uint8_t* record, std::int32_t n,
                           std::uint8_t* id_out) {
  return add_record(h, record, n, id_out, nullptr);
}

namespace {

// The audit record of a locate-mode add (its status st, image the record):
// a failed audit write is recorded on the handle and marks the member
// damaged unless the trail is merely full or absent. Answers the audit
// status, 0 without an audit trail.
status_t audit_add(record_layer_handle* h, std::uint8_t* record, status_t st) {
  member_shared_block* s = h->shared;
  if ((s->read_options & host::RO_AUDIT) == 0) return ST_OK;
  h->audit = host::audit_block{st_failed(st) ? host::AUDIT_FAILED_ADD : host::AUDIT_ADD, record, st};
  status_t a = host::yzalog(&h->audit);
  if (!st_failed(a)) return ST_OK;
  if (st_code(a) != st_code(0x8001f853) && st_code(a) != st_code(0x80000803)) s->state |= host::MS_DAMAGED;
  return a;
}

// The size of a page's slot entry: the transform's when the member has one.
std::uint32_t slot_entry_size(const member_shared_block* s) {
  return (s->transform_flags & host::TF_TRANSFORM) != 0 && s->transform != nullptr ? s->transform->slot_entry_size
                                                                                   : 12;
}

// Whether a locate-mode add may go on: the member sound, its page pinned,
// locate mode on, the record past the constraints (a refusal is audited and
// leaves the caller's record in place) and the count below its limit.
status_t check_locate_add(record_layer_handle* h, record_add_request* r, bool& clears_record) {
  member_shared_block* s = h->shared;
  if (damaged(s)) return host::RS_DAMAGED;
  if (h->pinned_page == 0 || h->pinned == nullptr) {
    s->state |= host::MS_DAMAGED;
    return host::RS_DAMAGED;
  }
  if ((s->transform_flags & host::TF_LOCATE_MODE) == 0) return host::RS_NOT_SUPPORTED;
  if ((h->request_state & host::RQ_NO_CONSTRAINTS) == 0 && s->constraints != 0) {
    if (status_t st = host::yoeadic(r); st != 0) {
      clears_record = false;
      status_t a = audit_add(h, r->open->record, st);
      return st_failed(a) ? a : st;
    }
  }
  return pass_count_limit(h);
}

// The count has reached its limit on a member with indexes: the host is
// told, the handle starts allocating and the member's last id is the
// current one. Answers the note the caller hands back.
status_t note_count_limit(record_layer_handle* h) {
  member_shared_block* s = h->shared;
  host::yzrslm(h, 1, 0);
  h->state = static_cast<std::uint16_t>(h->state | host::HS_ALLOCATING);
  s->last_page = h->current.page;
  s->last_slot = h->current.slot;
  return host::RS_LIMIT_NOTE;
}

// The record is in the open's own buffer: it is added in full, through the
// indexes when the member has them (a plain add would leave the indexes
// without its keys), and audited.
status_t add_from_own_buffer(record_layer_handle* h, record_add_request* r) {
  host_open_record* open = r->open;
  member_shared_block* s = h->shared;
  h->engine->flags = (h->engine->flags & ~host::EF_DELETED) |
                     ((r->add_flags & host::ADD_DELETED) != 0 ? host::EF_DELETED : 0);
  std::uint8_t id[8];
  status_t result;
  if (has_indexes(s) && (h->request_state & host::RQ_ADD_PLAIN) == 0)
    result = host::yoeiadd(h->engine, open->record, id);
  else
    result = yzradd(h, open->record, static_cast<std::int32_t>(s->record_length), id);
  status_t a = audit_add(h, open->record, result);
  if (st_failed(a)) {
    if (result != 0) host::yprrlog(h->engine != nullptr ? h->engine->log : nullptr, result);
    result = a;
  }
  if (result == 0 && s->record_count == h->count_limit && has_indexes(s)) result = note_count_limit(h);
  return result;
}

// Room for the next record on the current page, or else on a fresh page
// (the full one released); a page that has no room even fresh is damage.
status_t make_room_for_next(record_layer_handle* h, std::uint32_t length, std::uint32_t e) {
  member_shared_block* s = h->shared;
  for (int attempt = 0;; ++attempt) {
    std::uint8_t* page = h->page_buffer;
    std::uint16_t slots = page_slots(page);
    bool full;
    if ((s->options & host::MO_PACKED) != 0) {
      full = page_positions(page) >= s->positions_per_page;
      if (!full) {
        kiv::store_u16(page + 18, static_cast<std::uint16_t>(slots + 1));
        kiv::store_u32(page + 12, kiv::load_u32(page + 12) - length);
      }
    } else {
      std::uint32_t free_at = 24 + 12 * (slots == 0 ? 0u : slots - 1u);
      // The free entry and the entry it moves to must lie in the page.
      if (static_cast<std::uint64_t>(free_at) + 24 > s->page_size) {
        s->state |= host::MS_DAMAGED;
        return host::SE_DAMAGED_PAGE;
      }
      std::uint32_t free_length = kiv::load_u32(page + free_at + 4);
      full = slots == 0 || slots == 0xFFFF ||
             static_cast<std::int64_t>(free_length) < static_cast<std::int64_t>(length + e) + s->slot_reserve;
    }
    if (!full) return ST_OK;
    if (attempt > 0) return host::RS_DAMAGED;
    s->last_filled_slots =
        static_cast<std::uint16_t>((s->options & host::MO_SLOTS_WITH_FREE) != 0 ? slots - 1 : slots);
    if ((h->page_mode & host::PM_PRIVATE_COPY) != 0) host::yzrbrls(h);
    h->pinned->dirty = 1;
    status_t st = host::yzbrlsp(h->file, h->pinned);
    h->pinned = nullptr;
    h->pinned_page = 0;
    if (st_failed(st)) {
      s->state |= host::MS_DAMAGED;
      return st;
    }
    std::uint8_t* fresh = nullptr;
    st = host::yzrgepg(h, &fresh, s->page_size);
    if (st_failed(st)) {
      h->state = static_cast<std::uint16_t>(h->state | host::HS_ALLOCATING);
      s->last_page = h->current.page;
      s->last_slot = h->current.slot;
      return st;
    }
  }
}

// A packed page with more than one position left, on a member whose adds
// need no constraints, indexes, audit or count checks for a while: the
// add-next cell takes the check-free commit until the page fills.
void offer_fast_add(record_layer_handle* h, std::uint8_t* page, std::uint8_t* address, std::uint16_t slots) {
  member_shared_block* s = h->shared;
  const bool constraints_ok = (s->constraints & 0x0e) == 0 || (h->request_state & host::RQ_NO_CONSTRAINTS) != 0;
  const bool indexes_ok = !has_indexes(s) || (h->request_state & host::RQ_ADD_PLAIN) != 0;
  const bool below_limit = s->record_count == host::UNKNOWN_COUNT ||
                           static_cast<std::int64_t>(s->record_count) <
                               static_cast<std::int64_t>(h->count_limit) - s->records_per_page;
  if (constraints_ok && indexes_ok && s->positions_per_page - page_positions(page) > 1 && slots <= 0xFFFE &&
      (s->read_options & host::RO_AUDIT) == 0 && (h->page_mode & 0x100) == 0 && below_limit && h->cells != nullptr) {
    h->cells->cells[host::CELL_ADD_NEXT] = h->file_block->fast_add_next;
    h->fast_offset = static_cast<std::uint32_t>(address - page);
  }
}

// The position the caller writes its next record to: the next packed
// position, or a slot carved from the page's free entry. The page is
// dirty and the open's record points at the position.
status_t reserve_next_position(record_layer_handle* h, host_open_record* open, std::uint32_t length,
                               std::uint32_t e) {
  member_shared_block* s = h->shared;
  std::uint8_t* page = h->page_buffer;
  std::uint16_t slots = page_slots(page);
  std::uint8_t* address = nullptr;
  if ((s->options & host::MO_PACKED) != 0) {
    std::int32_t index = position_index(h, slots);
    if (index < 0 || h->first_record == nullptr) {
      s->state |= host::MS_DAMAGED;
      return host::RS_DAMAGED;
    }
    address = h->first_record + static_cast<std::size_t>(index) * length;
    offer_fast_add(h, page, address, slots);
  } else {
    std::uint32_t free_at = 24 + 12 * (slots - 1u);
    std::uint8_t* copy = page + free_at + 12;
    std::memcpy(copy, page + free_at, 12);
    std::uint32_t offset = kiv::load_u32(copy), free_length = kiv::load_u32(copy + 4);
    kiv::store_u32(copy, offset + e);
    kiv::store_u32(copy + 4, free_length - (e + length));
    std::uint8_t* entry = page + free_at;
    kiv::store_u32(entry, offset + e + free_length - (e + length));
    kiv::store_u32(entry + 4, length);
    entry[8] = entry[9] = 0;
    kiv::store_u32(page + 12, kiv::load_u32(page + 12) - (e + length));
    kiv::store_u16(page + 18, static_cast<std::uint16_t>(slots + 1));
    address = page + kiv::load_u32(entry);
  }
  h->pinned->dirty = 1;
  open->record = address;
  return ST_OK;
}

// One locate-mode call: the record the caller wrote at the position the
// previous call handed out is committed, then the next position reserved.
status_t locate_add(record_layer_handle* h, record_add_request* r, bool& clears_record) {
  host_open_record* open = r->open;
  member_shared_block* s = h->shared;
  const std::uint32_t e = slot_entry_size(s);
  const std::uint32_t length = s->record_length;
  if (status_t st = check_locate_add(h, r, clears_record); st != 0) return st;
  status_t result = ST_OK;
  if (open->record != nullptr) {
    if (h->own_buffer != nullptr) return add_from_own_buffer(h, r);
    if (status_t st = commit_in_page(h, r, true); st != 0) {
      clears_record = st != host::RS_NOT_SUPPORTED;
      return st;
    }
    if (wants_ids(h)) result = current_number(h);
  }
  if (s->record_count == h->count_limit && result == 0 && has_indexes(s)) return note_count_limit(h);
  if (status_t st = make_room_for_next(h, length, e); st != 0) return st;
  if (result != 0) return result;
  return reserve_next_position(h, open, length, e);
}

}  // namespace

extern "C" status_t yzraddl(record_add_request* r) {
  engine_call_guard guard;
  host_open_record* open = r->open;
  record_layer_handle* h = open->engine->handle;
  if (h->shared == nullptr) return host::yzrrc(h, host::RS_NO_SHARED_BLOCK);
  bool clears_record = true;
  const status_t result = locate_add(h, r, clears_record);
  if (!st_failed(result) && wants_ids(h) && open->record != nullptr) hand_out_id(h, r);
  release_page_lock(h);
  // The count-limit note also takes the position back: the record it was
  // handed out for is committed, and a later call must not commit it again.
  if ((st_failed(result) || result == host::RS_LIMIT_NOTE) && clears_record &&
      st_code(result) != st_code(host::SE_FULL))
    open->record = nullptr;
  return result == 0 ? 0 : host::yzrrc(h, result);
}

extern "C" status_t yzradlf(record_add_request* r) {
  host_open_record* open = r->open;
  record_layer_handle* h = open->engine->handle;
  member_shared_block* s = h->shared;
  std::uint8_t* page = h->page_buffer;
  // The deleted state is honoured here as in yzraddl; a member whose pages
  // carry no bitmap never gets the fast add for such an add.
  if (commit_in_page(h, r, false) != 0) return yzraddl(r);
  if (wants_ids(h)) {
    h->number = s->record_count == host::UNKNOWN_COUNT ? -1 : h->number + 1;
    hand_out_id(h, r);
  }
  std::uint16_t slots = page_slots(page);
  kiv::store_u32(page + 12, kiv::load_u32(page + 12) - s->record_length);
  kiv::store_u16(page + 18, static_cast<std::uint16_t>(slots + 1));
  if (page_positions(page) >= s->positions_per_page)
    h->cells->cells[host::CELL_ADD_NEXT] = h->file_block->regular_add_next;
  h->fast_offset += s->record_length;
  open->record = page + h->fast_offset;
  return ST_OK;
}

}  // namespace recs
