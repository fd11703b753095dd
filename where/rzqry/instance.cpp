// rzqry instances: creation, reset, destruction and the parse path (the
// line source of the tokenizer and the token routine of the parser).
//
// Everything an instance makes (its pool, lock, parser and tokenizer) is
// registered in its own resource list; destroying the instance frees the
// evaluation work areas to the extension pool and releases that list, which
// takes the instance record (it lies in the instance pool) with it.
#include <cstring>
#include <new>

#include "host/where_grammar.h"
#include "where/rzqry/instance.h"

#include "host/statement_tokens.h"

namespace {

const std::int32_t INSTANCE_LIST[4] = {3, 0, 1, 1};

template <typename T>
bool enlist(rz_resource_list* list, T* object) {
  if (object == nullptr) return false;
  if (list->ops->enlist(list, &object->object) != 0) {
    object->object.release(&object->object);
    return false;
  }
  return true;
}

// The user block of the parse under way, from the parser's control record.
rzqry_user_block* user_of(void* control) {
  auto* g = static_cast<where_grammar*>(control);
  return g == nullptr ? nullptr : static_cast<rzqry_user_block*>(g->user_control);
}

}  // namespace

RZQRYInstance* RZQRYCreate(RZQRYExtension* extension, const rzqry_options* options, rz_journal* journal,
                           const char* name) {
  if (extension == nullptr) return nullptr;
  rz_kernel* kernel = extension->kernel;
  rz_resource_list* list = kernel->ops->create_resource_list(kernel, INSTANCE_LIST, 4);
  if (list == nullptr) return nullptr;
  list->ops->option(list, 0, 1);
  auto fail = [list]() -> RZQRYInstance* {
    list->object.release(&list->object);
    return nullptr;
  };
  rz_pool* pool = kernel->ops->create_pool(kernel, "RZQRY instance pool");
  if (!enlist(list, pool)) return fail();
  void* memory = pool->ops->allocate(pool, sizeof(RZQRYInstance), RZ_POOL_ZERO);
  if (memory == nullptr) return fail();
  auto* in = new (memory) RZQRYInstance{};
  in->resources = list;
  in->pool = pool;

  void* first = pool->ops->allocate(pool, RZQRY_FIRST_BLOCK, 0);
  if (first == nullptr) return fail();
  in->arena = static_cast<rzqry_arena_block*>(first);
  in->arena->previous = nullptr;
  in->arena_free = RZQRY_FIRST_BLOCK - RZQRY_BLOCK_HEADER;

  in->lock = kernel->ops->create_lock(kernel);
  if (!enlist(list, in->lock)) return fail();

  const std::uint32_t option_word = options != nullptr ? options->word : 0;
  in->user.instance = in;
  in->user.pool = pool;
  in->user.journal = journal;
  in->user.string_extension = extension->string_extension;
  in->user.token_trace = (option_word & RZQRY_OPTION_TOKEN_TRACE) != 0 ? 1 : 0;

  const rz_parser_params params{&rzq::RZQRYTokenizer, &rzq::RZQRYSemantics, &rzq::rzqrygrammar, &in->user};
  in->user.parser = extension->parse_extension->create(extension->parse_extension, &params);
  if (!enlist(list, in->user.parser)) return fail();
  in->user.tokenizer = extension->token_extension->create(extension->token_extension, "RZQRY Tokenizer",
                                                          &RZQRYGetLine, &in->user);
  if (!enlist(list, in->user.tokenizer)) return fail();
  if ((option_word & RZQRY_OPTION_PARSER_TRACE) != 0) in->user.parser->trace = 1;

  std::memcpy(in->eye_catcher, "nevo", 4);
  if (name != nullptr) {
    // The copy keeps the terminator: readers take it as a 0-ended string.
    in->name = static_cast<char*>(qjMemDup(name, qjStrLen(name) + 1, pool));
    if (in->name == nullptr) return fail();
  }
  in->destroy = &RZQRYDestroy;
  in->extension = extension;
  in->options = option_word;
  in->collation = options != nullptr ? options->collation : nullptr;
  in->parse = &RZQRYParse;
  in->resolve = &RZQRYResolve;
  in->eval = &RZQRYEval;
  in->root_of = &RZQRYRoot;
  in->reset = &RZQRYReset;
  in->print = &RZQRYPrint;
  in->get = &RZQRYGet;
  in->set = &RZQRYSet;
  in->alloc = &RZQRYAlloc;
  in->new_op = &RZQRYNewOp;
  in->free_op = &RZQRYFreeOp;
  in->and_method = &RZQRYAnd;
  in->make_true = &RZQRYMakeTrue;
  in->truth_of = &RZQRYTruthOf;
  in->collation_slice = -1;
  rzq::EvalWorkInit(in);
  return in;
}

