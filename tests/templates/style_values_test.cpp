// The style value parser: kinds by attribute id, value preparation, each
// value kind with its accepted and refused forms, and the messages of a
// refusal.
#include "templates/style_values.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/display_colours.h"
#include "host/missing.h"
#include "host/status.h"
#include "host/supervisor_tokens.h"
#include "host/types.h"
#include "platform/services/debug_trace.h"
#include "platform/messages.h"
#include "runtime/session.h"
#include "tests/runtime/qis_fixture.h"

namespace {

using namespace tmpl;

// Attribute ids of each kind used below.
constexpr std::int32_t TEXT_ID = 269, FLAGGED_TEXT_ID = 871, DIMENSION_ID = 872, COLOUR_ID = 427,
                       JUST_ID = 273, BOOLEAN_ID = 681, WEIGHT_ID = 874, STYLE_ID = 875, WIDTH_ID = 873,
                       FONT_ID = 626;

// Keeps the string manager and one attribute record for the whole test. parse() clears and refills
// that record on each call, so checks have to read it before the next parse; the raised messages
// are not cleared between calls and add up within a test.
class style_values_test : public qis_test {
 protected:
  void SetUp() override {
    qis_test::SetUp();
    qis::task_control_block* b = qis::qisilcb(nullptr, 1);
    // A fatal failure in SetUp keeps the test body from running, so no test calls the parser with
    // a null manager.
    ASSERT_NE(b, nullptr);
    manager = b->string_manager;
    ASSERT_NE(manager, nullptr);
  }

  std::int32_t parse(std::int32_t id, const std::string& value, bool host_flavour = false) {
    // The record is cleared first, so a refused value cannot pass on what an earlier parse left
    // behind. The id goes in before the call because the parser picks the kind from it.
    record = style_attribute{};
    record.id = id;
    // The length comes from the string and not from a terminator, so values with an embedded NUL
    // reach the parser whole.
    auto n = static_cast<std::int32_t>(value.size());
    return host_flavour ? qispart(manager, &record, value.data(), n)
                        : parseText(manager, &record, value.data(), n);
  }

  std::vector<platform::raised_message> raised() { return host().area<platform::message_state>().raised; }

  void* manager = nullptr;
  style_attribute record{};
};

struct dimension_case {
  const char* text;
  double number;
  std::int32_t unit;
  const char* number_text;
};

TEST_F(style_values_test, dimensions_with_units) {
  // Units match in either case, and blanks may stand before the number, between number and unit,
  // or after. A bare number is accepted with UNIT_NONE. The kept text is the number alone: "10
  // PT" leaves "10".
  const dimension_case cases[] = {
      {"10pt", 10, UNIT_PT, "10"},     {"10 pt", 10, UNIT_PT, "10"}, {"10     PT", 10, UNIT_PT, "10"},
      {" 1.5in", 1.5, UNIT_IN, "1.5"}, {"-2cm", -2, UNIT_CM, "-2"},  {"50%", 50, UNIT_PERCENT, "50"},
      {"3px", 3, UNIT_PX, "3"},        {"4mm", 4, UNIT_MM, "4"},     {"5SPX", 5, UNIT_SPX, "5"},
      {"6ex", 6, UNIT_EX, "6"},        {"7Em", 7, UNIT_EM, "7"},     {"8pc", 8, UNIT_PC, "8"},
      {"9wt", 9, UNIT_WT, "9"},        {"12", 12, UNIT_NONE, "12"},  {"0.25 ", 0.25, UNIT_NONE, "0.25"},
  };
  for (const dimension_case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(parse(DIMENSION_ID, c.text), 0);
    EXPECT_EQ(record.kind, STYLE_DIMENSION);
    const dimension_part& d = record.value.dimension.dimension;
    EXPECT_DOUBLE_EQ(d.number, c.number);
    EXPECT_EQ(d.unit, c.unit);
    EXPECT_EQ(text(d.text), c.number_text);
  }
  EXPECT_TRUE(raised().empty());
}

// The token kind the number reader is given.
std::int16_t last_token_kind = 0;
// Takes the place of the number reader: it notes the token kind, checks that the text ends with a
// NUL right at its length, and answers 1 for any input. Tests that install it can therefore say
// nothing about the parsed number.
status_t recording_xtoknum(number_token* token, double* value) {
  last_token_kind = token->kind;
  EXPECT_EQ(token->text, token->text_again);
  EXPECT_EQ(token->text[token->length], '\0');
  *value = 1;
  return ST_OK;
}

TEST_F(style_values_test, number_reader_gets_the_token_kind) {
  host().set<::host::xtoknum_slot>(&recording_xtoknum);
  ASSERT_EQ(parse(DIMENSION_ID, "1.5in"), 0);
  // The number text "1.5", with a decimal point, arrives as kind 5; the signed whole number "-2"
  // arrives as kind 4.
  EXPECT_EQ(last_token_kind, 5);
  ASSERT_EQ(parse(DIMENSION_ID, "-2cm"), 0);
  EXPECT_EQ(last_token_kind, 4);
}

TEST_F(style_values_test, missing_and_refused_dimensions) {
  ASSERT_EQ(parse(DIMENSION_ID, "*"), 0);
  EXPECT_EQ(record.kind, STYLE_DIMENSION);
  // A lone asterisk is an accepted dimension: the number becomes the missing value with code 2,
  // and no number text is kept.
  EXPECT_EQ(missing::code(record.value.dimension.dimension.number), 2);
  EXPECT_EQ(record.value.dimension.dimension.text, nullptr);

  // A bad unit refuses the value but leaves the number written.
  EXPECT_EQ(parse(DIMENSION_ID, "12pts"), 1);
  EXPECT_EQ(record.value.dimension.dimension.number, 12);
  EXPECT_EQ(text(record.value.dimension.dimension.text), "12");
  auto m = raised();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].set, 580);
  EXPECT_EQ(m[0].number, 217);
  ASSERT_EQ(m[0].values.size(), 2u);
  // The second insertion value is the whole refused text, unit included, not only the "12" that
  // was read.
  EXPECT_EQ(m[0].values[1], "12pts");

  const std::string too_long(40, '9');
  // too_long goes in through c_str() so that every element has type const char*; a mix with
  // std::string would give the braced list no single type to deduce.
  for (const std::string bad : {"PT", "1.2.3pt", "-", "10 p t", "1e5", too_long.c_str()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse(DIMENSION_ID, bad), 1);
  }
  // One message from "12pts" and one from each of the six values in the loop make seven; the
  // accepted asterisk added none.
  EXPECT_EQ(raised().size(), 7u);
}

