// Preferences in the registry: typed values, the destination-preference
// loader and the session's use of them.
#include "runtime/preferences.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>

#include "host/catalog.h"
#include "host/registry.h"
#include "host/sessions.h"
#include "host/supervisor_options.h"
#include "host/supervisor_tasks.h"
#include "platform/storage/catalog.h"
#include "platform/messages.h"
#include "platform/supervisor/registry.h"
#include "runtime/session.h"
#include "runtime/translation_tables.h"
#include "tests/runtime/qis_fixture.h"

namespace {

class preferences_test : public qis_test {
 protected:
  // A failed open is recorded against the path but does not stop the test, so the caller may get a
  // null key back. The caller closes the key with xaaclos.
  registry_key* open(const char* path) {
    registry_key* k = nullptr;
    EXPECT_EQ(host::xaaopen(nullptr, nullptr, path, static_cast<std::int32_t>(std::strlen(path)), &k), ST_OK)
        << path;
    return k;
  }
  // Copies the matching messages while holding the lock, so the result can be read after the lock
  // is gone. Only set 580 counts, and the order in which the messages were raised is kept.
  std::vector<platform::raised_message> raised(std::int32_t number) {
    auto& m = host().area<platform::message_state>();
    std::lock_guard<std::mutex> g(m.lock);
    std::vector<platform::raised_message> out;
    for (const auto& r : m.raised)
      if (r.set == 580 && r.number == number) out.push_back(r);
    return out;
  }
  // A null address gives an empty string, because std::string must not be built from a null
  // pointer. The length comes from the item, so the text needs no terminator.
  static std::string item_text(const argument_item& it) {
    return it.counted.address == nullptr
               ? std::string()
               : std::string(static_cast<const char*>(it.counted.address), it.counted.length);
  }
  // The search starts at 1 because item 0 holds the destination name, which the tests read by
  // position. The first match wins, and null means that the entry has no such item. The pointer
  // leads into the entry itself.
  static const argument_item* item(const qis::preference_entry& e, std::uint16_t key) {
    for (std::uint16_t i = 1; i < e.used; ++i)
      if (e.items[i].key == key) return &e.items[i];
    return nullptr;
  }
};

TEST_F(preferences_test, booleans_and_keywords_read_and_write_catalogue_words) {
  // A leading # marks a number, so B holds the integer 0 while the other values are texts.
  ASSERT_TRUE(platform::load_registry(host(), "[QIS\\GUI\\RESULTS]\nA=True\nB=#0\nC=maybe\nD=no\n"));
  registry_key* k = open("QIS\\GUI\\RESULTS");
  struct row {
    const char* name;
    std::int32_t expected;
  };
  // The rows cover a true word, a number, a word outside the catalogue and a false word. The last
  // asks for "d" where the registry has D, so names match without regard to case.
  for (const row& r : {row{"A", 1}, row{"B", 0}, row{"C", -1}, row{"d", 0}}) {
    // 99 is none of the expected results, so a call that returns ST_OK without setting the value
    // shows up.
    std::int32_t v = 99;
    EXPECT_EQ(qis::qisqbl(nullptr, k, r.name, 1, &v), ST_OK) << r.name;
    EXPECT_EQ(v, r.expected) << r.name;
  }
  ASSERT_EQ(raised(659).size(), 1u);  // only "maybe" is reported, with the value's path and the words
  EXPECT_EQ(raised(659)[0].values,
            (std::vector<std::string>{"QIS\\GUI", "\\", "RESULTS", "\\", "C", "No, Yes, False, True"}));
  // Set back to 99 so that the check after the call can tell an untouched variable from one set to
  // 0 or -1.
  std::int32_t v = 99;
  EXPECT_EQ(st_code(qis::qisqbl(nullptr, k, "E", 1, &v)), st_code(ST_REG_NO_VALUE));
  EXPECT_EQ(v, 99);  // absent: left alone

  EXPECT_EQ(qis::qissbl(nullptr, k, "E", 1, 1), ST_OK);  // absent: written as a word
  EXPECT_EQ(platform::find_registry_value(host(), "QIS\\GUI\\RESULTS", "E")->text, "Yes");
  EXPECT_EQ(qis::qissbl(nullptr, k, "B", 1, 5), ST_OK);  // a number stays a number
  EXPECT_EQ(platform::find_registry_value(host(), "QIS\\GUI\\RESULTS", "B")->number, 5);

  // The position in this list is the index that comes back: 669 is index 0 and 671 is index 1,
  // which is why "off" yields 1 below.
  const std::int32_t levels[] = {669, 671};  // On, Off
  std::int32_t index = 7;
  EXPECT_EQ(qis::qissnm(nullptr, k, "F", 1, levels, 2, "off", 3, &index), ST_OK);
  EXPECT_EQ(index, 1);
  // The word is stored as the caller spelled it, not with the capital of the catalogue word.
  EXPECT_EQ(platform::find_registry_value(host(), "QIS\\GUI\\RESULTS", "F")->text, "off");
  // A word outside the list is reported and refused; nothing is stored.
  EXPECT_EQ(qis::qissnm(nullptr, k, "G", 1, levels, 2, "sideways", 8, &index), ST_BAD_ARGUMENT);
  // A refusal also resets the index, which still held 1 from the call before.
  EXPECT_EQ(index, -1);
  EXPECT_EQ(platform::find_registry_value(host(), "QIS\\GUI\\RESULTS", "G"), nullptr);
  // One message comes from reading "maybe" as a boolean and the second from the refused
  // "sideways".
  EXPECT_EQ(raised(659).size(), 2u);
  // A caller buffer is never written past its room.
  char small[4];
  // The length goes in as the room in the buffer. C holds "maybe", five characters against a room
  // of four.
  std::int32_t n = sizeof small;
  EXPECT_TRUE(st_failed(qis::qisqnm(nullptr, k, "C", 1, levels, 2, small, &n, &index)));
  EXPECT_EQ(host::xaaclos(nullptr, k), ST_OK);
}

// Style is set at the top and again under HTML but not under PDF, which lets a test tell an
// inherited value from an overriding one. PDF has no section of its own and exists only through
// PDF\Print. Print carries a zero width and an unknown encoding so that the loader has something
// to refuse.
const char tree[] =
    "[QIS\\DESTINATIONS]\n"
    "Style=Plain\n"
    "[QIS\\DESTINATIONS\\HTML]\n"
    "Style=Journal\n"
    "[QIS\\DESTINATIONS\\HTML\\Web]\n"
    "Lines=#3\n"
    "Detail=high collapsed\n"
    "NameDestination=Yes\n"
    "[QIS\\DESTINATIONS\\PDF\\Print]\n"
    "Width=#0\n"
    "Encoding=bogus\n"
    "Frame=Yes\n";

TEST_F(preferences_test, session_loads_every_destination_with_inherited_values) {
  ASSERT_TRUE(platform::load_registry(host(), tree));
  qis::session_control_block* b = qis::qistini(nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->preference_table, nullptr);
  EXPECT_EQ(std::string(b->preference_table[3].text, static_cast<std::size_t>(b->preference_table[3].length)),
            "Style");
  const qis::destination_preferences& p = b->preferences;
  ASSERT_EQ(p.capacity, 25);
  ASSERT_EQ(p.count, 4);  // HTML, HTML\Web, PDF, PDF\Print
  // Entries stand with a parent before its children: 0 is HTML, 1 is HTML\Web, 2 is PDF and 3 is
  // PDF\Print.
  const qis::preference_entry& web = p.entries[1];
  EXPECT_EQ(item_text(web.items[0]), "HTML");
  EXPECT_EQ(web.items[0].key, KEY_DESTINATION);
  EXPECT_EQ(web.items[1].key, KEY_TYPE);
  EXPECT_EQ(item_text(web.items[1]), "Web");
  EXPECT_EQ(item_text(web.items[2]), "Web");
  // The asserts on null stop the test before a missing item would be dereferenced on the next
  // line.
  ASSERT_NE(item(web, 554), nullptr);
  EXPECT_EQ(item(web, 554)->value, 3);
  // The single text "high collapsed" is split into two items, 627 for the first word and 3413 for
  // the second.
  ASSERT_NE(item(web, 627), nullptr);
  EXPECT_EQ(item(web, 627)->value, 3);  // "high"
  ASSERT_NE(item(web, 3413), nullptr);
  EXPECT_EQ(item(web, 3413)->value, 0);              // "collapsed"
  EXPECT_EQ(item_text(*item(web, 527)), "Journal");  // from its parent, over the top's
  const qis::preference_entry& html = p.entries[0];
  EXPECT_EQ(item_text(html.items[0]), "HTML");
  EXPECT_EQ(item_text(*item(html, 527)), "Journal");
  const qis::preference_entry& print = p.entries[3];
  EXPECT_EQ(item_text(print.items[0]), "PDF");
  // Print does not set NameDestination, and its first item has key 0 where the one of Web has
  // KEY_DESTINATION.
  EXPECT_EQ(print.items[0].key, 0);
  EXPECT_EQ(item_text(*item(print, 527)), "Plain");  // from the top key
  EXPECT_EQ(item(print, 2280), nullptr);             // 0 is not a positive width
  // The refused width leaves no item at all, but the refused encoding still leaves one, so this
  // item must be present and have length 0.
  ASSERT_NE(item(print, 2578), nullptr);
  EXPECT_EQ(item(print, 2578)->counted.length, 0);  // an unknown encoding gives an empty text
  ASSERT_NE(item(print, 1879), nullptr);
  // The word Yes arrives as an integer item with value 1, not as text.
  EXPECT_EQ(item(print, 1879)->type, ITEM_INT);
  EXPECT_EQ(item(print, 1879)->value, 1);
  EXPECT_EQ(raised(706).size(), 1u);
  EXPECT_EQ(raised(683).size(), 1u);
}

TEST_F(preferences_test, named_destinations_load_only_their_subtree) {
  ASSERT_TRUE(platform::load_registry(host(), tree));
  qis::session_control_block* b = qis::qistini(nullptr);
  ASSERT_NE(b, nullptr);
  qis::destination_preferences state{};
  // The name is given in lower case and still finds PDF; the entry then carries the registry's
  // spelling.
  argument_item names[1] = {make_text_item(0, "pdf", 3)};
  std::int32_t values = 0;
  ASSERT_EQ(qis::qispref(b->pool, names, 1, nullptr, 0x7FFFFFFF, b, &state, &values), ST_OK);
  // A load of the whole tree gives PDF an entry of its own, but here only PDF\Print has one. PDF
  // holds no values itself, and Style from the top key is not brought in.
  ASSERT_EQ(state.count, 1);
  EXPECT_EQ(item_text(state.entries[0].items[0]), "PDF");
  EXPECT_EQ(item_text(state.entries[0].items[1]), "Print");
  EXPECT_EQ(item(state.entries[0], 527), nullptr);  // the top key is outside the named subtree
}

TEST_F(preferences_test, library_path_comes_from_the_session_library_when_the_server_asks) {
  ASSERT_TRUE(
      platform::load_registry(host(), "[QIS\\DESTINATIONS\\LISTING]\nLibraryPath=x\nUseWorkLibrary=Yes\n"));
  qis::session_control_block* b = qis::qistini(nullptr);
  ASSERT_NE(b, nullptr);
  // The library name is a field of eight characters filled with blanks, so it is read with a fixed
  // length.
  EXPECT_EQ(std::string(b->library.name, 8), "WORK    ");
  const std::string session_path(b->library.path, static_cast<std::size_t>(b->library.path_length));
  // The registry's own text ("x") is never the item, whatever the server
  // answers: only a server that asks (-2) gets the session library's path.
  struct row {
    std::int32_t server;
    bool item;
  };
  for (const row& r : {row{-2, true}, row{0, false}, row{-1, false}, row{1, false}}) {
    SCOPED_TRACE(r.server);
    qis_fixture::server_preferences = r.server;
    // Cleared on each pass, so that the check at the end of the loop proves that this very call
    // set it.
    b->library_path_boolean = 0;
    qis::destination_preferences state{};
    std::int32_t values = 0;
    ASSERT_EQ(qis::qispref(b->pool, nullptr, 0, nullptr, 0x7FFFFFFF, b, &state, &values), ST_OK);
    ASSERT_EQ(state.count, 1);
    const argument_item* path = item(state.entries[0], 1870);
    if (r.item) {
      ASSERT_NE(path, nullptr);
      EXPECT_EQ(item_text(*path), session_path);
    } else {
      EXPECT_EQ(path, nullptr);
    }
    // The flag is set whatever the server answers, also in the three rows that yield no item.
    EXPECT_EQ(b->library_path_boolean, 1);
  }
}

TEST_F(preferences_test, results_window_session_opens_the_graph_document_and_shows_html) {
  ASSERT_TRUE(platform::load_registry(host(), "[QIS\\GUI\\RESULTS]\nShowGraphs=True\nShowInBrowser=Yes\n"));
  // The session's area, made before the session block so that its run mode
  // can be set.
  task_control_record* area = nullptr;
  host_session* s = host::xytgses(nullptr);
  ASSERT_EQ(host::xytrcr2(host::xytgexe(1), s, "QIS", 3, 128, 30720, 25600, &area), ST_OK);
  ASSERT_EQ(host::xytnsl(area, 1, "__EXECUTIVE_RUNMODE", 19, 2), ST_OK);
  qis::session_control_block* b = qis::qistini(nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->graph_document_id, 7);
  EXPECT_EQ(b->session_flags & 32, 32u);

  EXPECT_EQ(qis::qisvhtml("file:///out.html", 16), ST_OK);  // results view off: nothing shown
  // The call above returned ST_OK although nothing was shown, so only the list of browsed
  // addresses tells the two cases apart.
  EXPECT_TRUE(host().area<platform::registry_state>().browsed.empty());
  b->results_view = 1;
  EXPECT_EQ(qis::qisvhtml("file:///out.html", 16), ST_OK);
  EXPECT_EQ(host().area<platform::registry_state>().browsed, std::vector<std::string>{"file:///out.html"});
  EXPECT_EQ(qis::qisvpdf(), ST_OK);
}

TEST_F(preferences_test, registry_text_is_refused_at_the_first_line_not_understood) {
  // Three kinds of bad line are refused: a section without its closing bracket, a line without an
  // equals sign, and a number followed by letters.
  EXPECT_FALSE(platform::load_registry(host(), "[QIS\nA=1\n"));
  EXPECT_FALSE(platform::load_registry(host(), "[QIS]\nnot a value\n"));
  EXPECT_FALSE(platform::load_registry(host(), "[QIS]\nN=#12x\n"));
  // Comment lines and blank lines are skipped, and a number may be negative.
  EXPECT_TRUE(platform::load_registry(host(), "; comment\n\n[QIS]\nN=#-4\nT=some text\n"));
  EXPECT_EQ(platform::find_registry_value(host(), "qis", "n")->number, -4);
}

}  // namespace

