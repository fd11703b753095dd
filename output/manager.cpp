// QIS.MANAGER, its life cycle and proxy: creation and connection, the start
// of a step, the preparation before every emission, the deletion that ends
// the step at the server, proxy mode, the manager's own attributes and the
// class. Outputs and titles, BY groups and queries have files of their own
// (manager_titles.cpp, manager_bygroups.cpp, manager_queries.cpp).
#include "output/manager.h"
#include "output/internal_document.h"
#include "output/manager_matrix.h"
#include "output/manager_internal.h"
#include "output/manager_outputs.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "data/columns.h"
#include "data/rows.h"
#include "host/ids.h"
#include "host/kernel_memory.h"
#include "host/kernel_messages.h"
#include "host/kernel_tables.h"
#include "host/host_variables.h"
#include "host/kernel_data_access.h"
#include "host/kernel_tasks.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/open_data_sets.h"
#include "host/supervisor_by_groups.h"
#include "host/supervisor_messages.h"
#include "host/supervisor_options.h"
#include "host/supervisor_steps.h"
#include "host/supervisor_tasks.h"
#include "host/kernel_text.h"
#include "output/output_object.h"
#include "output/procedure_library.h"
#include "output/server_preferences.h"
#include "runtime/class_definition.h"
#include "runtime/format_texts.h"
#include "runtime/methods.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"

namespace qis {

using namespace manager_internal;

namespace manager_internal {

manager_block* block_of(void* object, const method_context* context) {
  return module_block<manager_block>(object, context);
}

class_record* class_of(void* object) { return static_cast<object_header*>(object)->cls; }

status_t get_attributes(void* object, std::int32_t count, argument_item* items) {
  return call_cell(class_of(object)->cells[CELL_GET_ATTRIBUTES], object, OM_GET_ATTRIBUTES, count, items);
}
status_t set_attributes(void* object, std::int32_t count, argument_item* items) {
  return call_cell(class_of(object)->cells[CELL_SET_ATTRIBUTES], object, OM_SET_ATTRIBUTES, count, items);
}
status_t delete_object(void* object, std::int32_t count, argument_item* items) {
  if (object == nullptr) return ST_OK;
  return call_cell(class_of(object)->cells[CELL_DELETE], object, OM_DELETE, count, items);
}

// An object of a class handle, made through the class's constructor cell;
// more items follow the result item.
status_t construct(class_record* cls, std::vector<argument_item> more, void** made) {
  *made = nullptr;
  if (cls == nullptr) return ST_NO_TASK_BLOCK;
  more.insert(more.begin(), make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr));
  status_t st = call_cell(cls->cells[CELL_NEW], cls, OM_NEW, static_cast<std::int32_t>(more.size()), more.data());
  if (!st_failed(st)) *made = more[0].address;
  return st;
}

}  // namespace manager_internal

void* server_of_session(const manager_block* b) {
  return b->base.session != nullptr ? b->base.session->server : nullptr;
}

