// Style templates: storing and exporting attribute records, merging,
// duplicating and deleting styles, and the inheritance and references
// between the elements of style containers.
#include "templates/style_template.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/kernel_memory.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/services/host_functions.h"
#include "platform/messages.h"
#include "platform/objects/object_system.h"
#include "platform/pools.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "templates/style_inheritance.h"
#include "tests/runtime/qis_fixture.h"

namespace {

using qis::text_handle;
using tmpl::style_attribute;

// Class loader entry that SetUp registers under "template". The request arrives as a pointer to a
// pointer, and the class name is counted, so its length bounds the copy. The name is lower-cased
// before it is compared, which lets the "TEMPLATE" and "STYLE" that make() passes match; another
// name is answered with ST_NOT_IN_MODULE.
status_t template_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "template") return qis::otmpld(r);
  if (name == "style") return qis::qistyled(r);
  return ST_NOT_IN_MODULE;
}

constexpr std::int32_t BACKGROUND = 427;  // requires a colour
constexpr std::int32_t FONT_SIZE = 872;   // requires a dimension
constexpr std::int32_t FONT_FACE = 871;
constexpr std::int32_t FREE_ID = 5000;  // accepts every kind

// Fixture for styles driven through their object methods. Whatever is in objects gets deleted in
// TearDown, so a test that deletes a style itself must erase it from the list, and a test that
// obtains a new object by another way than make() or duplicated() must add it.
class style_test : public qis_test {
 protected:
  // String manager behind handle(). Names are looked up by the identity of their handles, so a
  // test has to take its handles from this one manager for two spellings of a name to meet.
  void* manager = nullptr;
  host_pool* pool = nullptr;
  // Styles still to be deleted, oldest first. Each may stand here once and must still be alive
  // when TearDown starts.
  std::vector<void*> objects;

  // The order counts: the base SetUp has to run before host() is used, and the module entry must
  // be registered before make() asks for the STYLE class. The pool comes last and is shared by the
  // styles that make() creates by default.
  void SetUp() override {
    qis_test::SetUp();
    platform::register_module_entry(host(), "template", &template_entry);
    manager = qis::qisgsm();
    ASSERT_NE(qis::qisggcb(nullptr), nullptr);
    ASSERT_EQ(host::wmrpc(&pool, nullptr, 1024, 1024, 0), ST_OK);
  }
  // Deletes in reverse order of creation, so a container made first outlives the elements made
  // after it. The shared pool is released after the styles that live in it, and the base fixture
  // closes down last.
  void TearDown() override {
    for (auto it = objects.rbegin(); it != objects.rend(); ++it)
      call_cell(static_cast<object_header*>(*it)->cls->cells[CELL_DELETE], *it, OM_DELETE, 0, nullptr);
    host::wmpoolr(pool);
    qis_test::TearDown();
  }
  // A style in the test's shared pool (released piece by piece), or in a
  // pool of its own.
  void* make(const char* name = nullptr, bool shared = true) {
    // The pool item stands last on purpose: passing a count of 4 instead of 5 drops it, and the
    // new style then gets a pool of its own.
    argument_item items[5] = {make_text_item(KEY_FAMILY, "TEMPLATE", 8),
                              make_text_item(KEY_CLASS, "STYLE", 5),
                              make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                              make_address_item(KEY_STRING_MANAGER, ITEM_OBJECT, manager),
                              make_address_item(KEY_POOL, ITEM_ADDRESS, pool)};
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failure the address in item 2 decides whether there is an object to
    // register.
    EXPECT_EQ(qis::wobmth(qis::qisggcb(nullptr)->root, nullptr, OM_NEW_INSTANCE, shared ? 5 : 4, items),
              ST_OK);
    void* o = items[2].address;
    if (o != nullptr) {
      objects.push_back(o);
      if (name != nullptr) qis::style_of(o)->base.name = handle(name);
    }
    return o;
  }
  text_handle handle(const char* s) {
    return qis::qisstxt(manager, s, static_cast<std::int32_t>(std::strlen(s)));
  }
  static qis::style_block* S(void* o) { return qis::style_of(o); }

