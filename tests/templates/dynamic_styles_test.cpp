// Style attributes computed from a cell value (OM_FORMAT_VAL) and the
// binding of the cell-value placeholders of dynamic style expressions.
#include "templates/dynamic_styles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/kernel_memory.h"
#include "host/object_records.h"
#include "host/qis_table.h"
#include "host/status.h"
#include "host/types.h"
#include "host/where_table.h"
#include "platform/host.h"
#include "platform/services/host_functions.h"
#include "platform/messages.h"
#include "platform/objects/object_system.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "templates/style_template.h"
#include "tests/runtime/qis_fixture.h"
#include "tests/runtime/qis_stand_ins.h"
#include "tests/support/host_fixture.h"

namespace {

// Fixture for binding tests that need no parser: leaves are built by hand, handed to the resolver,
// and then checked for how they were rewritten and for the messages the host recorded.
class dynamic_styles_test : public host_test {
 protected:
  // A stored_length of 0 or more is kept as given, even when it disagrees with the name; the
  // default -1 means the real size. The copied bytes are capped at the name's room, but the length
  // is not.
  static where_node name_leaf(const std::string& name, std::int16_t stored_length = -1) {
    where_node n{};
    n.type = WN_NAME;
    std::memcpy(n.name.name, name.data(), std::min<std::size_t>(name.size(), WHERE_NAME_ROOM));
    n.name.name_length = stored_length >= 0 ? stored_length : static_cast<std::int16_t>(name.size());
    n.name.indirection = 3;
    return n;
  }
  // Returns the first value of each raised message 580/32. A message without values adds an empty
  // string, so it still counts in the size of the result.
  std::vector<std::string> notes() {
    std::vector<std::string> out;
    for (const auto& m : host().area<platform::message_state>().raised)
      if (m.set == 580 && m.number == 32) out.push_back(m.values.empty() ? "" : m.values[0]);
    return out;
  }
};

// The status is ST_OK whether or not a name binds, so the outcome has to be read from the node
// type and the recorded messages.
TEST_F(dynamic_styles_test, placeholders_bind_in_any_case_and_other_names_are_reported) {
  struct name_case {
    const char* name;
    bool binds;
  };
  // The rejected names are near misses: a missing underscore, a trailing letter or a trailing
  // blank each prevent binding. _V_ and _VAL_ are accepted but _VA_ is not, so not every
  // shortening of VALUE counts.
  const name_case cases[] = {{"_VAL_", true},     {"_val_", true},      {"_Value_", true},  {"_v_", true},
                             {"_VALUE_X", false}, {"_VALUE", false},    {"VAL", false},     {"_VA_", false},
                             {"_VALUE_ ", false}, {"AMOUNT", false}};
  for (const name_case& c : cases) {
    // Messages accumulate in the host. Without this, the second rejected name would also find the
    // report of the first.
    host().area<platform::message_state>().raised.clear();
    // The resolver rewrites the node in place, so every case needs a fresh leaf.
    where_node n = name_leaf(c.name);
    // The third member comes back as the node's length attribute. A positive length such as 12
    // yields a reference of kind 5, while the next test shows -8 yielding kind 4.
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
      // A rejected name stays a name leaf with its indirection untouched, but it does receive the
      // cell-value variable number.
      EXPECT_EQ(n.type, WN_NAME) << c.name;
      EXPECT_EQ(n.name.variable_number, qis::CELL_VALUE_VARIABLE) << c.name;
      EXPECT_EQ(n.name.indirection, 3) << c.name;
      // The report carries the name exactly as spelled, including the trailing blank of "_VALUE_
      // ".
      EXPECT_EQ(notes(), std::vector<std::string>{c.name}) << c.name;
    }
  }
}

// Numeric binding is chosen by the sign of the length: -8 stands for an eight-byte double and is
// carried unchanged into the node.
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
  // Still the zero from initialization: unlike an unknown name, an empty one is not given the
  // cell-value variable number.
  EXPECT_EQ(empty.name.variable_number, 0);

  // A stored length past the name's room: reported, never read beyond it.
  where_node damaged = name_leaf("_VAL_", 3000);
  // The buffer does begin with _VAL_, yet the length of 3000 keeps it from binding.
  ASSERT_EQ(qis::resolve_tree(nullptr, &damaged, nullptr, 0, nullptr, 4), ST_OK);
  EXPECT_EQ(damaged.type, WN_NAME);
  // Messages are not cleared in this test, so a count of one also shows that the literal and the
  // empty name raised nothing.
  EXPECT_EQ(notes().size(), 1u);

  // A null tree is accepted as nothing to resolve.
  EXPECT_EQ(qis::resolve_tree(nullptr, nullptr, nullptr, 0, nullptr, 4), ST_OK);
}