namespace manager_internal {

task_control_record* task_of(const manager_block* b) {
  return b->task_block != nullptr ? b->task_block->owner : nullptr;
}

bool out_of_memory(status_t st) { return st_code(st) == ST_OBJ_NO_MEMORY || st_code(st) == ST_NO_MEMORY; }

// Producer-facing methods log their failure, signal the task and answer 0,
// so that the step goes on; running out of memory is answered as it is.
status_t producer_exit(const manager_block* b, status_t st) {
  if (!st_failed(st) || out_of_memory(st)) return st;
  host::xprrlog(0, st);
  if (task_control_record* t = task_of(b)) host::xyesxc(t, SIGNAL_FAILED);
  return ST_OK;
}

std::string_view handle_text(void* manager, text_handle h) {
  const char* t = nullptr;
  std::int32_t n = 0;
  if (h == nullptr || st_failed(qisgstr(manager, h, &t, &n)) || t == nullptr) return {};
  return {t, static_cast<std::size_t>(n)};
}

// A name item's text handle: a handle as it is, a text interned.
text_handle handle_of(void* manager, const argument_item& it) {
  if (it.type == ITEM_TEXT_HANDLE) return static_cast<text_handle>(it.address);
  std::string_view t = text_of(it);
  return t.empty() ? nullptr : qisstxt(manager, t.data(), static_cast<std::int32_t>(t.size()));
}

argument_item object_item(std::uint16_t key, void* object) { return make_address_item(key, ITEM_OBJECT, object); }

argument_item long_item(std::uint16_t key, std::int32_t value) {
  argument_item i = make_int_item(key, value);
  i.type = ITEM_LONG;
  return i;
}

status_t notify(void* manager, std::int32_t method, std::int32_t event, std::int32_t datum, void* argument,
                std::uint16_t argument_key) {
  argument_item items[4] = {make_int_item(0, method), make_int_item(KEY_EVENT, event),
                            make_int_item(KEY_DATUM, datum), object_item(argument_key, argument)};
  return wobmth(manager, nullptr, OM_NOTIFY_DEPENDENTS, 4, items);
}

status_t reset_filter(manager_block* b) {
  void* server = server_of_session(b);
  return server == nullptr ? ST_OK : wobmth(server, nullptr, OM_DEST, 0, nullptr);
}

status_t restrict_to_document(void* manager) {
  argument_item dest = text_item(KEY_DEST, INTERNAL_DOCUMENT_TEXT);
  return wobmth(manager, nullptr, OM_DEST, 1, &dest);
}

// ---- the start of a step ----

// Host step names of 2 to 5 characters that keep their capitals in an
// application name.
constexpr std::string_view ACRONYMS[11] = {"CSV", "SQL", "XML", "HTML", "JSON", "PDF",
                                           "RTF", "API", "ETL", "OLAP", "FTP"};
constexpr std::int32_t STEP_NAME_TAKEN = 32;  // characters taken from the host's step name
constexpr std::int32_t RUN_LABEL = 163;       // 580/163: the run folder's label from the step name

// The run label the host left pending in the session block for the next
// run folder (words 17 and 18): empty when there is none.
std::string_view pending_run_label(const manager_block* b) {
  const session_control_block* s = b->base.session;
  if (s == nullptr || s->pending_run_label_text == nullptr) return {};
  return {s->pending_run_label_text, static_cast<std::size_t>(s->pending_run_label >> 16)};
}

// The application name: the creation name, else the name of the step the
// manager's task runs, cut to 31 characters; "Application" without either.
// label_out receives the run folder's label.
status_t appname(manager_block* b, text_handle* label_out) {
  *label_out = b->label;
  std::string name;
  if (b->name != nullptr) {
    if (b->string_manager == nullptr) return ST_BAD_NAME;
    name = handle_text(b->string_manager, b->name);
  } else {
    char step[STEP_NAME_TAKEN + 32];
    std::int32_t n = 0;
    status_t st = host::xalpnam(task_of(b), step, static_cast<std::int32_t>(sizeof step), &n);
    if (st_failed(st) || n <= 0) {
      name = "Application";
      *label_out = nullptr;
    } else {
      const std::string_view given(step, static_cast<std::size_t>(n));
      const auto* known = std::find_if(std::begin(ACRONYMS), std::end(ACRONYMS),
                                       [&](std::string_view a) { return same_blind(a, given); });
      if (known != std::end(ACRONYMS)) {
        name = *known;
      } else {
        name.assign(step, static_cast<std::size_t>(std::min(n, STEP_NAME_TAKEN)));
        if (name.size() > 1) host::wzstrlo(name.data() + 1, static_cast<std::int32_t>(name.size() - 1));
      }
      const text_argument arg = text_arg(name.data(), static_cast<std::int32_t>(name.size()));
      *label_out = pending_run_label(b).empty() ? qissmgs(b->string_manager, MESSAGE_SET, RUN_LABEL, &arg, 1) : nullptr;
    }
  }
  if (name.empty()) {
    name = "Application";
    *label_out = nullptr;
  }
  const std::size_t n = std::min<std::size_t>(name.size(), NAME_LIMIT);
  std::memset(b->application, 0, sizeof b->application);
  std::memcpy(b->application, name.data(), n);
  b->application_length = static_cast<std::uint16_t>(n);
  return ST_OK;
}

std::string_view application(const manager_block* b) { return {b->application, b->application_length}; }

// The swap set: what a step of the manager owns in its results. A lock
// holder serving a proxied step works with the proxy's set (empty until
// that step begins) and keeps its own in the proxy until the step ends.
void swap_step(manager_block* a, manager_block* z) {
  std::swap(a->application_length, z->application_length);
  std::swap(a->application, z->application);
  std::swap(a->directory, z->directory);
  std::swap(a->current_node, z->current_node);
  std::swap(a->run_folder, z->run_folder);
  std::swap(a->bygroup_folder, z->bygroup_folder);
  std::swap(a->run_group, z->run_group);
  std::swap(a->string_manager, z->string_manager);
  std::swap(a->template_cache, z->template_cache);
}

}  // namespace manager_internal

// Destinations open and close while a session runs and a closed one's
// record is freed, so every walk over the list reads it anew rather than
// follow a record the manager kept.
status_t server_destinations(const manager_block* b, destination_record** first) {
  *first = nullptr;
  void* server = server_of_session(b);
  if (server == nullptr) return ST_OK;
  argument_item get = make_address_item(KEY_DESTINATION_LIST, ITEM_REFERENCE, nullptr);
  if (status_t st = get_attributes(server, 1, &get); st_failed(st)) return st;
  *first = static_cast<destination_record*>(get.address);
  return ST_OK;
}

bool forwarding(const manager_block* b) { return b->proxy_mode != 0 && b->proxy_partner != nullptr; }

