/*
 * Index, missing-value, sum-of-squares and column-name helpers that mostly stand alone. Only
 * scaled_squares carries state between calls: add folds terms in, root_mean reads the result
 * unchanged. Column names go from the string manager through the host's naming routine into a
 * fixed record.
 */
#include "statgraph/numeric/small.h"

#include <cmath>
#include <cstring>

#include "host/missing.h"
#include "host/status.h"
#include "host/supervisor_tokens.h"
#include "host/types.h"
#include "runtime/support/text.h"
#include "runtime/text_service.h"

namespace statgraph {

std::int32_t zisub(std::int32_t i, std::int32_t j) {
  // Ordering the pair makes (1,3) and (3,1) one element: 3 * 4 / 2 + 1 = 7.
  const std::int32_t h = i > j ? i : j, l = i > j ? j : i;
  // The product is formed in 32 bits, as callers index packed arrays with it.
  const auto product = static_cast<std::int32_t>(static_cast<std::int64_t>(h) * (h + 1));
  return (product >> 1) + l;
}

std::int32_t max(std::int32_t a, std::int32_t b) { return a >= b ? a : b; }
std::int32_t lmax(std::int32_t a, std::int32_t b) { return max(a, b); }

std::int32_t wzmis(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // Tests bits, not value: a NaN with its sign bit clear answers 0.
  return (bits >> 48) == 0xFFFF ? 1 : 0;
}

// A pure routine may run before or without a host: it then answers the
// ordinary missing value the host itself starts with.
double missing_value() {
  return v_global_gcb_anchor != nullptr ? v_global_gcb_anchor->standard_missing : missing::standard;
}

void scaled_squares::add(double t) {
  const double a = std::fabs(t);
  // Leaving here avoids 0 / 0 while scale is still 0.
  if (a == 0) return;
  if (a > scale) {
    const double r = scale / a;
    // Restates the old sum in the new scale: 3 then 4 gives 1 + 0.5625, and 16 * 1.5625 = 25.
    sum = 1 + sum * r * r;
    scale = a;
  } else {
    const double r = a / scale;
    sum += r * r;
  }
}

double scaled_squares::root_mean(double divisor) const {
  return scale == 0 ? 0.0 : scale * std::sqrt(sum / divisor);
}

status_t zname_col(qis::text_handle handle, void* manager, column_name_record* record) {
  const char* text = nullptr;
  std::int32_t length = 0;
  const status_t st = qis::qisgstr(manager, handle, &text, &length);
  if (st_failed(st) || record == nullptr) return st;
  if (text == nullptr || length < 0) length = 0;
  if (length > 32) length = 32;
  std::memset(record->characters, ' ', sizeof record->characters);
  if (length > 0) std::memcpy(record->characters, text, static_cast<std::size_t>(length));
  host::zname(0, record->characters, 32);
  // Measured after host::zname, so the length matches the final characters.
  record->length = static_cast<std::uint16_t>(kiv::wzstrip(record->characters, 32));
  return st;
}

}  // namespace statgraph
