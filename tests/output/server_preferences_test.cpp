// The output server's stored preferences, the template path statement and
// the lookups of templates and tagsets by name, against test destination
// agents and a recording stand-in for the template path manager.
#include "output/server_preferences.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/object_records.h"
#include "host/status.h"
#include "output/server.h"
#include "platform/host.h"
#include "platform/objects/object_system.h"
#include "platform/pools.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "tests/output/session_server.h"
#include "tests/runtime/qis_fixture.h"

namespace {

// The failure that tests make the path recorder answer with. It has to be a value st_failed
// recognises, because path_method tests for it that way before it hands out any result.
constexpr status_t REFUSED = 0x80990001;

// ---- test agents: family = the destination keyword, class "qia" ----

struct agent_block {
  void* server;
  std::int32_t id;
};

struct agent_log {
  std::vector<std::string> events;  // "family:method"
};
// Agent methods are plain functions reached through the class tables and get no fixture pointer,
// so the running test's log is found here. SetUp points it at the fixture's log before any agent
// can be made.
agent_log* log_ = nullptr;

// Takes the class name up to its first dot, so a class named HTML.X gives HTML. With no dot, find
// returns npos and substr gives the whole name.
std::string family_of(void* object) {
  const class_record* c = static_cast<object_header*>(object)->cls;
  std::string n(c->name, static_cast<std::size_t>(c->name_length));
  return n.substr(0, n.find('.'));
}

// The parent's OM_NEW makes the object and leaves it in items[0], so it has to succeed before the
// module block can be reached. The agent then connects itself to the session's server and keeps
// the id it gets back, which agent_method needs to disconnect.
status_t agent_new(void* object, const method_context* context, std::int32_t, std::int32_t count,
                   argument_item* items) {
  status_t st = call_cell(context->parent->cells[CELL_NEW], object, OM_NEW, count, items);
  if (st_failed(st)) return st;
  void* made = items[0].address;
  auto* b = module_block<agent_block>(made, context);
  b->server = qis::qisggcb(nullptr)->server;
  // The first item hands over the new object; the server writes the destination's id into the
  // second, which is read back after the call.
  argument_item c[4] = {make_address_item(0, ITEM_OBJECT, made), {}, {}, {}};
  st = qis::wobmth(b->server, nullptr, OM_CONNECT_DEST, 4, c);
  b->id = c[1].value;
  return st;
}

// Serves four bound ids. OM_PRESENTATION is only logged, OM_QIA_458 ends the agent, and the other
// two succeed without leaving an event, so tests can compare the log exactly.
status_t agent_method(void* object, const method_context* context, std::int32_t id, std::int32_t,
                      argument_item*) {
  auto* b = module_block<agent_block>(object, context);
  if (id == OM_PRESENTATION) {
    log_->events.push_back(family_of(object) + ":present");
    return ST_OK;
  }
  if (id != OM_QIA_458) return ST_OK;
  log_->events.push_back(family_of(object) + ":end");
  // The order matters: the id and server pointer live in the object's own block, so the disconnect
  // has to come before OM_DELETE. The delete's status is what the caller sees.
  argument_item d = make_int_item(0, b->id);
  qis::wobmth(b->server, nullptr, OM_DISCONNECT_DEST, 1, &d);
  return call_cell(static_cast<object_header*>(object)->cls->cells[CELL_DELETE], object, OM_DELETE, 0,
                   nullptr);
}

const char* const agent_families[] = {"HTML", "LISTING"};

// One entry serves both agent modules. The family is upper-cased before the comparison, so html
// and HTML reach the same class; a family outside the list is answered with ST_NOT_IN_MODULE.
status_t agent_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string family(r->family_name, static_cast<std::size_t>(r->family_length));
  for (char& c : family) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The declaration's address is handed to define_class, so it is kept in static storage. A
  // std::map does not move its nodes, so adding LISTING leaves the address of HTML's declaration
  // valid.
  static std::map<std::string, qis::class_declaration> declarations;
  // Points at the literal in agent_families and not at the local string, because the declaration
  // that stores this pointer outlives the call.
  const char* known = nullptr;
  for (const char* f : agent_families)
    if (family == f) known = f;
  if (known == nullptr) return ST_NOT_IN_MODULE;
  auto [it, made] = declarations.try_emplace(family);
  if (made) it->second = qis::class_declaration{known, "QIA", "BASE.OBJECT", nullptr, false, 1, 4, 4, 0, 0, 0};
  // The rows and the bindings below name the same five ids; a new agent method needs a line in
  // both. OM_NEW is bound as a class method, the rest to instances.
  static const method_declaration_row rows[] = {{.method_id = OM_NEW},
                                                {.method_id = OM_PRESENTATION},
                                                {.method_id = OM_QIA_458},
                                                {.method_id = OM_QIA_493},
                                                {.method_id = OM_SET_ATTRIBUTES}};
  static const qis::method_to_bind binds[] = {{OM_NEW, &agent_new, BIND_CLASS_METHOD},
                                              {OM_PRESENTATION, &agent_method, BIND_INSTANCE_METHOD},
                                              {OM_QIA_458, &agent_method, BIND_INSTANCE_METHOD},
                                              {OM_QIA_493, &agent_method, BIND_INSTANCE_METHOD},
                                              {OM_SET_ATTRIBUTES, &agent_method, BIND_INSTANCE_METHOD}};
  qis::class_definition d{};
  d.declaration = &it->second;
  d.methods = rows;
  d.module_block_size = sizeof(agent_block);
  d.bindings = binds;
  return qis::define_class(r, d);
}

