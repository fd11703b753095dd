// The object system's attribute methods on the output module's own classes,
// loaded as the host loads them: attributes declared as fields of the module
// block, boolean bits, read-only rows and rows answered by a class's
// attribute handler, set and read through the class's fixed cells.
#include <gtest/gtest.h>

#include <string>

#include "host/ids.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/tables.h"
#include "platform/objects/collections.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "platform/objects/object_system.h"
#include "runtime/session.h"

namespace {

using handle = const void*;

constexpr unsigned ENTRY_QISTINI = 12;
constexpr unsigned ENTRY_QISTXT = 21;
constexpr unsigned ENTRY_QISGSM = 27;

argument_item text(std::uint16_t key, const char* t) {
  return make_text_item(key, t, static_cast<std::uint16_t>(std::char_traits<char>::length(t)));
}

argument_item handle_item(std::uint16_t key, handle h) {
  return make_address_item(key, ITEM_TEXT_HANDLE, const_cast<void*>(h));
}

class module_attributes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(h_.load(std::string(KIV_MODULE_DIR) + "/kivqis.so", nullptr), ST_OK);
    platform::install_collections(h_);
    platform::install_statement_class(h_);
    const platform::registered_table* t = h_.table(tables::QIS);
    ASSERT_NE(t, nullptr);
    auto* qistini = reinterpret_cast<qis::session_control_block* (*)(void*)>(t->table[ENTRY_QISTINI]);
    qistxt_ = reinterpret_cast<handle (*)(const char*, std::int32_t)>(t->table[ENTRY_QISTXT]);
    qisgsm_ = reinterpret_cast<void* (*)()>(t->table[ENTRY_QISGSM]);
    session_ = qistini(nullptr);
    ASSERT_NE(session_, nullptr);
    ASSERT_NE(session_->root, nullptr);
  }
  void TearDown() override {
    for (auto o = made_.rbegin(); o != made_.rend(); ++o) call(*o, CELL_DELETE, OM_DELETE, 0, nullptr);
  }

  handle intern(const char* t) { return qistxt_(t, static_cast<std::int32_t>(std::char_traits<char>::length(t))); }

  // Makes an object of family "qis" with the attribute items given after
  // KEY_ATTRIBUTES_FOLLOW; null (and the status in *st) when refused.
  void* make(const char* cls, std::vector<argument_item> attributes, status_t* st = nullptr,
             std::vector<argument_item> construct = {}, const char* family = "qis") {
    std::vector<argument_item> items = {text(KEY_FAMILY, family), text(KEY_CLASS, cls),
                                        make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    items.insert(items.end(), construct.begin(), construct.end());
    if (!attributes.empty()) {
      items.push_back(make_int_item(KEY_ATTRIBUTES_FOLLOW, -1));
      items.insert(items.end(), attributes.begin(), attributes.end());
    }
    status_t s = platform::send_method(session_->root, OM_NEW_INSTANCE, static_cast<std::int32_t>(items.size()),
                                       items.data());
    if (st != nullptr) *st = s;
    void* o = st_failed(s) ? nullptr : items[2].address;
    if (o != nullptr) made_.push_back(o);
    return o;
  }

  static status_t call(void* o, int cell, std::int32_t id, std::int32_t count, argument_item* items) {
    return call_cell(static_cast<object_header*>(o)->cls->cells[cell], o, id, count, items);
  }
  static status_t set(void* o, std::vector<argument_item> items) {
    return call(o, CELL_SET_ATTRIBUTES, OM_SET_ATTRIBUTES, static_cast<std::int32_t>(items.size()), items.data());
  }
  static argument_item get(void* o, std::uint16_t key, status_t* st = nullptr, std::uint16_t type = 0) {
    argument_item i{};
    i.key = key;
    i.type = type;
    status_t s = call(o, CELL_GET_ATTRIBUTES, OM_GET_ATTRIBUTES, 1, &i);
    if (st != nullptr) *st = s;
    return i;
  }

  platform::host h_;
  qis::session_control_block* session_ = nullptr;
  handle (*qistxt_)(const char*, std::int32_t) = nullptr;
  void* (*qisgsm_)() = nullptr;
  std::vector<void*> made_;
};

TEST_F(module_attributes, a_data_object_takes_its_name_and_label_at_creation_and_answers_them) {
  handle name = intern("Sales"), label = intern("Sales by region");
  void* data = make("data", {handle_item(KEY_NAME, name), handle_item(KEY_LABEL, label)});
  ASSERT_NE(data, nullptr);
  argument_item n = get(data, KEY_NAME), l = get(data, KEY_LABEL);
  EXPECT_EQ(n.type, ITEM_TEXT_HANDLE);
  EXPECT_EQ(n.address, name);
  EXPECT_EQ(l.address, label);

  // Also through method dispatch, as module code reads them; one call may
  // set several, and a later set replaces the value.
  handle renamed = intern("Costs");
  EXPECT_EQ(set(data, {handle_item(KEY_NAME, renamed), make_int_item(KEY_PROGRESS, 7)}), ST_OK);
  argument_item both[2] = {argument_item{}, argument_item{}};
  both[0].key = KEY_NAME;
  both[1].key = KEY_PROGRESS;
  EXPECT_EQ(platform::send_method(data, OM_GET_ATTRIBUTES, 2, both), ST_OK);
  EXPECT_EQ(both[0].address, renamed);
  EXPECT_EQ(both[1].type, ITEM_INT);
  EXPECT_EQ(both[1].value, 7);
}

