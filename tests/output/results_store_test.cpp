// The results store: outputs recorded node by node, listing pages in the
// page table (and its "_page_" items), the one-page rule, the window
// messages, and stored texts read back with their lengths bounded.
#include "output/results_store.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/item_store_services.h"
#include "host/status.h"
#include "platform/services/host_titles.h"
#include "platform/supervisor/registry.h"
#include "runtime/support/bytes.h"
#include "tests/output/results_fixture.h"

namespace {

using results_store_test = results_fixture::results_test;

TEST_F(results_store_test, listing_pages_fill_the_page_table_in_pairs_and_spill_into_page_items) {
  qis::path_node* top = node(nullptr, "Step", false, 1);
  for (std::int32_t i = 0; i < 51; ++i) {
    qis::path_node* out = node(top, ("Table" + std::to_string(i)).c_str(), true, 2 + i);
    ASSERT_EQ(reported(out), ST_OK);
    ASSERT_EQ(pages(out, i + 1, i + 2), ST_OK);
    ASSERT_EQ(closed(out), ST_OK);
    qis::qisdelp(&out, nullptr);
  }
  // The 51st pair began a new table after "_page_" 1 was written.
  EXPECT_EQ(b->page_table[0], 51);
  EXPECT_EQ(b->page_table[1], 52);
  EXPECT_EQ(b->page_table[2], qis::NO_PAGE);
  EXPECT_EQ(b->next_page_item, 2);
  const std::int32_t* first = qis::getpage(b, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first[0], 1);
  EXPECT_EQ(first[1], 2);
  EXPECT_EQ(first[98], 50);
  EXPECT_EQ(first[99], 51);
  EXPECT_EQ(b->cached_page_item, 1);
  EXPECT_EQ(qis::getpage(b, 2), b->page_table);  // the table being filled
  EXPECT_EQ(qis::getpage(b, 7), nullptr);
}

TEST_F(results_store_test, a_one_page_output_is_recorded_and_an_empty_range_is_not) {
  qis::path_node* top = node(nullptr, "Step", false, 1);
  qis::path_node* empty = node(top, "Empty", true, 2);
  ASSERT_EQ(reported(empty), ST_OK);
  ASSERT_EQ(pages(empty, 3, 3), ST_OK);  // no page
  EXPECT_EQ(b->page_table[0], qis::NO_PAGE);
  EXPECT_EQ(empty->flags & qis::RN_LISTING, 0u);
  ASSERT_EQ(closed(empty), ST_OK);
  qis::path_node* one = node(top, "One", true, 3);
  ASSERT_EQ(reported(one), ST_OK);
  ASSERT_EQ(pages(one, 3, 4), ST_OK);  // page 3 only
  EXPECT_EQ(b->page_table[0], 3);
  EXPECT_EQ(b->page_table[1], 4);
  EXPECT_NE(one->flags & qis::RN_LISTING, 0u);
  ASSERT_EQ(closed(one), ST_OK);
  qis::qisdelp(&empty, nullptr);
  qis::qisdelp(&one, nullptr);
  // Once closed, the node answers its pages; the empty one has none.
  EXPECT_EQ(query("Step#1\\One#1"), (std::vector<std::int32_t>{3, 3, 1}));
  EXPECT_EQ(query("Step#1\\Empty#1"), (std::vector<std::int32_t>{-999, -999, -1}));
}

TEST_F(results_store_test, recording_sends_the_folder_and_output_messages) {
  qis::path_node* top = node(nullptr, "Step", false, 7);
  qis::path_node* out = node(top, "Table", true, 8);
  ASSERT_EQ(reported(out), ST_OK);
  auto m = messages();
  ASSERT_EQ(m.size(), 3u);
  // Each message: the header {8, kind, operation}, then the body.
  auto word = [](const std::string& s, std::size_t i) {
    return static_cast<std::int32_t>(kiv::load_u32(reinterpret_cast<const std::uint8_t*>(s.data()) + 4 * i));
  };
  // The folder of the step: sequence 7, no parent, not a leaf, its name
  // from byte 52 of the body and the 60-byte record after name and label.
  EXPECT_EQ(word(m[0].second, 0), 8);
  EXPECT_EQ(m[0].first, 1);
  EXPECT_EQ(word(m[0].second, 2), 1);
  const std::string folder = m[0].second.substr(12);
  EXPECT_EQ(word(folder, 2), 7);
  EXPECT_EQ(word(folder, 3), 0);
  EXPECT_EQ(word(folder, 4), 0);
  EXPECT_EQ(word(folder, 8), 60);
  EXPECT_EQ(folder.substr(52, 5), std::string("Step\0", 5));
  EXPECT_EQ(folder.size(), 52u + 5 + 1 + 60);
  // The output's folder message names its parent; the output message follows.
  const std::string leaf = m[1].second.substr(12);
  EXPECT_EQ(word(leaf, 2), 8);
  EXPECT_EQ(word(leaf, 3), 7);
  EXPECT_EQ(word(leaf, 4), 1);
  EXPECT_EQ(m[2].first, 2);
  EXPECT_EQ(word(m[2].second, 2), 2);
  EXPECT_EQ(m[2].second.substr(12 + 32, 6), std::string("Table\0", 6));
  // Sent once only.
  ASSERT_EQ(reported(out), ST_OK);
  EXPECT_EQ(messages().size(), 3u);
  ASSERT_EQ(closed(out), ST_OK);
  qis::qisdelp(&out, nullptr);
}

TEST_F(results_store_test, deleting_a_data_set_removes_the_nodes_that_show_it_and_no_others) {
  qis::path_node* top = node(nullptr, "Step", false, 1);
  auto shown = [&](const char* name, const char* member, std::int32_t sequence) {
    qis::path_node* out = node(top, name, true, sequence);
    EXPECT_EQ(reported(out), ST_OK);
    argument_item event[4] = {make_int_item(0, 6), make_address_item(0, ITEM_ADDRESS, out),
                              make_text_item(0, "WORK", 4),
                              make_text_item(0, member, static_cast<std::uint16_t>(std::strlen(member)))};
    EXPECT_EQ(qis::wobmth(server, nullptr, OM_EVENT, 4, event), ST_OK);
    EXPECT_EQ(closed(out), ST_OK);
    qis::qisdelp(&out, nullptr);
  };
  shown("Sales", "SALES", 2);
  shown("Sales2", "SALES2", 3);
  shown("Again", "sales", 4);  // the same data set, the shared item reused
  argument_item del[2] = {make_text_item(0, "work", 4), make_text_item(0, "Sales", 5)};
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_DELETE_DATA_LINK, 2, del), ST_OK);
  auto exists = [&](const char* path) {
    void* t = nullptr;
    status_t st = host::xysopen(b->results->root, &t, path, static_cast<std::int32_t>(std::strlen(path)), nullptr, 4,
                                0x100001, nullptr);
    if (!st_failed(st)) host::xysclos(t, 0);
    return !st_failed(st);
  };
  EXPECT_FALSE(exists("Step#1\\Sales#1"));
  EXPECT_FALSE(exists("Step#1\\Again#1"));
  EXPECT_TRUE(exists("Step#1\\Sales2#1"));
  // One shared item is left: SALES2's.
  void* links = nullptr;
  ASSERT_EQ(host::xysopen(b->results->root, &links, "_dslinks_", 9, nullptr, 4, 1, nullptr), ST_OK);
  std::int32_t items = 0;
  std::uint8_t entry[548];
  while (host::xysread(links, "D", entry) == ST_OK) ++items;
  host::xysclos(links, 0);
  EXPECT_EQ(items, 1);
}

