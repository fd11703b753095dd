// The graph road end to end: a producer adds an output under a graph
// template made in memory; its end runs the internal-document copy, whose
// operator levels QIS.EXP_OP computes, and the final table reaches the
// LISTING and RECORD agents. The tables are checked cell by cell in the
// LISTING text; the fixture fails a test that leaves an object, a pool
// block or a lock behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/expression_operators.h"
#include "host/ids.h"
#include "host/internal_document.h"
#include "host/object_records.h"
#include "host/status.h"
#include "output/server.h"
#include "platform/objects/collections.h"
#include "platform/objects/destination_agents.h"
#include "platform/objects/graph_templates.h"
#include "platform/objects/internal_document.h"
#include "platform/messages.h"
#include "platform/objects/object_system.h"
#include "runtime/entry.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "tests/runtime/qis_fixture.h"
#include "tests/statgraph/operator_fixture.h"

namespace {

using platform::graph_argument;
using platform::graph_operator;
using platform::graph_template_definition;

// The session's helpers (text_arg, object, handle, first_table) and its
// set-up are the operator fixture's.
using namespace operator_fixture;

argument_item txt(std::uint16_t key, const char* t) { return text_arg(key, t); }

class graph_road_test : public graph_session_test {
 protected:
  void* new_manager() {
    argument_item make[4] = {txt(KEY_FAMILY, "qis"), txt(KEY_CLASS, "manager"), object(KEY_RESULT_OBJECT, nullptr),
                             txt(KEY_NAME, "Graph")};
    EXPECT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 4, make), ST_OK);
    return make[2].address;
  }
  void* new_data(void* manager) {
    argument_item make[3] = {txt(0, "qis"), txt(0, "data"), object(0, nullptr)};
    EXPECT_EQ(qis::wobmth(manager, nullptr, OM_NEW_INSTANCE, 3, make), ST_OK);
    return make[2].address;
  }

  // One graph step: a data object of the double column X (the values
  // given, NaN for missing) and the text column NAME, the scalars given
  // (ROLE -> column name), added under the template and ended. Answers the
  // end's status.
  status_t run(const graph_template_definition& definition, const std::vector<double>& x,
               const std::map<std::string, std::string>& scalars = {}) {
    std::vector<std::string> names;
    for (std::size_t r = 0; r < x.size(); ++r) names.push_back("n" + std::to_string(r + 1));
    return graph_session_test::run(definition, {{"X", x, {}, 8, {}, 5}, {"NAME", {}, names, 6}}, scalars);
  }
};

graph_template_definition one_operator(int code, const std::vector<graph_argument>& arguments) {
  graph_template_definition d;
  d.name = "Test.Graph";
  d.variables = {{"Y", 2}};
  d.operators = {{code, "G", "G", 0, arguments}};
  return d;
}

graph_argument max(double m) { return {"Max", ARGUMENT_NUMBER, m, ""}; }

TEST_F(graph_road_test, a_graph_output_reaches_the_destinations_once_its_table_is_computed) {
  open("RECORD");
  open("LISTING");
  ASSERT_EQ(run(one_operator(OPERATOR_NUMERATE, {Y}), {4, 5, 6}, {{"Y", "X"}}), ST_OK);
  // Only the final table is broadcast: the graph output itself and every
  // intermediate table go to the internal document alone.
  EXPECT_EQ(platform::agents_of(host()).record,
            (strings{"init Graph", "node_added Graph", "node_added Graph.Graph", "add_output Graph Graph.Graph",
                     "end_output Graph", "node_closed Graph.Graph", "end_run", "node_closed Graph", "term"}));
  EXPECT_EQ(listing(), (std::vector<strings>{{"G", "X"}, {"1", "4"}, {"2", "5"}, {"3", "6"}}));
  const strings& calls = platform::documents_of(host()).calls;
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "received \\Graph#1");
}

struct sequence_case {
  const char* name;
  int code;
  std::vector<graph_argument> arguments;
  strings generated;  // the generated column, one cell per row of the table
};

