// Template stores on real item stores: recognising a store, opening the
// store of a path entry, making the directory chain of a template, the
// template check value, and looking templates up along the path (links,
// the step limit, the check, the stored class).
#include "templates/template_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/messages.h"
#include "platform/pools.h"
#include "runtime/session.h"
#include "runtime/support/bytes.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "templates/os_manager.h"
#include "tests/runtime/qis_fixture.h"
#include "tests/templates/template_stand_ins.h"

namespace {

using namespace template_stand_ins;

// ---- stand-in: a template class recording what it is given ----

struct restore_log {
  // Counts every call, failing ones included, so a test can demand that a refused lookup never got
  // as far as a restore.
  int restores = 0;
  // Makes tmpl_restore return ST_BAD_STREAM after it has counted the call and noted its items.
  bool fail = false;
  // The address in the fourth restore item. It is also the only way a test learns of a cache that
  // the lookup made for itself.
  void* cache_seen = nullptr;
  std::int32_t key_seen = 0;
  std::uint16_t label_key = 0;
  std::string label;
};
// Global because the method functions below are plain functions with no route to the fixture.
// SetUp resets it for each test.
restore_log log_;

status_t tmpl_restore(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  ++log_.restores;
  // The cache is the fourth item, so a call with fewer items leaves both fields as they were.
  if (count >= 4) {
    log_.cache_seen = items[3].address;
    log_.key_seen = items[3].key;
  }
  return log_.fail ? ST_BAD_STREAM : ST_OK;
}

status_t tmpl_set(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  // Looks at the first item only, and only when it carries a text handle. Other attribute calls
  // succeed and leave no trace in the log.
  if (count >= 1 && items[0].type == ITEM_TEXT_HANDLE) {
    log_.label_key = items[0].key;
    const char* t = nullptr;
    std::int32_t n = 0;
    qis::qisgstr(nullptr, static_cast<qis::text_handle>(items[0].address), &t, &n);
    // The text is copied, so the log does not depend on how long the handle lives. Both outputs
    // start out null and zero, so a call that sets neither gives an empty label.
    log_.label.assign(t != nullptr ? t : "", static_cast<std::size_t>(n));
  }
  return ST_OK;
}

// The single entry point for the four families SetUp registers. It tells the classes apart by
// their lower-cased names: the real path manager, the template class that records its calls, the
// cache, and any ptest class. Every other request goes on to the fixture's general entry, which is
// how an unknown template class is answered.
status_t family_entry(std::int32_t operation, void* request) {
  class_request* r = request_of(request);
  const auto [family, name] = requested(request);
  qis::class_definition d{};
  if (family == "qis" && name == "os_manager") return qis::qisosm(r);
  if (family == "template" && name == "tmpl") {
    // The declaration and the two tables are static because the definition holds only pointers to
    // them, and those must stay valid after this function returns.
    static const qis::class_declaration decl{"TEMPLATE", "TMPL", "BASE.OBJECT", nullptr, false, 0, 3, 3, 0,
                                             0,          0};
    static const method_declaration_row rows[] = {
        {.method_id = OM_RESTORE}, {.method_id = OM_SET_ATTRIBUTES}, {.method_id = OM_RESTORE_YOURSELF}};
    static const qis::method_to_bind binds[] = {{OM_RESTORE, &tmpl_restore, BIND_INSTANCE_METHOD},
                                                {OM_SET_ATTRIBUTES, &tmpl_set, BIND_INSTANCE_METHOD},
                                                {OM_RESTORE_YOURSELF, nullptr, BIND_INSTANCE_METHOD}};
    d = {&decl, rows, {}, 8, {}, binds};
    return qis::define_class(r, d);
  }
  // This cache has no OM_FIND, so it can be filled and emptied but not asked. Tests read the
  // caches map directly to see what a lookup stored.
  if (family == "collection" && name == "associativearray") return define_cache_class<false>(r);
  if (family == "ptest") return qis_fixture::persist_entry(operation, request);
  return qis_fixture::entry(operation, request);
}

// The template check value computed bit by bit (most significant bit first,
// polynomial 0x04C11DB7, register 0xFFFFFFFF, no final XOR).
std::uint32_t reference_check(std::string text) {
  // Works on the by-value copy, so the caller's name keeps its case. The suffix is appended
  // afterwards and is therefore not upper-cased.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  text += qis::CHECK_SUFFIX;
  std::uint32_t r = 0xFFFFFFFF;
  for (unsigned char b : text) {
    // The byte goes into the top eight bits, so the eight shifts that follow use it up from its
    // most significant bit down.
    r ^= static_cast<std::uint32_t>(b) << 24;
    // The polynomial is applied when the bit shifted out was 1: 0x80000000 becomes 0x04C11DB7,
    // while 0x40000000 just becomes 0x80000000.
    for (int i = 0; i < 8; ++i) r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
  }
  return r;
}

// Differs from TEMPLATE_TAG only in the last byte, so comparing fewer than all four bytes would
// mix up the two kinds of store.
const char RESULTS_TAG[4] = {'\xF0', '\x0D', '\x00', '\x01'};

class template_store_test : public qis_test {
 protected:
  qis_fixture::test_store store;
  qis::session_control_block* session = nullptr;
  void* manager = nullptr;
  // Points into the manager object and is not owned. It must not be used once the manager has been
  // destroyed.
  qis::os_manager_block* block = nullptr;
  host_pool* cache_pool = nullptr;
  void* cache = nullptr;

