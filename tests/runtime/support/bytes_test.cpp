/*
 * Checks loads and stores of 16, 32 and 64-bit numbers kept least significant byte first. The
 * pointer forms are tried at unaligned offsets, and the span forms must refuse a field that does
 * not fit, leaving both the buffer and the output variable alone.
 */
#include "runtime/support/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace {

TEST(bytes, stores_least_significant_byte_first_at_any_offset) {
  std::array<std::uint8_t, 16> b{};
  // The three fields lie back to back at 1, 3 and 7, so a store that wrote too many bytes would
  // show in a neighbour or in the untouched last byte.
  kiv::store_u16(b.data() + 1, 0x1234);
  kiv::store_u32(b.data() + 3, 0x89abcdefu);
  kiv::store_u64(b.data() + 7, 0x0102030405060708ull);
  const std::array<std::uint8_t, 16> want{0x00, 0x34, 0x12, 0xef, 0xcd, 0xab, 0x89, 0x08,
                                          0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00};
  EXPECT_EQ(b, want);
  EXPECT_EQ(kiv::load_u16(b.data() + 1), 0x1234);
  EXPECT_EQ(kiv::load_u32(b.data() + 3), 0x89abcdefu);
  EXPECT_EQ(kiv::load_u64(b.data() + 7), 0x0102030405060708ull);
}

TEST(bytes, high_bits_survive_the_round_trip) {
  std::array<std::uint8_t, 8> b{};
  // All bits set but the lowest, so sign extension or a lost high byte would change the value.
  kiv::store_u64(b.data(), std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(kiv::load_u64(b.data()), std::numeric_limits<std::uint64_t>::max() - 1);
  kiv::store_u32(b.data(), 0xfffffffeu);
  EXPECT_EQ(kiv::load_u32(b.data()), 0xfffffffeu);
  kiv::store_u16(b.data(), 0xff00);
  EXPECT_EQ(kiv::load_u16(b.data()), 0xff00);
}

TEST(bytes, checked_forms_refuse_fields_that_leave_the_buffer) {
  std::array<std::uint8_t, 8> b{1, 2, 3, 4, 5, 6, 7, 8};
  std::span<const std::uint8_t> in(b);
  std::uint32_t v32 = 99;
  // Offset 4 plus width 4 is exactly the buffer size and still fits; 5 is the first offset that
  // does not.
  EXPECT_TRUE(kiv::load_u32(in, 4, v32));
  EXPECT_EQ(v32, 0x08070605u);
  v32 = 99;
  EXPECT_FALSE(kiv::load_u32(in, 5, v32));
  EXPECT_FALSE(kiv::load_u32(in, 9, v32));
  // An offset chosen so that offset + width wraps around.
  EXPECT_FALSE(kiv::load_u32(in, std::numeric_limits<std::size_t>::max() - 1, v32));
  EXPECT_EQ(v32, 99u) << "a refused load leaves out alone";

  std::uint16_t v16 = 0;
  EXPECT_TRUE(kiv::load_u16(in, 6, v16));
  EXPECT_FALSE(kiv::load_u16(in, 7, v16));
  std::uint64_t v64 = 0;
  EXPECT_TRUE(kiv::load_u64(in, 0, v64));
  EXPECT_FALSE(kiv::load_u64(in, 1, v64));
  // An empty span has no room for a field even at offset 0.
  EXPECT_FALSE(kiv::load_u64(std::span<const std::uint8_t>(), 0, v64));

  std::array<std::uint8_t, 8> before = b;
  std::span<std::uint8_t> out(b);
  // Each offset here is one past the last that fits, so a partial write would alter the final
  // bytes.
  EXPECT_FALSE(kiv::store_u16(out, 7, 0xffff));
  EXPECT_FALSE(kiv::store_u32(out, 5, 0xffffffffu));
  EXPECT_FALSE(kiv::store_u64(out, 1, ~0ull));
  EXPECT_EQ(b, before) << "a refused store writes nothing";
  EXPECT_TRUE(kiv::store_u32(out, 4, 0xa0b0c0d0u));
  // The low byte d0 lands at the lower address and a0 in the last byte of the buffer.
  EXPECT_EQ(b[4], 0xd0);
  EXPECT_EQ(b[7], 0xa0);
}

}  // namespace
