// Lookup, save and delete of templates by name through the template path
// manager, on real item stores: restore along the path and through the
// cache, what a name names, saves into the first writable store, links,
// deletes, new stores and the results-window messages of every change.
#include "templates/template_lookup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/messages.h"
#include "platform/pools.h"
#include "platform/services/results_window.h"
#include "runtime/session.h"
#include "runtime/support/bytes.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "templates/os_manager.h"
#include "templates/template_store.h"
#include "tests/runtime/qis_fixture.h"
#include "tests/templates/template_stand_ins.h"

namespace {

using namespace template_stand_ins;

// ---- stand-in: a template class that saves itself ----

struct template_log {
  int restores = 0;
  int persists = 0;
  // Makes tmpl_persist fail after it has counted the call, so a test can see how many stores were
  // tried although none of them took the template.
  bool fail_persist = false;
  std::string initial;  // KEY_INITIAL_ATTRIBUTES answer
};
template_log log_;

status_t tmpl_ok(void*, const method_context*, std::int32_t, std::int32_t, argument_item*) {
  ++log_.restores;
  return ST_OK;
}

status_t tmpl_get(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  // A request for the label passes through unchanged and still succeeds, while another unknown key
  // ends the call with an error. The text item points into log_.initial, so that string must stay
  // unchanged while the answer is in use.
  for (std::int32_t i = 0; i < count; ++i) {
    if (items[i].key == KEY_INITIAL_ATTRIBUTES)
      items[i] = make_text_item(KEY_INITIAL_ATTRIBUTES, log_.initial.data(),
                                static_cast<std::uint16_t>(log_.initial.size()));
    else if (items[i].key != KEY_STORE_LABEL)
      return 0x80008010;
  }
  return ST_OK;
}

// Writes "_def_" into the object directory it is given.
status_t tmpl_persist(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  // Counted before the failure switch: with two writable stores and fail_persist set, the count
  // ends at 2.
  ++log_.persists;
  if (log_.fail_persist) return ST_BAD_STREAM;
  // The directory to write into arrives in items[0], so an empty item list has to be turned down
  // before it is read.
  if (count < 1) return ST_TOO_FEW_ITEMS;
  void* t = nullptr;
  // The 5 is the length of "_def_", and 16 is the kind that kind_at later reads back for this
  // entry.
  status_t st = host::xysopen(items[0].address, &t, "_def_", 5, nullptr, 16, 2, nullptr);
  if (st_failed(st)) return st;
  // The write status is kept and returned after the close, so a failed write still gives up the
  // open entry and still reaches the caller.
  st = host::xyswrit(t, "i", 7);
  host::xysclos(t, 1);
  return st;
}

// One entry point serves the three families SetUp registers. It picks the class from the requested
// family and name, and whatever it does not know goes on to the general fixture entry, which keeps
// the base classes reachable.
status_t family_entry(std::int32_t operation, void* request) {
  class_request* r = request_of(request);
  const auto [family, name] = requested(request);
  qis::class_definition d{};
  if (family == "qis" && name == "os_manager") return qis::qisosm(r);
  if (family == "template" && name == "tmpl") {
    // The tables are static because the definition passes on their addresses; locals would be gone
    // once this function returns.
    static const qis::class_declaration decl{"TEMPLATE", "TMPL", "BASE.OBJECT", nullptr, false, 0, 5, 5, 0,
                                             0,          0};
    static const method_declaration_row rows[] = {{.method_id = OM_RESTORE},
                                                  {.method_id = OM_SET_ATTRIBUTES},
                                                  {.method_id = OM_GET_ATTRIBUTES},
                                                  {.method_id = OM_PERSIST},
                                                  {.method_id = OM_RESTORE_YOURSELF}};
    // Lists the same five method ids as the declaration rows, in the same order; a method added to
    // one table belongs in the other too. OM_RESTORE_YOURSELF is bound with a null function.
    static const qis::method_to_bind binds[] = {{OM_RESTORE, &tmpl_ok, BIND_INSTANCE_METHOD},
                                                {OM_SET_ATTRIBUTES, &tmpl_ok, BIND_INSTANCE_METHOD},
                                                {OM_GET_ATTRIBUTES, &tmpl_get, BIND_INSTANCE_METHOD},
                                                {OM_PERSIST, &tmpl_persist, BIND_INSTANCE_METHOD},
                                                {OM_RESTORE_YOURSELF, nullptr, BIND_INSTANCE_METHOD}};
    d = {&decl, rows, {}, 8, {}, binds};
    return qis::define_class(r, d);
  }
  if (family == "collection" && name == "associativearray") return define_cache_class<true>(r);
  return qis_fixture::entry(operation, request);
}

// t must outlive the item: a literal or a named string.
argument_item text_item(std::uint16_t key, std::string_view t) {
  // The length is narrowed to 16 bits, so a text longer than 65535 bytes would be cut without
  // notice.
  return make_text_item(key, t.data(), static_cast<std::uint16_t>(t.size()));
}

// A decoded template-store message.
struct store_message {
  // The three 32-bit words ahead of the body; the tests read the operation, stored or deleted,
  // from the last one.
  std::int32_t header[3];
  std::string library;
  std::string member;
  std::string name;
  // Bytes of the body alone, with the 12 header bytes taken off.
  std::size_t length;
};

// Fixture with a live session, a path manager and a cache. Tests make stores in library PLIB, put
// them on the path with add, and send messages through helpers that build the item lists in the
// order the manager expects. Results are checked in the stores themselves, in the raised messages
// and in the results window.
class template_lookup_test : public qis_test {
 protected:
  qis_fixture::test_store store;
  qis::session_control_block* session = nullptr;
  void* manager = nullptr;
  qis::os_manager_block* block = nullptr;
  host_pool* cache_pool = nullptr;
  void* cache = nullptr;
  // Templates made by the tests, kept here so that TearDown can destroy them; restored objects are
  // not added and are reached through the caches map instead.
  std::vector<void*> made;