  void SetUp() override {
    qis_test::SetUp();
    // The log and the cache maps are globals, so without this reset a test would see objects and
    // counts left by the one before it.
    log_ = restore_log{};
    clear_caches();
    // The classes created below are defined through this entry, so it has to be registered before
    // the first create.
    for (const char* f : {"qis", "template", "collection", "ptest"})
      platform::register_module_entry(host(), f, &family_entry);
    ASSERT_EQ(store.start(host()), ST_OK);
    session = qis::qistini(nullptr);
    ASSERT_NE(session, nullptr);
    manager = create("qis", "os_manager");
    ASSERT_NE(manager, nullptr);
    block = os_manager_block_of(manager);
    cache_pool = platform::create_pool(host(), nullptr, "cache", false);
    // An ASSERT inside make_cache leaves only that helper. On failure cache stays null, and
    // TearDown then skips it.
    make_cache(session, cache_pool, &cache);
  }
  // Deletes every template object the caches hold.
  void drop_cached() {
    // A set, because one object can be cached under several identity words: a template reached
    // through a link is stored under the link's name and its own. Destroying once per entry would
    // delete it twice.
    std::set<void*> objects;
    for (auto& [c, entries] : caches)
      for (auto& [k, o] : entries) objects.insert(o);
    for (void* o : objects) destroy(o);
    // Only the entries go, since their objects are now deleted. The cache objects remain usable,
    // so a test can call this between lookups.
    for (auto& [c, entries] : caches) entries.clear();
  }
  void TearDown() override {
    // Templates go first, while the manager and the cache still exist. The pool is deleted last
    // because the cache was created in it.
    drop_cached();
    if (manager != nullptr) {
      // EXPECT rather than ASSERT, so that a failed delete does not cut the rest of the teardown
      // short.
      EXPECT_EQ(destroy(manager), ST_OK);
    }
    if (cache != nullptr) destroy(cache);
    store.stop(host());
    if (cache_pool != nullptr) platform::delete_pool(host(), cache_pool);
    qis_test::TearDown();
  }

  void* create(const char* family, const char* name) { return create_object(session, family, name); }
  static status_t destroy(void* object) { return destroy_object(object); }
  // Takes the items by value because the method call needs a writable array. Anything a method
  // writes back into an item is lost to the caller.
  status_t send(std::int32_t id, std::vector<argument_item> items) {
    return qis::wobmth(manager, nullptr, id, static_cast<std::int32_t>(items.size()), items.data());
  }

  // A store PLIB.member: with the root tag given, and "_storetype_" holding
  // `storetype` bytes when not empty.
  void make_store(const std::string& member, const char* tag, const std::string& storetype) {
    const std::string name = "PLIB." + member;
    host::item_attribute_block a{};
    a.extension = tag;
    a.extension_length = tag != nullptr ? 4 : 0;
    void* root = nullptr;
    ASSERT_EQ(host::xysopen(nullptr, &root, name.data(), static_cast<std::int32_t>(name.size()), nullptr, 1,
                            0xA, tag != nullptr ? &a : nullptr),
              ST_OK);
    // An empty string means the item is not created at all, which is a different case from an item
    // that is too short.
    if (!storetype.empty()) {
      void* t = nullptr;
      ASSERT_EQ(host::xysopen(root, &t, "_storetype_", 11, nullptr, 16, 2, nullptr), ST_OK);
      // The length is passed explicitly, so zero bytes inside the value are written too. This also
      // lets a test store an item shorter than a word.
      ASSERT_EQ(host::xyswrit(t, "*S", static_cast<int>(storetype.size()), storetype.data()), ST_OK);
      ASSERT_EQ(host::xysclos(t, 1), ST_OK);
    }
    ASSERT_EQ(host::xysclos(root, 1), ST_OK);
  }
  static std::string word(std::uint32_t v) {
    std::string s(4, '\0');
    kiv::store_u32(reinterpret_cast<std::uint8_t*>(s.data()), v);
    return s;
  }
  // Hides the helper of the same name in template_stand_ins. It goes through make_store, so all
  // stores of these tests are built one way.
  void make_template_store(const std::string& member) { make_store(member, TEMPLATE_TAG, word(2)); }

  // Adds PLIB.member to the path with the access.
  void add(const std::string& member, std::int32_t access, const char* library = "PLIB") {
    ASSERT_EQ(
        send(OM_ADD, {make_int_item(KEY_ACCESS, access),
                      make_text_item(KEY_LIBREF, library, static_cast<std::uint16_t>(std::strlen(library))),
                      make_text_item(KEY_MEMBER, member.data(), static_cast<std::uint16_t>(member.size()))}),
        ST_OK);
  }
  // An entry outside the path (OM_ADD refuses stores of other kinds).
  static qis::path_entry loose(const std::string& member, std::int32_t access) {
    // Zeroed first, so the entry starts with no open store, no successor and a create count of
    // zero.
    qis::path_entry e{};
    // The library name is padded with blanks to eight characters and has no terminator.
    std::memcpy(e.library, "PLIB    ", 8);
    e.member_length = static_cast<std::int16_t>(member.size());
    // Copied without a terminator; member_length alone tells where the name ends. The name must
    // fit the member array, as nothing here checks it.
    std::memcpy(e.member, member.data(), member.size());
    e.access = access;
    e.open_mode = qis::OPEN_READ;
    e.separator = '.';
    return e;
  }
  // Counts from zero in the order the entries were added, and gives null past the end. With two
  // entries, entry(1) takes one step from the head and entry(2) runs off the list.
  qis::path_entry* entry(int n) {
    qis::path_entry* e = block->head;
    while (e != nullptr && n-- > 0) e = e->next;
    return e;
  }
  // Opens PLIB.member's root for update.
  void* open_root(const std::string& member, std::uint32_t flags = 0x400008) {
    const std::string name = "PLIB." + member;
    void* root = nullptr;
    // ASSERT cannot be used in a function that returns a value. When the open fails the test is
    // marked as failed and execution goes on with whatever root holds, null by default.
    EXPECT_EQ(host::xysopen(nullptr, &root, name.data(), static_cast<std::int32_t>(name.size()), nullptr, 1,
                            flags, nullptr),
              ST_OK);
    return root;
  }

