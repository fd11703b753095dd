// QIS.SERVER: the class record, creation and deletion, connections of
// managers and destination agents, agent creation, the destination filter,
// the step name and the name lock. Destination statements (OM_PRESENTATION)
// are in server_presentation.cpp; the broadcast, the selection lists, the
// results store and the preference methods are methods of the same class
// built elsewhere; their ids are declared here.
#include "output/server.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "host/debug_trace.h"
#include "host/ids.h"
#include "host/kernel_messages.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/registry.h"
#include "host/sessions.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/supervisor_options.h"
#include "host/supervisor_tasks.h"
#include "host/types.h"
#include "output/results_store.h"
#include "output/results_tree.h"
#include "output/server_internal.h"
#include "output/server_preferences.h"
#include "runtime/class_definition.h"
#include "runtime/instance_lock.h"
#include "runtime/methods.h"
#include "runtime/name_utilities.h"
#include "runtime/preferences.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "runtime/trace.h"
#include "runtime/translation_tables.h"
#include "templates/os_manager.h"

namespace qis {

using namespace server_internal;

namespace server_internal {

// ---- class data: the class lock and the list of servers ----

struct server_cell {
  // Leads to a server made earlier: server_new inserts at the front, so visit_servers meets the
  // newest server first.
  server_cell* next;
  // The object itself, not its server_block; server_delete finds its cell by comparing this word
  // with the object it was called on.
  void* server;
};

// Guards the servers list. qisserv initialises it, so the class must be defined before a server is
// made; server_new holds it from before the parent's OM_NEW until the new server is listed and set
// up.
host_lock class_lock{};
server_cell* servers = nullptr;

// The cells come from the process-wide default pool and not from a session's pool, because one
// list links the servers of the class whatever session they belong to.
host_pool* class_pool() { return v_global_gcb_anchor->default_pool; }

// ---- small helpers ----

server_block* block_of(void* object, const method_context* context) {
  return module_block<server_block>(object, context);
}


// A flag item: booleans carry their value in the boolean word.
bool flag_of(const argument_item& item) {
  // The other item types count as true when their value word is nonzero, so an int item 1 and a
  // boolean item with its bit set answer alike.
  return item.type == ITEM_BOOLEAN ? item.boolean.bit != 0 : item.value != 0;
}

// Builds an int item and retags it. The tag matters: server_dest takes a single destination id
// only from an ITEM_LONG item, so an id answered by server_connect can be passed to OM_DEST as it
// stands.
argument_item long_item(std::uint16_t key, std::int32_t value) {
  argument_item i = make_int_item(key, value);
  i.type = ITEM_LONG;
  return i;
}

// The size test comes first, so a text shorter than the prefix answers false and the comparison
// covers just the leading prefix.size() characters.
bool starts_blind(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && same_blind(text.substr(0, prefix.size()), prefix);
}

// Passes the status through unchanged, so an error exit can log and return in one expression; a
// good status writes nothing.
status_t logged(status_t st) {
  if (st_failed(st)) host::xprrlog(0, st);
  return st;
}

// The field must hold at least 32 bytes. It is left as blanks without a terminator, so a reader
// has to go by the length, which is 0.
void blank_name(std::uint16_t* length, char* name) {
  std::memset(name, ' ', 32);
  *length = 0;
}

// Text beyond STEP_NAME_LIMIT is cut without a message. "ABC" becomes the three letters, a zero
// byte and 28 blanks, with length 3. The field needs room for STEP_NAME_LIMIT characters and the
// zero byte after them.
void store_name(std::uint16_t* length, char* name, std::string_view text) {
  std::size_t n = std::min<std::size_t>(text.size(), STEP_NAME_LIMIT);
  std::memset(name, ' ', 32);
  std::memcpy(name, text.data(), n);
  name[n] = '\0';
  *length = static_cast<std::uint16_t>(n);
}

// A view into the block, not a copy: it shows the new characters once the name is replaced, so it
// must not be kept across store_name or blank_name.
std::string_view step_name(const server_block* b) { return {b->step_name, b->step_name_length}; }

// ---- reference chains ----

reference_node* node_of(destination_record* r) { return reinterpret_cast<reference_node*>(&r->object); }

// Puts the record at the front of its object's reference chain. The record's words from object on
// are read as a reference_node, so next_reference must stay where that type has its next word. The
// object must not be null; server_connect tests that before it gets here.
void chain(destination_record* r) {
  auto* header = static_cast<object_header*>(r->object);
  r->next_reference = header->references;
  header->references = node_of(r);
}

// Walks the links rather than the nodes, so the first node needs no case of its own. A node that
// is not in the chain changes nothing. The object must still exist, because the chain starts in
// its header.
void unchain(void* object, reference_node* node) {
  if (object == nullptr) return;
  for (reference_node** p = &static_cast<object_header*>(object)->references; *p != nullptr; p = &(*p)->next)
    if (*p == node) {
      *p = node->next;
      return;
    }
}

// ---- record lists: head.next is the first record, head.previous the tail ----

void push_back(destination_record* head, destination_record* r) {
  // An empty list has no tail, so the head stands in for it: the first record's previous is then
  // the head itself, and unlink can write through previous without a test.
  destination_record* tail = head->previous != nullptr ? head->previous : head;
  r->next = nullptr;
  r->previous = tail;
  tail->next = r;
  head->previous = r;
}

// In an empty list the new record is also the last one, so the head's previous, which holds the
// tail, must be set to it.
void push_front(destination_record* head, destination_record* r) {
  r->next = head->next;
  r->previous = head;
  if (head->next != nullptr)
    head->next->previous = r;
  else
    head->previous = r;
  head->next = r;
}

// The record must be in the list of this head. When the last remaining record goes, its previous
// is the head, and the tail returns to 0 instead of pointing at the head, which is the empty state
// push_back tests for.
void unlink(destination_record* head, destination_record* r) {
  r->previous->next = r->next;
  if (r->next != nullptr)
    r->next->previous = r->previous;
  else
    head->previous = r->previous == head ? nullptr : r->previous;
  r->next = r->previous = nullptr;
}

// Reuses a released record before asking the pool. Either way the caller gets a record of zeros
// that is in no list and has no id; the answer is null when the pool has no memory.
destination_record* take_record(server_block* b) {
  destination_record* r = b->free_records;
  if (r != nullptr) {
    // The link must be read before the record is reset, which wipes next along with whatever the
    // last user left behind.
    b->free_records = r->next;
    *r = destination_record{};
    return r;
  }
  host_pool* pool = record_pool(b);
  return static_cast<destination_record*>(pool->allocate(pool, sizeof(destination_record), POOL_ZERO_FILL));
}

// Searches one list only. server_connect numbers managers and destinations from the same counter,
// so an id it gave to a manager is not found among the destinations.
destination_record* find_id(destination_record* head, std::int32_t id) {
  for (destination_record* r = head->next; r != nullptr; r = r->next)
    if (r->id == id) return r;
  return nullptr;
}

// Finds the record by the address of the connected object and answers null if there is none;
// kill_agent uses it to get from a failed agent to its record.
destination_record* find_object(destination_record* head, const void* object) {
  for (destination_record* r = head->next; r != nullptr; r = r->next)
    if (r->object == object) return r;
  return nullptr;
}

// The first destination that is not private whose name has exactly these
// bytes.
destination_record* find_shared(server_block* b, std::string_view name) {
  // The comparison is by exact bytes, whereas OM_DEST compares names through same_blind, so a name
  // that OM_DEST accepts need not be found here.
  for (destination_record* r = b->destinations.next; r != nullptr; r = r->next)
    if (r->is_private == 0 && static_cast<std::size_t>(r->name_length) == name.size() &&
        std::memcmp(r->name, name.data(), name.size()) == 0)
      return r;
  return nullptr;
}

// Lets a record go: out of its object's reference chain, out of its list
// and onto the free list. A destination's kind bit leaves session_flags
// with the last record of the kind.
void release_record(server_block* b, destination_record* r, bool destination) {
  // The object word must still be set at this point, since unchain reaches the chain through it. A
  // record whose object is already 0 has no chain to leave.
  unchain(r->object, node_of(r));
  r->object = nullptr;
  r->id = 0;
  // No agent is passed, so the entries go without OM_SEL being sent: the record is already cut off
  // from its agent.
  clear_list(b, nullptr, &r->selections, nullptr);
  r->selections = selection_list{};
  destination_record* head = destination ? &b->destinations : &b->managers;
  // The record leaves the list before the scan below, so the scan sees only the other
  // destinations.
  unlink(head, r);
  if (destination) {
    // With two destinations of kind 0x10, releasing the first finds the second and keeps the bit,
    // and releasing the second clears it. A kind of 0 clears nothing.
    bool kind_left = false;
    for (destination_record* o = head->next; o != nullptr; o = o->next) kind_left |= o->kind == r->kind;
    if (!kind_left) {
      // The internal document's kind value is not its session flag, so it is translated; for the
      // other kinds the value is the flag bit itself.
      std::uint32_t bit = r->kind == KIND_INTERNAL_DOCUMENT ? SESSION_INTERNAL_DOCUMENT : r->kind;
      *b->base.session_flags &= ~bit;
    }
    // Agents made outside a destination statement were never counted.
    if (r->kind != KIND_INTERNAL_DOCUMENT && b->open_destinations > 0) --b->open_destinations;
  }
  // From here on next links the free list, so a loop over the destinations or managers must fetch
  // its successor before it releases a record.
  r->next = b->free_records;
  b->free_records = r;
}

// Takes the first record again and again, which needs no saved successor, because release_record
// unlinks the one it is given.
void release_all(server_block* b, destination_record* head, bool destination) {
  while (head->next != nullptr) release_record(b, head->next, destination);
}

// Returns only the records on the free list to the pool. Connected ones must have gone through
// release_record first, as in server_delete, or they stay allocated.
void free_records(server_block* b) {
  host_pool* pool = record_pool(b);
  while (b->free_records != nullptr) {
    destination_record* r = b->free_records;
    b->free_records = r->next;
    pool->release(pool, r, sizeof *r, 0);
  }
}

// Follows the agent to its instance, the instance's owner and the owner's task area; a missing
// link on the way answers null. It reads the agent, so it must be called while the agent exists.
task_control_record* area_of(void* agent) {
  auto* header = static_cast<object_header*>(agent);
  if (header == nullptr || header->instance == nullptr || header->instance->owner == nullptr) return nullptr;
  return static_cast<task_control_record*>(header->instance->owner->task);
}

// Goes through the delete cell of the object's own class, so a class that replaces OM_DELETE gets
// its own method run. Null counts as already deleted.
status_t delete_object(void* object) {
  if (object == nullptr) return ST_OK;
  return call_cell(static_cast<object_header*>(object)->cls->cells[CELL_DELETE], object, OM_DELETE, 0,
                   nullptr);
}

// ---- OM_NEW, OM_DELETE ----

// The session's template path manager, chained through the block's next
// word.
status_t make_path_manager(server_block* b) {
  // The new object is kept in the session and not in the server block, so server_delete has to
  // fetch it from there.
  session_control_block* s = b->base.session;
  argument_item items[4] = {text_item(KEY_FAMILY, "qis"), text_item(KEY_CLASS, "os_manager"),
                            make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                            make_address_item(KEY_TASK, ITEM_ADDRESS, s->area)};
  // Item 2 is the result slot: it goes in as a null object and comes back holding the manager.
  status_t st = wobmth(s->root, nullptr, OM_NEW_INSTANCE, 4, items);
  if (st_failed(st)) return st;
  // A good status without an object is turned into a failure, since the next lines read the
  // object's header.
  if (items[2].address == nullptr) return ST_FAIL;
  s->template_path_manager = items[2].address;
  auto* header = static_cast<object_header*>(s->template_path_manager);
  // template_path_manager and word6 together serve as one reference node, the object word followed
  // by its next link. This is chain() done by hand, and server_delete undoes it with unchain on
  // the same address.
  s->word6 = header->references;
  header->references = reinterpret_cast<reference_node*>(&s->template_path_manager);
  // A failure here is only logged: the manager exists and is chained, so the server can be used
  // without this step.
  if (status_t primed = qissitm(s->template_path_manager); st_failed(primed)) host::xprrlog(0, primed);
  return ST_OK;
}

// Sets the session's results flags from the run mode. Only a page table that cannot be allocated
// fails the call, and with it server_new; a missing mode, store or registry key leaves a working
// server.
status_t read_run_mode(server_block* b) {
  session_control_block* s = b->base.session;
  std::uint32_t mode = 0;
  // A mode that cannot be read counts as 0, which takes neither branch below and sets no results
  // flag.
  if (st_failed(host::xytngl(s->area, "__EXECUTIVE_RUNMODE", 19, &mode))) mode = 0;
  b->run_mode = mode;
  // The bits are tested in this order, so a mode of 0x12 takes this branch and not the one for
  // 0x10, which sets SESSION_RESULTS but makes neither page table nor store.
  if ((mode & 0x2) != 0) {
    b->cached_page_item = -1;
    host_pool* pool = record_pool(b);
    b->page_table = static_cast<std::int32_t*>(
        pool->allocate(pool, PAGE_TABLE_ENTRIES * sizeof(std::int32_t), POOL_ZERO_FILL));
    if (b->page_table == nullptr) return ST_NO_MEMORY;
    // Only the first half gets -999; the second half keeps the zeros of POOL_ZERO_FILL. The two
    // halves therefore start out with different values.
    std::fill(b->page_table, b->page_table + PAGE_TABLE_ENTRIES / 2, -999);
    // A session whose results store cannot be made goes on without one.
    if (status_t st = open_results_store(b); st_failed(st)) host::xprrlog(0, st);
    *b->base.session_flags |= SESSION_RESULTS;
    // The length passed with the path leaves out the terminator: the array has 16 bytes and the
    // path 15 characters.
    static const char path[] = "QIS\\GUI\\RESULTS";
    registry_key* key = nullptr;
    // Without the key there is nothing to read and recording in the window stays on, which is also
    // the result when the message or the value below cannot be read.
    if (st_failed(host::xaaopen(s->area, nullptr, path, sizeof path - 1, &key))) return ST_OK;
    // The name of the registry value is itself a message text, fetched into this buffer; the
    // length used below is capped at the buffer's size.
    char name[256];
    std::int32_t n = 0;
    std::int32_t show = 1;  // only a value that says no turns the window's recording off
    if (!st_failed(host::xpmstr(MESSAGE_SET, RUN_MODE_NAME, name, sizeof name, &n)))
      qisqbl(s->area, key, name, std::min<std::int32_t>(n, sizeof name), &show);
    host::xaaclos(s->area, key);
    if (show == 0) *b->base.session_flags |= SESSION_NO_RESULTS_WINDOW;
  } else if ((mode & 0x10) != 0) {
    *b->base.session_flags |= SESSION_RESULTS;
  }
  return ST_OK;
}

// Makes the object through the parent, sets the starting values of its block, then lists it, gives
// the session its path manager and reads the run mode. Each later step runs only while the status
// is good, and one failure exit below undoes the whole.
status_t server_new(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                    argument_item* items) {
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  bool taken = false;
  // The lock is reentrant, and taken records whether this call was the one to acquire it; the
  // release needs that so that an outer holder keeps the lock.
  if (status_t l = lock_acquire_reentrant(&class_lock, &taken); st_failed(l)) return l;
  items[0] = make_result_item();
  // The parent has to run first: the object, and with it the block written below, exists only
  // after its OM_NEW.
  status_t st = parent_new(context, object, count, items);
  if (st_failed(st)) {
    lock_release_reentrant(&class_lock, taken);
    return st;
  }
  void* made = items[0].address;
  server_block* b = block_of(made, context);
  // The value -1 says that the stored destinations have not been opened; the first manager to
  // connect finds it and runs doPrefs.
  b->preferences = -1;
  // A count of -1 means that no filter is set, the state OM_DEST without items returns to. It
  // differs from 0, which is a filter that holds no ids.
  b->filter_count = -1;
  b->next_page_item = 1;
  b->listing_folder_counter = 1;
  // A list without entries that answers 1 admits everything, so a new server holds no output back
  // through its overall list.
  b->overall.empty_answer = 1;
  blank_name(&b->step_name_length, b->step_name);
  blank_name(&b->previous_name_length, b->previous_name);
  st = lock_init(&b->lock);
  if (!st_failed(st)) {
    host_pool* pool = class_pool();
    auto* cell = static_cast<server_cell*>(pool->allocate(pool, sizeof(server_cell), POOL_ZERO_FILL));
    if (cell == nullptr) {
      st = ST_NO_MEMORY;
    } else {
      // The cell records the object's address so that visit_servers can reach the server and
      // server_delete can find the cell again.
      cell->server = made;
      cell->next = servers;
      servers = cell;
    }
  }
  if (!st_failed(st)) st = make_path_manager(b);
  if (!st_failed(st)) st = read_run_mode(b);
  lock_release_reentrant(&class_lock, taken);
  // The half-made server goes through its ordinary delete, which also takes its cell off the list.
  // server_delete therefore has to cope with a missing path manager, page table or cell.
  if (st_failed(st)) {
    host::xprrlog(0, st);
    delete_object(made);
    // The caller must not be left with the address of an object that has just been deleted.
    items[0].address = nullptr;
    return st;
  }
  items[0].type = ITEM_OBJECT;
  return ST_OK;
}

// Every connection goes (managers through the server's own OM_DISCONNECT,
// whose failure ends the delete), then the path manager, then the cell in
// the list of servers. Destination records still connected are let go as
// well: a record left chained into a live agent would outlive the server.
status_t server_delete(void* object, const method_context* context, std::int32_t, std::int32_t count,
                       argument_item* items) {
  // An object without a session skips the whole first part, since the record pool and the path
  // manager are both reached through the session.
  server_block* b = block_of(object, context);
  if (b->base.session != nullptr) {
    // An id of -1 stands for every manager in server_disconnect.
    argument_item all = make_int_item(0, -1);
    if (status_t st = wobmth(object, nullptr, OM_DISCONNECT, 1, &all); st_failed(st)) return st;
    release_all(b, &b->destinations, true);
    free_selections(b);
    session_control_block* s = b->base.session;
    if (s->template_path_manager != nullptr) {
      void* manager = s->template_path_manager;
      // The reference node lies in the session, which outlives this call, so it leaves the
      // manager's chain before the manager is deleted. The two session words are then cleared so
      // that nothing finds the old address.
      unchain(manager, reinterpret_cast<reference_node*>(&s->template_path_manager));
      s->template_path_manager = nullptr;
      s->word6 = nullptr;
      if (status_t st = delete_object(manager); st_failed(st)) return st;
    }
    // Has to follow the disconnects and release_all, because they put their records on the free
    // list that is emptied here.
    free_records(b);
    close_results_store(b);
    if (b->page_table != nullptr)
      record_pool(b)->release(record_pool(b), b->page_table, PAGE_TABLE_ENTRIES * sizeof(std::int32_t), 0);
    b->page_table = nullptr;
  }
  bool taken = false;
  if (!st_failed(lock_acquire_reentrant(&class_lock, &taken))) {
    // Walks the links so that the first cell is taken out like the others; a server whose creation
    // failed before it was listed simply finds no cell.
    for (server_cell** p = &servers; *p != nullptr; p = &(*p)->next)
      if ((*p)->server == object) {
        server_cell* cell = *p;
        *p = cell->next;
        class_pool()->release(class_pool(), cell, sizeof *cell, 0);
        break;
      }
    lock_release_reentrant(&class_lock, taken);
  }
  // The parent's delete comes last, since the steps above still use the object's block; b must not
  // be touched after it.
  return call_cell(context->parent->cells[CELL_DELETE], object, OM_DELETE, count, items);
}

// ---- OM_CONNECT, OM_CONNECT_DEST, OM_DISCONNECT, OM_DISCONNECT_DEST ----

status_t server_connect(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                        argument_item* items) {
  // Serves both OM_CONNECT and OM_CONNECT_DEST: the id decides the list, and only destinations get
  // a kind while only managers can start the stored preferences.
  server_block* b = block_of(object, context);
  method_scope scope(object, b, id);
  if (st_failed(scope.status())) return scope.status();
  if (count < 1 || items == nullptr || items[0].address == nullptr)
    return logged(too_few_items(object, id));
  const bool destination = id == OM_CONNECT_DEST;
  // The record is taken only after the items have been checked, so a refused call leaves nothing
  // to give back.
  destination_record* r = take_record(b);
  if (r == nullptr) {
    host::xobmksb(object, id);
    return logged(ST_OBJ_NO_MEMORY);
  }
  // The counter only moves forward here, so a record reused from the free list gets a new id, and
  // an old id kept by a caller does not reach its new user.
  r->id = ++b->id_counter;
  r->object = items[0].address;
  chain(r);
  if (destination) {
    // While preferences is -2 a destination goes to the front, so walks over the list meet it
    // before those connected earlier, and it is the record answered in items[2].
    if (b->preferences == -2)
      push_front(&b->destinations, r);
    else
      push_back(&b->destinations, r);
    // The kind comes from the class name up to its first dot: a class "Listing.Tree" gives
    // "Listing" and so 0x10. Without a dot the whole name is used, and without a name the kind is
    // 0.
    const class_record* cls = static_cast<object_header*>(r->object)->cls;
    std::string_view family = cls != nullptr && cls->name != nullptr
                                  ? std::string_view(cls->name, static_cast<std::size_t>(cls->name_length))
                                  : std::string_view();
    family = family.substr(0, std::min(family.find('.'), family.size()));
    r->kind = destination_kind(family.data(), static_cast<std::int32_t>(family.size()));
    *b->base.session_flags |= r->kind;
  } else {
    push_back(&b->managers, r);
    // The stored destinations open as the first producer of a run comes:
    // the list it is answered with, and what it asks before its first
    // output, already hold them.
    if (b->preferences == -1) {
      // A failure is only logged: the manager is already in the list and its connection still
      // succeeds.
      if (status_t st = doPrefs(object, b); st_failed(st)) host::xprrlog(0, st);
    }
  }
  // The answers are optional and depend on the number of items passed: two items get the id, a
  // third the first destination record and a fourth the overall list. Each item keeps its key.
  if (count > 1) items[1] = long_item(items[1].key, r->id);
  // Read only now, after the record was added and doPrefs may have run, so a first manager sees
  // the destinations just opened; null if there are none.
  if (count > 2) items[2] = make_address_item(items[2].key, ITEM_ADDRESS, b->destinations.next);
  // This is the address of the list inside the server block, not a copy, so it is good only as
  // long as the server lives.
  if (count > 3) items[3] = make_address_item(items[3].key, ITEM_ADDRESS, &b->overall);
  return ST_OK;
}

// Releases the record with the given id, or each record of the list for -1. An id that matches
// nothing is not an error.
status_t server_disconnect(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                           argument_item* items) {
  server_block* b = block_of(object, context);
  method_scope scope(object, b, id);
  if (st_failed(scope.status())) return scope.status();
  if (count < 1 || items == nullptr) return logged(too_few_items(object, id));
  const bool destination = id == OM_DISCONNECT_DEST;
  const std::int32_t which = items[0].value;
  // A manager that goes takes the internal document's contents with it:
  // unless the session keeps the document, it is closed and opened afresh.
  session_control_block* s = b->base.session;
  // Done once per call and before any record goes, whether or not the id names a connected
  // manager.
  if (!destination && s != nullptr && (s->session_flags & SESSION_GRAPHICS) != 0 && s->document != nullptr &&
      s->document->kept != 1)
    qisgrph(s, -1, SESSION_GRAPHICS);
  destination_record* head = destination ? &b->destinations : &b->managers;
  for (destination_record* r = head->next; r != nullptr;) {
    // The successor is saved first because release_record clears next and then reuses it for the
    // free list.
    destination_record* next = r->next;
    if (which == -1 || r->id == which) release_record(b, r, destination);
    r = next;
  }
  return ST_OK;
}

// ---- OM_NEW_QIA ----

status_t server_new_qia(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                        argument_item* items) {
  // Makes an agent in a task area of its own. Items 0 to 2 give family, class and task name, and
  // item 3 receives the agent; it is written only on success.
  server_block* b = block_of(object, context);
  method_scope scope(object, b, id);
  if (st_failed(scope.status())) return scope.status();
  if (count < 4 || items == nullptr) return too_few_items(object, id);
  std::string_view family = text_of(items[0]), cls = text_of(items[1]), task = text_of(items[2]);
  if (family.empty() || cls.empty()) return ST_NO_AGENT_CLASS;

  session_control_block* s = b->base.session;
  auto* session = static_cast<host_session*>(s->session_record);
  // Sized for the longest case: 256 characters of task name, an underscore and 31 of suffix make
  // 288. There is no room for a terminator, so the name travels with its length.
  char name[256 + 1 + 31];
  std::size_t n = std::min<std::size_t>(task.size(), 256);
  std::memcpy(name, task.data(), n);
  char suffix[256];
  std::int32_t suffix_length = 0;
  // The suffix is optional: without a session, or with an empty or unreadable value, the task name
  // stands alone. Task "OUT" with suffix "A1" gives "OUT_A1", 6 characters.
  if (session != nullptr &&
      !st_failed(
          host::xytngp(session->owner, "__EXECUTIVE_SUFFIX", 18, suffix, sizeof suffix, &suffix_length)) &&
      suffix_length > 0) {
    name[n++] = '_';
    std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(suffix_length), 31);
    std::memcpy(name + n, suffix, k);
    n += k;
  }
  task_control_record* area = nullptr;
  status_t st =
      host::xytrcr2(host::xytgexe(1), session, name, static_cast<std::int32_t>(n), 128, 15360, 10240, &area);
  if (st_failed(st)) return st;
  object_header* root = nullptr;
  // From here on the area exists, so each failure exit must delete it.
  st = host::xobinit(&root, area);
  if (st_failed(st)) {
    host::xytrdel(area);
    return st;
  }
  argument_item make[4] = {text_item(KEY_FAMILY, family), text_item(KEY_CLASS, cls),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                           make_address_item(KEY_TASK, ITEM_ADDRESS, area)};
  // The request goes to a root object made in the new area, and the area is also passed as
  // KEY_TASK.
  st = wobmth(root, nullptr, OM_NEW_INSTANCE, 4, make);
  // The root only makes the agent; the agent lives in the area.
  delete_object(root);
  // A good status without an agent is a failure too, and answers ST_FAIL in place of the good
  // status.
  if (st_failed(st) || make[2].address == nullptr) {
    host::xytrdel(area);
    return st_failed(st) ? st : ST_FAIL;
  }
  // The area is not answered separately: it now goes with the agent, and kill_agent finds it again
  // through area_of.
  items[3] = make_address_item(items[3].key, ITEM_OBJECT, make[2].address);
  return ST_OK;
}

// ---- OM_DEST ----

status_t server_dest(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                     argument_item* items) {
  // Replaces the destination filter. Items may name destinations by id, by name or by a list of
  // ids, and KEY_INVERT turns each such item into all destinations but those it names.
  server_block* b = block_of(object, context);
  method_scope scope(object, b, id);
  if (st_failed(scope.status())) return scope.status();
  if (count < 1 || items == nullptr) {
    b->filter_count = -1;
    return ST_OK;
  }
  // KEY_INVERT is looked for in a pass of its own because it may stand after the items it applies
  // to; if it is given more than once, the last one counts.
  bool invert = false;
  for (std::int32_t i = 0; i < count; ++i)
    if (items[i].key == KEY_INVERT && items[i].type == ITEM_BOOLEAN) invert = flag_of(items[i]);
  // A new filter starts empty instead of adding to the old one. With items that give no ids it
  // stays at 0, which is not the same as no filter.
  b->filter_count = 0;
  // The filter holds at most FILTER_LIMIT ids; further ids are not kept.
  auto append = [b](std::int32_t value) {
    if (b->filter_count < FILTER_LIMIT) b->filter_ids[b->filter_count++] = value;
  };
  bool note_asked = false, named = false, name_matched = false;
  for (std::int32_t i = 0; i < count; ++i) {
    const argument_item& item = items[i];
    if (item.key == KEY_INVERT) continue;
    switch (item.type) {
      case ITEM_LONG:
        // A plain id is stored without checking that such a destination is connected. Inverted,
        // the ids come from the connected records: with 1, 2 and 3 open, an inverted 2 stores 1
        // and 3.
        if (!invert) {
          append(item.value);
        } else {
          for (destination_record* r = b->destinations.next; r != nullptr; r = r->next)
            if (r->id != item.value) append(r->id);
        }
        break;
      case ITEM_TEXT: {
        named = true;
        std::string_view name = text_of(item);
        // Without inversion only the first destination of that name is stored, and the break ends
        // just this inner loop. Inverted, the walk must reach the end to collect the others.
        // name_matched is set in both cases.
        for (destination_record* r = b->destinations.next; r != nullptr; r = r->next) {
          bool same = same_blind(std::string_view(r->name, static_cast<std::size_t>(r->name_length)), name);
          name_matched |= same;
          if (invert && !same) append(r->id);
          if (!invert && same) {
            append(r->id);
            break;
          }
        }
        break;
      }
      case ITEM_ITEM_LIST: {
        auto* list = static_cast<const argument_item*>(item.counted.address);
        // A list item without an address counts as empty: it adds nothing, or each connected
        // destination when inverted.
        std::int32_t n = list == nullptr ? 0 : item.counted.length;
        if (!invert) {
          for (std::int32_t k = 0; k < n; ++k) append(list[k].value);
        } else {
          // Each record is compared with the whole list before it is stored, so with 1, 2 and 3
          // open an inverted list of 1 and 2 leaves just 3.
          for (destination_record* r = b->destinations.next; r != nullptr; r = r->next) {
            bool listed = false;
            for (std::int32_t k = 0; k < n; ++k) listed |= list[k].value == r->id;
            if (!listed) append(r->id);
          }
        }
        break;
      }
      case ITEM_BOOLEAN:
        // A boolean item under a key other than KEY_INVERT asks for a message when a name matches
        // nothing.
        note_asked |= flag_of(item);
        break;
      default:
        break;
    }
  }
  // The message needs all three: it was asked for, a name was given and no name matched. Without
  // it the call still answers ST_OK and the filter stays as built.
  if (note_asked && named && !name_matched) host::xpmlog(MESSAGE_SET, NO_DESTINATION_NAMED, 0, nullptr);
  return ST_OK;
}

// ---- OM_INIT, OM_TERM: the step name ----

status_t lock_held(const server_block* b) {
  // Shows the name of the step that holds the lock, not the one refused, so it has to be called
  // before the name is overwritten.
  host::wrmksub(1, b->step_name, b->step_name_length, nullptr, 0);
  return ST_NAME_LOCK_HELD;
}

// Serves OM_INIT and OM_TERM. The beginning takes the name lock and stores the name; the end gives
// both up or restores the earlier name, tells the destinations and clears the step's selections.
status_t server_init(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                     argument_item* items) {
  server_block* b = block_of(object, context);
  method_scope scope(object, b, id);
  if (st_failed(scope.status())) return scope.status();
  if (id == OM_INIT) {
    if (count < 3 || items == nullptr) return too_few_items(object, id);
    // Items are the step's name, its task and the id of the calling manager, which becomes the
    // lock holder.
    std::string_view name = text_of(items[0]);
    const std::int32_t caller = items[2].value;
    b->first_broadcast_done = 0;
    // A refused step must not take the running step's task.
    if (b->lock_holder != 0 && b->lock_holder != caller) return lock_held(b);
    b->step_task = items[1].address;
    b->in_step = 1;
    // The same holder beginning under the same name leaves both names as they are; otherwise the
    // previous name would be overwritten with the current one.
    if (b->lock_holder == caller && same_blind(step_name(b), name)) return ST_OK;
    // Saved for an end with KEY_KEEP_LOCK. Manager 5 locks as "OUTER" and begins "INNER":
    // previous_name becomes "OUTER", and the end puts it back while 5 still holds the lock.
    std::memcpy(b->previous_name, b->step_name, 32);
    b->previous_name_length = b->step_name_length;
    b->lock_holder = caller;
    store_name(&b->step_name_length, b->step_name, name);
    return ST_OK;
  }
  // The ending manager counts only as item 0, with key 0 and object type; anything else there
  // makes this an end without a manager.
  void* manager = count >= 1 && items != nullptr && items[0].key == 0 && items[0].type == ITEM_OBJECT
                      ? items[0].address
                      : nullptr;
  bool keep_lock = false, clear = false;
  for (std::int32_t i = 0; items != nullptr && i < count; ++i) {
    if (items[i].key == KEY_KEEP_LOCK) keep_lock = flag_of(items[i]);
    // The mere presence of KEY_CLEAR counts, whatever its value, whereas KEY_KEEP_LOCK is read as
    // a flag.
    if (items[i].key == KEY_CLEAR) clear = true;
  }
  if (manager != nullptr) {
    if (!keep_lock) {
      b->lock_holder = 0;
      blank_name(&b->step_name_length, b->step_name);
      b->step_task = nullptr;
    } else {
      // The holder stays and only the name goes back to the one saved by OM_INIT; step_task is
      // kept as well.
      std::memcpy(b->step_name, b->previous_name, 32);
      b->step_name_length = b->previous_name_length;
    }
    blank_name(&b->previous_name_length, b->previous_name);
    // The order decides who hears of the end. Normally the filter is dropped first, so it limits
    // nobody; with SESSION_STEP_END_FIRST the broadcast still runs under the step's filter, which
    // goes afterwards.
    const bool broadcast_first = (*b->base.session_flags & SESSION_STEP_END_FIRST) != 0;
    // OM_DEST without items takes the filter away. The call enters this server again from inside
    // one of its own methods.
    if (!broadcast_first) wobmth(object, nullptr, OM_DEST, 0, nullptr);
    qissm(object, OM_TERM, count, items, nullptr);
    if (broadcast_first) wobmth(object, nullptr, OM_DEST, 0, nullptr);
  } else if (b->lock_holder != 0 && !(clear && (*b->base.session_flags & SESSION_STEP_END_FIRST) == 0)) {
    // Without a manager, a held lock means that a step is still running, so its entries stay.
    // KEY_CLEAR gets past this, but only while SESSION_STEP_END_FIRST is off.
    return ST_OK;
  }
  // Reached by an end with a manager, by one while nobody holds the lock, and by an accepted
  // KEY_CLEAR.
  b->in_step = 0;
  // A step's select and exclude entries end with it, whoever ends it.
  end_step_selections(b, manager);
  return ST_OK;
}

// ---- OM_LOCK, OM_UNLOCK, OM_LOCK_QUERY ----

status_t server_lockit(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items) {
  // Three methods over the same two fields: lock_holder is 0 when free, else the id of a manager,
  // and step_name is the name shown to others who are refused.
  server_block* b = block_of(object, context);
  method_scope scope(object, b, id);
  if (st_failed(scope.status())) return scope.status();
  switch (id) {
    case OM_LOCK: {
      if (count < 3 || items == nullptr) return too_few_items(object, id);
      const std::int32_t caller = items[2].value;
      // Locking again by the holder succeeds without changing anything, so the name given the
      // second time is not stored.
      if (b->lock_holder == caller) return ST_OK;
      if (b->lock_holder != 0) return lock_held(b);
      // Unlike OM_INIT this neither starts a step nor saves the previous name; it only reserves
      // the name.
      b->lock_holder = caller;
      store_name(&b->step_name_length, b->step_name, text_of(items[0]));
      return ST_OK;
    }
    // Takes no items: the lock goes whoever holds it, and the name is blanked with it.
    case OM_UNLOCK:
      b->lock_holder = 0;
      blank_name(&b->step_name_length, b->step_name);
      return ST_OK;
    default: {
      if (count < 1 || items == nullptr) return too_few_items(object, id);
      // The answer is null when the lock is free, and also when no connected manager has the
      // holder's id.
      destination_record* r = b->lock_holder != 0 ? find_id(&b->managers, b->lock_holder) : nullptr;
      items[0] = make_address_item(items[0].key, ITEM_OBJECT, r != nullptr ? r->object : nullptr);
      return ST_OK;
    }
  }
}

// ---- OM_DATASET: an output data set for the DS destination ----

// The open destination of an output-data-set request: by id, else a shared
// destination of that name; none without an agent.
destination_record* dataset_destination(server_block* b, std::int32_t handle, std::string_view name) {
  // A handle other than 0 decides alone: if no destination has it, the name is not tried. A record
  // whose object word is 0 counts as not open.
  destination_record* r = handle != 0 ? find_id(&b->destinations, handle) : find_shared(b, name);
  return r != nullptr && r->object != nullptr ? r : nullptr;
}

// Puts node at the front of list: an entry of an equal path (also through
// the rename table of the current step) is refreshed in place and keeps its
// counts and flags, else a new entry is added. The list owns node from then
// on, also on failure.
status_t dataset_entry(server_block* b, selection_list* list, path_node* node, std::string_view name,
                       bool labelled) {
  for (selection_entry** p = &list->first; *p != nullptr; p = &(*p)->next) {
    selection_entry* e = *p;
    // An entry without a path cannot be compared and is passed over.
    if (e->path == nullptr || qiseqp(e->path, node, 1, &b->step_name_length, 0) == 0) continue;
    note(DATA_SET_REPLACED, name);
    *p = e->next;
    // The entry has just been taken out, so list->first is now the rest of the list. This also
    // holds when it was the first entry: it comes out and goes back to the same place.
    e->next = list->first;
    list->first = e;
    // An entry owns its whole path, so the old one is deleted from its root. qisdelp takes the
    // address of a pointer, hence the local copy.
    path_node* old_root = e->path->root;
    qisdelp(&old_root, nullptr);
    if (e->agent_text != nullptr && e->text_pool != nullptr)
      e->text_pool->release(e->text_pool, e->agent_text, 0, 4);
    // The attached text belonged to the old path. Both words are cleared so that it is not
    // released a second time when the entry goes.
    e->agent_text = nullptr;
    e->text_pool = nullptr;
    e->path = node;
    return ST_OK;
  }
  // Duplicates are allowed because the loop above has already found no equal entry. add_entry owns
  // node even when it fails, so it must not be deleted here.
  if (status_t st = add_entry(b, list, node, 0, true); st_failed(st)) return st;
  if (labelled) list->labelled = 1;
  return ST_OK;
}

// Items: KEY_NAME the data set's output name, KEY_LABEL its label, KEY_HANDLE
// the destination's id, KEY_INSTANCE its name ("DS" by default). A named
// data set becomes the newest entry of the destination's selection list,
// then the agent gets the request from the KEY_NAME item on.
status_t server_dataset(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                        argument_item* items) {
  // Selects the named data set on the destination first and only then sends the request, so the
  // agent finds the entry in its list when it is called.
  server_block* b = block_of(object, context);
  method_scope scope(object, b, id);
  if (st_failed(scope.status())) return scope.status();
  // Without items the count is forced to 0, so neither the loop nor the call to the agent reads
  // them.
  if (items == nullptr) count = 0;
  std::int32_t name_at = -1, handle = 0;
  std::string_view name, label, destination = "DS";
  // Items may come in any order; if a key is repeated, the last one counts, and other keys are
  // left for the agent.
  for (std::int32_t i = 0; i < count; ++i) {
    const argument_item& it = items[i];
    switch (it.key) {
      case KEY_NAME:
        name = text_of(it);
        name_at = i;
        break;
      case KEY_LABEL:
        label = text_of(it);
        break;
      case KEY_HANDLE:
        handle = it.value;
        break;
      case KEY_INSTANCE:
        destination = text_of(it);
        break;
      default:
        break;
    }
  }
  // Only a named data set is selected: a label alone names no path.
  path_node* node = nullptr;
  if (!name.empty()) {
    status_t st = qisaddp(&node, record_pool(b), 0, name.data(), static_cast<std::int32_t>(name.size()), 0,
                          label.data(), static_cast<std::int32_t>(label.size()), 0, 0);
    // Only a lack of memory ends the call here. After another failure without a node the request
    // goes on, just without a selection entry.
    if (node == nullptr && st_code(st) == st_code(ST_NO_MEMORY)) return logged(st);
  }
  destination_record* r = dataset_destination(b, handle, destination);
  if (r == nullptr) {
    // No list has taken the path yet, so it still belongs to this method and has to be deleted.
    if (node != nullptr) qisdelp(&node, nullptr);
    note(NO_SUCH_DESTINATION, "DS");
    // A destination that is not open gives a note and not an error, so the caller goes on.
    return ST_OK;
  }
  if (node != nullptr) {
    if (status_t st = dataset_entry(b, &r->selections, node, name, !label.empty()); st_failed(st))
      return logged(st);
  }
  void* agent = r->object;
  // With five items and the name at index 2, the agent gets three items starting there. Without a
  // name it gets them all.
  const std::int32_t from = name_at < 0 ? 0 : name_at;
  status_t st = wobmth(agent, nullptr, OM_DATASET, count - from, items + from);
  // After this r is on the free list and the agent is gone, so neither may be used; the caller
  // still gets the agent's status.
  if (st_code(st) == st_code(ST_AGENT_FAILED)) kill_agent(b, agent);
  return st;
}

// ---- the class ----

const method_declaration_row methods[] = {{.method_id = OM_NEW},
                                          {.method_id = OM_PREFERENCES},
                                          {.method_id = OM_PREFERENCES},
                                          {.method_id = OM_CLEAR_LISTING},
                                          {.method_id = OM_END_RUN},
                                          {.method_id = OM_DELETE_LISTING},
                                          {.method_id = OM_PRESENTATION},
                                          {.method_id = OM_NODE_CLOSED},
                                          {.method_id = OM_NODE_OUTPUT},
                                          {.method_id = OM_RENAME_NODE},
                                          {.method_id = OM_RENAME_DATA_LINK},
                                          {.method_id = OM_RENAME_CATALOG_LINK},
                                          {.method_id = OM_RENAME_CATALOG_ENTRY},
                                          {.method_id = OM_RENAME_DOC_LINK},
                                          {.method_id = OM_DELETE_NODE},
                                          {.method_id = OM_DELETE_DATA_LINK},
                                          {.method_id = OM_DELETE_CATALOG_LINK},
                                          {.method_id = OM_DELETE_CATALOG_ENTRY},
                                          {.method_id = OM_DELETE_DOC_LINK},
                                          {.method_id = OM_QUERY_LINK},
                                          {.method_id = OM_CONNECT},
                                          {.method_id = OM_CONNECT_DEST},
                                          {.method_id = OM_DISCONNECT},
                                          {.method_id = OM_DISCONNECT_DEST},
                                          {.method_id = OM_NEW_QIA},
                                          {.method_id = OM_INIT},
                                          {.method_id = OM_TERM},
                                          {.method_id = OM_EVENT},
                                          {.method_id = OM_DATASET},
                                          {.method_id = OM_SEL},
                                          {.method_id = OM_DELETE},
                                          {.method_id = OM_TEMPLATE_PATH},
                                          {.method_id = OM_DEST},
                                          {.method_id = OM_LOCK_QUERY},
                                          {.method_id = OM_LOCK},
                                          {.method_id = OM_UNLOCK}};

// Offsets count from the start of server_block, the block whose size qisserv passes to
// define_class.
constexpr std::int32_t field(std::size_t offset) { return static_cast<std::int32_t>(offset); }

// Fields that can be reached by keyword without a method. open_destinations is read-only because
// the server keeps the count itself, for example in release_record.
const attribute_row attributes[] = {{.keyword_id = KEY_DESTINATION_LIST,
                                     .block_offset = field(offsetof(server_block, destinations)),
                                     .access = ATTRIBUTE_READ_WRITE,
                                     .type = ITEM_REFERENCE},
                                    {.keyword_id = KEY_PREFERENCES,
                                     .block_offset = field(offsetof(server_block, preferences)),
                                     .access = ATTRIBUTE_READ_WRITE,
                                     .type = ITEM_INT},
                                    {.keyword_id = KEY_OPEN_DESTINATIONS,
                                     .block_offset = field(offsetof(server_block, open_destinations)),
                                     .access = ATTRIBUTE_READ_ONLY,
                                     .type = ITEM_INT}};

// Lists the same ids in the same order as methods, so a new method needs a row in both. Functions
// bound to several ids, such as server_connect, server_init and server_lockit, tell them apart by
// the id argument. OM_PREFERENCES is bound once for the class and once for its instances.
const method_to_bind bindings[] = {{OM_NEW, &server_new, BIND_CLASS_METHOD},
                                   {OM_PREFERENCES, &server_preferences, BIND_CLASS_METHOD},
                                   {OM_PREFERENCES, &server_preferences, BIND_INSTANCE_METHOD},
                                   {OM_CLEAR_LISTING, &server_clear_listing, BIND_INSTANCE_METHOD},
                                   {OM_END_RUN, &server_end_run, BIND_INSTANCE_METHOD},
                                   {OM_DELETE_LISTING, &server_delete_listing, BIND_INSTANCE_METHOD},
                                   {OM_PRESENTATION, &server_presentation, BIND_INSTANCE_METHOD},
                                   {OM_NODE_CLOSED, &server_node_closed, BIND_INSTANCE_METHOD},
                                   {OM_NODE_OUTPUT, &server_node_output, BIND_INSTANCE_METHOD},
                                   {OM_RENAME_NODE, &server_rename_node, BIND_INSTANCE_METHOD},
                                   {OM_RENAME_DATA_LINK, &server_data_link, BIND_INSTANCE_METHOD},
                                   {OM_RENAME_CATALOG_LINK, &server_catalog_link, BIND_INSTANCE_METHOD},
                                   {OM_RENAME_CATALOG_ENTRY, &server_catalog_link, BIND_INSTANCE_METHOD},
                                   {OM_RENAME_DOC_LINK, &server_doc_link, BIND_INSTANCE_METHOD},
                                   {OM_DELETE_NODE, &server_delete_node, BIND_INSTANCE_METHOD},
                                   {OM_DELETE_DATA_LINK, &server_data_link, BIND_INSTANCE_METHOD},
                                   {OM_DELETE_CATALOG_LINK, &server_catalog_link, BIND_INSTANCE_METHOD},
                                   {OM_DELETE_CATALOG_ENTRY, &server_catalog_link, BIND_INSTANCE_METHOD},
                                   {OM_DELETE_DOC_LINK, &server_doc_link, BIND_INSTANCE_METHOD},
                                   {OM_QUERY_LINK, &server_query_link, BIND_INSTANCE_METHOD},
                                   {OM_CONNECT, &server_connect, BIND_INSTANCE_METHOD},
                                   {OM_CONNECT_DEST, &server_connect, BIND_INSTANCE_METHOD},
                                   {OM_DISCONNECT, &server_disconnect, BIND_INSTANCE_METHOD},
                                   {OM_DISCONNECT_DEST, &server_disconnect, BIND_INSTANCE_METHOD},
                                   {OM_NEW_QIA, &server_new_qia, BIND_INSTANCE_METHOD},
                                   {OM_INIT, &server_init, BIND_INSTANCE_METHOD},
                                   {OM_TERM, &server_init, BIND_INSTANCE_METHOD},
                                   {OM_EVENT, &server_event, BIND_INSTANCE_METHOD},
                                   {OM_DATASET, &server_dataset, BIND_INSTANCE_METHOD},
                                   {OM_SEL, &server_sel, BIND_INSTANCE_METHOD},
                                   {OM_DELETE, &server_delete, BIND_INSTANCE_METHOD},
                                   {OM_TEMPLATE_PATH, &server_template_path, BIND_INSTANCE_METHOD},
                                   {OM_DEST, &server_dest, BIND_INSTANCE_METHOD},
                                   {OM_LOCK_QUERY, &server_lockit, BIND_INSTANCE_METHOD},
                                   {OM_LOCK, &server_lockit, BIND_INSTANCE_METHOD},
                                   {OM_UNLOCK, &server_lockit, BIND_INSTANCE_METHOD}};

}  // namespace server_internal

