// QIS.MANAGER with the real server, directory, output and data objects and
// the stand-in host's RECORD agent: the events a step sends to its
// destinations, titles and notes, unique output names, the broadcast
// router's select and exclude lists, and the failure paths that must leave
// nothing behind.
#include "output/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data/columns.h"
#include "data/factoid.h"
#include "host/ids.h"
#include "host/kernel_memory.h"
#include "host/host_variables.h"
#include "host/item_store_services.h"
#include "host/kernel_data_access.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "output/output_helper.h"
#include "output/output_object.h"
#include "output/router.h"
#include "output/server.h"
#include "platform/by_groups.h"
#include "platform/data_sets.h"
#include "platform/destination_agents.h"
#include "platform/internal_document.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "platform/options.h"
#include "platform/pools.h"
#include "platform/print_capture.h"
#include "platform/print_options.h"
#include "platform/results_window.h"
#include "platform/supervisor_steps.h"
#include "platform/tasks.h"
#include "platform/object_system.h"
#include "runtime/entry.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "tests/data/collection_stand_in.h"
#include "tests/output/session_server.h"
#include "tests/runtime/qis_fixture.h"

namespace {

using strings = std::vector<std::string>;

// The real server under "qis"; the statement class stays a stand-in.
status_t qis_classes(std::int32_t operation, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  if (name == "server") return qis::qisserv(r);
  return qis_fixture::entry(operation, request);
}

argument_item txt(std::uint16_t key, const char* t) {
  return make_text_item(key, t, static_cast<std::uint16_t>(std::strlen(t)));
}

argument_item object(std::uint16_t key, void* o) { return make_address_item(key, ITEM_OBJECT, o); }

argument_item long_item_of(std::uint16_t key, std::int32_t value) {
  argument_item i = make_int_item(key, value);
  i.type = ITEM_LONG;
  return i;
}

// A text item as producers give names: a handle of the task's string manager.
argument_item handle(std::uint16_t key, const char* t) {
  return make_address_item(key, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(
                                                      qis::qistxt(t, static_cast<std::int32_t>(std::strlen(t)))));
}

// The attribute marker holding its attributes as a list.
argument_item marker_holding(argument_item* list, std::uint16_t n) {
  argument_item marker = make_text_item(KEY_ATTRIBUTES_FOLLOW, nullptr, n);
  marker.type = ITEM_ITEM_LIST;
  marker.counted.address = list;
  return marker;
}

class manager_test : public qis_test {
 protected:
  qis::session_control_block* session = nullptr;
  void* server = nullptr;
  std::vector<void*> managers;

  void SetUp() override {
    qis_test::SetUp();
    ASSERT_EQ(qis::zqisi(), ST_OK);
    platform::register_module_entry(host(), "qis", &qis_classes);
    platform::register_module_entry(host(), "template", &qis_classes);
    platform::register_module_entry(host(), "collection", &data_fixture::collection_entry);
    platform::install_destination_agents(host());
    session = qis::qistini(nullptr);
    ASSERT_NE(session, nullptr);
    server = session->server;
  }
  void TearDown() override {
    for (auto it = managers.rbegin(); it != managers.rend(); ++it) qis::delete_object(*it);
    managers.clear();
    for (void* t : templates_) qis::delete_object(t);
    if (server != nullptr) {
      qis::server_block* b = qis::server_of(server);
      while (b->destinations.next != nullptr) close(b->destinations.next->id);
      end_server();
    }
    qis_test::TearDown();
  }
  void end_server() {
    EXPECT_EQ(session_server::end(session), ST_OK);
    server = nullptr;
  }

  // Opens a destination by keyword; answers its connection id.
  std::int32_t open(const char* keyword) {
    argument_item items[3] = {txt(KEY_DESTINATION, keyword), make_int_item(KEY_HANDLE, 0),
                              object(KEY_RESULT_OBJECT, nullptr)};
    items[1].type = ITEM_LONG;
    EXPECT_EQ(qis::wobmth(server, nullptr, OM_PRESENTATION, 3, items), ST_OK);
    return items[1].value;
  }
  status_t close(std::int32_t id) {
    argument_item items[2] = {make_int_item(KEY_HANDLE, id), make_int_item(KEY_CLEAR, 1)};
    items[0].type = ITEM_LONG;
    return qis::wobmth(server, nullptr, OM_PRESENTATION, 2, items);
  }

  void* new_manager(const char* name = "Print", status_t* status = nullptr) {
    argument_item make[4] = {txt(KEY_FAMILY, "qis"), txt(KEY_CLASS, "manager"), object(KEY_RESULT_OBJECT, nullptr),
                             txt(KEY_NAME, name)};
    status_t st = qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 4, make);
    if (status != nullptr) *status = st;
    if (st_failed(st)) return nullptr;
    managers.push_back(make[2].address);
    return make[2].address;
  }
  status_t drop(void* manager) {
    auto it = std::find(managers.begin(), managers.end(), manager);
    if (it != managers.end()) managers.erase(it);
    return qis::delete_object(manager);
  }

  // A data object with one integer column "X" read from value_.
  void* data(void* manager) {
    argument_item make[3] = {txt(0, "qis"), txt(0, "data"), object(0, nullptr)};
    EXPECT_EQ(qis::wobmth(manager, nullptr, OM_NEW_INSTANCE, 3, make), ST_OK);
    void* d = make[2].address;
    argument_item col[3] = {make_int_item(KEY_TYPE, 3), make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &value_),
                            make_address_item(KEY_NAME, ITEM_TEXT_HANDLE,
                                              const_cast<qis::text_handle_data*>(qis::qistxt("X", 1)))};
    EXPECT_EQ(qis::wobmth(d, nullptr, OM_NEW_COL, 3, col), ST_OK);
    EXPECT_EQ(qis::wobmth(d, nullptr, OM_INIT, 0, nullptr), ST_OK);
    return d;
  }
  void* table_template() {
    argument_item make[3] = {txt(KEY_FAMILY, "template"), txt(KEY_CLASS, "table"),
                             object(KEY_RESULT_OBJECT, nullptr)};
    EXPECT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 3, make), ST_OK);
    templates_.push_back(make[2].address);
    return make[2].address;
  }
  // Adds an output named name over a new data object; answers the output.
  void* add(void* manager, const char* name, std::vector<argument_item> more = {}) {
    void* d = data(manager);
    std::vector<argument_item> items = {object(0, nullptr), object(0, d), handle(KEY_NAME, name),
                                        object(KEY_TEMPLATE, table_template())};
    items.insert(items.end(), more.begin(), more.end());
    EXPECT_EQ(qis::wobmth(manager, nullptr, OM_ADD_OUTPUT, static_cast<std::int32_t>(items.size()), items.data()),
              ST_OK);
    data_of_[items[0].address] = d;
    return items[0].address;
  }
  status_t end(void* manager, void* output) {
    void* d = data_of_[output];
    if (d != nullptr) {
      EXPECT_EQ(qis::wobmth(d, nullptr, OM_TERM, 0, nullptr), ST_OK);
    }
    argument_item item = object(0, output);
    return qis::wobmth(manager, nullptr, OM_END_OUTPUT, 1, &item);
  }
  status_t title(void* manager, std::int32_t number, const char* t) {
    argument_item items[4] = {object(0, nullptr), make_int_item(KEY_440, number),
                              make_int_item(KEY_ATTRIBUTES_FOLLOW, 0),
                              make_address_item(KEY_TEXT, ITEM_TEXT_HANDLE,
                                                const_cast<qis::text_handle_data*>(qis::qistxt(t, static_cast<std::int32_t>(std::strlen(t)))))};
    return qis::wobmth(manager, nullptr, OM_TITLE, number > 0 ? 4 : 4, items);
  }
  strings events() { return platform::agents_of(host()).record; }
  void forget_events() { platform::agents_of(host()).record.clear(); }

  std::int32_t value_ = 0;
  std::vector<void*> templates_;
  std::map<void*, void*> data_of_;
};

TEST_F(manager_test, the_first_output_of_a_step_begins_it_then_reaches_the_agent) {
  open("RECORD");
  status_t made = ST_OK;
  void* m = new_manager("Print", &made);
  ASSERT_NE(m, nullptr) << std::hex << made;
  ASSERT_EQ(title(m, 1, "Class"), ST_OK);
  void* out = add(m, "Table");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(end(m, out), ST_OK);
  EXPECT_EQ(drop(m), ST_OK);
  EXPECT_EQ(events(), (strings{"init Print", "node_added Print", "titles Class", "node_added Print.Table",
                               "add_output Table Print.Table", "end_output Table", "node_closed Print.Table", "node_closed Print",
                               "term"}));
}

}  // namespace

namespace {

TEST_F(manager_test, two_outputs_named_alike_in_one_step_get_distinct_names) {
  open("RECORD");
  void* m = new_manager();
  void* first = add(m, "Table");
  void* second = add(m, "Table");
  ASSERT_EQ(end(m, second), ST_OK);
  ASSERT_EQ(end(m, first), ST_OK);
  const strings e = events();
  strings added;
  for (const std::string& line : e)
    if (line.starts_with("add_output ")) added.push_back(line);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0], "add_output Table Print.Table");
  EXPECT_NE(added[1], added[0]);
  EXPECT_TRUE(added[1].starts_with("add_output Table")) << added[1];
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
  // A title given as a note while the output is current waits as well.
  argument_item titled[5] = {object(0, nullptr), make_int_item(KEY_440, 1), make_boolean_item(KEY_NOTE, true),
                             make_int_item(KEY_ATTRIBUTES_FOLLOW, 0), handle(KEY_TEXT, "titled")};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_TITLE, 5, titled), ST_OK);
  strings before = events();
  EXPECT_EQ(std::count(before.begin(), before.end(), "note second"), 0);
  EXPECT_EQ(std::count(before.begin(), before.end(), "note titled"), 0);
  ASSERT_EQ(end(m, out), ST_OK);
  strings e = events();
  auto at = [&](const std::string& line) { return std::find(e.begin(), e.end(), line) - e.begin(); };
  EXPECT_LT(at("note first"), at("add_output Table Print.Table"));
  EXPECT_LT(at("end_output Table"), at("note second"));
  EXPECT_LT(at("note second"), at("note titled"));
  EXPECT_LT(at("note titled"), static_cast<std::ptrdiff_t>(e.size()));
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

