#include "itemstore/entry.h"

#include "host/kernel.h"

namespace pages {

extern "C" status_t yseterm() { return host::wideprt(tables::ITEM_STORE_ID); }

// Words 0 to 3 are the header the host fills; an entry whose routine is not
// built yet stays 0, and a call through it answers ST_NO_ROUTINE.
routine ysetbl[tables::ITEM_STORE_WORDS] = {
    nullptr, nullptr, nullptr, nullptr,
    as_routine(&yseterm),
};

}  // namespace pages

status_t kivpages(std::int32_t, void*) {
  return host::hiexprt(tables::ITEM_STORE_ID, pages::ysetbl, v_global_pidb_anchor);
}
