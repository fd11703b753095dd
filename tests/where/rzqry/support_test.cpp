// The kernel support layer: guarded power, texts of 4-byte characters, case
// mapping, missing values, atomics and the lock-free stack on one thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <string>

#include "host/missing.h"
#include "where/rzqry/support.h"

namespace {

bool is_ordinary_missing(double v) { return missing::code(v) == 2; }

TEST(rzqry_support, power_table) {
  struct row {
    double x, y;
    double expected;  // NaN: the ordinary missing value
    std::int32_t error;
  };
  const double M = std::nan("");
  const row rows[] = {
      {-8, 1.0 / 3, M, RZ_POWER_NEGATIVE_BASE},
      {0, -1, M, RZ_POWER_ZERO_BASE},
      {0, 2, 0, 0},
      {10, 400, M, RZ_POWER_OVERFLOW},
      {-2, 3, -8, 0},
      {2, -2, 0.25, 0},
      {5, 0, 1, 0},
      {7, 1, 7, 0},
      {-1, 3, -1, 0},
      {-1, 4, 1, 0},
      {0.5, 2e154, 0, 0},
      {2, 2e154, M, RZ_POWER_OVERFLOW},
      {10, -400, 0, 0},
      {3, 0.5, std::sqrt(3.0), 0},
      // Integer exponents beyond the int32 range keep their parity.
      {-1, 4294967297.0, -1, 0},
      {-1, 4294967296.0, 1, 0},
  };
  for (const row& r : rows) {
    std::int32_t error = -1;
    double v = rzzpower(r.x, r.y, &error);
    SCOPED_TRACE(std::to_string(r.x) + " ** " + std::to_string(r.y));
    EXPECT_EQ(error, r.error);
    if (std::isnan(r.expected))
      EXPECT_TRUE(is_ordinary_missing(v));
    else
      EXPECT_DOUBLE_EQ(v, r.expected);
  }
}

// A negative base with an odd integer exponent beyond the int32 range is
// negative; the exponent's parity comes from its value, not from a count
// that was never set.
TEST(rzqry_support, power_of_negative_base_with_huge_odd_exponent) {
  const double x = -1.0000000001, y = 2147483649.0;
  std::int32_t error = -1;
  double v = rzzpower(x, y, &error);
  EXPECT_EQ(error, 0);
  EXPECT_LT(v, 0);
  EXPECT_NEAR(v, -std::pow(-x, y), 1e-9);
  EXPECT_GT(rzzpower(x, y + 1, &error), 0);
}

TEST(rzqry_support, log2_of_power_of_two_is_exact) {
  EXPECT_EQ(rzlog2(8), 3.0);
  EXPECT_EQ(rzlog2(0.25), -2.0);
  EXPECT_NEAR(rzlog2(10), 3.321928094887362, 1e-12);
}

TEST(rzqry_support, remove_quotes) {
  struct row {
    std::u32string in;
    std::u32string out;
    std::int32_t length;
  };
  const row rows[] = {
      {U"'a''b'", U"a'b", 3},
      {U"''", U"", 0},
      {U"\"x\"\"\"\"y\"", U"x\"\"y", 4},
      {U"'abc'", U"abc", 3},
      // A lone quote has nothing to remove: answered unchanged.
      {U"'", U"'", 1},
  };
  for (const row& r : rows) {
    std::u32string t = r.in + U'\0';
    std::int32_t n = rzzsrpq(t.data(), static_cast<std::int32_t>(r.in.size()));
    EXPECT_EQ(n, r.length) << std::string(r.in.begin(), r.in.end());
    EXPECT_EQ(std::u32string(t.data(), static_cast<std::size_t>(n < 0 ? 0 : n)), r.out);
  }
  EXPECT_EQ(rzzsrpq(nullptr, 4), 0);
}

TEST(rzqry_support, decimal_value_of_text) {
  struct row {
    std::u32string text;
    std::int32_t value;
    bool fits;
  };
  const row rows[] = {
      {U"  42x", 42, true},
      {U"-17", -17, true},
      {U"+5", 5, true},
      {U"2147483647", 2147483647, true},
      {U"-2147483648", -2147483647 - 1, true},
      {U"2147483648", 2147483647, false},
      {U"99999999999999999999", 2147483647, false},
      {U"-99999999999999999999", -2147483647 - 1, false},
      {U"abc", 0, true},
  };
  for (const row& r : rows) {
    std::int32_t v = 0;
    EXPECT_EQ(rzzsttol_fits(r.text.c_str(), &v), r.fits) << std::string(r.text.begin(), r.text.end());
    EXPECT_EQ(v, r.value);
    EXPECT_EQ(rzzsttol(r.text.c_str()), r.value);
  }
}

TEST(rzqry_support, text_search_and_compare) {
  const std::u32string abcd = U"abcd";
  EXPECT_EQ(rzzsndx(abcd.data(), 4, U"bc", 2), 1);
  EXPECT_EQ(rzzsndx(abcd.data(), 4, U"x", 1), -1);
  EXPECT_EQ(rzzsndx(abcd.data(), 4, U"", 0), 0);
  EXPECT_EQ(rzzsndx(nullptr, 0, U"a", 1), -1);
  EXPECT_EQ(rzzsndx(abcd.data(), 2, U"abc", 3), -1);

  const char32_t high[] = {0x80000000u}, low[] = {1};
  // The sign is that of the 32-bit difference taken as a signed value.
  EXPECT_EQ(qjWMemCmp(high, low, 1), 1);
  EXPECT_EQ(qjMemCmp("ab", "ac", 2), -1);
  EXPECT_EQ(qjMemTNot(U' ', U"   ", 3), 1);
  EXPECT_EQ(qjMemTNot(U' ', U" x ", 3), 0);
  EXPECT_EQ(qjMemTNot(U' ', nullptr, 0), 1);
  EXPECT_EQ(qjMemTNScan(U"  x", 3, U' '), 2);
  EXPECT_EQ(qjMemScan("abc", 3, 'c'), 2);
  EXPECT_EQ(qjMemScan(nullptr, 3, 'c'), -1);
  EXPECT_EQ(qjStrTLen(U"abc"), 3);
  EXPECT_EQ(qjStrTLen(nullptr), 0);
  char32_t target[4] = {9, 9, 9, 9};
  qjStrTCpy(nullptr, target);
  EXPECT_EQ(target[0], 0u);
  EXPECT_EQ(rzzseqn(U"Straße", 6, U"STRASSE", 7), 0);
  EXPECT_EQ(rzzseqn(U"ÉtÉ", 3, U"été", 3), 1);
}

TEST(rzqry_support, case_mapping) {
  struct row {
    char32_t in, upper, lower;
  };
  const row rows[] = {
      {U'a', U'A', U'a'},       {U'Z', U'Z', U'z'},       {0x00E9, 0x00C9, 0x00E9},
      {0x00C9, 0x00C9, 0x00E9}, {0x00B5, 0x00B5, 0x00B5}, {0x0131, 0x0131, 0x0131},
      {0x017F, 0x0053, 0x017F}, {0x018E, 0x018E, 0x0258}, {0x00FF, 0x0178, 0x00FF},
      {0x03B1, 0x0391, 0x03B1}, {0x0416, 0x0416, 0x0436}, {0xFF41, 0xFF21, 0xFF41},
      {0x4E00, 0x4E00, 0x4E00}, {0x1F600, 0x1F600, 0x1F600}, {U'1', U'1', U'1'},
      // Every mapped block, from Unicode's early simple mappings.
      {0x0101, 0x0100, 0x0101}, {0x0130, 0x0130, 0x0069},                            // 0100
      {0x0192, 0x0191, 0x0192}, {0x01C6, 0x01C4, 0x01C6}, {0x01C5, 0x01C4, 0x01C6},  // 0180
      {0x01C4, 0x01C4, 0x01C6}, {0x01DD, 0x018E, 0x01DD}, {0x01F3, 0x01F1, 0x01F3},
      {0x0180, 0x0180, 0x0180},  // assigned after the early versions' mappings
      {0x0201, 0x0200, 0x0201}, {0x0219, 0x0218, 0x0219}, {0x0220, 0x0220, 0x0220},  // 0200
      {0x0283, 0x01A9, 0x0283}, {0x0292, 0x01B7, 0x0292},                            // 0280
      {0x03C2, 0x03A3, 0x03C2}, {0x03D0, 0x0392, 0x03D0}, {0x03E3, 0x03E2, 0x03E3},  // 0380
      {0x03EE, 0x03EE, 0x03EF}, {0x03AC, 0x0386, 0x03AC},
      {0x0450, 0x0400, 0x0450},                                                      // 0400
      {0x04C2, 0x04C1, 0x04C2}, {0x04F9, 0x04F8, 0x04F9}, {0x0491, 0x0490, 0x0491},  // 0480
      {0x0561, 0x0531, 0x0561}, {0x0501, 0x0501, 0x0501},                            // 0500
      {0x0581, 0x0551, 0x0581},                                                      // 0580
      {0x10D0, 0x10A0, 0x10D0}, {0x10A0, 0x10A0, 0x10D0},                            // 1080
      {0x1E01, 0x1E00, 0x1E01}, {0x1E9B, 0x1E60, 0x1E9B},                            // 1E00
      {0x1EA1, 0x1EA0, 0x1EA1},                                                      // 1E80
      {0x1F00, 0x1F08, 0x1F00}, {0x1F70, 0x1FBA, 0x1F70}, {0x1F78, 0x1FF8, 0x1F78},  // 1F00
      {0x1FB0, 0x1FB8, 0x1FB0}, {0x1FBE, 0x0399, 0x1FBE}, {0x1F88, 0x1F88, 0x1F80},  // 1F80
      {0x2170, 0x2160, 0x2170}, {0x2126, 0x2126, 0x03C9},                            // 2100
      {0x24D0, 0x24B6, 0x24D0},                                                      // 2480
  };
  for (const row& r : rows) {
    char32_t u = r.in, l = r.in;
    rzzstup(&u, 1);
    rzzstlo(&l, 1);
    EXPECT_EQ(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(r.upper)) << std::hex << static_cast<std::uint32_t>(r.in);
    EXPECT_EQ(static_cast<std::uint32_t>(l), static_cast<std::uint32_t>(r.lower)) << std::hex << static_cast<std::uint32_t>(r.in);
  }
}

TEST(rzqry_support, missing_values) {
  EXPECT_EQ(qjmissv_struct[0], 0.0);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(qjmissv_struct[1]), 0xFFFFFF00ull << 32);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(qjmissv_struct[2]), 0xFFFFFE00ull << 32);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(qjmissv_struct[28]), 0xFFFFE400ull << 32);
  EXPECT_EQ(qjmissv_pointer, &qjmissv_struct[1]);
  struct row {
    char32_t c;
    int code;
  };
  const row rows[] = {{U'b', 4}, {U'B', 4}, {U'_', 1}, {U'-', 1}, {U'.', 2}, {U'?', 2}, {U'Z', 28}};
  for (const row& r : rows) EXPECT_EQ(missing::code(qjMissVal(r.c)), r.code) << static_cast<char>(r.c);
  const double values[] = {1, 2, qjmissv_struct[5]};
  EXPECT_EQ(qjMissArray(values, 2), 0);
  EXPECT_EQ(qjMissArray(values, 3), 1);
}

