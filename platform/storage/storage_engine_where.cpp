// The stand-in's WHERE program builder (tables 337 and 345): yoewevi
// compiles a resolved kivfiltr tree into an engine_where_program of plain
// comparison nodes, one per comparison, numbered left to right:
//   a AND b   a true -> first node of b, a false -> the false exit
//   a OR b    a true -> the true exit,   a false -> first node of b
//   NOT a     a compiled with its comparisons negated (EQ/NE, LT/GE, LE/GT)
// Both exits are node count + 1, so the walk's result is the value of the
// last node evaluated. Comparisons of a variable with a literal (either
// side), and IN / NOT IN lists of literals, compile; any other tree leaves
// the cell empty and the record module evaluates the tree itself.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/record_blocks.h"
#include "host/storage_engine.h"
#include "host/where_node.h"
#include "platform/host.h"
#include "platform/storage/storage_engine.h"

namespace platform {

namespace {

using ::host::engine_where_node;
using ::host::engine_where_program;

// A compiled program and the storage its nodes point into.
struct program_storage {
  engine_where_program program{};
  std::vector<engine_where_node> nodes;
  std::vector<std::unique_ptr<std::vector<double>>> doubles;
  std::vector<std::unique_ptr<std::vector<std::int32_t>>> codes;
  std::vector<std::unique_ptr<std::vector<std::uint32_t>>> kinds;
  std::vector<std::unique_ptr<std::string>> texts;
};

const where_node* child(const where_node* n, int i) {
  if (i < 0 || i >= n->op.count) return nullptr;
  const where_node* holder = n;
  for (int k = i / WHERE_SLOTS; k > 0 && holder != nullptr; --k) holder = holder->op.continuation;
  return holder == nullptr ? nullptr : holder->op.child[i % WHERE_SLOTS];
}

bool missing(double v, int& code) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  if ((bits >> 48) != 0xFFFF) return false;
  int c = (256 - static_cast<int>((bits >> 40) & 0xFF)) % 256;
  code = c < 1 || c > 28 ? 2 : c;
  return true;
}

// A numeric literal, or the negation of one (kept as written before the
// tree is optimised).
bool literal_number(const where_node* n, double& value) {
  if (n == nullptr) return false;
  if (n->type == WN_LITN) {
    value = n->litn.value;
    return true;
  }
  if (n->type == WN_ANEG && n->op.count == 1 && literal_number(child(n, 0), value)) {
    int code = 0;
    if (missing(value, code)) return false;
    value = -value;
    return true;
  }
  return false;
}

bool literal(const where_node* n) {
  double ignored;
  return n != nullptr && (n->type == WN_LITC || literal_number(n, ignored));
}

struct builder {
  program_storage& s;
  bool ok = true;

  // Leaves (comparisons) of a tree, left to right.
  int leaves(const where_node* n) {
    if (n == nullptr) return ok = false, 0;
    if (n->type == WN_LAND || n->type == WN_LOR) {
      int k = 0;
      for (int i = 0; i < n->op.count; ++i) k += leaves(child(n, i));
      return k;
    }
    if (n->type == WN_LNOT) return n->op.count == 1 ? leaves(child(n, 0)) : (ok = false, 0);
    return 1;
  }

  // Compiles n with its first node at index first; true and false are the
  // successors of its outcomes. Answers the index after its last node.
  int compile(const where_node* n, int first, int on_true, int on_false, bool negate) {
    if (!ok) return first;
    int type = n->type;
    if (type == WN_LNOT) return compile(child(n, 0), first, on_true, on_false, !negate);
    if (type == WN_LAND || type == WN_LOR) {
      const bool conjunction = (type == WN_LAND) != negate;
      int at = first;
      for (int i = 0; i < n->op.count; ++i) {
        const where_node* c = child(n, i);
        const bool last = i + 1 == n->op.count;
        int next = at + leaves(c);
        int t = last ? on_true : conjunction ? next : on_true;
        int f = last ? on_false : conjunction ? on_false : next;
        at = compile(c, at, t, f, negate);
      }
      return at;
    }
    engine_where_node node{};
    node.program = &s.program;
    node.state = first;
    node.next_true = on_true;
    node.next_false = on_false;
    if (type >= WN_CEQ && type <= WN_CGE && n->op.count == 2)
      comparison(n, node, negate);
    else if ((type == WN_IN || type == WN_NIN) && n->op.count == 2)
      in_list(n, node, negate);
    else
      ok = false;
    s.nodes.push_back(node);
    return first + 1;
  }

  void comparison(const where_node* n, engine_where_node& node, bool negate) {
    const where_node* a = child(n, 0);
    const where_node* b = child(n, 1);
    int op = n->type - WN_CEQ;
    if (a == nullptr || b == nullptr) return void(ok = false);
    if (a->type != WN_NAME && literal(a)) {
      std::swap(a, b);
      static const int flipped[6] = {0, 1, 4, 5, 2, 3};
      op = flipped[op];
    }
    if (negate) {
      static const int negated[6] = {1, 0, 5, 4, 3, 2};
      op = negated[op];
    }
    if (a->type != WN_NAME || a->name.indirection != 0) return void(ok = false);
    node.offset = a->name.offset;
    node.field_length = a->name.value_length;
    double value = 0;
    if (a->length_attribute < 0 && literal_number(b, value)) {
      const bool truncated = a->length_attribute != -8;
      int code = 0;
      const bool is_code = missing(value, code);
      node.constant = value;
      node.missing_code = code;
      node.case_number = 54 + 16 * op + (truncated ? 2 : 0) + (is_code ? 1 : 0);
    } else if (a->length_attribute > 0 && b->type == WN_LITC) {
      std::string text(b->litc.text, static_cast<std::size_t>(b->litc.length));
      s.texts.push_back(std::make_unique<std::string>(text));
      node.text = s.texts.back()->data();
      node.text_length = static_cast<std::int32_t>(text.size());
      node.case_number = 9 * op;
    } else {
      ok = false;
    }
  }

