// The evaluator: decides whether one observation (the caller's record
// buffer) satisfies a resolved WHERE tree and computes the value of any
// subexpression into an evaluation result (a where_node filled like a LITN
// or LITC leaf). It never fails: operands it cannot compute become missing
// values or false.
//
// Comparison answers: 1 less, 2 equal, 4 greater, and 5 for texts that are
// not equal in an equality test. Missing values order below every number by
// their code (._ < . < .A < ... < .Z); a NaN that is not coded as a missing
// value counts as the ordinary missing value, so that the order stays total.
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
#include "host/qis_table.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/where_callbacks.h"
#include "host/where_helpers.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "where/evaluate.h"

namespace filtr {

namespace {

constexpr std::int32_t WHERE_MESSAGES = 58;
constexpr std::int32_t ESCAPE_NOT_ONE_CHARACTER = 73;
constexpr std::int32_t LIKE_NOT_EVALUATED = 74;

// Key of the item that carries the address of the cell holding the string
// manager, in a text request from the evaluator.
constexpr std::uint16_t KEY_STRING_MANAGER_CELL = 645;

constexpr int cmpmask[6] = {2, 5, 1, 3, 4, 6};

double standard_missing() { return v_global_gcb_anchor->standard_missing; }

inline int num_code(double v) {
  int c = missing::code(v);
  return c == 0 && v != v ? 2 : c;
}

inline int ncmp(double a, double b) {
  int ca = num_code(a), cb = num_code(b);
  if ((ca | cb) == 0) return a < b ? 1 : a > b ? 4 : 2;
  if (ca == 0) return 4;
  if (cb == 0) return 1;
  return ca < cb ? 1 : ca > cb ? 4 : 2;
}

// Blank-padded equality: 2 or 5.
int ceq_text(const char* a, std::int32_t al, const char* b, std::int32_t bl) {
  std::int32_t n = std::min(al, bl);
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

inline std::int32_t set_number(where_node* r, double v) {
  r->type = WN_LITN;
  r->litn.value = v;
  r->litn.date_kind = 0;
  return num_code(v) != 0 || v == 0 ? 0 : 1;
}

bool has_nonblank(const char* p, std::int32_t n) {
  for (std::int32_t i = 0; i < n; ++i)
    if (p[i] != ' ') return true;
  return false;
}

// A text by pointer (no copy).
inline std::int32_t set_text(where_node* r, const char* p, std::int32_t n) {
  r->type = WN_LITC;
  r->litc.text = const_cast<char*>(p);
  r->litc.length = n;
  return has_nonblank(p, n) ? 1 : 0;
}

// A text of at most 48 bytes copied into the result's inline buffer, a
// longer one by pointer.
std::int32_t set_text_copy(where_node* r, const char* p, std::int32_t n) {
  if (n <= WHERE_INLINE_TEXT) {
    if (n > 0) std::memmove(r->litc.inline_text, p, static_cast<std::size_t>(n));
    return set_text(r, r->litc.inline_text, n);
  }
  return set_text(r, p, n);
}

inline std::int32_t name_offset(where_node* n) {
  if (n->name.offset < 0) n->name.offset = -n->name.offset;
  return n->name.offset;
}

double read_number(const void* at, std::int32_t width) {
  double v;
  if (width >= 8) {
    std::memcpy(&v, at, sizeof v);
    return v;
  }
  if (width <= 0) return standard_missing();
  host::wzrftrc(at, width, &v);
  return v;
}

std::int32_t eval_node(where_node* n, const void* record, where_node* r);

inline double num_operand(where_node* n, const void* record) {
  if (n == nullptr) return standard_missing();
  if (n->type == WN_LITN) return n->litn.value;
  if (n->type == WN_NAME && n->name.indirection == 0 && n->length_attribute < 0)
    return read_number(static_cast<const std::uint8_t*>(record) + name_offset(n), -n->length_attribute);
  where_node t;
  eval_node(n, record, &t);
  return t.type == WN_LITN ? t.litn.value : standard_missing();
}

// tmp receives the value when the operand must be evaluated; the text may
// point into it, so tmp must outlive the use of (p, len).
inline void chr_operand(where_node* n, const void* record, where_node* tmp, const char*& p, std::int32_t& len) {
  if (n != nullptr && n->type == WN_LITC) {
    p = n->litc.text;
    len = n->litc.length;
    return;
  }
  if (n != nullptr && n->type == WN_NAME && n->name.indirection == 0 && n->length_attribute > 0) {
    p = reinterpret_cast<const char*>(record) + name_offset(n);
    len = n->length_attribute;
    return;
  }
  p = "";
  len = 0;
  if (n == nullptr) return;
  eval_node(n, record, tmp);
  if (tmp->type == WN_LITC) {
    p = tmp->litc.text;
    len = tmp->litc.length;
  }
}

std::int32_t eval_name(where_node* n, const void* record, where_node* r) {
  const auto* base = static_cast<const std::uint8_t*>(record);
  if (n->name.indirection == 0) {
    if (n->length_attribute < 0) return set_number(r, read_number(base + name_offset(n), -n->length_attribute));
    return set_text(r, reinterpret_cast<const char*>(base) + name_offset(n), std::max<std::int16_t>(n->length_attribute, 0));
  }
  if (n->name.accessor != nullptr) {
    const void* at = nullptr;
    std::int32_t length = 0;
    if (reinterpret_cast<where_accessor*>(n->name.accessor)(n->name.accessor_user, record, &at, &length) != 0 ||
        at == nullptr)
      return set_number(r, 0);
    if (length < 0) return set_number(r, read_number(at, -length));
    return set_text(r, static_cast<const char*>(at), length);
  }
  const void* at;
  std::memcpy(&at, base + name_offset(n), sizeof at);
  if (at == nullptr) return set_number(r, 0);
  if (n->length_attribute < 0) return set_number(r, read_number(at, -n->length_attribute));
  const auto* p = static_cast<const std::uint8_t*>(at);
  if (n->name.indirection == 2) {
    std::uint16_t length;
    std::memcpy(&length, p, sizeof length);
    return set_text(r, reinterpret_cast<const char*>(p + 2), length);
  }
  if (n->name.indirection == 4) {
    std::int32_t length;
    std::memcpy(&length, p, sizeof length);
    return set_text(r, reinterpret_cast<const char*>(p + 4), std::max(length, 0));
  }
  return set_number(r, 0);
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
  const auto* at = n->dref.offset >= 0 ? static_cast<const std::uint8_t*>(record) + n->dref.offset
                                       : static_cast<const std::uint8_t*>(n->dref.address);
  if (at == nullptr) return set_number(r, 0);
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
      return set_number(r, read_number(at, -n->length_attribute));
    case 5:
      return set_text(r, reinterpret_cast<const char*>(at), std::max<std::int16_t>(n->length_attribute, 0));
    case 6: {
      // Text descriptor: the 16-bit length in its second half-word, the text
      // pointer in its second word.
      std::uint16_t length;
      const char* text;
      std::memcpy(&length, at + 2, sizeof length);
      std::memcpy(&text, at + sizeof(void*), sizeof text);
      return set_text(r, text != nullptr ? text : "", text != nullptr ? length : 0);
    }
    case 7:
      return yoweval(reinterpret_cast<where_node*>(const_cast<std::uint8_t*>(at)), record, r);
    case 8:
      if (n->dref.callback == nullptr) return set_number(r, 0);
      return reinterpret_cast<where_reference_callback*>(n->dref.callback)(const_cast<std::uint8_t*>(at), record, r);
    case 9: {
      std::int32_t length;
      std::memcpy(&length, at, sizeof length);
      return set_text(r, reinterpret_cast<const char*>(at + 4), std::max(length, 0));
    }
    case 10:
      return manager_text(n, at, r);
    default: {
      static const char text[] = "yoweval: XOW_DREF type??.";
      host::xebug(text, sizeof text - 1);
      exit_step(1012, ST_WHERE_UNKNOWN_LEAF);
    }
  }
}

std::int32_t compare(where_node* n, const void* record) {
  where_node* a = yowgetf(n, 0);
  where_node* b = yowgetf(n, 1);
  if (a == nullptr || b == nullptr) return 0;
  int code = n->type >= WN_CTEQ ? n->type - 10 : n->type;
  int answer;
  if (a->length_attribute < 0) {
    double x = num_operand(a, record);
    answer = ncmp(x, num_operand(b, record));
  } else {
    where_node ta, tb;
    const char *pa, *pb;
    std::int32_t la, lb;
    chr_operand(a, record, &ta, pa, la);
    chr_operand(b, record, &tb, pb, lb);
    if (n->type >= WN_CTEQ) la = lb = std::min(la, lb);
    answer = (code == WN_CEQ || code == WN_CNE) ? ceq_text(pa, la, pb, lb) : cord_text(pa, la, pb, lb);
  }
  return (answer & cmpmask[code - WN_CEQ]) != 0 ? 1 : 0;
}

// Bisection over the SET's members (sorted ascending). compare_low/high
// answer the order of the value against a member or bound.
template <typename Cmp>
bool search_set(where_node* set, Cmp cmp_member, std::int16_t literal_type) {
  if (set == nullptr) return false;
  std::int32_t lo = 0, hi = set->type == WN_SET ? set->op.count - 1 : -1;
  while (lo <= hi) {
    std::int32_t mid = (lo + hi) / 2;
    where_node* m = yowgetf(set, mid);
    if (m != nullptr && m->type == literal_type) {
      int c = cmp_member(m);
      if (c == 2) return true;
      if (c == 1)
        hi = mid - 1;
      else
        lo = mid + 1;
    } else if (m != nullptr && m->type >= WN_RANB && m->type <= WN_RANN) {
      int low = cmp_member(yowgetf(m, 0));
      if (low == 1 || (low == 2 && (m->type == WN_RANH || m->type == WN_RANN))) {
        hi = mid - 1;
        continue;
      }
      int high = cmp_member(yowgetf(m, 1));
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

bool do_ninop(where_node* value, where_node* set, const void* record) {
  double x = num_operand(value, record);
  return search_set(
      set, [&](where_node* m) { return ncmp(x, num_operand(m, record)); }, WN_LITN);
}

bool do_cinop(where_node* value, where_node* set, const void* record) {
  where_node t;
  const char* p;
  std::int32_t n;
  chr_operand(value, record, &t, p, n);
  return search_set(
      set,
      [&](where_node* m) {
        where_node tm;
        const char* q;
        std::int32_t k;
        chr_operand(m, record, &tm, q, k);
        return cord_text(p, n, q, k);
      },
      WN_LITC);
}

bool do_tinop(where_node* value, where_node* set, const void* record) {
  where_node t;
  const char* p;
  std::int32_t n;
  chr_operand(value, record, &t, p, n);
  if (set == nullptr || set->type != WN_SET) return false;
  // A member matches when it and the value agree over the shorter of the
  // two. The members' sorted order does not make that a bisection: with
  // ('A', 'A0', 'Z') the value 'AB' matches 'A', yet 'A0' sorts between
  // them and compares below 'AB', so every member is tried.
  for (std::int32_t i = 0; i < set->op.count; ++i) {
    where_node* m = yowgetf(set, i);
    if (m == nullptr || m->type != WN_LITC) {
      static const char text[] = "yoweval: truncated in not LITC?";
      host::xebug(text, sizeof text - 1);
      exit_step(1012, ST_NO_MEMORY);
    }
    std::int32_t k = std::min(n, m->litc.length);
    if (cord_text(p, k, m->litc.text, k) == 2) return true;
  }
  return false;
}

std::int32_t eval_like(where_node* n, const void* record) {
  where_node tv, tp, te;
  const char *value, *pattern;
  std::int32_t vl, pl;
  chr_operand(yowgetf(n, 0), record, &tv, value, vl);
  where_node* pn = yowgetf(n, 1);
  bool literal = pn != nullptr && pn->type == WN_LITC;
  chr_operand(pn, record, &tp, pattern, pl);
  const char* escape = nullptr;
  where_node* en = n->op.count == 3 ? yowgetf(n, 2) : nullptr;
  if (en != nullptr) {
    const char* e;
    std::int32_t el;
    chr_operand(en, record, &te, e, el);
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

std::int32_t eval_between(where_node* n, const void* record) {
  where_node* x = yowgetf(n, 0);
  where_node* lo = yowgetf(n, 1);
  where_node* hi = yowgetf(n, 2);
  if (x == nullptr || lo == nullptr || hi == nullptr) return 0;
  bool inside;
  if (x->length_attribute < 0) {
    double v = num_operand(x, record), a = num_operand(lo, record), b = num_operand(hi, record);
    if (ncmp(a, b) == 4) std::swap(a, b);
    inside = ncmp(v, a) != 1 && ncmp(v, b) != 4;
  } else {
    where_node tx, ta, tb;
    const char *pv, *pa, *pb;
    std::int32_t lv, la, lb;
    chr_operand(x, record, &tx, pv, lv);
    chr_operand(lo, record, &ta, pa, la);
    chr_operand(hi, record, &tb, pb, lb);
    if (cord_text(pa, la, pb, lb) == 4) {
      std::swap(pa, pb);
      std::swap(la, lb);
    }
    inside = cord_text(pv, lv, pa, la) != 1 && cord_text(pv, lv, pb, lb) != 4;
  }
  return inside ? 1 : 0;
}

std::int32_t eval_arithmetic(where_node* n, const void* record, where_node* r) {
  double x = num_operand(yowgetf(n, 0), record);
  double y = num_operand(yowgetf(n, 1), record);
  if (num_code(x) != 0 || num_code(y) != 0) return set_number(r, standard_missing());
  double v;
  switch (n->type) {
    case WN_AADD: v = x + y; break;
    case WN_ASUB: v = x - y; break;
    case WN_AMUL: v = x * y; break;
    default:
      if (y == 0) return set_number(r, standard_missing());
      v = x / y;
  }
  if (v != v) v = standard_missing();
  return set_number(r, v);
}

std::int32_t eval_concatenation(where_node* n, const void* record, where_node* r) {
  bool own = n->length_attribute > WHERE_INLINE_TEXT && n->work != nullptr;
  char* destination = own ? n->work : r->litc.inline_text;
  std::int32_t capacity = own ? n->length_attribute : WHERE_INLINE_TEXT;
  std::int32_t used = 0;
  for (std::int32_t i = 0; i < n->op.count; ++i) {
    where_node t;
    const char* p;
    std::int32_t k;
    chr_operand(yowgetf(n, i), record, &t, p, k);
    k = std::clamp(k, 0, capacity - used);  // never past the buffer resolution sized
    if (k > 0) std::memmove(destination + used, p, static_cast<std::size_t>(k));
    used += k;
  }
  return set_text(r, destination, used);
}

std::int32_t eval_extreme(where_node* n, const void* record, where_node* r) {
  where_node tl, tr;
  eval_node(yowgetf(n, 0), record, &tl);
  eval_node(yowgetf(n, 1), record, &tr);
  bool left_less = yowecmp(&tl, &tr, 0) == 1;
  const where_node& pick = (n->type == WN_MIN) == left_less ? tl : tr;
  if (pick.type == WN_LITN) return set_number(r, pick.litn.value);
  if (pick.type != WN_LITC) return set_number(r, standard_missing());
  if (pick.litc.length > WHERE_INLINE_TEXT) return set_text(r, pick.litc.text, pick.litc.length);
  return set_text_copy(r, pick.litc.text, pick.litc.length);
}

std::int32_t eval_logical(where_node* n, const void* record) {
  bool is_and = n->type == WN_LAND;
  for (std::int32_t i = 0; i < n->op.count; ++i) {
    where_node* c = yowgetf(n, i);
    std::int32_t t;
    if (c == nullptr) {
      t = 0;
    } else if (c->type >= WN_CEQ && c->type <= WN_CTGE && (c->type <= WN_CGE || c->type >= WN_CTEQ)) {
      t = compare(c, record);
    } else {
      where_node tmp;
      t = eval_node(c, record, &tmp);
    }
    if (is_and && t == 0) return 0;
    if (!is_and && t != 0) return 1;
  }
  return is_and ? 1 : 0;
}

[[noreturn]] void unknown_operator(int code) {
  char text[64];
  int k = std::snprintf(text, sizeof text, "yoweval: ***unknown operator*** %d", code);
  host::xebug(text, k);
  exit_step(1012, ST_NO_MEMORY);
}

std::int32_t eval_node(where_node* n, const void* record, where_node* r) {
  if (n == nullptr) return set_number(r, 1);
  switch (n->type) {
    case WN_NAME:
      return eval_name(n, record, r);
    case WN_LITN:
      return set_number(r, n->litn.value);
    case WN_LITC:
      return set_text(r, n->litc.text, n->litc.length);
    case WN_DREF:
      return eval_reference(n, record, r);
    case WN_LOR:
    case WN_LAND:
      return set_number(r, eval_logical(n, record));
    case WN_LNOT: {
      where_node t;
      return set_number(r, eval_node(yowgetf(n, 0), record, &t) == 0 ? 1 : 0);
    }
    case WN_IN:
    case WN_NIN: {
      where_node* x = yowgetf(n, 0);
      if (x == nullptr) return set_number(r, 0);
      bool found = x->length_attribute < 0 ? do_ninop(x, yowgetf(n, 1), record) : do_cinop(x, yowgetf(n, 1), record);
      return set_number(r, found == (n->type == WN_IN) ? 1 : 0);
    }
    case WN_TIN:
    case WN_TNIN: {
      bool found = do_tinop(yowgetf(n, 0), yowgetf(n, 1), record);
      return set_number(r, found == (n->type == WN_TIN) ? 1 : 0);
    }
    case WN_BETW:
    case WN_NBTW:
      return set_number(r, eval_between(n, record) == (n->type == WN_BETW ? 1 : 0) ? 1 : 0);
    case WN_LIKE:
    case WN_NLKE:
      return set_number(r, eval_like(n, record) == (n->type == WN_LIKE ? 1 : 0) ? 1 : 0);
    case WN_SDX:
    case WN_NSDX: {
      where_node ta, tb;
      const char *pa, *pb;
      std::int32_t la, lb;
      chr_operand(yowgetf(n, 0), record, &ta, pa, la);
      chr_operand(yowgetf(n, 1), record, &tb, pb, lb);
      bool match = host::yowsndx(pa, la, pb, lb) != 0;
      return set_number(r, match == (n->type == WN_SDX) ? 1 : 0);
    }
    case WN_CONT:
    case WN_NCON: {
      where_node ta, tb;
      const char *pa, *pb;
      std::int32_t la, lb;
      chr_operand(yowgetf(n, 0), record, &ta, pa, la);
      chr_operand(yowgetf(n, 1), record, &tb, pb, lb);
      bool found = zkindex(pa, la, pb, lb) >= 0;
      return set_number(r, found == (n->type == WN_CONT) ? 1 : 0);
    }
    case WN_ISNL:
    case WN_NTNL: {
      where_node t;
      eval_node(yowgetf(n, 0), record, &t);
      bool null = t.type == WN_LITN ? num_code(t.litn.value) != 0 : !has_nonblank(t.litc.text, t.litc.length);
      return set_number(r, null == (n->type == WN_ISNL) ? 1 : 0);
    }
    case WN_CEQ:
    case WN_CNE:
    case WN_CLT:
    case WN_CLE:
    case WN_CGT:
    case WN_CGE:
    case WN_CTEQ:
    case WN_CTNE:
    case WN_CTLT:
    case WN_CTLE:
    case WN_CTGT:
    case WN_CTGE:
      return set_number(r, compare(n, record));
    case WN_AADD:
    case WN_ASUB:
    case WN_AMUL:
    case WN_ADIV:
      return eval_arithmetic(n, record, r);
    case WN_ANEG: {
      // A missing operand is the result as it is: minus keeps which missing
      // value it was, so that -(-x) is x and a negated missing literal stays
      // that literal, as the optimiser rewrites them.
      double v = num_operand(yowgetf(n, 0), record);
      if (num_code(v) != 0) return set_number(r, v);
      return set_number(r, -v);
    }
    case WN_APOS:  // "--x" as the parser builds it: the value itself
      return set_number(r, num_operand(yowgetf(n, 0), record));
    case WN_APOW:
      return set_number(r, yowapow(n, record, 0));
    case WN_CONC:
      return eval_concatenation(n, record, r);
    case WN_MIN:
    case WN_MAX:
      return eval_extreme(n, record, r);
    case WN_FLST:
      return do_func(n, record, r);
    default:
      unknown_operator(n->type);
  }
}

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

std::int32_t zkindex(const char* text, std::int32_t length, const char* pattern, std::int32_t pattern_length) {
  if (pattern_length <= 0) return 0;
  return kiv::wzstndx(text, length, pattern, pattern_length);
}

extern "C" {

std::int32_t yoweval(where_node* tree, const void* record, where_node* result) {
  return eval_node(tree, record, result);
}

std::int32_t yowecmp(const where_node* left, const where_node* right, std::int32_t truncate) {
  if (left->type == WN_LITN || right->type == WN_LITN) {
    double a = left->type == WN_LITN ? left->litn.value : standard_missing();
    double b = right->type == WN_LITN ? right->litn.value : standard_missing();
    return ncmp(a, b);
  }
  std::int32_t la = left->litc.length, lb = right->litc.length;
  if (truncate) la = lb = std::min(la, lb);
  return cord_text(left->litc.text, la, right->litc.text, lb);
}

double yowapow(where_node* node, const void* record, std::int32_t i) {
  double base = num_operand(yowgetf(node, i), record);
  if (num_code(base) != 0) return standard_missing();
  double exponent = i + 1 == node->op.count - 1 ? num_operand(yowgetf(node, i + 1), record)
                                                 : yowapow(node, record, i + 1);
  if (num_code(exponent) != 0) return standard_missing();
  std::int32_t error;
  double v = zpower(base, exponent, &error);
  return v != v && num_code(v) == 0 ? standard_missing() : v;
}

}  // extern "C"

}  // namespace filtr
