// The sequence operators NUMERATE (1, 2, 3 ...), LAGS (0, 1, 2 ...) and
// CLAGS (-m ... m): each handler only decides its row count and declares
// one double column; the row loop writes the values (result_table.cpp).
#include <cmath>
#include <cstdint>

#include "host/status.h"
#include "statgraph/exp_op.h"

namespace qis {

namespace {

enum class sequence { numerate, lags, centred };

// Rows from a "Max" of the operator; 0 when there is none. A row count
// below 0 has no meaning for a column of rows: it counts as none, and the
// default applies.
std::int64_t rows_from_max(exp_op_instance* r, const exp_op_operator* op, sequence kind, data_column** column) {
  std::int32_t rows = 0;
  *column = nullptr;
  for (std::int32_t i = 0; i < op->argument_count && op->arguments != nullptr; ++i) {
    const exp_op_argument& a = op->arguments[i];
    if (a.kind == ARGUMENT_NUMBER && keyword_is(a, r->string_manager, "Max")) {
      if (missing_number(a.value.number)) continue;
      const double max = kind == sequence::centred ? 2 * a.value.number : a.value.number;
      // Truncation toward zero into 32 bits, held to the range.
      const double t = std::trunc(max);
      rows = t >= 2147483646.0 ? 2147483646 : t <= -2147483647.0 ? -2147483647 : static_cast<std::int32_t>(t);
      if (kind != sequence::numerate) rows += 1;
    } else if (*column == nullptr && a.kind == ARGUMENT_COLUMN && a.column != nullptr) {
      *column = static_cast<data_column*>(a.column);
    }
  }
  return rows < 0 ? 0 : rows;
}

status_t counted(void* object, const method_context* context, exp_op_operator* op, sequence kind) {
  exp_op_instance* r = instance_of(object, context);
  data_column* column = nullptr;
  std::int64_t rows = rows_from_max(r, op, kind, &column);
  if (kind != sequence::centred) {
    if (column == nullptr) return ST_FAIL;
    if (rows == 0) rows = op->result->input_count != 0 ? op->result->input_count : r->source_records;
  } else {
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
