#include "itemstore/entry.h"

#include "host/kernel_tables.h"
#include "host/types.h"
#include "itemstore/routines.h"

namespace pages {

// Termination withdraws the table and always answers 0: open stores are
// not touched, and a table already withdrawn leaves nothing to undo.
extern "C" status_t yseterm() {
  host::wideprt(tables::ITEM_STORE_ID);
  return ST_OK;
}

// Words 0 to 3 are the header the host fills; an entry whose routine is not
// built yet stays 0, and a call through it answers ST_NO_ROUTINE.
routine ysetbl[tables::ITEM_STORE_WORDS] = {
    nullptr, nullptr, nullptr, nullptr,
    as_routine(&yseterm),  // 4
    as_routine(&yseopis),  // 5
    as_routine(&yseopen),  // 6
    as_routine(&yseinfo),  // 7
    as_routine(&ysecopy),  // 8
    as_routine(&ysemove),  // 9
    as_routine(&ysedel),   // 10
    as_routine(&ysewrit),  // 11
    as_routine(&yseread),  // 12
    as_routine(&yseclos),  // 13
    as_routine(&ysepnt),   // 14
    as_routine(&yseattu),  // 15
    as_routine(&yseattr),  // 16
    as_routine(&ysestat),  // 17
};

}  // namespace pages

status_t kivpages(std::int32_t, void*) {
  return host::hiexprt(tables::ITEM_STORE_ID, pages::ysetbl, v_global_pidb_anchor);
}
