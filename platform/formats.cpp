// Formats and informats, xfrname for all three catalogues, xffmt and ztoday.
// Every routine takes untrusted requests: null pointers, negative lengths,
// widths outside the catalogue's range and capacities smaller than the width
// give FMT_BAD_REQUEST, never a write past the output.
#include "platform/formats.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/missing.h"
#include "platform/host.h"
#include "platform/host_functions.h"
#include "runtime/support/plain_text.h"

namespace platform {

namespace {

// Turns numbers, dates, times and text into fixed-width fields and back, driven by one table of
// formats and informats. xfrname_impl answers a table row as the handle; xffmt_impl takes that
// handle or a small reference number, settles width and decimals against the row, and leaves
// numeric work to put_numeric or input_numeric, which choose by style. put_number and input_number
// reach the same code from a textual spec. Dates are days counted from 1 January 1960, times are
// seconds, and datetimes are seconds from the start of that day.
enum class style { fixed, best, scientific, hex, text, text_kept, date, time, datetime };

struct format_row {
  const char* name;
  std::int32_t kind;  // NAME_FORMAT or NAME_INFORMAT
  style how;
  // Widths count characters. default_d is only reported by xfrname_impl; xffmt_impl takes the
  // decimals from the request.
  std::int32_t min_w, max_w, default_w, min_d, max_d, default_d;
};

// Searched by name and kind together, as most names stand here twice with different limits. The
// row addresses serve as handles, so the table must stay in static storage.
const format_row format_rows[] = {
    {"$", NAME_FORMAT, style::text, 1, 32767, 8, 0, 0, 0},
    {"$CHAR", NAME_FORMAT, style::text_kept, 1, 32767, 8, 0, 0, 0},
    {"BEST", NAME_FORMAT, style::best, 1, 32, 12, 0, 0, 0},
    {"DATE", NAME_FORMAT, style::date, 5, 11, 7, 0, 0, 0},
    {"DATETIME", NAME_FORMAT, style::datetime, 7, 40, 16, 0, 39, 0},
    {"E", NAME_FORMAT, style::scientific, 7, 32, 12, 0, 0, 0},
    {"F", NAME_FORMAT, style::fixed, 1, 32, 12, 0, 31, 0},
    {"HEX", NAME_FORMAT, style::hex, 1, 16, 8, 0, 0, 0},
    {"TIME", NAME_FORMAT, style::time, 2, 20, 8, 0, 19, 0},
    {"$", NAME_INFORMAT, style::text, 1, 32767, 8, 0, 0, 0},
    {"$CHAR", NAME_INFORMAT, style::text_kept, 1, 32767, 8, 0, 0, 0},
    {"BEST", NAME_INFORMAT, style::fixed, 1, 32, 12, 0, 31, 0},
    {"DATE", NAME_INFORMAT, style::date, 5, 32, 7, 0, 0, 0},
    {"DATETIME", NAME_INFORMAT, style::datetime, 13, 40, 18, 0, 39, 0},
    {"F", NAME_INFORMAT, style::fixed, 1, 32, 12, 0, 31, 0},
    {"TIME", NAME_INFORMAT, style::time, 5, 32, 8, 0, 19, 0},
};

const char* const month_names[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Trailing blanks go, so a blank-padded name finds the same row as the bare one.
std::string upper_name(const char* name, std::int32_t length) {
  std::string n;
  for (std::int32_t i = 0; i < length; ++i) n.push_back(kiv::upper_ascii(name[i]));
  while (!n.empty() && n.back() == ' ') n.pop_back();
  return n;
}

const format_row* find_format(std::string_view name, std::int32_t kind) {
  for (const auto& r : format_rows)
    if (r.kind == kind && name == r.name) return &r;
  return nullptr;
}

// Text longer than w becomes asterisks and is not cut, since a shortened number would read as
// another value.
std::string right(std::string s, std::int32_t w) {
  if (static_cast<std::int32_t>(s.size()) > w) return std::string(static_cast<std::size_t>(w), '*');
  return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + s;
}

std::string stars(std::int32_t w) { return std::string(static_cast<std::size_t>(w), '*'); }

std::string printf_fixed(double v, int decimals) {
  // Large enough for any double: 309 integer digits, a sign, a point and 31 decimals make 342
  // characters.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
  std::string s = buffer;
  // No "-0" or "-0.00": a value that rounds to zero shows unsigned.
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

// w.d: fewer decimals when the value does not fit, asterisks when even the
// integer part does not.
std::string put_fixed(double v, std::int32_t w, std::int32_t d) {
  if (std::fabs(v) >= 1e300) return stars(w);
  // 3.14159 with w = 5 and d = 4: "3.1416" is too long, so k = 3 gives "3.142".
  for (int k = d; k >= 0; --k) {
    std::string s = printf_fixed(v, k);
    if (static_cast<std::int32_t>(s.size()) <= w) return right(s, w);
  }
  return stars(w);
}

// Tries a whole number, then a plain decimal, then scientific notation with ever fewer mantissa
// digits. 1234567 at width 5 is too long as an integer and ends as 1.2E6.
std::string put_best(double v, std::int32_t w) {
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    std::string s = printf_fixed(v, 0);
    if (static_cast<std::int32_t>(s.size()) <= w) return right(s, w);
  } else if (std::fabs(v) < 1e15 && std::fabs(v) >= 1e-4) {
    std::string whole = printf_fixed(std::trunc(v), 0);
    // What is left after the integer digits and the point. For -0.5 the whole part prints as "0"
    // without its sign, so one more place is kept for the minus.
    std::int32_t room = w - static_cast<std::int32_t>(whole.size()) - 1 - (v < 0 && whole[0] != '-' ? 1 : 0);
    // Digits before and after the point together stay within 15, about what a double holds
    // reliably, so 0.1 shows no binary tail.
    int digits = 15 - static_cast<int>(whole.size());
    if (room > digits) room = digits;
    if (room >= 1) {
      // room is at least 1, so the text has a point and the stripping of zeros stops there. 2.9999
      // at width 4 gives "3.00" and then "3".
      std::string s = printf_fixed(v, room);
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
      // A small value that rounds to zero goes on to scientific notation: 0.0004 at width 5 shows
      // as 4E-4, not 0.
      if (static_cast<std::int32_t>(s.size()) <= w && s != "0") return right(s, w);
    }
  }
  for (int p = 14; p >= 0; --p) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*E", p, v);
    std::string s = buffer;
    // Shorter exponent: E+05 -> E5, E-05 -> E-5.
    std::size_t e = s.find('E');
    std::string mant = s.substr(0, e), ex = s.substr(e + 1);
    if (ex[0] == '+') ex.erase(0, 1);
    bool negative = !ex.empty() && ex[0] == '-';
    if (negative) ex.erase(0, 1);
    while (ex.size() > 1 && ex[0] == '0') ex.erase(0, 1);
    // Zeros go only behind a point; with p = 0 the mantissa is a single digit and must stay.
    if (mant.find('.') != std::string::npos) {
      while (mant.back() == '0') mant.pop_back();
      if (mant.back() == '.') mant.pop_back();
    }
    s = mant + "E" + (negative ? "-" : "") + ex;
    if (static_cast<std::int32_t>(s.size()) <= w) return right(s, w);
  }
  return stars(w);
}

// [-]d.ddE+xx with at most decimals digits after the point, fewer when
// the width needs it.
std::string put_scientific(double v, std::int32_t w, int decimals) {
  if (!std::isfinite(v)) return stars(w);
  // The cap of 30 decimals keeps the text within the buffer: with sign, point and a three-digit
  // exponent it has 38 characters.
  for (int k = decimals > 30 ? 30 : decimals; k >= 0; --k) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*E", k, v);
    if (static_cast<std::int32_t>(std::strlen(buffer)) <= w) return right(buffer, w);
  }
  return stars(w);
}

// The integer part as w hexadecimal digits of its two's complement;
// asterisks when the value needs more digits.
std::string put_hex(double v, std::int32_t w) {
  // Written as a negated comparison so that NaN is refused too. The limit lies just below 2^63,
  // which keeps the cast to int64_t in range.
  if (!(std::fabs(v) < 9.2e18)) return stars(w);
  const auto t = static_cast<std::int64_t>(std::trunc(v));
  const auto bits = static_cast<std::uint64_t>(t);
  // Width 2 gives shift 56 and keeps the low 8 bits. Width 16 gives shift 0 and keeps all 64.
  const unsigned shift = 64 - 4 * static_cast<unsigned>(w);
  const std::uint64_t kept = shift == 0 ? bits : bits & (~std::uint64_t{0} >> shift);
  // The digits must give the value back, unsigned or sign-extended.
  const bool fits = shift == 0 || (t >= 0 && kept == bits) ||
                    (t < 0 && static_cast<std::int64_t>(bits << shift) >> shift == t);
  // At width 2 both 255 and -1 give FF, while 256 and -129 need more digits and become asterisks.
  if (!fits) return stars(w);
  static const char digits[] = "0123456789ABCDEF";
  std::string s(static_cast<std::size_t>(w), '0');
  for (std::int32_t i = w - 1, k = 0; i >= 0; --i, ++k) s[static_cast<std::size_t>(i)] = digits[(kept >> (4 * k)) & 15];
  return s;
}

std::string two(unsigned n) {
  char b[8];
  std::snprintf(b, sizeof b, "%02u", n % 100);
  return b;
}

// The date text for a width: 15MAR (5-6), 15MAR12 (7-8), 15MAR2012 (9-10),
// 15-MAR-2012 (11 and more).
bool date_text(double v, std::int32_t w, std::string& out) {
  if (!(std::fabs(v) < 3e6)) return false;  // beyond year 9999 either way
  std::int64_t y;
  unsigned m, d;
  // floor and not truncation: -0.5 belongs to day -1, which is 31 December 1959.
  date_from_days(static_cast<std::int64_t>(std::floor(v)), y, m, d);
  if (y < 1582 || y > 9999) return false;
  std::string day = two(d), mon = month_names[m - 1];
  char year4[8];
  std::snprintf(year4, sizeof year4, "%04d", static_cast<int>(y));
  if (w >= 11) out = day + "-" + mon + "-" + year4;
  else if (w >= 9) out = day + mon + year4;
  else if (w >= 7) out = day + mon + two(static_cast<unsigned>(y % 100));
  else out = day + mon;
  return true;
}

// h, h:mm or h:mm:ss[.ff] of a number of seconds, fitted to the width.
std::string time_text(double v, std::int32_t w, std::int32_t d) {
  bool negative = v < 0;
  double a = std::fabs(v);
  if (a >= 1e15) return stars(w);
  // The minus sign takes one place, so the layout is chosen from what remains.
  std::int32_t room = w - (negative ? 1 : 0);
  std::string s;
  // Round once at the precision shown so that 59.999 does not show as 60.
  int shown = (room >= 8 && d > 0 && room >= 9 + d) ? d : 0;
  // Decimals are shown in full or not at all. Width 11 with d = 2 has just the room, and 59.999
  // becomes 60 before it is split, giving 0:01:00.00; width 10 shows no decimals.
  double scale = std::pow(10.0, shown);
  double r = std::round(a * scale) / scale;
  std::int64_t total = static_cast<std::int64_t>(std::floor(r));
  double fraction = r - static_cast<double>(total);
  std::int64_t h = total / 3600, mi = (total / 60) % 60, se = total % 60;
  std::string hours = std::to_string(h);
  // Minutes and seconds need six characters beside the hours. 3723 seconds show as 1:02:03 at
  // width 7, 1:02 at width 5 and 1 at width 2.
  if (room >= 7 + static_cast<std::int32_t>(hours.size()) - 1 && room >= 7) {
    s = hours + ":" + two(static_cast<unsigned>(mi)) + ":" + two(static_cast<unsigned>(se));
    if (shown > 0) {
      char b[40];
      std::snprintf(b, sizeof b, "%.*f", shown, fraction);
      s += std::string(b).substr(1);  // ".ff"
    }
  } else if (room >= 4) {
    s = hours + ":" + two(static_cast<unsigned>(mi));
  } else {
    s = hours;
  }
  if (negative) s = "-" + s;
  return right(s, w);
}

std::string put_numeric(const format_row& r, double v, std::int32_t w, std::int32_t d) {
  // Missing values are caught before any style sees them and show as one right-aligned character.
  if (missing::is_missing(v)) return right(std::string(1, missing::letter(v)), w);
  switch (r.how) {
    case style::fixed: return put_fixed(v, w, d);
    case style::best: return put_best(v, w);
    // Sign, leading digit, point, E, exponent sign and two exponent digits take 7 places; the rest
    // can be decimals.
    case style::scientific: return put_scientific(v, w, w - 7);
    case style::hex: return put_hex(v, w);
    case style::date: {
      std::string s;
      return date_text(v, w, s) ? right(s, w) : stars(w);
    }
    case style::time: return time_text(v, w, d);
    case style::datetime: {
      if (!(std::fabs(v) < 3e11)) return stars(w);
      // floor keeps the seconds from going negative: -1 becomes day -1 and second 86399.
      double days = std::floor(v / 86400.0);
      double seconds = v - days * 86400.0;
      std::string date;
      // 18 is the least width that holds a four-digit year, the colon and eight characters of
      // time. With a two-digit year, width 16 leaves the same eight.
      if (!date_text(days, w >= 18 ? 9 : 7, date)) return stars(w);
      std::int32_t rest = w - static_cast<std::int32_t>(date.size()) - 1;
      // Widths 7 to 9 have no room for a time and show the date alone.
      if (rest < 2) return right(date, w);
      std::string t = time_text(seconds, rest, d);
      std::size_t first = t.find_first_not_of(' ');
      t = t.substr(first);
      if (t.size() == 1) t = "0" + t;  // 10:05 rather than 10:5
      return right(date + ":" + t, w);
    }
    default: return stars(w);
  }
}

// Readers. Each answers false for a text it cannot read.
bool read_digits(std::string_view& t, int min, int max, std::int64_t& out) {
  // Takes up to max digits off the front of t, and t has moved on even when the answer is false.
  // Callers ask for 12 digits at most, so out cannot overflow. With min 0 the number is optional
  // and reads as 0.
  int n = 0;
  out = 0;
  while (n < max && !t.empty() && t[0] >= '0' && t[0] <= '9') {
    out = out * 10 + (t[0] - '0');
    t.remove_prefix(1);
    ++n;
  }
  return n >= min;
}

// Reads 15MAR2012, 15-MAR-12 or 15 mar 2012 as the same day. t is left at the first unread
// character, so a time can follow.
bool read_date(std::string_view& t, double& out) {
  std::int64_t day, year;
  if (!read_digits(t, 1, 2, day)) return false;
  auto separator = [&t] {
    if (!t.empty() && (t[0] == '-' || t[0] == '/' || t[0] == ' ')) t.remove_prefix(1);
  };
  separator();
  // The month comparison below reads three characters of t.
  if (t.size() < 3) return false;
  int month = 0;
  for (int i = 0; i < 12; ++i)
    if (kiv::upper_ascii(t[0]) == month_names[i][0] && kiv::upper_ascii(t[1]) == month_names[i][1] &&
        kiv::upper_ascii(t[2]) == month_names[i][2])
      month = i + 1;
  if (month == 0) return false;
  t.remove_prefix(3);
  separator();
  std::string_view before = t;
  if (!read_digits(t, 2, 4, year)) return false;
  // Counts the year digits taken: three are refused, and two fall into 1920 to 2019, so 19 means
  // 2019 and 20 means 1920.
  std::size_t used = before.size() - t.size();
  if (used == 3) return false;
  if (used == 2) year += year >= 20 ? 1900 : 2000;
  // February has 29 days here; the leap-year test below refuses the 29th in other years.
  static const unsigned month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > month_days[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  if (year < 1582) return false;
  out = static_cast<double>(days_from_date(year, static_cast<unsigned>(month), static_cast<unsigned>(day)));
  return true;
}

// Hours may exceed 23, since a time is a number of seconds. The sign is applied to the whole sum,
// so -1:30 gives -5400.
bool read_time(std::string_view& t, double& out) {
  bool negative = !t.empty() && t[0] == '-';
  if (negative) t.remove_prefix(1);
  std::int64_t h, m = 0, s = 0;
  double fraction = 0;
  if (!read_digits(t, 1, 12, h)) return false;
  if (!t.empty() && t[0] == ':') {
    t.remove_prefix(1);
    if (!read_digits(t, 1, 2, m) || m > 59) return false;
    if (!t.empty() && t[0] == ':') {
      t.remove_prefix(1);
      if (!read_digits(t, 1, 2, s) || s > 59) return false;
      if (!t.empty() && t[0] == '.') {
        t.remove_prefix(1);
        double scale = 0.1;
        while (!t.empty() && t[0] >= '0' && t[0] <= '9') {
          fraction += (t[0] - '0') * scale;
          scale /= 10;
          t.remove_prefix(1);
        }
      }
    }
  }
  out = static_cast<double>(h * 3600 + m * 60 + s) + fraction;
  if (negative) out = -out;
  return true;
}

// A missing-value text: "." or ".A" to ".Z" or "._" (blank-trimmed).
bool read_missing(std::string_view t, double& out) {
  // An empty field reads as missing and not as invalid data.
  if (t == "." || t.empty()) {
    out = missing::standard;
    return true;
  }
  if (t.size() == 2 && t[0] == '.') {
    char c = kiv::upper_ascii(t[1]);
    if (c == '_' || (c >= 'A' && c <= 'Z')) {
      out = missing::of_letter(c);
      return true;
    }
  }
  return false;
}

status_t input_numeric(const format_row& r, std::string_view t, std::int32_t w, std::int32_t d, double& out) {
  // Cut to the width before blanks are trimmed, so leading blanks count: "  12" at width 3 reads
  // as 1.
  if (static_cast<std::int32_t>(t.size()) > w) t = t.substr(0, static_cast<std::size_t>(w));
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  if (read_missing(t, out)) return 0;
  // Each reader moves rest past what it used; anything left over makes the whole text invalid.
  std::string_view rest = t;
  bool ok = false;
  switch (r.how) {
    case style::fixed: {
      std::string text(t);
      // strtod also accepts words such as "inf" and hexadecimal numbers; this test keeps them out.
      if (text.find_first_of("0123456789") == std::string::npos ||
          text.find_first_not_of("0123456789+-.eE") != std::string::npos)
        break;
      char* end = nullptr;
      double v = std::strtod(text.c_str(), &end);
      // Refuses text that strtod reads only in part, such as "1-2", and overflow such as 1e999.
      if (end != text.c_str() + text.size() || !std::isfinite(v)) break;
      // Decimals are implied only when the text has no point or exponent: with d = 2, "1234" reads
      // as 12.34 but "12.3" stays 12.3.
      if (d > 0 && text.find_first_of(".eE") == std::string::npos) v /= std::pow(10.0, d);
      out = v;
      rest = {};
      ok = true;
      break;
    }
    case style::date: ok = read_date(rest, out); break;
    case style::time: ok = read_time(rest, out); break;
    case style::datetime: {
      double days, seconds = 0;
      ok = read_date(rest, days);
      // A date without a time is accepted and means midnight.
      if (ok && !rest.empty() && (rest[0] == ':' || rest[0] == ' ')) {
        rest.remove_prefix(1);
        ok = read_time(rest, seconds);
      }
      out = days * 86400.0 + seconds;
      break;
    }
    default: break;
  }
  if (!ok || !rest.empty()) {
    out = missing::standard;
    return FMT_INVALID_DATA;
  }
  return 0;
}

// Descriptor and handle are cleared once the arguments pass, so an unknown format name leaves a
// null handle. For formats and informats the handle is the row's address, which row_of recognises
// later.
status_t xfrname_impl(task_control_record*, const char* name, std::int32_t name_length, std::int32_t kind,
                      name_descriptor* descriptor, const void** handle) {
  if (name == nullptr || name_length <= 0 || name_length > 64 || descriptor == nullptr || handle == nullptr)
    return FMT_BAD_REQUEST;
  std::string n = upper_name(name, name_length);
  *descriptor = name_descriptor{};
  *handle = nullptr;
  if (kind == NAME_FUNCTION) return find_function(n, *descriptor, *handle);
  if (kind != NAME_FORMAT && kind != NAME_INFORMAT) return FMT_BAD_REQUEST;
  const format_row* r = find_format(n, kind);
  if (r == nullptr) return FMT_NOT_FOUND;
  descriptor->minimum_width = r->min_w;
  descriptor->maximum_width = r->max_w;
  descriptor->default_width = r->default_w;
  descriptor->minimum_decimals = r->min_d;
  descriptor->maximum_decimals = r->max_d;
  descriptor->default_decimals = r->default_d;
  *handle = r;
  return 0;
}

// The formats that references name: reference 100 * (k + 1) is entry k.
const char* const referenced_formats[] = {"F", "BEST", "E", "HEX", "$", "DATE", "TIME", "DATETIME"};

// The row of a handle xfrname answered or of a format reference; null for
// anything else.
const format_row* row_of(const void* handle) {
  // Compares addresses only, so an unknown handle is not followed.
  for (const auto& r : format_rows)
    if (handle == &r) return &r;
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  const std::uintptr_t count = sizeof referenced_formats / sizeof referenced_formats[0];
  // 300 gives "E" and 800 gives "DATETIME"; 0, 250 and 900 give null. References reach output
  // formats only.
  if (value == 0 || value % 100 != 0 || value / 100 > count) return nullptr;
  return find_format(referenced_formats[value / 100 - 1], NAME_FORMAT);
}

status_t xffmt_impl(format_request_block* q, const void* handle) {
  const format_row* row = row_of(handle);
  if (q == nullptr || row == nullptr) return FMT_BAD_REQUEST;
  const format_row& r = *row;
  std::int32_t w = q->width > 0 ? q->width : r.default_w;
  std::int32_t d = q->decimals;
  // Output brings decimals the format cannot show (99 for the best fit,
  // negative for scientific notation) into its range; input refuses them.
  if (r.kind == NAME_FORMAT) d = d < r.min_d ? r.min_d : d > r.max_d ? r.max_d : d;
  // For formats d is already in range here, so the tests on d can refuse only an informat.
  if (w < r.min_w || w > r.max_w || d < 0 || d > r.max_d) return FMT_BAD_REQUEST;
  if (q->value == nullptr || q->value_length < 0 || q->output == nullptr) return FMT_BAD_REQUEST;
  bool text_style = r.how == style::text || r.how == style::text_kept;
  // Built only after null and negative lengths are refused, as a negative length would turn into a
  // huge size.
  std::string_view text(static_cast<const char*>(q->value), static_cast<std::size_t>(q->value_length));
  if (r.kind == NAME_INFORMAT && !text_style) {
    if (q->output_capacity < 8) return FMT_BAD_REQUEST;
    double v;
    status_t s = input_numeric(r, text, w, d, v);
    // Written for invalid text too, when v holds the standard missing value. memcpy asks no
    // alignment of the caller's buffer.
    std::memcpy(q->output, &v, sizeof v);
    q->output_length = 8;
    return s;
  }
  // Checking w is enough, because every branch below produces exactly w characters.
  if (q->output_capacity < w) return FMT_BAD_REQUEST;
  std::string out;
  if (text_style) {
    if (r.kind == NAME_INFORMAT && r.how == style::text)
      while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    // Longer text is cut at w and shorter text is filled with blanks: "AB" at width 4 becomes "AB"
    // and two blanks.
    out = std::string(text.substr(0, static_cast<std::size_t>(w)));
    out.resize(static_cast<std::size_t>(w), ' ');
  } else {
    if (q->value_length != 8) return FMT_BAD_REQUEST;
    double v;
    std::memcpy(&v, q->value, sizeof v);
    out = put_numeric(r, v, w, d);
  }
  std::memcpy(q->output, out.data(), out.size());
  // The widest row allows 32767, the largest value this 16-bit length can hold.
  q->output_length = static_cast<std::int16_t>(out.size());
  return 0;
}

double ztoday_impl() { return today_date(); }

// Needs no handle, because the decimals choose the form: 0 to 31 fixed, negative scientific with
// up to -d decimals, 99 best fit. Missing values are handled first, whatever d is.
status_t zfmt_impl(format_request_block* q) {
  if (q == nullptr || q->value == nullptr || q->value_length != 8 || q->output == nullptr) return FMT_BAD_REQUEST;
  const std::int32_t w = q->width > 0 ? q->width : 12, d = q->decimals;
  if (w > 32 || q->output_capacity < w) return FMT_BAD_REQUEST;
  double v;
  std::memcpy(&v, q->value, sizeof v);
  std::string out;
  if (missing::is_missing(v))
    out = right(std::string(1, missing::letter(v)), w);
  else if (d >= 0 && d <= 31)
    out = put_fixed(v, w, d);
  else if (d < 0)
    out = put_scientific(v, w, -d);
  else if (d == 99)
    out = put_best(v, w);
  else
    return FMT_BAD_REQUEST;
  std::memcpy(q->output, out.data(), out.size());
  q->output_length = static_cast<std::int16_t>(out.size());
  return 0;
}

// Finds the width the fixed text needs and the decimals that go with it. 3.14159 with 2 digits
// gives width 4; 1e30 with 2 digits would take 34 characters, so it drops to no decimals and width
// 31.
std::int32_t zfmtw_impl(double value, std::int32_t digits, std::int32_t* decimals_out) {
  std::int32_t d = digits < 0 ? 0 : digits > 31 ? 31 : digits;
  std::int32_t width = 1;
  if (missing::is_missing(value) || !std::isfinite(value)) {
    d = 0;
  } else {
    // Fewer decimals while the text is wider than a field can be.
    for (;; --d) {
      width = static_cast<std::int32_t>(printf_fixed(value, d).size());
      if (width <= 32 || d == 0) break;
    }
    if (width > 32) width = 32;
  }
  if (decimals_out != nullptr) *decimals_out = d;
  return width;
}

// Writes two digits for each byte and no terminator, so digits needs room for 2 * length
// characters.
status_t wzfmhc_impl(const void* bytes, std::int32_t length, char* digits) {
  if (length < 0 || (length > 0 && (bytes == nullptr || digits == nullptr))) return FMT_BAD_REQUEST;
  static const char hex[] = "0123456789ABCDEF";
  const auto* b = static_cast<const unsigned char*>(bytes);
  for (std::int32_t i = 0; i < length; ++i) {
    digits[2 * i] = hex[b[i] >> 4];
    digits[2 * i + 1] = hex[b[i] & 15];
  }
  return 0;
}

double today_date_impl() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The local calendar date. tm_year counts from 1900 and tm_mon from 0.
  return static_cast<double>(days_from_date(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                            static_cast<unsigned>(local.tm_mday)));
}

installer install_formats([](host& h) {
  h.set<::host::xfrname_slot>(&xfrname_impl);
  h.set<::host::xffmt_slot>(&xffmt_impl);
  h.set<::host::ztoday_slot>(&ztoday_impl);
  h.set<::host::zfmt_slot>(&zfmt_impl);
  h.set<::host::zfmtw_slot>(&zfmtw_impl);
  h.set<::host::wzfmhc_slot>(&wzfmhc_impl);
});

// Applies a catalogue entry given as text through the same routines the
// modules reach.
status_t apply(std::string_view spec, std::int32_t kind, const void* value, std::int32_t value_length,
               void* output, std::int32_t capacity, std::int16_t& length) {
  std::string name;
  std::int32_t w, d;
  status_t s = parse_format_spec(spec, name, w, d);
  if (s != 0) return s;
  const format_row* r = find_format(name, kind);
  if (r == nullptr) return FMT_NOT_FOUND;
  format_request_block q{};
  // A spec without a width, such as "DATE.", takes the row's default.
  q.width = w > 0 ? w : r->default_w;
  q.decimals = d;
  q.value = value;
  q.value_length = value_length;
  q.output = output;
  q.output_capacity = capacity;
  s = xffmt_impl(&q, r);
  // Stays 0 when the request is refused, since q starts cleared, but is 8 for invalid input
  // because a missing value was written.
  length = q.output_length;
  return s;
}

}  // namespace

