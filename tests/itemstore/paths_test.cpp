// Path grammar, lookup through the open-node tree and the pages, links and
// message values.
#include "itemstore/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "itemstore/pins.h"
#include "platform/messages.h"
#include "runtime/support/bytes.h"
#include "tests/itemstore/store_fixture.h"

using namespace pages;

namespace {

class paths_test : public store_test {
 protected:
  void SetUp() override {
    store_test::SetUp();
    os_ = open_store_file(4096, true);
    token_.os = os_;
    open_node* root = make(nullptr, KIND_DIRECTORY, "ROOT");
    open_node* sub = make(root, KIND_DIRECTORY, "sub");
    make(sub, KIND_ITEM, "inner");
    make(root, KIND_ITEM, "a");
    make(root, KIND_ITEM, "#x");
    make(root, KIND_LINK, "lnk", "sub\\inner");
    make(root, KIND_LINK, "loop", "loop");
    make(root, KIND_LINK, "empty", "");
    make(sub, KIND_LINK, "up", "\\a");
    // Start from a tree that holds only the root, as after an open.
    treedel(os_, root->child, 1);
    ASSERT_EQ(rlsall(os_), ST_OK);
  }
  void TearDown() override {
    if (os_ != nullptr && os_->store->root != nullptr) treedel(os_, os_->store->root, 0);
    store_test::TearDown();
  }
  open_node* make(open_node* directory, std::uint8_t kind, const std::string& name, const std::string& target = "") {
    std::vector<std::uint8_t> im(IMAGE_WITH_TEXTS, 0);
    im[IMAGE_VERSION] = 1;
    im[IMAGE_KIND] = kind;
    set_texts(im.data(), name.data(), static_cast<std::uint8_t>(name.size()), "", 0, "", 0);
    kiv::store_u32(im.data(), static_cast<std::uint32_t>(target.size()));
    std::memcpy(im.data() + IMAGE_INLINE, target.data(), target.size());
    open_node* n = directory;
    if (directory != nullptr) {
      std::uint16_t slot = 0;
      std::uint8_t* found = nullptr;
      EXPECT_EQ(pathlup(os_, name.data(), static_cast<std::int32_t>(name.size()), directory, &slot, &found), ST_IS_NOT_FOUND);
    }
    EXPECT_EQ(treeadd(os_, im.data(), &n), ST_OK);
    if (directory == nullptr) n->parent = n;
    EXPECT_EQ(diradd(os_, n), ST_OK) << name;
    return n;
  }
  // Resolves path from start (null: the root); answers the status and the
  // path of the node reached.
  std::pair<status_t, std::string> resolve(const std::string& path, std::uint32_t kind = KIND_ITEM,
                                           std::uint32_t flags = PATH_READ, open_node* start = nullptr) {
    open_node* node = start != nullptr ? start : os_->store->root;
    const char* text = path.c_str();
    std::int32_t length = static_cast<std::int32_t>(path.size()), number = 0;
    status_t st = pathprs(&token_, &text, &length, &number, kind, flags, &node);
    EXPECT_EQ(rlsall(os_), ST_OK);
    return {st, node_path(os_, node)};
  }
  item_token token_{};
};

TEST_F(paths_test, path_grammar) {
  struct row {
    std::string path;
    status_t status;
    std::string reached;
  };
  for (const row& c : {row{"\\", ST_OK, "\\"}, row{"a", ST_OK, "\\a"}, row{"\\a", ST_OK, "\\a"},
                       row{"sub\\inner", ST_OK, "\\sub\\inner"}, row{"\\SUB\\Inner  ", ST_OK, "\\sub\\inner"},
                       row{"sub\\", ST_IS_BAD_PATH, "\\"}, row{"a\\inner", ST_IS_BAD_PATH, "\\"},
                       row{"sub\\\\a", ST_OK, "\\a"}, row{"nothere", ST_IS_NOT_FOUND, "\\"},
                       // A missing inner component fails even when an empty one follows.
                       row{"nothere\\\\a", ST_IS_NOT_FOUND, "\\"}, row{"#x", ST_OK, "\\#x"}}) {
    auto [status, reached] = resolve(c.path, KIND_ITEM, PATH_READ | PATH_GENERATIONS);
    EXPECT_EQ(status, c.status) << c.path;
    if (!st_failed(c.status)) {
      EXPECT_EQ(reached, c.reached) << c.path;
    }
  }
  // Two leading separators start at the parent of the starting directory.
  open_node* sub = nullptr;
  for (open_node* c = os_->store->root->child; c != nullptr; c = c->next)
    if (node_path(os_, c) == "\\sub") sub = c;
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(resolve("\\\\a", KIND_ITEM, PATH_READ, sub).second, "\\a");
  EXPECT_EQ(resolve("inner", KIND_ITEM, PATH_READ, sub).second, "\\sub\\inner");
  // A generation number for an entry that is not a numbered directory; a
  // missing entry is missing whatever the number.
  EXPECT_EQ(resolve("sub#3", KIND_ITEM, PATH_READ | PATH_GENERATIONS).first, ST_IS_NO_GENERATION);
  EXPECT_EQ(resolve("abc#3", KIND_ITEM, PATH_READ | PATH_GENERATIONS).first, ST_IS_NOT_FOUND);
}

TEST_F(paths_test, links_are_followed_or_opened_as_links) {
  EXPECT_EQ(resolve("lnk").second, "\\sub\\inner");
  EXPECT_EQ(resolve("lnk", KIND_LINK).second, "\\lnk");
  auto [status, reached] = resolve("lnk", KIND_LINK, PATH_READ | PATH_LINK_TEXT);
  EXPECT_EQ(status, ST_OK);
  EXPECT_EQ(std::string(os_->link_buffer), "sub\\inner");
  EXPECT_EQ(resolve("sub\\up").second, "\\a");  // a target from the root
  EXPECT_EQ(resolve("empty").first, ST_IS_EMPTY_LINK);
  // A link to itself stops at the depth bound instead of recursing forever.
  EXPECT_EQ(resolve("loop").first, ST_IS_LINK_TOO_DEEP);
}

// A link whose stored form cannot be right gives a status when followed or
// read as a link, never a crash or a read past its bytes.
TEST_F(paths_test, damaged_link_contents_give_a_status) {
  struct row {
    const char* what;
    std::uint16_t flags;
    std::uint32_t length;
    std::vector<std::uint8_t> inline_bytes;
  };
  const row rows[] = {
      {"chunk inline of length 0", FLAG_COMPRESSED | FLAG_CHUNK_INLINE, 400, {0, 0}},
      {"chunk inline past the inline area", FLAG_COMPRESSED | FLAG_CHUNK_INLINE, 400, {0xff, 0x7f, 1, 2}},
      {"page list counting past its end", FLAG_LIST_INLINE, 5000, {0, 0, 0, 0, 0xff, 0xff, 0, 0}},
      {"page list naming page 1", FLAG_LIST_INLINE, 5000, {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {"one piece on page 0", 0, 400, {0, 0, 0, 0, 1, 0}},
      {"compressed stream without pieces", FLAG_COMPRESSED, 400, {}},
  };
  open_node* root = os_->store->root;
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    std::string name = "bad" + std::to_string(&c - rows);
    open_node* n = make(root, KIND_LINK, name);
    std::uint8_t* im = n->image;
    kiv::store_u16(im + IMAGE_FLAGS, c.flags);
    kiv::store_u32(im + IMAGE_LENGTH, c.length);
    kiv::store_u32(im + IMAGE_STORED, c.length);
    std::memset(im + IMAGE_INLINE, 0, INLINE_SIZE);
    if (!c.inline_bytes.empty()) std::memcpy(im + IMAGE_INLINE, c.inline_bytes.data(), c.inline_bytes.size());
    ASSERT_EQ(rlsall(os_), ST_OK);
    EXPECT_TRUE(st_failed(resolve(name).first));
    EXPECT_TRUE(st_failed(resolve(name, KIND_LINK, PATH_READ | PATH_LINK_TEXT).first));
    EXPECT_EQ(link_text(os_, im), resolve(name, KIND_LINK, PATH_READ | PATH_LINK_TEXT).first);
    ASSERT_EQ(rlsall(os_), ST_OK);
  }
}

TEST_F(paths_test, failures_name_the_path_in_the_message_values) {
  EXPECT_EQ(resolve("sub\\nothere").first, ST_IS_NOT_FOUND);
  auto& m = host().area<platform::message_state>();
  ASSERT_EQ(m.substitutions.size(), 1u);
  EXPECT_EQ(m.substitutions[0], "Item \\sub\\nothere");
  // Creating: not found is the expected answer and sets no values.
  m.substitutions.clear();
  EXPECT_EQ(resolve("sub\\new", KIND_ITEM, PATH_WRITE).first, ST_IS_NOT_FOUND);
  EXPECT_TRUE(m.substitutions.empty());
  EXPECT_EQ(pathsub(os_, 0, nullptr, nullptr, 0, nullptr, 0, 0, 0), ST_OK);
  EXPECT_EQ(m.substitutions[0], "Item store TESTLIB.STORE");
}

}  // namespace
