// The kernel support layer of rzqry (see support.h), except the case
// tables (case_tables.cpp).
#include "where/rzqry/support.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "host/missing.h"

// Gives the query code its low-level services: atomic words, a linked stack shared between
// threads, message forwarding, guarded arithmetic, and text and memory helpers. Nearly all of it
// works only on what the caller passes in. The exceptions are this read-only table, which supplies
// the answer when a power cannot be computed or a missing-value character is looked up, and the
// kernel handle, which must be stored by rzextent before qjabort can reach the kernel's own abort
// routine. Lengths are signed counts, and most loops simply do nothing when one is zero or
// negative.
const double qjmissv_struct[29] = {
    0.0,
    missing::of_code(1),  missing::of_code(2),  missing::of_code(3),  missing::of_code(4),  missing::of_code(5),
    missing::of_code(6),  missing::of_code(7),  missing::of_code(8),  missing::of_code(9),  missing::of_code(10),
    missing::of_code(11), missing::of_code(12), missing::of_code(13), missing::of_code(14), missing::of_code(15),
    missing::of_code(16), missing::of_code(17), missing::of_code(18), missing::of_code(19), missing::of_code(20),
    missing::of_code(21), missing::of_code(22), missing::of_code(23), missing::of_code(24), missing::of_code(25),
    missing::of_code(26), missing::of_code(27), missing::of_code(28)};
// Skips the leading 0.0, so index k here is slot k + 1 of the table and the last valid index is
// 27.
const double* const qjmissv_pointer = &qjmissv_struct[1];

namespace {

std::atomic_ref<std::uint32_t> atomic(rz_atomic* w) { return std::atomic_ref<std::uint32_t>(*w); }
std::atomic_ref<std::uintptr_t> atomic(rz_stack_head* h) { return std::atomic_ref<std::uintptr_t>(*h); }

// The link lives inside the item, at a byte offset chosen by the caller. Pushes and pops on one
// stack must use the same offset, or a pop reads some other field as the next item.
std::uintptr_t& link_of(void* item, std::int32_t offset) {
  return *reinterpret_cast<std::uintptr_t*>(static_cast<char*>(item) + offset);
}

// Bit 0 of the head word is the claim flag, so items must sit at even addresses. The flag never
// reaches a link word, because a push masks it off first.
constexpr std::uintptr_t MARK = 1;

// A pop that holds the mark finishes with one store; while it does, a
// retrying thread gives up its processor so that the holder can run (on a
// busy machine the holder may be the thread waiting for a processor).
void wait_for_pop(std::uintptr_t seen) {
  if ((seen & MARK) != 0) std::this_thread::yield();
}

}  // namespace

std::int32_t rzAtomicInit(rz_atomic* word, std::uint32_t value) {
  atomic(word).store(value);
  return 0;
}

std::int32_t rzAtomicDestroy(rz_atomic* word) {
  atomic(word).store(0);
  return 0;
}

// Answers 1 when the word held the expected value and was replaced, else 0. The strong form never
// fails spuriously, so 0 means that the word really differed.
std::int32_t rzAtomicSet(rz_atomic* word, std::uint32_t expected, std::uint32_t value) {
  return atomic(word).compare_exchange_strong(expected, value) ? 1 : 0;
}

// fetch_add yields the old value, so the delta is added again to answer the new one. A negative
// delta works by wrapping modulo 2^32: 5 with -1 gives 4.
std::uint32_t rzAtomicAdd(rz_atomic* word, std::int32_t delta) {
  return atomic(word).fetch_add(static_cast<std::uint32_t>(delta)) + static_cast<std::uint32_t>(delta);
}

std::uint32_t rzAtomicAnd(rz_atomic* word, std::uint32_t mask) {
  std::uint32_t old = atomic(word).load();
  // A failed exchange reloads old with the current value, which is why the body is empty: the next
  // try masks fresh bits. On exit old is the value that was replaced.
  while (!atomic(word).compare_exchange_weak(old, old & mask)) {
  }
  return old & mask;
}

std::uint32_t rzAtomicOr(rz_atomic* word, std::uint32_t mask) {
  std::uint32_t old = atomic(word).load();
  while (!atomic(word).compare_exchange_weak(old, old | mask)) {
  }
  return old | mask;
}

