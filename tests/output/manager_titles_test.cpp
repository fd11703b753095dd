// QIS.MANAGER adding outputs and titles: unique output names, the broadcast
// router's select and exclude lists, titles, notes and the description and
// trace of an added output.
#include "tests/output/manager_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace manager_fixture;

// Outputs named alike keep their name: each has a node of its own, and a
// selection tells them apart by occurrence. An entry Table#2 is counted down
// by every output named Table before that output is broadcast, so it admits
// the second Table of the step and neither the first nor the third; other
// names leave its count alone.
TEST_F(manager_test, outputs_named_alike_keep_their_name_and_a_numbered_selection_picks_one) {
  struct occurrence_case {
    const char* path;      // selection path at RECORD, "name#n" for an occurrence
    std::int32_t mode;     // 0 select, 1 exclude
    const char* received;  // which of the step's outputs RECORD was given
  };
  const occurrence_case cases[] = {
      {"Table#2", 0, "Table- Other- Table+ Table-"},   {"Table#1", 0, "Table+ Other- Table- Table-"},
      {"Table#3", 0, "Table- Other- Table- Table+"},   {"Print.Table#2", 0, "Table- Other- Table+ Table-"},
      {"Table", 0, "Table+ Other- Table+ Table+"},     {"Other#1", 0, "Table- Other+ Table- Table-"},
      {"Table#4", 0, "Table- Other- Table- Table-"},   {"Table#2", 1, "Table+ Other+ Table- Table+"},
  };
  open("RECORD");
  qis::server_block* sb = qis::server_of(server);
  for (const occurrence_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " mode " << c.mode);
    // The path's elements; "#n" gives an element its occurrence, which
    // starts its count.
    qis::path_node* node = nullptr;
    const std::string p(c.path);
    for (std::size_t at = 0; at <= p.size();) {
      const std::size_t dot = std::min(p.find('.', at), p.size());
      std::string element = p.substr(at, dot - at);
      std::int32_t n = 0;
      if (const std::size_t mark = element.find('#'); mark != std::string::npos) {
        n = std::stoi(element.substr(mark + 1));
        element.resize(mark);
      }
      ASSERT_EQ(qis::qisaddp(&node, qis::record_pool(sb), n, element.data(), static_cast<std::int32_t>(element.size()),
                             0, nullptr, 0, 0, 0),
                ST_OK);
      node->occurrence = n;
      at = dot + 1;
    }
    argument_item select[3] = {txt(KEY_DESTINATION, "RECORD"), make_int_item(KEY_SELECT_MODE, c.mode),
                               make_address_item(KEY_NAME, ITEM_ADDRESS, node)};
    ASSERT_EQ(qis::wobmth(server, nullptr, OM_SEL, 3, select), ST_OK);
    forget_events();
    void* m = new_manager();
    for (const char* name : {"Table", "Other", "Table", "Table"}) ASSERT_EQ(end(m, add(m, name)), ST_OK);
    EXPECT_EQ(drop(m), ST_OK);
    // Every output is announced by its node; the output itself reaches
    // RECORD only where the selection admits it, under its own name.
    std::vector<std::string> outputs;  // name, then + when RECORD received it
    for (const std::string& line : events()) {
      if (line.starts_with("node_added Print.")) {
        outputs.push_back(line.substr(17) + "-");
      } else if (line.starts_with("add_output ")) {
        ASSERT_FALSE(outputs.empty());
        std::string& last = outputs.back();
        const std::string name = last.substr(0, last.size() - 1);
        EXPECT_EQ(line, "add_output " + name + " Print." + name);
        last.back() = '+';
      }
    }
    std::string received;
    for (const std::string& o : outputs) received += (received.empty() ? "" : " ") + o;
    EXPECT_EQ(received, c.received);
  }
}

