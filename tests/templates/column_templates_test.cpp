// Column, title, table and tree templates: constructor defaults, the title
// class answering header and footer requests, and the restore of each
// class's own section, with the table's lists resolved to templates.
#include "templates/column_templates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/item_store_services.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/types.h"
#include "host/where_table.h"
#include "platform/services/host_functions.h"
#include "platform/messages.h"
#include "platform/objects/object_system.h"
#include "platform/pools.h"
#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/stored_where.h"
#include "runtime/string_tables.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "templates/definition_stream.h"
#include "tests/runtime/qis_fixture.h"
#include "tests/templates/template_stand_ins.h"

namespace {

using qis::tag_stream;
using qis::text_handle;

// u16 at even offsets, u32 at multiples of 4, byte runs unaligned.
struct stream_builder : template_stand_ins::stream_bytes<stream_builder> {
};

// The request arrives as a pointer to a pointer to the class_request. The class name is cut by its
// length and lower-cased before it is compared, so TITLE, Title and title all reach qistitl.
// Header and footer are sent there too; a name outside the list ends in ST_NOT_IN_MODULE.
status_t template_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "template") return qis::otmpld(r);
  if (name == "column") return qis::qiscol(r);
  if (name == "title" || name == "header" || name == "footer") return qis::qistitl(r);
  if (name == "table") return qis::qistbl(r);
  if (name == "tree") return qis::qistrel(r);
  return ST_NOT_IN_MODULE;
}

// Template path manager stand-in: OM_RESTORE answers the template kept
// under a name.
std::map<const void*, void*> named_templates;

// Item 0 carries the name as a text handle and item 3 takes the template. The map is searched by
// handle address, not by text, so a hit needs the same handle that the test put in with handle().
// On a miss item 3 stays as the caller set it.
status_t paths_restore(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  if (count < 4) return ST_TOO_FEW_ITEMS;
  auto it = named_templates.find(items[0].address);
  if (it == named_templates.end()) return ST_NOT_FOUND;
  items[3].address = it->second;
  return ST_OK;
}

// Defines TCTEST.PATHS with OM_RESTORE as its single method. The declaration, rows and binds are
// static, so pointers to them stay valid after the return, while the class_definition that ties
// them together lives just for this call.
status_t paths_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  static const qis::class_declaration decl{"TCTEST", "PATHS", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0,
                                           0,        0};
  static const method_declaration_row rows[] = {{.method_id = OM_RESTORE}};
  static const qis::method_to_bind binds[] = {{OM_RESTORE, &paths_restore, BIND_INSTANCE_METHOD}};
  qis::class_definition d{&decl, rows, {}, 8, {}, binds};
  return qis::define_class(r, d);
}

// 40 characters: 26 letters, 10 digits and ABCD again. That is 8 more than the 32 the heading test
// allows.
constexpr const char* LONG_HEADING = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD";
// A text that a test puts into a stream through at() has to be listed here, because SetUp stores
// these strings and records the index of each.
const char* const strings[] = {LONG_HEADING, "kid",   "HEAD", "nomatch", "STORED",
                               "label",      "Hello", "T2",   "T3",      "gone",   "NOTTMPL"};

// Gives each test an open store, a string manager and a loaded string table. Streams name their
// texts by index in that table, so the strings are stored first and the tests build their streams
// from the recorded indexes.
class column_templates_test : public qis_test {
 protected:
  qis_fixture::test_store store;
  void* manager = nullptr;
  void* paths = nullptr;
  // The table loaded for reading, passed to every restore. It is null until SetUp gets that far,
  // which is why TearDown tests it.
  qis::string_table_record* table = nullptr;
  std::map<std::string, std::uint16_t> index;
  // In order of creation; TearDown walks it backwards. An object that a test deletes itself must
  // be taken out, or it would be deleted twice.
  std::vector<void*> objects;

