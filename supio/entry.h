// Entry of the kivrecs module and its routine table e7iotbl.
#pragma once

#include "host/module.h"
#include "host/tables.h"
#include "runtime/support/module_start.h"

// Operation 0 registers e7iotbl with the host and answers the registration's
// status, so that a module whose table could not be registered does not look
// loaded.
KIV_EXPORT status_t kivrecs(std::int32_t operation, void* request);

namespace recs {

// Routine table 329: record I/O.
extern routine e7iotbl[tables::RECORDS_WORDS];

// Entry 4: withdraws the routine table.
extern "C" status_t e7odprt();

}  // namespace recs