TEST_F(results_store_test, a_stored_text_longer_than_it_can_be_is_damaged) {
  void* t = nullptr;
  ASSERT_EQ(host::xysopen(b->results->root, &t, "_bad_", 5, nullptr, 16, 2, nullptr), ST_OK);
  ASSERT_EQ(host::xyswrit(t, "i", 100000), ST_OK);
  ASSERT_EQ(host::xysclos(t, 0), ST_OK);
  ASSERT_EQ(host::xysopen(b->results->root, &t, "_bad_", 5, nullptr, 16, 1, nullptr), ST_OK);
  std::string text;
  EXPECT_EQ(qis::read_counted(t, text), qis::ST_DAMAGED_RESULTS);
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(host::xysclos(t, 0), ST_OK);
  // A graph number the store does not have answers a status.
  qis::graph_reference g{};
  EXPECT_TRUE(st_failed(qis::getgraph(b, 4, &g)));
}

// An HTML file is shown in the host's browser when the session views
// results there (and the preference says so); PDF and RTF files only pass
// the viewers' checks. Without a results store the viewers are not asked.
TEST_F(results_store_test, html_files_reach_the_viewer_while_a_results_store_exists) {
  ASSERT_TRUE(platform::load_registry(host(), "[QIS\\GUI\\RESULTS]\nShowInBrowser=Yes\n"));
  session->results_view = 1;
  auto& browsed = host().area<platform::registry_state>().browsed;
  qis::path_node* top = node(nullptr, "Step", false, 1);
  qis::path_node* out = node(top, "Table", true, 2);
  ASSERT_EQ(reported(out), ST_OK);
  ASSERT_EQ(event(out, 1, {"table.html"}), ST_OK);
  ASSERT_EQ(event(out, 10, {"table.pdf"}), ST_OK);
  ASSERT_EQ(event(out, 5, {"table.rtf", "x"}), ST_OK);
  EXPECT_EQ(browsed, std::vector<std::string>{"table.html"});
  const std::size_t sent = messages().size();
  qis::results_store* kept = b->results;
  b->results = nullptr;
  ASSERT_EQ(event(out, 1, {"again.html"}), ST_OK);
  b->results = kept;
  EXPECT_EQ(messages().size(), sent + 1);  // the window is told all the same
  EXPECT_EQ(browsed, std::vector<std::string>{"table.html"});
  ASSERT_EQ(closed(out), ST_OK);
  qis::qisdelp(&out, nullptr);
}

