// Text and numbers of the stand-in host (host/kernel_text.h).
//
// The stand-in host's services for stored WHERE tree streams.
//
// Transport forms (the host's choice, fixed here for writing and reading):
// - integer: 4 bytes, most significant byte first (two's complement);
// - double: the 8 bytes of the IEEE 754 value, most significant byte first;
// - characters: one byte each, unchanged (the stand-in's sessions and its
//   stored character form are both byte texts).
// System identification: "LINUX   " and "X86_64  ".
// Transcoders: between UTF-8 (20) and each of Latin-1 (19), Windows Latin-1
// (24) and ASCII (1); there is no direct transcoder between two of the
// single-byte encodings, so such texts travel through UTF-8.
// The protection service for table option values leaves them unchanged.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "host/formats.h"
#include "host/kernel_environment.h"
#include "host/kernel_text.h"
#include "host/missing.h"
#include "host/status.h"
#include "host/supervisor_options.h"
#include "host/transcoding.h"
#include "host/types.h"
#include "platform/host.h"
#include "platform/kernel/kernel_text.h"
#include "platform/services/results_window.h"

namespace platform {

namespace {

// Turns numbers and text into other forms for the host: big-endian bytes, hex digits, transcoded
// text, parsed numbers, column widths and sort keys. The installers at the end of each section
// place these functions in host slots, and most of them work on the caller's buffers alone. The
// exceptions keep state in host areas: a count of open transcoders, a replaceable clock and the
// encoding mode of the results window. A transcoder is obtained from wztrcrt_impl, used by
// wztrcnv_impl and returned through wztrdel_impl, and the leak check reports a count that does not
// come back to zero.
constexpr status_t ST_TRANSCODE_UNMAPPABLE = 0x803FE808;  // a character the target cannot hold
constexpr status_t ST_NO_TRANSCODER = 0x803FE809;         // no transcoder between the encodings
constexpr status_t ST_BAD_HEX = 0x803FE80A;               // a character that is not a hex digit

struct tree_stream_state {
  // Atomic because transcoders are opened and released without a mutex.
  std::atomic<int> open_transcoders{0};
};

status_t wzctint_impl(std::int32_t value, std::uint8_t* out) {
  // Shifting the unsigned copy gives the two's complement bytes whatever the sign: -2 is written
  // as FF FF FF FE.
  auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  return ST_OK;
}

status_t wzrtint_impl(const std::uint8_t* in, std::int32_t* value) {
  std::uint32_t v = 0;
  // Each step moves the earlier bytes up by eight bits, so the first byte read ends as the most
  // significant and the result does not depend on the processor's byte order.
  for (int i = 0; i < 4; ++i) v = (v << 8) | in[i];
  *value = static_cast<std::int32_t>(v);
  return ST_OK;
}

status_t wzctdbl_impl(double value, std::uint8_t* out) {
  std::uint64_t v;
  // memcpy reaches the bits of the double without breaking the aliasing rules; the shifts below
  // then fix the byte order.
  std::memcpy(&v, &value, sizeof v);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return ST_OK;
}

status_t wzrtdbl_impl(const std::uint8_t* in, double* value) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  std::memcpy(value, &v, sizeof v);
  return ST_OK;
}

// Serves four slots, the character conversions in both directions, because both forms are the same
// bytes. memmove permits overlapping buffers, and a zero length leaves both pointers untouched.
status_t copy_chars(const char* in, std::int32_t length, char* out) {
  if (length < 0) return ST_BAD_ARGUMENT;
  if (length > 0) std::memmove(out, in, static_cast<std::size_t>(length));
  return ST_OK;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The count is of bytes produced, so twice as many digits are read: "4F" with count 1 gives 4 * 16
// + 15 = 79. On a bad digit the bytes already converted stay in the output.
status_t wzifmhc_impl(const char* digits, std::int32_t count, void* bytes) {
  if (count < 0) return ST_BAD_ARGUMENT;
  auto* out = static_cast<std::uint8_t*>(bytes);
  for (std::int32_t i = 0; i < count; ++i) {
    int hi = hex_value(digits[2 * i]), lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return ST_BAD_HEX;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return ST_OK;
}

// Characters 0x80-0x9F of Windows Latin-1 (0: unassigned).
constexpr char16_t windows_high[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                       0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// A single-byte encoding's character as a code point, or -1 when unassigned.
long to_code_point(std::int32_t encoding, std::uint8_t c) {
  if (c < 0x80) return c;
  if (encoding == 1) return -1;
  // Only 0x80-0x9F differ from Latin-1, so the table covers just those: 0x80 becomes 0x20AC, while
  // 0x81 has a zero entry and answers -1. From 0xA0 on, the byte is its own code point.
  if (encoding == 24 && c < 0xA0) return windows_high[c - 0x80] == 0 ? -1 : windows_high[c - 0x80];
  return c;
}

// A code point as a single-byte encoding's character, or -1.
int from_code_point(std::int32_t encoding, unsigned long cp) {
  if (cp < 0x80) return static_cast<int>(cp);
  if (encoding == 1) return -1;
  if (encoding == 24) {
    // The reverse of the table lookup in to_code_point: 0x20AC is found at index 0 and answers
    // 0x80.
    for (int i = 0; i < 32; ++i)
      if (windows_high[i] != 0 && windows_high[i] == cp) return 0x80 + i;
    // Code points 0x80-0x9F have no byte in this encoding. Without this test the last line would
    // pass 0x80 through as a byte, which reads back as 0x20AC.
    if (cp >= 0x80 && cp < 0xA0) return -1;
  }
  return cp <= 0xFF ? static_cast<int>(cp) : -1;
}

struct transcoder {
  std::int32_t from, to;
};
// The three tables run in parallel: index i names one encoding here and its two directions below.
// Handles point into these static entries, so opening a transcoder allocates nothing.
constexpr std::int32_t single_byte[] = {1, 19, 24};
const transcoder to_utf8[] = {{1, 20}, {19, 20}, {24, 20}};
const transcoder from_utf8[] = {{20, 1}, {20, 19}, {20, 24}};

status_t wztrcrt_impl(std::int32_t from, std::int32_t to, void** handle) {
  *handle = nullptr;
  // Equal encodings succeed with a null handle and are not counted. wztrcnv_impl refuses a null
  // handle, so the caller has to copy such text itself.
  if (from == to) return ST_OK;
  for (int i = 0; i < 3; ++i) {
    const transcoder* t = nullptr;
    if (from == single_byte[i] && to == ::host::ENCODING_UTF8) t = &to_utf8[i];
    if (to == single_byte[i] && from == ::host::ENCODING_UTF8) t = &from_utf8[i];
    if (t != nullptr) {
      *handle = const_cast<transcoder*>(t);
      // Matched by the decrement in wztrdel_impl; each handle that is not null must be released
      // once.
      ++host::current().area<tree_stream_state>().open_transcoders;
      return ST_OK;
    }
  }
  return ST_NO_TRANSCODER;
}

// The output length is stored only on success. After a failure the buffer may already hold
// converted characters, perhaps ending within a multi-byte one.
status_t wztrcnv_impl(void* handle, const char* in, std::int32_t length, char* out, std::int32_t capacity,
                      std::int32_t* out_length) {
  if (handle == nullptr || length < 0 || capacity < 0) return ST_BAD_ARGUMENT;
  const auto* t = static_cast<const transcoder*>(handle);
  const auto* p = reinterpret_cast<const std::uint8_t*>(in);
  auto* o = reinterpret_cast<std::uint8_t*>(out);
  std::int32_t n = 0;
  auto put = [&](std::uint8_t b) {
    // Checked before each byte, so nothing is written past the capacity even in the middle of a
    // character.
    if (n >= capacity) return false;
    o[n++] = b;
    return true;
  };
  if (t->to == ::host::ENCODING_UTF8) {
    for (std::int32_t i = 0; i < length; ++i) {
      long cp = to_code_point(t->from, p[i]);
      if (cp < 0) return ST_TRANSCODE_UNMAPPABLE;
      // One, two or three bytes suffice, since no single-byte character here lies above 0xFFFF.
      // For example 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
      bool ok = cp < 0x80    ? put(static_cast<std::uint8_t>(cp))
                : cp < 0x800 ? put(static_cast<std::uint8_t>(0xC0 | (cp >> 6))) &&
                                   put(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)))
                             : put(static_cast<std::uint8_t>(0xE0 | (cp >> 12))) &&
                                   put(static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F))) &&
                                   put(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
      if (!ok) return ::host::ST_TRANSCODE_SHORT;
    }
  } else {
    for (std::int32_t i = 0; i < length;) {
      unsigned long cp;
      std::uint8_t b = p[i];
      // The lead byte's high bits tell how many continuation bytes follow; a stray continuation
      // byte matches no pattern and gives -1.
      int extra = b < 0x80             ? 0
                  : (b & 0xE0) == 0xC0 ? 1
                  : (b & 0xF0) == 0xE0 ? 2
                  : (b & 0xF8) == 0xF0 ? 3
                                       : -1;
      // A sequence cut off by the end of the input is refused before it is read: for E2 82 at the
      // end, 2 bytes remain and 2 extra are needed, so 2 <= 2 fails the text.
      if (extra < 0 || length - i <= extra) return ST_TRANSCODE_UNMAPPABLE;
      // The mask keeps the lead byte's payload: 0x1F for one extra byte, 0x0F for two and 0x07 for
      // three.
      cp = extra == 0 ? b : b & (0x3F >> extra);
      for (int k = 1; k <= extra; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) return ST_TRANSCODE_UNMAPPABLE;
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
      i += extra + 1;
      int c = from_code_point(t->to, cp);
      if (c < 0) return ST_TRANSCODE_UNMAPPABLE;
      if (!put(static_cast<std::uint8_t>(c))) return ::host::ST_TRANSCODE_SHORT;
    }
  }
  *out_length = n;
  return ST_OK;
}

status_t wztrdel_impl(void* handle) {
  // A null handle was never counted by wztrcrt_impl, so it must not lower the count.
  if (handle != nullptr) --host::current().area<tree_stream_state>().open_transcoders;
  return ST_OK;
}

// Blanks at both ends are ignored, and a lone period answers a missing value. The result is set to
// 0 before the text is looked at, so a refused text leaves 0 behind.
status_t xfxin_impl(const char* text, std::int32_t length, double* value_out) {
  if (value_out == nullptr) return ST_BAD_ITEM;
  *value_out = 0;
  if (text == nullptr || length <= 0) return ST_BAD_ITEM;
  while (length > 0 && text[0] == ' ') ++text, --length;
  while (length > 0 && text[length - 1] == ' ') --length;
  // The limit of 64 applies after trimming and leaves room for the terminator strtod needs in the
  // 65-byte buffer.
  if (length == 0 || length > 64) return ST_BAD_ITEM;
  if (length == 1 && text[0] == '.') {
    *value_out = missing::of_code(2);
    return ST_OK;
  }
  char buffer[65];
  std::memcpy(buffer, text, static_cast<std::size_t>(length));
  buffer[length] = 0;
  // Decimal numbers only, with an optional sign and exponent.
  for (std::int32_t i = 0; i < length; ++i) {
    // strtod would also take hexadecimal numbers, "inf" and "nan"; this filter keeps them out.
    char c = buffer[i];
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return ST_BAD_ITEM;
  }
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(buffer, &end);
  // The end pointer catches text that passes the filter but is no single number, such as "1.2.3",
  // where strtod stops after "1.2". The range test refuses values like 1e999.
  if (end != buffer + length || errno == ERANGE || !std::isfinite(v)) return ST_BAD_ITEM;
  *value_out = v;
  return ST_OK;
}

// The counterpart of wzifmhc_impl. It writes two uppercase digits per byte and no terminator, so
// the output needs room for 2 * length characters: byte 0xAF gives "AF".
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

void wzstrup_impl(char* text, std::int32_t length) {
  if (text == nullptr) return;
  const std::uint8_t* table = host::current().gcb().upper_case;
  for (std::int32_t i = 0; i < length; ++i) {
    auto b = static_cast<std::uint8_t>(text[i]);
    // The host's table decides for every byte value when there is one; otherwise only a-z change.
    // The unsigned index keeps bytes from 0x80 up from becoming negative offsets.
    text[i] = table != nullptr ? static_cast<char>(table[b]) : (b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : text[i]);
  }
}

// Uses no host table, unlike wzstrup_impl: only A-Z change, and bytes from 0x80 up stay as they
// are.
void wzstrlo_impl(char* text, std::int32_t length) {
  if (text == nullptr) return;
  for (std::int32_t i = 0; i < length; ++i)
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] + 32);
}

