// The density-fit operators BETA, EXPONENTIAL, GAMMA, JOHNSONSU, KERNEL,
// LOGNORMAL, NORMAL, WEIBULL and WEIBULL2 (codes 75 to 84; 78, the
// Johnson SB kind, has no keyword): a fitted density curve of one column,
// with the height of the bars of the histogram BIN made of the same column
// (its layout is read back from the column's BIN_ properties).
//
// Two generated columns, "<result>__X" and "<result>__Y" (labelled by the
// scale), one row per curve point. The result block's engine is the
// fit_block; both entries' values are its curve (x the first, y the second
// double of each point). The row loop writes them and ends the engine after
// the last row; the run's clean-up ends it otherwise.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/ids.h"
#include "host/items.h"
#include "host/status.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "statgraph/exp_op.h"
#include "statgraph/numeric/fit.h"
#include "statgraph/object_calls.h"

namespace qis {

namespace {

struct fit_caller {
  void* object;
  exp_op_instance* run;
};

constexpr std::int32_t END_OF_DATA = 0x801;

// Values of the attached column through the object's record pump, one
// record per OM_GET_RECORDS, up to *count of them; a non-finite one as
// missing.
std::int32_t fitget(statgraph::fit_block* block, double* values, std::int32_t* count) {
  auto* c = static_cast<fit_caller*>(block->context);
  const std::int32_t want = *count;
  std::int32_t got = 0;
  while (got < want) {
    double v = 0;
    argument_item read[3] = {make_address_item(0, ITEM_ADDRESS, &v), make_int_item(KEY_RESULT_ROWS, 1),
                             make_int_item(KEY_AT_END, 0)};
    const status_t st = wobmth(c->object, nullptr, OM_GET_RECORDS, 3, read);
    if (st_failed(st)) return static_cast<std::int32_t>(st);
    if (read[2].value != 0 || read[1].value == 0) {
      *count = got;
      return END_OF_DATA;
    }
    // An infinity or a NaN is no value a curve can be fitted to: it goes
    // to the engine as missing, as column numbers do everywhere.
    values[got++] = std::isfinite(v) ? v : v_global_gcb_anchor->standard_missing;
  }
  *count = got;
  return ST_OK;
}

void fitreset(statgraph::fit_block* block) {
  auto* c = static_cast<fit_caller*>(block->context);
  wobmth(c->object, nullptr, OM_RESET, 0, nullptr);
}

// The non-missing values among the first `records` of the attached
// column, counted through the same pump the engine reads, which is then
// rewound: -1 on a failing read.
double count_values(statgraph::fit_block* block, double records) {
  double n = 0, read = 0;
  double values[statgraph::FIT_CHUNK];
  while (read < records) {
    std::int32_t got = static_cast<std::int32_t>(std::min<double>(statgraph::FIT_CHUNK, records - read));
    const std::int32_t st = fitget(block, values, &got);
    if (st != END_OF_DATA && st_failed(static_cast<status_t>(st))) return -1;
    for (std::int32_t i = 0; i < got; ++i)
      if (!missing_number(values[i])) n += 1;
    read += got;
    if (st == END_OF_DATA || got == 0) break;
  }
  fitreset(block);
  return n;
}

std::int32_t kind_of(std::int32_t code) {
  switch (code) {
    case OPERATOR_BETA: return statgraph::FIT_BETA;
    case OPERATOR_EXPONENTIAL: return statgraph::FIT_EXPONENTIAL;
    case OPERATOR_GAMMA: return statgraph::FIT_GAMMA;
    case OPERATOR_JOHNSONSB: return statgraph::FIT_JOHNSON_SB;
    case OPERATOR_JOHNSONSU: return statgraph::FIT_JOHNSON_SU;
    case OPERATOR_KERNEL: return statgraph::FIT_KERNEL;
    case OPERATOR_LOGNORMAL: return statgraph::FIT_LOGNORMAL;
    case OPERATOR_NORMAL: return statgraph::FIT_NORMAL;
    case OPERATOR_WEIBULL: return statgraph::FIT_WEIBULL;
    case OPERATOR_WEIBULL2: return statgraph::FIT_WEIBULL2;
    default: return -1;
  }
}

// A property as a number: doubles as they are, integers converted; an
// absent one leaves *out as it was.
void property_value(const argument_item& v, double* out) {
  if (v.type == ITEM_DOUBLE) *out = v.real;
  else if (v.type == ITEM_INT || v.type == ITEM_LONG || v.type == ITEM_SHORT) *out = v.value;
}

}  // namespace

void end_fit(exp_op_instance* r, exp_op_result* b) {
  release_engine<statgraph::fit_block, fit_caller>(r, b, &statgraph::zfittrm);
}

status_t fit(void* object, const method_context* context, exp_op_operator* op) {
  exp_op_instance* r = instance_of(object, context);
  exp_op_result* result = op->result;
  void* sm = r->string_manager;
  const double missing = v_global_gcb_anchor->standard_missing;
  const std::int32_t kind = kind_of(op->code);
  const data_column* column = nullptr;
  double c = missing, mu = missing, sigma = missing, h = missing;
  std::int32_t weight = 1, scale = 0;
  for (std::int32_t i = 0; i < op->argument_count && op->arguments != nullptr; ++i) {
    const exp_op_argument& a = op->arguments[i];
    if (a.kind == ARGUMENT_COLUMN) {
      if (column == nullptr && a.column != nullptr) column = static_cast<const data_column*>(a.column);
      continue;
    }
    if (a.name == nullptr) continue;
    if (a.kind == ARGUMENT_NUMBER) {
      // A number the operator does not take is ignored.
      if (kind == statgraph::FIT_KERNEL && keyword_is(a, sm, "C")) c = a.value.number;
      if (kind == statgraph::FIT_NORMAL && keyword_is(a, sm, "MU")) mu = a.value.number;
      if (kind == statgraph::FIT_NORMAL && keyword_is(a, sm, "SIGMA")) sigma = a.value.number;
      if (kind == statgraph::FIT_NORMAL && keyword_is(a, sm, "H")) h = a.value.number;
    } else if (keyword_is(a, sm, "WEIGHT")) {
      if (keyword_value_is(a, sm, "NORMAL")) weight = 1;
      else if (keyword_value_is(a, sm, "TRIANGULAR")) weight = 2;
      else if (keyword_value_is(a, sm, "QUADRATIC")) weight = 3;
    } else if (keyword_is(a, sm, "SCALE")) {
      if (keyword_value_is(a, sm, "COUNT")) scale = statgraph::FIT_COUNT;
      else if (keyword_value_is(a, sm, "PERCENT")) scale = statgraph::FIT_PERCENT;
      else if (keyword_value_is(a, sm, "PROPORTION")) scale = statgraph::FIT_PROPORTION;
    }
  }
  if (kind < 0 || column == nullptr || !numeric_column(column) || result->generated_count < 2) return ST_FAIL;

  // The record pump delivers the first column of the list: the fitted one.
  std::int32_t number = column->number;
  argument_item list{};
  list.key = KEY_SORT_SPEC;
  list.type = ITEM_ARRAY_2;
  list.counted.length = 1;
  list.counted.address = &number;
  argument_item attach[4] = {object_item(0, r->input), object_item(0, sm),
                             make_address_item(0, ITEM_ADDRESS, r->owner_data), list};
  if (status_t st = wobmth(r->source, nullptr, OM_ATTACH, 4, attach); st_failed(st)) return st;
  r->current_record = 0;

  statgraph::fit_block initial{};
  initial.kind = kind;
  initial.param1 = initial.param2 = initial.param3 = initial.param4 = missing;
  for (double& p : initial.percentiles) p = missing;
  initial.lower = initial.width = initial.upper = missing;
  initial.min = initial.max = initial.mean = initial.std = missing;
  initial.weight = weight;
  initial.n = result->input_count > 0 ? static_cast<double>(result->input_count) : missing;
  if (kind == statgraph::FIT_KERNEL && !missing_number(c)) initial.param1 = c;
  if (kind == statgraph::FIT_NORMAL && !missing_number(mu)) initial.param1 = mu;
  if (kind == statgraph::FIT_NORMAL && !missing_number(sigma)) initial.param2 = sigma;

  // The histogram's layout, as BIN left it on the column. A column that
  // never had properties simply has no layout: the defaults serve.
  double bin_scale = 0;
  if (column->properties != nullptr) {
    const char* names[4] = {"BIN_INCREMENT", "BIN_SCALE", "BIN_LOWER_BOUND", "BIN_UPPER_BOUND"};
    const std::int32_t asked = kind == statgraph::FIT_KERNEL ? 2 : 4;
    argument_item query[9];
    query[0] = make_int_item(KEY_COLUMN_NUMBER, column->number);
    for (std::int32_t k = 0; k < asked; ++k) {
      query[1 + 2 * k] = handle_item(KEY_SCALAR, qisstxt(sm, names[k], static_cast<std::int32_t>(std::strlen(names[k]))));
      query[2 + 2 * k] = k == 1 ? make_int_item(KEY_VALUE, 0) : double_item(KEY_VALUE, missing);
    }
    if (status_t st = wobmth(r->input, nullptr, OM_COL_INFO, 1 + 2 * asked, query); st_failed(st)) return st;
    property_value(query[2], &initial.width);
    property_value(query[4], &bin_scale);
    if (asked == 4) {
      property_value(query[6], &initial.lower);
      property_value(query[8], &initial.upper);
    }
  }
  if (!missing_number(h)) initial.width = h;
  if (scale != 0) initial.scale = scale;
  else initial.scale = bin_scale >= 1 && bin_scale <= 3 ? static_cast<std::int32_t>(bin_scale) : statgraph::FIT_PERCENT;

  // From here the result block owns the engine: the row loop after the
  // last row, or the run's clean-up, ends it once.
  statgraph::fit_block* block = new_engine(r, result, initial, fit_caller{object, r});
  if (block == nullptr) return ST_FAIL;
  block->get = &fitget;
  block->reset = &fitreset;
  // With mu given, NORMAL reads no counting pass of its own and takes n as
  // the number of values: the column's row count would count its missing
  // rows too, and give sigma, the curve's height and its scale wrong.
  if (kind == statgraph::FIT_NORMAL && !missing_number(mu) && !missing_number(block->n)) {
    const double n = count_values(block, block->n);
    if (n < 0) return ST_FAIL;
    block->n = n;
  }
  r->current_operator = op;
  const std::int32_t engine = statgraph::zfit(block);
  r->current_operator = nullptr;
  r->current_record = 0;
  if (engine != 0 || block->curve == nullptr || !(block->points >= 1)) return ST_FAIL;
  result->rows = static_cast<std::int64_t>(block->points);

  text_handle x_name = suffixed_name(r, static_cast<text_handle>(op->result_name), "__X");
  text_handle y_name = suffixed_name(r, static_cast<text_handle>(op->result_name), "__Y");
  if (x_name == nullptr || y_name == nullptr) return ST_NO_MEMORY;
  if (status_t st = declare_generated(r, op, 0, x_name, static_cast<text_handle>(op->label), 5, 8, result->rows);
      st_failed(st))
    return st;
  result->generated[0].values = block->curve;
  if (status_t st = declare_generated(r, op, 1, y_name, qismsg(580, 718 + block->scale), 5, 8, result->rows);
      st_failed(st))
    return st;
  result->generated[1].values = block->curve;
  return ST_OK;
}

}  // namespace qis