  // Stores one record through OM_SET_STYLE. The item refers to the caller's record, which is often
  // a temporary that ends with the statement, so the address holds good for the length of this
  // call alone.
  status_t set(void* o, const style_attribute& r) {
    argument_item item = make_address_item(0, ITEM_REFERENCE, const_cast<style_attribute*>(&r));
    return qis::wobmth(o, nullptr, OM_SET_STYLE, 1, &item);
  }
  // Builds a record from text as a template would give it. The id is filled in before the parser
  // sees the record; the text must be acceptable, as a refusal fails the test here.
  style_attribute parsed(std::int32_t id, const char* text) {
    style_attribute r{};
    r.id = id;
    EXPECT_EQ(tmpl::parseText(manager, &r, text, static_cast<std::int32_t>(std::strlen(text))), 0) << text;
    return r;
  }
  // Builds a record without the parser, which allows kinds and values that no text is needed for.
  // The word is the value for flags and single characters; for other kinds the caller fills in the
  // value afterwards.
  static style_attribute of_kind(std::int32_t id, std::int32_t kind, std::int32_t word = 0) {
    style_attribute r{};
    r.id = id;
    r.kind = kind;
    r.value.word.value = word;
    return r;
  }
  // Builds a reference. The tests use sub-kind 0 for an attribute of an element settled by
  // qis::reference, 1 for one looked up through the container at export, and 2 for a symbol whose
  // name the caller puts in reference.attribute. Sub-kinds 4 and 6 end up on the deferred list.
  style_attribute ref(std::int32_t id, const char* element, std::int32_t attribute_id,
                      std::int32_t sub_kind = 0) {
    style_attribute r{};
    r.id = id;
    r.kind = tmpl::STYLE_REF;
    r.value.reference.element = element != nullptr ? handle(element) : nullptr;
    r.value.reference.attribute_id = attribute_id;
    r.value.reference.sub_kind = sub_kind;
    return r;
  }
  // OM_DUPLICATE with KEY_169 (and KEY_POOL when a pool is given); the copy
  // is deleted at tear-down.
  void* duplicated(void* s, host_pool* in) {
    // As in make(), the pool item is last so that a count of 2 leaves it out. Item 0 receives the
    // copy.
    argument_item items[3] = {make_result_item(), argument_item{},
                              make_address_item(KEY_POOL, ITEM_ADDRESS, in)};
    items[1].key = KEY_169;
    items[1].counted.address = items;
    EXPECT_EQ(qis::wobmth(s, nullptr, OM_DUPLICATE, in != nullptr ? 3 : 2, items), ST_OK);
    // The copied style alone is registered. Copies of its linked elements are separate objects, so
    // a test that causes them must add them to objects itself.
    if (items[0].address != nullptr) objects.push_back(items[0].address);
    return items[0].address;
  }
  // The object linked under a name, or null.
  void* linked_to(void* container, const char* name) {
    // Null has two causes here: no link under that name, or a link whose cell no longer holds an
    // object.
    qis::attribute_record* l =
        qis::find_indexed(S(container)->base.link_index, qis::name_identity(handle(name)));
    return l != nullptr ? qis::link_cell(l)->object : nullptr;
  }
  // Links through OM_SET_OBJ with the name first and the element second. Later links come earlier
  // in link order, which decides the element that inheritance and reference passes meet first. A
  // failing ASSERT leaves this helper but not the calling test.
  void link(void* container, const char* name, void* element) {
    argument_item items[2] = {
        make_address_item(0, ITEM_TEXT_HANDLE, const_cast<void*>(static_cast<const void*>(handle(name)))),
        make_address_item(0, ITEM_OBJECT, element)};
    ASSERT_EQ(qis::wobmth(container, nullptr, OM_SET_OBJ, 2, items), ST_OK);
  }
  // Exports the ids; answers the items (item 0 is the string set slot).
  std::vector<argument_item> exported(void* o, std::vector<std::int32_t> ids, void* container = nullptr) {
    // One item more than there are ids: item 0 is reserved, so the answer for ids[i] is found at
    // items[i + 1].
    std::vector<argument_item> items(ids.size() + 1);
    // The id travels as the item's key. The value -7 is a marker: if it is still there after the
    // export, the method did not write a value.
    for (std::size_t i = 0; i < ids.size(); ++i)
      items[i + 1] = make_int_item(static_cast<std::uint16_t>(ids[i]), -7);
    if (container != nullptr && items.size() > 1) {
      // The container travels in item 1 of an outer list around the requests.
      std::vector<argument_item> outer = {argument_item{},
                                          make_address_item(KEY_STYLE_CONTAINER, ITEM_OBJECT, container)};
      // Item 0 of the outer list carries the whole request list, including its own reserved item
      // 0, so the answers are written straight into items and the outer list can be dropped
      // afterwards.
      outer[0].type = ITEM_ITEM_LIST;
      outer[0].counted.length = static_cast<std::uint16_t>(items.size());
      outer[0].counted.address = items.data();
      EXPECT_EQ(qis::wobmth(o, nullptr, OM_EXPORT_STYLE, 2, outer.data()), ST_OK);
      return items;
    }
    EXPECT_EQ(qis::wobmth(o, nullptr, OM_EXPORT_STYLE, static_cast<std::int32_t>(items.size()), items.data()),
              ST_OK);
    return items;
  }
  // Collects the value lists of the messages of set 580 with this number, in the order raised. It
  // covers the whole test so far, so a test that repeats a step has to compare against an earlier
  // count.
  std::vector<std::vector<std::string>> raised(std::int32_t number) {
    std::vector<std::vector<std::string>> out;
    for (const auto& m : host().area<platform::message_state>().raised)
      if (m.set == 580 && m.number == number) out.push_back(m.values);
    return out;
  }
  // Supplies the fixture's manager to the base helper. The call is qualified because this overload
  // hides the one in qis_test.
  std::string text(text_handle h) { return qis_test::text(h, manager); }
  static std::vector<std::int32_t> list_ids(const style_attribute* r) {
    std::vector<std::int32_t> out;
    for (; r != nullptr; r = r->next) out.push_back(r->id);
    return out;
  }
};

// ---- storing ----

TEST_F(style_test, storing_an_existing_id_replaces_in_place_and_deferred_kinds_stay_out_of_the_trees) {
  void* s = make("E");
  ASSERT_EQ(set(s, parsed(BACKGROUND, "red")), ST_OK);
  ASSERT_EQ(set(s, parsed(FONT_SIZE, "10pt")), ST_OK);
  ASSERT_EQ(set(s, parsed(BACKGROUND, "blue")), ST_OK);
  // A new record goes to the head of the list while a replaced one keeps its place. Had "blue"
  // been stored as a new record, BACKGROUND would come first and the count would be 3.
  EXPECT_EQ(list_ids(S(s)->attributes), (std::vector<std::int32_t>{FONT_SIZE, BACKGROUND}));
  EXPECT_EQ(S(s)->count, 2u);
  EXPECT_EQ(qis::style_find(S(s)->by_id, BACKGROUND)->value.colour.blue, 255);

  // With id 0 and a name, the record is filed in the by_name tree. The lookup below uses a fresh
  // handle for the same text and still has to find it.
  style_attribute named{};
  named.name = handle("myattr");
  named.kind = tmpl::STYLE_TEXT;
  named.value.text.text = handle("x");
  ASSERT_EQ(set(s, named), ST_OK);
  EXPECT_NE(qis::style_find(S(s)->by_name, qis::name_identity(handle("myattr"))), nullptr);
  style_attribute deferred = ref(FREE_ID, nullptr, 0, 4);
  ASSERT_EQ(set(s, deferred), ST_OK);
  EXPECT_EQ(qis::style_find(S(s)->by_id, FREE_ID), nullptr);
  EXPECT_EQ(list_ids(S(s)->deferred), (std::vector<std::int32_t>{FREE_ID}));
  // Three records count: BACKGROUND, FONT_SIZE and myattr. The deferred reference is on its own
  // list and does not add to the count.
  EXPECT_EQ(S(s)->count, 3u);
  // Neither id nor name: nothing stored.
  ASSERT_EQ(set(s, style_attribute{}), ST_OK);
  EXPECT_EQ(S(s)->count, 3u);
}

TEST_F(style_test, set_property_stores_parsed_values_and_keeps_a_good_value_over_a_refused_one) {
  void* s = make("E");
  argument_item good = make_text_item(FONT_SIZE, "12pt", 4);
  ASSERT_EQ(qis::wobmth(s, nullptr, OM_SET_PROPERTY, 1, &good), ST_OK);
  // "big" is no dimension, yet the method still answers ST_OK, so the status does not tell a
  // caller that a value was refused. The 12 exported below shows that the earlier value was kept.
  argument_item bad = make_text_item(FONT_SIZE, "big", 3);
  ASSERT_EQ(qis::wobmth(s, nullptr, OM_SET_PROPERTY, 1, &bad), ST_OK);
  auto items = exported(s, {FONT_SIZE});
  ASSERT_EQ(items[1].type, ITEM_REFERENCE);
  EXPECT_DOUBLE_EQ(static_cast<tmpl::dimension_part*>(items[1].address)->number, 12.0);
  EXPECT_EQ(qis::wobmth(s, nullptr, OM_SET_PROPERTY, 0, nullptr), ST_OK);
}

