// QIS.SERVER: connections, destination statements against test agents, the
// destination filter, the step name and the name lock.
#include "output/server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/supervisor_tasks.h"
#include "platform/supervisor/registry.h"
#include "platform/services/debug_trace.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "platform/supervisor/named_values.h"
#include "platform/objects/object_system.h"
#include "platform/supervisor/options.h"
#include "platform/supervisor/session_tables.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "tests/output/session_server.h"
#include "tests/runtime/qis_fixture.h"

namespace {

// ---- test agents: family = the destination keyword, class "qia" ----

struct agent_block {
  // Kept from the connect call, because the end of the agent has to send OM_DISCONNECT_DEST to the
  // same server.
  void* server;
  // The id the server answered in item 1 of OM_CONNECT_DEST; the disconnect names the agent by it.
  std::int32_t id;
};

// State shared by the fixture and the agent methods, which are plain functions and reach it
// through log_. Tests set the answer fields before a call and read the recorded fields after it.
// The maps are keyed by the agent's object address.
struct agent_log {
  std::vector<std::string> events;                     // "family:method" in order
  std::map<void*, std::vector<argument_item>> blocks;  // last presentation block per agent
  // A list and not a vector: the copied items point into these strings, and a short string can
  // hold its characters inside the object itself. A growing vector would move the strings and
  // leave the items pointing at old storage.
  std::map<void*, std::list<std::string>> block_texts;  // copies of the block's texts
  std::map<void*, std::string> display;
  status_t presentation_answer = ST_OK;
  status_t init_answer = ST_OK;
  bool change_restarts = false;  // OM_QIA_493 answer
  bool connect = true;           // agents connect themselves when made
  // When false, the agent records the end request and answers ST_OK, but stays connected and
  // alive.
  bool end_on_458 = true;
  std::vector<std::string> dataset;  // "key:text" of the last OM_DATASET's items
  status_t dataset_answer = ST_OK;
};
// Set by the fixture's SetUp and cleared at the end of its TearDown. The agent methods use it
// without a null check, so they can run only between those two points.
agent_log* log_ = nullptr;

// Takes the class name up to its first dot, so a name "HTML.QIA" gives "HTML". A name without a
// dot comes back whole, because find then answers npos and substr takes everything.
std::string family_of(void* object) {
  const class_record* c = static_cast<object_header*>(object)->cls;
  std::string n(c->name, static_cast<std::size_t>(c->name_length));
  return n.substr(0, n.find('.'));
}

void note_event(void* object, const std::string& what) {
  log_->events.push_back(family_of(object) + ":" + what);
}

// Class method for OM_NEW. The parent's OM_NEW runs first and leaves the new object in item 0; the
// agent then connects itself to the session's server and stores the id it gets. With connect off
// it returns the parent's status and an object the server has not heard of.
status_t agent_new(void* object, const method_context* context, std::int32_t, std::int32_t count,
                   argument_item* items) {
  status_t st = call_cell(context->parent->cells[CELL_NEW], object, OM_NEW, count, items);
  if (st_failed(st) || !log_->connect) return st;
  void* made = items[0].address;
  auto* b = module_block<agent_block>(made, context);
  b->server = qis::qisggcb(nullptr)->server;
  // Item 0 carries the object in. The other three are left empty for the server's answers, of
  // which the id in item 1 is the one used here.
  argument_item c[4] = {make_address_item(0, ITEM_OBJECT, made), {}, {}, {}};
  st = qis::wobmth(b->server, nullptr, OM_CONNECT_DEST, 4, c);
  b->id = c[1].value;
  return st;
}

// One handler bound to all the instance methods, told apart by the method id. The default branch
// deletes the agent, so a newly bound method needs a case of its own, or calling it would end the
// agent.
status_t agent_method(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items) {
  auto* b = module_block<agent_block>(object, context);
  switch (id) {
    case OM_PRESENTATION:
      note_event(object, "present");
      // This copies the items but not the texts they point at; the loop below copies those and
      // redirects the items.
      log_->blocks[object].assign(items, items + count);
      // Texts the server made for the call live no longer than the call.
      log_->block_texts[object].clear();
      for (argument_item& i : log_->blocks[object])
        if (i.type == ITEM_TEXT && i.counted.address != nullptr) {
          // emplace_back answers a reference to the stored string, and the copied item is pointed
          // at its characters. The caller's own items stay unchanged. Items of other types, such
          // as the reference in item 0, keep the server's address.
          auto& kept = log_->block_texts[object].emplace_back(static_cast<const char*>(i.counted.address),
                                                              i.counted.length);
          i.counted.address = kept.data();
        }
      return log_->presentation_answer;
    case OM_INIT:
      note_event(object, "init " + std::string(static_cast<const char*>(items[0].counted.address),
                                               items[0].counted.length));
      return log_->init_answer;
    case OM_TERM:
      note_event(object, "term");
      return ST_OK;
    case OM_NODE_CLOSED:
      note_event(object, "node_closed");
      return ST_OK;
    case OM_QIA_493:
      note_event(object, "may_change");
      // The answer goes back in item 0: 1 makes the server end and restart the step around the
      // change, 0 lets it present the change directly.
      items[0].boolean.bit = log_->change_restarts ? 1 : 0;
      return ST_OK;
    case OM_DATASET:
      note_event(object, "dataset");
      log_->dataset.clear();
      for (std::int32_t i = 0; i < count; ++i) {
        const auto& it = items[i];
        // Text items are written with their characters and all others with their integer value, so
        // an integer 8 under key 1866 is logged as "1866:8".
        std::string t = it.type == ITEM_TEXT
                            ? std::string(static_cast<const char*>(it.counted.address), it.counted.length)
                            : std::to_string(it.value);
        log_->dataset.push_back(std::to_string(it.key) + ":" + t);
      }
      return log_->dataset_answer;
    // Keeps the display name and ignores other attributes. No event is noted, so the event lists
    // the tests compare don't show this call.
    case OM_SET_ATTRIBUTES:
      for (std::int32_t i = 0; i < count; ++i)
        if (items[i].key == KEY_DISPLAY_NAME)
          log_->display[object] =
              std::string(static_cast<const char*>(items[i].counted.address), items[i].counted.length);
      return ST_OK;
    default: {  // OM_QIA_458: the agent ends
      note_event(object, "end");
      if (!log_->end_on_458) return ST_OK;
      // The order matters: the id and server are read from the agent's own block, so the
      // disconnect has to come before the delete. The delete is last because nothing of the object
      // may be touched after it.
      argument_item d = make_int_item(0, b->id);
      qis::wobmth(b->server, nullptr, OM_DISCONNECT_DEST, 1, &d);
      // The log is keyed by address, and a later agent may be given the same one. Without the
      // erase it would start with this agent's items.
      log_->blocks.erase(object);
      return call_cell(static_cast<object_header*>(object)->cls->cells[CELL_DELETE], object, OM_DELETE, 0,
                       nullptr);
    }
  }
}

// Upper-case family names. SetUp registers a module under the lower-case form of each, and
// agent_entry converts the requested family to upper case before comparing.
const char* const agent_families[] = {"HTML", "LISTING", "DOCUMENT", "PDF", "RTF", "TAGSETS", "DS"};

// Serves the agent families from one entry. The request arrives as a pointer to a pointer to the
// class request. The family is matched without regard to case, its declaration is looked up or
// made, and the class is defined with the shared method tables.
status_t agent_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string family(r->family_name, static_cast<std::size_t>(r->family_length));
  for (char& c : family) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Static, since the class definition is given a pointer into this map. Map nodes don't move when
  // others are added, so the declaration of one family keeps its address while further families
  // are defined.
  static std::map<std::string, qis::class_declaration> declarations;
  static std::vector<std::string> names;
  // Points at the literal in agent_families and not at the local string, so the name put in the
  // declaration outlives this call.
  const char* known = nullptr;
  for (const char* f : agent_families)
    if (family == f) known = f;
  if (known == nullptr) return ST_NOT_IN_MODULE;
  auto [it, made] = declarations.try_emplace(family);
  // Filled in on the first request for a family; later requests find the existing declaration and
  // use it again.
  if (made)
    it->second = qis::class_declaration{known, "QIA", "BASE.OBJECT", nullptr, false, 1, 8, 8, 0, 0, 0};
  // The same nine ids appear here and in the bindings below; a method added to the agents needs a
  // row in both. OM_NEW is bound as a class method, the rest as instance methods.
  static const method_declaration_row rows[] = {
      {.method_id = OM_NEW},     {.method_id = OM_PRESENTATION},   {.method_id = OM_INIT},
      {.method_id = OM_TERM},    {.method_id = OM_NODE_CLOSED},    {.method_id = OM_QIA_458},
      {.method_id = OM_QIA_493}, {.method_id = OM_SET_ATTRIBUTES}, {.method_id = OM_DATASET}};
  static const qis::method_to_bind binds[] = {{OM_NEW, &agent_new, BIND_CLASS_METHOD},
                                              {OM_PRESENTATION, &agent_method, BIND_INSTANCE_METHOD},
                                              {OM_INIT, &agent_method, BIND_INSTANCE_METHOD},
                                              {OM_TERM, &agent_method, BIND_INSTANCE_METHOD},
                                              {OM_NODE_CLOSED, &agent_method, BIND_INSTANCE_METHOD},
                                              {OM_QIA_458, &agent_method, BIND_INSTANCE_METHOD},
                                              {OM_QIA_493, &agent_method, BIND_INSTANCE_METHOD},
                                              {OM_SET_ATTRIBUTES, &agent_method, BIND_INSTANCE_METHOD},
                                              {OM_DATASET, &agent_method, BIND_INSTANCE_METHOD}};
  qis::class_definition d{};
  d.declaration = &it->second;
  d.methods = rows;
  // Room in the object for the agent_block that agent_new and agent_method fetch with
  // module_block.
  d.module_block_size = sizeof(agent_block);
  d.bindings = binds;
  return qis::define_class(r, d);
}

