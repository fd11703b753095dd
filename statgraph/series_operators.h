// Helpers of the series operators (series_reading.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "statgraph/exp_op.h"

namespace qis::series {

// count doubles (at least one cell) from the run's pool; null when the
// pool has no room or the count cannot be held.
double* allocate_doubles(exp_op_instance* r, std::int64_t count, std::uint32_t flags);
void free_doubles(exp_op_instance* r, double* p, std::int64_t count);
// One column's series read into doubles of the run's pool; they go back to
// the pool when the holder goes out of scope.
struct column_series {
  exp_op_instance* r = nullptr;
  double* x = nullptr;
  std::int64_t capacity = 0;
  std::int64_t n = 0;  // values read
  column_series() = default;
  column_series(const column_series&) = delete;
  column_series& operator=(const column_series&) = delete;
  ~column_series() {
    if (x != nullptr) free_doubles(r, x, capacity);
  }
};
// Reads the numeric column's series (series_count records of the result's
// source) into out: ST_NO_MEMORY when they cannot be held, else
// read_series's answer.
status_t read_column_series(exp_op_instance* r, const exp_op_result* result, const data_column* column,
                            column_series* out);
// The column's name, at most limit characters; empty when it has none.
std::string column_name(exp_op_instance* r, const data_column* c, std::size_t limit = 46);
// Raises catalogue message (719, number) with the values given as counted
// texts.
void message(std::int32_t number, const std::vector<std::string>& values);
// Declares the operator's one double column into entry 1 (result name,
// label, the format given, width, decimals and flag of like when given,
// "___NOBS___" rows, "___LEVEL___" level) and steps the next
// generated-column number.
status_t declare_column(exp_op_instance* r, exp_op_operator* op, std::int64_t rows, text_handle format,
                        const data_column* like);
// True, with the value, when a is a number argument named keyword whose
// value is not missing.
bool number_argument(const exp_op_argument& a, void* string_manager, const char* keyword, double* out);
// Truncation toward zero into 32 bits, held to the range.
std::int32_t truncated(double v);

}  // namespace qis::series
