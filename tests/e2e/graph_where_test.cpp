// kivhost graph --where: the template's WHERE operator hands its table to
// the internal document, which keeps the rows the clause accepts (the
// WHERE module, loaded by kivhost, evaluates it); the level below numbers
// only those.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/kivhost_run.h"

namespace {

const std::string data = std::string(KIV_EXAMPLES_DIR) + "/class.csv";

TEST(kivhost_graph_where, the_subset_template_keeps_the_rows_the_clause_accepts) {
  run_result r = run_kivhost("graph", data + " --template Graphs.Subset --var Y=HEIGHT --where 'HEIGHT > 63'");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Observation  HEIGHT\n"
                       "-------------------\n"
                       "          1      69\n"
                       "          2    65.3\n"
                       "          3    63.5\n"
                       "          4    64.3\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("          5"), std::string::npos) << r.out;
}

TEST(kivhost_graph_where, without_a_clause_every_row_stays) {
  run_result r = run_kivhost("graph", data + " --template Graphs.Subset --var Y=HEIGHT");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("         12    64.3\n"), std::string::npos) << r.out;
}

}  // namespace
