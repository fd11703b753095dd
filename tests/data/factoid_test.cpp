// QIS.FACTOID: facts gathered into slots and published as one table, the
// text and number each value kind gives, the layout scalars and column
// properties, refused slots and slot counts, and the pool it lives in.
#include "data/factoid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "data/columns.h"
#include "host/kernel_memory.h"
#include "host/status.h"
#include "host/supervisor_memory.h"
#include "runtime/string_manager.h"
#include "tests/data/manager_stand_in.h"

namespace {

// Adds facts to a fact list and checks them at two points: as records in the slots right after an
// add, and as columns and rows once OM_TERM has published them. Publishing builds a data object
// from the slots and hands it to the recording manager, whose state then holds the outputs, column
// names and row texts. That state keeps growing during a test, so a test that publishes more than
// once clears it or counts the earlier entries in. The published data object is separate from the
// fact list and may outlive it.
class factoid_test : public builder_test {
 protected:
  void SetUp() override {
    builder_test::SetUp();
    manager_stand_in::state.read_rows = true;
  }

  // Extra items go after the name and template, so a test can add a slot count or a pool choice
  // without repeating those two.
  void* make_factoid(std::vector<argument_item> extra = {}) {
    std::vector<argument_item> items = {handle_item(KEY_NAME, handle("Facts")),
                                        handle_item(KEY_TEMPLATE, handle("Base.Factoid"))};
    items.insert(items.end(), extra.begin(), extra.end());
    return make("factoid", items);
  }
  static qis::factoid_fields& fields(void* f) { return block_of<qis::factoid_block>(f)->fact; }

  // The slot item is sent only for a positive slot; otherwise the fact list chooses, and the fact
  // lands in the first slot. Slot numbers count from 1 while the slots array counts from 0. The
  // value comes last, after the width and decimals that shape its text. A null name or label sends
  // no item at all, whereas "" sends an empty one.
  status_t add(void* f, const char* name, const char* label, argument_item value, std::int32_t slot = 0,
               std::vector<argument_item> extra = {}) {
    std::vector<argument_item> items;
    if (name != nullptr) items.push_back(handle_item(KEY_NAME, handle(name)));
    if (label != nullptr) items.push_back(handle_item(KEY_LABEL, handle(label)));
    if (slot > 0) items.push_back(make_int_item(KEY_376, slot));
    items.insert(items.end(), extra.begin(), extra.end());
    value.key = KEY_VALUE;
    items.push_back(value);
    return send_items(f, OM_ADD, items);
  }

  // The value text of the last fact added to slot 0.
  static std::string last_text(void* f) {
    // Needs at least one fact in the first slot, since the last pointer is followed unchecked. A
    // text without storage is read as empty.
    const qis::fact_record* r = fields(f).slots[0].last;
    return std::string(r->text.text != nullptr ? r->text.text : "", r->text.length);
  }

