// QIS.MANAGER, adding outputs and titles: OM_ADD_OUTPUT and OM_END_OUTPUT,
// and the titles, notes and pages a step sends with its outputs (OM_TITLE,
// OM_NOTE, OM_PAGE).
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
  if (st = wobmth(manager, nullptr, OM_ADD_DEPENDENT, 2, dependent); st_failed(st)) {
    // An output the manager cannot force at its deletion is not kept: it
    // goes at once and the producer is given none.
    if (b->current_output == output) b->current_output = nullptr;
    items[0] = object_item(0, nullptr);
    argument_item del = make_address_item(0, ITEM_ADDRESS, output_of(output)->pool);
    delete_object(output, 1, &del);
    return st;
  }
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
    argument_item item = object_item(KEY_NOTE, b->notes[i]);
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
  // Item 0 receives the title: a call without it is refused.
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  items[0] = object_item(0, nullptr);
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
  // Behind the current output a note waits for its end. A title is not
  // queued: it stays the title table's, which may replace or clear it
  // before the output ends, and goes out with the titles.
  if (title) return ST_OK;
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

}  // namespace manager_internal

}  // namespace qis
