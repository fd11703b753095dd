// QIS.SERVER, destination statements (OM_PRESENTATION): a statement read
// from its items, a destination opened, joined to a running step or
// closed, and the destination preferences stored for later opens.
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

#include "output/server_internal.h"

namespace qis {

namespace server_internal {

// ---- OM_PRESENTATION ----

// The argument vector handed to an agent; item 0 is the destination's
// selection list.
struct presentation_block {
  argument_item items[BLOCK_LIMIT + 1]{};
  std::int32_t count = 1;
  bool overflow = false;
  // Texts of items made here: the host's encoding name, a translation
  // table put in place of "ASCII" (32 bytes, blank-padded) and a KEY_2020
  // derived from the encoding.
  char host_encoding[64]{};
  char trantab_substitute[32]{};
  char derived_2020[64]{};
  void add(const argument_item& item) {
    if (count >= BLOCK_LIMIT) {
      overflow = true;
      return;
    }
    items[count++] = item;
  }
  // Inserts items right after item 0, ahead of the statement's own.
  void insert_front(const argument_item* added, std::int32_t n) {
    if (n <= 0) return;
    if (count + n > BLOCK_LIMIT) {
      overflow = true;
      return;
    }
    std::memmove(items + 1 + n, items + 1, static_cast<std::size_t>(count - 1) * sizeof(argument_item));
    std::memcpy(items + 1, added, static_cast<std::size_t>(n) * sizeof(argument_item));
    count += n;
  }
};

// Ends an open destination: when a step is running with managers the agent
// is told its node closed and its step ended; then it is ended and its area
// deleted. A record the agent did not disconnect itself is let go here.
status_t close_destination(server_block* b, destination_record* r) {
  void* agent = r->object;
  const std::int32_t rid = r->id;
  task_control_record* area = area_of(agent);
  status_t term = ST_OK;
  if (b->in_step != 0 && b->managers.next != nullptr) {
    argument_item closed = make_address_item(0, ITEM_ADDRESS, nullptr);
    wobmth(agent, nullptr, OM_NODE_CLOSED, 1, &closed);
    argument_item list = make_address_item(KEY_SELECT_MODE, ITEM_REFERENCE, &r->selections);
    term = wobmth(agent, nullptr, OM_TERM, 1, &list);
  }
  status_t st = wobmth(agent, nullptr, OM_QIA_458, 0, nullptr);
  if (destination_record* left = find_id(&b->destinations, rid)) release_record(b, left, true);
  if (area != nullptr) host::xytrdel(area);
  return st_failed(st) ? st : term;
}


struct statement {
  std::string_view keyword, type_text, match, instance, display;
  argument_item* handle = nullptr;
  argument_item* result = nullptr;
  const argument_item* line_end = nullptr;
  const argument_item* item_2020 = nullptr;
  std::int32_t instance_id_at = 0;  // block position of the KEY_INSTANCE_ID replacement
  const argument_item* instance_id = nullptr;
  bool clear = false, close_all = false, key_5 = false, is_private = false, doc_copy = false;
  bool encoding = false, trantab = false;
  std::string_view key_526;
};

bool encoding_known(std::string_view name) {
  std::int32_t ignored = 0;
  return !st_failed(host::wztxcei(0, name.data(), static_cast<std::int32_t>(name.size()), &ignored));
}

bool table_exists(const char* padded) {
  table_name t{};
  t.length = 32;
  std::memcpy(t.name, padded, 32);
  std::uint8_t first[256], second[256];
  std::int32_t answer = zgettab(t, first, second);
  return answer == 0 || answer == 1;
}

void note(std::int32_t number, std::string_view text) {
  host::xpmlog(MESSAGE_SET, number, static_cast<std::int32_t>(text.size()), text.data());
}

// Reads the statement's items into st and copies those handed on into the
// block. Storage for texts made here lives in the caller's buffers.
void scan(std::int32_t count, argument_item* items, statement* st, presentation_block* block, char* trantab) {
  for (std::int32_t i = 0; i < count; ++i) {
    argument_item& item = items[i];
    switch (item.key) {
      case KEY_DESTINATION:
        st->keyword = text_of(item);
        break;
      case KEY_TYPE:
        st->type_text = text_of(item);
        block->add(item);
        break;
      case KEY_NAME:
        st->match = text_of(item);
        break;
      case KEY_INSTANCE_NAME:
        st->match = st->instance = text_of(item);
        block->add(item);
        break;
      case KEY_INSTANCE_ID:
        st->instance_id = &item;
        st->instance_id_at = block->count;
        block->add(item);
        break;
      case KEY_HANDLE:
        st->handle = &item;
        break;
      case KEY_RESULT_OBJECT:
        st->result = &item;
        break;
      case KEY_CLEAR:
        st->clear = flag_of(item);
        break;
      case KEY_CLOSE_ALL:
        st->close_all = flag_of(item);
        break;
      case KEY_5:
        st->key_5 = true;
        break;
      case KEY_DISPLAY_NAME:
        st->display = text_of(item);
        break;
      case KEY_LINE_END:
        st->line_end = &item;
        break;
      case KEY_2020: {
        std::string_view t = text_of(item);
        if (t.empty() || t == " ") {
          argument_item yes = make_boolean_item(KEY_3489, true);
          block->add(yes);
        } else {
          st->item_2020 = &item;
        }
        break;
      }
      case KEY_SUB_OUTPUT:
        st->is_private = flag_of(item);
        block->add(item);
        break;
      case KEY_DOC_COPY:
        st->doc_copy = flag_of(item);
        block->add(item);
        break;
      case KEY_526:
        st->key_526 = text_of(item);
        block->add(item);
        break;
      case KEY_ENCODING:
        if (encoding_known(text_of(item))) {
          st->encoding = true;
          block->add(item);
        } else {
          note(ENCODING_UNKNOWN, text_of(item));
        }
        break;
      case KEY_TRANTAB: {
        std::string_view t = text_of(item);
        std::memset(trantab, ' ', 32);
        std::memcpy(trantab, t.data(), std::min<std::size_t>(t.size(), 32));
        if (table_exists(trantab)) {
          st->trantab = true;
          block->add(make_text_item(KEY_TRANTAB, trantab, 32));
        } else {
          note(TRANTAB_UNKNOWN, t.substr(0, 32));
        }
        break;
      }
      default:
        block->add(item);
        break;
    }
  }
}

status_t overflowed() {
  host::xebug(OVERFLOW_TEXT, static_cast<std::int32_t>(sizeof OVERFLOW_TEXT - 1));
  return ST_AGENT_FAILED;
}

// KEY_CLOSE_ALL: every destination opened by statement that is not the
// internal document and not private is closed through the server itself.
status_t close_all(void* object, server_block* b) {
  struct open_one {
    std::int32_t id;
    std::int32_t length;
    char name[64];
  };
  std::vector<open_one> open;
  for (destination_record* r = b->destinations.next; r != nullptr; r = r->next) {
    if (r->kind == KIND_INTERNAL_DOCUMENT || r->is_private != 0) continue;
    open_one o{r->id, r->name_length, {}};
    std::memcpy(o.name, r->name, sizeof o.name);
    open.push_back(o);
  }
  for (const open_one& o : open) {
    argument_item items[3] = {make_text_item(KEY_DESTINATION, o.name, static_cast<std::uint16_t>(o.length)),
                              long_item(KEY_HANDLE, o.id), make_int_item(KEY_CLEAR, 1)};
    if (status_t st = wobmth(object, nullptr, OM_PRESENTATION, 3, items); st_failed(st)) return st;
  }
  return ST_OK;
}

// ---- stored destination preferences ----

constexpr std::uint16_t REMOVED_ENTRY = 0xFFFF;
constexpr std::uint16_t FIRST_OPTION = 3;  // item 0 destination, 1 type, 2 instance name, then options

// The stored entry of a destination: by type text when the entry has one,
// else by keyword; removed entries are skipped.
preference_entry* stored_entry(server_block* b, std::string_view type_text, std::string_view keyword) {
  destination_preferences& p = b->base.session->preferences;
  if (p.entries == nullptr) return nullptr;
  for (std::uint16_t k = 0; k < p.count; ++k) {
    preference_entry* e = &p.entries[k];
    if (e->items == nullptr || e->used < 1 || e->items[0].key == REMOVED_ENTRY) continue;
    const bool typed = e->used > 1 && e->items[1].key == KEY_TYPE;
    if (typed ? same_blind(text_of(e->items[1]), type_text) : same_blind(text_of(e->items[0]), keyword))
      return e;
  }
  return nullptr;
}

void remove_all_entries(server_block* b) {
  destination_preferences& p = b->base.session->preferences;
  for (std::uint16_t k = 0; p.entries != nullptr && k < p.count; ++k)
    if (p.entries[k].items != nullptr && p.entries[k].used > 0) p.entries[k].items[0].key = REMOVED_ENTRY;
}

bool step_running(const server_block* b) { return b->in_step != 0 && b->managers.next != nullptr; }

// The statement's names default to its keyword; an instance id makes the
// destination's name (in qia_name) and replaces the id's item in the block.
void settle_names(statement& st, presentation_block& block, char* qia_name) {
  if (st.type_text.empty()) st.type_text = st.keyword;
  if (st.display.empty()) st.display = st.keyword;
  if (st.match.empty()) st.match = st.keyword;
  if (st.instance.empty()) st.instance = st.keyword;
  if (st.instance_id != nullptr) {
    const char* name = st.match.data();
    std::int32_t length = static_cast<std::int32_t>(st.match.size());
    std::string_view id = text_of(*st.instance_id);
    get_qia_name(&name, &length, id.data(), static_cast<std::int32_t>(id.size()), qia_name);
    st.match = st.instance = std::string_view(name, static_cast<std::size_t>(length));
    if (st.instance_id_at < BLOCK_LIMIT)
      block.items[st.instance_id_at] = text_item(KEY_INSTANCE_NAME, st.match);
  }
}

// The open destination the statement names: by handle, else a shared one of
// the same name (a document copy always opens anew); none for a private one
// unless it is being cleared.
destination_record* find_destination(server_block* b, const statement& st) {
  destination_record* found = nullptr;
  if (!(st.is_private && !st.clear)) {
    if (st.handle != nullptr && st.handle->value != 0) {
      found = find_id(&b->destinations, st.handle->value);
    } else if (!st.doc_copy) {
      found = find_shared(b, st.match);
    }
  }
  return found;
}

// The first table of the TRANTAB option ("(name1,name2,...)"), blank-padded
// to 32 characters into out; false when the option names none.
bool first_option_table(char* out) {
  char value[256];
  std::int32_t length = 0;
  if (st_failed(host::xoptcgt("TRANTAB", value, static_cast<std::int32_t>(sizeof value), &length))) return false;
  std::string_view v(value, static_cast<std::size_t>(std::clamp<std::int32_t>(length, 0, sizeof value)));
  while (!v.empty() && (v.front() == '(' || v.front() == ' ')) v.remove_prefix(1);
  std::size_t end = v.find_first_of(",) ");
  v = v.substr(0, std::min<std::size_t>(end, 32));
  if (v.empty()) return false;
  std::memset(out, ' ', 32);
  std::memcpy(out, v.data(), v.size());
  return true;
}

// The defaults of a new destination that hang on its encoding and its
// translation table (merged_count preference items at merged_from): a
// translation table "ASCII" becomes the TRANTAB option's first table; a
// KEY_2020 is derived from the encoding when none was given; and a
// translation table from the preferences without KEY_2020 adds KEY_3489.
void settle_encoding_defaults(void* object, const statement& st, presentation_block& block,
                              std::int32_t merged_from, std::int32_t merged_count) {
  bool given_2020 = st.item_2020 != nullptr, preferred_trantab = false;
  std::string_view encoding;
  for (std::int32_t i = 1; i < block.count; ++i) {
    argument_item& item = block.items[i];
    bool merged = i >= merged_from && i < merged_from + merged_count;
    if (item.key == KEY_2020 || item.key == KEY_3489) given_2020 = true;
    if (item.key == KEY_ENCODING) encoding = text_of(item);
    if (item.key != KEY_TRANTAB) continue;
    if (merged) preferred_trantab = true;
    std::string_view t = text_of(item);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    if (!same_blind(t, "ASCII") || !first_option_table(block.trantab_substitute)) continue;
    item = make_text_item(KEY_TRANTAB, block.trantab_substitute, 32);
    std::string_view shown(block.trantab_substitute, 32);
    while (!shown.empty() && shown.back() == ' ') shown.remove_suffix(1);
    note(TRANTAB_SUBSTITUTED, shown);
  }
  if (!given_2020 && !encoding.empty()) {
    std::int32_t n = 0;
    qisnlse(object, encoding.data(), static_cast<std::int32_t>(encoding.size()), block.derived_2020, &n);
    n = std::min(n, DERIVED_2020_BYTES);
    if (n > 0) block.add(text_item(KEY_2020, std::string_view(block.derived_2020, static_cast<std::size_t>(n))));
  }
  if (preferred_trantab && !given_2020) block.add(make_boolean_item(KEY_3489, true));
}

// A new destination: the stored preferences go ahead of the statement's
// options, an agent is made and named (its display name in upper case), and
// its record, which the agent made when it connected, takes the name. On
// failure no agent is left.
status_t open_destination(void* object, server_block* b, const statement& st, presentation_block& block,
                          bool internal_document, void** agent_out, destination_record** record) {
  std::int32_t merged_from = 1, merged_count = 0;
  if (!internal_document) {
    if (b->preferences == -2) block.add(make_int_item(KEY_559, 1));
    if (preference_entry* e = stored_entry(b, st.type_text, st.keyword); e != nullptr && e->used > FIRST_OPTION) {
      std::vector<argument_item> merged(e->items + FIRST_OPTION, e->items + e->used);
      merged_count = static_cast<std::int32_t>(merged.size());
      merged.push_back(make_int_item(KEY_3414, 1));
      block.insert_front(merged.data(), static_cast<std::int32_t>(merged.size()));
    }
  }
  static const char newline[] = "\n";
  if (st.line_end == nullptr) block.add(make_text_item(KEY_LINE_END, newline, 1));
  settle_encoding_defaults(object, st, block, merged_from, merged_count);
  if (block.overflow) return overflowed();
  std::string_view task = st.type_text;
  if (starts_blind(task, "TAGSETS") && task.size() > 8) task = task.substr(8);
  argument_item make[4] = {text_item(0, st.keyword), text_item(0, "qia"), text_item(0, task),
                           make_address_item(0, ITEM_OBJECT, nullptr)};
  if (status_t s = wobmth(object, nullptr, OM_NEW_QIA, 4, make); st_failed(s)) return s;
  void* agent = make[3].address;
  *agent_out = agent;
  // The display name goes through the session's table 2 (upper case).
  char shown[256];
  std::size_t shown_length = std::min(st.display.size(), sizeof shown);
  std::memcpy(shown, st.display.data(), shown_length);
  kiv::wztxxlt(2, reinterpret_cast<const std::uint8_t*>(shown), reinterpret_cast<std::uint8_t*>(shown),
               static_cast<std::int32_t>(shown_length));
  argument_item display = text_item(KEY_DISPLAY_NAME, std::string_view(shown, shown_length));
  if (status_t s = call_cell(static_cast<object_header*>(agent)->cls->cells[CELL_SET_ATTRIBUTES], agent,
                             OM_SET_ATTRIBUTES, 1, &display);
      st_failed(s) && st_code(s) != st_code(ST_NO_SUCH_METHOD))
    host::xprrlog(0, s);
  destination_record* r = find_object(&b->destinations, agent);
  *record = r;
  if (r == nullptr) {
    // An agent that did not connect itself cannot be reached again.
    kill_agent(b, agent);
    return ST_AGENT_FAILED;
  }
  if (internal_document) {
    std::memcpy(r->name, INTERNAL_DOCUMENT_NAME, sizeof INTERNAL_DOCUMENT_NAME - 1);
    r->name_length = sizeof INTERNAL_DOCUMENT_NAME - 1;
  } else {
    std::size_t n = std::min<std::size_t>(st.match.size(), sizeof r->name);
    std::memcpy(r->name, st.match.data(), n);
    r->name_length = static_cast<std::int32_t>(n);
    ++b->open_destinations;
  }
  return ST_OK;
}

// An open destination asked, while a step runs, whether the new options
// make it join the step: then its node is ended, and true answered.
bool joins_running_step(server_block* b, destination_record* found, presentation_block& block) {
  if (!step_running(b)) return false;
  void* agent = found->object;
  argument_item ask[2] = {make_boolean_item(0, false), {}};
  block.items[0] = make_address_item(0, ITEM_REFERENCE, &found->selections);
  ask[1].type = ITEM_ITEM_LIST;
  ask[1].counted.length = static_cast<std::uint16_t>(block.count);
  ask[1].counted.address = block.items;
  if (status_t s = wobmth(agent, nullptr, OM_QIA_493, 2, ask); !st_failed(s) && ask[0].boolean.bit != 0) {
    argument_item list = make_address_item(KEY_SELECT_MODE, ITEM_REFERENCE, &found->selections);
    wobmth(agent, nullptr, OM_TERM, 1, &list);
    return true;
  }
  return false;
}

// After the agent took the presentation: an internal document takes its
// record's kind over (the session forgets the old kind when no destination
// has it left), the record's privacy is set, and a new or joining agent is
// started on the running step (failing: ST_AGENT_FAILED).
status_t presented(server_block* b, const statement& st, destination_record* r, void* agent, bool internal_document,
                   bool starts_step) {
  if (internal_document) {
    std::uint32_t old_kind = r->kind;
    r->kind = KIND_INTERNAL_DOCUMENT;
    bool kind_left = false;
    for (destination_record* o = b->destinations.next; o != nullptr; o = o->next) kind_left |= o->kind == old_kind;
    if (!kind_left) *b->base.session_flags &= ~old_kind;
    *b->base.session_flags |= SESSION_INTERNAL_DOCUMENT;
  }
  r->is_private = st.is_private ? 1 : 0;
  if (starts_step && step_running(b)) {
    argument_item init[2] = {text_item(KEY_NAME, step_name(b)),
                             make_address_item(KEY_TASK, ITEM_ADDRESS, b->step_task)};
    if (st_failed(wobmth(agent, nullptr, OM_INIT, 2, init))) return ST_AGENT_FAILED;
  }
  return ST_OK;
}

// One presentation statement: closes all destinations, clears one, or
// presents to one (opened when new) and answers its agent and handle.
status_t present(void* object, server_block* b, std::int32_t count, argument_item* items) {
  statement st;
  presentation_block block;
  char trantab[32];
  char qia_name[QIA_NAME_BUFFER];
  scan(count, items, &st, &block, trantab);
  settle_names(st, block, qia_name);
  if (block.overflow) return overflowed();

  if (st.close_all) {
    if (status_t s = close_all(object, b); st_failed(s)) return s;
    if (b->preferences == -1) remove_all_entries(b);
    if (st.keyword.empty() && st.handle == nullptr) return ST_OK;
  }

  // The additions common to a new and an open destination.
  block.add(text_item(KEY_INSTANCE, st.instance));
  if (!st.encoding && same_blind(st.key_526, "OBJECTSERVER")) {
    std::int32_t n = 0;
    qisnlse(object, nullptr, 0, block.host_encoding, &n);
    if (n > 0) block.add(text_item(KEY_ENCODING, std::string_view(block.host_encoding, static_cast<std::size_t>(n))));
  }
  if (st.trantab && st.item_2020 == nullptr) block.add(make_boolean_item(KEY_3489, true));
  if (st.line_end != nullptr) block.add(*st.line_end);
  if (st.item_2020 != nullptr) block.add(*st.item_2020);
  if (block.overflow) return overflowed();

  destination_record* found = find_destination(b, st);
  if (st.key_5 && found == nullptr) return ST_OK;

  if (st.clear) {
    if (found != nullptr) return close_destination(b, found);
    if (b->preferences == -1)
      if (preference_entry* e = stored_entry(b, st.type_text, st.keyword)) e->items[0].key = REMOVED_ENTRY;
    return ST_OK;
  }

  const bool internal_document = st.doc_copy && same_blind(st.keyword, "DOCUMENT");
  bool joins_step = false;
  void* agent = nullptr;
  destination_record* r = found;
  if (found == nullptr) {
    if (status_t s = open_destination(object, b, st, block, internal_document, &agent, &r); st_failed(s)) return s;
  } else {
    agent = found->object;
    joins_step = joins_running_step(b, found, block);
  }
  if (st.is_private) block.add(long_item(KEY_HANDLE, r->id));
  if (block.overflow) {
    if (found == nullptr) kill_agent(b, agent);
    return overflowed();
  }
  block.items[0] = make_address_item(0, ITEM_REFERENCE, &r->selections);
  status_t s = wobmth(agent, nullptr, OM_PRESENTATION, block.count, block.items);
  if (!st_failed(s) && st_failed(presented(b, st, r, agent, internal_document, found == nullptr || joins_step)))
    s = ST_AGENT_FAILED;
  if (!st_failed(s)) {
    if (st.result != nullptr) *st.result = make_address_item(st.result->key, ITEM_OBJECT, agent);
    if (st.handle != nullptr) st.handle->value = r->id;
    return s;
  }
  if (st_code(s) == st_code(ST_AGENT_FAILED)) kill_agent(b, agent);
  return s;
}

status_t server_presentation(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                             argument_item* items) {
  server_block* b = block_of(object, context);
  method_scope scope(object, b, id);
  if (st_failed(scope.status())) return scope.status();
  if (count < 1 || items == nullptr) {
    host::xobmksb(object, id);
    return logged(ST_UNKNOWN_KEY);
  }
  return logged(present(object, b, count, items));
}

}  // namespace server_internal

}  // namespace qis
