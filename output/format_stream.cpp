// The format stream: the content of one item, integers in the machine's
// (little-endian) byte order, integers and doubles aligned to 4 bytes from
// the start of the item, texts counted:
//
//   header (28 bytes)
//   offset  width  content
//   0       4      4
//   4       2      MIN, truncated to an integer
//   6       2      MAX
//   8       2      DEFAULT
//   10      2      LENGTH
//   12      8      FUZZ, double
//   20      1      TYPE
//   21      3      padding (0)
//   24      4      range count n, at least 1
//   28 + 148 k     range k, k = 0 .. n - 1
//
//   range (148 bytes)
//   0       4      16        4       16   START
//   20      4      16        24      16   END
//   40      4      40        44      40   LABEL
//   84      8      MULT, double
//   92      4      2         96      2    PREFIX
//   98      1      FILL
//   99      1      NOEDIT, truncated to an integer
//   100     1      SEXCL
//   101     1      EEXCL
//   102     2      padding
//   104     4      11        108     11   HLO
//   119     1      DECSEP
//   120     1      DIG3SEP
//   121     3      padding
//   124     4      8         128     8    DATATYPE
//   136     4      8         140     8    LANGUAGE
//
// A count is the number of text bytes that follow it; the writer always
// writes the field widths above. A reader takes the stored counts, so every
// offset after the first text of a range depends on stored values.
#include "output/format_stream.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "host/status.h"
#include "runtime/support/bytes.h"
#include "runtime/support/text.h"

namespace qis {

namespace {

// A double truncated toward zero into a 16-bit field; NaN gives 0.
std::uint16_t to_short(double v) {
  if (!(v == v)) return 0;
  return static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(std::trunc(v), -32768.0, 32767.0)));
}

std::uint8_t to_byte(double v) {
  if (!(v == v)) return 0;
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(std::clamp(std::trunc(v), -128.0, 255.0)));
}

void put_counted(std::uint8_t* at, const char* text, std::uint32_t width) {
  kiv::store_u32(at, width);
  std::memcpy(at + 4, text, width);
}

// A read position over the content.
struct cursor {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;

  void align(std::size_t to) { at = (at + to - 1) / to * to; }
  bool u32(std::uint32_t& v) {
    align(4);
    if (!kiv::load_u32(bytes, at, v)) return false;
    at += 4;
    return true;
  }
  bool u16(std::uint16_t& v) {
    align(2);
    if (!kiv::load_u16(bytes, at, v)) return false;
    at += 2;
    return true;
  }
  bool real(double& v) {
    align(4);
    std::uint64_t b;
    if (!kiv::load_u64(bytes, at, b)) return false;
    v = std::bit_cast<double>(b);
    at += 8;
    return true;
  }
  bool byte(char& c) {
    if (at >= bytes.size()) return false;
    c = static_cast<char>(bytes[at++]);
    return true;
  }
  // A counted text into a field of width bytes: blank-padded, cut at the
  // width; NULs become blanks when asked.
  bool text(char* field, std::size_t width, bool nul_to_blank) {
    std::uint32_t count;
    if (!u32(count) || count > bytes.size() - at) return false;
    std::size_t kept = std::min<std::size_t>(count, width);
    std::memset(field, ' ', width);
    std::memcpy(field, bytes.data() + at, kept);
    if (nul_to_blank) std::replace(field, field + kept, '\0', ' ');
    at += count;
    return true;
  }
};

}  // namespace

void encode_stream_header(const format_control_row& row, std::int32_t range_count,
                          std::uint8_t out[STREAM_HEADER_SIZE]) {
  std::memset(out, 0, STREAM_HEADER_SIZE);
  kiv::store_u32(out, 4);
  kiv::store_u16(out + 4, to_short(row.minimum));
  kiv::store_u16(out + 6, to_short(row.maximum));
  kiv::store_u16(out + 8, to_short(row.default_length));
  kiv::store_u16(out + 10, to_short(row.length));
  kiv::store_u64(out + 12, std::bit_cast<std::uint64_t>(row.fuzz));
  out[20] = static_cast<std::uint8_t>(row.type[0]);
  kiv::store_u32(out + 24, static_cast<std::uint32_t>(std::max(range_count, 1)));
}