namespace manager_internal {

// The manager's list is read anew where a run or a proxied step starts.
status_t refresh_destinations(manager_block* b) {
  destination_record* first = nullptr;
  if (status_t st = server_destinations(b, &first); st_failed(st)) return st;
  if (server_of_session(b) != nullptr) b->destinations = first;
  return ST_OK;
}

void unlink_partner(manager_block* b) {
  if (b->proxy_partner != nullptr) unlink_reference(b->proxy_partner, &b->partner_link);
  b->partner_link = reference_node{};
  b->proxy_partner = nullptr;
}

status_t make_run_folder(manager_block* b, text_handle label);

// What a run folder that failed left behind: a node made all the same (its
// announcement refused for want of memory) and a directory made for it.
void undo_run_folder(manager_block* b, path_node* before, bool had_directory) {
  if (b->directory == nullptr) return;
  if (b->current_node != nullptr && b->current_node != before) {
    argument_item del = make_address_item(KEY_NODE, ITEM_ADDRESS, b->current_node);
    // A directory made for this node goes with it.
    wobmth(b->directory, nullptr, OM_DELETE, 1, &del);
    b->current_node = before;
    if (!had_directory) b->directory = nullptr;
  }
  if (!had_directory && b->directory != nullptr) {
    delete_object(b->directory);
    b->directory = nullptr;
  }
}

// Begins the step at the server and makes its run folder. A lock holder
// beginning a proxied step keeps the name lock when the begin fails: its
// own step still holds it.
status_t begin_step(manager_block* b, text_handle label, bool keep_lock) {
  void* server = server_of_session(b);
  if (server != nullptr) {
    argument_item items[5] = {text_item(KEY_NAME, application(b)),
                              make_address_item(KEY_TASK, ITEM_ADDRESS, task_of(b)),
                              long_item(KEY_HANDLE, b->connection_id), make_boolean_item(KEY_2481, b->value2481 != 0),
                              make_int_item(KEY_BYGROUP_EVENTS, b->bygroup_events)};
    // Only a begin the server accepted starts the step: a refused or failed
    // begin is tried again by the next preparation, so that the step gets
    // its directory and run folder once the server takes it. What a
    // destination answers to the begin does not hold the step back.
    if (status_t st = wobmth(server, nullptr, OM_INIT, 5, items); st_failed(st)) return st;
    if (status_t told = qissm(server, OM_INIT, 5, items, nullptr); st_failed(told)) host::xprrlog(0, told);
  }
  path_node* const before = b->current_node;
  const bool had_directory = b->directory != nullptr;
  status_t st = make_run_folder(b, label);
  if (st_failed(st)) {
    // A step the server began but that got no run folder is ended there
    // again, and nothing of the attempt outlives it: its name lock is not
    // kept by a step that has not started, and the next preparation begins
    // it anew.
    undo_run_folder(b, before, had_directory);
    if (server != nullptr) {
      argument_item term[2] = {object_item(0, b->self), make_boolean_item(KEY_KEEP_LOCK, keep_lock)};
      wobmth(server, nullptr, OM_TERM, keep_lock ? 2 : 1, term);
    }
  }
  return st;
}

status_t init_step(manager_block* b) {
  text_handle label = nullptr;
  manager_block* served = nullptr;  // the proxy whose step the holder begins
  if (b->step_state == -1 && b->proxy_partner != nullptr) {
    served = output_manager_of(b->proxy_partner);
    if (status_t st = appname(served, &label); st_failed(st)) return st;
    swap_step(b, served);
  } else if (status_t st = appname(b, &label); st_failed(st)) {
    return st;
  }
  if (status_t st = begin_step(b, label, served != nullptr); st_failed(st)) {
    // A proxied step that did not begin leaves both managers with their
    // own sets: the proxy's string manager and template cache are its own
    // to free, the holder's directory and run folder the holder's.
    if (served != nullptr) swap_step(b, served);
    return st;
  }
  b->step_state = 1;
  return ST_OK;
}

status_t make_run_folder(manager_block* b, text_handle label) {
  if (b->directory == nullptr) {
    argument_item make[6] = {text_item(KEY_FAMILY, "qis"), text_item(KEY_CLASS, "directory"),
                             object_item(KEY_RESULT_OBJECT, nullptr),
                             object_item(KEY_STRING_MANAGER, b->string_manager),
                             make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &b->current_node),
                             make_address_item(KEY_POOL, ITEM_ADDRESS, b->manager_pool != nullptr ? b->manager_pool : b->task_pool)};
    if (status_t st = wobmth(b->root, nullptr, OM_NEW_INSTANCE, 6, make); st_failed(st)) return st;
    b->directory = make[2].address;
  }
  // A run label the host left pending names this run folder, and only this
  // one: its length is cleared once the folder is made.
  const std::string_view pending = pending_run_label(b);
  std::string_view label_text = pending.empty() ? handle_text(b->string_manager, label) : pending;
  argument_item add[5] = {text_item(KEY_NAME, application(b)), text_item(KEY_LABEL, label_text),
                          make_boolean_item(KEY_292, true), make_boolean_item(KEY_2313, !pending.empty()),
                          make_address_item(KEY_NODE, ITEM_ADDRESS, nullptr)};
  add[2].boolean.bit = !pending.empty() || b->value2120 != 0 ? -1 : 1;
  if (status_t st = add_step_node(b->directory, 5, add); st_failed(st)) return st;
  if (!pending.empty()) b->base.session->pending_run_label &= 0xFFFFu;
  b->run_folder = b->current_node;
  return ST_OK;
}

// Counts a node against every numbered selection entry it matches: a
// "Table#2" entry admits the second "Table" of the step.
void count_occurrence(manager_block* b, path_node* node, const void* step_name) {
  void* server = server_of_session(b);
  if (server == nullptr || node == nullptr) return;
  server_block* s = server_of(server);
  auto walk = [&](selection_list* list) {
    if (list->numbered == 0) return;
    for (selection_entry* e = list->first; e != nullptr; e = e->next)
      if (e->path != nullptr && (e->path->flags & NODE_NUMBERED) != 0 && qiseqp(e->path, node, 0, step_name, 0) != 0)
        --e->path->number;
  };
  destination_record* first = nullptr;
  if (!st_failed(server_destinations(b, &first)))
    for (destination_record* r = first; r != nullptr; r = r->next) walk(&r->selections);
  walk(&s->overall);
}

// Broadcasts the titles (or, in note mode, one note under a path of its own
// below node).
status_t do_titles(manager_block* b, void** objects, std::int32_t count, bool note_mode, std::int32_t title_flag,
                   path_node* node, std::int32_t title_index) {
  void* server = server_of_session(b);
  path_node* note_path = nullptr;
  host_pool* pool = b->manager_pool != nullptr ? b->manager_pool : b->task_pool;
  if (note_mode) {
    argument_item get = make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, nullptr);
    std::string_view name;
    if (count > 0 && objects[0] != nullptr && !st_failed(get_attributes(objects[0], 1, &get)))
      name = handle_text(b->string_manager, static_cast<text_handle>(get.address));
    if (name.empty()) name = "NOTES";
    // A node name holds 32 characters: a longer note name is cut, as the
    // directory cuts the names it is given, so the note keeps its path.
    name = name.substr(0, NODE_NAME_MAX);
    note_path = node;
    // Off the current path: the note's node never becomes the folder's child.
    // A node made despite a refusal is the note's all the same.
    qisaddp(&note_path, pool, 0, name.data(), static_cast<std::int32_t>(name.size()), 0, nullptr, 0, 0,
            NODE_LEAF | NODE_SUB_OUTPUT);
    if (note_path == node) note_path = nullptr;
    count_occurrence(b, note_path, nullptr);
  }
  std::int32_t first = 0;
  if (!note_mode && (*b->base.session_flags & 0x100000) != 0 && b->first_listing_title > 0)
    first = std::min(b->first_listing_title - 1, count);
  argument_item list{};
  list.type = ITEM_OBJECT_LIST;
  list.counted.length = static_cast<std::uint16_t>(count - first);
  list.counted.address = objects + first;
  argument_item items[6] = {object_item(0, b->string_manager), list, make_int_item(KEY_TITLE_INDEX, title_index),
                            make_boolean_item(KEY_NOTE, true), make_boolean_item(KEY_292, title_flag != 0),
                            make_address_item(KEY_PARENT_NODE, ITEM_ADDRESS, node)};
  status_t st = qissm(server, OM_TITLES, note_mode ? 6 : 3, items, note_path);
  if (note_path != nullptr) qisdelp(&note_path, nullptr);
  b->output_added = 1;
  *b->base.session_flags &= ~SESSION_TITLES_AGAIN;
  return st;
}