// Push: the item's link is the head as it stands without a mark; the swap
// fails (and the push retries) while a pop holds the mark.
void* rzAStackPush(rz_stack_head* head, void* item, std::int32_t link_offset) {
  for (;;) {
    std::uintptr_t top = atomic(head).load(std::memory_order_relaxed) & ~MARK;
    // Rewritten on every retry, since the head may have moved. It must precede the exchange, whose
    // release order makes the link visible to the thread that pops the item.
    link_of(item, link_offset) = top;
    if (atomic(head).compare_exchange_weak(top, reinterpret_cast<std::uintptr_t>(item), std::memory_order_release,
                                           std::memory_order_relaxed))
      return reinterpret_cast<void*>(top);
    wait_for_pop(top);
  }
}

// Pop: claim the head by setting its mark, so that no other pop or push can
// change it, then unlink the top item with a plain store that also clears
// the mark. Between the claim and the store the top item cannot be taken by
// another thread, so its link word is current (no ABA).
void* rzAStackPop(rz_stack_head* head, std::int32_t link_offset) {
  for (;;) {
    std::uintptr_t top = atomic(head).load(std::memory_order_acquire) & ~MARK;
    if (top == 0) return nullptr;
    // The expected value has no mark, so this fails while another pop holds the claim. Acquire
    // order pairs with the release in push, so the link read below is the one the pusher wrote.
    if (!atomic(head).compare_exchange_weak(top, top | MARK, std::memory_order_acquire, std::memory_order_relaxed)) {
      wait_for_pop(top);
      continue;
    }
    void* item = reinterpret_cast<void*>(top);
    // A plain store is enough because every competing exchange expects an unmarked head and fails
    // until this one lands.
    atomic(head).store(link_of(item, link_offset), std::memory_order_release);
    return item;
  }
}

void qjabort() {
  auto* kernel = static_cast<rz_kernel*>(Exported_RZHandle);
  // The kernel's routine gets the first chance to end the process. If it is absent or returns,
  // std::abort follows, so callers never get control back.
  if (kernel != nullptr && kernel->ops != nullptr && kernel->ops->abort != nullptr) kernel->ops->abort(kernel);
  std::abort();
}

status_t rzlMessageToJnl(rz_journal* journal, std::int32_t level, const char* format, std::int32_t format_length,
                         ...) {
  // Without a journal the message is dropped and counts as success, so callers need not test for
  // one.
  if (journal == nullptr) return 0;
  std::va_list values;
  va_start(values, format_length);
  status_t st = journal->ops->message(journal, level, format, format_length, values);
  va_end(values);
  return st;
}

status_t rzlMessageToBuf(rz_buffer* buffer, std::int32_t level, const char* format, std::int32_t format_length,
                         ...) {
  if (buffer == nullptr) return 0;
  std::va_list values;
  va_start(values, format_length);
  status_t st = buffer->ops->append(buffer, level, format, format_length, values);
  va_end(values);
  return st;
}

status_t rzlStatusToJnl(rz_journal* journal, std::int32_t level, status_t status) {
  return journal == nullptr ? 0 : journal->ops->status_text(journal, level, status);
}

status_t rzlStatusToBuf(rz_buffer* buffer, std::int32_t level, status_t status) {
  return buffer == nullptr ? 0 : buffer->ops->status_text(buffer, level, status);
}

// A zero divisor (and the one quotient that does not fit) give 0 and 0
// instead of a trap.
void rzidiv(rz_idiv* result, std::int32_t a, std::int32_t b) {
  // In 32 bits that quotient is -2147483648 / -1 = 2147483648, one above the maximum. Other
  // divisions truncate toward zero: -7 by 2 gives -3, remainder -1.
  if (b == 0 || (b == -1 && a == std::numeric_limits<std::int32_t>::min())) {
    *result = rz_idiv{0, 0};
    return;
  }
  *result = rz_idiv{a / b, a % b};
}

void rzldiv(rz_ldiv* result, std::int64_t a, std::int64_t b) {
  if (b == 0 || (b == -1 && a == std::numeric_limits<std::int64_t>::min())) {
    *result = rz_ldiv{0, 0};
    return;
  }
  *result = rz_ldiv{a / b, a % b};
}

std::int64_t rzlabs(std::int64_t a) { return a < 0 ? -a : a; }
std::int64_t rzlmax(std::int64_t a, std::int64_t b) { return a > b ? a : b; }
std::int64_t rzlmin(std::int64_t a, std::int64_t b) { return a < b ? a : b; }
std::int32_t rzmax(std::int32_t a, std::int32_t b) { return a > b ? a : b; }
std::int32_t rzmin(std::int32_t a, std::int32_t b) { return a < b ? a : b; }
// A comparison with a NaN is false, so b is answered whenever either argument is a NaN; the order
// of the arguments then matters. rzfmin behaves alike.
double rzfmax(double a, double b) { return a > b ? a : b; }
double rzfmin(double a, double b) { return a < b ? a : b; }