void RZQRYDestroy(RZQRYInstance* instance) {
  if (instance == nullptr) return;
  rzq::EvalWorkTerm(instance);
  rz_resource_list* list = instance->resources;
  list->object.release(&list->object);
}

status_t RZQRYReset(RZQRYInstance* instance) {
  if (instance == nullptr) return 0;
  rzq::arena_reset(instance);
  instance->root = nullptr;
  instance->free_list = nullptr;
  instance->esc = nullptr;
  instance->lock_request = 0;
  rzqry_user_block& u = instance->user;
  if (u.line != nullptr) {
    u.line->object.release(&u.line->object);
    u.line = nullptr;
  }
  u.flag = 0;
  u.end_given = 0;
  u.line_refused = 0;
  u.token = nullptr;
  std::memset(u.cleared, 0, sizeof u.cleared);
  // The parse stack's cells lay in the arena.
  instance->cells = nullptr;
  instance->cursor = nullptr;
  instance->depth = 0;
  instance->capacity = 0;
  return u.tokenizer->ops->reset(u.tokenizer);
}

where_node* RZQRYRoot(RZQRYInstance* instance) {
  if (instance == nullptr) return nullptr;
  return instance->esc != nullptr && instance->root != nullptr ? instance->esc : instance->root;
}

status_t RZQRYParse(RZQRYInstance* instance, const char32_t* text, std::int32_t length, rz_journal* journal) {
  if (instance == nullptr) return RZQRY_NO_MEMORY;
  RZQRYReset(instance);
  if (text == nullptr || length <= 0 || qjMemTNot(U' ', text, length) != 0) return 0;
  rzqry_user_block& u = instance->user;
  u.text = text;
  u.length = length;
  u.journal = journal;
  status_t st = u.parser->ops->run(u.parser, journal);
  // Without its line the parser read an empty text (a CLR request): that is
  // no parse of the caller's text.
  if (st == 0 && u.line_refused != 0) st = RZQRY_NO_MEMORY;
  // A parse that stopped leaves no tree, not the part it had built.
  if (st != 0) instance->root = nullptr;
  if (st == 0 && instance->root != nullptr && (instance->options & RZQRY_OPTION_ESC) != 0) {
    where_node* esc = RZQRYNewOp(instance, WN_ESC);
    if (esc == nullptr) return RZQRY_NO_MEMORY;
    esc->op.count = 2;
    esc->op.child[0] = instance->root;
    // Child 1 is the instance itself; the tree walks know it is no node.
    esc->op.child[1] = reinterpret_cast<where_node*>(instance);
    instance->esc = esc;
  }
  return st;
}

// One line of the whole text on the first call; end of input on the next.
std::int32_t RZQRYGetLine(std::int32_t* flag, rz_line** line, void* user) {
  auto* u = static_cast<rzqry_user_block*>(user);
  if (u == nullptr || flag == nullptr || line == nullptr) return 1;
  if (u->line != nullptr) {
    u->line->object.release(&u->line->object);
    u->line = nullptr;
    u->text = nullptr;
    u->length = 0;
    *flag = 0;
    return 1;
  }
  if (u->text == nullptr) return 1;
  rz_line* l = u->string_extension->make_line(u->string_extension, u->pool, u->text, u->length);
  if (l == nullptr) {
    u->line_refused = 1;
    return 1;
  }
  u->line = l;
  *line = l;
  *flag = 1;
  return 0;
}

namespace rzq {

std::int32_t RZQRYTokenizer(void* control, rz_token* token) {
  rzqry_user_block* u = user_of(control);
  if (u == nullptr || token == nullptr) return 1;
  *token = rz_token{};
  rz_tokenizer* t = u->tokenizer;
  status_t st = t->ops->next(t, token);
  if (st != 0) return static_cast<std::int32_t>(st);
  // The grammar's clause ends with a statement end: the end of the text is
  // read as one before the end of input.
  if (token->type == TK_END && u->end_given == 0) {
    static const char32_t semicolon[] = U";";
    u->end_given = 1;
    *token = rz_token{TK_SEMI, semicolon, 1, 0};
  }
  u->token = token;
  st = t->ops->check(t, token);
  if (st != 0) return static_cast<std::int32_t>(st);
  t->ops->finish(t, token);
  if (u->token_trace != 0)
    rzlMessageToJnl(u->journal, RZ_LEVEL_TRACE, "tok: type %2d \"%.*s\"", 0, token->type, token->characters,
                    token->text);
  return 0;
}

}  // namespace rzq
