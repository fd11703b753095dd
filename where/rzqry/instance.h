// The rzqry extension record, the instance record and the instance
// interface. An extension is made by the entry rzqry(kernel, journal); it
// creates instances, each of which holds one WHERE tree in its own node
// memory (an arena of 2 KB blocks from the instance pool and a free list),
// and a lock-free list of evaluation work areas so that the tree can be
// evaluated on many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/rz_kernel.h"
#include "host/where_node.h"
#include "where/rzqry/support.h"

struct RZQRYExtension;
struct RZQRYInstance;
struct where_grammar;
struct semantic_action;
namespace filtr {
struct opt_context;
}

// Option word bits.
constexpr std::uint32_t RZQRY_OPTION_ESC = 2;          // wrap each parsed tree in an ESC node
constexpr std::uint32_t RZQRY_OPTION_TOKEN_TRACE = 4;  // one journal line per token
constexpr std::uint32_t RZQRY_OPTION_PARSER_TRACE = 8; // the parser engine traces

// Statuses of the instance interface.
constexpr status_t RZQRY_FUNCTION_FAILED = 1;    // a function call could not be bound
constexpr status_t RZQRY_TRUNCATED_NUMERIC = 2;  // a truncated comparison over numbers (resolution stops)
constexpr status_t RZQRY_NUMERIC_REQUIRED = 3;
constexpr status_t RZQRY_CHARACTER_REQUIRED = 4;
constexpr status_t RZQRY_MIXED_TYPES = 5;
constexpr status_t RZQRY_NO_MEMORY = 6;
constexpr status_t RZQRY_INTERNAL_ERROR = 7;  // the optimiser met a tree it cannot rewrite
constexpr status_t RZQRY_NO_NAME_CALLBACK = 8;
// Deepest parse stack a clause may build: a clause nested deeper is
// refused as a syntax error (the semantic routine answers 1, with the line
// "yowsem: WHERE clause nested too deeply." in the journal). Some 500
// levels of parentheses or prefix operators; what stays below it is safe
// for the recursive walks of resolution, optimiser and evaluation. Operator
// chains, which deepen the tree with a flat parse stack, are bounded by the
// same refusal (filtr::SEM_MAX_TREE_DEPTH levels).
constexpr std::int32_t RZQRY_MAX_DEPTH = 1000;

// The caller's name callback: binds a NAME leaf (length attribute, value
// length, record offset, variable number, indirection, accessor) or turns it
// into a literal; answers 0 or a status that stops the resolution.
using rzqry_name_callback = status_t(void* user, where_node* leaf, rz_journal* journal);

// A collating service: compare answers below, at or above 0 as the first
// text orders before, with or after the second (lengths in characters).
struct rzqry_collation {
  std::int32_t (*compare)(rzqry_collation* self, const char32_t* a, std::int32_t a_length, const char32_t* b,
                          std::int32_t b_length, std::int32_t flag);
};

// The two option words of an instance: the option bits and the collating
// service that orders texts (null for character order).
struct rzqry_options {
  std::uint32_t word;
  void* collation;
};

using rzqry_version = status_t(RZQRYExtension*, std::int32_t*, std::int32_t*, std::int32_t*);

struct RZQRYExtension {
  void* unused1[3];
  rzqry_version* get_required_version;
  rzqry_version* get_version;
  void* unused2;
  void (*real_destroy)(RZQRYExtension*);
  void* unused3[2];
  RZQRYInstance* (*create)(RZQRYExtension*, const rzqry_options* options, rz_journal*, const char* name);
  rz_kernel* kernel;
  rz_pool* pool;
  rz_resource_list* resources;
  rz_nls* nls;              // may be null
  rz_converter* converter;  // only when conversion between encodings 27 and 62 is needed
  rz_parse_extension* parse_extension;
  rz_token_extension* token_extension;
  rz_string_extension* string_extension;
  rz_locale* locale;
};

// One free evaluation work area links to the next through its first word.
struct EvalWorkArea {
  std::uintptr_t link;
};

// The parser user block: what the callbacks of the parse need.
struct rzqry_user_block {
  RZQRYInstance* instance;
  rz_pool* pool;
  rz_journal* journal;  // of the parse under way
  rz_token* token;      // current token
  std::uint8_t flag;    // a line is outstanding with the tokenizer
  const char32_t* text;
  std::int32_t length;  // characters
  std::uint8_t cleared[16];
  std::uint8_t token_trace;
  rz_parser* parser;
  rz_tokenizer* tokenizer;
  rz_string_extension* string_extension;
  rz_line* line;  // the line handed to the tokenizer
  std::uint8_t end_given;  // the statement end that closes the text was handed to the parser
  std::uint8_t line_refused;  // the pool refused the line object: the parse saw no text
};

