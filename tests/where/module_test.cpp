// kivfiltr loaded as the host loads it: its table 37, a parse through the
// table, a step end unwinding out of the module, and `kivhost where parse`.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host/status.h"
#include "host/tables.h"
#include "host/types.h"
#include "host/where_node.h"
#include "host/where_table.h"
#include "platform/tasks.h"
#include "platform/supervisor/supervisor_tasks.h"
#include "tests/support/host_fixture.h"
#include "tests/where/where_test_support.h"

namespace {

// Loads kivfiltr.so into the host for each test and unloads it afterwards. The base fixture is set
// up first and torn down last, because loading and unloading both go through its host().
class where_module : public host_test {
 protected:
  void SetUp() override {
    host_test::SetUp();
    ASSERT_EQ(host().load(std::string(KIV_MODULE_DIR) + "/kivfiltr.so", &module), 0u);
  }
  void TearDown() override {
    // TearDown also runs when the load assertion in SetUp failed, and then there is no module to
    // unload.
    if (module != nullptr) {
      EXPECT_EQ(host().unload(module), 0u);
    }
    host_test::TearDown();
  }
  platform::loaded_module* module = nullptr;
};

TEST_F(where_module, parse_through_the_table) {
  const platform::registered_table* t = host().table(tables::WHERE);
  ASSERT_NE(t, nullptr);
  task_control_record* owner = platform::current_task_record()->control;
  where_node* tree = nullptr;
  // The 16 is the length of the text in characters. The "or" becomes the root, so child 1 is the
  // comparison y = 'a', an equality node.
  ASSERT_EQ(host::xowrpars(owner, "x = 1 or y = 'a'", 16, &tree), 0u);
  EXPECT_EQ(host::xowgetf(tree, 1)->type, WN_CEQ);
  where_node* copy = host::xowrcpyt(owner, tree);
  ASSERT_NE(copy, nullptr);
  // The free takes the address of the pointer and sets it to null. The original tree is not freed
  // singly; ending the owner's session drops its pool.
  host::xowrfret(owner, &copy);
  EXPECT_EQ(copy, nullptr);
  EXPECT_NE(host::xowrgcb(owner), nullptr);
  host::xowrterm(owner);
}

TEST_F(where_module, step_end_unwinds_out_of_the_module) {
  const platform::registered_table* t = host().table(tables::WHERE);
  ASSERT_NE(t, nullptr);
  // A table slot holds an untyped address, so the cast has to match the routine's real signature.
  auto negate = reinterpret_cast<std::int32_t (*)(std::int32_t)>(t->table[27]);  // yowsnot
  std::int32_t answer = 0;
  EXPECT_EQ(platform::run_step([&] { answer = negate(WN_CLT); }), 0u);
  EXPECT_EQ(answer, WN_CGE);
  // This code ends the step inside the module, so control leaves the lambda before the assignment
  // and run_step returns the end status. The earlier normal step records no end, which leaves
  // exactly one entry.
  EXPECT_EQ(platform::run_step([&] { answer = negate(WN_CONC); }), ST_NO_MEMORY);
  EXPECT_EQ(host().area<platform::step_state>().ends.size(), 1u);
}

// Returns only what the command writes to standard output, or an empty string if it can't be
// started. The exit status is dropped, so callers judge by the text alone and redirect standard
// error themselves.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

TEST(kivhost_where, parse_prints_the_tree_and_the_status) {
  // A blank separates list elements, so (1 -2) is two of them, 1 and a negated 2, not a
  // subtraction. The <> gives a status but the tree is still printed.
  std::string out = run(std::string(KIVHOST) + " where parse \"x in (1 -2) or a <> 'b'\" 2>/dev/null");
  EXPECT_EQ(out,
            "LOR   len 0\n"
            "  IN    len 0\n"
            "    NAME  len 0  x\n"
            "    SET   len 0\n"
            "      LITN  len -8  1\n"
            "      ANEG  len 0\n"
            "        LITN  len -8  2\n"
            "  CNE   len 0\n"
            "    NAME  len 0  a\n"
            "    LITC  len 1  'b'\n"
            "status 0x0401D015  The operator <> is read as not equal.\n");
  out = run(std::string(KIVHOST) + " where parse \"x = \" 2>/dev/null");
  EXPECT_EQ(out, "status 0x8001D008  Syntax error in WHERE clause.\n");
}

}  // namespace

namespace {

std::string example_data() { return std::string(KIV_EXAMPLES_DIR) + "/class.csv"; }

TEST(kivhost_where, eval_prints_the_qualifying_observations_as_csv) {
  // The "and" binds tighter than the "or": Alfred and Henry pass on age and sex, while Joyce, F
  // and 11, passes on her name alone.
  std::string out =
      run(std::string(KIVHOST) + " where eval \"age >= 14 and sex = 'M' or name in ('Joyce')\" " + example_data());
  EXPECT_EQ(out,
            "NAME,SEX,AGE,HEIGHT,WEIGHT,BIRTH\n"
            "Alfred,M,14,69,112.5,12MAR1998\n"
            "Henry,M,14,63.5,102.5,30SEP1997\n"
            "Joyce,F,11,51.3,50.5,29FEB2000\n");
  out = run(std::string(KIVHOST) + " where eval \"nosuch = 1\" " + example_data() + " 2>&1");
  EXPECT_NE(out.find("resolve: status 0x8001D022"), std::string::npos) << out;
}

TEST(kivhost_where, print_gives_text_that_reads_back) {
  // Within the shell's double quotes a $ before a blank stays literal, and > does not redirect.
  // Without a data set nothing is folded; the added parentheses keep max$ grouped ahead of the
  // comparison.
  std::string out = run(std::string(KIVHOST) + " where print \"not (name like 'A%') and age max$ 13 > 13\"");
  EXPECT_EQ(out, "(not (name like 'A%')) and ((age max$ 13)>13)\n");
  // Resolved against a data set, the function is folded and the optimiser
  // puts the variable first.
  out = run(std::string(KIVHOST) + " where print \"upcase('abc') = name\" --data " + example_data());
  EXPECT_EQ(out, "name='ABC'\n");
}

}  // namespace
