// Format-specification texts (table 30, slots 244 and 245): the host's
// splitting of a text such as "DATE9." or "8.2" into name, width and
// decimals, and the name of a format from its handle.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

// What zspltfm splits.
struct format_split_request {
  const char* text;
  std::int32_t length;
};

namespace host {

// name receives 32 bytes (blank-padded; blanks when the text has no name);
// width and decimals -1 when absent. A failure for a text not of that shape.
KIV_STUB(tables::SUPERVISOR, 244, status_t, zspltfm,
         (const format_split_request* request, char* name, std::int32_t* width, std::int32_t* decimals),
         (request, name, width, decimals))
// The 32-byte blank-padded name of a format handle that xfrname answered.
KIV_STUB(tables::SUPERVISOR, 245, status_t, xfrshow, (void* library, const void* format, char* name),
         (library, format, name))

}  // namespace host
