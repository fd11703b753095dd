// Path nodes (qisaddp, qisdelp, qisforp, qisparp, qiseqp, lookup) and the
// results directory QIS.DIRECTORY.
#include "output/directory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/object_records.h"
#include "platform/messages.h"
#include "platform/objects/object_system.h"
#include "platform/pools.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "tests/runtime/qis_fixture.h"

namespace {

using qis::path_node;

// The session's server while a test runs: records "+name" for every node
// added and "-name" for every node closed; answers added_answer to adds.
std::vector<std::string> events;
// SetUp puts this back to ST_OK, so a failing answer set by one test doesn't reach the next.
status_t added_answer = ST_OK;

// Takes the node from the address of the first item and cuts its name by name_length, without
// relying on a terminator. A call with no item or a null address is recorded as "?", so it shows
// up in the event list instead of crashing the test.
std::string name_of(const argument_item* items, std::int32_t count) {
  if (count < 1 || items[0].address == nullptr) return "?";
  const auto* n = static_cast<const path_node*>(items[0].address);
  return std::string(n->name(), static_cast<std::size_t>(n->name_length));
}

status_t node_added(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  events.push_back("+" + name_of(items, count));
  return added_answer;
}

status_t node_closed(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  events.push_back("-" + name_of(items, count));
  return ST_OK;
}

// An object a node can own: counts its deletions.
int scalars_deleted = 0;
// Counts first, then hands the call on to the delete cell of the parent class, BASE.OBJECT, which
// does the actual deletion. Without that step the method would count the object but leave it
// alive.
status_t scalar_delete(void* object, const method_context* context, std::int32_t, std::int32_t count,
                       argument_item* items) {
  ++scalars_deleted;
  return call_cell(context->parent->cells[CELL_DELETE], object, OM_DELETE, count, items);
}

// Serves the "dtest" family. The request is a pointer to the class_request pointer, hence the
// double indirection. Declarations, rows and binds are static because d only points at them, while
// d itself lives no longer than this call.
status_t test_classes(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  qis::class_definition d{};
  if (name == "server") {
    static const qis::class_declaration decl{"DTEST", "SERVER", "BASE.OBJECT", nullptr, false, 0, 2, 2, 0,
                                             0,       0};
    static const method_declaration_row rows[] = {{.method_id = OM_NODE_ADDED},
                                                  {.method_id = OM_NODE_CLOSED}};
    static const qis::method_to_bind binds[] = {{OM_NODE_ADDED, &node_added, BIND_INSTANCE_METHOD},
                                                {OM_NODE_CLOSED, &node_closed, BIND_INSTANCE_METHOD}};
    d = {&decl, rows, {}, 8, {}, binds};
  } else if (name == "scalar") {
    static const qis::class_declaration decl{"DTEST", "SCALAR", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0,
                                             0,       0};
    static const method_declaration_row rows[] = {{.method_id = OM_DELETE}};
    static const qis::method_to_bind binds[] = {{OM_DELETE, &scalar_delete, BIND_INSTANCE_METHOD}};
    d = {&decl, rows, {}, 8, {}, binds};
  } else {
    return ST_NOT_IN_MODULE;
  }
  return qis::define_class(r, d);
}

// kivqis's classes with the directory, which the class table does not list
// yet.
status_t qis_classes(std::int32_t operation, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  // The directory class is caught here before the fixture's entry sees the name; every other class
  // name goes on to the fixture unchanged.
  if (std::string(r->class_name, static_cast<std::size_t>(r->class_length)) == "directory")
    return qis::qisdir(r);
  return qis_fixture::entry(operation, request);
}

class directory_test : public qis_test {
 protected:
  void SetUp() override {
    qis_test::SetUp();
    events.clear();
    added_answer = ST_OK;
    scalars_deleted = 0;
    // Both families are registered before a test can call create, which finds its classes by the
    // names "qis" and "dtest".
    platform::register_module_entry(host(), "qis", &qis_classes);
    platform::register_module_entry(host(), "dtest", &test_classes);
    pool_ = platform::create_pool(host(), nullptr, "paths", false);
    session_ = qis::qistini(nullptr);
    ASSERT_NE(session_, nullptr);
    // Kept so that TearDown can give the session its own server back after a test has put server_
    // or another object in its place.
    saved_server_ = session_->server;
  }
  void TearDown() override {
    // The order matters: the session lets go of server_ before it is destroyed, and the pool is
    // deleted while the host still exists, that is before the base TearDown. Deleting the pool
    // also disposes of nodes that a test left undeleted.
    session_->server = saved_server_;
    destroy(server_);
    platform::delete_pool(host(), pool_);
    qis_test::TearDown();
  }

