// The parser control record of the WHERE grammar, the semantic-action record
// the parser engine hands to the semantic routine, and the grammar tables
// generated at build time from where/where.grammar. Shared by both WHERE
// deliverables and by the stand-in's parser engine. In memory only.
//
// Table formats (all indexes 0-based; symbols: terminals 1-74, nonterminals
// 75-178, action slot k written as -(k+1)):
//   prdlst  per production: right-hand-side length, then its symbols in
//           reverse order (so that pushing them in list order leaves the first
//           symbol on top of the engine's stack)
//   prdndx  start of each production in prdlst
//   lhstbl  nonterminal of each production, counted from 0 (= symbol 75)
//   prslst  per nonterminal: (terminal, production) pairs of the LL(1)
//           prediction table, ended by a terminal 0
//   prsndx  start of each nonterminal's pairs in prslst
//   actmap  semantic-action code (1-12) of each action slot
//   argndx  start of each slot's arguments in argtbl, or -1 when none
//   argtbl  argument lists: a count, then that many arguments
//   symtbl  terminal names, each a length byte and the name's bytes
//   symndx  offset of each terminal's name in symtbl
//   symmap  symbol number of each terminal (1 to 74 in order)
//   delcost error-repair cost of deleting each terminal (127 for "$$$")
//   inscost error-repair cost of inserting each symbol (terminals, then
//           nonterminals: the cost of the cheapest derivation)
//   insndx  per nonterminal, its start in instbl
//   instbl  per nonterminal, its cheapest production
#pragma once

#include <cstdint>

namespace where_tables {

struct table_sizes {
  std::int32_t productions, nonterminals, action_slots, production_list, parse_actions, arguments,
      symbol_bytes, insertions;
};

extern const std::int16_t prdlst[], prdndx[], lhstbl[], prslst[], prsndx[], actmap[], argndx[], argtbl[];
extern const std::uint8_t symtbl[];
extern const std::int16_t symndx[], symmap[];
extern const std::uint8_t delcost[], inscost[];
extern const std::int16_t insndx[], instbl[];
extern const table_sizes sizes;

}  // namespace where_tables

constexpr int WHERE_TERMINALS = 74;
constexpr int WHERE_FIRST_NONTERMINAL = 75;

// The parser control record (44 words in the host's layout). Fields keep
// the host's word order; the template words come from yowg / rzqrygrammar,
// the rest is the engine's and the drivers' state during one parse.
struct where_grammar {
  std::int16_t name_width;          // word 0: 1 bytes, 2 four-byte characters
  std::int16_t first_nonterminal;   //         75
  std::int16_t terminal_count;      // word 1: 74
  std::int16_t parse_action_count;  //         entries of prslst
  const void* tables[15];           // words 2-16, in the order of the list above
  std::int16_t repair_limit;        // word 17: 127
  std::int16_t repair_limit_2;      //          63
  std::int32_t word18;              // word 18: 90
  std::int32_t engine_words[6];     // words 19-24
  std::uint8_t syntax_error;        // word 25, first byte: set by the engine and the actions
  std::uint8_t word25_rest[3];
  void* user_control;   // word 26: 40-byte block, third word the where_session
  std::int32_t word27;  // word 27: 19
  std::int32_t word28;
  std::int32_t parse_flags;  // word 29: PARSE_RESCAN asks the engine to re-read the token
  std::int32_t words30_33[4];
  void* tokenizer;                 // word 34: token-stack handle handed to the token routine
  std::int32_t production_count;   // word 35
  std::int32_t nonterminal_count;  // word 36
  std::int32_t action_slot_count;  // word 37
  void* engine;                    // word 38: the engine's state of the running parse
  std::int32_t words39_43[5];
};

constexpr std::int32_t PARSE_RESCAN = 4;

// Indexes into where_grammar::tables.
enum grammar_table {
  GT_PRDLST,
  GT_PRDNDX,
  GT_LHSTBL,
  GT_PRSLST,
  GT_PRSNDX,
  GT_ACTMAP,
  GT_ARGNDX,
  GT_ARGTBL,
  GT_SYMTBL,
  GT_SYMNDX,
  GT_SYMMAP,
  GT_DELCOST,
  GT_INSCOST,
  GT_INSNDX,
  GT_INSTBL
};

// Fills a record with the template values and the table pointers.
inline void fill_where_grammar(where_grammar* g, std::int16_t name_width) {
  *g = where_grammar{};
  g->name_width = name_width;
  g->first_nonterminal = WHERE_FIRST_NONTERMINAL;
  g->terminal_count = WHERE_TERMINALS;
  g->parse_action_count = static_cast<std::int16_t>(where_tables::sizes.parse_actions);
  using namespace where_tables;
  const void* t[15] = {prdlst, prdndx, lhstbl, prslst,  prsndx,  actmap, argndx, argtbl,
                       symtbl, symndx, symmap, delcost, inscost, insndx, instbl};
  for (int i = 0; i < 15; ++i) g->tables[i] = t[i];
  g->repair_limit = 127;
  g->repair_limit_2 = 63;
  g->word18 = 90;
  g->word27 = 19;
  g->production_count = where_tables::sizes.productions;
  g->nonterminal_count = where_tables::sizes.nonterminals;
  g->action_slot_count = where_tables::sizes.action_slots;
}

// What the engine hands to the semantic routine for one action.
struct semantic_action {
  std::int16_t code;  // 1 to 12
  std::int16_t argument_count;
  std::int16_t first;
  std::int16_t second;
};

// Semantic action codes.
enum semantic_code : std::int16_t {
  SA_SPECIAL = 1,
  SA_PUSH,
  SA_OP,
  SA_POP,
  SA_INIT,
  SA_TERM,
  SA_LIST,
  SA_ADD,
  SA_GEN,
  SA_SWAP,
  SA_FUNC,
  SA_TOKSP
};
