// String sets of the string manager, handles converted into a set, drop
// letters, and the failure paths of interning.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/object_records.h"
#include "platform/messages.h"
#include "runtime/support/dispatch.h"
#include "runtime/session.h"
#include "tests/runtime/qis_fixture.h"

namespace {

// Wraps the session's string manager. Calls pass an array of keyed items, and answers come back in
// the same array, so the helpers and tests read results out of the items they sent.
class string_sets_test : public qis_test {
 protected:
  void* manager() { return qis::qisgsm(); }
  qis::string_set_block* new_set(std::vector<argument_item> keys) {
    // The result item must stand first, since the new set is read from keys[0]. The vector is a
    // copy, so the caller's list is not changed. A set that could not be made comes back as null
    // with status ST_OK, hence the null checks in the tests.
    keys.insert(keys.begin(), make_result_item());
    EXPECT_EQ(
        qis::wobmth(manager(), nullptr, OM_STRING_SET, static_cast<std::int32_t>(keys.size()), keys.data()),
        ST_OK);
    return static_cast<qis::string_set_block*>(keys[0].address);
  }
  // The item naming the set comes before the count item, and the count is written into the
  // latter's value.
  std::int32_t strings_in(qis::string_set_block* set) {
    argument_item items[2] = {make_address_item(KEY_STRING_SET, ITEM_ADDRESS, set),
                              make_int_item(KEY_STRING_COUNT, 0)};
    EXPECT_EQ(qis::wobmth(manager(), nullptr, OM_STATS, 2, items), ST_OK);
    return items[1].value;
  }
  // The length decides where the text ends, not a terminating zero. A null address gives an empty
  // string, because std::string must not be built from a null pointer.
  static std::string item_text(const argument_item& it) {
    return it.counted.address == nullptr
               ? std::string()
               : std::string(static_cast<const char*>(it.counted.address), it.counted.length);
  }
  // The const_cast is needed because items carry plain addresses; the handle's data is not written
  // here.
  static argument_item handle_item(std::uint16_t key, qis::text_handle h) {
    return make_address_item(key, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(h));
  }
};

TEST_F(string_sets_test, messages_read_through_a_set_use_its_message_set_index_and_stride) {
  {
    auto& m = host().area<platform::message_state>();
    // The guard's scope ends before the manager is called, so the catalogue is not locked while
    // messages are looked up.
    std::lock_guard<std::mutex> g(m.lock);
    m.catalogue[{580, 900}] = "base";
    m.catalogue[{581, 920}] = "shifted";
  }
  // Reading through this set replaces message set 580 by 581 and moves the number by index times
  // stride: 900 + 2 * 10 = 920.
  qis::string_set_block* set = new_set({make_int_item(KEY_MESSAGE_SET, 581),
                                        make_int_item(KEY_MESSAGE_INDEX, 2), make_int_item(KEY_OFFSET, 10)});
  ASSERT_NE(set, nullptr);
  qis::text_handle h = qis::qismsg(580, 900);
  // Without the set the same handle still gives the base message, so the shift belongs to the read
  // and not to the handle.
  EXPECT_EQ(text(h), "base");
  argument_item items[3] = {handle_item(KEY_HANDLE, h), make_address_item(KEY_STRING_SET, ITEM_ADDRESS, set),
                            make_text_item(KEY_TEXT_OUT, nullptr, 0)};
  ASSERT_EQ(qis::wobmth(manager(), nullptr, OM_STRING_GET, 3, items), ST_OK);
  // The output item went in with a null address and length 0; the call supplies both.
  EXPECT_EQ(item_text(items[2]), "shifted");
  argument_item del = make_address_item(0, ITEM_ADDRESS, set);
  EXPECT_EQ(qis::wobmth(manager(), nullptr, OM_DEL_STRING_SET, 1, &del), ST_OK);
  EXPECT_EQ(qis::wobmth(manager(), nullptr, OM_DEL_STRING_SET, 1, &del),
            ST_BAD_ARGUMENT);  // no longer the manager's
}

TEST_F(string_sets_test, handles_are_converted_into_a_set_with_their_room_or_width) {
  qis::string_set_block* set = new_set({make_int_item(KEY_PAGE_SIZE, 64)});
  ASSERT_NE(set, nullptr);
  qis::text_handle table = qis::qistxt("Table", -1), label = qis::qistxt("Label", -1);
  // Item order matters: the set, the prefix room and the suffix room stand before the handle they
  // apply to.
  std::vector<argument_item> items = {make_address_item(KEY_STRING_SET, ITEM_ADDRESS, set),
                                      make_int_item(KEY_PREFIX_BYTES, 2), make_int_item(KEY_SUFFIX_BYTES, 1),
                                      handle_item(KEY_HANDLE_IN_PLACE, table)};
  ASSERT_EQ(qis::wobmth(manager(), nullptr, OM_STRING_GET, 4, items.data()), ST_OK);
  // With KEY_HANDLE_IN_PLACE the item that held the handle is itself turned into the text.
  EXPECT_EQ(items[3].type, ITEM_TEXT);
  EXPECT_EQ(item_text(items[3]), "Table");
  // The item points at the text proper, with the requested room around it: 2 bytes before, 5 of
  // text and 1 after make the 8 bytes compared. The room is filled with blanks.
  EXPECT_EQ(std::string(static_cast<const char*>(items[3].counted.address) - 2, 8), "  Table ");
  EXPECT_EQ(strings_in(set), 1);

  // A justify width gives exactly that many bytes; past the set's page size too.
  items = {make_address_item(KEY_STRING_SET, ITEM_ADDRESS, set),
           make_int_item(KEY_JUSTIFY_WIDTH, 8),
           make_int_item(KEY_TMPL_FLAG_254, 'R'),
           handle_item(KEY_HANDLE_IN_PLACE, table),
           make_int_item(KEY_JUSTIFY_WIDTH, 100),
           handle_item(KEY_HANDLE_IN_PLACE, label)};
  ASSERT_EQ(qis::wobmth(manager(), nullptr, OM_STRING_GET, 6, items.data()), ST_OK);
  // Width 8 less 5 letters leaves 3 blanks in front. The letter 'R' stays in force for the second
  // handle, where width 100 leaves 95 blanks although the set's pages were asked for with size 64.
  EXPECT_EQ(item_text(items[3]), "   Table");
  EXPECT_EQ(item_text(items[5]), std::string(95, ' ') + "Label");

  // After KEY_CONVERT_HANDLES only positional handles are converted.
  items = {make_int_item(KEY_JUSTIFY_WIDTH, 0),
           make_address_item(KEY_CONVERT_HANDLES, ITEM_ADDRESS, set),
           handle_item(0, table),
           make_int_item(KEY_JUSTIFY_WIDTH, 3),
           handle_item(0, label),
           handle_item(KEY_HANDLE, label)};
  ASSERT_EQ(qis::wobmth(manager(), nullptr, OM_STRING_GET, 6, items.data()), ST_OK);
  EXPECT_EQ(item_text(items[2]), "Table");
  // A width of 3 does not cut the five letters of "Label".
  EXPECT_EQ(item_text(items[4]), "Label");
  // This handle has the key KEY_HANDLE and not 0, so it is still a handle after the call.
  EXPECT_EQ(items[5].type, ITEM_TEXT_HANDLE);
  // One string from the first call and two from each of the next two: converting the same handle
  // again adds another string to the set.
  EXPECT_EQ(strings_in(set), 5);

  // A set whose tag is wrong is ignored: the item becomes an empty text.
  qis::string_set_block forged{};
  std::memcpy(forged.tag, "Nope", 4);
  items = {make_address_item(KEY_STRING_SET, ITEM_ADDRESS, &forged), handle_item(KEY_HANDLE_IN_PLACE, table)};
  // The call succeeds in spite of the wrong tag, so a caller cannot learn from the status that the
  // set was ignored.
  ASSERT_EQ(qis::wobmth(manager(), nullptr, OM_STRING_GET, 2, items.data()), ST_OK);
  EXPECT_EQ(items[1].type, ITEM_TEXT);
  EXPECT_EQ(items[1].counted.length, 0);

  argument_item reset = make_address_item(0, ITEM_ADDRESS, set);
  EXPECT_EQ(qis::wobmth(manager(), nullptr, OM_RESET_STRING_SET, 1, &reset), ST_OK);
  // A reset drops the strings but keeps the set itself, which still counts one page and can be
  // read through the same pointer.
  EXPECT_EQ(strings_in(set), 0);
  EXPECT_EQ(set->pages, 1);
  // The set stays the manager's until the manager goes (the task's end
  // releases it; the fixture fails on anything left in a pool).
}

TEST_F(string_sets_test, drop_letters_leave_out_directives_copied_as_they_stand) {
  qis::text_handle h = qis::qistxt("a%Wb%Xc%%", -1);
  struct row {
    const char* drop;
    const char* expected;
  };
  // With nothing to drop, %W and %X are copied unchanged and %% becomes a single percent sign. A
  // dropped directive disappears with its percent sign, and case does not matter: "w" removes %W,
  // and "Wx" removes both.
  for (const row& r : {row{"", "a%Wb%Xc%"}, row{"w", "ab%Xc%"}, row{"Wx", "abc%"}}) {
    char out[32];
    argument_item items[3] = {
        make_text_item(KEY_DROP_DIRECTIVES, r.drop, static_cast<std::uint16_t>(std::strlen(r.drop))),
        handle_item(KEY_HANDLE, h), make_text_item(KEY_TEXT_OUT, out, sizeof out)};
    ASSERT_EQ(qis::wobmth(manager(), nullptr, OM_STRING_GET, 3, items), ST_OK);
    EXPECT_EQ(item_text(items[2]), r.expected) << r.drop;
  }
}

// Builds seven different texts whose 32-bit keys are equal by running the table-driven checksum
// backwards. Six of them can be interned; the seventh finds no free key and is refused.
TEST_F(string_sets_test, seven_texts_with_one_key_exhaust_the_rehashes) {
  qis::session_control_block* b = qis::qistini(nullptr);
  ASSERT_NE(b, nullptr);
  const std::uint32_t* t = b->crc_table;
  std::uint8_t inverse[256];
  bool seen[256] = {};
  for (int i = 0; i < 256; ++i) {
    // Maps the low byte of a table entry back to the entry's index.
    inverse[t[i] & 0xFF] = static_cast<std::uint8_t>(i);
    seen[t[i] & 0xFF] = true;
  }
  // If all 256 low bytes occur, no two entries share one, so the inverse is unambiguous and has no
  // unset element.
  for (bool s : seen) ASSERT_TRUE(s);
  // Texts of 8 bytes: 4 chosen, then 4 forged so that every key is 0x12345678.
  const std::uint32_t target = 0x12345678;
  std::uint8_t index[4];
  std::uint32_t r = target;
  for (int k = 3; k >= 0; --k) {
    // A forward step is reg = (reg << 8) ^ t[i]. The shift leaves the low byte zero, so the low
    // byte of the result comes from t[i] alone and identifies i.
    index[k] = inverse[r & 0xFF];
    // Undoes that step as far as possible; the byte shifted out is lost. Four steps back use up
    // all 32 bits of the target, so the four indexes lead to it from whatever register value the
    // first half leaves.
    r = (r ^ t[index[k]]) >> 8;
  }
  std::vector<std::string> texts;
  // Only the first letter varies, which is enough to make the texts differ.
  for (char c = 'A'; texts.size() < 7; ++c) {
    std::string s = {c, 'B', 'C', 'D'};
    std::uint32_t reg = 0xFFFFFFFF;
    // The key starts from all ones and takes in a 't' before the text's own bytes.
    reg = (reg << 8) ^ t[((reg >> 24) ^ 't') & 0xFF];
    for (unsigned char ch : s) reg = (reg << 8) ^ t[((reg >> 24) ^ ch) & 0xFF];
    for (int k = 0; k < 4; ++k) {
      // A step looks up (reg >> 24) ^ ch, so this choice of ch makes the lookup hit exactly
      // index[k].
      s += static_cast<char>(((reg >> 24) ^ index[k]) & 0xFF);
      reg = (reg << 8) ^ t[index[k]];
    }
    ASSERT_EQ(reg, target);
    // A percent sign would start a directive and the text would not read back as it was given, so
    // such a text is skipped and the next letter is tried.
    if (s.find('%') == std::string::npos) texts.push_back(s);
  }
  for (std::size_t i = 0; i < 6; ++i) {
    // The length is passed explicitly because a forged byte may be zero.
    qis::text_handle h = qis::qistxt(texts[i].data(), 8);
    ASSERT_NE(h, nullptr) << i;
    // Texts with equal keys must still be told apart: each handle reads back its own text.
    EXPECT_EQ(text(h), texts[i]);
  }
  argument_item items[2] = {make_result_item(), make_text_item(KEY_TEXT, texts[6].data(), 8)};
  EXPECT_EQ(qis::wobmth(manager(), nullptr, OM_STRING_ADD, 2, items), ST_DUPLICATE);
  // The refusal also leaves the result item null, so no handle to a different text is given out.
  EXPECT_EQ(items[0].address, nullptr);
}

// A pool that refuses after a number of allocations.
struct limited_pool : host_pool {
  // The pool that does the real work; it is borrowed, not owned.
  host_pool* real;
  // Allocations still allowed. At 0 they are refused, and the test sets the value again to switch
  // refusal on and off.
  int remaining;
};

void* limited_allocate(host_pool* p, std::uint32_t size, std::uint32_t flags) {
  // The callback is handed the base record. The downcast holds because this function is installed
  // only in a limited_pool.
  auto* l = static_cast<limited_pool*>(p);
  if (l->remaining <= 0) return nullptr;
  --l->remaining;
  return l->real->allocate(l->real, size, flags);
}

// Releases go straight through and do not raise the allowance, so they also work while allocations
// are refused.
std::int32_t limited_release(host_pool* p, void* address, std::uint32_t size, std::uint32_t flags) {
  auto* l = static_cast<limited_pool*>(p);
  return l->real->release(l->real, address, size, flags);
}

TEST_F(string_sets_test, pool_exhaustion_while_interning_answers_no_memory) {
  qis::session_control_block* b = qis::qistini(nullptr);
  ASSERT_NE(b, nullptr);
  limited_pool pool;
  pool.allocate = &limited_allocate;
  pool.release = &limited_release;
  // Memory really comes from the session's default pool, so a leak would remain there after this
  // local record is gone.
  pool.real = v_global_gcb_anchor->default_pool;
  pool.remaining = 1000;
  argument_item make[5] = {make_result_item(), make_text_item(KEY_FAMILY, "qis", 3),
                           make_text_item(KEY_CLASS, "string_manager", 14),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                           make_address_item(KEY_POOL, ITEM_ADDRESS, &pool)};
  ASSERT_EQ(qis::wobmth(b->root, nullptr, OM_NEW_INSTANCE, 5, make), ST_OK);
  // The new manager is delivered in the KEY_RESULT_OBJECT item, not in the leading result item.
  void* m = make[3].address;
  ASSERT_NE(m, nullptr);
  // Set only after the manager has been built, so the refusal hits the interning and not the
  // construction.
  pool.remaining = 0;
  std::string big(5000, 'x');  // needs a page of its own
  argument_item items[2] = {make_result_item(), make_text_item(KEY_TEXT, big.data(), 5000)};
  EXPECT_EQ(qis::wobmth(m, nullptr, OM_STRING_ADD, 2, items), ST_NO_MEMORY);
  EXPECT_EQ(items[0].address, nullptr);
  // With the allowance restored the same manager accepts a new text, so the failed call left its
  // state usable.
  pool.remaining = 1000;
  EXPECT_NE(qis::qisstxt(m, "after", -1), nullptr);  // the manager still works
  // The manager is deleted here because it draws on a pool that lives on this test's stack and
  // must not outlast it.
  call_cell(static_cast<object_header*>(m)->cls->cells[CELL_DELETE], m, OM_DELETE, 0, nullptr);
}

}  // namespace

