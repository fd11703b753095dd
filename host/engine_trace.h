// The storage engine's trace messages (table 282): yhedmsg answers the
// format of trace message number's step (nul-terminated, %1 to %4 for the
// values; null when the host has none), yhedmbf ends the line's block.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

KIV_STUB(tables::ENGINE_TRACE, 9, const char*, yhedmsg,
         (std::int32_t number, std::int32_t step, const char* source), (number, step, source))
KIV_STUB(tables::ENGINE_TRACE, 10, status_t, yhedmbf, (std::int32_t number, std::int32_t step), (number, step))

}  // namespace host
