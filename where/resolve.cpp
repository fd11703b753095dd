// Name resolution and type checking: every NAME leaf goes to the caller's
// name callback, comparison chains become an AND of pairs, calls are bound,
// and each operator gets its length attribute bottom-up (negative: numeric
// of that width, -8 a double; positive: a text of that many bytes).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/data_sets.h"
#include "host/kernel_messages.h"
#include "host/missing.h"
#include "host/open_data_sets.h"
#include "host/status.h"
#include "host/types.h"
#include "host/where_callbacks.h"
#include "host/where_table.h"
#include "where/evaluate.h"
#include "where/optimise.h"
#include "where/type_check.h"

namespace filtr {

namespace {

bool is_any_comparison(int t) { return (t >= WN_CEQ && t <= WN_CGE) || (t >= WN_CTEQ && t <= WN_CTGE); }

int literal_order(const where_node* a, const where_node* b) {
  if (a->type == WN_LITN) return missing::compare(a->litn.value, b->litn.value);
  std::int32_t n = std::min(a->litc.length, b->litc.length);
  int c = std::memcmp(a->litc.text, b->litc.text, static_cast<std::size_t>(n));
  if (c != 0) return c;
  const where_node* longer = a->litc.length > b->litc.length ? a : b;
  for (std::int32_t i = n; i < longer->litc.length; ++i) {
    auto ch = static_cast<unsigned char>(longer->litc.text[i]);
    if (ch != ' ') return (ch > ' ') == (longer == a) ? 1 : -1;
  }
  return 0;
}

// The evaluator searches an IN list by bisection, so its members must be in
// ascending order. A list of literals (a "-" before a number folded into the
// number) is sorted here; lists the optimiser has put in normal form are
// already sorted and stay as they are.
void order_list(where_session* s, where_node* set) {
  if (set == nullptr || set->type != WN_SET) return;
  std::vector<where_node*> members;
  // The chain is walked once, chunk by chunk, here and below.
  where_node* h = set;
  for (std::int32_t i = 0; i < set->op.count; ++i) {
    if (i > 0 && i % WHERE_SLOTS == 0) h = h != nullptr ? h->op.continuation : nullptr;
    where_node* m = h != nullptr ? h->op.child[i % WHERE_SLOTS] : nullptr;
    if (m != nullptr && m->type == WN_ANEG && m->op.count == 1) {
      where_node* v = yowgetf(m, 0);
      if (v != nullptr && v->type == WN_LITN) {
        double d = v->litn.value;
        std::int32_t kind = v->litn.date_kind;
        yowrfrt(s, &v);
        if (m->op.continuation != nullptr) yowrfrt(s, &m->op.continuation);
        std::memset(&m->op, 0, sizeof m->op);
        m->type = WN_LITN;
        m->length_attribute = -8;
        m->litn.value = missing::is_missing(d) ? d : -d;
        m->litn.date_kind = kind;
      }
    }
    if (m == nullptr || (m->type != WN_LITN && m->type != WN_LITC)) return;
    if (!members.empty() && members[0]->type != m->type) return;
    members.push_back(m);
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const where_node* a, const where_node* b) { return literal_order(a, b) < 0; });
  h = set;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0 && i % WHERE_SLOTS == 0) h = h->op.continuation;
    h->op.child[i % WHERE_SLOTS] = members[i];
  }
}

// Attaches a NAME leaf's name to the status the caller reports.
void name_substitution(const where_node* leaf) {
  host::wrmksub(1, leaf->name.name, leaf->name.name_length, nullptr, 0);
}

status_t check_operator(where_session* s, where_node* node) {
  type_check r = check_types(node);
  switch (r.outcome) {
    case type_outcome::numeric_required:
      return ST_WHERE_NUMERIC_REQUIRED;
    case type_outcome::character_required:
      return ST_WHERE_CHARACTER_REQUIRED;
    case type_outcome::mixed:
      return ST_WHERE_MIXED_TYPES;
    case type_outcome::too_long:
      return ST_WHERE_NO_MEMORY;
    default:
      break;
  }
  if (node->type == WN_CONC && node->length_attribute > WHERE_INLINE_TEXT) {
    void* p = s->pool->allocate(s->pool, static_cast<std::uint32_t>(node->length_attribute), 0);
    if (p == nullptr) return ST_WHERE_NO_MEMORY;
    node->work = static_cast<char*>(p);
  }
  int t = node->type;
  if (t == WN_IN || t == WN_NIN || t == WN_TIN || t == WN_TNIN) order_list(s, yowgetf(node, 1));
  return r.outcome == type_outcome::made_plain ? ST_WHERE_TRUNCATED_NUMERIC : 0;
}

status_t asgn_name(where_node* leaf, void* user) {
  auto* ds = static_cast<open_data_set*>(user);
  std::int32_t number = 0;
  variable_information info{};
  status_t st = host::xvfind(ds, leaf->name.name, leaf->name.name_length, &number, &info);
  if (st_failed(st)) return st;
  leaf->length_attribute = static_cast<std::int16_t>(info.type == 1 ? -info.length : info.length);
  leaf->name.value_length = info.length;
  leaf->name.offset = info.offset;
  leaf->name.variable_number = number;
  return st;
}

