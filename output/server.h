// QIS.SERVER, the one output server of a session. Output managers (one per
// task) and destination agents connect to it; it keeps the list of open
// destinations and of connected managers, opens, changes and closes
// destination agents from destination statements (OM_PRESENTATION), holds
// the name lock that serialises the managers of several tasks and knows the
// current step.
//
// Destination agents are host classes outside this module: family = the
// destination keyword, class "qia". An agent connects itself with
// OM_CONNECT_DEST while it is being made, answers OM_PRESENTATION, OM_INIT,
// OM_TERM, OM_NODE_CLOSED, OM_QIA_458 (end) and OM_QIA_493 (may it change
// in place during a step?).
//
// Every method but OM_NEW and OM_DELETE holds the server's instance lock
// (re-entrant for its holder) for its whole run, so that agents may call
// back into the server while it talks to them.
#pragma once

#include <cstdint>

#include "host/module.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/types.h"
#include "output/router.h"
#include "runtime/qis_base.h"

namespace qis {

// Keyword of OM_DEST that inverts the choice.

constexpr status_t ST_NAME_LOCK_HELD = 0x8012209E;  // the name lock is held by another connection
constexpr status_t ST_NO_AGENT_CLASS = 0x80122003;  // OM_NEW_QIA without family or class
constexpr status_t ST_AGENT_FAILED = 0x8012213F;    // presentation block overflow, or an agent failed to join

// destination_kind bits (also OR-ed into session_flags while a destination
// of the kind is connected).
constexpr std::uint32_t KIND_INTERNAL_DOCUMENT = 128;
constexpr std::uint32_t SESSION_INTERNAL_DOCUMENT = 0x80;
constexpr std::uint32_t SESSION_RESULTS = 0x100;
constexpr std::uint32_t SESSION_GRAPHICS = 0x4000;
constexpr std::uint32_t SESSION_NO_RESULTS_WINDOW = 0x4000000;
constexpr std::uint32_t SESSION_STEP_END_FIRST = 0x8000000;


// One connected destination agent or manager, from the session area's pool
// and recycled through the server's free list.
//   next / previous   list links; the head's previous word is the tail
//   name              "NAME" or "NAME(id)" (not terminated), or
//                     "INTERNAL_DOCUMENT"
//   id                connection id (from 1; shared by managers and agents)
//   object, next_reference
//                     a node of the connected object's reference list
//   selections        the destination's selection list
//   kind              a destination_kind bit, 128 for the internal document
//   is_private        KEY_SUB_OUTPUT of the opening statement: never found
//                     by name
struct destination_record {
  destination_record* next;
  destination_record* previous;
  char name[64];
  std::int32_t id;
  void* object;
  reference_node* next_reference;
  selection_list selections;
  std::uint32_t kind;
  std::int32_t name_length;
  std::int32_t is_private;
};

constexpr std::int32_t STEP_NAME_LIMIT = 31;
constexpr std::int32_t FILTER_LIMIT = 8;

// The server's part of the module block.
constexpr std::int32_t PAGE_TABLE_ENTRIES = 200;

struct results_store;

struct server_block {
  qis_block base;
  std::int32_t* page_table;       // PAGE_TABLE_ENTRIES words (results store sessions); second half from 100
  std::int32_t cached_page_item;  // -1: none
  std::int32_t next_page_item;    // number of the next "_page_" item
  std::int32_t listing_folder_counter;
  void* step_task;  // the step's host task; 0 between steps
  std::uint16_t step_name_length;
  char step_name[32];  // blank-filled; at most 31 characters, then NUL
  std::uint16_t previous_name_length;
  char previous_name[32];
  std::int32_t lock_holder;   // connection id holding the name lock; 0 when free
  selection_list overall;     // the overall selection list
  std::int32_t filter_count;  // -1: no destination filter
  std::int32_t filter_ids[FILTER_LIMIT];
  std::int32_t first_broadcast_done;
  std::int32_t preferences;  // -1 stored preferences not applied, -2 being applied, 0 applied
  std::int32_t end_of_run;
  std::int32_t in_step;
  std::int32_t id_counter;
  std::uint32_t run_mode;  // "__EXECUTIVE_RUNMODE"
  host_lock lock;
  destination_record destinations;  // list heads
  destination_record managers;
  destination_record* free_records;
  selection_entry* free_entries;
  std::int32_t open_destinations;  // opened by statement (KEY_OPEN_DESTINATIONS)
  results_store* results;          // the results store, or null
};

// Class-definition routine of QIS.SERVER (class request "qis", "server").
status_t qisserv(class_request* request);

// The destination_kind of an agent's family name (any case).
std::uint32_t destination_kind(const char* family, std::int32_t length);

// Makes "NAME(id)" in buffer (room for 64 + 2 + 32 bytes) from the name and
// the id text; an id text over 32 characters writes note 580/541 and is cut
// to 32. name and length then describe the buffer; a result over 64
// characters keeps its first 64.
void get_qia_name(const char** name, std::int32_t* length, const char* id, std::int32_t id_length,
                  char* buffer);

constexpr std::int32_t QIA_NAME_BUFFER = 64 + 2 + 32;

// The server's block (tests and the broadcast reach the lists through it).
server_block* server_of(void* server);

// Whether object is an output server (and not some object standing in
// for one).
bool is_output_server(const void* object);

// Ends an agent that failed: its record goes, the agent is deleted and its
// task-resource area with it.
void kill_agent(server_block* b, void* agent);

// The pool of the server's records and selection entries.
host_pool* record_pool(const server_block* b);

}  // namespace qis
