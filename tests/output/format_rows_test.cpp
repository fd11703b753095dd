// Ranges of a user format turned into rows of the format-control data set,
// and the texts made for them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/missing.h"
#include "output/user_format.h"
#include "tests/support/host_fixture.h"

namespace {

class format_rows_test : public host_test {
 protected:
  // The name is blank-padded to 32 bytes without a terminator, so it may be at most 32 characters
  // long. Fields not set here are zero; flags of 0 therefore adds no format-level letters to a
  // row.
  static qis::format_fields numeric_format(const char* name) {
    qis::format_fields f{};
    std::memset(f.name, ' ', 32);
    std::memcpy(f.name, name, std::strlen(name));
    f.type = qis::FORMAT_NUMERIC;
    f.minimum_width = 1, f.maximum_width = 40, f.default_width = 8, f.length = 8;
    f.fuzz = 1e-12;
    f.entry_count = 1;
    return f;
  }
  // Copies the characters without a terminator, so readers must go by t.length; inline_text must
  // have room for the whole text.
  static void set_text(qis::map_text& t, char* inline_text, const char* text) {
    t.length = static_cast<std::uint16_t>(std::strlen(text));
    std::memcpy(inline_text, text, t.length);
    t.text = inline_text;
  }
  // Fills r in place: its texts point at its own inline fields.
  static void range(qis::format_map_record& r, const char* start, const char* end, const char* label,
                    std::int32_t label_kind, std::uint16_t flags) {
    // Initialises the record before anything is written to it, so one record can serve several
    // calls. Other fields a test needs, such as the picture ones, have to be set after range().
    qis::init_map_record(&r);
    set_text(r.start, r.inline_start, start);
    set_text(r.end, r.inline_end, end);
    r.label_kind = label_kind;
    r.label_length = static_cast<std::int32_t>(std::strlen(label));
    std::memcpy(r.label_text, label, static_cast<std::size_t>(r.label_length));
    r.flags = flags;
  }
  static std::string s(const char* field, std::size_t n) { return std::string(field, n); }
};

TEST_F(format_rows_test, a_numeric_range_becomes_a_row_with_its_texts_and_exclusions) {
  // The next line swaps the first two characters, so the name exported is "@$ODD".
  qis::format_fields f = numeric_format("$@ODD");
  f.name[0] = '@', f.name[1] = '$';  // an informat name loses both marks
  f.flags = qis::FORMAT_FLAG_08 | qis::FORMAT_FLAG_40;
  qis::format_control_row row{};
  std::int32_t letters = 0;
  qis::format_map_record r;
    range(r, "1", "5", "low", qis::LABEL_TEXT, 0);
  // The first call passes true and leaves letters at 2, the number of format-level letters. The
  // later calls pass false with the same row and counter, so "SJ" stays in place and the range's
  // letters start at the third position.
  qis::export_map(f, &r, &row, true, &letters);
  EXPECT_EQ(s(row.fmtname, 32), std::string("ODD") + std::string(29, ' '));
  EXPECT_EQ(s(row.start, 16), "1               ");
  EXPECT_EQ(s(row.end, 16), "5               ");
  EXPECT_EQ(s(row.label, 40), "low" + std::string(37, ' '));
  EXPECT_EQ(s(row.start_exclusion, 1) + s(row.end_exclusion, 1), "NN");
  EXPECT_EQ(s(row.hlo, 11), "SJ         ");  // format-level letters, no range letters
  EXPECT_EQ(letters, 2);
  EXPECT_EQ(s(row.type, 1), "N");
  EXPECT_EQ(row.minimum, 1);
  EXPECT_EQ(row.maximum, 40);
  EXPECT_EQ(row.default_length, 8);
  EXPECT_DOUBLE_EQ(row.fuzz, 1e-12);
  EXPECT_EQ(row.multiplier, 0);
  EXPECT_EQ(s(row.datatype, 8), "        ");

  // LOW to 0 with the end excluded: range letters after the format's.
  range(r, "LOW", "0", "neg", qis::LABEL_TEXT, qis::MAP_LOW | qis::MAP_END_EXCLUDED);
  qis::export_map(f, &r, &row, false, &letters);
  EXPECT_EQ(s(row.start, 16), "LOW             ");
  // The low bound adds an L, but the excluded end adds no letter; it shows only as the Y in
  // end_exclusion.
  EXPECT_EQ(s(row.hlo, 11), "SJL        ");
  EXPECT_EQ(s(row.start_exclusion, 1) + s(row.end_exclusion, 1), "NY");

  // OTHER with a nested-format label and a number label right-aligned.
  range(r, "OTHER", "", "12", qis::LABEL_NUMBER, qis::MAP_OTHER | qis::MAP_NUMERIC_INFORMAT | qis::MAP_HIGH);
  qis::export_map(f, &r, &row, false, &letters);
  // Three flags give three letters, I, O and H in that order, after the two of the format; six
  // blanks fill the column of 11.
  EXPECT_EQ(s(row.hlo, 11), "SJIOH      ");
  // The label column is 40 wide, so the two digits are preceded by 38 blanks; text labels start at
  // the left instead.
  EXPECT_EQ(s(row.label, 40), std::string(38, ' ') + "12");
  range(r, "1", "1", "OTHERFMT8.", qis::LABEL_FORMAT, 0);
  qis::export_map(f, &r, &row, false, &letters);
  // The I, O and H of the previous row are gone although row is reused: everything after the first
  // two letters is rewritten for each range. The F comes from the label kind, as the flags are 0.
  EXPECT_EQ(s(row.hlo, 11), "SJF        ");
}

TEST_F(format_rows_test, type_letters_and_a_format_without_ranges) {
  // The informat flag changes the letter for the same type: type 1 gives N or I, type 2 gives C or
  // J.
  const struct {
    std::int32_t type;
    std::uint8_t flags;
    char letter;
  } cases[] = {{1, 0, 'N'}, {2, 0, 'C'}, {3, 0, 'P'}, {1, qis::FORMAT_INFORMAT, 'I'}, {2, qis::FORMAT_INFORMAT, 'J'},
               {0, 0, '?'}};
  for (const auto& c : cases) {
    qis::format_fields f = numeric_format("F");
    f.type = c.type;
    f.flags = c.flags;
    qis::format_control_row row{};
    row.type[0] = '?';  // a type-0 format leaves what was there
    std::int32_t letters = 0;
    qis::format_map_record r;
    range(r, "1", "1", "x", qis::LABEL_TEXT, 0);
    qis::export_map(f, &r, &row, true, &letters);
    EXPECT_EQ(row.type[0], c.letter) << c.type;
  }
  qis::format_fields f = numeric_format("EMPTY");
  f.flags = qis::FORMAT_FLAG_04;
  qis::format_control_row row{};
  std::int32_t letters = 0;
  // A null record stands for a format without ranges. The row starts zero-filled, so the blanks
  // checked below were written by the call, even in type, where a numeric format with a range
  // would get N.
  qis::export_map(f, nullptr, &row, true, &letters);
  EXPECT_EQ(s(row.hlo, 11), "N          ");
  EXPECT_EQ(s(row.type, 1) + s(row.fill, 1) + s(row.start_exclusion, 1) + s(row.decimal_separator, 1), "    ");
  EXPECT_EQ(s(row.start, 16), std::string(16, ' '));
  EXPECT_EQ(s(row.fmtname, 5), "EMPTY");
}

TEST_F(format_rows_test, a_picture_range_carries_its_picture_fields) {
  qis::format_fields f = numeric_format("PIC");
  f.type = qis::FORMAT_PICTURE;
  qis::format_map_record r;
    range(r, "LOW", "HIGH", "%Y-%m-%d", qis::LABEL_PICTURE, qis::MAP_LOW | qis::MAP_HIGH);
  // These fields are set after range() because it initialises the whole record first.
  r.multiplier = 100;
  r.no_edit = 1;
  r.fill = '*';
  r.decimal_separator = ',';
  r.digit_separator = '.';
  r.prefix_length = 5;  // longer than the column: cut at 2
  // Two bytes are enough although prefix_length is 5, since the row's prefix column takes no more
  // than two.
  std::memcpy(r.prefix, "$-", 2);
  r.datetime_kind = 3;
  r.language_length = 7;
  std::memcpy(r.language, "ENGLISH", 7);
  qis::format_control_row row{};
  std::int32_t letters = 0;
  qis::export_map(f, &r, &row, true, &letters);
  EXPECT_EQ(row.multiplier, 100);
  EXPECT_EQ(row.no_edit, 1.0);
  EXPECT_EQ(s(row.fill, 1) + s(row.decimal_separator, 1) + s(row.digit_separator, 1) + s(row.prefix, 2), "*,.$-");
  // "DATETIME" fills all eight bytes and leaves no room for a terminator, so the column is
  // compared by count. It follows from the nonzero datetime_kind; the numeric row in the first
  // test has blanks here.
  EXPECT_EQ(s(row.datatype, 8), "DATETIME");
  EXPECT_EQ(s(row.language, 8), "ENGLISH ");
  // With no format-level letters the range's own letters begin at the first position.
  EXPECT_EQ(s(row.hlo, 11), "LH         ");
}

TEST_F(format_rows_test, values_are_formatted_with_missing_codes_range_checked) {
  char t[16];
  const struct {
    double value;
    const char* text;
  } cases[] = {{1, "1"}, {-2.5, "-2.5"}, {missing::of_letter('A'), ".A"}, {missing::standard, "."},
               {missing::of_letter('_'), "._"}, {missing::of_letter('Z'), ".Z"}};
  for (const auto& c : cases) {
    // The return value is the text's length, and the comparison uses it instead of relying on a
    // terminator in t.
    std::int32_t n = qis::format_value_text(c.value, t);
    EXPECT_EQ(std::string(t, static_cast<std::size_t>(n)), c.text);
  }
  // A not-a-number whose code byte names no missing value reads as ".",
  // never past the code table.
  std::uint64_t bits = 0xFFFF120000000000ull;
  // The cast keeps the bit pattern exactly. Its leading FFF sets the sign and all eleven exponent
  // bits, and the remaining bits are not all zero, which makes the value a NaN.
  std::int32_t n = qis::format_value_text(std::bit_cast<double>(bits), t);
  EXPECT_EQ(std::string(t, static_cast<std::size_t>(n)), ".");
}

TEST_F(format_rows_test, closures_suffixes_and_nested_format_texts) {
  EXPECT_STREQ(qis::interval_closure(0), "CLOSEDCLOSED");
  EXPECT_STREQ(qis::interval_closure(qis::MAP_START_EXCLUDED), "OPENCLOSED");
  EXPECT_STREQ(qis::interval_closure(qis::MAP_END_EXCLUDED), "CLOSEDOPEN");
  // With both ends excluded the text is in lower case, unlike the other three, and EXPECT_STREQ
  // tells the cases apart.
  EXPECT_STREQ(qis::interval_closure(qis::MAP_START_EXCLUDED | qis::MAP_END_EXCLUDED), "openopen");

  char out[32];
  // Zero adds no suffix. Otherwise k - 1 is written in base 26 with A as the digit 0: 26 gives 25,
  // Z; 27 gives 26 = 1 * 26 + 0, BA, so AA does not follow Z; 28 gives BB.
  const struct {
    std::int32_t k;
    const char* expected;
  } suffixes[] = {{0, "FMT"}, {1, "FMT_A"}, {2, "FMT_B"}, {26, "FMT_Z"}, {27, "FMT_BA"}, {28, "FMT_BB"}};
  for (const auto& c : suffixes) {
    std::int32_t n = qis::singularize("FMT", 3, c.k, out);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), c.expected) << c.k;
  }
  const std::string long_name(32, 'X');
  // The suffix takes two of the 32 characters a name may have, so the name is cut to 30. The
  // result fills out completely, with no terminator.
  std::int32_t n = qis::singularize(long_name.data(), 32, 1, out);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), std::string(30, 'X') + "_A");
  // 29 characters plus the two of "_A" make 31, which fits, so nothing is cut.
  n = qis::singularize(long_name.data(), 29, 1, out);
  EXPECT_EQ(n, 31);

  char text[45];
  // The two trailing blanks counted in the length of 8 are dropped before the width is appended.
  EXPECT_EQ(std::string(text, static_cast<std::size_t>(qis::nested_format_text("DOLLAR  ", 8, 8, 2, text))),
            "DOLLAR8.2");
  // Decimals of -1 leave nothing after the period, but the period itself stays, as it marks the
  // text as a format name.
  EXPECT_EQ(std::string(text, static_cast<std::size_t>(qis::nested_format_text("DOLLAR", 6, 10, -1, text))),
            "DOLLAR10.");
  // A width of -1 leaves out the decimals too, although 2 is passed.
  EXPECT_EQ(std::string(text, static_cast<std::size_t>(qis::nested_format_text("$UP", 3, -1, 2, text))), "$UP.");
  // "$UP." takes four characters, yet the last of the 45 bytes is a blank: the text is padded to
  // the end of the buffer.
  EXPECT_EQ(text[44], ' ');
}

}  // namespace
