// QIS.MANAGER's queries and pass-through: reach queries, agents found by name
// or id, output data sets and destination filters.
#include "tests/output/manager_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace manager_fixture;

// An output-data-set destination that only joins the server.
status_t ds_new(void* object, const method_context* context, std::int32_t, std::int32_t count, argument_item* items) {
  status_t st = call_cell(context->parent->cells[CELL_NEW], object, OM_NEW, count, items);
  if (st_failed(st)) return st;
  argument_item c[4] = {make_address_item(0, ITEM_OBJECT, items[0].address), {}, {}, {}};
  return qis::wobmth(qis::qisggcb(nullptr)->server, nullptr, OM_CONNECT_DEST, 4, c);
}

status_t ds_any(void*, const method_context*, std::int32_t, std::int32_t, argument_item*) { return ST_OK; }

// Ends as agents end: out of the server, then gone.
status_t ds_end(void* object, const method_context*, std::int32_t, std::int32_t, argument_item*) {
  qis::server_block* sb = qis::server_of(qis::qisggcb(nullptr)->server);
  for (qis::destination_record* r = sb->destinations.next; r != nullptr; r = r->next)
    if (r->object == object) {
      argument_item leave = make_int_item(0, r->id);
      qis::wobmth(qis::qisggcb(nullptr)->server, nullptr, OM_DISCONNECT_DEST, 1, &leave);
      break;
    }
  return call_cell(static_cast<object_header*>(object)->cls->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
}

TEST_F(manager_test, reach_queries_answer_by_kinds_names_and_patterns) {
  open("RECORD");   // kind 0x10000
  open("LISTING");  // kind 0x10
  void* m = new_manager();
  struct query_case {
    const char* what;
    std::vector<argument_item> state;
    bool reached;
  };
  const std::string long_pattern(300, '*');
  const query_case cases[] = {
      {"default kinds", {}, true},
      {"listing kind", {long_item_of(KEY_DEST, 0x10)}, true},
      {"kind 4 only", {long_item_of(KEY_DEST, 0x4)}, false},
      {"kind 4 inverted", {long_item_of(KEY_DEST, 0x4), make_boolean_item(KEY_INVERT, true)}, true},
  };
  for (const query_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<argument_item> items = c.state;
    items.push_back(txt(KEY_NAME, "Table"));
    items.push_back(make_int_item(KEY_2532, 0));
    ASSERT_EQ(qis::wobmth(m, nullptr, OM_QUERY_LIST, static_cast<std::int32_t>(items.size()), items.data()), ST_OK);
    EXPECT_EQ(items.back().type, ITEM_BOOLEAN);
    EXPECT_EQ(items.back().boolean.bit != 0, c.reached);
  }
  // A complemented mask stays complemented for the later queries of the
  // same call.
  std::vector<argument_item> twice = {long_item_of(KEY_DEST, 0x4), make_boolean_item(KEY_INVERT, true),
                                      txt(KEY_NAME, "Table"),      make_int_item(KEY_2532, 0),
                                      txt(KEY_NAME, "Table"),      make_int_item(KEY_2386, 0)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_QUERY_LIST, static_cast<std::int32_t>(twice.size()), twice.data()), ST_OK);
  EXPECT_NE(twice[3].boolean.bit, 0);
  EXPECT_NE(twice[5].boolean.bit, 0);
  // A pattern over 256 characters is refused: logged, the producer goes on,
  // the query item is left as it was.
  std::vector<argument_item> refused = {make_text_item(KEY_3103, long_pattern.data(), 300), make_int_item(KEY_2532, 7)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_QUERY_LIST, 2, refused.data()), ST_OK);
  EXPECT_EQ(refused[1].type, ITEM_INT);
  EXPECT_EQ(refused[1].value, 7);
}

TEST_F(manager_test, agents_are_found_by_name_or_id_and_the_image_type_is_the_managers_own_copy) {
  const std::int32_t id = open("RECORD");
  void* m = new_manager();
  argument_item by_name[2] = {txt(0, "RECORD"), object(0, nullptr)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_GET_QIA, 2, by_name), ST_OK);
  EXPECT_NE(by_name[1].address, nullptr);
  argument_item by_id[2] = {long_item_of(0, id), object(0, nullptr)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_GET_QIA, 2, by_id), ST_OK);
  EXPECT_EQ(by_id[1].address, by_name[1].address);
  argument_item none[2] = {long_item_of(0, -1), object(0, nullptr)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_GET_QIA, 2, none), ST_OK);
  EXPECT_EQ(none[1].address, nullptr);

  argument_item answer[1] = {};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_QUERY, 1, answer), ST_OK);
  EXPECT_EQ(answer[0].counted.length, 0);  // no HTML destination connected
  session->session_flags |= 0x2;
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_QUERY, 1, answer), ST_OK);
  session->session_flags &= ~0x2u;
  ASSERT_EQ(answer[0].counted.length, 3);
  EXPECT_EQ(std::string(static_cast<const char*>(answer[0].counted.address), 3), "GIF");
  EXPECT_EQ(answer[0].counted.address, qis::output_manager_of(m)->image_answer);
}

TEST_F(manager_test, an_output_data_set_request_opens_ds_and_gives_the_callers_item_back) {
  platform::define_host_class(
      host(), "DS", "QIA", 8,
      {{OM_NEW, &ds_new}, {OM_PRESENTATION, &ds_any}, {OM_DATASET, &ds_any}, {OM_QIA_458, &ds_end}});
  void* m = new_manager();
  argument_item items[2] = {handle(0, "Out"), txt(KEY_LABEL, "the output data set")};
  const argument_item given = items[0];
  EXPECT_EQ(qis::wobmth(m, nullptr, OM_DATASET, 2, items), ST_OK);
  EXPECT_EQ(items[0].key, given.key);
  EXPECT_EQ(items[0].type, given.type);
  EXPECT_EQ(items[0].address, given.address);
  // The DS destination was opened for it.
  EXPECT_EQ(qis::server_of(server)->destinations.next != nullptr, true);
}

// A destination filter applies to what comes after it: the step begins and
// its pending titles and page go out first, to every destination.
TEST_F(manager_test, a_destination_filter_begins_the_step_and_sends_what_is_pending_first) {
  open("RECORD");
  void* m = new_manager();
  ASSERT_EQ(title(m, 1, "Class"), ST_OK);
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_PAGE, 0, nullptr), ST_OK);
  EXPECT_TRUE(events().empty());
  argument_item dest = txt(KEY_DEST, "LISTING");
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_DEST, 1, &dest), ST_OK);
  EXPECT_EQ(events(), (strings{"init Print", "node_added Print", "titles Class", "page"}));
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_DEST, 0, nullptr), ST_OK);
}

// Agents are looked up in the server's list as it is now, not from the
// record the manager was given when it connected.
TEST_F(manager_test, agents_are_found_among_the_destinations_open_now) {
  const std::int32_t record = open("RECORD");
  open("LISTING");
  void* m = new_manager();
  ASSERT_NE(qis::output_manager_of(m)->destinations, nullptr);
  ASSERT_EQ(close(record), ST_OK);
  argument_item gone[2] = {txt(0, "RECORD"), object(0, nullptr)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_GET_QIA, 2, gone), ST_OK);
  EXPECT_EQ(gone[1].address, nullptr);
  argument_item listing[2] = {txt(0, "LISTING"), object(0, nullptr)};
  ASSERT_EQ(qis::wobmth(m, nullptr, OM_GET_QIA, 2, listing), ST_OK);
  EXPECT_NE(listing[1].address, nullptr);
}

}  // namespace
