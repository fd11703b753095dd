// The template base class: booleans, typed attributes, links, object lists,
// the export of values and booleans, and deletion in shared and own pools.
#include "templates/template_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/supervisor_memory.h"
#include "platform/host.h"
#include "platform/services/host_functions.h"
#include "platform/messages.h"
#include "platform/objects/object_system.h"
#include "platform/pools.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "runtime/text_service.h"
#include "tests/runtime/qis_fixture.h"

namespace {

using qis::text_handle;

// Module entry of the template class. The request argument points to a pointer to the class
// request, and the class name is read by its length. Only the all-lower and all-upper spellings
// are known; other names answer ST_NOT_IN_MODULE.
status_t template_entry(std::int32_t operation, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  if (name == "template" || name == "TEMPLATE") return qis::otmpld(r);
  (void)operation;
  return ST_NOT_IN_MODULE;
}

// A scope of dynamic variables: OM_FIND answers the value kept under a
// name's handle.
std::map<const void*, argument_item> scope_values[2];

// The instance data of a test scope: the index of its map in scope_values.
struct scope_block {
  std::int32_t which;
};

// Takes the name handle in items[0] and puts the answer in items[1], which stays as it was when
// the name is not found. Keys are compared by handle address, so this works only because one
// string manager gives the same handle for the same text.
status_t scope_find(void* object, const method_context* context, std::int32_t, std::int32_t count,
                    argument_item* items) {
  if (count < 2) return ST_TOO_FEW_ITEMS;
  auto& values = scope_values[module_block<scope_block>(object, context)->which];
  auto it = values.find(items[0].address);
  if (it == values.end()) return ST_NOT_FOUND;
  items[1] = it->second;
  return ST_OK;
}

// Defines the test scope class, whose one method row is OM_FIND. The declaration, rows and binds
// are static so that the addresses placed in the definition stay valid after the return; the
// definition itself is only a local.
status_t scope_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  static const qis::class_declaration decl{"TSCOPE", "SCOPE", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0,
                                           0,        0};
  static const method_declaration_row rows[] = {{.method_id = OM_FIND}};
  static const qis::method_to_bind binds[] = {{OM_FIND, &scope_find, BIND_INSTANCE_METHOD}};
  // The instance data size given here reserves the room for the scope_block that scope_find reads.
  qis::class_definition d{&decl, rows, {}, static_cast<std::int32_t>(sizeof(scope_block)), {}, binds};
  return qis::define_class(r, d);
}

// Registers the template and scope modules, makes objects and deletes them at the end. Objects
// made with keep are deleted by TearDown; those made without it must be removed by the test
// itself, or by nobody if their life ends with something else.
class template_test : public qis_test {
 protected:
  void* manager = nullptr;
  std::vector<void*> objects;

  void SetUp() override {
    qis_test::SetUp();
    // Both entries must be registered before the first object is made, since creating an instance
    // names the class and its module by text.
    platform::register_module_entry(host(), "template", &template_entry);
    platform::register_module_entry(host(), "tscope", &scope_entry);
    // The maps are global and keyed by handle addresses, so entries from an earlier test would be
    // stale keys here.
    scope_values[0].clear();
    scope_values[1].clear();
    manager = qis::qisgsm();
    ASSERT_NE(qis::qisggcb(nullptr), nullptr);
  }
  void TearDown() override {
    // Objects go in reverse order of creation, and before the base TearDown, because deleting them
    // still needs the running session.
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) remove(*it);
    qis_test::TearDown();
  }
  // Calls the delete cell of the object's own class directly; a null object is ignored.
  static void remove(void* o) {
    if (o != nullptr)
      call_cell(static_cast<object_header*>(o)->cls->cells[CELL_DELETE], o, OM_DELETE, 0, nullptr);
  }
  // Creates a template through the root object. The pool item is always built but only counted
  // when a pool is given: 5 items with one, 4 without, in which case the template makes its own.
  // The new object comes back in items[2]. With keep false the caller must remove it, and a kept
  // object must not be removed by hand or TearDown would delete it twice.
  void* make(host_pool* pool = nullptr, bool keep = true) {
    argument_item items[5] = {make_text_item(KEY_FAMILY, "TEMPLATE", 8),
                              make_text_item(KEY_CLASS, "TEMPLATE", 8),
                              make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                              make_address_item(KEY_STRING_MANAGER, ITEM_OBJECT, manager),
                              make_address_item(KEY_POOL, ITEM_ADDRESS, pool)};
    EXPECT_EQ(
        qis::wobmth(qis::qisggcb(nullptr)->root, nullptr, OM_NEW_INSTANCE, pool != nullptr ? 5 : 4, items),
        ST_OK);
    if (keep) objects.push_back(items[2].address);
    return items[2].address;
  }
  // Makes or finds the handle of a text in the fixture's string manager. Tests compare these
  // handles by address.
  text_handle handle(const char* s) {
    return qis::qisstxt(manager, s, static_cast<std::int32_t>(std::strlen(s)));
  }
  // Passes the vector's own storage, so answers are written into the caller's items.
  static status_t send(void* o, std::int32_t id, std::vector<argument_item>& items) {
    return qis::wobmth(o, nullptr, id, static_cast<std::int32_t>(items.size()), items.data());
  }
  // Returns the raw byte of the answer, which is the bit's mask and not 1 when the boolean is on.
  // Compare it with zero unless the mask itself is meant.
  std::int32_t boolean(void* t, std::int32_t id) {
    std::vector<argument_item> get{make_boolean_item(static_cast<std::uint16_t>(id), false)};
    EXPECT_EQ(send(t, OM_GET_ATTRIBUTES, get), ST_OK);
    return get[0].boolean.bit;
  }
  // Gives one entry per raised message of set 580 with this number; callers use only the size.
  std::vector<std::int32_t> raised(std::int32_t number) {
    std::vector<std::int32_t> out;
    for (const auto& m : host().area<platform::message_state>().raised)
      if (m.set == 580 && m.number == number) out.push_back(m.number);
    return out;
  }
  // Returns the values of the first matching message only, or an empty list when there is none.
  std::vector<std::string> raised_values(std::int32_t number) {
    for (const auto& m : host().area<platform::message_state>().raised)
      if (m.set == 580 && m.number == number) return m.values;
    return {};
  }
  // A dynamic value: a one-item list {source key, type 66, name}.
  argument_item dynamic(std::int32_t id, std::uint16_t source, const char* name, argument_item* nested) {
    *nested = make_address_item(source, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(handle(name)));
    // The item keeps the address of nested, not a copy, so the caller's nested item has to live
    // until the list has been sent.
    argument_item i{};
    i.key = static_cast<std::uint16_t>(id);
    i.type = ITEM_ITEM_LIST;
    i.counted.length = 1;
    i.counted.address = nested;
    return i;
  }
};

