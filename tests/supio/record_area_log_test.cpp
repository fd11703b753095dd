// Record-area logging and rewrite counters of in-place changes to slotted
// pages: yzrurec and yzrdrec on a hand-built page, the stand-in's yzrrach
// recording what it was told.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/record_blocks.h"
#include "platform/storage/storage_engine_close.h"
#include "runtime/support/bytes.h"
#include "supio/records.h"
#include "tests/support/host_fixture.h"

namespace {

constexpr std::uint32_t FREE = 300;      // free bytes of the page (+12)
constexpr std::uint32_t AT = 200;        // slot 1's (and 2's) record offset
constexpr std::uint32_t LENGTH = 16;     // stored length of every slot
constexpr std::uint32_t PAGE_NO = 7;

class record_area_log_test : public host_test {
 protected:
  void build(std::uint32_t options, std::uint8_t flags_b) {
    page_.fill(0);
    kiv::store_u32(page_.data() + 12, FREE);
    page_[17] = flags_b;
    for (int slot = 1; slot <= 2; ++slot) {
      std::uint8_t* e = page_.data() + 24 + 12 * (slot - 1);
      kiv::store_u32(e, AT + LENGTH * (slot - 1));
      kiv::store_u32(e + 4, LENGTH);
      e[8] = 0x02;
    }
    shared_ = host::member_shared_block{};
    shared_.options = options;
    member_counts_ = open_counts_ = host::change_counters{};
    member_counts_.rewrites = 10;
    open_counts_.rewrites = 3;
    shared_.changes = &member_counts_;
    h_ = host::record_layer_handle{};
    h_.shared = &shared_;
    h_.changes = &open_counts_;
    calls().area_changes.clear();
    calls().answers.clear();
  }
  // One log entry for page PAGE_NO with the free count before the change
  // (the free-space entry's 12 bytes added on pages that keep one), or none.
  void expect_logged(bool logged, std::uint8_t flags_b) {
    if (!logged) {
      EXPECT_TRUE(calls().area_changes.empty());
      return;
    }
    ASSERT_EQ(calls().area_changes.size(), 1u);
    EXPECT_EQ(calls().area_changes[0].first, PAGE_NO);
    EXPECT_EQ(calls().area_changes[0].second, static_cast<std::int32_t>(FREE + ((flags_b & 0x10) != 0 ? 12 : 0)));
  }
  platform::engine_close_calls& calls() { return platform::engine_close_record(host()); }

  std::array<std::uint8_t, 512> page_{};
  host::member_shared_block shared_{};
  host::record_layer_handle h_{};
  host::change_counters member_counts_{}, open_counts_{};
};

TEST_F(record_area_log_test, rewrite_logs_free_count_before_and_counts_rewrites) {
  struct rewrite_case {
    const char* what;
    std::uint32_t options;
    std::uint8_t flags_b;
    std::uint32_t page;
    std::uint16_t slot;
    status_t answer;  // yzrrach's answer
    bool logged;
    status_t result;
    std::uint32_t counted;  // rise of both rewrite counters
  };
  const status_t refused = static_cast<status_t>(0x8000f00d);
  const rewrite_case cases[] = {
      {"no logging", 0, 0x00, PAGE_NO, 2, ST_OK, false, ST_OK, 1},
      {"no logging, answer ignored", 0, 0x00, PAGE_NO, 2, refused, false, ST_OK, 1},
      {"logging", host::MO_LOGGED_AREAS, 0x00, PAGE_NO, 2, ST_OK, true, ST_OK, 1},
      {"logging, free-space entry", host::MO_LOGGED_AREAS, 0x10, PAGE_NO, 1, ST_OK, true, ST_OK, 1},
      {"member header record", host::MO_LOGGED_AREAS, 0x00, 1, 1, ST_OK, true, ST_OK, 0},
      {"page 1 other slot", 0, 0x00, 1, 2, ST_OK, false, ST_OK, 1},
      {"log refused ends", host::MO_LOGGED_AREAS, 0x10, PAGE_NO, 2, refused, true, refused, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    build(c.options, c.flags_b);
    if (c.answer != ST_OK) calls().answers["yzrrach"] = c.answer;
    std::vector<std::uint8_t> r(LENGTH);
    for (std::uint32_t i = 0; i < LENGTH; ++i) r[i] = static_cast<std::uint8_t>(0xa0 + i);
    const host::record_id id{c.page, c.slot, 0, 0};
    EXPECT_EQ(recs::yzrurec(&h_, &id, LENGTH, 5, page_.data(), r.data(), PAGE_NO), c.result);
    // The record is rewritten in place whatever the log says.
    EXPECT_EQ(std::memcmp(page_.data() + AT + LENGTH * (c.slot - 1u), r.data(), LENGTH), 0);
    EXPECT_EQ(page_[24 + 12 * (c.slot - 1) + 8] & 0x04, 0x04);
    expect_logged(c.logged, c.flags_b);
    EXPECT_EQ(member_counts_.rewrites, 10 + c.counted);
    EXPECT_EQ(open_counts_.rewrites, 3 + c.counted);
  }
  // Without counter blocks the rewrite still succeeds.
  build(0, 0);
  shared_.changes = nullptr;
  h_.changes = nullptr;
  std::vector<std::uint8_t> r(LENGTH, 0x5a);
  const host::record_id id{PAGE_NO, 2, 0, 0};
  EXPECT_EQ(recs::yzrurec(&h_, &id, LENGTH, -1, page_.data(), r.data(), PAGE_NO), ST_OK);
  EXPECT_EQ(page_[24 + 12 + 8] & 0x04, 0);
}

TEST_F(record_area_log_test, delete_logs_free_count_before_and_answers_the_log) {
  struct delete_case {
    const char* what;
    std::uint32_t options;
    std::uint8_t flags_b;
    status_t answer;
    bool logged;
  };
  const status_t refused = static_cast<status_t>(0x8000f00d);
  const delete_case cases[] = {
      {"no logging", 0, 0x10, refused, false},
      {"logging", host::MO_LOGGED_AREAS, 0x00, ST_OK, true},
      {"logging, free-space entry", host::MO_LOGGED_AREAS, 0x10, ST_OK, true},
      {"log refused is the result", host::MO_LOGGED_AREAS, 0x00, refused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    build(c.options, c.flags_b);
    if (c.answer != ST_OK) calls().answers["yzrrach"] = c.answer;
    std::uint8_t* e = page_.data() + 24 + 12;
    EXPECT_EQ(recs::yzrdrec(page_.data(), e, PAGE_NO, &h_), c.logged ? c.answer : ST_OK);
    // The entry is freed either way: deleted (0x01), its length back in the
    // page's free bytes, the second-state flag turned into 0x08.
    EXPECT_EQ(kiv::load_u32(page_.data() + 12), FREE + LENGTH);
    EXPECT_EQ(e[8], 0x01 | 0x08);
    expect_logged(c.logged, c.flags_b);
    // A delete is no rewrite.
    EXPECT_EQ(member_counts_.rewrites, 10u);
    EXPECT_EQ(open_counts_.rewrites, 3u);
  }
}

}  // namespace