TEST_F(style_values_test, booleans) {
  struct boolean_case {
    const char* text;
    std::int32_t value;
  };
  // AUTO is a third state, -1, next to 1 and 0. Case and surrounding blanks do not matter.
  const boolean_case cases[] = {{"TRUE", 1}, {"ON", 1},  {"YES", 1},   {"1", 1},     {"FALSE", 0},
                                {"OFF", 0},  {"NO", 0},  {"0", 0},     {"AUTO", -1}, {"true", 1},
                                {"Off", 0},  {"yEs", 1}, {"auto", -1}, {" no ", 0}};
  for (const boolean_case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(parse(BOOLEAN_ID, c.text), 0);
    EXPECT_EQ(record.kind, STYLE_BOOLEAN);
    EXPECT_EQ(record.value.word.value, c.value);
  }
  // Only whole words count: neither the first letter of YES nor a longer word starting with it
  // passes, and of the digits tried 2 is refused. A refusal leaves the kind at STYLE_NONE, as
  // parse() set it.
  for (const char* bad : {"Y", "N", "YESS", "2", "maybe"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse(BOOLEAN_ID, bad), 1);
    EXPECT_EQ(record.kind, STYLE_NONE);
  }
}

TEST_F(style_values_test, justification_and_font_words) {
  for (const char* c : {"center", "Centre", "C"}) {
    SCOPED_TRACE(c);
    ASSERT_EQ(parse(JUST_ID, c), 0);
    EXPECT_EQ(record.kind, STYLE_JUST);
    // All three spellings fold to the one stored letter.
    EXPECT_EQ(record.value.word.value, 'C');
  }
  EXPECT_EQ(parse(JUST_ID, "justify"), 1);

  struct word_case {
    std::int32_t id;
    const char* text;
    std::int32_t kind, value;
  };
  // "Normal" as a weight is stored as WEIGHT_MEDIUM, so the written word cannot be recovered from
  // the value.
  const word_case cases[] = {
      {WEIGHT_ID, "bold", STYLE_WEIGHT, WEIGHT_BOLD},
      {WEIGHT_ID, "Normal", STYLE_WEIGHT, WEIGHT_MEDIUM},
      {WEIGHT_ID, "EXTRA_LIGHT", STYLE_WEIGHT, WEIGHT_EXTRA_LIGHT},
      {WEIGHT_ID, "black", STYLE_WEIGHT, WEIGHT_BLACK},
      {STYLE_ID, "italic", STYLE_FONT_STYLE, FONT_ITALIC},
      {STYLE_ID, "roman", STYLE_FONT_STYLE, FONT_ROMAN},
      {STYLE_ID, "Slant", STYLE_FONT_STYLE, FONT_SLANT},
      {WIDTH_ID, "extra_compressed", STYLE_FONT_WIDTH, WIDTH_EXTRA_COMPRESSED},
      {WIDTH_ID, "WIDE", STYLE_FONT_WIDTH, WIDTH_WIDE},
  };
  for (const word_case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(parse(c.id, c.text), 0);
    EXPECT_EQ(record.kind, c.kind);
    const style_font& f = record.value.font;
    // Weight, style and width share one font structure, each with its own field, so the kind
    // decides which field to compare.
    EXPECT_EQ(c.kind == STYLE_WEIGHT ? f.weight : c.kind == STYLE_FONT_STYLE ? f.style : f.width, c.value);
  }
  // Each kind has its own word list: "bold" is a weight but no width. The underscore is part of
  // the word, so "extra light" fails where EXTRA_LIGHT passes.
  for (const auto& [id, bad] : {std::pair{WEIGHT_ID, "BOLDER"}, std::pair{STYLE_ID, "oblique"},
                                std::pair{WIDTH_ID, "bold"}, std::pair{WEIGHT_ID, "extra light"}}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse(id, bad), 1);
  }
}

