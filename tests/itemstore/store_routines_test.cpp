// The routines of ysetbl end to end on real store files: open and close,
// tokens, pack formats, item close, information, copy, move and delete.
#include <gtest/gtest.h>

#include <set>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "host/item_store_records.h"
#include "host/kernel_tables.h"
#include "host/status.h"
#include "host/types.h"
#include "host/where_stack.h"
#include "platform/storage/block_io.h"
#include "platform/storage/compression.h"
#include "platform/kernel/kernel_text.h"
#include "platform/storage/resource_locks.h"
#include "platform/tasks.h"
#include "runtime/support/bytes.h"
#include "tests/itemstore/routines_fixture.h"

using namespace pages;

namespace {

TEST_F(routines_test, items_round_trip_through_a_new_store_and_a_reopen) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  std::string big(10000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
  EXPECT_EQ(put(root, "a\\b\\c", "hello"), ST_OK);
  EXPECT_EQ(put(root, "big", big), ST_OK);
  EXPECT_EQ(get(root, "a\\b\\c"), "hello");
  EXPECT_EQ(get(root, "big"), big);
  EXPECT_EQ(check(root), std::vector<std::string>{});
  EXPECT_EQ(yseclos(root, 0), ST_OK);

  pages::open_store* os = nullptr;
  ASSERT_EQ(open_file(host::STORE_INPUT, &os), ST_OK);
  root = open_root(os, OF_READ);
  EXPECT_EQ(get(root, "a\\b\\c"), "hello");
  EXPECT_EQ(get(root, "big"), big);
  EXPECT_EQ(list(root, ""), (std::vector<std::string>{"a/", "big"}));
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

}  // namespace

namespace {

using pages::item_token;

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Pack formats: what each writes, byte for byte, and what reads it back.
struct pack_case {
  const char* name;
  std::function<status_t(item_token*)> write;
  const char* stored;  // hex
  std::function<std::string(item_token*)> read_back;
};

TEST_F(routines_test, pack_formats_store_their_values_at_their_alignment) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  const char abc[] = "abc";
  const std::int16_t shorts[4] = {1, 2, 3, -1};
  std::vector<pack_case> cases = {
      {"i then d aligns d to 4", [](item_token* t) { return ysewrit(t, "id", 5, 1.5); },
       "05 00 00 00 00 00 00 00 00 00 f8 3f",
       [](item_token* t) {
         std::int32_t i = 0;
         double d = 0;
         status_t st = yseread(t, "id", &i, &d);
         return std::to_string(st) + ":" + std::to_string(i) + "," + std::to_string(d);
       }},
      {"c then L aligns L to 8", [](item_token* t) { return ysewrit(t, "cL", 'z', std::int64_t{-2}); },
       "7a 00 00 00 00 00 00 00 fe ff ff ff ff ff ff ff",
       [](item_token* t) {
         char c = 0;
         std::int64_t l = 0;
         status_t st = yseread(t, "cL", &c, &l);
         return std::to_string(st) + ":" + c + "," + std::to_string(l);
       }},
      {"*c stores the count word", [&](item_token* t) { return ysewrit(t, "*c", 3, abc); }, "03 00 00 00 61 62 63",
       [](item_token* t) {
         std::int32_t n = 0;
         char got[4] = {};
         status_t st = yseread(t, "i", &n);
         if (st == ST_OK) st = yseread(t, "*c", n, got);
         return std::to_string(st) + ":" + std::to_string(n) + "," + got;
       }},
      {"*S stores just the bytes", [&](item_token* t) { return ysewrit(t, "*S", 3, abc); }, "61 62 63",
       [](item_token* t) {
         char got[4] = {};
         status_t st = yseread(t, "3S", got);
         return std::to_string(st) + ":" + got;
       }},
      {"S without a count stores nothing", [&](item_token* t) { return ysewrit(t, "cSc", 'a', abc, 'b'); }, "61 62",
       [](item_token* t) {
         char a = 0, b = 0;
         status_t st = yseread(t, "cc", &a, &b);
         return std::to_string(st) + ":" + a + b;
       }},
      {"4s aligns to 2 and packs", [&](item_token* t) { return ysewrit(t, "c4s", 'q', shorts); },
       "71 00 01 00 02 00 03 00 ff ff",
       [](item_token* t) {
         char c = 0;
         std::int16_t s[4] = {};
         status_t st = yseread(t, "c4s", &c, s);
         return std::to_string(st) + ":" + std::to_string(s[0] + s[1] + s[2]) + "," + std::to_string(s[3]);
       }},
      {"a * count of 0 writes the count word only", [&](item_token* t) { return ysewrit(t, "*ic", 0, nullptr, 'k'); },
       "00 00 00 00 6b",
       [](item_token* t) {
         std::int32_t n = 7, untouched = 9;
         char k = 0;
         status_t st = yseread(t, "i*ic", &n, 0, &untouched, &k);
         return std::to_string(st) + ":" + std::to_string(n) + "," + std::to_string(untouched) + k;
       }},
      {"blanks are skipped", [](item_token* t) { return ysewrit(t, " b  s ", 1, 2); }, "01 00 02 00",
       [](item_token* t) {
         std::uint8_t b = 0;
         std::int16_t s = 0;
         status_t st = yseread(t, "b s", &b, &s);
         return std::to_string(st) + ":" + std::to_string(b) + "," + std::to_string(s);
       }},
  };
  const std::vector<std::string> read_back = {"0:5,1.500000", "0:z,-2", "0:3,abc", "0:abc", "0:ab", "0:6,-1", "0:0,9k",
                                              "0:1,2"};
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    std::string path = "p" + std::to_string(k);
    item_token* t = nullptr;
    ASSERT_EQ(yseopen(root, &t, path.data(), static_cast<std::int32_t>(path.size()), nullptr, KIND_ITEM, OF_WRITE,
                      nullptr),
              ST_OK);
    EXPECT_EQ(cases[k].write(t), ST_OK);
    ASSERT_EQ(yseclos(t, 0), ST_OK);
    EXPECT_EQ(hex(get(root, path)), cases[k].stored);
    ASSERT_EQ(yseopen(root, &t, path.data(), static_cast<std::int32_t>(path.size()), nullptr, KIND_ITEM, OF_READ,
                      nullptr),
              ST_OK);
    EXPECT_EQ(cases[k].read_back(t), read_back[k]);
    EXPECT_EQ(yseclos(t, 0), ST_OK);
  }
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

TEST_F(routines_test, reads_past_the_end_and_bad_formats_answer_statuses) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(put(root, "six", std::string("\x01\x00\x00\x00\x02\x00", 6)), ST_OK);
  item_token* t = nullptr;
  ASSERT_EQ(yseopen(root, &t, "six", 3, nullptr, KIND_ITEM, OF_READ, nullptr), ST_OK);
  std::int32_t a = 0, b = 0;
  // The second value is cut short: that is the end of the item, not a value.
  EXPECT_EQ(yseread(t, "ii", &a, &b), ST_IS_END);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(yseread(t, "i", &a), ST_IS_END);
  EXPECT_EQ(ysepnt(t, 1), ST_OK);
  std::int16_t s3[3] = {};
  EXPECT_EQ(yseread(t, "3s", s3), ST_OK);  // ends exactly at the end
  EXPECT_EQ(s3[2], 2);
  EXPECT_EQ(ysepnt(t, 1), ST_OK);
  EXPECT_EQ(yseread(t, "x", &a), ST_IS_BAD_FORMAT);
  EXPECT_EQ(ysewrit(t, "i", 1), ST_IS_NOT_OPEN_FOR);
  EXPECT_EQ(yseclos(t, 0), ST_OK);
  ASSERT_EQ(yseopen(root, &t, "w", 1, nullptr, KIND_ITEM, OF_WRITE, nullptr), ST_OK);
  EXPECT_EQ(ysewrit(t, "D", &a), ST_IS_BAD_FORMAT);
  EXPECT_EQ(ysewrit(t, "ix", 4, 5), ST_IS_BAD_FORMAT);  // what came before stays
  EXPECT_EQ(yseread(t, "i", &a), ST_IS_NOT_OPEN_FOR);
  EXPECT_EQ(yseclos(t, 0), ST_OK);
  EXPECT_EQ(hex(get(root, "w")), "04 00 00 00");
  // Three listing records asked of a directory of two.
  ASSERT_EQ(mkdir(root, "d\\x"), ST_OK);
  ASSERT_EQ(mkdir(root, "d\\y"), ST_OK);
  ASSERT_EQ(yseopen(root, &t, "d", 1, nullptr, KIND_DIRECTORY, OF_READ, nullptr), ST_OK);
  std::vector<std::uint8_t> records(3 * ENTRY_RECORD_SIZE, 0xEE);
  EXPECT_EQ(yseread(t, "3D", records.data()), ST_IS_END);
  EXPECT_EQ(records[36], 'x');
  EXPECT_EQ(records[ENTRY_RECORD_SIZE + 36], 'y');
  EXPECT_EQ(records[2 * ENTRY_RECORD_SIZE], 0xEE);
  EXPECT_EQ(yseclos(t, 0), ST_OK);
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

TEST_F(routines_test, values_split_across_buffers_and_pages_round_trip) {
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "compressed" : "no gain");
    platform::set_compression_no_gain(host(), !compress);
    item_token* root = new_store(2048);
    ASSERT_NE(root, nullptr);
    item_token* t = nullptr;
    ASSERT_EQ(yseopen(root, &t, "many", 4, nullptr, KIND_ITEM, OF_WRITE, nullptr), ST_OK);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(ysewrit(t, "cdL", 'a' + i % 26, i * 0.5, std::int64_t{i} << 33), ST_OK);
    ASSERT_EQ(yseclos(t, 0), ST_OK);
    ASSERT_EQ(yseopen(root, &t, "many", 4, nullptr, KIND_ITEM, OF_READ, nullptr), ST_OK);
    for (int i = 0; i < 3000; ++i) {
      char c = 0;
      double d = 0;
      std::int64_t l = 0;
      ASSERT_EQ(yseread(t, "cdL", &c, &d, &l), ST_OK) << i;
      ASSERT_EQ(c, 'a' + i % 26);
      ASSERT_EQ(d, i * 0.5);
      ASSERT_EQ(l, std::int64_t{i} << 33);
    }
    char c = 0;
    EXPECT_EQ(yseread(t, "c", &c), ST_IS_END);
    EXPECT_EQ(yseclos(t, 0), ST_OK);
    EXPECT_EQ(check(root), std::vector<std::string>{});
    EXPECT_EQ(yseclos(root, 0), ST_OK);
  }
}

}  // namespace

