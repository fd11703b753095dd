// kivhost given what it cannot use: a FIFO, a device, a directory or a
// missing file where a file is read, an option without its value, a bad
// clause. Each ends with a message and a non-zero exit, and a FIFO never
// hangs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/kivhost_run.h"

namespace {

namespace fs = std::filesystem;

class kivhost_input_test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kivhost_input_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "dir.csv");
    ASSERT_EQ(::mkfifo((dir_ / "fifo.csv").c_str(), 0600), 0);
    class_csv_ = std::string(KIV_EXAMPLES_DIR) + "/class.csv";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string at(const std::string& name) const { return (dir_ / name).string(); }

  // Runs kivhost with args and expects a refusal: a non-zero exit and a
  // message.
  void expect_refused(const std::string& args) {
    SCOPED_TRACE(args);
    run_result r = e2e::kivhost(args);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.status, -1) << r.out;
    EXPECT_FALSE(r.out.empty());
  }

  fs::path dir_;
  std::string class_csv_;
};

TEST_F(kivhost_input_test, files_that_are_not_regular_or_absent_are_refused_where_a_file_is_read) {
  ASSERT_EQ(e2e::kivhost("store " + at("s.kivstore") + " create").status, 0);
  const std::vector<std::string> bad = {at("fifo.csv"), at("dir.csv"), "/dev/zero", at("nope.csv")};
  for (const std::string& f : bad) {
    expect_refused("data show " + f);
    expect_refused("where eval 'AGE > 1' " + f);
    expect_refused("rzqry eval 'AGE > 1' " + f);
    expect_refused("recs " + at("m.kivstore") + " create --from " + f);
    expect_refused("print " + f);
    expect_refused("graph " + f + " --template Graphs.Subset --var Y=HEIGHT");
    expect_refused("--registry " + f + " data show " + class_csv_);
    expect_refused("store " + at("s.kivstore") + " put x " + f);
  }
  // The CSV of a graph made from sources is read by the output module
  // later: it is checked up front.
  for (const std::string& f : {at("fifo.csv"), at("dir.csv"), at("nope.csv")})
    expect_refused("graph " + class_csv_ + " --template Graphs.Subset --var Y=HEIGHT --data-set " + f);
  // A failed put leaves no item behind.
  run_result ls = e2e::kivhost("store " + at("s.kivstore") + " ls");
  EXPECT_EQ(ls.status, 0);
  EXPECT_EQ(ls.out, "");
}

TEST_F(kivhost_input_test, options_without_their_value_unknown_options_and_bad_clauses_are_refused) {
  const std::string print = "print " + class_csv_;
  const std::string graph = "graph " + class_csv_ + " --template Graphs.Subset --var Y=HEIGHT";
  for (const std::string& args : {
           print + " --by", print + " --title", print + " --exclude", print + " --note", print + " --dest",
           print + " --templates", print + " --by --title T", print + " --by SEX --bogus X", graph + " --where",
           graph + " --data-set", graph + " --dest", graph + " --where --dest LISTING", graph + " --bogus",
           graph + " --where 'HEIGHT >> ('", graph + " --where 'NOPE > 1'", graph + " --where \"SEX = 1\"",
           "data show " + class_csv_ + " --registry"})
    expect_refused(args);
  // The same words with their values run.
  EXPECT_EQ(e2e::kivhost(print + " --by SEX --title T --exclude X --note N").status, 0);
  EXPECT_EQ(e2e::kivhost(graph + " --where 'HEIGHT > 63'").status, 0);
}

TEST_F(kivhost_input_test, a_put_over_a_directory_needs_replace) {
  const std::string s = "store " + at("s.kivstore") + " ";
  ASSERT_EQ(e2e::kivhost(s + "create").status, 0);
  ASSERT_EQ(e2e::kivhost(s + "put d/x " + class_csv_).status, 0);
  run_result refused = e2e::kivhost(s + "put d " + class_csv_);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("d is a directory"), std::string::npos) << refused.out;
  EXPECT_EQ(e2e::kivhost(s + "get d/x").status, 0);
  // Asked, the put replaces it.
  EXPECT_EQ(e2e::kivhost(s + "put d " + class_csv_ + " --replace").status, 0);
  std::ifstream in(class_csv_, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(e2e::kivhost(s + "get d").out, bytes);
  EXPECT_NE(e2e::kivhost(s + "get d/x").status, 0);
  EXPECT_EQ(e2e::kivhost(s + "info d").out.rfind("kind      item", 0), 0u);
}

// The template store is made in the file the member maps to; whatever else
// the word names is left alone, and what is not a regular file is refused.
TEST_F(kivhost_input_test, the_template_store_replaces_only_its_own_regular_file) {
  std::ofstream(at("mytext")) << "keep me\n";
  run_result made = e2e::kivhost("templates " + at("mytext"));
  EXPECT_EQ(made.status, 0) << made.out;
  EXPECT_NE(made.out.find("in " + at("mytext.kivstore")), std::string::npos) << made.out;
  std::ifstream kept(at("mytext"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me\n");
  EXPECT_TRUE(fs::is_regular_file(at("mytext.kivstore")));
  // Made again, it replaces the store it made.
  EXPECT_EQ(e2e::kivhost("templates " + at("mytext.kivstore")).status, 0);
  fs::create_directories(at("dirstore.kivstore"));
  ASSERT_EQ(::mkfifo(at("fifostore.kivstore").c_str(), 0600), 0);
  for (const char* name : {"dirstore", "fifostore"}) {
    expect_refused("templates " + at(name));
    EXPECT_FALSE(fs::is_regular_file(at(std::string(name) + ".kivstore")));
  }
  EXPECT_TRUE(fs::is_directory(at("dirstore.kivstore")));
  EXPECT_TRUE(fs::is_fifo(at("fifostore.kivstore")));
}

// Damages each page of a small results store in turn: whatever the listing
// then cannot read, it says so and fails, never a partial listing with exit 0.
TEST_F(kivhost_input_test, a_results_listing_that_cannot_read_a_node_fails) {
  const std::string store = at("r.kivstore");
  ASSERT_EQ(e2e::kivhost("results " + store + " print " + class_csv_ + " --by SEX").status, 0);
  const std::string whole = e2e::kivhost("results " + store).out;
  std::string kept;
  {
    std::ifstream in(store, std::ios::binary);
    kept.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t page = 4096;
  ASSERT_EQ(kept.size() % page, 0u);
  int unreadable = 0;
  for (std::size_t p = 0; p < kept.size() / page; ++p) {
    std::string damaged = kept;
    for (std::size_t i = 40; i < 64; ++i) damaged[p * page + i] = '\xFF';
    std::ofstream(store, std::ios::binary | std::ios::trunc) << damaged;
    run_result r = e2e::kivhost("results " + store);
    SCOPED_TRACE("page " + std::to_string(p + 1) + ":\n" + r.out);
    if (r.out.find("  ? ") != std::string::npos) {
      ++unreadable;
      EXPECT_EQ(r.status, 1);
    } else if (r.status == 0) {
      EXPECT_EQ(r.out, whole);
    }
  }
  EXPECT_GT(unreadable, 0);
}

}  // namespace