// Reads an optional sign and decimal digits at the start of the text; the
// value saturates at the int32 limits. Answers the characters used, 0 (value
// untouched) when no digit is there.
std::int32_t wzrlchr(const char* text, std::int32_t length, std::int32_t* value) {
  if (text == nullptr || length <= 0) return 0;
  std::int32_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    ++i;
  }
  const std::int32_t first_digit = i;
  std::int64_t v = 0;
  // Accumulation stops once the value is beyond the int32 range, which keeps the 64-bit sum from
  // overflowing, but the digits are still consumed. "99999999999" therefore answers 11 characters
  // used and the value 2147483647.
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
    if (v <= 0x80000000LL) v = v * 10 + (text[i] - '0');
  if (i == first_digit) return 0;
  // The sign is applied before clamping, so "-2147483648" is kept exactly while the same digits
  // without the sign become 2147483647.
  if (negative) v = -v;
  if (v > 0x7fffffffLL) v = 0x7fffffffLL;
  if (v < -0x80000000LL) v = -0x80000000LL;
  if (value != nullptr) *value = static_cast<std::int32_t>(v);
  return i;
}

// The portable form of a double: its IEEE 754 bits, most significant byte
// first.
status_t wzcedbl(double value, std::uint8_t* buffer, std::int32_t length, std::int32_t /*mode*/) {
  // Same layout as wzctdbl_impl, but the buffer is checked first and nothing is written when it
  // holds fewer than 8 bytes.
  if (buffer == nullptr || length < 8) return ST_FIELD_OVERFLOW;
  auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) buffer[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  return ST_OK;
}