namespace {

using pages::item_token;

std::string pattern(std::size_t n, int seed) {
  std::string s(n, 0);
  std::uint32_t x = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Item close: what each way of ending a write leaves in the item.
TEST_F(routines_test, an_update_open_closed_without_writing_keeps_the_item) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  for (std::size_t n : {std::size_t{100}, std::size_t{5000}, std::size_t{70000}}) {
    SCOPED_TRACE(n);
    std::string bytes = pattern(n, static_cast<int>(n));
    ASSERT_EQ(put(root, "it", bytes), ST_OK);
    item_token* t = nullptr;
    ASSERT_EQ(yseopen(root, &t, "it", 2, nullptr, KIND_ITEM, OF_UPDATE, nullptr), ST_OK);
    ASSERT_EQ(yseclos(t, 0), ST_OK);
    EXPECT_EQ(get(root, "it"), bytes);
    EXPECT_EQ(check(root), std::vector<std::string>{});
  }
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

TEST_F(routines_test, rewriting_an_item_frees_its_old_pages_at_close) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  platform::set_compression_no_gain(host(), true);
  ASSERT_EQ(put(root, "it", pattern(300000, 1)), ST_OK);
  std::uint32_t pages_then = page_count(root->os);
  ASSERT_EQ(put(root, "it", "0123456789"), ST_OK);
  EXPECT_EQ(get(root, "it"), "0123456789");
  // The freed pages serve the next write: the file does not grow.
  ASSERT_EQ(put(root, "other", pattern(300000, 2)), ST_OK);
  EXPECT_EQ(page_count(root->os), pages_then);
  EXPECT_EQ(get(root, "other"), pattern(300000, 2));
  EXPECT_EQ(check(root), std::vector<std::string>{});
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

TEST_F(routines_test, a_failed_write_back_keeps_the_old_contents) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  std::string old = pattern(20000, 3);
  ASSERT_EQ(put(root, "it", old), ST_OK);
  item_token* t = nullptr;
  ASSERT_EQ(yseopen(root, &t, "it", 2, nullptr, KIND_ITEM, OF_WRITE, nullptr), ST_OK);
  std::string fresh = pattern(30000, 4);
  ASSERT_EQ(ysewrit(t, "*S", static_cast<std::int32_t>(fresh.size()), fresh.data()), ST_OK);
  platform::set_directory_compression_failing(host(), true);
  EXPECT_TRUE(st_failed(yseclos(t, 0)));
  platform::set_directory_compression_failing(host(), false);
  EXPECT_TRUE(get(root, "it") == old);
  EXPECT_EQ(check(root), std::vector<std::string>{});
  EXPECT_EQ(yseclos(root, 0), ST_OK);
  // The file says the same after a reopen, and no page is owned twice.
  pages::open_store* os = nullptr;
  ASSERT_EQ(open_file(host::STORE_UPDATE, &os), ST_OK);
  root = open_root(os, OF_UPDATE);
  EXPECT_TRUE(get(root, "it") == old);
  EXPECT_EQ(check(root), std::vector<std::string>{});
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

TEST_F(routines_test, closing_the_root_writes_back_tokens_left_open) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  std::string bytes = pattern(9000, 5);
  item_token* left = nullptr;
  ASSERT_EQ(yseopen(root, &left, "d\\left", 6, nullptr, KIND_ITEM, OF_WRITE, nullptr), ST_OK);
  ASSERT_EQ(ysewrit(left, "*S", static_cast<std::int32_t>(bytes.size()), bytes.data()), ST_OK);
  item_token* reader = nullptr;
  ASSERT_EQ(put(root, "r", "read me"), ST_OK);
  ASSERT_EQ(yseopen(root, &reader, "r", 1, nullptr, KIND_ITEM, OF_READ, nullptr), ST_OK);
  EXPECT_EQ(yseclos(root, 0), ST_IS_TOKENS_RELEASED);
  pages::open_store* os = nullptr;
  ASSERT_EQ(open_file(host::STORE_INPUT, &os), ST_OK);
  root = open_root(os, OF_READ);
  EXPECT_EQ(get(root, "d\\left"), bytes);
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

TEST_F(routines_test, rewind_rereads_every_storage_form) {
  item_token* root = new_store(4096, OF_UPDATE);
  ASSERT_NE(root, nullptr);
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"inline", pattern(200, 6)},
      {"chunk inline", std::string(1000, 'a')},     // compresses into the inline area
      {"one piece", pattern(3000, 7)},              // a tail segment
      {"pages", pattern(50000, 8)},                 // a page list
  };
  for (const auto& [name, bytes] : forms) {
    SCOPED_TRACE(name);
    ASSERT_EQ(put(root, "f", bytes), ST_OK);
    item_token* t = nullptr;
    ASSERT_EQ(yseopen(root, &t, "f", 1, nullptr, KIND_ITEM, OF_READ, nullptr), ST_OK);
    for (int pass = 0; pass < 2; ++pass) {
      std::string got(bytes.size(), 0);
      EXPECT_EQ(yseread(t, "*S", static_cast<std::int32_t>(got.size()), got.data()), ST_OK);
      EXPECT_EQ(got, bytes);
      EXPECT_EQ(ysepnt(t, 1), ST_OK);
    }
    EXPECT_EQ(ysepnt(t, 2), ST_OK);
    EXPECT_EQ(yseclos(t, 0), ST_OK);
  }
  // A write token: rewound while its bytes are in the window it starts the
  // item again; once bytes went to pages it refuses.
  item_token* w = nullptr;
  ASSERT_EQ(yseopen(root, &w, "w", 1, nullptr, KIND_ITEM, OF_WRITE, nullptr), ST_OK);
  ASSERT_EQ(ysewrit(w, "*S", 5, "first"), ST_OK);
  EXPECT_EQ(ysepnt(w, 1), ST_OK);
  ASSERT_EQ(ysewrit(w, "*S", 6, "second"), ST_OK);
  std::string big = pattern(20000, 9);
  ASSERT_EQ(ysewrit(w, "*S", static_cast<std::int32_t>(big.size()), big.data()), ST_OK);
  EXPECT_EQ(ysepnt(w, 1), ST_IS_CANNOT_REWIND);
  EXPECT_EQ(yseclos(w, 0), ST_OK);
  EXPECT_EQ(get(root, "w"), "second" + big);
  EXPECT_EQ(check(root), std::vector<std::string>{});
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

}  // namespace