status_t release_pt(manager_block* b, bool with_page) {
  if (b->step_state < 1) {
    if (status_t st = init_step(b); st_failed(st)) return st;
  }
  void* server = server_of_session(b);
  if (server == nullptr) return ST_OK;
  if (b->titles_pending != 0 || (*b->base.session_flags & SESSION_TITLES_AGAIN) != 0) {
    if (status_t st = do_titles(b, b->titles, b->title_count, false, 0, nullptr, 0); st_failed(st)) return st;
    b->titles_pending = 0;
  }
  if (b->page_pending != 0 && with_page) {
    status_t st = qissm(server, OM_PAGE, 0, nullptr, nullptr);
    b->page_pending = 0;
    if (st_failed(st)) return st;
  }
  return ST_OK;
}

// ---- OM_NEW, OM_NEW_INSTANCE ----

status_t get_class(manager_block* b, const char* family, const char* name, class_record** out) {
  argument_item items[3] = {text_item(KEY_FAMILY, family), text_item(KEY_CLASS, name),
                            object_item(KEY_RESULT_OBJECT, nullptr)};
  status_t st = wobmth(b->root, nullptr, OM_GET_CLASS, 3, items);
  *out = st_failed(st) ? nullptr : static_cast<class_record*>(items[2].address);
  return st;
}

status_t teardown(void* manager, manager_block* b);
status_t proxy_detach(void* manager, manager_block* b);
status_t join_lock_holder(void* manager, manager_block* b, std::int32_t count, const argument_item* items);

status_t manager_new(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                     argument_item* items) {
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  const argument_item *message_set = nullptr, *name = nullptr, *label = nullptr;
  argument_item* string_manager_out = nullptr;
  void* task = nullptr;
  std::int32_t bygroup_events = -1, connect = 1, value2120 = 0, value2481 = 0;
  for (std::int32_t i = 1; i < count; ++i) {
    const argument_item& it = items[i];
    switch (it.key) {
      case KEY_MESSAGE_SET: message_set = &it; break;
      case KEY_NAME: name = &it; break;
      case KEY_LABEL: label = &it; break;
      case KEY_TASK: task = it.address; break;
      case KEY_BYGROUP_EVENTS: bygroup_events = it.value; break;
      case KEY_384: string_manager_out = &items[i]; break;
      case KEY_CONNECT: connect = it.type == ITEM_BOOLEAN ? it.boolean.bit : it.value; break;
      case KEY_2120: value2120 = it.value; break;
      case KEY_2481: value2481 = it.boolean.bit; break;
      default: break;
    }
  }
  task_control_block* tcb = qisilcb(task, 1);
  if (tcb == nullptr || tcb->string_manager == nullptr) return ST_NO_TASK_BLOCK;
  auto apply_message_set = [&]() -> status_t {
    if (message_set == nullptr) return ST_OK;
    argument_item set = *message_set;
    return set_attributes(tcb->string_manager, 1, &set);
  };
  if (tcb->output_manager != nullptr) {
    void* shared = tcb->output_manager;
    if (status_t st = apply_message_set(); st_failed(st)) return st;
    manager_block* b = output_manager_of(shared);
    ++b->references;
    if (bygroup_events != -1) b->bygroup_events = bygroup_events;
    if (string_manager_out != nullptr) *string_manager_out = object_item(KEY_384, tcb->string_manager);
    items[0] = object_item(0, shared);
    return ST_OK;
  }
  // The pool and task keys are the manager's own; the parent sees copies
  // without them.
  std::vector<argument_item> parent_items(items, items + count);
  for (argument_item& it : parent_items)
    if (it.key == KEY_POOL || it.key == KEY_TASK) it.key = 0;
  // The manager lives in the task's pool, whatever creation pool the
  // producer has set: a producer's pool may go before the task's manager.
  host::xobpkpl(nullptr, tcb->owner->pool);
  status_t st = parent_new(context, object, count, parent_items.data());
  host::xobpkpl(nullptr, nullptr);
  if (st_failed(st)) return st;
  void* made = parent_items[0].address;
  manager_block* b = block_of(made, context);
  b->references = 1;
  b->self = made;
  b->task_block = tcb;
  b->task_pool = tcb->owner->pool;
  b->string_manager = tcb->string_manager;
  b->value2120 = value2120;
  b->value2481 = value2481;
  b->bygroup_events = bygroup_events == -1 ? 1 : bygroup_events;
  std::memcpy(b->image_type, "GIF", 4);
  if (name != nullptr) b->name = handle_of(b->string_manager, *name);
  if (label != nullptr) b->label = handle_of(b->string_manager, *label);
  tcb->output_manager = made;

  st = host::xobinit(&b->root, tcb->owner);
  if (!st_failed(st)) st = get_class(b, "qis", "output", &b->output_class);
  if (!st_failed(st)) st = get_class(b, "qis", "data", &b->data_class);
  if (!st_failed(st)) st = get_class(b, "template", "title", &b->title_class);
  if (!st_failed(st)) st = apply_message_set();
  if (!st_failed(st)) {
    std::uint32_t mode = 0;
    if (!st_failed(host::xytngl(tcb->owner, "__EXECUTIVE_RUNMODE", 19, &mode)) && (mode & 0x8) != 0) b->run_mode = 1;
    if (string_manager_out != nullptr) *string_manager_out = object_item(KEY_384, b->string_manager);
  }
  if (!st_failed(st) && connect != 0) {
    void* server = server_of_session(b);
    argument_item c[4] = {object_item(0, made), long_item(0, 0), make_address_item(0, ITEM_ADDRESS, nullptr),
                          make_address_item(0, ITEM_ADDRESS, nullptr)};
    if (server != nullptr) st = wobmth(server, nullptr, OM_CONNECT, 4, c);
    if (!st_failed(st)) {
      b->connection_id = c[1].value;
      b->destinations = static_cast<destination_record*>(c[2].address);
      b->overall = static_cast<selection_list*>(c[3].address);
      if (b->connection_id == 0) st = ST_FAIL;
    }
    if (!st_failed(st)) {
      argument_item make[7] = {text_item(KEY_FAMILY, "Collection"), text_item(KEY_CLASS, "AssociativeArray"),
                               object_item(KEY_RESULT_OBJECT, nullptr),
                               make_address_item(KEY_POOL, ITEM_ADDRESS, b->task_pool),
                               make_int_item(KEY_COLL_162, 0), make_int_item(KEY_COLL_159, 31),
                               make_int_item(KEY_COLL_160, 20)};
      st = wobmth(b->root, nullptr, OM_NEW_INSTANCE, 7, make);
      if (!st_failed(st)) b->template_cache = make[2].address;
    }
    if (!st_failed(st)) st = join_lock_holder(made, b, count, items);
    if (!st_failed(st)) st = host::wmrpc(&b->manager_pool, b->task_pool, 0, 1024, 128);
    // The task's objects that share the manager's pool (fact lists) find
    // it in the task block.
    if (!st_failed(st)) tcb->shared_pool = b->manager_pool;
  }
  if (st_failed(st)) {
    // A manager that could not be made whole is not left for the task's
    // next producer: it leaves the task block and goes.
    teardown(made, b);
    return st;
  }
  items[0] = object_item(0, made);
  return ST_OK;
}

