// Memory notes of the supervisor, host table 30, slots 384-385: the
// out-of-memory note that a routine writes when it cannot get its work
// memory, and the host's current memory-error status.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"

namespace host {

// Writes the host's out-of-memory note to the log. The value is either a
// memory error code (as xmemdef answers it: below 2^32 with the failure bit
// 0x80000000 set) or the size in bytes of the request that failed; 0 gives
// the plain note.
KIV_STUB(tables::SUPERVISOR, 384, status_t, xmemmsg, (std::uint64_t code_or_size), (code_or_size))
// The host's memory-error status: ST_NO_MEMORY once an allocation has
// failed, else 0.
KIV_STUB(tables::SUPERVISOR, 385, status_t, xmemdef, (), ())

}  // namespace host