// Decides by the first letter, for some letters also the second, ignoring case. "DOCUMENT" gives
// 0x40 and "DS" 0x8. server_connect ORs the result into session_flags, so each value has to be a
// single flag bit or 0.
std::uint32_t destination_kind(const char* family, std::int32_t length) {
  if (family == nullptr || length <= 0) return 0;
  const unsigned char first = kiv::upper_session_or_ctype(static_cast<unsigned char>(family[0]));
  // A one-letter family has 0 as its second letter and so falls to the other value of its group:
  // "D" gives 0x8, "P" 0x2000.
  const unsigned char second =
      length > 1 ? kiv::upper_session_or_ctype(static_cast<unsigned char>(family[1])) : 0;
  switch (first) {
    case 'D':
      return second == 'O' ? 0x40 : 0x8;
    case 'F':
      return 0x8;
    case 'H':
      return 0x2;
    case 'L':
      return 0x10;
    case 'M':
      // "MA" gives 0x8000, the same bit as "PM", "ME" gives 0x80000, and any other family with M
      // gives 0x4.
      return second == 'A' ? 0x8000 : second == 'E' ? 0x80000 : 0x4;
    case 'P':
      return second == 'M' ? 0x8000 : 0x2000;
    case 'R':
      return 0x10000;
    // An unknown family gets kind 0, which sets no session flag when it connects and clears none
    // when it goes.
    default:
      return 0;
  }
}