// ---- OM_FORMAT_VAL ----

using tmpl::style_attribute;

constexpr std::int32_t BACKGROUND = 427;  // a colour
constexpr std::int32_t FONT_SIZE = 872;   // a dimension

// Module entry for the style classes. The request holds a pointer to the class request, whose name
// comes with a length; it is lowercased before comparing, so "STYLE" from make_style reaches
// qistyled.
status_t style_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  // The cast to unsigned char matters because tolower is undefined for negative char values.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "template") return qis::otmpld(r);
  if (name == "style") return qis::qistyled(r);
  return ST_NOT_IN_MODULE;
}

// Scope objects of dynamic variables: values by name.
std::map<void*, std::map<std::string, argument_item>> scopes;

// Answers OM_FIND: the first item holds the name as a text handle and the second receives the
// value. Names match exactly, case included, and an unknown one gives ST_NOT_FOUND, which lets the
// search move on to the next scope.
status_t scope_find(void* object, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  if (count < 2 || items[0].type != ITEM_TEXT_HANDLE) return ST_NOT_FOUND;
  const char* t = nullptr;
  std::int32_t n = 0;
  qis::qissraw(nullptr, static_cast<qis::text_handle>(items[0].address), &t, &n);
  // Indexing creates an empty map for an object that was given no values, so its lookups simply
  // find nothing.
  auto& values = scopes[object];
  auto it = values.find(std::string(t, static_cast<std::size_t>(n)));
  if (it == values.end()) return ST_NOT_FOUND;
  // The whole item is copied, type tag included, so a test decides which type the caller sees.
  items[1] = it->second;
  return ST_OK;
}

// Defines the scope class with one method, bound to scope_find. The tables are static so that they
// stay valid after this call returns; only the definition that refers to them is local.
status_t scope_entry(std::int32_t, void* request) {
  static const method_declaration_row rows[] = {{.method_id = OM_FIND}};
  static const qis::method_to_bind binds[] = {{OM_FIND, &scope_find, BIND_INSTANCE_METHOD}};
  static const qis::class_declaration decl{"TEST", "SCALARS", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0, 0, 0};
  qis::class_definition d{};
  d.declaration = &decl;
  d.methods = rows;
  d.bindings = binds;
  return qis::define_class(*static_cast<class_request**>(request), d);
}

// Fixture for OM_FORMAT_VAL tests. It owns the string manager reference, the pool, the WHERE
// module and lists of created objects and trees, which the helpers fill and TearDown empties in
// dependency order.
class format_val_test : public qis_test {
 protected:
  void* manager = nullptr;
  host_pool* pool = nullptr;
  std::vector<void*> objects;
  qis_fixture::where_module where;

