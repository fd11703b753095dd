// Links through the ysetbl routines: following a link under its item read
// lock, and describing a link token's own target.
#include <gtest/gtest.h>

#include <string>

#include "host/item_store_records.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/tasks.h"
#include "tests/itemstore/routines_fixture.h"

using namespace pages;

namespace {

class links_test : public routines_test {
 protected:
  status_t make_link(item_token* dir, const std::string& name, const std::string& target) {
    item_token* t = nullptr;
    status_t st = yseopen(dir, &t, name.data(), static_cast<std::int32_t>(name.size()), nullptr, KIND_LINK,
                          OF_WRITE, nullptr);
    if (st_failed(st)) return st;
    if (!target.empty()) st = ysewrit(t, "*S", static_cast<std::int32_t>(target.size()), target.data());
    status_t closed = yseclos(t, 0);
    return st_failed(st) ? st : closed;
  }
  item_token* open_link(item_token* dir, const std::string& name, std::uint32_t flags) {
    item_token* t = nullptr;
    EXPECT_EQ(yseopen(dir, &t, name.data(), static_cast<std::int32_t>(name.size()), nullptr, KIND_LINK, flags,
                      nullptr),
              ST_OK);
    return t;
  }
  static std::string text(const char* p, std::uint32_t n) {
    return p != nullptr ? std::string(p, n) : "<null>";
  }
};

// A link that another task holds for rewriting (8) or for an attribute
// change or move (16) cannot be followed meanwhile: the follower gets the
// "in use" status a read open of the locked entry gets. The holder's own
// task follows it, and once the lock is gone anyone does.
TEST_F(links_test, a_link_locked_by_another_task_cannot_be_followed) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(put(root, "d\\target", "t"), ST_OK);
  ASSERT_EQ(make_link(root, "ln", "d\\target"), ST_OK);
  for (std::uint32_t mode : {OF_UPDATE, 0x4000u}) {
    SCOPED_TRACE(mode);
    // The holder: an update open (level 8), or a token without a lock of its
    // own plus the attribute lock (level 16).
    item_token* holder = open_link(root, "ln", mode == OF_UPDATE ? OF_UPDATE : OF_READ | OF_NO_LOCK);
    ASSERT_NE(holder, nullptr);
    void* attribute_lock = nullptr;
    if (mode != OF_UPDATE) {
      ASSERT_EQ(getlock(root->os, holder->node, mode, current_owner(), &attribute_lock, nullptr), ST_OK);
    }
    EXPECT_EQ(get(root, "ln"), "t");  // one owner never conflicts with itself
    status_t followed = 0, described = 0, read_open = 0;
    platform::run_task("follower", [&] {
      get(root, "ln", &followed);
      host::item_information_record r{};
      described = yseinfo(root, &r, "ln", 2, 0, 0, 0x10);
      item_token* t = nullptr;
      read_open = yseopen(root, &t, "ln", 2, nullptr, KIND_LINK, OF_READ, nullptr);
      if (t != nullptr) yseclos(t, 0);
    });
    EXPECT_EQ(followed, ST_IS_IN_USE);
    EXPECT_EQ(described, ST_IS_IN_USE);
    EXPECT_EQ(read_open, ST_IS_IN_USE);
    rlslock(root->os, attribute_lock);
    ASSERT_EQ(yseclos(holder, 0), ST_OK);
    platform::run_task("follower", [&] { EXPECT_EQ(get(root, "ln"), "t"); });
  }
  EXPECT_EQ(check(root), std::vector<std::string>{});
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

// Following a link, with success or failure, leaves no lock behind: another
// task can take the link for writing afterwards (a lingering read lock of a
// different owner would refuse it, and the fixture's end-of-test check would
// find it).
TEST_F(links_test, following_a_link_leaves_no_lock_behind) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(put(root, "target", "t"), ST_OK);
  ASSERT_EQ(make_link(root, "ln", "target"), ST_OK);
  ASSERT_EQ(make_link(root, "gone", "missing"), ST_OK);
  ASSERT_EQ(make_link(root, "empty", ""), ST_OK);
  ASSERT_EQ(make_link(root, "loop", "loop"), ST_OK);
  // A target longer than the inline area, stored as a stream: into d and
  // back up again and again, then to the target.
  ASSERT_EQ(put(root, "d\\x", "x"), ST_OK);
  std::string long_target;
  while (long_target.size() <= 600) long_target += "d\\\\";
  ASSERT_EQ(make_link(root, "long", long_target + "target"), ST_OK);
  // Tokens without locks keep the links' nodes open, so that each follow
  // takes the link's lock.
  std::vector<item_token*> keep;
  for (const char* name : {"ln", "gone", "empty", "loop", "long"})
    keep.push_back(open_link(root, name, OF_READ | OF_NO_LOCK));
  struct row {
    const char* path;
    status_t status;
  };
  for (const row& c : {row{"ln", ST_OK}, row{"gone", ST_IS_NOT_FOUND}, row{"empty", ST_IS_EMPTY_LINK},
                       row{"loop", ST_IS_LINK_TOO_DEEP}, row{"long", ST_OK}}) {
    status_t st = 0;
    std::string got = get(root, c.path, &st);
    EXPECT_EQ(st, c.status) << c.path;
    if (c.status == ST_OK) {
      EXPECT_EQ(got, "t") << c.path;
    }
    host::item_information_record r{};
    EXPECT_EQ(yseinfo(root, &r, c.path, -1, 0, 0, 0x10), ST_OK) << c.path;
    status_t taken = 0;
    platform::run_task("writer", [&] {
      item_token* t = nullptr;
      taken = yseopen(root, &t, c.path, -1, nullptr, KIND_LINK, OF_UPDATE, nullptr);
      if (t != nullptr) yseclos(t, 0);
    });
    EXPECT_EQ(taken, ST_OK) << c.path;
  }
  for (item_token* t : keep) EXPECT_EQ(yseclos(t, 0), ST_OK);
  EXPECT_EQ(check(root), std::vector<std::string>{});
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

// A link token described without a name gives its own target (inline, or a
// piece when longer than the inline area), as a named description does; a
// token on anything else gives none, whatever an earlier request left.
TEST_F(links_test, a_link_token_described_without_a_name_gives_its_target) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  std::string long_target;
  for (int i = 0; long_target.size() <= 300; ++i) long_target += "dir" + std::to_string(i) + "\\";
  long_target += "end";
  ASSERT_EQ(make_link(root, "short", "a\\b"), ST_OK);
  ASSERT_EQ(make_link(root, "long", long_target), ST_OK);
  ASSERT_EQ(put(root, "item", "i"), ST_OK);
  struct row {
    const char* name;
    std::uint32_t kind;
    std::string target;
  };
  for (const row& c : {row{"short", KIND_LINK, "a\\b"}, row{"long", KIND_LINK, long_target},
                       row{"item", KIND_ITEM, "<null>"}, row{"short", KIND_LINK, "a\\b"}}) {
    for (std::int32_t no_name : {0, -1}) {
      SCOPED_TRACE(std::string(c.name) + (no_name == 0 ? " null" : " empty"));
      item_token* t = nullptr;
      ASSERT_EQ(yseopen(root, &t, c.name, -1, nullptr, c.kind, OF_READ, nullptr), ST_OK);
      host::item_information_record r{};
      r.link = "stale";
      r.link_length = 5;
      EXPECT_EQ(yseinfo(t, &r, no_name == 0 ? nullptr : "", no_name, 0, 0, 0x10), ST_OK);
      EXPECT_EQ(text(r.link, r.link_length), c.target);
      if (c.kind != KIND_LINK) {
        EXPECT_EQ(r.link_length, 0u);
      }
      // Named from the root, a link gives the same target.
      if (c.kind == KIND_LINK) {
        host::item_information_record named{};
        ASSERT_EQ(yseinfo(root, &named, c.name, -1, 0, 0, 0x10), ST_OK);
        EXPECT_EQ(text(named.link, named.link_length), c.target);
      }
      EXPECT_EQ(yseclos(t, 0), ST_OK);
    }
  }
  EXPECT_EQ(check(root), std::vector<std::string>{});
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

}  // namespace
