// QIS.MANAGER's BY groups and the end of a step: BY-group folders and
// headings, line-printer captures, group folders and the end of a run.
#include "tests/output/manager_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace manager_fixture;

// Drives a manager through BY groups, run groups, line-printer captures and the end of a run, and
// compares what reaches the outside with what the manager's block still holds. The outside view is
// the event list of a RECORD destination, the listing text and the host's log. One method both
// begins and ends a BY group, told apart by an integer item of 1 or 0, and a group's folder and
// heading output live between the two calls. The capture fixture adds helpers for captures and BY
// groups, and the data-set fixture extends it with groups taken from an observation being read.
// Several tests make allocations fail one after another and check that ending or deleting leaves
// the block's fields cleared.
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
                     "node_added Print.ByGroup2.Table", "add_output Table Print.ByGroup2.Table", "end_output Table",
                     "node_closed Print.ByGroup2.Table", "end_output _bygroup_", "node_closed Print.ByGroup2",
                     "node_closed Print", "term"}));
}

TEST_F(manager_test, groups_open_folders_under_the_current_node_and_run_groups_beside_the_last) {
  open("RECORD");
  void* m = new_manager();
  argument_item run[1] = {make_boolean_item(KEY_PAGE, false)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_RUN_GROUP, 1, run), ST_OK);
  argument_item details[3] = {txt(KEY_NAME, "Details"), make_address_item(KEY_SCALAR, ITEM_TEXT_HANDLE, nullptr),
                              object(KEY_RESULT_OBJECT, nullptr)};
  // Replaces the null scalar name set above with a real one; a null name is refused, as the next
  // test shows.
  details[1] = handle(KEY_SCALAR, "N");
  // The value stands directly behind the name it belongs to, and the result item comes last. The
  // answer is written into this array, so it is read from with_value[3], not from details.
  argument_item with_value[4] = {details[0], details[1], make_int_item(KEY_VALUE, 19), details[2]};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_GROUP, 4, with_value), ST_OK);
  EXPECT_EQ(with_value[3].address, qis::output_manager_of(m)->directory);
  // The second run group closes the first together with the Details folder below it. Its path is
  // therefore Print.RUN again and not Print.RUN.Details.RUN.
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_RUN_GROUP, 1, run), ST_OK);
  strings added;
  for (const std::string& line : events())
    if (line.starts_with("node_added")) added.push_back(line);
  EXPECT_EQ(added, (strings{"node_added Print", "node_added Print.RUN", "node_added Print.RUN.Details",
                            "node_added Print.RUN"}));
}

TEST_F(manager_test, a_group_scalar_value_without_a_name_is_refused_and_leaves_nothing) {
  void* m = new_manager();
  // Counted once the manager exists, so its own objects are part of the baseline and only
  // leftovers of the refused call would show.
  const std::size_t objects = platform::live_objects(host());
  // The first value makes the collection; the second value's scalar has
  // no name.
  argument_item items[4] = {handle(KEY_SCALAR, "N"), make_int_item(KEY_VALUE, 1),
                            make_address_item(KEY_SCALAR, ITEM_TEXT_HANDLE, nullptr), make_int_item(KEY_VALUE, 2)};
  // The first pair is valid and has already been worked on when the second fails, so this checks
  // that finished work is undone too.
  EXPECT_EQ(qis::wobmth(m, nullptr, OM_GROUP, 4, items), ST_BAD_ARGUMENT);
  EXPECT_EQ(platform::live_objects(host()), objects);
  EXPECT_EQ(qis::output_manager_of(m)->directory, nullptr);
}

