// Free pages and free-space tables.
#pragma once

#include "host/block_records.h"
#include "itemstore/store.h"

namespace pages {

// Space classes.
constexpr int SPACE_NONE = 0, SPACE_ENTRIES = 1, SPACE_TAILS = 2;

status_t getpage(open_store* os, page_record** record);
status_t retpage(open_store* os, page_record* record, std::uint32_t first, std::uint32_t count);
status_t getspc(open_store* os, int space_class, std::uint32_t size, std::uint32_t* page, page_record** record);
status_t retspc(open_store* os, int space_class, page_record* record);

// Header page layout, for readers of whole files (tests, tools).
constexpr std::uint32_t H1_FIRST_FREE = 8;
constexpr std::uint32_t H1_FREE_COUNT = 12;
constexpr std::uint32_t H1_TABLE = 256;
constexpr std::uint32_t H2_TABLE = 16;
constexpr std::uint32_t ENTRY_SIZE = 16;
constexpr std::uint8_t ENTRY_CONTINUED = 1;
constexpr std::uint32_t ENTRY_PAGES = 3;
constexpr std::uint32_t CONTINUATION_STEP = 256;

}  // namespace pages
