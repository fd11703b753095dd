// The set-up and end of a threaded read, called the way the host calls them:
// the request flag that the start sets from each open's option byte, and the
// note an open with a candidate plan or index cursor writes when notes are
// asked for.
#include <string>
#include <vector>

#include "host/kernel_io_extension.h"
#include "host/record_host_services.h"
#include "platform/messages.h"
#include "platform/supervisor/options.h"
#include "platform/rz_kernel/rz_kernel.h"
#include "tests/supio/records_fixture.h"

namespace {

// Puts a kernel in the host's control block for the length of each test, since the threaded start
// and end are called here directly and not through a platform driver.
class threaded_setup_test : public records_test {
 protected:
  void SetUp() override {
    records_test::SetUp();
    host().gcb().kernel_handle = static_cast<rz_kernel*>(&kernel_);
  }
  void TearDown() override {
    // The handle points into this fixture, so it is cleared before the base class closes the
    // member and the fixture is destroyed.
    host().gcb().kernel_handle = nullptr;
    records_test::TearDown();
  }
  std::vector<std::string> log() { return host().area<platform::log_state>().lines[0]; }

  platform::kernel kernel_;
};

TEST_F(threaded_setup_test, the_start_flags_the_request_when_an_open_lacks_the_option_bit) {
  platform::member_open* second = nullptr;
  ASSERT_EQ(platform::open_member(host(), path_, false, second), ST_OK);
  // Only bit 0x20 of the option byte counts, and one open without it is enough: 0xff with 0xdf
  // (every bit but 0x20) is flagged, while 0xff with 0x20 is not.
  const struct {
    std::uint8_t first, second;
    bool flagged;
  } cases[] = {{0x20, 0x20, false}, {0x00, 0x20, true}, {0x20, 0x00, true}, {0xff, 0xdf, true}, {0xff, 0x20, false}};
  for (const auto& c : cases) {
    m_->engine.thread_options = c.first;
    second->engine.thread_options = c.second;
    host::io_thread_descriptor d[2]{};
    d[0].open = &m_->open;
    d[1].open = &second->open;
    host::io_thread_descriptor* array = d;
    host::threaded_read_request r{};
    r.threads = 2;
    r.descriptors = &array;
    r.flags = 0x100;  // the host's own bits stay
    ASSERT_EQ(recs::e7otini(&r), ST_OK);
    // The start adds bit 0x01 to what the host had set, so 0x100 becomes 0x101 in a flagged case.
    EXPECT_EQ(r.flags, c.flagged ? 0x101u : 0x100u) << int(c.first) << " " << int(c.second);
    EXPECT_NE(handle()->page_mode & host::PM_THREADED, 0u);
    EXPECT_EQ(recs::e7ottrm(&r), ST_OK);
    // The end must clear the mode again, because the next case reuses the same opens.
    EXPECT_EQ(handle()->page_mode & host::PM_THREADED, 0u);
  }
  // The fixture closes only m_, so the second open is closed here.
  ASSERT_EQ(platform::close_member(host(), second), ST_OK);
}

TEST_F(threaded_setup_test, an_open_with_a_candidate_plan_or_cursor_notes_it_when_notes_are_asked) {
  add_records(3);
  // Only the addresses of these two are used, as non-null pointers.
  int plan = 0, cursor = 0;
  const struct {
    const char* option;
    void* plan;
    void* cursor;
    bool noted;
  } cases[] = {
      {"I", &plan, nullptr, true},     {"I", nullptr, &cursor, true}, {"I", nullptr, nullptr, false},
      {"N", &plan, &cursor, false},
  };
  const std::string text = "NOTE: The threaded read does not use the candidate WHERE plan or index cursor.";
  for (const auto& c : cases) {
    platform::set_option(host(), host::OPTION_NOTES, c.option);
    // Drops earlier lines so that the count below covers this case alone.
    host().area<platform::log_state>().lines[0].clear();
    m_->engine.candidate_plan = c.plan;
    m_->engine.index_cursor = c.cursor;
    host::io_thread_descriptor d{};
    d.open = &m_->open;
    host::io_thread_descriptor* array = &d;
    host::threaded_read_request r{};
    r.threads = 1;
    r.descriptors = &array;
    ASSERT_EQ(recs::e7otini(&r), ST_OK);
    host::threaded_open_request o{};
    o.words[0] = shared()->last_page;
    EXPECT_EQ(recs::e7otopn(&d, &o), ST_OK);
    const std::vector<std::string> lines = log();
    EXPECT_EQ(lines.size(), c.noted ? 1u : 0u) << c.option;
    if (!lines.empty()) {
      EXPECT_EQ(lines[0], text);
    }
    // The scan still reads the member from its first record.
    host::block_request q{};
    // Three records fit on one page of 30, so the first block holds them all.
    q.code = host::BLOCK_START;
    EXPECT_EQ(d.callback(&d, &q), ST_OK);
    EXPECT_EQ(q.count, 3);
    q.code = host::BLOCK_RELEASE;
    EXPECT_EQ(d.callback(&d, &q), ST_OK);
    EXPECT_EQ(recs::e7otcls(&d, 0), ST_OK);
    EXPECT_EQ(recs::e7ottrm(&r), ST_OK);
  }
  // Both fields point at locals of this test, so they are reset before TearDown closes the member.
  m_->engine.candidate_plan = nullptr;
  m_->engine.index_cursor = nullptr;
}

}  // namespace
