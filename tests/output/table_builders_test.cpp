// The table, fact and matrix builders: the data object qistab declares,
// column by column; qisinsc's one column; facts by letter; the matrix
// builders through OM_ADD_MATRIX to a published QIS.MATRIX table.
#include "output/table_builders.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "data/columns.h"
#include "host/status.h"
#include "output/manager_matrix.h"
#include "platform/services/debug_trace.h"
#include "platform/messages.h"
#include "tests/data/manager_stand_in.h"

namespace {

// An object that makes objects as a manager does and answers OM_ADD_MATRIX
// as the manager does.
status_t maker_method(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items) {
  if (id == OM_ADD_MATRIX) return qis::add_matrix_through(object, nullptr, count, items);
  return manager_stand_in::manager_method(object, context, id, count, items);
}
const qis::class_declaration maker_declaration{"MAKER", "MAKER", "BASE.OBJECT", nullptr, false, 0, 2, 2, 0, 0, 0};
const method_declaration_row maker_rows[] = {{.method_id = OM_NEW_INSTANCE}, {.method_id = OM_ADD_MATRIX}};
const qis::method_to_bind maker_binds[] = {{OM_NEW_INSTANCE, &maker_method, BIND_INSTANCE_METHOD},
                                           {OM_ADD_MATRIX, &maker_method, BIND_INSTANCE_METHOD}};

// Adds maker_, an object of the class declared above, to the base fixture. The qistab and matrix
// tests pass it where the builders expect an object that can make others.
class table_builders_test : public builder_test {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the registration and the create call below use its
    // host and session_.
    builder_test::SetUp();
    // Family "test" holds the stand-in manager's class already.
    platform::register_module_entry(host(), "maker", [](std::int32_t, void* request) {
      // The request arrives as the address of a class_request pointer, hence the double pointer in
      // the cast. The definition d lives only for this call, while the declaration, rows and
      // bindings it points to have static storage.
      qis::class_definition d{};
      d.declaration = &maker_declaration;
      d.methods = maker_rows;
      d.bindings = maker_binds;
      return qis::define_class(*static_cast<class_request**>(request), d);
    });
    // The family text "maker" matches the name the module entry was registered under. The third
    // item goes in with a null address and comes back holding the new object.
    argument_item make[] = {make_text_item(KEY_FAMILY, "maker", 5), make_text_item(KEY_CLASS, "maker", 5),
                            make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    ASSERT_EQ(qis::wobmth(session_->root, nullptr, OM_NEW_INSTANCE, 3, make), ST_OK);
    maker_ = make[2].address;
    ASSERT_NE(maker_, nullptr);
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the maker was created through the base fixture's session, so it
    // goes before the base tears down.
    destroy(maker_);
    builder_test::TearDown();
  }
  // Follows the data object's column list from its first node, so the index in the result is the
  // order of declaration. The pointers lead into the object's own list and must not be used after
  // destroy.
  std::vector<const qis::data_column*> columns(void* data) {
    std::vector<const qis::data_column*> out;
    for (const qis::data_column* c = block(data)->data.first; c != nullptr; c = c->next) out.push_back(c);
    return out;
  }
  void* maker_ = nullptr;
};

TEST_F(table_builders_test, get_format_maps_every_letter_and_refuses_the_others) {
  // One letter with the four results expected for it. A null format means that get_format must set
  // the caller's pointer to null, not leave it as it was.
  struct row {
    char letter;
    const char* format;
    std::int32_t decimals, type, width;
  };
  const row rows[] = {{'L', nullptr, 0, 4, 6},  {'c', nullptr, 0, 6, 9},  {'d', nullptr, 0, 3, 3},
                      {'g', nullptr, 89, 5, 12}, {'i', nullptr, 0, 3, 6},  {'l', nullptr, 0, 6, 30},
                      {'n', nullptr, 89, 5, 8},  {'p', "PVALUE", 0, 5, 6}, {'s', nullptr, 2, 5, 5},
                      {'t', nullptr, 0, 6, 15}};
  for (const row& r : rows) {
    // The start values match no row of the table, so an output that get_format fails to set shows
    // up as a mismatch.
    const char* format = "x";
    std::int32_t decimals = -1, type = -1, width = -1;
    EXPECT_EQ(qis::get_format(r.letter, &format, &decimals, &type, &width), 0) << r.letter;
    // A std::string cannot be built from a null pointer, so null becomes "-" on both sides. An
    // untouched "x" would then differ from "-" as well as from "PVALUE".
    EXPECT_EQ(std::string(format != nullptr ? format : "-"), std::string(r.format != nullptr ? r.format : "-"));
    EXPECT_EQ(decimals, r.decimals) << r.letter;
    EXPECT_EQ(type, r.type) << r.letter;
    EXPECT_EQ(width, r.width) << r.letter;
  }
  const char* format = "x";
  std::int32_t decimals = 7, type = 99, width = 98;
  // An unknown letter answers 1 and resets only the format and the decimals: 7 becomes 0, while
  // type and width keep the caller's 99 and 98.
  EXPECT_EQ(qis::get_format('z', &format, &decimals, &type, &width), 1);
  EXPECT_EQ(format, nullptr);
  EXPECT_EQ(decimals, 0);
  EXPECT_EQ(type, 99);
  EXPECT_EQ(width, 98);
}

TEST_F(table_builders_test, qistab_declares_each_column_from_its_letter) {
  std::int32_t count = 3;
  double p = 0.05;
  char name[32] = "Alpha";
  const qis::text_handle labels[] = {handle("Count"), handle("P"), handle("Name")};
  const char* names[] = {"n", "prob", "who"};
  void* addresses[] = {&count, &p, name};
  // Labels, names, letters and addresses run in parallel: index 0 pairs "Count", "n", 'i' and
  // &count, index 1 takes 'p' with the double, index 2 takes 'l' with the text buffer. The final 3
  // is the length they share.
  const qis::table_description d{handle("Table label"), "Stats", labels, names, "ipl", addresses, 3};
  void* data = qis::qistab(&d, maker_);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(text(block(data)->super.name), "Stats");
  EXPECT_EQ(text(block(data)->super.label), "Table label");
  auto c = columns(data);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(text(c[0]->name), "n");
  EXPECT_EQ(text(c[0]->label), "Count");
  EXPECT_EQ(c[0]->storage_type, 3);
  EXPECT_EQ(c[0]->width, 6);
  // The column holds the caller's address, not a copy of the value, so the variable has to live as
  // long as rows are read from the column.
  EXPECT_EQ(c[0]->source, &count);
  EXPECT_EQ(c[0]->nul_terminated, 0);  // numbers are never read as texts
  EXPECT_EQ(c[1]->storage_type, 5);
  EXPECT_EQ(text(c[1]->format), "PVALUE");
  EXPECT_EQ(c[1]->nul_terminated, 0);
  EXPECT_EQ(text(c[2]->name), "who");
  EXPECT_EQ(c[2]->storage_type, 6);
  EXPECT_EQ(c[2]->nul_terminated, 1);
  EXPECT_EQ(c[2]->source, name);
  destroy(data);
}

TEST_F(table_builders_test, a_failed_qistab_leaves_no_object_and_answers_0) {
  std::int32_t v = 1;
  const char* names[] = {"a", "b"};
  void* addresses[] = {&v, &v};
  // The first letter is valid, so the failure comes at the second column, after one good one.
  const qis::table_description d{nullptr, "Bad", nullptr, names, "iz", addresses, 2};  // z: no such letter
  EXPECT_EQ(qis::qistab(&d, maker_), nullptr);
  bool logged = false;
  // The null result carries no reason; the status is found among the raised messages. The whole
  // list is searched, so other messages before or after it do no harm.
  for (const auto& m : host().area<platform::message_state>().raised) logged = logged || m.status == ST_BAD_ARGUMENT;
  EXPECT_TRUE(logged);
  EXPECT_EQ(qis::qistab(nullptr, output_manager_), nullptr);
}

TEST_F(table_builders_test, qisinsc_adds_one_column_with_the_same_rule) {
  void* data = make_data();
  std::int32_t n = 4;
  char text_value[40] = "hello";
  double p = 0.5;
  EXPECT_EQ(qis::qisinsc(data, handle("N"), "n", 'd', &n), 0);
  EXPECT_EQ(qis::qisinsc(data, handle("Word"), "w", 't', text_value), 0);
  EXPECT_EQ(qis::qisinsc(data, handle("P"), "p", 'p', &p), 0);
  // The refused letter answers 1 and adds nothing, which is why four calls leave three columns
  // below.
  EXPECT_EQ(qis::qisinsc(data, handle("X"), "x", '?', &p), 1);
  auto c = columns(data);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0]->storage_type, 3);
  EXPECT_EQ(c[0]->width, 3);
  EXPECT_EQ(c[1]->nul_terminated, 1);
  EXPECT_EQ(text(c[2]->format), "PVALUE");
  EXPECT_EQ(c[2]->nul_terminated, 0);
  destroy(data);
}