  // The path is written as the store keeps it, with backslashes, not with the dots of a template
  // name. Any failure of the query counts as absent.
  bool has_entry(const std::string& member, const std::string& path) {
    void* root = open_root(member, 1);
    host::item_information_record info{};
    status_t st = host::xysinfo(root, &info, path.data(), static_cast<std::int32_t>(path.size()), 0, 0, 0x2);
    host::xysclos(root, 0);
    return !st_failed(st);
  }
  // Writes a template `name` (dotted) of class family.cls into the store.
  status_t put_template(const std::string& member, const std::string& name, std::uint32_t check = 0,
                        const std::string& family = "TEMPLATE", const std::string& cls = "TMPL",
                        const std::string& label = "") {
    void* root = open_root(member);
    void *top = nullptr, *leaf = nullptr;
    // open_dir makes the missing directories of the dotted name and hands back the first and the
    // last of the chain. The false argument asks for an object directory; put_link passes true
    // there to get a link.
    status_t st =
        qis::open_dir(manager, root, &top, &leaf, 8, name.data(), static_cast<std::int32_t>(name.size()),
                      false, '.', name.data(), static_cast<std::int32_t>(name.size()), label.data(),
                      static_cast<std::int32_t>(label.size()), check);
    if (!st_failed(st)) {
      void* t = nullptr;
      // The status of the write is kept apart from st, so that what open_dir reported, such as
      // ST_TEMPLATE_REPLACED, is still returned when the write goes well.
      status_t written = host::xysopen(leaf, &t, "_type_", 6, nullptr, 16, 2, nullptr);
      if (!st_failed(written)) {
        // Writes the object reference a lookup reads back: tag 143 with the family name, then tag
        // 138 with the class name, each with its length before the characters.
        written = host::xyswrit(t, "s*c s*c", 143, static_cast<int>(family.size()), family.data(), 138,
                                static_cast<int>(cls.size()), cls.data());
        host::xysclos(t, 1);
      }
      if (st_failed(written)) st = written;
      host::xysclos(top, 1);
    }
    // The root is closed on failure too, so that a test can provoke a refusal and go on using the
    // same store.
    host::xysclos(root, 1);
    return st;
  }
  status_t put_link(const std::string& member, const std::string& name, const std::string& target) {
    void* root = open_root(member);
    void *top = nullptr, *leaf = nullptr;
    status_t st =
        qis::open_dir(manager, root, &top, &leaf, 8, name.data(), static_cast<std::int32_t>(name.size()),
                      true, '.', name.data(), static_cast<std::int32_t>(name.size()), nullptr, 0, 0);
    if (!st_failed(st)) {
      // The content of a link is just the target path, with backslashes between the parts. It is
      // stored unchecked, so tests can create links that lead nowhere or back to themselves.
      st = host::xyswrit(leaf, "*S", static_cast<int>(target.size()), target.data());
      host::xysclos(top, 1);
    }
    host::xysclos(root, 1);
    return st;
  }

