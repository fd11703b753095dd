#include "runtime/entry.h"

#include "host/kernel.h"
#include "runtime/class_registry.h"
#include "runtime/trace.h"

namespace qis {

extern "C" status_t zqisd() { return host::wideprt(tables::QIS_ID); }

// Words 0 to 3 are the header the host fills; an entry whose routine is not
// built yet stays 0, and a call through it answers ST_NO_ROUTINE.
routine zqistbl[tables::QIS_WORDS] = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    as_routine(&zqisd),  // 4
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,  // 5 to 13
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,  // 14 to 23
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,  // 24 to 33
    nullptr,
    nullptr,
    nullptr,
    nullptr,               // 34 to 37
    as_routine(&qistrce),  // 38
};
static_assert(sizeof zqistbl / sizeof zqistbl[0] == 87);

}  // namespace qis

namespace qis {

status_t zqisi() { return host::hiexprt(tables::QIS_ID, zqistbl, v_global_pidb_anchor); }

}  // namespace qis

status_t kivqis(std::int32_t operation, void* request) {
  if (operation == 0) return qis::zqisi();
  return qis::class_request_entry(request);
}
