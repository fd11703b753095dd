// Journals of the stand-in kernel and the kernel's formatter.
//
// The formatter reads a byte format. Directives: %% and, with the usual C
// flags, width and precision, d i u x X c g e f s; the length modifier h
// before s (%hs) names a 0-ended byte string; %.*s takes a count and a
// string of 4-byte characters; a plain %s is a 0-ended byte string too. An
// unknown directive is copied as it stands and consumes nothing.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/rz_kernel/rz_kernel.h"

namespace platform {

// Converts text between 4-byte characters and UTF-8, formats printf-like messages into 4-byte
// characters, and keeps what a journal receives. A message passes from journal_message through
// kernel_format and to_utf8 and is then appended to the journal's kept list; lines, text and clear
// work on that list under the same lock. kernel_format reads the directives itself, since C has no
// portable one for counted 4-byte characters, and leaves only numbers and pointers to snprintf.
std::string to_utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    // Surrogates and values above 0x10FFFF have no UTF-8 form. They are replaced before the length
    // is chosen, so they come out as the three bytes of U+FFFD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // For U+00E9, 0xE9 >> 6 is 3 and the low six bits are 0x29, which gives C3 A9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // For U+20AC the three parts are 2, 2 and 0x2C, which gives E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// A byte that does not start a well-formed sequence becomes U+FFFD.
std::u32string from_utf8(const std::string& text) {
  std::u32string out;
  std::size_t i = 0, n = text.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(text[i]);
    // The leading bits tell how many bytes follow: C3 >> 5 is 6, so one. A lone continuation byte
    // such as 82 matches no case and gives -1.
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    bool ok = extra >= 0;
    for (int k = 1; ok && k <= extra; ++k) {
      std::size_t at = i + static_cast<std::size_t>(k);
      if (at >= n || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
        ok = false;
      } else {
        c = (c << 6) | (static_cast<unsigned char>(text[at]) & 0x3F);
      }
    }
    // Only one byte is skipped, so reading resumes at the very next one: a text that ends in E2 82
    // gives two U+FFFD.
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(c);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

std::u32string kernel_format(const char* format, std::int32_t format_length, std::va_list values) {
  std::u32string out;
  if (format == nullptr) return out;
  // A length of 0 or less means that the format ends at its 0 byte.
  std::size_t n = format_length > 0 ? static_cast<std::size_t>(format_length) : std::strlen(format);
  std::size_t i = 0;
  auto put_bytes = [&out](const char* b, std::size_t len) {
    out += from_utf8(std::string(b, len));
  };
  while (i < n) {
    char ch = format[i];
    if (ch != '%') {
      std::size_t j = i;
      while (j < n && format[j] != '%') ++j;
      // The whole run up to the next percent sign is decoded at once, so a character of several
      // bytes is not split.
      put_bytes(format + i, j - i);
      i = j;
      continue;
    }
    // Kept so that an unknown or unfinished directive can be copied from its percent sign on.
    std::size_t start = i++;
    if (i < n && format[i] == '%') {
      out.push_back(U'%');
      ++i;
      continue;
    }
    std::string directive = "%";
    while (i < n && std::strchr("-+ #0", format[i]) != nullptr) directive.push_back(format[i++]);
    bool star_width = false, star_precision = false, has_precision = false;
    std::int32_t fixed_precision = 0;
    if (i < n && format[i] == '*') {
      star_width = true;
      directive.push_back(format[i++]);
    }
    while (i < n && format[i] >= '0' && format[i] <= '9') directive.push_back(format[i++]);
    // A point without digits means precision 0, as in C, so "%.s" prints nothing.
    if (i < n && format[i] == '.') {
      has_precision = true;
      directive.push_back(format[i++]);
      if (i < n && format[i] == '*') {
        star_precision = true;
        directive.push_back(format[i++]);
      }
      std::int32_t digits = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        digits = digits * 10 + (format[i] - '0');
        directive.push_back(format[i++]);
      }
      if (!star_precision) fixed_precision = digits;
    }
    bool h = false;
    while (i < n && (format[i] == 'h' || format[i] == 'l')) h = h || format[i] == 'h', ++i;
    // The format ended inside a directive: the rest is copied as text and no argument is read.
    if (i >= n) {
      put_bytes(format + start, n - start);
      break;
    }
    char conv = format[i++];
    // Star values come before the value itself, as in C: "%*.*f" takes the width, the precision
    // and then the double.
    int width = star_width ? va_arg(values, int) : 0;
    int precision = star_precision ? va_arg(values, int) : fixed_precision;
    // Star width and precision are written into the directive as numbers.
    auto put_number = [&](char c, auto v) {
      std::string d = directive;
      // The width goes first because find returns the first star; after that the precision's star
      // is the first one left. With 8 and 2, "%*.*f" becomes "%8.2f".
      if (star_width) d.replace(d.find('*'), 1, std::to_string(width));
      if (star_precision) d.replace(d.find('*'), 1, std::to_string(precision));
      d.push_back(c);
      char piece[512];
      int k = std::snprintf(piece, sizeof piece, d.c_str(), v);
      // snprintf answers the full length even when it had to cut, so the count is limited to the
      // 511 bytes that piece can hold.
      if (k > 0) put_bytes(piece, std::min<std::size_t>(static_cast<std::size_t>(k), sizeof piece - 1));
    };
    switch (conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'c': {
        int v = va_arg(values, int);
        if (conv == 'c') {
          // The value is taken as one 4-byte character, so it may lie outside ASCII; width and
          // flags have no effect.
          out.push_back(static_cast<char32_t>(static_cast<unsigned>(v)));
          break;
        }
        put_number(conv, v);
        break;
      }
      case 'g':
      case 'e':
      case 'f': {
        double v = va_arg(values, double);
        put_number(conv, v);
        break;
      }
      case 'p': {
        const void* v = va_arg(values, const void*);
        put_number(conv, v);
        break;
      }
      case 's': {
        if (star_precision && !h) {
          // Counted 4-byte characters.
          const auto* t = va_arg(values, const char32_t*);
          // Appended without decoding. A null pointer or a count of 0 or less adds nothing, but
          // the argument has been consumed, so later directives still read their own.
          if (t != nullptr && precision > 0) out.append(t, static_cast<std::size_t>(precision));
          break;
        }
        const char* b = va_arg(values, const char*);
        if (b == nullptr) b = "(null)";
        // Measured before the precision is applied, so the string needs its ending 0 even when a
        // precision is given.
        std::size_t len = std::strlen(b);
        // The precision counts bytes: "%.3s" of "abcdef" gives "abc". A negative one from a star
        // leaves the string whole, as in C.
        if (has_precision && precision >= 0 && static_cast<std::size_t>(precision) < len)
          len = static_cast<std::size_t>(precision);
        put_bytes(b, len);
        break;
      }
      default:
        put_bytes(format + start, i - start);
        break;
    }
  }
  return out;
}

namespace {

kernel_journal& journal_of(rz_journal* j) { return *static_cast<kernel_journal*>(j); }

status_t journal_message(rz_journal* self, std::int32_t level, const char* format, std::int32_t format_length,
                         std::va_list values) {
  std::va_list copy;
  // Formatting uses a copy, so the caller's argument list is not consumed.
  va_copy(copy, values);
  std::u32string text = kernel_format(format, format_length, copy);
  va_end(copy);
  // One message may hold several lines; a final newline ends the message.
  std::string utf8 = to_utf8(text);
  // Only one newline is dropped: "a\n\n" is kept as "a\n".
  if (!utf8.empty() && utf8.back() == '\n') utf8.pop_back();
  kernel_journal& j = journal_of(self);
  // Taken only after formatting, so that other threads wait just for the append.
  std::lock_guard<std::mutex> g(j.lock);
  j.kept.push_back(journal_line{level, utf8});
  return 0;
}

// Answers the number of characters written, at most room. Longer text is cut, and no ending 0 is
// added.
std::int32_t journal_format(rz_journal*, char32_t* out, std::int32_t room, const char* format,
                            std::int32_t format_length, std::va_list values) {
  if (out == nullptr || room <= 0) return 0;
  std::va_list copy;
  va_copy(copy, values);
  std::u32string text = kernel_format(format, format_length, copy);
  va_end(copy);
  std::size_t k = std::min<std::size_t>(text.size(), static_cast<std::size_t>(room));
  std::memcpy(out, text.data(), k * sizeof(char32_t));
  return static_cast<std::int32_t>(k);
}

// Keeps the status as eight hexadecimal digits: 1 becomes "status 0x00000001".
status_t journal_status(rz_journal* self, std::int32_t level, status_t status) {
  char text[32];
  std::snprintf(text, sizeof text, "status 0x%08X", status);
  kernel_journal& j = journal_of(self);
  std::lock_guard<std::mutex> g(j.lock);
  j.kept.push_back(journal_line{level, text});
  return 0;
}

const rz_journal_ops journal_ops = {&journal_message, &journal_format, &journal_status};

}  // namespace

kernel_journal::kernel_journal() : rz_journal{&journal_ops} {}

// Answers a copy, so the caller can go through it while other threads add lines.
std::vector<journal_line> kernel_journal::lines() const {
  std::lock_guard<std::mutex> g(lock);
  return kept;
}

std::string kernel_journal::text() const {
  std::lock_guard<std::mutex> g(lock);
  std::string out;
  for (const auto& l : kept) out += l.text + "\n";
  return out;
}

void kernel_journal::clear() {
  std::lock_guard<std::mutex> g(lock);
  kept.clear();
}

}  // namespace platform
