// The decomposition operators (codes 65-74): one component of a seasonal
// decomposition of a source column, row by row along the series, as one double
// column. The engine stays in the result block, whose entry 1 points at
// the component's array; the row loop reads it and ends the engine after
// the last row (end_series).
//
//   code  keyword  component            code  keyword  component
//   65    DCOMP    SA                   70    IC       IC
//   66    TCC      TCC                  71    SA       SA
//   67    SIC      SIC                  72    TC       TC (Hodrick-Prescott)
//   68    SC       SC                   73    CC       CC (Hodrick-Prescott)
//   69    TCS      TCS                  74    PCSA     PCSA
//
// Arguments: "Seasonality" (number, required, not 0), "Lambda" (number,
// TC and CC smoothing, 1600), "Mode" (a keyword: ADD, MULT, LOGADD,
// PSUEDOADD, MULTORADD, NONE; MULTORADD by default), the first column.
#include <cmath>
#include <cstdint>
#include <string>

#include "host/status.h"
#include "runtime/text_service.h"
#include "statgraph/exp_op.h"
#include "statgraph/numeric/seasonal.h"
#include "statgraph/object_calls.h"
#include "statgraph/series_operators.h"

namespace qis {

namespace {

using statgraph::decomposition_engine;
using statgraph::decomposition_options;

std::uint8_t mode_of(const exp_op_argument& a, void* sm) {
  if (a.kind == ARGUMENT_NUMBER || a.value.handle == nullptr) return 0;
  static const struct {
    const char* keyword;
    std::uint8_t mode;
  } modes[] = {{"ADD", statgraph::DECOMP_ADD},       {"MULT", statgraph::DECOMP_MULT},
               {"LOGADD", statgraph::DECOMP_LOGADD}, {"PSUEDOADD", statgraph::DECOMP_PSUEDOADD},
               {"MULTORADD", statgraph::DECOMP_MULTORADD}, {"NONE", statgraph::DECOMP_NONE}};
  for (const auto& m : modes) {
    text_handle k = qisstxt(sm, m.keyword, static_cast<std::int32_t>(std::char_traits<char>::length(m.keyword)));
    if (k != nullptr && identity(k) == identity(a.value.handle)) return m.mode;
  }
  return 0;
}

// Sets the want flag of the code; answers the component array of the code
// in an engine (null for an engine not given).
double* want(std::int32_t code, decomposition_options* o, decomposition_engine* e) {
  switch (code) {
    case 65:
    case 71:
      if (o != nullptr) o->want_sa = 1;
      return e != nullptr ? e->sa : nullptr;
    case 66:
      if (o != nullptr) o->want_tcc = 1;
      return e != nullptr ? e->tcc : nullptr;
    case 67:
      if (o != nullptr) o->want_sic = 1;
      return e != nullptr ? e->sic : nullptr;
    case 68:
      if (o != nullptr) o->want_sc = 1;
      return e != nullptr ? e->sc : nullptr;
    case 69:
      if (o != nullptr) o->want_tcs = 1;
      return e != nullptr ? e->tcs : nullptr;
    case 70:
      if (o != nullptr) o->want_ic = 1;
      return e != nullptr ? e->ic : nullptr;
    case 72:
      if (o != nullptr) o->want_tc = 1;
      return e != nullptr ? e->tc : nullptr;
    case 73:
      if (o != nullptr) o->want_cc = 1;
      return e != nullptr ? e->cc : nullptr;
    case 74:
      if (o != nullptr) o->want_pcsa = 1;
      return e != nullptr ? e->pcsa : nullptr;
    default: return nullptr;
  }
}

std::int32_t creation_message(std::int32_t code) {
  switch (code) {
    case -2: return 2001;
    case -3: return 2002;
    case -4: return 2003;
    case -5: return 2004;
    case -6: return 2005;
    case -7: return 2006;
    default: return 2007;
  }
}

std::int32_t compute_message(std::int32_t code) {
  switch (code) {
    case 1: return 2010;
    case -20: return 2011;
    case -10: return 2012;
    case -11: return 2013;
    case -12: return 2014;
    default: return 2015;
  }
}

}  // namespace

status_t decomposition(void* object, const method_context* context, exp_op_operator* op) {
  exp_op_instance* r = instance_of(object, context);
  exp_op_result* result = op->result;
  void* sm = r->string_manager;
  double season = 0, lambda = 1600;
  std::uint8_t mode = statgraph::DECOMP_MULTORADD;
  const data_column* column = nullptr;
  for (std::int32_t i = 0; i < op->argument_count && op->arguments != nullptr; ++i) {
    const exp_op_argument& a = op->arguments[i];
    double v = 0;
    if (series::number_argument(a, sm, "Seasonality", &v)) {
      season = v;
    } else if (series::number_argument(a, sm, "Lambda", &v)) {
      // The smoothing parameter is a whole number: a fraction is dropped.
      lambda = std::trunc(v);
    } else if (a.name != nullptr && keyword_is(a, sm, "Mode")) {
      if (std::uint8_t m = mode_of(a, sm); m != 0) mode = m;
    } else if (column == nullptr && a.kind == ARGUMENT_COLUMN && a.column != nullptr) {
      column = static_cast<const data_column*>(a.column);
    }
  }
  const std::int32_t s = series::truncated(season);
  if (column == nullptr || result == nullptr || result->generated == nullptr || s == 0) return ST_FAIL;
  if (column->type < 2 || column->type > 5) return ST_FAIL;

  decomposition_options options{};
  options.use = 1;
  options.mode = mode;
  want(op->code, &options, nullptr);
  options.lambda = lambda;

  series::column_series values_read;
  if (status_t st = series::read_column_series(r, result, column, &values_read); st_failed(st)) return st;
  double* x = values_read.x;
  const std::int64_t n = values_read.n;

  const std::string name = series::column_name(r, column, 0x7fff);
  decomposition_engine* engine = nullptr;
  const std::int32_t made =
      statgraph::ztscdi(r->pool, static_cast<std::int32_t>(n), 1, s, &options, &engine);
  if (made < 0) {
    series::message(creation_message(made), {name});
    series::message(2008, {name});
    return made;
  }
  // From here the result block owns the engine.
  result->engine = engine;
  const std::int32_t computed = statgraph::ztscdc(engine, x, static_cast<std::int32_t>(n));
  if (computed != 0) series::message(compute_message(computed), {name});
  if (computed < 0) {
    series::message(2016, {name});
    return computed;
  }
  result->rows = n;
  result->generated[0].values = want(op->code, nullptr, engine);
  if (result->generated[0].values == nullptr) result->rows = 0;
  return series::declare_column(r, op, result->rows, column->format, column);
}

}  // namespace qis