  void in_list(const where_node* n, engine_where_node& node, bool negate) {
    const where_node* a = child(n, 0);
    const where_node* set = child(n, 1);
    if (a == nullptr || set == nullptr || a->type != WN_NAME || a->name.indirection != 0 ||
        set->type != WN_SET)
      return void(ok = false);
    node.offset = a->name.offset;
    node.field_length = a->name.value_length;
    const bool in = (n->type == WN_IN) != negate;
    node.case_number = in ? 168 : 169;
    auto kinds = std::make_unique<std::vector<std::uint32_t>>();
    if (a->length_attribute < 0) {
      const bool truncated = a->length_attribute != -8;
      node.flags = truncated ? ::host::EWN_IN_TRUNCATED : ::host::EWN_IN_STORED;
      // Sorted: missing values by code, then numbers.
      std::vector<std::pair<int, double>> entries;  // (code or 0, value)
      for (int i = 0; i < set->op.count; ++i) {
        double value = 0;
        if (!literal_number(child(set, i), value)) return void(ok = false);
        int code = 0;
        if (missing(value, code))
          entries.emplace_back(code, 0.0);
        else
          entries.emplace_back(0, value);
      }
      std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) {
        if ((x.first != 0) != (y.first != 0)) return x.first != 0;
        return x.first != 0 ? x.first < y.first : x.second < y.second;
      });
      auto doubles = std::make_unique<std::vector<double>>();
      auto codes = std::make_unique<std::vector<std::int32_t>>();
      for (const auto& [code, value] : entries) {
        kinds->push_back(code != 0 ? (truncated ? 12u : 10u) : (truncated ? 11u : 9u));
        doubles->push_back(value);
        codes->push_back(code);
      }
      node.in_doubles = doubles->data();
      node.in_codes = codes->data();
      s.doubles.push_back(std::move(doubles));
      s.codes.push_back(std::move(codes));
    } else if (a->length_attribute > 0) {
      // Character entries as wide as the field, blank-padded; a literal
      // longer than the field (beyond blanks) can equal no value of it.
      const std::size_t w = static_cast<std::size_t>(a->name.value_length);
      std::vector<std::string> entries;
      for (int i = 0; i < set->op.count; ++i) {
        const where_node* e = child(set, i);
        if (e == nullptr || e->type != WN_LITC) return void(ok = false);
        std::string t(e->litc.text, static_cast<std::size_t>(e->litc.length));
        if (t.size() > w) {
          if (t.find_first_not_of(' ', w) != std::string::npos) continue;
          t.resize(w);
        }
        t.resize(w, ' ');
        entries.push_back(t);
      }
      std::sort(entries.begin(), entries.end());
      entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
      auto text = std::make_unique<std::string>();
      for (const auto& e : entries) {
        *text += e;
        kinds->push_back(0);
      }
      node.text_length = static_cast<std::int32_t>(w);
      s.texts.push_back(std::move(text));
      node.text = s.texts.back()->data();
    } else {
      return void(ok = false);
    }
    node.in_count = static_cast<std::int32_t>(kinds->size());
    node.in_kinds = kinds->data();
    s.kinds.push_back(std::move(kinds));
  }
};

status_t yoewevi(::host::host_open_record* open, where_node* tree, engine_where_program** cell,
                 std::uint32_t) {
  if (cell == nullptr) return ::host::RS_NOT_SUPPORTED;
  *cell = nullptr;
  if (open == nullptr || open->engine == nullptr || open->engine->handle == nullptr || tree == nullptr)
    return ::host::RS_NOT_SUPPORTED;
  auto* m = static_cast<member_open*>(open->engine->handle->engine_private);
  auto storage = std::make_shared<program_storage>();
  builder b{*storage};
  const int n = b.leaves(tree);
  if (!b.ok || n < 1) return ::host::RS_NOT_SUPPORTED;
  storage->nodes.reserve(static_cast<std::size_t>(n));
  b.compile(tree, 0, n + 1, n + 1, false);
  if (!b.ok || static_cast<int>(storage->nodes.size()) != n) return ::host::RS_NOT_SUPPORTED;
  engine_where_program& p = storage->program;
  p.tree = tree;
  p.nodes = storage->nodes.data();
  p.open = open;
  p.node_count = n;
  p.start = 0;
  p.default_result = 0;
  *cell = &p;
  if (m != nullptr) m->program_storage = storage;
  return ST_OK;
}

status_t yoewdis(engine_where_program*) { return ST_OK; }

installer install_where_programs([](host& h) {
  h.set<::host::yoewevi_slot>(&yoewevi);
  h.set<::host::yoewdis_slot>(&yoewdis);
});

}  // namespace

}  // namespace platform
