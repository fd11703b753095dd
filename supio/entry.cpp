/*
 * Publishes the record routines to the host as one table in static storage, registered by kivrecs
 * and withdrawn by e7odprt under the same id, RECORDS_ID. A routine is known by its position
 * alone, so the order of the initializers is part of the interface: dropping the null at 12 would
 * move yzradd from 13 to 12 and shift each later routine with it.
 */
#include "supio/entry.h"

#include "host/kernel_tables.h"
#include "host/types.h"
#include "supio/header_records.h"
#include "supio/index_metadata.h"
#include "supio/records.h"

namespace recs {

// Needs no pointer to the table, since the id alone names it to the host; the host's status goes
// back unchanged.
extern "C" status_t e7odprt() { return host::wideprt(tables::RECORDS_ID); }

// Words 0 to 3 are the header the host fills; an entry whose routine is not
// built yet stays 0 (12, 29 and 36 are empty), and a call through it
// answers ST_NO_ROUTINE.
routine e7iotbl[tables::RECORDS_WORDS] = {
    nullptr,               // 0
    nullptr,               // 1
    nullptr,               // 2
    nullptr,               // 3
    as_routine(&e7odprt),  // 4
    as_routine(&e7oadd),   // 5
    as_routine(&e7oaddl),  // 6
    as_routine(&e7oclos),  // 7
    as_routine(&e7oget),   // 8
    as_routine(&e7onote),  // 9
    as_routine(&e7on2rd),  // 10
    as_routine(&e7opnt),   // 11
    nullptr,               // 12
    as_routine(&yzradd),   // 13
    as_routine(&yzraddl),  // 14
    as_routine(&yzrclos),  // 15
    as_routine(&yzrnote),  // 16
    as_routine(&yzrpnt),   // 17
    as_routine(&yzrrd2n),  // 18
    as_routine(&yzrn2rd),  // 19
    as_routine(&yzrdlet),  // 20
    as_routine(&yzrdrec),  // 21
    as_routine(&yzrupdp),  // 22
    as_routine(&yzrupdt),  // 23
    as_routine(&yzrurec),  // 24
    as_routine(&yzradlf),  // 25
    as_routine(&yoegtnf),  // 26
    as_routine(&yoegtnd),  // 27
    as_routine(&e7owho),   // 28
    nullptr,               // 29
    as_routine(&e7oforc),  // 30
    as_routine(&yzrhset),  // 31
    as_routine(&yzrsimd),  // 32
    as_routine(&yzrgimd),  // 33
    as_routine(&yzrfimd),  // 34
    as_routine(&e7obat),   // 35
    nullptr,               // 36
    as_routine(&yoeweve),  // 37
    as_routine(&e7ogmny),  // 38
    as_routine(&e7opmny),  // 39
    as_routine(&e7otini),  // 40
    as_routine(&e7otopn),  // 41
    as_routine(&e7otcls),  // 42
    as_routine(&e7ottrm),  // 43
};

}  // namespace recs

// Both parameters are unnamed and ignored, so each call registers, whatever operation it carries.
status_t kivrecs(std::int32_t, void*) {
  return host::hiexprt(tables::RECORDS_ID, recs::e7iotbl, v_global_pidb_anchor);
}
