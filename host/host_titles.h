// The host's title lines (the ones its title statements set), as the
// results store reads them to label a run folder.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Copies title line `line` (1 to 10) into buffer, at most capacity bytes,
// and stores the copied length; a line that is not set answers
// ST_NOT_FOUND with length 0.
KIV_STUB(tables::SUPERVISOR, 473, status_t, xtittgt,
         (std::int32_t line, char* buffer, std::int32_t capacity, std::int32_t* length),
         (line, buffer, capacity, length))

}  // namespace host