  // Builds the item list for OM_NEW_INSTANCE with the result slot at index 2. Extra items are
  // appended behind it, so the index stays valid however many a caller adds. The answer is read
  // from the vector after the call because the method writes the new object into that slot.
  void* create(const char* family, const char* name, std::vector<argument_item> more = {}) {
    std::vector<argument_item> items = {
        make_text_item(KEY_FAMILY, family, static_cast<std::uint16_t>(std::strlen(family))),
        make_text_item(KEY_CLASS, name, static_cast<std::uint16_t>(std::strlen(name))),
        make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    items.insert(items.end(), more.begin(), more.end());
    EXPECT_EQ(qis::wobmth(session_->root, nullptr, OM_NEW_INSTANCE, static_cast<std::int32_t>(items.size()),
                          items.data()),
              ST_OK);
    return items[2].address;
  }
  // Calls the delete cell of the object's own class directly. Null counts as done, which lets
  // TearDown pass server_ even when the test never called use_server.
  static status_t destroy(void* object) {
    if (object == nullptr) return ST_OK;
    auto* cls = static_cast<object_header*>(object)->cls;
    return call_cell(cls->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
  }
  void use_server() {
    server_ = create("dtest", "server");
    session_->server = server_;
  }

  // A path of names below *cell (each a folder; '~' before a name hides it).
  path_node* path(std::vector<std::string> names, path_node* under = nullptr) {
    // qisaddp moves cell to the node it has just made, so each name lands below the one before:
    // {"A", "B"} returns B with A as its parent. With under given, the first name becomes a child
    // of that node instead of a new root.
    path_node* cell = under;
    for (const std::string& n : names) {
      const bool hidden = n[0] == '~';
      const std::string name = hidden ? n.substr(1) : n;
      EXPECT_EQ(qis::qisaddp(&cell, pool_, 0, name.data(), static_cast<std::int32_t>(name.size()), 0, nullptr,
                             0, 0, hidden ? qis::NODE_HIDDEN : 0),
                ST_OK);
    }
    return cell;
  }
  // Formats the path, checks that the length excludes the terminating zero, and gives the text
  // back to the pool so that it doesn't disturb later block counts. A null text comes back as "!",
  // which no expected path equals.
  std::string text(path_node* node, std::int32_t mode = 0, char separator = '.', bool texts = false) {
    char* t = nullptr;
    std::int32_t n = -1;
    EXPECT_EQ(qis::qisforp(node, pool_, mode, separator, texts ? 1 : 0, qis::qisgsm(), &t, &n), ST_OK);
    std::string out = t == nullptr ? "!" : std::string(t, static_cast<std::size_t>(n));
    if (t != nullptr) {
      EXPECT_EQ(t[n], '\0');
      pool_->release(pool_, t, 0, 4);
    }
    return out;
  }
  using qis_test::text;
  // Returns a copy taken under the lock, so a test can look through the messages after the lock is
  // released.
  std::vector<platform::raised_message> raised() {
    auto& m = host().area<platform::message_state>();
    std::lock_guard<std::mutex> g(m.lock);
    return m.raised;
  }

  host_pool* pool_ = nullptr;
  qis::session_control_block* session_ = nullptr;
  void* saved_server_ = nullptr;
  void* server_ = nullptr;
};

TEST_F(directory_test, qisaddp_links_the_current_path_and_inherits_label_and_number_flags) {
  path_node* cell = nullptr;
  ASSERT_EQ(qis::qisaddp(&cell, pool_, 0, "Run  ", 5, 7, nullptr, 0, 0, 0), ST_OK);
  path_node* run = cell;
  EXPECT_EQ(run->root, run);
  EXPECT_EQ(run->depth, 1);
  EXPECT_EQ(run->name_length, 3);  // trailing blanks cut
  EXPECT_EQ(run->word_a, 7u);
  EXPECT_EQ(run->flags & (qis::NODE_LABELLED | qis::NODE_NUMBERED), 0u);
  // The length 5 covers all of "Group" and 9 all of "The group". The flags are compared as a whole
  // further down, so any bit beyond the three named there fails the test.
  ASSERT_EQ(qis::qisaddp(&cell, pool_, 2, "Group", 5, 0, "The group", 9, 0, 0x10), ST_OK);
  path_node* group = cell;
  EXPECT_EQ(run->child, group);
  EXPECT_EQ(group->parent, run);
  EXPECT_EQ(group->root, run);
  EXPECT_EQ(group->depth, 2);
  EXPECT_EQ(group->flags, qis::NODE_GROUP | qis::NODE_LABELLED | qis::NODE_NUMBERED);
  EXPECT_EQ(std::string(group->label()), "The group");
  // A leaf ends the current path at its parent; a sub-output leaves it be.
  ASSERT_EQ(qis::qisaddp(&cell, pool_, 0, "Summary Statistics", 18, 0, nullptr, 0, 0, qis::NODE_LEAF), ST_OK);
  // The leaf knows group as its parent, but group doesn't list it as child: the child links hold
  // only the current path.
  EXPECT_EQ(group->child, nullptr);
  // The blank inside "Summary Statistics" makes the name need quotes in a printed path; the plain
  // "Sub" below gets 0.
  EXPECT_EQ(cell->quoting, 1);
  // The leaf was added without a label and with 0 as third argument, so both bits can only have
  // come down from group.
  EXPECT_EQ(cell->flags & (qis::NODE_LABELLED | qis::NODE_NUMBERED), qis::NODE_LABELLED | qis::NODE_NUMBERED);
  path_node* sub = group;
  // This makes a ring, since run is also the parent of group. It is harmless only as long as
  // nothing walks the child links of this tree afterwards.
  group->child = run;  // any node: the sub-output must not change it
  ASSERT_EQ(qis::qisaddp(&sub, pool_, 0, "Sub", 3, 0, nullptr, 0, 0, qis::NODE_SUB_OUTPUT), ST_OK);
  EXPECT_EQ(group->child, run);
  EXPECT_EQ(sub->quoting, 0);
}

TEST_F(directory_test, qisaddp_refuses_empty_names_and_reports_long_ones_and_memory) {
  path_node* cell = nullptr;
  // Three blanks are cut to an empty name. It is refused before anything is allocated, so the cell
  // stays null and the pool holds no block.
  EXPECT_EQ(qis::qisaddp(&cell, pool_, 0, "   ", 3, 0, nullptr, 0, 0, 0), ST_BAD_NAME);
  EXPECT_EQ(cell, nullptr);
  EXPECT_EQ(platform::pool_blocks(pool_), 0u);
  const std::string long_name(33, 'a');
  // A name of 33 characters gets the same status as the blank one, yet the node is made and
  // linked. Callers must look at the cell, not the status, to know whether there is a node to
  // delete.
  EXPECT_EQ(qis::qisaddp(&cell, pool_, 0, long_name.data(), 33, 0, nullptr, 0, 0, 0), ST_BAD_NAME);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->name_length, 33);
  path_node* before = cell;
  // Zero makes the next pool allocation fail and -1 switches the failure off again. A failed add
  // must leave the cell on the node it had.
  host().area<platform::pool_state>().fail_after = 0;
  EXPECT_EQ(qis::qisaddp(&cell, pool_, 0, "b", 1, 0, nullptr, 0, 0, 0), ST_NO_MEMORY);
  host().area<platform::pool_state>().fail_after = -1;
  EXPECT_EQ(cell, before);
  // A node without a name is allowed (a nameless root).
  path_node* nameless = nullptr;
  // A null name with length 0 is accepted, unlike a name that was given but consists of blanks.
  EXPECT_EQ(qis::qisaddp(&nameless, pool_, 0, nullptr, 0, 0, nullptr, 0, 0, 0), ST_OK);
  EXPECT_EQ(nameless->name_length, 0);
}

TEST_F(directory_test, qisforp_prints_the_current_path) {
  path_node* ab = path({"A", "B"});
  // The count is printed behind the name, so 2 on B gives "A.B#2". Mode 2 puts a separator in
  // front as well.
  ab->occurrence = 2;
  EXPECT_EQ(text(ab), "A.B#2");
  EXPECT_EQ(text(ab, 2), ".A.B#2");
  EXPECT_EQ(text(ab->root), "A.B#2");  // any node prints its tree's current path
  path_node* hidden = path({"Run", "~Hidden", "Summary Statistics"});
  // The hidden node drops out together with its separator. The last name contains a blank, so it
  // is quoted and gets the suffix n.
  EXPECT_EQ(text(hidden), "Run.'Summary Statistics'n");
  path_node* quote = path({"It's"});
  // A quote inside the name is doubled within the outer quotes: It's becomes 'It''s'n.
  EXPECT_EQ(text(quote), "'It''s'n");
  // Mode 1: a label where there is one, quoted; the name elsewhere.
  path_node* cell = path({"Run"});
  ASSERT_EQ(qis::qisaddp(&cell, pool_, 0, "T", 1, 0, "Al's table", 10, 0, 0), ST_OK);
  // Run has no label and falls back on its name. The label of T is quoted with its inner quote
  // doubled, but without the n that quoted names get.
  EXPECT_EQ(text(cell, 1), "Run.'Al''s table'");
  EXPECT_EQ(text(cell, 0), "Run.T");
  // Text ids in angle brackets when asked for.
  cell->text_id = qis::qistxt("Table 1", -1);
  // With texts asked for, the text id takes the place of the name T; without them the same node
  // prints as T again.
  EXPECT_EQ(text(cell, 0, '/', true), "Run/<Table 1>");
  EXPECT_EQ(text(cell, 0, '/', false), "Run/T");
  // A hidden last node leaves no separator behind.
  path_node* tail_hidden = path({"X", "~Y"});
  EXPECT_EQ(text(tail_hidden), "X");
  char* t = nullptr;
  // Starts at 5 to prove that a failed call sets the length to 0 itself.
  std::int32_t n = 5;
  host().area<platform::pool_state>().fail_after = 0;
  EXPECT_EQ(qis::qisforp(ab, pool_, 0, '.', 0, nullptr, &t, &n), ST_NO_MEMORY);
  host().area<platform::pool_state>().fail_after = -1;
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(n, 0);
}

TEST_F(directory_test, qisparp_climbs_over_hidden_nodes) {
  // From D the climb passes the hidden C and B and stops at A.
  path_node* c = path({"A", "~B", "~C", "D"});
  EXPECT_EQ(std::string(qis::qisparp(c)->name()), "A");
  EXPECT_EQ(qis::qisparp(c->root), nullptr);
  path_node* only_hidden = path({"~R", "S"});
  // The only node above S is hidden, so the climb runs past the root and answers null, just as it
  // does for a root itself.
  EXPECT_EQ(qis::qisparp(only_hidden), nullptr);
}

TEST_F(directory_test, qiseqp_matches_a_selection_path_against_the_end_of_an_output_path) {
  path_node* output = path({"Run", "Group", "Table"});
  path_node* other = path({"Run", "Table", "Group"});
  // Names are compared from the last node upwards. {"Extra", "Run", "Group", "Table"} matches
  // Table, Group and Run, then the output path ends and the answer is 1. With "Other" in place of
  // "Run" the third comparison fails before either side ends, so the answer is 0. Hidden selection
  // nodes are stepped over.
  struct row {
    std::vector<std::string> selection;
    path_node* output;
    std::int32_t expected;
  } rows[] = {
      {{"Table"}, output, 1},
      {{"TABLE"}, output, 1},
      {{"group", "table"}, output, 1},
      {{"Run", "Group", "Table"}, output, 1},
      {{"Table"}, other, 0},
      {{"Other", "Table"}, output, 0},
      {{"~Hidden", "Group", "~X", "Table"}, output, 1},
      // Either side ending matches: a selection longer than the output path
      // still names it by its end, a mismatch on the way does not.
      {{"Extra", "Run", "Group", "Table"}, output, 1},
      {{"Extra", "Other", "Group", "Table"}, output, 0},
  };
  for (const row& r : rows) {
    std::string name;
    // Joined only for the failure message, so that a failing row can be told from the others.
    for (const auto& s : r.selection) name += s + ".";
    EXPECT_EQ(qis::qiseqp(path(r.selection), r.output, 0, nullptr, 0), r.expected) << name;
  }
}

TEST_F(directory_test, qiseqp_compares_labels_only_when_present_and_counts_when_asked) {
  path_node* out = nullptr;
  ASSERT_EQ(qis::qisaddp(&out, pool_, 0, "T1", 2, 0, "Means", 5, 0, 0), ST_OK);
  path_node* by_label = nullptr;
  ASSERT_EQ(qis::qisaddp(&by_label, pool_, 0, "X", 1, 0, "MEANS", 5, 0, 0), ST_OK);
  // The names X and T1 differ; the match comes from the labels MEANS and Means, compared without
  // regard to case.
  EXPECT_EQ(qis::qiseqp(by_label, out, 0, nullptr, 0), 1);
  // Two nodes without labels match by name only.
  path_node* unlabelled = path({"T2"});
  // If two missing labels counted as equal, T2 would match T3 here.
  EXPECT_EQ(qis::qiseqp(unlabelled, path({"T3"}), 0, nullptr, 0), 0);
  // Occurrences: a selection element still counting does not match an
  // output node whose count is 0.
  path_node* selection = path({"T1"});
  // The third argument switches the counting on. With it, number 1 against the untouched count of
  // out fails; without it the number is ignored, and at number 0 the selection matches either way.
  selection->number = 1;
  EXPECT_EQ(qis::qiseqp(selection, out, 1, nullptr, 0), 0);
  EXPECT_EQ(qis::qiseqp(selection, out, 0, nullptr, 0), 1);
  selection->number = 0;
  EXPECT_EQ(qis::qiseqp(selection, out, 1, nullptr, 0), 1);
}

// Builds a step name the way qiseqp reads it: a two-byte length in the machine's own byte order,
// then the characters without a terminator. "TALLY" gives 7 bytes, the first two holding 5. The
// caller must keep the vector alive during the call; a temporary in the argument list lasts long
// enough.
std::vector<std::uint8_t> step(const std::string& name) {
  std::vector<std::uint8_t> s(2 + name.size());
  const auto n = static_cast<std::uint16_t>(name.size());
  std::memcpy(s.data(), &n, 2);
  std::memcpy(s.data() + 2, name.data(), name.size());
  return s;
}

TEST_F(directory_test, qiseqp_falls_back_on_the_rename_table_of_the_step) {
  path_node* output = path({"Describe", "Summary"});
  path_node* selection = path({"statistics"});
  const auto describe = step("describe");
  // Three ways to get no rename: no step at all, a step whose entries don't help this pair, and a
  // step the table doesn't know. None of them raises a note, although the last argument asks for
  // one.
  EXPECT_EQ(qis::qiseqp(selection, output, 0, nullptr, 1), 0);
  EXPECT_EQ(qis::qiseqp(selection, output, 0, step("TALLY").data(), 1), 0);
  EXPECT_EQ(qis::qiseqp(selection, output, 0, step("NOSUCH").data(), 1), 0);
  EXPECT_TRUE(raised().empty());
  // The rename is the same in both calls; the last argument only decides whether a note is raised
  // about it.
  EXPECT_EQ(qis::qiseqp(selection, output, 0, describe.data(), 0), 1);
  EXPECT_TRUE(raised().empty());
  EXPECT_EQ(qis::qiseqp(selection, output, 0, describe.data(), 1), 1);
  auto notes = raised();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].set, 580);
  EXPECT_EQ(notes[0].number, 320);
  ASSERT_EQ(notes[0].values.size(), 1u);
  // "Statistics" is capitalised here although the selection was typed in lower case, so the note
  // doesn't repeat the spelling of the selection.
  EXPECT_EQ(notes[0].values[0], "describe: Statistics = Summary");
  // Only the first pair is renamed; the rest compares as before.
  EXPECT_EQ(qis::qiseqp(path({"Other", "Statistics"}), output, 0, describe.data(), 0), 0);
  EXPECT_EQ(qis::qiseqp(path({"Describe", "Statistics"}), output, 0, describe.data(), 0), 1);
  // A direct match needs no table.
  EXPECT_EQ(qis::qiseqp(path({"Summary"}), output, 0, describe.data(), 1), 1);
  // Still the one note from before: the direct match asked for a note too, but used no rename.
  EXPECT_EQ(raised().size(), 1u);
}

