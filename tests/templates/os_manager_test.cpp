// QIS.OS_MANAGER: shaping the template path (add by position, remove,
// reverse, duplicates), the saved-path stack, the path listing and the store
// query, with real item stores for the stores that exist.
#include "templates/os_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/messages.h"
#include "platform/tasks.h"
#include "runtime/session.h"
#include "runtime/support/bytes.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "templates/template_store.h"
#include "tests/runtime/qis_fixture.h"

namespace {

// The request arrives as a pointer to a pointer, so it is unwrapped once before the class name can
// be read. The name is counted by class_length and is copied into a string before it is compared.
// The os_manager class goes to qisosm; any other name passes on to the fixture's entry with the
// request as it came.
status_t manager_entry(std::int32_t operation, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  // tolower is undefined for negative values, so a char with its high bit set has to pass through
  // unsigned char first.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "os_manager") return qis::qisosm(r);
  return qis_fixture::entry(operation, request);
}

class os_manager_test : public qis_test {
 protected:
  qis_fixture::test_store store;
  qis::session_control_block* session = nullptr;
  void* manager = nullptr;
  qis::os_manager_block* block = nullptr;

  // The entry for "qis" has to be registered before the instance is requested, since the class
  // lookup for os_manager depends on manager_entry. The assertions are fatal: a test body does not
  // run on a half-built fixture, though TearDown still does, with manager left null if creation
  // failed.
  void SetUp() override {
    qis_test::SetUp();
    platform::register_module_entry(host(), "qis", &manager_entry);
    ASSERT_EQ(store.start(host()), ST_OK);
    session = qis::qistini(nullptr);
    ASSERT_NE(session, nullptr);
    // The third item is the answer slot: it goes in as a null object address, and the new instance
    // comes back in items[2].address.
    argument_item items[3] = {make_text_item(KEY_FAMILY, "qis", 3),
                              make_text_item(KEY_CLASS, "os_manager", 10),
                              make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    ASSERT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 3, items), ST_OK);
    manager = items[2].address;
    ASSERT_NE(manager, nullptr);
    // The manager's own data lies inside the object, at the offset its class gives. The tests read
    // the path through this pointer, which is good only for as long as the object lives.
    block = reinterpret_cast<qis::os_manager_block*>(
        static_cast<char*>(manager) + static_cast<object_header*>(manager)->cls->module_block_offset);
  }
  // A test that has already called destroy() leaves manager null, so the object is not deleted
  // twice. The delete comes before the store service stops because the manager may still hold open
  // stores.
  void TearDown() override {
    if (manager != nullptr) {
      EXPECT_EQ(destroy(), ST_OK);
    }
    store.stop(host());
    qis_test::TearDown();
  }
  status_t destroy() {
    // The delete goes straight to the class's delete cell, not through wobmth as the other
    // messages do.
    status_t st = call_cell(static_cast<object_header*>(manager)->cls->cells[CELL_DELETE], manager, OM_DELETE,
                            0, nullptr);
    // Null marks the object as gone for TearDown. The block pointer is not reset, so it must not
    // be used after this.
    manager = nullptr;
    return st;
  }

  // The items are taken by value, so whatever a method writes into them is lost when send returns.
  // A test that needs an answer item must keep its own array, as query() does.
  status_t send(std::int32_t id, std::vector<argument_item> items = {}) {
    return qis::wobmth(manager, nullptr, id, static_cast<std::int32_t>(items.size()), items.data());
  }
  static argument_item text(std::uint16_t key, const char* t) {
    return make_text_item(key, t, static_cast<std::uint16_t>(std::strlen(t)));
  }
  static argument_item member(const char* t) { return text(KEY_MEMBER, t); }