TEST_F(manager_test, the_end_of_a_run_marks_the_selections_no_output_matched) {
  open("RECORD");
  qis::server_block* sb = qis::server_of(server);
  void* m = new_manager();
  auto select = [&](const char* name) {
    qis::path_node* node = nullptr;
    // The node is made in the server's record pool, because the selection list that takes it
    // belongs to the server and not to the manager.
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
  // Keyed by name, so the expectation does not depend on the order of the entries in the list. The
  // name is built from its stored length.
  std::map<std::string, std::int32_t> used;
  for (qis::selection_entry* e = sb->destinations.next->selections.first; e != nullptr; e = e->next)
    used[std::string(e->path->name(), static_cast<std::size_t>(e->path->name_length))] = e->used;
  // The entry that met an output holds 1, and the one that met none is marked -1.
  EXPECT_EQ(used, (std::map<std::string, std::int32_t>{{"Other", -1}, {"Table", 1}}));
  // An output was added above, so the end of the run must have set this back to 0.
  EXPECT_EQ(qis::output_manager_of(m)->output_added, 0);
  EXPECT_EQ(events().back(), "end_run");
}

// A step ended without a manager (no name lock held) prunes the step's
// select and exclude entries as a manager's end does and reports the
// unmatched ones, so they do not carry into the next step.
TEST_F(manager_test, a_step_end_without_a_manager_prunes_and_reports_the_selection_lists) {
  open("RECORD");
  qis::server_block* sb = qis::server_of(server);
  qis::path_node* node = nullptr;
  ASSERT_EQ(qis::qisaddp(&node, qis::record_pool(sb), 0, "Missing", 7, 0, nullptr, 0, 0, 0), ST_OK);
  argument_item items[3] = {txt(KEY_DESTINATION, "RECORD"), make_int_item(KEY_SELECT_MODE, 0),
                            make_address_item(KEY_NAME, ITEM_ADDRESS, node)};
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_SEL, 3, items), ST_OK);
  ASSERT_NE(sb->destinations.next->selections.first, nullptr);
  auto& log = host().area<platform::log_state>().lines[0];
  // Only log lines after this point are searched, so an earlier mention of the name cannot satisfy
  // the test.
  const std::size_t before = log.size();
  // Sent to the server object, since this test makes no manager that could do the pruning.
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_TERM, 0, nullptr), ST_OK);
  EXPECT_EQ(sb->destinations.next->selections.first, nullptr);
  EXPECT_EQ(sb->destinations.next->selections.empty_answer, 1);
  bool reported = false;
  for (std::size_t i = before; i < log.size(); ++i) reported |= log[i].find("Missing") != std::string::npos;
  EXPECT_TRUE(reported) << ::testing::PrintToString(log);
}

TEST_F(manager_test, a_second_by_group_begun_without_an_end_closes_the_first_folder) {
  open("RECORD");
  void* m = new_manager();
  for (const char* line : {"A", "B"}) {
    argument_item begin[2] = {txt(KEY_LABEL, line), make_int_item(0, 1)};
    ASSERT_EQ(qis::wobmth(m, nullptr, OM_BYGROUP, 2, begin), ST_OK);
  }
  // Ends only group B; the folder of A must already have been closed when B began.
  argument_item finish[2] = {txt(KEY_LABEL, "B"), make_int_item(0, 0)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_BYGROUP, 2, finish), ST_OK);
  strings folders;
  // The search is case-sensitive: it keeps the folder lines and drops "bygroup" and the
  // "_bygroup_" heading output.
  for (const std::string& line : events())
    if (line.find("ByGroup") != std::string::npos) folders.push_back(line);
  // ByGroup1 closes before ByGroup2 is added, so the two are siblings, and each is closed exactly
  // once.
  EXPECT_EQ(folders, (strings{"node_added Print.ByGroup1", "node_closed Print.ByGroup1", "node_added Print.ByGroup2",
                              "node_closed Print.ByGroup2"}));
}