TEST_F(manager_test, a_manager_that_cannot_connect_leaves_the_task_block_and_nothing_behind) {
  end_server();
  status_t st = ST_OK;
  EXPECT_EQ(new_manager("Print", &st), nullptr);
  EXPECT_EQ(st, ST_FAIL);
  qis::task_control_block* tcb = qis::qisilcb(nullptr, 1);
  ASSERT_NE(tcb, nullptr);
  EXPECT_EQ(tcb->output_manager, nullptr);
}

TEST_F(manager_test, producers_of_a_task_share_the_manager_and_a_forced_delete_does_not_pull_it_away) {
  void* first = new_manager();
  void* second = new_manager();
  ASSERT_EQ(first, second);
  managers.pop_back();
  qis::manager_block* b = qis::output_manager_of(first);
  EXPECT_EQ(b->references, 2);
  argument_item forced = make_boolean_item(KEY_TMPL_FLAG_573, true);
  auto* header = static_cast<object_header*>(first);
  EXPECT_EQ(call_cell(header->cls->cells[CELL_DELETE], first, OM_DELETE, 1, &forced), ST_WRONG_STATE);
  EXPECT_EQ(b->references, 1);
  EXPECT_EQ(qis::qisilcb(nullptr, 1)->output_manager, first);
}

TEST_F(manager_test, a_by_group_step_puts_each_group_in_a_folder_of_its_own) {
  open("RECORD");
  void* m = new_manager();
  for (const char* line : {"Sex=F", "Sex=M"}) {
    argument_item begin[2] = {txt(KEY_LABEL, line), make_int_item(0, 1)};
    ASSERT_EQ(qis::wobmth(m, nullptr, OM_BYGROUP, 2, begin), ST_OK);
    void* out = add(m, "Table");
    ASSERT_EQ(end(m, out), ST_OK);
    argument_item finish[2] = {txt(KEY_LABEL, line), make_int_item(0, 0)};
    ASSERT_EQ(qis::wobmth(m, nullptr, OM_BYGROUP, 2, finish), ST_OK);
  }
  EXPECT_EQ(drop(m), ST_OK);
  EXPECT_EQ(events(),
            (strings{"init Print", "node_added Print", "bygroup", "page", "add_output _bygroup_",
                     "node_added Print.ByGroup1", "node_added Print.ByGroup1.Table", "add_output Table Print.ByGroup1.Table",
                     "end_output Table", "node_closed Print.ByGroup1.Table", "end_output _bygroup_",
                     "node_closed Print.ByGroup1", "bygroup", "page", "add_output _bygroup_", "node_added Print.ByGroup2",
                     "node_added Print.ByGroup2.Table2", "add_output Table2 Print.ByGroup2.Table2", "end_output Table2",
                     "node_closed Print.ByGroup2.Table2", "end_output _bygroup_", "node_closed Print.ByGroup2",
                     "node_closed Print", "term"}));
}

}  // namespace

namespace {

class output_helper_test : public manager_test {
 protected:
  void* helper(void* manager, std::vector<argument_item> more) {
    std::vector<argument_item> items = {txt(0, "qis"), txt(0, "output_helper"), object(0, nullptr)};
    items.insert(items.end(), more.begin(), more.end());
    EXPECT_EQ(qis::wobmth(manager, nullptr, OM_NEW_INSTANCE, static_cast<std::int32_t>(items.size()), items.data()),
              ST_OK);
    return items[2].address;
  }
  status_t put(void* h, std::int32_t v) {
    value_ = v;
    return qis::wobmth(h, nullptr, OM_PUT, 0, nullptr);
  }
  status_t by(void* m, std::int32_t begin) {
    argument_item items[2] = {txt(KEY_LABEL, "G"), make_int_item(0, begin)};
    return qis::wobmth(m, nullptr, OM_BYGROUP, 2, items);
  }
  std::int32_t count(const std::string& prefix) {
    std::int32_t n = 0;
    for (const std::string& line : events()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

TEST_F(output_helper_test, two_by_groups_of_rows_give_two_outputs_over_one_data_object) {
  open("RECORD");
  void* m = new_manager();
  void* h = helper(m, {handle(KEY_NAME, "Rows"), object(KEY_TEMPLATE, table_template())});
  qis::helper_block* b = qis::helper_of(h);
  ASSERT_NE(b->data, nullptr);
  argument_item col[3] = {make_int_item(KEY_TYPE, 3), make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &value_),
                          handle(KEY_NAME, "X")};
  ASSERT_EQ(qis::wobmth(h, nullptr, OM_NEW_COL, 3, col), ST_OK);
  void* data = b->data;
  ASSERT_EQ(by(m, 1), ST_OK);
  ASSERT_EQ(put(h, 1), ST_OK);
  ASSERT_EQ(put(h, 2), ST_OK);
  ASSERT_EQ(by(m, 0), ST_OK);  // the manager tells the helper: its output ends
  EXPECT_EQ(count("end_output Rows"), 1);
  ASSERT_EQ(by(m, 1), ST_OK);
  ASSERT_EQ(put(h, 3), ST_OK);
  EXPECT_EQ(b->data, data);
  EXPECT_EQ(count("add_output Rows"), 2);
  ASSERT_EQ(qis::delete_object(h), ST_OK);  // ends the second output
  EXPECT_EQ(count("end_output Rows"), 2);
  ASSERT_EQ(by(m, 0), ST_OK);
  // The helper no longer hears of the manager's events.
  EXPECT_EQ(drop(m), ST_OK);
}

TEST_F(output_helper_test, a_helper_deleted_before_any_row_adds_nothing_and_leaves_a_producer_data_object_alone) {
  open("RECORD");
  void* m = new_manager();
  // Its own data object goes with it.
  void* own = helper(m, {handle(KEY_NAME, "Rows")});
  ASSERT_EQ(qis::delete_object(own), ST_OK);
  // A data object the producer gave stays the producer's, not terminated.
  void* given = data(m);
  void* h = helper(m, {object(KEY_DATA_OBJECT, given)});
  EXPECT_EQ(qis::helper_of(h)->own_data, 0);
  ASSERT_EQ(qis::delete_object(h), ST_OK);
  EXPECT_EQ(count("add_output"), 0);
  // Still alive and open: the producer puts and terminates it.
  EXPECT_EQ(qis::wobmth(given, nullptr, OM_PUT, 0, nullptr), ST_OK);
  EXPECT_EQ(qis::wobmth(given, nullptr, OM_TERM, 0, nullptr), ST_OK);
}

TEST_F(output_helper_test, the_manager_going_first_deletes_its_helpers) {
  void* m = new_manager();
  void* h = helper(m, {handle(KEY_NAME, "Rows")});
  ASSERT_NE(h, nullptr);
  // No delete of h here: the manager's deletion tells it to go, and the
  // fixture's leak check finds nothing of it left.
  EXPECT_EQ(drop(m), ST_OK);
}

}  // namespace

namespace {

TEST_F(manager_test, a_step_refused_by_the_name_lock_begins_with_its_run_folder_once_the_lock_is_free) {
  open("RECORD");
  qis::server_block* sb = qis::server_of(server);
  void* m = new_manager();
  qis::manager_block* b = qis::output_manager_of(m);
  sb->lock_holder = 999;  // another connection's step holds the name lock
  void* refused = add(m, "Table");
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(b->step_state, 0);
  EXPECT_EQ(b->directory, nullptr);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(end(m, refused), ST_OK);  // the producer terminates its data object; nothing to end
  sb->lock_holder = 0;
  void* out = add(m, "Table");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(b->step_state, 1);
  ASSERT_NE(b->run_folder, nullptr);
  ASSERT_EQ(end(m, out), ST_OK);
  const strings e = events();
  ASSERT_GE(e.size(), 3u);
  EXPECT_EQ(e[0], "init Print");
  EXPECT_EQ(e[1], "node_added Print");
}

}  // namespace

namespace {

// An output-data-set destination that only joins the server.
status_t ds_new(void* object, const method_context* context, std::int32_t, std::int32_t count, argument_item* items) {
  status_t st = call_cell(context->parent->cells[CELL_NEW], object, OM_NEW, count, items);
  if (st_failed(st)) return st;
  argument_item c[4] = {make_address_item(0, ITEM_OBJECT, items[0].address), {}, {}, {}};
  return qis::wobmth(qis::qisggcb(nullptr)->server, nullptr, OM_CONNECT_DEST, 4, c);
}
status_t ds_any(void*, const method_context*, std::int32_t, std::int32_t, argument_item*) { return ST_OK; }
// Ends as agents end: out of the server, then gone.
status_t ds_end(void* object, const method_context*, std::int32_t, std::int32_t, argument_item*) {
  qis::server_block* sb = qis::server_of(qis::qisggcb(nullptr)->server);
  for (qis::destination_record* r = sb->destinations.next; r != nullptr; r = r->next)
    if (r->object == object) {
      argument_item leave = make_int_item(0, r->id);
      qis::wobmth(qis::qisggcb(nullptr)->server, nullptr, OM_DISCONNECT_DEST, 1, &leave);
      break;
    }
  return call_cell(static_cast<object_header*>(object)->cls->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
}

TEST_F(manager_test, reach_queries_answer_by_kinds_names_and_patterns) {
  open("RECORD");   // kind 0x10000
  open("LISTING");  // kind 0x10
  void* m = new_manager();
  struct query_case {
    const char* what;
    std::vector<argument_item> state;
    bool reached;
  };
  const std::string long_pattern(300, '*');
  const query_case cases[] = {
      {"default kinds", {}, true},
      {"listing kind", {long_item_of(KEY_DEST, 0x10)}, true},
      {"kind 4 only", {long_item_of(KEY_DEST, 0x4)}, false},
      {"kind 4 inverted", {long_item_of(KEY_DEST, 0x4), make_boolean_item(KEY_INVERT, true)}, true},
  };
  for (const query_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<argument_item> items = c.state;
    items.push_back(txt(KEY_NAME, "Table"));
    items.push_back(make_int_item(KEY_2532, 0));
    ASSERT_EQ(qis::wobmth(m, nullptr, OM_QUERY_LIST, static_cast<std::int32_t>(items.size()), items.data()), ST_OK);
    EXPECT_EQ(items.back().type, ITEM_BOOLEAN);
    EXPECT_EQ(items.back().boolean.bit != 0, c.reached);
  }
  // A complemented mask stays complemented for the later queries of the
  // same call.
  std::vector<argument_item> twice = {long_item_of(KEY_DEST, 0x4), make_boolean_item(KEY_INVERT, true),
                                      txt(KEY_NAME, "Table"),      make_int_item(KEY_2532, 0),
                                      txt(KEY_NAME, "Table"),      make_int_item(KEY_2386, 0)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_QUERY_LIST, static_cast<std::int32_t>(twice.size()), twice.data()), ST_OK);
  EXPECT_NE(twice[3].boolean.bit, 0);
  EXPECT_NE(twice[5].boolean.bit, 0);
  // A pattern over 256 characters is refused: logged, the producer goes on,
  // the query item is left as it was.
  std::vector<argument_item> refused = {make_text_item(KEY_3103, long_pattern.data(), 300), make_int_item(KEY_2532, 7)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_QUERY_LIST, 2, refused.data()), ST_OK);
  EXPECT_EQ(refused[1].type, ITEM_INT);
  EXPECT_EQ(refused[1].value, 7);
}

TEST_F(manager_test, agents_are_found_by_name_or_id_and_the_image_type_is_the_managers_own_copy) {
  const std::int32_t id = open("RECORD");
  void* m = new_manager();
  argument_item by_name[2] = {txt(0, "RECORD"), object(0, nullptr)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_GET_QIA, 2, by_name), ST_OK);
  EXPECT_NE(by_name[1].address, nullptr);
  argument_item by_id[2] = {long_item_of(0, id), object(0, nullptr)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_GET_QIA, 2, by_id), ST_OK);
  EXPECT_EQ(by_id[1].address, by_name[1].address);
  argument_item none[2] = {long_item_of(0, -1), object(0, nullptr)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_GET_QIA, 2, none), ST_OK);
  EXPECT_EQ(none[1].address, nullptr);

  argument_item answer[1] = {};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_QUERY, 1, answer), ST_OK);
  EXPECT_EQ(answer[0].counted.length, 0);  // no HTML destination connected
  session->session_flags |= 0x2;
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_QUERY, 1, answer), ST_OK);
  session->session_flags &= ~0x2u;
  ASSERT_EQ(answer[0].counted.length, 3);
  EXPECT_EQ(std::string(static_cast<const char*>(answer[0].counted.address), 3), "GIF");
  EXPECT_EQ(answer[0].counted.address, qis::output_manager_of(m)->image_answer);
}

