// The record front end and record layer of kivrecs: what their source files
// share. The blocks are the host's (host/record_blocks.h); the module keeps
// no state of its own between calls.
#pragma once

#include <cstdint>

#include "host/kernel_io_extension.h"
#include "host/record_blocks.h"

struct where_node;

namespace recs {

using host::engine_open_block;
using host::host_open_record;
using host::member_shared_block;
using host::record_add_request;
using host::record_get_request;
using host::record_id;
using host::record_layer_handle;

// Counts the task's nested engine calls; the outermost exit runs the
// task's deferred deletion, or else its polling, when the host asked for it.
class engine_call_guard {
 public:
  engine_call_guard();
  ~engine_call_guard();
  engine_call_guard(const engine_call_guard&) = delete;
  engine_call_guard& operator=(const engine_call_guard&) = delete;
  // Ends the call and enters it again, so that the deferred work asked for
  // meanwhile runs now when this is the outermost call (long read loops,
  // before each host read, while the entry holds a guard).
  static void reenter();
};

// Takes lock through the compare-and-swap fast path (or the host), in mode
// LOCK_MODE_EXCLUSIVE (0) or LOCK_MODE_SHARED (2); a grant with the status
// "refused" (0x3010) is released again and answered as RS_LOCK_REFUSED. A
// failure leaves the lock not held.
status_t take_lock(host_lock* lock, std::int32_t mode = 0);
status_t give_lock(host_lock* lock);

// Records a non-zero status on the open and returns it.
status_t recorded(engine_open_block* engine, status_t st);

bool damaged(const member_shared_block* s);

// The big-endian form of an id handed to callers, and back.
void to_caller(const record_id& id, std::uint8_t out[8]);
record_id from_caller(const std::uint8_t in[8]);

// Whether the caller of an open wants record ids and numbers.
bool wants_ids(const record_layer_handle* h);

// The id of record number n of the member (1-based): n below 1 is out of
// range; with an unknown record count the number cannot be placed
// (RS_UNKNOWN_COUNT, after telling the host); a number past the last record
// gives the pseudo id after the last record with positioning byte "]".
status_t number_to_id(record_layer_handle* h, std::int64_t n, record_id& out);
// The page and slot of number n by the member's numbering alone, whatever
// the record count says.
status_t place_number(record_layer_handle* h, std::int64_t n, record_id& out);

// Fixed-length pages in one place. Packed pages (flags B 0x01) hold
// positions from slot 1; bitmap pages (flags B 0x02) open with a slot
// directory: the bitmap slots (the boundary slot, S+0x114) and the entry
// after them, whose offset field less the bitmap bytes places the deleted
// bitmap; their records start at alignment byte (S+0x1d3) + 11 + the page
// offset of that entry.
//
// Slots before the first record position on every page of the member.
std::uint32_t directory_slots(const member_shared_block* s);
// A page flagged as holding no records (flags B 0x04) is passed over only
// when it is one of the member's header-extension pages; any other such
// page among the data pages is damage.
bool listed_header_page(const member_shared_block* s, std::uint32_t page);
// Where a page's records and deleted bitmap lie (page offsets) and how many
// positions it has handed out. RS_FORMAT when a bitmap page cannot be
// placed (no alignment byte, a bitmap or records past the page, more
// positions than fit), SE_DAMAGED_PAGE for a page of no fixed-length kind
// or with a slot count that does not fit.
struct page_layout {
  std::uint32_t records;
  std::uint32_t bitmap;
  std::uint32_t bitmap_bytes;
  std::uint32_t directory;  // slots before the first position
  std::uint32_t positions;  // positions handed out
};
status_t locate_page(const member_shared_block* s, const std::uint8_t* page, page_layout& out);
// Locates the pinned page's records and bitmap in the handle (+0x3c, +0x40).
status_t locate_pinned(record_layer_handle* h);

// Position index of slot s on the pinned packed page (-1 when the slot
// names no record position).
std::int32_t position_index(const record_layer_handle* h, std::uint32_t slot);
bool position_deleted(const record_layer_handle* h, std::uint32_t index);
void mark_position_deleted(record_layer_handle* h, std::uint32_t index);

// The record count has reached the open's count limit: members with
// indexes or a transform key width other than 4 refuse the add; the others
// turn the count unknown and drop their numbering for good.
status_t pass_count_limit(record_layer_handle* h);

// Releases the pinned page, if any, and reads page p in its place.
status_t repin(record_layer_handle* h, std::uint32_t p, std::int32_t mode, host::page_record*& r);
// Pins data page p of a packed member in the handle (passing over pages
// that hold no records); RS_END past the member's last page.
status_t pin_data_page(record_layer_handle* h, std::uint32_t& p);
// Clears the handle's pinned-page fields (after the page was released).
void forget_pin(record_layer_handle* h);

// Releases the page lock the host's space allocation left held (handle lock
// bit HL_PAGE_LOCK), marking the page modified.
void release_page_lock(record_layer_handle* h);

// A record deleted (or added in the deleted state): counted as deleted when
// deleted records stay in the count, else taken out of the record count.
void count_deleted(record_layer_handle* h);
// The member's update count goes up (0xFFFFFFFF wraps to 1, never 0); the
// sort-indicator stamp follows it.
void bump_update_count(member_shared_block* s);
// Compression of a record about to be stored at id (an add, id of page 0,
// or an update): when the open compresses and the record may be stored
// compressed, r and n become the compressed form and z its length; a
// record the coder cannot shorten stays as it is (z = -1). A failing
// callback fails the store.
status_t compress_for_store(record_layer_handle* h, const record_id& id, const std::uint8_t*& r, std::int32_t& n,
                            std::int32_t& z);
// The host's default pool (host control block word 10), for the module's
// own work areas.
host_pool* pool();

// Marks the member damaged; io_failure tells the statuses of page and index
// routines that mean damage.
void mark_damaged(member_shared_block* s);
bool io_failure(status_t st);

// The regular routines the host's cells fall back to.
void reset_get_next(record_layer_handle* h);

// Page fields of the pinned page.
std::uint16_t page_slots(const std::uint8_t* page);
// Positions a fixed-length page has handed out: its slot count less the
// directory entries before the positions (+20).
std::uint32_t page_positions(const std::uint8_t* page);

// One key of the record-number index: the 4-byte big-endian number, in the
// second half of a zeroed 8-byte key when the member's keys are 8 bytes.
struct number_key {
  std::uint8_t bytes[8];
  std::int32_t length;
};
number_key key_of(const member_shared_block* s, std::uint32_t n);
// The value stored under a key: with a record transform the entry goes
// through the host's transform first.
status_t index_value(record_layer_handle* h, const host::number_index_entry& in, host::number_index_entry& out);
// yzradd's work, answering besides the slot entry of the stored record in
// the pinned page (0 on a packed page, which has none, or when nothing was
// stored).
status_t add_record(record_layer_handle* h, const std::uint8_t* record, std::int32_t n, std::uint8_t* id_out,
                    std::uint8_t** slot_entry_out);

extern "C" {
// Table 329 entries.
status_t e7oadd(record_add_request* request);
status_t e7oaddl(record_add_request* request);
status_t e7oget(record_get_request* request);
status_t e7onote(record_get_request* request);
status_t e7on2rd(record_get_request* request);
status_t e7opnt(record_get_request* request);
status_t yzradd(record_layer_handle* h, const std::uint8_t* record, std::int32_t length,
                std::uint8_t* id_out);
status_t yzraddl(record_add_request* request);
status_t yzrnote(record_layer_handle* h, std::uint8_t* id_out);
status_t yzrpnt(record_layer_handle* h, const std::uint8_t* id);
status_t yzrrd2n(record_layer_handle* h, const std::uint8_t* id, const std::uint8_t* page,
                 std::int32_t* number);
status_t yzrn2rd(...);
status_t yzradlf(record_add_request* request);
status_t yoegtnf(record_get_request* request);
status_t yoegtnd(record_get_request* request);
status_t e7owho(host_open_record* open, std::uint32_t* word);
std::int32_t yoeweve(where_node* tree, host::engine_where_program* program, const std::uint8_t* record);
status_t e7ogmny(host::many_record_request* request);
status_t e7opmny(host::many_record_request* request);
status_t e7obat(host::batch_request* request);
status_t e7oclos(host::host_open_record* open, std::int32_t flags);
status_t e7oforc(host::host_open_record* open);
status_t yzrclos(host::host_open_record* open, std::int32_t flags);
status_t yzrupdt(record_layer_handle* h, const std::uint8_t* record, std::int32_t length);
status_t yzrdlet(record_layer_handle* h);
status_t yzrupdp(record_layer_handle* h, const record_id* id, const std::uint8_t* record, std::int32_t length,
                 std::int32_t compressed);
status_t yzrurec(record_layer_handle* h, const record_id* id, std::int32_t length, std::int32_t compressed,
                 std::uint8_t* page, const std::uint8_t* record, std::uint32_t page_number);
status_t yzrdrec(std::uint8_t* page, std::uint8_t* entry, std::uint32_t page_number, record_layer_handle* h);
status_t e7otini(host::threaded_read_request* request);
status_t e7otopn(host::io_thread_descriptor* descriptor, host::threaded_open_request* request);
status_t e7otgbk(host::io_thread_descriptor* descriptor, host::block_request* request);
status_t e7otcls(host::io_thread_descriptor* descriptor, std::int32_t argument);
status_t e7ottrm(host::threaded_read_request* request);
}

}  // namespace recs