TEST_F(graph_road_test, sequence_operators_number_their_rows) {
  open("LISTING");
  const std::vector<double> seven = {1, 2, 3, 4, 5, 6, 7};
  const sequence_case cases[] = {
      {"NUMERATE without Max: the source's rows", OPERATOR_NUMERATE, {Y}, {"1", "2", "3", "4", "5", "6", "7"}},
      {"NUMERATE Max 3: missing past its rows", OPERATOR_NUMERATE, {Y, max(3)}, {"1", "2", "3", ".", ".", ".", "."}},
      {"NUMERATE Max -2: the default", OPERATOR_NUMERATE, {Y, max(-2)}, {"1", "2", "3", "4", "5", "6", "7"}},
      {"NUMERATE Max 0: the default", OPERATOR_NUMERATE, {max(0), Y}, {"1", "2", "3", "4", "5", "6", "7"}},
      {"LAGS Max 4", OPERATOR_LAGS, {Y, max(4)}, {"0", "1", "2", "3", "4", ".", "."}},
      {"LAGS Max 0", OPERATOR_LAGS, {Y, max(0)}, {"0", ".", ".", ".", ".", ".", "."}},
      {"LAGS Max -1: the default", OPERATOR_LAGS, {Y, max(-1)}, {"0", "1", "2", "3", "4", "5", "6"}},
      {"CLAGS Max 3", OPERATOR_CLAGS, {max(3)}, {"-3", "-2", "-1", "0", "1", "2", "3"}},
      {"CLAGS Max 2.5", OPERATOR_CLAGS, {max(2.5)}, {"-3", "-2", "-1", "0", "1", "2", "."}},
      {"CLAGS without Max", OPERATOR_CLAGS, {}, {"0", ".", ".", ".", ".", ".", "."}},
      {"the last Max counts", OPERATOR_CLAGS, {max(9), max(1)}, {"-1", "0", "1", ".", ".", ".", "."}},
  };
  for (const sequence_case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::agents_of(host()).listing.clear();
    ASSERT_EQ(run(one_operator(c.code, c.arguments), seven, {{"Y", "X"}}), ST_OK);
    EXPECT_EQ(column("G"), c.generated);
    EXPECT_EQ(column("X"), (strings{"1", "2", "3", "4", "5", "6", "7"}));
  }
}

TEST_F(graph_road_test, an_operator_without_its_column_contributes_nothing) {
  open("LISTING");
  // Y names no column of the source: NUMERATE, LAGS and DROPMISSING fail, the table
  // keeps the source's column, and the run says which operator (G) has no
  // result.
  for (int code : {OPERATOR_NUMERATE, OPERATOR_LAGS, OPERATOR_DROPMISSING}) {
    platform::agents_of(host()).listing.clear();
    host().area<platform::message_state>().raised.clear();
    graph_template_definition d = one_operator(code, {Y});
    d.variables.push_back({"X", 5});
    ASSERT_EQ(run(d, {1, 2}, {{"Y", "NOPE"}}), ST_OK);
    EXPECT_EQ(listing(), (std::vector<strings>{{"X"}, {"1"}, {"2"}}));
    EXPECT_EQ(raised_messages(host(), 580), (strings{"737 G 0x80000000"}));
  }
  // An operator that computes says nothing.
  host().area<platform::message_state>().raised.clear();
  ASSERT_EQ(run(one_operator(OPERATOR_NUMERATE, {Y}), {1, 2}, {{"Y", "X"}}), ST_OK);
  EXPECT_TRUE(raised_messages(host(), 580).empty());
}

TEST_F(graph_road_test, levels_run_from_the_top_each_over_the_table_of_the_one_above) {
  open("LISTING");
  graph_template_definition d;
  d.name = "Test.Levels";
  d.variables = {{"Y", 2}};
  d.top_level = 1;
  d.operators = {{OPERATOR_LAGS, "L", "L", 1, {Y, max(1)}},
                 {OPERATOR_NUMERATE, "N", "N", 0, {Y}},
                 {OPERATOR_CLAGS, "C", "C", 0, {max(1)}}};
  ASSERT_EQ(run(d, {7, 8, 9}, {{"Y", "X"}}), ST_OK);
  // Level 0's generated columns, then the copies of level 1's table.
  EXPECT_EQ(listing(), (std::vector<strings>{{"N", "C", "L", "X"},
                                             {"1", "-1", "0", "7"},
                                             {"2", "0", "1", "8"},
                                             {"3", "1", ".", "9"}}));
}

