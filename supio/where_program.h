// The engine WHERE program evaluator: a walk over the program's comparison
// nodes for one raw record, the plain and the removing comparisons, the
// in_list search and the removal of decided nodes. One evaluator serves
// every caller; a policy says what it may do besides evaluating (the plain
// reader writes error and trace lines through the host, the worker threads
// of a threaded read write nothing and call no host routine).
//
// Values, one rule for every reader: a double whose top 16 bits are all
// ones is missing, with code (256 - byte 5) mod 256, a code outside 1 to 28
// counting as 2 (the ordinary missing value); every missing value is below
// every number and missing values are ordered by code. Any other double that
// is not a number is unordered: a comparison with it is false (NE true),
// never decides a removing node and is never found in an in_list. A case
// number the evaluator does not serve cannot judge the record: the node
// answers 1 and the walk goes on along its true edge, so that no record is
// ever dropped by a test nobody evaluated. An unknown in_list entry kind
// ends that search as not found.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host/record_blocks.h"
#include "runtime/support/text.h"

namespace recs {

using host::engine_where_node;
using host::engine_where_program;

namespace where_detail {

// Orderings of a field against a constant.
enum order : int { LESS = -1, SAME = 0, MORE = 1, UNORDERED = 2 };

inline order sign(std::int64_t d) { return d < 0 ? LESS : d > 0 ? MORE : SAME; }

struct numeric {
  bool missing = false;
  bool unordered = false;
  int code = 0;  // of a missing value
  double x = 0;
};

// The value of a numeric field: a stored double, or a truncated one widened
// by copying its bytes to the high-order end of 8 zero bytes.
inline numeric numeric_at(const std::uint8_t* field, std::int32_t length, bool truncated) {
  std::uint8_t b[8] = {};
  if (truncated) {
    std::int32_t n = length < 0 ? 0 : length > 8 ? 8 : length;
    std::memcpy(b + 8 - n, field, static_cast<std::size_t>(n));
  } else {
    std::memcpy(b, field, 8);
  }
  std::uint64_t bits;
  std::memcpy(&bits, b, 8);
  numeric v;
  if ((bits >> 48) == 0xFFFF) {
    v.missing = true;
    int code = (256 - static_cast<int>((bits >> 40) & 0xFF)) % 256;
    v.code = code < 1 || code > 28 ? 2 : code;
  } else {
    std::memcpy(&v.x, b, 8);
    v.unordered = std::isnan(v.x);
  }
  return v;
}

inline order against_number(const numeric& v, double t) {
  if (v.missing) return LESS;
  if (v.unordered || std::isnan(t)) return UNORDERED;
  return v.x < t ? LESS : v.x > t ? MORE : SAME;
}

inline order against_code(const numeric& v, int m) {
  if (!v.missing) return v.unordered ? UNORDERED : MORE;
  return sign(v.code - m);
}

inline order bytes(const std::uint8_t* a, const char* b, std::int32_t k) {
  if (k <= 0) return SAME;
  int c = std::memcmp(a, b, static_cast<std::size_t>(k));
  return c < 0 ? LESS : c > 0 ? MORE : SAME;
}

inline order padded(const std::uint8_t* a, std::int32_t a_length, const char* b, std::int32_t b_length) {
  if (a_length < 0) a_length = 0;
  if (b_length < 0) b_length = 0;
  return sign(kiv::wzstcom(reinterpret_cast<const char*>(a), a_length, b, b_length));
}

// Operators 0 EQ, 1 NE, 2 LT, 3 LE, 4 GT, 5 GE on an ordering.
inline int holds(int op, order o) {
  if (o == UNORDERED) return op == 1 ? 1 : 0;
  switch (op) {
    case 0:
      return o == SAME;
    case 1:
      return o != SAME;
    case 2:
      return o == LESS;
    case 3:
      return o != MORE;
    case 4:
      return o == MORE;
    case 5:
      return o != LESS;
  }
  return 0;
}

// A case number taken apart. key: 0 plain, 1 ascending, 2 descending.
enum test_kind {
  CHARACTER,
  PREFIX_EQ,
  PREFIX_NE,
  NUMERIC,
  IS_MISSING,
  NOT_MISSING,
  IN_LIST,
  NOT_IN_LIST,
  NO_CASE
};
struct decoded {
  test_kind kind = NO_CASE;
  int op = 0;       // 0 to 5
  int variant = 0;  // character variant, or numeric form
  int key = 0;
  bool truncated = false;
};

inline decoded decode(std::int32_t c) {
  decoded d;
  if (c < 0) return d;
  if (c <= 53) {
    d.kind = CHARACTER;
    d.op = c / 9;
    d.key = (c % 9) / 3;
    d.variant = c % 3;
  } else if (c <= 149) {
    int r = (c - 54) % 16;
    if (r >= 12) return d;
    d.kind = NUMERIC;
    d.op = (c - 54) / 16;
    d.key = r / 4;
    d.variant = r % 4;
    d.truncated = d.variant >= 2;
  } else if (c <= 155) {
    d.kind = c <= 152 ? PREFIX_EQ : PREFIX_NE;
    d.op = c <= 152 ? 0 : 1;
    d.key = (c - 150) % 3;
  } else if (c <= 167) {
    d.kind = c <= 161 ? IS_MISSING : NOT_MISSING;
    d.truncated = (c >= 159 && c <= 161) || c >= 165;
    d.key = (c - 156) % 3;
  } else if (c <= 173) {
    d.kind = c % 2 == 0 ? IN_LIST : NOT_IN_LIST;
    d.key = c <= 169 ? 0 : c <= 171 ? 1 : 2;
  }
  return d;
}

// Whether a removing node is decided by an ordering of the field against
// its constant (op as above; the read ascending or descending).
inline bool decided(int op, order o, bool ascending) {
  if (o == UNORDERED) return false;
  if (ascending) {
    switch (op) {
      case 0:
      case 1:
      case 3:
      case 4:
        return o == MORE;
      case 2:
      case 5:
        return o != LESS;
    }
  } else {
    switch (op) {
      case 0:
      case 1:
      case 2:
      case 5:
        return o == LESS;
      case 3:
      case 4:
        return o != MORE;
    }
  }
  return false;
}

// in_list entry kinds.
inline bool single_entry(std::uint32_t k) { return k == 0 || (k >= 9 && k <= 12); }
inline bool range_start(std::uint32_t k) {
  return (k >= 1 && k <= 8 && k % 2 == 1) || (k >= 13 && k <= 60 && (k - 13) % 12 < 6);
}
// Range variant b: 0 both bounds inclusive, 1 high exclusive, 2 low
// exclusive, 3 both exclusive.
inline std::uint32_t range_variant(std::uint32_t k) { return k <= 8 ? (k - 1) / 2 : (k - 13) / 12; }
inline std::uint32_t range_form(std::uint32_t k) { return k <= 8 ? 0 : (k - 13) % 12 % 6; }

}  // namespace where_detail

// The policy of the plain reader: error and trace lines through the host,
// on the log channel of the program's open.
struct host_where_policy {
  static constexpr bool counts_evaluations = true;
  static void note(const engine_where_program* p, const char* line);
  // Trace line step of the program with its values: steps 0 and 1 (a, b),
  // 2 and 3 (a, b, c, d), 4 (a, b, c and "T" when d is 1, else "F").
  static void trace(engine_where_program* p, int step, std::int32_t a, std::int32_t b, std::int32_t c = 0,
                    std::int32_t d = 0);
};

// The policy of the worker threads: nothing but the evaluation.
struct silent_where_policy {
  static constexpr bool counts_evaluations = false;
  static void note(const engine_where_program*, const char*) {}
  static void trace(engine_where_program*, int, std::int32_t, std::int32_t, std::int32_t = 0, std::int32_t = 0) {}
};

template <typename Policy>
class where_evaluator {
 public:
  // Walks the program for one record: 1 qualifies, 0 does not. The program
  // must be usable (nodes, count above 0); yoeweve checks that.
  static int walk(engine_where_program* p, const std::uint8_t* record) {
    const std::int32_t n = p->node_count;
    std::int32_t i = p->start;
    int r = p->default_result;
    while (i >= 0 && i < n) {
      engine_where_node& node = p->nodes[i];
      std::int32_t next;
      if ((node.flags & host::EWN_REMOVING) != 0) {
        int v = removing(node, record);
        next = v != 0 ? node.next_true : node.next_false;
        r = v != 0 ? ((node.flags & host::EWN_TRUE_CLEARS) != 0 ? 0 : v)
                   : ((node.flags & host::EWN_FALSE_SETS) != 0 ? 1 : 0);
      } else {
        int v = plain(node, record);
        r = v;
        next = v != 0 ? node.next_true : node.next_false;
      }
      if (next <= i) break;  // successors point forward
      i = next;
    }
    if ((p->flags & host::WP_TRACE) != 0 && Policy::counts_evaluations) {
      ++p->evaluations;
      if ((p->flags & host::WP_NONE_LATER) != 0)
        Policy::trace(p, 0, p->evaluations, p->trace_number);
      else if ((p->flags & host::WP_ALL_LATER) != 0)
        Policy::trace(p, 1, p->evaluations, p->trace_number);
    }
    return r;
  }