#include "platform/services/results_window.h"

namespace {

TEST_F(preferences_test, session_starts_its_listener_task_and_keeps_the_encoding_mode) {
  // Set before qistini, which takes the mode over while it sets the session up.
  host().area<platform::results_window_state>().encoding_mode = 2;
  qis::session_control_block* b = qis::qistini(nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->encoding_mode, 0);  // mode 2 is kept as 0
  auto& w = host().area<platform::results_window_state>();
  ASSERT_EQ(w.listeners.size(), 1u);
  EXPECT_EQ(w.listeners[0].module, "KIVQIR");
  EXPECT_EQ(w.listeners[0].kind, 2);
  // The listener is handed the session block itself, so both work on the same memory.
  EXPECT_EQ(w.listeners[0].block, b);
  EXPECT_EQ(w.listeners[0].session, b->session_record);
  EXPECT_EQ(w.listeners[0].priority, 3);
  EXPECT_EQ(w.yields, 1);
}

TEST_F(preferences_test, a_refused_listener_task_is_logged_and_the_session_goes_on) {
  host().area<platform::results_window_state>().refuse_tasks = true;
  EXPECT_NE(qis::qistini(nullptr), nullptr);
  auto& m = host().area<platform::message_state>();
  // Taken only after qistini has returned, so the lock is not held while the session raises its
  // messages.
  std::lock_guard<std::mutex> g(m.lock);
  // An assert, because back() on an empty list is undefined.
  ASSERT_FALSE(m.raised.empty());
  EXPECT_EQ(m.raised.back().status, ST_FAIL);
}

}  // namespace