TEST_F(manager_test, an_output_data_set_request_opens_ds_and_gives_the_callers_item_back) {
  platform::define_host_class(
      host(), "DS", "QIA", 8,
      {{OM_NEW, &ds_new}, {OM_PRESENTATION, &ds_any}, {OM_DATASET, &ds_any}, {OM_QIA_458, &ds_end}});
  void* m = new_manager();
  argument_item items[2] = {handle(0, "Out"), txt(KEY_LABEL, "the output data set")};
  const argument_item given = items[0];
  EXPECT_EQ(qis::wobmth(m, nullptr, OM_DATASET, 2, items), ST_OK);
  EXPECT_EQ(items[0].key, given.key);
  EXPECT_EQ(items[0].type, given.type);
  EXPECT_EQ(items[0].address, given.address);
  // The DS destination was opened for it.
  EXPECT_EQ(qis::server_of(server)->destinations.next != nullptr, true);
}

}  // namespace

namespace {

TEST_F(manager_test, groups_open_folders_under_the_current_node_and_run_groups_beside_the_last) {
  open("RECORD");
  void* m = new_manager();
  argument_item run[1] = {make_boolean_item(KEY_PAGE, false)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_RUN_GROUP, 1, run), ST_OK);
  argument_item details[3] = {txt(KEY_NAME, "Details"), make_address_item(KEY_SCALAR, ITEM_TEXT_HANDLE, nullptr),
                              object(KEY_RESULT_OBJECT, nullptr)};
  details[1] = handle(KEY_SCALAR, "N");
  argument_item with_value[4] = {details[0], details[1], make_int_item(KEY_VALUE, 19), details[2]};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_GROUP, 4, with_value), ST_OK);
  EXPECT_EQ(with_value[3].address, qis::output_manager_of(m)->directory);
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_RUN_GROUP, 1, run), ST_OK);
  strings added;
  for (const std::string& line : events())
    if (line.starts_with("node_added")) added.push_back(line);
  EXPECT_EQ(added, (strings{"node_added Print", "node_added Print.RUN", "node_added Print.RUN.Details",
                            "node_added Print.RUN"}));
}

TEST_F(manager_test, a_group_scalar_value_without_a_name_is_refused_and_leaves_nothing) {
  void* m = new_manager();
  const std::size_t objects = platform::live_objects(host());
  // The first value makes the collection; the second value's scalar has
  // no name.
  argument_item items[4] = {handle(KEY_SCALAR, "N"), make_int_item(KEY_VALUE, 1),
                            make_address_item(KEY_SCALAR, ITEM_TEXT_HANDLE, nullptr), make_int_item(KEY_VALUE, 2)};
  EXPECT_EQ(qis::wobmth(m, nullptr, OM_GROUP, 4, items), ST_BAD_ARGUMENT);
  EXPECT_EQ(platform::live_objects(host()), objects);
  EXPECT_EQ(qis::output_manager_of(m)->directory, nullptr);
}

}  // namespace

namespace {

TEST_F(output_helper_test, a_by_group_event_cast_by_the_producer_reaches_the_helper_unless_suspended) {
  open("RECORD");
  void* m = new_manager();
  void* h = helper(m, {handle(KEY_NAME, "Rows"), object(KEY_TEMPLATE, table_template())});
  argument_item col[3] = {make_int_item(KEY_TYPE, 3), make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &value_),
                          handle(KEY_NAME, "X")};
  ASSERT_EQ(qis::wobmth(h, nullptr, OM_NEW_COL, 3, col), ST_OK);
  ASSERT_EQ(put(h, 1), ST_OK);
  argument_item suspend[1] = {make_int_item(KEY_BYGROUP_SUSPEND, 1)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_BYGROUP, 1, suspend), ST_OK);
  argument_item cast[2] = {make_int_item(0, OM_BYGROUP), make_int_item(KEY_EVENT, OM_BYGROUP)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_BYCAST, 2, cast), ST_OK);
  EXPECT_EQ(count("end_output"), 0);
  suspend[0].value = 0;
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_BYGROUP, 1, suspend), ST_OK);
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_BYCAST, 2, cast), ST_OK);
  EXPECT_EQ(count("end_output"), 1);
  ASSERT_EQ(qis::delete_object(h), ST_OK);
  EXPECT_EQ(count("end_output"), 1);  // nothing open was left to end
}

}  // namespace

namespace {

TEST_F(manager_test, the_end_of_a_run_marks_the_selections_no_output_matched) {
  open("RECORD");
  qis::server_block* sb = qis::server_of(server);
  void* m = new_manager();
  auto select = [&](const char* name) {
    qis::path_node* node = nullptr;
    EXPECT_EQ(qis::qisaddp(&node, qis::record_pool(sb), 0, name, static_cast<std::int32_t>(std::strlen(name)), 0,
                           nullptr, 0, 0, 0),
              ST_OK);
    argument_item items[3] = {txt(KEY_DESTINATION, "RECORD"), make_int_item(KEY_SELECT_MODE, 0),
                              make_address_item(KEY_NAME, ITEM_ADDRESS, node)};
    EXPECT_EQ(qis::wobmth(server, nullptr, OM_SEL, 3, items), ST_OK);
  };
  select("Table");
  select("Other");
  void* out = add(m, "Table");
  ASSERT_EQ(end(m, out), ST_OK);
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_END_RUN, 0, nullptr), ST_OK);
  std::map<std::string, std::int32_t> used;
  for (qis::selection_entry* e = sb->destinations.next->selections.first; e != nullptr; e = e->next)
    used[std::string(e->path->name(), static_cast<std::size_t>(e->path->name_length))] = e->used;
  EXPECT_EQ(used, (std::map<std::string, std::int32_t>{{"Other", -1}, {"Table", 1}}));
  EXPECT_EQ(qis::output_manager_of(m)->output_added, 0);
  EXPECT_EQ(events().back(), "end_run");
}

TEST_F(manager_test, a_second_by_group_begun_without_an_end_closes_the_first_folder) {
  open("RECORD");
  void* m = new_manager();
  for (const char* line : {"A", "B"}) {
    argument_item begin[2] = {txt(KEY_LABEL, line), make_int_item(0, 1)};
    ASSERT_EQ(qis::wobmth(m, nullptr, OM_BYGROUP, 2, begin), ST_OK);
  }
  argument_item finish[2] = {txt(KEY_LABEL, "B"), make_int_item(0, 0)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_BYGROUP, 2, finish), ST_OK);
  strings folders;
  for (const std::string& line : events())
    if (line.find("ByGroup") != std::string::npos) folders.push_back(line);
  EXPECT_EQ(folders, (strings{"node_added Print.ByGroup1", "node_closed Print.ByGroup1", "node_added Print.ByGroup2",
                              "node_closed Print.ByGroup2"}));
}

}  // namespace

