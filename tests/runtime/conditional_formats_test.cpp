// Conditional format lists: append and first-true-wins evaluation after
// resolution, dropped entries, printing to a line writer, copy and free,
// and persistence through a reopened item store with damaged streams.
#include "runtime/conditional_formats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/item_store_services.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/types.h"
#include "host/where_node.h"
#include "host/where_table.h"
#include "platform/messages.h"
#include "platform/objects/object_system.h"
#include "platform/supervisor/options.h"
#include "platform/pools.h"
#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/string_tables.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "tests/runtime/qis_fixture.h"

namespace {

using qis::conditional_format;
using qis::string_table_record;
using qis::tag_stream;
using qis::text_handle;
using qis_fixture::where_module;

// Stand-ins under family "cftest":
//   writer  a line list: every OM_ADD item is recorded ("<-2>" for a control
//           item); after fail_after further adds every add fails
//   style   adds "style#N" to a writer for OM_WRITE_SOURCE; persists N
std::vector<std::string> written;
// -1 means no failure. A value of 1 lets one add through and drops to 0, where it stays, so all
// later adds fail until a test or SetUp sets it again.
int fail_after = -1;

// A refused add is not recorded, so written holds exactly what got through before the failure.
status_t writer_add(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  if (count != 1) return ST_TOO_FEW_ITEMS;
  if (fail_after == 0) return ST_FAIL;
  if (fail_after > 0) --fail_after;
  if (items[0].type == ITEM_INT)
    written.push_back("<" + std::to_string(items[0].value) + ">");
  else
    written.emplace_back(static_cast<const char*>(items[0].counted.address), items[0].counted.length);
  return ST_OK;
}

// Lies inside the object at the class's module_block_offset, where the methods reach it through
// module_block and the fixture by pointer arithmetic.
struct style_block {
  std::int32_t number;
};

// Writes to the object passed in the first item by sending it OM_ADD, so a style's text lands in
// the same line list as the text around it.
status_t style_source(void* object, const method_context* context, std::int32_t, std::int32_t count,
                      argument_item* items) {
  if (count < 3) return ST_TOO_FEW_ITEMS;
  std::string t = "style#" + std::to_string(module_block<style_block>(object, context)->number);
  // The item points into the local string, so the receiver has to copy the text during the call,
  // as writer_add does.
  argument_item text = make_text_item(0, t.data(), static_cast<std::uint16_t>(t.size()));
  return qis::wobmth(items[0].address, nullptr, OM_ADD, 1, &text);
}

// Writes the number as a single integer. style_restore must read back exactly that, or whatever
// follows the style in the stream would be read from the wrong place.
status_t style_persist(void* object, const method_context* context, std::int32_t, std::int32_t count,
                       argument_item* items) {
  if (count < 2) return ST_TOO_FEW_ITEMS;
  return host::xyswrit(items[0].address, "i", module_block<style_block>(object, context)->number);
}

// Here the first item is the tag_stream being read, not the token that style_persist writes to. If
// the read fails, the number stays as it was and the caller gets ST_RESTORE_FAILED.
status_t style_restore(void* object, const method_context* context, std::int32_t, std::int32_t count,
                       argument_item* items) {
  if (count < 2) return ST_TOO_FEW_ITEMS;
  std::uint32_t n = 0;
  if (st_failed(qis::read_u32(static_cast<tag_stream*>(items[0].address), &n))) return ST_RESTORE_FAILED;
  module_block<style_block>(object, context)->number = static_cast<std::int32_t>(n);
  return ST_OK;
}

// Serves as the module entry for the family: it matches the counted class name and fills a
// definition for define_class. Names other than writer and style answer ST_NOT_IN_MODULE.
status_t entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  qis::class_definition d{};
  if (name == "writer") {
    static const qis::class_declaration decl{"CFTEST", "WRITER", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0,
                                             0,        0};
    static const method_declaration_row rows[] = {{.method_id = OM_ADD}};
    static const qis::method_to_bind binds[] = {{OM_ADD, &writer_add, BIND_INSTANCE_METHOD}};
    // The writer needs no state of its own, because writer_add keeps its lines in the global
    // vector.
    d = {&decl, rows, {}, 8, {}, binds};
  } else if (name == "style") {
    static const qis::class_declaration decl{"CFTEST", "STYLE", "BASE.OBJECT", nullptr, false, 0, 3, 3, 0,
                                             0,        0};
    static const method_declaration_row rows[] = {{.method_id = OM_WRITE_SOURCE},
                                                  {.method_id = OM_PERSIST_YOURSELF},
                                                  {.method_id = OM_RESTORE_YOURSELF}};
    static const qis::method_to_bind binds[] = {{OM_WRITE_SOURCE, &style_source, BIND_INSTANCE_METHOD},
                                                {OM_PERSIST_YOURSELF, &style_persist, BIND_INSTANCE_METHOD},
                                                {OM_RESTORE_YOURSELF, &style_restore, BIND_INSTANCE_METHOD}};
    d = {&decl, rows, {}, sizeof(style_block), {}, binds};
  } else {
    return ST_NOT_IN_MODULE;
  }
  return qis::define_class(r, d);
}

