// Document paths, the document utilities and translation tables.
#include "output/document_paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/catalog.h"
#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/kernel_tasks.h"
#include "host/object_records.h"
#include "host/sessions.h"
#include "host/status.h"
#include "host/supervisor_memory.h"
#include "host/supervisor_tasks.h"
#include "host/types.h"
#include "platform/pools.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "runtime/translation_tables.h"
#include "tests/output/format_fixture.h"
#include "tests/runtime/qis_fixture.h"

namespace {

using qis::path_node;

// Drives the document routines against a test host, with fixtures that add a pool, an item store
// or format data to it. A path is a chain of nodes: parse() builds one from text, and text() and
// nodes() turn it back into strings to compare. Class entries and method callbacks defined here
// record what they are called with in file-level variables, which the tests read afterwards. Setup
// runs from the base fixture outwards and teardown in reverse, because pools, stores and sessions
// all need the host.
class document_paths_test : public qis_test {
 protected:
  void SetUp() override {
    qis_test::SetUp();
    pool_ = platform::create_pool(host(), nullptr, "document", false);
  }
  void TearDown() override {
    // Nodes are not freed one by one by the tests; they are left to the pool, which has to go
    // while the host still exists.
    platform::delete_pool(host(), pool_);
    qis_test::TearDown();
  }
  // Prints the path as far as node. A failure comes back as "!" and the status, so a comparison
  // fails with the status visible; an ASSERT cannot be used in a function that returns a value.
  std::string text(path_node* node, char separator = '\\', const char* prefix = nullptr) {
    char* t = nullptr;
    std::int32_t n = -1;
    status_t st =
        qis::docforp(pool_, node, separator, prefix,
                     prefix == nullptr ? 0 : static_cast<std::int32_t>(std::strlen(prefix)), &t, &n);
    if (st != ST_OK) return "!" + std::to_string(st);
    // The text is taken by its returned length, and the block belongs to the caller, so it is
    // released once copied.
    std::string out(t, static_cast<std::size_t>(n));
    pool_->release(pool_, t, 0, 4);
    return out;
  }
  // Hands free_ to docparp as the source of reusable nodes, so nodes removed earlier in a test can
  // turn up in a later path.
  status_t parse(const std::string& s, path_node** tail, std::uint32_t flags = 0) {
    return qis::docparp(pool_, s.data(), static_cast<std::int32_t>(s.size()), flags, tail, &free_);
  }
  // name#number of each node from the root.
  static std::string nodes(const path_node* tail) {
    std::string out;
    // Starts at the root and follows child, so nodes beyond tail are listed too, whereas text()
    // stops at the node it is given. A null tail gives an empty string.
    for (const path_node* n = tail != nullptr ? tail->root : nullptr; n != nullptr; n = n->child) {
      if (!out.empty()) out += "|";
      out +=
          std::string(n->name(), static_cast<std::size_t>(n->name_length)) + "#" + std::to_string(n->number);
    }
    return out;
  }

