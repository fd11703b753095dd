// The data-object base: named scalars, terminate and the keep flag,
// overriding and printing scalars, and persisting a copy into an item
// store and restoring it (with damaged "_metadata_" streams).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/types.h"
#include "output/procedure_library.h"
#include "platform/objects/object_system.h"
#include "runtime/persistence.h"
#include "runtime/string_tables.h"
#include "tests/data/data_fixture.h"

namespace {

// Drives data objects by sending them methods and checks both the answers and the fields left in
// the object's block. Scalar tests go through the two helpers below, which pair a name item with a
// value item. The collections, iterators and deletion counts in data_fixture are shared state, so
// what a test destroys, and when, is part of what it checks. The store tests add an item store
// around the same fixture: a persist call yields a copy number, and a restore call hands that
// number to a fresh object.
class dsuper_test : public data_test {
 protected:
  // The value is taken by copy so that callers can pass key 0 and have the right key stamped here.
  // The name item must come first: a value with no name before it is refused with
  // ST_SCALARS_FAILED.
  status_t set_scalar(void* object, const char* name, argument_item value) {
    value.key = KEY_VALUE;
    return send(object, OM_SET_SCALARS, {handle_item(KEY_SCALAR, handle(name)), value});
  }
  // The value item goes in as the integer 99, so an absent scalar that comes back with type 0
  // shows that the call cleared the item and did not merely leave it alone. The answer is written
  // into the vector, so it is read back from position 1.
  argument_item get_scalar(void* object, const char* name) {
    std::vector<argument_item> items = {handle_item(KEY_SCALAR, handle(name)), make_int_item(KEY_VALUE, 99)};
    EXPECT_EQ(send_items(object, OM_GET_SCALARS, items), ST_OK);
    return items[1];
  }
};

TEST_F(dsuper_test, scalars_are_set_read_and_removed_by_name) {
  void* d = make_data();
  ASSERT_EQ(set_scalar(d, "N", make_int_item(0, 42)), ST_OK);
  ASSERT_EQ(set_scalar(d, "X", double_item(0, 2.5)), ST_OK);
  argument_item n = get_scalar(d, "N");
  EXPECT_EQ(n.key, KEY_VALUE);
  EXPECT_EQ(n.type, ITEM_INT);
  EXPECT_EQ(n.value, 42);
  EXPECT_EQ(get_scalar(d, "X").real, 2.5);

  // Absent: an all-zero value item that keeps its key.
  argument_item absent = get_scalar(d, "NONE");
  EXPECT_EQ(absent.key, KEY_VALUE);
  EXPECT_EQ(absent.type, 0);
  EXPECT_EQ(absent.address, nullptr);

  // Several names in one call; other keys are skipped.
  std::vector<argument_item> two = {handle_item(KEY_SCALAR, handle("N")), make_int_item(KEY_VALUE, 0),
                                    make_int_item(KEY_TYPE, 5), handle_item(KEY_SCALAR, handle("X")),
                                    make_int_item(KEY_VALUE, 0)};
  // Each value item answers for the name before it: N at 0 fills 1 and X at 3 fills 4. The
  // KEY_TYPE item at 2 must not disturb that pairing.
  ASSERT_EQ(send_items(d, OM_GET_SCALARS, two), ST_OK);
  EXPECT_EQ(two[1].value, 42);
  EXPECT_EQ(two[4].real, 2.5);

  // Deleting and reading differ for an absent name: the read still succeeds with an empty item,
  // while a second delete of N is an error.
  ASSERT_EQ(send(d, OM_DELETE_SCALARS, {handle_item(KEY_SCALAR, handle("N"))}), ST_OK);
  EXPECT_EQ(get_scalar(d, "N").type, 0);
  EXPECT_EQ(send(d, OM_DELETE_SCALARS, {handle_item(KEY_SCALAR, handle("N"))}), qis::ST_SCALARS_FAILED);
  EXPECT_EQ(send(d, OM_SET_SCALARS, {make_int_item(KEY_VALUE, 1)}), qis::ST_SCALARS_FAILED);  // no name

  // The collection: made once, in the object's pool, with its parameters.
  void* scalars = block(d)->super.scalars;
  ASSERT_NE(scalars, nullptr);
  // The fixture's table is keyed by the collection's address, so the block's pointer finds the
  // pool and parameters the collection was made with.
  auto& made = data_fixture::collections[scalars];
  EXPECT_EQ(made.pool, block(d)->super.pool);
  EXPECT_EQ(made.parameters[KEY_COLL_159], 7);
  EXPECT_EQ(made.parameters[KEY_COLL_160], 10);
  // The object made this collection itself, so destroying the object must delete exactly that one.
  EXPECT_EQ(destroy(d), ST_OK);
  EXPECT_EQ(data_fixture::deleted_collections, 1);
}

TEST_F(dsuper_test, term_deletes_unless_kept_and_the_keep_flag_persists) {
  // Taken before any object exists. Each case must return to this count before the next starts, or
  // a survivor would make a later deletion look like a keep.
  const std::size_t before = platform::live_objects(host());
  struct term_case {
    const char* what;
    std::vector<std::vector<argument_item>> calls;  // OM_TERM items, one call each
    bool alive;
  } cases[] = {
      {"plain term deletes", {{}}, false},
      {"delete 1 deletes", {{make_int_item(KEY_DELETE, 1)}}, false},
      {"delete 0 keeps", {{make_int_item(KEY_DELETE, 0)}}, true},
      {"kept stays kept on a plain term", {{make_int_item(KEY_DELETE, 0)}, {}}, true},
      {"a later delete 1 deletes", {{make_int_item(KEY_DELETE, 0)}, {make_int_item(KEY_DELETE, 1)}}, false},
  };
  for (auto& c : cases) {
    void* d = make_data();
    ASSERT_EQ(send(d, OM_INIT, {}), ST_OK);  // QIS.DATA terminates only an initialised object
    for (auto& items : c.calls) EXPECT_EQ(send_items(d, OM_TERM, items), ST_OK) << c.what;
    // A deleted object's pointer can no longer be used, so survival is judged by the number of
    // live objects and not by asking the object.
    EXPECT_EQ(platform::live_objects(host()) > before, c.alive) << c.what;
    // Brings the count back to the starting value for the next case.
    if (c.alive) destroy(d);
  }
}

TEST_F(dsuper_test, init_and_replay_answer_0) {
  void* d = make_data();
  // Initialising with the trace switch on must give the same status as without it. Only this bit
  // is set and cleared, so the other session flags are left as they were.
  session_->flags |= qis::TRACE_SWITCH;
  EXPECT_EQ(send(d, OM_INIT, {}), ST_OK);
  session_->flags &= ~qis::TRACE_SWITCH;
  // QIS.DATA replays only a restored copy's formats.
  EXPECT_EQ(send(d, OM_REPLAY, {}), ST_BAD_ITEM);
  destroy(d);
}

TEST_F(dsuper_test, override_takes_the_data_entry_and_leaves_it_to_its_owner) {
  void* d = make_data();
  ASSERT_EQ(set_scalar(d, "OWN", make_int_item(0, 1)), ST_OK);
  void* outer = nullptr;
  void* replacement = nullptr;
  // The array maker wants the base part of the block, hence the cast from the data object's block.
  auto* base = reinterpret_cast<qis::dsuper_block*>(block(d));
  ASSERT_EQ(qis::new_associative_array(base, nullptr, 0, 0, 0, 0, &outer), ST_OK);
  ASSERT_EQ(qis::new_associative_array(base, nullptr, 0, 0, 0, 0, &replacement), ST_OK);
  argument_item given = make_int_item(0, 7);
  // Two levels are built: the replacement maps "GIVEN" to 7, and the outer array maps "_DATA_" to
  // the replacement. The override is handed the outer array and must pick the inner one out of it.
  ASSERT_EQ(qis::qisadvl(replacement, handle("GIVEN"), &given, 1), ST_OK);
  argument_item entry = make_address_item(0, ITEM_OBJECT, replacement);
  ASSERT_EQ(qis::qisadvl(outer, handle("_DATA_"), &entry, 1), ST_OK);

  ASSERT_EQ(send(d, OM_OVERRIDE_SCALARS, {make_address_item(0, ITEM_OBJECT, outer)}), ST_OK);
  // The block now holds the very pointer from the entry, not a copy of it. That is why "GIVEN" is
  // found and "OWN" is not: the two sets are swapped, not merged.
  EXPECT_EQ(block(d)->super.scalars, replacement);
  EXPECT_EQ(get_scalar(d, "GIVEN").value, 7);
  EXPECT_EQ(get_scalar(d, "OWN").type, 0);
  EXPECT_EQ(data_fixture::deleted_collections, 1);  // its own collection went

  // Deleting the object leaves the borrowed collection to its owner.
  destroy(d);
  // The fixture still lists the replacement, so destroying the object did not delete it.
  EXPECT_EQ(data_fixture::collections.count(replacement), 1u);

  // Without a "_DATA_" entry the object has no scalars.
  void* e = make_data();
  void* empty = nullptr;
  ASSERT_EQ(
      qis::new_associative_array(reinterpret_cast<qis::dsuper_block*>(block(e)), nullptr, 0, 0, 0, 0, &empty),
      ST_OK);
  ASSERT_EQ(send(e, OM_OVERRIDE_SCALARS, {make_address_item(0, ITEM_OBJECT, empty)}), ST_OK);
  // The result is a null collection, not an empty one, so code reading the field must allow for
  // null after an override.
  EXPECT_EQ(block(e)->super.scalars, nullptr);
  destroy(e);
  // The test made these three arrays, so it destroys them; the data objects that borrowed them are
  // already gone.
  for (void* c : {outer, replacement, empty}) destroy(c);
}

// A list object that records what OM_ADD hands it.
std::vector<std::vector<argument_item>> printed;

// Copies the item structures only. Addresses inside them still point at the sender's data, so the
// texts may be read only while that data exists.
status_t list_add(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  printed.emplace_back(items, items + count);
  return ST_OK;
}

TEST_F(dsuper_test, print_lists_each_printable_scalar_with_its_marker) {
  static const method_declaration_row rows[] = {{.method_id = OM_ADD}};
  static const qis::method_to_bind binds[] = {{OM_ADD, &list_add, BIND_INSTANCE_METHOD}};
  static const qis::class_declaration decl{"TEST", "LIST", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0, 0, 0};
  void* list = new_test_object(session_->root, "list", decl, rows, binds);
  ASSERT_NE(list, nullptr);
  // The record lives outside the fixture because the bound method is a plain function, so it has
  // to be emptied by hand.
  printed.clear();

  void* d = make_data();
  ASSERT_EQ(send(d, OM_PRINT_SCALARS, {make_address_item(0, ITEM_OBJECT, list)}), ST_OK);  // no scalars yet
  EXPECT_TRUE(printed.empty());
  ASSERT_EQ(set_scalar(d, "N", make_int_item(0, 3)), ST_OK);
  ASSERT_EQ(set_scalar(d, "OBJ", make_address_item(0, ITEM_OBJECT, list)), ST_OK);
  ASSERT_EQ(set_scalar(d, "PTR", make_address_item(0, ITEM_ADDRESS, list)), ST_OK);
  ASSERT_EQ(set_scalar(d, "X", double_item(0, 0.5)), ST_OK);
  ASSERT_EQ(send(d, OM_PRINT_SCALARS, {make_address_item(0, ITEM_OBJECT, list)}), ST_OK);
  // Two calls arrive for each printable scalar, the name with its value and then a marker: 2 x 2 =
  // 4. N takes entries 0 and 1, and X starts at 2. OBJ and PTR hold an object and an address and
  // add nothing, not even a marker.
  ASSERT_EQ(printed.size(), 4u);
  EXPECT_EQ(text(static_cast<qis::text_handle>(printed[0][0].address)), "N");
  EXPECT_EQ(printed[0][1].key, KEY_VALUE);
  EXPECT_EQ(printed[0][1].value, 3);
  // The marker text is a counted string, so it is built from its length and not up to a
  // terminating zero.
  EXPECT_EQ(
      std::string(static_cast<const char*>(printed[1][0].counted.address), printed[1][0].counted.length),
      "Data");
  EXPECT_EQ(printed[1][1].key, KEY_376);
  EXPECT_EQ(printed[1][1].value, 2);
  EXPECT_EQ(text(static_cast<qis::text_handle>(printed[2][0].address)), "X");
  EXPECT_EQ(data_fixture::iterators.size(), 0u);  // the iterator was deleted
  destroy(d);
  destroy(list);
}

class dsuper_store_test : public dsuper_test {
 protected:
  // The base set-up runs first because starting the store needs the host that it provides; the
  // tear-down undoes the two in reverse order.
  void SetUp() override {
    dsuper_test::SetUp();
    ASSERT_EQ(store_.start(host()), ST_OK);
    ASSERT_EQ(store_.create(), ST_OK);
  }
  void TearDown() override {
    store_.stop(host());
    dsuper_test::TearDown();
  }
  // All four items have key 0, so they are told apart by position and type: target, store root,
  // manager, and an integer that receives the copy number. A wrong status is reported but does not
  // stop the test, and the number is still returned.
  std::int32_t persist(void* object, void* target, status_t expected = ST_OK) {
    std::vector<argument_item> items = {make_address_item(0, ITEM_OBJECT, target),
                                        make_address_item(0, ITEM_ADDRESS, store_.root),
                                        make_address_item(0, ITEM_OBJECT, manager_), make_int_item(0, 0)};
    EXPECT_EQ(send_items(object, OM_PERSIST, items), expected);
    return items[3].value;
  }
  qis_fixture::test_store store_;
};

TEST_F(dsuper_store_test, a_copy_per_target_round_trips) {
  void* d = make_data();
  block(d)->super.name = handle("CLASS");
  block(d)->super.label = handle("Class list");
  ASSERT_EQ(set_scalar(d, "NOBS", make_int_item(0, 19)), ST_OK);
  ASSERT_EQ(set_scalar(d, "MEAN", double_item(0, 62.5)), ST_OK);
  // Targets are objects: the copy asks them whether they are documents.
  void* first_target = make_data();
  void* second_target = make_data();
  std::int32_t first = persist(d, first_target);
  EXPECT_GE(first, 0);
  EXPECT_EQ(persist(d, first_target), first);  // written once per target
  std::int32_t second = persist(d, second_target);
  EXPECT_GE(second, 0);
  EXPECT_NE(second, first);
  // A null target is not an error: the status is still ST_OK, and only the number -1 tells that
  // there is no copy.
  EXPECT_EQ(persist(d, nullptr), -1);  // no target: nothing written

  void* r = make_data();
  ASSERT_EQ(send(r, OM_RESTORE,
                 {make_address_item(0, ITEM_ADDRESS, store_.root), make_int_item(0, first),
                  make_address_item(0, ITEM_OBJECT, manager_)}),
            ST_OK);
  EXPECT_EQ(text(block(r)->super.name), "CLASS");
  EXPECT_EQ(text(block(r)->super.label), "Class list");
  EXPECT_EQ(get_scalar(r, "NOBS").value, 19);
  EXPECT_EQ(get_scalar(r, "MEAN").real, 62.5);
  // The restored object remembers its origin, both the copy number and the store root it was read
  // from.
  EXPECT_EQ(block(r)->super.copy_number, first);
  EXPECT_EQ(block(r)->super.store_token, store_.root);

  // A copy that was never written cannot be restored.
  void* missing = make_data();
  EXPECT_EQ(send(missing, OM_RESTORE,
                 {make_address_item(0, ITEM_ADDRESS, store_.root), make_int_item(0, 77),
                  make_address_item(0, ITEM_OBJECT, manager_)}),
            ST_RESTORE_FAILED);
  for (void* o : {d, r, missing, first_target, second_target}) destroy(o);
}

// The copy's directory is created with a 100-byte information block as its
// extension.
TEST_F(dsuper_store_test, the_copy_directory_carries_a_100_byte_information_block) {
  void* d = make_data();
  block(d)->super.name = handle("CLASS");
  void* target = make_data();
  std::int32_t number = persist(d, target);
  ASSERT_GE(number, 0);
  host::item_information_record info{};
  // Each doubled backslash is one character, so the path has 5 + 1 + 6 + 1 + 6 = 19 characters.
  // The call takes a counted path, so sizeof minus 1 leaves out the terminating zero.
  static const char meta[] = "_sys_\\_data_\\_meta_";
  ASSERT_EQ(host::xysinfo(store_.root, &info, meta, sizeof meta - 1, number, 0, 0x8), ST_OK);
  EXPECT_EQ(info.extension_length, 100u);
  for (void* o : {d, target}) destroy(o);
}

TEST_F(dsuper_store_test, a_failed_copy_is_not_taken_for_written) {
  void* d = make_data();
  block(d)->super.name = handle("CLASS");
  void* target = make_data();
  // Built by hand because the persist helper always passes the real store root, and the null root
  // is what makes this call fail.
  std::vector<argument_item> items = {make_address_item(0, ITEM_OBJECT, target),
                                      make_address_item(0, ITEM_ADDRESS, nullptr),
                                      make_address_item(0, ITEM_OBJECT, manager_), make_int_item(0, 0)};
  EXPECT_EQ(send_items(d, OM_PERSIST, items), ST_PERSIST_FAILED);
  // The item went in as 0, so -1 shows that the failing call set it. A caller can therefore never
  // mistake 0 for a valid copy number.
  EXPECT_EQ(items[3].value, -1);
  // The next attempt for the same target writes the copy.
  std::int32_t number = persist(d, target);
  EXPECT_GE(number, 0);
  void* r = make_data();
  ASSERT_EQ(send(r, OM_RESTORE,
                 {make_address_item(0, ITEM_ADDRESS, store_.root), make_int_item(0, number),
                  make_address_item(0, ITEM_OBJECT, manager_)}),
            ST_OK);
  EXPECT_EQ(text(block(r)->super.name), "CLASS");
  // OM_PERSIST reads four positional items, so a single one is refused for its count.
  EXPECT_EQ(send(r, OM_PERSIST, {make_int_item(0, 0)}), ST_TOO_FEW_ITEMS);
  destroy(d);
  destroy(r);
  destroy(target);
}

TEST_F(dsuper_store_test, damaged_metadata_is_refused) {
  // A well-formed base part: version, name and label indexes, one scalar.
  struct stream_case {
    const char* what;
    // Numbers are stored low byte first: a four-byte version, two-byte name and label indexes, and
    // a four-byte scalar count. The accepted case has these 12 bytes plus 16 for the columns.
    // Index 0xFFFF passes even though the table is empty, so it means no string, while index 9 is
    // refused. The count FF FF FF 7F is 2147483647 with no bytes behind it, so it must be checked
    // against what is left.
    std::vector<std::uint8_t> bytes;
    status_t status;
  } cases[] = {
      {"empty", {}, ST_RESTORE_FAILED},
      {"version only", {4, 0, 0, 0}, ST_RESTORE_FAILED},
      {"no scalar count", {4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, ST_RESTORE_FAILED},
      {"no scalars, no column part", {4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, ST_RESTORE_FAILED},
      {"no scalars, no columns",
       {4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       ST_OK},
      {"a count past the end",
       {4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       ST_RESTORE_FAILED},
      {"a name index past the table", {4, 0, 0, 0, 9, 0, 0xFF, 0xFF, 0, 0, 0, 0}, ST_RESTORE_FAILED},
      {"a scalar cut short",
       {4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0xFF, 0xFF, 3, 0},
       ST_RESTORE_FAILED},
  };
  // An empty string table in read mode.
  qis::string_table_record table{};
  table.manager = manager_;
  // One table serves all the cases. It holds no strings, so a real index such as 9 is always out
  // of range.
  table.mode = qis::TABLE_READ;
  for (auto& c : cases) {
    // A fresh object for each case, so that a restore that stopped halfway cannot affect the next
    // one.
    void* d = make_data();
    qis::tag_stream cursor{};
    // The cursor only borrows the case's bytes. For the empty case the pointer may be null, so the
    // length of 0 has to be tested before anything is read.
    cursor.content = c.bytes.data();
    cursor.content_length = static_cast<std::uint32_t>(c.bytes.size());
    EXPECT_EQ(send(d, OM_RESTORE_YOURSELF,
                   {make_address_item(0, ITEM_ADDRESS, &cursor), make_address_item(0, ITEM_ADDRESS, &table),
                    make_address_item(0, ITEM_ADDRESS, store_.root)}),
              c.status)
        << c.what;
    destroy(d);
  }
}

}  // namespace