  // The order matters: the modules are registered before an object is made from them, the strings
  // are stored before the table is loaded for reading, and the store is open before either table
  // is loaded.
  void SetUp() override {
    qis_test::SetUp();
    platform::register_module_entry(host(), "template", &template_entry);
    platform::register_module_entry(host(), "tctest", &paths_entry);
    named_templates.clear();
    manager = qis::qisgsm();
    ASSERT_NE(qis::qisggcb(nullptr), nullptr);
    ASSERT_EQ(store.start(host()), ST_OK);
    ASSERT_EQ(store.create(), ST_OK);
    qis::string_table_record* writing = load_table(2);
    for (const char* s : strings) {
      std::uint16_t i = qis::NO_INDEX;
      ASSERT_EQ(qis::qissstr(writing, handle(s), &i, 1), ST_OK);
      index[s] = i;
    }
    // The table that was filled is released before the store is reopened. The tests then work with
    // a table loaded afresh, so the recorded indexes are checked against what was really stored.
    ASSERT_EQ(release_table(writing), ST_OK);
    ASSERT_EQ(store.reopen(qis_fixture::STORE_UPDATE_OPEN), ST_OK);
    table = load_table(1);
    ASSERT_NE(table, nullptr);
    // This is the first object that make records, so the backward walk in TearDown deletes it
    // after the templates that were restored with it.
    paths = make("tctest", "paths");
  }
  // Objects go first, then the string table, then the store they came from. Googletest runs this
  // even when SetUp stopped at a failed ASSERT, so the table may still be null.
  void TearDown() override {
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) remove(*it);
    if (table != nullptr) release_table(table);
    named_templates.clear();
    // The switch sits in the session block, and the test of the column and title sections leaves
    // it on.
    qis::qisggcb(nullptr)->flags &= ~qis::KEEP_SOURCE_SWITCH;
    store.stop(host());
    qis_test::TearDown();
  }
  // Mode 2 gives a table to write strings into, mode 1 one to read. The table comes back in item
  // 0. The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
  qis::string_table_record* load_table(std::int32_t mode) {
    argument_item items[4] = {make_result_item(), make_address_item(0, ITEM_ADDRESS, store.root),
                              make_text_item(0, "_strings_", 9), make_int_item(0, mode)};
    EXPECT_EQ(qis::wobmth(manager, nullptr, OM_STRING_TABLE, 4, items), ST_OK);
    return static_cast<qis::string_table_record*>(items[0].address);
  }
  status_t release_table(qis::string_table_record* t) {
    argument_item item = make_address_item(0, ITEM_ADDRESS, t);
    return qis::wobmth(manager, nullptr, OM_DEL_STRING_TABLE, 1, &item);
  }
  // Calls the delete cell of the object's class directly instead of sending the message through
  // wobmth. Null is accepted, so callers need not check what make gave them.
  static void remove(void* o) {
    if (o != nullptr)
      call_cell(static_cast<object_header*>(o)->cls->cells[CELL_DELETE], o, OM_DELETE, 0, nullptr);
  }
  // Sends OM_NEW_INSTANCE to the session's root object. The third item goes in as null and comes
  // back with the new object. A failure is reported by EXPECT and the null is returned without
  // being recorded, so tests that go on to use the object assert it first.
  void* make(const char* family, const char* cls) {
    argument_item items[4] = {
        make_text_item(KEY_FAMILY, family, static_cast<std::uint16_t>(std::strlen(family))),
        make_text_item(KEY_CLASS, cls, static_cast<std::uint16_t>(std::strlen(cls))),
        make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
        make_address_item(KEY_STRING_MANAGER, ITEM_OBJECT, manager)};
    EXPECT_EQ(qis::wobmth(qis::qisggcb(nullptr)->root, nullptr, OM_NEW_INSTANCE, 4, items), ST_OK) << cls;
    if (items[2].address != nullptr) objects.push_back(items[2].address);
    return items[2].address;
  }
  text_handle handle(const char* s) {
    return qis::qisstxt(manager, s, static_cast<std::int32_t>(std::strlen(s)));
  }
  // map::at throws for a text that was not stored; operator[] would quietly insert index 0 and the
  // stream would name the wrong string.
  std::uint16_t at(const char* s) { return index.at(s); }

  // Runs OM_RESTORE_YOURSELF on bytes held in memory. The stream points into the string without
  // copying it, and starts zeroed, so reading begins at offset 0. Its generations field serves as
  // the read position: after a full restore it equals the length of the bytes.
  status_t restore(void* t, const std::string& bytes, std::uint32_t* end = nullptr) {
    tag_stream s{};
    s.content = reinterpret_cast<const std::uint8_t*>(bytes.data());
    s.content_length = static_cast<std::uint32_t>(bytes.size());
    argument_item items[4] = {
        make_address_item(0, ITEM_ADDRESS, &s), make_address_item(0, ITEM_ADDRESS, table),
        make_address_item(0, ITEM_OBJECT, paths), make_address_item(0, ITEM_OBJECT, nullptr)};
    status_t st = qis::wobmth(t, nullptr, OM_RESTORE_YOURSELF, 4, items);
    if (end != nullptr) *end = s.generations;
    return st;
  }
  // Looks in the template's own index, not through OM_GET_ATTRIBUTES, so inherited values do not
  // show up. Null means that the attribute is not set.
  static qis::attribute_record* attribute(void* t, std::int32_t id) {
    return qis::find_indexed(qis::template_of(t)->attribute_index, static_cast<std::uint64_t>(id));
  }
  // Takes an attribute id, not a bit number; set_bool finds the bit. A zero or negative answer
  // counts as off.
  static bool on(void* t, std::int32_t id) {
    return qis::set_bool(t, qis::template_of(t)->value_bits, nullptr, id, qis::BOOL_TEST) > 0;
  }
  // Counts the messages of set 580 that have this number and this first value. Messages without
  // values are passed over before values[0] is read.
  std::size_t raised(std::int32_t number, const std::string& value) {
    std::size_t n = 0;
    for (const auto& m : host().area<platform::message_state>().raised)
      if (m.set == 580 && m.number == number && !m.values.empty() && m.values[0] == value) ++n;
    return n;
  }
  // The base call is qualified because this one-argument version hides the two-argument text of
  // qis_test.
  std::string text(text_handle h) { return qis_test::text(h, manager); }
};