// The real server under "qis"; the statement stays a stand-in.
status_t server_entry(std::int32_t operation, void* request) {
  // The class name is compared exactly and in lower case: "server" gets the real class, and other
  // names go on to the fixture's entry.
  class_request* r = *static_cast<class_request**>(request);
  if (std::string(r->class_name, static_cast<std::size_t>(r->class_length)) == "server")
    return qis::qisserv(r);
  return qis_fixture::entry(operation, request);
}

// A manager stand-in: any object will do.
status_t manager_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  // Static because the definition refers to it by address.
  static const qis::class_declaration decl{"MTEST", "MANAGER", "BASE.OBJECT", nullptr, false, 0, 0, 0, 0,
                                           0,       0};
  qis::class_definition d{&decl, {}, {}, 8, {}, {}};
  return qis::define_class(r, d);
}

// An item that isn't text gives an empty string, so a comparison with an expected text fails
// cleanly without its address being read as characters.
std::string item_text(const argument_item& i) {
  return i.type == ITEM_TEXT ? std::string(static_cast<const char*>(i.counted.address), i.counted.length)
                             : "";
}

// Fixture with a live session, its real server and the test agents. The helpers send the server
// the same method calls a caller would, and the tests then look into the server block b and the
// agent log.
class server_test : public qis_test {
 protected:
  agent_log agents;
  qis::session_control_block* session = nullptr;
  void* server = nullptr;
  qis::server_block* b = nullptr;
  // In order of connection, so managers_made[0] belongs to the first connect_manager call. The
  // fixture owns these objects and deletes them in TearDown.
  std::vector<void*> managers_made;

  // The log and the module entries have to be in place before qistini, because the session it
  // answers already holds its server.
  void SetUp() override {
    qis_test::SetUp();
    log_ = &agents;
    platform::register_module_entry(host(), "qis", &server_entry);
    for (const char* f : agent_families) {
      std::string lower(f);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      platform::register_module_entry(host(), lower, &agent_entry);
    }
    platform::register_module_entry(host(), "mtest", &manager_entry);
    session = qis::qistini(nullptr);
    ASSERT_NE(session, nullptr);
    server = session->server;
    b = qis::server_of(server);
  }
  // Takes things down in order of dependence: destinations are closed, managers disconnected and
  // then deleted, and the server ended, all before the base fixture goes. A null b means the test
  // has already ended the server, so the calls to it are skipped.
  void TearDown() override {
    if (b != nullptr) {
      // The loop below closes the first destination until the list is empty. An agent that refused
      // to end would stay listed and the loop would not finish, so the flag is put back first.
      agents.end_on_458 = true;
      while (b->destinations.next != nullptr) close(b->destinations.next->id);
      // The id -1 stands for every manager connection.
      argument_item all = make_int_item(0, -1);
      qis::wobmth(server, nullptr, OM_DISCONNECT, 1, &all);
    }
    for (void* m : managers_made)
      call_cell(static_cast<object_header*>(m)->cls->cells[CELL_DELETE], m, OM_DELETE, 0, nullptr);
    end_server();
    qis_test::TearDown();
    // Cleared after the base teardown, so an agent method called during it would still find the
    // log.
    log_ = nullptr;
  }

  // The server goes while the session's pool, which its path manager uses,
  // still stands.
  void end_server() { EXPECT_EQ(session_server::end(session), ST_OK); }

  // A destination statement; answers its status, the id and the agent.
  struct opened {
    status_t status;
    std::int32_t id;
    void* agent;
  };
  // Adds a handle of 0 and an empty result object behind the caller's items and reads the server's
  // answers from those two places. For open_keyword that makes three items, with the id in item 1
  // and the agent in item 2. The vector is taken by value because the server writes into it.
  opened open(std::vector<argument_item> items) {
    items.push_back(make_int_item(KEY_HANDLE, 0));
    items.back().type = ITEM_LONG;
    items.push_back(make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr));
    status_t st =
        qis::wobmth(server, nullptr, OM_PRESENTATION, static_cast<std::int32_t>(items.size()), items.data());
    return {st, items[items.size() - 2].value, items.back().address};
  }
  static argument_item text(std::uint16_t key, const char* t) {
    return make_text_item(key, t, static_cast<std::uint16_t>(std::strlen(t)));
  }
  opened open_keyword(const char* keyword) { return open({text(KEY_DESTINATION, keyword)}); }
  // Closing goes through the same method as opening: a handle that names the destination, together
  // with KEY_CLEAR.
  status_t close(std::int32_t id) {
    argument_item items[2] = {make_int_item(KEY_HANDLE, id), make_int_item(KEY_CLEAR, 1)};
    items[0].type = ITEM_LONG;
    return qis::wobmth(server, nullptr, OM_PRESENTATION, 2, items);
  }
  // Makes a manager through the session's root object, connects it and answers its connection id.
  // The checks are EXPECT and not ASSERT because ASSERT returns without a value, which a function
  // with a result can't do.
  std::int32_t connect_manager() {
    argument_item make[3] = {text(KEY_FAMILY, "mtest"), text(KEY_CLASS, "manager"),
                             make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    EXPECT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 3, make), ST_OK);
    managers_made.push_back(make[2].address);
    argument_item c[4] = {make_address_item(0, ITEM_OBJECT, make[2].address), {}, {}, {}};
    EXPECT_EQ(qis::wobmth(server, nullptr, OM_CONNECT, 4, c), ST_OK);
    return c[1].value;
  }
  // Begins a step for the connection whose id is caller. The server passes the step name on to
  // agents under the same method id, which the log shows as "init" followed by the name.
  status_t init(const char* step, std::int32_t caller, void* task = nullptr) {
    argument_item items[3] = {text(KEY_NAME, step), make_address_item(KEY_TASK, ITEM_ADDRESS, task),
                              make_int_item(KEY_HANDLE, caller)};
    return qis::wobmth(server, nullptr, OM_INIT, 3, items);
  }
  // Walks the records from the list head in the server block. New destinations join at the end, so
  // the names come out in the order of opening.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (qis::destination_record* r = b->destinations.next; r != nullptr; r = r->next)
      out.emplace_back(r->name, static_cast<std::size_t>(r->name_length));
    return out;
  }
  // Answers {-1} when no filter is set. An empty vector means something else: a filter is in force
  // and no destination passes it.
  std::vector<std::int32_t> filter() const {
    if (b->filter_count < 0) return {-1};
    return std::vector<std::int32_t>(b->filter_ids, b->filter_ids + b->filter_count);
  }
  std::vector<std::pair<std::int32_t, std::int32_t>> raised() {
    std::vector<std::pair<std::int32_t, std::int32_t>> out;
    for (const auto& m : host().area<platform::message_state>().raised) out.emplace_back(m.set, m.number);
    return out;
  }
  // Looks among the raised messages for one of set 580 with this number; the same number in
  // another set doesn't count.
  bool raised_note(std::int32_t number) {
    for (auto [set, n] : raised())
      if (set == 580 && n == number) return true;
    return false;
  }
  // Answers the first item with the key, so for a repeated option such as KEY_1866 later ones
  // aren't seen. The pointer leads into the log and holds until the agent is presented to again or
  // ends. An agent without a logged block gives nullptr.
  const argument_item* block_item(void* agent, std::uint16_t key) {
    for (const argument_item& i : agents.blocks[agent])
      if (i.key == key) return &i;
    return nullptr;
  }
};

