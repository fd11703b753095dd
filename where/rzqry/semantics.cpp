// rzqry's flavour of the semantic actions (where/semantic_actions.h): the
// parse stack lives in the instance (its cells in the arena, never nested),
// leaves are made from tokens of 4-byte characters, node memory may refuse
// (the routine then answers 6) and messages go to the parse's journal.
//
// Leaves differ from kivfiltr's in their texts only: names are upper-cased
// and held as bytes (through the converter when the kernel needs one, else
// as UTF-8); a LITC holds 4-byte characters, 0-ended, its byte length four
// times the character count.
#include <cstdlib>
#include <cstring>

#include "host/statement_tokens.h"
#include "where/optimise_tree.h"
#include "where/rzqry/instance.h"
#include "where/semantic_actions.h"

namespace rzq {

namespace {

const char* action_name(std::int32_t code) {
  static const char* const names[] = {"?",     "@SPECIAL", "@PUSH", "@OP",   "@POP",  "@INIT", "@TERM",
                                      "@LIST", "@ADD",     "@GEN",  "@SWAP", "@FUNC", "@TOKSP"};
  return code >= 1 && code <= 12 ? names[code] : "?";
}

// Name bytes of upper-cased characters: through the converter when there is
// one, else UTF-8. Answers the bytes written, or -1 when they exceed room.
std::int32_t name_bytes(RZQRYInstance* in, const char32_t* text, std::int32_t n, char* out,
                        std::int32_t room) {
  rz_converter* converter = in->extension != nullptr ? in->extension->converter : nullptr;
  if (converter != nullptr) {
    std::int32_t written = converter->ops->to_bytes(converter, text, n, out, room);
    return written < 0 || written > room ? -1 : written;
  }
  std::int32_t k = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    char32_t c = text[i];
    char b[4];
    std::int32_t m;
    if (c < 0x80) {
      b[0] = static_cast<char>(c);
      m = 1;
    } else if (c < 0x800) {
      b[0] = static_cast<char>(0xC0 | (c >> 6));
      b[1] = static_cast<char>(0x80 | (c & 0x3F));
      m = 2;
    } else if (c < 0x10000) {
      b[0] = static_cast<char>(0xE0 | (c >> 12));
      b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      b[2] = static_cast<char>(0x80 | (c & 0x3F));
      m = 3;
    } else {
      b[0] = static_cast<char>(0xF0 | ((c >> 18) & 0x07));
      b[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      b[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      b[3] = static_cast<char>(0x80 | (c & 0x3F));
      m = 4;
    }
    if (k + m > room) return -1;
    std::memcpy(out + k, b, static_cast<std::size_t>(m));
    k += m;
  }
  return k;
}

// The leaf types @PUSH makes (UNAM and FMT aside).
bool pushable(std::int32_t type) {
  switch (type) {
    case WN_NULL:
    case WN_STAR:
    case WN_USER:
    case WN_BYNM:
    case WN_UNDO:
    case WN_CLR:
    case WN_SAY:
    case WN_CMTN:
    case WN_CMTU:
    case WN_NAME:
    case WN_FNAM:
    case WN_TABL:
    case WN_WNAM:
    case WN_ANAM:
    case WN_HNAM:
    case WN_XNAM:
    case WN_LITN:
    case WN_LITC:
    case WN_LABL:
    case WN_CMSG:
    case WN_JTAG:
      return true;
    default:
      return false;
  }
}

struct instance_flavour {
  using token = rz_token;
  where_grammar* g;
  RZQRYInstance* owner;

  // A clause nested deeper is refused (a syntax error): the resolution,
  // the optimiser and every evaluation thread walk the tree recursively.
  static constexpr std::int32_t max_depth() { return RZQRY_MAX_DEPTH; }
  rz_journal* journal() const { return owner->user.journal; }
  void log(const char* text) { rzlMessageToJnl(journal(), RZ_LEVEL_ERROR, text, 0); }

  where_node* fresh_item() {
    where_node** cell = owner->cursor;
    if (*cell == nullptr)
      *cell = RZQRYNewOp(owner, WN_NULL);
    else
      std::memset(static_cast<void*>(*cell), 0, sizeof(where_node));
    return *cell;
  }

  // The stack grows by 30 cells at a time inside the arena; the old cells
  // stay there until the next reset.
  where_node* push() {
    std::int16_t depth = owner->depth + 1;
    if (depth >= owner->capacity) {
      const std::int32_t capacity = owner->capacity + filtr::SEM_STACK_STEP;
      auto* cells = static_cast<where_node**>(
          RZQRYAlloc(owner, capacity * static_cast<std::int32_t>(sizeof(where_node*))));
      if (cells == nullptr) return nullptr;
      std::memset(static_cast<void*>(cells), 0, static_cast<std::size_t>(capacity) * sizeof(where_node*));
      if (owner->cells != nullptr)
        std::memcpy(static_cast<void*>(cells), owner->cells,
                    static_cast<std::size_t>(owner->capacity) * sizeof(where_node*));
      owner->cells = cells;
      owner->capacity = static_cast<std::int16_t>(capacity);
    }
    owner->depth = depth;
    owner->cursor = owner->cells + depth;
    return fresh_item();
  }

  where_node* pop() {
    if (owner->depth - 1 < 0) {
      log("BUG: underflow yow stack");
      return *owner->cursor;
    }
    --owner->depth;
    --owner->cursor;
    return *owner->cursor;
  }

  where_node* node(std::int32_t type) { return RZQRYNewOp(owner, type); }
  // Items on the stack may still carry a leaf's type (0 before @OP names
  // their operator): children are set whatever the type.
  bool set(where_node* n, std::int32_t i, where_node* child) {
    filtr::opt_context c = instance_context(owner);
    return filtr::opt_set(c, n, i, child);
  }
  bool append(where_node* list, where_node* tree) { return set(list, -1, tree); }
  void end_list(where_node*) {}
  where_node* get(const where_node* n, std::int32_t i) { return RZQRYGet(owner, n, i); }
  std::int32_t negate(std::int32_t code) { return filtr::negated_code(code); }
  void special(std::int32_t) {}
  // One clause at a time: the cells are taken once and reused.
  bool init() {
    if (owner->cells == nullptr) {
      constexpr std::int32_t bytes = filtr::SEM_STACK_STEP * static_cast<std::int32_t>(sizeof(where_node*));
      owner->cells = static_cast<where_node**>(RZQRYAlloc(owner, bytes));
      if (owner->cells == nullptr) return false;
      std::memset(static_cast<void*>(owner->cells), 0, bytes);
      owner->capacity = filtr::SEM_STACK_STEP;
    }
    owner->depth = 0;
    owner->cursor = owner->cells;
    return fresh_item() != nullptr;
  }
  void term(where_node* result) { owner->root = result; }
  void function_name(where_node*) {}  // names were upper-cased when pushed
  void toksp_flags(std::int32_t, std::int32_t) {}
  bool add_guard(const where_node*, std::int32_t, const rz_token*) { return true; }

  std::int32_t push_leaf(rz_token* t, std::int32_t type, std::int32_t a2);
  void name_leaf(where_node* leaf, const rz_token* t, std::int32_t type);
  std::int32_t text_leaf(where_node* leaf, const rz_token* t);
  void number_leaf(where_node* leaf, const rz_token* t);
};

void instance_flavour::name_leaf(where_node* leaf, const rz_token* t, std::int32_t type) {
  char* area = type == WN_TABL ? leaf->tabl.member : leaf->name.name;
  std::int32_t n = t != nullptr ? t->characters : 0;
  std::int32_t bytes = 0;
  if (n > WHERE_NAME_ROOM) {
    g->syntax_error = 1;
  } else if (n > 0) {
    char32_t upper[WHERE_NAME_ROOM];
    std::memcpy(upper, t->text, static_cast<std::size_t>(n) * sizeof(char32_t));
    rzzstup(upper, n);
    bytes = name_bytes(owner, upper, n, area, WHERE_NAME_ROOM);
    if (bytes < 0) {
      g->syntax_error = 1;
      bytes = 0;
    }
  }
  if (type == WN_TABL)
    leaf->tabl.member_length = static_cast<std::int16_t>(bytes);
  else
    leaf->name.name_length = static_cast<std::int16_t>(bytes);
}

// Date, time and datetime literals: 'ddMONyy[yy]'D (days from 1 January
// 1960), 'hh:mm[:ss[.f]]'T (seconds) and 'ddMONyyyy:hh:mm:ss'DT (seconds
// from 1960); two-digit years below 20 are 20xx, others 19xx.
struct literal_reader {
  const char32_t* t;
  std::int32_t n;
  std::int32_t i = 0;

  static bool digit(char32_t c) { return c >= U'0' && c <= U'9'; }
  // Up to `most` digits; false when there are none.
  bool number(std::int32_t most, long& v, std::int32_t& count) {
    v = 0;
    count = 0;
    while (i < n && digit(t[i]) && count < most) {
      v = v * 10 + static_cast<long>(t[i++] - U'0');
      ++count;
    }
    return count > 0;
  }
  static long days_from_1960(long y, int m, int d) {
    y -= m <= 2;
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 + 3653;
  }
  bool date(double& days) {
    static const char months[] = "JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";
    long d = 0, y = 0;
    std::int32_t count = 0;
    if (!number(2, d, count) || i + 3 > n) return false;
    int m = 0;
    for (int k = 0; k < 12 && m == 0; ++k) {
      bool same = true;
      for (int j = 0; j < 3; ++j)
        same = same && upper_of(t[i + j]) == static_cast<char32_t>(months[3 * k + j]);
      if (same) m = k + 1;
    }
    if (m == 0) return false;
    i += 3;
    if (!number(4, y, count) || (count != 2 && count != 4)) return false;
    if (count == 2) y += y < 20 ? 2000 : 1900;
    static const int length[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d < 1 || d > length[m - 1] || (m == 2 && d == 29 && !leap)) return false;
    days = static_cast<double>(days_from_1960(y, m, static_cast<int>(d)));
    return true;
  }
  bool time(double& seconds) {
    double parts[3] = {0, 0, 0};
    int k = 0;
    for (;;) {
      char digits[32];
      std::int32_t m = 0;
      while (i < n && m < 31 && (digit(t[i]) || (k == 2 && t[i] == U'.')))
        digits[m++] = static_cast<char>(t[i++]);
      if (m == 0) return false;
      digits[m] = 0;
      parts[k++] = std::strtod(digits, nullptr);
      if (k == 3 || i >= n || t[i] != U':') break;
      ++i;
    }
    if (k < 2 || parts[1] >= 60 || parts[2] >= 60) return false;
    seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    return true;
  }
};

// The value of a quoted date, time or datetime token; false when the text
// is none.
bool date_value(const rz_token* token, double& value) {
  std::int32_t end = token->characters - 1;
  while (end > 0 && token->text[end] != token->text[0]) --end;
  if (end <= 0) return false;
  literal_reader r{token->text + 1, end - 1};
  double days = 0, seconds = 0;
  switch (token->type) {
    case TK_DATE:
      if (!r.date(days)) return false;
      value = days;
      break;
    case TK_TIME:
      if (!r.time(seconds)) return false;
      value = seconds;
      break;
    default:
      if (!r.date(days)) return false;
      if (r.i < r.n) {
        if (r.t[r.i] != U':') return false;
        ++r.i;
        if (!r.time(seconds)) return false;
      }
      value = days * 86400 + seconds;
  }
  return r.i == r.n;
}

// Quotes stripped and doubled quotes collapsed; inline when the token's
// characters and a terminator fit the inline buffer, else in the arena.
std::int32_t instance_flavour::text_leaf(where_node* leaf, const rz_token* t) {
  std::int32_t n = t != nullptr ? t->characters : 0;
  // The closing quote is the last quote of the token: a suffix after it
  // (a hexadecimal string's X) is not part of the text.
  while (n > 1 && t->text[n - 1] != t->text[0]) --n;
  const auto size = static_cast<std::size_t>(n + 1) * sizeof(char32_t);
  char32_t* text;
  if (size <= WHERE_INLINE_TEXT) {
    text = reinterpret_cast<char32_t*>(leaf->litc.inline_text);
  } else {
    text = static_cast<char32_t*>(RZQRYAlloc(owner, static_cast<std::int32_t>(size)));
    if (text == nullptr) return filtr::SEM_NO_MEMORY;
  }
  if (n > 0) std::memcpy(static_cast<void*>(text), t->text, static_cast<std::size_t>(n) * sizeof(char32_t));
  text[n] = 0;
  std::int32_t m = n >= 2 ? rzzsrpq(text, n) : 0;
  text[m] = 0;
  leaf->litc.text = reinterpret_cast<char*>(text);
  leaf->litc.length = m * 4;
  leaf->length_attribute = static_cast<std::int16_t>(m * 4 > 32767 ? 32767 : m * 4);
  return filtr::SEM_OK;
}

// Integers that fit 32 bits are read exactly; longer ones, and reals,
// through the locale's number reader.
void instance_flavour::number_leaf(where_node* leaf, const rz_token* t) {
  const std::int32_t n = t != nullptr ? t->characters : 0;
  const double missing = qjmissv_struct[2];
  double v = 0;
  switch (t != nullptr ? t->type : 0) {
    case TK_INT:
    case TK_NBR: {
      if (t->type == TK_INT && n <= 31) {
        char32_t digits[32];
        std::memcpy(digits, t->text, static_cast<std::size_t>(n) * sizeof(char32_t));
        digits[n] = 0;
        std::int32_t i = 0;
        if (rzzsttol_fits(digits, &i)) {
          v = i;
          break;
        }
      }
      rz_locale* locale = owner->extension != nullptr ? owner->extension->locale : nullptr;
      if (locale == nullptr || locale->ops->read_number(locale, t->text, n, &v) != 0) v = missing;
      break;
    }
    case TK_DATE:
    case TK_TIME:
    case TK_DATETIME:
      if (!date_value(t, v)) g->syntax_error = 1;
      break;
    case TK_MISSING:
      v = n > 1 ? qjMissVal(t->text[1]) : missing;
      break;
    default:
      g->syntax_error = 1;
  }
  leaf->litn.value = v;
  leaf->length_attribute = -8;
  const std::int32_t cls = t != nullptr ? t->type : 0;
  leaf->litn.date_kind = cls == TK_DATE ? 1 : cls == TK_TIME ? 2 : cls == TK_DATETIME ? 3 : 0;
}

std::int32_t instance_flavour::push_leaf(rz_token* t, std::int32_t type, std::int32_t) {
  switch (type) {
    case WN_UNAM:
      break;
    case WN_FMT:
      g->syntax_error = 1;
      return filtr::SEM_FAILED;
    default:
      if (!pushable(type)) break;
      where_node* leaf = RZQRYNewOp(owner, type);
      if (leaf == nullptr) return filtr::SEM_NO_MEMORY;
      if (type == WN_LITN) {
        number_leaf(leaf, t);
      } else if (type == WN_LITC || type == WN_LABL || type == WN_CMSG) {
        if (text_leaf(leaf, t) != filtr::SEM_OK) return filtr::SEM_NO_MEMORY;
      } else if (type == WN_NAME || type == WN_FNAM || type == WN_TABL || type == WN_WNAM ||
                 type == WN_ANAM || type == WN_HNAM || type == WN_XNAM) {
        name_leaf(leaf, t, type);
      }
      where_node* top = *owner->cursor;
      top->op.count = 1;
      top->op.child[0] = leaf;
      return push() != nullptr ? filtr::SEM_OK : filtr::SEM_NO_MEMORY;
  }
  rzlMessageToJnl(journal(), RZ_LEVEL_ERROR, "RZQRYSemantics: push what (%d)?", 0, static_cast<int>(type));
  return filtr::SEM_FAILED;
}

}  // namespace

std::int32_t RZQRYSemantics(where_grammar* control, rz_token* token, const semantic_action* action) {
  auto* u = control != nullptr ? static_cast<rzqry_user_block*>(control->user_control) : nullptr;
  if (u == nullptr || u->instance == nullptr || action == nullptr) return filtr::SEM_FAILED;
  if (u->parser != nullptr && u->parser->trace != 0) {
    const std::int32_t n = token != nullptr ? token->characters : 0;
    rzlMessageToJnl(u->journal, RZ_LEVEL_TRACE, "sem: %hs narg=%2d arg=%3d word=%d,%p '%.*s'", 0,
                    action_name(action->code), static_cast<int>(action->argument_count),
                    static_cast<int>(action->argument_count >= 1 ? action->first : 0), static_cast<int>(n),
                    static_cast<const void*>(token != nullptr ? token->text : nullptr), static_cast<int>(n),
                    token != nullptr ? token->text : nullptr);
  }
  instance_flavour f{control, u->instance};
  // Before @INIT there is no stack: only the actions that need none run.
  const bool stackless = action->code == SA_SPECIAL || action->code == SA_INIT || action->code == SA_TOKSP ||
                         action->code == SA_TERM;
  if (f.owner->cursor == nullptr && !stackless) {
    control->syntax_error = 1;
    return filtr::SEM_FAILED;
  }
  return filtr::run_semantic_action(f, control, token, action);
}

}  // namespace rzq