namespace {

using pages::item_token;
using pages::open_store;

TEST_F(routines_test, openings_of_one_file_share_its_block_until_the_last) {
  open_store* a = nullptr;
  ASSERT_EQ(open_file(host::STORE_OUTPUT, &a, 5000), ST_OK);
  EXPECT_EQ(a->store->page_size, 5120u);  // rounded up to the 1024-byte blocks
  item_token* ra = open_root(a, OF_UPDATE);
  ASSERT_EQ(put(ra, "x", "shared"), ST_OK);
  open_store* b = nullptr;
  ASSERT_EQ(open_file(host::STORE_UPDATE, &b), ST_OK);
  EXPECT_EQ(b->store, a->store);
  // "Create, replacing" a file that is open is refused, not joined.
  open_store* c = nullptr;
  EXPECT_EQ(open_file(host::STORE_OUTPUT, &c), ST_IS_STORE_BUSY);
  EXPECT_EQ(c, nullptr);
  item_token* rb = open_root(b, OF_UPDATE);
  EXPECT_EQ(get(rb, "x"), "shared");
  std::uint32_t flag = 9;
  EXPECT_EQ(ysestat(rb, 1, &flag), ST_OK);
  EXPECT_EQ(flag, 1u);
  flag = 0;
  EXPECT_EQ(ysestat(rb, 2, &flag), ST_IS_CANNOT_CHANGE);  // another opening exists
  flag = 1;
  EXPECT_EQ(ysestat(rb, 2, &flag), ST_OK);                // the value it has
  EXPECT_EQ(ysestat(rb, 3, &flag), ST_IS_BAD_OPERATION);
  EXPECT_EQ(yseclos(ra, 0), ST_OK);
  auto* list = static_cast<pages::store_block*>(host::yhanchr()->store_list);
  EXPECT_EQ(list, b->store);
  flag = 0;
  EXPECT_EQ(ysestat(rb, 2, &flag), ST_OK);  // now the only opening
  EXPECT_EQ(yseclos(rb, 0), ST_OK);
  EXPECT_EQ(host::yhanchr()->store_list, nullptr);
}

// An opening that checked the root keeps page 3 pinned, without its lock,
// for as long as it lives: the calls that change the root directory lock the
// page and leave it unlocked, so other openings go on using it, and the last
// close leaves no page pinned past the file's close.
TEST_F(routines_test, an_opening_keeps_page_3_pinned_without_its_lock) {
  item_token* made = new_store();
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(put(made, "x", "first"), ST_OK);
  ASSERT_EQ(yseclos(made, 0), ST_OK);
  auto page_3 = [](open_store* os) -> const pin_entry* {
    for (std::uint32_t i = 0; i < os->pins.count; ++i)
      if (os->pins.entries[i].record->page == 3) return &os->pins.entries[i];
    return nullptr;
  };
  auto expect_kept = [&](open_store* os, const std::string& when) {
    SCOPED_TRACE(when);
    const pin_entry* e = page_3(os);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->use, 1);
    EXPECT_EQ(e->depth, 0);
    EXPECT_EQ(e->record->exclusive_holders + e->record->shared_holders, 0);
    EXPECT_EQ(os->pins.count, 1u);
  };
  open_store* a = nullptr;
  ASSERT_EQ(open_file(host::STORE_UPDATE, &a), ST_OK);
  expect_kept(a, "after the open");
  item_token* ra = open_root(a, OF_UPDATE);
  ASSERT_NE(ra, nullptr);
  // Entries added to, grown in and taken from the root directory's page.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(put(ra, "e" + std::to_string(i), std::string(40 + 30 * i, 'v')), ST_OK);
  ASSERT_EQ(put(ra, "x", std::string(300, 'w')), ST_OK);
  ASSERT_EQ(mkdir(ra, "d"), ST_OK);
  ASSERT_EQ(ysedel(ra, "e3", 2, nullptr, 0), ST_OK);
  expect_kept(a, "after changes to the root directory");
  open_store* b = nullptr;
  ASSERT_EQ(open_file(host::STORE_INPUT, &b), ST_OK);
  EXPECT_EQ(b->store, a->store);
  expect_kept(b, "in a second opening");
  item_token* rb = open_root(b, OF_READ);
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(get(rb, "x"), std::string(300, 'w'));
  ASSERT_EQ(put(ra, "e11", "short"), ST_OK);
  expect_kept(a, "after a read by the second opening");
  EXPECT_EQ(yseclos(ra, 0), ST_OK);
  EXPECT_EQ(get(rb, "e11"), "short");
  expect_kept(b, "after the first opening ended");
  EXPECT_EQ(yseclos(rb, 0), ST_OK);  // the file closes with no page pinned
  EXPECT_EQ(host::yhanchr()->store_list, nullptr);
}

