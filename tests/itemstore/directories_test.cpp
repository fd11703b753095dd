// Directory entries on single-page directories: the root entry, adding,
// lookup by name, index growth, rewrites and damaged entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "host/block_records.h"
#include "itemstore/directories.h"
#include "itemstore/free_space.h"
#include "itemstore/pins.h"
#include "itemstore/slotted_pages.h"
#include "platform/kernel/kernel_text.h"
#include "runtime/support/bytes.h"
#include "tests/itemstore/store_fixture.h"

using namespace pages;

namespace {

// Fixture for a store with one open root directory. Tests call open, then make_root, then add and
// lookup, which go through pathlup, treeadd and diradd. Tests that call those routines directly
// must release their pages with rlsall themselves.
class directories_test : public store_test {
 protected:
  void open(std::uint32_t P) {
    // A fixed clock makes the stored times predictable. The value has an exact double form, so
    // tests may compare it with EXPECT_EQ.
    platform::set_clock(host(), [] { return 2000000000.5; });
    os_ = open_store_file(P, true);
    ASSERT_NE(os_, nullptr);
  }
  void TearDown() override {
    // The open nodes are freed before the base fixture's TearDown. Both checks are needed: open
    // may have failed, or a test may have ended before it made a root.
    if (os_ != nullptr && os_->store->root != nullptr) treedel(os_, os_->store->root, 0);
    store_test::TearDown();
  }
  // Builds an entry image as a caller of treeadd would hand it over: zeroed, then version, both
  // kind bytes, name and label, with the middle text empty. Text lengths are single bytes, so a
  // name or label can have 255 characters at most.
  static std::vector<std::uint8_t> image(std::uint8_t kind, const std::string& name, const std::string& label = "") {
    std::vector<std::uint8_t> im(IMAGE_WITH_TEXTS, 0);
    im[IMAGE_VERSION] = 1;
    im[IMAGE_KIND] = kind;
    im[IMAGE_CREATION_KIND] = kind;
    set_texts(im.data(), name.data(), static_cast<std::uint8_t>(name.size()), "", 0, label.data(),
              static_cast<std::uint8_t>(label.size()));
    return im;
  }
  open_node* make_root() {
    auto im = image(KIND_DIRECTORY, "ROOT");
    // treeadd takes the parent in through this pointer and gives the new node back through it.
    // Null means there is no parent, which makes the node the root.
    open_node* root = nullptr;
    EXPECT_EQ(treeadd(os_, im.data(), &root), ST_OK);
    // treeadd only makes the open node; diradd then writes its entry into the store.
    EXPECT_EQ(diradd(os_, root), ST_OK);
    EXPECT_EQ(rlsall(os_), ST_OK);
    return root;
  }
  status_t add(open_node* directory, std::uint8_t kind, const std::string& name, const std::string& label = "") {
    std::uint16_t slot = 0;
    std::uint8_t* found = nullptr;
    status_t st = pathlup(os_, name.data(), static_cast<std::int32_t>(name.size()), directory, &slot, &found);
    // Adding goes ahead only when the lookup says the name is absent. A hit becomes ST_IS_EXISTS,
    // and another status, such as damage, is passed on unchanged.
    if (st != ST_IS_NOT_FOUND) return st == ST_OK ? ST_IS_EXISTS : st;
    auto im = image(kind, name, label);
    open_node* n = directory;
    st = treeadd(os_, im.data(), &n);
    if (!st_failed(st)) st = diradd(os_, n);
    if (st_failed(st) && n != directory) nnodedel(os_, n, 0);  // no entry made: no node either
    EXPECT_EQ(rlsall(os_), ST_OK);
    return st;
  }
  // Gives the name as it is stored, not as it was asked for, so tests can see that case is kept. A
  // failure comes back as "status N", which shows the code when a comparison fails.
  std::string lookup(open_node* directory, const std::string& name) {
    std::uint16_t slot = 0;
    std::uint8_t* found = nullptr;
    status_t st = pathlup(os_, name.data(), static_cast<std::int32_t>(name.size()), directory, &slot, &found);
    EXPECT_EQ(rlsall(os_), ST_OK);
    if (st != ST_OK) return "status " + std::to_string(st);
    return std::string(reinterpret_cast<char*>(found + IMAGE_TEXTS), found[IMAGE_NAME_LENGTH]);
  }
};

TEST_F(directories_test, the_root_entry_is_a_full_image_in_slot_one_of_page_three) {
  open(4096);
  open_node* root = make_root();
  EXPECT_EQ(os_->store->root, root);
  EXPECT_EQ(root->entry_page, 3u);
  EXPECT_EQ(root->entry_slot, 1u);
  auto page = page_copy(os_, 3);
  std::uint32_t offset = 0, length = 0;
  // segment_of turns the slot number into an offset and length within the page copy, and the
  // checks below are relative to that offset.
  ASSERT_TRUE(segment_of(std::span<const std::uint8_t>(page), 1, offset, length));
  EXPECT_EQ(length, ROOT_SEGMENT);
  // The literal 352 ties the name's place in the file to a number, independent of the layout
  // constants.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(page.data() + offset + 352), 4), "ROOT");
  EXPECT_EQ(page[offset + IMAGE_VERSION], 1);
  double created = 0;
  // The time is loaded as a 64-bit integer and its bits are copied into a double, which avoids an
  // unaligned read through a double pointer.
  std::uint64_t bits = kiv::load_u64(page.data() + offset + IMAGE_CREATED);
  std::memcpy(&created, &bits, 8);
  EXPECT_EQ(created, 2000000000.5);
}

TEST_F(directories_test, entries_are_found_by_name_without_regard_to_case_or_trailing_blanks) {
  open(4096);
  open_node* root = make_root();
  // The names come out of order and in mixed case, so a wrong comparison or insert position shows
  // up in the lookups.
  for (const char* name : {"templates", "Alpha", "zeta", "mid"}) ASSERT_EQ(add(root, KIND_ITEM, name), ST_OK) << name;
  ASSERT_EQ(add(root, KIND_DIRECTORY, "sub"), ST_OK);
  // Differs from "Alpha" only in case, so it counts as a duplicate.
  EXPECT_EQ(add(root, KIND_ITEM, "ALPHA"), ST_IS_EXISTS);
  // The first four bytes of a directory's image count its entries: four items and one directory.
  // The refused "ALPHA" must not raise the count.
  EXPECT_EQ(kiv::load_u32(root->image), 5u);
  EXPECT_EQ(lookup(root, "ALPHA"), "Alpha");
  EXPECT_EQ(lookup(root, "mid  "), "mid");
  EXPECT_EQ(lookup(root, "Templates"), "templates");
  EXPECT_EQ(lookup(root, "nope"), "status " + std::to_string(ST_IS_NOT_FOUND));
  // The failed lookup of "nope" leaves the position where that name would go: two names sort
  // before it and three after.
  EXPECT_EQ(root->index_position, 2);  // Alpha, mid | sub, templates, zeta
  // The index is in name order.
  const std::uint8_t* index = root->image + IMAGE_INLINE;
  // The 16-bit slot count lies four bytes into the index, after the page number.
  ASSERT_EQ(kiv::load_u16(index + 4), 5);
  // Entries added under a sub-directory.
  open_node* sub = root->child;
  // A new node goes to the head of its parent's child list, so root->child is the directory added
  // last.
  ASSERT_EQ(std::string(reinterpret_cast<char*>(sub->image + IMAGE_TEXTS), 3), "sub");
  ASSERT_EQ(add(sub, KIND_ITEM, "inner"), ST_OK);
  EXPECT_EQ(lookup(sub, "INNER"), "inner");
  EXPECT_TRUE(check_store(os_).empty()) << ::testing::PrintToString(check_store(os_));
  // After a close and reopen the root read from page 3 finds them again.
  std::vector<std::uint8_t> root_image(root->image, root->image + IMAGE_WITH_TEXTS);
  // treedel frees the node that owns the image, which is why the image was copied beforehand.
  treedel(os_, root, 0);
  close_store(os_);
  os_ = open_store_file(4096, false);
  open_node* again = nullptr;
  ASSERT_EQ(treeadd(os_, root_image.data(), &again), ST_OK);
  // An image does not say where its own entry lies, so the caller sets the root's fixed place,
  // page 3 slot 1, by hand.
  again->entry_page = 3;
  again->entry_slot = 1;
  EXPECT_EQ(lookup(again, "zeta"), "zeta");
  std::uint16_t slot = 0;
  std::uint8_t* found = nullptr;
  ASSERT_EQ(pathlup(os_, "sub", 3, again, &slot, &found), ST_OK);
  open_node* sub_again = again;
  // The same in-and-out pointer again: sub_again goes in as the parent and comes out as the new
  // node for "sub".
  ASSERT_EQ(treeadd(os_, found, &sub_again), ST_OK);
  ASSERT_EQ(rlsall(os_), ST_OK);
  EXPECT_EQ(lookup(sub_again, "inner"), "inner");
}

TEST_F(directories_test, the_126th_entry_moves_the_index_to_a_272_byte_segment) {
  open(16384);
  open_node* root = make_root();
  // Numbers start at 1000 so that all have four digits and name order equals number order.
  for (int i = 0; i < 125; ++i) ASSERT_EQ(add(root, KIND_ITEM, "item" + std::to_string(1000 + i)), ST_OK) << i;
  EXPECT_NE(kiv::load_u16(root->image + IMAGE_FLAGS) & FLAG_INDEX_INLINE, 0);
  // "item0999" sorts before "item1000", so the entry that forces the move also goes in at the very
  // front of the index.
  ASSERT_EQ(add(root, KIND_ITEM, "item0999"), ST_OK);
  EXPECT_EQ(kiv::load_u16(root->image + IMAGE_FLAGS) & FLAG_INDEX_INLINE, 0);
  auto page = page_copy(os_, kiv::load_u32(root->image + IMAGE_PIECE_PAGE));
  std::uint32_t offset = 0, length = 0;
  // With the inline flag gone, the index is reached through the piece page and slot kept in the
  // image.
  ASSERT_TRUE(segment_of(std::span<const std::uint8_t>(page), kiv::load_u16(root->image + IMAGE_PIECE_SLOT), offset, length));
  EXPECT_EQ(length, 272u);
  // The count keeps its offset of 4 in the segment, the same as in the inline form.
  EXPECT_EQ(kiv::load_u16(page.data() + offset + 4), 126);
  // The first, a middle and the last of the original names, asked for in upper case, show that the
  // index was carried over whole.
  for (int i : {0, 57, 124}) EXPECT_EQ(lookup(root, "ITEM" + std::to_string(1000 + i)), "item" + std::to_string(1000 + i));
  EXPECT_EQ(lookup(root, "item0999"), "item0999");
  // Ten more entries show that an index already held in a segment still takes inserts.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(add(root, KIND_ITEM, "more" + std::to_string(i)), ST_OK);
  EXPECT_EQ(lookup(root, "more7"), "more7");
  EXPECT_TRUE(check_store(os_).empty()) << ::testing::PrintToString(check_store(os_));
}

TEST_F(directories_test, rewrites_grow_or_trim_the_segment) {
  open(4096);
  open_node* root = make_root();
  ASSERT_EQ(add(root, KIND_ITEM, "entry", std::string(100, 'L')), ST_OK);
  open_node* n = root->child;
  // Reads the page and slot from the node afresh on each call, because a rewrite may move the
  // entry.
  auto segment_length = [&] {
    auto page = page_copy(os_, n->entry_page);
    std::uint32_t offset = 0, length = 0;
    EXPECT_TRUE(segment_of(std::span<const std::uint8_t>(page), n->entry_slot, offset, length));
    return length;
  };
  std::uint32_t before = segment_length();
  n->image[IMAGE_LABEL_LENGTH] = 90;  // 10 bytes shorter: kept
  ASSERT_EQ(dirupdt(os_, n, nullptr, 2), ST_OK);
  EXPECT_EQ(segment_length(), before);
  // The segment still has room for the original 100-character label, so a label of 40 leaves 60
  // bytes free, well over the limit of 16.
  n->image[IMAGE_LABEL_LENGTH] = 40;  // more than 16 bytes fall free: trimmed
  ASSERT_EQ(dirupdt(os_, n, nullptr, 2), ST_OK);
  EXPECT_LT(segment_length(), before - 16);
  // The label grows from 40 to 200 characters, which the trimmed segment cannot hold.
  set_texts(n->image, "entry", 5, "", 0, std::string(200, 'M').data(), 200);
  ASSERT_EQ(dirupdt(os_, n, nullptr, 0), ST_OK);
  // The label alone takes 200 bytes, so this bound holds whatever the rest of the entry needs.
  EXPECT_GE(segment_length(), 200u);
  ASSERT_EQ(rlsall(os_), ST_OK);
  std::uint16_t slot = 0;
  std::uint8_t* found = nullptr;
  ASSERT_EQ(pathlup(os_, "entry", 5, root, &slot, &found), ST_OK);
  EXPECT_EQ(found[IMAGE_LABEL_LENGTH], 200);
  // The texts lie end to end: the label starts 5 bytes in, right after "entry", because the middle
  // text is empty.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(found + IMAGE_TEXTS + 5), 200), std::string(200, 'M'));
  ASSERT_EQ(rlsall(os_), ST_OK);
  EXPECT_TRUE(check_store(os_).empty());
}

TEST_F(directories_test, damaged_entries_and_indexes_give_a_status) {
  open(4096);
  open_node* root = make_root();
  ASSERT_EQ(add(root, KIND_ITEM, "one"), ST_OK);
  ASSERT_EQ(add(root, KIND_ITEM, "two"), ST_OK);
  open_node* n = root->child;
  page_record* r = nullptr;
  // The page is held in memory while its bytes are changed, so the lookups below meet the damage
  // without a write to the file.
  ASSERT_EQ(readpag(os_, static_cast<std::int32_t>(n->entry_page), &r), ST_OK);
  std::uint32_t offset = 0, length = 0;
  ASSERT_TRUE(segment_of(page_bytes(os_, r), n->entry_slot, offset, length));
  // Keeps the sound segment, so that it can be put back after each kind of damage.
  std::vector<std::uint8_t> saved(r->buffer + offset, r->buffer + offset + length);
  // One kind of damage: a 16-bit value written at an offset within the segment.
  struct row {
    const char* what;
    std::uint32_t at;
    std::uint16_t value;
  };
  // The three rows all overwrite the segment's first two bytes, where the entry's length and form
  // are stored.
  for (row c : {row{"compressed length past the segment", 0, 4000}, row{"raw image of the wrong size", 0, 0xFF00},
                row{"zero length", 0, 0}}) {
    kiv::store_u16(r->buffer + offset + c.at, c.value);
    std::uint16_t slot = 0;
    std::uint8_t* found = nullptr;
    // The name comes from the open node's own image, which the damage to the page does not touch.
    std::string name(reinterpret_cast<char*>(n->image + IMAGE_TEXTS), n->image[IMAGE_NAME_LENGTH]);
    // A failing status of whatever kind is enough here; what matters is that the damaged entry is
    // not returned as found.
    EXPECT_TRUE(st_failed(pathlup(os_, name.data(), static_cast<std::int32_t>(name.size()), root, &slot, &found))) << c.what;
    // Without this the next row would run on top of the previous damage.
    std::memcpy(r->buffer + offset, saved.data(), length);
  }
  // An index that claims more slots than it holds.
  kiv::store_u16(root->image + IMAGE_INLINE + 4, 300);
  std::uint16_t slot = 0;
  std::uint8_t* found = nullptr;
  EXPECT_EQ(pathlup(os_, "one", 3, root, &slot, &found), ST_IS_DAMAGED);
  // Puts back the true count of two entries, so that the release and teardown work on a sound
  // directory.
  kiv::store_u16(root->image + IMAGE_INLINE + 4, 2);
  ASSERT_EQ(rlsall(os_), ST_OK);
}

}  // namespace