// Builds name(id) in the caller's buffer and points name and length at it: "Listing" and "A1" give
// "Listing(A1)", 11 characters. The buffer needs 98 bytes, 64 for the name, 32 for the id and two
// parentheses. No terminator is written.
void get_qia_name(const char** name, std::int32_t* length, const char* id, std::int32_t id_length,
                  char* buffer) {
  if (id_length > 32) {
    // Logged before the cut, so the message carries the full id; the result then uses its first 32
    // characters.
    host::xpmlog(MESSAGE_SET, QIA_ID_TOO_LONG, id_length, id);
    id_length = 32;
  }
  if (id_length < 0 || id == nullptr) id_length = 0;
  // The name part is bounded so that the result always fits the buffer.
  std::int32_t n = std::clamp<std::int32_t>(*length, 0, 64);
  if (*name == nullptr) n = 0;
  // A memmove because the name may already lie in this buffer. The id must not, since it is copied
  // after the buffer has been written.
  if (n > 0) std::memmove(buffer, *name, static_cast<std::size_t>(n));
  buffer[n] = '(';
  if (id_length > 0) std::memcpy(buffer + n + 1, id, static_cast<std::size_t>(id_length));
  buffer[n + 1 + id_length] = ')';
  *name = buffer;
  *length = n + 2 + id_length;
}

