// Results-tree maintenance: nodes renamed and deleted with the page table
// following, data sets, catalog graphs and documents renamed or deleted
// elsewhere followed in the tree, the listing cleared or deleted by folder,
// and the node query's result slots.
#include "output/results_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/status.h"
#include "platform/messages.h"
#include "tests/output/results_fixture.h"

namespace {

class results_tree_test : public results_fixture::results_test {
 protected:
  // An output below parent, reported to the listing, given pages
  // [first, after_last) and closed (the path node let go).
  void listed(qis::path_node* parent, const char* name, std::int32_t sequence, std::int32_t first,
              std::int32_t after_last) {
    qis::path_node* out = node(parent, name, true, sequence);
    ASSERT_EQ(reported(out), ST_OK);
    ASSERT_EQ(pages(out, first, after_last), ST_OK);
    ASSERT_EQ(closed(out), ST_OK);
    qis::qisdelp(&out, nullptr);
  }
  // An output showing a piece of kind (6 data set, 8 document, 4 graph).
  void showing(qis::path_node* parent, const char* name, std::int32_t sequence, std::int32_t kind,
               const std::vector<std::string>& texts) {
    qis::path_node* out = node(parent, name, true, sequence);
    ASSERT_EQ(reported(out), ST_OK);
    ASSERT_EQ(event(out, kind, texts), ST_OK);
    ASSERT_EQ(closed(out), ST_OK);
    qis::qisdelp(&out, nullptr);
  }
  status_t call(std::int32_t method, std::vector<argument_item> items) {
    return qis::wobmth(server, nullptr, method, static_cast<std::int32_t>(items.size()), items.data());
  }
  static argument_item text(const char* t) {
    return make_text_item(0, t, static_cast<std::uint16_t>(std::strlen(t)));
  }
  // OM_QUERY_LINK with the given slots, texts from a pool of a task.
  void query_slots(const std::string& path, std::vector<argument_item>& slots, bool with_task = true) {
    void* dir = nullptr;
    ASSERT_EQ(host::xysopen(b->results->root, &dir, path.data(), static_cast<std::int32_t>(path.size()), nullptr, 4,
                            0x100001, nullptr),
              ST_OK);
    task.pool = session->area->pool;
    std::vector<argument_item> items = {make_address_item(0, ITEM_ADDRESS, dir)};
    items.insert(items.end(), slots.begin(), slots.end());
    if (with_task) items.push_back(make_address_item(KEY_TASK, ITEM_ADDRESS, &task));
    EXPECT_EQ(qis::wobmth(server, nullptr, OM_QUERY_LINK, static_cast<std::int32_t>(items.size()), items.data()),
              ST_OK);
    host::xysclos(dir, 0);
    std::copy(items.begin() + 1, items.begin() + 1 + static_cast<std::ptrdiff_t>(slots.size()), slots.begin());
  }
  static std::string text_in(const argument_item& i) {
    return i.type == ITEM_TEXT && i.counted.address != nullptr
               ? std::string(static_cast<const char*>(i.counted.address), i.counted.length)
               : std::string("(none)");
  }
  void release(const argument_item& i) {
    if (i.type == ITEM_TEXT && i.counted.address != nullptr)
      session->area->pool->release(session->area->pool, const_cast<void*>(i.counted.address), i.counted.length + 1u, 0);
  }
  // Closes a top node and lets it go, as the step's end would.
  void finish(qis::path_node* top) {
    ASSERT_EQ(closed(top), ST_OK);
    nodes.erase(std::find(nodes.begin(), nodes.end(), top));
    qis::qisdelp(&top, nullptr);
  }
  // "_page_" number as the store holds it (empty when it has none).
  std::vector<std::int32_t> stored_table(std::int32_t number) {
    void* t = nullptr;
    std::int32_t n = number;
    if (st_failed(host::xysopen(b->results->pages, &t, "_page_", 6, &n, 16, 1, nullptr))) return {};
    std::int32_t count = 0;
    std::vector<std::int32_t> table(qis::PAGE_ENTRIES);
    EXPECT_EQ(host::xysread(t, "i", &count), ST_OK);
    EXPECT_EQ(count, qis::PAGE_ENTRIES);
    EXPECT_EQ(host::xysread(t, "*l", qis::PAGE_ENTRIES, table.data()), ST_OK);
    host::xysclos(t, 0);
    return table;
  }
  // The label of the node directory at path.
  std::string label_of(const std::string& path) {
    host::item_information_record info{};
    EXPECT_EQ(host::xysinfo(b->results->root, &info, path.data(), static_cast<std::int32_t>(path.size()), 0, 0x100000,
                            0x20),
              ST_OK);
    return info.label != nullptr ? std::string(info.label, info.label_length) : std::string();
  }
  task_control_record task{};
};

TEST_F(results_tree_test, deleting_a_node_moves_later_pages_down_and_renaming_keeps_its_pages) {
  qis::path_node* top = node(nullptr, "Step", false, 1);
  listed(top, "A", 2, 1, 3);  // pages 1-2
  listed(top, "B", 3, 3, 6);  // pages 3-5
  listed(top, "C", 4, 6, 7);  // page 6
  ASSERT_EQ(call(OM_DELETE_NODE, {text("Step#1\\B#1")}), ST_OK);
  EXPECT_FALSE(exists("Step#1\\B#1"));
  EXPECT_EQ(query("Step#1\\A#1"), (std::vector<std::int32_t>{1, 2, 1}));
  EXPECT_EQ(query("Step#1\\C#1"), (std::vector<std::int32_t>{3, 3, 1}));
  // Renamed with a label: the pages go with it and the window is told.
  const std::size_t before = messages().size();
  std::vector<argument_item> items = {text("Step#1\\C#1"), text("Step#1\\Last"),
                                      make_text_item(KEY_LABEL, "The last", 8), make_int_item(KEY_NEW_NUMBER, 0)};
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_RENAME_NODE, 4, items.data()), ST_OK);
  EXPECT_FALSE(exists("Step#1\\C#1"));
  EXPECT_EQ(items[3].value, 1);  // the new number, in the caller's item
  const std::string renamed = "Step#1\\Last#" + std::to_string(items[3].value);
  ASSERT_TRUE(exists(renamed));
  EXPECT_EQ(query(renamed), (std::vector<std::int32_t>{3, 3, 1}));
  ASSERT_EQ(messages().size(), before + 1);
  EXPECT_EQ(messages().back().first, 1);
  // Deleting a node that is not there answers a status.
  EXPECT_TRUE(st_failed(call(OM_DELETE_NODE, {text("Step#1\\Nowhere#1")})));
}