// A read-only library: yseattr says its files cannot be written (whatever
// the output validation would answer), a new store is refused, and an
// existing one still opens for input. New files go to the host's default
// device; an input open names none.
TEST_F(routines_test, a_read_only_library_is_described_and_refused_and_new_files_name_the_default_device) {
  item_token* w = new_store();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(platform::last_open_device(host()), "DISK");
  ASSERT_EQ(put(w, "a", "1"), ST_OK);
  ASSERT_EQ(yseclos(w, 0), ST_OK);

  struct described {
    const char* member;
    bool read_only;
    std::uint32_t flags;  // from 0x10
  };
  const described cases[] = {
      {"STORE", false, 0x13}, {"NONE", false, 0x12}, {"STORE", true, 0x11}, {"NONE", true, 0x10}};
  for (const described& c : cases) {
    SCOPED_TRACE(std::string(c.member) + (c.read_only ? " read-only" : ""));
    platform::set_library_read_only(host(), 7, c.read_only);
    host::store_open_request r{};
    r.library_reference[0] = 7;
    r.name_length = static_cast<std::int16_t>(std::strlen(c.member));
    std::memcpy(r.member_name, c.member, std::strlen(c.member));
    std::uint32_t flags = 0x10;
    EXPECT_EQ(yseattr(&r, 1, &flags), ST_OK);
    EXPECT_EQ(flags, c.flags);
  }
  // Still read-only: nothing new is made, the old store reads.
  open_store* os = nullptr;
  EXPECT_EQ(open_file(host::STORE_OUTPUT, &os, 0, "MADE"), ST_IS_READ_ONLY);
  EXPECT_EQ(os, nullptr);
  EXPECT_FALSE(std::filesystem::exists(platform::member_path(host(), 7, "MADE")));
  ASSERT_EQ(open_file(host::STORE_INPUT, &os), ST_OK);
  EXPECT_EQ(platform::last_open_device(host()), "");
  item_token* root = open_root(os, OF_READ);
  EXPECT_EQ(get(root, "a"), "1");
  EXPECT_EQ(yseclos(root, 0), ST_OK);
  platform::set_library_read_only(host(), 7, false);
}

TEST_F(routines_test, open_modes_create_check_and_refuse) {
  open_store* os = nullptr;
  EXPECT_EQ(open_file(host::STORE_INPUT, &os, 0, "ABSENT"), ST_IS_NOT_FOUND);
  // Update of a missing file makes it; the request then reads output.
  host::store_open_request r{};
  r.library_reference[0] = 7;
  r.name_length = 3;
  std::memcpy(r.member_name, "NEW", 3);
  r.mode = host::STORE_UPDATE;
  ASSERT_EQ(yseopis(&r, &os), ST_OK);
  EXPECT_EQ(r.mode, host::STORE_OUTPUT);
  // Closed before its root was made, it stays two pages: not an item store.
  item_token* root = nullptr;
  ASSERT_EQ(yseopen(os, &root, nullptr, 0, nullptr, KIND_ROOT, OF_READ, nullptr), ST_IS_NOT_FOUND);
  bool taken = false;
  ASSERT_EQ(pages::take_store_lock(os->store, taken), ST_OK);
  EXPECT_EQ(pages::end_opening(os, 0, taken), ST_OK);
  EXPECT_EQ(open_file(host::STORE_INPUT, &os, 0, "NEW"), ST_IS_NOT_STORE);
  EXPECT_EQ(open_file(host::STORE_UPDATE, &os, 0, "NEW"), ST_IS_NOT_STORE);
  // yseattr describes files that are not open.
  std::uint32_t flags = 0x10;
  std::memcpy(r.member_name, "NONE", 4);
  r.name_length = 4;
  EXPECT_EQ(yseattr(&r, 1, &flags), ST_OK);
  EXPECT_EQ(flags, 0x12u);
  EXPECT_EQ(yseattr(&r, 2, &flags), ST_IS_BAD_OPERATION);
  // A read-only opening refuses every change.
  item_token* w = new_store();
  ASSERT_EQ(put(w, "a", "1"), ST_OK);
  ASSERT_EQ(yseclos(w, 0), ST_OK);
  ASSERT_EQ(open_file(host::STORE_INPUT, &os), ST_OK);
  root = open_root(os, OF_READ);
  item_token* t = nullptr;
  EXPECT_EQ(yseopen(root, &t, "b", 1, nullptr, KIND_ITEM, OF_WRITE, nullptr), ST_IS_READ_ONLY);
  EXPECT_EQ(ysedel(root, "a", 1, nullptr, 0), ST_IS_READ_ONLY);
  host::item_attribute_block a{};
  EXPECT_EQ(yseattu(root, "a", 1, 0, KIND_ITEM, 0x8, &a), ST_IS_READ_ONLY);
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

}  // namespace