TEST_F(template_test, a_fresh_template_has_bits_2_and_59_on_and_every_other_boolean_off) {
  void* t = make();
  struct row {
    std::int32_t id;
    std::int32_t expected;
  } rows[] = {{KEY_TMPL_FLAG_421, 0x20}, {KEY_295, 0x10}, {KEY_372, 0}, {qis::KEY_611, 0}, {qis::KEY_444, 0}};
  // Bits are counted from the high end of each byte. Bit 2 has the mask 0x80 >> 2 = 0x20; bit 59
  // is bit 3 of byte 7, with the mask 0x80 >> 3 = 0x10.
  for (const row& r : rows) EXPECT_EQ(boolean(t, r.id), r.expected) << r.id;
}

TEST_F(template_test, an_unknown_boolean_id_leaves_the_item_and_writes_580_41) {
  void* t = make();
  std::vector<argument_item> get{make_boolean_item(999, true)};
  // Values planted to show that the call leaves the item untouched. The status is ST_OK all the
  // same, so the message is the only sign of the unknown id.
  get[0].spare = 7;
  EXPECT_EQ(send(t, OM_GET_ATTRIBUTES, get), ST_OK);
  EXPECT_EQ(get[0].boolean.bit, 1);
  EXPECT_EQ(get[0].spare, 7u);
  EXPECT_EQ(raised(41).size(), 1u);
}

TEST_F(template_test, reset_brings_back_the_declared_default_and_clears_the_was_set_bit) {
  void* t = make();
  qis::template_block* b = qis::template_of(t);
  struct row {
    std::int32_t id;
    std::int32_t bit;
    bool set_to;
    std::int32_t after_reset;
  } rows[] = {{KEY_372, 1, true, 0}, {KEY_TMPL_FLAG_421, 2, false, 0x20}, {KEY_295, 59, false, 0x10}};
  // Each boolean is first set to the opposite of its default, so the reset has something to undo.
  for (const row& r : rows) {
    std::vector<argument_item> set{make_boolean_item(static_cast<std::uint16_t>(r.id), r.set_to)};
    EXPECT_EQ(send(t, OM_SET_ATTRIBUTES, set), ST_OK);
    // Setting a boolean to false marks it as set just as true does. The byte is bit / 8, so bit 59
    // is looked up in byte 7.
    EXPECT_NE(b->was_set_bits[r.bit / 8] & qis::bit_mask(r.bit), 0) << r.id;
    EXPECT_EQ(boolean(t, r.id) != 0, r.set_to) << r.id;
    // Reset travels in the same field as on and off, as a special value, through the ordinary set
    // method.
    set[0].boolean.bit = qis::BOOL_RESET;
    EXPECT_EQ(send(t, OM_SET_ATTRIBUTES, set), ST_OK);
    EXPECT_EQ(boolean(t, r.id), r.after_reset) << r.id;
    EXPECT_EQ(b->was_set_bits[r.bit / 8] & qis::bit_mask(r.bit), 0) << r.id;
  }
}

