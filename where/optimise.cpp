// The WHERE tree optimiser: driver and rewrite passes (see optimise.h).
#include "where/optimise.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/missing.h"
#include "runtime/support/text.h"
#include "where/and_or.h"
#include "where/set_algebra.h"

namespace filtr {

std::int32_t posttrav(opt_context& c, where_node* node, std::int32_t (*pass)(opt_context&, where_node*)) {
  std::int32_t changed = 0;
  if (where_is_operator(node->type)) {
    // A pass changes the child it is given, never its parent's chain.
    std::int32_t count = node->op.count;
    child_reader children(node);
    for (std::int32_t k = 0; k < count; ++k) {
      where_node* ch = children.at(k);
      if (ch != nullptr) changed |= posttrav(c, ch, pass);
    }
  }
  return changed | pass(c, node);
}

namespace {

bool is_variable(const where_node* n) {
  return n != nullptr && (n->type == WN_NAME || n->type == WN_ANAM || n->type == WN_SYM);
}

bool is_is_class(std::int32_t type) { return type >= WN_IN && type <= WN_NSDX; }

// Cuts a text literal to length bytes.
void cut_text(where_node* lit, std::int32_t length) {
  lit->litc.length = length;
  lit->length_attribute = static_cast<std::int16_t>(length);
  lit->litc.text[length] = '\0';
}

// The code of the character at byte k of a text of the flavour's width: an
// unsigned byte, or a signed 32-bit code (in memory order) for 4-byte
// characters, which is how each flavour orders characters against a blank.
std::int32_t character_code(const opt_context& c, const char* text, std::int32_t k) {
  if (c.char_width == 1) return static_cast<unsigned char>(text[k]);
  std::int32_t code;
  std::memcpy(&code, text + k, sizeof code);
  return code;
}

// Whether the characters of a text from byte from on are all blanks; when
// not, the code of the first that is not.
bool blank_tail(const opt_context& c, const where_node* lit, std::int32_t from, std::int32_t* first) {
  for (std::int32_t k = from; k + c.char_width <= lit->litc.length; k += c.char_width) {
    std::int32_t code = character_code(c, lit->litc.text, k);
    if (code != ' ') {
      *first = code;
      return false;
    }
  }
  return true;
}

// The variable of a character test: a NAME with a value length, in whole
// characters of the flavour's width. 0 (no rewrite) when texts are ordered
// by a collating service, whose order need not be the blank-padded one the
// rewrites assume.
std::int32_t text_variable_length(const opt_context& c, const where_node* n) {
  if (c.collated || n == nullptr || n->type != WN_NAME) return 0;
  return n->name.value_length / c.char_width * c.char_width;
}

}  // namespace

std::int32_t pass1(opt_context& c, where_node* node) {
  switch (node->type) {
    case WN_CEQ:
    case WN_CNE:
    case WN_CLT:
    case WN_CLE:
    case WN_CGT:
    case WN_CGE: {
      if (node->op.count != 2) break;
      where_node* left = node->op.child[0];
      where_node* right = node->op.child[1];
      if (left == nullptr || !is_variable(right)) break;
      if (!(is_literal(left) || where_is_operator(left->type))) break;
      node->op.child[0] = right;
      node->op.child[1] = left;
      node->type = static_cast<std::int16_t>(cinvert(node->type));
      break;
    }
    case WN_INOT: {
      where_node* k = opt_get(node, 1);
      if (k == nullptr || is_not(k->type) == 0) break;
      node->type = static_cast<std::int16_t>(is_not(k->type));
      std::int32_t n = k->op.count;
      opt_set(c, node, 1, nullptr);
      for (std::int32_t i = 0; i < n; ++i) opt_set(c, node, 1 + i, opt_get(k, i));
      if (n == 0) node->op.count = 1;
      freeinter(c, k);
      break;
    }
    case WN_ANEG: {
      where_node* k = opt_get(node, 0);
      if (k == nullptr || node->op.count != 1) break;
      if (k->type == WN_LITN) {
        // A missing value has no sign: minus .A is .A. Flipping the sign
        // bit would make a NaN that is no longer missing.
        if (!missing::is_missing(k->litn.value)) k->litn.value = -k->litn.value;
        take_child_place(c, node, k);
      } else if (k->type == WN_ANEG && k->op.count == 1 && opt_get(k, 0) != nullptr) {
        where_node* inner = opt_get(k, 0);
        take_child_place(c, node, inner);
        c.free_node(c.memory, k);
      }
      break;
    }
    case WN_APOS: {
      where_node* k = opt_get(node, 0);
      if (k != nullptr && node->op.count == 1) take_child_place(c, node, k);
      break;
    }
    case WN_CTEQ:
    case WN_CTNE:
    case WN_CTLT:
    case WN_CTLE:
    case WN_CTGT:
    case WN_CTGE: {
      where_node* lit = opt_get(node, 1);
      if (lit == nullptr || lit->type != WN_LITC || lit->litc.length != 0) break;
      // One blank character of the flavour's width (' ' in its low byte).
      lit->litc.text = lit->litc.inline_text;
      std::memset(lit->litc.inline_text, 0, static_cast<std::size_t>(c.char_width) + 1);
      lit->litc.inline_text[0] = ' ';
      lit->litc.length = c.char_width;
      lit->length_attribute = static_cast<std::int16_t>(c.char_width);
      break;
    }
    default:
      break;
  }
  return 0;
}

std::int32_t pass2a(opt_context& c, where_node* node) {
  if (node->type != WN_LNOT) return 0;
  where_node* p = opt_get(node, 0);
  if (p == nullptr || node->op.count != 1) return 0;
  if (p->type == WN_LOR || p->type == WN_LAND) {
    // De Morgan: NOT (a OR b) is NOT a AND NOT b.
    node->type = p->type == WN_LOR ? WN_LAND : WN_LOR;
    std::int32_t n = p->op.count;
    node->op.child[0] = nullptr;
    for (std::int32_t i = 0; i < n; ++i) {
      where_node* ch = opt_get(p, i);
      where_node* negation = nullptr;
      if (ch != nullptr) {
        negation = c.new_node(c.memory, WN_LNOT);
        opt_set(c, negation, 0, ch);
      }
      opt_set(c, node, i, negation);
    }
    if (n == 0) node->op.count = 0;
    freeinter(c, p);
    return 1;
  }
  if (p->type == WN_LNOT) {
    where_node* inner = opt_get(p, 0);
    if (inner == nullptr || inner->type != WN_LNOT || inner->op.count != 1 || p->op.count != 1) return 0;
    node->op.child[0] = opt_get(inner, 0);
    c.free_node(c.memory, inner);
    c.free_node(c.memory, p);
    return 1;
  }
  if (is_is_class(p->type) && is_not(p->type) != 0) {
    std::int32_t type = is_not(p->type);
    take_child_place(c, node, p);
    node->type = static_cast<std::int16_t>(type);
    return 1;
  }
  if (is_comparison(p->type)) {
    std::int32_t type = cnotrop(p->type);
    take_child_place(c, node, p);
    node->type = static_cast<std::int16_t>(type);
    return 1;
  }
  return 0;
}

std::int32_t pass2b(opt_context& c, where_node* node) {
  if (node->type != WN_LOR && node->type != WN_LAND) return 0;
  std::int32_t changed = 0;
  for (std::int32_t k = 0; k < node->op.count; ++k) {
    where_node* q = opt_get(node, k);
    if (q == nullptr || q->type != node->type) continue;
    std::int32_t n = q->op.count;
    opt_set(c, node, k, n > 0 ? opt_get(q, 0) : nullptr);
    for (std::int32_t i = 1; i < n; ++i) {
      where_node* ch = opt_get(q, i);
      if (ch != nullptr) opt_set(c, node, -1, ch);
    }
    freeinter(c, q);
    changed = 1;
    --k;  // the child that took Q's place may be of the same type
  }
  return changed;
}

std::int32_t do_betw(opt_context& c, where_node* node) {
  if (node->op.count != 3) return 0;
  where_node* low = opt_get(node, 1);
  where_node* high = opt_get(node, 2);
  std::int32_t r = yowccmp(high, low, 2, 1);
  if (r == 0) return 0;
  bool between = node->type == WN_BETW;
  if (r == CMP_EQUAL) {
    node->type = between ? WN_CEQ : WN_CNE;
    opt_set(c, node, 2, nullptr);
    node->op.count = 2;
    opt_free_tree(c, high);
    return 1;
  }
  if (r == CMP_BELOW) std::swap(low, high);
  where_node* set = c.new_node(c.memory, WN_SET);
  opt_set(c, set, 0, make_range(c, low, high, 0));
  opt_set(c, node, 2, nullptr);
  node->op.count = 2;
  opt_set(c, node, 1, set);
  node->type = between ? WN_IN : WN_NIN;
  return 1;
}

std::int32_t do_comp(opt_context& c, where_node* node) {
  if (node->op.count != 2) return 0;
  std::int32_t length = text_variable_length(c, opt_get(node, 0));
  where_node* lit = opt_get(node, 1);
  if (length <= 0 || lit == nullptr || lit->type != WN_LITC || lit->litc.length <= length) return 0;
  std::int32_t first = ' ';
  if (blank_tail(c, lit, length, &first)) {
    cut_text(lit, length);
    return 1;
  }
  // The variable, blank-padded, never equals the literal. When it equals
  // the literal's first length bytes, the blank that pads it meets the
  // literal's first non-blank tail character: the variable is below the
  // literal when that character sorts above a blank, above it when it sorts
  // below.
  bool tail_above = first > ' ';
  switch (node->type) {
    case WN_CEQ:
      make_constant(c, node, false);
      return 1;
    case WN_CNE:
      make_constant(c, node, true);
      return 1;
    case WN_CLT:
      if (tail_above) node->type = WN_CLE;
      break;
    case WN_CLE:
      if (!tail_above) node->type = WN_CLT;
      break;
    case WN_CGT:
      if (!tail_above) node->type = WN_CGE;
      break;
    case WN_CGE:
      if (tail_above) node->type = WN_CGT;
      break;
    default:
      break;
  }
  cut_text(lit, length);
  return 1;
}

std::int32_t do_in(opt_context& c, where_node* node) {
  if (node->op.count != 2) return 0;
  where_node* var = opt_get(node, 0);
  where_node* set = opt_get(node, 1);
  std::int32_t length = text_variable_length(c, var);
  if (length <= 0 || var->length_attribute <= 0 || set == nullptr || set->type != WN_SET) return 0;
  bool changed = false;
  std::int32_t first;
  for (std::int32_t k = set->op.count - 1; k >= 0; --k) {
    where_node* m = opt_get(set, k);
    if (m == nullptr) continue;
    if (m->type == WN_LITC) {
      if (m->litc.length <= length) continue;
      if (blank_tail(c, m, length, &first)) {
        cut_text(m, length);
      } else {  // no value of the variable equals it
        opt_free_tree(c, m);
        opt_set(c, set, k, nullptr);
      }
      changed = true;
    } else if (is_range(m)) {
      // A bound the variable can never equal: whether its end is open makes
      // no difference, and the open low / closed high form is kept.
      std::int32_t bits = range_bits(m->type);
      where_node* lo = m->op.child[0];
      where_node* hi = m->op.child[1];
      if (lo != nullptr && lo->type == WN_LITC && lo->litc.length > length) {
        if (blank_tail(c, lo, length, &first)) {
          cut_text(lo, length);
          changed = true;
        } else {
          bits |= 1;
        }
      }
      if (hi != nullptr && hi->type == WN_LITC && hi->litc.length > length) {
        if (blank_tail(c, hi, length, &first)) {
          cut_text(hi, length);
          changed = true;
        } else {
          bits &= ~2;
        }
      }
      if (range_code(bits) != m->type) {
        m->type = static_cast<std::int16_t>(range_code(bits));
        changed = true;
      }
    }
  }
  if (!changed) return 0;
  opt_clean(c, set);
  if (set->op.count == 0) make_constant(c, node, node->type == WN_NIN);
  return 1;
}

std::int32_t do_tin(opt_context& c, where_node* node) {
  where_node* list = opt_get(node, 1);
  if (list == nullptr || !where_is_operator(list->type) || list->op.count < 2) return 0;
  for (std::int32_t k = 0; k < list->op.count; ++k) {
    where_node* m = opt_get(list, k);
    if (m != nullptr && m->type != WN_LITC) {
      c.fatal(c.memory, OPT_FATAL_TRUNCATED_IN, m->type);
      return 0;
    }
  }
  // Of two members where one is a prefix of the other, the longer can only
  // match what the shorter matches.
  std::int32_t previous = -1;
  bool removed = false;
  for (std::int32_t k = 0; k < list->op.count; ++k) {
    where_node* m = opt_get(list, k);
    if (m == nullptr) continue;
    if (previous < 0) {
      previous = k;
      continue;
    }
    where_node* p = opt_get(list, previous);
    std::int32_t n = p->litc.length < m->litc.length ? p->litc.length : m->litc.length;
    if (std::memcmp(p->litc.text, m->litc.text, static_cast<std::size_t>(n)) != 0) {
      previous = k;
      continue;
    }
    removed = true;
    if (m->litc.length < p->litc.length) {
      opt_free_tree(c, p);
      opt_set(c, list, previous, nullptr);
      previous = k;
    } else {
      opt_free_tree(c, m);
      opt_set(c, list, k, nullptr);
    }
  }
  if (removed) opt_clean(c, list);
  return 0;
}

std::int32_t pass2c(opt_context& c, where_node* node) {
  switch (node->type) {
    case WN_LOR:
      return do_or(c, node);
    case WN_LAND:
      return do_and(c, node);
    case WN_IN:
    case WN_NIN:
      return do_in(c, node);
    case WN_BETW:
    case WN_NBTW:
      return do_betw(c, node);
    case WN_TIN:
    case WN_TNIN:
      return do_tin(c, node);
    case WN_CEQ:
    case WN_CNE:
    case WN_CLT:
    case WN_CLE:
    case WN_CGT:
    case WN_CGE:
      return do_comp(c, node);
    case WN_SET:
      return do_set(c, node);
    default:
      return 0;
  }
}

std::int32_t pass2d(opt_context& c, where_node* node) {
  if (node->type != WN_IN && node->type != WN_NIN) return 0;
  where_node* set = opt_get(node, 1);
  if (set == nullptr || set->type != WN_SET || set->op.count != 1) return 0;
  where_node* only = opt_get(set, 0);
  if (!is_literal(only)) return 0;
  opt_set(c, node, 1, only);
  node->type = node->type == WN_IN ? WN_CEQ : WN_CNE;
  freeinter(c, set);
  return 1;
}

namespace {

constexpr std::int32_t COST_LIMIT = 32767;

// The cost of a child whose own cost word pass3 has set (operators) or of
// a leaf: a numeric name or literal 2, a text one its length in characters,
// any other leaf 1.
std::int32_t node_cost(const opt_context& c, const where_node* n) {
  if (where_is_operator(n->type)) return n->push_kind;
  if (n->type == WN_NAME || n->type == WN_LITN || n->type == WN_LITC)
    return n->length_attribute < 0 ? 2 : n->length_attribute / c.char_width;
  return 1;
}

// Orders the children of an AND or OR by cost, cheapest first; equal costs
// keep their order. Only adjacent live children change places, so an empty
// place is a wall: each run of live children between empty places is
// sorted on its own (a stable sort, as exchanges of neighbours would give).
void order_by_cost(opt_context& c, where_node* node) {
  const std::int32_t count = node->op.count;
  std::vector<where_node*> kids(static_cast<std::size_t>(count > 0 ? count : 0));
  child_reader children(node);
  for (std::int32_t k = 0; k < count; ++k) kids[static_cast<std::size_t>(k)] = children.at(k);
  auto cheaper = [&c](const where_node* a, const where_node* b) { return node_cost(c, a) < node_cost(c, b); };
  for (auto run = kids.begin(); run != kids.end();) {
    auto end = std::find(run, kids.end(), nullptr);
    std::stable_sort(run, end, cheaper);
    run = end == kids.end() ? end : end + 1;
  }
  child_reader places(node);
  for (std::int32_t k = 0; k < count; ++k) {
    where_node** p = places.place(k);
    if (p != nullptr) *p = kids[static_cast<std::size_t>(k)];
  }
}

}  // namespace

std::int32_t pass3(opt_context& c, where_node* node) {
  if (!where_is_operator(node->type)) {
    node->push_kind = static_cast<std::int16_t>(node_cost(c, node));
    return 0;
  }
  if (node->type == WN_LOR || node->type == WN_LAND) order_by_cost(c, node);
  std::int64_t cost = 0;
  child_reader children(node);
  for (std::int32_t k = 0; k < node->op.count; ++k) {
    where_node* ch = children.at(k);
    if (ch == nullptr) continue;
    cost += node_cost(c, ch);
    ch->push_kind = 0;
  }
  // An IN list costs a test of the value against each member.
  if (node->type == WN_IN || node->type == WN_NIN) {
    const where_node* value = opt_get(node, 0);
    const where_node* set = opt_get(node, 1);
    if (value != nullptr && set != nullptr && where_is_operator(set->type) && set->op.count > 1)
      cost += static_cast<std::int64_t>(node_cost(c, value)) * (live_members(set) - 1);
  }
  node->push_kind = static_cast<std::int16_t>(cost > COST_LIMIT ? COST_LIMIT : cost);
  return 0;
}

void optimise_tree(opt_context& c, where_node* tree) {
  if (tree == nullptr) return;
  text_order_scope order(c);
  posttrav(c, tree, &pass1);
  for (;;) {
    std::int32_t changed = posttrav(c, tree, &pass2a);
    changed |= posttrav(c, tree, &pass2b);
    changed |= posttrav(c, tree, &pass2c);
    changed |= posttrav(c, tree, &pass2d);
    if (!changed) break;
  }
  if (c.cost_order) posttrav(c, tree, &pass3);
}

extern "C" void yowrtrn(where_session* s, where_node* tree, void*) {
  if (tree == nullptr || s == nullptr) return;
  opt_context c = session_context(s);
  optimise_tree(c, tree);
}

extern "C" void yowtran(where_node* tree, void* unused) { yowrtrn(current_session(), tree, unused); }

extern "C" void yowrtran(task_control_record* owner, where_node* tree, void* unused) {
  if (tree == nullptr) return;
  yowrtrn(yowrinit(owner, 0), tree, unused);
}

}  // namespace filtr
