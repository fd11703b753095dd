// Persistence, replay and dump of QIS.DATA: copies of the columns into an
// item store and back, the level and row-count rules, older and damaged
// column streams, the replay of saved formats, the dump to the log, and
// the printing and overriding of column properties.
#include "data/data_persistence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/object_records.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "runtime/persistence.h"
#include "runtime/string_tables.h"
#include "tests/data/data_fixture.h"

namespace {

using qis::data_column;

// Family "pdtest": "target" answers KEY_DOC_COPY with doc_copy; "list"
// collects what OM_ADD sends it.
inline bool doc_copy = false;
// Holds one inner list for each OM_ADD, shared by all "list" objects and therefore emptied in
// SetUp.
inline std::vector<std::vector<argument_item>> listed;

status_t target_attributes(void*, const method_context*, std::int32_t, std::int32_t count,
                           argument_item* items) {
  // True is written as -1, not 1. Items with other keys are left as they came, and the status is
  // ST_OK either way.
  for (std::int32_t i = 0; i < count; ++i)
    if (items[i].key == KEY_DOC_COPY) items[i].boolean.bit = doc_copy ? -1 : 0;
  return ST_OK;
}

status_t list_add(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  // Copies the items but not what they point at, so the texts and handles in them are usable only
  // while the sender's data lives.
  listed.emplace_back(items, items + count);
  return ST_OK;
}

status_t pdtest_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  // The name is built from a pointer and a length, so nothing here relies on a terminator.
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  qis::class_definition d{};
  if (name == "target") {
    // The declaration, rows and binds are static because the definition refers to them by address,
    // and only the definition itself is local to this call.
    static const qis::class_declaration decl{"PDTEST", "TARGET", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0,
                                             0,        0};
    static const method_declaration_row rows[] = {{.method_id = OM_GET_ATTRIBUTES}};
    static const qis::method_to_bind binds[] = {
        {OM_GET_ATTRIBUTES, &target_attributes, BIND_INSTANCE_METHOD}};
    d = {&decl, rows, {}, 8, {}, binds};
  } else if (name == "list") {
    static const qis::class_declaration decl{"PDTEST", "LIST", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0,
                                             0,        0};
    static const method_declaration_row rows[] = {{.method_id = OM_ADD}};
    static const qis::method_to_bind binds[] = {{OM_ADD, &list_add, BIND_INSTANCE_METHOD}};
    d = {&decl, rows, {}, 8, {}, binds};
  } else {
    return ST_NOT_IN_MODULE;
  }
  return qis::define_class(r, d);
}

