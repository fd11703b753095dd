// The batch-append bracket: e7obat operation 1 begins a run of locate-mode
// appends (qualification, state saved, the member's last page pinned, the
// first position reserved), operation 2 ends it (the reserved position that
// no record took given back, the first and last ids settled, the sort
// indicator dropped unless the order is shown to hold, each index brought
// up to date and the records the host's checks rejected reported by
// messages queued through the host's message lists).
//
// The batch block lives in the handle (+0x174) exactly while a batch runs:
// the end frees it and clears the word, and a begin that fails leaves the
// word clear, so a many-record put never takes a freed block for a batch in
// progress.
//
// The member keeps its sort indicator across a batch only when the batch
// is shown not to break the order: the request says the appended records
// are sorted like the member (same kind, attribute, name and keys), and
// the last record before the batch is not above the first appended one by
// those keys. Anything that cannot be compared (an unknown variable, a
// field outside the record, a numeric key that is neither a number nor a
// missing value) drops the indicator.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "host/kernel_members.h"
#include "host/kernel_messages.h"
#include "host/kernel_text.h"
#include "host/libraries.h"
#include "host/message_lists.h"
#include "host/missing.h"
#include "host/status.h"
#include "host/storage_engine.h"
#include "runtime/support/bytes.h"
#include "host/record_host_services.h"
#include "supio/notes.h"
#include "supio/records.h"