std::int32_t wzrftrc_impl(const void* stored, std::int32_t n, double* value) {
  std::uint8_t bytes[8] = {};
  n = std::clamp(n, 0, 8);
  // Rebuilds a double stored with its low-order bytes cut off. On a little-endian processor the
  // significant bytes come last, so the stored ones go to the end and zeros fill the front: the
  // two bytes F0 3F give 1.0.
  std::memcpy(bytes + (8 - n), stored, static_cast<std::size_t>(n));
  std::memcpy(value, bytes, sizeof bytes);
  return 0;
}

std::uint32_t wztxdotr() { return 0; }

std::int32_t wztxdqis() {
  auto& s = host::current().area<results_window_state>();
  std::lock_guard<std::mutex> g(s.lock);
  return s.encoding_mode;
}

// Seconds from the start of 1960 to the start of 1970.
constexpr double EPOCH_SHIFT = 315619200.0;

// The clock behind wzdttme; empty: the real clock.
struct clock_state {
  std::mutex lock;
  std::function<double()> clock;
};

status_t wzdttme(double* now) {
  if (now == nullptr) return ST_BAD_ITEM;
  auto& s = host::current().area<clock_state>();
  std::function<double()> clock;
  {
    // The function is copied under the mutex and called after it is released, so a slow clock
    // blocks nobody and one that calls set_clock does not deadlock.
    std::lock_guard<std::mutex> g(s.lock);
    clock = s.clock;
  }
  if (clock) {
    *now = clock();
  } else {
    // The system clock counts from 1970; the shift is 3653 days of 86400 seconds, three of them
    // leap days. A replacement clock gets no shift and must count from 1960 itself.
    auto t = std::chrono::system_clock::now().time_since_epoch();
    *now = std::chrono::duration<double>(t).count() + EPOCH_SHIFT;
  }
  return ST_OK;
}