// ---- export ----

TEST_F(style_test, export_answers_each_kind_and_notes_what_it_cannot_answer) {
  void* s = make("E");
  style_attribute face = parsed(FONT_FACE, "Arial");
  // The text is given as pointer and length besides what the parser stored; this is the form that
  // export answers as ITEM_TEXT with a counted length, while a record with just a handle comes
  // back as ITEM_TEXT_HANDLE.
  face.value.text.pointer = "Arial";
  face.value.text.length = 5;
  ASSERT_EQ(set(s, parsed(BACKGROUND, "red")), ST_OK);
  ASSERT_EQ(set(s, parsed(674, "3cm")), ST_OK);
  ASSERT_EQ(set(s, face), ST_OK);
  ASSERT_EQ(set(s, parsed(681, "on")), ST_OK);
  ASSERT_EQ(set(s, of_kind(702, tmpl::STYLE_JUST, 'C')), ST_OK);
  ASSERT_EQ(set(s, of_kind(673, tmpl::STYLE_EMPTY)), ST_OK);
  // No reference pass runs in this test, so this record is still an unresolved reference when the
  // export reaches it.
  ASSERT_EQ(set(s, ref(675, "X", 1, 0)), ST_OK);
  // The last four requests have no value to give: 673 is stored as empty, 999 was not stored, 0 is
  // no id, and 675 is the unresolved reference.
  auto items = exported(s, {BACKGROUND, 674, FONT_FACE, 681, 702, 673, 999, 0, 675});
  struct expect {
    std::uint16_t type;
    std::uint32_t note;
  };
  // Entry i belongs to items[i + 1]. An unanswered request keeps the ITEM_INT type it was sent
  // with, so the note in spare is what separates it from a real integer answer such as 681: 0x8038
  // goes with the empty record, 0x8030 with the ones that have no value.
  const expect want[] = {{ITEM_REFERENCE, 0}, {ITEM_REFERENCE, 0}, {ITEM_TEXT, 0},
                         {ITEM_INT, 0},       {ITEM_BYTE, 0},      {ITEM_INT, 0x8038},
                         {ITEM_INT, 0x8030},  {ITEM_INT, 0x8030},  {ITEM_INT, 0x8030}};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i + 1].type, want[i].type);
    EXPECT_EQ(items[i + 1].spare, want[i].note);
  }
  EXPECT_EQ(static_cast<tmpl::style_colour*>(items[1].address)->red, 255);
  EXPECT_DOUBLE_EQ(static_cast<tmpl::dimension_part*>(items[2].address)->number, 3.0);
  EXPECT_EQ(std::string(static_cast<const char*>(items[3].counted.address), items[3].counted.length),
            "Arial");
  EXPECT_EQ(items[4].value, 1);
  EXPECT_EQ(items[5].value, 'C');
  EXPECT_EQ(items[6].value, -7);  // left as the caller gave it
  // The sub-kind 0 reference was consumed: marked for good.
  EXPECT_EQ(qis::style_find(S(s)->by_id, 675)->resolved, 1);
}

TEST_F(style_test, text_handles_go_to_the_string_sets_manager_for_expansion) {
  void* s = make("E");
  style_attribute t{};
  t.id = 694;
  t.kind = tmpl::STYLE_TEXT;
  t.value.text.text = handle("Title");
  ASSERT_EQ(set(s, t), ST_OK);
  argument_item make_set = make_result_item();
  ASSERT_EQ(qis::wobmth(manager, nullptr, OM_STRING_SET, 1, &make_set), ST_OK);
  ASSERT_NE(make_set.address, nullptr);
  // A string set in item 0 asks for the text to be expanded through the set's manager. The key
  // starts as 7 so that the 0 checked below proves that the export wrote it.
  argument_item items[2] = {make_address_item(7, ITEM_ADDRESS, make_set.address), make_int_item(694, 0)};
  ASSERT_EQ(qis::wobmth(s, nullptr, OM_EXPORT_STYLE, 2, items), ST_OK);
  EXPECT_EQ(items[1].type, ITEM_TEXT_HANDLE);
  EXPECT_EQ(text(static_cast<text_handle>(items[1].address)), "Title");
  EXPECT_EQ(items[0].key, 0);  // the expansion succeeded
  // The test created the string set, so it deletes it too, after the expanded text has been read.
  argument_item del = make_address_item(0, ITEM_ADDRESS, make_set.address);
  EXPECT_EQ(qis::wobmth(manager, nullptr, OM_DEL_STRING_SET, 1, &del), ST_OK);
}

TEST_F(style_test, font_sub_attributes_fall_back_to_the_font) {
  void* s = make("E");
  // A single font record is stored and no size or weight of its own. Requests for 872 and 874
  // therefore have to be answered from the fields inside the font: 9pt and bold.
  style_attribute font{};
  font.id = KEY_FONT;
  font.kind = tmpl::STYLE_FONT;
  font.value.font.face = handle("Courier");
  font.value.font.size.number = 9.0;
  font.value.font.size.unit = tmpl::UNIT_PT;
  font.value.font.weight = tmpl::WEIGHT_BOLD;
  ASSERT_EQ(set(s, font), ST_OK);
  auto items = exported(s, {FONT_SIZE, 874, KEY_FONT});
  ASSERT_EQ(items[1].type, ITEM_REFERENCE);
  EXPECT_DOUBLE_EQ(static_cast<tmpl::dimension_part*>(items[1].address)->number, 9.0);
  EXPECT_EQ(items[2].type, ITEM_INT);
  EXPECT_EQ(items[2].value, tmpl::WEIGHT_BOLD);
  EXPECT_EQ(items[3].type, ITEM_REFERENCE);
}

TEST_F(style_test, export_with_fewer_than_two_items_fails) {
  void* s = make("E");
  argument_item one = make_int_item(0, 0);
  EXPECT_EQ(qis::wobmth(s, nullptr, OM_EXPORT_STYLE, 1, &one), ST_TOO_FEW_ITEMS);
  // The outer list has two items and would pass by itself. The failure comes from the inner list,
  // whose one item is the reserved slot, leaving no request.
  argument_item inner[1] = {argument_item{}};
  argument_item outer[2] = {argument_item{}, make_int_item(0, 0)};
  outer[0].type = ITEM_ITEM_LIST;
  outer[0].counted.length = 1;
  outer[0].counted.address = inner;
  EXPECT_EQ(qis::wobmth(s, nullptr, OM_EXPORT_STYLE, 2, outer), ST_TOO_FEW_ITEMS);
}

