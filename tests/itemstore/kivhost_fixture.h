// Runs kivhost as a person would: the real program with the real modules,
// its files in a temporary directory made for each test.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

struct kivhost_result {
  int code = -1;     // exit status; 128 + signal when killed
  std::string out, err;
};

class kivhost_test : public ::testing::Test {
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
  // kivhost with args (as the shell reads them) and input on its standard input.
  kivhost_result kivhost(const std::string& args, const std::string& input = "") {
    std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
    std::ofstream(in, std::ios::binary) << input;
    std::string command =
        std::string(KIVHOST) + " " + args + " <'" + in + "' >'" + out + "' 2>'" + err + "'";
    int status = std::system(command.c_str());
    kivhost_result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    // Under the sanitizers a fault is a report and exit status 1: never
    // acceptable, whatever the command.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << args << "\n" << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << args << "\n" << r.err;
    return r;
  }
  // kivhost store on the test's store file.
  kivhost_result store(const std::string& args, const std::string& input = "") {
    return kivhost("store '" + store_ + "' " + args, input);
  }
  std::string dir_, store_;
};
