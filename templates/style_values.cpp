// The style value parser: see style_values.h.
#include "templates/style_values.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "host/debug_trace.h"
#include "host/display_colours.h"
#include "host/ids.h"
#include "host/object_system.h"
#include "host/registry.h"
#include "host/supervisor_messages.h"
#include "host/supervisor_tokens.h"
#include "host/types.h"
#include "runtime/support/text.h"
#include "runtime/text_service.h"
#include "templates/colours.h"

namespace tmpl {

namespace {

// Turns the text of one style value into a typed value in a style_attribute record. The attribute
// id is looked up in tables of id ranges to get its kind. Text is then kept nearly as written,
// while the other kinds are read from a private copy with its blanks reduced. parseText and
// qispart both run parse and differ in the flavour they pass, which changes two ids and the
// reading of blanks in colour names. The record's kind is written when a value is accepted, so
// callers go by the answer, 0 or 1, and not by what the value part holds after a refusal.
constexpr std::int32_t MESSAGE_SET = 580;
constexpr std::int32_t VALUE_REFUSED = 217;
constexpr std::int32_t FONT_AS_ONE_TEXT = 218;

// Kind table: sorted id ranges, inclusive.
struct id_range {
  std::int32_t first, last;
};

constexpr id_range TEXT_IDS[] = {{269, 269},   {551, 551},   {678, 678},   {694, 700},   {703, 704},
                                 {791, 791},   {809, 809},   {984, 984},   {1827, 1827}, {1859, 1862},
                                 {2296, 2297}, {2332, 2332}, {2892, 2892}, {2924, 2924}, {2930, 2930},
                                 {3189, 3189}, {3434, 3434}};
constexpr id_range FLAGGED_TEXT_IDS[] = {{676, 676},   {679, 679},   {871, 871},
                                         {1445, 1445}, {3581, 3584}, {3682, 3682}};
constexpr id_range DIMENSION_IDS[] = {{104, 104},   {667, 667},   {673, 675},   {683, 684},   {686, 686},
                                      {690, 690},   {872, 872},   {954, 954},   {1581, 1581}, {1716, 1716},
                                      {1799, 1802}, {1858, 1858}, {2079, 2079}, {2198, 2198}, {2893, 2893},
                                      {2927, 2927}, {3373, 3373}, {3585, 3588}};
constexpr id_range COLOUR_IDS[] = {{427, 427},   {666, 666},   {668, 670},   {1781, 1782},
                                   {1987, 1987}, {2034, 2034}, {2891, 2891}, {2925, 2926},
                                   {3200, 3201}, {3374, 3374}, {3577, 3580}};
constexpr id_range JUST_IDS[] = {{273, 274}, {702, 702}, {2343, 2343}, {2634, 2634}};
constexpr id_range BOOLEAN_IDS[] = {{681, 681},   {685, 685},   {687, 687},   {689, 689},
                                    {691, 691},   {1779, 1780}, {1798, 1798}, {1845, 1845},
                                    {2394, 2394}, {3372, 3372}, {3635, 3635}};
constexpr std::int32_t ID_HOST_DIMENSION = 1989;  // a dimension for host callers only
constexpr std::int32_t ID_MODULE_BOOLEAN = 2928;  // a boolean for this module's styles only
constexpr std::int32_t ID_FONT_WEIGHT = 874, ID_FONT_STYLE = 875, ID_FONT_WIDTH = 873;

// Both ends of a range count: {694, 700} takes 694, 697 and 700, but not 701.
template <std::size_t N>
bool in(const id_range (&table)[N], std::int32_t id) {
  return std::any_of(table, table + N, [id](const id_range& r) { return id >= r.first && id <= r.last; });
}

struct word_value {
  const char* word;
  std::int32_t value;
};
// Two words may give one value, as MEDIUM and NORMAL do here. NORMAL stands in all three word
// tables with a different meaning, so the kind has to pick the table before a word is looked up.
constexpr word_value WEIGHTS[] = {
    {"MEDIUM", WEIGHT_MEDIUM}, {"NORMAL", WEIGHT_MEDIUM},         {"EXTRA_LIGHT", WEIGHT_EXTRA_LIGHT},
    {"LIGHT", WEIGHT_LIGHT},   {"DEMI_LIGHT", WEIGHT_DEMI_LIGHT}, {"DEMI_BOLD", WEIGHT_DEMI_BOLD},
    {"BOLD", WEIGHT_BOLD},     {"EXTRA_BOLD", WEIGHT_EXTRA_BOLD}, {"BLACK", WEIGHT_BLACK}};
constexpr word_value STYLES[] = {
    {"ROMAN", FONT_ROMAN}, {"NORMAL", FONT_ROMAN}, {"ITALIC", FONT_ITALIC}, {"SLANT", FONT_SLANT}};
constexpr word_value WIDTHS[] = {{"NORMAL", WIDTH_NORMAL},
                                 {"EXTRA_COMPRESSED", WIDTH_EXTRA_COMPRESSED},
                                 {"COMPRESSED", WIDTH_COMPRESSED},
                                 {"NARROW", WIDTH_NARROW},
                                 {"WIDE", WIDTH_WIDE},
                                 {"EXPANDED", WIDTH_EXPANDED}};

// The value is written on a match alone; without one the caller's variable keeps what it held.
template <std::size_t N>
bool find_word(const word_value (&table)[N], const char* text, std::int32_t n, std::int32_t* value) {
  for (const word_value& w : table) {
    if (kiv::wzsteqn(text, n, w.word, static_cast<std::int32_t>(std::strlen(w.word))) != 0) {
      *value = w.value;
      return true;
    }
  }
  return false;
}

struct unit_word {
  const char* word;
  std::int32_t unit;
};
// Two-character units in the order they are tried.
constexpr unit_word TWO_LETTER_UNITS[] = {{"PT", UNIT_PT}, {"PC", UNIT_PC}, {"IN", UNIT_IN},
                                          {"CM", UNIT_CM}, {"PX", UNIT_PX}, {"MM", UNIT_MM},
                                          {"EX", UNIT_EX}, {"EM", UNIT_EM}, {"WT", UNIT_WT}};

bool is_digit(char c) {
  const host_control_block* g = v_global_gcb_anchor;
  // The host's character table decides when there is one, otherwise the plain range 0 to 9. The
  // cast matters where char is signed: a byte above 127 would become a negative index.
  if (g != nullptr && g->character_class != nullptr)
    return (g->character_class[static_cast<std::uint8_t>(c)] & CC_DIGIT) != 0;
  return c >= '0' && c <= '9';
}

// The value as prepared for every kind but text: a private copy with runs
// of blanks squeezed, trailing blanks dropped and one leading blank skipped.
struct prepared {
  // Owns the bytes that text points into, at the start or one byte further. Moving a prepared
  // keeps text good, because the heap block stays where it is.
  std::unique_ptr<char[]> buffer;
  const char* text = nullptr;
  std::int32_t length = 0;
  bool ok = true;  // false when the copy could not be made
};

// Example: two blanks, "10", three blanks, "pt" and a blank become " 10 pt " when squeezed, " 10
// pt" when stripped and "10 pt" with length 5 at the end.
prepared prepare(const char* text, std::int32_t length) {
  prepared p;
  if (length <= 0) return p;
  // Without memory the answer has ok false instead of an exception, and parse turns that into an
  // ordinary refusal without a message.
  p.buffer.reset(new (std::nothrow) char[static_cast<std::size_t>(length)]);
  if (!p.buffer) {
    p.ok = false;
    return p;
  }
  std::memcpy(p.buffer.get(), text, static_cast<std::size_t>(length));
  std::int32_t n = kiv::wzstsqz(p.buffer.get(), length, ' ');
  n = kiv::wzstrip(p.buffer.get(), n);
  p.text = p.buffer.get();
  // The squeeze has left at most one blank at the front, so a single step removes it. The buffer
  // itself stays put and text moves on.
  if (n > 0 && p.text[0] == ' ') {
    ++p.text;
    --n;
  }
  p.length = n;
  return p;
}

// Refusal of a prepared value that is not empty: 580/217 with the
// attribute's selector name and the value.
std::int32_t refuse(std::int32_t id, const prepared& v) {
  // The answer is 1 on both ways out, so a caller can return it directly as its own refusal.
  if (v.length <= 0) return 1;
  std::int32_t n = 0;
  const char* selector = host::wobsels(id, &n);
  if (selector == nullptr) n = 0;
  const message_value values[2] = {{selector, n}, {v.text, v.length}};
  host::xpmlogv(MESSAGE_SET, VALUE_REFUSED, values, 2);
  return 1;
}

}  // namespace

std::int32_t lookup_colour(const char* name, std::int32_t length, std::uint8_t* result) {
  std::int32_t cls = getcolor(name, length, result);
  // Longer names are not colours of any notation.
  if (cls != CLASS_NONE || length < 4 || length - 1 > COLOUR_NAME_MAX || kiv::wzsteqn(name, 3, "DMS", 3) == 0)
    return cls;
  // An old spelling of the display-manager names: "DMS" for "DM".
  char retry[COLOUR_NAME_MAX];
  // One character goes: "dmsred" with length 6 becomes "DMRED" with n = 5, so n - 2 = 3 bytes
  // follow the "DM". The test above keeps n within COLOUR_NAME_MAX, the size of retry.
  const std::int32_t n = length - 1;
  retry[0] = 'D';
  retry[1] = 'M';
  std::memcpy(retry + 2, name + 3, static_cast<std::size_t>(n - 2));
  auto* bytes = reinterpret_cast<std::uint8_t*>(retry + 2);
  // Table 2 upper-cases, and source and target are the same bytes. Only the part after "DM" needs
  // it, as those two letters are written in upper case above.
  kiv::wztxxlt(2, bytes, bytes, n - 2);
  return getcolor(retry, n, result);
}

namespace {

// A colour is not refused here. A name that no notation knows still makes a STYLE_COLOR record,
// with red, green and blue 0, the marker COLOUR_UNRESOLVED and the text in written.
void parse_colour(void* manager, style_attribute* record, const prepared& v, parser_flavour flavour) {
  style_colour& c = record->value.colour;
  record->kind = STYLE_COLOR;
  // Taken from the prepared text before blanks become underscores, so the record keeps the name
  // with its blanks: "light blue" is looked up as "light_blue" but stays "light blue" here.
  c.written = qis::qisstxt(manager, v.text, v.length);
  // Host callers name colours with blanks where the notations have
  // underscores.
  std::unique_ptr<char[]> underscored;
  const char* name = v.text;
  if (flavour == parser_flavour::host) {
    underscored.reset(new (std::nothrow) char[static_cast<std::size_t>(v.length)]);
    if (underscored) {
      for (std::int32_t i = 0; i < v.length; ++i) underscored[i] = v.text[i] == ' ' ? '_' : v.text[i];
      name = underscored.get();
    }
  }
  std::uint8_t result[11] = {};
  if (lookup_colour(name, v.length, result) != CLASS_NONE) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    c.red = result[8];
    c.green = result[9];
    c.blue = result[10];
    c.marker = 0;
    c.hex[0] = '#';
    // The upper half of a byte comes first: for i = 1 a green of 0x8F puts '8' in hex[3] and 'F'
    // in hex[4]. With the '#' this fills the seven places of hex exactly.
    for (int i = 0; i < 3; ++i) {
      c.hex[1 + 2 * i] = HEX[result[8 + i] >> 4];
      c.hex[2 + 2 * i] = HEX[result[8 + i] & 15];
    }
  } else {
    c.red = c.green = c.blue = 0;
    c.marker = COLOUR_UNRESOLVED;
  }
}

// Reads a number, one optional blank and a unit that must use up the rest. In "12.5 pt" the number
// takes n = 4 characters, the blank moves at to 5, left is 2 and the unit is UNIT_PT; the text
// kept with the number is "12.5".
std::int32_t parse_dimension(void* manager, style_attribute* record, const prepared& v) {
  dimension_part& d = record->value.dimension.dimension;
  if (v.length == 1 && v.text[0] == '*') {
    // A lone '*' stands for the host's missing value, or 0 when the global block is not there.
    // Unit and text stay as the caller passed them.
    d.number = v_global_gcb_anchor != nullptr ? v_global_gcb_anchor->standard_missing : 0;
    record->kind = STYLE_DIMENSION;
    return 0;
  }
  std::int32_t n = 0;
  bool point = false;
  // The scan takes points and minus signs at any place, so "1-2" is handed on whole. Whether it is
  // a number is left to xtoknum below.
  while (n < v.length && (is_digit(v.text[n]) || v.text[n] == '.' || v.text[n] == '-')) {
    point = point || v.text[n] == '.';
    ++n;
  }
  // Without a leading number there is nothing to convert, and the upper limit keeps the copy and
  // its terminating zero within number.
  if (n == 0 || n > DIMENSION_NUMBER_MAX) return refuse(record->id, v);
  char number[DIMENSION_NUMBER_MAX + 1];
  std::memcpy(number, v.text, static_cast<std::size_t>(n));
  number[n] = 0;
  number_token token{};
  token.kind = point ? 5 : 4;
  token.text = token.text_again = number;
  token.length = static_cast<std::int16_t>(n);
  double value = 0;
  if (host::xtoknum(&token, &value) != 0) return refuse(record->id, v);
  d.number = value;
  d.text = qis::qisstxt(manager, number, n);
  std::int32_t at = n;
  // One step is enough, since prepare has squeezed runs of blanks to one.
  if (at < v.length && v.text[at] == ' ') ++at;
  const char* unit = v.text + at;
  const std::int32_t left = v.length - at;
  // A bare number is accepted and the unit is not written, so a fresh zeroed record has UNIT_NONE.
  if (left == 0) {
    record->kind = STYLE_DIMENSION;
    return 0;
  }
  // UNIT_NONE doubles as the mark for no match. The tests on left make the unit cover the whole
  // rest: "10 ptx" has left = 3, is not SPX and is refused.
  std::int32_t found = UNIT_NONE;
  if (left == 1 && unit[0] == '%') found = UNIT_PERCENT;
  if (left == 2) {
    for (const unit_word& u : TWO_LETTER_UNITS)
      if (kiv::wzsteqn(unit, 2, u.word, 2) != 0) {
        found = u.unit;
        break;
      }
  }
  if (left == 3 && kiv::wzsteqn(unit, 3, "SPX", 3) != 0) found = UNIT_SPX;
  if (found == UNIT_NONE) return refuse(record->id, v);
  d.unit = found;
  record->kind = STYLE_DIMENSION;
  return 0;
}

std::int32_t parse_boolean(style_attribute* record, const prepared& v) {
  static constexpr const char* WORDS[] = {"0", "1", "NO", "ON", "YES", "OFF", "AUTO", "TRUE", "FALSE"};
  bool known = std::any_of(std::begin(WORDS), std::end(WORDS), [&](const char* w) {
    return kiv::wzsteqn(v.text, v.length, w, static_cast<std::int32_t>(std::strlen(w))) != 0;
  });
  if (!known) return refuse(record->id, v);
  // Among the known words the second letter is enough to decide: oN, yEs and tRue give 1, aUto
  // gives -1, and nO, oFf and fAlse stay 0. The digits decide by themselves. This holds because
  // other words were refused above; a new word needs its second letter checked against this rule.
  char decider = kiv::upper_session(v.length == 1 ? v.text[0] : v.text[1]);
  std::int32_t value = 0;
  if (decider == 'U') {
    value = -1;
  } else if (decider == 'N' || decider == 'E' || decider == 'R' || decider == '1') {
    value = 1;
  }
  record->kind = STYLE_BOOLEAN;
  record->value.word.value = value;
  return 0;
}

std::int32_t parse(void* manager, style_attribute* record, const char* text, std::int32_t length,
                   parser_flavour flavour) {
  if (record == nullptr) return 1;
  // From here on a null text and a negative length are both an empty value. The text kind accepts
  // that, the other kinds refuse it.
  if (text == nullptr || length < 0) length = 0;
  bool flagged = false;
  const std::int32_t kind = style_kind_of(record->id, flavour, &flagged);
  if (kind == STYLE_TEXT) {
    // Leading and inner blanks are the text's own; never refused.
    if (flagged) record->value.text.flag = 1;
    record->kind = STYLE_TEXT;
    record->value.text.text = qis::qisstxt(manager, text, kiv::wzstrip(text, length));
    return 0;
  }
  prepared v = prepare(text, length);
  // Failed memory and a value of nothing but blanks are refused without a message; the cases below
  // may count on at least one character.
  if (!v.ok || v.length == 0) return 1;
  switch (kind) {
    case STYLE_COLOR:
      parse_colour(manager, record, v, flavour);
      return 0;
    case STYLE_DIMENSION:
      return parse_dimension(manager, record, v);
    case STYLE_BOOLEAN:
      return parse_boolean(record, v);
    case STYLE_JUST: {
      const char letter = kiv::upper_session(v.text[0]);
      // The first letter alone decides, so "center" gives C. strchr also finds the terminating
      // zero of its list, hence the separate test for a zero letter.
      if (std::strchr("BCLMRT", letter) == nullptr || letter == 0) return refuse(record->id, v);
      record->kind = STYLE_JUST;
      record->value.word.value = static_cast<std::uint8_t>(letter);
      return 0;
    }
    case STYLE_WEIGHT:
    case STYLE_FONT_STYLE:
    case STYLE_FONT_WIDTH: {
      std::int32_t value = 0;
      // Weight, style and width share the font member, and one of its three fields is written; the
      // other two keep what the caller passed.
      style_font& f = record->value.font;
      bool ok = kind == STYLE_WEIGHT       ? find_word(WEIGHTS, v.text, v.length, &value)
                : kind == STYLE_FONT_STYLE ? find_word(STYLES, v.text, v.length, &value)
                                           : find_word(WIDTHS, v.text, v.length, &value);
      if (!ok) return refuse(record->id, v);
      (kind == STYLE_WEIGHT ? f.weight : kind == STYLE_FONT_STYLE ? f.style : f.width) = value;
      record->kind = kind;
      return 0;
    }
    // style_kind_of answers -1 for KEY_FONT. Two messages follow: 218 here and then 217 from
    // refuse.
    case -1:  // a whole font is never given as one text
      host::xpmlog(MESSAGE_SET, FONT_AS_ONE_TEXT, 0, nullptr);
      return refuse(record->id, v);
    default: {
      std::int32_t n = 0;
      const char* selector = host::wobsels(record->id, &n);
      // snprintf treats a negative precision as no limit, so a length below 0 has to become 0
      // first.
      if (selector == nullptr || n < 0) n = 0;
      char line[160];
      // The fixed part is 30 characters long and the name is cut at 100, so the 130 characters fit
      // in line.
      int w = std::snprintf(line, sizeof line, "QIS: Unknown style attribute: %.*s", std::min(n, 100),
                            selector != nullptr ? selector : "");
      host::xebug(line, std::min(w, static_cast<int>(sizeof line) - 1));
      return 1;
    }
  }
}

}  // namespace