  // A named property of a column of the published data object.
  std::int32_t property(void* data, const char* column, const char* name) {
    auto* b = block_of<qis::data_block>(data);
    // Walks the linked columns until the name matches. A missing column is reported as a failure,
    // and the -1 only gives the caller something to compare.
    for (const qis::data_column* c = b->data.first; c != nullptr; c = c->next) {
      if (text(c->name) != column) continue;
      argument_item found{};
      EXPECT_EQ(qis::qisscvl(&found, c->properties, handle(name), 0), ST_OK) << column << " " << name;
      return found.value;
    }
    ADD_FAILURE() << "no column " << column;
    return -1;
  }
  argument_item scalar(void* data, const char* name) {
    std::vector<argument_item> items = {handle_item(KEY_SCALAR, handle(name)), make_int_item(KEY_VALUE, 0)};
    EXPECT_EQ(send_items(data, OM_GET_SCALARS, items), ST_OK);
    return items[1];
  }
};

TEST_F(factoid_test, publishes_one_row_per_fact_index_across_the_slots_used) {
  void* f = make_factoid();
  for (int i = 1; i <= 7; ++i)
    ASSERT_EQ(add(f, ("n" + std::to_string(i)).c_str(), "Label", make_int_item(0, i)), ST_OK);
  ASSERT_EQ(add(f, "m1", "Second", double_item(0, 2.5), 2), ST_OK);
  ASSERT_EQ(add(f, "m2", "Second", double_item(0, 3.5), 2), ST_OK);
  // OM_TERM publishes but leaves the fact list itself in place; it is destroyed separately at the
  // end.
  ASSERT_EQ(send(f, OM_TERM, {}), ST_OK);

  ASSERT_EQ(manager_stand_in::state.outputs.size(), 1u);
  const manager_stand_in::added_output& o = manager_stand_in::state.outputs[0];
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(text(static_cast<qis::text_handle>(o.items[2].address)), "Base.Factoid");
  EXPECT_EQ(o.items[5].key, KEY_ARGS);
  EXPECT_EQ(o.items[5].type, ITEM_ITEM_LIST);
  // Two slots used, so two groups of columns: none for the slots beyond.
  EXPECT_EQ(manager_stand_in::state.columns,
            (std::vector<std::string>{"Name1", "Label1", "cValue1", "nValue1", "Name2", "Label2", "cValue2",
                                      "nValue2"}));
  const auto& rows = manager_stand_in::state.rows;
  // The longest slot sets the number of rows: 7 facts against 2 give 7.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"n1", "Label", "1", "1", "m1", "Second", "2.5", "2.5"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"n2", "Label", "2", "2", "m2", "Second", "3.5", "3.5"}));
  // The second slot ran out after two facts, so its group is blank here and its number is 0, not
  // missing.
  EXPECT_EQ(rows[6], (std::vector<std::string>{"n7", "Label", "7", "7", "", "", "", "0"}));
  EXPECT_EQ(text(block_of<qis::data_block>(o.data)->super.name), "Facts");
  EXPECT_EQ(block_of<qis::data_block>(o.data)->data.rows_per_buffer,
            7 + 1);  // one more than asked, as every data object sizes
  // The published table outlives its fact list (a destination may still
  // hold it): its memory does not go with the fact list's pool.
  EXPECT_EQ(destroy(f), ST_OK);
  EXPECT_EQ(text(block_of<qis::data_block>(o.data)->super.name), "Facts");
}

TEST_F(factoid_test, each_value_kind_gives_a_text_and_a_number) {
  void* f = make_factoid();
  qis::session_control_block* session = qis::qisggcb(nullptr);
  // The missing value is a NaN, which is not equal even to itself, so it has to be compared byte
  // by byte.
  const double missing = v_global_gcb_anchor->standard_missing;
  argument_item byte = make_int_item(0, 'x');
  byte.type = ITEM_BYTE;
  argument_item shorter = make_int_item(0, -7);
  shorter.type = ITEM_SHORT;
  argument_item longer = make_int_item(0, 123456);
  longer.type = ITEM_LONG;
  struct row {
    const char* what;
    argument_item value;
    std::vector<argument_item> format;
    std::int32_t decimal_limit;
    std::string text;
    std::int32_t numeric;
    double number;  // NAN: the missing value
  };
  // Formatting changes the text only. With width 8 and 3 decimals, 3.14159 becomes "3.142" behind
  // three blanks, while the stored number stays 3.14159. A session limit of 1 lowers the decimals
  // from 3 to 1 and gives "3.1" behind five blanks; a limit of -1 leaves the decimals alone.
  const row rows[] = {
      {"int", make_int_item(0, 42), {}, -1, "42", 1, 42},
      {"short", shorter, {}, -1, "-7", 1, -7},
      {"long", longer, {}, -1, "123456", 1, 123456},
      {"boolean", make_boolean_item(0, true), {}, -1, "1", 1, 1},
      {"double", double_item(0, 3.25), {}, -1, "3.25", 1, 3.25},
      {"text", make_text_item(0, "abc", 3), {}, -1, "abc", 0, NAN},
      {"byte", byte, {}, -1, "x", 0, NAN},
      {"handle", handle_item(0, handle("from a handle")), {}, -1, "from a handle", 0, NAN},
      {"width and decimals",
       double_item(0, 3.14159),
       {make_int_item(KEY_WIDTH, 8), make_int_item(KEY_DECIMALS, 3)},
       -1,
       "   3.142",
       1,
       3.14159},
      {"decimals capped by the session",
       double_item(0, 3.14159),
       {make_int_item(KEY_WIDTH, 8), make_int_item(KEY_DECIMALS, 3)},
       1,
       "     3.1",
       1,
       3.14159},
      {"an integer formatted",
       make_int_item(0, 5),
       {make_int_item(KEY_WIDTH, 4), make_int_item(KEY_DECIMALS, 0)},
       -1,
       "   5",
       1,
       5},
  };
  for (const row& r : rows) {
    // Set before the add, because the text is made when the fact is added and not when the table
    // is published.
    session->decimals_limit = r.decimal_limit;
    ASSERT_EQ(add(f, "n", "l", r.value, 0, r.format), ST_OK) << r.what;
    // The facts pile up in the same slot, so the newest one is at the end of its list.
    const qis::fact_record* fact = fields(f).slots[0].last;
    EXPECT_EQ(last_text(f), r.text) << r.what;
    EXPECT_EQ(fact->numeric, r.numeric) << r.what;
    if (std::isnan(r.number))
      EXPECT_EQ(std::memcmp(&fact->value, &missing, sizeof missing), 0) << r.what;
    else
      EXPECT_EQ(fact->value, r.number) << r.what;
  }
  // The limit belongs to the session and not to the fact list, so it has to be put back.
  session->decimals_limit = -1;
  EXPECT_EQ(destroy(f), ST_OK);
}

TEST_F(factoid_test, layout_options_become_scalars_and_label_widths_column_properties) {
  struct row {
    std::uint8_t separator;
    std::int32_t lmin, lmax;
  };
  // The label has 30 characters. A separator takes one more place, so lmax goes from 30 to 31
  // while lmin stays at 12, even though the second fact's label is empty.
  const row rows[] = {{0, 12, 30}, {':', 12, 31}};
  const std::string label(30, 'L');
  for (const row& r : rows) {
    manager_stand_in::state.columns.clear();
    manager_stand_in::state.rows.clear();
    void* f = make_factoid();
    fields(f).separator = r.separator;
    // Given in upper case on purpose: the published scalar is the lower-case letter.
    fields(f).label_just = 'C';
    fields(f).header = handle("Header");
    ASSERT_EQ(add(f, nullptr, label.c_str(), make_text_item(0, "v", 1)), ST_OK);
    // Printed as "12345", this number needs 5 characters against 1 for "v", and that is where the
    // value column's width of 5 comes from.
    ASSERT_EQ(add(f, nullptr, "", make_int_item(0, 12345)), ST_OK);
    ASSERT_EQ(send(f, OM_TERM, {}), ST_OK);
    // The outputs are not cleared between the passes, so this pass's table is the last one.
    void* data = manager_stand_in::state.outputs.back().data;
    // No fact of the slot has a name: no name column.
    EXPECT_EQ(manager_stand_in::state.columns, (std::vector<std::string>{"Label1", "cValue1", "nValue1"}));
    EXPECT_EQ(property(data, "Label1", "lmin"), r.lmin);
    EXPECT_EQ(property(data, "Label1", "lmax"), r.lmax);
    // The shortest value is raised to the longest number's text.
    EXPECT_EQ(property(data, "cValue1", "wmin"), 5);
    EXPECT_EQ(property(data, "cValue1", "wmax"), 5);
    // Only the low byte holds the character, so the rest of the value is masked off.
    EXPECT_EQ(scalar(data, "separator").value & 0xFF, r.separator);
    EXPECT_EQ(scalar(data, "label_just").value & 0xFF, 'c');
    EXPECT_EQ(scalar(data, "value_just").value & 0xFF, 'r');
    EXPECT_EQ(scalar(data, "spill").boolean.bit, 1);
    EXPECT_EQ(scalar(data, "ts").value, -1);
    EXPECT_EQ(scalar(data, "___FACTOID___").value, 1);
    EXPECT_EQ(text(static_cast<qis::text_handle>(scalar(data, "header_text").address)), "Header");
    // Without a label of its own the table is labelled with the header.
    EXPECT_EQ(text(block_of<qis::data_block>(data)->super.label), "Header");
    EXPECT_EQ(destroy(f), ST_OK);
  }
}

TEST_F(factoid_test, refuses_slot_numbers_and_slot_counts_it_has_no_columns_for) {
  // A bad slot count is refused while the object is being made, so no fact list exists afterwards.
  for (std::int32_t slots : {0, -1, 6}) {
    status_t st = ST_OK;
    EXPECT_EQ(make("factoid", {make_int_item(KEY_FACTS_PER_ROW, slots)}, &st), nullptr);
    EXPECT_EQ(st, ST_BAD_ITEM) << slots << " slots";
  }
  void* f = make_factoid({make_int_item(KEY_FACTS_PER_ROW, 2)});
  ASSERT_NE(f, nullptr);
  // The numbers go in as extra items because add leaves out a slot of 0 or below. With two slots,
  // 3 is the first number past the end.
  for (std::int32_t slot : {0, 3, -1})
    EXPECT_EQ(add(f, "n", "l", make_int_item(0, 1), 0, {make_int_item(KEY_376, slot)}), ST_UNKNOWN_KEY)
        << slot;
  // Facts counted but never placed publish nothing.
  EXPECT_EQ(send(f, OM_TERM, {}), ST_OK);
  EXPECT_TRUE(manager_stand_in::state.outputs.empty());
  EXPECT_EQ(destroy(f), ST_OK);

  // Nor does a fact list without facts.
  void* empty = make_factoid();
  EXPECT_EQ(send(empty, OM_TERM, {}), ST_OK);
  EXPECT_TRUE(manager_stand_in::state.outputs.empty());
  EXPECT_EQ(destroy(empty), ST_OK);
}

// A table made by an earlier fact list of the same layout is filled again:
// its columns are aimed at the new facts, nothing else of it changes.
TEST_F(factoid_test, fills_a_data_object_it_is_given) {
  void* first = make_factoid();
  ASSERT_EQ(add(first, "a", "First", make_int_item(0, 1)), ST_OK);
  ASSERT_EQ(send(first, OM_TERM, {}), ST_OK);
  void* data = manager_stand_in::state.outputs[0].data;
  std::int32_t columns = block_of<qis::data_block>(data)->data.column_count;

  void* second = make_factoid();
  ASSERT_EQ(add(second, "b", "Second", make_int_item(0, 2)), ST_OK);
  ASSERT_EQ(add(second, "c", "Third", make_int_item(0, 3)), ST_OK);
  // The table to refill is passed with OM_TERM itself, so the second fact list makes no data
  // object of its own.
  EXPECT_EQ(send(second, OM_TERM,
                 {make_address_item(KEY_DATA_OBJECT, ITEM_OBJECT, data), make_int_item(KEY_FORCE, 1)}),
            ST_OK);
  ASSERT_EQ(manager_stand_in::state.outputs.size(), 2u);
  EXPECT_EQ(manager_stand_in::state.outputs[1].data, data);
  // The given object is taken out of the items handed on to the manager.
  const argument_item& nested = manager_stand_in::state.outputs[1].items[5];
  // Two items went in and one is left, the KEY_FORCE item.
  EXPECT_EQ(nested.counted.length, 1);
  EXPECT_EQ(block_of<qis::data_block>(data)->data.column_count, columns);
  // The rows of both publications are listed: one from the first fact list, then two from the
  // second. The reused table went from one row to two with the same columns.
  EXPECT_EQ(manager_stand_in::state.rows,
            (std::vector<std::vector<std::string>>{
                {"a", "First", "1", "1"}, {"b", "Second", "2", "2"}, {"c", "Third", "3", "3"}}));
  // Only the first output is this table's to delete.
  manager_stand_in::state.outputs.pop_back();
  EXPECT_EQ(destroy(first), ST_OK);
  EXPECT_EQ(destroy(second), ST_OK);
}

TEST_F(factoid_test, deleting_one_fact_list_leaves_the_shared_pool_to_the_others) {
  host_pool* shared = nullptr;
  ASSERT_EQ(host::wmrpc(&shared, v_global_gcb_anchor->default_pool, 1024, 128, 0), ST_OK);
  // Must be set before the fact lists are made, since each takes its pool at creation.
  task_->shared_pool = shared;
  void* first = make_factoid();
  void* second = make_factoid();
  // With KEY_1864 false the fact list does not live in the shared pool, so deleting it must not
  // touch that pool either.
  void* apart = make_factoid({make_boolean_item(KEY_1864, false)});
  EXPECT_EQ(block_of<qis::factoid_block>(first)->super.pool, shared);
  EXPECT_EQ(block_of<qis::factoid_block>(second)->super.pool, shared);
  EXPECT_NE(block_of<qis::factoid_block>(apart)->super.pool, shared);
  ASSERT_EQ(add(second, "kept", "a fact", make_int_item(0, 9)), ST_OK);
  EXPECT_EQ(destroy(first), ST_OK);
  EXPECT_EQ(destroy(apart), ST_OK);
  // The second one's facts are still there to publish.
  ASSERT_EQ(send(second, OM_TERM, {}), ST_OK);
  ASSERT_EQ(manager_stand_in::state.rows.size(), 1u);
  EXPECT_EQ(manager_stand_in::state.rows[0], (std::vector<std::string>{"kept", "a fact", "9", "9"}));
  EXPECT_EQ(destroy(second), ST_OK);
  // The published objects are destroyed and their entries dropped while the shared pool still
  // exists. The pool goes last, after the task has let go of it.
  for (const auto& o : manager_stand_in::state.outputs) destroy(o.data);
  manager_stand_in::state.outputs.clear();
  task_->shared_pool = nullptr;
  host::xmpoold(shared);
}

TEST_F(factoid_test, a_manager_that_takes_no_output_leaves_no_data_object) {
  // First the manager reports success but gives no output, then it gives a failing status. In both
  // cases the data object just built has no owner, and the fact list has to delete it.
  manager_stand_in::state.answer_output = false;
  void* f = make_factoid();
  ASSERT_EQ(add(f, "n", "l", make_int_item(0, 1)), ST_OK);
  EXPECT_EQ(send(f, OM_TERM, {}), ST_OK);
  manager_stand_in::state.answer_output = true;
  manager_stand_in::state.add_status = ST_BAD_ITEM;
  // The fact list is still usable after an OM_TERM that led to no output, so the same one serves
  // the second case.
  ASSERT_EQ(add(f, "n", "l", make_int_item(0, 1)), ST_OK);
  // The manager's own status is passed on to the caller unchanged.
  EXPECT_EQ(send(f, OM_TERM, {}), ST_BAD_ITEM);
  EXPECT_EQ(destroy(f), ST_OK);
  // The fixture fails on a data object left behind.
}

}  // namespace
