// Record numbers, note and point: the record layer's conversions between
// record ids and their stable 1-based numbers.
//
// Numbering: on the member's first data page the number of slot s is
// s - first slot + 1. Members with a record-number index number slotted
// pages by the page's number base (data page offset 8): base b > 0 gives
// b + s - 1; otherwise |b| + (live slots among 1..s) - 1, a slot being live
// when (flags & 3) != 2 and flag 0x08 is clear. Fixed-length members number
// arithmetically, passing over the header-extension pages:
// (p - k - first page - 1) * records per page + records on the first page
// + s, k being the header-extension pages from the first page up to p.
// On bitmap pages the slots of the page's directory come before the first
// position and are no records: s counts from the slot after them.
#include <cstdarg>

#include "host/status.h"
#include "host/storage_engine.h"
#include "runtime/support/bytes.h"
#include "supio/header_records.h"
#include "supio/records.h"

namespace recs {

namespace {

// Header-extension pages at or after the first data page and below page.
std::uint32_t header_pages_below(const member_shared_block* s, std::uint32_t first, std::uint32_t page) {
  std::uint32_t k = 0;
  if (s->header_pages == nullptr) return 0;
  for (std::int32_t i = 0; i < s->header_page_count; ++i) {
    std::uint32_t p = s->header_pages[i];
    if (p >= page) break;
    if (p >= first) ++k;
  }
  return k;
}

// Numbering passes over the member's header-extension pages: an open
// whose header page table is not loaded (its directory did not load when
// the member was opened) loads it now and answers the failure rather than
// a number that may be a page off.
status_t know_header_pages(record_layer_handle* h) {
  if (h->shared->header_tables_loaded || h->header == nullptr) return ST_OK;
  return load_directory(h);
}

}  // namespace

bool listed_header_page(const member_shared_block* s, std::uint32_t page) {
  if (s->header_pages == nullptr) return false;
  for (std::int32_t i = 0; i < s->header_page_count && s->header_pages[i] <= page; ++i)
    if (s->header_pages[i] == page) return true;
  return false;
}

status_t number_to_id(record_layer_handle* h, std::int64_t n, record_id& out) {
  const member_shared_block* s = h->shared;
  if (n < 1) return host::RS_OUT_OF_RANGE;
  if (s->record_count == host::UNKNOWN_COUNT) {
    host::yzrslm(h, 3, 171);
    return host::RS_UNKNOWN_COUNT;
  }
  if (n > static_cast<std::int64_t>(s->record_count)) {
    out = record_id{0, host::SLOT_AFTER_LAST, 0, host::POS_PAST_END};
    return ST_OK;
  }
  return place_number(h, n, out);
}

status_t place_number(record_layer_handle* h, std::int64_t n, record_id& out) {
  const member_shared_block* s = h->shared;
  if (n < 1) return host::RS_OUT_OF_RANGE;
  if (status_t st = know_header_pages(h); st_failed(st)) return st;
  if ((s->options & host::MO_NUMBER_INDEX) != 0) {
    status_t st = host::yziradx(h, static_cast<std::uint32_t>(n), &out);
    if (st_failed(st)) return st;
    // The index answers the ordinal of the record on its page (byte 4).
    return st;
  }
  const std::int64_t first_records = s->first_page_records, per_page = s->records_per_page;
  std::int64_t page = s->first_page, slot = 0;
  if (n - first_records <= 0) {
    slot = s->first_slot + n - 1;
  } else {
    if (per_page <= 0) return host::RS_NOT_SUPPORTED;
    std::int64_t q = (n - first_records - 1) / per_page;
    page = q + s->first_page + 1;
    slot = (n - first_records) - q * per_page + directory_slots(s);
    // Numbering passes over the header-extension pages: each one above the
    // first page and not above the page reached moves it on by one.
    if (s->header_pages != nullptr)
      for (std::int32_t i = 0; i < s->header_page_count; ++i) {
        std::int64_t p = s->header_pages[i];
        if (p <= s->first_page) continue;
        if (p > page) break;
        ++page;
      }
  }
  if (page > 0xFFFFFFFFll || slot < 1 || slot > 0xFFFF) return host::RS_OUT_OF_RANGE;
  out = record_id{static_cast<std::uint32_t>(page), static_cast<std::uint16_t>(slot), 0, 0};
  return ST_OK;
}

extern "C" status_t yzrrd2n(record_layer_handle* h, const std::uint8_t* id, const std::uint8_t* page,
                            std::int32_t* number) {
  if (number != nullptr) *number = 0;
  const member_shared_block* s = h->shared;
  if ((s->options & host::MO_NUMBERS) == 0) return host::yzrrc(h, host::RS_NOT_SUPPORTED);
  record_id at = id != nullptr ? from_caller(id) : h->current;
  std::uint32_t p = at.page, slot = at.slot;
  bool out_of_range = p == 0 || s->first_page == 0 || (p == s->first_page && slot < s->first_slot) ||
                      p < s->first_page || (p == s->last_page && slot > s->last_slot) || p > s->last_page;
  if (out_of_range || slot <= directory_slots(s)) return host::yzrrc(h, host::RS_OUT_OF_RANGE);
  if (status_t st = know_header_pages(h); st_failed(st)) return host::yzrrc(h, st);
  std::int64_t n = 0;
  if (p == s->first_page) {
    n = static_cast<std::int64_t>(slot) - s->first_slot + 1;
  } else if ((s->options & host::MO_NUMBER_INDEX) != 0) {
    if (page == nullptr) {
      if (p != h->pinned_page || h->page_buffer == nullptr) return host::yzrrc(h, host::RS_OUT_OF_RANGE);
      page = h->page_buffer;
    }
    auto base = static_cast<std::int32_t>(kiv::load_u32(page + 8));
    if (base > 0) {
      n = static_cast<std::int64_t>(slot) + base - 1;
    } else {
      std::uint32_t slots = page_slots(page);
      // A slot count whose entries would run past the page is damage, not
      // a count to walk.
      if (s->page_size < 24 || slots > (s->page_size - 24) / 12) return host::yzrrc(h, host::SE_DAMAGED_PAGE);
      std::uint32_t last = slot < slots ? slot : slots;
      std::int64_t live = 0;
      for (std::uint32_t i = 1; i <= last; ++i) {
        std::uint8_t flags = page[24 + 12 * (i - 1) + 8];
        if ((flags & 3) != 2 && (flags & 0x08) == 0) ++live;
      }
      n = live + (base < 0 ? -static_cast<std::int64_t>(base) : 0) - 1;
    }
  } else {
    std::int64_t k = header_pages_below(s, s->first_page, p);
    n = (static_cast<std::int64_t>(p) - k - s->first_page - 1) * s->records_per_page + s->first_page_records +
        slot - directory_slots(s);
  }
  if (number != nullptr) *number = static_cast<std::int32_t>(n);
  return ST_OK;
}

extern "C" status_t yzrnote(record_layer_handle* h, std::uint8_t* id_out) {
  if (h->current.page != 0) {
    to_caller(h->current, id_out);
    return ST_OK;
  }
  if (h->current.slot == host::SLOT_AFTER_LAST) return host::RS_AFTER_LAST;
  if (h->current.slot == host::SLOT_BEFORE_FIRST) return host::RS_BEFORE_FIRST;
  return host::yzrrc(h, host::RS_NOT_SUPPORTED);
}

// Notes id for the next read. A read by relation (bytes 0 to 6) of an id
// past the member's last record is noted as past the end ("]").
extern "C" status_t yzrpnt(record_layer_handle* h, const std::uint8_t* id) {
  record_id noted = from_caller(id);
  if (noted.position <= '2') {
    const member_shared_block* s = h->shared;
    bool past = static_cast<std::int32_t>(noted.page) > static_cast<std::int32_t>(s->last_page) ||
                s->first_page == 0 || (noted.page == s->last_page && noted.slot > s->last_slot);
    if (past) noted.position = host::POS_PAST_END;
  }
  h->noted = noted;
  return ST_OK;
}

extern "C" status_t yzrn2rd(...) { return host::RS_NOT_SUPPORTED; }

}  // namespace recs
