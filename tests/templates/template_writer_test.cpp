// The stand-in's template writer library on real template stores: every
// template class saved through the template path manager's OM_PERSIST and
// restored by name comes back setting by setting; styles keep their
// elements, from names and references; the source text of a saved template
// is written through qissrc; the library's other methods answer as their
// callers need.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/ids.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/types.h"
#include "host/where_table.h"
#include "platform/pools.h"
#include "runtime/entry.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "templates/column_templates.h"
#include "templates/source_writer.h"
#include "templates/style_template.h"
#include "templates/style_values.h"
#include "templates/template_base.h"
#include "templates/template_store.h"
#include "tests/runtime/qis_fixture.h"
#include "tests/templates/template_stand_ins.h"

namespace {

using namespace template_stand_ins;
using tmpl::style_attribute;

// Decides which class definition the runtime gets for a family and name. The cache's associative
// array and the line writer are answered here from the test's own definitions; any other request
// goes on to qis_fixture::entry. SetUp registers this one function for three families, so a new
// test class in one of them needs its branch above the final return.
status_t family_entry(std::int32_t operation, void* request) {
  class_request* r = request_of(request);
  const auto [family, name] = requested(request);
  if (family == "collection" && name == "associativearray") return define_cache_class<true>(r);
  if (family == "wrtest" && name == "writer") {
    // The declaration, method rows and binds are static, so they outlive the call that registers
    // them, while the definition that points at them is a local. The class has a single method,
    // OM_ADD, bound to writer_add, and that is how the lines from qissrc reach the test.
    static const qis::class_declaration decl{"WRTEST", "WRITER", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0, 0, 0};
    static const method_declaration_row rows[] = {{.method_id = OM_ADD}};
    static const qis::method_to_bind binds[] = {{OM_ADD, &writer_add, BIND_INSTANCE_METHOD}};
    qis::class_definition d{&decl, rows, {}, 8, {}, binds};
    return qis::define_class(r, d);
  }
  return qis_fixture::entry(operation, request);
}

// Gives two lowercase digits per byte in memory order, so a four-byte 7 on a little-endian machine
// reads 07000000. That is enough here because both dumps being compared are made in the same
// process. The buffer takes two digits and the terminating null.
std::string hex(const void* p, std::size_t n) {
  std::string out;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<const std::uint8_t*>(p)[i]);
    out += b;
  }
  return out;
}

// Holds one session with its path manager, string manager and store, plus the objects a test
// creates. A test builds templates with make, set and link, writes them with save, reads them with
// restore and compares the two dump texts. Ownership is split: made lists what make created, and
// restored objects are found through the caches, so TearDown needs both to destroy everything
// once.
class template_writer_test : public qis_test {
 protected:
  qis_fixture::test_store store;
  qis::session_control_block* session = nullptr;
  void* paths = nullptr;
  void* strings = nullptr;
  host_pool* cache_pool = nullptr;
  void* cache = nullptr;
  // Every cache new_cache has made, not just the current one, because objects restored through an
  // earlier cache still have to be destroyed at the end.
  std::vector<void*> my_caches;
  std::vector<void*> made;  // deleted at the end, newest first

  // The order matters: the module entries are registered before any object is created, the store
  // is started before the session uses it, and the cache comes last because it needs both the
  // session and its pool. The shared lists of caches and written lines are emptied first, since
  // they outlive a single test.
  void SetUp() override {
    qis_test::SetUp();
    clear_caches();
    written.clear();
    fail_writer = false;  // a test run before this one in the process may have left it set
    for (const char* f : {"template", "collection", "wrtest"}) platform::register_module_entry(host(), f, &family_entry);
    ASSERT_EQ(qis::zqisi(), ST_OK);  // the writer calls kivqis through its routine table
    ASSERT_EQ(store.start(host()), ST_OK);
    session = qis::qistini(nullptr);
    ASSERT_NE(session, nullptr);
    paths = create_object(session, "qis", "os_manager");
    strings = create_object(session, "qis", "string_manager");
    ASSERT_NE(paths, nullptr);
    ASSERT_NE(strings, nullptr);
    // The path manager is also put in the session, so code that is handed just the session can
    // reach it. TearDown clears this pointer before destroying the object.
    session->template_path_manager = paths;
    make_template_store("TMPL");
    // PLIB.TMPL becomes a template path with update access, because save writes through this same
    // path manager and restore reads back from it.
    argument_item add[3] = {make_int_item(KEY_ACCESS, qis::ACCESS_UPDATE), make_text_item(KEY_LIBREF, "PLIB", 4),
                            make_text_item(KEY_MEMBER, "TMPL", 4)};
    ASSERT_EQ(qis::wobmth(paths, nullptr, OM_ADD, 3, add), ST_OK);
    cache_pool = platform::create_pool(host(), nullptr, "cache", false);
    new_cache();
  }
  // Templates go first, while the caches, string manager and path manager they may refer to still
  // exist. Then the caches go, then the managers, then the store, and the cache pool is deleted
  // after the caches made in it.
  void TearDown() override {
    std::vector<void*> objects(made.rbegin(), made.rend());
    // Adds the restored objects to the list. An address already there is skipped, so an object
    // that was both made and cached, or cached twice, is destroyed once.
    for (void* c : my_caches)
      for (auto& [k, o] : caches[c])
        if (std::find(objects.begin(), objects.end(), o) == objects.end()) objects.push_back(o);
    for (void* o : objects) destroy_object(o);
    for (void* c : my_caches) destroy_object(c);
    session->template_path_manager = nullptr;
    destroy_object(paths);
    destroy_object(strings);
    store.stop(host());
    platform::delete_pool(host(), cache_pool);
    qis_test::TearDown();
  }