struct variable_case {
  const char* name;
  std::vector<std::pair<std::string, int>> variables;
  std::map<std::string, std::string> scalars;
  strings headings;  // of the final table
};

TEST_F(graph_road_test, template_variables_choose_the_columns_of_the_graph) {
  open("LISTING");
  const variable_case cases[] = {
      {"a column variable names its column", {{"NAME", 5}}, {}, {"NAME"}},
      {"a dynamic variable's text scalar names the column", {{"Y", 2}}, {{"Y", "NAME"}}, {"NAME"}},
      {"names match without regard to case", {{"x", 5}}, {}, {"X"}},
      {"a name that is no column selects nothing", {{"MISSING", 5}, {"X", 5}}, {}, {"X"}},
      {"a dynamic variable without its scalar selects nothing", {{"Z", 2}, {"NAME", 5}}, {}, {"NAME"}},
      {"every variable its column, in the template's order", {{"NAME", 5}, {"X", 5}}, {}, {"NAME", "X"}},
  };
  for (const variable_case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::agents_of(host()).listing.clear();
    graph_template_definition d;
    d.name = "Test.Variables";
    d.variables = c.variables;
    ASSERT_EQ(run(d, {1.5, 2.5}, c.scalars), ST_OK);
    std::vector<strings> t = listing();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], c.headings);
  }
}

TEST_F(graph_road_test, add_graph_takes_its_variables_from_tables_of_the_internal_document) {
  open("LISTING");
  ASSERT_EQ(qis::qisgrph(session, 1, qis::SESSION_GRAPHICS), ST_OK);
  graph_template_definition d = one_operator(OPERATOR_NUMERATE, {Y});
  d.variables = {{"Y", 2}, {"V", 2}, {"NAME", 5}, {"Z", 2}, {"W", 2}};
  void* graph = platform::make_graph_template(host(), d);
  {
    platform::memory_templates templates(host(), session, {{d.name, graph}});
    void* manager = new_manager();
    // A table output reaches the open internal document as "Scores".
    void* data = new_data(manager);
    std::int32_t score = 0;
    struct {
      std::uint16_t unused = 0, length = 1;
      std::uint32_t spare = 0;
      const char* text = "a";
    } name;
    argument_item x_col[4] = {make_int_item(KEY_TYPE, 3), make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &score),
                              handle(KEY_NAME, "X"), make_int_item(KEY_LENGTH, 4)};
    argument_item n_col[4] = {make_int_item(KEY_TYPE, 20), make_int_item(KEY_LENGTH, 4),
                              make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &name), handle(KEY_NAME, "NAME")};
    ASSERT_EQ(qis::wobmth(data, nullptr, OM_NEW_COL, 4, x_col), ST_OK);
    ASSERT_EQ(qis::wobmth(data, nullptr, OM_NEW_COL, 4, n_col), ST_OK);
    ASSERT_EQ(qis::wobmth(data, nullptr, OM_INIT, 0, nullptr), ST_OK);
    argument_item add[4] = {object(0, nullptr), object(0, data), handle(KEY_NAME, "Scores"),
                            handle(KEY_TEMPLATE, "Base.Document.Table")};
    ASSERT_EQ(qis::wobmth(manager, nullptr, OM_ADD_OUTPUT, 4, add), ST_OK);
    for (std::int32_t v : {10, 20, 30}) {
      score = v;
      ASSERT_EQ(qis::wobmth(data, nullptr, OM_PUT, 0, nullptr), ST_OK);
    }
    ASSERT_EQ(qis::wobmth(data, nullptr, OM_TERM, 0, nullptr), ST_OK);
    argument_item end = object(0, add[0].address);
    ASSERT_EQ(qis::wobmth(manager, nullptr, OM_END_OUTPUT, 1, &end), ST_OK);
    platform::agents_of(host()).listing.clear();

    // Y and V name the column X through producer scalars (they share one
    // column of the graph), NAME is a column, Z is a numeric producer
    // scalar, W names nothing.
    const void* sources[1] = {qis::qistxt("Scores", 6)};
    argument_item names{};
    names.key = KEY_SOURCE_NAMES;
    names.type = ITEM_TEXT_HANDLES;
    names.counted.length = 1;
    names.counted.address = sources;
    argument_item z = make_address_item(KEY_VALUE, ITEM_DOUBLE, nullptr);
    z.real = 2.5;
    argument_item graph_items[11] = {handle(KEY_NAME, "Graph"), handle(KEY_TEMPLATE, d.name), names,
                                     handle(KEY_SCALAR, "Y"),   txt(KEY_VALUE, "X"),          handle(KEY_SCALAR, "V"),
                                     txt(KEY_VALUE, "X"),       handle(KEY_SCALAR, "Z"),      z,
                                     handle(KEY_SCALAR, "W"),   txt(KEY_VALUE, "NOPE")};
    EXPECT_EQ(qis::wobmth(manager, nullptr, OM_ADD_GRAPH, 11, graph_items), ST_OK);
    // Nothing failed on the way (the manager logs what it swallows): the
    // log holds only the note of the manager's first graph.
    EXPECT_EQ(host().area<platform::log_state>().lines[0],
              strings{"Graphs of this step are computed through the internal document."});
    // NUMERATE's column, then the graph's columns: X as a double.
    EXPECT_EQ(listing(), (std::vector<strings>{{"G", "X", "NAME"}, {"1", "10", "a"}, {"2", "20", "a"}, {"3", "30", "a"}}));
    // A scalar without its value is refused and leaves nothing behind.
    argument_item short_items[3] = {handle(KEY_NAME, "Graph"), handle(KEY_TEMPLATE, d.name), handle(KEY_SCALAR, "Y")};
    EXPECT_EQ(qis::wobmth(manager, nullptr, OM_ADD_GRAPH, 3, short_items), ST_TOO_FEW_ITEMS);
    qis::wobmth(manager, nullptr, OM_END_RUN, 0, nullptr);
    call_cell(static_cast<object_header*>(manager)->cls->cells[CELL_DELETE], manager, OM_DELETE, 0, nullptr);
  }
  call_cell(static_cast<object_header*>(graph)->cls->cells[CELL_DELETE], graph, OM_DELETE, 0, nullptr);
  EXPECT_EQ(qis::qisgrph(session, 0, qis::SESSION_GRAPHICS), ST_OK);
}

