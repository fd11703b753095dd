// Statement parsing service of kivqis: runs the host's table-driven
// statement parser over the statements of a procedure step with a grammar
// the caller supplies, until a terminator word ("END" by default) followed by
// ";" or the end of the input. Semantic actions go back to the caller, as
// OM_SEMANTIC to a receiving object (with a property collection made for the
// parse) or to a plain routine.
#pragma once

#include <cstdint>

#include "host/statement.h"
#include "host/statement_tokens.h"
#include "host/status.h"
#include "host/types.h"

namespace qis {

// The caller's record, kept across calls; a parse started inside another
// parse marks the outer parser record and shares this record with it.
struct parse_state {
  where_grammar* current;        // parser record of the parse in progress (null: none)
  std::int32_t status;           // PARSE_RUNNING, PARSE_SYNTAX_ERROR or PARSE_STOP
  std::int32_t done;             // the input of a nested parse is exhausted
  std::int32_t terminator_seen;  // the terminator word and ";" were seen
};

constexpr std::int32_t PARSE_RUNNING = 0;
constexpr std::int32_t PARSE_SYNTAX_ERROR = 2;
constexpr std::int32_t PARSE_STOP = 3;

// Bit of an outer parser record's parse flags while a nested parse runs.
constexpr std::int32_t PARSE_NESTED = 0x100;

// What one call of qisprse keeps for qissem; the parser record carries it
// while the call runs.
struct parse_context {
  parse_state* state;
  void* user_word;
  void* receiver;
  void* collection;
  semantic_routine* routine;
};

extern "C" {

// Parses statements from tokenizer (null: the host's current one) with the
// grammar of record. special_count 16-bit values of special_pairs are
// applied as (option, value) pairs; terminator_length 0 means "END", -1 no
// terminator word; a negative option_sign turns ":" handling off; a zero
// equals_flag keeps "=" out of the special characters. The outcome is in
// *state.
void qisprse(void* receiver, void* tokenizer, where_grammar* record, semantic_routine* routine,
             const host_descriptor* token_routine, void* user_word, void* marker, std::int32_t special_count,
             const std::int16_t* special_pairs, std::int32_t terminator_length, const char* terminator,
             std::int32_t option_sign, parse_state* state, std::int32_t equals_flag);

// The semantic routine handed to the host parser: OM_SEMANTIC to the
// receiving object, else the caller's routine; with neither, answers 0.
std::int32_t qissem(where_grammar* record, statement_token* a, const semantic_action* b);

// The tokenizer's warning and error thresholds.
std::int32_t tokenwarn(void* tokenizer);
std::int32_t tokenerr(void* tokenizer);

}  // extern "C"

}  // namespace qis