// Adds an item store to persist into and remembers the objects made through data() and object(),
// so a test need not destroy them.
class data_persistence_test : public data_test {
 protected:
  void SetUp() override {
    data_test::SetUp();
    doc_copy = false;
    listed.clear();
    platform::register_module_entry(host(), "pdtest", &pdtest_entry);
    ASSERT_EQ(store_.start(host()), ST_OK);
    ASSERT_EQ(store_.create(), ST_OK);
  }
  void TearDown() override {
    // Objects go first, while the store and the session they were used with are still running. A
    // test that destroys one itself must take it out of the list beforehand.
    for (void* o : objects_) destroy(o);
    store_.stop(host());
    data_test::TearDown();
  }
  void* object(const char* cls) {
    argument_item make[3] = {make_text_item(KEY_FAMILY, "pdtest", 6),
                             make_text_item(KEY_CLASS, cls, static_cast<std::uint16_t>(std::strlen(cls))),
                             make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    EXPECT_EQ(qis::wobmth(session_->root, nullptr, OM_NEW_INSTANCE, 3, make), ST_OK);
    objects_.push_back(make[2].address);
    return make[2].address;
  }
  void* data() {
    void* d = make_data();
    objects_.push_back(d);
    return d;
  }
  status_t column(void* d, const char* name, std::vector<argument_item> items) {
    items.push_back(handle_item(KEY_NAME, handle(name)));
    return send(d, OM_NEW_COL, items);
  }
  // Persists d for target and restores the copy into a new object.
  void* round_trip(void* d, void* target, std::int32_t* number_out = nullptr) {
    std::vector<argument_item> items = {make_address_item(0, ITEM_OBJECT, target),
                                        make_address_item(0, ITEM_ADDRESS, store_.root),
                                        make_address_item(0, ITEM_OBJECT, manager_), make_int_item(0, 0)};
    // OM_PERSIST writes the number of the copy into the fourth item, so the items must be sent in
    // place. OM_RESTORE below needs that number to find the copy.
    EXPECT_EQ(send_items(d, OM_PERSIST, items), ST_OK);
    if (number_out != nullptr) *number_out = items[3].value;
    // The copy goes into a new, empty object, so what the tests find in it can only have come from
    // the store.
    void* r = data();
    EXPECT_EQ(send(r, OM_RESTORE,
                   {make_address_item(0, ITEM_ADDRESS, store_.root), make_int_item(0, items[3].value),
                    make_address_item(0, ITEM_OBJECT, manager_)}),
              ST_OK);
    return r;
  }
  static data_column* nth(void* d, std::int32_t n) {
    data_column* c = block(d)->data.first;
    for (std::int32_t i = 1; i < n && c != nullptr; ++i) c = c->next;
    return c;
  }
  // Asks with an int item, but the answer has the type the property was stored with: a row count
  // set as a double is read through `real`.
  argument_item column_property(void* d, std::int32_t n, const char* name) {
    std::vector<argument_item> q = {make_int_item(KEY_COLUMN_NUMBER, n),
                                    handle_item(KEY_SCALAR, handle(name)), make_int_item(KEY_VALUE, 0)};
    EXPECT_EQ(send_items(d, OM_COL_INFO, q), ST_OK);
    return q[2];
  }
  status_t set_property(void* d, std::int32_t n, const char* name, argument_item value) {
    // Overwrites the key in the local copy, which is why callers can build the value with key 0.
    value.key = KEY_VALUE;
    return send(d, OM_SET_COL,
                {make_int_item(KEY_COLUMN_NUMBER, n), handle_item(KEY_SCALAR, handle(name)), value});
  }
  qis_fixture::test_store store_;
  std::vector<void*> objects_;
};

TEST_F(data_persistence_test, columns_round_trip_through_a_copy) {
  void* d = data();
  block(d)->super.name = handle("CLASS");
  char name_source[8] = {};
  double age_source = 0;
  ASSERT_EQ(column(d, "NAME",
                   {make_int_item(KEY_TYPE, 6), make_int_item(KEY_LENGTH, 8),
                    make_address_item(KEY_ADDRESS, ITEM_ADDRESS, name_source),
                    handle_item(KEY_LABEL, handle("Student"))}),
            ST_OK);
  // No type is given, so AGE is a double of 8, as the expected table below has it.
  ASSERT_EQ(
      column(d, "AGE",
             {make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &age_source), make_int_item(KEY_WIDTH, 6),
              make_int_item(KEY_DECIMALS, 1), make_int_item(KEY_COLUMN_FLAG, 1), make_int_item(KEY_3521, 1)}),
      ST_OK);
  ASSERT_EQ(column(d, "N", {make_int_item(KEY_TYPE, 3), make_int_item(KEY_COUNTER_START, 7)}), ST_OK);
  // H has a template but no source at all; the copy nevertheless gives it a direct one.
  ASSERT_EQ(column(d, "H", {make_int_item(KEY_TYPE, 66), handle_item(KEY_TEMPLATE, handle("Base.Cell"))}),
            ST_OK);
  ASSERT_EQ(set_property(d, 2, "UNITS", make_int_item(0, 12)), ST_OK);
  // Two columns carry different row counts so that the larger, 25, can be told from the first, 10.
  ASSERT_EQ(set_property(d, 1, "___NOBS___", double_item(0, 10)), ST_OK);
  ASSERT_EQ(set_property(d, 2, "___NOBS___", double_item(0, 25)), ST_OK);

