// User formats as this module hands them out: one range of a loaded format
// as a format_map_record, and the rows of the host's 21-variable
// format-control data set that such ranges turn into. The records here live
// in memory only; the stored form of a row is the format stream
// (output/format_stream.h).
#pragma once

#include <cstdint>

#include "host/types.h"

namespace qis {

// Statuses of the user-format classes.
constexpr status_t ST_NO_MORE_RANGES = 0x00008031;     // OM_NEXT after the last range
constexpr status_t ST_NOT_USER_FORMAT = 0x001222B5;    // a built-in format (a warning)
constexpr status_t ST_FORMAT_NOT_LOADED = 0x801222B6;
constexpr status_t ST_FORMAT_NOT_FOUND = 0x801222B7;
constexpr status_t ST_FORMAT_ID_UNKNOWN = 0x801222B8;
constexpr status_t ST_CNTLIN_WRITE_FAILED = 0x801222B9;
constexpr status_t ST_SUBMIT_FAILED = 0x801222BA;

// Format types.
constexpr std::int32_t FORMAT_NUMERIC = 1, FORMAT_CHARACTER = 2, FORMAT_PICTURE = 3;

// Format flags of the accessor.
constexpr std::uint8_t FORMAT_PERMANENT = 0x01, FORMAT_INFORMAT = 0x02, FORMAT_FLAG_04 = 0x04,
                       FORMAT_FLAG_08 = 0x08, FORMAT_FLAG_10 = 0x10, FORMAT_FLAG_20 = 0x20,
                       FORMAT_FLAG_40 = 0x40, FORMAT_PERMANENT_KNOWN = 0x80;

// What the accessor knows of the loaded format.
struct format_fields {
  double fuzz;
  std::int32_t entry_count;
  std::int32_t type;  // FORMAT_..., 0 for a kind this module does not know
  std::int32_t default_width, maximum_width, minimum_width, length;
  char name[32];  // blank-padded
  std::uint8_t flags;
};

// Range flags of a format_map_record.
constexpr std::uint16_t MAP_START_EXCLUDED = 0x01, MAP_END_EXCLUDED = 0x02, MAP_LOW = 0x04, MAP_HIGH = 0x08,
                        MAP_NUMERIC_INFORMAT = 0x10, MAP_SAME = 0x20, MAP_ERROR = 0x40, MAP_OTHER = 0x80,
                        MAP_MULTI_LABEL = 0x100;

// Label kinds.
constexpr std::int32_t LABEL_NONE = 0, LABEL_NUMBER = 1, LABEL_TEXT = 2, LABEL_PICTURE = 3, LABEL_FORMAT = 4;

// A counted text of a map record: the high 16 bits are 0.
struct map_text {
  std::uint16_t high;
  std::uint16_t length;
  const char* text;  // the record's inline text, a copy in the owner's pool, or the start text
};

// One range of a format. A record belongs to the pool of the accessor that
// handed it out; texts of more than 16 characters are copies in that pool.
struct format_map_record {
  char start_marker[4];  // "sigf"
  map_text start;
  map_text end;
  std::int32_t label_kind;  // LABEL_...
  char label_text[200];
  std::int32_t label_length;
  double multiplier;
  std::int32_t datetime_kind;  // 0 none, 1 date, 2 time, 3 date and time
  std::int32_t language_length;
  std::int32_t prefix_length;
  char fill;
  char digit_separator;
  char decimal_separator;
  std::uint16_t no_edit;  // 0 or 1
  char language[32];
  char prefix[2];
  std::uint16_t flags;  // MAP_...
  char inline_start[16];
  char inline_end[16];
  char end_marker[4];  // "rear"
};

// Clears a record (nothing freed) and writes its markers.
void init_map_record(format_map_record* record);
// True when both markers are in place.
bool valid_map_record(const format_map_record* record);

// One observation of the format-control data set: character fields
// blank-padded, numbers doubles.
struct format_control_row {
  char fmtname[32];
  char start[16];
  char end[16];
  char label[40];
  double minimum, maximum, default_length, length, fuzz;
  char prefix[2];
  double multiplier;
  char fill[1];
  double no_edit;
  char type[1];
  char start_exclusion[1];
  char end_exclusion[1];
  char hlo[11];
  char decimal_separator[1];
  char digit_separator[1];
  char datatype[8];
  char language[8];
};

// A variable of the format-control data set.
struct control_variable {
  char name[9];          // 8 characters, blank-padded
  std::int32_t length;   // the length the table gives (numbers are written with 8)
  std::int32_t type;     // 1 numeric, 2 character
  const char* label;
  std::int32_t offset;   // of its field in format_control_row
  std::int32_t width;    // of its field
};
extern const control_variable control_variables[21];

// Fills row from the loaded format and one range. first: the first row of
// the format (name, widths, type and the format-level HLO letters, whose
// count is kept in *hlo_count); later rows write their range letters after
// that many letters. record null: the format has no ranges.
void export_map(const format_fields& format, const format_map_record* record, format_control_row* row, bool first,
                std::int32_t* hlo_count);

// A number as a range or label text (at most 16 characters, no leading
// blanks): missing values as "." or "." and their letter, other values by the
// host's formatter with width 16 and best-fit decimals, 16 asterisks when it
// cannot show the value. Answers the length.
std::int32_t format_value_text(double value, char text[16]);

// The closure of a range for the report markup, by its MAP_START_EXCLUDED
// and MAP_END_EXCLUDED flags.
const char* interval_closure(std::uint16_t flags);

// The k-th candidate name for a format written under name (length bytes, at
// most 32): k 0 the name, k 1 the name and "_A", then "_B" ... "_Z", "_BA"
// ...; the suffix replaces the end of a name it would carry past 32
// characters. Answers the length written to out.
std::int32_t singularize(const char* name, std::int32_t length, std::int32_t k, char out[32]);

// The text of a nested format's label: name (blank-padded field of up to
// 32), then width and decimals when given (negative counts as none), into
// out (45 characters, blank-filled): "NAME.", "NAME8." or "NAME8.2".
// Answers the length without the blank fill.
std::int32_t nested_format_text(const char* name, std::int32_t name_length, std::int32_t width,
                                std::int32_t decimals, char out[45]);

}  // namespace qis