namespace {

TEST_F(string_sets_test, a_message_the_catalogue_lacks_reads_back_as_its_set_and_number) {
  EXPECT_EQ(text(qis::qismsg(999, 12)), "Message 999/12");
  // A message that the catalogue does have gives its own text, not the set-and-number form.
  EXPECT_EQ(text(qis::qismsg(580, 657)), "Yes");
}

}  // namespace

namespace {

TEST_F(string_sets_test, a_set_that_cannot_be_made_is_the_null_set_with_status_zero) {
  // Pages too small for a record or too large for the 16-bit page fields.
  for (std::int32_t size : {-4, 0, 11, 65536, 0x7FFFFFFF}) {
    SCOPED_TRACE(size);
    argument_item items[2] = {make_result_item(), make_int_item(KEY_PAGE_SIZE, size)};
    // Any non-null address will do; it shows that the null checked below was written by the call.
    items[0].address = items;  // must be cleared
    // The status is ST_OK even though no set was made, so callers have to check the address.
    EXPECT_EQ(qis::wobmth(manager(), nullptr, OM_STRING_SET, 2, items), ST_OK);
    EXPECT_EQ(items[0].address, nullptr);
  }
  for (std::int32_t size : {12, 65535}) {  // the smallest and the largest page
    SCOPED_TRACE(size);
    qis::string_set_block* set = new_set({make_int_item(KEY_PAGE_SIZE, size)});
    ASSERT_NE(set, nullptr);
    // The stored page size is 4 bytes more than the size asked for: 12 gives 16, and 65535 gives
    // 65539.
    EXPECT_EQ(set->page_size, size + 4);
    argument_item del = make_address_item(0, ITEM_ADDRESS, set);
    EXPECT_EQ(qis::wobmth(manager(), nullptr, OM_DEL_STRING_SET, 1, &del), ST_OK);
  }
}

TEST_F(string_sets_test, lengths_are_the_interned_lengths_and_a_message_reads_the_catalogue_once) {
  auto& m = host().area<platform::message_state>();
  {
    std::lock_guard<std::mutex> g(m.lock);
    m.catalogue[{580, 902}] = "Twelve chars";
  }
  // The number is put into "n=%D" when the text is interned, giving "n=12345" and so a length of
  // 7.
  qis::text_argument n[] = {qis::int_arg(12345)};
  struct row {
    const char* what;
    qis::text_handle handle;
    std::int32_t length;
  };
  const row rows[] = {
      {"literal", qis::qistxt("Hello", -1), 5},
      {"expanded at interning", qis::qistxts("n=%D", -1, n, 1), 7},
      {"catalogue message", qis::qismsg(580, 902), 12},
      {"no handle", nullptr, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each KEY_LENGTH item answers for the handle selected before it.
    argument_item items[4] = {make_int_item(KEY_LENGTH, -1), handle_item(KEY_HANDLE, r.handle),
                              make_int_item(KEY_LENGTH, -1), make_int_item(KEY_LENGTH, -1)};
    ASSERT_EQ(qis::wobmth(manager(), nullptr, OM_LENGTH, 4, items), ST_OK);
    // No handle has been selected before the first item, so its -1 is replaced by 0.
    EXPECT_EQ(items[0].value, 0);
    // Both items after the handle get its length, so a selection lasts until another one replaces
    // it. A null handle counts as length 0 without an error.
    for (int i : {2, 3}) {
      EXPECT_EQ(items[i].key, KEY_LENGTH);
      EXPECT_EQ(items[i].type, ITEM_INT);
      EXPECT_EQ(items[i].value, r.length);
    }
  }
  // The message's length is cached: a changed catalogue is not read again.
  {
    std::lock_guard<std::mutex> g(m.lock);
    m.catalogue[{580, 902}] = "Now longer than twelve";
  }
  // The message is requested afresh, yet the answer is the 12 of the first text and not the 22
  // characters now in the catalogue.
  argument_item again[2] = {handle_item(KEY_HANDLE, qis::qismsg(580, 902)), make_int_item(KEY_LENGTH, -1)};
  ASSERT_EQ(qis::wobmth(manager(), nullptr, OM_LENGTH, 2, again), ST_OK);
  EXPECT_EQ(again[1].value, 12);
}

TEST_F(string_sets_test, raw_reads_give_the_stored_text_of_plain_handles_only) {
  auto& m = host().area<platform::message_state>();
  {
    std::lock_guard<std::mutex> g(m.lock);
    m.catalogue[{580, 904}] = "A message";
  }
  qis::text_handle hello = qis::qistxt("Hello", -1);
  // In place: the item points at the stored text itself.
  argument_item in_place[2] = {handle_item(0, hello), make_text_item(KEY_HANDLE_IN_PLACE, nullptr, 0)};
  ASSERT_EQ(qis::wobmth(manager(), nullptr, OM_STRING_GET_RAW, 2, in_place), ST_OK);
  EXPECT_EQ(in_place[1].type, ITEM_TEXT);
  EXPECT_EQ(item_text(in_place[1]), "Hello");
  qis::record_view v{};
  ASSERT_TRUE(qis::view_record(hello, &v));
  // Equal addresses show that nothing was copied, so a caller must treat the text as read-only.
  EXPECT_EQ(in_place[1].counted.address, v.text);
  // Into a caller buffer: no more than its length.
  char buffer[8] = "-------";
  // The item offers 3 of the buffer's 8 bytes. "Hel" is written without a terminating zero, and
  // the dash after it survives.
  argument_item out[2] = {handle_item(0, hello), make_text_item(KEY_TEXT_OUT, buffer, 3)};
  ASSERT_EQ(qis::wobmth(manager(), nullptr, OM_STRING_GET_RAW, 2, out), ST_OK);
  EXPECT_EQ(std::string(buffer), "Hel----");

  // Messages and texts kept with their arguments have no raw text.
  qis::text_argument nested[] = {qis::handle_arg(hello)};
  for (qis::text_handle h : {qis::qismsg(580, 904), qis::qistxts("<%K>", -1, nested, 1),
                             static_cast<qis::text_handle>(nullptr)}) {
    // The output item starts with the text "x" and length 1, so the null and 0 checked below must
    // come from the call. The status is ST_OK all the same.
    argument_item items[2] = {handle_item(0, h), make_text_item(KEY_HANDLE_IN_PLACE, "x", 1)};
    ASSERT_EQ(qis::wobmth(manager(), nullptr, OM_STRING_GET_RAW, 2, items), ST_OK);
    EXPECT_EQ(items[1].counted.address, nullptr);
    EXPECT_EQ(items[1].counted.length, 0);
  }
}

TEST_F(string_sets_test, justification_fills_to_the_width_on_the_side_its_letter_names) {
  qis::text_handle hello = qis::qistxt("Hello", -1);
  struct row {
    char letter;
    std::int32_t width;
    const char* expected;
  };
  // For 'c' and width 10 the difference is 5, split into 2 blanks before and 3 after; width 6
  // leaves 0 before and 1 after. Upper and lower case act alike, an unknown letter such as 'x'
  // adds nothing, and a width below the text's length does not cut it.
  const row rows[] = {
      {'c', 10, "  Hello   "},  // half the difference before, rounded down
      {'C', 11, "   Hello   "}, {'c', 6, "Hello "},  {'l', 8, "Hello   "},
      {'r', 8, "   Hello"},     {'x', 8, "Hello"},   {'c', 3, "Hello"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(1, r.letter) + std::to_string(r.width));
    char buffer[32];
    // The '#' filling makes bytes that the call counts but does not write show up in the
    // comparison.
    std::memset(buffer, '#', sizeof buffer);
    argument_item items[4] = {make_int_item(KEY_TMPL_FLAG_254, r.letter), make_int_item(KEY_JUSTIFY_WIDTH, r.width),
                              handle_item(KEY_HANDLE, hello), make_text_item(KEY_TEXT_OUT, buffer, sizeof buffer)};
    ASSERT_EQ(qis::wobmth(manager(), nullptr, OM_STRING_GET, 4, items), ST_OK);
    EXPECT_EQ(item_text(items[3]), r.expected);
  }
}

}  // namespace
