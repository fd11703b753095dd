// QIS.EQUATION: the tree an equation builds, the terms it keeps, names given
// as handles or as records, refused calls, and the end of its output.
#include "data/equation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "data/datatree.h"
#include "host/status.h"
#include "tests/data/manager_stand_in.h"

namespace {

// Sends terms to an equation object and compares the tree it builds, flattened to text. A first
// call makes the tree and hands it to the recording output manager, later calls append to that
// tree, and destroying the equation ends the output and takes the tree along. What the manager
// saw, and how it answers, lives in manager_stand_in::state; a test that wants a different answer
// must change it before the call. The items built here point into the test's own vectors and
// arrays, which have to outlive the send.
class equation_test : public builder_test {
 protected:
  // The fields are written straight into the block after the object is made, so they must be in
  // place before the first call builds the tree. The heading becomes the level 1 node, the name is
  // given to the tree, and the template name travels with the output.
  void* make_equation(std::int32_t show_zero = 0) {
    void* e = make("equation");
    if (e == nullptr) return nullptr;
    qis::equation_fields& f = fields(e);
    f.show_zero = show_zero;
    f.heading = handle("Fitted model");
    f.name = handle("Equation");
    f.template_name = handle("Base.Equation");
    return e;
  }
  // The reference points into the object's block and is dead once the equation is destroyed.
  static qis::equation_fields& fields(void* e) { return block_of<qis::equation_block>(e)->equation; }

  // Pre-order "level:value" of the equation's tree.
  std::vector<std::string> shape(void* e) {
    std::vector<std::string> out;
    void* t = fields(e).tree;
    if (t == nullptr) return out;
    std::vector<const qis::tree_node*> pending;
    // A tree without a root gives an empty list, just like an equation without a tree.
    if (block_of<qis::datatree_block>(t)->tree.root != nullptr)
      pending.push_back(block_of<qis::datatree_block>(t)->tree.root);
    while (!pending.empty()) {
      const qis::tree_node* n = pending.back();
      pending.pop_back();
      // Item 0 of a node holds its value and item 1 its level. Whatever is not a text handle is
      // read as a double.
      const auto* items = static_cast<const argument_item*>(n->items->counted.address);
      std::string value;
      if (items[0].type == ITEM_TEXT_HANDLE) {
        value = text(static_cast<qis::text_handle>(items[0].address));
      } else {
        char b[32];
        std::snprintf(b, sizeof b, "%g", items[0].real);
        value = b;
      }
      out.push_back(std::to_string(items[1].value) + ":" + value);
      // The sibling is pushed before the child, so the child is popped first and its whole subtree
      // comes out before the sibling. Swapping the two pushes would break the pre-order.
      if (n->next_sibling != nullptr) pending.push_back(n->next_sibling);
      if (n->first_child != nullptr) pending.push_back(n->first_child);
    }
    return out;
  }