  void SetUp() override {
    qis_test::SetUp();
    log_ = template_log{};
    // The caches map outlives a single test, so entries from an earlier one must go before a new
    // cache is made.
    clear_caches();
    // Has to come before the first create call, since the manager's class is found through these
    // registrations.
    for (const char* f : {"qis", "template", "collection"})
      platform::register_module_entry(host(), f, &family_entry);
    ASSERT_EQ(store.start(host()), ST_OK);
    session = qis::qistini(nullptr);
    ASSERT_NE(session, nullptr);
    manager = create("qis", "os_manager");
    ASSERT_NE(manager, nullptr);
    block = os_manager_block_of(manager);
    cache_pool = platform::create_pool(host(), nullptr, "cache", false);
    make_cache(session, cache_pool, &cache);
  }
  void TearDown() override {
    // A template can be both in made and in a cache; collecting the pointers in a set gives one
    // destroy per object.
    std::set<void*> objects(made.begin(), made.end());
    for (auto& [c, entries] : caches)
      for (auto& [k, o] : entries) objects.insert(o);
    for (void* o : objects) destroy(o);
    // TearDown also runs when an assertion in SetUp gave up early, so the manager, the cache and
    // the pool may still be null here.
    if (manager != nullptr) {
      EXPECT_EQ(destroy(manager), ST_OK);
    }
    if (cache != nullptr) destroy(cache);
    store.stop(host());
    // The pool goes after the cache object that was made with it, and after the stores have
    // stopped.
    if (cache_pool != nullptr) platform::delete_pool(host(), cache_pool);
    qis_test::TearDown();
  }

  void* create(const char* family, const char* name) { return create_object(session, family, name); }
  void* new_template() {
    void* t = create("template", "tmpl");
    made.push_back(t);
    return t;
  }
  static status_t destroy(void* object) { return destroy_object(object); }
  // Takes the items by reference because the manager answers in place: callers read kinds, texts
  // and the restored object from the same vector afterwards.
  status_t send(std::int32_t id, std::vector<argument_item>& items) {
    return qis::wobmth(manager, nullptr, id, static_cast<std::int32_t>(items.size()), items.data());
  }

