// The procedure-side library: session-flag test, named variables set in a
// scalar collection and read back with the shared lookup, and the shared
// quoting and balanced insert on the cases callers depend on.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "host/ids.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/qis_table.h"
#include "host/status.h"
#include "output/procedure_library.h"
#include "runtime/session.h"
#include "runtime/support/balanced_tree.h"
#include "runtime/support/dispatch.h"
#include "tests/runtime/qis_fixture.h"

namespace {

class procedure_library_test : public qis_test {};

// One shared bit is enough for an answer of 1: flags 0x10 against mask 0x11 give 0x10, hence 1,
// whereas mask 0x01 shares nothing. A mask of 0 can never match and gives 0.
TEST_F(procedure_library_test, qisqbit_tests_the_session_flags_and_answers_0_without_a_session) {
  qis::session_control_block session{};
  session.session_flags = 0x10;
  qis::set_session_slot(&session);
  EXPECT_EQ(qis::qisqbit(nullptr, 0x10), 1);
  EXPECT_EQ(qis::qisqbit(nullptr, 0x11), 1);
  EXPECT_EQ(qis::qisqbit(nullptr, 0x01), 0);
  EXPECT_EQ(qis::qisqbit(nullptr, 0), 0);
  // The session is a local variable, so the slot has to be emptied before the function returns or
  // it would point at a dead object. The same step sets up the last check, the answer without a
  // session.
  qis::set_session_slot(nullptr);
  EXPECT_EQ(qis::qisqbit(nullptr, 0x10), 0);
}

TEST_F(procedure_library_test, qisbdf2_does_nothing) { EXPECT_EQ(qis::qisbdf2(), 0); }

// A scalar collection: OM_ADD (item 0 the name, item 1 the value) and
// OM_FIND (item 0 the name, item 1 receives).
struct scalars {
  std::map<std::string, argument_item> values;
};
// Contents are kept outside the objects and keyed by object address. A later object may reuse an
// address, so the test clears the map before it starts.
std::map<void*, scalars> collections;

// A name may arrive as counted text in the item or as a text handle that has to be resolved. Both
// forms yield the same map key, so a variable set one way can be found the other way.
std::string name_of(const argument_item& i) {
  if (i.type == ITEM_TEXT) return std::string(static_cast<const char*>(i.counted.address), i.counted.length);
  const char* t = nullptr;
  std::int32_t n = 0;
  qis::qissraw(nullptr, static_cast<qis::text_handle>(i.address), &t, &n);
  return std::string(t, static_cast<std::size_t>(n));
}

// One function serves both bound methods; any id other than OM_ADD is treated as a lookup. The
// count is checked first because both branches use items[1].
status_t scalar_method(void* object, const method_context*, std::int32_t id, std::int32_t count,
                       argument_item* items) {
  if (count < 2) return ST_TOO_FEW_ITEMS;
  scalars& c = collections[object];
  if (id == OM_ADD) {
    // Adding an existing name replaces its value. Only the item itself is copied, so an address
    // inside it still refers to the caller's storage; the case without copy further down depends
    // on this.
    c.values[name_of(items[0])] = items[1];
    return ST_OK;
  }
  auto it = c.values.find(name_of(items[0]));
  // A missing name leaves the caller's receiving item untouched.
  if (it == c.values.end()) return ST_NOT_FOUND;
  items[1] = it->second;
  return ST_OK;
}

TEST_F(procedure_library_test, qisadvl_sets_a_variable_that_the_lookup_reads_back) {
  static const method_declaration_row rows[] = {{.method_id = OM_ADD}, {.method_id = OM_FIND}};
  static const qis::method_to_bind binds[] = {{OM_ADD, &scalar_method, BIND_INSTANCE_METHOD},
                                             {OM_FIND, &scalar_method, BIND_INSTANCE_METHOD}};
  static const qis::class_declaration decl{"TEST", "SCALARS", "BASE.OBJECT", nullptr, false, 0, 2, 2, 0, 0, 0};
  object_header* root = nullptr;
  ASSERT_EQ(host::xobinit(&root, nullptr), ST_OK);
  void* c = new_test_object(root, "scalars", decl, rows, binds);
  ASSERT_NE(c, nullptr);
  collections.clear();

  qis::text_handle name = qis::qistxt("N", 1);
  argument_item value = make_int_item(0, 42);
  ASSERT_EQ(qis::qisadvl(c, name, &value, 1), ST_OK);
  value.value = 7;  // a copy does not follow the caller's item
  argument_item found{};
  ASSERT_EQ(qis::qisscvl(&found, c, name, 0), ST_OK);
  EXPECT_EQ(found.type, ITEM_INT);
  EXPECT_EQ(found.value, 42);

  // Without copy the collection keeps a one-item list that points at the
  // caller's item; the lookup answers the item it points at.
  argument_item live = make_int_item(0, 5);
  // The local item has to stay alive until the last lookup, because the stored list refers to it.
  // Changing it from 5 to 6 afterwards is therefore visible in the answer, unlike the copied 42
  // above.
  ASSERT_EQ(qis::qisadvl(c, qis::qistxt("L", 1), &live, 0), ST_OK);
  EXPECT_EQ(collections[c].values["L"].type, ITEM_ITEM_LIST);
  live.value = 6;
  ASSERT_EQ(qis::qisscvl(&found, c, qis::qistxt("L", 1), 0), ST_OK);
  EXPECT_EQ(found.value, 6);

  EXPECT_EQ(qis::qisadvl(nullptr, name, &value, 1), ST_BAD_ARGUMENT);
  EXPECT_EQ(qis::qisadvl(c, name, nullptr, 1), ST_BAD_ARGUMENT);
  // The collection is deleted before the root object it was made from.
  for (void* o : {c, static_cast<void*>(root)})
    call_cell(static_cast<object_header*>(o)->cls->cells[CELL_DELETE], o, OM_DELETE, 0, nullptr);
}

// Quoting happens in place, so the buffer must hold the grown result and not just the input, and
// its size is passed along as the limit. A negative answer means the result did not fit. Test
// texts must themselves fit in the 64 bytes.
std::string quoted(const char* text, std::int32_t mode) {
  char buffer[64] = {};
  std::int32_t n = static_cast<std::int32_t>(std::strlen(text));
  std::memcpy(buffer, text, static_cast<std::size_t>(n));
  std::int32_t q = qis::quote_me(buffer, n, mode, sizeof buffer);
  return q < 0 ? "<no room>" : std::string(buffer, static_cast<std::size_t>(q));
}

TEST_F(procedure_library_test, quote_me_quotes_for_generated_statements) {
  // Mode 2 uses single quotes and doubles inner ones, so the 4 characters of it's become 7. Mode 3
  // adds a trailing n. Mode 1 uses double quotes, doubled inside, and wraps the result in %nrstr
  // only when the text has a % or &; within that wrapper percent signs and parentheses get a
  // leading %.
  const struct {
    const char* text;
    std::int32_t mode;
    const char* expected;
  } cases[] = {
      {"", 2, "''"},
      {"it's", 2, "'it''s'"},
      {"a b", 3, "'a b'n"},
      {"50%", 1, "%nrstr(\"50%%\")"},
      {"say \"hi\"", 1, "\"say \"\"hi\"\"\""},
      {"a&\"b", 1, "%nrstr(\"a&\"\"b\")"},
      {"f(x)&", 1, "%nrstr(\"f%(x%)&\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.text, c.mode), c.expected) << c.text << " mode " << c.mode;
}

// The insert receives the address of links and the key's offset from the start of word_node. The
// two agree only while links is the first member.
struct word_node {
  kiv::tree_node links;
  std::uint32_t key;
};

TEST_F(procedure_library_test, qisbdf_balances_word_keys_and_keeps_an_equal_key_out) {
  word_node n[4] = {};
  n[0].key = 1, n[1].key = 2, n[2].key = 3, n[3].key = 2;
  kiv::tree_node* root = nullptr;
  // Ascending keys 1, 2, 3 would form a chain leaning right, so the third insert has to rotate:
  // key 2 becomes the root, with 1 and 3 as its leaves and all balances 0.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(qis::qisbdf(&root, &n[i].links, 0, offsetof(word_node, key)), &n[i].links);
  EXPECT_EQ(root, &n[1].links);
  EXPECT_EQ(root->balance, 0);
  EXPECT_EQ(root->left, &n[0].links);
  EXPECT_EQ(root->right, &n[2].links);
  EXPECT_EQ(n[0].links.balance, 0);
  EXPECT_EQ(n[2].links.balance, 0);
  // The fourth node repeats key 2. The answer is the node already in the tree, not the one passed
  // in, and comparing the two is how a caller notices the duplicate.
  EXPECT_EQ(qis::qisbdf(&root, &n[3].links, 0, offsetof(word_node, key)), &n[1].links);
  EXPECT_EQ(root, &n[1].links);
  EXPECT_EQ(n[3].links.left, nullptr);
}

}  // namespace
