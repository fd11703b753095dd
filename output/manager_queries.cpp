// QIS.MANAGER, queries and pass-through: messages the manager hands to the
// server as they are (locks, filters, nodes), and the questions a producer
// asks about destinations (OM_QUERY_LIST, OM_GET_QIA, OM_QUERY, OM_DATASET).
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

}  // namespace manager_internal

}  // namespace qis