namespace {

// Line-printer capture and BY-group headings: the manager's own outputs.
class capture_test : public manager_test {
 protected:
  status_t begin_capture(void* m, qis::capture_record** cell) {
    argument_item items[1] = {make_address_item(KEY_ADDRESS, ITEM_ADDRESS, cell)};
    return qis::wobmth(m, nullptr, OM_BATCH_BEGIN, 1, items);
  }
  status_t end_capture(void* m) { return qis::wobmth(m, nullptr, OM_BATCH_END, 0, nullptr); }
  std::vector<std::string> printed() { return host().area<platform::log_state>().lines[1]; }
  status_t by(void* m, const char* line, std::int32_t begin) {
    argument_item items[2] = {txt(KEY_LABEL, line), make_int_item(0, begin)};
    return qis::wobmth(m, nullptr, OM_BYGROUP, 2, items);
  }
  void fail_after(std::int64_t n) { host().area<platform::pool_state>().fail_after = n; }
};

TEST_F(capture_test, captured_listing_lines_become_the_rows_of_one_batch_output_table) {
  open("RECORD");
  open("LISTING");
  void* m = new_manager();
  qis::capture_record* cell = nullptr;
  ASSERT_EQ(begin_capture(m, &cell), ST_OK);
  ASSERT_NE(cell, nullptr);
  // No destination of the listing's kind is open: the host's own listing is off.
  EXPECT_EQ(platform::print_option(host(), 1, 35), 1);
  platform::print_listing_line(host(), platform::LINE_TEXT, "first line");
  platform::print_listing_line(host(), platform::LINE_TEXT, "  second");
  EXPECT_TRUE(printed().empty());
  ASSERT_EQ(end_capture(m), ST_OK);
  EXPECT_EQ(cell, nullptr);
  EXPECT_EQ(platform::print_option(host(), 1, 35), 0);
  EXPECT_FALSE(platform::print_capture_active(host()));
  strings outputs;
  for (const std::string& line : events())
    if (line.starts_with("add_output") || line.starts_with("end_output")) outputs.push_back(line);
  EXPECT_EQ(outputs, (strings{"add_output BatchOutput Print.BatchOutput", "end_output BatchOutput"}));
  EXPECT_NE(platform::agents_of(host()).listing.find("first line\n  second\n"), std::string::npos)
      << platform::agents_of(host()).listing;
  // After the capture the host's listing is the host's again.
  platform::print_listing_line(host(), platform::LINE_TEXT, "after");
  EXPECT_EQ(printed(), strings{"after"});
}

TEST_F(capture_test, a_capture_without_lines_makes_no_output_and_an_add_or_a_note_ends_the_capture) {
  open("RECORD");
  void* m = new_manager();
  qis::capture_record* cell = nullptr;
  ASSERT_EQ(begin_capture(m, &cell), ST_OK);
  platform::print_listing_line(host(), platform::LINE_PAGE, "");
  ASSERT_EQ(end_capture(m), ST_OK);
  for (const std::string& line : events()) EXPECT_FALSE(line.starts_with("add_output")) << line;
  ASSERT_EQ(begin_capture(m, &cell), ST_OK);
  platform::print_listing_line(host(), platform::LINE_TEXT, "captured");
  void* out = add(m, "Table");
  EXPECT_EQ(cell, nullptr);
  EXPECT_EQ(qis::output_manager_of(m)->capture, nullptr);
  ASSERT_EQ(end(m, out), ST_OK);
  ASSERT_EQ(begin_capture(m, &cell), ST_OK);
  argument_item note = handle(KEY_TEXT, "a note");
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_NOTE, 1, &note), ST_OK);
  EXPECT_EQ(cell, nullptr);
  EXPECT_FALSE(platform::print_capture_active(host()));
}

TEST_F(capture_test, a_capture_no_destination_takes_leaves_its_lines_on_the_host_listing) {
  open("RECORD");
  qis::server_block* sb = qis::server_of(server);
  void* m = new_manager();
  sb->lock_holder = 999;  // another connection's step holds the name lock: the output is refused
  qis::capture_record* cell = nullptr;
  ASSERT_EQ(begin_capture(m, &cell), ST_OK);
  platform::print_listing_line(host(), platform::LINE_TEXT, "kept");
  platform::print_listing_line(host(), platform::LINE_TEXT, "also kept");
  EXPECT_EQ(printed(), (strings{"kept", "also kept"}));
  // The refusal is reported once (the add reports it), at the line whose
  // add it refused.
  const auto& raised = host().area<platform::message_state>().raised;
  EXPECT_EQ(std::count_if(raised.begin(), raised.end(),
                          [](const platform::raised_message& r) { return r.status == static_cast<status_t>(0x8012209E); }),
            1);
  ASSERT_EQ(end_capture(m), ST_OK);
  sb->lock_holder = 0;
}

TEST_F(capture_test, a_by_group_puts_its_line_into_a_heading_output_that_ends_with_the_group) {
  open("RECORD");
  void* m = new_manager();
  ASSERT_EQ(by(m, "Sex=F", 1), ST_OK);
  qis::manager_block* b = qis::output_manager_of(m);
  ASSERT_NE(b->bygroup_data, nullptr);
  ASSERT_NE(b->bygroup_output, nullptr);
  ASSERT_EQ(by(m, "Sex=F", 0), ST_OK);
  EXPECT_EQ(b->bygroup_data, nullptr);
  EXPECT_EQ(b->bygroup_output, nullptr);
  EXPECT_EQ(b->bygroup_pool, nullptr);
  EXPECT_EQ(events(), (strings{"init Print", "node_added Print", "bygroup", "page", "add_output _bygroup_",
                               "node_added Print.ByGroup1", "end_output _bygroup_", "node_closed Print.ByGroup1"}));
}

// Each allocation of a BY group's beginning fails in turn: whatever the
// beginning made, the group's end takes it back, and a heading output that
// could not be made does not keep the folder open.
TEST_F(capture_test, every_failure_while_a_by_group_begins_leaves_nothing_behind) {
  open("RECORD");
  bool refused_heading = false;
  for (std::int64_t n = 0; n < 400; ++n) {
    void* m = new_manager();
    ASSERT_NE(m, nullptr);
    qis::manager_block* b = qis::output_manager_of(m);
    fail_after(n);
    status_t st = by(m, "G", 1);
    fail_after(-1);
    if (b->bygroup_data != nullptr && b->bygroup_output == nullptr) refused_heading = true;
    const bool whole = !st_failed(st) && b->bygroup_output != nullptr && b->bygroup_folder != nullptr;
    by(m, "G", 0);
    EXPECT_EQ(b->bygroup_data, nullptr) << n;
    EXPECT_EQ(b->bygroup_pool, nullptr) << n;
    EXPECT_EQ(b->bygroup_folder, nullptr) << n;
    drop(m);
    if (whole) break;
  }
  EXPECT_TRUE(refused_heading);
}

TEST_F(capture_test, every_failure_while_a_capture_runs_leaves_nothing_behind) {
  open("RECORD");
  for (std::int64_t n = 0; n < 400; ++n) {
    void* m = new_manager();
    ASSERT_NE(m, nullptr);
    qis::capture_record* cell = nullptr;
    fail_after(n);
    status_t st = begin_capture(m, &cell);
    platform::print_listing_line(host(), platform::LINE_TEXT, "line");
    fail_after(-1);
    const bool whole = !st_failed(st) && qis::output_manager_of(m)->capture != nullptr &&
                       qis::output_manager_of(m)->capture->output != nullptr;
    if (n % 2 == 0) end_capture(m);  // otherwise the manager's deletion ends it
    drop(m);
    EXPECT_EQ(cell, nullptr) << n;
    EXPECT_FALSE(platform::print_capture_active(host())) << n;
    if (whole) break;
  }
}

}  // namespace

namespace {

// An output persisted through an item store and restored into a new output
// object; the store holds the output's part, the data object's reference
// and, in the store's own data directory, the data object's copy.
class output_store_test : public manager_test {
 protected:
  void SetUp() override {
    manager_test::SetUp();
    ASSERT_EQ(store_.start(host()), ST_OK);
    ASSERT_EQ(store_.create(), ST_OK);
  }
  void TearDown() override {
    store_.stop(host());
    manager_test::TearDown();
  }
  void* string_table(void* manager, void* directory, std::int32_t mode) {
    argument_item open[4] = {make_address_item(0, ITEM_ADDRESS, nullptr), make_address_item(0, ITEM_ADDRESS, directory),
                             txt(0, "_strings_"), make_int_item(0, mode)};
    EXPECT_EQ(qis::wobmth(manager, nullptr, OM_STRING_TABLE, 4, open), ST_OK);
    return open[0].address;
  }
  void drop_table(void* manager, void* table) {
    argument_item t = make_address_item(0, ITEM_ADDRESS, table);
    EXPECT_EQ(qis::wobmth(manager, nullptr, OM_DEL_STRING_TABLE, 1, &t), ST_OK);
  }
  // A bare output in a pool of its own, as a reader of a store makes it.
  void* bare_output(qis::manager_block* mb, host_pool** pool) {
    EXPECT_EQ(host::wmrpc(pool, mb->task_pool, 1024, 1024, 128), ST_OK);
    argument_item make[3] = {object(0, nullptr), make_address_item(KEY_POOL, ITEM_ADDRESS, *pool),
                             object(KEY_STRING_MANAGER, mb->string_manager)};
    EXPECT_EQ(call_cell(mb->output_class->cells[CELL_NEW], mb->output_class, OM_NEW, 3, make), ST_OK);
    return make[0].address;
  }
  void drop_output(void* output, host_pool* pool) {
    argument_item del = make_address_item(0, ITEM_ADDRESS, pool);
    EXPECT_EQ(call_cell(qis::output_manager_of(managers.front())->output_class->cells[CELL_DELETE], output, OM_DELETE, 1,
                        &del),
              ST_OK);
  }
  qis_fixture::test_store store_;
};

TEST_F(output_store_test, an_output_comes_back_from_a_store_with_its_texts_scalars_and_data_object) {
  void* m = new_manager();
  qis::manager_block* mb = qis::output_manager_of(m);
  void* d = data(m);
  argument_item items[8] = {object(0, nullptr), object(0, d), handle(KEY_NAME, "Table"),
                            handle(KEY_OUTPUT_VIEW, "TABLE_VIEW"), txt(KEY_426, "extra text"),
                            handle(KEY_SCALAR, "N"), make_int_item(KEY_VALUE, 12), handle(KEY_310, "Second")};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_ADD_OUTPUT, 8, items), ST_OK);
  void* out = items[0].address;
  ASSERT_NE(out, nullptr);
  data_of_[out] = d;

  void* dir = nullptr;
  std::int32_t number = -1;
  ASSERT_EQ(host::xysopen(store_.root, &dir, "_out_", 5, &number, 4, 2, nullptr), ST_OK);
  void* data_dir = nullptr;
  std::int32_t data_number = -1;
  ASSERT_EQ(host::xysopen(dir, &data_dir, "_data_", 6, &data_number, 4, 2, nullptr), ST_OK);
  ASSERT_EQ(host::xysclos(data_dir, 1), ST_OK);
  void* table = string_table(mb->string_manager, dir, 8);
  ASSERT_NE(table, nullptr);
  void* item = nullptr;
  ASSERT_EQ(host::xysopen(dir, &item, "output", 6, nullptr, 16, 2, nullptr), ST_OK);
  argument_item persist[2] = {make_address_item(0, ITEM_ADDRESS, item), make_address_item(0, ITEM_ADDRESS, table)};
  ASSERT_EQ(qis::wobmth(out, nullptr, OM_PERSIST_YOURSELF, 2, persist), ST_OK);
  ASSERT_EQ(qis::qisstob(item, d, nullptr), ST_OK);
  ASSERT_EQ(host::xysclos(item, 1), ST_OK);
  drop_table(mb->string_manager, table);
  argument_item copy[4] = {object(0, m), make_address_item(0, ITEM_ADDRESS, store_.root),
                           object(0, mb->string_manager), make_int_item(0, 0)};
  ASSERT_EQ(qis::wobmth(d, nullptr, OM_PERSIST, 4, copy), ST_OK);
  ASSERT_EQ(host::xysclos(dir, 1), ST_OK);
  ASSERT_EQ(end(m, out), ST_OK);

  ASSERT_EQ(host::xysopen(store_.root, &dir, "_out_", 5, &number, 4, 1, nullptr), ST_OK);
  table = string_table(mb->string_manager, dir, qis::TABLE_READ);
  ASSERT_NE(table, nullptr);
  host::item_attribute_block cursor{};
  ASSERT_EQ(host::xysopen(dir, &item, "output", 6, nullptr, 16, 0x40001, &cursor), ST_OK);
  cursor.generations = 0;
  host_pool* pool = nullptr;
  void* restored = bare_output(mb, &pool);
  ASSERT_NE(restored, nullptr);
  argument_item restore[7] = {make_address_item(0, ITEM_ADDRESS, &cursor), make_address_item(0, ITEM_ADDRESS, table),
                              make_address_item(0, ITEM_ADDRESS, dir), object(0, nullptr),
                              make_int_item(0, copy[3].value), make_int_item(0, 0), handle(KEY_NAME, "Again")};
  ASSERT_EQ(qis::wobmth(restored, nullptr, OM_RESTORE_YOURSELF, 7, restore), ST_OK);
  qis::output_block* r = qis::output_of(restored);
  auto text = [&](qis::text_handle h) {
    const char* t = nullptr;
    std::int32_t n = 0;
    return h != nullptr && !st_failed(qis::qisgstr(mb->string_manager, h, &t, &n)) ? std::string(t, n) : std::string();
  };
  EXPECT_EQ(text(r->name), "Again");
  EXPECT_EQ(text(r->view_name), "TABLE_VIEW");
  EXPECT_EQ(std::string(r->text426.bytes, r->text426.length), "extra text");
  EXPECT_EQ(r->second_label_flag, 1);
  ASSERT_NE(r->scalars, nullptr);
  ASSERT_NE(r->data_object, nullptr);
  EXPECT_NE(r->data_directory_token, nullptr);
  auto* data_header = static_cast<object_header*>(r->data_object);
  EXPECT_EQ(reinterpret_cast<qis::data_block*>(static_cast<char*>(r->data_object) + data_header->cls->module_block_offset)
                ->data.column_count,
            1);
  host::xysclos(item, 0);
  drop_table(mb->string_manager, table);
  host::xysclos(dir, 0);
  qis::delete_object(r->data_object);
  drop_output(restored, pool);
}