  // A fresh cache: what is restored next comes from the store again.
  void new_cache() {
    // Overwrites the current cache pointer, so later calls of restore use the new cache. The old
    // cache and its objects stay alive until TearDown, and pointers a test got from them remain
    // usable.
    make_cache(session, cache_pool, &cache);
    my_caches.push_back(cache);
  }

  // Every handle comes from the one string manager that save, restore and make are also given, so
  // handles in saved and restored templates can be turned back into text by the same manager.
  qis::text_handle handle(std::string_view t) {
    return qis::qisstxt(strings, t.data(), static_cast<std::int32_t>(t.size()));
  }
  // Asks the session's root object for a new instance of a template class; the address comes back
  // in the third item. The object is recorded in made, so a test that destroys one itself must
  // also take it out of that list, as the column test does.
  void* make(const char* cls) {
    argument_item items[4] = {make_text_item(KEY_FAMILY, "template", 8),
                              make_text_item(KEY_CLASS, cls, static_cast<std::uint16_t>(std::strlen(cls))),
                              make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                              make_address_item(KEY_STRING_MANAGER, ITEM_OBJECT, strings)};
    EXPECT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 4, items), ST_OK);
    made.push_back(items[2].address);
    return items[2].address;
  }
  // Takes the items by value because the call wants a writable array. A failing ASSERT leaves just
  // this helper, not the test that called it; the same holds for link, set_style and
  // add_list_node.
  void set(void* t, std::vector<argument_item> items) {
    ASSERT_EQ(qis::wobmth(t, nullptr, OM_SET_ATTRIBUTES, static_cast<std::int32_t>(items.size()), items.data()), ST_OK);
  }
  argument_item text_attr(std::int32_t id, std::string_view t) {
    return make_address_item(static_cast<std::uint16_t>(id), ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(handle(t)));
  }
  // Starts as an integer item to get the key filled in, then changes the type. The value is
  // carried in the boolean bit and not in the integer field.
  argument_item boolean(std::int32_t id, bool on) {
    argument_item i = make_int_item(static_cast<std::uint16_t>(id), 0);
    i.type = ITEM_BOOLEAN;
    i.boolean.bit = on ? 1 : 0;
    return i;
  }
  void link(void* t, std::string_view name, void* object) {
    argument_item items[2] = {text_attr(0, name), make_address_item(0, ITEM_OBJECT, object)};
    ASSERT_EQ(qis::wobmth(t, nullptr, OM_SET_OBJ, 2, items), ST_OK);
  }
  // The four items are found by position, not by key, which is why their keys are 0: name,
  // template, string manager and an integer. The first item points into the caller's string, which
  // must stay unchanged during the call.
  status_t save(const std::string& name, void* t) {
    argument_item items[4] = {make_text_item(0, name.data(), static_cast<std::uint16_t>(name.size())),
                              make_address_item(0, ITEM_OBJECT, t), make_address_item(0, ITEM_OBJECT, strings),
                              make_int_item(0, 0)};
    return qis::wobmth(paths, nullptr, OM_PERSIST, 4, items);
  }
  // The restored object comes back in the fourth item. It is not added to made: the cache given in
  // the third item holds it, and TearDown finds it there. The check is an EXPECT because gtest's
  // ASSERT macros cannot be used in a function that returns a value.
  void* restore(const std::string& name) {
    argument_item items[4] = {make_text_item(0, name.data(), static_cast<std::uint16_t>(name.size())),
                              make_address_item(0, ITEM_OBJECT, strings), make_address_item(0, ITEM_OBJECT, cache),
                              make_address_item(0, ITEM_OBJECT, nullptr)};
    EXPECT_EQ(qis::wobmth(paths, nullptr, OM_RESTORE, 4, items), ST_OK) << name;
    return items[3].address;
  }

  // Keeps a null handle apart from an empty text: the first gives <null>, the second a pair of
  // quotes. A save that turned one into the other would therefore show up in a comparison.
  std::string text_of(qis::text_handle h) { return h == nullptr ? "<null>" : "'" + text(h, strings) + "'"; }

  std::string item_dump(const argument_item& i) {
    // For arrays this counts elements, not bytes, so the cases below multiply it by the element
    // size. Three four-byte integers have length 3 and give 12 bytes, or 24 digits: 7, -8, 9 reads
    // 07000000f8ffffff09000000 on a little-endian machine. Cases without a counted value ignore
    // it.
    const std::size_t n = i.counted.length;
    switch (i.type) {
      case ITEM_BYTE: case ITEM_SHORT: case ITEM_INT: case ITEM_LONG: return std::to_string(i.value);
      case ITEM_DOUBLE: return std::to_string(i.real);
      case ITEM_BOOLEAN: return std::to_string(i.boolean.bit);
      case ITEM_TEXT: return "'" + std::string(static_cast<const char*>(i.counted.address), n) + "'";
      case ITEM_ARRAY_1: return hex(i.counted.address, n);
      case ITEM_ARRAY_2: return hex(i.counted.address, 2 * n);
      case ITEM_ARRAY_4: return hex(i.counted.address, 4 * n);
      case ITEM_ARRAY_8: return hex(i.counted.address, 8 * n);
      case ITEM_TEXT_HANDLE: return text_of(static_cast<qis::text_handle>(i.address));
      // Nested items are written as key and value, each followed by a space, and may be lists
      // themselves. A list holding key 544 with the text SYM gives [544:'SYM' ], which is the form
      // the stream test searches for.
      case ITEM_ITEM_LIST: {
        std::string out = "[";
        for (std::size_t k = 0; k < n; ++k) {
          const argument_item& e = static_cast<const argument_item*>(i.counted.address)[k];
          out += std::to_string(e.key) + ":" + item_dump(e) + " ";
        }
        return out + "]";
      }
      // A new item type needs its own case above; through this branch two values would compare
      // equal whatever they hold.
      default: return "?";
    }
  }

  // The record's kind decides which part of the value is read, so just the fields that belong to
  // that kind reach the text. A new kind needs a case here, or its value is left out and
  // differences in it go unnoticed.
  std::string style_record(const style_attribute* r) {
    std::string out = "k" + std::to_string(r->kind) + " id" + std::to_string(r->id) + " " + text_of(r->name) +
                      " local" + std::to_string(r->local) + " = ";
    const tmpl::style_value& v = r->value;
    switch (r->kind) {
      case tmpl::STYLE_REF:
        return out + text_of(v.reference.element) + "." + text_of(v.reference.attribute) + "#" +
               std::to_string(v.reference.attribute_id) + " sub" + std::to_string(v.reference.sub_kind);
      case tmpl::STYLE_COLOR:
        // Four bytes are taken starting at red, and the written form is copied with an explicit
        // length of 7 because that field has no room for a terminating null.
        return out + text_of(v.colour.written) + " " + hex(&v.colour.red, 4) + std::string(v.colour.hex, 7);
      case tmpl::STYLE_FONT:
        return out + text_of(v.font.face) + " " + text_of(v.font.size.text) + " " + std::to_string(v.font.size.number) +
               " " + std::to_string(v.font.size.unit) + " " + std::to_string(v.font.weight) + " " +
               std::to_string(v.font.style) + " " + std::to_string(v.font.width);
      case tmpl::STYLE_DIMENSION:
        return out + std::to_string(v.dimension.dimension.number) + text_of(v.dimension.dimension.text) +
               std::to_string(v.dimension.dimension.unit);
      case tmpl::STYLE_TEXT: return out + text_of(v.text.text) + " flag" + std::to_string(v.text.flag);
      case tmpl::STYLE_TEXT_REF: return out + text_of(v.text.text);
      case tmpl::STYLE_BOOLEAN: case tmpl::STYLE_JUST: return out + std::to_string(v.word.value);
      case tmpl::STYLE_WEIGHT: return out + std::to_string(v.font.weight);
      case tmpl::STYLE_FONT_STYLE: return out + std::to_string(v.font.style);
      case tmpl::STYLE_FONT_WIDTH: return out + std::to_string(v.font.width);
      default: return out;
    }
  }

  // Everything a template holds that a save must keep, in a fixed order:
  // class, boolean bits, own typed settings, dynamic booleans, children
  // (each in full), the parent's name, table lists and style records.
  // Links its restore makes to templates named by a setting are left out.
  std::string dump(void* t) {
    qis::template_block* b = qis::template_of(t);
    const class_record* c = static_cast<object_header*>(t)->cls;
    std::string out = std::string(c->name, static_cast<std::size_t>(c->name_length)) + "\n";
    out += "bits " + hex(b->value_bits, 14) + " set " + hex(b->was_set_bits, 14) + "\n";
    std::vector<std::string> lines;
    // Handles of settings whose value names a template. It has to be filled by the attribute loop
    // before the links are walked, because a link whose name is the same handle is then skipped.
    // The comparison is by handle address, not by characters.
    std::set<const void*> by_name;
    for (const qis::attribute_record* r = b->attributes; r != nullptr; r = r->next) {
      // Raw addresses differ between a template and its restored copy even when both hold the same
      // settings, so they cannot be part of a comparable text.
      if (r->item.type == ITEM_ADDRESS || r->item.type == ITEM_REFERENCE) continue;
      std::uint32_t kind = 0;
      if (r->item.type == ITEM_TEXT_HANDLE) {
        // The value kind of a text setting sits in the first four bytes of the record's inline
        // area, which is read as raw bytes. Settings of other types keep kind 0 in the output.
        std::memcpy(&kind, r->inline_area, 4);
        if (kind == qis::VALUE_KIND_TEMPLATE_NAME) by_name.insert(r->item.address);
      }
      lines.push_back("attr " + std::to_string(r->item.key) + " t" + std::to_string(r->item.type) + " k" +
                      std::to_string(kind) + " = " + item_dump(r->item));
    }
    for (const qis::attribute_record* r = b->dynamic_booleans; r != nullptr; r = r->next)
      lines.push_back("dynamic " + std::to_string(r->item.key) + " = " + item_dump(r->item));
    // Children are dumped by recursion, and each becomes a single entry of lines, line breaks
    // included. The sort below therefore moves a child as a whole and cannot mix its settings with
    // those of the parent.
    for (qis::attribute_record* r = b->links; r != nullptr; r = r->next) {
      void* o = qis::link_cell(r)->object;
      if (o == nullptr || by_name.count(r->item.address) != 0) continue;
      lines.push_back("child " + item_dump(r->item) + " flag" + std::to_string(r->flag) + " {\n" + dump(o) + "}");
    }
    // Makes the text independent of the order in which settings and children are chained, which
    // may differ after a restore. Table lists, style records and source pairs are added after this
    // point, unsorted, so their order does count in a comparison.
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) out += l + "\n";
    const std::string cls = c->name;
    if (cls == "TEMPLATE.TABLE") {
      // The cast is valid only for a table's block, which is why the class name is checked first.
      auto* tb = reinterpret_cast<qis::table_block*>(b);
      for (int i = 0; i < qis::TABLE_LISTS; ++i)
        if (const qis::table_list_node* tail = tb->tails[i]; tail != nullptr) {
          out += "list " + std::to_string(i) + ":";
          // The lists are circular and the block keeps the tail, so the first node is the one
          // after it. The loop tests at its end because a list of one node points to itself and
          // must still be written once.
          const qis::table_list_node* n = tail->next;
          do {
            out += " " + text_of(n->name) + "/" + text_of(n->label) + "/" + std::to_string(n->kind);
            n = n->next;
          } while (n != tail->next);
          out += "\n";
        }
    }
    if (cls == "TEMPLATE.STYLE") {
      qis::style_block* s = qis::style_of(t);
      out += "from " + text_of(s->from_name) + " replace " + std::to_string(s->replace) + "\n";
      for (const style_attribute* r = s->attributes; r != nullptr; r = r->next) out += "record " + style_record(r) + "\n";
      for (const style_attribute* r = s->deferred; r != nullptr; r = r->next) out += "deferred " + style_record(r) + "\n";
    }
    if (b->parent != nullptr) out += "parent " + text_of(qis::template_of(b->parent)->name) + "\n";
    for (int j = 0; b->source != nullptr && j < 3; ++j) {
      out += "source " + std::to_string(j) + ":";
      for (const qis::source_pair* p = b->source->lists[j]; p != nullptr; p = p->next)
        out += " " + text_of(p->first) + "=" + text_of(p->second);
      out += "\n";
    }
    return out;
  }

  // A node of a table list, allocated from the table.
  void add_list_node(void* table, int list, std::string_view name, std::string_view label, std::int32_t kind) {
    // Appends to a circular list known by its tail. In an empty list the node points to itself.
    // Otherwise it takes over the tail's link to the first node: adding B after A gives A to B, B
    // to A, with B as the new tail. The tail must move last, since both links are derived from the
    // old one.
    auto* tb = reinterpret_cast<qis::table_block*>(qis::template_of(table));
    auto* n = static_cast<qis::table_list_node*>(qis::template_allocate(&tb->base, sizeof(qis::table_list_node)));
    ASSERT_NE(n, nullptr);
    n->name = handle(name);
    n->label = label.empty() ? nullptr : handle(label);
    n->kind = kind;
    qis::table_list_node*& tail = tb->tails[list];
    n->next = tail != nullptr ? tail->next : n;
    if (tail != nullptr) tail->next = n;
    tail = n;
  }

  // A style record stored with OM_SET_STYLE.
  void set_style(void* style, style_attribute r) {
    // The item points at this function's own copy of the record, which ends with the call. That
    // lets callers build the record on their stack and reuse or change it afterwards.
    argument_item item = make_address_item(0, ITEM_REFERENCE, &r);
    ASSERT_EQ(qis::wobmth(style, nullptr, OM_SET_STYLE, 1, &item), ST_OK);
  }
  style_attribute colour(std::int32_t id, std::string_view written, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    style_attribute a{};
    a.kind = tmpl::STYLE_COLOR;
    a.id = id;
    a.value.colour.written = handle(written);
    a.value.colour.red = r;
    a.value.colour.green = g;
    a.value.colour.blue = b;
    a.value.colour.marker = 0;
    std::memcpy(a.value.colour.hex, "#000000", 7);
    // The field takes seven characters and no terminator, so one snprintf of the whole text would
    // lose its last digit. The first call writes red and green plus a null at index 5; blue's two
    // digits then overwrite indexes 5 and 6. For 255, 0, 0 it goes from #FF00 to #FF0000.
    std::snprintf(a.value.colour.hex, 7, "#%02X%02X", r, g);
    a.value.colour.hex[5] = "0123456789ABCDEF"[b >> 4];
    a.value.colour.hex[6] = "0123456789ABCDEF"[b & 15];
    return a;
  }
};

