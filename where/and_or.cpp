// AND/OR simplification and the combination of tests on one variable (see
// and_or.h).
//
// A test is an operator child of the AND or OR: child 0 the variable, child
// 1 the value (a literal for a comparison, a SET for IN and NIN). For a pair
// P (type T, value a) and Q (type U, value b), r is the comparison of a with
// b: 2 a below b, 4 equal, 8 above.
#include "where/and_or.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "host/missing.h"
#include "runtime/support/text.h"
#include "where/set_algebra.h"

namespace filtr {

std::int32_t cnotrop(std::int32_t type) {
  static const std::int16_t table[6] = {WN_CNE, WN_CEQ, WN_CGE, WN_CGT, WN_CLE, WN_CLT};
  return is_comparison(type) ? table[type - WN_CEQ] : 0;
}

std::int32_t cinvert(std::int32_t type) {
  static const std::int16_t table[6] = {WN_CEQ, WN_CNE, WN_CGT, WN_CGE, WN_CLT, WN_CLE};
  return is_comparison(type) ? table[type - WN_CEQ] : 0;
}

std::int32_t is_not(std::int32_t type) {
  switch (type) {
    case WN_IN:
      return WN_NIN;
    case WN_NIN:
      return WN_IN;
    case WN_BETW:
      return WN_NBTW;
    case WN_NBTW:
      return WN_BETW;
    case WN_LIKE:
      return WN_NLKE;
    case WN_NLKE:
      return WN_LIKE;
    case WN_CONT:
      return WN_NCON;
    case WN_NCON:
      return WN_CONT;
    case WN_ISNL:
      return WN_NTNL;
    case WN_NTNL:
      return WN_ISNL;
    case WN_TIN:
      return WN_TNIN;
    case WN_TNIN:
      return WN_TIN;
    case WN_SDX:
      return WN_NSDX;
    case WN_NSDX:
      return WN_SDX;
    default:
      return 0;
  }
}

std::int32_t truth_of(const opt_context& c, const where_node* n) {
  if (n == nullptr) return c.unknown;
  if (n->type == WN_LITN) {
    std::uint64_t bits;
    std::memcpy(&bits, &n->litn.value, sizeof bits);
    return (bits >> 48) == 0xFFFF || n->litn.value == 0.0 ? 0 : 1;
  }
  if (n->type == WN_LITC) {
    // Blank characters of the flavour's width: ' ' in its low byte (memory
    // order), the other bytes 0.
    const std::int32_t w = c.char_width;
    for (std::int32_t k = 0; k < n->litc.length; ++k)
      if (n->litc.text[k] != (k % w == 0 ? ' ' : '\0')) return 1;
    return 0;
  }
  return c.unknown;
}

namespace {

bool truth_valued(const opt_context& c, const where_node* n) {
  if (n->type >= WN_BOLO && n->type <= WN_BOHI) return true;
  return c.literal_truth_valued && n->type == WN_LITN && (n->litn.value == 0.0 || n->litn.value == 1.0);
}

}  // namespace

void check_for_Boolean(const opt_context& c, const where_node* node, bool* has_truth_valued,
                       std::int32_t* count) {
  *has_truth_valued = false;
  *count = 0;
  child_reader children(node);
  for (std::int32_t k = 0; k < node->op.count; ++k) {
    const where_node* ch = children.at(k);
    if (ch == nullptr) continue;
    if (truth_valued(c, ch)) {
      *has_truth_valued = true;
      return;
    }
    ++*count;
  }
}

std::int32_t yowncmp(const opt_context& c, const where_node* a, const where_node* b) {
  if (a == nullptr || b == nullptr || a->type != b->type) return 0;
  if (a->type == WN_NAME) {
    if (a->name.name_length != b->name.name_length) return 0;
    if (c.exact_names) return std::memcmp(a->name.name, b->name.name, a->name.name_length) == 0 ? 1 : 0;
    return kiv::wzstcmn(a->name.name, a->name.name_length, b->name.name, b->name.name_length) == 0 ? 1 : 0;
  }
  if (a->type == WN_SYM) return a->name.unused == b->name.unused ? 1 : 0;
  return 0;
}

namespace {

enum class pair_result { none, dropped, decided, replaced };

// Masks of r for which x = a AND x op b can hold, by op (CEQ to CGE).
const std::int32_t cand_eq[6] = {4, 10, 2, 6, 8, 12};
// Masks of r for which x op a already excludes b, by op (CLT to CGE).
const std::int32_t cand_ne[4] = {6, 6, 12, 12};
// x op1 a AND x op2 b, op1 and op2 among CLT to CGE: [a = b, a < b][op1][op2].
// -1 keep P, drop Q; -2 P takes Q's type; -3 P becomes CEQ; -4 keep Q, drop
// P; 0 false; 360 to 363 the range from a to b.
const std::int16_t cand_op[2][4][4] = {
    {{-1, -1, 0, 0}, {-2, -1, 0, -3}, {0, 0, -1, -1}, {0, -3, -2, -1}},
    {{-1, -1, 0, 0}, {-1, -1, 0, 0}, {363, 362, -4, -4}, {361, 360, -4, -4}},
};
// x op1 a OR x op2 b, op1 and op2 among CEQ to CGE: [a = b, a < b][op1][op2].
// 0 leave; -1 true; 261 to 265 P's new type; -261 to -263 P's new type
// with b as its value; 360 to 363 P becomes NIN over the range from a to b.
const std::int16_t cor_op[2][6][6] = {
    {{0, -1, 263, 263, 265, 265},
     {-1, 261, 261, -1, 261, -1},
     {263, 261, 262, 263, 261, -1},
     {263, -1, 263, 263, -1, -1},
     {265, 261, 261, -1, 264, 265},
     {265, -1, -1, -1, 265, 265}},
    {{0, -261, -262, -263, 0, 0},
     {261, -1, -1, -1, 261, 261},
     {0, -261, -262, -263, 360, 361},
     {0, -261, -262, -263, 362, 363},
     {264, -1, -1, -1, 264, 264},
     {265, -1, -1, -1, 265, 265}},
};

bool among(std::int32_t t, std::int32_t low, std::int32_t high) { return t >= low && t <= high; }

// The tests whose pairs the rules below can combine among themselves: the
// comparisons and IN / NOT IN. Any other test pairs only with a test of its
// own type (a duplicate goes). A pair's rules keep each test inside or
// outside this family.
bool in_family(std::int32_t t) { return is_comparison(t) || t == WN_IN || t == WN_NIN; }

// Whether a child can take part in a pair at all: a binary test of a
// variable against a literal or a SET (outside the family: a literal).
// Every rule compares two literal values or orders SET members, so any
// other child is left alone; the rules never turn a child of one kind into
// the other.
bool pairable(const where_node* n) {
  if (n == nullptr || !where_is_operator(n->type) || n->op.count != 2) return false;
  const where_node* variable = n->op.child[0];
  const where_node* value = n->op.child[1];
  if (variable == nullptr || (variable->type != WN_NAME && variable->type != WN_SYM) || value == nullptr)
    return false;
  return is_literal(value) || (value->type == WN_SET && in_family(n->type));
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) { return (h ^ v) * 0x100000001B3ull; }

// Outside the family a pair combines only when yowccmp finds the two
// literal values equal, so the value joins the key where its equality is
// known here: numbers (same date kind, then the same missing code or the
// same value) and texts in blank-padded byte order (trailing blanks do not
// count). Texts ordered by the flavour's own routine are not split.
std::uint64_t value_key(const opt_context& c, std::uint64_t h, const where_node* v) {
  if (v->type == WN_LITN) {
    h = mix(h, static_cast<std::uint64_t>(static_cast<std::uint32_t>(v->litn.date_kind)));
    if (int code = missing::code(v->litn.value); code != 0) return mix(h, static_cast<std::uint64_t>(code));
    double d = v->litn.value == 0.0 ? 0.0 : v->litn.value;  // -0 equals 0
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return mix(h, bits);
  }
  if (c.text_order != nullptr || v->litc.text == nullptr) return h;
  std::int32_t n = v->litc.length < 0 ? 0 : v->litc.length;
  while (n > 0 && v->litc.text[n - 1] == ' ') --n;
  for (std::int32_t k = 0; k < n; ++k) h = mix(h, static_cast<std::uint8_t>(v->litc.text[k]));
  return h;
}

// A key of the test's variable and the group of its type, equal for any two
// tests that yowncmp calls the same variable and that can pair (so two tests
// with different keys never pair; equal keys may still belong to different
// variables, which yowncmp then tells apart).
std::uint64_t pairing_key(const opt_context& c, const where_node* test) {
  const where_node* v = test->op.child[0];
  std::uint64_t h = mix(0xCBF29CE484222325ull, static_cast<std::uint64_t>(v->type));
  if (!in_family(test->type)) h = value_key(c, mix(h, static_cast<std::uint64_t>(test->type)), test->op.child[1]);
  if (v->type == WN_SYM) return mix(h, static_cast<std::uint64_t>(static_cast<std::uint32_t>(v->name.unused)));
  h = mix(h, static_cast<std::uint64_t>(static_cast<std::uint32_t>(v->name.name_length)));
  if (!c.exact_names && kiv::double_byte_session()) return h;  // names folded by the host: length only
  const std::uint8_t* fold = c.exact_names ? nullptr : kiv::upper_case_table();
  for (std::int32_t k = 0; k < v->name.name_length; ++k) {
    auto b = static_cast<std::uint8_t>(v->name.name[k]);
    h = mix(h, fold == nullptr ? b : fold[b]);
  }
  return h;
}

// One pair P (slot i) and Q (slot j) of an AND or OR node.
class pair_step {
 public:
  pair_step(opt_context& c, where_node* node, std::int32_t i, where_node* p, std::int32_t j, where_node* q)
      : c_(c),
        node_(node),
        j_(j),
        i_(i),
        p_(p),
        q_(q),
        a_(opt_get(p_, 1)),
        b_(opt_get(q_, 1)),
        t_(p_->type),
        u_(q_->type) {}