// The record the conditions are evaluated against: X numeric, C 8 characters.
struct row {
  // x takes bytes 0 to 7 and c bytes 8 to 15. bind hands out these offsets as constants, so moving
  // a field means changing bind as well.
  double x;
  char c[8];
};

// Callback for qisresf that ties a name in a condition to its place in row. Upper and lower case
// are treated alike. Any name but X and C gives ST_NOT_FOUND, which the tests use through "nosuch"
// to make an entry fail.
status_t bind(where_node* leaf, void*) {
  std::string n(leaf->name.name, static_cast<std::size_t>(leaf->name.name_length));
  for (char& ch : n) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (n != "X" && n != "C") return ST_NOT_FOUND;
  const bool x = n == "X";
  // The sign tells the types apart: -8 for the numeric X, 8 for the character C. Both occupy 8
  // bytes.
  leaf->length_attribute = x ? -8 : 8;
  leaf->name.value_length = 8;
  leaf->name.offset = x ? 0 : 8;
  leaf->name.variable_number = x ? 1 : 2;
  return ST_OK;
}

// The text is blank-padded and has no NUL, as a fixed character field needs: "abc" becomes "abc"
// and five blanks. Text beyond eight characters is cut, so it cannot run past the field.
row make_row(double x, const char* c = "") {
  row r{x, {}};
  std::memset(r.c, ' ', 8);
  std::memcpy(r.c, c, std::min<std::size_t>(8, std::strlen(c)));
  return r;
}

// Gives each test a fresh store, condition parser, pool and writer, with helpers that build a
// list, print it, evaluate it and pass it through the store. Outcomes come back as strings, so a
// test can compare a whole result at once.
class formats_test : public qis_test {
 protected:
  qis_fixture::test_store store;
  where_module where;
  host_pool* pool = nullptr;
  void* manager = nullptr;
  void* writer = nullptr;
  std::vector<void*> styles;

