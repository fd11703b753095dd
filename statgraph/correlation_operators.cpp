// The correlation operators: one statistic of the autocorrelation family
// of a column by lag (codes 40-57, rows for lags 0 to L), or of the
// cross-correlation family of two columns (codes 58-63, rows for lags -L
// to L). Each generates one double column.
//
// Autocorrelation codes, the engine's option byte and array:
//   40 ACF       4 acf.values      49 PACFLPROB 15 pacf.logprob
//   41 ACFSTD    5 acf.se          50 IACF      16 iacf.values
//   42 ACFNORM   7 acf.normal      51 IACFSTD   17 iacf.se
//   43 ACFPROB   8 acf.prob        52 IACFNORM  19 iacf.normal
//   44 ACFLPROB  9 acf.logprob     53 IACFPROB  20 iacf.prob
//   45 PACF     10 pacf.values     54 IACFLPROB 21 iacf.logprob
//   46 PACFSTD  11 pacf.se         55 WN        22 wn
//   47 PACFNORM 13 pacf.normal     56 WNPROB    23 wn_prob
//   48 PACFPROB 14 pacf.prob       57 WNLPROB   24 wn_logprob
// Cross-correlation codes and option bytes: 58 CCF 5, 59 CCFSTD 6 (both
// with the engine's defaults), 60 CCF2STD 0 1 7, 61 CCFNORM 0 1 8,
// 62 CCFPROB 0 1 9, 63 CCFLPROB 0 1 10.
//
// The autocorrelation engine stays in the result block (the row loop reads
// its array and ends it after the last row); the cross-correlation handler
// ends its engine itself and leaves the column its own array of the run's
// pool: the negative family from lag L down to 0, then the positive family
// from lag 1 to L.
//
// An engine that fails to compute leaves no statistic: the column is then
// published with missing values, never with values the engine did not
// compute.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>

#include "host/status.h"
#include "runtime/text_service.h"
#include "statgraph/exp_op.h"
#include "statgraph/numeric/autocorrelation.h"
#include "statgraph/numeric/cross_correlation.h"
#include "statgraph/numeric/gamma.h"
#include "statgraph/numeric/normal.h"
#include "statgraph/object_calls.h"
#include "statgraph/series_operators.h"

