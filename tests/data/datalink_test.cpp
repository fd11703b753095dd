/*
 * Exercises the list of links kept by a qis.datalink object through the messages a caller would
 * send it: add a link, get the link at the cursor, move to a position. The fixture registers an
 * entry that routes the datalink class to its definition, makes a pool, then creates the object
 * and hands it that pool. Tests fill the list with add() and read it back with OM_GET_LINK, which
 * overwrites the request items with the answers and moves a cursor held in the object. The order
 * of calls therefore matters within a test. Teardown deletes the object before its pool.
 */
#include "data/datalink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/kernel_memory.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/supervisor_memory.h"
#include "host/types.h"
#include "tests/data/data_fixture.h"

namespace {

// Stands in front of the fixture's own entry: the requested name is lowered first, so "DATALINK"
// and "datalink" both reach qisdlnk, and other names pass on with the request untouched.
status_t link_entry(std::int32_t operation, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  // The name is taken by its stated length, so it need not end in a zero byte.
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  for (char& ch : name) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
  if (name == "datalink") return qis::qisdlnk(r);
  return data_fixture::qis_entry(operation, request);
}

class datalink_test : public data_test {
 protected:
  // The base setup must run first, because the host and session used below come from it. The
  // module entry must be registered before OM_NEW_INSTANCE asks for the class.
  void SetUp() override {
    data_test::SetUp();
    platform::register_module_entry(host(), "qis", &link_entry);
    ASSERT_FALSE(st_failed(host::wmrpc(&pool_, v_global_gcb_anchor->default_pool, 0, 1024, 128)));
    argument_item items[4] = {make_text_item(KEY_FAMILY, "qis", 3), make_text_item(KEY_CLASS, "datalink", 8),
                              make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                              make_address_item(KEY_POOL, ITEM_ADDRESS, pool_)};
    // The third item is the answer slot: it goes in with a null address and comes back holding the
    // new object.
    ASSERT_EQ(qis::wobmth(session_->root, nullptr, OM_NEW_INSTANCE, 4, items), ST_OK);
    link_ = items[2].address;
    ASSERT_NE(link_, nullptr);
    // The creator records the pool the object and its records go with.
    links()->super.pool = pool_;
  }
  // Runs even when SetUp stopped at a failed assertion, hence the null checks. The object goes
  // before the pool, since its records belong with that pool.
  void TearDown() override {
    if (link_ != nullptr) {
      EXPECT_EQ(destroy(link_), ST_OK);
    }
    if (pool_ != nullptr) host::xmpoold(pool_);
    data_test::TearDown();
  }

  // The class records where the datalink part starts within an instance, so the block is found by
  // offset from the object's address. The result is valid only while link_ is alive.
  qis::datalink_block* links() {
    auto* cls = static_cast<object_header*>(link_)->cls;
    return reinterpret_cast<qis::datalink_block*>(static_cast<char*>(link_) + cls->module_block_offset);
  }

  void add(const std::string& libref, const std::string& member, std::int32_t value) {
    EXPECT_EQ(send(link_, OM_ADD_LINK,
                   {make_text_item(KEY_LIBREF, libref.data(), static_cast<std::uint16_t>(libref.size())),
                    make_text_item(KEY_MEMBER, member.data(), static_cast<std::uint16_t>(member.size())),
                    make_int_item(KEY_307, value)}),
              ST_OK);
  }

  // An answered item has its key reset to 0 and its type set to text. Checking both tells an
  // answer from a request item that was left as sent.
  static std::string text(const argument_item& item) {
    EXPECT_EQ(item.key, 0);
    EXPECT_EQ(item.type, ITEM_TEXT);
    return std::string(static_cast<const char*>(item.counted.address), item.counted.length);
  }