// Outputs of one folder may share a name: the store keeps each in a
// directory of its own, told apart by generation, and deleting or
// renaming one leaves the other with its pages.
TEST_F(results_tree_test, outputs_named_alike_in_one_folder_stay_apart_in_the_store) {
  qis::path_node* top = node(nullptr, "Step", false, 1);
  listed(top, "Table", 2, 1, 3);  // pages 1-2
  listed(top, "Table", 3, 3, 4);  // page 3
  listed(top, "Table", 4, 4, 6);  // pages 4-5
  EXPECT_EQ(children("Step#1"), (std::vector<std::string>{"Table#1", "Table#2", "Table#3"}));
  EXPECT_EQ(query("Step#1\\Table#2"), (std::vector<std::int32_t>{3, 3, 1}));
  ASSERT_EQ(call(OM_DELETE_NODE, {text("Step#1\\Table#1")}), ST_OK);
  EXPECT_EQ(children("Step#1"), (std::vector<std::string>{"Table#2", "Table#3"}));
  EXPECT_EQ(query("Step#1\\Table#2"), (std::vector<std::int32_t>{1, 1, 1}));
  EXPECT_EQ(query("Step#1\\Table#3"), (std::vector<std::int32_t>{2, 3, 1}));
  std::vector<argument_item> items = {text("Step#1\\Table#3"), text("Step#1\\Table"),
                                      make_text_item(KEY_LABEL, "Last", 4), make_int_item(KEY_NEW_NUMBER, 0)};
  // The new number comes back in the caller's item.
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_RENAME_NODE, 4, items.data()), ST_OK);
  const std::string renamed = "Step#1\\Table#" + std::to_string(items[3].value);
  EXPECT_EQ(children("Step#1"), (std::vector<std::string>{"Table#2", "Table#" + std::to_string(items[3].value)}));
  EXPECT_NE(renamed, "Step#1\\Table#2");
  EXPECT_EQ(query(renamed), (std::vector<std::int32_t>{2, 3, 1}));
  EXPECT_EQ(query("Step#1\\Table#2"), (std::vector<std::int32_t>{1, 1, 1}));
  finish(top);
}

