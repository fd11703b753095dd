// Store listings on real template stores: the rows of OM_LIST in each sort
// order, the collection, output and source modes, the widths and scalars
// of the "Stats" table, OM_LIST_ALL over the path, and qistyl's style names.
#include "templates/store_listing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/item_store_services.h"
#include "host/kernel_memory.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/supervisor_memory.h"
#include "host/types.h"
#include "platform/storage/block_io.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "templates/os_manager.h"
#include "templates/template_store.h"
#include "tests/runtime/qis_fixture.h"
#include "tests/templates/template_stand_ins.h"

namespace {

using namespace template_stand_ins;

// ---- a caller's collection: keeps the records added, answers its pool ----

std::vector<qis::listing_record*> collected;
// The pool bag_get hands to a listing that asks its collection for one. SetUp makes it anew for
// each test and TearDown destroys it after the objects.
host_pool* collection_pool = nullptr;

// Takes the first item as the row and keeps its bare address, not a copy, so the tests read the
// very record the listing passed. A call with no item, or with a first item that is not a
// reference, is refused and adds nothing.
status_t bag_add(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  if (count < 1 || items[0].type != ITEM_REFERENCE) return ST_BAD_ITEM;
  collected.push_back(static_cast<qis::listing_record*>(items[0].address));
  return ST_OK;
}
// Fills in KEY_POOL items and leaves other keys as the caller set them, still answering ST_OK.
status_t bag_get(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  for (std::int32_t i = 0; i < count; ++i)
    if (items[i].key == KEY_POOL) items[i].address = collection_pool;
  return ST_OK;
}

// ---- an output manager and its data object: every call recorded ----

struct column_seen {
  std::string name;
  // The -1 defaults mark an offset or length that OM_NEW_COL did not pass. value_text adds the
  // offset to the row address as it stands, so a real offset must have arrived before the first
  // row does.
  std::int32_t type = 0, offset = -1, length = -1;
  std::map<std::string, std::int32_t> scalars;
};
// Shared by manager_method and data_method, which both write to the single instance below. SetUp
// replaces it whole, so nothing from one test reaches the next.
struct output_seen {
  // Method ids of the manager and of its data object in one sequence, which lets a test check the
  // order of calls across the two.
  std::vector<std::int32_t> calls;
  std::map<std::string, std::string> scalars;
  std::vector<column_seen> columns;
  std::vector<std::vector<std::string>> rows;  // each column's value as text
  std::string name, label, template_name;
};
output_seen out;

// Yields an empty string when the lookup fails or gives no text, because building a std::string
// from a null pointer is undefined.
std::string handle_text(const argument_item& item) {
  const char* t = nullptr;
  std::int32_t n = 0;
  if (qis::qisgstr(nullptr, static_cast<qis::text_handle>(item.address), &t, &n) != ST_OK || t == nullptr) return {};
  return std::string(t, static_cast<std::size_t>(n));
}

// Decodes one field of a row buffer by the type and offset its column was declared with. Integers
// become decimal text, so 5 reads as "5", and a double becomes the fixed word "date" without its
// value being looked at.
std::string value_text(const column_seen& c, const std::uint8_t* row) {
  const std::uint8_t* at = row + c.offset;
  switch (c.type) {
    case ITEM_INT: {
      // Copied out byte by byte, since a field at a caller-chosen offset need not be aligned for
      // an integer.
      std::int32_t v;
      std::memcpy(&v, at, 4);
      return std::to_string(v);
    }
    case ITEM_DOUBLE:
      return "date";
    default: {
      // The row holds a pointer and a length here, not the characters. The text is copied while
      // OM_PUT is still running, so it does not matter whether the caller reuses its buffer
      // afterwards.
      qis::counted_text_source s;
      std::memcpy(&s, at, sizeof s);
      return std::string(s.text, s.length);
    }
  }
}

// Serves the five methods of the data object by id. OM_INIT and OM_TERM leave no trace but their
// entry in calls.
status_t data_method(void*, const method_context*, std::int32_t id, std::int32_t count, argument_item* items) {
  out.calls.push_back(id);
  // Scalars arrive as pairs of text handles, name then value. The test on i + 1 leaves out a last
  // name that has no partner.
  if (id == OM_SET_SCALARS)
    for (std::int32_t i = 0; i + 1 < count; i += 2) out.scalars[handle_text(items[i])] = handle_text(items[i + 1]);
  if (id == OM_NEW_COL) {
    column_seen c;
    // Holds the name from the latest KEY_SCALAR until its KEY_VALUE comes, so the order of the
    // items matters: KEY_SCALAR "fw" followed by KEY_VALUE 1 gives scalars["fw"] = 1.
    std::string scalar;
    for (std::int32_t i = 0; i < count; ++i) {
      const argument_item& it = items[i];
      if (it.key == KEY_NAME) c.name = handle_text(it);
      if (it.key == KEY_TYPE) c.type = it.value;
      if (it.key == KEY_OFFSET) c.offset = it.value;
      if (it.key == KEY_LENGTH) c.length = it.value;
      if (it.key == KEY_SCALAR) scalar = handle_text(it);
      if (it.key == KEY_VALUE) c.scalars[scalar] = it.value;
    }
    out.columns.push_back(c);
  }
  // The first item addresses the row buffer. It is decoded with the columns recorded so far, so
  // the columns have to be declared before the first row is put.
  if (id == OM_PUT) {
    std::vector<std::string> row;
    for (const column_seen& c : out.columns) row.push_back(value_text(c, static_cast<const std::uint8_t*>(items[0].address)));
    out.rows.push_back(row);
  }
  return ST_OK;
}

// The instance manager_method gives out for OM_NEW_INSTANCE. It is created in SetUp, so the
// listing never gets an object the fixture does not own.
void* data_object = nullptr;
// Its address is what counts, not its value: OM_ADD_OUTPUT hands the address out and OM_END_OUTPUT
// must bring the same one back.
int output_token = 0;

// Plays the output manager. It creates nothing itself: a request for a new instance is answered
// with data_object, and the name and label in the request are noted for the tests.
status_t manager_method(void*, const method_context*, std::int32_t id, std::int32_t count, argument_item* items) {
  out.calls.push_back(id);
  if (id == OM_NEW_INSTANCE) {
    for (std::int32_t i = 0; i < count; ++i) {
      if (items[i].key == KEY_RESULT_OBJECT) items[i].address = data_object;
      if (items[i].key == KEY_NAME) out.name = handle_text(items[i]);
      if (items[i].key == KEY_LABEL) out.label = handle_text(items[i]);
    }
  }
  // These items are read by position: the first receives the output's token and the third carries
  // the template name.
  if (id == OM_ADD_OUTPUT) {
    items[0].address = &output_token;
    out.template_name = handle_text(items[2]);
  }
  // An end call with another token fails, and that failure goes back to the listing as the status
  // of its call.
  if (id == OM_END_OUTPUT && items[0].address != &output_token) return ST_BAD_ITEM;
  return ST_OK;
}

// ---- a source sink: one word per OM_ADD of text ----

std::vector<std::string> source_words;
// Copies the text of each ITEM_TEXT item by its counted length and passes over items of other
// types, so source_words holds plain words in the order written.
status_t sink_add(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  for (std::int32_t i = 0; i < count; ++i)
    if (items[i].type == ITEM_TEXT)
      source_words.emplace_back(static_cast<const char*>(items[i].counted.address), items[i].counted.length);
  return ST_OK;
}
// Succeeds without touching its items. Template objects bound to it therefore add no text of their
// own to a sink.
status_t tmpl_ok(void*, const method_context*, std::int32_t, std::int32_t, argument_item*) { return ST_OK; }

// Defines a class whose methods all go to the one function f, which tells them apart by id. The
// tables live in static maps keyed by "FAMILY.NAME", so their addresses stay good after the return
// and do not move when further classes are added.
template <std::size_t N>
status_t define_test_class(class_request* r, const char* family, const char* name,
                           const std::int32_t (&ids)[N], method_function* f) {
  static std::map<std::string, std::pair<std::vector<method_declaration_row>, std::vector<qis::method_to_bind>>> kept;
  auto& [rows, binds] = kept[std::string(family) + "." + name];
  // A class may be defined again by a later test. Without the clearing, five ids would become ten
  // rows while the declaration still counts five.
  rows.clear();
  binds.clear();
  for (std::int32_t id : ids) {
    rows.push_back({.method_id = id});
    binds.push_back({id, f, BIND_INSTANCE_METHOD});
  }
  static std::map<std::string, qis::class_declaration> decls;
  qis::class_declaration& d = decls[std::string(family) + "." + name];
  d = qis::class_declaration{family, name, "BASE.OBJECT", nullptr, false, 0, static_cast<std::int32_t>(N),
                             static_cast<std::int32_t>(N), 0, 0, 0};
  qis::class_definition def{&d, rows, {}, 8, {}, binds};
  return qis::define_class(r, def);
}

status_t family_entry(std::int32_t operation, void* request) {
  class_request* r = request_of(request);
  const auto [family, name] = requested(request);
  if (family == "qis" && name == "os_manager") return qis::qisosm(r);
  // Written out by hand because its two methods go to two different functions, while
  // define_test_class binds one function to all ids.
  if (family == "listtest" && name == "bag") {
    static const qis::class_declaration decl{"LISTTEST", "BAG", "BASE.OBJECT", nullptr, false, 0, 2, 2, 0, 0, 0};
    static const method_declaration_row rows[] = {{.method_id = OM_ADD}, {.method_id = OM_GET_ATTRIBUTES}};
    static const qis::method_to_bind binds[] = {{OM_ADD, &bag_add, BIND_INSTANCE_METHOD},
                                                {OM_GET_ATTRIBUTES, &bag_get, BIND_INSTANCE_METHOD}};
    qis::class_definition d{&decl, rows, {}, 8, {}, binds};
    return qis::define_class(r, d);
  }
  if (family == "listtest" && name == "manager") {
    static const std::int32_t ids[] = {OM_NEW_INSTANCE, OM_ADD_OUTPUT, OM_END_OUTPUT};
    return define_test_class(r, "LISTTEST", "MANAGER", ids, &manager_method);
  }
  if (family == "listtest" && name == "data") {
    static const std::int32_t ids[] = {OM_SET_SCALARS, OM_NEW_COL, OM_INIT, OM_PUT, OM_TERM};
    return define_test_class(r, "LISTTEST", "DATA", ids, &data_method);
  }
  if (family == "listtest" && name == "sink") {
    static const std::int32_t ids[] = {OM_ADD};
    return define_test_class(r, "LISTTEST", "SINK", ids, &sink_add);
  }
  // Both template classes share the do-nothing method, which is enough for the listing to create
  // and drive a template object without a real definition behind it.
  if (family == "template" && (name == "table" || name == "column")) {
    static const std::int32_t ids[] = {OM_RESTORE, OM_SET_ATTRIBUTES, OM_GET_ATTRIBUTES, OM_WRITE_SOURCE,
                                       OM_RESTORE_YOURSELF};
    return define_test_class(r, "TEMPLATE", name == "table" ? "TABLE" : "COLUMN", ids, &tmpl_ok);
  }
  return qis_fixture::entry(operation, request);
}

class store_listing_test : public qis_test {
 protected:
  qis_fixture::test_store store;
  qis::session_control_block* session = nullptr;
  void* manager = nullptr;
  void* bag = nullptr;

