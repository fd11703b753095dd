// kivfiltr's flavour of the semantic actions (where/semantic_actions.h) and
// its parse stack, over a where_session and the host's statement tokens.
#include <cstdio>
#include <cstring>
#include <utility>

#include "host/debug_trace.h"
#include "host/statement.h"
#include "host/statement_tokens.h"
#include "host/status.h"
#include "host/supervisor_formats.h"
#include "host/supervisor_messages.h"
#include "runtime/support/text.h"
#include "where/parse.h"
#include "where/semantic_actions.h"

namespace filtr {

namespace {

// Turns grammar actions into WHERE tree nodes on a parse stack of items. yowsem finds the session
// through the grammar's user_control, wraps both in a session_flavour and hands it to
// run_semantic_action, which works through that object's methods. The stack is an array of node
// pointers in which cursor equals cells + depth, and the item at the cursor is the open one. init
// must start a clause before anything is pushed; term stores the tree and ends the clause,
// bringing back an outer clause's stack if there was one. Syntax errors are marked in the grammar
// and parsing goes on, while memory failure ends the step.
constexpr std::int32_t WHERE_MESSAGES = 58;
constexpr std::int32_t NAME_TOO_LONG = 65;
constexpr std::int32_t LIST_TOO_LONG = 70;

constexpr std::int16_t STACK_STEP = SEM_STACK_STEP;

where_session* session_of(where_grammar* g) {
  auto* uc = static_cast<user_control*>(g->user_control);
  return uc == nullptr ? nullptr : uc->session;
}

// Makes the item of the cursor cell fresh: zeroed, or made for a cell that
// never had one.
void fresh_item(where_session* s) {
  // A pop leaves the item in its cell, so a later push to the same depth clears and reuses it. An
  // item that has become part of a tree must therefore be out of its cell by then, or the tree
  // node would be wiped.
  if (*s->cursor == nullptr)
    *s->cursor = yowralc(s, WN_NULL);
  else
    std::memset(static_cast<void*>(*s->cursor), 0, sizeof(where_node));
}

// While an item on the parse stack collects a list, its work word and its
// function_flags (both unused until @GEN makes the item a tree node) keep
// the chain_tail of its last operand, so that a list of any length is built
// in time proportional to its length.
chain_tail tail_of(const where_node* item) {
  // A cleared item reads back as a null holder with count 0.
  return chain_tail{reinterpret_cast<where_node*>(item->work), static_cast<std::int32_t>(item->function_flags)};
}

// Without a holder the flags word becomes 0, not the tail's count: a default chain_tail has count
// -1, which would set all 32 flag bits of the finished node.
void keep_tail(where_node* item, const chain_tail& tail) {
  item->work = reinterpret_cast<char*>(tail.holder);
  item->function_flags = tail.holder != nullptr ? static_cast<std::uint32_t>(tail.count) : 0;
}

void debug_trace(const char* text) { host::xebug(text, static_cast<std::int32_t>(std::strlen(text))); }

void upper_case(char* text, int n) {
  for (int i = 0; i < n; ++i) text[i] = kiv::upper_session(text[i]);
}

// n must fit the name area. No terminating zero is written; name_length alone marks the end.
void set_name(where_node* leaf, const char* name, int n) {
  std::memcpy(leaf->name.name, name, static_cast<std::size_t>(n));
  leaf->name.name_length = static_cast<std::int16_t>(n);
}

// @PUSH(type): a leaf of that type made from the token, held by the top item.
void push_leaf(where_grammar* g, where_session* s, statement_token* token, std::int32_t type) {
  // A token that cannot be converted sets syntax_error but still yields a leaf with an empty or
  // zero value, so the stack keeps the depth the following actions count on.
  where_node* leaf = yowralc(s, type);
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
      break;
    case WN_NAME:
    case WN_FNAM:
    case WN_TABL:
    case WN_WNAM:
    case WN_ANAM:
    case WN_HNAM:
    case WN_XNAM:
    case WN_UNAM: {
      // The TABL leaf keeps its member name where the NAME-like leaves keep
      // their name.
      char* area = type == WN_TABL ? leaf->tabl.member : leaf->name.name;
      // A negative answer is a failure, and one above the room means the name was cut: a
      // 40-character name gives the message, sets PF_NAME_CUT and is stored with length 32.
      std::int32_t n = host::ytoknam(token, area, WHERE_NAME_ROOM, 100);
      if (n < 0) {
        g->syntax_error = 1;
        n = 0;
      } else if (n > WHERE_NAME_ROOM) {
        host::ypmrelg(WHERE_MESSAGES, NAME_TOO_LONG, token->position);
        s->flags |= PF_NAME_CUT;
        n = WHERE_NAME_ROOM;
      }
      if (type == WN_TABL)
        leaf->tabl.member_length = static_cast<std::int16_t>(n);
      else
        leaf->name.name_length = static_cast<std::int16_t>(n);
      break;
    }
    case WN_LITN: {
      double v = 0;
      if (st_failed(host::ytoknum(token, &v))) g->syntax_error = 1;
      leaf->litn.value = v;
      // Numbers carry a negative length attribute, text leaves one of 0 or more.
      leaf->length_attribute = -8;
      // yowccmp with its date check, and literals_comparable, treat numbers of different kinds as
      // not comparable, so a date (1) does not match a plain number (0).
      leaf->litn.date_kind = token->token_class == TK_DATE       ? 1
                             : token->token_class == TK_TIME     ? 2
                             : token->token_class == TK_DATETIME ? 3
                                                                 : 0;
      break;
    }
    case WN_LITC:
    case WN_LABL:
    case WN_CMSG: {
      if (token->subkind == STRING_SPECIAL) s->flags |= PF_SPECIAL_STRING;
      std::int32_t length = token->value_length;
      std::int32_t n;
      // One inline byte is held back for the terminating zero. For inline text the pointer leads
      // into the leaf itself, so a plain byte copy of the leaf would still point at the original's
      // text.
      if (length <= WHERE_INLINE_TEXT - 1) {
        n = host::ytokstr(token, leaf->litc.inline_text, WHERE_INLINE_TEXT);
        leaf->litc.text = leaf->litc.inline_text;
      } else {
        // ytokstr may fill length + 1 bytes; the second extra byte leaves room for the zero
        // written at index n after that.
        auto size = static_cast<std::uint32_t>(length) + 2;
        auto* buffer = static_cast<char*>(session_alloc(s, size, false));
        n = host::ytokstr(token, buffer, length + 1);
        if (n > WHERE_INLINE_TEXT) {
          leaf->litc.text = buffer;
        } else {
          // Short enough for the inline buffer (or nothing was copied).
          if (n > 0) std::memcpy(leaf->litc.inline_text, buffer, static_cast<std::size_t>(n));
          session_free(s, buffer, size);
          leaf->litc.text = leaf->litc.inline_text;
        }
      }
      if (n < 0) {
        g->syntax_error = 1;
        n = 0;
      }
      leaf->litc.text[n] = '\0';
      leaf->litc.length = n;
      // The attribute is 16 bits wide, so it stops at 32767: a text of 40000 bytes keeps its full
      // size only in litc.length.
      leaf->length_attribute = static_cast<std::int16_t>(n > 32767 ? 32767 : n);
      break;
    }
    case WN_JTAG:
      break;
    case WN_FMT: {
      char name[WHERE_NAME_ROOM];
      std::int32_t width = -1, decimals = -1;
      if (zspltfm(token, name, &width, &decimals) != 0) g->syntax_error = 1;
      // zspltfm pads with blanks and adds no zero, so the length is found from the end. A token
      // such as 8.2 has no name and ends with length 0.
      int n = WHERE_NAME_ROOM;
      while (n > 0 && name[n - 1] == ' ') --n;
      std::memcpy(leaf->fmt.name, name, static_cast<std::size_t>(n));
      leaf->fmt.name_length = static_cast<std::int16_t>(n);
      // A width or decimals that was not given arrives as -1 and is stored as 0, so the leaf no
      // longer tells "absent" from an explicit 0.
      leaf->fmt.width = static_cast<std::int16_t>(width < 0 ? 0 : width);
      leaf->fmt.decimals = static_cast<std::int16_t>(decimals < 0 ? 0 : decimals);
      break;
    }
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "yowsem: push what (%d)?", static_cast<int>(type));
      debug_trace(text);
      exit_step(1012, 0x8001C80B);
    }
  }
  // The leaf becomes the only child of the open item, and the push then opens a new item above it.
  // The finished operand is thus found at cursor - 1, which is where special looks for it.
  where_node* top = *s->cursor;
  top->op.count = 1;
  top->op.child[0] = leaf;
  yowspsh(s);
}

