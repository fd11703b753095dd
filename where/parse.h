// The WHERE parse of kivfiltr: the semantic actions and parse stack, the
// grammar record, the parse drivers and the statement entry.
#pragma once

#include "host/statement.h"
#include "host/statement_tokens.h"
#include "host/supervisor_formats.h"
#include "host/where_grammar.h"
#include "where/session.h"

namespace filtr {

// The block the drivers hand to the parser as user control (40 bytes in the
// host's layout): the statement record (or null) and the where_session.
struct user_control {
  std::int32_t* statement;  // word 0: when set, its status word receives 2001 on failure
  void* word1;
  where_session* session;  // word 2
  std::uint32_t rest[7];
};

// A fresh grammar record from the host's default pool, and its release.
where_grammar* yowg();
void release_grammar(where_grammar* g);

// Splits a format token: 0, 1 not a format, 2 a bad number. The name area is
// 32 bytes.
std::int32_t zspltfm(const statement_token* token, char* name, std::int32_t* width, std::int32_t* decimals);

// Session-level forms of the text drivers.
status_t append_text(where_session* s, const char* text, std::int32_t length);
void discard_text(where_session* s);
status_t parse_text(where_session* s, void* file, where_node** tree, std::int32_t kind);
status_t parse_tokens(where_session* s, const host_descriptor* tokens, where_node** tree);

extern "C" {
std::int32_t yowsem(where_grammar* control, statement_token* token, const semantic_action* action);
where_node* yowspsh(where_session* s);
where_node* yowspop(where_session* s);
std::int32_t yowsnot(std::int32_t code);
void yowsprn();

status_t yowprc(where_session* s, std::uint8_t syntax_error);
status_t yowpars(const char* text, std::int32_t length, where_node** tree);
status_t yowrpars(task_control_record* owner, const char* text, std::int32_t length, where_node** tree);
status_t yowprsf(token_routine* tokens, where_node** tree);
status_t yowrprsf(task_control_record* owner, token_routine* tokens, where_node** tree);
void yowprsi();
status_t yowprs(const char* text, std::int32_t length);
status_t yowprst(void* file, where_node** tree, std::int32_t kind);
status_t yowhcmd(void* file);

where_grammar* yswinit(token_routine* tokens, user_control* control);
where_grammar* yswrinit(task_control_record* owner, token_routine* tokens, user_control* control);
status_t yswstmt(where_grammar* control);
void yswterm(where_grammar* control);
status_t yowstds(where_grammar* control, where_node** tree);
status_t yowcusp(token_routine* tokens, where_node** tree);
status_t yowrcusp(task_control_record* owner, token_routine* tokens, where_node** tree);
}

// Statuses of the parse.
constexpr status_t ST_WHERE_NO_TEXT_MEMORY = 0x8001D006;
constexpr status_t ST_WHERE_NOT_CALLABLE = 0x8001D007;
constexpr status_t ST_WHERE_SYNTAX = 0x8001D008;
constexpr status_t ST_WHERE_SPECIAL_STRING = 0x8001D014;
constexpr status_t ST_WHERE_NOTE_NE = 0x0401D015;

}  // namespace filtr