// Each row is checked on a template straight from its constructor, with no restore before it. The
// true and false rows together show that the defaults are set one by one and not as a block.
TEST_F(column_templates_test, fresh_templates_answer_their_default_booleans) {
  struct row {
    const char* cls;
    std::int32_t id;
    bool expected;
  };
  const row rows[] = {
      {"column", KEY_TMPL_FLAG_249, true},
      {"column", 261, true},
      {"column", KEY_TMPL_FLAG_253, false},
      {"column", KEY_TMPL_FLAG_421, true},
      {"column", KEY_295, true},
      {"table", KEY_TMPL_FLAG_249, true},
      {"table", 583, true},
      {"table", 585, true},
      {"table", 582, false},
      {"table", KEY_TMPL_FLAG_421, true},
      {"table", KEY_295, true},
      {"title", KEY_PAGE, true},
      {"title", 2785, true},
      {"title", 567, false},
      {"title", KEY_TMPL_FLAG_421, true},
      {"title", KEY_295, true},
      {"tree", 634, false},
      {"tree", KEY_TMPL_FLAG_421, true},
      {"tree", KEY_295, true},
  };
  // One object serves all rows of a class. operator[] inserts a null on first use, and since o is
  // a reference, the assignment below stores the new object in the map.
  std::map<std::string, void*> made;
  for (const row& r : rows) {
    void*& o = made[r.cls];
    if (o == nullptr) o = make("TEMPLATE", r.cls);
    ASSERT_NE(o, nullptr) << r.cls;
    EXPECT_EQ(on(o, r.id), r.expected) << r.cls << " " << r.id;
  }
  // Bit 21 of a column has no attribute: it is set all the same.
  EXPECT_NE(qis::template_of(made["column"])->value_bits[21 / 8] & qis::bit_mask(21), 0);
  // The view kinds.
  for (const auto& [cls, view] :
       std::map<std::string, std::string>{{"table", "TABLE_VIEW"}, {"tree", "TREE_VIEW"}}) {
    // The view kind is counted text, so the string is built from address and length and does not
    // rely on a terminating zero.
    qis::attribute_record* r = attribute(made[cls], qis::KEY_VIEW);
    ASSERT_NE(r, nullptr) << cls;
    EXPECT_EQ(std::string(static_cast<const char*>(r->item.counted.address), r->item.counted.length), view);
  }
  EXPECT_EQ(attribute(made["column"], qis::KEY_VIEW), nullptr);
}