TEST_F(template_writer_test, a_table_with_settings_children_lists_and_a_parent_comes_back_setting_by_setting) {
  // The parent, the shared column and the tree are saved before the table that refers to them, so
  // their names can be found when My.Table is restored. Setting 584 is given to the parent alone,
  // which the inheritance check at the end relies on.
  void* base = make("table");
  set(base, {boolean(584, true), text_attr(KEY_NAME, "Base.Table")});
  ASSERT_EQ(save("Base.Table", base), ST_OK);
  void* shared = make("column");
  set(shared, {boolean(253, true)});
  ASSERT_EQ(save("Shared.Column", shared), ST_OK);
  void* other = make("tree");
  ASSERT_EQ(save("Other.Tree", other), ST_OK);

  // In the settings below, a KEY_VALUE_KIND item belongs to the text just before it: 3 marks 2004
  // as plain text, while 2 marks 2010 and the parent as names of templates. Moving one of these
  // items changes the meaning of its neighbour.
  void* t = make("table");
  const std::int32_t numbers[3] = {7, -8, 9};
  const std::string long_text = "a counted text longer than sixteen bytes";
  argument_item array = make_int_item(2003, 0);
  array.type = ITEM_ARRAY_4;
  array.counted.length = 3;
  array.counted.address = numbers;
  argument_item real = make_int_item(2001, 0);
  real.type = ITEM_DOUBLE;
  real.real = 12.625;
  set(t, {text_attr(KEY_NAME, "My.Table"), make_int_item(2000, 42), real,
          make_text_item(2002, long_text.data(), static_cast<std::uint16_t>(long_text.size())), array,
          text_attr(2004, "plain"), make_int_item(KEY_VALUE_KIND, 3), text_attr(2010, "Other.Tree"),
          make_int_item(KEY_VALUE_KIND, 2), text_attr(KEY_PARENT, "Base.Table"), make_int_item(KEY_VALUE_KIND, 2),
          boolean(582, true), boolean(583, false), boolean(372, true), boolean(256, false)});
  void* col = make("column");
  // Column and title texts come back as plain texts (value kind 3).
  set(col, {text_attr(qis::KEY_COLUMN_TEXT, "Column text"), make_int_item(KEY_VALUE_KIND, 3), boolean(253, true),
            boolean(249, false)});
  void* head = make("title");
  set(head, {text_attr(KEY_TEXT, "Hello"), make_int_item(KEY_VALUE_KIND, 3), text_attr(qis::KEY_TEXT_3, "third"),
             make_int_item(KEY_VALUE_KIND, 3), boolean(567, true)});
  link(t, "Col1", col);
  link(t, "Head", head);
  add_list_node(t, 0, "Col1", "First", 0);
  add_list_node(t, 0, "Shared.Column", "", 1);
  add_list_node(t, 2, "Head", "", 0);
  ASSERT_EQ(save("My.Table", t), ST_OK);

  void* back = restore("My.Table");
  ASSERT_NE(back, nullptr);
  // The original knows its parent by a name setting, while the restored table is linked to the
  // parent object, so its dump has one more line. It can simply be appended because dump writes
  // the parent after everything but source lists, and neither table has those.
  EXPECT_EQ(dump(back), dump(t) + "parent 'Base.Table'\n");
  // The lists resolve to the table's own children and to the stored column.
  auto* tb = reinterpret_cast<qis::table_block*>(qis::template_of(back));
  // The number of entries is in the low 16 bits of counts, so the upper bits are masked off before
  // comparing.
  ASSERT_EQ(tb->lists[0].counts & 0xFFFF, 2u);
  EXPECT_EQ(dump(tb->lists[0].entries[0].object), dump(col));
  EXPECT_EQ(dump(tb->lists[0].entries[1].object), dump(shared));
  EXPECT_EQ(dump(tb->lists[2].entries[0].object), dump(head));
  // The setting of kind 2 links the template it names.
  argument_item named[2] = {text_attr(0, "Other.Tree"), make_address_item(0, ITEM_OBJECT, nullptr)};
  ASSERT_EQ(qis::wobmth(back, nullptr, OM_EXPORT_OBJ, 2, named), ST_OK);
  ASSERT_NE(named[1].address, nullptr);
  EXPECT_EQ(dump(named[1].address), dump(other));
  // What the parent sets, the restored table inherits.
  argument_item bits[2] = {make_address_item(0, ITEM_OBJECT_LIST, nullptr), make_address_item(0, ITEM_ADDRESS, nullptr)};
  // Fourteen bytes, the same size as the value bits that dump prints. Bit 46 lies in byte 46 / 8 =
  // 5. The table did not set 584 itself, so a set bit there can only come from its parent.
  std::uint8_t exported[14] = {};
  bits[1].address = exported;
  ASSERT_EQ(qis::wobmth(back, nullptr, OM_EXPORT, 2, bits), ST_OK);
  EXPECT_NE(exported[46 / 8] & qis::bit_mask(46), 0) << "584 is bit 46";
}