void special(where_grammar* g, where_session* s, std::int32_t a1) {
  switch (a1) {
    case 666:
      s->flags |= PF_NOTE_PENDING;
      return;
    case 667:
      host::yttrscn(g->tokenizer, 0);
      g->parse_flags |= PARSE_RESCAN;
      return;
    case 668: {
      // At depth 0 there is no finished operand below the open item, so the action does nothing.
      where_node* item = s->depth >= 1 ? *(s->cursor - 1) : nullptr;
      if (item == nullptr) return;
      where_node* tree = item_tree(item);
      // Turns an operand that was read as a keyword into a function name leaf. With no tree yet
      // the name is BTRIM; a WN_PUPPER tree, for instance, becomes the name UPPER. Other trees
      // stay as they are.
      if (tree == nullptr) {
        item->type = WN_NULL;
        where_node* name = yowralc(s, WN_NAME);
        set_name(name, "BTRIM", 5);
        item->op.count = 1;
        item->op.child[0] = name;
      } else if (tree->type == WN_PSUBSTR || tree->type == WN_PUPPER || tree->type == WN_PLOWER) {
        const char* text = tree->type == WN_PSUBSTR  ? "SUBSTRING"
                           : tree->type == WN_PUPPER ? "UPPER"
                                                     : "LOWER";
        item->type = WN_NULL;
        // The operator node is reused in place, so its old fields must be cleared before the name
        // is written into it.
        std::memset(static_cast<void*>(tree), 0, sizeof *tree);
        tree->type = WN_NAME;
        set_name(tree, text, static_cast<int>(std::strlen(text)));
      }
      return;
    }
    default:
      // Codes below 100 switch on, higher ones switch off, and the last two digits select what: 5
      // passes (5, 1) and 105 passes (5, 0).
      host::yttksp(g->tokenizer, a1 % 100, a1 < 100 ? 1 : 0);
  }
}