  // One plain node.
  static int plain(engine_where_node& node, const std::uint8_t* record) {
    where_detail::decoded d = where_detail::decode(node.case_number);
    if (d.kind == where_detail::NO_CASE || d.key != 0) return no_case(node, "wheval");
    bool found = false;
    return test(node, record, d, found);
  }

  // One removing node: the plain test, then the decision of the node.
  static int removing(engine_where_node& node, const std::uint8_t* record) {
    using namespace where_detail;
    decoded d = decode(node.case_number);
    if (d.kind == NO_CASE || d.key == 0) return no_case(node, "whevals");
    const bool ascending = d.key == 1;
    const std::uint8_t* field = record + node.offset;
    if (d.kind == IN_LIST || d.kind == NOT_IN_LIST) {
      std::int32_t keep_from = 0, keep_to = node.in_count - 1;
      int found = search(node, field, &keep_from, &keep_to, ascending ? "bineval" : "binsrch");
      int v = d.kind == IN_LIST ? found : 1 - found;
      trim(node, ascending, keep_from, keep_to);
      if (node.in_count <= 0) decide(node, d.kind == IN_LIST ? 0 : 1);
      return v;
    }
    bool dummy = false;
    int v = test(node, record, d, dummy);
    order o = UNORDERED;
    switch (d.kind) {
      case CHARACTER:
        o = character_order(node, field, d.variant);
        break;
      case PREFIX_EQ:
      case PREFIX_NE:
        o = bytes(field, node.text, node.text_length);
        break;
      case NUMERIC: {
        numeric x = numeric_at(field, node.field_length, d.truncated);
        o = d.variant % 2 == 0 ? against_number(x, node.constant) : against_code(x, node.missing_code);
        break;
      }
      case IS_MISSING:
      case NOT_MISSING: {
        numeric x = numeric_at(field, node.field_length, d.truncated);
        // Missing values come first: an ascending read past them, or a
        // descending read that reached them, decides the node.
        if (ascending ? !x.missing : x.missing) decide_value(node, v);
        return v;
      }
      default:
        break;
    }
    if (decided(d.op, o, ascending)) decide_value(node, v);
    return v;
  }