TEST_F(graph_road_test, a_refused_level_releases_everything_and_answers_no_table) {
  // OM_START_SOURCE without an internal document or with level -1: the
  // source output and its document item are released, items 0 and 1 come
  // back 0; the fixture checks that nothing stays.
  argument_item make[4] = {txt(KEY_FAMILY, "qis"), txt(KEY_CLASS, "exp_op"), object(KEY_RESULT_OBJECT, nullptr)};
  ASSERT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 3, make), ST_OK);
  void* exp_op = make[2].address;
  document_item item{};
  argument_item start[5] = {object(0, exp_op), make_address_item(0, ITEM_REFERENCE, &item), object(0, exp_op),
                            make_int_item(0, -1), make_int_item(KEY_RESULT_ROWS, 0)};
  // The source output here is any object: the run refuses before using it.
  start[0].address = nullptr;
  EXPECT_EQ(qis::wobmth(exp_op, nullptr, OM_START_SOURCE, 5, start), ST_BAD_ITEM);
  EXPECT_EQ(start[0].address, nullptr);
  EXPECT_EQ(start[1].address, nullptr);
  EXPECT_EQ(start[4].value, 0);  // written only after a run that succeeds
  EXPECT_EQ(call_cell(static_cast<object_header*>(exp_op)->cls->cells[CELL_DELETE], exp_op, OM_DELETE, 0, nullptr),
            ST_OK);
}

TEST_F(graph_road_test, the_record_pump_answers_wrong_state_outside_a_run) {
  // Without a run there is no record source and no result table: each
  // method names itself in the message and touches nothing.
  argument_item make[3] = {txt(KEY_FAMILY, "qis"), txt(KEY_CLASS, "exp_op"), object(KEY_RESULT_OBJECT, nullptr)};
  ASSERT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 3, make), ST_OK);
  void* exp_op = make[2].address;
  double record = 0;
  for (std::int32_t id : {OM_GET_RECORDS, OM_PUT_RECORDS, OM_RESET}) {
    SCOPED_TRACE(id);
    host().area<platform::message_state>().substitutions.clear();
    argument_item items[2] = {make_address_item(0, ITEM_ADDRESS, &record), make_int_item(KEY_AT_END, -1)};
    EXPECT_EQ(qis::wobmth(exp_op, nullptr, id, 2, items), ST_WRONG_STATE);
    EXPECT_EQ(items[1].value, -1);
    EXPECT_EQ(host().area<platform::message_state>().substitutions.size(), 1u);
  }
  EXPECT_EQ(call_cell(static_cast<object_header*>(exp_op)->cls->cells[CELL_DELETE], exp_op, OM_DELETE, 0, nullptr),
            ST_OK);
}

}  // namespace