TEST_F(directory_test, lookup_searches_rows_sorted_without_regard_to_case) {
  const auto table = qis::rename_table();
  const auto rows = static_cast<std::int32_t>(table.size());
  // The row size is passed as a stride, so the search can step over whole rename rows while
  // comparing just the names in them.
  const std::int32_t size = sizeof(qis::rename_procedure_row);
  for (std::int32_t i = 0; i < rows; ++i) {
    const qis::lookup_row& r = table[static_cast<std::size_t>(i)].procedure;
    // The stored length is one more than the name length that lookup expects, hence the
    // subtraction. Each row must be found at its own index.
    EXPECT_EQ(qis::lookup(r.name, r.length - 1, table.data(), rows, size), i) << r.name;
  }
  EXPECT_EQ(qis::lookup("tally", 5, table.data(), rows, size), 1);
  // Both a shortened and a lengthened name must miss, so the lengths have to agree as well as the
  // characters. A miss is -1 because 0 is a valid index.
  EXPECT_EQ(qis::lookup("TALL", 4, table.data(), rows, size), -1);
  EXPECT_EQ(qis::lookup("TALLYX", 6, table.data(), rows, size), -1);
  EXPECT_EQ(qis::lookup("A", 1, table.data(), rows, size), -1);
  EXPECT_EQ(qis::lookup("ZZZ", 3, table.data(), rows, size), -1);
  EXPECT_EQ(qis::lookup("TALLY", 5, table.data(), 0, size), -1);
}

