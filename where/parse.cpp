// Parse drivers of kivfiltr: the grammar record, parsing a text, parsing
// from a caller's token routine, accumulated text, the rebuild of a clause
// from the host's command-token stream, and the statement entry.
#include "where/parse.h"

#include <algorithm>
#include <cstring>

#include "host/data_sets.h"
#include "host/kernel_tables.h"
#include "host/kernel_text.h"
#include "host/statement.h"
#include "host/statement_tokens.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/supervisor_tokens.h"
#include "host/types.h"
#include "host/where_stack.h"
#include "where/stack.h"

namespace filtr {

void end_clause(where_session* s);

where_grammar* yowg() {
  host_pool* pool = v_global_gcb_anchor != nullptr ? v_global_gcb_anchor->default_pool : nullptr;
  void* block = pool != nullptr ? pool->allocate(pool, sizeof(where_grammar), 0) : nullptr;
  if (block == nullptr) exit_step(1016, 0);
  auto* g = static_cast<where_grammar*>(block);
  fill_where_grammar(g, 1);
  if ((host::wztxdotr() & 0xffff) != 0) host::xsfixsym(19, WHERE_TERMINALS, 284, g);
  return g;
}

void release_grammar(where_grammar* g) {
  host_pool* pool = v_global_gcb_anchor != nullptr ? v_global_gcb_anchor->default_pool : nullptr;
  if (g != nullptr && pool != nullptr) pool->release(pool, g, sizeof(where_grammar), 0);
}

extern "C" status_t yowprc(where_session* s, std::uint8_t syntax_error) {
  if (syntax_error != 0 || (s->flags & PF_NAME_CUT) != 0) {
    s->flags &= ~PF_NAME_CUT;
    return ST_WHERE_SYNTAX;
  }
  if ((s->flags & PF_SPECIAL_STRING) != 0) {
    s->flags &= ~PF_SPECIAL_STRING;
    return ST_WHERE_SPECIAL_STRING;
  }
  if ((s->flags & PF_NOTE_PENDING) != 0) {
    s->flags &= ~PF_NOTE_PENDING;
    return ST_WHERE_NOTE_NE;
  }
  return ST_OK;
}

namespace {

const host_descriptor* callable_semantics() { return host::vir2g(as_routine(&yowsem), v_global_pidb_anchor); }

// Runs the host parser over the statement its token routine delivers; a
// parse the engine stopped inside a clause leaves that clause's stack, and
// the session is brought back to the clause depth it had.
status_t run_parse(where_session* s, where_grammar* g, bool current_statement) {
  std::int32_t depth = s->clause_depth;
  s->result = nullptr;
  status_t run = current_statement ? host::ysstmt(g) : host::ysrstmt(s->owner, g);
  if (st_failed(run)) g->syntax_error = 1;
  while (s->clause_depth > depth) end_clause(s);
  status_t st = yowprc(s, g->syntax_error);
  if (st_failed(st)) s->result = nullptr;
  return st;
}

}  // namespace

status_t parse_tokens(where_session* s, const host_descriptor* tokens, where_node** tree) {
  if (tree != nullptr) *tree = nullptr;
  const host_descriptor* semantics = callable_semantics();
  if (semantics == nullptr || tokens == nullptr) return ST_WHERE_NOT_CALLABLE;
  user_control uc{};
  uc.session = s;
  where_grammar* g = yowg();
  g->tokenizer = s->token_stack;
  status_t st = host::ysstmti(g, tokens, semantics, &uc);
  if (!st_failed(st)) st = run_parse(s, g, false);
  host::ysstmte(g);
  release_grammar(g);
  if (tree != nullptr && !st_failed(st)) *tree = s->result;
  return st;
}

void discard_text(where_session* s) {
  while (s->chunks != nullptr) {
    text_chunk* c = s->chunks;
    s->chunks = c->next;
    session_free(s, c, static_cast<std::uint32_t>(c->capacity) + CHUNK_OVERHEAD);
  }
}

namespace {

// Room for n bytes at the end of the newest chunk, or a new chunk; null when
// the pool refuses it (all text is then discarded).
char* reserve(where_session* s, std::uint32_t n) {
  text_chunk* c = s->chunks;
  if (c != nullptr && static_cast<std::uint32_t>(c->capacity - c->used) >= n) return c->bytes() + c->used;
  std::uint32_t size = std::max<std::uint32_t>(n + 36, 256);
  auto* fresh = static_cast<text_chunk*>(s->pool->allocate(s->pool, size, 0));
  if (fresh == nullptr) {
    discard_text(s);
    return nullptr;
  }
  fresh->next = s->chunks;
  fresh->capacity = static_cast<std::int32_t>(size - CHUNK_OVERHEAD);
  fresh->used = 0;
  s->chunks = fresh;
  return fresh->bytes();
}

}  // namespace

status_t append_text(where_session* s, const char* text, std::int32_t length) {
  if (length <= 0 || text == nullptr) return ST_OK;
  char* at = reserve(s, static_cast<std::uint32_t>(length) + 2);
  if (at == nullptr) return ST_WHERE_NO_TEXT_MEMORY;
  std::memcpy(at, text, static_cast<std::size_t>(length));
  at[length] = ' ';
  s->chunks->used += length + 1;
  return ST_OK;
}

status_t parse_text(where_session* s, void* file, where_node** tree, std::int32_t kind) {
  if (tree != nullptr) *tree = nullptr;
  if (s->chunks == nullptr) return ST_OK;
  void* stack = nullptr;
  if (st_failed(host::ytrakcp(s->owner, &stack)) || stack == nullptr) {
    discard_text(s);
    return ST_NO_MEMORY;
  }
  host::yttkina(stack, 2);
  host::yttksp(stack, 32, 1);
  const host_descriptor* tokens =
      host::vir2g(::host::slot_routine(tables::STATEMENT, host::yttk_slot::index), nullptr);
  if (tokens == nullptr) {
    host::ytrakdp(stack);
    discard_text(s);
    return ST_WHERE_NOT_CALLABLE;
  }
  // The ";" and a NUL follow the newest chunk's text: in a fresh chunk when
  // the newest one lacks the room.
  if (s->chunks->capacity - s->chunks->used < 2 && reserve(s, 2) == nullptr) {
    host::ytrakdp(stack);
    return ST_WHERE_NO_TEXT_MEMORY;
  }
  text_chunk* newest = s->chunks;
  newest->bytes()[newest->used] = ';';
  newest->bytes()[newest->used + 1] = '\0';
  // Pushed newest first, so that the tokenizer reads the oldest text first
  // and the ";" last. Each chunk is pushed with what was written in it.
  host::yttpshi(stack);
  for (text_chunk* c = s->chunks; c != nullptr; c = c->next)
    host::yttpsh(stack, c->bytes(), c == newest ? c->used + 1 : c->used);
  s->token_stack = stack;
  where_node* result = nullptr;
  status_t st = parse_tokens(s, tokens, &result);
  host::yttpshe(stack);
  host::ytrakdp(stack);
  s->token_stack = nullptr;
  discard_text(s);
  if (!st_failed(st) && file != nullptr) {
    status_t pushed = push_clause(s, static_cast<open_file*>(file), result, kind);
    // A failing push wins over a successful parse, the note included.
    if (st_failed(pushed) || st == ST_OK) st = pushed;
  }
  if (tree != nullptr) *tree = st_failed(st) ? nullptr : result;
  return st;
}

extern "C" status_t yowrpars(task_control_record* owner, const char* text, std::int32_t length,
                             where_node** tree) {
  where_session* s = yowrinit(owner, 0);
  discard_text(s);
  status_t st = append_text(s, text, length);
  if (st_failed(st)) {
    if (tree != nullptr) *tree = nullptr;
    return st;
  }
  return parse_text(s, nullptr, tree, 0);
}

extern "C" status_t yowpars(const char* text, std::int32_t length, where_node** tree) {
  return yowrpars(nullptr, text, length, tree);
}

extern "C" status_t yowrprsf(task_control_record* owner, token_routine* tokens, where_node** tree) {
  where_session* s = yowrinit(owner, 0);
  const host_descriptor* d =
      tokens != nullptr ? host::vir2g(as_routine(tokens), v_global_pidb_anchor) : nullptr;
  if (d == nullptr) {
    if (tree != nullptr) *tree = nullptr;
    return ST_WHERE_NOT_CALLABLE;
  }
  return parse_tokens(s, d, tree);
}

extern "C" status_t yowprsf(token_routine* tokens, where_node** tree) {
  return yowrprsf(nullptr, tokens, tree);
}

extern "C" void yowprsi() { discard_text(current_session()); }

extern "C" status_t yowprs(const char* text, std::int32_t length) {
  return append_text(current_session(), text, length);
}

extern "C" status_t yowprst(void* file, where_node** tree, std::int32_t kind) {
  return parse_text(current_session(), file, tree, kind);
}

extern "C" status_t yowhcmd(void* file) {
  where_session* s = current_session();
  discard_text(s);
  static const char hex[] = "0123456789ABCDEF";
  for (;;) {
    command_token t{};
    if (st_failed(host::xncgtok(&t)) || t.kind == COMMAND_END || t.kind == COMMAND_END_STATEMENT) break;
    const auto length = static_cast<std::uint32_t>(t.length < 0 ? 0 : t.length);
    const bool string = t.kind == COMMAND_STRING;
    std::uint32_t quotes = 0;
    if (string && t.subkind != STRING_HEX)
      for (std::uint32_t i = 0; i < length; ++i) quotes += t.text[i] == '\'';
    // Room for the doubled quotes of a string, the digits of a hexadecimal
    // string, the quotes, the suffix and a blank.
    std::uint32_t room = !string                   ? length + 5
                         : t.subkind == STRING_HEX ? 2 * (length + 30)
                                                   : length + quotes + 30;
    char* at = reserve(s, room);
    if (at == nullptr) return ST_WHERE_NO_TEXT_MEMORY;
    char* p = at;
    if (t.preceded_by_blank != 0) *p++ = ' ';
    if (string && t.subkind == STRING_HEX) {
      *p++ = '\'';
      for (std::uint32_t i = 0; i < length; ++i) {
        auto b = static_cast<std::uint8_t>(t.text[i]);
        *p++ = hex[b >> 4];
        *p++ = hex[b & 15];
      }
      *p++ = '\'';
      *p++ = 'X';
    } else if (string && t.subkind == STRING_SPECIAL) {
      s->flags |= PF_SPECIAL_STRING;
      std::memcpy(p, t.text, length);
      p += length;
    } else if (string) {
      *p++ = '\'';
      for (std::uint32_t i = 0; i < length; ++i) {
        if (t.text[i] == '\'') *p++ = '\'';
        *p++ = t.text[i];
      }
      *p++ = '\'';
    } else {
      std::memcpy(p, t.text, length);
      p += length;
    }
    s->chunks->used += static_cast<std::int32_t>(p - at);
    host::xncnxcm();
  }
  if (s->chunks != nullptr) return parse_text(s, file, nullptr, PUSH_COMMAND);
  return push_clause(s, static_cast<open_file*>(file), nullptr, PUSH_COMMAND);
}

// Statement entry.

extern "C" where_grammar* yswrinit(task_control_record* owner, token_routine* tokens, user_control* control) {
  where_session* s = yowrinit(owner, 0);
  where_grammar* g = yowg();
  if (control != nullptr) control->session = s;
  const host_descriptor* t =
      tokens != nullptr ? host::vir2g(as_routine(tokens), v_global_pidb_anchor) : nullptr;
  host::ysstmti(g, t, callable_semantics(), control);
  return g;
}

extern "C" where_grammar* yswinit(token_routine* tokens, user_control* control) {
  return yswrinit(nullptr, tokens, control);
}

namespace {

// The statement's clause pushed on one open file; a file that ignores push
// failures (open-flag bit value 4) answers 0 for them.
// A copy that a refused push left off the file's stack is freed.
status_t push_on(where_session* s, open_file* f, where_node* tree, bool copy) {
  status_t st = push_clause(s, f, tree, PUSH_STATEMENT);
  if (!st_failed(st) || (f->open_flags & OPEN_IGNORE_PUSH_FAILURE) == 0) return st;
  if (copy) {
    bool kept = false;
    for (std::int32_t i = 0; f->where_stack != nullptr && i < f->where_stack->op.count; ++i)
      kept = kept || yowgetf(f->where_stack, i) == tree;
    if (!kept) yowrfrt(s, &tree);
  }
  return ST_OK;
}

bool takes_statement_clause(const open_file* f) {
  return (f->marks & MARK_NO_WHERE) == 0 && (f->open_flags & OPEN_NOT_INPUT) == 0;
}

open_file* next_input(open_file* after) {
  open_file* f = host::yofnxt(after);
  while (f != nullptr && !takes_statement_clause(f)) f = host::yofnxt(f);
  return f;
}

}  // namespace

// Runs a WHERE statement: parses its clause and pushes it, with push kind 2,
// on every open input file: a copy on each but the last, the tree itself on
// the last.
extern "C" status_t yswstmt(where_grammar* control) {
  auto* uc = control != nullptr ? static_cast<user_control*>(control->user_control) : nullptr;
  if (uc == nullptr || uc->session == nullptr) {
    static const char text[] = "FATAL: YOW. No usercontrol in parsecontrol";
    host::ypsnlog(nullptr, text, sizeof text - 1);
    end_step(1, 0);
  }
  where_session* s = uc->session;
  void* tokens = control->tokenizer;
  host::yttksvf(tokens, 83);
  // The host engine reads its look-ahead itself: the first token read here
  // is handed back to it.
  statement_token first{};
  host::yttknx(tokens, &first);
  host::yttrscn(tokens, 0);
  where_node* tree = nullptr;
  status_t parsed = yowstds(control, &tree);
  host::yttksvf(tokens, 82);
  status_t pushed = ST_OK;
  if (!st_failed(parsed)) {
    open_file* f = next_input(nullptr);
    if (f == nullptr) {
      pushed = ST_WHERE_NO_INPUT_FILE;
    } else {
      s->flags |= PF_STATEMENT_PUSH;
      for (;;) {
        open_file* next = next_input(f);
        if (next == nullptr) break;
        where_node* copy = yowrcpt(s, tree);
        pushed = push_on(s, f, copy, true);
        if (st_failed(pushed)) break;
        f = next;
      }
      if (!st_failed(pushed)) pushed = push_on(s, f, tree, false);
      s->flags &= ~PF_STATEMENT_PUSH;
    }
  }
  // A failing push wins over the parse's answer, the "<>" note included.
  status_t st = st_failed(pushed) || parsed == ST_OK ? pushed : parsed;
  if (st_failed(parsed)) st = parsed;
  if (st_failed(st) && uc->statement != nullptr) *uc->statement = 2001;
  return st;
}

extern "C" void yswterm(where_grammar* control) {
  if (control == nullptr) return;
  host::ysstmte(control);
  release_grammar(control);
}

extern "C" status_t yowstds(where_grammar* control, where_node** tree) {
  if (tree != nullptr) *tree = nullptr;
  auto* uc = control != nullptr ? static_cast<user_control*>(control->user_control) : nullptr;
  if (uc == nullptr || uc->session == nullptr) return ST_WHERE_SYNTAX;
  status_t st = run_parse(uc->session, control, true);
  if (tree != nullptr && !st_failed(st)) *tree = uc->session->result;
  return st;
}

extern "C" status_t yowrcusp(task_control_record* owner, token_routine* tokens, where_node** tree) {
  where_session* s = yowrinit(owner, 0);
  if (tree != nullptr) *tree = nullptr;
  const host_descriptor* t =
      tokens != nullptr
          ? host::vir2g(as_routine(tokens), v_global_pidb_anchor)
          : host::vir2g(::host::slot_routine(tables::STATEMENT, host::yttk_slot::index), nullptr);
  if (t == nullptr || callable_semantics() == nullptr) return ST_NO_MEMORY;
  return parse_tokens(s, t, tree);
}

extern "C" status_t yowcusp(token_routine* tokens, where_node** tree) {
  return yowrcusp(nullptr, tokens, tree);
}

}  // namespace filtr