// ---- a recording template path manager (and template) ----

struct sent_message {
  std::int32_t id;
  // Copies of the items, taken so they can be read after the caller's array is gone. The copy is
  // shallow: text and objects they point to must still exist when a test looks at them, which
  // string literals do.
  std::vector<argument_item> items;
};

struct path_log {
  std::vector<sent_message> sent;
  status_t answer = ST_OK;
  void* restored = nullptr;  // what OM_RESTORE and OM_EXPORT_OBJ hand back
};
path_log* paths_ = nullptr;

// The message is recorded before the answer is considered, so a refused call still appears in the
// log. A call with no items is recorded with an empty list.
status_t path_method(void*, const method_context*, std::int32_t id, std::int32_t count, argument_item* items) {
  paths_->sent.push_back({id, std::vector<argument_item>(items, items + count)});
  if (st_failed(paths_->answer)) return paths_->answer;
  // The result goes into the fourth item for OM_RESTORE and the second for OM_EXPORT_OBJ, and only
  // if the caller sent that many. The recorded copy was made earlier, so it shows the items as
  // sent, without the result.
  if (id == OM_RESTORE && count > 3) items[3].address = paths_->restored;
  if (id == OM_EXPORT_OBJ && count > 1) items[1].address = paths_->restored;
  return paths_->answer;
}

status_t path_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  static const qis::class_declaration decl{"PTEST", "PATHS", "BASE.OBJECT", nullptr, false, 0, 5, 5, 0, 0, 0};
  static const method_declaration_row rows[] = {{.method_id = OM_CLEAR},
                                                {.method_id = OM_SHOW},
                                                {.method_id = OM_ADD},
                                                {.method_id = OM_RESTORE},
                                                {.method_id = OM_EXPORT_OBJ}};
  static const qis::method_to_bind binds[] = {{OM_CLEAR, &path_method, BIND_INSTANCE_METHOD},
                                              {OM_SHOW, &path_method, BIND_INSTANCE_METHOD},
                                              {OM_ADD, &path_method, BIND_INSTANCE_METHOD},
                                              {OM_RESTORE, &path_method, BIND_INSTANCE_METHOD},
                                              {OM_EXPORT_OBJ, &path_method, BIND_INSTANCE_METHOD}};
  qis::class_definition d{&decl, rows, {}, 8, {}, binds};
  return qis::define_class(r, d);
}

// Requests for the class server get the real server class under test, and all other classes go on
// to the shared fixture's entry. The comparison is exact, so the name has to arrive in lower case.
status_t server_entry(std::int32_t operation, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  if (std::string(r->class_name, static_cast<std::size_t>(r->class_length)) == "server")
    return qis::qisserv(r);
  return qis_fixture::entry(operation, request);
}

argument_item text_arg(std::uint16_t key, const char* t) {
  return make_text_item(key, t, static_cast<std::uint16_t>(std::strlen(t)));
}

// An item of another type gives an empty string, so a wrong type shows up as a failed comparison
// of the expected text.
std::string item_text(const argument_item& i) {
  return i.type == ITEM_TEXT ? std::string(static_cast<const char*>(i.counted.address), i.counted.length) : "";
}