// An output still open when its folder closes (a second BY group begun
// without ending the first, a second run group) keeps a sound path: its end
// announces the leaf under the closed folder, which goes with the leaf.
TEST_F(manager_test, an_output_open_when_its_folder_closes_ends_under_that_folder) {
  struct row {
    const char* what;
    // The call that closes the folder while the output in it is still open.
    std::function<status_t(void*)> next_folder;
    const char* closed_leaf;
  };
  const row rows[] = {
      {"second BY group",
       [](void* m) {
         argument_item begin[2] = {txt(KEY_LABEL, "B"), make_int_item(0, 1)};
         return qis::wobmth(m, nullptr, OM_BYGROUP, 2, begin);
       },
       "node_closed Print.ByGroup1.Table"},
      {"second run group",
       [](void* m) {
         argument_item run[1] = {make_boolean_item(KEY_PAGE, false)};
         return qis::wobmth(m, nullptr, OM_RUN_GROUP, 1, run);
       },
       "node_closed Print.RUN.Table"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    open("RECORD");
    void* m = new_manager();
    // The row's text picks how the first folder is opened. A row with any other text gets a run
    // group, so changing this label means changing the comparison too.
    if (std::string(r.what) == "second BY group") {
      argument_item begin[2] = {txt(KEY_LABEL, "A"), make_int_item(0, 1)};
      ASSERT_EQ(qis::wobmth(m, nullptr, OM_BYGROUP, 2, begin), ST_OK);
    } else {
      argument_item run[1] = {make_boolean_item(KEY_PAGE, false)};
      ASSERT_EQ(qis::wobmth(m, nullptr, OM_RUN_GROUP, 1, run), ST_OK);
    }
    void* out = add(m, "Table");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(r.next_folder(m), ST_OK);
    // From here only the events of the output's own end are recorded, so the leaf's closing cannot
    // have come from the folder change.
    forget_events();
    ASSERT_EQ(end(m, out), ST_OK);
    const strings e = events();
    EXPECT_NE(std::find(e.begin(), e.end(), r.closed_leaf), e.end()) << ::testing::PrintToString(e);
    // The manager goes first and its destinations after it, so that the next row starts with an
    // empty destination list.
    EXPECT_EQ(drop(m), ST_OK);
    while (qis::server_of(server)->destinations.next != nullptr) close(qis::server_of(server)->destinations.next->id);
    forget_events();
  }
}

// Line-printer capture and BY-group headings: the manager's own outputs.
class capture_test : public manager_test {
 protected:
  // Hands over the address of the caller's pointer, which is set while a capture runs and nulled
  // when it ends, by whatever route. The variable must therefore outlive the capture, even one
  // that ends only with the manager's deletion.
  status_t begin_capture(void* m, qis::capture_record** cell) {
    argument_item items[1] = {make_address_item(KEY_ADDRESS, ITEM_ADDRESS, cell)};
    return qis::wobmth(m, nullptr, OM_BATCH_BEGIN, 1, items);
  }
  status_t end_capture(void* m) { return qis::wobmth(m, nullptr, OM_BATCH_END, 0, nullptr); }
  // Returns a copy, so lines printed later do not change a result already taken.
  std::vector<std::string> printed() { return host().area<platform::log_state>().lines[1]; }
  // Begins the group when begin is 1 and ends it when it is 0; the line is passed in both cases.
  status_t by(void* m, const char* line, std::int32_t begin) {
    argument_item items[2] = {txt(KEY_LABEL, line), make_int_item(0, begin)};
    return qis::wobmth(m, nullptr, OM_BYGROUP, 2, items);
  }
  // Lets n allocations succeed and makes the following one fail; -1 switches the failing off
  // again.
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
  // While the capture runs, its lines are held back from the host's own listing.
  EXPECT_TRUE(printed().empty());
  ASSERT_EQ(end_capture(m), ST_OK);
  EXPECT_EQ(cell, nullptr);
  EXPECT_EQ(platform::print_option(host(), 1, 35), 0);
  EXPECT_FALSE(platform::print_capture_active(host()));
  strings outputs;
  for (const std::string& line : events())
    if (line.starts_with("add_output") || line.starts_with("end_output")) outputs.push_back(line);
  // Two captured lines make one output, not one each.
  EXPECT_EQ(outputs, (strings{"add_output BatchOutput Print.BatchOutput", "end_output BatchOutput"}));
  // The leading blanks of the second line have to survive the way through the table.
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
  // A page event alone carries no text, so ending this capture must not add an output.
  platform::print_listing_line(host(), platform::LINE_PAGE, "");
  ASSERT_EQ(end_capture(m), ST_OK);
  for (const std::string& line : events()) EXPECT_FALSE(line.starts_with("add_output")) << line;
  ASSERT_EQ(begin_capture(m, &cell), ST_OK);
  platform::print_listing_line(host(), platform::LINE_TEXT, "captured");
  // Adding an ordinary output first ends the running capture, which the null cell and the cleared
  // capture field show.
  void* out = add(m, "Table");
  EXPECT_EQ(cell, nullptr);
  EXPECT_EQ(qis::output_manager_of(m)->capture, nullptr);
  ASSERT_EQ(end(m, out), ST_OK);
  // This third capture has no lines; the note below must still end it.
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
  // Both lines are already on the host's listing before the capture is ended, so the refusal gives
  // them back as they are printed.
  EXPECT_EQ(printed(), (strings{"kept", "also kept"}));
  // The refusal is reported once (the add reports it), at the line whose
  // add it refused.
  const auto& raised = host().area<platform::message_state>().raised;
  // Two lines were printed, yet the status may appear only once: the second line must not try the
  // refused add again.
  EXPECT_EQ(std::count_if(raised.begin(), raised.end(),
                          [](const platform::raised_message& r) { return r.status == static_cast<status_t>(0x8012209E); }),
            1);
  ASSERT_EQ(end_capture(m), ST_OK);
  // The holder was set by hand, so it is cleared by hand before the fixture takes the manager
  // down.
  sb->lock_holder = 0;
}

TEST_F(capture_test, a_by_group_puts_its_line_into_a_heading_output_that_ends_with_the_group) {
  open("RECORD");
  void* m = new_manager();
  ASSERT_EQ(by(m, "Sex=F", 1), ST_OK);
  qis::manager_block* b = qis::output_manager_of(m);
  // The heading's data object and its output both exist from the beginning of the group until its
  // end, where they are cleared together with the pool.
  ASSERT_NE(b->bygroup_data, nullptr);
  ASSERT_NE(b->bygroup_output, nullptr);
  ASSERT_EQ(by(m, "Sex=F", 0), ST_OK);
  EXPECT_EQ(b->bygroup_data, nullptr);
  EXPECT_EQ(b->bygroup_output, nullptr);
  EXPECT_EQ(b->bygroup_pool, nullptr);
  // With no table in the group, the heading output still ends before its folder closes.
  EXPECT_EQ(events(), (strings{"init Print", "node_added Print", "bygroup", "page", "add_output _bygroup_",
                               "node_added Print.ByGroup1", "end_output _bygroup_", "node_closed Print.ByGroup1"}));
}

// Each allocation of a BY group's beginning fails in turn: whatever the
// beginning made, the group's end takes it back, and a heading output that
// could not be made does not keep the folder open.
TEST_F(capture_test, every_failure_while_a_by_group_begins_leaves_nothing_behind) {
  open("RECORD");
  bool refused_heading = false;
  // Moves the failure one allocation further on each pass: n = 0 fails the first, n = 1 the
  // second. The loop stops at the first beginning that succeeds completely, and 400 is only an
  // upper bound.
  for (std::int64_t n = 0; n < 400; ++n) {
    // Made before the failing is switched on, so that only the BY group's own allocations are hit.
    void* m = new_manager();
    ASSERT_NE(m, nullptr);
    qis::manager_block* b = qis::output_manager_of(m);
    fail_after(n);
    status_t st = by(m, "G", 1);
    // Switched off before the group is ended, because this test is about a failing beginning and
    // not a failing end.
    fail_after(-1);
    // The state of interest: the heading's data was made but no output took it.
    if (b->bygroup_data != nullptr && b->bygroup_output == nullptr) refused_heading = true;
    // Read before the group's end clears these fields. The status alone would not do, so the
    // output and the folder are checked as well.
    const bool whole = !st_failed(st) && b->bygroup_output != nullptr && b->bygroup_folder != nullptr;
    by(m, "G", 0);
    EXPECT_EQ(b->bygroup_data, nullptr) << n;
    EXPECT_EQ(b->bygroup_pool, nullptr) << n;
    EXPECT_EQ(b->bygroup_folder, nullptr) << n;
    drop(m);
    if (whole) break;
  }
  // Guards the loop itself: if no pass met a refused heading, the checks above would have passed
  // without testing that case.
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
    // The failing stays on over the printed line as well, because the capture's output is made
    // when a line arrives and not when the capture begins.
    fail_after(-1);
    const bool whole = !st_failed(st) && qis::output_manager_of(m)->capture != nullptr &&
                       qis::output_manager_of(m)->capture->output != nullptr;
    // Even values of n end the capture explicitly and odd ones leave it to drop, so both ways of
    // ending are tried over the run.
    if (n % 2 == 0) end_capture(m);  // otherwise the manager's deletion ends it
    drop(m);
    // Holds for a capture that never began as well as for one that was ended, since the cell
    // starts out null.
    EXPECT_EQ(cell, nullptr) << n;
    EXPECT_FALSE(platform::print_capture_active(host())) << n;
    if (whole) break;
  }
}