  struct lookup {
    status_t status;
    void* object;
    std::int32_t steps;
  };
  lookup find(const std::string& name, void* with_cache, qis::counted_library* library = nullptr,
              qis::counted_member* member = nullptr) {
    // Zeroed, so object is null and steps is 0 unless the lookup sets them.
    lookup r{};
    qis::text_handle h = qis::qisstxt(nullptr, name.data(), static_cast<std::int32_t>(name.size()));
    // The 7 is the key under which the cache is handed to the template's restore, which a test
    // checks through key_seen. Without library and member buffers the whole path is searched.
    r.status = qis::open_obj(manager, block, nullptr, with_cache, 7, h, nullptr, &r.object, &r.steps, library,
                             member);
    return r;
  }
  std::vector<platform::raised_message> raised(std::int32_t set, std::int32_t number) {
    auto& m = host().area<platform::message_state>();
    // The lock is held only while copying. The caller gets its own copies and can read them after
    // the lock is gone.
    std::lock_guard<std::mutex> g(m.lock);
    std::vector<platform::raised_message> out;
    for (const auto& r : m.raised)
      if (r.set == set && r.number == number) out.push_back(r);
    return out;
  }
  std::string substitution() {
    auto& m = host().area<platform::message_state>();
    std::lock_guard<std::mutex> g(m.lock);
    // Only the first substitution is read; with none set the result is empty, so a comparison with
    // a store or template name fails cleanly.
    return m.substitutions.empty() ? std::string() : m.substitutions[0];
  }
};

// ---- is_template_store ----

TEST_F(template_store_test, a_store_is_recognised_by_its_root_tag_or_its_storetype_item) {
  struct row {
    const char* member;
    const char* tag;
    std::string storetype;
    std::int32_t expected;
  };
  const row rows[] = {
      {"TAGGED", TEMPLATE_TAG, word(2), 1},
      {"TAGONLY", TEMPLATE_TAG, "", 1},
      {"OLDSTORE", nullptr, word(2), 1},
      {"OTHER", nullptr, word(5), -1},
      {"RESULTS", RESULTS_TAG, word(2), -1},  // the tag decides when there is one
      {"BARE", nullptr, "", 0},               // no tag, no item: not known
  };
  // All stores are made before the first question, so each answer is given with the other kinds
  // present beside it.
  for (const row& r : rows) make_store(r.member, r.tag, r.storetype);
  for (const row& r : rows)
    EXPECT_EQ(qis::is_template_store(manager, "PLIB", 4, r.member,
                                     static_cast<std::int32_t>(std::strlen(r.member))),
              r.expected)
        << r.member;
  // An absent member and an unknown library both give 0, the same answer as an existing store that
  // carries no mark of its kind.
  EXPECT_EQ(qis::is_template_store(manager, "PLIB", 4, "ABSENT", 6), 0);
  EXPECT_EQ(qis::is_template_store(manager, "NOLIB", 5, "TAGGED", 6), 0);
}

// The store has no root tag, so the item has to decide. It holds two bytes where a word needs
// four, and the answer must be negative rather than the 0 of a store without the item.
TEST_F(template_store_test, a_storetype_item_too_short_for_a_word_is_not_a_template_store) {
  make_store("SHORT", nullptr, std::string("\x02\x00", 2));
  EXPECT_LT(qis::is_template_store(manager, "PLIB", 4, "SHORT", 5), 0);
}

// ---- open_os ----

TEST_F(template_store_test, update_open_on_a_read_entry_is_refused_without_touching_the_store) {
  // The store is never made, so the entry is both absent and read-only. Getting the access status
  // shows that the access is tested before the store is looked for.
  add("NOSUCH", qis::ACCESS_READ);
  EXPECT_EQ(qis::open_os(manager, entry(0), qis::OPEN_UPDATE), qis::ST_ITEM_ACCESS_DENIED);
  EXPECT_EQ(substitution(), "PLIB.NOSUCH");
  EXPECT_EQ(entry(0)->store, nullptr);
  EXPECT_EQ(qis::is_template_store(manager, "PLIB", 4, "NOSUCH", 6), 0);  // still absent
}

// is_template_store accepts the tag alone, but opening for reading also wants the "_storetype_"
// item. An update open adds the missing item, which the read open at the end proves.
TEST_F(template_store_test, a_tagged_store_without_storetype_is_refused_for_reading_and_completed_by_update) {
  make_store("TAGONLY", TEMPLATE_TAG, "");
  add("TAGONLY", qis::ACCESS_UPDATE);
  EXPECT_EQ(qis::open_os(manager, entry(0), qis::OPEN_READ), qis::ST_NOT_TEMPLATE_STORE);
  EXPECT_EQ(substitution(), "PLIB.TAGONLY");
  EXPECT_EQ(entry(0)->store, nullptr);
  ASSERT_EQ(qis::open_os(manager, entry(0), qis::OPEN_UPDATE), ST_OK);
  EXPECT_NE(entry(0)->store, nullptr);
  EXPECT_EQ(entry(0)->open_mode, qis::OPEN_UPDATE);
  // The store has to be closed first, so that the next open reads what was really stored.
  ASSERT_EQ(qis::close_os(manager, block, false), ST_OK);
  ASSERT_EQ(qis::open_os(manager, entry(0), qis::OPEN_READ), ST_OK);  // the item was written
}

TEST_F(template_store_test, stores_of_other_kinds_and_absent_stores_are_refused_for_reading) {
  make_store("RESULTS", RESULTS_TAG, "");
  make_store("OTHER", nullptr, word(5));
  make_store("BARE", nullptr, "");
  struct row {
    const char* member;
    status_t expected;
  };
  const row rows[] = {{"RESULTS", qis::ST_NOT_TEMPLATE_STORE},
                      {"OTHER", qis::ST_NOT_TEMPLATE_STORE},
                      {"BARE", qis::ST_NOT_TEMPLATE_STORE},
                      {"ABSENT", qis::ST_STORE_NOT_FOUND}};
  for (const row& r : rows) {
    // Built by hand because OM_ADD would refuse these stores and open_os would never see them.
    qis::path_entry e = loose(r.member, qis::ACCESS_READ);
    EXPECT_EQ(qis::open_os(manager, &e, qis::OPEN_READ), r.expected) << r.member;
    EXPECT_EQ(e.store, nullptr) << r.member;
    EXPECT_EQ(substitution(), "PLIB." + std::string(r.member));
  }
}

// Update access is enough to create a missing store. The result must carry the root tag and the
// type item, since it is asked for its kind and then opened for reading after a close.
TEST_F(template_store_test, an_update_open_of_an_absent_store_makes_an_open_tagged_template_store) {
  add("FRESH", qis::ACCESS_UPDATE);
  ASSERT_EQ(qis::open_os(manager, entry(0), qis::OPEN_UPDATE), ST_OK);
  EXPECT_NE(entry(0)->store, nullptr);
  ASSERT_EQ(qis::close_os(manager, block, false), ST_OK);
  EXPECT_EQ(qis::is_template_store(manager, "PLIB", 4, "FRESH", 5), 1);
  ASSERT_EQ(qis::open_os(manager, entry(0), qis::OPEN_READ), ST_OK);
}

// The create count decides: an update open with write access replaces the store only if it is the
// entry's first open. W1 goes from 0 to 1 and is created anew; W2 has been read once, so its
// update open brings it to 2 and keeps the contents.
TEST_F(template_store_test, a_write_entry_replaces_its_store_once_unless_it_was_opened_before) {
  make_template_store("W1");
  make_template_store("W2");
  for (const char* m : {"W1", "W2"}) ASSERT_EQ(put_template(m, "KEEP.ME"), ST_OK);
  add("W1", qis::ACCESS_WRITE);
  add("W2", qis::ACCESS_WRITE);

  // W1: the first update open of the session replaces the store ...
  ASSERT_EQ(qis::open_os(manager, entry(0), qis::OPEN_UPDATE), ST_OK);
  EXPECT_EQ(entry(0)->open_mode, qis::OPEN_CREATE);
  EXPECT_EQ(entry(0)->create_count, 1);
  // ... W2 was read first, which counts: its update open keeps the contents.
  ASSERT_EQ(qis::open_os(manager, entry(1), qis::OPEN_READ), ST_OK);
  ASSERT_EQ(qis::open_os(manager, entry(1), qis::OPEN_UPDATE), ST_OK);
  EXPECT_EQ(entry(1)->open_mode, qis::OPEN_UPDATE);
  EXPECT_EQ(entry(1)->create_count, 2);
  ASSERT_EQ(qis::close_os(manager, block, false), ST_OK);

  EXPECT_EQ(qis::is_template_store(manager, "PLIB", 4, "W1", 2), 1);
  // Looks for the first directory of KEEP.ME: the replaced store is still a template store, but
  // nothing of the old chain is left in it.
  EXPECT_FALSE(has_entry("W1", "KEEP"));
  EXPECT_TRUE(has_entry("W2", "KEEP\\ME"));
}

TEST_F(template_store_test, close_os_closes_every_store_and_frees_the_entries_on_request) {
  make_template_store("A");
  make_template_store("B");
  add("A", qis::ACCESS_READ);
  add("B", qis::ACCESS_READ);
  ASSERT_EQ(qis::open_os(manager, entry(0), qis::OPEN_READ), ST_OK);
  ASSERT_EQ(qis::open_os(manager, entry(1), qis::OPEN_READ), ST_OK);
  EXPECT_EQ(qis::close_os(manager, block, false), ST_OK);
  EXPECT_EQ(entry(0)->store, nullptr);
  EXPECT_EQ(entry(1)->store, nullptr);
  // Only the second store is opened again, so the freeing close meets one open and one closed
  // entry.
  ASSERT_EQ(qis::open_os(manager, entry(1), qis::OPEN_READ), ST_OK);
  EXPECT_EQ(qis::close_os(manager, block, true), ST_OK);
  EXPECT_EQ(block->head, nullptr);
  EXPECT_EQ(block->tail, nullptr);
}

// ---- open_dir ----

TEST_F(template_store_test, open_dir_makes_plain_directories_and_an_object_directory_with_their_extensions) {
  make_template_store("S");
  ASSERT_EQ(put_template("S", "A.B.C", 0x12345678, "TEMPLATE", "TMPL", "My label"), ST_OK);
  void* root = open_root("S", 1);
  struct row {
    const char* path;
    // The 24-byte extension as six words. The first is the check value and the third the kind of
    // directory, 1 for a plain one and 2 for one that holds an object. Only the last directory of
    // the chain gets the check value.
    std::uint32_t words[6];
  };
  const row rows[] = {
      {"A", {0, 0, 1, 0, 0, 0}}, {"A\\B", {0, 0, 1, 0, 0, 0}}, {"A\\B\\C", {0x12345678, 2, 2, 0, 0, 0}}};
  for (const row& r : rows) {
    host::item_information_record info{};
    ASSERT_EQ(host::xysinfo(root, &info, r.path, static_cast<std::int32_t>(std::strlen(r.path)), 0, 0, 0x2A),
              ST_OK)
        << r.path;
    EXPECT_EQ(info.kind & 0x7F, 4u) << r.path;
    ASSERT_EQ(info.extension_length, 24u) << r.path;
    for (int w = 0; w < 6; ++w)
      EXPECT_EQ(kiv::load_u32(reinterpret_cast<const std::uint8_t*>(info.extension) + 4 * w), r.words[w])
          << r.path;
    if (std::strcmp(r.path, "A\\B\\C") == 0) {
      EXPECT_EQ(std::string(info.label, info.label_length), "My label");
    }
  }
  host::xysclos(root, 0);
}

// Each directory of the chain must be a plain one and the last must be free or already a template.
// A is a template, so A.B cannot go through it; P was made as a plain directory for P.Q, so it
// cannot become a template. The message names the part that stopped the chain, "A" and not "A.B".
TEST_F(template_store_test, open_dir_refuses_a_chain_through_a_stored_template_or_another_kind) {
  make_template_store("S");
  ASSERT_EQ(put_template("S", "A"), ST_OK);
  EXPECT_EQ(put_template("S", "A.B"), qis::ST_NAME_IS_TEMPLATE);
  EXPECT_EQ(substitution(), "A");
  ASSERT_EQ(put_template("S", "P.Q"), ST_OK);
  EXPECT_EQ(put_template("S", "P"), qis::ST_NAME_WRONG_KIND);  // a plain directory as the object
  EXPECT_EQ(substitution(), "P");
  EXPECT_EQ(put_template("S", "_storetype_.X"), qis::ST_NAME_WRONG_KIND);  // an item as a directory
}

// The template is written three times, and only the third write, made with the switch on, replaces
// it with a note. The exact count of one shows that the quiet replacement raised nothing.
TEST_F(template_store_test, replacing_a_template_notes_it_when_the_diagnostic_switch_is_on) {
  make_template_store("S");
  ASSERT_EQ(put_template("S", "A.B"), ST_OK);
  EXPECT_EQ(put_template("S", "A.B"), ST_OK);  // replaced quietly
  EXPECT_TRUE(raised(580, 164).empty());
  session->flags |= 0x8000;
  EXPECT_EQ(put_template("S", "A.B"), qis::ST_TEMPLATE_REPLACED);
  session->flags &= ~0x8000u;
  auto notes = raised(580, 164);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].values[0], "A.B");
}