  void* r = round_trip(d, object("target"));
  ASSERT_EQ(block(r)->data.column_count, 4);
  EXPECT_EQ(text(block(r)->super.name), "CLASS");
  // The restored object is already past initialisation, which is why the OM_PUT further down works
  // without an OM_INIT.
  EXPECT_EQ(block(r)->super.progress, qis::PROGRESS_INITIALISED);
  // Type and storage are listed separately because they differ for fixed text: NAME reports 20 and
  // stores 6.
  struct expected_column {
    const char* name;
    std::int32_t type, storage, length, decimals, width, best, source_kind;
    std::uint8_t flags;
  } expected[] = {
      {"NAME", 20, 6, 8, -1, -1, 0, qis::SOURCE_DIRECT, 0},
      {"AGE", 5, 5, 8, 1, 6, 1, qis::SOURCE_DIRECT, qis::COLUMN_TYPE17},
      {"N", 3, 3, 4, -1, -1, 0, qis::SOURCE_COUNTER, 0},
      {"H", 66, 66, 4, -1, -1, 0, qis::SOURCE_DIRECT, 0},
  };
  for (std::int32_t n = 1; n <= 4; ++n) {
    const expected_column& e = expected[n - 1];
    data_column* c = nth(r, n);
    EXPECT_EQ(text(c->name), e.name);
    EXPECT_EQ(c->type, e.type) << e.name;
    EXPECT_EQ(c->storage_type, e.storage) << e.name;
    EXPECT_EQ(c->length, e.length) << e.name;
    EXPECT_EQ(c->decimals, e.decimals) << e.name;
    EXPECT_EQ(c->width, e.width) << e.name;
    EXPECT_EQ(c->best_kind, e.best) << e.name;
    EXPECT_EQ(c->source_kind, e.source_kind) << e.name;
    EXPECT_EQ(c->flags[0], e.flags) << e.name;
    // The variables the original columns pointed at mean nothing to a copy, so each direct column
    // reads from a slot of the object, column n from slot n - 1. N is skipped because it still
    // counts.
    if (e.source_kind == qis::SOURCE_DIRECT) {
      EXPECT_EQ(c->source, block(r)->rows.store_slots[n - 1]) << e.name;
    }
  }
  EXPECT_EQ(text(nth(r, 1)->label), "Student");
  EXPECT_EQ(text(nth(r, 4)->template_name), "Base.Cell");
  // The copy keeps the start of the counter, so counting would begin again at 7.
  EXPECT_EQ(nth(r, 3)->offset.start, 7);
  EXPECT_EQ(column_property(r, 2, "UNITS").value, 12);
  EXPECT_EQ(column_property(r, 2, "___NOBS___").real, 25);
  // The largest row count of the columns became the object's scalar.
  std::vector<argument_item> nobs = {handle_item(KEY_SCALAR, handle("___NOBS___")),
                                     make_int_item(KEY_VALUE, 0)};
  ASSERT_EQ(send_items(r, OM_GET_SCALARS, nobs), ST_OK);
  EXPECT_EQ(nobs[1].real, 25);

  // Rows can be put into the restored slots.
  std::memcpy(block(r)->rows.store_slots[0], "Alfred  ", 8);
  ASSERT_EQ(send(r, OM_PUT, {make_boolean_item(KEY_DOC_COPY, true)}), ST_OK);
  // row_offset already lies past the length word, so the eight characters start right there. The
  // string is built with an explicit length and expects no terminator.
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(block(r)->rows.first_buffer->address + nth(r, 1)->row_offset),
                  8),
      "Alfred  ");
}