// Restored texts of the persisted form whose counts run past the bytes
// that are there are refused, and the output lets go of what it read.
TEST_F(output_store_test, a_stream_whose_counts_run_past_its_end_is_refused) {
  void* m = new_manager();
  qis::manager_block* mb = qis::output_manager_of(m);
  void* dir = nullptr;
  std::int32_t number = -1;
  ASSERT_EQ(host::xysopen(store_.root, &dir, "_out_", 5, &number, 4, 2, nullptr), ST_OK);
  void* table = string_table(mb->string_manager, dir, 8);
  struct stream_case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"a text count past the end", {4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b'}},
      {"a scalar count past the end", {4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0}},
      {"cut short", {4, 0, 0, 0, 0xFF, 0xFF}},
      {"a text, then nothing", {4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 'a', 'b'}},
  };
  for (const stream_case& c : cases) {
    host::item_attribute_block cursor{};
    cursor.content = c.bytes.data();
    cursor.content_length = static_cast<std::uint32_t>(c.bytes.size());
    host_pool* pool = nullptr;
    void* restored = bare_output(mb, &pool);
    argument_item restore[6] = {make_address_item(0, ITEM_ADDRESS, &cursor), make_address_item(0, ITEM_ADDRESS, table),
                                make_address_item(0, ITEM_ADDRESS, dir), object(0, nullptr), make_int_item(0, 0),
                                make_int_item(0, 0)};
    EXPECT_EQ(qis::wobmth(restored, nullptr, OM_RESTORE_YOURSELF, 6, restore), ST_RESTORE_FAILED) << c.what;
    drop_output(restored, pool);
  }
  drop_table(mb->string_manager, table);
  host::xysclos(dir, 1);
}

}  // namespace

namespace {

TEST_F(manager_test, a_manager_of_a_task_without_the_name_lock_serves_its_step_through_the_holder) {
  open("RECORD");
  void* holder = new_manager("Print");
  ASSERT_EQ(title(holder, 1, "Holder title"), ST_OK);
  void* first = add(holder, "Table");
  ASSERT_EQ(end(holder, first), ST_OK);
  qis::manager_block* hb = qis::output_manager_of(holder);
  qis::path_node* own_folder = hb->run_folder;
  forget_events();
  platform::run_task("second", [&] {
    argument_item make[4] = {txt(KEY_FAMILY, "qis"), txt(KEY_CLASS, "manager"), object(KEY_RESULT_OBJECT, nullptr),
                             txt(KEY_NAME, "Second")};
    ASSERT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 4, make), ST_OK);
    void* proxy = make[2].address;
    ASSERT_NE(proxy, holder);
    EXPECT_EQ(qis::output_manager_of(proxy)->proxy_mode, 1);
    EXPECT_EQ(hb->proxy_partner, proxy);
    void* out = add(proxy, "Table");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(end(proxy, out), ST_OK);
    EXPECT_EQ(qis::delete_object(proxy), ST_OK);
  });
  EXPECT_EQ(events(), (strings{"init Second", "node_added Second", "node_added Second.Table",
                               "add_output Table Second.Table", "end_output Table", "node_closed Second.Table",
                               "node_closed Second", "term"}));
  // The holder goes on in its own run folder, its titles cleared.
  EXPECT_EQ(hb->proxy_partner, nullptr);
  EXPECT_EQ(hb->title_count, 0);
  EXPECT_EQ(hb->run_folder, own_folder);
  forget_events();
  void* again = add(holder, "Table");
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(end(holder, again), ST_OK);
  strings added;
  for (const std::string& line : events())
    if (line.starts_with("add_output")) added.push_back(line);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(added[0].starts_with("add_output Table2 Print.")) << added[0];
}

}  // namespace

namespace {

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

}  // namespace

namespace {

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

}  // namespace

namespace {

// BY groups given by a data set being read: the heading's columns are the
// BY variables, the folder's label the host's BY line.
class data_set_by_test : public capture_test {
 protected:
  void SetUp() override {
    capture_test::SetUp();
    ASSERT_EQ(platform::data_set::read(host(), "NAME,SEX:$1,GRP:$2\nAl,M,a\nBea,F,b\nCy,F,b\n", ds_), ST_OK);
  }
  void TearDown() override {
    platform::set_by_variables(host(), &ds_->record(), {});
    ds_.reset();
    capture_test::TearDown();
  }
  status_t by_row(void* m, std::int32_t row, std::int32_t begin) {
    if (begin != 0) {
      EXPECT_EQ(ds_->read_observation(row), ST_OK);
    }
    argument_item items[2] = {make_address_item(0, ITEM_ADDRESS, &ds_->record()), make_int_item(0, begin)};
    return qis::wobmth(m, nullptr, OM_BYGROUP, 2, items);
  }
  strings heading_columns(void* m) {
    strings names;
    void* d = qis::output_manager_of(m)->bygroup_data;
    if (d == nullptr) return names;
    auto* b = reinterpret_cast<qis::data_block*>(static_cast<char*>(d) + static_cast<object_header*>(d)->cls->module_block_offset);
    for (qis::data_column* c = b->data.first; c != nullptr; c = c->next) {
      const char* t = nullptr;
      std::int32_t n = 0;
      EXPECT_EQ(qis::qisgstr(qis::output_manager_of(m)->string_manager, c->name, &t, &n), ST_OK);
      names.emplace_back(t, static_cast<std::size_t>(n));
    }
    return names;
  }
  std::string folder_label(void* m) {
    qis::path_node* f = qis::output_manager_of(m)->bygroup_folder;
    return f == nullptr ? std::string() : std::string(f->label(), static_cast<std::size_t>(f->label_length));
  }
  std::vector<platform::raised_message> raised(std::int32_t number) {
    std::vector<platform::raised_message> out;
    for (const auto& r : host().area<platform::message_state>().raised)
      if (r.set == 580 && r.number == number) out.push_back(r);
    return out;
  }
  std::unique_ptr<platform::data_set> ds_;
};

TEST_F(data_set_by_test, the_heading_has_a_column_per_by_variable_and_the_folder_the_host_by_line) {
  open("RECORD");
  open("LISTING");
  platform::set_by_variables(host(), &ds_->record(), {"sex", "grp"});
  void* m = new_manager();
  ASSERT_EQ(by_row(m, 0, 1), ST_OK);
  EXPECT_EQ(heading_columns(m), (strings{"SEX", "GRP"}));
  EXPECT_EQ(folder_label(m), "SEX=M GRP=a");
  EXPECT_EQ(by_row(m, 0, 0), ST_OK);
  ASSERT_EQ(by_row(m, 1, 1), ST_OK);
  EXPECT_EQ(folder_label(m), "SEX=F GRP=b");
  EXPECT_EQ(by_row(m, 1, 0), ST_OK);
  EXPECT_NE(platform::agents_of(host()).listing.find("SEX=F GRP=b"), std::string::npos)
      << platform::agents_of(host()).listing;
  EXPECT_TRUE(raised(667).empty());
}

// The stand-in's data sets have plain names only: a host that names GRP
// "my o'group" shows the name-literal column.
status_t literal_names(open_data_set* handle, std::int32_t number, host_variable_descriptor* out) {
  *out = host_variable_descriptor{};
  out->name = number == 3 ? "my o'group" : "SEX";
  out->name_length = static_cast<std::int32_t>(std::strlen(out->name));
  out->type = 2;
  out->length = number == 3 ? 2 : 1;
  return handle != nullptr ? ST_OK : ST_BAD_ITEM;
}

TEST_F(data_set_by_test, a_by_variable_whose_name_is_not_plain_becomes_a_name_literal_column) {
  open("RECORD");
  platform::set_by_variables(host(), &ds_->record(), {"SEX", "GRP"});
  host().set<::host::xvname_slot>(&literal_names);
  void* m = new_manager();
  ASSERT_EQ(by_row(m, 1, 1), ST_OK);
  EXPECT_EQ(heading_columns(m), (strings{"SEX", "'my o''group'n"}));
  EXPECT_EQ(by_row(m, 1, 0), ST_OK);
}

TEST_F(data_set_by_test, a_repeated_by_variable_is_noted_once_and_left_out_of_the_heading) {
  open("RECORD");
  platform::set_by_variables(host(), &ds_->record(), {"SEX", "SEX"});
  void* m = new_manager();
  ASSERT_EQ(by_row(m, 0, 1), ST_OK);
  EXPECT_EQ(heading_columns(m), strings{"SEX"});
  auto notes = raised(667);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].values, strings{"SEX"});
  EXPECT_NE(qis::output_manager_of(m)->bygroup_output, nullptr);
  EXPECT_EQ(by_row(m, 0, 0), ST_OK);
}

