// The stand-in's statement tokenizer and token stacks (host table 31: yttk,
// ytoknam, ytoknum, ytokstr, ytrakcp, yttkina, yttksp, yttpshi, yttpsh,
// yttpshe, ytrakdp, yttrscn, yttksvf, yttknx).
//
// A token stack reads text pieces pushed on it, the last pushed first (a
// piece pushed while reading is read before the rest). Tokens carry the
// terminal classes of the WHERE grammar: words (keywords are matched without
// regard to case; "C", "L" and "R" are names that may be read as those
// keywords), numbers (int without, nbr with a decimal point or exponent),
// formats (a word or "$" word followed by "." and optional decimals),
// missing values ("." or "." and one letter or "_"), quoted strings with
// doubled quotes inside and the suffixes X (hexadecimal), N (name literal),
// D, T and DT (date, time and datetime literals), and operators.
// A character no token starts with gives class 0, which no rule accepts.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/statement.h"
#include "host/statement_tokens.h"

namespace platform {

struct token_stack {
  task_control_record* owner = nullptr;
  std::string input;  // text not yet read starts at position
  std::size_t position = 0;
  bool input_open = false;
  std::uint32_t options = 0;  // bit n: tokenizer option n (n < 32)
  bool option32 = false;      // option 32
  bool rescan = false;
  statement_token last{};
  std::string last_text, last_value;
  std::vector<std::pair<std::uint32_t, bool>> saved_options;  // yttksvf 83 saves, 82 restores
};

// Reads the next token of a text starting at position; used by yttk and by
// tests. text and value of the token point into the given strings.
std::int32_t scan_token(const std::string& input, std::size_t& position, statement_token& token,
                        std::string& text, std::string& value);

}  // namespace platform