installer install_tree_stream_host([](host& h) {
  h.set<::host::wzctint_slot>(&wzctint_impl);
  h.set<::host::wzrtint_slot>(&wzrtint_impl);
  h.set<::host::wzctdbl_slot>(&wzctdbl_impl);
  h.set<::host::wzrtdbl_slot>(&wzrtdbl_impl);
  h.set<::host::wzctchr_slot>(&copy_chars);
  h.set<::host::wzrtchr_slot>(&copy_chars);
  h.set<::host::wzsxcch_slot>(&copy_chars);
  h.set<::host::wzsxrch_slot>(&copy_chars);
  h.set<::host::wzifmhc_slot>(&wzifmhc_impl);
  h.set<::host::wztrcrt_slot>(&wztrcrt_impl);
  h.set<::host::wztrcnv_slot>(&wztrcnv_impl);
  h.set<::host::wztrdel_slot>(&wztrdel_impl);
  h.set<::host::xfxin_slot>(&xfxin_impl);
  h.set<::host::wzfmhc_slot>(&wzfmhc_impl);
  h.set<::host::wzstrup_slot>(&wzstrup_impl);
  h.set<::host::wzstrlo_slot>(&wzstrlo_impl);
  h.set<::host::wzrlchr_slot>(&wzrlchr);
  h.set<::host::wzcedbl_slot>(&wzcedbl);
  h.set<::host::wzrftrc_slot>(&wzrftrc_impl);
  h.set<::host::wztxdotr_slot>(&wztxdotr);
  h.set<::host::wztxdqis_slot>(&wztxdqis);
  h.set<::host::wzdttme_slot>(&wzdttme);
});

leak_check check_transcoders([](host& h, std::vector<std::string>& found) {
  // Any difference from zero is reported, so a handle released twice shows up as a negative count.
  int n = h.area<tree_stream_state>().open_transcoders.load();
  if (n != 0) found.push_back(std::to_string(n) + " text transcoders not released");
});

}  // namespace