  // The path as "LIB.MEMBER:access" items joined by blanks (a blank library
  // reference shows as ".MEMBER").
  static std::string describe(const qis::path_entry* e) {
    std::string out;
    for (; e != nullptr; e = e->next) {
      if (!out.empty()) out += ' ';
      // The library is a field of 8 characters padded with blanks, not a terminated string;
      // wzstrip gives its length without the padding. A blank field gives length 0, which leaves
      // the item starting with the dot.
      out += std::string(e->library, static_cast<std::size_t>(kiv::wzstrip(e->library, 8))) + "." +
             std::string(e->member, static_cast<std::size_t>(e->member_length)) + ":" +
             std::to_string(e->access);
    }
    return out;
  }
  std::string path() const {
    // The tail must be the last entry.
    const qis::path_entry* last = block->head;
    while (last != nullptr && last->next != nullptr) last = last->next;
    // On an empty path last stays null, so the tail must be null too. The check runs on each call
    // of path(), which is why some tests call it after a change of order. The walk takes no lock,
    // so no other task may be changing the path meanwhile.
    EXPECT_EQ(block->tail, last);
    return describe(block->head);
  }

  // Messages are copied out under the lock and are not removed. A second call in the same test
  // therefore returns the earlier messages again, before the new ones.
  std::vector<platform::raised_message> raised(std::int32_t set, std::int32_t number) {
    auto& m = host().area<platform::message_state>();
    std::lock_guard<std::mutex> g(m.lock);
    std::vector<platform::raised_message> out;
    for (const auto& r : m.raised)
      if (r.set == set && r.number == number) out.push_back(r);
    return out;
  }
  std::vector<std::string> log_lines() {
    auto& l = host().area<platform::log_state>();
    std::lock_guard<std::mutex> g(l.lock);
    return l.lines[0];
  }

  // PLIB.member as a template store (tag and "_storetype_"), or with the
  // tag given.
  void make_store(const std::string& member, const char* tag = "\xF0\x0D\x00\x02") {
    const std::string name = "PLIB." + member;
    host::item_attribute_block a{};
    a.extension = tag;
    // The length is given outright because the default tag holds a zero byte in third place, where
    // a string length would stop.
    a.extension_length = 4;
    void* root = nullptr;
    ASSERT_EQ(host::xysopen(nullptr, &root, name.data(), static_cast<std::int32_t>(name.size()), nullptr, 1,
                            0xA, &a),
              ST_OK);
    // The last byte of the tag decides: with 2 the store also gets the "_storetype_" item of a
    // template store, with another value it stays a plain item store.
    if (tag[3] == 2) {
      void* t = nullptr;
      ASSERT_EQ(host::xysopen(root, &t, "_storetype_", 11, nullptr, 16, 2, nullptr), ST_OK);
      // Two bytes are written, the letter and its terminating zero.
      ASSERT_EQ(host::xyswrit(t, "i", 2), ST_OK);
      ASSERT_EQ(host::xysclos(t, 1), ST_OK);
    }
    ASSERT_EQ(host::xysclos(root, 1), ST_OK);
  }
  std::int32_t query(const char* library, const char* member_name) {
    // The items carry key 0 and are told apart by position. The answer starts at 99, which no test
    // expects, so a method that leaves the slot untouched is noticed.
    argument_item items[3] = {text(0, library), text(0, member_name), make_int_item(0, 99)};
    EXPECT_EQ(qis::wobmth(manager, nullptr, OM_QUERY_STORE, 3, items), ST_OK);
    return items[2].value;
  }
};

// ---- OM_ADD ----

