// Entry kinds through the ysetbl routines: the root's kind as it was made,
// marked entries (the kind's bit 7), the root's modified time, and the
// store open's answers.
#include <gtest/gtest.h>

#include <string>

#include "host/item_store_records.h"
#include "host/kernel_tasks.h"
#include "host/libraries.h"
#include "host/status.h"
#include "host/types.h"
#include "itemstore/directories.h"
#include "itemstore/entry.h"
#include "itemstore/slotted_pages.h"
#include "platform/kernel/kernel_text.h"
#include "platform/messages.h"
#include "runtime/support/bytes.h"
#include "tests/itemstore/routines_fixture.h"

using namespace pages;

namespace {

class kinds_test : public routines_test {
 protected:
  // Kind byte and kind at creation of the root entry as page 3 holds it.
  std::pair<int, int> stored_root_kind(open_store* os) {
    std::vector<std::uint8_t> page = page_copy(os, 3);
    std::uint32_t offset = 0, length = 0;
    if (!segment_of(std::span<const std::uint8_t>(page), 1, offset, length) || length < IMAGE_SIZE) return {-1, -1};
    return {page[offset + IMAGE_KIND], page[offset + IMAGE_CREATION_KIND]};
  }
  item_token* root_of_kind(open_store* os, std::uint32_t kind, std::uint32_t flags) {
    item_token* t = nullptr;
    EXPECT_EQ(yseopen(os, &t, nullptr, 0, nullptr, kind, flags, nullptr), ST_OK) << kind;
    return t;
  }
  status_t make_link(item_token* dir, const std::string& name, const std::string& target) {
    item_token* t = nullptr;
    status_t st = yseopen(dir, &t, name.data(), static_cast<std::int32_t>(name.size()), nullptr, KIND_LINK,
                          OF_WRITE, nullptr);
    if (st_failed(st)) return st;
    st = ysewrit(t, "*S", static_cast<std::int32_t>(target.size()), target.data());
    status_t closed = yseclos(t, 0);
    return st_failed(st) ? st : closed;
  }
  status_t mark(item_token* dir, const std::string& path, std::uint32_t kind) {
    host::item_attribute_block a{};
    return yseattu(dir, path.data(), static_cast<std::int32_t>(path.size()), 0, kind, 0x40, &a);
  }
  std::uint32_t kind_of(item_token* dir, const std::string& path) {
    host::item_information_record r{};
    EXPECT_EQ(yseinfo(dir, &r, path.data(), static_cast<std::int32_t>(path.size()), 0, 0, 0x2), ST_OK) << path;
    return r.kind;
  }
  std::uint32_t pages_of_type(open_store* os, std::uint16_t type) {
    std::uint32_t n = 0;
    for (std::uint32_t p = 3; p <= page_count(os); ++p)
      if (kiv::load_u16(page_copy(os, p).data() + PAGE_TYPE) == type) ++n;
    return n;
  }
};

// A root is stored with the kind it was made with (1 or 5) and opens with
// either root kind afterwards; a store written with 4 in the root's kind
// byte, as older stores were, opens as well.
TEST_F(kinds_test, a_store_made_with_each_root_kind_opens_again) {
  for (std::uint32_t made : {KIND_ROOT, KIND_ROOT_5, 4u}) {
    SCOPED_TRACE(made);
    open_store* os = nullptr;
    ASSERT_EQ(open_file(host::STORE_OUTPUT, &os), ST_OK);
    item_token* root = root_of_kind(os, made == 4 ? KIND_ROOT : made, OF_UPDATE);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(put(root, "d\\x", "kept"), ST_OK);
    if (made == 4) {  // as an older store wrote it
      root->node->image[IMAGE_KIND] = 4;
      root->node->image[IMAGE_CREATION_KIND] = 4;
      ASSERT_EQ(dirupdt(os, root->node, nullptr, 2), ST_OK);
    }
    EXPECT_EQ(stored_root_kind(os), std::make_pair(static_cast<int>(made), static_cast<int>(made)));
    EXPECT_EQ(kind_of(root, ""), made);
    EXPECT_EQ(check(root), std::vector<std::string>{});
    ASSERT_EQ(yseclos(root, 0), ST_OK);
    for (std::uint32_t asked : {KIND_ROOT, KIND_ROOT_5}) {
      SCOPED_TRACE(asked);
      ASSERT_EQ(open_file(host::STORE_UPDATE, &os), ST_OK);
      root = root_of_kind(os, asked, OF_UPDATE);
      ASSERT_NE(root, nullptr);
      EXPECT_EQ(get(root, "d\\x"), "kept");
      EXPECT_EQ(put(root, "d\\y", "new"), ST_OK);
      EXPECT_EQ(list(root, "\\"), std::vector<std::string>{"d/"});  // the root as a directory, by path
      EXPECT_EQ(ysewrit(root, "*S", 1, "z"), ST_IS_CANNOT_CHANGE);
      EXPECT_EQ(yseclos(root, 0), ST_OK);
    }
  }
}

// The mark (bit 7 of the kind) is reported and stored, and nothing else
// changes for a marked directory, link or item: lookups below it, new
// entries in it, following it, rewriting it, in the opening that marked it
// and after a reopen.
TEST_F(kinds_test, marked_directories_links_and_items_work_as_before) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(put(root, "d\\a", "in d"), ST_OK);
  ASSERT_EQ(put(root, "x", "small"), ST_OK);
  ASSERT_EQ(make_link(root, "l", "d\\a"), ST_OK);
  ASSERT_EQ(mark(root, "d", KIND_DIRECTORY), ST_OK);
  ASSERT_EQ(mark(root, "x", KIND_ITEM), ST_OK);
  ASSERT_EQ(mark(root, "l", KIND_LINK), ST_OK);
  std::string big(6000, 'b');
  std::uint32_t seed = 12345;  // bytes that do not compress: the item needs a page and a tail
  for (char& c : big) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  for (int opening = 0; opening < 2; ++opening) {
    SCOPED_TRACE(opening);
    EXPECT_EQ(kind_of(root, "d"), 0x84u);
    EXPECT_EQ(kind_of(root, "x"), 0x90u);
    EXPECT_EQ(kind_of(root, "l"), 0xC0u);
    EXPECT_EQ(get(root, "d\\a"), "in d");
    EXPECT_EQ(put(root, "d\\b" + std::to_string(opening), "new"), ST_OK);
    EXPECT_EQ(get(root, "l"), "in d");  // followed
    EXPECT_EQ(get(root, "x"), opening == 0 ? "small" : big);
    EXPECT_EQ(length_of(root, "d"), opening == 0 ? 2u : 3u);
    EXPECT_EQ(check(root), std::vector<std::string>{});
    if (opening == 0) {
      // An item's tail goes to a page of the item-tail class whether or
      // not the item is marked. The update open keeps the entry (and its
      // mark); a write open would make it anew.
      std::uint32_t tails_before = pages_of_type(root->os, TYPE_SLOTTED_2);
      ASSERT_EQ(put(root, "x", big, OF_UPDATE), ST_OK);
      EXPECT_EQ(kind_of(root, "x"), 0x90u);
      EXPECT_EQ(pages_of_type(root->os, TYPE_SLOTTED_2), tails_before + 1);
      ASSERT_EQ(yseclos(root, 0), ST_OK);
      open_store* os = nullptr;
      ASSERT_EQ(open_file(host::STORE_UPDATE, &os), ST_OK);
      root = open_root(os, OF_UPDATE);
      ASSERT_NE(root, nullptr);
    }
  }
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

// Every stamped change below the root moves the root's modified time too,
// and the root entry keeps it across a reopen.
TEST_F(kinds_test, a_change_below_the_root_stamps_the_root) {
  double now = 1000;
  platform::set_clock(host(), [&] { return now; });
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(put(root, "a\\b\\c", "1"), ST_OK);
  auto modified = [&](const std::string& path) {
    host::item_information_record r{};
    EXPECT_EQ(yseinfo(root, &r, path.data(), static_cast<std::int32_t>(path.size()), 0, 0, 0x1000), ST_OK);
    return r.modified;
  };
  EXPECT_EQ(modified(""), 1000);
  now = 2000;
  ASSERT_EQ(put(root, "a\\b\\c", "22"), ST_OK);  // a rewrite two levels down
  EXPECT_EQ(modified("a\\b\\c"), 2000);
  EXPECT_EQ(modified("a"), 1000);  // the directories between keep theirs
  EXPECT_EQ(modified(""), 2000);
  ASSERT_EQ(yseclos(root, 0), ST_OK);
  open_store* os = nullptr;
  ASSERT_EQ(open_file(host::STORE_INPUT, &os), ST_OK);
  root = open_root(os, OF_READ);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(modified(""), 2000);
  EXPECT_EQ(yseclos(root, 0), ST_OK);
  platform::set_clock(host(), {});
}

status_t refusing_wcvfout(const std::uint32_t*, std::uint32_t*, std::uint32_t*, std::uint32_t*) {
  return static_cast<status_t>(0x8000381A);
}

// The store open's answers: a file the output check refuses is named in the
// store message; termination answers 0 whether or not the table is there.
TEST_F(kinds_test, a_refused_output_file_gets_the_store_message_and_termination_answers_zero) {
  host().set<host::wcvfout_slot>(&refusing_wcvfout);
  auto& m = host().area<platform::message_state>();
  m.substitutions.clear();
  open_store* os = nullptr;
  EXPECT_EQ(open_file(host::STORE_OUTPUT, &os, 4096, "REFUSED"), static_cast<status_t>(0x8000381A));
  EXPECT_EQ(os, nullptr);
  ASSERT_EQ(m.substitutions.size(), 1u);
  EXPECT_EQ(m.substitutions[0], "Item store TESTLIB.REFUSED");
  EXPECT_EQ(yseterm(), ST_OK);  // never registered here
}

status_t lock_lost(host_lock*, std::int32_t) { return 0x3010; }

// A new store's header pages are formatted under their page-buffer lock: a
// lock the host answers as lost ends the create with its status, and no
// header is written without it.
TEST_F(kinds_test, a_header_page_lock_lost_ends_the_create) {
  const routine kept = host().gcb().vector_tables[host::vtsgt_slot::table][host::vtsgt_slot::index];
  host().set<host::vtsgt_slot>(&lock_lost);
  open_store* os = nullptr;
  const status_t st = open_file(host::STORE_OUTPUT, &os, 4096, "LOSTLOCK");
  host().gcb().vector_tables[host::vtsgt_slot::table][host::vtsgt_slot::index] = kept;
  EXPECT_EQ(st, ST_IS_LOCK_LOST);
  EXPECT_EQ(os, nullptr);
}

}  // namespace
