// The record of a task to create (xytcret) and the argument record of the
// results window's listener task that kivqis starts per session.
#pragma once

#include <cstdint>

// The 17-word record of a task to create (in memory only).
struct task_creation_record {
  void* executive;           // word 0: the executive handle of the creating task
  char module[8];            // words 1, 2: the module that runs the task, blank-padded
  const char* module_name;   // word 3: the address of that name
  std::int32_t name_length;  // word 4
  std::int32_t field_width;  // word 5
  std::int32_t words6_12[7];
  std::int32_t kind;  // word 13: 2 for a listener task
  void* argument;     // word 14: handed to the task's module
  std::int32_t words15_16[2];
};

// The argument record of the listener task: its session and the session's
// output-delivery block. Allocated from the host's default pool; the task
// takes it over.
struct listener_argument {
  void* session;
  void* block;
};
