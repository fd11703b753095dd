// The broadcast router of the output server and its selection lists.
//
// qissm hands one event of an output's life (a step begins, an output is
// added or ended, a folder closes, a step ends ...) to every destination
// agent that should see it: the destination filter set by OM_DEST picks
// destinations by id, then each destination's own select or exclude list,
// the server's overall list and the internal document's rules decide per
// output path. With id 0 it only answers which destinations an output
// would reach.
//
// A selection list is nine words embedded in every destination_record and
// once in the server (the overall list); destination agents hold it by
// reference and may set its words:
//   first            newest entry (entries are inserted at the front)
//   matched          the entry that admitted the current broadcast, or 0
//   default_exclude  the exclude flag an emptied list returns to
//   exclude          0 select list, 1 exclude list
//   empty_answer     what a list without entries answers: 1 ALL, 0 NONE
//   numbered         OR of flag 8 of the entries' path nodes
//   labelled         OR of flag 4 of the entries' path nodes
//   pending          a KEY_NAME without path was given
//   repeat           nonzero: one send per further matching entry
#pragma once

#include <cstdint>

#include "host/object_records.h"
#include "host/object_system.h"
#include "host/types.h"
#include "output/directory.h"

namespace qis {

struct server_block;

// One selection path of a list, from the server's pool and recycled
// through the server's free list of entries.
struct selection_entry {
  selection_entry* next;  // toward older entries
  path_node* path;        // last node of the path; the entry owns the whole path
  char* agent_text;       // a text a destination agent attached, or 0
  host_pool* text_pool;   // where agent_text came from
  std::int32_t used;      // 1 once the entry admitted a broadcast
  std::int32_t persist;   // kept across the end of a step
  std::int32_t no_warning;
};

struct selection_list {
  selection_entry* first;
  selection_entry* matched;
  std::int32_t default_exclude;
  std::int32_t exclude;
  std::int32_t empty_answer;
  std::uint32_t numbered;
  std::uint32_t labelled;
  std::int32_t pending;
  std::int32_t repeat;
};

// A text item naming the internal document, the only destination that
// passes a filter set for document copies.
constexpr char INTERNAL_DOCUMENT_TEXT[] = "INTERNAL_DOCUMENT";

extern "C" {
// Broadcasts event id with the items to every destination that admits
// path (0: events without a path). A negative id first runs the server's
// own method of the positive id; its failure ends the call before any
// agent is told. Id 0 answers in items[0] the number of destinations
// reached and in items[1] the OR of their kinds. Answers the status of the
// last call made.
status_t qissm(void* server, std::int32_t id, std::int32_t count, argument_item* items, path_node* path);
}

// Empties a list (or removes only entry when given); a list with entries
// whose agent is given is told first with OM_SEL without items.
status_t clear_list(server_block* b, void* agent, selection_list* list, selection_entry* entry);

// Adds a copy-free entry for path at the front of list (an equal entry is
// replaced unless duplicates are allowed). The entry owns path from then
// on, also on failure.
status_t add_entry(server_block* b, selection_list* list, path_node* path, std::int32_t flags,
                   bool allow_duplicates);

// Server methods of the selection lists, bound by the server's class.
status_t server_sel(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                    argument_item* items);
status_t server_end_run(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                        argument_item* items);

// The selection part of the end of a step: unused entries are reported and
// every entry but the persistent ones goes. ending_manager is the object
// of OM_TERM's item 0, or 0.
void end_step_selections(server_block* b, void* ending_manager);

// Lets every list of the server go (the server is being deleted).
void free_selections(server_block* b);

}  // namespace qis