class preferences_test : public qis_test {
 protected:
  agent_log agents;
  path_log paths;
  qis::session_control_block* session = nullptr;
  void* server = nullptr;
  qis::server_block* b = nullptr;
  // The session's preferences as they were before the test. TearDown puts them back before the
  // session ends, since store makes the session point into vectors owned by this fixture.
  qis::destination_preferences saved{};
  std::vector<std::vector<argument_item>> lists;
  // Each entry points into the item data of one vector in lists, and the session points at this
  // vector's data. Changing an item in place is fine; growing either vector may move its data, and
  // the pointers must then be set again.
  std::vector<qis::preference_entry> entries;
  void* recorder = nullptr;
  void* real_manager = nullptr;

  void SetUp() override {
    qis_test::SetUp();
    log_ = &agents;
    paths_ = &paths;
    platform::register_module_entry(host(), "qis", &server_entry);
    platform::register_module_entry(host(), "html", &agent_entry);
    platform::register_module_entry(host(), "listing", &agent_entry);
    platform::register_module_entry(host(), "ptest", &path_entry);
    session = qis::qistini(nullptr);
    ASSERT_NE(session, nullptr);
    server = session->server;
    b = qis::server_of(server);
    saved = session->preferences;
  }
  void TearDown() override {
    // b is still null if SetUp stopped at its assertion. The loop closes the head of the chain
    // each time, so it relies on every close unlinking that record.
    if (b != nullptr) {
      while (b->destinations.next != nullptr) close(b->destinations.next->id);
      session->preferences = saved;
    }
    // The session gets its own manager back before the recorder is deleted, so it does not end
    // while holding a pointer to a deleted object.
    if (recorder != nullptr) {
      session->template_path_manager = real_manager;
      call_cell(static_cast<object_header*>(recorder)->cls->cells[CELL_DELETE], recorder, OM_DELETE, 0, nullptr);
    }
    end_server();
    qis_test::TearDown();
    // Cleared last, because closing the destinations above still runs agent_method, which writes
    // to the log.
    log_ = nullptr;
    paths_ = nullptr;
  }
  void end_server() { EXPECT_EQ(session_server::end(session), ST_OK); }

  // Stored entries, each a destination statement.
  void store(std::vector<std::vector<argument_item>> l) {
    // The lists are moved into the fixture first, and only then are pointers to their items taken,
    // so the entries refer to storage that lasts for the whole test. An entry of two items becomes
    // {2, 2, data}.
    lists = std::move(l);
    entries.clear();
    for (auto& items : lists)
      entries.push_back({static_cast<std::uint16_t>(items.size()), static_cast<std::uint16_t>(items.size()),
                         items.data()});
    session->preferences = {static_cast<std::uint16_t>(entries.size()),
                            static_cast<std::uint16_t>(entries.size()), entries.data()};
  }
  // The two empty items hold the second and third places, which typed_entry fills with the type
  // and the instance name. Positions matter: a test below reads the instance name as item 2.
  static std::vector<argument_item> keyword_entry(const char* keyword) {
    return {text_arg(KEY_DESTINATION, keyword), {}, {}, make_int_item(KEY_1866, 7)};
  }
  static std::vector<argument_item> typed_entry(const char* keyword, const char* type) {
    return {text_arg(KEY_DESTINATION, keyword), text_arg(KEY_TYPE, type), text_arg(KEY_INSTANCE_NAME, type)};
  }

  status_t open_keyword(const char* keyword) {
    argument_item items[1] = {text_arg(KEY_DESTINATION, keyword)};
    return qis::wobmth(server, nullptr, OM_PRESENTATION, 1, items);
  }
  status_t close(std::int32_t id) {
    argument_item items[2] = {make_int_item(KEY_HANDLE, id), make_int_item(KEY_CLEAR, 1)};
    // The handle travels as ITEM_LONG, so the type set by make_int_item is replaced.
    items[0].type = ITEM_LONG;
    return qis::wobmth(server, nullptr, OM_PRESENTATION, 2, items);
  }
  status_t preferences(std::int32_t count, bool value) {
    argument_item item = make_boolean_item(0, value);
    return qis::wobmth(server, nullptr, OM_PREFERENCES, count, &item);
  }
  // Names are sorted so that tests do not depend on the order of the server's chain. The name can
  // differ from the agent's family: LISTING opened with type MONOSPACE is listed as MONOSPACE but
  // logged as LISTING.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (qis::destination_record* r = b->destinations.next; r != nullptr; r = r->next)
      out.emplace_back(r->name, static_cast<std::size_t>(r->name_length));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The session's path manager is replaced by the recorder.
  void record_paths() {
    // The root object returns the new recorder in the third item. If the assertion fails, only
    // this helper returns; recorder is then still null, and TearDown leaves the session's manager
    // alone.
    argument_item make[3] = {text_arg(KEY_FAMILY, "ptest"), text_arg(KEY_CLASS, "paths"),
                             make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    ASSERT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 3, make), ST_OK);
    recorder = make[2].address;
    real_manager = session->template_path_manager;
    session->template_path_manager = recorder;
  }
};

