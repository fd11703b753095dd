// Host routines that the template path manager's lookup, save and delete
// methods call and that no other header declares.
#pragma once

#include <cstdint>

#include "host/status.h"
#include "host/stub.h"
#include "host/tables.h"

namespace host {

// Sends a results-window message with its three-word header {8, message
// kind, operation} and a body of length bytes.
KIV_STUB(tables::SUPERVISOR, 402, status_t, xamshdr,
         (const std::int32_t* header, const void* body, std::int32_t length), (header, body, length))

}  // namespace host