// Header of an arena block: the previous block (0 for the first one).
struct rzqry_arena_block {
  rzqry_arena_block* previous;
};
constexpr std::int32_t RZQRY_FIRST_BLOCK = 2048;
constexpr std::int32_t RZQRY_BLOCK = 2040;
constexpr std::int32_t RZQRY_BLOCK_HEADER = 8;

struct RZQRYInstance {
  char eye_catcher[4];  // "nevo"
  char* name;           // 0-ended copy of the caller's name, or null
  void (*destroy)(RZQRYInstance*);
  std::uint8_t lock_request;  // evaluations hold the instance lock
  rz_lock* lock;
  // Methods, in slot order.
  status_t (*parse)(RZQRYInstance*, const char32_t*, std::int32_t, rz_journal*);
  where_node* (*root_of)(RZQRYInstance*);
  status_t (*resolve)(RZQRYInstance*, rz_journal*, rzqry_name_callback*, void*);
  std::int32_t (*eval)(RZQRYInstance*, const void*, where_node*, where_node*);
  status_t (*reset)(RZQRYInstance*);
  void (*print)(RZQRYInstance*, rz_journal*);
  where_node* (*get)(RZQRYInstance*, const where_node*, std::int32_t);
  where_node* (*set)(RZQRYInstance*, where_node*, std::int32_t, where_node*);
  void* (*alloc)(RZQRYInstance*, std::int32_t);
  where_node* (*new_op)(RZQRYInstance*, std::int32_t);
  void* empty_slot;
  void (*free_op)(RZQRYInstance*, where_node*);
  status_t (*and_method)(RZQRYInstance*, RZQRYInstance*);
  void (*make_true)(RZQRYInstance*, where_node*);
  std::int32_t (*truth_of)(RZQRYInstance*);
  RZQRYExtension* extension;
  std::uint32_t options;
  void* collation;  // second option word: orders texts (null: character order)
  rz_pool* pool;
  rz_resource_list* resources;
  where_node* root;
  where_node* esc;
  rz_stack_head work_list;   // free EvalWorkAreas
  std::int32_t work_size;    // bytes of one area: 0 or a multiple of 4096
  std::int32_t work_needed;  // bytes the tree's slices take
  // With a collating service: the offset in the work area of room for
  // aligned copies of the two longest texts the tree compares (the service
  // reads whole characters, and record texts need not be aligned); -1 none.
  std::int32_t collation_slice;
  rzqry_user_block user;
  // Parse stack.
  where_node** cells;
  where_node** cursor;
  std::int16_t depth;
  std::int16_t capacity;
  where_node* free_list;  // linked through the continuation word
  rzqry_arena_block* arena;
  std::int32_t arena_free;
};

// The extension entry, its published routines and the instance interface.
KIV_EXPORT RZQRYExtension* rzqry(rz_kernel* kernel, rz_journal* journal);
KIV_EXPORT status_t RZQRYGetReqVersion(RZQRYExtension* extension, std::int32_t* major, std::int32_t* minor,
                                       std::int32_t* patch);
KIV_EXPORT status_t RZQRYGetVersion(RZQRYExtension* extension, std::int32_t* major, std::int32_t* minor,
                                    std::int32_t* patch);
KIV_EXPORT void RZQRYRealDestroy(RZQRYExtension* extension);
KIV_EXPORT RZQRYInstance* RZQRYCreate(RZQRYExtension* extension, const rzqry_options* options,
                                      rz_journal* journal, const char* name);
KIV_EXPORT void RZQRYDestroy(RZQRYInstance* instance);
KIV_EXPORT status_t RZQRYReset(RZQRYInstance* instance);
KIV_EXPORT where_node* RZQRYRoot(RZQRYInstance* instance);
KIV_EXPORT status_t RZQRYParse(RZQRYInstance* instance, const char32_t* text, std::int32_t length,
                               rz_journal* journal);
KIV_EXPORT std::int32_t RZQRYGetLine(std::int32_t* flag, rz_line** line, void* user);
KIV_EXPORT void RZQRYPrint(RZQRYInstance* instance, rz_journal* journal);
KIV_EXPORT void RZQRYPrintSubtree(RZQRYInstance* instance, rz_journal* journal, const where_node* node);

