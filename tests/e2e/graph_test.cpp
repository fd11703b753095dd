// kivhost graph: a graph output through the loaded modules; the LISTING
// destination shows the table the graph template's operators computed.
#include <gtest/gtest.h>

#include <string>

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

TEST(kivhost_graph, an_unknown_template_is_refused) {
  run_result r = run_kivhost("graph", data + " --template Nope");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("no graph template Nope"), std::string::npos) << r.out;
  EXPECT_EQ(run_kivhost("graph", data).status, 2);
}

}  // namespace