// Calls visit for each server, goes on after a failure and answers the first failure. The class
// lock is held throughout. A visit must not delete the server it is given, because the next cell
// is read from that server's cell afterwards.
status_t visit_servers(status_t (*visit)(void* server)) {
  bool taken = false;
  if (status_t l = lock_acquire_reentrant(&class_lock, &taken); st_failed(l)) return l;
  status_t first = ST_OK;
  for (server_cell* c = servers; c != nullptr; c = c->next)
    if (status_t st = visit(c->server); st_failed(st) && !st_failed(first)) first = st;
  lock_release_reentrant(&class_lock, taken);
  return first;
}

// The pool of the session's area, used for records, entries and the page table. The server must
// have a session, so server_delete calls this only inside its test for one.
host_pool* record_pool(const server_block* b) { return b->base.session->area->pool; }

// An agent that failed is ended and nothing of it stays.
void kill_agent(server_block* b, void* agent) {
  // The area is found first, since it is reached through the agent, which qiskill ends.
  task_control_record* area = area_of(agent);
  // The record goes while the agent still exists, because leaving the reference chain reads the
  // agent's header. An agent that is not connected has no record and is just ended.
  if (destination_record* r = find_object(&b->destinations, agent)) release_record(b, r, true);
  qiskill(agent, ST_OK);
  // The area goes last, since the agent lives in it.
  if (area != nullptr) host::xytrdel(area);
}

