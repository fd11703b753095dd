// The ELLIPSE operator (code 39): the confidence ellipse of the mean, or
// the prediction ellipse, that a bivariate normal model puts around two
// columns. It generates no column and no row: five scalars of the result
// data object, named by the result name and a suffix:
//   _XO x centre   _YO y centre   _MN minor semi-axis   _MJ major semi-axis
//   _SL slope of the major axis
// Arguments: the x column (first argument) and y column (second),
// "Confidence" (0.95) and "Type" ("Mean" or "Predicted").
//
// With fewer than three complete pairs there is no ellipse: the five
// scalars are published missing, never as a plausible-looking centre 0.
#include <algorithm>
#include <cstdint>

#include "host/ids.h"
#include "host/items.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "statgraph/exp_op.h"
#include "statgraph/numeric/ellipse.h"
#include "statgraph/object_calls.h"
#include "statgraph/series_operators.h"

namespace qis {

namespace {

constexpr std::int32_t END_OF_DATA = 0x801;

struct ellipse_caller {
  exp_op_instance* run;
  const data_column* x;
  const data_column* y;
};

// Up to *count pairs of the next records. The end mark comes with the
// pairs read before the source's end only: what the column addresses hold
// once the source is exhausted is no record, and is never delivered.
std::int32_t ellipseget(statgraph::ellipse_block* block, double* x, double* y, std::int32_t* count) {
  auto* c = static_cast<ellipse_caller*>(block->context);
  const std::int32_t want = *count;
  *count = 0;
  while (*count < want) {
    bool ended = false;
    if (status_t st = next_record(c->run, &ended); st_failed(st)) return static_cast<std::int32_t>(st);
    if (ended) return END_OF_DATA;
    if (!column_number(c->x, &x[*count]) || !column_number(c->y, &y[*count])) return static_cast<std::int32_t>(ST_FAIL);
    ++*count;
  }
  return 0;
}

}  // namespace

status_t ellipse(void* object, const method_context* context, exp_op_operator* op) {
  exp_op_instance* r = instance_of(object, context);
  void* sm = r->string_manager;
  double confidence = 0.95;
  std::int32_t type = 0;
  const data_column* x = nullptr;
  const data_column* y = nullptr;
  for (std::int32_t i = 0; i < op->argument_count && op->arguments != nullptr; ++i) {
    const exp_op_argument& a = op->arguments[i];
    double v = 0;
    if (series::number_argument(a, sm, "Confidence", &v)) {
      if (v > 0 && v < 1) confidence = v;
      else host::xpmlog(580, 736, 0, nullptr);
    } else if (a.name != nullptr && a.kind != ARGUMENT_NUMBER && keyword_is(a, sm, "Type")) {
      text_handle mean = qisstxt(sm, "Mean", 4), predicted = qisstxt(sm, "Predicted", 9);
      if (mean != nullptr && identity(a.value.handle) == identity(mean)) type = 0;
      if (predicted != nullptr && identity(a.value.handle) == identity(predicted)) type = 1;
    } else if (a.kind == ARGUMENT_COLUMN && a.column != nullptr) {
      if (i == 0) x = static_cast<const data_column*>(a.column);
      if (i == 1) y = static_cast<const data_column*>(a.column);
    }
  }
  if (!numeric_column(x) || !numeric_column(y)) return ST_FAIL;

  ellipse_caller caller{r, x, y};
  statgraph::ellipse_block block{};
  const double missing = v_global_gcb_anchor->standard_missing;
  block.get = &ellipseget;
  block.context = &caller;
  block.confidence = confidence;
  block.type = type;
  block.x_centre = block.y_centre = block.major = block.minor = missing;
  block.angle = block.angle_degrees = missing;
  r->current_operator = op;
  const std::int32_t computed = statgraph::zcnfell(&block);
  r->current_operator = nullptr;
  r->current_record = 0;
  if (computed < 0) return static_cast<status_t>(computed);
  if (computed != 0) {
    if (computed == 1016) return ST_NO_MEMORY;
    block.x_centre = block.y_centre = block.major = block.minor = block.slope = missing;
  }
  const struct {
    const char* suffix;
    double value;
  } scalars[] = {{"_XO", block.x_centre}, {"_YO", block.y_centre}, {"_MN", block.minor},
                 {"_MJ", block.major},    {"_SL", block.slope}};
  status_t st = ST_OK;
  for (const auto& s : scalars) {
    text_handle name = suffixed_name(r, static_cast<text_handle>(op->result_name), s.suffix);
    if (name == nullptr) return ST_NO_MEMORY;
    argument_item set[2] = {handle_item(KEY_SCALAR, name), double_item(KEY_VALUE, s.value)};
    st = wobmth(r->result_data, nullptr, OM_SET_SCALARS, 2, set);
    if (st_failed(st)) return st;
  }
  return st;
}

}  // namespace qis