  // The order of the add calls is the order of the path, which the tests rely on when they expect
  // the first suitable store to be chosen.
  void add(const std::string& member, std::int32_t access) {
    std::vector<argument_item> items = {make_int_item(KEY_ACCESS, access),
                                        make_text_item(KEY_LIBREF, "PLIB", 4), text_item(KEY_MEMBER, member)};
    ASSERT_EQ(send(OM_ADD, items), ST_OK);
  }
  // Entry kind at path in PLIB.member, 0 when absent.
  std::uint32_t kind_at(const std::string& member, const std::string& path) {
    // Reads the store directly, not through the manager, so a save or delete is checked
    // independently of the lookup under test. The path uses backslashes, as in "Base\\Sales",
    // where template names use dots.
    const std::string name = "PLIB." + member;
    void* root = nullptr;
    // A store that cannot be opened gives 0 as well, so a 0 alone does not prove that the store
    // exists and lacks the entry.
    if (st_failed(host::xysopen(nullptr, &root, name.data(), static_cast<std::int32_t>(name.size()), nullptr,
                                1, 1, nullptr)))
      return 0;
    host::item_information_record info{};
    status_t st = host::xysinfo(root, &info, path.data(), static_cast<std::int32_t>(path.size()), 0, 0, 0x2);
    // Closed before the status is looked at, so the root is given back on the failing way too.
    host::xysclos(root, 0);
    // Keeps the low seven bits, so 0x84 would read as 4. The values the tests meet are 4 for a
    // directory or template, 16 for an item such as _def_, and 64 for a link.
    return st_failed(st) ? 0 : info.kind & 0x7F;
  }

  status_t persist(const std::string& name, void* object, std::vector<argument_item> extra = {},
                   bool note = false) {
    // The four leading items have key 0 and are told apart by position: name, object, an empty
    // object slot and the note switch. Keyed extras, such as a store to save into, must follow
    // them.
    std::vector<argument_item> items = {text_item(0, name), make_address_item(0, ITEM_OBJECT, object),
                                        make_address_item(0, ITEM_OBJECT, nullptr),
                                        make_int_item(0, note ? 1 : 0)};
    items.insert(items.end(), extra.begin(), extra.end());
    return send(OM_PERSIST, items);
  }
  status_t persist_link(const std::string& name, const std::string& target, const std::string& label,
                        std::vector<argument_item> extra = {}) {
    // Same layout idea as persist, with target and label in the middle. The note switch is fixed
    // at 0, so a test that wants the note builds its own items.
    std::vector<argument_item> items = {text_item(0, name), text_item(0, target), text_item(0, label),
                                        make_int_item(0, 0)};
    items.insert(items.end(), extra.begin(), extra.end());
    return send(OM_PERSIST_LINK, items);
  }
  struct restored {
    status_t status;
    void* object;
    qis::counted_member member;
    qis::counted_library library;
  };
  restored restore(const std::string& name, std::vector<argument_item> extra = {}) {
    restored r{};
    // A length of -1 marks a field the manager has not written; a cache hit leaves both at -1,
    // which shows that no store was reported.
    r.library.length = -1;
    r.member.length = -1;
    // The cache goes in the third item and the object comes back in the fourth. The last two items
    // point into r, so r must stay in place until send has returned.
    std::vector<argument_item> items = {text_item(0, name),
                                        make_address_item(0, ITEM_OBJECT, nullptr),
                                        make_address_item(0, ITEM_OBJECT, cache),
                                        make_address_item(0, ITEM_OBJECT, nullptr),
                                        make_address_item(KEY_FOUND_LIBREF, ITEM_REFERENCE, &r.library),
                                        make_address_item(KEY_FOUND_MEMBER, ITEM_REFERENCE, &r.member)};
    items.insert(items.end(), extra.begin(), extra.end());
    r.status = send(OM_RESTORE, items);
    // Read by index after the send, since adding the extras may have moved the vector's storage.
    r.object = items[3].address;
    return r;
  }
  std::vector<platform::raised_message> raised(std::int32_t set, std::int32_t number) {
    return raised_messages(host(), set, number);
  }
  // Finds messages by status where raised goes by set and number. It copies them under the lock,
  // so the caller can use the result after the lock is released.
  std::vector<platform::raised_message> raised_status(status_t status) {
    auto& m = host().area<platform::message_state>();
    std::lock_guard<std::mutex> g(m.lock);
    std::vector<platform::raised_message> out;
    for (const auto& r : m.raised)
      if (r.status == status) out.push_back(r);
    return out;
  }
  std::string substitution() {
    auto& m = host().area<platform::message_state>();
    std::lock_guard<std::mutex> g(m.lock);
    // The first substitution, or an empty string when there is none; a test comparing with a real
    // name therefore fails cleanly instead of reading past the end.
    return m.substitutions.empty() ? std::string() : m.substitutions[0];
  }
  std::vector<store_message> messages() {
    auto& s = host().area<platform::results_window_state>();
    std::lock_guard<std::mutex> g(s.lock);
    std::vector<store_message> out;
    for (const auto& [kind, data] : s.received) {
      // Messages of other kinds are passed over, and so are those too short for the 12 header
      // bytes and the smallest body of 52, which keeps the fixed offsets below within the data.
      if (kind != qis::TEMPLATE_STORE_MESSAGE || data.size() < 12 + 52) continue;
      const auto* b = reinterpret_cast<const std::uint8_t*>(data.data());
      store_message m{};
      for (int i = 0; i < 3; ++i) m.header[i] = static_cast<std::int32_t>(kiv::load_u32(b + 4 * i));
      const std::uint8_t* body = b + 12;
      m.length = data.size() - 12;
      // The body starts with 8 library bytes padded with blanks, so PLIB reads as "PLIB    ". The
      // member's 16-bit length is at offset 8 and its text at 10; a full 32-byte member ends at
      // 42, before the name length at 44.
      m.library.assign(reinterpret_cast<const char*>(body), 8);
      m.member.assign(reinterpret_cast<const char*>(body + 10), kiv::load_u16(body + 8));
      // With a length of 0 the two bytes at offset 48 are taken instead, so a test can check that
      // they are blanks in a message about a whole store.
      const std::uint32_t n = kiv::load_u32(body + 44);
      m.name = n > 0 ? std::string(reinterpret_cast<const char*>(body + 48), n)
                     : std::string(reinterpret_cast<const char*>(body + 48), 2);
      out.push_back(m);
    }
    return out;
  }
};

// ---- OM_PERSIST and OM_RESTORE ----

TEST_F(template_lookup_test, a_saved_template_is_announced_and_restored_from_the_store_that_took_it) {
  // SYS comes first on the path but is added for reading, so the save has to pass over it and land
  // in USER.
  make_template_store("SYS");
  make_template_store("USER");
  add("SYS", qis::ACCESS_READ);
  add("USER", qis::ACCESS_UPDATE);
  ASSERT_EQ(persist("Base.Sales", new_template(), {}, true), ST_OK);
  EXPECT_EQ(log_.persists, 1);
  EXPECT_EQ(kind_at("USER", "Base\\Sales\\_def_"), 16u);
  EXPECT_EQ(kind_at("USER", "Base\\Sales\\_type_"), 16u);
  EXPECT_EQ(kind_at("SYS", "Base"), 0u);

  const auto sent = messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header[0], 8);
  EXPECT_EQ(sent[0].header[1], 0x800);
  EXPECT_EQ(sent[0].header[2], qis::STORE_OPERATION_STORED);
  EXPECT_EQ(sent[0].library, "PLIB    ");
  EXPECT_EQ(sent[0].member, "USER");
  EXPECT_EQ(sent[0].name, "Base.Sales");
  // For this 10-character name the body is 63 bytes; a message without a name has 52.
  EXPECT_EQ(sent[0].length, std::string("Base.Sales").size() + 53);
  const auto note = raised(139, 5);
  ASSERT_EQ(note.size(), 1u);
  ASSERT_EQ(note[0].values.size(), 4u);
  EXPECT_EQ(note[0].values[0], "TMPL");  // no stored class name: the class's own
  EXPECT_EQ(note[0].values[1], "Base.Sales");
  EXPECT_EQ(note[0].values[3], "USER");