  void SetUp() override {
    qis_test::SetUp();
    // The family has to be registered before make asks for the writer below, since that request is
    // answered by entry.
    platform::register_module_entry(host(), "cftest", &entry);
    written.clear();
    fail_after = -1;
    manager = qis::qisgsm();
    // make sends its request to the root object of this block, so it has to exist before the first
    // object is created.
    ASSERT_NE(qis::qisggcb(nullptr), nullptr);
    ASSERT_EQ(store.start(host()), ST_OK);
    ASSERT_EQ(store.create(), ST_OK);
    ASSERT_EQ(where.start(host()), ST_OK);
    pool = platform::create_pool(host(), nullptr, "formats", false);
    writer = make("writer");
  }
  void TearDown() override {
    // The writer is deleted while the object system is still running; the base class takes that
    // down last.
    remove(writer);
    where.stop(host());
    store.stop(host());
    platform::delete_pool(host(), pool);
    qis_test::TearDown();
  }
  static task_control_record* owner() { return where_module::owner(); }
  // Calls the class's delete cell directly. Null is accepted, so TearDown also works when SetUp
  // stopped before creating the writer.
  static void remove(void* o) {
    if (o != nullptr)
      call_cell(static_cast<object_header*>(o)->cls->cells[CELL_DELETE], o, OM_DELETE, 0, nullptr);
  }
  // Asks the root object for a new instance by family and class name. The new object's address
  // comes back in the third item.
  void* make(const char* cls) {
    argument_item items[3] = {make_text_item(KEY_FAMILY, "cftest", 6),
                              make_text_item(KEY_CLASS, cls, static_cast<std::uint16_t>(std::strlen(cls))),
                              make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    EXPECT_EQ(qis::wobmth(qis::qisggcb(nullptr)->root, nullptr, OM_NEW_INSTANCE, 3, items), ST_OK);
    return items[2].address;
  }
  // The number is written straight into the object's block, as creation takes no argument for it.
  void* style(std::int32_t number) {
    void* s = make("style");
    auto* o = static_cast<object_header*>(s);
    reinterpret_cast<style_block*>(static_cast<char*>(s) + o->cls->module_block_offset)->number = number;
    return s;
  }
  static std::int32_t style_number(void* s) {
    auto* o = static_cast<object_header*>(s);
    return reinterpret_cast<style_block*>(static_cast<char*>(s) + o->cls->module_block_offset)->number;
  }
  text_handle name(const char* t) {
    return qis::qisstxt(manager, t, static_cast<std::int32_t>(std::strlen(t)));
  }
  // Empty text stands for an absent condition or expression and gives null, which lets the tables
  // of cases use "" for both.
  static where_node* tree(const std::string& text) {
    return text.empty() ? nullptr : where_module::parse(text);
  }
  // Appends one entry. The trees and the style then belong to the list, and qisdelf releases them
  // with it, so tests do not free them separately.
  void add(conditional_format** list, const std::string& condition, const std::string& expression,
           const char* as_name = nullptr, void* as_style = nullptr) {
    ASSERT_EQ(qis::qissetf(list, pool, tree(condition), tree(expression), as_name ? name(as_name) : nullptr,
                           as_style),
              ST_OK);
  }
  std::int32_t count(const conditional_format* list) {
    std::int32_t n = 0;
    for (; list != nullptr; list = list->next) ++n;
    return n;
  }
  // Prints the list through the writer and joins the recorded items with "|". Clearing written
  // first keeps an earlier print out of the result.
  std::string say(conditional_format* list, status_t* st = nullptr) {
    written.clear();
    status_t s = qis::qissayf(owner(), list, writer, manager, 200);
    if (st != nullptr) *st = s;
    std::string out;
    for (const auto& w : written) out += (out.empty() ? "" : "|") + w;
    return out;
  }
  // Outcome of qisgetf for one row: "as NAME/style#N", "into TEXT", "into cleared" or "none".
  std::string get(conditional_format* list, const row& r) {
    where_node result{};
    // 99 is a marker. A matching entry without an expression sets the value to 0, and that is how
    // "into cleared" is recognised below.
    result.litn.value = 99;
    text_handle n = nullptr;
    void* s = nullptr;
    // A return of 0 means that no entry matched, so the outputs are not looked at.
    if (qis::qisgetf(list, &r, &result, &n, &s) == 0) return "none";
    if (n != nullptr || s != nullptr)
      return "as " + (n ? text(n) : std::string()) + (s ? "/style#" + std::to_string(style_number(s)) : "");
    if (result.litn.value == 0) return "into cleared";
    return "into " + std::string(result.litc.text, static_cast<std::size_t>(result.litc.length));
  }
  // Opens the string table stored beside the list under the store's root. The tests pass 2 when
  // writing and 1 when reading.
  string_table_record* table(std::int32_t mode) {
    argument_item items[4] = {make_result_item(), make_address_item(0, ITEM_ADDRESS, store.root),
                              make_text_item(0, "_strings_", 9), make_int_item(0, mode)};
    qis::wobmth(manager, nullptr, OM_STRING_TABLE, 4, items);
    return static_cast<string_table_record*>(items[0].address);
  }
  void release(string_table_record* t) {
    if (t == nullptr) return;
    argument_item item = make_address_item(0, ITEM_ADDRESS, t);
    qis::wobmth(manager, nullptr, OM_DEL_STRING_TABLE, 1, &item);
  }
  // Writes the list and its string table, closes both and reopens the store, so that a later
  // restore reads stored data and not something left in memory. If writing fails, that status is
  // answered in preference to the one from reopening.
  status_t persist(conditional_format* list) {
    string_table_record* t = table(2);
    void* token = nullptr;
    status_t st = host::xysopen(store.root, &token, "formats", 7, nullptr, 16, 2, nullptr);
    if (st_failed(st)) return st;
    st = qis::qissgpf(list, pool, token, t);
    host::xysclos(token, 1);
    release(t);
    status_t reopened = store.reopen(qis_fixture::STORE_UPDATE_OPEN);
    return st_failed(st) ? st : reopened;
  }
  // Reads the list back from the store. With bytes given, they replace the content of the opened
  // stream while the string table still comes from the store, so only the list's own data is
  // damaged.
  status_t restore(conditional_format** list, const std::string* bytes = nullptr) {
    string_table_record* t = table(1);
    void* token = nullptr;
    tag_stream s{};
    status_t st = host::xysopen(store.root, &token, "formats", 7, nullptr, 16, 0x40001, &s);
    if (st_failed(st)) return st;
    s.generations = 0;
    if (bytes != nullptr) {
      // The stream only borrows the bytes, so the caller's string must live until the restore
      // returns.
      s.content = reinterpret_cast<const std::uint8_t*>(bytes->data());
      s.content_length = static_cast<std::uint32_t>(bytes->size());
    }
    st = qis::qissgrf(list, pool, &s, t);
    host::xysclos(token, 0);
    release(t);
    return st;
  }
};

TEST_F(formats_test, the_first_true_condition_in_list_order_decides) {
  void* big_style = style(7);
  conditional_format* list = nullptr;
  add(&list, "x > 10", "", "big", big_style);
  add(&list, "x > 5", "", "medium");
  add(&list, "x > 0", "'small'");
  add(&list, "x < 0", "");
  add(&list, "", "'never'");  // no condition: never matches
  ASSERT_EQ(count(list), 5);
  EXPECT_EQ(list->next->previous, list);
  std::int32_t longest = -1;
  // Four of the five entries count, since the last has no condition. The longest text is 5
  // characters, as in 'small'.
  EXPECT_EQ(qis::qisresf(owner(), list, &bind, nullptr, &longest, 1), 4);
  EXPECT_EQ(longest, 5);

  // 20 satisfies the first three conditions and takes the first. -1 reaches the entry that has
  // neither name nor expression, and 0 satisfies none of the strict comparisons.
  const struct {
    double x;
    const char* outcome;
  } cases[] = {
      {20, "as big/style#7"}, {7, "as medium"}, {3, "into small"}, {-1, "into cleared"}, {0, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(get(list, make_row(c.x)), c.outcome) << c.x;

  // With the debug switch "formats" on, each condition tried is reported first.
  platform::set_option(host(), 4163, "formats");
  EXPECT_EQ(get(list, make_row(7)), "as medium");
  const auto& log = host().area<platform::log_state>().lines[0];
  // For 7 the first condition fails and the second holds, so evaluation stops there and these two
  // conditions are the last lines of the log.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "WHERE " + where_module::print(list->condition));
  EXPECT_EQ(log.back(), "WHERE " + where_module::print(list->next->condition));
  platform::clear_option(host(), 4163);

  EXPECT_EQ(qis::qisdelf(owner(), &list, pool), nullptr);
  EXPECT_EQ(list, nullptr);
  // No block left in the pool shows that the entries and their trees have all been given back.
  EXPECT_EQ(platform::pool_blocks(pool), 0u);
}

TEST_F(formats_test, entries_that_do_not_resolve_lose_their_trees_and_never_match) {
  conditional_format* list = nullptr;
  add(&list, "x > 0", "x + 1");         // numeric "into": message 580/172, dropped
  add(&list, "nosuch > 0", "", "bad");  // condition does not resolve: reported, dropped
  add(&list, "", "nosuch || 'a'");      // expression fails without a condition: the count stays
  add(&list, "x > -5", "c");
  // Counting the earlier messages first lets the checks below look only at those raised by this
  // resolution.
  const std::size_t raised = host().area<platform::message_state>().raised.size();
  std::int32_t longest = -1;
  // Only the last entry still has a usable condition. Its expression is the field C, hence the
  // longest length of 8.
  EXPECT_EQ(qis::qisresf(owner(), list, &bind, nullptr, &longest, 1), 1);
  EXPECT_EQ(longest, 8);
  const auto& messages = host().area<platform::message_state>().raised;
  ASSERT_EQ(messages.size(), raised + 3);
  EXPECT_EQ(messages[raised].set, 580);
  EXPECT_EQ(messages[raised].number, 172);
  EXPECT_NE(messages[raised + 1].status, 0u) << "the failed condition is reported";
  EXPECT_NE(messages[raised + 2].status, 0u) << "the failed expression is reported";
  // The loop stops before the last entry, which is the good one and keeps its trees.
  for (const conditional_format* e = list; e->next != nullptr; e = e->next) {
    EXPECT_EQ(e->condition, nullptr);
    EXPECT_EQ(e->expression, nullptr);
  }
  EXPECT_EQ(get(list, make_row(3, "abc")), "into abc     ");
  qis::qisdelf(owner(), &list, pool);

  // Without the report flag nothing is reported.
  add(&list, "nosuch = 1", "", "bad");
  // The length output may be null when the caller does not need it.
  EXPECT_EQ(qis::qisresf(owner(), list, &bind, nullptr, nullptr, 0), 0);
  EXPECT_EQ(host().area<platform::message_state>().raised.size(), raised + 3);
  qis::qisdelf(owner(), &list, pool);
}

TEST_F(formats_test, lists_print_as_source_text_with_line_controls_between_entries) {
  // The expected texts come from the same printer the conditions go through, so the test fixes the
  // layout of a list and not the spelling of a condition.
  const std::string a = where_module::print(tree("x > 10")), b = where_module::print(tree("x > 0"));
  const std::string small = where_module::print(tree("'small'"), true);
  struct print_case {
    const char* what;
    std::vector<std::vector<std::string>> entries;  // condition, expression, name, style number
    std::string expected;
  };
  // The controls appear only with several entries: <-2> goes before each entry, and <-5> with a
  // comma goes between two. Braces surround a style whether or not a name comes before it.
  const std::vector<print_case> cases = {
      {"empty list", {}, ""},
      {"one entry: no controls", {{"x > 10", "", "big", ""}}, a + "|as|big"},
      {"style without a name", {{"x > 10", "", "", "3"}}, a + "|as|{|style#3|}"},
      {"name and style", {{"x > 10", "", "big", "4"}}, a + "|as|big|{|style#4|}"},
      {"three entries: two separators",
       {{"x > 10", "", "big", ""}, {"x > 0", "'small'", "", ""}, {"x > 10", "", "", "5"}},
       "<-2>|" + a + "|as|big|<-5>|,|<-2>|" + b + "|into|" + small + "|<-5>|,|<-2>|" + a + "|as|{|style#5|}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    conditional_format* list = nullptr;
    for (const auto& e : c.entries)
      add(&list, e[0], e[1], e[2].empty() ? nullptr : e[2].c_str(),
          e[3].empty() ? nullptr : style(std::stoi(e[3])));
    // Starting from a failure means that the ST_OK checked below must have come from the call.
    status_t st = ST_FAIL;
    EXPECT_EQ(say(list, &st), c.expected);
    EXPECT_EQ(st, ST_OK);
    qis::qisdelf(owner(), &list, pool);
  }
  // A failing add ends the output with its status.
  conditional_format* list = nullptr;
  add(&list, "x > 10", "", "big");
  // One add succeeds, so the condition is written and the "as" after it is refused. Printing stops
  // there and passes on the writer's status.
  fail_after = 1;
  status_t st = ST_OK;
  EXPECT_EQ(say(list, &st), a);
  EXPECT_EQ(st, ST_FAIL);
  qis::qisdelf(owner(), &list, pool);
}

TEST_F(formats_test, a_copy_has_its_own_trees_and_both_lists_free_without_a_double_delete) {
  conditional_format* list = nullptr;
  add(&list, "x > 10", "", "big", style(1));
  add(&list, "x > 0", "'small'");
  // Counted with the style alive, so the checks below can tell which of the two lists deletes it.
  const std::size_t live = platform::live_objects(host());
  conditional_format* copy = nullptr;
  ASSERT_EQ(qis::qiscpyf(pool, list, &copy), ST_OK);
  ASSERT_EQ(count(copy), 2);
  EXPECT_EQ(copy->next->previous, copy);
  // Separate trees matter because resolving writes into the leaves: bind fills in offsets and
  // lengths in place. The name and the style, by contrast, are shared with the source.
  EXPECT_NE(copy->condition, list->condition);
  EXPECT_NE(copy->next->expression, list->next->expression);
  EXPECT_EQ(copy->name, list->name);
  EXPECT_EQ(copy->style, list->style);
  EXPECT_EQ(say(copy), say(list));
  EXPECT_EQ(qis::qisresf(owner(), copy, &bind, nullptr, nullptr, 1), 2);
  EXPECT_EQ(get(copy, make_row(3)), "into small");

  // The copy goes first, while its source still needs the style. Deleting the source afterwards
  // lowers the count of live objects by exactly one.
  qis::qisdelf(owner(), &copy, pool);
  EXPECT_EQ(platform::live_objects(host()), live) << "the copy leaves the style to its source";
  qis::qisdelf(owner(), &list, pool);
  EXPECT_EQ(platform::live_objects(host()), live - 1);
  EXPECT_EQ(platform::pool_blocks(pool), 0u);

  // Copying an empty list succeeds and gives an empty list.
  EXPECT_EQ(qis::qiscpyf(pool, nullptr, &copy), ST_OK);
  EXPECT_EQ(copy, nullptr);
}

TEST_F(formats_test, lists_round_trip_through_a_reopened_store) {
  const struct {
    const char* what;
    std::vector<std::vector<std::string>> entries;
  } cases[] = {
      {"empty list", {}},
      {"as entries and an into entry",
       {{"x > 10", "", "big", "8"},
        {"c = 'abc'", "", "medium", ""},
        {"x > 0", "'small' || c", "", ""},
        {"x > 20", "", "", "9"}}},
      {"into entry without an expression", {{"x < 0", "", "", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    conditional_format* list = nullptr;
    for (const auto& e : c.entries)
      add(&list, e[0], e[1], e[2].empty() ? nullptr : e[2].c_str(),
          e[3].empty() ? nullptr : style(std::stoi(e[3])));
    // The list is printed before it is stored. The same text must come out of the stored list and
    // of the one in memory, which shows that writing does not alter the original.
    const std::string printed = say(list);
    ASSERT_EQ(persist(list), ST_OK);
    EXPECT_EQ(say(list), printed) << "the list in memory keeps its texts";
    conditional_format* back = reinterpret_cast<conditional_format*>(&back);  // overwritten by the restore
    ASSERT_EQ(restore(&back), ST_OK);
    EXPECT_EQ(count(back), static_cast<std::int32_t>(c.entries.size()));
    EXPECT_EQ(say(back), printed);
    if (!c.entries.empty()) {
      // Every entry in these cases has a condition, so the number resolved must equal the number
      // of entries.
      EXPECT_EQ(qis::qisresf(owner(), back, &bind, nullptr, nullptr, 1), count(back));
      qis::qisresf(owner(), list, &bind, nullptr, nullptr, 1);
      // 25 and 15 match the first entry of the long list and compare its restored style number. 3
      // falls through to the comparison of C with 'abc', and -2 reaches the x < 0 entry of the
      // last case.
      for (double x : {25.0, 15.0, 3.0, -2.0})
        EXPECT_EQ(get(back, make_row(x, "abc")), get(list, make_row(x, "abc"))) << x;
    }
    qis::qisdelf(owner(), &back, pool);
    qis::qisdelf(owner(), &list, pool);
    EXPECT_EQ(platform::pool_blocks(pool), 0u);
  }
}

TEST_F(formats_test, damaged_streams_give_a_bad_stream_and_keep_the_entries_before) {
  conditional_format* list = nullptr;
  add(&list, "x > 10", "", "big", style(2));
  add(&list, "x > 0", "'small'");
  ASSERT_EQ(persist(list), ST_OK);
  qis::qisdelf(owner(), &list, pool);
  const std::string good = store.bytes("formats");
  // The offsets patched below and the cut of ten bytes from the end need a stream at least this
  // long.
  ASSERT_GT(good.size(), 40u);
  // Copies the good stream with one byte replaced. As the cases use it, the count fills the first
  // two bytes, and within the first entry the name index is at 4, the style flag at 6 and the
  // object tag at 8.
  auto with = [&](std::size_t at, std::uint8_t v) {
    std::string b = good;
    b[at] = static_cast<char>(v);
    return b;
  };
  // Taken after the list and its style are gone, so every case must return to this number even
  // when a style was restored before the damage was met.
  const std::size_t live = platform::live_objects(host());
  const struct {
    const char* what;
    std::string bytes;
    // Entries read completely before the damage stay in the list. A count of 3 over two entries
    // keeps both and fails on the third.
    std::int32_t kept;
  } cases[] = {
      {"empty", "", 0},
      {"cut after the count", good.substr(0, 2), 0},
      {"style flag not 0 or 1", with(6, 2), 0},
      {"name index past the table", with(4, 9), 0},
      {"wrong object tag", with(8, 0x55), 0},
      {"cut inside the second entry", good.substr(0, good.size() - 10), 1},
      {"count beyond the entries", with(0, 3), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    conditional_format* back = nullptr;
    EXPECT_EQ(restore(&back, &c.bytes), ST_BAD_STREAM);
    EXPECT_EQ(count(back), c.kept);
    // The caller still owns the partial list after a failure and has to delete it.
    qis::qisdelf(owner(), &back, pool);
    EXPECT_EQ(platform::pool_blocks(pool), 0u);
    EXPECT_EQ(platform::live_objects(host()), live);
  }
}

}  // namespace

namespace {

TEST_F(formats_test, a_pool_that_refuses_the_entry_gives_no_memory) {
  conditional_format* list = nullptr;
  add(&list, "x > 0", "'a'");
  ASSERT_EQ(persist(list), ST_OK);
  qis::qisdelf(owner(), &list, pool);
  // The condition is parsed before the pool is told to refuse, so the refusal falls on the entry
  // itself.
  where_node* condition = tree("x > 1");
  const std::string bytes = store.bytes("formats");
  auto& pools = host().area<platform::pool_state>();
  // 0 makes the pool refuse the next request, and -1 further down returns it to normal before the
  // cleanup.
  pools.fail_after = 0;
  EXPECT_EQ(qis::qissetf(&list, pool, condition, nullptr, nullptr, nullptr), ST_NO_MEMORY);
  EXPECT_EQ(list, nullptr);
  conditional_format* back = nullptr;
  // No string table is opened, because the result under test is the refused allocation and not the
  // lookup of a name.
  string_table_record* t = nullptr;
  tag_stream s{};
  s.content = reinterpret_cast<const std::uint8_t*>(bytes.data());
  s.content_length = static_cast<std::uint32_t>(bytes.size());
  EXPECT_EQ(qis::qissgrf(&back, pool, &s, t), ST_NO_MEMORY);
  pools.fail_after = -1;
  EXPECT_EQ(back, nullptr);
  // A failed qissetf does not take over the tree, so the test has to free it here.
  host::xowrfret(owner(), &condition);
}

}  // namespace
