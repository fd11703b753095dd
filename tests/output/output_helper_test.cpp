// The output helper under a manager: rows put by BY group, and helpers that
// go with their manager.
#include "tests/output/manager_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace manager_fixture;

class output_helper_test : public manager_test {
 protected:
  void* helper(void* manager, std::vector<argument_item> more) {
    std::vector<argument_item> items = {txt(0, "qis"), txt(0, "output_helper"), object(0, nullptr)};
    items.insert(items.end(), more.begin(), more.end());
    EXPECT_EQ(qis::wobmth(manager, nullptr, OM_NEW_INSTANCE, static_cast<std::int32_t>(items.size()), items.data()),
              ST_OK);
    return items[2].address;
  }
  status_t put(void* h, std::int32_t v) {
    value_ = v;
    return qis::wobmth(h, nullptr, OM_PUT, 0, nullptr);
  }
  status_t by(void* m, std::int32_t begin) {
    argument_item items[2] = {txt(KEY_LABEL, "G"), make_int_item(0, begin)};
    return qis::wobmth(m, nullptr, OM_BYGROUP, 2, items);
  }
  std::int32_t count(const std::string& prefix) {
    std::int32_t n = 0;
    for (const std::string& line : events()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

// The helper's name may be a handle or a counted text.
TEST_F(output_helper_test, two_by_groups_of_rows_give_two_outputs_over_one_data_object) {
  open("RECORD");
  for (const bool counted : {false, true}) {
    SCOPED_TRACE(counted ? "counted text" : "handle");
    forget_events();
    void* m = new_manager();
    const argument_item name = counted ? txt(KEY_NAME, "Rows") : handle(KEY_NAME, "Rows");
    void* h = helper(m, {name, object(KEY_TEMPLATE, table_template())});
    qis::helper_block* b = qis::helper_of(h);
    ASSERT_NE(b->data, nullptr);
    argument_item col[3] = {make_int_item(KEY_TYPE, 3), make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &value_),
                            handle(KEY_NAME, "X")};
    ASSERT_EQ(qis::wobmth(h, nullptr, OM_NEW_COL, 3, col), ST_OK);
    void* data = b->data;
    ASSERT_EQ(by(m, 1), ST_OK);
    ASSERT_EQ(put(h, 1), ST_OK);
    ASSERT_EQ(put(h, 2), ST_OK);
    ASSERT_EQ(by(m, 0), ST_OK);  // the manager tells the helper: its output ends
    EXPECT_EQ(count("end_output Rows"), 1);
    ASSERT_EQ(by(m, 1), ST_OK);
    ASSERT_EQ(put(h, 3), ST_OK);
    EXPECT_EQ(b->data, data);
    EXPECT_EQ(count("add_output Rows"), 2);
    ASSERT_EQ(qis::delete_object(h), ST_OK);  // ends the second output
    EXPECT_EQ(count("end_output Rows"), 2);
    ASSERT_EQ(by(m, 0), ST_OK);
    // The helper no longer hears of the manager's events.
    EXPECT_EQ(drop(m), ST_OK);
  }
}

// The helper names its output through the output's reference chain: an
// output ended by someone else reads 0 at the helper, which neither ends
// it again at a BY end nor at its deletion, and adds anew with its next row.
TEST_F(output_helper_test, an_output_ended_elsewhere_reads_zero_at_the_helper_and_is_not_ended_again) {
  open("RECORD");
  void* m = new_manager();
  void* h = helper(m, {handle(KEY_NAME, "Rows"), object(KEY_TEMPLATE, table_template())});
  qis::helper_block* b = qis::helper_of(h);
  argument_item col[3] = {make_int_item(KEY_TYPE, 3), make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &value_),
                          handle(KEY_NAME, "X")};
  ASSERT_EQ(qis::wobmth(h, nullptr, OM_NEW_COL, 3, col), ST_OK);
  ASSERT_EQ(by(m, 1), ST_OK);
  ASSERT_EQ(put(h, 1), ST_OK);
  argument_item id = object(KEY_OUTPUT_ID, nullptr);
  ASSERT_EQ(qis::wobmth(h, nullptr, OM_GET_ATTRIBUTES, 1, &id), ST_OK);
  ASSERT_NE(id.address, nullptr);
  argument_item by_end = make_int_item(KEY_BY_END, 1);
  ASSERT_EQ(qis::wobmth(b->data, nullptr, OM_TERM, 1, &by_end), ST_OK);
  argument_item end_it = object(0, id.address);
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_END_OUTPUT, 1, &end_it), ST_OK);
  ASSERT_EQ(qis::wobmth(h, nullptr, OM_GET_ATTRIBUTES, 1, &id), ST_OK);
  EXPECT_EQ(id.address, nullptr);
  ASSERT_EQ(by(m, 0), ST_OK);
  EXPECT_EQ(count("end_output Rows"), 1);
  ASSERT_EQ(by(m, 1), ST_OK);
  ASSERT_EQ(put(h, 2), ST_OK);  // a new output over the same data object
  EXPECT_EQ(count("add_output Rows"), 2);
  ASSERT_EQ(qis::delete_object(h), ST_OK);
  EXPECT_EQ(count("end_output Rows"), 2);
  EXPECT_EQ(drop(m), ST_OK);
}