  restored r = restore("Base.Sales");
  EXPECT_EQ(r.status, ST_OK);
  ASSERT_NE(r.object, nullptr);
  // Still 1 after a save and a restore: saving did not call the counted method, and the restore
  // called it once.
  EXPECT_EQ(log_.restores, 1);
  EXPECT_EQ(std::string(r.member.text, static_cast<std::size_t>(r.member.length)), "USER");
  EXPECT_EQ(std::string(r.library.text, static_cast<std::size_t>(r.library.length)), "PLIB");
}

TEST_F(template_lookup_test, a_name_in_the_cache_is_answered_without_any_store) {
  void* cached = new_template();
  // The cache entry is keyed by the folded checksum of the name's text handle, so the test takes
  // the key from the same text service instead of inventing one.
  const qis::text_handle h = qis::qisstxt(nullptr, "Cached", 6);
  caches[cache][h->folded_crc] = cached;
  made.pop_back();                 // the cache owns it now
  restored r = restore("Cached");  // the path is empty
  EXPECT_EQ(r.status, ST_OK);
  EXPECT_EQ(r.object, cached);
  EXPECT_EQ(r.member.length, -1);  // no search, no store reported
}

TEST_F(template_lookup_test, a_missing_template_answers_not_found_with_the_name) {
  make_template_store("USER");
  add("USER", qis::ACCESS_UPDATE);
  restored r = restore("No.Such");
  EXPECT_EQ(r.status, qis::ST_TEMPLATE_NOT_FOUND);
  EXPECT_EQ(r.object, nullptr);
  EXPECT_EQ(substitution(), "No.Such");
  // Message 580/203 belongs to the link step limit; a plain miss must not raise it, although both
  // cases return the same status.
  EXPECT_TRUE(raised(580, 203).empty());
}