// ---- template check value ----

TEST_F(template_store_test, the_check_value_is_the_crc_of_the_upper_cased_name_and_the_fixed_text) {
  // The one-letter name comes after a longer one, so characters left in the shared buffer from the
  // previous name would show up in its value.
  for (const char* name : {"Base.Table", "a", "X.Y.Z.Long.Name.Of.A.Template.That.Grows.The.Buffer"}) {
    std::uint32_t v = 0;
    ASSERT_EQ(qis::template_check_value(block, name, static_cast<std::int32_t>(std::strlen(name)), &v),
              ST_OK);
    EXPECT_EQ(v, reference_check(name)) << name;
  }
  std::uint32_t lower = 0, upper = 0;
  qis::template_check_value(block, "base.table", 10, &lower);
  qis::template_check_value(block, "BASE.TABLE", 10, &upper);
  EXPECT_EQ(lower, upper);
  EXPECT_GE(block->check_buffer_size, 10 + 5);
}

// ---- open_obj ----

TEST_F(template_store_test, a_template_is_found_in_a_later_store_restored_and_cached) {
  make_template_store("FIRST");
  make_template_store("SECOND");
  ASSERT_EQ(put_template("SECOND", "Base.Table"), ST_OK);
  add("FIRST", qis::ACCESS_READ);
  add("SECOND", qis::ACCESS_READ);
  // Passed empty, the two buffers serve as outputs here and receive the store in which the
  // template was found.
  qis::counted_library library{};
  qis::counted_member member{};
  lookup r = find("Base.Table", cache, &library, &member);
  ASSERT_EQ(r.status, ST_OK);
  ASSERT_NE(r.object, nullptr);
  EXPECT_EQ(log_.restores, 1);
  EXPECT_EQ(log_.cache_seen, cache);
  EXPECT_EQ(log_.key_seen, 7);
  EXPECT_EQ(std::string(library.text, static_cast<std::size_t>(library.length)), "PLIB");
  EXPECT_EQ(std::string(member.text, static_cast<std::size_t>(member.length)), "SECOND");
  qis::text_handle h = qis::qisstxt(nullptr, "Base.Table", 10);
  // The cache key is the folded CRC kept with the name's text handle, so the test builds a handle
  // for the same name to find the entry.
  EXPECT_EQ(caches[cache][h->folded_crc], r.object);

  lookup missing = find("No.Such", cache);  // the last store's answer stands
  EXPECT_EQ(st_code(missing.status), st_code(qis::ST_ITEM_NOT_FOUND));
  EXPECT_EQ(missing.object, nullptr);
}