// ---- pure routines ----

TEST(destination_kind, follows_the_first_letters_of_the_family) {
  // One letter isn't always enough: "M" alone and "MONO" give 0x4, but "MARKUP" gives 0x8000 and
  // "MEASURE" 0x80000. Likewise "PDF" and "PMX" part at the second letter. Case makes no
  // difference, and an unknown or empty family gives 0. The HTML, LISTING and DOCUMENT values are
  // also the session flag bits tested further down.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"DOCUMENT", 0x40}, {"document", 0x40}, {"DUMMY", 0x8},       {"FILE", 0x8}, {"HTML", 0x2},
      {"LISTING", 0x10},  {"MARKUP", 0x8000}, {"MEASURE", 0x80000}, {"MONO", 0x4}, {"PMX", 0x8000},
      {"PDF", 0x2000},    {"RTF", 0x10000},   {"XML", 0},           {"M", 0x4},    {"", 0}};
  for (auto [family, kind] : cases)
    EXPECT_EQ(qis::destination_kind(family, static_cast<std::int32_t>(std::strlen(family))), kind) << family;
}

class qia_name_test : public host_test {};

// Name and length are both input and output: after the call they describe the joined text. That is
// why the test sets them again before each further call.
TEST_F(qia_name_test, joins_name_and_id_and_cuts_a_long_id_to_32_with_a_note) {
  char buffer[qis::QIA_NAME_BUFFER];
  const char* name = "HTML";
  std::int32_t length = 4;
  qis::get_qia_name(&name, &length, "2", 1, buffer);
  EXPECT_EQ(std::string(name, static_cast<std::size_t>(length)), "HTML(2)");
  EXPECT_TRUE(host().area<platform::message_state>().raised.empty());

  // 40 characters are cut to 32, so the result is 4 + 1 + 32 + 1 = 38 long, and the cut raises
  // message 541 once.
  const std::string id(40, '7');
  name = "HTML";
  length = 4;
  qis::get_qia_name(&name, &length, id.data(), 40, buffer);
  EXPECT_EQ(std::string(name, static_cast<std::size_t>(length)), "HTML(" + std::string(32, '7') + ")");
  ASSERT_EQ(host().area<platform::message_state>().raised.size(), 1u);
  EXPECT_EQ(host().area<platform::message_state>().raised[0].number, 541);

  // A name longer than a record's name cannot overrun the buffer.
  const std::string long_name(300, 'N');
  name = long_name.data();
  length = 300;
  qis::get_qia_name(&name, &length, "1", 1, buffer);
  // The name is cut to 64 characters, and "(1)" adds 3, which makes 67.
  EXPECT_EQ(length, 64 + 3);
}

// ---- creation ----

TEST_F(server_test, a_new_server_has_its_path_manager_and_waits_for_preferences) {
  EXPECT_NE(session->template_path_manager, nullptr);
  EXPECT_EQ(b->preferences, -1);
  EXPECT_EQ(b->filter_count, -1);
  // Connection ids start at 1, so 0 is free to mean that nobody holds the lock.
  EXPECT_EQ(b->lock_holder, 0);
  EXPECT_EQ(b->destinations.next, nullptr);
  EXPECT_EQ(std::string(b->step_name, 32), std::string(32, ' '));
}

// ---- connections ----

TEST_F(server_test, connections_share_one_id_counter_and_answer_the_lists) {
  // Managers and destinations draw from the same counter: manager 1, HTML 2, manager 3. An id
  // therefore names one connection across both lists.
  std::int32_t first = connect_manager();
  auto html = open_keyword("HTML");
  ASSERT_EQ(html.status, ST_OK);
  std::int32_t second = connect_manager();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(html.id, 2);
  EXPECT_EQ(second, 3);

  // Connects the first manager once more to look at the answers: item 1 the id, item 2 the first
  // destination record, item 3 the address of the server's overall field.
  argument_item c[4] = {make_address_item(0, ITEM_OBJECT, managers_made[0]), {}, {}, {}};
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_CONNECT, 4, c), ST_OK);
  EXPECT_EQ(c[1].type, ITEM_LONG);
  EXPECT_EQ(c[2].address, b->destinations.next);
  EXPECT_EQ(c[3].address, &b->overall);

  // The record is a node of the agent's reference list while connected.
  auto* agent = static_cast<object_header*>(html.agent);
  EXPECT_EQ(agent->references, reinterpret_cast<reference_node*>(&b->destinations.next->object));

  argument_item all = make_int_item(0, -1);
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_DISCONNECT, 1, &all), ST_OK);
  // An empty list has both links of its head at null.
  EXPECT_EQ(b->managers.next, nullptr);
  EXPECT_EQ(b->managers.previous, nullptr);
  EXPECT_NE(b->destinations.next, nullptr);  // destinations are another list
}

// A null object is refused before anything is connected. It answers ST_TOO_FEW_ITEMS and also adds
// one entry to the host's argument failures.
TEST_F(server_test, connect_without_an_object_is_an_argument_failure) {
  argument_item c = make_address_item(0, ITEM_OBJECT, nullptr);
  EXPECT_EQ(qis::wobmth(server, nullptr, OM_CONNECT, 1, &c), ST_TOO_FEW_ITEMS);
  EXPECT_EQ(platform::argument_failures(host()).size(), 1u);
}

TEST_F(server_test, new_qia_needs_family_and_class) {
  // Item 0 is the family and item 1 the class. Each is left empty in turn, and either one alone is
  // enough for the refusal.
  argument_item items[4] = {text(0, ""), text(0, "qia"), text(0, "HTML"), make_result_item()};
  EXPECT_EQ(qis::wobmth(server, nullptr, OM_NEW_QIA, 4, items), qis::ST_NO_AGENT_CLASS);
  items[0] = text(0, "HTML");
  items[1] = text(0, "");
  EXPECT_EQ(qis::wobmth(server, nullptr, OM_NEW_QIA, 4, items), qis::ST_NO_AGENT_CLASS);
}

// ---- destination statements ----

TEST_F(server_test, a_statement_opens_a_destination_then_changes_it_in_place) {
  // The display name is expected in upper case, "WEB" from "Web", so the lower-case letters of
  // translation table 2 are filled in here to map to capitals.
  auto& table2 = host().area<platform::session_tables>().translation[2];
  for (int c = 'a'; c <= 'z'; ++c)
    table2[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 'A');
  auto html =
      open({text(KEY_DESTINATION, "HTML"), text(KEY_DISPLAY_NAME, "Web"), make_int_item(KEY_1866, 4)});
  ASSERT_EQ(html.status, ST_OK);
  ASSERT_NE(html.agent, nullptr);
  EXPECT_EQ(names(), std::vector<std::string>{"HTML"});
  EXPECT_EQ(b->open_destinations, 1);
  EXPECT_NE(session->session_flags & 0x2, 0u);
  EXPECT_EQ(agents.display[html.agent], "WEB");

  // Item 0 of the block refers to the record's selection list, so the caller's options start at
  // item 1.
  const auto& block = agents.blocks[html.agent];
  ASSERT_FALSE(block.empty());
  EXPECT_EQ(block[0].type, ITEM_REFERENCE);
  EXPECT_EQ(block[0].address, &b->destinations.next->selections);
  EXPECT_EQ(block[1].key, KEY_1866);  // options are handed on in their order
  EXPECT_EQ(item_text(*block_item(html.agent, KEY_INSTANCE)), "HTML");
  EXPECT_EQ(item_text(*block_item(html.agent, KEY_LINE_END)), "\n");
  for (std::uint16_t consumed : {KEY_DESTINATION, KEY_DISPLAY_NAME, KEY_RESULT_OBJECT})
    EXPECT_EQ(block_item(html.agent, consumed), nullptr) << consumed;

  // The same keyword again finds the open destination by name: same agent, same id, and the count
  // stays at 1. The agent receives a new block, so KEY_1866 now reads 5.
  auto again = open({text(KEY_DESTINATION, "HTML"), make_int_item(KEY_1866, 5)});
  ASSERT_EQ(again.status, ST_OK);
  EXPECT_EQ(again.agent, html.agent);
  EXPECT_EQ(again.id, html.id);
  EXPECT_EQ(b->open_destinations, 1);
  EXPECT_EQ(block_item(html.agent, KEY_1866)->value, 5);
}