namespace recs {

namespace {

using host::batch_block;
using host::BB_FRESH_PAGE;
constexpr std::uint32_t RQ_BATCH = 0x80000;
constexpr std::uint32_t RQ_BATCH_FAST = 0x20000000;

// The batch block and, after it in the same pool block, one slot per
// integrity constraint of the open for the host's checks to fill.
std::size_t block_size(std::int32_t constraints) {
  return sizeof(batch_block) + static_cast<std::size_t>(constraints) * sizeof(host::batch_constraint);
}

void free_block(record_layer_handle* h) {
  auto* b = static_cast<batch_block*>(h->batch);
  h->batch = nullptr;
  host_pool* p = pool();
  if (b != nullptr && p != nullptr) p->release(p, b, block_size(b->constraint_count), 0);
}

// The order of records a and b by the member's sort keys, in key-list
// order: < 0, 0 or > 0, or UNORDERED when a key cannot be compared.
// Character keys compare byte by byte over the field; numeric keys as
// doubles (a field shorter than 8 bytes holds the value's high-order
// bytes), every missing value below every number and missing values by
// their code.
constexpr int UNORDERED = 2;
int compare_keys(const host_open_record* open, const member_shared_block* s, const std::uint8_t* a,
                 const std::uint8_t* b) {
  if (open->variable_descriptors == nullptr || s->sort_keys == nullptr) return UNORDERED;
  for (std::int32_t i = 0; i < s->sort_key_count; ++i) {
    const std::int32_t v = s->sort_keys[i];
    const std::int32_t n = std::abs(v);
    if (n < 1 || n > open->variable_count) return UNORDERED;
    const std::uint8_t* d = open->variable_descriptors + static_cast<std::size_t>(n - 1) * host::VARIABLE_DESCRIPTOR_SIZE;
    const std::uint64_t offset = kiv::load_u32(d + host::VD_OFFSET);
    const std::uint64_t length = kiv::load_u32(d + host::VD_LENGTH);
    if (length == 0 || offset + length > s->record_length) return UNORDERED;
    int c = 0;
    switch (kiv::load_u16(d + host::VD_TYPE)) {
      case host::VT_CHARACTER:
        c = std::memcmp(a + offset, b + offset, length);
        break;
      case host::VT_NUMERIC: {
        if (length > 8) return UNORDERED;
        double x = 0, y = 0;
        if (length == 8) {
          std::memcpy(&x, a + offset, 8);
          std::memcpy(&y, b + offset, 8);
        } else {
          host::wzrftrc(a + offset, static_cast<std::int32_t>(length), &x);
          host::wzrftrc(b + offset, static_cast<std::int32_t>(length), &y);
        }
        if ((std::isnan(x) && !missing::is_missing(x)) || (std::isnan(y) && !missing::is_missing(y)))
          return UNORDERED;
        c = missing::compare(x, y);
        break;
      }
      default:
        return UNORDERED;
    }
    if (c != 0) return (c < 0) != (v < 0) ? -1 : 1;
  }
  return 0;
}

// Whether the sort indicator survives the batch (in_order); a failing read
// is returned.
status_t boundary_in_order(const host::batch_request* r, record_layer_handle* h, const batch_block* b,
                           bool& in_order) {
  in_order = false;
  const member_shared_block* s = h->shared;
  if (s->record_count == host::UNKNOWN_COUNT || s->deleted_count == host::UNKNOWN_COUNT ||
      s->record_count < s->deleted_count || s->record_count - s->deleted_count <= 1)
    return ST_OK;
  if (r->sort_kind != 2 || s->sort_kind != 2 || r->sort_attribute != s->sort_attribute ||
      r->sort_key_count != s->sort_key_count || r->sort_key_count < 0 ||
      std::memcmp(r->sort_name, s->sort_name, sizeof s->sort_name) != 0)
    return ST_OK;
  if (r->sort_key_count > 0 &&
      (r->sort_keys == nullptr || s->sort_keys == nullptr ||
       std::memcmp(r->sort_keys, s->sort_keys, sizeof(std::int16_t) * static_cast<std::size_t>(r->sort_key_count)) != 0))
    return ST_OK;
  // Nothing live before the batch: the appended records alone, which the
  // request says are in order.
  if (b->last_live.page == 0) {
    in_order = true;
    return ST_OK;
  }
  host_pool* p = pool();
  auto* before = p == nullptr ? nullptr : static_cast<std::uint8_t*>(p->allocate(p, s->record_length, 0));
  if (before == nullptr) return ST_NO_MEMORY;
  std::int32_t length = static_cast<std::int32_t>(s->record_length);
  record_id at{b->last_live.page, b->last_live.slot, b->last_live.generation, host::POS_EXACT};
  std::uint8_t* into = before;
  status_t st = host::yzread(h, &at, &into, &length);
  if (!st_failed(st)) {
    record_id next{0, 0, 0, host::POS_NEXT};
    std::uint8_t* first = nullptr;
    length = static_cast<std::int32_t>(s->record_length);
    st = host::yzread(h, &next, &first, &length);
    if (!st_failed(st) && st_code(st) != host::RS_END && first != nullptr) {
      st = ST_OK;
      in_order = compare_keys(r->open, s, before, first) <= 0;
    } else if (!st_failed(st)) {
      st = ST_OK;
    }
  }
  p->release(p, before, s->record_length, 0);
  return st_failed(st) ? st : ST_OK;
}

// A member written by the batch is marked open for writing (and its
// indexes, when it has any) until the end settles its state.
status_t mark_write_open(record_layer_handle* h) {
  if (h->shared == nullptr) return host::RS_DAMAGED;
  h->shared->state |= 0x41u | (h->shared->index_count != 0 ? host::MS_INDEX_WRITE_OPEN : 0u);
  return host::yzrwocb(h, 0);
}

// The member's last page becomes the pinned page. Packed and bitmap pages
// are located for the positions the batch hands out on them; a page of any
// other kind (slotted pages) is pinned as it is, for the regular add.
status_t pin_last_page(record_layer_handle* h) {
  std::uint32_t page = h->shared->last_page;
  if ((h->shared->options & host::MO_PACKED) != 0) return pin_data_page(h, page);
  if (h->pinned_page == page && h->page_buffer != nullptr) return ST_OK;
  host::page_record* r = nullptr;
  status_t st = repin(h, page, 0x20, r);
  if (st_failed(st)) return st;
  if (r == nullptr) return host::RS_DAMAGED;
  h->pinned = r;
  h->pinned_page = page;
  h->page_address = h->page_buffer = r->buffer;
  return ST_OK;
}

status_t begin(host::batch_request* r, engine_open_block* e, record_layer_handle* h) {
  member_shared_block* s = h->shared;
  if (damaged(s)) return host::RS_DAMAGED;
  if (h->batch != nullptr) return host::RS_NOT_SUPPORTED;  // one batch at a time
  const qualification_notes notes(r->open);
  std::uint32_t information = 0;
  status_t info = host::wcinfo(h->file, 5, &information);
  if (st_failed(info)) return info;
  const bool asked = (e->transfer_flags & host::EF_MANY) != 0;
  const bool catalogue_ok = (information & host::CI_NO_TRANSFER) == 0;
  const bool transformed = (s->transform_flags & host::TF_TRANSFORM) != 0;
  const bool where = e->where_tree != nullptr || e->candidate_plan != nullptr || e->index_cursor != nullptr;
  if (!asked || !catalogue_ok || transformed || where) {
    notes.note(277);
    if (!asked) notes.note(278);
    if (!catalogue_ok) notes.note(279);
    if (transformed) notes.note(280);
    if (where) notes.note(281);
    return host::RS_USE_SINGLE;
  }
  notes.note(276);
  host_pool* p = pool();
  const auto* checking = static_cast<const host::constraint_checking*>(h->constraint_handle);
  const std::int32_t m = checking != nullptr && checking->count > 0 ? checking->count : 0;
  auto* b = p == nullptr ? nullptr : static_cast<batch_block*>(p->allocate(p, block_size(m), POOL_ZERO_FILL));
  if (b == nullptr) return ST_NO_MEMORY;
  std::memset(static_cast<void*>(b), 0, block_size(m));
  b->constraint_count = m;
  b->constraint_slots = m > 0 ? reinterpret_cast<host::batch_constraint*>(b + 1) : nullptr;
  b->locate_flags = static_cast<std::uint8_t>(s->transform_flags & host::TF_LOCATE_MODE);
  h->batch = b;
  status_t st = ST_OK;
  do {
    if (s->last_page != 0 && (st = pin_last_page(h)) != 0) break;
    if ((st = mark_write_open(h)) != 0) break;
    if (h->audit_handle != nullptr && (st = mark_write_open(h->audit_handle)) != 0) break;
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
    b->last_id = record_id{s->last_page, s->last_slot, 0, 0};
    b->record_count = s->record_count;
    b->deleted_count = s->deleted_count;
    h->request_state |= RQ_BATCH;
    s->transform_flags |= host::TF_LOCATE_MODE;
    // An index that checks the appended records (flag 0x04 clear) does so
    // in the end's index pass, so the per-record checks are off meanwhile.
    std::int32_t position = 0;
    for (const host::index_key_structure* x = e->indexes; x != nullptr; x = x->next) {
      ++position;
      if ((x->flags & host::IK_NO_CHECKS) == 0) b->last_checked = position;
    }
    if (b->last_checked != 0) h->request_state |= host::RQ_NO_CONSTRAINTS;
    if ((s->options & host::MO_PACKED) == 0 || (s->read_options & host::RO_AUDIT) != 0 ||
        h->own_buffer != nullptr) {
      h->cells->cells[host::CELL_ADD_NEXT] = h->file_block->regular_add_next;
      // An open with its own buffer adds each record from there in full.
      // Otherwise the caller writes the first record where the begin points
      // it: the regular add, given no record, commits nothing and hands out
      // the first position (the caller's record address is no position of
      // the page, and committing it would lose that record).
      // A member without records has no page yet: the host gives the first.
      if (h->own_buffer != nullptr) return ST_OK;
      std::uint8_t* fresh = nullptr;
      if (h->pinned == nullptr && st_failed(st = host::yzrgepg(h, &fresh, s->page_size))) break;
      r->open->record = nullptr;
      host::record_add_request first{};
      first.open = r->open;
      st = yzraddl(&first);
      if (st_failed(st)) break;
      return st;
    }
    record_id id{};
    std::uint8_t* slot_entry = nullptr;
    st = host::yzraloc(h, static_cast<std::int32_t>(s->record_length), &slot_entry, &id, &r->open->record);
    if (st_failed(st)) break;
    h->fast_offset = static_cast<std::uint32_t>(r->open->record - h->page_buffer);
    if (page_positions(h->page_buffer) == 1) b->flags |= BB_FRESH_PAGE;
    const bool checks = (h->request_state & host::RQ_NO_CONSTRAINTS) == 0;
    const bool room = page_positions(h->page_buffer) < s->positions_per_page &&
                      (s->record_count == host::UNKNOWN_COUNT ||
                       static_cast<std::int64_t>(s->record_count) <
                           static_cast<std::int64_t>(h->count_limit) - s->records_per_page);
    if (!checks) h->request_state |= RQ_BATCH_FAST;
    h->cells->cells[host::CELL_ADD_NEXT] =
        !checks && room ? h->file_block->fast_add_next : h->file_block->regular_add_next;
    release_page_lock(h);
    return st;
  } while (false);
  // A failed begin leaves no batch behind: no locate-mode adds either.
  release_page_lock(h);
  s->transform_flags = static_cast<std::uint8_t>((s->transform_flags & ~host::TF_LOCATE_MODE) | b->locate_flags);
  h->request_state &= ~RQ_BATCH;
  if (b->last_checked != 0) h->request_state &= ~host::RQ_NO_CONSTRAINTS;
  free_block(h);
  return st;
}

// The file's last page that holds anything: the trailing pages after the
// member's last page that are data pages without records (a position
// reserved on a fresh page and given back) can go; a header-extension page
// or a page with records stops the walk.
status_t last_page_in_use(record_layer_handle* h, std::uint32_t& keep) {
  const member_shared_block* s = h->shared;
  keep = s->file_last_page;
  while (keep > s->last_page && keep > 1) {
    host::page_record* r = nullptr;
    status_t st = host::yzbread(h->file, static_cast<std::int32_t>(keep), 0, &r);
    if (st_failed(st)) return st;
    const bool empty = (r->buffer[17] & 0x04) == 0 && page_positions(r->buffer) == 0;
    st = host::yzbrlsp(h->file, r);
    if (st_failed(st)) return st;
    if (!empty) break;
    --keep;
  }
  return ST_OK;
}

// A batch that began on a fresh page may leave empty pages at the file's
// end (the position it reserved last went back): they are cut off, so the
// file ends with the member's last page in use.
status_t cut_trailing_pages(record_layer_handle* h, const batch_block* b) {
  member_shared_block* s = h->shared;
  if ((b->flags & BB_FRESH_PAGE) == 0 || s->file_last_page == s->last_page) return ST_OK;
  if (h->pinned != nullptr) {
    status_t st = host::yzbrlsp(h->file, h->pinned);
    forget_pin(h);
    if (st_failed(st)) return st;
  }
  std::uint32_t keep = 0;
  status_t st = last_page_in_use(h, keep);
  if (st_failed(st) || keep >= s->file_last_page) return st;
  st = host::yzbtrnc(h->file, 1 - static_cast<std::int32_t>(keep));
  if (st_failed(st)) return st;
  s->file_last_page = keep;
  return ST_OK;
}

// The reject messages of an end. List 1 holds the message queued last:
// queuing the next one issues it, and the end hands it back as its result
// (after a failure it goes to the task's message trail instead). List 2
// stays empty: making it current after each queuing leaves no reject
// message current while the walk goes on. A failing list routine ends the
// walk and becomes the end's result.
struct reject_lists {
  void* queued = nullptr;
  void* empty = nullptr;
  status_t failure = 0;

