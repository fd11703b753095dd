// Evaluation: the same rows as kivfiltr for random clauses over the same
// records, many threads on one instance, the collating service for
// equality and order, and a refused work area answered with a status.
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host/missing.h"
#include "tests/where/rzqry/rzqry_fixture.h"
#include "tests/support/host_fixture.h"
#include "where/evaluate.h"
#include "where/optimise.h"
#include "where/optimise_tree.h"
#include "where/parse.h"

// Heap allocations made while counting is on (any thread): the evaluation
// must make none, as it runs on many threads at once.
namespace {
std::atomic<bool> counting_allocations{false};
std::atomic<long> allocations{0};
}  // namespace

// Every form that a plain delete may release is replaced, so that new and
// delete always pair malloc with free.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (counting_allocations.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  return std::malloc(n > 0 ? n : 1);
}
void* operator new(std::size_t n) {
  void* p = operator new(n, std::nothrow);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return operator new(n, std::nothrow); }
// Not inlined: the compiler would otherwise pair the inlined free with the
// operator new of each call site and warn of a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// kivfiltr's record: X and Y doubles at 0 and 8, N four bytes at 16;
// rzqry's: the same numbers, N four 4-byte characters at 16.
struct narrow_record {
  double x, y;
  char n[4];
};
struct wide_record {
  double x, y;
  char32_t n[4];
};

status_t bind_narrow(where_node* leaf, void*) {
  const std::string name(leaf->name.name, static_cast<std::size_t>(leaf->name.name_length));
  const bool text = name == "N" || name == "n";
  if (!text && name != "X" && name != "x" && name != "Y" && name != "y")
    return filtr::ST_WHERE_UNKNOWN_VARIABLE;
  leaf->length_attribute = text ? 4 : -8;
  leaf->name.value_length = text ? 4 : 8;
  leaf->name.offset = text ? 16 : (name == "X" || name == "x") ? 0 : 8;
  leaf->name.variable_number = 1;
  return 0;
}

status_t bind_wide(void*, where_node* leaf, rz_journal*) {
  const std::string name(leaf->name.name, static_cast<std::size_t>(leaf->name.name_length));
  const bool text = name == "N";
  if (!text && name != "X" && name != "Y") return filtr::ST_WHERE_UNKNOWN_VARIABLE;
  leaf->length_attribute = text ? 16 : -8;
  leaf->name.value_length = text ? 16 : 8;
  // Y's offset is given negative: the resolution stores it positive.
  leaf->name.offset = text ? 16 : name == "X" ? 0 : -8;
  leaf->name.variable_number = 1;
  return 0;
}

// A random clause of tests on X, Y and N joined by AND, OR and NOT.
struct clause_maker {
  std::uint32_t seed;
  std::uint32_t next(std::uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % bound;
  }
  std::string pick(const std::vector<std::string>& v) {
    return v[next(static_cast<std::uint32_t>(v.size()))];
  }
  std::string test() {
    static const std::vector<std::string> vars = {"X", "Y"}, numbers = {"-1", "0", "1", "2", "5", ".", ".A"},
                                          ops = {"=", "^=", "<", "<=", ">", ">=", "EQ", "NE"},
                                          texts = {"'a'",    "'ab'",    "'b'",    "''",   "'abc'",
                                                   "'abcd'", "'A'",     "'AB'",   "'ab   '", "'abcde'",
                                                   "'b  x'", "'abcd  '", "'ABC'"},
                                          text_values = {"N", "UPCASE(N)"},
                                          truncated_ops = {"=:", "^=:", "<:", "<=:", ">:", ">=:"};
    switch (next(9)) {
      case 0:
        return pick(vars) + " " + pick(ops) + " " + pick(numbers);
      case 1:
        return pick(text_values) + " " + pick(next(3) == 0 ? truncated_ops : ops) + " " + pick(texts);
      case 2:
        return pick(vars) + " IN (" + pick(numbers) + ", " + pick(numbers) + ", " + pick(numbers) + ")";
      case 3: {
        // An empty member of a truncated list matches every value in rzqry
        // and is one blank in kivfiltr: such lists are tested on their own.
        const bool truncated = next(2) == 0;
        auto member = [&] {
          std::string m = pick(texts);
          return truncated && m == "''" ? std::string("'b'") : m;
        };
        return pick(text_values) + (truncated ? pick({" IN: (", " NOT IN: ("}) : pick({" IN (", " NOT IN ("})) +
               member() + ", " + member() + ", " + member() + ")";
      }
      case 4:
        return pick(vars) + " BETWEEN " + pick(numbers) + " AND " + pick(numbers);
      case 5:
        return pick(vars) + " IS MISSING";
      case 6:
        return "N CONTAINS " + pick({"'a'", "'b'", "'bc'", "'x'"});
      case 7:
        return "X + Y * 2 " + pick(ops) + " " + pick(numbers);
      default:
        return pick({"N || N ", "UPCASE(N || N) ", "UPCASE(N) || N "}) + pick(ops) + " " +
               pick({"'a   a'", "'ab  ab'", "'abc abc '", "'b'", "'AB  ab'", "'ABC ABC'"});
    }
  }
  std::string clause(int depth) {
    if (depth == 0 || next(3) == 0) return test();
    switch (next(3)) {
      case 0:
        return "(" + clause(depth - 1) + ") AND (" + clause(depth - 1) + ")";
      case 1:
        return "(" + clause(depth - 1) + ") OR (" + clause(depth - 1) + ")";
      default:
        return "NOT (" + clause(depth - 1) + ")";
    }
  }
};

