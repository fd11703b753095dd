// The evaluator: decides whether one observation (the caller's record
// buffer) satisfies a resolved WHERE tree and computes the value of any
// subexpression into an evaluation result (a where_node filled like a LITN
// or LITC leaf). It never fails: operands it cannot compute become missing
// values or false.
//
// The walk, comparisons and SET search are the shared core
// (where/evaluate_core.h); this file holds kivfiltr's flavour of it: texts
// of bytes, the host's missing value, LIKE, SOUNDS-LIKE and data references
// through the host.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/ids.h"
#include "host/items.h"
#include "host/missing.h"
#include "host/debug_trace.h"
#include "host/kernel_text.h"
#include "host/multibyte.h"
#include "host/qis_table.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/where_callbacks.h"
#include "host/where_helpers.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "where/evaluate.h"
#include "where/evaluate_core.h"

namespace filtr {

namespace {

constexpr std::int32_t WHERE_MESSAGES = 58;
constexpr std::int32_t ESCAPE_NOT_ONE_CHARACTER = 73;
constexpr std::int32_t LIKE_NOT_EVALUATED = 74;

// Key of the item that carries the address of the cell holding the string
// manager, in a text request from the evaluator.
constexpr std::uint16_t KEY_STRING_MANAGER_CELL = 645;

double standard_missing() { return v_global_gcb_anchor->standard_missing; }

// Blank-padded equality: 2 or 5.
int ceq_text(const char* a, std::int32_t al, const char* b, std::int32_t bl) {
  std::int32_t n = std::min(al, bl);
  if (n > 0 && a[0] != b[0]) return 5;  // most unequal texts differ at once
  if (n > 0 && std::memcmp(a, b, static_cast<std::size_t>(n)) != 0) return 5;
  const char* rest = al > bl ? a : b;
  for (std::int32_t i = n; i < std::max(al, bl); ++i)
    if (rest[i] != ' ') return 5;
  return 2;
}

// Blank-padded order over unsigned bytes: 1, 2 or 4.
int cord_text(const char* a, std::int32_t al, const char* b, std::int32_t bl) {
  std::int32_t n = std::min(al, bl);
  int c = n > 0 ? std::memcmp(a, b, static_cast<std::size_t>(n)) : 0;
  if (c != 0) return c < 0 ? 1 : 4;
  if (al == bl) return 2;
  bool a_longer = al > bl;
  const char* rest = a_longer ? a : b;
  for (std::int32_t i = n; i < std::max(al, bl); ++i) {
    auto ch = static_cast<unsigned char>(rest[i]);
    if (ch == ' ') continue;
    return (ch > ' ') == a_longer ? 4 : 1;
  }
  return 2;
}

bool has_nonblank(const char* p, std::int32_t n) {
  for (std::int32_t i = 0; i < n; ++i)
    if (p[i] != ' ') return true;
  return false;
}

inline std::int32_t name_offset(where_node* n) {
  if (n->name.offset < 0) n->name.offset = -n->name.offset;
  return n->name.offset;
}

// A shortened numeric, widened by the host.
[[gnu::noinline]] double read_short_number(const void* at, std::int32_t width) {
  if (width <= 0) return standard_missing();
  double v;
  host::wzrftrc(at, width, &v);
  return v;
}

inline double read_number(const void* at, std::int32_t width) {
  if (width < 8) return read_short_number(at, width);
  double v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// kivfiltr's flavour of the evaluator core (where/evaluate_core.h).
struct session_flavour {
  static constexpr bool texts_without_effects = true;  // byte order, blank-padded
  double missing() { return standard_missing(); }
  std::int32_t offset(where_node* n) { return name_offset(n); }
  double read_number(const void* at, std::int32_t width) { return filtr::read_number(at, width); }
  int ceq(const char* a, std::int32_t al, const char* b, std::int32_t bl) { return ceq_text(a, al, b, bl); }
  int cord(const char* a, std::int32_t al, const char* b, std::int32_t bl) { return cord_text(a, al, b, bl); }
  bool nonblank(const char* p, std::int32_t n) { return has_nonblank(p, n); }
  std::int32_t like(where_node* n, const void* record);
  bool sounds_like(const char* a, std::int32_t al, const char* b, std::int32_t bl) {
    return host::yowsndx(a, al, b, bl) != 0;
  }
  bool contains(const char* a, std::int32_t al, const char* b, std::int32_t bl) { return zkindex(a, al, b, bl) >= 0; }
  char* concat_buffer(where_node* n) { return n->work; }
  std::int32_t call(where_node* n, const void* record, where_node* r) { return do_func(n, record, r); }
  std::int32_t reference(where_node* n, const void* record, where_node* r);
  [[noreturn]] bool tin_member_not_text() {
    static const char text[] = "yoweval: truncated in not LITC?";
    host::xebug(text, sizeof text - 1);
    exit_step(1012, ST_NO_MEMORY);
  }
  [[noreturn]] std::int32_t unknown(where_node* n, where_node*);
  double power(double base, double exponent) {
    std::int32_t error;
    return zpower(base, exponent, &error);
  }
  void* accessor_user(const where_node* n) { return n->name.accessor_user; }
};

using core::set_number;

std::int32_t set_text(where_node* r, const char* p, std::int32_t n) {
  session_flavour f;
  return core::set_text(f, r, p, n);
}

std::int32_t set_text_copy(where_node* r, const char* p, std::int32_t n) {
  session_flavour f;
  return core::set_text_copy(f, r, p, n);
}

// A string manager's text: the referenced data is the handle (a native
// pointer-sized handle), the cell holds the manager. The raw stored text is
// asked for first; a handle whose text needs expansion (a message, a text
// with arguments) is sent to the manager, whose answer lies in its
// expansion buffer until the next call on that manager.
std::int32_t manager_text(where_node* n, const std::uint8_t* at, where_node* r) {
  void* manager = n->dref.cell != nullptr ? *static_cast<void* const*>(n->dref.cell) : nullptr;
  void* handle;
  std::memcpy(&handle, at, sizeof handle);
  if (manager == nullptr || handle == nullptr) return set_text(r, r->litc.inline_text, 0);
  const char* text = nullptr;
  std::int32_t length = 0;
  host::qissraw(manager, handle, &text, &length);
  if (text == nullptr) {
    argument_item items[3] = {make_address_item(KEY_STRING_MANAGER_CELL, ITEM_ADDRESS, n->dref.cell),
                              make_address_item(KEY_HANDLE, ITEM_TEXT_HANDLE, handle),
                              make_text_item(KEY_TEXT_OUT, nullptr, 0)};
    if (!st_failed(kiv::wobmth(manager, nullptr, OM_STRING_GET, 3, items))) {
      text = static_cast<const char*>(items[2].counted.address);
      length = items[2].counted.length;
    }
  }
  if (text == nullptr || length < 0) length = 0;
  return set_text_copy(r, text != nullptr ? text : r->litc.inline_text, length);
}

std::int32_t eval_reference(where_node* n, const void* record, where_node* r) {
  const std::uint8_t* at = core::reference_data(n, record);
  if (at == nullptr) return set_number(r, 0);
  session_flavour f;
  std::int32_t truth = core::read_reference(f, n, at, r);
  if (truth != core::REFERENCE_OTHER_KIND) return truth;
  switch (n->dref.kind) {
    case 7:
      return yoweval(reinterpret_cast<where_node*>(const_cast<std::uint8_t*>(at)), record, r);
    case 8:
      if (n->dref.callback == nullptr) return set_number(r, 0);
      return reinterpret_cast<where_reference_callback*>(n->dref.callback)(const_cast<std::uint8_t*>(at), record, r);
    case 10:
      return manager_text(n, at, r);
    default: {
      static const char text[] = "yoweval: XOW_DREF type??.";
      host::xebug(text, sizeof text - 1);
      exit_step(1012, ST_WHERE_UNKNOWN_LEAF);
    }
  }
}

[[noreturn]] void unknown_operator(int code) {
  char text[64];
  int k = std::snprintf(text, sizeof text, "yoweval: ***unknown operator*** %d", code);
  host::xebug(text, k);
  exit_step(1012, ST_NO_MEMORY);
}

// A text operand: a literal or a field of the record in place, anything
// else evaluated into tmp (which must outlive the use of the text).
[[gnu::always_inline]] inline void text_operand(session_flavour& f, where_node* n, const void* record,
                                                where_node* tmp, const char*& p, std::int32_t& length) {
  if (n == nullptr || !core::plain_text(f, n, record, p, length)) core::chr_operand(f, n, record, tmp, p, length);
}

std::int32_t eval_like(where_node* n, const void* record) {
  session_flavour f;
  where_node tv, tp, te;
  const char *value, *pattern;
  std::int32_t vl, pl;
  text_operand(f, child_at(n, 0), record, &tv, value, vl);
  where_node* pn = child_at(n, 1);
  bool literal = pn != nullptr && pn->type == WN_LITC;
  text_operand(f, pn, record, &tp, pattern, pl);
  const char* escape = nullptr;
  where_node* en = n->op.count == 3 ? child_at(n, 2) : nullptr;
  if (en != nullptr) {
    const char* e;
    std::int32_t el;
    text_operand(f, en, record, &te, e, el);
    if (el != 1) {
      host::xpmlog(WHERE_MESSAGES, ESCAPE_NOT_ONE_CHARACTER, 0, nullptr);
      host::xpmlog(WHERE_MESSAGES, LIKE_NOT_EVALUATED, 0, nullptr);
      return 0;
    }
    escape = e;
  }
  void** cache = literal ? reinterpret_cast<void**>(&n->work) : nullptr;
  return host::yowlike(value, vl, pattern, pl, literal ? 1 : 0, cache, escape) != 0 ? 1 : 0;
}

std::int32_t session_flavour::like(where_node* n, const void* record) { return eval_like(n, record); }

std::int32_t session_flavour::reference(where_node* n, const void* record, where_node* r) {
  return eval_reference(n, record, r);
}

std::int32_t session_flavour::unknown(where_node* n, where_node*) { unknown_operator(n->type); }

}  // namespace

double zpower(double base, double exponent, std::int32_t* error) {
  *error = 0;
  const double missing_value = standard_missing();
  if (exponent == 0) {
    if (base == 0) {
      *error = 3;
      return missing_value;
    }
    return 1;
  }
  if (exponent == 1) return base;
  if (base == 0) {
    if (exponent > 0) return 0;
    *error = 3;
    return missing_value;
  }
  bool integral = std::nearbyint(exponent) == exponent;
  if (base < 0 && !integral) {
    *error = 2;
    return missing_value;
  }
  // Parity from fmod, which is exact for any integral double.
  bool odd = integral && std::fmod(std::fabs(exponent), 2.0) == 1.0;
  double magnitude = std::fabs(base);
  if (magnitude == 1) return base < 0 && odd ? -1.0 : 1.0;
  double log_result = exponent * std::log(magnitude);
  if (log_result >= 709.78271289339 ||
      (std::fabs(exponent) >= 1.3407807929943e+154 && log_result > 0)) {
    *error = 1;
    return missing_value;
  }
  if (log_result < -708.3964185) return 0;
  double result;
  if (integral && std::fabs(log_result) < 72.0873067782343 && std::fabs(exponent) < 2147483648.0) {
    auto n = static_cast<std::uint64_t>(std::fabs(exponent));
    double square = magnitude;
    result = 1;
    while (n != 0) {
      if (n & 1) result *= square;
      square *= square;
      n >>= 1;
    }
    if (exponent < 0) result = 1 / result;
  } else {
    result = std::pow(magnitude, exponent);
  }
  return base < 0 && odd ? -result : result;
}

std::int32_t rzzrftrc(const void* stored, std::int32_t n, double* value) {
  std::uint8_t bytes[8] = {};
  n = std::clamp(n, 0, 8);
  // The stored bytes are the high-order bytes of a little-endian double.
  std::memcpy(bytes + (8 - n), stored, static_cast<std::size_t>(n));
  std::memcpy(value, bytes, sizeof bytes);
  return 0;
}

// The host searches, so that a double-byte session matches whole
// characters only. Both cursors start at the start of their text (their
// position words are zero), which is where positioning them would put them.
// A text longer than a cursor can describe is searched byte by byte.
std::int32_t zkindex(const char* text, std::int32_t length, const char* pattern, std::int32_t pattern_length) {
  if (pattern_length <= 0) return 0;
  if (length < pattern_length) return -1;
  if (length > 0xFFFF) return kiv::wzstndx(text, length, pattern, pattern_length);
  host::text_cursor left{static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(length), text, 0, 0, 0, 0};
  host::text_cursor right{static_cast<std::uint16_t>(pattern_length), static_cast<std::uint16_t>(pattern_length),
                          pattern, 0, 0, 0, 0};
  return host::wzsxndx(&left, -1, &right);
}

// The numeric value of an expression: what yoweval leaves in a numeric
// result, and the missing value for a text.
double evaluate_number(where_node* n, const void* record) {
  session_flavour f;
  return core::num_operand(f, n, record);
}

extern "C" {

std::int32_t yoweval(where_node* tree, const void* record, where_node* result) {
  session_flavour f;
  return core::eval_root(f, tree, record, result);
}

std::int32_t yowecmp(const where_node* left, const where_node* right, std::int32_t truncate) {
  session_flavour f;
  return core::ecmp(f, left, right, truncate);
}

double yowapow(where_node* node, const void* record, std::int32_t i) {
  session_flavour f;
  return core::apow(f, node, record, i);
}

}  // extern "C"

}  // namespace filtr