  pair_result and_rules();
  pair_result or_rules();

 private:
  bool a_set() const { return a_ != nullptr && a_->type == WN_SET; }
  bool b_set() const { return b_ != nullptr && b_->type == WN_SET; }
  bool a_lit() const { return is_literal(a_); }
  bool b_lit() const { return is_literal(b_); }

  pair_result drop_q() {
    opt_free_tree(c_, q_);
    opt_set(c_, node_, j_, nullptr);
    return pair_result::dropped;
  }
  // Drops Q whose value now belongs elsewhere.
  pair_result absorb_q() {
    opt_set(c_, q_, 1, nullptr);
    return drop_q();
  }
  pair_result decide(bool truth) {
    make_constant(c_, node_, truth);
    return pair_result::decided;
  }
  // P becomes type over the new value; its old value is freed.
  void new_value(std::int32_t type, where_node* value) {
    where_node* old = opt_get(p_, 1);
    opt_set(c_, p_, 1, value);
    if (old != value) opt_free_tree(c_, old);
    p_->type = static_cast<std::int16_t>(type);
  }
  // A new SET of the given members (taken over, not copied).
  where_node* set_of(where_node* first, where_node* second) {
    where_node* s = c_.new_node(c_.memory, WN_SET);
    opt_set(c_, s, -1, first);
    if (second != nullptr) opt_set(c_, s, -1, second);
    return s;
  }
  // P becomes type over a SET holding the range from a to b; Q goes.
  pair_result to_range(std::int32_t range_type, std::int32_t type) {
    opt_set(c_, p_, 1, nullptr);
    where_node* r = make_range(c_, a_, b_, range_bits(range_type));
    opt_set(c_, p_, 1, set_of(r, nullptr));
    p_->type = static_cast<std::int16_t>(type);
    return absorb_q();
  }
  // The result of a SET operation: empty decides the node, else P takes it.
  pair_result take_set(where_node* s, std::int32_t type, bool empty_truth) {
    if (live_members(s) == 0) {
      opt_free_tree(c_, s);
      return decide(empty_truth);
    }
    new_value(type, s);
    return drop_q();
  }

