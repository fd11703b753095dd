// The parse: the same tree as kivfiltr's for the same ASCII text, literals
// too large for an integer, bad texts answered with a status.
#include "where/parse.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/where/rzqry/rzqry_fixture.h"
#include "tests/support/host_fixture.h"
#include "where/optimise_tree.h"
#include "where/session.h"

namespace {

// A compact text form of a tree that reads either flavour's texts: a LITC
// of kivfiltr holds bytes, one of rzqry 4-byte characters.
std::string shape(const where_node* n, int width) {
  // A missing child gives "-", so a tree with a gap compares as text instead of crashing.
  if (n == nullptr) return "-";
  const char* name = where_node_name(n->type);
  // A type without a name is written as its number, so two trees with different unnamed types
  // still get different forms.
  std::string out = name != nullptr ? name : std::to_string(n->type);
  if (where_is_operator(n->type)) {
    out += "(";
    // Children are written in operand order between commas, so swapped operands or a different
    // grouping change the string: A = 1 gives CEQ(NAME:A,LITN:...).
    for (int i = 0; i < n->op.count; ++i) out += (i > 0 ? "," : "") + shape(filtr::yowgetf(n, i), width);
    return out + ")";
  }
  char buf[64];
  switch (n->type) {
    case WN_NAME:
    case WN_FNAM:
      return out + ":" + std::string(n->name.name, static_cast<std::size_t>(n->name.name_length));
    case WN_LITN: {
      // The raw bits go beside the decimal value because missing values are NaNs, which print
      // alike in decimal; X = .A and X = ._ differ only in the bits.
      std::uint64_t bits;
      std::memcpy(&bits, &n->litn.value, sizeof bits);
      std::snprintf(buf, sizeof buf, "%.17g/%016llx/%d", n->litn.value, static_cast<unsigned long long>(bits),
                    n->litn.date_kind);
      return out + ":" + buf + "/" + std::to_string(n->length_attribute);
    }
    case WN_LITC: {
      std::string t;
      // The length is in bytes, so dividing by the width gives characters: 12 bytes at width 4 are
      // 3. Each character is copied into a zeroed 32-bit word and cut to its low byte, which is
      // enough for ASCII and needs a little-endian host when the width is 1.
      for (int i = 0; i < n->litc.length / width; ++i) {
        std::uint32_t c = 0;
        std::memcpy(&c, n->litc.text + i * width, static_cast<std::size_t>(width));
        t += static_cast<char>(c);
      }
      return out + ":'" + t + "'/" + std::to_string(n->litc.length / width);
    }
    default:
      return out;
  }
}

// Widens byte by byte without decoding, so it suits ASCII only; a two-byte UTF-8 character would
// become two wrong characters.
std::u32string wide(const std::string& s) { return std::u32string(s.begin(), s.end()); }

class rzqry_parse : public host_test {
 protected:
  // The base is set up first and torn down last, around the kernel objects. A null extension or
  // instance ends the test here, before a body can use it.
  void SetUp() override {
    host_test::SetUp();
    extension = rzqry(&kernel, &journal);
    ASSERT_NE(extension, nullptr);
    rzqry_options options{0, nullptr};
    instance = RZQRYCreate(extension, &options, &journal, nullptr);
    ASSERT_NE(instance, nullptr);
  }
  // The instance goes before the extension it was created from, and the leak check comes after
  // both, when the kernel should hold nothing. It is an EXPECT, so the base is still torn down
  // when it fails.
  void TearDown() override {
    RZQRYDestroy(instance);
    RZQRYRealDestroy(extension);
    EXPECT_TRUE(kernel.leaks().empty()) << ::testing::PrintToString(kernel.leaks());
    host_test::TearDown();
  }
  // Parses into the shared instance and returns the status, 0 for success. The wide text dies on
  // return while the tests go on to read the tree, so the tree must not point into the text it was
  // parsed from.
  status_t parse(const std::string& text) {
    std::u32string t = wide(text);
    return RZQRYParse(instance, t.data(), static_cast<std::int32_t>(t.size()), &journal);
  }