  // The count is passed apart from the names, so a test can announce more terms than it names. The
  // names item points into the caller's vector, which is why that vector is taken by reference.
  std::vector<argument_item> terms(std::int32_t n, std::vector<qis::text_handle>& names,
                                   const double* coefficients) {
    argument_item names_item{};
    names_item.key = KEY_TERM_NAMES;
    names_item.type = ITEM_TEXT_HANDLES;
    names_item.counted.length = static_cast<std::uint16_t>(names.size());
    names_item.counted.address = names.data();
    return {make_int_item(KEY_TERM_COUNT, n), names_item,
            make_address_item(KEY_COEFFICIENTS, ITEM_ADDRESS, const_cast<double*>(coefficients))};
  }
  // Adds the dependent and the intercept, which become the nodes "2:y" and "3:0.5". An opening
  // call needs them, while later additions send the terms alone.
  std::vector<argument_item> equation(std::int32_t n, std::vector<qis::text_handle>& names,
                                      const double* coefficients) {
    std::vector<argument_item> items = terms(n, names, coefficients);
    items.push_back(handle_item(KEY_DEPENDENT, handle("y")));
    items.push_back(double_item(KEY_INTERCEPT, 0.5));
    return items;
  }
};

TEST_F(equation_test, keeps_terms_by_their_coefficient_and_the_show_zero_switch) {
  const double missing = std::nan("");
  // Only an exact zero is subject to the switch. With show_zero 0, b disappears together with its
  // coefficient; the NaN of d is kept in both rows.
  const double coefficients[] = {1.5, 0.0, -2.0, missing};
  struct row {
    std::int32_t show_zero;
    std::vector<std::string> level4;
  };
  const row rows[] = {
      {0, {"4:1.5", "4:a", "4:-2", "4:c", "4:nan", "4:d"}},
      {1, {"4:1.5", "4:a", "4:0", "4:b", "4:-2", "4:c", "4:nan", "4:d"}},
  };
  for (const row& r : rows) {
    // The manager's record carries over from one pass to the next, and each pass expects exactly
    // one output.
    manager_stand_in::state.outputs.clear();
    void* e = make_equation(r.show_zero);
    std::vector<qis::text_handle> names = {handle("a"), handle("b"), handle("c"), handle("d")};
    std::vector<argument_item> items = equation(4, names, coefficients);
    ASSERT_EQ(send_items(e, OM_EQUATION, items), ST_OK);
    // The fixed head of the tree: heading, dependent, then the intercept and "*" side by side at
    // level 3. The terms follow at level 4, so they hang below "*".
    std::vector<std::string> expected = {"1:Fitted model", "2:y", "3:0.5", "3:*"};
    expected.insert(expected.end(), r.level4.begin(), r.level4.end());
    EXPECT_EQ(shape(e), expected) << "show zero " << r.show_zero;
    // The tree went to the manager as one output, under the template and
    // with the tree's name; deleting the equation ends it.
    ASSERT_EQ(manager_stand_in::state.outputs.size(), 1u);
    const manager_stand_in::added_output& o = manager_stand_in::state.outputs[0];
    EXPECT_EQ(o.data, fields(e).tree);
    EXPECT_EQ(o.items[2].key, KEY_TEMPLATE);
    EXPECT_EQ(text(static_cast<qis::text_handle>(o.items[2].address)), "Base.Equation");
    EXPECT_EQ(text(block_of<qis::datatree_block>(o.data)->super.name), "Equation");
    EXPECT_EQ(destroy(e), ST_OK);
    // The manager's entry outlives the equation, so its ended flag can still be read here.
    EXPECT_TRUE(manager_stand_in::state.outputs[0].ended);
  }
}

TEST_F(equation_test, later_calls_add_to_the_same_tree_and_names_may_be_records) {
  void* e = make_equation();
  const double first[] = {2.0};
  std::vector<qis::text_handle> names = {handle("x")};
  std::vector<argument_item> items = equation(1, names, first);
  ASSERT_EQ(send_items(e, OM_EQUATION, items), ST_OK);
  void* tree = fields(e).tree;

  // Records: a 16-bit length and 32 characters; a length beyond the 32 or
  // below 0 reads no further than the record.
  unsigned char records[3][qis::TERM_RECORD_BYTES] = {};
  // Length 3 gives "aaa", 40 is cut to the 32 characters the record has, and -5 gives an empty
  // name.
  const std::int16_t lengths[3] = {3, 40, -5};
  for (int i = 0; i < 3; ++i) {
    std::memcpy(records[i], &lengths[i], 2);
    std::memset(records[i] + 2, 'a' + i, 32);
  }
  argument_item record_names{};
  record_names.key = KEY_TERM_NAMES;
  record_names.type = ITEM_ADDRESS;
  // A plain address carries no count, so the records are found by the term count and the fixed
  // record size alone.
  record_names.counted.address = records;
  const double more[] = {1.0, 3.0, 4.0};
  EXPECT_EQ(send(e, OM_ADD,
                 {make_int_item(KEY_TERM_COUNT, 3), record_names,
                  make_address_item(KEY_COEFFICIENTS, ITEM_ADDRESS, const_cast<double*>(more))}),
            ST_OK);
  EXPECT_EQ(fields(e).tree, tree);
  // The new pairs follow "4:2" and "4:x" under the same "*". The heading, dependent and intercept
  // are not repeated.
  EXPECT_EQ(shape(e), (std::vector<std::string>{"1:Fitted model", "2:y", "3:0.5", "3:*", "4:2", "4:x", "4:1",
                                                "4:aaa", "4:3", "4:" + std::string(32, 'b'), "4:4", "4:"}));
  EXPECT_EQ(manager_stand_in::state.outputs.size(), 1u);
  EXPECT_EQ(destroy(e), ST_OK);
}

TEST_F(equation_test, a_first_call_of_om_add_is_refused_by_the_tree_and_the_tree_stays) {
  void* e = make_equation();
  const double c[] = {1.0};
  std::vector<qis::text_handle> names = {handle("x")};
  std::vector<argument_item> items = terms(1, names, c);
  // Without a dependent and an intercept the first node to add is at level 4, directly after the
  // level 1 heading. The tree refuses the jump, but by then the heading is already in.
  EXPECT_EQ(send_items(e, OM_ADD, items), qis::ST_LEVEL_OUT_OF_ORDER);
  void* tree = fields(e).tree;
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(shape(e), (std::vector<std::string>{"1:Fitted model"}));
  // A later call does not make the tree again.
  std::vector<argument_item> again = equation(1, names, c);
  EXPECT_EQ(send_items(e, OM_EQUATION, again), ST_OK);
  EXPECT_EQ(fields(e).tree, tree);
  // One output across the refused call and the good one: the tree is published once, however often
  // the equation is called.
  EXPECT_EQ(manager_stand_in::state.outputs.size(), 1u);
  EXPECT_EQ(destroy(e), ST_OK);
}

// A call that announces terms without saying what they are is refused
// before anything is made: no tree, no output.
TEST_F(equation_test, refuses_terms_it_cannot_read) {
  const double c[] = {1.0, 2.0};
  std::vector<qis::text_handle> one = {handle("x")};
  std::vector<qis::text_handle> two = {handle("x"), handle("z")};
  argument_item short_array{};
  short_array.key = KEY_COEFFICIENTS;
  short_array.type = ITEM_ARRAY_8;
  // Unlike a plain address, this item states its size: one element against the two terms
  // announced, so the shortfall can be seen before anything is read.
  short_array.counted.length = 1;
  short_array.counted.address = c;
  struct row {
    const char* what;
    std::vector<argument_item> items;
  };
  // Rows are put together from the count and names of a complete list, so each differs from a
  // valid call in one respect. A negative count is refused on its own, with no names or
  // coefficients given.
  std::vector<row> rows = {
      {"no names",
       {make_int_item(KEY_TERM_COUNT, 2),
        make_address_item(KEY_COEFFICIENTS, ITEM_ADDRESS, const_cast<double*>(c))}},
      {"no coefficients", {terms(2, two, c)[0], terms(2, two, c)[1]}},
      {"fewer handles than terms", terms(2, one, c)},
      {"a null coefficient array",
       {terms(2, two, c)[0], terms(2, two, c)[1],
        make_address_item(KEY_COEFFICIENTS, ITEM_ADDRESS, nullptr)}},
      {"a negative count", {make_int_item(KEY_TERM_COUNT, -1)}},
      {"a counted coefficient array shorter than the terms",
       {terms(2, two, c)[0], terms(2, two, c)[1], short_array}},
  };
  for (row& r : rows) {
    // A new equation for each row, because a tree left by one row would spoil the null check of
    // the next.
    void* e = make_equation();
    EXPECT_EQ(send_items(e, OM_EQUATION, r.items), ST_BAD_ITEM) << r.what;
    EXPECT_EQ(fields(e).tree, nullptr) << r.what;
    EXPECT_EQ(destroy(e), ST_OK);
  }
  EXPECT_TRUE(manager_stand_in::state.outputs.empty());
}

TEST_F(equation_test, deleting_ends_the_output_only_when_there_is_one_and_never_leaves_the_tree) {
  // Never called: nothing to end.
  void* idle = make_equation();
  EXPECT_EQ(destroy(idle), ST_OK);
  EXPECT_TRUE(manager_stand_in::state.outputs.empty());
  // Counts requests to end an output the manager does not know; it would rise if the equation
  // ended something it never published.
  EXPECT_EQ(manager_stand_in::state.unknown_ends, 0);

  // A manager that swallowed its failure answers no output: the tree is
  // still terminated with the equation, so it does not outlive it (the
  // fixture fails on an object left behind).
  manager_stand_in::state.answer_output = false;
  void* e = make_equation();
  const double c[] = {1.0};
  std::vector<qis::text_handle> names = {handle("x")};
  std::vector<argument_item> items = equation(1, names, c);
  EXPECT_EQ(send_items(e, OM_EQUATION, items), ST_OK);
  EXPECT_NE(fields(e).tree, nullptr);
  // The call succeeded and yet there is no output, so the tree and the output have to be checked
  // separately on deletion.
  EXPECT_EQ(fields(e).output, nullptr);
  EXPECT_EQ(destroy(e), ST_OK);
  EXPECT_EQ(manager_stand_in::state.unknown_ends, 0);

  // A failing OM_ADD_OUTPUT leaves a tree that is initialised but not
  // published; it goes with the equation as well.
  manager_stand_in::state.add_status = ST_BAD_ITEM;
  void* f = make_equation();
  // The same items can be sent again because the names and coefficients they point to are still in
  // scope.
  EXPECT_EQ(send_items(f, OM_EQUATION, items), ST_BAD_ITEM);
  EXPECT_NE(fields(f).tree, nullptr);
  EXPECT_EQ(destroy(f), ST_OK);
}

TEST_F(equation_test, needs_a_task_with_an_output_manager) {
  // The manager is looked for while the equation is being made, so the refusal shows up as a null
  // object and not at the first call.
  task_->output_manager = nullptr;
  status_t st = ST_OK;
  EXPECT_EQ(make("equation", {}, &st), nullptr);
  EXPECT_EQ(st, ST_NO_TASK_BLOCK);
  // Put back so that the fixture gets its task the way it set it up.
  task_->output_manager = output_manager_;
}

}  // namespace