  // Both module entries are registered before any object is created, since make_style and
  // make_scope ask for classes of these two families.
  void SetUp() override {
    qis_test::SetUp();
    platform::register_module_entry(host(), "template", &style_entry);
    platform::register_module_entry(host(), "test", &scope_entry);
    manager = qis::qisgsm();
    // The object helpers dereference this result for its root without a check of their own, so
    // setup stops here if it is null.
    ASSERT_NE(qis::qisggcb(nullptr), nullptr);
    ASSERT_EQ(host::wmrpc(&pool, nullptr, 1024, 1024, 0), ST_OK);
    ASSERT_EQ(where.start(host()), ST_OK);
    // The map is global and keyed by object address. A later object could reuse an address and
    // would then find values left by an earlier test.
    scopes.clear();
  }
  // Objects go first, newest to oldest, because styles refer to the trees and were created with
  // the pool. Trees are freed while the WHERE module is still running, and the pool is released
  // after it stops.
  void TearDown() override {
    for (auto it = objects.rbegin(); it != objects.rend(); ++it)
      call_cell(static_cast<object_header*>(*it)->cls->cells[CELL_DELETE], *it, OM_DELETE, 0, nullptr);
    for (where_node* t : trees) host::xowrfret(qis_fixture::where_module::owner(), &t);
    where.stop(host());
    host::wmpoolr(pool);
    qis_test::TearDown();
  }
  // The third item goes in null and comes back holding the new object. Only a non-null result is
  // queued for deletion, so a failed creation does not upset TearDown.
  void* make_style() {
    argument_item items[5] = {make_text_item(KEY_FAMILY, "TEMPLATE", 8), make_text_item(KEY_CLASS, "STYLE", 5),
                              make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                              make_address_item(KEY_STRING_MANAGER, ITEM_OBJECT, manager),
                              make_address_item(KEY_POOL, ITEM_ADDRESS, pool)};
    EXPECT_EQ(qis::wobmth(qis::qisggcb(nullptr)->root, nullptr, OM_NEW_INSTANCE, 5, items), ST_OK);
    if (items[2].address != nullptr) objects.push_back(items[2].address);
    return items[2].address;
  }
  // Unlike a style, a scope is created without a string manager or pool.
  void* make_scope() {
    argument_item items[] = {make_text_item(KEY_FAMILY, "test", 4), make_text_item(KEY_CLASS, "scalars", 7),
                             make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    EXPECT_EQ(qis::wobmth(qis::qisggcb(nullptr)->root, nullptr, OM_NEW_INSTANCE, 3, items), ST_OK);
    if (items[2].address != nullptr) objects.push_back(items[2].address);
    return items[2].address;
  }
  // Uses the same manager that make_style passes to the styles, so a style can expand these
  // handles.
  qis::text_handle handle(const char* s) { return qis::qisstxt(manager, s, static_cast<std::int32_t>(std::strlen(s))); }
  status_t set(void* o, const style_attribute& r) {
    argument_item item = make_address_item(0, ITEM_REFERENCE, const_cast<style_attribute*>(&r));
    return qis::wobmth(o, nullptr, OM_SET_STYLE, 1, &item);
  }
  // Builds a record whose value is already known, in contrast to text_ref and ref, whose values
  // are worked out when a cell is formatted.
  style_attribute parsed(std::int32_t id, const char* text) {
    style_attribute r{};
    r.id = id;
    EXPECT_EQ(tmpl::parseText(manager, &r, text, static_cast<std::int32_t>(std::strlen(text))), 0) << text;
    return r;
  }
  style_attribute text_ref(std::int32_t id, const char* format) {
    style_attribute r{};
    r.id = id;
    r.kind = tmpl::STYLE_TEXT_REF;
    r.value.text.text = handle(format);
    return r;
  }
  // The tests use three sub-kinds: 4 takes expression text in word1, 5 takes a parsed tree, and 6
  // takes a variable name in word1. The unused operand stays null.
  style_attribute ref(std::int32_t id, std::int32_t sub_kind, const char* word1 = nullptr,
                      where_node* tree = nullptr) {
    style_attribute r{};
    r.id = id;
    r.kind = tmpl::STYLE_REF;
    r.value.reference.sub_kind = sub_kind;
    r.value.reference.attribute = word1 != nullptr ? handle(word1) : nullptr;
    r.value.reference.expression = tree;
    return r;
  }
  // Keeps the parsed tree for TearDown to free; the style only refers to it. A failed parse
  // returns null and is not recorded.
  where_node* tree(const std::string& text) {
    where_node* t = qis_fixture::where_module::parse(text);
    if (t != nullptr) trees.push_back(t);
    return t;
  }
  // The cell value must be the first item, with extras such as a scope list after it. The vector
  // is taken by value, so the insertion leaves the caller's copy alone.
  static status_t format(void* o, argument_item value, std::vector<argument_item> more = {}) {
    more.insert(more.begin(), value);
    return qis::wobmth(o, nullptr, OM_FORMAT_VAL, static_cast<std::int32_t>(more.size()), more.data());
  }
  static argument_item number(double v) {
    argument_item i{};
    i.type = ITEM_DOUBLE;
    i.real = v;
    return i;
  }
  // Null means the attribute has no entry at all, which differs from an entry of kind 0, meaning
  // one that was emptied.
  static const style_attribute* found(void* o, std::int32_t id) {
    return qis::style_find(qis::style_of(o)->by_id, static_cast<std::uint32_t>(id));
  }
  // Lists the values of every message 580/n since the test began. Nothing clears them in between,
  // so expected counts are running totals.
  std::vector<std::vector<std::string>> raised(std::int32_t n) {
    std::vector<std::vector<std::string>> out;
    for (const auto& m : host().area<platform::message_state>().raised)
      if (m.set == 580 && m.number == n) out.push_back(m.values);
    return out;
  }
  std::vector<where_node*> trees;
};

TEST_F(format_val_test, nothing_changes_without_deferred_records_or_for_a_value_of_another_type) {
  void* plain = make_style();
  ASSERT_EQ(set(plain, parsed(BACKGROUND, "red")), ST_OK);
  EXPECT_EQ(format(plain, number(3)), ST_OK);
  EXPECT_EQ(found(plain, BACKGROUND)->kind, tmpl::STYLE_COLOR);

  void* s = make_style();
  ASSERT_EQ(set(s, text_ref(BACKGROUND, "$5.")), ST_OK);
  EXPECT_EQ(format(s, make_address_item(0, ITEM_OBJECT, plain)), ST_OK);
  // A deferred record does not appear among the values by id until a format produces something. An
  // object item is skipped without a report, unlike a number given to a character format.
  EXPECT_EQ(found(s, BACKGROUND), nullptr);
  EXPECT_TRUE(raised(60).empty());
}

TEST_F(format_val_test, formats_take_only_values_of_their_own_type) {
  void* s = make_style();
  ASSERT_EQ(set(s, parsed(BACKGROUND, "red")), ST_OK);
  ASSERT_EQ(set(s, text_ref(BACKGROUND, "$5.")), ST_OK);
  // A character format with a number: reported, and the earlier value is
  // replaced with nothing.
  EXPECT_EQ(format(s, number(3)), ST_OK);
  EXPECT_EQ(raised(60), (std::vector<std::vector<std::string>>{{"$5."}}));
  ASSERT_NE(found(s, BACKGROUND), nullptr);
  // The entry remains but its kind is 0, so the red set earlier does not survive a failed format.
  EXPECT_EQ(found(s, BACKGROUND)->kind, 0);
  // The same format with a text value formats it.
  EXPECT_EQ(format(s, make_text_item(0, "blue", 4)), ST_OK);
  // "$5." leaves "blue" as it is, and that text is then parsed as a colour, giving a blue part of
  // 255.
  ASSERT_EQ(found(s, BACKGROUND)->kind, tmpl::STYLE_COLOR);
  EXPECT_EQ(found(s, BACKGROUND)->value.colour.blue, 255);
  // A text handle is expanded with the style's string manager.
  EXPECT_EQ(format(s, make_address_item(0, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(handle("red")))),
            ST_OK);
  ASSERT_EQ(found(s, BACKGROUND)->kind, tmpl::STYLE_COLOR);
  EXPECT_EQ(found(s, BACKGROUND)->value.colour.red, 255);
  EXPECT_EQ(found(s, BACKGROUND)->value.colour.blue, 0);

  void* n = make_style();
  ASSERT_EQ(set(n, text_ref(FONT_SIZE, "BEST6.")), ST_OK);
  EXPECT_EQ(format(n, make_text_item(0, "12", 2)), ST_OK);
  // Two, because the "$5." report from the first half of the test is still in the list.
  EXPECT_EQ(raised(60).size(), 2u);
  EXPECT_EQ(found(n, FONT_SIZE)->kind, 0);
  // An integer item suits a numeric format too: 12 is written through BEST6. and the text is read
  // back as a dimension of 12.
  EXPECT_EQ(format(n, make_int_item(0, 12)), ST_OK);
  ASSERT_EQ(found(n, FONT_SIZE)->kind, tmpl::STYLE_DIMENSION);
  EXPECT_DOUBLE_EQ(found(n, FONT_SIZE)->value.dimension.dimension.number, 12);
}

TEST_F(format_val_test, a_where_expression_over_the_value_gives_its_result_for_each_cell) {
  void* s = make_style();
  where_node* t = tree("_VAL_ > 10");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(set(s, ref(FONT_SIZE, 5, nullptr, t)), ST_OK);
  struct value_case {
    double value;
    double result;
  };
  // The comparison result becomes the font size: 5 > 10 gives 0 and 20 > 10 gives 1. The second
  // pass also shows that one stored tree serves several cells.
  for (const value_case& c : {value_case{5, 0}, value_case{20, 1}}) {
    EXPECT_EQ(format(s, number(c.value)), ST_OK) << c.value;
    ASSERT_EQ(found(s, FONT_SIZE)->kind, tmpl::STYLE_DIMENSION) << c.value;
    EXPECT_DOUBLE_EQ(found(s, FONT_SIZE)->value.dimension.dimension.number, c.result) << c.value;
  }
  // The stored tree itself was never bound to a cell value.
  EXPECT_EQ(t->type, qis_fixture::where_module::parse("_VAL_ > 10")->type);

  // A text value is compared as a text; another name is reported.
  void* k = make_style();
  ASSERT_EQ(set(k, ref(FONT_SIZE, 5, nullptr, tree("_value_ = 'ab'"))), ST_OK);
  EXPECT_EQ(format(k, make_text_item(0, "ab", 2)), ST_OK);
  EXPECT_DOUBLE_EQ(found(k, FONT_SIZE)->value.dimension.dimension.number, 1);
  void* u = make_style();
  ASSERT_EQ(set(u, ref(FONT_SIZE, 5, nullptr, tree("AMOUNT > 1"))), ST_OK);
  (void)format(u, number(2));
  // The status of this format is ignored; what matters is exactly one report, naming AMOUNT.
  EXPECT_EQ(raised(32), (std::vector<std::vector<std::string>>{{"AMOUNT"}}));
}

TEST_F(format_val_test, a_macro_expression_sets_the_value_symbol_first) {
  void* s = make_style();
  ASSERT_EQ(set(s, ref(FONT_SIZE, 4, "_VAL_ > 10")), ST_OK);
  // The wrapped text is parsed once and the tree kept; this host's WHERE
  // resolution knows no RESOLVE function, which is answered as the status
  // and leaves the attribute empty.
  EXPECT_NE(format(s, number(12.5)), ST_OK);
  // The symbol holds the value although evaluation failed, which shows it is set before the
  // expression is evaluated.
  EXPECT_EQ(host().area<platform::macro_variables>().values["_VAL_"], "12.5");
  ASSERT_NE(found(s, FONT_SIZE), nullptr);
  EXPECT_EQ(found(s, FONT_SIZE)->kind, 0);
  // ref() left this pointer null because no tree was given, so a non-null value here is the tree
  // parsed during the first format.
  void* cached = qis::style_of(s)->deferred->value.reference.expression;
  ASSERT_NE(cached, nullptr);
  (void)format(s, make_text_item(0, "abc", 3));
  EXPECT_EQ(host().area<platform::macro_variables>().values["_VAL_"], "abc");
  // The same pointer after a second value means the text was not parsed again; only the symbol
  // changed, from 12.5 to abc.
  EXPECT_EQ(qis::style_of(s)->deferred->value.reference.expression, cached);
}

TEST_F(format_val_test, dynamic_variables_come_from_the_first_scope_that_has_them) {
  void* first = make_scope();
  void* second = make_scope();
  // SIZE exists only in the second scope while the first holds an unrelated name, so finding 14
  // requires going past a scope that lacks it.
  scopes[second]["SIZE"] = make_int_item(0, 14);
  scopes[first]["OTHER"] = make_int_item(0, 9);
  void* list[2] = {first, second};
  argument_item scope_list{};
  // A scope list is an array item: a count and the address of an array of object pointers, which
  // must stay alive during the format calls.
  scope_list.type = ITEM_ARRAY_4;
  scope_list.counted.length = 2;
  scope_list.counted.address = list;

  void* s = make_style();
  ASSERT_EQ(set(s, ref(FONT_SIZE, 6, "SIZE")), ST_OK);
  ASSERT_EQ(set(s, ref(BACKGROUND, 6, "MISSING")), ST_OK);
  // Only the two items given are read.
  EXPECT_EQ(format(s, number(1), {scope_list}), ST_OK);
  ASSERT_EQ(found(s, FONT_SIZE)->kind, tmpl::STYLE_DIMENSION);
  EXPECT_DOUBLE_EQ(found(s, FONT_SIZE)->value.dimension.dimension.number, 14);
  ASSERT_NE(found(s, BACKGROUND), nullptr);
  // MISSING is in neither scope. That empties its attribute but neither fails the call nor stops
  // SIZE from being resolved.
  EXPECT_EQ(found(s, BACKGROUND)->kind, 0);

  // Values of each type become text.
  struct type_case {
    argument_item value;
    double size;
  };
  argument_item real{};
  real.type = ITEM_DOUBLE;
  real.real = 7.5;
  for (const type_case& c : {type_case{make_text_item(0, "9", 1), 9}, type_case{real, 7.5},
                             type_case{make_address_item(0, ITEM_TEXT_HANDLE,
                                                         const_cast<qis::text_handle_data*>(handle("11"))),
                                       11}}) {
    // Replacing the value between calls shows that scopes are searched again on each format. A
    // double of 7.5, for instance, becomes text and is parsed back as a dimension of 7.5.
    scopes[second]["SIZE"] = c.value;
    EXPECT_EQ(format(s, number(1), {scope_list}), ST_OK);
    ASSERT_EQ(found(s, FONT_SIZE)->kind, tmpl::STYLE_DIMENSION) << c.size;
    EXPECT_DOUBLE_EQ(found(s, FONT_SIZE)->value.dimension.dimension.number, c.size);
  }
}

}  // namespace
