// Supervisor, host table 30: BY groups of an open data set. The host knows
// which variables group a data set being read and writes the BY line of the
// current group; a producer that heads its groups asks for both.
#pragma once

#include <cstdint>

#include "host/open_data_sets.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// The BY variables of an open data set: their count, their variable numbers
// (from 1) and the addresses of their values in the data set's observation
// buffer, which hold the current group's values while it is read. Both
// lists are allocated from pool (null lists when there are none); the
// caller releases them there. ST_NOT_FOUND for a data set the host does not
// read.
KIV_STUB(tables::SUPERVISOR, 253, status_t, xbyvinf,
         (open_data_set * handle, host_pool* pool, std::int32_t* count_out, std::int32_t** numbers_out,
          void*** values_out),
         (handle, pool, count_out, numbers_out, values_out))

// The BY line of the data set's current group ("NAME=value" for each BY
// variable, separated by blanks). length_out receives the line's full
// length; at most capacity bytes are copied.
KIV_STUB(tables::SUPERVISOR, 254, status_t, xbyline,
         (open_data_set * handle, char* buffer, std::int32_t capacity, std::int32_t* length_out),
         (handle, buffer, capacity, length_out))

// A named boolean option (for example "BYLINE"): *value_out receives 1 or 0.
// ST_NOT_FOUND for an option the host does not know as a boolean.
KIV_STUB(tables::SUPERVISOR, 255, status_t, xoptbgt, (const char* name, std::int32_t* value_out), (name, value_out))

}  // namespace host