TEST_F(os_manager_test, add_places_members_by_the_keys_that_come_before_them) {
  // OM_ADD reads its items from left to right: access, library and position stay in force for the
  // members after them. With position 1, X goes to the head first and Y then goes before it,
  // giving .Y .X and not the order of the items.
  struct row {
    const char* what;
    std::vector<argument_item> items;
    const char* expected;
  };
  // Each row starts from the path A.P:1 A.Q:1.
  const std::vector<row> rows = {
      {"running keys",
       {make_int_item(KEY_ACCESS, 2), text(KEY_LIBREF, "B"), member("X"), member("Y")},
       "A.P:1 A.Q:1 B.X:2 B.Y:2"},
      {"position 1, each at the head",
       {make_int_item(KEY_PATH_POSITION, 1), member("X"), member("Y")},
       ".Y:1 .X:1 A.P:1 A.Q:1"},
      {"position past the end", {make_int_item(KEY_PATH_POSITION, 5), member("X")}, "A.P:1 A.Q:1 .X:1"},
      {"position 2", {make_int_item(KEY_PATH_POSITION, 2), member("X")}, "A.P:1 .X:1 A.Q:1"},
      {"position 0 acts as 2", {make_int_item(KEY_PATH_POSITION, 0), member("X")}, "A.P:1 .X:1 A.Q:1"},
      {"position 943 appends",
       {make_int_item(KEY_PATH_POSITION, 943), text(KEY_PATH_MEMBER, "X")},
       "A.P:1 A.Q:1 .X:1"},
      {"a long library reference is cut to 8",
       {text(KEY_LIBREF, "LONGLIBRARY"), member("X")},
       "A.P:1 A.Q:1 LONGLIBR.X:1"},
      {"other keys are ignored", {make_int_item(KEY_NOTE, 0), member("X")}, "A.P:1 A.Q:1 .X:1"},
  };
  for (const row& r : rows) {
    // The clear carries no item and empties the path, so one row's result cannot leak into the
    // next.
    ASSERT_EQ(send(OM_CLEAR), ST_OK);
    ASSERT_EQ(send(OM_ADD, {text(KEY_LIBREF, "A"), member("P"), member("Q")}), ST_OK);
    std::vector<argument_item> items = r.items;
    EXPECT_EQ(send(OM_ADD, items), ST_OK) << r.what;
    EXPECT_EQ(path(), r.expected) << r.what;
  }
}

TEST_F(os_manager_test, add_keeps_the_separator_and_starts_entries_closed) {
  ASSERT_EQ(send(OM_ADD, {make_int_item(KEY_SEPARATOR, '/'), member("X")}), ST_OK);
  ASSERT_NE(block->head, nullptr);
  EXPECT_EQ(block->head->separator, '/');
  // A new entry has no store attached yet: OM_ADD sets the read mode and leaves the opening to
  // open_os.
  EXPECT_EQ(block->head->open_mode, qis::OPEN_READ);
  EXPECT_EQ(block->head->create_count, 0);
  EXPECT_EQ(block->head->store, nullptr);
  // Without a library key the field holds 8 blanks. Comparing exactly 8 characters checks the
  // padding, which describe() would strip.
  EXPECT_EQ(std::string(block->head->library, 8), "        ");
}

TEST_F(os_manager_test, add_refuses_item_stores_that_are_not_template_stores) {
  make_store("RESULTS", "\xF0\x0D\x00\x01");
  make_store("TEMPLAT");
  // RESULTS exists with another tag and is left out, TEMPLAT is a template store, and NOTYET does
  // not exist at all. A store that is missing is accepted, and the refusal of RESULTS still leaves
  // the status at ST_OK.
  ASSERT_EQ(send(OM_ADD, {text(KEY_LIBREF, "PLIB"), member("RESULTS"), member("TEMPLAT"), member("NOTYET")}),
            ST_OK);
  EXPECT_EQ(path(), "PLIB.TEMPLAT:1 PLIB.NOTYET:1");
  auto notes = raised(580, 504);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].values, (std::vector<std::string>{"PLIB", "RESULTS"}));
}

TEST_F(os_manager_test, add_refuses_a_member_name_longer_than_a_store_name_and_goes_on) {
  const std::string long_name(40, 'M');
  // The 40-character name is refused, and its status is what the call returns even though OK is
  // added after it. The limit is 32: a name of exactly that length goes in whole.
  EXPECT_EQ(send(OM_ADD, {member(long_name.c_str()), member("OK")}), ST_BAD_ITEM);
  EXPECT_EQ(path(), ".OK:1");
  const std::string longest(32, 'M');
  EXPECT_EQ(send(OM_ADD, {member(longest.c_str())}), ST_OK);
  EXPECT_EQ(block->tail->member_length, 32);
}

TEST_F(os_manager_test, the_default_path_is_the_user_store_for_update_then_the_system_store) {
  // qissitm is called directly on the manager, not sent as a message. The access 8 in the expected
  // path is the one OM_SHOW lists as UPDATE.
  ASSERT_EQ(qis::qissitm(manager), ST_OK);
  EXPECT_EQ(path(), "KIVUSER.TEMPLAT:8 DIVUDID.TMPLSYS:1");
}