// ---- applying the stored preferences ----

TEST_F(preferences_test, monospace_is_opened_first_whatever_its_place) {
  store({keyword_entry("HTML"), typed_entry("LISTING", "MONOSPACE")});
  // In these tests -1 means the stored preferences are waiting to be applied and 0 means they have
  // been.
  ASSERT_EQ(b->preferences, -1);
  ASSERT_EQ(preferences(1, true), ST_OK);
  EXPECT_EQ(b->preferences, 0);
  EXPECT_EQ(agents.events, (std::vector<std::string>{"LISTING:present", "HTML:present"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"HTML", "MONOSPACE"}));
  // Applied: a second request does nothing.
  ASSERT_EQ(preferences(1, true), ST_OK);
  EXPECT_EQ(agents.events.size(), 2u);
}

TEST_F(preferences_test, a_destination_already_open_is_skipped) {
  ASSERT_EQ(open_keyword("HTML"), ST_OK);
  // Opening HTML by hand was logged too; clearing the log leaves only what applying the
  // preferences does.
  agents.events.clear();
  store({keyword_entry("HTML"), keyword_entry("LISTING")});
  ASSERT_EQ(preferences(1, true), ST_OK);
  EXPECT_EQ(agents.events, (std::vector<std::string>{"LISTING:present"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"HTML", "LISTING"}));
}

TEST_F(preferences_test, no_entries_marks_them_applied) {
  store({});
  EXPECT_EQ(qis::doPrefs(server, b), ST_OK);
  EXPECT_EQ(b->preferences, 0);
}

TEST_F(preferences_test, a_destination_that_cannot_open_ends_the_pass_and_still_marks_it_done) {
  // No module is registered for NOSUCH, so the first entry fails and HTML behind it is not opened.
  // The state still becomes 0, so the failed pass does not stay waiting.
  store({keyword_entry("NOSUCH"), keyword_entry("HTML")});
  EXPECT_TRUE(st_failed(qis::doPrefs(server, b)));
  EXPECT_EQ(b->preferences, 0);
  EXPECT_TRUE(names().empty());
}

TEST_F(preferences_test, a_removed_entry_closes_its_destination_only_once_applied_before) {
  ASSERT_EQ(open_keyword("HTML"), ST_OK);
  store({keyword_entry("HTML")});
  // The key is changed in place, so the stored entry, which points at the same item, now reads as
  // removed. The same entry then goes through doPrefs twice: HTML stays open when the state is -1
  // and is closed when it is 5.
  lists[0][0].key = 0xFFFF;
  // Still waiting to be applied: the closing statement already did its work.
  b->preferences = -1;
  EXPECT_EQ(qis::doPrefs(server, b), ST_OK);
  EXPECT_EQ(names(), (std::vector<std::string>{"HTML"}));
  b->preferences = 5;  // applied before, asked again
  EXPECT_EQ(qis::doPrefs(server, b), ST_OK);
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(b->preferences, 0);
}

TEST_F(preferences_test, html4_without_its_registry_word_opens_as_html_unless_html_is_open) {
  store({typed_entry("HTML", "HTML4")});
  ASSERT_EQ(qis::doPrefs(server, b), ST_OK);
  EXPECT_EQ(names(), (std::vector<std::string>{"HTML"}));
  // HTML4 has five characters. The destination was opened under the four-character name HTML, so
  // this checks that the stored item does not keep a shortened length.
  EXPECT_EQ(lists[0][2].counted.length, 5);  // the stored name is given back whole

  agents.events.clear();
  // doPrefs is called directly and walks the entries again although the state is already 0. No
  // event is expected, because the entry's HTML destination is now open.
  ASSERT_EQ(qis::doPrefs(server, b), ST_OK);
  EXPECT_TRUE(agents.events.empty());
}

