// The session control block as far as the object model reads it, and the
// lookup of a task's session block.
#pragma once

#include <cstdint>

namespace qis {

// The first words of the session block; the words after session_flags
// belong to the session code.
struct session_control_block {
  std::uint32_t flags;          // word 0: bit value 1 of the first byte is the trace switch
  void* area;                   // word 1: the session's output-delivery area
  void* session_record;         // word 2
  void* server;                 // word 3
  void* server_next;            // word 4
  void* template_path_manager;  // word 5
  void* word6;
  void* statement;              // word 7
  std::uint32_t* crc_table;     // word 8
  std::uint32_t session_flags;  // word 9
};

constexpr std::uint32_t TRACE_SWITCH = 1;

// The session block of a task's session (task null: the current task), or
// null when the session has none; never creates one.
session_control_block* qisggcb(void* task);

// The slot qisggcb reads. Until sessions are created by this module it is
// set by whoever makes the session block (tests).
void set_session_slot(session_control_block* block);

}  // namespace qis