// ---- OM_REMOVE ----

TEST_F(os_manager_test, remove_matches_library_member_and_access) {
  // The access 8 set before the second X stays in force for the two entries of library A, so a
  // single call builds four entries that differ in library, member or access.
  ASSERT_EQ(send(OM_ADD, {member("X"), make_int_item(KEY_ACCESS, 8), member("X"), text(KEY_LIBREF, "A"),
                          member("X"), member("Y")}),
            ST_OK);
  ASSERT_EQ(path(), ".X:1 .X:8 A.X:8 A.Y:8");
  // Only a member: the blank library reference, any access.
  EXPECT_EQ(send(OM_REMOVE, {member("X")}), ST_OK);
  // One member key took out both .X entries, with access 1 and access 8. A.X stayed because its
  // library is not blank.
  EXPECT_EQ(path(), "A.X:8 A.Y:8");
  // An access filter that does not match, then one that does; case counts.
  EXPECT_EQ(send(OM_REMOVE, {text(KEY_LIBREF, "A"), make_int_item(KEY_ACCESS, 1), member("X")}), ST_OK);
  EXPECT_EQ(send(OM_REMOVE, {text(KEY_LIBREF, "a"), member("Y")}), ST_OK);
  // Neither call matched: A.X has access 8 and not 1, and library "a" is not "A". Both still
  // returned ST_OK.
  EXPECT_EQ(path(), "A.X:8 A.Y:8");
  // The members are named in the opposite order to the path, so removing cannot depend on the
  // order of the entries.
  EXPECT_EQ(send(OM_REMOVE, {text(KEY_LIBREF, "A"), make_int_item(KEY_ACCESS, 8), member("Y"), member("X")}),
            ST_OK);
  EXPECT_EQ(path(), "");
  // One note for each of the two removals that found nothing. The library comes padded to 8
  // characters here, while message 580/504 gives it without blanks.
  auto notes = raised(139, 17);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].values, (std::vector<std::string>{"A       ", "X"}));
  EXPECT_EQ(notes[1].values, (std::vector<std::string>{"a       ", "Y"}));
}

TEST_F(os_manager_test, remove_without_a_match_is_silent_when_the_note_key_is_0) {
  // The note key has to come before the member it is meant for, as with the other running keys.
  EXPECT_EQ(send(OM_REMOVE, {make_int_item(KEY_NOTE, 0), member("NONE")}), ST_OK);
  EXPECT_TRUE(raised(139, 17).empty());
}

TEST_F(os_manager_test, remove_closes_the_store_of_a_removed_entry) {
  make_store("OPEN");
  ASSERT_EQ(send(OM_ADD, {text(KEY_LIBREF, "PLIB"), member("OPEN")}), ST_OK);
  // OM_ADD leaves the entry closed, so it is opened here to give the removal a store that it has
  // to release.
  ASSERT_EQ(qis::open_os(manager, block->head, qis::OPEN_READ), ST_OK);
  EXPECT_EQ(send(OM_REMOVE, {text(KEY_LIBREF, "PLIB"), member("OPEN")}), ST_OK);
  EXPECT_EQ(path(), "");
  // The store was released: it opens for update again.
  void* root = nullptr;
  ASSERT_EQ(host::xysopen(nullptr, &root, "PLIB.OPEN", 9, nullptr, 1, 0x400008, nullptr), ST_OK);
  host::xysclos(root, 1);
}

// ---- OM_REVERSE, OM_REMOVE_DUPS ----