// The names come in mixed case on purpose: qistitl gets them directly here, without the
// lower-casing of template_entry. Note can be tested in this way alone, since template_entry does
// not pass that name on.
TEST_F(column_templates_test, header_footer_and_note_requests_yield_the_title_class_itself) {
  void* title = make("TEMPLATE", "TITLE");
  ASSERT_NE(title, nullptr);
  // The class record of an object that already exists is the yardstick: the same pointer must come
  // back, not an equal second class.
  class_record* cls = static_cast<object_header*>(title)->cls;
  for (const char* name : {"footer", "FoOtEr", "HEADER", "Note"}) {
    class_request r{};
    r.class_name = name;
    r.class_length = static_cast<std::int32_t>(std::strlen(name));
    r.family_name = "template";
    r.family_length = 8;
    ASSERT_EQ(qis::qistitl(&r), ST_OK) << name;
    EXPECT_EQ(r.class_handle, static_cast<void*>(cls)) << name;
  }
  // Through the object system as well.
  void* footer = make("TEMPLATE", "Footer");
  ASSERT_NE(footer, nullptr);
  EXPECT_EQ(static_cast<object_header*>(footer)->cls, cls);
}

// make has no room for a fifth item, so the test sends OM_NEW_INSTANCE itself and has to record
// the object for TearDown. The value 7 must reach the title's own attributes, and KEY_PAGE must
// still have its default afterwards.
TEST_F(column_templates_test, a_title_hands_its_initial_attributes_to_itself) {
  argument_item items[5] = {make_text_item(KEY_FAMILY, "TEMPLATE", 8), make_text_item(KEY_CLASS, "TITLE", 5),
                            make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                            make_address_item(KEY_STRING_MANAGER, ITEM_OBJECT, manager),
                            make_int_item(KEY_INITIAL_ATTRIBUTES, 7)};
  ASSERT_EQ(qis::wobmth(qis::qisggcb(nullptr)->root, nullptr, OM_NEW_INSTANCE, 5, items), ST_OK);
  void* t = items[2].address;
  ASSERT_NE(t, nullptr);
  objects.push_back(t);
  qis::attribute_record* r = attribute(t, KEY_INITIAL_ATTRIBUTES);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->item.value, 7);
  EXPECT_TRUE(on(t, KEY_PAGE));
}

// The first end tag closes an empty base section, and what follows belongs to the class. Traced
// for the column: end at 0, skip tag at 2, its u32 at 4, text tag at 8, index at 10 and end at 12,
// so the read position must finish at 14.
TEST_F(column_templates_test, column_and_title_sections_set_their_texts) {
  void* column = make("TEMPLATE", "COLUMN");
  stream_builder c;
  c.end().u16(qis::TAG_SKIP).u32(1).u16(qis::TAG_COLUMN_TEXT).u16(at("Hello")).end();
  std::uint32_t end = 0;
  ASSERT_EQ(restore(column, c.bytes, &end), ST_OK);
  EXPECT_EQ(end, c.bytes.size());
  qis::attribute_record* r = attribute(column, qis::KEY_COLUMN_TEXT);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(text(static_cast<text_handle>(r->item.address)), "Hello");
  EXPECT_EQ(qis::value_kind(r), qis::VALUE_KIND_PLAIN_TEXT);

  // Set before the title is restored, as the source record checked at the end depends on it.
  qis::qisggcb(nullptr)->flags |= qis::KEEP_SOURCE_SWITCH;
  void* title = make("TEMPLATE", "TITLE");
  stream_builder t;
  // In a title section the tag of a text is the key of the attribute it sets, followed by the
  // string index.
  t.end()
      .u16(KEY_TEXT)
      .u16(at("Hello"))
      .u16(qis::KEY_TEXT_2)
      .u16(at("T2"))
      .u16(qis::KEY_TEXT_3)
      .u16(at("T3"))
      .end();
  ASSERT_EQ(restore(title, t.bytes), ST_OK);
  const std::pair<std::int32_t, const char*> texts[] = {
      {KEY_TEXT, "Hello"}, {qis::KEY_TEXT_2, "T2"}, {qis::KEY_TEXT_3, "T3"}};
  for (const auto& [id, expected] : texts) {
    qis::attribute_record* a = attribute(title, id);
    ASSERT_NE(a, nullptr) << id;
    EXPECT_EQ(text(static_cast<text_handle>(a->item.address)), expected);
    EXPECT_EQ(qis::value_kind(a), qis::VALUE_KIND_PLAIN_TEXT);
  }
  // With the keep-source switch on, the title has its source-strings record.
  EXPECT_NE(qis::template_of(title)->source, nullptr);
}

