// The records of the statement tokenizer, token stacks and the statement
// parser engine (host table 31, host/statement.h). In-memory records only.
#pragma once

#include "host/where_grammar.h"

// Token classes: the terminal numbers of the WHERE grammar.
enum token_class : std::int32_t {
  TK_ENDJB = 1,
  TK_NAMEX,
  TK_QS,
  TK_INT,
  TK_NBR,
  TK_COMPOUND,
  TK_FMT,
  TK_DATE,
  TK_TIME,
  TK_DATETIME,
  TK_MISSING,
  TK_VLIT,
  TK_CATNAME,
  TK_KIVDS,
  TK_R1,
  TK_R2,
  TK_R3,
  TK_R4,
  TK_R5,
  TK_EXCL,
  TK_EXCL2,
  TK_AMP,
  TK_LPAREN,
  TK_RPAREN,
  TK_STAR,
  TK_STAR2,
  TK_PLUS,
  TK_COMMA,
  TK_MINUS,
  TK_SLASH,
  TK_COLON,
  TK_SEMI,
  TK_LT,
  TK_LE,
  TK_LTGT,
  TK_EQ,
  TK_GT,
  TK_GE,
  TK_QUESTION,
  TK_ALSO,
  TK_AND,
  TK_BETWEEN,
  TK_C,
  TK_CLEAR,
  TK_CONTAINS,
  TK_KW_EQ,
  TK_KW_GE,
  TK_KW_GT,
  TK_IN,
  TK_INPUT,
  TK_IS,
  TK_L,
  TK_KW_LE,
  TK_LIKE,
  TK_KW_LT,
  TK_MAX,
  TK_MIN,
  TK_MISSING_KW,
  TK_KW_NE,
  TK_NOT,
  TK_NOTIN,
  TK_NULL,
  TK_OR,
  TK_PUT,
  TK_R,
  TK_SAME,
  TK_UNDO,
  TK_CARET,
  TK_CARET_EQ,
  TK_BAR,
  TK_BAR2,
  TK_TILDE,
  TK_TILDE_EQ,
  TK_END
};

// String subkinds of a quoted-string token.
constexpr std::int32_t STRING_PLAIN = 0;
constexpr std::int32_t STRING_HEX = 3;      // 'hh...'X: the value is the bytes the digits give
constexpr std::int32_t STRING_SPECIAL = 4;  // a string the host marks as special

// One token, valid until the token routine is called again.
struct statement_token {
  std::int32_t token_class;  // terminal number 1-74
  std::int32_t subkind;      // strings: STRING_...
  std::int32_t position;     // byte offset of the token in the text read
  const char* text;          // the token as written
  std::int32_t length;
  const char* value;  // strings: the value (quotes removed, hex decoded); names: the name
  std::int32_t value_length;
  std::int32_t alternate_class;  // a word that may also be read as this terminal (0: none)
  std::uint8_t preceded_by_blank;
};

// Token routine: reads the next token of the tokenizer into token and
// answers its class.
using token_routine = std::int32_t(void* tokenizer, statement_token* token);
// Semantic routine: called for each action with the look-ahead token;
// nonzero ends the parse as a syntax error.
using semantic_routine = std::int32_t(where_grammar* control, statement_token* token,
                                      const semantic_action* action);

// One token of the host's command-token stream of the current statement.
struct command_token {
  std::int32_t kind;  // COMMAND_...
  std::int32_t subkind;
  const char* text;  // strings: the value without quotes
  std::int32_t length;
  std::uint8_t preceded_by_blank;
};
constexpr std::int32_t COMMAND_END = 1;
constexpr std::int32_t COMMAND_WORD = 2;
constexpr std::int32_t COMMAND_STRING = 3;
constexpr std::int32_t COMMAND_SPECIAL = 4;  // operators and punctuation
constexpr std::int32_t COMMAND_NUMBER = 5;
constexpr std::int32_t COMMAND_END_STATEMENT = 30;