// The texts a producer gives an output (name, label, second label, view)
// may be handles or counted texts; an item of any other kind names nothing,
// and the output falls back to its data object's name.
TEST_F(manager_test, an_outputs_texts_may_be_handles_or_counted_texts_and_other_items_name_nothing) {
  struct text_case {
    const char* what;
    argument_item name;
    argument_item label;
    const char* added;  // the RECORD line, "" when no output was added
    const char* label_text;
  };
  open("RECORD");
  const text_case cases[] = {
      {"handles", handle(KEY_NAME, "Handled"), handle(KEY_LABEL, "Its label"), "add_output Handled Print.Handled",
       "Its label"},
      {"counted texts", txt(KEY_NAME, "Counted"), txt(KEY_LABEL, "Counted label"), "add_output Counted Print.Counted",
       "Counted label"},
      {"numbers", make_int_item(KEY_NAME, 7), make_int_item(KEY_LABEL, 7), "", ""},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.what);
    void* m = new_manager();
    forget_events();
    void* d = data(m);
    argument_item items[5] = {object(0, nullptr), object(0, d), c.name, c.label, object(KEY_TEMPLATE, table_template())};
    ASSERT_EQ(qis::wobmth(m, nullptr, OM_ADD_OUTPUT, 5, items), ST_OK);
    void* out = items[0].address;
    ASSERT_NE(out, nullptr);
    data_of_[out] = d;
    std::string label;
    if (qis::text_handle h = qis::output_of(out)->label) {
      const char* t = nullptr;
      std::int32_t n = 0;
      if (!st_failed(qis::qisgstr(qis::output_manager_of(m)->string_manager, h, &t, &n))) label.assign(t, n);
    }
    EXPECT_EQ(label, c.label_text);
    ASSERT_EQ(end(m, out), ST_OK);
    std::string added;
    for (const std::string& line : events())
      if (line.starts_with("add_output")) added = line;
    EXPECT_EQ(added, c.added);
    EXPECT_EQ(drop(m), ST_OK);
  }
}

// Select and exclude lists: which destinations an output named Print.Table
// reaches, asked with the router's reach query.
struct selection_case {
  const char* what;
  const char* list;  // "RECORD", "LISTING" or "" (the overall list)
  std::int32_t mode;  // 0 select, 1 exclude, -1 ALL/NONE 0 (NONE)
  const char* path;   // selection path, one name
  const char* list2;  // a second request, or null
  std::int32_t mode2;
  const char* path2;
  bool record;   // the RECORD destination is reached
  bool listing;  // the LISTING destination is reached
};