struct stream_builder : stream_bytes<stream_builder> {};

// Dynamic booleans and source strings come only from a stream: a template
// restored from one is saved and restored again.
TEST_F(template_writer_test, dynamic_booleans_and_source_strings_read_from_a_stream_are_saved_again) {
  // The string table is written first, because the stream refers to strings by the 16-bit numbers
  // that qissstr puts in at. The table is then released, the store reopened and the table loaded
  // again for reading. The root is fetched afresh after reopening, as the earlier address belonged
  // to the closed store.
  const char* const texts[] = {"SYM", "a", "b", "c", "d", "e", "f"};
  ASSERT_EQ(store.create(), ST_OK);
  argument_item load[4] = {make_result_item(), make_address_item(0, ITEM_ADDRESS, store.root),
                           make_text_item(0, "_strings_", 9), make_int_item(0, 2)};
  ASSERT_EQ(qis::wobmth(strings, nullptr, OM_STRING_TABLE, 4, load), ST_OK);
  std::uint16_t at[7] = {};
  for (int i = 0; i < 7; ++i)
    ASSERT_EQ(qis::qissstr(static_cast<qis::string_table_record*>(load[0].address), handle(texts[i]), &at[i], 1), ST_OK);
  argument_item release = make_address_item(0, ITEM_ADDRESS, load[0].address);
  ASSERT_EQ(qis::wobmth(strings, nullptr, OM_DEL_STRING_TABLE, 1, &release), ST_OK);
  ASSERT_EQ(store.reopen(), ST_OK);
  load[1] = make_address_item(0, ITEM_ADDRESS, store.root);
  load[3] = make_int_item(0, qis::TABLE_READ);
  ASSERT_EQ(qis::wobmth(strings, nullptr, OM_STRING_TABLE, 4, load), ST_OK);

  stream_builder b;
  b.u16(qis::TAG_COUNTS).u32(0).u32(1).u32(0);
  b.u16(qis::TAG_PARMBLOCKS).u16(634).u16(ITEM_ITEM_LIST).u32(1).u16(qis::KEY_SYMBOL_TEXT).u16(ITEM_TEXT_HANDLE).u16(at[0]);
  // The three numbers are pairs per source list: 2, 0 and 1. That makes three pairs, so the loop
  // must write exactly six string numbers: a, b, c, d for list 0 and e, f for list 2. In the dump
  // the later pair of list 0 comes first, c=d before a=b.
  b.u16(qis::TAG_SOURCE_LISTS).u32(2).u32(0).u32(1);
  for (int i = 1; i < 7; ++i) b.u16(at[i]);
  b.end();
  // The cursor points straight into the builder's bytes, so nothing may be added to the builder
  // once this is set.
  qis::tag_stream cursor{};
  cursor.content = reinterpret_cast<const std::uint8_t*>(b.bytes.data());
  cursor.content_length = static_cast<std::uint32_t>(b.bytes.size());
  void* t = make("tree");
  argument_item items[4] = {make_address_item(0, ITEM_ADDRESS, &cursor), make_address_item(0, ITEM_ADDRESS, load[0].address),
                            make_address_item(0, ITEM_OBJECT, paths), make_address_item(0, ITEM_OBJECT, nullptr)};
  // Stays on until the second restore is done, so that the template read from the stream and the
  // one read back from the store are restored under the same switch.
  session->flags |= qis::KEEP_SOURCE_SWITCH;
  ASSERT_EQ(qis::wobmth(t, nullptr, OM_RESTORE_YOURSELF, 4, items), ST_OK);
  release = make_address_item(0, ITEM_ADDRESS, load[0].address);
  ASSERT_EQ(qis::wobmth(strings, nullptr, OM_DEL_STRING_TABLE, 1, &release), ST_OK);
  // Taken and checked before saving. Without the two searches, the final comparison would also
  // hold if the dynamic boolean and the source pairs had been lost in the very first read.
  const std::string read = dump(t);
  ASSERT_NE(read.find("dynamic 634 = [544:'SYM' ]"), std::string::npos) << read;
  ASSERT_NE(read.find("source 0: 'c'='d' 'a'='b'\nsource 1:\nsource 2: 'e'='f'"), std::string::npos) << read;

  ASSERT_EQ(save("Dyn.Tree", t), ST_OK);
  void* back = restore("Dyn.Tree");
  session->flags &= ~qis::KEEP_SOURCE_SWITCH;
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(dump(back), read);
}

