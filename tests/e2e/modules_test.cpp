// Loading the real shared libraries through the stand-in host, as the host
// does: image information, registration of each routine table, withdrawal.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>
#include <string>

#include "host/tables.h"
#include "platform/host.h"

namespace {

struct expected_module {
  const char* name;
  const char* pcn_name;
  std::uint32_t word20, word28, word36;
  std::uint32_t registration_id;
  unsigned words;
};

const expected_module modules[] = {
    {"kivqis", "kivqis  ", 0, 4, 0x20118DBA, tables::QIS_ID, tables::QIS_WORDS},
    {"kivfiltr", "kivfiltr", 8, 1, 0x2013E7DD, tables::WHERE_ID, tables::WHERE_WORDS},
    {"kivpages", "kivpages", 0, 4, 0x0000E677, tables::ITEM_STORE_ID, tables::ITEM_STORE_WORDS},
    {"kivrecs", "kivrecs ", 8, 1, 0x0212C74F, tables::RECORDS_ID, tables::RECORDS_WORDS},
};

std::string module_path(const char* name) { return std::string(KIV_MODULE_DIR) + "/" + name + ".so"; }

TEST(module_load, each_module_starts_registers_its_table_and_withdraws_it_at_termination) {
  for (const auto& e : modules) {
    SCOPED_TRACE(e.name);
    platform::host h;
    platform::loaded_module* m = nullptr;
    ASSERT_EQ(h.load(module_path(e.name), &m), ST_OK);
    ASSERT_NE(m, nullptr);
    const image_information* info = m->image;
    EXPECT_EQ(std::memcmp(info->magic_text, "KIV_Image_Information=\0\0", 24), 0);
    EXPECT_EQ(info->record_magic, 0xB0BDEBEDu);
    EXPECT_EQ(info->version, 8u);
    EXPECT_EQ(std::strlen(info->release), 4u);
    EXPECT_EQ(std::strlen(info->build_date), 11u);
    EXPECT_STREQ(info->level, "001");
    ASSERT_NE(info->banner, nullptr);
    const program_control_node* pcn = info->pcns[0];
    EXPECT_EQ(info->pcns[1], nullptr);
    EXPECT_EQ(pcn->marker, 0xFFFF0000u);
    EXPECT_EQ(pcn->word4, 0x400u);
    EXPECT_EQ(pcn->word8, 0x400u);
    EXPECT_EQ(std::string(pcn->module_name, 8), e.pcn_name);
    EXPECT_EQ(pcn->word20, e.word20);
    EXPECT_EQ(pcn->word28, e.word28);
    EXPECT_EQ(pcn->word32, 0x25D3u);
    EXPECT_EQ(pcn->word36, e.word36);
    EXPECT_EQ(pcn->word40, 15u);
    EXPECT_EQ(m->start_status, ST_OK);

    const platform::registered_table* t = h.table(tables::table_of(e.registration_id));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->id, e.registration_id);
    EXPECT_EQ(t->module_handle, m->library);
    EXPECT_NE(t->table[4], nullptr);  // the termination entry

    EXPECT_EQ(h.unload(m), ST_OK);
    EXPECT_EQ(h.table(tables::table_of(e.registration_id)), nullptr);
    EXPECT_TRUE(h.leaks().empty());
  }
}

TEST(module_load, a_module_whose_table_cannot_be_registered_does_not_load) {
  platform::host h;
  static routine occupant[5] = {};
  ASSERT_EQ(h.register_table(tables::WHERE_ID, occupant, nullptr), ST_OK);
  EXPECT_EQ(h.load(module_path("kivfiltr"), nullptr), ST_TABLE_IN_USE);
  EXPECT_TRUE(h.modules().empty());
  EXPECT_EQ(h.table(tables::WHERE)->table, occupant);
}

// kivqis also offers producing code its table, fact and matrix builders.
const std::vector<std::string> builders = {"get_format", "qisaddf", "qisinsc", "qismat", "qismatv", "qistab",
                                           "qisvec"};

TEST(module_load, modules_export_only_their_start_and_entry) {
  for (const auto& e : modules) {
    SCOPED_TRACE(e.name);
    std::string cmd = "nm -D --defined-only " + module_path(e.name);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    std::vector<std::string> symbols;
    while (std::fgets(line, sizeof line, p) != nullptr) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n')) s.pop_back();
      symbols.push_back(s.substr(s.rfind(' ') + 1));
    }
    pclose(p);
    std::sort(symbols.begin(), symbols.end());
    std::vector<std::string> want = {e.name, "mcn_main"};
    if (std::string(e.name) == "kivqis") want.insert(want.end(), builders.begin(), builders.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(symbols, want);
  }
}

TEST(kivhost_program, modules_command_shows_four_tables_and_withdraws_them) {
  std::string cmd = std::string(KIVHOST) + " --modules " + KIV_MODULE_DIR + " modules 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  for (const char* t : {"table  37", "table 320", "table 329", "table 375"})
    EXPECT_NE(out.find(t), std::string::npos) << out;
  auto after = out.substr(out.find("after termination:"));
  EXPECT_NE(after.find("no routine tables registered"), std::string::npos) << out;
}

}  // namespace

namespace {

std::string run_kivhost(const std::string& args) {
  std::string cmd = std::string(KIVHOST) + " --modules " + KIV_MODULE_DIR + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

// The optimiser runs between resolution and evaluation: the clause below is
// rewritten into one SET test on age, and the rewritten tree selects the
// same observations.
TEST(kivhost_program, where_eval_optimises_the_clause_and_selects_the_same_rows) {
  std::string data = std::string(KIV_EXAMPLES_DIR) + "/class.csv";
  std::string out =
      run_kivhost("where eval \"age > 12 and age < 15 and age ne 13 and sex in ('F')\" " + data + " --tree");
  EXPECT_NE(out.find("optimised tree:"), std::string::npos) << out;
  EXPECT_NE(out.find("SET"), std::string::npos) << out;
  auto rows = out.substr(out.find("NAME,SEX"));
  EXPECT_EQ(rows,
            "NAME,SEX,AGE,HEIGHT,WEIGHT,BIRTH\n"
            "Carol,F,14,62.8,102.5,19JAN1998\n"
            "Judy,F,14,64.3,90,11DEC1997\n");
}

}  // namespace