TEST_F(preferences_test, entries_with_missing_items_are_passed_over) {
  store({keyword_entry("HTML")});
  entries.insert(entries.begin(), qis::preference_entry{0, 0, nullptr});
  // Both inserts go to the front, so the final order is {4, 0, items}, {0, 0, null}, then the
  // complete HTML entry. Inserting may move the vector's data, which is why the session's
  // preferences are set again with a count of 3.
  entries.insert(entries.begin(), qis::preference_entry{4, 0, lists[0].data()});
  session->preferences = {3, 3, entries.data()};
  EXPECT_EQ(qis::doPrefs(server, b), ST_OK);
  EXPECT_EQ(names(), (std::vector<std::string>{"HTML"}));
}

TEST_F(preferences_test, the_instance_method_waits_or_applies_and_the_class_method_resets_every_server) {
  store({keyword_entry("HTML")});
  b->preferences = 0;
  // Without an item the method puts the state back to -1, and false leaves it there with nothing
  // opened. Only true runs the pass, which opens HTML and sets 0.
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_PREFERENCES, 0, nullptr), ST_OK);
  EXPECT_EQ(b->preferences, -1);
  ASSERT_EQ(preferences(1, false), ST_OK);
  EXPECT_EQ(b->preferences, -1);
  EXPECT_TRUE(names().empty());
  ASSERT_EQ(preferences(1, true), ST_OK);
  EXPECT_EQ(names(), (std::vector<std::string>{"HTML"}));
  EXPECT_EQ(b->preferences, 0);

  class_record* cls = static_cast<object_header*>(server)->cls;
  // Sent to the class record itself, so the class method answers and not the instance's. The
  // effect is checked on this session's server, whose state goes from 0 back to -1.
  ASSERT_EQ(qis::wobmth(cls, cls, OM_PREFERENCES, 0, nullptr), ST_OK);
  EXPECT_EQ(b->preferences, -1);
}

// A producer connecting while the stored destinations wait finds them open
// and is answered with the list that holds them.
TEST_F(preferences_test, a_connecting_manager_applies_the_waiting_preferences) {
  store({keyword_entry("HTML")});
  ASSERT_EQ(b->preferences, -1);
  // Any object stands for the producer: the server only keeps it.
  argument_item items[4] = {make_address_item(0, ITEM_OBJECT, server), make_int_item(0, 0),
                            make_address_item(0, ITEM_ADDRESS, nullptr), make_address_item(0, ITEM_ADDRESS, nullptr)};
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_CONNECT, 4, items), ST_OK);
  EXPECT_EQ(b->preferences, 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"HTML"}));
  EXPECT_EQ(items[2].address, b->destinations.next);
  argument_item leave = make_int_item(0, items[1].value);
  EXPECT_EQ(qis::wobmth(server, nullptr, OM_DISCONNECT, 1, &leave), ST_OK);
}

// ---- the template path statement ----

TEST_F(preferences_test, the_path_statement_clears_shows_or_adds) {
  record_paths();
  struct path_case {
    std::vector<argument_item> items;
    std::int32_t method;
    std::size_t passed;
  };
  // Each case gives the statement's items, the method the manager should receive and how many
  // items go with it. A true KEY_SHOW turns into OM_SHOW with none, while a false one is treated
  // as an addition and passed on, so one item arrives.
  const path_case cases[] = {
      {{}, OM_CLEAR, 0},
      {{make_boolean_item(KEY_SHOW, true)}, OM_SHOW, 0},
      {{make_boolean_item(KEY_SHOW, false)}, OM_ADD, 1},
      {{make_int_item(KEY_ACCESS, 1), text_arg(KEY_LIBREF, "MINE"), text_arg(KEY_PATH_MEMBER, "T")}, OM_ADD, 3},
  };
  for (const path_case& c : cases) {
    paths.sent.clear();
    // The items are copied because the cases are const and the call takes a pointer to items it
    // may change.
    std::vector<argument_item> items = c.items;
    EXPECT_EQ(qis::wobmth(server, nullptr, OM_TEMPLATE_PATH, static_cast<std::int32_t>(items.size()),
                          items.empty() ? nullptr : items.data()),
              ST_OK);
    ASSERT_EQ(paths.sent.size(), 1u);
    EXPECT_EQ(paths.sent[0].id, c.method);
    EXPECT_EQ(paths.sent[0].items.size(), c.passed);
  }
  // The manager's own failure status has to come back from the statement unchanged.
  paths.answer = REFUSED;
  EXPECT_EQ(qis::wobmth(server, nullptr, OM_TEMPLATE_PATH, 0, nullptr), REFUSED);
}

