// Callers' stubs of kivqis's routine table zqistbl (table 320) used outside
// kivqis.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// The stored text of a string manager's handle when it holds one without
// message or argument flags; else a null text of length 0. Status 0.
KIV_STUB(tables::QIS, tables::own_entry(56), status_t, qissraw,
         (void* manager, const void* handle, const char** text, std::int32_t* length),
         (manager, handle, text, length))

}  // namespace host
