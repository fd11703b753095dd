// qissrc on real template stores: the link statements of a chain, the
// define statement with its store option, the body written by the
// template, the end and finish controls, and the ways out without a
// template.
#include "templates/source_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/ids.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/storage/block_io.h"
#include "platform/messages.h"
#include "platform/pools.h"
#include "platform/supervisor/session_tables.h"
#include "platform/services/text_services.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "templates/os_manager.h"
#include "templates/template_lookup.h"
#include "templates/template_store.h"
#include "tests/runtime/qis_fixture.h"
#include "tests/templates/template_stand_ins.h"

namespace {

using namespace template_stand_ins;

// The template writes its body as one word naming the selector it was
// given.
status_t tmpl_write_source(void*, const method_context*, std::int32_t, std::int32_t count,
                           argument_item* items) {
  // Items are read by position: item 0 is the writer object and item 2 the selector, so fewer than
  // three cannot be served.
  if (count < 3) return ST_TOO_FEW_ITEMS;
  const std::string word = "body" + std::to_string(items[2].value);
  argument_item w = make_text_item(0, word.data(), static_cast<std::uint16_t>(word.size()));
  // The word goes to the writer by the same OM_ADD message as other text, so it lands in the
  // written list at its place in the order. Returning the status lets a failing writer reach the
  // caller.
  return qis::wobmth(items[0].address, nullptr, OM_ADD, 1, &w);
}
status_t tmpl_ok(void*, const method_context*, std::int32_t, std::int32_t, argument_item*) { return ST_OK; }
// The class name the template answers as stored under (empty: none).
std::string stored_kind;
// Answers in place by replacing the caller's item, and only for the attributes key when a test has
// set stored_kind; otherwise the item goes back as it came. A key other than these two is refused
// with an error, so an unexpected question shows up in the test.
status_t tmpl_get(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  for (std::int32_t i = 0; i < count; ++i) {
    if (items[i].key != KEY_STORE_LABEL && items[i].key != KEY_INITIAL_ATTRIBUTES) return 0x80008010;
    if (items[i].key == KEY_INITIAL_ATTRIBUTES && !stored_kind.empty())
      items[i] = make_text_item(KEY_INITIAL_ATTRIBUTES, stored_kind.data(), static_cast<std::uint16_t>(stored_kind.size()));
  }
  return ST_OK;
}
// Reports success and writes nothing, so the template itself adds no content to the store.
status_t tmpl_persist(void*, const method_context*, std::int32_t, std::int32_t, argument_item*) {
  return ST_OK;
}

// One entry serves the four registered families and picks the class by family and name. A pair it
// does not know goes on to the fixture's entry.
status_t family_entry(std::int32_t operation, void* request) {
  class_request* r = request_of(request);
  const auto [family, name] = requested(request);
  qis::class_definition d{};
  if (family == "qis" && name == "os_manager") return qis::qisosm(r);
  if (family == "template" && name == "table") {
    // Static, because the definition takes the address of this declaration and not a copy of it.
    static const qis::class_declaration decl{"TEMPLATE", "TABLE", "BASE.OBJECT", nullptr, false, 0, 6, 6, 0,
                                             0,          0};
    static const method_declaration_row rows[] = {
        {.method_id = OM_RESTORE}, {.method_id = OM_SET_ATTRIBUTES}, {.method_id = OM_GET_ATTRIBUTES},
        {.method_id = OM_PERSIST}, {.method_id = OM_WRITE_SOURCE},   {.method_id = OM_RESTORE_YOURSELF}};
    // The same six method ids stand here and in the rows above, in the same order; keep the two
    // lists in step when a method is added.
    static const qis::method_to_bind binds[] = {{OM_RESTORE, &tmpl_ok, BIND_INSTANCE_METHOD},
                                                {OM_SET_ATTRIBUTES, &tmpl_ok, BIND_INSTANCE_METHOD},
                                                {OM_GET_ATTRIBUTES, &tmpl_get, BIND_INSTANCE_METHOD},
                                                {OM_PERSIST, &tmpl_persist, BIND_INSTANCE_METHOD},
                                                {OM_WRITE_SOURCE, &tmpl_write_source, BIND_INSTANCE_METHOD},
                                                {OM_RESTORE_YOURSELF, nullptr, BIND_INSTANCE_METHOD}};
    d = {&decl, rows, {}, 8, {}, binds};
    return qis::define_class(r, d);
  }
  if (family == "srctest" && name == "writer") {
    static const qis::class_declaration decl{"SRCTEST", "WRITER", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0,
                                             0,         0};
    static const method_declaration_row rows[] = {{.method_id = OM_ADD}};
    static const qis::method_to_bind binds[] = {{OM_ADD, &writer_add, BIND_INSTANCE_METHOD}};
    d = {&decl, rows, {}, 8, {}, binds};
    return qis::define_class(r, d);
  }
  if (family == "collection" && name == "associativearray") return define_cache_class<true>(r);
  return qis_fixture::entry(operation, request);
}

// A caller's counted buffer.
struct counted {
  // The length counts the characters in text, which need not end in a zero. A text given to the
  // constructor must fit into the 46 characters, as nothing shortens it.
  std::int16_t length = 0;
  char text[46] = {};
  explicit counted(std::string_view t = {}) {
    length = static_cast<std::int16_t>(t.size());
    // A default string_view has a null data pointer, and memcpy must not be given one even for
    // zero bytes.
    if (!t.empty()) std::memcpy(text, t.data(), t.size());
  }
  // Reads by the current length, so it shows what a call has put into the buffer since it was
  // made.
  std::string str() const { return std::string(text, static_cast<std::size_t>(length)); }
};

class source_writer_test : public qis_test {
 protected:
  qis_fixture::test_store store;
  qis::session_control_block* session = nullptr;
  void* manager = nullptr;
  void* writer = nullptr;
  void* server = nullptr;  // the session's own

