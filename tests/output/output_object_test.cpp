// QIS.OUTPUT: construction from the producer's items, notes, the add (unique
// name, template, scalars, results node, descriptor), the end, forcing and
// deletion.
#include "output/output_object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/object_records.h"
#include "platform/objects/object_system.h"
#include "platform/pools.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "templates/template_lookup.h"
#include "tests/data/collection_stand_in.h"
#include "tests/runtime/qis_fixture.h"

namespace {

using qis::output_block;
using qis::output_descriptor;
using qis::path_node;
using qis::text_handle;

// Every call a stand-in received, and what each object answers.
struct call {
  void* object;
  std::int32_t id;
  std::vector<argument_item> items;
};
// Calls to different objects share this one list in the order they came. Tests that loop over
// cases clear it at the start of a round, so that counts apply to that round alone.
std::vector<call> calls;
using behaviour = std::function<status_t(std::int32_t id, std::int32_t count, argument_item* items)>;
// The key is the object's address. An object without an entry answers ST_OK and leaves the items
// as they were, so a test sets an answer only where the output needs something back.
std::map<void*, behaviour> answers;

// OM_DELETE without items deletes the stand-in; with items (the
// directory's node deletion) it is only recorded.
status_t thing_method(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items) {
  // This returns before the recording, because the object is gone after the call. It also means
  // that a recorded OM_DELETE had items, so counting the deletes sent to dir_ counts node
  // deletions only.
  if (id == OM_DELETE && count == 0) return call_cell(context->parent->cells[CELL_DELETE], object, id, 0, nullptr);
  // Null items give an empty list whatever count says, which keeps the range valid. Recording
  // comes before the answer, so a call that is answered with a failure still counts as received.
  calls.push_back(call{object, id, std::vector<argument_item>(items, items + (items != nullptr ? count : 0))});
  auto it = answers.find(object);
  return it == answers.end() ? ST_OK : it->second(id, count, items);
}

constexpr std::int32_t thing_ids[] = {OM_GET_ATTRIBUTES, OM_SET_ATTRIBUTES, OM_EXPORT,   OM_TERM,
                                      OM_NODE_CLOSED,    OM_REPLAY,         OM_START_SOURCE, OM_OVERRIDE_SCALARS,
                                      OM_ADD,            OM_DEST,           OM_END_OUTPUT, OM_RESTORE,
                                      OM_DELETE, OM_PRINT_SCALARS, OM_FIND};

// One entry serves both the otest and the template module, because the choice is made by class
// name alone and the family is not looked at. The names compared are lower case although the
// declarations spell them in upper case.
status_t test_classes(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  // The class name comes with a length, so the string is built from both and does not rely on a
  // terminating zero.
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  static const qis::class_declaration thing{"OTEST", "THING", "BASE.OBJECT", nullptr, false, 0, 15, 15, 0, 0, 0};
  static const qis::class_declaration statgraph{"OTEST", "STATGRAPH", "BASE.OBJECT", nullptr, false, 0, 15, 15,
                                                0,       0,           0};
  static const qis::class_declaration title{"TEMPLATE", "TITLE", "BASE.OBJECT", nullptr, false, 0, 15, 15, 0, 0, 0};
  // The three classes share these rows and binds, which are filled on the first request. Without
  // the check for empty, the second class defined would list its method ids twice.
  static std::vector<method_declaration_row> rows;
  static std::vector<qis::method_to_bind> binds;
  if (rows.empty())
    for (std::int32_t id : thing_ids) {
      rows.push_back({.method_id = id});
      binds.push_back({id, &thing_method, BIND_INSTANCE_METHOD});
    }
  const qis::class_declaration* decl = name == "thing"       ? &thing
                                       : name == "statgraph" ? &statgraph
                                       : name == "title"     ? &title
                                                             : nullptr;
  // An unknown name is refused before anything is defined, so a misspelt class shows up as a
  // failed creation in make.
  if (decl == nullptr) return ST_NOT_IN_MODULE;
  qis::class_definition d{decl, rows, {}, 8, {}, binds};
  return qis::define_class(r, d);
}

// Only the class named output comes from the code under test. Other classes of the qis module are
// left to the fixture's entry, which the session and its root object need as well.
status_t qis_classes(std::int32_t operation, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  if (std::string(r->class_name, static_cast<std::size_t>(r->class_length)) == "output") return qis::qisouto(r);
  return qis_fixture::entry(operation, request);
}

// The item points into the vector and does not own it. The vector must outlive the call and must
// not grow after this, since growing could move its elements; the length has to fit 16 bits.
argument_item list_item(std::uint16_t key, std::vector<argument_item>& list) {
  argument_item a{};
  a.key = key;
  a.type = ITEM_ITEM_LIST;
  a.counted.length = static_cast<std::uint16_t>(list.size());
  a.counted.address = list.data();
  return a;
}

argument_item handle_item(std::uint16_t key, text_handle h) {
  return make_address_item(key, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(h));
}

// Gives the first item with the key, or null. Most callers dereference the result at once, so a
// missing key crashes the test instead of failing a check. The pointer is valid only while the
// vector lives; for a temporary from calls_to that is the end of the full expression.
const argument_item* find(const std::vector<argument_item>& items, std::int32_t key) {
  for (const argument_item& i : items)
    if (i.key == key) return &i;
  return nullptr;
}

class output_object_test : public qis_test {
 protected:
  void SetUp() override {
    qis_test::SetUp();
    // These containers are global and outlive a test. A leftover answer could otherwise be picked
    // up by a new object that happens to get the same address.
    calls.clear();
    answers.clear();
    data_fixture::collections.clear();
    // The entries have to be in place before make is called below, since creating otest.thing asks
    // its module for the class.
    platform::register_module_entry(host(), "qis", &qis_classes);
    platform::register_module_entry(host(), "otest", &test_classes);
    platform::register_module_entry(host(), "template", &test_classes);
    platform::register_module_entry(host(), "collection", &data_fixture::collection_entry);
    session_ = qis::qistini(nullptr);
    ASSERT_NE(session_, nullptr);
    // Some tests point the session at a path manager or a document of their own, so the old values
    // are kept here for TearDown.
    saved_paths_ = session_->template_path_manager;
    saved_document_ = session_->document;
    nodes_ = platform::create_pool(host(), nullptr, "nodes", false);
    dir_ = make("otest", "thing");
    // The directory hands its new node back through item 0, and outputs of one test get the same
    // node_. Other messages, the node's deletion among them, just succeed and are checked through
    // the recorded calls.
    answers[dir_] = [this](std::int32_t id, std::int32_t, argument_item* items) {
      if (id == OM_ADD) items[0].address = &node_;
      return ST_OK;
    };
  }
  void TearDown() override {
    session_->template_path_manager = saved_paths_;
    session_->document = saved_document_;
    for (void* o : made_) destroy(o);
    platform::delete_pool(host(), nodes_);
    qis_test::TearDown();
  }