TEST_F(manager_test, select_and_exclude_lists_decide_which_destinations_an_output_reaches) {
  const selection_case cases[] = {
      {"no lists", "", 0, nullptr, nullptr, 0, nullptr, true, true},
      {"own select matches", "RECORD", 0, "Table", nullptr, 0, nullptr, true, true},
      {"own select misses", "RECORD", 0, "Other", nullptr, 0, nullptr, false, true},
      {"own exclude matches", "RECORD", 1, "Table", nullptr, 0, nullptr, false, true},
      {"own exclude misses", "RECORD", 1, "Other", nullptr, 0, nullptr, true, true},
      {"own select of the whole path", "RECORD", 0, "Print.Table", nullptr, 0, nullptr, true, true},
      {"overall select misses", "", 0, "Other", nullptr, 0, nullptr, false, false},
      {"overall exclude matches", "", 1, "Table", nullptr, 0, nullptr, false, false},
      {"own match wins over the overall list", "RECORD", 0, "Table", "", 1, "Table", true, false},
      {"own NONE is final", "RECORD", -1, nullptr, nullptr, 0, nullptr, false, true},
  };
  open("RECORD");
  open("LISTING");
  qis::server_block* sb = qis::server_of(server);
  for (const selection_case& c : cases) {
    SCOPED_TRACE(c.what);
    auto request = [&](const char* list, std::int32_t mode, const char* path) {
      std::vector<argument_item> items;
      if (*list != 0) items.push_back(txt(KEY_DESTINATION, list));
      if (mode < 0) {
        items.push_back(make_int_item(KEY_ALL_NONE, 0));
      } else {
        items.push_back(make_int_item(KEY_SELECT_MODE, mode));
        if (path != nullptr) {
          qis::path_node* node = nullptr;
          std::string p(path);
          for (std::size_t at = 0; at <= p.size();) {
            std::size_t dot = std::min(p.find('.', at), p.size());
            EXPECT_EQ(qis::qisaddp(&node, qis::record_pool(sb), 0, p.data() + at, static_cast<std::int32_t>(dot - at),
                                   0, nullptr, 0, 0, 0),
                      ST_OK);
            at = dot + 1;
          }
          items.push_back(make_address_item(KEY_NAME, ITEM_ADDRESS, node));
        }
      }
      EXPECT_EQ(qis::wobmth(server, nullptr, OM_SEL, static_cast<std::int32_t>(items.size()), items.data()), ST_OK);
    };
    request(c.list, c.mode, c.path);
    if (c.list2 != nullptr) request(c.list2, c.mode2, c.path2);

    qis::path_node* output = nullptr;
    ASSERT_EQ(qis::qisaddp(&output, qis::record_pool(sb), 0, "Print", 5, 0, nullptr, 0, 0, 0), ST_OK);
    ASSERT_EQ(qis::qisaddp(&output, qis::record_pool(sb), 0, "Table", 5, 0, nullptr, 0, 0, qis::NODE_LEAF), ST_OK);
    argument_item reach[2] = {};
    ASSERT_EQ(qis::qissm(server, 0, 2, reach, output), ST_OK);
    const std::uint32_t kinds = static_cast<std::uint32_t>(reach[1].value);
    EXPECT_EQ((kinds & 0x10000) != 0, c.record);
    EXPECT_EQ((kinds & 0x10) != 0, c.listing);
    EXPECT_EQ(reach[0].value, (c.record ? 1 : 0) + (c.listing ? 1 : 0));
    // A leaf is not on its parent's path: it goes on its own.
    qis::path_node* root = output->root;
    qis::qisdelp(&output, nullptr);
    qis::qisdelp(&root, nullptr);

    // Every list back to its first state.
    argument_item clear = make_int_item(KEY_CLEAR, 1);
    ASSERT_EQ(qis::wobmth(server, nullptr, OM_SEL, 1, &clear), ST_OK);
    for (qis::destination_record* r = sb->destinations.next; r != nullptr; r = r->next)
      EXPECT_EQ(r->selections.empty_answer, 1);
  }
}

// ALL and NONE answer in the request's mode: EXCLUDE ALL admits nothing,
// and the list stays an exclude list although it was emptied on the way.
TEST_F(manager_test, all_or_none_keeps_the_requests_select_or_exclude_mode) {
  struct all_none_case {
    std::int32_t mode;   // 0 select, 1 exclude
    std::int32_t value;  // KEY_ALL_NONE
    bool reached;
  };
  const all_none_case cases[] = {
      {0, 1, true}, {0, 0, false}, {1, 1, false}, {1, 0, true}, {0, 2, true}, {1, 2, true},
  };
  open("RECORD");
  qis::server_block* sb = qis::server_of(server);
  for (const all_none_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " value " << c.value);
    argument_item request[3] = {txt(KEY_DESTINATION, "RECORD"), make_int_item(KEY_SELECT_MODE, c.mode),
                                make_int_item(KEY_ALL_NONE, c.value)};
    ASSERT_EQ(qis::wobmth(server, nullptr, OM_SEL, 3, request), ST_OK);
    EXPECT_EQ(sb->destinations.next->selections.exclude, c.mode);
    qis::path_node* output = nullptr;
    ASSERT_EQ(qis::qisaddp(&output, qis::record_pool(sb), 0, "Table", 5, 0, nullptr, 0, 0, qis::NODE_LEAF), ST_OK);
    argument_item reach[2] = {};
    ASSERT_EQ(qis::qissm(server, 0, 2, reach, output), ST_OK);
    EXPECT_EQ(reach[0].value, c.reached ? 1 : 0);
    qis::qisdelp(&output, nullptr);
    argument_item clear[2] = {txt(KEY_DESTINATION, "RECORD"), make_int_item(KEY_CLEAR, 1)};
    ASSERT_EQ(qis::wobmth(server, nullptr, OM_SEL, 2, clear), ST_OK);
  }
}