// ---- lookups by name ----

TEST_F(preferences_test, a_template_is_restored_through_the_path_or_asked_of_a_template) {
  record_paths();
  int made = 0;
  // Only the address of made is compared, to show that the lookup returns exactly what the
  // recorder handed out.
  paths.restored = &made;
  void* sm = &made;  // any object will do as the string manager

  EXPECT_EQ(qis::qisgstl(server, sm, nullptr, "Styles.Mine", 11), &made);
  ASSERT_EQ(paths.sent.size(), 1u);
  // This reference goes into paths.sent, so it must not be used after the clear below.
  const auto& r = paths.sent[0];
  EXPECT_EQ(r.id, OM_RESTORE);
  ASSERT_EQ(r.items.size(), 4u);
  EXPECT_EQ(item_text(r.items[0]), "Styles.Mine");
  EXPECT_EQ(r.items[1].type, ITEM_OBJECT);
  EXPECT_EQ(r.items[1].address, sm);
  EXPECT_EQ(r.items[2].address, nullptr);

  // Without a string manager nothing is asked.
  paths.sent.clear();
  EXPECT_EQ(qis::qisgstl(server, nullptr, nullptr, "Styles.Mine", 11), nullptr);
  EXPECT_TRUE(paths.sent.empty());

  // Any other object is asked for the template itself.
  EXPECT_EQ(qis::qisgstl(recorder, nullptr, nullptr, "Default", 7), &made);
  ASSERT_EQ(paths.sent.size(), 1u);
  EXPECT_EQ(paths.sent[0].id, OM_EXPORT_OBJ);
  EXPECT_EQ(item_text(paths.sent[0].items[0]), "Default");

  // Three ways to get null: the restore is refused, the export is refused, and there is no object
  // to ask.
  paths.answer = REFUSED;
  EXPECT_EQ(qis::qisgstl(server, sm, nullptr, "Styles.Mine", 11), nullptr);
  EXPECT_EQ(qis::qisgstl(recorder, sm, nullptr, "Default", 7), nullptr);
  EXPECT_EQ(qis::qisgstl(nullptr, sm, nullptr, "Default", 7), nullptr);
}

TEST_F(preferences_test, a_tagset_is_restored_into_the_callers_pool) {
  record_paths();
  int made = 0;
  paths.restored = &made;
  // The caller is an object of a pool of its own: the tagset is made there.
  host_pool* pool = platform::create_pool(host(), nullptr, "caller", false);
  // The caller is built from the recorder's class but in its own pool, so the pool found in the
  // fifth item can only match if it was taken from the caller.
  argument_item make[4] = {text_arg(KEY_FAMILY, "ptest"), text_arg(KEY_CLASS, "paths"),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                           make_address_item(KEY_POOL, ITEM_ADDRESS, pool)};
  ASSERT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 4, make), ST_OK);
  void* caller = make[2].address;
  EXPECT_EQ(qis::qisgtag(server, caller, &made, "Tagsets.Csv", 11), &made);
  ASSERT_EQ(paths.sent.size(), 1u);
  const auto& r = paths.sent[0];
  EXPECT_EQ(r.id, OM_RESTORE);
  ASSERT_EQ(r.items.size(), 5u);
  EXPECT_EQ(item_text(r.items[0]), "Tagsets.Csv");
  EXPECT_EQ(r.items[4].key, KEY_POOL);
  EXPECT_EQ(r.items[4].type, ITEM_ADDRESS);
  EXPECT_EQ(r.items[4].address, pool);
  // The caller goes before its pool, because deleting an object whose pool is already gone would
  // touch freed memory.
  call_cell(static_cast<object_header*>(caller)->cls->cells[CELL_DELETE], caller, OM_DELETE, 0, nullptr);
  platform::delete_pool(host(), pool);

  // Without a string manager the lookup gives null even though the recorder is still set to
  // succeed; the refusal after it checks the other failing route.
  EXPECT_EQ(qis::qisgtag(server, recorder, nullptr, "Tagsets.Csv", 11), nullptr);
  paths.answer = REFUSED;
  EXPECT_EQ(qis::qisgtag(server, recorder, &made, "Tagsets.Csv", 11), nullptr);
}

}  // namespace