double rzlog2(double x) {
  int e = 0;
  double m = std::frexp(x, &e);
  // frexp splits x into m times 2^e with m from 0.5 up to 1, so exactly 0.5 marks a power of two
  // and the answer is exact: 8 is 0.5 * 2^4, giving 3.
  if (m == 0.5) return static_cast<double>(e - 1);
  return std::log(x) * 1.4426950408889634;
}

// Guarded power. The exponent's parity is taken with fmod, so that an
// integer exponent beyond the int32 range still has one; such exponents are
// never raised by repeated squaring.
double rzzpower(double x, double y, std::int32_t* error) {
  const double missing_value = qjmissv_struct[2];
  std::int32_t dummy = 0;
  if (error == nullptr) error = &dummy;
  *error = 0;
  // Tested first because a NaN would fail every comparison below and slip through the range
  // checks.
  if (std::isnan(x) || std::isnan(y)) {
    *error = RZ_POWER_OVERFLOW;
    return missing_value;
  }
  if (x == 0) {
    // This comes before the test for a zero exponent, so 0 to the power 0 is an error here, not 1.
    if (y > 0) return 0;
    *error = RZ_POWER_ZERO_BASE;
    return missing_value;
  }
  if (y == 0) return 1;
  if (y == 1) return x;
  const bool negative = x < 0;
  const double ax = std::fabs(x);
  const double ay = std::fabs(y);
  // Bounds the exponent before the cast to an integer and limits the squaring loop to 31 rounds.
  const bool small = ay < 2147483647.0;
  const std::int64_t n = small ? static_cast<std::int64_t>(ay) : 0;
  const bool integer = small ? static_cast<double>(n) == ay : std::floor(ay) == ay;
  const bool odd = integer && std::fmod(ay, 2.0) == 1.0;
  if (negative && !integer) {
    *error = RZ_POWER_NEGATIVE_BASE;
    return missing_value;
  }
  // Must come before the huge-exponent branch, which would otherwise answer 0 for a base of 1 or
  // -1.
  if (ax == 1) return negative && odd ? -1.0 : 1.0;
  if (ay >= 1.3407807929943e+154) {
    // With so large an exponent only the direction matters: a magnitude above 1 with a positive
    // exponent, or below 1 with a negative one, overflows; the other pairings shrink to 0.
    if ((ax < 1 && y <= 0) || (ax > 1 && y > 0)) {
      *error = RZ_POWER_OVERFLOW;
      return missing_value;
    }
    return 0;
  }
  // t is the natural logarithm of the result, so the range is checked before anything is raised.
  // 10^400 gives about 921 and is an overflow; 10^-400 gives about -921 and becomes 0.
  const double t = y * std::log(ax) * 1.0000000000000007;
  if (t >= 709.78271289339) {
    *error = RZ_POWER_OVERFLOW;
    return missing_value;
  }
  if (t <= -708.3964185) return 0;
  double r;
  if (integer && small && std::fabs(t) < 72.0873067782343) {
    r = 1;
    double b = ax;
    // Each set bit of n multiplies in the matching square. For 3^5, n is binary 101: r becomes 3,
    // b goes to 9 and then 81, and r ends as 243.
    for (std::int64_t k = n; k != 0; k >>= 1) {
      if ((k & 1) != 0) r *= b;
      b *= b;
    }
    if (y < 0) r = 1 / r;
  } else {
    r = std::pow(ax, y);
  }
  // The work above used the magnitude only; the sign returns here, so (-2)^3 gives -8 and (-2)^2
  // gives 4.
  return negative && odd ? -r : r;
}

std::int32_t rzzsndx(const char32_t* text, std::int32_t length, const char32_t* pattern,
                     std::int32_t pattern_length) {
  // An empty pattern is found at index 0, even in a null text, because this test comes first.
  if (pattern_length <= 0) return 0;
  if (text == nullptr || pattern == nullptr || length < pattern_length) return -1;
  for (std::int32_t i = 0; i + pattern_length <= length; ++i)
    if (std::memcmp(text + i, pattern, static_cast<std::size_t>(pattern_length) * sizeof(char32_t)) == 0) return i;
  return -1;
}