namespace {

TEST_F(directories_test, listing_gives_records_in_name_order_then_the_end) {
  open(4096);
  open_node* root = make_root();
  // Only the store and the node are set. The zeroed rest of the token means that no listing is
  // under way yet.
  item_token t{};
  t.os = os_;
  t.node = root;
  std::uint8_t record[ENTRY_RECORD_SIZE];
  EXPECT_EQ(dirread(&t, record), ST_IS_END);  // empty at once
  for (const char* name : {"gamma", "alpha", "beta"}) ASSERT_EQ(add(root, KIND_ITEM, name), ST_OK);
  // An entry whose modified time is 0 lists its created time.
  open_node* beta = root->child;
  // "beta" was added last, so it is root->child. With its modified time at 0, the listing has to
  // fall back on the created time.
  kiv::store_u64(beta->image + IMAGE_MODIFIED, 0);
  ASSERT_EQ(dirupdt(os_, beta, nullptr, 2), ST_OK);
  ASSERT_EQ(rlsall(os_), ST_OK);
  std::vector<std::string> names;
  status_t st;
  while ((st = dirread(&t, record)) == ST_OK) {
    // In a listing record the name starts at byte 36 and its length is the 16-bit value at byte 2;
    // the kind is at byte 0.
    names.emplace_back(reinterpret_cast<char*>(record + 36), kiv::load_u16(record + 2));
    EXPECT_EQ(kiv::load_u16(record), KIND_ITEM);
    // Under the fixed clock both times are equal for "alpha" and "gamma" too, so one check serves
    // all three entries.
    EXPECT_EQ(kiv::load_u64(record + 24), kiv::load_u64(record + 16));
  }
  EXPECT_EQ(st, ST_IS_END);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  // After ST_IS_END the same token can be used again without a reset.
  EXPECT_EQ(dirread(&t, record), ST_OK);  // a new listing starts over
  EXPECT_EQ(rlsall(os_), ST_OK);
}

}  // namespace

