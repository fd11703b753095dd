// The output manager's tests share this fixture: QIS.MANAGER with the real
// server, directory, output and data objects and the stand-in host's RECORD
// agent, and the items a producer sends it.
#pragma once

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
#include "platform/supervisor/by_groups.h"
#include "platform/services/data_sets.h"
#include "platform/objects/destination_agents.h"
#include "platform/objects/internal_document.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "platform/supervisor/options.h"
#include "platform/pools.h"
#include "platform/supervisor/print_capture.h"
#include "platform/supervisor/print_options.h"
#include "platform/services/results_window.h"
#include "platform/supervisor/supervisor_steps.h"
#include "platform/tasks.h"
#include "platform/objects/object_system.h"
#include "runtime/entry.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "tests/data/collection_stand_in.h"
#include "tests/output/session_server.h"
#include "tests/runtime/qis_fixture.h"

namespace manager_fixture {


using strings = std::vector<std::string>;

// The real server under "qis"; the statement class stays a stand-in.
inline status_t qis_classes(std::int32_t operation, void* request) {
  // The request arrives as the address of a pointer to it, hence the double indirection, and the
  // class name is counted text, so its length bounds the string.
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  if (name == "server") return qis::qisserv(r);
  return qis_fixture::entry(operation, request);
}

inline argument_item txt(std::uint16_t key, const char* t) {
  // The length is narrowed to 16 bits, so t must end in a NUL and stay under 65,536 characters.
  return make_text_item(key, t, static_cast<std::uint16_t>(std::strlen(t)));
}

// With a null address this is also the slot a call fills with the object it made, as make[2] is in
// new_manager.
inline argument_item object(std::uint16_t key, void* o) { return make_address_item(key, ITEM_OBJECT, o); }

inline argument_item long_item_of(std::uint16_t key, std::int32_t value) {
  argument_item i = make_int_item(key, value);
  i.type = ITEM_LONG;
  return i;
}

// A text item as producers give names: a handle of the task's string manager.
inline argument_item handle(std::uint16_t key, const char* t) {
  // The const_cast is there because the item holds a plain address. Build the handle on the task
  // and in the step that will use it.
  return make_address_item(key, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(
                                                      qis::qistxt(t, static_cast<std::int32_t>(std::strlen(t)))));
}

// The attribute marker holding its attributes as a list.
inline argument_item marker_holding(argument_item* list, std::uint16_t n) {
  // The text length carries the number of items, so a list of 3 gives a marker of length 3. The
  // list's address then replaces the null text; the list isn't copied here, so it must outlive the
  // call.
  argument_item marker = make_text_item(KEY_ATTRIBUTES_FOLLOW, nullptr, n);
  marker.type = ITEM_ITEM_LIST;
  marker.counted.address = list;
  return marker;
}

// Runs each test in a session with a live server. What new_manager and table_template make is
// recorded here, and TearDown deletes it before it closes the destinations and ends the session.
// An output from add is finished with end, which needs the data object remembered for it.
class manager_test : public qis_test {
 protected:
  qis::session_control_block* session = nullptr;
  // Taken from the session; null means there is no session left for TearDown to end.
  void* server = nullptr;
  // In order of creation. A test that makes a manager by hand pushes it here to have it deleted.
  std::vector<void*> managers;

  void SetUp() override {
    qis_test::SetUp();
    // When an ASSERT fails in here, gtest skips the test body but still runs TearDown, which finds
    // server null and leaves the session alone.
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
    // Managers go first, newest to oldest, and only then the templates their outputs were given.
    for (auto it = managers.rbegin(); it != managers.rend(); ++it) qis::delete_object(*it);
    managers.clear();
    for (void* t : templates_) qis::delete_object(t);
    if (server != nullptr) {
      // The loop that follows rereads the head of the list each time, so it relies on close taking
      // that record off and never holds a pointer to a closed one.
      qis::server_block* b = qis::server_of(server);
      while (b->destinations.next != nullptr) close(b->destinations.next->id);
      end_server();
    }
    qis_test::TearDown();
  }
  void end_server() {
    // EXPECT rather than ASSERT, so that server is cleared even after a failure and the session
    // isn't ended twice.
    EXPECT_EQ(session_server::end(session), ST_OK);
    server = nullptr;
  }

