// Compressed records that grow: an update that needs more than the
// contiguous free area of its page compacts the page when deleted records
// make the room, and moves the record when the page has no room left; every
// update of a live record succeeds and reads back, by id, in sequence and
// by number, also after a reopen. Expected records are built from a seed,
// never from the code's own output.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/storage/record_compression.h"
#include "platform/storage/storage_engine_close.h"
#include "runtime/support/bytes.h"
#include "tests/supio/records_fixture.h"

namespace {

class compressed_growth_test : public records_test {
 protected:
  void SetUp() override {
    records_test::SetUp();
    ASSERT_EQ(platform::make_compressed_member(m_), ST_OK);
  }

  // Record i: compresses well (fill_record); noisy(i): does not compress.
  std::vector<std::uint8_t> plain(int i) {
    std::vector<std::uint8_t> r(RECORD);
    fill_record(r.data(), i);
    return r;
  }
  static std::vector<std::uint8_t> noisy(int i) {
    std::vector<std::uint8_t> r(RECORD);
    for (std::uint32_t k = 0; k < RECORD; ++k) r[k] = static_cast<std::uint8_t>(k * 37 + 11 + i * 101);
    double x = i;
    std::memcpy(r.data(), &x, 8);
    return r;
  }
  long moves() {
    const auto& calls = platform::engine_close_record(host()).calls;
    return std::count(calls.begin(), calls.end(), std::string("yzrragu"));
  }
  std::vector<host::record_id> ids_;
  void add_kept(int n) {
    for (int i = 1; i <= n; ++i) {
      ASSERT_EQ(add(i), ST_OK) << i;
      ids_.push_back(handle()->current);
    }
  }
  status_t read_id(const host::record_id& id, std::vector<std::uint8_t>* out = nullptr) {
    std::uint8_t be[8];
    recs::to_caller(id, be);
    auto q = request(host::GET_BY_ID);
    q.id_in = be;
    status_t st = recs::e7oget(&q);
    if (st == ST_OK && out != nullptr) out->assign(q.record, q.record + RECORD);
    return st;
  }
  status_t update(int i, const std::vector<std::uint8_t>& r) {
    status_t st = read_id(ids_[static_cast<std::size_t>(i - 1)]);
    if (st != ST_OK) return st;
    return recs::yzrupdt(handle(), r.data(), RECORD);
  }
  // Every record, by id, in sequence and by number, against want (by the
  // add's order; an empty record is a deleted one). The member stays sound.
  void expect_records(const std::vector<std::vector<std::uint8_t>>& want) {
    std::vector<std::vector<std::uint8_t>> live;
    for (std::size_t i = 0; i < want.size(); ++i) {
      std::vector<std::uint8_t> got;
      if (want[i].empty()) {
        EXPECT_EQ(read_id(ids_[i], &got), host::SE_DELETED_RECORD) << i + 1;
        continue;
      }
      ASSERT_EQ(read_id(ids_[i], &got), ST_OK) << i + 1;
      EXPECT_EQ(got, want[i]) << i + 1;
      live.push_back(want[i]);
    }
    std::vector<std::vector<std::uint8_t>> seq;
    for (auto q = request(host::GET_FIRST); recs::e7oget(&q) == ST_OK; q = request(host::GET_NEXT))
      seq.emplace_back(q.record, q.record + RECORD);
    EXPECT_EQ(seq, live);
    // Deleted records keep their numbers: the count holds them too.
    EXPECT_EQ(shared()->record_count - shared()->deleted_count, live.size());
    EXPECT_EQ(shared()->record_count, want.size());
    EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u);
    // Numbers are the adds' order while nothing is deleted.
    if (live.size() != want.size()) return;
    for (std::size_t i = 0; i < want.size(); ++i) {
      auto q = request(host::GET_BY_NUMBER);
      q.number = static_cast<std::int32_t>(i + 1);
      ASSERT_EQ(recs::e7oget(&q), ST_OK) << i + 1;
      EXPECT_EQ(std::vector<std::uint8_t>(q.record, q.record + RECORD), want[i]) << i + 1;
    }
  }
};

// Every record of the member grows from its compressed form to a plain one:
// the first updates on a page use its free area, the later ones move.
// Moved records change, move again and are deleted like any other.
TEST_F(compressed_growth_test, every_record_grows_and_reads_back) {
  add_kept(60);
  std::vector<std::vector<std::uint8_t>> want;
  for (int i = 1; i <= 60; ++i) want.push_back(plain(i));
  for (int i = 1; i <= 60; ++i) {
    want[static_cast<std::size_t>(i - 1)] = noisy(1000 + i);
    ASSERT_EQ(update(i, want[static_cast<std::size_t>(i - 1)]), ST_OK) << i;
  }
  EXPECT_GT(moves(), 0);
  expect_records(want);
  reopen(true);
  expect_records(want);

  // A moved record changes again (shorter, then longer again), and a
  // moved record and a record in place are deleted.
  for (int i : {3, 4, 59}) {
    want[static_cast<std::size_t>(i - 1)] = i == 4 ? noisy(4000) : plain(3000 + i);
    ASSERT_EQ(update(i, want[static_cast<std::size_t>(i - 1)]), ST_OK) << i;
  }
  for (int i : {5, 1}) {
    ASSERT_EQ(read_id(ids_[static_cast<std::size_t>(i - 1)]), ST_OK);
    ASSERT_EQ(recs::yzrdlet(handle()), ST_OK) << i;
    want[static_cast<std::size_t>(i - 1)].clear();
  }
  expect_records(want);
  reopen(true);
  expect_records(want);
}

// Deleted records on the page make the room a growing record needs: the
// page is compacted and the record stays in its slot.
TEST_F(compressed_growth_test, deleted_records_make_room_on_their_page) {
  add_kept(80);
  // The records of the first page, which is full.
  int k = 0;
  while (ids_[static_cast<std::size_t>(k)].page == ids_[0].page) ++k;
  ASSERT_GT(k, 6);
  std::vector<std::vector<std::uint8_t>> want;
  for (int i = 1; i <= 80; ++i) want.push_back(plain(i));
  // The page's reserve goes to record 2, then records 3 to k - 1 go.
  want[1] = noisy(2);
  ASSERT_EQ(update(2, want[1]), ST_OK);
  for (int i = 3; i < k; ++i) {
    ASSERT_EQ(read_id(ids_[static_cast<std::size_t>(i - 1)]), ST_OK);
    ASSERT_EQ(recs::yzrdlet(handle()), ST_OK);
    want[static_cast<std::size_t>(i - 1)].clear();
  }
  const long moved_before = moves();
  for (int i : {1, k}) {
    want[static_cast<std::size_t>(i - 1)] = noisy(i);
    ASSERT_EQ(update(i, want[static_cast<std::size_t>(i - 1)]), ST_OK) << i;
  }
  EXPECT_EQ(moves(), moved_before) << "no record moved";
  expect_records(want);
}

}  // namespace
