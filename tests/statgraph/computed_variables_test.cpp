// Computed variables of a graph template: each level's WHERE expressions
// resolved against the table of the level above (columns, numeric scalars,
// scalar texts that read as numbers) and evaluated row by row; the results
// are checked against the arithmetic done here.
#include "tests/runtime/qis_stand_ins.h"
#include "tests/statgraph/operator_fixture.h"

namespace {

using namespace operator_fixture;

class computed_variables_test : public operator_test {
 protected:
  qis_fixture::where_module where;
  void SetUp() override {
    operator_test::SetUp();
    ASSERT_EQ(where.start(host()), ST_OK);
  }
  void TearDown() override {
    where.stop(host());
    operator_test::TearDown();
  }

  static platform::graph_template_definition computing(std::vector<platform::graph_computed> computed) {
    platform::graph_template_definition d;
    d.name = "Test.Computed";
    d.variables = {{"Y", 2}};
    d.computed = std::move(computed);
    for (const auto& c : d.computed) d.top_level = std::max(d.top_level, c.level);
    return d;
  }

  bool has_heading(const std::string& h) {
    std::vector<strings> t = listing();
    return !t.empty() && std::find(t[0].begin(), t[0].end(), h) != t[0].end();
  }
};

TEST_F(computed_variables_test, names_resolve_to_columns_scalars_or_nothing) {
  // Level 1 runs first; level 0 sees its columns and scalars.
  ASSERT_EQ(run(computing({{"Plus", 1, "Y + 1", ""},
                           {"F", 1, "100 / 40", ""},
                           {"ByText", 1, "X * K", ""},
                           {"NotNumber", 1, "X + T", ""},
                           {"Unknown", 1, "Nope + 1", ""},
                           {"Twice", 0, "Plus * 2", ""},
                           {"ByScalar", 0, "X * F", ""}}),
                {{"X", {1, 2, 3, 4}}}, {{"Y", "X"}, {"K", "12.5"}, {"T", "abc"}}),
            ST_OK);
  EXPECT_EQ(column("X"), (strings{"1", "2", "3", "4"}));
  EXPECT_EQ(column("Plus"), (strings{"2", "3", "4", "5"}));
  EXPECT_EQ(column("ByText"), (strings{"12.5", "25", "37.5", "50"}));
  EXPECT_EQ(column("Twice"), (strings{"4", "6", "8", "10"}));
  EXPECT_EQ(column("ByScalar"), (strings{"2.5", "5", "7.5", "10"}));
  // A constant is a scalar of the table, not a column; a text that is not
  // a number and a name of nothing leave their variables out.
  for (const char* absent : {"F", "NotNumber", "Unknown"}) EXPECT_FALSE(has_heading(absent)) << absent;
}

TEST_F(computed_variables_test, missing_values_stay_missing_and_an_empty_table_computes_nothing) {
  const double m = std::nan("");
  ASSERT_EQ(run(computing({{"Plus", 0, "Y + 1", ""}}), {{"X", {1, m, 3}}}, {{"Y", "X"}}), ST_OK);
  EXPECT_EQ(column("Plus"), (strings{"2", ".", "4"}));
  ASSERT_EQ(run(computing({{"Plus", 0, "Y + 1", ""}}), {{"X", {}}}, {{"Y", "X"}}), ST_OK);
  EXPECT_TRUE(column("Plus").empty());
}

// Variables that select one column share it: the table holds the column
// once, and each variable's name still reaches it.
TEST_F(computed_variables_test, variables_selecting_one_column_share_it) {
  platform::graph_template_definition d = computing({{"Sum", 0, "A + B + H", ""}});
  d.variables = {{"A", 2}, {"H", 5}, {"B", 2}};
  ASSERT_EQ(run(d, {{"W", {7, 8, 9}}, {"H", {1, 2, 3}}}, {{"A", "H"}, {"B", "H"}}), ST_OK);
  ASSERT_FALSE(listing().empty());
  EXPECT_EQ(listing()[0], (strings{"H", "Sum"}));
  EXPECT_EQ(column("H"), (strings{"1", "2", "3"}));
  EXPECT_EQ(column("Sum"), (strings{"3", "6", "9"}));
}

// A column of text handles (above 4 GiB on this host) is copied into each
// new table whole, not cut to the column's 4-byte length.
TEST_F(computed_variables_test, text_handle_columns_are_copied_whole) {
  platform::graph_template_definition d = computing({{"Plus", 0, "Y + 1", ""}, {"Twice", 1, "Y * 2", ""}});
  d.variables.push_back({"NAME", 5});
  ASSERT_EQ(run(d, {{"X", {1, 2, 3}}, {"NAME", {}, {"a", "bb", "ccc"}, 8, {}, 66}}, {{"Y", "X"}}), ST_OK);
  EXPECT_EQ(column("NAME"), (strings{"a", "bb", "ccc"}));
  EXPECT_EQ(column("Plus"), (strings{"2", "3", "4"}));
  EXPECT_EQ(column("Twice"), (strings{"2", "4", "6"}));
}

}  // namespace