// A translation-table preference keeps its name only when the host catalog
// holds a table of that name.
TEST_F(preferences_test, translation_table_names_are_checked_against_the_catalog) {
  // A table record is one marker character followed by the 256 bytes of the table.
  platform::put_catalog_entry(host(), "NORDIC", "TRANTAB", {std::string(1, '^') + std::string(256, 'x')});
  ASSERT_TRUE(platform::load_registry(host(),
                                      "[QIS\\DESTINATIONS\\HTML]\n"
                                      "TranslationTable=nordic\n"
                                      "[QIS\\DESTINATIONS\\PDF]\n"
                                      "TranslationTable=missing\n"));
  qis::session_control_block* b = qis::qistini(nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->preferences.count, 2);
  const argument_item* html = item(b->preferences.entries[0], KEY_TRANTAB);
  ASSERT_NE(html, nullptr);
  // The entry is stored as NORDIC and found by "nordic", and the item keeps the spelling from the
  // registry.
  EXPECT_EQ(item_text(*html), "nordic");
  const argument_item* pdf = item(b->preferences.entries[1], KEY_TRANTAB);
  ASSERT_NE(pdf, nullptr);
  EXPECT_EQ(pdf->counted.length, 0);  // unknown: an empty text and message 683
  EXPECT_EQ(raised(683).size(), 1u);
}

