// Header records of a transformed member whose open works on private copies
// of the header pages: the open changes its copy of the host's decoded
// page, and the copy goes back into the page buffer encoded whenever the
// page is let go (another page pinned, an update released, processing
// ended), so that the file holds the change and a later open reads it.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/storage/record_transforms.h"
#include "supio/header_records.h"
#include "tests/supio/header_fixture.h"

namespace {

constexpr std::uint32_t KEY = 0x2345;
constexpr status_t TRANSFORM_FAILS = 0x8001f8a0;

class header_private_copy_test : public header_test {
 protected:
  void SetUp() override {
    header_test::SetUp();
    ASSERT_EQ(platform::attach_record_transform(m_, KEY), ST_OK);
    ASSERT_EQ(platform::use_private_page_copies(m_), ST_OK);
  }
  void TearDown() override {
    platform::engine_record(host()).transform_status = 0;
    if (m_ != nullptr && (handle()->request_state & host::RQ_HEADERS_ON) != 0) call(host::HDR_TERM);
    if (m_ != nullptr) platform::stop_private_page_copies(m_);
    header_test::TearDown();
  }

  // Ends processing (when on), closes the member and opens it again for update with
  // private copies and processing started.
  void reopen_with_copies() {
    if ((handle()->request_state & host::RQ_HEADERS_ON) != 0) {
      ASSERT_EQ(call(host::HDR_TERM), ST_OK);
    }
    platform::stop_private_page_copies(m_);
    reopen(true);
    ASSERT_EQ(platform::use_private_page_copies(m_), ST_OK);
    ASSERT_EQ(call(host::HDR_LOAD_DIRECTORY), ST_OK);
    ASSERT_EQ(call(host::HDR_INIT), ST_OK);
  }

  // The page buffer of header-extension page i as the block service holds
  // it, beside the host's decoded view of it.
  struct raw_page {
    std::vector<std::uint8_t> buffer, view;
  };
  raw_page page_bytes(std::int32_t i) {
    raw_page out;
    host::page_record* r = nullptr;
    EXPECT_LT(i, shared()->header_page_count);
    if (i >= shared()->header_page_count) return out;
    EXPECT_EQ(host::yzbread(handle()->file, static_cast<std::int32_t>(shared()->header_pages[i]), 0, &r), ST_OK);
    if (r == nullptr) return out;
    out.buffer.assign(r->buffer, r->buffer + PAGE);
    if (r->transformed_copy != nullptr) out.view.assign(r->transformed_copy, r->transformed_copy + r->transformed_length);
    EXPECT_EQ(host::yzbrlsp(handle()->file, r), ST_OK);
    return out;
  }
};

TEST_F(header_private_copy_test, records_reach_the_page_buffer_encoded_and_read_back_after_a_reopen) {
  // Two short records on the first page; a long one that needs a page of
  // its own, so the first page is let go while the second is pinned.
  const std::string big(900, 'b');
  ASSERT_EQ(call(host::HDR_ADD, 5, "five"), ST_OK);
  ASSERT_EQ(call(host::HDR_ADD, 6, "six"), ST_OK);
  ASSERT_EQ(call(host::HDR_ADD, 7, big), ST_OK);
  ASSERT_EQ(shared()->header_page_count, 2);
  // The first page went back when the second was pinned: encoded in the
  // buffer, readable in the host's view.
  raw_page first = page_bytes(0);
  ASSERT_EQ(first.view.size(), PAGE);
  EXPECT_EQ(first.buffer[17], 0x04 | host::PAGE_ENCODED);
  EXPECT_NE(std::vector<std::uint8_t>(first.buffer.begin() + 24, first.buffer.end()),
            std::vector<std::uint8_t>(first.view.begin() + 24, first.view.end()));
  EXPECT_EQ(recs::sound_header_page(shared(), first.view.data()), true);
  EXPECT_EQ(recs::sound_header_page(shared(), first.buffer.data()), false);

  reopen_with_copies();
  EXPECT_EQ(walk(host::HDR_ALL_TYPES), (std::vector<std::string>{"5:five", "6:six", "7:" + big}));
  EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u);
}

TEST_F(header_private_copy_test, a_record_changed_in_place_and_released_reads_back_changed) {
  ASSERT_EQ(call(host::HDR_ADD, 5, "five"), ST_OK);
  ASSERT_EQ(call(host::HDR_ADD, 6, "six"), ST_OK);
  // The change is made on a page pinned afresh, from the file.
  reopen_with_copies();
  ASSERT_EQ(call(host::HDR_POINT, 6, "", host::HDR_SUB_BEFORE_FIRST), ST_OK);
  ASSERT_EQ(call(host::HDR_NEXT), ST_OK);
  ASSERT_EQ(returned(), "six");
  std::memcpy(last_.record, "SIX", 3);
  host::header_record_request q{};
  q.open = &m_->open;
  q.code = host::HDR_UPDATE_LATER;
  q.record = last_.record;  // release the page
  ASSERT_EQ(recs::yzrhset(&q), ST_OK);
  reopen_with_copies();
  EXPECT_EQ(walk(host::HDR_ALL_TYPES), (std::vector<std::string>{"5:five", "6:SIX"}));
}