namespace {

TEST_F(directories_test, a_directory_moves_whole_then_gets_pages_of_its_own_and_splits) {
  open(2048);
  open_node* root = make_root();
  ASSERT_EQ(add(root, KIND_DIRECTORY, "other"), ST_OK);
  open_node* other = root->child;
  std::vector<std::string> added;
  std::uint32_t first_page = 0;
  bool moved = false;
  // The fixed seed gives the same names on every run, so a failure can be repeated.
  std::mt19937 random(3);
  for (int i = 0; i < 400; ++i) {
    std::string name = "entry" + std::to_string(random() % 100000);
    // Interleave another directory's entries so that the pages are shared.
    if (i % 4 == 0) add(other, KIND_ITEM, "o" + std::to_string(i));
    status_t st = add(root, KIND_ITEM, name);
    // Random names can repeat. A repeat is skipped and not recorded, so "added" holds each name
    // once.
    if (st == ST_IS_EXISTS) continue;
    ASSERT_EQ(st, ST_OK) << i;
    added.push_back(name);
    std::uint16_t flags = kiv::load_u16(root->image + IMAGE_FLAGS);
    // While the index is inline, the inline area starts with the number of the one page that holds
    // all the entries. A number that differs from the first one seen proves that the directory
    // moved. Once the flag is cleared the field is no longer read that way.
    if ((flags & FLAG_INDEX_INLINE) != 0) {
      std::uint32_t page = kiv::load_u32(root->image + IMAGE_INLINE);
      if (first_page == 0) first_page = page;
      if (page != first_page) moved = true;
    }
  }
  EXPECT_TRUE(moved);  // below P-512 it moved whole to another shared page
  std::uint16_t flags = kiv::load_u16(root->image + IMAGE_FLAGS);
  EXPECT_NE(flags & (FLAG_LIST_INLINE | FLAG_LIST_SEGMENT), 0);  // then pages of its own
  // At this stage the count at offset 4 is of the directory's pages, no longer of index slots.
  EXPECT_GT(kiv::load_u16(root->image + IMAGE_INLINE + 4), 3);  // split several times
  for (const std::string& name : added) EXPECT_EQ(lookup(root, name), name);
  // Moves and splits change an entry's page and slot, so each open node must have been updated
  // along with its entry. The lookup gives the true place in slot and root->current_page, and
  // "other" is checked here as well.
  for (open_node* c = root->child; c != nullptr; c = c->next) {  // open nodes followed their entries
    std::uint16_t slot = 0;
    std::uint8_t* found = nullptr;
    std::string name(reinterpret_cast<char*>(c->image + IMAGE_TEXTS), c->image[IMAGE_NAME_LENGTH]);
    ASSERT_EQ(pathlup(os_, name.data(), static_cast<std::int32_t>(name.size()), root, &slot, &found), ST_OK);
    EXPECT_EQ(slot, c->entry_slot) << name;
    EXPECT_EQ(root->current_page, c->entry_page) << name;
    ASSERT_EQ(rlsall(os_), ST_OK);
  }
  // The listing walks the pages in name order.
  item_token t{};
  t.os = os_;
  t.node = root;
  std::uint8_t record[ENTRY_RECORD_SIZE];
  std::vector<std::string> listed;
  while (dirread(&t, record) == ST_OK) listed.emplace_back(reinterpret_cast<char*>(record + 36), kiv::load_u16(record + 2));
  ASSERT_EQ(rlsall(os_), ST_OK);
  std::vector<std::string> expected = added;
  expected.push_back("other");
  // The names hold only lower-case letters and digits, so plain byte order agrees with the store's
  // case-blind order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  // The count in the image must match the refused duplicates as well as the successful adds.
  EXPECT_EQ(kiv::load_u32(root->image), expected.size());
  EXPECT_TRUE(check_store(os_).empty()) << ::testing::PrintToString(check_store(os_));
}

TEST_F(directories_test, a_page_list_of_many_pages_moves_to_a_segment) {
  open(2048);
  open_node* root = make_root();
  ASSERT_EQ(add(root, KIND_DIRECTORY, "big"), ST_OK);
  open_node* big = root->child;
  // Six-digit numbers keep the names in rising order, so each new entry goes at the end and the
  // page list keeps growing past its inline room.
  for (int i = 0; i < 2600; ++i) ASSERT_EQ(add(big, KIND_ITEM, "n" + std::to_string(100000 + i)), ST_OK) << i;
  EXPECT_NE(kiv::load_u16(big->image + IMAGE_FLAGS) & FLAG_LIST_SEGMENT, 0);
  // The first, a middle and the last entry, asked for in upper case, cover both ends of the page
  // list and its inside.
  for (int i : {0, 1234, 2599}) EXPECT_EQ(lookup(big, "N" + std::to_string(100000 + i)), "n" + std::to_string(100000 + i));
  // "n0" sorts before every name in the directory, so the search falls off the front and must
  // still answer "not found".
  EXPECT_EQ(lookup(big, "n0"), "status " + std::to_string(ST_IS_NOT_FOUND));
  EXPECT_TRUE(check_store(os_).empty()) << ::testing::PrintToString(check_store(os_));
}

}  // namespace