TEST_F(directory_test, qisdelp_closes_the_current_path_innermost_first) {
  use_server();
  path_node* leaf_parent = path({"Run", "Group"});
  path_node* leaf = leaf_parent;
  ASSERT_EQ(qis::qisaddp(&leaf, pool_, 0, "Leaf", 4, 0, nullptr, 0, 0, qis::NODE_LEAF), ST_OK);
  // Added below Group after the leaf, Inner becomes Group's child, so the current path is Run,
  // Group, Inner, with the leaf beside it.
  path_node* inner = path({"Inner"}, leaf_parent);
  inner->attached = create("dtest", "scalar");
  // Taken now because Inner is deleted below and can't be asked for its root afterwards.
  path_node* run = inner->root;
  path_node* cell = leaf_parent;
  // Deleting Group first closes what lies below it on the current path, so Inner is announced
  // before Group. The object attached to Inner is deleted with it, and Run loses its child link.
  EXPECT_EQ(qis::qisdelp(&cell, server_), ST_OK);
  EXPECT_EQ(cell, nullptr);
  EXPECT_EQ(events, (std::vector<std::string>{"-Inner", "-Group"}));
  EXPECT_EQ(scalars_deleted, 1);
  EXPECT_EQ(run->child, nullptr);
  // The leaf was not on the current path: it stays until deleted itself.
  events.clear();
  cell = leaf;
  // Without a server the node is deleted silently, so no event is recorded.
  EXPECT_EQ(qis::qisdelp(&cell, nullptr), ST_OK);
  EXPECT_TRUE(events.empty());
  cell = run;
  EXPECT_EQ(qis::qisdelp(&cell, server_), ST_OK);
  EXPECT_EQ(events, (std::vector<std::string>{"-Run"}));
  EXPECT_EQ(platform::pool_blocks(pool_), 0u);
}

