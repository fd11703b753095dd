// Many records per call for members of fixed-length records on packed
// pages: e7ogmny hands out runs of consecutive qualifying records straight
// from the pinned page; e7opmny copies many records into page positions
// with one block copy per page. A qualification request (kind 106) switches
// the open's many-record mode on, or answers RS_USE_SINGLE so that the host
// uses the one-record entries.
//
// A start number is placed against the record count only while the count
// is known; a put into a member without indexes that meets the count limit
// goes on storing with the count unknown, as a single add does, and a put
// that stops early answers a status with the number put.
#include <cstring>

#include "host/libraries.h"
#include "host/status.h"
#include "host/storage_engine.h"
#include "runtime/support/bytes.h"
#include "host/record_host_services.h"
#include "supio/notes.h"
#include "supio/records.h"

namespace recs {

namespace {

using host::many_record_request;

bool transformed(const member_shared_block* s) { return (s->transform_flags & host::TF_TRANSFORM) != 0; }

// Debug variable "YOE_NO_MANY=": 1 refuses many-record get, 2 put.
constexpr std::int32_t NO_MANY_GET = 1;
constexpr std::int32_t NO_MANY_PUT = 2;

status_t qualify_get(host_open_record* open, engine_open_block* e, record_layer_handle* h) {
  const member_shared_block* s = h->shared;
  std::int32_t no_many = 0;
  status_t st = debug_variable(open, "YOE_NO_MANY=", no_many);
  if (st_failed(st)) return st;
  if (no_many == NO_MANY_GET) return host::RS_USE_SINGLE;
  const qualification_notes notes(open);
  const bool asked = (e->transfer_flags & host::EF_MANY) != 0;
  const bool plan = e->candidate_plan != nullptr || e->index_cursor != nullptr;
  const bool changing = (s->options & host::MO_CHANGE_UNDER_READER) != 0;
  const bool ok = asked && !transformed(s) && !plan && !changing && (s->options & host::MO_PACKED) != 0;
  if (!ok) {
    notes.note(283);
    if (!asked) notes.note(278);
    if (transformed(s)) notes.note(280);
    if (plan) notes.note(281);
    if (changing) notes.note(284);
    return host::RS_USE_SINGLE;
  }
  notes.note(282);
  h->page_mode |= host::PM_MANY;
  return notes.option_status();
}

status_t qualify_put(host_open_record* open, engine_open_block* e, record_layer_handle* h) {
  member_shared_block* s = h->shared;
  std::int32_t no_many = 0;
  status_t st = debug_variable(open, "YOE_NO_MANY=", no_many);
  if (st_failed(st)) return st;
  if (no_many == NO_MANY_PUT) return host::RS_USE_SINGLE;
  const qualification_notes notes(open);
  std::uint32_t information = 0;
  st = host::wcinfo(h->file, 5, &information);
  if (st_failed(st)) return st;
  const bool asked = (e->transfer_flags & host::EF_MANY) != 0 || (open->host_flags & host::HO_MANY_PUT) != 0;
  const bool catalogue_ok = (information & host::CI_NO_TRANSFER) == 0;
  const bool batch = h->batch != nullptr;
  const bool constraints_checked = s->constraints != 0 && (h->request_state & host::RQ_NO_CONSTRAINTS) == 0;
  const bool where = e->where_tree != nullptr || e->candidate_plan != nullptr || e->index_cursor != nullptr;
  const bool changing = (s->options & host::MO_CHANGE_UNDER_READER) != 0;
  const bool audit = (s->read_options & host::RO_AUDIT) != 0;
  const bool checks_outside = !batch && (s->index_count != 0 || s->constraints != 0);
  const bool checks_inside = batch && constraints_checked;
  const bool ok = asked && catalogue_ok && !transformed(s) && !where && !changing &&
                  (s->options & host::MO_PACKED) != 0 && !audit && !checks_outside && !checks_inside;
  if (!ok) {
    notes.note(286);
    if (!asked) notes.note(278);
    if (!catalogue_ok) notes.note(279);
    if (transformed(s)) notes.note(280);
    if (where) notes.note(281);
    if (changing) notes.note(284);
    if (audit) notes.note(287);
    if (checks_outside) notes.note(288);
    if (checks_inside) notes.note(289);
    return host::RS_USE_SINGLE;
  }
  notes.note(285);
  h->page_mode |= host::PM_MANY;
  if ((h->state & host::HS_CHANGES) != 0) {
    // An open that changes the member gives up its record locks first.
    st = host::yzrlrem(h);
    if (st_failed(st)) return st;
  } else if (!batch && s->sort_stamp != 0) {
    e->flags |= host::EF_INFO57;
    st = host::e7oinfo(open, 57, 0);
    if (st_failed(st)) return st;
  }
  if ((s->state & host::MS_WRITE_OPEN) == 0) {
    s->state |= host::MS_WRITE_OPEN;
    return host::yzrwocb(h, 0);
  }
  return ST_OK;
}

}  // namespace

void forget_pin(record_layer_handle* h) {
  h->pinned = nullptr;
  h->pinned_page = 0;
  h->page_address = h->page_buffer = h->first_record = h->bitmap = nullptr;
  h->pending_position = 0;
}

// Pins data page p; pages that hold no records are passed over. RS_END past
// the member's last page.
// Releases the pinned page, if any, and reads page p (with the host's read
// mode) in its place; the caller pins what it is given.
status_t repin(record_layer_handle* h, std::uint32_t p, std::int32_t mode, host::page_record*& r) {
  if (h->pinned != nullptr) {
    status_t st = host::yzbrlsp(h->file, h->pinned);
    forget_pin(h);
    if (st_failed(st)) return st;
  }
  r = nullptr;
  return host::yzbread(h->file, static_cast<std::int32_t>(p), mode, &r);
}

status_t pin_data_page(record_layer_handle* h, std::uint32_t& p) {
  const member_shared_block* s = h->shared;
  for (;;) {
    if (s->last_page == 0 || p > s->last_page) return host::RS_END;
    if (h->pinned_page == p && h->page_buffer != nullptr) return ST_OK;
    host::page_record* r = nullptr;
    status_t st = repin(h, p, 0, r);
    if (st_code(st) == st_code(host::RS_END)) return host::RS_END;
    if (st_failed(st)) return st;
    if ((r->buffer[17] & 0x05) == 0x04) {
      // A header-extension page among the data pages is passed over; a
      // data page that claims to hold no records is damage.
      host::yzbrlsp(h->file, r);
      if (!listed_header_page(s, p)) {
        h->shared->state |= host::MS_DAMAGED;
        return host::SE_DAMAGED_PAGE;
      }
      ++p;
      continue;
    }
    // Fixed-length pages only, packed or with a bitmap: anything else is
    // damage; a bitmap page that cannot be placed is a format error.
    page_layout l{};
    status_t placed = locate_page(s, r->buffer, l);
    if (placed != 0) {
      host::yzbrlsp(h->file, r);
      if (placed == host::SE_DAMAGED_PAGE) h->shared->state |= host::MS_DAMAGED;
      return placed;
    }
    h->pinned = r;
    h->pinned_page = p;
    h->page_address = h->page_buffer = r->buffer;
    h->first_record = r->buffer + l.records;
    h->bitmap = r->buffer + l.bitmap;
    return ST_OK;
  }
}

namespace {

// Positions of the pinned page that hold records of the member.
std::uint32_t positions_on_page(const record_layer_handle* h) {
  const std::uint32_t directory = kiv::load_u16(h->page_buffer + 20);
  std::uint32_t n = page_slots(h->page_buffer) - directory;
  if (h->pinned_page == h->shared->last_page && h->shared->last_slot - directory < n)
    n = h->shared->last_slot - directory;
  return n;
}

// The position index of slot s of a page of the member (slots inside a
// bitmap page's directory name none).
bool index_of_slot(const member_shared_block* s, std::uint32_t slot, std::uint32_t& index) {
  const std::uint32_t directory = directory_slots(s);
  if (slot <= directory) return false;
  index = slot - 1u - directory;
  return true;
}

bool marked(const std::uint8_t* map, std::uint32_t i) { return (map[i >> 3] & (0x80u >> (i & 7))) != 0; }

// The run from position index on the pinned page: its start and length,
// and the pending position after it (0: none). False when no unmarked
// position remains at or after index.
bool run_from(record_layer_handle* h, engine_open_block* e, std::uint32_t index, std::uint32_t& start,
              std::uint32_t& length) {
  const member_shared_block* s = h->shared;
  const std::uint32_t n = positions_on_page(h);
  if (index >= n) return false;
  const std::uint8_t* map = nullptr;
  if ((h->page_buffer[16] & 0x80) != 0 || e->where_tree != nullptr) {
    const std::uint32_t bitmap_bytes = (n + 7u) / 8u;
    if (e->where_tree == nullptr) {
      map = h->bitmap;
    } else {
      std::memcpy(h->work_map, h->bitmap, bitmap_bytes);
      for (std::uint32_t i = index; i < n; ++i)
        if (!marked(h->work_map, i) &&
            yoeweve(e->where_tree, e->program,
                    h->first_record + static_cast<std::size_t>(i) * s->record_length) == 0)
          h->work_map[i >> 3] = static_cast<std::uint8_t>(h->work_map[i >> 3] | (0x80u >> (i & 7)));
      map = h->work_map;
    }
  }
  start = index;
  if (map != nullptr)
    while (start < n && marked(map, start)) ++start;
  if (start >= n) return false;
  std::uint32_t end = start + 1;
  if (map != nullptr)
    while (end < n && !marked(map, end)) ++end;
  else
    end = n;
  length = end - start;
  std::uint32_t next = end;
  if (map != nullptr)
    while (next < n && marked(map, next)) ++next;
  h->pending_position = next < n ? next : 0;
  return true;
}

status_t get_run(many_record_request* q, engine_open_block* e, record_layer_handle* h) {
  const member_shared_block* s = h->shared;
  std::int32_t kind = q->kind;
  // The host gives every open its work map; a handle without one cannot
  // filter a page, so the get answers "no memory" rather than write nowhere.
  if (e->where_tree != nullptr && h->work_map == nullptr) return ST_NO_MEMORY;
  if (kind == host::GET_FIRST || kind == host::GET_BY_NUMBER) h->pending_position = 0;
  if ((h->state & 0x08) == 0) {
    if (kind == host::GET_SEQUENCE) kind = q->open->first_number > 1 ? host::GET_BY_NUMBER : host::GET_FIRST;
    h->state = static_cast<std::uint16_t>(h->state | 0x08);
  }
  std::uint32_t start = 0, length = 0;
  if (h->pending_position != 0 && h->page_buffer != nullptr &&
      run_from(h, e, h->pending_position, start, length)) {
    q->address = h->first_record + static_cast<std::size_t>(start) * s->record_length;
    q->count = length;
    return ST_OK;
  }
  std::uint32_t page = 0, index = 0;
  switch (kind) {
    case host::GET_BY_NUMBER: {
      const std::int64_t number = q->open->first_number;
      if (s->record_count != host::UNKNOWN_COUNT && static_cast<std::int64_t>(s->record_count) < number)
        return host::RS_END;
      if (number <= 1) {
        if (s->first_page == 0) return host::RS_END;
        page = s->first_page;
        if (!index_of_slot(s, s->first_slot, index)) return host::RS_UNKNOWN_KIND;
        break;
      }
      // With the count unknown the number is placed by the numbering alone.
      record_id id{};
      status_t st =
          s->record_count == host::UNKNOWN_COUNT ? place_number(h, number, id) : number_to_id(h, number, id);
      if (st != 0) return st;
      if (id.page == 0) return host::RS_END;
      page = id.page;
      if (!index_of_slot(s, id.slot, index)) return host::RS_UNKNOWN_KIND;
      break;
    }
    case host::GET_FIRST:
      if (s->first_page == 0) return host::RS_END;
      page = s->first_page;
      if (!index_of_slot(s, s->first_slot, index)) return host::RS_UNKNOWN_KIND;
      break;
    case host::GET_SEQUENCE:
      // The page after the pinned one, from its first record position (on
      // a bitmap page that lies past the directory).
      page = h->pinned_page + 1;
      index = 0;
      break;
    default:
      return host::RS_UNKNOWN_KIND;
  }
  for (;;) {
    status_t st = pin_data_page(h, page);
    if (st != 0) return st;
    if (run_from(h, e, index, start, length)) break;
    ++page;  // nothing left on this page: the next one
    index = 0;
  }
  h->current = record_id{page, static_cast<std::uint16_t>(start + 1 + directory_slots(s)), 0, 0};
  q->address = h->first_record + static_cast<std::size_t>(start) * s->record_length;
  q->count = length;
  return ST_OK;
}

status_t put_records(many_record_request* q, record_layer_handle* h, std::int64_t& put) {
  member_shared_block* s = h->shared;
  const std::uint32_t r = s->record_length;
  std::int64_t remaining = q->count;
  status_t kept = ST_OK;
  const bool batch = h->batch != nullptr;
  auto allocate = [&]() -> status_t {
    record_id id{};
    std::uint8_t* slot_entry = nullptr;
    status_t st = host::yzraloc(h, static_cast<std::int32_t>(r), &slot_entry, &id, &q->open->record);
    if (st_failed(st)) return st;
    release_page_lock(h);
    if (s->first_page == 0) {
      s->first_page = id.page;
      s->first_slot = id.slot;
    }
    return ST_OK;
  };
  if (remaining <= 0) return ST_OK;
  auto at_limit = [&] {
    return s->index_count != 0 && s->record_count != host::UNKNOWN_COUNT && s->record_count >= h->count_limit;
  };
  if (at_limit()) {
    host::yzrslm(h, 1, 0);
    return host::RS_LIMIT_INDEXES;
  }
  if (!batch) {
    status_t st = allocate();
    if (st != 0) return st;
  }
  while (remaining > 0) {
    std::uint8_t* page = h->page_buffer;
    const std::uint16_t slots = page_slots(page);
    std::int64_t room =
        static_cast<std::int64_t>(s->positions_per_page) - (slots - kiv::load_u16(page + 20)) + 1;
    const bool known = s->record_count != host::UNKNOWN_COUNT;
    if (known && s->index_count != 0) {
      std::int64_t left = static_cast<std::int64_t>(h->count_limit) - s->record_count;
      if (room > left) room = left < 0 ? 0 : left;
    }
    std::int64_t take = room < remaining ? room : remaining;
    std::memcpy(q->open->record, q->address, static_cast<std::size_t>(take) * r);
    q->address += static_cast<std::size_t>(take) * r;
    h->pinned->dirty = 1;
    if (known) {
      s->record_count += static_cast<std::uint32_t>(take);
      s->record_count64 += static_cast<std::uint64_t>(take);
    }
    kiv::store_u32(page + 12, kiv::load_u32(page + 12) - static_cast<std::uint32_t>((take - 1) * r));
    kiv::store_u16(page + 18, static_cast<std::uint16_t>(slots + take - 1));
    remaining -= take;
    put += take;
    // Like every add: the close updates the member header and forces the
    // open after it.
    h->request_state = (h->request_state | host::RQ_AFTER_ADD) & 0xf00fffffu;
    h->current = record_id{h->pinned_page, static_cast<std::uint16_t>(slots + take - 1), 0, 0};
    s->last_page = h->current.page;
    s->last_slot = h->current.slot;
    if (!known) {
      // A count not kept has no limit to meet or pass: every record is
      // stored. The host still hears of each run on an indexed member, and
      // a record-number index still kept is flushed.
      if (s->index_count != 0) {
        host::yzrslm(h, 1, 0);
      } else if ((s->options & host::MO_NUMBER_INDEX) != 0) {
        status_t st = host::yziradc(h);
        if (st != 0) return st;
      }
    } else if (s->record_count >= h->count_limit) {
      if (s->index_count != 0) {
        host::yzrslm(h, 1, 0);
        kept = remaining > 0 ? host::RS_LIMIT_INDEXES : host::RS_LIMIT_NOTE;
        if (remaining > 0) break;
      } else if (s->record_count > h->count_limit) {
        // As a single add: passing the limit turns the count unknown and
        // the put goes on; meeting it keeps the count and the numbering.
        if ((s->options & host::MO_NUMBER_INDEX) != 0) {
          status_t st = host::yziradc(h);
          if (st != 0) return st;
        }
        s->options &= ~host::MO_NUMBERING;
        s->record_count = host::UNKNOWN_COUNT;
        s->record_count64 = ~0ull;
      }
    }
    if (remaining > 0 || batch) {
      status_t st = allocate();
      if (st != 0) return st;
    }
  }
  return kept;
}

}  // namespace

extern "C" status_t e7ogmny(many_record_request* q) {
  engine_call_guard guard;
  engine_open_block* e = q->open->engine;
  record_layer_handle* h = e->handle;
  status_t st;
  if (q->kind == host::MANY_QUALIFY) {
    st = qualify_get(q->open, e, h);
  } else if ((h->page_mode & host::PM_MANY) == 0) {
    st = host::RS_NOT_SUPPORTED;
  } else if (damaged(h->shared)) {
    st = host::RS_DAMAGED;
  } else {
    st = get_run(q, e, h);
  }
  if (st != 0 && q->kind != host::MANY_QUALIFY) {
    q->address = nullptr;
    q->count = 0;
  }
  return recorded(e, st);
}

extern "C" status_t e7opmny(many_record_request* q) {
  engine_call_guard guard;
  engine_open_block* e = q->open->engine;
  record_layer_handle* h = e->handle;
  if (q->kind == host::MANY_QUALIFY) return recorded(e, qualify_put(q->open, e, h));
  if ((h->page_mode & host::PM_MANY) == 0) return recorded(e, host::RS_NOT_SUPPORTED);
  if (damaged(h->shared)) return recorded(e, host::RS_DAMAGED);
  std::int64_t put = 0;
  status_t st = put_records(q, h, put);
  if (st != 0) {
    q->count = put;
    // Reaching the count limit of an indexed member stops the put with the
    // records before it stored: the member stays usable, as after a single
    // add that meets the limit.
    if (st_failed(st) && st_code(st) != st_code(host::RS_USE_SINGLE) && st != host::RS_LIMIT_INDEXES)
      h->shared->state |= host::MS_DAMAGED;
  }
  return recorded(e, st);
}

}  // namespace recs
