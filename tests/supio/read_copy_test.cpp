// Reads into the open's own buffer: the blanked last field of members that
// copy whole records, and the subset copy of each record walked on a page.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/supio/records_fixture.h"

namespace {

using get_routine = status_t(host::record_get_request*);

// 70 records over pages 2 (1-30), 3 (31-60) and 4 (61-70), read back by
// an input open that has a buffer of its own of one record length.
class read_copy_test : public records_test {
 protected:
  // The buffer is sized after the reopen, from the record length of the open that will be read. It
  // is not attached here; each test sets own_buffer itself.
  void SetUp() override {
    records_test::SetUp();
    add_records(70);
    reopen(false);
    buffer_.assign(m_->engine.record_length, '#');
  }
  // The handle and the open may still point at buffer_ or at a test's local descriptors, even
  // after a failed ASSERT, so the pointers are cleared before the base class tears the open down.
  void TearDown() override {
    handle()->own_buffer = nullptr;
    handle()->copy_mode = 0;
    shared()->read_options = saved_options_;
    m_->open.variable_descriptors = nullptr;
    records_test::TearDown();
  }

  // Looks the cell up on every call, because a read may have put another get-next routine there.
  status_t next(host::record_get_request& q) {
    q.kind = host::GET_SEQUENCE;
    return reinterpret_cast<get_routine*>(m_->cells.cells[host::CELL_GET_NEXT])(&q);
  }

