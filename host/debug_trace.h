// Debug trace and step abort, host table 197.
#pragma once

#include <cstdint>

#include "host/status.h"
#include "host/stub.h"
#include "host/tables.h"

namespace host {

// An internal-error text for the host's debug trace.
KIV_STUB(tables::DEBUG_TRACE, 1, void, xebug, (const char* text, std::int32_t length), (text, length))

// Ends the current step with an internal-error code and status; it does not
// return to the caller.
KIV_STUB(tables::DEBUG_TRACE, 2, void, yexit, (std::int32_t code, status_t status), (code, status))

}  // namespace host