TEST_F(data_set_by_test, a_data_set_the_host_does_not_read_is_refused_and_leaves_no_group) {
  open("RECORD");
  void* m = new_manager();
  open_data_set unknown{};
  argument_item items[2] = {make_address_item(0, ITEM_ADDRESS, &unknown), make_int_item(0, 1)};
  EXPECT_TRUE(st_failed(qis::wobmth(m, nullptr, OM_BYGROUP, 2, items)));
  qis::manager_block* b = qis::output_manager_of(m);
  EXPECT_EQ(b->bygroup_data, nullptr);
  EXPECT_EQ(b->bygroup_pool, nullptr);
  EXPECT_EQ(b->bygroup_folder, nullptr);
}

// Folders count for the manager's whole life; with BYLINE off they are
// labelled with their own names; a session that lets other tasks run
// yields every tenth group.
TEST_F(data_set_by_test, groups_are_numbered_labelled_by_name_without_bylines_and_yield_every_tenth) {
  open("RECORD");
  platform::set_by_variables(host(), &ds_->record(), {"SEX"});
  platform::set_named_option(host(), "BYLINE", "0");
  void* m = new_manager();
  *qis::output_manager_of(m)->base.session_flags |= 0x100;
  const std::int32_t yields = host().area<platform::results_window_state>().yields;
  strings labels;
  for (std::int32_t g = 0; g < 12; ++g) {
    ASSERT_EQ(by_row(m, g % 3, 1), ST_OK);
    labels.push_back(folder_label(m));
    ASSERT_EQ(by_row(m, g % 3, 0), ST_OK);
  }
  EXPECT_EQ(labels[0], "ByGroup1");
  EXPECT_EQ(labels[2], "ByGroup3");
  EXPECT_EQ(labels[11], "ByGroup12");
  EXPECT_EQ(host().area<platform::results_window_state>().yields - yields, 1);
  *qis::output_manager_of(m)->base.session_flags &= ~0x100u;
  platform::clear_named_option(host(), "BYLINE");
}

// A session whose FORMCHAR is not the default is told so once, at the
// first capture; a default one never.
TEST_F(data_set_by_test, a_changed_formchar_is_noted_at_the_first_capture_of_the_session_only) {
  open("RECORD");
  void* m = new_manager();
  std::uint32_t& flags = *qis::output_manager_of(m)->base.session_flags;
  flags |= 0x2;
  qis::capture_record* cell = nullptr;
  platform::set_named_option(host(), "FORMCHAR", "|----|+|---");
  ASSERT_EQ(begin_capture(m, &cell), ST_OK);
  ASSERT_EQ(end_capture(m), ST_OK);
  EXPECT_TRUE(raised(569).empty());
  platform::set_named_option(host(), "FORMCHAR", "#----|+|---+=|-/\\<>*");
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(begin_capture(m, &cell), ST_OK);
    ASSERT_EQ(end_capture(m), ST_OK);
  }
  EXPECT_EQ(raised(569).size(), 1u);
  EXPECT_NE(flags & 0x20000000u, 0u);
  flags &= ~(0x2u | 0x20000000u);
  platform::clear_named_option(host(), "FORMCHAR");
}

TEST_F(manager_test, a_run_group_reads_the_destination_list_anew) {
  void* m = new_manager();
  qis::manager_block* b = qis::output_manager_of(m);
  EXPECT_EQ(b->destinations, nullptr);
  open("RECORD");
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_GROUP, 0, nullptr), ST_OK);
  EXPECT_EQ(b->destinations, nullptr);  // an ordinary group keeps the list
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_RUN_GROUP, 0, nullptr), ST_OK);
  EXPECT_EQ(b->destinations, qis::server_of(server)->destinations.next);
  EXPECT_NE(b->destinations, nullptr);
}

// Attribute items after the marker reach the object the manager makes for
// a producer, whether they follow the marker or the marker holds them.
TEST_F(manager_test, objects_made_for_producers_take_the_attributes_after_the_marker) {
  void* m = new_manager();
  auto name_of = [&](void* t) {
    argument_item get = make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, nullptr);
    auto* header = static_cast<object_header*>(t);
    EXPECT_EQ(call_cell(header->cls->cells[CELL_GET_ATTRIBUTES], t, OM_GET_ATTRIBUTES, 1, &get), ST_OK);
    const char* text = nullptr;
    std::int32_t n = 0;
    if (get.address == nullptr ||
        st_failed(qis::qisgstr(qis::output_manager_of(m)->string_manager, static_cast<qis::text_handle>(get.address), &text, &n)))
      return std::string();
    return std::string(text, static_cast<std::size_t>(n));
  };
  argument_item following[5] = {txt(0, "qis"), txt(0, "title"), object(0, nullptr),
                                 make_int_item(KEY_ATTRIBUTES_FOLLOW, 1), handle(KEY_NAME, "Mine")};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_NEW_INSTANCE, 5, following), ST_OK);
  ASSERT_NE(following[2].address, nullptr);
  EXPECT_EQ(name_of(following[2].address), "Mine");
  qis::delete_object(following[2].address);

  argument_item inner[1] = {handle(KEY_NAME, "Held")};
  argument_item held[4] = {txt(0, "qis"), txt(0, "title"), object(0, nullptr), marker_holding(inner, 1)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_NEW_INSTANCE, 4, held), ST_OK);
  ASSERT_NE(held[2].address, nullptr);
  EXPECT_EQ(name_of(held[2].address), "Held");
  qis::delete_object(held[2].address);
}

}  // namespace

namespace {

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

}  // namespace

namespace {

// A destination filter applies to what comes after it: the step begins and
// its pending titles and page go out first, to every destination.
TEST_F(manager_test, a_destination_filter_begins_the_step_and_sends_what_is_pending_first) {
  open("RECORD");
  void* m = new_manager();
  ASSERT_EQ(title(m, 1, "Class"), ST_OK);
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_PAGE, 0, nullptr), ST_OK);
  EXPECT_TRUE(events().empty());
  argument_item dest = txt(KEY_DEST, "LISTING");
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_DEST, 1, &dest), ST_OK);
  EXPECT_EQ(events(), (strings{"init Print", "node_added Print", "titles Class", "page"}));
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_DEST, 0, nullptr), ST_OK);
}

}  // namespace

namespace {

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

namespace {

argument_item get_from(void* object, argument_item item) {
  EXPECT_EQ(qis::wobmth(object, nullptr, OM_GET_ATTRIBUTES, 1, &item), ST_OK);
  return item;
}

// KEY_CURRENT_NODE is the manager's cursor and cannot be set. A proxy
// answers its partner's: the node of the proxied step, which the proxy's
// own field does not hold while the holder works with its swap set.
TEST_F(manager_test, the_current_node_is_the_managers_own_and_in_proxy_mode_its_partners) {
  void* holder = new_manager("Print");
  qis::manager_block* hb = qis::output_manager_of(holder);
  EXPECT_EQ(get_from(holder, object(KEY_CURRENT_NODE, nullptr)).address, nullptr);
  // Opened after the holder connected: the attach reads the list anew.
  open("RECORD");
  ASSERT_EQ(hb->destinations, nullptr);
  ASSERT_EQ(end(holder, add(holder, "Table")), ST_OK);
  qis::path_node* own_node = hb->current_node;
  ASSERT_NE(own_node, nullptr);
  EXPECT_EQ(get_from(holder, object(KEY_CURRENT_NODE, nullptr)).address, own_node);
  argument_item set = object(KEY_CURRENT_NODE, nullptr);
  EXPECT_TRUE(st_failed(qis::wobmth(holder, nullptr, OM_SET_ATTRIBUTES, 1, &set)));
  EXPECT_EQ(hb->current_node, own_node);

  platform::run_task("second", [&] {
    argument_item make[4] = {txt(KEY_FAMILY, "qis"), txt(KEY_CLASS, "manager"), object(KEY_RESULT_OBJECT, nullptr),
                             txt(KEY_NAME, "Second")};
    ASSERT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 4, make), ST_OK);
    void* proxy = make[2].address;
    ASSERT_EQ(qis::output_manager_of(proxy)->proxy_mode, 1);
    EXPECT_EQ(hb->destinations, qis::server_of(server)->destinations.next);
    void* out = add(proxy, "Table");
    qis::path_node* proxied = hb->current_node;
    ASSERT_NE(proxied, own_node);
    EXPECT_EQ(qis::output_manager_of(proxy)->current_node, own_node);
    EXPECT_EQ(get_from(proxy, object(KEY_CURRENT_NODE, nullptr)).address, proxied);
    ASSERT_EQ(end(proxy, out), ST_OK);
    EXPECT_EQ(qis::delete_object(proxy), ST_OK);
  });
  EXPECT_EQ(get_from(holder, object(KEY_CURRENT_NODE, nullptr)).address, own_node);
}