status_t manager_new_instance(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                              argument_item* items) {
  manager_block* b = block_of(object, context);
  if (count < 3 || items == nullptr) return too_few_items(object, id);
  std::string_view family = text_of(items[0]), name = text_of(items[1]);
  class_record* cls = nullptr;
  if (same_blind(family, "qis")) {
    if (same_blind(name, "data"))
      cls = b->data_class;
    else if (same_blind(name, "title"))
      cls = b->title_class;
    else if (same_blind(name, "output_helper"))
      b->helper_flag = 1;
  }
  if (cls == nullptr) {
    argument_item get[3] = {items[0], items[1], object_item(KEY_RESULT_OBJECT, nullptr)};
    get[0].key = KEY_FAMILY;
    get[1].key = KEY_CLASS;
    if (status_t st = wobmth(b->root, nullptr, OM_GET_CLASS, 3, get); st_failed(st)) return st;
    cls = static_cast<class_record*>(get[2].address);
  }
  std::int32_t n = 2;
  while (n < count && items[n].key != KEY_ATTRIBUTES_FOLLOW) ++n;
  status_t st = call_cell(cls->cells[CELL_NEW], cls, OM_NEW, n - 2, items + 2);
  if (st_failed(st)) return st;
  // The attribute items go with their marker: it says how many follow, or
  // holds them as a list.
  if (n < count) st = qissetp(items[2].address, items + n, count - n);
  return st;
}

// ---- OM_DELETE ----

// The task's string manager ends with the task's manager: the next manager
// of the task gets a new one (and a new pool) from qisilcb. Every handle
// the step made goes with it, and so does the fact-list name table, which
// holds handles of it. The string manager lets go of its extra sets; the
// rest of it goes with its pool.
status_t end_task_strings(task_control_block* tcb) {
  if (tcb->string_manager == nullptr) return ST_OK;
  argument_item sets_only = make_boolean_item(KEY_1863, true);
  status_t st = delete_object(tcb->string_manager, 1, &sets_only);
  tcb->string_manager = nullptr;
  tcb->fact_names = nullptr;
  tcb->word6 = nullptr;
  if (tcb->string_pool != nullptr) {
    status_t released = host::wmpoolr(tcb->string_pool);
    if (!st_failed(st)) st = released;
  }
  tcb->string_pool = nullptr;
  return st;
}