TEST(rzqry_support, atomics) {
  rz_atomic w = 0;
  rzAtomicInit(&w, 0x3C);
  EXPECT_EQ(rzAtomicAnd(&w, 0x0F), 0x0Cu);
  EXPECT_EQ(w, 0x0Cu);
  EXPECT_EQ(rzAtomicOr(&w, 0x30), 0x3Cu);
  EXPECT_EQ(rzAtomicAdd(&w, -0x3C), 0u);
  EXPECT_EQ(rzAtomicSet(&w, 1, 5), 0);
  EXPECT_EQ(rzAtomicSet(&w, 0, 5), 1);
  EXPECT_EQ(w, 5u);
  rzAtomicDestroy(&w);
  EXPECT_EQ(w, 0u);
}

TEST(rzqry_support, stack_is_last_in_first_out) {
  struct item {
    int value;
    std::uintptr_t link;
  } a{1, 0}, b{2, 0};
  rz_stack_head head = 0;
  const auto offset = static_cast<std::int32_t>(offsetof(item, link));
  EXPECT_EQ(rzAStackPop(&head, offset), nullptr);
  EXPECT_EQ(rzAStackPush(&head, &a, offset), nullptr);
  EXPECT_EQ(rzAStackPush(&head, &b, offset), &a);
  EXPECT_EQ(rzAStackPop(&head, offset), &b);
  EXPECT_EQ(rzAStackPop(&head, offset), &a);
  EXPECT_EQ(rzAStackPop(&head, offset), nullptr);
  EXPECT_EQ(head, 0u);
}