TEST_F(table_builders_test, qisaddf_puts_labels_and_values_into_a_fact_list) {
  manager_stand_in::state.read_rows = true;
  void* facts = make("factoid", {make_int_item(KEY_FACTS_PER_ROW, 1)});
  ASSERT_NE(facts, nullptr);
  std::int32_t count = 42, number = 7;
  double mean = 2.5;
  // Longer than the 256 characters that a fact's text keeps, so that the cut is seen in the row
  // check below.
  std::string long_text(300, 'x');
  EXPECT_EQ(qis::qisaddf(facts, handle("Observations"), &count, 'i'), 0);
  EXPECT_EQ(qis::qisaddf(facts, handle("Groups"), &number, 'd'), 0);
  EXPECT_EQ(qis::qisaddf(facts, handle("Mean"), &mean, 'n'), 0);
  EXPECT_EQ(qis::qisaddf(facts, handle("Method"), "Simple", 'l'), 0);
  EXPECT_EQ(qis::qisaddf(facts, handle("Long"), long_text.c_str(), 's'), 0);
  // p-values go with the p-value format of the column letter "p".
  const double p_values[] = {0.0123, 0.00003};
  EXPECT_EQ(qis::qisaddf(facts, handle("Pr > F"), &p_values[0], 'p'), 0);
  EXPECT_EQ(qis::qisaddf(facts, handle("Pr > Chi"), &p_values[1], 'p'), 0);
  // An unknown letter answers 1, writes a debug line and adds no row: eight calls, seven rows.
  EXPECT_EQ(qis::qisaddf(facts, handle("Odd"), &mean, 'q'), 1);
  // Stops the test here if nothing was logged, since back() on an empty container is undefined.
  ASSERT_FALSE(platform::debug_texts(host()).empty());
  EXPECT_EQ(platform::debug_texts(host()).back(), "qisaddfact: unknown format q");
  ASSERT_EQ(send(facts, OM_TERM, {}), ST_OK);
  ASSERT_EQ(manager_stand_in::state.rows.size(), 7u);
  // Finds a cell by column name, since columns and the cells of a row share their index. A missing
  // column gives "?", which fails the comparison.
  auto value_of = [&](std::size_t row, const char* column) {
    const auto& cols = manager_stand_in::state.columns;
    for (std::size_t i = 0; i < cols.size(); ++i)
      if (cols[i] == column) return manager_stand_in::state.rows[row][i];
    return std::string("?");
  };
  EXPECT_EQ(value_of(0, "Label1"), "Observations");
  EXPECT_EQ(value_of(0, "cValue1"), "42");
  EXPECT_EQ(value_of(1, "cValue1"), "7");
  // The mean is checked in the numeric column nValue1, where the value stands unformatted; the
  // other facts are checked by their text in cValue1.
  EXPECT_EQ(value_of(2, "nValue1"), "2.5");
  EXPECT_EQ(value_of(3, "cValue1"), "Simple");
  EXPECT_EQ(value_of(4, "cValue1"), std::string(256, 'x'));
  EXPECT_EQ(value_of(5, "cValue1"), "0.0123");
  EXPECT_EQ(value_of(6, "cValue1"), "<.0001");
  destroy(facts);
}

