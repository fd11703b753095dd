// The batch-append bracket's end: whether the member's sort indicator
// survives the appended records.
#include <cmath>
#include <limits>

#include "host/missing.h"
#include "platform/storage/record_compression.h"
#include "runtime/support/bytes.h"
#include "tests/supio/records_fixture.h"

namespace {

// Variable 1: X, numeric, 8 bytes at 0; variable 2: C, character, 25 bytes
// at 8 (the fixture's records).
struct descriptors {
  std::uint8_t bytes[2 * host::VARIABLE_DESCRIPTOR_SIZE]{};
  descriptors() {
    put(0, 0, 8, host::VT_NUMERIC);
    put(1, 8, 25, host::VT_CHARACTER);
  }
  // i counts from 0, but sort keys count variables from 1: put(0, ...) describes the variable that
  // key 1 or -1 names. Fields not written here stay zero.
  void put(int i, std::uint32_t offset, std::uint32_t length, std::uint16_t type) {
    std::uint8_t* d = bytes + i * host::VARIABLE_DESCRIPTOR_SIZE;
    kiv::store_u32(d + host::VD_OFFSET, offset);
    kiv::store_u32(d + host::VD_LENGTH, length);
    kiv::store_u16(d + host::VD_TYPE, type);
  }
};

class batch_sort_test : public records_test {
 protected:
  // Adds records with these X values and the text "T", one by one.
  void add_values(const std::vector<double>& xs) {
    // Each value is written into the buffer open.record points at before the add is called, so one
    // buffer serves all the records.
    for (double x : xs) {
      write(m_->open.record, x);
      host::record_add_request r{};
      r.open = &m_->open;
      ASSERT_EQ(recs::e7oadd(&r), ST_OK);
    }
  }
  // Appends records with these X values through the add-next cell, as the
  // host's loop does inside a batch.
  void append_values(const std::vector<double>& xs) {
    using add_routine = status_t(host::record_add_request*);
    for (double x : xs) {
      write(m_->open.record, x);
      host::record_add_request r{};
      r.open = &m_->open;
      // The cell is read again for each record, so a routine exchanged between two adds is picked
      // up, which a pointer kept from before the loop would miss.
      auto cell = reinterpret_cast<add_routine*>(m_->cells.cells[host::CELL_ADD_NEXT]);
      ASSERT_EQ(cell(&r), ST_OK);
    }
  }
  static void write(std::uint8_t* to, double x) {
    std::memcpy(to, &x, 8);
    // The text is the same in every record, so a sort key on C always ties and the next key has to
    // decide.
    std::memset(to + 8, 'T', RECORD - 8);
  }
  // Gives the member a sort indicator by keys.
  void sorted_by(const std::int16_t* keys, std::int32_t count) {
    host::member_shared_block* s = shared();
    s->sort_stamp = 1;
    s->sort_kind = 2;
    s->sort_attribute = 3;
    s->sort_key_count = count;
    s->sort_keys = keys;
    std::memcpy(s->sort_name, "SORTED  ", 8);
    m_->open.variable_descriptors = vars_.bytes;
    m_->open.variable_count = 2;
  }
  // Takes the keys from the shared block, so a test that wants a matching request calls sorted_by
  // first.
  host::batch_request request(std::int32_t operation) {
    host::batch_request r{};
    r.open = &m_->open;
    r.operation = operation;
    r.sort_kind = 2;
    r.sort_attribute = 3;
    r.sort_key_count = shared()->sort_key_count;
    r.sort_keys = shared()->sort_keys;
    std::memcpy(r.sort_name, "SORTED  ", 8);
    return r;
  }
  // The keys and descriptors belong to the test, not to the member, so they are taken away before
  // the base TearDown runs. m_ is checked because there may be no member to clean.
  void TearDown() override {
    if (m_ != nullptr) {
      shared()->sort_stamp = 0;
      shared()->sort_keys = nullptr;
      m_->open.variable_descriptors = nullptr;
    }
    records_test::TearDown();
  }
  descriptors vars_;
};

TEST_F(batch_sort_test, the_sort_indicator_survives_only_a_batch_shown_to_keep_the_order) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Missing values have an order of their own, which the cases below rely on: the underscore one,
  // then the ordinary one, then .A, and after them the numbers, even -1e300.
  const double dot = missing::standard, under = missing::of_code(1), a = missing::of_letter('A');
  // A key is a variable number, negative for descending. The arrays are static because the member
  // still points at them when TearDown runs, after this body has returned.
  static const std::int16_t by_x[] = {1};
  static const std::int16_t by_x_down[] = {-1};
  static const std::int16_t by_c_then_x[] = {2, 1};
  static const std::int16_t by_c[] = {2};
  struct case_t {
    const char* name;
    const std::int16_t* keys;
    std::vector<double> before, appended;
    void (*change)(host::batch_request&);
    bool kept;
  };
  auto none = [](host::batch_request&) {};
  // Both lists of a case are in key order themselves, so what decides is the last record before
  // against the first appended: 5 then 5 keeps the indicator, 5 then 3 loses it. With C tied, X
  // decides: 2 then 2 keeps it, 2 then 1 does not. The cases with a change have values in order
  // and fail only on the request.
  const case_t cases[] = {
      {"ascending, above the last", by_x, {1, 5}, {6, 7}, none, true},
      {"ascending, equal boundary", by_x, {1, 5}, {5, 9}, none, true},
      {"ascending, below the last", by_x, {1, 5}, {3, 9}, none, false},
      {"descending, below the last", by_x_down, {9, 5}, {4, 1}, none, true},
      {"descending, above the last", by_x_down, {9, 5}, {6, 1}, none, false},
      {"missing before a number", by_x, {dot}, {-1e300}, none, true},
      {"number before a missing value", by_x, {1}, {dot}, none, false},
      {"underscore before the ordinary missing value", by_x, {under}, {dot}, none, true},
      {".A after the ordinary missing value", by_x, {a}, {dot}, none, false},
      {"a value that is no number", by_x, {1}, {nan}, none, false},
      {"all keys equal", by_c_then_x, {1, 2}, {2}, none, true},
      {"second key decides", by_c_then_x, {1, 2}, {1}, none, false},
      {"appended not sorted like the member", by_x, {1}, {2}, [](host::batch_request& r) { r.sort_kind = 0; },
       false},
      {"another sort attribute", by_x, {1}, {2}, [](host::batch_request& r) { r.sort_attribute = 4; }, false},
      {"another sort name", by_x, {1}, {2}, [](host::batch_request& r) { r.sort_name[0] = 'X'; }, false},
      {"other keys", by_x, {1}, {2}, [](host::batch_request& r) { r.sort_keys = by_c; }, false},
      {"nothing live before", by_x, {}, {3, 4}, none, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case uses the member SetUp made; each later one gets a new member, so no records
    // or sort state carry over.
    if (round++ > 0) fresh_member(round);
    add_values(c.before);
    sorted_by(c.keys, c.keys == by_c_then_x ? 2 : 1);
    m_->engine.transfer_flags = host::EF_MANY;
    auto& calls = platform::engine_record(host()).counts;
    // The counts run on over the cases, so only the difference from here tells whether this batch
    // dropped the indicator.
    const int dropped_before = calls["e7oinfo"];
    auto begin = request(host::BATCH_BEGIN);
    ASSERT_EQ(recs::e7obat(&begin), ST_OK);
    append_values(c.appended);
    auto end = request(host::BATCH_END);
    // Only the end request is altered. The begin was accepted with matching sort data, so a
    // mismatch has to be noticed at the end.
    c.change(end);
    ASSERT_EQ(recs::e7obat(&end), ST_OK);
    // Dropping the indicator shows as exactly one e7oinfo call and as EF_INFO57 in the engine
    // flags; keeping it leaves neither.
    EXPECT_EQ(calls["e7oinfo"] - dropped_before, c.kept ? 0 : 1);
    EXPECT_EQ((m_->engine.flags & host::EF_INFO57) != 0, !c.kept);
    // The appended records stay in the member whether or not the indicator is lost.
    EXPECT_EQ(shared()->record_count, c.before.size() + c.appended.size());
    // Cleared so that a flag raised by this case cannot be taken for the next one's.
    m_->engine.flags &= ~host::EF_INFO57;
  }
}

}  // namespace

