// Range and SET algebra of the WHERE optimiser (see set_algebra.h).
#include "where/set_algebra.h"

#include <bit>
#include <vector>

#include "host/missing.h"
#include "runtime/support/text.h"

namespace filtr {

namespace {

where_node* lo(const where_node* r) { return r->op.child[0]; }
where_node* hi(const where_node* r) { return r->op.child[1]; }
bool low_open(const where_node* r) { return (range_bits(r->type) & 1) != 0; }
bool high_open(const where_node* r) { return (range_bits(r->type) & 2) != 0; }
void set_bits(where_node* r, std::int32_t bits) { r->type = static_cast<std::int16_t>(range_code(bits)); }

// The missing code of a LITN (0: not missing). Codes outside 1 to 28 count
// as the ordinary missing value, as the evaluator takes them, so that the
// order of a SET is the order the evaluator searches it in.
int missing_code(const where_node* n) { return missing::code(n->litn.value); }

// Set for the length of one optimiser run on this thread.
thread_local const opt_context* active_order = nullptr;

std::int32_t compare_texts(const where_node* a, const where_node* b) {
  if (active_order != nullptr && active_order->text_order != nullptr)
    return active_order->text_order(active_order->text_user, a->litc.text, a->litc.length, b->litc.text,
                                    b->litc.length);
  return kiv::wzstcom(a->litc.text, a->litc.length, b->litc.text, b->litc.length);
}

// Comparison used inside the algebra: mode 2 without the date check.
std::int32_t cmp(const where_node* a, const where_node* b) { return yowccmp(a, b, 2, 0); }

bool is_point(const where_node* n) { return is_literal(n); }

}  // namespace

text_order_scope::text_order_scope(const opt_context& c) : previous_(active_order) { active_order = &c; }
text_order_scope::~text_order_scope() { active_order = previous_; }

std::int32_t yowccmp(const where_node* a, const where_node* b, std::int32_t mode, std::int32_t check_date) {
  if (a == nullptr || b == nullptr || a->type != b->type || !is_literal(a)) return 0;
  if (mode == 0) return CMP_COMPARABLE;
  std::int32_t r;
  if (a->type == WN_LITN) {
    if (check_date != 0 && a->litn.date_kind != b->litn.date_kind) return 0;
    int ca = missing_code(a), cb = missing_code(b);
    if (ca != 0) {
      r = cb == 0 || ca < cb ? CMP_BELOW : ca == cb ? CMP_EQUAL : CMP_ABOVE;
    } else if (cb != 0) {
      r = CMP_ABOVE;
    } else {
      r = a->litn.value < b->litn.value ? CMP_BELOW : a->litn.value == b->litn.value ? CMP_EQUAL : CMP_ABOVE;
    }
  } else {
    std::int32_t d = compare_texts(a, b);
    r = d < 0 ? CMP_BELOW : d == 0 ? CMP_EQUAL : CMP_ABOVE;
  }
  if (r == CMP_ABOVE && mode != 2) return 0;
  return r;
}

std::int32_t NodeCompare(const where_node* a, const where_node* b) {
  if (a == nullptr) return 0;
  if (b == nullptr) return 2;
  const where_node* ka = is_range(a) ? lo(a) : a;
  const where_node* kb = is_range(b) ? lo(b) : b;
  if (ka == nullptr || kb == nullptr || ka->type != kb->type) return 0;
  if (ka->type == WN_LITN) {
    int ca = missing_code(ka), cb = missing_code(kb);
    if (ca == 0 && cb != 0) return 0;
    if (ca != 0 && cb == 0) return 2;
    if (ca != 0) return ca < cb ? 2 : 0;
    return ka->litn.value < kb->litn.value ? 2 : 0;
  }
  if (ka->type == WN_LITC) return compare_texts(ka, kb) < 0 ? 2 : 0;
  return 0;
}

std::int32_t range_bits(std::int32_t type) {
  switch (type) {
    case WN_RANL:
      return 2;
    case WN_RANH:
      return 1;
    case WN_RANN:
      return 3;
    default:
      return 0;
  }
}

std::int32_t range_code(std::int32_t bits) {
  static const std::int16_t codes[4] = {WN_RANB, WN_RANH, WN_RANL, WN_RANN};
  return codes[bits & 3];
}

std::int32_t point_in_range_yn(const where_node* p, const where_node* r) {
  std::int32_t c = cmp(p, lo(r));
  if (!(c == CMP_ABOVE || (c == CMP_EQUAL && !low_open(r)))) return 0;
  c = cmp(p, hi(r));
  return c == CMP_BELOW || (c == CMP_EQUAL && !high_open(r)) ? 1 : 0;
}

std::int32_t point_in_set(const where_node* p, const where_node* s) {
  child_reader members(s);
  for (std::int32_t k = 0; k < s->op.count; ++k) {
    const where_node* m = members.at(k);
    if (m == nullptr) continue;
    if (is_range(m)) {
      if (point_in_range_yn(p, m)) return 1;
    } else if (yowccmp(m, p, 1, 0) == CMP_EQUAL) {
      return 1;
    }
  }
  return 0;
}

std::int32_t point_in_range_wh(where_node* r, const where_node* p) {
  std::int32_t c = cmp(p, lo(r));
  if (c == CMP_BELOW) return POS_BELOW;
  if (c == 0) return 0;
  if (c == CMP_EQUAL) {
    if (!low_open(r)) return POS_INSIDE;
    set_bits(r, range_bits(r->type) & ~1);
    return POS_CLOSED_LOW;
  }
  c = yowccmp(p, hi(r), 1, 0);
  if (c == CMP_EQUAL) {
    if (!high_open(r)) return POS_INSIDE;
    set_bits(r, range_bits(r->type) & ~2);
    return POS_CLOSED_HIGH;
  }
  return c == CMP_BELOW ? POS_INSIDE : 0;
}

namespace {

// The kind of every literal met so far: type, and date kind for numbers.
struct literal_kind {
  int type = -1;
  int date_kind = 0;
  bool add(const where_node* n) {
    if (!is_literal(n)) return false;
    int d = n->type == WN_LITN ? n->litn.date_kind : 0;
    if (type < 0) {
      type = n->type;
      date_kind = d;
      return true;
    }
    return type == n->type && date_kind == d;
  }
  bool add_value(const where_node* v) {
    if (v == nullptr) return false;
    if (is_range(v)) return add(lo(v)) && add(hi(v));
    if (v->type != WN_SET) return add(v);
    child_reader members(v);
    for (std::int32_t k = 0; k < v->op.count; ++k) {
      const where_node* m = members.at(k);
      if (m != nullptr && !add_value(m)) return false;
      if (m != nullptr && m->type == WN_SET) return false;
    }
    return true;
  }
};

}  // namespace

bool literals_comparable(const where_node* a, const where_node* b) {
  literal_kind k;
  return k.add_value(a) && k.add_value(b);
}

where_node* make_range(opt_context& c, where_node* low, where_node* high, std::int32_t bits) {
  where_node* r = c.new_node(c.memory, static_cast<std::int16_t>(range_code(bits)));
  r->op.count = 2;
  r->op.child[0] = low;
  r->op.child[1] = high;
  return r;
}

void drop_piece(opt_context& c, where_node* piece) {
  if (is_range(piece)) freeinter(c, piece);
}

namespace {

// Member access over the continuation chain of a SET by position.
class members {
 public:
  explicit members(where_node* set) {
    for (where_node* n = set; n != nullptr; n = n->op.continuation) chain_.push_back(n);
  }
  where_node*& at(std::int32_t i) {
    return chain_[static_cast<std::size_t>(i / WHERE_SLOTS)]->op.child[i % WHERE_SLOTS];
  }