namespace {

TEST_F(directories_test, an_emptied_directory_page_leaves_the_page_list) {
  open(2048);
  open_node* root = make_root();
  ASSERT_EQ(add(root, KIND_DIRECTORY, "dir"), ST_OK);
  open_node* d = root->child;
  for (int i = 0; i < 120; ++i) ASSERT_EQ(add(d, KIND_ITEM, "e" + std::to_string(1000 + i)), ST_OK);
  ASSERT_NE(kiv::load_u16(d->image + IMAGE_FLAGS) & FLAG_LIST_INLINE, 0);
  std::uint32_t pages = kiv::load_u16(d->image + IMAGE_INLINE + 4);
  // The directory must own several pages already, or the list changes below would not be
  // exercised.
  ASSERT_GE(pages, 2u);
  // A page emptied of its entries (as deletion leaves it) goes back to the
  // free chain and leaves the list.
  page_record* empty = nullptr;
  ASSERT_EQ(getpage(os_, &empty), ST_OK);
  kiv::store_u16(empty->buffer + PAGE_TYPE, TYPE_DIRECTORY);
  // The fresh page is given the directory type and formatted with no entries, which is the state
  // an emptied page is in.
  format_slotted(page_bytes(os_, empty));
  // The page number is noted before rlsall, because the page record must not be used once it is
  // released.
  std::uint32_t number = empty->page;
  ASSERT_EQ(rlsall(os_), ST_OK);
  // Puts the directory's place in its page list on the last page, so that plstadd works at the
  // end.
  d->page_index = static_cast<std::uint16_t>(pages);
  ASSERT_EQ(plstadd(os_, d, number), ST_OK);
  EXPECT_EQ(kiv::load_u16(d->image + IMAGE_INLINE + 4), pages + 1);
  // plstdel takes no page number and acts on the directory's current place, which plstadd has left
  // on the new page. The free-chain check below confirms that this page was removed and not one
  // with entries.
  ASSERT_EQ(plstdel(os_, d), ST_OK);
  EXPECT_EQ(kiv::load_u16(d->image + IMAGE_INLINE + 4), pages);
  EXPECT_EQ(kiv::load_u32(os_->header[0]->buffer + 8), number);  // first on the free chain
  // "e1119" is the last of the 120 names, so it lies on the page next to the one removed.
  EXPECT_EQ(lookup(d, "e1119"), "e1119");
  ASSERT_EQ(rlsall(os_), ST_OK);
  EXPECT_TRUE(check_store(os_).empty()) << ::testing::PrintToString(check_store(os_));
}

}  // namespace