TEST_F(os_manager_test, reverse_and_duplicate_removal_keep_the_first_or_the_last_of_equal_entries) {
  ASSERT_EQ(send(OM_REVERSE), ST_OK);  // empty: nothing to do
  ASSERT_EQ(send(OM_ADD, {text(KEY_LIBREF, "A"), member("X")}), ST_OK);
  // With a single entry, head and tail are the same before and after; path() checks that they
  // still agree.
  ASSERT_EQ(send(OM_REVERSE), ST_OK);
  EXPECT_EQ(path(), "A.X:1");
  // Added behind the A.X:1 already there. The access 1 set before the second X also holds for B.X,
  // and the result has two equal entries, the first and the third.
  const std::vector<argument_item> three = {
      text(KEY_LIBREF, "A"), make_int_item(KEY_ACCESS, 8), member("X"), make_int_item(KEY_ACCESS, 1),
      member("X"),           text(KEY_LIBREF, "B"),        member("X")};
  ASSERT_EQ(send(OM_ADD, three), ST_OK);
  ASSERT_EQ(path(), "A.X:1 A.X:8 A.X:1 B.X:1");
  ASSERT_EQ(send(OM_REVERSE), ST_OK);
  EXPECT_EQ(path(), "B.X:1 A.X:1 A.X:8 A.X:1");
  // The second reverse brings back A.X:1 A.X:8 A.X:1 B.X:1, so the removal starts from a known
  // order.
  ASSERT_EQ(send(OM_REVERSE), ST_OK);

  ASSERT_EQ(send(OM_REMOVE_DUPS), ST_OK);
  // Entries are equal when library, member and access all agree. The third entry repeats the first
  // and goes, while A.X:8 stays beside A.X:1.
  EXPECT_EQ(path(), "A.X:1 A.X:8 B.X:1");

  ASSERT_EQ(send(OM_CLEAR), ST_OK);
  ASSERT_EQ(send(OM_ADD, {text(KEY_LIBREF, "A"), member("X"), make_int_item(KEY_ACCESS, 8), member("X"),
                          make_int_item(KEY_ACCESS, 1), member("X")}),
            ST_OK);
  // The path is A.X:1 A.X:8 A.X:1. Keeping the last drops the first entry; keeping the first would
  // have left A.X:1 A.X:8.
  ASSERT_EQ(send(OM_REMOVE_DUPS, {make_boolean_item(KEY_KEEP_LAST, true)}), ST_OK);
  EXPECT_EQ(path(), "A.X:8 A.X:1");
  // No equal entries are left, so the other setting must change nothing.
  ASSERT_EQ(send(OM_REMOVE_DUPS, {make_boolean_item(KEY_KEEP_LAST, false)}), ST_OK);
  EXPECT_EQ(path(), "A.X:8 A.X:1");
}

// ---- saved paths ----

TEST_F(os_manager_test, save_and_previous_push_and_pop_whole_paths) {
  ASSERT_EQ(send(OM_PREVIOUS), ST_OK);  // nothing saved: unchanged
  ASSERT_EQ(send(OM_ADD, {text(KEY_LIBREF, "A"), member("X")}), ST_OK);
  // With an empty stack a path that has entries must survive, not be replaced by nothing.
  ASSERT_EQ(send(OM_PREVIOUS), ST_OK);
  EXPECT_EQ(path(), "A.X:1");
  ASSERT_EQ(send(OM_SAVE), ST_OK);
  // Saving moves the path onto the stack and leaves an empty one to build on.
  EXPECT_EQ(path(), "");
  ASSERT_EQ(send(OM_ADD, {text(KEY_LIBREF, "B"), member("Y")}), ST_OK);
  ASSERT_EQ(send(OM_SAVE), ST_OK);
  ASSERT_EQ(send(OM_ADD, {text(KEY_LIBREF, "C"), member("Z")}), ST_OK);
  // The current path C.Z is dropped, not saved, and the path saved last comes back first.
  ASSERT_EQ(send(OM_PREVIOUS), ST_OK);
  EXPECT_EQ(path(), "B.Y:1");
  ASSERT_EQ(send(OM_PREVIOUS), ST_OK);
  EXPECT_EQ(path(), "A.X:1");
  EXPECT_EQ(block->saved_top, nullptr);
}