TEST_F(style_test, cross_element_symbol_and_unsupported_references) {
  void* container = make("C");
  void* other = make("OTHER");
  ASSERT_EQ(set(other, parsed(BACKGROUND, "blue")), ST_OK);
  ASSERT_EQ(qis::inherit(other, other, other), ST_OK);
  link(container, "OTHER", other);
  void* s = make("E");
  ASSERT_EQ(set(s, ref(BACKGROUND, "OTHER", BACKGROUND, 1)), ST_OK);
  ASSERT_EQ(set(s, ref(666, "NOBODY", BACKGROUND, 1)), ST_OK);
  ASSERT_EQ(set(s, ref(668, nullptr, 0, 3)), ST_OK);
  // A sub-kind 2 reference takes its value from the symbol named in reference.attribute. SIZESYM
  // holds "wide" at first, which cannot serve as the dimension that FONT_SIZE requires.
  style_attribute symbol = ref(FONT_SIZE, nullptr, 0, 2);
  symbol.value.reference.attribute = handle("SIZESYM");
  ASSERT_EQ(set(s, symbol), ST_OK);
  platform::set_macro_variable(host(), "SIZESYM", "wide");

  // The container is needed by the sub-kind 1 references: OTHER is found through its links, NOBODY
  // is not.
  auto items = exported(s, {BACKGROUND, 666, 668, FONT_SIZE}, container);
  EXPECT_EQ(items[1].type, ITEM_REFERENCE);
  EXPECT_EQ(static_cast<tmpl::style_colour*>(items[1].address)->blue, 255);
  EXPECT_EQ(items[2].spare, 0x8030u);
  EXPECT_EQ(items[3].spare, 0x8030u);
  EXPECT_EQ(raised(219).size(), 1u);
  // A refused symbol value leaves the record unmarked: a later export tries again.
  EXPECT_EQ(items[4].spare, 0x8030u);
  EXPECT_EQ(qis::style_find(S(s)->by_id, FONT_SIZE)->resolved, 0);
  platform::set_macro_variable(host(), "SIZESYM", "14pt");
  // The second export passes no container. FONT_SIZE now reads "14pt" from the changed symbol,
  // which works because the first refusal left the record open for another try.
  items = exported(s, {FONT_SIZE, BACKGROUND, 666});
  ASSERT_EQ(items[1].type, ITEM_REFERENCE);
  EXPECT_DOUBLE_EQ(static_cast<tmpl::dimension_part*>(items[1].address)->number, 14.0);
  // The cross-element value was copied in and answers without a container;
  // a missing element leaves its record unmarked.
  EXPECT_EQ(items[2].type, ITEM_REFERENCE);
  // The reference record itself was rewritten into a colour record, so later exports no longer
  // depend on OTHER being reachable.
  EXPECT_EQ(qis::style_find(S(s)->by_id, BACKGROUND)->kind, tmpl::STYLE_COLOR);
  EXPECT_EQ(qis::style_find(S(s)->by_id, 666)->resolved, 0);
  // An unknown symbol names itself in 580/72.
  platform::set_macro_variable(host(), "SIZESYM", "");
  style_attribute missing = ref(FONT_SIZE, nullptr, 0, 2);
  missing.value.reference.attribute = handle("NOSUCHSYM");
  ASSERT_EQ(set(s, missing), ST_OK);
  // The answers are ignored on purpose; what counts is the message that the export raises.
  exported(s, {FONT_SIZE});
  ASSERT_EQ(raised(72).size(), 1u);
  EXPECT_EQ(raised(72)[0], (std::vector<std::string>{"NOSUCHSYM"}));
}

// ---- merge, duplicate, delete ----

TEST_F(style_test, merge_inherits_from_the_given_style_and_own_values_win) {
  void* base = make("BASE");
  ASSERT_EQ(set(base, parsed(BACKGROUND, "red")), ST_OK);
  ASSERT_EQ(set(base, parsed(FONT_SIZE, "8pt")), ST_OK);
  void* s = make("E");
  ASSERT_EQ(set(s, parsed(BACKGROUND, "blue")), ST_OK);
  // BASE has red and 8pt, the merging style has blue. Afterwards the style answers 8pt from BASE
  // and keeps its own blue, with BASE recorded as its from element.
  argument_item from = make_address_item(0, ITEM_OBJECT, base);
  ASSERT_EQ(qis::wobmth(s, nullptr, OM_MERGE, 1, &from), ST_OK);
  EXPECT_EQ(S(s)->from_element, base);
  EXPECT_EQ(qis::style_find(S(s)->by_id, FONT_SIZE)->value.dimension.dimension.number, 8.0);
  EXPECT_EQ(qis::style_find(S(s)->by_id, BACKGROUND)->value.colour.blue, 255);
  // A merge with an object that is no style changes nothing.
  void* plain = make("P");
  // The string manager serves as a real object of another class. The merge answers ST_OK for it,
  // so the untouched from_element is the evidence that nothing happened.
  argument_item not_style = make_address_item(0, ITEM_OBJECT, manager);
  EXPECT_EQ(qis::wobmth(plain, nullptr, OM_MERGE, 1, &not_style), ST_OK);
  EXPECT_EQ(S(plain)->from_element, nullptr);
}