  // Creates an object through the session's root and notes it in made_, which TearDown destroys. A
  // test must therefore not destroy such an object itself. If the creation fails, the check
  // reports it and the result may be null.
  void* make(const char* family, const char* name) {
    argument_item items[3] = {
        make_text_item(KEY_FAMILY, family, static_cast<std::uint16_t>(std::strlen(family))),
        make_text_item(KEY_CLASS, name, static_cast<std::uint16_t>(std::strlen(name))),
        make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    EXPECT_EQ(qis::wobmth(session_->root, nullptr, OM_NEW_INSTANCE, 3, items), ST_OK);
    made_.push_back(items[2].address);
    return items[2].address;
  }
  static status_t destroy(void* object) {
    // make notes its result even when the creation failed, so a null can arrive here and is passed
    // over.
    if (object == nullptr) return ST_OK;
    return call_cell(static_cast<object_header*>(object)->cls->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
  }
  // A data object answering its name, label, rows and scalar collection.
  void* data_object(text_handle name, text_handle label, std::int32_t rows, void* scalars = nullptr) {
    void* d = make("otest", "thing");
    // Name, label, rows and scalars are copied into the answer when the object is made, while
    // progress_ is read through this at the time of the call. A test can therefore change the
    // progress of an existing data object.
    answers[d] = [=, this](std::int32_t id, std::int32_t count, argument_item* items) {
      // Messages other than the attribute query succeed without touching the items. A test that
      // needs another answer, such as a failing OM_TERM, wraps this one.
      if (id != OM_GET_ATTRIBUTES) return ST_OK;
      for (std::int32_t i = 0; i < count; ++i) {
        if (items[i].key == KEY_NAME) items[i].address = const_cast<qis::text_handle_data*>(name);
        if (items[i].key == KEY_LABEL) items[i].address = const_cast<qis::text_handle_data*>(label);
        if (items[i].key == KEY_ROWS) items[i].value = rows;
        if (items[i].key == KEY_SCALAR) items[i].address = scalars;
        if (items[i].key == KEY_PROGRESS) items[i].value = progress_;
      }
      return ST_OK;
    };
    return d;
  }
  text_handle h(const char* t) { return qis::qisstxt(nullptr, t, static_cast<std::int32_t>(std::strlen(t))); }

  // An output made by the manager's path: its own pool, handle 7, the
  // directory and parent node, and the producer's items.
  void* output(std::vector<argument_item> producer, std::vector<argument_item> more = {}) {
    // The output's items point into this list, so the fixture keeps it for the rest of the test.
    // When producers_ grows, the inner vectors are moved and keep their buffers, so lists handed
    // over earlier stay valid.
    producers_.push_back(std::move(producer));
    host_pool* pool = platform::create_pool(host(), nullptr, "output", false);
    std::vector<argument_item> items = {
        make_text_item(KEY_FAMILY, "qis", 3),
        make_text_item(KEY_CLASS, "output", 6),
        make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
        make_address_item(KEY_POOL, ITEM_ADDRESS, pool),
        make_int_item(KEY_HANDLE, 7),
        make_address_item(KEY_DIRECTORY, ITEM_OBJECT, dir_),
        make_address_item(KEY_PARENT_NODE, ITEM_ADDRESS, parent_),
        list_item(KEY_ARGS, producers_.back())};
    // Additional items go to the end so that the result object stays at index 2, where it is read
    // back below.
    items.insert(items.end(), more.begin(), more.end());
    last_status_ = qis::wobmth(session_->root, nullptr, OM_NEW_INSTANCE, static_cast<std::int32_t>(items.size()),
                               items.data());
    // A failed creation leaves no output that could take the pool with it, so the pool is deleted
    // here. After a success the pool goes with the output in finish.
    if (st_failed(last_status_)) {
      platform::delete_pool(host(), pool);
      return nullptr;
    }
    return items[2].address;
  }
  status_t add(void* o, output_descriptor* d, void* manager = nullptr) {
    // The second item is always built, but the count leaves it out when there is no manager, so
    // the output sees a one-item call and not a null manager.
    argument_item items[2] = {make_address_item(0, ITEM_ADDRESS, d), make_address_item(0, ITEM_OBJECT, manager)};
    return qis::wobmth(o, nullptr, OM_ADD_OUTPUT, manager != nullptr ? 2 : 1, items);
  }
  // Deletes what the output made (the stand-in object system keeps objects
  // apart from their pools), then the output and its pool.
  void finish(void* o) {
    // The block belongs to the output, so whatever is read from it must be dealt with before the
    // OM_DELETE at the end.
    output_block* b = qis::output_of(o);
    for (qis::note_list* l : {&b->first_notes, &b->second_notes})
      for (std::uint16_t i = 0; i < l->count; ++i)
        if (std::string(static_cast<object_header*>(l->notes[i])->cls->name) == "TEMPLATE.TITLE")
          destroy(l->notes[i]);
    for (void* c : {b->scalars, b->template_cache})
      if (data_fixture::collections.count(c) != 0) destroy(c);
    argument_item pool = make_address_item(KEY_POOL, ITEM_ADDRESS, b->pool);
    EXPECT_EQ(qis::wobmth(o, nullptr, OM_DELETE, 1, &pool), ST_OK);
  }
  // Returns copies in the order received, so the result stays usable after calls is cleared.
  std::vector<call> calls_to(void* object, std::int32_t id) {
    std::vector<call> out;
    for (const call& c : calls)
      if (c.object == object && c.id == id) out.push_back(c);
    return out;
  }

  qis::session_control_block* session_ = nullptr;
  void* saved_paths_ = nullptr;
  qis::internal_document* saved_document_ = nullptr;
  host_pool* nodes_ = nullptr;
  void* dir_ = nullptr;
  // The directory gives out the address of this member as the new node, so tests can compare a
  // descriptor's node or a deletion's item with it.
  path_node node_{};
  // Null means that outputs are placed without a parent. The scalar array test builds a folder
  // path here before it makes its output.
  path_node* parent_ = nullptr;
  std::int32_t progress_ = 1;
  // output() returns only an object or null, so the status of the last creation is kept here for
  // tests that expect a refusal.
  status_t last_status_ = ST_OK;
  std::vector<void*> made_;
  std::vector<std::vector<argument_item>> producers_;
};

TEST_F(output_object_test, add_normalises_the_name_places_the_node_and_fills_the_descriptor) {
  // The data object is called Work, while the producer names the output Table. The descriptor must
  // show Table, so the producer's name wins, but the label, which the producer leaves out, comes
  // from the data object.
  void* data = data_object(h("Work"), h("Data label"), 12);
  void* first = output({make_result_item(), make_address_item(0, ITEM_OBJECT, data), handle_item(KEY_NAME, h("Table")),
                        make_text_item(KEY_426, "abc", 3)});
  const std::string long_name(40, 'L');
  void* second = output({make_result_item(), make_address_item(0, ITEM_OBJECT, data),
                         handle_item(KEY_NAME, h(long_name.c_str()))});
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  output_descriptor a{}, b{};
  ASSERT_EQ(add(first, &a), ST_OK);
  ASSERT_EQ(add(second, &b), ST_OK);
  EXPECT_EQ(text(a.name), "Table");
  EXPECT_EQ(text(b.name), std::string(32, 'L'));  // names are at most 32 characters
  EXPECT_EQ(a.output, first);
  EXPECT_EQ(a.data_object, data);
  EXPECT_EQ(a.handle, 7);
  EXPECT_EQ(a.node, &node_);
  EXPECT_EQ(a.word6, 0);
  EXPECT_EQ(text(a.label), "Data label");  // taken from the data object
  EXPECT_EQ(a.second_label, a.label);      // none given: the label
  EXPECT_EQ(std::string(a.text, a.text_length), "abc");
  EXPECT_EQ(a.text_length_again, 3);
  EXPECT_EQ(qis::output_of(first)->rows_at_add, 12);
  // The directory entry: a leaf of type 2 with contents, under the parent.
  auto adds = calls_to(dir_, OM_ADD);
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(find(adds[0].items, KEY_TYPE)->value, 2);
  EXPECT_EQ(find(adds[0].items, KEY_LEAF)->boolean.bit, 1);
  EXPECT_EQ(find(adds[0].items, KEY_295)->boolean.bit, 1);
  EXPECT_EQ(find(adds[0].items, KEY_LABEL)->address, a.label);
  // The end records the rows and fills the same words again.
  output_descriptor e{};
  argument_item end = make_address_item(0, ITEM_ADDRESS, &e);
  ASSERT_EQ(qis::wobmth(first, nullptr, OM_END_OUTPUT, 1, &end), ST_OK);
  // The descriptors are compared byte for byte, so a word that the add filled and the end left at
  // zero would be noticed.
  EXPECT_EQ(std::memcmp(&e, &a, sizeof e), 0);
  EXPECT_EQ(qis::output_of(first)->rows_at_end, 12);
  // The node goes with the output.
  finish(first);
  finish(second);
}

TEST_F(output_object_test, an_output_without_name_fails_and_leaves_the_buffer_untouched) {
  // Neither the producer's items nor a data object offers a name here, so the add has nothing to
  // fall back on.
  void* o = output({make_result_item(), make_address_item(0, ITEM_OBJECT, nullptr)});
  ASSERT_NE(o, nullptr);
  output_descriptor d;
  // A pattern other than zero is needed to prove that nothing is written: in a cleared buffer, a
  // stored zero would go unseen.
  std::memset(&d, 0xAB, sizeof d);
  output_descriptor before = d;
  EXPECT_EQ(add(o, &d), ST_BAD_NAME);
  EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0);
  EXPECT_TRUE(calls_to(dir_, OM_ADD).empty());
  finish(o);
}

// What the template's export answers decides the second label and the
// node's contents flag.
TEST_F(output_object_test, the_template_export_sets_second_label_and_contents) {
  struct row {
    const char* what;
    bool contents_bit;
    bool answers_second;  // with a null second label
    bool given_second;
    std::int32_t contents;
    // True where the second label must be the label itself, which is what happens when neither the
    // producer nor the template says anything about it.
    bool second_is_label;
  };
  const row rows[] = {{"fresh template", true, false, false, 1, true},
                      {"contents bit off", false, false, false, 0, true},
                      {"second label answered 0", true, true, false, 0, false},
                      {"second label given by producer", true, false, true, 1, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    calls.clear();
    void* tmpl = make("otest", "thing");
    answers[tmpl] = [r](std::int32_t id, std::int32_t count, argument_item* items) {
      // The answer reads item 1 and may write item 3, so an export call with fewer than four items
      // is left alone.
      if (id != OM_EXPORT || count < 4) return ST_OK;
      auto* flags = static_cast<std::uint8_t*>(items[1].address);
      if (r.contents_bit) flags[qis::TEMPLATE_CONTENTS_BYTE] |= qis::TEMPLATE_CONTENTS_MASK;
      // An answered null counts as an answer. In the third row the label is "Fit label", yet the
      // descriptor's second label ends up null and does not fall back to the label.
      if (r.answers_second) {
        items[3].spare = 0;
        items[3].address = nullptr;
      }
      return ST_OK;
    };
    std::vector<argument_item> producer = {make_result_item(), make_address_item(0, ITEM_OBJECT, nullptr),
                                           handle_item(KEY_NAME, h("Fit")), handle_item(KEY_LABEL, h("Fit label")),
                                           make_address_item(KEY_TEMPLATE, ITEM_OBJECT, tmpl)};
    if (r.given_second) producer.push_back(handle_item(KEY_310, h("Second")));
    void* o = output(producer);
    ASSERT_NE(o, nullptr);
    output_descriptor d{};
    ASSERT_EQ(add(o, &d), ST_OK);
    EXPECT_EQ(d.template_object, tmpl);
    EXPECT_EQ(calls_to(tmpl, OM_EXPORT).size(), 1u);
    auto adds = calls_to(dir_, OM_ADD);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(find(adds[0].items, KEY_295)->boolean.bit, r.contents);
    if (r.second_is_label) { EXPECT_EQ(d.second_label, d.label); }
    if (r.answers_second) { EXPECT_EQ(d.second_label, nullptr); }
    if (r.given_second) { EXPECT_EQ(text(d.second_label), "Second"); }
    finish(o);
  }
}

TEST_F(output_object_test, a_template_not_found_by_name_leaves_the_output_without_template) {
  void* paths = make("otest", "thing");
  session_->template_path_manager = paths;
  answers[paths] = [](std::int32_t, std::int32_t, argument_item*) { return qis::ST_TEMPLATE_NOT_FOUND; };
  void* o = output({make_result_item(), make_address_item(0, ITEM_OBJECT, nullptr), handle_item(KEY_NAME, h("T")),
                    handle_item(KEY_TEMPLATE, h("Base.Freq.OneWay"))});
  ASSERT_NE(o, nullptr);
  output_descriptor d{};
  // The failed lookup is reported but does not stop the add: the descriptor is filled, the
  // template name is kept and the directory entry is made, with its contents bit still 1.
  EXPECT_EQ(add(o, &d), qis::ST_TEMPLATE_NOT_FOUND);
  EXPECT_EQ(d.output, o);  // filled all the same
  EXPECT_EQ(d.template_object, nullptr);
  EXPECT_EQ(text(d.template_name), "Base.Freq.OneWay");
  auto restores = calls_to(paths, OM_RESTORE);
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(text(static_cast<text_handle>(restores[0].items[0].address)), "Base.Freq.OneWay");
  // The cache the output made for the lookup.
  auto& cache = data_fixture::collections[qis::output_of(o)->template_cache];
  EXPECT_EQ(cache.parameters[KEY_COLL_159], 31);
  EXPECT_EQ(cache.parameters[KEY_COLL_160], 20);
  EXPECT_EQ(find(calls_to(dir_, OM_ADD)[0].items, KEY_295)->boolean.bit, 1);
  finish(o);
}

TEST_F(output_object_test, a_graph_template_is_replaced_for_the_internal_document) {
  for (std::int32_t doc_copy : {0, -1}) {
    SCOPED_TRACE(doc_copy);
    calls.clear();
    void* graph = make("otest", "statgraph");
    void* table = make("otest", "thing");
    void* paths = make("otest", "thing");
    void* manager = make("otest", "thing");
    session_->template_path_manager = paths;
    // The path manager returns the template it found in item 3. It gives the table template
    // whatever name is asked for, so the name in the descriptor shows which one the output chose.
    answers[paths] = [table](std::int32_t, std::int32_t, argument_item* items) {
      items[3].address = table;
      return ST_OK;
    };
    qis::internal_document document{};
    document.destination = manager;  // any object: the document is open
    session_->document = &document;
    // The item is filled by hand because the test needs -1 in the bit as well as 0. With 0 the
    // graph is replaced and the descriptor's doc_copy reads 1; with -1 the graph stays and the
    // manager is sent no destination.
    argument_item copy{};
    copy.key = KEY_DOC_COPY;
    copy.type = ITEM_BOOLEAN;
    copy.boolean.bit = doc_copy;
    void* o = output({make_result_item(), make_address_item(0, ITEM_OBJECT, nullptr), handle_item(KEY_NAME, h("G")),
                      handle_item(KEY_TEMPLATE, h("Graphs.Plot")), make_address_item(KEY_TEMPLATE, ITEM_OBJECT, graph),
                      copy});
    ASSERT_NE(o, nullptr);
    output_descriptor d{};
    ASSERT_EQ(add(o, &d, manager), ST_OK);
    auto dests = calls_to(manager, OM_DEST);
    if (doc_copy == 0) {
      EXPECT_EQ(d.template_object, table);
      EXPECT_EQ(d.replaced_template, graph);
      EXPECT_EQ(text(d.template_name), "Base.Document.Table");
      EXPECT_EQ(text(d.replaced_template_name), "Graphs.Plot");
      EXPECT_EQ(d.doc_copy, 1);
      ASSERT_EQ(dests.size(), 1u);
      EXPECT_EQ(dests[0].items[0].key, KEY_DEST);
      EXPECT_EQ(std::string(static_cast<const char*>(dests[0].items[0].counted.address),
                            dests[0].items[0].counted.length),
                "INTERNAL_DOCUMENT");
    } else {
      EXPECT_EQ(d.template_object, graph);
      EXPECT_EQ(d.replaced_template, nullptr);
      EXPECT_TRUE(dests.empty());
    }
    finish(o);
    // The document is a local of this loop round, so the session must let go of it before the
    // round ends.
    session_->document = saved_document_;
  }
}

TEST_F(output_object_test, note_texts_become_title_objects_and_lists_grow_by_five) {
  std::vector<argument_item> producer = {make_result_item(), make_address_item(0, ITEM_OBJECT, nullptr),
                                         handle_item(KEY_NAME, h("N"))};
  void* o = output(producer);
  ASSERT_NE(o, nullptr);
  output_block* b = qis::output_of(o);
  for (int i = 0; i < 6; ++i) {
    argument_item note = handle_item(KEY_377, h("A note"));
    ASSERT_EQ(qis::wobmth(o, nullptr, OM_ADD_NOTE, 1, &note), ST_OK);
    // The first note makes room for five. Notes one to five fit, and the sixth, at i = 5, raises
    // the capacity to ten.
    EXPECT_EQ(b->first_notes.capacity, i < 5 ? 5 : 10);
  }
  EXPECT_EQ(b->first_notes.count, 6);
  void* title = b->first_notes.notes[0];
  auto sets = calls_to(title, OM_SET_ATTRIBUTES);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(text(static_cast<text_handle>(find(sets[0].items, KEY_NAME)->address)), "note");
  EXPECT_EQ(text(static_cast<text_handle>(find(sets[0].items, KEY_TEXT)->address)), "A note");
  EXPECT_EQ(find(sets[0].items, KEY_PAGE)->value, 0);
  EXPECT_EQ(find(sets[0].items, KEY_TMPL_FLAG_575)->boolean.bit, 1);
  // A note attribute goes to the last note, 273 as 2343 and 'c' as 'A'.
  argument_item attribute = make_text_item(KEY_273, "c", 1);
  ASSERT_EQ(qis::wobmth(o, nullptr, OM_ADD_NOTE, 1, &attribute), ST_OK);
  auto last = calls_to(b->last_note, OM_SET_ATTRIBUTES);
  // The last title was set twice: once when it was made from its text and once for the attribute.
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[1].items[0].key, KEY_2343);
  EXPECT_EQ(*static_cast<const char*>(last[1].items[0].counted.address), 'A');
  output_descriptor d{};
  ASSERT_EQ(add(o, &d), ST_OK);
  EXPECT_EQ(d.first_count, 6);
  EXPECT_EQ(d.first_capacity, 10);
  // The descriptor points at the output's own array and not at a copy, so it may be used only
  // while the output lives.
  EXPECT_EQ(d.first_notes, b->first_notes.notes);
  finish(o);
}

TEST_F(output_object_test, no_directory_entry_gives_no_node) {
  argument_item none = make_boolean_item(KEY_NO_DIRECTORY_ENTRY, true);
  void* o = output({make_result_item(), make_address_item(0, ITEM_OBJECT, nullptr), handle_item(KEY_NAME, h("X")),
                    none});
  ASSERT_NE(o, nullptr);
  output_descriptor d{};
  ASSERT_EQ(add(o, &d), ST_OK);
  EXPECT_EQ(d.node, nullptr);
  EXPECT_EQ(d.no_directory, 1);
  EXPECT_TRUE(calls_to(dir_, OM_ADD).empty());
  finish(o);
  // Without a node there is nothing to take out of the directory, so deleting the output must not
  // send it a deletion.
  EXPECT_TRUE(calls_to(dir_, OM_DELETE).empty());
}

TEST_F(output_object_test, the_scalar_array_lists_data_own_then_folders_nearest_first) {
  void* data_scalars = make("otest", "thing");
  void* outer = make("otest", "thing");
  void* inner = make("otest", "thing");
  // qisaddp moves parent_ on to the node it adds. After both calls parent_ is Inner and its parent
  // is Outer, which is why inner comes before outer in the expected array.
  ASSERT_EQ(qis::qisaddp(&parent_, nodes_, 0, "Outer", 5, 0, nullptr, 0, 0, 0), ST_OK);
  parent_->attached = outer;
  ASSERT_EQ(qis::qisaddp(&parent_, nodes_, 0, "Inner", 5, 0, nullptr, 0, 0, 0), ST_OK);
  parent_->attached = inner;
  void* data = data_object(h("D"), nullptr, 0, data_scalars);
  // A value belongs to the scalar name before it. The 4 comes before any name and is dropped,
  // while the 5 goes to alpha, so the output's own collection has one entry.
  argument_item value = make_int_item(KEY_VALUE, 5);
  void* o = output({make_result_item(), make_address_item(0, ITEM_OBJECT, data), handle_item(KEY_NAME, h("S")),
                    make_int_item(KEY_VALUE, 4),  // no name yet: ignored
                    handle_item(KEY_SCALAR, h("alpha")), value});
  ASSERT_NE(o, nullptr);
  output_block* b = qis::output_of(o);
  ASSERT_NE(b->scalars, nullptr);
  EXPECT_EQ(data_fixture::collections[b->scalars].entries.size(), 1u);
  output_descriptor d{};
  ASSERT_EQ(add(o, &d), ST_OK);
  ASSERT_EQ(d.scalar_count, 4);
  const std::vector<void*> got(d.scalar_array, d.scalar_array + 4);
  EXPECT_EQ(got, (std::vector<void*>{data_scalars, b->scalars, inner, outer}));
  finish(o);
  for (path_node* p = parent_; p != nullptr; p = p->parent) p->attached = nullptr;
  path_node* root = parent_->root;
  qis::qisdelp(&root, nullptr);
}

TEST_F(output_object_test, print_scalars_lists_printable_values_then_asks_the_data_object) {
  void* data = data_object(h("D"), nullptr, 0);
  void* list = make("otest", "thing");
  void* o = output({make_result_item(), make_address_item(0, ITEM_OBJECT, data), handle_item(KEY_NAME, h("P")),
                    handle_item(KEY_SCALAR, h("alpha")), make_int_item(KEY_VALUE, 5),
                    handle_item(KEY_SCALAR, h("where")), make_address_item(KEY_VALUE, ITEM_OBJECT, list)});
  ASSERT_NE(o, nullptr);
  argument_item target = make_address_item(0, ITEM_OBJECT, list);
  ASSERT_EQ(qis::wobmth(o, nullptr, OM_PRINT_SCALARS, 1, &target), ST_OK);
  auto adds = calls_to(list, OM_ADD);
  ASSERT_EQ(adds.size(), 2u);  // the object-valued scalar is not printable
  EXPECT_EQ(text(static_cast<text_handle>(adds[0].items[0].address)), "alpha");
  EXPECT_EQ(adds[0].items[1].key, KEY_VALUE);
  EXPECT_EQ(adds[0].items[1].value, 5);
  EXPECT_EQ(find(adds[1].items, KEY_376)->value, 2);
  auto passed = calls_to(data, OM_PRINT_SCALARS);
  ASSERT_EQ(passed.size(), 1u);
  // The same target list is passed on, so the data object can add its scalars after those of the
  // output.
  EXPECT_EQ(passed[0].items[0].address, list);
  finish(o);
}

TEST_F(output_object_test, replay_runs_an_unnamed_template_then_the_data_object) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named);
    calls.clear();
    void* tmpl = make("otest", "thing");
    void* data = data_object(h("D"), nullptr, 0);
    std::vector<argument_item> producer = {make_result_item(), make_address_item(0, ITEM_OBJECT, data),
                                           handle_item(KEY_NAME, h("Re")),
                                           make_address_item(KEY_TEMPLATE, ITEM_OBJECT, tmpl)};
    // With a name as well as an object the template is not replayed, but the data object is
    // replayed in both cases.
    if (named) producer.push_back(handle_item(KEY_TEMPLATE, h("Base.Some")));
    void* o = output(producer);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(qis::wobmth(o, nullptr, OM_REPLAY, 0, nullptr), ST_OK);
    EXPECT_EQ(calls_to(tmpl, OM_REPLAY).size(), named ? 0u : 1u);
    EXPECT_EQ(calls_to(data, OM_REPLAY).size(), 1u);
    EXPECT_EQ(calls_to(data, OM_START_SOURCE).size(), 1u);
    finish(o);
  }
}

