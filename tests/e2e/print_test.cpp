// kivhost print: a producing step through the loaded modules, its tables at
// the LISTING destination and its events at the RECORD destination.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/kivhost_run.h"

namespace {

using e2e::kivhost;

run_result print(const std::string& args) { return run_kivhost("print", args); }

std::vector<std::string> events_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = out.find("Events at RECORD:\n");
  if (at == std::string::npos) return lines;
  at = out.find('\n', at) + 1;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    std::string line = out.substr(at, end - at);
    if (line.rfind("  ", 0) == 0) lines.push_back(line.substr(2));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

const std::string data = std::string(KIV_EXAMPLES_DIR) + "/class.csv";

TEST(kivhost_print, a_by_group_step_shows_each_group_with_its_title_and_logs_the_data_flow) {
  run_result r = print(data + " --by SEX --title Class --dest LISTING --dest RECORD");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;  // each agent takes the name the server gives it
  const std::size_t title = r.out.find("Class\n"), female = r.out.find("SEX=F\n"), male = r.out.find("SEX=M\n");
  ASSERT_NE(title, std::string::npos) << r.out;
  ASSERT_NE(female, std::string::npos) << r.out;
  ASSERT_NE(male, std::string::npos) << r.out;
  EXPECT_LT(title, female);
  EXPECT_LT(female, r.out.find("Alice    F"));
  EXPECT_LT(r.out.find("Alice    F"), male);
  EXPECT_LT(male, r.out.find("Alfred   M"));
  EXPECT_NE(r.out.find("02JUL1999"), std::string::npos) << r.out;  // through the column's format
  EXPECT_EQ(events_of(r.out),
            (std::vector<std::string>{"init Print", "node_added Print", "titles Class", "bygroup", "page",
                                      "add_output _bygroup_", "node_added Print.ByGroup1",
                                      "node_added Print.ByGroup1.Table", "add_output Table Print.ByGroup1.Table",
                                      "end_output Table", "node_closed Print.ByGroup1.Table", "end_output _bygroup_",
                                      "node_closed Print.ByGroup1", "bygroup", "page", "add_output _bygroup_",
                                      "node_added Print.ByGroup2", "node_added Print.ByGroup2.Table",
                                      "add_output Table Print.ByGroup2.Table", "end_output Table",
                                      "node_closed Print.ByGroup2.Table", "end_output _bygroup_",
                                      "node_closed Print.ByGroup2", "end_run", "node_closed Print", "term"}));
}

// Selections on the command line: which destinations receive the output.
TEST(kivhost_print, select_paths_and_exclusions_choose_the_destinations) {
  struct selection_case {
    const char* args;
    bool listed;    // the table is at LISTING
    bool recorded;  // RECORD received the output
  };
  const selection_case cases[] = {
      {"--dest LISTING --dest RECORD", true, true},
      {"--dest LISTING --dest RECORD:Other", true, false},
      {"--dest LISTING --dest RECORD:Print.Table", true, true},
      {"--dest LISTING:Other --dest RECORD", false, true},
      {"--dest LISTING --dest RECORD --exclude Table", false, false},
      {"--dest LISTING --dest RECORD:Table --exclude Table", false, true},
      {"--dest LISTING --dest RECORD:Table#1", true, true},
      {"--dest LISTING --dest RECORD:Table#2", true, false},
  };
  for (const selection_case& c : cases) {
    SCOPED_TRACE(c.args);
    run_result r = print(data + " " + c.args);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Alfred") != std::string::npos, c.listed) << r.out;
    std::vector<std::string> e = events_of(r.out);
    bool added = false;
    for (const std::string& line : e) added |= line.rfind("add_output", 0) == 0;
    EXPECT_EQ(added, c.recorded) << r.out;
    // Every step begins and ends at the recording destination all the same.
    ASSERT_FALSE(e.empty()) << r.out;
    EXPECT_EQ(e.front(), "init Print");
    EXPECT_EQ(e.back(), "term");
  }
}

// Each BY group's output is named Table: a select path Table#2 takes the
// second one only, and the select path of the first group's folder the
// first only.
TEST(kivhost_print, a_numbered_select_path_takes_one_of_the_outputs_named_alike) {
  const std::pair<std::string, std::string> cases[] = {
      {"Table#2", "add_output Table Print.ByGroup2.Table"},
      {"Table#1", "add_output Table Print.ByGroup1.Table"},
      {"ByGroup1.Table", "add_output Table Print.ByGroup1.Table"},
  };
  for (const auto& [path, added] : cases) {
    SCOPED_TRACE(path);
    run_result r = print(data + " --by SEX --dest RECORD:" + path);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> tables;
    for (const std::string& line : events_of(r.out))
      if (line.rfind("add_output Table", 0) == 0) tables.push_back(line);
    EXPECT_EQ(tables, std::vector<std::string>{added}) << r.out;
  }
}

TEST(kivhost_print, bad_requests_are_refused_with_a_status) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "usage: kivhost print"},
      {"/no/such/file.csv", "cannot read data set"},
      {data + " --by NOSUCH", "no variable NOSUCH"},
      {data + " --dest NOSUCHDEST", "cannot open destination NOSUCHDEST: status 0x80008008  Class qia is not in module KIVQIS."},
      {data + " --templates /no/such/templates.kivstore", "no template Print.Table"},
      {data + " --dest RECORD:Table#0", "bad selection path Table#0"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args);
    run_result r = print(args);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
  }
}

// The table template comes from the shipped template store; a store made
// afresh by kivhost templates holds the same templates.
TEST(kivhost_print, the_table_template_is_restored_from_the_shipped_store_and_a_remade_one_is_the_same) {
  const std::string shipped = std::string(KIV_EXAMPLES_DIR) + "/templates.kivstore";
  char dir[] = "/tmp/kivhost-templates-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string remade = std::string(dir) + "/templates.kivstore";
  run_result made = kivhost("templates " + remade);
  ASSERT_EQ(made.status, 0) << made.out;

  const run_result by_default = print(data + " --by SEX");
  ASSERT_EQ(by_default.status, 0) << by_default.out;
  for (const std::string& store : {shipped, remade}) {
    SCOPED_TRACE(store);
    run_result r = print(data + " --by SEX --templates " + store);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, by_default.out);
  }
  // The saved items are the same bytes (the store's own dates differ).
  for (const char* item : {"_type_", "_strings_", "_def_"}) {
    SCOPED_TRACE(item);
    const std::string path = std::string(" get Print/Table/") + item;
    run_result a = kivhost("store " + shipped + path), b = kivhost("store " + remade + path);
    ASSERT_EQ(a.status, 0) << a.out;
    EXPECT_FALSE(a.out.empty());
    EXPECT_EQ(a.out, b.out);
  }
  std::remove(remade.c_str());
  rmdir(dir);
}

}  // namespace
