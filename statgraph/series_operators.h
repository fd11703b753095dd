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
