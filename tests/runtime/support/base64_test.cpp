/*
 * Exercises a base64 encoder and decoder and the text form of a double built on the same alphabet.
 * Two helpers size the buffers and turn results into strings: encode watches for writes past the
 * stated capacity, and decode keeps the status together with the bytes. The tests pin down exact
 * texts, line breaks, the smallest accepted buffers and the handling of stray characters, and then
 * send random data through both directions.
 */
#include "runtime/support/base64.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/support/host_fixture.h"

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Encodes into a buffer of exactly the needed capacity (plus guard bytes
// that must stay untouched); the text up to length out.
std::string encode(const std::vector<std::uint8_t>& source, bool lines, std::string* with_nul = nullptr) {
  const auto n = static_cast<std::int32_t>(source.size());
  const auto capacity = static_cast<std::int32_t>(kiv::base64_encoded_capacity(n, lines));
  // Four extra characters lie behind the stated capacity; the loop below finds any that were
  // overwritten.
  std::vector<char> target(static_cast<std::size_t>(capacity) + 4, '#');
  std::int32_t length = -1;
  const std::uint8_t none = 0;  // an empty source still needs an address
  EXPECT_EQ(kiv::encode_base64(source.empty() ? &none : source.data(), n, target.data(), capacity, &length,
                               lines ? 1 : 0),
            0);
  for (std::size_t i = static_cast<std::size_t>(capacity); i < target.size(); ++i) EXPECT_EQ(target[i], '#');
  // One character more than the reported length, to show the NUL that line mode writes after the
  // text without counting it.
  if (with_nul != nullptr) *with_nul = std::string(target.data(), static_cast<std::size_t>(length) + 1);
  return std::string(target.data(), static_cast<std::size_t>(length));
}

struct decoded {
  std::int32_t status;
  std::string bytes;
};
decoded decode(const std::string& text) {
  const auto n = static_cast<std::int32_t>(text.size());
  // The capacity the decoder insists on, worked out from the text length alone: 4 characters need
  // 7 bytes although they give at most 3.
  const std::int32_t capacity = n / 4 * 3 + 4;
  std::vector<std::uint8_t> target(static_cast<std::size_t>(capacity));
  std::int32_t length = -1;
  std::int32_t status = kiv::decode_base64(text.data(), n, target.data(), capacity, &length);
  // The bytes are kept even when the status is -1, because a stray character is flagged while the
  // rest is still decoded.
  return {status, std::string(target.begin(), target.begin() + length)};
}

TEST(base64, encodes_groups_of_three_and_pads_the_tail) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"abcd", "YWJjZA=="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [plain, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(encode(bytes_of(plain), false), text);
  }
  // A zero byte cannot go into the table above, whose C strings end at the first NUL.
  EXPECT_EQ(encode({0x00}, false), "AA==");
  // The 24 bits 000000 000001 000010 000011 are the values 0 to 3, the first four letters.
  EXPECT_EQ(encode({0x00, 0x10, 0x83}, false), "ABCD");
}

TEST(base64, line_mode_breaks_every_76_characters_and_ends_with_newline_and_nul) {
  std::string with_nul;
  // 57 bytes are 19 groups of three, or exactly 76 characters. The full line brings its own
  // newline and the end of the text adds another, giving 78.
  const std::string text57 = encode(std::vector<std::uint8_t>(57, 'x'), true, &with_nul);
  EXPECT_EQ(text57.size(), 78u);
  EXPECT_EQ(text57.substr(76), "\n\n");
  EXPECT_EQ(with_nul.back(), '\0');

  const std::string text58 = encode(std::vector<std::uint8_t>(58, 'x'), true);
  EXPECT_EQ(text58.size(), 76u + 1 + 4 + 1);
  EXPECT_EQ(text58[76], '\n');
  EXPECT_EQ(text58.substr(77), "eA==\n");

  // 56 bytes also give 76 characters, but the last group is padded. It gets only the closing
  // newline, so the text has 77 characters and not 78.
  const std::string text56 = encode(std::vector<std::uint8_t>(56, 'x'), true);
  EXPECT_EQ(text56.size(), 77u) << "a last line of exactly 76 characters ends with one newline";
  EXPECT_EQ(text56.back(), '\n');

  const std::string text114 = encode(std::vector<std::uint8_t>(114, 'x'), true);
  // Two full lines of 76, a newline after each and one at the end: 152 + 2 + 1.
  EXPECT_EQ(text114.size(), 155u);
  EXPECT_EQ(text114[76], '\n');
  EXPECT_EQ(text114[153], '\n');
  EXPECT_EQ(text114[154], '\n');

  EXPECT_EQ(encode({}, true, &with_nul), "\n");
  EXPECT_EQ(with_nul, std::string("\n\0", 2));
}

TEST(base64, encode_refuses_too_small_a_target_and_writes_nothing) {
  const std::uint8_t source[] = {'a', 'b', 'c', 'd'};
  std::array<char, 16> target;
  target.fill('#');
  // An unlikely start value shows whether a refused call touched the length.
  std::int32_t length = -7;
  EXPECT_EQ(kiv::encode_base64(source, 4, target.data(), 7, &length, 0), -1);  // needs 8
  // Line mode needs room for the closing newline and the NUL as well, so 9 is one short.
  EXPECT_EQ(kiv::encode_base64(source, 4, target.data(), 9, &length, 1), -1);  // needs 8 + 2
  EXPECT_EQ(kiv::encode_base64(nullptr, 4, target.data(), 16, &length, 0), -1);
  EXPECT_EQ(kiv::encode_base64(source, 4, nullptr, 16, &length, 0), -1);
  EXPECT_EQ(kiv::encode_base64(source, 4, target.data(), 16, nullptr, 0), -1);
  EXPECT_EQ(kiv::encode_base64(source, -1, target.data(), 16, &length, 0), -1);
  for (char c : target) EXPECT_EQ(c, '#');
  EXPECT_EQ(length, -7);
}

