// The evaluator core, written once over a flavour: kivfiltr's (texts of
// bytes, the host's missing value and services) and the kernel extension's
// (texts of 4-byte characters, a collating service, results in the
// evaluation's work area, a tree that is only read). The comparisons, the
// SET search, the arithmetic and the walk are the same for both.
//
// Comparison answers: 1 less, 2 equal, 4 greater, and 5 for texts that are
// not equal in an equality test. Missing values order below every number by
// their code (._ < . < .A < ... < .Z); a NaN that is not coded as a missing
// value counts as the ordinary missing value, so that the order stays total.
//
// Flavour interface (texts are (pointer, byte length)):
//   double missing();                           the missing result
//   std::int32_t offset(where_node* name);      a NAME's record offset
//   double read_number(const void* at, std::int32_t width);
//   int ceq(a, al, b, bl);  int cord(a, al, b, bl);  bool nonblank(p, n);
//   std::int32_t like(where_node* n, const void* record, const char* v, std::int32_t vl,
//                     const char* p, std::int32_t pl, bool literal_pattern, where_node* escape_node);
//   bool sounds_like(a, al, b, bl);  bool contains(a, al, b, bl);
//   char* concat_buffer(where_node* n);         a long concatenation's buffer, or null
//   std::int32_t call(where_node* n, const void* record, where_node* r);       FLST
//   std::int32_t reference(where_node* n, const void* record, where_node* r);  DREF
//   bool tin_member_not_text();                 a TIN member that is no LITC: false stops the search
//   std::int32_t unknown(where_node* n, where_node* r);
//   double power(double base, double exponent);
//   static constexpr bool like_family_false;   optional: LIKE, NOT LIKE, sounds-like
//                                              and its negation are all false
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "host/missing.h"
#include "host/where_callbacks.h"
#include "host/where_node.h"
#include "where/session.h"