  // The list of written words, the failure switch, the stored kind and the caches live outside the
  // fixture and outlast a test, so they are reset before anything else is built. The four families
  // must be registered before create() asks for their classes.
  void SetUp() override {
    qis_test::SetUp();
    written.clear();
    fail_writer = false;
    stored_kind.clear();
    clear_caches();
    for (const char* f : {"qis", "template", "collection", "srctest"})
      platform::register_module_entry(host(), f, &family_entry);
    ASSERT_EQ(store.start(host()), ST_OK);
    session = qis::qistini(nullptr);
    ASSERT_NE(session, nullptr);
    manager = create("qis", "os_manager");
    writer = create("srctest", "writer");
    ASSERT_NE(manager, nullptr);
    ASSERT_NE(writer, nullptr);
    // Remembered because one test sets the session's pointer to null; TearDown puts it back from
    // here.
    server = session->server;
    ASSERT_NE(server, nullptr);
    // The manager is not passed to qissrc in these tests; the call depends on finding it through
    // the session.
    session->template_path_manager = manager;
    make_store("USER");
    make_store("SYS");
    // Both stores exist, but just USER goes on the path. A test that wants SYS searched must add
    // it itself.
    add("USER", qis::ACCESS_UPDATE);
  }
  // The server is put back first, so the session is whole again when objects are destroyed. The
  // session lets go of the manager before that object is deleted, and both objects go before the
  // store service stops.
  void TearDown() override {
    session->server = server;
    session->template_path_manager = nullptr;
    destroy(writer);
    destroy(manager);
    store.stop(host());
    qis_test::TearDown();
  }
  void* create(const char* family, const char* name) { return create_object(session, family, name); }
  static void destroy(void* object) { destroy_object(object); }
  void make_store(const std::string& member) { make_template_store(member); }
  void add(const std::string& member, std::int32_t access) {
    // The access and library keys have to come before the member, because OM_ADD applies them to
    // the members that follow.
    argument_item items[3] = {
        make_int_item(KEY_ACCESS, access), make_text_item(KEY_LIBREF, "PLIB", 4),
        make_text_item(KEY_MEMBER, member.data(), static_cast<std::uint16_t>(member.size()))};
    ASSERT_EQ(qis::wobmth(manager, nullptr, OM_ADD, 3, items), ST_OK);
  }
  // Persists an empty table template under the name. Without a member the manager picks the store
  // from the path, which here means USER; with one, the store is named outright and need not be on
  // the path.
  void save_template(const std::string& name, const char* member = nullptr) {
    void* t = create("template", "table");
    std::vector<argument_item> items = {
        make_text_item(0, name.data(), static_cast<std::uint16_t>(name.size())),
        make_address_item(0, ITEM_OBJECT, t), make_address_item(0, ITEM_OBJECT, nullptr),
        make_int_item(0, 0)};
    if (member != nullptr) {
      items.push_back(make_text_item(KEY_LIBREF, "PLIB", 4));
      items.push_back(make_text_item(KEY_MEMBER, member, static_cast<std::uint16_t>(std::strlen(member))));
      items.push_back(make_int_item(KEY_ACCESS, qis::ACCESS_UPDATE));
    }
    ASSERT_EQ(
        qis::wobmth(manager, nullptr, OM_PERSIST, static_cast<std::int32_t>(items.size()), items.data()),
        ST_OK);
    // The object is destroyed once it is stored, so qissrc cannot use it and has to restore the
    // template from the store.
    destroy(t);
  }
  // The target is just text and need not exist yet. Empty notes leave the notes statement out when
  // the link is written later.
  void save_link(const std::string& name, const std::string& target, const std::string& notes = "") {
    argument_item items[4] = {make_text_item(0, name.data(), static_cast<std::uint16_t>(name.size())),
                              make_text_item(0, target.data(), static_cast<std::uint16_t>(target.size())),
                              make_text_item(0, notes.data(), static_cast<std::uint16_t>(notes.size())),
                              make_int_item(0, 0)};
    ASSERT_EQ(qis::wobmth(manager, nullptr, OM_PERSIST_LINK, 4, items), ST_OK);
  }
  // Clears the list first, so written holds the words of this call alone. Both buffers may be left
  // out; when given, they are read and also filled with the store that was found.
  status_t source(const std::string& name, std::int32_t flags, counted* libref = nullptr,
                  counted* member = nullptr) {
    written.clear();
    status_t st = qis::qissrc(nullptr, writer, name.data(), static_cast<std::int32_t>(name.size()), 7, libref,
                              member, flags);
    // The call's pool took its caches and what was restored through them.
    clear_caches();
    return st;
  }
  std::vector<platform::raised_message> raised(std::int32_t set, std::int32_t number) {
    return raised_messages(host(), set, number);
  }
};

TEST_F(source_writer_test, a_template_is_written_as_define_store_body_and_end) {
  save_template("Sales");
  counted libref("PLIB"), member("USER");
  EXPECT_EQ(source("Sales", qis::SOURCE_FINISH_TEXT, &libref, &member), ST_OK);
  // The template is asked for its body twice, with selector 596 and then 0, and the end comes
  // after both. The last word is there because the call sets SOURCE_FINISH_TEXT.
  const std::vector<std::string> expected = {
      "define table Sales", "/ store =", "PLIB #-5 . #-5", "USER", "#-1 #-3", "body596", "body0",
      "#-4 end #-1",        "#-2"};
  EXPECT_EQ(written, expected);
  EXPECT_EQ(libref.str(), "PLIB");
  EXPECT_EQ(member.str(), "USER");
}

TEST_F(source_writer_test, the_kind_word_is_lower_cased_by_whole_characters) {
  save_template("Sales");
  // 0x81 leads a two-byte character whose second byte is 'A'.
  stored_kind = "Big\x81" "ATable";
  struct kind_case {
    bool double_byte;
    std::string define;
  };
  // The literals are split after \x81 because the a or A that follows would be read as another hex
  // digit. As single bytes, the A is lower-cased like the rest. As the second half of a character
  // it must stay, while the T after it still becomes t.
  const kind_case cases[] = {{false, "define big\x81" "atable Sales"}, {true, "define big\x81" "Atable Sales"}};
  for (const kind_case& c : cases) {
    SCOPED_TRACE(c.double_byte);
    // Both settings are switched together: the session has to be double-byte and 0x81 has to be
    // marked as a lead byte.
    host().area<platform::session_tables>().session_info.double_byte = c.double_byte ? 1 : 0;
    host().area<platform::multibyte_state>().lead_byte[0x81] = c.double_byte;
    ASSERT_EQ(source("Sales", 0), ST_OK);
    // A fatal check, since the next line reads the first word.
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written[0], c.define);
  }
  host().area<platform::session_tables>().session_info.double_byte = 0;
  host().area<platform::multibyte_state>().lead_byte[0x81] = false;
}