// Ends the step at the server and lets everything of the manager go. Every
// part is released even when an earlier one failed; the first failure is
// answered.
status_t teardown(void* manager, manager_block* b) {
  status_t first = ST_OK;
  auto keep = [&](status_t st) {
    if (st_failed(st) && !st_failed(first)) first = st;
  };
  if (forwarding(b)) {
    // The holder ends the step it served for this manager.
    argument_item proxy[2] = {make_int_item(0, PROXY_DETACH), {}};
    proxy[1].key = KEY_ARGS;
    proxy[1].type = ITEM_ITEM_LIST;
    keep(wobmth(b->proxy_partner, nullptr, OM_PROXY, 2, proxy));
  } else if (b->proxy_partner != nullptr) {
    // A holder serving a step goes first: the proxied step ends here as the
    // proxy's own deletion would end it (its outputs forced, its run folder
    // closed, the proxy's set given back empty of the step), for what that
    // step made lives in the holder's pools. The proxy works on its own
    // from now on and begins a step of its own at its next output.
    manager_block* p = output_manager_of(b->proxy_partner);
    keep(proxy_detach(manager, b));
    if (p->proxy_partner == manager) {
      unlink_reference(manager, &p->partner_link);
      p->partner_link = reference_node{};
      p->proxy_partner = nullptr;
      p->proxy_mode = 0;
    }
  }
  unlink_partner(b);
  while (b->capture != nullptr) keep(end_capture(manager, b));
  while (capture_record* c = b->capture_free) {
    b->capture_free = c->next;
    b->task_pool->release(b->task_pool, c, sizeof(capture_record), 0);
  }
  // The BY group and the capture end before the outputs still open are
  // forced: they hold outputs of their own.
  keep(close_bygroup(manager, b));
  if (b->helper_flag != 0) {
    argument_item items[2] = {make_int_item(0, OM_DELETE), make_int_item(KEY_EVENT, KEY_OUTPUT_ID)};
    keep(wobmth(manager, nullptr, OM_NOTIFY_DEPENDENTS, 2, items));
  }
  keep(notify(manager, OM_FORCE, ALL_EVENTS, -1, manager, 0));
  void* server = server_of_session(b);
  if (b->step_state == 1) {
    if (server != nullptr) keep(wobmth(server, nullptr, OM_DEST, 0, nullptr));
  }
  if (b->directory != nullptr) {
    if (b->run_folder != nullptr) {
      argument_item del = make_address_item(KEY_NODE, ITEM_ADDRESS, b->run_folder);
      keep(wobmth(b->directory, nullptr, OM_DELETE, 1, &del));
    }
    // The directory goes with its last node; one that never got a node
    // goes here.
    if (b->current_node == nullptr && b->run_folder == nullptr) keep(delete_object(b->directory));
    b->directory = nullptr;
    b->run_folder = b->current_node = b->bygroup_folder = b->run_group = nullptr;
  }
  if (b->step_state == 1 && server != nullptr) {
    argument_item term = object_item(0, manager);
    keep(wobmth(server, nullptr, OM_TERM, 1, &term));
  }
  if (server != nullptr && b->connection_id != 0) {
    argument_item d = long_item(0, b->connection_id);
    keep(wobmth(server, nullptr, OM_DISCONNECT, 1, &d));
    b->connection_id = 0;
  }
  for (void*& t : b->titles) {
    keep(delete_object(t));
    t = nullptr;
  }
  for (std::int32_t i = 0; i < b->note_count; ++i) keep(delete_object(b->notes[i]));
  if (b->notes != nullptr) b->task_pool->release(b->task_pool, b->notes, b->note_capacity * sizeof(void*), 0);
  b->notes = nullptr;
  b->note_count = b->note_capacity = 0;
  keep(delete_object(b->template_cache));
  b->template_cache = nullptr;
  if (task_control_block* tcb = b->task_block) {
    if (tcb->output_manager == manager) tcb->output_manager = nullptr;
    keep(end_task_strings(tcb));
    b->string_manager = nullptr;
  }
  host::xobdepd(manager, 0);
  // The root is this manager's own, in proxy mode as well: the holder
  // made the proxied step's objects through its own root.
  if (b->root != nullptr) keep(host::xobterm(b->root));
  b->root = nullptr;
  if (b->manager_pool != nullptr) {
    // The task block names no pool that is gone.
    if (b->task_block != nullptr && b->task_block->shared_pool == b->manager_pool) b->task_block->shared_pool = nullptr;
    keep(host::wmpoolr(b->manager_pool));
  }
  b->manager_pool = nullptr;
  auto* header = static_cast<object_header*>(manager);
  header->references = nullptr;
  keep(call_cell(header->cls->parent->cells[CELL_DELETE], manager, OM_DELETE, 0, nullptr));
  return first;
}

status_t manager_delete(void* object, const method_context* context, std::int32_t, std::int32_t count,
                        argument_item* items) {
  manager_block* b = block_of(object, context);
  bool forced = false;
  for (std::int32_t i = 0; items != nullptr && i < count; ++i)
    if (items[i].key == KEY_TMPL_FLAG_573) forced = items[i].boolean.bit != 0;
  // A forced delete does not pull the manager from under other producers
  // of its task: while the task block still names it and others hold it,
  // it only lets go of this reference. The task's own end clears the
  // block first and then ends the manager whatever its count.
  const bool registered = b->task_block != nullptr && b->task_block->output_manager == object;
  if (!forced || (registered && b->references > 1)) {
    if (--b->references > 0) return forced ? ST_WRONG_STATE : ST_OK;
  }
  return teardown(object, b);
}


// ---- OM_PROXY ----

// At the lock holder: the sender's step is served from now on. Its
// creation items give its BY-group and begin values. The destination list
// is read first, so that a refused read leaves the holder as it was.
status_t proxy_attach(manager_block* b, const argument_item* args, std::int32_t count) {
  if (args == nullptr || count < 1 || args[0].address == nullptr) return ST_BAD_ARGUMENT;
  if (status_t st = refresh_destinations(b); st_failed(st)) return st;
  b->value2481 = b->value2120 = 0;
  b->bygroup_events = -1;
  unlink_partner(b);
  b->proxy_partner = args[0].address;
  link_reference(b->proxy_partner, &b->proxy_partner, &b->partner_link);
  for (std::int32_t i = 1; i < count; ++i) {
    const argument_item& it = args[i];
    if (it.key == KEY_BYGROUP_EVENTS) b->bygroup_events = it.value;
    if (it.key == KEY_2120) b->value2120 = it.value;
    if (it.key == KEY_2481) b->value2481 = it.boolean.bit;
  }
  if (b->bygroup_events == -1) b->bygroup_events = 1;
  b->bygroup_suspended = b->bygroup_counter = 0;
  b->held_step_state = b->step_state > 0 ? b->step_state : 0;
  b->step_state = -1;
  return ST_OK;
}