  // Runs in order of need: the module entries must be registered before create_object can find the
  // classes, and the session must exist before any object is made in it.
  void SetUp() override {
    qis_test::SetUp();
    // These are globals and outlive the fixture, so leftovers of the previous test would otherwise
    // show up as rows or words of this one.
    collected.clear();
    source_words.clear();
    out = output_seen{};
    clear_caches();
    // Collections are the host's own.
    for (const char* f : {"qis", "template", "listtest"})
      platform::register_module_entry(host(), f, &family_entry);
    ASSERT_EQ(store.start(host()), ST_OK);
    session = qis::qistini(nullptr);
    ASSERT_NE(session, nullptr);
    manager = create_object(session, "qis", "os_manager");
    bag = create_object(session, "listtest", "bag");
    data_object = create_object(session, "listtest", "data");
    ASSERT_EQ(host::wmrpc(&collection_pool, nullptr, 0, 1024, 0), ST_OK);
  }
  // Undoes SetUp backwards: the objects go first, while the pool and the store they may have used
  // still exist, and the base fixture goes last.
  void TearDown() override {
    for (void* o : {manager, bag, data_object}) destroy_object(o);
    host::xmpoold(collection_pool);
    store.stop(host());
    qis_test::TearDown();
  }

  // Opens the root of store PLIB.member. EXPECT is used since ASSERT can only return from a void
  // function; after a failure the caller gets whatever root holds, null unless the open set it.
  // The caller closes the root.
  void* open_root(const std::string& member) {
    const std::string name = "PLIB." + member;
    void* root = nullptr;
    EXPECT_EQ(host::xysopen(nullptr, &root, name.data(), static_cast<std::int32_t>(name.size()), nullptr, 1, 8, nullptr),
              ST_OK);
    return root;
  }
  // A template `name` (dotted) of class cls, whose "_def_" holds def_bytes
  // bytes.
  void put_template(const std::string& member, const std::string& name, const std::string& cls,
                    const std::string& label = "", std::size_t def_bytes = 0) {
    void* root = open_root(member);
    void *top = nullptr, *leaf = nullptr;
    // The false asks for a template directory, where put_link passes true for a link. The items
    // below are opened under leaf, and closing top at the end is what releases this path.
    ASSERT_EQ(qis::open_dir(manager, root, &top, &leaf, 8, name.data(), static_cast<std::int32_t>(name.size()), false,
                            '.', name.data(), static_cast<std::int32_t>(name.size()), label.data(),
                            static_cast<std::int32_t>(label.size()), 0),
              ST_OK);
    void* t = nullptr;
    ASSERT_EQ(host::xysopen(leaf, &t, "_type_", 6, nullptr, 16, 2, nullptr), ST_OK);
    // Writes two numbered fields, each with a length and its characters. A class name one
    // character longer therefore makes the item one byte larger, which the size test counts on.
    ASSERT_EQ(host::xyswrit(t, "s*c s*c", 143, 8, "TEMPLATE", 138, static_cast<int>(cls.size()), cls.data()), ST_OK);
    host::xysclos(t, 1);
    // Filler whose content is never checked. Its length gives a test control over the size the
    // listing reports.
    const std::string def(def_bytes, 'd');
    ASSERT_EQ(host::xysopen(leaf, &t, "_def_", 5, nullptr, 16, 2, nullptr), ST_OK);
    ASSERT_EQ(host::xyswrit(t, "*S", static_cast<int>(def.size()), def.data()), ST_OK);
    host::xysclos(t, 1);
    host::xysclos(top, 1);
    host::xysclos(root, 1);
  }
  // A link has neither "_type_" nor "_def_" item: the target path is written directly into the
  // leaf.
  void put_link(const std::string& member, const std::string& name, const std::string& target) {
    void* root = open_root(member);
    void *top = nullptr, *leaf = nullptr;
    ASSERT_EQ(qis::open_dir(manager, root, &top, &leaf, 8, name.data(), static_cast<std::int32_t>(name.size()), true,
                            '.', name.data(), static_cast<std::int32_t>(name.size()), nullptr, 0, 0),
              ST_OK);
    ASSERT_EQ(host::xyswrit(leaf, "*S", static_cast<int>(target.size()), target.data()), ST_OK);
    host::xysclos(top, 1);
    host::xysclos(root, 1);
  }
  // Appends a store to the manager's path for reading. The order of the calls is the order in
  // which OM_LIST_ALL meets the stores.
  void add_to_path(const std::string& member) {
    argument_item items[3] = {make_int_item(KEY_ACCESS, qis::ACCESS_READ), make_text_item(KEY_LIBREF, "PLIB", 4),
                              make_text_item(KEY_MEMBER, member.data(), static_cast<std::uint16_t>(member.size()))};
    ASSERT_EQ(qis::wobmth(manager, nullptr, OM_ADD, 3, items), ST_OK);
  }
  // The demo store: Base.Table and Base.Wide (templates), L -> Base.Table.
  void demo_store(const std::string& member = "DEMO") {
    make_template_store(member);
    // The fillers of 10 and 110 bytes keep the two templates clearly apart in size, so the sort by
    // size has one right answer.
    put_template(member, "Base.Table", "TABLE", "", 10);
    put_template(member, "Base.Wide", "COLUMN", "", 110);
    // Link targets are stored with backslashes and a leading one; the output mode shows this
    // target as "Base.Table".
    put_link(member, "L", "\\Base\\Table");
  }

