// Text, byte, number and pool routines (see text.h for the text model).
#include "runtime/support/text.h"

#include <array>
#include <cctype>
#include <cstdarg>
#include <cstring>

#include "host/multibyte.h"
#include "host/status.h"
#include "host/stub.h"
#include "host/types.h"

namespace kiv {

namespace {

// Only a to z change, by subtracting 32: 97 ("a") becomes 65 ("A"). Bytes above 127 map to
// themselves.
constexpr std::array<std::uint8_t, 256> make_ascii_upper() {
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(i >= 'a' && i <= 'z' ? i - 32 : i);
  return t;
}
constexpr std::array<std::uint8_t, 256> ascii_upper = make_ascii_upper();

inline std::uint8_t ub(char c) { return static_cast<std::uint8_t>(c); }

// A length that has no meaning when negative counts as 0, and so does any
// length of a null address.
inline std::int32_t usable(const void* address, std::int32_t length) {
  // Callers run their lengths through this first, so the loops that follow need no null check of
  // their own: a null address simply gives zero rounds.
  return address == nullptr || length < 0 ? 0 : length;
}

// Bounded NUL-terminated length (clamped to the int32 range).
std::int32_t c_length(const char* text) {
  if (text == nullptr) return 0;
  std::size_t n = std::strlen(text);
  return n > 0x7fffffff ? 0x7fffffff : static_cast<std::int32_t>(n);
}

// Blank-padded comparison through a byte map (identity when map is null).
std::int32_t padded_compare(const char* a, std::int32_t an, const char* b, std::int32_t bn,
                            const std::uint8_t* map) {
  // The padding blank goes through the map as well, so a real blank and a padded one compare equal
  // under every map.
  auto fold = [map](std::uint8_t c) { return map == nullptr ? c : map[c]; };
  std::int32_t n = an > bn ? an : bn;
  for (std::int32_t i = 0; i < n; ++i) {
    std::uint8_t ca = fold(i < an ? ub(a[i]) : ' ');
    std::uint8_t cb = fold(i < bn ? ub(b[i]) : ' ');
    // The size of the result is the 1-based position of the first difference, its sign the order.
    // "AB" against "ABC" differs at i = 2, blank below "C", and gives -3; "AB" against "AB " gives
    // 0.
    if (ca != cb) return ca > cb ? i + 1 : -(i + 1);
  }
  return 0;
}

}  // namespace

// Returns a table of 256 entries and never null. The session anchor is read on each call, so the
// loops below fetch the pointer once before they start.
const std::uint8_t* upper_case_table() {
  const host_control_block* g = v_global_gcb_anchor;
  if (g != nullptr && g->upper_case != nullptr) return g->upper_case;
  return ascii_upper.data();
}

// Without a session table this asks the C library's toupper, not the ASCII table above, so the two
// fallbacks can differ for bytes above 127 in some C locales.
unsigned char upper_session_or_ctype(unsigned char c) {
  const host_control_block* g = v_global_gcb_anchor;
  return g != nullptr && g->upper_case != nullptr ? g->upper_case[c]
                                                  : static_cast<unsigned char>(std::toupper(c));
}

// Each link of the chain may be null; a session that cannot be reached counts as single-byte.
bool double_byte_session() {
  const host_control_block* g = v_global_gcb_anchor;
  return g != nullptr && g->locale != nullptr && g->locale->session_info != nullptr &&
         g->locale->session_info->double_byte != 0;
}

// ---------------------------------------------------------------- numbers

std::int32_t min(std::int32_t a, std::int32_t b) { return a < b ? a : b; }

// A comparison with a NaN is false, so b is returned whenever either argument is a NaN: fmax(NaN,
// 1) is 1, but fmax(1, NaN) is NaN. fmin follows the same rule.
double fmax(double a, double b) { return a >= b ? a : b; }

double fmin(double a, double b) { return a <= b ? a : b; }

// ------------------------------------------------------------------ pools

void* vmalcp_handler(host_pool* pool, std::uint32_t size, std::uint32_t flags) {
  // A pool without an allocate routine gives null, the same answer as a null pool, so the caller
  // has one failure to test for.
  if (pool == nullptr || pool->allocate == nullptr) return nullptr;
  return pool->allocate(pool, size, flags);
}

void* vmalloc_handler(host_pool* pool, std::uint32_t size, std::uint32_t flags) {
  return vmalcp_handler(pool, size, flags);
}

std::int32_t vmfree_handler(host_pool* pool, void* address, std::uint32_t size, std::uint32_t flags) {
  // Nothing is released in this case; the status tells the caller that the pool has no release
  // routine.
  if (pool == nullptr || pool->release == nullptr) return static_cast<std::int32_t>(ST_NO_ROUTINE);
  return pool->release(pool, address, size, flags);
}

// ------------------------------------------------------------------ bytes

std::int32_t vzatl(std::uint8_t byte, const void* address, std::int32_t n) {
  // An empty or null range leaves the loop without a mismatch and therefore answers 1.
  n = usable(address, n);
  const auto* p = static_cast<const std::uint8_t*>(address);
  for (std::int32_t i = 0; i < n; ++i)
    if (p[i] != byte) return 0;
  return 1;
}

// n counts doubles, not bytes.
void vzfdl(double value, double* address, std::int32_t n) {
  n = usable(address, n);
  for (std::int32_t i = 0; i < n; ++i) address[i] = value;
}

void vzmp(const void* source, std::int32_t source_length, void* target, std::int32_t target_length) {
  target_length = usable(target, target_length);
  // The shorter of the two lengths is copied: 3 source bytes into a 5-byte target give 3 bytes and
  // 2 blanks. A null source fills the whole target with blanks.
  std::int32_t copied = min(usable(source, source_length), target_length);
  auto* t = static_cast<char*>(target);
  // memmove permits overlapping fields. The copy has to come before the padding, which could
  // otherwise overwrite source bytes not yet read.
  if (copied > 0) std::memmove(t, source, static_cast<std::size_t>(copied));
  if (target_length > copied) std::memset(t + copied, ' ', static_cast<std::size_t>(target_length - copied));
}

std::int32_t vzsetl(const void* address, std::int32_t n, std::uint8_t byte) {
  n = usable(address, n);
  // Returns before memchr, which must not be given a null address.
  if (n == 0) return -1;
  const void* hit = std::memchr(address, byte, static_cast<std::size_t>(n));
  return hit == nullptr ? -1
                        : static_cast<std::int32_t>(static_cast<const std::uint8_t*>(hit) -
                                                    static_cast<const std::uint8_t*>(address));
}

// The new byte comes before the old one in the argument list; swapping them compiles without
// complaint.
void vzttl(void* address, std::int32_t n, std::uint8_t new_byte, std::uint8_t old_byte) {
  n = usable(address, n);
  auto* p = static_cast<std::uint8_t*>(address);
  for (std::int32_t i = 0; i < n; ++i)
    if (p[i] == old_byte) p[i] = new_byte;
}

std::int32_t vzbytrv(void* address, std::int32_t n) {
  n = usable(address, n);
  auto* p = static_cast<std::uint8_t*>(address);
  // Swaps from both ends inward. With an odd n the middle byte stays in place, and with n of 0 or
  // 1 the loop does not run.
  for (std::int32_t i = 0, j = n - 1; i < j; ++i, --j) {
    std::uint8_t c = p[i];
    p[i] = p[j];
    p[j] = c;
  }
  return 0;
}

// ------------------------------------------------------------------ texts

std::int32_t wzbcup(const char* a, const char* b, std::int32_t n) {
  // A null text makes the two compare as equal.
  if (a == nullptr || b == nullptr) n = 0;
  const std::uint8_t* up = upper_case_table();
  for (std::int32_t i = 0; i < n; ++i) {
    int ca = up[ub(a[i])], cb = up[ub(b[i])];
    // The result is the difference of the two upper-cased bytes, not a position as in
    // padded_compare. A NUL does not end the comparison; n alone does.
    if (ca != cb) return ca - cb;
  }
  return 0;
}

status_t wzclchr(std::int32_t value, char* field, std::int32_t width) {
  if (field == nullptr || width < 1) return ST_FIELD_OVERFLOW;
  // Widened so that the magnitude of the most negative value is representable.
  std::int64_t magnitude = value < 0 ? -static_cast<std::int64_t>(value) : value;
  // The largest magnitude, 2147483648, has ten digits, so twelve places suffice. The digits are
  // stored last one first.
  char digits[12];
  std::int32_t d = 0;
  // Testing after the first round gives the value 0 its one digit.
  do {
    digits[d++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  std::int32_t needed = d + (value < 0 ? 1 : 0);
  // The sign needs a place too: -42 in width 5 becomes "  -42", while in width 2 it needs 3 places
  // and the field is filled with "**".
  if (needed > width) {
    std::memset(field, '*', static_cast<std::size_t>(width));
    return ST_FIELD_OVERFLOW;
  }
  std::memset(field, ' ', static_cast<std::size_t>(width - needed));
  char* p = field + width;
  for (std::int32_t i = 0; i < d; ++i) *--p = digits[i];
  if (value < 0) *--p = '-';
  return ST_OK;
}

namespace {

// Concatenation into a target field: pieces go in while room remains, a
// separator between two pieces when room remains after the first.
class concatenation {
 public:
  // A negative target_length announces a NUL-terminated target of that many bytes. The complement
  // leaves one of them for the NUL: -11 gives room for 10 characters, -1 for none. Unlike
  // negation, it cannot overflow.
  concatenation(char* target, std::int32_t target_length, std::int32_t separator)
      : target_(target),
        terminated_(target_length < 0),
        capacity_(target == nullptr ? 0
                  : terminated_     ? ~target_length
                                    : target_length),
        separator_(separator) {}

  bool room() const { return written_ < capacity_; }

  void add(const char* text, std::int32_t length, bool more_follow) {
    // A piece that does not fit is cut. Joining "AB" and "CD" with a comma into 4 bytes gives
    // "AB,C".
    std::int32_t n = min(usable(text, length), capacity_ - written_);
    if (n > 0) std::memmove(target_ + written_, text, static_cast<std::size_t>(n));
    written_ += n;
    // A separator outside 0 to 255 means none. An empty or null piece still gets its separator
    // when more pieces follow.
    if (separator_ >= 0 && separator_ <= 255 && more_follow && room())
      target_[written_++] = static_cast<char>(separator_);
  }

  std::int32_t finish() {
    if (target_ == nullptr) return 0;
    if (terminated_)
      target_[written_] = '\0';
    else if (capacity_ > written_)
      std::memset(target_ + written_, ' ', static_cast<std::size_t>(capacity_ - written_));
    // Separators are counted, the padding blanks and the NUL are not.
    return written_;
  }

 private:
  char* target_;
  // Must stay declared before capacity_: members are initialized in declaration order, and
  // capacity_ is computed from this one.
  bool terminated_;
  std::int32_t capacity_;
  std::int32_t separator_;
  std::int32_t written_ = 0;
};

}  // namespace

std::int32_t wzstcat(char* target, std::int32_t target_length, std::int32_t separator,
                     std::span<const text_piece> pieces) {
  concatenation cat(target, target_length, separator);
  // Stops as soon as the target is full, so later pieces are not looked at.
  for (std::size_t i = 0; i < pieces.size() && cat.room(); ++i)
    cat.add(pieces[i].text, pieces[i].length, i + 1 < pieces.size());
  return cat.finish();
}

// After count come pairs of a const char* and a 32-bit length. The types must match exactly, since
// va_arg cannot check or convert them; a length of another width is undefined behavior.
std::int32_t wzstcat(char* target, std::int32_t target_length, std::int32_t separator, std::int32_t count,
                     ...) {
  concatenation cat(target, target_length, separator);
  va_list args;
  va_start(args, count);
  for (std::int32_t i = 0; i < count && cat.room(); ++i) {
    const char* text = va_arg(args, const char*);
    std::int32_t length = va_arg(args, std::int32_t);
    cat.add(text, length, i + 1 < count);
  }
  va_end(args);
  return cat.finish();
}

std::int32_t wzstcmn(const char* a, std::int32_t a_length, const char* b, std::int32_t b_length) {
  a_length = usable(a, a_length);
  b_length = usable(b, b_length);
  // In a double-byte session the host compares, because folding single bytes could alter part of a
  // longer character.
  if (double_byte_session()) return host::wzsxcmn(a, a_length, b, b_length);
  return padded_compare(a, a_length, b, b_length, upper_case_table());
}

std::int32_t wzstcom(const char* a, std::int32_t a_length, const char* b, std::int32_t b_length) {
  // No map is passed, so case counts and bytes order by their unsigned value.
  return padded_compare(a, usable(a, a_length), b, usable(b, b_length), nullptr);
}

std::int32_t wzstcsp(const char* text, std::int32_t length, const char* set, std::int32_t set_length) {
  length = usable(text, length);
  set_length = usable(set, set_length);
  if (length == 0 || set_length == 0) return -1;
  // One pass over the set marks its bytes, so each text byte then costs a single lookup whatever
  // the size of the set.
  std::array<bool, 256> in_set{};
  for (std::int32_t i = 0; i < set_length; ++i) in_set[ub(set[i])] = true;
  for (std::int32_t i = 0; i < length; ++i)
    if (in_set[ub(text[i])]) return i;
  return -1;
}

std::int32_t wzstdel(char* text, std::int32_t length, const char* set, std::int32_t set_length) {
  if (text == nullptr) return 0;
  // A negative length means NUL-terminated text, and the same holds for the set. A fixed-length
  // text is padded with blanks afterwards, a terminated one gets a new NUL.
  const bool terminated = length < 0;
  if (terminated) length = c_length(text);
  if (length == 0) return 0;
  if (set == nullptr) set_length = 0;
  if (set_length < 0) set_length = c_length(set);
  if (set_length == 0) return length;
  std::array<bool, 256> in_set{};
  for (std::int32_t i = 0; i < set_length; ++i) in_set[ub(set[i])] = true;
  // kept never passes i, so the text can be compacted in place. Deleting "-" from the 5 bytes
  // "a-b-c" leaves "abc" and two blanks and returns 3.
  std::int32_t kept = 0;
  for (std::int32_t i = 0; i < length; ++i)
    if (!in_set[ub(text[i])]) text[kept++] = text[i];
  if (terminated)
    text[kept] = '\0';  // inside the text: kept <= length, and text[length] is its NUL
  else
    std::memset(text + kept, ' ', static_cast<std::size_t>(length - kept));
  return kept;
}

std::int32_t wzsteqn(const char* a, std::int32_t a_length, const char* b, std::int32_t b_length) {
  a_length = usable(a, a_length);
  b_length = usable(b, b_length);
  if (double_byte_session()) return host::wzsxeqn(a, a_length, b, b_length);
  // Unlike wzstcmn, this does not pad: "AB" and "AB " are unequal here. Two empty texts are equal.
  if (a_length != b_length) return 0;
  const std::uint8_t* up = upper_case_table();
  for (std::int32_t i = 0; i < a_length; ++i)
    if (up[ub(a[i])] != up[ub(b[i])]) return 0;
  return 1;
}

void wzstjls(char* text, std::int32_t length, char mode, std::int32_t* length_out, std::int32_t* offset_out) {
  length = usable(text, length);
  std::int32_t start = 0;
  while (start < length && text[start] == ' ') ++start;
  std::int32_t t = 0, offset = 0;
  if (start < length) {
    // The scan for the last nonblank needs no lower bound, because text[start] is known to be
    // nonblank. An all-blank field skips this block and reports length 0 and offset 0.
    std::int32_t end = length;
    while (text[end - 1] == ' ') --end;
    t = end - start;
    switch (mode) {
      case 'L':
      case 'l':
        offset = 0;
        break;
      case 'R':
      case 'r':
        offset = length - t;
        break;
      case 'C':
      case 'c':
        // An odd remainder goes to the right: "  AB " centered in 5 bytes has offset (5 - 2) / 2 =
        // 1 and becomes " AB  ".
        offset = (length - t) / 2;
        break;
      default:
        // Other modes move nothing and only report where the text lies.
        offset = start;
        break;
    }
    if (offset != start) {
      // The text moves first, since old and new places may overlap. The two fills then blank all
      // that lies outside its new place.
      std::memmove(text + offset, text + start, static_cast<std::size_t>(t));
      std::memset(text, ' ', static_cast<std::size_t>(offset));
      std::memset(text + offset + t, ' ', static_cast<std::size_t>(length - offset - t));
    }
  }
  if (length_out != nullptr) *length_out = t;
  if (offset_out != nullptr) *offset_out = offset;
}

std::int32_t wzstlen(const char* text) { return c_length(text); }

std::int32_t wzstmov(const char* source, std::int32_t source_length, char* target,
                     std::int32_t target_length) {
  if (target == nullptr) return 0;
  const bool terminated = target_length < 0;
  // As in the concatenation above, -6 means five characters and a NUL. A source longer than that
  // is cut.
  const std::int32_t capacity = terminated ? ~target_length : target_length;
  std::int32_t copied = min(usable(source, source_length), capacity);
  if (copied > 0) std::memmove(target, source, static_cast<std::size_t>(copied));
  if (terminated)
    target[copied] = '\0';
  else if (capacity > copied)
    std::memset(target + copied, ' ', static_cast<std::size_t>(capacity - copied));
  return copied;
}

std::int32_t wzstndx(const char* text, std::int32_t length, const char* pattern,
                     std::int32_t pattern_length) {
  if (pattern == nullptr) return 0;
  if (pattern_length < 0) pattern_length = c_length(pattern);
  // An empty or null pattern is found at position 0, even in an empty text.
  if (pattern_length == 0) return 0;
  length = usable(text, length);
  // For a pattern longer than the text the limit is negative, so the loop is skipped and the
  // answer is -1.
  for (std::int32_t i = 0; i <= length - pattern_length; ++i)
    if (text[i] == pattern[0] &&
        std::memcmp(text + i, pattern, static_cast<std::size_t>(pattern_length)) == 0)
      return i;
  return -1;
}

std::int32_t wzstnot(const char* text, std::int32_t length, char byte) {
  length = usable(text, length);
  for (std::int32_t i = 0; i < length; ++i)
    if (text[i] != byte) return i;
  return -1;
}

std::int32_t wzstpos(const char* text, std::int32_t length, char byte) {
  return vzsetl(text, length, ub(byte));
}

// Only measures; the text is left as it is. Trailing NULs are not blanks and stay counted.
std::int32_t wzstrip(const char* text, std::int32_t length) {
  length = usable(text, length);
  while (length > 0 && text[length - 1] == ' ') --length;
  return length;
}

void wzstrnc(char* text, std::int32_t length, char new_char, char old_char) {
  vzttl(text, length, ub(new_char), ub(old_char));
}

void wzstrns(char* text, std::int32_t length, const char* to, const char* from, std::int32_t table_length) {
  length = usable(text, length);
  if (to == nullptr || from == nullptr || table_length <= 0 || length == 0) return;
  // Byte map built from the end so that the first occurrence in from wins.
  std::array<std::uint8_t, 256> map;
  for (int i = 0; i < 256; ++i) map[i] = static_cast<std::uint8_t>(i);
  // to must hold at least table_length bytes, as from does. With the whole map built beforehand
  // each text byte changes once, so from "ab" and to "ba" swap the letters: "abba" becomes "baab".
  for (std::int32_t i = table_length - 1; i >= 0; --i) map[ub(from[i])] = ub(to[i]);
  for (std::int32_t i = 0; i < length; ++i) text[i] = static_cast<char>(map[ub(text[i])]);
}

std::int32_t wzstrpq(char* text, std::int32_t length) {
  length = usable(text, length);
  if (length < 2) return length;
  const char q = text[0];
  // Text without the same quote at both ends is returned untouched with its full length.
  if ((q != '\'' && q != '"') || text[length - 1] != q) return length;
  // Inside the quotes: positions 1 .. length-2. Each q q pair among them
  // becomes one q; the result moves down one position and ends with a NUL,
  // which always lands inside the old text.
  const std::int32_t end = length - 1;
  std::int32_t out = 0;
  for (std::int32_t i = 1; i < end; ++i) {
    text[out++] = text[i];
    // The bound at end keeps the closing quote from being taken as half of a pair. The seven bytes
    // 'it''s' become it's, and 4 is returned.
    if (text[i] == q && i + 1 < end && text[i + 1] == q) ++i;
  }
  text[end] = '\0';
  text[out] = '\0';
  return out;
}

std::int32_t wzstsqz(char* text, std::int32_t length, char byte) {
  if (text == nullptr) return 0;
  const bool terminated = length < 0;
  if (terminated) length = c_length(text);
  if (length == 0) return 0;
  // The first byte is kept in every case, which makes text[kept - 1] valid from the first round.
  std::int32_t kept = 1;
  for (std::int32_t i = 1; i < length; ++i)
    if (!(text[i] == byte && text[kept - 1] == byte)) text[kept++] = text[i];
  if (terminated) {
    // Terminated text returns its new length, fixed text its unchanged field length: squeezing
    // commas in "a,,b" returns 3 in the first form, and 4 with "a,b " in the second.
    text[kept] = '\0';
    return kept;
  }
  std::memset(text + kept, ' ', static_cast<std::size_t>(length - kept));
  return length;
}

status_t wztxxlt(std::int32_t table, const std::uint8_t* source, std::uint8_t* target, std::int32_t n) {
  // The table is checked before the addresses and n, so a bad table number is reported even when
  // there is nothing to translate.
  if (table < 0 || table > 4) return ST_BAD_TRANSLATION_TABLE;
  const host_control_block* g = v_global_gcb_anchor;
  if (g == nullptr || g->translations == nullptr || g->translations->tables[table] == nullptr)
    return ST_BAD_TRANSLATION_TABLE;
  if (source == nullptr || target == nullptr || n <= 0) return ST_OK;
  const std::uint8_t* map = g->translations->tables[table];
  if (!double_byte_session()) {
    for (std::int32_t i = 0; i < n; ++i) target[i] = map[source[i]];
    return ST_OK;
  }
  // Only bytes the host calls one-byte characters are translated; the bytes
  // of longer characters pass unchanged.
  for (std::int32_t i = 0; i < n; ++i) {
    std::uint8_t c = source[i];
    // The host is asked about each position i in the source, because a byte value alone does not
    // tell whether it belongs to a longer character.
    target[i] = host::wzsxoff(source, n, i) == 1 ? map[c] : c;
  }
  return ST_OK;
}

}  // namespace kiv