// Every case must end in ST_BAD_STREAM, whichever check catches it. All rows but the last begin
// with an end tag, so the base section passes and the damage meets the reader of the class's own
// section.
TEST_F(column_templates_test, damaged_sections_are_refused) {
  struct row {
    const char* what;
    const char* cls;
    std::string bytes;
  };
  const std::string base_end = stream_builder{}.end().bytes;
  // An expression is a total, a chunk count, and then a length and bytes for each chunk. In the
  // second expression row two chunks of 4 make 8 against a total of 6. The count 0x40000000 times
  // 4 is 0 in 32 bits, so a size check in 32-bit arithmetic would let it pass. Several unknown
  // tags are valid in another class, such as TAG_EXPRESSION in a title.
  const row rows[] = {
      {"column unknown tag", "COLUMN", stream_builder{}.end().u16(999).end().bytes},
      {"column no end tag", "COLUMN", stream_builder{}.end().u16(qis::TAG_SKIP).u32(1).bytes},
      {"column text cut", "COLUMN", stream_builder{}.end().u16(qis::TAG_COLUMN_TEXT).bytes},
      {"expression shorter than its prefix", "COLUMN",
       stream_builder{}.end().u16(qis::TAG_EXPRESSION).u32(3).u32(1).u32(3).raw("abc").end().bytes},
      {"expression chunks past its total", "COLUMN",
       stream_builder{}
           .end()
           .u16(qis::TAG_EXPRESSION)
           .u32(6)
           .u32(2)
           .u32(4)
           .raw("abcd")
           .u32(4)
           .raw("efgh")
           .end()
           .bytes},
      {"expression total past the stream", "COLUMN",
       stream_builder{}.end().u16(qis::TAG_EXPRESSION).u32(100000).u32(1).u32(4).raw("abcd").end().bytes},
      {"expression chunk count past the stream", "COLUMN",
       stream_builder{}.end().u16(qis::TAG_EXPRESSION).u32(8).u32(0x40000000).u32(4).raw("abcd").end().bytes},
      {"expression that is no tree", "COLUMN",
       stream_builder{}
           .end()
           .u16(qis::TAG_EXPRESSION)
           .u32(8)
           .u32(1)
           .u32(8)
           .raw(std::string(8, '\xEE'))
           .end()
           .bytes},
      {"title unknown tag", "TITLE", stream_builder{}.end().u16(qis::TAG_EXPRESSION).end().bytes},
      {"title text cut", "TITLE", stream_builder{}.end().u16(KEY_TEXT).bytes},
      {"table unknown tag", "TABLE", stream_builder{}.end().u16(qis::TAG_COLUMN_TEXT).end().bytes},
      {"table list count past the stream", "TABLE",
       stream_builder{}.end().u16(qis::TAG_COLUMN_LIST).u16(5000).u16(0).u16(0).u16(at("kid")).end().bytes},
      {"table node cut", "TABLE",
       stream_builder{}.end().u16(qis::TAG_ROW_LIST).u16(2).u16(0).u16(1).u16(at("kid")).u16(0).bytes},
      {"table list given twice", "TABLE",
       stream_builder{}
           .end()
           .u16(qis::TAG_CELL_LIST)
           .u16(1)
           .u16(0)
           .u16(0)
           .u16(at("kid"))
           .u16(qis::TAG_CELL_LIST)
           .u16(1)
           .u16(0)
           .u16(0)
           .u16(at("kid"))
           .end()
           .bytes},
      {"base section damaged", "TABLE", stream_builder{}.u16(999).end().end().bytes},
  };
  // A new object for each row, so nothing left by one failed restore can affect the next.
  for (const row& r : rows) {
    void* o = make("TEMPLATE", r.cls);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(restore(o, r.bytes), ST_BAD_STREAM) << r.what;
  }
}