// Host services of the data objects (kernel table 0, slots 416-431): the
// numeric formatting decisions behind best column widths.
namespace {

bool missing_value(double v) { return (std::bit_cast<std::uint64_t>(v) >> 48) == 0xFFFF; }

std::int32_t integer_digits(double magnitude) {
  // Written as a negated comparison so that NaN also answers 1. Values below 1 count the zero
  // before the decimal point; 250 has a logarithm of about 2.4 and gives 3 digits.
  if (!(magnitude >= 1.0)) return 1;
  return static_cast<std::int32_t>(std::floor(std::log10(magnitude))) + 1;
}

// The running width and decimals only grow, so a column can be fed in several calls; the caller
// sets their starting values. Missing and non-finite values leave both untouched, and the width
// argument acts as a minimum once a value counts.
std::int32_t zfmtv(const double* values, std::int32_t count, std::int32_t decimals, std::int32_t width,
                   std::int32_t* running_width, std::int32_t* running_decimals) {
  if (values == nullptr || running_width == nullptr || running_decimals == nullptr) return 0;
  const std::int32_t most = decimals < 0 ? 9 : std::min(decimals, 9);
  for (std::int32_t i = 0; i < count; ++i) {
    double v = values[i];
    if (missing_value(v) || !std::isfinite(v)) continue;
    double a = std::fabs(v);
    std::int32_t k = 0;
    double scale = 1.0;
    // Looks for the fewest decimals that represent the value. The tolerance grows with the value
    // and absorbs binary noise, so 0.1 + 0.2 needs one decimal rather than all nine.
    while (k < most && std::fabs(a * scale - std::round(a * scale)) > 1e-9 * std::max(1.0, a * scale)) {
      ++k;
      scale *= 10.0;
    }
    // Rounding first makes 9.9999999999 count as 10, with two digits. For -12.25 the search ends
    // at k = 2, and the width is 2 digits, 1 for the sign and 3 for the point and decimals, 6 in
    // all.
    std::int32_t need = integer_digits(std::round(a * scale) / scale) + (v < 0 ? 1 : 0) + (k > 0 ? k + 1 : 0);
    *running_width = std::max({*running_width, need, width});
    *running_decimals = std::max(*running_decimals, k);
  }
  return 0;
}

// Zero or more is the number of decimals that fit beside the integer part and the point: 123.4 in
// width 8 gives 8 - 3 - 1 = 4. A negative answer means the integer part itself does not fit; the
// lower bound of 1 keeps it from becoming 0.
std::int32_t zpfmt(double value, std::int32_t width) {
  std::int32_t digits = integer_digits(std::fabs(value)) + (value < 0 ? 1 : 0);
  if (digits > width) return -std::max(width - 7, 1);
  return std::max(width - digits - 1, 0);
}

installer install_data_object_host([](host& h) {
  h.set<::host::zfmtv_slot>(&zfmtv);
  h.set<::host::zpfmt_slot>(&zpfmt);
});

}  // namespace

// xhqtrl of the stand-in: token positions are kept as line * 256 + column
// already, so the conversion answers the position unchanged.
namespace {

std::int32_t xhqtrl(void*, std::int32_t position) { return position; }

installer install_statement_positions([](host& h) { h.set<::host::xhqtrl_slot>(&xhqtrl); });

}  // namespace

// wzcsdbl of the stand-in: a double as a byte-comparable sort key.
namespace {

void wzcsdbl(void* key) {
  std::uint64_t bits;
  std::memcpy(&bits, key, 8);
  // Negative numbers have all bits inverted, so larger magnitudes sort lower; the others get the
  // top bit set and sort above them. -2.0 starts 3F FF, -1.0 starts 40 0F and 1.0 starts BF F0.
  bits = (bits >> 63) != 0 ? ~bits : bits | (1ull << 63);
  auto* out = static_cast<std::uint8_t*>(key);
  // The key replaces the double in place, most significant byte first, so that a plain byte
  // comparison gives numeric order.
  for (int i = 7; i >= 0; --i, bits >>= 8) out[i] = static_cast<std::uint8_t>(bits);
}

installer install_sort_keys([](host& h) { h.set<::host::wzcsdbl_slot>(&wzcsdbl); });

}  // namespace

// An empty function brings the real clock back. The mutex is the one wzdttme copies under, so a
// reader gets either the old clock or the new one whole.
void set_clock(host& h, std::function<double()> clock) {
  auto& s = h.area<clock_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.clock = std::move(clock);
}

}  // namespace platform