// Counts years from March, so that a leap day comes last and January and February belong to the
// year before. Eras of 400 years, 146097 days each, repeat exactly. 1 January 1960 gives 0.
std::int64_t days_from_date(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * m + 2) / 5 gives the days before month m counted from March: 0, 31, 61, 92 and so on.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468 + 3653;  // 3653 days from 1960 to 1970
}

// The inverse of days_from_date; both must use the same offsets.
void date_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
  z += 719468 - 3653;
  // Division truncates toward zero, so negative days are shifted first to land in the era below.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365; the last term keeps day 146096 in year 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
}

// "DATE9." gives DATE with width 9, and "8.2" gives F with width 8 and 2 decimals. The point is
// required, so "DATE9" is refused. On failure the outputs may already have changed.
status_t parse_format_spec(std::string_view text, std::string& name, std::int32_t& width, std::int32_t& decimals) {
  name.clear();
  width = decimals = 0;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '$') name.push_back(text[i++]);
  while (i < text.size() &&
         ((kiv::upper_ascii(text[i]) >= 'A' && kiv::upper_ascii(text[i]) <= 'Z') || text[i] == '_'))
    name.push_back(kiv::upper_ascii(text[i++]));
  std::int64_t w = 0, d = 0;
  std::string_view rest = text.substr(i);
  read_digits(rest, 0, 5, w);
  if (rest.empty() || rest[0] != '.') return ST_BAD_NAME;
  rest.remove_prefix(1);
  read_digits(rest, 0, 2, d);
  if (!rest.empty() || name.size() > 32) return ST_BAD_NAME;
  if (name.empty()) name = "F";
  width = static_cast<std::int32_t>(w);
  decimals = static_cast<std::int32_t>(d);
  return 0;
}

double today_date() { return today_date_impl(); }

// The inverse of row_of's reference numbers: "HEX" gives 400, and an unknown name gives 0. Names
// must be in capitals.
std::int32_t format_reference(std::string_view name) {
  const std::int32_t count = sizeof referenced_formats / sizeof referenced_formats[0];
  for (std::int32_t k = 0; k < count; ++k)
    if (name == referenced_formats[k]) return 100 * (k + 1);
  return 0;
}

status_t put_number(double value, std::string_view format, std::string& out) {
  // Wide enough for every numeric format, the widest being 40; larger widths are refused by the
  // capacity check.
  char buffer[64];
  std::int16_t length = 0;
  status_t s = apply(format, NAME_FORMAT, &value, 8, buffer, sizeof buffer, length);
  out.assign(buffer, s == 0 ? static_cast<std::size_t>(length) : 0);
  return s;
}

status_t input_number(std::string_view text, std::string_view informat, double& out) {
  std::int16_t length = 0;
  // Set first, so that a spec refused before any reading leaves a missing value.
  out = missing::standard;
  return apply(informat, NAME_INFORMAT, text.data(), static_cast<std::int32_t>(text.size()), &out, 8, length);
}

}  // namespace platform