TEST_F(os_manager_test, copypath_saves_the_original_and_makes_a_fresh_copy) {
  // The separator '/' comes after X, so it applies to Y alone. That makes the tail the entry on
  // which a copied separator would show.
  ASSERT_EQ(send(OM_ADD, {make_int_item(KEY_ACCESS, 8), text(KEY_LIBREF, "A"), member("X"),
                          make_int_item(KEY_SEPARATOR, '/'), make_int_item(KEY_ACCESS, 1), member("Y")}),
            ST_OK);
  // Kept to compare by address: entries with the same text could be either the original or a copy.
  // The pointer stays good because the copy puts the original on the stack and does not free it.
  qis::path_entry* original = block->head;
  ASSERT_EQ(send(OM_COPYPATH), ST_OK);
  EXPECT_EQ(path(), "A.X:8 A.Y:1");
  EXPECT_NE(block->head, original);
  EXPECT_EQ(block->tail->separator, '.');  // a copy takes the default separator
  ASSERT_NE(block->saved_top, nullptr);
  EXPECT_EQ(block->saved_top->head, original);
  EXPECT_EQ(describe(block->saved_top->head), "A.X:8 A.Y:1");
  ASSERT_EQ(send(OM_PREVIOUS), ST_OK);
  // Going back brings the very same entries again, not a further copy.
  EXPECT_EQ(block->head, original);
}

TEST_F(os_manager_test, clear_with_0_only_closes_the_stores_and_otherwise_empties_path_and_stack) {
  make_store("T1");
  ASSERT_EQ(send(OM_ADD, {text(KEY_LIBREF, "PLIB"), member("T1")}), ST_OK);
  ASSERT_EQ(qis::open_os(manager, block->head, qis::OPEN_READ), ST_OK);
  // The item has key 0 and is read by position. With 0 the entry stays on the path and just its
  // store is closed.
  ASSERT_EQ(send(OM_CLEAR, {make_int_item(0, 0)}), ST_OK);
  EXPECT_EQ(path(), "PLIB.T1:1");
  EXPECT_EQ(block->head->store, nullptr);

  // Two saved paths and a current one are built, so the clear with 1 has more than one level of
  // the stack to empty.
  ASSERT_EQ(send(OM_SAVE), ST_OK);
  ASSERT_EQ(send(OM_ADD, {member("Y")}), ST_OK);
  ASSERT_EQ(send(OM_SAVE), ST_OK);
  ASSERT_EQ(send(OM_ADD, {member("Z")}), ST_OK);
  ASSERT_EQ(send(OM_CLEAR, {make_int_item(0, 1)}), ST_OK);
  EXPECT_EQ(path(), "");
  EXPECT_EQ(block->saved_top, nullptr);
}

TEST_F(os_manager_test, delete_releases_saved_paths_and_open_stores) {
  make_store("T1");
  // T1 ends up twice, closed on a saved path and open on the current one, so the delete has both
  // kinds to release.
  ASSERT_EQ(send(OM_ADD, {text(KEY_LIBREF, "PLIB"), member("T1")}), ST_OK);
  ASSERT_EQ(send(OM_SAVE), ST_OK);
  ASSERT_EQ(send(OM_ADD, {text(KEY_LIBREF, "PLIB"), member("T1")}), ST_OK);
  ASSERT_EQ(qis::open_os(manager, block->head, qis::OPEN_READ), ST_OK);
  std::uint32_t check = 0;
  ASSERT_EQ(qis::template_check_value(block, "A", 1, &check), ST_OK);  // a check buffer to release
  EXPECT_EQ(destroy(), ST_OK);  // the fixture's tear-down finds every block returned
}

// ---- OM_SHOW, OM_QUERY_STORE ----