// Follows one column list through its four outcomes: a child that is found, a child name that
// matches nothing, a stored template of the wrong class and a stored name that is not found. None
// of them makes the restore fail; an unresolved entry stays in the list with a null object.
TEST_F(column_templates_test, table_lists_resolve_children_and_stored_templates) {
  // A stored title restored by name where a column is expected.
  void* stored_title = make("TEMPLATE", "TITLE");
  named_templates[handle("STORED")] = stored_title;
  // Something stored that is no template at all.
  named_templates[handle("NOTTMPL")] = make("Collection", "AssociativeArray");
  void* t = make("TEMPLATE", "TABLE");
  stream_builder s;
  // Base section: one child column "kid" with heading "HEAD" and boolean 253 off.
  s.u16(qis::TAG_COUNTS).u32(0).u32(0).u32(1).u16(qis::TAG_CHILDREN);
  s.u16(0).u16(ITEM_TEXT_HANDLE).u16(at("kid")).u16(0).u16(0xFFFF);  // name item, flag, class -1: COLUMN
  // The child's own base section starts here: one attribute, made of key, type, string index and
  // value kind.
  s.u16(qis::TAG_COUNTS).u32(1).u32(0).u32(0).u16(qis::TAG_ATTRIBUTES);
  s.u16(qis::KEY_COLUMN_HEADING).u16(ITEM_TEXT_HANDLE).u16(at("HEAD")).u32(qis::VALUE_KIND_PLAIN_TEXT);
  s.end().end();  // the child's base and column sections
  s.end();        // the table's base section
  // Table section.
  s.u16(qis::TAG_SKIP).u32(0);
  // After the tag comes the number of entries. Each entry has a label switch, a kind and a name; a
  // label index follows only if the switch is 1. Kind 0 looks among the table's children, kinds 1
  // and 2 ask paths for a stored template.
  s.u16(qis::TAG_COLUMN_LIST).u16(4);
  s.u16(1).u16(0).u16(at("kid")).u16(at("label"));  // a child, labelled
  s.u16(0).u16(0).u16(at("nomatch"));               // a child that is not there
  s.u16(0).u16(1).u16(at("STORED"));                // stored, but a title
  s.u16(0).u16(1).u16(at("gone"));                  // stored, not found
  s.u16(qis::TAG_HEADER_LIST).u16(0);
  s.u16(qis::TAG_LIST_599).u16(2).u16(0).u16(2).u16(at("STORED")).u16(0).u16(2).u16(at("NOTTMPL"));
  s.end();
  std::uint32_t end = 0;
  ASSERT_EQ(restore(t, s.bytes, &end), ST_OK);
  EXPECT_EQ(end, s.bytes.size());
  // The cast relies on a table block starting with its base template block, so both have the same
  // address.
  auto* b = reinterpret_cast<qis::table_block*>(qis::template_of(t));
  const qis::table_list& columns = b->lists[0];
  // The count is held twice, in the high and the low half: 4 gives 0x00040004.
  EXPECT_EQ(columns.counts, (4u << 16) | 4u);
  ASSERT_NE(columns.entries, nullptr);
  EXPECT_EQ(b->stream_counts[0], 4);

  const qis::table_list_entry& kid = columns.entries[0];
  ASSERT_NE(kid.object, nullptr);
  EXPECT_EQ(text(kid.name), "kid");
  EXPECT_EQ(text(kid.label), "label");
  // The heading comes from the child's attribute. The unresolved entries below have no template to
  // ask and show their name instead.
  EXPECT_EQ(text(kid.heading), "HEAD");
  EXPECT_EQ(kid.flag, 2);  // 253 off, 261 on by default
  EXPECT_EQ(kid.kind, 0);
  EXPECT_EQ(kid.expression, nullptr);

  const qis::table_list_entry& missing = columns.entries[1];
  EXPECT_EQ(missing.object, nullptr);
  EXPECT_EQ(text(missing.heading), "nomatch");
  EXPECT_EQ(missing.label, nullptr);

  const qis::table_list_entry& wrong = columns.entries[2];
  EXPECT_EQ(wrong.object, nullptr);
  EXPECT_EQ(text(wrong.heading), "STORED");
  EXPECT_EQ(wrong.kind, 1);
  EXPECT_EQ(columns.entries[3].object, nullptr);
  EXPECT_EQ(text(columns.entries[3].heading), "gone");
  // The wrong class for the columns; the sixth list takes any template,
  // and nothing else.
  EXPECT_EQ(raised(45, "STORED"), 1u);
  EXPECT_EQ(raised(45, "NOTTMPL"), 1u);
  EXPECT_EQ(b->lists[5].counts, (2u << 16) | 2u);
  // The entry refers to the very object that paths answered, not to a copy.
  EXPECT_EQ(b->lists[5].entries[0].object, stored_title);
  EXPECT_EQ(b->lists[5].entries[1].object, nullptr);

  qis::attribute_record* a = attribute(t, qis::KEY_TABLE_COLUMNS);
  ASSERT_NE(a, nullptr);
  // The attribute holds the address of the list inside the template block, so it is valid just as
  // long as the template.
  EXPECT_EQ(a->item.address, static_cast<const void*>(&b->lists[0]));
  EXPECT_NE(attribute(t, KEY_TABLE_LIST_608), nullptr);
  // A list given with count 0 stays empty and sets no attribute.
  EXPECT_EQ(b->lists[2].counts, 0u);
  EXPECT_EQ(attribute(t, qis::KEY_TABLE_HEADERS), nullptr);
  // The row list does not occur in the stream at all, which must look the same as a list of count
  // 0.
  EXPECT_EQ(attribute(t, qis::KEY_TABLE_ROWS), nullptr);
}

