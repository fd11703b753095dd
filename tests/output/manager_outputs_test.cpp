// Outputs the manager builds on a producer's behalf (graphics segments,
// predictive models), the layout and element events it passes on, and the
// application name taken from the host's running step.
#include "tests/output/manager_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace manager_fixture;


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
              (strings{c.options, "layout_begin", "add_output Table Print.Table", "layout_end"}));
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