// A delete the store refuses (a token is open on the node's directory)
// changes nothing: the node keeps its pages and later nodes keep theirs.
TEST_F(results_tree_test, a_delete_the_store_refuses_leaves_the_page_table_as_it_was) {
  qis::path_node* top = node(nullptr, "Step", false, 1);
  listed(top, "A", 2, 1, 3);  // pages 1-2
  listed(top, "B", 3, 3, 6);  // pages 3-5
  listed(top, "C", 4, 6, 7);  // page 6
  void* held = nullptr;
  ASSERT_EQ(host::xysopen(b->results->root, &held, "Step#1\\B#1", 10, nullptr, 4, 0x100001, nullptr), ST_OK);
  EXPECT_TRUE(st_failed(call(OM_DELETE_NODE, {text("Step#1\\B#1")})));
  host::xysclos(held, 0);
  EXPECT_TRUE(exists("Step#1\\B#1"));
  EXPECT_EQ(query("Step#1\\B#1"), (std::vector<std::int32_t>{3, 5, 1}));
  EXPECT_EQ(query("Step#1\\C#1"), (std::vector<std::int32_t>{6, 6, 1}));
  // Once the token is gone the delete goes through, pages and all.
  ASSERT_EQ(call(OM_DELETE_NODE, {text("Step#1\\B#1")}), ST_OK);
  EXPECT_EQ(query("Step#1\\C#1"), (std::vector<std::int32_t>{3, 3, 1}));
}

// A rename must name a proper place: a results folder (or the store root)
// that is there, and a name a node can take. Anything else is refused
// before the node's label or place changes, and no directory is made.
TEST_F(results_tree_test, a_rename_to_no_proper_place_is_refused_and_changes_nothing) {
  qis::path_node* top = node(nullptr, "Step", false, 1);
  listed(top, "A", 2, 1, 2);
  listed(top, "B", 3, 2, 3);
  const std::string label = label_of("Step#1\\A#1");
  const std::vector<std::string> root_before = children("\\"), step_before = children("Step#1");
  const std::size_t messages_before = messages().size();
  const std::string long_name = "Step#1\\" + std::string(256, 'n');
  for (const std::string& target : std::vector<std::string>{
           "Nowhere#1\\X",           // no such parent
           "Step#1\\Nowhere#1\\X",  // nor here
           "Step#1\\",               // no name
           "",                        // no path at all
           "Step#1\\X#2",            // a name read as a generation
           long_name,                 // longer than a name may be
           "_pages_\\X",             // a shared directory of the store
           "Step#1\\B#1\\X",        // an output
       }) {
    std::vector<argument_item> items = {text("Step#1\\A#1"), make_text_item(0, target.data(), static_cast<std::uint16_t>(target.size())),
                                        make_text_item(KEY_LABEL, "Changed", 7), make_int_item(KEY_NEW_NUMBER, 0)};
    EXPECT_TRUE(st_failed(call(OM_RENAME_NODE, items))) << target;
  }
  EXPECT_EQ(children("\\"), root_before);
  EXPECT_EQ(children("Step#1"), step_before);
  EXPECT_TRUE(exists("Step#1\\A#1"));
  EXPECT_EQ(label_of("Step#1\\A#1"), label);
  EXPECT_EQ(query("Step#1\\A#1"), (std::vector<std::int32_t>{1, 1, 1}));
  EXPECT_EQ(messages().size(), messages_before);
  // A top node may go to the store root, a node to another folder.
  std::vector<argument_item> to_root = {text("Step#1\\A#1"), text("Top"), make_int_item(KEY_NEW_NUMBER, 0)};
  ASSERT_EQ(call(OM_RENAME_NODE, to_root), ST_OK);
  EXPECT_EQ(query("Top#" + std::to_string(to_root[2].value)), (std::vector<std::int32_t>{1, 1, 1}));
}