TEST_F(style_values_test, text_keeps_its_blanks_but_the_trailing_ones) {
  ASSERT_EQ(parse(TEXT_ID, "  left  side  "), 0);
  EXPECT_EQ(record.kind, STYLE_TEXT);
  EXPECT_EQ(text(record.value.text.text), "  left  side");
  // The flag follows the attribute id, not the text: TEXT_ID gives 0 and FLAGGED_TEXT_ID gives 1.
  EXPECT_EQ(record.value.text.flag, 0);
  ASSERT_EQ(parse(FLAGGED_TEXT_ID, "Arial"), 0);
  EXPECT_EQ(record.value.text.flag, 1);
  // Never refused, not even when empty.
  ASSERT_EQ(parse(TEXT_ID, "   "), 0);
  EXPECT_EQ(record.kind, STYLE_TEXT);
  // Cutting the trailing blanks leaves nothing here, and an empty text is kept as a null handle.
  EXPECT_EQ(record.value.text.text, nullptr);
  ASSERT_EQ(parse(TEXT_ID, ""), 0);
}

TEST_F(style_values_test, colours) {
  ASSERT_EQ(parse(COLOUR_ID, "  light   blue "), 0);
  // This refers into the fixture's record, which parse() overwrites in place, so every later check
  // through c sees the latest parse.
  const style_colour& c = record.value.colour;
  EXPECT_EQ(record.kind, STYLE_COLOR);
  // The written form loses its outer blanks, and the run of three between the words shrinks to
  // one.
  EXPECT_EQ(text(c.written), "light blue");
  EXPECT_EQ(c.marker, 0);

  ASSERT_EQ(parse(COLOUR_ID, "#ff8000"), 0);
  EXPECT_EQ(c.red, 255);
  // Hex 80 is 128. The hex form is read as exactly seven characters, the sign and six digits in
  // upper case.
  EXPECT_EQ(c.green, 128);
  EXPECT_EQ(c.blue, 0);
  EXPECT_EQ(std::string(c.hex, 7), "#FF8000");

  // The old display-manager spelling is tried again as DM....
  ASSERT_EQ(parse(COLOUR_ID, "dmsblue"), 0);
  EXPECT_EQ(c.marker, 0);
  EXPECT_EQ(c.blue, 255);
  EXPECT_EQ(std::string(c.hex, 7), "#0000FF");
  EXPECT_EQ(text(c.written), "dmsblue");

  // Unknown in every notation: kept with its marker, not refused.
  ASSERT_EQ(parse(COLOUR_ID, "nosuchcolour"), 0);
  EXPECT_EQ(record.kind, STYLE_COLOR);
  EXPECT_EQ(c.marker, COLOUR_UNRESOLVED);
  EXPECT_EQ(c.red + c.green + c.blue, 0);
  EXPECT_EQ(c.hex[0], 0);
  EXPECT_TRUE(raised().empty());

  // Host callers' blanks are looked up as underscores: the blank inside an
  // abbreviated code is skipped, an underscore is not.
  ASSERT_EQ(parse(COLOUR_ID, "li b"), 0);
  EXPECT_EQ(c.marker, 0);
  EXPECT_EQ(std::string(c.hex, 7), "#5A58A6");
  ASSERT_EQ(parse(COLOUR_ID, "li b", true), 0);
  EXPECT_EQ(c.marker, COLOUR_UNRESOLVED);
  EXPECT_EQ(text(c.written), "li b");
  // A colour name spelled out in full still resolves for a host caller; it is the abbreviated code
  // above that the blank spoils.
  ASSERT_EQ(parse(COLOUR_ID, "very light blue", true), 0);
  EXPECT_EQ(c.marker, 0);
}

