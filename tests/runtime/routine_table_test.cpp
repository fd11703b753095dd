// kivqis's routine table zqistbl against its listing: every entry holds the
// routine named for it, the header and the unused entry are empty.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "host/types.h"
#include "output/directory.h"
#include "output/report_bridge.h"
#include "output/router.h"
#include "output/server_preferences.h"
#include "output/user_format_class.h"
#include "runtime/class_registry.h"
#include "runtime/conditional_formats.h"
#include "runtime/entry.h"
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

namespace {

// One row pairs a slot number with the routine that the slot must hold, so a routine moved to
// another slot fails even though it is still in the table.
struct listed {
  int entry;
  // Used only in the failure trace and never compared with the table, so a wrong name here makes a
  // message misleading but fails nothing.
  const char* name;
  // Null for a slot that must stay empty, as entry 49 does.
  routine expected;
};

using namespace qis;

// Rows are keyed by slot number, because a routine may fill more than one slot: qistxt stands at
// 21 and 23, qistxts at 22 and 24. A new table entry needs a row here and new totals in the test
// below. The as_routine call turns functions of different signatures into the one type the table
// is compared in.
const listed listing[] = {
    {4, "zqisd", as_routine(&zqisd)},         {5, "qisaddp", as_routine(&qisaddp)},
    {6, "qisext", as_routine(&qisext)},       {7, "qisdelp", as_routine(&qisdelp)},
    {8, "qisforp", as_routine(&qisforp)},     {9, "qisparp", as_routine(&qisparp)},
    {10, "qisslen", as_routine(&qisslen)},    {11, "qisstxs", as_routine(&qisstxs)},
    {12, "qistini", as_routine(&qistini)},    {13, "qisstxt", as_routine(&qisstxt)},
    {14, "qissetp", as_routine(&qissetp)},    {15, "qissplf", as_routine(&qissplf)},
    {16, "qissetf", as_routine(&qissetf)},    {17, "qisgetf", as_routine(&qisgetf)},
    {18, "qisdelf", as_routine(&qisdelf)},    {19, "qismsg", as_routine(&qismsg)},
    {20, "qismsgs", as_routine(&qismsgs)},    {21, "qistxt", as_routine(&qistxt)},
    {22, "qistxts", as_routine(&qistxts)},    {23, "qistxt", as_routine(&qistxt)},
    {24, "qistxts", as_routine(&qistxts)},    {25, "qisgstl", as_routine(&qisgstl)},
    {26, "qissmem", as_routine(&qissmem)},    {27, "qisgsm", as_routine(&qisgsm)},
    {28, "qisresf", as_routine(&qisresf)},    {29, "qisstsc", as_routine(&qisstsc)},
    {30, "qisrssc", as_routine(&qisrssc)},    {31, "qisstob", as_routine(&qisstob)},
    {32, "qisrsob", as_routine(&qisrsob)},    {33, "qisstpb", as_routine(&qisstpb)},
    {34, "qisrspb", as_routine(&qisrspb)},    {35, "qisuniq", as_routine(&qisuniq)},
    {36, "qissgpf", as_routine(&qissgpf)},    {37, "qissgrf", as_routine(&qissgrf)},
    {38, "qistrce", as_routine(&qistrce)},    {39, "qisilcb", as_routine(&qisilcb)},
    {40, "qissstr", as_routine(&qissstr)},    {41, "qisrstr", as_routine(&qisrstr)},
    {42, "qissfmt", as_routine(&qissfmt)},    {43, "qisgstr", as_routine(&qisgstr)},
    {44, "qisprse", as_routine(&qisprse)},    {45, "qisznam", as_routine(&qisznam)},
    {46, "qisznms", as_routine(&qisznms)},    {47, "qissm", as_routine(&qissm)},
    {48, "qissayf", as_routine(&qissayf)},    {49, "(empty)", nullptr},
    {50, "qisvhtml", as_routine(&qisvhtml)},  {51, "qisvterm", as_routine(&qisvterm)},
    {52, "qisggcb", as_routine(&qisggcb)},    {53, "qisnorm", as_routine(&qisnorm)},
    {54, "qissrc", as_routine(&qissrc)},      {55, "qiskill", as_routine(&qiskill)},
    {56, "qiseqp", as_routine(&qiseqp)},      {57, "qispref", as_routine(&qispref)},
    {58, "qisswi", as_routine(&qisswi)},      {59, "qissraw", as_routine(&qissraw)},
    {60, "qiscpyf", as_routine(&qiscpyf)},    {61, "qisdels", as_routine(&qisdels)},
    {62, "qisrens", as_routine(&qisrens)},    {63, "fmt_dbl", as_routine(&fmt_dbl)},
    {64, "qissmsg", as_routine(&qissmsg)},    {65, "qissmgs", as_routine(&qissmgs)},
    {66, "qisvrtf", as_routine(&qisvrtf)},    {67, "qisvpdf", as_routine(&qisvpdf)},
    {68, "qisvxls", as_routine(&qisvxls)},    {69, "qispart", as_routine(&tmpl::qispart)},
    {70, "qisgrph", as_routine(&qisgrph)},    {71, "qissrms", as_routine(&qissrms)},
    {72, "qisqbl", as_routine(&qisqbl)},      {73, "qissbl", as_routine(&qissbl)},
    {74, "qisqnm", as_routine(&qisqnm)},      {75, "qissnm", as_routine(&qissnm)},
    {76, "qistyl", as_routine(&qistyl)},     {77, "qiscrtf", as_routine(&qiscrtf)},
    {78, "qiseb64", as_routine(&kiv::qiseb64)}, {79, "qissrmf", as_routine(&qissrmf)},
    {80, "qiswcrd", as_routine(&qiswcrd)},    {81, "styalias", as_routine(&tmpl::styalias)},
    {82, "qissw", as_routine(&qissw)},        {83, "qisrw", as_routine(&qisrw)},
    {84, "qisdfmt", as_routine(&qisdfmt)},    {85, "qisiqnm", as_routine(&qisiqnm)},
    {86, "qisgtag", as_routine(&qisgtag)},
};

// Goes from the listing to the table, and then uses the set of visited numbers to show that the
// listing itself has no gaps or repeats.
TEST(routine_table, every_entry_holds_the_routine_of_its_listing) {
  // 87 is the 4 header words plus entries 4 to 86, which are 83. The check is an ASSERT because
  // the loops below index up to 86 and would read past the end of a shorter table.
  ASSERT_EQ(sizeof zqistbl / sizeof zqistbl[0], 87u);
  // The header words have no row in the listing, so they are checked here; the listing starts at
  // 4.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(zqistbl[k], nullptr) << "header word " << k;
  std::set<int> seen;
  for (const listed& l : listing) {
    SCOPED_TRACE(std::to_string(l.entry) + " " + l.name);
    // The second member of the insert result is false when the number is already in the set, so a
    // row pasted without changing its number fails here under its own trace.
    EXPECT_TRUE(seen.insert(l.entry).second);
    // Compares addresses only; no routine is called. For entry 49 this demands a null slot.
    EXPECT_EQ(zqistbl[l.entry], l.expected);
  }
  // A row left out lowers this count, which the loop alone would not notice, since it visits only
  // the rows that exist.
  EXPECT_EQ(seen.size(), 83u);  // entries 4 to 86, each listed once
}

}  // namespace
