/*
 * Runs the text helpers over small tables of inputs: justifying a field in place, writing a signed
 * number in decimal, finding a separator and naming an entry kind. Results come back as a
 * position, or as a length beside the characters, so strings are built from pointer and count and
 * no terminating null is relied on.
 */
#include <gtest/gtest.h>

#include <string>

#include "itemstore/path_text.h"
#include "tests/support/host_fixture.h"

using namespace pages;

namespace {

class path_text_test : public host_test {};

TEST_F(path_text_test, justifies_in_its_field) {
  struct row {
    std::string field;
    char mode;
    std::string expect;
    std::int32_t length, offset;
  };
  // Centring puts the smaller half of the spare blanks in front: 5 - 2 leaves 3, so the offset is
  // 1. Mode letters work in either case; 'x' moves nothing but still reports where the text lies.
  for (const row& c : {row{" ab  ", 'C', " ab  ", 2, 1}, row{"ab   ", 'c', " ab  ", 2, 1}, row{"  ab ", 'L', "ab   ", 2, 0},
                       row{" ab  ", 'r', "   ab", 2, 3}, row{" ab  ", 'x', " ab  ", 2, 1}, row{"     ", 'C', "     ", 0, 0},
                       row{"abcd ", 'C', "abcd ", 4, 0}}) {
    std::string text = c.field;
    std::int32_t length = -1, offset = -1;
    wzbjls(text.data(), static_cast<std::int32_t>(text.size()), c.mode, &length, &offset, ' ');
    EXPECT_EQ(text, c.expect) << c.field << c.mode;
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(offset, c.offset);
  }
  std::string stars = "**ab*";
  std::int32_t length = 0, offset = 0;
  wzbjls(stars.data(), 5, 'R', &length, &offset, '*');
  EXPECT_EQ(stars, "***ab");
}

TEST_F(path_text_test, decimal_digits) {
  struct row {
    std::int32_t value;
    std::string text;
  };
  for (const row& c : {row{-120, "-120"}, row{0, "0"}, row{7, "7"}, row{2147483647, "2147483647"},
                       row{-2147483647 - 1, "-2147483648"}}) {
    // The longest result, "-2147483648", takes 11 characters.
    char out[12];
    std::int32_t n = wzcichr(c.value, out);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), c.text);
  }
}

TEST_F(path_text_test, separator_position_and_kind_words) {
  EXPECT_EQ(KStrPosition("ab\\cd\\e", 7, '\\'), 2);
  EXPECT_EQ(KStrPosition("abcd", 4, '\\'), -1);
  EXPECT_EQ(KStrPosition("", 0, '\\'), -1);
  const char* word = nullptr;
  std::int32_t n = entstr(16, &word);
  EXPECT_EQ(std::string(word, static_cast<std::size_t>(n)), "Item");
  n = entstr(5, &word);
  EXPECT_EQ(std::string(word, static_cast<std::size_t>(n)), "Item store");
  // A kind without a word of its own gets the general one.
  n = entstr(99, &word);
  EXPECT_EQ(std::string(word, static_cast<std::size_t>(n)), "Entry");
}

}  // namespace