// ---- QIS.DIRECTORY ----

class results_directory_test : public directory_test {
 protected:
  // The directory gets the address of current_ and moves the cursor through it, so the tests see
  // each move directly in their own field.
  void SetUp() override {
    directory_test::SetUp();
    use_server();
    directory_ = create("qis", "directory",
                        {make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &current_),
                         make_address_item(KEY_STRING_MANAGER, ITEM_OBJECT, qis::qisgsm()),
                         make_address_item(KEY_POOL, ITEM_ADDRESS, pool_)});
    ASSERT_NE(directory_, nullptr);
  }
  // A delete without items takes the node at the cursor and moves the cursor to its parent. After
  // Run, A and B that makes three rounds, and the last one deletes the directory too. The pointer
  // is then cleared so that it isn't destroyed a second time; a directory still without nodes is
  // destroyed directly.
  void TearDown() override {
    // Deleting up to the root deletes the directory.
    while (directory_ != nullptr && current_ != nullptr) {
      // Must be read before the call, since the node at the cursor may be gone after it.
      const bool root = current_->parent == nullptr;
      EXPECT_EQ(qis::wobmth(directory_, nullptr, OM_DELETE, 0, nullptr), ST_OK);
      if (root) directory_ = nullptr;
    }
    if (directory_ != nullptr) destroy(directory_);
    directory_test::TearDown();
  }
  // Index 1 is the slot for the new node, and extra items go behind it. The status is returned
  // unchecked and made is filled even on failure, because some failing adds still make a node.
  status_t add(const char* name, std::vector<argument_item> more = {}, path_node** made = nullptr) {
    std::vector<argument_item> items = {
        make_text_item(KEY_NAME, name, static_cast<std::uint16_t>(std::strlen(name))),
        make_address_item(KEY_NODE, ITEM_ADDRESS, nullptr)};
    items.insert(items.end(), more.begin(), more.end());
    status_t st =
        qis::wobmth(directory_, nullptr, OM_ADD, static_cast<std::int32_t>(items.size()), items.data());
    if (made != nullptr) *made = static_cast<path_node*>(items[1].address);
    return st;
  }
  std::string current_name() {
    return current_ == nullptr
               ? "-"
               : std::string(current_->name(), static_cast<std::size_t>(current_->name_length));
  }

  path_node* current_ = nullptr;
  void* directory_ = nullptr;
};

