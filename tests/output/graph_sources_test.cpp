// OM_ADD_GRAPH over each kind of source the internal document and the host
// lend it: document tables, fact lists, tables merged first, and a data
// set of the host. Each graph's table is checked cell by cell in the
// LISTING text against the source data written here; the fixture fails a
// test that leaves an object, a pool block or a lock behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/data_sets.h"
#include "host/ids.h"
#include "host/items.h"
#include "host/kernel_data_access.h"
#include "host/open_data_sets.h"
#include "platform/storage/block_io.h"
#include "platform/kernel/kernel_data_access.h"
#include "tests/statgraph/operator_fixture.h"

namespace {

using namespace operator_fixture;

constexpr std::uint32_t LIBRARY_ID = 77;
constexpr std::int32_t SIGNAL_FAILED = 1012;

// A column of text handles made from the texts given.
source_column handles(const std::string& name, std::vector<std::string> values) {
  return {name, {}, std::move(values), 8, {}, 66};
}

const strings kClass = {"NAME:$8,AGE,HEIGHT", "Alfred,14,69", "Alice,13,56.5", "Barbara,13,65.3"};

class graph_sources_test : public operator_test {
 protected:
  std::filesystem::path directory;
  void* manager = nullptr;
  void* graph_template = nullptr;
  std::vector<platform::memory_templates*> templates;

  void SetUp() override {
    operator_test::SetUp();
    ASSERT_EQ(qis::qisgrph(session, 1, qis::SESSION_GRAPHICS), ST_OK);
    directory = std::filesystem::temp_directory_path() /
                ("graph_sources_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory);
    platform::assign_library(host(), LIBRARY_ID, "GDS", directory.string());
    write_data_set("class", kClass);
    argument_item make[4] = {text_arg(KEY_FAMILY, "qis"), text_arg(KEY_CLASS, "manager"),
                             object(KEY_RESULT_OBJECT, nullptr), text_arg(KEY_NAME, "Graph")};
    ASSERT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 4, make), ST_OK);
    manager = make[2].address;
    // The template path serves Base.Document.Table only while a memory
    // template is in place.
    platform::graph_template_definition none;
    none.name = "Test.None";
    use_template(&none);
  }
  void TearDown() override {
    if (manager != nullptr) {
      qis::wobmth(manager, nullptr, OM_END_RUN, 0, nullptr);
      delete_object(manager);
    }
    use_template(nullptr);
    EXPECT_EQ(qis::qisgrph(session, 0, qis::SESSION_GRAPHICS), ST_OK);
    {
      auto& rows = host().area<platform::data_rows_state>();
      std::lock_guard<std::mutex> g(rows.lock);
      EXPECT_TRUE(rows.open.empty()) << "a data set is still open";
    }
    std::filesystem::remove_all(directory);
    operator_test::TearDown();
  }

  void write_data_set(const std::string& member, const strings& lines) {
    std::ofstream out(directory / (member + ".csv"));
    for (const std::string& l : lines) out << l << "\n";
  }

  // The graph template the next OM_ADD_GRAPH restores (null: none).
  void use_template(const platform::graph_template_definition* d) {
    for (auto* t : templates) delete t;
    templates.clear();
    if (graph_template != nullptr) delete_object(graph_template);
    graph_template = nullptr;
    if (d == nullptr) return;
    graph_template = platform::make_graph_template(host(), *d);
    ASSERT_NE(graph_template, nullptr);
    templates.push_back(new platform::memory_templates(host(), session, {{d->name, graph_template}}));
  }

  // A table output that reaches the internal document as name.
  void publish(const std::string& name, const std::vector<source_column>& columns,
               const std::vector<std::pair<std::string, std::int32_t>>& int_scalars = {}) {
    source_scalars scalars;
    scalars.integers = int_scalars;
    ASSERT_EQ(write_table(manager, columns, name, "Base.Document.Table", scalars), ST_OK);
  }