TEST_F(style_values_test, flavours_differ_in_two_ids) {
  // Id 1989 is a dimension for host callers only, and 2928 is a boolean for parseText only.
  // Elsewhere each counts as an unknown id.
  EXPECT_EQ(parse(1989, "10pt"), 1);
  EXPECT_EQ(parse(1989, "10pt", true), 0);
  EXPECT_EQ(record.kind, STYLE_DIMENSION);
  EXPECT_EQ(parse(2928, "YES"), 0);
  EXPECT_EQ(record.kind, STYLE_BOOLEAN);
  EXPECT_EQ(parse(2928, "YES", true), 1);
  // Aliases are not the parser's business.
  EXPECT_EQ(parse(671, "10pt"), 1);
  // The alias is a separate lookup: 671 becomes 675 and 672 becomes 690, while an id without an
  // alias, even a negative one, comes back unchanged.
  EXPECT_EQ(styalias(671), 675);
  EXPECT_EQ(styalias(672), 690);
  EXPECT_EQ(styalias(675), 675);
  EXPECT_EQ(styalias(-1), -1);
  auto traces = platform::debug_texts(host());
  // One trace for each refused call: 1989 as text, 2928 as host, and 671. An unknown id is traced
  // but raises no message.
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_EQ(traces[0].rfind("QIS: Unknown style attribute: ", 0), 0u);
  EXPECT_TRUE(raised().empty());
}

TEST_F(style_values_test, font_and_empty_values) {
  EXPECT_EQ(parse(FONT_ID, "Arial 10pt"), 1);
  auto m = raised();
  // One refused font value raises two messages, 218 first and then 217.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].number, 218);
  EXPECT_EQ(m[1].number, 217);
  EXPECT_EQ(parse(FONT_ID, ""), 1);
  EXPECT_EQ(parse(FONT_ID, "   "), 1);
  EXPECT_EQ(parse(DIMENSION_ID, "  "), 1);
  EXPECT_EQ(parse(BOOLEAN_ID, ""), 1);
  // The four empty or blank values were refused without a message, so the count stays at the two
  // from "Arial 10pt".
  EXPECT_EQ(raised().size(), 2u);
  EXPECT_EQ(record.kind, STYLE_NONE);
}

TEST_F(style_values_test, hostile_arguments) {
  // These calls bypass parse(), whose string argument can give neither a null address nor a
  // negative length.
  record = style_attribute{};
  record.id = DIMENSION_ID;
  EXPECT_EQ(parseText(manager, &record, nullptr, 10), 1);
  EXPECT_EQ(parseText(manager, &record, "10pt", -5), 1);
  EXPECT_EQ(parseText(manager, nullptr, "10pt", 4), 1);
  record.id = TEXT_ID;
  // Text is the exception to the refusals above: a null address is accepted and gives a null
  // handle, despite the length of 10.
  EXPECT_EQ(parseText(manager, &record, nullptr, 10), 0);
  EXPECT_EQ(record.value.text.text, nullptr);
  // A value longer than any colour name is kept unresolved; a number text
  // past the longest one is refused.
  const std::string long_value(5000, 'x');
  EXPECT_EQ(parse(COLOUR_ID, long_value), 0);
  EXPECT_EQ(record.value.colour.marker, COLOUR_UNRESOLVED);
  // Both sides of the limit are tried: DIMENSION_NUMBER_MAX digits pass, and one more is refused
  // even with a valid unit.
  EXPECT_EQ(parse(DIMENSION_ID, std::string(DIMENSION_NUMBER_MAX + 1, '1') + "pt"), 1);
  ASSERT_EQ(parse(DIMENSION_ID, std::string(DIMENSION_NUMBER_MAX, '1')), 0);
  // The explicit length of 4 keeps the bytes 1, NUL, p, t; without it the string would end after
  // the 1 and parse as a plain number.
  const std::string with_nul("1\0pt", 4);
  EXPECT_EQ(parse(DIMENSION_ID, with_nul), 1);
  EXPECT_EQ(parse(JUST_ID, std::string(1, '\0')), 1);
}

}  // namespace
