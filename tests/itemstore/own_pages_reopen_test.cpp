// Directories whose parent has pages of its own, changed in a later opening
// than the one that made them: every change must find the entry it rewrites
// where the file holds it, and the store must stay whole after every step
// (checked from the file, the opening closed).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/item_store_records.h"
#include "itemstore/directories.h"
#include "itemstore/routines.h"
#include "runtime/support/bytes.h"
#include "tests/itemstore/routines_fixture.h"

using namespace pages;

namespace {

class own_pages_test : public routines_test {
 protected:
  // The model: every directory's entries, as list() shows them.
  using model = std::map<std::string, std::vector<std::string>>;

  item_token* reopen(std::uint32_t page_size, std::uint32_t mode, std::uint32_t root_flags) {
    pages::open_store* os = nullptr;
    EXPECT_EQ(open_file(mode, &os, page_size), ST_OK);
    return os == nullptr ? nullptr : open_root(os, root_flags);
  }
  // In a fresh opening: the file is whole and holds what the model says.
  void expect_store(std::uint32_t page_size, const model& m, const std::string& step) {
    item_token* root = reopen(page_size, host::STORE_INPUT, OF_READ);
    ASSERT_NE(root, nullptr) << step;
    EXPECT_EQ(check_tree(root->os), std::vector<std::string>{}) << step;
    EXPECT_EQ(check_store(root->os), std::vector<std::string>{}) << step;
    for (const auto& [path, entries] : m) EXPECT_EQ(list(root, path), entries) << step << ": " << path;
    EXPECT_EQ(yseclos(root, 0), ST_OK);
  }
  static std::string dir(int i) { return "r" + std::to_string(i); }
};

// Enough directories of one entry each that the root gets pages of its own
// and splits them; then, in a later opening each, changes inside early,
// middle and late directories (the root's entries for them are rewritten
// each time), each checked from the file.
TEST_F(own_pages_test, changes_below_a_root_with_pages_of_its_own_keep_the_store_whole_across_openings) {
  struct size_case {
    std::uint32_t page_size;
    int directories;
  };
  for (const size_case& c : {size_case{2048, 40}, size_case{4096, 60}, size_case{8192, 130}}) {
    SCOPED_TRACE("page size " + std::to_string(c.page_size));
    model m;
    std::vector<std::string> top;
    {
      item_token* root = new_store(c.page_size);
      ASSERT_NE(root, nullptr);
      for (int i = 1; i <= c.directories; ++i) {
        ASSERT_EQ(put(root, dir(i) + "\\p1", "contents of " + dir(i)), ST_OK) << i;
        m[dir(i)] = {"p1"};
        top.push_back(dir(i) + "/");
      }
      EXPECT_EQ(yseclos(root, 0), ST_OK);
    }
    std::sort(top.begin(), top.end());
    m[""] = top;
    {
      item_token* root = reopen(c.page_size, host::STORE_INPUT, OF_READ);
      ASSERT_NE(root, nullptr);
      // The fixture shows the fault only when the root has pages of its own.
      EXPECT_NE(kiv::load_u16(root->os->store->root->image + IMAGE_FLAGS) & (FLAG_LIST_INLINE | FLAG_LIST_SEGMENT), 0);
      EXPECT_EQ(yseclos(root, 0), ST_OK);
    }
    expect_store(c.page_size, m, "made");

    const int middle = c.directories / 2, last = c.directories;
    struct change {
      std::string what;
      std::function<status_t(item_token*)> run;
      std::function<void()> expect;
    };
    std::vector<change> changes = {
        {"rm r1\\p1",
         [&](item_token* r) { return ysedel(r, "r1\\p1", 5, nullptr, 0); },
         [&] { m["r1"] = {}; }},
        {"put r2\\p2",
         [&](item_token* r) { return put(r, "r2\\p2", "second"); },
         [&] { m["r2"] = {"p1", "p2"}; }},
        {"mv r3\\p1 r3\\q1",
         [&](item_token* r) {
           std::int32_t n = 0;
           return ysemove(r, "r3\\p1", 5, 0, r, "r3\\q1", 5, &n, 0);
         },
         [&] { m["r3"] = {"q1"}; }},
        {"cp " + dir(middle) + "\\p1 c1",
         [&](item_token* r) {
           std::string from = dir(middle) + "\\p1", to = dir(middle) + "\\c1";
           std::int32_t n = 0;
           return ysecopy(r, from.data(), static_cast<std::int32_t>(from.size()), 0, r, to.data(),
                          static_cast<std::int32_t>(to.size()), &n, 0);
         },
         [&] { m[dir(middle)] = {"c1", "p1"}; }},
        {"rm " + dir(last) + "\\p1",
         [&](item_token* r) {
           std::string path = dir(last) + "\\p1";
           return ysedel(r, path.data(), static_cast<std::int32_t>(path.size()), nullptr, 0);
         },
         [&] { m[dir(last)] = {}; }},
        {"rm r4 with its entry",
         [&](item_token* r) { return ysedel(r, "r4", 2, nullptr, 0); },
         [&] {
           m.erase("r4");
           m[""].erase(std::find(m[""].begin(), m[""].end(), "r4/"));
         }},
        {"rm r1",
         [&](item_token* r) { return ysedel(r, "r1", 2, nullptr, 0); },
         [&] {
           m.erase("r1");
           m[""].erase(std::find(m[""].begin(), m[""].end(), "r1/"));
         }},
    };
    for (change& ch : changes) {
      item_token* root = reopen(c.page_size, host::STORE_UPDATE, OF_UPDATE);
      ASSERT_NE(root, nullptr) << ch.what;
      EXPECT_EQ(ch.run(root), ST_OK) << ch.what;
      EXPECT_EQ(yseclos(root, 0), ST_OK) << ch.what;
      ch.expect();
      expect_store(c.page_size, m, ch.what);
    }
  }
}

}  // namespace