TEST_F(results_directory_test, folders_move_the_cursor_and_leaves_do_not) {
  path_node* run = nullptr;
  ASSERT_EQ(add("Run", {}, &run), ST_OK);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(current_, run);
  EXPECT_EQ(run->kind, 1);
  EXPECT_NE(run->flags & qis::NODE_CONTENTS, 0u);
  path_node* leaf = nullptr;
  ASSERT_EQ(add("Table",
                {make_boolean_item(KEY_LEAF, true), make_int_item(KEY_TYPE, 2),
                 make_boolean_item(KEY_295, false), make_int_item(KEY_LENGTH, 12)},
                &leaf),
            ST_OK);
  EXPECT_EQ(current_, run);
  EXPECT_EQ(leaf->kind, 2);
  EXPECT_EQ(leaf->length, 12);
  EXPECT_EQ(leaf->flags & (qis::NODE_LEAF | qis::NODE_CONTENTS), qis::NODE_LEAF);
  // Sequence numbers grow in the order of adding, for leaves and folders alike.
  EXPECT_GT(leaf->sequence, run->sequence);
  path_node* group = nullptr;
  argument_item dated{};
  // The double item is filled in by hand and starts zeroed, so its other fields hold no leftovers.
  dated.key = KEY_VALUE;
  dated.type = ITEM_DOUBLE;
  dated.real = 12345.5;
  ASSERT_EQ(add("Group", {make_int_item(KEY_286, 2), make_boolean_item(KEY_BY_END, true), dated}, &group),
            ST_OK);
  EXPECT_EQ(current_, group);
  // The mask picks out the four bits under test and leaves aside others, such as the contents bit.
  EXPECT_EQ(group->flags & 0x1070u,
            qis::NODE_GROUP | qis::NODE_GROUP_2 | qis::NODE_BY_GROUP | qis::NODE_DATED);
  EXPECT_EQ(group->date_time, 12345.5);
  EXPECT_EQ(events, (std::vector<std::string>{"+Run", "+Table", "+Group"}));
  // Deleting the folder moves the cursor back to its parent.
  argument_item target = make_address_item(0, ITEM_ADDRESS, group);
  EXPECT_EQ(qis::wobmth(directory_, nullptr, OM_DELETE, 1, &target), ST_OK);
  EXPECT_EQ(current_, run);
  EXPECT_EQ(events.back(), "-Group");
  // The leaf goes with its own delete, leaving the cursor.
  target.address = leaf;
  EXPECT_EQ(qis::wobmth(directory_, nullptr, OM_DELETE, 1, &target), ST_OK);
  EXPECT_EQ(current_, run);
  EXPECT_EQ(events.back(), "-Table");
}