void encode_stream_range(const format_control_row& row, std::uint8_t out[STREAM_RANGE_SIZE]) {
  std::memset(out, 0, STREAM_RANGE_SIZE);
  put_counted(out, row.start, 16);
  put_counted(out + 20, row.end, 16);
  put_counted(out + 40, row.label, 40);
  kiv::store_u64(out + 84, std::bit_cast<std::uint64_t>(row.multiplier));
  put_counted(out + 92, row.prefix, 2);
  out[98] = static_cast<std::uint8_t>(row.fill[0]);
  out[99] = to_byte(row.no_edit);
  out[100] = static_cast<std::uint8_t>(row.start_exclusion[0]);
  out[101] = static_cast<std::uint8_t>(row.end_exclusion[0]);
  put_counted(out + 104, row.hlo, 11);
  out[119] = static_cast<std::uint8_t>(row.decimal_separator[0]);
  out[120] = static_cast<std::uint8_t>(row.digit_separator[0]);
  put_counted(out + 124, row.datatype, 8);
  put_counted(out + 136, row.language, 8);
}

std::vector<std::uint8_t> encode_format_stream(std::span<const format_control_row> rows) {
  std::vector<std::uint8_t> out(STREAM_HEADER_SIZE + STREAM_RANGE_SIZE * rows.size());
  if (rows.empty()) return {};
  encode_stream_header(rows[0], static_cast<std::int32_t>(rows.size()), out.data());
  for (std::size_t k = 0; k < rows.size(); ++k)
    encode_stream_range(rows[k], out.data() + STREAM_HEADER_SIZE + STREAM_RANGE_SIZE * k);
  return out;
}

status_t parse_format_stream(std::span<const std::uint8_t> content, format_control_row* row,
                             stream_row_sink* sink, void* context) {
  cursor c{content};
  std::uint32_t version, count;
  std::uint16_t widths[4];
  double fuzz;
  char type;
  if (!c.u32(version) || !c.u16(widths[0]) || !c.u16(widths[1]) || !c.u16(widths[2]) || !c.u16(widths[3]) ||
      !c.real(fuzz) || !c.byte(type) || !c.u32(count)) {
    // What was not read is zero-filled.
    row->minimum = row->maximum = row->default_length = row->length = row->fuzz = 0;
    row->type[0] = 0;
    return ST_FAIL;
  }
  row->minimum = static_cast<std::int16_t>(widths[0]);
  row->maximum = static_cast<std::int16_t>(widths[1]);
  row->default_length = static_cast<std::int16_t>(widths[2]);
  row->length = static_cast<std::int16_t>(widths[3]);
  row->fuzz = fuzz;
  row->type[0] = type;
  // Every range takes at least 36 bytes (its seven counts and the double),
  // so a count past the content ends at the content's end.
  for (std::uint32_t k = 0; k < count; ++k) {
    char no_edit = 0;
    bool ok = c.text(row->start, 16, true) && c.text(row->end, 16, true) && c.text(row->label, 40, true) &&
              c.real(row->multiplier) && c.text(row->prefix, 2, true) && c.byte(row->fill[0]) &&
              c.byte(no_edit) && c.byte(row->start_exclusion[0]) && c.byte(row->end_exclusion[0]) &&
              c.text(row->hlo, 11, true) && c.byte(row->decimal_separator[0]) &&
              c.byte(row->digit_separator[0]) && c.text(row->datatype, 8, false) &&
              c.text(row->language, 8, false);
    if (!ok) {
      // The range's fields from the one that failed on are zero-filled:
      // the row is left without a half-read value.
      std::memset(row->start, 0, offsetof(format_control_row, minimum) - offsetof(format_control_row, start));
      std::memset(row->prefix, 0, sizeof row->prefix);
      row->multiplier = row->no_edit = 0;
      row->fill[0] = row->start_exclusion[0] = row->end_exclusion[0] = 0;
      std::memset(row->hlo, 0, sizeof row->hlo);
      row->decimal_separator[0] = row->digit_separator[0] = 0;
      std::memset(row->datatype, 0, sizeof row->datatype);
      std::memset(row->language, 0, sizeof row->language);
      return ST_FAIL;
    }
    row->no_edit = static_cast<std::uint8_t>(no_edit);
    if (status_t st = sink(context, row); st_failed(st)) return st;
  }
  return ST_OK;
}

void stream_format_name(const char* name, std::int32_t length, char fmtname[32]) {
  if (name == nullptr || length < 0) length = 0;
  if (length > 0 && name[0] == '@') ++name, --length;
  if (length > 0 && name[0] == '$') ++name, --length;
  std::int32_t n = std::min(length, 32);
  std::memset(fmtname, ' ', 32);
  if (n > 0) std::memcpy(fmtname, name, static_cast<std::size_t>(n));
  std::replace(fmtname, fmtname + 32, '\0', ' ');
  auto* bytes = reinterpret_cast<std::uint8_t*>(fmtname);
  kiv::wztxxlt(2, bytes, bytes, 32);  // a session without the table keeps the name as it is
}

}  // namespace qis
