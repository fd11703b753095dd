/*
 * Checks the text, byte, number and pool routines of the kiv runtime. Most of them take a pointer
 * with a length, and for many a negative length selects a NUL-terminated form while a positive one
 * means a field padded with blanks. The tests on target fields run inside a guarded buffer to
 * catch writes outside the field. Case folding, translation and double-byte handling depend on
 * tables in the host's session area, which some tests change before calling the routines. Null
 * pointers and zero or negative lengths are tried next to the ordinary cases.
 */
#include "runtime/support/text.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "host/status.h"
#include "platform/pools.h"
#include "platform/supervisor/session_tables.h"
#include "platform/services/text_services.h"
#include "tests/support/host_fixture.h"

namespace {

using kiv::text_piece;

// A target field inside a larger buffer filled with guard bytes, so that a
// write past either end of the field shows.
struct guarded {
  // A stray write of this same character would go unnoticed, so the test texts should not contain
  // it.
  static constexpr char guard = '#';
  std::array<char, 64> bytes;
  // The whole buffer is filled before the text is laid in, so field bytes that a routine leaves
  // alone still read as guard bytes. The text may have at most 56 bytes, the room behind the
  // offset of 8.
  explicit guarded(const std::string& initial = {}) {
    bytes.fill(guard);
    std::memcpy(field(), initial.data(), initial.size());
  }
  // The offset must agree with the 8 used in intact_outside.
  char* field() { return bytes.data() + 8; }
  // Taken by count, so NULs and trailing blanks stay in the compared string.
  std::string text(std::size_t n) { return std::string(field(), n); }
  // True when nothing outside [0, n) of the field was written.
  bool intact_outside(std::size_t n) const {
    // For n = 5, bytes 0 to 7 and 13 to 63 must still hold the guard.
    for (std::size_t i = 0; i < bytes.size(); ++i)
      if ((i < 8 || i >= 8 + n) && bytes[i] != guard) return false;
    return true;
  }
};

class text : public host_test {
 protected:
  // Returned by reference: a test that writes through it changes the tables the routines work
  // with.
  platform::session_tables& session() { return host().area<platform::session_tables>(); }
  platform::multibyte_state& multibyte() { return host().area<platform::multibyte_state>(); }
};

// ------------------------------------------------------------ comparisons

struct compare_case {
  const char* a;
  std::int32_t a_length;
  const char* b;
  std::int32_t b_length;
  std::int32_t without_case;  // wzstcmn
  std::int32_t with_case;     // wzstcom
};

// The size of an answer is the 1-based position of the first difference and its sign is the order.
// "ab" against "AB Z" is equal without case up to position 4, where the implied blank sorts below
// Z, giving -4; with case, a is above A at position 1, giving 1. A null text counts as empty
// whatever its length says.
TEST_F(text, comparisons_pad_the_shorter_text_with_blanks) {
  const compare_case cases[] = {
      {"ab", 2, "AB  ", 4, 0, 1},     {"ab", 2, "AB Z", 4, -4, 1},  {"AB Z", 4, "ab", 2, 4, -1},
      {"abc", 3, "abd", 3, -3, -3},   {"b", 1, "A", 1, 1, 1},       {"", 0, "   ", 3, 0, 0},
      {"a\t", 2, "a", 1, -2, -2},  // tab orders below the implied blank
      {"\xe9", 1, "z", 1, 1, 1},   // bytes compare as unsigned values
      {nullptr, 5, "     ", 5, 0, 0}, {nullptr, 5, "x", 1, -1, -1}, {"x", 1, nullptr, 3, 1, 1},
  };
  for (const auto& c : cases) {
    // A std::string cannot be built from a null pointer, so null texts get a printable name.
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
    EXPECT_EQ(kiv::wzstcmn(c.a, c.a_length, c.b, c.b_length), c.without_case);
    EXPECT_EQ(kiv::wzstcom(c.a, c.a_length, c.b, c.b_length), c.with_case);
  }
}

TEST_F(text, case_blind_routines_fold_through_the_session_table) {
  // A session whose table folds '#' to '$' (and no longer folds 'q').
  session().upper_case['#'] = '$';
  // With q mapped to itself, q and Q no longer fold together, which shows that the routines use
  // this table and not a fixed upper-case rule.
  session().upper_case['q'] = 'q';
  EXPECT_EQ(kiv::wzstcmn("a#", 2, "A$", 2), 0);
  EXPECT_EQ(kiv::wzsteqn("a#", 2, "A$", 2), 1);
  EXPECT_EQ(kiv::wzbcup("a#", "A$", 2), 0);
  EXPECT_NE(kiv::wzstcmn("q", 1, "Q", 1), 0);
  EXPECT_EQ(kiv::wzsteqn("q", 1, "Q", 1), 0);
  // The answer is the difference of the folded bytes, 113 - 81 = 32.
  EXPECT_EQ(kiv::wzbcup("q", "Q", 1), 'q' - 'Q');
}

TEST_F(text, double_byte_session_hands_comparisons_to_the_host) {
  EXPECT_EQ(kiv::wzstcmn("ab", 2, "AB", 2), 0);
  // A single-byte session must not reach the host's comparison at all; the counters at the end
  // rely on this start from zero.
  EXPECT_EQ(multibyte().compare_calls, 0);
  session().session_info.double_byte = 1;
  // The host's answer keeps the same form: B is below C at position 2, so -2.
  EXPECT_EQ(kiv::wzstcmn("ab", 2, "AC", 2), -2);
  EXPECT_EQ(kiv::wzsteqn("ab", 2, "AB", 2), 1);
  EXPECT_EQ(multibyte().compare_calls, 1);
  EXPECT_EQ(multibyte().equal_calls, 1);
}

TEST_F(text, equality_needs_equal_lengths) {
  EXPECT_EQ(kiv::wzsteqn("Name", 4, "nAME", 4), 1);
  // Unlike the comparisons above, equality does not pad, so one trailing blank makes the texts
  // differ.
  EXPECT_EQ(kiv::wzsteqn("name", 4, "name ", 5), 0);
  EXPECT_EQ(kiv::wzsteqn("name", 4, "nane", 4), 0);
  EXPECT_EQ(kiv::wzsteqn(nullptr, 0, "", 0), 1);
}

TEST_F(text, byte_compare_answers_the_folded_difference) {
  EXPECT_EQ(kiv::wzbcup("abc", "ABD", 3), 'C' - 'D');
  EXPECT_EQ(kiv::wzbcup("abc", "ABD", 2), 0);
  // Bytes are taken as unsigned: 240 - 65 = 175. A signed char would make the answer negative.
  EXPECT_EQ(kiv::wzbcup("\xf0", "a", 1), 0xf0 - 'A');
  EXPECT_EQ(kiv::wzbcup("abc", "xyz", 0), 0);
  EXPECT_EQ(kiv::wzbcup("abc", "xyz", -3), 0);
}

// ------------------------------------------------------------ target fields

TEST_F(text, number_field_is_right_aligned_or_stars) {
  // The minus sign takes a column, so -5 needs two and the smallest 32-bit number needs eleven. A
  // number that does not fit fills the whole width with stars, so that no shortened value can be
  // mistaken for the real one.
  struct {
    std::int32_t value;
    std::int32_t width;
    const char* field;
    status_t status;
  } const cases[] = {
      {-5, 1, "*", ST_FIELD_OVERFLOW},
      {-5, 2, "-5", ST_OK},
      {42, 5, "   42", ST_OK},
      {0, 1, "0", ST_OK},
      {-10, 3, "-10", ST_OK},
      {123, 2, "**", ST_FIELD_OVERFLOW},
      {std::numeric_limits<std::int32_t>::min(), 11, "-2147483648", ST_OK},
      {std::numeric_limits<std::int32_t>::min(), 10, "**********", ST_FIELD_OVERFLOW},
      {std::numeric_limits<std::int32_t>::max(), 12, "  2147483647", ST_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " in " + std::to_string(c.width));
    guarded g;
    EXPECT_EQ(kiv::wzclchr(c.value, g.field(), c.width), c.status);
    EXPECT_EQ(g.text(c.width), c.field);
    EXPECT_TRUE(g.intact_outside(c.width));
  }
  guarded g;
  // A width of zero or less has no room even for stars: the status reports it and nothing is
  // written.
  EXPECT_EQ(kiv::wzclchr(7, g.field(), 0), ST_FIELD_OVERFLOW);
  EXPECT_EQ(kiv::wzclchr(7, g.field(), -4), ST_FIELD_OVERFLOW);
  EXPECT_TRUE(g.intact_outside(0));
}

TEST_F(text, concatenation_stops_at_the_target_capacity) {
  // The returned count leaves out padding and the NUL. A target length of -5 leaves four
  // characters and a NUL, so "abc," fills it and the second piece is lost. A separator of -1 means
  // none.
  struct {
    std::int32_t target_length;
    std::int32_t separator;
    std::int32_t returned;
    std::string field;  // the field's bytes (with the NUL for a negative length)
  } const cases[] = {
      {5, ',', 5, "abc,d"},
      {10, ',', 7, "abc,def   "},
      {4, ',', 4, "abc,"},
      {3, ',', 3, "abc"},  // no room after the first piece: no separator
      {10, -1, 6, "abcdef    "},
      {-9, ',', 7, std::string("abc,def\0", 8)},
      {-5, ',', 4, std::string("abc,\0", 5)},
      {-1, ',', 0, std::string("\0", 1)},
      {0, ',', 0, ""},
  };
  const text_piece pieces[] = {{"abc", 3}, {"def", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE("target length " + std::to_string(c.target_length));
    guarded g1, g2;
    EXPECT_EQ(kiv::wzstcat(g1.field(), c.target_length, c.separator, pieces), c.returned);
    EXPECT_EQ(g1.text(c.field.size()), c.field);
    // For length -9 the result and its NUL take 8 bytes, so this also shows that the ninth byte of
    // the field is left alone, not padded.
    EXPECT_TRUE(g1.intact_outside(c.field.size()));
    // The variadic form behaves the same.
    EXPECT_EQ(kiv::wzstcat(g2.field(), c.target_length, c.separator, 2, "abc", 3, "def", 3), c.returned);
    // The whole buffers are compared, guard bytes included, so the two forms must agree on every
    // byte they touch.
    EXPECT_EQ(g2.bytes, g1.bytes);
  }
}

TEST_F(text, concatenation_skips_empty_and_null_pieces) {
  char t[12];
  const text_piece pieces[] = {{"ab", 2}, {nullptr, 4}, {"cd", -3}, {"ef", 2}};
  // A null or negative piece adds no text but keeps its separator: 2 + 3 + 2 = 7 characters.
  EXPECT_EQ(kiv::wzstcat(t, -12, '/', pieces), 7);
  EXPECT_STREQ(t, "ab///ef");
  EXPECT_EQ(kiv::wzstcat(nullptr, 5, '/', pieces), 0);
}

TEST_F(text, move_fills_with_blanks_or_ends_with_nul) {
  guarded g;
  // A target length of -9 allows 8 characters and a NUL. The answer is the number of characters
  // moved, without the NUL or the padding.
  EXPECT_EQ(kiv::wzstmov("abcdefghijkl", 12, g.field(), -9), 8);
  EXPECT_EQ(g.text(9), std::string("abcdefgh\0", 9));
  EXPECT_TRUE(g.intact_outside(9));

  guarded h;
  EXPECT_EQ(kiv::wzstmov("abc", 3, h.field(), 6), 3);
  EXPECT_EQ(h.text(6), "abc   ");
  EXPECT_TRUE(h.intact_outside(6));

  guarded n;
  EXPECT_EQ(kiv::wzstmov(nullptr, 3, n.field(), 4), 0);
  EXPECT_EQ(n.text(4), "    ");
  // A negative source length counts as empty, and a target of -1 has room for the NUL alone.
  EXPECT_EQ(kiv::wzstmov("abc", -2, n.field(), -1), 0);
  EXPECT_EQ(n.field()[0], '\0');
  EXPECT_TRUE(n.intact_outside(4));
  EXPECT_EQ(kiv::wzstmov("abc", 3, nullptr, 4), 0);
}

TEST_F(text, moves_are_correct_when_the_areas_overlap) {
  char up[] = "abcdef";
  // The source starts behind the target here and in front of it in the next case, so no single
  // copy direction serves both.
  EXPECT_EQ(kiv::wzstmov(up + 2, 4, up, 6), 4);
  EXPECT_EQ(std::string(up, 6), "cdef  ");
  char down[] = "abcdefgh";
  // Copying upwards byte by byte would overwrite c before it was read and give "ababab..." instead
  // of "ababcde".
  EXPECT_EQ(kiv::wzstmov(down, 5, down + 2, 6), 5);
  EXPECT_EQ(std::string(down, 8), "ababcde ");

  char v[] = "abcdef";
  // vzmp takes source and length, then target and length. Three bytes are moved and two blanks
  // added; the f lies outside the five bytes and stays.
  kiv::vzmp(v + 1, 3, v, 5);
  EXPECT_EQ(std::string(v, 6), "bcd  f");
  kiv::vzmp(v, 0, v, 3);
  EXPECT_EQ(std::string(v, 6), "     f");
  char w[] = "xyz";
  kiv::vzmp("q", -1, w, 2);
  EXPECT_EQ(std::string(w, 3), "  z");
}

TEST_F(text, justify_moves_the_trimmed_text_inside_its_field) {
  // For "  ab      " centred, the trimmed length is 2 in a field of 10, so the offset is (10 - 2)
  // / 2 = 4. An unknown mode moves nothing but still reports where the text lies, and a blank
  // field reports 0 and 0.
  struct {
    const char* before;
    char mode;
    const char* after;
    std::int32_t length, offset;
  } const cases[] = {
      {"  ab      ", 'C', "    ab    ", 2, 4},
      {"  ab      ", 'c', "    ab    ", 2, 4},
      {"  ab      ", 'L', "ab        ", 2, 0},
      {"  ab      ", 'r', "        ab", 2, 8},
      {"  ab      ", '?', "  ab      ", 2, 2},
      {"a b    ", 'C', "  a b  ", 3, 2},
      {"abc", 'R', "abc", 3, 0},
      {"      ", 'C', "      ", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.before + "' mode " + c.mode);
    const std::int32_t n = static_cast<std::int32_t>(std::strlen(c.before));
    guarded g(c.before);
    // Starting from -1 makes a reported 0 distinguishable from a value that was never stored.
    std::int32_t length = -1, offset = -1;
    kiv::wzstjls(g.field(), n, c.mode, &length, &offset);
    EXPECT_EQ(g.text(n), c.after);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(offset, c.offset);
    EXPECT_TRUE(g.intact_outside(n));
  }
  char t[] = " x ";
  // Both result pointers may be null; the text is still moved.
  kiv::wzstjls(t, 3, 'L', nullptr, nullptr);
  EXPECT_STREQ(t, "x  ");
  std::int32_t length = -1, offset = -1;
  // A negative length has no NUL-terminated meaning here: it counts as empty, and both results are
  // still set to 0.
  kiv::wzstjls(t, -3, 'L', &length, &offset);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(offset, 0);
}

// ------------------------------------------------------------ in-place edits

TEST_F(text, unquote_removes_the_quotes_and_undoubles_inside) {
  // Two of the enclosing quotes inside become one: 'a''b' has six bytes and leaves a'b, so 3 is
  // returned.
  struct {
    std::string before;
    std::int32_t returned;
    std::string after;  // the first returned + 1 bytes: the result and its NUL
  } const cases[] = {
      {"'a''b'", 3, std::string("a'b\0", 4)},
      {"\"x\"", 1, std::string("x\0", 2)},
      {"\"say \"\"hi\"\"\"", 8, std::string("say \"hi\"\0", 9)},
      {"'it''s'", 4, std::string("it's\0", 5)},
      {"''''", 1, std::string("'\0", 2)},
      {"''", 0, std::string("\0", 1)},
      {"'a\"'", 2, std::string("a\"\0", 3)},  // the other quote is an ordinary character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    guarded g(c.before);
    const auto n = static_cast<std::int32_t>(c.before.size());
    EXPECT_EQ(kiv::wzstrpq(g.field(), n), c.returned);
    EXPECT_EQ(g.text(c.after.size()), c.after);
    // This is a second NUL when doubled quotes shorten the text: for 'a''b' the result ends at
    // byte 3 and the closing quote was byte 5.
    EXPECT_EQ(g.field()[n - 1], '\0') << "the closing quote becomes a NUL";
    EXPECT_TRUE(g.intact_outside(c.before.size()));
  }
}

TEST_F(text, unquote_leaves_an_unquoted_text_alone) {
  // Both ends must carry the same quote, and a lone quote cannot serve as both ends, so these
  // texts keep their bytes and their length.
  const std::string texts[] = {"ab", "'ab", "ab'", "'ab\"", "\"ab'", "'", "\"", "x", "a'b'"};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    guarded g(t);
    const auto n = static_cast<std::int32_t>(t.size());
    EXPECT_EQ(kiv::wzstrpq(g.field(), n), n);
    EXPECT_EQ(g.text(t.size()), t);
    EXPECT_TRUE(g.intact_outside(t.size()));
  }
  guarded g;
  EXPECT_EQ(kiv::wzstrpq(g.field(), 0), 0);
  EXPECT_EQ(kiv::wzstrpq(g.field(), -7), 0);
  EXPECT_EQ(kiv::wzstrpq(nullptr, 4), 0);
  EXPECT_TRUE(g.intact_outside(0));
}

TEST_F(text, squeeze_collapses_runs_of_the_byte) {
  guarded g("a  b   c");
  // A positive length is a fixed field: the freed bytes become blanks and the answer stays 8. With
  // -1 the text ends in a NUL and the new length is returned.
  EXPECT_EQ(kiv::wzstsqz(g.field(), 8, ' '), 8);
  EXPECT_EQ(g.text(8), "a b c   ");
  EXPECT_TRUE(g.intact_outside(8));

  char t[] = "xx--y--";
  EXPECT_EQ(kiv::wzstsqz(t, -1, '-'), 5);
  EXPECT_STREQ(t, "xx-y-");
  char lead[] = "---a";
  // A run at the start shrinks to one byte like the others; it is not removed.
  EXPECT_EQ(kiv::wzstsqz(lead, -1, '-'), 2);
  EXPECT_STREQ(lead, "-a");
  EXPECT_EQ(kiv::wzstsqz(lead, 0, '-'), 0);
  EXPECT_EQ(kiv::wzstsqz(nullptr, 5, '-'), 0);
}

TEST_F(text, delete_removes_every_character_of_the_set) {
  guarded g("a-b.c-");
  // Unlike the squeeze, a counted field here answers the number of characters kept, 3, although it
  // is padded back to 6 bytes.
  EXPECT_EQ(kiv::wzstdel(g.field(), 6, "-.", 2), 3);
  EXPECT_EQ(g.text(6), "abc   ");
  EXPECT_TRUE(g.intact_outside(6));

  char t[] = "a-b-c";
  EXPECT_EQ(kiv::wzstdel(t, -1, "-", -1), 3);
  EXPECT_STREQ(t, "abc");

  char u[] = "a-b";
  // A set that is empty, null or of length 0 deletes nothing, so the full text length comes back.
  EXPECT_EQ(kiv::wzstdel(u, 3, "-", 0), 3);
  EXPECT_EQ(kiv::wzstdel(u, 3, nullptr, 1), 3);
  EXPECT_STREQ(u, "a-b");
  EXPECT_EQ(kiv::wzstdel(u, 0, "-", 1), 0);
  EXPECT_EQ(kiv::wzstdel(u, -1, "", -1), 3);
  EXPECT_EQ(kiv::wzstdel(nullptr, 3, "-", 1), 0);

  char all[] = "---";
  EXPECT_EQ(kiv::wzstdel(all, 3, "-", 1), 0);
  EXPECT_EQ(std::string(all, 3), "   ");
}

TEST_F(text, replace_and_translate_characters) {
  char t[] = "abcabc";
  // The new character comes before the one it replaces; swapping the two arguments would still
  // compile.
  kiv::wzstrnc(t, 6, 'z', 'b');
  EXPECT_STREQ(t, "azcazc");
  kiv::wzstrnc(nullptr, 6, 'z', 'b');

  char u[] = "abcabc";
  // The replacement set also comes first, and the two sets pair up by position: a becomes x, b
  // becomes y.
  kiv::wzstrns(u, 6, "xy", "ab", 2);
  EXPECT_STREQ(u, "xycxyc");
  char v[] = "aab";
  kiv::wzstrns(v, 3, "123", "aab", 3);  // the first 'a' of from wins
  EXPECT_STREQ(v, "113");
  char w[] = "abc";
  kiv::wzstrns(w, 3, "x", "a", 0);
  kiv::wzstrns(w, 3, nullptr, "a", 1);
  EXPECT_STREQ(w, "abc");
}

// ------------------------------------------------------------ searches

TEST_F(text, searches) {
  // Positions count from 0 and -1 means not found. An empty or null pattern is found at 0.
  EXPECT_EQ(kiv::wzstndx("hello", 5, "ll", 2), 2);
  EXPECT_EQ(kiv::wzstndx("hello", 5, "lo", -1), 3);
  EXPECT_EQ(kiv::wzstndx("hello", 5, "", 0), 0);
  EXPECT_EQ(kiv::wzstndx("hello", 5, nullptr, 3), 0);
  EXPECT_EQ(kiv::wzstndx("hello", 5, "", -1), 0);
  EXPECT_EQ(kiv::wzstndx("", 0, "a", 1), -1);
  EXPECT_EQ(kiv::wzstndx(nullptr, 5, "a", 1), -1);
  EXPECT_EQ(kiv::wzstndx("hel", 3, "hello", 5), -1);
  EXPECT_EQ(kiv::wzstndx("hellohello", 4, "lo", 2), -1) << "the match must lie inside the length";
  // The attempt at 0 fails only on its third byte, and the match starts at 1, so the search must
  // move on by one position and not past the bytes already compared.
  EXPECT_EQ(kiv::wzstndx("aaab", 4, "aab", 3), 1);

  // The second text is a set, not a pattern: l at 2 comes before o at 4.
  EXPECT_EQ(kiv::wzstcsp("hello", 5, "ol", 2), 2);
  EXPECT_EQ(kiv::wzstcsp("hello", 5, "xyz", 3), -1);
  EXPECT_EQ(kiv::wzstcsp(nullptr, 5, "h", 1), -1);
  EXPECT_EQ(kiv::wzstcsp("hello", 5, nullptr, 1), -1);

  EXPECT_EQ(kiv::wzstpos("hello", 5, 'l'), 2);
  EXPECT_EQ(kiv::wzstpos("hello", 2, 'l'), -1);
  EXPECT_EQ(kiv::wzstpos(nullptr, 5, 'l'), -1);
  // The reverse of wzstpos: the position of the first byte that differs from the given one.
  EXPECT_EQ(kiv::wzstnot("   x", 4, ' '), 3);
  EXPECT_EQ(kiv::wzstnot("    ", 4, ' '), -1);
  EXPECT_EQ(kiv::wzstnot(nullptr, 4, ' '), -1);

  // Gives the length without trailing blanks; blanks in front still count, so " a" answers 2.
  EXPECT_EQ(kiv::wzstrip("ab  ", 4), 2);
  EXPECT_EQ(kiv::wzstrip("    ", 4), 0);
  EXPECT_EQ(kiv::wzstrip(" a", 2), 2);
  EXPECT_EQ(kiv::wzstrip("ab", -2), 0);
  EXPECT_EQ(kiv::wzstrip(nullptr, 2), 0);
  EXPECT_EQ(kiv::wzstlen("abc"), 3);
  EXPECT_EQ(kiv::wzstlen(nullptr), 0);
}

// ------------------------------------------------------------ translation

TEST_F(text, translation_refuses_an_unknown_table) {
  const std::uint8_t source[] = {'a', 'b'};
  std::uint8_t target[] = {'x', 'y'};
  EXPECT_EQ(kiv::wztxxlt(5, source, target, 2), ST_BAD_TRANSLATION_TABLE);
  EXPECT_EQ(kiv::wztxxlt(-1, source, target, 2), ST_BAD_TRANSLATION_TABLE);
  // A refused table number must leave the target as it was.
  EXPECT_EQ(target[0], 'x');
  EXPECT_EQ(target[1], 'y');
}

TEST_F(text, translation_maps_every_byte_in_place) {
  // Only the lower-case letters are changed, so the digit and 0xe9 pass through as long as the
  // table otherwise maps bytes to themselves.
  auto& table = session().translation[2];
  for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<std::uint8_t>(c - 'a' + 'A');
  std::uint8_t text[] = {'a', '1', 'z', 0xe9};
  // Source and target are the same area here.
  EXPECT_EQ(kiv::wztxxlt(2, text, text, 4), ST_OK);
  const std::uint8_t want[] = {'A', '1', 'Z', 0xe9};
  EXPECT_EQ(std::memcmp(text, want, 4), 0);
  // A single-byte session must not ask the host for character offsets.
  EXPECT_EQ(multibyte().offset_calls, 0);
}

TEST_F(text, double_byte_translation_leaves_long_characters_alone) {
  auto& table = session().translation[2];
  for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<std::uint8_t>(c - 'a' + 'A');
  session().session_info.double_byte = 1;
  // Marks 0x81 as the first half of a two-byte character, so the b after it belongs to that
  // character and must not become B.
  multibyte().lead_byte[0x81] = true;
  // 'a', then the two-byte character 0x81 'b', then 'c'.
  const std::uint8_t source[] = {'a', 0x81, 'b', 'c'};
  std::uint8_t target[4] = {};
  EXPECT_EQ(kiv::wztxxlt(2, source, target, 4), ST_OK);
  const std::uint8_t want[] = {'A', 0x81, 'b', 'C'};
  EXPECT_EQ(std::memcmp(target, want, 4), 0);
  EXPECT_GT(multibyte().offset_calls, 0);
}

// ------------------------------------------------------------ bytes and numbers

TEST_F(text, byte_routines) {
  // vzatl tells whether every byte in the range equals the given one, so an empty range or a null
  // pointer answers 1. vzsetl gives the position of a byte, or -1.
  std::uint8_t b[] = {7, 7, 7, 9};
  EXPECT_EQ(kiv::vzatl(7, b, 3), 1);
  EXPECT_EQ(kiv::vzatl(7, b, 4), 0);
  EXPECT_EQ(kiv::vzatl(7, b, 0), 1);
  EXPECT_EQ(kiv::vzatl(7, nullptr, 4), 1);
  EXPECT_EQ(kiv::vzsetl(b, 4, 9), 3);
  EXPECT_EQ(kiv::vzsetl(b, 3, 9), -1);
  EXPECT_EQ(kiv::vzsetl(b, -4, 7), -1);
  // Each 7 becomes 1: 1 + 1 + 1 + 9 = 12.
  kiv::vzttl(b, 4, 1, 7);
  EXPECT_EQ(b[0] + b[1] + b[2] + b[3], 12);

  std::uint8_t r[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(kiv::vzbytrv(r, 5), 0);
  const std::uint8_t reversed[] = {5, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(r, reversed, 5), 0);
  EXPECT_EQ(kiv::vzbytrv(r, 4), 0);
  // Only the first four bytes are turned round again, starting from 5 4 3 2 1; the fifth stays.
  const std::uint8_t reversed4[] = {2, 3, 4, 5, 1};
  EXPECT_EQ(std::memcmp(r, reversed4, 5), 0);
  EXPECT_EQ(kiv::vzbytrv(r, -1), 0);

  double d[4] = {0, 0, 0, 9};
  kiv::vzfdl(2.5, d, 3);
  EXPECT_EQ(d[0] + d[1] + d[2], 7.5);
  // The element after the count must keep its value.
  EXPECT_EQ(d[3], 9);
  kiv::vzfdl(1.0, d, -3);
}

// An unordered comparison falls through to b, so a NaN comes back only when it is the second
// operand. The standard fmax and fmin would return the number in both cases.
TEST(numbers, min_and_the_unordered_rule_of_fmax_fmin) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(kiv::min(-3, 2), -3);
  EXPECT_EQ(kiv::min(std::numeric_limits<std::int32_t>::min(), 0), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(kiv::fmax(1.0, 2.0), 2.0);
  EXPECT_EQ(kiv::fmin(1.0, 2.0), 1.0);
  EXPECT_TRUE(std::isnan(kiv::fmax(1.0, nan)));  // unordered: b
  EXPECT_EQ(kiv::fmax(nan, 1.0), 1.0);
  EXPECT_TRUE(std::isnan(kiv::fmin(1.0, nan)));
  EXPECT_EQ(kiv::fmin(nan, 1.0), 1.0);
  // Equal operands answer a: visible with signed zeros.
  EXPECT_TRUE(std::signbit(kiv::fmax(-0.0, 0.0)));
  EXPECT_TRUE(std::signbit(kiv::fmin(-0.0, 0.0)));
}

TEST_F(text, pool_handlers_call_the_pools_own_entries) {
  host_pool* pool = host().gcb().default_pool;
  // The pool may already hold blocks, so the counts are checked against this starting value.
  const std::size_t before = platform::pool_blocks(pool);
  auto* p = static_cast<std::uint8_t*>(kiv::vmalcp_handler(pool, 32, 0x2002));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(kiv::vzatl(0, p, 32), 1) << "flag 2 asks for zero-filled memory";
  void* q = kiv::vmalloc_handler(pool, 8, 0x2000);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(platform::pool_blocks(pool), before + 2);
  EXPECT_EQ(kiv::vmfree_handler(pool, p, 32, 0), 0);
  EXPECT_EQ(kiv::vmfree_handler(pool, q, 0, 4), 0);
  EXPECT_EQ(platform::pool_blocks(pool), before);

  // Without a pool there is no entry to call: allocation answers null, and release answers a
  // status where success would be 0.
  EXPECT_EQ(kiv::vmalcp_handler(nullptr, 8, 0), nullptr);
  EXPECT_EQ(kiv::vmfree_handler(nullptr, p, 8, 0), static_cast<std::int32_t>(ST_NO_ROUTINE));
}

}  // namespace