// zgettab: hits, misses and damaged entries; every opening is closed (the
// fixture fails a test that leaves one open).
TEST_F(preferences_test, zgettab_reads_one_or_both_tables_of_an_entry) {
  const std::string first(256, 'a'), second(256, 'b');
  // The marker ^ introduces the first table and _ the second, so an entry may hold both, one or
  // neither.
  platform::put_catalog_entry(host(), "BOTH", "TRANTAB", {"^" + first, "_" + second});
  platform::put_catalog_entry(host(), "FIRST", "TRANTAB", {"^" + first});
  platform::put_catalog_entry(host(), "SECOND", "TRANTAB", {"_" + second});
  platform::put_catalog_entry(host(), "EMPTY", "TRANTAB", {});
  platform::put_catalog_entry(host(), "SHORT", "TRANTAB", {"^abc"});
  platform::put_catalog_entry(host(), "OTHER", "FORMAT", {"^" + first});
  // Builds a name filled with blanks to 32 characters, with the length counting only the real
  // ones. The text must not be longer than 32 characters.
  auto name = [](const char* n) {
    qis::table_name t{};
    t.length = static_cast<std::uint16_t>(std::strlen(n));
    std::memset(t.name, ' ', 32);
    std::memcpy(t.name, n, t.length);
    return t;
  };
  struct row {
    const char* name;
    bool want1, want2;
    std::int32_t result;
    char got1, got2;  // first byte of each table afterwards, 0: untouched
  };
  // With both tables wanted, a missing second gives CATALOG_END, a missing first gives 1 and two
  // missing give 2, and a table that is found is filled all the same. A table that is not wanted
  // does not count as missing: SECOND gives 1 when both are asked for and 0 when only its second
  // is. OTHER exists, but under another entry type, so it is not found.
  const row rows[] = {
      {"both", true, true, 0, 'a', 'b'},
      {"Both", true, false, 0, 'a', 0},
      {"BOTH", false, true, 0, 0, 'b'},
      {"FIRST", true, true, static_cast<std::int32_t>(CATALOG_END), 'a', 0},
      {"SECOND", true, true, 1, 0, 'b'},
      {"SECOND", false, true, 0, 0, 'b'},
      {"EMPTY", true, true, 2, 0, 0},
      {"SHORT", true, false, static_cast<std::int32_t>(0x8001C008), 0, 0},
      {"OTHER", true, false, static_cast<std::int32_t>(CATALOG_NOT_FOUND), 0, 0},
      {"NONE", true, false, static_cast<std::int32_t>(CATALOG_NOT_FOUND), 0, 0},
      {"BOTH", false, false, 0, 0, 0},
  };
  for (const row& r : rows) {
    // Zeroed on each pass, so that a first byte of 0 means that the table was not written.
    std::uint8_t t1[256] = {}, t2[256] = {};
    EXPECT_EQ(qis::zgettab(name(r.name), r.want1 ? t1 : nullptr, r.want2 ? t2 : nullptr), r.result) << r.name;
    EXPECT_EQ(t1[0], static_cast<std::uint8_t>(r.got1)) << r.name;
    EXPECT_EQ(t2[0], static_cast<std::uint8_t>(r.got2)) << r.name;
  }
  qis::table_name long_name = name("BOTH");
  long_name.length = 500;  // counts at most 32 characters: "BOTH" and 28 blanks
  std::uint8_t t1[256];
  EXPECT_EQ(qis::zgettab(long_name, t1, nullptr), static_cast<std::int32_t>(CATALOG_NOT_FOUND));
}