// A table whose first pair was emptied (its node deleted) is still written
// at the step's end and when it is full: every pair reaches "_page_".
TEST_F(results_tree_test, a_page_table_whose_first_pair_was_emptied_still_reaches_the_store) {
  qis::path_node* top = node(nullptr, "Step", false, 1);
  listed(top, "A", 2, 1, 2);  // page 1: pair 0
  listed(top, "B", 3, 2, 4);  // pages 2-3: pair 1
  ASSERT_EQ(call(OM_DELETE_NODE, {text("Step#1\\A#1")}), ST_OK);
  finish(top);
  std::vector<std::int32_t> stored = stored_table(1);
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(qis::PAGE_ENTRIES));
  EXPECT_EQ(std::vector<std::int32_t>(stored.begin(), stored.begin() + 4),
            (std::vector<std::int32_t>{qis::NO_PAGE, qis::NO_PAGE, 1, 3}));
  // 48 more pairs fill the table; the 49th starts the next one.
  qis::path_node* again = node(nullptr, "Again", false, 10);
  for (std::int32_t i = 0; i < 49; ++i) listed(again, ("T" + std::to_string(i)).c_str(), 11 + i, 3 + i, 4 + i);
  EXPECT_EQ(b->next_page_item, 2);
  stored = stored_table(1);
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(qis::PAGE_ENTRIES));
  EXPECT_EQ(stored[4], 3);   // T0
  EXPECT_EQ(stored[98], 50);  // T47
  EXPECT_EQ(b->page_table[0], 51);  // T48
  EXPECT_EQ(query("Again#1\\T0#1"), (std::vector<std::int32_t>{3, 3, 1}));
  EXPECT_EQ(query("Again#1\\T48#1"), (std::vector<std::int32_t>{51, 51, 1}));
}

// A renamed node's entry cannot be listed back yet (the item store's move
// of a generation), so renamed nodes are checked by their old paths, the
// window message and the shared items, and deletions come first.
TEST_F(results_tree_test, a_deleted_data_set_removes_its_nodes_and_a_renamed_one_renames_them_and_its_shared_item) {
  qis::path_node* top = node(nullptr, "Step", false, 1);
  showing(top, "SALES", 2, 6, {"WORK", "SALES"});
  showing(top, "SALES", 3, 6, {"work", "sales"});
  showing(top, "OTHER", 4, 6, {"WORK", "OTHER"});
  showing(top, "GONE", 5, 6, {"WORK", "GONE"});
  ASSERT_EQ(entries_in("_dslinks_"), 3);
  ASSERT_EQ(call(OM_DELETE_DATA_LINK, {text("WORK"), text("gone")}), ST_OK);
  EXPECT_EQ(children("Step#1"), (std::vector<std::string>{"OTHER#1", "SALES#1", "SALES#2"}));
  EXPECT_EQ(entries_in("_dslinks_"), 2);
  ASSERT_EQ(call(OM_RENAME_DATA_LINK, {text("Work"), text("Sales"), text(""), text("NEWSALES"),
                                        make_text_item(KEY_LABEL, "Renamed", 7)}),
            ST_OK);
  EXPECT_FALSE(exists("Step#1\\SALES#1"));
  EXPECT_FALSE(exists("Step#1\\SALES#2"));
  EXPECT_TRUE(exists("Step#1\\OTHER#1"));
  ASSERT_FALSE(messages().empty());
  EXPECT_NE(messages().back().second.find("NEWSALES#"), std::string::npos);
  // The shared item names the new member with the old library kept.
  std::vector<std::string> shared;
  for (std::int32_t number = 1; number <= 4; ++number) {
    void* t = nullptr;
    std::int32_t n = number;
    if (st_failed(host::xysopen(b->results->dslinks, &t, "_ds_", 4, &n, 16, 1, nullptr))) continue;
    std::string library, member;
    EXPECT_EQ(qis::read_counted(t, library), ST_OK);
    EXPECT_EQ(qis::read_counted(t, member), ST_OK);
    host::xysclos(t, 0);
    shared.push_back(library + "." + member);
  }
  std::sort(shared.begin(), shared.end());
  EXPECT_EQ(shared, (std::vector<std::string>{"WORK.NEWSALES", "WORK.OTHER"}));
  // The node's data-set record, names capitalised.
  auto* record = new qis::data_set_record{};
  std::vector<argument_item> slot = {make_address_item(KEY_DATASET_RECORD, ITEM_ADDRESS, record)};
  query_slots("Step#1\\OTHER#1", slot);
  EXPECT_EQ(std::string(record->library, 8), "Work    ");
  EXPECT_EQ(std::string(record->member, record->member_length), "Other");
  delete record;
}