TEST_F(style_test, duplicate_copies_records_given_by_id_and_by_name_and_linked_elements) {
  void* s = make("C");
  ASSERT_EQ(set(s, parsed(BACKGROUND, "red")), ST_OK);
  style_attribute named{};
  named.name = handle("myattr");
  named.kind = tmpl::STYLE_TEXT;
  named.value.text.text = handle("x");
  ASSERT_EQ(set(s, named), ST_OK);
  ASSERT_EQ(set(s, ref(FREE_ID, nullptr, 0, 6)), ST_OK);
  // A symbol reference that has parsed its value into a scratch record: the
  // copy must not share the scratch record (both styles free their own).
  style_attribute symbol = ref(FONT_SIZE, nullptr, 0, 2);
  symbol.value.reference.attribute = handle("DUPSYM");
  ASSERT_EQ(set(s, symbol), ST_OK);
  platform::set_macro_variable(host(), "DUPSYM", "3pt");
  // The export is what makes the symbol reference parse "3pt" into its scratch record; without
  // this step the check on the copy below would pass without testing anything.
  ASSERT_EQ(exported(s, {FONT_SIZE})[1].type, ITEM_REFERENCE);
  ASSERT_NE(qis::style_find(S(s)->by_id, FONT_SIZE)->value.reference.scratch, nullptr);
  void* element = make("EL");
  ASSERT_EQ(set(element, parsed(FONT_SIZE, "7pt")), ST_OK);
  link(s, "EL", element);
  void* copy = duplicated(s, pool);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(S(copy)->base.name, S(s)->base.name);
  EXPECT_NE(qis::style_find(S(copy)->by_id, BACKGROUND), nullptr);
  EXPECT_EQ(qis::style_find(S(copy)->by_id, FONT_SIZE)->value.reference.scratch, nullptr);
  EXPECT_NE(qis::style_find(S(copy)->by_name, qis::name_identity(handle("myattr"))), nullptr);
  EXPECT_EQ(list_ids(S(copy)->deferred), (std::vector<std::int32_t>{FREE_ID}));
  void* element_copy = linked_to(copy, "EL");
  ASSERT_NE(element_copy, nullptr);
  EXPECT_NE(element_copy, element);
  // The copied element is an object in its own right and is not deleted along with the copied
  // container, so it is registered here.
  objects.push_back(element_copy);
  EXPECT_NE(qis::style_find(S(element_copy)->by_id, FONT_SIZE), nullptr);
}

TEST_F(style_test, duplicate_with_key_169_copies_every_linked_element_the_parent_container_included) {
  void* parent = make("P");
  ASSERT_EQ(set(parent, parsed(BACKGROUND, "blue")), ST_OK);
  void* element = make("EL", false);  // in a pool of its own
  ASSERT_EQ(set(element, parsed(FONT_SIZE, "7pt")), ST_OK);
  void* container = make("C");
  link(container, "PARENT", parent);
  // The parent is both linked under a name and set as the parent container. The copy must still
  // treat it as an ordinary linked element and duplicate it.
  S(container)->base.parent = parent;
  link(container, "EL", element);
  // Made in its own pool, linked and then deleted, so that the container is left with a link that
  // has no object behind it. Erasing it from objects keeps TearDown from deleting it a second
  // time.
  void* gone = make("GONE", false);
  link(container, "GONE", gone);
  call_cell(static_cast<object_header*>(gone)->cls->cells[CELL_DELETE], gone, OM_DELETE, 0, nullptr);
  objects.erase(std::find(objects.begin(), objects.end(), gone));
  // Without a pool item the method has to choose the pool for each element's copy, which the pool
  // checks below look at: EL has its own pool and P lives in the shared one.
  void* copy = duplicated(container, nullptr);
  ASSERT_NE(copy, nullptr);
  void* parent_copy = linked_to(copy, "PARENT");
  ASSERT_NE(parent_copy, nullptr);
  objects.push_back(parent_copy);
  EXPECT_NE(parent_copy, parent);
  EXPECT_EQ(qis::style_find(S(parent_copy)->by_id, BACKGROUND)->value.colour.blue, 255);
  void* element_copy = linked_to(copy, "EL");
  ASSERT_NE(element_copy, nullptr);
  objects.push_back(element_copy);
  // Each copy is made in the pool its element lives in.
  EXPECT_EQ(object_pool(element_copy), S(element)->base.pool);
  EXPECT_EQ(object_pool(parent_copy), pool);
  EXPECT_NE(qis::style_find(S(element_copy)->by_id, FONT_SIZE), nullptr);
  // A link whose object was deleted has nothing to copy.
  EXPECT_EQ(linked_to(copy, "GONE"), nullptr);
}

TEST_F(style_test, delete_in_a_shared_pool_frees_own_memory_and_leaves_shared_objects_alone) {
  // Parent container and linked element survive the container's delete;
  // the fixture fails the test on any block left in a pool or freed twice.
  void* parent = make("P");
  void* element = make("EL");
  ASSERT_EQ(set(element, parsed(BACKGROUND, "red")), ST_OK);
  void* child = make("EL2");  // no records: shares the trees of its from element
  S(child)->from_name = handle("EL");
  void* container = make("C");
  link(container, "EL", element);
  link(container, "EL2", child);
  S(container)->base.parent = parent;
  ASSERT_EQ(qis::pinherit(container, container), ST_OK);
  // Equal pointers, not just equal contents: an element without records uses its from element's
  // tree directly.
  EXPECT_EQ(S(child)->by_id, S(element)->by_id);
  // Storing into the sharing element gives it trees of its own first.
  ASSERT_EQ(set(child, parsed(FONT_SIZE, "4pt")), ST_OK);
  // The first store had to give the child separate trees. They start from what was inherited, so
  // BACKGROUND is still found in the child, while the new FONT_SIZE must not show up in EL.
  EXPECT_NE(S(child)->by_id, S(element)->by_id);
  EXPECT_EQ(qis::style_find(S(element)->by_id, FONT_SIZE), nullptr);
  EXPECT_NE(qis::style_find(S(child)->by_id, BACKGROUND), nullptr);
  // The container is deleted in mid-test and taken off the list, so that the checks after it look
  // at EL while its former container is gone.
  call_cell(static_cast<object_header*>(container)->cls->cells[CELL_DELETE], container, OM_DELETE, 0,
            nullptr);
  objects.erase(std::find(objects.begin(), objects.end(), container));
  EXPECT_NE(S(element)->by_id, nullptr);
  EXPECT_EQ(qis::style_find(S(element)->by_id, BACKGROUND)->value.colour.red, 255);
}

// ---- inheritance ----

class inheritance_test : public style_test {
 protected:
  void* container = nullptr;
  void SetUp() override {
    style_test::SetUp();
    container = make("C");
  }
  // The from name is merely noted here; it is turned into from_element when inheritance runs. That
  // allows an element to name one that is created later, as the cycle test does.
  void* element(const char* name, const char* from = nullptr, void* in = nullptr) {
    void* e = make(name);
    if (from != nullptr) S(e)->from_name = handle(from);
    link(in != nullptr ? in : container, name, e);
    return e;
  }
  // A record on the element's list, as a restore leaves it: the trees are
  // made by the inheritance.
  status_t put(void* e, const style_attribute& r) {
    // The record comes from the style's own allocator, so it belongs to the style and goes away
    // with it.
    auto* copy = static_cast<style_attribute*>(qis::template_allocate(&S(e)->base, sizeof(style_attribute)));
    if (copy == nullptr) return ST_NO_MEMORY;
    *copy = r;
    // The link must be set after the record is copied, since the copy overwrites next. The record
    // is put at the head without a search for its id, so a test should not put the same id twice
    // on one element.
    copy->next = S(e)->attributes;
    S(e)->attributes = copy;
    ++S(e)->count;
    return ST_OK;
  }
  // Looks in the by_id tree, which holds inherited records as well as own ones, and not in the
  // attribute list.
  static const style_attribute* at(void* e, std::int32_t id) {
    return qis::style_find(S(e)->by_id, static_cast<std::uint32_t>(id));
  }
};