TEST_F(template_test, a_typed_attribute_keeps_one_record_and_counted_data_over_16_bytes_gets_a_buffer) {
  void* t = make();
  qis::template_block* b = qis::template_of(t);
  struct row {
    std::string text;
    bool inline_kept;
  } rows[] = {{"sixteen bytes!!!", true},
              {"seventeen bytes!!", false},
              {"short", true},
              {std::string(300, 'x'), false}};
  // All rows set id 500, so one record goes from inline to buffer, back to inline and to a buffer
  // again. Sixteen bytes is the largest length kept inline and seventeen the first that needs a
  // buffer.
  for (const row& r : rows) {
    std::string caller = r.text;
    std::vector<argument_item> set{
        make_text_item(500, caller.data(), static_cast<std::uint16_t>(caller.size()))};
    ASSERT_EQ(send(t, OM_SET_ATTRIBUTES, set), ST_OK);
    caller.assign(caller.size(), '?');  // the template holds its own copy
    qis::attribute_record* rec = b->attributes;
    // Inline data is recognised by its address: the item then points into its own record.
    EXPECT_EQ(rec->item.counted.address == rec->inline_area, r.inline_kept) << r.text.size();
    std::vector<argument_item> get{make_text_item(500, nullptr, 0)};
    ASSERT_EQ(send(t, OM_GET_ATTRIBUTES, get), ST_OK);
    EXPECT_EQ(std::string(static_cast<const char*>(get[0].counted.address), get[0].counted.length), r.text);
    EXPECT_EQ(get[0].spare, 0u);
  }
  // Four sets of the same id replaced the value each time and left a single record.
  EXPECT_EQ(b->attribute_count, 1u);
}

TEST_F(template_test, get_attributes_marks_missing_typed_attributes_and_records_the_first) {
  void* t = make();
  // The key field is unsigned, so -502 is stored as 65034; the method has to read it as signed to
  // see that it is negative.
  std::vector<argument_item> set{make_int_item(501, 42), make_int_item(static_cast<std::uint16_t>(-502), 9)};
  ASSERT_EQ(send(t, OM_SET_ATTRIBUTES, set), ST_OK);
  // Missing ids stand before and after the ones that exist, which shows that the method goes on
  // after a miss. A missing item has its value zeroed and the status written in its spare field.
  std::vector<argument_item> get{make_int_item(503, 5), make_int_item(501, 0), make_int_item(502, 0),
                                 make_int_item(504, 5)};
  EXPECT_EQ(send(t, OM_GET_ATTRIBUTES, get), qis::ST_ATTRIBUTE_MISSING);
  EXPECT_EQ(get[0].value, 0);
  EXPECT_EQ(get[0].spare, qis::ST_ATTRIBUTE_MISSING);
  EXPECT_EQ(get[1].value, 42);
  EXPECT_EQ(get[2].value, 9);  // set with a negative key: internal, same id
  EXPECT_EQ(get[3].spare, qis::ST_ATTRIBUTE_MISSING);
  auto failures = platform::argument_failures(host());
  ASSERT_EQ(failures.size(), 1u);
  // Of the two missing ids only the first is recorded, and the field named method_id holds that
  // attribute id.
  EXPECT_EQ(failures[0].method_id, 503);
  // Records follow the order of setting, so the second is 502: flag 0 for a negative key, 1 for an
  // ordinary one.
  EXPECT_EQ(qis::template_of(t)->attributes->next->flag, 0u);
  EXPECT_EQ(qis::template_of(t)->attributes->flag, 1u);
}

TEST_F(template_test, value_kind_after_a_text_attribute_goes_to_its_first_inline_word) {
  void* t = make();
  std::vector<argument_item> set{
      make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(handle("T1"))),
      make_int_item(KEY_VALUE_KIND, 3)};
  ASSERT_EQ(send(t, OM_SET_ATTRIBUTES, set), ST_OK);
  qis::template_block* b = qis::template_of(t);
  // The value kind makes no record of its own; it is stored in the record of the text attribute
  // set just before it, so the order of the two items matters.
  EXPECT_EQ(b->attribute_count, 1u);
  EXPECT_EQ(qis::value_kind(b->attributes), 3u);
  // The name is also kept in the template block itself, as the same handle.
  EXPECT_EQ(b->name, handle("T1"));
}

TEST_F(template_test, an_allocation_failure_stops_at_the_item_and_keeps_the_earlier_ones) {
  void* t = make();
  std::vector<argument_item> set{make_int_item(501, 1), make_int_item(502, 2)};
  // The first record and its index node, then nothing.
  host().area<platform::pool_state>().fail_after = 2;
  EXPECT_EQ(send(t, OM_SET_ATTRIBUTES, set), ST_NO_MEMORY);
  // The count of -1 switches the forced failure off again; without this every later allocation, in
  // the checks and in TearDown, could fail.
  host().area<platform::pool_state>().fail_after = -1;
  std::vector<argument_item> get{make_int_item(501, 0), make_int_item(502, 0)};
  EXPECT_EQ(send(t, OM_GET_ATTRIBUTES, get), qis::ST_ATTRIBUTE_MISSING);
  // The items before the failure are not rolled back: 501 keeps its 1, while 502 was never stored.
  EXPECT_EQ(get[0].value, 1);
  EXPECT_EQ(get[1].spare, qis::ST_ATTRIBUTE_MISSING);
}

