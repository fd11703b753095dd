// Resolution, function calls, evaluation and printing of WHERE trees in
// kivfiltr. The cores take the session explicitly so that other owners of
// trees (and the kernel-extension flavour) can reuse them.
#pragma once

#include <cstdint>

#include "host/data_sets.h"
#include "host/open_data_sets.h"
#include "host/types.h"
#include "host/where_callbacks.h"
#include "host/where_node.h"
#include "host/where_table.h"
#include "where/session.h"

namespace filtr {

// Statuses of resolution and function binding.
constexpr status_t ST_WHERE_NUMERIC_REQUIRED = 0x8001D003;
constexpr status_t ST_WHERE_CHARACTER_REQUIRED = 0x8001D004;
constexpr status_t ST_WHERE_MIXED_TYPES = 0x8001D005;
constexpr status_t ST_WHERE_NO_MEMORY = 0x8001D006;
constexpr status_t ST_WHERE_TRUNCATED_NUMERIC = 0x0001D00A;  // note
constexpr status_t ST_WHERE_FUNCTION_UNUSABLE = 0x8001D017;
constexpr status_t ST_WHERE_TOO_FEW_ARGUMENTS = 0x8001D018;
constexpr status_t ST_WHERE_TOO_MANY_ARGUMENTS = 0x8001D019;
constexpr status_t ST_WHERE_CHARACTER_ARGUMENT_REQUIRED = 0x8001D01A;
constexpr status_t ST_WHERE_NUMERIC_ARGUMENT_REQUIRED = 0x8001D01B;
constexpr status_t ST_WHERE_FORMAT_NOT_FOUND = 0x8001D01C;
constexpr status_t ST_WHERE_BAD_WIDTH = 0x8001D01D;
constexpr status_t ST_WHERE_BAD_DECIMALS = 0x8001D01E;
constexpr status_t ST_WHERE_CHARACTER_FORMAT_ON_NUMBER = 0x8001D01F;
constexpr status_t ST_WHERE_NUMERIC_FORMAT_ON_TEXT = 0x8001D020;
constexpr status_t ST_WHERE_INFORMAT_ON_NUMBER = 0x8001D021;
constexpr status_t ST_WHERE_UNKNOWN_VARIABLE = 0x8001D022;
constexpr status_t ST_WHERE_FUNCTION_NOT_HERE = 0x8001D024;
constexpr status_t ST_WHERE_FORMAT_FAILED = 0x8001D025;
constexpr status_t ST_WHERE_FORMAT_NOTE = 0x0001D025;
constexpr status_t ST_WHERE_UNKNOWN_LEAF = 0x8001C80B;

// Result kinds of a bound call (FUNC leaf).
constexpr std::int32_t CALL_NUMERIC = 1;
constexpr std::int32_t CALL_CHARACTER = 2;
constexpr std::int32_t CALL_PUT_NUMERIC = 4;
constexpr std::int32_t CALL_PUT_CHARACTER = 8;
constexpr std::int32_t CALL_INPUT_NUMERIC = 16;
constexpr std::int32_t CALL_INPUT_CHARACTER = 32;

// Resolves a tree in a session with a name callback.
status_t resolve_tree(where_session* s, where_node* node, where_name_callback* callback, void* user);
// Binds one call node (its arguments resolved); PUT/INPUT through asgn_input.
status_t asgn_func(where_session* s, where_node* call);
status_t asgn_input(where_session* s, where_node* call, std::int32_t kind);
// DATE, TODAY and SYMGET folding, else constant folding: 1 when folded.
std::int32_t client_func(where_session* s, where_node* call);
// Evaluates a bound call; the truth.
std::int32_t do_func(where_node* call, const void* record, where_node* result);

// The numeric value of a non-null expression for a record, as yoweval
// computes it; the missing value when it is a text.
double evaluate_number(where_node* n, const void* record);

// Numeric helpers of the evaluator.
double zpower(double base, double exponent, std::int32_t* error);
std::int32_t rzzrftrc(const void* stored, std::int32_t n, double* value);
std::int32_t zkindex(const char* text, std::int32_t length, const char* pattern, std::int32_t pattern_length);

extern "C" {
status_t yowrcusr(task_control_record* owner, where_node* tree, where_name_callback* callback, void* user);
status_t yowcusr(where_node* tree, where_name_callback* callback, void* user);
status_t yowrslv(open_data_set* data_set, where_node* tree, where_session* s);
status_t xowrslv(open_data_set* data_set, where_node* tree);
status_t yowrragn(task_control_record* owner, open_data_set* data_set, where_node* tree);
status_t yowrrclt(task_control_record* owner, open_data_set* data_set, where_node* tree);
status_t yowrfixo(task_control_record* owner, open_data_set* data_set, where_node* tree);
where_node* yowrnge(where_session* s, where_node* node);
std::int32_t yowcfnc(where_session* s, where_node* call, const char* name, std::int32_t name_length);

std::int32_t yoweval(where_node* tree, const void* record, where_node* result);
std::int32_t yowecmp(const where_node* left, const where_node* right, std::int32_t truncate);
double yowapow(where_node* node, const void* record, std::int32_t i);

status_t yowrsay(task_control_record* owner, host_pool* pool, where_node* tree, std::int32_t chunk_size,
                 std::int32_t fill_limit, std::int32_t* count, say_chunk** first);
status_t yowsay(host_pool* pool, where_node* tree, std::int32_t chunk_size, std::int32_t fill_limit,
                std::int32_t* count, say_chunk** first);
status_t yowrsod(task_control_record* owner, host_pool* pool, where_node* tree, std::int32_t chunk_size,
                 std::int32_t fill_limit, std::int32_t* count, say_chunk** first);
status_t yowrsyq(task_control_record* owner, host_pool* pool, where_node* tree, std::int32_t chunk_size,
                 std::int32_t fill_limit, std::int32_t* count, say_chunk** first);
}

}  // namespace filtr