  // Opens a destination by keyword; answers its connection id.
  std::int32_t open(const char* keyword) {
    // KEY_HANDLE goes in as 0 and comes back holding the connection id.
    argument_item items[3] = {txt(KEY_DESTINATION, keyword), make_int_item(KEY_HANDLE, 0),
                              object(KEY_RESULT_OBJECT, nullptr)};
    items[1].type = ITEM_LONG;
    EXPECT_EQ(qis::wobmth(server, nullptr, OM_PRESENTATION, 3, items), ST_OK);
    return items[1].value;
  }
  status_t close(std::int32_t id) {
    // The same method as open: an id with KEY_CLEAR set to 1, in place of a keyword, makes it a
    // close.
    argument_item items[2] = {make_int_item(KEY_HANDLE, id), make_int_item(KEY_CLEAR, 1)};
    items[0].type = ITEM_LONG;
    return qis::wobmth(server, nullptr, OM_PRESENTATION, 2, items);
  }

  void* new_manager(const char* name = "Print", status_t* status = nullptr) {
    argument_item make[4] = {txt(KEY_FAMILY, "qis"), txt(KEY_CLASS, "manager"), object(KEY_RESULT_OBJECT, nullptr),
                             txt(KEY_NAME, name)};
    status_t st = qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 4, make);
    // Stored before the failure check, so the caller sees the failing code along with the null
    // result. A failure here doesn't fail the test by itself.
    if (status != nullptr) *status = st;
    if (st_failed(st)) return nullptr;
    managers.push_back(make[2].address);
    return make[2].address;
  }
  // A manager made on the task that calls, left to the caller to delete
  // (on that task); 0 when it could not be made.
  void* task_manager(const char* name) {
    argument_item make[4] = {txt(KEY_FAMILY, "qis"), txt(KEY_CLASS, "manager"), object(KEY_RESULT_OBJECT, nullptr),
                             txt(KEY_NAME, name)};
    // Not added to managers, because TearDown would delete it from the test's own task.
    return st_failed(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 4, make)) ? nullptr : make[2].address;
  }
  status_t drop(void* manager) {
    // Forgotten before it is deleted, or TearDown would delete it again. A manager that was never
    // recorded is simply deleted.
    auto it = std::find(managers.begin(), managers.end(), manager);
    if (it != managers.end()) managers.erase(it);
    return qis::delete_object(manager);
  }

  // A data object with one integer column "X" read from value_.
  void* data(void* manager) {
    // With key 0 these items go by position: family, class, then the result slot.
    argument_item make[3] = {txt(0, "qis"), txt(0, "data"), object(0, nullptr)};
    EXPECT_EQ(qis::wobmth(manager, nullptr, OM_NEW_INSTANCE, 3, make), ST_OK);
    void* d = make[2].address;
    // The column is bound to the address of value_, so every data object made here shares that one
    // integer.
    argument_item col[3] = {make_int_item(KEY_TYPE, 3), make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &value_),
                            make_address_item(KEY_NAME, ITEM_TEXT_HANDLE,
                                              const_cast<qis::text_handle_data*>(qis::qistxt("X", 1)))};
    EXPECT_EQ(qis::wobmth(d, nullptr, OM_NEW_COL, 3, col), ST_OK);
    // Sent once the column is defined; end sends the matching OM_TERM.
    EXPECT_EQ(qis::wobmth(d, nullptr, OM_INIT, 0, nullptr), ST_OK);
    return d;
  }
  void* table_template() {
    argument_item make[3] = {txt(KEY_FAMILY, "template"), txt(KEY_CLASS, "table"),
                             object(KEY_RESULT_OBJECT, nullptr)};
    // Made under the session root rather than a manager, so dropping a manager leaves the template
    // to TearDown.
    EXPECT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 3, make), ST_OK);
    templates_.push_back(make[2].address);
    return make[2].address;
  }
  // Adds an output named name over a new data object; answers the output.
  void* add(void* manager, const char* name, std::vector<argument_item> more = {}) {
    void* d = data(manager);
    // The result slot and the data object go by position and must stay first; the caller's extra
    // items follow the keyed ones.
    std::vector<argument_item> items = {object(0, nullptr), object(0, d), handle(KEY_NAME, name),
                                        object(KEY_TEMPLATE, table_template())};
    items.insert(items.end(), more.begin(), more.end());
    EXPECT_EQ(qis::wobmth(manager, nullptr, OM_ADD_OUTPUT, static_cast<std::int32_t>(items.size()), items.data()),
              ST_OK);
    // The call has filled items[0] by now, and end looks the data object up by that address.
    data_of_[items[0].address] = d;
    return items[0].address;
  }
  status_t end(void* manager, void* output) {
    // An output that add didn't make yields null here, and then only the end is sent. Otherwise
    // the data object is terminated before its output ends.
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
  // Returns a copy, so a saved result doesn't grow with later events.
  strings events() { return platform::agents_of(host()).record; }
  // Call it just before the step under test, so that events() holds only what that step caused.
  void forget_events() { platform::agents_of(host()).record.clear(); }

  std::int32_t value_ = 0;
  std::vector<void*> templates_;
  std::map<void*, void*> data_of_;
};

}  // namespace manager_fixture