TEST_F(template_test, links_are_exported_by_handle_or_text_and_missing_names_give_null) {
  void* t = make();
  void* a = make();
  void* c = make();
  // Links are given as a name item followed by an object item. The null name drops its pair, and
  // the closing name without an object makes no link, so two links remain.
  std::vector<argument_item> link{
      make_address_item(0, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(handle("first"))),
      make_address_item(0, ITEM_OBJECT, a),
      make_int_item(qis::KEY_LINK_FLAG, 0),
      make_address_item(0, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(handle("second"))),
      make_address_item(0, ITEM_OBJECT, c),
      make_address_item(0, ITEM_TEXT_HANDLE, nullptr),
      make_address_item(0, ITEM_OBJECT, a),  // null name: skipped
      make_address_item(0, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(handle("odd")))};
  // The flag is read from the boolean part of the item, although the item was made as an integer.
  link[2].boolean.bit = 5;
  ASSERT_EQ(send(t, OM_SET_OBJ, link), ST_OK);
  EXPECT_EQ(qis::template_of(t)->link_count, 2u);
  // Requests also come in pairs: a name, by handle or by text, and a slot for the answer. The
  // slots start with key and type values that the method must overwrite. The last name has no slot
  // and is passed over.
  std::vector<argument_item> ask{
      make_address_item(0, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(handle("first"))),
      make_int_item(7, 7),
      make_text_item(0, "second", 6),
      make_int_item(7, 7),
      make_text_item(0, "never", 5),
      make_int_item(7, 7),
      make_text_item(0, "first", 5)};
  ASSERT_EQ(send(t, OM_EXPORT_OBJ, ask), ST_OK);
  EXPECT_EQ(ask[1].address, a);
  EXPECT_EQ(ask[1].type, ITEM_OBJECT);
  EXPECT_EQ(ask[1].key, 0);
  EXPECT_EQ(ask[3].address, c);
  // An unknown name is no error: its slot becomes a null object and the status stays ST_OK.
  EXPECT_EQ(ask[5].address, nullptr);
  EXPECT_EQ(ask[5].type, ITEM_OBJECT);
  EXPECT_EQ(qis::template_of(t)->links->next->flag, 5u);

  std::vector<argument_item> one{make_text_item(0, "first", 5)};
  // A single item cannot hold both name and slot, so the call is refused, unlike the odd item at
  // the end of a longer list.
  EXPECT_EQ(send(t, OM_EXPORT_OBJ, one), ST_TOO_FEW_ITEMS);
}

TEST_F(template_test, relinking_moves_the_reference_cell_and_deleting_a_linked_template_nulls_the_link) {
  void* t = make();
  // Both targets are deleted within the test, so they are kept out of the fixture's list.
  void* first = make(nullptr, false);
  void* second = make(nullptr, false);
  // Linking under the same name "n" each time replaces the target instead of adding a link.
  auto link_to = [&](void* o) {
    std::vector<argument_item> link{
        make_address_item(0, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(handle("n"))),
        make_address_item(0, ITEM_OBJECT, o)};
    ASSERT_EQ(send(t, OM_SET_OBJ, link), ST_OK);
  };
  auto linked = [&]() {
    std::vector<argument_item> ask{make_text_item(0, "n", 1), make_result_item()};
    EXPECT_EQ(send(t, OM_EXPORT_OBJ, ask), ST_OK);
    return ask[1].address;
  };
  link_to(first);
  link_to(second);
  // The reference cell has left the first target's chain, so deleting that target next must not
  // disturb the link to the second.
  EXPECT_EQ(static_cast<object_header*>(first)->references, nullptr);
  remove(first);
  EXPECT_EQ(linked(), second);
  EXPECT_EQ(qis::template_of(t)->link_count, 1u);
  remove(second);
  // Deleting the linked object clears the link through the target's reference chain. The export
  // still succeeds and gives null instead of a dangling address.
  EXPECT_EQ(linked(), nullptr);
}

TEST_F(template_test, deleting_a_template_takes_its_cells_off_the_chains_of_what_it_links) {
  void* target = make();
  void* t = make(nullptr, false);
  std::vector<argument_item> link{
      make_address_item(0, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(handle("n"))),
      make_address_item(0, ITEM_OBJECT, target)};
  ASSERT_EQ(send(t, OM_SET_OBJ, link), ST_OK);
  EXPECT_NE(static_cast<object_header*>(target)->references, nullptr);
  remove(t);
  // The target outlives the template. A cell left on its chain would point into memory released
  // with the template, and the target's own deletion would follow it.
  EXPECT_EQ(static_cast<object_header*>(target)->references, nullptr);
}