TEST_F(results_tree_test, a_deleted_document_removes_its_node_and_a_renamed_one_renames_it_after_the_new_second_text) {
  qis::path_node* top = node(nullptr, "Step", false, 1);
  showing(top, "report", 2, 8, {"DOCS", "folder\\report#3"});
  showing(top, "memo", 3, 8, {"DOCS", "folder\\memo#1"});
  std::vector<argument_item> slots = {make_int_item(KEY_DOCUMENT_FILE, 0), make_int_item(KEY_DOCUMENT_SECOND, 0)};
  query_slots("Step#1\\memo#1", slots);
  EXPECT_EQ(text_in(slots[0]), "DOCS");
  EXPECT_EQ(text_in(slots[1]), "folder\\memo#1");
  for (const argument_item& i : slots) release(i);
  // Deleting matches the texts byte for byte: "docs" is not "DOCS".
  ASSERT_EQ(call(OM_DELETE_DOC_LINK, {text("docs"), text("folder\\memo#1")}), ST_OK);
  EXPECT_TRUE(exists("Step#1\\memo#1"));
  ASSERT_EQ(call(OM_DELETE_DOC_LINK, {text("DOCS"), text("folder\\memo#1")}), ST_OK);
  EXPECT_EQ(children("Step#1"), std::vector<std::string>{"report#1"});
  EXPECT_EQ(entries_in("_doclinks_"), 1);
  // Renaming matches the first text case-blind and the second as a prefix.
  ASSERT_EQ(call(OM_RENAME_DOC_LINK, {text("docs"), text("folder\\report"), text(""), text("folder\\summary#1"),
                                       make_text_item(KEY_LABEL, "Summary", 7)}),
            ST_OK);
  EXPECT_FALSE(exists("Step#1\\report#1"));
  EXPECT_NE(messages().back().second.find("summary#"), std::string::npos);
  void* t = nullptr;
  std::int32_t n = 1;
  ASSERT_EQ(host::xysopen(b->results->doclinks, &t, "_document_", 10, &n, 16, 1, nullptr), ST_OK);
  std::string first, second;
  EXPECT_EQ(qis::read_counted(t, first), ST_OK);
  EXPECT_EQ(qis::read_counted(t, second), ST_OK);
  host::xysclos(t, 0);
  EXPECT_EQ(first, "DOCS");
  EXPECT_EQ(second, "folder\\summary#1");
}