// Lets a caller check an object before it uses server_of on it; null, or an object without a
// class, answers false.
bool is_output_server(const void* object) {
  if (object == nullptr) return false;
  const class_record* c = static_cast<const object_header*>(object)->cls;
  // This module's server class deletes its objects with server_delete; a
  // class standing in for it under the same name does not.
  const host_descriptor* d = c != nullptr ? c->cells[CELL_DELETE].descriptor : nullptr;
  return d != nullptr && d->function == as_routine(&server_delete);
}

// Finds the block without a method context, from the offset in the object's class record. It tests
// nothing, so the object must be a server of this class.
server_block* server_of(void* server) {
  auto* header = static_cast<object_header*>(server);
  return reinterpret_cast<server_block*>(static_cast<char*>(server) + header->cls->module_block_offset);
}

// Defines the class from the tables above. If that fails, neither the list nor the lock has been
// touched.
status_t qisserv(class_request* request) {
  class_definition d{};
  d.declaration = find_declaration("QIS", "SERVER");
  d.methods = methods;
  d.attributes = attributes;
  d.module_block_size = sizeof(server_block);
  d.bindings = bindings;
  if (status_t st = define_class(request, d); st_failed(st)) return st;
  // The list starts empty and the lock is made ready here, before the first OM_NEW, which needs
  // both.
  servers = nullptr;
  return lock_init(&class_lock);
}

}  // namespace qis