// At the lock holder: the proxied step ends. Its capture, BY group, open
// outputs and titles end; its results go with their run folder; the holder
// takes back its own step. Every part is let go even when one fails; the
// first failure is answered.
status_t proxy_detach(void* manager, manager_block* b) {
  status_t first = ST_OK;
  auto keep = [&](status_t st) {
    if (st_failed(st) && !st_failed(first)) first = st;
  };
  while (b->capture != nullptr) keep(end_capture(manager, b));
  keep(close_bygroup(manager, b));
  keep(notify(manager, OM_FORCE, ALL_EVENTS, -1, manager, 0));
  argument_item clear[2] = {object_item(0, nullptr), make_int_item(KEY_CLEAR, 1)};
  keep(wobmth(manager, nullptr, OM_TITLE, 2, clear));
  void* server = server_of_session(b);
  if (b->step_state == 1) {
    keep(reset_filter(b));
    if (b->run_folder != nullptr && b->directory != nullptr) {
      // The directory goes with its last node.
      argument_item del = make_address_item(KEY_NODE, ITEM_ADDRESS, b->run_folder);
      keep(wobmth(b->directory, nullptr, OM_DELETE, 1, &del));
    } else {
      keep(delete_object(b->directory));
    }
    b->directory = nullptr;
    b->run_folder = b->current_node = b->bygroup_folder = b->run_group = nullptr;
    // The proxied step's template cache is its manager's: it goes back
    // with the swap.
    if (b->proxy_partner != nullptr) swap_step(b, output_manager_of(b->proxy_partner));
  }
  // With destinations opened by statement, the server ends the proxied
  // step and goes back to the holder's step name; the holder keeps the lock.
  if (server != nullptr) {
    argument_item open = make_int_item(KEY_OPEN_DESTINATIONS, 0);
    status_t st = get_attributes(server, 1, &open);
    keep(st);
    if (!st_failed(st) && open.value != 0) {
      argument_item term[2] = {object_item(0, manager), make_boolean_item(KEY_KEEP_LOCK, true)};
      keep(wobmth(server, nullptr, OM_TERM, 2, term));
    }
  }
  // The holder goes on with its own step where it was: a step it had begun
  // keeps its run folder rather than beginning another.
  b->step_state = b->held_step_state;
  b->held_step_state = 0;
  unlink_partner(b);
  return first;
}

status_t manager_proxy(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items) {
  manager_block* b = block_of(object, context);
  trace_scope t(&b->base, context->cls, id);
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  const argument_item* args = count >= 2 && items[1].key == KEY_ARGS ? static_cast<const argument_item*>(items[1].counted.address) : nullptr;
  const std::int32_t n = count >= 2 && items[1].key == KEY_ARGS ? items[1].counted.length : 0;
  if (items[0].value == PROXY_ATTACH) return proxy_attach(b, args, n);
  if (items[0].value == PROXY_DETACH) return proxy_detach(object, b);
  return ST_BAD_ARGUMENT;
}

// A new manager of a task that does not hold the server's name lock serves
// its step through the manager that does.
status_t join_lock_holder(void* manager, manager_block* b, std::int32_t count, const argument_item* items) {
  argument_item holder = object_item(0, nullptr);
  if (status_t st = wobmth(manager, nullptr, OM_LOCK_QUERY, 1, &holder); st_failed(st)) return st;
  if (holder.address == nullptr || holder.address == manager) return ST_OK;
  std::vector<argument_item> creation(items, items + count);
  creation[0] = object_item(0, manager);
  argument_item proxy[2] = {make_int_item(0, PROXY_ATTACH), {}};
  proxy[1].key = KEY_ARGS;
  proxy[1].type = ITEM_ITEM_LIST;
  proxy[1].counted.length = static_cast<std::uint16_t>(creation.size());
  proxy[1].counted.address = creation.data();
  if (status_t st = wobmth(holder.address, nullptr, OM_PROXY, 2, proxy); st_failed(st)) return st;
  b->proxy_partner = holder.address;
  link_reference(holder.address, &b->proxy_partner, &b->partner_link);
  b->proxy_mode = 1;
  return ST_OK;
}

// ---- attributes served by the manager itself: KEY_1334, KEY_CURRENT_NODE ----

// KEY_1334: the session's internal document. Set opens (true) or closes
// it; get answers whether one is open or graphics are on.
status_t document_attribute(void* object, const method_context* context, std::int32_t operation, std::int32_t count,
                            argument_item* items) {
  manager_block* b = block_of(object, context);
  if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
  session_control_block* session = b->base.session;
  if (operation == OM_SET_ATTRIBUTES) {
    const std::int32_t on = items[0].type == ITEM_BOOLEAN ? items[0].boolean.bit : items[0].value;
    return qisgrph(session, on != 0 ? 1 : 0, SESSION_GRAPHICS);
  }
  const bool open = session != nullptr && ((session->document != nullptr && session->document->destination_id != 0) ||
                                           (session->session_flags & SESSION_GRAPHICS) != 0);
  items[0] = make_boolean_item(items[0].key, open);
  return ST_OK;
}

// KEY_CURRENT_NODE: the directory's cursor; in proxy mode the partner's,
// where the proxied step's results go.
status_t current_node_attribute(void* object, const method_context* context, std::int32_t operation,
                                std::int32_t count, argument_item* items) {
  manager_block* b = block_of(object, context);
  if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
  if (operation == OM_SET_ATTRIBUTES) return ST_BAD_ITEM;
  if (forwarding(b)) return get_attributes(b->proxy_partner, 1, items);
  items[0] = make_address_item(items[0].key, ITEM_OBJECT, b->current_node);
  return ST_OK;
}

// ---- the class ----

constexpr std::int32_t F(std::size_t offset) { return static_cast<std::int32_t>(offset); }