TEST_F(results_tree_test, catalog_entries_renamed_and_deleted_follow_their_graph_nodes) {
  qis::path_node* top = node(nullptr, "Step", false, 1);
  showing(top, "GPLOT", 2, 4, {"WORK", "GSEG", "GPLOT"});
  showing(top, "GBAR", 3, 4, {"WORK", "GSEG", "GBAR"});
  showing(top, "GPIE", 4, 4, {"WORK", "OTHERCAT", "GPIE"});
  qis::graph_record record{};
  std::vector<argument_item> slots = {make_address_item(KEY_GRAPH_RECORD, ITEM_ADDRESS, &record),
                                      make_int_item(KEY_TYPE, 0), make_int_item(KEY_440, 0)};
  query_slots("Step#1\\GPLOT#1", slots);
  EXPECT_EQ(std::string(record.graph.library, 8), "WORK    ");
  EXPECT_EQ(std::string(record.graph.member, record.graph.member_length), "GSEG");
  EXPECT_EQ(std::string(record.graph.entry, record.graph.entry_length), "GPLOT");
  EXPECT_EQ(slots[1].value, 2);
  EXPECT_EQ(slots[2].value, qis::NO_PAGE);
  // Deleting one entry leaves the other graphs of its catalog.
  ASSERT_EQ(call(OM_DELETE_CATALOG_ENTRY, {text("work"), text("gseg"), text("GBAR")}), ST_OK);
  EXPECT_EQ(children("Step#1"), (std::vector<std::string>{"GPIE#1", "GPLOT#1"}));
  EXPECT_EQ(entries_in("_glinks_"), 2);
  ASSERT_EQ(call(OM_RENAME_CATALOG_ENTRY, {text("work"), text("gseg"), text(""), text(""), text("GPLOT"),
                                            text("GLINE"), make_text_item(KEY_LABEL, "Line", 4)}),
            ST_OK);
  EXPECT_FALSE(exists("Step#1\\GPLOT#1"));
  EXPECT_NE(messages().back().second.find("GLINE#"), std::string::npos);
  // The catalog renamed: the shared items follow.
  ASSERT_EQ(call(OM_RENAME_CATALOG_LINK, {text("WORK"), text("GSEG"), text("LIB2"), text("NEWCAT")}), ST_OK);
  qis::graph_reference g{};
  ASSERT_EQ(qis::getgraph(b, 1, &g), ST_OK);
  EXPECT_EQ(std::string(g.library, 8), "LIB2    ");
  EXPECT_EQ(std::string(g.member, g.member_length), "NEWCAT");
  EXPECT_EQ(std::string(g.entry, g.entry_length), "GLINE");
  // Deleting a catalog: its shared items go, other catalogs' stay.
  ASSERT_EQ(call(OM_DELETE_CATALOG_LINK, {text("LIB2"), text("NEWCAT")}), ST_OK);
  EXPECT_TRUE(exists("Step#1\\GPIE#1"));
  EXPECT_EQ(entries_in("_glinks_"), 1);
  std::vector<argument_item> list = {make_int_item(KEY_GRAPH_LIST, 0)};
  query_slots("Step#1\\GPIE#1", list);
  auto* chain = static_cast<qis::graph_record*>(list[0].address);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->next, nullptr);
  EXPECT_EQ(std::string(chain->graph.member, chain->graph.member_length), "OTHERCAT");
  session->area->pool->release(session->area->pool, chain, sizeof *chain, 0);
}

TEST_F(results_tree_test, the_query_writes_only_requested_slots_and_no_texts_without_a_task) {
  qis::path_node* top = node(nullptr, "Step", false, 1);
  qis::path_node* out = node(top, "Page", true, 2);
  ASSERT_EQ(reported(out), ST_OK);
  ASSERT_EQ(event(out, 1, {"page.html"}), ST_OK);
  ASSERT_EQ(event(out, 20, {"first.png", "second"}), ST_OK);
  ASSERT_EQ(closed(out), ST_OK);
  qis::qisdelp(&out, nullptr);
  std::vector<argument_item> slots = {make_int_item(KEY_HTML_FILE, 5), make_int_item(KEY_IMAGE_FIRST, 5),
                                      make_int_item(KEY_IMAGE_SECOND, 5), make_int_item(KEY_PDF_FILE, 5)};
  query_slots("Step#1\\Page#1", slots, false);
  for (const argument_item& i : slots) EXPECT_EQ(i.value, 5);
  query_slots("Step#1\\Page#1", slots);
  EXPECT_EQ(text_in(slots[0]), "page.html");
  EXPECT_EQ(text_in(slots[1]), "first.png");
  EXPECT_EQ(text_in(slots[2]), "second");
  EXPECT_EQ(slots[3].value, 5);  // no PDF: the slot is left as it was
  for (std::size_t i = 0; i < 3; ++i) release(slots[i]);
}

