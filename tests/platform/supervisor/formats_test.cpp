/*
 * Checks how numbers become padded text and text becomes numbers, down to the exact blanks,
 * asterisks and status codes. The string-level cases pass a format such as "8.2" straight to
 * put_number or input_number. The handle-level cases first resolve a name with xfrname, then fill
 * a format_request_block and hand both to xffmt or xfxbpn; zfmt takes the block alone. Each
 * successful block call is read back through output and output_length. Dates are day counts with 0
 * at 01JAN1960, times are seconds since midnight, and date-times are seconds since 1960 began.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "host/format_texts.h"
#include "host/formats.h"
#include "host/kernel_text.h"
#include "host/missing.h"
#include "host/supervisor_formats.h"
#include "platform/supervisor/formats.h"
#include "tests/support/host_fixture.h"

class formats : public host_test {};

TEST_F(formats, put_numeric_formats) {
  const double A = missing::of_letter('A');
  // The shown text includes its padding, so its length is the format's width. When the value does
  // not fit, decimals go first: 1234.6 in 5.2 becomes " 1235". When even the whole number is too
  // wide, the field fills with asterisks, as 123456 does in 5. The date-times build on the dates:
  // 19067 days * 86400 + 37800 seconds = 1647426600, which is 15MAR2012 at 10:30. HEX4. holds
  // 16-bit two's complement, so -1 shows FFFF while -32769 is out of range.
  struct {
    double value;
    const char *format, *shown;
  } cases[] = {
      {3.14159, "8.2", "    3.14"},   {-3.14159, "8.2", "   -3.14"}, {-0.001, "5.2", " 0.00"},
      {1234.6, "5.2", " 1235"},       {123456, "5.", "*****"},      {missing::standard, "6.2", "     ."},
      {A, "4.", "   A"},            {42, "BEST12.", "          42"}, {0.1, "BEST5.", "  0.1"},
      {1.0 / 3, "BEST8.", "0.333333"}, {-1.0 / 3, "BEST6.", "-0.333"},  {1e20, "BEST8.", "    1E20"},
      {123456789, "BEST3.", "1E8"},    {-123456789, "BEST2.", "**"}, {0, "DATE9.", "01JAN1960"},
      {19067, "DATE9.", "15MAR2012"}, {19067, "DATE7.", "15MAR12"}, {19067, "DATE5.", "15MAR"},
      {19067, "DATE11.", "15-MAR-2012"}, {-1, "DATE9.", "31DEC1959"}, {1e9, "DATE9.", "*********"},
      {missing::standard, "DATE9.", "        ."}, {37800, "TIME8.", "10:30:00"}, {37800, "TIME5.", "10:30"},
      {-37800, "TIME9.", "-10:30:00"}, {37800.25, "TIME11.2", "10:30:00.25"}, {59.999, "TIME8.", " 0:01:00"},
      {1647426600, "DATETIME16.", "15MAR12:10:30:00"}, {1647426600, "DATETIME18.", "15MAR2012:10:30:00"},
      {1647426600, "DATETIME7.", "15MAR12"},
      {1647389194, "DATETIME18.", "15MAR2012:00:06:34"}, {1647389194, "DATETIME16.", "15MAR12:00:06:34"},
      {12346, "E10.", " 1.235E+04"}, {-12346, "E10.", "-1.235E+04"}, {12345, "E7.", "  1E+04"},
      {0.5, "E12.", " 5.00000E-01"}, {1e300, "E7.", " 1E+300"}, {A, "E8.", "       A"},
      {255, "HEX8.", "000000FF"}, {255.9, "HEX2.", "FF"}, {256, "HEX2.", "**"}, {-1, "HEX4.", "FFFF"},
      {-1, "HEX16.", "FFFFFFFFFFFFFFFF"}, {-32769, "HEX4.", "****"}, {1e30, "HEX16.", "****************"},
      // Date-times on a 12-hour clock, by width; sizes in their largest unit.
      {1647426600, "MDYAMPM19.", "03/15/2012 10:30 AM"}, {1647426600 + 3 * 3600, "MDYAMPM.", "03/15/2012 01:30 PM"},
      {1647388800, "MDYAMPM17.", "03/15/12 12:00 AM"}, {1647432000, "MDYAMPM21.", "  03/15/2012 12:00 PM"},
      {1647426600, "MDYAMPM8.", "03/15/12"}, {1e12, "MDYAMPM19.", "*******************"},
      {0, "SIZEKMG8.", "      0B"}, {512, "SIZEKMG8.", "    512B"}, {1536, "SIZEKMG8.", "   1.5KB"},
      {12 * 1024 + 100, "SIZEKMG8.", "    12KB"}, {3.0 * 1024 * 1024, "SIZEKMG8.", "   3.0MB"},
      {1536, "SIZEKMG4.", " 2KB"}, {1023, "SIZEKMG4.", "****"}, {-1, "SIZEKMG6.", "******"},
      // Probabilities: below 10^-decimals only the bound shows.
      {0.0123, "PVALUE6.", "0.0123"}, {0.00003, "PVALUE6.", "<.0001"}, {0.00003, "PVALUE8.", " <0.0001"},
      {0.5, "PVALUE6.2", "  0.50"}, {0.004, "PVALUE5.2", "<0.01"}, {0.25, "PVALUE5.", ".2500"},
  };
  for (const auto& c : cases) {
    std::string out;
    // A field full of asterisks is a normal result, so the overflow rows expect status 0 like the
    // others.
    EXPECT_EQ(platform::put_number(c.value, c.format, out), 0u) << c.format;
    EXPECT_EQ(out, c.shown) << c.value << " " << c.format;
  }
}

TEST_F(formats, input_informats) {
  const double M = missing::standard;
  // The informat's decimals apply only when the text has no point of its own: "1234" under 6.2 is
  // 1234 / 100 = 12.34, but "12.3" stays 12.3. The width limits what is read, so "12345678" under
  // 4. gives 1234. Two-digit years land in 1960 for 60, 2012 for 12 and 2019 for 19. Blank text
  // and a lone period are valid missing values, while 29FEB1900 is refused because 1900 was not a
  // leap year.
  struct {
    const char *text, *informat;
    double value;
    status_t status;
  } cases[] = {
      {"  12.5 ", "8.", 12.5, 0},        {"1234", "6.2", 12.34, 0},      {"12.3", "6.2", 12.3, 0},
      {"-7", "4.", -7, 0},               {"1e3", "8.", 1000, 0},          {".", "4.", M, 0},
      {"", "4.", M, 0},                  {"12abc", "8.", M, FMT_INVALID_DATA},
      {"12345678", "4.", 1234, 0},       {"15MAR2012", "DATE9.", 19067, 0}, {"15mar12", "DATE7.", 19067, 0},
      {"1-JAN-60", "DATE9.", 0, 0},      {"31DEC19", "DATE7.", 21914, 0}, {"30FEB2000", "DATE9.", M, FMT_INVALID_DATA},
      {"29FEB1900", "DATE9.", M, FMT_INVALID_DATA}, {"15XYZ2012", "DATE9.", M, FMT_INVALID_DATA},
      {"10:30", "TIME8.", 37800, 0},     {"10:30:15.5", "TIME10.", 37815.5, 0}, {"-1:00", "TIME8.", -3600, 0},
      {"10:61", "TIME8.", M, FMT_INVALID_DATA}, {"15MAR2012:10:30:00", "DATETIME18.", 1647426600, 0},
      {"15MAR12 10:30", "DATETIME18.", 1647426600, 0},
  };
  for (const auto& c : cases) {
    // Starting from 0 lets the M rows show that a missing value is really stored, even when the
    // status is FMT_INVALID_DATA.
    double v = 0;
    EXPECT_EQ(platform::input_number(c.text, c.informat, v), c.status) << c.text << " " << c.informat;
    EXPECT_EQ(missing::compare(v, c.value), 0) << c.text << " " << c.informat << " got " << v;
  }
  double v;
  // A period followed by a letter reads as the missing value of that letter, which is a success
  // and not bad data.
  EXPECT_EQ(platform::input_number(".B", "4.", v), 0u);
  EXPECT_EQ(missing::letter(v), 'B');
}

TEST_F(formats, xfrname_descriptors_and_xffmt_requests) {
  name_descriptor d{};
  const void* h = nullptr;
  // The lower-case name finds the format too, and the length is passed apart from the text. An
  // unknown name gives FMT_NOT_FOUND, whereas an unknown kind or a null name is a bad request.
  EXPECT_EQ(host::xfrname(nullptr, "date", 4, NAME_FORMAT, &d, &h), 0u);
  EXPECT_EQ(d.minimum_width, 5);
  EXPECT_EQ(d.maximum_width, 11);
  EXPECT_EQ(d.default_width, 7);
  EXPECT_EQ(host::xfrname(nullptr, "NOSUCH", 6, NAME_FORMAT, &d, &h), FMT_NOT_FOUND);
  EXPECT_EQ(host::xfrname(nullptr, "DATE", 4, 99, &d, &h), FMT_BAD_REQUEST);
  EXPECT_EQ(host::xfrname(nullptr, nullptr, 4, NAME_FORMAT, &d, &h), FMT_BAD_REQUEST);

  // $w. on a text: truncated or blank-padded to the width.
  ASSERT_EQ(host::xfrname(nullptr, "$", 1, NAME_FORMAT, &d, &h), 0u);
  char out[8];
  format_request_block q{};
  q.width = 5;
  q.value = "abcdefg";
  q.value_length = 7;
  q.output = out;
  q.output_capacity = 8;
  ASSERT_EQ(host::xffmt(&q, h), 0u);
  // The text is rebuilt from output_length because out is never initialised, so nothing guarantees
  // a NUL after the five characters.
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(q.output_length)), "abcde");
  // Only the first two characters of the same text count now, so three blanks fill the field up to
  // width 5.
  q.value_length = 2;
  ASSERT_EQ(host::xffmt(&q, h), 0u);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(q.output_length)), "ab   ");

  // Requests the format cannot serve never write past the output.
  q.output_capacity = 4;
  // A width of 5 needs five bytes of output; with a capacity of 4 the request is refused instead
  // of being cut short.
  EXPECT_EQ(host::xffmt(&q, h), FMT_BAD_REQUEST);
  // Capacity, and later width, return to good values before the next field is spoiled, so that an
  // earlier fault does not cause the next refusal.
  q.output_capacity = 8;
  q.width = 40000;
  EXPECT_EQ(host::xffmt(&q, h), FMT_BAD_REQUEST);
  q.width = 5;
  q.value_length = -1;
  EXPECT_EQ(host::xffmt(&q, h), FMT_BAD_REQUEST);
  EXPECT_EQ(host::xffmt(&q, &d), FMT_BAD_REQUEST);  // not a handle
  EXPECT_EQ(host::xffmt(nullptr, h), FMT_BAD_REQUEST);

  // A numeric informat writes the double at the output.
  ASSERT_EQ(host::xfrname(nullptr, "DATE", 4, NAME_INFORMAT, &d, &h), 0u);
  double v = 0;
  format_request_block in{};
  in.width = 9;
  in.value = "15MAR2012";
  in.value_length = 9;
  in.output = &v;
  // The capacity must cover a whole double: 8 bytes succeed below and 4 are refused, whatever the
  // width of the text read.
  in.output_capacity = 8;
  ASSERT_EQ(host::xffmt(&in, h), 0u);
  EXPECT_EQ(v, 19067);
  in.output_capacity = 4;
  EXPECT_EQ(host::xffmt(&in, h), FMT_BAD_REQUEST);

  std::string name;
  std::int32_t w, dd;
  // The name comes back in upper case with width and decimals split off. The period is required,
  // which is why "DATE9" fails, and only digits may follow it, which is why "9.x" fails.
  EXPECT_EQ(platform::parse_format_spec("datetime20.3", name, w, dd), 0u);
  EXPECT_EQ(name, "DATETIME");
  EXPECT_EQ(w, 20);
  EXPECT_EQ(dd, 3);
  EXPECT_EQ(platform::parse_format_spec("DATE9", name, w, dd), ST_BAD_NAME);
  EXPECT_EQ(platform::parse_format_spec("9.x", name, w, dd), ST_BAD_NAME);
}

TEST_F(formats, xfxbpn_formats_numbers_through_output_formats_only) {
  name_descriptor d{};
  const void* date = nullptr;
  const void* text = nullptr;
  const void* informat = nullptr;
  ASSERT_EQ(host::xfrname(nullptr, "DATE", 4, NAME_FORMAT, &d, &date), 0u);
  ASSERT_EQ(host::xfrname(nullptr, "$", 1, NAME_FORMAT, &d, &text), 0u);
  ASSERT_EQ(host::xfrname(nullptr, "DATE", 4, NAME_INFORMAT, &d, &informat), 0u);
  double value = 19067;
  char out[16];
  format_request_block q{};
  q.width = 9;
  q.value = &value;
  q.value_length = 8;
  q.output = out;
  q.output_capacity = sizeof out;
  ASSERT_EQ(host::xfxbpn(&q, date), 0u);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(q.output_length)), "15MAR2012");
  // Each row spoils one thing in the request that has just succeeded: a character format, an
  // informat, a value length that is not that of a double, or no handle.
  struct refused {
    const void* handle;
    std::int32_t value_length;
  };
  for (const refused& r : {refused{text, 8}, refused{informat, 8}, refused{date, 4}, refused{nullptr, 8}}) {
    q.value_length = r.value_length;
    EXPECT_EQ(host::xfxbpn(&q, r.handle), FMT_BAD_REQUEST);
  }
}

TEST_F(formats, today_is_a_plausible_date) {
  double t = host::ztoday();
  // The result depends on the clock of the machine, so only a lower bound can be checked.
  EXPECT_GT(t, platform::days_from_date(2024, 1, 1));
  std::int64_t y;
  unsigned m, d;
  // This conversion and days_from_date are inverses: day 19067 is 15 March 2012, and 1 January
  // 1960 is day 0.
  platform::date_from_days(19067, y, m, d);
  EXPECT_EQ(y, 2012);
  EXPECT_EQ(m, 3u);
  EXPECT_EQ(d, 15u);
  EXPECT_EQ(platform::days_from_date(1960, 1, 1), 0);
}

// Numbers without a format, by their decimals: fixed point, scientific
// (negative decimals), best fit (99); anything else is refused.
TEST_F(formats, zfmt_formats_by_decimals_and_zfmtw_sizes_the_field) {
  // No handle is involved, since decimals alone picks the notation. In scientific form the width
  // can still reduce the decimals: -31415.9 with -3 would need the ten characters of -3.142E+04,
  // so width 9 shows -3.14E+04.
  struct {
    double value;
    std::int32_t width, decimals;
    const char* shown;
  } cases[] = {
      {3.14159, 8, 2, "    3.14"}, {3.14159, 12, -2, "    3.14E+00"}, {-31415.9, 9, -3, "-3.14E+04"},
      {1.0 / 3, 8, 99, "0.333333"}, {123456, 4, 0, "****"},           {missing::standard, 3, 2, "  ."},
      {42, 0, 0, "          42"},  // width 0: 12
  };
  for (const auto& c : cases) {
    char out[40];
    format_request_block q{};
    q.width = c.width;
    q.decimals = c.decimals;
    q.value = &c.value;
    q.value_length = 8;
    q.output = out;
    q.output_capacity = sizeof out;
    ASSERT_EQ(host::zfmt(&q), 0u) << c.value;
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(q.output_length)), c.shown) << c.value;
  }
  double v = 1;
  char out[8];
  format_request_block q{};
  q.value = &v;
  q.value_length = 8;
  q.output = out;
  q.output_capacity = 8;
  q.width = 8;
  // 50 lies between the fixed-point range and the special value 99. Width and capacity agree here,
  // so the decimals alone cause the refusal.
  q.decimals = 50;
  EXPECT_EQ(host::zfmt(&q), FMT_BAD_REQUEST);
  q.decimals = 2;
  q.width = 9;  // wider than the output
  EXPECT_EQ(host::zfmt(&q), FMT_BAD_REQUEST);
  EXPECT_EQ(host::zfmt(nullptr), FMT_BAD_REQUEST);

  // Starting at -1 makes it visible that zfmtw writes the decimals it settled on.
  std::int32_t d = -1;
  EXPECT_EQ(host::zfmtw(-3.14159, 3, &d), 6);  // -3.142
  EXPECT_EQ(d, 3);
  // 1e25 has 26 digits before the point, so a field of 32 leaves room for the point and 5 decimals
  // out of the 20 asked for.
  EXPECT_EQ(host::zfmtw(1e25, 20, &d), 32);  // fewer decimals until the field can hold it
  EXPECT_EQ(d, 5);
  EXPECT_EQ(host::zfmtw(missing::standard, 4, &d), 1);
  EXPECT_EQ(d, 0);
}

TEST_F(formats, format_references_name_formats_without_a_lookup) {
  // A reference is a positive multiple of 100 that format_reference_handle turns into a handle, so
  // xffmt can be called without xfrname.
  const std::int32_t e = platform::format_reference("E"), hex = platform::format_reference("HEX");
  ASSERT_GT(e, 0);
  EXPECT_EQ(e % 100, 0);
  char name[33] = {};
  ASSERT_EQ(host::xfrshow(nullptr, format_reference_handle(hex), name), 0u);
  // The name fills 32 characters with trailing blanks; the 33rd byte of the buffer stays zero.
  EXPECT_EQ(std::string(name, 32), "HEX" + std::string(29, ' '));
  double v = 4096;
  char out[16];
  format_request_block q{};
  q.width = 6;
  q.value = &v;
  q.value_length = 8;
  q.output = out;
  q.output_capacity = sizeof out;
  ASSERT_EQ(host::xffmt(&q, format_reference_handle(hex)), 0u);
  // 4096 is hexadecimal 1000, padded with zeros to the width of 6.
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(q.output_length)), "001000");
  q.width = 10;
  q.decimals = 99;  // brought into the format's range
  ASSERT_EQ(host::xffmt(&q, format_reference_handle(e)), 0u);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(q.output_length)), " 4.096E+03");
  // 1 and 150 are not multiples of 100; 9900 is one, but no format stands behind it.
  for (std::int32_t bad : {1, 150, 100 * 99})
    EXPECT_EQ(host::xffmt(&q, format_reference_handle(bad)), FMT_BAD_REQUEST) << bad;
}

TEST_F(formats, wzfmhc_writes_two_digits_per_byte_in_memory_order) {
  const unsigned char bytes[] = {0x00, 0x1F, 0xA0, 0xFF};
  // The ninth byte stays zero, so the eight digits of four bytes can be compared as a C string.
  char digits[9] = {};
  ASSERT_EQ(host::wzfmhc(bytes, 4, digits), 0u);
  EXPECT_STREQ(digits, "001FA0FF");
  // A length of zero succeeds without touching the output, so even a null output is accepted. A
  // null source is refused once there are bytes to read.
  EXPECT_EQ(host::wzfmhc(bytes, 0, nullptr), 0u);
  EXPECT_EQ(host::wzfmhc(nullptr, 2, digits), FMT_BAD_REQUEST);
  EXPECT_EQ(host::wzfmhc(bytes, -1, digits), FMT_BAD_REQUEST);
}