// KEY_1334 opens and closes the session's internal document; it reads 1
// while the document is open or graphics are on.
TEST_F(manager_test, the_internal_document_attribute_opens_and_closes_the_sessions_document) {
  platform::install_internal_document(host());
  void* m = new_manager();
  auto graphics = [&] { return get_from(m, make_boolean_item(KEY_1334, false)).boolean.bit; };
  auto set = [&](bool on) {
    argument_item item = make_boolean_item(KEY_1334, on);
    return qis::wobmth(m, nullptr, OM_SET_ATTRIBUTES, 1, &item);
  };
  EXPECT_EQ(graphics(), 0);
  ASSERT_EQ(set(true), ST_OK);
  EXPECT_NE(session->document->destination_id, 0);
  EXPECT_NE(session->session_flags & qis::SESSION_GRAPHICS, 0u);
  EXPECT_EQ(graphics(), 1);
  ASSERT_EQ(set(false), ST_OK);
  EXPECT_EQ(session->document->destination_id, 0);
  EXPECT_EQ(graphics(), 0);
  session->session_flags |= qis::SESSION_GRAPHICS;
  EXPECT_EQ(graphics(), 1);
  session->session_flags &= ~qis::SESSION_GRAPHICS;
}

// Agents are looked up in the server's list as it is now, not from the
// record the manager was given when it connected.
TEST_F(manager_test, agents_are_found_among_the_destinations_open_now) {
  const std::int32_t record = open("RECORD");
  open("LISTING");
  void* m = new_manager();
  ASSERT_NE(qis::output_manager_of(m)->destinations, nullptr);
  ASSERT_EQ(close(record), ST_OK);
  argument_item gone[2] = {txt(0, "RECORD"), object(0, nullptr)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_GET_QIA, 2, gone), ST_OK);
  EXPECT_EQ(gone[1].address, nullptr);
  argument_item listing[2] = {txt(0, "LISTING"), object(0, nullptr)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_GET_QIA, 2, listing), ST_OK);
  EXPECT_NE(listing[1].address, nullptr);
}

// The task block names the manager's pool while the manager lives, so the
// task's fact lists share it. The manager's end takes the pool, the task's
// string manager, its pool and the fact-list names with it; the next
// manager of the task gets a new string manager, and one made without a
// connection has no pool to share.
TEST_F(manager_test, the_task_block_shares_the_managers_pool_and_loses_it_and_the_strings_with_the_manager) {
  void* m = new_manager();
  qis::task_control_block* tcb = qis::qisilcb(nullptr, 1);
  ASSERT_NE(tcb, nullptr);
  qis::manager_block* b = qis::output_manager_of(m);
  ASSERT_NE(b->manager_pool, nullptr);
  EXPECT_EQ(tcb->shared_pool, b->manager_pool);
  EXPECT_EQ(b->string_manager, tcb->string_manager);

  argument_item make[5] = {txt(KEY_FAMILY, "qis"), txt(KEY_CLASS, "factoid"), object(KEY_RESULT_OBJECT, nullptr),
                           handle(KEY_NAME, "Facts"), handle(KEY_TEMPLATE, "Base.Factoid")};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_NEW_INSTANCE, 5, make), ST_OK);
  void* facts = make[2].address;
  auto* f = reinterpret_cast<qis::factoid_block*>(static_cast<char*>(facts) +
                                                   static_cast<object_header*>(facts)->cls->module_block_offset);
  EXPECT_EQ(f->super.pool, b->manager_pool);
  EXPECT_NE(tcb->fact_names, nullptr);
  ASSERT_EQ(qis::delete_object(facts), ST_OK);

  ASSERT_EQ(drop(m), ST_OK);
  EXPECT_EQ(tcb->output_manager, nullptr);
  EXPECT_EQ(tcb->shared_pool, nullptr);
  EXPECT_EQ(tcb->string_manager, nullptr);
  EXPECT_EQ(tcb->string_pool, nullptr);
  EXPECT_EQ(tcb->fact_names, nullptr);

  argument_item unconnected[5] = {txt(KEY_FAMILY, "qis"), txt(KEY_CLASS, "manager"),
                                  object(KEY_RESULT_OBJECT, nullptr), txt(KEY_NAME, "Print"),
                                  make_boolean_item(KEY_CONNECT, false)};
  ASSERT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 5, unconnected), ST_OK);
  managers.push_back(unconnected[2].address);
  EXPECT_NE(tcb->string_manager, nullptr);
  EXPECT_NE(tcb->string_pool, nullptr);
  EXPECT_EQ(qis::output_manager_of(unconnected[2].address)->string_manager, tcb->string_manager);
  EXPECT_EQ(tcb->shared_pool, nullptr);
}

}  // namespace

// Outputs the manager builds on a producer's behalf (graphics segments,
// predictive models), the layout and element events it passes on, and the
// application name taken from the host's running step.
namespace {

class producer_outputs_test : public manager_test {
 protected:
  status_t send(void* m, std::int32_t id, std::vector<argument_item> items) {
    return qis::wobmth(m, nullptr, id, static_cast<std::int32_t>(items.size()), items.empty() ? nullptr : items.data());
  }
  // Opens a second destination of a keyword under an instance name.
  std::int32_t open_instance(const char* keyword, const char* instance) {
    argument_item items[4] = {txt(KEY_DESTINATION, keyword), make_int_item(KEY_HANDLE, 0),
                              object(KEY_RESULT_OBJECT, nullptr), txt(KEY_INSTANCE_ID, instance)};
    items[1].type = ITEM_LONG;
    EXPECT_EQ(qis::wobmth(server, nullptr, OM_PRESENTATION, 4, items), ST_OK);
    return items[1].value;
  }
  strings events_starting(std::initializer_list<const char*> prefixes) {
    strings found;
    for (const std::string& line : events())
      for (const char* p : prefixes)
        if (line.starts_with(p)) {
          found.push_back(line);
          break;
        }
    return found;
  }
  void fail_after(std::int64_t n) { host().area<platform::pool_state>().fail_after = n; }
  std::int32_t model_ = 42;
};

TEST_F(producer_outputs_test, a_graphics_segment_becomes_an_output_carrying_its_catalogue_entry) {
  struct segment_case {
    const char* what;
    std::vector<argument_item> items;
    strings expected;
  };
  const segment_case cases[] = {
      {"every key given",
       {handle(KEY_NAME, "Gchart"), handle(KEY_LABEL, "Bar chart"), txt(KEY_LIBREF, "WORK"), txt(KEY_MEMBER, "CHARTS"),
        txt(KEY_CATALOG_ENTRY, "GCHART1"), make_int_item(KEY_BORDER, 1)},
       {"add_output Gchart Print.Gchart", "grseg WORK|CHARTS|GCHART1|1", "end_output Gchart"}},
      // Without a libref the entry keeps the catalogue's blank libname.
      {"defaults", {txt(KEY_NAME, "Plot")}, {"add_output Plot Print.Plot", "grseg        \\0|GSEG||0", "end_output Plot"}},
      {"no name: the data object's", {}, {"add_output GRSEG Print.GRSEG", "grseg        \\0|GSEG||0", "end_output GRSEG"}},
  };
  open("RECORD");
  for (const segment_case& c : cases) {
    SCOPED_TRACE(c.what);
    void* m = new_manager();
    forget_events();
    EXPECT_EQ(send(m, OM_ADD_GRSEG, c.items), ST_OK);
    EXPECT_EQ(events_starting({"add_output", "grseg", "end_output"}), c.expected);
    EXPECT_EQ(qis::output_manager_of(m)->current_output, nullptr);
    ASSERT_EQ(drop(m), ST_OK);
  }
}

TEST_F(producer_outputs_test, a_model_goes_only_to_the_model_destinations_and_the_filter_is_lifted_after) {
  open("RECORD");
  void* m = new_manager();
  // No model destination: nothing is made and nothing is said.
  EXPECT_EQ(send(m, OM_ADD_MODEL, {make_address_item(0, ITEM_REFERENCE, &model_)}), ST_OK);
  EXPECT_TRUE(events().empty());

  open("PMML");
  open_instance("PMML", "B");
  qis::server_block* sb = qis::server_of(server);
  strings names;
  for (qis::destination_record* r = sb->destinations.next; r != nullptr; r = r->next)
    names.push_back(std::string(r->name, static_cast<std::size_t>(r->name_length)));
  ASSERT_EQ(names.size(), 3u);
  forget_events();
  EXPECT_EQ(send(m, OM_ADD_MODEL, {make_address_item(0, ITEM_REFERENCE, &model_), handle(KEY_LABEL, "Scoring")}),
            ST_OK);
  EXPECT_EQ(events_starting({"add_output", "end_output", "pmml add_output", "pmml end_output"}),
            (strings{"pmml add_output PredictiveModel pmodel_view model", "pmml add_output PredictiveModel pmodel_view model",
                     "pmml end_output PredictiveModel", "pmml end_output PredictiveModel"}))
      << ::testing::PrintToString(names);
  EXPECT_EQ(sb->filter_count, -1);
  // The next output of the step reaches every destination again.
  forget_events();
  void* out = add(m, "Table");
  ASSERT_EQ(end(m, out), ST_OK);
  EXPECT_EQ(events_starting({"add_output", "pmml add_output"}),
            (strings{"add_output Table Print.Table", "pmml add_output Table Print.Table no model",
                     "pmml add_output Table Print.Table no model"}));
}

// Each allocation fails in turn while a producer's output is added:
// whatever part of it was made goes, the step's later outputs are never
// kept from the other destinations, and the run keeps going.
TEST_F(producer_outputs_test, every_failure_while_a_producer_output_is_added_leaves_nothing_behind) {
  struct failure_case {
    const char* what;
    std::int32_t method;
    // The request's items, made for each manager: a text handle lives no
    // longer than the step's string manager.
    std::function<std::vector<argument_item>()> items;
    const char* whole;        // the event that shows the output went through
    const char* destination;  // opened before the case, beside RECORD
  };
  const failure_case cases[] = {
      {"a graphics segment", OM_ADD_GRSEG, [&] { return std::vector{handle(KEY_NAME, "Seg"), txt(KEY_LIBREF, "WORK")}; },
       "end_output Seg", nullptr},
      {"a model", OM_ADD_MODEL, [&] { return std::vector{make_address_item(0, ITEM_REFERENCE, &model_)}; },
       "pmml end_output PredictiveModel", "PMML"},
  };
  open("RECORD");
  qis::server_block* sb = qis::server_of(server);
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.destination != nullptr) open(c.destination);
    bool whole = false;
    std::int64_t n = 0;
    for (; n < 400 && !whole; ++n) {
      void* m = new_manager();
      ASSERT_NE(m, nullptr);
      // The step has begun: its directory and run folder are there already.
      void* first = add(m, "Table");
      ASSERT_EQ(end(m, first), ST_OK);
      const std::size_t with_manager = platform::live_objects(host());
      forget_events();
      fail_after(n);
      status_t st = send(m, c.method, c.items());
      fail_after(-1);
      EXPECT_EQ(sb->filter_count, -1) << n;
      EXPECT_EQ(platform::live_objects(host()), with_manager) << n;
      whole = !st_failed(st) && !events_starting({c.whole}).empty();
      ASSERT_EQ(drop(m), ST_OK);
    }
    EXPECT_TRUE(whole);
    EXPECT_GT(n, 3);  // some allocations of the output's road did fail
  }
}