// The counterpart of the test above: with 253 on the entry's flag is 1, and the heading stays null
// instead of falling back on the name kid. The bit bytes are given with an explicit length of 4,
// because as a plain C string they would end at the first zero.
TEST_F(column_templates_test, a_column_of_boolean_253_has_flag_one_and_keeps_no_heading) {
  void* t = make("TEMPLATE", "TABLE");
  stream_builder s;
  s.u16(qis::TAG_COUNTS).u32(0).u32(0).u32(1).u16(qis::TAG_CHILDREN);
  s.u16(0).u16(ITEM_TEXT_HANDLE).u16(at("kid")).u16(0).u16(0xFFFF);
  // Bits 0-31 of the child: 26 on (byte 3, mask 0x20), 51 stays at its default.
  s.u16(qis::TAG_BOOL_VALUES).u32(4).raw(std::string("\x00\x00\x00\x20", 4));
  // Two end tags for the child, one for its base section and one for its column section; the next
  // line ends the table's base section.
  s.end().end();
  s.end();
  s.u16(qis::TAG_COLUMN_LIST).u16(1).u16(0).u16(0).u16(at("kid"));
  s.end();
  ASSERT_EQ(restore(t, s.bytes), ST_OK);
  auto* b = reinterpret_cast<qis::table_block*>(qis::template_of(t));
  ASSERT_NE(b->lists[0].entries, nullptr);
  const qis::table_list_entry& e = b->lists[0].entries[0];
  ASSERT_NE(e.object, nullptr);
  EXPECT_EQ(e.flag, 1);
  EXPECT_EQ(e.heading, nullptr);
}

}  // namespace

