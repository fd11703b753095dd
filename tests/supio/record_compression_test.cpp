// Compressed members: records go through the open's compression callback
// on add and update, lie on slotted pages in their stored form, and every
// read hands out the expanded record. Expected records are built from the
// record number (fill_record), never from the code's own output.
#include <string>
#include <vector>

#include "platform/storage/compression.h"
#include "platform/storage/record_compression.h"
#include "runtime/support/bytes.h"
#include "tests/supio/records_fixture.h"

namespace {

class record_compression_test : public records_test {
 protected:
  void SetUp() override {
    records_test::SetUp();
    ASSERT_EQ(platform::make_compressed_member(m_), ST_OK);
  }
  void TearDown() override {
    platform::set_compression_no_gain(host(), false);
    records_test::TearDown();
  }

  std::vector<std::uint8_t> expected(int i) {
    std::vector<std::uint8_t> r(RECORD);
    fill_record(r.data(), i);
    return r;
  }
  static std::vector<std::uint8_t> bytes_of(const std::uint8_t* r) { return {r, r + RECORD}; }

  // Every record a sequential read delivers, by its double.
  std::vector<int> all_x() {
    std::vector<int> out;
    for (auto q = request(host::GET_FIRST); recs::e7oget(&q) == ST_OK; q = request(host::GET_NEXT)) {
      EXPECT_EQ(bytes_of(q.record), expected(static_cast<int>(x_of(q.record))));
      out.push_back(static_cast<int>(x_of(q.record)));
    }
    return out;
  }
  // Reads by number give record n (the record added n-th) and its number,
  // for every n of a member of count records; past the count is the end.
  void expect_numbers(int count) {
    for (int n = 1; n <= count; ++n) {
      auto q = request(host::GET_BY_NUMBER);
      q.number = n;
      ASSERT_EQ(recs::e7oget(&q), ST_OK) << n;
      EXPECT_EQ(bytes_of(q.record), expected(n)) << n;
      EXPECT_EQ(q.number, n);
    }
    auto q = request(host::GET_BY_NUMBER);
    q.number = count + 1;
    EXPECT_EQ(recs::e7oget(&q), host::RS_END);
  }
  // The id of the i-th record added (1-based), as the add handed it out.
  std::vector<host::record_id> ids_;
  void add_kept(int n) {
    for (int i = 1; i <= n; ++i) {
      fill_record(m_->open.record, i);
      host::record_add_request r{};
      r.open = &m_->open;
      ASSERT_EQ(recs::e7oadd(&r), ST_OK) << i;
      ids_.push_back(handle()->current);
    }
  }
  status_t read_id(const host::record_id& id, const std::uint8_t*& record) {
    std::uint8_t be[8];
    recs::to_caller(id, be);
    auto q = request(host::GET_BY_ID);
    q.id_in = be;
    status_t st = recs::e7oget(&q);
    record = q.record;
    return st;
  }
  // The slot entry of id on its page (in the shared page buffer).
  std::uint8_t* entry(const host::record_id& id, host::page_record*& r) {
    EXPECT_EQ(host::yzbread(handle()->file, static_cast<std::int32_t>(id.page), 0, &r), ST_OK);
    return r->buffer + 24 + 12 * (id.slot - 1);
  }
};

TEST_F(record_compression_test, records_are_stored_compressed_and_every_read_expands_them) {
  add_kept(70);
  std::uint64_t compressed = 0, plain = 0;
  ASSERT_EQ(platform::count_compressed(m_, compressed, plain), ST_OK);
  EXPECT_EQ(compressed, 70u);
  EXPECT_EQ(plain, 0u);
  host::page_record* r = nullptr;
  const std::uint8_t* e = entry(ids_[0], r);
  EXPECT_EQ(e[8] & 0x04, 0x04) << "slot flag: stored compressed";
  EXPECT_LT(kiv::load_u32(e + 4), RECORD) << "stored shorter than the record";
  ASSERT_EQ(host::yzbrlsp(handle()->file, r), ST_OK);

  // In sequence, by id (first, a page edge, last), first and last.
  EXPECT_EQ(all_x(), range(1, 70));
  for (int i : {1, 2, 35, 69, 70}) {
    const std::uint8_t* rec = nullptr;
    ASSERT_EQ(read_id(ids_[static_cast<std::size_t>(i - 1)], rec), ST_OK) << i;
    EXPECT_EQ(bytes_of(rec), expected(i)) << i;
  }
  auto q = request(host::GET_LAST);
  ASSERT_EQ(recs::e7oget(&q), ST_OK);
  EXPECT_EQ(bytes_of(q.record), expected(70));
  expect_numbers(70);

  // The member stays compressed across a reopen, its numbers too.
  reopen(true);
  EXPECT_TRUE(platform::compressed_member(*shared()));
  EXPECT_NE(handle()->state & host::HS_COMPRESSION, 0);
  EXPECT_EQ(all_x(), range(1, 70));
  EXPECT_EQ(shared()->record_count, 70u);
  expect_numbers(70);
  add_kept(2);  // numbering goes on after the rebuilt index
  auto last = request(host::GET_BY_NUMBER);
  last.number = 72;
  ASSERT_EQ(recs::e7oget(&last), ST_OK);
  EXPECT_EQ(bytes_of(last.record), expected(2));
  EXPECT_EQ(last.number, 72);
}

// The coder cannot shorten the record (0x1f817): it is stored as it is,
// without the compressed flag, and read back the same way.
TEST_F(record_compression_test, a_record_without_gain_is_stored_plain) {
  platform::set_compression_no_gain(host(), true);
  add_kept(3);
  platform::set_compression_no_gain(host(), false);
  add_kept(2);
  std::uint64_t compressed = 0, plain = 0;
  ASSERT_EQ(platform::count_compressed(m_, compressed, plain), ST_OK);
  EXPECT_EQ(plain, 3u);
  EXPECT_EQ(compressed, 2u);
  host::page_record* r = nullptr;
  const std::uint8_t* e = entry(ids_[0], r);
  EXPECT_EQ(e[8] & 0x04, 0);
  EXPECT_EQ(kiv::load_u32(e + 4), RECORD);
  ASSERT_EQ(host::yzbrlsp(handle()->file, r), ST_OK);
  EXPECT_EQ(all_x(), (std::vector<int>{1, 2, 3, 1, 2}));
}

TEST_F(record_compression_test, update_and_delete_work_on_compressed_records) {
  add_kept(40);
  const std::uint8_t* rec = nullptr;
  // Update record 5 with a record that compresses, then record 6 with one
  // that does not (stored plain, in more room than before).
  ASSERT_EQ(read_id(ids_[4], rec), ST_OK);
  std::vector<std::uint8_t> five = expected(500);
  ASSERT_EQ(recs::yzrupdt(handle(), five.data(), RECORD), ST_OK);
  ASSERT_EQ(read_id(ids_[5], rec), ST_OK);
  std::vector<std::uint8_t> six(RECORD);
  for (std::uint32_t k = 0; k < RECORD; ++k) six[k] = static_cast<std::uint8_t>(k * 37 + 11);
  double x = 600;
  std::memcpy(six.data(), &x, 8);
  ASSERT_EQ(recs::yzrupdt(handle(), six.data(), RECORD), ST_OK);
  ASSERT_EQ(read_id(ids_[4], rec), ST_OK);
  EXPECT_EQ(bytes_of(rec), five);
  ASSERT_EQ(read_id(ids_[5], rec), ST_OK);
  EXPECT_EQ(bytes_of(rec), six);
  // Delete record 7 and the last one.
  ASSERT_EQ(read_id(ids_[6], rec), ST_OK);
  ASSERT_EQ(recs::yzrdlet(handle()), ST_OK);
  EXPECT_EQ(read_id(ids_[6], rec), host::SE_DELETED_RECORD);
  ASSERT_EQ(read_id(ids_[39], rec), ST_OK);
  ASSERT_EQ(recs::yzrdlet(handle()), ST_OK);
  EXPECT_EQ(shared()->record_count, 40u) << "deleted records keep their numbers";
  std::vector<int> left;
  for (auto q = request(host::GET_FIRST); recs::e7oget(&q) == ST_OK; q = request(host::GET_NEXT))
    left.push_back(static_cast<int>(x_of(q.record)));
  std::vector<int> want = range(1, 39);
  want[4] = 500;
  want[5] = 600;
  want.erase(want.begin() + 6);
  EXPECT_EQ(left, want);
  std::uint64_t deleted = 0;
  ASSERT_EQ(platform::count_deleted_records(m_, deleted), ST_OK);
  EXPECT_EQ(deleted, 2u);
  EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u);
}