TEST_F(data_persistence_test, level_columns_are_left_out_unless_the_target_is_a_document_copy) {
  struct level_case {
    const char* what;
    bool doc_copy;
    std::int32_t columns;
    bool nobs;
  } cases[] = {{"plain target", false, 1, false}, {"document copy", true, 2, false}};
  for (const level_case& c : cases) {
    // Set before round_trip, because "target" reads it when it is asked during the persist.
    doc_copy = c.doc_copy;
    void* d = data();
    ASSERT_EQ(column(d, "LEVEL", {make_int_item(KEY_TYPE, 3)}), ST_OK);
    ASSERT_EQ(column(d, "KEPT", {make_int_item(KEY_TYPE, 3)}), ST_OK);
    // The property is what makes LEVEL a level column; its name plays no part, as KEPT differs
    // from it only in lacking the property.
    ASSERT_EQ(set_property(d, 1, "___LEVEL___", make_int_item(0, 1)), ST_OK);
    void* r = round_trip(d, object("target"));
    // Fatal, because the next line goes through the list's last column, which would be null in an
    // empty copy.
    ASSERT_EQ(block(r)->data.column_count, c.columns) << c.what;
    EXPECT_EQ(text(block(r)->data.last->name), "KEPT") << c.what;
    // No column notes a row count: no scalar is added.
    std::vector<argument_item> nobs = {handle_item(KEY_SCALAR, handle("___NOBS___")),
                                       make_int_item(KEY_VALUE, 0)};
    // Asked of d, the object that was persisted, and not of the copy. An int query for an absent
    // scalar comes back with type 0.
    ASSERT_EQ(send_items(d, OM_GET_SCALARS, nobs), ST_OK);
    EXPECT_EQ(nobs[1].type, 0) << c.what;
  }
}

