/*
 * Checks how kiv::zbugi answers a name from the words held in the debug option. The tests store an
 * option text on the host, ask zbugi about names and compare the number it returns. A switch that
 * is on also sets a print option, so some tests read back the host's record of print calls. That
 * record builds up within a test, which is why the silent cases are checked before the one that
 * prints.
 */
#include "runtime/support/debug_switch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/supervisor/options.h"
#include "platform/supervisor/print_options.h"
#include "tests/support/host_fixture.h"

namespace {

class debug_switch : public host_test {
 protected:
  void set(const std::string& value) { platform::set_option(host(), kiv::DEBUG_OPTION, value); }
  std::vector<platform::print_call> print_calls() {
    auto& s = host().area<platform::print_option_state>();
    std::lock_guard<std::mutex> g(s.lock);
    return s.calls;
  }
};

// A word runs on over digits and underscores, so A_B and A9 do not match A, but a point ends it.
// When a name occurs twice the last word decides: IST=7 IST=0 answers 0.
TEST_F(debug_switch, answers_by_the_words_of_the_option) {
  const struct {
    const char* option;
    const char* name;
    std::int32_t answer;
  } cases[] = {
      {"IST=3 formats", "IST", 3},
      {"IST=3 formats", "ist", 3},
      {"IST=3 formats", "formats", 1},
      {"IST=3 formats", "FORMATS", 1},
      {"IST=3 formats", "FORM", 0},
      {"IST=3 formats", "IS", 0},
      {"IST=3 formats", "ISTX", 0},
      {"IST=3 formats", "-IST", 3},
      {"IST=3 formats", "-  IST", 3},
      {"FORM*", "formats", 1},
      {"FORM*", "FORM", 1},
      {"FORM*", "FOR", 0},
      {"FORM*=12 X", "formats", 12},
      {"*", "anything", 1},
      {"A_B", "A", 0},
      {"A9", "A", 0},
      {"A.B", "A", 1},
      {"  \tIST=-4\t", "IST", -4},
      {"IST=3 IST", "IST", 1},
      {"IST IST=7", "IST", 7},
      {"IST=7 IST=0", "IST", 0},
      {"IST=", "IST", 1},
      {"IST=x", "IST", 1},
      {"IST FORM", "IST FORM", 1},  // the name ends at its blank
      {"ISTFORM", "IST FORM", 0},
      {"IST=3", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("option '") + c.option + "', name '" + c.name + "'");
    set(c.option);
    EXPECT_EQ(kiv::zbugi(c.name), c.answer);
  }
}

TEST_F(debug_switch, a_switch_that_is_on_turns_on_print_option_28_of_the_log) {
  set("IST=3 formats");
  EXPECT_EQ(kiv::zbugi("FORM"), 0);
  EXPECT_TRUE(print_calls().empty());
  EXPECT_EQ(kiv::zbugi("IST"), 3);
  using pc = platform::print_call;
  // The option is set between two select calls, and the order matters to the comparison as much as
  // the values do.
  const std::vector<pc> want = {{pc::select, 0, -1, 0}, {pc::set_option, 0, 28, 1}, {pc::select, 0, 0, 0}};
  EXPECT_EQ(print_calls(), want);
  EXPECT_EQ(platform::print_option(host(), 0, 28), 1);
}

TEST_F(debug_switch, an_empty_or_missing_option_is_off) {
  // Nothing has been stored yet, so this is the missing option; the empty and the blank ones
  // follow.
  EXPECT_EQ(kiv::zbugi("IST"), 0);
  set("");
  EXPECT_EQ(kiv::zbugi("IST"), 0);
  set("   ");
  EXPECT_EQ(kiv::zbugi("IST"), 0);
  EXPECT_EQ(kiv::zbugi(nullptr), 0);
  EXPECT_TRUE(print_calls().empty());
  EXPECT_EQ(platform::print_option(host(), 0, 28), 0);
}

// With 1021 blanks the text has 1024 bytes, so the T is cut and the word left is IS.
TEST_F(debug_switch, only_the_first_1023_bytes_of_a_long_option_count) {
  set(std::string(1020, ' ') + "IST");  // exactly 1023 bytes
  EXPECT_EQ(kiv::zbugi("IST"), 1);
  set(std::string(1021, ' ') + "IST");  // the last byte falls off: "IS"
  EXPECT_EQ(kiv::zbugi("IST"), 0);
  EXPECT_EQ(kiv::zbugi("IS"), 1);
  set(std::string(5000, 'A'));
  EXPECT_EQ(kiv::zbugi("A"), 0);
  EXPECT_EQ(kiv::zbugi(std::string(1023, 'A').c_str()), 1);
}

}  // namespace
