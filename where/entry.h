// Entry of the kivfiltr module and its routine table xwhrtbl.
#pragma once

#include "host/module.h"
#include "host/tables.h"
#include "runtime/support/module_start.h"

// Operation 0 registers xwhrtbl with the host and answers the registration's
// status, so that a module whose table could not be registered does not look
// loaded.
KIV_EXPORT status_t kivfiltr(std::int32_t operation, void* request);

namespace filtr {

// Routine table 37: the WHERE pipeline.
extern routine xwhrtbl[tables::WHERE_WORDS];

// Entry 4: withdraws the routine table.
extern "C" status_t xwhdprt();

}  // namespace filtr
