// Statement tokens and names of the stand-in host (host/supervisor_tokens.h).
//
// Stand-in host services of kivqis's name utilities and statement parsing
// service (supervisor table 30, slots 432-447; see host/supervisor_tokens.h):
// the data-set rename of item-store members, and the statement-level
// services of the tokenizer (statement boundaries, look-ahead, special
// characters and message thresholds) over the stand-in's token stacks.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "host/block_records.h"
#include "host/display_colours.h"
#include "host/libraries.h"
#include "host/statement_tokens.h"
#include "host/status.h"
#include "host/store_names.h"
#include "host/supervisor_files.h"
#include "host/supervisor_tokens.h"
#include "host/types.h"
#include "host/where_grammar.h"
#include "platform/storage/block_io.h"
#include "platform/host.h"
#include "platform/services/tokenizer.h"

namespace platform {

namespace {

// What the statement services keep per token stack beside the stack itself.
struct statement_extras {
  bool begun = false;           // a token of the current statement was read
  bool ended = false;           // its ";" was read: the token routine answers TK_END
  std::string specials;         // the special characters (at most 16)
  std::int32_t warning = 256;   // message thresholds
  std::int32_t error = 2000;
  statement_token peeked[2]{};  // look-ahead tokens and their texts
  std::string peeked_text[2], peeked_value[2];
};

struct statement_service_state {
  std::mutex lock;
  std::map<const void*, statement_extras> extras;
  void* current_tokenizer = nullptr;
};

statement_extras& extras_of(const void* tokenizer) {
  auto& s = host::current().area<statement_service_state>();
  std::lock_guard<std::mutex> g(s.lock);
  return s.extras[tokenizer];  // map nodes stay where they are
}

token_stack* stack_of(void* tokenizer) { return static_cast<token_stack*>(tokenizer); }

// Reads one token of the stack, honouring a pending rescan.
std::int32_t read_one(token_stack* s) {
  if (s->rescan) {
    s->rescan = false;
  } else {
    scan_token(s->input, s->position, s->last, s->last_text, s->last_value);
  }
  return s->last.token_class;
}

std::int32_t xttk(void* tokenizer, statement_token* token) {
  token_stack* s = stack_of(tokenizer);
  if (s == nullptr || token == nullptr) return 0;
  statement_extras& x = extras_of(tokenizer);
  if (x.ended) {
    *token = statement_token{};
    token->token_class = TK_END;
    token->position = static_cast<std::int32_t>(s->position);
    token->text = "";
    token->value = "";
    return TK_END;
  }
  read_one(s);
  *token = s->last;
  x.begun = true;
  if (token->token_class == TK_SEMI) x.ended = true;
  return token->token_class;
}

// Skips what a statement cut short by an error left unread, then answers
// whether input remains.
std::int32_t xttkst(void* tokenizer, where_grammar*) {
  token_stack* s = stack_of(tokenizer);
  if (s == nullptr) return 0;
  statement_extras& x = extras_of(tokenizer);
  if (x.begun && !x.ended) {
    for (;;) {
      std::int32_t c = read_one(s);
      if (c == TK_SEMI || c == TK_END) break;
    }
  }
  x.begun = false;
  x.ended = false;
  if (s->rescan) return s->last.token_class == TK_END ? 0 : 1;
  std::size_t position = s->position;
  statement_token t{};
  std::string text, value;
  return scan_token(s->input, position, t, text, value) == TK_END ? 0 : 1;
}

// Scans the next `count` tokens without reading them; the last one is left
// in the extras' slot count - 1.
std::int32_t look(void* tokenizer, int count, statement_token* token) {
  token_stack* s = stack_of(tokenizer);
  if (s == nullptr || token == nullptr) return 0;
  statement_extras& x = extras_of(tokenizer);
  std::size_t position = s->position;
  for (int i = 0; i < count; ++i) {
    if (i == 0 && s->rescan) {
      x.peeked_text[0] = s->last_text;
      x.peeked_value[0] = s->last_value;
      x.peeked[0] = s->last;
    } else {
      scan_token(s->input, position, x.peeked[i], x.peeked_text[i], x.peeked_value[i]);
    }
    x.peeked[i].text = x.peeked_text[i].data();
    x.peeked[i].value = x.peeked_value[i].data();
  }
  *token = x.peeked[count - 1];
  return token->token_class;
}

std::int32_t xttknx(void* tokenizer, std::int32_t, where_grammar*, statement_token* token) {
  return look(tokenizer, 1, token);
}

std::int32_t xttkpk(void* tokenizer, statement_token* token) { return look(tokenizer, 2, token); }

std::int32_t xttkqsp(void* tokenizer, std::int32_t option) {
  token_stack* s = stack_of(tokenizer);
  if (s == nullptr) return 0;
  if (option == 32) return s->option32 ? 1 : 0;
  if (option < 0 || option > 31) return 0;
  return static_cast<std::int32_t>((s->options >> option) & 1u);
}

constexpr std::size_t SPECIALS_MAX = 16;

status_t xttkidq(void* tokenizer, char* buffer, std::int32_t capacity, std::int32_t* length) {
  if (tokenizer == nullptr || buffer == nullptr || length == nullptr || capacity < 0) return ST_BAD_ITEM;
  const std::string& sp = extras_of(tokenizer).specials;
  std::size_t n = std::min(sp.size(), static_cast<std::size_t>(capacity));
  std::memcpy(buffer, sp.data(), n);
  *length = static_cast<std::int32_t>(n);
  return ST_OK;
}

status_t xttkids(void* tokenizer, const char* characters, std::int32_t length) {
  if (tokenizer == nullptr || length < 0 || static_cast<std::size_t>(length) > SPECIALS_MAX ||
      (length > 0 && characters == nullptr))
    return ST_BAD_ITEM;
  extras_of(tokenizer).specials.assign(characters == nullptr ? "" : characters, static_cast<std::size_t>(length));
  return ST_OK;
}

status_t xtsctlw(void* tokenizer, std::int32_t value) {
  if (tokenizer == nullptr) return ST_BAD_ITEM;
  extras_of(tokenizer).warning = value;
  return ST_OK;
}

status_t xtsctle(void* tokenizer, std::int32_t value) {
  if (tokenizer == nullptr) return ST_BAD_ITEM;
  extras_of(tokenizer).error = value;
  return ST_OK;
}

std::int32_t xttkthr(void* tokenizer, std::int32_t which) {
  if (tokenizer == nullptr) return 0;
  statement_extras& x = extras_of(tokenizer);
  return which == 0 ? x.warning : x.error;
}

// Ends statement-bounded reading: the caller reads on plainly.
status_t xhqrel(void* tokenizer, std::int32_t, std::int32_t) {
  if (tokenizer == nullptr) return ST_BAD_ITEM;
  statement_extras& x = extras_of(tokenizer);
  x.begun = false;
  x.ended = false;
  return ST_OK;
}

void* xttkcur() {
  auto& s = host::current().area<statement_service_state>();
  std::lock_guard<std::mutex> g(s.lock);
  return s.current_tokenizer;
}

status_t xtoknum(number_token* token, double* value_out) {
  if (token == nullptr || value_out == nullptr || token->text == nullptr || token->length <= 0 ||
      token->length > 64)
    return ST_BAD_ITEM;
  char text[65];
  std::memcpy(text, token->text, static_cast<std::size_t>(token->length));
  text[token->length] = 0;
  // Plain decimal numbers only: no exponents, hexadecimal, infinities or
  // blanks.
  for (int i = 0; i < token->length; ++i)
    if ((text[i] < '0' || text[i] > '9') && text[i] != '.' && text[i] != '-') return ST_BAD_ITEM;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text, &end);
  if (end != text + token->length || errno == ERANGE || !std::isfinite(v)) return ST_BAD_ITEM;
  *value_out = v;
  return ST_OK;
}

// The stand-in's session character set is the native one: nothing to do.
status_t xsfixsym(std::int32_t, std::int32_t, std::int32_t, void*) { return ST_OK; }

installer install_qis_utility_host([](host& h) {
  h.set<::host::xttk_slot>(&xttk);
  h.set<::host::xttkst_slot>(&xttkst);
  h.set<::host::xttknx_slot>(&xttknx);
  h.set<::host::xttkpk_slot>(&xttkpk);
  h.set<::host::xttkqsp_slot>(&xttkqsp);
  h.set<::host::xttkidq_slot>(&xttkidq);
  h.set<::host::xttkids_slot>(&xttkids);
  h.set<::host::xtsctlw_slot>(&xtsctlw);
  h.set<::host::xtsctle_slot>(&xtsctle);
  h.set<::host::xttkthr_slot>(&xttkthr);
  h.set<::host::xhqrel_slot>(&xhqrel);
  h.set<::host::xttkcur_slot>(&xttkcur);
  h.set<::host::xtoknum_slot>(&xtoknum);
  h.set<::host::xsfixsym_slot>(&xsfixsym);
});

}  // namespace

// zname: names under the session's naming rules.
namespace {

bool name_char(unsigned char c) { return std::isalnum(c) != 0 || c == '_'; }

status_t zname(std::int32_t mode, char* text, std::int32_t length) {
  if (text == nullptr || length < 0) return ST_BAD_ITEM;
  if (mode == 4) return ST_OK;
  std::int32_t end = length;
  while (end > 0 && text[end - 1] == ' ') --end;
  for (std::int32_t i = 0; i < end; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (mode == 1 || mode == 2) c = static_cast<unsigned char>(std::toupper(c));
    if (mode != 2 && !name_char(c)) c = '_';
    text[i] = static_cast<char>(c);
  }
  if (mode != 2 && end > 0 && std::isdigit(static_cast<unsigned char>(text[0])) != 0) text[0] = '_';
  if (mode == 1)
    for (std::int32_t i = 8; i < length; ++i) text[i] = ' ';
  if (mode == 3)
    for (std::int32_t i = 32; i < length; ++i) text[i] = ' ';
  return ST_OK;
}

installer install_names([](host& h) { h.set<::host::zname_slot>(&zname); });

}  // namespace

}  // namespace platform