TEST_F(module_attributes, read_only_unknown_and_mistyped_settings_are_refused_and_change_nothing) {
  void* data = make("data", {});
  ASSERT_NE(data, nullptr);
  handle name = intern("Kept");
  ASSERT_EQ(set(data, {handle_item(KEY_NAME, name)}), ST_OK);
  const struct {
    const char* what;
    argument_item item;
    status_t status;
  } cases[] = {
      {"read-only rows count", make_int_item(KEY_ROWS, 99), ST_BAD_ITEM},
      {"a key no row declares", make_int_item(KEY_FUZZ, 1), ST_UNKNOWN_KEY},
      {"a text for a handle", text(KEY_LABEL, "x"), ST_BAD_ITEM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first item is good; the refusal of the second leaves it unset too.
    EXPECT_EQ(set(data, {handle_item(KEY_NAME, intern("Lost")), c.item}), c.status);
    EXPECT_EQ(get(data, KEY_NAME).address, name);
  }
  EXPECT_EQ(get(data, KEY_ROWS).value, 0);
  status_t st = ST_OK;
  argument_item unknown = get(data, KEY_FUZZ, &st);
  EXPECT_EQ(st, ST_UNKNOWN_KEY);
  EXPECT_EQ(unknown.type, 0);

  // An attribute refused at creation: the half-made object is deleted.
  std::size_t live = platform::live_objects(h_);
  EXPECT_EQ(make("data", {make_int_item(KEY_ROWS, 3)}, &st), nullptr);
  EXPECT_EQ(st, ST_BAD_ITEM);
  EXPECT_EQ(platform::live_objects(h_), live);
}

TEST_F(module_attributes, boolean_bits_and_handler_rows_of_a_fact_list) {
  // A fact list belongs to the task's output manager.
  ASSERT_NE(make("manager", {}, nullptr, {text(KEY_NAME, "Facts")}), nullptr);
  status_t made = ST_OK;
  void* facts = make("factoid", {make_boolean_item(KEY_372, true)}, &made);
  ASSERT_NE(facts, nullptr) << std::hex << made;
  argument_item on = get(facts, KEY_372);
  EXPECT_EQ(on.type, ITEM_BOOLEAN);
  EXPECT_EQ(on.boolean.bit, 1);
  EXPECT_EQ(get(facts, KEY_295).boolean.bit, 1);  // contents are on by default
  EXPECT_EQ(set(facts, {make_boolean_item(KEY_372, false), make_int_item(KEY_295, 0)}), ST_OK);
  EXPECT_EQ(get(facts, KEY_372).boolean.bit, 0);
  EXPECT_EQ(get(facts, KEY_295).boolean.bit, 0);

  // KEY_PATH is answered by the class's handler (which only notes that it
  // is no longer served); being read-only, a set never reaches it.
  auto logged = [&] { return h_.area<platform::log_state>().lines[0].size(); };
  const std::size_t before = logged();
  status_t st = ST_FAIL;
  get(facts, KEY_PATH, &st);
  EXPECT_EQ(st, ST_OK);
  EXPECT_EQ(logged(), before + 1);
  EXPECT_EQ(set(facts, {handle_item(KEY_PATH, nullptr)}), ST_BAD_ITEM);
  EXPECT_EQ(logged(), before + 1);
}

// A template's booleans are served by the template's own attribute methods
// (its bit set counts bits from the top of each byte; a boolean is asked
// for as one), never by the host's.
TEST_F(module_attributes, a_template_boolean_goes_through_the_templates_own_methods) {
  void* table = make("table", {}, nullptr, {make_address_item(KEY_STRING_MANAGER, ITEM_OBJECT, qisgsm_())}, "template");
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(set(table, {make_boolean_item(KEY_TMPL_FLAG_421, true)}), ST_OK);
  EXPECT_EQ(get(table, KEY_TMPL_FLAG_421, nullptr, ITEM_BOOLEAN).boolean.bit, 32);  // bit 2: mask 0x20 of byte 0
  ASSERT_EQ(set(table, {make_boolean_item(KEY_TMPL_FLAG_421, false)}), ST_OK);
  EXPECT_EQ(get(table, KEY_TMPL_FLAG_421, nullptr, ITEM_BOOLEAN).boolean.bit, 0);
}

}  // namespace