// Shows that saving and restoring add nothing of their own: a setting, bit or list that appears
// only after the round trip makes the dumps differ. The names differ by class, so the five
// templates do not replace each other in the store.
TEST_F(template_writer_test, every_class_with_nothing_set_comes_back_as_made) {
  for (const char* cls : {"table", "column", "title", "tree", "style"}) {
    SCOPED_TRACE(cls);
    void* t = make(cls);
    const std::string name = std::string("Empty.") + cls;
    ASSERT_EQ(save(name, t), ST_OK);
    void* back = restore(name);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(dump(back), dump(t));
  }
}

TEST_F(template_writer_test, a_column_keeps_its_expression_and_its_conditional_formats) {
  qis_fixture::where_module where;
  ASSERT_EQ(where.start(host()), ST_OK);
  void* col = make("column");
  auto* c = reinterpret_cast<qis::column_block*>(qis::template_of(col));
  c->expression = qis_fixture::where_module::parse("name = 'Alice' and age > 12");
  ASSERT_NE(c->expression, nullptr);
  // The conditional format goes into the second of the column's two lists and the first stays
  // empty. The checks after the restore look at both, so a format that came back in the wrong list
  // is noticed.
  ASSERT_EQ(qis::qissetf(&c->base.conditional_b, c->base.pool, qis_fixture::where_module::parse("age > 14"), nullptr,
                         handle("Older"), nullptr),
            ST_OK);
  EXPECT_EQ(save("Expr.Column", col), ST_OK);
  // The expression is printed before its tree is freed, since the text is needed for the
  // comparison. Freeing it before the restore shows that the restored expression does not depend
  // on the original tree.
  const std::string before = qis_fixture::where_module::print(c->expression);
  host::xowrfret(qis_fixture::where_module::owner(), &c->expression);
  void* back = restore("Expr.Column");
  ASSERT_NE(back, nullptr);
  auto* r = reinterpret_cast<qis::column_block*>(qis::template_of(back));
  ASSERT_NE(r->expression, nullptr);
  EXPECT_EQ(qis_fixture::where_module::print(r->expression), before);
  EXPECT_NE(before.find("'Alice'"), std::string::npos) << before;
  EXPECT_EQ(r->base.conditional_a, nullptr);
  ASSERT_NE(r->base.conditional_b, nullptr);
  EXPECT_EQ(text_of(r->base.conditional_b->name), "'Older'");
  EXPECT_EQ(qis_fixture::where_module::print(r->base.conditional_b->condition),
            qis_fixture::where_module::print(c->base.conditional_b->condition));
  // The restored column owns expression trees too, so it is destroyed while the WHERE module still
  // runs. Its cache entry is then cleared, or TearDown would find the same address and destroy it
  // again.
  destroy_object(back);
  caches[cache].clear();
  destroy_object(col);  // its list's trees go before the WHERE module
  made.erase(std::find(made.begin(), made.end(), col));
  where.stop(host());
}

