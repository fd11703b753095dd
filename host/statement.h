// Statement tokenizer, token stacks and the statement parser engine, host
// table 31, and the symbol anchors and symbol values of the statement's
// owner.
#pragma once

#include <cstdint>

#include "host/statement_tokens.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"
#include "host/where_grammar.h"

namespace host {

// Statement parser engine.
KIV_STUB(tables::STATEMENT, 1, status_t, ysstmti,
         (where_grammar * control, const host_descriptor* tokens, const host_descriptor* semantics,
          void* user_control),
         (control, tokens, semantics, user_control))
KIV_STUB(tables::STATEMENT, 2, status_t, ysrstmt, (task_control_record * owner, where_grammar* control),
         (owner, control))
KIV_STUB(tables::STATEMENT, 3, status_t, ysstmt, (where_grammar * control), (control))
KIV_STUB(tables::STATEMENT, 4, status_t, ysstmte, (where_grammar * control), (control))

// Tokenizer over a token stack.
KIV_STUB(tables::STATEMENT, 5, std::int32_t, yttk, (void* stack, statement_token* token), (stack, token))

// Copies at most room bytes of a name token; answers the name's full length.
KIV_STUB(tables::STATEMENT, 6, std::int32_t, ytoknam,
         (const statement_token* token, char* name, std::int32_t room, std::int32_t option),
         (token, name, room, option))

// The numeric value of a number, date, time, datetime or missing token.
KIV_STUB(tables::STATEMENT, 7, status_t, ytoknum, (const statement_token* token, double* value),
         (token, value))

// Copies a string token's value (any other token: its text); answers its
// length, or -1 when it does not fit.
KIV_STUB(tables::STATEMENT, 8, std::int32_t, ytokstr,
         (const statement_token* token, char* buffer, std::int32_t capacity), (token, buffer, capacity))
KIV_STUB(tables::STATEMENT, 9, status_t, ytrakcp, (task_control_record * owner, void** stack_out),
         (owner, stack_out))
KIV_STUB(tables::STATEMENT, 10, status_t, yttkina, (void* stack, std::int32_t mode), (stack, mode))
KIV_STUB(tables::STATEMENT, 11, status_t, yttksp, (void* stack, std::int32_t option, std::int32_t on),
         (stack, option, on))

// Input of a token stack: pieces pushed between yttpshi and yttpshe are read
// last pushed first.
KIV_STUB(tables::STATEMENT, 12, status_t, yttpshi, (void* stack), (stack))
KIV_STUB(tables::STATEMENT, 13, status_t, yttpsh, (void* stack, const char* text, std::int32_t length),
         (stack, text, length))
KIV_STUB(tables::STATEMENT, 14, status_t, yttpshe, (void* stack), (stack))
KIV_STUB(tables::STATEMENT, 15, status_t, ytrakdp, (void* stack), (stack))

// The next yttk delivers the last token again.
KIV_STUB(tables::STATEMENT, 16, status_t, yttrscn, (void* stack, std::int32_t mode), (stack, mode))

// Option 83 saves the tokenizer options, 82 restores the last saved.
KIV_STUB(tables::STATEMENT, 17, status_t, yttksvf, (void* stack, std::int32_t option), (stack, option))
KIV_STUB(tables::STATEMENT, 18, std::int32_t, yttknx, (void* stack, statement_token* token), (stack, token))

// Command-token stream of the current statement: the current token, and
// advance to the next.
KIV_STUB(tables::STATEMENT, 19, status_t, xncgtok, (command_token * token), (token))
KIV_STUB(tables::STATEMENT, 20, status_t, xncnxcm, (), ())

// Gives back a value that xjsymgc handed out.
KIV_STUB(tables::STATEMENT, 94, status_t, xjsymfr, (void* symbol_tables, char* value), (symbol_tables, value))

// The current statement's symbol anchor.
KIV_STUB(tables::STATEMENT, 276, void*, xtanch, (), ())

// The symbol tables that an owner (task or session record) sees.
KIV_STUB(tables::STATEMENT, 277, void*, yalanch, (void* owner), (owner))

}  // namespace host
