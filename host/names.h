// Names under the session's naming rules (table 30, slot 231).
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"

namespace host {

// Normalises a blank-padded name in place under a naming rule: 1 the short
// upper-case rule (8 characters), 2 upper case, 3 the long rule (letters,
// digits and "_", not starting with a digit), 4 any name.
KIV_STUB(tables::SUPERVISOR, 231, status_t, zname, (std::int32_t mode, char* text, std::int32_t length),
         (mode, text, length))

}  // namespace host