// A folder made with flag 0x400 (a run folder) is labelled with the host's
// first title line; other folders, and any folder while there is no title
// line, keep their own labels.
TEST_F(results_store_test, a_run_folder_takes_the_first_title_line_as_its_label) {
  auto label_of = [&](const std::string& path) {
    void* d = nullptr;
    EXPECT_EQ(host::xysopen(b->results->root, &d, path.data(), static_cast<std::int32_t>(path.size()), nullptr, 4,
                            0x100001, nullptr),
              ST_OK);
    host::item_information_record info{};
    EXPECT_EQ(host::xysinfo(d, &info, nullptr, 0, 0, 0, 0x20), ST_OK);
    std::string label(info.label != nullptr ? info.label : "", info.label != nullptr ? info.label_length : 0);
    host::xysclos(d, 0);
    return label;
  };
  auto folder = [&](const char* name, std::int32_t sequence, bool run_folder) {
    qis::path_node* top = node(nullptr, name, false, sequence);
    if (run_folder) top->flags |= qis::NODE_292_ON;
    qis::path_node* out = node(top, "Table", true, sequence + 1);
    EXPECT_EQ(reported(out), ST_OK);
    EXPECT_EQ(closed(out), ST_OK);
    qis::qisdelp(&out, nullptr);
  };
  folder("Untitled", 1, true);  // no title line yet
  host().area<platform::host_titles_state>().lines = {"Yearly sales", "by region"};
  folder("Run", 3, true);
  folder("Plain", 5, false);
  EXPECT_EQ(label_of("Untitled#1"), "");
  EXPECT_EQ(label_of("Run#1"), "Yearly sales");
  EXPECT_EQ(label_of("Plain#1"), "");
  EXPECT_EQ(label_of("Run#1\\Table#1"), "");  // outputs keep their own
}

