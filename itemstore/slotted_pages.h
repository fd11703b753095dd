// Slotted pages and segments.
#pragma once

#include "host/block_records.h"
#include "itemstore/store.h"

namespace pages {

// Ours: a slotted page without an unused slot cannot take a segment.
constexpr status_t ST_IS_PAGE_FULL = 0x8001F8FA;

// getpseg flag bit 0: the slot given names the new segment.
constexpr std::uint32_t SEG_KEEP_SLOT = 1;

status_t getpseg(open_store* os, std::uint32_t flags, std::uint32_t size, page_record* record,
                 std::uint8_t** segment, std::uint16_t* slot);
status_t retpseg(open_store* os, std::uint32_t flags, page_record* record, std::uint16_t slot);
status_t trcpseg(open_store* os, page_record* record, std::uint16_t slot, std::uint32_t length);
status_t colpseg(open_store* os, page_record* record);
// Copies segment (page, slot), or for slot 0 the first *length body bytes of
// a data page. With *buffer null a buffer is allocated from pool, the
// opening's when none is given (the caller frees it there with pool_put and
// the answered length); otherwise *length is the buffer's capacity. *length
// answers the bytes copied.
status_t readseg(open_store* os, std::uint8_t** buffer, std::uint32_t* length, std::uint32_t page,
                 std::uint16_t slot, host_pool* pool = nullptr);

// Checks of a slotted page against its own trailer: every control word, slot
// entry and free-block link lies inside the page. True when sound.
bool slotted_sound(std::span<const std::uint8_t> page);
// Free bytes a new segment may use: 0 when the page has no unused slot left.
std::uint32_t slotted_room(std::span<const std::uint8_t> page);
// Offset and length of a used slot's segment, checked; false otherwise.
bool segment_of(std::span<const std::uint8_t> page, std::uint16_t slot, std::uint32_t& offset,
                std::uint32_t& length);
// Makes the page an empty slotted page (from offset 8 on).
void format_slotted(std::span<std::uint8_t> page);

}  // namespace pages
