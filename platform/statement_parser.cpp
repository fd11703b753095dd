/*
 * Runs table-driven parses of statements, with one engine per grammar record kept in a registry of
 * the current host. ysstmti must come first: it makes a fresh engine and binds the token and
 * semantic routines to it. ysrstmt and ysstmt then both go through run, which pulls tokens,
 * expands productions and calls the semantic routine until the stack empties, the end token
 * matches or an error stops it. ysstmte drops the engine. A syntax error is reported through the
 * record's syntax_error, not through the returned status.
 */
#include "platform/statement_parser.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/statement.h"
#include "host/statement_tokens.h"
#include "platform/host.h"
#include "platform/messages.h"

namespace platform {

namespace {

// The two descriptors are borrowed, so they must outlive the parse. A stack entry is an action
// slot when negative, a terminal when below the first nonterminal, and otherwise a nonterminal.
struct engine_state {
  const host_descriptor* tokens = nullptr;
  const host_descriptor* semantics = nullptr;
  statement_token look{};
  std::vector<std::int16_t> stack;
};

// Engines of parses under way, by record: a parse that a step end cuts
// short leaves its engine here until the host ends.
struct engine_registry {
  std::mutex lock;
  std::map<const where_grammar*, std::unique_ptr<engine_state>> engines;
};

// With fresh set, an engine already held for this record is destroyed, so earlier pointers to it
// become invalid. The lock covers the map only; the returned engine is used without it.
engine_state* engine_of(where_grammar* g, bool fresh) {
  auto& r = host::current().area<engine_registry>();
  std::lock_guard<std::mutex> lk(r.lock);
  auto& e = r.engines[g];
  if (fresh || !e) e = std::make_unique<engine_state>();
  return e.get();
}

template <typename T>
const T* table(const where_grammar* g, grammar_table which) {
  return static_cast<const T*>(g->tables[which]);
}

// The look-ahead is cleared first so that no alternate class carries over from the token before.
// The routine's return value is what counts as the token class.
void read_token(engine_state* e, where_grammar* g) {
  e->look = statement_token{};
  auto f = reinterpret_cast<token_routine*>(e->tokens->function);
  std::int32_t c = f(g->tokenizer, &e->look);
  e->look.token_class = c;
}

// The production for nonterminal n (0-based) and terminal t, or -1.
int predict(const where_grammar* g, int n, int t) {
  if (t <= 0) return -1;
  const std::int16_t* list = table<std::int16_t>(g, GT_PRSLST);
  // The list holds pairs of terminal and production, ended by a terminal of 0. With 5, 2, 9, 4, 0,
  // terminal 9 gives production 4.
  for (int i = table<std::int16_t>(g, GT_PRSNDX)[n]; list[i] != 0; i += 2)
    if (list[i] == t) return list[i + 1];
  return -1;
}

std::string terminal_name(const where_grammar* g, int t) {
  if (t < 1 || t > g->terminal_count) return "?";
  const std::uint8_t* names = table<std::uint8_t>(g, GT_SYMTBL);
  // Terminals count from 1 but the index from 0. Each name starts with a length byte.
  const std::uint8_t* name = names + table<std::int16_t>(g, GT_SYMNDX)[t - 1];
  return std::string(reinterpret_cast<const char*>(name + 1), name[0]);
}

void syntax_error(where_grammar* g, engine_state* e) {
  g->syntax_error = 1;
  std::string near = e->look.token_class == TK_END ? std::string("end of text")
                                                   : "'" + std::string(e->look.text, e->look.length) + "'";
  write_line(host::current(), 0,
             "ERROR: Syntax error at position " + std::to_string(e->look.position) + " near " + near + " (" +
                 terminal_name(g, e->look.token_class) + ").");
}

status_t ysstmti(where_grammar* g, const host_descriptor* tokens, const host_descriptor* semantics,
                 void* user) {
  if (g == nullptr || tokens == nullptr || semantics == nullptr) return ST_BAD_ITEM;
  auto* e = engine_of(g, true);
  e->tokens = tokens;
  e->semantics = semantics;
  g->engine = e;
  g->user_control = user;
  g->syntax_error = 0;
  g->parse_flags = 0;
  return ST_OK;
}

status_t run(where_grammar* g) {
  auto* e = static_cast<engine_state*>(g->engine);
  if (e == nullptr) return ST_BAD_ITEM;
  const std::int16_t* prdlst = table<std::int16_t>(g, GT_PRDLST);
  const std::int16_t* prdndx = table<std::int16_t>(g, GT_PRDNDX);
  const std::int16_t* actmap = table<std::int16_t>(g, GT_ACTMAP);
  const std::int16_t* argndx = table<std::int16_t>(g, GT_ARGNDX);
  const std::int16_t* argtbl = table<std::int16_t>(g, GT_ARGTBL);
  const int first_nt = g->first_nonterminal;
  auto semantic = reinterpret_cast<semantic_routine*>(e->semantics->function);
  g->syntax_error = 0;
  // Replaces the whole stack, so symbols left by a run that stopped early do not reach this one.
  e->stack.assign(1, static_cast<std::int16_t>(first_nt));
  read_token(e, g);
  while (!e->stack.empty()) {
    int sym = e->stack.back();
    e->stack.pop_back();
    if (sym < 0) {
      // Slots are stored negated and shifted by one, as 0 could not be negated: -1 is slot 0 and
      // -3 is slot 2.
      int slot = -sym - 1;
      if (slot >= g->action_slot_count) return ST_BAD_ITEM;
      semantic_action a{actmap[slot], 0, 0, 0};
      // A negative index means the action has no arguments. Otherwise the first entry is their
      // count, and at most two values are passed on.
      if (argndx[slot] >= 0) {
        const std::int16_t* args = argtbl + argndx[slot];
        a.argument_count = args[0];
        if (args[0] >= 1) a.first = args[1];
        if (args[0] >= 2) a.second = args[2];
      }
      // A failing routine that already set its own syntax_error value keeps it; otherwise the
      // value becomes 1.
      if (semantic(g, &e->look, &a) != 0 && g->syntax_error == 0) g->syntax_error = 1;
      if (g->syntax_error != 0) return ST_OK;
      if ((g->parse_flags & PARSE_RESCAN) != 0) {
        // Cleared before reading, so one request causes one reread.
        g->parse_flags &= ~PARSE_RESCAN;
        read_token(e, g);
      }
    } else if (sym < first_nt) {
      if (e->look.token_class != sym && e->look.alternate_class != sym) {
        syntax_error(g, e);
        return ST_OK;
      }
      // Stops without asking the tokenizer for a token past the end.
      if (sym == TK_END) break;
      read_token(e, g);
    } else {
      int n = sym - first_nt;
      if (n >= g->nonterminal_count) return ST_BAD_ITEM;
      int p = predict(g, n, e->look.token_class);
      if (p < 0 && e->look.alternate_class != 0) {
        p = predict(g, n, e->look.alternate_class);
        // The alternate is adopted as the token's class, so later predictions for this same
        // look-ahead start from it.
        if (p >= 0) e->look.token_class = e->look.alternate_class;
      }
      if (p < 0 || p >= g->production_count) {
        syntax_error(g, e);
        return ST_OK;
      }
      const std::int16_t* rhs = prdlst + prdndx[p];
      // Pushed in table order, so the last entry is handled first: of a, b, c, the next symbol
      // popped is c. A count of 0 pushes nothing, which is an empty production.
      for (int i = 1; i <= rhs[0]; ++i) e->stack.push_back(rhs[i]);
    }
  }
  return ST_OK;
}

status_t ysrstmt(task_control_record*, where_grammar* g) { return g == nullptr ? ST_BAD_ITEM : run(g); }
status_t ysstmt(where_grammar* g) { return g == nullptr ? ST_BAD_ITEM : run(g); }

// Clearing g->engine makes a later run answer ST_BAD_ITEM until ysstmti is called again. Ending a
// record that has no engine is harmless.
status_t ysstmte(where_grammar* g) {
  if (g == nullptr) return ST_BAD_ITEM;
  auto& r = host::current().area<engine_registry>();
  std::lock_guard<std::mutex> lk(r.lock);
  r.engines.erase(g);
  g->engine = nullptr;
  return ST_OK;
}

installer install_statement_parser([](host& h) {
  h.set<::host::ysstmti_slot>(&ysstmti);
  h.set<::host::ysrstmt_slot>(&ysrstmt);
  h.set<::host::ysstmt_slot>(&ysstmt);
  h.set<::host::ysstmte_slot>(&ysstmte);
});

}  // namespace

}  // namespace platform
