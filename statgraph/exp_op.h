// QIS.EXP_OP, the expression-operator object (family "qis", class
// "exp_op"): it computes the tables of a graph template's operator levels.
// One object serves every level of one graph output: OM_START_SOURCE runs
// the operators of one level over the source table (read record by record
// through a record source of the outside class "qis"/"table_helper"),
// builds one result table of their generated columns and copies of every
// source column, publishes it into the internal document and hands back
// the output object and document item that read it back.
//
// exp_op_result (one per operator of a run, from the run's pool, zero-filled)
//   ring            newest block (first block) / the block before (others)
//   next            next block in processing order
//   code            the operator's code
//   input_count     "___NOBS___" of the last matched column that has one
//   rows            rows the operator contributes; 0 after a failure
//   generated_count generated columns of the code
//   engine          numerical routine state the row loop reads
//   generated       generated_count entries
//
// generated_column_entry
//   own         a word for the handler
//   values      the values the row loop reads (meaning by code)
//   descriptor  the generated column in the result data object
#pragma once

#include <cstdint>

#include "data/columns.h"
#include "host/expression_operators.h"
#include "host/internal_document.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "runtime/qis_base.h"
#include "output/output_object.h"
#include "runtime/string_manager.h"
#include "statgraph/object_calls.h"

struct generated_column_entry {
  std::intptr_t own;
  void* values;
  qis::data_column* descriptor;
};

struct exp_op_result {
  exp_op_result* ring;
  exp_op_result* next;
  std::int32_t code;
  std::int64_t input_count;
  std::int64_t rows;
  std::int32_t generated_count;
  void* engine;
  generated_column_entry* generated;
};

