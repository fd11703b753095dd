// Randomized items and directories: entries are added, their contents
// written, rewritten and freed, their labels changed, while the whole file's
// invariants, every item's contents and every stored entry are checked, and
// once more after a close and reopen.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "itemstore/directories.h"
#include "itemstore/pins.h"
#include "itemstore/routines.h"
#include "platform/storage/compression.h"
#include "runtime/support/bytes.h"
#include "tests/itemstore/store_fixture.h"

using namespace pages;

namespace {

class random_store_test : public store_test {
 protected:
  void TearDown() override {
    if (os_ != nullptr && os_->store->root != nullptr) treedel(os_, os_->store->root, 0);
    store_test::TearDown();
  }
  open_node* add(open_node* directory, std::uint8_t kind, const std::string& name) {
    std::uint16_t slot = 0;
    std::uint8_t* found = nullptr;
    status_t st = directory == nullptr ? ST_IS_NOT_FOUND
                                       : pathlup(os_, name.data(), static_cast<std::int32_t>(name.size()), directory, &slot, &found);
    if (st != ST_IS_NOT_FOUND) return nullptr;
    std::vector<std::uint8_t> im(IMAGE_WITH_TEXTS, 0);
    im[IMAGE_VERSION] = 1;
    im[IMAGE_KIND] = kind;
    set_texts(im.data(), name.data(), static_cast<std::uint8_t>(name.size()), "", 0, "", 0);
    open_node* n = directory;
    EXPECT_EQ(treeadd(os_, im.data(), &n), ST_OK);
    if (directory == nullptr) n->parent = n;
    EXPECT_EQ(diradd(os_, n), ST_OK) << name;
    EXPECT_EQ(rlsall(os_), ST_OK);
    return n;
  }
  // The stored entry of a node equals its image (texts included).
  void expect_stored(open_node* n) {
    std::string name(reinterpret_cast<char*>(n->image + IMAGE_TEXTS), n->image[IMAGE_NAME_LENGTH]);
    std::uint16_t slot = 0;
    std::uint8_t* found = nullptr;
    ASSERT_EQ(pathlup(os_, name.data(), static_cast<std::int32_t>(name.size()), n->parent, &slot, &found), ST_OK);
    std::uint32_t texts = n->image[349] + n->image[350] + n->image[351];
    EXPECT_EQ(std::vector<std::uint8_t>(found, found + IMAGE_SIZE - 1 + texts + 1),
              std::vector<std::uint8_t>(n->image, n->image + IMAGE_SIZE - 1 + texts + 1))
        << name;
    ASSERT_EQ(rlsall(os_), ST_OK);
  }
};

TEST_F(random_store_test, items_and_directories_under_churn) {
  const std::uint32_t P = 4096;  // small enough for directories to move and split
  os_ = open_store_file(P, true);
  ASSERT_NE(os_, nullptr);
  std::mt19937 random(11);
  open_node* root = add(nullptr, KIND_DIRECTORY, "ROOT");
  std::vector<open_node*> directories{root};
  std::map<open_node*, std::vector<std::uint8_t>> items;
  for (int step = 0; step < 1200; ++step) {
    int action = static_cast<int>(random() % 10);
    if (action < 4 || items.empty()) {
      open_node* d = directories[random() % directories.size()];
      bool directory = random() % 5 == 0 && directories.size() < 6;
      std::string name = (directory ? "dir" : "item") + std::to_string(random() % 100000);
      open_node* n = add(d, directory ? KIND_DIRECTORY : KIND_ITEM, name);
      if (n == nullptr) continue;
      if (directory)
        directories.push_back(n);
      else
        items[n] = {};
      continue;
    }
    auto it = items.begin();
    std::advance(it, static_cast<long>(random() % items.size()));
    open_node* n = it->first;
    if (action < 8) {  // rewrite: free the old contents, write new ones
      ASSERT_EQ(retdata(os_, n), ST_OK);
      ASSERT_EQ(rlsall(os_), ST_OK);
      std::size_t size = random() % 4 == 0 ? random() % 70000 : random() % 600;
      std::vector<std::uint8_t> bytes(size);
      bool repetitive = random() % 2 == 0;
      for (std::size_t i = 0; i < size; ++i) bytes[i] = repetitive ? static_cast<std::uint8_t>(i / 50) : static_cast<std::uint8_t>(random());
      ASSERT_EQ(write_contents(os_, n, bytes, random() % 3 == 0 ? TOKEN_RAW : 0), ST_OK);
      it->second = bytes;
    } else if (action < 9) {  // free the contents
      ASSERT_EQ(retdata(os_, n), ST_OK);
      it->second.clear();
    } else {  // a new label
      std::string label(random() % 120, 'L');
      set_texts(n->image, reinterpret_cast<char*>(n->image + IMAGE_TEXTS), n->image[IMAGE_NAME_LENGTH], "", 0,
                label.data(), static_cast<std::uint8_t>(label.size()));
    }
    ASSERT_EQ(dirupdt(os_, n, nullptr, 2), ST_OK);
    ASSERT_EQ(rlsall(os_), ST_OK);
    if (step % 50 == 0 || step == 1199) {
      auto problems = check_store(os_);
      ASSERT_TRUE(problems.empty()) << "step " << step << ": " << ::testing::PrintToString(problems);
      for (auto& [node, bytes] : items) {
        std::vector<std::uint8_t> back;
        ASSERT_EQ(read_contents(os_, node, 0, back), ST_OK);
        ASSERT_EQ(back, bytes);
        expect_stored(node);
      }
    }
  }
  std::size_t multi_page = 0;
  for (open_node* d : directories)
    if ((kiv::load_u16(d->image + IMAGE_FLAGS) & (FLAG_LIST_INLINE | FLAG_LIST_SEGMENT)) != 0) ++multi_page;
  EXPECT_GT(multi_page, 0u);  // some directory got pages of its own
  // Everything again after a close and reopen, from the stored entries.
  std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> saved;
  for (auto& [node, bytes] : items) saved.emplace_back(std::vector<std::uint8_t>(node->image, node->image + IMAGE_SIZE), bytes);
  treedel(os_, root, 0);
  close_store(os_);
  os_ = open_store_file(P, false);
  ASSERT_NE(os_, nullptr);
  EXPECT_TRUE(check_store(os_).empty()) << ::testing::PrintToString(check_store(os_));
  EXPECT_EQ(check_tree(os_), std::vector<std::string>{});
  open_node scratch{};
  for (auto& [image, bytes] : saved) {
    std::memcpy(scratch.image, image.data(), IMAGE_SIZE);
    std::vector<std::uint8_t> back;
    ASSERT_EQ(read_contents(os_, &scratch, 0, back), ST_OK);
    EXPECT_EQ(back, bytes);
  }
}

// Names added and deleted at random in a directory that moves and splits
// into pages of its own: after every few steps each open directory's cached
// last names match its pages, and every name is found (or not) as it should.
TEST_F(random_store_test, page_name_caches_follow_adds_deletes_and_splits) {
  os_ = open_store_file(2048, true);
  ASSERT_NE(os_, nullptr);
  std::mt19937 random(7);
  open_node* root = add(nullptr, KIND_DIRECTORY, "ROOT");
  open_node* d = add(root, KIND_DIRECTORY, "dir");
  ASSERT_NE(d, nullptr);
  std::map<std::string, open_node*> live;
  std::uint32_t most_cached = 0;
  for (int step = 0; step < 1500; ++step) {
    std::string name = "e" + std::to_string(random() % 900);
    bool remove = live.size() > 40 && random() % 3 == 0;
    if (remove) {
      auto it = live.begin();
      std::advance(it, static_cast<long>(random() % live.size()));
      ASSERT_EQ(remove_entry(os_, it->second), ST_OK) << it->first;
      kiv::store_u32(d->image, kiv::load_u32(d->image) - 1);
      ASSERT_EQ(dirupdt(os_, d, nullptr, 2), ST_OK);
      ASSERT_EQ(rlsall(os_), ST_OK);
      nnodedel(os_, it->second, 0);
      live.erase(it);
    } else if (live.count(name) == 0) {
      open_node* n = add(d, KIND_ITEM, name);
      ASSERT_NE(n, nullptr) << name;
      live[name] = n;
    }
    if (d->name_cache != nullptr)
      most_cached = std::max(most_cached, static_cast<page_name_cache*>(d->name_cache)->count);
    if (step % 25 == 0 || step == 1499) {
      auto problems = check_store(os_);
      ASSERT_TRUE(problems.empty()) << "step " << step << ": " << ::testing::PrintToString(problems);
      for (int probe = 0; probe < 900; probe += 37) {
        std::string p = "e" + std::to_string(probe);
        std::uint16_t slot = 0;
        std::uint8_t* found = nullptr;
        status_t st = pathlup(os_, p.data(), static_cast<std::int32_t>(p.size()), d, &slot, &found);
        ASSERT_EQ(st, live.count(p) != 0 ? ST_OK : ST_IS_NOT_FOUND) << p;
        ASSERT_EQ(rlsall(os_), ST_OK);
      }
    }
  }
  EXPECT_GT(most_cached, 2u);  // the lookups went through several cached pages
  // The checker sees a stale cached name.
  auto* cache = static_cast<page_name_cache*>(d->name_cache);
  ASSERT_NE(cache, nullptr);
  ASSERT_GT(cache->count, 0u);
  ASSERT_GT(cache->entries[0].length, 0u);
  cache->entries[0].text[0] = 'z';
  EXPECT_FALSE(check_store(os_).empty());
  // Lookups pass a page by its cached last name: with that name made lower
  // than the page's first entry, the entry is no longer reached.
  ASSERT_GT(cache->count, 1u);
  cache->entries[0].text[0] = '0';
  const std::string lowest = live.begin()->first;
  std::uint16_t slot = 0;
  std::uint8_t* found = nullptr;
  EXPECT_EQ(pathlup(os_, lowest.data(), static_cast<std::int32_t>(lowest.size()), d, &slot, &found), ST_IS_NOT_FOUND);
  ASSERT_EQ(rlsall(os_), ST_OK);
  cache->entries[0].text[0] = 'e';
  EXPECT_EQ(pathlup(os_, lowest.data(), static_cast<std::int32_t>(lowest.size()), d, &slot, &found), ST_OK);
  ASSERT_EQ(rlsall(os_), ST_OK);
  EXPECT_TRUE(check_store(os_).empty());
}

}  // namespace
