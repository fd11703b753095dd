// The report-service client bridge against a test client of family "BI".
#include "output/report_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/ids.h"
#include "host/object_records.h"
#include "host/status.h"
#include "platform/host.h"
#include "platform/supervisor/named_values.h"
#include "platform/objects/object_system.h"
#include "platform/tasks.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "tests/runtime/qis_fixture.h"

namespace {

// What the test client saw and what it should answer. Calls and item addresses are kept in order
// of arrival, while creations and deletions are only counted. A test sets the two answers to make
// init or a send fail.
struct client_log {
  std::vector<std::string> calls;
  std::vector<void*> pointers;
  status_t init_answer = ST_OK;
  status_t send_answer = ST_OK;
  int made = 0;
  int deleted = 0;
};
// The client's methods are plain functions with no access to the test object, so they reach the
// current test's log through this pointer.
client_log* log_ = nullptr;

status_t client_method(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items) {
  switch (id) {
    case OM_SET_ATTRIBUTES:
      // The key of the first item decides the entry, so the tests can tell the node being set from
      // any other attribute.
      log_->calls.push_back(items[0].key == KEY_NODE ? "node" : "attribute");
      log_->pointers.push_back(items[0].address);
      return ST_OK;
    case OM_INIT:
      log_->calls.push_back("init");
      return log_->init_answer;
    case OM_TERM:
      log_->calls.push_back("term");
      return ST_OK;
    case OM_DELETE:
      // Deletion is counted but kept out of the call list, then passed to the parent class, which
      // completes it.
      ++log_->deleted;
      return call_cell(context->parent->cells[CELL_DELETE], object, OM_DELETE, count, items);
    // The three send variants share this branch and differ only in the name logged. Addresses are
    // recorded before the answer is given, so a send that is made to fail still leaves its
    // entries.
    default:
      log_->calls.push_back(id == OM_SRM_SEND ? "send" : id == OM_SRM_SEND_LAST ? "send_last" : "send_one");
      for (std::int32_t i = 0; i < count; ++i) {
        EXPECT_EQ(items[i].type, ITEM_REFERENCE);
        log_->pointers.push_back(items[i].address);
      }
      return log_->send_answer;
  }
}

status_t client_new(void* object, const method_context* context, std::int32_t, std::int32_t count,
                    argument_item* items) {
  // Counted before the parent creates the object, so an attempt that failed there would count too.
  ++log_->made;
  return call_cell(context->parent->cells[CELL_NEW], object, OM_NEW, count, items);
}

// Entry point of the module registered as "bi". The request arrives as a pointer to a pointer, and
// the answer is the status of defining the client class with the methods above.
status_t client_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  static const qis::class_declaration decl{"BI", "SRMCLIENT", "BASE.OBJECT", nullptr, false, 1, 7, 7, 0, 0,
                                           0};
  static const method_declaration_row rows[] = {
      {.method_id = OM_NEW},          {.method_id = OM_SET_ATTRIBUTES}, {.method_id = OM_INIT},
      {.method_id = OM_TERM},         {.method_id = OM_SRM_SEND},       {.method_id = OM_SRM_SEND_LAST},
      {.method_id = OM_SRM_SEND_ONE}, {.method_id = OM_DELETE}};
  static const qis::method_to_bind binds[] = {{OM_NEW, &client_new, BIND_CLASS_METHOD},
                                              {OM_SET_ATTRIBUTES, &client_method, BIND_INSTANCE_METHOD},
                                              {OM_INIT, &client_method, BIND_INSTANCE_METHOD},
                                              {OM_TERM, &client_method, BIND_INSTANCE_METHOD},
                                              {OM_SRM_SEND, &client_method, BIND_INSTANCE_METHOD},
                                              {OM_SRM_SEND_LAST, &client_method, BIND_INSTANCE_METHOD},
                                              {OM_SRM_SEND_ONE, &client_method, BIND_INSTANCE_METHOD},
                                              {OM_DELETE, &client_method, BIND_INSTANCE_METHOD}};
  qis::class_definition d{&decl, rows, {}, 8, {}, binds};
  return qis::define_class(r, d);
}

class report_bridge_test : public qis_test {
 protected:
  client_log calls;
  // Only the addresses of these two matter: they stand for the caller's blocks and are compared
  // with the recorded pointers.
  int first = 1, second = 2;
  void SetUp() override {
    qis_test::SetUp();
    log_ = &calls;
    platform::register_module_entry(host(), "bi", &client_entry);
  }
  // The base tear-down runs while the log is still attached, so a client deleted during it can
  // still write its count; only then is the pointer cleared.
  void TearDown() override {
    qis_test::TearDown();
    log_ = nullptr;
  }
  // Answers null both when there is no session and when the session holds no client.
  void* client() {
    qis::session_control_block* s = qis::qisggcb(nullptr);
    return s == nullptr ? nullptr : *qis::srm_client_word(s);
  }
};