namespace filtr::core {

// A flavour without pattern matching answers false for every test of the
// LIKE family, the negated ones too (the optimiser pushes NOT down into
// them, so "not like" must not turn into "everything").
template <typename F>
constexpr bool like_family_false() {
  if constexpr (requires { F::like_family_false; })
    return F::like_family_false;
  else
    return false;
}

inline int num_code(double v) {
  int c = missing::code(v);
  return c == 0 && v != v ? 2 : c;
}

inline int ncmp(double a, double b) {
  // A missing value is a NaN pattern, so two values that are not NaNs are
  // two numbers: the common case needs no code.
  // The answer is built without branches (1, 2 or 4): the order of two
  // values of a record is what a branch predictor cannot learn.
  if (a == a && b == b) return 1 + static_cast<int>(a >= b) + 2 * static_cast<int>(a > b);
  int ca = num_code(a), cb = num_code(b);
  if ((ca | cb) == 0) return a < b ? 1 : a > b ? 4 : 2;
  if (ca == 0) return 4;
  if (cb == 0) return 1;
  return ca < cb ? 1 : ca > cb ? 4 : 2;
}

constexpr int cmpmask[6] = {2, 5, 1, 3, 4, 6};

inline std::int32_t set_number(where_node* r, double v) {
  r->type = WN_LITN;
  r->litn.value = v;
  r->litn.date_kind = 0;
  return num_code(v) != 0 || v == 0 ? 0 : 1;
}

// A text by pointer (no copy).
template <typename F>
std::int32_t set_text(F& f, where_node* r, const char* p, std::int32_t n) {
  r->type = WN_LITC;
  r->litc.text = const_cast<char*>(p);
  r->litc.length = n;
  return f.nonblank(p, n) ? 1 : 0;
}

// A text of at most 48 bytes copied into the result's inline buffer, a
// longer one by pointer.
template <typename F>
std::int32_t set_text_copy(F& f, where_node* r, const char* p, std::int32_t n) {
  if (n <= WHERE_INLINE_TEXT) {
    if (n > 0) std::memmove(r->litc.inline_text, p, static_cast<std::size_t>(n));
    return set_text(f, r, r->litc.inline_text, n);
  }
  return set_text(f, r, p, n);
}

template <typename F>
std::int32_t eval_node(F& f, where_node* n, const void* record, where_node* r);

// Kinds of a data reference (DREF leaf) that both flavours read alike.
constexpr std::int32_t REFERENCE_OTHER_KIND = -1;

// The data a DREF leaf refers to: at the record offset when it is 0 or
// positive, else at the leaf's address (null: the numeric 0).
inline const std::uint8_t* reference_data(const where_node* n, const void* record) {
  return n->dref.offset >= 0 ? static_cast<const std::uint8_t*>(record) + n->dref.offset
                             : static_cast<const std::uint8_t*>(n->dref.address);
}

// Reads a reference of kind 1 to 6 or 9 at its data: a 16- or 32-bit
// integer, a numeric of the leaf's width, a text of the leaf's length, a
// text descriptor (16-bit length in its second half-word, text pointer in
// its second word), a 32-bit length followed by the text. Other kinds
// answer REFERENCE_OTHER_KIND and are the flavour's.
template <typename F>
std::int32_t read_reference(F& f, const where_node* n, const std::uint8_t* at, where_node* r) {
  switch (n->dref.kind) {
    case 1: {
      std::int16_t v;
      std::memcpy(&v, at, sizeof v);
      return set_number(r, v);
    }
    case 2:
    case 3: {
      std::int32_t v;
      std::memcpy(&v, at, sizeof v);
      return set_number(r, v);
    }
    case 4:
      return set_number(r, f.read_number(at, -n->length_attribute));
    case 5:
      return set_text(f, r, reinterpret_cast<const char*>(at), std::max<std::int16_t>(n->length_attribute, 0));
    case 6: {
      std::uint16_t length;
      const char* text;
      std::memcpy(&length, at + 2, sizeof length);
      std::memcpy(&text, at + sizeof(void*), sizeof text);
      return set_text(f, r, text != nullptr ? text : "", text != nullptr ? length : 0);
    }
    case 9: {
      std::int32_t length;
      std::memcpy(&length, at, sizeof length);
      return set_text(f, r, reinterpret_cast<const char*>(at + 4), std::max(length, 0));
    }
    default:
      return REFERENCE_OTHER_KIND;
  }
}

template <typename F>
[[gnu::always_inline]] inline double arithmetic_value(F& f, where_node* n, const void* record);

// A numeric operand that is neither a literal nor a plain name. Calls and
// the four arithmetic operators, the usual operands of a comparison that is
// not plain, go to their own routine at once; eval_node would reach the
// same routine through its dispatch and eval_other's.
template <typename F>
[[gnu::noinline]] double evaluated_number(F& f, where_node* n, const void* record) {
  if (n == nullptr) return f.missing();
  if (n->type >= WN_AADD && n->type <= WN_ADIV) return arithmetic_value(f, n, record);
  where_node t;
  if (n->type == WN_FLST)
    f.call(n, record, &t);
  else
    eval_node(f, n, record, &t);
  return t.type == WN_LITN ? t.litn.value : f.missing();
}

// Literals and plain names are read in place; anything else is evaluated
// out of line, so that the common operands inline into their operator.
template <typename F>
inline double num_operand(F& f, where_node* n, const void* record) {
  if (n != nullptr) {
    if (n->type == WN_LITN) return n->litn.value;
    if (n->type == WN_NAME && n->name.indirection == 0 && n->length_attribute < 0)
      return f.read_number(static_cast<const std::uint8_t*>(record) + f.offset(n), -n->length_attribute);
  }
  return evaluated_number(f, n, record);
}

// tmp receives the value when the operand must be evaluated; the text may
// point into it, so tmp must outlive the use of (p, len).
template <typename F>
void chr_operand(F& f, where_node* n, const void* record, where_node* tmp, const char*& p,
                 std::int32_t& len) {
  if (n != nullptr && n->type == WN_LITC) {
    p = n->litc.text;
    len = n->litc.length;
    return;
  }
  if (n != nullptr && n->type == WN_NAME && n->name.indirection == 0 && n->length_attribute > 0) {
    p = reinterpret_cast<const char*>(record) + f.offset(n);
    len = n->length_attribute;
    return;
  }
  p = "";
  len = 0;
  if (n == nullptr) return;
  eval_node(f, n, record, tmp);
  if (tmp->type == WN_LITC) {
    p = tmp->litc.text;
    len = tmp->litc.length;
  }
}

template <typename F>
std::int32_t eval_name(F& f, where_node* n, const void* record, where_node* r) {
  const auto* base = static_cast<const std::uint8_t*>(record);
  if (n->name.indirection == 0) {
    if (n->length_attribute < 0)
      return set_number(r, f.read_number(base + f.offset(n), -n->length_attribute));
    return set_text(f, r, reinterpret_cast<const char*>(base) + f.offset(n),
                    std::max<std::int16_t>(n->length_attribute, 0));
  }
  if (n->name.accessor != nullptr) {
    const void* at = nullptr;
    std::int32_t length = 0;
    if (reinterpret_cast<where_accessor*>(n->name.accessor)(f.accessor_user(n), record, &at, &length) != 0 ||
        at == nullptr)
      return set_number(r, 0);
    if (length < 0) return set_number(r, f.read_number(at, -length));
    return set_text(f, r, static_cast<const char*>(at), length);
  }
  const void* at;
  std::memcpy(&at, base + f.offset(n), sizeof at);
  if (at == nullptr) return set_number(r, 0);
  if (n->length_attribute < 0) return set_number(r, f.read_number(at, -n->length_attribute));
  const auto* p = static_cast<const std::uint8_t*>(at);
  if (n->name.indirection == 2) {
    std::uint16_t length;
    std::memcpy(&length, p, sizeof length);
    return set_text(f, r, reinterpret_cast<const char*>(p + 2), length);
  }
  if (n->name.indirection == 4) {
    std::int32_t length;
    std::memcpy(&length, p, sizeof length);
    return set_text(f, r, reinterpret_cast<const char*>(p + 4), std::max(length, 0));
  }
  return set_number(r, 0);
}

template <typename F>
[[gnu::noinline]] int compare_texts(F& f, where_node* n, where_node* a, where_node* b, const void* record, int code) {
  where_node ta, tb;
  const char *pa, *pb;
  std::int32_t la, lb;
  chr_operand(f, a, record, &ta, pa, la);
  chr_operand(f, b, record, &tb, pb, lb);
  if (n->type >= WN_CTEQ) la = lb = std::min(la, lb);
  return (code == WN_CEQ || code == WN_CNE) ? f.ceq(pa, la, pb, lb) : f.cord(pa, la, pb, lb);
}

// A comparison's truth. Inline, with numbers in line and texts out of line:
// it is the operator most clauses are made of.
template <typename F>
[[gnu::always_inline]] inline std::int32_t compare(F& f, where_node* n, const void* record) {
  where_node* a = child_at(n, 0);
  where_node* b = child_at(n, 1);
  if (a == nullptr || b == nullptr) return 0;
  int code = n->type >= WN_CTEQ ? n->type - 10 : n->type;
  int answer;
  if (a->length_attribute < 0) {
    double x = num_operand(f, a, record);
    answer = ncmp(x, num_operand(f, b, record));
  } else {
    answer = compare_texts(f, n, a, b, record, code);
  }
  return (answer & cmpmask[code - WN_CEQ]) != 0 ? 1 : 0;
}

// Bisection over the SET's members (sorted ascending). compare_low/high
// answer the order of the value against a member or bound.
//
// The chunks of the SET's chain are gathered once, so that a probe costs one
// load whatever its position; a longer chain than the table holds is
// walked per probe.
template <typename Cmp>
bool search_set(where_node* set, Cmp cmp_member, std::int16_t literal_type) {
  if (set == nullptr) return false;
  std::int32_t lo = 0, hi = set->type == WN_SET ? set->op.count - 1 : -1;
  constexpr std::int32_t GATHERED = 16;
  const where_node* chunks[GATHERED];
  std::int32_t gathered = 0;
  if (hi >= 0 && hi < GATHERED * WHERE_SLOTS) {
    for (const where_node* c = set; gathered <= hi / WHERE_SLOTS; c = c->op.continuation) {
      if (c == nullptr) break;
      chunks[gathered++] = c;
    }
  }
  auto member = [&](std::int32_t i) -> where_node* {
    if (gathered == 0) return child_at(set, i);
    const std::int32_t k = i / WHERE_SLOTS;
    return k < gathered ? chunks[k]->op.child[i % WHERE_SLOTS] : nullptr;  // past a short chain: null
  };
  while (lo <= hi) {
    std::int32_t mid = (lo + hi) / 2;
    where_node* m = member(mid);
    if (m != nullptr && m->type == literal_type) {
      int c = cmp_member(m);
      if (c == 2) return true;
      // Which half is the value's own: chosen without a branch, since
      // no predictor learns it.
      const bool below = c == 1;
      hi = below ? mid - 1 : hi;
      lo = below ? lo : mid + 1;
    } else if (m != nullptr && m->type >= WN_RANB && m->type <= WN_RANN) {
      int low = cmp_member(child_at(m, 0));
      if (low == 1 || (low == 2 && (m->type == WN_RANH || m->type == WN_RANN))) {
        hi = mid - 1;
        continue;
      }
      int high = cmp_member(child_at(m, 1));
      if (high == 4 || (high == 2 && (m->type == WN_RANL || m->type == WN_RANN))) {
        lo = mid + 1;
        continue;
      }
      return true;
    } else {
      lo = mid + 1;
    }
  }
  return false;
}

template <typename F>
bool do_ninop(F& f, where_node* value, where_node* set, const void* record) {
  double x = num_operand(f, value, record);
  return search_set(
      set, [&](where_node* m) { return ncmp(x, num_operand(f, m, record)); }, WN_LITN);
}

template <typename F>
bool do_cinop(F& f, where_node* value, where_node* set, const void* record) {
  where_node t;
  const char* p;
  std::int32_t n;
  chr_operand(f, value, record, &t, p, n);
  return search_set(
      set,
      [&](where_node* m) {
        where_node tm;
        const char* q;
        std::int32_t k;
        chr_operand(f, m, record, &tm, q, k);
        return f.cord(p, n, q, k);
      },
      WN_LITC);
}

template <typename F>
bool do_tinop(F& f, where_node* value, where_node* set, const void* record) {
  where_node t;
  const char* p;
  std::int32_t n;
  chr_operand(f, value, record, &t, p, n);
  if (set == nullptr || set->type != WN_SET) return false;
  // A member matches when it and the value agree over the shorter of the
  // two. The members' sorted order does not make that a bisection: with
  // ('A', 'A0', 'Z') the value 'AB' matches 'A', yet 'A0' sorts between
  // them and compares below 'AB', so every member is tried.
  for (std::int32_t i = 0; i < set->op.count; ++i) {
    where_node* m = child_at(set, i);
    if (m == nullptr || m->type != WN_LITC) {
      if (!f.tin_member_not_text()) return false;
      continue;
    }
    std::int32_t k = std::min(n, m->litc.length);
    if (f.cord(p, k, m->litc.text, k) == 2) return true;
  }
  return false;
}

template <typename F>
[[gnu::noinline]] bool between_texts(F& f, where_node* x, where_node* lo, where_node* hi, const void* record) {
  where_node tx, ta, tb;
  const char *pv, *pa, *pb;
  std::int32_t lv, la, lb;
  chr_operand(f, x, record, &tx, pv, lv);
  chr_operand(f, lo, record, &ta, pa, la);
  chr_operand(f, hi, record, &tb, pb, lb);
  if (f.cord(pa, la, pb, lb) == 4) {
    std::swap(pa, pb);
    std::swap(la, lb);
  }
  return f.cord(pv, lv, pa, la) != 1 && f.cord(pv, lv, pb, lb) != 4;
}

template <typename F>
[[gnu::always_inline]] inline std::int32_t eval_between(F& f, where_node* n, const void* record) {
  where_node* x = child_at(n, 0);
  where_node* lo = child_at(n, 1);
  where_node* hi = child_at(n, 2);
  if (x == nullptr || lo == nullptr || hi == nullptr) return 0;
  if (x->length_attribute >= 0) return between_texts(f, x, lo, hi, record) ? 1 : 0;
  double v = num_operand(f, x, record), a = num_operand(f, lo, record), b = num_operand(f, hi, record);
  if (ncmp(a, b) == 4) std::swap(a, b);
  // Both bounds are tested, without a branch on the value.
  return static_cast<std::int32_t>(ncmp(v, a) != 1) & static_cast<std::int32_t>(ncmp(v, b) != 4);
}

// The value of +, -, * or /: missing when an operand is missing, for a
// division by zero and for a result that is no number.
template <typename F>
[[gnu::always_inline]] inline double arithmetic_value(F& f, where_node* n, const void* record) {
  double x = num_operand(f, child_at(n, 0), record);
  double y = num_operand(f, child_at(n, 1), record);
  // A missing value is a NaN pattern: two values that are not NaNs are two
  // numbers, and only a NaN needs its code read.
  if (!(x == x && y == y) && (num_code(x) != 0 || num_code(y) != 0)) return f.missing();
  double v;
  switch (n->type) {
    case WN_AADD:
      v = x + y;
      break;
    case WN_ASUB:
      v = x - y;
      break;
    case WN_AMUL:
      v = x * y;
      break;
    default:
      if (y == 0) return f.missing();
      v = x / y;
  }
  return v != v ? f.missing() : v;
}

template <typename F>
std::int32_t eval_arithmetic(F& f, where_node* n, const void* record, where_node* r) {
  return set_number(r, arithmetic_value(f, n, record));
}

template <typename F>
std::int32_t eval_concatenation(F& f, where_node* n, const void* record, where_node* r) {
  char* buffer = n->length_attribute > WHERE_INLINE_TEXT ? f.concat_buffer(n) : nullptr;
  bool own = buffer != nullptr;
  char* destination = own ? buffer : r->litc.inline_text;
  std::int32_t capacity = own ? n->length_attribute : WHERE_INLINE_TEXT;
  std::int32_t used = 0;
  for (std::int32_t i = 0; i < n->op.count; ++i) {
    where_node t;
    const char* p;
    std::int32_t k;
    chr_operand(f, child_at(n, i), record, &t, p, k);
    k = std::clamp(k, 0, capacity - used);  // never past the buffer resolution sized
    if (k > 0) std::memmove(destination + used, p, static_cast<std::size_t>(k));
    used += k;
  }
  return set_text(f, r, destination, used);
}

// The order of two evaluated values of one type: 1, 2 or 4; with truncate,
// texts are compared over the shorter length.
template <typename F>
std::int32_t ecmp(F& f, const where_node* left, const where_node* right, std::int32_t truncate) {
  if (left->type == WN_LITN || right->type == WN_LITN) {
    double a = left->type == WN_LITN ? left->litn.value : f.missing();
    double b = right->type == WN_LITN ? right->litn.value : f.missing();
    return ncmp(a, b);
  }
  std::int32_t la = left->litc.length, lb = right->litc.length;
  if (truncate) la = lb = std::min(la, lb);
  return f.cord(left->litc.text, la, right->litc.text, lb);
}

// x1 ** (x2 ** (... ** xn)) from child i on.
template <typename F>
double apow(F& f, where_node* node, const void* record, std::int32_t i) {
  double base = num_operand(f, child_at(node, i), record);
  if (num_code(base) != 0) return f.missing();
  double exponent = i + 1 == node->op.count - 1 ? num_operand(f, child_at(node, i + 1), record)
                                                : apow(f, node, record, i + 1);
  if (num_code(exponent) != 0) return f.missing();
  double v = f.power(base, exponent);
  return v != v && num_code(v) == 0 ? f.missing() : v;
}

template <typename F>
std::int32_t eval_extreme(F& f, where_node* n, const void* record, where_node* r) {
  where_node tl, tr;
  eval_node(f, child_at(n, 0), record, &tl);
  eval_node(f, child_at(n, 1), record, &tr);
  bool left_less = ecmp(f, &tl, &tr, 0) == 1;
  const where_node& pick = (n->type == WN_MIN) == left_less ? tl : tr;
  if (pick.type == WN_LITN) return set_number(r, pick.litn.value);
  if (pick.type != WN_LITC) return set_number(r, f.missing());
  if (pick.litc.length > WHERE_INLINE_TEXT) return set_text(f, r, pick.litc.text, pick.litc.length);
  return set_text_copy(f, r, pick.litc.text, pick.litc.length);
}

inline bool is_comparison(std::int16_t type) {
  return type >= WN_CEQ && type <= WN_CTGE && (type <= WN_CGE || type >= WN_CTEQ);
}

// A number that is a literal or a double in the record, read in place:
// false for any other operand.
template <typename F>
[[gnu::always_inline]] inline bool plain_number(F& f, where_node* n, const void* record, double& v) {
  if (n->type == WN_LITN) {
    v = n->litn.value;
    return true;
  }
  if (n->type != WN_NAME || n->name.indirection != 0 || n->length_attribute > -8) return false;
  std::memcpy(&v, static_cast<const std::uint8_t*>(record) + f.offset(n), sizeof v);
  return true;
}

// A text that is a literal or a field of the record, taken in place: false
// for any other operand.
template <typename F>
[[gnu::always_inline]] inline bool plain_text(F& f, where_node* n, const void* record, const char*& p,
                                              std::int32_t& length) {
  if (n->type == WN_LITC) {
    p = n->litc.text;
    length = n->litc.length;
    return true;
  }
  if (n->type != WN_NAME || n->name.indirection != 0 || n->length_attribute <= 0) return false;
  p = static_cast<const char*>(record) + f.offset(n);
  length = n->length_attribute;
  return true;
}

// The truth of a comparison of two such numbers, or of two such texts when
// the flavour's text order has no effect (F::texts_without_effects), or -1
// for any other node. It reads the record and nothing else and has no
// effect, so evaluating it when the answer of its AND or OR is already
// known changes nothing.
template <typename F>
[[gnu::always_inline]] inline std::int32_t plain_compare(F& f, where_node* n, const void* record) {
  if (!is_comparison(n->type) || n->op.count < 2) return -1;
  where_node* a = n->op.child[0];
  where_node* b = n->op.child[1];
  if (a == nullptr || b == nullptr) return -1;
  const int code = n->type >= WN_CTEQ ? n->type - 10 : n->type;
  int answer;
  if (a->length_attribute < 0) {
    double x, y;
    if (!plain_number(f, a, record, x) || !plain_number(f, b, record, y)) return -1;
    answer = ncmp(x, y);
  } else if constexpr (requires { requires F::texts_without_effects; }) {
    const char *pa, *pb;
    std::int32_t la, lb;
    if (!plain_text(f, a, record, pa, la) || !plain_text(f, b, record, pb, lb)) return -1;
    if (n->type >= WN_CTEQ) la = lb = std::min(la, lb);
    answer = (code == WN_CEQ || code == WN_CNE) ? f.ceq(pa, la, pb, lb) : f.cord(pa, la, pb, lb);
  } else {
    return -1;
  }
  return (answer & cmpmask[code - WN_CEQ]) != 0 ? 1 : 0;
}

// AND and OR. Comparisons and nested ANDs and ORs among the children are
// evaluated here without going through eval_node; the children are walked
// along the node's chain (15 to a chunk). Plain comparisons are not cut
// short one by one: the loop notes that the answer is settled and stops
// before the next child that could have an effect. That trades a branch on
// every value of the record, which no predictor learns, for a few loads.
template <typename F>
std::int32_t eval_logical(F& f, where_node* n, const void* record) {
  const bool is_and = n->type == WN_LAND;
  const std::int32_t count = n->op.count;
  const where_node* chunk = n;
  bool settled = false;  // a child gave the answer (false for AND, true for OR)
  for (std::int32_t i = 0, slot = 0; i < count; ++i, ++slot) {
    if (slot == WHERE_SLOTS) {
      chunk = chunk->op.continuation;
      slot = 0;
      if (chunk == nullptr) break;  // a chain shorter than the count: the rest are null
    }
    where_node* c = chunk->op.child[slot];
    std::int32_t t = c != nullptr ? plain_compare(f, c, record) : -1;
    if (t >= 0) {
      settled |= (t != 0) != is_and;
      continue;
    }
    if (settled) break;
    if (c == nullptr) {
      t = 0;
    } else if (is_comparison(c->type)) {
      t = compare(f, c, record);
    } else if (c->type == WN_LAND || c->type == WN_LOR) {
      t = eval_logical(f, c, record);
    } else {
      where_node tmp;
      t = eval_node(f, c, record, &tmp);
    }
    if ((t != 0) != is_and) return is_and ? 0 : 1;
  }
  if (settled) return is_and ? 0 : 1;
  if (chunk == nullptr) return 0;
  return is_and ? 1 : 0;
}

// Every node but those eval_node takes itself.
template <typename F>
[[gnu::noinline]] std::int32_t eval_other(F& f, where_node* n, const void* record, where_node* r) {
  if (n == nullptr) return set_number(r, 1);
  switch (n->type) {
    case WN_NAME:
      return eval_name(f, n, record, r);
    case WN_LITN:
      return set_number(r, n->litn.value);
    case WN_LITC:
      return set_text(f, r, n->litc.text, n->litc.length);
    case WN_DREF:
      return f.reference(n, record, r);
    case WN_LNOT: {
      where_node t;
      return set_number(r, eval_node(f, child_at(n, 0), record, &t) == 0 ? 1 : 0);
    }
    case WN_IN:
    case WN_NIN: {
      where_node* x = child_at(n, 0);
      if (x == nullptr) return set_number(r, 0);
      bool found = x->length_attribute < 0 ? do_ninop(f, x, child_at(n, 1), record)
                                           : do_cinop(f, x, child_at(n, 1), record);
      return set_number(r, found == (n->type == WN_IN) ? 1 : 0);
    }
    case WN_TIN:
    case WN_TNIN: {
      bool found = do_tinop(f, child_at(n, 0), child_at(n, 1), record);
      return set_number(r, found == (n->type == WN_TIN) ? 1 : 0);
    }
    case WN_LIKE:
    case WN_NLKE:
      if (like_family_false<F>()) return set_number(r, 0);
      return set_number(r, f.like(n, record) == (n->type == WN_LIKE ? 1 : 0) ? 1 : 0);
    case WN_SDX:
    case WN_NSDX: {
      if (like_family_false<F>()) return set_number(r, 0);
      where_node ta, tb;
      const char *pa, *pb;
      std::int32_t la, lb;
      chr_operand(f, child_at(n, 0), record, &ta, pa, la);
      chr_operand(f, child_at(n, 1), record, &tb, pb, lb);
      bool match = f.sounds_like(pa, la, pb, lb);
      return set_number(r, match == (n->type == WN_SDX) ? 1 : 0);
    }
    case WN_CONT:
    case WN_NCON: {
      where_node ta, tb;
      const char *pa, *pb;
      std::int32_t la, lb;
      chr_operand(f, child_at(n, 0), record, &ta, pa, la);
      chr_operand(f, child_at(n, 1), record, &tb, pb, lb);
      bool found = f.contains(pa, la, pb, lb);
      return set_number(r, found == (n->type == WN_CONT) ? 1 : 0);
    }
    case WN_ISNL:
    case WN_NTNL: {
      where_node t;
      eval_node(f, child_at(n, 0), record, &t);
      bool null = t.type == WN_LITN ? num_code(t.litn.value) != 0 : !f.nonblank(t.litc.text, t.litc.length);
      return set_number(r, null == (n->type == WN_ISNL) ? 1 : 0);
    }
    case WN_AADD:
    case WN_ASUB:
    case WN_AMUL:
    case WN_ADIV:
      return eval_arithmetic(f, n, record, r);
    case WN_ANEG: {
      // A missing operand is the result as it is: minus keeps which missing
      // value it was, so that -(-x) is x and a negated missing literal stays
      // that literal, as the optimiser rewrites them.
      double v = num_operand(f, child_at(n, 0), record);
      if (num_code(v) != 0) return set_number(r, v);
      return set_number(r, -v);
    }
    case WN_APOS:  // "--x" as the parser builds it: the value itself
      return set_number(r, num_operand(f, child_at(n, 0), record));
    case WN_APOW:
      return set_number(r, apow(f, n, record, 0));
    case WN_CONC:
      return eval_concatenation(f, n, record, r);
    case WN_MIN:
    case WN_MAX:
      return eval_extreme(f, n, record, r);
    case WN_FLST:
      return f.call(n, record, r);
    default:
      return f.unknown(n, r);
  }
}

// A truth (0 or 1) as the numeric result it is.
inline std::int32_t set_truth(where_node* r, std::int32_t truth) {
  r->type = WN_LITN;
  r->litn.value = truth;
  r->litn.date_kind = 0;
  return truth;
}

// The operators most clauses are made of (AND, OR, comparisons, BETWEEN)
// are evaluated here, in a small frame; every other node goes to
// eval_other. Inline, so that an evaluation entry point takes the root of
// its clause without a call of its own.
template <typename F>
[[gnu::always_inline]] inline std::int32_t eval_root(F& f, where_node* n, const void* record, where_node* r) {
  if (n != nullptr) {
    const std::int16_t type = n->type;
    if (type == WN_LAND || type == WN_LOR) return set_truth(r, eval_logical(f, n, record));
    if (is_comparison(type)) return set_truth(r, compare(f, n, record));
    // eval_between answers 0 or 1: NOT BETWEEN flips it without a branch.
    if (type == WN_BETW || type == WN_NBTW)
      return set_truth(r, eval_between(f, n, record) ^ static_cast<std::int32_t>(type == WN_NBTW));
  }
  return eval_other(f, n, record, r);
}

template <typename F>
std::int32_t eval_node(F& f, where_node* n, const void* record, where_node* r) {
  return eval_root(f, n, record, r);
}

}  // namespace filtr::core
