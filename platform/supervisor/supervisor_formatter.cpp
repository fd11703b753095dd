// The host's text formatter (supervisor table 30, host/supervisor_formats.h):
// a printf-like formatter into a caller's buffer, with the host's own
// directives for counted texts (%*s) and blank-padded fields (%Nb, %*b).
// Numbers go through the C library's conversions, so a directive such as
// "%.*e" gives the same digits as it does there.
//
// One formatter serves both of its entries, ypsstr and ypsnstr.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/supervisor_formats.h"
#include "platform/host.h"

namespace platform {

namespace {

// A number field's spec is at most "%" flags width "." precision "l" and
// the conversion; widths and precisions are bounded so the field stays
// small.
constexpr std::int32_t FIELD_MAX = 512;

std::int32_t bounded(std::int32_t v) { return v < 0 ? -1 : v > FIELD_MAX ? FIELD_MAX : v; }

// Appends one converted number; false for a field the C library refuses.
template <typename T>
bool append_number(std::string& out, const std::string& flags, std::int32_t width, std::int32_t precision,
                   char conversion, T value) {
  std::string spec = "%" + flags;
  if (width >= 0) spec += std::to_string(width);
  if (precision >= 0) spec += "." + std::to_string(precision);
  spec += conversion;
  char field[FIELD_MAX + 400];  // a precision of FIELD_MAX after up to 309 digits
  const int n = std::snprintf(field, sizeof field, spec.c_str(), value);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof field) return false;
  out.append(field, static_cast<std::size_t>(n));
  return true;
}

std::int32_t format_text(char* buffer, std::int32_t capacity, const char* format, std::va_list arguments) {
  if (buffer == nullptr || capacity <= 0 || format == nullptr) return -1;
  std::va_list args;
  va_copy(args, arguments);
  std::string out;
  bool bad = false;
  for (const char* f = format; *f != '\0' && !bad; ++f) {
    if (*f != '%') {
      out.push_back(*f);
      continue;
    }
    ++f;
    std::string flags;
    while (*f != '\0' && std::strchr("-+ 0#", *f) != nullptr) flags.push_back(*f++);
    std::int32_t width = -1, precision = -1;
    bool width_from_argument = false;
    if (*f == '*') {
      width = va_arg(args, std::int32_t);
      width_from_argument = true;
      ++f;
    } else if (*f >= '0' && *f <= '9') {
      width = 0;
      while (*f >= '0' && *f <= '9') width = bounded(width * 10 + (*f++ - '0'));
    }
    if (*f == '.') {
      ++f;
      precision = 0;
      if (*f == '*') {
        precision = bounded(va_arg(args, std::int32_t));
        ++f;
      } else {
        while (*f >= '0' && *f <= '9') precision = bounded(precision * 10 + (*f++ - '0'));
      }
    }
    if (*f == 'l') ++f;  // 32-bit either way
    switch (*f) {
      case '%':
        out.push_back('%');
        break;
      case 'd':
      case 'i':
        bad = !append_number(out, flags, bounded(width), precision, 'd', va_arg(args, std::int32_t));
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G':
        bad = !append_number(out, flags, bounded(width), precision, *f, va_arg(args, double));
        break;
      case 'c':
        out.push_back(static_cast<char>(va_arg(args, int)));
        break;
      case 's': {
        if (width_from_argument) {
          // A counted text: exactly its length in bytes.
          const char* text = va_arg(args, const char*);
          if (width < 0 || (text == nullptr && width > 0)) {
            bad = true;
            break;
          }
          if (width > 0) out.append(text, static_cast<std::size_t>(width));
          break;
        }
        const char* text = va_arg(args, const char*);
        if (text == nullptr) {
          bad = true;
          break;
        }
        std::size_t n = std::strlen(text);
        if (precision >= 0 && n > static_cast<std::size_t>(precision))
          n = static_cast<std::size_t>(precision);
        const std::size_t pad = width > 0 && static_cast<std::size_t>(width) > n ? width - n : 0;
        if (flags.find('-') == std::string::npos) out.append(pad, ' ');
        out.append(text, n);
        if (flags.find('-') != std::string::npos) out.append(pad, ' ');
        break;
      }
      case 'b': {
        // A blank-padded field of width bytes, without its trailing blanks.
        const char* text = va_arg(args, const char*);
        if (width < 0 || (text == nullptr && width > 0)) {
          bad = true;
          break;
        }
        std::size_t n = static_cast<std::size_t>(width);
        while (n > 0 && text[n - 1] == ' ') --n;
        out.append(text, n);
        break;
      }
      default:
        bad = true;  // an unknown directive, or the format ended inside one
        break;
    }
    if (*f == '\0') break;
  }
  va_end(args);
  if (bad) return -1;
  const std::size_t n =
      out.size() < static_cast<std::size_t>(capacity) ? out.size() : static_cast<std::size_t>(capacity) - 1;
  std::memcpy(buffer, out.data(), n);
  buffer[n] = '\0';
  return static_cast<std::int32_t>(out.size());
}

installer install_formatter([](host& h) {
  h.set<::host::ypsstr_slot>(&format_text);
  h.set<::host::ypsnstr_slot>(&format_text);
});

}  // namespace

}  // namespace platform