TEST_F(manager_test, a_destination_without_its_agent_is_skipped_and_the_others_still_hear) {
  open("LISTING");
  open("RECORD");
  qis::server_block* sb = qis::server_of(server);
  qis::destination_record* first = sb->destinations.next;
  void* agent = first->object;
  first->object = nullptr;
  argument_item page{};
  EXPECT_EQ(qis::qissm(server, OM_PAGE, 0, &page, nullptr), ST_OK);
  first->object = agent;
  EXPECT_EQ(events(), strings{"page"});
}

TEST_F(manager_test, title_numbers_outside_one_to_ten_are_refused_and_clears_shorten_the_table) {
  void* m = new_manager();
  qis::manager_block* b = qis::output_manager_of(m);
  struct step {
    std::uint16_t key;
    std::int32_t number;
    status_t status;
    std::uint16_t count_after;
  };
  const step steps[] = {
      {KEY_440, 0, qis::ST_TOO_MANY_TITLES, 0},  // would be slot -1
      {KEY_440, -4, qis::ST_TOO_MANY_TITLES, 0},
      {KEY_440, 11, qis::ST_TOO_MANY_TITLES, 0},
      {KEY_440, 1, ST_OK, 1},
      {KEY_440, 3, ST_OK, 3},  // slot 2 stays empty
      {KEY_CLEAR, 2, ST_OK, 1},
      {KEY_CLEAR, 0, qis::ST_TOO_MANY_TITLES, 1},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(std::to_string(s.key) + " " + std::to_string(s.number));
    argument_item items[4] = {object(0, nullptr), make_int_item(s.key, s.number), make_int_item(KEY_ATTRIBUTES_FOLLOW, 0),
                              handle(KEY_TEXT, "T")};
    EXPECT_EQ(qis::wobmth(m, nullptr, OM_TITLE, s.key == KEY_440 ? 4 : 2, items), s.status);
    EXPECT_EQ(b->title_count, s.count_after);
  }
  EXPECT_EQ(b->titles[1], nullptr);
  // Without items there is no result item: refused.
  EXPECT_EQ(qis::wobmth(m, nullptr, OM_TITLE, 0, nullptr), ST_TOO_FEW_ITEMS);
  EXPECT_EQ(b->title_count, 1);
  // Appending past the tenth title fails and leaves the table as it was.
  for (std::int32_t i = b->title_count; i < 10; ++i) {
    argument_item items[3] = {object(0, nullptr), make_int_item(KEY_ATTRIBUTES_FOLLOW, 0), handle(KEY_TEXT, "T")};
    ASSERT_EQ(qis::wobmth(m, nullptr, OM_TITLE, 3, items), ST_OK);
  }
  argument_item eleventh[3] = {object(0, nullptr), make_int_item(KEY_ATTRIBUTES_FOLLOW, 0), handle(KEY_TEXT, "T")};
  EXPECT_EQ(qis::wobmth(m, nullptr, OM_TITLE, 3, eleventh), ST_FAIL);
  EXPECT_EQ(b->title_count, 10);
}

TEST_F(manager_test, notes_go_at_once_without_an_output_and_wait_behind_the_current_one) {
  open("RECORD");
  void* m = new_manager();
  argument_item now[1] = {handle(KEY_TEXT, "first")};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_NOTE, 1, now), ST_OK);
  void* out = add(m, "Table");
  argument_item later[1] = {handle(KEY_TEXT, "second")};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_NOTE, 1, later), ST_OK);
  // A title given as a note while the output is current is not queued: it
  // stays the title table's, which replaces and then clears it before the
  // output ends, and the end sends only the note.
  argument_item titled[5] = {object(0, nullptr), make_int_item(KEY_440, 1), make_boolean_item(KEY_NOTE, true),
                             make_int_item(KEY_ATTRIBUTES_FOLLOW, 0), handle(KEY_TEXT, "titled")};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_TITLE, 5, titled), ST_OK);
  ASSERT_EQ(title(m, 1, "replaced"), ST_OK);
  argument_item clear[2] = {object(0, nullptr), make_int_item(KEY_CLEAR, 1)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_TITLE, 2, clear), ST_OK);
  strings before = events();
  EXPECT_EQ(std::count(before.begin(), before.end(), "note second"), 0);
  ASSERT_EQ(end(m, out), ST_OK);
  strings e = events();
  auto at = [&](const std::string& line) { return std::find(e.begin(), e.end(), line) - e.begin(); };
  EXPECT_LT(at("note first"), at("add_output Table Print.Table"));
  EXPECT_LT(at("end_output Table"), at("note second"));
  EXPECT_LT(at("note second"), static_cast<std::ptrdiff_t>(e.size()));
  EXPECT_EQ(std::count_if(e.begin(), e.end(), [](const std::string& l) { return l.find("titled") != std::string::npos; }), 0);
  EXPECT_EQ(qis::output_manager_of(m)->note_count, 0);
}