// A callback that fails fails the add: nothing is stored or counted.
TEST_F(record_compression_test, a_failing_callback_fails_the_add) {
  auto failing = [](host::compression_request*) -> status_t { return 0x80001234; };
  handle()->compression.callback = failing;
  EXPECT_EQ(add(1), static_cast<status_t>(0x80001234));
  EXPECT_EQ(shared()->record_count, 0u);
  EXPECT_EQ(shared()->first_page, 0u);
  // A callback that claims a compressed length past the record stores
  // nothing either.
  auto lying = [](host::compression_request* c) -> status_t {
    c->length_out = 4096;
    return ST_OK;
  };
  handle()->compression.callback = lying;
  EXPECT_EQ(add(1), host::RS_TOO_LONG);
  EXPECT_EQ(shared()->record_count, 0u);
  handle()->compression.callback = &platform::record_compression;
}

// Damaged stored records get a status, never a crash or a record of the
// wrong bytes.
TEST_F(record_compression_test, damaged_compressed_records_get_a_status) {
  const struct {
    const char* what;
    void (*damage)(std::uint8_t* page, std::uint8_t* entry);
    status_t read;
  } cases[] = {
      {"a copy token reaching before the record",
       [](std::uint8_t* page, std::uint8_t* e) {
         std::uint8_t* at = page + kiv::load_u32(e);
         at[0] = 0x80;  // copy 4 bytes from 0x0101 back: nothing there yet
         at[1] = 0x01;
         at[2] = 0x01;
       },
       ST_COMPRESSION_DAMAGED},
      {"a literal run past the stored length",
       [](std::uint8_t* page, std::uint8_t* e) { page[kiv::load_u32(e)] = 0x7F; }, ST_COMPRESSION_DAMAGED},
      {"tokens that make fewer bytes than a record",
       [](std::uint8_t*, std::uint8_t* e) { kiv::store_u32(e + 4, 2); }, ST_COMPRESSION_DAMAGED},
      // A page that is not sound is met when the open numbers the member's
      // pages: the member is marked damaged there.
      {"a compressed length as long as the record",
       [](std::uint8_t*, std::uint8_t* e) { kiv::store_u32(e + 4, RECORD); }, host::RS_DAMAGED},
      {"an area past the page", [](std::uint8_t*, std::uint8_t* e) { kiv::store_u32(e, PAGE - 2); },
       host::RS_DAMAGED},
  };
  int n = 0;
  for (const auto& c : cases) {
    fresh_member(++n);
    ASSERT_EQ(platform::make_compressed_member(m_), ST_OK);
    ids_.clear();
    add_kept(3);
    host::page_record* r = nullptr;
    std::uint8_t* e = entry(ids_[1], r);
    c.damage(r->buffer, e);
    r->dirty = 1;
    ASSERT_EQ(host::yzbrlsp(handle()->file, r), ST_OK);
    // Read through a fresh pin: the page is checked when it is pinned.
    reopen(false);
    const std::uint8_t* rec = nullptr;
    EXPECT_EQ(read_id(ids_[1], rec), c.read) << c.what;
    EXPECT_EQ(rec, nullptr) << c.what;
    reopen(true);
  }
}