namespace {

using batch_pages_test = batch_sort_test;

// Members on which the batch hands out no packed position at its begin:
// slotted pages (compressed records) and packed pages with an audit trail.
// The first appended record, the records after it and an ordinary add after
// the batch all read back in order, with nothing between them.
TEST_F(batch_pages_test, a_batch_without_a_packed_first_position_keeps_every_record_in_order) {
  struct case_t {
    const char* name;
    bool slotted, audit;
    std::vector<double> before;
  };
  const case_t cases[] = {
      {"slotted pages", true, false, {1, 2, 3, 4, 5}},
      {"packed pages with an audit trail", false, true, {1, 2, 3, 4, 5}},
      {"slotted pages, no record yet", true, false, {}},
      {"packed pages with an audit trail, no record yet", false, true, {}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (round++ > 0) fresh_member(round);
    if (c.slotted) {
      // Done while the member is still empty, so that all its records are added in compressed
      // form.
      ASSERT_EQ(platform::make_compressed_member(m_), ST_OK);
    }
    add_values(c.before);
    reopen(true);  // nothing pinned when the batch begins
    // Set only after the first records are in, so the batch and the single add after it are what
    // run with the audit option.
    if (c.audit) shared()->read_options |= host::RO_AUDIT;
    m_->engine.transfer_flags = host::EF_MANY;
    auto begin = request(host::BATCH_BEGIN);
    ASSERT_EQ(recs::e7obat(&begin), ST_OK);
    EXPECT_EQ(shared()->state & (host::MS_DAMAGED | host::MS_DAMAGED_INDEX), 0u);
    // Begin pins the page new records go to, the last one. A member without records has no such
    // page to compare.
    if (!c.before.empty()) {
      EXPECT_EQ(handle()->pinned_page, shared()->last_page);
    }
    append_values({6, 7, 8});
    auto end = request(host::BATCH_END);
    ASSERT_EQ(recs::e7obat(&end), ST_OK);
    EXPECT_EQ(shared()->state & (host::MS_DAMAGED | host::MS_DAMAGED_INDEX), 0u);
    EXPECT_EQ(shared()->record_count, c.before.size() + 3);
    // write() fills whatever open.record points at, and the batch works through that same pointer;
    // the ordinary add needs the member's own buffer again.
    m_->open.record = m_->record.data();
    add_values({9});
    // The audit option is taken off before the member is reopened, so the read back runs without
    // it.
    shared()->read_options &= ~host::RO_AUDIT;
    reopen(false);
    std::vector<double> seen;
    // The base class is named because this fixture's own request(), which builds batch requests,
    // hides the one for reads. The loop ends at any status but ST_OK, so a read that fails early
    // shows up as missing values in the comparison.
    for (auto q = records_test::request(host::GET_SEQUENCE); recs::e7oget(&q) == ST_OK;)
      seen.push_back(x_of(q.record));
    std::vector<double> expected = c.before;
    // With five records before, the whole is 1 to 9; with none, just 6 to 9. A gap, a repeat or a
    // blank record between the batch and its neighbours would break the match.
    for (double x : {6, 7, 8, 9}) expected.push_back(x);
    EXPECT_EQ(seen, expected);
  }
}

}  // namespace