// Here the library and member buffers are input: a filled member names the one store to search and
// the path is left aside. T is on the path but is not found, because only ASIDE is searched.
TEST_F(template_store_test, a_member_buffer_without_a_first_entry_searches_that_store_only) {
  make_template_store("ONPATH");
  make_template_store("ASIDE");
  ASSERT_EQ(put_template("ONPATH", "T"), ST_OK);
  ASSERT_EQ(put_template("ASIDE", "U"), ST_OK);
  add("ONPATH", qis::ACCESS_READ);
  // Counted texts, length first and then the characters: 4 for PLIB, 5 for ASIDE.
  qis::counted_library library{4, {'P', 'L', 'I', 'B'}};
  qis::counted_member member{5, {'A', 'S', 'I', 'D', 'E'}};
  EXPECT_NE(find("U", cache, &library, &member).object, nullptr);
  EXPECT_EQ(find("T", cache, &library, &member).object, nullptr);
  qis::counted_member absent{3, {'N', 'O', 'T'}};
  EXPECT_EQ(find("T", cache, &library, &absent).status, qis::ST_STORE_NOT_FOUND);
}

// The target is searched by its own name, so one restored object ends up under two keys, that of
// "Alias" and that of "Real.One".
TEST_F(template_store_test, links_are_followed_from_the_head_and_cached_under_their_own_name) {
  make_template_store("S");
  ASSERT_EQ(put_template("S", "Real.One"), ST_OK);
  ASSERT_EQ(put_link("S", "Alias", "Real\\One"), ST_OK);
  add("S", qis::ACCESS_READ);
  lookup r = find("Alias", cache);
  ASSERT_EQ(r.status, ST_OK);
  ASSERT_NE(r.object, nullptr);
  EXPECT_EQ(caches[cache][qis::qisstxt(nullptr, "Alias", 5)->folded_crc], r.object);
  EXPECT_EQ(caches[cache][qis::qisstxt(nullptr, "Real.One", 8)->folded_crc], r.object);
}

// Ping leads to Pong and Pong back to Ping. The lookup gives up at the limit and still returns
// ST_OK, so a caller must test the object and not just the status.
TEST_F(template_store_test, links_that_point_at_each_other_end_at_the_step_limit) {
  make_template_store("S");
  ASSERT_EQ(put_link("S", "Ping", "Pong"), ST_OK);
  ASSERT_EQ(put_link("S", "Pong", "Ping"), ST_OK);
  add("S", qis::ACCESS_READ);
  lookup r = find("Ping", cache);
  EXPECT_EQ(r.status, ST_OK);
  EXPECT_EQ(r.object, nullptr);
  EXPECT_EQ(r.steps, qis::LOOKUP_STEP_LIMIT);
}

// With no flag a wrong check value passes unnoticed. 0x200 reports it with mode "2" and still
// makes the object; 0x800 reports it with mode "1" and makes none. A matching value is silent
// under both flags.
TEST_F(template_store_test, the_template_check_warns_or_refuses_by_the_session_flags) {
  make_template_store("S");
  ASSERT_EQ(put_template("S", "Good", reference_check("Good")), ST_OK);
  ASSERT_EQ(put_template("S", "Bad", 0xDEADBEEF), ST_OK);
  add("S", qis::ACCESS_READ);
  struct row {
    const char* name;
    std::uint32_t flags;
    bool object;
    const char* mode;  // 580/220's first value, or null for no message
  };
  const row rows[] = {{"Bad", 0, true, nullptr},
                      {"Good", 0x200, true, nullptr},
                      {"Good", 0x800, true, nullptr},
                      {"Bad", 0x200, true, "2"},
                      {"Bad", 0x800, false, "1"}};
  for (const row& r : rows) {
    auto& m = host().area<platform::message_state>();
    {
      // The inner block ends the lock before the lookup. raised() takes the same mutex, which is
      // not recursive, so holding it any longer would hang the test.
      std::lock_guard<std::mutex> g(m.lock);
      m.raised.clear();
    }
    // Removes the object of the previous row, so that the entry count at the end of this row
    // speaks for this lookup alone.
    drop_cached();
    session->session_flags = r.flags;
    lookup l = find(r.name, cache);
    EXPECT_EQ(l.status, ST_OK) << r.name << r.flags;
    EXPECT_EQ(l.object != nullptr, r.object) << r.name << r.flags;
    auto notes = raised(580, 220);
    if (r.mode == nullptr) {
      EXPECT_TRUE(notes.empty()) << r.name << r.flags;
    } else {
      ASSERT_EQ(notes.size(), 1u) << r.name << r.flags;
      EXPECT_EQ(notes[0].values[0], r.mode);
      // The name appears in upper case, although the template was stored and looked up as "Bad".
      EXPECT_EQ(notes[0].values[1], "BAD");
    }
    EXPECT_EQ(caches[cache].size(), r.object ? 1u : 0u) << r.name << r.flags;
  }
  session->session_flags = 0;
}

