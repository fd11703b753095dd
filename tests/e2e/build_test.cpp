// kivhost build: a producing step whose one output comes from a builder of
// the output module (matrix, vector or fact list), printed at LISTING. The
// output's name and label reach it through the data object's attributes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/e2e/kivhost_run.h"

namespace {

using e2e::run_result;

run_result build(const std::string& args) { return e2e::kivhost("build " + args); }

// Four observations: Y is twice X, Z has a missing value.
class kivhost_build : public ::testing::Test {
 protected:
  void SetUp() override {
    // A file per test: ctest runs them side by side.
    data_ = ::testing::TempDir() + "kivhost_build_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".csv";
    std::ofstream(data_) << "NAME,X,Y,Z\na,1,2,5\nb,2,4,.\nc,3,6,1\nd,4,8,2\n";
  }
  void TearDown() override { std::remove(data_.c_str()); }
  std::string data_;
};

TEST_F(kivhost_build, each_builder_prints_its_table_at_listing) {
  // Runs of blanks as one (the fact list is as wide as the file's name).
  auto squeezed = [](const std::string& t) {
    std::string out;
    for (char ch : t)
      if (ch != ' ' || out.empty() || out.back() != ' ') out += ch;
    return out;
  };
  const struct {
    const char* option;
    std::string table;
    bool squeeze;
  } cases[] = {
      // Correlations over the pairs present: Z's missing value leaves out
      // observation b for X-Z and Y-Z.
      {"--matrix",
       "Variable             X             Y             Z\n"
       "--------------------------------------------------\n"
       "X                    1             1  -0.838627869\n"
       "Y                    1             1  -0.838627869\n"
       "Z         -0.838627869  -0.838627869             1\n",
       false},
      {"--vector",
       "  X  Y             Z\n"
       "--------------------\n"
       "2.5  5  2.6666666667\n",
       false},
      {"--facts --dest LISTING", "Observations 4 4\nVariables 4 4\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    run_result r = build(data_ + " " + c.option);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE((c.squeeze ? squeezed(r.out) : r.out).find(c.table), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  }
}

// The output is named after the data object the builder made: the name
// the output reads through the data object's attributes.
TEST_F(kivhost_build, the_output_takes_the_name_of_the_builders_data) {
  const std::pair<const char*, const char*> cases[] = {
      {"--matrix", "add_output Correlations Build.Correlations"},
      {"--vector", "add_output Means Build.Means"},
      {"--facts", "add_output Facts Build.Facts"},
  };
  for (const auto& [option, event] : cases) {
    SCOPED_TRACE(option);
    run_result r = build(data_ + " " + option + " --dest RECORD");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(event), std::string::npos) << r.out;
  }
}

TEST_F(kivhost_build, bad_requests_are_refused_with_a_status) {
  std::ofstream(data_ + ".text.csv") << "A,B\nx,y\n";
  const std::pair<std::string, std::string> cases[] = {
      {"", "usage: kivhost build"},
      {data_, "usage: kivhost build"},
      {data_ + " --matrix --facts", "usage: kivhost build"},
      {"/no/such/file.csv --vector", "cannot read data set"},
      {data_ + ".text.csv --matrix", "has no numeric variables"},
      {data_ + " --matrix --dest NOSUCHDEST", "cannot open destination NOSUCHDEST"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args);
    run_result r = build(args);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
  }
  std::remove((data_ + ".text.csv").c_str());
}

}  // namespace
