// Entry of the kivqis module and its routine table zqistbl.
#pragma once

#include "host/module.h"
#include "host/tables.h"
#include "runtime/support/module_start.h"

// Operation 0 registers zqistbl with the host and answers the registration's
// status, so that a module whose table could not be registered does not look
// loaded. Any other operation is a class request: request points to a word
// holding the address of the host's class_request.
KIV_EXPORT status_t kivqis(std::int32_t operation, void* request);

namespace qis {

// Routine table 320: the output-delivery services.
extern routine zqistbl[tables::QIS_WORDS];

// Registers zqistbl as host table 320.
status_t zqisi();

// Entry 4: withdraws the routine table.
extern "C" status_t zqisd();

}  // namespace qis
