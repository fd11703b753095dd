// Statement services of the stand-in host (host table 31, host/statement.h):
// command tokens, symbol anchors and symbol values, the statement tokenizer
// and token stacks, and the statement parser engine. The engine and the
// tokenizer's option services are also kivqis's own entries in table 30
// (host/supervisor_tokens.h): one implementation reached by both modules.
//
// Macro variables of the stand-in host (tables 31 and 40) over the host's
// macro-variable table (platform/services/host_functions.h): every owner sees the one
// table of the host. A value handed out by xjsymgc (symbols.cpp) is a copy the caller gives
// back with xjsymfr; copies not given back are reported at the end of a test.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/statement.h"
#include "host/statement_tokens.h"
#include "host/status.h"
#include "host/supervisor_tokens.h"
#include "host/symbols.h"
#include "host/types.h"
#include "platform/host.h"
#include "platform/services/host_functions.h"
#include "platform/ll_engine.h"
#include "platform/messages.h"
#include "platform/services/statement_parser.h"
#include "platform/services/tokenizer.h"
#include "platform/supervisor/supervisor_tasks.h"
#include "runtime/support/plain_text.h"

namespace platform {

namespace {

// Serves statement text to the host's modules, from command tokens and macro value copies to
// tokenizing and parsing. A token stack holds input text that scan_token cuts into classified
// tokens, and the yt routines fill the stack, step through it and convert token values. The parser
// engine pulls tokens through a routine the caller supplies and passes semantic actions to
// another. A parse runs from ysstmti through ysstmt or ysrstmt to ysstmte. The shared state lives
// in areas of the current host, with a lock on the value set and the engine registry.
struct handed_out {
  std::mutex lock;
  std::set<char*> values;
};

// Both anchor calls give the address of the same table, whatever argument yalanch receives.
void* xtanch_impl() { return &host::current().area<macro_variables>(); }
void* yalanch_impl(void*) { return &host::current().area<macro_variables>(); }

status_t xjsymfr_impl(void*, char* value) {
  auto& h = host::current().area<handed_out>();
  std::lock_guard<std::mutex> g(h.lock);
  // The set is consulted before the pointer is touched, so an unknown pointer is refused and not
  // freed.
  if (h.values.erase(value) == 0) return ST_BAD_ITEM;  // not ours, or given back twice
  // This matches new char[], so any copy passed to note_symbol_copy must have been allocated that
  // way.
  delete[] value;
  return 0;
}

// Looks at the current command token without consuming it; xncnxcm moves on. The text pointer
// refers to the stream's own string, so it holds only while that token stays in place. Past the
// last token the call still succeeds and hands out COMMAND_END with empty text.
status_t xncgtok(command_token* out) {
  auto& s = host::current().area<command_stream_state>();
  if (out == nullptr) return ST_BAD_ITEM;
  if (s.position >= s.tokens.size()) {
    *out = command_token{COMMAND_END, 0, "", 0, 0};
    return ST_OK;
  }
  auto& t = s.tokens[s.position];
  *out = command_token{t.kind, t.subkind, t.text.data(), static_cast<std::int32_t>(t.text.size()),
                       static_cast<std::uint8_t>(t.preceded_by_blank)};
  return ST_OK;
}

status_t xncnxcm() {
  auto& s = host::current().area<command_stream_state>();
  // The position stops at the token count, so extra calls at the end do no harm.
  if (s.position < s.tokens.size()) ++s.position;
  return ST_OK;
}

}  // namespace

// Enters a copy in the set that xjsymfr checks and that the leak check counts; a copy not entered
// here cannot be given back.
void note_symbol_copy(char* copy) {
  auto& h = host::current().area<handed_out>();
  std::lock_guard<std::mutex> g(h.lock);
  h.values.insert(copy);
}

namespace {

installer install_macro_variables([](host& h) {
  h.set<::host::xtanch_slot>(&xtanch_impl);
  h.set<::host::yalanch_slot>(&yalanch_impl);
  h.set<::host::xjsymfr_slot>(&xjsymfr_impl);
  h.set<::host::xncgtok_slot>(&xncgtok);
  h.set<::host::xncnxcm_slot>(&xncnxcm);
});

leak_check macro_values([](host& h, std::vector<std::string>& out) {
  auto& s = h.area<handed_out>();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.values.empty()) out.push_back(std::to_string(s.values.size()) + " macro value(s) not given back");
});

}  // namespace