// The object already exists when its restore fails. The lookup passes on the restore's own status,
// returns no object and leaves nothing in the cache that a later lookup could pick up.
TEST_F(template_store_test, a_failed_restore_leaves_no_object_and_no_cache_entry) {
  make_template_store("S");
  ASSERT_EQ(put_template("S", "T"), ST_OK);
  add("S", qis::ACCESS_READ);
  log_.fail = true;
  lookup r = find("T", cache);
  EXPECT_EQ(r.status, ST_BAD_STREAM);
  EXPECT_EQ(r.object, nullptr);
  EXPECT_TRUE(caches[cache].empty());
}

// Foreign names a class that family_entry can supply, so it is the family that must turn it away;
// Unknown has the right family but no such class. A zero restore count at the end shows that all
// four names were refused before any template was asked to read its stream.
TEST_F(template_store_test, stored_type_records_outside_the_template_family_or_damaged_make_no_object) {
  make_template_store("S");
  ASSERT_EQ(put_template("S", "Foreign", 0, "QIS", "OS_MANAGER"), ST_OK);
  ASSERT_EQ(put_template("S", "Unknown", 0, "TEMPLATE", "NOSUCHCLASS"), ST_OK);
  // A "_type_" cut inside the family name, and one with a wrong tag.
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"Cut", std::string("\x8F\x00\x08\x00\x00\x00TEMP", 10)},
           {"Tagged", std::string("\x01\x00\x08\x00\x00\x00TEMPLATE", 14)}}) {
    // put_template makes a complete template first. Its "_type_" item is then reopened by its path
    // from the root and given the bytes of this row.
    ASSERT_EQ(put_template("S", name), ST_OK);
    void* root = open_root("S");
    void* t = nullptr;
    const std::string path = name + "\\_type_";
    ASSERT_EQ(host::xysopen(root, &t, path.data(), static_cast<std::int32_t>(path.size()), nullptr, 16,
                            0x100002, nullptr),
              ST_OK);
    ASSERT_EQ(host::xyswrit(t, "*S", static_cast<int>(bytes.size()), bytes.data()), ST_OK);
    host::xysclos(t, 1);
    host::xysclos(root, 1);
  }
  add("S", qis::ACCESS_READ);
  for (const char* name : {"Foreign", "Unknown", "Cut", "Tagged"}) {
    lookup r = find(name, cache);
    EXPECT_TRUE(st_failed(r.status)) << name;
    EXPECT_EQ(r.object, nullptr) << name;
  }
  EXPECT_EQ(log_.restores, 0);
  EXPECT_TRUE(caches[cache].empty());
}

// The private cache is seen only through the restore item. The template must be entered there just
// as in a cache supplied by the caller.
TEST_F(template_store_test, without_a_cache_the_lookup_makes_a_private_one) {
  make_template_store("S");
  ASSERT_EQ(put_template("S", "T"), ST_OK);
  add("S", qis::ACCESS_READ);
  lookup r = find("T", nullptr);
  ASSERT_EQ(r.status, ST_OK);
  EXPECT_NE(r.object, nullptr);
  ASSERT_NE(log_.cache_seen, nullptr);
  EXPECT_NE(log_.cache_seen, cache);
  EXPECT_EQ(caches[log_.cache_seen].size(), 1u);
}

TEST_F(template_store_test, the_label_is_kept_only_with_the_keep_source_switch) {
  make_template_store("S");
  ASSERT_EQ(put_template("S", "T", 0, "TEMPLATE", "TMPL", "Shown label"), ST_OK);
  add("S", qis::ACCESS_READ);
  ASSERT_NE(find("T", cache).object, nullptr);
  EXPECT_TRUE(log_.label.empty());
  session->flags |= 0x20000;
  // The first object is deleted so that the second lookup starts with an empty cache and restores
  // the template afresh.
  drop_cached();
  ASSERT_NE(find("T", cache).object, nullptr);
  session->flags &= ~0x20000u;
  EXPECT_EQ(log_.label, "Shown label");
  // The label arrives under the negated key, held in 16 unsigned bits. A key of 1, for example,
  // would be seen here as 65535.
  EXPECT_EQ(log_.label_key, static_cast<std::uint16_t>(-KEY_STORE_LABEL));
}

// Rewrites the extension of a stored template and looks it up with the refusing flag set, so
// whether an object comes back tells whether the check passed. A value that is missing or too
// short to read counts as a mismatch, not as nothing to check.
TEST_F(template_store_test, stored_check_values_of_older_or_damaged_extensions) {
  make_template_store("S");
  const std::uint32_t good = reference_check("T");
  ASSERT_EQ(put_template("S", "T"), ST_OK);
  add("S", qis::ACCESS_READ);
  session->session_flags = 0x800;
  struct row {
    const char* what;
    std::string extension;
    bool found;
  };
  const row rows[] = {{"a 4-byte extension holds the value alone", word(good), true},
                      {"a 4-byte extension with another value", word(good + 1), false},
                      {"an extension too short for a value", std::string("\x01\x02", 2), false},
                      {"no extension", "", false}};
  for (const row& r : rows) {
    void* root = open_root("S");
    host::item_attribute_block a{};
    a.extension = r.extension.data();
    a.extension_length = static_cast<std::uint32_t>(r.extension.size());
    ASSERT_EQ(host::xysattu(root, "T", 1, 0, 0, 4, &a), ST_OK) << r.what;
    host::xysclos(root, 1);
    lookup l = find("T", cache);
    EXPECT_EQ(l.object != nullptr, r.found) << r.what;
    drop_cached();
  }
  session->session_flags = 0;
}