  platform::kernel kernel;
  // The journal gathers text across parses; a test that looks for a message clears it first.
  platform::kernel_journal journal;
  RZQRYExtension* extension = nullptr;
  RZQRYInstance* instance = nullptr;
};

TEST_F(rzqry_parse, builds_the_tree_kivfiltr_builds) {
  const std::vector<std::string> clauses = {
      "X > 1",
      "A = 1 AND B < 2 OR NOT C",
      "NAME IN ('a', 'b', 'it''s')",
      "X IN (1, 2, 3) AND Y NOT IN (4)",
      "X BETWEEN 1 AND 3",
      "NAME LIKE 'a%' OR NAME CONTAINS 'xyz'",
      "X + 2 * Y ** 2 > -3",
      "X IS MISSING OR Y IS NOT NULL",
      "X = .A OR X = . OR X = ._",
      "SUBSTR(NAME, 1, 2) = 'ab'",
      "MIN(A, B) > 0 AND ABS(X) < 10",
      "NOT (A NE B)",
      "X = 1.5E3 OR X = 0.25",
      "A < B < C",
      "NAME = 'a text longer than eleven characters, so held out of line'",
      "X = 3000000000 OR X = -2147483648 OR X = 2147483647",
      "X = 123456789012345678901234567890123456789",
      "- - X = +X",
      "D = '01jan2000'd OR D = \"29FEB96\"d OR D = '31dec1959'd",
      "T = '10:30't OR T = '23:59:59.5't",
      "DT = '01jan2000:10:30:00'dt OR DT = '15mar1961'dt",
  };
  // One instance takes all the clauses in turn, so anything left over from an earlier tree would
  // show up as a difference in a later one.
  for (const std::string& clause : clauses) {
    SCOPED_TRACE(clause);
    where_node* expected = nullptr;
    ASSERT_EQ(filtr::yowpars(clause.data(), static_cast<std::int32_t>(clause.size()), &expected), 0u);
    ASSERT_EQ(parse(clause), 0u) << journal.text();
    // The widths are bytes per character: 4 for rzqry's tree, 1 for kivfiltr's.
    EXPECT_EQ(shape(RZQRYRoot(instance), 4), shape(expected, 1));
  }
}

// Clauses made of random WHERE words, well formed or not: rzqry refuses
// exactly what kivfiltr refuses and builds the same tree for the rest.
TEST_F(rzqry_parse, random_clauses_parse_as_kivfiltr_parses_them) {
  // Some entries are whole fragments, such as "(1, 2)" or "ABS(X)", which makes well-formed
  // clauses likelier than single tokens would. Adding or removing an entry changes which clauses
  // are drawn.
  const std::vector<std::string> words = {"X",
                                          "Y",
                                          "N",
                                          "1",
                                          "2.5",
                                          "'a'",
                                          "'it''s'",
                                          "(",
                                          ")",
                                          "AND",
                                          "OR",
                                          "NOT",
                                          "=",
                                          "<",
                                          ">=",
                                          "<>",
                                          "+",
                                          "-",
                                          "*",
                                          "/",
                                          "**",
                                          "IN",
                                          "(1, 2)",
                                          "BETWEEN",
                                          "IS",
                                          "MISSING",
                                          "NULL",
                                          "LIKE",
                                          "CONTAINS",
                                          "||",
                                          ".A",
                                          "ABS(X)",
                                          "'01jan2000'd",
                                          "EQ",
                                          "NE",
                                          ",",
                                          "=:",
                                          "MIN(X, Y)",
                                          "3000000000",
                                          "^=",
                                          "SUBSTR(N, 1, 2)"};
  // The fixed seed draws the same 3000 clauses on every run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  auto next = [&seed](std::uint32_t bound) {
    // Unsigned arithmetic wraps modulo 2^32 by definition. The low 8 bits are dropped because they
    // repeat with short periods in such a generator. From 12345 the seed becomes 3554416254;
    // shifted that is 13884438, and modulo 9 it is 3, so the first clause has 1 + 3 = 4 words. The
    // bound must not be 0.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % bound;
  };
  int accepted = 0;
  for (int k = 0; k < 3000; ++k) {
    std::string clause;
    const std::uint32_t length = 1 + next(9);
    for (std::uint32_t w = 0; w < length; ++w)
      clause += (w > 0 ? " " : "") + words[next(static_cast<std::uint32_t>(words.size()))];
    SCOPED_TRACE(clause);
    where_node* expected = nullptr;
    // Only the verdicts are compared, not the status values, so the two parsers may refuse a
    // clause with different codes.
    const bool kivfiltr_ok =
        !st_failed(filtr::yowpars(clause.data(), static_cast<std::int32_t>(clause.size()), &expected));
    const bool rzqry_ok = parse(clause) == 0;
    ASSERT_EQ(rzqry_ok, kivfiltr_ok);
    if (!rzqry_ok) continue;
    ++accepted;
    ASSERT_EQ(shape(RZQRYRoot(instance), 4), shape(expected, 1));
  }
  // The words make well-formed clauses often enough for the trees to count.
  EXPECT_GT(accepted, 100);
}