// Rebinds the offsets of every NAME leaf from the data set's variable table.
status_t fix_offsets(where_node* node, const open_data_set* ds) {
  if (node == nullptr) return 0;
  if (!where_is_operator(node->type)) {
    if (node->type != WN_NAME || ds == nullptr) return 0;  // no data set: nothing to rebind against
    std::int32_t v = node->name.variable_number;
    if (v < 1 || v > ds->variable_count || ds->variables == nullptr) return ST_WHERE_UNKNOWN_VARIABLE;
    node->name.offset = ds->variables[v - 1].offset;
    return 0;
  }
  for (std::int32_t i = 0; i < node->op.count; ++i) {
    status_t st = fix_offsets(yowgetf(node, i), ds);
    if (st_failed(st)) return st;
  }
  return 0;
}

// Offsets, then calls bound again and fresh concatenation buffers.
status_t rebind_all(where_session* s, where_node* node, const open_data_set* ds) {
  if (node == nullptr) return 0;
  if (!where_is_operator(node->type)) return fix_offsets(node, ds);
  for (std::int32_t i = 0; i < node->op.count; ++i) {
    status_t st = rebind_all(s, yowgetf(node, i), ds);
    if (st_failed(st)) return st;
  }
  if (node->type == WN_FLST) return asgn_func(s, node);
  if (node->type == WN_CONC && node->length_attribute > WHERE_INLINE_TEXT) {
    void* p = s->pool->allocate(s->pool, static_cast<std::uint32_t>(node->length_attribute), 0);
    if (p == nullptr) return ST_WHERE_NO_MEMORY;
    node->work = static_cast<char*>(p);
  }
  return 0;
}

status_t rebind_client(where_session* s, where_node* node, const open_data_set* ds) {
  if (node == nullptr) return 0;
  if (!where_is_operator(node->type)) return fix_offsets(node, ds);
  for (std::int32_t i = 0; i < node->op.count; ++i) {
    status_t st = rebind_client(s, yowgetf(node, i), ds);
    if (st_failed(st)) return st;
  }
  if (node->type == WN_FLST) client_func(s, node);
  return 0;
}

}  // namespace

status_t resolve_tree(where_session* s, where_node* node, where_name_callback* callback, void* user) {
  if (node == nullptr) return 0;
  if (!where_is_operator(node->type)) {
    if (node->type == WN_NAME) {
      if (callback == nullptr) return ST_WHERE_UNKNOWN_VARIABLE;
      status_t st = callback(node, user);
      if ((st & 0x803FFFFFu) == ST_WHERE_UNKNOWN_VARIABLE) name_substitution(node);
      return st;
    }
    if (node->type == WN_LITC && node->litc.length == 0) {
      node->litc.inline_text[0] = ' ';
      node->litc.inline_text[1] = '\0';
      node->litc.text = node->litc.inline_text;
      node->litc.length = 1;
      node->length_attribute = 1;
    }
    return 0;
  }
  if (is_any_comparison(node->type) && node->op.count > 2) yowrnge(s, node);
  // A note of any child is kept (the latest one) unless a failure comes.
  status_t kept = 0;
  filtr::child_reader children(node);  // resolving a child never changes node's chain
  for (std::int32_t i = 0; i < node->op.count; ++i) {
    status_t st = resolve_tree(s, children.at(i), callback, user);
    if (st_failed(st)) return st;
    if (st != 0) kept = st;
  }
  status_t st = node->type == WN_FLST ? asgn_func(s, node) : check_operator(s, node);
  if (st_failed(st)) return st;
  return st != 0 ? st : kept;
}

