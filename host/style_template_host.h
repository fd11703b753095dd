// Host services of the style templates' restore: the value of an operating
// system environment variable (host table 0, slots 403-415; 404-415 free).
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Copies the value of environment variable name (name_length bytes, case
// kept) into buffer, at most capacity bytes; *length_out receives the
// number of bytes copied. ST_NOT_FOUND when the variable is not set.
KIV_STUB(tables::KERNEL, 403, status_t, wzosvar,
         (const char* name, std::int32_t name_length, char* buffer, std::int32_t capacity,
          std::int32_t* length_out),
         (name, name_length, buffer, capacity, length_out))

}  // namespace host