namespace {

// Gets real expression bytes by saving a parsed tree to the store and reading the item back, then
// feeds them to a column in a different chunking from the one they were stored in.
TEST_F(column_templates_test, a_column_restores_its_expression_and_frees_it_when_deleted) {
  qis_fixture::where_module where;
  ASSERT_EQ(where.start(host()), ST_OK);
  host_pool* pool = platform::create_pool(host(), nullptr, "stored trees", false);
  where_node* tree = qis_fixture::where_module::parse("x = 1");
  ASSERT_NE(tree, nullptr);
  void* token = nullptr;
  ASSERT_EQ(host::xysopen(store.root, &token, "tree", 4, nullptr, 16, 2, nullptr), ST_OK);
  ASSERT_EQ(qis::qissw(tree, pool, token, nullptr, 0), ST_OK);
  // The writer is closed before the store is reopened. The parsed tree can go as well, since from
  // here on its stored bytes are used.
  host::xysclos(token, 1);
  host::xowrfret(qis_fixture::where_module::owner(), &tree);
  ASSERT_EQ(store.reopen(qis_fixture::STORE_UPDATE_OPEN), ST_OK);
  const std::string item = store.bytes("tree");
  // The item begins with the chunk count at offset 0 and the total length at 4. With a single
  // chunk the data starts at 12, after one more word. The size check covers these reads.
  ASSERT_GE(item.size(), 16u);
  std::uint32_t total = 0;
  std::memcpy(&total, item.data() + 4, 4);
  // With more than one chunk, the substr below would take chunk lengths for data.
  ASSERT_EQ(item[0], 1) << "one chunk";
  ASSERT_LE(12u + total, item.size());
  const std::string stream_bytes = item.substr(12, total);

  void* column = make("TEMPLATE", "COLUMN");
  // Two chunks whose lengths add up to the total.
  stream_builder s;
  s.end().u16(qis::TAG_EXPRESSION).u32(total).u32(2);
  // The pieces are 5 bytes and the rest, so a reader that handled one chunk alone would fail.
  // After the 5 bytes the builder pads 3 more to bring the next length to a multiple of 4.
  s.u32(5).raw(stream_bytes.substr(0, 5)).u32(total - 5).raw(stream_bytes.substr(5)).end();
  ASSERT_EQ(restore(column, s.bytes), ST_OK);
  auto* c = reinterpret_cast<qis::column_block*>(qis::template_of(column));
  ASSERT_NE(c->expression, nullptr);
  qis::attribute_record* a = attribute(column, qis::KEY_EXPRESSION);
  ASSERT_NE(a, nullptr);
  // The attribute and the block share one tree, which therefore has to be freed once.
  EXPECT_EQ(a->item.address, static_cast<const void*>(c->expression));
  // Deleted here rather than in TearDown, so that the where module is still running when the
  // expression is released. The pointer is then removed from objects to prevent a second deletion.
  remove(column);
  objects.erase(std::find(objects.begin(), objects.end(), column));
  platform::delete_pool(host(), pool);
  where.stop(host());
}

}  // namespace

namespace {

// Despite its name, nomatch is a real child in this test. It gets the 40-character heading, kid
// gets HEAD.
TEST_F(column_templates_test, column_headings_are_kept_and_fitted_to_32_characters) {
  void* t = make("TEMPLATE", "TABLE");
  stream_builder s;
  s.u16(qis::TAG_COUNTS).u32(0).u32(0).u32(2).u16(qis::TAG_CHILDREN);
  for (const char* kid : {"kid", "nomatch"}) {
    s.u16(0).u16(ITEM_TEXT_HANDLE).u16(at(kid)).u16(0).u16(0xFFFF);
    s.u16(qis::TAG_COUNTS).u32(1).u32(0).u32(0).u16(qis::TAG_ATTRIBUTES);
    // The first letter decides: kid takes HEAD, nomatch takes LONG_HEADING.
    s.u16(qis::KEY_COLUMN_HEADING).u16(ITEM_TEXT_HANDLE).u16(at(kid[0] == 'k' ? "HEAD" : LONG_HEADING));
    s.u32(qis::VALUE_KIND_PLAIN_TEXT);
    s.end().end();
  }
  s.end();
  s.u16(qis::TAG_COLUMN_LIST).u16(2).u16(0).u16(0).u16(at("kid")).u16(0).u16(0).u16(at("nomatch"));
  s.end();
  ASSERT_EQ(restore(t, s.bytes), ST_OK);
  auto* b = reinterpret_cast<qis::table_block*>(qis::template_of(t));
  ASSERT_NE(b->lists[0].entries, nullptr);
  EXPECT_EQ(text(b->lists[0].entries[0].heading), "HEAD");
  const std::string fitted = text(b->lists[0].entries[1].heading);
  // The test fixes the limit and the first 20 characters, A to T, and leaves open how the
  // remainder is shortened.
  EXPECT_LE(fitted.size(), 32u);
  EXPECT_EQ(fitted.substr(0, 20), std::string(LONG_HEADING).substr(0, 20));
}

}  // namespace
