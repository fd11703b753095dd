// The table-driven predictive parser both stand-in parsers run: the
// statement parser of the host and the parser object of the kernel's
// rzeparse extension. The grammar record holds the tables; the reader
// (a small policy over the token width) reads the look-ahead and calls the
// semantic routine.
//
// Reader interface:
//   void read();                         the next token becomes the look-ahead
//   int klass(); int alternate();        its class and alternate class (0: none)
//   void take_alternate();               the alternate class becomes its class
//   int semantic(const semantic_action&) the semantic routine's answer
//   void syntax_error();                 reports the look-ahead (the byte is set)
#pragma once

#include <cstdint>
#include <vector>

#include "host/statement_tokens.h"
#include "host/status.h"
#include "host/where_grammar.h"

namespace platform {

template <typename T>
const T* grammar_table_of(const where_grammar* g, grammar_table which) {
  return static_cast<const T*>(g->tables[which]);
}

// The production for nonterminal n (0-based) and terminal t, or -1.
inline int predict_production(const where_grammar* g, int n, int t) {
  if (t <= 0) return -1;
  const std::int16_t* list = grammar_table_of<std::int16_t>(g, GT_PRSLST);
  for (int i = grammar_table_of<std::int16_t>(g, GT_PRSNDX)[n]; list[i] != 0; i += 2)
    if (list[i] == t) return list[i + 1];
  return -1;
}

// Runs the parse. ST_OK when the tables were walked to the end or stopped
// at a syntax error (the record's syntax-error byte tells which); the first
// nonzero answer of the semantic routine sets that byte and is kept in
// *semantic_answer; ST_BAD_ITEM for tables that do not hold together.
template <typename Reader>
status_t run_ll_parse(where_grammar* g, Reader& r, std::vector<std::int16_t>& stack,
                      std::int32_t* semantic_answer = nullptr) {
  const std::int16_t* prdlst = grammar_table_of<std::int16_t>(g, GT_PRDLST);
  const std::int16_t* prdndx = grammar_table_of<std::int16_t>(g, GT_PRDNDX);
  const std::int16_t* actmap = grammar_table_of<std::int16_t>(g, GT_ACTMAP);
  const std::int16_t* argndx = grammar_table_of<std::int16_t>(g, GT_ARGNDX);
  const std::int16_t* argtbl = grammar_table_of<std::int16_t>(g, GT_ARGTBL);
  const int first_nt = g->first_nonterminal;
  g->syntax_error = 0;
  stack.assign(1, static_cast<std::int16_t>(first_nt));
  r.read();
  while (!stack.empty()) {
    int sym = stack.back();
    stack.pop_back();
    if (sym < 0) {
      int slot = -sym - 1;
      if (slot >= g->action_slot_count) return ST_BAD_ITEM;
      semantic_action a{actmap[slot], 0, 0, 0};
      if (argndx[slot] >= 0) {
        const std::int16_t* args = argtbl + argndx[slot];
        a.argument_count = args[0];
        if (args[0] >= 1) a.first = args[1];
        if (args[0] >= 2) a.second = args[2];
      }
      std::int32_t answer = r.semantic(a);
      if (answer != 0 && g->syntax_error == 0) {
        g->syntax_error = 1;
        if (semantic_answer != nullptr) *semantic_answer = answer;
      }
      if (g->syntax_error != 0) return ST_OK;
      if ((g->parse_flags & PARSE_RESCAN) != 0) {
        g->parse_flags &= ~PARSE_RESCAN;
        r.read();
      }
    } else if (sym < first_nt) {
      if (r.klass() != sym && r.alternate() != sym) {
        r.syntax_error();
        return ST_OK;
      }
      if (sym == TK_END) break;
      r.read();
    } else {
      int n = sym - first_nt;
      if (n >= g->nonterminal_count) return ST_BAD_ITEM;
      int p = predict_production(g, n, r.klass());
      if (p < 0 && r.alternate() != 0) {
        p = predict_production(g, n, r.alternate());
        if (p >= 0) r.take_alternate();
      }
      if (p < 0 || p >= g->production_count) {
        r.syntax_error();
        return ST_OK;
      }
      const std::int16_t* rhs = prdlst + prdndx[p];
      for (int i = 1; i <= rhs[0]; ++i) stack.push_back(rhs[i]);
    }
  }
  return ST_OK;
}

}  // namespace platform