  opt_context& c_;
  where_node* node_;
  std::int32_t j_;
  std::int32_t i_;
  where_node* p_;
  where_node* q_;
  where_node* a_;
  where_node* b_;
  std::int32_t t_, u_;
};

pair_result pair_step::and_rules() {
  if (a_set() || b_set()) {
    // The SET operations order values; literals of different kinds or date
    // kinds cannot be ordered exactly, so such a pair is left alone.
    if (!(a_set() || a_lit()) || !(b_set() || b_lit()) || !literals_comparable(a_, b_))
      return pair_result::none;
    if (t_ == WN_IN && u_ == WN_IN && a_set() && b_set())
      return take_set(intersect_sets(c_, a_, b_), WN_IN, false);
    if (among(t_, WN_CNE, WN_CGE) && a_lit() && u_ == WN_IN && b_set())
      return take_set(intersect_ineq_with_set(c_, p_, b_), WN_IN, false);
    if (t_ == WN_IN && a_set() && among(u_, WN_CNE, WN_CGE) && b_lit())
      return take_set(intersect_ineq_with_set(c_, q_, a_), WN_IN, false);
    if (a_set() && b_set() && ((t_ == WN_IN && u_ == WN_NIN) || (t_ == WN_NIN && u_ == WN_IN)))
      return take_set(t_ == WN_IN ? differ_sets(c_, a_, b_) : differ_sets(c_, b_, a_), WN_IN, false);
    if (t_ == WN_NIN && u_ == WN_NIN && a_set() && b_set()) {
      // b's members join a; do_set sorts and merges them in the next round.
      for (std::int32_t k = 0; k < b_->op.count; ++k) {
        where_node* m = opt_get(b_, k);
        if (m == nullptr) continue;
        opt_set(c_, a_, -1, m);
        opt_set(c_, b_, k, nullptr);
      }
      return drop_q();
    }
    if (t_ == WN_CEQ && a_lit() && u_ == WN_IN && b_set())
      return point_in_set(a_, b_) ? drop_q() : decide(false);
    if (t_ == WN_CEQ && a_lit() && u_ == WN_NIN && b_set())
      return point_in_set(a_, b_) ? decide(false) : drop_q();
    if (t_ == WN_NIN && a_set() && u_ == WN_CNE && b_lit()) {
      if (point_in_set(b_, a_)) return drop_q();
      opt_set(c_, a_, -1, b_);
      return absorb_q();
    }
    return pair_result::none;
  }
  std::int32_t r = yowccmp(a_, b_, 2, 1);
  if (r == 0) return pair_result::none;
  if (t_ == u_ && r == CMP_EQUAL) return drop_q();
  if (t_ == WN_CNE && u_ == WN_CNE) {
    opt_set(c_, p_, 1, nullptr);
    opt_set(c_, p_, 1, set_of(a_, b_));
    p_->type = WN_NIN;
    return absorb_q();
  }
  if (t_ == WN_CEQ && among(u_, WN_CEQ, WN_CGE))
    return (r & cand_eq[u_ - WN_CEQ]) == 0 ? decide(false) : drop_q();
  if (among(t_, WN_CLT, WN_CGE) && u_ == WN_CNE) {
    if ((r & cand_ne[t_ - WN_CLT]) == 0) return pair_result::none;
    if (r == CMP_EQUAL && (t_ == WN_CLE || t_ == WN_CGE)) p_->type = t_ == WN_CLE ? WN_CLT : WN_CGT;
    return drop_q();
  }
  if (among(t_, WN_CLT, WN_CGE) && among(u_, WN_CLT, WN_CGE) && r != CMP_ABOVE) {
    std::int32_t e = cand_op[r == CMP_EQUAL ? 0 : 1][t_ - WN_CLT][u_ - WN_CLT];
    switch (e) {
      case 0:
        return decide(false);
      case -1:
        return drop_q();
      case -2:
        p_->type = static_cast<std::int16_t>(u_);
        return drop_q();
      case -3:
        p_->type = WN_CEQ;
        return drop_q();
      case -4:
        opt_free_tree(c_, p_);
        opt_set(c_, node_, i_, q_);
        opt_set(c_, node_, j_, nullptr);
        return pair_result::replaced;
      default:
        return to_range(e, WN_IN);
    }
  }
  return pair_result::none;
}

pair_result pair_step::or_rules() {
  if (a_set() || b_set()) {
    if (!(a_set() || a_lit()) || !(b_set() || b_lit()) || !literals_comparable(a_, b_))
      return pair_result::none;
    if (t_ == WN_IN && u_ == WN_IN && a_set() && b_set()) {
      new_value(WN_IN, union_set(c_, a_, b_));
      return drop_q();
    }
    if (t_ == WN_NIN && u_ == WN_NIN && a_set() && b_set())
      return take_set(intersect_sets(c_, a_, b_), WN_NIN, true);
    auto plain = [](std::int32_t t) { return t == WN_CEQ || among(t, WN_CLT, WN_CGE); };
    if ((plain(t_) && a_lit() && u_ == WN_NIN && b_set()) ||
        (t_ == WN_NIN && a_set() && plain(u_) && b_lit())) {
      // x op v OR x NOT IN S is NOT (x not-op v AND x IN S).
      where_node* comparison = t_ == WN_NIN ? q_ : p_;
      comparison->type = static_cast<std::int16_t>(cnotrop(comparison->type));
      return take_set(intersect_ineq_with_set(c_, comparison, t_ == WN_NIN ? a_ : b_), WN_NIN, true);
    }
    if (a_set() && b_set() && ((t_ == WN_IN && u_ == WN_NIN) || (t_ == WN_NIN && u_ == WN_IN)))
      return take_set(t_ == WN_NIN ? differ_sets(c_, a_, b_) : differ_sets(c_, b_, a_), WN_NIN, true);
    if (t_ == WN_IN && a_set() && u_ == WN_CEQ && b_lit()) {
      add_to_set(c_, a_, b_);
      return drop_q();
    }
    if (t_ == WN_CNE && a_lit() && (u_ == WN_IN || u_ == WN_NIN) && b_set()) {
      bool in = point_in_set(a_, b_) != 0;
      if (u_ == WN_IN) return in ? decide(true) : drop_q();
      return in ? drop_q() : decide(true);
    }
    return pair_result::none;
  }
  std::int32_t r = yowccmp(a_, b_, 2, 1);
  if (r == 0) return pair_result::none;
  if (t_ == u_ && r == CMP_EQUAL) return drop_q();
  if (t_ == WN_CNE && u_ == WN_CNE) return decide(true);
  if (t_ == WN_CEQ && u_ == WN_CEQ) {
    opt_set(c_, p_, 1, nullptr);
    opt_set(c_, p_, 1, set_of(a_, b_));
    p_->type = WN_IN;
    return absorb_q();
  }
  if (t_ == WN_CLT && u_ == WN_CGT && r == CMP_EQUAL) {
    p_->type = WN_CNE;
    return drop_q();
  }
  if (among(t_, WN_CEQ, WN_CGE) && among(u_, WN_CEQ, WN_CGE) && r != CMP_ABOVE) {
    std::int32_t e = cor_op[r == CMP_EQUAL ? 0 : 1][t_ - WN_CEQ][u_ - WN_CEQ];
    if (e == 0) return pair_result::none;
    if (e == -1) return decide(true);
    if (e >= WN_CEQ && e <= WN_CGE) {
      p_->type = static_cast<std::int16_t>(e);
      return drop_q();
    }
    if (e < 0) {  // P takes the type and b; a goes with Q
      p_->type = static_cast<std::int16_t>(-e);
      opt_set(c_, p_, 1, b_);
      opt_set(c_, q_, 1, a_);
      return drop_q();
    }
    return to_range(e, WN_NIN);
  }
  return pair_result::none;
}

// The frame shared by do_and and do_or. A decisive child makes the node the
// constant decisive; a neutral child is dropped when that cannot change the
// node's value as a truth value (a truth-valued child exists, or there are
// at least three plain ones).
std::int32_t and_or(opt_context& c, where_node* node, bool is_and) {
  bool has_truth_valued = false;
  std::int32_t plain = 0;
  check_for_Boolean(c, node, &has_truth_valued, &plain);
  const std::int32_t entry_count = node->op.count;
  const std::int32_t decisive = is_and ? 0 : 1;
  std::int32_t changed = 0;
  // The children are gathered once, so that each pair costs the same
  // wherever it lies in the continuation chain; a pair that changed the
  // node refreshes its two places from the node.
  std::vector<where_node*> kids(static_cast<std::size_t>(entry_count > 0 ? entry_count : 0));
  child_reader children(node);
  for (std::int32_t k = 0; k < entry_count; ++k) kids[static_cast<std::size_t>(k)] = children.at(k);
  const auto n = static_cast<std::int32_t>(kids.size());
  // The places of the tests that can pair, grouped by pairing key in
  // rising order, so that each test meets only the tests it could combine
  // with, in the order a scan of every place would meet them. A pair only
  // ever moves a test between two places of one group (or empties one), so
  // the groups stay right for the whole pass.
  std::vector<std::int32_t> group_of(kids.size(), -1);
  std::vector<std::vector<std::int32_t>> groups;
  {
    std::unordered_map<std::uint64_t, std::int32_t> by_key;
    for (std::int32_t k = 0; k < n; ++k) {
      const where_node* q = kids[static_cast<std::size_t>(k)];
      if (!pairable(q)) continue;
      auto [at, added] = by_key.try_emplace(pairing_key(c, q), static_cast<std::int32_t>(groups.size()));
      if (added) groups.emplace_back();
      groups[static_cast<std::size_t>(at->second)].push_back(k);
      group_of[static_cast<std::size_t>(k)] = at->second;
    }
  }
  for (std::int32_t i = 0; i < n; ++i) {
    where_node* p = kids[static_cast<std::size_t>(i)];
    if (p == nullptr) continue;
    std::int32_t t = truth_of(c, p);
    if (c.empty_leaf_neutral && p->type == WN_NULL) {
      if (is_and) {
        make_constant(c, p, true);
        changed = 1;
      }
      t = 1 - decisive;
    }
    if (t == decisive) {
      make_constant(c, node, decisive == 1);
      return 1;
    }
    if (t == 1 - decisive) {
      if (has_truth_valued || plain >= 3) {
        opt_free_tree(c, p);
        opt_set(c, node, i, nullptr);
        kids[static_cast<std::size_t>(i)] = nullptr;
        --plain;
        changed = 1;
      }
      continue;
    }
    if (!where_is_operator(p->type) || group_of[static_cast<std::size_t>(i)] < 0) continue;
    std::vector<std::int32_t>& group = groups[static_cast<std::size_t>(group_of[static_cast<std::size_t>(i)])];
    std::size_t emptied = 0;
    for (std::int32_t j : group) {
      p = kids[static_cast<std::size_t>(i)];
      where_node* q = kids[static_cast<std::size_t>(j)];
      if (p == nullptr) break;
      if (q == nullptr) ++emptied;
      if (j == i || q == nullptr || !where_is_operator(q->type)) continue;
      // Tests are binary: a node with other operands (a BETWEEN whose
      // bounds could not be made a range) is not one.
      if (p->op.count != 2 || q->op.count != 2) continue;
      // Outside the family only a test of the same type can combine.
      if (p->type != q->type && !(in_family(p->type) && in_family(q->type))) continue;
      if (!yowncmp(c, opt_get(p, 0), opt_get(q, 0))) continue;
      pair_step step(c, node, i, p, j, q);
      pair_result r = is_and ? step.and_rules() : step.or_rules();
      if (r == pair_result::decided) return 1;
      if (r != pair_result::none) {
        changed = 1;
        kids[static_cast<std::size_t>(i)] = opt_get(node, i);
        kids[static_cast<std::size_t>(j)] = opt_get(node, j);
      }
    }
    // A place once emptied stays empty for the pass: when most of the group
    // is empty, its live places are kept alone (in their order).
    if (emptied * 2 > group.size())
      std::erase_if(group, [&kids](std::int32_t k) { return kids[static_cast<std::size_t>(k)] == nullptr; });
  }
  if (changed) opt_clean(c, node);
  if (entry_count == 1 && node->op.count == 1 && opt_get(node, 0) != nullptr) {
    take_child_place(c, node, opt_get(node, 0));
    return 1;
  }
  return changed;
}

}  // namespace

std::int32_t do_and(opt_context& c, where_node* node) { return and_or(c, node, true); }
std::int32_t do_or(opt_context& c, where_node* node) { return and_or(c, node, false); }

}  // namespace filtr
