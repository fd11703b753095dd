// Header records of a transformed member changed after a walk handed them
// out decoded: a delete of the record handed out leaves nothing to write
// back, so the records that move into its area keep their bytes.
#include <string>
#include <vector>

#include "platform/storage/record_transforms.h"
#include "runtime/support/bytes.h"
#include "supio/header_records.h"
#include "tests/supio/header_fixture.h"

namespace {

class transformed_change_test : public header_test {
 protected:
  void SetUp() override {
    header_test::SetUp();
    ASSERT_EQ(platform::attach_record_transform(m_, 0x2345), ST_OK);
  }
  // A fresh member with processing started: the transform is attached
  // before any header page.
  void fresh_transformed() {
    ASSERT_EQ(platform::close_member(host(), m_), ST_OK);
    m_ = nullptr;
    ASSERT_EQ(platform::create_member(host(), path_, RECORD, "X:8,C:$25", PAGE, m_), ST_OK);
    ASSERT_EQ(call(host::HDR_LOAD_DIRECTORY), ST_OK);
    ASSERT_EQ(call(host::HDR_INIT), ST_OK);
    ASSERT_EQ(platform::attach_record_transform(m_, 0x2345), ST_OK);
  }
};

TEST_F(transformed_change_test, a_deleted_record_handed_out_is_not_written_back) {
  // The record deleted first, in the middle and last of the page.
  const struct {
    std::int32_t type;
    std::vector<std::string> left;
  } cases[] = {
      {5, {"6:six", "7:seven"}},
      {6, {"5:five", "7:seven"}},
      {7, {"5:five", "6:six"}},
  };
  for (const auto& c : cases) {
    if (&c != &cases[0]) fresh_transformed();
    ASSERT_EQ(call(host::HDR_ADD, 5, "five"), ST_OK);
    ASSERT_EQ(call(host::HDR_ADD, 6, "six"), ST_OK);
    ASSERT_EQ(call(host::HDR_ADD, 7, "seven"), ST_OK);
    ASSERT_EQ(call(host::HDR_POINT, c.type, "", host::HDR_SUB_BEFORE_FIRST), ST_OK);
    ASSERT_EQ(call(host::HDR_NEXT), ST_OK);
    std::memset(last_.record, 'X', static_cast<std::size_t>(last_.length));
    handle()->lock_bits |= host::HL_NO_MEMBER_LOCK;
    ASSERT_EQ(call(host::HDR_DELETE), ST_OK);
    handle()->lock_bits &= static_cast<std::uint16_t>(~host::HL_NO_MEMBER_LOCK);
    EXPECT_EQ(call(host::HDR_UPDATE_LATER), ST_OK);
    EXPECT_EQ(walk(host::HDR_ALL_TYPES), c.left) << c.type;
    EXPECT_EQ(shared()->header_records, 2);
    EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u);
    ASSERT_EQ(call(host::HDR_TERM), ST_OK);
  }
}

TEST_F(transformed_change_test, records_whose_stored_bytes_begin_with_a_marker_are_not_walked) {
  for (std::uint8_t marker : {0xF7, 0xF6}) {
    if (marker == 0xF6) {
      ASSERT_EQ(call(host::HDR_TERM), ST_OK);
      fresh_transformed();
    }
    ASSERT_EQ(call(host::HDR_ADD, 5, "five"), ST_OK);
    ASSERT_EQ(call(host::HDR_ADD, 6, "six"), ST_OK);
    ASSERT_EQ(call(host::HDR_ADD, 7, "seven"), ST_OK);
    ASSERT_EQ(shared()->header_page_count, 1);
    // The host marks the stored record of "six" (slot 2) in place.
    host::page_record* r = nullptr;
    ASSERT_EQ(host::yzbread(handle()->file, static_cast<std::int32_t>(shared()->header_pages[0]), 0, &r), ST_OK);
    const std::uint8_t* e = r->buffer + 24 + 12;
    std::memset(r->buffer + kiv::load_u32(e), marker, 4);
    ASSERT_EQ(host::yzbrlsp(handle()->file, r), ST_OK);
    EXPECT_EQ(walk(host::HDR_ALL_TYPES), (std::vector<std::string>{"5:five", "7:seven"})) << int(marker);
    EXPECT_EQ(walk(6), std::vector<std::string>{}) << int(marker);
    EXPECT_EQ(walk(7), std::vector<std::string>{"7:seven"}) << int(marker);
  }
}

// A walk hands out type -5 records with their option bits: the caller's
// 0x0100 goes through the transform (the stand-in's answers with the flags
// it was given) and comes back, and the id word receives the decoded
// record's address; records of other types keep the caller's id word.
TEST_F(transformed_change_test, type_minus_5_records_carry_their_option_bits_through_the_transform) {
  ASSERT_EQ(call(host::HDR_ADD, -5, "options"), ST_OK);
  ASSERT_EQ(call(host::HDR_ADD, 5, "five"), ST_OK);
  const struct {
    std::int32_t type;
    std::uint16_t sub_in, sub_out;
    bool id_is_record;
  } cases[] = {
      {-5, 0x0100, 0x0100, true},
      {-5, 0, 0, true},
      {5, 0x0100, 0x0100, false},
  };
  std::uint8_t mine[8] = {};
  for (const auto& c : cases) {
    ASSERT_EQ(call(host::HDR_POINT, c.type, "", host::HDR_SUB_BEFORE_FIRST), ST_OK);
    last_ = host::header_record_request{};
    last_.open = &m_->open;
    last_.code = host::HDR_NEXT;
    last_.sub_code = c.sub_in;
    last_.id = mine;
    ASSERT_EQ(recs::yzrhset(&last_), ST_OK) << c.type;
    EXPECT_EQ(returned(), c.type == -5 ? "options" : "five");
    EXPECT_EQ(last_.sub_code, c.sub_out) << c.type << " " << c.sub_in;
    EXPECT_EQ(last_.id, c.id_is_record ? last_.record : mine) << c.type << " " << c.sub_in;
  }
}

}  // namespace
