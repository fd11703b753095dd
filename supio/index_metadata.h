// Index metadata records (type -6 header records) of kivrecs.
#pragma once

#include "supio/header_records.h"

namespace recs {

// yzrhset with a failure noted in the debug log (when the engine's debug
// word is on) as "ERROR: TEXT.".
status_t callyzr(header_record_request* request, const char* text);

extern "C" {
// Table 329 entries 32 to 34.
status_t yzrsimd(host::host_open_record* open);
status_t yzrgimd(host::index_metadata_request* request);
status_t yzrfimd(host::host_open_record* open, host::index_definition* list);
}

}  // namespace recs
