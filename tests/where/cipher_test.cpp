// The protected-string cipher of stored trees.
#include "where/cipher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/supervisor/options.h"
#include "tests/support/host_fixture.h"

namespace {

using namespace filtr;
using bytes = std::vector<std::uint8_t>;

class cipher : public host_test {
 protected:
  // Enciphers text into a buffer of exactly its enciphered size.
  bytes encipher(const bytes& text) {
    bytes b(enciphered_size(static_cast<std::uint32_t>(text.size())));
    std::copy(text.begin(), text.end(), b.begin());
    EXPECT_EQ(zncrypt(b.data(), static_cast<std::int32_t>(text.size()), static_cast<std::int32_t>(b.size())),
              0);
    return b;
  }
  bytes decipher(bytes b, std::size_t plain) {
    EXPECT_EQ(zdcrypt(b.data(), static_cast<std::int32_t>(b.size()), static_cast<std::int32_t>(plain)), 0);
    b.resize(plain);
    return b;
  }
  bytes random_text(std::size_t n, std::mt19937& r) {
    bytes t(n);
    for (auto& c : t) c = static_cast<std::uint8_t>(r());
    return t;
  }
};

TEST_F(cipher, enciphered_sizes) {
  EXPECT_EQ(enciphered_size(1), 8u);
  EXPECT_EQ(enciphered_size(3), 8u);
  EXPECT_EQ(enciphered_size(4), 12u);
  EXPECT_EQ(encipher(bytes{'a'}).size(), 8u);
}

TEST_F(cipher, every_length_up_to_1000_round_trips) {
  std::mt19937 r(11);
  for (std::size_t n = 1; n <= 1000; ++n) {
    bytes text = random_text(n, r);
    bytes e = encipher(text);
    ASSERT_EQ(decipher(e, n), text) << n;
    if (n >= 8) {
      EXPECT_NE(bytes(e.begin() + 4, e.begin() + 8), bytes(text.begin(), text.begin() + 4));
    }
  }
}

TEST_F(cipher, long_text_uses_the_long_header) {
  std::mt19937 r(3);
  bytes text = random_text(70000, r);
  bytes e = encipher(text);
  std::uint32_t w = e[0] | e[1] << 8 | e[2] << 16 | static_cast<std::uint32_t>(e[3]) << 24, h;
  zpowmod(w, DEFAULT_CIPHER_KEY.decipher, DEFAULT_CIPHER_KEY.modulus, h);
  EXPECT_EQ(h, 70000u | 0x1000000u);
  EXPECT_EQ(decipher(e, text.size()), text);
}

TEST_F(cipher, first_byte_changes_the_first_data_block) {
  bytes a = encipher(bytes{'a', 'b', 'c', 'd', 'e'});
  bytes b = encipher(bytes{'z', 'b', 'c', 'd', 'e'});
  EXPECT_NE(bytes(a.begin() + 4, a.begin() + 8), bytes(b.begin() + 4, b.begin() + 8));
}

TEST_F(cipher, modulus_below_2_to_24_leaves_bytes_unchanged) {
  const std::uint8_t in[5] = {1, 2, 3, 4, 5};
  std::uint8_t out[5] = {};
  std::uint32_t n = sizeof out;
  ASSERT_TRUE(zscode(65521, 7, in, 5, 0, out, n));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(bytes(out, out + 5), bytes(in, in + 5));
}

// The enciphered form must fit the caller's buffer: a buffer one block short
// is refused and left as it was; a roomier one is fine.
TEST_F(cipher, output_larger_than_the_buffer_is_refused) {
  bytes b = {'a', 'b', 'c', 'd', 0, 0, 0, 0};
  EXPECT_EQ(zncrypt(b.data(), 4, 8), 1);
  EXPECT_EQ(b, (bytes{'a', 'b', 'c', 'd', 0, 0, 0, 0}));
  bytes roomy(16);
  std::copy(b.begin(), b.begin() + 4, roomy.begin());
  EXPECT_EQ(zncrypt(roomy.data(), 4, 16), 0);
  EXPECT_EQ(decipher(bytes(roomy.begin(), roomy.begin() + 12), 4), (bytes{'a', 'b', 'c', 'd'}));
  // Deciphering needs the whole enciphered form.
  EXPECT_EQ(zdcrypt(roomy.data(), 8, 4), 1);
  EXPECT_EQ(zncrypt(roomy.data(), 0x1000000, 0x7FFFFFFF), 1);
}

// The key is a setting: its default is the built-in triple, another matched
// triple works the same way, and a bad setting refuses instead of guessing.
TEST_F(cipher, key_comes_from_the_host_option) {
  bytes text = {'k', 'e', 'y', '!', '?'};
  bytes with_default = encipher(text);
  platform::set_named_option(host(), CIPHER_KEY_OPTION, "4292870399 65537 1475213633");
  EXPECT_EQ(encipher(text), with_default);
  platform::set_named_option(host(), CIPHER_KEY_OPTION, "4292870399,65537,1475213633");
  EXPECT_EQ(encipher(text), with_default);

  platform::set_named_option(host(), CIPHER_KEY_OPTION, "16891811 65537 13725953");
  bytes other = encipher(text);
  EXPECT_NE(other, with_default);
  EXPECT_EQ(decipher(other, text.size()), text);

  for (const char* bad : {"", "12", "65521 3 5", "4292870399 65537 x", "99999999999 1 1"}) {
    SCOPED_TRACE(bad);
    platform::set_named_option(host(), CIPHER_KEY_OPTION, bad);
    bytes b(8);
    b[0] = 'q';
    EXPECT_EQ(zncrypt(b.data(), 1, 8), 1);
    EXPECT_EQ(b[0], 'q');
  }
  platform::clear_named_option(host(), CIPHER_KEY_OPTION);
  EXPECT_EQ(encipher(text), with_default);
}

// A modulus below 2^25 cannot carry the long header: long texts are refused
// rather than stored undecipherable; short texts still round trip.
TEST_F(cipher, small_modulus_refuses_long_texts) {
  platform::set_named_option(host(), CIPHER_KEY_OPTION, "16850989 65537 15665993");
  bytes long_text(70000, 'l');
  bytes b(enciphered_size(70000));
  std::copy(long_text.begin(), long_text.end(), b.begin());
  EXPECT_EQ(zncrypt(b.data(), 70000, static_cast<std::int32_t>(b.size())), 1);
  std::mt19937 r(5);
  bytes text = random_text(300, r);
  EXPECT_EQ(decipher(encipher(text), text.size()), text);
}

TEST_F(cipher, modular_arithmetic) {
  std::uint32_t r;
  zpowmod(12345, 0, 4292870399u, r);
  EXPECT_EQ(r, 1u);
  zpowmod(2, 10, 1000, r);
  EXPECT_EQ(r, 24u);
  EXPECT_EQ(zmod4(0xFFFFFFFFu, 0xFFFFFFFFu, 4292870399u),
            static_cast<std::uint32_t>((0xFFFFFFFFull * 0xFFFFFFFFull) % 4292870399ull));
}

}  // namespace