namespace {

TEST_F(preferences_test, encoding_names_come_from_the_host_and_preference_values_from_their_key) {
  struct row {
    const char* name;
    const char* shown;
  } rows[] = {
      {"latin1", "latin1"}, {"wlatin1", "wlatin1"}, {"wlatin", "latin1"}, {"utf8", "utf-8"}, {"klingon", ""}};
  // A six-character name of the Windows Latin encoding stands for Latin-1,
  // the seven-character one is itself.
  for (const row& r : rows) {
    char buffer[qis::ENCODING_NAME_BYTES];
    // Starts at -1 so that a length left unset cannot pass for the empty name, which is what an
    // unknown encoding gives together with ST_OK.
    std::int32_t n = -1;
    ASSERT_EQ(qis::qisnlse(nullptr, r.name, static_cast<std::int32_t>(std::strlen(r.name)), buffer, &n),
              ST_OK);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), r.shown) << r.name;
  }
  ASSERT_TRUE(platform::load_registry(host(), "[QIS\\PREFERENCES\\ODS]\nStyle=Journal\nCount=#3\n"));
  struct value_row {
    const char* key;
    const char* value;
    std::int32_t room;
    std::string expected;
  } values[] = {{"ODS", "Style", 100, "Journal"},
                {"ODS", "Style", 4, "Jour"},
                {"ODS", "Missing", 100, ""},
                {"NONE", "Style", 100, ""},
                {nullptr, nullptr, 100, "utf-8"}};  // the session's encoding
  for (const value_row& v : values) {
    char buffer[100];
    // The length carries the room in and the size of the text out. With room for 4, "Journal" is
    // cut to "Jour" and the call still succeeds; a missing key or value also succeeds and gives an
    // empty text.
    std::int32_t n = v.room;
    EXPECT_EQ(qis::qisnlsg(nullptr, v.key, v.value, buffer, &n), ST_OK) << v.value;
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), v.expected)
        << (v.key ? v.key : "") << v.value;
  }
}

}  // namespace