  // Takes the decided node D out of the program (value 1 decided true, 0
  // false) and rewires its predecessors past it.
  static void remove(engine_where_node& dn, int v, bool nested) {
    engine_where_program* p = dn.program;
    const std::int32_t d = dn.state;
    if (d < 0 || p == nullptr) return;
    const std::int32_t n = p->node_count;
    p->flags |= host::WP_REMOVED;
    if (d == p->start) {
      std::int32_t s = v != 0 ? dn.next_true : dn.next_false;
      if (s == n + 1) {
        p->flags |= v != 0 ? host::WP_ALL_LATER : host::WP_NONE_LATER;
      } else {
        p->start = s;
        p->default_result = v;
      }
    }
    for (std::int32_t i = 0; i < d && i < n; ++i) {
      engine_where_node& pn = p->nodes[i];
      if (pn.state < 0) continue;
      if (pn.next_false == d) {
        if (v != 0) {
          pn.next_false = dn.next_true;
          pn.flags = (pn.flags | host::EWN_FALSE_SETS) & ~host::EWN_TRUE_CLEARS;
        } else {
          pn.next_false = dn.next_false;
          pn.flags &= ~host::EWN_FALSE_SETS;
        }
      }
      if (pn.next_true == d) {
        if (v != 0) {
          pn.next_true = dn.next_true;
          pn.flags &= ~host::EWN_TRUE_CLEARS;
        } else {
          pn.next_true = dn.next_false;
          pn.flags = (pn.flags | host::EWN_TRUE_CLEARS) & ~host::EWN_FALSE_SETS;
        }
      }
    }
    dn.state = v != 0 ? -1 : -2;
    for (std::int32_t i = 0; i < d && i < n; ++i) {
      engine_where_node& pn = p->nodes[i];
      if (pn.state < 0 || pn.next_true != pn.next_false) continue;
      if ((pn.flags & host::EWN_FALSE_SETS) != 0)
        remove(pn, 1, true);
      else if ((pn.flags & host::EWN_TRUE_CLEARS) != 0)
        remove(pn, 0, true);
    }
    for (std::int32_t q = d + 1; q < n; ++q) {
      engine_where_node& qn = p->nodes[q];
      if (qn.state < 0 || q == p->start) continue;
      bool reached = false;
      for (std::int32_t i = 0; i < q && !reached; ++i) {
        const engine_where_node& pn = p->nodes[i];
        reached = pn.state >= 0 && (pn.next_true == q || pn.next_false == q);
      }
      if (!reached) remove(qn, v, true);
    }
    if ((p->flags & host::WP_TRACE) != 0 && !nested)
      Policy::trace(p, 4, d, p->evaluations + 1, p->trace_number, v);
  }

