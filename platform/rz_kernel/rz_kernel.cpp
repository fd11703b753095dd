// The stand-in kernel of kernel extensions (see rz_kernel.h).
//
// Every object the kernel hands out is counted in the kernel's state until
// it is released, so that a test sees a pool, lock or resource list that an
// extension forgot. Pools keep a map of their blocks; freeing a block the
// pool does not hold is recorded as an error instead of corrupting memory.
#include "platform/kernel/kernel_io_extension.h"
#include "platform/rz_kernel/rz_kernel.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/statement_tokens.h"
#include "platform/ll_engine.h"
#include "platform/services/tokenizer.h"

namespace platform {

// Runs kernel extensions in an ordinary process: a kernel hands out pools, resource lists, locks,
// converters, locales, tokenizers and parsers behind tables of function pointers. Apart from
// lines, which live in a caller's pool, an object created here gets its release routine and owning
// kernel, is recorded by note_live, and is taken out again by note_gone when released. Calls enter
// through kernel_ops, whose load_extension gives the factories for lines, tokenizers and parsers.
// A parser pulls tokens through the caller's routine and hands actions to the caller's semantics.
// Objects must be released before their kernel goes, since release reaches into its state.
struct kernel_nls_record : rz_nls {
  kernel* owner = nullptr;
};

// The lock guards the live map, the errors, the lock count and the library list while the kernel
// is in use. The live map is keyed by the address of an object's rz_object part, the same address
// its release routine receives.
struct kernel::state {
  mutable std::mutex lock;
  kernel_nls_record nls;
  std::map<const rz_object*, std::string> live;  // object -> what it is
  std::vector<std::string> errors;
  std::int32_t locks_held = 0;
  std::vector<void*> libraries;  // dlopen handles
};

namespace {

// Valid only for a handle that is the base part of a kernel; the cast does not check.
kernel& owner_of(rz_kernel* k) { return *static_cast<kernel*>(k); }

// ---- objects -------------------------------------------------------------

// Each object keeps its kernel so that its release can update the counts.
void note_live(kernel& k, const rz_object* o, const std::string& what) {
  std::lock_guard<std::mutex> g(k.s().lock);
  k.s().live[o] = what;
}
// Release routines call this before delete: the owner is read from the object, and once the memory
// is freed a new object could get the same address and lose its entry.
void note_gone(kernel& k, const rz_object* o) {
  std::lock_guard<std::mutex> g(k.s().lock);
  k.s().live.erase(o);
}

// ---- pools ---------------------------------------------------------------

struct kpool : rz_pool {
  kernel* owner;
  std::string name;
  std::mutex lock;
  // Block address to the size asked for. A free brings only the address, so the amount to take off
  // bytes comes from here.
  std::map<void*, std::size_t> blocks;
  std::size_t bytes = 0;
};

// Counts down the allocation budget shared by all pools of the kernel. With fail_after at 2, two
// calls succeed and leave it at 0, where it stays and refuses; a negative value means no limit.
bool take_allocation(kernel& k) {
  std::lock_guard<std::mutex> g(k.s().lock);
  if (k.fail_after < 0) return true;
  if (k.fail_after == 0) return false;
  --k.fail_after;
  return true;
}

// Answers null for size 0, for a spent budget and when memory runs out. Size 0 is tested first, so
// it uses up none of the budget. Without RZ_POOL_ZERO the bytes are not initialized.
void* pool_allocate(rz_pool* self, std::size_t size, std::uint32_t flags) {
  auto* p = static_cast<kpool*>(self);
  if (size == 0 || !take_allocation(*p->owner)) return nullptr;
  void* b = (flags & RZ_POOL_ZERO) != 0 ? std::calloc(1, size) : std::malloc(size);
  if (b == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(p->lock);
  p->blocks[b] = size;
  p->bytes += size;
  return b;
}

void pool_free(rz_pool* self, void* block) {
  auto* p = static_cast<kpool*>(self);
  if (block == nullptr) return;
  {
    // This scope ends before the kernel's lock is taken below, so the two locks are never held
    // together here.
    std::lock_guard<std::mutex> g(p->lock);
    auto it = p->blocks.find(block);
    if (it != p->blocks.end()) {
      p->bytes -= it->second;
      p->blocks.erase(it);
      std::free(block);
      return;
    }
  }
  // The unknown block is left alone and only noted for leaks(). A second free of a block ends here
  // too, because the first one erased its entry, unless the address was handed out again in
  // between.
  std::lock_guard<std::mutex> g(p->owner->s().lock);
  p->owner->s().errors.push_back("pool " + p->name + ": free of a block it does not hold");
}

// Frees the blocks still in the pool along with it, so pointers into the pool end here. No other
// thread may be using the pool. The cast relies on the object member lying at the start of kpool,
// as do the other release routines.
void pool_release(rz_object* o) {
  auto* p = reinterpret_cast<kpool*>(o);
  for (auto& b : p->blocks) std::free(b.first);
  note_gone(*p->owner, o);
  delete p;
}

// Filled by position, like the other tables here: the order must match the members of the ops
// type.
const rz_pool_ops pool_ops = {&pool_allocate, &pool_free};

// A null name counts as the empty name, both for the refusal test and in the text that leaks()
// reports.
rz_pool* create_pool(rz_kernel* self, const char* name) {
  kernel& k = owner_of(self);
  std::string n = name != nullptr ? name : "";
  if (k.refuse_pools.count(n) != 0) return nullptr;
  auto* p = new kpool();
  p->object.release = &pool_release;
  p->ops = &pool_ops;
  p->owner = &k;
  p->name = n;
  note_live(k, &p->object, "pool " + n);
  return p;
}

// ---- resource lists --------------------------------------------------------

struct klist : rz_resource_list {
  kernel* owner;
  std::vector<rz_object*> objects;
  std::int32_t options[2] = {-1, -1};
};

// Only the latest option and its value are kept; another call overwrites both.
void list_option(rz_resource_list* self, std::int32_t option, std::int32_t value) {
  auto* l = static_cast<klist*>(self);
  l->options[0] = option;
  l->options[1] = value;
}

// Stores the pointer and makes the list responsible for the object's release. The object must not
// be released elsewhere or enlisted twice, or its release routine would run twice.
status_t list_enlist(rz_resource_list* self, rz_object* object) {
  if (object == nullptr) return RZ_UNSUPPORTED;
  static_cast<klist*>(self)->objects.push_back(object);
  return 0;
}

// Ends the list and all it holds through each object's own release routine, whatever the object's
// kind.
void list_release(rz_object* o) {
  auto* l = reinterpret_cast<klist*>(o);
  // Newest first: what was made later may use what was made earlier.
  for (auto it = l->objects.rbegin(); it != l->objects.rend(); ++it) (*it)->release(*it);
  note_gone(*l->owner, o);
  delete l;
}

const rz_resource_list_ops list_ops = {&list_option, &list_enlist};

// Reads only params[0], which must be 3, yet asks for a count of at least 3; otherwise the answer
// is null.
rz_resource_list* create_resource_list(rz_kernel* self, const std::int32_t* params, std::int32_t count) {
  if (params == nullptr || count < 3 || params[0] != 3) return nullptr;
  kernel& k = owner_of(self);
  auto* l = new klist();
  l->object.release = &list_release;
  l->ops = &list_ops;
  l->owner = &k;
  note_live(k, &l->object, "resource list");
  return l;
}

// ---- locks ---------------------------------------------------------------

struct klock : rz_lock {
  kernel* owner;
  // Not recursive: a thread that holds the lock must not take it again, and the same thread must
  // unlock it.
  std::mutex m;
};

// Waits on the object's mutex before touching the kernel's lock. In the other order a waiting
// thread would keep the kernel's lock, which the holder needs in lock_unlock, and neither could go
// on.
status_t lock_lock(rz_lock* self, std::int32_t, std::int32_t) {
  auto* l = static_cast<klock*>(self);
  l->m.lock();
  std::lock_guard<std::mutex> g(l->owner->s().lock);
  ++l->owner->s().locks_held;
  return 0;
}

status_t lock_unlock(rz_lock* self) {
  auto* l = static_cast<klock*>(self);
  {
    // The count goes down while the mutex is still held, so the next holder cannot be counted
    // before this one is taken off.
    std::lock_guard<std::mutex> g(l->owner->s().lock);
    --l->owner->s().locks_held;
  }
  l->m.unlock();
  return 0;
}

// The lock must be free by now: destroying a held mutex is undefined, and locks_held is not
// corrected here.
void lock_release(rz_object* o) {
  auto* l = reinterpret_cast<klock*>(o);
  note_gone(*l->owner, o);
  delete l;
}

const rz_lock_ops lock_ops = {&lock_lock, &lock_unlock};

rz_lock* create_lock(rz_kernel* self) {
  kernel& k = owner_of(self);
  auto* l = new klock();
  l->object.release = &lock_release;
  l->ops = &lock_ops;
  l->owner = &k;
  note_live(k, &l->object, "lock");
  return l;
}

// ---- national-language service -------------------------------------------

struct kconverter : rz_converter {
  kernel* owner;
};

// Answers the number of bytes written, or -1 when a count is negative or the result does not fit.
// Nothing is written in part, and no ending 0 is added.
std::int32_t conv_to_bytes(rz_converter*, const char32_t* text, std::int32_t characters, char* out,
                           std::int32_t room) {
  if (characters < 0 || room < 0) return -1;
  std::string u = to_utf8(std::u32string(text, text + characters));
  if (u.size() > static_cast<std::size_t>(room)) return -1;
  std::memcpy(out, u.data(), u.size());
  return static_cast<std::int32_t>(u.size());
}

// The reverse of conv_to_bytes; here room and the answer count 4-byte characters, while length
// counts bytes.
std::int32_t conv_to_characters(rz_converter*, const char* bytes, std::int32_t length, char32_t* out,
                                 std::int32_t room) {
  if (length < 0 || room < 0) return -1;
  std::u32string t = from_utf8(std::string(bytes, bytes + length));
  if (t.size() > static_cast<std::size_t>(room)) return -1;
  std::memcpy(out, t.data(), t.size() * sizeof(char32_t));
  return static_cast<std::int32_t>(t.size());
}

void converter_release(rz_object* o) {
  auto* c = reinterpret_cast<kconverter*>(o);
  note_gone(*c->owner, o);
  delete c;
}

const rz_converter_ops converter_ops = {&conv_to_bytes, &conv_to_characters};

struct klocale : rz_locale {
  kernel* owner;
};

// en_US numbers: optional sign, digits with an optional decimal point, an
// optional exponent; nothing else around them.
std::int32_t locale_read_number(rz_locale*, const char32_t* text, std::int32_t characters, double* value) {
  // The answer 1 means refused and leaves *value untouched; 0 means read.
  if (text == nullptr || characters <= 0 || characters > 400) return 1;
  std::string b;
  for (std::int32_t i = 0; i < characters; ++i) {
    char32_t c = text[i];
    // Must come before the narrowing to char: U+0130 would otherwise be cut to 0x30 and pass as
    // the digit 0.
    if (c > 0x7F) return 1;
    b.push_back(static_cast<char>(c));
  }
  std::size_t i = 0, n = b.size();
  if (i < n && (b[i] == '+' || b[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && b[i] >= '0' && b[i] <= '9') ++i, ++digits;
  if (i < n && b[i] == '.') {
    ++i;
    while (i < n && b[i] >= '0' && b[i] <= '9') ++i, ++digits;
  }
  // Digits on either side of the point are enough, so "5." and ".5" pass while "." and "+" are
  // refused.
  if (digits == 0) return 1;
  // An exponent needs digits of its own: "-.5e3" gives -500, "1e" and "1e+" are refused.
  if (i < n && (b[i] == 'e' || b[i] == 'E')) {
    ++i;
    if (i < n && (b[i] == '+' || b[i] == '-')) ++i;
    std::size_t e = 0;
    while (i < n && b[i] >= '0' && b[i] <= '9') ++i, ++e;
    if (e == 0) return 1;
  }
  // Whatever is left over refuses the text, so "12 " stops at i = 2 with n = 3. The checks above
  // are narrower than strtod, which would also take leading blanks, hexadecimal and "inf".
  if (i != n) return 1;
  *value = std::strtod(b.c_str(), nullptr);
  return 0;
}

void locale_release(rz_object* o) {
  auto* l = reinterpret_cast<klocale*>(o);
  note_gone(*l->owner, o);
  delete l;
}

const rz_locale_ops locale_ops = {&locale_read_number};

using knls = kernel_nls_record;

// Needs the kernel's conversion setting as well as the pair 27 and 62 in either direction; from 27
// to 27 answers 0.
std::int32_t nls_conversion_needed(rz_nls* self, std::int32_t from, std::int32_t to) {
  auto* n = static_cast<knls*>(self);
  return n->owner->conversion && ((from == 27 && to == 62) || (from == 62 && to == 27)) ? 1 : 0;
}

// Only encoding 62 has a converter. Its creation does not depend on the conversion setting.
rz_converter* nls_create_converter(rz_nls* self, std::int32_t encoding, rz_journal*) {
  auto* n = static_cast<knls*>(self);
  if (encoding != 62) return nullptr;
  auto* c = new kconverter();
  c->object.release = &converter_release;
  c->ops = &converter_ops;
  c->owner = n->owner;
  note_live(*n->owner, &c->object, "converter");
  return c;
}

// The name must be exactly "en_US", compared over length bytes, so it needs no ending 0.
rz_locale* nls_create_locale(rz_nls* self, const char* name, std::int32_t length) {
  auto* n = static_cast<knls*>(self);
  if (name == nullptr || std::string(name, name + length) != "en_US") return nullptr;
  auto* l = new klocale();
  l->object.release = &locale_release;
  l->ops = &locale_ops;
  l->owner = n->owner;
  note_live(*n->owner, &l->object, "locale");
  return l;
}

const rz_nls_ops nls_ops = {&nls_conversion_needed, &nls_create_converter, &nls_create_locale};

// ---- rzstring --------------------------------------------------------------

struct kline : rz_line {
  rz_pool* pool;
};

// Gives the line back to the pool it was made in, so the pool must still exist. A list that got
// the pool before the line keeps to this, as it releases the newest first.
void line_release(rz_object* o) {
  auto* l = reinterpret_cast<kline*>(o);
  l->pool->ops->free(l->pool, l);
}

// Builds the line inside a block of the caller's pool. It therefore shows up among the pool's
// blocks instead of the live objects, and it fails when the pool's allocation does. A null text is
// allowed only with 0 characters.
rz_line* make_line(rz_string_extension*, rz_pool* pool, const char32_t* text, std::int32_t characters) {
  if (pool == nullptr || characters < 0 || (text == nullptr && characters > 0)) return nullptr;
  void* m = pool->ops->allocate(pool, sizeof(kline), RZ_POOL_ZERO);
  if (m == nullptr) return nullptr;
  auto* l = new (m) kline();
  l->object.release = &line_release;
  // The characters are not copied: they must stay in place as long as the line, or a token cut
  // from it, is used.
  l->text = text;
  l->characters = characters;
  l->pool = pool;
  return l;
}

// ---- rzetok and rzeparse ---------------------------------------------------
// The tokenizer reads the lines its line source hands over with the
// statement tokenizer's scanner: a line of 4-byte characters is scanned as
// UTF-8, and each token's text is given back as a stretch of the line's own
// characters. Token types are the WHERE grammar's terminal numbers (0 for
// a token that cannot be read, TK_END at the end of the input). The parser
// runs the statement parser's engine (platform/ll_engine.h) over them.

struct ktokenizer : rz_tokenizer {
  kernel* owner;
  std::string name;
  rz_line_source* source;
  void* user;
  const char32_t* line = nullptr;  // the current line's characters
  std::string utf8;                // the line as UTF-8
  std::vector<std::int32_t> character_at;  // UTF-8 offset -> character index (one past the end too)
  std::size_t position = 0;
  // Once set, further calls answer TK_END without asking the source again, until tok_reset.
  bool ended = false;
  std::string text, value;  // the scanner's strings of the last token
};

// Asks the source for a line and prepares it for scanning. A failing source and a null line both
// count as the end of the input.
bool next_line(ktokenizer* t) {
  std::int32_t flag = 0;
  rz_line* l = nullptr;
  if (t->source(&flag, &l, t->user) != 0 || l == nullptr) {
    t->line = nullptr;
    return false;
  }
  t->line = l->text;
  t->utf8.clear();
  t->character_at.clear();
  // Converts one character at a time to learn how many bytes each takes. For "aé" the UTF-8 has 3
  // bytes and character_at becomes 0, 1, 1, 2.
  for (std::int32_t i = 0; i < l->characters; ++i) {
    std::string c = to_utf8(std::u32string(1, l->text[i]));
    t->utf8 += c;
    t->character_at.insert(t->character_at.end(), c.size(), i);
  }
  // The extra entry lets a token that ends at the end of the line look up its end like any other.
  t->character_at.push_back(l->characters);
  t->position = 0;
  return true;
}

status_t tok_next(rz_tokenizer* self, rz_token* token) {
  auto* t = static_cast<ktokenizer*>(self);
  if (token == nullptr) return RZ_UNSUPPORTED;
  *token = rz_token{};
  for (;;) {
    // A null line means that none is being read: at the start, after a reset, or when the last one
    // is used up.
    if (t->ended || (t->line == nullptr && !next_line(t))) {
      t->ended = true;
      token->type = TK_END;
      return 0;
    }
    statement_token st{};
    std::int32_t cls = scan_token(t->utf8, t->position, st, t->text, t->value);
    // The end of one line is not the end of the input. Empty lines give no token and are passed
    // over by the loop.
    if (cls == TK_END) {
      t->line = nullptr;  // the next call asks the source for another line
      continue;
    }
    // A token the scanner cut inside a character's bytes ends after it.
    while (t->position > 0 && t->position < t->utf8.size() &&
           t->character_at[t->position] == t->character_at[t->position - 1])
      ++t->position;
    const auto begin = static_cast<std::size_t>(st.position);
    const std::int32_t first = t->character_at[begin];
    token->type = cls;
    token->alternate = st.alternate_class;
    token->text = t->line + first;
    // Byte offsets become character counts here. For the "é" of "aé", begin is 1 and position 3,
    // so the length is character_at[3] - character_at[1] = 2 - 1 = 1.
    token->characters = t->character_at[t->position] - first;
    return 0;
  }
}

// A token the scanner could not read is refused.
status_t tok_check(rz_tokenizer*, rz_token* token) { return token != nullptr && token->type == 0 ? 1 : 0; }
status_t tok_finish(rz_tokenizer*, rz_token*) { return 0; }

// Forgets the current line and the end mark but does not rewind the source: the next token comes
// from whatever line the source gives next.
status_t tok_reset(rz_tokenizer* self) {
  auto* t = static_cast<ktokenizer*>(self);
  t->line = nullptr;
  t->ended = false;
  t->position = 0;
  t->utf8.clear();
  t->character_at.clear();
  return 0;
}

void tokenizer_release(rz_object* o) {
  auto* t = reinterpret_cast<ktokenizer*>(o);
  note_gone(*t->owner, o);
  delete t;
}

const rz_tokenizer_ops tokenizer_ops = {&tok_next, &tok_check, &tok_finish, &tok_reset};

struct kparser : rz_parser {
  kernel* owner;
  rz_parser_params params;
  where_grammar grammar;
  std::vector<std::int16_t> stack;
  // The current token. The reader fills it, and the semantic routine gets a pointer to it.
  rz_token look;
};

// Turns its variable arguments into the va_list that the journal's message routine takes. A null
// journal drops the message.
void journal_line(rz_journal* journal, std::int32_t level, const char* format, ...) {
  if (journal == nullptr) return;
  std::va_list values;
  va_start(values, format);
  // The length 0 makes a kernel_journal measure the format up to its ending 0 byte.
  journal->ops->message(journal, level, format, 0, values);
  va_end(values);
}

// The reader of the engine: tokens of the caller's token routine, whose
// failure reads as a token no terminal matches.
struct kparser_reader {
  kparser* p;
  rz_journal* journal;
  // Clears the token first, so that nothing of the previous one stays in fields the token routine
  // does not set.
  void read() {
    p->look = rz_token{};
    if (p->params.tokens(&p->grammar, &p->look) != 0) p->look.type = 0;
  }
  int klass() const { return p->look.type; }
  int alternate() const { return p->look.alternate; }
  // Makes the alternate type the token's type, so that klass() and a later semantic call see the
  // alternate.
  void take_alternate() { p->look.type = p->look.alternate; }
  std::int32_t semantic(const semantic_action& a) { return p->params.semantics(&p->grammar, &p->look, &a); }
  void syntax_error() {
    // The flag makes parser_run answer RZ_PARSE_SYNTAX, even when there is no journal to take the
    // message.
    p->grammar.syntax_error = 1;
    // The end token has no text to quote. Otherwise "%.*s" takes the token's count and 4-byte
    // characters, which need no ending 0.
    if (p->look.type == TK_END)
      journal_line(journal, RZ_LEVEL_ERROR, "ERROR: Syntax error near end of text.");
    else
      journal_line(journal, RZ_LEVEL_ERROR, "ERROR: Syntax error near '%.*s'.", p->look.characters,
                   p->look.text);
  }
};

// 0, the semantic routine's answer that stopped the parse, or
// RZ_PARSE_SYNTAX.
status_t parser_run(rz_parser* self, rz_journal* journal) {
  auto* p = static_cast<kparser*>(self);
  kparser_reader r{p, journal};
  std::int32_t answer = 0;
  status_t st = run_ll_parse(&p->grammar, r, p->stack, &answer);
  // An engine failure comes first, then the semantic routine's answer, and the syntax flag only
  // when both are 0.
  if (st != ST_OK) return st;
  if (answer != 0) return static_cast<status_t>(answer);
  return p->grammar.syntax_error != 0 ? RZ_PARSE_SYNTAX : 0;
}

void parser_release(rz_object* o) {
  auto* p = reinterpret_cast<kparser*>(o);
  note_gone(*p->owner, o);
  delete p;
}

const rz_parser_ops parser_ops = {&parser_run};

// Kept as the second base of the types below, so that the rz_ part, with the object member, stays
// at the front for the cast in extension_release.
struct kextension {
  kernel* owner;
};
struct kstring_ext : rz_string_extension, kextension {};
struct ktoken_ext : rz_token_extension, kextension {};
struct kparse_ext : rz_parse_extension, kextension {};

// One release routine for all extension types; E must be the type that was created, or delete
// would get the wrong type. Tokenizers and parsers keep their own pointer to the kernel and can
// outlive their extension.
template <typename E>
void extension_release(rz_object* o) {
  auto* e = reinterpret_cast<E*>(o);
  note_gone(*e->owner, o);
  delete e;
}

// The source and user pointers are only stored, so both must stay valid while tokens are read.
rz_tokenizer* create_tokenizer(rz_token_extension* self, const char* name, rz_line_source* source, void* user) {
  auto* e = static_cast<ktoken_ext*>(self);
  if (source == nullptr) return nullptr;
  auto* t = new ktokenizer();
  t->object.release = &tokenizer_release;
  t->ops = &tokenizer_ops;
  t->owner = e->owner;
  t->name = name != nullptr ? name : "";
  t->source = source;
  t->user = user;
  note_live(*e->owner, &t->object, "tokenizer " + t->name);
  return t;
}

// Answers null unless the token, semantic and grammar routines are all given.
rz_parser* create_parser(rz_parse_extension* self, const rz_parser_params* params) {
  auto* e = static_cast<kparse_ext*>(self);
  if (params == nullptr || params->tokens == nullptr || params->semantics == nullptr || params->grammar == nullptr)
    return nullptr;
  auto* p = new kparser();
  params->grammar(&p->grammar);
  // Set after the grammar routine has run, so that whatever that routine writes cannot replace the
  // caller's pointer.
  p->grammar.user_control = params->user;
  p->object.release = &parser_release;
  p->ops = &parser_ops;
  p->trace = 0;
  p->owner = e->owner;
  // A copy: the caller's parameter record may go after this call, but what its user pointer refers
  // to may not.
  p->params = *params;
  note_live(*e->owner, &p->object, "parser");
  return p;
}

// Accepts names of 1 to 64 characters. Each load of the three extensions made here creates a new
// object with its own entry in the live map, to be released on its own.
rz_object* load_extension(rz_kernel* self, const char32_t* name, std::int32_t length, rz_journal*) {
  kernel& k = owner_of(self);
  if (name == nullptr || length <= 0 || length > 64) return nullptr;
  std::string n = to_utf8(std::u32string(name, name + length));
  // Tested before the names, so a test can refuse any extension, including one that exists.
  if (k.refuse.count(n) != 0) return nullptr;
  if (n == "rzstring") {
    auto* e = new kstring_ext();
    e->object.release = &extension_release<kstring_ext>;
    e->make_line = &make_line;
    e->owner = &k;
    note_live(k, &e->object, "extension rzstring");
    return &e->object;
  }
  if (n == "rzetok") {
    auto* e = new ktoken_ext();
    e->object.release = &extension_release<ktoken_ext>;
    e->create = &create_tokenizer;
    e->owner = &k;
    note_live(k, &e->object, "extension rzetok");
    return &e->object;
  }
  if (n == "rzeparse") {
    auto* e = new kparse_ext();
    e->object.release = &extension_release<kparse_ext>;
    e->create = &create_parser;
    e->owner = &k;
    note_live(k, &e->object, "extension rzeparse");
    return &e->object;
  }
  // Made elsewhere and passed on as it is; no note_live is done for it here.
  if (n == "rziop") return load_io_extension();
  return nullptr;
}

// ---- the kernel ------------------------------------------------------------

rz_nls* kernel_nls(rz_kernel* self) {
  kernel& k = owner_of(self);
  // The service is part of the kernel's state: it is not counted as a live object, and it goes
  // with the kernel.
  return k.offer_nls ? &k.s().nls : nullptr;
}

[[noreturn]] void kernel_abort(rz_kernel*) { std::abort(); }

const rz_kernel_ops kernel_ops = {&create_resource_list, &create_pool, &load_extension,
                                  &kernel_nls,           &create_lock, &kernel_abort};

}  // namespace

kernel::kernel() : rz_kernel{&kernel_ops}, state_(new state()) {
  state_->nls.ops = &nls_ops;
  // The pointer stays right because a kernel cannot be copied.
  state_->nls.owner = this;
}

// Closes the libraries, after which no entry address from load_library may be called. Objects
// still live are not released.
kernel::~kernel() {
  for (void* l : state_->libraries) dlclose(l);
  delete state_;
}

void* kernel::load_library(const std::string& path, const std::string& entry) {
  // RTLD_NOW resolves the library's symbols at once, so a missing one fails here instead of in a
  // later call. RTLD_LOCAL keeps its symbols from libraries loaded afterwards.
  void* l = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (l == nullptr) return nullptr;
  void* e = dlsym(l, entry.c_str());
  if (e == nullptr) {
    dlclose(l);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(state_->lock);
  // Loading the same library twice adds two entries; the destructor closes each, matching the
  // count dlopen keeps.
  state_->libraries.push_back(l);
  return e;
}

// Lists the recorded errors, then the live objects, then the held locks; an empty answer means
// nothing is outstanding. The errors are copied and not cleared, so a later call reports them
// again.
std::vector<std::string> kernel::leaks() {
  std::lock_guard<std::mutex> g(state_->lock);
  std::vector<std::string> out = state_->errors;
  for (const auto& [object, what] : state_->live) {
    std::string line = "still held: " + what;
    // The prefix tells which entries are pools and may be cast to kpool, so no other kind of
    // object may be recorded with a text that starts with "pool ".
    if (what.rfind("pool ", 0) == 0) {
      const auto* p = reinterpret_cast<const kpool*>(object);
      line += " (" + std::to_string(p->blocks.size()) + " blocks)";
    }
    out.push_back(line);
  }
  if (state_->locks_held != 0) out.push_back("locks held: " + std::to_string(state_->locks_held));
  return out;
}

std::size_t kernel::live_objects() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->live.size();
}

// The sum of the sizes asked for, without the allocator's own overhead. The const_cast is there
// because the pool's mutex must be locked.
std::size_t kernel::pool_bytes(const rz_pool* pool) const {
  auto* p = const_cast<kpool*>(static_cast<const kpool*>(pool));
  std::lock_guard<std::mutex> g(p->lock);
  return p->bytes;
}

std::size_t kernel::pool_blocks(const rz_pool* pool) const {
  auto* p = const_cast<kpool*>(static_cast<const kpool*>(pool));
  std::lock_guard<std::mutex> g(p->lock);
  return p->blocks.size();
}

std::int32_t kernel::locks_held() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->locks_held;
}

}  // namespace platform
