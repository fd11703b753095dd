// The output server with a results store, for the tests of the store and
// of results-tree maintenance: path nodes made, reported to the listing,
// given pages and closed as a producing step would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/item_store_services.h"
#include "host/status.h"
#include "output/directory.h"
#include "output/output_object.h"
#include "output/results_store.h"
#include "output/server.h"
#include "platform/supervisor/named_values.h"
#include "platform/objects/object_system.h"
#include "platform/services/results_window.h"
#include "runtime/session.h"
#include "runtime/support/bytes.h"
#include "runtime/support/dispatch.h"
#include "tests/runtime/qis_fixture.h"
#include "tests/output/session_server.h"

namespace results_fixture {

// Class requests for "server" go to the real output server, and every other name goes on to the
// general test entry. The name comes with a length, so the string is built from both.
inline status_t qis_classes(std::int32_t operation, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  if (name == "server") return qis::qisserv(r);
  return qis_fixture::entry(operation, request);
}

class results_test : public qis_test {
 protected:
  qis_fixture::test_store store;
  qis::session_control_block* session = nullptr;
  void* server = nullptr;
  qis::server_block* b = nullptr;
  std::vector<qis::path_node*> nodes;

  // Everything the server depends on is in place before qistini: the store, the results store
  // name, the run mode and the class entry. qistini then makes the session together with its
  // server, and the final assertion shows that the server has a results store.
  void SetUp() override {
    qis_test::SetUp();
    ASSERT_EQ(store.start(host()), ST_OK);
    host().area<platform::results_window_state>().results_store = "PLIB.RESULTS";
    platform::set_named_value(host(), nullptr, "__EXECUTIVE_RUNMODE", 0x2);
    ASSERT_EQ(qis::zqisi(), ST_OK);
    platform::register_module_entry(host(), "qis", &qis_classes);
    session = qis::qistini(nullptr);
    ASSERT_NE(session, nullptr);
    server = session->server;
    ASSERT_NE(server, nullptr);
    b = qis::server_of(server);
    ASSERT_NE(b->results, nullptr);
  }
  void TearDown() override {
    // All nodes are closed, last made first, before any is deleted, and the server is ended only
    // after that. The status of closing is ignored, so a test may already have closed a node
    // itself. The server is null when SetUp stopped early.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) closed(*it);
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) qis::qisdelp(&*it, nullptr);
    if (server != nullptr) {
      EXPECT_EQ(session_server::end(session), ST_OK);
    }
    qis_test::TearDown();
  }