TEST(rzqry_support, division_and_limits) {
  rz_idiv d{};
  rzidiv(&d, 7, -2);
  EXPECT_EQ(d.quotient, -3);
  EXPECT_EQ(d.remainder, 1);
  rzidiv(&d, 7, 0);
  EXPECT_EQ(d.quotient, 0);
  rz_ldiv l{};
  rzldiv(&l, INT64_MIN, -1);
  EXPECT_EQ(l.quotient, 0);
  EXPECT_EQ(rzlabs(-5), 5);
  EXPECT_EQ(rzmin(3, -4), -4);
  EXPECT_EQ(rzfmax(1.5, 2.5), 2.5);
  EXPECT_EQ(qjUnsup(), 0x803FC004u);
}

}  // namespace

// The ABA case, made to happen: the stack head lies on a read-only page, so
// the pop's first write to it faults. The fault handler opens the page and,
// before the write is retried, runs what another thread could run in that
// window: pop A, pop B, push A. A pop that read A's link before its swap
// would now swap in B, an item someone else holds; the marked pop reads the
// link only after it has claimed the head, and so answers A and leaves C.
namespace aba {

struct item {
  std::uintptr_t link;
  char name;
};
rz_stack_head* head = nullptr;
void* page = nullptr;
bool armed = false;
void* taken = nullptr;

void on_fault(int, siginfo_t*, void*) {
  mprotect(page, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), PROT_READ | PROT_WRITE);
  if (!armed) return;
  armed = false;
  void* a = rzAStackPop(head, 0);
  taken = rzAStackPop(head, 0);  // B, held elsewhere from now on
  rzAStackPush(head, a, 0);
}

}  // namespace aba

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
TEST(rzqry_support, pop_is_safe_against_aba) {
  const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  aba::page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(aba::page, MAP_FAILED);
  aba::head = static_cast<rz_stack_head*>(aba::page);
  *aba::head = 0;
  aba::item a{0, 'A'}, b{0, 'B'}, c{0, 'C'};
  rzAStackPush(aba::head, &c, 0);
  rzAStackPush(aba::head, &b, 0);
  rzAStackPush(aba::head, &a, 0);
  struct sigaction action {}, previous{};
  action.sa_sigaction = &aba::on_fault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &previous);
  mprotect(aba::page, size, PROT_READ);
  aba::armed = true;
  void* popped = rzAStackPop(aba::head, 0);
  sigaction(SIGSEGV, &previous, nullptr);
  EXPECT_FALSE(aba::armed);
  EXPECT_EQ(aba::taken, &b);
  EXPECT_EQ(popped, &a);
  // What is left is C alone: B is not handed out a second time.
  EXPECT_EQ(rzAStackPop(aba::head, 0), &c);
  EXPECT_EQ(rzAStackPop(aba::head, 0), nullptr);
  munmap(aba::page, size);
}
#endif