TEST_F(table_builders_test, qismat_publishes_a_symmetric_matrix_with_row_and_column_names) {
  manager_stand_in::state.read_rows = true;
  // The value for row i and column j, with j not above i, stands at i*(i+1)/2 + j, counting from
  // 0. Row Z, column X is index 3, which is 0.25. The upper half is mirrored from it, so row X
  // shows 0.25 under Z too.
  const double packed[] = {1, 0.5, 2, 0.25, 0.75, 3};  // lower triangle by rows
  const char* names[] = {"X", "Y", "Z"};
  // Filled by qismat with one text handle per name; handles[1] reads "Y" afterwards.
  qis::text_handle handles[3] = {};
  ASSERT_EQ(qis::qismat(maker_, handle("Base.Corr"), handles, packed, 3, names, 8, 0, handle("Variable"),
                        handle("Correlations"), handle("Corr")),
            0);
  EXPECT_EQ(text(handles[1]), "Y");
  ASSERT_EQ(manager_stand_in::state.outputs.size(), 1u);
  EXPECT_TRUE(manager_stand_in::state.outputs[0].ended);
  EXPECT_EQ(manager_stand_in::state.columns, (std::vector<std::string>{"RowName", "X", "Y", "Z"}));
  EXPECT_EQ(manager_stand_in::state.rows[0], (std::vector<std::string>{"X", "1", "0.5", "0.25"}));
  EXPECT_EQ(manager_stand_in::state.rows[2], (std::vector<std::string>{"Z", "0.25", "0.75", "3"}));
  // The data object can still be read after its output has ended. Its label comes from the
  // "Correlations" argument, and "Variable" becomes the label of the row name column.
  void* data = manager_stand_in::state.outputs[0].data;
  EXPECT_EQ(text(block(data)->super.label), "Correlations");
  EXPECT_EQ(text(columns(data)[0]->label), "Variable");
}