// A collating service that ignores the case of a to z, the shorter text
// padded with blanks.
std::int32_t fold_compare(rzqry_collation*, const char32_t* a, std::int32_t al, const char32_t* b,
                          std::int32_t bl, std::int32_t) {
  auto fold = [](char32_t c) { return c >= U'a' && c <= U'z' ? c - 32 : c; };
  for (std::int32_t i = 0; i < std::max(al, bl); ++i) {
    char32_t x = i < al ? fold(a[i]) : U' ', y = i < bl ? fold(b[i]) : U' ';
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

class rzqry_eval : public host_test {
 protected:
  void SetUp() override {
    host_test::SetUp();
    extension = rzqry(&kernel, &journal);
    ASSERT_NE(extension, nullptr);
  }
  void TearDown() override {
    RZQRYRealDestroy(extension);
    EXPECT_TRUE(kernel.leaks().empty()) << ::testing::PrintToString(kernel.leaks());
    host_test::TearDown();
  }
  RZQRYInstance* compile(const std::string& text, rzqry_collation* collation = nullptr) {
    return compile(std::u32string(text.begin(), text.end()), collation);
  }
  RZQRYInstance* compile(const std::u32string& t, rzqry_collation* collation = nullptr) {
    rzqry_options options{0, collation};
    RZQRYInstance* in = RZQRYCreate(extension, &options, &journal, nullptr);
    const std::string text(t.begin(), t.end());
    EXPECT_EQ(RZQRYParse(in, t.data(), static_cast<std::int32_t>(t.size()), &journal), 0u) << text;
    EXPECT_EQ(in->resolve(in, &journal, &bind_wide, nullptr), 0u) << text << journal.text();
    return in;
  }
  // Eight threads evaluate the instance; destroys it.
  void evaluate_on_threads(RZQRYInstance* in);
  static std::vector<wide_record> records() {
    const double xs[] = {-1, 0, 1, 2, 5, missing::of_code(2), missing::of_code(3)};
    const char* ns[] = {"a   ", "ab  ", "b   ", "    ", "abc ", "abcd", "A   ", "AB  ", "b  x"};
    std::vector<wide_record> out;
    for (double x : xs)
      for (double y : {0.0, 2.0, missing::of_code(2)})
        for (const char* n : ns) {
          wide_record r{x, y, {}};
          for (int k = 0; k < 4; ++k) r.n[k] = static_cast<unsigned char>(n[k]);
          out.push_back(r);
        }
    return out;
  }

  platform::kernel kernel;
  platform::kernel_journal journal;
  RZQRYExtension* extension = nullptr;
};

TEST_F(rzqry_eval, random_clauses_select_the_rows_kivfiltr_selects) {
  const std::vector<wide_record> data = records();
  clause_maker maker{2027};
  for (int k = 0; k < 300; ++k) {
    const std::string text = maker.clause(3);
    SCOPED_TRACE(text);
    where_node* tree = nullptr;
    ASSERT_FALSE(st_failed(filtr::yowpars(text.data(), static_cast<std::int32_t>(text.size()), &tree)));
    ASSERT_FALSE(st_failed(filtr::yowcusr(tree, &bind_narrow, nullptr)));
    RZQRYInstance* in = compile(text);
    for (const wide_record& w : data) {
      narrow_record n{w.x, w.y, {}};
      for (int c = 0; c < 4; ++c) n.n[c] = static_cast<char>(w.n[c]);
      where_node a{}, b{};
      const std::int32_t expected = filtr::yoweval(tree, &n, &a) != 0 ? 1 : 0;
      ASSERT_EQ(RZQRYEval(in, &w, &b, nullptr), expected)
          << "X=" << w.x << " Y=" << w.y << " N='" << std::string(n.n, 4) << "'";
    }
    RZQRYDestroy(in);
  }
}

// Records of a short text N (4 characters) and a long text L (60), their
// characters among Latin-1's (one byte in kivfiltr, one 4-byte character in
// rzqry): N at 16 and L at 20 in kivfiltr's record, at 16 and 32 in
// rzqry's.
struct narrow_text_record {
  double x, y;
  unsigned char n[4], l[60];
};
struct wide_text_record {
  double x, y;
  char32_t n[4], l[60];
};

status_t bind_narrow_texts(where_node* leaf, void*) {
  const char c = leaf->name.name_length == 1 ? static_cast<char>(leaf->name.name[0] & ~0x20) : 0;
  if (c != 'N' && c != 'L') return bind_narrow(leaf, nullptr);
  leaf->length_attribute = c == 'N' ? 4 : 60;
  leaf->name.value_length = leaf->length_attribute;
  leaf->name.offset = c == 'N' ? 16 : 20;
  leaf->name.variable_number = 1;
  return 0;
}
status_t bind_wide_texts(void*, where_node* leaf, rz_journal* journal) {
  const char c = leaf->name.name_length == 1 ? leaf->name.name[0] : 0;
  if (c != 'N' && c != 'L') return bind_wide(nullptr, leaf, journal);
  leaf->length_attribute = c == 'N' ? 16 : 240;
  leaf->name.value_length = leaf->length_attribute;
  leaf->name.offset = c == 'N' ? 16 : 32;
  leaf->name.variable_number = 1;
  return 0;
}

// Random clauses over non-ASCII and long texts (literals beyond the inline
// 48 bytes, concatenations whose results need the work area) select the
// same records in kivfiltr and in rzqry, and eight threads evaluating the
// rzqry instance see the single-thread answers.
TEST_F(rzqry_eval, random_clauses_over_non_ascii_and_long_texts_agree) {
  const std::string e = "\xE9", E = "\xC9", ss = "\xDF";  // e acute, E acute, sharp s
  const std::vector<std::string> shorts = {e, E + "a", "a" + e, ss, "ab", "", "a", e + e + e + e};
  std::vector<std::string> longs;
  for (int k = 0; k < 4; ++k) {
    std::string t;
    for (int i = 0; i < 50 + 4 * k; ++i) t += (i * (k + 3)) % 5 == 0 ? e : (i % 3 == 0 ? "b" : "a");
    longs.push_back(t);
  }
  std::vector<narrow_text_record> narrow;
  std::vector<wide_text_record> wide;
  for (const std::string& n : shorts)
    for (std::size_t li = 0; li <= longs.size(); ++li) {
      narrow_text_record r{1, 2, {}, {}};
      std::memset(r.n, ' ', sizeof r.n);
      std::memset(r.l, ' ', sizeof r.l);
      std::memcpy(r.n, n.data(), std::min<std::size_t>(n.size(), 4));
      if (li < longs.size()) std::memcpy(r.l, longs[li].data(), std::min<std::size_t>(longs[li].size(), 60));
      wide_text_record w{1, 2, {}, {}};
      for (int k = 0; k < 4; ++k) w.n[k] = r.n[k];
      for (int k = 0; k < 60; ++k) w.l[k] = r.l[k];
      narrow.push_back(r);
      wide.push_back(w);
    }
  clause_maker maker{77};
  auto literal = [&] {
    const std::string& t = maker.next(3) == 0 ? longs[maker.next(4)] : shorts[maker.next(8)];
    return "'" + t.substr(0, maker.next(4) == 0 && t.size() > 2 ? t.size() - 2 : t.size()) + "'";
  };
  auto test = [&]() -> std::string {
    const std::string var = maker.next(2) == 0 ? "N" : "L";
    switch (maker.next(5)) {
      case 0:
        return var + " " + maker.pick({"=", "^=", "<", "<=", ">", ">=", "=:", ">=:"}) + " " + literal();
      case 1:
        return var + maker.pick({" IN (", " NOT IN (", " IN: ("}) + literal() + ", " + literal() + ")";
      case 2:
        return var + maker.pick({" CONTAINS ", " NOT CONTAINS "}) + literal();
      case 3:
        return "N || L " + maker.pick({"=", "<", ">="}) + " " + literal();
      default:
        return "L || N || '" + e + "' ^= N || " + literal();
    }
  };
  for (int k = 0; k < 150; ++k) {
    std::string text = test();
    for (int j = maker.next(3); j > 0; --j) text = "(" + text + ")" + maker.pick({" AND ", " OR ", " AND NOT "}) + "(" + test() + ")";
    // kivfiltr resolves an empty text literal to one blank where rzqry keeps
    // it empty (an empty member of IN: matches everything, CONTAINS '' is
    // true): the two differ there by design.
    if (text.find("''") != std::string::npos) continue;
    SCOPED_TRACE(text);
    where_node* tree = nullptr;
    ASSERT_EQ(filtr::yowpars(text.data(), static_cast<std::int32_t>(text.size()), &tree), 0u);
    ASSERT_FALSE(st_failed(filtr::yowcusr(tree, &bind_narrow_texts, nullptr)));
    filtr::yowtran(tree, nullptr);
    std::u32string t;
    for (unsigned char c : text) t += static_cast<char32_t>(c);
    rzqry_options options{0, nullptr};
    RZQRYInstance* in = RZQRYCreate(extension, &options, &journal, nullptr);
    ASSERT_EQ(RZQRYParse(in, t.data(), static_cast<std::int32_t>(t.size()), &journal), 0u) << journal.text();
    ASSERT_EQ(RZQRYResolve(in, &journal, &bind_wide_texts, nullptr), 0u) << journal.text();
    std::vector<std::int32_t> expected(narrow.size());
    for (std::size_t i = 0; i < narrow.size(); ++i) {
      where_node a{}, b{};
      expected[i] = filtr::yoweval(tree, &narrow[i], &a) != 0 ? 1 : 0;
      ASSERT_EQ(RZQRYEval(in, &wide[i], &b, nullptr), expected[i]) << "record " << i;
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int th = 0; th < 8; ++th)
      threads.emplace_back([&] {
        for (int round = 0; round < 5; ++round)
          for (std::size_t i = 0; i < wide.size(); ++i)
            if (RZQRYEval(in, &wide[i], nullptr, nullptr) != expected[i]) ++wrong;
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    RZQRYDestroy(in);
    filtr::yowfret(&tree);
  }
}

// Eight threads evaluate one instance whose tree needs a work area (a
// concatenation longer than 48 bytes), without and with the lock request:
// each sees the single-thread answers, the areas come back to the list and
// no lock stays held.
TEST_F(rzqry_eval, many_threads_evaluate_one_instance) {
  for (const char* text : {"N || N || N || N = 'abc abc abc abc' OR X > 2",
                           "UPCASE(N) || N = 'AB  ab  ' OR UPCASE(N) IN ('A', 'ABC') OR X > 2"}) {
    SCOPED_TRACE(text);
    evaluate_on_threads(compile(text));
  }
}

void rzqry_eval::evaluate_on_threads(RZQRYInstance* in) {
  ASSERT_GT(in->work_needed, 0);
  const std::vector<wide_record> data = records();
  std::vector<std::int32_t> expected;
  for (const wide_record& w : data) expected.push_back(RZQRYEval(in, &w, nullptr, nullptr));
  std::int32_t trues = 0;
  for (std::int32_t e : expected) trues += e;
  ASSERT_GT(trues, 0);
  ASSERT_LT(trues, static_cast<std::int32_t>(data.size()));
  for (std::uint8_t lock_request : {0, 1}) {
    in->lock_request = lock_request;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int round = 0; round < 100; ++round)
          for (std::size_t i = 0; i < data.size(); ++i) {
            where_node r{};
            if (RZQRYEval(in, &data[i], &r, nullptr) != expected[i]) ++wrong;
          }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << "lock request " << int{lock_request};
    EXPECT_EQ(kernel.locks_held(), 0);
  }
  // Every area came back: at most one per thread was ever made.
  int pooled = 0;
  for (std::uintptr_t a = in->work_list & ~std::uintptr_t{1}; a != 0;
       a = reinterpret_cast<EvalWorkArea*>(a)->link)
    ++pooled;
  EXPECT_GE(pooled, 1);
  EXPECT_LE(pooled, 8);
  RZQRYDestroy(in);
}

// A concatenation over a long literal keeps the whole text in both
// evaluators, or the resolution refuses it; it is never cut.
TEST_F(rzqry_eval, concatenation_of_a_long_literal_is_whole_or_refused) {
  const wide_record w = records()[0];
  const narrow_record n{w.x, w.y, {'a', ' ', ' ', ' '}};
  for (int length : {8000, 9000, 20000, 40000}) {
    SCOPED_TRACE(length);
    const std::string a(static_cast<std::size_t>(length), 'a');
    const std::string text = "('" + a + "' || '') = '" + a + "'";
    // kivfiltr: one byte a character, 32,767 bytes at most.
    where_node* tree = nullptr;
    ASSERT_EQ(filtr::yowpars(text.data(), static_cast<std::int32_t>(text.size()), &tree), 0u);
    const status_t narrow_status = filtr::yowcusr(tree, &bind_narrow, nullptr);
    if (length <= 32767) {
      ASSERT_EQ(narrow_status, 0u);
      where_node r{};
      EXPECT_EQ(filtr::yoweval(tree, &n, &r), 1);
    } else {
      EXPECT_TRUE(st_failed(narrow_status));
    }
    filtr::yowfret(&tree);
    // rzqry: four bytes a character.
    rzqry_options options{0, nullptr};
    RZQRYInstance* in = RZQRYCreate(extension, &options, &journal, nullptr);
    const std::u32string t(text.begin(), text.end());
    ASSERT_EQ(RZQRYParse(in, t.data(), static_cast<std::int32_t>(t.size()), &journal), 0u);
    const status_t wide_status = RZQRYResolve(in, &journal, &bind_wide, nullptr);
    if (4 * length <= 32767) {
      ASSERT_EQ(wide_status, 0u);
      EXPECT_EQ(RZQRYEval(in, &w, nullptr, nullptr), 1);
    } else {
      EXPECT_EQ(wide_status, RZQRY_NO_MEMORY);
    }
    RZQRYDestroy(in);
  }
}

// rzqry has no pattern matching: every test of the LIKE family is false,
// the negated forms (which the optimiser makes of NOT over them) included.
TEST_F(rzqry_eval, like_family_is_false_negated_forms_included) {
  const std::vector<wide_record> data = records();
  for (const char* text : {"N LIKE 'a%'", "N NOT LIKE 'a%'", "NOT (N LIKE 'a%')", "N =* 'ab'",
                           "NOT (N =* 'ab')", "NOT (N NOT LIKE '%')"}) {
    SCOPED_TRACE(text);
    RZQRYInstance* in = compile(text);
    for (const wide_record& w : data) EXPECT_EQ(RZQRYEval(in, &w, nullptr, nullptr), 0);
    RZQRYDestroy(in);
  }
}

// An empty member of a truncated IN list compares equal to every value:
// compared over the shorter length, nothing is left to differ.
TEST_F(rzqry_eval, empty_member_of_a_truncated_list_matches_every_value) {
  const std::vector<wide_record> data = records();
  const struct {
    const char* text;
    std::int32_t truth;
  } rows[] = {{"N IN: ('', 'zz')", 1}, {"N NOT IN: ('zz', '')", 0}, {"UPCASE(N) IN: ('')", 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    RZQRYInstance* in = compile(r.text);
    for (const wide_record& w : data) EXPECT_EQ(RZQRYEval(in, &w, nullptr, nullptr), r.truth);
    RZQRYDestroy(in);
  }
}

// The deepest operator chain a clause may hold goes through every walk of
// both evaluators (resolution, optimiser, evaluation on eight threads,
// print, copy and free) without running out of stack.
TEST_F(rzqry_eval, chain_at_the_depth_limit_survives_every_walk) {
  std::string sum = "X";
  for (int k = 1; k < 990; ++k) sum += k % 2 == 0 ? "+X" : "-X";
  const std::string text = "N || N || N || N = 'abc abc abc abc' OR " + sum + " > 0";
  where_node* tree = nullptr;
  ASSERT_EQ(filtr::yowpars(text.data(), static_cast<std::int32_t>(text.size()), &tree), 0u);
  ASSERT_FALSE(st_failed(filtr::yowcusr(tree, &bind_narrow, nullptr)));
  where_node* copy = filtr::yowcpyt(tree);
  const std::vector<wide_record> data = records();
  RZQRYInstance* in = compile(text);
  for (const wide_record& w : data) {
    narrow_record n{w.x, w.y, {}};
    for (int c = 0; c < 4; ++c) n.n[c] = static_cast<char>(w.n[c]);
    where_node a{}, b{};
    EXPECT_EQ(RZQRYEval(in, &w, &b, nullptr), filtr::yoweval(copy, &n, &a) != 0 ? 1 : 0);
  }
  RZQRYPrint(in, &journal);
  EXPECT_NE(journal.text().find("X"), std::string::npos);
  where_node* again = CopyTree(RZQRYRoot(in), in);
  FreeTree(&again, in);
  filtr::yowfret(&copy);
  filtr::yowfret(&tree);
  evaluate_on_threads(in);
}

// Comparison chains of 20,000 links and long lists of tests of several
// shapes resolve and optimise in both evaluators, and select what kivfiltr
// selects from the tree as parsed (not optimised).
TEST_F(rzqry_eval, long_chains_and_lists_select_what_the_parsed_tree_selects) {
  auto joined = [](int n, const char* join, auto make) {
    std::string out;
    for (int k = 0; k < n; ++k) out += (k > 0 ? join : "") + make(k);
    return out;
  };
  auto num = [](int k) { return std::to_string(k); };
  const std::string clauses[] = {
      "Y <= " + joined(20000, " <= ", [](int) { return std::string("X"); }) + " <= 5",
      "X " + joined(20000, " ", [](int k) { return std::string(k % 2 == 0 ? "<= Y" : ">= X"); }),
      joined(10000, " AND ",
             [&](int k) {
               switch (k % 4) {
                 case 0:
                   return "X IN (1, 2, 5, " + num(k + 10) + ")";
                 case 1:
                   return "X > " + num(-k);
                 case 2:
                   return "X BETWEEN " + num(-k) + " AND " + num(k + 5);
                 default:
                   return "X ^= " + num(k + 10);
               }
             }),
      joined(1000, " OR ",
             [&](int k) {
               switch (k % 5) {
                 case 0:
                   return "X IN (" + num(3 * k + 5) + ", " + num(-3 * k - 5) + ")";
                 case 1:
                   return "X = " + num(k + 2);
                 case 2:
                   return "X BETWEEN " + num(10 * k + 100) + " AND " + num(10 * k + 101);
                 case 3:
                   return "Y < " + num(-k);
                 default:
                   return "N = 'ab" + num(k % 3) + "'";
               }
             }),
      joined(10000, " AND ",
             [&](int k) {
               switch (k % 3) {
                 case 0:
                   return "X ^= " + num(k + 10);
                 case 1:
                   return "Y >= " + num(-k);
                 default:
                   return "N ^= 'z" + num(k) + "'";
               }
             }),
  };
  const std::vector<wide_record> data = records();
  for (const std::string& text : clauses) {
    SCOPED_TRACE(text.substr(0, 60));
    where_node* tree = nullptr;
    ASSERT_EQ(filtr::yowpars(text.data(), static_cast<std::int32_t>(text.size()), &tree), 0u);
    ASSERT_FALSE(st_failed(filtr::yowcusr(tree, &bind_narrow, nullptr)));
    where_node* optimised = filtr::yowcpyt(tree);
    filtr::yowtran(optimised, nullptr);
    RZQRYInstance* in = compile(text);
    std::int32_t trues = 0;
    for (const wide_record& w : data) {
      narrow_record n{w.x, w.y, {}};
      for (int c = 0; c < 4; ++c) n.n[c] = static_cast<char>(w.n[c]);
      where_node a{}, b{}, r{};
      const std::int32_t expected = filtr::yoweval(tree, &n, &a) != 0 ? 1 : 0;
      trues += expected;
      EXPECT_EQ(filtr::yoweval(optimised, &n, &b) != 0 ? 1 : 0, expected);
      ASSERT_EQ(RZQRYEval(in, &w, &r, nullptr), expected)
          << "X=" << w.x << " Y=" << w.y << " N='" << std::string(n.n, 4) << "'";
    }
    EXPECT_GT(trues, 0);
    EXPECT_LT(trues, static_cast<std::int32_t>(data.size()));
    RZQRYDestroy(in);
    filtr::yowfret(&optimised);
    filtr::yowfret(&tree);
  }
}

// CONTAINS and the comparisons under a collating service allocate nothing,
// also over a record whose texts are not aligned (the service's copies go
// to the evaluation's work area), and answer as over an aligned record.
TEST_F(rzqry_eval, evaluation_allocates_nothing) {
  rzqry_collation service{&fold_compare};
  const std::vector<wide_record> data = records();
  for (rzqry_collation* c : {static_cast<rzqry_collation*>(nullptr), &service}) {
    for (const char* text : {"N CONTAINS 'b' OR N CONTAINS 'bc'", "N <= 'AB' OR N IN ('ABC', 'C')",
                             "N > 'a' AND N ^= 'AB  ' AND N NOT CONTAINS 'x'"}) {
      SCOPED_TRACE(text);
      RZQRYInstance* in = compile(text, c);
      std::vector<std::int32_t> expected;
      for (const wide_record& w : data) expected.push_back(RZQRYEval(in, &w, nullptr, nullptr));
      std::vector<char> shifted(sizeof(wide_record) + 1);
      std::vector<std::int32_t> got(data.size());
      allocations = 0;
      counting_allocations = true;
      for (std::size_t i = 0; i < data.size(); ++i) {
        std::memcpy(shifted.data() + 1, &data[i], sizeof(wide_record));
        where_node r{};
        got[i] = RZQRYEval(in, shifted.data() + 1, &r, nullptr);
      }
      counting_allocations = false;
      EXPECT_EQ(allocations.load(), 0);
      EXPECT_EQ(got, expected);
      RZQRYDestroy(in);
    }
  }
}

// With no work area to be had, the evaluation answers false (never a value
// that a caller testing the truth reads as a match) and leaves the result
// alone; the record matches once an area can be had.
TEST_F(rzqry_eval, refused_work_area_answers_false) {
  RZQRYInstance* in = compile("N || N || N || N = 'abc abc abc abc'");
  const wide_record w = records()[4 * 9 + 4];
  kernel.fail_after = 0;
  where_node r{};
  r.type = 77;
  EXPECT_EQ(RZQRYEval(in, &w, &r, nullptr), 0);
  EXPECT_EQ(r.type, 77);
  kernel.fail_after = -1;
  EXPECT_EQ(RZQRYEval(in, &w, &r, nullptr), 1);
  RZQRYDestroy(in);
}

// A collating service that ignores case decides equality as it decides
// order and IN.
TEST_F(rzqry_eval, equality_follows_the_collating_service) {
  rzqry_collation service{&fold_compare};
  wide_record w{1, 1, {U'a', U'b', U' ', U' '}};
  struct row {
    const char* text;
    std::int32_t plain, folded;
  };
  for (const row& r : {row{"N = 'AB'", 0, 1}, row{"N ^= 'AB'", 1, 0}, row{"N IN ('AB', 'C')", 0, 1},
                       row{"N <= 'AB'", 0, 1}, row{"N > 'AA'", 1, 1}}) {
    for (rzqry_collation* c :
         {static_cast<rzqry_collation*>(nullptr), static_cast<rzqry_collation*>(&service)}) {
      RZQRYInstance* in = compile(r.text, c);
      EXPECT_EQ(RZQRYEval(in, &w, nullptr, nullptr), c == nullptr ? r.plain : r.folded) << r.text;
      RZQRYDestroy(in);
    }
  }
}

// The optimiser sorts the text members of a SET in the instance's order:
// with a service that orders texts backwards, the evaluator's bisection
// still finds every member, and merged ranges follow the same order.
TEST_F(rzqry_eval, set_members_follow_the_collating_service) {
  struct backwards {
    static std::int32_t compare(rzqry_collation*, const char32_t* a, std::int32_t al, const char32_t* b,
                                std::int32_t bl, std::int32_t) {
      for (std::int32_t i = 0; i < std::max(al, bl); ++i) {
        char32_t x = i < al ? a[i] : U' ', y = i < bl ? b[i] : U' ';
        if (x != y) return x < y ? 1 : -1;
      }
      return 0;
    }
  };
  rzqry_collation service{&backwards::compare};
  struct row {
    const char* text;
    const char* value;
    std::int32_t expected;
  };
  const row rows[] = {
      {"N IN ('a', 'b', 'c', 'd', 'e', 'f', 'g')", "a", 1},
      {"N IN ('a', 'b', 'c', 'd', 'e', 'f', 'g')", "g", 1},
      {"N IN ('a', 'b', 'c', 'd', 'e', 'f', 'g')", "c", 1},
      {"N IN ('a', 'b', 'c', 'd', 'e', 'f', 'g')", "h", 0},
      {"N NOT IN ('g', 'e', 'c', 'a', 'b')", "a", 0},
      {"N NOT IN ('g', 'e', 'c', 'a', 'b')", "d", 1},
      // Backwards, 'c' lies between 'd' and 'b'.
      {"N BETWEEN 'd' AND 'b' OR N IN ('x', 'y', 'z')", "c", 1},
      {"N BETWEEN 'd' AND 'b' OR N IN ('x', 'y', 'z')", "y", 1},
      {"N BETWEEN 'd' AND 'b' OR N IN ('x', 'y', 'z')", "a", 0},
      {"N < 'c' AND N IN ('a', 'b', 'd', 'e')", "d", 1},
      {"N < 'c' AND N IN ('a', 'b', 'd', 'e')", "a", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.text) + " N='" + r.value + "'");
    wide_record w{1, 1, {U' ', U' ', U' ', U' '}};
    for (std::size_t k = 0; r.value[k] != '\0'; ++k) w.n[k] = static_cast<unsigned char>(r.value[k]);
    RZQRYInstance* in = compile(r.text, &service);
    EXPECT_EQ(RZQRYEval(in, &w, nullptr, nullptr), r.expected);
    RZQRYDestroy(in);
  }
}

// UPCASE maps every character through the case tables, and answers its
// text (up to 48 bytes in the result record itself).
TEST_F(rzqry_eval, upcase_maps_characters_beyond_ascii) {
  RZQRYInstance* in = compile(U"UPCASE(N) = '\u00c9T\u00c9'");
  where_node r{};
  wide_record w{1, 1, {U'\u00e9', U't', U'\u00e9', U' '}};
  EXPECT_EQ(RZQRYEval(in, &w, &r, nullptr), 1);
  RZQRYDestroy(in);
  in = compile(U"UPCASE(N) = 'X'");
  where_node* call = filtr::opt_get(in->root, 0);
  ASSERT_NE(call, nullptr);
  ASSERT_EQ(call->type, WN_FLST);
  EXPECT_EQ(RZQRYEval(in, &w, &r, call), 1);
  ASSERT_EQ(r.type, WN_LITC);
  ASSERT_EQ(r.litc.length, 16);
  EXPECT_EQ(r.litc.text, r.litc.inline_text);
  const char32_t expected[4] = {U'\u00c9', U'T', U'\u00c9', U' '};
  EXPECT_EQ(std::memcmp(r.litc.text, expected, sizeof expected), 0);
  RZQRYDestroy(in);
}

// A result text longer than 48 bytes is built in the evaluation's work
// area, which goes back to the shared list when the evaluation returns: the
// caller's result must not follow that area when the next evaluation (here
// on the same thread, which takes the same area) writes into it.
TEST_F(rzqry_eval, long_result_outlives_the_work_area) {
  RZQRYInstance* in = compile("N || N || N || N = 'x'");
  where_node* concat = filtr::opt_get(in->root, 0);
  ASSERT_NE(concat, nullptr);
  ASSERT_GT(in->work_needed, 0);
  const wide_record a{1, 1, {U'a', U'b', U'c', U'd'}};
  const wide_record b{1, 1, {U'w', U'x', U'y', U'z'}};
  where_node r{};
  EXPECT_EQ(RZQRYEval(in, &a, &r, concat), 1);
  ASSERT_EQ(r.type, WN_LITC);
  ASSERT_EQ(r.litc.length, 64);
  EXPECT_EQ(RZQRYEval(in, &b, nullptr, concat), 1);
  std::u32string expected;
  for (int i = 0; i < 4; ++i) expected += U"abcd";
  EXPECT_EQ(std::memcmp(r.litc.text, expected.data(), 64), 0);
  // Another thread's evaluations leave it alone as well.
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) {
      where_node o{};
      RZQRYEval(in, &b, &o, concat);
    }
  });
  other.join();
  EXPECT_EQ(std::memcmp(r.litc.text, expected.data(), 64), 0);
  RZQRYDestroy(in);
}