// The session flag for a kind stays set until the last destination of that kind has closed. Here
// 0x2 survives the first close, when the count goes from 2 to 1, and is cleared by the second.
TEST_F(server_test, closing_one_of_two_of_a_kind_keeps_the_kind_bit) {
  auto first = open_keyword("HTML");
  auto second = open({text(KEY_DESTINATION, "HTML"), text(KEY_INSTANCE_ID, "2")});
  ASSERT_EQ(first.status, ST_OK);
  ASSERT_EQ(second.status, ST_OK);
  EXPECT_EQ(names(), (std::vector<std::string>{"HTML", "HTML(2)"}));
  EXPECT_EQ(item_text(*block_item(second.agent, KEY_INSTANCE_NAME)), "HTML(2)");
  EXPECT_EQ(block_item(second.agent, KEY_INSTANCE_ID), nullptr);
  EXPECT_EQ(b->open_destinations, 2);
  // Taken with both agents alive, so that closing one must lower the count by exactly one.
  std::size_t live = platform::live_objects(host());

  ASSERT_EQ(close(first.id), ST_OK);
  EXPECT_NE(session->session_flags & 0x2, 0u);
  EXPECT_EQ(b->open_destinations, 1);
  EXPECT_EQ(platform::live_objects(host()), live - 1);  // the agent ended
  ASSERT_EQ(close(second.id), ST_OK);
  EXPECT_EQ(session->session_flags & 0x2, 0u);
  EXPECT_EQ(b->open_destinations, 0);
  EXPECT_EQ(b->destinations.previous, nullptr);
  EXPECT_EQ(agents.events,
            (std::vector<std::string>{"HTML:present", "HTML:present", "HTML:end", "HTML:end"}));
}

TEST_F(server_test, a_close_by_name_of_a_destination_not_open_does_nothing) {
  argument_item items[2] = {text(KEY_DESTINATION, "PDF"), make_int_item(KEY_CLEAR, 1)};
  EXPECT_EQ(qis::wobmth(server, nullptr, OM_PRESENTATION, 2, items), ST_OK);
  // KEY_5 without an open destination of that name also answers ST_OK and opens nothing.
  auto k5 = open({text(KEY_DESTINATION, "PDF"), make_int_item(KEY_5, 1)});
  EXPECT_EQ(k5.status, ST_OK);
  EXPECT_TRUE(names().empty());
}

TEST_F(server_test, the_internal_document_is_its_own_kind_and_is_never_reused_by_name) {
  // Turning graphics on opens the internal document. It has its own bit, 0x80, leaves the DOCUMENT
  // bit 0x40 alone and isn't counted in open_destinations.
  ASSERT_EQ(qis::qisgrph(session, 1, 0x4000), ST_OK);
  ASSERT_NE(session->document->destination_id, 0);
  EXPECT_EQ(names(), std::vector<std::string>{"INTERNAL_DOCUMENT"});
  EXPECT_EQ(b->destinations.next->kind, qis::KIND_INTERNAL_DOCUMENT);
  EXPECT_NE(session->session_flags & 0x80, 0u);
  EXPECT_EQ(session->session_flags & 0x40, 0u);  // no DOCUMENT destination is open
  EXPECT_EQ(b->open_destinations, 0);

  auto user_document = open_keyword("DOCUMENT");
  ASSERT_EQ(user_document.status, ST_OK);
  EXPECT_NE(session->session_flags & 0x40, 0u);
  // A copy gets a new agent although a DOCUMENT is open. It is treated like the internal document:
  // the count stays at 1, and 0x80 stays set until both the copy and the internal document are
  // closed.
  auto copy = open({text(KEY_DESTINATION, "DOCUMENT"), make_boolean_item(KEY_DOC_COPY, true)});
  ASSERT_EQ(copy.status, ST_OK);
  EXPECT_NE(copy.agent, user_document.agent);
  EXPECT_EQ(b->open_destinations, 1);

  ASSERT_EQ(qis::qisgrph(session, 0, 0x4000), ST_OK);
  EXPECT_EQ(session->document->destination_id, 0);
  EXPECT_NE(session->session_flags & 0x80, 0u);  // the second copy is still open
  ASSERT_EQ(close(copy.id), ST_OK);
  EXPECT_EQ(session->session_flags & 0x80, 0u);
}

// A manager that disconnects while graphics are on recycles the internal
// document (closed and opened afresh) unless the session keeps it; a
// destination that disconnects leaves it alone.
TEST_F(server_test, a_manager_disconnect_recycles_the_internal_document_unless_it_is_kept) {
  struct disconnect_case {
    std::int32_t kept;
    std::int32_t method;
    bool recycled;
  } cases[] = {{0, OM_DISCONNECT, true}, {1, OM_DISCONNECT, false}, {0, OM_DISCONNECT_DEST, false}};
  for (const disconnect_case& c : cases) {
    SCOPED_TRACE(c.kept);
    SCOPED_TRACE(c.method);
    ASSERT_EQ(qis::qisgrph(session, 1, 0x4000), ST_OK);
    // Ids come from a running counter, so a document closed and opened afresh shows a different
    // id. Comparing the ids is how the test tells recycling from being left alone.
    const std::int32_t before = session->document->destination_id;
    ASSERT_NE(before, 0);
    session->document->kept = c.kept;
    std::int32_t manager = connect_manager();
    // The destination case uses an id that belongs to no connection, so the call removes nothing
    // and only its effect on the internal document is tested.
    argument_item which = make_int_item(0, c.method == OM_DISCONNECT ? manager : 12345);
    ASSERT_EQ(qis::wobmth(server, nullptr, c.method, 1, &which), ST_OK);
    EXPECT_NE(session->document->destination_id, 0);
    EXPECT_EQ(session->document->destination_id != before, c.recycled);
    EXPECT_NE(session->session_flags & 0x4000, 0u);
    EXPECT_EQ(names(), std::vector<std::string>{"INTERNAL_DOCUMENT"});
    // Put back before graphics go off, so the document closes and the next case starts without
    // one.
    session->document->kept = 0;
    ASSERT_EQ(qis::qisgrph(session, 0, 0x4000), ST_OK);
    ASSERT_EQ(session->document->destination_id, 0);
  }
  // Without graphics on, nothing is opened.
  std::int32_t manager = connect_manager();
  argument_item which = make_int_item(0, manager);
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_DISCONNECT, 1, &which), ST_OK);
  EXPECT_EQ(session->document->destination_id, 0);
  EXPECT_TRUE(names().empty());
}

// RTF was opened as a private destination, so the close-all passes it by, while HTML and LISTING
// go and lose their flag bits. PDF is opened after the closing and therefore survives its own
// statement.
TEST_F(server_test, close_all_closes_every_public_destination_and_opens_the_keyword) {
  open_keyword("HTML");
  open_keyword("LISTING");
  auto hidden = open({text(KEY_DESTINATION, "RTF"), make_boolean_item(KEY_SUB_OUTPUT, true)});
  ASSERT_EQ(hidden.status, ST_OK);
  auto pdf = open({text(KEY_DESTINATION, "PDF"), make_int_item(KEY_CLOSE_ALL, 1)});
  ASSERT_EQ(pdf.status, ST_OK);
  EXPECT_EQ(names(), (std::vector<std::string>{"RTF", "PDF"}));
  EXPECT_EQ(session->session_flags & (0x2 | 0x10), 0u);
}