namespace {

// A change that would end by rewriting an entry it cannot find (here: the
// open node of r1 names a slot that is not r1's) is refused before it has
// changed anything: the file still lists what it listed, whole.
TEST_F(own_pages_test, a_change_that_cannot_rewrite_its_directorys_entry_changes_nothing) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(put(root, "r1\\p1", "one"), ST_OK);
  ASSERT_EQ(put(root, "r2\\p1", "two"), ST_OK);
  item_token* r1 = nullptr;
  ASSERT_EQ(yseopen(root, &r1, "r1", 2, nullptr, KIND_DIRECTORY, OF_READ, nullptr), ST_OK);
  const std::uint16_t slot = r1->node->entry_slot;
  r1->node->entry_slot = 0x7ff0;
  std::int32_t n = 0;
  struct refused_change {
    const char* what;
    std::function<status_t()> run;
  };
  for (const refused_change& c : std::vector<refused_change>{
           {"rm", [&] { return ysedel(root, "r1\\p1", 5, nullptr, 0); }},
           {"put", [&] { return put(root, "r1\\p2", "new"); }},
           {"mv out", [&] { return ysemove(root, "r1\\p1", 5, 0, root, "r2\\q1", 5, &n, 0); }},
           {"mv in", [&] { return ysemove(root, "r2\\p1", 5, 0, root, "r1\\q2", 5, &n, 0); }},
       })
    EXPECT_EQ(c.run(), ST_IS_DAMAGED) << c.what;
  r1->node->entry_slot = slot;
  EXPECT_EQ(yseclos(r1, 0), ST_OK);
  EXPECT_EQ(yseclos(root, 0), ST_OK);
  expect_store(4096, {{"", {"r1/", "r2/"}}, {"r1", {"p1"}}, {"r2", {"p1"}}}, "after the refused changes");
}

}  // namespace