// A "_metadata_" stream by hand: the base part (no name or label, no
// scalars), then the column part.
struct stream_builder {
  // The stream's leading words: version 4, no string table, no flags.
  stream_builder() { u32(4).u32(0xFFFFFFFF).u32(0); }
  std::vector<std::uint8_t> bytes;
  stream_builder& u32(std::uint32_t v) {
    while (bytes.size() % 4 != 0) bytes.push_back(0);
    // Low byte first, so 5 becomes 05 00 00 00. The padding before it counts from the start of the
    // stream: after one flag byte, three zeros come first.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    // Returning the builder lets a case be one chain. `.bytes` is copied into the case before the
    // temporary builder goes.
    return *this;
  }
  stream_builder& u16(std::uint16_t v) {
    while (bytes.size() % 2 != 0) bytes.push_back(0);
    bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    return *this;
  }
  // Adds no padding, so flag bytes stay adjacent and the next wider value does the aligning.
  stream_builder& byte(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  // The head of the column part and the indices (name 0) and six words of
  // one column of a type and length.
  stream_builder& column(std::uint32_t version, std::uint32_t count, std::uint32_t type,
                         std::uint32_t length) {
    u32(version).u32(count).u32(0).u32(0);
    // Index 0 picks the first string of the table, COL in the test below; 0xFFFF means no string.
    u16(0).u16(0xFFFF).u16(0xFFFF).u16(0xFFFF);
    return u32(type).u32(length).u32(0xFFFFFFFF).u32(0xFFFFFFFF).u32(0).u32(qis::SOURCE_DIRECT);
  }
};

TEST_F(data_persistence_test, older_and_damaged_column_streams) {
  // What follows a column's six words depends on the version. Version 5 has a flag count, the flag
  // bytes and then a property count; version 4 goes straight to the property count. The closing
  // u32(0) therefore means no properties, and without it the column is cut short.
  struct stream_case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    status_t status;
    std::uint8_t flags;
  } cases[] = {
      {"version 4: no flag bytes", stream_builder().column(4, 1, 20, 10).u32(0).bytes, ST_OK, 0},
      {"version 5 with a flag byte", stream_builder().column(5, 1, 20, 10).u32(1).byte(0x10).u32(0).bytes,
       ST_OK, 0x10},
      {"more flag bytes than the field",
       stream_builder()
           .column(5, 1, 3, 4)
           .u32(6)
           .byte(0x40)
           .byte(1)
           .byte(2)
           .byte(3)
           .byte(4)
           .byte(5)
           .u32(0)
           .bytes,
       ST_OK, 0x40},
      {"no column part", stream_builder().bytes, ST_RESTORE_FAILED, 0},
      {"column cut short", stream_builder().column(4, 1, 20, 10).bytes, ST_RESTORE_FAILED, 0},
      {"a column count past the end", stream_builder().column(4, 0x7FFFFFFF, 20, 10).u32(0).bytes,
       ST_RESTORE_FAILED, 0},
      {"a flag count past the end", stream_builder().column(5, 1, 20, 10).u32(0xFFFFFF).u32(0).bytes,
       ST_RESTORE_FAILED, 0},
      {"a property count past the end", stream_builder().column(4, 1, 20, 10).u32(0x10000).bytes,
       ST_RESTORE_FAILED, 0},
      {"a negative length", stream_builder().column(4, 1, 20, 0xFFFFFFF0).u32(0).bytes, ST_RESTORE_FAILED, 0},
      {"a length past the limit", stream_builder().column(4, 1, 17, 40000).u32(0).bytes, ST_RESTORE_FAILED,
       0},
      {"type 7", stream_builder().column(4, 1, 7, 4).u32(0).bytes, ST_RESTORE_FAILED, 0},
      {"a name index past the table",
       [] {
         stream_builder b;
         // Spelled out because column() fixes the name index at 0. The table has one entry, so 9
         // is out of range.
         b.u32(4).u32(1).u32(0).u32(0).u16(9).u16(0xFFFF).u16(0xFFFF).u16(0xFFFF);
         // Type 3 with length 4 is accepted in the flag case above, so the index is the reason for
         // the refusal.
         return b.u32(3).u32(4).u32(0).u32(0).u32(0).u32(1).u32(0).bytes;
       }(),
       ST_RESTORE_FAILED, 0},
  };
  qis::text_handle names[1] = {handle("COL")};
  qis::string_table_record table{};
  table.manager = manager_;
  table.handles = names;
  table.count = 1;
  table.mode = qis::TABLE_READ;
  for (auto& c : cases) {
    // A new object for each case keeps a refused stream from affecting the next one.
    void* d = data();
    qis::tag_stream cursor{};
    // The cursor points at the case's bytes without copying them, so they have to stay in place
    // until the message returns.
    cursor.content = c.bytes.data();
    cursor.content_length = static_cast<std::uint32_t>(c.bytes.size());
    // Goes straight to the object's own restore step with a cursor and string table made here, so
    // the bytes need not pass through the item store.
    EXPECT_EQ(send(d, OM_RESTORE_YOURSELF,
                   {make_address_item(0, ITEM_ADDRESS, &cursor), make_address_item(0, ITEM_ADDRESS, &table),
                    make_address_item(0, ITEM_ADDRESS, store_.root)}),
              c.status)
        << c.what;
    // A refused stream is checked by its status alone, but TearDown still destroys the object, so
    // a failed restore has to leave it in a state that can be deleted.
    if (c.status != ST_OK) continue;
    ASSERT_EQ(block(d)->data.column_count, 1) << c.what;
    data_column* col = block(d)->data.first;
    EXPECT_EQ(text(col->name), "COL") << c.what;
    // In the case with six flag bytes the first, 0x40, must survive while the surplus is read
    // past, or the property count after it would be misread.
    EXPECT_EQ(col->flags[0], c.flags) << c.what;
    if (col->type == 20) {
      // A counted text comes back as a fixed text of the same length.
      EXPECT_EQ(col->storage_type, 6) << c.what;
      EXPECT_EQ(col->length, 10) << c.what;
    }
  }
}