TEST_F(template_lookup_test, a_loop_of_links_ends_at_the_step_limit_with_a_note) {
  make_template_store("USER");
  add("USER", qis::ACCESS_UPDATE);
  // Saving a link does not require its target: Pong does not exist yet when Ping is stored.
  ASSERT_EQ(persist_link("Ping", "Pong", ""), ST_OK);
  ASSERT_EQ(persist_link("Pong", "Ping", ""), ST_OK);
  restored r = restore("Ping");
  EXPECT_EQ(r.status, qis::ST_TEMPLATE_NOT_FOUND);
  EXPECT_EQ(r.object, nullptr);
  // One note for the whole search, however many steps were taken, and the error carries the name
  // first asked for.
  EXPECT_EQ(raised(580, 203).size(), 1u);
  EXPECT_EQ(substitution(), "Ping");
}

TEST_F(template_lookup_test, restore_from_a_named_store_off_the_path_follows_links_along_the_path) {
  make_template_store("USER");
  make_template_store("AWAY");
  add("USER", qis::ACCESS_UPDATE);
  ASSERT_EQ(persist("Real", new_template()), ST_OK);
  // AWAY is not added to the path; naming library, member and access in the message is what sends
  // the link there.
  ASSERT_EQ(persist_link("Alias", "Real", "",
                         {make_text_item(KEY_LIBREF, "PLIB", 4), make_text_item(KEY_MEMBER, "AWAY", 4),
                          make_int_item(KEY_ACCESS, qis::ACCESS_UPDATE)}),
            ST_OK);
  EXPECT_EQ(kind_at("AWAY", "Alias"), 64u);
  EXPECT_EQ(kind_at("USER", "Alias"), 0u);
  EXPECT_EQ(restore("Alias").status, qis::ST_TEMPLATE_NOT_FOUND);  // not on the path
  // The link is found in AWAY, but Real exists just in USER, so this succeeds only if the target
  // is looked up along the path again.
  restored r =
      restore("Alias", {make_text_item(KEY_LIBREF, "PLIB", 4), make_text_item(KEY_MEMBER, "AWAY", 4)});
  EXPECT_EQ(r.status, ST_OK);
  EXPECT_NE(r.object, nullptr);
}

TEST_F(template_lookup_test, saves_go_to_the_first_store_that_takes_them) {
  make_template_store("SYS");
  make_template_store("ONE");
  make_template_store("TWO");
  add("SYS", qis::ACCESS_READ);
  // Only a READ entry: nothing takes the template.
  EXPECT_EQ(persist("A", new_template()), qis::ST_TEMPLATE_NOT_STORED);
  EXPECT_EQ(substitution(), "A");
  EXPECT_TRUE(messages().empty());

  // Added behind the READ entry, so the next save of the same name must skip SYS and take ONE, not
  // TWO.
  add("ONE", qis::ACCESS_UPDATE);
  add("TWO", qis::ACCESS_UPDATE);
  ASSERT_EQ(persist("A", new_template()), ST_OK);
  EXPECT_EQ(kind_at("ONE", "A"), 4u);
  // A.B below the template A fails at ONE and lands in TWO.
  ASSERT_EQ(persist("A.B", new_template()), ST_OK);
  EXPECT_EQ(kind_at("ONE", "A\\B"), 0u);
  // A template is kept as a directory, hence kind 4 here and not a kind of its own.
  EXPECT_EQ(kind_at("TWO", "A\\B"), 4u);
  EXPECT_EQ(messages().back().member, "TWO");
}

TEST_F(template_lookup_test, a_template_whose_own_save_fails_tries_the_next_store_then_reports_not_stored) {
  make_template_store("ONE");
  make_template_store("TWO");
  add("ONE", qis::ACCESS_UPDATE);
  add("TWO", qis::ACCESS_UPDATE);
  log_.fail_persist = true;
  EXPECT_EQ(persist("T", new_template()), qis::ST_TEMPLATE_NOT_STORED);
  // One object, tried once in each of the two stores; the failure at ONE does not stop the search.
  EXPECT_EQ(log_.persists, 2);
  EXPECT_TRUE(messages().empty());
}

