// Best widths: the range-driven kinds over one buffer, the format-driven
// kind, the running state kept between flushes, and values read through a
// record stride and from shortened doubles.
#include "data/best_width.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "host/missing.h"
#include "tests/support/host_fixture.h"

namespace {

class best_width_test : public host_test {};

struct range_case {
  const char* what;
  std::int32_t kind;
  std::vector<double> values;
  std::int32_t width, decimals;  // in
  std::int32_t want_width, want_decimals;
};

TEST_F(best_width_test, derives_width_and_decimals_by_kind) {
  const double dot = missing::of_code(2);
  const range_case cases[] = {
      // Digits of the largest and the smallest value, a minus sign counted.
      {"digits widen the width", 6, {5, 123, -42}, 2, 1, 3, 1},
      {"digits never narrow", 6, {5}, 4, 1, 4, 1},
      // P = 1234.5 / 10 = 123.45: three integer digits in 8 leave 4.
      {"tenth of the maximum", 2, {7, 1234.5}, 8, 0, 8, 4},
      // P = max(20 / 10, |-3|) = 3 gives 6 = 8 - 2, one less for the sign.
      {"negative minimum takes a decimal", 3, {-3, 20}, 8, 0, 8, 5},
      {"all negative uses the minimum", 3, {-300, -2}, 8, 0, 8, 4},
      {"no negative keeps the decimals", 3, {3, 20}, 8, 0, 8, 6},
      {"capped at the given decimals", 4, {1, 2}, 8, 2, 8, 2},
      {"magnitude of both ends", 1, {-500, 3}, 6, 0, 6, 2},
      {"missing values are skipped", 1, {dot, 12345, dot}, 6, 3, 6, 0},
      {"all missing leaves both", 1, {dot, dot}, 6, 3, 6, 3},
      {"no width given leaves both", 1, {5, 6}, -1, 2, -1, 2},
      {"too wide for the width is exponent", 1, {123456789}, 8, 0, 8, -1},
      {"decimals are capped at 98", 1, {0.5}, 152, 0, 152, 98},
      {"kind 0 does nothing", 0, {5}, 3, 1, 3, 1},
      {"unknown kind does nothing", 7, {5}, 3, 1, 3, 1},
  };
  for (const range_case& c : cases) {
    std::int32_t w = c.width, d = c.decimals;
    qis::zvbest(c.kind, c.values.data(), 8, 8, static_cast<std::int32_t>(c.values.size()), &w, &d, nullptr);
    EXPECT_EQ(w, c.want_width) << c.what;
    EXPECT_EQ(d, c.want_decimals) << c.what;
  }
}

TEST_F(best_width_test, state_restarts_from_the_first_call_while_the_range_grows) {
  qis::best_width_state s{};
  std::int32_t w = 6, d = 0;
  double first[] = {5};
  qis::zvbest(1, first, 8, 8, 1, &w, &d, &s);
  EXPECT_EQ(w, 6);
  EXPECT_EQ(d, 4);
  EXPECT_EQ(s.initialised, 1);
  EXPECT_EQ(s.first_width, 6);
  EXPECT_EQ(s.first_decimals, 0);

  // The caller hands back what it was given; the call starts again from
  // the first call's values and the maximum now spans both buffers.
  double second[] = {12345};
  qis::zvbest(1, second, 8, 8, 1, &w, &d, &s);
  EXPECT_EQ(w, 6);
  EXPECT_EQ(d, 0);
  double third[] = {1};
  w = 30;
  d = 30;
  qis::zvbest(1, third, 8, 8, 1, &w, &d, &s);
  EXPECT_EQ(w, 6);
  EXPECT_EQ(d, 0);
  EXPECT_EQ(s.maximum, 12345);
  EXPECT_EQ(s.minimum, 1);
}

TEST_F(best_width_test, an_empty_buffer_keeps_the_state_unseen) {
  qis::best_width_state s{};
  std::int32_t w = 6, d = 2;
  double all_missing[] = {missing::of_code(2)};
  qis::zvbest(1, all_missing, 8, 8, 1, &w, &d, &s);
  EXPECT_EQ(w, 6);
  EXPECT_EQ(d, 2);
  EXPECT_TRUE(missing::is_missing(s.minimum));
  double later[] = {-4.5};
  qis::zvbest(1, later, 8, 8, 1, &w, &d, &s);
  EXPECT_EQ(s.minimum, -4.5);
  EXPECT_EQ(s.maximum, -4.5);
}

TEST_F(best_width_test, format_kind_grows_a_running_width_from_one) {
  qis::best_width_state s{};
  std::int32_t w = 0, d = 2;
  double values[] = {1.5, 22.25};
  qis::zvbest(5, values, 8, 8, 2, &w, &d, &s);
  EXPECT_EQ(w, 5);  // "22.25"
  EXPECT_EQ(d, 2);
  double more[] = {-1234.5};
  w = 0;
  d = 2;
  qis::zvbest(5, more, 8, 8, 1, &w, &d, &s);
  EXPECT_EQ(w, 7);  // "-1234.5" widens the width kept from the last call
  EXPECT_EQ(d, 2);  // the running decimals are kept

  std::int32_t w1 = 9, d1 = 0;
  double one[] = {7};
  qis::zvbest(5, one, 8, 8, 1, &w1, &d1, nullptr);
  EXPECT_EQ(w1, 9);  // never below the width given
  EXPECT_EQ(d1, 0);
}

TEST_F(best_width_test, reads_strided_and_shortened_values) {
  // Records of 12 bytes with a 4-byte shortened double at offset 0: the
  // value's high-order bytes.
  std::vector<std::uint8_t> rows(36, 0xAA);
  const double values[] = {10, -700, 3};
  for (int i = 0; i < 3; ++i) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(values[i]);
    std::uint32_t high = static_cast<std::uint32_t>(bits >> 32);
    std::memcpy(&rows[static_cast<std::size_t>(i) * 12], &high, 4);
  }
  std::int32_t w = 2, d = 0;
  qis::zvbest(6, rows.data(), 4, 12, 3, &w, &d, nullptr);
  EXPECT_EQ(w, 4);  // "-700"

  // Length 0 and distance 0 both mean 8.
  double packed[] = {1, 99999};
  w = 2;
  qis::zvbest(6, packed, 0, 0, 2, &w, &d, nullptr);
  EXPECT_EQ(w, 5);
}

TEST_F(best_width_test, reads_nothing_without_values) {
  std::int32_t w = 4, d = 1;
  qis::zvbest(1, nullptr, 8, 8, 5, &w, &d, nullptr);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(d, 1);
  double v[] = {12345};
  qis::zvbest(1, v, 8, 8, -3, &w, &d, nullptr);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(d, 1);
}

}  // namespace
