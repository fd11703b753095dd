// The operators that prepare or test the data: DROPMISSING packs the
// present (non-missing, finite) values of a column together (with the
// column's maximum as the property "DROPMISSING_MAX", the key the sort
// operators give missing values); EXISTS tells the template whether a name refers to something
// the source has, as a scalar of the result.
#include <cmath>
#include <cstdint>

#include "host/ids.h"
#include "host/items.h"
#include "host/status.h"
#include "runtime/string_manager.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "statgraph/exp_op.h"
#include "statgraph/object_calls.h"
#include "statgraph/series_operators.h"

namespace qis {

status_t dropmissing(void* object, const method_context* context, exp_op_operator* op) {
  exp_op_instance* r = instance_of(object, context);
  const data_column* column = nullptr;
  for (std::int32_t i = 0; i < op->argument_count && op->arguments != nullptr && column == nullptr; ++i)
    if (op->arguments[i].kind == ARGUMENT_COLUMN && op->arguments[i].column != nullptr)
      column = static_cast<const data_column*>(op->arguments[i].column);
  if (column == nullptr) return ST_FAIL;
  // A source column without a count of its own has all the source's rows:
  // reading none would drop every value, not only the missing ones.
  const std::int64_t count = series_count(r, op->result);
  double* kept = nullptr;
  if (count > 0) {
    kept = series::allocate_doubles(r, count, 0);
    if (kept == nullptr) return ST_FAIL;
  }
  op->result->generated[0].values = kept;
  op->result->generated[0].own = static_cast<std::intptr_t>(count);
  std::int64_t rows = 0;
  double max = v_global_gcb_anchor->standard_missing;
  for (std::int64_t i = 0; i < count; ++i) {
    double v = 0;
    argument_item read[2] = {make_address_item(0, ITEM_ADDRESS, &v), make_int_item(KEY_RESULT_ROWS, 0)};
    if (status_t st = wobmth(object, nullptr, OM_GET_RECORDS, 2, read); st_failed(st)) return st;
    if (read[1].value == 0) break;  // the source has no more records
    if (missing_number(v) || !std::isfinite(v)) continue;  // an infinity or a NaN is no value either
    kept[rows++] = v;
    if (missing_number(max) || v > max) max = v;
  }
  op->result->rows = rows;
  text_handle name = qisstxt(r->string_manager, "DROPMISSING_MAX", 15);
  return declare_double_column(r, op, rows, name, max);
}

status_t exists(exp_op_instance* r, exp_op_operator* op, void* output_scalars, void* data_scalars,
                const data_column* columns) {
  if (op->arguments == nullptr || op->argument_count < 1) return ST_OK;
  const exp_op_argument& a = op->arguments[0];
  const auto name = static_cast<text_handle>(a.name != nullptr ? a.name
                                             : a.kind == ARGUMENT_NUMBER ? nullptr
                                                                         : a.value.handle);
  auto found_in = [&](void* scope) {
    argument_item v{};
    return scope != nullptr && name != nullptr && !st_failed(qisscvl(&v, scope, name, 1)) && v.type != 0;
  };
  bool found = a.kind == ARGUMENT_DYNAMIC && (found_in(output_scalars) || found_in(data_scalars));
  for (const data_column* c = columns; c != nullptr && !found; c = c->next) {
    if (a.kind == ARGUMENT_DYNAMIC && c->properties != nullptr) {
      found = found_in(c->properties);
    } else if (a.kind == ARGUMENT_COLUMN && a.value.handle != nullptr) {
      found = identity(c->name) == identity(a.value.handle);
    }
  }
  argument_item set[2] = {make_address_item(KEY_SCALAR, ITEM_TEXT_HANDLE, const_cast<void*>(op->result_name)),
                          argument_item{}};
  set[1].key = KEY_VALUE;
  set[1].type = ITEM_DOUBLE;
  set[1].real = found ? 1.0 : 0.0;
  return wobmth(r->result_data, nullptr, OM_SET_SCALARS, 2, set);
}

}  // namespace qis
