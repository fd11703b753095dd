// Callback sort, host table 472: the host sorts records that the caller's
// routines hand it and hands them back in key order.
#pragma once

#include <cstdint>

#include "host/sort_records.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Runs the sort: start, get until SORT_END_OF_RECORDS, put per record in
// key order, finish (called whenever start was called). Answers the first
// failing status of a routine, ST_BAD_ITEM for a key list or record length
// the host cannot sort by, ST_NO_MEMORY when the records do not fit, else
// the finish routine's status.
KIV_STUB(tables::CALLBACK_SORT, 2, status_t, zsortap, (sort_control_block * block), (block))

}  // namespace host