TEST_F(output_object_test, override_scalars_takes_the_output_entry_or_none) {
  void* data = data_object(h("D"), nullptr, 0);
  void* own = make("otest", "thing");
  for (bool present : {true, false}) {
    SCOPED_TRACE(present);
    calls.clear();
    void* given = make("otest", "thing");
    answers[given] = [present, own](std::int32_t id, std::int32_t, argument_item* items) {
      if (id != OM_FIND) return ST_OK;
      // Item 0 the name looked up, item 1 receives the collection.
      if (items[0].type != ITEM_TEXT_HANDLE || items[1].type != ITEM_OBJECT) return ST_BAD_ITEM;
      if (!present) return ST_NOT_FOUND;
      items[1] = make_address_item(0, ITEM_OBJECT, own);
      return ST_OK;
    };
    void* o = output({make_result_item(), make_address_item(0, ITEM_OBJECT, data), handle_item(KEY_NAME, h("O"))});
    ASSERT_NE(o, nullptr);
    argument_item pass = make_address_item(0, ITEM_OBJECT, given);
    ASSERT_EQ(qis::wobmth(o, nullptr, OM_OVERRIDE_SCALARS, 1, &pass), ST_OK);
    // A collection without an entry for this output is no error: the call succeeds and the output
    // is left with no scalars. The data object is handed the whole given collection in both cases,
    // not the entry found.
    EXPECT_EQ(qis::output_of(o)->scalars, present ? own : nullptr);
    auto passed = calls_to(data, OM_OVERRIDE_SCALARS);
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].items[0].address, given);
    finish(o);
  }
}