TEST_F(inheritance_test, own_values_win_local_records_stay_home_and_empty_elements_share_trees) {
  void* base = element("BASE");
  ASSERT_EQ(put(base, parsed(BACKGROUND, "red")), ST_OK);
  ASSERT_EQ(put(base, parsed(FONT_SIZE, "8pt")), ST_OK);
  style_attribute local = parsed(674, "1cm");
  // A record marked local is for its own element: BASE answers 674 afterwards, but DERIVED does
  // not inherit it.
  local.local = 1;
  ASSERT_EQ(put(base, local), ST_OK);
  void* derived = element("DERIVED", "BASE");
  ASSERT_EQ(put(derived, parsed(BACKGROUND, "blue")), ST_OK);
  void* bare = element("BARE", "BASE");
  ASSERT_EQ(qis::pinherit(container, container), ST_OK);
  EXPECT_EQ(at(derived, BACKGROUND)->value.colour.blue, 255);
  EXPECT_EQ(at(derived, FONT_SIZE)->value.dimension.dimension.number, 8.0);
  EXPECT_EQ(at(derived, 674), nullptr);
  EXPECT_NE(at(base, 674), nullptr);
  // BARE has no records, so it can point at BASE's tree. DERIVED has one of its own and needs a
  // separate tree.
  EXPECT_EQ(S(bare)->by_id, S(base)->by_id);
  EXPECT_NE(S(derived)->by_id, S(base)->by_id);
}

TEST_F(inheritance_test, namesake_inherits_from_the_parent_container_and_without_one_is_reported) {
  void* parent = make("P");
  void* upper = element("HEAD", nullptr, parent);
  ASSERT_EQ(put(upper, parsed(BACKGROUND, "red")), ST_OK);
  S(container)->base.parent = parent;
  // An element that names itself as its source means the element of the same name in the parent
  // container, so this HEAD inherits from the upper one.
  void* head = element("HEAD", "HEAD");
  ASSERT_EQ(put(head, parsed(FONT_SIZE, "9pt")), ST_OK);
  style_attribute local = parsed(674, "1cm");
  local.local = 1;
  ASSERT_EQ(put(head, local), ST_OK);
  ASSERT_EQ(qis::pinherit(container, container), ST_OK);
  EXPECT_EQ(S(head)->from_element, upper);
  EXPECT_NE(at(head, BACKGROUND), nullptr);
  EXPECT_NE(at(head, FONT_SIZE), nullptr);
  // HEAD's own local record is missing from its tree too. This differs from the BASE element of
  // the test above, which inherits from nothing and keeps its local record.
  EXPECT_EQ(at(head, 674), nullptr);
  EXPECT_TRUE(raised(186).empty());

  // The same self-naming in a container without a parent leaves nothing to inherit from: message
  // 186 names the element, which still gets a tree with its own values.
  void* alone = make("ALONE");
  void* lone = element("LONE", "LONE", alone);
  ASSERT_EQ(put(lone, parsed(FONT_SIZE, "9pt")), ST_OK);
  ASSERT_EQ(qis::pinherit(alone, alone), ST_OK);
  ASSERT_EQ(raised(186).size(), 1u);
  EXPECT_EQ(raised(186)[0], (std::vector<std::string>{"LONE"}));
  EXPECT_NE(at(lone, FONT_SIZE), nullptr);
}

TEST_F(inheritance_test, a_cycle_of_from_names_is_reported_and_broken) {
  void* a = element("A", "B");
  void* b = element("B", "A");
  ASSERT_EQ(put(a, parsed(BACKGROUND, "red")), ST_OK);
  ASSERT_EQ(put(b, parsed(FONT_SIZE, "8pt")), ST_OK);
  ASSERT_EQ(qis::pinherit(container, container), ST_OK);
  // B, linked last, is first in link order: settling it meets it again
  // through A; A keeps only its own values and B inherits from A.
  ASSERT_EQ(raised(190).size(), 1u);
  EXPECT_EQ(raised(190)[0], (std::vector<std::string>{"B"}));
  // The cycle is cut at A by clearing both the from name and the from element, so a later pass
  // does not run into it again.
  EXPECT_EQ(S(a)->from_element, nullptr);
  EXPECT_EQ(S(a)->from_name, nullptr);
  EXPECT_EQ(at(a, FONT_SIZE), nullptr);
  EXPECT_NE(at(b, BACKGROUND), nullptr);
  EXPECT_NE(at(b, FONT_SIZE), nullptr);
}

TEST_F(inheritance_test, a_replacing_element_of_the_child_stands_in_for_the_parents_element) {
  void* parent = make("P");
  void* original = element("BOX", nullptr, parent);
  ASSERT_EQ(put(original, parsed(BACKGROUND, "red")), ST_OK);
  void* user = element("USER", nullptr, parent);
  ASSERT_EQ(put(user, ref(BACKGROUND, "BOX", BACKGROUND)), ST_OK);
  S(container)->base.parent = parent;
  void* replacement = element("BOX");
  S(replacement)->replace = 1;
  ASSERT_EQ(put(replacement, parsed(BACKGROUND, "blue")), ST_OK);
  // The call is made on the child container, yet it settles the parent's elements as well: BOX in
  // the parent ends up with the replacement's blue instead of its own red.
  ASSERT_EQ(qis::pinherit(container, container), ST_OK);
  EXPECT_EQ(at(original, BACKGROUND)->value.colour.blue, 255);
  // USER sits in the parent and refers to BOX there. Since that BOX already has the replacement's
  // value, the reference resolves to blue.
  qis::reference(container, container, manager);
  EXPECT_EQ(at(user, BACKGROUND)->kind, tmpl::STYLE_COLOR);
  EXPECT_EQ(at(user, BACKGROUND)->value.colour.blue, 255);
}

// ---- references ----

