// kivhost graph --data-set: a graph made from a table of the internal
// document and the variables of a host data set, through the loaded
// modules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/kivhost_run.h"

namespace {

const std::string data = std::string(KIV_EXAMPLES_DIR) + "/class.csv";

class kivhost_graph_sources : public ::testing::Test {
 protected:
  std::filesystem::path directory;

  void SetUp() override {
    directory = std::filesystem::temp_directory_path() / ("kivhost_graph_sources_" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    // Three observations: fewer than class.csv's twelve rows.
    std::ofstream(directory / "extra.csv") << "ID,BONUS\n1,10\n2,20\n3,30\n";
    std::ofstream(directory / "short.csv") << "NAME:$8,HEIGHT\nAlfred,69\nAlice,56.5\n";
  }
  void TearDown() override { std::filesystem::remove_all(directory); }
  std::string at(const char* file) { return (directory / file).string(); }
};

TEST_F(kivhost_graph_sources, a_column_the_table_lacks_comes_from_the_data_set_an_observation_a_row) {
  run_result r = run_kivhost("graph", data + " --template Graphs.Sequence --var Y=HEIGHT --data-set " +
                                          at("extra.csv") + " --column BONUS");
  ASSERT_EQ(r.status, 0) << r.out;
  // The log notes the step's first graph; then only the graph's table is
  // printed; BONUS is empty past the third row.
  EXPECT_EQ(r.out.rfind("Graphs of this step are computed through the internal document.\n"
                        "Observation  HEIGHT  BONUS\n"
                        "--------------------------\n"
                        "          1      69     10\n"
                        "          2    56.5     20\n"
                        "          3    65.3     30\n"
                        "          4    62.8      .\n",
                        0),
            0u)
      << r.out;
}

TEST_F(kivhost_graph_sources, a_data_set_longer_than_the_table_gives_the_rows) {
  run_result r = run_kivhost("graph", at("short.csv") + " --template Graphs.Sequence --var Y=HEIGHT --data-set " + data +
                                          " --column DATA.AGE");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Observation  HEIGHT  AGE\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("          2    56.5   13\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("          .       .   14\n"), std::string::npos) << r.out;  // the twelfth observation
}

TEST_F(kivhost_graph_sources, bad_data_sets_are_refused_with_a_message) {
  struct bad_case {
    std::string args;
    int status;
    const char* says;
  };
  const bad_case cases[] = {
      {"--data-set " + at("missing.csv") + " --column BONUS", 1, "could not be opened"},
      {"--data-set " + at("extra.txt"), 2, "wants a file NAME.csv"},
      {"--column BONUS", 2, "usage:"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.args);
    run_result r = run_kivhost("graph", data + " --template Graphs.Sequence --var Y=HEIGHT " + c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Observation"), std::string::npos) << r.out;
  }
}

}  // namespace