// A text of one character (the opening quote alone) has nothing to remove:
// it is answered unchanged.
std::int32_t rzzsrpq(char32_t* text, std::int32_t length) {
  if (text == nullptr || length <= 0) return 0;
  if (length == 1) return 1;
  const char32_t quote = text[0];
  std::int32_t out = 0;
  // The first and last characters are dropped unchecked, so the caller must already have cut the
  // token at its closing quote, as text_leaf does. The seven characters 'it''s' become the four of
  // it's. Writing in place works because out stays behind i.
  for (std::int32_t i = 1; i < length - 1; ++i) {
    text[out++] = text[i];
    if (text[i] == quote && i + 1 < length - 1 && text[i + 1] == quote) ++i;
  }
  text[out] = 0;
  return out;
}

// Reads leading spaces, one optional sign and then digits, stopping quietly at the first other
// character: " -12x" gives -12 and true. No digits, or a null text, gives 0 and true. False means
// only that the number exceeds 32 bits, with the value set to the nearest limit.
bool rzzsttol_fits(const char32_t* text, std::int32_t* value) {
  *value = 0;
  if (text == nullptr) return true;
  std::size_t i = 0;
  while (text[i] == U' ') ++i;
  bool negative = false;
  if (text[i] == U'+' || text[i] == U'-') negative = text[i++] == U'-';
  std::int64_t v = 0;
  bool fits = true;
  for (; text[i] >= U'0' && text[i] <= U'9'; ++i) {
    if (fits) v = v * 10 + (text[i] - U'0');
    // The limit is one above the positive maximum so that -2147483648 still passes; the check
    // after the loop rejects the same digits without a minus. Once past it, v stops growing and
    // cannot overflow, however many digits follow.
    if (v > 2147483648LL) fits = false;
  }
  if (!negative && v > 2147483647LL) fits = false;
  if (!fits) {
    *value = negative ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
    return false;
  }
  *value = static_cast<std::int32_t>(negative ? -v : v);
  return true;
}

std::int32_t rzzsttol(const char32_t* text) {
  std::int32_t v = 0;
  rzzsttol_fits(text, &v);
  return v;
}

status_t qjUnsup() { return RZ_UNSUPPORTED; }

std::int32_t qjStrLen(const char* s) { return s == nullptr ? 0 : static_cast<std::int32_t>(std::strlen(s)); }

std::int32_t qjStrTLen(const char32_t* s) {
  if (s == nullptr) return 0;
  std::int32_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// The source comes first, unlike strcpy. A null source leaves an empty text, and the target needs
// room for the terminator too.
void qjStrCpy(const char* source, char* target) {
  if (target == nullptr) return;
  if (source == nullptr) {
    *target = 0;
    return;
  }
  std::strcpy(target, source);
}

void qjStrTCpy(const char32_t* source, char32_t* target) {
  if (target == nullptr) return;
  if (source == nullptr) {
    *target = 0;
    return;
  }
  std::int32_t i = 0;
  do target[i] = source[i];
  while (source[i++] != 0);
}

// Changes only the letters a to z, byte by byte, so the bytes of multi-byte UTF-8 characters are
// left alone. rzzstup handles wide characters through upper_of.
void qjStrUp(char* s, std::int32_t n) {
  for (std::int32_t i = 0; s != nullptr && i < n; ++i)
    if (s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 'a' + 'A');
}

// Answers 1 when all n bytes equal value and 0 at the first that differs; an empty range gives 1.
// qjMemTNot applies the same rule to characters.
std::int32_t qjMemNot(std::int32_t value, const void* p, std::int32_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::int32_t i = 0; i < n; ++i)
    if (b[i] != static_cast<unsigned char>(value)) return 0;
  return 1;
}

std::int32_t qjMemTNot(char32_t value, const char32_t* p, std::int32_t n) {
  for (std::int32_t i = 0; i < n; ++i)
    if (p[i] != value) return 0;
  return 1;
}

void qjMemSet(void* p, std::int32_t value, std::int32_t n) {
  if (p != nullptr && n > 0) std::memset(p, value, static_cast<std::size_t>(n));
}

void qjMemTSet(char32_t* p, char32_t value, std::int32_t n) {
  for (std::int32_t i = 0; p != nullptr && i < n; ++i) p[i] = value;
}