TEST_F(server_test, private_destinations_are_never_found_by_name_and_learn_their_id) {
  auto one = open({text(KEY_DESTINATION, "RTF"), make_boolean_item(KEY_SUB_OUTPUT, true)});
  auto two = open({text(KEY_DESTINATION, "RTF"), make_boolean_item(KEY_SUB_OUTPUT, true)});
  ASSERT_EQ(one.status, ST_OK);
  ASSERT_EQ(two.status, ST_OK);
  EXPECT_NE(one.agent, two.agent);
  // The statement carried a handle of 0; by the time the agent is presented to, the item holds the
  // id the destination was given on connecting.
  const argument_item* handle = block_item(two.agent, KEY_HANDLE);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->type, ITEM_LONG);
  EXPECT_EQ(handle->value, two.id);
}

TEST_F(server_test, tagsets_types_drop_their_prefix_from_the_task_name) {
  // "tagsets.csv" loses its prefix, and what is left names the area in capitals.
  auto t = open({text(KEY_DESTINATION, "TAGSETS"), text(KEY_TYPE, "tagsets.csv")});
  ASSERT_EQ(t.status, ST_OK);
  // The agent lives in the area named after the rest of the type.
  EXPECT_NE(platform::find_area(host(), "CSV"), nullptr);
}

// A bad option doesn't fail the statement: the destination opens, a message is raised and the item
// is left out of the agent's block. In the second half a blank KEY_2020 is dropped too, and
// KEY_3489 is added with its bit set, which the first statement didn't get.
TEST_F(server_test, unknown_encodings_and_missing_tables_are_noted_and_dropped) {
  auto h = open({text(KEY_DESTINATION, "HTML"), text(KEY_ENCODING, "klingon"), text(KEY_TRANTAB, "NOSUCH"),
                 text(KEY_526, "x")});
  ASSERT_EQ(h.status, ST_OK);
  EXPECT_TRUE(raised_note(681));
  EXPECT_TRUE(raised_note(682));
  EXPECT_EQ(block_item(h.agent, KEY_ENCODING), nullptr);
  EXPECT_EQ(block_item(h.agent, KEY_TRANTAB), nullptr);
  EXPECT_EQ(block_item(h.agent, KEY_3489), nullptr);

  auto l = open({text(KEY_DESTINATION, "LISTING"), text(KEY_ENCODING, "utf-8"), text(KEY_2020, " ")});
  ASSERT_EQ(l.status, ST_OK);
  EXPECT_EQ(item_text(*block_item(l.agent, KEY_ENCODING)), "utf-8");
  EXPECT_EQ(block_item(l.agent, KEY_2020), nullptr);
  ASSERT_NE(block_item(l.agent, KEY_3489), nullptr);
  EXPECT_EQ(block_item(l.agent, KEY_3489)->boolean.bit, 1);
}

// An "OBJECTSERVER" statement without an encoding takes the session's; a
// new destination with a known encoding and no KEY_2020 gets one derived
// from it (the host's name of that encoding).
TEST_F(server_test, an_objectserver_takes_the_session_encoding_and_an_encoding_gives_its_2020) {
  struct encoding_case {
    std::vector<argument_item> items;
    const char* encoding;  // nullptr: no KEY_ENCODING
    const char* derived;   // nullptr: no KEY_2020
  };
  // The rows stay open together, so the second HTML row carries its own KEY_NAME; otherwise it
  // would change the first in place. The rows show that the word matches in any case but only as a
  // whole, that a given encoding wins over the session's, that "wlatin" is derived as "latin1",
  // and that a given KEY_2020 isn't replaced.
  const encoding_case cases[] = {
      {{text(KEY_DESTINATION, "HTML"), text(KEY_526, "ObjectServer")}, "utf-8", "utf-8"},
      {{text(KEY_DESTINATION, "HTML"), text(KEY_NAME, "HTML2"), text(KEY_526, "OBJECTSERVER"),
        text(KEY_ENCODING, "wlatin1")},
       "wlatin1",
       "wlatin1"},
      {{text(KEY_DESTINATION, "LISTING"), text(KEY_ENCODING, "wlatin")}, "wlatin", "latin1"},
      {{text(KEY_DESTINATION, "PDF"), text(KEY_ENCODING, "utf8"), text(KEY_2020, "given")}, "utf8", "given"},
      {{text(KEY_DESTINATION, "RTF"), text(KEY_526, "OBJECTSERVERS")}, nullptr, nullptr},
  };
  for (const encoding_case& c : cases) {
    SCOPED_TRACE(item_text(c.items[0]));
    auto h = open(c.items);
    ASSERT_EQ(h.status, ST_OK);
    // Counts the items, since block_item would stop at the first and hide an encoding that was
    // added twice.
    std::size_t encodings = 0;
    for (const argument_item& i : agents.blocks[h.agent]) encodings += i.key == KEY_ENCODING ? 1 : 0;
    if (c.encoding == nullptr) {
      EXPECT_EQ(encodings, 0u);
    } else {
      EXPECT_EQ(encodings, 1u);
      EXPECT_EQ(item_text(*block_item(h.agent, KEY_ENCODING)), c.encoding);
    }
    if (c.derived == nullptr) {
      EXPECT_EQ(block_item(h.agent, KEY_2020), nullptr);
    } else {
      ASSERT_NE(block_item(h.agent, KEY_2020), nullptr);
      EXPECT_EQ(item_text(*block_item(h.agent, KEY_2020)), c.derived);
    }
  }
}

TEST_F(server_test, a_block_needing_more_than_35_items_overflows_and_opens_nothing) {
  // 32 options, the keyword (consumed), then KEY_INSTANCE and the default
  // line end make 35 items with item 0; one option more overflows.
  std::vector<argument_item> fits{text(KEY_DESTINATION, "HTML")};
  for (int i = 0; i < 32; ++i) fits.push_back(make_int_item(KEY_1866, i));
  EXPECT_EQ(open(fits).status, ST_OK);
  // Closed so that the next statement opens a new destination and doesn't change this one.
  close(b->destinations.next->id);

  std::vector<argument_item> too_many = fits;
  too_many.push_back(make_int_item(KEY_1866, 99));
  // Measured with nothing open. After the overflow the count must be the same, which shows that no
  // agent is left behind.
  std::size_t live = platform::live_objects(host());
  EXPECT_EQ(open(too_many).status, qis::ST_AGENT_FAILED);
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(platform::live_objects(host()), live);
  auto texts = platform::debug_texts(host());
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "QIS Server PBLOCK overflow on OM_PRESENTATION.");
}

// The agent had connected before it failed, so its record stays and the caller gets the agent's
// own status. Compare a failure to join a running step, which ends the agent.
TEST_F(server_test, a_failing_agent_keeps_its_destination_open) {
  agents.presentation_answer = ST_BAD_ITEM;
  auto h = open_keyword("HTML");
  EXPECT_EQ(h.status, ST_BAD_ITEM);
  EXPECT_EQ(names(), std::vector<std::string>{"HTML"});
  agents.presentation_answer = ST_OK;
}

// The agent is created without error, but no destination record exists for it. The server answers
// ST_AGENT_FAILED and removes the object, so the live count is unchanged.
TEST_F(server_test, an_agent_that_never_connects_is_ended) {
  agents.connect = false;
  std::size_t live = platform::live_objects(host());
  EXPECT_EQ(open_keyword("HTML").status, qis::ST_AGENT_FAILED);
  EXPECT_EQ(platform::live_objects(host()), live);
  EXPECT_TRUE(names().empty());
}

// ---- output data sets ----

class dataset_test : public server_test {
 protected:
  // Finds an open destination by its exact name, or answers nullptr. The tests also use it to show
  // that a record has gone.
  qis::destination_record* record(const char* name) {
    for (qis::destination_record* r = b->destinations.next; r != nullptr; r = r->next)
      if (std::string(r->name, static_cast<std::size_t>(r->name_length)) == name) return r;
    return nullptr;
  }
  // Names of a list's entries, newest first.
  static std::vector<std::string> entries(const qis::selection_list& list) {
    std::vector<std::string> out;
    for (qis::selection_entry* e = list.first; e != nullptr; e = e->next)
      out.emplace_back(e->path->name(), static_cast<std::size_t>(e->path->name_length));
    return out;
  }
  status_t dataset(std::vector<argument_item> items) {
    return qis::wobmth(server, nullptr, OM_DATASET, static_cast<std::int32_t>(items.size()), items.data());
  }
};