namespace qis {

namespace {

using statgraph::autocorrelation_engine;
using statgraph::autocorrelation_options;
using statgraph::cross_correlation_engine;
using statgraph::cross_correlation_options;

constexpr std::uint8_t autocorrelation_bytes[18] = {4, 5, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 19, 20, 21, 22, 23, 24};

bool probability_code(std::int32_t code) { return code == 43 || code == 48 || code == 53 || code == 56 || code == 62; }
bool log_probability_code(std::int32_t code) {
  return code == 44 || code == 49 || code == 54 || code == 57 || code == 63;
}

text_handle format_of(exp_op_instance* r, std::int32_t code, const data_column* column) {
  if (probability_code(code)) return qisstxt(r->string_manager, "PVALUE6.", 8);
  if (log_probability_code(code)) return qisstxt(r->string_manager, "LOGPROB6.", 9);
  return column->format;
}

double* family_array(const statgraph::correlation_family& f, std::int32_t k) {
  switch (k) {
    case 0: return f.values;
    case 1: return f.se;
    case 2: return f.normal;
    case 3: return f.prob;
    default: return f.logprob;
  }
}

double* statistic_of(const autocorrelation_engine* e, std::int32_t code) {
  if (code >= 40 && code <= 44) return family_array(e->acf, code - 40);
  if (code >= 45 && code <= 49) return family_array(e->pacf, code - 45);
  if (code >= 50 && code <= 54) return family_array(e->iacf, code - 50);
  if (code == 55) return e->wn;
  if (code == 56) return e->wn_prob;
  if (code == 57) return e->wn_logprob;
  return nullptr;
}

double* cross_statistic_of(const statgraph::cross_correlation_family& f, std::int32_t code) {
  switch (code) {
    case 58: return f.correlations;
    case 59: return f.se;
    case 60: return f.indicator;
    case 61: return f.normal;
    case 62: return f.prob;
    case 63: return f.logprob;
    default: return nullptr;
  }
}

// The arguments both handlers read.
struct correlation_arguments {
  double lags = 0;
  bool lags_given = false;
  double parms = 0;
  const data_column* columns[2] = {nullptr, nullptr};
};

correlation_arguments scan(exp_op_instance* r, const exp_op_operator* op, bool reads_parms) {
  correlation_arguments s;
  std::int32_t found = 0;
  for (std::int32_t i = 0; i < op->argument_count && op->arguments != nullptr; ++i) {
    const exp_op_argument& a = op->arguments[i];
    double v = 0;
    if (series::number_argument(a, r->string_manager, "NLags", &v)) {
      s.lags = v;
      s.lags_given = true;
    } else if (series::number_argument(a, r->string_manager, "NParms", &v)) {
      if (reads_parms) s.parms = v;
    } else if (found < 2 && a.kind == ARGUMENT_COLUMN && a.column != nullptr) {
      s.columns[found++] = static_cast<const data_column*>(a.column);
    }
  }
  return s;
}

void fill_missing(double* values, std::int64_t count) {
  const double missing = v_global_gcb_anchor->standard_missing;
  for (std::int64_t i = 0; i < count; ++i) values[i] = missing;
}

// The p-values of a family from its values and standard errors, by the
// engine's own rule (the two-sided normal tail formed from the lower tail,
// -log10 p from its logarithm where p underflows). The engine has set every
// lag without a score to missing already.
void normal_tails(const double* values, const double* se, std::int32_t last, double* prob, double* logprob) {
  if (values == nullptr || se == nullptr || (prob == nullptr && logprob == nullptr)) return;
  for (std::int32_t k = 0; k <= last; ++k) {
    if (missing_number(values[k]) || missing_number(se[k])) continue;
    statgraph::correlation_internal::getrelated(values[k], se[k], k, nullptr, nullptr, prob, logprob);
  }
}

// The white-noise p-values from the cumulated statistics Q(k): the upper
// chi-square tail with k - NParms degrees of freedom (at least 1) taken
// directly at every Q, however large, and -log10 p as the engine forms it.
// Lags up to NParms have none.
void white_noise_tails(const autocorrelation_engine* e, std::int32_t last) {
  if (e->wn == nullptr || (e->wn_prob == nullptr && e->wn_logprob == nullptr)) return;
  for (std::int32_t k = std::max(1, e->nparms + 1); k <= last; ++k) {
    const double q = e->wn[k];
    if (missing_number(q) || !(q >= 0)) continue;
    const std::int32_t df = std::max(1, k - e->nparms);
    const double p = statgraph::zpgx2(q, df);
    if (missing_number(p)) continue;
    if (e->wn_prob != nullptr) e->wn_prob[k] = p;
    if (e->wn_logprob == nullptr) continue;
    const double log_tail = statgraph::correlation_internal::white_noise_log_tail(q, p, df);
    if (!missing_number(log_tail)) e->wn_logprob[k] = log_tail;
  }
}

}  // namespace

status_t correlation(void* object, const method_context* context, exp_op_operator* op) {
  exp_op_instance* r = instance_of(object, context);
  exp_op_result* result = op->result;
  const correlation_arguments s = scan(r, op, op->code >= 55 && op->code <= 57);
  const std::int32_t lags = series::truncated(s.lags);
  const data_column* column = s.columns[0];
  if (column == nullptr || !s.lags_given || lags == 0 || result == nullptr || result->generated == nullptr ||
      op->code < 40 || op->code > 57)
    return ST_FAIL;
  if (column->type < 2 || column->type > 5) return ST_FAIL;

  autocorrelation_options options{};
  options.use = 1;
  reinterpret_cast<std::uint8_t*>(&options)[autocorrelation_bytes[op->code - 40]] = 1;

  series::column_series values_read;
  if (status_t st = series::read_column_series(r, result, column, &values_read); st_failed(st)) return st;
  double* x = values_read.x;
  const std::int64_t n = values_read.n;

  const std::string name = series::column_name(r, column);
  autocorrelation_engine* engine = nullptr;
  const std::int32_t made = statgraph::ztssci(r->pool, lags, 1, &options, &engine);
  if (made < 0) {
    series::message(made == -2 ? 2051 : 2052, {name});
    series::message(2053, {name});
    return made;
  }
  // From here the result block owns the engine.
  result->engine = engine;
  const std::int32_t parms = series::truncated(s.parms);
  const std::int32_t computed = statgraph::ztsscc(engine, x, static_cast<std::int32_t>(n), parms, lags);
  if (computed == 1) {
    series::message(2060, {std::to_string(engine->last_lag), std::to_string(lags), name});
  } else if (computed != 0) {
    series::message(2061, {name});
    if (computed < 0) series::message(2062, {name});
  }
  double* values = statistic_of(engine, op->code);
  if (values == nullptr) return computed;
  const std::int32_t last = std::clamp(engine->last_lag, 0, engine->capacity);
  result->rows = static_cast<std::int64_t>(last) + 1;
  if (computed >= 0 && (probability_code(op->code) || log_probability_code(op->code))) {
    if (op->code >= 56) {
      white_noise_tails(engine, last);
    } else {
      const statgraph::correlation_family& f = op->code < 45 ? engine->acf : op->code < 50 ? engine->pacf : engine->iacf;
      normal_tails(f.values, f.se, last, f.prob, f.logprob);
    }
  }
  if (computed < 0) fill_missing(values, result->rows);
  result->generated[0].values = values;
  return series::declare_column(r, op, result->rows, format_of(r, op->code, column), nullptr);
}

status_t crosscorrelation(void* object, const method_context* context, exp_op_operator* op) {
  exp_op_instance* r = instance_of(object, context);
  exp_op_result* result = op->result;
  const correlation_arguments s = scan(r, op, op->code == 58 || op->code == 62 || op->code == 63);
  const data_column* x_column = s.columns[0];
  const data_column* y_column = s.columns[1];
  if (x_column == nullptr || y_column == nullptr || result == nullptr || result->generated == nullptr ||
      op->code < 58 || op->code > 63)
    return ST_FAIL;
  if (x_column->type < 2 || x_column->type > 5 || y_column->type < 2 || y_column->type > 5) return ST_FAIL;
  const std::int32_t lags = series::truncated(s.lags);

  cross_correlation_options options{};
  auto* bytes = reinterpret_cast<std::uint8_t*>(&options);
  if (op->code == 58) bytes[5] = 1;
  if (op->code == 59) bytes[6] = 1;
  if (op->code >= 60) {
    bytes[0] = bytes[1] = 1;
    bytes[op->code - 53] = 1;
  }

  const std::int64_t count = series_count(r, result);
  if (count > 2147483647) return ST_NO_MEMORY;
  double* x = series::allocate_doubles(r, count, 0);
  double* y = series::allocate_doubles(r, count, 0);
  struct release {
    exp_op_instance* r;
    double* x;
    double* y;
    std::int64_t n;
    cross_correlation_engine* engine;
    ~release() {
      series::free_doubles(r, x, n);
      series::free_doubles(r, y, n);
      statgraph::ztsscct(&engine);
    }
  } held{r, x, y, count, nullptr};
  if (x == nullptr || y == nullptr) return ST_NO_MEMORY;
  std::int64_t n = 0;
  const data_column* columns[2] = {x_column, y_column};
  double* const out[2] = {x, y};
  if (status_t st = read_series(r, columns, 2, count, out, &n); st_failed(st)) return st;

  const std::string x_name = series::column_name(r, x_column);
  const std::string y_name = series::column_name(r, y_column);
  const std::int32_t made = statgraph::ztsscci(r->pool, std::max(lags, 1), 1, &options, &held.engine);
  if (made < 0) {
    series::message(made == -2 ? 2071 : made == -1 ? 2070 : 2072, {x_name, y_name});
    series::message(2073, {x_name, y_name});
    return ST_FAIL;
  }
  cross_correlation_engine* engine = held.engine;
  const std::int32_t parms = series::truncated(s.parms);
  const std::int32_t computed =
      statgraph::ztssccc(engine, x, y, static_cast<std::int32_t>(n), parms, lags);
  if (computed == -1) {
    series::message(2070, {x_name, y_name});
  } else if (computed == 1) {
    series::message(2080, {std::to_string(engine->last_lag), std::to_string(lags), x_name, y_name});
  } else if (computed != 0) {
    series::message(2081, {x_name, y_name});
  }
  if (computed < 0) series::message(2082, {x_name, y_name});
  const double* negative = cross_statistic_of(engine->negative, op->code);
  const double* positive = cross_statistic_of(engine->positive, op->code);
  if (negative == nullptr && positive == nullptr) return computed;
  const std::int32_t last = std::max(engine->last_lag, 0);
  const std::int64_t rows = 2 * static_cast<std::int64_t>(last) + 1;
  if (computed >= 0 && (op->code == 62 || op->code == 63)) {
    for (const statgraph::cross_correlation_family* f : {&engine->negative, &engine->positive})
      normal_tails(f->correlations, f->se, std::min(last, engine->lag_capacity), f->prob, f->logprob);
  }
  double* values = series::allocate_doubles(r, rows, 0);
  if (values == nullptr) return ST_NO_MEMORY;
  fill_missing(values, rows);
  if (computed >= 0) {
    for (std::int32_t lag = last, row = 0; lag >= 0; --lag, ++row)
      if (negative != nullptr) values[row] = negative[lag];
    for (std::int32_t lag = 1; lag <= last; ++lag)
      if (positive != nullptr) values[last + lag] = positive[lag];
  }
  // The values are the block's from here: end_series frees them.
  result->generated[0].values = values;
  result->generated[0].own = static_cast<std::intptr_t>(rows);
  result->rows = rows;
  r->current_record = 0;
  return series::declare_column(r, op, rows, format_of(r, op->code, x_column), x_column);
}

}  // namespace qis
