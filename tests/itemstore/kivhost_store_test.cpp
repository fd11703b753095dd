// kivhost store as a person runs it: the real program, the real module, a
// store file in a temporary directory; damaged files give a message and a
// non-zero exit, never a crash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <algorithm>
#include <string>
#include <vector>

#include "tests/itemstore/kivhost_fixture.h"

namespace {

using kivhost_store_test = kivhost_test;
using result = kivhost_result;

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

// Two processes putting into one store at once: the second opening of the
// file is refused while the first holds it (exclusive for update, shared for
// input), with the status and its message, so every put answered 0 is kept
// and readable, and the root's count agrees with its listing.
TEST_F(kivhost_store_test, two_processes_putting_at_once_keep_every_put_answered_0) {
  ASSERT_EQ(store("create").code, 0);
  const int each = 30;
  std::string script;
  for (const char* who : {"a", "b"}) {
    script += "(for i in $(seq 1 " + std::to_string(each) + "); do echo " + who + "$i | " + KIVHOST + " store '" +
              store_ + "' put " + who + "$i 2>>'" + dir_ + "/err_" + who + "' && echo " + who + "$i >>'" + dir_ +
              "/kept'; done) & ";
  }
  script += "wait";
  ASSERT_EQ(std::system(script.c_str()), 0);
  std::istringstream kept(slurp(dir_ + "/kept"));
  std::vector<std::string> names;
  for (std::string name; kept >> name;) names.push_back(name);
  EXPECT_GT(names.size(), 0u);
  for (const std::string& name : names) EXPECT_EQ(store("get " + name).out, name + "\n") << name;
  // Every refusal says why.
  for (const char* who : {"a", "b"}) {
    std::istringstream err(slurp(dir_ + "/err_" + std::string(who)));
    for (std::string line; std::getline(err, line);)
      EXPECT_NE(line.find("0x80003816: The file is in use by another process"), std::string::npos) << line;
  }
  result ls = store("ls");
  ASSERT_EQ(ls.code, 0) << ls.err;
  std::size_t listed = 0;
  for (char ch : ls.out) listed += ch == '\n';
  EXPECT_EQ(listed, names.size());
  EXPECT_NE(store("info").out.find("length    " + std::to_string(names.size()) + "\n"), std::string::npos);
}

// What cannot be a store is refused with a message, at once, and leaves no
// file: a FIFO (never opened, so no hang), a bad page size, a file of zeros
// or of random bytes, a directory that does not exist.
TEST_F(kivhost_store_test, what_cannot_be_a_store_is_refused_with_a_message) {
  ASSERT_EQ(::mkfifo(store_.c_str(), 0644), 0);
  for (const char* command : {"ls", "put x", "create"}) {
    result r = store(command);  // a hang here is the fault
    EXPECT_EQ(r.code, 1) << command;
    EXPECT_NE(r.err.find("0x80003817: The name is that of a directory, FIFO"), std::string::npos) << r.err;
  }
  std::remove(store_.c_str());
  for (const char* size : {"abc", "-1", "4294967296", "", "12x"}) {
    result r = store(std::string("create --page-size '") + size + "'");
    EXPECT_EQ(r.code, 2) << size;
    EXPECT_NE(r.err.find("the page size must be a whole number"), std::string::npos) << r.err;
    EXPECT_FALSE(std::ifstream(store_).good()) << size;
  }
  for (char fill : {'\0', 'r'}) {
    std::string bytes(20000, fill);
    if (fill == 'r')
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 13);
    std::ofstream(store_, std::ios::binary | std::ios::trunc) << bytes;
    for (const char* command : {"ls", "put x"}) {
      result r = store(command);
      EXPECT_EQ(r.code, 1) << command;
      EXPECT_NE(r.err.find("0x8001F89C: Item store STORE.demo is not an item store."), std::string::npos) << r.err;
    }
  }
  std::remove(store_.c_str());
  std::string saved = store_;
  store_ = dir_ + "/missing/demo.kivstore";
  result create = store("create");
  EXPECT_EQ(create.code, 1);
  EXPECT_NE(create.err.find("0x8000381A: Item store STORE.demo cannot be made: the directory of its library does not "
                            "exist."),
            std::string::npos)
      << create.err;
  EXPECT_NE(store("ls").err.find("its directory does not exist"), std::string::npos);
  store_ = saved;
}

// The smallest page a store asks for is raised to the first that holds its
// root; the store then works like any other.
TEST_F(kivhost_store_test, the_smallest_page_sizes_make_a_working_store) {
  for (const char* size : {"1", "1024"}) {
    std::remove(store_.c_str());
    result r = store(std::string("create --page-size ") + size);
    ASSERT_EQ(r.code, 0) << size << "\n" << r.err;
    std::string big(10000, 'q');
    EXPECT_EQ(store("put a/b/big", big).code, 0) << size;
    for (int i = 0; i < 12; ++i) EXPECT_EQ(store("put a/i" + std::to_string(i), "x").code, 0) << size;
    EXPECT_TRUE(store("get a/b/big").out == big) << size;
    EXPECT_EQ(store("get a/i11").out, "x");
  }
}

// Writing commands run as the store's sole opening with its force flag
// cleared: their pages reach the file in runs of adjacent pages with a few
// syncs for the whole command, not one a page, and a put of many pages
// reads back whole after the command answers.
TEST_F(kivhost_store_test, writing_commands_sync_a_few_times_not_once_a_page) {
  std::string bytes(3 * 1024 * 1024 + 17, 0);
  std::uint64_t x = 88172645463325252ull;
  for (char& ch : bytes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;  // bytes the store's coder cannot shrink
    ch = static_cast<char>(x);
  }
  const std::string source = dir_ + "/source.bin";
  std::ofstream(source, std::ios::binary) << bytes;
  ASSERT_EQ(store("create").code, 0);
  ASSERT_EQ(store("put keep/a " + source).code, 0);
  struct {
    std::string command;
    std::uint64_t least_pages;  // written by the command, in runs when many
  } cases[] = {
      {"put big " + source, bytes.size() / 4096},
      {"put big " + source + " --replace", bytes.size() / 4096},
      {"cp keep copy", 1},
      {"mv copy moved", 1},
      {"rm moved -r", 1},
  };
  ::setenv("KIVHOST_IO_COUNTS", "1", 1);
  for (const auto& c : cases) {
    kivhost_result r = store(c.command);
    EXPECT_EQ(r.code, 0) << c.command << "\n" << r.err;
    std::uint64_t calls = 0, pages = 0, syncs = 0, journal = 0;
    ASSERT_EQ(std::sscanf(r.err.c_str(), "io: %lu write calls, %lu pages written, %lu file syncs, %lu journal syncs",
                          &calls, &pages, &syncs, &journal),
              4)
        << c.command << "\n" << r.err;
    EXPECT_GE(pages, c.least_pages) << c.command;
    EXPECT_LE(syncs, 2u) << c.command;
    EXPECT_LE(journal, 2u) << c.command;
    if (c.least_pages > 1) {
      EXPECT_LE(calls * 8, pages) << c.command;
    }
  }
  ::unsetenv("KIVHOST_IO_COUNTS");
  kivhost_result got = store("get big");
  ASSERT_EQ(got.code, 0);
  EXPECT_TRUE(got.out == bytes);
  EXPECT_EQ(store("ls").out.find("moved"), std::string::npos);
}

}  // namespace