TEST_F(template_lookup_test, without_a_check_value_writer_the_template_is_stored_with_a_note) {
  make_template_store("USER");
  add("USER", qis::ACCESS_UPDATE);
  session->session_flags |= 0x1000;
  EXPECT_EQ(persist("Checked", new_template()), ST_OK);
  // The missing writer costs a note, not the save: the status stays ST_OK and the entry is
  // present.
  EXPECT_EQ(raised(580, 221).size(), 1u);
  EXPECT_EQ(kind_at("USER", "Checked"), 4u);
}

TEST_F(template_lookup_test, the_note_names_the_stored_class_or_link_and_the_store) {
  make_template_store("USER");
  add("USER", qis::ACCESS_UPDATE);
  // tmpl_get hands this out as the initial attributes, and it replaces the class's own name TMPL
  // as the first value of the note.
  log_.initial = "Table";
  ASSERT_EQ(persist("Kinded", new_template(), {}, true), ST_OK);
  ASSERT_EQ(persist_link("Linked", "Kinded", "", {}), ST_OK);  // no note asked
  // Built by hand because persist_link leaves the note switch at 0; the last item here sets it to
  // 1.
  std::vector<argument_item> link = {make_text_item(0, "Linked2", 7), make_text_item(0, "Kinded", 6),
                                     make_text_item(0, "", 0), make_int_item(0, 1)};
  ASSERT_EQ(send(OM_PERSIST_LINK, link), ST_OK);
  const auto notes = raised(139, 5);
  // Three saves but two notes, as Linked was stored without asking for one. The first value is
  // LINK for a link, where a template gives its class.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].values, (std::vector<std::string>{"Table", "Kinded", "PLIB    ", "USER"}));
  EXPECT_EQ(notes[1].values, (std::vector<std::string>{"LINK", "Linked2", "PLIB    ", "USER"}));
}

// ---- OM_PTYPE ----

TEST_F(template_lookup_test, ptype_tells_directories_templates_links_and_missing_names_apart) {
  make_template_store("USER");
  add("USER", qis::ACCESS_UPDATE);
  ASSERT_EQ(persist("Dir.Tmpl", new_template()), ST_OK);
  ASSERT_EQ(persist_link("Dir.Link", "Dir.Tmpl", "the label"), ST_OK);
  struct row {
    const char* name;
    status_t status;
    std::int32_t kind;
    // 1 for a plain directory and 2 for a directory that holds a template; 0 where the entry is
    // not a directory or was not found.
    std::int32_t second;  // directory kind
  };
  // Dir was never saved itself; it exists because Dir.Tmpl was saved below it. The empty name is
  // no error and answers zeros.
  const row rows[] = {
      {"Dir", ST_OK, 4, 1},
      {"Dir.Tmpl", ST_OK, 4, 2},
      {"Dir.Tmpl._def_", ST_OK, 16, 0},
      {"Dir.Gone", qis::ST_STORE_NOT_FOUND, 0, 0},
      {"Gone.Deeper", qis::ST_STORE_NOT_FOUND, 0, 0},
      {"", ST_OK, 0, 0},
  };
  for (const row& r : rows) {
    // Both answers start at -1, so a 0 afterwards was written by the manager and is not just the
    // starting value.
    std::vector<argument_item> items = {text_item(0, r.name), make_int_item(0, -1), make_int_item(0, -1)};
    EXPECT_EQ(send(OM_PTYPE, items), r.status) << r.name;
    EXPECT_EQ(items[1].value, r.kind) << r.name;
    EXPECT_EQ(items[2].value, r.second) << r.name;
    if (r.status == qis::ST_STORE_NOT_FOUND) {
      EXPECT_EQ(substitution(), r.name);
    }
  }

  // For a link the third and fourth items change from integers to texts holding target and label,
  // so the type must be checked before the text is read.
  std::vector<argument_item> link = {text_item(0, "Dir.Link"), make_int_item(0, 0), make_int_item(0, 0),
                                     make_int_item(0, 0)};
  ASSERT_EQ(send(OM_PTYPE, link), ST_OK);
  EXPECT_EQ(link[1].value, 64);
  ASSERT_EQ(link[2].type, ITEM_TEXT);
  ASSERT_EQ(link[3].type, ITEM_TEXT);
  const std::string target(static_cast<const char*>(link[2].counted.address), link[2].counted.length);
  const std::string label(static_cast<const char*>(link[3].counted.address), link[3].counted.length);
  // The target comes back in stored form, with a backslash where the caller wrote a dot.
  EXPECT_EQ(target, "Dir\\Tmpl");
  EXPECT_EQ(label, "the label");
  // The two texts are allocated for the caller, who must release them to the default pool with
  // their lengths. The cast is needed because the item holds a const address.
  host_pool* pool = v_global_gcb_anchor->default_pool;
  pool->release(pool, const_cast<void*>(link[2].counted.address), link[2].counted.length, 0);
  pool->release(pool, const_cast<void*>(link[3].counted.address), link[3].counted.length, 0);

  // With KEY_TYPE set to 1 the link's kind is still answered, but the later items stay integers
  // and nothing has to be released.
  std::vector<argument_item> bare = {text_item(0, "Dir.Link"), make_int_item(0, 0), make_int_item(0, 0),
                                     make_int_item(0, 0), make_int_item(KEY_TYPE, 1)};
  ASSERT_EQ(send(OM_PTYPE, bare), ST_OK);
  EXPECT_EQ(bare[1].value, 64);
  EXPECT_EQ(bare[2].type, ITEM_INT);  // no texts to free
}

