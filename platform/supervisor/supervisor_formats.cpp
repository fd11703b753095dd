// Formats of the stand-in host (host/supervisor_formats.h).
//
// Formats and informats, xfrname for all three catalogues, xffmt and ztoday.
// Every routine takes untrusted requests: null pointers, negative lengths,
// widths outside the catalogue's range and capacities smaller than the width
// give FMT_BAD_REQUEST, never a write past the output.
#include "platform/objects/stat_summary.h"
#include "platform/supervisor/formats.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/data_sets.h"
#include "host/format_definitions.h"
#include "host/format_texts.h"
#include "host/formats.h"
#include "host/kernel_text.h"
#include "host/missing.h"
#include "host/status.h"
#include "host/supervisor_formats.h"
#include "host/types.h"
#include "platform/host.h"
#include "platform/services/host_functions.h"
#include "platform/kernel/kernel_data_access.h"
#include "runtime/support/plain_text.h"

namespace platform {

namespace {

// Picks the branch in put_numeric for output and in input_numeric for input. The two text styles
// reach neither: xffmt_impl copies them as characters.
enum class style { fixed, best, scientific, hex, text, text_kept, date, time, datetime, mdyampm, sizekmg, pvalue };

// One catalogue entry with its permitted ranges. The address of a row is the handle that
// xfrname_impl gives out and row_of later recognises, so the rows must stay in one fixed array.
struct format_row {
  const char* name;
  std::int32_t kind;  // NAME_FORMAT or NAME_INFORMAT
  style how;
  std::int32_t min_w, max_w, default_w, min_d, max_d, default_d;
};

// A name may stand twice, for output and for input, with different ranges: DATE writes 5 to 11
// characters but reads 5 to 32. The limits protect the routines below; put_hex, for one, has only
// 64 bits, hence the 16 digits at most.
const format_row format_rows[] = {
    {"$", NAME_FORMAT, style::text, 1, 32767, 8, 0, 0, 0},
    {"$CHAR", NAME_FORMAT, style::text_kept, 1, 32767, 8, 0, 0, 0},
    {"BEST", NAME_FORMAT, style::best, 1, 32, 12, 0, 0, 0},
    {"DATE", NAME_FORMAT, style::date, 5, 11, 7, 0, 0, 0},
    {"DATETIME", NAME_FORMAT, style::datetime, 7, 40, 16, 0, 39, 0},
    {"E", NAME_FORMAT, style::scientific, 7, 32, 12, 0, 0, 0},
    {"F", NAME_FORMAT, style::fixed, 1, 32, 12, 0, 31, 0},
    {"HEX", NAME_FORMAT, style::hex, 1, 16, 8, 0, 0, 0},
    {"MDYAMPM", NAME_FORMAT, style::mdyampm, 8, 40, 19, 0, 0, 0},
    {"SIZEKMG", NAME_FORMAT, style::sizekmg, 2, 32, 6, 0, 0, 0},
    {"PVALUE", NAME_FORMAT, style::pvalue, 3, 32, 6, 0, 30, 4},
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

std::string upper_name(const char* name, std::int32_t length) { return kiv::upper_trimmed(name, length); }

const format_row* find_format(std::string_view name, std::int32_t kind) {
  for (const auto& r : format_rows)
    if (r.kind == kind && name == r.name) return &r;
  return nullptr;
}

// The result is w characters either way: "12" in 5 gives three blanks and 12, in 1 a single
// asterisk.
std::string right(std::string s, std::int32_t w) {
  if (static_cast<std::int32_t>(s.size()) > w) return std::string(static_cast<std::size_t>(w), '*');
  return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + s;
}

std::string stars(std::int32_t w) { return std::string(static_cast<std::size_t>(w), '*'); }

// The buffer holds the longest finite number: 309 integer digits, a sign, a point and the 31
// decimals callers allow come to 342 characters.
std::string printf_fixed(double v, int decimals) {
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
  // Takes away one decimal at a time and prints the value afresh, so it is rounded again from the
  // full number: 1234.567 with w 6 and d 2 is first 1234.57, seven characters, then 1234.6, which
  // fits.
  for (int k = d; k >= 0; --k) {
    std::string s = printf_fixed(v, k);
    if (static_cast<std::int32_t>(s.size()) <= w) return right(s, w);
  }
  return stars(w);
}

// A probability: d decimals (4 when none are given); a value below
// 10^-d shows as "<" and that bound, without its leading zero when the
// width asks for it.
std::string put_pvalue(double v, std::int32_t w, std::int32_t d) {
  if (d <= 0 || d > 30) d = 4;  // none given
  const double bound = std::pow(10.0, -d);
  // With d 4 the bound is 0.0001, so 0.00002 becomes <0.0001. That is seven characters; in the
  // default width of 6 the zero after the sign goes and <.0001 is shown.
  if (v >= 0 && v < bound) {
    std::string s = "<" + printf_fixed(bound, d);
    if (static_cast<std::int32_t>(s.size()) > w) s.erase(1, 1);
    return static_cast<std::int32_t>(s.size()) <= w ? right(s, w) : stars(w);
  }
  std::string s = printf_fixed(v, d);
  if (static_cast<std::int32_t>(s.size()) > w && s.compare(0, 2, "0.") == 0) s.erase(0, 1);
  return static_cast<std::int32_t>(s.size()) <= w ? right(s, w) : put_fixed(v, w, d);
}

// Tries three forms in turn: a whole number below 1e15 without a point, a value of ordinary size
// with as many decimals as fit, and last an exponent form. Each is used only when it fits the
// width, and asterisks come out when none does.
std::string put_best(double v, std::int32_t w) {
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    std::string s = printf_fixed(v, 0);
    if (static_cast<std::int32_t>(s.size()) <= w) return right(s, w);
  } else if (std::fabs(v) < 1e15 && std::fabs(v) >= 1e-4) {
    std::string whole = printf_fixed(std::trunc(v), 0);
    // The room for decimals is the width less the integer digits, the point and a sign that
    // truncation lost: -0.5 truncates to an unsigned 0, so w 8 leaves 8 - 1 - 1 - 1 = 5 decimals.
    std::int32_t room = w - static_cast<std::int32_t>(whole.size()) - 1 - (v < 0 && whole[0] != '-' ? 1 : 0);
    // A double carries 15 reliable decimal digits, so integer digits and decimals together stop
    // there and no rounding noise such as 0.30000000000000004 is shown.
    int digits = 15 - static_cast<int>(whole.size());
    if (room > digits) room = digits;
    if (room >= 1) {
      std::string s = printf_fixed(v, room);
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
      // A small value can round away to 0 in a narrow field, and then the exponent form below
      // keeps it visible: 0.0004 with w 4 prints 0.00, is cut to 0 and ends as 4E-4.
      if (static_cast<std::int32_t>(s.size()) <= w && s != "0") return right(s, w);
    }
  }
  // Starts at 15 significant digits and drops one at a time until the shortened text fits.
  // 123456789 with w 6 ends at p 2, where 1.23E+08 becomes 1.23E8.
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
  // The bound lies just below 2 to the 63rd, so the cast that follows stays in range; written as a
  // negated test, it also refuses a value that is not a number.
  if (!(std::fabs(v) < 9.2e18)) return stars(w);
  const auto t = static_cast<std::int64_t>(std::trunc(v));
  const auto bits = static_cast<std::uint64_t>(t);
  // The shift counts the bits left out on the high side: w 2 gives 56 and keeps the low byte. 255
  // and -1 then both show as FF, one unsigned and one sign-extended, while 300 is 12C, does not
  // survive the cut and gives asterisks.
  const unsigned shift = 64 - 4 * static_cast<unsigned>(w);
  const std::uint64_t kept = shift == 0 ? bits : bits & (~std::uint64_t{0} >> shift);
  // The digits must give the value back, unsigned or sign-extended.
  const bool fits = shift == 0 || (t >= 0 && kept == bits) ||
                    (t < 0 && static_cast<std::int64_t>(bits << shift) >> shift == t);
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
  // Rounding down rather than towards zero keeps days before 1960 right: -0.5 is still 31DEC1959,
  // where a plain cast would give day 0, 01JAN1960.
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
  std::int32_t room = w - (negative ? 1 : 0);
  std::string s;
  // Round once at the precision shown so that 59.999 does not show as 60.
  int shown = (room >= 8 && d > 0 && room >= 9 + d) ? d : 0;
  // Decimals are shown in full or not at all: with d 2 they need 8 characters for the clock, 1 for
  // the point and 2 digits, so 11; with less room the seconds are rounded to whole ones.
  double scale = std::pow(10.0, shown);
  double r = std::round(a * scale) / scale;
  std::int64_t total = static_cast<std::int64_t>(std::floor(r));
  double fraction = r - static_cast<double>(total);
  std::int64_t h = total / 3600, mi = (total / 60) % 60, se = total % 60;
  std::string hours = std::to_string(h);
  // h:mm:ss takes 7 characters and one more for each further hour digit. With a room of 8, 100
  // hours would need 9, so the text falls back to 100:00; below 4 only the hours remain.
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

// A date-time (seconds since 1960) as month/day/year and a 12-hour clock:
// "mm/dd/yyyy hh:mm AM" from width 19, "mm/dd/yy hh:mm AM" from 17, else
// the date "mm/dd/yy" alone.
std::string put_mdyampm(double v, std::int32_t w) {
  if (!(std::fabs(v) < 3e11)) return stars(w);
  const double days = std::floor(v / 86400.0);
  // Days are floored, so the seconds left over are 0 to 86399 even before 1960: -60 is day -1 with
  // 86340 seconds, shown as 12/31/1959 11:59 PM at width 19.
  const auto seconds = static_cast<std::int64_t>(std::floor(v - days * 86400.0));
  std::int64_t y;
  unsigned m, d;
  date_from_days(static_cast<std::int64_t>(days), y, m, d);
  if (y < 1582 || y > 9999) return stars(w);
  char year4[8];
  std::snprintf(year4, sizeof year4, "%04d", static_cast<int>(y));
  const std::string date = two(m) + "/" + two(d) + "/" + (w >= 19 ? std::string(year4) : two(static_cast<unsigned>(y % 100)));
  if (w < 17) return right(date, w);
  const std::int64_t hour = seconds / 3600, minute = (seconds / 60) % 60;
  const unsigned clock = static_cast<unsigned>(hour % 12 == 0 ? 12 : hour % 12);
  return right(date + " " + two(clock) + ":" + two(static_cast<unsigned>(minute)) + (hour < 12 ? " AM" : " PM"), w);
}

// A size in bytes in the largest unit that keeps the number below 1024:
// "512B", "1.5KB", "12KB", "3MB", "2.0GB"; one decimal while the number is
// below 10 and the width allows it.
std::string put_sizekmg(double v, std::int32_t w) {
  // The negated test also refuses a value that is not a number. Below 1e18 the result stays under
  // 1024 PB, so the list of units is long enough.
  if (!(v >= 0) || v >= 1e18) return stars(w);
  const char* const units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  std::size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  char b[40];
  // From 9.95 up one decimal would round to 10.0, so the whole number is shown instead. 3277 bytes
  // is 3.2KB in five characters and 3KB in four.
  if (u > 0 && v < 9.95) {
    std::snprintf(b, sizeof b, "%.1f%s", v, units[u]);
    if (static_cast<std::int32_t>(std::strlen(b)) <= w) return right(b, w);
  }
  std::snprintf(b, sizeof b, "%.0f%s", v, units[u]);
  if (static_cast<std::int32_t>(std::strlen(b)) > w) return stars(w);
  return right(b, w);
}

std::string put_numeric(const format_row& r, double v, std::int32_t w, std::int32_t d) {
  if (missing::is_missing(v)) return right(std::string(1, missing::letter(v)), w);
  switch (r.how) {
    case style::fixed: return put_fixed(v, w, d);
    case style::best: return put_best(v, w);
    // Seven characters go to the sign, the first digit, the point and an exponent of four such as
    // E+05, and the rest of the width to decimals: w 12 asks for 5.
    case style::scientific: return put_scientific(v, w, w - 7);
    case style::hex: return put_hex(v, w);
    case style::date: {
      std::string s;
      return date_text(v, w, s) ? right(s, w) : stars(w);
    }
    case style::time: return time_text(v, w, d);
    case style::mdyampm: return put_mdyampm(v, w);
    case style::sizekmg: return put_sizekmg(v, w);
    case style::pvalue: return put_pvalue(v, w, d);
    case style::datetime: {
      if (!(std::fabs(v) < 3e11)) return stars(w);
      double days = std::floor(v / 86400.0);
      double seconds = v - days * 86400.0;
      std::string date;
      // A four-digit year needs 9 characters of date, a colon and 8 of time, so it starts at w 18;
      // the default of 16 takes the 7-character date. With fewer than 2 characters left after the
      // colon the date stands alone.
      if (!date_text(days, w >= 18 ? 9 : 7, date)) return stars(w);
      std::int32_t rest = w - static_cast<std::int32_t>(date.size()) - 1;
      if (rest < 2) return right(date, w);
      std::string t = time_text(seconds, rest, d);
      std::size_t first = t.find_first_not_of(' ');
      t = t.substr(first);
      if (t.size() == 1) t = "0" + t;  // 10:05 rather than 10:5
      // Two digits of hours when the width has room: 18DEC2026:00:06:34,
      // so a date and time has one length whatever the hour.
      const std::size_t colon = t.find(':');
      if (colon == 1 && static_cast<std::int32_t>(date.size() + 2 + t.size()) <= w) t = "0" + t;
      return right(date + ":" + t, w);
    }
    default: return stars(w);
  }
}

// Readers. Each answers false for a text it cannot read.
bool read_digits(std::string_view& t, int min, int max, std::int64_t& out) {
  // Takes up to max digits off the front of t and leaves the rest for the next reader; the limit
  // also keeps out from overflowing. With min 0 it always succeeds, giving 0 when no digit is
  // there.
  int n = 0;
  out = 0;
  while (n < max && !t.empty() && t[0] >= '0' && t[0] <= '9') {
    out = out * 10 + (t[0] - '0');
    t.remove_prefix(1);
    ++n;
  }
  return n >= min;
}

bool read_date(std::string_view& t, double& out) {
  std::int64_t day, year;
  if (!read_digits(t, 1, 2, day)) return false;
  auto separator = [&t] {
    if (!t.empty() && (t[0] == '-' || t[0] == '/' || t[0] == ' ')) t.remove_prefix(1);
  };
  separator();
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
  // The digits taken tell how the year was written; three are refused. Two digits from 20 to 99
  // mean 1920 to 1999 and 00 to 19 mean 2000 to 2019, so 85 is 1985 and 12 is 2012.
  std::size_t used = before.size() - t.size();
  if (used == 3) return false;
  if (used == 2) year += year >= 20 ? 1900 : 2000;
  static const unsigned month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table allows 29 days for February and the leap test then refuses the 29th in common years:
  // 29FEB2000 passes, 29FEB1900 does not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > month_days[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  if (year < 1582) return false;
  out = static_cast<double>(days_from_date(year, static_cast<unsigned>(month), static_cast<unsigned>(day)));
  return true;
}

bool read_time(std::string_view& t, double& out) {
  // The sign is set aside and applied to the total at the end, so -1:30 is -5400 seconds and not
  // -3600 + 1800. Minutes, seconds and fraction are optional; 10 alone means ten hours.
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
  // The width is applied before the blanks are trimmed, so leading blanks use it up: three blanks
  // and 123 with w 5 are read as 12.
  if (static_cast<std::int32_t>(t.size()) > w) t = t.substr(0, static_cast<std::size_t>(w));
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  if (read_missing(t, out)) return 0;
  std::string_view rest = t;
  bool ok = false;
  switch (r.how) {
    case style::fixed: {
      std::string text(t);
      // strtod alone would also take words such as inf and nan and hexadecimal numbers, so the
      // characters are checked first. Leaving the switch here keeps ok false, which ends in a
      // missing value and FMT_INVALID_DATA.
      if (text.find_first_of("0123456789") == std::string::npos ||
          text.find_first_not_of("0123456789+-.eE") != std::string::npos)
        break;
      char* end = nullptr;
      double v = std::strtod(text.c_str(), &end);
      if (end != text.c_str() + text.size() || !std::isfinite(v)) break;
      // Decimals are implied only when the text has neither point nor exponent: with d 2, 12345 is
      // read as 123.45 while 123.45 stays as it is.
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
      if (ok && !rest.empty() && (rest[0] == ':' || rest[0] == ' ')) {
        rest.remove_prefix(1);
        ok = read_time(rest, seconds);
      }
      out = days * 86400.0 + seconds;
      break;
    }
    default: break;
  }
  // Text left over makes the whole field invalid, so 10:05x gives a missing value and not 10:05.
  if (!ok || !rest.empty()) {
    out = missing::standard;
    return FMT_INVALID_DATA;
  }
  return 0;
}

// Looks a name up in one of three catalogues and gives out a handle for later calls. Descriptor
// and handle are cleared once the arguments pass, so a format name that is not found leaves a null
// handle and not an old one.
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
  // The handle is only compared with row addresses, not followed, so a foreign pointer is refused
  // without being read.
  for (const auto& r : format_rows)
    if (handle == &r) return &r;
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  const std::uintptr_t count = sizeof referenced_formats / sizeof referenced_formats[0];
  // References are small multiples of 100: 300 gives index 2, the format E, while 0, 250 and 900
  // give null.
  if (value == 0 || value % 100 != 0 || value / 100 > count) return nullptr;
  return find_format(referenced_formats[value / 100 - 1], NAME_FORMAT);
}

// Common path of output formats and informats: the handle gives the row, the row gives the ranges,
// and nothing is written to the output until width, decimals, lengths and capacity have passed.
// Numeric informats turn text into a double; everything else produces w characters.
status_t xffmt_impl(format_request_block* q, const void* handle) {
  const format_row* row = row_of(handle);
  if (q == nullptr || row == nullptr) return FMT_BAD_REQUEST;
  const format_row& r = *row;
  std::int32_t w = q->width > 0 ? q->width : r.default_w;
  std::int32_t d = q->decimals;
  // Output brings decimals the format cannot show (99 for the best fit,
  // negative for scientific notation) into its range; input refuses them.
  if (r.kind == NAME_FORMAT) d = d < r.min_d ? r.min_d : d > r.max_d ? r.max_d : d;
  if (w < r.min_w || w > r.max_w || d < 0 || d > r.max_d) return FMT_BAD_REQUEST;
  if (q->value == nullptr || q->value_length < 0 || q->output == nullptr) return FMT_BAD_REQUEST;
  bool text_style = r.how == style::text || r.how == style::text_kept;
  std::string_view text(static_cast<const char*>(q->value), static_cast<std::size_t>(q->value_length));
  if (r.kind == NAME_INFORMAT && !text_style) {
    if (q->output_capacity < 8) return FMT_BAD_REQUEST;
    double v;
    status_t s = input_numeric(r, text, w, d, v);
    // The double is stored even when the text was unreadable: the caller then gets a missing value
    // together with FMT_INVALID_DATA. memcpy is used because the output need not be aligned for a
    // double.
    std::memcpy(q->output, &v, sizeof v);
    q->output_length = 8;
    return s;
  }
  if (q->output_capacity < w) return FMT_BAD_REQUEST;
  std::string out;
  if (text_style) {
    // The $ informat drops leading blanks before the cut and $CHAR keeps them: two blanks and ab
    // with w 4 give ab and two blanks for $, the text unchanged for $CHAR.
    if (r.kind == NAME_INFORMAT && r.how == style::text)
      while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    out = std::string(text.substr(0, static_cast<std::size_t>(w)));
    out.resize(static_cast<std::size_t>(w), ' ');
  } else {
    if (q->value_length != 8) return FMT_BAD_REQUEST;
    double v;
    std::memcpy(&v, q->value, sizeof v);
    out = put_numeric(r, v, w, d);
  }
  // Each branch above yields w characters, which is what the capacity was checked against.
  std::memcpy(q->output, out.data(), out.size());
  q->output_length = static_cast<std::int16_t>(out.size());
  return 0;
}

// A number through an output format only.
status_t xfxbpn_impl(format_request_block* q, const void* handle) {
  const format_row* row = row_of(handle);
  if (q == nullptr || row == nullptr || row->kind != NAME_FORMAT || row->how == style::text ||
      row->how == style::text_kept || q->value_length != 8)
    return FMT_BAD_REQUEST;
  return xffmt_impl(q, handle);
}

double ztoday_impl() { return today_date(); }

status_t zfmt_impl(format_request_block* q) {
  if (q == nullptr || q->value == nullptr || q->value_length != 8 || q->output == nullptr) return FMT_BAD_REQUEST;
  // No format handle is involved; for a value that is not missing, decimals choose the form: 0 to
  // 31 fixed, 99 best fit, negative scientific, so -3 asks for three decimals. Other numbers, such
  // as 40, are refused.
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

std::int32_t zfmtw_impl(double value, std::int32_t digits, std::int32_t* decimals_out) {
  std::int32_t d = digits < 0 ? 0 : digits > 31 ? 31 : digits;
  std::int32_t width = 1;
  if (missing::is_missing(value) || !std::isfinite(value)) {
    d = 0;
  } else {
    // Fewer decimals while the text is wider than a field can be.
    for (;; --d) {
      // 1e30 with 4 decimals is 36 characters; decimals are dropped until d 0 gives 31. A missing
      // or infinite value keeps width 1 and no decimals.
      width = static_cast<std::int32_t>(printf_fixed(value, d).size());
      if (width <= 32 || d == 0) break;
    }
    if (width > 32) width = 32;
  }
  if (decimals_out != nullptr) *decimals_out = d;
  return width;
}

double today_date_impl() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return static_cast<double>(days_from_date(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                            static_cast<unsigned>(local.tm_mday)));
}

installer install_formats([](host& h) {
  h.set<::host::xfrname_slot>(&xfrname_impl);
  h.set<::host::xffmt_slot>(&xffmt_impl);
  // The WHERE module's own entries to the same lookup and formatting.
  h.set<::host::yfrname_slot>(&xfrname_impl);
  h.set<::host::yffmt_slot>(&xffmt_impl);
  h.set<::host::xfxbpn_slot>(&xfxbpn_impl);
  h.set<::host::ztoday_slot>(&ztoday_impl);
  h.set<::host::zfmt_slot>(&zfmt_impl);
  h.set<::host::zfmtw_slot>(&zfmtw_impl);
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
  // Width 0 means that the text gave none and the row's default applies, so DATE. formats like
  // DATE7.
  q.width = w > 0 ? w : r->default_w;
  q.decimals = d;
  q.value = value;
  q.value_length = value_length;
  q.output = output;
  q.output_capacity = capacity;
  s = xffmt_impl(&q, r);
  length = q.output_length;
  return s;
}

}  // namespace

std::int64_t days_from_date(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last. An era is 400 years of 146097 days in all.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 takes the count from March of year 0 to 1 January 1970. For 1 January 1960 the parts
  // are 4 * 146097 + 131427 - 719468 = -3653, and adding 3653 makes it day 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468 + 3653;  // 3653 days from 1960 to 1970
}

// Undoes days_from_date step by step: the era, the year in it, the day of that year and the month
// counted from March. Dates that are read and shown again come back unchanged only while the two
// agree.
void date_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
  z += 719468 - 3653;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // March to December are mp 0 to 9; 10 and 11 are January and February, which go back to the next
  // calendar year.
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
}

// Splits [$]name[width].[decimals]: DATE9. is DATE with width 9, 8.2 is F with 8 and 2. The point
// is required, so DATE9 is refused, as is a width of more than five digits. Digits cannot be part
// of the name here, unlike in zspltfm. On failure width and decimals stay 0.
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

// The inverse of the number case in row_of: F is 100, E is 300. The name must be in upper case,
// and an unknown one gives 0, which row_of refuses.
std::int32_t format_reference(std::string_view name) {
  const std::int32_t count = sizeof referenced_formats / sizeof referenced_formats[0];
  for (std::int32_t k = 0; k < count; ++k)
    if (name == referenced_formats[k]) return 100 * (k + 1);
  return 0;
}

status_t put_number(double value, std::string_view format, std::string& out) {
  char buffer[64];
  std::int16_t length = 0;
  status_t s = apply(format, NAME_FORMAT, &value, 8, buffer, sizeof buffer, length);
  out.assign(buffer, s == 0 ? static_cast<std::size_t>(length) : 0);
  return s;
}

status_t input_number(std::string_view text, std::string_view informat, double& out) {
  std::int16_t length = 0;
  // Set first, because a bad or unknown informat returns before anything is stored in out.
  out = missing::standard;
  return apply(informat, NAME_INFORMAT, text.data(), static_cast<std::int32_t>(text.size()), &out, 8, length);
}

// Format-specification texts of the stand-in: zspltfm splits a text into
// name, width and decimals; xfrshow names a format handle or reference.
namespace {

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// [$]name[width].[decimals], the name made of letters and "_" (digits only
// inside it, followed by more letters).
status_t zspltfm(const format_split_request* request, char* name, std::int32_t* width,
                 std::int32_t* decimals) {
  if (request == nullptr || request->text == nullptr || request->length < 0 || name == nullptr)
    return ST_BAD_ITEM;
  const char* t = request->text;
  const std::int32_t n = request->length;
  std::memset(name, ' ', 32);
  std::int32_t i = 0, k = 0;
  if (i < n && t[i] == '$') name[k++] = t[i++];
  while (i < n) {
    if (letter(t[i])) {
      if (k == 32) return FMT_BAD_REQUEST;
      name[k++] = t[i++];
      continue;
    }
    std::int32_t j = i;
    while (j < n && digit(t[j])) ++j;
    // A run of digits belongs to the name only when a name has begun and a letter follows:
    // AB12C8.2 gives AB12C, width 8 and 2 decimals, whereas in DATE9. the point follows and 9 is
    // the width.
    if (j > i && k > 0 && j < n && letter(t[j])) {
      if (k + (j - i) > 32) return FMT_BAD_REQUEST;
      while (i < j) name[k++] = t[i++];
      continue;
    }
    break;
  }
  auto number = [&](std::int32_t* out) {
    // -1 marks a number that is not there, so BEST. gives -1 for both; parse_format_spec reports 0
    // in that case.
    std::int32_t v = -1;
    while (i < n && digit(t[i])) {
      v = (v < 0 ? 0 : v) * 10 + (t[i++] - '0');
      if (v > 32767) return false;
    }
    if (out != nullptr) *out = v;
    return true;
  };
  if (!number(width) || i >= n || t[i] != '.') return FMT_BAD_REQUEST;
  ++i;
  if (!number(decimals)) return FMT_BAD_REQUEST;
  if (i < n && t[i] == '.' && i + 1 == n) ++i;  // ".5" gains a second "."
  if (i != n) return FMT_BAD_REQUEST;
  return ST_OK;
}

// The host's own lookup, through its table (the stand-in has no module
// anchor of its own).
status_t xfrname(task_control_record* owner, const char* name, std::int32_t length, std::int32_t kind,
                 name_descriptor* descriptor, const void** handle) {
  using slot = ::host::xfrname_slot;
  routine r = host::current().gcb().vector_tables[slot::table][slot::index];
  if (r == nullptr) return ST_NO_ROUTINE;
  return reinterpret_cast<slot::type*>(r)(owner, name, length, kind, descriptor, handle);
}

status_t xfrshow(void* library, const void* format, char* name) {
  static const char* names[] = {"F", "BEST", "$", "DATE", "TIME", "DATETIME", "E", "HEX"};
  if (name == nullptr || format == nullptr) return ST_BAD_ITEM;
  const auto reference = reinterpret_cast<std::uintptr_t>(format);
  // The format may be a reference number or a handle from xfrname, so each name is tried both
  // ways. Handles of formats outside these eight, such as MDYAMPM, are not found.
  for (const char* candidate : names) {
    if (static_cast<std::uintptr_t>(format_reference(candidate)) == reference) {
      std::memset(name, ' ', 32);
      std::memcpy(name, candidate, std::strlen(candidate));
      return ST_OK;
    }
    name_descriptor d{};
    const void* h = nullptr;
    if (xfrname(static_cast<task_control_record*>(library), candidate,
                static_cast<std::int32_t>(std::strlen(candidate)), NAME_FORMAT, &d, &h) == ST_OK &&
        h == format) {
      std::memset(name, ' ', 32);
      std::memcpy(name, candidate, std::strlen(candidate));
      return ST_OK;
    }
  }
  return FMT_NOT_FOUND;
}

status_t format_into(const void* handle, const void* value, std::int32_t value_length, char* output,
                     std::int32_t width) {
  if (output == nullptr || width <= 0) return FMT_BAD_REQUEST;
  // Blanks go in first, so a refused request leaves an empty field and not old bytes. Decimals
  // stay 0 in the zeroed request: 3.7 through F in width 3 shows as two blanks and 4.
  std::memset(output, ' ', static_cast<std::size_t>(width));
  format_request_block q{};
  q.width = width;
  q.value = value;
  q.value_length = value_length;
  q.output = output;
  q.output_capacity = width;
  using slot = ::host::xffmt_slot;
  routine r = host::current().gcb().vector_tables[slot::table][slot::index];
  if (r == nullptr) return ST_NO_ROUTINE;
  return reinterpret_cast<slot::type*>(r)(&q, handle);
}

status_t xfxpc(const void* handle, const char* text, std::int32_t length, char* output, std::int32_t width) {
  return format_into(handle, text, text == nullptr || length < 0 ? 0 : length, output, width);
}

status_t xpfs(const void* handle, double value, char* output, std::int32_t width) {
  return format_into(handle, &value, 8, output, width);
}

installer install_format_texts([](host& h) {
  h.set<::host::xfxpc_slot>(&xfxpc);
  h.set<::host::xpfs_slot>(&xpfs);
  h.set<::host::zspltfm_slot>(&zspltfm);
  h.set<::host::xfrshow_slot>(&xfrshow);
});

}  // namespace

// Stand-in for the host services of the user-format classes (table 30,
// slots 480-494).
//
// Formats: the stand-in's catalogs hold no user formats. yfubfmt calls a
// name built-in when the host's format catalogue knows it; xfrdfmt then
// finds no definition, and the search list is the WORK library alone,
// whose catalog holds no entries.
//
// Data sets: xoopen (data_sets.cpp) makes an in-memory data set named by its open block;
// an open block without a member name gets the next DATAn; the bindings record where each variable's value lives, xyvput takes the
// values from there and xoadd appends them as an observation. A data set
// still open at the end of a test is reported as a leak.
namespace {

// One variable of an output data set: xvnamei_impl sets the name, xvputd_impl the rest. The
// address is kept and read again at each xyvput_impl, so the caller's storage must live until the
// last of those calls.
struct binding {
  std::string name;
  std::int32_t type = 0;  // 1 numeric, 2 character
  std::int32_t length = 0;
  const void* address = nullptr;
};

// A data set being written. The calls run in this order: open_output_data_set, xvputi_impl, then
// xvnamei_impl and xvputd_impl for each variable, xvpute_impl, then xyvput_impl and xoadd_impl for
// each observation, and close_output_data_set at the end.
struct open_data_set {
  std::string name;  // "LIBRARY.MEMBER"
  std::vector<binding> bindings;
  bool bindings_done = false;
  std::vector<std::string> pending;  // the observation moved in by xyvput
  std::vector<std::vector<std::string>> observations;
};

// The map open owns its data sets, and the key is the address given out as the handle. Closing
// moves the observations to closed, where a later data set of the same name replaces them.
struct format_class_state {
  std::map<open_data_set*, std::unique_ptr<open_data_set>> open;
  std::map<std::string, std::vector<std::vector<std::string>>> closed;  // by name
  int unnamed = 0;
};

format_class_state& state() { return host::current().area<format_class_state>(); }

open_data_set* find(void* handle) {
  auto& s = state();
  auto it = s.open.find(static_cast<open_data_set*>(handle));
  return it == s.open.end() ? nullptr : it->second.get();
}


// Reads the name block: 8 characters of library, the member length at bytes 20 and 21 with the low
// byte first, the member name from byte 22. Length 5 and DATA1 under WORK give WORK.DATA1. Lengths
// over 32 are cut to 32.
std::string data_set_name(const std::uint8_t* block) {
  std::uint16_t member_length = static_cast<std::uint16_t>(block[20] | (block[21] << 8));
  if (member_length > 32) member_length = 32;
  return kiv::trimmed(reinterpret_cast<const char*>(block), 8) + "." +
         kiv::trimmed(reinterpret_cast<const char*>(block + 22), member_length);
}

status_t yfubfmt_impl(const char* name, std::int32_t length) {
  if (name == nullptr || length <= 0) return ST_BAD_ARGUMENT;
  name_descriptor d{};
  const void* handle = nullptr;
  // The host's own format lookup, taken from its table: the stand-in does
  // not call through the modules' stubs.
  routine r = host::current().gcb().vector_tables[::host::xfrname_slot::table][::host::xfrname_slot::index];
  auto lookup = reinterpret_cast<::host::xfrname_slot::type*>(r);
  if (lookup == nullptr) return YFUBFMT_USER;
  return st_failed(lookup(nullptr, name, length, NAME_FORMAT, &d, &handle)) ? YFUBFMT_USER : ST_OK;
}

status_t xfrdfmt_impl(void*, const char*, std::int32_t, const format_definition** definition) {
  if (definition != nullptr) *definition = nullptr;
  return FMT_NOT_FOUND;
}

const format_search_entry work_library = {{4, "WORK"}, {0, ""}};

status_t yfopts_impl(void*, const format_search_entry** list, std::int32_t* count) {
  if (list == nullptr || count == nullptr) return ST_BAD_ARGUMENT;
  *list = &work_library;
  *count = 1;
  return ST_OK;
}

// A catalog's token is its search-list entry: the stand-in's catalogs keep
// nothing open.
status_t xlopen_impl(const format_search_entry* entry, void** catalog) {
  if (catalog != nullptr) *catalog = nullptr;
  if (entry == nullptr || catalog == nullptr || entry->library.length <= 0 || entry->library.length > 32)
    return ST_BAD_ARGUMENT;
  *catalog = const_cast<format_search_entry*>(entry);
  return ST_OK;
}

status_t xlmopen_impl(void* catalog, const char* name, std::int32_t length, const char* entry_type, double*) {
  if (catalog == nullptr || name == nullptr || length <= 0 || entry_type == nullptr) return ST_BAD_ARGUMENT;
  return ST_NOT_FOUND;
}

status_t xlclose_impl(void* catalog) { return catalog == nullptr ? ST_BAD_ARGUMENT : ST_OK; }

}  // namespace

status_t open_output_data_set(std::uint8_t* block, void** handle) {
  if (block == nullptr || handle == nullptr) return ST_BAD_ARGUMENT;
  // Document members are asked first, and only ST_NOT_FOUND lets the in-memory data set be made;
  // success or another failure there is the final answer.
  if (status_t st = open_document_member(block, handle); st != ST_NOT_FOUND) return st;
  auto& s = state();
  if (block[20] == 0 && block[21] == 0) {
    // No member name: the next free one of the form DATAn.
    std::string member = "DATA" + std::to_string(++s.unnamed);
    // The chosen name is written back into the caller's block, which must therefore reach 54
    // bytes; the third unnamed data set gets length 5 and DATA3. Byte 21 is already 0.
    block[20] = static_cast<std::uint8_t>(member.size());
    std::memset(block + 22, ' ', 32);
    std::memcpy(block + 22, member.data(), member.size());
  }
  auto d = std::make_unique<open_data_set>();
  d->name = data_set_name(block);
  *handle = d.get();
  s.open[d.get()] = std::move(d);
  return ST_OK;
}

namespace {

// Starts the variable list afresh. The bindings token is the data set itself, which is why the
// calls below look it up with find as well.
status_t xvputi_impl(void* handle, void** bindings) {
  open_data_set* d = find(handle);
  if (d == nullptr || bindings == nullptr) return ST_BAD_ARGUMENT;
  d->bindings.clear();
  d->bindings_done = false;
  *bindings = d;
  return ST_OK;
}

status_t xvnamei_impl(void* bindings, const char* name, std::int32_t name_length, const char*, std::int32_t) {
  open_data_set* d = find(bindings);
  if (d == nullptr || d->bindings_done || name == nullptr || name_length <= 0) return ST_BAD_ARGUMENT;
  binding b;
  b.name = kiv::trimmed(name, static_cast<std::size_t>(name_length));
  d->bindings.push_back(b);
  return ST_OK;
}

// Applies to the variable named last, so the call must follow its xvnamei_impl; a second call for
// the same variable overwrites the first.
status_t xvputd_impl(void* bindings, std::int32_t type, std::int32_t length, const void* address) {
  open_data_set* d = find(bindings);
  if (d == nullptr || d->bindings.empty() || address == nullptr || length <= 0 || (type != 1 && type != 2))
    return ST_BAD_ARGUMENT;
  binding& b = d->bindings.back();
  b.type = type, b.length = length, b.address = address;
  return ST_OK;
}

status_t xvpute_impl(void* bindings) {
  open_data_set* d = find(bindings);
  if (d == nullptr) return ST_BAD_ARGUMENT;
  // From here xvnamei_impl refuses further names and xyvput_impl accepts observations, until the
  // list is started again.
  d->bindings_done = true;
  return ST_OK;
}

// Numbers are kept as their shortest decimal text, characters as they are.
status_t xyvput_impl(void* bindings) {
  open_data_set* d = find(bindings);
  if (d == nullptr || !d->bindings_done) return ST_BAD_ARGUMENT;
  d->pending.clear();
  for (const binding& b : d->bindings) {
    if (b.type == 1) {
      double v;
      std::memcpy(&v, b.address, sizeof v);
      char text[32];
      std::snprintf(text, sizeof text, "%.15g", v);
      d->pending.emplace_back(text);
    } else {
      d->pending.emplace_back(static_cast<const char*>(b.address), static_cast<std::size_t>(b.length));
    }
  }
  return ST_OK;
}

status_t xoadd_impl(void* handle) {
  open_data_set* d = find(handle);
  if (d == nullptr || d->pending.empty()) return ST_BAD_ARGUMENT;
  // The observation is copied and pending stays, so a second call without a new xyvput_impl adds
  // the same one again.
  d->observations.push_back(d->pending);
  return ST_OK;
}

status_t xvputt_impl(void* bindings) {
  open_data_set* d = find(bindings);
  if (d == nullptr) return ST_BAD_ARGUMENT;
  // Ends the variable list only; the data set stays open with the observations it has, and a new
  // list starts with xvputi_impl.
  d->bindings.clear();
  d->bindings_done = false;
  return ST_OK;
}

status_t xomsg_impl(void* handle) { return find(handle) == nullptr ? ST_BAD_ARGUMENT : ST_OK; }

}  // namespace

status_t close_output_data_set(void* handle) {
  // Three kinds of handle end here. Document members and data sets opened for reading are tried
  // first, since find knows only the ones made by open_output_data_set.
  if (close_document_member(handle)) return ST_OK;
  // A data set yyoopen opened for reading.
  if (opened_for_reading(host::current(), handle)) return close_read(host::current(), handle);
  open_data_set* d = find(handle);
  if (d == nullptr) return ST_BAD_ARGUMENT;
  auto& s = state();
  // Moved out before the erase, which destroys the object d points to.
  s.closed[d->name] = std::move(d->observations);
  s.open.erase(d);
  return ST_OK;
}

namespace {

status_t xddel2_impl(const std::uint8_t* name_block) {
  if (name_block == nullptr) return ST_BAD_ARGUMENT;
  // Only closed data sets are searched; one that is still open is not looked at.
  return state().closed.erase(data_set_name(name_block)) == 1 ? ST_OK : ST_NOT_FOUND;
}

installer install_format_class_host([](host& h) {
  h.set<::host::yfubfmt_slot>(&yfubfmt_impl);
  h.set<::host::xfrdfmt_slot>(&xfrdfmt_impl);
  h.set<::host::yfopts_slot>(&yfopts_impl);
  h.set<::host::xlopen_slot>(&xlopen_impl);
  h.set<::host::xlmopen_slot>(&xlmopen_impl);
  h.set<::host::xlclose_slot>(&xlclose_impl);
  h.set<::host::xvputi_slot>(&xvputi_impl);
  h.set<::host::xvnamei_slot>(&xvnamei_impl);
  h.set<::host::xvputd_slot>(&xvputd_impl);
  h.set<::host::xvpute_slot>(&xvpute_impl);
  h.set<::host::xyvput_slot>(&xyvput_impl);
  h.set<::host::xoadd_slot>(&xoadd_impl);
  h.set<::host::xvputt_slot>(&xvputt_impl);
  h.set<::host::xomsg_slot>(&xomsg_impl);
  h.set<::host::xddel2_slot>(&xddel2_impl);
});

leak_check check_format_data_sets([](host& h, std::vector<std::string>& found) {
  for (const auto& entry : h.area<format_class_state>().open) found.push_back("data set " + entry.second->name + " still open");
});

}  // namespace

}  // namespace platform