namespace qis {

// A method found once with xobfnd and then called directly.
struct direct_method {
  const method_context* context;
  method_function* function;
  std::int32_t id;
};

// The class's part of the object, after the QIS.QIS part.
struct exp_op_instance {
  direct_method source_next;  // the record source's OM_NEXT
  direct_method put;          // the data objects' OM_PUT
  void* source;               // record source, made on the first run
  void* owner_data;           // the source output's KEY_OWNER_DATA
  void* input;                // the input data object
  std::int64_t current_record;
  std::int64_t source_records;
  std::int32_t input_columns;
  std::int32_t next_generated;  // number the next generated column gets (from 1)
  exp_op_operator* current_operator;
  exp_op_result* results;       // first block of the run
  host_pool* pool;              // the source output's pool
  void* result_data;            // the data object the pass builds
  void* sink;                   // record sink, made on the first run
  data_column* result_columns;
  std::int64_t max_rows;
  std::int32_t result_column_count;
  std::uint8_t* record;  // one result row
  std::int32_t record_length;
  void* string_manager;
};

struct exp_op_block {
  qis_block base;
  exp_op_instance run;
};

inline exp_op_instance* instance_of(void* object, const method_context* context) {
  return &module_block<exp_op_block>(object, context)->run;
}

// Class-definition routine of QIS.EXP_OP.
status_t qisxop(class_request* request);

// OM_START_SOURCE.
status_t start_source(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items);

// ---- shared by the run, the result table and the handlers ----


// True when the argument is named and its name is the keyword.
bool keyword_is(const exp_op_argument& a, void* string_manager, const char* keyword);
// True when a keyword argument's value (kinds other than number and
// column carry it as a text handle) is the text given.
bool keyword_value_is(const exp_op_argument& a, void* string_manager, const char* value);
// True for a column of a numeric type (2 to 5).
inline bool numeric_column(const data_column* c) { return c != nullptr && c->type >= 2 && c->type <= 5; }

// True when the double is a missing value (its high 16 bits all ones).
inline bool missing_number(double v) {
  std::uint64_t bits;
  static_assert(sizeof bits == sizeof v);
  __builtin_memcpy(&bits, &v, 8);
  return (bits >> 48) == 0xFFFF;
}

// Declares the operator's one double generated column (result name,
// label, "___NOBS___" rows, "___LEVEL___" level) into entry 1 and steps
// the next generated-column number. A property given adds one more
// (double) property.
status_t declare_double_column(exp_op_instance* r, exp_op_operator* op, std::int64_t rows,
                               text_handle property = nullptr, double value = 0);

// Handlers: (object, context, operator) -> status.
status_t numerate(void* object, const method_context* context, exp_op_operator* op);
status_t lags(void* object, const method_context* context, exp_op_operator* op);
status_t clags(void* object, const method_context* context, exp_op_operator* op);
status_t dropmissing(void* object, const method_context* context, exp_op_operator* op);
// The sort operators (codes 1-4), run by the sort pass: sortable tells
// whether the operator's key column is one the sort can order;
// declare_sort_column declares its generated column (entry 1) in the
// result data object; sort fills the table, one row per source record.
bool sortable(const exp_op_operator* op);
status_t declare_sort_column(exp_op_instance* r, exp_op_operator* op, std::int64_t rows);
status_t sort(void* object, const method_context* context, exp_op_operator* op);
// The comparison the library offers for sorting records laid out as its
// ordered trees' nodes (three link words, then a double key, as
// statgraph::value_node): -1 when a's key is the smaller, 1 when the
// larger, 0 when they are equal or unordered (a NaN).
int compare_id(const void* a, const void* b);
// BIN (code 8); end_bin ends its engine and frees its cells, once, from
// the row loop after its last row or from the run's clean-up.
status_t bin(void* object, const method_context* context, exp_op_operator* op);
void end_bin(exp_op_instance* r, exp_op_result* b);
// The current value of a numeric column (types 2 to 5) as a double, an
// infinity or a NaN as the missing value; false for other types or a
// column without a value address.
bool column_number(const data_column* c, double* out);
// Steps the run's record source to its next record: *ended tells that the
// source had none left (the column addresses then hold no record of it);
// otherwise the current record number counts the record read. A failing
// step answers its status.
status_t next_record(exp_op_instance* r, bool* ended);
// The handle of a name followed by a suffix ("__X" ...); null when the
// name's text cannot be read.
text_handle suffixed_name(exp_op_instance* r, text_handle name, const char* suffix);
// Declares a generated column of the type and length given (a length
// below 1 is not passed) with "___NOBS___" rows and "___LEVEL___" into the
// operator's generated entry `entry`, and steps the next generated-column
// number. A column given lends its format, width, decimals and flag; a
// format given (format_given) is taken in place of the column's.
status_t declare_generated(exp_op_instance* r, exp_op_operator* op, std::int32_t entry, text_handle name,
                           text_handle label, std::int32_t type, std::int32_t length, std::int64_t rows,
                           const data_column* like = nullptr, bool format_given = false,
                           text_handle format = nullptr);
// An engine block from the run's pool, a copy of `initial` whose context
// is a copy of `caller` in the pool too; the result block owns it from then
// on as its engine. Null when the pool has no room.
template <class Block, class Caller>
Block* new_engine(exp_op_instance* r, exp_op_result* b, const Block& initial, const Caller& caller) {
  auto* block = static_cast<Block*>(r->pool->allocate(r->pool, sizeof(Block), POOL_ZERO_FILL));
  if (block == nullptr) return nullptr;
  auto* c = static_cast<Caller*>(r->pool->allocate(r->pool, sizeof(Caller), POOL_ZERO_FILL));
  if (c == nullptr) {
    r->pool->release(r->pool, block, sizeof(Block), 0);
    return nullptr;
  }
  *c = caller;
  *block = initial;
  block->context = c;
  b->engine = block;
  return block;
}
// Ends the result block's engine made by new_engine, once: terminates it,
// frees it and its caller record, and forgets every values pointer.
template <class Block, class Caller>
void release_engine(exp_op_instance* r, exp_op_result* b, void (*terminate)(Block*)) {
  if (b->engine != nullptr) {
    auto* block = static_cast<Block*>(b->engine);
    terminate(block);
    r->pool->release(r->pool, block->context, sizeof(Caller), 0);
    r->pool->release(r->pool, block, sizeof(Block), 0);
    b->engine = nullptr;
  }
  for (std::int32_t j = 0; j < b->generated_count && b->generated != nullptr; ++j) b->generated[j].values = nullptr;
}
// BOX (code 86); end_box ends its engine once, like end_bin;
// write_box_statistic writes the name of a statistic tag into a text
// column, blank-padded.
status_t box(void* object, const method_context* context, exp_op_operator* op);
void end_box(exp_op_instance* r, exp_op_result* b);
void write_box_statistic(const data_column* c, std::int32_t tag);
// EXISTS, computed inside the run after its arguments are resolved: sets
// the result scalar (1.0 or 0.0) on the result data object.
status_t exists(exp_op_instance* r, exp_op_operator* op, void* output_scalars, void* data_scalars,
                const data_column* columns);

// Series operators: the decomposition operators (codes 65-74), the
// autocorrelation operators (40-57) and the cross-correlation operators
// (58-63); end_series ends the engine or frees the values a block of one
// of those codes holds, once, from the row loop after its last row or from
// the run's clean-up. read_series reads up to count records of the column
// into out as doubles (missing values kept) and answers the number read in
// *read; a non-numeric column gives ST_FAIL. series_count is the number of
// records an operator reads from a column: the column's "___NOBS___" held
// to the source's record count, or that count for a column without one.
status_t decomposition(void* object, const method_context* context, exp_op_operator* op);
status_t correlation(void* object, const method_context* context, exp_op_operator* op);
status_t crosscorrelation(void* object, const method_context* context, exp_op_operator* op);
void end_series(exp_op_instance* r, exp_op_result* b);
bool is_series_code(std::int32_t code);
status_t read_series(exp_op_instance* r, const data_column* const* columns, std::int32_t column_count,
                     std::int64_t count, double* const* out, std::int64_t* read);
std::int64_t series_count(const exp_op_instance* r, const exp_op_result* b);
// ELLIPSE (code 39): five scalars of the result data object.
status_t ellipse(void* object, const method_context* context, exp_op_operator* op);
// WHERE (code 9), from the row loop at the operator's row 0: hands the
// source document item, opened as a data set, to the internal document
// for subsetting.
status_t where(void* object, const method_context* context, document_item* item, void* document,
               exp_op_operator* op);
// SCALE (code 64); end_scale frees its values once, from the run's
// clean-up.
status_t scale(void* object, const method_context* context, exp_op_operator* op);
void end_scale(exp_op_instance* r, exp_op_result* b);
// The density fits (codes 75 to 84); end_fit ends their engine once, like
// end_bin.
status_t fit(void* object, const method_context* context, exp_op_operator* op);
void end_fit(exp_op_instance* r, exp_op_result* b);
inline bool is_fit_code(std::int32_t code) { return code >= OPERATOR_BETA && code <= OPERATOR_WEIBULL2; }
// The summary statistics (codes 10 to 38): the statistic of the column as
// the result scalar, computed by the host's statistics engine over the
// source table's document item opened as a data set.
status_t summary(void* object, const method_context* context, document_item* item, void* document,
                 exp_op_operator* op);

// The result table of a pass (building, publication, the row loop) and the
// run's clean-up.
struct pass_state {
  void* object;
  const method_context* context;
  void* root;                 // the session's object-system root
  void* anchor;               // the internal document destination
  void* document;             // the internal document object
  void* source_output;        // item 0 of the call
  document_item* source_item; // item 1 of the call
  void* output_owner;
  text_handle source_name;
  text_handle source_label;
  void* output_scalars;       // the source output's scalars
  document_item* table_item;  // the published table's item
  void* publication;          // the publication output while the table is filled
  void* transfer;
  const exp_op_operator* last_operator;  // the last element taken from the list (BIN properties)
  void* result_output;        // what the call hands back
  document_item* result_item;
  output_descriptor descriptor;  // the publication's
};

status_t build_table(exp_op_instance* r, pass_state& p, bool main_pass);
// Writes a column's empty value at its source address: blanks for texts,
// the ordinary missing value for doubles, 0 for integers.
void reset_value(const data_column* c);
status_t open_publication(exp_op_instance* r, pass_state& p);
status_t row_loop(exp_op_instance* r, pass_state& p);
status_t close_publication(exp_op_instance* r, pass_state& p, bool main_pass);
// Runs on every way out: releases what a failed run holds and the run's
// blocks and record buffer.
void clean_up(exp_op_instance* r, pass_state& p, bool failed, status_t* status);

}  // namespace qis
