// OM_START_SOURCE of QIS.EXP_OP: one operator level of a graph template.
//
// The call reads the source output (its data object, owner data, scalars),
// attaches the record source to the source's data object, then runs the
// level's operators in list order: each gets its result block, its
// arguments resolved against the output's scalars, the data's scalars and
// the columns' properties, the record source attached to the columns its
// arguments name, and its handler. The generated columns of all operators
// and copies of the source columns make one result table (result_table.cpp),
// which replaces the source: the call hands back its read-back output and
// document item and deletes the source output.
//
// Before that, each sort operator of the level (codes 1-4) publishes a
// table of its sorted key column beside copies of the source's columns
// (sort_operators.cpp); that table becomes the source of the next sort and
// of the other operators. A sort that fails ends the run: its table would
// be in no known order.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/ids.h"
#include "host/internal_document.h"
#include "host/items.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "output/output_object.h"
#include "runtime/methods.h"
#include "runtime/session.h"
#include "runtime/string_manager.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "statgraph/exp_op.h"
#include "statgraph/object_calls.h"

namespace qis {

namespace {

// A column's "___NOBS___" as a record count: its producer's word, so one
// that is not a count (not a number, not positive) counts nothing and one
// beyond any source is held to 2^53, whole doubles' end.
std::int64_t record_count(double v) {
  if (!(v >= 1)) return 0;
  return v >= 9007199254740992.0 ? std::int64_t{1} << 53 : static_cast<std::int64_t>(v);
}

status_t get_attributes(void* object, std::int32_t count, argument_item* items) {
  return get_object_attributes(object, count, items);
}

// Generated columns by operator code.
std::int32_t generated_count(const exp_op_operator& op) {
  const std::int32_t code = op.code;
  if (code == OPERATOR_BIN) return 2;
  if (code == OPERATOR_WHERE) return 1;
  if (code >= 10 && code <= 39) return 0;
  if (code >= 40 && code <= 74) return 1;
  if (code >= 75 && code <= 84) return 2;
  if (code == OPERATOR_EXISTS) return 0;
  if (code == OPERATOR_BOX) return std::max(op.argument_count, 0) + 1;
  return 1;
}

// An object of the outside or module class family.class made at the
// session's object-system root in pool.
status_t make_object(void* root, const char* family, const char* cls, host_pool* pool,
                     std::vector<argument_item> more, void** out) {
  more.insert(more.begin(), make_address_item(KEY_POOL, ITEM_ADDRESS, pool));
  return new_instance(root, family, cls, more, out);
}

// A scalar collection of another object brought into the run's pool: a
// new collection of the run's pool whose parent scope is the given one (a
// new empty one without it). The result data object owns the new
// collection, so the given one is never deleted twice.
status_t scalars_in_pool(void* root, host_pool* pool, void* given, void** out) {
  *out = nullptr;
  void* fresh = nullptr;
  if (status_t st = make_object(root, "Collection", "AssociativeArray", pool, {make_int_item(KEY_COLL_162, 0)}, &fresh);
      st_failed(st))
    return st;
  if (given == nullptr) {
    *out = fresh;
    return ST_OK;
  }
  argument_item link = object_item(0, fresh);
  status_t st = wobmth(given, nullptr, OM_LINK_COLLECTION, 1, &link);
  if (st_failed(st) || (link.address != fresh && link.address != nullptr)) {
    wobmth(fresh, nullptr, OM_DELETE, 0, nullptr);
    return st_failed(st) ? st : ST_BAD_ITEM;
  }
  *out = fresh;
  return ST_OK;
}

// One scalar lookup's value applied to an argument (main-pass rules);
// answers the text handle a type-66 value names, else null.
text_handle apply_value(exp_op_instance* r, exp_op_argument& a, const argument_item& v, bool handle_as_column) {
  switch (v.type) {
    case 1:  // a character value: 16-bit length and pointer
    case ITEM_TEXT: {
      text_handle h = v.counted.address == nullptr ? nullptr
                                                   : qisstxt(r->string_manager, static_cast<const char*>(v.counted.address),
                                                             v.counted.length);
      a.kind = ARGUMENT_COLUMN;
      a.value.handle = h;
      return nullptr;
    }
    case ITEM_SHORT:
    case ITEM_INT:
    case ITEM_LONG:
      a.kind = ARGUMENT_NUMBER;
      a.value.number = v.value;
      return nullptr;
    case ITEM_DOUBLE:
      a.kind = ARGUMENT_NUMBER;
      a.value.number = v.real;
      return nullptr;
    case ITEM_TEXT_HANDLE:
      if (handle_as_column) {
        a.kind = ARGUMENT_COLUMN;
        a.value.handle = v.address;
        return nullptr;
      }
      return static_cast<text_handle>(v.address);
    default: return nullptr;
  }
}

// Looks the argument's name up in one scope and applies what it finds;
// remembered receives a text handle the scope names.
void resolve_in(exp_op_instance* r, exp_op_argument& a, text_handle name, void* scope, text_handle* remembered) {
  if (scope == nullptr || name == nullptr) return;
  argument_item v{};
  if (st_failed(qisscvl(&v, scope, name, 1)) || v.type == 0) return;
  text_handle h = apply_value(r, a, v, false);
  if (h == nullptr) return;
  *remembered = h;
  argument_item again{};
  if (!st_failed(qisscvl(&again, scope, h, 1)) && again.type != 0) apply_value(r, a, again, true);
}

struct run_scopes {
  void* output_scalars;
  void* data_scalars;
  data_column* columns;
};

void resolve_main(exp_op_instance* r, exp_op_operator* op, const run_scopes& s, std::vector<std::int32_t>& used,
                  text_handle nobs) {
  for (std::int32_t i = 0; i < op->argument_count && op->arguments != nullptr; ++i) {
    exp_op_argument& a = op->arguments[i];
    text_handle remembered = nullptr;
    if (a.kind == ARGUMENT_DYNAMIC || a.kind == ARGUMENT_REFERENCE) {
      const auto name = static_cast<text_handle>(a.value.handle);
      resolve_in(r, a, name, s.output_scalars, &remembered);
      if (a.kind != ARGUMENT_NUMBER) resolve_in(r, a, name, s.data_scalars, &remembered);
      for (data_column* c = s.columns; c != nullptr && a.kind != ARGUMENT_NUMBER; c = c->next)
        resolve_in(r, a, name, c->properties, &remembered);
      if (a.kind != ARGUMENT_NUMBER && remembered != nullptr) a.value.handle = remembered;
    }
    const void* match = a.kind == ARGUMENT_REFERENCE || a.kind == ARGUMENT_COLUMN ? a.value.handle : remembered;
    if (a.kind == ARGUMENT_NUMBER || (match == nullptr && a.kind != ARGUMENT_REFERENCE && a.kind != ARGUMENT_COLUMN))
      continue;
    for (data_column* c = s.columns; c != nullptr; c = c->next) {
      if (identity(c->name) != identity(match)) continue;
      a.column = c;
      a.kind = ARGUMENT_COLUMN;
      if (std::find(used.begin(), used.end(), c->number) == used.end()) used.push_back(c->number);
      argument_item v{};
      if (c->properties != nullptr && !st_failed(qisscvl(&v, c->properties, nobs, 1)) && v.type == ITEM_DOUBLE)
        op->result->input_count = record_count(v.real);
      break;
    }
  }
}

// Reads the source output and its data object into the instance.
status_t read_source(exp_op_instance* r, pass_state& p, void** data_scalars_out) {
  argument_item out[6] = {object_item(KEY_DATA_OBJECT, nullptr), make_address_item(KEY_OWNER_DATA, ITEM_ADDRESS, nullptr),
                          object_item(KEY_STRING_MANAGER, nullptr), object_item(KEY_SCALAR, nullptr),
                          handle_item(KEY_NAME, nullptr), handle_item(KEY_LABEL, nullptr)};
  if (status_t st = get_attributes(p.source_output, 6, out); st_failed(st)) return st;
  r->input = out[0].address;
  r->owner_data = out[1].address;
  if (out[2].address != nullptr) r->string_manager = out[2].address;
  p.output_scalars = out[3].address;
  p.source_name = static_cast<text_handle>(out[4].address);
  p.source_label = static_cast<text_handle>(out[5].address);
  if (r->input == nullptr || r->owner_data == nullptr) return ST_FAIL;
  argument_item in[3] = {make_address_item(KEY_COLUMNS, ITEM_REFERENCE, nullptr), make_int_item(KEY_NCOLS, 0),
                         object_item(KEY_SCALAR, nullptr)};
  if (status_t st = get_attributes(r->input, 3, in); st_failed(st)) return st;
  r->input_columns = in[1].value;
  *data_scalars_out = in[2].address;
  r->pool = object_pool(p.source_output);
  return ST_OK;
}

status_t attach_source(exp_op_instance* r, const std::vector<std::int32_t>* columns) {
  std::vector<argument_item> attach = {object_item(0, r->input), object_item(0, r->string_manager),
                                       make_address_item(0, ITEM_ADDRESS, r->owner_data)};
  if (columns != nullptr) {
    argument_item list{};
    list.key = KEY_SORT_SPEC;
    list.type = ITEM_ARRAY_2;
    list.counted.length = static_cast<std::uint16_t>(columns->size());
    list.counted.address = columns->data();
    attach.push_back(list);
  }
  status_t st = wobmth(r->source, nullptr, OM_ATTACH, static_cast<std::int32_t>(attach.size()), attach.data());
  r->current_record = 0;
  return st;
}

// A result block for op, appended to the run's list.
status_t new_result(exp_op_instance* r, exp_op_operator* op) {
  auto* b = static_cast<exp_op_result*>(r->pool->allocate(r->pool, sizeof(exp_op_result), POOL_ZERO_FILL));
  if (b == nullptr) return ST_NO_MEMORY;
  b->code = op->code;
  b->generated_count = generated_count(*op);
  if (b->generated_count > 0) {
    b->generated = static_cast<generated_column_entry*>(r->pool->allocate(
        r->pool, static_cast<std::uint32_t>(b->generated_count) * sizeof(generated_column_entry), POOL_ZERO_FILL));
    if (b->generated == nullptr) {
      r->pool->release(r->pool, b, sizeof(exp_op_result), 0);
      return ST_NO_MEMORY;
    }
  }
  op->result = b;
  r->current_record = 0;
  if (r->results == nullptr) {
    r->results = b;
    b->ring = b;
  } else {
    exp_op_result* newest = r->results->ring;
    newest->next = b;
    b->ring = newest;
    r->results->ring = b;
  }
  return ST_OK;
}

status_t dispatch(void* object, const method_context* context, exp_op_operator* op) {
  switch (op->code) {
    case OPERATOR_NUMERATE: return numerate(object, context, op);
    case OPERATOR_LAGS: return lags(object, context, op);
    case OPERATOR_CLAGS: return clags(object, context, op);
    case OPERATOR_DROPMISSING: return dropmissing(object, context, op);
    case OPERATOR_BIN: return bin(object, context, op);
    case OPERATOR_BOX: return box(object, context, op);
    case OPERATOR_ELLIPSE: return ellipse(object, context, op);
    case OPERATOR_ACF ... OPERATOR_WNLPROB: return correlation(object, context, op);
    case OPERATOR_CCF ... OPERATOR_CCFLPROB: return crosscorrelation(object, context, op);
    case OPERATOR_DCOMP ... OPERATOR_PCSA: return decomposition(object, context, op);
    // WHERE runs from the row loop, at its row 0.
    case OPERATOR_WHERE: return ST_OK;
    case OPERATOR_SCALE: return scale(object, context, op);
    case OPERATOR_BETA ... OPERATOR_WEIBULL2: return fit(object, context, op);
    default:
      // Operators whose handler this module does not have yet contribute
      // nothing: their rows stay 0.
      return op->code >= 1 && op->code <= 87 ? ST_NO_ROUTINE : ST_OK;
  }
}

// A failed operator contributes nothing and the run goes on; without a
// word the graph would look computed, so the run says which operator has
// no result (message 580/737: its result name, the status in hex).
void report_failed_operator(exp_op_instance* r, const exp_op_operator* op, status_t st) {
  const char* name = nullptr;
  std::int32_t length = 0;
  if (op->result_name == nullptr ||
      st_failed(qisgstr(r->string_manager, static_cast<text_handle>(op->result_name), &name, &length)) ||
      name == nullptr)
    length = 0;
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(st));
  const message_value values[2] = {{name != nullptr ? name : "", std::max(length, 0)},
                                   {code, static_cast<std::int32_t>(std::strlen(code))}};
  host::xpmlogv(580, 737, values, 2);
}

status_t remove_from(void* list, exp_op_operator* op) {
  argument_item remove = make_address_item(KEY_SCALAR, ITEM_REFERENCE, op);
  return wobmth(list, nullptr, OM_REMOVE, 1, &remove);
}

// Sort-pass argument resolution: only dynamic references are looked up,
// and only texts count (a counted text or a handle names a column); then
// each column argument is matched, and the last one decides the column.
data_column* resolve_sort(exp_op_instance* r, exp_op_operator* op, void* output_scalars, void* data_scalars,
                          data_column* columns, text_handle nobs) {
  data_column* matched = nullptr;
  for (std::int32_t i = 0; i < op->argument_count && op->arguments != nullptr; ++i) {
    exp_op_argument& a = op->arguments[i];
    if (a.kind == ARGUMENT_DYNAMIC && matched == nullptr) {
      const auto name = static_cast<text_handle>(a.value.handle);
      auto look = [&](void* scope) {
        argument_item v{};
        if (scope == nullptr || name == nullptr || st_failed(qisscvl(&v, scope, name, 1))) return;
        if (v.type == ITEM_TEXT && v.counted.address != nullptr) {
          a.kind = ARGUMENT_COLUMN;
          a.value.handle = qisstxt(r->string_manager, static_cast<const char*>(v.counted.address), v.counted.length);
        } else if (v.type == ITEM_TEXT_HANDLE && v.address != nullptr) {
          a.kind = ARGUMENT_COLUMN;
          a.value.handle = v.address;
        }
      };
      look(output_scalars);
      look(data_scalars);
      for (data_column* c = columns; c != nullptr; c = c->next) {
        if (c->properties == nullptr) continue;
        look(c->properties);
        if (a.kind != ARGUMENT_DYNAMIC) break;
      }
    }
    if (a.kind != ARGUMENT_COLUMN) continue;
    matched = nullptr;
    for (data_column* c = columns; c != nullptr; c = c->next) {
      if (identity(c->name) != identity(a.value.handle)) continue;
      matched = c;
      a.column = c;
      argument_item v{};
      if (c->properties != nullptr && !st_failed(qisscvl(&v, c->properties, nobs, 1)) && v.type == ITEM_DOUBLE)
        op->result->input_count = record_count(v.real);
      break;
    }
  }
  return matched;
}

// One sort operator: a table of the sorted key column and copies of the
// source's columns, published; it becomes the source of what follows.
// An operator without a column the sort can order publishes nothing.
status_t sort_table(exp_op_instance* r, pass_state& p, exp_op_operator* op, void** data_scalars, text_handle nobs) {
  generated_column_entry entry{};
  exp_op_result block{};
  block.code = op->code;
  block.generated_count = 1;
  block.generated = &entry;
  op->result = &block;
  r->current_record = 0;
  struct forget {
    exp_op_operator* op;
    ~forget() { op->result = nullptr; }
  } forget_block{op};
  argument_item columns = make_address_item(KEY_COLUMNS, ITEM_REFERENCE, nullptr);
  if (status_t st = get_attributes(r->input, 1, &columns); st_failed(st)) return st;
  if (resolve_sort(r, op, p.output_scalars, *data_scalars, static_cast<data_column*>(columns.address), nobs) ==
          nullptr ||
      !sortable(op))
    return ST_OK;
  block.rows = block.input_count > 0 ? block.input_count : r->source_records;
  void* scalars = nullptr;
  if (status_t st = scalars_in_pool(p.root, r->pool, *data_scalars, &scalars); st_failed(st)) return st;
  argument_item input_name = handle_item(KEY_NAME, nullptr);
  if (status_t st = get_attributes(r->input, 1, &input_name); st_failed(st)) return st;
  if (status_t st = make_object(p.root, "qis", "data", r->pool,
                                {make_int_item(KEY_ATTRIBUTES_FOLLOW, -1), handle_item(KEY_NAME, input_name.address),
                                 object_item(KEY_SCALAR, scalars)},
                                &r->result_data);
      st_failed(st)) {
    wobmth(scalars, nullptr, OM_DELETE, 0, nullptr);
    return st;
  }
  if (status_t st = declare_sort_column(r, op, block.rows); st_failed(st)) return st;
  if (status_t st = build_table(r, p, false); st_failed(st)) return st;
  if (status_t st = open_publication(r, p); st_failed(st)) return st;
  r->current_operator = op;
  const status_t sorted = sort(p.object, p.context, op);
  r->current_operator = nullptr;
  // A sort that failed leaves a table in no known order: the run ends
  // rather than publish it as sorted.
  if (st_failed(sorted)) return sorted;
  if (status_t st = close_publication(r, p, false); st_failed(st)) return st;
  // The published table is the source now.
  p.source_output = p.result_output;
  p.source_item = p.result_item;
  p.result_output = nullptr;
  p.result_item = nullptr;
  wobmth(r->result_data, nullptr, OM_DELETE, 0, nullptr);
  r->result_data = nullptr;
  r->pool->release(r->pool, r->record, static_cast<std::uint32_t>(r->record_length), 0);
  r->record = nullptr;
  r->record_length = 0;
  r->result_columns = nullptr;
  r->result_column_count = 0;
  r->next_generated = 1;
  if (status_t st = read_source(r, p, data_scalars); st_failed(st)) return st;
  if (status_t st = attach_source(r, nullptr); st_failed(st)) return st;
  argument_item rows = double_item(KEY_RESULT_ROWS, 0);
  if (status_t st = wobmth(r->source, nullptr, OM_GET_ATTRIBUTES, 1, &rows); st_failed(st)) return st;
  r->source_records = static_cast<std::int64_t>(rows.type == ITEM_DOUBLE ? rows.real : rows.value);
  if (r->max_rows == 0) r->max_rows = r->source_records;
  return ST_OK;
}

}  // namespace

