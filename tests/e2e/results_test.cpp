// kivhost results: a producing step recorded into the results store, read
// back node by node in the order the nodes were made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/kivhost_run.h"

namespace {

using e2e::kivhost;

std::vector<std::string> lines_after(const std::string& out, const std::string& marker) {
  std::vector<std::string> lines;
  std::size_t at = marker.empty() ? 0 : out.find(marker);
  if (at == std::string::npos) return lines;
  at += marker.size();
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (end > at) lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

const std::string data = std::string(KIV_EXAMPLES_DIR) + "/class.csv";

std::string store_file(const char* name) {
  std::string file = ::testing::TempDir() + name + std::to_string(getpid()) + ".kivstore";
  std::remove(file.c_str());
  return file;
}

TEST(kivhost_results, a_by_group_step_is_listed_node_by_node_with_its_listing_pages) {
  const std::string file = store_file("results");
  run_result r = kivhost("results " + file + " print " + data + " --by SEX --note Noted");
  ASSERT_EQ(r.status, 0) << r.out;
  // The note, printed behind the first table, is a node of its own whose
  // page is not counted as the table's.
  const std::vector<std::string> expected = {
      "1 folder Print#1 [LISTING] pages 1-1,1-1,2-2",
      "2 folder Print#1\\ByGroup1#1 \"SEX=F\" [LISTING] pages 1-1,1-1",
      "3 output Print#1\\ByGroup1#1\\Table#1 [LISTING] pages 1-1 _tmpl_=Print.Table",
      "4 output Print#1\\ByGroup1#1\\NOTES#1 [LISTING] pages 1-1 _tmpl_=",
      "5 folder Print#1\\ByGroup2#1 \"SEX=M\" [LISTING] pages 2-2",
      "6 output Print#1\\ByGroup2#1\\Table#1 [LISTING] pages 2-2 _tmpl_=Print.Table"};
  EXPECT_EQ(lines_after(r.out, "Results:\n"), expected) << r.out;
  // Read back later, by another process, the store says the same.
  run_result again = kivhost("results " + file);
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(lines_after(again.out, ""), expected);
  std::remove(file.c_str());
}

// The run folder is labelled with the first title line.
TEST(kivhost_results, an_output_at_two_destinations_gets_a_group_directory) {
  const std::string file = store_file("two");
  run_result r =
      kivhost("results " + file + " print " + data + " --dest LISTING --dest RECORD --title Yearly --title Second");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lines_after(r.out, "Results:\n"),
            (std::vector<std::string>{"1 folder Print#1 \"Yearly\" [LISTING] pages 1-1",
                                      "2 group  Print#1\\Table#1 [LISTING+RECORD] pages 1-1",
                                      "3 output Print#1\\Table#1\\Table#1 [LISTING+RECORD] pages 1-1 _tmpl_=Print.Table"}))
      << r.out;
  std::remove(file.c_str());
}

TEST(kivhost_results, deleting_a_node_moves_the_later_pages_down_and_renaming_gives_a_new_label) {
  const std::string file = store_file("edit");
  ASSERT_EQ(kivhost("results " + file + " print " + data + " --by SEX").status, 0);
  run_result r = kivhost("results " + file + " delete 'Print#1\\ByGroup1#1'");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lines_after(r.out, ""),
            (std::vector<std::string>{"1 folder Print#1 [LISTING] pages 1-1",
                                      "4 folder Print#1\\ByGroup2#1 \"SEX=M\" [LISTING] pages 1-1",
                                      "5 output Print#1\\ByGroup2#1\\Table#1 [LISTING] pages 1-1 _tmpl_=Print.Table"}));
  r = kivhost("results " + file + " rename 'Print#1\\ByGroup2#1' - --label Boys");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lines_after(r.out, "")[1], "4 folder Print#1\\ByGroup2#1 \"Boys\" [LISTING] pages 1-1");
  // A node that is not there is a status, and the store stays as it was.
  r = kivhost("results " + file + " delete 'Print#1\\Nothing#4'");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(lines_after(kivhost("results " + file).out, "").size(), 3u);
  std::remove(file.c_str());
}

TEST(kivhost_results, only_its_own_listing_folder_is_deleted_and_clearing_drops_listing_only_nodes) {
  const std::string file = store_file("clear");
  ASSERT_EQ(kivhost("results " + file + " print " + data + " --by SEX").status, 0);
  // The step's top folder is listing folder 1: folder 2 holds nothing.
  run_result r = kivhost("results " + file + " delete-listing 2");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lines_after(r.out, "").size(), 5u) << r.out;
  // Only the listing reached the step: clearing the listing drops it all.
  r = kivhost("results " + file + " clear");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(lines_after(r.out, "").empty()) << r.out;
  EXPECT_EQ(kivhost("results " + file + " delete-listing x").status, 2);
  std::remove(file.c_str());
}

TEST(kivhost_results, a_store_that_is_not_there_gets_a_message) {
  run_result r = kivhost("results " + store_file("none"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("cannot open the results store"), std::string::npos) << r.out;
}

}  // namespace
