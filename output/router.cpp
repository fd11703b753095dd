// The broadcast router qissm and the selection lists of the output server:
// select, exclude and show requests (OM_SEL), the end of a run and the
// selection part of the end of a step.
#include "output/router.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "host/ids.h"
#include "host/kernel_tasks.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/registry.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "output/manager.h"
#include "output/server.h"
#include "output/server_preferences.h"
#include "runtime/class_definition.h"
#include "runtime/instance_lock.h"
#include "runtime/methods.h"
#include "runtime/name_utilities.h"
#include "runtime/support/dispatch.h"

namespace qis {

namespace {

constexpr std::int32_t MESSAGE_SET = 580;
constexpr std::int32_t NO_DESTINATION = 16;
constexpr std::int32_t NOT_DELIVERED = 17;
constexpr std::int32_t NO_DESTINATION_OPEN = 18;
constexpr std::int32_t UNMATCHED_ENTRY = 179;
constexpr std::int32_t LIST_HEADING = 180;
constexpr std::int32_t LIST_ENTRY = 183;
constexpr std::int32_t NOTHING_WRITTEN = 197;
constexpr std::int32_t DEFAULT_LIST = 234;
constexpr std::int32_t UNKNOWN_DESTINATION = 529;
constexpr std::uint32_t SESSION_DOCUMENT_WANTED = SESSION_GRAPHICS | 0x20;
constexpr std::int32_t NO_WARNING_FLAG = 4;

status_t agent_failed(status_t st) { return st_code(st) == ST_AGENT_FAILED; }

void note(std::int32_t number, std::initializer_list<std::string_view> values) {
  message_value v[4]{};
  std::int32_t n = 0;
  for (std::string_view s : values) {
    if (n == 4) break;
    v[n++] = message_value{s.data(), static_cast<std::int32_t>(s.size())};
  }
  host::xpmlogv(MESSAGE_SET, number, v, n);
}

// The path of an entry as text from the server's pool; empty on failure.
std::string path_text(server_block* b, path_node* path) {
  char* text = nullptr;
  std::int32_t length = 0;
  if (st_failed(qisforp(path, record_pool(b), 1, '.', 0, nullptr, &text, &length)) || text == nullptr) return {};
  std::string out(text, static_cast<std::size_t>(length));
  record_pool(b)->release(record_pool(b), text, static_cast<std::uint32_t>(length + 1), 0);
  return out;
}

void free_entry_contents(selection_entry* e) {
  if (e->path != nullptr) {
    path_node* root = e->path->root;
    qisdelp(&root, nullptr);
  }
  if (e->agent_text != nullptr && e->text_pool != nullptr)
    e->text_pool->release(e->text_pool, e->agent_text, 0, 4);
  *e = selection_entry{};
}

void recycle(server_block* b, selection_entry* e) {
  free_entry_contents(e);
  e->next = b->free_entries;
  b->free_entries = e;
}

void reset_list(selection_list* list) {
  list->first = nullptr;
  list->matched = nullptr;
  list->exclude = list->default_exclude;
  list->numbered = 0;
  list->labelled = 0;
  list->empty_answer = 1;
}

// The first entry from start on whose path admits path; 0 when none.
selection_entry* find_match(selection_entry* start, path_node* path, const void* step_name, std::int32_t note_rename) {
  for (selection_entry* e = start; e != nullptr; e = e->next)
    if (e->path != nullptr && qiseqp(e->path, path, 1, step_name, note_rename) != 0) return e;
  return nullptr;
}

// What a destination's list, and behind it the overall list, decide for a
// path. deciding receives the list whose entry decided (for the repeat).
struct decision {
  bool send = false;
  bool skip = false;  // the output goes only to the internal document
  selection_list* deciding = nullptr;
};

decision decide(server_block* b, destination_record* r, std::int32_t id, path_node* path, selection_entry* from,
                selection_list* from_list) {
  decision d;
  const std::uint32_t flags = *b->base.session_flags;
  if (path == nullptr) {
    d.send = r->kind != KIND_INTERNAL_DOCUMENT || (flags & SESSION_DOCUMENT_WANTED) != 0;
    r->selections.matched = nullptr;
    return d;
  }
  const void* step = &b->step_name_length;
  const std::int32_t rename_note = id == OM_ADD_OUTPUT ? 1 : 0;
  auto search = [&](selection_list* list, selection_entry* start, bool* matched) {
    selection_entry* e = find_match(start, path, step, rename_note);
    if (e != nullptr && id != 0) e->used = 1;
    list->matched = e;
    *matched = e != nullptr;
    const std::int32_t answer = list->first == nullptr ? list->empty_answer : (e != nullptr ? 1 : 0);
    return (answer ^ list->exclude) != 0;
  };
  bool own_matched = false;
  if (from_list == nullptr || from_list == &r->selections) {
    d.send = search(&r->selections, from_list == nullptr ? r->selections.first : from, &own_matched);
    d.deciding = &r->selections;
  }
  if (r->kind == KIND_INTERNAL_DOCUMENT) {
    switch (path->doc_copy) {
      case 1: d.send = true; break;
      case -1: d.send = false; break;
      case 0: d.send = (flags & SESSION_DOCUMENT_WANTED) != 0; break;
      default: break;
    }
    return d;
  }
  if (path->doc_copy == 1) {
    d.send = false;
    d.skip = true;
    return d;
  }
  if (from_list == &b->overall || (d.send && !own_matched && from_list == nullptr)) {
    bool overall_matched = false;
    d.send = search(&b->overall, from_list == &b->overall ? from : b->overall.first, &overall_matched);
    d.deciding = &b->overall;
  }
  return d;
}

bool in_filter(const server_block* b, std::int32_t id) {
  for (std::int32_t i = 0; i < b->filter_count; ++i)
    if (b->filter_ids[i] == id) return true;
  return false;
}

destination_record* record_holding(server_block* b, const void* agent) {
  for (destination_record* r = b->destinations.next; r != nullptr; r = r->next)
    if (r->object == agent) return r;
  return nullptr;
}

destination_record* record_with_id(server_block* b, std::int32_t id) {
  for (destination_record* r = b->destinations.next; r != nullptr; r = r->next)
    if (r->id == id) return r;
  return nullptr;
}

// Whether a destination answers the reach query's kind mask and pattern:
// its agent's KEY_765 object names a KEY_3103 text that the pattern fits.
bool answers_pattern(destination_record* r, const argument_item* items) {
  if ((r->kind & static_cast<std::uint32_t>(items[2].value)) == 0) return false;
  std::string_view pattern = text_of(items[3]);
  if (pattern.empty()) return true;
  argument_item get = make_address_item(KEY_765, ITEM_OBJECT, nullptr);
  auto* agent = static_cast<object_header*>(r->object);
  if (st_failed(call_cell(agent->cls->cells[CELL_GET_ATTRIBUTES], agent, OM_GET_ATTRIBUTES, 1, &get)) ||
      get.address == nullptr)
    return false;
  auto* holder = static_cast<object_header*>(get.address);
  argument_item text = make_text_item(KEY_3103, nullptr, 0);
  if (st_failed(call_cell(holder->cls->cells[CELL_GET_ATTRIBUTES], holder, OM_GET_ATTRIBUTES, 1, &text)))
    return false;
  std::string_view t = text_of(text);
  return qiswcrd(pattern.data(), static_cast<std::int32_t>(pattern.size()), t.data(),
                 static_cast<std::int32_t>(t.size())) != 0;
}

// The reach query's answer so far; the array item's length is its
// capacity on entry and the number of ids written on return.
struct reach {
  std::int32_t capacity = 0;
  std::int32_t written = 0;
};

void count_reached(destination_record* r, std::int32_t count, argument_item* items, reach* answer) {
  if (count >= 5 && !answers_pattern(r, items)) return;
  ++items[0].value;
  items[1].value = static_cast<std::int32_t>(static_cast<std::uint32_t>(items[1].value) | r->kind);
  if (count < 5 || items[4].counted.address == nullptr || answer->written >= answer->capacity) return;
  auto* out = static_cast<argument_item*>(const_cast<void*>(items[4].counted.address));
  out[answer->written] = make_int_item(0, r->id);
  out[answer->written].type = ITEM_LONG;
  items[4].counted.length = static_cast<std::uint16_t>(++answer->written);
}

}  // namespace

status_t qissm(void* server, std::int32_t id, std::int32_t count, argument_item* items, path_node* path) {
  if (server == nullptr) return ST_OK;
  server_block* b = server_of(server);
  if (b->preferences == -1) {
    bool taken = false;
    if (!st_failed(lock_acquire_reentrant(&b->lock, &taken))) {
      doPrefs(server, b);
      lock_release_reentrant(&b->lock, taken);
    }
  }
  status_t result = ST_OK;
  if (id < 0) {
    id = -id;
    result = wobmth(server, nullptr, id, count, items);
    // A step the server refused is not announced to anyone.
    if (st_failed(result)) return result;
  }
  const bool query = id == 0;
  reach answer;
  if (query) {
    if (count < 2 || items == nullptr) return ST_TOO_FEW_ITEMS;
    items[0] = make_int_item(0, 0);
    items[1] = make_int_item(0, 0);
    items[1].type = ITEM_LONG;
    if (count >= 5) {
      answer.capacity = items[4].counted.length;
      items[4].counted.length = 0;
    }
  } else if (b->open_destinations == 0) {
    if (b->first_broadcast_done == 0 && id == OM_INIT) host::xpmlog(MESSAGE_SET, NO_DESTINATION_OPEN, 0, nullptr);
    b->first_broadcast_done = 1;
  }
  if (b->destinations.next == nullptr) return result;

  const std::uint32_t flags = *b->base.session_flags;
  std::int32_t chosen = b->filter_count < 0 ? -1 : b->filter_count == 1 ? b->filter_ids[0] : 0;
  bool considered = false;
  for (destination_record* r = b->destinations.next; r != nullptr;) {
    if (b->filter_count >= 2 && in_filter(b, r->id)) chosen = r->id;
    if (!(chosen == -1 || chosen == r->id || r->kind == KIND_INTERNAL_DOCUMENT)) {
      r = r->next;
      continue;
    }
    considered = true;
    decision d = decide(b, r, id, path, nullptr, nullptr);
    if (d.skip) considered = false;
    destination_record* next = r->next;
    while (d.send) {
      void* agent = r->object;
      if (agent == nullptr) {
        // A record without its agent cannot be served; the others still are.
        considered = false;
        break;
      }
      selection_entry* again =
          d.deciding != nullptr && d.deciding->repeat != 0 && d.deciding->matched != nullptr
              ? d.deciding->matched->next
              : nullptr;
      selection_list* again_list = d.deciding;
      if (query) {
        count_reached(r, count, items, &answer);
      } else {
        const std::int32_t next_id = next != nullptr ? next->id : 0;
        status_t st = wobmth(agent, nullptr, id, count, items);
        result = st;
        if (agent_failed(st)) {
          host::xprrlog(0, st);
          if (b->step_task != nullptr) host::xyesxc(b->step_task, 1012);
          kill_agent(b, agent);
          result = ST_OK;
          r = nullptr;
        } else if (destination_record* still = record_holding(b, agent)) {
          r = still;
        } else {
          r = nullptr;
        }
        if (r == nullptr) {
          // The agent went during the call: go on with the record that
          // followed it, when that is still there.
          next = next_id != 0 ? record_with_id(b, next_id) : nullptr;
          break;
        }
        next = r->next;
      }
      if (again == nullptr) break;
      d = decide(b, r, id, path, again, again_list);
      if (d.send && d.deciding != nullptr && d.deciding->matched == nullptr) break;
    }
    if (b->filter_count >= 0 && b->filter_count <= 1 && (flags & SESSION_DOCUMENT_WANTED) == 0) break;
    r = next;
  }
  if (!considered && chosen != 0 && !query) {
    std::string text = std::to_string(chosen);
    note(NOT_DELIVERED, {text});
  }
  return result;
}

// ---- lists ----

status_t clear_list(server_block* b, void* agent, selection_list* list, selection_entry* entry) {
  if (list->first != nullptr && agent != nullptr && entry == nullptr) {
    status_t st = wobmth(agent, nullptr, OM_SEL, 0, nullptr);
    if (agent_failed(st)) {
      kill_agent(b, agent);
      return st;
    }
    if (st_failed(st)) return st;
  }
  for (selection_entry** p = &list->first; *p != nullptr;) {
    selection_entry* e = *p;
    if (entry != nullptr && e != entry) {
      p = &e->next;
      continue;
    }
    *p = e->next;
    if (list->matched == e) list->matched = nullptr;
    recycle(b, e);
  }
  if (list->first == nullptr) reset_list(list);
  return ST_OK;
}

status_t add_entry(server_block* b, selection_list* list, path_node* path, std::int32_t flags,
                   bool allow_duplicates) {
  selection_entry* e = nullptr;
  if (!allow_duplicates) {
    for (selection_entry** p = &list->first; *p != nullptr; p = &(*p)->next)
      if ((*p)->path != nullptr && qiseqp((*p)->path, path, 1, nullptr, 0) != 0) {
        e = *p;
        *p = e->next;
        free_entry_contents(e);
        break;
      }
  }
  if (e == nullptr && b->free_entries != nullptr) {
    e = b->free_entries;
    b->free_entries = e->next;
  }
  if (e == nullptr) {
    host_pool* pool = record_pool(b);
    e = static_cast<selection_entry*>(pool->allocate(pool, sizeof(selection_entry), POOL_ZERO_FILL));
    if (e == nullptr) {
      path_node* root = path->root;
      qisdelp(&root, nullptr);
      return ST_NO_MEMORY;
    }
  }
  *e = selection_entry{};
  e->path = path;
  e->persist = flags & ~NO_WARNING_FLAG;
  e->no_warning = flags & NO_WARNING_FLAG;
  e->next = list->first;
  list->first = e;
  list->numbered |= path->flags & NODE_NUMBERED;
  list->labelled |= path->flags & NODE_LABELLED;
  list->pending = 0;
  return ST_OK;
}

void free_selections(server_block* b) {
  for (destination_record* r = b->destinations.next; r != nullptr; r = r->next)
    clear_list(b, nullptr, &r->selections, nullptr);
  clear_list(b, nullptr, &b->overall, nullptr);
  host_pool* pool = record_pool(b);
  while (b->free_entries != nullptr) {
    selection_entry* e = b->free_entries;
    b->free_entries = e->next;
    pool->release(pool, e, sizeof *e, 0);
  }
}

// ---- OM_SEL ----

namespace {

std::string display_name(std::string_view name) {
  if (name.size() >= 9 && same_blind(name.substr(0, 9), "MONOSPACE")) return "LISTING" + std::string(name.substr(9));
  if (name == "DS") return "OUTPUT";
  return std::string(name);
}

// Lists the entries oldest first, numbered from 1. The list is singly
// linked newest first, so the entries are gathered before they are shown.
void print_names(server_block* b, void* agent, selection_list* list) {
  std::int32_t n = 0;
  for (selection_entry* e = list->first; e != nullptr; e = e->next) ++n;
  host_pool* pool = record_pool(b);
  auto** order = static_cast<selection_entry**>(
      pool->allocate(pool, static_cast<std::uint32_t>(std::max(n, 1)) * sizeof(selection_entry*), POOL_ZERO_FILL));
  if (order == nullptr) return;
  std::int32_t k = n;
  for (selection_entry* e = list->first; e != nullptr; e = e->next) order[--k] = e;
  for (std::int32_t i = 0; i < n; ++i) {
    selection_entry* e = order[i];
    std::string text = path_text(b, e->path);
    std::int32_t counter = i + 1;
    if (agent != nullptr && e->agent_text != nullptr) {
      argument_item items[3] = {make_address_item(0, ITEM_ADDRESS, e), make_int_item(0, counter),
                                text_item(0, std::string_view(text))};
      wobmth(agent, nullptr, OM_PRINT_NAME, 3, items);
      continue;
    }
    std::string suffix;
    if (e->persist != 0 || e->no_warning != 0) {
      suffix = "(";
      if (e->persist != 0) suffix += "PERSIST";
      if (e->persist != 0 && e->no_warning != 0) suffix += " ";
      if (e->no_warning != 0) suffix += "NOWARN";
      suffix += ")";
    }
    note(LIST_ENTRY, {std::to_string(counter), text, suffix});
  }
  pool->release(pool, order, static_cast<std::uint32_t>(std::max(n, 1)) * sizeof(selection_entry*), 0);
}

void show(server_block* b, void* agent, selection_list* list, const std::string& name) {
  const char* mode = list->exclude != 0 ? "exclude" : "select";
  const char* all = list->first != nullptr ? "" : list->empty_answer != 0 ? "ALL" : "NONE";
  note(LIST_HEADING, {name, mode, all});
  print_names(b, agent, list);
}

status_t clear_everything(server_block* b, selection_entry* entry) {
  status_t first = clear_list(b, nullptr, &b->overall, entry);
  for (destination_record* r = b->destinations.next; r != nullptr;) {
    destination_record* next = r->next;
    status_t st = clear_list(b, r->object, &r->selections, entry);
    if (st_failed(st) && !st_failed(first)) first = st;
    r = next;
  }
  return first;
}

}  // namespace

status_t server_sel(void* object, const method_context*, std::int32_t, std::int32_t count,
                    argument_item* items) {
  server_block* b = server_of(object);
  bool taken = false;
  if (status_t l = lock_acquire_reentrant(&b->lock, &taken); st_failed(l)) return l;
  struct unlock {
    server_block* b;
    bool taken;
    ~unlock() { lock_release_reentrant(&b->lock, taken); }
  } guard{b, taken};
  if (items == nullptr) count = 0;

  std::int32_t handle = 0;
  selection_entry* remove = nullptr;
  bool clear = false;
  std::string name;
  char buffer[QIA_NAME_BUFFER];
  for (std::int32_t i = 0; i < count; ++i) {
    const argument_item& it = items[i];
    switch (it.key) {
      case KEY_HANDLE: handle = it.value; break;
      case KEY_REMOVE_ENTRY: remove = static_cast<selection_entry*>(it.address); break;
      case KEY_CLEAR: clear = true; break;
      case KEY_DESTINATION:
      case KEY_INSTANCE_NAME: name = text_copy(it); break;
      case KEY_INSTANCE_ID: {
        const char* n = name.data();
        std::int32_t length = static_cast<std::int32_t>(name.size());
        std::string_view id = text_of(it);
        get_qia_name(&n, &length, id.data(), static_cast<std::int32_t>(id.size()), buffer);
        name.assign(n, static_cast<std::size_t>(length));
        break;
      }
      default: break;
    }
  }
  const std::string shown = display_name(name);
  selection_list* list = nullptr;
  destination_record* found = nullptr;
  if (!name.empty() || handle != 0) {
    auto look = [&] {
      for (destination_record* r = b->destinations.next; r != nullptr; r = r->next) {
        bool same = handle != 0 ? r->id == handle
                                : static_cast<std::size_t>(r->name_length) == name.size() &&
                                      std::memcmp(r->name, name.data(), name.size()) == 0;
        if (same) return r;
      }
      return static_cast<destination_record*>(nullptr);
    };
    found = look();
    if ((found == nullptr || found->object == nullptr) && b->preferences == -1) {
      doPrefs(object, b);
      found = look();
    }
    if (found == nullptr || found->object == nullptr) {
      if (name == "DS" || name == "OUTPUT") {
        argument_item open = text_item(KEY_DESTINATION, std::string_view(name));
        wobmth(object, nullptr, OM_PRESENTATION, 1, &open);
        destination_record* tail = b->destinations.previous;
        if (tail != nullptr && static_cast<std::size_t>(tail->name_length) == name.size() &&
            std::memcmp(tail->name, name.data(), name.size()) == 0)
          found = tail;
      } else {
        note(UNKNOWN_DESTINATION, {shown});
        return ST_OK;
      }
      if (found == nullptr) {
        note(NO_DESTINATION, {shown});
        return ST_FAIL;
      }
    }
    list = &found->selections;
  } else {
    if (clear) return clear_everything(b, remove);
    list = &b->overall;
  }
  void* agent = found != nullptr ? found->object : nullptr;
  if (clear) return clear_list(b, agent, list, remove);

  std::int32_t flags = 0;
  bool duplicates = false;
  for (std::int32_t i = 0; i < count; ++i) {
    const argument_item& it = items[i];
    switch (it.key) {
      case KEY_SELECT_MODE:
        if (it.value == 0 || it.value == 1) {
          if (it.value != list->exclude) {
            if (status_t st = clear_list(b, agent, list, nullptr); st_failed(st)) return st;
          }
          list->exclude = it.value;
        } else if (it.value == 2) {
          if (found == nullptr) {
            show(b, nullptr, list, "OVERALL");
          } else if (list->first == nullptr && list->exclude == list->default_exclude && list->empty_answer == 1) {
            note(DEFAULT_LIST, {shown, list->exclude != 0 ? "exclude" : "select", "ALL"});
            show(b, nullptr, &b->overall, "OVERALL");
          } else {
            show(b, agent, list, shown);
          }
        }
        break;
      case KEY_ENTRY_FLAGS: flags = it.value; break;
      case KEY_ALLOW_DUPLICATES: duplicates = it.value != 0; break;
      case KEY_NAME:
        if (it.address == nullptr) {
          list->pending = 1;
        } else if (status_t st = add_entry(b, list, static_cast<path_node*>(it.address), flags, duplicates);
                   st_failed(st)) {
          return st;
        }
        break;
      case KEY_ALL_NONE: {
        // Emptying the list returns it to its default mode; the request's
        // own mode (EXCLUDE ALL) is what the answer goes with.
        const std::int32_t mode = list->exclude;
        if (found == nullptr) {
          if (status_t st = clear_everything(b, remove); st_failed(st)) return st;
        } else if (status_t st = clear_list(b, agent, list, remove); st_failed(st)) {
          return st;
        }
        list->empty_answer = it.value == 2 ? (mode == 0 ? 1 : 0) : it.value;
        list->exclude = mode;
        break;
      }
      default: break;
    }
  }
  return ST_OK;
}

status_t server_end_run(void* object, const method_context*, std::int32_t, std::int32_t, argument_item*) {
  server_block* b = server_of(object);
  b->end_of_run = 1;
  session_control_block* s = b->base.session;
  if ((*b->base.session_flags & SESSION_GRAPHICS) != 0 && s->document != nullptr && s->document->kept == 0)
    qisgrph(s, -1, SESSION_GRAPHICS);
  return ST_OK;
}

void end_step_selections(server_block* b, void* ending_manager) {
  bool unmatched = false;
  auto prune = [&](selection_list* list) {
    for (selection_entry** p = &list->first; *p != nullptr;) {
      selection_entry* e = *p;
      if (e->persist != 0) {
        if (e->path != nullptr) e->path->number = e->path->occurrence;
        p = &e->next;
        continue;
      }
      if (e->used <= 0 && e->no_warning == 0) {
        if (e->used == 0) unmatched = true;
        if (list->exclude == 0) note(UNMATCHED_ENTRY, {path_text(b, e->path)});
      }
      *p = e->next;
      if (list->matched == e) list->matched = nullptr;
      recycle(b, e);
    }
    if (list->first == nullptr) reset_list(list);
  };
  for (destination_record* r = b->destinations.next; r != nullptr; r = r->next) prune(&r->selections);
  prune(&b->overall);
  if (unmatched) {
    std::int32_t added = 0;
    if (ending_manager != nullptr) added = output_added(ending_manager);
    if (added == 0 && b->end_of_run != 0) host::xpmlog(MESSAGE_SET, NOTHING_WRITTEN, 0, nullptr);
  }
  b->end_of_run = 0;
}

}  // namespace qis
