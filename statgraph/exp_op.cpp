// QIS.EXP_OP: the class, its record pump (get_records, put_records, reset)
// and its destructor. The run itself is operator_run.cpp, its result table
// result_table.cpp.
#include "statgraph/exp_op.h"

#include <cstring>

#include "host/ids.h"
#include "host/items.h"
#include "host/kernel_messages.h"
#include "host/status.h"
#include "runtime/class_definition.h"
#include "runtime/methods.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"

namespace qis {

namespace {

// Passes the name of method id on with the message, then answers ST_WRONG_STATE whatever came of
// that, so a caller can return the result directly. A null name goes with length 0, any other with
// one more than the length wobsels reported.
status_t wrong_state(std::int32_t id) {
  std::int32_t n = 0;
  const char* name = host::wobsels(id, &n);
  host::wrmksub(1, name, name != nullptr ? n + 1 : 0, nullptr, 0);
  return ST_WRONG_STATE;
}

// Calls the stored function pointer directly instead of going through wobmth. It doesn't test
// m.function, so callers check it for null first.
status_t call(const direct_method& m, void* object, std::int32_t count, argument_item* items) {
  return m.function(object, m.context, m.id, count, items);
}

// OM_GET_RECORDS: item 0 the caller's buffer; KEY_RESULT_ROWS and
// KEY_AT_END answered when given.
status_t get_records(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                     argument_item* items) {
  exp_op_instance* r = instance_of(object, context);
  if (r->source == nullptr || r->source_next.function == nullptr) return wrong_state(id);
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  // These defaults are the answer for an exhausted source: no row read, at end, status OK.
  std::int32_t read = 0, at_end = 1;
  status_t st = ST_OK;
  // The end shows only on the call after the last record. With source_records 3, calls one to
  // three answer KEY_AT_END 0, and the fourth answers 0 rows and KEY_AT_END 1 without calling the
  // source.
  if (r->current_record < r->source_records) {
    argument_item out = make_address_item(KEY_TEXT_OUT, ITEM_ADDRESS, items[0].address);
    st = call(r->source_next, r->source, 1, &out);
    // The record counts as taken either way, so that a pass over the
    // source always ends; a record the source failed to deliver is not
    // reported as read, or the caller would take the buffer's old bytes.
    ++r->current_record;
    read = st_failed(st) ? 0 : 1;
    at_end = 0;
  }
  // Starts at 1 because item 0 is the buffer. The answers are filled in even when the source
  // failed, so the caller sees 0 rows along with the failed status.
  for (std::int32_t i = 1; i < count; ++i) {
    if (items[i].key == KEY_RESULT_ROWS) items[i] = make_int_item(KEY_RESULT_ROWS, read);
    if (items[i].key == KEY_AT_END) items[i] = make_int_item(KEY_AT_END, at_end);
  }
  return st;
}

// OM_PUT_RECORDS: item 0 the caller's record; KEY_RESULT_ROWS (a double)
// the number of rows to put.
status_t put_records(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                     argument_item* items) {
  exp_op_instance* r = instance_of(object, context);
  if (r->result_data == nullptr || r->source == nullptr || r->put.function == nullptr) return wrong_state(id);
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  // One row is put unless the caller gives a count, which is accepted as a double (its fraction
  // dropped) or as an integer.
  std::int32_t rows = 1;
  for (std::int32_t i = 1; i < count; ++i)
    if (items[i].key == KEY_RESULT_ROWS)
      rows = items[i].type == ITEM_DOUBLE ? static_cast<std::int32_t>(items[i].real) : items[i].value;
  // Each put moves the source on by one step, whatever the row count, and passes no buffer item.
  // Unlike in get_records, a failure here returns before current_record is advanced.
  if (status_t st = call(r->source_next, r->source, 0, nullptr); st_failed(st)) return st;
  ++r->current_record;
  // Only the sort pass's generated column is copied from a record of the
  // caller's: the first column's bytes.
  auto* given = static_cast<std::uint8_t*>(items[0].address);
  // A caller may pass the run's own record, which is already in place; memcpy must not be given
  // overlapping memory.
  if (given != nullptr && given != r->record && r->record != nullptr && r->result_columns != nullptr) {
    // The smaller length bounds the copy: a column of 8 bytes in a record of 24 copies 8 and
    // leaves the other 16 as they were.
    const std::int32_t n = std::min(r->result_columns->length, r->record_length);
    if (n > 0) std::memcpy(r->record, given, static_cast<std::size_t>(n));
  }
  // What is put is always the run's record, never the caller's buffer.
  argument_item put[2] = {make_address_item(KEY_ADDRESS, ITEM_ADDRESS, r->record),
                          make_int_item(KEY_ROW_COUNT, rows)};
  return call(r->put, r->result_data, 2, put);
}

status_t reset(void* object, const method_context* context, std::int32_t id, std::int32_t, argument_item*) {
  exp_op_instance* r = instance_of(object, context);
  if (r->source == nullptr) return wrong_state(id);
  status_t st = wobmth(r->source, nullptr, OM_RESET, 0, nullptr);
  // The counter goes back only once the source has, because get_records judges the end by
  // current_record alone.
  if (!st_failed(st)) r->current_record = 0;
  return st;
}

// Deletes the helper objects first and clears each pointer, ignoring their statuses. The parent
// class's delete comes last, and its status is the answer.
status_t exp_op_delete(void* object, const method_context* context, std::int32_t, std::int32_t count,
                       argument_item* items) {
  exp_op_instance* r = instance_of(object, context);
  for (void** helper : {&r->source, &r->sink})
    if (*helper != nullptr) {
      wobmth(*helper, nullptr, OM_DELETE, 0, nullptr);
      *helper = nullptr;
    }
  return call_cell(context->parent->cells[CELL_DELETE], object, OM_DELETE, count, items);
}

const method_declaration_row methods[] = {
    {.method_id = OM_GET_RECORDS}, {.method_id = OM_PUT_RECORDS}, {.method_id = OM_RESET},
    {.method_id = OM_START_SOURCE}, {.method_id = OM_EXP_OP_152}, {.method_id = OM_EXP_OP_2918},
    {.method_id = OM_DELETE}};

constexpr std::int32_t I = BIND_INSTANCE_METHOD;
// Holds the same ids as the methods table, in the same order; two of them are bound to a null
// function.
const method_to_bind bindings[] = {{OM_GET_RECORDS, &get_records, I}, {OM_PUT_RECORDS, &put_records, I},
                                   {OM_RESET, &reset, I},             {OM_START_SOURCE, &start_source, I},
                                   {OM_EXP_OP_152, nullptr, I},       {OM_EXP_OP_2918, nullptr, I},
                                   {OM_DELETE, &exp_op_delete, I}};

}  // namespace

// Compares handle identities, not characters. An unnamed argument never matches; if no handle is
// obtained for the keyword, only a name with identity 0 does.
bool keyword_is(const exp_op_argument& a, void* string_manager, const char* keyword) {
  text_handle k = qisstxt(string_manager, keyword, static_cast<std::int32_t>(std::strlen(keyword)));
  if (k == nullptr) return a.name != nullptr && identity(a.name) == 0;
  return a.name != nullptr && identity(a.name) == identity(k);
}

// Tests the argument's value where keyword_is tests its name. Numbers and columns are turned away
// before value.handle is read, and a failed keyword handle means no match.
bool keyword_value_is(const exp_op_argument& a, void* string_manager, const char* value) {
  if (a.kind == ARGUMENT_NUMBER || a.kind == ARGUMENT_COLUMN || a.value.handle == nullptr) return false;
  text_handle k = qisstxt(string_manager, value, static_cast<std::int32_t>(std::strlen(value)));
  return k != nullptr && identity(a.value.handle) == identity(k);
}

// Declares the operator's double column in the result data, then fetches its descriptor into
// generated[0]. The caller must have set op->result and its generated array, as neither is checked
// here.
status_t declare_double_column(exp_op_instance* r, exp_op_operator* op, std::int64_t rows, text_handle property,
                               double value) {
  text_handle nobs = qisstxt(r->string_manager, "___NOBS___", 10);
  text_handle level = qisstxt(r->string_manager, "___LEVEL___", 11);
  argument_item col[9] = {
      make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, const_cast<void*>(op->result_name)),
      make_address_item(KEY_LABEL, ITEM_TEXT_HANDLE, const_cast<void*>(op->label)),
      make_int_item(KEY_TYPE, 5),
      make_address_item(KEY_SCALAR, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(nobs)),
      argument_item{},
      make_address_item(KEY_SCALAR, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(level)),
      make_int_item(KEY_VALUE, op->level),
      make_address_item(KEY_SCALAR, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(property)),
      argument_item{}};
  // These two values are doubles, so their items are filled by hand: 12 rows are sent as 12.0.
  col[4].key = KEY_VALUE;
  col[4].type = ITEM_DOUBLE;
  col[4].real = static_cast<double>(rows);
  col[8].key = KEY_VALUE;
  col[8].type = ITEM_DOUBLE;
  col[8].real = value;
  // The property's name and value are the last two items, so a count of 7 leaves them out when
  // property is null.
  if (status_t st = wobmth(r->result_data, nullptr, OM_NEW_COL, property != nullptr ? 9 : 7, col); st_failed(st))
    return st;
  // The second item goes in null and comes back holding the descriptor's address.
  argument_item info[2] = {make_int_item(KEY_COLUMN_NUMBER, r->next_generated),
                           make_address_item(KEY_COLUMN_DESCRIPTOR, ITEM_REFERENCE, nullptr)};
  status_t st = wobmth(r->result_data, nullptr, OM_COL_INFO, 2, info);
  if (st_failed(st)) return st;
  op->result->generated[0].descriptor = static_cast<data_column*>(info[1].address);
  // Advanced only after both calls succeed, so next_generated stays the number of the next column
  // to be declared.
  ++r->next_generated;
  return st;
}

status_t qisxop(class_request* request) {
  class_definition d{};
  d.declaration = find_declaration("QIS", "EXP_OP");
  d.methods = methods;
  d.module_block_size = sizeof(exp_op_block);
  d.bindings = bindings;
  return define_class(request, d);
}

}  // namespace qis
