// The stand-in host's side of the support routines: number conversion,
// portable doubles, the table 4 stand-ins, options, print options and the
// debug trace, all reached through the stubs as a module reaches them.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "host/debug_trace.h"
#include "host/kernel_text.h"
#include "host/multibyte.h"
#include "host/status.h"
#include "host/supervisor_options.h"
#include "platform/services/debug_trace.h"
#include "platform/supervisor/options.h"
#include "platform/services/text_services.h"
#include "tests/support/host_fixture.h"

namespace {

class host_services : public host_test {};

TEST_F(host_services, reads_a_decimal_number_at_the_start_of_a_text) {
  // The count covers the sign and all digits read, even when the value is clamped: "99999999999"
  // uses 11 characters and yields the largest 32-bit integer. A lone sign or a leading blank uses
  // nothing, and the value then stays at the -1 it was given.
  const struct {
    std::string text;
    std::int32_t used, value;
  } cases[] = {
      {"123", 3, 123},
      {"-45x", 3, -45},
      {"+7 8", 2, 7},
      {"0", 1, 0},
      {"99999999999", 11, std::numeric_limits<std::int32_t>::max()},
      {"-99999999999", 12, std::numeric_limits<std::int32_t>::min()},
      {"-2147483648", 11, std::numeric_limits<std::int32_t>::min()},
      {"x1", 0, -1},
      {"-", 0, -1},
      {" 1", 0, -1},
      {"", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at -1 so that a case with no number can show that the output was left alone.
    std::int32_t value = -1;
    EXPECT_EQ(::host::wzrlchr(c.text.data(), static_cast<std::int32_t>(c.text.size()), &value), c.used);
    EXPECT_EQ(value, c.value);
  }
  std::int32_t value = -1;
  EXPECT_EQ(::host::wzrlchr("123", 2, &value), 2) << "the length bounds the digits";
  EXPECT_EQ(value, 12);
}

TEST_F(host_services, portable_double_is_big_endian_ieee) {
  std::uint8_t b[8] = {};
  EXPECT_EQ(::host::wzcedbl(1.0, b, 8, 0), ST_OK);
  // 1.0 has sign 0 and biased exponent 1023, which makes the leading bytes 3f f0, stored most
  // significant first whatever the machine's own order.
  const std::uint8_t one[8] = {0x3f, 0xf0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b, one, 8), 0);
  EXPECT_EQ(::host::wzcedbl(-2.0, b, 8, 0), ST_OK);
  // The sign bit followed by the biased exponent 1024 gives a first byte of 0xc0.
  EXPECT_EQ(b[0], 0xc0);
  // Seven bytes cannot hold a double, so the call must fail instead of storing part of it.
  EXPECT_TRUE(st_failed(::host::wzcedbl(1.0, b, 7, 0)));
}

TEST_F(host_services, character_offsets_follow_the_lead_bytes) {
  const std::uint8_t text[] = {'a', 0x81, 'b', 'c', 0x81};
  // Must run before the lead byte is registered below, as the host keeps that table as state.
  EXPECT_EQ(::host::wzsxoff(text, 5, 1), 1) << "without lead bytes every byte is a character";
  host().area<platform::multibyte_state>().lead_byte[0x81] = true;
  // The answer is the byte width of the character that starts at the offset, or 0 inside a
  // character: 0x81 and 'b' form one character, so offset 1 gives 2 and offset 2 gives 0.
  const std::int32_t want[] = {1, 2, 0, 1, 1};  // a trailing lead byte stands alone
  for (std::int32_t i = 0; i < 5; ++i) EXPECT_EQ(::host::wzsxoff(text, 5, i), want[i]) << i;
  // The end of the text and negative offsets lie outside it and also give 0.
  EXPECT_EQ(::host::wzsxoff(text, 5, 5), 0);
  EXPECT_EQ(::host::wzsxoff(text, 5, -1), 0);
}

// The host's search from a cursor: over limit bytes from the cursor's
// position (-1: to the end), answering the byte offset in the whole text.
TEST_F(host_services, searches_start_at_the_cursor_and_stop_at_the_limit) {
  struct search_case {
    const char* text;
    std::uint16_t offset;
    std::int32_t limit;
    const char* pattern;
    std::int32_t found;
  };
  // The limit bounds the bytes looked at: 2 covers "ab" and misses the c, 3 reaches it. Starting
  // at offset 3, the c is reported at 5, not at 2 as counted from the cursor. An empty pattern is
  // found at once.
  const search_case cases[] = {
      {"abcabc", 0, -1, "c", 2}, {"abcabc", 3, -1, "c", 5},  {"abcabc", 0, 2, "c", -1}, {"abcabc", 0, 3, "c", 2},
      {"abcabc", 0, -1, "", 0},  {"abcabc", 0, -1, "abcabcd", -1}, {"", 0, -1, "a", -1},  {"abcabc", 4, 1, "b", 4},
  };
  for (const search_case& c : cases) {
    // A cursor carries the whole length, the bytes left and the current offset, which must agree:
    // offset 4 in "abcabc" gives 6, 2 and 4.
    auto n = static_cast<std::uint16_t>(std::strlen(c.text));
    auto m = static_cast<std::uint16_t>(std::strlen(c.pattern));
    ::host::text_cursor text{n, static_cast<std::uint16_t>(n - c.offset), c.text, c.offset, 0, 0, 0};
    ::host::text_cursor pattern{m, m, c.pattern, 0, 0, 0, 0};
    EXPECT_EQ(::host::wzsxndx(&text, c.limit, &pattern), c.found) << c.text << " from " << c.offset << " for " << c.pattern;
  }
  EXPECT_EQ(::host::wzsxndx(nullptr, -1, nullptr), -1);
}

TEST_F(host_services, options_answer_their_full_length_and_copy_what_fits) {
  // The dashes mark bytes that a call did not write.
  char buffer[8] = "-------";
  std::int32_t length = -1;
  EXPECT_EQ(::host::xyrcgef(4163, buffer, 7, &length), ST_NOT_FOUND);
  platform::set_option(host(), 4163, "IST=3 formats");
  EXPECT_EQ(::host::xyrcgef(4163, buffer, 4, &length), ST_OK);
  // The length is that of the whole option, 13, although 4 bytes were copied, so a caller can tell
  // that its buffer was too small. The dashes left behind show that no terminator is added.
  EXPECT_EQ(length, 13);
  EXPECT_EQ(std::string(buffer, 7), "IST=---");

  // Set in lower case, read in upper case and cleared in mixed case below: option names do not
  // depend on case.
  platform::set_named_option(host(), "validvarname", "ANY");
  EXPECT_EQ(::host::xoptcgt("VALIDVARNAME", buffer, 7, &length), ST_OK);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(std::string(buffer, 3), "ANY");
  EXPECT_EQ(::host::xoptcgt("THREADS", buffer, 7, &length), ST_NOT_FOUND);
  platform::clear_named_option(host(), "ValidVarName");
  EXPECT_EQ(::host::xoptcgt("VALIDVARNAME", buffer, 7, &length), ST_NOT_FOUND);
  platform::clear_option(host(), 4163);
  EXPECT_EQ(::host::xyrcgef(4163, buffer, 7, &length), ST_NOT_FOUND);
}

TEST_F(host_services, debug_trace_keeps_every_text) {
  ::host::xebug("first", 5);
  ::host::xebug("second one", 6);
  ::host::xebug(nullptr, 4);
  // The given length cuts "second one" to "second", and a null text is still recorded, as an empty
  // entry.
  EXPECT_EQ(platform::debug_texts(host()), (std::vector<std::string>{"first", "second", ""}));
}

}  // namespace
