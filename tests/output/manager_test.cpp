// QIS.MANAGER's life cycle and proxy mode: a step begun by its first output,
// the manager a task's producers share, its connection and deletion, the
// name lock and the proxy that serves a step through the lock holder, and
// the manager's own attributes.
#include "tests/output/manager_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace manager_fixture;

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
    void* proxy = task_manager("Second");
    ASSERT_NE(proxy, nullptr);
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
  EXPECT_EQ(added[0], "add_output Table Print.Table");
}

// A manager deleted while an output is open forces that output to its end
// through its dependents: the data object ends, the output ends before the
// run folder closes, and the deletion finishes. A proxy deleted on its own
// task while its output is open ends it at the holder the same way.
TEST_F(manager_test, deleting_a_manager_or_proxy_mid_output_forces_the_open_output_to_its_end) {
  open("RECORD");
  void* m = new_manager("Print");
  void* out = add(m, "Table");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(drop(m), ST_OK);
  EXPECT_EQ(events(), (strings{"init Print", "node_added Print", "node_added Print.Table",
                               "add_output Table Print.Table", "end_output Table", "node_closed Print.Table",
                               "node_closed Print", "term"}));

  void* holder = new_manager("Print");
  ASSERT_EQ(end(holder, add(holder, "Table")), ST_OK);
  forget_events();
  platform::run_task("second", [&] {
    void* proxy = task_manager("Second");
    ASSERT_NE(proxy, nullptr);
    ASSERT_NE(add(proxy, "Table"), nullptr);
    EXPECT_EQ(qis::delete_object(proxy), ST_OK);
  });
  EXPECT_EQ(events(), (strings{"init Second", "node_added Second", "node_added Second.Table",
                               "add_output Table Second.Table", "end_output Table", "node_closed Second.Table",
                               "node_closed Second", "term"}));
}

// A lock holder deleted while it serves a proxied step ends that step
// first, as the proxy's own deletion would: the open output is forced to
// its end, the proxied run folder closes and the holder's own step ends
// after it. The proxy then works on its own and begins a step of its own.
TEST_F(manager_test, a_holder_deleted_while_serving_a_proxied_step_ends_that_step_and_the_proxy_goes_on_alone) {
  open("RECORD");
  void* holder = new_manager("Print");
  ASSERT_EQ(end(holder, add(holder, "Table")), ST_OK);
  forget_events();
  platform::run_task("second", [&] {
    void* proxy = task_manager("Second");
    ASSERT_NE(proxy, nullptr);
    ASSERT_EQ(qis::output_manager_of(proxy)->proxy_mode, 1);
    ASSERT_EQ(end(proxy, add(proxy, "Table")), ST_OK);
    void* open_output = add(proxy, "Open");
    ASSERT_NE(open_output, nullptr);
    EXPECT_EQ(drop(holder), ST_OK);
    qis::manager_block* pb = qis::output_manager_of(proxy);
    EXPECT_EQ(pb->proxy_mode, 0);
    EXPECT_EQ(pb->proxy_partner, nullptr);
    EXPECT_EQ(pb->directory, nullptr);
    void* alone = add(proxy, "Alone");
    ASSERT_NE(alone, nullptr);
    ASSERT_EQ(end(proxy, alone), ST_OK);
    EXPECT_EQ(qis::delete_object(proxy), ST_OK);
  });
  EXPECT_EQ(events(), (strings{"init Second", "node_added Second", "node_added Second.Table",
                               "add_output Table Second.Table", "end_output Table", "node_closed Second.Table",
                               "node_added Second.Open", "add_output Open Second.Open", "end_output Open",
                               "node_closed Second.Open", "node_closed Second", "term", "node_closed Print", "term",
                               "init Second", "node_added Second", "node_added Second.Alone",
                               "add_output Alone Second.Alone", "end_output Alone", "node_closed Second.Alone",
                               "node_closed Second", "term"}));
}

// A destination that refuses the announcement of new nodes does not make
// the step begin anew at every preparation: one begin, one run folder
// closed at the end, and the outputs still reach the destination.
TEST_F(manager_test, a_destination_refusing_new_nodes_still_gets_one_step_and_its_outputs) {
  open("RECORD");
  platform::agents_of(host()).record_refuses = OM_NODE_ADDED;
  void* m = new_manager("Print");
  for (const char* name : {"Table", "Other"}) {
    void* out = add(m, name);
    ASSERT_NE(out, nullptr) << name;
    ASSERT_EQ(end(m, out), ST_OK) << name;
  }
  EXPECT_EQ(drop(m), ST_OK);
  platform::agents_of(host()).record_refuses = 0;
  EXPECT_EQ(events(), (strings{"init Print", "node_added Print", "node_added Print.Table",
                               "add_output Table Print.Table", "end_output Table", "node_closed Print.Table",
                               "node_added Print.Other", "add_output Other Print.Other", "end_output Other",
                               "node_closed Print.Other", "node_closed Print", "term"}));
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
    void* proxy = task_manager("Second");
    ASSERT_NE(proxy, nullptr);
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
