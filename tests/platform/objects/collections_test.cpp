// The host's collection classes: associative arrays and sets made through
// the object system, looked up by key identity, walked by iterators, and
// left to a module entry when one answers the family.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "platform/objects/object_system.h"
#include "runtime/support/dispatch.h"
#include "tests/support/host_fixture.h"

namespace {

// Drives the associative array and set classes through generic method calls: create sends
// OM_NEW_INSTANCE to a root object, send passes argument items to kiv::wobmth, and answers come
// back in those same items. Objects made through create are recorded in made, and TearDown
// destroys them newest first, then root, then the base fixture. A test that destroys such an
// object itself must first take it out of made, and an iterator it keeps must be put in. The tests
// cover key identity, insertion order, iterator lifetime, a module entry taking over the family,
// and direct calls through a looked-up binding.
class collections_test : public host_test {
 protected:
  object_header* root = nullptr;
  std::vector<void*> made;

  void SetUp() override {
    host_test::SetUp();
    ASSERT_EQ(host::xobinit(&root, nullptr), ST_OK);
  }
  void TearDown() override {
    for (auto it = made.rbegin(); it != made.rend(); ++it) destroy(*it);
    destroy(root);
    host_test::TearDown();
  }
  // Goes straight to the delete cell of the object's own class instead of through wobmth. The
  // header is read to find that class, so o must not be null.
  static void destroy(void* o) {
    call_cell(static_cast<object_header*>(o)->cls->cells[CELL_DELETE], o, OM_DELETE, 0, nullptr);
  }
  status_t create(const char* cls, void** out) {
    argument_item items[3] = {make_text_item(KEY_FAMILY, "Collection", 10),
                              make_text_item(KEY_CLASS, cls, static_cast<std::uint16_t>(std::strlen(cls))),
                              make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    status_t st = kiv::wobmth(root, nullptr, OM_NEW_INSTANCE, 3, items);
    *out = items[2].address;
    // Recorded whatever the status says, as long as there is an address; a refused create that
    // leaves the item null gives TearDown nothing to destroy.
    if (*out != nullptr) made.push_back(*out);
    return st;
  }
  void* collection(const char* cls = "AssociativeArray") {
    void* c = nullptr;
    EXPECT_EQ(create(cls, &c), ST_OK);
    return c;
  }
  static argument_item text(const char* t) {
    return make_text_item(0, t, static_cast<std::uint16_t>(std::strlen(t)));
  }
  // A text handle as the host sees one: its first word is the identity.
  static argument_item handle(const std::uint32_t* word) {
    return make_address_item(0, ITEM_TEXT_HANDLE, const_cast<std::uint32_t*>(word));
  }
  // The vector is taken by reference because the called method writes its answers into the items,
  // where the caller then reads them.
  static status_t send(void* o, std::int32_t id, std::vector<argument_item>& items) {
    return kiv::wobmth(o, nullptr, id, static_cast<std::int32_t>(items.size()), items.data());
  }
  static std::int32_t count_of(void* c) {
    // Starts at -1 so that a count nobody filled in can't pass for an empty collection.
    std::vector<argument_item> get = {make_int_item(KEY_COUNT, -1)};
    EXPECT_EQ(send(c, OM_GET_ATTRIBUTES, get), ST_OK);
    return get[0].value;
  }
  // Walks c with a new iterator: the values as counted texts (KEY_OPERATOR).
  std::vector<std::string> walk(void* c) {
    std::vector<argument_item> make = {make_result_item()};
    EXPECT_EQ(send(c, OM_NEW_ITERATOR, make), ST_OK);
    void* it = make[0].address;
    std::vector<std::string> out;
    // The bound stops a walk whose iterator never reports its end; it also means that at most 100
    // values are returned.
    for (int guard = 0; guard < 100; ++guard) {
      // KEY_AT_END starts nonzero, so an unanswered request ends the walk before the value item is
      // read.
      std::vector<argument_item> get = {make_int_item(KEY_AT_END, -1), make_int_item(KEY_OPERATOR, 0)};
      EXPECT_EQ(send(it, OM_GET_ATTRIBUTES, get), ST_OK);
      if (get[0].value != 0) break;
      out.emplace_back(static_cast<const char*>(get[1].counted.address), get[1].counted.length);
      std::vector<argument_item> none;
      EXPECT_EQ(send(it, OM_NEXT, none), ST_OK);
    }
    // This iterator was never put in made, so it has to be destroyed here.
    destroy(it);
    return out;
  }
};

TEST_F(collections_test, keys_match_by_identity_and_the_last_value_wins) {
  void* c = collection();
  // Two handles with the same identity word are the same key.
  const std::uint32_t h1[2] = {0xABCD, 1}, h2[2] = {0xABCD, 2}, h3[2] = {0x1234, 3};
  std::vector<argument_item> add = {handle(h1), make_int_item(0, 10)};
  ASSERT_EQ(send(c, OM_ADD, add), ST_OK);
  add = {handle(h2), make_int_item(0, 20)};
  ASSERT_EQ(send(c, OM_ADD, add), ST_OK);
  EXPECT_EQ(count_of(c), 1);
  struct find_case {
    argument_item key;
    status_t status;
    std::int32_t value;
  };
  // h1 finds 20, the value added through h2, because both start with 0xABCD. The missing key h3
  // must leave the receiver at its initial -1.
  const find_case cases[] = {{handle(h1), ST_OK, 20}, {handle(h3), ST_NOT_FOUND, -1}};
  for (const find_case& f : cases) {
    std::vector<argument_item> find = {f.key, make_int_item(0, -1)};
    EXPECT_EQ(send(c, OM_FIND, find), f.status);
    EXPECT_EQ(find[1].value, f.value);
  }
  // A nested-list receiver is pointed at the kept value.
  std::vector<argument_item> nested = {handle(h2), argument_item{}};
  nested[1].type = ITEM_ITEM_LIST;
  ASSERT_EQ(send(c, OM_FIND, nested), ST_OK);
  ASSERT_EQ(nested[1].counted.length, 1);
  EXPECT_EQ(static_cast<const argument_item*>(nested[1].counted.address)->value, 20);
  std::vector<argument_item> remove = {handle(h1)};
  EXPECT_EQ(send(c, OM_REMOVE, remove), ST_OK);
  // The first remove took the only entry, so the same key is now unknown.
  EXPECT_EQ(send(c, OM_REMOVE, remove), ST_NOT_FOUND);
  EXPECT_EQ(count_of(c), 0);
  void* unheard = nullptr;
  EXPECT_TRUE(st_failed(create("Unheard", &unheard)));
}

TEST_F(collections_test, a_set_keeps_copies_of_its_texts_in_the_order_first_added) {
  void* set = collection("Set");
  // Journal comes twice: the repeated add still answers ST_OK but neither adds an entry nor moves
  // the first one, so four adds give three texts.
  for (const char* name : {"Journal", "Minimal", "Journal", "Analysis"}) {
    std::string transient = name;  // gone after the call
    std::vector<argument_item> add = {text(transient.c_str())};
    ASSERT_EQ(send(set, OM_ADD, add), ST_OK);
    // Overwrites the characters just passed in, so a set that had kept only their address would
    // show # signs in the walk.
    transient.assign(transient.size(), '#');
  }
  EXPECT_EQ(walk(set), (std::vector<std::string>{"Journal", "Minimal", "Analysis"}));
  EXPECT_EQ(walk(collection("Set")), std::vector<std::string>{});
}

TEST_F(collections_test, linking_answers_the_linked_collection_and_an_iterator_outlives_its_collection) {
  void* a = collection();
  void* b = collection();
  std::vector<argument_item> link = {make_address_item(0, ITEM_OBJECT, b)};
  ASSERT_EQ(send(a, OM_LINK_COLLECTION, link), ST_OK);
  EXPECT_EQ(link[0].address, b);
  std::vector<argument_item> add = {text("k"), text("v")};
  ASSERT_EQ(send(b, OM_ADD, add), ST_OK);
  std::vector<argument_item> make = {make_result_item()};
  ASSERT_EQ(send(b, OM_NEW_ITERATOR, make), ST_OK);
  void* it = make[0].address;
  made.push_back(it);
  // b leaves made before it is destroyed, otherwise TearDown would destroy it a second time. The
  // iterator was added above, so TearDown still destroys that.
  made.erase(std::find(made.begin(), made.end(), b));
  destroy(b);
  std::vector<argument_item> get = {make_int_item(KEY_AT_END, -1)};
  ASSERT_EQ(send(it, OM_GET_ATTRIBUTES, get), ST_OK);
  // The iterator was never advanced and b held one entry, yet with its collection gone it reports
  // the end.
  EXPECT_EQ(get[0].value, 1);
}

TEST_F(collections_test, a_module_entry_for_the_family_answers_instead_of_the_host) {
  // The lambda captures nothing and can reach this flag only because it is static. A static keeps
  // its value between runs, hence the separate reset.
  static bool asked = false;
  asked = false;
  platform::register_module_entry(host(), "collection", [](std::int32_t, void*) -> status_t {
    asked = true;
    return ST_NOT_IN_MODULE;
  });
  void* c = nullptr;
  // The entry's ST_NOT_IN_MODULE makes the create fail; there is no fall back to the host class
  // that the other tests get under the same name.
  EXPECT_TRUE(st_failed(create("AssociativeArray", &c)));
  EXPECT_TRUE(asked);
}

// xobfnd on the host classes: the binding found along the class chain is
// called directly, as a caller of many calls of one method does.
TEST_F(collections_test, a_method_found_once_is_called_directly) {
  void* c = collection();
  const method_context* context = nullptr;
  method_function* function = nullptr;
  std::int32_t id = 0;
  ASSERT_EQ(host::xobfnd(c, nullptr, OM_ADD, &context, &function, &id), ST_OK);
  ASSERT_NE(function, nullptr);
  EXPECT_EQ(id, OM_ADD);
  // Three direct calls with two distinct keys: the second "a" replaces the first, so the count
  // ends at 2.
  for (const char* key : {"a", "b", "a"}) {
    argument_item add[2] = {text(key), make_int_item(0, 1)};
    ASSERT_EQ(function(c, context, id, 2, add), ST_OK);
  }
  EXPECT_EQ(count_of(c), 2);
  // Bound by a parent class: found there.
  EXPECT_EQ(host::xobfnd(c, nullptr, OM_ADD_DEPENDENT, &context, &function, &id), ST_OK);
  EXPECT_EQ(host::xobfnd(c, nullptr, OM_PUT, &context, &function, &id), ST_NO_SUCH_METHOD);
}

}  // namespace
