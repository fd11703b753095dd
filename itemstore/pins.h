// Page pins and page locks of an opening.
#pragma once

#include "host/block_records.h"
#include "itemstore/store.h"

namespace pages {

// Pins page (NEW_PAGE appends one) and takes one lock level; *record may
// already hold the page's record (then the pin is not counted twice).
status_t readpag(open_store* os, std::int32_t page, page_record** record);
// Drops one pin and one level; the release that leaves only kept pins drops
// every level left on the page.
status_t rlspage(open_store* os, page_record* record);
void drtypag(open_store* os, page_record* record);
status_t lockpag(open_store* os, page_record* record);
// Dropping the last level keeps the pins then held without one.
status_t unlkpag(open_store* os, page_record* record);
status_t lockfht(open_store* os, int which, page_record** record);
void drtyfht(open_store* os, page_record* record);
status_t unlkfht(open_store* os, page_record* record);
status_t rlsall(open_store* os);

// The pin entry of a record, or null.
pin_entry* find_pin(open_store* os, const page_record* record);

// Store lock taken around a release unless the task holds it already.
status_t take_release_lock(open_store* os, bool& taken);
void drop_release_lock(open_store* os, bool taken);

}  // namespace pages