void init_clause(where_session* s) {
  // A clause started while another is active is nested. The outer state, flags included, is saved
  // before anything is reset, and the null cells make the code below allocate a separate array.
  if (s->active != 0) {
    auto* save = static_cast<parse_save*>(session_alloc(s, sizeof(parse_save), true));
    *save = parse_save{s->saves, s->cells, s->cursor, s->depth, s->capacity, s->flags};
    s->saves = save;
    s->cells = s->cursor = nullptr;
    s->capacity = 0;
  }
  // A special string met while the text was rebuilt from command tokens is
  // kept for yowprc, which reports and clears it.
  s->flags &= PF_SPECIAL_STRING;
  // An outermost clause reuses the array left by the clause before it; end_clause keeps it for
  // that purpose.
  if (s->cells == nullptr) {
    s->cells = static_cast<where_node**>(session_alloc(s, STACK_STEP * sizeof(where_node*), true));
    s->capacity = STACK_STEP;
  }
  s->depth = 0;
  s->cursor = s->cells;
  fresh_item(s);
  s->active = 1;
  ++s->clause_depth;
}

}  // namespace

// Ends the clause under way: restores an outer clause's stack or clears the
// active flag. The result is left alone.
void end_clause(where_session* s) {
  // The count stays at 0 when a clause is ended that was not started.
  if (s->clause_depth > 0) --s->clause_depth;
  if (s->saves != nullptr) {
    parse_save* save = s->saves;
    // Only the array goes back to the pool; the nodes its cells point to are not freed here.
    session_free(s, s->cells, static_cast<std::uint32_t>(s->capacity) * sizeof(where_node*));
    s->cells = save->cells;
    s->cursor = save->cursor;
    s->depth = save->depth;
    s->capacity = save->capacity;
    // Flags raised inside the nested clause, such as PF_NAME_CUT, are lost here.
    s->flags = save->flags;
    // The link must be read before the save block is freed on the next line.
    s->saves = save->next;
    session_free(s, save, sizeof(parse_save));
  } else {
    s->active = 0;
    s->depth = 0;
    s->cursor = s->cells;
  }
}