  // A node below parent (a leaf when output).
  qis::path_node* node(qis::path_node* parent, const char* name, bool output, std::int32_t sequence) {
    qis::path_node* n = parent;
    EXPECT_EQ(qis::qisaddp(&n, session->area->pool, 0, name, static_cast<std::int32_t>(std::strlen(name)), 0,
                           nullptr, 0, 0, output ? qis::NODE_LEAF : 0),
              ST_OK);
    n->sequence = sequence;
    if (parent == nullptr) nodes.push_back(n);
    return n;
  }
  status_t reported(qis::path_node* output) {
    // The descriptor lives only for this call, and apart from the node its fields are zero.
    qis::output_descriptor d{};
    d.node = output;
    argument_item items[3] = {make_address_item(0, ITEM_ADDRESS, &d), make_address_item(0, ITEM_OBJECT, nullptr),
                              make_int_item(0, qis::KIND_LISTING)};
    return qis::wobmth(server, nullptr, OM_NODE_OUTPUT, 3, items);
  }
  // Sends event kind 3 with the two page numbers as integers, in the same item order as event
  // below: kind, node, then details.
  status_t pages(qis::path_node* n, std::int32_t first, std::int32_t after_last) {
    argument_item items[4] = {make_int_item(0, 3), make_address_item(0, ITEM_ADDRESS, n), make_int_item(0, first),
                              make_int_item(0, after_last)};
    return qis::wobmth(server, nullptr, OM_EVENT, 4, items);
  }
  status_t closed(qis::path_node* n) {
    argument_item item = make_address_item(0, ITEM_ADDRESS, n);
    return qis::wobmth(server, nullptr, OM_NODE_CLOSED, 1, &item);
  }
  // OM_QUERY_LINK on the node directory at path: first page, last page
  // and KEY_TYPE.
  std::vector<std::int32_t> query(const std::string& path) {
    void* dir = nullptr;
    EXPECT_EQ(host::xysopen(b->results->root, &dir, path.data(), static_cast<std::int32_t>(path.size()), nullptr, 4,
                            0x100001, nullptr),
              ST_OK);
    // The three answers start at 7, so a value the server fails to fill in shows up as 7 and
    // cannot pass for a genuine 0.
    argument_item items[4] = {make_address_item(0, ITEM_ADDRESS, dir), make_int_item(KEY_440, 7),
                              make_int_item(KEY_458, 7), make_int_item(KEY_TYPE, 7)};
    EXPECT_EQ(qis::wobmth(server, nullptr, OM_QUERY_LINK, 4, items), ST_OK);
    host::xysclos(dir, 0);
    return {items[1].value, items[2].value, items[3].value};
  }
  // An OM_EVENT of kind with its texts.
  status_t event(qis::path_node* n, std::int32_t kind, const std::vector<std::string>& texts) {
    std::vector<argument_item> items = {make_int_item(0, kind), make_address_item(0, ITEM_ADDRESS, n)};
    for (const std::string& t : texts)
      items.push_back(make_text_item(0, t.data(), static_cast<std::uint16_t>(t.size())));
    return qis::wobmth(server, nullptr, OM_EVENT, static_cast<std::int32_t>(items.size()), items.data());
  }
  // Any failure to open counts as absent, and the handle is closed only when the open succeeded.
  bool exists(const std::string& path) {
    void* t = nullptr;
    status_t st = host::xysopen(b->results->root, &t, path.data(), static_cast<std::int32_t>(path.size()), nullptr, 4,
                                0x100001, nullptr);
    if (!st_failed(st)) host::xysclos(t, 0);
    return !st_failed(st);
  }
  // The node directories inside the one at path, as NAME#n, sorted.
  std::vector<std::string> children(const std::string& path) {
    void* d = nullptr;
    EXPECT_EQ(host::xysopen(b->results->root, &d, path.data(), static_cast<std::int32_t>(path.size()), nullptr, 4,
                            0x100001, nullptr),
              ST_OK);
    std::vector<std::string> out;
    std::uint8_t entry[548];
    // A failed expectation does not end the function, so the handle is tested before each use and
    // a missing directory gives an empty list.
    while (d != nullptr && host::xysread(d, "D", entry) == ST_OK)
      if ((kiv::load_u16(entry) & 0x7f) == 4)
        out.push_back(std::string(reinterpret_cast<const char*>(entry + 36), kiv::load_u16(entry + 2)) + "#" +
                      std::to_string(kiv::load_u32(entry + 8)));
    if (d != nullptr) host::xysclos(d, 0);
    // Sorting makes the result independent of the order of reading. It compares text, so A#10
    // comes before A#2.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The entries of a directory of the store root.
  std::int32_t entries_in(const char* name) {
    void* d = nullptr;
    EXPECT_EQ(host::xysopen(b->results->root, &d, name, static_cast<std::int32_t>(std::strlen(name)), nullptr, 4, 1,
                            nullptr),
              ST_OK);
    std::int32_t n = 0;
    std::uint8_t entry[548];
    while (host::xysread(d, "D", entry) == ST_OK) ++n;
    host::xysclos(d, 0);
    return n;
  }
  // Returns a copy, so messages that arrive later are seen only by calling this again.
  std::vector<std::pair<std::int32_t, std::string>> messages() {
    return host().area<platform::results_window_state>().received;
  }
};

}  // namespace results_fixture