// A column's format goes with the copy: each of a numeric, a currency and a
// text format persists, comes back on the restored column and replays.
TEST_F(data_persistence_test, formatted_columns_persist_restore_and_replay) {
  // The first two formats go with doubles of 8 and the last, which starts with $, with text of 8.
  struct format_case {
    const char* format;
    std::int32_t type, length;
  } cases[] = {{"BEST12.", 5, 8}, {"DOLLAR8.2", 5, 8}, {"$CHAR8.", 6, 8}};
  for (const format_case& c : cases) {
    // Adds the format to each failure message, since the cases share the same checks.
    SCOPED_TRACE(c.format);
    void* d = data();
    ASSERT_EQ(column(d, "V",
                     {make_int_item(KEY_TYPE, c.type), make_int_item(KEY_LENGTH, c.length),
                      handle_item(KEY_FORMAT, handle(c.format))}),
              ST_OK);
    // Does the steps of round_trip with fatal checks, so a format that fails to persist is not
    // followed by a restore of a copy that was never made.
    std::vector<argument_item> items = {make_address_item(0, ITEM_OBJECT, object("target")),
                                        make_address_item(0, ITEM_ADDRESS, store_.root),
                                        make_address_item(0, ITEM_OBJECT, manager_), make_int_item(0, 0)};
    ASSERT_EQ(send_items(d, OM_PERSIST, items), ST_OK);
    void* r = data();
    ASSERT_EQ(send(r, OM_RESTORE,
                   {make_address_item(0, ITEM_ADDRESS, store_.root), make_int_item(0, items[3].value),
                    make_address_item(0, ITEM_OBJECT, manager_)}),
              ST_OK);
    ASSERT_EQ(block(r)->data.column_count, 1);
    // The whole format text returns, with its width, decimals and closing dot.
    EXPECT_EQ(text(nth(r, 1)->format), c.format);
    // The replay takes no items: it works from the copy the object was restored from.
    EXPECT_EQ(send(r, OM_REPLAY, {}), ST_OK);
  }
}

TEST_F(data_persistence_test, replay_needs_a_restored_copy_and_tolerates_no_formats) {
  void* d = data();
  ASSERT_EQ(column(d, "X", {make_int_item(KEY_TYPE, 3)}), ST_OK);
  EXPECT_EQ(send(d, OM_REPLAY, {}), ST_BAD_ITEM);  // never restored
  void* r = round_trip(d, object("target"));
  EXPECT_EQ(send(r, OM_REPLAY, {}), ST_OK);  // a copy without "_formats_"
  // The refusal depends on this number: with it set to 0, a restored object is turned away just
  // like d, which was never restored.
  block(r)->super.copy_number = 0;
  EXPECT_EQ(send(r, OM_REPLAY, {}), ST_BAD_ITEM);
}