// Opens a new top item and returns it. Growth moves the array, so a saved cell address goes stale,
// while item pointers stay valid because only the pointers are copied.
extern "C" where_node* yowspsh(where_session* s) {
  ++s->depth;
  if (s->depth < s->capacity) {
    ++s->cursor;
  } else {
    auto old_capacity = static_cast<std::uint32_t>(s->capacity);
    std::uint32_t capacity = old_capacity + STACK_STEP;
    // Zero fill matters: fresh_item allocates a node only where it finds a null cell.
    auto* cells = static_cast<where_node**>(session_alloc(s, capacity * sizeof(where_node*), true));
    if (s->cells != nullptr) std::memcpy(cells, s->cells, old_capacity * sizeof(where_node*));
    session_free(s, s->cells, old_capacity * sizeof(where_node*));
    s->cells = cells;
    s->capacity = static_cast<std::int16_t>(capacity);
    s->cursor = cells + s->depth;
  }
  fresh_item(s);
  return *s->cursor;
}

// Returns the item that is on top after the pop, not the one removed. At depth 0 it logs the
// underflow and returns the bottom item, leaving the stack unchanged.
extern "C" where_node* yowspop(where_session* s) {
  if (s->depth - 1 < 0) {
    owner_log(s, "BUG: underflow yow stack");
    return *s->cursor;
  }
  --s->depth;
  --s->cursor;
  return *s->cursor;
}

// A zero from negated_code means the code has no opposite. That ends the step, so callers need not
// test the result.
extern "C" std::int32_t yowsnot(std::int32_t code) {
  std::int32_t out = negated_code(code);
  if (out != 0) return out;
  char text[64];
  std::snprintf(text, sizeof text, "yowsem: dont know how to negate %d.", static_cast<int>(code));
  debug_trace(text);
  exit_step(1012, ST_NO_MEMORY);
}

extern "C" void yowsprn() {}

namespace {

// kivfiltr's flavour: session memory ends the step when it fails, so no
// answer below is null or false.
struct session_flavour {
  using token = statement_token;
  where_grammar* g;
  where_session* owner;
  where_node* push() { return yowspsh(owner); }
  where_node* pop() { return yowspop(owner); }
  where_node* node(std::int32_t type) { return yowralc(owner, type); }
  bool set(where_node* n, std::int32_t i, where_node* child) {
    yowrset(owner, n, i, child);
    return true;
  }
  bool append(where_node* list, where_node* tree) {
    // The flavour object lives for one action only, so the tail has to travel in the item between
    // appends: read, advanced by append_child, then written back.
    chain_tail tail = tail_of(list);
    append_child(owner, list, tree, tail);
    keep_tail(list, tail);
    return true;
  }
  // Must run before the item serves as a tree node, or the tail's address and count would be taken
  // for its work word and flags.
  void end_list(where_node* item) { keep_tail(item, chain_tail{}); }
  where_node* get(const where_node* n, std::int32_t i) { return yowgetf(n, i); }
  std::int32_t negate(std::int32_t code) { return yowsnot(code); }
  std::int32_t push_leaf(statement_token* t, std::int32_t type, std::int32_t) {
    // The qualifier is needed because the member of the same name hides the free function. Bad
    // tokens are reported through syntax_error, so the answer is SEM_OK either way.
    filtr::push_leaf(g, owner, t, type);
    return SEM_OK;
  }
  void special(std::int32_t a1) { filtr::special(g, owner, a1); }
  bool init() {
    init_clause(owner);
    return true;
  }
  void term(where_node* result) {
    // The session has one result field for all nesting levels, so a nested clause's tree must be
    // picked up before the outer clause ends and overwrites it.
    owner->result = result;
    end_clause(owner);
  }
  void function_name(where_node* name) { upper_case(name->name.name, name->name.name_length); }
  void toksp_flags(std::int32_t a1, std::int32_t a2) {
    // Mode 0 clears the given bits and mode 1 sets them; other modes change nothing. With a2 = 4
    // this switches PF_FORMAT.
    if (a1 == 0)
      owner->flags &= ~static_cast<std::uint32_t>(a2);
    else if (a1 == 1)
      owner->flags |= static_cast<std::uint32_t>(a2);
  }
  bool add_guard(const where_node* list, std::int32_t index, const statement_token* t) {
    // 0x7fffffff is the largest count an int32 holds, so one more append would overflow it.
    // end_step does not return.
    if (index == -1 && list->op.count == 0x7fffffff) {
      host::ypmrelg(WHERE_MESSAGES, LIST_TOO_LONG, t != nullptr ? t->position : 0);
      end_step(1, ST_WHERE_SYNTAX);
    }
    return true;
  }
  void log(const char* text) { owner_log(owner, text); }
};

}  // namespace