// The callback itself, as the record layer calls it: a round trip gives
// the record back; bad operations, lengths and capacities get a status.
TEST_F(record_compression_test, the_callback_compresses_expands_and_refuses_bad_requests) {
  const std::vector<std::uint8_t> record = expected(7);
  std::vector<std::uint8_t> packed(RECORD), back(RECORD);
  host::compression_request c{};
  c.operation = 2;
  c.length_in = RECORD;
  c.length_out = RECORD;
  c.input = record.data();
  c.output = packed.data();
  ASSERT_EQ(platform::record_compression(&c), ST_OK);
  const std::int32_t stored = c.length_out;
  ASSERT_GT(stored, 0);
  ASSERT_LT(stored, static_cast<std::int32_t>(RECORD));
  const struct {
    std::int32_t operation, capacity, length;
    status_t expected;
  } cases[] = {
      {3, RECORD, stored, ST_OK},
      {3, RECORD - 1, stored, ST_COMPRESSION_DAMAGED},  // the output does not fit
      {3, RECORD, stored - 1, ST_COMPRESSION_DAMAGED},  // tokens cut short
      {3, -1, stored, host::RS_NOT_SUPPORTED},
      {4, 0, 0, ST_OK},  // unload: nothing to do
      {9, RECORD, stored, host::RS_NOT_SUPPORTED},
  };
  for (const auto& k : cases) {
    host::compression_request e{};
    e.operation = k.operation;
    e.length_in = k.capacity;
    e.length_out = k.length;
    e.input = packed.data();
    e.output = back.data();
    EXPECT_EQ(platform::record_compression(&e), k.expected) << k.operation << " " << k.capacity << " " << k.length;
    if (k.expected == ST_OK && k.operation == 3) {
      EXPECT_EQ(back, record);
    }
  }
  EXPECT_EQ(platform::record_compression(nullptr), host::RS_NOT_SUPPORTED);
}

TEST_F(record_compression_test, only_an_empty_member_becomes_compressed) {
  fresh_member(9);
  add_records(1);
  EXPECT_EQ(platform::make_compressed_member(m_), host::RS_NOT_SUPPORTED);
  EXPECT_FALSE(platform::compressed_member(*shared()));
}

}  // namespace
