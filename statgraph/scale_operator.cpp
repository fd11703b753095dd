// The SCALE operator (code 64): maps a numeric column linearly onto the
// interval from "Min" to "Max", group by group, so that within each group
// the smallest value goes to "Min" and the largest to "Max". Groups are
// runs of records with the same "Group" value (the source arrives grouped;
// SCALE does not sort); without a "Group" argument the whole column is one
// group. "Min" and "Max" are numbers, or columns whose values on a group's
// last record are that group's targets.
//
// One generated column, named as the result, a double per source record;
// entry 1's values are the rescaled values (own: how many doubles), which
// the row loop writes and the clean-up frees.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/ids.h"
#include "host/items.h"
#include "host/status.h"
#include "runtime/support/dispatch.h"
#include "statgraph/exp_op.h"
#include "statgraph/numeric/rescale.h"
#include "statgraph/object_calls.h"

namespace qis {

namespace {

// Bytes of a column's value at its source address: what tells one group
// from the next.
std::size_t value_bytes(const data_column* c) {
  switch (c->storage_type) {
    case 1: return 1;
    case 2: return 2;
    case 3:
    case 4: return 4;
    case 5:
    case 66: return 8;
    default: return c->length > 0 ? static_cast<std::size_t>(c->length) : 0;
  }
}

// A target: a number for every group, or a column read on each record.
struct target {
  double value;
  const data_column* column = nullptr;
  // The column's value on the current record; a column of another type
  // leaves the target as it was.
  void read() {
    double v;
    if (column != nullptr && column_number(column, &v)) value = v;
  }
};

// Subtracts the smallest present value from every present one, when
// their range is a finite double.
void shift_to_minimum(double* x, std::int64_t n) {
  double low = 0, high = 0;
  bool any = false;
  for (std::int64_t i = 0; i < n; ++i) {
    if (missing_number(x[i])) continue;
    low = any ? std::min(low, x[i]) : x[i];
    high = any ? std::max(high, x[i]) : x[i];
    any = true;
  }
  if (!any || !std::isfinite(high - low)) return;
  for (std::int64_t i = 0; i < n; ++i)
    if (!missing_number(x[i])) x[i] -= low;
}

}  // namespace

void end_scale(exp_op_instance* r, exp_op_result* b) {
  if (b->generated == nullptr || b->generated[0].values == nullptr) return;
  r->pool->release(r->pool, b->generated[0].values, static_cast<std::uint32_t>(b->generated[0].own * 8), 0);
  b->generated[0].values = nullptr;
  b->generated[0].own = 0;
}

status_t scale(void* object, const method_context* context, exp_op_operator* op) {
  exp_op_instance* r = instance_of(object, context);
  exp_op_result* result = op->result;
  void* sm = r->string_manager;
  const double missing = v_global_gcb_anchor->standard_missing;
  const data_column* column = nullptr;
  const data_column* group = nullptr;
  bool group_asked = false;
  target low{missing}, high{missing};
  for (std::int32_t i = 0; i < op->argument_count && op->arguments != nullptr; ++i) {
    const exp_op_argument& a = op->arguments[i];
    const auto* c = a.kind == ARGUMENT_COLUMN ? static_cast<const data_column*>(a.column) : nullptr;
    if (a.name == nullptr) {
      if (column == nullptr && c != nullptr) column = c;
    } else if (keyword_is(a, sm, "Group")) {
      group_asked = true;
      if (c != nullptr) group = c;
    } else if (keyword_is(a, sm, "Min") || keyword_is(a, sm, "Max")) {
      target& t = keyword_is(a, sm, "Min") ? low : high;
      if (a.kind == ARGUMENT_NUMBER) t = target{a.value.number};
      else if (c != nullptr) t = target{missing, c};
    }
  }
  // A "Group" that names no column is a mistake, not a request for one
  // group.
  if (column == nullptr || (group_asked && group == nullptr) || !numeric_column(column)) return ST_FAIL;
  if (group != nullptr && (group->source == nullptr || value_bytes(group) == 0)) return ST_FAIL;

  // A source column without a count of its own has all the source's rows.
  const std::int64_t count = series_count(r, result);
  if (count > 0x0FFFFFFF) return ST_NO_MEMORY;
  const auto bytes = static_cast<std::uint32_t>(count * 8);
  double* x = nullptr;
  double* y = nullptr;
  if (count > 0) {
    x = static_cast<double*>(r->pool->allocate(r->pool, bytes, POOL_ZERO_FILL));
    y = static_cast<double*>(r->pool->allocate(r->pool, bytes, POOL_ZERO_FILL));
    if (x == nullptr || y == nullptr) {
      if (x != nullptr) r->pool->release(r->pool, x, bytes, 0);
      if (y != nullptr) r->pool->release(r->pool, y, bytes, 0);
      return ST_NO_MEMORY;
    }
  }
  // From here the result block owns y (the clean-up frees it).
  result->generated[0].values = y;
  result->generated[0].own = static_cast<std::intptr_t>(count);

  std::vector<std::uint8_t> saved(group != nullptr ? value_bytes(group) : 0);
  std::int64_t first = 0, rows = 0;
  double group_low = missing, group_high = missing;
  status_t st = ST_OK;
  // A group whose values are all equal (a single record among them) or
  // all missing is no failure: ztsmscl has set its values to the middle
  // of the targets, or left them missing, and the other groups stand.
  auto rescale = [&](std::int64_t end) {
    // The values go to the engine as offsets from the group's smallest:
    // its line is then a + s (x - min), which keeps the digits of values
    // far from 0 that s x + (a - s min) cancels away.
    shift_to_minimum(x + first, end - first);
    std::int32_t n_missing = 0;
    const std::int32_t done = statgraph::ztsmscl(x + first, static_cast<std::int32_t>(end - first), group_low,
                                                 group_high, 0, y + first, &n_missing);
    if (done < 0) st = static_cast<status_t>(done);
    first = end;
  };
  for (; rows < count && st == ST_OK; ++rows) {
    bool ended = false;
    if (status_t next = next_record(r, &ended); st_failed(next)) {
      st = next;
      break;
    }
    if (ended) break;
    double v = missing;
    column_number(column, &v);
    x[rows] = v;
    // The targets of this record are read after the source has moved to
    // it, so a per-record target belongs to its own record.
    low.read();
    high.read();
    if (group != nullptr) {
      if (rows > 0 && std::memcmp(saved.data(), group->source, saved.size()) != 0) rescale(rows);
      std::memcpy(saved.data(), group->source, saved.size());
    }
    group_low = low.value;
    group_high = high.value;
  }
  r->current_record = 0;
  if (st == ST_OK && rows > first) rescale(rows);
  if (x != nullptr) r->pool->release(r->pool, x, bytes, 0);
  if (st != ST_OK) return st_failed(st) ? st : ST_FAIL;
  result->rows = rows;
  return declare_generated(r, op, 0, static_cast<text_handle>(op->result_name), static_cast<text_handle>(op->label),
                           5, 8, rows, column);
}

}  // namespace qis
