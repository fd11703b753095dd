// Ranges of a user format turned into rows of the format-control data set,
// and the texts that both the rows and the report markup are made of.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "host/formats.h"
#include "host/missing.h"
#include "host/supervisor_formats.h"
#include "output/user_format.h"

namespace qis {

namespace {

// Copies length bytes into a blank-padded field of width bytes, cut at
// width.
void put_field(char* field, std::int32_t width, const char* text, std::int32_t length) {
  // The whole field is blanked before the copy, so a null text or a length of 0 or less leaves
  // blanks, and a short text leaves nothing of an earlier, longer one behind.
  std::memset(field, ' ', static_cast<std::size_t>(width));
  if (text == nullptr || length <= 0) return;
  std::memcpy(field, text, static_cast<std::size_t>(std::min(length, width)));
}

// Takes the array by reference so that its size comes from the type; a plain pointer does not
// compile here.
template <std::size_t N>
void blank(char (&field)[N]) {
  std::memset(field, ' ', N);
}

template <std::size_t N>
void put(char (&field)[N], const char* text, std::int32_t length) {
  put_field(field, static_cast<std::int32_t>(N), text, length);
}

// Turns a stored length into one that is fit for a copy: a negative length becomes 0, and one
// above limit becomes limit.
std::int32_t bounded(std::int32_t length, std::int32_t limit) { return std::clamp(length, 0, limit); }

}  // namespace

// Expands to two initializers, the offset and the size of a row member, so that the table below
// follows any change in the layout of format_control_row.
#define ROW_FIELD(field) static_cast<std::int32_t>(offsetof(format_control_row, field)), \
                         static_cast<std::int32_t>(sizeof(format_control_row::field))

// Names are blank-padded to 8 characters. The third value is 1 for the members that export_map
// fills as numbers and 2 for the character ones.
const control_variable control_variables[21] = {
    {"FMTNAME ", 32, 2, "Format name", ROW_FIELD(fmtname)},
    {"START   ", 16, 2, "Starting value for format", ROW_FIELD(start)},
    {"END     ", 16, 2, "Ending value for format", ROW_FIELD(end)},
    {"LABEL   ", 40, 2, "Format value label", ROW_FIELD(label)},
    {"MIN     ", 3, 1, "Minimum length", ROW_FIELD(minimum)},
    {"MAX     ", 3, 1, "Maximum length", ROW_FIELD(maximum)},
    {"DEFAULT ", 3, 1, "Default length", ROW_FIELD(default_length)},
    {"LENGTH  ", 3, 1, "Format length", ROW_FIELD(length)},
    {"FUZZ    ", 8, 1, "Fuzz value", ROW_FIELD(fuzz)},
    {"PREFIX  ", 2, 2, "Prefix characters", ROW_FIELD(prefix)},
    {"MULT    ", 8, 1, "Multiplier", ROW_FIELD(multiplier)},
    {"FILL    ", 1, 2, "Fill character", ROW_FIELD(fill)},
    {"NOEDIT  ", 3, 1, "Is picture string noedit?", ROW_FIELD(no_edit)},
    {"TYPE    ", 1, 2, "Type of format", ROW_FIELD(type)},
    {"SEXCL   ", 1, 2, "Start exclusion", ROW_FIELD(start_exclusion)},
    {"EEXCL   ", 1, 2, "End exclusion", ROW_FIELD(end_exclusion)},
    {"HLO     ", 11, 2, "Additional information", ROW_FIELD(hlo)},
    {"DECSEP  ", 1, 2, "Decimal separator", ROW_FIELD(decimal_separator)},
    {"DIG3SEP ", 1, 2, "Three-digit separator", ROW_FIELD(digit_separator)},
    {"DATATYPE", 8, 2, "Date/time/datetime?", ROW_FIELD(datatype)},
    {"LANGUAGE", 8, 2, "Language for date strings", ROW_FIELD(language)},
};

#undef ROW_FIELD

// Clears the record to its defaults first and then sets the two markers, since the assignment
// would wipe markers written before it. The markers are 4 bytes each without a terminating NUL.
void init_map_record(format_map_record* record) {
  *record = format_map_record{};
  std::memcpy(record->start_marker, "sigf", 4);
  std::memcpy(record->end_marker, "rear", 4);
}

// Accepts a record only while both markers from init_map_record are intact; a null record answers
// false before anything is read from it.
bool valid_map_record(const format_map_record* record) {
  return record != nullptr && std::memcmp(record->start_marker, "sigf", 4) == 0 &&
         std::memcmp(record->end_marker, "rear", 4) == 0;
}

// Answers the number of characters written to text, which gets no terminating NUL, so callers must
// use the count.
std::int32_t format_value_text(double value, char text[16]) {
  // Missing values carry their code in the high word; a code outside the
  // known ones shows as the ordinary missing value.
  if (missing::is_missing(value)) {
    text[0] = '.';
    // The ordinary missing value is the single character '.', while one with the letter A becomes
    // ".A" with length 2.
    char letter = missing::letter(value);
    if (letter == '.') return 1;
    text[1] = letter;
    return 2;
  }
  char field[16];
  format_request_block request{};
  request.width = 16;
  request.decimals = 99;
  request.value = &value;
  request.value_length = 8;
  request.output = field;
  request.output_capacity = 16;
  status_t st = host::zfmt(&request);
  // Status 1 is tested by itself next to st_failed; either way the value shows as 16 asterisks.
  if (st == 1 || st_failed(st)) {
    std::memset(text, '*', 16);
    return 16;
  }
  // The output is cut free of its leading blanks: 14 blanks followed by 42 give at = 14 and the
  // answer 2. Bounding the length to 16 keeps the scan inside field.
  std::int32_t n = bounded(request.output_length, 16), at = 0;
  while (at < n && field[at] == ' ') ++at;
  std::memcpy(text, field + at, static_cast<std::size_t>(n - at));
  return n - at;
}

// Fills one row for one range. With first set, it also fills the members that belong to the whole
// format; later calls leave those alone, so the caller must pass the same row and the same
// hlo_count for all ranges of a format.
void export_map(const format_fields& format, const format_map_record* record, format_control_row* row, bool first,
                std::int32_t* hlo_count) {
  // The number of format-level letters at the front of HLO, carried over from the first call. The
  // clamp keeps the writes and the blank fill below inside the 11 characters.
  std::int32_t letters = std::clamp(*hlo_count, 0, 11);
  if (first) {
    const char* name = format.name;
    std::int32_t n = 32;
    while (n > 0 && name[n - 1] == ' ') --n;
    // The at sign is removed before the dollar sign, so "@$ABC" becomes "ABC". stream_format_name
    // strips names in the same order.
    if (n > 0 && name[0] == '@') ++name, --n;
    if (n > 0 && name[0] == '$') ++name, --n;
    put(row->fmtname, name, n);
    row->minimum = format.minimum_width;
    row->maximum = format.maximum_width;
    row->default_length = format.default_width;
    row->length = format.length;
    row->fuzz = format.fuzz;
    if ((format.flags & FORMAT_INFORMAT) != 0)
      row->type[0] = format.type == FORMAT_NUMERIC ? 'I' : 'J';
    else if (format.type >= 1 && format.type <= 3)
      row->type[0] = "NCP"[format.type - 1];
    blank(row->hlo);
    letters = 0;
    const std::pair<std::uint8_t, char> level[] = {
        {FORMAT_FLAG_08, 'S'}, {FORMAT_FLAG_04, 'M'}, {FORMAT_FLAG_10, 'R'}, {FORMAT_FLAG_20, 'U'},
        {FORMAT_FLAG_40, 'J'}};
    for (const auto& [flag, letter] : level)
      if ((format.flags & flag) != 0) row->hlo[letters++] = letter;
    *hlo_count = letters;
  }
  // A format without ranges still gets one row: N replaces the letters in HLO, and the name,
  // widths and fuzz set above stay.
  if (record == nullptr) {
    put(row->hlo, "N", 1);
    blank(row->start), blank(row->end), blank(row->label), blank(row->datatype), blank(row->language);
    blank(row->prefix), blank(row->type), blank(row->fill), blank(row->start_exclusion);
    blank(row->end_exclusion), blank(row->decimal_separator), blank(row->digit_separator);
    row->multiplier = 0;
    row->no_edit = 0;
    return;
  }
  // Range letters start behind the format-level ones and overwrite those of the previous range.
  // With format letters S and M, a range that is LOW gives "SML", and the rest is blanked.
  std::int32_t at = letters;
  const std::pair<bool, char> range_letters[] = {{(record->flags & MAP_NUMERIC_INFORMAT) != 0, 'I'},
                                                 {(record->flags & MAP_OTHER) != 0, 'O'},
                                                 {(record->flags & MAP_LOW) != 0, 'L'},
                                                 {(record->flags & MAP_HIGH) != 0, 'H'},
                                                 {record->label_kind == LABEL_FORMAT, 'F'}};
  for (const auto& [on, letter] : range_letters)
    if (on && at < 11) row->hlo[at++] = letter;
  std::memset(row->hlo + at, ' ', static_cast<std::size_t>(11 - at));
  put(row->start, record->start.text, record->start.length);
  put(row->end, record->end.text, record->end.length);
  std::int32_t label_length = bounded(record->label_length, 200);
  // A numeric label is right-aligned: 3 characters land at positions 37 to 39 of the 40. Other
  // labels, and numeric ones longer than 40, start at the left and are cut.
  if (record->label_kind == LABEL_NUMBER && label_length <= 40) {
    blank(row->label);
    std::memcpy(row->label + 40 - label_length, record->label_text, static_cast<std::size_t>(label_length));
  } else {
    put(row->label, record->label_text, label_length);
  }
  row->start_exclusion[0] = (record->flags & MAP_START_EXCLUDED) != 0 ? 'Y' : 'N';
  row->end_exclusion[0] = (record->flags & MAP_END_EXCLUDED) != 0 ? 'Y' : 'N';
  if (format.type == FORMAT_PICTURE) {
    row->multiplier = record->multiplier;
    row->no_edit = record->no_edit != 0 ? 1.0 : 0.0;
    row->decimal_separator[0] = record->decimal_separator;
    row->digit_separator[0] = record->digit_separator;
    row->fill[0] = record->fill;
    put(row->prefix, record->prefix, bounded(record->prefix_length, 2));
    static const char* const kinds[] = {"", "DATE", "TIME", "DATETIME"};
    // A kind outside 0 to 3 is treated like 0 and gives a blank DATATYPE instead of an index past
    // the table.
    const char* kind = record->datetime_kind >= 0 && record->datetime_kind <= 3 ? kinds[record->datetime_kind] : "";
    put(row->datatype, kind, static_cast<std::int32_t>(std::strlen(kind)));
    put(row->language, record->language, bounded(record->language_length, 32));
  } else {
    // The row is reused from range to range, so members that only pictures use are reset here
    // rather than left with old contents.
    row->multiplier = 0;
    row->no_edit = 0;
    blank(row->prefix), blank(row->fill), blank(row->decimal_separator), blank(row->digit_separator);
    blank(row->datatype), blank(row->language);
  }
}

// The first half of the answer describes the start and the second half the end, so an excluded
// start alone gives OPENCLOSED. The texts are constants that the caller must not free.
const char* interval_closure(std::uint16_t flags) {
  const bool start = (flags & MAP_START_EXCLUDED) != 0, end = (flags & MAP_END_EXCLUDED) != 0;
  if (start && end) return "openopen";
  if (start) return "OPENCLOSED";
  if (end) return "CLOSEDOPEN";
  return "CLOSEDCLOSED";
}

// Builds a distinct name for each positive k: 1 gives "_A", 26 gives "_Z" and 27 gives "_BA",
// because A counts as the digit 0. With k of 0 or less the name gets no suffix. The result has no
// terminating NUL.
std::int32_t singularize(const char* name, std::int32_t length, std::int32_t k, char out[32]) {
  char suffix[16];
  std::int32_t suffix_length = 0;
  if (k > 0) {
    char digits[16];
    std::int32_t n = 0;
    // k - 1 in base 26 with the digits A to Z.
    for (std::int32_t v = k - 1;; v /= 26) {
      digits[n++] = static_cast<char>('A' + v % 26);
      if (v < 26) break;
    }
    suffix[suffix_length++] = '_';
    while (n > 0) suffix[suffix_length++] = digits[--n];
  }
  // The name gives way to the suffix: 32 characters with k = 1 keep 30, so the total stays within
  // 32 and the suffix is not cut.
  std::int32_t kept = std::min(bounded(length, 32), 32 - suffix_length);
  if (kept > 0) std::memcpy(out, name, static_cast<std::size_t>(kept));
  std::memcpy(out + kept, suffix, static_cast<std::size_t>(suffix_length));
  return kept + suffix_length;
}

// Writes name, width, point and decimals: BEST with 8 and 2 gives "BEST8.2", with 8 and 0
// "BEST8.", and with width 0 "BEST.", whatever the decimals. The rest of out stays blank and the
// answer is the length used.
std::int32_t nested_format_text(const char* name, std::int32_t name_length, std::int32_t width,
                                std::int32_t decimals, char out[45]) {
  std::int32_t n = bounded(name_length, 32);
  while (n > 0 && name[n - 1] == ' ') --n;
  std::memset(out, ' ', 45);
  std::memcpy(out, name, static_cast<std::size_t>(n));
  std::int32_t at = n;
  // Digits come out lowest first and are copied in reverse. Both calls pass only values above 0,
  // so the remainder is not negative.
  auto number = [&](std::int32_t v) {
    char digits[12];
    std::int32_t d = 0;
    do digits[d++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) > 0);
    while (d > 0) out[at++] = digits[--d];
  };
  if (width > 0) number(width);
  out[at++] = '.';
  if (width > 0 && decimals > 0) number(decimals);
  return at;
}

}  // namespace qis
