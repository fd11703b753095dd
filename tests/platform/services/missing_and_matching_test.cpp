/*
 * Checks how missing values are encoded and ordered, and how the LIKE and sounds-like operators
 * match texts. The missing-value tests work directly on bit patterns and need no host, while the
 * matching tests use the host fixture. LIKE is tested by fixed cases, by a pattern with hundreds
 * of percent signs, and against a small recursive matcher on random texts. Sounds-like is tested
 * on its codes first and then on the comparison built over them.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>

#include "host/missing.h"
#include "host/where_helpers.h"
#include "platform/services/matching.h"
#include "tests/support/host_fixture.h"

// The third byte from the top tells the missing values apart and counts downwards: 0xFF for '_',
// 0xFE for the ordinary one, 0xFD for 'A' and so to 0xE4 for 'Z'. The code is 0x100 minus that
// byte, so 'Z' gives 0x100 - 0xE4 = 28. Ordinary numbers have code 0, and letters are accepted in
// either case.
TEST(missing_values, bit_patterns_codes_and_letters) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(missing::standard), 0xFFFFFE0000000000ull);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(missing::of_letter('_')), 0xFFFFFF0000000000ull);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(missing::of_letter('A')), 0xFFFFFD0000000000ull);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(missing::of_letter('z')), 0xFFFFE40000000000ull);
  EXPECT_EQ(missing::code(missing::of_letter('Z')), 28);
  EXPECT_EQ(missing::letter(missing::of_letter('Q')), 'Q');
  EXPECT_EQ(missing::letter(missing::of_letter('_')), '_');
  EXPECT_EQ(missing::code(0.0), 0);
  EXPECT_EQ(missing::code(-1e300), 0);
  // A code byte outside ._ to .Z counts as the ordinary missing value.
  EXPECT_EQ(missing::code(std::bit_cast<double>(0xFFFF100000000000ull)), 2);
}

TEST(missing_values, order_is_underscore_dot_letters_then_numbers) {
  // Listed in ascending order, so comparing positions i and j predicts the answer for every pair,
  // including each value with itself. Even -1e300 ranks above the highest missing value.
  const double order[] = {missing::of_letter('_'), missing::standard, missing::of_letter('A'),
                          missing::of_letter('Z'), -1e300, -1, 0, 5};
  for (std::size_t i = 0; i < std::size(order); ++i)
    for (std::size_t j = 0; j < std::size(order); ++j)
      EXPECT_EQ(missing::compare(order[i], order[j]), i < j ? -1 : i > j ? 1 : 0) << i << " " << j;
}

class matching : public host_test {};

TEST_F(matching, like_patterns) {
  // Trailing blanks of the value do not count, and letter case does. In "MISSISSIPPI" the first
  // percent takes "I" and the second "ISSIP", which requires giving up shorter attempts. An escape
  // makes the next pattern character literal, itself included, and a pattern that ends in a lone
  // escape matches nothing here.
  struct {
    const char *value, *pattern, *escape;
    int match;
  } cases[] = {
      {"ABC", "ABC", nullptr, 1},      {"ABC  ", "ABC", nullptr, 1},   {"ABC", "A%", nullptr, 1},
      {"ABC", "%C", nullptr, 1},       {"ABC", "A_C", nullptr, 1},     {"AC", "A_C", nullptr, 0},
      {"ABC", "%B%", nullptr, 1},      {"ABC", "%D%", nullptr, 0},     {"", "%", nullptr, 1},
      {"", "_", nullptr, 0},           {"ABC", "", nullptr, 0},        {"abc", "ABC", nullptr, 0},
      {"MISSISSIPPI", "M%SS%PI", nullptr, 1},                           {"AXB", "A%B%C", nullptr, 0},
      {"50%", "50\\%", "\\", 1},       {"500", "50\\%", "\\", 0},      {"A_B", "A\\_B", "\\", 1},
      {"AXB", "A\\_B", "\\", 0},       {"A\\", "A\\\\", "\\", 1},      {"AB", "AB\\", "\\", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host::yowlike(c.value, static_cast<std::int32_t>(std::strlen(c.value)), c.pattern,
                            static_cast<std::int32_t>(std::strlen(c.pattern)), 1, nullptr, c.escape),
              c.match)
        << c.value << " LIKE " << c.pattern;
  // Hostile arguments: null texts and negative lengths are empty.
  EXPECT_EQ(host::yowlike(nullptr, -5, "%", 1, 0, nullptr, nullptr), 1);
  // A null pattern counts as empty, and an empty pattern does not match the nonempty "A".
  EXPECT_EQ(host::yowlike("A", 1, nullptr, -1, 0, nullptr, nullptr), 0);
}

TEST_F(matching, like_with_many_percents_finishes) {
  std::string value(5000, 'A');
  std::string pattern;
  // Each of the 500 pieces can be placed in thousands of ways, and the final "%B" fails for all of
  // them. A matcher that retried every combination would not finish; going back only to the latest
  // percent is enough.
  for (int i = 0; i < 500; ++i) pattern += "%A";
  pattern += "%B";
  EXPECT_EQ(host::yowlike(value.data(), 5000, pattern.data(), static_cast<std::int32_t>(pattern.size()), 1,
                          nullptr, nullptr),
            0);
}

// An independent reading of LIKE: trailing blanks of both texts dropped,
// '%' any run, '_' any one character, by plain recursion.
bool like_by_recursion(const std::string& v, std::size_t i, const std::string& p, std::size_t j) {
  // The pattern's end is a match only when the value is used up as well.
  if (j == p.size()) return i == v.size();
  // A percent either stands for nothing, moving on in the pattern, or takes one character and
  // stays. For "AB" LIKE "%B", it first tries B against A and fails, takes the A, and then matches
  // B.
  if (p[j] == '%') return like_by_recursion(v, i, p, j + 1) || (i < v.size() && like_by_recursion(v, i + 1, p, j));
  return i < v.size() && (p[j] == '_' || p[j] == v[i]) && like_by_recursion(v, i + 1, p, j + 1);
}

TEST_F(matching, like_agrees_with_recursion_on_random_blank_padded_texts) {
  // The fixed seed and plain remainders, rather than library distributions, give the same texts on
  // every run and platform, so a failure can be repeated.
  std::mt19937 rng(7);
  // The order matters: random_text picks from the first few entries, so 3 yields letters and
  // blanks for values, and 5 adds the wildcards for patterns.
  const char alphabet[] = {'A', 'B', ' ', '%', '_'};
  auto random_text = [&](std::size_t most, std::size_t letters) {
    std::string t(rng() % (most + 1), ' ');
    for (char& c : t) c = alphabet[rng() % letters];
    return t + std::string(rng() % 20, ' ');  // padding of every length, across whole words of blanks
  };
  // For an all-blank or empty text find_last_not_of answers npos, and npos + 1 wraps to 0, so the
  // whole text is erased.
  auto trimmed = [](std::string t) { return t.erase(t.find_last_not_of(' ') + 1); };
  for (int k = 0; k < 4000; ++k) {
    // Kept short because the recursive matcher can take exponential time.
    const std::string value = random_text(12, 3), pattern = random_text(6, 5);
    const int expected = like_by_recursion(trimmed(value), 0, trimmed(pattern), 0) ? 1 : 0;
    const auto vl = static_cast<std::int32_t>(value.size()), pl = static_cast<std::int32_t>(pattern.size());
    // With no escape, and with an escape character that does not occur.
    EXPECT_EQ(host::yowlike(value.data(), vl, pattern.data(), pl, 1, nullptr, nullptr), expected)
        << '"' << value << "\" LIKE \"" << pattern << '"';
    EXPECT_EQ(host::yowlike(value.data(), vl, pattern.data(), pl, 1, nullptr, "#"), expected)
        << '"' << value << "\" LIKE \"" << pattern << "\" ESCAPE '#'";
  }
}

TEST_F(matching, sounds_like_codes) {
  // Neighbouring letters with the same digit count once, and an h between them does not separate
  // them: in "Ashcraft" s and c give one 2, then r gives 6 and f gives 1. Vowels do separate, so
  // "Honeyman" keeps all three 5s. The first letter's own digit also absorbs a following twin, as
  // the f in "Pfister". Short codes are filled with zeros, and a text without letters has an empty
  // code.
  struct {
    const char *text, *code;
  } cases[] = {{"Robert", "R163"}, {"Rupert", "R163"}, {"Rubin", "R150"},    {"Ashcraft", "A261"},
               {"Tymczak", "T522"}, {"Pfister", "P236"}, {"Lee", "L000"},    {"  o'hara", "O600"},
               {"", ""},            {"123", ""},          {"Honeyman", "H555"}};
  for (const auto& c : cases)
    EXPECT_EQ(platform::soundex_code(c.text, static_cast<std::int32_t>(std::strlen(c.text))), c.code) << c.text;
  // The codes are compared, not the texts, and the trailing blanks of the second text make no
  // difference.
  EXPECT_EQ(host::yowsndx("Robert", 6, "Rupert   ", 9), 1);
  EXPECT_EQ(host::yowsndx("Robert", 6, "Rubin", 5), 0);
  // Both texts are empty here, and two empty codes count as equal.
  EXPECT_EQ(host::yowsndx(nullptr, -1, "", 0), 1);
}
