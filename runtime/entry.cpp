/*
 * Publishes the runtime's routines to the host as one table of pointers indexed by fixed word
 * numbers, and gives the host a single function to call in. A call to kivqis with operation 0 goes
 * through zqisi, which hands the table to the host under tables::QIS_ID; other operations go on to
 * the class request handler. The position of a routine in the table is its contract with callers,
 * so rows may be replaced in place but not reordered. The table is not const because its first
 * four words are written at run time.
 */
#include "runtime/entry.h"

#include "runtime/class_registry.h"
#include "runtime/conditional_formats.h"
#include "runtime/format_texts.h"
#include "runtime/name_utilities.h"
#include "runtime/persistence.h"
#include "runtime/preferences.h"
#include "runtime/session.h"
#include "runtime/statement_service.h"
#include "runtime/stored_where.h"
#include "runtime/string_tables.h"
#include "runtime/support/base64.h"
#include "runtime/text_service.h"
#include "runtime/trace.h"
#include "runtime/unique_names.h"
#include "templates/source_writer.h"
#include "templates/store_listing.h"
#include "templates/style_values.h"
#include "output/directory.h"
#include "output/report_bridge.h"
#include "output/router.h"
#include "output/server_preferences.h"
#include "output/user_format_class.h"
#include "host/kernel_tables.h"
#include "host/qis_table.h"
#include "host/types.h"

namespace qis {

// Passes the host the same id that zqisi exports the table under, and answers the host's status
// unchanged. It is listed at word 4, the first after the header.
extern "C" status_t zqisd() { return host::wideprt(tables::QIS_ID); }

// Words 0 to 3 are the header the host fills; an entry whose routine is not
// built yet stays 0, and a call through it answers ST_NO_ROUTINE.
routine zqistbl[tables::QIS_WORDS] = {
    nullptr,  // 0
    nullptr,  // 1
    nullptr,  // 2
    nullptr,  // 3
    as_routine(&zqisd),  // 4
    as_routine(&qisaddp),  // 5
    as_routine(&qisext),  // 6
    as_routine(&qisdelp),  // 7
    as_routine(&qisforp),  // 8
    as_routine(&qisparp),  // 9
    as_routine(&qisslen),  // 10
    as_routine(&qisstxs),  // 11
    as_routine(&qistini),  // 12
    as_routine(&qisstxt),  // 13
    as_routine(&qissetp),  // 14
    as_routine(&qissplf),  // 15
    as_routine(&qissetf),  // 16
    as_routine(&qisgetf),  // 17
    as_routine(&qisdelf),  // 18
    as_routine(&qismsg),  // 19
    as_routine(&qismsgs),  // 20
    as_routine(&qistxt),  // 21
    as_routine(&qistxts),  // 22
    as_routine(&qistxt),  // 23
    as_routine(&qistxts),  // 24
    as_routine(&qisgstl),  // 25
    as_routine(&qissmem),  // 26
    as_routine(&qisgsm),  // 27
    as_routine(&qisresf),  // 28
    as_routine(&qisstsc),  // 29
    as_routine(&qisrssc),  // 30
    as_routine(&qisstob),  // 31
    as_routine(&qisrsob),  // 32
    as_routine(&qisstpb),  // 33
    as_routine(&qisrspb),  // 34
    as_routine(&qisuniq),  // 35
    as_routine(&qissgpf),  // 36
    as_routine(&qissgrf),  // 37
    as_routine(&qistrce),  // 38
    as_routine(&qisilcb),  // 39
    as_routine(&qissstr),  // 40
    as_routine(&qisrstr),  // 41
    as_routine(&qissfmt),  // 42
    as_routine(&qisgstr),  // 43
    as_routine(&qisprse),  // 44
    as_routine(&qisznam),  // 45
    as_routine(&qisznms),  // 46
    as_routine(&qissm),  // 47
    as_routine(&qissayf),  // 48
    nullptr,  // 49
    as_routine(&qisvhtml),  // 50
    as_routine(&qisvterm),  // 51
    as_routine(&qisggcb),  // 52
    as_routine(&qisnorm),  // 53
    as_routine(&qissrc),  // 54
    as_routine(&qiskill),  // 55
    as_routine(&qiseqp),  // 56
    as_routine(&qispref),  // 57
    as_routine(&qisswi),  // 58
    as_routine(&qissraw),  // 59
    as_routine(&qiscpyf),  // 60
    as_routine(&qisdels),  // 61
    as_routine(&qisrens),  // 62
    as_routine(&fmt_dbl),  // 63
    as_routine(&qissmsg),  // 64
    as_routine(&qissmgs),  // 65
    as_routine(&qisvrtf),  // 66
    as_routine(&qisvpdf),  // 67
    as_routine(&qisvxls),  // 68
    as_routine(&tmpl::qispart),  // 69
    as_routine(&qisgrph),  // 70
    as_routine(&qissrms),  // 71
    as_routine(&qisqbl),  // 72
    as_routine(&qissbl),  // 73
    as_routine(&qisqnm),  // 74
    as_routine(&qissnm),  // 75
    as_routine(&qistyl),  // 76
    as_routine(&qiscrtf),  // 77
    as_routine(&kiv::qiseb64),  // 78
    as_routine(&qissrmf),  // 79
    as_routine(&qiswcrd),  // 80
    as_routine(&tmpl::styalias),  // 81
    as_routine(&qissw),  // 82
    as_routine(&qisrw),  // 83
    as_routine(&qisdfmt),  // 84
    as_routine(&qisiqnm),  // 85
    as_routine(&qisgtag),  // 86
};
// The array takes its length from QIS_WORDS, so this pins that constant at 87: 4 header words plus
// words 4 to 86. It does not count the rows: with the null at 49 dropped, qisvhtml would move from
// 50 to 49, every later routine would shift down too, word 86 would become null, and this would
// still hold.
static_assert(sizeof zqistbl / sizeof zqistbl[0] == 87);

}  // namespace qis

namespace qis {

// The host gets the table itself, which has static storage and so outlives this call, together
// with the anchor v_global_pidb_anchor.
status_t zqisi() { return host::hiexprt(tables::QIS_ID, zqistbl, v_global_pidb_anchor); }

}  // namespace qis

status_t kivqis(std::int32_t operation, void* request) {
  // The request is not looked at here, so its value has no effect on the export.
  if (operation == 0) return qis::zqisi();
  // The operation number is not passed on: 1 and 7 with the same request make the same call, so
  // the handler has only the request to go by.
  return qis::class_request_entry(request);
}
