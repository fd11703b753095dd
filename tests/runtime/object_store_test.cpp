// QIS.OBJECTSTORE over a real item store: binding, opening directories from
// the root, labels, stored types, sizes, deleting entries, listing children
// in stored, name and date order, opening and closing children, the node
// index, renaming and path texts.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/object_records.h"
#include "platform/storage/block_io.h"
#include "platform/messages.h"
#include "platform/objects/object_system.h"
#include "platform/supervisor/options.h"
#include "platform/pools.h"
#include "runtime/object_store.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "tests/runtime/qis_fixture.h"

namespace {

using namespace qis::objstore;
using qis::node_of;

// Low byte first: 143 becomes 8F 00. The braces build the string from a list of two characters, so
// a zero byte is kept and does not end the text.
std::string le16(std::uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// A node_extension_record: visibility flags in word 2, sequence id in word 3.
std::string extension(std::uint32_t flags, std::uint32_t sequence = 0) {
  // Sixteen bytes in all, with the flags at offset 8 and the sequence id at offset 12.
  return le32(0) + le32(0) + le32(flags) + le32(sequence);
}

// The item points at the caller's text: literals or texts that outlive it.
// A stored object reference: u16 tag 143, u32 length, family; u16 tag,
// u32 length, class; each value at its alignment from the item's start.
std::string type_reference(const std::string& family, const std::string& cls, std::uint32_t tag = 138) {
  // For "qis" and "DATA": tag at 0, two bytes of padding, length at 4, "qis" at 8 to 10, one byte
  // of padding, second tag at 12, padding, length at 16 and "DATA" at 20, which makes 24 bytes.
  std::string out;
  // The outer remainder turns a full step into none: at size 8 with alignment 4 the inner part
  // gives 4 and the result is 0, so aligned data gets no padding.
  auto align = [&](std::size_t a) { out.append((a - out.size() % a) % a, '\0'); };
  for (auto [t, text] : {std::pair<std::uint32_t, std::string>{143, family}, {tag, cls}}) {
    align(2);
    out += le16(t);
    align(4);
    out += le32(static_cast<std::uint32_t>(text.size())) + text;
  }
  return out;
}

// The length is narrowed to 16 bits, so a text has to stay below 65536 bytes.
argument_item txt(std::uint16_t key, std::string_view s) {
  return make_text_item(key, s.data(), static_cast<std::uint16_t>(s.size()));
}

// A null address gives an empty string, because building a std::string from a null pointer is
// undefined. An empty result can therefore mean an empty text or an item that was not answered.
std::string as_string(const argument_item& i) {
  return i.counted.address == nullptr ? std::string()
                                      : std::string(static_cast<const char*>(i.counted.address), i.counted.length);
}

// Runs each test against a freshly created store and keeps track of the nodes it makes. Store
// contents are written through directory, item and link while the store is open; root_node then
// closes it, and from there on the nodes open it themselves.
class object_store_test : public qis_test {
 protected:
  qis_fixture::test_store store;
  // Each object from make is entered here and deleted at tear-down. A test that deletes one
  // itself, or gets the same node twice, must take the extra entry out, or it would be deleted a
  // second time.
  std::vector<void*> made;

  void SetUp() override {
    qis_test::SetUp();
    ASSERT_NE(qis::qisgsm(), nullptr);
    ASSERT_NE(qis::qisggcb(nullptr), nullptr);
    ASSERT_EQ(store.start(host()), ST_OK);
    ASSERT_EQ(store.create(), ST_OK);
  }
  void TearDown() override {
    // Goes backwards, so nodes made later are deleted before those made earlier, and all of them
    // go while the store and the host are still running.
    for (auto it = made.rbegin(); it != made.rend(); ++it) remove(*it);
    store.stop(host());
    qis_test::TearDown();
  }
  static void remove(void* o) {
    if (o != nullptr) call_cell(static_cast<object_header*>(o)->cls->cells[CELL_DELETE], o, OM_DELETE, 0, nullptr);
  }

  // Store contents, written under the open root (or a directory token).
  void directory(void* parent, const std::string& name, const std::string& ext, const std::string& label = "",
                 void** keep = nullptr) {
    // The block holds pointers into ext and label without copying them, so both strings must live
    // until xysopen returns, as the parameters do.
    host::item_attribute_block a{};
    a.extension = ext.data();
    a.extension_length = static_cast<std::uint32_t>(ext.size());
    a.label = label.data();
    a.label_length = static_cast<std::uint32_t>(label.size());
    void* t = nullptr;
    // The entry kind is the 4 before the 2; item passes 16 and link passes 64 in the same place.
    ASSERT_EQ(host::xysopen(parent, &t, name.data(), static_cast<std::int32_t>(name.size()), nullptr, 4, 2, &a),
              ST_OK)
        << name;
    // With keep, the open token goes to the caller, who can write entries below the directory and
    // must close it with xysclos. Without it the token is closed at once.
    if (keep != nullptr) *keep = t;
    else host::xysclos(t, 0);
  }
  void item(void* parent, const std::string& name, const std::string& bytes) {
    void* t = nullptr;
    ASSERT_EQ(host::xysopen(parent, &t, name.data(), static_cast<std::int32_t>(name.size()), nullptr, 16, 2, nullptr),
              ST_OK);
    // With no bytes the write is skipped, but the item has still been created and exists empty.
    if (!bytes.empty()) {
      ASSERT_EQ(host::xyswrit(t, "*S", static_cast<std::int32_t>(bytes.size()), bytes.data()), ST_OK);
    }
    host::xysclos(t, 0);
  }
  void link(void* parent, const std::string& name, const std::string& target) {
    void* t = nullptr;
    ASSERT_EQ(host::xysopen(parent, &t, name.data(), static_cast<std::int32_t>(name.size()), nullptr, 64, 2, nullptr),
              ST_OK);
    // A link's content is simply the text of its target.
    ASSERT_EQ(host::xyswrit(t, "*S", static_cast<std::int32_t>(target.size()), target.data()), ST_OK);
    host::xysclos(t, 0);
  }

  // The three fixed items come first, so the result is found at index 2 however many extras
  // follow. Extras are how a test passes index values such as node type and id to the constructor.
  void* make(std::vector<argument_item> extra = {}) {
    std::vector<argument_item> items = {make_text_item(KEY_FAMILY, "qis", 3),
                                        make_text_item(KEY_CLASS, "ObjectStore", 11),
                                        make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    items.insert(items.end(), extra.begin(), extra.end());
    EXPECT_EQ(qis::wobmth(qis::qisggcb(nullptr)->root, nullptr, OM_NEW_INSTANCE,
                          static_cast<std::int32_t>(items.size()), items.data()),
              ST_OK);
    made.push_back(items[2].address);
    return items[2].address;
  }
  // Takes the vector by reference because methods write their answers into the items, and its size
  // becomes the item count. Callers therefore keep a named vector and read it afterwards.
  static status_t send(void* o, std::int32_t id, std::vector<argument_item>& items) {
    return qis::wobmth(o, nullptr, id, static_cast<std::int32_t>(items.size()), items.data());
  }
  // The root node of PLIB.STORE (the store is closed first: the node opens
  // it by path).
  void* root_node() {
    store.close();
    void* r = make();
    // The first three items go by position: parent, name and translated name. Items after them are
    // found by key, here the path by which the node opens its store.
    std::vector<argument_item> b = {make_address_item(0, ITEM_OBJECT, nullptr), txt(0, "PLIB.STORE"),
                                    txt(0, ""), txt(KEY_OS_BIND_PATH, "PLIB.STORE")};
    EXPECT_EQ(send(r, OM_BIND, b), ST_OK);
    return r;
  }
  std::int32_t make_children(void* node, std::int32_t kind = 3, bool again = false) {
    // The count starts at -1 and is overwritten with the number of children, so an unanswered
    // request cannot pass for an empty directory. Kind 3 lists by name; the date test passes 2.
    std::vector<argument_item> m = {make_int_item(KEY_STRING_COUNT, -1), make_int_item(KEY_OS_SORT_KIND, kind),
                                    make_boolean_item(KEY_493, again)};
    EXPECT_EQ(send(node, OM_MAKE_CHILDREN, m), ST_OK);
    return m[0].value;
  }
  static std::vector<std::string> child_names(void* node) {
    std::vector<std::string> out;
    // Follows the sibling chain from the first child, so the result shows the order held in the
    // tree, not the order of creation.
    for (void* c = node_of(node)->tree.first_child; c != nullptr; c = node_of(c)->tree.next_sibling)
      out.emplace_back(node_of(c)->name.text, node_of(c)->name.length);
    return out;
  }
  static void* child(void* node, const std::string& name) {
    // Compares whole names with regard to case and returns null when no child matches.
    for (void* c = node_of(node)->tree.first_child; c != nullptr; c = node_of(c)->tree.next_sibling)
      if (std::string(node_of(c)->name.text, node_of(c)->name.length) == name) return c;
    return nullptr;
  }
  // Reads one attribute through setget with operation 2. The item is both question and answer: it
  // goes in with its key and comes back holding the value.
  static argument_item get(void* node, std::int32_t key, std::uint16_t type = 0) {
    argument_item i{};
    i.key = static_cast<std::uint16_t>(key);
    i.type = type;
    EXPECT_EQ(qis::setget(node, nullptr, 2, 1, &i), ST_OK);
    return i;
  }
  static argument_item restore_one(void* node, std::int32_t key, status_t expected = ST_OK) {
    // Sends the key with no type and no value, so whatever the returned item holds was put there
    // by the method. It is returned after a failure too, letting a test check that nothing was
    // left in it.
    std::vector<argument_item> r = {make_address_item(static_cast<std::uint16_t>(key), 0, nullptr)};
    EXPECT_EQ(send(node, OM_RESTORE, r), expected);
    return r[0];
  }
};

TEST_F(object_store_test, the_class_is_answered_for_any_case_and_a_node_starts_unbound) {
  void* n = make();
  ASSERT_NE(n, nullptr);
  // A type and id of -1 mark a node that has not been given a place in the index.
  EXPECT_EQ(node_of(n)->node_type, -1);
  EXPECT_EQ(node_of(n)->node_id, -1);
  EXPECT_EQ(node_of(n)->id, 1);
  argument_item bound = get(n, KEY_OS_BOUND);
  EXPECT_EQ(bound.boolean.bit, 0);
  // Parent and name are there but the third positional item, the translated name, is missing, so
  // the bind is refused.
  std::vector<argument_item> few = {make_address_item(0, ITEM_OBJECT, nullptr), txt(0, "x")};
  EXPECT_EQ(send(n, OM_BIND, few), ST_TOO_FEW_ITEMS);
}

TEST_F(object_store_test, bind_sets_the_store_kind_from_parent_translated_name_and_path) {
  void* root = root_node();
  // The mask limits the check to three flags. A root with a path is bound and is a store root, and
  // it must not count as unstored.
  EXPECT_EQ(node_of(root)->flags & (NODE_STORE_ROOT | NODE_UNSTORED | NODE_BOUND), NODE_STORE_ROOT | NODE_BOUND);
  struct bind_case {
    bool under_root;
    const char* translated;
    std::uint32_t flags;
  } cases[] = {
      {true, "", NODE_BOUND},                                      // lives in its parent's store
      {false, "", NODE_BOUND | NODE_UNSTORED | NODE_STORE_ROOT},   // no store at all
      {false, "OTHER.STORE", NODE_BOUND | NODE_STORE_ROOT},        // a store of its own
  };
  for (const bind_case& c : cases) {
    void* n = make();
    std::vector<argument_item> b = {make_address_item(0, ITEM_OBJECT, c.under_root ? root : nullptr), txt(0, "a"),
                                    txt(0, c.translated), txt(KEY_LABEL, "L")};
    ASSERT_EQ(send(n, OM_BIND, b), ST_OK);
    // The whole flag word is compared here, so a case fails on an unexpected extra flag as well as
    // on a missing one.
    EXPECT_EQ(node_of(n)->flags, c.flags) << c.translated;
    EXPECT_EQ(as_string(get(n, KEY_LABEL)), "L");
    // Binding again changes nothing.
    std::vector<argument_item> again = {make_address_item(0, ITEM_OBJECT, nullptr), txt(0, "b"), txt(0, "")};
    // A second bind reports success but must ignore its items: the name "b" given here leaves the
    // node called "a".
    EXPECT_EQ(send(n, OM_BIND, again), ST_OK);
    EXPECT_EQ(std::string(node_of(n)->name.text, node_of(n)->name.length), "a");
  }
}

TEST_F(object_store_test, constant_and_flag_attributes) {
  void* n = make();
  struct attribute_case {
    std::int32_t key;
    std::int32_t expected;
  } cases[] = {{KEY_293, 0}, {KEY_2493, 0}, {KEY_2187, 0}, {KEY_OS_EXT_FLAG, 0}, {KEY_OS_UNSTORED, 0},
               {KEY_OS_LINK, 0}};
  // The key is added to the failure message, since the cases look alike in the loop.
  for (const attribute_case& c : cases) EXPECT_EQ(get(n, c.key).boolean.bit, c.expected) << c.key;
  EXPECT_EQ(get(n, KEY_OS_ORDER).value, 3);
  EXPECT_EQ(get(n, KEY_OS_SEQUENCE).value, 0);
  EXPECT_EQ(as_string(get(n, KEY_OS_STORE_PATH)), "");
  EXPECT_EQ(get(n, KEY_OS_WRITABLE).boolean.bit, 0);  // unbound: no store to write
  argument_item path = get(n, KEY_PATHNAME);
  EXPECT_EQ(path.counted.address, nullptr);  // not answered
}

TEST_F(object_store_test, an_unstored_node_answers_restore_and_persist_with_cleared_values) {
  void* n = make();
  std::vector<argument_item> b = {make_address_item(0, ITEM_OBJECT, nullptr), txt(0, "loose"), txt(0, "")};
  ASSERT_EQ(send(n, OM_BIND, b), ST_OK);
  // The items go in already filled, so a null address afterwards shows that restore cleared them
  // and did not merely skip them.
  std::vector<argument_item> r = {txt(KEY_LABEL, "stale"), make_int_item(KEY_OS_SIZE, 9),
                                  make_address_item(KEY_OS_EXTENSION, ITEM_REFERENCE, &b)};
  EXPECT_EQ(send(n, OM_RESTORE, r), ST_OK);
  for (const argument_item& i : r) EXPECT_EQ(i.address, nullptr) << i.key;
  std::vector<argument_item> p = {txt(KEY_LABEL, "new")};
  // Having no store is not an error for persist either: the status is good, and the emptied item
  // tells the caller that the label was not stored.
  EXPECT_EQ(send(n, OM_PERSIST, p), ST_OK);
  EXPECT_EQ(p[0].counted.address, nullptr);
}

TEST_F(object_store_test, children_are_listed_in_directory_order_and_an_unchanged_directory_is_not_read_again) {
  directory(store.root, "beta", extension(2));
  directory(store.root, "alpha", extension(2));
  directory(store.root, "hidden", extension(0x100));
  directory(store.root, "plain", "");          // no listing flags: not a child
  item(store.root, "notes", "some bytes");     // items are not children
  void* root = root_node();
  // Five entries were written and two count as children: the one flagged 0x100, the one without an
  // extension and the plain item are left out.
  EXPECT_EQ(make_children(root), 2);
  // "beta" was written first, so this order comes from the names.
  EXPECT_EQ(child_names(root), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(node_of(root)->dir_token, nullptr);

  // A new directory: the listing is read again, the children already made
  // are kept and the new one takes its place by name.
  ASSERT_EQ(store.reopen(8), ST_OK);
  directory(store.root, "aardvark", extension(2));
  store.close();
  // Kept to show later that the same node object is still in the tree and was not replaced by a
  // new one of the same name.
  void* beta = child(root, "beta");
  std::size_t objects = platform::live_objects(host());
  EXPECT_EQ(make_children(root), 3);
  EXPECT_EQ(child_names(root), (std::vector<std::string>{"aardvark", "alpha", "beta"}));
  EXPECT_EQ(child(root, "beta"), beta);
  // Just one object more: the node for "aardvark".
  EXPECT_EQ(platform::live_objects(host()), objects + 1);
}

TEST_F(object_store_test, a_directory_whose_entries_are_all_children_is_not_read_twice) {
  directory(store.root, "one", extension(1));
  directory(store.root, "two", extension(1));
  void* root = root_node();
  EXPECT_EQ(make_children(root), 2);
  // Counted between the two requests; an unchanged count afterwards shows that the second built no
  // nodes, not even temporary ones left behind.
  std::size_t objects = platform::live_objects(host());
  // The entry count equals the child count: the same answer, nothing made.
  EXPECT_EQ(make_children(root), 2);
  EXPECT_EQ(platform::live_objects(host()), objects);
  EXPECT_EQ(child_names(root), (std::vector<std::string>{"one", "two"}));
}

TEST_F(object_store_test, listing_flags_follow_the_extension_or_the_creation_word) {
  directory(store.root, "one", extension(1));
  directory(store.root, "two", extension(2));
  directory(store.root, "both", extension(3));
  void* root = root_node();
  struct listing_case {
    // With f496 off all three directories are listed. With it on, "two" drops out, as its flags
    // are 2 and lack bit 1, while "one" (1) and "both" (3) have it.
    bool f496, f497;
    std::vector<std::string> names;
  } cases[] = {
      {false, true, {"both", "one", "two"}},
      {true, true, {"both", "one"}},
  };
  for (const listing_case& c : cases) {
    void* dir = nullptr;
    std::vector<argument_item> o = {make_int_item(KEY_OS_OPEN_KIND, 4), make_address_item(KEY_STORE_HANDLE, 17, nullptr)};
    ASSERT_EQ(send(root, OM_OPEN_TOK, o), ST_OK);
    dir = o[1].address;
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> seen;
    // The reader hands out one child per call and sets the bit of item 0 when the directory is
    // exhausted, at which point the result item is not used.
    for (;;) {
      std::vector<argument_item> r = {make_boolean_item(0, false), make_address_item(KEY_RESULT_OBJECT, 12, nullptr),
                                      make_boolean_item(KEY_496, c.f496), make_boolean_item(KEY_497, c.f497)};
      ASSERT_EQ(send(root, OM_READ_NEXT_CHILD, r), ST_OK);
      if (r[0].boolean.bit != 0) break;
      void* ch = r[1].address;
      seen.emplace_back(node_of(ch)->name.text, node_of(ch)->name.length);
      EXPECT_EQ(node_of(ch)->flags & NODE_LEAF_HINT, 0u);
      // The reader's child is neither in the tree nor in made, so it is deleted here.
      remove(ch);
    }
    std::vector<argument_item> cl = {};
    // Closing the directory lets the next case open it anew and read from the first entry.
    EXPECT_EQ(send(root, OM_CLOSE_TOK, cl), ST_OK);
    EXPECT_EQ(seen, c.names);
  }
  // Without an open directory the reader is at its end.
  std::vector<argument_item> r = {make_boolean_item(0, false), make_address_item(KEY_RESULT_OBJECT, 12, nullptr)};
  // A missing directory is reported as the end of the list with a good status, so a caller's loop
  // simply stops.
  EXPECT_EQ(send(root, OM_READ_NEXT_CHILD, r), ST_OK);
  EXPECT_EQ(r[0].boolean.bit, 1);
}

TEST_F(object_store_test, date_order_sorts_by_created_then_sequence_and_drops_equal_entries) {
  directory(store.root, "late", extension(1, 1));
  directory(store.root, "early", extension(1, 2));
  void* root = root_node();
  // Same store second: the entries share a created date, so sequence ids order them.
  EXPECT_EQ(make_children(root, 2), 2);
  std::vector<std::string> names = child_names(root);
  // The clock may tick between the two writes, so both outcomes are allowed for. The exact
  // comparison of doubles tells whether the two dates tie and the sequence ids decide.
  double a = node_of(child(root, "late"))->created, b = node_of(child(root, "early"))->created;
  if (a == b) {
    // On a tie sequence 1 comes before 2, so "late" leads despite its name.
    EXPECT_EQ(names, (std::vector<std::string>{"late", "early"}));
  } else {
    EXPECT_EQ(names[0], a < b ? "late" : "early");
  }
  // A new entry: the directory is read again; the entries already made are
  // equal to their children and dropped, the new one is placed by date.
  ASSERT_EQ(store.reopen(8), ST_OK);
  directory(store.root, "newest", extension(2, 3));
  store.close();
  std::size_t objects = platform::live_objects(host());
  EXPECT_EQ(make_children(root, 2), 3);
  // The listing reads three entries but the object count may rise by just one: nodes made for
  // entries that already have a child must be gone again.
  EXPECT_EQ(platform::live_objects(host()), objects + 1);
  EXPECT_EQ(child_names(root).size(), 3u);
}

TEST_F(object_store_test, open_child_by_name_position_and_close_deletes_children_not_open) {
  void* sub = nullptr;
  // The token is kept open so that "x" and "y" can be written below "top", and closed before the
  // node takes over the store.
  directory(store.root, "top", extension(1), "", &sub);
  directory(sub, "x", extension(1));
  directory(sub, "y", extension(1));
  host::xysclos(sub, 0);
  void* root = root_node();
  // The upper-case name finds "top", so open-child matches without regard to case; the position of
  // -1 does not get in the way of the name.
  std::vector<argument_item> o = {make_result_item(), txt(KEY_NAME, "TOP"), make_int_item(KEY_POSITION, -1)};
  ASSERT_EQ(send(root, OM_OPEN_CHILD, o), ST_OK);
  void* top = o[0].address;
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(node_of(top)->tree.open_count, 1);

  std::vector<argument_item> missing = {make_result_item(), txt(KEY_NAME, "nope")};
  // An unknown name is not an error: the status is good and the null result tells the caller.
  EXPECT_EQ(send(root, OM_OPEN_CHILD, missing), ST_OK);
  EXPECT_EQ(missing[0].address, nullptr);

  // Positions count from 1, so 2 picks "y" from the children x and y.
  std::vector<argument_item> second = {make_result_item(), make_int_item(KEY_POSITION, 2)};
  ASSERT_EQ(send(top, OM_OPEN_CHILD, second), ST_OK);
  ASSERT_NE(second[0].address, nullptr);
  EXPECT_EQ(std::string(node_of(second[0].address)->name.text, 1), "y");
  // Opening by position listed the whole directory, so "x" now exists as a child too, with an open
  // count of 0.
  EXPECT_EQ(node_of(top)->tree.child_count, 2);

  // Closing top: its open count falls to 0 and the child "x", never opened,
  // goes; "y" stays open.
  std::vector<argument_item> none;
  EXPECT_EQ(send(top, OM_CLOSE, none), ST_OK);
  EXPECT_EQ(child_names(top), (std::vector<std::string>{"y"}));
  // The open count is already 0, and a close without a matching open is refused.
  EXPECT_EQ(send(top, OM_CLOSE, none), ST_BAD_ARGUMENT);
}

TEST_F(object_store_test, labels_go_to_the_label_item_or_the_entry_attribute_and_survive_a_reopen) {
  void* sub = nullptr;
  directory(store.root, "itemlabel", extension(0), "", &sub);
  // A label item holds a four-byte length followed by the text: 3 and "old" here.
  item(sub, "_label_", le32(3) + "old");
  host::xysclos(sub, 0);
  directory(store.root, "attrlabel", extension(1), "first");
  void* root = root_node();
  struct label_case {
    const char* name;
    const char* before;
  } cases[] = {{"itemlabel", "old"}, {"attrlabel", "first"}};
  for (const label_case& c : cases) {
    void* n = make();
    // The node is bound with the same extension as its stored entry, since the flags decide where
    // the label lives: 0 for the "_label_" item, 1 for the entry's attribute. The string must
    // outlive the bind because the item points at it.
    std::string ext = c.name[0] == 'i' ? extension(0) : extension(1);
    std::vector<argument_item> b = {make_address_item(0, ITEM_OBJECT, root), txt(0, c.name), txt(0, ""),
                                    txt(KEY_OS_EXTENSION, ext), make_int_item(KEY_POSITION, 0)};
    ASSERT_EQ(send(n, OM_BIND, b), ST_OK);
    std::vector<argument_item> a = {make_address_item(0, ITEM_OBJECT, n)};
    // Bind names the parent, but attaching is the step that links the node into the root's
    // children.
    ASSERT_EQ(send(root, OM_ATTACH, a), ST_OK);
    EXPECT_EQ(as_string(restore_one(n, KEY_LABEL)), c.before) << c.name;
    std::vector<argument_item> p = {txt(KEY_LABEL, "renamed label"), txt(KEY_OS_TYPE, "tABLE")};
    EXPECT_EQ(send(n, OM_PERSIST, p), ST_OK) << c.name;
    // The type is kept with its first letter in upper case and the rest in lower case, whatever
    // the caller wrote.
    EXPECT_EQ(std::string(node_of(n)->type.text, node_of(n)->type.length), "Table");
    // Drops the node's own copy of the label, so the next restore has to fetch it from the store
    // and proves that persist wrote it.
    qis::objstore::clear_text(node_of(n), node_of(n)->label);
    EXPECT_EQ(as_string(restore_one(n, KEY_LABEL)), "renamed label") << c.name;
    // Every token the methods opened is closed again.
    EXPECT_EQ(node_of(n)->dir_token, nullptr);
    EXPECT_EQ(node_of(root)->dir_token, nullptr);
    EXPECT_EQ(node_of(root)->store_root_token, nullptr);
  }
  ASSERT_EQ(store.reopen(), ST_OK);
  // The longer text replaced the old one together with its length: "renamed label" has 13
  // characters where "old" had 3.
  EXPECT_EQ(store.bytes("itemlabel\\_label_"), le32(13) + "renamed label");
}

TEST_F(object_store_test, the_stored_type_is_read_and_a_damaged_one_is_refused) {
  auto reference = [](const std::string& f, const std::string& c, std::uint32_t tag = 138) {
    return type_reference(f, c, tag);
  };
  // The damaged cases each break one thing: a wrong second tag, a cut after 14 bytes where the
  // second length should begin, a length far beyond the single byte that follows, and a
  // well-formed family name of 40 letters that is too long to accept.
  struct type_case {
    const char* name;
    std::string bytes;
    status_t status;
    const char* family;
    const char* type;
  } cases[] = {
      {"good", reference("qis", "DATA"), ST_OK, "Qis", "Data"},
      {"wrongtag", reference("qis", "data", 139), ST_BAD_STREAM, "", ""},
      {"cut", reference("qis", "data").substr(0, 14), ST_BAD_STREAM, "", ""},
      {"long", le16(143) + le16(0) + le32(0xFFFFFF00) + "x", ST_BAD_STREAM, "", ""},
      {"toolong", reference(std::string(40, 'f'), "data"), ST_BAD_STREAM, "", ""},
  };
  for (const type_case& c : cases) {
    void* sub = nullptr;
    directory(store.root, c.name, extension(1), "", &sub);
    item(sub, "_type_", c.bytes);
    host::xysclos(sub, 0);
  }
  void* root = root_node();
  // All five become children: a damaged type item does not keep a directory out of the listing and
  // shows up when the type is restored.
  EXPECT_EQ(make_children(root), 5);
  for (const type_case& c : cases) {
    void* n = child(root, c.name);
    ASSERT_NE(n, nullptr) << c.name;
    std::vector<argument_item> r = {make_address_item(KEY_OS_FAMILY, 0, nullptr),
                                    make_address_item(KEY_OS_TYPE, 0, nullptr)};
    EXPECT_EQ(send(n, OM_RESTORE, r), c.status) << c.name;
    if (c.status == ST_OK) {
      EXPECT_EQ(as_string(r[0]), c.family);
      EXPECT_EQ(as_string(r[1]), c.type);
    }
    // Checked for the refused cases as well, since an early return must not leave the directory
    // open.
    EXPECT_EQ(node_of(n)->dir_token, nullptr);
    // The stored object needs its two owners.
    std::vector<argument_item> o = {make_address_item(KEY_RESULT_OBJECT, 12, nullptr)};
    // The result item alone is too short a list, and this is reported even for nodes whose type is
    // damaged.
    EXPECT_EQ(send(n, OM_RESTORE, o), ST_TOO_FEW_ITEMS);
  }
}

TEST_F(object_store_test, the_stored_object_is_made_only_of_a_class_that_restores_itself) {
  // Registered before the nodes are asked for their objects, so that the host can find the classes
  // of family "ostest" by name.
  platform::register_module_entry(host(), "ostest", &qis_fixture::objstore_entry);
  auto reference = [](const std::string& f, const std::string& c) { return type_reference(f, c); };
  struct object_case {
    const char* name;
    std::string type;
    status_t status;
    bool made;
  } cases[] = {
      {"kept", reference("ostest", "stored"), ST_OK, true},
      {"inert", reference("ostest", "inert"), ST_BAD_STREAM, false},
      {"unknown", reference("ostest", "nothing"), ST_BAD_STREAM, false},
      {"empty", "", ST_OK, false},
  };
  for (const object_case& c : cases) {
    void* sub = nullptr;
    directory(store.root, c.name, extension(1), "", &sub);
    // The "empty" case gets no type item at all. That is not damage: restore succeeds and hands
    // out no object.
    if (!c.type.empty()) item(sub, "_type_", c.type);
    item(sub, "payload", le32(4242));
    host::xysclos(sub, 0);
  }
  void* root = root_node();
  EXPECT_EQ(make_children(root), 4);
  // Just the addresses of these two serve as owners; having two shows which of them the restored
  // object keeps.
  int owner_a = 0, owner_b = 0;
  for (const object_case& c : cases) {
    void* n = child(root, c.name);
    ASSERT_NE(n, nullptr) << c.name;
    // Taken anew for each case, so an object made and then refused would show up as a surplus of
    // one.
    std::size_t objects = platform::live_objects(host());
    std::vector<argument_item> r = {make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                                    make_address_item(KEY_502, ITEM_OBJECT, &owner_a),
                                    make_address_item(KEY_OUTPUT_OWNER, ITEM_OBJECT, &owner_b)};
    EXPECT_EQ(send(n, OM_RESTORE, r), c.status) << c.name;
    EXPECT_EQ(r[0].address != nullptr, c.made) << c.name;
    EXPECT_EQ(platform::live_objects(host()), objects + (c.made ? 1 : 0)) << c.name;
    if (c.made) {
      auto* b = reinterpret_cast<qis_fixture::stored_block*>(
          static_cast<char*>(r[0].address) + static_cast<object_header*>(r[0].address)->cls->module_block_offset);
      EXPECT_EQ(b->payload, 4242u);
      // The owner passed under KEY_OUTPUT_OWNER is the one kept, not the one under KEY_502.
      EXPECT_EQ(b->owner, &owner_b);
      // The restored object belongs to the caller and is not in made, so it is deleted here.
      remove(r[0].address);
    }
    EXPECT_EQ(node_of(root)->dir_token, nullptr);
  }
}

TEST_F(object_store_test, size_and_dates_come_from_the_directory) {
  void* sub = nullptr;
  directory(store.root, "sized", extension(3), "", &sub);
  item(sub, "a", std::string(100, 'a'));
  item(sub, "b", std::string(28, 'b'));
  host::xysclos(sub, 0);
  void* root = root_node();
  EXPECT_EQ(make_children(root), 1);
  void* n = child(root, "sized");
  ASSERT_NE(n, nullptr);
  // The sizes of the items in the directory are added up: 100 + 28 = 128, answered as a double.
  EXPECT_EQ(restore_one(n, KEY_OS_SIZE).real, 128.0);
  // With extension flag bit 1 the attribute asks the store.
  EXPECT_EQ(get(n, KEY_OS_EXT_FLAG).boolean.bit, 1);
  EXPECT_EQ(get(n, KEY_OS_SIZE).real, 128.0);
  EXPECT_NE(restore_one(n, KEY_OS_CREATED).real, 0.0);
  EXPECT_EQ(restore_one(n, KEY_OS_LINK_SIZE).real, 0.0);  // not a link
  EXPECT_EQ(node_of(n)->dir_token, nullptr);
  // The store path is the nearest ancestor's; its library can be written.
  EXPECT_EQ(as_string(get(n, KEY_OS_STORE_PATH)), "PLIB.STORE");
  EXPECT_EQ(get(n, KEY_OS_WRITABLE).boolean.bit, 1);
}

TEST_F(object_store_test, a_link_is_listed_and_its_dates_come_from_the_entry) {
  directory(store.root, "target", extension(1));
  link(store.root, "shortcut", "target");
  void* root = root_node();
  // The link was written without an extension and is listed all the same, unlike a directory
  // without one.
  EXPECT_EQ(make_children(root), 2);
  void* l = child(root, "shortcut");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(get(l, KEY_OS_LINK).boolean.bit, 1);
  argument_item created = restore_one(l, KEY_OS_CREATED);
  // The request carried type 0, so the type was filled in by the method along with the value.
  EXPECT_EQ(created.type, ITEM_DOUBLE);
  EXPECT_EQ(node_of(l)->dir_token, nullptr);
  EXPECT_EQ(node_of(root)->dir_token, nullptr);
}

TEST_F(object_store_test, deleting_the_stored_entry_keeps_the_node_and_a_second_delete_succeeds) {
  directory(store.root, "doomed", extension(1));
  void* root = root_node();
  EXPECT_EQ(make_children(root), 1);
  void* n = child(root, "doomed");
  // The second round finds the entry already gone and must still succeed, with the item going in
  // as true and coming back false both times.
  for (int round = 0; round < 2; ++round) {
    std::vector<argument_item> d = {make_boolean_item(KEY_OS_DELETE_STORED, true)};
    EXPECT_EQ(send(n, OM_DELETE, d), ST_OK) << round;
    EXPECT_EQ(d[0].boolean.bit, 0);
  }
  // The node's directory is gone: opening it fails and leaves no token open.
  std::vector<argument_item> o = {make_address_item(KEY_STORE_HANDLE, 17, nullptr)};
  EXPECT_TRUE(st_failed(send(n, OM_OPEN_TOK, o)));
  EXPECT_EQ(node_of(n)->dir_token, nullptr);
  EXPECT_EQ(node_of(root)->dir_token, nullptr);
  EXPECT_EQ(node_of(root)->store_root_token, nullptr);
  ASSERT_EQ(store.reopen(), ST_OK);
  host::item_information_record info{};
  // The store is reopened and asked directly, so the check does not depend on what the node
  // believes.
  EXPECT_TRUE(st_failed(host::xysinfo(store.root, &info, "doomed", 6, 0, 0, 0x2)));
}

TEST_F(object_store_test, the_index_finds_nodes_by_type_and_id_and_frees_empty_pages) {
  // A page covers 256 ids, so id 300 is slot 300 - 256 = 44 of the page for 256 to 511. That is
  // why 301 below reaches an empty slot of the same page, while 3 belongs to a page that does not
  // exist.
  void* a = make({make_int_item(KEY_OS_NODE_TYPE, 5), make_int_item(KEY_OS_NODE_ID, 300)});
  std::vector<argument_item> b = {make_address_item(0, ITEM_OBJECT, nullptr), txt(0, "a"), txt(0, "")};
  ASSERT_EQ(send(a, OM_BIND, b), ST_OK);
  // Binding is what makes the node findable under the type and id given at its creation.
  EXPECT_EQ(qis::lookup_index(5, 300, 0, 0, 0, nullptr), a);
  EXPECT_EQ(qis::lookup_index(5, 301, 0, 0, 0, nullptr), nullptr);  // same page, empty slot
  EXPECT_EQ(qis::lookup_index(5, 3, 0, 0, 0, nullptr), nullptr);    // no such page
  EXPECT_EQ(qis::lookup_index(6, 300, 0, 0, 0, nullptr), nullptr);
  EXPECT_EQ(qis::lookup_index(5, 300, 2, 0, 0, nullptr), nullptr);  // other position

  // Asking for a node of an indexed type, id and flags value hands out the
  // indexed node.
  void* again = make({make_int_item(KEY_OS_NODE_TYPE, 5), make_int_item(KEY_OS_NODE_ID, 300),
                      make_int_item(KEY_OS_INDEX_FLAGS, 1)});
  made.pop_back();  // the same node: deleted once
  EXPECT_EQ(again, a);

  // A second node indexed under the same type, id, position and flags is
  // kept beside the first; removing it leaves the first in place.
  void* twin = make();
  ASSERT_NE(twin, a);
  ASSERT_EQ(send(twin, OM_BIND, b), ST_OK);
  std::vector<argument_item> as_a = {make_int_item(KEY_OS_NODE_TYPE, 5), make_int_item(KEY_OS_NODE_ID, 300)};
  ASSERT_EQ(send(twin, OM_SET_INDEX, as_a), ST_OK);
  // The lookup keeps returning the node that was indexed first, even with a second one under the
  // same values.
  EXPECT_EQ(qis::lookup_index(5, 300, 0, 0, 0, nullptr), a);
  std::vector<argument_item> none;
  EXPECT_EQ(send(twin, OM_UNBIND, none), ST_OK);
  EXPECT_EQ(qis::lookup_index(5, 300, 0, 0, 0, nullptr), a);

  std::vector<argument_item> resolve = {make_int_item(KEY_OS_INDEX_ID, 300), make_result_item()};
  resolve[1].key = KEY_RESULT_OBJECT;
  // The question is put to twin, which is unbound by now, and the answer is still found through
  // the index.
  EXPECT_EQ(send(twin, OM_RESOLVE_INDEX, resolve), ST_OK);
  EXPECT_EQ(resolve[1].address, a);

  // A negative id is refused before anything is entered, and the lookup that follows confirms it.
  std::vector<argument_item> bad = {make_int_item(KEY_OS_NODE_ID, -7)};
  EXPECT_EQ(send(a, OM_SET_INDEX, bad), ST_BAD_ARGUMENT);
  EXPECT_EQ(qis::lookup_index(5, -7, 0, 0, 0, nullptr), nullptr);

  // Unbinding the last node frees its page and type records (the host's
  // pool check at tear-down would fail otherwise).
  EXPECT_EQ(send(a, OM_UNBIND, none), ST_OK);
  // With the index entry gone the same request makes a fresh node. That node is not bound, so the
  // lookup after it still finds nothing.
  EXPECT_EQ(make({make_int_item(KEY_OS_NODE_TYPE, 5), make_int_item(KEY_OS_NODE_ID, 300)}) == a, false);
  EXPECT_EQ(qis::lookup_index(5, 300, 0, 0, 0, nullptr), nullptr);
  // The last type record has been freed, so the global block holds no index any more.
  EXPECT_EQ(qis::qisggcb(nullptr)->words19_24[1], nullptr);
}

TEST_F(object_store_test, rename_moves_the_entry_and_renames_a_store_in_its_library) {
  directory(store.root, "before", extension(1));
  void* root = root_node();
  EXPECT_EQ(make_children(root), 1);
  void* n = child(root, "before");
  std::vector<argument_item> empty = {txt(0, "")};
  // An empty name is refused before the entry is touched, which leaves "before" in place for the
  // real rename.
  EXPECT_EQ(send(n, OM_RENAME, empty), ST_BAD_ARGUMENT);
  std::vector<argument_item> r = {txt(0, "after")};
  ASSERT_EQ(send(n, OM_RENAME, r), ST_OK);
  EXPECT_EQ(std::string(node_of(n)->name.text, node_of(n)->name.length), "after");
  EXPECT_EQ(node_of(root)->dir_token, nullptr);

  std::vector<argument_item> p = {make_result_item(), txt(KEY_OS_SEPARATOR, "/"), make_int_item(KEY_TYPE, 0)};
  // Item 0 receives the path text, joined with the separator given, so no backslash may remain;
  // the KEY_TYPE item goes in as 0 and comes back as 4.
  ASSERT_EQ(send(n, OM_PATHNAME, p), ST_OK);
  EXPECT_NE(as_string(p[0]).find("after"), std::string::npos) << as_string(p[0]);
  EXPECT_EQ(as_string(p[0]).find('\\'), std::string::npos);
  EXPECT_EQ(p[2].value, 4);

  // A store name without a library part stays in its library: PLIB.STORE becomes PLIB.MOVED.
  std::vector<argument_item> s = {txt(0, "MOVED")};
  ASSERT_EQ(send(root, OM_RENAME, s), ST_OK);
  EXPECT_EQ(as_string(get(root, KEY_OS_STORE_PATH)), "PLIB.MOVED");
  void* t = nullptr;
  // Opening the new path directly shows that the member itself was renamed, and the entry "after"
  // that it was renamed with its contents.
  ASSERT_EQ(host::xysopen(nullptr, &t, "PLIB.MOVED", 10, nullptr, 1, 1, nullptr), ST_OK);
  host::item_information_record info{};
  EXPECT_EQ(host::xysinfo(t, &info, "after", 5, 0, 0, 0x2), ST_OK);
  host::xysclos(t, 0);
}

TEST_F(object_store_test, renaming_a_store_into_another_library_copies_it_and_keeps_the_old_one) {
  directory(store.root, "kept", extension(1));
  void* root = root_node();
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char pattern[] = "/tmp/kivqis-other-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  platform::assign_library(host(), 10, "QLIB", pattern);

  std::vector<argument_item> bad = {txt(0, "QLIB.9bad")};
  // The member part begins with a digit and is refused, although the library exists.
  EXPECT_EQ(send(root, OM_RENAME, bad), 0x8001F857u);
  std::vector<argument_item> r = {txt(0, "qlib.copy")};
  ASSERT_EQ(send(root, OM_RENAME, r), ST_OK);
  // The name given in lower case is answered in upper case, and the node now stands for the copy.
  EXPECT_EQ(as_string(get(root, KEY_OS_STORE_PATH)), "QLIB.COPY");
  for (const char* path : {"PLIB.STORE", "QLIB.COPY"}) {
    void* t = nullptr;
    // The length is 10 for "PLIB.STORE" and 9 for "QLIB.COPY".
    ASSERT_EQ(host::xysopen(nullptr, &t, path, 10 - (path[0] == 'Q' ? 1 : 0), nullptr, 1, 1, nullptr), ST_OK) << path;
    host::item_information_record info{};
    EXPECT_EQ(host::xysinfo(t, &info, "kept", 4, 0, 0, 0x2), ST_OK) << path;
    host::xysclos(t, 0);
  }
  std::error_code ignored;
  // The overload with an error code does not throw, so trouble while cleaning up cannot fail the
  // test.
  std::filesystem::remove_all(pattern, ignored);
}

// A store copied into another library goes only to a library that exists
// and takes new members, and never over a member that is already there;
// each refusal names what refused and leaves both libraries as they were.
TEST_F(object_store_test, a_store_copied_into_another_library_never_replaces_a_member_or_writes_a_closed_library) {
  directory(store.root, "kept", extension(1));
  void* root = root_node();
  char pattern[] = "/tmp/kivqis-other-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  platform::assign_library(host(), 10, "QLIB", pattern);
  char closed[] = "/tmp/kivqis-closed-XXXXXX";
  ASSERT_NE(::mkdtemp(closed), nullptr);
  platform::assign_library(host(), 11, "RLIB", closed);
  // The library exists and can be found but takes no new members, which separates its refusal from
  // that of a missing library.
  platform::set_library_read_only(host(), 11, true);
  // QLIB.THERE exists already, holding one directory of its own.
  void* there = nullptr;
  ASSERT_EQ(host::xysopen(nullptr, &there, "QLIB.THERE", 10, nullptr, 1, 2, nullptr), ST_OK);
  directory(there, "own", extension(1));
  // Closed before the rename, so that the member is complete and no longer open when the copy is
  // attempted.
  ASSERT_EQ(host::xysclos(there, 0), ST_OK);

  struct refusal {
    const char* name;
    status_t status;
    const char* named;  // the substitution, "" for none
  };
  // Four reasons to refuse: no such library, an invalid member name, a read-only library and a
  // member that already exists. The names in the messages are in upper case however the caller
  // wrote them.
  const refusal cases[] = {
      {"NOLIB.COPY", 0x8000381Au, ""},
      {"QLIB.9bad", 0x8001F857u, "9BAD"},
      {"RLIB.COPY", 0x80403828u, "RLIB"},
      {"qlib.there", 0x8040381Bu, "THERE"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto& subs = host().area<platform::message_state>().substitutions;
    // Emptied per case so that the first entry belongs to this refusal.
    subs.clear();
    std::vector<argument_item> r = {txt(0, c.name)};
    EXPECT_EQ(send(root, OM_RENAME, r), c.status);
    if (*c.named != 0) {
      ASSERT_FALSE(subs.empty());
      EXPECT_EQ(subs.front(), c.named);
    }
    // After a refusal the node must still stand for its old store, or the next case would start
    // from the wrong one.
    EXPECT_EQ(as_string(get(root, KEY_OS_STORE_PATH)), "PLIB.STORE");
  }
  void* t = nullptr;
  ASSERT_EQ(host::xysopen(nullptr, &t, "QLIB.THERE", 10, nullptr, 1, 1, nullptr), ST_OK);
  host::item_information_record info{};
  EXPECT_EQ(host::xysinfo(t, &info, "own", 3, 0, 0, 0x2), ST_OK);
  // The existing member keeps its own directory and has received nothing from the store that was
  // to be copied.
  EXPECT_NE(host::xysinfo(t, &info, "kept", 4, 0, 0, 0x2), ST_OK);
  host::xysclos(t, 0);
  EXPECT_FALSE(std::filesystem::exists(platform::member_path(host(), 11, "COPY")));
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  std::filesystem::remove_all(closed, ignored);
}

TEST_F(object_store_test, the_debugging_listing_shows_every_entry_under_the_ist_switch) {
  platform::register_module_entry(host(), "ostest", &qis_fixture::listing_entry);
  qis_fixture::dumped_lines.clear();
  qis_fixture::made_requests.clear();
  void* sub = nullptr;
  directory(store.root, "docs", extension(1), "Docs label", &sub);
  item(sub, "a", "hello");
  item(sub, "_type_", type_reference("ostest", "stored"));
  host::xysclos(sub, 0);
  link(store.root, "shortcut", "docs");
  void* root = root_node();
  host_pool* pool = platform::create_pool(host(), nullptr, "dump", false);
  std::vector<argument_item> m = {make_text_item(KEY_FAMILY, "ostest", 6), make_text_item(KEY_CLASS, "manager", 7),
                                  make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
  ASSERT_EQ(send(qis::qisggcb(nullptr)->root, OM_NEW_INSTANCE, m), ST_OK);
  void* manager = m[2].address;
  made.push_back(manager);

  // Without the switch nothing is listed.
  std::vector<argument_item> d = {make_address_item(0, ITEM_ADDRESS, pool), make_result_item(),
                                  make_address_item(KEY_2160, ITEM_OBJECT, manager)};
  ASSERT_EQ(send(root, OM_DUMP, d), ST_OK);
  // The call succeeds without the switch and simply hands back no list.
  EXPECT_EQ(d[1].address, nullptr);

  platform::set_option(host(), 4163, "IST=2");
  ASSERT_EQ(send(root, OM_DUMP, d), ST_OK);
  ASSERT_NE(d[1].address, nullptr);
  made.push_back(d[1].address);
  // With a manager supplied, the one class the listing itself requested is the list that collects
  // its lines.
  EXPECT_EQ(qis_fixture::made_requests, (std::vector<std::string>{"collection.list"}));
  const std::vector<std::string>& lines = qis_fixture::dumped_lines;
  // Beginnings of the expected lines, in order. Brackets enclose the contents of the store and of
  // "docs", and the sixth character run, 68656c6c6f, is "hello" in hexadecimal.
  std::vector<std::string> starts = {"STORE: PLIB.STORE C=2 CD(",
                                     "[",
                                     "DIR: docs (0) C=2 U=",
                                     "LABEL: Docs label",
                                     "[",
                                     "ITEM: a (0) S=",
                                     "68656c6c6f",
                                     "ITEM: _type_=ostest.stored (0) U=",
                                     "]",
                                     "LINK: shortcut (0) TO: docs CD(",
                                     "]"};
  // Stops the test on a wrong count, because the loop and the checks below index both lists.
  ASSERT_EQ(lines.size(), starts.size());
  // A search with rfind from position 0 can match at the very start alone, so a result of 0 means
  // that the line begins with the text.
  for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(lines[i].rfind(starts[i], 0), 0u) << lines[i];
  EXPECT_NE(lines[6].find("| hello"), std::string::npos) << lines[6];
  // Dates and sizes are the host's texts, and nothing follows them.
  const std::regex dated(".* CD\\(\\d\\d/\\d\\d/\\d{4} [01]\\d:\\d\\d [AP]M\\)");
  // These are the store, directory, item and link lines. regex_match has to cover the whole line,
  // so text after the closing bracket of the date would fail.
  for (std::size_t i : {0u, 2u, 5u, 9u}) EXPECT_TRUE(std::regex_match(lines[i], dated)) << lines[i];
  EXPECT_EQ(lines[5].rfind("ITEM: a (0) S=5B U=0 CD(", 0), 0u) << lines[5];
  EXPECT_EQ(node_of(root)->dir_token, nullptr);
  platform::clear_option(host(), 4163);
  // Deletes everything here, in order of creation, so that it happens before the pool is deleted;
  // emptying made keeps tear-down from deleting the same objects again.
  for (void* o : made) remove(o);
  made.clear();
  platform::delete_pool(host(), pool);
}

// Family "collection" for the real output manager: its lists collect the
// listing as the stand-in's "lines" do.
status_t collection_lists(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  // The tables are static so that they outlive this call, whatever the class definition keeps of
  // them. The declaration's 0 and 1 agree with one row for an instance method.
  static const qis::class_declaration decl{"COLLECTION", "LIST", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0, 0, 0};
  static const method_declaration_row rows[] = {{.method_id = OM_ADD}};
  static const qis::method_to_bind binds[] = {{OM_ADD, &qis_fixture::lines_add, BIND_INSTANCE_METHOD}};
  // The name is compared exactly and in lower case, so any other class of the family is declined.
  if (std::string_view(r->class_name, static_cast<std::size_t>(r->class_length)) != "list") return ST_NOT_IN_MODULE;
  qis::class_definition d{&decl, rows, {}, 8, {}, binds};
  return qis::define_class(r, d);
}

TEST_F(object_store_test, the_debugging_listing_makes_its_own_output_manager_and_lets_it_go) {
  platform::register_module_entry(host(), "ostest", &qis_fixture::objstore_entry);
  platform::register_module_entry(host(), "template", &qis_fixture::entry);
  qis_fixture::dumped_lines.clear();
  item(store.root, "a", "hello");
  void* root = root_node();
  // After the node's classes are made: the host's collection classes are
  // asked no more.
  platform::register_module_entry(host(), "collection", &collection_lists);
  host_pool* pool = platform::create_pool(host(), nullptr, "dump", false);
  platform::set_option(host(), 4163, "IST=1");
  // No manager is passed this time, so the listing has to make one itself.
  std::vector<argument_item> d = {make_address_item(0, ITEM_ADDRESS, pool), make_result_item()};
  ASSERT_EQ(send(root, OM_DUMP, d), ST_OK);
  ASSERT_NE(d[1].address, nullptr);
  ASSERT_FALSE(qis_fixture::dumped_lines.empty());
  EXPECT_EQ(qis_fixture::dumped_lines[0].rfind("STORE: PLIB.STORE", 0), 0u) << qis_fixture::dumped_lines[0];
  // The manager made for the listing is gone; the list is the caller's.
  qis::task_control_block* tcb = qis::qisilcb(nullptr, 0);
  // Without a task block there is nowhere a manager could be remembered, so that counts as gone
  // too.
  EXPECT_TRUE(tcb == nullptr || tcb->output_manager == nullptr);
  platform::clear_option(host(), 4163);
  // The list was never entered in made; it is deleted by hand, before the pool that was passed for
  // the listing.
  remove(d[1].address);
  platform::delete_pool(host(), pool);
}

TEST_F(object_store_test, a_damaged_label_item_is_refused_and_every_token_is_closed) {
  // The damaged labels announce more than they hold: 50 bytes where 5 follow, an item shorter than
  // its own four-byte length, and the largest signed 32-bit length before a single byte.
  struct label_case {
    const char* name;
    std::string bytes;
    status_t status;
    const char* label;
  } cases[] = {
      {"fine", le32(2) + "ok", ST_OK, "ok"},
      {"pastend", le32(50) + "short", ST_BAD_STREAM, ""},
      {"cut", "\x01\x00", ST_BAD_STREAM, ""},
      {"huge", le32(0x7fffffff) + "x", ST_BAD_STREAM, ""},
  };
  for (const label_case& c : cases) {
    void* sub = nullptr;
    directory(store.root, c.name, extension(0), "", &sub);
    item(sub, "_label_", c.bytes);
    host::xysclos(sub, 0);
  }
  void* root = root_node();
  for (const label_case& c : cases) {
    void* n = make();
    std::string ext = extension(0);
    std::vector<argument_item> b = {make_address_item(0, ITEM_OBJECT, root), txt(0, c.name), txt(0, ""),
                                    txt(KEY_OS_EXTENSION, ext), make_int_item(KEY_POSITION, 0)};
    ASSERT_EQ(send(n, OM_BIND, b), ST_OK);
    std::vector<argument_item> a = {make_address_item(0, ITEM_OBJECT, n)};
    ASSERT_EQ(send(root, OM_ATTACH, a), ST_OK);
    // A refused label must come back empty, so no part of the damaged bytes reaches the caller.
    EXPECT_EQ(as_string(restore_one(n, KEY_LABEL, c.status)), c.label) << c.name;
    EXPECT_EQ(node_of(n)->dir_token, nullptr) << c.name;
    EXPECT_EQ(node_of(root)->store_root_token, nullptr) << c.name;
  }
}

TEST_F(object_store_test, tokens_items_detach_and_cached_dates) {
  void* sub = nullptr;
  directory(store.root, "box", extension(1), "", &sub);
  item(sub, "inner", le32(7));
  host::xysclos(sub, 0);
  void* root = root_node();
  EXPECT_EQ(make_children(root), 1);
  void* box = child(root, "box");

  // Kind 16 opens the node's directory and the named item inside it.
  std::vector<argument_item> o = {make_int_item(KEY_OS_OPEN_KIND, 16), txt(KEY_NAME, "inner"),
                                  make_address_item(KEY_STORE_HANDLE, 17, nullptr),
                                  make_address_item(KEY_OS_DIR_TOKEN, 17, nullptr)};
  ASSERT_EQ(send(box, OM_OPEN_TOK, o), ST_OK);
  ASSERT_EQ(o[2].address, node_of(box)->item_token);
  // Opening the box also opened the store at the root node, and this item hands out that token.
  EXPECT_EQ(o[3].address, node_of(root)->store_root_token);
  std::uint32_t value = 0;
  // The four bytes written as le32(7) are read back as one integer, which proves that the token is
  // for the item and not for its directory.
  EXPECT_EQ(host::xysread(o[2].address, "i", &value), ST_OK);
  EXPECT_EQ(value, 7u);
  // Closing that token closes the node's directory too; the parent's close
  // follows.
  std::vector<argument_item> c = {make_address_item(KEY_STORE_HANDLE, 17, o[2].address)};
  EXPECT_EQ(send(box, OM_CLOSE_TOK, c), ST_OK);
  EXPECT_EQ(node_of(box)->item_token, nullptr);
  EXPECT_EQ(node_of(box)->dir_token, nullptr);
  std::vector<argument_item> none;
  // Closing the box's token left the root's own open in place; this call ends it and closes the
  // store.
  EXPECT_EQ(send(root, OM_CLOSE_TOK, none), ST_OK);
  EXPECT_EQ(node_of(root)->store_root_token, nullptr);

  // A restore inside an open of the parent leaves the parent's directory
  // open for its own user.
  std::vector<argument_item> outer = {make_address_item(KEY_STORE_HANDLE, 17, nullptr)};
  ASSERT_EQ(send(root, OM_OPEN_TOK, outer), ST_OK);
  EXPECT_NE(restore_one(box, KEY_OS_MODIFIED).real, 0.0);
  // The restore needs the parent's directory as well and must use the open one without closing it,
  // so the outer caller's token is still the current one.
  EXPECT_EQ(node_of(root)->dir_token, outer[0].address);
  EXPECT_EQ(send(root, OM_CLOSE_TOK, none), ST_OK);
  EXPECT_EQ(node_of(root)->dir_token, nullptr);
  EXPECT_EQ(node_of(root)->store_root_token, nullptr);

  // The created date is fetched once; the modified date on every request.
  double created = get(box, KEY_OS_CREATED).real;
  EXPECT_NE(created, 0.0);
  // A value the store would never give is planted in the node. Getting 5.0 back shows that the
  // created date comes from the node, while the modified date planted below is replaced by the
  // stored one.
  node_of(box)->created = 5.0;
  EXPECT_EQ(get(box, KEY_OS_CREATED).real, 5.0);
  node_of(box)->modified = 5.0;
  EXPECT_NE(get(box, KEY_OS_MODIFIED).real, 5.0);

  // Detaching twice: the second is a no-op.
  std::vector<argument_item> d = {make_result_item()};
  // The first detach answers with the former parent and takes the box off its child count.
  EXPECT_EQ(send(box, OM_DETACH, d), ST_OK);
  EXPECT_EQ(d[0].address, root);
  EXPECT_EQ(node_of(root)->tree.child_count, 0);
  EXPECT_EQ(node_of(box)->flags & NODE_ATTACHED, 0u);
  EXPECT_EQ(send(box, OM_DETACH, d), ST_OK);
  std::vector<argument_item> a = {make_address_item(0, ITEM_OBJECT, box)};
  EXPECT_EQ(send(root, OM_ATTACH, a), ST_OK);  // back in the tree, deleted with it
}

TEST_F(object_store_test, deleting_a_store_roots_stored_entry_goes_through_the_store_deleting_routine) {
  void* root = root_node();
  std::vector<argument_item> d = {make_boolean_item(KEY_OS_DELETE_STORED, true)};
  EXPECT_EQ(send(root, OM_DELETE, d), ST_OK);
  EXPECT_EQ(d[0].boolean.bit, 0);
  // The request removed the stored entry and not the node, so the object is still bound and is
  // deleted at tear-down like any other.
  EXPECT_EQ(node_of(root)->flags & NODE_BOUND, NODE_BOUND);  // the node stays
  EXPECT_EQ(node_of(root)->store_root_token, nullptr);
}

}  // namespace

namespace {

TEST_F(object_store_test, removing_an_index_entry_again_leaves_the_other_nodes_of_its_page) {
  std::vector<argument_item> b = {make_address_item(0, ITEM_OBJECT, nullptr), txt(0, "a"), txt(0, "")};
  void* a = make({make_int_item(KEY_OS_NODE_TYPE, 5), make_int_item(KEY_OS_NODE_ID, 300)});
  ASSERT_EQ(send(a, OM_BIND, b), ST_OK);
  // The item list is reused for the second node with another name; parent and translated name stay
  // as they were.
  b[1] = txt(0, "c");
  void* c = make({make_int_item(KEY_OS_NODE_TYPE, 5), make_int_item(KEY_OS_NODE_ID, 301)});
  ASSERT_EQ(send(c, OM_BIND, b), ST_OK);
  ASSERT_EQ(qis::lookup_index(5, 301, 0, 0, 0, nullptr), c);  // one page holds slots 256 to 511

  // Removes of a node no longer (or never) indexed change nothing; the
  // unbind and delete that follow an explicit remove neither.
  std::vector<argument_item> none;
  std::vector<argument_item> elsewhere = {make_int_item(KEY_OS_NODE_ID, 302)};
  // The first round really removes the node and the other two find nothing. If each call lowered
  // the page's count, the page would be freed while c is still in it.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(send(a, OM_REMOVE_INDEX, none), ST_OK);
    EXPECT_EQ(qis::lookup_index(5, 300, 0, 0, 0, nullptr), nullptr);
    EXPECT_EQ(qis::lookup_index(5, 301, 0, 0, 0, nullptr), c) << i;
  }
  // Names id 302, a slot of the same page that was never filled; the removal succeeds without
  // effect.
  ASSERT_EQ(send(a, OM_REMOVE_INDEX, elsewhere), ST_OK);
  ASSERT_EQ(send(a, OM_UNBIND, none), ST_OK);
  EXPECT_EQ(qis::lookup_index(5, 301, 0, 0, 0, nullptr), c);
  remove(a);
  // Node a was the first one made, so its entry is at the front; taking it out keeps tear-down
  // from deleting it again.
  made.erase(made.begin());
  EXPECT_EQ(qis::lookup_index(5, 301, 0, 0, 0, nullptr), c);

  // The last node's unbind frees the page and the type record (tear-down's
  // pool check finds any record left behind).
  ASSERT_EQ(send(c, OM_UNBIND, none), ST_OK);
  EXPECT_EQ(qis::lookup_index(5, 301, 0, 0, 0, nullptr), nullptr);
  // Node c was the last one indexed, so nothing of the index may be left in the global block.
  EXPECT_EQ(qis::qisggcb(nullptr)->words19_24[1], nullptr);
}

TEST_F(object_store_test, a_recursive_close_of_a_child_is_left_to_the_topmost_node) {
  void* sub = nullptr;
  directory(store.root, "top", extension(1), "", &sub);
  directory(sub, "x", extension(1));
  host::xysclos(sub, 0);
  void* root = root_node();
  ASSERT_EQ(make_children(root), 1);
  void* top = child(root, "top");
  ASSERT_EQ(make_children(top), 1);
  void* x = child(top, "x");
  // Runs the same steps from the first level and from the second. A recursive close sent to either
  // must end with no directory open at any level and the store closed at the root.
  for (void* node : {top, x}) {
    SCOPED_TRACE(node == top ? "top" : "top\\x");
    std::vector<argument_item> o = {make_int_item(KEY_OS_OPEN_KIND, 4),
                                    make_address_item(KEY_STORE_HANDLE, 17, nullptr)};
    ASSERT_EQ(send(node, OM_OPEN_TOK, o), ST_OK);
    ASSERT_NE(node_of(node)->dir_token, nullptr);
    // Flag value 1 asks for the recursive close, while the last part of the test closes with 0.
    std::vector<argument_item> c = {make_int_item(KEY_OS_OPEN_FLAGS, 1)};
    EXPECT_EQ(send(node, OM_CLOSE_TOK, c), ST_OK);
    for (void* n : {x, top, root}) EXPECT_EQ(node_of(n)->dir_token, nullptr);
    EXPECT_EQ(node_of(root)->store_root_token, nullptr);
  }
  // The store is closed: it opens again by its path.
  std::vector<argument_item> o = {make_int_item(KEY_OS_OPEN_KIND, 4), make_address_item(KEY_STORE_HANDLE, 17, nullptr)};
  // Opening "x" after the recursive closes shows that they left the nodes able to open the store
  // afresh.
  ASSERT_EQ(send(x, OM_OPEN_TOK, o), ST_OK);
  std::vector<argument_item> c = {make_int_item(KEY_OS_OPEN_FLAGS, 0)};
  EXPECT_EQ(send(x, OM_CLOSE_TOK, c), ST_OK);
  EXPECT_EQ(node_of(root)->store_root_token, nullptr);
}

}  // namespace