 private:
  std::vector<where_node*> chain_;
};

bool before(const where_node* a, const where_node* b) { return NodeCompare(a, b) == 2; }

// Quicksort over the members: median-of-three pivot, partitions of 8 or
// fewer members finished by insertion sort, the larger part deferred on an
// explicit stack so that it never holds more than log2(n) partitions. The
// scans are bounded by the partition, so an order that is not consistent
// (members of different kinds) cannot run them off the ends.
void sort_members(members& m, std::int32_t n) {
  struct part {
    std::int32_t low, high;
  };
  part stack[64];
  int depth = 0;
  std::int32_t l = 0, h = n - 1;
  for (;;) {
    while (h - l + 1 > 8) {
      std::int32_t mid = l + (h - l) / 2;
      if (before(m.at(mid), m.at(l))) std::swap(m.at(mid), m.at(l));
      if (before(m.at(h), m.at(l))) std::swap(m.at(h), m.at(l));
      if (before(m.at(h), m.at(mid))) std::swap(m.at(h), m.at(mid));
      where_node* pivot = m.at(mid);
      std::int32_t i = l, j = h;
      while (i <= j) {
        while (i < h && before(m.at(i), pivot)) ++i;
        while (j > l && before(pivot, m.at(j))) --j;
        if (i <= j) {
          std::swap(m.at(i), m.at(j));
          ++i;
          --j;
        }
      }
      // Parts [l, j] and [i, h]: defer the larger, go on with the smaller.
      if (j - l > h - i) {
        if (l < j) stack[depth++] = part{l, j};
        l = i;
      } else {
        if (i < h) stack[depth++] = part{i, h};
        h = j;
      }
      if (depth >= 63) break;  // cannot happen with the larger part deferred
    }
    for (std::int32_t k = l + 1; k <= h; ++k) {
      where_node* x = m.at(k);
      std::int32_t q = k - 1;
      while (q >= l && before(x, m.at(q))) {
        m.at(q + 1) = m.at(q);
        --q;
      }
      m.at(q + 1) = x;
    }
    if (depth == 0) return;
    --depth;
    l = stack[depth].low;
    h = stack[depth].high;
  }
}

// Range q merges into range p when they overlap or touch: p becomes their
// union and q is freed. Answers false (nothing changed) when they neither
// overlap nor touch, or a comparison cannot order them.
bool merge_ranges(opt_context& c, where_node* p, where_node*& q) {
  std::int32_t gap = cmp(hi(p), lo(q));
  if (gap == 0 || gap == CMP_BELOW || (gap == CMP_EQUAL && high_open(p) && low_open(q))) return false;
  std::int32_t c_lo = cmp(lo(p), lo(q)), c_hi = cmp(hi(p), hi(q));
  if (c_lo == 0 || c_lo == CMP_ABOVE || c_hi == 0) return false;
  std::int32_t bits = range_bits(p->type);
  if (c_lo == CMP_EQUAL && !(low_open(p) && low_open(q))) bits &= ~1;
  if (c_hi == CMP_BELOW) {
    bits = (bits & ~2) | (range_bits(q->type) & 2);
    opt_free_tree(c, p->op.child[1]);
    p->op.child[1] = q->op.child[1];
    q->op.child[1] = nullptr;
  } else if (c_hi == CMP_EQUAL && !(high_open(p) && high_open(q))) {
    bits &= ~2;
  }
  set_bits(p, bits);
  opt_free_tree(c, q);
  return true;
}

}  // namespace

std::int32_t do_set(opt_context& c, where_node* s) {
  std::int32_t n = s->op.count;
  if (n < 2) return 0;
  members m(s);
  sort_members(m, n);
  bool changed = false;
  std::int32_t i = 0;
  while (i < n) {
    where_node* p = m.at(i);
    if (p == nullptr) {
      changed = true;
      ++i;
      continue;
    }
    std::int32_t j = i + 1;
    for (; j < n; ++j) {
      where_node*& q = m.at(j);
      if (q == nullptr) {
        changed = true;
        continue;
      }
      if (is_range(p) && is_range(q)) {
        if (!merge_ranges(c, p, q)) break;
      } else if (is_range(p) && is_point(q)) {
        std::int32_t w = point_in_range_wh(p, q);
        if (w != POS_INSIDE && w != POS_CLOSED_LOW && w != POS_CLOSED_HIGH) break;
        opt_free_tree(c, q);
      } else if (is_point(p) && is_range(q)) {
        std::int32_t w = point_in_range_wh(q, p);
        if (w != POS_INSIDE && w != POS_CLOSED_LOW && w != POS_CLOSED_HIGH) break;
        opt_free_tree(c, m.at(i));
        m.at(i) = q;
        q = nullptr;
        p = m.at(i);
      } else if (is_point(p) && is_point(q)) {
        if (yowccmp(p, q, 1, 0) != CMP_EQUAL) break;
        // Of two texts equal but for trailing blanks the shorter is kept: it
        // matches all the longer one matches, in a truncated IN list too
        // (compared over the shorter length, the longer may not match).
        if (p->type == WN_LITC && q->litc.length < p->litc.length) {
          opt_free_tree(c, m.at(i));
          m.at(i) = q;
          q = nullptr;
          p = m.at(i);
        } else {
          opt_free_tree(c, q);
        }
      } else {
        break;
      }
      changed = true;
    }
    i = j;
  }
  if (!changed) return 0;
  opt_clean(c, s);
  return 1;
}

namespace {

// Inserts x itself (not a copy) as member i. The SET grows by one place
// first (the last member moves into it), then the members from i on shift
// up one place over the gathered chain. When node memory refuses the new
// place, x is freed and the SET stays as it was.
void insert_owned(opt_context& c, where_node* s, std::int32_t i, where_node* x) {
  const std::int32_t count = s->op.count;
  if (i >= count) {
    if (!opt_set(c, s, i, x)) opt_free_tree(c, x);
    return;
  }
  if (!opt_set(c, s, count, opt_get(s, count - 1))) {
    opt_free_tree(c, x);
    return;
  }
  members m(s);
  for (std::int32_t k = count - 1; k > i; --k) m.at(k) = m.at(k - 1);
  m.at(i) = x;
}

}  // namespace

void insert(opt_context& c, where_node* s, std::int32_t i, const where_node* x) {
  insert_owned(c, s, i, opt_copy_tree(c, x));
}

void add_to_set(opt_context& c, where_node* s, const where_node* x) {
  if (x == nullptr) return;
  if (!is_point(x) && !is_range(x)) {
    c.fatal(c.memory, OPT_FATAL_ADD_TO_SET, x->type);
    return;
  }
  std::int32_t count = s->op.count;
  if (count == 0) {
    opt_set(c, s, -1, opt_copy_tree(c, x));
    return;
  }
  child_reader members_of_s(s);
  if (is_point(x)) {
    for (std::int32_t k = 0; k < count; ++k) {
      where_node* m = members_of_s.at(k);
      if (m == nullptr) continue;
      if (is_point(m)) {
        std::int32_t r = cmp(x, m);
        if (r == CMP_BELOW) return insert(c, s, k, x);
        if (r == CMP_EQUAL) return;
        continue;
      }
      if (!is_range(m)) continue;
      std::int32_t neighbour;
      switch (point_in_range_wh(m, x)) {
        case POS_BELOW:
          return insert(c, s, k, x);
        case POS_INSIDE:
          return;
        case POS_CLOSED_LOW:
          neighbour = k - 1;
          break;
        case POS_CLOSED_HIGH:
          neighbour = k + 1;
          break;
        default:
          continue;
      }
      // m now touches the range beside it: take that one out and add it
      // again so that the two merge.
      if (neighbour >= 0 && neighbour < count && is_range(opt_get(s, neighbour))) {
        where_node* again = opt_get(s, neighbour);
        opt_set(c, s, neighbour, nullptr);
        add_to_set(c, s, again);
        opt_free_tree(c, again);
      }
      return;
    }
    opt_set(c, s, -1, opt_copy_tree(c, x));
    return;
  }
  where_node* xr = opt_copy_tree(c, x);
  std::int32_t position = -1;
  for (std::int32_t k = 0; k < count && position < 0; ++k) {
    where_node* m = members_of_s.at(k);
    if (m == nullptr) continue;
    if (is_point(m)) {
      std::int32_t w = point_in_range_wh(xr, m);
      if (w == POS_INSIDE || w == POS_CLOSED_LOW || w == POS_CLOSED_HIGH) {
        opt_free_tree(c, m);
        opt_set(c, s, k, nullptr);
      } else if (cmp(hi(xr), m) == CMP_BELOW) {
        position = k;
      }
      continue;
    }
    if (!is_range(m)) continue;
    std::int32_t gap = cmp(hi(xr), lo(m));
    if (gap == CMP_BELOW || (gap == CMP_EQUAL && high_open(xr) && low_open(m))) {
      position = k;
      continue;
    }
    std::int32_t gap2 = cmp(hi(m), lo(xr));
    if (gap == 0 || gap2 == 0 || gap2 == CMP_BELOW || (gap2 == CMP_EQUAL && high_open(m) && low_open(xr)))
      continue;  // m lies wholly before x (or cannot be ordered against it)
    std::int32_t c_lo = cmp(lo(m), lo(xr)), c_hi = cmp(hi(xr), hi(m));
    if (c_lo == 0 || c_hi == 0) continue;
    std::int32_t bits = range_bits(xr->type);
    if (c_lo == CMP_BELOW) {
      opt_free_tree(c, xr->op.child[0]);
      xr->op.child[0] = copy_record(c, lo(m));
      bits = (bits & ~1) | (range_bits(m->type) & 1);
    } else if (c_lo == CMP_EQUAL && !(low_open(xr) && low_open(m))) {
      bits &= ~1;
    }
    if (c_hi == CMP_BELOW) {
      opt_free_tree(c, xr->op.child[1]);
      xr->op.child[1] = copy_record(c, hi(m));
      bits = (bits & ~2) | (range_bits(m->type) & 2);
    } else if (c_hi == CMP_EQUAL && !(high_open(xr) && high_open(m))) {
      bits &= ~2;
    }
    set_bits(xr, bits);
    opt_free_tree(c, m);
    opt_set(c, s, k, nullptr);
  }
  if (position >= 0)
    insert_owned(c, s, position, xr);
  else
    opt_set(c, s, -1, xr);
}

where_node* union_set(opt_context& c, const where_node* a, const where_node* b) {
  where_node* s = c.new_node(c.memory, WN_SET);
  child_reader in_a(a), in_b(b);
  for (std::int32_t k = 0; k < a->op.count; ++k) add_to_set(c, s, in_a.at(k));
  for (std::int32_t k = 0; k < b->op.count; ++k) add_to_set(c, s, in_b.at(k));
  return s;
}

where_node* intersect_ranges(opt_context& c, const where_node* r1, const where_node* r2) {
  int type = lo(r1) != nullptr ? lo(r1)->type : -1;
  for (const where_node* b : {lo(r1), hi(r1), lo(r2), hi(r2)})
    if (!is_literal(b) || b->type != type) return nullptr;
  std::int32_t c_lo = yowccmp(lo(r1), lo(r2), 2, 1), c_hi = yowccmp(hi(r1), hi(r2), 2, 1);
  if (c_lo == 0 || c_hi == 0) return nullptr;  // different date kinds: no exact answer
  where_node* l = c_lo == CMP_ABOVE ? lo(r1) : lo(r2);
  where_node* h = c_hi == CMP_BELOW ? hi(r1) : hi(r2);
  std::int32_t span = yowccmp(l, h, 2, 1);
  if (span == CMP_ABOVE || span == 0) return nullptr;
  std::int32_t bits = 0;
  if (c_lo == CMP_EQUAL)
    bits |= (low_open(r1) || low_open(r2)) ? 1 : 0;
  else
    bits |= low_open(c_lo == CMP_ABOVE ? r1 : r2) ? 1 : 0;
  if (c_hi == CMP_EQUAL)
    bits |= (high_open(r1) || high_open(r2)) ? 2 : 0;
  else
    bits |= high_open(c_hi == CMP_BELOW ? r1 : r2) ? 2 : 0;
  if (span == CMP_EQUAL && bits != 0) return nullptr;
  return make_range(c, l, h, bits);
}

where_node* intersect_sets(opt_context& c, const where_node* a, const where_node* b) {
  where_node* s = c.new_node(c.memory, WN_SET);
  child_reader in_a(a);
  for (std::int32_t k = 0; k < a->op.count; ++k) {
    const where_node* m = in_a.at(k);
    if (m == nullptr) continue;
    if (!is_range(m)) {
      if (point_in_set(m, b)) add_to_set(c, s, m);
      continue;
    }
    child_reader in_b(b);
    for (std::int32_t q = 0; q < b->op.count; ++q) {
      const where_node* n = in_b.at(q);
      if (n == nullptr) continue;
      if (is_range(n)) {
        where_node* piece = intersect_ranges(c, m, n);
        if (piece != nullptr) {
          add_to_set(c, s, piece);
          drop_piece(c, piece);
        }
      } else if (point_in_range_yn(n, m)) {
        add_to_set(c, s, n);
      }
    }
  }
  return s;
}

namespace {

// Masks of the comparison answers for which a point p satisfies p op v.
std::int32_t point_mask(std::int32_t op) {
  switch (op) {
    case WN_CEQ:
      return CMP_EQUAL;
    case WN_CNE:
      return CMP_BELOW | CMP_ABOVE;
    case WN_CLT:
      return CMP_BELOW;
    case WN_CLE:
      return CMP_BELOW | CMP_EQUAL;
    case WN_CGT:
      return CMP_ABOVE;
    case WN_CGE:
      return CMP_ABOVE | CMP_EQUAL;
    default:
      return 0;
  }
}

// Action by comparison (CNE, CLT, CLE, CGT, CGE) and position of v: below
// the low bound, equal to it, between, equal to the high bound, above.
const std::int8_t cineq_range[5][5] = {
    {2, 5, 1, 9, 2},   // CNE
    {0, 0, 8, 9, 2},   // CLT
    {0, 4, 10, 2, 2},  // CLE
    {2, 5, 6, 0, 0},   // CGT
    {2, 2, 7, 3, 0},   // CGE
};

}  // namespace

where_node* intersect_ineq_with_range(opt_context& c, const where_node* comparison, const where_node* r,
                                      where_node** extra) {
  *extra = nullptr;
  where_node* v = opt_get(comparison, 1);
  std::int32_t position;
  std::int32_t a = cmp(v, lo(r));
  if (a == 0) return copy_record(c, r);  // not comparable: never dropped
  if (a == CMP_BELOW) {
    position = 0;
  } else if (a == CMP_EQUAL) {
    position = 1;
  } else {
    std::int32_t b = cmp(v, hi(r));
    if (b == 0) return copy_record(c, r);
    position = b == CMP_BELOW ? 2 : b == CMP_EQUAL ? 3 : 4;
  }
  std::int32_t bits = range_bits(r->type);
  if (comparison->type == WN_CEQ)  // x = v inside the range: the point v
    return point_in_range_yn(v, r) ? v : nullptr;
  int row = comparison->type - WN_CNE;
  if (row < 0 || row > 4) return copy_record(c, r);
  switch (cineq_range[row][position]) {
    case 0:
      return nullptr;
    case 1:
      *extra = make_range(c, v, hi(r), 1 | (bits & 2));
      return make_range(c, lo(r), v, (bits & 1) | 2);
    case 2:
      return copy_record(c, r);
    case 3:
      return (bits & 2) == 0 ? hi(r) : nullptr;
    case 4:
      return (bits & 1) == 0 ? lo(r) : nullptr;
    case 5:
      return make_range(c, lo(r), hi(r), bits | 1);
    case 6:
      return make_range(c, v, hi(r), 1 | (bits & 2));
    case 7:
      return make_range(c, v, hi(r), bits & 2);
    case 8:
      return make_range(c, lo(r), v, (bits & 1) | 2);
    case 9:
      return make_range(c, lo(r), hi(r), bits | 2);
    case 10:
      return make_range(c, lo(r), v, bits & 1);
    default:
      return copy_record(c, r);
  }
}

where_node* intersect_ineq_with_set(opt_context& c, const where_node* comparison, const where_node* s) {
  where_node* out = c.new_node(c.memory, WN_SET);
  const where_node* v = opt_get(comparison, 1);
  std::int32_t mask = point_mask(comparison->type);
  child_reader members(s);
  for (std::int32_t k = 0; k < s->op.count; ++k) {
    const where_node* m = members.at(k);
    if (m == nullptr) continue;
    if (is_range(m)) {
      where_node* extra = nullptr;
      where_node* piece = intersect_ineq_with_range(c, comparison, m, &extra);
      add_to_set(c, out, piece);
      add_to_set(c, out, extra);
      drop_piece(c, piece);
      drop_piece(c, extra);
      continue;
    }
    std::int32_t r = cmp(m, v);
    if (r == 0 || (r & mask) != 0) add_to_set(c, out, m);  // not comparable: never dropped
  }
  return out;
}

where_node* differ_ranges(opt_context& c, const where_node* a, const where_node* b, where_node** extra) {
  *extra = nullptr;
  std::int32_t a_bits = range_bits(a->type);
  bool a_lo_open = low_open(a), a_hi_open = high_open(a), b_lo_open = low_open(b), b_hi_open = high_open(b);
  std::int32_t r = cmp(hi(b), lo(a));
  if (r == CMP_BELOW || r == 0) return copy_record(c, a);
  if (r == CMP_EQUAL) return make_range(c, lo(a), hi(a), (a_bits & 2) | ((a_lo_open || !b_hi_open) ? 1 : 0));
  r = cmp(lo(b), hi(a));
  if (r == CMP_ABOVE || r == 0) return copy_record(c, a);
  if (r == CMP_EQUAL) return make_range(c, lo(a), hi(a), (a_bits & 1) | ((a_hi_open || !b_lo_open) ? 2 : 0));
  std::int32_t c_lo = cmp(lo(b), lo(a)), c_hi = cmp(hi(b), hi(a));
  // The part of a above b: none, the point a.hi, or (b.hi, a.hi].
  auto upper = [&]() -> where_node* {
    if (c_hi == CMP_EQUAL) return !a_hi_open && b_hi_open ? hi(a) : nullptr;
    if (c_hi == CMP_BELOW) return make_range(c, hi(b), hi(a), (b_hi_open ? 0 : 1) | (a_hi_open ? 2 : 0));
    return nullptr;
  };
  if (c_lo == CMP_ABOVE || c_lo == 0) {
    *extra = upper();
    return make_range(c, lo(a), lo(b), (a_lo_open ? 1 : 0) | (b_lo_open ? 0 : 2));
  }
  if (c_lo == CMP_EQUAL) *extra = !a_lo_open && b_lo_open ? lo(a) : nullptr;
  return upper();
}

where_node* differ_sets(opt_context& c, const where_node* a, const where_node* b) {
  const where_node* working = a;
  where_node* owned = nullptr;  // the working SET once it is ours
  child_reader in_b(b);
  for (std::int32_t q = 0; q < b->op.count; ++q) {
    where_node* n = in_b.at(q);
    if (n == nullptr) continue;
    where_node* next = c.new_node(c.memory, WN_SET);
    child_reader in_working(working);
    for (std::int32_t k = 0; k < working->op.count; ++k) {
      const where_node* m = in_working.at(k);
      if (m == nullptr) continue;
      if (!is_range(m)) {
        if (!point_in_set(m, b)) add_to_set(c, next, m);
        continue;
      }
      where_node* temp = is_range(n) ? nullptr : make_range(c, n, n, 0);
      where_node* extra = nullptr;
      where_node* piece = differ_ranges(c, m, temp != nullptr ? temp : n, &extra);
      add_to_set(c, next, piece);
      add_to_set(c, next, extra);
      drop_piece(c, piece);
      drop_piece(c, extra);
      if (temp != nullptr) freeinter(c, temp);
    }
    if (owned != nullptr) opt_free_tree(c, owned);
    owned = next;
    working = next;
  }
  // b without members leaves a as it was: the answer must still be a SET of
  // its own, not one that shares a's members.
  return owned != nullptr ? owned : opt_copy_tree(c, a);
}

}  // namespace filtr