TEST_F(template_lookup_test, ptype_of_a_named_store_looks_only_there_and_fails_for_an_absent_store) {
  make_template_store("USER");
  make_template_store("AWAY");
  add("USER", qis::ACCESS_UPDATE);
  ASSERT_EQ(persist("Here", new_template()), ST_OK);
  // Here exists in USER on the path, so a miss in AWAY shows that a named store replaces the path
  // search.
  std::vector<argument_item> items = {text_item(0, "Here"),
                                      make_int_item(0, 0),
                                      make_int_item(0, 0),
                                      make_int_item(0, 0),
                                      make_text_item(KEY_LIBREF, "PLIB", 4),
                                      make_text_item(KEY_MEMBER, "AWAY", 4)};
  EXPECT_EQ(send(OM_PTYPE, items), qis::ST_STORE_NOT_FOUND);
  items[5] = make_text_item(KEY_MEMBER, "ABSENT", 6);
  EXPECT_EQ(send(OM_PTYPE, items), qis::ST_STORE_NOT_FOUND);  // the store itself is missing
  // The same status covers a missing entry and a missing store; the substitution tells them apart,
  // naming the store here instead of the template.
  EXPECT_EQ(substitution(), "PLIB.ABSENT");
}

// ---- OM_DELETE_TMPL ----

TEST_F(template_lookup_test, delete_removes_only_from_the_first_writable_store_holding_the_name) {
  make_template_store("ONE");
  make_template_store("TWO");
  make_template_store("THREE");
  add("ONE", qis::ACCESS_UPDATE);
  // ONE is writable and first on the path but holds another name, so the delete must go past it to
  // TWO.
  ASSERT_EQ(persist("Other", new_template()), ST_OK);
  add("TWO", qis::ACCESS_UPDATE);
  add("THREE", qis::ACCESS_UPDATE);
  for (const char* member : {"TWO", "THREE"}) {
    // Each store is named outright, because a save along the path would put both copies of Dup
    // into the first store that takes them.
    std::vector<argument_item> extra = {
        make_text_item(KEY_LIBREF, "PLIB", 4),
        make_text_item(KEY_MEMBER, member, static_cast<std::uint16_t>(std::strlen(member))),
        make_int_item(KEY_ACCESS, qis::ACCESS_UPDATE)};
    ASSERT_EQ(persist("Dup", new_template(), extra), ST_OK);
  }
  std::vector<argument_item> items = {text_item(0, "Dup"), make_int_item(0, 1)};
  EXPECT_EQ(send(OM_DELETE_TMPL, items), ST_OK);
  EXPECT_EQ(kind_at("TWO", "Dup"), 0u);
  EXPECT_EQ(kind_at("THREE", "Dup"), 4u);
  const auto sent = messages();
  ASSERT_FALSE(sent.empty());
  // The saves above sent messages too, so the delete's message is looked for at the end.
  EXPECT_EQ(sent.back().header[2], qis::STORE_OPERATION_DELETED);
  EXPECT_EQ(sent.back().member, "TWO");
  const auto note = raised(139, 6);
  ASSERT_EQ(note.size(), 1u);
  EXPECT_EQ(note[0].values[0], "Dup");
  // Dup was absent from ONE, yet the message for a missing template must not appear once a later
  // store has held it.
  EXPECT_TRUE(raised(580, 129).empty());
}