TEST_F(table_builders_test, qismatv_takes_name_records_and_qisvec_one_row) {
  manager_stand_in::state.read_rows = true;
  // Two rows in packed form: 4, then 1 and 9. Row B therefore reads 1, 9, and the 1 also stands in
  // row A under B.
  const double packed[] = {4, 1, 9};
  const qis::name_record records[] = {{0, 1, 0, "A"}, {0, 1, 0, "B"}};
  ASSERT_EQ(qis::qismatv(maker_, handle("Base.Cov"), packed, 2, records, 8, 0, nullptr, handle("Cov"),
                         handle("Cov")),
            0);
  EXPECT_EQ(manager_stand_in::state.columns, (std::vector<std::string>{"RowName", "A", "B"}));
  EXPECT_EQ(manager_stand_in::state.rows[1], (std::vector<std::string>{"B", "1", "9"}));

  manager_stand_in::state.columns.clear();
  manager_stand_in::state.rows.clear();
  const double v[] = {1.5, 2.5};
  const char* names[] = {"Lo", "Hi"};
  qis::text_handle handles[2] = {};
  ASSERT_EQ(qis::qisvec(maker_, handle("Base.Vec"), handles, v, 2, names, 8, 0, handle("Bounds"), handle("B")),
            0);
  // A vector has no row names: there is no RowName column, and the two values make a single row.
  EXPECT_EQ(manager_stand_in::state.columns, (std::vector<std::string>{"Lo", "Hi"}));
  EXPECT_EQ(manager_stand_in::state.rows, (std::vector<std::vector<std::string>>{{"1.5", "2.5"}}));
  // Without an object to make the table through, the call answers 1.
  EXPECT_EQ(qis::qisvec(nullptr, nullptr, handles, v, 2, names, 8, 0, nullptr, nullptr), 1);
}

}  // namespace