TEST_F(rzqry_parse, names_are_upper_cased) {
  ASSERT_EQ(parse("total_Sum >= 1"), 0u);
  // The fields of the LITN are value, raw bits, date kind and length attribute.
  EXPECT_EQ(shape(RZQRYRoot(instance), 4), "CGE(NAME:TOTAL_SUM,LITN:1/3ff0000000000000/0/-8)");
}

TEST_F(rzqry_parse, bad_texts_answer_a_status_and_leave_no_tree) {
  // The texts fail in different ways: cut short, unbalanced, stray characters, a name of 33
  // characters in an otherwise good clause, and date or time literals of the right form that name
  // no real day or minute.
  const std::vector<std::string> texts = {
      "X >",          "(((X = 1)", "X = 1)",
      "X = 'open",    "= 1",       "AND",
      "X = 1 OR",     "X IN (1,",  std::string(33, 'N') + " = 1",
      "X = 1 ; Y",    "X = @",     "D = '30feb2000'd",
      "T = '10:61't",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_NE(parse(text), 0u);
    EXPECT_EQ(RZQRYRoot(instance), nullptr);
  }
  // The instance parses again after a failure.
  EXPECT_EQ(parse("X = 1"), 0u);
  EXPECT_NE(RZQRYRoot(instance), nullptr);
}

// Nesting is bounded by the parse stack's limit: a clause within it
// parses, a deeper one is a syntax error with its own journal line; long
// literals (their own arena blocks) are not limited by it.
TEST_F(rzqry_parse, deep_nesting_is_a_syntax_error_and_long_literals_parse) {
  struct row {
    std::string text;
    status_t status;
  };
  // Repeats the opening and closing parts depth times around the inner text: "-(", "1", ")" and 2
  // give "-(-(1))".
  auto nest = [](const std::string& open, const std::string& inner, const std::string& close, int depth) {
    std::string out;
    for (int k = 0; k < depth; ++k) out += open;
    out += inner;
    for (int k = 0; k < depth; ++k) out += close;
    return out;
  };
  // The count is of terms, so there is one operator fewer: "1", "+" and 3 give "1+1+1".
  auto chain = [](const std::string& term, const std::string& op, int terms) {
    std::string out = term;
    for (int k = 1; k < terms; ++k) out += op + term;
    return out;
  };
  // The limit is not a plain count of levels: 400 brackets pass where 400 UPCASE calls do not. For
  // "+" it lies between 998 operators, accepted, and 1000, refused, while 10000 terms joined by
  // AND or OR pass. The long literal must stay the last row, because the checks after the loop
  // read the tree it leaves.
  const row rows[] = {
      {nest("(", "X = 1", ")", 400), 0},
      {"X > " + nest("-(", "1", ")", 300), 0},
      {nest("(", "X = 1", ")", 5000), RZ_PARSE_SYNTAX},
      {"X > " + nest("(1+", "1", ")", 5000), RZ_PARSE_SYNTAX},
      {"N = " + nest("UPCASE(", "N", ")", 400), RZ_PARSE_SYNTAX},
      // Operator chains deepen the tree without growing the parse stack:
      // they are bounded by the same refusal.
      {"X > " + chain("1", "+", 999), 0},
      {"X > " + chain("1", "+", 1001), RZ_PARSE_SYNTAX},
      {"X > " + chain("X", "*", 100000), RZ_PARSE_SYNTAX},
      {"X > " + chain("X", " MAX$ ", 45000), RZ_PARSE_SYNTAX},
      {"X > " + chain("(X-1)", "/", 1200), RZ_PARSE_SYNTAX},
      {chain("X = 1", " AND ", 10000), 0},
      {chain("X = 1", " OR ", 10000), 0},
      {"N = '" + std::string(3000, 'a') + "'", 0},
  };
  for (const row& r : rows) {
    // Some texts run to hundreds of thousands of characters, so the trace shows only the start.
    SCOPED_TRACE(r.text.substr(0, 40));
    // Without this, a message from an earlier refused row would satisfy the search below.
    journal.clear();
    EXPECT_EQ(parse(r.text), r.status);
    if (r.status == 0) {
      EXPECT_NE(RZQRYRoot(instance), nullptr);
    } else {
      EXPECT_EQ(RZQRYRoot(instance), nullptr);
      EXPECT_NE(journal.text().find("nested too deeply"), std::string::npos) << journal.text();
    }
  }
  // This is the literal of the last row, the second operand of its "=": 3000 characters of 4 bytes
  // make 12000.
  where_node* lit = filtr::opt_get(RZQRYRoot(instance), 1);
  ASSERT_NE(lit, nullptr);
  EXPECT_EQ(lit->litc.length, 12000);
}

