// The stand-in host's storage engine: members of fixed-length records on
// packed data pages, kept in page files through the block service (table
// 39), opened for the record module with the blocks it shares
// (host/record_blocks.h), and the engine routines it calls
// (host/storage_engine.h).
//
// A member file is DIR/NAME.kivstore. Page 1 is the member header page,
// which only the engine reads and writes (integers little-endian):
//
//   offset  width  field
//   0       8      block service and host
//   8       4      magic "KVRM"
//   12      2      layout version (1)
//   14      2      member type (0)
//   16      4      record length R (1 to page size - 32)
//   20      4      record count, 0xFFFFFFFF when unknown
//   24      4      deleted count, 0xFFFFFFFF when unknown
//   28      4      member options (MO_PACKED | MO_NUMBERS, with MO_BITMAP_PAGES
//                  for a member on bitmap pages)
//   32      4,2    first record id (page, slot); page 0: no record
//   38      1      alignment byte A of a member on bitmap pages (else 0)
//   40      4,2    last record id
//   46      2      record transform key (0: none; record_transforms.h)
//   48      2      positions per page P
//   50      2      bitmap bytes B = (P + 7) / 8 (packed: D - 24)
//   52      4      data offset D = 24 + B rounded up to 8 (bitmap pages:
//                  A + 11 + 24 + 12 * BITMAP_SLOTS, below)
//   56      4      update count
//   60      4      data pages (2 to this page hold records)
//   64      2      length d of the description
//   66      d      description: the variables as the header row of a CSV
//                  data set ("NAME:8,NAME:$12"), so that readers can show
//                  records
//   P-304   304    the record module's header directory record (slot 3
//                  of the page for the record module), present when the
//                  description ends before it; the engine never writes it
//
// Pages 2 on are data pages shared with the record layer:
//
//   0       8      block service and host
//   8       4      number base (0: none)
//   12      4      free bytes
//   16      1      flags A: 0x80 the page holds records flagged deleted
//   17      1      flags B: 0x01 packed
//   18      2      positions handed out (slot count)
//   20      2      directory entries before the positions (0)
//   24      B      deleted bitmap: position i deleted when bit 0x80 >> (i & 7)
//                  of byte i >> 3 is set
//   D       P * R  the records, position i at D + i * R
//
// A member with MO_BITMAP_PAGES keeps its records on bitmap pages instead:
//
//   0       24     as above, flags B 0x02 in place of 0x01
//   18      2      slot count: BITMAP_SLOTS + 1 + positions handed out
//   20      2      directory entries before the positions: BITMAP_SLOTS + 1
//   24      36     BITMAP_SLOTS empty slot entries (12 bytes each)
//   60      12     the entry that points at the records: offset D, length P * R
//   D - B   B      deleted bitmap of the positions (bit 0x80 >> (i & 7) of
//                  byte i >> 3)
//   D       P * R  the records, position i (slot BITMAP_SLOTS + 2 + i) at
//                  D + i * R
//
// A is the least value above B that makes D a multiple of 8, so B is at
// most 248 bytes.
//
// P is the most positions for which D + P * R fits the page. Every value
// read from a page is checked before it is used: a member whose header
// does not agree with itself or with its file is refused when it is opened,
// and a data page whose flags or slot count are wrong makes the read that
// meets it fail with SE_DAMAGED_PAGE and marks the member damaged.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/record_blocks.h"
#include "platform/host.h"