TEST_F(template_lookup_test, deleting_a_missing_template_answers_zero_after_the_messages) {
  make_template_store("USER");
  add("USER", qis::ACCESS_UPDATE);
  // Runs once along the path and once with USER named, since both ways must end in the same status
  // and messages.
  for (bool named_store : {false, true}) {
    std::vector<argument_item> items = {text_item(0, "Missing"), make_int_item(0, 1)};
    if (named_store) {
      items.push_back(make_text_item(KEY_LIBREF, "PLIB", 4));
      items.push_back(make_text_item(KEY_MEMBER, "USER", 4));
    }
    EXPECT_EQ(send(OM_DELETE_TMPL, items), ST_OK);
  }
  const auto notes = raised_status(qis::ST_NOT_FOUND_NOTE);
  // One per pass, so neither way of asking may stay silent or report twice.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].values, std::vector<std::string>{"Missing"});
  const auto logged = raised(580, 129);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].values[0], "Missing");
  EXPECT_TRUE(raised(139, 6).empty());
  EXPECT_TRUE(messages().empty());
}

// ---- OM_NEW_TEMPLATE ----

TEST_F(template_lookup_test, a_unique_new_store_takes_the_first_free_numbered_member) {
  // T and T1 are taken, so numbering starts at 1, finds it in use and settles on T2.
  make_template_store("T");
  make_template_store("T1");
  std::vector<argument_item> items = {make_text_item(0, "PLIB", 4), make_text_item(0, "T", 1),
                                      make_boolean_item(KEY_UNIQUE_MEMBER, true)};
  EXPECT_EQ(send(OM_NEW_TEMPLATE, items), ST_OK);
  EXPECT_EQ(qis::is_template_store(manager, "PLIB", 4, "T2", 2), 1);
  const auto sent = messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header[2], qis::STORE_OPERATION_STORED);
  EXPECT_EQ(sent[0].member, "T2");
  EXPECT_EQ(sent[0].name, "  ");
  // The smallest body: 48 bytes up to the name and 4 more, with the two blanks standing where a
  // name would begin.
  EXPECT_EQ(sent[0].length, 52u);
}

TEST_F(template_lookup_test, a_unique_member_of_full_length_gives_way_to_the_number) {
  const std::string full(32, 'M');
  make_template_store(full);
  std::vector<argument_item> items = {make_text_item(0, "PLIB", 4), text_item(0, full),
                                      make_boolean_item(KEY_UNIQUE_MEMBER, true)};
  EXPECT_EQ(send(OM_NEW_TEMPLATE, items), ST_OK);
  // Adding a digit to 32 characters would give 33, so the last M is dropped: 31 of them and "1"
  // make 32 again.
  const std::string numbered = std::string(31, 'M') + "1";
  EXPECT_EQ(qis::is_template_store(manager, "PLIB", 4, numbered.data(), 32), 1);
}

TEST_F(template_lookup_test, a_new_store_without_library_or_member_does_nothing) {
  // Both texts have length 0; the call still answers ST_OK, and no message means no store was
  // announced.
  std::vector<argument_item> items = {make_text_item(0, "", 0), make_text_item(0, "", 0)};
  EXPECT_EQ(send(OM_NEW_TEMPLATE, items), ST_OK);
  EXPECT_TRUE(messages().empty());
}

// ---- attribute 514 ----

TEST_F(template_lookup_test, the_path_is_writable_when_some_entry_is_not_read) {
  make_template_store("SYS");
  make_template_store("USER");
  // The method is called directly here, not through send, so the context with the manager's own
  // class has to be supplied by hand.
  const method_context context{static_cast<object_header*>(manager)->cls, nullptr};
  auto answer = [&] {
    // Starts as an integer item each time, so finding a boolean afterwards proves that the method
    // filled it in.
    argument_item item = make_int_item(514, 0);
    EXPECT_EQ(qis::writable(manager, &context, 2, 1, &item), ST_OK);
    EXPECT_EQ(item.type, ITEM_BOOLEAN);
    return item.boolean.bit;
  };
  // An empty path counts as not writable, as does one with just a READ entry; the WRITE entry
  // behind it is enough to turn the answer to 1.
  EXPECT_EQ(answer(), 0);
  add("SYS", qis::ACCESS_READ);
  EXPECT_EQ(answer(), 0);
  add("USER", qis::ACCESS_WRITE);
  EXPECT_EQ(answer(), 1);
}

}  // namespace
