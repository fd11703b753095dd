// Stored forms of an add and the locate-mode add of an open with its own
// record buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/storage/storage_engine_index.h"
#include "records_fixture.h"
#include "runtime/support/bytes.h"

namespace {

class add_forms_test : public records_test {};

// A type "3" record of n bytes without transform is stored as the prefix
// (the type of the last header-record add), the n bytes and 8 zero bytes,
// and nothing beyond the caller's n bytes is read, also when the open
// works on a private page copy.
TEST_F(add_forms_test, a_type_3_record_is_stored_as_prefix_record_and_eight_zero_bytes) {
  host::header_record_state header{};
  header.add_type = -7;
  host::header_record_state* cursor = handle()->header;
  handle()->header = &header;
  shared()->member_type = '3';
  for (bool private_copy : {false, true}) {
    if (private_copy) handle()->page_mode |= host::PM_PRIVATE_COPY;
    // Exactly n bytes, so a read past them is caught by the address sanitizer.
    std::vector<std::uint8_t> record(RECORD - 12);
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(0x40 + i);
    std::uint8_t id[8] = {};
    ASSERT_EQ(recs::yzradd(handle(), record.data(), static_cast<std::int32_t>(record.size()), id), ST_OK);
    const std::uint32_t slot = (static_cast<std::uint32_t>(id[4]) << 8) | id[5];
    const std::uint8_t* stored = handle()->first_record + (slot - 1) * RECORD;
    EXPECT_EQ(static_cast<std::int32_t>(kiv::load_u32(stored)), -7) << private_copy;
    EXPECT_EQ(std::memcmp(stored + 4, record.data(), record.size()), 0) << private_copy;
    const std::uint8_t zeros[8] = {};
    EXPECT_EQ(std::memcmp(stored + 4 + record.size(), zeros, 8), 0) << private_copy;
  }
  handle()->page_mode &= ~host::PM_PRIVATE_COPY;
  shared()->member_type = 0;
  handle()->header = cursor;
}

// A packed record added in the deleted state needs the page's bitmap:
// without one the add is refused before space is taken or anything is
// counted (the mark used to land in the page header).
TEST_F(add_forms_test, a_deleted_state_add_without_bitmap_is_refused_before_space_is_taken) {
  add_records(1);
  const std::uint32_t kept = shared()->packed_bitmap_offset;
  shared()->packed_bitmap_offset = 0;
  m_->engine.flags |= host::EF_DELETED;
  const int allocations = platform::engine_record(host()).counts["yzraloc"];
  std::vector<std::uint8_t> record(RECORD);
  fill_record(record.data(), 2);
  std::uint8_t id[8] = {};
  EXPECT_EQ(recs::yzradd(handle(), record.data(), RECORD, id), host::RS_NOT_SUPPORTED);
  EXPECT_EQ(platform::engine_record(host()).counts["yzraloc"], allocations);
  EXPECT_EQ(shared()->record_count, 1u);
  EXPECT_EQ(shared()->last_slot, 1u);
  // With the bitmap the same add is stored, marked and counted deleted.
  shared()->packed_bitmap_offset = kept;
  shared()->count_options = 0x02;
  EXPECT_EQ(recs::yzradd(handle(), record.data(), RECORD, id), ST_OK);
  EXPECT_EQ(shared()->deleted_count, 1u);
  EXPECT_TRUE(recs::position_deleted(handle(), 1));
  m_->engine.flags &= ~host::EF_DELETED;
}

class own_buffer_test : public records_test {
 protected:
  status_t add_from_buffer(int i) {
    fill_record(buffer_, i);
    m_->open.record = buffer_;
    host::record_add_request r{};
    r.open = &m_->open;
    return recs::yzraddl(&r);
  }
  std::uint8_t buffer_[RECORD] = {};
};

// An open with its own record buffer adds the record in full: through the
// member's indexes when it has them (a plain add left them without the
// key), and at the count limit with the note, which takes the position
// back so the committed record is not committed again.
TEST_F(own_buffer_test, a_locate_add_from_the_open_s_buffer_goes_through_the_indexes) {
  add_records(2);
  ASSERT_EQ(platform::create_index(host(), m_, "X", {{0, 8, true}}), ST_OK);
  ASSERT_EQ(platform::begin_locate(host(), m_), ST_OK);
  handle()->own_buffer = buffer_;
  ASSERT_EQ(add_from_buffer(3), ST_OK);
  EXPECT_EQ(shared()->record_count, 3u);
  EXPECT_EQ(platform::index_entries(host(), m_, "X").size(), 3u);
  handle()->count_limit = 4;
  EXPECT_EQ(add_from_buffer(4), host::RS_LIMIT_NOTE);
  EXPECT_EQ(shared()->record_count, 4u);
  EXPECT_EQ(platform::index_entries(host(), m_, "X").size(), 4u);
  EXPECT_EQ(m_->open.record, nullptr);
  handle()->own_buffer = nullptr;
  ASSERT_EQ(platform::end_locate(host(), m_), ST_OK);
}

}  // namespace
