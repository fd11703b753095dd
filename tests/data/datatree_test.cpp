// QIS.DATATREE: the shape puts build, level checks, growth of the level
// array and of the node chunks, readers and self-deletion, the persisted
// copy and its rebuild (also from damaged copies), and the dump.
#include "data/datatree.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/item_store_services.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/messages.h"
#include "runtime/string_tables.h"
#include "tests/data/data_fixture.h"

namespace {

// A reader of family "ttest": records each call it receives.
struct tree_call {
  // What the tree passed in one call: its root node, the mode of the termination, and the length
  // and first value of the datum list given at registration.
  void* root;
  std::int32_t mode;
  std::int32_t datum_count;
  std::int32_t first_datum;
};

// Per-reader state, which sets how the reader behaves and keeps what it saw. The registration is
// the address the tree handed out, needed later to unregister.
struct reader_script {
  void* tree = nullptr;
  void* registration = nullptr;
  bool unregister = false;  // drops its own registration during the call
  std::vector<tree_call> calls;
};

// Keyed by the reader object, since the callback receives nothing else that identifies the test's
// data. It also serves as the list of readers that teardown destroys, so a test that deletes a
// reader itself must erase its entry.
std::map<void*, reader_script> scripts;

// Bound to OM_NOTE, the method that reader() names when it registers. The tree calls it with three
// items: root, mode and datum list.
status_t reader_call(void* object, const method_context*, std::int32_t, std::int32_t count,
                     argument_item* items) {
  reader_script& s = scripts[object];
  EXPECT_EQ(count, 3);
  EXPECT_EQ(items[0].type, ITEM_ADDRESS);
  EXPECT_EQ(items[2].type, ITEM_ITEM_LIST);
  const auto* datum = static_cast<const argument_item*>(items[2].counted.address);
  // -1 stands for a missing or empty datum list, so that case never reads through the pointer.
  s.calls.push_back({items[0].address, items[1].value, items[2].counted.length,
                     datum != nullptr && items[2].counted.length > 0 ? datum[0].value : -1});
  // Sends the unregister message back into the tree while the tree is still going through its
  // readers. The call is recorded before this, so the count is right even if the tree deletes
  // itself afterwards.
  if (s.unregister) {
    argument_item drop = make_address_item(0, ITEM_ADDRESS, s.registration);
    return qis::wobmth(s.tree, nullptr, OM_TERM_TRANSFER, 1, &drop);
  }
  return ST_OK;
}

// Adds the datatree class to those of the shared fixture entry. Names are compared in lower case,
// and other requests are passed on unchanged.
status_t tree_entry(std::int32_t operation, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  for (char& ch : name) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
  if (name == "datatree") return qis::qisdtrl(r);
  return data_fixture::qis_entry(operation, request);
}

// Defines the one class of family "ttest" without looking at the requested name. The declaration,
// rows and bindings are static, so pointers to them stay good after the return; the definition
// that gathers them is a local.
status_t reader_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  static const qis::class_declaration decl{"TTEST", "READER", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0,
                                           0,       0};
  static const method_declaration_row rows[] = {{.method_id = OM_NOTE}};
  static const qis::method_to_bind binds[] = {{OM_NOTE, &reader_call, BIND_INSTANCE_METHOD}};
  qis::class_definition d{&decl, rows, {}, 8, {}, binds};
  return qis::define_class(r, d);
}

class datatree_test : public data_test {
 protected:
  // The script map is global to the program and outlives a fixture, so it is cleared here as well
  // as in teardown.
  void SetUp() override {
    data_test::SetUp();
    scripts.clear();
    platform::register_module_entry(host(), "qis", &tree_entry);
    platform::register_module_entry(host(), "ttest", &reader_entry);
  }
  // Trees go before readers: a live registration leaves a cell in the reader's reference chain,
  // and deleting the tree takes that cell out. A tree that deleted itself must have been passed to
  // forget(), or it would be destroyed twice here.
  void TearDown() override {
    for (void* t : trees_) destroy(t);
    for (auto& [reader, s] : scripts) destroy(reader);
    scripts.clear();
    store_.stop(host());
    data_test::TearDown();
  }