  static argument_item names_item(std::uint16_t key, std::vector<const void*>& handles,
                                  const std::vector<std::string>& names) {
    handles.clear();
    for (const std::string& n : names) handles.push_back(qis::qistxt(n.data(), static_cast<std::int32_t>(n.size())));
    argument_item it{};
    it.key = key;
    it.type = ITEM_TEXT_HANDLES;
    it.counted.length = static_cast<std::uint16_t>(handles.size());
    it.counted.address = handles.data();
    return it;
  }

  // OM_ADD_GRAPH under the template's name, with the document tables
  // given as sources, the tables given merged first, and the data set
  // GDS.member when member is not empty.
  status_t add_graph(const platform::graph_template_definition& d, const std::vector<std::string>& sources,
                     const std::string& member = "", const std::vector<std::string>& merged = {}) {
    use_template(&d);
    platform::agents_of(host()).listing.clear();
    std::vector<const void*> source_handles, merged_handles;
    std::vector<argument_item> items = {handle(KEY_NAME, "Plot"), handle(KEY_TEMPLATE, d.name)};
    if (!sources.empty()) items.push_back(names_item(KEY_SOURCE_NAMES, source_handles, sources));
    if (!merged.empty()) items.push_back(names_item(KEY_TABLE_NAMES, merged_handles, merged));
    if (!member.empty()) {
      items.push_back(text_arg(KEY_LIBREF, "GDS"));
      items.push_back(make_text_item(KEY_MEMBER, member.data(), static_cast<std::uint16_t>(member.size())));
    }
    return qis::wobmth(manager, nullptr, OM_ADD_GRAPH, static_cast<std::int32_t>(items.size()), items.data());
  }

  // The log's lines, for the message of a failed expectation.
  std::string log_text() {
    std::string out;
    for (const std::string& l : host().area<platform::log_state>().lines[0]) out += l + "\n";
    for (const std::string& l : platform::documents_of(host()).calls) out += "document: " + l + "\n";
    return out;
  }

  std::int32_t failures_reported() {
    auto& rows = host().area<platform::data_rows_state>();
    std::lock_guard<std::mutex> g(rows.lock);
    std::int32_t n = 0;
    for (const auto& [task, code] : rows.signals) n += code == SIGNAL_FAILED;
    return n;
  }
};

platform::graph_template_definition variables(const std::vector<std::pair<std::string, int>>& v) {
  platform::graph_template_definition d;
  d.name = "Test.Sources";
  d.variables = v;
  return d;
}

const std::vector<source_column> kScores = {{"X", {1, 2, 3, 4, 5}}};

