// The open-file record that carries a per-file WHERE stack (the stack's
// host services are in host/data_sets.h).
//
// An open file begins with its open_data_set, so an open_file* is usable
// wherever the data set is (resolution, xvfind). The host owns the record;
// kivfiltr reads and writes only the WHERE fields below.
//
//   where_stack      LAND node, one child per pushed clause in push order,
//                    each child's push_kind saying how it was pushed
//   active_clause    optimised copy of the combined stack (null: none)
//   flags            FILE_NO_MATCH: the file does not filter by itself, every
//                    observation must be tested against the active clause
//                    (a constant-false clause then rejects them all);
//                    FILE_NO_WHERE_REFRESH
//   extended_flags   FILE_CONSTANT_FALSE, FILE_REPOSITION
//   option_word      FILE_OPTION_IGNORE_WHERE_FAILURE
//   open_flags       OPEN_NOT_INPUT: skipped by WHERE statements;
//                    OPEN_IGNORE_PUSH_FAILURE: a WHERE statement ignores a
//                    failed push on this file
//   marks            MARK_NO_WHERE: the file takes no WHERE clauses
//   statement_word   -1 while a WHERE statement records a status on the file
//   apply            installs a clause in the file (null clause: none)
//   saved_start      read position to return to when the clause changes
//   engine_flags     flags of the storage-engine block (ENGINE_...)
//   side_data_set    nonzero while the WHERE side data set is open
//   recorded_status  last status recorded through yyorc (stand-in)
#pragma once

#include <cstdint>

#include "host/open_data_sets.h"
#include "host/types.h"
#include "host/where_node.h"

struct open_file;

// Installs clause (or none) in the file. 0x1F805, 0x8000080B and 0x8001F84F
// mean the file cannot filter by itself.
using where_apply_routine = status_t(void* apply_object, open_file* file, where_node* clause);

constexpr std::uint32_t FILE_NO_WHERE_REFRESH = 0x8;
constexpr std::uint32_t FILE_NO_MATCH = 0x20;
constexpr std::uint32_t FILE_CONSTANT_FALSE = 0x4000;
constexpr std::uint32_t FILE_REPOSITION = 0x4000000;
constexpr std::uint32_t FILE_OPTION_IGNORE_WHERE_FAILURE = 0x4;
constexpr std::uint32_t OPEN_NOT_INPUT = 0x1;
constexpr std::uint32_t OPEN_IGNORE_PUSH_FAILURE = 0x4;
constexpr std::uint32_t OPEN_SIDE_DATA_SET_MASK = 0x15800008;
constexpr std::uint32_t MARK_NO_WHERE = 0x1;
constexpr std::uint32_t ENGINE_SIDE_DATA_SET = 0x1;
constexpr std::uint32_t ENGINE_NO_SIDE_DATA_SET = 0x10;

// Answers of an apply routine that cannot filter.
constexpr status_t ST_APPLY_CANNOT_FILTER = 0x1F805;
constexpr status_t ST_APPLY_UNSUPPORTED = 0x8000080B;
constexpr status_t ST_APPLY_NOT_INDEXED = 0x8001F84F;

struct open_file {
  open_data_set data;  // first
  std::uint32_t open_flags;
  std::uint32_t marks;
  where_node* where_stack;
  where_node* active_clause;
  std::uint32_t flags;
  std::uint32_t extended_flags;
  std::uint32_t option_word;
  std::int32_t statement_word;
  where_apply_routine* apply;
  void* apply_object;
  std::int32_t saved_start;
  std::uint32_t engine_flags;
  std::int32_t side_data_set;
  status_t recorded_status;
};

// Reposition request: 14 words, the first the file; word 8 (the ninth) is 1
// for a repositioning after the WHERE clause changed.
struct reposition_request {
  open_file* file;
  std::int32_t word[13];
};