status_t start_source(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items) {
  exp_op_block* block = module_block<exp_op_block>(object, context);
  exp_op_instance* r = &block->run;
  trace_scope t(&block->base, context->cls, id);
  if (count < 4 || items == nullptr) return too_few_items(object, id);
  session_control_block* session = block->base.session;
  pass_state p{};
  p.object = object;
  p.context = context;
  p.source_output = items[0].address;
  p.source_item = static_cast<document_item*>(items[1].address);
  void* list = items[2].address;
  const std::int32_t level = items[3].value;
  argument_item* rows_out = nullptr;
  for (std::int32_t i = 4; i < count; ++i) {
    if (items[i].key == KEY_RESULT_ROWS) rows_out = &items[i];
    if (items[i].key == KEY_OUTPUT_OWNER) p.output_owner = items[i].address;
  }
  p.anchor = session != nullptr && session->document != nullptr ? session->document->destination : nullptr;
  void* root = session != nullptr ? session->root : nullptr;
  p.root = root;
  r->next_generated = 1;
  r->string_manager = nullptr;
  void* iterator = nullptr;
  std::vector<std::int32_t> used;
  status_t st = ST_OK;

  auto run = [&]() -> status_t {
    if (p.anchor == nullptr || root == nullptr || p.source_output == nullptr || p.source_item == nullptr ||
        list == nullptr || level == -1)
      return ST_BAD_ITEM;
    argument_item it = object_item(0, nullptr);
    if (status_t s = wobmth(list, nullptr, OM_NEW_ITERATOR, 1, &it); st_failed(s)) return s;
    iterator = it.address;
    void* data_scalars = nullptr;
    if (status_t s = read_source(r, p, &data_scalars); st_failed(s)) return s;
    if (iterator == nullptr) return ST_FAIL;
    text_handle nobs = qisstxt(r->string_manager, "___NOBS___", 10);
    if (r->source == nullptr) {
      if (status_t s = make_object(root, "qis", "table_helper", r->pool, {}, &r->source); st_failed(s)) return s;
      if (status_t s = make_object(root, "QIS", "Table_helper", r->pool, {}, &r->sink); st_failed(s)) return s;
      if (status_t s = host::xobfnd(r->source, nullptr, OM_NEXT, &r->source_next.context, &r->source_next.function,
                                    &r->source_next.id);
          st_failed(s))
        return s;
      if (status_t s = host::xobfnd(r->input, nullptr, OM_PUT, &r->put.context, &r->put.function, &r->put.id);
          st_failed(s))
        return s;
    }
    if (status_t s = attach_source(r, nullptr); st_failed(s)) return s;
    argument_item rows = make_address_item(KEY_RESULT_ROWS, ITEM_DOUBLE, nullptr);
    rows.real = 0;
    if (status_t s = wobmth(r->source, nullptr, OM_GET_ATTRIBUTES, 1, &rows); st_failed(s)) return s;
    r->source_records = static_cast<std::int64_t>(rows.type == ITEM_DOUBLE ? rows.real : rows.value);
    argument_item doc = object_item(KEY_INTERNAL_DOCUMENT, nullptr);
    if (status_t s = get_attributes(p.anchor, 1, &doc); st_failed(s)) return s;
    p.document = doc.address;

    // The sort pass: each sort operator of the level sorts the source of
    // the one before.
    argument_item n = make_int_item(KEY_COUNT, 0);
    if (status_t s = get_attributes(list, 1, &n); st_failed(s)) return s;
    for (std::int32_t i = 0; i < n.value; ++i) {
      argument_item get = make_address_item(KEY_OPERATOR, ITEM_REFERENCE, nullptr);
      if (status_t s = get_attributes(iterator, 1, &get); st_failed(s)) return s;
      wobmth(iterator, nullptr, OM_NEXT, 0, nullptr);
      auto* op = static_cast<exp_op_operator*>(get.address);
      if (op == nullptr || op->level != level || op->code < OPERATOR_RANK || op->code > OPERATOR_DRANK) continue;
      if (status_t s = sort_table(r, p, op, &data_scalars, nobs); st_failed(s)) return s;
      if (status_t s = remove_from(list, op); st_failed(s)) return s;
    }

    // The main pass.
    void* run_scalars = nullptr;
    if (status_t s = scalars_in_pool(root, r->pool, data_scalars, &run_scalars); st_failed(s)) return s;
    if (status_t s = wobmth(iterator, nullptr, OM_RESET, 0, nullptr); st_failed(s)) return s;
    if (status_t s = get_attributes(list, 1, &n); st_failed(s)) return s;
    argument_item input_name = handle_item(KEY_NAME, nullptr);
    if (status_t s = get_attributes(r->input, 1, &input_name); st_failed(s)) return s;
    if (status_t s = make_object(root, "qis", "data", r->pool,
                                 {make_int_item(KEY_ATTRIBUTES_FOLLOW, -1), handle_item(KEY_NAME, input_name.address),
                                  object_item(KEY_SCALAR, run_scalars)},
                                 &r->result_data);
        st_failed(s)) {
      wobmth(run_scalars, nullptr, OM_DELETE, 0, nullptr);
      return s;
    }
    argument_item columns = make_address_item(KEY_COLUMNS, ITEM_REFERENCE, nullptr);
    if (status_t s = get_attributes(r->input, 1, &columns); st_failed(s)) return s;
    const run_scopes scopes{p.output_scalars, run_scalars, static_cast<data_column*>(columns.address)};
    for (std::int32_t i = 0; i < n.value; ++i) {
      argument_item get = make_address_item(KEY_OPERATOR, ITEM_REFERENCE, nullptr);
      if (status_t s = get_attributes(iterator, 1, &get); st_failed(s)) return s;
      wobmth(iterator, nullptr, OM_NEXT, 0, nullptr);
      auto* op = static_cast<exp_op_operator*>(get.address);
      if (op == nullptr) continue;
      p.last_operator = op;
      if (op->level != level) continue;
      used.clear();
      if (status_t s = new_result(r, op); st_failed(s)) return s;
      resolve_main(r, op, scopes, used, nobs);
      if (status_t s = attach_source(r, &used); st_failed(s)) return s;
      if (r->max_rows == 0) r->max_rows = r->source_records;
      r->current_operator = op;
      status_t handled = op->code == OPERATOR_EXISTS
                             ? exists(r, op, scopes.output_scalars, scopes.data_scalars, scopes.columns)
                         : op->code >= OPERATOR_CSS && op->code <= OPERATOR_VAR
                             ? summary(p.object, p.context, p.source_item, p.document, op)
                             : dispatch(p.object, p.context, op);
      r->current_operator = nullptr;
      // A failed EXISTS ends the run; other operators then contribute nothing.
      if (op->code == OPERATOR_EXISTS && st_failed(handled)) return handled;
      if (st_failed(handled)) {
        op->result->rows = 0;
        report_failed_operator(r, op, handled);
      }
      wobmth(r->source, nullptr, OM_DETACH, 0, nullptr);
      r->max_rows = std::max(r->max_rows, op->result->rows);
      if (status_t s = remove_from(list, op); st_failed(s)) return s;
    }
    if (status_t s = build_table(r, p, true); st_failed(s)) return s;
    if (status_t s = open_publication(r, p); st_failed(s)) return s;
    if (status_t s = row_loop(r, p); st_failed(s)) return s;
    return close_publication(r, p, true);
  };
  st = run();
  const bool failed = st_failed(st);
  if (!failed && rows_out != nullptr) {
    rows_out->type = ITEM_DOUBLE;
    rows_out->real = static_cast<double>(r->max_rows);
  }
  if (iterator != nullptr) wobmth(iterator, nullptr, OM_DELETE, 0, nullptr);
  clean_up(r, p, failed, &st);
  items[0] = make_address_item(items[0].key, ITEM_OBJECT, failed ? nullptr : p.result_output);
  items[1] = make_address_item(items[1].key, ITEM_REFERENCE, failed ? nullptr : p.result_item);
  return st;
}

}  // namespace qis