  bool failed(status_t st) {
    if (st_failed(st) && failure == 0) failure = st;
    return st_failed(st);
  }
  // A list is kept only once wrinlf answered it made one.
  status_t open(void* context) {
    for (void** list : {&queued, &empty}) {
      void* made = nullptr;
      if (failed(host::wrinlf(&made, -1, context))) return failure;
      *list = made;
    }
    return ST_OK;
  }
  void close() {
    if (queued != nullptr) host::wrfrlf(queued);
    if (empty != nullptr) host::wrfrlf(empty);
    queued = empty = nullptr;
  }
};

// Queues reject message code: the one queued before is issued first, then
// substitute() prepares the values of this one (its non-zero status ends
// the walk) and the message goes to list 1.
template <typename F>
status_t queue_message(reject_lists& lists, batch_block* b, status_t code, F substitute) {
  if (b->last_message != 0) {
    status_t previous = 0;
    if (lists.failed(host::wrrepl(lists.queued, &previous)) || lists.failed(host::wrclrlf(lists.queued)) ||
        lists.failed(host::wradle(b->last_message | 0x40000000u)))
      return lists.failure;
  }
  status_t st = substitute();
  if (st != 0) return st;
  status_t current = 0;
  if (lists.failed(host::wrcpl(code, lists.queued)) || lists.failed(host::wrrepl(lists.empty, &current)))
    return lists.failure;
  b->last_message = code;
  return ST_OK;
}

// The values of a counted reject message: the name of what rejected the
// records, then the member-name block with the count after it.
status_t counted_substitutions(const char* name, std::int32_t length, const engine_open_block* e,
                               std::int32_t count) {
  char block[host::MEMBER_NAME_BLOCK + sizeof count];
  std::memcpy(block, e->member_name, host::MEMBER_NAME_BLOCK);
  std::memcpy(block + host::MEMBER_NAME_BLOCK, &count, sizeof count);
  host::wrmksub(3, name, length, block, static_cast<std::int32_t>(sizeof block));
  return ST_OK;
}

// A name of at most capacity bytes with its length as the host keeps it:
// a length outside the field gives no name.
std::int32_t name_length(std::int32_t length, std::size_t capacity) {
  return length < 0 || static_cast<std::size_t>(length) > capacity ? 0 : length;
}

// The records the host's checks rejected, per constraint (reported after
// the last index pass): the rejections the host words itself (check and
// reference constraints) through its own message, the others as records
// rejected by the named constraint. Every count joins the request's total.
status_t report_constraints(host::batch_request* r, const engine_open_block* e, batch_block* b,
                            reject_lists& lists) {
  for (std::int32_t i = 0; i < b->constraint_count; ++i) {
    const host::batch_constraint& c = b->constraint_slots[i];
    if (c.descriptor == nullptr) break;
    status_t code = host::RS_CONSTRAINT_REJECTS;
    if (st_code(c.status) == st_code(host::CS_REJECT_CHECK)) code = host::CS_MESSAGE_CHECK;
    if (st_code(c.status) == st_code(host::CS_REJECT_REFERENCE)) code = host::CS_MESSAGE_REFERENCE;
    status_t st = queue_message(lists, b, code, [&] {
      if (code != host::RS_CONSTRAINT_REJECTS) return host::yoecmsg(code, e->member_name, c.descriptor, c.rejected);
      return counted_substitutions(c.descriptor->name,
                                   name_length(c.descriptor->name_length, sizeof c.descriptor->name), e,
                                   c.rejected);
    });
    if (st != 0) return st;
    r->rejected += c.rejected;
  }
  return ST_OK;
}

// The index pass: each index of the open, in list order, takes the
// appended records from the host (yzipop), read on from the last record
// before the batch; the records an index rejects are counted into the
// request's total and reported (code RS_INDEX_REJECTS, the last one
// reported becomes the end's result). The appended records a pass is told
// of leave out those rejected before.
status_t index_pass(host::batch_request* r, engine_open_block* e, record_layer_handle* h, batch_block* b,
                    reject_lists& lists) {
  member_shared_block* s = h->shared;
  if (e->indexes == nullptr) return ST_OK;
  if (lists.open(r->open->log) != 0) return lists.failure;
  const bool from_start = b->last_live.page == 0;
  host::index_pass_block pass{};
  pass.engine = e;
  pass.position = from_start ? host::POS_FIRST : host::POS_SEQUENCE;
  std::memcpy(pass.sort_name, r->sort_name, sizeof pass.sort_name);
  pass.sort_kind = r->sort_kind;
  pass.sort_attribute = r->sort_attribute;
  pass.sort_key_count = r->sort_key_count;
  pass.sort_keys = r->sort_keys;
  std::int64_t reported = 0;
  std::int32_t position = 0;
  for (host::index_key_structure* x = e->indexes; x != nullptr; x = x->next) {
    ++position;
    if (!from_start) {
      record_id at = b->last_live;
      at.position = host::POS_EXACT;
      std::uint8_t* record = nullptr;
      std::int32_t length = static_cast<std::int32_t>(s->record_length);
      status_t st = host::yzread(h, &at, &record, &length);
      if (st_code(st) == st_code(host::RS_END)) return ST_OK;
      if (st_failed(st)) return st;
      pass.start = h->current;
    }
    std::int64_t appended = 0;
    if (s->record_count != host::UNKNOWN_COUNT && b->record_count != host::UNKNOWN_COUNT)
      appended = static_cast<std::int64_t>(s->record_count) - b->record_count;
    appended -= b->other_rejects;
    if ((s->options & host::MO_LOGGED_AREAS) == 0) appended -= reported;
    pass.appended = appended > 0 ? static_cast<std::uint32_t>(appended) : 0;
    pass.index = x;
    if (position == b->last_checked) b->flags |= host::BB_LAST_CHECKED_PASS;
    status_t st = host::yzipop(&pass);
    b->flags &= ~host::BB_LAST_CHECKED_PASS;
    if (st_failed(st)) return st;
    if (b->index_rejects > 0) {
      const std::int32_t rejected = b->index_rejects;
      st = queue_message(lists, b, host::RS_INDEX_REJECTS, [&] {
        return counted_substitutions(x->name, name_length(x->name_length, sizeof x->name), e, rejected);
      });
      if (st != 0) return st;
      reported += rejected;
      r->rejected += rejected;
      b->index_rejects = 0;
    }
    if (x->next == nullptr) {
      st = report_constraints(r, e, b, lists);
      if (st != 0) return st;
    }
  }
  return ST_OK;
}

// A member's state after the end with result st (before the result gets
// bit 0x40000000): a failure marks the member damaged (and its indexes,
// when it has any); success, or a note such as reported rejects, leaves it
// sound.
void settle_member_state(member_shared_block* s, status_t st) {
  if (st_failed(st))
    s->state |= host::MS_DAMAGED | (s->index_count != 0 ? host::MS_DAMAGED_INDEX : 0u);
  else
    s->state = 0;
}

// The position the last locate-mode add handed out and no record took goes
// back to the pinned page. Every add of the batch hands out the next
// position, with the audit trail too, so one is outstanding unless the
// page's last one holds the current record. A packed position is the page's
// last; on a slotted page it is the record entry before the free entry,
// whose bytes (the entry's and the record's) rejoin the free area.
void give_back_position(record_layer_handle* h) {
  const member_shared_block* s = h->shared;
  std::uint8_t* page = h->page_buffer;
  if (page == nullptr) return;
  const std::uint16_t slots = page_slots(page);
  const auto taken = [&](std::uint32_t slot) { return h->current.page == h->pinned_page && h->current.slot == slot; };
  if ((s->options & host::MO_PACKED) != 0) {
    if (page_positions(page) == 0 || taken(slots)) return;
    kiv::store_u16(page + 18, static_cast<std::uint16_t>(slots - 1));
    kiv::store_u32(page + 12, kiv::load_u32(page + 12) + s->record_length);
    return;
  }
  if ((s->options & host::MO_SLOTS_WITH_FREE) == 0 || slots < 2 || taken(slots - 1u)) return;
  const std::uint64_t free_at = 24 + 12ull * (slots - 1u);
  if (free_at + 12 > s->page_size) return;
  std::uint8_t* reserved = page + free_at - 12;
  std::uint8_t* free_entry = page + free_at;
  // A member with a record transform never qualifies for a batch: its slot
  // entries are the plain 12 bytes.
  constexpr std::uint32_t e = 12;
  if (kiv::load_u32(reserved + 4) != s->record_length ||
      kiv::load_u32(free_entry) < e || kiv::load_u32(reserved) != kiv::load_u32(free_entry) + kiv::load_u32(free_entry + 4))
    return;  // not the entry the add handed out last
  std::memcpy(reserved, free_entry, 12);
  kiv::store_u32(reserved, kiv::load_u32(free_entry) - e);
  kiv::store_u32(reserved + 4, kiv::load_u32(free_entry + 4) + e + s->record_length);
  std::memset(free_entry, 0, 12);
  kiv::store_u16(page + 18, static_cast<std::uint16_t>(slots - 1));
  kiv::store_u32(page + 12, kiv::load_u32(page + 12) + e + s->record_length);
}

status_t end(host::batch_request* r, engine_open_block* e, record_layer_handle* h) {
  member_shared_block* s = h->shared;
  auto* b = static_cast<batch_block*>(h->batch);
  if (b == nullptr) return host::RS_NOT_SUPPORTED;
  reject_lists lists;
  if (h->pinned != nullptr) h->pinned->dirty = 1;
  h->request_state |= host::RQ_AFTER_ADD;
  std::int32_t debug = 0;
  if (debug_variable(r->open, "YOEBAT=", debug) == ST_OK && debug != 0) b->flags |= host::BB_DEBUG;
  s->transform_flags =
      static_cast<std::uint8_t>((s->transform_flags & ~host::TF_LOCATE_MODE) | b->locate_flags);
  status_t st = ST_OK;
  if (h->own_buffer == nullptr && (h->state & host::HS_ALLOCATING) == 0) give_back_position(h);
  release_page_lock(h);
  h->cells->cells[host::CELL_ADD_NEXT] = h->file_block->regular_add_next;
  do {
    if (s->record_count == 0) {
      s->first_page = s->last_page = 0;
      s->first_slot = s->last_slot = host::SLOT_AFTER_LAST;
      break;
    }
    const bool same_last = s->last_page == b->last_id.page && s->last_slot == b->last_id.slot;
    if (s->record_count == b->record_count && (s->record_count != host::UNKNOWN_COUNT || same_last)) {
      s->last_page = b->last_id.page;
      s->last_slot = b->last_id.slot;
      break;
    }
    if (h->current.page != 0) {
      s->last_page = h->current.page;
      s->last_slot = h->current.slot;
    }
    if (s->record_count != host::UNKNOWN_COUNT && s->record_count <= s->deleted_count) break;
    if (s->sort_stamp != 0 && s->deleted_count != s->record_count - 1) {
      bool in_order = false;
      st = boundary_in_order(r, h, b, in_order);
      if (st != 0) break;
      if (!in_order) {
        e->flags |= host::EF_INFO57;
        status_t info = host::e7oinfo(h->open_record, 57, 0);
        if (st_failed(info)) st = info;
      }
    }
    if (st_failed(st)) break;
    if ((st = cut_trailing_pages(h, b)) != 0) break;
    st = index_pass(r, e, h, b, lists);
  } while (false);
  h->request_state &= ~(host::RQ_NO_CONSTRAINTS | RQ_BATCH_FAST | RQ_BATCH);
  // The last reject message queued becomes the result of a batch that did
  // not fail otherwise; after a failure it joins the task's message trail.
  if (lists.failure != 0) {
    st = lists.failure;
  } else if (b->last_message != 0) {
    if (st == 0) {
      status_t code = 0;
      status_t taken = host::wrrepl(lists.queued, &code);
      st = st_failed(taken) ? taken : code;
    } else {
      host::wrcatlt(lists.queued);
    }
  }
  lists.close();
  free_block(h);
  settle_member_state(s, st);
  if (h->audit_handle != nullptr && h->audit_handle->shared != nullptr) settle_member_state(h->audit_handle->shared, st);
  return st == 0 ? ST_OK : st | 0x40000000u;
}

}  // namespace

extern "C" status_t e7obat(host::batch_request* r) {
  engine_call_guard guard;
  if (r == nullptr || r->open == nullptr || r->open->engine == nullptr || r->open->engine->handle == nullptr)
    return host::RS_BAD_CODE;
  engine_open_block* e = r->open->engine;
  record_layer_handle* h = e->handle;
  if (h->shared == nullptr) return host::RS_NO_SHARED_BLOCK;
  switch (r->operation) {
    case host::BATCH_BEGIN:
      return begin(r, e, h);
    case host::BATCH_END:
      return end(r, e, h);
    default:
      return host::RS_USE_SINGLE;
  }
}

}  // namespace recs