TEST_F(results_directory_test, deleting_a_leaf_leaves_the_current_path_alone) {
  path_node* run = nullptr;
  path_node* leaf = nullptr;
  path_node* group = nullptr;
  ASSERT_EQ(add("Run", {}, &run), ST_OK);
  ASSERT_EQ(add("Out", {make_boolean_item(KEY_LEAF, true)}, &leaf), ST_OK);
  ASSERT_EQ(add("Group", {}, &group), ST_OK);
  argument_item target = make_address_item(0, ITEM_ADDRESS, leaf);
  EXPECT_EQ(qis::wobmth(directory_, nullptr, OM_DELETE, 1, &target), ST_OK);
  EXPECT_EQ(run->child, group);
  EXPECT_EQ(current_, group);
  // A leaf outliving its folder is deleted without looking at the folder.
  ASSERT_EQ(add("Late", {make_boolean_item(KEY_LEAF, true)}, &leaf), ST_OK);
  // Closing Group moves the cursor to Run while Late still has Group as its parent. The later
  // delete of Late must not move the cursor again.
  target.address = group;
  EXPECT_EQ(qis::wobmth(directory_, nullptr, OM_DELETE, 1, &target), ST_OK);
  target.address = leaf;
  EXPECT_EQ(qis::wobmth(directory_, nullptr, OM_DELETE, 1, &target), ST_OK);
  EXPECT_EQ(current_, run);
}

TEST_F(results_directory_test, deleting_the_run_folder_closes_everything_and_the_directory) {
  ASSERT_EQ(add("Run"), ST_OK);
  ASSERT_EQ(add("A"), ST_OK);
  ASSERT_EQ(add("B"), ST_OK);
  path_node* leaf = nullptr;
  ASSERT_EQ(add("Out", {make_boolean_item(KEY_LEAF, true)}, &leaf), ST_OK);
  // Taken after all the adds, so the difference of one below is the directory itself; the nodes
  // are pool blocks and don't count as objects.
  const std::size_t live = platform::live_objects(host());
  events.clear();
  argument_item target = make_address_item(0, ITEM_ADDRESS, current_->root);
  EXPECT_EQ(qis::wobmth(directory_, nullptr, OM_DELETE, 1, &target), ST_OK);
  // Deleting the root has deleted the directory, and TearDown would otherwise use the dead
  // pointer.
  directory_ = nullptr;
  EXPECT_EQ(events, (std::vector<std::string>{"-B", "-A", "-Run"}));
  EXPECT_EQ(current_, nullptr);
  EXPECT_EQ(platform::live_objects(host()), live - 1);
  // The leaf, never on the current path, lives until it is deleted itself,
  // and the closed folders it climbs through live with it; its own close
  // frees them all.
  EXPECT_EQ(platform::pool_blocks(pool_), 4u);
  EXPECT_EQ(std::string(leaf->parent->name(), 1), "B");
  EXPECT_EQ(qis::qisdelp(&leaf, nullptr), ST_OK);
  EXPECT_EQ(platform::pool_blocks(pool_), 0u);
}

TEST_F(results_directory_test, a_parent_other_than_the_cursor_closes_the_path_below_it) {
  path_node* run = nullptr;
  ASSERT_EQ(add("Run", {}, &run), ST_OK);
  ASSERT_EQ(add("A"), ST_OK);
  ASSERT_EQ(add("B"), ST_OK);
  events.clear();
  // The cursor is at B. Naming Run as parent closes B and then A before C is added, so Run has a
  // single current child again.
  ASSERT_EQ(add("C", {make_address_item(KEY_PARENT, ITEM_ADDRESS, run)}), ST_OK);
  EXPECT_EQ(events, (std::vector<std::string>{"-B", "-A", "+C"}));
  EXPECT_EQ(current_->parent, run);
  EXPECT_EQ(run->child, current_);
}