TEST_F(template_test, object_list_walks_the_link_index_in_post_order) {
  void* t = make();
  std::vector<argument_item> empty{make_result_item()};
  ASSERT_EQ(send(t, OM_OBJECT_LIST, empty), ST_OK);
  EXPECT_EQ(empty[0].type, ITEM_OBJECT_LIST);
  // A template without links answers an object list of length 0, not an error.
  EXPECT_EQ(empty[0].counted.length, 0);
  std::vector<void*> targets;
  for (int i = 0; i < 3; ++i) {
    targets.push_back(make());
    std::string name = "link" + std::to_string(i);
    std::vector<argument_item> link{
        make_address_item(0, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(handle(name.c_str()))),
        make_address_item(0, ITEM_OBJECT, targets.back())};
    ASSERT_EQ(send(t, OM_SET_OBJ, link), ST_OK);
  }
  std::vector<argument_item> list{make_result_item()};
  ASSERT_EQ(send(t, OM_OBJECT_LIST, list), ST_OK);
  ASSERT_EQ(list[0].counted.length, 3);
  auto* array = static_cast<void* const*>(list[0].counted.address);
  // Three nodes in a balanced tree: the root comes last.
  auto* root = reinterpret_cast<qis::index_node*>(qis::template_of(t)->link_index);
  // In post order both subtrees come before their root, so with three nodes the root's object is
  // at index 2.
  EXPECT_EQ(array[2], qis::link_cell(root->record)->object);
  std::vector<void*> got(array, array + 3);
  // Post order need not match the order of creation, so both lists are sorted and only their
  // contents are compared.
  std::sort(got.begin(), got.end());
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(got, targets);
  // The array was allocated for the caller from the default pool, and the caller has to free it
  // there.
  kiv::vmfree_handler(v_global_gcb_anchor->default_pool, const_cast<void**>(array), 0, 0);
}

TEST_F(template_test, export_converts_each_request_or_leaves_a_note) {
  void* t = make();
  void* linked = make();
  std::vector<argument_item> set{
      make_text_item(600, "12.6", 4), make_text_item(601, "letters", 7), make_int_item(602, 42),
      make_address_item(603, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(handle("partner")))};
  ASSERT_EQ(send(t, OM_SET_ATTRIBUTES, set), ST_OK);
  std::vector<argument_item> link{
      make_address_item(0, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(handle("partner"))),
      make_address_item(0, ITEM_OBJECT, linked)};
  ASSERT_EQ(send(t, OM_SET_OBJ, link), ST_OK);
  auto request = [](std::uint16_t id, std::uint16_t type) {
    argument_item i{};
    i.key = id;
    i.type = type;
    // The 77 is planted so that a request without a value can be seen to come back as 0.
    i.value = 77;
    return i;
  };
  // The first two items are fixed places: the scope list, empty here, and the address for the
  // exported booleans, null here. Requests start at index 2.
  std::vector<argument_item> items{argument_item{},           make_address_item(0, ITEM_ADDRESS, nullptr),
                                   request(700, ITEM_INT),    request(600, ITEM_INT),
                                   request(601, ITEM_INT),    request(602, ITEM_DOUBLE),
                                   request(602, ITEM_INT),    request(600, ITEM_BYTE),
                                   request(603, ITEM_OBJECT), request(602, ITEM_TEXT_HANDLE)};
  ASSERT_EQ(send(t, OM_EXPORT, items), ST_OK);
  EXPECT_EQ(items[2].spare, qis::EXPORT_NO_VALUE);
  EXPECT_EQ(items[2].value, 0);
  // The text "12.6" is converted to a number and rounded, not cut off, so an integer request gets
  // 13.
  EXPECT_EQ(items[3].value, 13);
  EXPECT_EQ(items[3].spare, 0u);
  EXPECT_EQ(items[4].spare, qis::EXPORT_NO_VALUE);
  // Two requests end with EXPORT_NO_VALUE, but only one message 42 is written.
  EXPECT_EQ(raised(42).size(), 1u);
  EXPECT_DOUBLE_EQ(items[5].real, 42.0);
  EXPECT_EQ(items[6].value, 42);
  EXPECT_EQ(items[6].key, 602);
  // A byte request on a text takes its first character, the 1 of "12.6".
  EXPECT_EQ(items[7].value, '1');
  // The attribute holds the name "partner"; asked for as an object, it is resolved through the
  // link of that name.
  EXPECT_EQ(items[8].address, linked);
  std::string formatted = text(static_cast<text_handle>(items[9].address), manager);
  // Formatting may pad the number with blanks at the end, so they are cut before the comparison.
  EXPECT_EQ(formatted.substr(0, formatted.find_last_not_of(' ') + 1), "42");

  std::vector<argument_item> one{argument_item{}};
  EXPECT_EQ(send(t, OM_EXPORT, one), ST_TOO_FEW_ITEMS);
}