  std::vector<std::uint8_t> buffer_;
  // TearDown writes this back unconditionally, so a test has to save the options before it changes
  // them.
  std::uint8_t saved_options_ = 0;
};

void put32(std::uint8_t* to, std::uint32_t v) { std::memcpy(to, &v, 4); }

// Each case describes two fields and varies the last one. The buffer starts as '#', so a byte
// blanked outside the expected range shows up.
TEST_F(read_copy_test, whole_record_members_blank_the_last_field_only_inside_the_buffer) {
  saved_options_ = shared()->read_options;
  const std::uint32_t size = m_->engine.record_length;  // 33
  struct blank_case {
    const char* what;
    std::uint32_t offset, length;
    std::uint32_t from, to;  // bytes expected blank (from == to: none)
  };
  // The buffer has 33 bytes. Offset 20 with length 14 ends at 34, one too far; offset 8 with
  // length 0xfffffffc wraps to 4 in 32 bits, which a plain check of the sum would accept.
  const blank_case cases[] = {
      {"the character field", 8, 25, 8, 33},
      {"a field ending at the buffer's end", 30, 3, 30, 33},
      {"an empty field", 33, 0, 0, 0},
      {"an offset past the buffer", 40, 4, 0, 0},
      {"a length running past the buffer", 20, 14, 0, 0},
      {"a length that wraps the offset", 8, 0xfffffffcu, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint8_t descriptors[2 * host::VARIABLE_DESCRIPTOR_SIZE] = {};
    put32(descriptors + host::VD_OFFSET, 0);
    put32(descriptors + host::VD_LENGTH, 8);
    put32(descriptors + host::VARIABLE_DESCRIPTOR_SIZE + host::VD_OFFSET, c.offset);
    put32(descriptors + host::VARIABLE_DESCRIPTOR_SIZE + host::VD_LENGTH, c.length);
    m_->open.variable_descriptors = descriptors;
    m_->open.variable_count = 2;
    buffer_.assign(size, '#');
    handle()->own_buffer = buffer_.data();
    shared()->read_options = static_cast<std::uint8_t>(saved_options_ | host::RO_WHOLE);
    auto q = request(host::GET_FIRST);
    ASSERT_EQ(recs::e7oget(&q), ST_OK);
    // The record is not delivered from the buffer, whose first eight bytes are still '#' in these
    // cases.
    EXPECT_EQ(x_of(q.record), 1);
    for (std::uint32_t i = 0; i < size; ++i)
      EXPECT_EQ(buffer_[i], i >= c.from && i < c.to ? ' ' : '#') << "byte " << i;
    // The descriptors live only for this pass of the loop, so the open must not keep their
    // address.
    m_->open.variable_descriptors = nullptr;
  }
  // Without the option the buffer is left alone.
  buffer_.assign(size, '#');
  shared()->read_options = saved_options_;
  std::uint8_t descriptors[host::VARIABLE_DESCRIPTOR_SIZE] = {};
  // Offset 0 and length 8 fit the buffer, and the buffer is still attached from the last case, so
  // only the missing option keeps the bytes as they were.
  put32(descriptors + host::VD_LENGTH, 8);
  m_->open.variable_descriptors = descriptors;
  m_->open.variable_count = 1;
  auto q = request(host::GET_FIRST);
  ASSERT_EQ(recs::e7oget(&q), ST_OK);
  EXPECT_EQ(std::string(buffer_.begin(), buffer_.end()), std::string(size, '#'));
}

// Walks all 70 records through the get-next cell and tells a copy from a record in place by
// comparing the delivered pointer with the buffer's address.
TEST_F(read_copy_test, subset_copy_hands_out_the_copied_bytes_and_keeps_the_fast_walk_off) {
  saved_options_ = shared()->read_options;
  const std::uint32_t size = m_->engine.record_length;
  struct subset_case {
    const char* what;
    std::uint8_t options;
    std::uint32_t mode;
    bool buffer;
    std::uint32_t copy_length;
    bool subset;  // records of the page come from the open's buffer
  };
  // The first two cases meet every condition; each of the others takes one away, which must bring
  // back reads in place and the fast routine.
  const subset_case cases[] = {
      {"all conditions", host::RO_SUBSET, host::CM_SUBSET, true, 8, true},
      {"a copy length beyond the record", host::RO_SUBSET, host::CM_SUBSET, true, 1000, true},
      {"one mode bit only", host::RO_SUBSET, 0x08, true, 8, false},
      {"the other mode bit only", host::RO_SUBSET, 0x10000000, true, 8, false},
      {"no read option", 0, host::CM_SUBSET, true, 8, false},
      {"no buffer of the open", host::RO_SUBSET, host::CM_SUBSET, false, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    buffer_.assign(size, '#');
    handle()->own_buffer = c.buffer ? buffer_.data() : nullptr;
    handle()->copy_mode = c.mode;
    handle()->copy_length = c.copy_length;
    shared()->read_options = static_cast<std::uint8_t>(saved_options_ | c.options);
    // Positions the open at record 1 again, since the case before read to the end.
    auto first = request(host::GET_FIRST);
    ASSERT_EQ(recs::e7opnt(&first), ST_OK);
    auto q = request(host::GET_SEQUENCE);
    int n = 0, from_buffer = 0;
    bool fast = false;
    status_t st;
    while ((st = next(q)) == ST_OK) {
      ++n;
      EXPECT_EQ(x_of(q.record), n);
      if (q.record == buffer_.data()) {
        ++from_buffer;
        // A copy length of 1000 is cut to the record's 33 bytes; one of 8 stays 8.
        const std::uint32_t copied = std::min(c.copy_length, size);
        std::vector<std::uint8_t> expected(size, '#');
        fill_record(expected.data(), n);
        // With a copy length of 8, bytes 0 to 7 hold record n and bytes 8 to 32 must still be '#'.
        // The buffer is not refilled between reads, so a longer copy made for any earlier record
        // would show here too.
        std::fill(expected.begin() + copied, expected.end(), '#');
        EXPECT_EQ(buffer_, expected) << n;
      }
      // Noted after each successful read, because the routine in the cell can change during the
      // walk and a look at the end could miss it.
      fast = fast || m_->cells.cells[host::CELL_GET_NEXT] == m_->file_block.fast_get_next ||
             m_->cells.cells[host::CELL_GET_NEXT] == m_->file_block.fast_get_next_deleted;
    }
    EXPECT_EQ(st, host::RS_END);
    EXPECT_EQ(n, 70);
    EXPECT_EQ(fast, !c.subset);
    if (c.subset)
      EXPECT_GT(from_buffer, 60);  // all but what the host reader delivers
    else
      EXPECT_EQ(from_buffer, 0);
  }
}

}  // namespace