TEST_F(rzqry_parse, parser_trace_writes_each_action) {
  // Tracing is an option of the instance, and the fixture's was created without it, so a second
  // one is made from the same extension. It has to be destroyed before the tear-down destroys the
  // extension and checks for leaks.
  rzqry_options options{RZQRY_OPTION_PARSER_TRACE, nullptr};
  RZQRYInstance* traced = RZQRYCreate(extension, &options, &journal, nullptr);
  ASSERT_NE(traced, nullptr);
  std::u32string t = U"X = 1";
  journal.clear();
  ASSERT_EQ(RZQRYParse(traced, t.data(), static_cast<std::int32_t>(t.size()), &journal), 0u)
      << journal.text();
  EXPECT_NE(journal.text().find("sem: @INIT"), std::string::npos) << journal.text();
  EXPECT_NE(journal.text().find("sem: @PUSH narg= 1 arg="), std::string::npos);
  RZQRYDestroy(traced);
}

// Returns what the command writes to standard output, or an empty string if it cannot be started.
// The exit status is dropped, so callers judge by the output alone. Lines longer than the buffer
// arrive in pieces and are joined again.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

TEST(kivhost_rzqry, dump_prints_the_tree_dump_and_the_status) {
  // The tree is drawn sideways, with the first operand above its operator and the second below.
  // The left column is the length attribute: -8 for a number, 4 for a text of one 4-byte
  // character, 0 for names that are not bound yet. 62000000 is the character b as its four bytes
  // lie in memory.
  std::string out = run(std::string(KIVHOST) + " rzqry dump \"x > 1 or n = 'b'\" 2>/dev/null");
  EXPECT_EQ(out,
            "   0                      /-NAME---(X)\n"
            "   0            /-CGT----|\n"
            "  -8           |          \\-LITN---(1)\n"
            "   0  --LOR----|\n"
            "   0           |          /-NAME---(N)\n"
            "   0            \\-CEQ----|\n"
            "   4                      \\-LITC---('b' 62000000)\n"
            "status 0\n");
  // Standard error is discarded, so both the syntax message and the status are expected on
  // standard output.
  out = run(std::string(KIVHOST) + " rzqry dump \"x = \" 2>/dev/null");
  EXPECT_EQ(out, "ERROR: Syntax error near ';'.\nstatus 0x803FC008\n");
}

// rzqry eval prints what where eval prints, on one thread and on several.
TEST(kivhost_rzqry, eval_prints_the_rows_where_eval_prints) {
  const std::string data = std::string(KIV_EXAMPLES_DIR) + "/class.csv";
  // Each clause is placed between double quotes on a shell command line, so it must not contain a
  // double quote, a dollar sign or a backquote.
  const std::vector<std::string> clauses = {
      "age >= 14 and sex = 'M' or name in ('Joyce')",
      "age > 13",
      "sex = 'F' and height > 60",
      "name in ('Alfred', 'Jane') or weight < 90",
      "name contains 'a'",
      "age between 12 and 13 and not (sex = 'M')",
      "height * 2 > weight",
      "birth > '01jan1999'd or birth is missing",
      "name < 'J' and name >= 'B'",
      "name || sex = 'AliceF'",
      "1 = 0",
      "upcase(name) in ('ALICE', 'JOHN') or upcase(sex) = 'M' and age > 14",
      "upcase(name || name) contains 'EJA' or upcase('f') = sex",
      "name = 'Alice   ' or name in ('James     ', 'Jane  x')",
  };
  for (const std::string& clause : clauses) {
    SCOPED_TRACE(clause);
    const std::string expected = run(std::string(KIVHOST) + " where eval \"" + clause + "\" " + data);
    // Guards against two empty outputs comparing equal. Even "1 = 0", which selects no row, must
    // print a line.
    ASSERT_NE(expected.find('\n'), std::string::npos);
    // The whole output is compared, so the rows must also come in the same order when three
    // threads share the work.
    for (const char* threads : {"1", "3"})
      EXPECT_EQ(
          run(std::string(KIVHOST) + " rzqry eval \"" + clause + "\" " + data + " --threads " + threads),
          expected);
  }
  // With standard error merged in, equality also shows that no heading or row is printed before
  // the unknown name is refused.
  EXPECT_EQ(run(std::string(KIVHOST) + " rzqry eval \"nosuch = 1\" " + data + " 2>&1"),
            "kivhost: resolve: status 0x8001D022\n");
}

}  // namespace
