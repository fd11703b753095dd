// The sequence operators NUMERATE (1, 2, 3 ...), LAGS (0, 1, 2 ...) and
// CLAGS (-m ... m): each handler only decides its row count and declares
// one double column; the row loop writes the values (result_table.cpp).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "host/status.h"
#include "statgraph/exp_op.h"

namespace qis {

namespace {

enum class sequence { numerate, lags, centred };

// The most rows a "Max" may ask for beyond the source's own records. The
// generated column, the result table and the row loop are all sized by the
// row count, and a "Max" may come from data (a scalar a level above left):
// a count past both the source and this bound is refused, not looped over.
constexpr std::int64_t SEQUENCE_MAX_ROWS = std::int64_t{1} << 16;

// Rows from a "Max" of the operator; 0 when there is none. A row count
// below 0 has no meaning for a column of rows: it counts as none, and the
// default applies. *too_many is set when the rows asked for pass the bound.
std::int64_t rows_from_max(exp_op_instance* r, const exp_op_operator* op, sequence kind, data_column** column,
                           bool* too_many) {
  std::int64_t rows = 0;
  *column = nullptr;
  *too_many = false;
  const std::int64_t bound = std::max(r->source_records, SEQUENCE_MAX_ROWS);
  for (std::int32_t i = 0; i < op->argument_count && op->arguments != nullptr; ++i) {
    const exp_op_argument& a = op->arguments[i];
    if (a.kind == ARGUMENT_NUMBER && keyword_is(a, r->string_manager, "Max")) {
      if (missing_number(a.value.number)) continue;
      const double max = kind == sequence::centred ? 2 * a.value.number : a.value.number;
      // Truncation toward zero; NaN and -inf are no count, +inf and any
      // count past the bound too many.
      const double t = std::trunc(max);
      const double step = kind != sequence::numerate ? 1 : 0;
      *too_many = t + step > static_cast<double>(bound);
      rows = *too_many || !(t + step >= 1) ? 0 : static_cast<std::int64_t>(t + step);
    } else if (*column == nullptr && a.kind == ARGUMENT_COLUMN && a.column != nullptr) {
      *column = static_cast<data_column*>(a.column);
    }
  }
  return rows;
}

status_t counted(void* object, const method_context* context, exp_op_operator* op, sequence kind) {
  exp_op_instance* r = instance_of(object, context);
  data_column* column = nullptr;
  bool too_many = false;
  std::int64_t rows = rows_from_max(r, op, kind, &column, &too_many);
  if (kind != sequence::centred) {
    if (column == nullptr) return ST_FAIL;
    if (too_many) return ST_BAD_ARGUMENT;
    // A column's count comes from its producer: it numbers no more rows
    // than the source holds.
    const std::int64_t records = std::max<std::int64_t>(r->source_records, 0);
    const std::int64_t given = op->result->input_count;
    if (rows == 0) rows = given > 0 ? std::min(given, records) : records;
  } else {
    if (too_many) return ST_BAD_ARGUMENT;
    if (rows == 0) rows = 1;
    auto* counter = static_cast<std::int32_t*>(r->pool->allocate(r->pool, sizeof(std::int32_t), POOL_ZERO_FILL));
    if (counter == nullptr) return ST_NO_MEMORY;
    *counter = static_cast<std::int32_t>(-rows / 2);
    op->result->generated[0].values = counter;
  }
  op->result->rows = rows;
  return declare_double_column(r, op, rows);
}

}  // namespace

status_t numerate(void* object, const method_context* context, exp_op_operator* op) {
  return counted(object, context, op, sequence::numerate);
}

status_t lags(void* object, const method_context* context, exp_op_operator* op) {
  return counted(object, context, op, sequence::lags);
}

status_t clags(void* object, const method_context* context, exp_op_operator* op) {
  return counted(object, context, op, sequence::centred);
}

}  // namespace qis
