// Host services of kivqis's name utilities and statement parsing service:
// supervisor table 30, slots 432-447.
//
//   432  xdren2   data-set member rename by name blocks
//   433  xttk     token routine of a statement tokenizer: reads one
//                 statement's tokens; after the ";" that ends a statement it
//                 answers TK_END without reading on, until xttkst
//   434  xttkst   starts the next statement: 0 at the end of the input, else 1
//   435  xttknx   the next token without reading it (mode 1)
//   436  xttkpk   the token after the next, without reading either
//   437  xttkqsp  the value of a tokenizer option
//   438  xttkidq  the tokenizer's special characters (query)
//   439  xttkids  sets the tokenizer's special characters
//   440  xtsctlw  sets the tokenizer's warning threshold
//   441  xtsctle  sets the tokenizer's error threshold
//   442  xttkthr  a threshold: which 0 warning, 1 error
//   443  xhqrel   releases what the tokenizer queued for a statement
//   444  xttkcur  the host's current statement tokenizer (null: none)
#pragma once

#include <cstdint>

#include "host/statement.h"
#include "host/stub.h"
#include "host/tables.h"

// What the host's data-set rename takes for the old and for the new name of
// a member (in memory only; the host reads the fields by name).
struct store_name_block {
  char library[8];              // library reference, blank-filled
  void* library_session;        // word 12 of the library information block
  std::int32_t library_word8;   // word 8
  std::uint32_t library_word7;  // word 7 (flags byte and the three after it)
  std::int16_t member_length;
  char member[32];
  char member_type[8];  // "ITEMSTOR"
  std::uint8_t spare[2];
};

// Status of a rename whose new member already exists.
constexpr status_t ST_MEMBER_EXISTS = 0x80003810;

namespace host {

KIV_STUB(tables::SUPERVISOR, 432, status_t, xdren2,
         (void* task, const store_name_block* old_name, const store_name_block* new_name, std::int32_t a,
          std::int32_t b, std::int32_t c, std::int32_t d),
         (task, old_name, new_name, a, b, c, d))
KIV_STUB(tables::SUPERVISOR, 433, std::int32_t, xttk, (void* tokenizer, statement_token* token),
         (tokenizer, token))
KIV_STUB(tables::SUPERVISOR, 434, std::int32_t, xttkst, (void* tokenizer, where_grammar* record),
         (tokenizer, record))
KIV_STUB(tables::SUPERVISOR, 435, std::int32_t, xttknx,
         (void* tokenizer, std::int32_t mode, where_grammar* record, statement_token* token),
         (tokenizer, mode, record, token))
KIV_STUB(tables::SUPERVISOR, 436, std::int32_t, xttkpk, (void* tokenizer, statement_token* token),
         (tokenizer, token))
KIV_STUB(tables::SUPERVISOR, 437, std::int32_t, xttkqsp, (void* tokenizer, std::int32_t option),
         (tokenizer, option))
KIV_STUB(tables::SUPERVISOR, 438, status_t, xttkidq,
         (void* tokenizer, char* buffer, std::int32_t capacity, std::int32_t* length),
         (tokenizer, buffer, capacity, length))
KIV_STUB(tables::SUPERVISOR, 439, status_t, xttkids, (void* tokenizer, const char* characters, std::int32_t length),
         (tokenizer, characters, length))
KIV_STUB(tables::SUPERVISOR, 440, status_t, xtsctlw, (void* tokenizer, std::int32_t value), (tokenizer, value))
KIV_STUB(tables::SUPERVISOR, 441, status_t, xtsctle, (void* tokenizer, std::int32_t value), (tokenizer, value))
KIV_STUB(tables::SUPERVISOR, 442, std::int32_t, xttkthr, (void* tokenizer, std::int32_t which),
         (tokenizer, which))
KIV_STUB(tables::SUPERVISOR, 443, status_t, xhqrel, (void* tokenizer, std::int32_t a, std::int32_t b),
         (tokenizer, a, b))
KIV_STUB(tables::SUPERVISOR, 444, void*, xttkcur, (), ())

}  // namespace host
