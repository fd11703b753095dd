// Supervisor, host table 30: statement tokens and names. The host's
// statement tokenizer as kivqis drives it, numbers read from tokens, symbol
// names translated into the session's character set and names normalised
// under the session's naming rules.
#pragma once

#include <cstdint>

#include "host/display_colours.h"
#include "host/statement_tokens.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"
#include "host/where_grammar.h"

namespace host {

// Translate count symbol names of a grammar record into the session's
// character set, in place.
KIV_STUB(tables::SUPERVISOR, 100, status_t, xsfixsym,
         (std::int32_t kind, std::int32_t count, std::int32_t size, void* record),
         (kind, count, size, record))

// Normalises a blank-padded name in place under a naming rule: 1 the short
// upper-case rule (8 characters), 2 upper case, 3 the long rule (letters,
// digits and "_", not starting with a digit), 4 any name.
KIV_STUB(tables::SUPERVISOR, 193, status_t, zname, (std::int32_t mode, char* text, std::int32_t length),
         (mode, text, length))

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

// Save (83) and restore (82) of the tokenizer's options, and one option set
// or cleared: kivqis's own entries to the services its statement parsing
// drives (the WHERE module reaches the same services through table 31).
KIV_STUB(tables::SUPERVISOR, 445, status_t, xttksvf, (void* tokenizer, std::int32_t option), (tokenizer, option))
KIV_STUB(tables::SUPERVISOR, 446, status_t, xttksp, (void* tokenizer, std::int32_t option, std::int32_t on),
         (tokenizer, option, on))

// The statement parser engine as kivqis starts, runs and ends it over a
// grammar record.
KIV_STUB(tables::SUPERVISOR, 450, status_t, xsstmti,
         (where_grammar * control, const host_descriptor* tokens, const host_descriptor* semantics,
          void* user_control),
         (control, tokens, semantics, user_control))
KIV_STUB(tables::SUPERVISOR, 451, status_t, xsstmt, (where_grammar * control), (control))
KIV_STUB(tables::SUPERVISOR, 452, status_t, xsstmte, (where_grammar * control), (control))

// Reads the token's number text as a double; nonzero when the text is not a
// number.
KIV_STUB(tables::SUPERVISOR, 464, status_t, xtoknum, (number_token * token, double* value_out),
         (token, value_out))

}  // namespace host