// BY groups given by a data set being read: the heading's columns are the
// BY variables, the folder's label the host's BY line.
class data_set_by_test : public capture_test {
 protected:
  void SetUp() override {
    capture_test::SetUp();
    // Three observations with SEX and GRP as M a, F b and F b. The read needs the host, so it
    // comes after the base set-up.
    ASSERT_EQ(platform::data_set::read(host(), "NAME,SEX:$1,GRP:$2\nAl,M,a\nBea,F,b\nCy,F,b\n", ds_), ST_OK);
  }
  void TearDown() override {
    // The BY variables are registered for this data set's record, so they are withdrawn before the
    // data set is released, and both happen while the host is still up.
    platform::set_by_variables(host(), &ds_->record(), {});
    ds_.reset();
    capture_test::TearDown();
  }
  status_t by_row(void* m, std::int32_t row, std::int32_t begin) {
    // Only a beginning reads the observation, since the BY values come from the row that is
    // current then; an end leaves the position alone.
    if (begin != 0) {
      EXPECT_EQ(ds_->read_observation(row), ST_OK);
    }
    // The first item is the data set's record instead of a label text, which makes the manager
    // take the BY line from the host.
    argument_item items[2] = {make_address_item(0, ITEM_ADDRESS, &ds_->record()), make_int_item(0, begin)};
    return qis::wobmth(m, nullptr, OM_BYGROUP, 2, items);
  }
  strings heading_columns(void* m) {
    strings names;
    void* d = qis::output_manager_of(m)->bygroup_data;
    if (d == nullptr) return names;
    // The data object's own block lies at an offset its class gives, so the address is the
    // object's plus that offset.
    auto* b = reinterpret_cast<qis::data_block*>(static_cast<char*>(d) + static_cast<object_header*>(d)->cls->module_block_offset);
    for (qis::data_column* c = b->data.first; c != nullptr; c = c->next) {
      const char* t = nullptr;
      std::int32_t n = 0;
      // Columns keep a handle for their name, which the manager's string manager turns back into
      // text and length.
      EXPECT_EQ(qis::qisgstr(qis::output_manager_of(m)->string_manager, c->name, &t, &n), ST_OK);
      names.emplace_back(t, static_cast<std::size_t>(n));
    }
    return names;
  }
  std::string folder_label(void* m) {
    // The folder exists only while a group is open, so outside one the answer is an empty string.
    qis::path_node* f = qis::output_manager_of(m)->bygroup_folder;
    return f == nullptr ? std::string() : std::string(f->label(), static_cast<std::size_t>(f->label_length));
  }
  // Gives the messages of set 580 with this number, in the order they were raised.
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
  // The names are given in lower case, and the heading below shows them as the data set spells
  // them, SEX and GRP.
  platform::set_by_variables(host(), &ds_->record(), {"sex", "grp"});
  void* m = new_manager();
  // Observation 0 is M and a, giving "SEX=M GRP=a"; observation 1 is F and b.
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
  // GRP is the third variable of the data set, after NAME and SEX; other numbers answer SEX, which
  // is enough for the two BY variables used.
  out->name = number == 3 ? "my o'group" : "SEX";
  out->name_length = static_cast<std::int32_t>(std::strlen(out->name));
  out->type = 2;
  out->length = number == 3 ? 2 : 1;
  return handle != nullptr ? ST_OK : ST_BAD_ITEM;
}