TEST_F(report_bridge_test, an_exchange_in_two_parts_uses_one_client_for_the_session) {
  // The middle argument selects the part: 0 sets the node, runs init and sends; 1 sends the last
  // part and runs term. Both calls must reach the same client, which is why made stays at 1.
  ASSERT_EQ(qis::qissrms(&first, 0, &second), ST_OK);
  ASSERT_EQ(qis::qissrms(&first, 1, &second), ST_OK);
  EXPECT_EQ(calls.calls, (std::vector<std::string>{"node", "init", "send", "send_last", "term"}));
  // The first address comes from setting the node, which carries the second argument. Each of the
  // two sends then adds both arguments in order.
  EXPECT_EQ(calls.pointers, (std::vector<void*>{&second, &first, &second, &first, &second}));
  EXPECT_EQ(calls.made, 1);
  // The session's word names the client and is a node of its reference list.
  void* c = client();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(static_cast<object_header*>(c)->references,
            reinterpret_cast<reference_node*>(qis::srm_client_word(qis::qisggcb(nullptr))));
}

TEST_F(report_bridge_test, a_whole_exchange_is_bracketed_by_init_and_term) {
  ASSERT_EQ(qis::qissrmf(&first, &second), ST_OK);
  EXPECT_EQ(calls.calls, (std::vector<std::string>{"node", "init", "send_one", "term"}));
}

TEST_F(report_bridge_test, failures_of_init_and_send) {
  struct row {
    status_t init, send;
    bool whole;
    status_t expected;
    std::vector<std::string> calls;
  };
  // After a failed init nothing is sent and term is not called. A failed send in a whole exchange
  // is still followed by term, but a failed first part is not, since its second part is expected
  // to close the exchange.
  const row rows[] = {
      {ST_BAD_ITEM, ST_OK, true, ST_BAD_ITEM, {"node", "init"}},
      {ST_OK, ST_BAD_ITEM, true, ST_BAD_ITEM, {"node", "init", "send_one", "term"}},
      {ST_BAD_ITEM, ST_OK, false, ST_BAD_ITEM, {"node", "init"}},
      {ST_OK, ST_NOT_FOUND, false, ST_NOT_FOUND, {"node", "init", "send"}},
  };
  // All rows share one session, yet each exchange sets the node and runs init again. Only the call
  // list is emptied between rows.
  for (const row& r : rows) {
    calls.calls.clear();
    calls.init_answer = r.init;
    calls.send_answer = r.send;
    EXPECT_EQ(r.whole ? qis::qissrmf(&first, &second) : qis::qissrms(&first, 0, &second), r.expected);
    EXPECT_EQ(calls.calls, r.calls);
  }
  calls.calls.clear();
  // The last row left an exchange open, so this call can act as its second part. The failure of
  // the send is what the caller gets, even though the term after it succeeds.
  calls.send_answer = ST_BAD_ITEM;
  EXPECT_EQ(qis::qissrms(&first, 1, &second), ST_BAD_ITEM);
  EXPECT_EQ(calls.calls, (std::vector<std::string>{"send_last", "term"}));  // the exchange is still closed
}

TEST_F(report_bridge_test, the_client_ends_with_the_task_that_made_it) {
  // The client belongs to the inner task and goes when that task ends. The session's word must
  // then read null, so that the next exchange makes a new client and does not use a deleted one.
  platform::run_task("exchange", [&] { EXPECT_EQ(qis::qissrmf(&first, &second), ST_OK); });
  EXPECT_EQ(calls.made, 1);
  EXPECT_EQ(calls.deleted, 1);
  EXPECT_EQ(client(), nullptr);
  // The next exchange makes a new one.
  ASSERT_EQ(qis::qissrmf(&first, &second), ST_OK);
  EXPECT_EQ(calls.made, 2);
}

TEST_F(report_bridge_test, without_a_session_there_is_no_exchange) {
  // Switched off before the first bridge call of the test. Both entry points then give
  // ST_NO_SESSION, and the empty list shows that no client method was reached.
  host().area<platform::named_value_state>().sessions_enabled = false;
  EXPECT_EQ(qis::qissrms(&first, 0, &second), ST_NO_SESSION);
  EXPECT_EQ(qis::qissrmf(&first, &second), ST_NO_SESSION);
  EXPECT_TRUE(calls.calls.empty());
}

TEST_F(report_bridge_test, a_client_class_the_host_lacks_leaves_nothing_behind) {
  // Registering "bi" again puts this refusing entry in place of the one from SetUp. It has to
  // happen before the first exchange, while no client exists yet. The refusal's status reaches the
  // caller unchanged.
  platform::register_module_entry(host(), "bi",
                                  [](std::int32_t, void*) -> status_t { return ST_NOT_IN_MODULE; });
  EXPECT_EQ(qis::qissrmf(&first, &second), ST_NOT_IN_MODULE);
  EXPECT_EQ(client(), nullptr);
  EXPECT_EQ(calls.made, 0);
}

}  // namespace
