// The host's text formatter: C-like numbers, the host's counted texts and
// blank-padded fields, texts cut to the buffer with the whole length
// answered, and bad requests refused.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "host/supervisor_formats.h"
#include "tests/support/host_fixture.h"

namespace {

class host_formatter : public host_test {};

// The text and the length answered, through either entry.
struct formatted {
  std::string text;
  std::int32_t length;
  bool operator==(const formatted&) const = default;
};

formatted format(bool numbered, std::int32_t capacity, const char* format, ...) {
  char buffer[64] = {};
  std::va_list arguments;
  va_start(arguments, format);
  const std::int32_t n = numbered ? host::ypsnstr(buffer, capacity, format, arguments)
                                  : host::ypsstr(buffer, capacity, format, arguments);
  va_end(arguments);
  return {buffer, n};
}

std::ostream& operator<<(std::ostream& o, const formatted& f) {
  return o << '"' << f.text << "\" " << f.length;
}

TEST_F(host_formatter, directives_give_the_texts_they_name) {
  const char padded[] = "BEST    ";
  const struct {
    formatted got, want;
  } cases[] = {
      {format(false, 64, "%d|%5d|%-3d|%ld", 42, -7, 1, 99), {"42|   -7|1  |99", 15}},
      {format(true, 64, "%g %g", 0.1, 1234567.0), {"0.1 1.23457e+06", 15}},
      {format(true, 64, "%.*e|%.*f|%8.3f", 2, 1234.5, 0, 2.5, 3.14159), {"1.23e+03|2|   3.142", 19}},
      {format(false, 64, "%*s#%d", 3, "abcdef", 7), {"abc#7", 5}},
      {format(false, 64, "%*s", 0, nullptr), {"", 0}},
      {format(false, 64, "%8b.", padded), {"BEST.", 5}},
      {format(false, 64, "%*b|%3s|%-3s|%.2s", 3, "A  ", "x", "y", "xyz"), {"A|  x|y  |xy", 12}},
      {format(false, 64, "%c%c 100%%", 'o', 'k'), {"ok 100%", 7}},
      // Cut to the buffer, NUL-terminated; the whole length is answered.
      {format(false, 6, "%s", "abcdefgh"), {"abcde", 8}},
      {format(true, 1, "%d", 12345), {"", 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(host_formatter, bad_requests_answer_minus_one) {
  char buffer[8];
  const struct {
    formatted got;
  } cases[] = {
      {format(false, 64, "%q", 1)},            // no such directive
      {format(false, 64, "abc%")},             // a directive cut short
      {format(false, 64, "%*s", -1, "x")},     // a counted text of negative length
      {format(false, 64, "%*s", 2, nullptr)},  // or without its bytes
      {format(false, 64, "%s", nullptr)},
      {format(false, 64, "%*b", -4, "x")},
      {format(false, 0, "x")},  // no room for the NUL
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.length, -1) << c.got.text;
  std::va_list none{};
  EXPECT_EQ(host::ypsstr(nullptr, 8, "x", none), -1);
  EXPECT_EQ(host::ypsstr(buffer, 8, nullptr, none), -1);
}

}  // namespace