  host_pool* pool_ = nullptr;
  // Head of the list of removed nodes, linked through child. It starts empty and is filled by
  // docremp and docfrep.
  path_node* free_ = nullptr;
};

TEST_F(document_paths_test, docparp_and_docforp_read_and_write_the_text_form) {
  // A leading separator gives a nameless root numbered 0, a doubled one counts once, and a
  // trailing one leaves a nameless last node. A name without a number gets -1; neither -1 nor 0 is
  // printed. "x##3" and "#5" do not split into name and number, so the whole text is the name and
  // prints as a literal. Printing capitalizes the first letter and lowers the rest: "aBC" becomes
  // "Abc".
  struct row {
    const char* text;
    const char* nodes;
    const char* printed;
  } rows[] = {
      {"\\a#2\\b", "#0|a#2|b#-1", "\\A#2\\B"},
      {"a\\\\b", "a#-1|b#-1", "A\\B"},
      {"aBC", "aBC#-1", "Abc"},
      {"\\", "#0", "\\"},
      {"a\\", "a#-1|#-1", "A\\"},
      {"x##3", "x##3#-1", "'X##3'n"},
      {"#5", "#5#-1", "'#5'n"},
      {"'a b'n#3", "a b#3", "'A b'n#3"},
      {"t#0\\u#12", "t#0|u#12", "T\\U#12"},
  };
  for (const row& r : rows) {
    path_node* tail = nullptr;
    ASSERT_EQ(parse(r.text, &tail), ST_OK) << r.text;
    EXPECT_EQ(nodes(tail), r.nodes) << r.text;
    EXPECT_EQ(text(tail), r.printed) << r.text;
  }
  path_node* tail = nullptr;
  // Empty text is not an error: it is a path without nodes, that is, a null tail.
  EXPECT_EQ(parse("", &tail), ST_OK);
  EXPECT_EQ(tail, nullptr);
  // Only blanks stand before the number, which is a bad path, while a name of 33 characters is a
  // bad name.
  EXPECT_EQ(parse("a\\  #2", &tail), qis::ST_BAD_PATH);
  EXPECT_EQ(parse(std::string(33, 'n'), &tail), ST_BAD_NAME);
  // Keeping case, a prefix, another separator, a node inside the path.
  ASSERT_EQ(parse("\\aBc\\dEf#4\\g", &tail, qis::DOC_KEEP_CASE), ST_OK);
  // The prefix goes between the leading separator and the first name, and DOC_KEEP_CASE leaves the
  // letters as typed.
  EXPECT_EQ(text(tail, '/', "doc"), "/doc/aBc/dEf#4/g");
  // Printing ends at the node passed, so the "g" below it is left out.
  EXPECT_EQ(text(tail->parent), "\\aBc\\dEf#4");
  EXPECT_EQ(text(tail->root), "\\");
  EXPECT_EQ(text(tail->root, '\\', "p"), "\\p\\");
}

TEST_F(document_paths_test, removed_nodes_are_reused_for_names_that_fit) {
  path_node* tail = nullptr;
  // With a null tail the new node becomes the root of a new path; with a tail, as in the next
  // call, it becomes that node's child.
  ASSERT_EQ(qis::docaddp(pool_, "abc", 3, 1, 0, &tail, &free_), ST_OK);
  path_node* first = tail;
  EXPECT_EQ(first->name_length, 3);
  // The room for the name is kept in date_time. Three characters still get 8 while nine get 9
  // further down, so short names share a size that can be reused.
  EXPECT_EQ(first->date_time, 8.0);  // capacity
  ASSERT_EQ(qis::docaddp(pool_, nullptr, 0, 0, 0, &tail, &free_), ST_OK);
  EXPECT_EQ(tail->name_length, 0);
  EXPECT_EQ(tail->parent, first);
  // Depth counts from 1 at the root.
  EXPECT_EQ(tail->depth, 2);
  // Takes the last node off, moves tail to its parent and clears the parent's child link. Taking
  // off the only node leaves tail null, and a further call is refused.
  EXPECT_EQ(qis::docremp(&tail, &free_), ST_OK);
  EXPECT_EQ(tail, first);
  EXPECT_EQ(first->child, nullptr);
  EXPECT_EQ(qis::docremp(&tail, &free_), ST_OK);
  EXPECT_EQ(tail, nullptr);
  EXPECT_EQ(qis::docremp(&tail, &free_), ST_WRONG_STATE);
  // The node removed last is at the head of the free list.
  EXPECT_EQ(free_, first);
  // Counted before the next additions, so that reuse shows as no change and a fresh node as one
  // block more.
  const std::size_t blocks = platform::pool_blocks(pool_);
  // A name refused on the way leaves the free list as it was.
  EXPECT_EQ(qis::docaddp(pool_, "        ", 8, 0, 0, &tail, &free_), ST_BAD_NAME);
  EXPECT_EQ(free_, first);
  EXPECT_EQ(tail, nullptr);
  // Eight characters fit the first free node (capacity 8).
  ASSERT_EQ(qis::docaddp(pool_, "Abcdefgh", 8, 5, 0, &tail, &free_), ST_OK);
  EXPECT_EQ(tail, first);
  // The reused node starts a new path, so its root link must be set to itself again.
  EXPECT_EQ(tail->root, tail);
  EXPECT_EQ(tail->number, 5);
  // Read up to its zero byte, not by length, so a terminator must follow even a name that fills
  // all eight places.
  EXPECT_EQ(std::string(tail->name()), "Abcdefgh");
  EXPECT_EQ(platform::pool_blocks(pool_), blocks);
  // Nine do not: a new node, its capacity the name's length.
  ASSERT_EQ(qis::docaddp(pool_, "Abcdefghi", 9, 0, 0, &tail, &free_), ST_OK);
  EXPECT_EQ(platform::pool_blocks(pool_), blocks + 1);
  EXPECT_EQ(tail->date_time, 9.0);
  EXPECT_EQ(text(tail), "Abcdefgh#5\\Abcdefghi");
  // A name literal is unquoted; '^'n stays.
  ASSERT_EQ(qis::docaddp(pool_, "'^'n", 4, 0, 0, &tail, &free_), ST_OK);
  EXPECT_EQ(std::string(tail->name(), 4), "'^'n");
  // Eight characters go in and four are stored: the outer quotes and the n are dropped and the
  // doubled quote becomes one.
  ASSERT_EQ(qis::docaddp(pool_, "'it''s'n", 8, 0, 0, &tail, &free_), ST_OK);
  EXPECT_EQ(std::string(tail->name(), static_cast<std::size_t>(tail->name_length)), "it's");
}

// A document path's flags are its own: whatever they hold, a new node is
// the old tail's child and keeps the flags given.
TEST_F(document_paths_test, flags_are_stored_in_the_node_and_never_cut_the_path) {
  // Of the bits tried, only DOC_KEEP_CASE may change how a name prints; the others are just
  // carried along.
  for (std::uint32_t flags : {0x2u, 0x2000000u, 0x2000002u | qis::DOC_KEEP_CASE}) {
    SCOPED_TRACE(flags);
    path_node* tail = nullptr;
    ASSERT_EQ(qis::docaddp(pool_, "a", 1, 0, 0, &tail, &free_), ST_OK);
    ASSERT_EQ(qis::docaddp(pool_, "bb", 2, 3, flags, &tail, &free_), ST_OK);
    EXPECT_EQ(tail->flags, flags);
    EXPECT_EQ(tail->root->child, tail);
    // Case is decided node by node: "a" was added with flags 0 and prints as "A" each time, while
    // "bb" follows its own flags.
    EXPECT_EQ(text(tail), (flags & qis::DOC_KEEP_CASE) != 0 ? "A\\bb#3" : "A\\Bb#3");
    path_node* parsed = nullptr;
    ASSERT_EQ(parse("\\x\\y#2\\z", &parsed, flags), ST_OK);
    EXPECT_EQ(nodes(parsed), "#0|x#-1|y#2|z#-1");
    // Walking up through parent shows that parsing gives the flags to each node, the nameless root
    // included.
    for (const path_node* n = parsed; n != nullptr; n = n->parent) EXPECT_EQ(n->flags, flags);
  }
}

TEST_F(document_paths_test, paths_are_joined_freed_copied_and_compared) {
  path_node* a = nullptr;
  path_node* b = nullptr;
  ASSERT_EQ(parse("\\x\\y#2", &a), ST_OK);
  ASSERT_EQ(parse("z\\w", &b), ST_OK);
  // Hangs b's path behind a without copying: b stays the tail, its root becomes a's root, and a is
  // now a node inside the joined path.
  EXPECT_EQ(qis::doccatp(a, b), ST_OK);
  EXPECT_EQ(b->root, a->root);
  EXPECT_EQ(text(b), "\\X\\Y#2\\Z\\W");
  // Joining a path to itself, or to a null one, succeeds and changes nothing that the later checks
  // depend on.
  EXPECT_EQ(qis::doccatp(a, a), ST_OK);
  EXPECT_EQ(qis::doccatp(nullptr, b), ST_OK);

  path_node* copy = nullptr;
  // Although a is now in the middle, the copy takes in the whole chain, and the node returned is
  // its tail.
  ASSERT_EQ(qis::docdupp(nullptr, a, &copy, &free_), ST_OK);
  EXPECT_EQ(text(copy), "\\X\\Y#2\\Z\\W");
  EXPECT_EQ(qis::doceqp(copy, b), 1);
  // A comparison ends at the node passed, so a stands for \x\y#2 only. That makes it a prefix of
  // the copy but not equal to it.
  EXPECT_EQ(qis::doceqp(copy, a), 0);
  EXPECT_EQ(qis::docpref(a, copy), 1);
  EXPECT_EQ(qis::docpref(copy, a), 0);
  EXPECT_EQ(qis::docpref(copy, copy), 1);
  EXPECT_EQ(qis::doceqp(nullptr, nullptr), 1);
  EXPECT_EQ(qis::doceqp(copy, nullptr), 0);
  // A null path is a prefix of a path with nodes, but not the other way round.
  EXPECT_EQ(qis::docpref(nullptr, copy), 1);
  EXPECT_EQ(qis::docpref(copy, nullptr), 0);
  path_node* other = nullptr;
  ASSERT_EQ(parse("\\X\\Y#3\\Z\\W", &other), ST_OK);
  EXPECT_EQ(qis::doceqp(other, copy), 0);  // numbers differ
  // other still points to the path with #3, yet the result equals copy, so docparp begins a new
  // path and does not extend the one it finds there.
  ASSERT_EQ(parse("\\x\\Y#2\\z\\w", &other), ST_OK);
  EXPECT_EQ(qis::doceqp(other, copy), 1);  // case does not matter

  // The whole copy goes to the free list, root first.
  path_node* old_free = free_;
  // The copy has five nodes (nameless root, x, y, z, w), which become chain[0] to chain[4], and
  // the earlier free list follows the last one through child.
  EXPECT_EQ(qis::docfrep(copy, &free_), ST_OK);
  std::vector<path_node*> chain;
  for (path_node* n = free_; n != nullptr; n = n->child) chain.push_back(n);
  ASSERT_GE(chain.size(), 5u);
  EXPECT_EQ(chain[0]->parent, nullptr);
  EXPECT_EQ(chain[0]->name_length, 0);
  EXPECT_EQ(chain[4], copy);
  EXPECT_EQ(copy->child, old_free);
  const std::size_t blocks = platform::pool_blocks(pool_);
  path_node* again = nullptr;
  // "\p\q" needs three nodes, and five were just freed, so the pool must not grow.
  ASSERT_EQ(parse("\\p\\q", &again), ST_OK);
  EXPECT_EQ(platform::pool_blocks(pool_), blocks);
}

TEST_F(document_paths_test, docsstr_grows_and_fills_a_counted_text) {
  qis::counted_buffer b{};
  ASSERT_EQ(qis::docsstr(&b, "abc", nullptr, 3, pool_), ST_OK);
  // Three bytes still get a buffer of 40; a length above that, such as 50, gets exactly its own
  // size.
  EXPECT_EQ(b.capacity, 40);
  EXPECT_EQ(b.length, 3);
  EXPECT_EQ(std::string(b.bytes, 3), "abc");
  const std::string long_text(50, 'q');
  ASSERT_EQ(qis::docsstr(&b, long_text.data(), nullptr, 50, pool_), ST_OK);
  EXPECT_EQ(b.capacity, 50);
  EXPECT_EQ(std::string(b.bytes, 50), long_text);
  const char bytes[] = "0123456789";
  qis::tag_stream cursor{};
  cursor.content = reinterpret_cast<const std::uint8_t*>(bytes);
  cursor.content_length = 10;
  // In this stream generations is the read position: starting at 2, five bytes give "23456" and
  // leave it at 7.
  cursor.generations = 2;
  ASSERT_EQ(qis::docsstr(&b, nullptr, &cursor, 5, pool_), ST_OK);
  EXPECT_EQ(std::string(b.bytes, 5), "23456");
  EXPECT_EQ(cursor.generations, 7u);
  // Four bytes from position 7 would need 11 of the 10 available. The call fails without moving
  // the position and zeroes the whole buffer, all 50 bytes of it.
  EXPECT_EQ(qis::docsstr(&b, nullptr, &cursor, 4, pool_), ST_FAIL);
  EXPECT_EQ(cursor.generations, 7u);
  EXPECT_EQ(std::string(b.bytes, 50), std::string(50, '\0'));
  // The source has just one character, so the length has to be refused before anything is copied.
  EXPECT_EQ(qis::docsstr(&b, "x", nullptr, 40000, pool_), ST_BAD_ITEM);
  // A new buffer is needed here: b already has room for one byte and would not have to ask the
  // pool.
  qis::counted_buffer starved{};
  // 0 makes the next pool request fail and -1 lifts that again, which must happen before the pool
  // is used further.
  host().area<platform::pool_state>().fail_after = 0;
  EXPECT_EQ(qis::docsstr(&starved, "x", nullptr, 1, pool_), ST_NO_MEMORY);
  host().area<platform::pool_state>().fail_after = -1;
  pool_->release(pool_, b.bytes, 0, 4);
}

TEST_F(document_paths_test, doctype_names_the_type_of_an_item_record) {
  // Kind 0 depends on bit 0x100, kinds 1 and 4 have a fixed message, and kind 3 gets the same one
  // as an unmarked kind 0. Kind 2 is told apart by its flags: with 0x1000, bit 2 chooses 544 over
  // 545, while 0x3000, which sets two type bits at once, falls to 551 just as no bits do.
  struct row {
    std::uint32_t kind, flags;
    std::int32_t message;
  } rows[] = {{0, 0x100, 553},   {0, 0, 554},       {1, 0, 553},       {2, 0x1002, 544},   {2, 0x1000, 545},
              {2, 0x10000, 545}, {2, 0x2000, 546},  {2, 0x4000, 547},  {2, 0x100000, 547}, {2, 0x8000, 548},
              {2, 0x20000, 549}, {2, 0x40000, 549}, {2, 0x80000, 550}, {2, 0x3000, 551},   {2, 0, 551},
              {4, 0, 552},       {3, 0, 554}};
  for (const row& r : rows) {
    // The routine takes the flags from the first word and the kind from the third.
    const std::uint32_t record[3] = {r.flags, 0, r.kind};
    qis::text_handle h = nullptr;
    EXPECT_EQ(qis::doctype(nullptr, record, &h), ST_OK);
    // Handles are compared, not texts, so the same message number has to give the same handle each
    // time.
    EXPECT_EQ(h, qis::qissmsg(nullptr, 580, r.message)) << r.kind << " " << r.flags;
  }
}

// ---- use counts, key words and object references in an item store ----

// A class that restores itself from a reference: records what it was given.
std::vector<void*> restored_with;
status_t ref_restore(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  // Cleared first, so the size afterwards is the argument count of the latest call alone.
  restored_with.clear();
  for (std::int32_t i = 0; i < count; ++i) restored_with.push_back(items[i].address);
  return ST_OK;
}
std::vector<void*> persisted_with;
status_t ref_persist(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  persisted_with.clear();
  // Only addresses are kept, because the item array belongs to the caller and may be gone when the
  // test looks.
  for (std::int32_t i = 0; i < count; ++i) persisted_with.push_back(items[i].address);
  return ST_OK;
}

// Module entry for "dptest": request points to a pointer to the class request. It defines "ref" or
// "plain" and answers ST_NOT_IN_MODULE for other names.
status_t ref_classes(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  qis::class_definition d{};
  if (name == "ref") {
    // The definition passes pointers to these tables, so they are static and outlast the call.
    static const qis::class_declaration decl{"DPTEST", "REF", "BASE.OBJECT", nullptr, false, 0, 2, 2, 0,
                                             0,        0};
    static const method_declaration_row rows[] = {{.method_id = OM_RESTORE_YOURSELF},
                                                  {.method_id = OM_PERSIST_YOURSELF}};
    static const qis::method_to_bind binds[] = {{OM_RESTORE_YOURSELF, &ref_restore, BIND_INSTANCE_METHOD},
                                                {OM_PERSIST_YOURSELF, &ref_persist, BIND_INSTANCE_METHOD}};
    d = {&decl, rows, {}, 8, {}, binds};
  } else if (name == "plain") {
    // No methods of its own: this class is there to show what happens to an object that cannot
    // restore itself.
    static const qis::class_declaration decl{"DPTEST", "PLAIN", "BASE.OBJECT", nullptr, false, 0, 0, 0, 0,
                                             0,        0};
    d = {&decl, {}, {}, 8, {}, {}};
  } else {
    return ST_NOT_IN_MODULE;
  }
  return qis::define_class(r, d);
}

class document_store_test : public document_paths_test {
 protected:
  void SetUp() override {
    document_paths_test::SetUp();
    // Must come before create() asks for a class of this module.
    platform::register_module_entry(host(), "dptest", &ref_classes);
    session_ = qis::qistini(nullptr);
    ASSERT_NE(session_, nullptr);
    ASSERT_EQ(store_.start(host()), ST_OK);
    ASSERT_EQ(store_.create(), ST_OK);
  }
  void TearDown() override {
    store_.stop(host());
    document_paths_test::TearDown();
  }
  // An item "name" holding bytes, with an extension when given.
  void write_item(const char* name, const std::string& bytes, const std::string& extension = {}) {
    // The block only points into the caller's string, which therefore has to live until the open
    // returns.
    host::item_attribute_block a{};
    a.extension = extension.empty() ? nullptr : extension.data();
    a.extension_length = static_cast<std::uint32_t>(extension.size());
    void* t = nullptr;
    ASSERT_EQ(host::xysopen(store_.root, &t, name, static_cast<std::int32_t>(std::strlen(name)), nullptr, 16,
                            2, &a),
              ST_OK);
    if (!bytes.empty()) {
      EXPECT_EQ(host::xyswrit(t, "*c", static_cast<int>(bytes.size()), bytes.data()), ST_OK);
    }
    EXPECT_EQ(host::xysclos(t, 1), ST_OK);
  }
  // Returns null if the open fails; otherwise the caller has to close the token.
  void* open(const char* name) {
    void* t = nullptr;
    host::item_attribute_block a{};
    EXPECT_EQ(host::xysopen(store_.root, &t, name, static_cast<std::int32_t>(std::strlen(name)), nullptr, 16,
                            1, &a),
              ST_OK);
    return t;
  }
  std::uint32_t uses(void* token) {
    host::item_information_record r{};
    // Asked for with 0x400, the use count comes back in own_generations.
    EXPECT_EQ(host::xysinfo(token, &r, nullptr, 0, -1, 0, 0x400), ST_OK);
    return r.own_generations;
  }
  // Asks the session's root object for a new instance; the method puts the object's address into
  // the third item, which stays null if nothing is made. The caller passes the object to
  // destroy().
  void* create(const char* family, const char* name) {
    argument_item items[] = {
        make_text_item(KEY_FAMILY, family, static_cast<std::uint16_t>(std::strlen(family))),
        make_text_item(KEY_CLASS, name, static_cast<std::uint16_t>(std::strlen(name))),
        make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    EXPECT_EQ(qis::wobmth(session_->root, nullptr, OM_NEW_INSTANCE, 3, items), ST_OK);
    return items[2].address;
  }
  static void destroy(void* object) {
    if (object == nullptr) return;
    // Deletion goes through the object's own class, so an override is honoured. Null is accepted
    // because create() may return it.
    auto* cls = static_cast<object_header*>(object)->cls;
    call_cell(cls->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
  }

  qis::session_control_block* session_ = nullptr;
  qis_fixture::test_store store_;
};

TEST_F(document_store_test, use_counts_go_up_and_the_last_use_deletes_the_item) {
  write_item("doc", "content");
  void* t = open("doc");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(qis::docincr(t, "x", 1, 0), ST_OK);  // a name with number 0: nothing
  EXPECT_EQ(uses(t), 0u);
  // The count stops at 0: taking a use that was never added is refused and leaves the item in
  // place.
  EXPECT_EQ(qis::docdecr(t, nullptr, 0, -1), ST_WRONG_STATE);  // no use to take
  EXPECT_EQ(uses(t), 0u);
  EXPECT_EQ(qis::docincr(t, nullptr, 0, -1), ST_OK);
  EXPECT_EQ(qis::docincr(t, nullptr, 0, -1), ST_OK);
  EXPECT_EQ(uses(t), 2u);
  EXPECT_EQ(qis::docdecr(t, nullptr, 0, -1), ST_OK);
  EXPECT_EQ(uses(t), 1u);
  EXPECT_EQ(host::xysclos(t, 0), ST_OK);
  // A numbered generation, addressed by name and number: its last use
  // deletes it.
  void* g = nullptr;
  // Set to -1 going in; the store assigns the generation and returns its number, which has to be
  // above 0.
  std::int32_t number = -1;
  ASSERT_EQ(host::xysopen(store_.root, &g, "gen", 3, &number, 4, 2, nullptr), ST_OK);
  ASSERT_GT(number, 0);
  EXPECT_EQ(host::xysclos(g, 1), ST_OK);
  EXPECT_EQ(qis::docincr(store_.root, "gen", 3, number), ST_OK);
  EXPECT_EQ(qis::docincr(store_.root, "gen", 3, number), ST_OK);
  host::item_information_record r{};
  EXPECT_EQ(host::xysinfo(store_.root, &r, "gen", 3, number, 0, 0x400), ST_OK);
  EXPECT_EQ(r.own_generations, 2u);
  EXPECT_EQ(qis::docdecr(store_.root, "gen", 3, number), ST_OK);
  // One of two uses is gone, so the generation must still be found; after the next docdecr it must
  // not be.
  EXPECT_EQ(host::xysinfo(store_.root, &r, "gen", 3, number, 0, 0x2), ST_OK);
  EXPECT_EQ(qis::docdecr(store_.root, "gen", 3, number), ST_OK);
  EXPECT_TRUE(st_failed(host::xysinfo(store_.root, &r, "gen", 3, number, 0, 0x2)));
}

TEST_F(document_store_test, key_words_are_kept_in_the_extension_and_written_only_when_changed) {
  std::string extension(24, '\0');
  // A marker in the old extension, to show later that growing it keeps the earlier bytes.
  extension[4] = 2;
  write_item("doc", "content", extension);
  void* t = open("doc");
  ASSERT_NE(t, nullptr);
  std::uint32_t keys[16];
  // The 24-byte extension is too short to hold keys, and they read as 16 zeros, not as an error.
  ASSERT_EQ(qis::docgkys(t, nullptr, 0, -1, keys), ST_OK);
  for (std::uint32_t k : keys) EXPECT_EQ(k, 0u);
  ASSERT_EQ(qis::docpky(t, nullptr, 0, -1, 3, 77), ST_OK);
  // docpkys takes each value plus one, with 0 meaning leave the key alone. So 11 stores 10, 1
  // stores 0, and key 3 keeps the 77 that docpky stored as given.
  std::uint32_t values[16] = {};
  values[0] = 11;  // key 0 becomes 10
  values[15] = 1;  // key 15 becomes 0
  ASSERT_EQ(qis::docpkys(t, nullptr, 0, -1, values), ST_OK);
  // Works both ways: the key number goes in and the key's value comes out.
  std::int32_t index = 3;
  ASSERT_EQ(qis::docgky(t, nullptr, 0, -1, &index), ST_OK);
  EXPECT_EQ(index, 77);
  index = 0;
  ASSERT_EQ(qis::docgky(t, nullptr, 0, -1, &index), ST_OK);
  EXPECT_EQ(index, 10);
  // The extension is 100 bytes now, its first bytes as they were.
  host::item_information_record r{};
  ASSERT_EQ(host::xysinfo(t, &r, nullptr, 0, -1, 0, 0x8), ST_OK);
  // 36 bytes in front plus 16 keys of 4 bytes make 100.
  ASSERT_EQ(r.extension_length, 100u);
  EXPECT_EQ(r.extension[4], 2);
  const std::uint8_t expected_key3[4] = {77, 0, 0, 0};
  // Key 3 lies 3 * 4 = 12 bytes into the keys, at offset 48, lowest byte first.
  EXPECT_EQ(std::memcmp(r.extension + 36 + 12, expected_key3, 4), 0);
  // Writing nothing new writes nothing: an item that cannot be updated
  // still answers 0.
  EXPECT_EQ(host::xysclos(t, 0), ST_OK);
  t = open("doc");
  std::uint32_t none[16] = {};
  EXPECT_EQ(qis::docpkys(t, nullptr, 0, -1, none), ST_OK);
  EXPECT_EQ(qis::docpky(t, nullptr, 0, -1, 3, 77), ST_OK);
  // Key numbers run from 0 to 15, so 16 and -1 are refused for reading and writing alike.
  index = 16;
  EXPECT_EQ(qis::docgky(t, nullptr, 0, -1, &index), ST_BAD_ITEM);
  EXPECT_EQ(qis::docpky(t, nullptr, 0, -1, -1, 1), ST_BAD_ITEM);
  EXPECT_EQ(host::xysclos(t, 0), ST_OK);
}

TEST_F(document_store_test, object_references_are_written_and_read_back) {
  void* object = create("dptest", "ref");
  void* token = nullptr;
  ASSERT_EQ(host::xysopen(store_.root, &token, "ref", 3, nullptr, 16, 2, nullptr), ST_OK);
  int marker = 0;
  // Writes the reference to the item and then calls the object's persist method, which receives
  // the token and the marker's address.
  ASSERT_EQ(qis::docstob(token, object, &marker, nullptr), ST_OK);
  ASSERT_EQ(persisted_with.size(), 3u);
  EXPECT_EQ(persisted_with[0], token);
  EXPECT_EQ(persisted_with[1], &marker);
  EXPECT_EQ(qis::docstob(nullptr, object, nullptr, nullptr), ST_PERSIST_FAILED);
  EXPECT_EQ(host::xysclos(token, 1), ST_OK);
  destroy(object);

  status_t st = ST_OK;
  const std::string bytes = store_.bytes("ref", &st);
  ASSERT_EQ(st, ST_OK);
  // Each call reads from the start of b through a new cursor. The cursor only points into b, which
  // must live until the call returns.
  auto read = [&](const std::string& b, void** manager_cell, void** out) {
    qis::tag_stream cursor{};
    cursor.content = reinterpret_cast<const std::uint8_t*>(b.data());
    cursor.content_length = static_cast<std::uint32_t>(b.size());
    return qis::docrsob(&cursor, pool_, manager_cell, &marker, out);
  };
  void* manager = qis::qisgsm();
  void* made = nullptr;
  ASSERT_EQ(read(bytes, &manager, &made), ST_OK);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(std::string(static_cast<object_header*>(made)->cls->name), "DPTEST.REF");
  ASSERT_EQ(restored_with.size(), 3u);
  // The method gets the address of the manager cell, not the manager itself.
  EXPECT_EQ(restored_with[1], &manager);
  EXPECT_EQ(restored_with[2], &marker);
  destroy(made);

  // Damaged references: a status, no object.
  std::string wrong_tag = bytes;
  // Byte 0 belongs to the tag and byte 4 to the family length. The other cases cut the reference
  // short, down to nothing.
  wrong_tag[0] = 1;
  std::string long_family = bytes;
  long_family[4] = 57;  // family length past the limit
  std::string past_end = bytes;
  past_end[4] = 100;
  void* none = nullptr;
  for (const std::string& bad : {wrong_tag, long_family, past_end, bytes.substr(0, 3),
                                 bytes.substr(0, bytes.size() - 1), std::string()}) {
    EXPECT_EQ(read(bad, &manager, &made), ST_RESTORE_FAILED);
    // made still held the address of the destroyed object before the first pass, so null here
    // shows that a failed read clears the result.
    EXPECT_EQ(made, nullptr);
  }
  // The bytes are good here, but a cell without a manager is refused as well.
  EXPECT_EQ(read(bytes, &none, &made), ST_RESTORE_FAILED);
  // A class that does not restore itself is not made from a stream.
  void* plain = create("dptest", "plain");
  ASSERT_EQ(host::xysopen(store_.root, &token, "plain", 5, nullptr, 16, 2, nullptr), ST_OK);
  // Writing succeeds even without a persist method; only reading back is refused.
  ASSERT_EQ(qis::docstob(token, plain, nullptr, nullptr), ST_OK);
  EXPECT_EQ(host::xysclos(token, 1), ST_OK);
  destroy(plain);
  EXPECT_EQ(read(store_.bytes("plain"), &manager, &made), ST_RESTORE_FAILED);
  EXPECT_EQ(made, nullptr);
}

// ---- translation tables ----

class translation_tables_test : public qis_test {
 protected:
  // Builds a blank-padded name with its length beside it; text must fit the name field.
  static qis::table_name name(const char* text) {
    qis::table_name n{};
    std::memset(n.name, ' ', sizeof n.name);
    n.length = static_cast<std::uint16_t>(std::strlen(text));
    std::memcpy(n.name, text, n.length);
    return n;
  }
  static void fill(std::uint8_t* t, std::uint8_t shift) {
    // The sum wraps at 256: with shift 40, entry 216 becomes 0. Different shifts give tables that
    // cannot be mistaken for each other or for a zeroed buffer.
    for (int i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(i + shift);
  }
};

TEST_F(translation_tables_test, tables_written_are_read_back_as_written) {
  std::uint8_t t1[256], t2[256], r1[256], r2[256];
  fill(t1, 1);
  fill(t2, 2);
  ASSERT_EQ(qis::zputtab(name("both"), t1, t2), ST_OK);
  ASSERT_EQ(qis::zputtab(name("First"), t1, nullptr), ST_OK);
  ASSERT_EQ(qis::zputtab(name("second"), nullptr, t2), ST_OK);
  ASSERT_EQ(qis::zputtab(name("none"), nullptr, nullptr), ST_OK);
  // A null buffer means the table is not wanted. The result is 0 when each wanted table was found,
  // CATALOG_END when only the second is missing, 1 when only the first is, 2 when the entry holds
  // neither, and CATALOG_NOT_FOUND without an entry. Case in names does not matter.
  struct row {
    const char* name;
    bool want1, want2;
    std::int32_t result;
    bool got1, got2;
  } rows[] = {
      {"BOTH", true, true, 0, true, true},
      {"first", true, false, 0, true, false},
      {"first", true, true, static_cast<std::int32_t>(CATALOG_END), true, false},
      {"second", true, true, 1, false, true},
      {"second", false, true, 0, false, true},
      {"none", true, true, 2, false, false},
      {"absent", true, false, static_cast<std::int32_t>(CATALOG_NOT_FOUND), false, false},
  };
  for (const row& r : rows) {
    // Zeroed for each row, so a table left from the row before cannot pass as found.
    std::memset(r1, 0, 256);
    std::memset(r2, 0, 256);
    EXPECT_EQ(qis::zgettab(name(r.name), r.want1 ? r1 : nullptr, r.want2 ? r2 : nullptr), r.result) << r.name;
    EXPECT_EQ(std::memcmp(r1, t1, 256) == 0, r.got1) << r.name;
    EXPECT_EQ(std::memcmp(r2, t2, 256) == 0, r.got2) << r.name;
  }
  // Eight-character names, blank-padded.
  ASSERT_EQ(qis::zputttb("short   ", nullptr, t2), ST_OK);
  std::memset(r2, 0, 256);
  EXPECT_EQ(qis::zgetttb("SHORT   ", nullptr, r2), 0);
  EXPECT_EQ(std::memcmp(r2, t2, 256), 0);
  // The padded and the counted form reach the same entry: the trailing blanks are not part of the
  // name.
  EXPECT_EQ(qis::zgettab(name("SHORT"), nullptr, r2), 0);
}

TEST_F(translation_tables_test, some_languages_fall_back_on_a_neighbour) {
  std::uint8_t t1[256], r1[256];
  fill(t1, 9);
  ASSERT_EQ(qis::zputtab(name("DANISH"), t1, nullptr), ST_OK);
  ASSERT_EQ(qis::zputtab(name("swedish"), t1, nullptr), ST_OK);
  // Both stored entries hold the same table, so this checks that a neighbour answered, whichever
  // it was.
  for (const char* n : {"NORWEGIA", "norwegia", "FINNISH"}) {
    std::memset(r1, 0, 256);
    EXPECT_EQ(qis::zgettab(name(n), r1, nullptr), 0) << n;
    EXPECT_EQ(std::memcmp(r1, t1, 256), 0) << n;
  }
  // The fallback belongs to the eight-character name; one letter more finds nothing.
  EXPECT_EQ(qis::zgettab(name("NORWEGIAN"), r1, nullptr), static_cast<std::int32_t>(CATALOG_NOT_FOUND));
  // An entry of its own is read first.
  std::uint8_t own[256], r[256];
  fill(own, 40);
  ASSERT_EQ(qis::zputtab(name("NORWEGIA"), own, nullptr), ST_OK);
  EXPECT_EQ(qis::zgettab(name("NORWEGIA"), r, nullptr), 0);
  EXPECT_EQ(std::memcmp(r, own, 256), 0);
}

}  // namespace

// ---- the document manager ----

namespace {

int managers_deleted = 0;
bool deleted_with_flag = false;
// Notes the call and whether it carried the single KEY_1975 item set to 1, then hands over to the
// parent class's delete, without which the object would stay alive.
status_t manager_delete(void* object, const method_context* context, std::int32_t, std::int32_t count,
                        argument_item* items) {
  ++managers_deleted;
  deleted_with_flag = count == 1 && items[0].key == KEY_1975 && items[0].boolean.bit == 1;
  return call_cell(context->parent->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
}

// Adds doc_manager to the "qis" module and passes other requests to the fixture's entry, so the
// classes the session needs can still be found.
status_t qis_with_doc_manager(std::int32_t operation, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  if (std::string(r->class_name, static_cast<std::size_t>(r->class_length)) == "doc_manager") {
    static const qis::class_declaration decl{
        "QIS", "DOC_MANAGER", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0, 0, 0};
    static const method_declaration_row rows[] = {{.method_id = OM_DELETE}};
    static const qis::method_to_bind binds[] = {{OM_DELETE, &manager_delete, BIND_INSTANCE_METHOD}};
    qis::class_definition d{&decl, rows, {}, 8, {}, binds};
    return qis::define_class(r, d);
  }
  return qis_fixture::entry(operation, request);
}

class document_manager_test : public qis_test {};

TEST_F(document_manager_test, the_manager_is_made_once_and_goes_with_its_task_resource) {
  platform::register_module_entry(host(), "qis", &qis_with_doc_manager);
  managers_deleted = 0;
  // Any non-null value will do: the failed call must overwrite it with null.
  void* manager = &managers_deleted;
  EXPECT_EQ(qis::docgdm(nullptr, &manager), ST_NO_SESSION);
  EXPECT_EQ(manager, nullptr);
  qis::session_control_block* s = qis::qistini(nullptr);
  ASSERT_NE(s, nullptr);
  // Counted after the session exists, so the manager is the only object added.
  const std::size_t live = platform::live_objects(host());
  ASSERT_EQ(qis::docgdm(nullptr, &manager), ST_OK);
  ASSERT_NE(manager, nullptr);
  void* again = nullptr;
  ASSERT_EQ(qis::docgdm(nullptr, &again), ST_OK);
  EXPECT_EQ(again, manager);
  EXPECT_EQ(platform::live_objects(host()), live + 1);
  EXPECT_EQ(s->words19_24[2], manager);
  // The session's slot is itself a node in the manager's list of references, which is how deleting
  // the manager can set the slot to null.
  EXPECT_EQ(static_cast<object_header*>(manager)->references,
            reinterpret_cast<reference_node*>(&s->words19_24[2]));

  // Ending the task resource unlinks the session's reference and deletes
  // the manager.
  task_control_record* area = nullptr;
  // Asks for the resource by name; the session found in its tables below shows that this is the
  // area docgdm used.
  ASSERT_EQ(
      host::xytrcr2(host::xytgexe(1), host::xytgses(nullptr), "__QIS_DOCMAN", 12, 128, 6144, 16384, &area),
      ST_OK);
  std::uint32_t id = 0xFFFFFFFF;
  // The id holds the table number in its upper 16 bits and the entry in the lower: table 1, entry
  // 5 gives 0x10005. Tables without storage are skipped, and 0xFFFFFFFF means not found.
  for (std::uint32_t t = 0; t < RESOURCE_TABLES && id == 0xFFFFFFFF; ++t)
    for (std::uint32_t i = 0; i < RESOURCES_PER_TABLE && area->resource_tables[t] != nullptr; ++i)
      if (area->resource_tables[t][i] == s) id = (t << 16) | i;
  ASSERT_NE(id, 0xFFFFFFFFu);
  EXPECT_EQ(host::wtrsdel(area, id), ST_OK);
  EXPECT_EQ(managers_deleted, 1);
  EXPECT_TRUE(deleted_with_flag);
  EXPECT_EQ(s->words19_24[2], nullptr);
  // Back to the count from before the manager was made, so nothing else was left behind.
  EXPECT_EQ(platform::live_objects(host()), live);
}

// ---- formats ----

class document_format_test : public format_test {
 protected:
  void SetUp() override {
    format_test::SetUp();
    ASSERT_EQ(store_.start(host()), ST_OK);
    ASSERT_EQ(store_.create(), ST_OK);
  }
  void TearDown() override {
    store_.stop(host());
    format_test::TearDown();
  }
  qis_fixture::test_store store_;
};

TEST_F(document_format_test, resolve_fmt_finds_the_library_and_reads_the_definition_when_it_names_a_catalog) {
  qis::format_resolution r{};
  EXPECT_EQ(qis::resolve_fmt("BEST", 4, &r), ST_OK);  // a built-in format: nothing to resolve
  EXPECT_EQ(r.entry.library.length, 0);
  EXPECT_EQ(qis::resolve_fmt("AGES", 4, &r), ST_OK);
  EXPECT_EQ(std::string(r.entry.library.text, 4), "WORK");
  EXPECT_EQ(r.definition, nullptr);  // WORK's entry names no catalog
  EXPECT_EQ(r.pool, nullptr);
  EXPECT_EQ(qis::resolve_fmt("NOPE", 4, &r), ST_NOT_FOUND);
  // A record that names a catalog gets the definition and its pool.
  qis::format_resolution named{};
  // The record is an input too: filled in beforehand with a library that names a catalog, it makes
  // resolve_fmt read the definition.
  named.entry = format_fixture::search_list[1];
  ASSERT_EQ(qis::resolve_fmt("INNER", 5, &named), ST_OK);
  EXPECT_EQ(named.definition, &format_fixture::inner);
  ASSERT_NE(named.pool, nullptr);
  // The definition's pool passes to the caller, who has to delete it.
  EXPECT_EQ(host::xmpoold(named.pool), ST_OK);
  // A definition that cannot be read is a failure, the record cleared.
  format_fixture::mylib_formats = "AGES INNER OUTER LOST";
  qis::format_resolution lost{};
  lost.entry = format_fixture::search_list[1];
  EXPECT_TRUE(st_failed(qis::resolve_fmt("LOST", 4, &lost)));
  // The entry was filled in before the call, so an empty one shows that failure clears it.
  EXPECT_EQ(lost.entry.second.length, 0);
  EXPECT_EQ(lost.pool, nullptr);
  format_fixture::mylib_formats = "AGES INNER OUTER";
}

// Each library's catalog is opened and the entry looked for in it; the
// first library that holds it ends the walk, and every catalog opened is
// closed again.
TEST_F(document_format_test, resolve_fmt_opens_the_entry_in_each_catalog_until_one_holds_it) {
  struct row {
    const char* name;
    status_t status;
    std::vector<std::string> opened;
    // INNER is found in MYLIB and still leaves this empty; among these rows only a hit in WORK
    // fills it.
    const char* work_entry;  // the record's library afterwards ("" none)
  } rows[] = {
      {"AGES", ST_OK, {"WORK:AGES"}, "WORK"},
      {"INNER", ST_OK, {"WORK:INNER", "MYLIB:INNER"}, ""},
      {"$AGES", ST_OK, {"WORK:AGES"}, "WORK"},  // a character format: its entry has no "$"
      {"NOPE", ST_NOT_FOUND, {"WORK:NOPE", "MYLIB:NOPE"}, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The fixture's record of opened entries is shared and would otherwise still hold the previous
    // row's.
    format_fixture::entries_opened.clear();
    qis::format_resolution record{};
    EXPECT_EQ(qis::resolve_fmt(r.name, static_cast<std::int32_t>(std::strlen(r.name)), &record), r.status);
    EXPECT_EQ(format_fixture::entries_opened, r.opened);
    EXPECT_EQ(format_fixture::open_catalogs, 0);
    EXPECT_EQ(std::string(record.entry.library.text, static_cast<std::size_t>(record.entry.library.length)),
              r.work_entry);
  }
}

TEST_F(document_format_test, user_formats_are_saved_and_replayed_from_a_store) {
  // docsf answers ST_OK whether or not it saves something, so the number of items in the directory
  // is what tells.
  EXPECT_EQ(qis::docsf(nullptr, store_.root, "AGES", 4), ST_OK);
  EXPECT_EQ(qis::docsf(nullptr, store_.root, "INNER", 5), ST_OK);  // permanent: not saved
  EXPECT_EQ(qis::docsf(nullptr, store_.root, "BEST", 4), ST_OK);   // built in
  EXPECT_EQ(qis::docsf(nullptr, store_.root, "NOPE", 4), ST_OK);   // no such format
  EXPECT_EQ(qis::docsf(nullptr, store_.root, "", 0), ST_OK);
  void* directory = nullptr;
  host::item_attribute_block a{};
  ASSERT_EQ(host::xysopen(store_.root, &directory, "_formats_", 9, nullptr, 4, 1, &a), ST_OK);
  host::item_information_record info{};
  ASSERT_EQ(host::xysinfo(directory, &info, nullptr, 0, -1, 0, 0x80), ST_OK);
  EXPECT_EQ(info.length, 1u);  // AGES only
  const std::size_t live = platform::live_objects(host());
  // Emptied so that what follows comes from the replay alone.
  format_fixture::rows_added.clear();
  format_fixture::submitted.clear();
  void* context[6] = {};
  // Replaying one saved format adds its rows and submits once, and the live count must return to
  // where it was.
  EXPECT_EQ(qis::docrpf(nullptr, directory, context), ST_OK);
  EXPECT_EQ(platform::live_objects(host()), live);  // the stream object is gone
  EXPECT_EQ(format_fixture::submitted.size(), 1u);
  ASSERT_FALSE(format_fixture::rows_added.empty());
  EXPECT_EQ(field(format_fixture::rows_added[0].fmtname, sizeof format_fixture::rows_added[0].fmtname),
            "AGES");
  EXPECT_EQ(host::xysclos(directory, 0), ST_OK);
}

}  // namespace
