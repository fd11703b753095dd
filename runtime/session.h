// The session control block (one per host session, shared by its tasks) and
// the task control block (one per task), both held as named host resources
// whose cleanups release them when the session's area or the task ends.
#pragma once

#include <cstdint>

#include "host/library_info.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/types.h"
#include "runtime/preferences.h"

namespace qis {

// The internal document of a session.
struct internal_document {
  std::int32_t destination_id;  // word 0: 0 when not open
  void* destination;            // word 1
  std::int32_t kept;            // word 2: 1 keeps the document open when a manager disconnects
  std::uint16_t static_length;  // 6
  std::uint16_t static_capacity;
  char* static_text;  // a 6-byte copy of "STATIC"
  std::int32_t timestamps;  // word 5: nonzero asks for the graph builder's "STG_TIMESTAMP" log lines
  std::int32_t word6; // 2
  std::int32_t rest[5];
};

// Fields in the order of the block's words; words this module does not use
// yet are kept as spare words so that the order stays.
struct session_control_block {
  std::uint32_t flags;                 // word 0: bit value 1 is the trace switch
  task_control_record* area;           // word 1: the session's output-delivery area
  void* session_record;                // word 2
  void* server;                        // word 3
  void* server_next;                   // word 4: words 3 and 4 are a node of the server's reference list
  void* template_path_manager;         // word 5
  void* word6;
  void* statement;                     // word 7
  std::uint32_t* crc_table;            // word 8: 256 words
  std::uint32_t session_flags;         // word 9
  void* words10_13[4];
  std::int32_t results_view;           // word 14
  std::int32_t word15;
  std::int32_t decimals_limit;         // decimals of unformatted numbers; -1 at creation: none
  std::uint32_t pending_run_label;     // word 17: length of the host's pending run label in the high 16 bits
  const char* pending_run_label_text;  // word 18
  void* words19_24[6];
  std::int32_t encoding_mode;          // word 25
  void* words26_27[2];
  internal_document* document;         // word 28
  std::int32_t graph_document_id;      // word 29
  void* graph_document;                // word 30
  void* words31_37[7];
  pref_row* preference_table;          // word 38: 29 rows with their value names
  destination_preferences preferences; // words 39, 40
  library_information library;         // words 41-67
  host_pool* pool;                     // word 68
  void* words69_71[3];
  std::int32_t library_path_boolean;   // word 72
  std::int32_t library_path_changed;   // word 73
  std::uint8_t bytes280[5];            // 0, 3, '.', '{', '}'
  object_header* root;                 // the area's object-system root
  std::uint32_t resource_id;           // of "__QIS_SGCB" on the area
};

constexpr std::uint32_t TRACE_SWITCH = 1;

struct task_control_block {
  std::int32_t kind;            // word 0: 0, 1 or 2
  void* output_manager;         // word 1
  void* words2_3[2];
  void* string_manager;         // word 4 (kind 1)
  void* fact_names;             // word 5: the task's fact-list column names, made by the first fact list
  void* word6;
  host_pool* string_pool;       // word 7: the string manager's pool (kind 1)
  host_pool* shared_pool;       // word 8: the pool the output manager shares with its objects, or null
  task_control_record* owner;   // the task the block belongs to
  std::uint32_t size;           // bytes allocated
};

// The session block of a task's session (task null: the current task), or
// null when the session has none complete; never creates one.
extern "C" session_control_block* qisggcb(void* task);

// The session block, created on first use; null when the task has no
// session or creation fails (nothing is left published then).
extern "C" session_control_block* qistini(void* task);

// The task block, created with the kind when absent (kind 1 also gets a
// string manager); null on failure.
extern "C" task_control_block* qisilcb(void* task, std::int32_t kind);

// The current task's string manager, or null.
extern "C" void* qisgsm();

// Opens (action 1 or -1) or closes (0 or -1) an internal DOCUMENT
// destination and sets or clears bit in session_flags.
extern "C" status_t qisgrph(session_control_block* block, std::int32_t action, std::uint32_t bit);

// Starts the session's results-window listener task (module "KIVQIR");
// a failure is logged and the session goes on without it.
extern "C" void xam_register(void* session, session_control_block* block);

// Resource cleanups.
extern "C" void exitgcb(void* owner, std::uint32_t resource_id);
extern "C" void exitlcb(void* task, std::uint32_t resource_id);

// Publishes a block in the session's slot directly (tests that need a
// session block without the objects qistini makes).
void set_session_slot(session_control_block* block);

// Entry i of the CRC-32 table (most-significant-bit first, 0x04C11DB7).
void fill_crc_table(std::uint32_t* table);

}  // namespace qis
