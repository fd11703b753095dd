// QIS.MANAGER: creation and connection, the start of a step, the
// preparation before every emission, adding and ending outputs, titles,
// notes, pages, BY-group folders, the end of a run and the deletion that
// ends the step at the server.
#include "output/manager.h"
#include "output/internal_document.h"
#include "output/manager_matrix.h"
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

namespace {

constexpr std::int32_t ALL_EVENTS = -666;
constexpr std::uint32_t SESSION_TITLES_AGAIN = 0x2000000;
constexpr std::int32_t SIGNAL_FAILED = 1012;
constexpr std::int32_t NAME_LIMIT = 31;
constexpr std::int32_t PROXY_ATTACH = 3;  // OM_PROXY item 0
constexpr std::int32_t PROXY_DETACH = 4;
constexpr std::int32_t MESSAGE_SET = 580;
constexpr std::int32_t FORMCHAR_NOTE = 569;        // the session's FORMCHAR is not the default
constexpr std::int32_t DUPLICATE_BY_COLUMN = 667;  // a BY variable's column repeats another's name
constexpr std::uint32_t SESSION_YIELD = 0x100;     // let other host tasks run during long BY-group steps
constexpr std::uint32_t SESSION_FORMCHAR_TOLD = 0x20000000;
constexpr std::uint32_t SESSION_LISTING_KINDS = 0xEFA05A;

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
status_t delete_object(void* object, std::int32_t count = 0, argument_item* items = nullptr) {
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

}  // namespace

void* server_of_session(const manager_block* b) {
  return b->base.session != nullptr ? b->base.session->server : nullptr;
}

namespace {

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

}  // namespace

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

namespace {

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

status_t init_step(manager_block* b) {
  text_handle label = nullptr;
  if (b->step_state == -1 && b->proxy_partner != nullptr) {
    manager_block* p = output_manager_of(b->proxy_partner);
    if (status_t st = appname(p, &label); st_failed(st)) return st;
    swap_step(b, p);
  } else if (status_t st = appname(b, &label); st_failed(st)) {
    return st;
  }
  if (void* server = server_of_session(b)) {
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
  status_t st = make_run_folder(b, label);
  if (st_failed(st)) {
    // A step the server began but that got no run folder is ended there
    // again: its name lock is not kept by a step that has not started, and
    // the next preparation begins it anew.
    if (void* server = server_of_session(b)) {
      argument_item term = object_item(0, b->self);
      wobmth(server, nullptr, OM_TERM, 1, &term);
    }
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
  argument_item add[4] = {text_item(KEY_NAME, application(b)), text_item(KEY_LABEL, label_text),
                          make_boolean_item(KEY_292, true), make_boolean_item(KEY_2313, !pending.empty())};
  add[2].boolean.bit = !pending.empty() || b->value2120 != 0 ? -1 : 1;
  if (status_t st = wobmth(b->directory, nullptr, OM_ADD, 4, add); st_failed(st)) return st;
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
    note_path = node;
    // Off the current path: the note's node never becomes the folder's child.
    if (st_failed(qisaddp(&note_path, pool, 0, name.data(), static_cast<std::int32_t>(name.size()), 0, nullptr, 0, 0,
                          NODE_LEAF | NODE_SUB_OUTPUT)))
      note_path = nullptr;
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

// ---- the manager's own data objects: BY-group headings, captured listings ----

constexpr std::size_t BYLINE_LIMIT = 256;
constexpr std::int32_t CAPTURE_LINE_SIZE = 256;  // the host listing's line size
constexpr std::int32_t LINE_PAGE = 0;
constexpr std::int32_t LINE_NO_OUTPUT = 107;
constexpr std::int32_t SUPPRESS_LISTING = 35;
constexpr std::uint32_t SESSION_KIND_4 = 0x4;

struct own_column {
  const char* name;
  std::int32_t type;
  std::int32_t length;
  void* source;  // read from here; null: from the put's address
};

text_handle intern(manager_block* b, std::string_view text) {
  return qisstxt(b->string_manager, text.data(), static_cast<std::int32_t>(text.size()));
}

argument_item handle_item(std::uint16_t key, text_handle h) {
  return make_address_item(key, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(h));
}

// The items that declare one of the manager's fixed columns.
std::vector<argument_item> column_items(manager_block* b, const own_column& c) {
  std::vector<argument_item> col = {make_int_item(KEY_TYPE, c.type), make_int_item(KEY_LENGTH, c.length),
                                    handle_item(KEY_NAME, intern(b, c.name))};
  if (c.source != nullptr) col.push_back(make_address_item(KEY_ADDRESS, ITEM_ADDRESS, c.source));
  return col;
}

// A data object of the manager's data class, named, with its columns,
// initialised. With duplicate_names, a column refused as a duplicate is
// noted with its name and skipped; any other refusal is reported and ends
// the making. Nothing is left behind when a step fails.
status_t make_own_data(manager_block* b, host_pool* pool, std::string_view name,
                       const std::vector<std::vector<argument_item>>& columns, std::int32_t rows_per_buffer,
                       std::int32_t row_at_a_time, void** made,
                       const std::vector<std::string>* duplicate_names = nullptr) {
  void* data = nullptr;
  if (status_t st = construct(b->data_class, {make_address_item(KEY_POOL, ITEM_ADDRESS, pool)}, &data); st_failed(st))
    return st;
  // The data class is this module's own: its name and buffering are set
  // in place.
  auto* d = reinterpret_cast<data_block*>(static_cast<char*>(data) + class_of(data)->module_block_offset);
  d->super.name = intern(b, name);
  if (rows_per_buffer != -1 || row_at_a_time != 0) {
    d->data.row_at_a_time = row_at_a_time;
    d->data.rows_per_buffer = rows_per_buffer;
  }
  status_t st = ST_OK;
  for (std::size_t i = 0; i < columns.size() && !st_failed(st); ++i) {
    std::vector<argument_item> col = columns[i];
    st = wobmth(data, nullptr, OM_NEW_COL, static_cast<std::int32_t>(col.size()), col.data());
    if (duplicate_names == nullptr || !st_failed(st)) continue;
    if (st_code(st) == st_code(ST_DUPLICATE) && i < duplicate_names->size()) {
      const std::string& n = (*duplicate_names)[i];
      host::xpmlog(MESSAGE_SET, DUPLICATE_BY_COLUMN, static_cast<std::int32_t>(n.size()), n.data());
      st = ST_OK;
    } else {
      host::xprrlog(0, st);
    }
  }
  if (!st_failed(st)) st = wobmth(data, nullptr, OM_INIT, 0, nullptr);
  if (st_failed(st)) {
    delete_object(data);
    return st;
  }
  *made = data;
  return ST_OK;
}

// A name that is not a plain name (a letter or underscore, then letters,
// digits and underscores, at most 32) is written as a name literal.
bool plain_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// The columns of a heading over a data set's BY groups: one per BY
// variable, read from the variable's value in the data set's observation.
// The descriptors live in descriptors until the columns are declared.
status_t by_variable_columns(manager_block* b, open_data_set* data_set, std::vector<host_variable_descriptor>& descriptors,
                             std::vector<std::vector<argument_item>>& columns, std::vector<std::string>& names) {
  std::int32_t n = 0;
  std::int32_t* numbers = nullptr;
  void** values = nullptr;
  if (status_t st = host::xbyvinf(data_set, b->task_pool, &n, &numbers, &values); st_failed(st)) return st;
  status_t st = ST_OK;
  descriptors.assign(static_cast<std::size_t>(std::max(n, 0)), host_variable_descriptor{});
  for (std::int32_t i = 0; i < n && !st_failed(st); ++i) {
    host_variable_descriptor& v = descriptors[static_cast<std::size_t>(i)];
    if (st = host::xvname(data_set, numbers[i], &v); st_failed(st)) break;
    std::string_view name(v.name != nullptr ? v.name : "", static_cast<std::size_t>(std::max(v.name_length, 0)));
    text_handle handle = nullptr;
    if (plain_name(name)) {
      handle = intern(b, name);
    } else {
      // A name literal: quoted, a quote inside doubled, then n.
      std::string literal = "'";
      for (char c : name) literal += c == '\'' ? std::string("''") : std::string(1, c);
      literal += "'n";
      handle = intern(b, literal);
    }
    if (handle == nullptr) {
      st = ST_NO_MEMORY;
      break;
    }
    names.emplace_back(handle_text(b->string_manager, handle));
    columns.push_back({make_address_item(KEY_VARIABLE, ITEM_REFERENCE, &v), handle_item(KEY_NAME, handle),
                       make_address_item(KEY_ADDRESS, ITEM_ADDRESS, values[i])});
  }
  // The host's list is this call's only.
  if (numbers != nullptr) b->task_pool->release(b->task_pool, numbers, static_cast<std::uint32_t>(n) * sizeof(std::int32_t), 0);
  if (values != nullptr) b->task_pool->release(b->task_pool, values, static_cast<std::uint32_t>(n) * sizeof(void*), 0);
  return st;
}

// The heading of the open BY group: its pool, its "_bygroup_" data object
// and the heading output. The BY-group state is the data object: a heading
// output the destinations refused leaves it, so the group still ends, and
// the next group does not make another.
status_t open_bygroup_heading(void* manager, manager_block* b, open_data_set* data_set) {
  if (b->bygroup_data != nullptr) return ST_OK;
  if (b->bygroup_events != 0) {
    argument_item who = object_item(0, manager);
    if (status_t told = qissm(server_of_session(b), OM_BYGROUP, 1, &who, nullptr); st_failed(told))
      host::xprrlog(0, told);
  }
  std::vector<host_variable_descriptor> descriptors;
  std::vector<std::vector<argument_item>> columns;
  std::vector<std::string> names;
  if (data_set == nullptr) {
    columns.push_back(column_items(b, {"LABEL", 20, static_cast<std::int32_t>(BYLINE_LIMIT), nullptr}));
  } else if (status_t st = by_variable_columns(b, data_set, descriptors, columns, names); st_failed(st)) {
    host::xprrlog(0, st);
    return st;
  }
  if (status_t st = host::wmrpc(&b->bygroup_pool, b->task_pool, 0, 1024, 128); st_failed(st)) return st;
  if (status_t st = make_own_data(b, b->bygroup_pool, "_bygroup_", columns, -1, 1, &b->bygroup_data,
                                  data_set != nullptr ? &names : nullptr);
      st_failed(st)) {
    host::wmpoolr(b->bygroup_pool);
    b->bygroup_pool = nullptr;
    return st;
  }
  // Named as its data object is.
  argument_item add[5] = {object_item(0, nullptr), object_item(0, b->bygroup_data),
                          handle_item(KEY_OUTPUT_VIEW, intern(b, "BY_VIEW")),
                          make_boolean_item(KEY_NO_DIRECTORY_ENTRY, true), handle_item(KEY_NAME, intern(b, "_bygroup_"))};
  status_t st = wobmth(manager, nullptr, OM_ADD_OUTPUT, 5, add);
  if (st_failed(st)) host::xprrlog(0, st);
  b->bygroup_output = add[0].address;
  return ST_OK;
}

// The end of a BY group: the heading ends first (it is a dependent of the
// manager, not one that ends outputs at a BY end); then the dependents end
// their outputs of the group, while the group's folder still holds their
// nodes; then the folder closes and the heading's pool goes. Every part
// goes even when an earlier one failed.
status_t close_bygroup(void* manager, manager_block* b) {
  if (b->bygroup_data == nullptr) return ST_OK;
  status_t first = ST_OK;
  auto keep = [&](status_t st) {
    if (st_failed(st) && !st_failed(first)) first = st;
  };
  keep(wobmth(b->bygroup_data, nullptr, OM_TERM, 0, nullptr));
  b->bygroup_data = nullptr;
  if (b->bygroup_output != nullptr) {
    argument_item end = object_item(0, b->bygroup_output);
    keep(wobmth(manager, nullptr, OM_END_OUTPUT, 1, &end));
    b->bygroup_output = nullptr;
  }
  if (b->bygroup_events != 0) keep(notify(manager, OM_BYGROUP, OM_BYGROUP, -1, manager, KEY_458));
  if (b->bygroup_folder != nullptr) {
    argument_item del = make_address_item(KEY_NODE, ITEM_ADDRESS, b->bygroup_folder);
    keep(wobmth(b->directory, nullptr, OM_DELETE, 1, &del));
    b->bygroup_folder = nullptr;
  }
  if (b->bygroup_pool != nullptr) keep(host::wmpoolr(b->bygroup_pool));
  b->bygroup_pool = nullptr;
  return first;
}

// ---- line-printer capture ----

// Ends the open capture: its data object is terminated, its output ended,
// its record recycled. With no capture left the host's listing capture
// stops and the listing is on again.
status_t end_capture(void* manager, manager_block* b) {
  capture_record* c = b->capture;
  if (c == nullptr) return ST_OK;
  status_t first = ST_OK;
  auto keep = [&](status_t st) {
    if (st_failed(st) && !st_failed(first)) first = st;
  };
  b->capture = c->next;
  if (c->data != nullptr) keep(wobmth(c->data, nullptr, OM_TERM, 0, nullptr));
  if (c->output != nullptr) {
    argument_item end = object_item(0, c->output);
    keep(wobmth(manager, nullptr, OM_END_OUTPUT, 1, &end));
  }
  if (c->caller_cell != nullptr && *c->caller_cell == c) *c->caller_cell = nullptr;
  *c = capture_record{};
  c->next = b->capture_free;
  b->capture_free = c;
  if (b->capture == nullptr) {
    if (b->capture_state != nullptr) keep(host::xpqisdc(b->capture_state));
    b->capture_state = nullptr;
    b->capture_callback = nullptr;
  }
  host::xpopset(1, SUPPRESS_LISTING, b->capture != nullptr ? b->capture->listing_suppressed : 0);
  return first;
}

// The host calls this for every line it writes while a capture is open.
// The first line that is not a page eject adds the "BatchOutput" table;
// each line is then one row of kind and text.
status_t capture_line(void* block, std::int32_t kind, const char* line, std::int32_t length) {
  auto* b = static_cast<manager_block*>(block);
  capture_record* c = b != nullptr ? b->capture : nullptr;
  if (c == nullptr) return ST_OK;
  void* manager = c->manager;
  status_t st = ST_OK;
  if (kind != LINE_PAGE && kind != LINE_NO_OUTPUT && c->output == nullptr && c->add_attempted == 0) {
    if (c->page_state == 1) {
      argument_item page = make_int_item(KEY_PAGE, 0);
      wobmth(manager, nullptr, OM_PAGE, 1, &page);
      c->page_state = 0;
    }
    std::vector<argument_item> add = {object_item(0, nullptr), object_item(0, c->data),
                                      handle_item(KEY_OUTPUT_VIEW, intern(b, "BATCH_VIEW")),
                                      make_int_item(KEY_ADDRESS, 0)};
    add.insert(add.end(), b->capture_items, b->capture_items + b->capture_item_count);
    // Without a name of the caller's, the output is named as its data object is.
    if (std::none_of(add.begin(), add.end(), [](const argument_item& it) { return it.key == KEY_NAME; }))
      add.push_back(handle_item(KEY_NAME, intern(b, "BatchOutput")));
    st = wobmth(manager, nullptr, OM_ADD_OUTPUT, static_cast<std::int32_t>(add.size()), add.data());
    c->add_attempted = 1;
    c = b->capture;  // the add does not end a capture it is told to keep, but the record is read anew
    if (c == nullptr) return st;
    c->output = add[0].address;
    if (c->output == nullptr) {
      // No destination takes the captured lines: the host's own listing
      // keeps them, rather than nobody.
      c->listing_suppressed = 0;
      host::xpopset(1, SUPPRESS_LISTING, 0);
    }
  }
  if (c->output != nullptr && kind != LINE_PAGE) {
    b->capture_kind = static_cast<std::uint8_t>(kind);
    counted_text_source row{0, static_cast<std::uint16_t>(std::clamp<std::int32_t>(length, 0, CAPTURE_LINE_SIZE)), 0,
                            line};
    argument_item put = make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &row);
    st = wobmth(c->data, nullptr, OM_PUT, 1, &put);
  }
  if (kind == LINE_PAGE && c->output == nullptr && c->page_state >= 0) c->page_state = 1;
  if ((kind == LINE_PAGE || kind == LINE_NO_OUTPUT) && c->output != nullptr) st = wobmth(c->data, nullptr, OM_FLUSH, 0, nullptr);
  return st;
}

status_t query_list(manager_block* b, std::int32_t count, argument_item* items);

// Captured lines are drawn with the host's form characters: a session
// that changed them is told once that its captured tables may look other
// than at the destinations.
void note_formchar(manager_block* b) {
  static constexpr std::string_view DEFAULT_FORMCHAR = "|----|+|---+=|-/\\<>*";
  std::uint32_t& flags = *b->base.session_flags;
  if ((flags & SESSION_LISTING_KINDS) == 0 || (flags & SESSION_FORMCHAR_TOLD) != 0) return;
  char value[64];
  std::int32_t n = 0;
  if (st_failed(host::xoptcgt("FORMCHAR", value, static_cast<std::int32_t>(sizeof value), &n)) || n < 0) return;
  const bool differs = static_cast<std::size_t>(n) > DEFAULT_FORMCHAR.size() ||
                       DEFAULT_FORMCHAR.substr(0, static_cast<std::size_t>(n)) != std::string_view(value, static_cast<std::size_t>(n));
  if (!differs) return;
  host::xpmlog(MESSAGE_SET, FORMCHAR_NOTE, 0, nullptr);
  flags |= SESSION_FORMCHAR_TOLD;
}

status_t batch_begin(void* manager, manager_block* b, std::int32_t count, argument_item* items) {
  const argument_item *name = nullptr, *label = nullptr;
  capture_record** cell = nullptr;
  std::int32_t rows_per_buffer = -1, row_at_a_time = 0;
  bool sub_output = false;
  for (std::int32_t i = 0; items != nullptr && i < count; ++i) {
    const argument_item& it = items[i];
    switch (it.key) {
      case KEY_NAME: name = &it; break;
      case KEY_LABEL: label = &it; break;
      case KEY_ADDRESS: cell = static_cast<capture_record**>(it.address); break;
      case KEY_333: rows_per_buffer = it.value; break;
      case KEY_332: row_at_a_time = it.value; break;
      case KEY_SUB_OUTPUT: sub_output = it.boolean.bit != 0; break;
      default: break;
    }
  }
  note_formchar(b);
  if (b->capture != nullptr) {
    if (b->capture->caller_cell != nullptr) *b->capture->caller_cell = nullptr;
    if (status_t st = end_capture(manager, b); st_failed(st)) return st;
  }
  capture_record* c = b->capture_free;
  if (c != nullptr) {
    b->capture_free = c->next;
  } else {
    c = static_cast<capture_record*>(b->task_pool->allocate(b->task_pool, sizeof(capture_record), POOL_ZERO_FILL));
    if (c == nullptr) return ST_NO_MEMORY;
  }
  *c = capture_record{};
  c->manager = manager;
  host_pool* pool = b->manager_pool != nullptr ? b->manager_pool : b->task_pool;
  if (status_t st = make_own_data(b, pool, "BatchOutput",
                                  {column_items(b, {"type", 1, 1, &b->capture_kind}),
                                   column_items(b, {"batch", 20, CAPTURE_LINE_SIZE + 1, nullptr})},
                                  rows_per_buffer, row_at_a_time, &c->data);
      st_failed(st)) {
    c->next = b->capture_free;
    b->capture_free = c;
    return st;
  }
  // The captured output's name and label are interned now: the caller's
  // texts need not outlive this call.
  b->capture_item_count = 0;
  if (sub_output) b->capture_items[b->capture_item_count++] = make_boolean_item(KEY_SUB_OUTPUT, true);
  if (name != nullptr) b->capture_items[b->capture_item_count++] = handle_item(KEY_NAME, handle_of(b->string_manager, *name));
  if (label != nullptr)
    b->capture_items[b->capture_item_count++] = handle_item(KEY_LABEL, handle_of(b->string_manager, *label));
  c->caller_cell = cell;
  if (cell != nullptr) *cell = c;
  c->next = b->capture;
  b->capture = c;
  // A step the server does not begin yet still captures: the first line's
  // add tries again and, refused, leaves the lines to the host's listing.
  bool page_sent = false;
  if (!st_failed(release_pt(b, false)) && b->page_pending != 0 && server_of_session(b) != nullptr) {
    qissm(server_of_session(b), OM_PAGE, 0, nullptr, nullptr);
    b->page_pending = 0;
    page_sent = true;
  }
  bool reached = false;
  if ((*b->base.session_flags & SESSION_KIND_4) != 0) {
    std::vector<argument_item> q = {make_int_item(KEY_DEST, 4)};
    q.push_back(name != nullptr ? *name : text_item(KEY_NAME, "BatchOutput"));
    if (label != nullptr) q.push_back(*label);
    q.push_back(make_boolean_item(KEY_2532, false));
    if (!st_failed(query_list(b, static_cast<std::int32_t>(q.size()), q.data()))) reached = q.back().boolean.bit != 0;
  } else if (page_sent) {
    host::xppage();
  }
  c->page_state = page_sent ? -1 : 0;
  c->listing_suppressed = reached ? 0 : 1;
  host::xpopset(1, SUPPRESS_LISTING, c->listing_suppressed);
  if (b->capture_state == nullptr) {
    b->capture_callback = host::vir2g(as_routine(&capture_line), nullptr);
    if (status_t st = host::xpqisac(b->capture_callback, b, &b->capture_state); st_failed(st)) {
      end_capture(manager, b);
      return st;
    }
  }
  return ST_OK;
}

status_t manager_batch(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items) {
  manager_block* b = block_of(object, context);
  if (forwarding(b)) return wobmth(b->proxy_partner, nullptr, id, count, items);
  trace_scope t(&b->base, context->cls, id);
  if (id == OM_BATCH_BEGIN) return batch_begin(object, b, count, items);
  if (id == OM_BATCH_END) return end_capture(object, b);
  if (b->capture != nullptr && b->capture->data != nullptr) return wobmth(b->capture->data, nullptr, OM_FLUSH, 0, nullptr);
  return ST_OK;
}

// An add or a note ends the open capture unless the add keeps it
// (KEY_ADDRESS 0).
status_t end_capture_before(void* manager, manager_block* b, std::int32_t count, const argument_item* items) {
  if (b->capture == nullptr) return ST_OK;
  for (std::int32_t i = 0; items != nullptr && i < count; ++i)
    if (items[i].key == KEY_ADDRESS && items[i].value == 0 && items[i].address == nullptr) return ST_OK;
  return end_capture(manager, b);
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
    // A holder serving a step goes first: the proxy takes its own set back
    // and works on its own from now on.
    manager_block* p = output_manager_of(b->proxy_partner);
    if (b->step_state == 1) swap_step(b, p);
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

// ---- OM_ADD_OUTPUT ----

// Destination kinds whose outputs the session's trace of added outputs
// describes.
constexpr std::uint32_t TRACED_KINDS = 0xEFA05E;

status_t add_output(void* manager, manager_block* b, std::int32_t count, argument_item* items) {
  host_pool* pool = nullptr;
  bool sub_output = false, no_directory = false;
  std::int32_t doc_copy = 0;
  for (std::int32_t i = 2; i < count; ++i) {
    const argument_item& it = items[i];
    switch (it.key) {
      case KEY_POOL: pool = static_cast<host_pool*>(it.address); break;
      case KEY_SUB_OUTPUT: sub_output = it.boolean.bit != 0; break;
      case KEY_NO_DIRECTORY_ENTRY: no_directory = true; break;
      case KEY_DOC_COPY: doc_copy = it.type == ITEM_BOOLEAN ? it.boolean.bit : it.value; break;
      default: break;
    }
  }
  // Every output gets a pool of its own below the producer's pool, the
  // manager pool or the task's pool: the output deletes its pool when it
  // goes, which must never take the directory, the template cache or
  // another open output with it.
  // A STATGRAPH template opens the session's internal document, where the
  // graph's table is kept until its end computes the graph's data.
  // A template given by name is restored into the template cache first,
  // where the output finds it (the restore's status is the output's to
  // report).
  for (std::int32_t i = 2; i < count; ++i) {
    if (items[i].key != KEY_TEMPLATE) continue;
    void* known = items[i].type == ITEM_OBJECT ? items[i].address : nullptr;
    session_control_block* s = b->base.session;
    if (items[i].type == ITEM_TEXT_HANDLE && items[i].address != nullptr && s != nullptr &&
        s->template_path_manager != nullptr) {
      argument_item restore[5] = {items[i], object_item(0, b->string_manager), object_item(0, b->template_cache),
                                  object_item(0, nullptr), make_address_item(KEY_POOL, ITEM_ADDRESS, b->manager_pool)};
      restore[0].key = 0;
      if (!st_failed(wobmth(s->template_path_manager, nullptr, OM_RESTORE, 5, restore))) known = restore[3].address;
    }
    if (known != nullptr && statgraph_class(known) && s != nullptr && s->document != nullptr &&
        s->document->destination == nullptr) {
      qisgrph(s, 1, SESSION_GRAPHICS);
      b->internal_document = 1;
    }
  }
  host_pool* parent = pool != nullptr ? pool : b->manager_pool != nullptr ? b->manager_pool : b->task_pool;
  if (status_t st = host::wmrpc(&pool, parent, 1024, 1024, 128); st_failed(st)) return st;
  if (status_t st = release_pt(b, true); st_failed(st)) {
    host::wmpoolr(pool);
    return st;
  }
  // The caller's items stay the caller's: the output reads a copy and the
  // broadcast sends another with the descriptor in item 0.
  std::vector<argument_item> given(items, items + count);
  argument_item producer{};
  producer.key = KEY_ARGS;
  producer.type = ITEM_ITEM_LIST;
  producer.counted.length = static_cast<std::uint16_t>(count);
  producer.counted.address = given.data();
  void* output = nullptr;
  status_t st = construct(b->output_class,
                          {make_address_item(KEY_POOL, ITEM_ADDRESS, pool), long_item(KEY_HANDLE, b->connection_id),
                           object_item(KEY_STRING_MANAGER, b->string_manager), object_item(KEY_DIRECTORY, b->directory),
                           object_item(KEY_OUTPUT_OWNER, b->template_cache),
                           make_address_item(KEY_PARENT_NODE, ITEM_ADDRESS, sub_output ? b->run_folder : b->current_node),
                           make_int_item(KEY_SUB_OUTPUT, sub_output ? 1 : 0), producer},
                          &output);
  if (st_failed(st)) {
    host::wmpoolr(pool);
    return st;
  }
  items[0] = object_item(0, output);
  if (!sub_output && !no_directory) b->current_output = output;
  argument_item dependent[2] = {object_item(0, output), make_int_item(KEY_EVENT, ALL_EVENTS)};
  if (st = wobmth(manager, nullptr, OM_ADD_DEPENDENT, 2, dependent); st_failed(st)) return st;
  if (doc_copy > 0) {
    if (st = restrict_to_document(manager); st_failed(st)) return st;
  }
  // Zeroed first: a failed add may leave words unfilled that are read below.
  output_descriptor d{};
  argument_item complete[2] = {make_address_item(0, ITEM_REFERENCE, &d), object_item(0, manager)};
  st = wobmth(output, nullptr, OM_ADD_OUTPUT, 2, complete);
  auto lift = [&] { return d.doc_copy > 0 || doc_copy > 0 ? reset_filter(b) : ST_OK; };
  if (st_failed(st)) {
    lift();
    output_of(output)->not_added = 1;
    return st;
  }
  if (d.template_object != nullptr && d.template_name != nullptr) {
    argument_item get[2] = {make_text_item(KEY_VIEW, nullptr, 0), make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, nullptr)};
    if (st_failed(get_attributes(d.template_object, 2, get))) {
      if (status_t lifted = lift(); st_failed(lifted)) return lifted;
      std::string template_name(handle_text(b->string_manager, d.template_name));
      std::string output_name(handle_text(b->string_manager, d.name));
      host::wrmksub(4, template_name.data(), static_cast<std::int32_t>(template_name.size()), output_name.data(),
                    static_cast<std::int32_t>(output_name.size()));
      output_of(output)->not_added = 1;
      return ST_NO_VIEW;
    }
  }
  count_occurrence(b, d.node, b->application_length > 0 ? &b->application_length : nullptr);
  // The session's trace of added outputs: an output with a place in the
  // results describes itself when it reaches a destination that writes
  // files or prints (or always, when the session asks for every output).
  // Outputs headed for the internal document alone are not traced.
  if (const session_control_block* s = b->base.session;
      s != nullptr && ((s->flags >> 8) & 0x1) != 0 && !no_directory && d.doc_copy <= 0) {
    argument_item reach[2] = {};
    if (st = qissm(server_of_session(b), 0, 2, reach, d.node); st_failed(st)) return st;
    const std::uint32_t mask = static_cast<std::uint32_t>(reach[1].value) & TRACED_KINDS;
    if (mask != 0 || ((s->flags >> 16) & 0x8) != 0) {
      argument_item info = make_boolean_item(0, true);
      info.boolean.bit = static_cast<std::int32_t>(mask);
      wobmth(output, nullptr, OM_INFO, 1, &info);
    }
  }
  given[0] = make_address_item(0, ITEM_REFERENCE, &d);
  st = qissm(server_of_session(b), OM_ADD_OUTPUT, count, given.data(), d.node);
  status_t lifted = lift();
  if (!st_failed(st) && !st_failed(lifted)) b->output_added = 1;
  return st_failed(st) ? st : lifted;
}

status_t manager_add_output(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items) {
  manager_block* b = block_of(object, context);
  if (forwarding(b)) return wobmth(b->proxy_partner, nullptr, id, count, items);
  trace_scope t(&b->base, context->cls, id);
  if (count < 2 || items == nullptr) return too_few_items(object, id);
  items[0] = object_item(0, nullptr);
  if (status_t st = end_capture_before(object, b, count, items); st_failed(st)) return producer_exit(b, st);
  return producer_exit(b, add_output(object, b, count, items));
}

// ---- OM_END_OUTPUT ----

status_t emit_notes(void* manager, manager_block* b) {
  status_t first = ST_OK;
  // Emitting a note may queue nothing new: no output is current now.
  for (std::int32_t i = 0; i < b->note_count; ++i) {
    void* note = b->notes[i];
    const bool title = std::find(std::begin(b->titles), std::end(b->titles), note) != std::end(b->titles);
    argument_item item = object_item(title ? KEY_292 : KEY_NOTE, note);
    status_t st = wobmth(manager, nullptr, OM_NOTE, 1, &item);
    if (st_failed(st) && !st_failed(first)) first = st;
  }
  b->note_count = 0;
  return first;
}

status_t manager_end_output(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items) {
  manager_block* b = block_of(object, context);
  if (forwarding(b)) return wobmth(b->proxy_partner, nullptr, id, count, items);
  trace_scope t(&b->base, context->cls, id);
  void* output = count >= 1 && items != nullptr ? items[0].address : nullptr;
  status_t st = ST_OK;
  std::int32_t doc_copy = 0;
  if (output != nullptr) {
    const std::uint16_t delete_key = items[0].key;
    if (count > 1) {
      std::vector<argument_item> notes(items, items + count);
      st = wobmth(output, nullptr, OM_ADD_NOTE, count, notes.data());
      // The path text is given where the output can tell it; it is 0
      // otherwise.
      for (std::int32_t i = 1; !st_failed(st) && i < count; ++i)
        if (items[i].key == KEY_PATH_OUT) {
          argument_item path = make_address_item(KEY_PATH, ITEM_TEXT_HANDLE, nullptr);
          items[i].address = st_failed(get_attributes(output, 1, &path)) ? nullptr : path.address;
        }
    }
    void* server = server_of_session(b);
    output_descriptor d{};
    if (!st_failed(st) && server != nullptr) {
      doc_copy = output_of(output)->doc_copy;
      if (doc_copy > 0) st = restrict_to_document(object);
      argument_item end = make_address_item(0, ITEM_REFERENCE, &d);
      if (!st_failed(st)) st = wobmth(output, nullptr, OM_END_OUTPUT, 1, &end);
      if (!st_failed(st)) {
        argument_item told[3] = {make_int_item(0, OM_END_OUTPUT), make_int_item(KEY_DATUM, -1),
                                 make_address_item(0, ITEM_REFERENCE, &d)};
        st = wobmth(output, nullptr, OM_NOTIFY_DEPENDENTS, 3, told);
      }
      // An output no destination was given is not ended at any.
      if (!st_failed(st) && output_of(output)->not_added == 0) {
        std::vector<argument_item> broadcast(items, items + count);
        broadcast[0] = make_address_item(0, ITEM_REFERENCE, &d);
        if (status_t sent = qissm(server, OM_END_OUTPUT, count, broadcast.data(), d.node); st_failed(sent))
          host::xprrlog(0, sent);
      }
    }
    // The output is let go on every path: it leaves the dependents, stops
    // being current, and is deleted.
    argument_item dependent[2] = {object_item(0, output), make_int_item(KEY_EVENT, ALL_EVENTS)};
    status_t removed = wobmth(object, nullptr, OM_REMOVE_DEPENDENT, 2, dependent);
    if (!st_failed(st)) st = removed;
    if (b->current_output == output) {
      b->current_output = nullptr;
      if (!st_failed(st)) st = emit_notes(object, b);
    }
    if (!st_failed(st) && doc_copy != 0 && d.replaced_template != nullptr) {
      // The graph's table is in the internal document: the copy computes
      // the graph's data from it and ends the output itself.
      st = copy_graph(object, output, &d, count, items, &doc_copy);
    } else {
      argument_item del = make_address_item(delete_key, ITEM_ADDRESS, output_of(output)->pool);
      status_t deleted = delete_object(output, 1, &del);
      if (!st_failed(st)) st = deleted;
    }
  }
  if (b->internal_document == 1) {
    qisgrph(b->base.session, 0, SESSION_GRAPHICS);
    b->internal_document = 0;
  }
  if (st_failed(st)) host::xprrlog(0, st);
  if (doc_copy > 0) reset_filter(b);
  return st;
}

// ---- OM_TITLE, OM_NOTE, OM_PAGE ----

// The attribute items of a title or note: a copy, with justification 'C'
// given as 'A'.
std::vector<argument_item> attribute_copy(const argument_item* items, std::int32_t count) {
  std::vector<argument_item> out(items, items + count);
  for (argument_item& it : out)
    if (it.key == KEY_273 && it.type == ITEM_TEXT && it.counted.length == 1 && it.counted.address != nullptr) {
      char c = *static_cast<const char*>(it.counted.address);
      if (c == 'C' || c == 'c') it.counted.address = "A";
    }
  return out;
}

status_t queue_note(manager_block* b, void* note) {
  if (b->note_count == b->note_capacity) {
    const std::uint16_t capacity = b->note_capacity == 0 ? 10 : static_cast<std::uint16_t>(b->note_capacity * 2);
    auto** grown = static_cast<void**>(b->task_pool->allocate(b->task_pool, capacity * sizeof(void*), POOL_ZERO_FILL));
    if (grown == nullptr) return ST_NO_MEMORY;
    if (b->notes != nullptr) {
      std::memcpy(grown, b->notes, b->note_count * sizeof(void*));
      b->task_pool->release(b->task_pool, b->notes, b->note_capacity * sizeof(void*), 0);
    }
    b->notes = grown;
    b->note_capacity = capacity;
  }
  b->notes[b->note_count++] = note;
  return ST_OK;
}

status_t manager_title(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items) {
  manager_block* b = block_of(object, context);
  if (forwarding(b)) return wobmth(b->proxy_partner, nullptr, id, count, items);
  trace_scope t(&b->base, context->cls, id);
  if (count >= 1 && items != nullptr) items[0] = object_item(0, nullptr);
  b->title_capacity = TITLE_SLOTS;
  b->titles_pending = 1;
  std::int32_t n = -1, marker = count;
  bool listing_first = false, as_note = false;
  for (std::int32_t i = 1; items != nullptr && i < count; ++i) {
    const argument_item& it = items[i];
    if (it.key == KEY_ATTRIBUTES_FOLLOW) {
      marker = i;
      break;
    }
    if (it.key == KEY_440 || it.key == KEY_441 || it.key == KEY_CLEAR) {
      // Title lines are numbered 1 to 10.
      if (it.value < 1 || it.value > TITLE_SLOTS) {
        host::xobmksb(object, id);
        return ST_TOO_MANY_TITLES;
      }
      n = it.value - 1;
      if (it.key != KEY_440) {
        for (std::int32_t k = n; k < b->title_count; ++k) {
          delete_object(b->titles[k]);
          b->titles[k] = nullptr;
        }
        b->title_count = static_cast<std::uint16_t>(std::min<std::int32_t>(b->title_count, n));
        if (n + 1 == b->first_listing_title) b->first_listing_title = 0;
        return ST_OK;
      }
    } else if (it.key == KEY_2558) {
      listing_first = it.boolean.bit != 0;
    } else if (it.key == KEY_NOTE) {
      as_note = it.boolean.bit != 0;
    }
  }
  if (n < 0) {
    n = b->title_count;
    if (n > TITLE_SLOTS - 1) return ST_FAIL;
  }
  if (listing_first) b->first_listing_title = n + 1;
  void* title = nullptr;
  if (status_t st = construct(b->title_class, {make_address_item(KEY_POOL, ITEM_ADDRESS, b->task_pool)}, &title);
      st_failed(st))
    return st;
  // The attributes are the items the marker gives (those after it, as many
  // as it says, or the list it holds), then the title's name.
  std::vector<argument_item> attributes = attribute_copy(items + marker, count - marker);
  std::vector<argument_item> held;
  if (!attributes.empty() && attributes[0].type == ITEM_ITEM_LIST && attributes[0].counted.address != nullptr) {
    held = attribute_copy(static_cast<const argument_item*>(attributes[0].counted.address), attributes[0].counted.length);
    attributes[0].counted.address = held.data();
  }
  if (b->title_name == nullptr) b->title_name = qisstxt(b->string_manager, "PT", 2);
  argument_item pt = make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(b->title_name));
  status_t st = qissetp(title, attributes.data(), static_cast<std::int32_t>(attributes.size()));
  if (!st_failed(st)) st = set_attributes(title, 1, &pt);
  if (st_failed(st)) {
    delete_object(title);
    return st;
  }
  delete_object(b->titles[n]);
  b->titles[n] = title;
  if (n >= b->title_count) b->title_count = static_cast<std::uint16_t>(n + 1);
  items[0] = object_item(0, title);
  if (as_note) {
    argument_item note[2] = {make_int_item(KEY_TITLE_INDEX, n + 1), object_item(KEY_292, title)};
    return wobmth(object, nullptr, OM_NOTE, 2, note);
  }
  return ST_OK;
}

status_t manager_note(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items) {
  manager_block* b = block_of(object, context);
  if (forwarding(b)) return wobmth(b->proxy_partner, nullptr, id, count, items);
  trace_scope t(&b->base, context->cls, id);
  std::int32_t title_index = 0;
  if (count >= 1 && items != nullptr && items[0].key == KEY_TITLE_INDEX) {
    title_index = items[0].value;
    ++items;
    --count;
  }
  if (items == nullptr) count = 0;
  if (status_t st = end_capture(object, b); st_failed(st)) return st;
  void* note = nullptr;
  bool title = false, made = false;
  if (count == 1 && (items[0].key == KEY_NOTE || items[0].key == KEY_292)) {
    note = items[0].address;
    title = items[0].key == KEY_292;
    if (note == nullptr) return ST_OK;
  } else {
    if (status_t st = construct(b->title_class, {make_address_item(KEY_POOL, ITEM_ADDRESS, b->task_pool)}, &note);
        st_failed(st))
      return st;
    made = true;
    // A note is justified to the left unless its items say otherwise.
    std::vector<argument_item> attributes = attribute_copy(items, count);
    attributes.insert(attributes.begin(), make_text_item(KEY_2343, "l", 1));
    if (status_t st = set_attributes(note, static_cast<std::int32_t>(attributes.size()), attributes.data());
        st_failed(st)) {
      delete_object(note);
      return st;
    }
  }
  if (b->current_output == nullptr) {
    status_t st = release_pt(b, true);
    if (!st_failed(st) && server_of_session(b) != nullptr)
      st = do_titles(b, &note, 1, true, title ? 1 : 0, b->current_node, title_index);
    if (!title) delete_object(note);
    return st;
  }
  // Behind the current output: notes and titles alike wait for its end.
  if (status_t st = queue_note(b, note); st_failed(st)) {
    if (made) delete_object(note);
    return st;
  }
  return ST_OK;
}

status_t manager_page(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items) {
  manager_block* b = block_of(object, context);
  if (forwarding(b)) return wobmth(b->proxy_partner, nullptr, id, count, items);
  trace_scope t(&b->base, context->cls, id);
  b->page_pending = 1;
  if (count <= 0 || items == nullptr) return ST_OK;
  status_t st = release_pt(b, false);
  if (!st_failed(st) && server_of_session(b) != nullptr) st = qissm(server_of_session(b), OM_PAGE, count, items, nullptr);
  b->page_pending = 0;
  return st;
}

// ---- OM_BYGROUP, OM_END_RUN, pass-throughs ----

// BY groups given by their BY line (KEY_LABEL, a text or a handle): the
// beginning opens a "ByGroup<n>" folder labelled with the line and puts the
// line into the "_bygroup_" heading output; the end closes the folder, ends
// the heading and tells the dependents registered for BY events.
status_t manager_bygroup(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items) {
  manager_block* b = block_of(object, context);
  if (forwarding(b)) return wobmth(b->proxy_partner, nullptr, id, count, items);
  trace_scope t(&b->base, context->cls, id);
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  if (items[0].key == KEY_BYGROUP_SUSPEND) {
    b->bygroup_suspended = items[0].value;
    return ST_OK;
  }
  if (b->bygroup_suspended != 0) return ST_OK;
  if (count < 2) return too_few_items(object, id);
  if (items[1].value != 0) {
    if (b->bygroup_events != 0) b->page_pending = 1;
    if (status_t st = release_pt(b, false); st_failed(st)) return st;
    // Item 0 gives the BY line as text, or the open data set whose current
    // group is meant.
    open_data_set* data_set = nullptr;
    std::string line;
    if (items[0].key == KEY_LABEL) {
      line = items[0].type == ITEM_TEXT_HANDLE ? std::string(handle_text(b->string_manager, static_cast<text_handle>(items[0].address)))
                                               : text_copy(items[0]);
    } else {
      data_set = static_cast<open_data_set*>(items[0].address);
      if (data_set == nullptr) return ST_BAD_ARGUMENT;
    }
    if (status_t st = open_bygroup_heading(object, b, data_set); st_failed(st)) return st;
    ++b->bygroup_counter;
    const std::string folder = "ByGroup" + std::to_string(b->bygroup_counter);
    if ((*b->base.session_flags & SESSION_YIELD) != 0 && b->bygroup_counter % 10 == 0) host::vtdoit();
    if (data_set != nullptr) {
      char text[BYLINE_LIMIT];
      std::int32_t n = 0;
      if (status_t st = host::xbyline(data_set, text, static_cast<std::int32_t>(sizeof text), &n); st_failed(st))
        return st;
      line.assign(text, static_cast<std::size_t>(std::clamp<std::int32_t>(n, 0, static_cast<std::int32_t>(sizeof text))));
    }
    counted_text_source row{0, static_cast<std::uint16_t>(std::min<std::size_t>(line.size(), BYLINE_LIMIT)), 0,
                            line.data()};
    argument_item put[2] = {make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &row),
                            make_boolean_item(KEY_DOC_COPY, data_set != nullptr)};
    if (status_t st = wobmth(b->bygroup_data, nullptr, OM_PUT, 2, put); st_failed(st)) return st;
    path_node* parent = b->bygroup_folder != nullptr ? qisparp(b->bygroup_folder) : b->current_node;
    // The folder is labelled with its BY line unless the session turned
    // BY lines off.
    std::int32_t byline = 1;
    if (st_failed(host::xoptbgt("BYLINE", &byline))) byline = 1;
    const std::string_view label = byline == 0 || line.empty() ? std::string_view(folder) : std::string_view(line);
    argument_item add[5] = {text_item(KEY_NAME, std::string_view(folder)), text_item(KEY_LABEL, label),
                            make_address_item(KEY_PARENT, ITEM_ADDRESS, parent), make_boolean_item(KEY_BY_END, true),
                            make_int_item(KEY_286, 1)};
    if (status_t st = wobmth(b->directory, nullptr, OM_ADD, 5, add); st_failed(st)) return st;
    b->bygroup_folder = b->current_node;
    return ST_OK;
  }
  return close_bygroup(object, b);
}

// Passes a producer's BY-group event on to the manager's dependents.
status_t manager_bycast(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                        argument_item* items) {
  manager_block* b = block_of(object, context);
  trace_scope t(&b->base, context->cls, id);
  if (b->bygroup_suspended != 0 || count < 1 || items == nullptr) return ST_OK;
  return wobmth(object, nullptr, OM_NOTIFY_DEPENDENTS, count, items);
}

status_t manager_end_run(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items) {
  manager_block* b = block_of(object, context);
  trace_scope t(&b->base, context->cls, id);
  void* server = server_of_session(b);
  b->output_added = 0;
  if (server == nullptr) return ST_OK;
  // Entries no output of the run matched are marked so: the end of the step
  // tells them from entries that were never given a run.
  server_block* s = server_of(server);
  auto mark = [](selection_list* list) {
    for (selection_entry* e = list->first; e != nullptr; e = e->next)
      if (e->used == 0) e->used = -1;
  };
  destination_record* first = nullptr;
  if (status_t st = server_destinations(b, &first); st_failed(st)) return st;
  for (destination_record* r = first; r != nullptr; r = r->next) mark(&r->selections);
  mark(&s->overall);
  return qissm(server, -OM_END_RUN, count, items, nullptr);
}

status_t manager_pass(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items) {
  manager_block* b = block_of(object, context);
  trace_scope t(&b->base, context->cls, id);
  void* server = server_of_session(b);
  if (server == nullptr) return ST_OK;
  if (id == OM_LOCK) {
    argument_item lock[3] = {text_item(0, application(b)), make_address_item(0, ITEM_ADDRESS, task_of(b)),
                             long_item(0, b->connection_id)};
    return wobmth(server, nullptr, OM_LOCK, 3, lock);
  }
  if (id == OM_UNLOCK) return wobmth(server, nullptr, OM_UNLOCK, 0, nullptr);
  if (id == OM_LOCK_QUERY) return wobmth(server, nullptr, id, count, items);
  if (forwarding(b)) return wobmth(b->proxy_partner, nullptr, id, count, items);
  // A filter applies to what the step emits next: the step begins, and
  // its pending titles and page go out, before the filter is set.
  if (id == OM_DEST) {
    if (status_t st = release_pt(b, true); st_failed(st)) return st;
  }
  return wobmth(server, nullptr, id, count, items);
}



// ---- OM_GROUP, OM_RUN_GROUP ----

// A group folder under the current node (OM_GROUP, "GROUP") or a run-level
// group beside the last one (OM_RUN_GROUP, "RUN"), with its named scalars.
status_t manager_group(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items) {
  manager_block* b = block_of(object, context);
  if (forwarding(b)) return wobmth(b->proxy_partner, nullptr, id, count, items);
  trace_scope t(&b->base, context->cls, id);
  if (items == nullptr) count = 0;
  const argument_item *name = nullptr, *label = nullptr;
  argument_item* result = nullptr;
  text_handle node_text = nullptr, scalar_name = nullptr;
  std::int32_t kind = 0, flag = 0, length = -1, value293 = 0;
  bool page = true, dated = false;
  double date = 0;
  void* scalars = nullptr;
  // The collection is the caller's only until the directory takes it.
  auto drop_scalars = [&] {
    if (scalars != nullptr && (b->current_node == nullptr || b->current_node->attached != scalars))
      delete_object(scalars);
    scalars = nullptr;
  };
  for (std::int32_t i = 0; i < count; ++i) {
    const argument_item& it = items[i];
    switch (it.key) {
      case KEY_NAME: name = &it; break;
      case KEY_LABEL: label = &it; break;
      case KEY_NODE_TEXT: node_text = static_cast<text_handle>(it.address); break;
      case KEY_286:
      case KEY_436:
        kind = it.key;
        flag = it.type == ITEM_TEXT_HANDLE ? 1 : it.boolean.bit;
        if (it.type == ITEM_TEXT_HANDLE) node_text = static_cast<text_handle>(it.address);
        if (length < 0) length = it.key == KEY_286 ? 32 : 256;
        break;
      case KEY_LENGTH: length = it.value; break;
      case KEY_293: value293 = it.boolean.bit; break;
      case KEY_PAGE: page = it.boolean.bit != 0; break;
      case KEY_GROUP_DATE:
        date = it.real;
        dated = true;
        break;
      case KEY_RESULT_OBJECT: result = &items[i]; break;
      case KEY_SCALAR: scalar_name = static_cast<text_handle>(it.address); break;
      case KEY_VALUE: {
        // A value needs the name of its scalar; the collection made for the
        // values so far goes with the refusal.
        if (scalar_name == nullptr) {
          drop_scalars();
          return ST_BAD_ARGUMENT;
        }
        if (scalars == nullptr) {
          argument_item make[6] = {text_item(KEY_FAMILY, "Collection"), text_item(KEY_CLASS, "AssociativeArray"),
                                   object_item(KEY_RESULT_OBJECT, nullptr),
                                   make_address_item(KEY_TASK, ITEM_ADDRESS, task_of(b)),
                                   make_int_item(KEY_COLL_159, 3), make_int_item(KEY_COLL_160, 10)};
          if (status_t st = wobmth(b->root, nullptr, OM_NEW_INSTANCE, 6, make); st_failed(st)) return st;
          scalars = make[2].address;
        }
        if (status_t st = qisadvl(scalars, scalar_name, &it, 1); st_failed(st)) {
          drop_scalars();
          return st;
        }
        break;
      }
      default: break;
    }
  }
  if (status_t st = release_pt(b, true); st_failed(st)) {
    drop_scalars();
    return st;
  }
  const bool run = id == OM_RUN_GROUP;
  path_node* parent = run && b->run_group != nullptr ? qisparp(b->run_group) : b->current_node;
  if (run) {
    if (status_t st = refresh_destinations(b); st_failed(st)) {
      drop_scalars();
      return st;
    }
  }
  std::vector<argument_item> add;
  if (name != nullptr) {
    add.push_back(*name);
  } else {
    add.push_back(text_item(KEY_NAME, run ? "RUN" : "GROUP"));
  }
  if (label != nullptr) add.push_back(*label);
  add.push_back(make_address_item(KEY_NODE_TEXT, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(node_text)));
  add.push_back(make_address_item(KEY_PARENT, ITEM_ADDRESS, parent));
  add.push_back(make_int_item(KEY_286, kind == KEY_286 ? flag : kind == KEY_436 ? 2 * flag : 0));
  if (length >= 0) add.push_back(make_int_item(KEY_LENGTH, length));
  add.push_back(make_boolean_item(KEY_293, value293 != 0));
  if (scalars != nullptr) add.push_back(object_item(KEY_SCALAR, scalars));
  if (dated) {
    argument_item when{};
    when.key = KEY_VALUE;
    when.type = ITEM_DOUBLE;
    when.real = date;
    add.push_back(when);
  }
  status_t st = wobmth(b->directory, nullptr, OM_ADD, static_cast<std::int32_t>(add.size()), add.data());
  if (st_failed(st)) {
    drop_scalars();
    return st;
  }
  if (run) b->run_group = b->current_node;
  if (result != nullptr) *result = object_item(KEY_RESULT_OBJECT, b->directory);
  if (page) b->page_pending = 1;
  return ST_OK;
}

// ---- queries: OM_QUERY_LIST, OM_GET_QIA, OM_QUERY; OM_DATASET ----

// Would an output of a name and label reach destinations of some kinds?
// Each query item is answered in place; the state read before it (name,
// label, kinds, invert, pattern) applies to it.
status_t query_list(manager_block* b, std::int32_t count, argument_item* items) {
  void* server = server_of_session(b);
  std::string name, label, pattern;
  std::uint32_t mask = 0xEFA05E;
  bool invert = false;
  for (std::int32_t i = 0; i < count; ++i) {
    argument_item& it = items[i];
    auto text = [&]() {
      return it.type == ITEM_TEXT_HANDLE ? std::string(handle_text(b->string_manager, static_cast<text_handle>(it.address)))
                                         : text_copy(it);
    };
    switch (it.key) {
      case KEY_NAME: name = text(); break;
      case KEY_LABEL: label = text(); break;
      case KEY_DEST:
        mask = static_cast<std::uint32_t>(it.value);
        invert = false;
        break;
      case KEY_INVERT: invert = it.boolean.bit != 0; break;
      case KEY_3103:
        pattern = text();
        // A pattern longer than a pattern may be is refused, not cut.
        if (pattern.size() > PATTERN_LIMIT) return ST_BAD_ARGUMENT;
        break;
      case KEY_2386:
      case KEY_2532:
      case KEY_3757: {
        // The complement is taken once and lasts until the next kinds item.
        if (invert) mask = ~mask;
        const std::uint32_t kinds_asked = mask;
        path_node* node = nullptr;
        // The one-node path is made in the task's pool whatever its length.
        if (status_t st = qisaddp(&node, b->task_pool, 0, name.empty() ? "_" : name.data(),
                                  name.empty() ? 1 : static_cast<std::int32_t>(name.size()), 0, label.data(),
                                  static_cast<std::int32_t>(label.size()), 0, 0);
            st_failed(st) && node == nullptr)
          return st;
        status_t st = ST_OK;
        if (it.key == KEY_3757) {
          argument_item q[5] = {make_int_item(0, 0), make_int_item(0, 0), long_item(0, static_cast<std::int32_t>(kinds_asked)),
                                text_item(0, std::string_view(pattern)), it};
          st = qissm(server, 0, 5, q, node);
          it.counted.length = q[4].counted.length;
        } else {
          argument_item q[2] = {};
          st = qissm(server, 0, 2, q, node);
          const bool reached = (static_cast<std::uint32_t>(q[1].value) & kinds_asked) != 0;
          it = make_boolean_item(it.key, reached);
        }
        qisdelp(&node, nullptr);
        if (st_failed(st)) return st;
        name.clear();
        label.clear();
        invert = false;
        break;
      }
      default: break;
    }
  }
  return ST_OK;
}

status_t manager_query_list(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items) {
  manager_block* b = block_of(object, context);
  if (forwarding(b)) return wobmth(b->proxy_partner, nullptr, id, count, items);
  trace_scope t(&b->base, context->cls, id);
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  status_t st = query_list(b, count, items);
  if (!st_failed(st)) return st;
  host::xprrlog(0, st);
  if (task_control_record* task = task_of(b)) host::xyesxc(task, out_of_memory(st) ? 1016 : SIGNAL_FAILED);
  return ST_OK;
}

// The agent of a destination named by id or by name, or 0.
status_t find_agent(manager_block* b, const argument_item& which, void** agent) {
  *agent = nullptr;
  destination_record* first = nullptr;
  if (status_t st = server_destinations(b, &first); st_failed(st)) return st;
  for (destination_record* r = first; r != nullptr; r = r->next) {
    const bool same = which.type == ITEM_TEXT
                          ? std::string_view(r->name, static_cast<std::size_t>(r->name_length)) == text_of(which)
                          : which.value != -1 && r->id == which.value;
    if (same) {
      *agent = r->object;
      break;
    }
  }
  return ST_OK;
}

status_t manager_get_qia(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items) {
  manager_block* b = block_of(object, context);
  trace_scope t(&b->base, context->cls, id);
  if (count < 2 || items == nullptr) return too_few_items(object, id);
  void* agent = nullptr;
  status_t st = find_agent(b, items[0], &agent);
  items[1] = object_item(0, agent);
  return st;
}

// The image type to produce. The answer is the manager's own copy: an
// agent may be gone by the time the caller reads it.
status_t manager_query(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items) {
  manager_block* b = block_of(object, context);
  if (forwarding(b)) return wobmth(b->proxy_partner, nullptr, id, count, items);
  trace_scope t(&b->base, context->cls, id);
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  std::string answer;
  status_t st = ST_OK;
  const std::uint32_t flags = *b->base.session_flags;
  if ((flags & 0x2) != 0) {
    void* html = nullptr;
    if (st = find_agent(b, text_item(0, "HTML"), &html); st_failed(st)) return st;
    if (html != nullptr) {
      argument_item get = make_text_item(KEY_IMAGE_TYPE, nullptr, 0);
      st = get_attributes(html, 1, &get);
      if (!st_failed(st)) answer = text_copy(get);
    }
    if (answer.empty() && (flags & 0x4) == 0) answer = b->image_type;
  }
  const std::size_t n = std::min(answer.size(), sizeof b->image_answer - 1);
  std::memcpy(b->image_answer, answer.data(), n);
  b->image_answer[n] = '\0';
  items[0] = make_text_item(0, b->image_answer, static_cast<std::uint16_t>(n));
  return st;
}

status_t manager_dataset(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items) {
  manager_block* b = block_of(object, context);
  if (forwarding(b)) return wobmth(b->proxy_partner, nullptr, id, count, items);
  trace_scope t(&b->base, context->cls, id);
  void* server = server_of_session(b);
  if (server == nullptr) return ST_OK;
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  argument_item open[2] = {text_item(KEY_DESTINATION, "DS"), make_int_item(KEY_SELECT_MODE, 0)};
  if (status_t st = wobmth(server, nullptr, OM_SEL, 2, open); st_failed(st)) return st;
  // Item 0 names the output by a handle; the server takes the text. The
  // caller's item is given back whatever the server answers.
  const argument_item given = items[0];
  const std::string name(handle_text(b->string_manager, static_cast<text_handle>(given.address)));
  items[0] = text_item(KEY_NAME, std::string_view(name));
  status_t st = wobmth(server, nullptr, OM_DATASET, count, items);
  items[0] = given;
  return st;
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

}  // namespace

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
