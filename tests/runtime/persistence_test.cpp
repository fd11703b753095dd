// Tag streams, parameter-block items, object references and named scalar
// lists: round trips through a real item store, and damaged streams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/item_store_services.h"
#include "host/object_records.h"
#include "platform/objects/object_system.h"
#include "platform/pools.h"
#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/string_tables.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "tests/runtime/qis_fixture.h"

namespace {

using qis::string_table_record;
using qis::tag_stream;
using qis::text_handle;

// The stream borrows the string's bytes without copying them, so the string must outlive the
// stream. Value initialisation leaves generations at 0, and that field serves as the read cursor
// throughout these tests.
tag_stream over(const std::string& bytes) {
  tag_stream s{};
  s.content = reinterpret_cast<const std::uint8_t*>(bytes.data());
  s.content_length = static_cast<std::uint32_t>(bytes.size());
  return s;
}

// Low byte first, with bits above 16 dropped: 0x0403 gives the bytes 03 04. The braces build the
// string from a character list, so zero bytes are kept as content instead of ending it.
std::string le16(std::uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// Gives each test a real item store, a pool and a manager. A test normally calls write(), which
// ends by reopening the store, and then read(), which must consume exactly what was written.
class persistence_test : public qis_test {
 protected:
  qis_fixture::test_store store;
  host_pool* pool = nullptr;
  void* manager = nullptr;
  // Objects that TearDown deletes. An object must be entered once, since a second entry would
  // delete it twice; null entries are harmless because remove() skips them.
  std::vector<void*> objects;

  void SetUp() override {
    qis_test::SetUp();
    platform::register_module_entry(host(), "ptest", &qis_fixture::persist_entry);
    manager = qis::qisgsm();
    ASSERT_NE(qis::qisggcb(nullptr), nullptr);
    ASSERT_EQ(store.start(host()), ST_OK);
    ASSERT_EQ(store.create(), ST_OK);
    pool = platform::create_pool(host(), nullptr, "persistence", false);
  }
  // Objects go first, while the store, the pool and the session set up by the base class still
  // exist. bag_entries lives outside the fixture, so it is emptied here to keep one test's entries
  // out of the next.
  void TearDown() override {
    for (void* o : objects) remove(o);
    qis_fixture::bag_entries.clear();
    store.stop(host());
    platform::delete_pool(host(), pool);
    qis_test::TearDown();
  }
  static void remove(void* o) {
    if (o != nullptr) call_cell(static_cast<object_header*>(o)->cls->cells[CELL_DELETE], o, OM_DELETE, 0, nullptr);
  }
  // The third item starts with a null address and receives the new object. The status is checked
  // with EXPECT because ASSERT cannot be used in a function that returns a value; the result is
  // entered for deletion whatever the status.
  void* make(const char* cls) {
    argument_item items[3] = {make_text_item(KEY_FAMILY, "ptest", 5),
                              make_text_item(KEY_CLASS, cls, static_cast<std::uint16_t>(std::strlen(cls))),
                              make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    EXPECT_EQ(qis::wobmth(qis::qisggcb(nullptr)->root, nullptr, OM_NEW_INSTANCE, 3, items), ST_OK);
    objects.push_back(items[2].address);
    return items[2].address;
  }
  // The module's data sits inside the object at a byte offset that its class supplies, so the
  // offset has to be added to a char pointer before the cast.
  static qis_fixture::thing_block* thing(void* o) {
    return reinterpret_cast<qis_fixture::thing_block*>(static_cast<char*>(o) +
                                                       static_cast<object_header*>(o)->cls->module_block_offset);
  }
  // Mode 2 is used for writing and mode 1 for reading. The first item carries the table back to
  // the caller, who hands it to release().
  string_table_record* table(std::int32_t mode) {
    argument_item items[4] = {make_result_item(), make_address_item(0, ITEM_ADDRESS, store.root),
                              make_text_item(0, "_strings_", 9), make_int_item(0, mode)};
    // A table that registered nothing wrote no member: reading then has none.
    status_t st = qis::wobmth(manager, nullptr, OM_STRING_TABLE, 4, items);
    if (mode != 1) {
      EXPECT_EQ(st, ST_OK);
    }
    return static_cast<string_table_record*>(items[0].address);
  }
  status_t release(string_table_record* t) {
    argument_item item = make_address_item(0, ITEM_ADDRESS, t);
    return qis::wobmth(manager, nullptr, OM_DEL_STRING_TABLE, 1, &item);
  }
  // Writes item "data" with a write-mode string table, then closes the store.
  template <typename F>
  void write(F body) {
    // The order matters: the table must exist before the body registers strings in it, and it is
    // released before the store is reopened so that the table made in read() can find them. An
    // ASSERT that fails inside the body leaves just that lambda; the steps after it still run.
    string_table_record* t = table(2);
    void* token = nullptr;
    ASSERT_EQ(host::xysopen(store.root, &token, "data", 4, nullptr, 16, 2, nullptr), ST_OK);
    body(token, t);
    ASSERT_EQ(host::xysclos(token, 1), ST_OK);
    ASSERT_EQ(release(t), ST_OK);
    ASSERT_EQ(store.reopen(), ST_OK);
  }
  // Reads item "data" through a tag stream with the read-mode table.
  template <typename F>
  void read(F body) {
    string_table_record* t = table(1);
    void* token = nullptr;
    tag_stream s{};
    ASSERT_EQ(host::xysopen(store.root, &token, "data", 4, nullptr, 16, 0x40001, &s), ST_OK);
    // Reading starts at byte 0. After the body the cursor must equal content_length, so a body has
    // to read every item that was written, even those it has no interest in.
    s.generations = 0;
    body(&s, t);
    EXPECT_EQ(s.generations, s.content_length) << "the reader ends where the writer did";
    host::xysclos(token, 0);
    release(t);
  }
};

// Each row starts at a cursor and states where the read leaves it. A u16 at 1 moves to 2, takes 03
// 04 as 0x0403 and ends at 4. A u32 at 1 moves to 4, finds three bytes where it needs four, and
// fails with the cursor still at 4.
TEST(tag_stream_reads, align_first_and_leave_the_cursor_aligned_when_the_bytes_are_short) {
  std::string bytes = "\x01\x02\x03\x04\x05\x06\x07";  // 7 bytes
  struct row {
    const char* what;
    std::uint32_t start;
    int kind;  // 0 byte, 1 u16, 2 u32, 3 double
    status_t status;
    std::uint32_t value;
    std::uint32_t after;
  } rows[] = {
      {"byte at 1", 1, 0, ST_OK, 0x02, 2},          {"u16 at 1 reads at 2", 1, 1, ST_OK, 0x0403, 4},
      {"u32 at 1 reads at 4: short", 1, 2, ST_FAIL, 0, 4}, {"u32 at 0", 0, 2, ST_OK, 0x04030201, 4},
      {"u16 at 5 reads at 6: short", 5, 1, ST_FAIL, 0, 6}, {"double at 0: short", 0, 3, ST_FAIL, 0, 0},
      {"byte at the end", 7, 0, ST_FAIL, 0, 7},
  };
  for (const row& r : rows) {
    tag_stream s = over(bytes);
    s.generations = r.start;
    // Preloaded with a value no row expects, so a u32 read that fails must store 0 itself to pass.
    std::uint32_t value = 0xDEAD;
    status_t st = ST_OK;
    if (r.kind == 0) {
      std::uint8_t v = 0;
      st = qis::read_byte(&s, &v);
      value = v;
    } else if (r.kind == 1) {
      std::uint16_t v = 0;
      st = qis::read_u16(&s, &v);
      value = v;
    } else if (r.kind == 2) {
      st = qis::read_u32(&s, &value);
    } else {
      // Starting from 1 shows whether the failed read cleared the double; the result is then
      // reduced to 0 or 1 to fit the integer column.
      double d = 1;
      st = qis::read_double(&s, &d);
      value = d == 0 ? 0 : 1;
    }
    EXPECT_EQ(st, r.status) << r.what;
    EXPECT_EQ(value, r.value) << r.what;
    EXPECT_EQ(s.generations, r.after) << r.what;
  }
  tag_stream s = over(bytes);
  char out[9];
  std::memset(out, 'x', sizeof out);
  // Nine bytes are asked for and seven exist. The seven are not delivered either: the whole
  // destination becomes zero.
  EXPECT_EQ(qis::read_bytes(&s, out, 9), ST_FAIL);
  EXPECT_EQ(std::string(out, 9), std::string(9, '\0')) << "a short raw read clears its destination";
}

TEST_F(persistence_test, every_item_type_round_trips_through_a_reopened_store) {
  text_handle label = qis::qistxt("label", 5);
  std::uint16_t shorts[3] = {1, 2, 0xFFFF};
  std::int32_t ints[2] = {7, -1};
  double doubles[2] = {1.5, -2.25};
  argument_item inner[2] = {make_int_item(5, 11), make_text_item(6, "in", 2)};
  void* one = make("thing");
  thing(one)->number = 99;
  thing(one)->label = label;
  void* list[1] = {one};
  // Builds an item from a raw type number, with no check that pointer and count agree. The list
  // below uses this for a null array with a count of 5.
  auto counted = [](std::uint16_t key, std::uint16_t type, const void* p, std::uint16_t n) {
    argument_item i{};
    i.key = key, i.type = type, i.counted.length = n, i.counted.address = p;
    return i;
  };
  argument_item byte = make_int_item(1, 0xAB), shrt = make_int_item(2, 0xBEEF), dbl{}, boolean = make_boolean_item(4, true);
  // Changing the type afterwards keeps the number in the integer field, which is also where the
  // reader returns it. 0xBEEF must come back as a positive number, so the short is not
  // sign-extended.
  byte.type = ITEM_BYTE, shrt.type = ITEM_SHORT;
  dbl.key = 3, dbl.type = ITEM_DOUBLE, dbl.real = 2.5;
  // The position in this list is the index used in the checks below, so an insertion shifts them.
  // The last three are edge cases: types 21 and 40, and a text with a null address, whose given
  // counts of 3 and 5 come back as 0.
  std::vector<argument_item> items = {
      byte, shrt, make_int_item(7, -5), dbl, boolean,
      make_text_item(8, "abc", 3), make_text_item(9, nullptr, 0),
      counted(10, 22, shorts, 3), counted(11, 23, ints, 2), counted(12, 25, doubles, 2),
      make_address_item(13, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(label)),
      counted(14, ITEM_ITEM_LIST, inner, 2), counted(15, ITEM_OBJECT_LIST, list, 1),
      make_address_item(16, ITEM_OBJECT, one), counted(17, 21, shorts, 3), counted(18, 40, nullptr, 0),
      counted(19, ITEM_TEXT, nullptr, 5)};
  write([&](void* token, string_table_record* t) {
    for (const argument_item& it : items) ASSERT_EQ(qis::qisstpb(token, &it, t), ST_OK) << it.key;
  });
  read([&](tag_stream* s, string_table_record* t) {
    std::vector<argument_item> back(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Items follow one another without an index, so a failed read leaves the position of the
      // next one unknown; ASSERT stops the loop there.
      ASSERT_EQ(qis::qisrspb(s, &back[i], pool, t, nullptr, nullptr, nullptr), ST_OK) << items[i].key;
      EXPECT_EQ(back[i].key, items[i].key);
      EXPECT_EQ(back[i].type, items[i].type);
    }
    EXPECT_EQ(back[0].value, 0xAB);
    EXPECT_EQ(back[1].value, 0xBEEF);
    EXPECT_EQ(back[2].value, -5);
    EXPECT_EQ(back[3].real, 2.5);
    EXPECT_EQ(back[4].boolean.bit, 1);
    EXPECT_EQ(std::string(static_cast<const char*>(back[5].counted.address), back[5].counted.length), "abc");
    // For text the reader also sets unused to the length: 3 for "abc" and 0 for the empty text.
    EXPECT_EQ(back[5].counted.unused, 3);
    EXPECT_EQ(back[6].counted.length, 0);
    EXPECT_EQ(back[6].counted.unused, 0);
    EXPECT_EQ(std::memcmp(back[7].counted.address, shorts, sizeof shorts), 0);
    EXPECT_EQ(std::memcmp(back[8].counted.address, ints, sizeof ints), 0);
    EXPECT_EQ(std::memcmp(back[9].counted.address, doubles, sizeof doubles), 0);
    // Handles are compared by address: looking the stored text up through the table must give the
    // very handle that was written.
    EXPECT_EQ(back[10].address, label);
    ASSERT_EQ(back[11].counted.length, 2);
    auto* nested = static_cast<const argument_item*>(back[11].counted.address);
    EXPECT_EQ(nested[0].value, 11);
    EXPECT_EQ(std::string(static_cast<const char*>(nested[1].counted.address), nested[1].counted.length), "in");
    ASSERT_EQ(back[12].counted.length, 1);
    void* listed = static_cast<void* const*>(back[12].counted.address)[0];
    // Entered before the null check, because ASSERT leaves the lambda and the restored object
    // would otherwise not be deleted. The object under key 16 is treated the same way.
    objects.push_back(listed);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(thing(listed)->number, 99);
    EXPECT_EQ(thing(listed)->label, label);
    objects.push_back(back[13].address);
    ASSERT_NE(back[13].address, nullptr);
    EXPECT_EQ(thing(back[13].address)->restored, 1);
    EXPECT_EQ(back[14].counted.length, 0) << "types without elements store a count of 0";
    EXPECT_EQ(back[16].counted.length, 0) << "a null array stores a count of 0";
  });
}

// The last argument of qisrspb offers room for a single item. With a list of one, the returned
// address must be that spare item.
TEST_F(persistence_test, a_one_item_list_is_read_into_the_spare_item) {
  argument_item inner = make_int_item(5, 3);
  argument_item list{};
  list.key = 1, list.type = ITEM_ITEM_LIST, list.counted.length = 1, list.counted.address = &inner;
  write([&](void* token, string_table_record* t) { ASSERT_EQ(qis::qisstpb(token, &list, t), ST_OK); });
  read([&](tag_stream* s, string_table_record* t) {
    argument_item back{}, spare{};
    ASSERT_EQ(qis::qisrspb(s, &back, pool, t, nullptr, nullptr, &spare), ST_OK);
    EXPECT_EQ(back.counted.address, &spare);
    EXPECT_EQ(spare.value, 3);
  });
}

// With flag 0x20000 off, the read still succeeds but yields a null handle. The item after it must
// read as 77 in both cases, which proves that the stored index is consumed even when it is not
// looked up.
TEST_F(persistence_test, a_text_handle_under_key_616_is_looked_up_only_when_the_session_allows_it) {
  text_handle label = qis::qistxt("stored label", 12);
  argument_item items[2] = {make_address_item(KEY_616, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(label)),
                            make_int_item(1, 77)};
  write([&](void* token, string_table_record* t) {
    for (const argument_item& it : items) ASSERT_EQ(qis::qisstpb(token, &it, t), ST_OK);
  });
  // A reference into the session's own flags, so each assignment takes effect at once for the
  // reads that follow. The bit is cleared again after the loop.
  std::uint32_t& flags = qis::qisggcb(nullptr)->flags;
  for (bool allowed : {false, true}) {
    flags = allowed ? flags | 0x20000 : flags & ~0x20000u;
    read([&](tag_stream* s, string_table_record* t) {
      argument_item back{}, next{};
      ASSERT_EQ(qis::qisrspb(s, &back, pool, t, nullptr, nullptr, nullptr), ST_OK);
      EXPECT_EQ(back.address, allowed ? label : nullptr);
      ASSERT_EQ(qis::qisrspb(s, &next, pool, t, nullptr, nullptr, nullptr), ST_OK);
      EXPECT_EQ(next.value, 77);
    });
  }
  flags &= ~0x20000u;
}

TEST_F(persistence_test, named_scalar_lists_round_trip_and_an_absent_collection_is_a_count_of_0) {
  text_handle width = qis::qistxt("width", 5), title = qis::qistxt("title", 5);
  // Both values are given key 0 here; on reading they arrive under KEY_ENTRY_VALUE.
  qis_fixture::bag_entries = {{width, make_int_item(0, 5)}, {title, make_text_item(0, "Sales", 5)}};
  void* bag = make("bag");
  qis_fixture::bag_pool = pool;
  write([&](void* token, string_table_record* t) {
    // Null asks the first call to supply an iterator. The test then owns it and enters it for
    // deletion once, although the second call uses the same one.
    void* iterator = nullptr;
    ASSERT_EQ(qis::qisstsc(token, bag, &iterator, t), ST_OK);
    ASSERT_NE(iterator, nullptr);
    objects.push_back(iterator);
    ASSERT_EQ(qis::qisstsc(token, bag, &iterator, t), ST_OK) << "a kept iterator is attached again";
    ASSERT_EQ(qis::qisstsc(token, nullptr, nullptr, t), ST_OK);
  });
  read([&](tag_stream* s, string_table_record* t) {
    // One pass for each of the two stored copies. The count is read by the caller, and each
    // qisrssc call then takes one name and value, in the order of bag_entries.
    for (int pass = 0; pass < 2; ++pass) {
      std::uint32_t count = 0;
      ASSERT_EQ(qis::read_u32(s, &count), ST_OK);
      ASSERT_EQ(count, 2u);
      text_handle name = nullptr;
      argument_item value{};
      ASSERT_EQ(qis::qisrssc(s, &name, &value, t, bag), ST_OK);
      EXPECT_EQ(name, width);
      EXPECT_EQ(value.key, KEY_ENTRY_VALUE);
      EXPECT_EQ(value.value, 5);
      ASSERT_EQ(qis::qisrssc(s, &name, &value, t, bag), ST_OK);
      EXPECT_EQ(name, title);
      EXPECT_EQ(std::string(static_cast<const char*>(value.counted.address), value.counted.length), "Sales");
    }
    // Starts at 1 so that the 0 must come from the stream. This count is the last thing written,
    // with no pairs behind it.
    std::uint32_t none = 1;
    ASSERT_EQ(qis::read_u32(s, &none), ST_OK);
    EXPECT_EQ(none, 0u);
  });
}

TEST_F(persistence_test, object_references_with_wrong_tags_or_unusable_classes_create_nothing) {
  // The padding puts each field where an aligning reader looks for it. With "ptest" the family
  // fills bytes 8 to 12, one zero brings the size to 14, the second tag takes 14 and 15, and the
  // name's length starts at 16 with no further padding.
  auto reference = [](std::uint32_t tag1, const std::string& family, std::uint32_t tag2, const std::string& name) {
    std::string b = le16(tag1) + std::string(2, '\0') + le32(static_cast<std::uint32_t>(family.size())) + family;
    while (b.size() % 2 != 0) b.push_back('\0');
    b += le16(tag2);
    while (b.size() % 4 != 0) b.push_back('\0');
    return b + le32(static_cast<std::uint32_t>(name.size())) + name + le32(5) + le16(0xFFFF);
  };
  string_table_record* t = table(2);  // any table with a manager
  struct row {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"first tag not 143", reference(144, "ptest", 138, "thing")},
      {"second tag not 138", reference(143, "ptest", 139, "thing")},
      {"family of 33 bytes", reference(143, std::string(33, 'p'), 138, "thing")},
      {"empty class name", reference(143, "ptest", 138, "")},
      {"class that cannot restore itself", reference(143, "ptest", 138, "plain")},
      {"unknown class", reference(143, "ptest", 138, "nothing")},
      {"cut inside the family", reference(143, "ptest", 138, "thing").substr(0, 9)},
  };
  // Taken after the table exists, so its creation cannot disturb the count. Each row must leave
  // the number unchanged, including the row whose class is known but cannot restore itself.
  std::size_t live = platform::live_objects(host());
  for (const row& r : rows) {
    tag_stream s = over(r.bytes);
    void* made = nullptr;
    EXPECT_EQ(qis::qisrsob(&s, pool, &made, t, nullptr, nullptr), ST_BAD_STREAM) << r.what;
    EXPECT_EQ(made, nullptr) << r.what;
    EXPECT_EQ(platform::live_objects(host()), live) << r.what;
  }
  std::string good = reference(143, "ptest", 138, "thing");
  tag_stream s = over(good);
  void* made = nullptr;
  EXPECT_EQ(qis::qisrsob(&s, pool, &made, nullptr, nullptr, nullptr), ST_BAD_STREAM) << "no owner and no table";
  EXPECT_EQ(made, nullptr);
  // The rejected call may have moved the cursor, so the stream is built afresh to begin at 0.
  s = over(good);
  void* owner = make("thing");
  EXPECT_EQ(qis::qisrsob(&s, pool, &made, nullptr, owner, nullptr), ST_OK) << "made by an owner without a table";
  objects.push_back(made);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(thing(made)->restored, 0) << "made, not restored";
  EXPECT_EQ(release(t), ST_OK);
}

TEST_F(persistence_test, damaged_item_streams_give_a_bad_stream) {
  auto item = [](std::uint32_t key, std::uint32_t type) { return le16(key) + le16(type); };
  std::string deep;
  // The bound is inclusive, giving MAX_NESTING + 1 levels of eight bytes: key, type and a count of
  // 1. The expected cursor lies eight bytes before the end, so the last level is refused before
  // its key is read.
  for (int i = 0; i <= qis::MAX_NESTING; ++i) deep += item(1, ITEM_ITEM_LIST) + le32(1);
  // The cursors show how far each read gets. Three elements of type 23 need 12 bytes but 8 remain,
  // so the read stops at 8, after the count and before the first element. The double stays at 4,
  // so it is not aligned to 8. The handle index is consumed, reaching 6, before the absent table
  // matters.
  struct row {
    const char* what;
    std::string bytes;
    std::uint32_t cursor;  // where the failed read left it
  } rows[] = {
      {"empty", "", 0},
      {"cut inside the key and type", std::string("\x01\x00\x05", 3), 2},
      {"double cut short", item(1, ITEM_DOUBLE) + "1234", 4},
      {"count beyond 16 bits", item(1, ITEM_TEXT) + le32(0x10000) + std::string(8, 'x'), 8},
      {"count beyond the bytes left", item(1, 23) + le32(3) + le32(1) + le32(2), 8},
      {"object list longer than the bytes", item(1, ITEM_OBJECT_LIST) + le32(1000), 8},
      {"item lists nested too deep", deep, static_cast<std::uint32_t>(deep.size()) - 8},
      {"handle index without a table", item(1, ITEM_TEXT_HANDLE) + le16(0), 6},
  };
  for (const row& r : rows) {
    tag_stream s = over(r.bytes);
    argument_item back{};
    // The basic readers report ST_FAIL when bytes run short; at this level the same shortage must
    // surface as ST_BAD_STREAM.
    EXPECT_EQ(qis::qisrspb(&s, &back, pool, nullptr, nullptr, nullptr, nullptr), ST_BAD_STREAM) << r.what;
    EXPECT_EQ(s.generations, r.cursor) << r.what;
  }
}

}  // namespace