TEST_F(graph_sources_test, a_data_set_variable_fills_a_column_an_observation_a_row) {
  publish("Scores", kScores);
  ASSERT_EQ(add_graph(variables({{"X", 5}, {"HEIGHT", 5}, {"NAME", 5}}), {"Scores"}, "class"), ST_OK);
  EXPECT_EQ(failures_reported(), 0) << log_text();
  // Five rows: the table's; the data set has three observations, and the
  // rows past its last one are empty, not the last one again.
  EXPECT_EQ(column("X"), (strings{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(column("HEIGHT"), (strings{"69", "56.5", "65.3", ".", "."}));
  std::vector<strings> t = listing();
  ASSERT_EQ(t.size(), 6u);
  // NAME: the character values, blank past the last observation.
  EXPECT_EQ(column("NAME").size(), 5u);
  EXPECT_EQ(column("NAME")[0], "Alfred");
  EXPECT_EQ(column("NAME")[2], "Barbara");
}

TEST_F(graph_sources_test, a_data_set_longer_than_the_tables_sets_the_row_count) {
  publish("Short", {{"X", {7}}});
  ASSERT_EQ(add_graph(variables({{"X", 5}, {"AGE", 5}}), {"Short"}, "class"), ST_OK);
  EXPECT_EQ(column("AGE"), (strings{"14", "13", "13"}));
  EXPECT_EQ(column("X"), (strings{"7", ".", "."}));
}

struct variable_name_case {
  const char* variable;
  bool found;
};

TEST_F(graph_sources_test, data_set_variable_names_drop_only_a_leading_data_prefix) {
  const variable_name_case cases[] = {
      {"AGE", true},          {"age", true},         {"DATA.AGE", true},
      {"data.Age", true},     {"XDATA.AGE", false},  {"AGEDATA.", false},
      {"DATA.", false},       {"NOSUCH", false},
  };
  int step = 0;
  for (const variable_name_case& c : cases) {
    SCOPED_TRACE(c.variable);
    // A graph releases the document tables it read; output names are
    // unique in a step.
    const std::string scores = "Scores" + std::to_string(++step);
    publish(scores, kScores);
    ASSERT_EQ(add_graph(variables({{"X", 5}, {c.variable, 5}}), {scores}, "class"), ST_OK);
    EXPECT_EQ(failures_reported(), 0) << log_text();
    std::vector<strings> t = listing();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t[0], c.found ? (strings{"X", "AGE"}) : (strings{"X"}));
    if (c.found) {
      EXPECT_EQ(column("AGE"), (strings{"14", "13", "13", ".", "."}));
    }
  }
}

// A fact list as the document keeps it: per slot the columns Name, Label,
// cValue and nValue, and the scalar ___FACTOID___ = 1.
const std::vector<source_column> kFacts = {
    handles("Name1", {"n", "mean", "n", "n", "sd"}),
    handles("Label1", {"Count", "Mean", "Count", "Count", "Std"}),
    {"cValue1", {}, {"10", "2.5", "20", "30", "1"}},
    {"nValue1", {10, 2.5, 20, 30, 1}},
};

TEST_F(graph_sources_test, fact_lists_give_a_scalar_for_one_fact_and_a_column_of_successive_facts_for_several) {
  publish("Scores", kScores);
  publish("Facts", kFacts, {{"___FACTOID___", 1}});
  ASSERT_EQ(add_graph(variables({{"X", 5}, {"Count", 2}, {"Mean", 2}}), {"Scores", "Facts"}), ST_OK);
  EXPECT_EQ(failures_reported(), 0) << log_text();
  // Count: three facts, one a row in order, missing past the last.
  EXPECT_EQ(column("Count"), (strings{"10", "20", "30", ".", "."}));
  EXPECT_EQ(column("X"), (strings{"1", "2", "3", "4", "5"}));
  // Mean: one fact, a scalar of the graph data, no column.
  EXPECT_EQ(listing()[0], (strings{"X", "Count"}));
  EXPECT_EQ(document_scalar(host(), "Mean"), 2.5);
}

TEST_F(graph_sources_test, a_label_column_without_a_value_column_two_places_on_is_no_fact) {
  // Labels at the end of the row: nothing two places further on to read.
  const std::vector<source_column> cases[] = {
      {handles("Name1", {"n", "n"}), handles("Label1", {"Count", "Count"})},
      {{"nValue1", {4, 5}}, handles("Label1", {"Count", "Count"}), {"cValue1", {}, {"4", "5"}}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const std::string scores = "Scores" + std::to_string(i), facts = "Facts" + std::to_string(i);
    publish(scores, kScores);
    publish(facts, cases[i], {{"___FACTOID___", 1}});
    ASSERT_EQ(add_graph(variables({{"X", 5}, {"Count", 2}}), {scores, facts}), ST_OK);
    EXPECT_EQ(failures_reported(), 0) << log_text();
    EXPECT_EQ(listing()[0], (strings{"X"}));
  }
}

TEST_F(graph_sources_test, merged_tables_give_one_source_with_the_first_tables_columns_and_every_row) {
  publish("A", {{"X", {1, 2}}, {"NAME", {}, {"a1", "a2"}}});
  publish("B", {{"X", {3}}});
  publish("C", {{"X", {4, 5}}, {"NAME", {}, {"c1", "c2"}}});
  ASSERT_EQ(add_graph(variables({{"X", 5}, {"NAME", 5}}), {}, "", {"A", "B", "C"}), ST_OK);
  EXPECT_EQ(failures_reported(), 0) << log_text();
  EXPECT_EQ(column("X"), (strings{"1", "2", "3", "4", "5"}));
  // B has no NAME: its row's NAME is blank, so the listing row is one cell short.
  EXPECT_EQ(listing(), (std::vector<strings>{{"X", "NAME"}, {"1", "a1"}, {"2", "a2"}, {"3"}, {"4", "c1"}, {"5", "c2"}}));
}

TEST_F(graph_sources_test, bad_sources_are_reported_and_leave_nothing_behind) {
  publish("Scores", kScores);
  publish("Empty", {handles("Label1", {}), {"cValue1"}, {"nValue1", {}, {}, 8, {}, 5}}, {{"___FACTOID___", 1}});
  // An unknown table and an unknown data set fail the step: the failure
  // goes to the log and to the task, the method answers 0.
  EXPECT_EQ(add_graph(variables({{"X", 5}}), {"Nowhere"}), ST_OK);
  EXPECT_EQ(failures_reported(), 1);
  EXPECT_EQ(add_graph(variables({{"X", 5}, {"AGE", 5}}), {"Scores"}, "nosuch"), ST_OK);
  EXPECT_EQ(failures_reported(), 2);
  EXPECT_TRUE(listing().empty());
  // An empty fact list as the only source: no rows, message 617 naming
  // the template, and no failure.
  EXPECT_EQ(add_graph(variables({{"Count", 2}}), {"Empty"}), ST_OK);
  EXPECT_EQ(failures_reported(), 2);
  EXPECT_EQ(raised_messages(host(), 580).back(), "617 Test.Sources");
}

status_t refuse_bindings(open_data_set*, void**) { return ST_FAIL; }

TEST_F(graph_sources_test, a_data_set_that_cannot_be_bound_is_reported_and_released) {
  publish("Scores", kScores);
  host().set<::host::xvgeti_slot>(&refuse_bindings);
  EXPECT_EQ(add_graph(variables({{"X", 5}, {"AGE", 5}}), {"Scores"}, "class"), ST_OK);
  EXPECT_EQ(failures_reported(), 1);
  EXPECT_TRUE(listing().empty());  // no graph output
}

}  // namespace

namespace {

// The first graph of a manager is noted once in the log; the session's
// graphics record asks for the graph builder's start to be stamped.
TEST_F(graph_sources_test, the_first_graph_is_noted_once_and_the_start_is_stamped_when_asked) {
  // A table a graph has read stays in the document: each graph reads a
  // table of its own name.
  const std::size_t before = host().area<platform::log_state>().lines[0].size();
  publish("S1", kScores);
  ASSERT_EQ(add_graph(variables({{"X", 5}}), {"S1"}), ST_OK);
  publish("S2", kScores);
  ASSERT_EQ(add_graph(variables({{"X", 5}}), {"S2"}), ST_OK);
  strings notes = raised_messages(host(), 580);
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "619"), 1) << log_text();
  EXPECT_EQ(failures_reported(), 0) << log_text();
  auto stamped = [&] {
    std::int32_t n = 0;
    const auto& lines = host().area<platform::log_state>().lines[0];
    for (std::size_t i = before; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (l.rfind("STG_TIMESTAMP: ", 0) != 0) continue;
      ++n;
      // "STG_TIMESTAMP: ddMONyyyy:hh:mm:ss Start QIS.": the date and time,
      // no blanks of the buffer they were formatted into.
      EXPECT_EQ(l.size(), std::string("STG_TIMESTAMP: ").size() + 18 + std::string(" Start QIS.").size()) << l;
      EXPECT_EQ(l.substr(l.size() - 11), " Start QIS.") << l;
    }
    return n;
  };
  EXPECT_EQ(stamped(), 0);
  session->document->timestamps = 1;
  publish("S3", kScores);
  ASSERT_EQ(add_graph(variables({{"X", 5}}), {"S3"}), ST_OK);
  session->document->timestamps = 0;
  EXPECT_EQ(stamped(), 1) << log_text();
  EXPECT_EQ(column("X"), (strings{"1", "2", "3", "4", "5"})) << log_text();
}

}  // namespace
