// What the series operators (decompositions, autocorrelations and
// cross-correlations) share: reading a column into a series, the number of
// records a series has, messages that name a column, declaring the one
// double column they generate, and ending what their result blocks hold.
//
// Result blocks of the series codes hold:
//   65-74  engine: the decomposition engine; entry 1's values: one of its
//          component arrays
//   40-57  engine: the autocorrelation engine; entry 1's values: one of its
//          statistic arrays
//   58-63  engine: none (the handler ends its engine); entry 1's values:
//          2L + 1 doubles of the run's pool, entry 1's own word their count
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/items.h"
#include "host/registry.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "statgraph/exp_op.h"
#include "statgraph/numeric/autocorrelation.h"
#include "statgraph/numeric/seasonal.h"
#include "statgraph/object_calls.h"
#include "statgraph/series_operators.h"

namespace qis {

bool is_series_code(std::int32_t code) { return (code >= 40 && code <= 63) || (code >= 65 && code <= 74); }

std::int64_t series_count(const exp_op_instance* r, const exp_op_result* b) {
  // A column without a count of its own has all the source's records;
  // reading none would leave the operator without a series. A column's
  // count comes from its producer: it never asks for more records than the
  // source holds, so that no array is sized by a count that is not there.
  const std::int64_t records = std::max<std::int64_t>(r->source_records, 0);
  if (b->input_count <= 0) return records;
  return records > 0 ? std::min(b->input_count, records) : b->input_count;
}

status_t read_series(exp_op_instance* r, const data_column* const* columns, std::int32_t column_count,
                     std::int64_t count, double* const* out, std::int64_t* read) {
  *read = 0;
  for (std::int32_t k = 0; k < column_count; ++k)
    if (columns[k] == nullptr || columns[k]->type < 2 || columns[k]->type > 5) return ST_FAIL;
  for (std::int64_t i = 0; i < count; ++i) {
    bool ended = false;
    if (status_t st = next_record(r, &ended); st_failed(st)) return st;
    if (ended) break;
    for (std::int32_t k = 0; k < column_count; ++k)
      if (!column_number(columns[k], &out[k][i])) return ST_FAIL;
    ++*read;
  }
  r->current_record = 0;
  return ST_OK;
}

void end_series(exp_op_instance* r, exp_op_result* b) {
  if (!is_series_code(b->code)) return;
  if (b->code >= 65 && b->code <= 74 && b->engine != nullptr) {
    auto* engine = static_cast<statgraph::decomposition_engine*>(b->engine);
    statgraph::ztscdt(&engine);
  } else if (b->code >= 40 && b->code <= 57 && b->engine != nullptr) {
    auto* engine = static_cast<statgraph::autocorrelation_engine*>(b->engine);
    statgraph::ztssct(&engine);
  } else if (b->code >= 58 && b->code <= 63 && b->generated != nullptr && b->generated[0].values != nullptr) {
    r->pool->release(r->pool, b->generated[0].values, static_cast<std::uint32_t>(b->generated[0].own * 8), 0);
  }
  b->engine = nullptr;
  if (b->generated != nullptr)
    for (std::int32_t j = 0; j < b->generated_count; ++j) {
      b->generated[j].values = nullptr;
      b->generated[j].own = 0;
    }
}

namespace series {

status_t read_column_series(exp_op_instance* r, const exp_op_result* result, const data_column* column,
                            column_series* out) {
  const std::int64_t count = series_count(r, result);
  if (count > 2147483647) return ST_NO_MEMORY;
  out->r = r;
  out->x = allocate_doubles(r, count, 0);
  if (out->x == nullptr) return ST_NO_MEMORY;
  out->capacity = count;
  return read_series(r, &column, 1, count, &out->x, &out->n);
}

double* allocate_doubles(exp_op_instance* r, std::int64_t count, std::uint32_t flags) {
  if (count < 0 || count > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max() / 8)) return nullptr;
  // An empty series still gets a cell, so that a pointer is never null.
  const auto bytes = static_cast<std::uint32_t>(std::max<std::int64_t>(count, 1) * 8);
  return static_cast<double*>(r->pool->allocate(r->pool, bytes, flags));
}

void free_doubles(exp_op_instance* r, double* p, std::int64_t count) {
  if (p != nullptr) r->pool->release(r->pool, p, static_cast<std::uint32_t>(std::max<std::int64_t>(count, 1) * 8), 0);
}

std::string column_name(exp_op_instance* r, const data_column* c, std::size_t limit) {
  const char* text = nullptr;
  std::int32_t length = 0;
  if (c == nullptr || c->name == nullptr || st_failed(qisgstr(r->string_manager, c->name, &text, &length)) ||
      text == nullptr || length <= 0)
    return {};
  return std::string(text, std::min(static_cast<std::size_t>(length), limit));
}

void message(std::int32_t number, const std::vector<std::string>& values) {
  if (values.size() == 1) {
    host::xpmlog(719, number, static_cast<std::int32_t>(values[0].size()), values[0].data());
    return;
  }
  std::vector<message_value> v;
  for (const std::string& s : values) v.push_back({s.data(), static_cast<std::int32_t>(s.size())});
  host::xpmlogv(719, number, v.data(), static_cast<std::int32_t>(v.size()));
}

status_t declare_column(exp_op_instance* r, exp_op_operator* op, std::int64_t rows, text_handle format,
                        const data_column* like) {
  return declare_generated(r, op, 0, static_cast<text_handle>(op->result_name), static_cast<text_handle>(op->label), 5,
                           0, rows, like, true, format);
}

bool number_argument(const exp_op_argument& a, void* string_manager, const char* keyword, double* out) {
  if (a.kind != ARGUMENT_NUMBER || missing_number(a.value.number) || !keyword_is(a, string_manager, keyword))
    return false;
  *out = a.value.number;
  return true;
}

std::int32_t truncated(double v) {
  if (v != v) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483647.0) return -2147483647;
  return static_cast<std::int32_t>(v);
}

}  // namespace series

}  // namespace qis