namespace {

// Tails of contents past the inline area: an item's goes to a class-2 page;
// a link's goes next to its entry while its directory shares a page, and to
// a class-1 page once the directory has pages of its own (never onto one of
// those, which leave the store whole when emptied).
TEST_F(directories_test, tail_segments_go_next_to_the_entry_only_in_a_shared_directory_page) {
  open(2048);
  open_node* root = make_root();
  // A fixed seed makes the bytes repeatable, and random bytes leave little to compress.
  std::mt19937 random(5);
  std::vector<std::uint8_t> bytes(300);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  // Finds an open node by its exact stored name. It searches the child list in memory and not the
  // store, so it sees only nodes that are open.
  auto child = [](open_node* d, const std::string& name) -> open_node* {
    for (open_node* c = d->child; c != nullptr; c = c->next)
      if (std::string(reinterpret_cast<char*>(c->image + IMAGE_TEXTS), c->image[IMAGE_NAME_LENGTH]) == name) return c;
    return nullptr;
  };
  // Writes the 300 bytes as the node's contents, checks that they read back the same, and returns
  // a copy of the page that holds the tail, so that callers can check its type.
  auto tail_page = [&](open_node* n) -> std::vector<std::uint8_t> {
    EXPECT_EQ(write_contents(os_, n, bytes, TOKEN_RAW), ST_OK);
    EXPECT_EQ(rlsall(os_), ST_OK);
    std::vector<std::uint8_t> back;
    EXPECT_EQ(read_contents(os_, n, TOKEN_RAW, back), ST_OK);
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(kiv::load_u16(n->image + IMAGE_FLAGS) & (FLAG_LIST_INLINE | FLAG_LIST_SEGMENT), 0);
    EXPECT_NE(kiv::load_u16(n->image + IMAGE_PIECE_SLOT), 0);  // a segment, not a data page
    return page_copy(os_, kiv::load_u32(n->image + IMAGE_PIECE_PAGE));
  };
  ASSERT_EQ(add(root, KIND_LINK, "lnk"), ST_OK);
  ASSERT_EQ(add(root, KIND_ITEM, "itm"), ST_OK);
  open_node* link = child(root, "lnk");
  open_node* item = child(root, "itm");
  ASSERT_NE(link, nullptr);
  ASSERT_NE(item, nullptr);
  // Another class-1 page with less room than the entry's page: the table
  // alone would pick it.
  std::uint32_t other = 0;
  page_record* r = nullptr;
  // Asks for a page with 1300 bytes free. The check below makes sure that it is not the page that
  // already holds the entries.
  ASSERT_EQ(getspc(os_, SPACE_ENTRIES, 1300, &other, &r), ST_OK);
  ASSERT_NE(other, link->entry_page);
  std::uint8_t* at = nullptr;
  std::uint16_t slot = 0;
  // Taking 1300 bytes from a 2048-byte page leaves under 748, a tighter fit for the tail than the
  // entry's page.
  ASSERT_EQ(getpseg(os_, 0, 1300, r, &at, &slot), ST_OK);
  drtypag(os_, r);
  // The page goes back to the space table only after the segment is taken, so the table knows its
  // reduced room.
  ASSERT_EQ(retspc(os_, SPACE_ENTRIES, r), ST_OK);
  ASSERT_EQ(rlsall(os_), ST_OK);
  tail_page(link);
  // The entry's own page wins although the space table offers a tighter one.
  EXPECT_EQ(kiv::load_u32(link->image + IMAGE_PIECE_PAGE), link->entry_page);
  EXPECT_EQ(kiv::load_u16(tail_page(item).data() + PAGE_TYPE), TYPE_SLOTTED_2);
  EXPECT_NE(kiv::load_u32(item->image + IMAGE_PIECE_PAGE), item->entry_page);

  ASSERT_EQ(add(root, KIND_DIRECTORY, "dir"), ST_OK);
  open_node* d = child(root, "dir");
  for (int i = 0; i < 120; ++i) ASSERT_EQ(add(d, KIND_ITEM, "e" + std::to_string(1000 + i)), ST_OK);
  ASSERT_NE(kiv::load_u16(d->image + IMAGE_FLAGS) & FLAG_LIST_INLINE, 0);
  // "e1050x" sorts between "e1050" and "e1051", so the link's entry lands among existing entries
  // and not at the end.
  ASSERT_EQ(add(d, KIND_LINK, "e1050x"), ST_OK);
  open_node* own = child(d, "e1050x");
  ASSERT_NE(own, nullptr);
  // The directory now has pages of its own, so the tail must lie on a class-1 page and not on a
  // directory page.
  EXPECT_EQ(kiv::load_u16(tail_page(own).data() + PAGE_TYPE), TYPE_SLOTTED_1);
  for (open_node* n : {link, item, own}) {
    // retdata gives up the tail and changes the open node; dirupdt then writes that change to the
    // stored entry. Both are needed before check_store, or the entry would still name space that
    // was given back.
    ASSERT_EQ(retdata(os_, n), ST_OK);
    ASSERT_EQ(dirupdt(os_, n, nullptr, 2), ST_OK);
  }
  ASSERT_EQ(rlsall(os_), ST_OK);
  EXPECT_TRUE(check_store(os_).empty()) << ::testing::PrintToString(check_store(os_));
}

}  // namespace