// Data references of kinds 1 to 6 and 9 read their data as kivfiltr reads
// them (at the record offset, or at the address when the offset is
// negative); kinds 7, 8 and 10 are false.
TEST_F(rzqry_eval, data_references_by_kind) {
  rzqry_options options{0, nullptr};
  RZQRYInstance* in = RZQRYCreate(extension, &options, &journal, nullptr);
  struct {
    std::int16_t i16 = -7;
    std::int32_t i32 = 42;
    double d = 2.5;
    char32_t text[2] = {U'o', U'k'};
    std::int32_t counted_length = 4;
    char32_t counted[1] = {U'z'};
  } data;
  const char32_t blank[1] = {U' '};
  struct {
    std::uint16_t unused = 0, length = 4;
    const char32_t* text;
  } descriptor{0, 4, blank};
  struct row {
    std::int32_t kind;
    std::intptr_t offset;
    const void* address;
    std::int16_t length_attribute;
    std::int32_t truth;
    double number;
    std::string text;  // narrowed characters of a text result
  };
  const row rows[] = {
      {1, offsetof(decltype(data), i16), nullptr, -8, 1, -7, ""},
      {2, offsetof(decltype(data), i32), nullptr, -8, 1, 42, ""},
      {4, offsetof(decltype(data), d), nullptr, -8, 1, 2.5, ""},
      {5, offsetof(decltype(data), text), nullptr, 8, 1, 0, "ok"},
      {9, offsetof(decltype(data), counted_length), nullptr, 4, 1, 0, "z"},
      {6, -1, &descriptor, 4, 0, 0, " "},
      {3, -1, &data.i32, -8, 1, 42, ""},
      {7, 0, nullptr, -8, 0, 0, ""},
      {8, 0, nullptr, -8, 0, 0, ""},
      {10, 0, nullptr, 4, 0, 0, ""},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.kind);
    where_node* n = RZQRYNewOp(in, WN_DREF);
    n->dref.kind = w.kind;
    n->dref.offset = w.offset;
    n->dref.address = const_cast<void*>(w.address);
    n->length_attribute = w.length_attribute;
    where_node r{};
    EXPECT_EQ(RZQRYEval(in, &data, &r, n), w.truth);
    if (!w.text.empty()) {
      ASSERT_EQ(r.type, WN_LITC);
      ASSERT_EQ(r.litc.length, static_cast<std::int32_t>(4 * w.text.size()));
      for (std::size_t k = 0; k < w.text.size(); ++k)
        EXPECT_EQ(rzq::character_at(r.litc.text, static_cast<std::int32_t>(k)), static_cast<char32_t>(w.text[k]));
    } else {
      ASSERT_EQ(r.type, WN_LITN);
      EXPECT_EQ(r.litn.value, w.number);
    }
  }
  RZQRYDestroy(in);
}