TEST_F(results_directory_test, names_from_handles_are_raw_and_cut_and_node_texts_are_kept) {
  const std::string long_text(40, 'n');
  qis::text_handle long_name = qis::qistxt(long_text.data(), 40);
  argument_item by_handle =
      make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(long_name));
  // Built by hand because add passes names as plain text. The 40 characters from the handle are
  // cut to 32 and the add succeeds, whereas a plain text of 33 is answered with ST_BAD_NAME.
  std::vector<argument_item> items = {by_handle, make_address_item(KEY_NODE, ITEM_ADDRESS, nullptr)};
  ASSERT_EQ(qis::wobmth(directory_, nullptr, OM_ADD, 2, items.data()), ST_OK);
  auto* made = static_cast<path_node*>(items[1].address);
  EXPECT_EQ(made->name_length, 32);
  // The call fills in the address of the slot but must leave its key as it was.
  EXPECT_EQ(items[1].key, KEY_NODE);
  qis::text_handle label = qis::qistxt("Table", -1);
  path_node* first = nullptr;
  path_node* second = nullptr;
  auto text_item = [&](qis::text_handle h) {
    return make_address_item(KEY_NODE_TEXT, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(h));
  };
  // Both leaves are given the same handle. The loop at the end deletes them one after the other,
  // so the first delete must not spoil the second.
  ASSERT_EQ(add("T1", {text_item(label), make_boolean_item(KEY_LEAF, true)}, &first), ST_OK);
  ASSERT_EQ(add("T2", {text_item(label), make_boolean_item(KEY_LEAF, true)}, &second), ST_OK);
  ASSERT_NE(first->text_id, nullptr);
  ASSERT_NE(second->text_id, nullptr);
  EXPECT_EQ(text(first->text_id), "Table");
  EXPECT_EQ(text(second->text_id), "Table");
  path_node* t3 = nullptr;
  ASSERT_EQ(add("T3",
                {make_address_item(KEY_LABEL, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(label)),
                 make_boolean_item(KEY_LEAF, true)},
                &t3),
            ST_OK);
  EXPECT_EQ(std::string(t3->label(), static_cast<std::size_t>(t3->label_length)), "Table");
  EXPECT_NE(t3->flags & qis::NODE_LABELLED, 0u);
  for (path_node* n : {first, second, t3}) {
    argument_item target = make_address_item(0, ITEM_ADDRESS, n);
    EXPECT_EQ(qis::wobmth(directory_, nullptr, OM_DELETE, 1, &target), ST_OK);
  }
}

TEST_F(results_directory_test, sub_outputs_go_under_their_node_without_touching_the_cursor) {
  path_node* run = nullptr;
  ASSERT_EQ(add("Run", {}, &run), ST_OK);
  path_node* output = nullptr;
  ASSERT_EQ(add("Out", {make_boolean_item(KEY_LEAF, true)}, &output), ST_OK);
  // The node item works both ways here: going in it names the output to hang the part under,
  // coming out it holds the new node. That is why add, which passes null there, isn't used.
  std::vector<argument_item> items = {make_text_item(KEY_NAME, "Part", 4),
                                      make_address_item(KEY_NODE, ITEM_ADDRESS, output),
                                      make_boolean_item(KEY_SUB_OUTPUT, true)};
  ASSERT_EQ(qis::wobmth(directory_, nullptr, OM_ADD, 3, items.data()), ST_OK);
  auto* part = static_cast<path_node*>(items[1].address);
  EXPECT_EQ(part->parent, output);
  EXPECT_EQ(output->child, nullptr);
  EXPECT_EQ(current_, run);
  // The part goes before the output it hangs under. Neither is on the current path, so TearDown's
  // loop wouldn't reach them.
  for (path_node* n : {part, output}) {
    argument_item target = make_address_item(0, ITEM_ADDRESS, n);
    EXPECT_EQ(qis::wobmth(directory_, nullptr, OM_DELETE, 1, &target), ST_OK);
  }
  EXPECT_EQ(current_, run);
}

TEST_F(results_directory_test, failures_of_names_and_of_the_announcement_are_answered) {
  ASSERT_EQ(add("Run"), ST_OK);
  path_node* made = nullptr;
  EXPECT_EQ(add("  ", {}, &made), ST_BAD_NAME);
  EXPECT_EQ(made, nullptr);
  const std::string long_name(33, 'x');
  EXPECT_EQ(add(long_name.c_str(), {make_boolean_item(KEY_LEAF, true)}, &made), ST_BAD_NAME);
  ASSERT_NE(made, nullptr);  // made all the same
  argument_item target = make_address_item(0, ITEM_ADDRESS, made);
  // A leaf isn't reached by the cursor, so this one has to be deleted here even though its add
  // reported a failure.
  EXPECT_EQ(qis::wobmth(directory_, nullptr, OM_DELETE, 1, &target), ST_OK);
  added_answer = 0x80001234;
  // The server's status comes back unchanged, but the folder stays in place and the cursor stands
  // on it; the announcement doesn't undo the add.
  EXPECT_EQ(add("Kept", {}, &made), 0x80001234u);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(current_, made);
  // A server that takes no node events is not a failure.
  void* quiet = create("dtest", "scalar");
  session_->server = quiet;
  EXPECT_EQ(add("Quiet", {}, &made), ST_OK);
  // The session gets server_ back before the quiet object is destroyed, so the closes in TearDown
  // don't go to a deleted object.
  session_->server = server_;
  destroy(quiet);
}

}  // namespace