// An output's range ends with its own last pair: a sibling (a note) whose
// pages are recorded before the output closes belongs to the folder only.
TEST_F(results_store_test, an_output_closed_after_a_sibling_keeps_only_its_own_pages) {
  qis::path_node* top = node(nullptr, "Step", false, 1);
  qis::path_node* table = node(top, "Table", true, 2);
  ASSERT_EQ(reported(table), ST_OK);
  ASSERT_EQ(pages(table, 1, 3), ST_OK);  // pages 1-2
  qis::path_node* note = node(top, "NOTES", true, 3);
  ASSERT_EQ(reported(note), ST_OK);
  ASSERT_EQ(pages(note, 3, 4), ST_OK);  // page 3
  ASSERT_EQ(closed(note), ST_OK);
  ASSERT_EQ(closed(table), ST_OK);
  ASSERT_EQ(closed(top), ST_OK);
  nodes.clear();
  EXPECT_EQ(query("Step#1\\Table#1"), (std::vector<std::int32_t>{1, 2, 1}));
  EXPECT_EQ(query("Step#1\\NOTES#1"), (std::vector<std::int32_t>{3, 3, 1}));
  // Deleting the table leaves the note's page, moved down.
  argument_item path = make_text_item(0, "Step#1\\Table#1", 14);
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_DELETE_NODE, 1, &path), ST_OK);
  EXPECT_EQ(query("Step#1\\NOTES#1"), (std::vector<std::int32_t>{1, 1, 1}));
  qis::qisdelp(&note, nullptr);
  qis::qisdelp(&table, nullptr);
  qis::qisdelp(&top, nullptr);
}

// A folder delete-or-rename message as the window reads it: the header's
// operation, the 13 words, the texts the offsets of words 10 and 11 name
// (and the one after the new name), and the extra bytes.
struct folder_change {
  std::int32_t kind = 0, operation = 0;
  std::vector<std::int32_t> words;
  std::string path, occurrence, new_name, new_label, extra;
  bool complete = false;
};

folder_change read_folder_change(const std::pair<std::int32_t, std::string>& message) {
  folder_change c;
  const std::string& m = message.second;
  auto word = [&](std::size_t at) {
    return static_cast<std::int32_t>(kiv::load_u32(reinterpret_cast<const std::uint8_t*>(m.data()) + at));
  };
  if (m.size() < 12 + 52) return c;
  c.kind = message.first;
  c.operation = word(8);
  for (std::size_t i = 0; i < 13; ++i) c.words.push_back(word(12 + 4 * i));
  const std::string area = m.substr(12 + 52);
  auto text_at = [&](std::int32_t offset) {
    if (offset < 0 || static_cast<std::size_t>(offset) >= area.size()) return std::string("(none)");
    return std::string(area.c_str() + offset);
  };
  c.path = text_at(0);
  c.occurrence = text_at(c.words[10]);
  c.new_name = text_at(c.words[11]);
  if (c.words[11] >= 0) c.new_label = text_at(c.words[11] + static_cast<std::int32_t>(c.new_name.size()) + 1);
  if (c.words[12] >= 0 && static_cast<std::size_t>(c.words[12]) <= area.size())
    c.extra = area.substr(static_cast<std::size_t>(c.words[12]));
  c.complete = c.words[0] == static_cast<std::int32_t>(m.size() - 12);
  return c;
}

