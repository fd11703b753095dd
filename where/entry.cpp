#include "where/entry.h"

#include "host/kernel.h"

namespace filtr {

extern "C" status_t xwhdprt() { return host::wideprt(tables::WHERE_ID); }

// Words 0 to 3 are the header the host fills; an entry whose routine is not
// built yet stays 0, and a call through it answers ST_NO_ROUTINE.
routine xwhrtbl[tables::WHERE_WORDS] = {
    nullptr, nullptr, nullptr, nullptr,
    as_routine(&xwhdprt),
};

}  // namespace filtr

status_t kivfiltr(std::int32_t, void*) {
  return host::hiexprt(tables::WHERE_ID, filtr::xwhrtbl, v_global_pidb_anchor);
}
