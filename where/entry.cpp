/*
 * Publishes the WHERE pipeline to the host as one array of routine addresses, in which a routine
 * is known by its position: yoweval, for instance, is word 9. kivfiltr registers the array under
 * tables::WHERE_ID, and xwhdprt, itself word 4, withdraws that registration. The order of the
 * words is therefore a contract with callers, and inserting or moving an entry would make the
 * numbers after it reach other routines. as_routine brings functions of different signatures to
 * one type, so the compiler can't tell from this table that a changed parameter list no longer
 * suits a caller.
 */
#include "where/entry.h"

#include "host/kernel_tables.h"
#include "host/types.h"
#include "host/where_table.h"
#include "where/evaluate.h"
#include "where/optimise.h"
#include "where/parse.h"
#include "where/session.h"
#include "where/stack.h"
#include "where/tree_streams.h"

namespace filtr {

// Withdrawal names the table by its id alone, so this id must stay the one kivfiltr registers
// with. The host's status goes back unchanged.
extern "C" status_t xwhdprt() { return host::wideprt(tables::WHERE_ID); }

// Words 0 to 3 are the header the host fills; an entry whose routine is not
// built yet stays 0, and a call through it answers ST_NO_ROUTINE.
routine xwhrtbl[tables::WHERE_WORDS] = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    /* 4 */ as_routine(&xwhdprt),
    /* 5 */ as_routine(&yswinit),
    /* 6 */ as_routine(&yswstmt),
    /* 7 */ as_routine(&yswterm),
    /* 8 */ as_routine(&yowaloc),
    /* 9 */ as_routine(&yoweval),
    /* 10 */ as_routine(&yowgcb),
    /* 11 */ as_routine(&yowgetf),
    /* 12 */ as_routine(&yowinit),
    /* 13 */ as_routine(&yowpars),
    /* 14 */ as_routine(&yowprsf),
    /* 15 */ as_routine(&yowpush),
    /* 16 */ as_routine(&yowpop),
    /* 17 */ as_routine(&yowsem),
    /* 18 */ as_routine(&yowset),
    /* 19 */ as_routine(&yowtran),
    /* 20 */ as_routine(&yowfree),
    /* 21 */ as_routine(&yowstds),
    /* 22 */ as_routine(&yowcpyt),
    /* 23 */ as_routine(&yowhcmd),
    /* 24 */ as_routine(&yowgate),
    /* 25 */ as_routine(&yowspsh),
    /* 26 */ as_routine(&yowspop),
    /* 27 */ as_routine(&yowsnot),
    /* 28 */ as_routine(&yowsprn),
    /* 29 */ as_routine(&yowrfrt),
    /* 30 */ as_routine(&yowrcln),
    /* 31 */ as_routine(&yowprsi),
    /* 32 */ as_routine(&yowprs),
    /* 33 */ as_routine(&yowprst),
    /* 34 */ as_routine(&yownewf),
    /* 35 */ as_routine(&yowrfre),
    /* 36 */ as_routine(&yowralc),
    /* 37 */ as_routine(&yowrset),
    /* 38 */ as_routine(&yowrtrn),
    /* 39 */ as_routine(&yowrdlt),
    /* 40 */ as_routine(&yowrcod),
    /* 41 */ as_routine(&yowrcpt),
    /* 42 */ as_routine(&yowrnge),
    /* 43 */ as_routine(&yowinfo),
    /* 44 */ as_routine(&yowtput),
    /* 45 */ as_routine(&yowtget),
    /* 46 */ as_routine(&yowrtgt),
    /* 47 */ as_routine(&yowfret),
    /* 48 */ as_routine(&yswrinit),
    /* 49 */ as_routine(&yowcusp),
    /* 50 */ as_routine(&yowcusr),
    /* 51 */ as_routine(&yowrslv),
    /* 52 */ as_routine(&xowrslv),
    /* 53 */ as_routine(&yowcfnc),
    /* 54 */ as_routine(&yowrinit),
    /* 55 */ as_routine(&yowrpars),
    /* 56 */ as_routine(&yowrprsf),
    /* 57 */ as_routine(&yowrpush),
    /* 58 */ as_routine(&yowrpop),
    /* 59 */ as_routine(&yowrgcb),
    /* 60 */ as_routine(&yowrterm),
    /* 61 */ as_routine(&yowtput6),
    /* 62 */ as_routine(&yowrtget),
    /* 63 */ as_routine(&yowrfree),
    /* 64 */ as_routine(&yowrfret),
    /* 65 */ as_routine(&yowrcusr),
    /* 66 */ as_routine(&yowrragn),
    /* 67 */ as_routine(&yowrrclt),
    /* 68 */ as_routine(&yowraloc),
    /* 69 */ as_routine(&yowrrset),
    /* 70 */ as_routine(&yowrtran),
    /* 71 */ as_routine(&yowrcusp),
    /* 72 */ as_routine(&yowrcpyt),
    /* 73 */ as_routine(&yowrfixo),
    /* 74 */ as_routine(&yowsay),
    /* 75 */ as_routine(&yowrsay),
    /* 76 */ as_routine(&yowrsod),
    /* 77 */ as_routine(&yowrsyq),
    /* 78 */ as_routine(&yowtput9),
    /* 79 */ as_routine(&yowrtgt9),
};

}  // namespace filtr

// Neither argument is named or read, so the registration runs whatever the operation number, and a
// null request makes no difference here.
status_t kivfiltr(std::int32_t, void*) {
  // The array has static storage and so outlives this call; it is not const because the host
  // writes its header words.
  return host::hiexprt(tables::WHERE_ID, filtr::xwhrtbl, v_global_pidb_anchor);
}