TEST_F(dataset_test,
       a_named_data_set_becomes_the_newest_entry_and_the_agent_gets_the_items_from_its_name_on) {
  auto ds = open_keyword("DS");
  ASSERT_EQ(ds.status, ST_OK);
  qis::selection_list& list = record("DS")->selections;

  // The item in front of the name isn't handed on: the agent gets the name, the label and the 8,
  // but not the 7.
  ASSERT_EQ(dataset({make_int_item(KEY_1866, 7), text(KEY_NAME, "Out"), text(KEY_LABEL, "Output data"),
                     make_int_item(KEY_1866, 8)}),
            ST_OK);
  EXPECT_EQ(agents.dataset, (std::vector<std::string>{"138:Out", "296:Output data", "1866:8"}));
  EXPECT_EQ(entries(list), std::vector<std::string>{"Out"});
  EXPECT_EQ(list.labelled, 1u);
  EXPECT_EQ(std::string(list.first->path->label(), static_cast<std::size_t>(list.first->path->label_length)),
            "Output data");

  // A new entry goes to the front, so "Out" moves to second place, which is why the lines below
  // reach it through first->next. Message 21 comes up only when a name is asked for again.
  ASSERT_EQ(dataset({text(KEY_NAME, "Other")}), ST_OK);
  EXPECT_FALSE(raised_note(21));
  // Asked again, the first keeps its entry, counts and flags, at the front,
  // with the new path.
  list.first->next->used = 1;
  list.first->next->persist = 1;
  qis::selection_entry* kept = list.first->next;
  ASSERT_EQ(dataset({text(KEY_NAME, "Out")}), ST_OK);
  EXPECT_TRUE(raised_note(21));
  EXPECT_EQ(entries(list), (std::vector<std::string>{"Out", "Other"}));
  EXPECT_EQ(list.first, kept);
  EXPECT_EQ(kept->used, 1);
  EXPECT_EQ(kept->persist, 1);
  // The entry is the same but its path is new, and as this request had no label the earlier
  // "Output data" is gone.
  EXPECT_EQ(kept->path->label_length, 0);

  // Without a name nothing is selected and the agent gets every item.
  ASSERT_EQ(dataset({text(KEY_LABEL, "only a label"), make_int_item(KEY_1866, 9)}), ST_OK);
  EXPECT_EQ(agents.dataset, (std::vector<std::string>{"296:only a label", "1866:9"}));
  EXPECT_EQ(entries(list).size(), 2u);
}

TEST_F(dataset_test, the_destination_is_found_by_id_or_name_and_a_missing_one_is_noted) {
  // A request that names no destination is meant for DS. With none open it still answers ST_OK,
  // and message 16 is the sign that nothing was done.
  ASSERT_EQ(dataset({text(KEY_NAME, "Out")}), ST_OK);  // no DS open: nothing is kept
  EXPECT_TRUE(raised_note(16));
  EXPECT_TRUE(agents.events.empty());

  auto html = open_keyword("HTML");
  auto listing = open_keyword("LISTING");
  argument_item by_id = make_int_item(KEY_HANDLE, listing.id);
  by_id.type = ITEM_LONG;
  ASSERT_EQ(dataset({by_id, text(KEY_NAME, "Out")}), ST_OK);
  ASSERT_EQ(dataset({text(KEY_INSTANCE, "HTML"), text(KEY_NAME, "Web")}), ST_OK);
  EXPECT_EQ(entries(record("LISTING")->selections), std::vector<std::string>{"Out"});
  EXPECT_EQ(entries(record("HTML")->selections), std::vector<std::string>{"Web"});
  EXPECT_EQ(agents.events.back(), "HTML:dataset");

  // A private destination is never found by name.
  auto hidden = open({text(KEY_DESTINATION, "PDF"), make_int_item(KEY_SUB_OUTPUT, 1)});
  ASSERT_EQ(hidden.status, ST_OK);
  // Events and messages are cleared so the checks below see only the request for the private
  // destination.
  agents.events.clear();
  host().area<platform::message_state>().raised.clear();
  ASSERT_EQ(dataset({text(KEY_INSTANCE, "PDF"), text(KEY_NAME, "Out")}), ST_OK);
  EXPECT_TRUE(raised_note(16));
  EXPECT_TRUE(agents.events.empty());
  (void)html;
}

// Unlike a failed presentation, a failed data set request ends the agent. Its record goes, and the
// selection list inside the record with it.
TEST_F(dataset_test, an_agent_that_fails_the_request_is_ended_with_its_entries) {
  auto ds = open_keyword("DS");
  ASSERT_EQ(ds.status, ST_OK);
  std::size_t live = platform::live_objects(host());
  agents.dataset_answer = qis::ST_AGENT_FAILED;
  EXPECT_EQ(dataset({text(KEY_NAME, "Out")}), qis::ST_AGENT_FAILED);
  EXPECT_EQ(record("DS"), nullptr);
  EXPECT_EQ(platform::live_objects(host()), live - 1);
  agents.dataset_answer = ST_OK;
}

// ---- steps ----

TEST_F(server_test, destinations_opened_or_closed_during_a_step_join_and_leave_it) {
  // A destination opened while a step runs is presented to first and then told of the step. On
  // closing it leaves in reverse: node_closed and term come before the end.
  std::int32_t manager = connect_manager();
  int task_word = 0;
  ASSERT_EQ(init("Means", manager, &task_word), ST_OK);
  auto h = open_keyword("HTML");
  ASSERT_EQ(h.status, ST_OK);
  ASSERT_EQ(close(h.id), ST_OK);
  EXPECT_EQ(agents.events, (std::vector<std::string>{"HTML:present", "HTML:init Means", "HTML:node_closed",
                                                     "HTML:term", "HTML:end"}));
}

TEST_F(server_test, a_new_destination_that_cannot_join_the_step_is_ended) {
  // The agent refuses OM_INIT, so the destination is taken back completely. The caller sees
  // ST_AGENT_FAILED and not the agent's own ST_BAD_ITEM.
  std::int32_t manager = connect_manager();
  ASSERT_EQ(init("Means", manager), ST_OK);
  agents.init_answer = ST_BAD_ITEM;
  std::size_t live = platform::live_objects(host());
  EXPECT_EQ(open_keyword("HTML").status, qis::ST_AGENT_FAILED);
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(b->open_destinations, 0);
  EXPECT_EQ(platform::live_objects(host()), live);
  agents.init_answer = ST_OK;
}

TEST_F(server_test, a_change_during_a_step_asks_the_agent_and_may_restart_it) {
  auto h = open_keyword("HTML");
  std::int32_t manager = connect_manager();
  ASSERT_EQ(init("Means", manager), ST_OK);
  // Drops the events of the opening and the step start, leaving the change alone to be compared.
  agents.events.clear();
  open_keyword("HTML");
  EXPECT_EQ(agents.events, (std::vector<std::string>{"HTML:may_change", "HTML:present"}));
  agents.events.clear();
  // With a yes from the agent the change is wrapped in a restart: the step is ended, the change
  // presented, and the step begun again under the same name.
  agents.change_restarts = true;
  open_keyword("HTML");
  EXPECT_EQ(agents.events,
            (std::vector<std::string>{"HTML:may_change", "HTML:term", "HTML:present", "HTML:init Means"}));
  EXPECT_EQ(names(), std::vector<std::string>{"HTML"});
  (void)h;
}

TEST_F(server_test, the_name_lock_refuses_a_second_connection) {
  std::int32_t first = connect_manager();
  std::int32_t second = connect_manager();
  int task_a = 0, task_b = 0;
  ASSERT_EQ(init("Means", first, &task_a), ST_OK);
  // A refused start must leave no trace: task and name still belong to the first connection's
  // step.
  EXPECT_EQ(init("Freq", second, &task_b), qis::ST_NAME_LOCK_HELD);
  EXPECT_EQ(b->step_task, &task_a);  // the running step keeps its task
  EXPECT_EQ(std::string(b->step_name, b->step_name_length), "Means");
  EXPECT_EQ(b->step_name[5], '\0');

  // The holder again with the same name in another case changes nothing.
  ASSERT_EQ(init("MEANS", first, &task_a), ST_OK);
  EXPECT_EQ(std::string(b->step_name, b->step_name_length), "Means");
  // The repeated name counts as the same step and not as a nested one, so no outer name is stored.
  EXPECT_EQ(b->previous_name_length, 0);

  argument_item query = make_result_item();
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_LOCK_QUERY, 1, &query), ST_OK);
  EXPECT_EQ(query.address, managers_made[0]);

  // The step end names the manager by its object, not by its connection id. With KEY_KEEP_LOCK at
  // 0 the lock, the step and the task are all released, and the second connection can then start
  // its step.
  argument_item term[2] = {make_address_item(0, ITEM_OBJECT, managers_made[0]),
                           make_int_item(KEY_KEEP_LOCK, 0)};
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_TERM, 2, term), ST_OK);
  EXPECT_EQ(b->lock_holder, 0);
  EXPECT_EQ(b->in_step, 0);
  EXPECT_EQ(b->step_task, nullptr);
  EXPECT_EQ(init("Freq", second, &task_b), ST_OK);
}

