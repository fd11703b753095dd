// Binding the cell-value placeholders of dynamic style expressions.
#include "templates/dynamic_styles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/status.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "tests/support/host_fixture.h"

namespace {

class dynamic_styles_test : public host_test {
 protected:
  static where_node name_leaf(const std::string& name, std::int16_t stored_length = -1) {
    where_node n{};
    n.type = WN_NAME;
    std::memcpy(n.name.name, name.data(), std::min<std::size_t>(name.size(), WHERE_NAME_ROOM));
    n.name.name_length = stored_length >= 0 ? stored_length : static_cast<std::int16_t>(name.size());
    n.name.indirection = 3;
    return n;
  }
  std::vector<std::string> notes() {
    std::vector<std::string> out;
    for (const auto& m : host().area<platform::message_state>().raised)
      if (m.set == 580 && m.number == 32) out.push_back(m.values.empty() ? "" : m.values[0]);
    return out;
  }
};

TEST_F(dynamic_styles_test, placeholders_bind_in_any_case_and_other_names_are_reported) {
  struct name_case {
    const char* name;
    bool binds;
  };
  const name_case cases[] = {{"_VAL_", true},     {"_val_", true},      {"_Value_", true},  {"_v_", true},
                             {"_VALUE_X", false}, {"_VALUE", false},    {"VAL", false},     {"_VA_", false},
                             {"_VALUE_ ", false}, {"AMOUNT", false}};
  for (const name_case& c : cases) {
    host().area<platform::message_state>().raised.clear();
    where_node n = name_leaf(c.name);
    qis::cell_value_binding user{nullptr, nullptr, 12};
    EXPECT_EQ(qis::resolve_name(&n, &user), ST_OK) << c.name;
    if (c.binds) {
      EXPECT_EQ(n.type, WN_DREF) << c.name;
      EXPECT_EQ(n.length_attribute, 12) << c.name;
      EXPECT_EQ(n.dref.kind, 5) << c.name;
      EXPECT_EQ(n.dref.offset, 0) << c.name;
      EXPECT_EQ(n.dref.address, nullptr) << c.name;
      EXPECT_TRUE(notes().empty()) << c.name;
    } else {
      EXPECT_EQ(n.type, WN_NAME) << c.name;
      EXPECT_EQ(n.name.variable_number, qis::CELL_VALUE_VARIABLE) << c.name;
      EXPECT_EQ(n.name.indirection, 3) << c.name;
      EXPECT_EQ(notes(), std::vector<std::string>{c.name}) << c.name;
    }
  }
}

TEST_F(dynamic_styles_test, a_double_cell_value_binds_as_a_numeric_reference) {
  where_node n = name_leaf("_VAL_");
  qis::cell_value_binding user{nullptr, nullptr, -8};
  ASSERT_EQ(qis::resolve_name(&n, &user), ST_OK);
  EXPECT_EQ(n.type, WN_DREF);
  EXPECT_EQ(n.length_attribute, -8);
  EXPECT_EQ(n.dref.kind, 4);
}

TEST_F(dynamic_styles_test, other_nodes_empty_names_and_damaged_lengths_are_safe) {
  where_node literal{};
  literal.type = WN_LITN;
  literal.litn.value = 3;
  ASSERT_EQ(qis::resolve_tree(nullptr, &literal, nullptr, 0, nullptr, 4), ST_OK);
  EXPECT_EQ(literal.type, WN_LITN);
  EXPECT_EQ(literal.litn.value, 3);

  where_node empty = name_leaf("");
  ASSERT_EQ(qis::resolve_tree(nullptr, &empty, nullptr, 0, nullptr, 4), ST_OK);
  EXPECT_EQ(empty.type, WN_NAME);
  EXPECT_EQ(empty.name.variable_number, 0);

  // A stored length past the name's room: reported, never read beyond it.
  where_node damaged = name_leaf("_VAL_", 3000);
  ASSERT_EQ(qis::resolve_tree(nullptr, &damaged, nullptr, 0, nullptr, 4), ST_OK);
  EXPECT_EQ(damaged.type, WN_NAME);
  EXPECT_EQ(notes().size(), 1u);

  EXPECT_EQ(qis::resolve_tree(nullptr, nullptr, nullptr, 0, nullptr, 4), ST_OK);
}

}  // namespace