  host_pool* pool_ = nullptr;
  void* link_ = nullptr;
};

TEST_F(datalink_test, links_are_answered_in_order_then_end_of_links) {
  add("LIBA", "MEMBER1", 11);
  add("LIBB", "MEMBER2", 22);
  add("LIBC", "MEMBER3", 33);
  const char* expected[] = {"LIBA", "LIBB", "LIBC"};
  for (const char* libref : expected) {
    // The value sent in each item is a placeholder; the key selects which field of the link is
    // wanted. New items are built per pass because answering clears the keys.
    std::vector<argument_item> items{make_int_item(KEY_LIBREF, 0), make_int_item(KEY_307, 0),
                                     make_int_item(999, 5)};
    ASSERT_EQ(send_items(link_, OM_GET_LINK, items), ST_OK);
    EXPECT_EQ(text(items[0]), libref);
    EXPECT_EQ(items[1].key, 0);
    EXPECT_EQ(items[1].type, ITEM_ADDRESS);
    // The fourth letter gives the expected value: 'A' gives (0 + 1) * 11 = 11 and 'C' gives (2 +
    // 1) * 11 = 33, matching the add calls.
    EXPECT_EQ(items[1].value, (libref[3] - 'A' + 1) * 11);
    EXPECT_EQ(items[2].key, 999);  // a key it does not know is left alone
    EXPECT_EQ(items[2].value, 5);
  }
  std::vector<argument_item> items{make_int_item(KEY_LIBREF, 0)};
  EXPECT_EQ(send_items(link_, OM_GET_LINK, items), qis::ST_END_OF_LINKS);
  // At the end of the list the request is not answered, so its key still stands.
  EXPECT_EQ(items[0].key, KEY_LIBREF);
}

TEST_F(datalink_test, position_moves_from_the_first_link) {
  add("LIBA", "MEMBER1", 1);
  add("LIBB", "MEMBER2", 2);
  add("LIBC", "MEMBER3", 3);
  struct row {
    std::int32_t position;
    status_t status;
    const char* member;  // answered, and the cursor stays on the link after it
  };
  // The rows share one object, so each starts with the cursor wherever the previous row left it.
  // Position 2 still gives MEMBER3 after other reads, which shows that counting starts at the
  // first link and not at the cursor. A negative position acts like 0.
  const row rows[] = {{1, ST_OK, "MEMBER2"},
                      {0, ST_OK, "MEMBER1"},
                      {2, ST_OK, "MEMBER3"},
                      {3, qis::ST_END_OF_LINKS, nullptr},
                      {5, qis::ST_END_OF_LINKS, nullptr},
                      {-1, ST_OK, "MEMBER1"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.position);
    std::vector<argument_item> items{make_int_item(KEY_LINK_POSITION, r.position),
                                     make_int_item(KEY_MEMBER, 0)};
    ASSERT_EQ(send_items(link_, OM_GET_LINK, items), r.status);
    if (r.member == nullptr) continue;
    EXPECT_EQ(text(items[1]), r.member);
    // The next plain call answers the link after the one answered.
    std::vector<argument_item> next{make_int_item(KEY_MEMBER, 0)};
    status_t st = send_items(link_, OM_GET_LINK, next);
    if (std::string(r.member) == "MEMBER3") {
      EXPECT_EQ(st, qis::ST_END_OF_LINKS);
    } else {
      ASSERT_EQ(st, ST_OK);
      // Index 6 is the digit of the name: after MEMBER1 the next answer must end in '1' + 1, that
      // is '2'.
      EXPECT_EQ(text(next[0]).back(), r.member[6] + 1);
    }
  }
}

TEST_F(datalink_test, empty_list_and_call_without_items) {
  EXPECT_EQ(send(link_, OM_GET_LINK, {}), qis::ST_END_OF_LINKS);
  // Position 0 names the first link, which an empty list does not have, so the answer is the same
  // as for a plain call.
  EXPECT_EQ(send(link_, OM_GET_LINK, {make_int_item(KEY_LINK_POSITION, 0)}), qis::ST_END_OF_LINKS);
  add("LIBA", "M", 1);
  // Without items the cursor still moves past the link.
  EXPECT_EQ(send(link_, OM_GET_LINK, {}), ST_OK);
  EXPECT_EQ(send(link_, OM_GET_LINK, {}), qis::ST_END_OF_LINKS);
}

TEST_F(datalink_test, texts_are_cut_to_32_and_a_later_text_wins) {
  const std::string long_text(40, 'X');
  const std::string thirty_two = std::string(31, 'Y') + "Z";
  // Items are applied in order. The 40 X's replace "FIRST" and are cut to 32, and the null text
  // replaces the 32-character member and leaves length 0, although its item claims 9.
  EXPECT_EQ(send(link_, OM_ADD_LINK,
                 {make_text_item(KEY_LIBREF, "FIRST", 5), make_text_item(KEY_LIBREF, long_text.data(), 40),
                  make_text_item(KEY_MEMBER, thirty_two.data(), 32), make_text_item(KEY_MEMBER, nullptr, 9)}),
            ST_OK);
  EXPECT_EQ(links()->link.first->libref_length, 32);
  EXPECT_EQ(links()->link.first->member_length, 0);
  std::vector<argument_item> items{make_int_item(KEY_LIBREF, 0)};
  ASSERT_EQ(send_items(link_, OM_GET_LINK, items), ST_OK);
  EXPECT_EQ(text(items[0]), std::string(32, 'X'));
}

TEST_F(datalink_test, lifecycle_methods_do_nothing) {
  add("LIBA", "M", 1);
  // KEY_DELETE goes along with each method to show that it has no effect here either.
  for (std::int32_t id : {OM_INIT, OM_TERM, OM_INIT_TRANSFER, OM_TERM_TRANSFER})
    EXPECT_EQ(send(link_, id, {make_int_item(KEY_DELETE, 0)}), ST_OK);
  // Still alive and unchanged: a plain terminate does not delete it.
  std::vector<argument_item> items{make_int_item(KEY_307, 0)};
  // The first get still answers the first link, so the calls above neither removed the link nor
  // moved the cursor.
  ASSERT_EQ(send_items(link_, OM_GET_LINK, items), ST_OK);
  EXPECT_EQ(items[0].value, 1);
}

}  // namespace