// The window finds a renamed or deleted folder by its old path and that
// path with the node's number; a rename names the new folder with its
// number and brings the new label, a delete names no new folder.
TEST_F(results_store_test, renamed_and_deleted_folders_reach_the_window_by_old_and_new_name) {
  qis::path_node* top = node(nullptr, "Step", false, 1);
  qis::path_node* out = node(top, "Table", true, 2);
  ASSERT_EQ(reported(out), ST_OK);
  ASSERT_EQ(closed(out), ST_OK);
  qis::qisdelp(&out, nullptr);
  auto call = [&](std::int32_t method, std::vector<argument_item> items) {
    EXPECT_EQ(qis::wobmth(server, nullptr, method, static_cast<std::int32_t>(items.size()), items.data()),
              ST_OK);
    return items;
  };
  auto text = [](const char* t) { return make_text_item(0, t, static_cast<std::uint16_t>(std::strlen(t))); };

  // A new label only: the node keeps its name and its number 1.
  call(OM_RENAME_NODE,
       {text("Step#1\\Table#1"), make_text_item(0, nullptr, 0xFFFF), make_text_item(KEY_LABEL, "Sales", 5)});
  // A new name: the store gives the moved folder its number.
  const std::vector<argument_item> moved =
      call(OM_RENAME_NODE, {text("Step#1\\Table#1"), text("Step#1\\Totals"),
                            make_text_item(KEY_LABEL, "All", 3), make_int_item(KEY_NEW_NUMBER, 0)});
  const std::int32_t n = moved[3].value;
  ASSERT_GT(n, 0);
  const std::string totals = "Step#1\\Totals#" + std::to_string(n);
  call(OM_DELETE_NODE, {make_text_item(0, totals.data(), static_cast<std::uint16_t>(totals.size()))});

  struct expected {
    std::int32_t operation, number;
    std::string path, occurrence, new_name, new_label;
  } rows[] = {
      {8, 1, "Step#1\\Table#1", "Step#1\\Table#1#1", "Table#1", "Sales"},
      {8, 1, "Step#1\\Table#1", "Step#1\\Table#1#1", "Totals#" + std::to_string(n), "All"},
      {2, n, totals, totals + "#" + std::to_string(n), "(none)", ""},
  };
  const auto all = messages();
  ASSERT_GE(all.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const expected& e = rows[i];
    const folder_change c = read_folder_change(all[all.size() - 3 + i]);
    SCOPED_TRACE(e.path + " -> " + e.new_name);
    ASSERT_EQ(c.words.size(), 13u);
    EXPECT_EQ(c.kind, 1);
    EXPECT_EQ(c.operation, e.operation);
    EXPECT_TRUE(c.complete);
    EXPECT_EQ(c.words[1], 1);
    EXPECT_EQ(c.words[6], e.number);
    EXPECT_EQ(c.words[8], 60);
    EXPECT_EQ(c.path, e.path);
    EXPECT_EQ(c.occurrence, e.occurrence);
    EXPECT_EQ(c.new_name, e.new_name);
    EXPECT_EQ(c.words[11] < 0, e.operation == 2);
    EXPECT_EQ(c.new_label, e.new_label);
    // The extra bytes are the node's extension record: an output (type 2).
    ASSERT_EQ(c.extra.size(), 60u);
    EXPECT_EQ(kiv::load_u32(reinterpret_cast<const std::uint8_t*>(c.extra.data()) + 8), 2u);
  }
}

// A labeller the producer hands to OM_NODE_OUTPUT: it answers OM_NODE_3352
// with the label upper-cased.
std::string labelled;
status_t relabel(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  if (count < 1 || items[0].type != ITEM_TEXT) return ST_BAD_ITEM;
  labelled.assign(static_cast<const char*>(items[0].counted.address), items[0].counted.length);
  for (char& c : labelled) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  items[0].counted.address = labelled.data();
  items[0].counted.length = static_cast<std::uint16_t>(labelled.size());
  return ST_OK;
}
const qis::class_declaration labeller_declaration{"TEST", "LABELLER", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0, 0, 0};
const method_declaration_row labeller_rows[] = {{.method_id = OM_NODE_3352}};
const qis::method_to_bind labeller_binds[] = {{OM_NODE_3352, &relabel, BIND_INSTANCE_METHOD}};