TEST_F(results_tree_test, clearing_the_listing_removes_listing_only_nodes_and_deleting_one_folder_spares_the_others) {
  qis::path_node* first = node(nullptr, "First", false, 1);
  listed(first, "A", 2, 1, 3);
  listed(first, "B", 3, 3, 4);
  finish(first);
  qis::path_node* second = node(nullptr, "Second", false, 4);
  listed(second, "C", 5, 4, 6);
  finish(second);
  // Each top folder with pages has its own listing folder number.
  ASSERT_EQ(call(OM_DELETE_LISTING, {make_int_item(0, 1)}), ST_OK);
  EXPECT_FALSE(exists("First#1\\A#1"));
  EXPECT_FALSE(exists("First#1\\B#1"));
  EXPECT_TRUE(exists("Second#1\\C#1"));
  EXPECT_EQ(query("Second#1\\C#1"), (std::vector<std::int32_t>{1, 2, 1}));  // pages moved down
  ASSERT_EQ(call(OM_CLEAR_LISTING, {}), ST_OK);
  EXPECT_FALSE(exists("Second#1"));
  EXPECT_FALSE(exists("Second#1\\C#1"));
  for (std::int32_t i = 0; i < qis::PAGE_ENTRIES; i += 2)
    EXPECT_TRUE(b->page_table[i] == qis::NO_PAGE || b->page_table[i] == -1);
}

// With the session's trace switch on, every maintenance method logs
// "Entered." first and "Exited." last, around the requests it sends itself,
// whether or not it finds anything to do.
TEST_F(results_tree_test, maintenance_methods_trace_their_entry_and_exit) {
  qis::path_node* top = node(nullptr, "Step", false, 1);
  showing(top, "SALES", 2, 6, {"WORK", "SALES"});
  listed(top, "A", 3, 1, 3);
  session->flags |= qis::TRACE_SWITCH;
  struct traced_call {
    std::int32_t method;
    std::vector<argument_item> items;
  };
  const traced_call calls[] = {
      {OM_RENAME_NODE, {text("Step#1\\A#1"), make_text_item(0, nullptr, 0xFFFF), make_text_item(KEY_LABEL, "L", 1)}},
      {OM_DELETE_DATA_LINK, {text("WORK"), text("SALES")}},
      {OM_RENAME_CATALOG_LINK, {text("WORK"), text("GCAT"), text(""), text("GNEW")}},
      {OM_DELETE_DOC_LINK, {text("doc"), text("")}},
      {OM_DELETE_LISTING, {make_int_item(0, 7)}},
      {OM_CLEAR_LISTING, {}},
      {OM_DELETE_NODE, {text("Step#1\\Nowhere#1")}},
  };
  auto& log = host().area<platform::log_state>().lines[0];
  for (const traced_call& c : calls) {
    SCOPED_TRACE(c.method);
    const std::size_t before = log.size();
    call(c.method, c.items);
    ASSERT_GE(log.size(), before + 2);
    const std::string tag = "(" + std::to_string(c.method) + ") : ";
    EXPECT_NE(log[before].find(tag + "Entered."), std::string::npos) << log[before];
    EXPECT_NE(log.back().find(tag + "Exited."), std::string::npos) << log.back();
  }
  // The data-set link deletes its node through OM_DELETE_NODE, traced too.
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.find("(" + std::to_string(OM_DELETE_NODE) + ") : Entered.") != std::string::npos;
  }));
  session->flags &= ~qis::TRACE_SWITCH;
}

}  // namespace