TEST_F(os_manager_test, show_lists_the_path_with_the_default_library_for_blank_references) {
  ASSERT_EQ(send(OM_SHOW), ST_OK);
  auto header = raised(580, 180);
  ASSERT_EQ(header.size(), 1u);
  EXPECT_EQ(header[0].values, (std::vector<std::string>{"3", "QIS", "PATH", "Empty"}));
  // An empty path gives the header with the word Empty and no entry lines.
  EXPECT_TRUE(raised(580, 222).empty());

  ASSERT_EQ(send(OM_ADD, {make_int_item(KEY_ACCESS, 2), member("X"), make_int_item(KEY_ACCESS, 8),
                          text(KEY_LIBREF, "LIB"), member("Y")}),
            ST_OK);
  ASSERT_EQ(send(OM_SHOW), ST_OK);
  header = raised(580, 180);
  // The header of the first listing is still among the messages, so the new one is the second, and
  // its last value is now blank.
  ASSERT_EQ(header.size(), 2u);
  EXPECT_EQ(header[1].values[3], "");
  auto lines = raised(580, 222);
  ASSERT_EQ(lines.size(), 2u);
  // The blank library is shown as WORK, though the entry itself keeps its blanks. The first value
  // counts positions from 1, and access 2 reads as WRITE, 8 as UPDATE.
  EXPECT_EQ(lines[0].values, (std::vector<std::string>{"1", "WORK    ", "X", "WRITE"}));
  EXPECT_EQ(lines[1].values, (std::vector<std::string>{"2", "LIB     ", "Y", "UPDATE"}));
}

TEST_F(os_manager_test, query_store_answers_the_system_store_the_access_on_the_path_or_0) {
  ASSERT_EQ(qis::qissitm(manager), ST_OK);
  // Puts KIVUSER.TEMPLAT on the path a second time, with access 2, behind the one with access 8
  // from qissitm.
  ASSERT_EQ(send(OM_ADD, {make_int_item(KEY_ACCESS, 2), text(KEY_LIBREF, "KIVUSER"), member("TEMPLAT")}),
            ST_OK);
  struct row {
    const char* library;
    const char* member;
    std::int32_t expected;
  };
  // Names match here whatever their case, unlike in OM_REMOVE. An empty library is no wildcard: it
  // finds nothing and gives 0.
  const row rows[] = {{"DIVUDID", "TMPLSYS", -1}, {"divudid", "tmplsys", -1},
                      {"KIVUSER", "TEMPLAT", 8},  // the first of equal entries
                      {"kivuser", "templat", 8},  {"KIVUSER", "OTHER", 0},
                      {"", "TEMPLAT", 0}};
  for (const row& r : rows) EXPECT_EQ(query(r.library, r.member), r.expected) << r.library << "." << r.member;
  ASSERT_EQ(send(OM_CLEAR), ST_OK);
  // The -1 does not come from the path: it is answered even after the path has been cleared, while
  // KIVUSER.TEMPLAT falls back to 0.
  EXPECT_EQ(query("DIVUDID", "TMPLSYS"), -1);
  EXPECT_EQ(query("KIVUSER", "TEMPLAT"), 0);
}

// Tasks of the session shape the path at the same time: the lock keeps the
// list whole.
TEST_F(os_manager_test, tasks_adding_at_the_same_time_keep_the_path_whole) {
  constexpr int per_task = 40;
  // The prefix makes the member names of the two tasks differ (A0 to A39, B0 to B39), so each add
  // brings a new entry.
  auto work = [this](const char* prefix) {
    platform::run_task(prefix, [&] {
      for (int i = 0; i < per_task; ++i) {
        const std::string m = std::string(prefix) + std::to_string(i);
        // Even numbers go to the head and odd ones to the end, so both tasks keep changing both
        // ends of the list.
        EXPECT_EQ(send(OM_ADD, {make_int_item(KEY_PATH_POSITION, i % 2 == 0 ? 1 : 943), member(m.c_str())}),
                  ST_OK);
        // Each task reverses the whole path four times, at 0, 10, 20 and 30, while the other may
        // be adding.
        if (i % 10 == 0) {
          EXPECT_EQ(send(OM_REVERSE), ST_OK);
        }
      }
    });
  };
  std::thread a(work, "A"), b(work, "B");
  // Both threads must be finished before the walk below, which reads the list without a lock. The
  // lambda also refers to locals of the test.
  a.join();
  b.join();
  int n = 0;
  for (const qis::path_entry* e = block->head; e != nullptr; e = e->next) ++n;
  // 2 times 40 gives 80 entries; an entry lost or linked in twice would change the count.
  EXPECT_EQ(n, 2 * per_task);
  path();  // the tail is the last entry
}

}  // namespace
