// The BIN operator (code 8): a histogram of one source column through the
// binning engine. Two generated columns, "<result>__X" (the bins' x values)
// and "<result>__Y" (their heights, labelled by the scale), one row per
// bin; the layout is left on the binned source column as the properties
// BIN_LOWER_BOUND, BIN_INCREMENT, BIN_UPPER_BOUND and BIN_SCALE, where the
// density fits find it.
//
// The result block's engine is the bin_block; entry 1's values a double
// cell with the running x value, entry 2's values the bins. The row loop
// writes them and ends the engine after the last row (result_table.cpp).
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/items.h"
#include "host/status.h"
#include "output/graph_columns.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "statgraph/exp_op.h"
#include "statgraph/numeric/histogram.h"
#include "statgraph/object_calls.h"

namespace qis {

namespace {

struct bin_caller {
  void* object;
  exp_op_instance* run;
  const data_column* column;  // the binned column
  const data_column* freq;    // the weights, or none
};

// Up to *count records; at the source's end no value (the source keeps
// the last record's values there) and the end mark.
std::int32_t binget(statgraph::bin_block* block, double* values, double* weights, std::int32_t* count) {
  auto* c = static_cast<bin_caller*>(block->context);
  const std::int32_t want = *count;
  *count = 0;
  while (*count < want) {
    bool ended = false;
    if (status_t st = next_record(c->run, &ended); st_failed(st)) return st;
    if (ended) return 0x801;
    double v = 0, w = 1;
    column_number(c->column, &v);
    if (c->freq != nullptr) column_number(c->freq, &w);
    values[*count] = v;
    weights[*count] = w;
    ++*count;
  }
  return ST_OK;
}

void binreset(statgraph::bin_block* block) {
  auto* c = static_cast<bin_caller*>(block->context);
  wobmth(c->object, nullptr, OM_RESET, 0, nullptr);
}

bool number_given(const exp_op_argument& a) { return a.kind == ARGUMENT_NUMBER && !missing_number(a.value.number); }

}  // namespace

bool column_number(const data_column* c, double* out) {
  if (c->source == nullptr) return false;
  switch (c->type) {
    case 2:
    case 3:
    case 4:
    case 5: {
      // An infinity or a NaN that is not the missing value is no value an
      // operator can place, count or order: every operator takes it as
      // missing.
      const double v = number_at(c->source, c->type);
      *out = std::isfinite(v) || missing_number(v) ? v : v_global_gcb_anchor->standard_missing;
      return true;
    }
    default: return false;
  }
}

status_t next_record(exp_op_instance* r, bool* ended) {
  argument_item at_end = make_int_item(KEY_AT_END, 0);
  *ended = false;
  if (status_t st = wobmth(r->source, nullptr, OM_NEXT, 1, &at_end); st_failed(st)) return st;
  if (at_end.value != 0) {
    *ended = true;
    return ST_OK;
  }
  ++r->current_record;
  return ST_OK;
}

text_handle suffixed_name(exp_op_instance* r, text_handle name, const char* suffix) {
  const char* text = nullptr;
  std::int32_t length = 0;
  if (name != nullptr && st_failed(qisgstr(r->string_manager, name, &text, &length))) return nullptr;
  std::string full(text != nullptr ? text : "", static_cast<std::size_t>(text != nullptr ? length : 0));
  full += suffix;
  return qisstxt(r->string_manager, full.data(), static_cast<std::int32_t>(full.size()));
}

status_t declare_generated(exp_op_instance* r, exp_op_operator* op, std::int32_t entry, text_handle name,
                           text_handle label, std::int32_t type, std::int32_t length, std::int64_t rows,
                           const data_column* like, bool format_given, text_handle format) {
  text_handle nobs = qisstxt(r->string_manager, "___NOBS___", 10);
  text_handle level = qisstxt(r->string_manager, "___LEVEL___", 11);
  std::vector<argument_item> col = {handle_item(KEY_NAME, name), handle_item(KEY_LABEL, label),
                                    make_int_item(KEY_TYPE, type)};
  if (length > 0) col.push_back(make_int_item(KEY_LENGTH, length));
  if (format_given) col.push_back(handle_item(KEY_FORMAT, format));
  if (like != nullptr) {
    if (!format_given) col.push_back(handle_item(KEY_FORMAT, like->format));
    if (like->width >= 0) col.push_back(make_int_item(KEY_WIDTH, like->width));
    if (like->decimals >= 0) col.push_back(make_int_item(KEY_DECIMALS, like->decimals));
    col.push_back(make_int_item(KEY_COLUMN_FLAG, like->best_kind));
  }
  col.push_back(handle_item(KEY_SCALAR, nobs));
  col.push_back(double_item(KEY_VALUE, static_cast<double>(rows)));
  col.push_back(handle_item(KEY_SCALAR, level));
  col.push_back(make_int_item(KEY_VALUE, op->level));
  if (status_t st = wobmth(r->result_data, nullptr, OM_NEW_COL, static_cast<std::int32_t>(col.size()), col.data());
      st_failed(st))
    return st;
  argument_item info[2] = {make_int_item(KEY_COLUMN_NUMBER, r->next_generated),
                           reference_item(KEY_COLUMN_DESCRIPTOR, nullptr)};
  if (status_t st = wobmth(r->result_data, nullptr, OM_COL_INFO, 2, info); st_failed(st)) return st;
  op->result->generated[entry].descriptor = static_cast<data_column*>(info[1].address);
  ++r->next_generated;
  return ST_OK;
}

void end_bin(exp_op_instance* r, exp_op_result* b) {
  // The x cell is the run's; the bins are the engine's.
  if (b->generated != nullptr && b->generated[0].values != nullptr && b->engine != nullptr) {
    r->pool->release(r->pool, b->generated[0].values, sizeof(double), 0);
    b->generated[0].values = nullptr;
  }
  release_engine<statgraph::bin_block, bin_caller>(r, b, &statgraph::zbintrm);
}

status_t bin(void* object, const method_context* context, exp_op_operator* op) {
  exp_op_instance* r = instance_of(object, context);
  exp_op_result* result = op->result;
  void* sm = r->string_manager;
  const data_column* column = nullptr;
  const data_column* freq = nullptr;
  statgraph::bin_block options{};
  statgraph::bin_block* block = &options;
  block->scale = statgraph::BIN_PERCENT;
  block->start = v_global_gcb_anchor->standard_missing;
  for (std::int32_t i = 0; i < op->argument_count && op->arguments != nullptr; ++i) {
    const exp_op_argument& a = op->arguments[i];
    if (a.kind == ARGUMENT_COLUMN && a.column != nullptr) {
      if (a.name == nullptr) column = static_cast<const data_column*>(a.column);
      else if (keyword_is(a, sm, "FREQ")) freq = static_cast<const data_column*>(a.column);
      continue;
    }
    if (a.name == nullptr) continue;
    if (number_given(a)) {
      const double v = a.value.number;
      if (keyword_is(a, sm, "Binstart")) block->start = v;
      else if (keyword_is(a, sm, "Binwidth")) block->width = v;
      else if (keyword_is(a, sm, "Nbins")) {
        // A count beyond what a layout may hold is refused here, before
        // anything is sized by it; one below 1 (or not a number) is no count.
        if (v >= statgraph::BIN_MAX_BINS + 1.0) return ST_FAIL;
        block->nbins = v >= 1 ? static_cast<std::int32_t>(v) : 0;
      }
      // Tailmin and Tailmax have no effect on the layout: the engine's
      // first pass finds the data's own range.
    } else if (keyword_is(a, sm, "SCALE")) {
      if (keyword_value_is(a, sm, "COUNT")) block->scale = statgraph::BIN_COUNT;
      else if (keyword_value_is(a, sm, "PERCENT")) block->scale = statgraph::BIN_PERCENT;
      else if (keyword_value_is(a, sm, "PROPORTION")) block->scale = statgraph::BIN_PROPORTION;
    } else if (keyword_is(a, sm, "XVALUES")) {
      if (keyword_value_is(a, sm, "LEFTPOINTS")) block->xvalues = statgraph::BIN_LEFTPOINTS;
      else if (keyword_value_is(a, sm, "MIDPOINTS")) block->xvalues = statgraph::BIN_MIDPOINTS;
      else if (keyword_value_is(a, sm, "RIGHTPOINTS")) block->xvalues = statgraph::BIN_RIGHTPOINTS;
    } else if (keyword_is(a, sm, "BOUNDARY")) {
      if (keyword_value_is(a, sm, "LOWER")) block->boundary = statgraph::BIN_LOWER;
      else if (keyword_value_is(a, sm, "UPPER")) block->boundary = statgraph::BIN_UPPER;
    }
  }
  if (column == nullptr || !numeric_column(column) || (freq != nullptr && !numeric_column(freq))) return ST_FAIL;
  // From here the result block owns the engine: the row loop after the
  // last row, or the run's clean-up, ends it once.
  block = new_engine(r, result, options, bin_caller{object, r, column, freq});
  if (block == nullptr) return ST_FAIL;
  block->weighted = freq != nullptr ? 1 : 0;
  block->get = &binget;
  block->rewind = &binreset;
  block->n = static_cast<double>(result->input_count);
  r->current_operator = op;
  const std::int32_t engine = statgraph::zbin(block);
  r->current_operator = nullptr;
  r->current_record = 0;
  if (engine != 0) return ST_FAIL;
  result->rows = block->nbins;

  auto* x = static_cast<double*>(r->pool->allocate(r->pool, sizeof(double), 0));
  if (x == nullptr) return ST_NO_MEMORY;
  *x = block->start;
  result->generated[0].values = x;
  text_handle x_name = suffixed_name(r, static_cast<text_handle>(op->result_name), "__X");
  text_handle y_name = suffixed_name(r, static_cast<text_handle>(op->result_name), "__Y");
  if (x_name == nullptr || y_name == nullptr) return ST_NO_MEMORY;
  if (status_t st = declare_generated(r, op, 0, x_name, static_cast<text_handle>(op->label), 5, 8, result->rows); st_failed(st)) return st;
  text_handle y_label = qismsg(580, 718 + block->scale);
  if (status_t st = declare_generated(r, op, 1, y_name, y_label, 5, 8, result->rows); st_failed(st)) return st;
  result->generated[1].values = block->bins;

  text_handle names[4] = {qisstxt(sm, "BIN_LOWER_BOUND", 15), qisstxt(sm, "BIN_INCREMENT", 13),
                          qisstxt(sm, "BIN_UPPER_BOUND", 15), qisstxt(sm, "BIN_SCALE", 9)};
  argument_item set[9] = {make_int_item(KEY_COLUMN_NUMBER, column->number),
                          handle_item(KEY_SCALAR, names[0]),
                          double_item(KEY_VALUE, block->lower_bound),
                          handle_item(KEY_SCALAR, names[1]),
                          double_item(KEY_VALUE, block->width),
                          handle_item(KEY_SCALAR, names[2]),
                          double_item(KEY_VALUE, block->upper_bound),
                          handle_item(KEY_SCALAR, names[3]),
                          make_int_item(KEY_VALUE, block->scale)};
  return wobmth(r->input, nullptr, OM_SET_COL, 9, set);
}

}  // namespace qis