TEST_F(data_persistence_test, dump_writes_the_object_and_its_columns_to_the_log) {
  void* d = data();
  block(d)->super.name = handle("CLASS");
  ASSERT_EQ(column(d, "AGE", {handle_item(KEY_LABEL, handle("Age in years")), make_int_item(KEY_WIDTH, 4)}),
            ST_OK);
  // Accounts for the progress state of 1 in the expected lines.
  ASSERT_EQ(send(d, OM_INIT, {}), ST_OK);
  auto& log = host().area<platform::log_state>();
  // Drops what was logged before, so a match below can only come from the dump.
  log.lines[0].clear();
  ASSERT_EQ(send(d, OM_DUMP, {}), ST_OK);
  const std::vector<std::string>& lines = log.lines[0];
  // Each line must match in full, including the space after the colon where a value is empty, but
  // their order is not checked. The record of 8 bytes is the one default double, and the format
  // length of 4 is the KEY_WIDTH declared above.
  for (const char* line :
       {"Dump of QIS Data Object:", "Name: CLASS", "Description: ", "Number of columns: 1",
        "Number of rows: 0", "Length of a record in buffer: 8 bytes", "Progress state: 1",
        "Reader deleted in callback flag: 0", "Column 1:", "   Name: AGE", "   Label: Age in years",
        "   Type: DOUBLE", "   Unformatted len tchar/sizeof( non-tchar): 8",
        "   Template: ", "   Format name: ", "   Format number decimals: -1", "   Format length: 4"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
        << line << " not in:\n"
        << [&] {
             // Runs only when the expectation fails, since streamed text is not evaluated
             // otherwise. It then joins the log lines for the message.
             std::string all;
             for (const std::string& l : lines) all += l + "\n";
             return all;
           }();
}

TEST_F(data_persistence_test, column_properties_are_printed_and_overridden) {
  void* d = data();
  ASSERT_EQ(column(d, "A", {make_int_item(KEY_TYPE, 3)}), ST_OK);
  ASSERT_EQ(column(d, "B", {make_int_item(KEY_TYPE, 3)}), ST_OK);
  ASSERT_EQ(set_property(d, 1, "P", make_int_item(0, 1)), ST_OK);
  ASSERT_EQ(set_property(d, 2, "Q", make_int_item(0, 2)), ST_OK);
  ASSERT_EQ(set_property(d, 2, "PTR", make_address_item(0, ITEM_ADDRESS, d)), ST_OK);  // not printable
  ASSERT_EQ(send(d, OM_PRINT_SCALARS, {make_address_item(0, ITEM_OBJECT, object("list"))}), ST_OK);
  // P, the row for column A, Q and the row for column B. A column's properties come before the row
  // naming it, and PTR adds no entry.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(text(static_cast<qis::text_handle>(listed[0][0].address)), "P");
  EXPECT_EQ(listed[0][1].value, 1);
  // The text is counted, so six characters are taken explicitly.
  EXPECT_EQ(std::string(static_cast<const char*>(listed[1][0].counted.address), 6), "Column");
  EXPECT_EQ(text(static_cast<qis::text_handle>(listed[1][1].address)), "A");
  EXPECT_EQ(listed[1][2].value, 2);
  EXPECT_EQ(text(static_cast<qis::text_handle>(listed[3][1].address)), "B");

  // Overriding: column A takes the collection named A, B none is found.
  void* given = nullptr;
  ASSERT_EQ(
      qis::new_associative_array(reinterpret_cast<qis::dsuper_block*>(block(d)), nullptr, 0, 0, 0, 0, &given),
      ST_OK);
  void* for_a = nullptr;
  ASSERT_EQ(
      qis::new_associative_array(reinterpret_cast<qis::dsuper_block*>(block(d)), nullptr, 0, 0, 0, 0, &for_a),
      ST_OK);
  // Files for_a in the outer collection under the column's name, which is how the override finds
  // the properties for A.
  argument_item add[2] = {handle_item(0, handle("A")), make_address_item(0, ITEM_OBJECT, for_a)};
  ASSERT_EQ(qis::wobmth(given, nullptr, OM_ADD, 2, add), ST_OK);
  ASSERT_EQ(send(d, OM_OVERRIDE_SCALARS, {make_address_item(0, ITEM_OBJECT, given)}), ST_OK);
  // The column holds the very collection that was handed over, not a new one linked to it.
  EXPECT_EQ(nth(d, 1)->properties, for_a);
  // B had Q and PTR before; without an entry under its name it ends with no properties instead of
  // keeping them.
  EXPECT_EQ(nth(d, 2)->properties, nullptr);
  // The collections handed over stay their owner's.
  const std::int32_t deleted = data_fixture::deleted_collections;
  // Taken out of the list first, or TearDown would destroy the object a second time.
  objects_.erase(std::find(objects_.begin(), objects_.end(), d));
  destroy(d);
  // The number was noted after the override, so it covers just the delete of the object, which
  // must not remove the collection its column points at.
  EXPECT_EQ(data_fixture::deleted_collections, deleted);
  EXPECT_EQ(data_fixture::collections.count(for_a), 1u);
  // The test made both collections, so it destroys them here; objects_ does not know them.
  destroy(for_a);
  destroy(given);
}

}  // namespace
