// The results window's own table, host table 430, through which output is
// sent to it.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Sends a message of kind with data to the results window.
KIV_STUB(tables::RESULTS_WINDOW, 4, status_t, xamsend,
         (std::int32_t kind, const void* data, std::int32_t length), (kind, data, length))

}  // namespace host