TEST_F(source_writer_test, a_link_chain_is_written_link_by_link_when_followed) {
  // Builds the chain One, Two, Three, Final, of which just Three has notes.
  save_template("Final");
  save_link("Three", "Final", "third");
  save_link("Two", "Three");
  save_link("One", "Two");
  EXPECT_EQ(source("One", qis::SOURCE_FOLLOW_LINKS | qis::SOURCE_FINISH_TEXT), ST_OK);
  // The finish control is written once for the whole chain, at its very end, and not after each
  // link.
  EXPECT_EQ(std::count(written.begin(), written.end(), "#-2"), 1);
  EXPECT_EQ(written.back(), "#-2");
  ASSERT_GE(written.size(), 11u);
  EXPECT_EQ(written[0], "link One");
  EXPECT_EQ(written[1], "to Two");
  EXPECT_EQ(written[2], "#-1");
  // A link without notes takes three words, so One fills 0 to 2 and Two 3 to 5. Three has its
  // notes as a fourth word and fills 6 to 9, which puts the define statement at 10.
  EXPECT_EQ(written[6], "link Three");
  EXPECT_EQ(written[7], "to Final");
  EXPECT_EQ(written[8], "/ notes = \"third\"");
  EXPECT_EQ(written[9], "#-1");
  EXPECT_EQ(written[10], "define table Final");

  // Without SOURCE_FOLLOW_LINKS the text stops after the first link, and its target is not
  // written.
  EXPECT_EQ(source("One", 0), ST_OK);
  EXPECT_EQ(written, (std::vector<std::string>{"link One", "to Two", "#-1"}));
}