  // Creates an uninitialised tree and notes it for teardown. A test still has to send OM_INIT, or
  // rebuild the tree from a store, before it holds nodes.
  void* make_tree() {
    argument_item items[3] = {make_text_item(KEY_FAMILY, "qis", 3), make_text_item(KEY_CLASS, "datatree", 8),
                              make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    EXPECT_EQ(qis::wobmth(session_->root, nullptr, OM_NEW_INSTANCE, 3, items), ST_OK);
    void* t = items[2].address;
    EXPECT_NE(t, nullptr);
    // The expectation above does not stop the function, so a failed creation must be kept from
    // being dereferenced or listed.
    if (t != nullptr) {
      tree(t)->super.string_manager = manager_;
      trees_.push_back(t);
    }
    return t;
  }
  // The object deleted itself: the test no longer owns it.
  void forget(void* t) { std::erase(trees_, t); }

  // Finds the datatree part of the instance through the offset stored in its class. The pointer
  // dies with the tree, so it must not be used once the tree has deleted itself.
  static qis::datatree_block* tree(void* t) {
    auto* cls = static_cast<object_header*>(t)->cls;
    return reinterpret_cast<qis::datatree_block*>(static_cast<char*>(t) + cls->module_block_offset);
  }

  // A put at a level; item 0 carries a tag value, item 2 a text.
  static status_t put(void* t, std::int32_t level, std::int32_t tag, const char* text = "node") {
    // Order counts: the level is read from item 1, whose key is 0, and the tag must stay first
    // because tag_of() reads item 0. The text length leaves out the terminating zero.
    return send(t, OM_PUT,
                {make_int_item(KEY_VALUE, tag), make_int_item(0, level),
                 make_text_item(KEY_LABEL, text, static_cast<std::uint16_t>(std::strlen(text)))});
  }

  // Relies on nodes made by put(). A node rebuilt from an empty item list has no item 0 to read.
  static std::int32_t tag_of(const qis::tree_node* n) {
    return static_cast<const argument_item*>(n->items->counted.address)[0].value;
  }

  // Pre-order (level, tag) of the tree's nodes.
  static std::vector<std::pair<std::int32_t, std::int32_t>> shape(void* t) {
    // Walks with an explicit stack instead of recursion. The sibling is pushed before the child,
    // so the child is popped first and a whole subtree comes out before the next sibling. With 20
    // having child 30 and sibling 40, popping 20 pushes 40, then 30, and the output runs 20, 30,
    // 40.
    std::vector<std::pair<std::int32_t, std::int32_t>> out;
    std::vector<std::pair<const qis::tree_node*, std::int32_t>> pending;
    if (tree(t)->tree.root != nullptr) pending.emplace_back(tree(t)->tree.root, 1);
    while (!pending.empty()) {
      auto [n, level] = pending.back();
      pending.pop_back();
      out.emplace_back(level, tag_of(n));
      if (n->next_sibling != nullptr) pending.emplace_back(n->next_sibling, level);
      if (n->first_child != nullptr) pending.emplace_back(n->first_child, level + 1);
    }
    return out;
  }

  // Creates a reader and registers it with the tree. The answer comes back in item 0: its key
  // turns into KEY_TRANSFER and its address is the registration, which is stored in the script for
  // later unregistering.
  void* reader(void* t, std::vector<argument_item> extra = {}) {
    argument_item make[3] = {make_text_item(KEY_FAMILY, "ttest", 5), make_text_item(KEY_CLASS, "reader", 6),
                             make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    EXPECT_EQ(qis::wobmth(session_->root, nullptr, OM_NEW_INSTANCE, 3, make), ST_OK);
    void* r = make[2].address;
    std::vector<argument_item> items = {make_address_item(0, ITEM_ADDRESS, nullptr),
                                        make_address_item(KEY_READER, ITEM_OBJECT, r),
                                        make_int_item(KEY_READER_METHOD, OM_NOTE)};
    // Optional items such as KEY_DATUM follow the three leading ones.
    items.insert(items.end(), extra.begin(), extra.end());
    EXPECT_EQ(send_items(t, OM_INIT_TRANSFER, items), ST_OK);
    EXPECT_EQ(items[0].key, KEY_TRANSFER);
    scripts[r].tree = t;
    scripts[r].registration = items[0].address;
    return r;
  }

  // Writes "_buffers_" (and "_strings_") of the test store the way a
  // persisted copy is written: the leading word, then the tree's data.
  void persist(void* t) {
    ASSERT_FALSE(st_failed(store_.start(host())));
    ASSERT_FALSE(st_failed(store_.create()));
    // Opens the string table first, because the persist call below needs both the table, returned
    // in open[0], and the item being written.
    argument_item open[4] = {make_address_item(0, ITEM_ADDRESS, nullptr),
                             make_address_item(0, ITEM_ADDRESS, store_.root),
                             make_text_item(0, "_strings_", 9), make_int_item(0, 8)};
    ASSERT_EQ(qis::wobmth(manager_, nullptr, OM_STRING_TABLE, 4, open), ST_OK);
    void* item = nullptr;
    ASSERT_EQ(host::xysopen(store_.root, &item, "_buffers_", 9, nullptr, 16, 2, nullptr), ST_OK);
    // The value of the leading word does not matter to the rebuild: this one and the 1 used with
    // write_words() both lead to a successful one.
    ASSERT_EQ(host::xyswrit(item, "i", 0x5A5A), ST_OK);
    EXPECT_EQ(send(t, OM_PERSIST_DATA, {make_address_item(0, ITEM_ADDRESS, item), open[0]}), ST_OK);
    EXPECT_EQ(host::xysclos(item, 1), ST_OK);
    // Works on a copy of the table item. The table is released only after the tree has written its
    // data and the item is closed.
    argument_item release = open[0];
    EXPECT_EQ(qis::wobmth(manager_, nullptr, OM_DEL_STRING_TABLE, 1, &release), ST_OK);
  }

  // Writes "_buffers_" from 32-bit words (a damaged copy), without a string table.
  void write_words(const std::vector<std::int32_t>& words) {
    // Starts and creates the store anew, so a caller that loops must stop the store between two
    // calls.
    ASSERT_FALSE(st_failed(store_.start(host())));
    ASSERT_FALSE(st_failed(store_.create()));
    void* item = nullptr;
    ASSERT_EQ(host::xysopen(store_.root, &item, "_buffers_", 9, nullptr, 16, 2, nullptr), ST_OK);
    for (std::int32_t w : words) ASSERT_EQ(host::xyswrit(item, "i", w), ST_OK);
    EXPECT_EQ(host::xysclos(item, 1), ST_OK);
  }

  // Points the tree at the test store and has it load itself from there. It takes the place of
  // OM_INIT, so the tree should be a new one.
  status_t rebuild(void* t) {
    tree(t)->super.store_token = store_.root;
    return send(t, OM_START_SOURCE, {});
  }

  // Trees the test still owns; teardown destroys what is left here.
  std::vector<void*> trees_;
  qis_fixture::test_store store_;
};

TEST_F(datatree_test, puts_build_the_hierarchy_and_refuse_levels_out_of_order) {
  void* t = make_tree();
  EXPECT_EQ(put(t, 1, 0), ST_WRONG_STATE);  // not initialised
  ASSERT_EQ(send(t, OM_INIT, {}), ST_OK);
  EXPECT_EQ(send(t, OM_INIT, {}), ST_WRONG_STATE);
  struct row {
    std::int32_t level;
    std::int32_t tag;
    status_t status;
  };
  // The rows run on one tree, so a refused put must leave it as it was. After level 3 is refused
  // under the root, level 2 is still accepted. Once a root exists, a level may run from 2 up to
  // one below the last node put.
  const row rows[] = {{2, 90, qis::ST_LEVEL_OUT_OF_ORDER},  // the first node must be the root
                      {0, 91, qis::ST_LEVEL_OUT_OF_ORDER},
                      {1, 10, ST_OK},
                      {3, 92, qis::ST_LEVEL_OUT_OF_ORDER},  // skips a level
                      {2, 20, ST_OK},                       // A
                      {3, 30, ST_OK},                       // B
                      {2, 40, ST_OK},                       // C
                      {3, 50, ST_OK},                       // D
                      {1, 93, qis::ST_LEVEL_OUT_OF_ORDER},  // a second root
                      {-1, 94, qis::ST_LEVEL_OUT_OF_ORDER}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.tag);
    EXPECT_EQ(put(t, r.level, r.tag), r.status);
  }
  using shape_t = std::vector<std::pair<std::int32_t, std::int32_t>>;
  // Only the five accepted tags appear. Tag 40 hangs beside 20 because level 2 went back up from
  // 30, and 50 then belongs to 40.
  EXPECT_EQ(shape(t), (shape_t{{1, 10}, {2, 20}, {3, 30}, {2, 40}, {3, 50}}));
  const qis::tree_node* root = tree(t)->tree.root;
  EXPECT_EQ(root->next_sibling, nullptr);
  EXPECT_EQ(tag_of(root->first_child->next_sibling), 40);
  EXPECT_EQ(root->first_child->first_child->next_sibling, nullptr);
  EXPECT_EQ(tree(t)->tree.node_count, 5);
  // The last accepted put was at level 3; the two refused after it did not move the current level.
  EXPECT_EQ(tree(t)->tree.current_level, 3);
  EXPECT_EQ(send(t, OM_PUT, {make_int_item(0, 1)}), ST_TOO_FEW_ITEMS);
}

TEST_F(datatree_test, node_copies_own_their_texts) {
  void* t = make_tree();
  ASSERT_EQ(send(t, OM_INIT, {}), ST_OK);
  char text[] = "first";
  ASSERT_EQ(put(t, 1, 7, text), ST_OK);
  // Changing the caller's buffer after the put shows whether the node kept its own copy or a
  // pointer.
  text[0] = 'X';
  const auto* items = static_cast<const argument_item*>(tree(t)->tree.root->items->counted.address);
  ASSERT_EQ(tree(t)->tree.root->items->counted.length, 3);
  EXPECT_EQ(std::string(static_cast<const char*>(items[2].counted.address), items[2].counted.length),
            "first");
}

TEST_F(datatree_test, level_array_and_chunks_grow) {
  void* t = make_tree();
  ASSERT_EQ(send(t, OM_INIT, {}), ST_OK);
  // A chain of ten nodes, each the child of the one before, fills the ten level slots exactly. The
  // eleventh level makes the array grow to 20.
  for (std::int32_t level = 1; level <= 10; ++level) ASSERT_EQ(put(t, level, level), ST_OK);
  EXPECT_EQ(tree(t)->tree.level_slots, 10);
  ASSERT_EQ(put(t, 11, 11), ST_OK);
  EXPECT_EQ(tree(t)->tree.level_slots, 20);
  // Nine more children of the root bring the count from 11 to 20, which just fills the first chunk
  // of 20 nodes, so there is no previous chunk yet.
  for (std::int32_t n = 12; n <= 20; ++n) ASSERT_EQ(put(t, 2, n), ST_OK);
  EXPECT_EQ(tree(t)->tree.current_chunk->previous, nullptr);
  EXPECT_EQ(tree(t)->tree.current_chunk->used, 20);
  // Node 21 opens a second chunk. It holds one node and links back to the full one, and the shape
  // check confirms that the nodes in the old chunk are still reachable.
  ASSERT_EQ(put(t, 2, 21), ST_OK);
  ASSERT_NE(tree(t)->tree.current_chunk->previous, nullptr);
  EXPECT_EQ(tree(t)->tree.current_chunk->used, 1);
  EXPECT_EQ(shape(t).size(), 21u);
}

TEST_F(datatree_test, init_sets_the_chunk_size_and_keeps_room_for_a_node) {
  struct row {
    std::vector<argument_item> items;
    std::int32_t per_chunk;
  };
  // A count of zero or less falls back to the default of 20.
  const row rows[] = {{{}, 20},
                      {{make_int_item(qis::KEY_NODE_COUNT, 3)}, 3},
                      {{make_int_item(qis::KEY_NODE_COUNT, 0)}, 20},
                      {{make_int_item(qis::KEY_NODE_COUNT, -4)}, 20}};
  for (const row& r : rows) {
    void* t = make_tree();
    std::vector<argument_item> items = r.items;
    ASSERT_EQ(send_items(t, OM_INIT, items), ST_OK);
    EXPECT_EQ(tree(t)->tree.nodes_per_chunk, r.per_chunk);
    // Five nodes overflow the chunk of 3, so that row also covers opening a second chunk; the
    // others fit in one. The first node must be the root, hence level 1 for n = 0.
    for (std::int32_t n = 0; n < 5; ++n) ASSERT_EQ(put(t, n == 0 ? 1 : 2, n), ST_OK);
  }
}

TEST_F(datatree_test, readers_receive_the_tree_on_each_termination) {
  void* t = make_tree();
  ASSERT_EQ(send(t, OM_INIT, {}), ST_OK);
  // Two datum lists of different length and content, so that the recorded count and first value
  // tell which one the reader was given.
  argument_item first[1] = {make_int_item(0, 111)};
  argument_item second[2] = {make_int_item(0, 222), make_int_item(0, 333)};
  argument_item datum1{}, datum2{};
  datum1.key = datum2.key = KEY_DATUM;
  datum1.type = datum2.type = ITEM_ITEM_LIST;
  datum1.counted.length = 1;
  datum1.counted.address = first;
  datum2.counted.length = 2;
  datum2.counted.address = second;
  void* r = reader(t, {datum1, datum2});  // the last KEY_DATUM counts
  ASSERT_EQ(put(t, 1, 1), ST_OK);
  // The item chooses the mode the reader sees: KEY_BY_END gives 2, KEY_FORCE gives 3, and the
  // final terminate gives 1. The first two leave the tree open for more puts. KEY_DELETE with 0
  // closes it but keeps the object alive.
  EXPECT_EQ(send(t, OM_TERM, {make_int_item(KEY_BY_END, 1)}), ST_OK);
  EXPECT_EQ(send(t, OM_TERM, {make_int_item(KEY_FORCE, 1)}), ST_OK);
  ASSERT_EQ(put(t, 2, 2), ST_OK);  // still open
  EXPECT_EQ(send(t, OM_TERM, {make_int_item(KEY_DELETE, 0)}), ST_OK);
  ASSERT_EQ(scripts[r].calls.size(), 3u);
  const std::int32_t modes[] = {2, 3, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(scripts[r].calls[i].root, tree(t)->tree.root);
    EXPECT_EQ(scripts[r].calls[i].mode, modes[i]);
    EXPECT_EQ(scripts[r].calls[i].datum_count, 2);
    // 222 with a count of 2 is the second list, which replaced the first.
    EXPECT_EQ(scripts[r].calls[i].first_datum, 222);
  }
  EXPECT_EQ(tree(t)->super.progress, qis::PROGRESS_TERMINATED);
  EXPECT_EQ(put(t, 2, 3), ST_WRONG_STATE);
  // Kept: unregistering the last reader leaves it alive.
  EXPECT_EQ(send(t, OM_TERM_TRANSFER, {make_address_item(0, ITEM_ADDRESS, scripts[r].registration)}), ST_OK);
  // The registration was removed by the call above, so the same address is no longer known.
  EXPECT_EQ(send(t, OM_TERM_TRANSFER, {make_address_item(0, ITEM_ADDRESS, scripts[r].registration)}),
            qis::ST_UNKNOWN_TRANSFER);
}

TEST_F(datatree_test, registration_errors) {
  // The tree is left uninitialised on purpose: registering a reader works in that state, while
  // terminating does not.
  void* t = make_tree();
  void* r = reader(t);
  struct row {
    const char* what;
    std::vector<argument_item> items;
    status_t status;
  };
  const row rows[] = {
      {"too few items",
       {make_address_item(0, ITEM_ADDRESS, nullptr), make_address_item(0, ITEM_OBJECT, r)},
       ST_TOO_FEW_ITEMS},
      {"no reader",
       {make_address_item(0, ITEM_ADDRESS, nullptr), make_address_item(0, ITEM_OBJECT, nullptr),
        make_int_item(0, 1)},
       ST_BAD_ITEM},
      {"unknown key",
       {make_address_item(0, ITEM_ADDRESS, nullptr), make_address_item(0, ITEM_OBJECT, r),
        make_int_item(0, 1), make_int_item(KEY_VALUE, 1)},
       ST_UNKNOWN_KEY},
  };
  for (const row& x : rows) {
    SCOPED_TRACE(x.what);
    // The rows are const and the call may write answers into its items, so each row is copied.
    std::vector<argument_item> items = x.items;
    EXPECT_EQ(send_items(t, OM_INIT_TRANSFER, items), x.status);
  }
  // The tree's own address is a valid pointer but not one of its registrations.
  EXPECT_EQ(send(t, OM_TERM_TRANSFER, {make_address_item(0, ITEM_ADDRESS, t)}), qis::ST_UNKNOWN_TRANSFER);
  EXPECT_EQ(send(t, OM_TERM, {}), ST_WRONG_STATE);  // never initialised
}

TEST_F(datatree_test, terminated_tree_without_readers_deletes_itself) {
  // Plain terminate without readers.
  void* t = make_tree();
  ASSERT_EQ(send(t, OM_INIT, {}), ST_OK);
  ASSERT_EQ(put(t, 1, 1), ST_OK);
  // Dropped from the list before the send, because the tree is gone when the call returns and
  // teardown must not touch it.
  forget(t);
  EXPECT_EQ(send(t, OM_TERM, {}), ST_OK);

  // The last reader leaves after the final termination.
  void* u = make_tree();
  ASSERT_EQ(send(u, OM_INIT, {}), ST_OK);
  void* r = reader(u);
  // A registered reader keeps the terminated tree alive, so the next message can still be sent to
  // it.
  EXPECT_EQ(send(u, OM_TERM, {}), ST_OK);
  forget(u);
  EXPECT_EQ(send(u, OM_TERM_TRANSFER, {make_address_item(0, ITEM_ADDRESS, scripts[r].registration)}), ST_OK);
  // The reader outlives the tree, and its reference chain must not keep a cell that points into
  // freed memory.
  EXPECT_EQ(static_cast<object_header*>(r)->references, nullptr);

  // Readers that leave during the final call: the tree deletes itself
  // once every reader was called, not while the last one is.
  void* v = make_tree();
  ASSERT_EQ(send(v, OM_INIT, {}), ST_OK);
  void* a = reader(v);
  void* b = reader(v);
  // Both readers unregister from inside their own call, so the list shrinks while the tree works
  // through it. One call each shows that neither was skipped nor called twice.
  scripts[a].unregister = true;
  scripts[b].unregister = true;
  forget(v);
  EXPECT_EQ(send(v, OM_TERM, {}), ST_OK);
  EXPECT_EQ(scripts[a].calls.size(), 1u);
  EXPECT_EQ(scripts[b].calls.size(), 1u);
}

TEST_F(datatree_test, deleting_the_tree_leaves_no_cell_in_a_reader) {
  void* t = make_tree();
  void* r = reader(t);
  // Confirms that registering put a cell into the reader's chain; without this the last check
  // would pass for a tree that adds none.
  ASSERT_NE(static_cast<object_header*>(r)->references, nullptr);
  forget(t);
  EXPECT_EQ(destroy(t), ST_OK);
  EXPECT_EQ(static_cast<object_header*>(r)->references, nullptr);
}

TEST_F(datatree_test, deleting_a_reader_clears_its_registration) {
  void* t = make_tree();
  ASSERT_EQ(send(t, OM_INIT, {}), ST_OK);
  void* r = reader(t);
  // Saved now, because the script entry that holds it is erased before the registration is looked
  // at.
  void* registration = scripts[r].registration;
  // The host clears every field named in the reader's reference chain.
  for (reference_node* n = static_cast<object_header*>(r)->references; n != nullptr; n = n->next)
    *static_cast<void**>(n->object) = nullptr;
  EXPECT_EQ(destroy(r), ST_OK);
  // The reader is already destroyed; leaving its entry would make teardown destroy it again.
  scripts.erase(r);
  // The registration itself stays in the tree, with its reader set to null. Such an entry no
  // longer counts as a reader when the tree terminates.
  EXPECT_EQ(static_cast<qis::tree_transfer*>(registration)->reader, nullptr);
  ASSERT_EQ(put(t, 1, 1), ST_OK);
  // No live reader: a plain terminate deletes it.
  forget(t);
  EXPECT_EQ(send(t, OM_TERM, {}), ST_OK);
}

TEST_F(datatree_test, persisted_copy_rebuilds_a_kept_tree_of_the_same_shape) {
  void* t = make_tree();
  ASSERT_EQ(send(t, OM_INIT, {}), ST_OK);
  // Covers going down, staying level and going back up. The tags run from 100 in put order, which
  // is also pre-order, so node 104 is the second child of the root and 105 its child.
  const std::int32_t levels[] = {1, 2, 3, 3, 2, 3, 2};
  for (std::int32_t n = 0; n < 7; ++n) ASSERT_EQ(put(t, levels[n], 100 + n, n % 2 ? "odd" : "even"), ST_OK);
  persist(t);
  void* u = make_tree();
  ASSERT_EQ(rebuild(u), ST_OK);
  // The chunk is sized from the stored node count, so the seven nodes fit in one chunk instead of
  // using the default of 20.
  EXPECT_EQ(tree(u)->tree.nodes_per_chunk, 7);
  EXPECT_EQ(tree(u)->tree.current_chunk->previous, nullptr);
  EXPECT_EQ(tree(u)->tree.node_count, 7);
  // A rebuilt tree is complete: it comes back terminated and marked to be kept.
  EXPECT_EQ(tree(u)->super.progress, qis::PROGRESS_TERMINATED);
  EXPECT_EQ(tree(u)->super.keep, 1);
  EXPECT_EQ(shape(u), shape(t));
  // The rebuilt nodes hold the items they were put with.
  const auto* items =
      static_cast<const argument_item*>(tree(u)->tree.root->first_child->items->counted.address);
  // The first child is node n = 1, put at level 2 with the text "odd", so its level item must read
  // 2.
  ASSERT_EQ(tree(u)->tree.root->first_child->items->counted.length, 3);
  EXPECT_EQ(items[1].value, 2);
  EXPECT_EQ(std::string(static_cast<const char*>(items[2].counted.address), items[2].counted.length), "odd");
}

TEST_F(datatree_test, damaged_copies_fail_the_rebuild) {
  const std::int32_t list = ITEM_ITEM_LIST << 16;  // key 0, type 28 in one aligned word
  struct row {
    const char* what;
    std::vector<std::int32_t> words;
  };
  // The words are a leading word, the node count, then three words per node: list type, number of
  // items, level. The row with count 7 supplies a single node, the next has a huge count and no
  // nodes, and the one with 0xFFFF promises items where just the level word follows.
  const row rows[] = {
      {"empty", {}},
      {"leading word only", {1}},
      {"count past the end", {1, 7, list, 0, 1}},
      {"huge count", {1, 0x7FFFFFFF}},
      {"level out of order", {1, 1, list, 0, 3}},
      {"list count past the end", {1, 1, list, 0xFFFF, 1}},
      {"level missing", {1, 1, list, 0}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    write_words(r.words);
    void* t = make_tree();
    EXPECT_EQ(rebuild(t), ST_RESTORE_FAILED);
    // Lets the next pass start and create an empty store.
    store_.stop(host());
  }
  // No store at all.
  void* t = make_tree();
  EXPECT_EQ(send(t, OM_START_SOURCE, {}), ST_RESTORE_FAILED);
}

TEST_F(datatree_test, a_copy_without_string_table_rebuilds) {
  const std::int32_t list = ITEM_ITEM_LIST << 16;
  // Two nodes with empty item lists, at levels 1 and 2. With no texts to look up, the lack of a
  // string table does no harm.
  write_words({1, 2, list, 0, 1, list, 0, 2});
  void* t = make_tree();
  ASSERT_EQ(rebuild(t), ST_OK);
  EXPECT_EQ(tree(t)->tree.node_count, 2);
  EXPECT_NE(tree(t)->tree.root->first_child, nullptr);
}

TEST_F(datatree_test, dump_writes_the_tree_to_the_log) {
  void* t = make_tree();
  // The name is set directly in the block before the dump so that the header has one to print.
  tree(t)->super.name = handle("TreeName");
  ASSERT_EQ(send(t, OM_INIT, {}), ST_OK);
  ASSERT_EQ(put(t, 1, 5, "root"), ST_OK);
  ASSERT_EQ(put(t, 2, 6, "kid"), ST_OK);
  auto& lines = host().area<platform::log_state>().lines[0];
  // The log may already hold lines from setup, so the search starts from the count taken here.
  std::size_t before = lines.size();
  ASSERT_EQ(send(t, OM_DUMP, {}), ST_OK);
  std::string all;
  for (std::size_t i = before; i < lines.size(); ++i) all += lines[i] + "\n";
  EXPECT_NE(all.find("Dump of QIS Tree Data Object (class qis.datatree):"), std::string::npos) << all;
  EXPECT_NE(all.find(" Name: TreeName"), std::string::npos) << all;
  EXPECT_NE(all.find(" Number of nodes: 2"), std::string::npos) << all;
  // Only the fixed part of the line is matched. The node data is checked through the text "kid"
  // and the tag 6 of the second node.
  EXPECT_NE(all.find(".. ( (type=3 tag="), std::string::npos) << all;
  EXPECT_NE(all.find("data= kid)"), std::string::npos) << all;
  EXPECT_NE(all.find("data= 6)"), std::string::npos) << all;
  ASSERT_EQ(send(t, OM_TEST, {}), ST_OK);
  // OM_TEST logs its line last, after those of the dump.
  EXPECT_EQ(lines.back(), "Hello from inside the qis.datatree class object.");
}

}  // namespace