TEST_F(inheritance_test, references_resolve_through_chains_and_report_what_they_cannot) {
  void* v = element("V");
  ASSERT_EQ(put(v, parsed(BACKGROUND, "red")), ST_OK);
  style_attribute size_text{};
  size_text.id = FREE_ID;
  size_text.kind = tmpl::STYLE_TEXT;
  size_text.value.text.text = handle("12pt");
  ASSERT_EQ(put(v, size_text), ST_OK);
  style_attribute word_text = size_text;
  word_text.id = FREE_ID + 1;
  word_text.value.text.text = handle("large");
  ASSERT_EQ(put(v, word_text), ST_OK);
  ASSERT_EQ(put(v, of_kind(FREE_ID + 2, tmpl::STYLE_EMPTY)), ST_OK);

  void* r1 = element("R1");
  ASSERT_EQ(put(r1, ref(BACKGROUND, "V", BACKGROUND)), ST_OK);  // to a value
  void* r2 = element("R2");
  ASSERT_EQ(put(r2, ref(BACKGROUND, "R1", BACKGROUND)), ST_OK);   // to a reference
  // The kind is decided by the id that refers, not by the one referred to: "12pt" is plain text in
  // V but becomes the dimension 12 under FONT_SIZE.
  ASSERT_EQ(put(r2, ref(FONT_SIZE, "V", FREE_ID)), ST_OK);        // text parsed as a dimension
  ASSERT_EQ(put(r2, ref(673, "V", FREE_ID + 1)), ST_OK);          // no number in the text
  ASSERT_EQ(put(r2, ref(666, "V", FREE_ID + 2)), ST_OK);          // empty, colour required
  ASSERT_EQ(put(r2, ref(FREE_ID + 9, "V", FREE_ID + 2)), ST_OK);  // empty, any kind
  ASSERT_EQ(put(r2, ref(668, "NOBODY", 1)), ST_OK);
  ASSERT_EQ(put(r2, ref(669, "V", 4444)), ST_OK);
  // X and Y refer to each other, so neither can reach a value.
  void* x = element("X");
  void* y = element("Y");
  ASSERT_EQ(put(x, ref(FREE_ID, "Y", FREE_ID)), ST_OK);
  ASSERT_EQ(put(y, ref(FREE_ID, "X", FREE_ID)), ST_OK);
  ASSERT_EQ(qis::pinherit(container, container), ST_OK);
  // References are resolved after inheritance, because the records laid down by put() are not in
  // the trees before that.
  qis::reference(container, container, manager);

  EXPECT_EQ(at(r1, BACKGROUND)->kind, tmpl::STYLE_COLOR);
  EXPECT_EQ(at(r2, BACKGROUND)->kind, tmpl::STYLE_COLOR);
  EXPECT_EQ(at(r2, BACKGROUND)->value.colour.red, 255);
  EXPECT_EQ(at(r2, FONT_SIZE)->kind, tmpl::STYLE_DIMENSION);
  EXPECT_DOUBLE_EQ(at(r2, FONT_SIZE)->value.dimension.dimension.number, 12.0);
  // A reference that fails keeps its kind and still has resolved set to 1. The mark means that the
  // record is finished with, so code that needs a value has to check the kind as well.
  EXPECT_EQ(at(r2, 673)->kind, tmpl::STYLE_REF);
  EXPECT_EQ(at(r2, 673)->resolved, 1);
  EXPECT_EQ(at(r2, 666)->kind, tmpl::STYLE_REF);
  EXPECT_EQ(at(r2, 666)->resolved, 1);
  EXPECT_EQ(at(r2, FREE_ID + 9)->kind, tmpl::STYLE_EMPTY);
  EXPECT_EQ(raised(224).size(), 1u);
  // The label joins the container C, the element referred to (V) and the selector of the referring
  // id 673, not that of the text's id.
  EXPECT_EQ(raised(224)[0],
            (std::vector<std::string>{"C.V(" + std::string(host::wobsels(673, nullptr)) + ")"}));
  EXPECT_EQ(raised(206).size(), 1u);
  EXPECT_EQ(raised(207).size(), 1u);
  EXPECT_EQ(raised(208).size(), 1u);
  EXPECT_EQ(at(x, FREE_ID)->resolved, 1);
  EXPECT_EQ(at(y, FREE_ID)->resolved, 1);
  // The mark that detects the loop has to be taken back once the pass is over.
  EXPECT_EQ(at(x, FREE_ID)->in_progress, 0);
}

TEST_F(inheritance_test, a_chain_longer_than_twenty_references_is_cut_and_reported) {
  // Linked from the end so that E0, at the head of the chain, comes first
  // in link order.
  std::vector<void*> e(23);
  for (int i = 22; i >= 0; --i) {
    std::string name = "E" + std::to_string(i);
    e[static_cast<std::size_t>(i)] = element(name.c_str());
  }
  // E0 to E21 each refer to the next element and E22 holds the value, which makes 22 references in
  // a row against a limit of 20.
  for (int i = 0; i < 22; ++i) {
    std::string next = "E" + std::to_string(i + 1);
    ASSERT_EQ(put(e[static_cast<std::size_t>(i)], ref(FREE_ID, next.c_str(), FREE_ID)), ST_OK);
  }
  ASSERT_EQ(put(e[22], parsed(BACKGROUND, "red")), ST_OK);
  ASSERT_EQ(put(e[22], of_kind(FREE_ID, tmpl::STYLE_BOOLEAN, 1)), ST_OK);
  ASSERT_EQ(qis::pinherit(container, container), ST_OK);
  qis::reference(container, container, manager);
  // Starting from E0, the cut marks the references up to E20 as finished, so they are not followed
  // again and one message stands for the whole chain.
  ASSERT_EQ(raised(209).size(), 1u);
  EXPECT_EQ(raised(209)[0],
            (std::vector<std::string>{"C.E1(" + std::string(host::wobsels(FREE_ID, nullptr)) + ")", "20"}));
  EXPECT_EQ(at(e[0], FREE_ID)->kind, tmpl::STYLE_REF);
  EXPECT_EQ(at(e[0], FREE_ID)->resolved, 1);
  EXPECT_EQ(at(e[20], FREE_ID)->resolved, 1);
  // E21, past the cut, still resolves to E22's value.
  EXPECT_EQ(at(e[21], FREE_ID)->kind, tmpl::STYLE_BOOLEAN);
}

TEST_F(inheritance_test, reference_label_names_container_element_and_attribute) {
  style_attribute r = ref(FREE_ID, "ELEM", 0);
  // An attribute given by name appears in quotes in the label, unlike one given by id, which
  // appears as its selector.
  r.value.reference.attribute = handle("myattr");
  char area[64];
  std::int32_t n = qis::doError(container, area, sizeof area, &r);
  EXPECT_EQ(std::string(area, static_cast<std::size_t>(n)), "C.ELEM(\"myattr\")");
  // The area size bounds the label: with room for 4 characters it is cut and 4 is returned. The
  // returned length is what tells where the text ends.
  n = qis::doError(container, area, 4, &r);
  EXPECT_EQ(n, 4);
}

}  // namespace