// DROPMISSING against a direct filter of the source: the kept values in
// source order, missing past them, the maximum as a column property.
TEST_F(graph_road_test, dropmissing_packs_the_values_that_are_not_missing) {
  open("LISTING");
  const double m = std::nan("");
  const std::vector<std::vector<double>> sources = {
      {3, m, 1, m, 7}, {m, m}, {4}, {2, 2, 2}, {m, -5, m, -1}, {}};
  for (const auto& source : sources) {
    SCOPED_TRACE(::testing::PrintToString(source));
    platform::agents_of(host()).listing.clear();
    ASSERT_EQ(run(one_operator(OPERATOR_DROPMISSING, {Y}), source, {{"Y", "X"}}), ST_OK);
    strings expected;
    for (double v : source)
      if (v == v) expected.push_back(std::to_string(static_cast<int>(v)));
    while (expected.size() < source.size()) expected.push_back(".");
    EXPECT_EQ(column("G"), expected);
  }
  // The maximum, read by the level below as the Max of LAGS (rows 0 to max).
  platform::agents_of(host()).listing.clear();
  graph_template_definition d;
  d.name = "Test.Dropmissing";
  d.variables = {{"Y", 2}};
  d.top_level = 1;
  d.operators = {{OPERATOR_DROPMISSING, "G", "G", 1, {Y}},
                 {OPERATOR_LAGS, "L", "L", 0, {{"", ARGUMENT_COLUMN, 0, "G"}, {"Max", ARGUMENT_DYNAMIC, 0, "DROPMISSING_MAX"}}}};
  ASSERT_EQ(run(d, {m, 1, m, 3, 2, m}, {{"Y", "X"}}), ST_OK);
  EXPECT_EQ(column("L"), (strings{"0", "1", "2", "3", ".", "."}));
}

// EXISTS leaves its answer as a scalar of the level's table; the level
// below reads it as the Max of LAGS: 1 gives rows 0 and 1, 0 gives row 0.
TEST_F(graph_road_test, exists_tells_whether_a_name_refers_to_the_source) {
  open("LISTING");
  struct exists_case {
    const char* name;
    graph_argument argument;
    std::map<std::string, std::string> scalars;
    strings lags;
  };
  const exists_case cases[] = {
      {"a dynamic reference naming a column", Y, {{"Y", "X"}}, {"0", "1", "."}},
      {"a dynamic reference naming nothing", {"", ARGUMENT_DYNAMIC, 0, "Z"}, {{"Y", "X"}}, {"0", ".", "."}},
      {"a positional column name of the source", {"", ARGUMENT_COLUMN, 0, "X"}, {{"Y", "X"}}, {"0", "1", "."}},
      {"a column name the source lacks", {"", ARGUMENT_COLUMN, 0, "NOPE"}, {{"Y", "X"}}, {"0", ".", "."}},
      {"a number", {"", ARGUMENT_NUMBER, 3, ""}, {{"Y", "X"}}, {"0", ".", "."}},
  };
  for (const exists_case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::agents_of(host()).listing.clear();
    graph_template_definition d;
    d.name = "Test.Exists";
    d.variables = {{"Y", 2}};
    d.top_level = 1;
    d.operators = {{OPERATOR_EXISTS, "E", "E", 1, {c.argument}},
                   {OPERATOR_LAGS, "L", "L", 0, {{"", ARGUMENT_COLUMN, 0, "X"}, {"Max", ARGUMENT_DYNAMIC, 0, "E"}}}};
    ASSERT_EQ(run(d, {7, 8, 9}, c.scalars), ST_OK);
    EXPECT_EQ(column("L"), c.lags);
  }
}