namespace {

const std::map<std::string, std::int32_t>& keywords() {
  // Keys are upper case because scan_token raises a word to upper case before looking it up.
  static const std::map<std::string, std::int32_t> k = {{"ALSO", TK_ALSO},
                                                        {"AND", TK_AND},
                                                        {"BETWEEN", TK_BETWEEN},
                                                        {"CLEAR", TK_CLEAR},
                                                        {"CONTAINS", TK_CONTAINS},
                                                        {"EQ", TK_KW_EQ},
                                                        {"GE", TK_KW_GE},
                                                        {"GT", TK_KW_GT},
                                                        {"IN", TK_IN},
                                                        {"INPUT", TK_INPUT},
                                                        {"IS", TK_IS},
                                                        {"LE", TK_KW_LE},
                                                        {"LIKE", TK_LIKE},
                                                        {"LT", TK_KW_LT},
                                                        {"MISSING", TK_MISSING_KW},
                                                        {"NE", TK_KW_NE},
                                                        {"NOT", TK_NOT},
                                                        {"NOTIN", TK_NOTIN},
                                                        {"NULL", TK_NULL},
                                                        {"OR", TK_OR},
                                                        {"PUT", TK_PUT},
                                                        {"SAME", TK_SAME},
                                                        {"UNDO", TK_UNDO}};
  return k;
}

// The casts matter here: the ctype functions are undefined for negative char values.
bool word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Gives 0 to 15 for a hex digit of either case and -1 for any other character, which lets the
// caller reject the literal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// Days from 1 January 1960 to a civil date.
long days_from_1960(long y, int m, int d) {
  // The year is counted from March, so a leap day falls at its end and January and February belong
  // to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to make the 400-year era round
  // down.
  long era = (y >= 0 ? y : y - 399) / 400;
  long yoe = y - era * 400;
  long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1 January 1960, y becomes 1959, era 4, yoe 359, doy 306 and doe 131427; 584388 + 131427 -
  // 719468 + 3653 is 0, the base day.
  return era * 146097 + doe - 719468 - (-3653);
}

// Reads a one- or two-digit day, a three-letter month and a two- or four-digit year, as in
// 01JAN1960, starting at i. On success i stands just past the year, so a caller can go on with a
// time or check that nothing is left. On failure i may already have moved, while days stays
// untouched.
bool parse_date(const std::string& t, std::size_t& i, double& days) {
  static const char* months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  std::size_t start = i;
  while (i < t.size() && digit(t[i])) ++i;
  if (i == start || i - start > 2 || i + 3 > t.size()) return false;
  int d = std::atoi(t.substr(start, i - start).c_str());
  std::string mon = kiv::upper_ctype(t.substr(i, 3));
  int m = 0;
  for (int k = 0; k < 12; ++k)
    if (mon == months[k]) m = k + 1;
  if (m == 0) return false;
  i += 3;
  std::size_t ys = i;
  while (i < t.size() && digit(t[i])) ++i;
  if (i - ys != 2 && i - ys != 4) return false;
  long y = std::atol(t.substr(ys, i - ys).c_str());
  // Two-digit years 00 to 19 become 2000 to 2019, and 20 to 99 become 1920 to 1999.
  if (i - ys == 2) y += y < 20 ? 2000 : 1900;
  static const int length[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows 29 days in February, so the leap test has to refuse the 29th in other years:
  // 29FEB2000 passes, 29FEB1900 does not.
  if (d < 1 || d > length[m - 1] || (m == 2 && d == 29 && !leap)) return false;
  days = static_cast<double>(days_from_1960(y, m, d));
  return true;
}

// Reads hours and minutes with optional seconds, where only the third field may have a fraction.
// 1:30:15.5 gives 3600 + 1800 + 15.5 = 5415.5. Hours have no upper limit, so 25:00 gives 90000.
bool parse_time(const std::string& t, std::size_t& i, double& seconds) {
  double parts[3] = {0, 0, 0};
  int n = 0;
  for (;;) {
    std::size_t start = i;
    while (i < t.size() && (digit(t[i]) || (n == 2 && t[i] == '.'))) ++i;
    // An empty field fails, which also rejects a trailing colon such as 10:.
    if (i == start) return false;
    parts[n++] = std::strtod(t.substr(start, i - start).c_str(), nullptr);
    if (n == 3 || i >= t.size() || t[i] != ':') break;
    ++i;
  }
  if (n < 2 || parts[1] >= 60 || parts[2] >= 60) return false;
  seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
  return true;
}

}  // namespace

// Cuts the next token from in at pos and returns its class, or 0 for something that forms no
// token. Blanks and NUL characters before it are skipped. text receives the exact source slice and
// value the decoded content. tok points into both strings, so they must outlive it and stay
// unchanged while it is used. Every call short of the end advances pos, so a scanning loop always
// finishes.
std::int32_t scan_token(const std::string& in, std::size_t& pos, statement_token& tok, std::string& text,
                        std::string& value) {
  tok = statement_token{};
  std::size_t start = pos;
  while (pos < in.size() && (std::isspace(static_cast<unsigned char>(in[pos])) || in[pos] == '\0')) ++pos;
  tok.preceded_by_blank = pos > start;
  tok.position = static_cast<std::int32_t>(pos);
  std::size_t begin = pos;
  auto finish = [&](std::int32_t c) {
    text = in.substr(begin, pos - begin);
    // Tokens without decoded content take their text as value. Quoted classes are left out, so
    // that an empty string keeps an empty value and does not receive its own quotes.
    if (value.empty() && c != TK_QS && c != TK_VLIT && c != TK_DATE && c != TK_TIME && c != TK_DATETIME)
      value = text;
    tok.token_class = c;
    tok.text = text.data();
    tok.length = static_cast<std::int32_t>(text.size());
    tok.value = value.data();
    tok.value_length = static_cast<std::int32_t>(value.size());
    return c;
  };
  value.clear();
  if (pos >= in.size()) return finish(TK_END);
  char c = in[pos];
  // Looking past the end yields NUL, which none of the character tests accept, so callers need no
  // bounds check.
  auto peek = [&](std::size_t k) { return pos + k < in.size() ? in[pos + k] : '\0'; };
  if (word_start(c) || (c == '$' && word_start(peek(1)))) {
    bool dollar = c == '$';
    if (dollar) ++pos;
    while (pos < in.size() && word_char(in[pos])) ++pos;
    std::string word = kiv::upper_ctype(in.substr(begin, pos - begin));
    // The dollar sign is not a word character, so MAX$ and MIN$ have to be joined here, before the
    // word is taken as a plain name.
    if (!dollar && (word == "MAX" || word == "MIN") && pos < in.size() && in[pos] == '$') {
      ++pos;
      return finish(word == "MAX" ? TK_MAX : TK_MIN);
    }
    // This test comes before the keyword lookup, so a word with a dot directly after it is TK_FMT
    // even if it spells a keyword. In BEST12.2 the word takes BEST12, and the dot and the 2 are
    // added here.
    if (pos < in.size() && in[pos] == '.') {
      ++pos;
      while (pos < in.size() && digit(in[pos])) ++pos;
      return finish(TK_FMT);
    }
    if (dollar) return finish(TK_FMT);
    auto k = keywords().find(word);
    if (k != keywords().end()) return finish(k->second);
    // These letters stay ordinary names but carry a second class, which the parser can switch to
    // through take_alternate.
    if (word == "C" || word == "L" || word == "R")
      tok.alternate_class = word == "C" ? TK_C : word == "L" ? TK_L : TK_R;
    return finish(TK_NAMEX);
  }
  if (digit(c) || (c == '.' && digit(peek(1)))) {
    bool real = false;
    while (pos < in.size() && digit(in[pos])) ++pos;
    if (pos < in.size() && in[pos] == '.') {
      real = true;
      ++pos;
      while (pos < in.size() && digit(in[pos])) ++pos;
    }
    if (pos < in.size() && (in[pos] == 'e' || in[pos] == 'E')) {
      std::size_t e = pos + 1;
      // The exponent is probed with a separate index and consumed only if a digit follows. 1e5
      // becomes TK_NBR, while in 12e the e is left for the check below, which gives class 0.
      if (e < in.size() && (in[e] == '+' || in[e] == '-')) ++e;
      if (e < in.size() && digit(in[e])) {
        real = true;
        pos = e;
        while (pos < in.size() && digit(in[pos])) ++pos;
      }
    }
    if (pos < in.size() && word_start(in[pos])) {  // 12abc is no number
      while (pos < in.size() && word_char(in[pos])) ++pos;
      return finish(0);
    }
    return finish(real ? TK_NBR : TK_INT);
  }
  if (c == '.') {
    ++pos;
    // A single letter or underscore belongs to the token only when no word character follows: .A
    // is one token, but .AB gives the dot alone and then the name AB.
    if (pos < in.size() && word_start(in[pos]) && !word_char(peek(1))) ++pos;
    return finish(TK_MISSING);
  }
  if (c == '\'' || c == '"') {
    ++pos;
    bool closed = false;
    while (pos < in.size()) {
      if (in[pos] == c) {
        // A doubled quote stands for one quote character and does not end the string, so 'it''s'
        // has the value it's.
        if (peek(1) == c) {
          value += c;
          pos += 2;
          continue;
        }
        ++pos;
        closed = true;
        break;
      }
      value += in[pos++];
    }
    // An unclosed string has by now consumed the rest of the input.
    if (!closed) return finish(0);
    std::size_t suffix = pos;
    while (pos < in.size() && word_char(in[pos])) ++pos;
    // The whole run of word characters touching the closing quote is the suffix, so an unknown one
    // is consumed along with the string and gives class 0.
    std::string s = kiv::upper_ctype(in.substr(suffix, pos - suffix));
    if (s.empty()) return finish(TK_QS);
    if (s == "X") {
      // Hex digits are taken in pairs, so '4142'x becomes the two bytes AB. The value is replaced
      // only once every pair has converted.
      if (value.size() % 2 != 0) return finish(0);
      std::string bytes;
      for (std::size_t i = 0; i < value.size(); i += 2) {
        int hi = hex_value(value[i]), lo = hex_value(value[i + 1]);
        if (hi < 0 || lo < 0) return finish(0);
        bytes += static_cast<char>(hi * 16 + lo);
      }
      value = bytes;
      tok.subkind = STRING_HEX;
      return finish(TK_QS);
    }
    if (s == "N") return finish(TK_VLIT);
    if (s == "D") return finish(TK_DATE);
    if (s == "T") return finish(TK_TIME);
    if (s == "DT") return finish(TK_DATETIME);
    return finish(0);
  }
  // The first match wins, so two-character operators must stand before their one-character
  // beginnings; otherwise <= would be read as < and then =.
  static const struct {
    const char* text;
    std::int32_t cls;
  } ops[] = {{"**", TK_STAR2}, {"||", TK_BAR2},     {"!!", TK_EXCL2},    {"<=", TK_LE},   {"<>", TK_LTGT},
             {">=", TK_GE},    {"^=", TK_CARET_EQ}, {"~=", TK_TILDE_EQ}, {"!", TK_EXCL},  {"&", TK_AMP},
             {"(", TK_LPAREN}, {")", TK_RPAREN},    {"*", TK_STAR},      {"+", TK_PLUS},  {",", TK_COMMA},
             {"-", TK_MINUS},  {"/", TK_SLASH},     {":", TK_COLON},     {";", TK_SEMI},  {"<", TK_LT},
             {"=", TK_EQ},     {">", TK_GT},        {"?", TK_QUESTION},  {"^", TK_CARET}, {"|", TK_BAR},
             {"~", TK_TILDE}};
  for (auto& op : ops) {
    std::size_t n = std::strlen(op.text);
    if (in.compare(pos, n, op.text) == 0) {
      pos += n;
      return finish(op.cls);
    }
  }
  // An unknown character is consumed as well, or the next call would meet it again.
  ++pos;
  return finish(0);
}

namespace {

token_stack* stack_of(void* s) { return static_cast<token_stack*>(s); }

// Returns the next token, or the last one again after yttrscn. The token is a copy, but its text
// and value pointers lead into the stack's strings, so the next real scan invalidates them.
std::int32_t yttk(void* handle, statement_token* token) {
  token_stack* s = stack_of(handle);
  if (s == nullptr || token == nullptr) return 0;
  if (!s->rescan) {
    scan_token(s->input, s->position, s->last, s->last_text, s->last_value);
  } else {
    // The request is used up here, so the call after this one scans on.
    s->rescan = false;
  }
  *token = s->last;
  return token->token_class;
}

std::int32_t ytoknam(const statement_token* token, char* name, std::int32_t room, std::int32_t) {
  if (token == nullptr || name == nullptr || room < 0) return -1;
  std::int32_t n = token->value_length;
  std::memcpy(name, token->value, static_cast<std::size_t>(n < room ? n : room));
  // The full length is returned even when fewer bytes were copied: with 12 bytes and room for 8,
  // the caller gets 8 bytes and the result 12, which reveals the cut. No terminator is written.
  return n;
}

// Converts a token by its class: numbers as they are, dates to days from 1960, times to seconds
// and datetimes to seconds from the start of 1960. Anything left over after the literal makes it
// ST_BAD_ITEM.
status_t ytoknum(const statement_token* token, double* value) {
  if (token == nullptr || value == nullptr) return ST_BAD_ITEM;
  std::string v(token->value, token->value_length);
  std::size_t i = 0;
  switch (token->token_class) {
    case TK_INT:
    case TK_NBR: {
      char* end = nullptr;
      double d = std::strtod(v.c_str(), &end);
      // The finite test refuses literals too large for a double, which strtod turns into infinity.
      if (end == v.c_str() || *end != '\0' || !std::isfinite(d)) return ST_BAD_ITEM;
      *value = d;
      return ST_OK;
    }
    case TK_DATE: {
      double d;
      if (!parse_date(v, i, d) || i != v.size()) return ST_BAD_ITEM;
      *value = d;
      return ST_OK;
    }
    case TK_TIME: {
      double t;
      if (!parse_time(v, i, t) || i != v.size()) return ST_BAD_ITEM;
      *value = t;
      return ST_OK;
    }
    case TK_DATETIME: {
      double d, t = 0;
      if (!parse_date(v, i, d)) return ST_BAD_ITEM;
      // The time part is optional and counts as midnight when absent. 02JAN1960:1:00 gives 1 *
      // 86400 + 3600 = 90000.
      if (i < v.size()) {
        if (v[i] != ':') return ST_BAD_ITEM;
        ++i;
        if (!parse_time(v, i, t) || i != v.size()) return ST_BAD_ITEM;
      }
      *value = d * 86400 + t;
      return ST_OK;
    }
    case TK_MISSING: {
      // Missing codes: 1 "._", 2 ".", 3-28 ".A" to ".Z"; the value's high
      // word is 0xFFFF0000 with the code's negation in its second byte.
      int code = 2;
      if (v.size() == 2) {
        char c = static_cast<char>(std::toupper(static_cast<unsigned char>(v[1])));
        code = c == '_' ? 1 : c - 'A' + 3;
      }
      // For .A the code is 3, 256 - 3 is 0xFD, and the high word becomes 0xFFFFFD00 over a zero
      // low word. The result is a NaN, so its bits have to be copied, not converted.
      std::uint64_t bits = static_cast<std::uint64_t>(0xFFFF0000u | ((256u - code) << 8)) << 32;
      std::memcpy(value, &bits, sizeof bits);
      return ST_OK;
    }
    default:
      return ST_BAD_ITEM;
  }
}

std::int32_t ytokstr(const statement_token* token, char* buffer, std::int32_t capacity) {
  // A string's value; any other token's text.
  if (token == nullptr || buffer == nullptr) return -1;
  // Unlike ytoknam, this refuses a value that does not fit and copies nothing.
  if (token->value_length > capacity) return -1;
  std::memcpy(buffer, token->value, static_cast<std::size_t>(token->value_length));
  return token->value_length;
}

// The caller owns the new stack and ends it with ytrakdp.
status_t ytrakcp(task_control_record* owner, void** out) {
  if (out == nullptr) return ST_BAD_ITEM;
  auto* s = new token_stack();
  s->owner = owner;
  *out = s;
  return ST_OK;
}

// Empties the input and drops a pending rescan, but keeps the options and whether the input is
// open.
status_t yttkina(void* handle, std::int32_t) {
  token_stack* s = stack_of(handle);
  if (s == nullptr) return ST_BAD_ITEM;
  s->input.clear();
  s->position = 0;
  s->rescan = false;
  return ST_OK;
}

status_t yttksp(void* handle, std::int32_t option, std::int32_t on) {
  token_stack* s = stack_of(handle);
  if (s == nullptr) return ST_BAD_ITEM;
  // Options 0 to 31 are bits of one word, so option 5 is 0x20. Option 32 has its own flag because
  // shifting a 32-bit value by 32 is undefined. Other numbers are accepted without effect.
  if (option == 32) {
    s->option32 = on != 0;
  } else if (option >= 0 && option < 32) {
    if (on != 0)
      s->options |= 1u << option;
    else
      s->options &= ~(1u << option);
  }
  return ST_OK;
}

status_t yttpshi(void* handle) {
  token_stack* s = stack_of(handle);
  if (s == nullptr) return ST_BAD_ITEM;
  s->input_open = true;
  return ST_OK;
}

// Text is accepted only between yttpshi and yttpshe.
status_t yttpsh(void* handle, const char* text, std::int32_t length) {
  token_stack* s = stack_of(handle);
  if (s == nullptr || !s->input_open || length < 0 || (text == nullptr && length > 0)) return ST_BAD_ITEM;
  // Insertion is at the read position, so new text is read before what was still waiting, and of
  // two pushes in a row the later is read first.
  s->input.insert(s->position, text, static_cast<std::size_t>(length));
  return ST_OK;
}

status_t yttpshe(void* handle) {
  token_stack* s = stack_of(handle);
  if (s == nullptr) return ST_BAD_ITEM;
  s->input_open = false;
  return ST_OK;
}

// Deleting a null handle does nothing. Tokens handed out earlier lose their text with the stack.
status_t ytrakdp(void* handle) {
  delete stack_of(handle);
  return ST_OK;
}

status_t yttrscn(void* handle, std::int32_t) {
  token_stack* s = stack_of(handle);
  if (s == nullptr) return ST_BAD_ITEM;
  // Only the last token is kept, so repeated calls before the next read still bring back just one.
  s->rescan = true;
  return ST_OK;
}

status_t yttksvf(void* handle, std::int32_t option) {
  token_stack* s = stack_of(handle);
  if (s == nullptr) return ST_BAD_ITEM;
  // Option 83 saves the current options and 82 restores the latest save, so pairs may nest.
  // Restoring with nothing saved changes nothing and still succeeds.
  if (option == 83) {
    s->saved_options.push_back({s->options, s->option32});
  } else if (option == 82 && !s->saved_options.empty()) {
    s->options = s->saved_options.back().first;
    s->option32 = s->saved_options.back().second;
    s->saved_options.pop_back();
  }
  return ST_OK;
}

std::int32_t yttknx(void* handle, statement_token* token) { return yttk(handle, token); }

installer install_tokenizer([](host& h) {
  h.set<::host::yttk_slot>(&yttk);
  h.set<::host::ytoknam_slot>(&ytoknam);
  h.set<::host::ytoknum_slot>(&ytoknum);
  h.set<::host::ytokstr_slot>(&ytokstr);
  h.set<::host::ytrakcp_slot>(&ytrakcp);
  h.set<::host::yttkina_slot>(&yttkina);
  h.set<::host::yttksp_slot>(&yttksp);
  h.set<::host::yttpshi_slot>(&yttpshi);
  h.set<::host::yttpsh_slot>(&yttpsh);
  h.set<::host::yttpshe_slot>(&yttpshe);
  h.set<::host::ytrakdp_slot>(&ytrakdp);
  h.set<::host::yttrscn_slot>(&yttrscn);
  h.set<::host::yttksvf_slot>(&yttksvf);
  h.set<::host::yttknx_slot>(&yttknx);
  // kivqis's own entries to the same tokenizer services.
  h.set<::host::xttksvf_slot>(&yttksvf);
  h.set<::host::xttksp_slot>(&yttksp);
});

}  // namespace

namespace {

struct engine_state {
  // Both descriptors are borrowed and consulted while the parse runs, so they must stay valid
  // until it is over.
  const host_descriptor* tokens = nullptr;
  const host_descriptor* semantics = nullptr;
  statement_token look{};
  std::vector<std::int16_t> stack;
};

// Engines of parses under way, by record: a parse that a step end cuts
// short leaves its engine here until the host ends.
struct engine_registry {
  std::mutex lock;
  std::map<const where_grammar*, std::unique_ptr<engine_state>> engines;
};

// Finds or creates the engine for a grammar record. With fresh set, an engine left by an earlier
// parse on the same record is destroyed and replaced. The lock covers the lookup only, not later
// use of the returned engine.
engine_state* engine_of(where_grammar* g, bool fresh) {
  auto& r = host::current().area<engine_registry>();
  std::lock_guard<std::mutex> lk(r.lock);
  auto& e = r.engines[g];
  if (fresh || !e) e = std::make_unique<engine_state>();
  return e.get();
}

void read_token(engine_state* e, where_grammar* g) {
  // Clearing first keeps an alternate class of the previous token from showing up in this one.
  e->look = statement_token{};
  auto f = reinterpret_cast<token_routine*>(e->tokens->function);
  std::int32_t c = f(g->tokenizer, &e->look);
  // The routine's return value decides the class, whatever it stored in the token.
  e->look.token_class = c;
}

std::string terminal_name(const where_grammar* g, int t) {
  // Terminals count from 1, so class 0, which the scanner gives for unreadable input, is shown as
  // a question mark.
  if (t < 1 || t > g->terminal_count) return "?";
  const std::uint8_t* names = grammar_table_of<std::uint8_t>(g, GT_SYMTBL);
  const std::uint8_t* name = names + grammar_table_of<std::int16_t>(g, GT_SYMNDX)[t - 1];
  // The first byte of a name is its length, and the characters follow it.
  return std::string(reinterpret_cast<const char*>(name + 1), name[0]);
}

void syntax_error(where_grammar* g, engine_state* e) {
  g->syntax_error = 1;
  std::string near = e->look.token_class == TK_END ? std::string("end of text")
                                                   : "'" + std::string(e->look.text, e->look.length) + "'";
  write_line(host::current(), 0,
             "ERROR: Syntax error at position " + std::to_string(e->look.position) + " near " + near + " (" +
                 terminal_name(g, e->look.token_class) + ").");
}

// Prepares a record for parsing and clears the error and flags of an earlier run. It must come
// before ysstmt or ysrstmt, which take the engine from the record.
status_t ysstmti(where_grammar* g, const host_descriptor* tokens, const host_descriptor* semantics,
                 void* user) {
  if (g == nullptr || tokens == nullptr || semantics == nullptr) return ST_BAD_ITEM;
  auto* e = engine_of(g, true);
  e->tokens = tokens;
  e->semantics = semantics;
  g->engine = e;
  g->user_control = user;
  g->syntax_error = 0;
  g->parse_flags = 0;
  return ST_OK;
}

// The statement parser's reader: tokens of the host tokenizer.
struct statement_reader {
  where_grammar* g;
  engine_state* e;
  semantic_routine* routine;
  void read() { read_token(e, g); }
  int klass() const { return e->look.token_class; }
  int alternate() const { return e->look.alternate_class; }
  void take_alternate() { e->look.token_class = e->look.alternate_class; }
  std::int32_t semantic(const semantic_action& a) { return routine(g, &e->look, &a); }
  // The qualified name is needed, because inside the struct the plain name finds this member.
  void syntax_error() { platform::syntax_error(g, e); }
};

status_t run(where_grammar* g) {
  auto* e = static_cast<engine_state*>(g->engine);
  // After ysstmte the engine pointer is null, so a further run is refused until ysstmti is called
  // again.
  if (e == nullptr) return ST_BAD_ITEM;
  statement_reader r{g, e, reinterpret_cast<semantic_routine*>(e->semantics->function)};
  return run_ll_parse(g, r, e->stack);
}

status_t ysrstmt(task_control_record*, where_grammar* g) { return g == nullptr ? ST_BAD_ITEM : run(g); }
status_t ysstmt(where_grammar* g) { return g == nullptr ? ST_BAD_ITEM : run(g); }

status_t ysstmte(where_grammar* g) {
  if (g == nullptr) return ST_BAD_ITEM;
  auto& r = host::current().area<engine_registry>();
  std::lock_guard<std::mutex> lk(r.lock);
  r.engines.erase(g);
  // Erasing the entry destroyed the engine, so the record must not keep pointing to it.
  g->engine = nullptr;
  return ST_OK;
}

installer install_statement_parser([](host& h) {
  h.set<::host::ysstmti_slot>(&ysstmti);
  h.set<::host::ysrstmt_slot>(&ysrstmt);
  h.set<::host::ysstmt_slot>(&ysstmt);
  h.set<::host::ysstmte_slot>(&ysstmte);
  // kivqis's own entries to the same engine.
  h.set<::host::xsstmti_slot>(&ysstmti);
  h.set<::host::xsstmt_slot>(&ysstmt);
  h.set<::host::xsstmte_slot>(&ysstmte);
});

}  // namespace

}  // namespace platform
