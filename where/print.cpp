// The WHERE text printer: a tree (or every clause of an open file's WHERE
// stack) back into WHERE text, written into a chain of say_chunk records
// from the caller's pool. The text reads back with the same meaning: MIN
// and MAX are spelled "min$" and "max$", numbers in the shortest form that
// reads back to the same double, names that are not plain words as name
// literals, operator operands of prefix operators, of comparisons and of
// the word predicates (in, between, like, contains, sounds-like) in
// parentheses, a comparison chain with each of its operators, times and
// datetimes with their fraction of a second, and a list with no members as
// the constant it stands for. Numbers and format names are written by the
// host's formatter, dates by the host's formats, through kivfiltr's own
// entries (ypsnstr, ypsstr, yfrname, yffmt).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/formats.h"
#include "host/kernel_messages.h"
#include "host/missing.h"
#include "host/status.h"
#include "host/supervisor_formats.h"
#include "host/types.h"
#include "host/where_callbacks.h"
#include "where/evaluate.h"

namespace filtr {

namespace {

constexpr std::int32_t WHERE_MESSAGES = 58;
constexpr std::int32_t WORD_TRUE = 68, WORD_FALSE = 69;  // the comment on a constant condition
constexpr status_t ST_WHERE_UNFORMATTED = ST_FAIL;         // the host's formatter gave no text

enum placement : std::int16_t { INFIX = 0, POSTFIX = 1, PREFIX = 2, SPECIAL = 3 };

struct operator_spelling {
  const char* text;
  std::int16_t type;
  std::int16_t placement;
  std::int16_t parenthesise;  // 1: in parentheses when nested
};

const operator_spelling oprep[] = {
    {" or ", WN_LOR, INFIX, 1},           {" and ", WN_LAND, INFIX, 1},
    {"not ", WN_LNOT, PREFIX, 1},         {" is null", WN_ISNL, POSTFIX, 1},
    {" is not null", WN_NTNL, POSTFIX, 1}, {", ", WN_SET, INFIX, 1},
    {"=", WN_CEQ, INFIX, 1},              {" not = ", WN_CNE, INFIX, 1},
    {"<", WN_CLT, INFIX, 1},              {"<=", WN_CLE, INFIX, 1},
    {">", WN_CGT, INFIX, 1},              {">=", WN_CGE, INFIX, 1},
    {"=:", WN_CTEQ, INFIX, 1},            {" not =: ", WN_CTNE, INFIX, 1},
    {"<:", WN_CTLT, INFIX, 1},            {"<=:", WN_CTLE, INFIX, 1},
    {">:", WN_CTGT, INFIX, 1},            {">=:", WN_CTGE, INFIX, 1},
    {" =* ", WN_SDX, INFIX, 0},           {" not =* ", WN_NSDX, INFIX, 0},
    {"+", WN_AADD, INFIX, 1},             {"-", WN_ASUB, INFIX, 1},
    {"*", WN_AMUL, INFIX, 1},             {"/", WN_ADIV, INFIX, 1},
    {" max$ ", WN_MAX, INFIX, 1},         {" min$ ", WN_MIN, INFIX, 1},
    {"**", WN_APOW, INFIX, 1},            {"-", WN_ANEG, PREFIX, 0},
    {"+", WN_APOS, PREFIX, 0},  // the parser makes it of "--"
    {"||", WN_CONC, INFIX, 1},            {"thru", WN_RANB, INFIX, 0},
    {"thru_", WN_RANL, INFIX, 0},         {"_thru", WN_RANH, INFIX, 0},
    {"_thru_", WN_RANN, INFIX, 0},        {" like ", WN_LIKE, INFIX, 0},
    {" not like ", WN_NLKE, INFIX, 0},    {" contains ", WN_CONT, INFIX, 0},
    {" not contains ", WN_NCON, INFIX, 0}, {"            ", 29999, SPECIAL, 0},
};

const operator_spelling& spelling_of(int type) {
  for (const auto& o : oprep)
    if (o.type == type || o.type == 29999) return o;
  return oprep[sizeof oprep / sizeof oprep[0] - 1];
}

const char saymiss[] = " _.ABCDEFGHIJKLMNOPQRSTUVWXYZ";

struct printer {
  task_control_record* owner;
  host_pool* pool;
  std::int32_t push_kind = 0;
  std::int32_t chunk_size;
  std::int32_t fill_limit;
  std::int32_t clause_index = 0;
  bool macro_quoting = false;
  std::int32_t depth = 0;
  say_chunk* last = nullptr;
};

say_chunk* getsay(printer& p, std::int32_t need) {
  std::int32_t capacity = std::max(p.chunk_size, need);
  auto size = static_cast<std::uint32_t>(sizeof(say_chunk) + static_cast<std::size_t>(capacity) + 4);
  auto* c = static_cast<say_chunk*>(p.pool->allocate(p.pool, size, POOL_ZERO_FILL));
  if (c == nullptr) return nullptr;
  c->capacity = capacity;
  c->push_kind = p.push_kind;
  c->clause_index = p.clause_index;
  if (p.last != nullptr) p.last->next = c;
  p.last = c;
  return c;
}

status_t putit(printer& p, const char* text, std::int32_t length = -1) {
  if (length < 0) length = static_cast<std::int32_t>(std::strlen(text));
  if (length == 0) return 0;
  if (p.last == nullptr || p.last->used + length > p.fill_limit || p.last->used + length > p.last->capacity)
    if (getsay(p, length) == nullptr) return ST_NO_MEMORY;
  std::memcpy(p.last->text() + p.last->used, text, static_cast<std::size_t>(length));
  p.last->used += length;
  return 0;
}

status_t putit(printer& p, const std::string& s) { return putit(p, s.data(), static_cast<std::int32_t>(s.size())); }

bool is_keyword(const std::string& upper) {
  static const char* const words[] = {"ALSO", "AND", "BETWEEN", "C",   "CLEAR", "CONTAINS", "EQ",    "GE",
                                      "GT",   "IN",  "INPUT",   "IS",  "L",     "LE",       "LIKE",  "LT",
                                      "MISSING", "NE", "NOT",   "NOTIN", "NULL", "OR",      "PUT",   "R",
                                      "SAME", "UNDO"};
  for (const char* w : words)
    if (upper == w) return true;
  return false;
}

// A name as it must be written: a plain word that is no keyword as it is,
// anything else as a name literal.
std::string name_text(const char* name, std::int32_t length) {
  std::string n(name, static_cast<std::size_t>(std::max(length, 0)));
  bool plain = !n.empty() && !(n[0] >= '0' && n[0] <= '9');
  std::string upper;
  for (char c : n) {
    bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) plain = false;
    upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  }
  if (plain && !is_keyword(upper)) return n;
  std::string q = "'";
  for (char c : n) {
    q.push_back(c);
    if (c == '\'') q.push_back('\'');
  }
  return q + "'n";
}

// The host formatter's text (ypsnstr for numbers, ypsstr for texts), or an
// empty text when it gives none.
std::string host_text(bool number, const char* format, ...) {
  char buffer[400];  // room for any double in fixed notation
  std::va_list arguments;
  va_start(arguments, format);
  const std::int32_t n = number ? host::ypsnstr(buffer, sizeof buffer, format, arguments)
                                : host::ypsstr(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  return n <= 0 || n >= static_cast<std::int32_t>(sizeof buffer)
             ? std::string()
             : std::string(buffer, static_cast<std::size_t>(n));
}

// A number as the fewest characters that read back to the same double: the
// fewest significant digits that do ("%.*e"), written in fixed notation when
// that is no longer than the scientific one. Empty when the host cannot
// format it.
std::string number_text(double v) {
  if (missing::is_missing(v)) {
    int c = missing::code(v);
    std::string s = ".";
    if (c != 2 && c >= 1 && c <= 28) s.push_back(saymiss[c]);
    return s;
  }
  if (!std::isfinite(v)) return host_text(true, "%g", v);
  std::string scientific;
  std::int32_t digits = 17;
  for (std::int32_t p = 1; p <= 17; ++p) {
    scientific = host_text(true, "%.*e", p - 1, v);
    if (scientific.empty()) return scientific;
    if (std::strtod(scientific.c_str(), nullptr) == v) {
      digits = p;
      break;
    }
  }
  const std::size_t e = scientific.find('e');
  if (e == std::string::npos) return std::string();
  const std::int32_t exponent = std::atoi(scientific.c_str() + e + 1);
  const std::string fixed = host_text(true, "%.*f", std::max(0, digits - 1 - exponent), v);
  if (!fixed.empty() && fixed.size() <= scientific.size() && std::strtod(fixed.c_str(), nullptr) == v)
    return fixed;
  return scientific;
}

// A date, time or datetime literal through its host format, or the number
// when the format would not give the same value back. A time or datetime
// with part of a second writes that part after the seconds, with as many
// digits as read back to the same value; a date has no text for part of a
// day, so such a date is written as its number.
std::string date_text(const where_node* n) {
  static const struct {
    const char* name;
    std::int32_t width;
    const char* suffix;
  } kinds[] = {{"DATE", 9, "'D"}, {"TIME", 8, "'T"}, {"DATETIME", 20, "'DT"}};
  double v = n->litn.value;
  int k = n->litn.date_kind;
  if (k < 1 || k > 3 || missing::is_missing(v) || !std::isfinite(v)) return number_text(v);
  const double whole = std::floor(v);
  const bool fraction = whole != v;
  if (fraction && (k == 1 || v < 0 || v >= 0x1p53)) return number_text(v);
  name_descriptor d{};
  const void* handle = nullptr;
  if (host::yfrname(nullptr, kinds[k - 1].name, static_cast<std::int32_t>(std::strlen(kinds[k - 1].name)),
                    NAME_FORMAT, &d, &handle) != 0)
    return number_text(v);
  char out[48];
  format_request_block q{};
  q.width = kinds[k - 1].width;
  double formatted = whole;
  q.value = &formatted;
  q.value_length = 8;
  q.output = out;
  q.output_capacity = q.width;
  if (host::yffmt(&q, handle) != 0) return number_text(v);
  std::string text(out, static_cast<std::size_t>(std::clamp<std::int32_t>(q.output_length, 0, q.width)));
  std::size_t first = text.find_first_not_of(' ');
  text = first == std::string::npos ? "" : text.substr(first);
  if (text.empty() || text.find('*') != std::string::npos) return number_text(v);
  if (fraction) {
    // The seconds within the minute, fraction included: exact, as whole
    // minus its seconds and v are both multiples of v's last place.
    const double seconds = v - (whole - std::fmod(whole, 60));
    char digits[400];
    auto r = std::to_chars(digits, digits + sizeof digits, seconds, std::chars_format::fixed);
    const char* dot = r.ec == std::errc() ? std::find(digits, r.ptr, '.') : r.ptr;
    if (dot == r.ptr) return number_text(v);
    text.append(dot, static_cast<std::size_t>(r.ptr - dot));
  }
  return "'" + text + kinds[k - 1].suffix;
}

std::string char_text(const printer& p, const char* text, std::int32_t length) {
  std::string t(text, static_cast<std::size_t>(std::max(length, 0)));
  bool single = t.find('\'') != std::string::npos;
  bool dbl = t.find('"') != std::string::npos;
  auto doubled = [&](char q) {
    std::string s(1, q);
    for (char c : t) {
      s.push_back(c);
      if (c == q) s.push_back(q);
    }
    return s + q;
  };
  if (p.macro_quoting) {
    std::string s = doubled('"');
    if (t.find('&') == std::string::npos && t.find('%') == std::string::npos) return s;
    std::string m = "%nrstr(";
    for (char c : s) {
      if (c == '%' || c == '(' || c == ')') m.push_back('%');
      m.push_back(c);
    }
    return m + ")";
  }
  if (!single) return "'" + t + "'";
  if (!dbl) return "\"" + t + "\"";
  return doubled('"');
}

// A format's name (its own length: names are longer than 8 characters),
// its width when above 0, ".", its decimals when above 0. Empty when the
// host cannot format it.
std::string format_text(const where_node* n) {
  const std::int32_t length = std::clamp<std::int16_t>(n->fmt.name_length, 0, 34);
  std::string s = length > 0 ? host_text(false, "%*s", length, n->fmt.name) : std::string();
  if (length > 0 && s.empty()) return s;
  if (n->fmt.width > 0) {
    const std::string width = host_text(false, "%d", static_cast<std::int32_t>(n->fmt.width));
    if (width.empty()) return width;
    s += width;
  }
  s += ".";
  if (n->fmt.decimals > 0) {
    const std::string decimals = host_text(false, "%d", static_cast<std::int32_t>(n->fmt.decimals));
    if (decimals.empty()) return decimals;
    s += decimals;
  }
  return s;
}

// A text the host could not format fails the print.
status_t put_formatted(printer& p, const std::string& text) {
  return text.empty() ? ST_WHERE_UNFORMATTED : putit(p, text);
}

status_t sayleaf(printer& p, const where_node* n) {
  switch (n->type) {
    case WN_NULL:
      return 0;
    case WN_NAME:
    case WN_WNAM:
    case WN_ANAM:
      return putit(p, name_text(n->name.name, n->name.name_length));
    case WN_FNAM:
      return putit(p, n->name.name, std::clamp<std::int16_t>(n->name.name_length, 0, WHERE_NAME_ROOM));
    case WN_LITN:
      return put_formatted(p, n->litn.date_kind != 0 ? date_text(n) : number_text(n->litn.value));
    case WN_LITC:
    case WN_LABL:
      return putit(p, char_text(p, n->litc.text, n->litc.length));
    case WN_STAR:
      return putit(p, "*");
    case WN_USER:
      return putit(p, "USER");
    case WN_FMT:
      return put_formatted(p, format_text(n));
    case WN_FUNC:
      return putit(p, n->func.name, std::clamp<std::int16_t>(n->func.name_length, 0, 34));
    default: {
      status_t st = putit(p, "??leaf??");
      return st != 0 ? st : ST_WHERE_UNKNOWN_LEAF;
    }
  }
}

status_t sayit(printer& p, const where_node* n, int parent);

bool is_logical(int t) { return t == WN_LOR || t == WN_LAND; }

bool is_chain_comparison(int t) {
  return t == WN_SDX || t == WN_NSDX || (t >= WN_CEQ && t <= WN_CGE) || (t >= WN_CTEQ && t <= WN_CTGE);
}

// A comparison chain as parsed and not yet resolved: "a = b < c" is a CEQ
// of a, b and a one-operand CLT of c; every operand from the third on is
// such a link, printed with its own operator.
bool is_chain_link(const where_node* head, const where_node* c) {
  return is_chain_comparison(head->type) && c != nullptr && is_chain_comparison(c->type) && c->op.count == 1;
}

// Whether an operator node printed below parent needs parentheses beyond
// those of the spelling table: an operator under a prefix operator (which
// binds tighter than any other), and the word operators (like, contains,
// sounds-like, in, between) anywhere but directly under and/or.
bool extra_parentheses(const where_node* n, int parent) {
  if (!where_is_operator(n->type) || n->type == WN_FLST || parent == 0) return false;
  if (parent == WN_LNOT || parent == WN_ANEG || parent == WN_APOS) return true;
  if (is_logical(parent) || parent == WN_SET || parent == WN_FLST) return false;
  switch (n->type) {
    case WN_SDX: case WN_NSDX: case WN_LIKE: case WN_NLKE: case WN_CONT: case WN_NCON:
    case WN_IN: case WN_NIN: case WN_TIN: case WN_TNIN: case WN_BETW: case WN_NBTW:
      return true;
    default:
      return false;
  }
}

status_t saybetw(printer& p, const where_node* n) {
  status_t st = sayit(p, yowgetf(n, 0), n->type);
  if (st == 0) st = putit(p, n->type == WN_BETW ? " between " : " not between ");
  if (st == 0) st = sayit(p, yowgetf(n, 1), n->type);
  if (st == 0) st = putit(p, " and ");
  if (st == 0) st = sayit(p, yowgetf(n, 2), n->type);
  return st;
}

status_t sayfunc(printer& p, const where_node* n) {
  const where_node* f = yowgetf(n, 0);
  status_t st;
  if (f != nullptr && (f->type == WN_FNAM || f->type == WN_FUNC))
    st = sayleaf(p, f);
  else
    st = putit(p, "?sayfunc?");
  if (st == 0) st = putit(p, "(");
  const where_node* format = n->op.count > 2 ? yowgetf(n, 2) : nullptr;
  if (format != nullptr && format->type == WN_FMT) {
    // PUT and INPUT: value, optional "?", format, optional -justification.
    if (st == 0) st = sayit(p, yowgetf(n, 1), WN_FLST);
    if (st == 0) st = putit(p, ", ");
    if (st == 0 && n->op.count > 3 && yowgetf(n, 3) != nullptr) st = putit(p, "? ");
    if (st == 0) st = put_formatted(p, format_text(format));
    const where_node* j = n->op.count > 4 ? yowgetf(n, 4) : nullptr;
    if (st == 0 && j != nullptr && j->type == WN_LITC && j->litc.length > 0)
      st = putit(p, std::string(" -") + j->litc.text[0]);
  } else {
    for (std::int32_t i = 1; i < n->op.count && st == 0; ++i) {
      if (i > 1) st = putit(p, ", ");
      if (st == 0) st = sayit(p, yowgetf(n, i), WN_FLST);
    }
  }
  if (st == 0) st = putit(p, ")");
  return st;
}

bool is_range(const where_node* m) { return m != nullptr && m->type >= WN_RANB && m->type <= WN_RANN; }

status_t sayin(printer& p, const where_node* n) {
  const where_node* x = yowgetf(n, 0);
  const where_node* s = yowgetf(n, 1);
  std::int32_t count = s != nullptr && s->type == WN_SET ? s->op.count : 0;
  bool negated = n->type == WN_NIN || n->type == WN_TNIN;
  if (count == 0) return putit(p, negated ? "1" : "0");  // no member: never in the list
  bool ranges = false;
  for (std::int32_t i = 0; i < count; ++i) ranges = ranges || is_range(yowgetf(s, i));
  status_t st = 0;
  if (!ranges) {
    st = sayit(p, x, n->type);
    const char* word = n->type == WN_IN ? " in (" : n->type == WN_NIN ? " not in (" : n->type == WN_TIN ? " in: (" : " not in: (";
    if (st == 0) st = putit(p, word);
    for (std::int32_t i = 0; i < count && st == 0; ++i) {
      if (i > 0) st = putit(p, ", ");
      if (st == 0) st = sayit(p, yowgetf(s, i), WN_SET);
    }
    return st == 0 ? putit(p, ")") : st;
  }
  if (negated) st = putit(p, "not ");
  if (st == 0 && (count >= 2 || negated)) st = putit(p, "(");
  for (std::int32_t i = 0; i < count && st == 0; ++i) {
    const where_node* m = yowgetf(s, i);
    if (i > 0) st = putit(p, " or ");
    if (st != 0) break;
    if (!is_range(m)) {
      st = sayit(p, x, WN_CEQ);
      if (st == 0) st = putit(p, "=");
      if (st == 0) st = sayit(p, m, WN_CEQ);
      continue;
    }
    bool open_low = m->type == WN_RANH || m->type == WN_RANN;
    bool open_high = m->type == WN_RANL || m->type == WN_RANN;
    st = putit(p, "(");
    if (st == 0) st = sayit(p, x, WN_CGE);
    if (st == 0) st = putit(p, open_low ? ">" : ">=");
    if (st == 0) st = sayit(p, yowgetf(m, 0), WN_CGE);
    if (st == 0) st = putit(p, " and ");
    if (st == 0) st = sayit(p, x, WN_CLE);
    if (st == 0) st = putit(p, open_high ? "<" : "<=");
    if (st == 0) st = sayit(p, yowgetf(m, 1), WN_CLE);
    if (st == 0) st = putit(p, ")");
  }
  if (st == 0 && (count >= 2 || negated)) st = putit(p, ")");
  return st;
}

status_t sayit(printer& p, const where_node* n, int parent) {
  if (n == nullptr) return putit(p, "/* NULL */");
  if (!where_is_operator(n->type)) return sayleaf(p, n);
  const operator_spelling& o = spelling_of(n->type);
  bool open = (o.parenthesise == 1 && p.depth > 0) || extra_parentheses(n, parent);
  status_t st = open ? putit(p, "(") : 0;
  // The operands of every operator count as nested, also of those never
  // parenthesised themselves (in, between, like, contains, sounds-like): an
  // "and" under "in" at the top must keep its parentheses.
  const std::int32_t step = 1;
  p.depth += step;
  if (st == 0) {
    switch (o.placement) {
      case INFIX:
        for (std::int32_t i = 0; i < n->op.count && st == 0; ++i) {
          const where_node* c = yowgetf(n, i);
          if (i >= 2 && is_chain_link(n, c)) {
            // "a = b < c": the link carries its own operator and one operand.
            st = putit(p, spelling_of(c->type).text);
            if (st == 0) st = sayit(p, yowgetf(c, 0), c->type);
            continue;
          }
          if (i > 0) st = putit(p, n->type == WN_CONC ? "||" : o.text);
          if (st == 0) st = sayit(p, c, n->type);
        }
        break;
      case POSTFIX:
        for (std::int32_t i = 0; i < n->op.count && st == 0; ++i) {
          st = sayit(p, yowgetf(n, i), n->type);
          if (st == 0) st = putit(p, o.text);
        }
        break;
      case PREFIX:
        for (std::int32_t i = 0; i < n->op.count && st == 0; ++i) {
          st = putit(p, o.text);
          if (st == 0) st = sayit(p, yowgetf(n, i), n->type);
        }
        break;
      default:
        if (n->type == WN_IN || n->type == WN_NIN || n->type == WN_TIN || n->type == WN_TNIN)
          st = sayin(p, n);
        else if (n->type == WN_BETW || n->type == WN_NBTW)
          st = saybetw(p, n);
        else if (n->type == WN_FLST)
          st = sayfunc(p, n);
        else
          st = putit(p, "?special?");
    }
  }
  p.depth -= step;
  if (st == 0 && open) st = putit(p, ")");
  return st;
}

status_t do_say(printer& p, where_node* tree, bool comment, std::int32_t* count, say_chunk** first) {
  if (getsay(p, 0) == nullptr) return ST_NO_MEMORY;
  if (count != nullptr && *count != 0 && tree != nullptr && tree->type == WN_LAND) {
    *count = tree->op.count;
    status_t st = 0;
    for (std::int32_t i = 0; i < tree->op.count; ++i) {
      where_node* clause = yowgetf(tree, i);
      p.clause_index = i;
      p.push_kind = clause != nullptr ? clause->push_kind : 0;
      say_chunk* c = getsay(p, 0);
      if (c == nullptr) return ST_NO_MEMORY;
      if (i == 0 && first != nullptr) *first = c;
      p.depth = 0;
      st = sayit(p, clause, 0);
    }
    return st;
  }
  say_chunk* c = getsay(p, 0);
  if (c == nullptr) return ST_NO_MEMORY;
  if (first != nullptr) *first = c;
  status_t st = tree == nullptr ? 0 : sayit(p, tree, 0);
  if (st != 0 || !comment || tree == nullptr || tree->type != WN_LITN) return st;
  double v = tree->litn.value;
  bool truth = !missing::is_missing(v) && v == v && v != 0;
  char text[256];
  std::int32_t length = 0;
  status_t read = host::wkread(WHERE_MESSAGES, truth ? WORD_TRUE : WORD_FALSE, text, sizeof text, &length);
  if (st_failed(read)) return read;
  length = std::clamp<std::int32_t>(length, 0, sizeof text);
  st = putit(p, " /* ");
  if (st == 0) st = putit(p, text, length);
  if (st == 0) st = putit(p, " */ ");
  return st != 0 ? st : read;
}

status_t print_tree(task_control_record* owner, host_pool* pool, where_node* tree, std::int32_t chunk_size,
                    std::int32_t fill_limit, std::int32_t* count, say_chunk** first, bool comment, bool quoting) {
  if (pool == nullptr || chunk_size <= 0) return ST_NO_MEMORY;
  printer p{owner, pool, 0, chunk_size, std::min(fill_limit, chunk_size)};
  p.macro_quoting = quoting;
  return do_say(p, tree, comment, count, first);
}

}  // namespace

extern "C" {

status_t yowrsay(task_control_record* owner, host_pool* pool, where_node* tree, std::int32_t chunk_size,
                 std::int32_t fill_limit, std::int32_t* count, say_chunk** first) {
  return print_tree(owner, pool, tree, chunk_size, fill_limit, count, first, true, false);
}

status_t yowsay(host_pool* pool, where_node* tree, std::int32_t chunk_size, std::int32_t fill_limit,
                std::int32_t* count, say_chunk** first) {
  where_session* s = yowgcb();
  return print_tree(s != nullptr ? s->owner : current_owner(), pool, tree, chunk_size, fill_limit, count, first,
                    true, false);
}

status_t yowrsod(task_control_record* owner, host_pool* pool, where_node* tree, std::int32_t chunk_size,
                 std::int32_t fill_limit, std::int32_t* count, say_chunk** first) {
  return print_tree(owner, pool, tree, chunk_size, fill_limit, count, first, false, false);
}

status_t yowrsyq(task_control_record* owner, host_pool* pool, where_node* tree, std::int32_t chunk_size,
                 std::int32_t fill_limit, std::int32_t* count, say_chunk** first) {
  return print_tree(owner, pool, tree, chunk_size, fill_limit, count, first, false, true);
}

}  // extern "C"

}  // namespace filtr