// A second start by the lock holder under a different name is allowed and puts the first name
// aside. Ending with KEY_KEEP_LOCK at 1 brings "Outer" back and leaves the lock with the manager.
TEST_F(server_test, a_nested_step_end_keeping_the_lock_restores_the_outer_name) {
  std::int32_t manager = connect_manager();
  ASSERT_EQ(init("Outer", manager), ST_OK);
  ASSERT_EQ(init("Inner", manager), ST_OK);
  argument_item term[2] = {make_address_item(0, ITEM_OBJECT, managers_made[0]),
                           make_int_item(KEY_KEEP_LOCK, 1)};
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_TERM, 2, term), ST_OK);
  EXPECT_EQ(std::string(b->step_name, b->step_name_length), "Outer");
  EXPECT_EQ(b->lock_holder, manager);
}

TEST_F(server_test, lock_unlock_and_query) {
  std::int32_t first = connect_manager();
  std::int32_t second = connect_manager();
  // 40 characters, longer than a step name may be, so the stored length shows the cut to
  // STEP_NAME_LIMIT.
  static const std::string long_name(40, 'S');
  argument_item lock[3] = {text(KEY_NAME, long_name.c_str()), {}, make_int_item(KEY_HANDLE, first)};
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_LOCK, 3, lock), ST_OK);
  EXPECT_EQ(b->step_name_length, qis::STEP_NAME_LIMIT);
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_LOCK, 3, lock), ST_OK);  // the holder again
  lock[2].value = second;
  EXPECT_EQ(qis::wobmth(server, nullptr, OM_LOCK, 3, lock), qis::ST_NAME_LOCK_HELD);
  // Unlocking takes no items, so the call doesn't say who is asking.
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_UNLOCK, 0, nullptr), ST_OK);
  // Starts with an address that isn't null, so the null found afterwards must have been written by
  // the server.
  argument_item query = make_address_item(0, ITEM_OBJECT, &lock);
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_LOCK_QUERY, 1, &query), ST_OK);
  EXPECT_EQ(query.address, nullptr);
  EXPECT_EQ(qis::wobmth(server, nullptr, OM_LOCK, 3, lock), ST_OK);
}

// ---- the destination filter ----

TEST_F(server_test, the_destination_filter) {
  auto html = open_keyword("HTML");
  auto listing = open_keyword("LISTING");
  auto pdf = open_keyword("PDF");
  // Sends one filter request and answers the filter it left behind. Each request replaces the
  // filter before it, so the rows don't depend on one another.
  auto dest = [&](std::vector<argument_item> items) {
    EXPECT_EQ(qis::wobmth(server, nullptr, OM_DEST, static_cast<std::int32_t>(items.size()), items.data()),
              ST_OK);
    return filter();
  };
  argument_item ids[2] = {make_int_item(0, html.id), make_int_item(0, pdf.id)};
  argument_item list{};
  list.type = ITEM_ITEM_LIST;
  list.counted.length = 2;
  list.counted.address = ids;
  // The type marks a top-level item as an id: ITEM_LONG here, against text for a name. Inside a
  // list the ids are plain integer items.
  argument_item one_id = make_int_item(0, listing.id);
  one_id.type = ITEM_LONG;
  const argument_item invert = make_boolean_item(KEY_INVERT, true);

  struct row {
    const char* what;
    std::vector<argument_item> items;
    std::vector<std::int32_t> expected;
  };
  // The ids are 1, 2 and 3 in order of opening, so inverting "HTML" leaves {2, 3}. The place of
  // the invert item doesn't matter. "HTM" matches nothing and gives an empty filter, which differs
  // from the last row, where no items remove the filter altogether.
  const row rows[] = {
      {"two names, any case", {text(0, "html"), text(0, "PDF")}, {html.id, pdf.id}},
      {"inverted name", {invert, text(0, "HTML")}, {listing.id, pdf.id}},
      {"an id", {one_id}, {listing.id}},
      {"inverted id", {one_id, invert}, {html.id, pdf.id}},
      {"a list", {list}, {html.id, pdf.id}},
      {"inverted list", {invert, list}, {listing.id}},
      {"a name of another length", {text(0, "HTM")}, {}},
      {"nothing", {}, {-1}},
  };
  for (const row& r : rows) EXPECT_EQ(dest(r.items), r.expected) << r.what;

  // A boolean asks for a note when no named destination matched.
  dest({text(0, "NONE"), make_boolean_item(KEY_1866, true)});
  EXPECT_TRUE(raised_note(18));
}

// Ten ids are given and the last two are dropped without an error. None of them belongs to an open
// destination, so ids are taken as they come.
TEST_F(server_test, the_filter_keeps_at_most_eight_ids) {
  std::vector<argument_item> items;
  for (int i = 1; i <= 10; ++i) {
    items.push_back(make_int_item(0, i));
    items.back().type = ITEM_LONG;
  }
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_DEST, 10, items.data()), ST_OK);
  EXPECT_EQ(filter(), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(server_test, a_manager_step_end_clears_the_filter) {
  std::int32_t manager = connect_manager();
  ASSERT_EQ(init("Means", manager), ST_OK);
  argument_item id = make_int_item(0, 5);
  id.type = ITEM_LONG;
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_DEST, 1, &id), ST_OK);
  argument_item term = make_address_item(0, ITEM_OBJECT, managers_made[0]);
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_TERM, 1, &term), ST_OK);
  EXPECT_EQ(b->filter_count, -1);
}

}  // namespace