TEST_F(data_set_by_test, a_by_variable_whose_name_is_not_plain_becomes_a_name_literal_column) {
  open("RECORD");
  platform::set_by_variables(host(), &ds_->record(), {"SEX", "GRP"});
  // Put in place before the group begins, because the heading's columns are named at that point.
  host().set<::host::xvname_slot>(&literal_names);
  void* m = new_manager();
  ASSERT_EQ(by_row(m, 1, 1), ST_OK);
  // The name is put in quotes with an n behind it, and the quote inside it is doubled.
  EXPECT_EQ(heading_columns(m), (strings{"SEX", "'my o''group'n"}));
  EXPECT_EQ(by_row(m, 1, 0), ST_OK);
}

TEST_F(data_set_by_test, a_repeated_by_variable_is_noted_once_and_left_out_of_the_heading) {
  open("RECORD");
  platform::set_by_variables(host(), &ds_->record(), {"SEX", "SEX"});
  void* m = new_manager();
  ASSERT_EQ(by_row(m, 0, 1), ST_OK);
  EXPECT_EQ(heading_columns(m), strings{"SEX"});
  // The note names the repeated variable, and the heading is still made with the one column that
  // remains.
  auto notes = raised(667);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].values, strings{"SEX"});
  EXPECT_NE(qis::output_manager_of(m)->bygroup_output, nullptr);
  EXPECT_EQ(by_row(m, 0, 0), ST_OK);
}