const method_declaration_row methods[] = {
    {.method_id = OM_NEW},           {.method_id = OM_NEW_INSTANCE}, {.method_id = OM_DELETE},
    {.method_id = OM_PROXY},         {.method_id = OM_LOCK},         {.method_id = OM_UNLOCK},
    {.method_id = OM_LOCK_QUERY},    {.method_id = OM_ADD_OUTPUT},   {.method_id = OM_PAGE},
    {.method_id = OM_TITLE},         {.method_id = OM_NOTE},         {.method_id = OM_BYGROUP},
    {.method_id = OM_BYCAST},        {.method_id = OM_GROUP},        {.method_id = OM_RUN_GROUP},
    {.method_id = OM_BATCH_BEGIN},   {.method_id = OM_BATCH_END},    {.method_id = OM_BATCH_FLUSH},
    {.method_id = OM_END_RUN},       {.method_id = OM_ADD_MATRIX},   {.method_id = OM_QUERY_LIST},
    {.method_id = OM_GET_QIA},       {.method_id = OM_ADD_GRSEG},    {.method_id = OM_DATASET},
    {.method_id = OM_QUERY},         {.method_id = OM_DEST},         {.method_id = OM_RENAME_NODE},
    {.method_id = OM_DELETE_NODE},   {.method_id = OM_QUERY_LINK},   {.method_id = OM_LAYOUT_BEGIN},
    {.method_id = OM_LAYOUT_END},    {.method_id = OM_LAYOUT_REGION}, {.method_id = OM_ELEMENT_A},
    {.method_id = OM_ELEMENT_B},     {.method_id = OM_ADD_MODEL},    {.method_id = OM_END_OUTPUT},
    {.method_id = OM_ADD_GRAPH}};

const attribute_row attributes[] = {
    {.keyword_id = KEY_2167, .block_offset = F(offsetof(manager_block, output_added)), .access = ATTRIBUTE_READ_ONLY,
     .type = ITEM_INT},
    {.keyword_id = KEY_1334, .block_offset = -1, .access = ATTRIBUTE_READ_WRITE, .type = ITEM_BOOLEAN},
    {.keyword_id = KEY_CURRENT_NODE, .block_offset = -1, .access = ATTRIBUTE_READ_ONLY, .type = ITEM_OBJECT}};

constexpr std::int32_t I = BIND_INSTANCE_METHOD;
const method_to_bind bindings[] = {{OM_NEW, &manager_new, BIND_CLASS_METHOD},
                                   {OM_NEW_INSTANCE, &manager_new_instance, I},
                                   {OM_DELETE, &manager_delete, I},
                                   {OM_PROXY, &manager_proxy, I},
                                   {OM_LOCK, &manager_pass, I},
                                   {OM_UNLOCK, &manager_pass, I},
                                   {OM_LOCK_QUERY, &manager_pass, I},
                                   {OM_ADD_OUTPUT, &manager_add_output, I},
                                   {OM_PAGE, &manager_page, I},
                                   {OM_TITLE, &manager_title, I},
                                   {OM_NOTE, &manager_note, I},
                                   {OM_BYGROUP, &manager_bygroup, I},
                                   {OM_BYCAST, &manager_bycast, I},
                                   {OM_GROUP, &manager_group, I},
                                   {OM_RUN_GROUP, &manager_group, I},
                                   {OM_BATCH_BEGIN, &manager_batch, I},
                                   {OM_BATCH_END, &manager_batch, I},
                                   {OM_BATCH_FLUSH, &manager_batch, I},
                                   {OM_END_RUN, &manager_end_run, I},
                                   {OM_ADD_MATRIX, &manager_add_matrix, I},
                                   {OM_QUERY_LIST, &manager_query_list, I},
                                   {OM_GET_QIA, &manager_get_qia, I},
                                   {OM_ADD_GRSEG, &manager_add_grseg, I},
                                   {OM_DATASET, &manager_dataset, I},
                                   {OM_QUERY, &manager_query, I},
                                   {OM_DEST, &manager_pass, I},
                                   {OM_RENAME_NODE, &manager_pass, I},
                                   {OM_DELETE_NODE, &manager_pass, I},
                                   {OM_QUERY_LINK, &manager_pass, I},
                                   {OM_LAYOUT_BEGIN, &manager_layout, I},
                                   {OM_LAYOUT_END, &manager_layout, I},
                                   {OM_LAYOUT_REGION, &manager_layout, I},
                                   {OM_ELEMENT_A, &manager_element, I},
                                   {OM_ELEMENT_B, &manager_element, I},
                                   {OM_ADD_MODEL, &manager_add_model, I},
                                   {OM_END_OUTPUT, &manager_end_output, I},
                                   {OM_ADD_GRAPH, &add_graph, I},
                                   {KEY_1334, &document_attribute, BIND_ATTRIBUTE_HANDLER},
                                   {KEY_CURRENT_NODE, &current_node_attribute, BIND_ATTRIBUTE_HANDLER}};

}  // namespace manager_internal

status_t prepare_output(manager_block* b) { return release_pt(b, false); }

std::int32_t output_added(void* manager) {
  const class_record* c = class_of(manager);
  const host_descriptor* d = c->cells[CELL_DELETE].descriptor;
  if (d != nullptr && d->function == as_routine(&manager_delete)) return output_manager_of(manager)->output_added;
  argument_item get = make_int_item(KEY_2167, 0);
  if (st_failed(get_attributes(manager, 1, &get))) return 0;
  return get.value;
}

manager_block* output_manager_of(void* manager) {
  auto* header = static_cast<object_header*>(manager);
  return reinterpret_cast<manager_block*>(static_cast<char*>(manager) + header->cls->module_block_offset);
}

status_t qisman(class_request* request) {
  class_definition d{};
  d.declaration = find_declaration("QIS", "MANAGER");
  d.methods = methods;
  d.attributes = attributes;
  d.module_block_size = sizeof(manager_block);
  d.bindings = bindings;
  return define_class(request, d);
}

}  // namespace qis