namespace platform {

class host;

// Statuses of the engine's open.
constexpr status_t SE_NOT_MEMBER = 0x8001f860;  // page 1 is not a member header
constexpr status_t SE_BAD_HEADER = 0x8001f861;  // the member header contradicts itself or its file
constexpr status_t SE_BAD_RECORD_LENGTH = 0x8001f862;
constexpr status_t SE_BAD_NAME = 0x8001f863;  // not DIR/NAME.kivstore with a valid NAME

// A page the data walks pass over: a header-extension page (flags B 0x04).
constexpr status_t SE_HEADER_PAGE = 0x8001f864;

constexpr std::uint32_t MEMBER_HEADER_PAGE = 1;
constexpr std::uint32_t FIRST_DATA_PAGE = 2;
constexpr std::uint32_t DATA_PAGE_HEADER = 24;
constexpr std::uint32_t MEMBER_DIRECTORY_BYTES = 304;
// Empty slot entries that open the directory of a bitmap page (the member's
// boundary slot); the entry after them points at the records.
constexpr std::uint32_t BITMAP_SLOTS = 3;

struct shared_member;
struct open_log;

// An integrity constraint of an open, as a test gives it: its name, the
// status its rejection answers, and the test a record must pass.
struct constraint_rule {
  std::string name;
  status_t status;
  std::function<bool(const std::uint8_t* record)> accepts;
};

// One open of a member: the host's blocks of the open, in one place.
struct member_open {
  ::host::host_open_record open{};
  ::host::engine_open_block engine{};
  ::host::engine_file_block file_block{};
  ::host::record_layer_handle handle{};
  ::host::routine_cell_vector cells{};
  std::vector<std::uint8_t> record;            // the open's record buffer (host_open_record +0x10)
  std::vector<std::uint8_t> work_map;          // the handle's work copy of a page bitmap
  ::host::header_record_state header_state{};  // the header-record cursor
  shared_member* member = nullptr;
  bool update = false;
  // Where a run of locate-mode adds began (begin_locate).
  bool locating = false;
  ::host::record_id locate_start{};
  // The WHERE program yoewevi built for the open, with its nodes and lists.
  std::shared_ptr<void> program_storage;
  // The open's integrity constraints, their descriptors (addresses stay put)
  // and the checking block the handle points to while there are any.
  std::vector<constraint_rule> constraints;
  std::deque<::host::constraint_descriptor> constraint_descriptors;
  ::host::constraint_checking constraint_checking{};
  // The open's log channel (platform/storage/open_logs.h): the log of the open's
  // blocks, freed when the open is closed.
  open_log* log_channel = nullptr;
};

// Gives the open an integrity constraint (and the member the mark that it
// has constraints). yoeadic checks every record added under it; while a
// batch runs with the checks off, the pass of the batch's last checking
// index counts the appended records each constraint rejects into the batch
// block (count_constraint_rejects). Rejected records stay stored: the
// batch end only reports them.
void add_constraint(member_open* m, const std::string& name, status_t status,
                    std::function<bool(const std::uint8_t*)> accepts);
void count_constraint_rejects(::host::record_layer_handle* h, const std::uint8_t* record);

// Layout figures of packed pages for record length r and page size p; false
// when not even one record fits.
struct packed_layout {
  std::uint32_t positions;
  std::uint32_t bitmap_bytes;
  std::uint32_t data_offset;
  std::uint8_t alignment = 0;  // bitmap pages: the member's alignment byte
};
bool layout_for(std::uint32_t record_length, std::uint32_t page_size, packed_layout& out,
                bool bitmap_pages = false);

// Creates member file path (replacing one there) with records of
// record_length bytes and opens it for update.
// bitmap_pages chooses bitmap pages (MO_BITMAP_PAGES) over packed ones.
status_t create_member(host& h, const std::string& path, std::uint32_t record_length,
                       const std::string& description, std::uint32_t page_size, member_open*& out,
                       bool bitmap_pages = false);
// Opens an existing member for input or for update.
status_t open_member(host& h, const std::string& path, bool update, member_open*& out);
// Ends the open: releases its page, writes the member header at the last
// update open, closes the file and frees the blocks.
status_t close_member(host& h, member_open* m);

// Opens the file of an existing member once more through the block service.
status_t open_member_file(host& h, const std::string& path, bool update, void*& file, std::uint32_t& size,
                          std::uint32_t& pages);

// The description stored with the member.
const std::string& member_description(const member_open* m);
// The member file's path.
const std::string& member_path(const member_open* m);
// Pages of the member file.
std::uint32_t member_pages(const member_open* m);

// Records flagged deleted in the member's data pages (their bitmaps).
status_t count_deleted_records(member_open* m, std::uint64_t& deleted);

// Locate-mode adds: pins the last data page (a fresh one for an empty
// member) so that yzraddl can hand out positions; end_locate gives back a
// position handed out but not filled and settles the first and last ids.
status_t begin_locate(host& h, member_open* m);
status_t end_locate(host& h, member_open* m);

// What the engine was asked, for tests, and statuses tests make it answer.
struct engine_calls {
  std::map<std::string, int> counts;      // routine name -> calls
  std::vector<status_t> recorded;         // every non-zero status yoerc or yzrrc recorded
  std::vector<std::int32_t> limit_codes;  // yzrslm codes
  std::vector<::host::audit_block> audits;
  status_t transform_status = 0;      // answered by yzrtran
  status_t audit_status = 0;          // answered by yzalog
  status_t constraint_status = 0;     // answered by yoeadic
  status_t wocb_status = 0;           // answered by yzrwocb
  status_t allocate_status = 0;       // answered by yzraloc (before any work)
  status_t lock_refusal = 0;          // page locks answer this status when set
  status_t header_update_status = 0;  // answered by yoeuhdr
  status_t force_status = 0;          // answered by yzrforc
  status_t lock_removal_status = 0;   // answered by yzrlrem
  std::set<std::string> companions;   // member types of existing companions ("AUDIT   ")
  struct constraint_message {
    status_t code;
    std::string constraint;
    std::int32_t count;
  };
  std::vector<constraint_message> constraint_messages;  // yoecmsg calls
  status_t constraint_message_status = 0;              // answered by yoecmsg
};
engine_calls& engine_record(host& h);

// Calls a routine of another host area through the host's own vector table
// (the stand-in's own code calls the host this way, never through stubs).
template <typename Slot, typename... A>
auto host_call(A... args) {
  routine const* t = host::current().gcb().vector_tables[Slot::table];
  auto f = t == nullptr ? nullptr : reinterpret_cast<typename Slot::type*>(t[Slot::index]);
  using R = decltype(f(args...));
  if (f == nullptr) return ::host::absent_result<R>();
  return f(args...);
}

}  // namespace platform