extern "C" std::int32_t yowsem(where_grammar* g, statement_token* token, const semantic_action* action) {
  where_session* s = session_of(g);
  // Answers 1 without touching the stack when the grammar has no session or there is no action.
  if (s == nullptr || action == nullptr) return 1;
  session_flavour f{g, s};
  return run_semantic_action(f, g, token, action);
}

// Format tokens: NAME w.d, $NAME w.d, w.d; the name area is 32 bytes,
// blank-filled; width and decimals start at -1.
std::int32_t zspltfm(const statement_token* token, char* name, std::int32_t* width, std::int32_t* decimals) {
  // Returns 0 when split, 1 when the token has no dot or is a number of the wrong shape, 2 when
  // width or decimals is not a number up to 32767. $CHAR12.2 gives the name $CHAR, width 12 and
  // decimals 2.
  std::memset(name, ' ', WHERE_NAME_ROOM);
  *width = -1;
  *decimals = -1;
  const char* t = token->text;
  const int n = token->length;
  const char* dot = static_cast<const char*>(std::memchr(t, '.', static_cast<std::size_t>(n)));
  if (dot == nullptr) return 1;
  const int d = static_cast<int>(dot - t);
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (token->token_class == TK_NBR) {
    // A numeric token may have only digits after its first dot, so 1.5E3 is refused.
    for (int i = d + 1; i < n; ++i)
      if (!is_digit(t[i])) return 1;
    if (std::memchr(t, '-', static_cast<std::size_t>(n)) != nullptr) return 1;
  }
  auto number = [&](int from, int to, std::int32_t* out) {
    // An empty stretch is accepted and leaves the -1 in place, so a format with nothing after the
    // dot has decimals -1.
    if (from >= to) return true;
    long v = 0;
    for (int i = from; i < to; ++i) {
      if (!is_digit(t[i])) return false;
      v = v * 10 + (t[i] - '0');
      // The limit fits the 16-bit fields of the format leaf, and testing it at each digit keeps v
      // from overflowing on long digit runs.
      if (v > 32767) return false;
    }
    *out = static_cast<std::int32_t>(v);
    return true;
  };
  const bool dollar = n > 0 && t[0] == '$';
  int start = dollar ? 1 : 0;
  const char* dash =
      n > 1
          ? static_cast<const char*>(std::memchr(t + 1, '-', static_cast<std::size_t>(d - 1 > 0 ? d - 1 : 0)))
          : nullptr;
  // Everything up to the first dash before the dot is skipped: A-B8.2 gives the name B and width
  // 8. The search starts at the second character.
  if (dash != nullptr) start = static_cast<int>(dash - t) + 1;
  int name_length = 0;
  // No name here: 8.2 has width 8, and .2 leaves the width at -1.
  if (start >= d || is_digit(t[start])) {
    if (!number(start, d, width)) return 2;
  } else {
    int end = d;
    while (end > start && t[end - 1] == ' ') --end;
    // Digits at the end of the name are the width, while digits further inside stay in the name:
    // A1B8. splits into A1B and 8.
    int digits = end;
    while (digits > start + 1 && is_digit(t[digits - 1])) --digits;
    if (!number(digits, end, width)) return 2;
    name_length = digits - start;
    if (name_length > WHERE_NAME_ROOM) name_length = WHERE_NAME_ROOM;
    std::memcpy(name, t + start, static_cast<std::size_t>(name_length));
  }
  if (!number(d + 1, n, decimals)) return 2;
  if (dollar) {
    // The dollar sign takes the first of the 32 bytes, so a name that fills the area loses its
    // last character. The shift overlaps itself, hence memmove.
    int keep = name_length < WHERE_NAME_ROOM ? name_length : WHERE_NAME_ROOM - 1;
    std::memmove(name + 1, name, static_cast<std::size_t>(keep));
    name[0] = '$';
  }
  return 0;
}

}  // namespace filtr
