// QIS.MANAGER, BY groups and the end of a step: the manager's own data
// objects (the BY-group heading and line-printer captures), OM_BYGROUP and
// OM_BYCAST, group folders (OM_GROUP, OM_RUN_GROUP) and OM_END_RUN.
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

#include "output/manager_internal.h"

namespace qis {

namespace manager_internal {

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
    argument_item add[6] = {text_item(KEY_NAME, std::string_view(folder)), text_item(KEY_LABEL, label),
                            make_address_item(KEY_PARENT, ITEM_ADDRESS, parent), make_boolean_item(KEY_BY_END, true),
                            make_int_item(KEY_286, 1), make_address_item(KEY_NODE, ITEM_ADDRESS, nullptr)};
    if (status_t st = add_step_node(b->directory, 6, add); st_failed(st)) return st;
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
  add.push_back(make_address_item(KEY_NODE, ITEM_ADDRESS, nullptr));
  status_t st = add_step_node(b->directory, static_cast<std::int32_t>(add.size()), add.data());
  if (st_failed(st)) {
    drop_scalars();
    return st;
  }
  if (run) b->run_group = b->current_node;
  if (result != nullptr) *result = object_item(KEY_RESULT_OBJECT, b->directory);
  if (page) b->page_pending = 1;
  return ST_OK;
}

}  // namespace manager_internal

}  // namespace qis