TEST_F(template_writer_test, a_style_container_keeps_its_elements_from_names_and_references) {
  void* container = make("style");
  void* e1 = make("style");
  void* e2 = make("style");
  set(e1, {text_attr(KEY_NAME, "E1")});
  set(e2, {text_attr(KEY_NAME, "E2")});
  set_style(e1, colour(427, "red", 255, 0, 0));
  style_attribute font{};
  font.kind = tmpl::STYLE_FONT;
  font.id = 626;
  font.value.font.face = handle("Courier");
  font.value.font.size.text = handle("10pt");
  font.value.font.size.number = 10;
  font.value.font.size.unit = tmpl::UNIT_PT;
  font.value.font.weight = tmpl::WEIGHT_BOLD;
  set_style(e1, font);
  style_attribute title{};
  title.kind = tmpl::STYLE_TEXT;
  title.name = handle("MYTEXT");
  // This record is known by name and has no attribute number. Being local, it must not reach E2
  // although E2 takes over E1's attributes, which the last check of this test confirms.
  title.local = 1;
  title.value.text.text = handle("only mine");
  set_style(e1, title);
  style_attribute size{};
  size.kind = tmpl::STYLE_DIMENSION;
  size.id = 872;
  size.value.dimension.dimension = {12.5, tmpl::UNIT_PT, handle("12.5pt")};
  set_style(e2, size);
  // The reference names the element E1 and attribute 427, the red colour stored above, and places
  // it under E2's own attribute 666.
  style_attribute ref{};
  ref.kind = tmpl::STYLE_REF;
  ref.id = 666;
  ref.value.reference.element = handle("E1");
  ref.value.reference.attribute_id = 427;
  set_style(e2, ref);
  style_attribute just{};
  just.kind = tmpl::STYLE_JUST;
  just.id = 273;
  just.value.word.value = 'C';
  set_style(e2, just);
  style_attribute deferred{};
  deferred.kind = tmpl::STYLE_TEXT_REF;
  deferred.id = 694;
  deferred.value.text.text = handle("&sysdate");
  set_style(e2, deferred);
  argument_item from = make_address_item(0, ITEM_OBJECT, e1);
  ASSERT_EQ(qis::wobmth(e2, nullptr, OM_MERGE, 1, &from), ST_OK);
  // Set directly in the block. E2 is the one element given this value here, so the text with
  // replace 1 searched for below identifies its line in the container's dump.
  qis::style_of(e2)->replace = 1;
  link(container, "E1", e1);
  link(container, "E2", e2);
  ASSERT_EQ(save("My.Style", container), ST_OK);

  // With the keep-source switch the references stay as they were written.
  session->flags |= qis::KEEP_SOURCE_SWITCH;
  void* kept = restore("My.Style");
  session->flags &= ~qis::KEEP_SOURCE_SWITCH;
  ASSERT_NE(kept, nullptr);
  // The live E2 was merged from an object and has no from name, while the stored form names the
  // element it came from. The expected text is therefore the container's dump with that one line
  // changed to name E1.
  std::string expected = dump(container);
  const std::string merged = "from <null> replace 1";
  ASSERT_NE(expected.find(merged), std::string::npos);
  expected.replace(expected.find(merged), merged.size(), "from 'E1' replace 1");
  EXPECT_EQ(dump(kept), expected);

  // Restored for itself: E2 inherits from E1 and its reference takes E1's
  // colour; E1's local record stays E1's own.
  new_cache();
  void* back = restore("My.Style");
  ASSERT_NE(back, nullptr);
  argument_item find[2] = {text_attr(0, "E2"), make_address_item(0, ITEM_OBJECT, nullptr)};
  ASSERT_EQ(qis::wobmth(back, nullptr, OM_EXPORT_OBJ, 2, find), ST_OK);
  qis::style_block* s2 = qis::style_of(find[1].address);
  ASSERT_NE(s2, nullptr);
  // E2 was not given 427 directly, so finding it shows that E1's attributes were taken over. 666
  // was saved as a reference, so the colour kind and red 255 show that it was replaced by the
  // value it pointed to.
  const style_attribute* inherited = qis::style_find(s2->by_id, 427);
  const style_attribute* referred = qis::style_find(s2->by_id, 666);
  ASSERT_NE(inherited, nullptr);
  ASSERT_NE(referred, nullptr);
  EXPECT_EQ(inherited->kind, tmpl::STYLE_COLOR);
  EXPECT_EQ(referred->kind, tmpl::STYLE_COLOR);
  EXPECT_EQ(referred->value.colour.red, 255);
  EXPECT_EQ(qis::style_find(s2->by_name, qis::name_identity(handle("MYTEXT"))), nullptr);
}

