// QIS.MATRIX: slices of every storage shape published side by side, the
// names and labels of rows and columns, computed decimals, the layout
// scalars, and the slices and keys it refuses.
#include "data/matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "data/columns.h"
#include "host/kernel_text.h"
#include "host/status.h"
#include "platform/messages.h"
#include "runtime/methods.h"
#include "tests/data/manager_stand_in.h"

namespace {

using qis::text_item;

class matrix_test : public builder_test {
 protected:
  void SetUp() override {
    builder_test::SetUp();
    // Must follow the base SetUp, which replaces the whole manager state and would turn read_rows
    // off again.
    manager_stand_in::state.read_rows = true;
  }
  void TearDown() override {
    // The matrices go while the session and the manager still exist. The base TearDown then
    // destroys the tables, which it does only because read_rows is set.
    for (void* m : matrices_) destroy(m);
    builder_test::TearDown();
  }

  // Remembers the object for TearDown, so tests never destroy a matrix themselves. A failed
  // creation is already reported by make() and is not recorded.
  void* make_matrix() {
    void* m = make("matrix");
    if (m != nullptr) matrices_.push_back(m);
    return m;
  }
  // Takes the items by value, so a test can reuse its own list. Whatever the call writes back into
  // the items is lost, and only the status comes out.
  static status_t slice(void* m, std::vector<argument_item> items) {
    return send_items(m, OM_ADD_SLICE, items);
  }
  status_t publish(void* m, std::vector<argument_item> items = {}) {
    // The handle item has to be item 0, so it is put in front of the options the test passes.
    items.insert(items.begin(), handle_item(0, handle("Base.Matrix")));
    return send_items(m, OM_ADD_MATRIX, items);
  }
  // The item carries a plain address: the numbers are not copied here, so the array must outlive
  // the calls that read it.
  static argument_item data_item(const double* d) {
    return make_address_item(KEY_MATRIX_DATA, ITEM_ADDRESS, const_cast<double*>(d));
  }
  static std::vector<argument_item> shape(std::int32_t rows, std::int32_t columns,
                                          const char* options = nullptr) {
    std::vector<argument_item> items = {make_int_item(KEY_MATRIX_ROWS, rows),
                                        make_int_item(KEY_MATRIX_COLUMNS, columns)};
    // Without options the key is left out altogether, which is a different request from sending an
    // empty text.
    if (options != nullptr) items.push_back(text_item(KEY_105, options));
    return items;
  }
  // An item of text handles (KEY_COL_LABELS, KEY_COL_NAMES ...).
  static argument_item handles_item(std::uint16_t key, std::vector<qis::text_handle>& h) {
    argument_item item{};
    item.key = key;
    item.type = ITEM_TEXT_HANDLES;
    // The length counts handles, not bytes. The address points into the caller's vector, so that
    // vector must stay alive and unresized while the item is in use.
    item.counted.length = static_cast<std::uint16_t>(h.size());
    item.counted.address = h.data();
    return item;
  }
  static std::vector<argument_item> with(std::vector<argument_item> a, std::vector<argument_item> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // A column of the published table.
  const qis::data_column* column(const char* name) {
    // Looks in the newest output only. After a second publish in the same test, the first table
    // can no longer be reached through this helper.
    void* data = manager_stand_in::state.outputs.back().data;
    for (const qis::data_column* c = block_of<qis::data_block>(data)->data.first; c != nullptr; c = c->next)
      if (text(c->name) == name) return c;
    ADD_FAILURE() << "no column " << name;
    return nullptr;
  }
  argument_item scalar(const char* name) {
    void* data = manager_stand_in::state.outputs.back().data;
    // The name and the value go as a pair: the call fills the KEY_VALUE item that follows the
    // name. The whole item is returned because scalars differ in kind, and the caller picks value,
    // real, boolean or address.
    std::vector<argument_item> items = {handle_item(KEY_SCALAR, handle(name)), make_int_item(KEY_VALUE, 0)};
    EXPECT_EQ(send_items(data, OM_GET_SCALARS, items), ST_OK);
    return items[1];
  }
  bool has_property(const qis::data_column* c, const char* name) {
    argument_item found{};
    // A column without a property list counts as not having the property. Only the success of the
    // lookup matters, so the value found is dropped.
    return c->properties != nullptr && !st_failed(qis::qisscvl(&found, c->properties, handle(name), 0));
  }

  std::vector<void*> matrices_;
};

TEST_F(matrix_test, slices_sit_side_by_side_with_default_names_and_templates) {
  void* m = make_matrix();
  const double a[] = {1, 2, 3, 4, 5, 6};
  const double b[] = {10, 20, 30, 40, 50, 60};
  ASSERT_EQ(slice(m, with(shape(3, 2), {data_item(a)})), ST_OK);
  ASSERT_EQ(slice(m, {data_item(b)}), ST_OK);  // rows and columns of the first
  ASSERT_EQ(publish(m, {handle_item(KEY_NAME, handle("Matrix"))}), ST_OK);
  // Both slices land in one output: the second one adds columns to the table, not a table of its
  // own.
  ASSERT_EQ(manager_stand_in::state.outputs.size(), 1u);
  EXPECT_TRUE(manager_stand_in::state.outputs[0].ended);
  EXPECT_EQ(manager_stand_in::state.columns, (std::vector<std::string>{"Col1", "Col2", "Col3", "Col4"}));
  EXPECT_EQ(manager_stand_in::state.rows,
            (std::vector<std::vector<std::string>>{
                {"1", "2", "10", "20"}, {"3", "4", "30", "40"}, {"5", "6", "50", "60"}}));
  // The template depends on the slice a column came from: Col1 is from the first slice, Col4 is
  // the second column of the second.
  EXPECT_EQ(text(column("Col1")->template_name), "matrix");
  EXPECT_EQ(text(column("Col4")->template_name), "matrix2");
  EXPECT_EQ(column("Col2")->width, 12);
  EXPECT_EQ(scalar("rs").value, 3);
  EXPECT_EQ(scalar("csmin").value, 2);
  EXPECT_EQ(scalar("cmwidth").value, 12);
}

double cell_function(void* context, std::int32_t i, std::int32_t j) {
  // The row length 3 is fixed here, so this serves only matrices of three columns. Cell (2,1) is
  // element 2 * 3 + 1 = 7, which is 5 in dense_sym.
  return static_cast<const double*>(context)[i * 3 + j];
}

// Every shape read back cell by cell against the dense matrix it stores.
TEST_F(matrix_test, every_storage_shape_gives_its_dense_matrix) {
  const double dense_sym[] = {1, 2, 4, 2, 3, 5, 4, 5, 6};
  const double packed[] = {1, 2, 3, 4, 5, 6};  // lower triangle by rows: (0,0) (1,0) (1,1) (2,0) (2,1) (2,2)
  const double by_columns[] = {1, 2, 4, 2, 3, 5, 4, 5, 6};
  const double diagonal[] = {7, 8, 9};
  // A null data pointer means the cells come from cell_function instead of an array.
  struct row {
    const char* options;
    const double* data;
    std::vector<std::vector<std::string>> rows;
  };
  const std::vector<std::vector<std::string>> sym = {{"1", "2", "4"}, {"2", "3", "5"}, {"4", "5", "6"}};
  // The packed array serves three shapes. Its element 3, the value 4, is cell (2,0) for 'l', cell
  // (0,2) for 'u' and both for 's'; 'l' and 'u' give 0 in the other triangle.
  const row rows[] = {
      {"r", dense_sym, sym},
      {"C", by_columns, sym},
      {"s", packed, sym},
      {"l", packed, {{"1", "0", "0"}, {"2", "3", "0"}, {"4", "5", "6"}}},
      {"u", packed, {{"1", "2", "4"}, {"0", "3", "5"}, {"0", "0", "6"}}},
      {"d", diagonal, {{"7", "0", "0"}, {"0", "8", "0"}, {"0", "0", "9"}}},
      {"f", nullptr, sym},
  };
  for (const row& r : rows) {
    // The manager appends rows and reads the column names only when it has none, so both are
    // emptied or the next shape would be compared with leftovers.
    manager_stand_in::state.rows.clear();
    manager_stand_in::state.columns.clear();
    void* m = make_matrix();
    std::vector<argument_item> items = shape(3, 3, r.options);
    if (r.data != nullptr) {
      items.push_back(data_item(r.data));
    } else {
      items.push_back(
          make_address_item(KEY_CELL_FUNCTION, ITEM_CALLBACK, reinterpret_cast<void*>(&cell_function)));
      // The context reaches cell_function as its first argument, so the callback reads the same
      // dense matrix that the 'r' shape passes directly.
      items.push_back(make_address_item(KEY_CELL_CONTEXT, ITEM_ADDRESS, const_cast<double*>(dense_sym)));
    }
    ASSERT_EQ(slice(m, items), ST_OK) << r.options;
    ASSERT_EQ(publish(m), ST_OK) << r.options;
    EXPECT_EQ(manager_stand_in::state.rows, r.rows) << r.options;
  }
}

TEST_F(matrix_test, decimals_are_computed_per_column_or_per_slice_skipping_missing_values) {
  const double missing = v_global_gcb_anchor->standard_missing;
  // Symmetric packed: column 0 holds 1.5, 250 and 3; column 2 holds 3, 0.25
  // and the missing value.
  const double packed[] = {1.5, 250, 0.5, 3, 0.25, missing};
  void* m = make_matrix();
  // With 'c' each column gets its own decimals, fitted to its largest value. The mirrored cells
  // count too: column 1 holds 250, 0.5 and 0.25, so it is fitted to 250 although 250 is stored
  // only once, as cell (1,0).
  ASSERT_EQ(slice(m, with(shape(3, 3, "sc"), {data_item(packed)})), ST_OK);
  ASSERT_EQ(publish(m), ST_OK);
  EXPECT_EQ(column("Col1")->decimals, host::zpfmt(250, 12));
  EXPECT_EQ(column("Col2")->decimals, host::zpfmt(250, 12));
  EXPECT_EQ(column("Col3")->decimals, host::zpfmt(3, 12));

  void* whole = make_matrix();
  const double dense[] = {1, 123456.5, std::nan("")};
  // After 'r', with an array given, 'f' asks for one number of decimals for the whole slice. Col1
  // holds just 1 but is fitted to 123456.5, and the NaN is passed over.
  ASSERT_EQ(slice(whole, with(shape(1, 3, "rf"), {data_item(dense)})), ST_OK);
  ASSERT_EQ(publish(whole), ST_OK);
  EXPECT_EQ(column("Col1")->decimals, host::zpfmt(123456.5, 12));
  EXPECT_EQ(column("Col3")->decimals, host::zpfmt(123456.5, 12));

  // Given decimals are not computed, and 'e' asks for none.
  void* given = make_matrix();
  ASSERT_EQ(slice(given, with(shape(1, 3, "re"), {data_item(dense)})), ST_OK);
  ASSERT_EQ(publish(given), ST_OK);
  // The value -1 marks decimals that were not set.
  EXPECT_EQ(column("Col1")->decimals, -1);
}

TEST_F(matrix_test, rows_and_columns_take_their_names_and_labels) {
  void* m = make_matrix();
  const double a[] = {1, 2, 3, 4};
  const double b[] = {5, 6, 7, 8};
  std::vector<qis::text_handle> labels = {handle("  First"), handle("Second")};
  argument_item label_item = handles_item(qis::KEY_COL_LABELS, labels);
  static const char row_names[] = "alpha   beta    ";  // two names of the default width 8
  // The 16 characters are cut into pieces of 8, giving one name for each of the two rows, with the
  // trailing blanks dropped.
  ASSERT_EQ(slice(m, with(shape(2, 2),
                          {data_item(a), label_item, make_text_item(qis::KEY_ROW_NAMES, row_names, 16)})),
            ST_OK);
  // Only data and a prefix are given, so the shape and the texts to be prefixed come from the
  // first slice.
  ASSERT_EQ(slice(m, {data_item(b), text_item(qis::KEY_COL_LABEL_PREFIX, "B:")}), ST_OK);
  ASSERT_EQ(
      publish(m, {handle_item(KEY_ROW_HEADING, handle("Row")), make_boolean_item(KEY_STRIP_LABELS, true)}),
      ST_OK);
  // Column names keep their leading blanks. The prefix goes in front of those blanks, so they are
  // no longer leading in "B:  First" and stripping leaves that label as it is.
  EXPECT_EQ(manager_stand_in::state.columns,
            (std::vector<std::string>{"RowName", "  First", "Second", "B:  First", "B:Second"}));
  EXPECT_EQ(manager_stand_in::state.rows, (std::vector<std::vector<std::string>>{
                                              {"alpha", "1", "2", "5", "6"}, {"beta", "3", "4", "7", "8"}}));
  // Only labels given: a column's name and label are that text (leading
  // blanks stripped from the label only).
  EXPECT_EQ(text(column("  First")->label), "First");
  EXPECT_EQ(text(column("Second")->label), "Second");
  // The second slice's labels are its prefix and the first slice's labels.
  EXPECT_EQ(text(column("B:  First")->label), "B:  First");
  EXPECT_EQ(text(column("B:Second")->label), "B:Second");
  EXPECT_EQ(text(column("RowName")->label), "Row");
  // The row name column, and not the data columns, carries the "id" property.
  EXPECT_TRUE(has_property(column("RowName"), "id"));
  EXPECT_FALSE(has_property(column("  First"), "id"));
}

// A later slice may have more columns than the first: its prefixed texts
// build on the first slice's texts where there are some, and are the prefix
// alone past them.
TEST_F(matrix_test, a_wider_later_slice_prefixes_only_the_first_slices_texts) {
  void* m = make_matrix();
  const double a[] = {1, 2};
  const double b[] = {3, 4, 5, 6, 7, 8};
  std::vector<qis::text_handle> labels = {handle("Alpha")}, names = {handle("Beta")};
  ASSERT_EQ(slice(m, with(shape(2, 1), {data_item(a), handles_item(qis::KEY_COL_LABELS, labels),
                                        handles_item(qis::KEY_COL_NAMES, names)})),
            ST_OK);
  ASSERT_EQ(slice(m, with(shape(2, 3), {data_item(b), text_item(qis::KEY_COL_LABEL_PREFIX, "L:"),
                                        text_item(qis::KEY_COL_NAME_PREFIX, "N:")})),
            ST_OK);
  // Looks at the slice inside the matrix, because the shapes differ and no table will be made
  // whose columns could be checked.
  const qis::matrix_slice* wide = block_of<qis::matrix_block>(m)->matrix.last;
  ASSERT_NE(wide->column_labels.handles, nullptr);
  ASSERT_NE(wide->column_names.handles, nullptr);
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) made.push_back(text(wide->column_labels.handles[i]) + "|" + text(wide->column_names.handles[i]));
  // Only column 0 has a counterpart in the one-column first slice; columns 1 and 2 get the bare
  // prefixes.
  EXPECT_EQ(made, (std::vector<std::string>{"L:Alpha|N:Beta", "L:|N:", "L:|N:"}));
  // Slices of other shapes are still refused when the matrix is published.
  EXPECT_EQ(publish(m), qis::ST_SLICE_SHAPES);
}

// Names longer than a text may be are cut, and the slice says so.
TEST_F(matrix_test, overlong_names_are_cut_with_a_note) {
  void* m = make_matrix();
  const double a[] = {1};
  std::string name(40000, 'n');
  // The two blanks bring the text to 40002 characters, the same as the length and name width
  // passed below, so it is read as a single name.
  name += "  ";
  ASSERT_EQ(slice(m, with(shape(1, 1), {data_item(a), make_text_item(qis::KEY_ROW_NAMES, name.data(), 40002),
                                        make_int_item(qis::KEY_ROW_NAME_WIDTH, 40002)})),
            qis::ST_TRUNCATED);
  // Truncation is a note and not a refusal: the slice stays usable and the matrix can still be
  // published.
  ASSERT_EQ(publish(m), ST_OK);
  EXPECT_EQ(column("RowName")->width, qis::MATRIX_TEXT_MAX);
  EXPECT_EQ(qis::qisslen(block_of<qis::matrix_block>(m)->matrix.first->row_names.handles[0]),
            qis::MATRIX_TEXT_MAX);
}

TEST_F(matrix_test, layout_keys_become_scalars_and_constant_columns) {
  void* m = make_matrix();
  const double a[] = {1, 2};
  // Following 'r', the 'u' does not select the packed triangle: the row still reads 1, 2, and the
  // option shows up as the "ul" scalar.
  ASSERT_EQ(slice(m, with(shape(1, 2, "ru"), {data_item(a)})), ST_OK);
  argument_item fuzz = double_item(KEY_FUZZ, 1e-8);
  // KEY_SCALAR and KEY_VALUE travel as a pair and add a scalar of the caller's own, here "mine"
  // with 77.
  ASSERT_EQ(publish(m, {make_int_item(KEY_MATRIX_WIDTH, -10), handle_item(KEY_HEADER, handle("Heading")),
                        fuzz, handle_item(KEY_EXTRA_COLUMN_NAME, handle("Group")),
                        text_item(KEY_EXTRA_COLUMN_VALUE, "g1"), handle_item(KEY_SCALAR, handle("mine")),
                        make_int_item(KEY_VALUE, 77)}),
            ST_OK);
  // The width was given as -10 but is stored as 10, here and in the column, while "cmxwidth" reads
  // 12.
  EXPECT_EQ(scalar("cmwidth").value, 10);
  EXPECT_EQ(scalar("cmxwidth").value, 12);
  EXPECT_EQ(scalar("ul").boolean.bit, 1);  // the slice's 'u' option
  EXPECT_EQ(scalar("fuzz").real, 1e-8);
  EXPECT_EQ(scalar("mine").value, 77);
  EXPECT_EQ(text(static_cast<qis::text_handle>(scalar("header_text").address)), "Heading");
  EXPECT_EQ(column("Col1")->width, 10);
  // The extra column comes before the data columns and repeats its one value in the row. This
  // check has to precede the next publish, which adds rows to the same list.
  EXPECT_EQ(manager_stand_in::state.columns, (std::vector<std::string>{"Group", "Col1", "Col2"}));
  EXPECT_EQ(manager_stand_in::state.rows, (std::vector<std::vector<std::string>>{{"g1", "1", "2"}}));
  // The heading is used twice, as the "header_text" scalar and as the label of the data object.
  EXPECT_EQ(text(block_of<qis::data_block>(manager_stand_in::state.outputs[0].data)->super.label), "Heading");

  // A format for every column: its width and decimals, and no decimals
  // computed.
  void* formatted = make_matrix();
  const double b[] = {1.25, 2.5};
  ASSERT_EQ(slice(formatted, with(shape(1, 2), {data_item(b)})), ST_OK);
  ASSERT_EQ(publish(formatted, {text_item(KEY_FORMAT_SPEC, "8.2")}), ST_OK);
  EXPECT_EQ(text(column("Col2")->format), "8.2");
  EXPECT_EQ(column("Col2")->width, 8);
  EXPECT_EQ(column("Col2")->decimals, 2);
  EXPECT_EQ(scalar("cmwidth").value, 8);

  // Asked for no output: nothing is made.
  void* quiet = make_matrix();
  ASSERT_EQ(slice(quiet, with(shape(1, 2), {data_item(a)})), ST_OK);
  argument_item off = make_boolean_item(KEY_TMPL_FLAG_421, false);
  EXPECT_EQ(publish(quiet, {off}), ST_OK);
  // The two outputs are those of the first and the formatted matrix; the quiet one returned ST_OK
  // without adding any.
  EXPECT_EQ(manager_stand_in::state.outputs.size(), 2u);
}

TEST_F(matrix_test, cells_may_be_texts) {
  void* m = make_matrix();
  static const char cells[] = "ab  cd  ef  gh  ";  // four cells of width 4, by rows
  ASSERT_EQ(slice(m, with(shape(2, 2), {make_text_item(KEY_CELL_CHARS, cells, 16),
                                        make_int_item(KEY_CELL_CHAR_WIDTH, 4)})),
            ST_OK);
  ASSERT_EQ(publish(m), ST_OK);
  // The manager does not trim texts, so the padding of "ab  " was already removed when the cell
  // was stored.
  EXPECT_EQ(manager_stand_in::state.rows,
            (std::vector<std::vector<std::string>>{{"ab", "cd"}, {"ef", "gh"}}));
  EXPECT_EQ(column("Col1")->type, 66);
}

// Slices it cannot read are refused, and a matrix with a refused slice is
// never published without it; slices of different shapes are a failure of
// the call, not of the step.
TEST_F(matrix_test, refuses_slices_it_cannot_read_and_matrices_of_unequal_slices) {
  // Nine numbers cover the largest slice below, the 3 by 3 one; the 2 by 2 slices use the first
  // four.
  const double a[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct row {
    const char* what;
    std::vector<argument_item> items;
    status_t status;
  };
  // In the overlap case a leading dimension of 1 would start row 1 at element 1, which is still
  // inside the two-column row 0.
  const std::vector<row> rows = {
      {"shape t", with(shape(2, 2, "t"), {data_item(a)}), ST_FAIL},
      {"shape x", with(shape(2, 2, "x"), {data_item(a)}), ST_FAIL},
      {"an unknown key", with(shape(2, 2), {data_item(a), make_int_item(9999, 1)}), ST_NOT_IMPLEMENTED},
      {"no data", shape(2, 2), ST_BAD_ITEM},
      {"shape f without a function", shape(2, 2, "f"), ST_BAD_ITEM},
      {"texts in a packed shape",
       with(shape(2, 2, "s"), {data_item(a), make_text_item(KEY_CELL_CHARS, "abcdefgh", 8)}), ST_FAIL},
      {"a pattern that is not one number",
       with(shape(2, 2), {data_item(a), text_item(qis::KEY_COL_LABEL_PATTERN, "%s%n")}), ST_BAD_ITEM},
      {"rows overlapping", with(shape(2, 2), {data_item(a), make_int_item(KEY_LEADING_DIMENSION, 1)}),
       ST_BAD_ITEM},
  };
  for (const row& r : rows) {
    // Each case needs a new matrix, because a refused slice marks the matrix for good.
    void* m = make_matrix();
    EXPECT_EQ(slice(m, r.items), r.status) << r.what;
    // Publishing answers with the status of the refused slice, so a caller who ignored the first
    // failure still gets it here.
    EXPECT_EQ(publish(m), r.status) << r.what;
  }
  void* m = make_matrix();
  ASSERT_EQ(slice(m, with(shape(2, 2), {data_item(a)})), ST_OK);
  // Each slice is valid alone, so adding it succeeds; the shapes are compared only when
  // publishing.
  ASSERT_EQ(slice(m, with(shape(3, 3), {data_item(a)})), ST_OK);
  EXPECT_EQ(publish(m), qis::ST_SLICE_SHAPES);
  // Covers the refused cases above as well: none of their publishes got as far as adding an
  // output.
  EXPECT_TRUE(manager_stand_in::state.outputs.empty());
}

}  // namespace