// The first table that holds the id wins. No id stands in two of the tables, and a new one should
// keep to that. 1989 and 2928 match for one flavour each and fall through for the other.
std::int32_t style_kind_of(std::int32_t id, parser_flavour flavour, bool* flagged_out) {
  if (flagged_out != nullptr) *flagged_out = false;
  if (in(TEXT_IDS, id)) return STYLE_TEXT;
  if (in(FLAGGED_TEXT_IDS, id)) {
    if (flagged_out != nullptr) *flagged_out = true;
    return STYLE_TEXT;
  }
  if (in(DIMENSION_IDS, id) || (flavour == parser_flavour::host && id == ID_HOST_DIMENSION))
    return STYLE_DIMENSION;
  if (in(COLOUR_IDS, id)) return STYLE_COLOR;
  if (in(JUST_IDS, id)) return STYLE_JUST;
  if (in(BOOLEAN_IDS, id) || (flavour == parser_flavour::module && id == ID_MODULE_BOOLEAN))
    return STYLE_BOOLEAN;
  if (id == ID_FONT_WEIGHT) return STYLE_WEIGHT;
  if (id == ID_FONT_STYLE) return STYLE_FONT_STYLE;
  if (id == ID_FONT_WIDTH) return STYLE_FONT_WIDTH;
  if (id == KEY_FONT) return -1;
  return STYLE_NONE;
}

std::int32_t parseText(void* manager, style_attribute* record, const char* text, std::int32_t length) {
  return parse(manager, record, text, length, parser_flavour::module);
}

extern "C" {

std::int32_t qispart(void* manager, style_attribute* record, const char* text, std::int32_t length) {
  return parse(manager, record, text, length, parser_flavour::host);
}

// 671 and 672 stand in none of the id tables, and parse does not call this function, so an alias
// has to be mapped before its id reaches the parser.
std::int32_t styalias(std::int32_t id) {
  if (id == 671) return 675;
  if (id == 672) return 690;
  return id;
}

}  // extern "C"

}  // namespace tmpl