  // OM_LIST reads directory, library and member by position, so these three come first even when
  // empty, and the keyed options follow. The items live in a local vector, so anything the method
  // writes back into them is lost to the caller.
  status_t list(const std::string& member, std::vector<argument_item> more, const std::string& directory = "",
                const char* library = "PLIB") {
    std::vector<argument_item> items = {
        make_text_item(0, directory.data(), static_cast<std::uint16_t>(directory.size())),
        make_text_item(0, library, static_cast<std::uint16_t>(std::strlen(library))),
        make_text_item(0, member.data(), static_cast<std::uint16_t>(member.size()))};
    items.insert(items.end(), more.begin(), more.end());
    return qis::wobmth(manager, nullptr, OM_LIST, static_cast<std::int32_t>(items.size()), items.data());
  }
  argument_item collection_item() { return make_address_item(KEY_LIST_COLLECTION, ITEM_OBJECT, bag); }

  // The collected rows as "path type".
  std::vector<std::string> collected_rows() {
    std::vector<std::string> rows;
    for (const qis::listing_record* r : collected) rows.push_back(text(r->path) + " " + r->type);
    return rows;
  }
};

TEST_F(store_listing_test, a_store_lists_its_directories_templates_and_links_by_path) {
  demo_store();
  // Given without KEY_SORT, so this also fixes the default order, which is ascending by path.
  ASSERT_EQ(list("DEMO", {collection_item()}), ST_OK);
  EXPECT_EQ(collected_rows(), (std::vector<std::string>{"Base Dir", "Base.Table Table", "Base.Wide Column", "L Link"}));
  // Each record carries the listed store, its token cleared.
  ASSERT_FALSE(collected.empty());
  EXPECT_EQ(std::string(collected[0]->store.member, static_cast<std::size_t>(collected[0]->store.member_length)),
            "DEMO");
  EXPECT_EQ(collected[0]->store.store, nullptr);
}

TEST_F(store_listing_test, rows_sort_by_each_key_and_equal_keys_keep_walk_order) {
  demo_store();
  struct sort_case {
    // A negative key asks for descending order. The output test shows the same -3 reported as sort
    // "PATH" and desc "DESCENDING".
    std::int32_t key;
    std::vector<std::string> rows;
  };
  // Descending order does not simply reverse the ascending rows. Base and L both have size 0, so
  // under -SORT_SIZE they move behind the templates yet stay Base before L. Types compare as
  // shown: Column, Dir, Link, Table.
  const sort_case cases[] = {
      {qis::SORT_PATH, {"Base Dir", "Base.Table Table", "Base.Wide Column", "L Link"}},
      {-3, {"L Link", "Base.Wide Column", "Base.Table Table", "Base Dir"}},
      // Every row but L has an empty link: walk order among them, both ways.
      {qis::SORT_LINK, {"Base Dir", "Base.Table Table", "Base.Wide Column", "L Link"}},
      {-qis::SORT_LINK, {"L Link", "Base Dir", "Base.Table Table", "Base.Wide Column"}},
      {qis::SORT_TYPE, {"Base.Wide Column", "Base Dir", "L Link", "Base.Table Table"}},
      // Dir and Link have size 0; the wider template is the larger.
      {qis::SORT_SIZE, {"Base Dir", "L Link", "Base.Table Table", "Base.Wide Column"}},
      {-qis::SORT_SIZE, {"Base.Wide Column", "Base.Table Table", "Base Dir", "L Link"}},
      // Out of range: by path.
      {33, {"Base Dir", "Base.Table Table", "Base.Wide Column", "L Link"}},
  };
  for (const sort_case& c : cases) {
    // bag_add appends, so without this the second case would see eight rows instead of four.
    collected.clear();
    ASSERT_EQ(list("DEMO", {collection_item(), make_int_item(KEY_SORT, c.key)}), ST_OK);
    EXPECT_EQ(collected_rows(), c.rows) << "sort " << c.key;
  }
}

TEST_F(store_listing_test, a_directory_of_the_store_lists_alone_and_a_missing_one_is_reported) {
  demo_store();
  // The named directory is itself the first row, followed by what lies below it. L sits at the
  // root of the store and drops out.
  ASSERT_EQ(list("DEMO", {collection_item()}, "Base"), ST_OK);
  EXPECT_EQ(collected_rows(), (std::vector<std::string>{"Base Dir", "Base.Table Table", "Base.Wide Column"}));
  EXPECT_EQ(list("DEMO", {collection_item()}, "Nowhere.Else"), qis::ST_STORE_NOT_FOUND);
}

TEST_F(store_listing_test, ways_out_without_rows) {
  make_template_store("EMPTY");
  // Neither library nor member: nothing done.
  EXPECT_EQ(list("", {collection_item()}, "", ""), ST_OK);
  // Checked before the empty store is listed, because that listing raises this very message.
  EXPECT_TRUE(raised_messages(host(), 139, 14).empty());
  // A store that is not there: the open's status.
  EXPECT_TRUE(st_failed(list("ABSENT", {collection_item()})));
  // An empty store: the note with library and member.
  ASSERT_EQ(list("EMPTY", {collection_item()}), ST_OK);
  const auto notes = raised_messages(host(), 139, 14);
  // The count covers the whole test, so a single note also shows that the listing of the absent
  // store raised none.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].values, (std::vector<std::string>{"PLIB", "EMPTY"}));
  EXPECT_TRUE(collected.empty());
}

TEST_F(store_listing_test, a_stored_class_name_longer_than_the_type_room_is_cut) {
  make_template_store("LONG");
  put_template("LONG", "T", std::string(200, 'X'));
  ASSERT_EQ(list("LONG", {collection_item()}), ST_OK);
  ASSERT_EQ(collected.size(), 1u);
  // The type is shown with a capital first letter and the rest in lower case, as "TABLE" becomes
  // "Table". Of 200 letters 11 remain: the capital and ten small ones.
  EXPECT_EQ(std::string(collected[0]->type), "X" + std::string(10, 'x'));
}

TEST_F(store_listing_test, a_damaged_type_item_fails_the_walk) {
  make_template_store("BAD");
  put_template("BAD", "T", "TABLE");
  void* root = open_root("BAD");
  void* t = nullptr;
  // Reopens the good item put_template left and replaces its content, so the damage is confined to
  // "_type_" and the directory around it stays valid.
  ASSERT_EQ(host::xysopen(root, &t, "T\\_type_", 8, nullptr, 16, 2, nullptr), ST_OK);
  // A class name length far past the item's end.
  ASSERT_EQ(host::xyswrit(t, "s*c si", 143, 8, "TEMPLATE", 138, 0x7FFFFFF0), ST_OK);
  host::xysclos(t, 1);
  host::xysclos(root, 1);
  // One unreadable type fails the whole listing; the template is not skipped or shown without a
  // type.
  EXPECT_EQ(list("BAD", {collection_item()}), qis::ST_STORE_NOT_FOUND);
}

TEST_F(store_listing_test, the_output_mode_declares_the_stats_table_and_puts_every_row) {
  demo_store();
  // A label of three words of 4, 4 and 5 characters: wrap width 15, clamped to 12.
  put_template("DEMO", "Labelled", "TABLE", "abcd efgh ijklm");
  void* output_manager = create_object(session, "listtest", "manager");
  // The bits choose the optional columns. Obs, Path and Type have no bit here and still appear in
  // the declared names below.
  const std::int32_t columns = qis::LIST_SYMLINK | qis::LIST_LABEL | qis::LIST_SIZE;
  // The status is kept and checked after the manager is destroyed, since a failing ASSERT leaves
  // the test at once and would skip the destruction.
  const status_t st = list("DEMO", {make_address_item(KEY_LIST_MANAGER, ITEM_OBJECT, output_manager),
                                    make_int_item(KEY_LIST_COLUMNS, columns), make_int_item(KEY_SORT, -3)});
  destroy_object(output_manager);
  ASSERT_EQ(st, ST_OK);
  EXPECT_EQ(out.name, "Stats");
  EXPECT_EQ(out.template_name, "Base.Template.Stats");
  EXPECT_EQ(out.scalars, (std::map<std::string, std::string>{
                             {"lib", "PLIB"}, {"mem", "DEMO"}, {"filter", "*"}, {"sort", "PATH"}, {"desc", "DESCENDING"}}));
  std::vector<std::string> names;
  for (const auto& c : out.columns) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Obs", "Path", "Type", "SymLink", "Label", "Size"}));
  ASSERT_EQ(out.columns.size(), 6u);
  EXPECT_EQ(out.columns[0].scalars.at("fw"), 1);  // 5 rows
  // The whole label has 4 + 1 + 4 + 1 + 5 = 15 characters. That is the column's length below,
  // while the width it may be shown in stops at 12.
  EXPECT_EQ(out.columns[4].scalars.at("width_max"), 12);
  EXPECT_EQ(out.columns[4].length, 15);
  ASSERT_EQ(out.rows.size(), 5u);
  // Descending by path puts "Labelled" before "L", as a prefix is the smaller of two strings. The
  // size is compared with itself because this test does not fix its value.
  EXPECT_EQ(out.rows[0], (std::vector<std::string>{"1", "Labelled", "Table", "", "abcd efgh ijklm", out.rows[0][5]}));
  EXPECT_EQ(out.rows[1][1], "L");
  EXPECT_EQ(out.rows[1][3], "Base.Table");  // the link target without its leading '\'
  EXPECT_EQ(out.rows[4][1], "Base");
  EXPECT_EQ(out.rows[4][5], "0");
  // The two stored templates differ in 100 bytes of "_def_" and one
  // character of the class name in "_type_".
  EXPECT_EQ(std::stoi(out.rows[2][5]) - std::stoi(out.rows[3][5]), 101);  // Base.Wide, Base.Table
  // The calls of both objects share one list, so the manager's end comes after everything the data
  // object was asked to do.
  EXPECT_EQ(out.calls.back(), OM_END_OUTPUT);
}

TEST_F(store_listing_test, a_store_of_plain_directories_shows_a_size_width_of_one) {
  make_template_store("DIRS");
  void* root = open_root("DIRS");
  // Two plain directories, A and A\B: extension word 2 is 1.
  std::uint32_t extension[6] = {0, 0, 1, 0, 0, 0};
  host::item_attribute_block a{};
  a.extension = reinterpret_cast<const char*>(extension);
  a.extension_length = sizeof extension;
  // The parent comes first, so that A exists when A\B is opened below it.
  for (const char* path : {"A", "A\\B"}) {
    void* d = nullptr;
    ASSERT_EQ(host::xysopen(root, &d, path, static_cast<std::int32_t>(std::strlen(path)), nullptr, 4, 2, &a), ST_OK);
    host::xysclos(d, 1);
  }
  host::xysclos(root, 1);
  void* output_manager = create_object(session, "listtest", "manager");
  const status_t st = list("DIRS",
                           {make_address_item(KEY_LIST_MANAGER, ITEM_OBJECT, output_manager),
                            make_int_item(KEY_LIST_COLUMNS, qis::LIST_SIZE)},
                           "A");
  destroy_object(output_manager);
  ASSERT_EQ(st, ST_OK);
  // Listing "A" gives A itself and A\B.
  EXPECT_EQ(out.rows.size(), 2u);
  ASSERT_FALSE(out.columns.empty());
  EXPECT_EQ(out.columns.back().name, "Size");
  // A plain directory has size 0, so the largest size is 0, and that still takes one digit.
  EXPECT_EQ(out.columns.back().scalars.at("fw"), 1);
}

TEST_F(store_listing_test, the_source_mode_writes_every_template_and_link_and_keeps_no_row) {
  demo_store();
  // The session only borrows the manager for this call. It is cleared before the first ASSERT can
  // leave the test, as TearDown destroys the manager.
  session->template_path_manager = manager;
  void* sink = create_object(session, "listtest", "sink");
  const status_t st = list("DEMO", {make_address_item(KEY_SOURCE_SINK, ITEM_OBJECT, sink)});
  session->template_path_manager = nullptr;
  destroy_object(sink);
  clear_caches();
  ASSERT_EQ(st, ST_OK);
  // The sink also receives the other words of the source, so the names looked for are picked out
  // and their order kept.
  std::vector<std::string> named;
  for (const std::string& w : source_words)
    if (w == "Base.Table" || w == "Base.Wide" || w == "L") named.push_back(w);
  // The last "Base.Table" is the target written after the link's own name L.
  EXPECT_EQ(named, (std::vector<std::string>{"Base.Table", "Base.Wide", "L", "Base.Table"}));
  // No row is kept in this mode, yet the store does not count as empty, so the note about an empty
  // listing must not appear.
  EXPECT_TRUE(raised_messages(host(), 139, 14).empty());
}

TEST_F(store_listing_test, list_all_passes_the_collection_along_the_path) {
  demo_store("ONE");
  make_template_store("TWO");
  put_template("TWO", "Other", "TABLE");
  add_to_path("ONE");
  add_to_path("TWO");
  // OM_LIST_ALL takes the directory alone by position; library and member come from the path.
  argument_item items[2] = {make_text_item(0, "", 0), collection_item()};
  ASSERT_EQ(qis::wobmth(manager, nullptr, OM_LIST_ALL, 2, items), ST_OK);
  // The collection item must come through the listing of both stores unchanged, or the second
  // store would add its rows elsewhere.
  EXPECT_EQ(items[1].address, bag);
  EXPECT_EQ(collected_rows(),
            (std::vector<std::string>{"Base Dir", "Base.Table Table", "Base.Wide Column", "L Link", "Other Table"}));
}

TEST_F(store_listing_test, list_all_with_no_listable_store_is_not_found) {
  // Adding a store that does not exist succeeds; its absence shows only when the path is listed.
  add_to_path("MISSING");
  argument_item items[2] = {make_text_item(0, "", 0), collection_item()};
  EXPECT_EQ(qis::wobmth(manager, nullptr, OM_LIST_ALL, 2, items), qis::ST_ITEM_NOT_FOUND);
}

TEST_F(store_listing_test, styles_are_named_once_across_the_template_stores_of_every_library) {
  qis::style_name* names = nullptr;
  // Starts at -1 so that the 0 expected below must have been written by the call.
  std::int32_t count = -1;
  // No template store yet.
  ASSERT_EQ(qis::qistyl(nullptr, &names, &count), ST_OK);
  EXPECT_EQ(count, 0);
  // A template store without styles first: passed over, not a failure.
  make_template_store("A0");
  put_template("A0", "Base.Table", "TABLE");
  // Journal stands in both stores and must be counted once; Minimal, in S2 alone, makes the second
  // name.
  for (const char* member : {"S1", "S2"}) {
    make_template_store(member);
    put_template(member, "Styles.Journal", "STYLE");
  }
  put_template("S2", "Styles.Minimal", "STYLE");
  // An item store of another kind is passed over.
  ASSERT_EQ(store.create(), ST_OK);
  ASSERT_EQ(store.close(), ST_OK);
  ASSERT_EQ(qis::qistyl(nullptr, &names, &count), ST_OK);
  ASSERT_EQ(count, 2);
  // In the order first met: stores by name, names in directory order.
  EXPECT_EQ(std::string(names[0].name, static_cast<std::size_t>(names[0].length)), "Journal");
  EXPECT_EQ(std::string(names[1].name), "Minimal");
}

}  // namespace