// Node memory.
KIV_EXPORT where_node* RZQRYNewOp(RZQRYInstance* instance, std::int32_t type);
KIV_EXPORT void RZQRYFreeOp(RZQRYInstance* instance, where_node* node);
KIV_EXPORT where_node* RZQRYGet(RZQRYInstance* instance, const where_node* node, std::int32_t i);
// Answers the node, or null when node memory refused a continuation node.
KIV_EXPORT where_node* RZQRYSet(RZQRYInstance* instance, where_node* node, std::int32_t i, where_node* child);
KIV_EXPORT void* RZQRYAlloc(RZQRYInstance* instance, std::int32_t size);
// Resolves the root against the caller's variables, optimises it and sets
// the work size; the status of the first step that failed.
KIV_EXPORT status_t RZQRYResolve(RZQRYInstance* instance, rz_journal* journal, rzqry_name_callback* callback,
                                 void* user);
// Evaluates the tree (null: the root) against one record: 1 true, 0 false.
// Without a work area (the pool refuses one) the answer is 0 and the result
// is not written: a caller that tests the truth never takes that for a
// match. Any number of threads may evaluate one resolved instance at once.
KIV_EXPORT std::int32_t RZQRYEval(RZQRYInstance* instance, const void* record, where_node* result,
                                  where_node* tree);
// Optimises the root (Resolve runs it); RZQRY_INTERNAL_ERROR leaves the
// root as it was.
KIV_EXPORT status_t RZQRYTran(RZQRYInstance* instance, rz_journal* journal);
// The AND of two instances' trees, the literal true in place of a node, and
// the truth value of the root (1, 0 or 2 for unknown).
KIV_EXPORT status_t RZQRYAnd(RZQRYInstance* instance, RZQRYInstance* other);
KIV_EXPORT void RZQRYMakeTrue(RZQRYInstance* instance, where_node* node);
KIV_EXPORT std::int32_t RZQRYTruthOf(RZQRYInstance* instance);
// Deep copy and tree free over the instance's nodes. Child 1 of an ESC node
// is the instance, never a node: it is neither followed nor freed.
KIV_EXPORT where_node* CopyTree(const where_node* node, RZQRYInstance* instance);
KIV_EXPORT void FreeTree(where_node** node, RZQRYInstance* instance);

namespace rzq {

// Fills the parser's grammar record: the WHERE tables, names in 4-byte
// characters (name width code 2).
void rzqrygrammar(where_grammar* record);

// Semantic routine handed to the parser: 0, 1 (refused) or 6 (no memory).
std::int32_t RZQRYSemantics(where_grammar* control, rz_token* token, const semantic_action* action);

// Token routine handed to the parser.
std::int32_t RZQRYTokenizer(void* control, rz_token* token);

// Evaluation work areas.
void EvalWorkInit(RZQRYInstance* instance);
EvalWorkArea* EvalWorkAlloc(RZQRYInstance* instance);
void EvalWorkFree(RZQRYInstance* instance, EvalWorkArea* area);
void EvalWorkClear(RZQRYInstance* instance);
void EvalWorkTerm(RZQRYInstance* instance);

// Sets the work size from the bytes needed (a multiple of 4096); pooled
// areas of another size are freed.
void size_work_areas(RZQRYInstance* instance, std::int32_t needed);

// The optimiser's view of the instance's node memory: unknown truth 2,
// names compared with case, LITN 0 and 1 truth-valued, 4-byte characters
// in the instance's text order, AND and OR children ordered by cost.
filtr::opt_context instance_context(RZQRYInstance* instance);

// Character i of a text of 4-byte characters that need not be aligned.
inline char32_t character_at(const char* text, std::int32_t i) {
  char32_t c;
  std::memcpy(&c, text + 4 * static_cast<std::ptrdiff_t>(i), sizeof c);
  return c;
}

// Order of two texts of 4-byte characters (lengths in bytes) in the
// instance: below, at or above 0. Its collating service when it has one,
// else signed character codes, the shorter text padded with blanks.
// Unaligned texts are handed to the service as copies: in scratch (4-byte
// aligned, scratch_bytes long) when both fit there, else in copies of their
// own.
std::int32_t compare_texts(const RZQRYInstance* instance, const char* a, std::int32_t a_bytes, const char* b,
                           std::int32_t b_bytes, char* scratch = nullptr, std::int32_t scratch_bytes = 0);
// The same as the optimiser's text order (the user word is the instance).
std::int32_t optimiser_text_order(const void* instance, const char* a, std::int32_t a_bytes, const char* b,
                                  std::int32_t b_bytes);

// Frees every arena block but the first.
void arena_reset(RZQRYInstance* instance);

}  // namespace rzq
