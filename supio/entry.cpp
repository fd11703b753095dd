#include "supio/entry.h"

#include "host/kernel_tables.h"
#include "host/types.h"

namespace recs {

extern "C" status_t e7odprt() { return host::wideprt(tables::RECORDS_ID); }

// Words 0 to 3 are the header the host fills; an entry whose routine is not
// built yet stays 0, and a call through it answers ST_NO_ROUTINE.
routine e7iotbl[tables::RECORDS_WORDS] = {
    nullptr, nullptr, nullptr, nullptr,
    as_routine(&e7odprt),
};

}  // namespace recs

status_t kivrecs(std::int32_t, void*) {
  return host::hiexprt(tables::RECORDS_ID, recs::e7iotbl, v_global_pidb_anchor);
}
