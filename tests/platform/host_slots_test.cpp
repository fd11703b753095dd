// The host routines whose table and slot a real host fixes: each stub must
// reach exactly that slot, and the stand-in must fill it, so that the modules
// call the same routines on a real host as here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include "host/callback_sort.h"
#include "host/data_sets.h"
#include "host/engine_trace.h"
#include "host/function_calls.h"
#include "host/kernel_io_extension.h"
#include "host/kernel_memory.h"
#include "host/kernel_messages.h"
#include "host/kernel_tables.h"
#include "host/kernel_text.h"
#include "host/libraries.h"
#include "host/multibyte.h"
#include "host/object_system.h"
#include "host/record_host_services.h"
#include "host/results_window.h"
#include "host/statement.h"
#include "host/storage_engine.h"
#include "host/supervisor_formats.h"
#include "host/supervisor_memory.h"
#include "host/supervisor_messages.h"
#include "host/supervisor_options.h"
#include "host/supervisor_tokens.h"
#include "host/symbols.h"
#include "host/where_helpers.h"
#include "host/tables.h"
#include "tests/support/host_fixture.h"

namespace {

struct fixed_slot {
  const char* name;
  unsigned table, index;              // where the stub calls
  unsigned fixed_table, fixed_slot;   // where the host keeps the routine
};

#define SLOT_OF(NAME) #NAME, ::host::NAME##_slot::table, ::host::NAME##_slot::index

const fixed_slot fixed_slots[] = {
    {SLOT_OF(vir2g), 0, 76},
    {SLOT_OF(virv2g), 0, 77},
    {SLOT_OF(wkread), 0, 95},
    {SLOT_OF(wmrpc), 0, 118},
    {SLOT_OF(wrmksub), 0, 144},
    {SLOT_OF(wzcsdbl), 0, 283},
    {SLOT_OF(wzrftrc), 0, 318},
    {SLOT_OF(wzstrlo), 0, 330},
    {SLOT_OF(wzstrup), 0, 331},
    {SLOT_OF(wzsxoff), 4, 35},
    {SLOT_OF(xfxpc), 30, 7},
    {SLOT_OF(xffmt), 30, 9},
    {SLOT_OF(xfrname), 30, 27},
    {SLOT_OF(xmemdef), 30, 30},
    {SLOT_OF(xmpoolc), 30, 32},
    {SLOT_OF(xmpoold), 30, 35},
    {SLOT_OF(xmemmsg), 30, 38},
    {SLOT_OF(yyrcgef), 30, 56},
    {SLOT_OF(xyrngef), 30, 57},
    {SLOT_OF(xpfs), 30, 63},
    {SLOT_OF(xpmlog), 30, 70},
    {SLOT_OF(xpmstr), 30, 74},
    {SLOT_OF(ypsnlog), 30, 92},
    {SLOT_OF(ypsllog), 30, 97},
    {SLOT_OF(xprlstr), 30, 104},
    {SLOT_OF(ypmrlog), 30, 125},
    {SLOT_OF(xprrlog), 30, 130},
    {SLOT_OF(ztoday), 30, 181},
    {SLOT_OF(zname), 30, 193},
    {SLOT_OF(xjsymfr), 31, 94},
    {SLOT_OF(yalanch), 31, 277},
    {SLOT_OF(yfxfn), 38, 7},
    {SLOT_OF(yzbrlsp), 39, 56},
    {SLOT_OF(xjsymgc), 40, 28},
    {SLOT_OF(wctkopn), 0, 393},
    {SLOT_OF(xoclose), 203, 11},
    {SLOT_OF(xoopen), 203, 53},
    {SLOT_OF(xvfind), 203, 60},
    {SLOT_OF(yowlike), 275, 7},
    {SLOT_OF(yowsndx), 275, 8},
    {SLOT_OF(xobmkcl), 326, 2},
    {SLOT_OF(wobggcb), 326, 8},
    {SLOT_OF(xobasse), 326, 10},
    {SLOT_OF(wobsels), 326, 13},
    {SLOT_OF(xobfnd), 326, 29},
    {SLOT_OF(yoerc), 328, 2},
    {SLOT_OF(yhedmsg), 282, 9},
    {SLOT_OF(yhedmbf), 282, 10},
    {SLOT_OF(yoewevi), 337, 7},
    {SLOT_OF(yoewdis), 345, 10},
    {SLOT_OF(xamsend), 430, 4},
    {SLOT_OF(zsortap), 472, 2},
    {SLOT_OF(wzsxndx), 4, 31},
    {SLOT_OF(wzsxoff), 4, 35},
    {SLOT_OF(xhldas2), 39, 74},
    {SLOT_OF(xhlasn2), 39, 103},
    {SLOT_OF(xvsele), 203, 72},
    {SLOT_OF(xhopt), 203, 84},
    {SLOT_OF(xyhpfre), 203, 85},
};

class host_slots : public host_test {};

TEST_F(host_slots, every_fixed_routine_sits_at_its_table_and_slot_and_is_filled) {
  const host_control_block& g = host().gcb();
  for (const fixed_slot& f : fixed_slots) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.table, f.fixed_table);
    EXPECT_EQ(f.index, f.fixed_slot);
    ASSERT_NE(g.vector_tables[f.table], nullptr);
    EXPECT_NE(g.vector_tables[f.table][f.index], nullptr);
  }
}

// Slots a real host keeps for routines the modules do not call: the
// stand-in puts no other routine there, so no stub reaches one of them on
// a real host by mistake.
struct kept_slot {
  const char* name;
  unsigned table, index;
};

const kept_slot kept_slots[] = {
    {"xexit", 30, 4},
    {"xpsstr", 30, 79},
};

TEST_F(host_slots, slots_kept_for_other_host_routines_stay_empty) {
  const host_control_block& g = host().gcb();
  for (const kept_slot& k : kept_slots) {
    SCOPED_TRACE(k.name);
    routine const* t = g.vector_tables[k.table];
    if (t != nullptr) {
      EXPECT_EQ(t[k.index], nullptr);
    }
  }
}

}  // namespace

// Two routines declared at one table and slot would each call the other's
// code on a real host; the stand-in would serve whichever it set last.
TEST(host_slot_declarations, no_two_routines_share_a_table_and_slot) {
  const std::filesystem::path host_dir = std::filesystem::path(KIV_EXAMPLES_DIR) / ".." / "host";
  const std::regex stub(R"(KIV_STUB\(\s*tables::(\w+),\s*(\d+),\s*[^,]+,\s*(\w+))");
  std::map<std::pair<std::string, int>, std::string> owners;
  int declarations = 0;
  for (const auto& entry : std::filesystem::directory_iterator(host_dir)) {
    if (entry.path().extension() != ".h") continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator m(text.begin(), text.end(), stub), end; m != end; ++m) {
      ++declarations;
      const auto key = std::make_pair((*m)[1].str(), std::stoi((*m)[2].str()));
      const auto [at, fresh] = owners.emplace(key, (*m)[3].str());
      EXPECT_TRUE(fresh || at->second == (*m)[3].str())
          << key.first << " slot " << key.second << ": " << at->second << " and " << (*m)[3].str();
    }
  }
  EXPECT_GT(declarations, 100);  // the pattern still matches the declarations
}