namespace {

using pages::item_token;
using pages::open_store;

std::string text(const char* p, std::uint32_t n) { return p == nullptr ? "<null>" : std::string(p, n); }

TEST_F(routines_test, information_describes_entries_by_mask) {
  platform::set_clock(host(), [] { return 2000000000.25; });
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  host::item_attribute_block a{};
  a.extension = "txt";
  a.extension_length = 3;
  std::string long_label(300, 'L');
  a.label = long_label.data();
  a.label_length = 300;
  item_token* t = nullptr;
  ASSERT_EQ(yseopen(root, &t, "a\\b\\c", 5, nullptr, KIND_ITEM, OF_WRITE, &a), ST_OK);
  ASSERT_EQ(ysewrit(t, "*S", 4, "data"), ST_OK);
  ASSERT_EQ(yseclos(t, 0), ST_OK);
  host::item_information_record r{};
  r.length = 77;
  ASSERT_EQ(yseinfo(root, &r, "a\\b\\c", 5, 0, 0, 0x4), ST_OK);
  EXPECT_EQ(text(r.path, r.path_length), "\\a\\b\\c");
  EXPECT_EQ(r.length, 77u);  // not asked for
  ASSERT_EQ(yseinfo(root, &r, "a\\b\\c", 5, 0, 0, 0x1), ST_OK);
  EXPECT_EQ(text(r.path, r.path_length), "\\a\\b\\c.txt");
  EXPECT_EQ(r.kind, KIND_ITEM);
  EXPECT_EQ(r.length, 4u);
  EXPECT_EQ(text(r.extension, r.extension_length), "txt");
  EXPECT_EQ(r.label_length, 255u);  // cut to 255
  EXPECT_EQ(r.created, 2000000000.25);
  EXPECT_EQ(r.modified, 2000000000.25);
  EXPECT_EQ(r.root_token, root);
  EXPECT_EQ(text(r.member_name, static_cast<std::uint32_t>(r.member_name_length)), "STORE");
  ASSERT_EQ(yseinfo(root, &r, nullptr, 0, 0, 0, 0x4 | 0x80), ST_OK);
  EXPECT_EQ(r.path_length, 0u);  // the root's path is empty
  EXPECT_EQ(r.length, 1u);       // a directory's length is its entry count
  EXPECT_EQ(yseinfo(root, &r, "nope", 4, 0, 0, 0x1), ST_IS_NOT_FOUND);
  // Links are described themselves, with their target.
  ASSERT_EQ(yseopen(root, &t, "ln", 2, nullptr, KIND_LINK, OF_WRITE, nullptr), ST_OK);
  ASSERT_EQ(ysewrit(t, "*S", 5, "a\\b\\c"), ST_OK);
  ASSERT_EQ(yseclos(t, 0), ST_OK);
  ASSERT_EQ(yseinfo(root, &r, "ln", 2, 0, 0, 0x2 | 0x10), ST_OK);
  EXPECT_EQ(r.kind, KIND_LINK);
  EXPECT_EQ(text(r.link, r.link_length), "a\\b\\c");
  EXPECT_EQ(get(root, "a\\b\\c"), "data");
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

TEST_F(routines_test, attribute_updates_keep_the_store_type_tag) {
  const std::string tag1("\xF0\x0D\x00\x01", 4), tag2("\xF0\x0D\x00\x02", 4);
  open_store* os = nullptr;
  ASSERT_EQ(open_file(host::STORE_OUTPUT, &os), ST_OK);
  host::item_attribute_block a{};
  a.extension = tag2.data();
  a.extension_length = 4;
  item_token* root = nullptr;
  ASSERT_EQ(yseopen(os, &root, nullptr, 0, nullptr, KIND_ROOT, OF_UPDATE, &a), ST_OK);
  struct change {
    std::string extension;
    status_t expected;
  };
  for (const change& c : {change{tag2 + "more", ST_OK}, change{tag1, ST_IS_TAG_DIFFERS}, change{"abcd", ST_IS_TAG_DIFFERS}}) {
    host::item_attribute_block e{};
    e.extension = c.extension.data();
    e.extension_length = static_cast<std::uint32_t>(c.extension.size());
    EXPECT_EQ(yseattu(root, nullptr, 0, 0, KIND_ROOT, 0x4, &e), c.expected) << c.extension;
  }
  ASSERT_EQ(put(root, "item", "x"), ST_OK);
  item_token* reader = nullptr;
  ASSERT_EQ(yseopen(root, &reader, "item", 4, nullptr, KIND_ITEM, OF_READ, nullptr), ST_OK);
  std::string label(200, 'q');
  host::item_attribute_block l{};
  l.label = label.data();
  l.label_length = 200;
  l.created = 123.0;
  EXPECT_EQ(yseattu(root, "item", 4, 0, KIND_ITEM, 0x8 | 0x10 | 0x40, &l), ST_OK);
  char c = 0;
  EXPECT_EQ(yseread(reader, "c", &c), ST_OK);  // the open token keeps working
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(yseclos(reader, 0), ST_OK);
  EXPECT_EQ(yseclos(root, 0), ST_OK);
  ASSERT_EQ(open_file(host::STORE_UPDATE, &os), ST_OK);
  root = open_root(os, OF_UPDATE);
  host::item_information_record r{};
  ASSERT_EQ(yseinfo(root, &r, "item", 4, 0, 0, 0x1), ST_OK);
  EXPECT_EQ(text(r.label, r.label_length), label);
  EXPECT_EQ(r.kind, KIND_ITEM | 0x80u);
  EXPECT_EQ(r.created, 123.0);
  ASSERT_EQ(yseinfo(root, &r, nullptr, 0, 0, 0, 0x8), ST_OK);
  EXPECT_EQ(text(r.extension, r.extension_length), tag2 + "more");
  // A root without a tag is never given one.
  EXPECT_EQ(yseclos(root, 0), ST_OK);
  item_token* plain = new_store(4096);
  host::item_attribute_block e{};
  e.extension = tag2.data();
  e.extension_length = 4;
  EXPECT_EQ(yseattu(plain, nullptr, 0, 0, KIND_ROOT, 0x4, &e), ST_IS_TAG_NEW);
  e.extension = "abcd";
  EXPECT_EQ(yseattu(plain, nullptr, 0, 0, KIND_ROOT, 0x4, &e), ST_OK);
  EXPECT_EQ(yseclos(plain, 0), ST_OK);
}

// Two items written side by side take turns for pages, so each one's page
// list has more entries than the inline area holds: dir\interleaved0 and 1.
void write_interleaved(item_token* root, const std::string& dir, const std::string (&bytes)[2]) {
  item_token* writers[2] = {};
  for (int k = 0; k < 2; ++k) {
    std::string name = dir + "interleaved" + std::to_string(k);
    ASSERT_EQ(yseopen(root, &writers[k], name.data(), static_cast<std::int32_t>(name.size()), nullptr, KIND_ITEM,
                      OF_WRITE, nullptr),
              ST_OK);
  }
  for (std::size_t at = 0; at < bytes[0].size(); at += 2048)
    for (int k = 0; k < 2; ++k) {
      auto n = static_cast<std::int32_t>(std::min<std::size_t>(2048, bytes[k].size() - at));
      ASSERT_EQ(ysewrit(writers[k], "*S", n, bytes[k].data() + at), ST_OK);
    }
  for (item_token* w : writers) ASSERT_EQ(yseclos(w, 0), ST_OK);
}

// Open nodes are shared by every opening of a file, and so is what hangs on
// them: a reader's page-list control and list buffer outlive the opening
// that loaded them. Two input openings each read an item with a page list
// (inline, and in a segment of its own); the first ends before the second
// reads on.
TEST_F(routines_test, two_openings_of_one_file_read_one_item) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  const std::string compact = pattern(20000, 21);
  ASSERT_EQ(put(root, "compact", compact), ST_OK);
  std::string interleaved[2] = {pattern(1200000, 22), pattern(1200000, 23)};
  write_interleaved(root, "", interleaved);
  ASSERT_EQ(yseclos(root, 0), ST_OK);

  for (const auto& [name, bytes] : {std::pair<std::string, const std::string*>{"compact", &compact},
                                    {"interleaved0", &interleaved[0]},
                                    {"interleaved1", &interleaved[1]}}) {
    SCOPED_TRACE(name);
    open_store* first = nullptr;
    open_store* second = nullptr;
    ASSERT_EQ(open_file(host::STORE_INPUT, &first), ST_OK);
    ASSERT_EQ(open_file(host::STORE_INPUT, &second), ST_OK);
    item_token* roots[2] = {open_root(first, OF_READ), open_root(second, OF_READ)};
    item_token* readers[2] = {};
    for (int k = 0; k < 2; ++k)
      ASSERT_EQ(yseopen(roots[k], &readers[k], name.data(), static_cast<std::int32_t>(name.size()), nullptr,
                        KIND_ITEM, OF_READ, nullptr),
                ST_OK);
    const bool segment = (kiv::load_u16(readers[1]->node->image + IMAGE_FLAGS) & FLAG_LIST_SEGMENT) != 0;
    EXPECT_EQ(segment, name != "compact");
    std::string head(16, '\0');
    ASSERT_EQ(yseread(readers[0], "16S", head.data()), ST_OK);
    EXPECT_EQ(head, bytes->substr(0, 16));
    EXPECT_EQ(yseclos(readers[0], 0), ST_OK);
    EXPECT_EQ(yseclos(roots[0], 0), ST_OK);
    std::string got(bytes->size(), '\0');
    EXPECT_EQ(yseread(readers[1], "*S", static_cast<std::int32_t>(got.size()), got.data()), ST_OK);
    EXPECT_TRUE(got == *bytes);
    EXPECT_EQ(yseclos(readers[1], 0), ST_OK);
    EXPECT_EQ(yseclos(roots[1], 0), ST_OK);
  }
}

// Where an item's page list is stored at close: a directory with pages of
// its own gives it no page from the class-1 tables (a fresh page).
TEST_F(routines_test, page_lists_keep_off_a_directorys_own_pages) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(put(root, "d\\e" + std::to_string(1000 + i), "x"), ST_OK);
  std::string interleaved[2] = {pattern(1200000, 24), pattern(1200000, 25)};
  write_interleaved(root, "d\\", interleaved);
  // The type of the page that holds the item's list segment. Such a page is
  // kept out of the free-space tables while the list lives on it.
  std::set<std::string> list_pages;
  auto list_page_type = [&](const std::string& path) -> std::uint16_t {
    item_token* t = nullptr;
    EXPECT_EQ(yseopen(root, &t, path.data(), static_cast<std::int32_t>(path.size()), nullptr, KIND_ITEM, OF_READ,
                      nullptr),
              ST_OK);
    if (t == nullptr) return 0;
    EXPECT_NE(kiv::load_u16(t->node->parent->image + IMAGE_FLAGS) & (FLAG_LIST_INLINE | FLAG_LIST_SEGMENT), 0);
    EXPECT_NE(kiv::load_u16(t->node->image + IMAGE_FLAGS) & FLAG_LIST_SEGMENT, 0);
    std::uint32_t page = kiv::load_u32(t->node->image + IMAGE_PIECE_PAGE);
    list_pages.insert("page " + std::to_string(page) + " ");
    EXPECT_EQ(yseclos(t, 0), ST_OK);
    return kiv::load_u16(page_copy(root->os, page).data() + PAGE_TYPE);
  };
  for (const char* name : {"d\\interleaved0", "d\\interleaved1"}) EXPECT_EQ(list_page_type(name), TYPE_SLOTTED_2) << name;
  EXPECT_TRUE(get(root, "d\\interleaved0") == interleaved[0]);
  EXPECT_TRUE(get(root, "d\\interleaved1") == interleaved[1]);
  std::vector<std::string> problems;
  for (const std::string& problem : check(root)) {
    bool list_page = problem.find(" is in no table") != std::string::npos &&
                     list_pages.count(problem.substr(0, problem.find("with"))) != 0;
    if (!list_page) problems.push_back(problem);
  }
  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

TEST_F(routines_test, copy_takes_everything_below_and_refuses_its_own_subtree) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  std::string big = pattern(40000, 11);
  ASSERT_EQ(put(root, "src\\one", "1"), ST_OK);
  ASSERT_EQ(put(root, "src\\sub\\two", big), ST_OK);
  ASSERT_EQ(mkdir(root, "src\\empty"), ST_OK);
  std::int32_t none = 0;
  EXPECT_EQ(ysecopy(root, "src", 3, 0, root, "dst", 3, &none, 0), ST_OK);
  EXPECT_EQ(list(root, "dst"), (std::vector<std::string>{"empty/", "one", "sub/"}));
  EXPECT_TRUE(get(root, "dst\\sub\\two") == big);
  EXPECT_EQ(get(root, "dst\\one"), "1");
  // Into its own subtree: refused, nothing made.
  EXPECT_EQ(ysecopy(root, "src", 3, 0, root, "src\\sub\\again", 13, &none, 0), ST_IS_INTO_ITSELF);
  EXPECT_EQ(list(root, "src\\sub"), (std::vector<std::string>{"two"}));
  EXPECT_EQ(ysecopy(root, "src", 3, 0, root, "src", 3, &none, 0), ST_IS_SAME_ENTRY);
  EXPECT_EQ(ysecopy(root, "src", 3, 0, root, "dst\\one", 7, &none, 0), ST_IS_NOT_DIRECTORY);
  // An item copied onto a directory goes into it.
  EXPECT_EQ(ysecopy(root, "src\\one", 7, 0, root, "src\\empty", 9, &none, 0), ST_OK);
  EXPECT_EQ(get(root, "src\\empty\\one"), "1");
  EXPECT_EQ(ysecopy(root, "nothing", 7, 0, root, "x", 1, &none, 0), ST_IS_NOT_FOUND);
  EXPECT_EQ(check(root), std::vector<std::string>{});
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

TEST_F(routines_test, copy_between_stores_moves_stored_bytes_as_they_are) {
  item_token* a = new_store();
  ASSERT_NE(a, nullptr);
  std::string text_bytes(50000, 'z');  // compresses well
  ASSERT_EQ(put(a, "d\\packed", text_bytes), ST_OK);
  ASSERT_EQ(put(a, "d\\small", std::string(300, 'y')), ST_OK);  // compresses into the inline area
  open_store* other = nullptr;
  ASSERT_EQ(open_file(host::STORE_OUTPUT, &other, 8192, "OTHER"), ST_OK);
  item_token* b = open_root(other, OF_UPDATE);
  std::int32_t none = 0;
  EXPECT_EQ(ysecopy(a, "d", 1, 0, b, "copy", 4, &none, 0), ST_OK);
  EXPECT_TRUE(get(b, "copy\\packed") == text_bytes);
  EXPECT_EQ(get(b, "copy\\small"), std::string(300, 'y'));
  EXPECT_EQ(length_of(b, "copy\\packed"), 50000u);
  // A move across stores copies, then deletes the source.
  EXPECT_EQ(ysemove(a, "d\\small", 7, 0, b, "moved", 5, &none, 0), ST_OK);
  EXPECT_EQ(get(b, "moved"), std::string(300, 'y'));
  EXPECT_EQ(list(a, "d"), (std::vector<std::string>{"packed"}));
  EXPECT_EQ(check(a), std::vector<std::string>{});
  EXPECT_EQ(check(b), std::vector<std::string>{});
  EXPECT_EQ(yseclos(b, 0), ST_OK);
  EXPECT_EQ(yseclos(a, 0), ST_OK);
}

TEST_F(routines_test, move_relinks_inside_a_store_and_refuses_its_own_subtree) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  std::string big = pattern(30000, 12);
  ASSERT_EQ(put(root, "a\\big", big), ST_OK);
  ASSERT_EQ(mkdir(root, "a\\inner"), ST_OK);
  item_token* reader = nullptr;
  ASSERT_EQ(yseopen(root, &reader, "a\\big", 5, nullptr, KIND_ITEM, OF_READ, nullptr), ST_OK);
  std::uint32_t pages_before = page_count(root->os);
  std::int32_t none = 0;
  EXPECT_EQ(ysemove(root, "a\\big", 5, 0, root, "renamed", 7, &none, 0), ST_OK);
  EXPECT_EQ(page_count(root->os), pages_before);  // no data copied
  std::string got(big.size(), 0);
  EXPECT_EQ(yseread(reader, "*S", static_cast<std::int32_t>(got.size()), got.data()), ST_OK);
  EXPECT_TRUE(got == big);
  EXPECT_EQ(yseclos(reader, 0), ST_OK);
  EXPECT_TRUE(get(root, "renamed") == big);
  EXPECT_EQ(get(root, "a\\big"), "<" + std::to_string(ST_IS_NOT_FOUND) + ">");
  EXPECT_EQ(ysemove(root, "a", 1, 0, root, "a\\inner\\deeper", 14, &none, 0), ST_IS_INTO_ITSELF);
  // The same refusal between two openings of one file, which share a store.
  open_store* second = nullptr;
  ASSERT_EQ(open_file(host::STORE_UPDATE, &second), ST_OK);
  item_token* root2 = open_root(second, OF_UPDATE);
  EXPECT_EQ(ysemove(root, "a", 1, 0, root2, "a\\inner\\x", 9, &none, 0), ST_IS_INTO_ITSELF);
  EXPECT_EQ(yseclos(root2, 0), ST_OK);
  EXPECT_EQ(list(root, "a"), (std::vector<std::string>{"inner/"}));
  // A directory moves with what is below it.
  EXPECT_EQ(ysemove(root, "a", 1, 0, root, "z\\a2", 4, &none, 0), ST_OK);
  EXPECT_EQ(list(root, "z\\a2"), (std::vector<std::string>{"inner/"}));
  EXPECT_EQ(list(root, ""), (std::vector<std::string>{"renamed", "z/"}));
  EXPECT_EQ(check(root), std::vector<std::string>{});
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

TEST_F(routines_test, never_inline_moves_keep_the_moved_pages) {
  item_token* root = new_store(4096, OF_UPDATE | OF_NEVER_INLINE);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(put(root, "small", "tiny"), ST_OK);
  ASSERT_EQ(put(root, "large", pattern(9000, 13)), ST_OK);
  std::int32_t none = 0;
  EXPECT_EQ(ysemove(root, "small", 5, 0, root, "small2", 6, &none, 0), ST_OK);
  EXPECT_EQ(ysemove(root, "large", 5, 0, root, "large2", 6, &none, 0), ST_OK);
  ASSERT_EQ(put(root, "filler", pattern(20000, 14)), ST_OK);  // would take freed pages
  EXPECT_EQ(get(root, "small2"), "tiny");
  EXPECT_TRUE(get(root, "large2") == pattern(9000, 13));
  EXPECT_EQ(check(root), std::vector<std::string>{});
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

TEST_F(routines_test, delete_takes_directories_whole_and_links_themselves) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(put(root, "d\\a", pattern(5000, 15)), ST_OK);
  ASSERT_EQ(put(root, "d\\e\\b", "b"), ST_OK);
  ASSERT_EQ(put(root, "keep", "k"), ST_OK);
  item_token* link = nullptr;
  ASSERT_EQ(yseopen(root, &link, "ln", 2, nullptr, KIND_LINK, OF_WRITE, nullptr), ST_OK);
  ASSERT_EQ(ysewrit(link, "*S", 4, "keep"), ST_OK);
  ASSERT_EQ(yseclos(link, 0), ST_OK);
  EXPECT_EQ(ysedel(root, "ln", 2, nullptr, 0), ST_OK);
  EXPECT_EQ(get(root, "keep"), "k");
  EXPECT_EQ(ysedel(root, "d", 1, nullptr, 0), ST_OK);
  EXPECT_EQ(list(root, ""), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(ysedel(root, "d", 1, nullptr, 0), ST_IS_NOT_FOUND);
  EXPECT_EQ(check(root), std::vector<std::string>{});
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

// Two tasks in one store: item locks conflict between them as chosen (a
// writer against a reader or a writer of the same entry), and work on
// different entries goes on side by side without losing anything.
TEST_F(routines_test, two_tasks_share_a_store_under_item_locks) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(put(root, "shared", "v1"), ST_OK);
  item_token* writer = nullptr;
  ASSERT_EQ(yseopen(root, &writer, "shared", 6, nullptr, KIND_ITEM, OF_UPDATE, nullptr), ST_OK);
  status_t read_status = 0, write_status = 0, other_status = 0;
  platform::run_task("other", [&] {
    item_token* t = nullptr;
    read_status = yseopen(root, &t, "shared", 6, nullptr, KIND_ITEM, OF_READ, nullptr);
    if (t != nullptr) yseclos(t, 0);
    write_status = yseopen(root, &t, "shared", 6, nullptr, KIND_ITEM, OF_UPDATE, nullptr);
    if (t != nullptr) yseclos(t, 0);
    other_status = put(root, "mine", "other task");
  });
  EXPECT_EQ(read_status, ST_IS_IN_USE);
  EXPECT_EQ(write_status, ST_IS_IN_USE);
  EXPECT_EQ(other_status, ST_OK);
  ASSERT_EQ(ysewrit(writer, "*S", 2, "v2"), ST_OK);
  ASSERT_EQ(yseclos(writer, 0), ST_OK);
  // Readers share.
  item_token* r1 = nullptr;
  ASSERT_EQ(yseopen(root, &r1, "shared", 6, nullptr, KIND_ITEM, OF_READ, nullptr), ST_OK);
  platform::run_task("reader", [&] { EXPECT_EQ(get(root, "shared"), "v2"); });
  EXPECT_EQ(yseclos(r1, 0), ST_OK);
  // Side by side: each task writes and reads back its own items.
  std::vector<std::thread> workers;
  std::vector<int> wrong(2, 0);
  for (int k = 0; k < 2; ++k)
    workers.emplace_back([&, k] {
      platform::run_task("worker" + std::to_string(k), [&, k] {
        for (int i = 0; i < 30; ++i) {
          std::string path = "w" + std::to_string(k) + "\\i" + std::to_string(i);
          std::string bytes = pattern(static_cast<std::size_t>(100 + i * 300), k * 100 + i);
          if (put(root, path, bytes) != ST_OK || get(root, path) != bytes) ++wrong[static_cast<std::size_t>(k)];
        }
      });
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(wrong, (std::vector<int>{0, 0}));
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 30; ++i) {
      std::string path = "w" + std::to_string(k) + "\\i" + std::to_string(i);
      EXPECT_TRUE(get(root, path) == pattern(static_cast<std::size_t>(100 + i * 300), k * 100 + i)) << path;
    }
  EXPECT_EQ(check(root), std::vector<std::string>{});
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

TEST_F(routines_test, the_guard_polls_or_deletes_only_at_the_outermost_return) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  platform::ask_task(host(), host::TASK_POLL_PENDING);
  ASSERT_EQ(put(root, "a", "1"), ST_OK);  // yseopen, ysewrit, yseclos: one poll each at depth 0
  EXPECT_EQ(platform::resource_locks(host()).polls, 1);
  platform::ask_task(host(), host::TASK_DELETE_PENDING);
  EXPECT_EQ(get(root, "a"), "1");
  EXPECT_EQ(platform::resource_locks(host()).deletes, 1);
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

}  // namespace

namespace {

// Opens and last closes of one file from two tasks at once: an open takes
// the list lock and then the store lock, so the last close must never hold
// the store lock while it waits for the list lock.
TEST_F(routines_test, opens_and_last_closes_of_one_file_from_two_tasks_never_deadlock) {
  pages::item_token* first = new_store();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(yseclos(first, 0), ST_OK);
  std::vector<std::thread> workers;
  std::vector<int> failures(2, 0);
  for (int k = 0; k < 2; ++k)
    workers.emplace_back([&, k] {
      platform::run_task("opener" + std::to_string(k), [&, k] {
        for (int i = 0; i < 40; ++i) {
          pages::open_store* os = nullptr;
          if (open_file(host::STORE_UPDATE, &os) != ST_OK) {
            ++failures[static_cast<std::size_t>(k)];
            continue;
          }
          pages::item_token* root = nullptr;
          if (yseopen(os, &root, nullptr, 0, nullptr, KIND_ROOT, OF_UPDATE, nullptr) != ST_OK ||
              put(root, "t" + std::to_string(k), std::to_string(i)) != ST_OK)
            ++failures[static_cast<std::size_t>(k)];
          if (root == nullptr || st_failed(yseclos(root, 0))) ++failures[static_cast<std::size_t>(k)];
        }
      });
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures, (std::vector<int>{0, 0}));
  EXPECT_EQ(host::yhanchr()->store_list, nullptr);
  pages::open_store* os = nullptr;
  ASSERT_EQ(open_file(host::STORE_INPUT, &os), ST_OK);
  pages::item_token* root = open_root(os, OF_READ);
  EXPECT_EQ(get(root, "t0"), "39");
  EXPECT_EQ(get(root, "t1"), "39");
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

}  // namespace

TEST_F(routines_test, writing_through_an_update_open_replaces_the_contents_of_any_form) {
  for (bool plain : {false, true}) {
    for (std::size_t n : {std::size_t{100}, std::size_t{5000}, std::size_t{70000}, std::size_t{300000}}) {
      for (bool reopen : {false, true}) {
        SCOPED_TRACE(testing::Message() << n << (reopen ? " in a later opening" : "") << (plain ? " plain" : ""));
        platform::set_compression_no_gain(host(), plain);
        item_token* root = new_store();
        ASSERT_NE(root, nullptr);
        std::string old = pattern(n, 7), more = pattern(100000, 8);
        ASSERT_EQ(put(root, "it", old), ST_OK);
        if (reopen) {
          ASSERT_EQ(yseclos(root, 0), ST_OK);
          pages::open_store* os = nullptr;
          ASSERT_EQ(open_file(host::STORE_UPDATE, &os), ST_OK);
          root = open_root(os, OF_UPDATE);
        }
        item_token* t = nullptr;
        ASSERT_EQ(yseopen(root, &t, "it", 2, nullptr, KIND_ITEM, OF_UPDATE, nullptr), ST_OK);
        ASSERT_EQ(ysewrit(t, "*S", static_cast<std::int32_t>(more.size()), more.data()), ST_OK);
        ASSERT_EQ(yseclos(t, 0), ST_OK);
        EXPECT_TRUE(get(root, "it") == more);
        EXPECT_EQ(check(root), std::vector<std::string>{});
        EXPECT_EQ(yseclos(root, 0), ST_OK);
      }
    }
  }
}

namespace {

// Bytes of a 64-bit linear congruential sequence: an independent source to
// compare what the store gives back with.
std::string sequence_bytes(std::size_t from, std::size_t n) {
  std::string out(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = (from + i) * 6364136223846793005ull + 1442695040888963407ull;
    out[i] = static_cast<char>(x >> 56);
  }
  return out;
}

TEST_F(routines_test, a_large_item_round_trips_through_dirty_pages_written_back_before_the_close) {
  // Without the member lock no page is forced as it is released: dirty
  // pages wait, and past the small bound set here the block service writes
  // them back early and may drop them, so the item's pages are read again
  // from the file while the store is still open, and again after a reopen.
  constexpr std::size_t waiting = 64 * 1024, item = 3 * 1024 * 1024 + 777, chunk = 100003;
  constexpr std::uint32_t page_size = 4096;
  platform::set_dirty_waiting_bytes(host(), waiting);
  pages::open_store* os = nullptr;
  ASSERT_EQ(open_file(host::STORE_OUTPUT | host::STORE_NO_MEMBER_LOCK, &os, page_size), ST_OK);
  item_token* root = open_root(os, OF_UPDATE);
  ASSERT_NE(root, nullptr);
  const std::string path = platform::member_path(host(), 7, "STORE");
  item_token* t = nullptr;
  ASSERT_EQ(yseopen(root, &t, "big", 3, nullptr, KIND_ITEM, OF_WRITE, nullptr), ST_OK);
  std::size_t most_held = 0;
  for (std::size_t at = 0; at < item; at += chunk) {
    std::string part = sequence_bytes(at, std::min(chunk, item - at));
    ASSERT_EQ(ysewrit(t, "*S", static_cast<std::int32_t>(part.size()), part.data()), ST_OK) << "at " << at;
    most_held = std::max(most_held, platform::cached_pages(host(), path));
  }
  ASSERT_EQ(yseclos(t, 0), ST_OK);
  // The cache's own 256 clean pages, the waiting dirty ones and a few pins.
  EXPECT_LE(most_held, 256 + waiting / page_size + 16);
  EXPECT_EQ(get(root, "big"), sequence_bytes(0, item));
  EXPECT_EQ(check(root), std::vector<std::string>{});
  ASSERT_EQ(yseclos(root, 0), ST_OK);

  ASSERT_EQ(open_file(host::STORE_INPUT, &os), ST_OK);
  root = open_root(os, OF_READ);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(length_of(root, "big"), item);
  EXPECT_EQ(get(root, "big"), sequence_bytes(0, item));
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

}  // namespace

// A store that forces pages writes and syncs every page as it is released;
// its sole opening may clear the flag for bulk work, and setting it again
// forces once: every page written goes out in runs of adjacent pages with
// one sync of the file (and one of its rollback journal when committed
// pages were overwritten), and what was written reads back after a reopen.
TEST_F(routines_test, a_bulk_write_with_the_force_flag_cleared_syncs_once_when_it_is_set_again) {
  constexpr std::size_t item = 2 * 1024 * 1024 + 333;
  // Bytes the store's coder cannot shrink: every page of the item is written.
  auto noise = [](unsigned seed, std::size_t n) {
    std::mt19937 rng(seed);
    std::string out(n, 0);
    for (char& c : out) c = static_cast<char>(rng());
    return out;
  };
  struct {
    const char* name;
    bool defer;
  } cases[] = {{"forced", false}, {"deferred", true}};
  std::map<std::string, platform::block_io_counts> cost;
  for (const auto& c : cases) {
    item_token* root = new_store();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(put(root, "old", noise(7, 300000)), ST_OK);
    std::uint32_t flag = 9;
    ASSERT_EQ(ysestat(root, 1, &flag), ST_OK);
    ASSERT_EQ(flag, 1u);  // opened with the member lock: the store forces pages
    ASSERT_EQ(yseclos(root, 0), ST_OK);
    open_store* os = nullptr;
    ASSERT_EQ(open_file(host::STORE_UPDATE, &os), ST_OK);
    root = open_root(os, OF_UPDATE);
    ASSERT_NE(root, nullptr);
    const platform::block_io_counts before = platform::io_counts(host());
    if (c.defer) {
      flag = 0;
      ASSERT_EQ(ysestat(root, 2, &flag), ST_OK);
    }
    // A new item past the committed end, and a rewrite of committed pages.
    ASSERT_EQ(put(root, "big", noise(1, item)), ST_OK);
    ASSERT_EQ(put(root, "old", noise(9, 300000)), ST_OK);
    if (c.defer) {
      flag = 1;
      ASSERT_EQ(ysestat(root, 2, &flag), ST_OK);
      ASSERT_EQ(ysestat(root, 1, &flag), ST_OK);
      EXPECT_EQ(flag, 1u);
    }
    const platform::block_io_counts after = platform::io_counts(host());
    ASSERT_EQ(yseclos(root, 0), ST_OK);
    cost[c.name] = {after.write_calls - before.write_calls, after.pages_written - before.pages_written,
                    after.file_syncs - before.file_syncs, after.journal_syncs - before.journal_syncs};
    ASSERT_EQ(open_file(host::STORE_INPUT, &os), ST_OK);
    root = open_root(os, OF_READ);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(get(root, "big"), noise(1, item)) << c.name;
    EXPECT_EQ(get(root, "old"), noise(9, 300000)) << c.name;
    EXPECT_EQ(check(root), std::vector<std::string>{});
    ASSERT_EQ(yseclos(root, 0), ST_OK);
  }
  const std::size_t item_pages = item / 4096;
  const platform::block_io_counts forced = cost["forced"], deferred = cost["deferred"];
  EXPECT_GE(forced.file_syncs, item_pages);  // one a page
  EXPECT_LE(deferred.file_syncs, 2u);  // the force as the flag is cleared, and as it is set
  EXPECT_LE(deferred.journal_syncs, 2u);
  EXPECT_GE(deferred.pages_written, item_pages);
  // Runs of adjacent pages: a few pages for a call on average at least
  // (4 MiB of dirty pages may wait before they go back in sorted runs).
  EXPECT_LE(deferred.write_calls * 8, deferred.pages_written);
}