namespace {

// Walking a child directory's pages (a listing, or pnodnxt itself) builds the
// parent's page-name cache when the parent has none: one entry per parent
// page, as the file holds them, with the parent's page cursor left alone.
TEST_F(directories_test, walking_a_child_primes_its_parents_name_cache) {
  open(2048);
  open_node* root = make_root();
  ASSERT_EQ(add(root, KIND_DIRECTORY, "one"), ST_OK);   // one page
  ASSERT_EQ(add(root, KIND_DIRECTORY, "many"), ST_OK);  // pages of its own
  auto child = [](open_node* d, const std::string& name) -> open_node* {
    for (open_node* c = d->child; c != nullptr; c = c->next)
      if (std::string(reinterpret_cast<char*>(c->image + IMAGE_TEXTS), c->image[IMAGE_NAME_LENGTH]) == name)
        return c;
    return nullptr;
  };
  open_node* one = child(root, "one");
  open_node* many = child(root, "many");
  ASSERT_EQ(add(one, KIND_DIRECTORY, "kid"), ST_OK);
  ASSERT_EQ(add(many, KIND_DIRECTORY, "kid"), ST_OK);
  for (int i = 0; i < 150; ++i) ASSERT_EQ(add(many, KIND_ITEM, "e" + std::to_string(1000 + i)), ST_OK);
  ASSERT_NE(kiv::load_u16(many->image + IMAGE_FLAGS) & FLAG_LIST_INLINE, 0);
  std::uint32_t many_pages = kiv::load_u16(many->image + IMAGE_INLINE + 4);
  // With three pages or more, a cache that covered only the current page would fail the count
  // below.
  ASSERT_GE(many_pages, 3u);
  for (open_node* parent : {one, many}) {
    open_node* kid = child(parent, "kid");
    ASSERT_NE(kid, nullptr);
    // The child needs one entry, so that the listing has a record to return before the end.
    ASSERT_EQ(add(kid, KIND_ITEM, "x"), ST_OK);
    std::uint32_t pages = parent == many ? many_pages : 1;
    for (bool listing : {true, false}) {
      SCOPED_TRACE(std::string(parent == many ? "many" : "one") + (listing ? " listing" : " pnodnxt"));
      // Both caches are dropped before each pass, because one left by the adds or by the previous
      // pass would hide a walk that builds none.
      drop_name_cache(os_, parent);
      drop_name_cache(os_, kid);
      // A known cursor value, checked again after the walk to show that building the cache did not
      // move the parent.
      parent->page_index = 1;
      if (listing) {
        item_token t{};
        t.os = os_;
        t.node = kid;
        std::uint8_t record[ENTRY_RECORD_SIZE];
        ASSERT_EQ(dirread(&t, record), ST_OK);
        EXPECT_EQ(dirread(&t, record), ST_IS_END);
      } else {
        // Page numbers in the list start at 1, so 0 stands before the first page and pnodnxt steps
        // onto it.
        kid->page_index = 0;
        ASSERT_EQ(pnodnxt(os_, kid), ST_OK);
        EXPECT_NE(kid->page, nullptr);
        // The page is about to be released by rlsall, so the node must not keep pointing at it.
        kid->page = nullptr;
      }
      ASSERT_EQ(rlsall(os_), ST_OK);
      auto* cache = static_cast<page_name_cache*>(parent->name_cache);
      ASSERT_NE(cache, nullptr);
      EXPECT_EQ(cache->count, pages);
      ASSERT_NE(kid->name_cache, nullptr);
      // The child has a single page, so its own cache holds one entry whichever parent it has.
      EXPECT_EQ(static_cast<page_name_cache*>(kid->name_cache)->count, 1u);
      EXPECT_EQ(parent->page_index, 1);
      EXPECT_TRUE(check_store(os_).empty()) << ::testing::PrintToString(check_store(os_));
    }
  }
  // The primed cache serves the parent's later lookups and adds.
  ASSERT_EQ(add(many, KIND_ITEM, "e0999"), ST_OK);
  ASSERT_EQ(add(many, KIND_ITEM, "zz"), ST_OK);
  EXPECT_EQ(lookup(many, "e1149"), "e1149");
  EXPECT_EQ(lookup(many, "zz"), "zz");
  EXPECT_TRUE(check_store(os_).empty()) << ::testing::PrintToString(check_store(os_));
}

}  // namespace
