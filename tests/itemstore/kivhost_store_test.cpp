// kivhost store as a person runs it: the real program, the real module, a
// store file in a temporary directory; damaged files give a message and a
// non-zero exit, never a crash.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct result {
  int code = -1;     // exit status; 128 + signal when killed
  std::string out, err;
};

class kivhost_store_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kivhost-store-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    store_ = dir_ + "/demo.kivstore";
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  result store(const std::string& args, const std::string& input = "") {
    std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
    std::ofstream(in, std::ios::binary) << input;
    std::string command = std::string(KIVHOST) + " store '" + store_ + "' " + args + " <'" + in + "' >'" + out +
                          "' 2>'" + err + "'";
    int status = std::system(command.c_str());
    result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    // Under the sanitizers a fault is a report and exit status 1: never
    // acceptable, whatever the command.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << args << "\n" << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << args << "\n" << r.err;
    return r;
  }
  std::string dir_, store_;
};

TEST_F(kivhost_store_test, a_tour_of_the_commands) {
  std::string csv = slurp(std::string(KIV_EXAMPLES) + "/class.csv");
  ASSERT_FALSE(csv.empty());
  EXPECT_EQ(store("create --page-size 4096").code, 0);
  EXPECT_EQ(store("put data/class.csv " + std::string(KIV_EXAMPLES) + "/class.csv").code, 0);
  EXPECT_EQ(store("put notes/hello", "hello from standard input\n").code, 0);
  EXPECT_EQ(store("mkdir archive/2026").code, 0);
  EXPECT_EQ(store("ln latest data/class.csv").code, 0);
  EXPECT_EQ(store("cp data archive/2026/data").code, 0);
  EXPECT_EQ(store("mv notes/hello archive/hello").code, 0);
  result ls = store("ls -r");
  EXPECT_EQ(ls.code, 0) << ls.err;
  for (const char* name : {"archive/2026/data/class.csv", "archive/hello", "data/class.csv", "latest", "notes"})
    EXPECT_NE(ls.out.find(name), std::string::npos) << name << "\n" << ls.out;
  EXPECT_EQ(ls.out.find("notes/hello"), std::string::npos);
  EXPECT_NE(ls.out.find("-> data/class.csv"), std::string::npos);
  EXPECT_TRUE(store("get archive/2026/data/class.csv").out == csv);
  EXPECT_TRUE(store("get latest").out == csv);
  EXPECT_EQ(store("get archive/hello").out, "hello from standard input\n");
  result info = store("info data/class.csv");
  EXPECT_EQ(info.code, 0);
  EXPECT_NE(info.out.find("length    " + std::to_string(csv.size())), std::string::npos) << info.out;
  result rm = store("rm archive");
  EXPECT_EQ(rm.code, 1);
  EXPECT_NE(rm.err.find("use -r"), std::string::npos);
  EXPECT_EQ(store("rm archive -r").code, 0);
  EXPECT_EQ(store("ls").out.find("archive"), std::string::npos);
}

TEST_F(kivhost_store_test, failures_exit_with_the_status_and_its_message) {
  EXPECT_EQ(store("create").code, 0);
  result missing = store("get nothing/here");
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("0x8001F8A1"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;
  result into = store("mkdir a/b");
  EXPECT_EQ(into.code, 0);
  result own = store("mv a a/b/c");
  EXPECT_EQ(own.code, 1);
  EXPECT_NE(own.err.find("0x8001F8A2"), std::string::npos) << own.err;
  EXPECT_EQ(store("frobnicate").code, 2);
}

TEST_F(kivhost_store_test, damaged_store_files_give_a_message_not_a_crash) {
  EXPECT_EQ(store("create --page-size 4096").code, 0);
  EXPECT_EQ(store("put a " + std::string(KIV_EXAMPLES) + "/class.csv").code, 0);
  std::string whole = slurp(store_);
  ASSERT_GE(whole.size(), 3u * 4096);
  // Cut inside the second page, then cut to two pages.
  for (std::size_t size : {std::size_t{6000}, std::size_t{8192}}) {
    std::ofstream(store_, std::ios::binary | std::ios::trunc) << whole.substr(0, size);
    result r = store("ls");
    EXPECT_NE(r.code, 0) << size;
    EXPECT_LT(r.code, 128) << "killed by a signal";
    EXPECT_NE(r.err.find("status 0x"), std::string::npos) << r.err;
  }
  // Overwrite the root's page and then a data page with garbage.
  for (std::size_t page : {std::size_t{2}, std::size_t{3}}) {
    std::string damaged = whole;
    for (std::size_t i = 4; i < 4096; ++i) damaged[page * 4096 + i] = static_cast<char>(i * 131 + 7);
    std::ofstream(store_, std::ios::binary | std::ios::trunc) << damaged;
    for (const char* command : {"ls -r", "get a", "info a"}) {
      result r = store(command);
      EXPECT_LT(r.code, 128) << command << " killed by a signal on page " << page;
    }
  }
}

}  // namespace