// Recording a path: the caller's object rewrites labels while the session
// asks for it; every destination but the "PMML" ones counts while the
// session records all of them and no filter is on; a printer directory is
// told apart at close by the node's flags.
TEST_F(results_store_test, labels_kinds_and_printer_kinds_follow_the_session_and_the_node) {
  void* labeller = new_test_object(session->root, "labeller", labeller_declaration, labeller_rows, labeller_binds);
  ASSERT_NE(labeller, nullptr);
  auto record_of = [&](const std::string& path) {
    void* d = nullptr;
    EXPECT_EQ(host::xysopen(b->results->root, &d, path.data(), static_cast<std::int32_t>(path.size()), nullptr, 4,
                            0x100001, nullptr),
              ST_OK);
    host::item_information_record info{};
    EXPECT_EQ(host::xysinfo(d, &info, nullptr, 0, 0, 0, 0x28), ST_OK);
    std::vector<std::int32_t> words(15);
    if (info.extension != nullptr && info.extension_length == 60)
      qis::load_record(reinterpret_cast<const std::uint8_t*>(info.extension), words.data());
    std::string label(info.label != nullptr ? info.label : "", info.label != nullptr ? info.label_length : 0);
    host::xysclos(d, 0);
    return std::make_pair(words, label);
  };
  auto output = [&](const char* folder, std::int32_t sequence, std::uint32_t kind, std::uint32_t node_flags) {
    qis::path_node* top = node(nullptr, folder, false, sequence);
    qis::path_node* n = top;
    EXPECT_EQ(qis::qisaddp(&n, session->area->pool, 0, "Table", 5, 0, "Mean values", 11, 0, qis::NODE_LEAF), ST_OK);
    n->sequence = sequence + 1;
    n->flags |= node_flags;
    qis::output_descriptor d{};
    d.node = n;
    argument_item items[4] = {make_address_item(0, ITEM_ADDRESS, &d), make_address_item(0, ITEM_OBJECT, nullptr),
                              make_int_item(0, static_cast<std::int32_t>(kind)),
                              make_address_item(0, ITEM_OBJECT, labeller)};
    EXPECT_EQ(qis::wobmth(server, nullptr, OM_NODE_OUTPUT, 4, items), ST_OK);
    EXPECT_EQ(closed(n), ST_OK);
    qis::qisdelp(&n, nullptr);
  };
  std::uint32_t& flags = session->session_flags;
  output("Plain", 1, qis::KIND_LISTING, 0);
  flags |= qis::SESSION_STEP_END_FIRST;
  output("Relabelled", 3, qis::KIND_LISTING, 0);
  flags &= ~qis::SESSION_STEP_END_FIRST;
  EXPECT_EQ(record_of("Plain#1\\Table#1").second, "Mean values");
  EXPECT_EQ(record_of("Relabelled#1\\Table#1").second, "MEAN VALUES");
  // Two destinations whose selection lists admit nothing: the reach query
  // gives only the reporting kind; with 0x8000 every one but "PMML" counts.
  qis::destination_record html{}, pmml{};
  std::memcpy(html.name, "HTML", 4);
  html.name_length = 4;
  html.kind = 0x2;
  std::memcpy(pmml.name, "pmml", 4);
  pmml.name_length = 4;
  pmml.kind = 0x8000;
  html.next = &pmml;
  pmml.next = b->destinations.next;
  b->destinations.next = &html;
  output("Reached", 5, qis::KIND_LISTING, 0);
  flags |= 0x8000;
  output("Every", 7, qis::KIND_LISTING, 0);
  flags &= ~0x8000u;
  b->destinations.next = pmml.next;
  EXPECT_EQ(record_of("Reached#1\\Table#1").first[qis::RW_KINDS], static_cast<std::int32_t>(qis::KIND_LISTING));
  EXPECT_EQ(record_of("Every#1\\Table#1").first[qis::RW_KINDS], static_cast<std::int32_t>(qis::KIND_LISTING | 0x2));
  // A printer directory: the node's flags tell which printer kind it was.
  output("Printed", 9, 0x2000, 0x40000000);
  output("Printed", 11, 0x2000, 0);
  EXPECT_EQ(record_of("Printed#1\\Table#1").first[qis::RW_KIND], 0x40000);
  EXPECT_EQ(record_of("Printed#2\\Table#1").first[qis::RW_KIND], 0x2000);
  qis::wobmth(labeller, nullptr, OM_DELETE, 0, nullptr);
}

}  // namespace
