// Randomized segments over many pages: allocations, frees and truncations of
// both space classes, with contents and the whole-file invariants checked as
// it goes and after a close and reopen.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "itemstore/free_space.h"
#include "itemstore/pins.h"
#include "itemstore/slotted_pages.h"
#include "tests/itemstore/store_fixture.h"
#include "runtime/support/bytes.h"
#include "host/block_records.h"

using namespace pages;

namespace {

// What the test expects of one live segment. The class is kept because getspc and retspc need it
// again when the segment is changed, and the size of bytes is the expected length.
struct held {
  int cls;
  std::uint32_t page;
  std::uint16_t slot;
  std::vector<std::uint8_t> bytes;
};

class random_pages_test : public store_test {};

// Copies a segment out of its pool block and gives the block back. The copy is cut at the expected
// size, so a shorter segment fails the caller's comparison while extra stored bytes are ignored.
// The size given back is at least 4, which matters for a segment truncated to 0 bytes.
std::vector<std::uint8_t> read_back(open_store* os, const held& h) {
  std::uint8_t* b = nullptr;
  std::uint32_t length = 0;
  EXPECT_EQ(readseg(os, &b, &length, h.page, h.slot), ST_OK);
  std::vector<std::uint8_t> out(b, b + std::min<std::size_t>(length, h.bytes.size()));
  pool_put(os->pool, b, std::max<std::uint32_t>(length, 4));
  return out;
}

TEST_F(random_pages_test, segments_survive_churn_and_the_tables_stay_sound) {
  for (std::uint32_t P : {1024u, 4096u}) {
    os_ = open_store_file(P, true);
    ASSERT_NE(os_, nullptr);
    // The page size is the seed, so each size has its own repeatable sequence.
    std::mt19937 random(P);
    std::vector<held> live;
    for (int step = 0; step < 1500; ++step) {
      // 0 to 5 allocate, 6 to 8 free and 9 truncates, so the live set tends to grow.
      int action = static_cast<int>(random() % 10);
      if (action < 6 || live.empty()) {
        int cls = 1 + static_cast<int>(random() % 2);
        // About one size in four is drawn from up to half a page, 512 bytes for P = 1024; the
        // others stay within 120.
        std::uint32_t size = 1 + random() % (random() % 4 == 0 ? P / 2 : 120);
        std::uint32_t page = 0;
        page_record* r = nullptr;
        // With page 0 and a size, getspc chooses the page; the branch below passes a known page
        // and size 0 to get that page back.
        ASSERT_EQ(getspc(os_, cls, size, &page, &r), ST_OK);
        std::uint8_t* at = nullptr;
        std::uint16_t slot = 0;
        ASSERT_EQ(getpseg(os_, 0, size, r, &at, &slot), ST_OK) << step;
        held h{cls, page, slot, std::vector<std::uint8_t>(size)};
        for (auto& b : h.bytes) b = static_cast<std::uint8_t>(random());
        std::memcpy(at, h.bytes.data(), size);
        drtypag(os_, r);
        ASSERT_EQ(retspc(os_, cls, r), ST_OK);
        live.push_back(std::move(h));
      } else {
        std::size_t i = random() % live.size();
        held& h = live[i];
        // Copied because h refers into live, and the erase below ends that reference before retspc
        // needs the class.
        int cls = h.cls;
        std::uint32_t page = h.page;
        page_record* r = nullptr;
        ASSERT_EQ(getspc(os_, h.cls, 0, &page, &r), ST_OK);
        if (action < 9) {
          ASSERT_EQ(retpseg(os_, 0, r, h.slot), ST_OK);
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          // Halving rounds down, so 7 bytes keep 3 and a single byte keeps none.
          std::uint32_t keep = static_cast<std::uint32_t>(h.bytes.size() / 2);
          ASSERT_EQ(trcpseg(os_, r, h.slot, keep), ST_OK);
          h.bytes.resize(keep);
        }
        drtypag(os_, r);
        ASSERT_EQ(retspc(os_, cls, r), ST_OK);
      }
      ASSERT_EQ(rlsall(os_), ST_OK);
      // The last check in the loop is at step 1475; the later steps are covered by the one after
      // the reopen.
      if (step % 25 == 0) {
        auto problems = check_store(os_);
        ASSERT_TRUE(problems.empty()) << "step " << step << ": " << ::testing::PrintToString(problems);
        for (const held& h : live) ASSERT_EQ(read_back(os_, h), h.bytes);
      }
    }
    close_store(os_);
    os_ = open_store_file(P, false);
    ASSERT_NE(os_, nullptr);
    EXPECT_TRUE(check_store(os_).empty()) << ::testing::PrintToString(check_store(os_));
    for (const held& h : live) ASSERT_EQ(read_back(os_, h), h.bytes);
    // Free everything: every page goes back to the chain, no table lists any.
    for (const held& h : live) {
      std::uint32_t page = h.page;
      page_record* r = nullptr;
      ASSERT_EQ(getspc(os_, h.cls, 0, &page, &r), ST_OK);
      ASSERT_EQ(retpseg(os_, 0, r, h.slot), ST_OK);
      drtypag(os_, r);
      ASSERT_EQ(retspc(os_, h.cls, r), ST_OK);
      ASSERT_EQ(rlsall(os_), ST_OK);
    }
    auto problems = check_store(os_);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    close_store(os_);
    os_ = nullptr;
  }
}

}  // namespace