TEST_F(header_private_copy_test, a_forced_update_puts_the_change_in_the_file) {
  ASSERT_EQ(call(host::HDR_ADD, 5, "five"), ST_OK);
  reopen_with_copies();
  ASSERT_EQ(call(host::HDR_POINT, 5, "", host::HDR_SUB_BEFORE_FIRST), ST_OK);
  ASSERT_EQ(call(host::HDR_NEXT), ST_OK);
  std::memcpy(last_.record, "FIVE", 4);
  std::uint8_t force[8] = {};
  host::header_record_request q{};
  q.open = &m_->open;
  q.code = host::HDR_UPDATE_LATER;
  q.id = force;
  ASSERT_EQ(recs::yzrhset(&q), ST_OK);
  // The page as the force left it in the file, against the page buffer once
  // processing ended (and wrote the copy back in any case).
  const std::uint32_t page = shared()->header_pages[0];
  std::ifstream file(path_, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), static_cast<std::size_t>(page) * PAGE);
  const std::vector<std::uint8_t> on_disk(bytes.begin() + (page - 1) * PAGE + 4, bytes.begin() + page * PAGE);
  ASSERT_EQ(call(host::HDR_TERM), ST_OK);
  const raw_page after = page_bytes(0);
  ASSERT_EQ(after.buffer.size(), PAGE);
  EXPECT_EQ(on_disk, std::vector<std::uint8_t>(after.buffer.begin() + 4, after.buffer.end()));
  reopen_with_copies();
  EXPECT_EQ(walk(5), (std::vector<std::string>{"5:FIVE"}));
}

TEST_F(header_private_copy_test, a_failing_write_back_marks_the_member_damaged) {
  const struct {
    const char* name;
    std::uint16_t code;
  } cases[] = {
      {"update released", host::HDR_UPDATE_LATER},
      {"processing ended", host::HDR_TERM},
  };
  for (const auto& c : cases) {
    if (&c != &cases[0]) {
      platform::engine_record(host()).transform_status = 0;
      if ((handle()->request_state & host::RQ_HEADERS_ON) != 0) call(host::HDR_TERM);
      platform::stop_private_page_copies(m_);
      fresh_member(static_cast<int>(&c - cases));
      ASSERT_EQ(call(host::HDR_LOAD_DIRECTORY), ST_OK);
      ASSERT_EQ(call(host::HDR_INIT), ST_OK);
      ASSERT_EQ(platform::attach_record_transform(m_, KEY), ST_OK);
      ASSERT_EQ(platform::use_private_page_copies(m_), ST_OK);
    }
    ASSERT_EQ(call(host::HDR_ADD, 5, "five"), ST_OK) << c.name;
    ASSERT_EQ(shared()->state & host::MS_DAMAGED, 0u) << c.name;
    platform::engine_record(host()).transform_status = TRANSFORM_FAILS;
    host::header_record_request q{};
    q.open = &m_->open;
    q.code = c.code;
    q.record = last_.record;
    EXPECT_EQ(recs::yzrhset(&q), TRANSFORM_FAILS) << c.name;
    EXPECT_NE(shared()->state & host::MS_DAMAGED, 0u) << c.name;
  }
}

TEST_F(header_private_copy_test, an_open_without_a_private_buffer_is_refused_a_page) {
  ASSERT_EQ(call(host::HDR_ADD, 5, "five"), ST_OK);
  ASSERT_EQ(call(host::HDR_TERM), ST_OK);
  ASSERT_EQ(call(host::HDR_INIT), ST_OK);
  // Taken away for the test and put back before the close frees it.
  auto* const kept = handle()->header->private_buffer;
  const auto kept_size = handle()->header->private_size;
  handle()->header->private_buffer = nullptr;
  handle()->header->private_size = 0;
  // Asked twice: the page refused the first time was not kept pinned as if
  // it had been read.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(call(host::HDR_POINT, 5, "", host::HDR_SUB_BEFORE_FIRST), ST_OK);
    EXPECT_EQ(call(host::HDR_NEXT), host::RS_NOT_SUPPORTED) << attempt;
  }
  EXPECT_EQ(handle()->header->page, 0u);
  EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u);
  handle()->header->private_buffer = kept;
  handle()->header->private_size = kept_size;
}

}  // namespace
