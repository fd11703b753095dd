// QIS.MANAGER, the output manager: the producer's side of output delivery.
// One per host task, kept in the task's task_control_block and shared by
// reference count. It owns the step's results directory, run folder,
// titles, queued notes, BY-group folders and output objects, and speaks to
// the session's output server for the step: the first emission of a step
// begins it at the server, every output is added, broadcast and ended
// through it, and the last OM_DELETE ends the step and disconnects.
#pragma once

#include <cstdint>

#include "host/object_records.h"
#include "host/object_system.h"
#include "host/types.h"
#include "output/directory.h"
#include "output/router.h"
#include "output/server.h"
#include "runtime/qis_base.h"
#include "runtime/session.h"
#include "runtime/string_manager.h"

namespace qis {

constexpr status_t ST_TOO_MANY_TITLES = 0x80008020;
constexpr status_t ST_NO_VIEW = 0x80122235;
constexpr std::int32_t TITLE_SLOTS = 10;
constexpr std::int32_t PATTERN_LIMIT = 256;  // longest name pattern of a reach query

// One line-printer capture: its "BatchOutput" data object, the output
// made at its first line, and the caller's cell that names the record while
// it is open. Records are recycled through the manager's free list.
struct capture_record {
  capture_record* next;  // the capture open before this one
  void* data;
  void* output;
  void* manager;
  std::int32_t add_attempted;
  std::int32_t listing_suppressed;  // 1 while the host's own listing is off for this capture
  std::int32_t page_state;  // -1 a page was sent at the begin, 1 a page eject came before the first line
  capture_record** caller_cell;
};

// The manager's module block after the QIS.QIS part, in the order of the
// manager record.
struct manager_block {
  qis_block base;
  class_record* title_class;
  class_record* output_class;
  class_record* data_class;
  object_header* root;  // the object-system root the manager makes objects with
  void* string_manager; // the task's string manager
  // BY groups: the heading output, its data object and the data object's
  // pool. The state is keyed on the data object, which exists whether or
  // not the heading output was accepted.
  void* bygroup_output;
  void* bygroup_data;
  host_pool* bygroup_pool;
  void* template_cache;  // the step's "Collection"/"AssociativeArray"
  void* directory;
  path_node* run_folder;
  path_node* run_group;
  path_node* bygroup_folder;
  path_node* current_node;  // the directory's cursor
  task_control_block* task_block;
  destination_record* destinations;
  selection_list* overall;
  host_pool* manager_pool;  // outputs live here unless they get a pool of their own
  host_pool* task_pool;     // the task's pool: titles and notes outlive the step
  std::int32_t bygroup_suspended;
  std::int32_t bygroup_events;
  std::int32_t bygroup_counter;
  text_handle name;   // application name given at creation
  text_handle label;  // run-folder label given at creation
  text_handle title_name;  // "PT"
  std::int32_t connection_id;
  std::uint16_t title_capacity;
  std::uint16_t title_count;
  void* titles[TITLE_SLOTS];
  std::int32_t step_state;  // 0 not begun, 1 begun
  std::int32_t references;
  std::int32_t run_mode;
  std::int32_t titles_pending;
  std::int32_t page_pending;
  std::int32_t helper_flag;
  std::int32_t output_added;  // KEY_2167
  std::int32_t value2120;
  std::int32_t value2481;
  char image_type[4];
  std::uint16_t application_length;  // counted text as qiseqp takes it
  char application[32];
  std::uint16_t note_capacity;
  std::uint16_t note_count;
  void** notes;
  void* current_output;
  char image_answer[64];  // OM_QUERY's answer, the manager's own copy
  std::int32_t first_listing_title;
  std::int32_t internal_document;  // 1: this manager opened the internal document
  // Line-printer capture: the open capture, the free records, the
  // host-callable line routine and the host's activation of it, and the
  // kind of the line being put (the "type" column reads it here).
  capture_record* capture;
  capture_record* capture_free;
  const host_descriptor* capture_callback;
  void* capture_state;
  std::uint8_t capture_kind;
  std::int32_t capture_item_count;
  argument_item capture_items[3];  // sub-output flag, name and label handed to the captured output
  // Proxy mode: in a manager whose task does not hold the server's name
  // lock, the lock holder its output work goes to; in the holder, the
  // manager it serves. partner_link is this manager's cell in the
  // partner's reference chain, so that the partner's end clears the field.
  void* proxy_partner;
  reference_node partner_link;
  std::uint8_t proxy_mode;  // 1: this manager forwards its work to its partner
  std::int32_t held_step_state;  // a holder's own step state while it serves a proxied step
  void* self;  // the manager object this block belongs to
  std::int32_t layout_depth;  // layouts begun and not yet ended
  std::uint8_t graph_note;    // 1 once the first graph of this manager has been noted in the log
};

// The module block of a manager object.
manager_block* output_manager_of(void* manager);

// KEY_2167 of an ending manager: 1 when an output or a title set was
// broadcast in its run. An object of another class is asked for the
// attribute; 0 when it cannot tell.
std::int32_t output_added(void* manager);

// The session's output server, or null.
void* server_of_session(const manager_block* b);
// The server's destination list as it is now: its first record, read
// through the server's attribute (null without a server).
status_t server_destinations(const manager_block* b, destination_record** first);
// True while the manager forwards every message to its proxy partner.
bool forwarding(const manager_block* b);
// The preparation before an output: the step begun, pending titles sent.
status_t prepare_output(manager_block* b);

// Class-definition routine of QIS.MANAGER (family "qis", class "manager").
status_t qisman(class_request* request);

}  // namespace qis