TEST(base64, decode_skips_layout_and_flags_stray_characters) {
  // Blanks, tabs and line ends are skipped silently. Other characters outside the alphabet, a NUL
  // included, set the status to -1 but do not stop the decoding. An incomplete last group gives no
  // bytes and no error.
  const struct {
    std::string text;
    std::int32_t status;
    std::string bytes;
  } cases[] = {
      {"YWJj", 0, "abc"},
      {"YW Jj", 0, "abc"},
      {"Y\r\nW\tJj\n", 0, "abc"},
      {"YWJj!", -1, "abc"},
      {"YW!Jj", -1, "abc"},
      {"YQ", 0, ""},
      {"YQ==", 0, "a"},
      {"YWI=", 0, "ab"},
      {"YQ=", 0, ""},   // two characters need "==" after them
      {"Y===", 0, ""},  // one character gives nothing
      {"YWJjZA==", 0, "abcd"},
      {"YWJj=YWJj", 0, "abc"},  // "=" ends the input
      {"YWJjZA==garbage!", 0, "abcd"},
      {"", 0, ""},
      {"=", 0, ""},
      {std::string("YW\0Jj", 5), -1, "abc"},
      {"//79", 0, "\xff\xfe\xfd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const decoded d = decode(c.text);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.bytes, c.bytes);
  }
}

TEST(base64, decode_refuses_too_small_a_target_before_decoding) {
  std::array<std::uint8_t, 8> target;
  target.fill(0xee);
  std::int32_t length = -7;
  EXPECT_EQ(kiv::decode_base64("YWJj", 4, target.data(), 6, &length), -1);  // needs 4/4*3+4 = 7
  EXPECT_EQ(kiv::decode_base64(nullptr, 4, target.data(), 8, &length), -1);
  EXPECT_EQ(kiv::decode_base64("YWJj", 4, nullptr, 8, &length), -1);
  EXPECT_EQ(kiv::decode_base64("YWJj", 4, target.data(), 8, nullptr), -1);
  EXPECT_EQ(kiv::decode_base64("YWJj", -4, target.data(), 8, &length), -1);
  for (auto b : target) EXPECT_EQ(b, 0xee);
  EXPECT_EQ(length, -7);
  // The same call with exactly the required 7 bytes succeeds and reports the 3 bytes decoded.
  EXPECT_EQ(kiv::decode_base64("YWJj", 4, target.data(), 7, &length), 0);
  EXPECT_EQ(length, 3);
}

TEST(base64, round_trips_every_length_in_both_modes) {
  std::mt19937 rng(7);
  // Lengths 0 to 199 cover each remainder modulo 3 and the full lines at 57, 114 and 171 bytes.
  for (std::size_t n = 0; n < 200; ++n) {
    std::vector<std::uint8_t> source(n);
    for (auto& b : source) b = static_cast<std::uint8_t>(rng());
    for (bool lines : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (lines ? " bytes in lines" : " bytes"));
      // Text with line breaks goes back in unchanged, since the decoder skips newlines.
      const decoded d = decode(encode(source, lines));
      EXPECT_EQ(d.status, 0);
      EXPECT_EQ(d.bytes, std::string(source.begin(), source.end()));
    }
  }
}

class portable_double : public host_test {};

TEST_F(portable_double, encodes_the_eight_byte_portable_form) {
  // 1.0 is 3F F0 and six zero bytes; its first 12 bits, 001111 111111, give P and a slash.
  // Negative zero differs from zero only in the top bit, which gives the leading g.
  const std::pair<double, const char*> cases[] = {{1.0, "P/AAAAAAAAA="}, {-0.0, "gAAAAAAAAAA="}};
  for (const auto& [value, text] : cases) {
    char target[12];
    std::int32_t length = 0;
    EXPECT_EQ(kiv::qiseb64(value, target, 12, &length), 0);
    EXPECT_EQ(std::string(target, static_cast<std::size_t>(length)), text);
  }
  for (double v : {3.141592653589793, -1e-300, std::numeric_limits<double>::infinity(), 123456789.0}) {
    // Eight bytes make two full groups and a padded one, 12 characters in all. There is no room
    // for a NUL, so the text is taken by its length.
    char target[12];
    std::int32_t length = 0;
    ASSERT_EQ(kiv::qiseb64(v, target, 12, &length), 0);
    EXPECT_EQ(length, 12);
    EXPECT_EQ(target[11], '=');
    // Decoding gives back the value's bits, most significant byte first.
    const decoded d = decode(std::string(target, 12));
    ASSERT_EQ(d.bytes.size(), 8u);
    std::uint64_t bits = 0;
    // Shifting the earlier bytes up rebuilds the number independently of the machine's own byte
    // order.
    for (unsigned char c : d.bytes) bits = bits << 8 | c;
    EXPECT_EQ(std::bit_cast<double>(bits), v);
  }
  // One character short of the 12 needed, so the call is refused.
  char small[11];
  std::int32_t length = 0;
  EXPECT_EQ(kiv::qiseb64(1.0, small, 11, &length), -1);
}

}  // namespace