TEST_F(source_writer_test, a_link_to_nothing_and_a_loop_of_links_end_without_a_define) {
  save_link("Dangling", "Nowhere");
  EXPECT_EQ(source("Dangling", qis::SOURCE_FOLLOW_LINKS | qis::SOURCE_FINISH_TEXT), ST_OK);
  // The link is written before its target is looked up, so it stays in the text and the call still
  // succeeds. No finish control follows, although the flag is set.
  EXPECT_EQ(written, (std::vector<std::string>{"link Dangling", "to Nowhere", "#-1"}));
  ASSERT_EQ(raised(580, 204).size(), 1u);
  // The message names the missing target, not the link that leads to it.
  EXPECT_EQ(raised(580, 204)[0].values, std::vector<std::string>{"Nowhere"});

  save_link("Ping", "Pong");
  save_link("Pong", "Ping");
  EXPECT_EQ(source("Ping", qis::SOURCE_FOLLOW_LINKS), ST_OK);
  // The loop is cut off by the limit on links, not by noticing a name that was seen before. Each
  // pass writes three words, and the call returns ST_OK.
  EXPECT_EQ(written.size(), 3u * qis::SOURCE_LINK_LIMIT);
}

TEST_F(source_writer_test, names_that_hold_no_template_fail_without_writing) {
  // Saving Dir.Inner also makes Dir exist, as a level that holds a template without being one.
  save_template("Dir.Inner");
  struct row {
    const char* name;
    std::int32_t message;
  };
  // Dir exists but is no template, which gives 202; names that lead to no template give 204, and
  // so does a name below the template itself.
  const row rows[] = {{"Missing", 204}, {"Dir", 202}, {"Dir.Inner._def_", 204}};
  for (const row& r : rows) {
    EXPECT_EQ(source(r.name, qis::SOURCE_FINISH_TEXT), ST_FAIL) << r.name;
    EXPECT_TRUE(written.empty()) << r.name;
    const auto m = raised(580, r.message);
    ASSERT_FALSE(m.empty()) << r.name;
    // The last message is the one to check, because the row Missing has already raised 204 when
    // the third row does so again.
    EXPECT_EQ(m.back().values, std::vector<std::string>{r.name});
  }
}