// The copies a collating service needs of unaligned texts go into the
// evaluation's room only when both fit: a text read through an address can
// be longer than the attribute the room was sized from.
TEST_F(rzqry_eval, unaligned_texts_longer_than_the_room_are_compared_whole) {
  rzqry_collation service{&fold_compare};
  rzqry_options options{0, &service};
  RZQRYInstance* in = RZQRYCreate(extension, &options, &journal, nullptr);
  ASSERT_NE(in, nullptr);
  auto unaligned = [](const std::u32string& t, std::vector<char>& buffer) {
    buffer.assign(4 * t.size() + 1, 0);
    std::memcpy(buffer.data() + 1, t.data(), 4 * t.size());
    return buffer.data() + 1;
  };
  std::vector<char> a_bytes, b_bytes;
  const std::u32string a = U"abcdefghijklmnopq", b = U"ABCDEFGHIJKLMNOPR";
  const char* pa = unaligned(a, a_bytes);
  const char* pb = unaligned(b, b_bytes);
  for (std::int32_t room : {0, 8, 4 * 17, 8 * 17}) {
    std::vector<char> scratch(static_cast<std::size_t>(room) + 1);  // a room of exactly `room` bytes
    char* at = room > 0 ? scratch.data() : nullptr;
    EXPECT_EQ(rzq::compare_texts(in, pa, 4 * 17, pb, 4 * 17, at, room), -1) << room;
    EXPECT_EQ(rzq::compare_texts(in, pb, 4 * 17, pa, 4 * 17, at, room), 1) << room;
    EXPECT_EQ(rzq::compare_texts(in, pa, 4 * 16, pb, 4 * 16, at, room), 0) << room;
  }
  RZQRYDestroy(in);
}

}  // namespace