TEST_F(manager_test, an_output_whose_template_is_missing_is_neither_broadcast_nor_ended_at_the_agents) {
  open("RECORD");
  void* m = new_manager();
  void* d = data(m);
  argument_item items[4] = {object(0, nullptr), object(0, d), handle(KEY_NAME, "Table"),
                            handle(KEY_TEMPLATE, "No.Such.Template")};
  // The producer goes on: the failure is logged and 0 answered.
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_ADD_OUTPUT, 4, items), ST_OK);
  void* out = items[0].address;
  ASSERT_NE(out, nullptr);
  data_of_[out] = d;
  ASSERT_EQ(end(m, out), ST_OK);
  for (const std::string& line : events()) {
    EXPECT_FALSE(line.starts_with("add_output")) << line;
    EXPECT_FALSE(line.starts_with("end_output")) << line;
  }
  EXPECT_EQ(qis::output_manager_of(m)->current_output, nullptr);
}

// The description an output prints of itself: only an output with a node.
TEST_F(manager_test, an_output_describes_its_name_template_and_place_and_one_without_a_node_nothing) {
  open("RECORD");
  void* m = new_manager();
  void* out = add(m, "My Table");
  ASSERT_NE(out, nullptr);
  auto& messages = host().area<platform::message_state>().raised;
  messages.clear();
  argument_item mask = make_boolean_item(0, true);
  ASSERT_EQ(qis::wobmth(out, nullptr, OM_INFO, 1, &mask), ST_OK);
  strings lines;
  for (const platform::raised_message& r : messages)
    if (r.set == 580) lines.push_back(std::to_string(r.number) + " " + r.text);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "118 Output Added:");
  EXPECT_EQ(lines[1], "119 Name:       'My Table'n");
  EXPECT_EQ(lines[2], "125 Path:       Print.My Table");
  EXPECT_EQ(lines[3], "128 -------------");
  ASSERT_EQ(end(m, out), ST_OK);
  messages.clear();
  void* d = data(m);
  argument_item items[4] = {object(0, nullptr), object(0, d), handle(KEY_NAME, "Hidden"),
                            make_boolean_item(KEY_NO_DIRECTORY_ENTRY, true)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_ADD_OUTPUT, 4, items), ST_OK);
  data_of_[items[0].address] = d;
  ASSERT_EQ(qis::wobmth(items[0].address, nullptr, OM_INFO, 1, &mask), ST_OK);
  EXPECT_TRUE(messages.empty());
  ASSERT_EQ(end(m, items[0].address), ST_OK);
}

// With the session's trace of added outputs on, every output added with a
// place in the results describes itself; without it, none does.
TEST_F(manager_test, the_sessions_output_trace_describes_each_added_output) {
  open("RECORD");
  void* m = new_manager();
  auto& messages = host().area<platform::message_state>().raised;
  for (const bool traced : {false, true}) {
    SCOPED_TRACE(traced ? "traced" : "not traced");
    if (traced) session->flags |= 0x100;
    messages.clear();
    void* out = add(m, traced ? "Shown" : "Quiet");
    ASSERT_NE(out, nullptr);
    strings lines;
    for (const platform::raised_message& r : messages)
      if (r.set == 580 && (r.number == 118 || r.number == 119)) lines.push_back(r.text);
    if (traced)
      EXPECT_EQ(lines, (strings{"Output Added:", "Name:       Shown"}));
    else
      EXPECT_TRUE(lines.empty());
    session->flags &= ~0x100u;
    ASSERT_EQ(end(m, out), ST_OK);
  }
}

