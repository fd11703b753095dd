// Compressed members of the stand-in storage engine: records pass through
// the open's compression callback (the block-I/O layer's LZ77 coder) and
// lie on slotted data pages, each in an area of its stored length. Member
// option MO_SLOTS_WITH_FREE without MO_PACKED marks such a member; the
// member header keeps the options, so a reopen finds it again. Records are
// numbered through the record-number index (MO_NUMBER_INDEX), which the
// first open of the member rebuilds from its pages.
//
// Slotted data page (integers little-endian):
//
//   offset  width  field
//   0       8      block service and host
//   8       4      number base (record_add.cpp): n > 0 slot 1 holds record n;
//                  -n the page's first record is n, count live slots
//   12      4      free bytes
//   16      1      flags A: 0x80 the page holds records flagged deleted
//   17      1      flags B: 0 (slotted)
//   18      2      slot count n, counting the free-area entry
//   20      2      0
//   24      12n    slot entries {u32 offset, u32 stored length, flags,
//                  generation, 2 bytes}; flags 0x01 deleted, 0x02 second
//                  state, 0x04 stored compressed, 0x08 deleted in the second
//                  state, state 3 (0x01 | 0x02) moved: no area, the offset
//                  field the page of the record's copy, the last two bytes
//                  its slot; entry n is the free area (flags 0x01), its
//                  offset the end of the directory's room
//   ...            record areas, from the page's end downward
//
// A record stored compressed holds the coder's tokens (1 to R - 1 bytes for
// a record of R bytes); one stored plain holds its R bytes. Every read
// expands in one place, the engine's reader, so the record module, the
// WHERE program and callers see records of R bytes only. A page whose
// entries do not fit the page, or a record whose tokens do not decode to R
// bytes, gets a status.
#pragma once

#include <cstdint>

#include "host/record_blocks.h"
#include "host/types.h"

namespace platform {

struct member_open;

bool compressed_member(const ::host::member_shared_block& s);
// Makes the new, empty member of open m a compressed one; answers
// RS_NOT_SUPPORTED for a member that already has data pages.
status_t make_compressed_member(member_open* m);
// Switches compression on for an open of a compressed member.
void open_compression(member_open* m);
// Rebuilds a compressed member's record-number index at its first open,
// after the header page table is loaded.
void number_compressed_member(member_open* m);

// The compression callback of compressed members' opens: operation 2
// compresses (RS_STORE_UNCOMPRESSED when the tokens would be no shorter),
// 3 expands, 4 unloads the work area.
status_t record_compression(::host::compression_request* r);

// Slotted data pages.
void init_slotted_page(const ::host::member_shared_block& s, std::uint8_t* page);
bool sound_slotted_page(const ::host::member_shared_block& s, const std::uint8_t* page);
// Slot entry s holds no live record (deleted, second state, free area); a
// moved record (state 3) is live.
bool slotted_deleted(const std::uint8_t* page, std::uint32_t slot);
// Gathers the page's free space in one piece: deleted records give up their
// areas and the other areas move to the page's end, keeping their slots.
void compact_slotted(std::uint8_t* page, std::uint32_t page_size);
// Whether the page has room for a record of length bytes and its entry,
// keeping a record's length free for updates.
bool slotted_room(const ::host::member_shared_block& s, const std::uint8_t* page, std::uint32_t length);
// Places a record of length bytes: its slot (flagged deleted until the
// record layer fills it), entry and area.
void place_slotted(std::uint8_t* page, std::uint32_t length, std::uint16_t& slot, std::uint8_t*& entry,
                   std::uint8_t*& area);
// The record in slot of the page as the member means it: expanded when
// stored compressed, into the open's read buffer (R bytes).
status_t slotted_record(::host::record_layer_handle* h, std::uint8_t* page, std::uint32_t slot,
                        std::uint8_t*& record);

// A record that no longer fits its page (id, n stored bytes, z not
// negative: stored compressed) moves: its bytes go to a copy on a page of
// copies and its slot names the copy (state 3); reads follow it.
status_t move_slotted_record(::host::record_layer_handle* h, const std::uint8_t* r, std::int32_t n,
                             std::int32_t z, const ::host::record_id& id);
// The change of a moved record in slot of the pinned page: r null deletes
// it, else its copy is replaced by one of the n bytes of r.
status_t change_moved_record(::host::record_layer_handle* h, std::uint8_t* page, std::uint32_t slot,
                             const std::uint8_t* r, std::int32_t n, std::int32_t z);

// Live records of a compressed member stored compressed and stored plain.
status_t count_compressed(member_open* m, std::uint64_t& compressed, std::uint64_t& plain);

}  // namespace platform
