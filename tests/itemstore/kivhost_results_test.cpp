// kivhost results as a person runs it: a producing step with many BY groups
// records its nodes in a results store (an item store whose step folder
// gets directory pages of its own), then every node is deleted or renamed,
// one command each, in a shuffled order. After every command the listing it
// prints, and at the end a fresh listing of the store, must agree with a
// model of the nodes left, their paths and their listing pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/itemstore/kivhost_fixture.h"

namespace {

class kivhost_results_test : public kivhost_test {
 protected:
  // kivhost results on the test's results store, with the words given.
  kivhost_result results(const std::vector<std::string>& words) {
    std::string args = "results '" + store_ + "'";
    for (const std::string& w : words) args += " '" + w + "'";
    return kivhost(args);
  }
  // A listing as {path: pages} ("" for a node without pages); a line the
  // listing could not read ("? PATH: ...") is kept as "?" + PATH.
  static std::map<std::string, std::string> listed(const std::string& listing) {
    std::map<std::string, std::string> out;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
      if (w.size() >= 2 && w[0] == "?") {
        out["?" + w[1]] = line;
        continue;
      }
      if (w.size() < 3) continue;
      auto pages = std::find(w.begin(), w.end(), "pages");
      out[w[2]] = pages != w.end() && pages + 1 != w.end() ? *(pages + 1) : "";
    }
    return out;
  }
};

// The model: the step folder, one folder per BY group and one table in
// each, every table on one listing page of its own. A deleted node takes
// its subtree and the pages of the tables in it; the pages after them move
// down. A renamed node keeps its place, its pages and its subtree.
struct results_model {
  struct node {
    std::string name;  // NAME#n
    int parent = -1;
    int page = 0;      // a table's page as first recorded; 0 for a folder
    bool gone = false;
  };
  std::vector<node> nodes;

  std::string path(int i) const {
    return nodes[i].parent < 0 ? nodes[i].name : path(nodes[i].parent) + "\\" + nodes[i].name;
  }
  bool alive(int i) const {
    for (; i >= 0; i = nodes[i].parent)
      if (nodes[i].gone) return false;
    return true;
  }
  bool within(int i, int ancestor) const {
    for (; i >= 0; i = nodes[i].parent)
      if (i == ancestor) return true;
    return false;
  }
  // Every live node with its pages as the listing prints them. A folder's
  // range is its tables' pages, one run each.
  std::map<std::string, std::string> expected() const {
    std::vector<int> pages;
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i].page > 0 && alive(static_cast<int>(i))) pages.push_back(nodes[i].page);
    std::sort(pages.begin(), pages.end());
    auto now = [&](int page) {
      int k = static_cast<int>(std::lower_bound(pages.begin(), pages.end(), page) - pages.begin()) + 1;
      return std::to_string(k) + "-" + std::to_string(k);
    };
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!alive(static_cast<int>(i))) continue;
      std::string text;
      for (std::size_t t = 0; t < nodes.size(); ++t)
        if (nodes[t].page > 0 && alive(static_cast<int>(t)) && within(static_cast<int>(t), static_cast<int>(i)))
          text += (text.empty() ? "" : ",") + now(nodes[t].page);
      out[path(static_cast<int>(i))] = text;
    }
    return out;
  }
};

TEST_F(kivhost_results_test, a_step_of_sixty_by_groups_survives_deleting_and_renaming_every_node_in_any_order) {
  constexpr int GROUPS = 60;
  {
    std::ofstream csv(dir_ + "/groups.csv");
    csv << "G,X\n";
    for (int g = 0; g < GROUPS; ++g) csv << "g" << (g < 10 ? "0" : "") << g << "," << g << "\n";
  }
  kivhost_result made = results({"print", dir_ + "/groups.csv", "--by", "G"});
  ASSERT_EQ(made.code, 0) << made.err;

  results_model m;
  m.nodes.push_back({"Print#1", -1, 0, false});
  for (int g = 1; g <= GROUPS; ++g) {
    m.nodes.push_back({"ByGroup" + std::to_string(g) + "#1", 0, 0, false});
    const int folder = static_cast<int>(m.nodes.size()) - 1;
    // Every group's output keeps the name Table: each is the first of its folder.
    m.nodes.push_back({"Table#1", folder, g, false});
  }
  ASSERT_EQ(listed(results({}).out), m.expected());

  std::vector<int> order(m.nodes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::mt19937 random(43);
  std::shuffle(order.begin(), order.end(), random);
  int renamed = 0;
  for (int i : order) {
    if (!m.alive(i)) continue;
    const std::string path = m.path(i);
    kivhost_result r;
    if (random() % 2 == 0) {
      r = results({"delete", path});
      m.nodes[i].gone = true;
    } else {
      // A new name under the same parent: the node becomes its first
      // generation.
      const std::string name = "R" + std::to_string(++renamed);
      const int parent = m.nodes[i].parent;
      r = results({"rename", path, parent < 0 ? name : m.path(parent) + "\\" + name});
      m.nodes[i].name = name + "#1";
    }
    ASSERT_EQ(r.code, 0) << path << "\n" << r.err;
    ASSERT_EQ(listed(r.out), m.expected()) << "after changing " << path;
  }
  // The store read afresh holds what the last command listed.
  kivhost_result last = results({});
  EXPECT_EQ(last.code, 0) << last.err;
  EXPECT_EQ(listed(last.out), m.expected());
}

}  // namespace

namespace {

// A rename the store refuses (into the node's own subtree) changes nothing,
// its new label included; one it takes carries the label to the new place.
TEST_F(kivhost_results_test, a_refused_rename_leaves_the_label_as_it_was) {
  {
    std::ofstream csv(dir_ + "/two.csv");
    csv << "SEX,X\nF,1\nM,2\n";
  }
  ASSERT_EQ(results({"print", dir_ + "/two.csv", "--by", "SEX"}).code, 0);
  const std::string before = results({}).out;
  kivhost_result refused = results({"rename", "Print#1\\ByGroup2#1", "Print#1\\ByGroup2#1\\X", "--label", "Changed"});
  EXPECT_NE(refused.code, 0);
  EXPECT_EQ(results({}).out, before);
  ASSERT_EQ(results({"rename", "Print#1\\ByGroup2#1", "Print#1\\Moved", "--label", "Changed"}).code, 0);
  EXPECT_NE(results({}).out.find("Print#1\\Moved#1 \"Changed\""), std::string::npos) << results({}).out;
}

}  // namespace