TEST_F(producer_outputs_test, layouts_nest_and_an_end_outside_one_is_refused) {
  open("RECORD");
  void* m = new_manager();
  EXPECT_EQ(send(m, OM_LAYOUT_END, {}), ST_BAD_ITEM);
  EXPECT_EQ(send(m, OM_LAYOUT_REGION, {}), ST_BAD_ITEM);
  EXPECT_EQ(send(m, OM_LAYOUT_BEGIN, {}), ST_OK);
  EXPECT_EQ(send(m, OM_LAYOUT_REGION, {}), ST_OK);
  EXPECT_EQ(send(m, OM_LAYOUT_BEGIN, {}), ST_OK);
  EXPECT_EQ(send(m, OM_LAYOUT_END, {}), ST_OK);
  EXPECT_EQ(send(m, OM_LAYOUT_END, {}), ST_OK);
  EXPECT_EQ(send(m, OM_LAYOUT_END, {}), ST_BAD_ITEM);
  EXPECT_EQ(send(m, OM_LAYOUT_REGION, {}), ST_BAD_ITEM);
  EXPECT_EQ(send(m, OM_ELEMENT_A, {txt(0, "cell")}), ST_OK);
  EXPECT_EQ(send(m, OM_ELEMENT_B, {}), ST_OK);
  EXPECT_EQ(events(), (strings{"layout_begin", "layout_region", "layout_begin", "layout_end", "layout_end",
                               "element_a cell", "element_b"}));
  EXPECT_EQ(qis::output_manager_of(m)->layout_depth, 0);
}

// A layout that begins after a page break asks each destination that lays
// out regions for a new one instead; the page itself is not sent.
TEST_F(producer_outputs_test, a_layout_after_a_page_break_sends_layout_options_in_place_of_the_page) {
  struct options_case {
    std::int32_t value951;
    const char* options;
  };
  const options_case cases[] = {{0, "layout_options 949=1 950=1"}, {1, "layout_options 949=1 950=0 951=1"}};
  open("LISTING");  // no layout attributes: not asked
  open("RECORD");
  qis::server_block* sb = qis::server_of(server);
  void* record = nullptr;
  for (qis::destination_record* r = sb->destinations.next; r != nullptr; r = r->next)
    if (std::string_view(r->name, static_cast<std::size_t>(r->name_length)) == "RECORD") record = r->object;
  ASSERT_NE(record, nullptr);
  for (const options_case& c : cases) {
    SCOPED_TRACE(c.value951);
    argument_item set = make_int_item(KEY_951, c.value951);
    ASSERT_EQ(platform::send_method(record, OM_SET_ATTRIBUTES, 1, &set), ST_OK);
    void* m = new_manager();
    void* first = add(m, "Table");
    ASSERT_EQ(end(m, first), ST_OK);
    ASSERT_EQ(send(m, OM_PAGE, {}), ST_OK);
    forget_events();
    ASSERT_EQ(send(m, OM_LAYOUT_BEGIN, {}), ST_OK);
    void* out = add(m, "Table");
    ASSERT_EQ(end(m, out), ST_OK);
    ASSERT_EQ(send(m, OM_LAYOUT_END, {}), ST_OK);
    EXPECT_EQ(events_starting({"layout", "page", "add_output"}),
              (strings{c.options, "layout_begin", "add_output Table2 Print.Table2", "layout_end"}));
    ASSERT_EQ(drop(m), ST_OK);
  }
}

TEST_F(producer_outputs_test, a_manager_without_a_name_is_named_after_the_host_step_its_task_runs) {
  struct step_case {
    const char* step;  // "" runs no named step
    const char* name;
    const char* label;  // the run folder's
  };
  const step_case cases[] = {
      {"ABCDEF", "Abcdef", "The Abcdef Step"},
      {"xml", "XML", "The XML Step"},
      {"", "Application", ""},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMN", "Abcdefghijklmnopqrstuvwxyzabcde",
       "The Abcdefghijklmnopqrstuvwxyzabcdef Step"},
  };
  open("RECORD");
  for (const step_case& c : cases) {
    SCOPED_TRACE(c.step);
    platform::set_running_step(host(), c.step);
    argument_item make[3] = {txt(KEY_FAMILY, "qis"), txt(KEY_CLASS, "manager"), object(KEY_RESULT_OBJECT, nullptr)};
    ASSERT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 3, make), ST_OK);
    void* m = make[2].address;
    managers.push_back(m);
    forget_events();
    void* out = add(m, "Table");
    ASSERT_EQ(end(m, out), ST_OK);
    ASSERT_FALSE(events().empty());
    EXPECT_EQ(events().front(), std::string("init ") + c.name);
    const qis::path_node* run = qis::output_manager_of(m)->run_folder;
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(std::string(run->label(), static_cast<std::size_t>(run->label_length)), c.label);
    ASSERT_EQ(drop(m), ST_OK);
  }
  platform::set_running_step(host(), "");
}

// A run label the host leaves pending in the session block names the next
// run folder once, in place of the step's own label, and marks it so.
TEST_F(producer_outputs_test, a_pending_run_label_names_the_next_run_folder_once) {
  open("RECORD");
  platform::set_running_step(host(), "ABCDEF");
  static const char pending[] = "Given by the host";
  session->pending_run_label = (static_cast<std::uint32_t>(sizeof pending - 1) << 16) | 0x5;
  session->pending_run_label_text = pending;
  const char* expected[] = {"Given by the host", "The Abcdef Step"};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    argument_item make[3] = {txt(KEY_FAMILY, "qis"), txt(KEY_CLASS, "manager"), object(KEY_RESULT_OBJECT, nullptr)};
    ASSERT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 3, make), ST_OK);
    void* m = make[2].address;
    managers.push_back(m);
    void* out = add(m, "Table");
    ASSERT_EQ(end(m, out), ST_OK);
    const qis::path_node* folder = qis::output_manager_of(m)->run_folder;
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(std::string(folder->label(), static_cast<std::size_t>(folder->label_length)), expected[run]);
    EXPECT_EQ((folder->flags & qis::NODE_RUN_LABEL) != 0, run == 0);
    EXPECT_EQ((folder->flags & qis::NODE_292_OFF) != 0, run == 0);
    EXPECT_EQ((folder->flags & qis::NODE_292_ON) != 0, run == 1);
    // Only the length is cleared: the low half of the word is the host's.
    EXPECT_EQ(session->pending_run_label, 0x5u);
    ASSERT_EQ(drop(m), ST_OK);
  }
  session->pending_run_label_text = nullptr;
  platform::set_running_step(host(), "");
}

// A producer's creation pool may go before the task's manager does: the
// manager is made in the task's own pool.
TEST_F(producer_outputs_test, the_manager_lives_in_the_task_pool_whatever_pool_the_producer_set) {
  open("RECORD");
  host_pool* producer = platform::create_pool(host(), nullptr, "producer", false);
  ASSERT_EQ(host::xobpkpl(nullptr, producer), ST_OK);
  void* m = new_manager();
  ASSERT_EQ(host::xobpkpl(nullptr, nullptr), ST_OK);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(platform::pool_blocks(producer), 0u);
  ASSERT_EQ(platform::delete_pool(host(), producer), ST_OK);
  void* out = add(m, "Table");
  ASSERT_EQ(end(m, out), ST_OK);
  EXPECT_EQ(drop(m), ST_OK);
  // Terminating a root is for roots only.
  EXPECT_EQ(host::xobterm(nullptr), ST_BAD_ITEM);
  EXPECT_EQ(host::xobterm(static_cast<object_header*>(server)), ST_BAD_ITEM);
}

}  // namespace

namespace {

// A proxy forwards its graphics segments to the lock holder, which serves
// them in a run folder named after the step the proxy's task runs.
TEST_F(producer_outputs_test, a_proxys_segment_lands_in_a_run_folder_named_after_the_proxys_step) {
  open("RECORD");
  void* holder = new_manager("Print");
  void* first = add(holder, "Table");
  ASSERT_EQ(end(holder, first), ST_OK);
  forget_events();
  platform::run_task("second", [&] {
    platform::set_running_step(host(), "SECOND");
    argument_item make[3] = {txt(KEY_FAMILY, "qis"), txt(KEY_CLASS, "manager"), object(KEY_RESULT_OBJECT, nullptr)};
    ASSERT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 3, make), ST_OK);
    void* proxy = make[2].address;
    ASSERT_EQ(qis::output_manager_of(proxy)->proxy_mode, 1);
    EXPECT_EQ(send(proxy, OM_ADD_GRSEG, {handle(KEY_NAME, "Seg")}), ST_OK);
    EXPECT_EQ(qis::delete_object(proxy), ST_OK);
    platform::set_running_step(host(), "");
  });
  EXPECT_EQ(events_starting({"init", "add_output", "end_output"}),
            (strings{"init Second", "add_output Seg Second.Seg", "end_output Seg"}));
}

}  // namespace
