// The kernel-extension interface that rzqry runs on: the kernel handle and
// the kernel objects it hands out (resource lists, pools, locks, journals,
// the national-language service, converters, locales) and the extensions
// rzqry loads by name (rzstring, rzeparse, rzetok). In-memory records only:
// every object is a pointer to a record whose first field is its method
// table, so a module reaches the kernel only through the handle it was given.
//
// Texts the kernel takes by name are 4-byte characters (char32_t) with a
// count of characters. Formats are byte strings with the directives of the
// kernel's formatter: %d %u %x %c %g %s (with flags, width and precision as
// in C), %hs a 0-ended byte string, %.*s a counted string of 4-byte
// characters (count, then the address).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "host/types.h"

struct rz_object;
struct rz_kernel;
struct rz_pool;
struct rz_resource_list;
struct rz_lock;
struct rz_journal;
struct rz_nls;
struct rz_converter;
struct rz_locale;

// Every kernel object begins with this header; release frees the object and
// what it owns. A resource list releases what is registered in it, newest
// first.
struct rz_object {
  void (*release)(rz_object* self);
};

// Journal levels.
constexpr std::int32_t RZ_LEVEL_TRACE = 1;
constexpr std::int32_t RZ_LEVEL_ERROR = 4;

// A format length of 0 means the format ends with a 0 byte.
struct rz_journal_ops {
  status_t (*message)(rz_journal* self, std::int32_t level, const char* format, std::int32_t format_length,
                      std::va_list values);
  // Formats into out (at most room characters, no terminator); answers the
  // characters written.
  std::int32_t (*format)(rz_journal* self, char32_t* out, std::int32_t room, const char* format,
                         std::int32_t format_length, std::va_list values);
  status_t (*status_text)(rz_journal* self, std::int32_t level, status_t status);
};
struct rz_journal {
  const rz_journal_ops* ops;
};

// A buffer object collects formatted text (a dump written to memory).
struct rz_buffer;
struct rz_buffer_ops {
  status_t (*append)(rz_buffer* self, std::int32_t level, const char* format, std::int32_t format_length,
                     std::va_list values);
  status_t (*status_text)(rz_buffer* self, std::int32_t level, status_t status);
};
struct rz_buffer {
  const rz_buffer_ops* ops;
};

// Allocation flag: zero the block.
constexpr std::uint32_t RZ_POOL_ZERO = 0x80000000u;

struct rz_pool_ops {
  void* (*allocate)(rz_pool* self, std::size_t size, std::uint32_t flags);
  void (*free)(rz_pool* self, void* block);
};
struct rz_pool {
  rz_object object;
  const rz_pool_ops* ops;
};

struct rz_resource_list_ops {
  void (*option)(rz_resource_list* self, std::int32_t option, std::int32_t value);
  status_t (*enlist)(rz_resource_list* self, rz_object* object);
};
struct rz_resource_list {
  rz_object object;
  const rz_resource_list_ops* ops;
};

struct rz_lock_ops {
  status_t (*lock)(rz_lock* self, std::int32_t mode, std::int32_t wait);
  status_t (*unlock)(rz_lock* self);
};
struct rz_lock {
  rz_object object;
  const rz_lock_ops* ops;
};

// Character converter between 4-byte characters and bytes of the session
// encoding. Both answer the units written (bytes or characters), or -1 when
// the output does not fit.
struct rz_converter_ops {
  std::int32_t (*to_bytes)(rz_converter* self, const char32_t* text, std::int32_t characters, char* out,
                           std::int32_t room);
  std::int32_t (*to_characters)(rz_converter* self, const char* bytes, std::int32_t length, char32_t* out,
                                std::int32_t room);
};
struct rz_converter {
  rz_object object;
  const rz_converter_ops* ops;
};

// Locale object: reads a number written in 4-byte characters (the whole
// text must be the number); answers 0 and the value, or nonzero.
struct rz_locale_ops {
  std::int32_t (*read_number)(rz_locale* self, const char32_t* text, std::int32_t characters, double* value);
};
struct rz_locale {
  rz_object object;
  const rz_locale_ops* ops;
};