extern "C" {

where_node* yowrnge(where_session* s, where_node* node) {
  where_node* pair = yowralc(s, WN_NULL);
  std::memcpy(static_cast<void*>(pair), node, sizeof *node);
  std::memset(static_cast<void*>(node), 0, sizeof *node);
  node->type = WN_LAND;
  chain_tail tail;
  append_child(s, node, pair, tail);
  where_node* last = pair;
  const where_node* h = pair;
  for (std::int32_t i = 2; i < pair->op.count; ++i) {
    if (i % WHERE_SLOTS == 0) h = h != nullptr ? h->op.continuation : nullptr;
    where_node* x = h != nullptr ? h->op.child[i % WHERE_SLOTS] : nullptr;
    if (x == nullptr) continue;
    yowrset(s, x, 1, yowgetf(x, 0));
    yowrset(s, x, 0, yowrcpt(s, yowgetf(last, 1)));
    append_child(s, node, x, tail);
    last = x;
  }
  // Cut the pair to its two operands; its continuation nodes only held
  // children that now belong to the AND.
  where_node* c = pair->op.continuation;
  while (c != nullptr) {
    where_node* next = c->op.continuation;
    yowrfre(s, &c);
    c = next;
  }
  pair->op.continuation = nullptr;
  for (int k = 2; k < WHERE_SLOTS; ++k) pair->op.child[k] = nullptr;
  if (pair->op.count > 2) pair->op.count = 2;
  return yowgetf(node, node->op.count - 1);
}

status_t yowrcusr(task_control_record* owner, where_node* tree, where_name_callback* callback, void* user) {
  return resolve_tree(yowrinit(owner, 0), tree, callback, user);
}

status_t yowcusr(where_node* tree, where_name_callback* callback, void* user) {
  where_session* s = yowgcb();
  if (s == nullptr) s = yowinit(0);
  return resolve_tree(s, tree, callback, user);
}

status_t yowrslv(open_data_set* data_set, where_node* tree, where_session* s) {
  if (s == nullptr) s = yowrinit(data_set != nullptr ? data_set->owner : nullptr, 0);
  return resolve_tree(s, tree, &asgn_name, data_set);
}

status_t xowrslv(open_data_set* data_set, where_node* tree) {
  where_session* s = yowgcb();
  if (s == nullptr) s = yowrinit(data_set != nullptr ? data_set->owner : nullptr, 0);
  return resolve_tree(s, tree, &asgn_name, data_set);
}

status_t yowrfixo(task_control_record*, open_data_set* data_set, where_node* tree) {
  return fix_offsets(tree, data_set);
}

// Re-binding after the data set's layout changed; a tree bound again is
// optimised again.
status_t yowrragn(task_control_record* owner, open_data_set* data_set, where_node* tree) {
  where_session* s = yowrinit(owner, 0);
  status_t st = rebind_all(s, tree, data_set);
  if (!st_failed(st)) yowrtrn(s, tree, nullptr);
  return st;
}

status_t yowrrclt(task_control_record* owner, open_data_set* data_set, where_node* tree) {
  return rebind_client(yowrinit(owner, 0), tree, data_set);
}

}  // extern "C"

namespace {

enum class rule { numeric, character, concatenate, truncated, widest, logical, same };

rule rule_of(int t) {
  if (t >= WN_ARLO && t <= WN_ARHI) return rule::numeric;
  if (t == WN_CONC) return rule::concatenate;
  if (t == WN_LIKE || t == WN_NLKE || t == WN_CONT || t == WN_NCON || t == WN_SDX || t == WN_NSDX)
    return rule::character;
  if ((t >= WN_CTEQ && t <= WN_CTGE) || t == WN_TIN || t == WN_TNIN) return rule::truncated;
  if (t == WN_MIN || t == WN_MAX) return rule::widest;
  if (t >= WN_LOR && t <= WN_LNOT) return rule::logical;
  return rule::same;
}

// The bytes an operand of a concatenation contributes: a literal longer than
// a length attribute holds has its attribute capped, so its own length is
// taken; a concatenation that counted the cap would cut the literal.
std::int32_t text_length(const where_node* c) {
  if (c->type == WN_LITC) return std::max<std::int32_t>(c->length_attribute, c->litc.length);
  return c->length_attribute;
}

}  // namespace

type_check check_types(where_node* node) {
  int t = node->type;
  rule r = rule_of(t);
  std::int32_t count = node->op.count;
  std::int32_t first = -1;
  std::int16_t reference = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    where_node* c = yowgetf(node, i);
    if (c != nullptr && c->length_attribute != 0) {
      first = i;
      reference = c->length_attribute;
      break;
    }
  }
  type_outcome outcome = type_outcome::ok;
  std::int32_t running = r == rule::concatenate && first >= 0 ? text_length(yowgetf(node, first)) : reference;
  switch (r) {
    case rule::truncated:
      if (reference < 0) {
        node->type = static_cast<std::int16_t>(t - 10);
        outcome = type_outcome::made_plain;
      }
      break;
    case rule::numeric:
      if (reference > 0) return {type_outcome::numeric_required};
      running = -8;
      break;
    case rule::character:
    case rule::concatenate:
      if (reference < 0) return {type_outcome::character_required};
      break;
    default:
      break;
  }
  if (r != rule::logical && first >= 0) {
    type_outcome mismatch = r == rule::numeric                                   ? type_outcome::numeric_required
                            : r == rule::character || r == rule::concatenate ? type_outcome::character_required
                                                                             : type_outcome::mixed;
    for (std::int32_t i = first + 1; i < count; ++i) {
      where_node* c = yowgetf(node, i);
      if (c == nullptr || c->length_attribute == 0) continue;
      if ((c->length_attribute < 0) != (reference < 0)) return {mismatch};
      if (r == rule::concatenate) running += text_length(c);
      if (r == rule::widest)
        running = reference < 0 ? std::min<std::int32_t>(running, c->length_attribute)
                                : std::max<std::int32_t>(running, c->length_attribute);
    }
  }
  // A concatenation longer than a length attribute can hold would turn
  // negative and look numeric: refuse it.
  if (r == rule::concatenate && running > 32767) return {type_outcome::too_long};
  node->length_attribute = static_cast<std::int16_t>(t >= WN_BOLO && t <= WN_BOHI ? -8 : running);
  return {outcome};
}

}  // namespace filtr