// Starts from a saved table with one child column and checks the source lines collected by the
// writer object. The column text contains quotes on purpose: in the source each inner quote must
// appear doubled.
TEST_F(template_writer_test, qissrc_writes_the_settings_and_the_children_of_a_saved_template) {
  void* t = make("table");
  set(t, {text_attr(2004, "plain"), boolean(582, true)});
  void* col = make("column");
  set(col, {text_attr(qis::KEY_COLUMN_TEXT, "Col \"one\"")});
  link(t, "Col1", col);
  add_list_node(t, 0, "Col1", "", 0);
  ASSERT_EQ(save("Src.Table", t), ST_OK);
  void* writer = create_object(session, "wrtest", "writer");
  ASSERT_NE(writer, nullptr);
  made.push_back(writer);
  // The template is found by name in the store, and 9 is the length of Src.Table, so both must
  // change together.
  ASSERT_EQ(qis::qissrc(nullptr, writer, "Src.Table", 9, 0, nullptr, nullptr, 4), ST_OK);
  std::string text;
  for (const std::string& l : written) text += l + "\n";
  const std::vector<std::string> expected = {"define table Src.Table\n#-1 #-3\n",
                                             "attr2004 = \"plain\" #-1\n",
                                             "= ON #-1\n",
                                             "column Col1 #-1\n",
                                             "define column Col1 #-1 #-3\n",
                                             "attr1811 = \"Col \"\"one\"\"\" #-1\n",
                                             "#-4 end #-1\n",
                                             "#-4 end #-1\n#-2\n"};
  // Each search starts where the last match ended, so the pieces must appear in this order, with
  // other text allowed between them. That also makes the two similar end pieces match two
  // different places. A missing piece leaves the position alone, so the later ones are still
  // checked.
  std::size_t at = 0;
  for (const std::string& e : expected) {
    const std::size_t found = text.find(e, at);
    EXPECT_NE(found, std::string::npos) << e << " after " << at << " in\n" << text;
    if (found != std::string::npos) at = found + e.size();
  }
}