namespace {

// ---- stored destination preferences ----

class server_preferences_test : public server_test {
 protected:
  // The entries hold pointers into the two item vectors, and the session holds one into entries.
  // Resizing any of them means setting the pointer to it again.
  std::vector<argument_item> html_items, pdf_items;
  std::vector<qis::preference_entry> entries;
  qis::destination_preferences saved{};
  void SetUp() override {
    server_test::SetUp();
    // The first three places are for the keyword, the type and the instance name, empty if not
    // given; the stored options start at item 3.
    html_items = {
        text(KEY_DESTINATION, "HTML"), {}, {}, make_int_item(KEY_1866, 11), make_int_item(KEY_526, 12)};
    pdf_items = {text(KEY_DESTINATION, "PDFSET"), text(KEY_TYPE, "PDF"), text(KEY_INSTANCE_NAME, "PDFSET"),
                 make_int_item(KEY_1866, 21)};
    entries = {{5, 5, html_items.data()}, {4, 4, pdf_items.data()}};
    saved = session->preferences;
    session->preferences = {2, 2, entries.data()};
  }
  void TearDown() override {
    // Put back before the session is taken down, so that it no longer points into the fixture's
    // vectors.
    session->preferences = saved;
    server_test::TearDown();
  }
};

TEST_F(server_preferences_test, a_new_destination_gets_its_stored_options_ahead_of_its_own) {
  auto h = open({text(KEY_DESTINATION, "HTML"), make_int_item(KEY_1866, 99)});
  ASSERT_EQ(h.status, ST_OK);
  // Expected order: the selection reference, the stored 11, the stored KEY_526, KEY_3414, then the
  // statement's own 99. The statement's option comes after the stored one of the same key.
  // KEY_3414 is there because an entry was merged; without an entry it is absent.
  const auto& block = agents.blocks[h.agent];
  ASSERT_GE(block.size(), 5u);
  EXPECT_EQ(block[1].key, KEY_1866);
  EXPECT_EQ(block[1].value, 11);
  EXPECT_EQ(block[2].key, KEY_526);
  EXPECT_EQ(block[3].key, KEY_3414);
  EXPECT_EQ(block[4].key, KEY_1866);
  EXPECT_EQ(block[4].value, 99);

  // The entry is found by its type text, not its name.
  auto p = open({text(KEY_DESTINATION, "PDF")});
  ASSERT_EQ(p.status, ST_OK);
  EXPECT_EQ(agents.blocks[p.agent][1].value, 21);

  // A change in place merges nothing.
  open({text(KEY_DESTINATION, "HTML"), make_int_item(KEY_1866, 98)});
  // Item 1 is now the statement's own option, since stored options are merged only when a
  // destination is opened.
  EXPECT_EQ(agents.blocks[h.agent][1].value, 98);
}

// A translation table "ASCII" from the stored options becomes the TRANTAB
// option's first table, with a note; a table from the stored options
// without KEY_2020 adds KEY_3489.
TEST_F(server_preferences_test, a_stored_ascii_table_becomes_the_option_s_first_table) {
  std::vector<argument_item> listing = {text(KEY_DESTINATION, "LISTING"), {}, {}, text(KEY_TRANTAB, "ascii")};
  entries.push_back({4, 4, listing.data()});
  // Set again because push_back may have moved the entries, and because the count has grown to 3.
  session->preferences = {3, 3, entries.data()};
  platform::set_named_option(host(), "TRANTAB", "(lat1lat1, wlt1wlt1)");
  auto h = open({text(KEY_DESTINATION, "LISTING")});
  ASSERT_EQ(h.status, ST_OK);
  ASSERT_NE(block_item(h.agent, KEY_TRANTAB), nullptr);
  // The first table of the option has 8 characters and is padded with 24 blanks to 32.
  EXPECT_EQ(item_text(*block_item(h.agent, KEY_TRANTAB)), "lat1lat1" + std::string(24, ' '));
  EXPECT_TRUE(raised_note(239));
  ASSERT_NE(block_item(h.agent, KEY_3489), nullptr);
  EXPECT_EQ(block_item(h.agent, KEY_3489)->boolean.bit, 1);
  // Without the option the stored table stays as it is.
  platform::clear_named_option(host(), "TRANTAB");
  // The name "L2" makes this a new destination; a change of the open LISTING wouldn't merge the
  // stored entry.
  auto k = open({text(KEY_DESTINATION, "LISTING"), text(KEY_NAME, "L2")});
  ASSERT_EQ(k.status, ST_OK);
  ASSERT_NE(block_item(k.agent, KEY_TRANTAB), nullptr);
  EXPECT_EQ(item_text(*block_item(k.agent, KEY_TRANTAB)), "ascii");
}

TEST_F(server_preferences_test, closing_a_destination_not_open_forgets_its_stored_entry) {
  argument_item items[2] = {text(KEY_DESTINATION, "HTML"), make_int_item(KEY_CLEAR, 1)};
  ASSERT_EQ(qis::wobmth(server, nullptr, OM_PRESENTATION, 2, items), ST_OK);
  // An entry is forgotten by overwriting the key of its first item with 0xFFFF. The items
  // themselves stay in place, and the PDF entry isn't touched.
  EXPECT_EQ(html_items[0].key, 0xFFFF);
  EXPECT_EQ(pdf_items[0].key, KEY_DESTINATION);
  auto h = open_keyword("HTML");
  EXPECT_EQ(block_item(h.agent, KEY_3414), nullptr);

  // Close-all forgets stored entries as well, including that of PDF, which was not open.
  ASSERT_EQ(open({text(KEY_DESTINATION, "LISTING"), make_int_item(KEY_CLOSE_ALL, 1)}).status, ST_OK);
  EXPECT_EQ(pdf_items[0].key, 0xFFFF);
}

// ---- creation and deletion ----

TEST_F(server_test, the_run_mode_marks_the_results_bits) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0x10, 0x100}, {0x2, 0x100}, {0x0, 0}};
  for (auto [mode, expected] : cases) {
    ASSERT_EQ(host::xytnsl(session->area, 1, "__EXECUTIVE_RUNMODE", 19, mode), ST_OK);
    // A second server is created in the same session, so the flags and the two pointers are saved
    // first. Bit 0x100 is cleared to make sure that what is checked afterwards came from this
    // creation.
    std::uint32_t before = session->session_flags;
    session->session_flags &= ~0x100u;
    void* keep_manager = session->template_path_manager;
    void* keep_next = session->word6;
    argument_item make[3] = {text(KEY_FAMILY, "qis"), text(KEY_CLASS, "server"),
                             make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    ASSERT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 3, make), ST_OK);
    EXPECT_EQ(session->session_flags & 0x100, expected) << mode;
    qis::server_block* other_block = qis::server_of(make[2].address);
    EXPECT_EQ(other_block->run_mode, mode);
    // The page table exists in run mode 0x2 alone. The check covers its boundary: entry 99 holds
    // -999 and entry 100 holds 0.
    if (mode == 0x2) {
      ASSERT_NE(other_block->page_table, nullptr);
      EXPECT_EQ(other_block->page_table[99], -999);
      EXPECT_EQ(other_block->page_table[100], 0);
      EXPECT_EQ(other_block->cached_page_item, -1);
    } else {
      EXPECT_EQ(other_block->page_table, nullptr);
    }
    auto* other = static_cast<object_header*>(make[2].address);
    EXPECT_EQ(call_cell(other->cls->cells[CELL_DELETE], other, OM_DELETE, 0, nullptr), ST_OK);
    // Deleting a server clears the session's path manager pointer, so the first server's values
    // must be put back after the delete and not before it.
    session->template_path_manager = keep_manager;
    session->word6 = keep_next;
    session->session_flags = before;
  }
}

// The results window's registry value turns recording off only when it
// says no: a key without it, or one that says yes, leaves it on.
TEST_F(server_test, only_a_results_value_that_says_no_turns_recording_off) {
  // The four cases are no key at all, the key with a different value, a yes and a no. Only the
  // last sets the flag, so a missing value counts as yes.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"", 0},
      {"[QIS\\GUI\\RESULTS]\nShowInBrowser=Yes\n", 0},
      {"[QIS\\GUI\\RESULTS]\nShowResults=Yes\n", 0},
      {"[QIS\\GUI\\RESULTS]\nShowResults=No\n", qis::SESSION_NO_RESULTS_WINDOW}};
  ASSERT_EQ(host::xytnsl(session->area, 1, "__EXECUTIVE_RUNMODE", 19, 0x2), ST_OK);
  for (auto [registry, expected] : cases) {
    SCOPED_TRACE(registry);
    ASSERT_TRUE(platform::load_registry(host(), registry));
    std::uint32_t before = session->session_flags;
    // Cleared before the server is made, so a flag left by an earlier case can't pass for this
    // one's result.
    session->session_flags &= ~qis::SESSION_NO_RESULTS_WINDOW;
    void* keep_manager = session->template_path_manager;
    void* keep_next = session->word6;
    argument_item make[3] = {text(KEY_FAMILY, "qis"), text(KEY_CLASS, "server"),
                             make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    ASSERT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 3, make), ST_OK);
    EXPECT_EQ(session->session_flags & qis::SESSION_NO_RESULTS_WINDOW, expected);
    auto* other = static_cast<object_header*>(make[2].address);
    EXPECT_EQ(call_cell(other->cls->cells[CELL_DELETE], other, OM_DELETE, 0, nullptr), ST_OK);
    session->template_path_manager = keep_manager;
    session->word6 = keep_next;
    session->session_flags = before;
  }
}

// The server goes while an agent is still connected. It must unhook its record from the agent's
// reference list, since the record's memory goes with the server, but it doesn't delete the agent.
TEST_F(server_test, deleting_the_server_lets_go_of_connected_agents) {
  auto h = open_keyword("HTML");
  ASSERT_EQ(h.status, ST_OK);
  end_server();
  // Tells TearDown not to close destinations or disconnect managers through a server that no
  // longer exists.
  b = nullptr;
  EXPECT_EQ(static_cast<object_header*>(h.agent)->references, nullptr);
  EXPECT_EQ(session->template_path_manager, nullptr);
  // Deleted directly, because the agent's own end method would first send a disconnect to the
  // server that has gone.
  auto* agent = static_cast<object_header*>(h.agent);
  EXPECT_EQ(call_cell(agent->cls->cells[CELL_DELETE], agent, OM_DELETE, 0, nullptr), ST_OK);
}

}  // namespace