TEST_F(template_test, export_reads_dynamic_values_from_macro_symbols) {
  void* t = make();
  platform::set_macro_variable(host(), "WIDTH", "7.4");
  platform::set_macro_variable(host(), "WORDS", "abc");
  // One nested item for each dynamic value, since each outer item points to its own.
  argument_item nested[5];
  std::vector<argument_item> set{dynamic(610, qis::KEY_SYMBOL_NUMBER, "WIDTH", &nested[0]),
                                 dynamic(611, qis::KEY_SYMBOL_TEXT, "WIDTH", &nested[1]),
                                 dynamic(612, qis::KEY_SYMBOL_NUMBER, "WORDS", &nested[2]),
                                 dynamic(613, 0, "WIDTH", &nested[3]),
                                 dynamic(614, qis::KEY_SYMBOL_TEXT, "NOSUCH", &nested[4])};
  ASSERT_EQ(send(t, OM_SET_ATTRIBUTES, set), ST_OK);
  std::vector<argument_item> items{argument_item{},       make_address_item(0, ITEM_ADDRESS, nullptr),
                                   make_int_item(610, 0), make_int_item(611, 0),
                                   make_int_item(612, 5), make_int_item(613, 5),
                                   make_int_item(614, 5), make_address_item(611, ITEM_TEXT_HANDLE, nullptr)};
  ASSERT_EQ(send(t, OM_EXPORT, items), ST_OK);
  // The number source and the text source both lead from "7.4" to the integer 7.
  EXPECT_EQ(items[2].value, 7);
  EXPECT_EQ(items[3].value, 7);
  EXPECT_EQ(items[4].spare, qis::EXPORT_NO_VALUE);
  // A dynamic value whose source key is 0 gets the note EXPORT_AT_DEFAULT, which differs from the
  // one for a symbol that does not exist or does not convert.
  EXPECT_EQ(items[5].spare, qis::EXPORT_AT_DEFAULT);
  EXPECT_EQ(items[6].spare, qis::EXPORT_NO_VALUE);
  // The same attribute asked for as text keeps the symbol's full "7.4", so the rounding above
  // belongs to the request and not to the stored value.
  EXPECT_EQ(text(static_cast<text_handle>(items[7].address), manager), "7.4");
  // Only the symbol that does not hold a number is reported.
  ASSERT_EQ(raised(166).size(), 1u);
  EXPECT_EQ(raised_values(166), std::vector<std::string>{"WORDS"});
}

