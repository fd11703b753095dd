// The internal document's subsetting (OM_IDOC_WHERE): the rows of an item
// that the document's WHERE clause rejects leave the item's stored table.
// The item comes opened as a data set, a member of the document library
// (platform/objects/stat_summary.h); the clause is the host's (set_document_where),
// compiled and evaluated by kivfiltr (table 37) over that data set. Without
// a clause the item is left as it is; a clause that cannot be compiled or
// evaluated leaves the item with no rows, never unfiltered.
#pragma once

#include <string>

#include "host/internal_document.h"
#include "host/types.h"

namespace platform {

class host;

// The WHERE clause the internal document applies on OM_IDOC_WHERE (empty:
// none).
void set_document_where(host& h, std::string clause);

// The internal document's OM_IDOC_WHERE over an item and the document
// member xoopen opened for it.
status_t apply_document_where(host& h, document_item* item, void* data_set);

}  // namespace platform