TEST_F(output_object_test, delete_releases_the_node_the_data_reference_and_references_to_the_output) {
  void* data = data_object(h("D"), nullptr, 0);
  void* o = output({make_result_item(), make_address_item(0, ITEM_OBJECT, data), handle_item(KEY_NAME, h("R"))});
  ASSERT_NE(o, nullptr);
  output_block* b = qis::output_of(o);
  // The data object's chain holds a cell naming the output's field, which
  // the data object's delete clears.
  ASSERT_EQ(static_cast<object_header*>(data)->references, &b->data_link);
  EXPECT_EQ(b->data_link.object, &b->data_object);
  output_descriptor d{};
  ASSERT_EQ(add(o, &d), ST_OK);
  // A helper keeping the output's id in a cell of its chain.
  reference_node keeper{o, nullptr};
  // The cell is a local that takes the place of the head of the output's chain. Deleting the
  // output must set its object to null, which is how a holder learns that the output is gone.
  static_cast<object_header*>(o)->references = &keeper;
  finish(o);
  EXPECT_EQ(keeper.object, nullptr);
  EXPECT_EQ(static_cast<object_header*>(data)->references, nullptr);
  auto deletes = calls_to(dir_, OM_DELETE);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].items[0].address, &node_);
}

TEST_F(output_object_test, delete_with_key_1863_leaves_the_pool_to_its_owner) {
  host_pool* pool = platform::create_pool(host(), nullptr, "kept", false);
  argument_item own = make_address_item(KEY_POOL, ITEM_ADDRESS, pool);
  std::vector<argument_item> producer = {make_result_item(), make_address_item(0, ITEM_OBJECT, nullptr),
                                         make_text_item(KEY_426, "xyz", 3)};
  // The output is created directly and not through output(), because this test keeps the pool and
  // deletes it itself at the end.
  std::vector<argument_item> items = {make_text_item(KEY_FAMILY, "qis", 3), make_text_item(KEY_CLASS, "output", 6),
                                      make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr), own,
                                      list_item(KEY_ARGS, producer)};
  ASSERT_EQ(qis::wobmth(session_->root, nullptr, OM_NEW_INSTANCE, 5, items.data()), ST_OK);
  void* o = items[2].address;
  // This key takes the place of KEY_POOL, which finish uses to have the pool deleted along with
  // the output.
  argument_item keep = make_address_item(KEY_1863, ITEM_ADDRESS, pool);
  EXPECT_EQ(qis::wobmth(o, nullptr, OM_DELETE, 1, &keep), ST_OK);
  EXPECT_GT(platform::pool_blocks(pool), 0u);  // the text is still there: the pool's owner frees it
  platform::delete_pool(host(), pool);
}