TEST_F(template_test, export_asks_the_scopes_in_order_for_dynamic_variables) {
  void* t = make();
  void* scopes[2];
  for (int i = 0; i < 2; ++i) {
    argument_item items[3] = {make_text_item(KEY_FAMILY, "tscope", 6), make_text_item(KEY_CLASS, "scope", 5),
                              make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    ASSERT_EQ(qis::wobmth(qis::qisggcb(nullptr)->root, nullptr, OM_NEW_INSTANCE, 3, items), ST_OK);
    scopes[i] = items[2].address;
    objects.push_back(scopes[i]);
    // The scope's index is written straight into its instance data, found at the class's module
    // block offset from the start of the object.
    reinterpret_cast<scope_block*>(static_cast<char*>(scopes[i]) +
                                   static_cast<object_header*>(scopes[i])->cls->module_block_offset)
        ->which = i;
  }
  // Both scopes know WIDTH, as 9 and as 1, so the answer shows which was asked first. LABEL and
  // ODD exist only in the second and are found only if the search goes on after a scope that
  // answers ST_NOT_FOUND.
  scope_values[0][handle("WIDTH")] = make_int_item(0, 9);
  scope_values[1][handle("WIDTH")] = make_int_item(0, 1);
  scope_values[1][handle("LABEL")] = make_text_item(0, "on", 2);
  scope_values[1][handle("ODD")] = make_address_item(0, ITEM_ADDRESS, nullptr);
  argument_item nested[5];
  std::vector<argument_item> set{dynamic(620, qis::KEY_DYNAMIC_VARIABLE, "WIDTH", &nested[0]),
                                 dynamic(621, qis::KEY_DYNAMIC_VARIABLE, "NOSUCH", &nested[1])};
  ASSERT_EQ(send(t, OM_SET_ATTRIBUTES, set), ST_OK);
  argument_item dyn_label = dynamic(qis::KEY_444, qis::KEY_DYNAMIC_VARIABLE, "LABEL", &nested[2]);
  argument_item dyn_odd = dynamic(KEY_372, qis::KEY_DYNAMIC_VARIABLE, "ODD", &nested[3]);
  // The dynamic booleans are chained by hand from records on the stack. The template's pointer to
  // them is cleared after the export, before TearDown deletes the template.
  qis::attribute_record records[2]{};
  records[0].item = dyn_label;
  records[1].item = dyn_odd;
  records[0].next = &records[1];
  qis::template_of(t)->dynamic_booleans = &records[0];
  argument_item scope_list{};
  scope_list.type = ITEM_OBJECT_LIST;
  scope_list.counted.length = 2;
  scope_list.counted.address = scopes;
  std::uint8_t bits[qis::TEMPLATE_BIT_BYTES] = {};
  std::vector<argument_item> items{scope_list, make_address_item(0, ITEM_ADDRESS, bits),
                                   make_int_item(620, 0), make_int_item(621, 0)};
  ASSERT_EQ(send(t, OM_EXPORT, items), ST_OK);
  qis::template_of(t)->dynamic_booleans = nullptr;
  EXPECT_EQ(items[2].value, 9) << "the first scope that answers";
  EXPECT_EQ(items[3].spare, qis::EXPORT_NO_VALUE);
  // LABEL holds "on" and is tied to KEY_444, which is bit 5, so that bit comes out on.
  EXPECT_NE(bits[0] & qis::bit_mask(5), 0) << "a text variable holding a true word";
  EXPECT_EQ(bits[0] & qis::bit_mask(1), 0) << "an address cannot decide a boolean";
  auto values = raised_values(42);
  ASSERT_EQ(values.size(), 3u);
  // The message names the wanted type as its second value; here it is the address under ODD that
  // could not become a boolean.
  EXPECT_EQ(values[1], "BOOL");
}

TEST_F(template_test, exported_booleans_merge_the_parent_chain_and_apply_dynamic_booleans) {
  void* parent = make();
  void* child = make();
  // The parent is set directly in the block. Bit 1 is then set only in the parent, and bit 2, on
  // by default, is switched off only in the child.
  qis::template_of(child)->parent = parent;
  std::vector<argument_item> set{make_boolean_item(KEY_372, true)};
  ASSERT_EQ(send(parent, OM_SET_ATTRIBUTES, set), ST_OK);
  set[0] = make_boolean_item(KEY_TMPL_FLAG_421, false);
  ASSERT_EQ(send(child, OM_SET_ATTRIBUTES, set), ST_OK);
  struct row {
    const char* value;
    std::int32_t expected_444;
  } rows[] = {{"yes", 1}, {"Y", 0}, {"_off_", 0}, {"True", 1}};
  argument_item nested;
  std::vector<argument_item> dyn{dynamic(qis::KEY_444, qis::KEY_SYMBOL_TEXT, "FLAG", &nested)};
  qis::attribute_record record{};
  record.item = dyn[0];
  qis::template_of(child)->dynamic_booleans = &record;
  // The same template is exported four times while the symbol changes, so the value must be read
  // at each export and not when it was set. Only a whole word counts as true, so "Y" leaves the
  // bit off, as does "_off_".
  for (const row& r : rows) {
    platform::set_macro_variable(host(), "FLAG", r.value);
    std::uint8_t bits[qis::TEMPLATE_BIT_BYTES];
    // The fill 0xAA is 10101010 in every byte. Bit 2 therefore starts on and must come out off,
    // and bit 59 starts off and must come out on, so the export has to write the bytes and cannot
    // merely add bits to them.
    std::memset(bits, 0xAA, sizeof bits);
    std::vector<argument_item> items{argument_item{}, make_address_item(0, ITEM_ADDRESS, bits)};
    ASSERT_EQ(send(child, OM_EXPORT, items), ST_OK);
    EXPECT_NE(bits[0] & qis::bit_mask(1), 0) << "inherited from the parent";
    EXPECT_EQ(bits[0] & qis::bit_mask(2), 0) << "the child's own setting";
    EXPECT_NE(bits[7] & qis::bit_mask(59), 0) << "default";
    EXPECT_EQ((bits[0] & qis::bit_mask(5)) != 0, r.expected_444 != 0) << r.value;
  }
  // Exporting leaves the child's own bits as they were.
  EXPECT_EQ(qis::template_of(child)->was_set_bits[0] & qis::bit_mask(5), 0);
  qis::template_of(child)->dynamic_booleans = nullptr;
}

TEST_F(template_test, exported_booleans_merge_at_most_30_templates) {
  // The exported template itself is one of the 30, so a chain of 30 is merged whole and 31 is the
  // first to pass the limit.
  for (int length : {30, 31, 33}) {
    // Messages add up within a test, so they are cleared to count those of this length alone.
    host().area<platform::message_state>().raised.clear();
    std::vector<void*> chain;
    for (int i = 0; i < length; ++i) {
      chain.push_back(make());
      // Each template gets the next one as its parent, so front() is the child that is exported
      // and back() its farthest ancestor.
      if (i > 0) qis::template_of(chain[static_cast<std::size_t>(i - 1)])->parent = chain.back();
    }
    // Only the farthest sets bit 1: it is merged only when it is among the 30.
    std::vector<argument_item> set{make_boolean_item(KEY_372, true)};
    ASSERT_EQ(send(chain.back(), OM_SET_ATTRIBUTES, set), ST_OK);
    std::uint8_t bits[qis::TEMPLATE_BIT_BYTES] = {};
    std::vector<argument_item> items{argument_item{}, make_address_item(0, ITEM_ADDRESS, bits)};
    ASSERT_EQ(send(chain.front(), OM_EXPORT, items), ST_OK);
    // Passing the limit is reported once, however far the chain goes beyond it, and the export
    // still answers ST_OK.
    EXPECT_EQ(raised(189).size(), length > 30 ? 1u : 0u) << length;
    EXPECT_EQ((bits[0] & qis::bit_mask(1)) != 0, length == 30) << length;
    // The parent addresses were set by hand, so they are taken out again before TearDown deletes
    // the templates one by one.
    for (void* t : chain) qis::template_of(t)->parent = nullptr;
  }
}

TEST_F(template_test, deleting_a_template_in_a_shared_pool_releases_every_block_it_allocated) {
  host_pool* pool = platform::create_pool(host(), nullptr, "shared", false);
  void* other = make();
  // With a pool given, the template does not own it and must free its blocks one at a time when
  // deleted.
  void* t = make(pool, false);
  std::string big(40, 'b');
  // Id 500 first gets 40 bytes, which need a buffer, and then 5 bytes, which fit inline, so a
  // buffer lost in the replacement would show in the final block count.
  std::vector<argument_item> set{make_text_item(500, big.data(), 40), make_int_item(501, 1),
                                 make_text_item(500, "small", 5)};
  ASSERT_EQ(send(t, OM_SET_ATTRIBUTES, set), ST_OK);
  std::vector<argument_item> link{
      make_address_item(0, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(handle("x"))),
      make_address_item(0, ITEM_OBJECT, other)};
  ASSERT_EQ(send(t, OM_SET_OBJ, link), ST_OK);
  EXPECT_GT(platform::pool_blocks(pool), 1u);
  remove(t);
  // Zero blocks means that the object itself, its records, index nodes, buffers and links have all
  // been given back.
  EXPECT_EQ(platform::pool_blocks(pool), 0u);
  // The pool belongs to the test and can go only after the template that lived in it.
  platform::delete_pool(host(), pool);
}

// The object-system and pool calls of a template with a pool of its own,
// in order; each is passed on to the stand-in's routine.
std::vector<std::string> pool_calls;
::host::xobpkpl_slot::type* real_xobpkpl = nullptr;
::host::xobdepd_slot::type* real_xobdepd = nullptr;
::host::xmpoold_slot::type* real_xmpoold = nullptr;
const void* watched = nullptr;  // the template's pool, once known

// Names a pool for the log: "0" for null, "own" for the watched one and "other" for the rest.
std::string pool_name(const void* p) { return p == nullptr ? "0" : p == watched ? "own" : "other"; }
// The first pool passed in is taken as the template's own, so watched must be null before the
// template is made and no other object may be created in between.
status_t record_xobpkpl(void* unused, host_pool* pool) {
  if (watched == nullptr) watched = pool;
  pool_calls.push_back("xobpkpl " + pool_name(pool));
  return real_xobpkpl(unused, pool);
}
status_t record_xobdepd(void* object, std::int32_t flags) {
  pool_calls.push_back("xobdepd");
  return real_xobdepd(object, flags);
}
status_t record_xmpoold(host_pool* pool) {
  pool_calls.push_back("xmpoold " + pool_name(pool));
  return real_xmpoold(pool);
}

// Reads the routine now in the slot before replacing it. In the opposite order the recorder would
// be handed back as the real routine and call itself without end.
template <typename Slot>
typename Slot::type* routine_in(typename Slot::type* replacement, platform::host& h) {
  auto* real = reinterpret_cast<typename Slot::type*>(::host::slot_routine(Slot::table, Slot::index));
  h.set<Slot>(replacement);
  return real;
}

TEST_F(template_test, an_own_pool_is_current_around_the_parent_constructor_and_goes_whole_with_the_template) {
  pool_calls.clear();
  watched = nullptr;
  real_xobpkpl = routine_in<::host::xobpkpl_slot>(&record_xobpkpl, host());
  real_xobdepd = routine_in<::host::xobdepd_slot>(&record_xobdepd, host());
  real_xmpoold = routine_in<::host::xmpoold_slot>(&record_xmpoold, host());
  void* t = make(nullptr, false);
  ASSERT_NE(t, nullptr);
  // The template's pool is made current for the construction and then reset to none, so objects
  // made later do not land in it.
  EXPECT_EQ(pool_calls, (std::vector<std::string>{"xobpkpl own", "xobpkpl 0"}));
  // The object itself lives in the pool, and the pool is no longer current.
  EXPECT_EQ(object_pool(t), qis::template_of(t)->pool);
  EXPECT_EQ(object_pool(t), watched);
  void* plain = make(nullptr, false);
  // A second template gets a pool of its own, which shows that the first one's pool did not stay
  // current.
  EXPECT_NE(object_pool(plain), object_pool(t));
  remove(plain);
  // A dependent registered on the template is released with it.
  std::vector<argument_item> dependent{make_address_item(0, ITEM_OBJECT, make())};
  ASSERT_EQ(send(t, OM_ADD_DEPENDENT, dependent), ST_OK);
  // Making and removing the other templates was logged too, so the log is cleared to hold the
  // deletion alone.
  pool_calls.clear();
  remove(t);
  // The dependents must be released first: the object lives in its own pool, and nothing of it can
  // be read once the pool is deleted.
  EXPECT_EQ(pool_calls, (std::vector<std::string>{"xobdepd", "xmpoold own"}));
}

TEST_F(template_test, a_template_without_a_pool_makes_its_own_and_deletes_it_whole) {
  auto pools_before = host().area<platform::pool_state>().pools.size();
  void* t = make(nullptr, false);
  // Exactly one pool is added for the template, and owns_pool marks it as the template's to
  // delete.
  EXPECT_EQ(host().area<platform::pool_state>().pools.size(), pools_before + 1);
  EXPECT_EQ(qis::template_of(t)->owns_pool, 1);
  std::vector<argument_item> set{make_int_item(501, 1)};
  ASSERT_EQ(send(t, OM_SET_ATTRIBUTES, set), ST_OK);
  remove(t);
  // The count is back where it started, so the pool went with the template and took the attribute
  // record with it.
  EXPECT_EQ(host().area<platform::pool_state>().pools.size(), pools_before);
}

}  // namespace