 private:
  static int no_case(const engine_where_node& node, const char* who) {
    char line[96];
    std::snprintf(line, sizeof line, "%s error: no case %d in node %d", who, node.case_number, node.state);
    Policy::note(node.program, line);
    return 1;
  }

  static where_detail::order character_order(const engine_where_node& node, const std::uint8_t* field,
                                             int variant) {
    using namespace where_detail;
    if (variant == 0) return padded(field, node.field_length, node.text, node.text_length);
    std::int32_t k = node.compare_length;
    if (k > node.field_length) k = node.field_length;
    if (k > node.text_length) k = node.text_length;
    order o = bytes(field, node.text, k);
    if (variant == 1 || o != SAME) return o;
    return padded(field + k, node.field_length - k, node.text + k, node.text_length - k);
  }

  static int test(const engine_where_node& node, const std::uint8_t* record, const where_detail::decoded& d,
                  bool& found) {
    using namespace where_detail;
    const std::uint8_t* field = record + node.offset;
    switch (d.kind) {
      case CHARACTER:
        return holds(d.op, character_order(node, field, d.variant));
      case PREFIX_EQ:
      case PREFIX_NE:
        return holds(d.op, bytes(field, node.text, node.text_length));
      case NUMERIC: {
        numeric x = numeric_at(field, node.field_length, d.truncated);
        order o = d.variant % 2 == 0 ? against_number(x, node.constant) : against_code(x, node.missing_code);
        return holds(d.op, o);
      }
      case IS_MISSING:
        return numeric_at(field, node.field_length, d.truncated).missing ? 1 : 0;
      case NOT_MISSING:
        return numeric_at(field, node.field_length, d.truncated).missing ? 0 : 1;
      case IN_LIST:
      case NOT_IN_LIST: {
        std::int32_t from = 0, to = node.in_count - 1;
        found = search(node, field, &from, &to) != 0;
        return d.kind == IN_LIST ? (found ? 1 : 0) : (found ? 0 : 1);
      }
      default:
        return 0;
    }
  }

  // The field against in_list entry i.
  static where_detail::order entry_order(const engine_where_node& node, const std::uint8_t* field,
                                         const where_detail::numeric& x, bool numeric_field, std::int32_t i,
                                         bool is_code) {
    using namespace where_detail;
    if (!numeric_field) {
      std::int32_t w = node.text_length;
      std::int32_t k = w < node.field_length ? w : node.field_length;
      order o = bytes(field, node.text + static_cast<std::ptrdiff_t>(i) * w, k);
      if (o != SAME || k == w) return o;
      return padded(field + k, 0, node.text + static_cast<std::ptrdiff_t>(i) * w + k, w - k);
    }
    if (is_code) return against_code(x, node.in_codes[i]);
    return against_number(x, node.in_doubles[i]);
  }