TEST_F(output_object_test, force_terminates_a_running_data_object_then_ends_at_the_manager) {
  struct row {
    std::int32_t progress;
    status_t term;
    bool terminated;
    status_t result;
  };
  // Progress 1 gets the data object terminated and progress 3 does not. In the third row the
  // termination fails: the manager is still told to end the output, and the failure is what the
  // caller gets back.
  const row rows[] = {{1, ST_OK, true, ST_OK}, {3, ST_OK, false, ST_OK}, {1, ST_BAD_ITEM, true, ST_BAD_ITEM}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.progress);
    calls.clear();
    progress_ = r.progress;
    void* data = data_object(h("D"), nullptr, 0);
    // The old answer is copied out first. A lambda that looked it up in answers when called would
    // find itself and never return.
    auto base = answers[data];
    answers[data] = [base, r](std::int32_t id, std::int32_t count, argument_item* items) {
      return id == OM_TERM ? r.term : base(id, count, items);
    };
    void* manager = make("otest", "thing");
    void* o = output({make_result_item(), make_address_item(0, ITEM_OBJECT, data), handle_item(KEY_NAME, h("F"))});
    ASSERT_NE(o, nullptr);
    argument_item m = make_address_item(0, ITEM_OBJECT, manager);
    EXPECT_EQ(qis::wobmth(o, nullptr, OM_FORCE, 1, &m), r.result);
    auto terms = calls_to(data, OM_TERM);
    EXPECT_EQ(terms.size(), r.terminated ? 1u : 0u);
    if (r.terminated) { EXPECT_EQ(find(terms[0].items, KEY_FORCE)->boolean.bit, 1); }
    // The node-closed message follows the termination even in the row where that fails, and is
    // left out where there was no termination.
    EXPECT_EQ(calls_to(data, OM_NODE_CLOSED).size(), r.terminated ? 1u : 0u);
    auto ends = calls_to(manager, OM_END_OUTPUT);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].items[0].address, o);
    finish(o);
  }
}

TEST_F(output_object_test, a_producer_list_that_contains_itself_is_refused) {
  std::vector<argument_item> producer = {make_result_item(), make_address_item(0, ITEM_OBJECT, nullptr),
                                         handle_item(KEY_NAME, h("Loop")), argument_item{}};
  // output() receives a copy of this list. The copy's last item leads to the original, whose last
  // item leads back to itself, so following the lists would never end unless the nesting is
  // checked.
  producer[3] = list_item(KEY_ARGS, producer);  // points at itself
  void* o = output(producer);
  EXPECT_EQ(o, nullptr);
  // The refusal has to come from the creation itself, so there is no output to finish, and
  // output() has already deleted the pool.
  EXPECT_EQ(last_status_, ST_BAD_ITEM);
}

}  // namespace
