// The front end's lock refusal and the many-record put at the count limit
// of a member without indexes.
#include "tests/supio/records_fixture.h"

namespace {

class front_end_test : public records_test {
 protected:
  host::many_record_request many(std::int32_t kind) {
    host::many_record_request q{};
    q.open = &m_->open;
    q.kind = kind;
    return q;
  }
  status_t put(int first, std::int64_t& count) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(count) * RECORD);
    for (int i = 0; i < count; ++i) fill_record(buffer.data() + static_cast<std::size_t>(i) * RECORD, first + i);
    auto q = many(0);
    q.address = buffer.data();
    q.count = count;
    status_t st = recs::e7opmny(&q);
    count = q.count;
    return st;
  }
  std::vector<double> read_all() {
    std::vector<double> seen;
    auto q = request(host::GET_SEQUENCE);
    while (recs::e7oget(&q) == ST_OK) seen.push_back(x_of(q.record));
    return seen;
  }
};

// A lock whose status word says "refused", with or without the failure
// bit, fails the add with the refusal, and the lock is given back: it is
// free afterwards and the next add takes it.
TEST_F(front_end_test, a_refused_member_lock_fails_the_add_and_is_given_back) {
  ASSERT_EQ(shared()->member_lock.kind, LOCK_KIND);
  add_records(3);
  const std::uint32_t refusals[] = {0x3010u, 0x80003010u};
  for (std::uint32_t refusal : refusals) {
    const std::uint32_t before = shared()->record_count;
    shared()->member_lock.status = refusal;
    EXPECT_EQ(add(100), host::RS_LOCK_REFUSED) << std::hex << refusal;
    EXPECT_EQ(shared()->member_lock.owner, nullptr) << std::hex << refusal;
    EXPECT_EQ(shared()->record_count, before);
    shared()->member_lock.status = 0;
    ASSERT_EQ(add(4), ST_OK) << std::hex << refusal;
    ASSERT_EQ(add(5), ST_OK) << std::hex << refusal;
    EXPECT_EQ(shared()->member_lock.owner, nullptr);
    EXPECT_EQ(shared()->record_count, before + 2);
  }
}

// Meeting the count limit of a member without indexes keeps the count and
// the numbering (as a single add does, which turns the count unknown only
// when it passes the limit); the next put passes it and every record stays.
TEST_F(front_end_test, a_put_that_meets_the_count_limit_keeps_the_count_until_one_passes_it) {
  m_->engine.transfer_flags = host::EF_MANY;
  auto q = many(host::MANY_QUALIFY);
  ASSERT_EQ(recs::e7opmny(&q), ST_OK);
  handle()->count_limit = 50;
  const std::uint32_t numbering = shared()->options & host::MO_NUMBERING;
  std::int64_t count = 50;
  ASSERT_EQ(put(1, count), ST_OK);
  EXPECT_EQ(shared()->record_count, 50u);
  EXPECT_EQ(shared()->options & host::MO_NUMBERING, numbering);
  count = 10;
  ASSERT_EQ(put(51, count), ST_OK);
  EXPECT_EQ(shared()->record_count, host::UNKNOWN_COUNT);
  reopen(false);
  std::vector<double> seen = read_all();
  ASSERT_EQ(seen.size(), 60u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<double>(i + 1));
}

std::int32_t every_record(where_node*, const void*, where_node*) { return 1; }

// A filtered many-record get on a handle that has no work map answers "no
// memory" instead of writing the page's map through a null pointer; with
// the map back the same get hands out the records.
TEST_F(front_end_test, a_filtered_many_record_get_without_a_work_map_answers_no_memory) {
  add_records(10);
  reopen(false);
  use_where(&every_record, false);
  m_->engine.transfer_flags = host::EF_MANY;
  auto qualify = many(host::MANY_QUALIFY);
  ASSERT_EQ(recs::e7ogmny(&qualify), ST_OK);
  std::uint8_t* map = handle()->work_map;
  handle()->work_map = nullptr;
  auto q = many(host::GET_FIRST);
  EXPECT_EQ(recs::e7ogmny(&q), ST_NO_MEMORY);
  EXPECT_EQ(q.address, nullptr);
  EXPECT_EQ(q.count, 0);
  handle()->work_map = map;
  q = many(host::GET_FIRST);
  ASSERT_EQ(recs::e7ogmny(&q), ST_OK);
  EXPECT_EQ(q.count, 10);
  EXPECT_EQ(x_of(q.address), 1.0);
  end_where();
}

}  // namespace