  // Binary search of the in_list: 1 found. from and to follow the window
  // the search leaves (the lowest and highest entries still of use to an
  // ascending and a descending read).
  static int search(const engine_where_node& node, const std::uint8_t* field, std::int32_t* from,
                    std::int32_t* to, const char* who = "bineval") {
    using namespace where_detail;
    const bool numeric_field = (node.flags & (host::EWN_IN_STORED | host::EWN_IN_TRUNCATED)) != 0;
    numeric x;
    if (numeric_field) x = numeric_at(field, node.field_length, (node.flags & host::EWN_IN_TRUNCATED) != 0);
    if (numeric_field && x.unordered) return 0;
    std::int32_t lo = 0, hi = node.in_count - 1;
    while (lo <= hi) {
      std::int32_t mid = lo + (hi - lo) / 2;
      std::uint32_t kind = node.in_kinds[mid];
      if (kind > 60) {
        char line[96];
        std::snprintf(line, sizeof line, "wh eval %s error: no case %u, item %d of in-list", who, kind, mid);
        Policy::note(node.program, line);
        return 0;
      }
      if (single_entry(kind)) {
        order o = entry_order(node, field, x, numeric_field, mid, kind == 10 || kind == 12);
        if (o == UNORDERED) return 0;
        if (o == LESS) {
          hi = mid - 1;
          *to = hi;
        } else if (o == MORE) {
          lo = mid + 1;
          *from = lo;
        } else {
          *from = *to = mid;
          return 1;
        }
        continue;
      }
      const bool start = range_start(kind);
      const std::int32_t low = start ? mid : mid - 1, high = low + 1;
      const std::uint32_t b = range_variant(kind), form = range_form(kind);
      order ol = entry_order(node, field, x, numeric_field, low, numeric_field && form % 3 >= 1);
      order oh = entry_order(node, field, x, numeric_field, high, numeric_field && form % 3 == 2);
      if (ol == UNORDERED || oh == UNORDERED) return 0;
      const bool low_exclusive = b >= 2, high_exclusive = b == 1 || b == 3;
      if (low_exclusive ? ol != MORE : ol == LESS) {
        hi = start ? mid - 1 : mid - 2;
        *to = hi;
      } else if (high_exclusive ? oh == LESS : oh != MORE) {
        *from = *to = mid;
        return 1;
      } else {
        lo = start ? mid + 2 : mid + 1;
        *from = lo;
      }
    }
    return 0;
  }

  // Trims the in_list of a removing node to the window a keyed read still
  // needs: an ascending read drops the entries below from, a descending one
  // those above to.
  static void trim(engine_where_node& node, bool ascending, std::int32_t from, std::int32_t to) {
    engine_where_program* p = node.program;
    if (ascending) {
      if (from <= 0) return;
      if (from > node.in_count) from = node.in_count;
      node.in_kinds += from;
      if (node.in_doubles != nullptr) node.in_doubles += from;
      if (node.in_codes != nullptr) node.in_codes += from;
      if (node.text != nullptr) node.text += static_cast<std::ptrdiff_t>(from) * node.text_length;
      node.in_count -= from;
      if (p != nullptr && (p->flags & host::WP_TRACE) != 0)
        Policy::trace(p, 2, node.state, from, p->evaluations + 1, p->trace_number);
    } else {
      if (to >= node.in_count - 1) return;
      node.in_count = to + 1 < 0 ? 0 : to + 1;
      if (p != nullptr && (p->flags & host::WP_TRACE) != 0)
        Policy::trace(p, 3, node.state, to, p->evaluations + 1, p->trace_number);
    }
  }

  static void decide_value(engine_where_node& node, int v) { decide(node, v); }

  static void decide(engine_where_node& node, int v) {
    engine_where_program* p = node.program;
    if (v == 0 && p != nullptr && (p->flags & host::WP_FALSE_ENDS) != 0) {
      p->flags |= host::WP_NONE_LATER;
      return;
    }
    remove(node, v, false);
  }
};

}  // namespace recs
