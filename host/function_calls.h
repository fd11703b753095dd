// Host functions called by handle, host table 38.
#pragma once

#include <cstdint>

#include "host/host_functions.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Calls the function of handle (from xfrname kind 85); target is a double*
// for a numeric function, a text_slot* for a character one. On a failure a
// numeric result is the missing value, a character result blanks.
KIV_STUB(tables::FUNCTION_CALLS, 7, status_t, yfxfn,
         (task_control_record * owner, const void* handle, function_argument_block* block, void* target),
         (owner, handle, block, target))

}  // namespace host