std::int32_t qjMemCmp(const void* a, const void* b, std::int32_t n) {
  if (n <= 0) return 0;
  int c = std::memcmp(a, b, static_cast<std::size_t>(n));
  return c == 0 ? 0 : c < 0 ? -1 : 1;
}

std::int32_t qjWMemCmp(const char32_t* a, const char32_t* b, std::int32_t n) {
  for (std::int32_t i = 0; i < n; ++i)
    if (a[i] != b[i]) {
      // The sign of the wrapped difference gives the order, which holds for Unicode code points
      // since they lie far less than 2^31 apart.
      auto d = static_cast<std::int32_t>(static_cast<std::uint32_t>(a[i]) - static_cast<std::uint32_t>(b[i]));
      return d < 0 ? -1 : 1;
    }
  return 0;
}

// Copies forward one byte at a time, so a target just ahead of an overlapping source repeats
// bytes: moving three bytes of "abcd" up by one gives "aaaa". qjMemSCpy handles overlap in either
// direction.
void qjMemCpy(const void* source, void* target, std::int32_t n) {
  const auto* s = static_cast<const unsigned char*>(source);
  auto* t = static_cast<unsigned char*>(target);
  for (std::int32_t i = 0; i < n; ++i) t[i] = s[i];
}

void qjMemSCpy(const void* source, void* target, std::int32_t n) {
  if (n > 0) std::memmove(target, source, static_cast<std::size_t>(n));
}

// The copy belongs to the pool. Null stands both for unusable arguments and for a refused
// allocation, so callers cannot tell them apart.
void* qjMemDup(const void* source, std::int32_t n, rz_pool* pool) {
  if (pool == nullptr || source == nullptr || n <= 0) return nullptr;
  void* copy = pool->ops->allocate(pool, static_cast<std::size_t>(n), 0);
  if (copy != nullptr) std::memcpy(copy, source, static_cast<std::size_t>(n));
  return copy;
}

std::int32_t qjMemScan(const void* p, std::int32_t n, std::int32_t byte) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::int32_t i = 0; b != nullptr && i < n; ++i)
    if (b[i] == static_cast<unsigned char>(byte)) return i;
  return -1;
}

std::int32_t qjMemNScan(const void* p, std::int32_t n, std::int32_t byte) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::int32_t i = 0; b != nullptr && i < n; ++i)
    if (b[i] != static_cast<unsigned char>(byte)) return i;
  return -1;
}

std::int32_t qjMemTNScan(const char32_t* p, std::int32_t n, char32_t value) {
  for (std::int32_t i = 0; p != nullptr && i < n; ++i)
    if (p[i] != value) return i;
  return -1;
}

std::int32_t qjMissArray(const double* values, std::int32_t n) {
  for (std::int32_t i = 0; values != nullptr && i < n; ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, &values[i], sizeof bits);
    // Looks at the bits because a NaN equals nothing, itself included. Only values whose top 16
    // bits are all ones count, so negative infinity (0xFFF0) and a common quiet NaN (0x7FF8) do
    // not.
    if ((bits >> 48) == 0xFFFF) return 1;
  }
  return 0;
}

// Maps one character to one character in place, so the length never changes; asgn_func relies on
// this when it folds a literal.
void rzzstup(char32_t* text, std::int32_t n) {
  for (std::int32_t i = 0; text != nullptr && i < n; ++i) text[i] = rzq::upper_of(text[i]);
}

void rzzstlo(char32_t* text, std::int32_t n) {
  for (std::int32_t i = 0; text != nullptr && i < n; ++i) text[i] = rzq::lower_of(text[i]);
}

std::int32_t rzzseqn(const char32_t* a, std::int32_t a_length, const char32_t* b, std::int32_t b_length) {
  if (a_length != b_length) return 0;
  for (std::int32_t i = 0; i < a_length; ++i)
    if (rzq::lower_of(a[i]) != rzq::lower_of(b[i])) return 0;
  return 1;
}

double qjMissVal(char32_t character) {
  if (character == U'_' || character == U'-') return qjmissv_struct[1];
  // A is slot 3 and Z is slot 28, the last of the table; lower-case letters share these slots, and
  // any other character falls through to slot 2.
  if (character >= U'A' && character <= U'Z') return qjmissv_struct[3 + (character - U'A')];
  if (character >= U'a' && character <= U'z') return qjmissv_struct[3 + (character - U'a')];
  return qjmissv_struct[2];
}

void rzextent(void* kernel_handle) { Exported_RZHandle = kernel_handle; }