TEST_F(output_helper_test, a_helper_deleted_before_any_row_adds_nothing_and_leaves_a_producer_data_object_alone) {
  open("RECORD");
  void* m = new_manager();
  // Its own data object goes with it.
  void* own = helper(m, {handle(KEY_NAME, "Rows")});
  ASSERT_EQ(qis::delete_object(own), ST_OK);
  // A data object the producer gave stays the producer's, not terminated.
  void* given = data(m);
  void* h = helper(m, {object(KEY_DATA_OBJECT, given)});
  EXPECT_EQ(qis::helper_of(h)->own_data, 0);
  ASSERT_EQ(qis::delete_object(h), ST_OK);
  EXPECT_EQ(count("add_output"), 0);
  // Still alive and open: the producer puts and terminates it.
  EXPECT_EQ(qis::wobmth(given, nullptr, OM_PUT, 0, nullptr), ST_OK);
  EXPECT_EQ(qis::wobmth(given, nullptr, OM_TERM, 0, nullptr), ST_OK);
}

TEST_F(output_helper_test, the_manager_going_first_deletes_its_helpers) {
  void* m = new_manager();
  void* h = helper(m, {handle(KEY_NAME, "Rows")});
  ASSERT_NE(h, nullptr);
  // No delete of h here: the manager's deletion tells it to go, and the
  // fixture's leak check finds nothing of it left.
  EXPECT_EQ(drop(m), ST_OK);
}

TEST_F(output_helper_test, a_by_group_event_cast_by_the_producer_reaches_the_helper_unless_suspended) {
  open("RECORD");
  void* m = new_manager();
  void* h = helper(m, {handle(KEY_NAME, "Rows"), object(KEY_TEMPLATE, table_template())});
  argument_item col[3] = {make_int_item(KEY_TYPE, 3), make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &value_),
                          handle(KEY_NAME, "X")};
  ASSERT_EQ(qis::wobmth(h, nullptr, OM_NEW_COL, 3, col), ST_OK);
  ASSERT_EQ(put(h, 1), ST_OK);
  argument_item suspend[1] = {make_int_item(KEY_BYGROUP_SUSPEND, 1)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_BYGROUP, 1, suspend), ST_OK);
  argument_item cast[2] = {make_int_item(0, OM_BYGROUP), make_int_item(KEY_EVENT, OM_BYGROUP)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_BYCAST, 2, cast), ST_OK);
  EXPECT_EQ(count("end_output"), 0);
  suspend[0].value = 0;
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_BYGROUP, 1, suspend), ST_OK);
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_BYCAST, 2, cast), ST_OK);
  EXPECT_EQ(count("end_output"), 1);
  ASSERT_EQ(qis::delete_object(h), ST_OK);
  EXPECT_EQ(count("end_output"), 1);  // nothing open was left to end
}

}  // namespace
