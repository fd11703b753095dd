// Entry of the kivpages module and its routine table ysetbl.
#pragma once

#include "host/module.h"
#include "host/tables.h"
#include "runtime/support/module_start.h"

// Operation 0 registers ysetbl with the host and answers the registration's
// status, so that a module whose table could not be registered does not look
// loaded.
KIV_EXPORT status_t kivpages(std::int32_t operation, void* request);

namespace pages {

// Routine table 375: the item-store routines.
extern routine ysetbl[tables::ITEM_STORE_WORDS];

// Entry 4: withdraws the routine table; answers 0.
extern "C" status_t yseterm();

}  // namespace pages