// ---- inspect ----

namespace inspect_cases {

// The item works both ways: it takes in the caller's text and comes back with the address and
// length of the result. The result is copied into a string at once, so the tests do not depend on
// how long that storage lasts.
std::string inspected(void* s, const std::string& before) {
  argument_item item = make_text_item(0, before.data(), static_cast<std::uint16_t>(before.size()));
  EXPECT_EQ(qis::wobmth(s, nullptr, OM_INSPECT, 1, &item), ST_OK);
  EXPECT_EQ(item.type, ITEM_TEXT);
  return std::string(static_cast<const char*>(item.counted.address), item.counted.length);
}

// The expected form of one listing entry. The newline follows the key and there is none after the
// value, so entries run directly into each other.
std::string line(const char* selector, const char* value) {
  return std::string("<key><var type='string'>") + selector + "</var></key>\n" + value;
}

}  // namespace inspect_cases

TEST_F(style_test, inspect_lists_the_answered_attributes_after_the_callers_text) {
  using inspect_cases::line;
  void* s = make("E", false);
  // The listing shows selector names, so the three expected ones are given known names. The
  // attributes are then stored in another order than the one they are listed in.
  platform::set_selector_name(host(), FONT_FACE, "FONT_FACE");
  platform::set_selector_name(host(), 702, "JUST");
  platform::set_selector_name(host(), 681, "FLAG");
  style_attribute face = parsed(FONT_FACE, "Arial");
  face.value.text.pointer = "Arial";
  face.value.text.length = 5;
  ASSERT_EQ(set(s, face), ST_OK);
  ASSERT_EQ(set(s, parsed(681, "on")), ST_OK);
  ASSERT_EQ(set(s, of_kind(702, tmpl::STYLE_JUST, 'C')), ST_OK);
  // At its default, and not among the inspected ids: neither is listed.
  ASSERT_EQ(set(s, of_kind(673, tmpl::STYLE_EMPTY)), ST_OK);
  ASSERT_EQ(set(s, of_kind(FREE_ID, tmpl::STYLE_BOOLEAN, 1)), ST_OK);
  // In the order of the inspected ids: 871 ... 702 ... 681.
  EXPECT_EQ(inspect_cases::inspected(s, "before\n"),
            "before\n" + line("FONT_FACE", "Arial") + line("JUST", "C") + line("FLAG", "1"));
  // A style with nothing to answer hands the caller's text back.
  EXPECT_EQ(inspect_cases::inspected(make("F", false), "only"), "only");
}

TEST_F(style_test, inspect_keeps_its_listing_within_its_room_and_ends_on_a_whole_line) {
  void* s = make("E", false);
  // Static because the records are given a pointer to these characters and the style is deleted in
  // TearDown, after the test's locals are gone.
  static const std::string long_text(1000, 'v');
  // Forty inspected attributes, each a text of 1000 characters: more than
  // the listing's room of 32767 characters.
  const std::int32_t ids[] = {694, 695, 696, 697, 698, 699, 700, 703, 704, 676, 679, 3682, 984, 678,
                              1827, 1859, 1860, 1861, 1862, 2296, 2297, 551, 2332, 2924, 791, 809, 2930,
                              2892, 3189, 3434, 667, 673, 674, 675, 1581, 683, 684, 686, 690, 1799};
  for (std::int32_t id : ids) {
    style_attribute r = of_kind(id, tmpl::STYLE_TEXT);
    r.value.text.pointer = long_text.data();
    r.value.text.length = static_cast<std::int32_t>(long_text.size());
    ASSERT_EQ(set(s, r), ST_OK);
  }
  const std::string listing = inspect_cases::inspected(s, "");
  EXPECT_LE(listing.size(), 32767u);
  // An entry takes 37 characters of markup, the selector name and 1000 characters of value, so at
  // most 31 fit. The lower bound catches a listing that stops well before its room is used up, and
  // the last 1000 characters show that the final value is whole.
  EXPECT_GT(listing.size(), 30000u);
  EXPECT_EQ(listing.substr(listing.size() - 1000), long_text);
}

TEST_F(inheritance_test, a_setting_equal_to_the_inherited_value_is_reported_when_asked) {
  platform::set_selector_name(host(), BACKGROUND, "BACKGROUND");
  void* base = element("BASE");
  ASSERT_EQ(put(base, parsed(BACKGROUND, "red")), ST_OK);
  ASSERT_EQ(put(base, parsed(FONT_SIZE, "8pt")), ST_OK);
  style_attribute local = parsed(674, "1cm");
  local.local = 1;
  ASSERT_EQ(put(base, local), ST_OK);
  struct report_case {
    bool asked;
    std::vector<std::vector<std::string>> reports;
  };
  // Without the session flag nothing is reported. With it, one of DERIVED's three settings is:
  // BACKGROUND, named "Background" in the message. FONT_SIZE is 10pt against 8pt, and 674 is not
  // inherited at all.
  const report_case cases[] = {{false, {}}, {true, {{"Background", "DERIVED"}}}};
  for (const report_case& c : cases) {
    SCOPED_TRACE(c.asked);
    // A fresh element each time: a settled element is not settled again.
    void* derived = make("DERIVED");
    // DERIVED is not linked into the container. qis::inherit is given the element directly and
    // uses the container to find BASE.
    S(derived)->from_name = handle("BASE");
    S(derived)->from_element = nullptr;
    ASSERT_EQ(put(derived, parsed(BACKGROUND, "red")), ST_OK);   // as inherited
    ASSERT_EQ(put(derived, parsed(FONT_SIZE, "10pt")), ST_OK);  // another value
    ASSERT_EQ(put(derived, parsed(674, "1cm")), ST_OK);         // the base's is local: not inherited
    qis::session_control_block* session = qis::qisggcb(nullptr);
    // The flags belong to the whole session, so they are put back right after the call and the
    // next case starts from the same state.
    const std::uint32_t saved = session->flags;
    if (c.asked) session->flags |= 0x8000;
    const std::size_t before = raised(241).size();
    ASSERT_EQ(qis::inherit(container, container, derived), ST_OK);
    session->flags = saved;
    const auto all = raised(241);
    // Compares the messages added by this case alone, as raised() returns those of the earlier
    // case too.
    EXPECT_EQ(std::vector<std::vector<std::string>>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              c.reports);
  }
}