TEST_F(template_writer_test, the_library_answers_parse_and_semantic_actions_and_refuses_what_has_no_caller) {
  void* t = make("table");
  const std::pair<std::int32_t, status_t> cases[] = {{OM_PARSE, ST_OK},
                                                     {OM_SEMANTIC, ST_OK},
                                                     {OM_TEMPLATE_522, ST_NOT_IMPLEMENTED},
                                                     {OM_TEMPLATE_1812, ST_NOT_IMPLEMENTED},
                                                     {OM_QUERY_STORE, ST_NOT_IMPLEMENTED}};
  // The method number is put in the trace, so a failure tells which of the calls gave the wrong
  // status.
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id);
    argument_item item = make_address_item(0, ITEM_OBJECT, nullptr);
    EXPECT_EQ(qis::wobmth(t, nullptr, id, 1, &item), expected);
  }
  void* style = make("style");
  // A single item, where save passes four. The last call in this test reuses it to show that
  // OM_PERSIST checks the number of items before it does any work.
  argument_item item = make_address_item(0, ITEM_OBJECT, nullptr);
  EXPECT_EQ(qis::wobmth(style, nullptr, OM_TEMPLATE_1825, 1, &item), ST_NOT_IMPLEMENTED);
  // Saving without a directory is refused, not attempted.
  EXPECT_EQ(qis::wobmth(t, nullptr, OM_PERSIST, 1, &item), ST_TOO_FEW_ITEMS);
}

}  // namespace