// A separator at the start of a target is skipped, so "Rooted" finds Real.One. An empty target
// ends the lookup with ST_OK and no object, while a target that does not exist is a failure.
TEST_F(template_store_test, link_targets_with_a_leading_separator_or_none_at_all) {
  make_template_store("S");
  ASSERT_EQ(put_template("S", "Real.One"), ST_OK);
  ASSERT_EQ(put_link("S", "Rooted", "\\Real\\One"), ST_OK);
  ASSERT_EQ(put_link("S", "Empty", ""), ST_OK);
  ASSERT_EQ(put_link("S", "Nowhere", "No\\Such"), ST_OK);
  add("S", qis::ACCESS_READ);
  EXPECT_NE(find("Rooted", cache).object, nullptr);
  lookup empty = find("Empty", cache);
  EXPECT_EQ(empty.status, ST_OK);
  EXPECT_EQ(empty.object, nullptr);
  lookup nowhere = find("Nowhere", cache);
  EXPECT_TRUE(st_failed(nowhere.status));
  EXPECT_EQ(nowhere.object, nullptr);
}

// ---- stored bytes read without a host ----

TEST(template_store_bytes, an_object_reference_names_the_template_family_or_is_refused) {
  // u16 tag, the length aligned to 4, the name; then the class part.
  auto reference = [](std::uint16_t tag, std::uint32_t length, const std::string& family) {
    // Eight zero bytes hold the header: the tag at 0, two bytes of padding, and the length at 4.
    // The name follows at offset 8.
    std::string b(8, '\0');
    kiv::store_u16(reinterpret_cast<std::uint8_t*>(b.data()), tag);
    kiv::store_u32(reinterpret_cast<std::uint8_t*>(b.data()) + 4, length);
    // The class part has the same layout, 8 bytes of header and 4 of name. Its length of 12 is
    // given explicitly because the text contains zero bytes.
    return b + family + std::string("\x8a\x00\x00\x00\x04\x00\x00\x00TMPL", 12);
  };
  struct row {
    const char* what;
    std::string bytes;
    bool expected;
  };
  // 28 bytes in all: 16 for the family part and 12 for the class part. Cutting it to 10 leaves two
  // letters of the name, cutting it to 6 leaves half of the length word.
  const std::string good = reference(143, 8, "TEMPLATE");
  const row rows[] = {{"the template family", good, true},
                      {"any case", reference(143, 8, "template"), true},
                      {"another family", reference(143, 8, "QISQISQI"), false},
                      {"another length", reference(143, 3, "QIS"), false},
                      {"a length past the end", reference(143, 0x7FFFFFFF, "TEMPLATE"), false},
                      {"a wrong tag", reference(138, 8, "TEMPLATE"), false},
                      {"cut in the name", good.substr(0, 10), false},
                      {"cut in the length", good.substr(0, 6), false},
                      {"empty", "", false}};
  for (const row& r : rows)
    EXPECT_EQ(qis::names_template_family(reinterpret_cast<const std::uint8_t*>(r.bytes.data()),
                                         static_cast<std::uint32_t>(r.bytes.size())),
              r.expected)
        << r.what;
  // The length is not zero here, so the null pointer itself has to be noticed.
  EXPECT_FALSE(qis::names_template_family(nullptr, 20));
}

// The 3 passed as the last argument is the kind reported when the extension is too short to be
// more than a check value. In the cut row 12 bytes less 2 leave 10: that is longer than one word,
// so it counts as extended, but word 2 needs bytes 8 to 11, so the kind is 0 and not the default.
TEST(template_store_bytes, a_directory_extension_gives_its_check_value_and_kind) {
  struct row {
    const char* what;
    std::vector<std::uint32_t> words;
    std::uint32_t cut;  // bytes dropped from the end
    bool has_check;
    std::uint32_t check;
    bool extended;
    std::uint32_t kind;
  };
  const row rows[] = {{"plain directory", {0, 0, 1, 0, 0, 0}, 0, true, 0, true, 1},
                      {"object directory", {77, 2, 2, 0, 0, 0}, 0, true, 77, true, 2},
                      {"older store: the check value only", {77}, 0, true, 77, false, 3},
                      {"cut inside word 2", {77, 2, 2}, 2, true, 77, true, 0},
                      {"shorter than a word", {77}, 2, false, 0, false, 3},
                      {"none", {}, 0, false, 0, false, 3}};
  for (const row& r : rows) {
    std::vector<std::uint8_t> bytes(4 * r.words.size());
    for (std::size_t i = 0; i < r.words.size(); ++i) kiv::store_u32(bytes.data() + 4 * i, r.words[i]);
    // Cuts whole bytes off the end, so a row can stop in the middle of a word: one word less 2
    // leaves 2 bytes, too few for a check value.
    bytes.resize(bytes.size() - r.cut);
    const qis::directory_extension_view v =
        qis::read_directory_extension(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 3);
    EXPECT_EQ(v.has_check, r.has_check) << r.what;
    EXPECT_EQ(v.check, r.check) << r.what;
    EXPECT_EQ(v.extended, r.extended) << r.what;
    EXPECT_EQ(v.kind, r.kind) << r.what;
  }
}

}  // namespace
