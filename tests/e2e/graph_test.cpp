// kivhost graph: a graph output through the loaded modules; the LISTING
// destination shows the table the graph template's operators computed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/kivhost_run.h"

namespace {

const std::string data = std::string(KIV_EXAMPLES_DIR) + "/class.csv";

TEST(kivhost_graph, the_listing_shows_the_computed_table_of_a_graph_template) {
  run_result r = run_kivhost("graph", data + " --template Graphs.Sequence --var Y=HEIGHT --dest LISTING");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("Observation  HEIGHT\n"
                        "-------------------\n"
                        "          1      69\n"
                        "          2    56.5\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("         12    64.3\n"), std::string::npos) << r.out;
}

TEST(kivhost_graph, levels_compute_over_the_table_of_the_level_above) {
  run_result r = run_kivhost("graph", data + " --template graphs.lags --var Y=WEIGHT");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Centred lag  Observation  Lag  WEIGHT\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("         -2            1    0   112.5\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("          .            6    .       .\n"), std::string::npos) << r.out;
}

// Every shipped graph template, restored by name from the shipped store: a
// few lines of its printed table, worked out by hand from class.csv.
TEST(kivhost_graph, each_shipped_template_prints_its_computed_table) {
  struct shipped_case {
    const char* template_name;
    const char* variable;
    std::vector<std::string> lines;
  };
  const shipped_case cases[] = {
      // Ascending WEIGHT, the missing value first, beside the rows.
      {"Graphs.Sorted", "WEIGHT", {"Sorted  WEIGHT\n", "     .   112.5\n", "  50.5      84\n", " 112.5      90\n"}},
      // 11 values in bins of 20 from 50: 1, 0, 6 and 4 of them.
      {"Graphs.Histogram",
       "WEIGHT",
       {"Bin       Percent  WEIGHT\n", " 50  9.0909090909   112.5\n", " 70             0      84\n",
        " 90  54.545454545      98\n", "110  36.363636364   102.5\n"}},
      // Quartiles 84, 98, 102.5; 50.5 lies below Q1 - 1.5 IQR.
      {"Graphs.Box",
       "WEIGHT",
       {"          84  Q1                84\n", "          98  Median            98\n",
        "       102.5  Q3             102.5\n", "          11  N              112.5\n",
        "        50.5  Outlier           84\n"}},
      // WEIGHT times the computed constant 100 / 40.
      {"Graphs.Scaled", "WEIGHT", {"Observation  WEIGHT  Scaled\n", "          1   112.5  281.25\n",
                                   "          6       .       .\n", "         11    50.5  126.25\n"}},
  };
  for (const shipped_case& c : cases) {
    SCOPED_TRACE(c.template_name);
    run_result r = run_kivhost("graph", data + " --template " + c.template_name + " --var Y=" + c.variable);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const std::string& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
}

TEST(kivhost_graph, graph_templates_saved_by_kivhost_templates_are_restored_from_that_store) {
  const std::string dir = ::testing::TempDir() + "graph_store_" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  const std::string store = dir + "/graphs.kivstore";
  run_result made = run_kivhost("templates", store);
  ASSERT_EQ(made.status, 0) << made.out;
  EXPECT_NE(made.out.find("saved Graphs.Lags (statgraph)"), std::string::npos) << made.out;
  run_result r = run_kivhost("graph", data + " --template Graphs.Sequence --var Y=AGE --templates " + store);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("Observation  AGE\n", 0), 0u) << r.out;
  // A store without graph templates has none to give.
  run_result none = run_kivhost("graph", data + " --template Graphs.Sequence --templates " + dir + "/missing.kivstore");
  EXPECT_EQ(none.status, 1) << none.out;
  std::system(("rm -rf " + dir).c_str());
}

TEST(kivhost_graph, an_unknown_template_is_refused) {
  run_result r = run_kivhost("graph", data + " --template Nope");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("no graph template Nope"), std::string::npos) << r.out;
  EXPECT_EQ(run_kivhost("graph", data).status, 2);
}

}  // namespace
