// Formats and informats of the stand-in host (supervisor table 30): the
// catalogue xfrname looks names up in, and xffmt. Dates are days since
// 1960-01-01, times seconds, datetimes seconds since 1960-01-01 00:00:00.
//
//   format    width (min-max, default)  decimals   output
//   w.d (F)   1-32, 12                  0-31       right-aligned fixed point
//   BESTw.    1-32, 12                  0          the most digits that fit
//   Ew.       7-32, 12                  0          scientific, d.ddE+xx, w-7 decimals at most
//   HEXw.     1-16, 8                   0          the integer part's two's complement, w digits
//   $w.       1-32767, 8                0          the text, left-aligned
//   DATEw.    5-11, 7                   0          15MAR, 15MAR12, 15MAR2012, 15-MAR-2012
//   TIMEw.d   2-20, 8                   0-19       h, h:mm, h:mm:ss[.ff]
//   DATETIMEw.d 7-40, 16                0-39       15MAR12:10:30:00 (DATE9 part from width 18)
// Informats: w.d (and BESTw.) read a number, dividing by 10**d when it has
// no decimal point; $w. the text; DATEw. ddmmmyy or ddmmmyyyy with optional
// "-", "/" or blank separators (two-digit years 20-99 are 19xx, 00-19 20xx);
// TIMEw. [-]h[:mm[:ss[.f]]]; DATETIMEw. a date, ":" or blank, a time.
// Output brings decimals outside a format's range into it.
// zfmt formats without a format by its decimals (0-31 w.d, negative: Ew.
// with that many decimals, 99: BESTw.).
// Format references (100, 200, ...) name F, BEST, E, HEX, $, DATE, TIME and
// DATETIME in that order; xffmt and xfrshow take them as handles.
// Numeric output: a missing value shows as its letter ("." "A" "_")
// right-aligned; a value that does not fit the width shows as asterisks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/formats.h"

namespace platform {

// Splits a format text such as "DATE9.", "$12.", "8.2" or "BEST." into its
// name (upper-cased; "F" when only digits are given), width and decimals (0
// when absent). ST_BAD_NAME when the text is not of that shape.
status_t parse_format_spec(std::string_view text, std::string& name, std::int32_t& width, std::int32_t& decimals);

// Applies a format given as text (e.g. "DATE9.") to a numeric value, or an
// informat given as text to a text; width 0 takes the default.
status_t put_number(double value, std::string_view format, std::string& out);
status_t input_number(std::string_view text, std::string_view informat, double& out);

// The format reference of a format name ("E", "HEX", ...), 0 for none.
std::int32_t format_reference(std::string_view name);

// Today's local date, days since 1960-01-01 (what ztoday answers).
double today_date();

// Calendar arithmetic relative to 1960-01-01.
std::int64_t days_from_date(std::int64_t year, unsigned month, unsigned day);
void date_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

// The in-memory output data sets behind xoopen and xoclose (the host's
// data-set table): opens the data set an open block names, and closes it.
status_t open_output_data_set(std::uint8_t* block, void** handle);
status_t close_output_data_set(void* handle);

}  // namespace platform