TEST_F(source_writer_test, a_template_of_a_read_only_store_is_reported_and_has_no_store_option) {
  // Saved with update access to a store named outright, before SYS joins the path for reading. The
  // path entry's access is what makes the store read-only for the call.
  save_template("Fixed", "SYS");
  add("SYS", qis::ACCESS_READ);
  counted libref("PLIB"), member("SYS");
  EXPECT_EQ(source("Fixed", qis::SOURCE_REPORT_READ_ONLY, &libref, &member), ST_OK);
  const auto m = raised(580, 336);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].values, (std::vector<std::string>{"PLIB", "SYS"}));
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written[0], "define table Fixed");
  // The line that opens the body follows the define directly; for a template in USER the store
  // option stands between them.
  EXPECT_EQ(written[1], "#-1 #-3");
}

TEST_F(source_writer_test, a_template_of_the_built_in_store_is_reported_by_its_fixed_name) {
  platform::assign_library(host(), 10, "DIVUDID", store.directory);  // the same stores under a second name
  make_store("TMPLSYS");
  // The template is stored through PLIB.TMPLSYS, which shares its directory with DIVUDID.TMPLSYS.
  // The test adds neither name to the path, yet the template is found and reported under DIVUDID.
  save_template("Shipped", "TMPLSYS");
  counted libref("DIVUDID"), member("TMPLSYS");
  EXPECT_EQ(source("Shipped", qis::SOURCE_REPORT_READ_ONLY, &libref, &member), ST_OK);
  const auto m = raised(580, 336);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].values, (std::vector<std::string>{"DIVUDID", "TMPLSYS"}));
  ASSERT_GE(written.size(), 2u);
  EXPECT_EQ(written[1], "#-1 #-3");  // no store option
}

TEST_F(source_writer_test, a_failing_writer_stops_the_text_but_the_found_store_comes_back) {
  save_template("Sales");
  fail_writer = true;
  counted libref, member;
  // The status of the writer comes back from qissrc. The buffers went in empty, so USER in the
  // member shows that the store found is handed back even when writing fails.
  EXPECT_EQ(source("Sales", qis::SOURCE_FINISH_TEXT | qis::SOURCE_FOLLOW_LINKS, &libref, &member),
            ST_BAD_ITEM);
  EXPECT_EQ(member.str(), "USER");
}

TEST_F(source_writer_test, without_a_session_server_or_path_manager_nothing_happens) {
  // The two pointers are taken away one after the other. With both missing the status is
  // ST_NO_SESSION, so a missing server counts before a missing path manager.
  session->template_path_manager = nullptr;
  EXPECT_EQ(source("Sales", 0), qis::ST_TEMPLATE_NOT_FOUND);
  session->server = nullptr;
  EXPECT_EQ(source("Sales", 0), ST_NO_SESSION);
  EXPECT_TRUE(written.empty());
}

TEST_F(source_writer_test, the_session_switches_are_left_as_they_were) {
  save_template("Sales");
  // One switch is set by hand before the call, so the test can tell leaving it alone from clearing
  // it.
  session->flags |= 0x8000;
  EXPECT_EQ(source("Sales", 0), ST_OK);
  // The mask covers two bits, 0x20000 and 0x8000. The one set above must still be on and the other
  // must be off after the call.
  EXPECT_EQ(session->flags & 0x28000u, 0x8000u);
}

}  // namespace