TEST_F(data_set_by_test, a_data_set_the_host_does_not_read_is_refused_and_leaves_no_group) {
  open("RECORD");
  void* m = new_manager();
  // A record of zeros that the host never opened. The refusal must leave data, pool and folder all
  // null.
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
  // The counter belongs to the host and not to this manager, so the test compares the difference.
  const std::int32_t yields = host().area<platform::results_window_state>().yields;
  strings labels;
  // Twelve groups over three observations, g % 3 giving rows 0, 1, 2, 0 and so on. The numbering
  // follows the groups and not the rows, and twelve groups contain one tenth, hence the single
  // yield expected below.
  for (std::int32_t g = 0; g < 12; ++g) {
    ASSERT_EQ(by_row(m, g % 3, 1), ST_OK);
    // Taken before the end of the group, which clears the folder.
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
  // A reference to the session's own word, so a bit the manager sets during a capture is seen
  // here.
  std::uint32_t& flags = *qis::output_manager_of(m)->base.session_flags;
  flags |= 0x2;
  qis::capture_record* cell = nullptr;
  platform::set_named_option(host(), "FORMCHAR", "|----|+|---");
  ASSERT_EQ(begin_capture(m, &cell), ST_OK);
  ASSERT_EQ(end_capture(m), ST_OK);
  EXPECT_TRUE(raised(569).empty());
  // Differs from the value above in its very first character, which is enough to count as changed.
  platform::set_named_option(host(), "FORMCHAR", "#----|+|---+=|-/\\<>*");
  // Two captures under the changed value, so a note given for each capture would show as a count
  // of 2.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(begin_capture(m, &cell), ST_OK);
    ASSERT_EQ(end_capture(m), ST_OK);
  }
  EXPECT_EQ(raised(569).size(), 1u);
  // The bit is set once the note has been given and lives in the session's flags, so it is cleared
  // again below together with the one the test set.
  EXPECT_NE(flags & 0x20000000u, 0u);
  flags &= ~(0x2u | 0x20000000u);
  platform::clear_named_option(host(), "FORMCHAR");
}

TEST_F(manager_test, a_run_group_reads_the_destination_list_anew) {
  void* m = new_manager();
  qis::manager_block* b = qis::output_manager_of(m);
  // No destination was open when the manager was made, so it starts without a list.
  EXPECT_EQ(b->destinations, nullptr);
  open("RECORD");
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_GROUP, 0, nullptr), ST_OK);
  EXPECT_EQ(b->destinations, nullptr);  // an ordinary group keeps the list
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_RUN_GROUP, 0, nullptr), ST_OK);
  // The manager now points at the server's first open destination, the entry behind the list's
  // head.
  EXPECT_EQ(b->destinations, qis::server_of(server)->destinations.next);
  EXPECT_NE(b->destinations, nullptr);
}

}  // namespace