// A title's attributes are what its marker gives: the items after it, as
// many as it says, or the list it holds.
TEST_F(manager_test, a_title_takes_the_attributes_its_marker_gives) {
  open("RECORD");
  void* m = new_manager();
  argument_item inner[1] = {handle(KEY_TEXT, "Held")};
  argument_item first[3] = {object(0, nullptr), make_int_item(KEY_440, 1), marker_holding(inner, 1)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_TITLE, 3, first), ST_OK);
  // A count of 1: the item after it is not an attribute of this title.
  argument_item second[5] = {object(0, nullptr), make_int_item(KEY_440, 2), make_int_item(KEY_ATTRIBUTES_FOLLOW, 1),
                             handle(KEY_TEXT, "Counted"), handle(KEY_TEXT, "Extra")};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_TITLE, 5, second), ST_OK);
  void* out = add(m, "Table");
  ASSERT_EQ(end(m, out), ST_OK);
  strings titles;
  for (const std::string& line : events())
    if (line.starts_with("titles")) titles.push_back(line);
  EXPECT_EQ(titles, strings{"titles Held|Counted"});
}

// A note's name longer than a node name is cut to 32 characters: the note
// keeps its path, so exclude lists apply to it, and the temporary node goes.
TEST_F(manager_test, a_note_with_a_long_name_keeps_a_path_the_lists_apply_to_and_leaves_no_node) {
  open("RECORD");
  qis::server_block* sb = qis::server_of(server);
  const std::string cut = "AVeryLongNoteNameThatGoesOnAndOn";  // 32 characters
  qis::path_node* node = nullptr;
  ASSERT_EQ(qis::qisaddp(&node, qis::record_pool(sb), 0, cut.data(), static_cast<std::int32_t>(cut.size()), 0,
                         nullptr, 0, 0, 0),
            ST_OK);
  argument_item exclude[3] = {txt(KEY_DESTINATION, "RECORD"), make_int_item(KEY_SELECT_MODE, 1),
                              make_address_item(KEY_NAME, ITEM_ADDRESS, node)};
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_SEL, 3, exclude), ST_OK);
  void* m = new_manager();
  argument_item plain = handle(KEY_TEXT, "plain");
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_NOTE, 1, &plain), ST_OK);  // begins the step
  host_pool* pool = qis::output_manager_of(m)->manager_pool;
  const std::size_t blocks = platform::pool_blocks(pool);
  const std::string long_name = cut + "ButLonger";
  argument_item named[2] = {handle(KEY_NAME, long_name.c_str()), handle(KEY_TEXT, "long")};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_NOTE, 2, named), ST_OK);
  EXPECT_EQ(platform::pool_blocks(pool), blocks);
  const strings e = events();
  EXPECT_NE(std::find(e.begin(), e.end(), "note plain"), e.end());
  EXPECT_EQ(std::find(e.begin(), e.end(), "note long"), e.end()) << ::testing::PrintToString(e);
}

TEST_F(manager_test, a_new_note_is_justified_left_unless_its_items_say_otherwise) {
  open("RECORD");
  void* m = new_manager();
  void* out = add(m, "Table");
  argument_item plain = handle(KEY_TEXT, "plain");
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_NOTE, 1, &plain), ST_OK);
  argument_item centred[2] = {handle(KEY_TEXT, "centred"), txt(KEY_2343, "c")};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_NOTE, 2, centred), ST_OK);
  qis::manager_block* b = qis::output_manager_of(m);
  ASSERT_EQ(b->note_count, 2);
  strings justification;
  for (std::int32_t i = 0; i < 2; ++i) {
    argument_item get = make_text_item(KEY_2343, nullptr, 0);
    auto* header = static_cast<object_header*>(b->notes[i]);
    ASSERT_EQ(call_cell(header->cls->cells[CELL_GET_ATTRIBUTES], b->notes[i], OM_GET_ATTRIBUTES, 1, &get), ST_OK);
    justification.emplace_back(static_cast<const char*>(get.counted.address), get.counted.length);
  }
  EXPECT_EQ(justification, (strings{"l", "c"}));
  ASSERT_EQ(end(m, out), ST_OK);
}

}  // namespace
