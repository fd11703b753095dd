// Statement parsing service of kivqis (see statement_service.h).
//
// One call of qisprse:
//   set-up     property collection (with a receiving object) and OM_PARSE,
//              the marker entry, the parser started on the record, the
//              tokenizer's options, special characters and thresholds;
//   loop       per statement: start it, stop at the terminator word followed
//              by ";" (looked at, not read), parse it;
//   wind-down  everything the set-up changed is given back in reverse, on
//              every path out once the set-up began.
#include "runtime/statement_service.h"

#include <cstring>
#include <string>

#include "host/ids.h"
#include "host/items.h"
#include "host/kernel_tables.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/statement_tokens.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/supervisor_tokens.h"
#include "host/types.h"
#include "host/where_grammar.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"

namespace qis {

namespace {

// Thresholds the tokenizer gets at least while a step's statements parse.
constexpr std::int32_t WARNING_THRESHOLD_MIN = 512;
constexpr std::int32_t ERROR_THRESHOLD_MIN = 4000;
constexpr std::int32_t SPECIALS_MAX = 16;
constexpr std::int32_t TOKENIZER_OPTION_32 = 32;
constexpr std::int32_t SAVE_OPTIONS = 83, RESTORE_OPTIONS = 82;

// Statement starts that end the input.
bool input_ended(std::int32_t start) { return start == 0 || start == 99 || start == 2; }

void stop(parse_state* state, status_t st) {
  host::xprrlog(0, st);
  state->status = PARSE_STOP;
}

void* task_of(void* object) {
  auto* header = static_cast<object_header*>(object);
  if (header != nullptr && header->instance != nullptr && header->instance->owner != nullptr &&
      header->instance->owner->task != nullptr)
    return header->instance->owner->task;
  host_control_block* g = v_global_gcb_anchor;
  return g == nullptr || g->current_task == nullptr ? nullptr : static_cast<void*>(g->current_task());
}

void delete_object(void* object) {
  if (object == nullptr) return;
  auto* header = static_cast<object_header*>(object);
  call_cell(header->cls->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
}

// The property collection of a parse, made on the session's object-system
// root (or on a root made for the call when the task has no session).
struct property_collection {
  object_header* own_root = nullptr;
  void* collection = nullptr;

  status_t make(void* task) {
    session_control_block* session = qisggcb(nullptr);
    object_header* root = session != nullptr ? session->root : nullptr;
    if (root == nullptr) {
      status_t st = host::xobinit(&own_root, task);
      if (st_failed(st)) return st;
      root = own_root;
    }
    static const char family[] = "Collection";
    static const char cls[] = "AssociativeArray";
    argument_item items[7] = {
        make_text_item(KEY_FAMILY, family, sizeof family - 1),
        make_text_item(KEY_CLASS, cls, sizeof cls - 1),
        make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
        // The host's default pool: an object's own pool is not reachable
        // from its header.
        make_address_item(KEY_POOL, ITEM_ADDRESS, nullptr),
        make_int_item(KEY_COLL_162, 0),
        make_int_item(KEY_COLL_159, 11),
        make_int_item(KEY_COLL_160, 10)};
    status_t st = wobmth(root, nullptr, OM_NEW_INSTANCE, 7, items);
    if (st_failed(st)) return st;
    collection = items[2].address;
    return collection == nullptr ? ST_FAIL : ST_OK;
  }

  ~property_collection() {
    delete_object(collection);
    delete_object(own_root);
  }
};

// What the set-up changed on the tokenizer, given back at the wind-down.
struct tokenizer_settings {
  char specials[SPECIALS_MAX] = {};
  std::int32_t specials_length = 0;
  std::int32_t warning = 0, error = 0;
};

void set_up_tokenizer(void* tokenizer, std::int32_t special_count, const std::int16_t* special_pairs,
                      std::int32_t option_sign, std::int32_t equals_flag, std::int32_t option32,
                      tokenizer_settings& saved) {
  host::xttksvf(tokenizer, SAVE_OPTIONS);
  if (special_pairs != nullptr)
    for (std::int32_t i = 0; i + 1 < special_count; i += 2)
      host::xttksp(tokenizer, special_pairs[i], special_pairs[i + 1]);
  if (st_failed(host::xttkidq(tokenizer, saved.specials, SPECIALS_MAX, &saved.specials_length)) ||
      saved.specials_length < 0 || saved.specials_length > SPECIALS_MAX)
    saved.specials_length = 0;
  // "+", "{", "[", then ":" unless ":" handling is off, then "=" with the
  // equals flag.
  char specials[5] = {'+', '{', '['};
  std::int32_t n = 3;
  if (option_sign >= 0) specials[n++] = ':';
  if (equals_flag != 0) specials[n++] = '=';
  host::xttkids(tokenizer, specials, n);
  host::xttksp(tokenizer, 31, 1);
  if (option_sign < 0) host::xttksp(tokenizer, 4, 1);
  host::xttksp(tokenizer, TOKENIZER_OPTION_32, option32);
  saved.warning = tokenwarn(tokenizer);
  saved.error = tokenerr(tokenizer);
  if (saved.warning < WARNING_THRESHOLD_MIN) host::xtsctlw(tokenizer, WARNING_THRESHOLD_MIN);
  if (saved.error < ERROR_THRESHOLD_MIN) host::xtsctle(tokenizer, ERROR_THRESHOLD_MIN);
}

void restore_tokenizer(void* tokenizer, const tokenizer_settings& saved) {
  host::xttksvf(tokenizer, RESTORE_OPTIONS);
  host::xttkids(tokenizer, saved.specials, saved.specials_length);
  host::xtsctlw(tokenizer, saved.warning);
  host::xtsctle(tokenizer, saved.error);
}

// True when the next tokens are the terminator word (same bytes, same
// length) and a lone ";"; neither is read.
bool at_terminator(void* tokenizer, where_grammar* record, const char* terminator, std::int32_t length) {
  statement_token next{};
  host::xttknx(tokenizer, 1, record, &next);
  if (next.length != length || next.text == nullptr ||
      std::memcmp(next.text, terminator, static_cast<std::size_t>(length)) != 0)
    return false;
  statement_token after{};
  host::xttkpk(tokenizer, &after);
  return after.length == 1 && after.text != nullptr && after.text[0] == ';';
}

}  // namespace

extern "C" {

void qisprse(void* receiver, void* tokenizer, where_grammar* record, semantic_routine* routine,
             const host_descriptor* token_routine, void* user_word, void* marker, std::int32_t special_count,
             const std::int16_t* special_pairs, std::int32_t terminator_length, const char* terminator,
             std::int32_t option_sign, parse_state* state, std::int32_t equals_flag) {
  if (state == nullptr || state->status == PARSE_STOP) return;
  if ((receiver == nullptr && routine == nullptr) || record == nullptr) {
    state->status = PARSE_STOP;
    return;
  }
  // A record already parsing further out would have its engine replaced
  // under the outer parse.
  if (record == state->current) return stop(state, ST_WRONG_STATE);
  if (terminator_length < -1 || (terminator_length > 0 && terminator == nullptr))
    return stop(state, ST_BAD_ARGUMENT);

  if (tokenizer == nullptr) tokenizer = host::xttkcur();
  if (tokenizer == nullptr) return stop(state, ST_BAD_ARGUMENT);
  if (terminator_length == 0) {
    terminator = "END";
    terminator_length = 3;
  }
  void* task = task_of(receiver);
  if (token_routine == nullptr)
    token_routine = host::vir2g(host::slot_routine(host::xttk_slot::table, host::xttk_slot::index), task);
  const host_descriptor* semantics = host::vir2g(as_routine(&qissem), task);
  if (token_routine == nullptr || semantics == nullptr) return stop(state, ST_NO_ROUTINE);

  property_collection properties;
  if (receiver != nullptr) {
    status_t st = properties.make(task);
    if (st_failed(st)) return stop(state, st);
    argument_item parse_items[1] = {make_address_item(0, ITEM_OBJECT, properties.collection)};
    st = wobmth(receiver, nullptr, OM_PARSE, 1, parse_items);
    if (st_failed(st) && st_code(st) != st_code(ST_NO_SUCH_METHOD)) return stop(state, st);
  }
  if (properties.collection != nullptr && marker != nullptr) {
    static const char marker_name[] = "^P_S_T^";
    argument_item add_items[2] = {make_text_item(0, marker_name, sizeof marker_name - 1),
                                  make_address_item(0, ITEM_OBJECT, marker)};
    status_t st = wobmth(properties.collection, nullptr, OM_ADD, 2, add_items);
    if (st_failed(st)) return stop(state, st);
  }

  parse_context context{state, user_word, receiver, properties.collection, routine};
  record->tokenizer = tokenizer;
  std::int32_t option32 = host::xttkqsp(tokenizer, TOKENIZER_OPTION_32);
  // The context travels in the record's user-control word, where qissem
  // finds it.
  status_t st = host::xsstmti(record, token_routine, semantics, &context);
  if (st_failed(st)) {
    record->user_control = nullptr;
    return stop(state, st);
  }

  where_grammar* previous = state->current;
  const bool nested = previous != nullptr;
  if (nested) previous->parse_flags |= PARSE_NESTED;
  state->current = record;

  tokenizer_settings saved;
  set_up_tokenizer(tokenizer, special_count, special_pairs, option_sign, equals_flag, option32, saved);

  while (state->done == 0) {
    if (state->terminator_seen == 0) {
      if (input_ended(host::xttkst(tokenizer, record))) {
        if (nested) state->done = 1;
        break;
      }
      if (terminator_length != -1 && at_terminator(tokenizer, record, terminator, terminator_length)) {
        state->terminator_seen = 1;
        break;
      }
    } else {
      state->terminator_seen = 0;
    }
    st = host::xsstmt(record);
    if (st_failed(st)) {
      // The engine could not run the grammar: no statement would ever be
      // read, so the loop cannot go on.
      stop(state, st);
      break;
    }
    if (state->status == PARSE_STOP) break;
    if ((state->status == 0 || state->status == 1) && record->syntax_error != 0)
      state->status = PARSE_SYNTAX_ERROR;
  }

  host::xhqrel(tokenizer, -4, 0);
  host::xsstmte(record);
  record->user_control = nullptr;
  state->current = previous;
  restore_tokenizer(tokenizer, saved);
  // properties deletes the collection on the way out.
}

std::int32_t qissem(where_grammar* record, statement_token* a, const semantic_action* b) {
  if (record == nullptr || record->user_control == nullptr) return 0;
  auto* context = static_cast<parse_context*>(record->user_control);
  if (context->receiver != nullptr) {
    argument_item items[6] = {make_address_item(0, ITEM_REFERENCE, record),
                              make_address_item(0, ITEM_REFERENCE, a),
                              make_address_item(0, ITEM_REFERENCE, const_cast<semantic_action*>(b)),
                              make_address_item(0, ITEM_OBJECT, context->collection),
                              make_address_item(0, ITEM_ADDRESS, context->user_word),
                              make_address_item(0, ITEM_REFERENCE, context->state)};
    return static_cast<std::int32_t>(wobmth(context->receiver, nullptr, OM_SEMANTIC, 6, items));
  }
  if (context->routine != nullptr) return context->routine(record, a, b);
  return 0;
}

std::int32_t tokenwarn(void* tokenizer) { return host::xttkthr(tokenizer, 0); }
std::int32_t tokenerr(void* tokenizer) { return host::xttkthr(tokenizer, 1); }

}  // extern "C"

}  // namespace qis