struct rz_nls_ops {
  // 1 when texts must be converted between the two encodings.
  std::int32_t (*conversion_needed)(rz_nls* self, std::int32_t from, std::int32_t to);
  rz_converter* (*create_converter)(rz_nls* self, std::int32_t encoding, rz_journal* journal);
  rz_locale* (*create_locale)(rz_nls* self, const char* name, std::int32_t length);
};
struct rz_nls {
  const rz_nls_ops* ops;
};

struct rz_kernel_ops {
  // params: count words (3, 0, 1 for an extension; 3, 0, 1, 1 for an instance)
  rz_resource_list* (*create_resource_list)(rz_kernel* self, const std::int32_t* params, std::int32_t count);
  rz_pool* (*create_pool)(rz_kernel* self, const char* name);
  // An extension handle (begins with rz_object), or null.
  rz_object* (*load_extension)(rz_kernel* self, const char32_t* name, std::int32_t length, rz_journal* journal);
  rz_nls* (*nls)(rz_kernel* self);  // null when the kernel has none
  rz_lock* (*create_lock)(rz_kernel* self);
  void (*abort)(rz_kernel* self);  // does not return
};
struct rz_kernel {
  const rz_kernel_ops* ops;
};

// rzstring: line objects over a text of 4-byte characters.
struct rz_line {
  rz_object object;
  const char32_t* text;
  std::int32_t characters;
};
struct rz_string_extension {
  rz_object object;
  rz_line* (*make_line)(rz_string_extension* self, rz_pool* pool, const char32_t* text, std::int32_t characters);
};

// rzetok: a tokenizer reads the lines its line source hands over.
// Line source: (&outstanding flag, &line, user) -> 0 with a line, 1 at end.
using rz_line_source = std::int32_t(std::int32_t* flag, rz_line** line, void* user);
struct rz_token {
  std::int32_t type;
  const char32_t* text;
  std::int32_t characters;
  std::int32_t alternate;  // a word that may also be read as this terminal (0: none)
};
struct rz_tokenizer;
struct rz_tokenizer_ops {
  status_t (*next)(rz_tokenizer* self, rz_token* token);
  status_t (*check)(rz_tokenizer* self, rz_token* token);
  status_t (*finish)(rz_tokenizer* self, rz_token* token);
  status_t (*reset)(rz_tokenizer* self);
};
struct rz_tokenizer {
  rz_object object;
  const rz_tokenizer_ops* ops;
};
struct rz_token_extension {
  rz_object object;
  rz_tokenizer* (*create)(rz_token_extension* self, const char* name, rz_line_source* source, void* user);
};

// rzeparse: a parser object drives a grammar's tables with the caller's
// token and semantic routines.
struct rz_parser;
using rz_token_routine = std::int32_t(void* control, rz_token* token);
struct where_grammar;
struct semantic_action;
// Answers 0, or nonzero to stop the parse (that answer is then the run's).
using rz_semantic_routine = std::int32_t(where_grammar* control, rz_token* token, const semantic_action* action);
struct rz_parser_params {
  rz_token_routine* tokens;
  rz_semantic_routine* semantics;
  void (*grammar)(where_grammar* record);
  void* user;
};
struct rz_parser_ops {
  status_t (*run)(rz_parser* self, rz_journal* journal);
};
struct rz_parser {
  rz_object object;
  const rz_parser_ops* ops;
  std::uint8_t trace;
};
struct rz_parse_extension {
  rz_object object;
  rz_parser* (*create)(rz_parse_extension* self, const rz_parser_params* params);
};

// Status of a parse stopped by a syntax error.
constexpr status_t RZ_PARSE_SYNTAX = 0x803FC008u;
// Status of an operation a kernel object does not offer.
constexpr status_t RZ_UNSUPPORTED = 0x803FC004u;
